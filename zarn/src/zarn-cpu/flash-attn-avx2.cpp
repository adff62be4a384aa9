// AVX2/FMA/F16C form of the grouped decode-attention kernel: the lanes, sums and order of the generic
// form, so the same bits. Up to eight heads at a time; a key row is widened once per head set and a
// value row once per head set and column block, and every accumulator stays in a register across the
// block of keys.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "flash-attn.h"
#include "vec-avx2.h"
#include "zarn-common.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// Eight elements d .. d+7 of a key or value row widened to f32, exactly as the generic form does (a
// q8_0 code times its block scale is one rounding-free product).
template <zarn_type T> inline __m256 load8(const char * row, int64_t d) {
    if constexpr (T == ZARN_TYPE_F16) {
        return zarn_avx2_load_f16x8((const zarn_fp16_t *) row + d);
    } else if constexpr (T == ZARN_TYPE_BF16) {
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) ((const zarn_bf16_t *) row + d)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    } else if constexpr (T == ZARN_TYPE_Q8_0) {
        const block_q8_0 * b = (const block_q8_0 *) row + d / QK8_0;
        const __m256i q = _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *) (b->qs + d % QK8_0)));
        return _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(b->d)), _mm256_cvtepi32_ps(q));
    } else {
        return _mm256_loadu_ps((const float *) row + d);
    }
}

// lane s: ((x0 + x1) + (x2 + x3)) + ((x4 + x5) + (x6 + x7)) of the lanes of x[s]
inline __m256 reduce8x8(const __m256 * x) {
    const __m256 u = _mm256_hadd_ps(_mm256_hadd_ps(x[0], x[1]), _mm256_hadd_ps(x[2], x[3]));
    const __m256 w = _mm256_hadd_ps(_mm256_hadd_ps(x[4], x[5]), _mm256_hadd_ps(x[6], x[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(u, w, 0x20), _mm256_permute2f128_ps(u, w, 0x31));
}

// Bytes of a key or value row of n elements.
template <zarn_type T> constexpr size_t row_bytes(int64_t n) {
    if constexpr (T == ZARN_TYPE_F16 || T == ZARN_TYPE_BF16) {
        return (size_t) n * 2;
    } else if constexpr (T == ZARN_TYPE_Q8_0) {
        return (size_t) (n / QK8_0) * sizeof(block_q8_0);
    } else {
        return (size_t) n * 4;
    }
}

// The key and value rows one block of keys ahead, a line at a time between the products: a group reads
// only its own head's slice of each cache cell, which the hardware prefetcher does not follow, and a
// burst of prefetches for a whole block stalls the loads behind it.
inline void prefetch_row(const char * row, size_t bytes) {
    for (size_t o = 0; o < bytes; o += 64) {
        _mm_prefetch(row + o, _MM_HINT_T0);
    }
}

struct head_set {
    int64_t e0; // first head
    int     ne; // heads in the set, 1..NE
};

// Scores of the set's heads for every key into sc[j][e]: NE heads times NJ keys per pass (eight dot
// products side by side; a missing head or key repeats the last one and is not stored).
template <zarn_type T, int NE>
void set_scores(const zarn_fa_heads & h, head_set hs, const char * k, size_t nbk1, const char * v, size_t nbv1,
                const float * mv, int n_keys, float (*sc)[8]) {
    constexpr int NJ = 8 / NE;
    const float * q[NE];
#pragma GCC unroll 8
    for (int e = 0; e < NE; e++) {
        q[e] = h.q + (hs.e0 + std::min(e, hs.ne - 1)) * h.q_stride;
    }
    // the heads' slopes in lanes; a missing head repeats the last one, as its query does
    alignas(32) float sl[8];
    for (int e = 0; e < 8; e++) {
        sl[e] = h.slope[hs.e0 + std::min(e, hs.ne - 1)];
    }
    const __m256 slopes = _mm256_load_ps(sl);
    for (int j0 = 0; j0 < n_keys; j0 += NJ) {
        const char * kr[NJ];
#pragma GCC unroll 8
        for (int jj = 0; jj < NJ; jj++) {
            kr[jj] = k + (size_t) std::min(j0 + jj, n_keys - 1) * nbk1;
        }
        if (hs.e0 == 0) {
            for (int jj = 0; jj < NJ && j0 + jj < n_keys; jj++) {
                prefetch_row(k + (size_t) (j0 + jj + ZARN_FA_BLOCK) * nbk1, row_bytes<T>(h.DK));
                prefetch_row(v + (size_t) (j0 + jj + ZARN_FA_BLOCK) * nbv1, row_bytes<T>(h.DV));
            }
        }
        __m256 acc[8];
#pragma GCC unroll 8
        for (int s = 0; s < 8; s++) {
            acc[s] = _mm256_setzero_ps();
        }
        for (int64_t d = 0; d < h.DK; d += 8) {
            if constexpr (NJ <= NE) {
                __m256 kv[NJ];
#pragma GCC unroll 8
                for (int jj = 0; jj < NJ; jj++) {
                    kv[jj] = load8<T>(kr[jj], d);
                }
#pragma GCC unroll 8
                for (int e = 0; e < NE; e++) {
                    const __m256 qv = _mm256_loadu_ps(q[e] + d);
#pragma GCC unroll 8
                    for (int jj = 0; jj < NJ; jj++) {
                        acc[e * NJ + jj] = _mm256_fmadd_ps(qv, kv[jj], acc[e * NJ + jj]);
                    }
                }
            } else {
                __m256 qv[NE];
#pragma GCC unroll 8
                for (int e = 0; e < NE; e++) {
                    qv[e] = _mm256_loadu_ps(q[e] + d);
                }
#pragma GCC unroll 8
                for (int jj = 0; jj < NJ; jj++) {
                    const __m256 kv = load8<T>(kr[jj], d);
#pragma GCC unroll 8
                    for (int e = 0; e < NE; e++) {
                        acc[e * NJ + jj] = _mm256_fmadd_ps(qv[e], kv, acc[e * NJ + jj]);
                    }
                }
            }
        }
        if constexpr (NE == 8) {
            if (h.softcap == 0.0f) {
                // one key, the eight heads in the lanes: the same products and sums as below
                __m256 x = _mm256_mul_ps(reduce8x8(acc), _mm256_set1_ps(h.scale));
                if (mv != nullptr) {
                    x = _mm256_add_ps(x, _mm256_mul_ps(slopes, _mm256_set1_ps(mv[j0])));
                }
                _mm256_store_ps(sc[j0], x);
                continue;
            }
        }
        alignas(32) float dots[8];
        _mm256_store_ps(dots, reduce8x8(acc));
        for (int e = 0; e < hs.ne; e++) {
            for (int jj = 0; jj < NJ && j0 + jj < n_keys; jj++) {
                float x = dots[e * NJ + jj] * h.scale;
                if (h.softcap != 0.0f) {
                    x = h.softcap * tanhf(x);
                }
                if (mv != nullptr) {
                    const float t = h.slope[hs.e0 + e] * mv[j0 + jj];
                    x = x + t;
                }
                sc[j0 + jj][e] = x;
            }
        }
    }
}

// acc_e = acc_e * a_e (when `rescale`), then + p_je * v_j for every key, over NC column blocks of 8
template <zarn_type T, int NE, int NC>
void set_accumulate(const zarn_fa_heads & h, head_set hs, int64_t c0, const char * v, size_t nbv1, int n_keys,
                    const float (*p)[8], const float * a, bool rescale) {
    __m256 A[NE][NC];
#pragma GCC unroll 8
    for (int e = 0; e < NE; e++) {
        const float * acc = e < hs.ne ? h.acc + (hs.e0 + e) * h.acc_stride + c0 : nullptr;
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) {
            A[e][c] = acc != nullptr ? _mm256_loadu_ps(acc + 8 * c) : _mm256_setzero_ps();
            if (rescale) {
                A[e][c] = _mm256_mul_ps(A[e][c], _mm256_set1_ps(a[e]));
            }
        }
    }
    for (int j = 0; j < n_keys; j++) {
        const char * vr = v + (size_t) j * nbv1;
        __m256 vv[NC];
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) {
            vv[c] = load8<T>(vr, c0 + 8 * c);
        }
#pragma GCC unroll 8
        for (int e = 0; e < NE; e++) {
            const __m256 pe = _mm256_broadcast_ss(&p[j][e]);
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                A[e][c] = _mm256_fmadd_ps(pe, vv[c], A[e][c]);
            }
        }
    }
    // a constant head index: with a loop bound of hs.ne the compiler keeps A in memory and stores every
    // accumulator after each key's product
#pragma GCC unroll 8
    for (int e = 0; e < NE; e++) {
        if (e < hs.ne) {
            float * acc = h.acc + (hs.e0 + e) * h.acc_stride + c0;
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                _mm256_storeu_ps(acc + 8 * c, A[e][c]);
            }
        }
    }
}

template <zarn_type T, int NE>
void set_block(const zarn_fa_heads & h, head_set hs, const char * k, size_t nbk1, const char * v, size_t nbv1,
               const float * mv, int n_keys) {
    alignas(32) float sc[ZARN_FA_BLOCK][8] = {};
    set_scores<T, NE>(h, hs, k, nbk1, v, nbv1, mv, n_keys, sc);

    alignas(32) float Ml[8] = {}, Sl[8] = {};
    for (int e = 0; e < hs.ne; e++) {
        Ml[e] = h.M[hs.e0 + e];
        Sl[e] = h.S[hs.e0 + e];
    }
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    const __m256 M = _mm256_load_ps(Ml);
    __m256 mb = ninf;
    for (int j = 0; j < n_keys; j++) {
        mb = _mm256_max_ps(_mm256_load_ps(sc[j]), mb); // sc > mb ? sc : mb
    }
    const __m256 Mn = _mm256_max_ps(mb, M);
    const int live = (1 << hs.ne) - 1;
    if ((_mm256_movemask_ps(_mm256_cmp_ps(Mn, ninf, _CMP_EQ_OQ)) & live) != 0) {
        // a head with no finite score stays as it was: the generic form says how
        zarn_fa_heads sub = h;
        sub.n = hs.ne;
        sub.q += hs.e0 * h.q_stride;
        sub.acc += hs.e0 * h.acc_stride;
        sub.M += hs.e0;
        sub.S += hs.e0;
        sub.slope += hs.e0;
        zarn_fa_heads_block_generic(sub, k, nbk1, v, nbv1, mv, n_keys);
        return;
    }
    const __m256 a = zarn_avx2_exp_lanes(_mm256_sub_ps(M, Mn));
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < n_keys; j++) {
        const __m256 pj = zarn_avx2_exp_lanes(_mm256_sub_ps(_mm256_load_ps(sc[j]), Mn));
        _mm256_store_ps(sc[j], pj);
        sum = _mm256_add_ps(sum, pj);
    }
    _mm256_store_ps(Sl, _mm256_fmadd_ps(_mm256_load_ps(Sl), a, sum));
    _mm256_store_ps(Ml, Mn);
    alignas(32) float al[8];
    _mm256_store_ps(al, a);
    for (int e = 0; e < hs.ne; e++) {
        h.M[hs.e0 + e] = Ml[e];
        h.S[hs.e0 + e] = Sl[e];
    }
    const bool rescale = (_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_NEQ_UQ)) & live) != 0;

    // independent accumulators enough to cover the latency of a fused multiply-add
    constexpr int NC = 8 / NE;
    int64_t c0 = 0;
    for (; c0 + 8 * NC <= h.DV; c0 += 8 * NC) {
        set_accumulate<T, NE, NC>(h, hs, c0, v, nbv1, n_keys, sc, al, rescale);
    }
    for (; c0 < h.DV; c0 += 8) {
        set_accumulate<T, NE, 1>(h, hs, c0, v, nbv1, n_keys, sc, al, rescale);
    }
}

template <zarn_type T>
void heads_block(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1, const float * mv,
                 int n_keys) {
    for (int64_t e0 = 0; e0 < h.n;) {
        const int64_t rest = h.n - e0;
        const head_set hs = { e0, (int) std::min<int64_t>(rest, 8) };
        if (rest > 4) {
            set_block<T, 8>(h, hs, k, nbk1, v, nbv1, mv, n_keys);
        } else if (rest > 2) {
            set_block<T, 4>(h, hs, k, nbk1, v, nbv1, mv, n_keys);
        } else if (rest == 2) {
            set_block<T, 2>(h, hs, k, nbk1, v, nbv1, mv, n_keys);
        } else {
            set_block<T, 1>(h, hs, k, nbk1, v, nbv1, mv, n_keys);
        }
        e0 += hs.ne;
    }
}

} // namespace

void zarn_fa_heads_block_avx2(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,
                              const float * mv, int n_keys) {
    switch (h.type) {
        case ZARN_TYPE_F16:  heads_block<ZARN_TYPE_F16>(h, k, nbk1, v, nbv1, mv, n_keys);  break;
        case ZARN_TYPE_BF16: heads_block<ZARN_TYPE_BF16>(h, k, nbk1, v, nbv1, mv, n_keys); break;
        case ZARN_TYPE_Q8_0: heads_block<ZARN_TYPE_Q8_0>(h, k, nbk1, v, nbv1, mv, n_keys); break;
        default:             heads_block<ZARN_TYPE_F32>(h, k, nbk1, v, nbv1, mv, n_keys);  break;
    }
}

namespace {

// Rows 0..3, columns 0..15 of C = A B over K terms (A by rows with stride lda, B by rows with stride
// ldb), each element summed from 0 in ascending k; stored, or added to C when ADD.
template <bool ADD>
inline void block_4x16(int64_t K, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    __m256 acc[4][2];
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        acc[i][0] = _mm256_setzero_ps();
        acc[i][1] = _mm256_setzero_ps();
    }
    for (int64_t kk = 0; kk < K; kk++) {
        const __m256 b0 = _mm256_loadu_ps(B + kk * ldb);
        const __m256 b1 = _mm256_loadu_ps(B + kk * ldb + 8);
#pragma GCC unroll 8
        for (int i = 0; i < 4; i++) {
            const __m256 a = _mm256_broadcast_ss(A + i * lda + kk);
            acc[i][0] = _mm256_fmadd_ps(a, b0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(a, b1, acc[i][1]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        float * c = C + i * ldc;
        if constexpr (ADD) {
            acc[i][0] = _mm256_add_ps(_mm256_loadu_ps(c), acc[i][0]);
            acc[i][1] = _mm256_add_ps(_mm256_loadu_ps(c + 8), acc[i][1]);
        }
        _mm256_storeu_ps(c, acc[i][0]);
        _mm256_storeu_ps(c + 8, acc[i][1]);
    }
}

} // namespace

// The tiled path's products, 4 rows by 16 columns per register block.
void zarn_fa_tile_scores_avx2(int64_t DK, const float * Qt, const float * Kt, float * St) {
    constexpr int64_t T = 64;
    for (int64_t r0 = 0; r0 < T; r0 += 4) {
        for (int64_t c0 = 0; c0 < T; c0 += 16) {
            block_4x16<false>(DK, Qt + r0 * DK, DK, Kt + c0, T, St + r0 * T + c0, T);
        }
    }
}

void zarn_fa_tile_values_avx2(int64_t DV, const float * Pt, const float * Vt, float * Ot) {
    constexpr int64_t T = 64;
    for (int64_t r0 = 0; r0 < T; r0 += 4) {
        int64_t d0 = 0;
        for (; d0 + 16 <= DV; d0 += 16) {
            block_4x16<true>(T, Pt + r0 * T, T, Vt + d0, DV, Ot + r0 * DV + d0, DV);
        }
        // the last DV mod 16 columns, 4 at a time
        for (; d0 < DV; d0 += 4) {
            __m128 acc[4];
#pragma GCC unroll 8
            for (int i = 0; i < 4; i++) {
                acc[i] = _mm_setzero_ps();
            }
            for (int64_t c = 0; c < T; c++) {
                const __m128 v0 = _mm_loadu_ps(Vt + c * DV + d0);
#pragma GCC unroll 8
                for (int i = 0; i < 4; i++) {
                    acc[i] = _mm_fmadd_ps(_mm_broadcast_ss(Pt + (r0 + i) * T + c), v0, acc[i]);
                }
            }
#pragma GCC unroll 8
            for (int i = 0; i < 4; i++) {
                float * o = Ot + (r0 + i) * DV + d0;
                _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), acc[i]));
            }
        }
    }
}
