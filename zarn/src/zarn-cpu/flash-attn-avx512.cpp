// AVX-512 forms of the grouped decode-attention kernel and of the tiled path's products.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#define ZARN_FA_FORM avx512
#define ZARN_FA_ZMM 1
#include "flash-attn-x86.inc"

namespace {

// Rows 0..R-1, columns 0..16 NC - 1 of C = A B over K terms (A by rows with stride lda, B by rows with
// stride ldb), each element summed from 0 in ascending k; stored, or added to C when ADD. The last
// register of a row takes the columns of `last` only, so a row of any length reads and writes nothing
// past its end.
template <int R, int NC, bool ADD>
inline void tile_block(int64_t K, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc,
                       __mmask16 last) {
    __m512 acc[R][NC];
#pragma GCC unroll 8
    for (int i = 0; i < R; i++) {
#pragma GCC unroll 4
        for (int j = 0; j < NC; j++) {
            acc[i][j] = _mm512_setzero_ps();
        }
    }
    for (int64_t kk = 0; kk < K; kk++) {
        __m512 b[NC];
#pragma GCC unroll 4
        for (int j = 0; j < NC; j++) {
            b[j] = j + 1 < NC ? _mm512_loadu_ps(B + kk * ldb + 16 * j) : _mm512_maskz_loadu_ps(last, B + kk * ldb + 16 * j);
        }
#pragma GCC unroll 8
        for (int i = 0; i < R; i++) {
            const __m512 a = _mm512_set1_ps(A[i * lda + kk]);
#pragma GCC unroll 4
            for (int j = 0; j < NC; j++) {
                acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; i++) {
        float * c = C + i * ldc;
#pragma GCC unroll 4
        for (int j = 0; j < NC; j++) {
            const __mmask16 m = j + 1 < NC ? (__mmask16) 0xffff : last;
            if constexpr (ADD) {
                acc[i][j] = _mm512_add_ps(_mm512_maskz_loadu_ps(m, c + 16 * j), acc[i][j]);
            }
            _mm512_mask_storeu_ps(c + 16 * j, m, acc[i][j]);
        }
    }
}

// The columns d0 .. DV - 1 (fewer than 64) of the value product, rows in blocks that keep at least
// twelve sums side by side.
template <int NC>
inline void tile_values_tail(int64_t DV, int64_t d0, const float * Pt, const float * Vt, float * Ot) {
    constexpr int64_t T = 64;
    constexpr int R = NC == 1 ? 16 : NC == 2 ? 8 : 4;
    const int64_t rest = DV - d0 - 16 * (NC - 1);
    const __mmask16 last = (__mmask16) ((1u << rest) - 1u);
    for (int64_t r0 = 0; r0 < T; r0 += R) {
        tile_block<R, NC, true>(T, Pt + r0 * T, T, Vt + d0, DV, Ot + r0 * DV + d0, DV, last);
    }
}

} // namespace

// The tiled path's products, 4 rows by 64 columns (four registers) per block: sixteen sums side by side
// and one broadcast per four products.
void zarn_fa_tile_scores_avx512(int64_t DK, const float * Qt, const float * Kt, float * St) {
    constexpr int64_t T = 64;
    for (int64_t r0 = 0; r0 < T; r0 += 4) {
        tile_block<4, 4, false>(DK, Qt + r0 * DK, DK, Kt, T, St + r0 * T, T, (__mmask16) 0xffff);
    }
}

void zarn_fa_tile_values_avx512(int64_t DV, const float * Pt, const float * Vt, float * Ot) {
    constexpr int64_t T = 64;
    int64_t d0 = 0;
    for (; d0 + 64 <= DV; d0 += 64) {
        for (int64_t r0 = 0; r0 < T; r0 += 4) {
            tile_block<4, 4, true>(T, Pt + r0 * T, T, Vt + d0, DV, Ot + r0 * DV + d0, DV, (__mmask16) 0xffff);
        }
    }
    switch ((DV - d0 + 15) / 16) {
        case 1: tile_values_tail<1>(DV, d0, Pt, Vt, Ot); break;
        case 2: tile_values_tail<2>(DV, d0, Pt, Vt, Ot); break;
        case 3: tile_values_tail<3>(DV, d0, Pt, Vt, Ot); break;
        case 4: tile_values_tail<4>(DV, d0, Pt, Vt, Ot); break;
        default: break;
    }
}
