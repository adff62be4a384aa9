// AVX2/FMA/F16C forms of the grouped decode-attention kernel and of the tiled path's products.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#define ZARN_FA_FORM avx2
#define ZARN_FA_ZMM 0
#include "flash-attn-x86.inc"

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
