#pragma once

// The architecture classes and the factory that maps an architecture id to its class.
// A new architecture: its class in src/models/<name>.cpp, declared here, and its make function
// set in the factory's row (models.cpp).

#include "../vomba-model.h"

using vomba_model_make_fn = vomba_model * (*)(const vomba_model_params & params);

// A new model of the class of arch. Throws "unsupported model architecture: '<name>'" for an
// architecture without a class, also one whose class is not built yet.
vomba_model * vomba_model_mapping(llm_arch arch, const vomba_model_params & params);

// The class name the architecture maps to, or null for an id without a class.
const char * vomba_model_class_name(llm_arch arch);

// Test support: a fixture class stands in for an architecture until reset with null.
void vomba_model_mapping_override(llm_arch arch, vomba_model_make_fn make);

// The reference decoder over the KV cache (see vomba.cpp).
struct vomba_model_vomba : public vomba_model_base {
    explicit vomba_model_vomba(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override;
    void load_arch_tensors(vomba_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // embed: no cache, attention over the micro-batch, hidden states only
    template <bool embed>
    struct graph;
};

// The reference decoder as an embedding model.
struct vomba_model_vomba_embed : public vomba_model_vomba {
    explicit vomba_model_vomba_embed(const vomba_model_params & params) : vomba_model_vomba(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};
