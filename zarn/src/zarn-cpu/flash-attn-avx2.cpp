// AVX2/FMA/F16C forms of the grouped decode-attention kernel and of the tiled path's products and key layout.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#define ZARN_FA_FORM avx2
#define ZARN_FA_ZMM 0
#include "flash-attn-x86.inc"
#include "elem.h"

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

// Keys c0 .. c0+7, components d0 .. d0+7 widened and written by components: Kt[d * 64 + c].
inline void tile_keys_8x8(bool f16, const char * k, size_t nb1, int64_t c0, int64_t d0, float * Kt) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        const char * row = k + (size_t) (c0 + i) * nb1;
        r[i] = f16 ? _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const zarn_fp16_t *) row + d0)))
                   : _mm256_loadu_ps((const float *) row + d0);
    }
    __m256 col[8];
    zarn::cpu::transpose8x8(r, col);
#pragma GCC unroll 8
    for (int x = 0; x < 8; x++) {
        _mm256_storeu_ps(Kt + (d0 + x) * 64 + c0, col[x]);
    }
}

} // namespace

// Whole blocks of 8 keys by 8 components through registers; the keys and components past them one at
// a time.
void zarn_fa_tile_keys_avx2(int64_t DK, int64_t kn, bool f16, const char * k, size_t nb1, float * Kt) {
    const int64_t cn = kn / 8 * 8, dn = DK / 8 * 8;
    for (int64_t c0 = 0; c0 < cn; c0 += 8) {
        for (int64_t d0 = 0; d0 < dn; d0 += 8) {
            tile_keys_8x8(f16, k, nb1, c0, d0, Kt);
        }
    }
    for (int64_t c = 0; c < kn; c++) {
        const char * row = k + (size_t) c * nb1;
        for (int64_t d = c < cn ? dn : 0; d < DK; d++) {
            Kt[d * 64 + c] = f16 ? _cvtsh_ss(((const zarn_fp16_t *) row)[d]) : ((const float *) row)[d];
        }
    }
}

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
