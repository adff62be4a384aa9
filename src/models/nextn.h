#pragma once

// The opening of a next-token-prediction block: its token rows and the hidden state the main graph
// hands out, each normed, side by side and projected to the width.

#include "../vomba-graph.h"
#include "../vomba-model.h"

#include <string>

// A model with trailing next-token-prediction blocks that keep a memory of their own and draft from
// the hidden state the main graph hands out.
struct vomba_model_nextn_apart : public vomba_model_base {
    explicit vomba_model_nextn_apart(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_has_nextn_state() const override { return true; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.nextn_apart = true;
        return t;
    }
};

// The layer index of the block a draft context runs (the context's offset among the trailing blocks),
// checked with the weights every block needs. Throws std::runtime_error, an error of the graph build
// that the context creation or the decode returns: "<arch> MTP requires n_layer_nextn > 0",
// "nextn_layer_offset out of range [0, n_layer_nextn)", "<block> missing nextn.eh_proj" and so on.
int llm_nextn_block(const llm_graph_context & g, const vomba_model & model, const std::string & arch,
                    const std::string & block = "MTP block");

struct llm_nextn_input {
    // rows of the block's own table or the model's, or the batch's embeddings [n_embd_inp, n_tokens]
    zarn_tensor * tok = nullptr;
    zarn_tensor * h   = nullptr; // [n_embd, n_tokens], "mtp_h_input"
};

// Registers the block's input (token ids, embeddings and the hidden state) with the graph result.
llm_nextn_input llm_nextn_build_input(const llm_graph_context & g, const vomba_model & model, const vomba_layer & layer,
                                      int il);

// eh_proj(concat(enorm(tok), hnorm(h))): [n_embd, n_tokens].
zarn_tensor * llm_nextn_project(const llm_graph_context & g, const vomba_layer & layer, const llm_nextn_input & in,
                                llm_norm_type norm, int il);

// The head after the block, out [n_embd, n_tokens]: the normed state handed to the next step for every
// row ("h_nextn"), the logits for the output rows; both built into the graph.
void llm_nextn_head(const llm_graph_context & g, const vomba_model & model, const vomba_layer & layer, zarn_tensor * out,
                    zarn_tensor * out_ids, int il);
