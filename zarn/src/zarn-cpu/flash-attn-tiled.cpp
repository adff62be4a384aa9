// The tiled path of FLASH_ATTN_EXT: 64 queries of one head against 64 keys at a time, all in f32.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"

#include "cpu-forms.h"
#include "flash-attn.h"
#include "traits.h"
#include "vec.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

// Computes softmax attention for a range of query rows by streaming the keys in blocks, so no row
// of scores over all keys is held at once. For each tile it copies the queries, then per key block
// forms scores, applies scale, soft-cap and mask, turns the scores into weights and adds the
// weighted values to an accumulator. A running maximum and sum per query carry the softmax from
// block to block; the division by the sum comes last, as the row is written to dst. The score,
// value and key kernels each have a generic form here and a dispatcher that picks a form for the
// CPU. Buffers lie in the calling worker's region of wdata.
float zarn_fa_alibi_slope(float max_bias, int64_t n_head, int64_t h);

namespace {

constexpr int64_t T = k_fa_tile_rows; // queries and keys per tile

// Any type but f16 is copied as f32, so callers must hold to those two; the forward function takes
// this path only for such keys and values.
void row_to_f32(const zarn_tensor * t, const char * row, float * out, int64_t n) {
    if (t->type == ZARN_TYPE_F16) {
        zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) row, out, n);
    } else {
        memcpy(out, row, (size_t) n * sizeof(float));
    }
}

// The largest of a[0..n), n a multiple of 16, NaNs passed over. Sixteen running maxima side by side, so
// the compiler can keep them in vector lanes (one chain of maxima spent a quarter of the path's own
// time waiting); the maximum is the one value either way, only the sign of a zero maximum can differ,
// which no difference or exponential taken from it sees.
float row_max(int64_t n, const float * a) {
    float m[16];
    // A row with nothing above -infinity returns -infinity, which the caller reads as a row to
    // skip.
    for (int l = 0; l < 16; l++) m[l] = -INFINITY;
    for (int64_t i = 0; i < n; i += 16) {
        for (int l = 0; l < 16; l++) m[l] = a[i + l] > m[l] ? a[i + l] : m[l];
    }
    float r = m[0];
    for (int l = 1; l < 16; l++) r = m[l] > r ? m[l] : r;
    return r;
}

} // namespace

// Each query component is spread over the 64 keys' values of that component, so a query's 64
// scores grow together. With DK = 2, query (1, 2) and key (3, 4), the key's score goes 0, 3, 11.
// St is overwritten, and all 64 rows are computed even for a short tile.
void zarn_fa_tile_scores_generic(int64_t DK, const float * Qt, const float * Kt, float * St) {
    for (int64_t t = 0; t < T; t++) {
        float acc[T] = {};
        const float * qr = Qt + t * DK;
        for (int64_t d = 0; d < DK; d++) {
            const float qd = qr[d];
            const float * kd = Kt + d * T;
            for (int64_t c = 0; c < T; c++) {
                acc[c] = std::fma(qd, kd[c], acc[c]);
            }
        }
        memcpy(St + t * T, acc, sizeof(acc));
    }
}

// Adds to Ot instead of replacing it, since the accumulators span all key blocks of a tile.
void zarn_fa_tile_values_generic(int64_t DV, const float * Pt, const float * Vt, float * Ot) {
    for (int64_t t = 0; t < T; t++) {
        const float * p = Pt + t * T;
        float * o = Ot + t * DV;
        // Columns go in runs that fit acc: DV = 100 gives runs of 64 and 36.
        for (int64_t d0 = 0; d0 < DV; d0 += 64) {
            const int64_t dn = DV - d0 < 64 ? DV - d0 : 64;
            float acc[64] = {};
            for (int64_t c = 0; c < T; c++) {
                const float pc = p[c];
                const float * vr = Vt + c * DV + d0;
                for (int64_t d = 0; d < dn; d++) {
                    acc[d] = std::fma(pc, vr[d], acc[d]);
                }
            }
            for (int64_t d = 0; d < dn; d++) {
                o[d0 + d] += acc[d];
            }
        }
    }
}

// Writes component d of key c to Kt[d * T + c]. Columns from kn on keep what they held, so the
// caller must discard their scores. nb1 is in bytes.
void zarn_fa_tile_keys_generic(int64_t DK, int64_t kn, bool f16, const char * k, size_t nb1, float * Kt) {
    float krow[1024];
    for (int64_t c = 0; c < kn; c++) {
        const char * kr = k + (size_t) c * nb1;
        // Long keys pass through krow in pieces: DK = 1500 gives 1024 and then 476.
        for (int64_t d0 = 0; d0 < DK; d0 += 1024) {
            const int64_t dn = DK - d0 < 1024 ? DK - d0 : 1024;
            if (f16) {
                zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) kr + d0, krow, dn);
            } else {
                memcpy(krow, (const float *) kr + d0, (size_t) dn * sizeof(float));
            }
            for (int64_t d = 0; d < dn; d++) {
                Kt[(d0 + d) * T + c] = krow[d];
            }
        }
    }
}

void zarn_fa_tile_keys(int64_t DK, int64_t kn, bool f16, const char * k, size_t nb1, float * Kt) {
    // The form is chosen on the first call and kept in the static for later ones.
    static const auto f = zarn_cpu_pick_form(&zarn_fa_tile_keys_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_tile_keys),
                                               ZARN_CPU_FORM_AVX512_OF(zarn_fa_tile_keys));
    f(DK, kn, f16, k, nb1, Kt);
}

void zarn_fa_tile_scores(int64_t DK, const float * Qt, const float * Kt, float * St) {
    static const auto f = zarn_cpu_pick_form(&zarn_fa_tile_scores_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_tile_scores),
                                               ZARN_CPU_FORM_AVX512_OF(zarn_fa_tile_scores));
    f(DK, Qt, Kt, St);
}

void zarn_fa_tile_values(int64_t DV, const float * Pt, const float * Vt, float * Ot) {
    static const auto f = zarn_cpu_pick_form(&zarn_fa_tile_values_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_tile_values),
                                               ZARN_CPU_FORM_AVX512_OF(zarn_fa_tile_values));
    f(DV, Pt, Vt, Ot);
}

void zarn_compute_forward_flash_attn_ext_tiled(const struct zarn_compute_params * params, struct zarn_tensor * dst,
                                               int64_t ir0, int64_t ir1) {
    const zarn_tensor * q     = dst->src[0];
    const zarn_tensor * k     = dst->src[1];
    const zarn_tensor * v     = dst->src[2];
    const zarn_tensor * mask  = dst->src[3];
    const zarn_tensor * sinks = dst->src[4];

    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N  = q->ne[1];
    const int64_t n_head = q->ne[2];
    const int64_t n_seq  = q->ne[3];
    const int64_t n_kv   = k->ne[1];

    float scale          = zarn_get_op_params_f32(dst, 0);
    const float max_bias = zarn_get_op_params_f32(dst, 1);
    const float softcap  = zarn_get_op_params_f32(dst, 2);
    if (softcap != 0.0f) {
        // The soft-cap is applied as softcap * tanh(score * scale), with scale already divided by
        // it. With scale 0.5 and softcap 50, scale becomes 0.01 and a raw score of 100 ends as 50
        // * tanh(1), about 38.1.
        scale /= softcap;
    }
    // Query heads and sequences per key or value head and sequence: with 32 query heads over 4 key
    // heads rk2 is 8, and query head 13 reads key head 1.
    const int64_t rk2 = n_head / k->ne[2], rk3 = n_seq / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = n_seq / v->ne[3];

    // The stride must agree with zarn_fa_work_floats. It holds Q and K (64 * DK each), O and V (64
    // * DV each), two 64 x 64 blocks (8192) and 16 floats of spacing.
    float * base  = (float *) params->wdata + params->ith * (128 * DK + 128 * DV + 8208);
    float * Qt    = base;                 // T x DK
    float * St    = Qt + T * DK;           // T x T scores, then probabilities
    float * Mt    = St + T * T;            // T x T mask
    float * Ot    = Mt + T * T;            // T x DV accumulators
    float * Vt    = Ot + T * DV;           // T x DV values
    float * Kt    = Vt + T * DV;           // DK x T keys, component-major

    float M[T];
    float S[T];
    bool  skip[T];

    int64_t r = ir0;
    while (r < ir1) {
        // Rows count queries fastest, then heads, then sequences: with N = 100 and 2 heads, r =
        // 250 is sequence 1, head 0, query 50.
        const int64_t s = r / (n_head * N);
        const int64_t h = (r - s * n_head * N) / N;
        const int64_t i = r - s * n_head * N - h * N;
        int64_t tile_rows = T;
        if (ir1 - r < tile_rows) tile_rows = ir1 - r;
        // A tile must not run into the next head, which has other keys and another slope: N = 100
        // and i = 64 leave 36 rows.
        if (N - i < tile_rows) tile_rows = N - i;
        ZARN_ASSERT(tile_rows > 0);

        const float slope = zarn_fa_alibi_slope(max_bias, n_head, h);
        for (int64_t t = 0; t < T; t++) {
            M[t] = -INFINITY;
            S[t] = 0.0f;
        }
        // The buffer holds leftovers of earlier work, and the kernels run over all 64 rows and
        // keys whatever the tile's real size. Zeros keep stray infinities or NaNs out of the
        // unused parts.
        memset(Ot, 0, (size_t) (T * DV) * sizeof(float));
        memset(Mt, 0, (size_t) (T * T) * sizeof(float));
        memset(Kt, 0, (size_t) (DK * T) * sizeof(float));
        memset(Vt, 0, (size_t) (T * DV) * sizeof(float));
        memset(Qt, 0, (size_t) (T * DK) * sizeof(float));
        for (int64_t t = 0; t < tile_rows; t++) {
            memcpy(Qt + t * DK, (const char *) q->data + (i + t) * q->nb[1] + h * q->nb[2] + s * q->nb[3],
                   (size_t) DK * sizeof(float));
        }

        const char * kbase = (const char *) k->data + (h / rk2) * k->nb[2] + (s / rk3) * k->nb[3];
        const char * vbase = (const char *) v->data + (h / rv2) * v->nb[2] + (s / rv3) * v->nb[3];

        for (int64_t key0 = 0; key0 < n_kv; key0 += T) {
            const int64_t kn = n_kv - key0 < T ? n_kv - key0 : T;
            if (mask != nullptr) {
                bool all_masked = true;
                for (int64_t t = 0; t < tile_rows; t++) {
                    const zarn_fp16_t * mp = (const zarn_fp16_t *) ((const char *) mask->data + (i + t) * mask->nb[1] +
                                                                    (h % mask->ne[2]) * mask->nb[2] +
                                                                    (s % mask->ne[3]) * mask->nb[3]);
                    float * mr = Mt + t * T;
                    zarn_cpu_fp16_to_fp32(mp + key0, mr, kn);
                    // a count over the whole row, not an early exit out of the test, so the loop runs in
                    // vector lanes
                    int n_masked = 0;
                    for (int64_t c = 0; c < T; c++) {
                        // Columns past the last key count as hidden, so a block of 40 keys still
                        // reaches the full count of 64 when all 40 are masked.
                        mr[c] = c < kn ? slope * mr[c] : -INFINITY;
                        n_masked += mr[c] == -INFINITY ? 1 : 0;
                    }
                    all_masked = all_masked && n_masked == T;
                }
                // Leaving here spares the key and value conversion and keeps M, S and Ot as they
                // were, as hidden keys add nothing.
                if (all_masked) {
                    continue;
                }
            }

            // keys transposed: a score block reads adjacent keys of one component
            zarn_fa_tile_keys(DK, kn, k->type == ZARN_TYPE_F16, kbase + key0 * k->nb[1], k->nb[1], Kt);

            zarn_fa_tile_scores(DK, Qt, Kt, St);
            for (int64_t t = 0; t < T; t++) {
                float * sr = St + t * T;
                for (int64_t c = 0; c < T; c++) {
                    sr[c] = sr[c] * scale;
                }
                // The cap comes before the mask: tanh would turn a mask's -infinity into a finite
                // -softcap and let the key back in.
                if (softcap != 0.0f) {
                    for (int64_t c = 0; c < T; c++) {
                        sr[c] = softcap * tanhf(sr[c]);
                    }
                }
                // Needed without a mask too: these columns hold no key of this block.
                for (int64_t c = kn; c < T; c++) {
                    sr[c] = -INFINITY;
                }
                if (mask != nullptr && t < tile_rows) {
                    for (int64_t c = 0; c < T; c++) {
                        sr[c] += Mt[t * T + c];
                    }
                }
            }

            for (int64_t t = 0; t < T; t++) {
                float * sr = St + t * T;
                const float m = row_max(T, sr);
                // No visible key in this block for this query; its maximum, sum and accumulator
                // must stay untouched.
                skip[t] = m == -INFINITY;
                if (skip[t]) {
                    continue;
                }
                const float Mn = std::fmax(M[t], m);
                // A higher maximum rescales what was gathered under the old one. With M = 1, S = 2
                // and a block maximum of 3, f = exp(-2), about 0.135, and S becomes about 0.27.
                // Accumulator and sum must take the same factor before the block's own weights are
                // added. On the first block f is exp(-infinity) = 0, applied to zeros.
                if (Mn > M[t]) {
                    const float f = expf(M[t] - Mn);
                    float * o = Ot + t * DV;
                    zarn_fa_scale_row(o, DV, f);
                    S[t] *= f;
                }
                M[t] = Mn;
                // The scores become weights relative to Mn, not yet divided by the total, in place
                // in St.
                const double sum = zarn_vec_soft_max_f32((int) T, sr, sr, Mn);
                S[t] = (float) ((double) S[t] + sum);
            }

            for (int64_t c = 0; c < kn; c++) {
                row_to_f32(v, vbase + (key0 + c) * v->nb[1], Vt + c * DV, DV);
            }
            for (int64_t t = 0; t < T; t++) {
                // Skipped rows still hold -infinity, and the value kernel multiplies every row;
                // zero weights keep infinities and NaNs out of their accumulators.
                if (skip[t]) {
                    memset(St + t * T, 0, (size_t) T * sizeof(float));
                }
            }

            zarn_fa_tile_values(DV, St, Vt, Ot);
        }

        for (int64_t t = 0; t < tile_rows; t++) {
            float * o = Ot + t * DV;
            // The sink acts as one more key with score g and a zero value: it enlarges the sum but
            // adds nothing to the accumulator. With M = 2, S = 1.5 and g = 2, vs is 1 and S
            // becomes 2.5. M is not updated because no key follows.
            if (sinks != nullptr) {
                const float g = ((const float *) sinks->data)[h];
                float ms = 1.0f;
                float vs = 1.0f;
                if (g > M[t]) {
                    ms = expf(M[t] - g);
                    zarn_fa_scale_row(o, DV, ms);
                } else {
                    vs = expf(g - M[t]);
                }
                S[t] = std::fma(S[t], ms, vs);
            }
            // S stays 0 when every key was masked and there is no sink; the row is then written as
            // zeros instead of dividing by zero.
            const float inv = S[t] == 0.0f ? 0.0f : 1.0f / S[t];
            zarn_fa_scale_row(o, DV, inv);
            // In dst the heads of one query are adjacent, unlike the order of r: with 2 heads,
            // query 3 of head 1 in sequence 0 goes to row 7.
            memcpy((char *) dst->data + ((s * N + i + t) * n_head + h) * dst->nb[1], o, (size_t) DV * sizeof(float));
        }
        r += tile_rows;
    }
}
