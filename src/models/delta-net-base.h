#pragma once

// The graph base of the gated delta-rule layers: a linear attention whose per-head state is a square
// matrix (key channel innermost) decayed, corrected towards each token's value and read by its query.
// A short causal convolution precedes it; both read their states from the recurrent memory and write
// the new ones (and, with rollback slots, the earlier ones) back in the same graph.

#include "models.h"

#include "../vomba-graph.h"

#include <functional>
#include <utility>

struct vomba_model_loader;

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

// The same over chunks of tokens (64, or 16 with a per-key-channel gate): within a chunk the tokens'
// corrections come from one triangular solve and dense products, the state passes once per chunk.
// Tokens past T are padded with zero keys, strengths and gates, which leave the state as it is.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_chunked(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                              zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                              zarn_tensor * s);

// The fused operation with n_snap states kept (the last first); the outputs and the state after the
// last token as views of its result. Key heads may be fewer than value heads (head h reads h mod H_k).
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_fused(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                            zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                            zarn_tensor * s, int64_t n_snap = 1);

// Joins each sequence's stored convolution window [K - 1, channels, n_seqs] and the micro-batch's
// channels into the convolution input [K - 1 + T, channels, n_seqs], for a layer whose channels are
// not laid out in one piece.
using llm_conv_join = std::function<zarn_tensor *(zarn_tensor * states)>;

// How a delta-rule layer maps its value heads onto fewer key heads.
enum llm_delta_heads {
    LLM_DELTA_HEADS_AS_THEY_ARE, // the fused operation's mapping: value head h reads key head h mod n_k
    LLM_DELTA_HEADS_TILED,       // the same, the key heads tiled to n_v heads first (for the decomposed forms)
    LLM_DELTA_HEADS_GROUPED,     // value head h reads key head h / (n_v / n_k), repeated in place
};

struct llm_build_delta_net_base : public llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // The form the context allows: fused where its flags say, else the decomposed forms.
    std::pair<zarn_tensor *, zarn_tensor *> build_delta_net(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                                            zarn_tensor * g, zarn_tensor * beta, zarn_tensor * s,
                                                            int il) const;

    // The convolution input [K - 1 + T, channels, n_seqs]: each sequence's stored window, then x
    // [channels, T, n_seqs] (or what join makes of the windows); records the write-back of the rollback
    // blocks, and of the newest window when keep_last (else build_ssm_conv over the input writes it).
    zarn_tensor * build_conv_state(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * x, int64_t K,
                                   int64_t channels, int il, bool keep_last = true,
                                   const llm_conv_join & join = nullptr) const;

    // The recurrence over each sequence's state read from s_all, with the write-back of the new state (with
    // rollback slots: the fused form, and the states 0 .. n_rs_seq tokens before the end).
    // q and k may have fewer heads than v, mapped onto them as heads says. With qk_l2_eps >= 0, q and k
    // come un-normed and each of their rows is L2-normed with that eps (by the fused form itself).
    zarn_tensor * build_recurrent_attn(llm_graph_input_rs * inp, zarn_tensor * s_all, zarn_tensor * q, zarn_tensor * k,
                                       zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta, int il,
                                       llm_delta_heads heads = LLM_DELTA_HEADS_AS_THEY_ARE, float qk_l2_eps = -1.0f) const;

    // t [d_k, n_k, T, n_seqs] repeated to n_v heads as heads says (as it is for LLM_DELTA_HEADS_AS_THEY_ARE).
    zarn_tensor * repeat_key_heads(zarn_tensor * t, int64_t n_v, llm_delta_heads heads) const;

    // A delta-rule layer from its projections: mixed [q | k | v channels, T, n_seqs], the output gate z
    // {n_v d_v, n_tokens}, beta and the log-decay gate [1, n_v, T, n_seqs]: the convolution, the L2-normed
    // q and k, the recurrence, the normed output gated by SiLU(z) and ssm_out. Returns {n_embd, n_tokens}.
    // With join, mixed may be null: join builds the convolution input from the stored windows.
    zarn_tensor * build_delta_layer(llm_graph_input_rs * inp, const vomba_layer & layer, zarn_tensor * mixed,
                                    zarn_tensor * z, zarn_tensor * beta, zarn_tensor * gate, llm_delta_heads heads,
                                    int il, const llm_conv_join & join = nullptr) const;

    // The main graph's end: the final norm of every row ("h_nextn", the hidden state a
    // next-token-prediction head reads; only the output rows when cut in the last layer), the output
    // rows' "result_norm" and their logits.
    void build_nextn_head(const vomba_model & model, zarn_tensor * inpL, zarn_tensor * out_ids) const;

    // Whether the last layer may cut to the output rows: not while a next-token-prediction head wants
    // every row's hidden state.
    bool can_cut_rows_early() const { return hparams.n_layer_nextn == 0 || cparams.embeddings_nextn_masked; }

    // The next-token-prediction block of the family: the normed token embedding beside the normed
    // hidden state it is given, projected, then a gated full-attention layer (rotated in sections when
    // sections is given), its feed-forward, and the head. tag names the architecture in the refusals;
    // cut_early: the output rows are taken before the residual (else after the final norm).
    void build_delta_mtp(const vomba_model & model, const char * tag, int * sections, bool cut_early) const;

    // Full attention with per-head Q/K norms whose Q rows carry a per-channel output gate (per head d
    // query values, then d gate values), rotated in sections (null: a plain rotation).
    zarn_tensor * build_gated_attn(llm_graph_input_attn_kv * inp, zarn_tensor * cur, zarn_tensor * inp_pos,
                                   const vomba_layer & layer, int64_t d, int il, int * sections) const;
};

// The widths a delta-rule layer relies on, checked at load: value heads that divide the inner width
// into heads of the key head size, key heads that divide the value heads. Throws std::runtime_error.
void llm_delta_net_check_widths(const vomba_hparams & hp);

// The recurrent state's sizes and which layers are delta-rule layers (a per-layer list, or every layer
// but each interval-th), read at load and checked as above. Throws std::runtime_error.
void llm_delta_net_load_layout(vomba_model_loader & ml, vomba_hparams & hp);
