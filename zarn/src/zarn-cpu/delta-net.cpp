// GATED_DELTA_NET: the gated delta rule over one S_v x S_v state per (head, sequence), with snapshots of
// the last K states; SOLVE_TRI: forward substitution for lower-triangular systems.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "ops-arith.h"

#include "elem.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using zarn::cpu::at;
using zarn::cpu::split_rows;

// The solve's vectors, as wide as the build's registers (where registers hold 8 lanes, GCC moved each
// 16-lane vector through memory piece by piece at every step); each lane the scalar operation, so the
// same bits at any width; no vector passes through a call.
#if defined(__AVX512F__)
constexpr int k_lanes = 16;
#else
constexpr int k_lanes = 8;
#endif
typedef float vsolve __attribute__((vector_size(4 * k_lanes)));

namespace {

// Tokens per chunk of the chunked form, and the fewest tokens it is taken for. A token's share of the
// products over the chunk's own tokens grows with the chunk while its share of the state's products does
// not: 32 tokens do 0.77x the multiply-adds of 64 (16 heads of 128 over 512 tokens on two threads: 10.2
// against 13.6 ms; 16 tokens about as fast as 32, with twice the passes over the state).
constexpr int64_t k_chunk     = 32; // a multiple of 16, at most 64
constexpr int64_t k_chunk_min = 16;

// Element-wise passes over n values, in fixed 16-value steps (vectors) and then one by one.
// d = d - p and e = d r (a token's corrections and their carried part).
void sub_then_scale(float * __restrict d, float * __restrict e, const float * __restrict p, float r, int64_t n) {
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        for (int l = 0; l < 16; l++) {
            const float x = d[m + l] - p[m + l];
            d[m + l] = x;
            e[m + l] = x * r;
        }
    }
    for (; m < n; m++) {
        const float x = d[m] - p[m];
        d[m] = x;
        e[m] = x * r;
    }
}

// y = f (y + g o) (a token's outputs: the chunk's part and the start state's).
void add_scaled_then_scale(float * __restrict y, const float * __restrict o, float g, float f, int64_t n) {
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        for (int l = 0; l < 16; l++) {
            y[m + l] = f * (y[m + l] + g * o[m + l]);
        }
    }
    for (; m < n; m++) {
        y[m] = f * (y[m] + g * o[m]);
    }
}

// y = a y x, or a y without x.
void mul_by(float * __restrict y, const float * __restrict x, float a, int64_t n) {
    int64_t m = 0;
    if (x == nullptr) {
        for (; m + 16 <= n; m += 16) {
            for (int l = 0; l < 16; l++) {
                y[m + l] = a * y[m + l];
            }
        }
        for (; m < n; m++) {
            y[m] = a * y[m];
        }
        return;
    }
    for (; m + 16 <= n; m += 16) {
        for (int l = 0; l < 16; l++) {
            y[m + l] = a * y[m + l] * x[m + l];
        }
    }
    for (; m < n; m++) {
        y[m] = a * y[m] * x[m];
    }
}

// s = a s + x (the state carried to the chunk's end).
void scale_then_add(float * __restrict s, const float * __restrict x, float a, int64_t n) {
    int64_t m = 0;
    for (; m + 16 <= n; m += 16) {
        for (int l = 0; l < 16; l++) {
            s[m + l] = a * s[m + l] + x[m + l];
        }
    }
    for (; m < n; m++) {
        s[m] = a * s[m] + x[m];
    }
}

// dst[j * ldd + i] = src[i * lds + j] for i < rows, j < cols, in blocks of 16 columns: the written rows
// stay few enough for the first-level cache whatever the strides. Whole 16 x 16 blocks go through
// registers (four rounds each interleaving row r with row r + 8), the edges one value at a time.
void transpose(float * dst, int64_t ldd, const float * src, int64_t lds, int64_t rows, int64_t cols) {
    const int64_t rb = rows & ~(int64_t) 15;
    for (int64_t j0 = 0; j0 < cols; j0 += 16) {
        const int64_t j1 = std::min(cols, j0 + 16);
        int64_t i = 0;
        if (j1 - j0 == 16) {
            for (; i < rb; i += 16) {
                zarn::cpu::transpose16(dst + j0 * ldd + i, ldd, src + i * lds + j0, lds);
            }
        }
        for (; i < rows; i++) {
            const float * sr = src + i * lds;
            for (int64_t j = j0; j < j1; j++) {
                dst[j * ldd + i] = sr[j];
            }
        }
    }
}

// acc -= a[c] x_c for tokens c in [c0, c1), rows x_c at x + c * ldx: the first NV vectors only (row c
// of the inverse is 0 past entry c, and the vectors past it take no part in the plain loop either).
template <int NV, int NA>
inline void sub_rows(vsolve (&acc)[NA], const float * x, int64_t ldx, const float * a, int64_t c0, int64_t c1) {
    constexpr int n_vec = NV * 16 / k_lanes;
    for (int64_t c = c0; c < c1; c++) {
        const float ac = a[c];
#pragma GCC unroll 8
        for (int v = 0; v < n_vec; v++) {
            vsolve xv;
            memcpy(&xv, x + c * ldx + k_lanes * v, sizeof(xv));
            acc[v] = acc[v] - ac * xv;
        }
    }
}

// Floats of one worker's scratch for the chunked form of states of S rows.
int64_t chunk_scratch_floats(int64_t S) {
    const int64_t c = k_chunk;
    return 7 * c * S + 6 * c * c + 2 * S * S + 4 * c;
}

// The operands of one (head, sequence): row t of k, q, v at k + t * ks (likewise q, v), one gate and
// strength per token.
struct delta_rows {
    const char * k;
    const char * q;
    const char * v;
    const char * g;
    const char * b;
    size_t ks, qs, vs, gs, bs;
    const float * key(int64_t t) const { return (const float *) (k + t * ks); }
    const float * query(int64_t t) const { return (const float *) (q + t * qs); }
    const float * value(int64_t t) const { return (const float *) (v + t * vs); }
    float gate(int64_t t) const { return *(const float *) (g + t * gs); }
    float strength(int64_t t) const { return *(const float *) (b + t * bs); }
};

// Tokens [0, T) of one state with a gate per head, chunk by chunk, on state rows [m0, m0 + R) at M
// (rows of S values, the start state there on entry, the state after the last token on return); the
// outputs of row m of token t go to y[t * ys + m]. Within a chunk of n tokens with decays a_t and
// their running products gamma_t, the tokens' corrections D (rows d_t) solve
// (I + A) D = beta V - (beta gamma K) M0^T, A[t][c] = beta_t (gamma_t / gamma_c) k_t . k_c below the
// diagonal: D = U - W M0^T with U = Tm (beta V), W = Tm (beta gamma K), Tm = (I + A)^-1. Then
// o_t = f (gamma_t M0 q_t + sum_{c <= t} (gamma_t / gamma_c) (q_t . k_c) d_c) and the state passes on as
// gamma_n M0 + sum_c (gamma_n / gamma_c) d_c k_c^T. The ratios are products of the decays between the
// two tokens (at most 1, never a quotient). Every multiply-add over tokens or channels is a sum of
// outer products of rows (zarn_vec_outer_mm_f32), the state held key channel by key channel meanwhile.
void delta_chunks(int64_t S, int64_t R, int64_t m0, int64_t T, const delta_rows & in, float f, float * M, float * y,
                  int64_t ys, float * w) {
    const int64_t c_max = k_chunk, n2 = 2 * c_max;
    const int64_t ldk = (int64_t) (in.ks / sizeof(float)), ldq = (int64_t) (in.qs / sizeof(float));
    const int64_t ldv = (int64_t) (in.vs / sizeof(float));
    float * kk   = w;                      // k_t . k_c, row per token t (n x n)
    float * qkt  = kk + c_max * c_max;     // decayed q_t . k_c, row per token c (n x n)
    float * tm   = qkt + c_max * c_max;    // (I + A)^-1, rows of c_max (n x n)
    float * tmb  = tm + c_max * c_max;     // Tm[t][c] beta_c, row per token c
    float * tmg  = tmb + c_max * c_max;    // Tm[t][c] beta_c gamma_c, row per token c
    float * ut   = tmg + c_max * c_max;    // U, then D, row per token (n x R)
    float * dr   = ut + S * c_max;         // D's rows times gamma_n / gamma_c
    float * kt   = dr + S * c_max;         // k, row per key channel (S x n)
    float * wqt  = kt + S * c_max;         // W then q, row per key channel (S x 2n, rows of n2)
    float * p    = wqt + S * n2;           // W M0^T, then q M0^T, row per token (2n x R)
    float * mt   = p + S * n2;             // the state, row per key channel (S x R)
    float * dm   = mt + S * S;             // the chunk's write into it (S x R)
    float * dmat = dm + S * S;             // gamma_t / gamma_c, row per token t (n x n)
    float * gam  = dmat + c_max * c_max;   // gamma_t
    float * dec  = gam + c_max;            // a_t
    float * span = dec + c_max;            // gamma_t / gamma_c for the row being solved
    float * bet  = span + c_max;           // beta_t
    // the chunks read and write the state key channel by key channel
    transpose(mt, R, M, S, R, S);
    for (int64_t t0 = 0; t0 < T; t0 += c_max) {
        const int64_t n = std::min(c_max, T - t0);
        const float * K = in.key(t0);
        const float * Q = in.query(t0);
        const float * V = in.value(t0) + m0;
        for (int64_t t = 0; t < n; t++) {
            dec[t] = expf(in.gate(t0 + t));
            gam[t] = t == 0 ? dec[0] : gam[t - 1] * dec[t];
            bet[t] = in.strength(t0 + t);
        }
        transpose(kt, n, K, ldk, n, S);
        transpose(wqt + n, n2, Q, ldq, n, S);
        zarn_vec_outer_mm_f32((int) n, (int) n, (int) S, kt, n, kt, n, kk, n);
        zarn_vec_outer_mm_f32((int) n, (int) n, (int) S, kt, n, wqt + n, n2, qkt, n);
        // Tm row by row: row t = e_t - sum_{c < t} A[t][c] Tm row c (entries past the diagonal 0)
        for (int64_t t = 0; t < n; t++) {
            for (int64_t c = 0; c < t; c++) {
                span[c] *= dec[t];
            }
            span[t] = 1.0f;
            float * a   = kk + t * n;
            float * row = tm + t * c_max;
            for (int64_t c = 0; c < t; c++) {
                a[c] = bet[t] * span[c] * a[c];
            }
            float * dt = dmat + t * n;
            std::copy(span, span + t + 1, dt);
            std::fill(dt + t + 1, dt + n, 0.0f);
            std::fill(row, row + c_max, 0.0f);
            row[t] = 1.0f;
            // row c is 0 past entry c: whole 16-value steps up to it change nothing beyond. The row
            // stays in registers over all c (through memory, each step waited for the last one's store).
            static_assert(k_chunk % 16 == 0 && k_chunk <= 64, "the solve holds a row of the inverse in up to four 16-value steps");
            vsolve acc[k_chunk / k_lanes];
            memcpy(acc, row, sizeof(acc));
            sub_rows<1>(acc, tm, c_max, a, 0, std::min<int64_t>(t, 16));
            if constexpr (k_chunk > 16) {
                sub_rows<2>(acc, tm, c_max, a, 16, std::min<int64_t>(t, 32));
            }
            if constexpr (k_chunk > 32) {
                sub_rows<3>(acc, tm, c_max, a, 32, std::min<int64_t>(t, 48));
            }
            if constexpr (k_chunk > 48) {
                sub_rows<4>(acc, tm, c_max, a, 48, t);
            }
            memcpy(row, acc, sizeof(acc));
        }
        // the decays and Tm with the earlier token in the row, as the products read them
        transpose(tmg, n, dmat, n, n, n);
        mul_by(qkt, tmg, 1.0f, n * n);
        transpose(tmg, n, tm, c_max, n, n);
        for (int64_t c = 0; c < n; c++) {
            mul_by(tmg + c * n, nullptr, bet[c], n);
            std::copy(tmg + c * n, tmg + (c + 1) * n, tmb + c * n);
            mul_by(tmg + c * n, nullptr, gam[c], n);
        }
        zarn_vec_outer_mm_f32((int) n, (int) R, (int) n, tmb, n, V, ldv, ut, R);
        zarn_vec_outer_mm_f32((int) S, (int) n, (int) n, K, ldk, tmg, n, wqt, n2);
        // W and q side by side in each key channel's row: both read the state in one pass
        zarn_vec_outer_mm_f32((int) (2 * n), (int) R, (int) S, wqt, n2, mt, R, p, R);
        for (int64_t t = 0; t < n; t++) {
            sub_then_scale(ut + t * R, dr + t * R, p + t * R, span[t], R);
        }
        float * yc = y + t0 * ys;
        zarn_vec_outer_mm_f32((int) n, (int) R, (int) n, qkt, n, ut, R, yc, ys);
        for (int64_t t = 0; t < n; t++) {
            add_scaled_then_scale(yc + t * ys, p + (n + t) * R, gam[t], f, R);
        }
        zarn_vec_outer_mm_f32((int) S, (int) R, (int) n, K, ldk, dr, R, dm, R);
        scale_then_add(mt, dm, gam[n - 1], R * S);
    }
    transpose(M, S, mt, R, S, R);
}

// Whether the node scales its q and k rows to unit length itself.
bool norms_qk(const zarn_tensor * node) {
    return zarn_get_op_params_i32(node, 2) != 0;
}

// Tokens of a node that run chunk by chunk (gates per head, enough tokens before the snapshots), else 0;
// a node that norms q and k takes its tokens one by one.
int64_t chunked_tokens(const zarn_tensor * node) {
    if (norms_qk(node)) {
        return 0;
    }
    const int32_t K = zarn_get_op_params_i32(node, 0);
    const int64_t T = node->src[2]->ne[2];
    const int64_t n = T - (K > 1 ? K - 1 : 0);
    return node->src[3]->ne[0] == 1 && n >= k_chunk_min ? n : 0;
}

// Floats of one worker's scratch: the decay factors and a row, with snapshots the running state, with
// the norm the scaled k and q rows, and the chunked form's buffers.
int64_t work_floats(const zarn_tensor * node) {
    const int64_t s   = node->src[2]->ne[0];
    const int64_t tok = 2 * s + (zarn_get_op_params_i32(node, 0) > 1 ? s * s : 0) + (norms_qk(node) ? 2 * s : 0);
    return chunked_tokens(node) > 0 ? std::max(tok, chunk_scratch_floats(s)) : tok;
}

} // namespace

size_t zarn_cpu_gated_delta_net_work(const struct zarn_tensor * node, int n_threads) {
    return (size_t) n_threads * 4 * (size_t) work_floats(node);
}

void zarn_compute_forward_gated_delta_net(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src_q     = dst->src[0];
    const zarn_tensor * src_k     = dst->src[1];
    const zarn_tensor * src_v     = dst->src[2];
    const zarn_tensor * src_g     = dst->src[3];
    const zarn_tensor * src_beta  = dst->src[4];
    const zarn_tensor * src_state = dst->src[5];
    if (src_q->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t S_v = src_v->ne[0];
    const int64_t H   = src_v->ne[1];
    const int64_t T   = src_v->ne[2];
    const int64_t NS  = src_v->ne[3];
    const int64_t Hq  = src_q->ne[1], NSq = src_q->ne[3];
    const int64_t Hk  = src_k->ne[1], NSk = src_k->ne[3];
    const int32_t K   = zarn_get_op_params_i32(dst, 0);
    // the in-place form: sequence s starts from slot ids[s] and its state goes to the store's row s,
    // through dst's state part only when a sequence starts from a row another one writes
    const zarn_tensor * src_ids = dst->src[6];
    const zarn_tensor * out     = dst->src[7];
    const bool          cross   = out != nullptr && zarn_cpu_state_rows_cross(src_state, src_ids, out);
    ZARN_ASSERT(out == nullptr || K == 1);
    // value head h reads q and k head h / (H / H_qk), else h mod H_qk
    const bool grouped = zarn_get_op_params_i32(dst, 1) != 0;
    ZARN_ASSERT(!grouped || (H % Hq == 0 && H % Hk == 0));
    const int64_t gq = grouped ? H / Hq : 1, gk = grouped ? H / Hk : 1;

    // tokens [0, Tc) chunk by chunk, the rest (the snapshots' tokens) one by one
    const int64_t Tc = chunked_tokens(dst);
    // a state's rows are independent: each (head, sequence) splits into blocks of rows, enough of them
    // for about eight per worker (at least 16 rows a block), so that a few heads still share all workers
    const int64_t n_hs   = H * NS;
    const int64_t n_blk0 = n_hs > 0 ? std::clamp<int64_t>((8 * (int64_t) nth + n_hs - 1) / n_hs, 1, std::max<int64_t>(1, S_v / 16)) : 1;
    // blocks of whole 16-row groups, which the row kernel takes at once; in chunks, each worker one run
    // of 16-row blocks, the run's rows of a state taken at once: a chunked block repeats the chunk's
    // products over keys, so a worker repeats them only for the states it shares with another (16 states
    // of 128 rows on 15 workers: nine 16-row blocks over two states a worker at most, 0.71x the
    // instructions of three blocks of 64 rows each repeating them)
    const int64_t blk    = std::min(S_v, Tc > 0 ? 16 : ((S_v + n_blk0 - 1) / n_blk0 + 15) / 16 * 16);
    const int64_t n_blk  = blk > 0 ? (S_v + blk - 1) / blk : 1;
    // about four chunks per worker (each takes every nth, below: a fixed share, not taken as it finishes)
    const int64_t nr = n_hs * n_blk;
    int64_t nchunks = nth;
    if (nr > 0 && Tc == 0) {
        const int64_t c0 = (nr - 1 + 4 * (int64_t) nth) / (4 * (int64_t) nth);
        nchunks = (c0 + nr - 1) / c0;
        if (zarn_is_numa() || nth == 1 || nchunks < nth) {
            nchunks = nth;
        }
    }
    const int64_t dr = (nr + nchunks - 1) / nchunks;
    // chunks by worker in turn, with no counter or barrier, so that the node's parts may run as tasks;
    // crossing rows go through dst's state area, all on worker 0, which then copies them out
    const int first = cross ? (ith == 0 ? 0 : (int) nchunks) : ith;
    const int every = cross ? 1 : nth;
    if (first >= nchunks) {
        return;
    }

    const bool   snapshots = K > 1;
    // per worker: the decay factors and a row of the token, and with snapshots the running state
    float *      dec   = at<float>(params->wdata, 64 + 4 * (int64_t) ith * work_floats(dst));
    float *      row   = dec + S_v;
    float *      copy  = row + S_v;
    // the scaled rows after the running state
    float *      unit  = copy + (K > 1 ? S_v * S_v : 0);
    const bool   l2    = norms_qk(dst);
    const float  eps   = l2 ? zarn_get_op_params_f32(dst, 3) : 0.0f;
    ZARN_ASSERT(!l2 || (src_q->ne[0] == S_v && src_k->ne[0] == S_v));
    float *      y     = (float *) dst->data;
    const size_t mat   = (size_t) (S_v * S_v);
    float *      snap0 = out != nullptr && !cross ? (float *) out->data : y + S_v * H * T * NS;
    const float  f     = 1.0f / sqrtf((float) S_v);

    for (int64_t chunk = first; chunk < nchunks; chunk += every) {
        ZARN_ASSERT(zarn_is_contiguous_rows(src_q));
        ZARN_ASSERT(zarn_is_contiguous_rows(src_k));
        ZARN_ASSERT(zarn_is_contiguous_rows(src_v));
        ZARN_ASSERT(zarn_is_contiguous(src_g));
        ZARN_ASSERT(zarn_is_contiguous(src_beta));
        ZARN_ASSERT(zarn_is_contiguous(src_state));
        ZARN_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
        ZARN_ASSERT(src_beta->ne[0] == 1);
        ZARN_ASSERT(K >= 1);
        // sizes the constructor leaves open; each keeps the rows read below inside their tensors
        ZARN_ASSERT(src_q->ne[0] >= S_v && src_k->ne[0] >= S_v && src_q->ne[2] == T && src_k->ne[2] == T);
        ZARN_ASSERT(Hq > 0 && Hk > 0 && NSq > 0 && NSk > 0 && NS % NSq == 0 && NS % NSk == 0);
        ZARN_ASSERT(src_g->ne[1] == H && src_g->ne[2] == T && src_g->ne[3] == NS);
        ZARN_ASSERT(src_beta->ne[1] == H && src_beta->ne[2] == T && src_beta->ne[3] == NS);

        const int64_t l0 = chunk * dr;
        const int64_t l1 = std::min(l0 + dr, nr);
        // the stored state of block l: its first row and its row count
        auto block_in = [&](int64_t l, int64_t & rows) {
            const int64_t h = (l / n_blk) % H, s = (l / n_blk) / H;
            const int64_t m0 = (l % n_blk) * blk;
            rows = std::max<int64_t>(0, std::min(S_v, m0 + blk) - m0);
            const int64_t slot = src_ids != nullptr ? ((const int32_t *) src_ids->data)[s] : s;
            return at<float>(src_state->data, slot * (int64_t) src_state->nb[3] + h * (int64_t) mat * 4) + m0 * S_v;
        };
        for (int64_t l = l0, l_next; l < l1; l = l_next) {
            // in chunks the chunk's blocks of one state at once
            l_next = Tc > 0 ? std::min(l1, (l / n_blk + 1) * n_blk) : l + 1;
            const int64_t h  = (l / n_blk) % H;
            const int64_t s  = (l / n_blk) / H;
            const int64_t m0 = (l % n_blk) * blk, m1 = std::min(S_v, m0 + (l_next - l) * blk);
            if (m0 >= m1) {
                continue;
            }
            const int64_t slot = src_ids != nullptr ? ((const int32_t *) src_ids->data)[s] : s;
            const float * s_in = at<float>(src_state->data, slot * (int64_t) src_state->nb[3] + h * (int64_t) mat * 4);
            // the first token's read may run on into the next block this worker takes where its stored
            // rows follow these (the next head's state, one token at one worker)
            int64_t ahead = 0;
            if (l_next < l1 && block_in(l_next, ahead) != s_in + m1 * S_v) {
                ahead = 0;
            }
            const int64_t sq = s / (NS / NSq);
            const int64_t sk = s / (NS / NSk);
            // each token reads the state the last one wrote, first the stored one; without snapshots
            // every token writes the one result state, with them its snapshot or the scratch copy
            const float * S_prev = s_in;
            if (Tc > 0) {
                // the chunks run on the state after token Tc - 1: the result state, or its snapshot
                const int64_t j = T - Tc;
                float * S = !snapshots ? snap0 + (s * H + h) * (int64_t) mat
                            : snap0 + j * (int64_t) mat * H * NS + (s * H + h) * (int64_t) mat;
                memmove(S + m0 * S_v, s_in + m0 * S_v, (size_t) ((m1 - m0) * S_v) * sizeof(float));
                const delta_rows rows = {
                    (const char *) src_k->data + (grouped ? h / gk : h % Hk) * src_k->nb[1] + sk * src_k->nb[3],
                    (const char *) src_q->data + (grouped ? h / gq : h % Hq) * src_q->nb[1] + sq * src_q->nb[3],
                    (const char *) src_v->data + h * src_v->nb[1] + s * src_v->nb[3],
                    (const char *) src_g->data + h * src_g->nb[1] + s * src_g->nb[3],
                    (const char *) src_beta->data + h * src_beta->nb[1] + s * src_beta->nb[3],
                    src_k->nb[2], src_q->nb[2], src_v->nb[2], src_g->nb[2], src_beta->nb[2],
                };
                delta_chunks(S_v, m1 - m0, m0, Tc, rows, f, S + m0 * S_v, y + (s * T * H + h) * S_v + m0, H * S_v, dec);
                S_prev = S;
            }
            for (int64_t t = Tc; t < T; t++) {
                const int64_t j = T - 1 - t;
                float * S = !snapshots ? snap0 + (s * H + h) * (int64_t) mat
                            : j < K    ? snap0 + j * (int64_t) mat * H * NS + (s * H + h) * (int64_t) mat
                                       : copy;
                const float beta = *at<float>(src_beta->data, h * (int64_t) src_beta->nb[1] + t * (int64_t) src_beta->nb[2] +
                                                                 s * (int64_t) src_beta->nb[3]);
                const float * g = at<float>(src_g->data, h * (int64_t) src_g->nb[1] + t * (int64_t) src_g->nb[2] +
                                                             s * (int64_t) src_g->nb[3]);
                if (src_g->ne[0] == S_v) {
                    for (int64_t i = 0; i < S_v; i++) {
                        dec[i] = expf(g[i]);
                    }
                } else {
                    std::fill(dec, dec + S_v, expf(g[0]));
                }
                const float * kr = at<float>(src_k->data, (grouped ? h / gk : h % Hk) * (int64_t) src_k->nb[1] + t * (int64_t) src_k->nb[2] +
                                                              sk * (int64_t) src_k->nb[3]);
                const float * vr = at<float>(src_v->data, h * (int64_t) src_v->nb[1] + t * (int64_t) src_v->nb[2] +
                                                              s * (int64_t) src_v->nb[3]);
                const float * qr = at<float>(src_q->data, (grouped ? h / gq : h % Hq) * (int64_t) src_q->nb[1] + t * (int64_t) src_q->nb[2] +
                                                              sq * (int64_t) src_q->nb[3]);
                float * yr = y + ((s * T + t) * H + h) * S_v;
                if (l2) {
                    // the bits of an L2_NORM node's rows: its scale, then one product an element
                    zarn::vdsp::smul((int64_t) S_v, unit, kr, zarn_cpu_l2_scale(S_v, kr, eps));
                    zarn::vdsp::smul((int64_t) S_v, unit + S_v, qr, zarn_cpu_l2_scale(S_v, qr, eps));
                    kr = unit;
                    qr = unit + S_v;
                }
                zarn_vec_delta_rows_f32((int) S_v, (int) (m1 - m0), t == 0 ? (int) ahead : 0, S_prev + m0 * S_v, S + m0 * S_v, row,
                                        dec, kr, qr, vr + m0, beta, f, yr + m0);
                S_prev = S;
            }
            if (T == 0 && !snapshots) {
                // no tokens: the one result state is the stored one
                memmove(snap0 + (s * H + h) * (int64_t) mat + m0 * S_v, s_in + m0 * S_v, (size_t) ((m1 - m0) * S_v) * sizeof(float));
            }
        }
    }
    if (cross) {
        memcpy(out->data, y + S_v * H * T * NS, zarn_nbytes(out));
    }
}

void zarn_compute_forward_solve_tri(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0]; // A
    const zarn_tensor * src1 = dst->src[1]; // B
    if (src0->type != ZARN_TYPE_F32 || src1->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(ne00 == ne01);
    ZARN_ASSERT(ne0 == ne10);
    ZARN_ASSERT(ne1 == ne11);
    ZARN_ASSERT(ne02 == ne12 && ne12 == ne2);
    ZARN_ASSERT(ne03 == ne13 && ne13 == ne3);

    const int64_t n = ne01;
    const int64_t k = ne10;
    const auto [p0, p1] = split_rows(k * ne2 * ne3, params->ith, params->nth);
    if (n <= 0) {
        return;
    }
    for (int64_t q = p0; q < p1; q++) {
        const int64_t c  = q % k;
        const int64_t i2 = (q % (k * ne2)) / k;
        const int64_t i3 = q / (k * ne2);
        const float * A = at<float>(src0->data, i2 * (int64_t) src0->nb[2] + i3 * (int64_t) src0->nb[3]);
        const float * B = at<float>(src1->data, i2 * (int64_t) src1->nb[2] + i3 * (int64_t) src1->nb[3]);
        float *       X = at<float>(dst->data, i2 * (int64_t) dst->nb[2] + i3 * (int64_t) dst->nb[3]);
        // each row needs every row above it, so a column is never split
        for (int64_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int64_t m = 0; m < j; m++) {
                sum += A[j * n + m] * X[m * k + c];
            }
            X[j * k + c] = (B[j * k + c] - sum) / A[j * n + j];
        }
    }
}
