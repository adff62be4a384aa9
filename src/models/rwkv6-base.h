#pragma once

// The graph base of the RWKV-6 layers: the time mix (a linear attention whose per-head S x S state
// decays per channel with the token) and the channel mix (a receptance-gated squared-ReLU
// feed-forward), and the token shift both RWKV generations share: each token mixes its normed input
// with the previous token's, the micro-batch's first token with the row the memory kept.

#include "models.h"

#include "../vomba-graph.h"

// The saved token-shift rows of the micro-batch's sequences: [n_embd, token-shift count, n_seqs].
zarn_tensor * llm_rwkv_token_shift_load(const llm_graph_context & g, llm_graph_input_rs * inp, int il);
// Records the copy of rows [n_embd, 1, n_seqs] into token-shift row `at` of the sequences' cells, from
// the first cell on.
void llm_rwkv_token_shift_store(const llm_graph_context & g, llm_graph_input_rs * inp, zarn_tensor * rows, int il,
                                int64_t at);
// y [n_embd, T, n_seqs] shifted by one token: the saved row [n_embd, 1, n_seqs] first.
zarn_tensor * llm_rwkv_token_shift(zarn_context * ctx, zarn_tensor * y, zarn_tensor * saved);
// The last token of y [n_embd, T, n_seqs] as [n_embd, 1, n_seqs].
zarn_tensor * llm_rwkv_last_token(zarn_context * ctx, zarn_tensor * y);

// The head size must split the width into whole heads (the WKV kernels read whole heads); with
// blocks > 0 it must also be a multiple of it. Throws std::runtime_error.
void llm_rwkv_check_heads(const vomba_hparams & hp, const char * arch, uint32_t blocks);

// The loading both RWKV generations share: no rotary positions, as many token-shift rows as the layers keep.
struct vomba_model_rwkv_base : public vomba_model_base {
    explicit vomba_model_rwkv_base(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    // the token-shift rows the graph keeps per sequence
    virtual uint32_t shift_rows() const { return 2; }

    // The norm epsilons and the head size.
    void load_rwkv_head_keys(vomba_model_loader & ml);
    // The token-shift count, then the heads (blocks as in llm_rwkv_check_heads) and the count checked.
    void load_rwkv_shift_key(vomba_model_loader & ml, uint32_t blocks);
    // The layer-norm form's normed embedding, output norm and head.
    void load_rwkv_norms();
    // The layer-norm form's two norms of layer i.
    void load_rwkv_layer_norms(vomba_layer & layer, int i);
};

// The layer loops both RWKV generations share, around their own time mix and channel mix.
struct llm_build_rwkv_base : public llm_graph_context {
    const vomba_model & model;

    llm_build_rwkv_base(const vomba_model & model, const llm_graph_params & params)
        : llm_graph_context(params), model(model) {}

    // (inp, cur, x_prev, il) with cur and x_prev [n_embd, T, n_seqs]; returns [n_embd, T, n_seqs].
    using time_mix_fn = std::function<zarn_tensor *(llm_graph_input_rs *, zarn_tensor *, zarn_tensor *, int)>;
    // (layer, cur, x_prev) with cur and x_prev [n_embd, rows].
    using channel_mix_fn = std::function<zarn_tensor *(const vomba_layer &, zarn_tensor *, zarn_tensor *)>;

    // The layer-norm form: the embedding normed, two token-shift rows per layer (time mix, channel mix),
    // the residual halved after every period-th layer (0: never).
    void build_rwkv_layers(const time_mix_fn & time_mix, const channel_mix_fn & channel_mix, uint32_t period);
    // The RMS-norm form: one token-shift row per layer, a SiLU-gated feed-forward after the time mix.
    void build_rwkv_gated_layers(const time_mix_fn & time_mix);
};

struct llm_build_rwkv6_base : public llm_build_rwkv_base {
    llm_build_rwkv6_base(const vomba_model & model, const llm_graph_params & params)
        : llm_build_rwkv_base(model, params) {}

    // cur and x_prev [n_embd, T, n_seqs]: the WKV6 form with time_mix_first, else the gated-linear
    // form; records the write-back of the new states. Returns [n_embd, T, n_seqs].
    zarn_tensor * build_rwkv6_time_mix(llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev, int il) const;

    // cur and x_prev [n_embd, rows]: r * value(relu(key(xk))^2), r = sigmoid(receptance(xr)).
    zarn_tensor * build_rwkv6_channel_mix(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * x_prev) const;
};
