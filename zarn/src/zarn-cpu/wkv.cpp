// RWKV_WKV6, GATED_LINEAR_ATTN and RWKV_WKV7: per-head S x S state matrices updated token by token;
// dst holds the outputs of all tokens, then the state of every sequence after its last token.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "cpu-features.h"
#include "elem.h"
#include "ops-arith.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

struct wkv_shape {
    int64_t C;            // channels, S * H
    int64_t H;            // heads
    int64_t S;            // head size
    int64_t T;            // tokens of the batch
    int64_t n_seq_tokens; // tokens of each sequence
    int64_t h0, h1;       // this worker's heads
};

// Heads of worker ith: floor(ith * H / nth) up to floor((ith + 1) * H / nth).
wkv_shape wkv_check(const zarn_compute_params * params, const zarn_tensor * dst, const zarn_tensor * state,
                    const zarn_tensor * ids = nullptr) {
    if (dst->src[0]->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t C     = dst->ne[0];
    const int64_t HEADS = dst->src[1]->ne[1];
    const int64_t T     = dst->src[1]->ne[2];
    const int64_t n_seqs = ids != nullptr ? ids->ne[0] : state->ne[1];
    ZARN_ASSERT(C % HEADS == 0);
    // a batch that does not split evenly into sequences would put tokens past the last state block
    ZARN_ASSERT(n_seqs > 0 && T % n_seqs == 0);
    wkv_shape w;
    w.C = C;
    w.H = HEADS;
    w.S = C / HEADS;
    w.T = T;
    w.n_seq_tokens = T / n_seqs;
    w.h0 = (int64_t) params->ith * HEADS / params->nth;
    w.h1 = std::min<int64_t>((int64_t) (params->ith + 1) * HEADS / params->nth, HEADS);
    return w;
}

// The state matrix of head h read for token t: the state source on a sequence's first token, else dst's
// state area, which is always where the new matrix goes.
struct state_rows {
    const float * in;
    float *       out;
};
state_rows state_at(const wkv_shape & w, const zarn_tensor * state, zarn_tensor * dst, int64_t t, int64_t h) {
    const int64_t s   = t / w.n_seq_tokens;
    const int64_t off = s * w.C * w.S + h * w.S * w.S;
    float * out = (float *) dst->data + w.C * w.T + off;
    const float * in = t % w.n_seq_tokens == 0 ? (const float *) state->data + off : out;
    return { in, out };
}

// The in-place form's places: sequence s starts from slot ids[s] of the stored states and its matrices go
// to row s of s_dst, which is the store's rows or, when rows cross, dst's state area.
struct state_places {
    const float *   states;
    const int32_t * ids;
    float *         s_dst;
};
state_rows state_at(const wkv_shape & w, const state_places & pl, int64_t t, int64_t h) {
    const int64_t s   = t / w.n_seq_tokens;
    const int64_t off = h * w.S * w.S;
    float * out = pl.s_dst + s * w.C * w.S + off;
    const float * in = t % w.n_seq_tokens == 0 ? pl.states + (int64_t) pl.ids[s] * w.C * w.S + off : out;
    return { in, out };
}

void zero_outputs(const zarn_compute_params * params, zarn_tensor * dst, const wkv_shape & w) {
    if (params->ith == 0) {
        memset(dst->data, 0, (size_t) (w.C * w.T) * sizeof(float));
    }
    zarn_barrier(params->threadpool);
}

} // namespace

void zarn_compute_forward_rwkv_wkv6(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * state = dst->src[5];
    const wkv_shape w = wkv_check(params, dst, state);
    // one bonus value per channel, read without a token index
    ZARN_ASSERT(zarn_nelements(dst->src[3]) >= w.C);
    zero_outputs(params, dst, w);

    const float * k  = (const float *) dst->src[0]->data;
    const float * v  = (const float *) dst->src[1]->data;
    const float * r  = (const float *) dst->src[2]->data;
    const float * tf = (const float *) dst->src[3]->data;
    const float * td = (const float *) dst->src[4]->data;
    float * y = (float *) dst->data;
    const int64_t S = w.S;

    // head by head through the tokens: one head's state stays in the first-level cache from token to
    // token instead of every head's state passing through it at each token (the same bits: heads are
    // independent and each goes through its tokens in order)
    for (int64_t h = w.h0; h < w.h1; h++) {
        for (int64_t t = 0; t < w.T; t++) {
            const int64_t tt = t * w.C;
            const int64_t hs = h * S;
            const state_rows st = state_at(w, state, dst, t, h);
            float * yr = y + tt + hs;
            for (int64_t i = 0; i < S; i++) {
                const float ki  = k[tt + hs + i];
                const float ri  = r[tt + hs + i];
                const float tfi = tf[hs + i];
                const float tdi = td[tt + hs + i];
                const float * sin  = st.in + i * S;
                float *       sout = st.out + i * S;
                const float * vr   = v + tt + hs;
                for (int64_t j = 0; j < S; j++) {
                    const float kv = ki * vr[j];
                    const float s  = sin[j];
                    yr[j]   = std::fma(std::fma(kv, tfi, s), ri, yr[j]);
                    sout[j] = std::fma(s, tdi, kv);
                }
            }
        }
    }
}

void zarn_compute_forward_gla(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * state = dst->src[4];
    const wkv_shape w = wkv_check(params, dst, state);
    zero_outputs(params, dst, w);

    const float scale = zarn_get_op_params_f32(dst, 0);
    const float * k = (const float *) dst->src[0]->data;
    const float * v = (const float *) dst->src[1]->data;
    const float * q = (const float *) dst->src[2]->data;
    const float * g = (const float *) dst->src[3]->data;
    float * y = (float *) dst->data;
    const int64_t S = w.S;

    // head by head through the tokens, as the WKV-6 form
    for (int64_t h = w.h0; h < w.h1; h++) {
        for (int64_t t = 0; t < w.T; t++) {
            const int64_t tt = t * w.C;
            const int64_t hs = h * S;
            const state_rows st = state_at(w, state, dst, t, h);
            float * yr = y + tt + hs;
            for (int64_t i = 0; i < S; i++) {
                const float ki = k[tt + hs + i];
                const float qs = scale * q[tt + hs + i];
                const float gi = g[tt + hs + i];
                const float * sin  = st.in + i * S;
                float *       sout = st.out + i * S;
                const float * vr   = v + tt + hs;
                for (int64_t j = 0; j < S; j++) {
                    const float kv = ki * vr[j];
                    const float n  = std::fma(sin[j], gi, kv);
                    sout[j] = n;
                    yr[j]   = std::fma(n, qs, yr[j]);
                }
            }
        }
    }
}

void zarn_compute_forward_rwkv_wkv7(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * state = dst->src[6];
    const zarn_tensor * ids   = dst->src[7];
    const zarn_tensor * out   = dst->src[8];
    const wkv_shape w = wkv_check(params, dst, state, ids);
    const int64_t S = w.S;
    // the row sums run in whole 16-element blocks: another head size would read past each row
    ZARN_ASSERT(S % 16 == 0);
    // no tokens: nothing to write (dst's state area holds no state to copy out either)
    if (w.T <= 0) {
        return;
    }
    const bool    cross = out != nullptr && zarn_cpu_state_rows_cross(state, ids, out);
    // crossing rows of one store: each worker copies its own rows out; else all meet at a barrier first
    const bool    own   = !cross || zarn_cpu_wkv7_splits(dst);
    float *       area  = (float *) dst->data + w.C * w.T;
    // this worker's state rows, counted over all heads (head h's row i is row h S + i)
    int64_t g0 = 0, g1 = 0;
    zarn_cpu_wkv7_rows(params, dst, &g0, &g1);
    if (g0 >= g1) {
        if (!own) {
            zarn_cpu_state_rows_copy(params, area, dst->src[8]);
        }
        return;
    }
    // the plain form reads sequence s from block s of its state source and writes dst's state area
    const state_places pl = out == nullptr ? state_places{ (const float *) state->data, nullptr, area }
                                           : state_places{ (const float *) state->data, (const int32_t *) ids->data,
                                                           cross ? area : (float *) out->data };
    const float * r = (const float *) dst->src[0]->data;
    const float * wd = (const float *) dst->src[1]->data;
    const float * k = (const float *) dst->src[2]->data;
    const float * v = (const float *) dst->src[3]->data;
    const float * a = (const float *) dst->src[4]->data;
    const float * b = (const float *) dst->src[5]->data;
    float * y = (float *) dst->data;

    // head by head (this worker's rows of it) through each sequence's tokens, as the WKV-6 form
    for (int64_t h = g0 / S; h * S < g1; h++) {
        const int64_t i0 = std::max(g0, h * S) - h * S, i1 = std::min(g1, (h + 1) * S) - h * S;
        for (int64_t t = 0; t < w.T; t += w.n_seq_tokens) {
            const int64_t hs = t * w.C + h * S;
            const state_rows st = pl.ids != nullptr ? state_at(w, pl, t, h) : state_at(w, state, dst, t, h);
            zarn_vec_wkv7_tokens_f32((int) S, (int) (i1 - i0), (int) w.n_seq_tokens, (size_t) w.C, y + hs + i0,
                                     st.out + i0 * S, st.in + i0 * S, r + hs, wd + hs, k + hs, v + hs + i0, a + hs, b + hs);
        }
    }
    if (!own) {
        zarn_cpu_state_rows_copy(params, area, dst->src[8]);
    } else if (cross) {
        // this worker's rows of every sequence, all read above: the store's rows hold them at the same
        // places (zarn_cpu_wkv7_splits), so no other worker reads what this copy writes
        for (int64_t s = 0; s < ids->ne[0]; s++) {
            const int64_t off = s * w.C * S + g0 * S;
            memcpy((float *) out->data + off, area + off, (size_t) ((g1 - g0) * S) * sizeof(float));
        }
    }
}

namespace {

// Where a tensor of a fold lies against the recurrence's tokens and heads.
enum fold_layout { fold_none, fold_channels, fold_row, fold_heads };

fold_layout layout_of(const struct zarn_tensor * t, int64_t C, int64_t S, int64_t H, int64_t T) {
    if (t == nullptr || t->type != ZARN_TYPE_F32 || !zarn_is_contiguous(t) || t->data == nullptr) {
        return fold_none;
    }
    // packed rows of the width or of one head: the same places either way
    const int64_t n = zarn_nelements(t);
    if (n == C * T && (t->ne[0] == C || t->ne[0] == S)) {
        return fold_channels; // the token's channels, token after token
    }
    if (n == C && (t->ne[0] == C || t->ne[0] == S)) {
        return fold_row; // one row every token reads
    }
    if (n == H * T && t->ne[0] == 1 && t->ne[1] == H) {
        return fold_heads; // one value a head and token
    }
    return fold_none;
}

struct fold_shape {
    int64_t C, S, H, T;
};

fold_shape fold_shape_of(const struct zarn_tensor * wkv) {
    const int64_t C = wkv->ne[0], H = wkv->src[1]->ne[1];
    return { C, C / H, H, wkv->src[1]->ne[2] };
}

} // namespace

bool zarn_cpu_wkv7_fold_fits(const struct zarn_tensor * node, const struct zarn_tensor * wkv) {
    const fold_shape f = fold_shape_of(wkv);
    const fold_layout out = layout_of(node, f.C, f.S, f.H, f.T);
    const fold_layout a   = layout_of(node->src[0], f.C, f.S, f.H, f.T);
    if (node->op == ZARN_OP_CPY) {
        // a copy of the token's channels into another tensor of them (its second source, which it is)
        return out == fold_channels && a == fold_channels && node->src[1] != nullptr && node->src[1]->data == node->data &&
               layout_of(node->src[1], f.C, f.S, f.H, f.T) == fold_channels;
    }
    if (node->src[0] == nullptr || (node->src[1] != nullptr && node->op != ZARN_OP_ADD && node->op != ZARN_OP_SUB &&
                                    node->op != ZARN_OP_MUL && node->op != ZARN_OP_DIV)) {
        return false;
    }
    switch (node->op) {
        case ZARN_OP_ADD:
        case ZARN_OP_SUB:
        case ZARN_OP_MUL:
        case ZARN_OP_DIV: {
            const fold_layout b = layout_of(node->src[1], f.C, f.S, f.H, f.T);
            // a value a head only scales or shifts each value of its head
            const bool b_ok = b == fold_channels || b == fold_row ||
                              (b == fold_heads && (node->op == ZARN_OP_MUL || node->op == ZARN_OP_ADD));
            return out == fold_channels && a == fold_channels && b_ok && node->src[2] == nullptr &&
                   zarn_are_same_shape(node, node->src[0]) && (b != fold_row || node->src[1]->ne[0] == node->ne[0]) &&
                   (b != fold_heads || node->ne[0] == f.S) && (b != fold_channels || zarn_are_same_shape(node, node->src[1]));
        }
        case ZARN_OP_SCALE:
            return out == fold_channels && a == fold_channels;
        case ZARN_OP_UNARY:
            return out == fold_channels && a == fold_channels && zarn_cpu_unary_values_f32(zarn_get_unary_op(node), 0, nullptr, nullptr);
        case ZARN_OP_NORM:
        case ZARN_OP_L2_NORM:
            // rows of one head
            return out == fold_channels && a == fold_channels && node->ne[0] == f.S && node->src[0]->ne[0] == f.S &&
                   zarn_get_op_params_f32(node, 0) >= 0.0f;
        case ZARN_OP_SUM_ROWS:
            return out == fold_heads && a == fold_channels && node->src[0]->ne[0] == f.S;
        default:
            return false;
    }
}

void zarn_cpu_wkv7_heads(const struct zarn_compute_params * params, const struct zarn_tensor * wkv, int64_t * h0, int64_t * h1) {
    // the recurrence's own head split (wkv_check)
    const int64_t H = wkv->src[1]->ne[1];
    *h0 = (int64_t) params->ith * H / params->nth;
    *h1 = std::min<int64_t>((int64_t) (params->ith + 1) * H / params->nth, H);
}

namespace {
// benches comparing the splits in one process (zarn_cpu_wkv7_heads_force)
std::atomic<bool> g_wkv7_heads { false };
} // namespace

void zarn_cpu_wkv7_heads_force(bool heads) {
    g_wkv7_heads.store(heads, std::memory_order_relaxed);
}

void zarn_cpu_wkv7_rows(const struct zarn_compute_params * params, const struct zarn_tensor * wkv, int64_t * g0, int64_t * g1) {
    const int64_t C = wkv->ne[0], H = wkv->src[1]->ne[1], T = wkv->src[1]->ne[2];
    if (T <= 1 || H <= 0 || (C / H) % 16 != 0 || g_wkv7_heads.load(std::memory_order_relaxed)) {
        // one token (a fold's parts work on whole heads: its group norms and sums over a head's values)
        int64_t h0 = 0, h1 = 0;
        zarn_cpu_wkv7_heads(params, wkv, &h0, &h1);
        *g0 = h0 * (C / std::max<int64_t>(H, 1));
        *g1 = h1 * (C / std::max<int64_t>(H, 1));
        return;
    }
    // blocks of 16 rows: 32 heads on 15 workers take 8 or 9 of 128 blocks where whole heads took 2 or 3
    const int64_t n = C / 16;
    *g0 = (int64_t) params->ith * n / params->nth * 16;
    *g1 = std::min<int64_t>((int64_t) (params->ith + 1) * n / params->nth, n) * 16;
}

int zarn_cpu_tasks_wkv7(const struct zarn_tensor * node, int n_threads) {
    const int64_t C = node->ne[0], H = node->src[1]->ne[1], T = node->src[1]->ne[2];
    const int64_t parts = T > 1 && H > 0 && (C / H) % 16 == 0 ? C / 16 : H;
    return (int) std::max<int64_t>(1, std::min<int64_t>(n_threads, parts));
}

void zarn_cpu_wkv7_fold_node(const struct zarn_tensor * node, const struct zarn_tensor * wkv, int64_t nh, const float * x,
                             const float * bv, float * y) {
    const fold_shape f = fold_shape_of(wkv);
    const int64_t n = nh * f.S;
    switch (node->op) {
        case ZARN_OP_SUM_ROWS:
            for (int64_t h = 0; h < nh; h++) {
                y[h] = zarn::vdsp::sve(f.S, x + h * f.S);
            }
            return;
        case ZARN_OP_NORM:
        case ZARN_OP_L2_NORM: {
            const float eps = zarn_get_op_params_f32(node, 0);
            for (int64_t e = 0; e < n; e += f.S) {
                if (node->op == ZARN_OP_NORM) {
                    zarn_cpu_norm_row(f.S, y + e, x + e, eps);
                } else {
                    zarn::vdsp::smul(f.S, y + e, x + e, zarn_cpu_l2_scale(f.S, x + e, eps));
                }
            }
            return;
        }
        case ZARN_OP_SCALE: {
            const float s = zarn_get_op_params_f32(node, 0), b = zarn_get_op_params_f32(node, 1);
            if (b == 0.0f) {
                zarn::vdsp::smul(n, y, x, s);
            } else {
                zarn::vdsp::smsa(n, y, x, s, b);
            }
            return;
        }
        case ZARN_OP_UNARY:
            zarn_cpu_unary_values_f32(zarn_get_unary_op(node), n, y, x);
            return;
        case ZARN_OP_CPY:
            memcpy(y, x, (size_t) n * sizeof(float));
            return;
        default:
            break;
    }
    if (layout_of(node->src[1], f.C, f.S, f.H, f.T) == fold_heads) {
        // one value a head
        for (int64_t h = 0; h < nh; h++) {
            const int64_t e = h * f.S;
            if (node->op == ZARN_OP_MUL) {
                zarn::vdsp::smul(f.S, y + e, x + e, bv[h]);
            } else {
                zarn::vdsp::sadd(f.S, y + e, x + e, bv[h]);
            }
        }
        return;
    }
    switch (node->op) {
        case ZARN_OP_ADD: zarn::vdsp::add(n, y, x, bv); break;
        case ZARN_OP_SUB: zarn::vdsp::sub(n, y, x, bv); break;
        case ZARN_OP_MUL: zarn::vdsp::mul(n, y, x, bv); break;
        default:          zarn::vdsp::div(n, y, x, bv); break;
    }
}

bool zarn_cpu_wkv7_splits(const struct zarn_tensor * dst) {
    const zarn_tensor * state = dst->src[6];
    const zarn_tensor * out   = dst->src[8];
    if (out == nullptr) {
        return true;
    }
    return zarn_cpu_state_rows_aligned(state, out, (size_t) state->ne[0] * sizeof(float));
}
