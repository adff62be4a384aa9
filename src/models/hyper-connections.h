#pragma once

// Hyper-connection residual streams: each token carries hc parallel residual vectors. Before a
// sub-block they are mixed into its input by per-token weights computed from the streams themselves;
// after it the output is written back into every stream beside a per-token mix of the old streams
// (a Sinkhorn-normalised hc x hc matrix); a head mix reduces the streams to one vector at the end.
// The blocks only record tensor operations.

#include "zarn.h"

#include <cstdint>
#include <functional>

struct vomba_hc_params {
    int64_t  n_embd  = 0;
    uint32_t hc      = 0;    // streams per token; the blocks need 4
    uint32_t n_iter  = 0;    // Sinkhorn column steps
    float    eps     = 0.0f; // added to the weights and to every Sinkhorn denominator
    float    rms_eps = 0.0f;

    // the fused operations in place of the unfused chains
    bool fused_pre  = false;
    bool fused_comb = false;
    bool fused_post = false;

    // names a recorded tensor (may be empty)
    std::function<void(zarn_tensor * t, const char * name)> cb;
    // a fused node was recorded: kind 4 pre, 5 comb, 6 post (may be empty)
    std::function<void(int32_t kind, zarn_tensor * t)> on_fused;
};

// The three weights of one sub-block's mix: fn {hc * n_embd, hc * (hc + 2)}, base {hc * (hc + 2)},
// scale {3}; of the head: fn {hc * n_embd, hc}, base {hc}, scale {1}.
struct vomba_hc_weights {
    zarn_tensor * fn    = nullptr;
    zarn_tensor * base  = nullptr;
    zarn_tensor * scale = nullptr;
};

// The sub-block input {n_embd, T} of streams {n_embd, hc, T}; the post weights {hc, T} and the comb
// matrix {hc, hc, T} (column index innermost) for vomba_hc_post go through the pointers.
zarn_tensor * vomba_hc_pre(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * streams,
                           const vomba_hc_weights & w, zarn_tensor ** post, zarn_tensor ** comb);

// sum over s of stream s times weight s {hc, T}
zarn_tensor * vomba_hc_weighted_sum(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * streams,
                                    zarn_tensor * weights, bool allow_fused);

// Row softmax plus eps, then n_iter column steps with n_iter - 1 row steps between them.
zarn_tensor * vomba_hc_sinkhorn(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * logits);

// New streams {n_embd, hc, T}: stream c = y * post[c] + sum over r of old stream r * comb[r][c].
zarn_tensor * vomba_hc_post(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * y, zarn_tensor * streams,
                            zarn_tensor * post, zarn_tensor * comb);

// The final vector {n_embd, T} (never fused).
zarn_tensor * vomba_hc_head(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * streams,
                            const vomba_hc_weights & w);

// The mean of the streams {n_embd, T}.
zarn_tensor * vomba_hc_mean(zarn_context * ctx, zarn_tensor * streams);
