#pragma once

// The graph base of the RWKV-7 layers: the time mix, a linear attention whose per-head S x S state
// follows a generalised delta rule (per-channel decay, an in-context learning rate, a value mixed
// towards the first layer's), and the channel mix, a squared-ReLU feed-forward without gate.

#include "rwkv6-base.h"

struct llm_build_rwkv7_base : public llm_build_rwkv_base {
    llm_build_rwkv7_base(const vomba_model & model, const llm_graph_params & params)
        : llm_build_rwkv_base(model, params) {}

    // cur and x_prev [n_embd, T, n_seqs]. v_first starts null in each graph: layer 0 sets it to its
    // values, later layers mix theirs towards it. Records the write-back of the new states.
    zarn_tensor * build_rwkv7_time_mix(llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev,
                                       zarn_tensor *& v_first, int il) const;

    // cur and x_prev [n_embd, rows]: value(relu(key(xk))^2).
    zarn_tensor * build_rwkv7_channel_mix(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * x_prev) const;
};
