#pragma once

// AVX-512 lane helpers shared by the files built with the AVX-512 flags (include nowhere else).

#include "zarn.h"

#include <immintrin.h>

#include <cstdint>

inline __m512 zarn_avx512_bits(uint32_t bits) {
    return _mm512_castsi512_ps(_mm512_set1_epi32((int) bits));
}

// The vector exponential of vec.h (zarn_vec_expf_lane) in sixteen lanes: the steps of
// zarn_avx2_exp_lanes, so the same bits.
inline __m512 zarn_avx512_exp_lanes(__m512 a) {
    const __m512 magic = zarn_avx512_bits(0x4B400000);
    const __m512 z = _mm512_fmadd_ps(a, zarn_avx512_bits(0x3FB8AA3B), magic);
    const __m512 m = _mm512_sub_ps(z, magic);
    __m512 b = _mm512_fmadd_ps(m, zarn_avx512_bits(0xBF317200), a);
    b = _mm512_fmadd_ps(m, zarn_avx512_bits(0xB5BFBE8E), b);
    const __m512i e = _mm512_slli_epi32(_mm512_castps_si512(z), 23);
    const __m512  k = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3F800000)));
    const __m512  u = _mm512_mul_ps(b, b);
    const __m512  p = _mm512_fmadd_ps(
        u,
        _mm512_fmadd_ps(u, _mm512_fmadd_ps(zarn_avx512_bits(0x3C072010), b, zarn_avx512_bits(0x3D2B9F17)),
                        _mm512_fmadd_ps(zarn_avx512_bits(0x3E2AAF33), b, zarn_avx512_bits(0x3EFFFEDB))),
        _mm512_mul_ps(b, zarn_avx512_bits(0x3F7FFFF6)));
    const __m512 normal = _mm512_fmadd_ps(k, p, k);
    const __m512 am = _mm512_abs_ps(m);
    const __mmask16 big = _mm512_cmp_ps_mask(am, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    if (big == 0) {
        return normal;
    }
    const __mmask16 nonpos = _mm512_cmp_ps_mask(m, _mm512_setzero_ps(), _CMP_LE_OQ);
    const __m512i dd = _mm512_maskz_mov_epi32(nonpos, _mm512_set1_epi32((int) 0x82000000));
    const __m512 s1 = _mm512_castsi512_ps(_mm512_add_epi32(dd, _mm512_set1_epi32(0x7F000000)));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_sub_epi32(e, dd));
    const __mmask16 huge = _mm512_cmp_ps_mask(am, _mm512_set1_ps(192.0f), _CMP_GT_OQ);
    __m512 r = _mm512_mask_mov_ps(normal, big, _mm512_mul_ps(_mm512_fmadd_ps(s2, p, s2), s1));
    r = _mm512_mask_mov_ps(r, huge, _mm512_mul_ps(s1, s1));
    return r;
}

// acc[i][j] += A[i * lda + kk] * B[kk * ldb + 16 j ..] for kk < K, one fused multiply-add a term in
// ascending kk: the register block of the small f32 products. With MASKED the last vector of each B
// row reads only the lanes of `last`, so a row of any length reads nothing past its end.
template <int R, int NC, bool MASKED>
__attribute__((always_inline)) inline void zarn_avx512_fma_rows(__m512 (&acc)[R][NC], int64_t K, const float * A,
                                                                int64_t lda, const float * B, int64_t ldb,
                                                                __mmask16 last) {
    for (int64_t kk = 0; kk < K; kk++) {
        __m512 b[NC];
#pragma GCC unroll 4
        for (int j = 0; j < NC; j++) {
            b[j] = MASKED && j + 1 == NC ? _mm512_maskz_loadu_ps(last, B + kk * ldb + 16 * j)
                                         : _mm512_loadu_ps(B + kk * ldb + 16 * j);
        }
#pragma GCC unroll 16
        for (int i = 0; i < R; i++) {
            const __m512 a = _mm512_set1_ps(A[i * lda + kk]);
#pragma GCC unroll 4
            for (int j = 0; j < NC; j++) {
                acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
            }
        }
    }
}

// col[j] = element j of the sixteen rows r[0..15] (lane i from r[i]): pairs, then quads, then 128-bit
// quarters; r is overwritten.
__attribute__((always_inline)) inline void zarn_avx512_transpose16(__m512 (&r)[16], __m512 (&col)[16]) {
    __m512 t[16];
    // within each 128-bit lane k: t[2i] holds rows 2i, 2i+1 at 4k, 4k+1; t[2i+1] at 4k+2, 4k+3
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        t[2 * i]     = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // r[4g + c] holds rows 4g .. 4g+3 at 4k + c in lane k
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        const __m512d t0 = _mm512_castps_pd(t[4 * g]), t1 = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d t2 = _mm512_castps_pd(t[4 * g + 2]), t3 = _mm512_castps_pd(t[4 * g + 3]);
        r[4 * g]     = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
        r[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
        r[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
        r[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
    }
    // element l = 4k + c of every row: lane k of r[c], r[4 + c], r[8 + c], r[12 + c]
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) {
        const __m512 w0 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0x44), w1 = _mm512_shuffle_f32x4(r[c], r[4 + c], 0xEE);
        const __m512 x0 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0x44), x1 = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0xEE);
        col[c]      = _mm512_shuffle_f32x4(w0, x0, 0x88);
        col[4 + c]  = _mm512_shuffle_f32x4(w0, x0, 0xDD);
        col[8 + c]  = _mm512_shuffle_f32x4(w1, x1, 0x88);
        col[12 + c] = _mm512_shuffle_f32x4(w1, x1, 0xDD);
    }
}
