#pragma once

// The graph base of the gated delta-rule layers: a linear attention whose per-head state is a square
// matrix (key channel innermost) decayed, corrected towards each token's value and read by its query.
// A short causal convolution precedes it; both read their states from the recurrent memory and write
// the new ones (and, with rollback slots, the earlier ones) back in the same graph.

#include "models.h"

#include "../vomba-graph.h"

#include <utility>

// The single-token recurrence as plain operations: q, k [S_k, H, 1, n_seqs] (as many heads as v),
// v [S_v, H, 1, n_seqs], g [1 or S_k, H, 1, n_seqs], beta [1, H, 1, n_seqs], s [S_v, S_v, H, n_seqs].
// Returns the outputs [S_v, H, 1, n_seqs] and the new state.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_step(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                           zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                           zarn_tensor * s);

// The same over T tokens: the single-token form applied token after token.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_tokens(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                             zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                             zarn_tensor * s);

// The fused operation with n_snap states kept (the last first); the outputs and the state after the
// last token as views of its result. Key heads may be fewer than value heads (head h reads h mod H_k).
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_fused(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                            zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                            zarn_tensor * s, int64_t n_snap = 1);

struct llm_build_delta_net_base : public llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // The form the context allows: fused where its flags say, else the decomposed forms.
    std::pair<zarn_tensor *, zarn_tensor *> build_delta_net(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                                            zarn_tensor * g, zarn_tensor * beta, zarn_tensor * s,
                                                            int il) const;

    // The convolution input [K - 1 + T, channels, n_seqs]: each sequence's stored window, then x
    // [channels, T, n_seqs]; records the write-back of the new windows (and the rollback blocks).
    zarn_tensor * build_conv_state(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * x, int64_t K,
                                   int64_t channels, int il) const;

    // The recurrence over the state s read from s_all, with the write-back of the new state (with
    // rollback slots: the fused form, and the states 0 .. n_rs_seq tokens before the end).
    zarn_tensor * build_recurrent_attn(llm_graph_input_rs * inp, zarn_tensor * s_all, zarn_tensor * q, zarn_tensor * k,
                                       zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta, zarn_tensor * s,
                                       int il) const;
};

// The widths a delta-rule layer relies on, checked at load: value heads that divide the inner width
// into heads of the key head size, key heads that divide the value heads. Throws std::runtime_error.
void llm_delta_net_check_widths(const vomba_hparams & hp);
