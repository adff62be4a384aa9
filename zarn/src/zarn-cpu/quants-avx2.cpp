// AVX2/FMA/F16C forms of the activation quantizers and dot-product kernels. Integer block sums are
// exact (byte products through maddubs stay inside 16 bits for every code range used here; activation
// codes are -127..127 as the quantizers write them); f32 terms are accumulated in vector lanes.
#define ZARN_FILE "zarn/src/zarn-cpu/quants-avx2"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/quants-x86.h"

#include "zarn-common.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

using namespace zarn_x86;

// Block bodies that a kernel inlines four times per step; left to itself the compiler calls them.
#define ZARN_BLOCK_INLINE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------------------------
// Activation quantizers

namespace {

// 32 floats of one block: its largest magnitude and the codes x * id rounded halfway away from zero,
// as the reference rounds them.
inline float block_amax(const float * x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_andnot_ps(sign, _mm256_loadu_ps(x));
    for (int j = 8; j < 32; j += 8) {
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)));
    }
    __m128 r = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    r = _mm_max_ps(r, _mm_movehl_ps(r, r));
    r = _mm_max_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

inline __m256i round_away(__m256 v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 t    = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t)); // exact
    const __m256 one  = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(sign, v));
    const __m256 adj  = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ), one);
    return _mm256_cvtps_epi32(_mm256_add_ps(t, adj));
}

// Codes of 32 values into qs; returns their integer sum.
inline int block_codes(const float * x, float id, int8_t * qs) {
    const __m256 vid = _mm256_set1_ps(id);
    const __m256i i0 = round_away(_mm256_mul_ps(_mm256_loadu_ps(x +  0), vid));
    const __m256i i1 = round_away(_mm256_mul_ps(_mm256_loadu_ps(x +  8), vid));
    const __m256i i2 = round_away(_mm256_mul_ps(_mm256_loadu_ps(x + 16), vid));
    const __m256i i3 = round_away(_mm256_mul_ps(_mm256_loadu_ps(x + 24), vid));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
    __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
    p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, p);
    return hsum_i32_8(sum);
}

} // namespace

void zarn_quantize_row_q8_0_avx2(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_0;
        const float amax = block_amax(xb);
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = zarn_fp32_to_fp16(d);
        block_codes(xb, id, y[i].qs);
    }
}

void zarn_quantize_row_q8_1_avx2(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_1;
        const float amax = block_amax(xb);
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = zarn_fp32_to_fp16(d);
        const int sum = block_codes(xb, id, y[i].qs);
        y[i].s = zarn_fp32_to_fp16(d * (float) sum);
    }
}

// q8_K: the reference's choices in vector lanes. The scale comes from the first value of largest
// magnitude (its sign included), the codes round to nearest even as the reference's magic-number
// rounding does, so the bytes are the reference's. A block holding a NaN or an infinity goes the
// scalar way.
void zarn_quantize_row_q8_K_avx2(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb = x + i * QK_K;
        __m256 m   = _mm256_setzero_ps();
        __m256 nan = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8) {
            const __m256 v = _mm256_loadu_ps(xb + j);
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
            m   = _mm256_max_ps(m, _mm256_andnot_ps(sign, v));
        }
        __m128 r = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        r = _mm_max_ps(r, _mm_movehl_ps(r, r));
        r = _mm_max_ss(r, _mm_movehdup_ps(r));
        const float amax = _mm_cvtss_f32(r);
        if (_mm256_movemask_ps(nan) != 0 || !(amax < INFINITY)) {
            // NaN codes and infinite scales follow the scalar rounding's bit tricks
            zarn_quantize_row_q8_K_generic(xb, y + i, QK_K);
            continue;
        }
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        // the first value whose magnitude is the largest
        float max = 0.0f;
        const __m256 vamax = _mm256_set1_ps(amax);
        for (int j = 0; j < QK_K; j += 8) {
            const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(xb + j)), vamax, _CMP_EQ_OQ));
            if (hit != 0) {
                max = xb[j + __builtin_ctz((unsigned) hit)];
                break;
            }
        }
        const float  iscale = -127.0f / max;
        const __m256 vis    = _mm256_set1_ps(iscale);
        for (int j = 0; j < QK_K; j += 32) {
            const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xb + j +  0), vis));
            const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xb + j +  8), vis));
            const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xb + j + 16), vis));
            const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xb + j + 24), vis));
            // 16-bit codes with the reference's clamp at 127, then bytes (the lower end cannot pass -128)
            __m256i p01 = _mm256_min_epi16(_mm256_packs_epi32(i0, i1), _mm256_set1_epi16(127));
            __m256i p23 = _mm256_min_epi16(_mm256_packs_epi32(i2, i3), _mm256_set1_epi16(127));
            p01 = _mm256_permute4x64_epi64(p01, 0xD8); // codes j..j+15 in order
            p23 = _mm256_permute4x64_epi64(p23, 0xD8);
            // sums of 16 codes
            const __m256i s01 = _mm256_madd_epi16(p01, _mm256_set1_epi16(1));
            const __m256i s23 = _mm256_madd_epi16(p23, _mm256_set1_epi16(1));
            const __m256i h   = _mm256_hadd_epi32(s01, s23);          // pairs: [a0 a1 b0 b1 | a2 a3 b2 b3]
            const __m256i h2  = _mm256_hadd_epi32(h, h);              // [a01 b01 . . | a23 b23 . .]
            const int g = j / 16;
            y[i].bsums[g + 0] = (int16_t) (_mm256_extract_epi32(h2, 0) + _mm256_extract_epi32(h2, 4));
            y[i].bsums[g + 1] = (int16_t) (_mm256_extract_epi32(h2, 1) + _mm256_extract_epi32(h2, 5));
            __m256i b = _mm256_packs_epi16(p01, p23);
            b = _mm256_permute4x64_epi64(b, 0xD8);
            _mm256_storeu_si256((__m256i *) (y[i].qs + j), b);
        }
        y[i].d = 1.0f / iscale;
    }
}

// ---------------------------------------------------------------------------------------------
// 32-value blocks

namespace {

// Four half-precision fields at a stride of `stride` bytes, widened together.
inline __m128 halves_4(const uint8_t * p, size_t stride) {
    uint16_t h[4];
    for (int k = 0; k < 4; ++k) {
        memcpy(&h[k], p + k * stride, 2);
    }
    const uint64_t v = (uint64_t) h[0] | ((uint64_t) h[1] << 16) | ((uint64_t) h[2] << 32) | ((uint64_t) h[3] << 48);
    return _mm_cvtph_ps(_mm_cvtsi64_si128((long long) v));
}

// 16-bit pair sums of a block of codes stored plus `bias` (unsigned) against its partner:
// (code - bias) * q as code * q - bias * q, so no sign fix-up.
template <int bias>
inline __m256i biased_block_pairs(__m256i qx, const int8_t * q8) {
    const __m256i qy = _mm256_loadu_si256((const __m256i *) q8);
    return _mm256_sub_epi16(_mm256_maddubs_epi16(qx, qy), _mm256_maddubs_epi16(_mm256_set1_epi8(bias), qy));
}

// 16-bit pair sums of one q4_0 block against its partner, each at most 2 * 8 * 127 in magnitude.
inline __m256i q4_0_block_pairs(const uint8_t * qs, const int8_t * q8) {
    const __m256i b  = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) qs));
    const __m256i qx = _mm256_and_si256(_mm256_srlv_epi64(b, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(15));
    return biased_block_pairs<8>(qx, q8);
}

// Two blocks' pair sums interleaved by 32-bit units and folded: a in even units, b in odd ones.
inline __m256i fold_pairs_32(__m256i a, __m256i b) {
    return _mm256_add_epi16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}

// Four blocks' 8-lane 32-bit sums folded until lane k holds block k % 4.
inline __m256i fold_sums_4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// Four blocks' 16-bit pair sums (each at most 8191 in magnitude, so the folds stay inside 16 bits)
// folded until 32-bit lane k holds block k % 4, as f32: one conversion serves all four.
ZARN_BLOCK_INLINE __m256 fold_pairs_4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i p01 = fold_pairs_32(a, b), p23 = fold_pairs_32(c, d);
    const __m256i p = _mm256_add_epi16(_mm256_unpacklo_epi64(p01, p23), _mm256_unpackhi_epi64(p01, p23));
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}

// Four block factors in both halves, matching the lanes of fold_pairs_4.
inline __m256 factors_8(__m128 f) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(f), f, 1);
}

inline float hsum_f32_4(__m128 x) {
    __m128 r = _mm_add_ps(x, _mm_movehl_ps(x, x));
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

// 16-bit pair sums of a block of unsigned codes (at most 31) against its partner: at most 2 * 31 * 127.
inline __m256i u8_block_pairs(__m256i qx, const int8_t * q8) {
    return _mm256_maddubs_epi16(qx, _mm256_loadu_si256((const __m256i *) q8));
}

// Codes 0..31 of a q5 block: the nibbles with bit j of the high-bit word as 16.
inline __m256i q5_codes(const uint8_t * qs, const uint8_t * qh) {
    return _mm256_or_si256(nibbles_32(qs), _mm256_and_si256(bits_to_bytes(zarn_load_u32(qh)), _mm256_set1_epi8(16)));
}

// The products of four f16 fields at a (stride sa) and four at b (stride sb): the four blocks' factors
// converted at once, products as the generic form rounds them.
inline __m128 halves_4_product(const void * a, size_t sa, const void * b, size_t sb) {
    return _mm_mul_ps(halves_4((const uint8_t *) a, sa), halves_4((const uint8_t *) b, sb));
}

// Four blocks' pairs(weight block, partner block) folded (fold_pairs_4).
template <typename X, typename Y, typename Pairs>
ZARN_BLOCK_INLINE __m256 fold_blocks_4(const X * x, const Y * y, Pairs pairs) {
    return fold_pairs_4(pairs(x[0], y[0]), pairs(x[1], y[1]), pairs(x[2], y[2]), pairs(x[3], y[3]));
}

// The loop of the 32-value kernels: four blocks a step, acc = step(x, i, acc) for the step at block i
// of row x (the four blocks' sums times their factors, in 8 lanes), the tail through the generic form.
// R rows bx bytes apart go together, each with its own accumulator, s[r * bs] for row r: one stream
// of weight rows is read well below what a core can take from memory, a few far apart come closer.
template <int R, typename X, typename Y, typename Step>
ZARN_BLOCK_INLINE void four_block_rows(int nb, const X * x0, size_t bx, const Y * y, zarn_vec_dot_t generic, int qk,
                                       float * s, size_t bs, Step step) {
    const X * x[R];
    __m256 acc[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const X *) ((const char *) x0 + (size_t) r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    int i = 0;
    for (; i + 3 < nb; i += 4) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            prefetch_ahead<4 * sizeof(X)>(x[r] + i);
            acc[r] = step(x[r], i, acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        float sumf = hsum_f32_8(acc[r]);
        if (i < nb) {
            float tail;
            generic((nb - i) * qk, &tail, 0, x[r] + i, 0, y + i, 0, 1);
            sumf += tail;
        }
        s[(size_t) r * bs] = sumf;
    }
}

// The one-row entry and the three-row kernel of a name_rows<R> walk.
#define ZARN_DOT_ROWS_ENTRIES(name)                                                                            \
    void zarn_vec_dot_##name##_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) { \
        name##_rows<1>(n, s, 0, vx, 0, vy);                                                                    \
    }                                                                                                          \
    void zarn_vec_dot3_##name##_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {  \
        name##_rows<3>(n, s, bs, x, bx, y);                                                                    \
    }

// acc + sums * factors, plus the four minimum terms ms in the low lanes.
inline __m256 add_step(__m256 acc, __m128 dd, __m256 sums, __m128 ms) {
    return _mm256_fmadd_ps(factors_8(dd), sums, _mm256_add_ps(acc, _mm256_set_m128(_mm_setzero_ps(), ms)));
}

} // namespace

// The 32-value kernels take four blocks a step: one conversion and one product serve all four.
template <int R>
static void q4_0_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_0 * y = (const block_q8_0 *) vy;
    four_block_rows<R>(n / QK8_0, (const block_q4_0 *) vx, bx, y, zarn_vec_dot_q4_0_q8_0_generic, QK8_0, s, bs, [&](const block_q4_0 * x, int i, __m256 acc) {
        const __m256 sums = fold_blocks_4(x + i, y + i, [](const block_q4_0 & a, const block_q8_0 & b) {
            return q4_0_block_pairs(a.qs, b.qs);
        });
        return _mm256_fmadd_ps(factors_8(halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y))), sums, acc);
    });
}
ZARN_DOT_ROWS_ENTRIES(q4_0_q8_0)

// q4_1 and q5_1 add the weight minimum times the partner's sum field, four blocks at a time.
template <int R>
static void q4_1_q8_1_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_1 * y = (const block_q8_1 *) vy;
    four_block_rows<R>(n / QK8_1, (const block_q4_1 *) vx, bx, y, zarn_vec_dot_q4_1_q8_1_generic, QK8_1, s, bs, [&](const block_q4_1 * x, int i, __m256 acc) {
        const __m256 sums = fold_blocks_4(x + i, y + i, [](const block_q4_1 & a, const block_q8_1 & b) {
            return u8_block_pairs(nibbles_32(a.qs), b.qs);
        });
        return add_step(acc, halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y)), sums, halves_4_product(&x[i].m, sizeof(*x), &y[i].s, sizeof(*y)));
    });
}
ZARN_DOT_ROWS_ENTRIES(q4_1_q8_1)

template <int R>
static void q5_0_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_0 * y = (const block_q8_0 *) vy;
    four_block_rows<R>(n / QK8_0, (const block_q5_0 *) vx, bx, y, zarn_vec_dot_q5_0_q8_0_generic, QK8_0, s, bs, [&](const block_q5_0 * x, int i, __m256 acc) {
        // codes 0..31 stand for -16..15
        const __m256 sums = fold_blocks_4(x + i, y + i, [](const block_q5_0 & a, const block_q8_0 & b) {
            return biased_block_pairs<16>(q5_codes(a.qs, a.qh), b.qs);
        });
        return _mm256_fmadd_ps(factors_8(halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y))), sums, acc);
    });
}
ZARN_DOT_ROWS_ENTRIES(q5_0_q8_0)

template <int R>
static void q5_1_q8_1_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_1 * y = (const block_q8_1 *) vy;
    four_block_rows<R>(n / QK8_1, (const block_q5_1 *) vx, bx, y, zarn_vec_dot_q5_1_q8_1_generic, QK8_1, s, bs, [&](const block_q5_1 * x, int i, __m256 acc) {
        const __m256 sums = fold_blocks_4(x + i, y + i, [](const block_q5_1 & a, const block_q8_1 & b) {
            return u8_block_pairs(q5_codes(a.qs, a.qh), b.qs);
        });
        return add_step(acc, halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y)), sums, halves_4_product(&x[i].m, sizeof(*x), &y[i].s, sizeof(*y)));
    });
}
ZARN_DOT_ROWS_ENTRIES(q5_1_q8_1)

namespace {

ZARN_BLOCK_INLINE __m256i q8_0_block_sums(const block_q8_0 & a, const block_q8_0 & b) {
    return mul_sum_i8(_mm256_loadu_si256((const __m256i *) a.qs), _mm256_loadu_si256((const __m256i *) b.qs));
}

// The last blocks of a row (fewer than four) one at a time, each block's sum and factor rounded and
// added in the generic order: rows of one to three blocks, such as short attention heads, are all tail.
void q8_0_q8_0_tail(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < n / QK8_0; ++i) {
        sumf += (float) hsum_i32_8(q8_0_block_sums(x[i], y[i])) * (h2f(x[i].d) * h2f(y[i].d));
    }
    *s = sumf;
}

} // namespace

template <int R>
static void q8_0_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_0 * y = (const block_q8_0 *) vy;
    auto block_sums = [](const block_q8_0 & a, const block_q8_0 & b) { return q8_0_block_sums(a, b); };
    four_block_rows<R>(n / QK8_0, (const block_q8_0 *) vx, bx, y, q8_0_q8_0_tail, QK8_0, s, bs, [&](const block_q8_0 * x, int i, __m256 acc) {
        // products of up to 127 * 127: widened before they are folded
        const __m256i p = fold_sums_4(block_sums(x[i], y[i]), block_sums(x[i + 1], y[i + 1]),
                                      block_sums(x[i + 2], y[i + 2]), block_sums(x[i + 3], y[i + 3]));
        return _mm256_fmadd_ps(factors_8(halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y))), _mm256_cvtepi32_ps(p), acc);
    });
}
ZARN_DOT_ROWS_ENTRIES(q8_0_q8_0)

// Four rows a step: their block sums folded together (lane k holds row k), then each block's term
// rounded and added in the generic order, four rows in the lanes of one vector.
void zarn_vec_dot_q8_0_q8_0_short_rows_avx2(int n, int64_t nr, float * s, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const char * x = (const char *) vx;
    int64_t r = 0;
    for (; r + 3 < nr; r += 4) {
        const block_q8_0 * x0 = (const block_q8_0 *) (x + r * bx);
        const block_q8_0 * x1 = (const block_q8_0 *) (x + (r + 1) * bx);
        const block_q8_0 * x2 = (const block_q8_0 *) (x + (r + 2) * bx);
        const block_q8_0 * x3 = (const block_q8_0 *) (x + (r + 3) * bx);
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < nb; ++i) {
            const __m256i p = fold_sums_4(q8_0_block_sums(x0[i], y[i]), q8_0_block_sums(x1[i], y[i]),
                                          q8_0_block_sums(x2[i], y[i]), q8_0_block_sums(x3[i], y[i]));
            const __m128i rows = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
            const __m128 f = _mm_mul_ps(halves_4((const uint8_t *) &x0[i].d, bx), _mm_set1_ps(h2f(y[i].d)));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(rows), f));
        }
        _mm_storeu_ps(s + r, sum);
    }
    for (; r < nr; ++r) {
        q8_0_q8_0_tail(n, s + r, 0, x + r * bx, 0, vy, 0, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// K-quant super-blocks

namespace {

// 16-bit scale of group k in the low 128 bits and of group k + 1 in the high ones, picked by one byte
// shuffle from 16 scale bytes held in both 128-bit lanes (the high byte of each 16-bit lane zeroed).
template <int k>
inline __m256i k2_scale_pair(__m256i sc) {
    return _mm256_shuffle_epi8(sc, _mm256_set_m128i(_mm_set1_epi16((int16_t) (0x8000 | (k + 1))),
                                                    _mm_set1_epi16((int16_t) (0x8000 | k))));
}

// Two f16 fields side by side times the partner's scale: the first in lane 0, the second in lane 1.
inline __m128 half_pair_times(const void * dd, float yd) {
    uint32_t h;
    memcpy(&h, dd, 4);
    return _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128((int) h)), _mm_set1_ps(yd));
}

// Values 32t .. 32t + 31 of a 128-value half of q2_K (codes 0..3) against their activations, each
// 16 values times its scale: groups 8h + 2t (low lane) and 8h + 2t + 1 (high lane).
template <int h, int t>
inline __m256i q2_K_part(__m256i sc, __m256i q2, const int8_t * q8) {
    const __m256i c = t == 0 ? _mm256_and_si256(q2, _mm256_set1_epi8(3))
                             : _mm256_and_si256(_mm256_srli_epi16(q2, 2 * t), _mm256_set1_epi8(3));
    const __m256i p = _mm256_maddubs_epi16(c, _mm256_loadu_si256((const __m256i *) (q8 + 128 * h + 32 * t)));
    return _mm256_madd_epi16(p, k2_scale_pair<8 * h + 2 * t>(sc));
}

template <int h>
inline __m256i q2_K_half(__m256i sc, const uint8_t * qs, const int8_t * q8) {
    const __m256i q2 = _mm256_loadu_si256((const __m256i *) (qs + 32 * h));
    return _mm256_add_epi32(_mm256_add_epi32(q2_K_part<h, 0>(sc, q2, q8), q2_K_part<h, 1>(sc, q2, q8)),
                            _mm256_add_epi32(q2_K_part<h, 2>(sc, q2, q8), q2_K_part<h, 3>(sc, q2, q8)));
}

} // namespace

// The scales are shuffled out of one register per group pair and the minimum term comes from the
// activation block sums, so the work per value is one mask, one byte product and one scale product.
void zarn_vec_dot_q2_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    __m256 acc = _mm256_setzero_ps(), accm = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead<sizeof(block_q2_K)>(x + i);
        const __m128i sc8 = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m256i sc = _mm256_broadcastsi128_si256(_mm_and_si128(sc8, _mm_set1_epi8(15)));
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(15)));
        const __m256i msum = _mm256_madd_epi16(mins, _mm256_loadu_si256((const __m256i *) y[i].bsums));
        const __m256i sumi = _mm256_add_epi32(q2_K_half<0>(sc, x[i].qs, y[i].qs), q2_K_half<1>(sc, x[i].qs, y[i].qs));
        // d * y.d in lane 0, dmin * y.d in lane 1
        const __m128 f = half_pair_times(&x[i].d, y[i].d);
        acc  = _mm256_fmadd_ps(_mm256_broadcastss_ps(f), _mm256_cvtepi32_ps(sumi), acc);
        accm = _mm256_fmadd_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(f)), _mm256_cvtepi32_ps(msum), accm);
    }
    *s = hsum_f32_8(_mm256_sub_ps(acc, accm));
}

namespace {

// Values 32t .. 32t + 31 of half h of q3_K (group g = 4h + t) as unsigned codes 0..7 (the 2-bit field
// plus 4 where the hmask bit g is set; the -4 of every code is taken once per block from the block
// sums), times the scales of groups 8h + 2t (low lane) and 8h + 2t + 1 (high lane). The field stays in
// place (codes times 1, 4, 16, 16 for t = 0..3, so no shift for t = 1, 2) and the high bit joins it
// there; the scales carry the rest of a common factor 16, which the block's factor takes back exactly.
// 16-bit shifts are safe: the masks keep bits inside their byte. Products of codes up to 112 and
// activation codes up to 127 stay inside maddubs' 16 bits.
template <int h, int t>
ZARN_BLOCK_INLINE __m256i q3_K_part(__m256i scale, __m256i q2, __m256i hm, const int8_t * q8) {
    constexpr int g = 4 * h + t;
    constexpr int P = t == 0 ? 2 : t == 1 ? 4 : 6; // where the high bit goes
    __m256i f;
    if constexpr (t == 0) {
        f = _mm256_and_si256(q2, _mm256_set1_epi8(0x03));
    } else if constexpr (t == 1) {
        f = _mm256_and_si256(q2, _mm256_set1_epi8(0x0C));
    } else if constexpr (t == 2) {
        f = _mm256_and_si256(q2, _mm256_set1_epi8(0x30));
    } else {
        f = _mm256_and_si256(_mm256_srli_epi16(q2, 2), _mm256_set1_epi8(0x30));
    }
    __m256i hb;
    if constexpr (P > g) {
        hb = _mm256_slli_epi16(hm, P - g);
    } else if constexpr (P == g) {
        hb = hm;
    } else {
        hb = _mm256_srli_epi16(hm, g - P);
    }
    const __m256i u = _mm256_or_si256(f, _mm256_and_si256(hb, _mm256_set1_epi8((char) (1 << P))));
    const __m256i p = _mm256_maddubs_epi16(u, _mm256_loadu_si256((const __m256i *) (q8 + 32 * g)));
    return _mm256_madd_epi16(p, scale);
}

// Half h from its eight 16-bit scales r (times 16, 16, 4, 4, 1, 1, 1, 1). The scale pairs come from
// immediate shuffles of r with r moved by one scale in the high lane, so no shuffle table is held.
template <int h>
ZARN_BLOCK_INLINE __m256i q3_K_half(__m128i r, const uint8_t * qs, __m256i hm, const int8_t * q8) {
    const __m256i sp = _mm256_set_m128i(_mm_srli_si128(r, 2), r);
    const __m256i xl = _mm256_unpacklo_epi16(sp, sp), xh = _mm256_unpackhi_epi16(sp, sp);
    const __m256i q2 = _mm256_loadu_si256((const __m256i *) (qs + 32 * h));
    return _mm256_add_epi32(
        _mm256_add_epi32(q3_K_part<h, 0>(_mm256_shuffle_epi32(xl, 0x00), q2, hm, q8),
                         q3_K_part<h, 1>(_mm256_shuffle_epi32(xl, 0xAA), q2, hm, q8)),
        _mm256_add_epi32(q3_K_part<h, 2>(_mm256_shuffle_epi32(xh, 0x00), q2, hm, q8),
                         q3_K_part<h, 3>(_mm256_shuffle_epi32(xh, 0xAA), q2, hm, q8)));
}

// Eight 6-bit scales (bytes of w) minus 32 as 16-bit values.
inline __m128i q3_K_scales8(uint64_t w) {
    return _mm_cvtepi8_epi16(_mm_sub_epi8(_mm_cvtsi64_si128((long long) w), _mm_set1_epi8(32)));
}

// 16 times the integer sum of one q3_K block against its partner, in 8 lanes.
ZARN_BLOCK_INLINE __m256i q3_K_block16(const block_q3_K & x, const block_q8_K & y) {
    // scales 0..7: low nibbles of both words with bits 0..1 and 2..3 of w2; 8..15: high nibbles with
    // bits 4..5 and 6..7
    uint64_t w01;
    uint32_t w2;
    memcpy(&w01, x.scales, 8);
    memcpy(&w2, x.scales + 8, 4);
    const uint64_t w22 = (uint64_t) w2 | ((uint64_t) w2 << 32);
    const uint64_t lo = (w01 & 0x0F0F0F0F0F0F0F0Full) | (((w22 << 4) & 0x0000000030303030ull) | ((w22 << 2) & 0x3030303000000000ull));
    const uint64_t hi = ((w01 >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w22 & 0x0000000030303030ull) | ((w22 >> 2) & 0x3030303000000000ull));
    const __m128i r0 = q3_K_scales8(lo), r1 = q3_K_scales8(hi);
    // 16 * 4 * sum of scale_k * bsums[k]: the -4 that every code carries before its high bit is added
    const __m256i off = _mm256_slli_epi32(_mm256_madd_epi16(_mm256_set_m128i(r1, r0), _mm256_loadu_si256((const __m256i *) y.bsums)), 6);
    const __m128i mult = _mm_setr_epi16(16, 16, 4, 4, 1, 1, 1, 1);
    const __m256i hm = _mm256_loadu_si256((const __m256i *) x.hmask);
    return _mm256_sub_epi32(_mm256_add_epi32(q3_K_half<0>(_mm_mullo_epi16(r0, mult), x.qs, hm, y.qs),
                                             q3_K_half<1>(_mm_mullo_epi16(r1, mult), x.qs, hm, y.qs)), off);
}

// Lane k: the sum of the lanes of vector k.
inline __m128i hsum_i32_8x4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    const __m256i abcd = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

} // namespace

// Four blocks a step: each block's sum is one exact integer (its lanes and the offset's cover different
// values, so scaling them lane by lane would leave rounding where the whole block sum is 0), and the
// four are reduced together and scaled in one vector step. The factor 16 of the sums is exact (below
// 2^31, and a power of two leaves the f32 conversion exact), so 1/16 in the factor gives the same bits.
void zarn_vec_dot_q3_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    __m128 acc = _mm_setzero_ps();
    int i = 0;
    for (; i + 3 < nb; i += 4) {
        prefetch_ahead<4 * sizeof(block_q3_K)>(x + i);
        const __m128i sums = hsum_i32_8x4(q3_K_block16(x[i], y[i]), q3_K_block16(x[i + 1], y[i + 1]),
                                          q3_K_block16(x[i + 2], y[i + 2]), q3_K_block16(x[i + 3], y[i + 3]));
        const __m128 dx = halves_4((const uint8_t *) &x[i].d, sizeof(block_q3_K));
        const __m128 dy = _mm_setr_ps(y[i].d, y[i + 1].d, y[i + 2].d, y[i + 3].d);
        acc = _mm_fmadd_ps(_mm_mul_ps(_mm_mul_ps(dy, dx), _mm_set1_ps(0.0625f)), _mm_cvtepi32_ps(sums), acc);
    }
    float sumf = hsum_f32_4(acc);
    for (; i < nb; ++i) {
        const int sumi = hsum_i32_8(q3_K_block16(x[i], y[i]));
        sumf = std::fma(y[i].d * h2f(x[i].d) * 0.0625f, (float) sumi, sumf);
    }
    *s = sumf;
}

namespace {

// The 6-bit scales (bytes 0..7) and minimums (bytes 8..15) of a q4_K / q5_K block, the same in both
// 128-bit lanes. Unpacked in general registers, which the vector work leaves idle.
inline __m256i k4_scales_mins(const uint8_t * S) {
    uint64_t w01;
    uint32_t w2;
    memcpy(&w01, S, 8);
    memcpy(&w2, S + 8, 4);
    const uint64_t low  = w01 & 0x3F3F3F3F3F3F3F3Full; // scales 0..3, minimums 0..3
    const uint64_t w22  = (uint64_t) w2 | ((uint64_t) (w2 >> 4) << 32);
    const uint64_t high = (w22 & 0x0F0F0F0F0F0F0F0Full) | ((w01 >> 2) & 0x3030303030303030ull); // 4..7 of each
    const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi64_si128((long long) low), _mm_cvtsi64_si128((long long) high));
    return _mm256_broadcastsi128_si256(v);
}

// Scale g of k4_scales_mins as a 16-bit value in every lane.
template <int g>
inline __m256i k4_scale(__m256i sm) {
    return _mm256_shuffle_epi8(sm, _mm256_set1_epi16((int16_t) (0x8000 | g)));
}

// Minimum term of q4_K / q5_K in 8 lanes: lane g holds m_g * (bsums[2g] + bsums[2g+1]).
inline __m256i k4_min_sums(__m256i sm, const int16_t * bsums) {
    const __m256i dup = _mm256_setr_epi8(8, -1, 8, -1, 9, -1, 9, -1, 10, -1, 10, -1, 11, -1, 11, -1,
                                         12, -1, 12, -1, 13, -1, 13, -1, 14, -1, 14, -1, 15, -1, 15, -1);
    return _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *) bsums), _mm256_shuffle_epi8(sm, dup));
}

// Factors of a q4_K / q5_K block times the partner's: d * y.d in lane 0, dmin * y.d in lane 1.
inline __m128 k4_factors(const uint8_t * dd, float yd) {
    uint32_t h;
    memcpy(&h, dd, 4);
    return _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128((int) h)), _mm_set1_ps(yd));
}

// Groups 2j and 2j+1 of a q4_K / q5_K block: codes lo and hi (at most 31) against 64 activation codes.
template <int j>
inline __m256i k4_pair(__m256i sm, __m256i lo, __m256i hi, const int8_t * q8) {
    const __m256i pl = _mm256_maddubs_epi16(lo, _mm256_loadu_si256((const __m256i *) (q8 + 64 * j)));
    const __m256i ph = _mm256_maddubs_epi16(hi, _mm256_loadu_si256((const __m256i *) (q8 + 64 * j + 32)));
    return _mm256_add_epi32(_mm256_madd_epi16(pl, k4_scale<2 * j>(sm)), _mm256_madd_epi16(ph, k4_scale<2 * j + 1>(sm)));
}

template <int j>
inline __m256i q4_K_pair(__m256i sm, const uint8_t * qs, const int8_t * q8) {
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i q4 = _mm256_loadu_si256((const __m256i *) (qs + 32 * j));
    return k4_pair<j>(sm, _mm256_and_si256(q4, m4), _mm256_and_si256(_mm256_srli_epi16(q4, 4), m4), q8);
}

// Bit g of each qh byte moved to bit 4 (value 16); 16-bit shifts are safe as the mask keeps one bit per byte.
template <int g>
inline __m256i q5_K_high(__m256i qh) {
    const __m256i b4 = _mm256_set1_epi8(16);
    if constexpr (g < 4) {
        return _mm256_and_si256(_mm256_slli_epi16(qh, 4 - g), b4);
    } else if constexpr (g == 4) {
        return _mm256_and_si256(qh, b4);
    } else {
        return _mm256_and_si256(_mm256_srli_epi16(qh, g - 4), b4);
    }
}

template <int j>
inline __m256i q5_K_pair(__m256i sm, const uint8_t * qs, __m256i qh, const int8_t * q8) {
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i q4 = _mm256_loadu_si256((const __m256i *) (qs + 32 * j));
    const __m256i lo = _mm256_or_si256(_mm256_and_si256(q4, m4), q5_K_high<2 * j>(qh));
    const __m256i hi = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q4, 4), m4), q5_K_high<2 * j + 1>(qh));
    return k4_pair<j>(sm, lo, hi, q8);
}

// The integer sums of a q4_K or q5_K block's groups against 256 activation codes.
inline __m256i k4_block_sums(const block_q4_K & x, __m256i sm, const int8_t * q8) {
    const uint8_t * qs = x.qs;
    return _mm256_add_epi32(_mm256_add_epi32(q4_K_pair<0>(sm, qs, q8), q4_K_pair<1>(sm, qs, q8)),
                            _mm256_add_epi32(q4_K_pair<2>(sm, qs, q8), q4_K_pair<3>(sm, qs, q8)));
}

inline __m256i k4_block_sums(const block_q5_K & x, __m256i sm, const int8_t * q8) {
    const __m256i qh = _mm256_loadu_si256((const __m256i *) x.qh);
    const uint8_t * qs = x.qs;
    return _mm256_add_epi32(_mm256_add_epi32(q5_K_pair<0>(sm, qs, qh, q8), q5_K_pair<1>(sm, qs, qh, q8)),
                            _mm256_add_epi32(q5_K_pair<2>(sm, qs, qh, q8), q5_K_pair<3>(sm, qs, qh, q8)));
}

// R rows bx bytes apart walked together (see four_block_rows), each block in the one-row order.
template <int R, typename X>
ZARN_BLOCK_INLINE void k4_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = (const block_q8_K *) vy;
    const X * xr[R];
    __m256 acc[R], accm[R];
    for (int r = 0; r < R; r++) {
        xr[r] = (const X *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm256_setzero_ps();
        accm[r] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const X & x = xr[r][i];
            prefetch_ahead<sizeof(X)>(&x);
            const __m256i sm = k4_scales_mins(x.scales);
            const __m256i sumi = k4_block_sums(x, sm, y[i].qs);
            const __m128 f = k4_factors((const uint8_t *) &x.d, y[i].d);
            acc[r]  = _mm256_fmadd_ps(_mm256_broadcastss_ps(f), _mm256_cvtepi32_ps(sumi), acc[r]);
            accm[r] = _mm256_fmadd_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(f)), _mm256_cvtepi32_ps(k4_min_sums(sm, y[i].bsums)), accm[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = hsum_f32_8(_mm256_sub_ps(acc[r], accm[r]));
    }
}

} // namespace

template <int R>
static void q4_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    k4_rows<R, block_q4_K>(n, s, bs, vx, bx, vy);
}

template <int R>
static void q5_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    k4_rows<R, block_q5_K>(n, s, bs, vx, bx, vy);
}

ZARN_DOT_ROWS_ENTRIES(q4_K_q8_K)
ZARN_DOT_ROWS_ENTRIES(q5_K_q8_K)

namespace {

// Bits 2t, 2t+1 of each qh byte moved to bits 4, 5; 16-bit shifts are safe as the mask keeps them in the byte.
template <int t>
inline __m256i q6_K_high(__m256i qh) {
    const __m256i b45 = _mm256_set1_epi8(0x30);
    if constexpr (t < 2) {
        return _mm256_and_si256(_mm256_slli_epi16(qh, 4 - 2 * t), b45);
    } else if constexpr (t == 2) {
        return _mm256_and_si256(qh, b45);
    } else {
        return _mm256_and_si256(_mm256_srli_epi16(qh, 2), b45);
    }
}

// Group 4h + t (32 values, codes 0..63 without the offset): scale 8h + 2t on the low 128 bits and
// 8h + 2t + 1 on the high ones, taken from sc (even scales in the low lane, odd in the high lane).
template <int h, int t>
inline __m256i q6_K_group(__m256i sc, __m256i low, __m256i qh, const int8_t * q8) {
    constexpr int g = 4 * h + t;
    const __m256i c = _mm256_or_si256(low, q6_K_high<t>(qh));
    const __m256i p = _mm256_maddubs_epi16(c, _mm256_loadu_si256((const __m256i *) (q8 + 32 * g)));
    return _mm256_madd_epi16(p, _mm256_shuffle_epi8(sc, _mm256_set1_epi16((int16_t) (((2 * g + 1) << 8) | (2 * g)))));
}

template <int h>
inline __m256i q6_K_half(__m256i sc, const uint8_t * ql, const uint8_t * qhp, const int8_t * q8) {
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i l0 = _mm256_loadu_si256((const __m256i *) (ql + 64 * h));
    const __m256i l1 = _mm256_loadu_si256((const __m256i *) (ql + 64 * h + 32));
    const __m256i qh = _mm256_loadu_si256((const __m256i *) (qhp + 32 * h));
    const __m256i s0 = q6_K_group<h, 0>(sc, _mm256_and_si256(l0, m4), qh, q8);
    const __m256i s1 = q6_K_group<h, 1>(sc, _mm256_and_si256(l1, m4), qh, q8);
    const __m256i s2 = q6_K_group<h, 2>(sc, _mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), qh, q8);
    const __m256i s3 = q6_K_group<h, 3>(sc, _mm256_and_si256(_mm256_srli_epi16(l1, 4), m4), qh, q8);
    return _mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3));
}

} // namespace

// R rows bx bytes apart walked together (see four_block_rows), each block in the one-row order.
template <int R>
static void q6_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i even_odd = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const block_q6_K * xr[R];
    __m256 acc[R];
    for (int r = 0; r < R; r++) {
        xr[r] = (const block_q6_K *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const block_q6_K & x = xr[r][i];
            prefetch_ahead<sizeof(block_q6_K)>(&x);
            const __m128i sc8 = _mm_loadu_si128((const __m128i *) x.scales);
            const __m256i sc = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(sc8, even_odd));
            // the -32 of every code through the group sums of the activations: 32 * sum of scale_k * bsums[k]
            const __m256i off = _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *) y[i].bsums),
                                                  _mm256_slli_epi16(_mm256_cvtepi8_epi16(sc8), 5));
            const __m256i sumi = _mm256_sub_epi32(_mm256_add_epi32(q6_K_half<0>(sc, x.ql, x.qh, y[i].qs),
                                                                   q6_K_half<1>(sc, x.ql, x.qh, y[i].qs)), off);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * h2f(x.d)), _mm256_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = hsum_f32_8(acc[r]);
    }
}

ZARN_DOT_ROWS_ENTRIES(q6_K_q8_K)

// ---------------------------------------------------------------------------------------------
// Non-linear 4-bit levels

namespace {

// 32-bit sums of one block of table-coded nibbles (signed levels) against its partner, in 8 lanes.
ZARN_BLOCK_INLINE __m256i table_block_sums(__m256i table, const uint8_t * qs, const int8_t * q8) {
    return mul_sum_i8(_mm256_shuffle_epi8(table, nibbles_32(qs)), _mm256_loadu_si256((const __m256i *) q8));
}

} // namespace

// The levels reach -127, so the pair sums are widened before they are folded.
template <int R>
static void iq4_nl_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_0   * y = (const block_q8_0   *) vy;
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    four_block_rows<R>(n / QK4_NL, (const block_iq4_nl *) vx, bx, y, zarn_vec_dot_iq4_nl_q8_0_generic, QK4_NL, s, bs, [&](const block_iq4_nl * x, int i, __m256 acc) {
        const __m256i p = fold_sums_4(table_block_sums(table, x[i].qs, y[i].qs), table_block_sums(table, x[i + 1].qs, y[i + 1].qs),
                                      table_block_sums(table, x[i + 2].qs, y[i + 2].qs), table_block_sums(table, x[i + 3].qs, y[i + 3].qs));
        return _mm256_fmadd_ps(factors_8(halves_4_product(&x[i].d, sizeof(*x), &y[i].d, sizeof(*y))), _mm256_cvtepi32_ps(p), acc);
    });
}
ZARN_DOT_ROWS_ENTRIES(iq4_nl_q8_0)

namespace {

// The eight 6-bit group scales of an iq4_xs block minus 32 as 16-bit values, the same in both lanes,
// unpacked together: low nibbles interleaved in group order, the two high bits of group g (bits 2g,
// 2g + 1 of scales_h) brought to the top of lane g by a multiply and down again by a shift.
inline __m256i iq4_xs_scales(const block_iq4_xs & b) {
    const __m128i v  = _mm_cvtsi32_si128((int) zarn_load_u32(b.scales_l));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m128i lo = _mm_cvtepu8_epi16(_mm_unpacklo_epi8(_mm_and_si128(v, m4), _mm_and_si128(_mm_srli_epi16(v, 4), m4)));
    const __m128i hi = _mm_srli_epi16(_mm_mullo_epi16(_mm_set1_epi16((short) b.scales_h),
                                                      _mm_setr_epi16(1 << 14, 1 << 12, 1 << 10, 1 << 8, 1 << 6, 1 << 4, 1 << 2, 1)), 14);
    return _mm256_broadcastsi128_si256(_mm_sub_epi16(_mm_or_si128(lo, _mm_slli_epi16(hi, 4)), _mm_set1_epi16(32)));
}

// Group g (32 values) of an iq4_xs block against its activations, times its scale from sc.
template <int g>
ZARN_BLOCK_INLINE __m256i iq4_xs_group(__m256i table, __m256i sc, const block_iq4_xs & x, const int8_t * q8) {
    const __m256i qx = _mm256_shuffle_epi8(table, nibbles_32(x.qs + 16 * g));
    const __m256i qy = _mm256_loadu_si256((const __m256i *) (q8 + 32 * g));
    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx));
    return _mm256_madd_epi16(p16, _mm256_shuffle_epi8(sc, _mm256_set1_epi16((short) (((2 * g + 1) << 8) | (2 * g)))));
}

} // namespace

void zarn_vec_dot_iq4_xs_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K   * y = (const block_q8_K   *) vy;
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        prefetch_ahead<sizeof(block_iq4_xs)>(x + i);
        const __m256i sc = iq4_xs_scales(x[i]);
        const int8_t * q8 = y[i].qs;
        const __m256i s03 = _mm256_add_epi32(_mm256_add_epi32(iq4_xs_group<0>(table, sc, x[i], q8), iq4_xs_group<1>(table, sc, x[i], q8)),
                                             _mm256_add_epi32(iq4_xs_group<2>(table, sc, x[i], q8), iq4_xs_group<3>(table, sc, x[i], q8)));
        const __m256i s47 = _mm256_add_epi32(_mm256_add_epi32(iq4_xs_group<4>(table, sc, x[i], q8), iq4_xs_group<5>(table, sc, x[i], q8)),
                                             _mm256_add_epi32(iq4_xs_group<6>(table, sc, x[i], q8), iq4_xs_group<7>(table, sc, x[i], q8)));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].d) * y[i].d), _mm256_cvtepi32_ps(_mm256_add_epi32(s03, s47)), acc);
    }
    *s = hsum_f32_8(acc);
}

// ---------------------------------------------------------------------------------------------
// FP4, ternary, 1- and 2-bit blocks

namespace {

// 16-bit pair sums of one mxfp4 block against its partner: the levels (at most 12 in magnitude) are
// looked up plus 12, so they stay unsigned, and 12 * q is taken back; each sum is at most 2 * 12 * 127.
ZARN_BLOCK_INLINE __m256i fp4_block_pairs(__m256i table_u, const uint8_t * qs, const int8_t * q8) {
    return biased_block_pairs<12>(_mm256_shuffle_epi8(table_u, nibbles_32(qs)), q8);
}

} // namespace

// Folded in 16 bits as q4_0: four blocks' sums stay below 2^14.
template <int R>
static void mxfp4_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const block_q8_0  * y = (const block_q8_0  *) vy;
    const __m256i table_u = _mm256_add_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_fp4)),
                                            _mm256_set1_epi8(12));
    four_block_rows<R>(n / QK_MXFP4, (const block_mxfp4 *) vx, bx, y, zarn_vec_dot_mxfp4_q8_0_generic, QK_MXFP4, s, bs, [&](const block_mxfp4 * x, int i, __m256 acc) {
        const __m128 dx = _mm_setr_ps(zarn_e8m0_to_fp32_half(x[i].e), zarn_e8m0_to_fp32_half(x[i + 1].e),
                                      zarn_e8m0_to_fp32_half(x[i + 2].e), zarn_e8m0_to_fp32_half(x[i + 3].e));
        const __m128 dd = _mm_mul_ps(halves_4((const uint8_t *) &y[i].d, sizeof(block_q8_0)), dx);
        const __m256 sums = fold_blocks_4(x + i, y + i, [&](const block_mxfp4 & a, const block_q8_0 & b) {
            return fp4_block_pairs(table_u, a.qs, b.qs);
        });
        return _mm256_fmadd_ps(factors_8(dd), sums, acc);
    });
}
ZARN_DOT_ROWS_ENTRIES(mxfp4_q8_0)

void zarn_vec_dot_nvfp4_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_NVFP4;
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0  * y = (const block_q8_0  *) vy;
    const __m128i table = _mm_loadu_si128((const __m128i *) kvalues_fp4);
    const __m128i m4 = _mm_set1_epi8(15);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        for (int h = 0; h < 2; ++h) {
            // sub-blocks 2h and 2h+1 cover partner block 2i+h: low nibbles are values 0..7 of each, high 8..15
            const __m128i b  = _mm_loadu_si128((const __m128i *) (x[i].qs + 16 * h));
            const __m128i lo = _mm_and_si128(b, m4);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), m4);
            const __m256i qx = _mm256_set_m128i(_mm_shuffle_epi8(table, _mm_unpackhi_epi64(lo, hi)),
                                                _mm_shuffle_epi8(table, _mm_unpacklo_epi64(lo, hi)));
            const block_q8_0 & p = y[2 * i + h];
            const __m256 dot = _mm256_cvtepi32_ps(mul_sum_i8(qx, _mm256_loadu_si256((const __m256i *) p.qs)));
            const float dy = h2f(p.d);
            const __m256 sc = _mm256_set_m128(_mm_set1_ps(zarn_ue4m3_to_fp32_half(x[i].d[2 * h + 1]) * dy),
                                              _mm_set1_ps(zarn_ue4m3_to_fp32_half(x[i].d[2 * h]) * dy));
            acc = _mm256_fmadd_ps(sc, dot, acc);
        }
    }
    *s = hsum_f32_8(acc);
}

void zarn_vec_dot_q1_0_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK1_0;
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float dx = h2f(x[i].d);
        for (int k = 0; k < 4; ++k) {
            const block_q8_0 & p = y[4 * i + k];
            // set bit -> +q, clear bit -> -q
            const __m256i sign = _mm256_or_si256(_mm256_andnot_si256(bits_to_bytes(zarn_load_u32(x[i].qs + 4 * k)),
                                                                     _mm256_set1_epi8(-1)), ones);
            const __m256i sq = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *) p.qs), sign);
            const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(ones, sq), _mm256_set1_epi16(1));
            acc = _mm256_fmadd_ps(_mm256_set1_ps(dx * h2f(p.d)), _mm256_cvtepi32_ps(sum), acc);
        }
    }
    *s = hsum_f32_8(acc);
}

void zarn_vec_dot_q2_0_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK2_0;
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    // byte j of a half takes code byte j/4; its low and high code bits tested with per-position masks
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                            4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    const __m256i mlo = _mm256_set1_epi32(0x40100401);
    const __m256i mhi = _mm256_set1_epi32((int) 0x80200802u);
    const __m256i ones = _mm256_set1_epi8(1), twos = _mm256_set1_epi8(2);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float dx = h2f(x[i].d);
        for (int h = 0; h < 2; ++h) {
            uint64_t v;
            memcpy(&v, x[i].qs + 8 * h, 8);
            const __m256i bb = _mm256_shuffle_epi8(_mm256_set1_epi64x((long long) v), spread);
            const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bb, mlo), mlo), ones);
            const __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bb, mhi), mhi), twos);
            const __m256i qx = _mm256_sub_epi8(_mm256_add_epi8(lo, hi), ones);
            const block_q8_0 & p = y[2 * i + h];
            const __m256 dot = _mm256_cvtepi32_ps(mul_sum_i8(qx, _mm256_loadu_si256((const __m256i *) p.qs)));
            acc = _mm256_fmadd_ps(_mm256_set1_ps(dx * h2f(p.d)), dot, acc);
        }
    }
    *s = hsum_f32_8(acc);
}

namespace {

// trit - 1 of each byte v, the trit being (3 v) >> 8: +1 for each of v >= 86 and v >= 171, minus 1.
inline __m256i trit_values(__m256i v) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i ge1 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(86)), v);
    const __m256i ge2 = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8((char) 171)), v);
    return _mm256_sub_epi8(_mm256_add_epi8(_mm256_and_si256(ge1, ones), _mm256_and_si256(ge2, ones)), ones);
}

inline __m256i times3(__m256i v) {
    return _mm256_add_epi8(_mm256_add_epi8(v, v), v);
}

// Sum of (value * q) over 32 bytes, value in -1..1.
inline __m256i ternary_dot(__m256i val, const int8_t * q) {
    const __m256i sq = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *) q), val);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), sq), _mm256_set1_epi16(1));
}

} // namespace

void zarn_vec_dot_tq1_0_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K  * y = (const block_q8_K  *) vy;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const int8_t * q = y[i].qs;
        __m256i sumi = _mm256_setzero_si256();
        // bytes 0..31: trit t at positions 32 t + m
        __m256i v = _mm256_loadu_si256((const __m256i *) x[i].qs);
        for (int t = 0; t < 5; ++t) {
            sumi = _mm256_add_epi32(sumi, ternary_dot(trit_values(v), q + 32 * t));
            v = times3(v);
        }
        // bytes 32..47: trit t at 160 + 16 t + m, two trits per register; bytes 48..51 fill 240..255
        const __m128i b = _mm_loadu_si128((const __m128i *) (x[i].qs + 32));
        __m256i w = _mm256_set_m128i(_mm_add_epi8(_mm_add_epi8(b, b), b), b); // trits 0 and 1
        sumi = _mm256_add_epi32(sumi, ternary_dot(trit_values(w), q + 160));
        w = times3(times3(w));                                                   // trits 2 and 3
        sumi = _mm256_add_epi32(sumi, ternary_dot(trit_values(w), q + 192));
        // the four qh bytes times 1, 3, 9, 27: byte 4 t + m is trit t of qh[m]
        const __m128i v1 = _mm_set1_epi32((int) zarn_load_u32(x[i].qh));
        const __m128i v3 = _mm_add_epi8(_mm_add_epi8(v1, v1), v1);
        const __m128i v9 = _mm_add_epi8(_mm_add_epi8(v3, v3), v3);
        const __m128i v27 = _mm_add_epi8(_mm_add_epi8(v9, v9), v9);
        const __m128i tail = _mm_blend_epi32(_mm_blend_epi32(_mm_blend_epi32(v1, v3, 0x2), v9, 0x4), v27, 0x8);
        const __m128i b81 = _mm256_extracti128_si256(times3(w), 1);               // trit 4 of bytes 32..47
        w = _mm256_set_m128i(tail, b81);
        sumi = _mm256_add_epi32(sumi, ternary_dot(trit_values(w), q + 224));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * h2f(x[i].d)), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_f32_8(acc);
}

void zarn_vec_dot_tq2_0_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K  * y = (const block_q8_K  *) vy;
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        __m256i sum16 = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2 = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            for (int t = 0; t < 4; ++t) {
                const __m256i c  = _mm256_and_si256(_mm256_srli_epi16(q2, 2 * t), m3);
                const __m256i q8 = _mm256_loadu_si256((const __m256i *) (y[i].qs + 128 * h + 32 * t));
                // (code - 1) * q: at most 2 * 127 * 2 per 16-bit pair, eight pairs summed stay below 2^13
                sum16 = _mm256_add_epi16(sum16, _mm256_sub_epi16(_mm256_maddubs_epi16(c, q8), _mm256_maddubs_epi16(ones, q8)));
            }
        }
        const __m256i sumi = _mm256_madd_epi16(sum16, _mm256_set1_epi16(1));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(y[i].d * h2f(x[i].d)), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_f32_8(acc);
}
