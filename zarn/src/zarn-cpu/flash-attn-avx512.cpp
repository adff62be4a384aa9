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
    zarn_avx512_fma_rows<R, NC, true>(acc, K, A, lda, B, ldb, last);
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

// Sixteen components d0 .. d0 + 15 of sixteen keys c0 .. c0 + 15, widened, to Kt by components: the
// rows transposed in registers.
inline void tile_keys_16x16(bool f16, const char * k, size_t nb1, int64_t c0, int64_t d0, float * Kt) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        const char * row = k + (size_t) (c0 + i) * nb1;
        r[i] = f16 ? _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) ((const zarn_fp16_t *) row + d0)))
                   : _mm512_loadu_ps((const float *) row + d0);
    }
    __m512 col[16];
    zarn_avx512_transpose16(r, col);
#pragma GCC unroll 16
    for (int x = 0; x < 16; x++) {
        _mm512_storeu_ps(Kt + (d0 + x) * 64 + c0, col[x]);
    }
}

} // namespace

// Whole blocks of 16 keys by 16 components through registers; the keys and components past them one
// at a time.
void zarn_fa_tile_keys_avx512(int64_t DK, int64_t kn, bool f16, const char * k, size_t nb1, float * Kt) {
    const int64_t cn = kn / 16 * 16, dn = DK / 16 * 16;
    for (int64_t c0 = 0; c0 < cn; c0 += 16) {
        for (int64_t d0 = 0; d0 < dn; d0 += 16) {
            tile_keys_16x16(f16, k, nb1, c0, d0, Kt);
        }
    }
    for (int64_t c = 0; c < kn; c++) {
        const char * row = k + (size_t) c * nb1;
        for (int64_t d = c < cn ? dn : 0; d < DK; d++) {
            Kt[d * 64 + c] = f16 ? _cvtsh_ss(((const zarn_fp16_t *) row)[d]) : ((const float *) row)[d];
        }
    }
}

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
