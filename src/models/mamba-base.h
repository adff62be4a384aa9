#pragma once

// The graph base of the state-space models: the Mamba and Mamba-2 mixer layers, which read each
// sequence's convolution and scan states from the recurrent memory and write the new ones back in
// the same graph. The hybrids call the same layers between their attention layers.

#include "models.h"

#include "../vomba-graph.h"

struct llm_build_mamba_base : public llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // cur: the normalised layer input {n_embd, n_tokens}; returns the mixer output {n_embd, n_tokens}.
    zarn_tensor * build_mamba_layer(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_model & model,
                                    const vomba_ubatch & ubatch, int il) const;
    zarn_tensor * build_mamba2_layer(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_model & model,
                                     const vomba_ubatch & ubatch, int il) const;
};

// The widths the mixer layers rely on, checked at load so that such a file fails to load instead of
// ending the process when the first graph is built: a state and a convolution of some width and,
// for Mamba-2 (heads and groups), head and group counts that divide the inner width, groups that
// divide the heads. Throws std::runtime_error with the fault.
void llm_mamba_check_widths(const vomba_hparams & hp, bool mamba2);

// The mixer weights of layer il (Mamba or Mamba-2 shapes); optional ones as flags say.
void llm_mamba_layer_tensors(vomba_model_base & m, int il, bool mamba2, int flags_norm);
