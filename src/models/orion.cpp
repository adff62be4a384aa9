// Square attention with layer norms (weight and bias) and NeoX rotation.

#define ZARN_FILE "src/models/orion"
#include "models.h"

#include "dense.h"

namespace {

// Describes a decoder entirely through shared helpers: the settings are read and checked, the
// square tensor helper creates the weights, and the common dense builder makes the graph.
struct vomba_model_orion : public vomba_model_base {
    explicit vomba_model_orion(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_14B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_square_tensors(*this, true);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The norm kind goes with the epsilon read in load_arch_hparams, which is the plain layer
        // norm's and not the RMS one.
        return new llm_graph_dense(*this, params, { .norm = LLM_NORM });
    }
};

} // namespace

vomba_model * vomba_model_make_orion(const vomba_model_params & params) {
    return new vomba_model_orion(params);
}
