/*
 * Computes e^x in eight float lanes by splitting x into a whole multiple of ln 2 and a small
 * remainder, with a second path for extreme exponents, and separately widens half floats.
 */
#pragma once

// AVX2/FMA/F16C lane helpers shared by the files built with those flags (include nowhere else).

#include "zarn.h"

#include <immintrin.h>

// The vector exponential of vec.h (zarn_vec_expf_lane) in eight lanes.
inline __m256 zarn_avx2_exp_lanes(__m256 a) {
    const __m256 magic = _mm256_castsi256_ps(_mm256_set1_epi32(0x4B400000));
    // Adding magic rounds a / ln 2 to an integer held in the low mantissa bits of z, which the
    // shift into e needs.
    const __m256 z = _mm256_fmadd_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x3FB8AA3B)), magic);
    const __m256 m = _mm256_sub_ps(z, magic);
    __m256 b = _mm256_fmadd_ps(m, _mm256_castsi256_ps(_mm256_set1_epi32((int) 0xBF317200)), a);
    b = _mm256_fmadd_ps(m, _mm256_castsi256_ps(_mm256_set1_epi32((int) 0xB5BFBE8E)), b);
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    // Builds 2^m from bits: m = 3 gives 0x01800000 + 0x3F800000 = 0x41000000, which is 8.0f.
    const __m256  k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    const __m256  u = _mm256_mul_ps(b, b);
    const __m256  p = _mm256_fmadd_ps(
        u,
        _mm256_fmadd_ps(u,
                        _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x3C072010)), b,
                                        _mm256_castsi256_ps(_mm256_set1_epi32(0x3D2B9F17))),
                        _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x3E2AAF33)), b,
                                        _mm256_castsi256_ps(_mm256_set1_epi32(0x3EFFFEDB)))),
        _mm256_mul_ps(b, _mm256_castsi256_ps(_mm256_set1_epi32(0x3F7FFFF6))));
    const __m256 normal = _mm256_fmadd_ps(k, p, k);
    const __m256 am = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_set1_epi32((int) 0x80000000)), m);
    // The ordered compare is false for NaN, so NaN lanes keep normal, which is already NaN.
    const __m256 big = _mm256_cmp_ps(am, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(big) == 0) {
        return normal;
    }
    const __m256i dd = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(m, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                        _mm256_set1_epi32((int) 0x82000000));
    // 2^m is split into s1 * s2 because one exponent field can't hold it: m = 130 gives 2^127 *
    // 2^3, m = -130 gives 2^-125 * 2^-5.
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(dd, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, dd));
    const __m256 huge = _mm256_cmp_ps(am, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    __m256 r = _mm256_blendv_ps(normal, _mm256_mul_ps(_mm256_fmadd_ps(s2, p, s2), s1), big);
    // Must follow the big blend, as huge lanes are big too; s1 * s1 overflows to infinity or
    // underflows to zero.
    r = _mm256_blendv_ps(r, _mm256_mul_ps(s1, s1), huge);
    return r;
}

// Eight f16 values widened to f32 (exact).
inline __m256 zarn_avx2_load_f16x8(const zarn_fp16_t * p) {
    // Reads 16 bytes, with no alignment needed.
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
}
