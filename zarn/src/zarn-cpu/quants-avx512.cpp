// AVX-512 (F/BW/DQ/VL/VNNI) forms of the dot-product kernels. Kernels without a body of their own here
// run their AVX2 form, which this processor also has. Weight codes are made unsigned (an offset added
// to signed codes, or the unsigned code itself) for the unsigned-by-signed byte dot product, and the
// offset times the activation sums is taken off in integers, so block sums are exact for any codes.
#define ZARN_FILE "zarn/src/zarn-cpu/quants-avx512"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/quants-x86.h"

#include "zarn-common.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace zarn_x86;

#define ZARN_BLOCK_INLINE inline __attribute__((always_inline))

#define ZARN_FORWARD_DOT(name) \
    void name##_avx512(ZARN_VEC_DOT_ARGS) { name##_avx2(n, s, bs, vx, bx, vy, by, nrc); }
#define ZARN_FORWARD_ROW(name) \
    void name##_avx512(const float * x, void * y, int64_t k) { name##_avx2(x, y, k); }

ZARN_FORWARD_ROW(zarn_quantize_row_q8_0)
ZARN_FORWARD_ROW(zarn_quantize_row_q8_1)

// q8_K: the AVX2 form's steps sixteen values a vector (the same bytes: the scale from the first value of
// largest magnitude, codes rounded to nearest even and clamped at 127). Each sum of sixteen codes is
// taken from their bytes with the sign bit flipped (code + 128, unsigned) by a sum of absolute
// differences against zero, less 16 * 128. A block holding a NaN or an infinity goes the scalar way.
void zarn_quantize_row_q8_K_avx512(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    const __m512i lowbits = _mm512_set1_epi32(0x7fffffff);
    for (int64_t i = 0; i < nb; ++i) {
        const float * xb = x + i * QK_K;
        __m512 m = _mm512_setzero_ps();
        __mmask16 nan = 0;
        for (int j = 0; j < QK_K; j += 16) {
            const __m512 v = _mm512_loadu_ps(xb + j);
            nan = (__mmask16) (nan | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q));
            m   = _mm512_max_ps(m, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), lowbits)));
        }
        const float amax = _mm512_reduce_max_ps(m);
        if (nan != 0 || !(amax < INFINITY)) {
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
        const __m512 vamax = _mm512_set1_ps(amax);
        for (int j = 0; j < QK_K; j += 16) {
            const __m512 a = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(xb + j)), lowbits));
            const unsigned hit = (unsigned) _mm512_cmp_ps_mask(a, vamax, _CMP_EQ_OQ);
            if (hit != 0) {
                max = xb[j + __builtin_ctz(hit)];
                break;
            }
        }
        const float  iscale = -127.0f / max;
        const __m512 vis    = _mm512_set1_ps(iscale);
        const __m128i flip  = _mm_set1_epi8((char) 0x80);
        for (int j = 0; j < QK_K; j += 16) {
            const __m512i c = _mm512_min_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xb + j), vis)), _mm512_set1_epi32(127));
            // the lower end cannot pass -128: the low byte is the code
            const __m128i b = _mm512_cvtepi32_epi8(c);
            _mm_storeu_si128((__m128i *) (y[i].qs + j), b);
            const __m128i sad = _mm_sad_epu8(_mm_xor_si128(b, flip), _mm_setzero_si128());
            y[i].bsums[j / 16] = (int16_t) (_mm_cvtsi128_si32(sad) + _mm_extract_epi32(sad, 2) - 16 * 128);
        }
        y[i].d = 1.0f / iscale;
    }
}

// the one-row forms that run their AVX2 form take its three-row walk too (the same bits)
#define ZARN_FORWARD_DOT3(name) \
    void name##_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) { name##_avx2(n, s, bs, x, bx, y); }

ZARN_FORWARD_DOT(zarn_vec_dot_q4_1_q8_1)
ZARN_FORWARD_DOT(zarn_vec_dot_q5_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q5_1_q8_1)
ZARN_FORWARD_DOT3(zarn_vec_dot3_q4_1_q8_1)
ZARN_FORWARD_DOT3(zarn_vec_dot3_q5_0_q8_0)
ZARN_FORWARD_DOT3(zarn_vec_dot3_q5_1_q8_1)
ZARN_FORWARD_DOT3(zarn_vec_dot3_iq4_nl_q8_0)
ZARN_FORWARD_DOT3(zarn_vec_dot3_mxfp4_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q2_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_iq4_nl_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_iq4_xs_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_mxfp4_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_nvfp4_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q1_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q2_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_tq1_0_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_tq2_0_q8_K)

namespace {

inline __m512i load_2x32(const int8_t * a, const int8_t * b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) a)),
                              _mm256_loadu_si256((const __m256i *) b), 1);
}

// Lane-wise sum of bytes of y (four per lane) times an unsigned byte factor.
inline __m512i scaled_sums(__m512i y, char factor) {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(factor), y);
}

inline __m512 two_scales(float a, float b) {
    return _mm512_insertf32x8(_mm512_set1_ps(a), _mm256_set1_ps(b), 1);
}

inline float hsum_f32_4(__m128 v) {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(v, _mm_movehdup_ps(v)));
}

inline float hsum_f32_16(__m512 v) {
    return hsum_f32_8(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
}

// The blocks i .. nb - 1 of a row (short rows are only these) one at a time, rounded and added as the
// generic form does: rows shorter than four blocks get its bits.
inline float q8_0_tail_blocks(const block_q8_0 * x, const block_q8_0 * y, int i, int nb) {
    float tail = 0.0f;
    for (int j = i; j < nb; j++) {
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[j].qs);
        const __m256i c  = _mm256_sub_epi32(_mm256_setzero_si256(),
                                            _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8((char) 0x80), qy));
        const __m256i qx = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) x[j].qs), _mm256_set1_epi8((char) 0x80));
        tail += (float) hsum_i32_8(_mm256_dpbusd_epi32(c, qx, qy)) * (h2f(x[j].d) * h2f(y[j].d));
    }
    return tail;
}

// A row's sum from the accumulator of its four-block steps (blocks before i): two blocks more after at
// least one step, then the blocks left one at a time (rows shorter than one step are all left to
// these), as the one-row form ends.
ZARN_BLOCK_INLINE float q8_0_row_end(__m512 acc, const block_q8_0 * x, const block_q8_0 * y, int i, int nb) {
    if (i > 0 && i + 1 < nb) {
        const __m512i qy01 = load_2x32(y[i].qs, y[i + 1].qs);
        const __m512i c01  = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(qy01, (char) 0x80));
        const __m512i d01  = _mm512_dpbusd_epi32(c01, _mm512_xor_si512(load_2x32(x[i].qs, x[i + 1].qs), _mm512_set1_epi8((char) 0x80)), qy01);
        acc = _mm512_fmadd_ps(two_scales(h2f(x[i].d) * h2f(y[i].d), h2f(x[i + 1].d) * h2f(y[i + 1].d)), _mm512_cvtepi32_ps(d01), acc);
        i += 2;
    }
    float sumf = hsum_f32_16(acc);
    if (i < nb) {
        sumf += q8_0_tail_blocks(x, y, i, nb);
    }
    return sumf;
}

} // namespace

namespace {

// Four half-precision fields at a stride of `stride` bytes, widened together.
inline __m128 halves_4(const void * p, size_t stride) {
    uint16_t h[4];
    for (int k = 0; k < 4; ++k) {
        memcpy(&h[k], (const char *) p + k * stride, 2);
    }
    const uint64_t v = (uint64_t) h[0] | ((uint64_t) h[1] << 16) | ((uint64_t) h[2] << 32) | ((uint64_t) h[3] << 48);
    return _mm_cvtph_ps(_mm_cvtsi64_si128((long long) v));
}

// Four weight scales of a step at x (136 bytes, read from its first 128) in the lanes of the folded
// sums, widened: one word permute of two loads where four scalar loads and shifts took a third of a step.
ZARN_BLOCK_INLINE __m512 q8_0_folded_scales(const block_q8_0 * x) {
    // words of d0, d2 (lanes 0..7) and d1, d3 (lanes 8..15): bytes 0, 68, 34, 102
    const __m512i idx = _mm512_castsi256_si512(_mm256_setr_epi16(0, 34, 0, 34, 0, 34, 0, 34, 17, 51, 17, 51, 17, 51, 17, 51));
    const __m512i a = _mm512_loadu_si512((const void *) x);
    const __m512i b = _mm512_loadu_si512((const void *) ((const char *) x + 64));
    return _mm512_cvtph_ps(_mm512_castsi512_si256(_mm512_permutex2var_epi16(a, idx, b)));
}

// q8_0 rows against one q8_0 row, four blocks a step: R rows bx bytes apart walked together, each with
// its own accumulator (one stream of weight rows is read well below what a core can take from memory,
// a few far apart come close to it). The weight codes + 128 go unsigned into the byte dot product;
// 128 times the activation code sums, the same for every row, start each row's sums negative, so the
// block sums are exact for any codes.
template <int R>
void q8_0_q8_0_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const block_q8_0 * x[R];
    __m512 acc[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const block_q8_0 *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm512_setzero_ps();
    }
    const __m512i off = _mm512_set1_epi8((char) 0x80);
    // after the fold below, 128-bit part c holds blocks (0, 2, 0, 2) for c < 2, else (1, 3, 1, 3)
    const __m512i fold_order = _mm512_setr_epi32(0, 2, 0, 2, 0, 2, 0, 2, 1, 3, 1, 3, 1, 3, 1, 3);
    int i = 0;
    for (; i + 3 < nb; i += 4) {
        const __m512i qy01 = load_2x32(y[i].qs, y[i + 1].qs);
        const __m512i qy23 = load_2x32(y[i + 2].qs, y[i + 3].qs);
        const __m512i c01 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(qy01, (char) 0x80));
        const __m512i c23 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(qy23, (char) 0x80));
        // the activation's scales in the lanes of the folded sums: the products lane by lane are those
        // of both scale rows multiplied first and folded after
        const __m512 dy = _mm512_permutexvar_ps(fold_order, _mm512_castps128_ps512(halves_4(&y[i].d, sizeof(block_q8_0))));
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const block_q8_0 * xr = x[r] + i;
            if constexpr (R >= 8) {
                prefetch_near<4 * sizeof(block_q8_0)>(xr);
            } else {
                prefetch_ahead<4 * sizeof(block_q8_0)>(xr);
            }
            const __m512i d01 = _mm512_dpbusd_epi32(c01, _mm512_xor_si512(load_2x32(xr[0].qs, xr[1].qs), off), qy01);
            const __m512i d23 = _mm512_dpbusd_epi32(c23, _mm512_xor_si512(load_2x32(xr[2].qs, xr[3].qs), off), qy23);
            const __m512i t = _mm512_add_epi32(_mm512_unpacklo_epi32(d01, d23), _mm512_unpackhi_epi32(d01, d23));
            // block factors as the generic form rounds them
            acc[r] = _mm512_fmadd_ps(_mm512_mul_ps(q8_0_folded_scales(xr), dy), _mm512_cvtepi32_ps(t), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = q8_0_row_end(acc[r], x[r], y, i, nb);
    }
}

// One four-block step of the activation row laid out for the walk below: its codes in two whole
// registers, 128 times their code sums negated (the start of every row's sums), its four scales in the
// lanes of the folded sums.
struct q8_0_act_step {
    __m512i y01, y23, c01, c23;
    __m512  dy;
};

// Rows x + r * bx and x + (len + r) * bx against y into s[r] and s[len + r], for r < len: two streams
// asked 4 KiB ahead, the activation row's step terms made once for all rows (made again for every
// pair they were over a third of its work). Each row gets the one-row bits: the same integer sums,
// and the same products and sums in the same lanes.
void q8_0_q8_0_walk2(int n, int64_t len, float * s, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const int n4 = nb / 4;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    static thread_local std::vector<q8_0_act_step> steps;
    if (steps.size() < (size_t) n4) {
        steps.resize((size_t) n4);
    }
    q8_0_act_step * st = steps.data();
    const __m512i fold_order = _mm512_setr_epi32(0, 2, 0, 2, 0, 2, 0, 2, 1, 3, 1, 3, 1, 3, 1, 3);
    for (int t = 0; t < n4; t++) {
        const block_q8_0 * yr = y + 4 * t;
        st[t].y01 = load_2x32(yr[0].qs, yr[1].qs);
        st[t].y23 = load_2x32(yr[2].qs, yr[3].qs);
        st[t].c01 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(st[t].y01, (char) 0x80));
        st[t].c23 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(st[t].y23, (char) 0x80));
        // the same products as the folded product of both scale rows: lane by lane
        st[t].dy = _mm512_permutexvar_ps(fold_order, _mm512_castps128_ps512(halves_4(&yr[0].d, sizeof(block_q8_0))));
    }
    const __m512i off = _mm512_set1_epi8((char) 0x80);
    for (int64_t r = 0; r < len; r++) {
        const block_q8_0 * x0 = (const block_q8_0 *) ((const char *) vx + (size_t) r * bx);
        const block_q8_0 * x1 = (const block_q8_0 *) ((const char *) vx + (size_t) (len + r) * bx);
        __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
        for (int t = 0; t < n4; t++) {
            __m512i y01 = _mm512_load_si512(&st[t].y01), y23 = _mm512_load_si512(&st[t].y23);
            __m512i c01 = _mm512_load_si512(&st[t].c01), c23 = _mm512_load_si512(&st[t].c23);
            __m512  dy  = _mm512_load_ps(&st[t].dy);
            // in registers once for both rows (as memory operands of each row's steps the loads bound the loop)
            asm("" : "+v"(y01), "+v"(y23), "+v"(c01), "+v"(c23), "+v"(dy));
            const block_q8_0 * a = x0 + 4 * t;
            const block_q8_0 * b = x1 + 4 * t;
            prefetch_ahead<4 * sizeof(block_q8_0)>(a);
            prefetch_ahead<4 * sizeof(block_q8_0)>(b);
            const __m512i a01 = _mm512_dpbusd_epi32(c01, _mm512_xor_si512(load_2x32(a[0].qs, a[1].qs), off), y01);
            const __m512i a23 = _mm512_dpbusd_epi32(c23, _mm512_xor_si512(load_2x32(a[2].qs, a[3].qs), off), y23);
            const __m512i b01 = _mm512_dpbusd_epi32(c01, _mm512_xor_si512(load_2x32(b[0].qs, b[1].qs), off), y01);
            const __m512i b23 = _mm512_dpbusd_epi32(c23, _mm512_xor_si512(load_2x32(b[2].qs, b[3].qs), off), y23);
            const __m512i ta = _mm512_add_epi32(_mm512_unpacklo_epi32(a01, a23), _mm512_unpackhi_epi32(a01, a23));
            const __m512i tb = _mm512_add_epi32(_mm512_unpacklo_epi32(b01, b23), _mm512_unpackhi_epi32(b01, b23));
            acc0 = _mm512_fmadd_ps(_mm512_mul_ps(q8_0_folded_scales(a), dy), _mm512_cvtepi32_ps(ta), acc0);
            acc1 = _mm512_fmadd_ps(_mm512_mul_ps(q8_0_folded_scales(b), dy), _mm512_cvtepi32_ps(tb), acc1);
        }
        s[r]       = q8_0_row_end(acc0, x0, y, 4 * n4, nb);
        s[len + r] = q8_0_row_end(acc1, x1, y, 4 * n4, nb);
    }
}

// The activation terms of the slot walk below, one q8_0_act_step a step and run, kept for this many
// steps and runs together (20 KiB: with eight runs half the steps, so the weight streams keep the
// first-level cache); longer rows walk in turns of as many steps.
constexpr int k_pair_terms = 64;

// The same walk for R runs of rows from x[r] (bx bytes apart), each against its own activation row y[r]
// (a token's routed slots: one stream of each chosen expert), every row in the steps and order of the
// one-row form. Each activation row's step terms (its codes in whole registers, 128 times their code
// sums, its scales in the lanes of the folded sums) are laid out once for all the rows, as the range
// walk does; a weight step's four scales come by one word permute of two loads. (Two neighbouring rows
// of a run walked at once on one load of the terms ran 1.2 times as fast in cache, 0.4-0.5 times from memory.)
template <int R, bool Far = false>
void q8_0_q8_0_pairs(int n, int64_t rows, float * const * s, const void * const * vx, size_t bx, const void * const * vy) {
    constexpr int kept = std::min(16, k_pair_terms / R);
    const int nb = n / QK8_0;
    const int n4 = nb / 4;
    const block_q8_0 * y[R];
    for (int r = 0; r < R; r++) {
        y[r] = (const block_q8_0 *) vy[r];
    }
    const __m512i off = _mm512_set1_epi8((char) 0x80);
    const __m512i fold_order = _mm512_setr_epi32(0, 2, 0, 2, 0, 2, 0, 2, 1, 3, 1, 3, 1, 3, 1, 3);
    // the partial sums of every row between turns of kept steps
    static thread_local std::vector<float> part;
    if (n4 > kept) {
        part.resize((size_t) 16 * R * (size_t) rows);
    }
    static thread_local std::vector<q8_0_act_step> terms;
    if (terms.size() < (size_t) kept * R) {
        terms.resize((size_t) kept * R);
    }
    q8_0_act_step * st = terms.data();
    for (int t0 = 0; t0 < n4; t0 += kept) {
        const int ts = std::min(kept, n4 - t0);
        for (int t = 0; t < ts; t++) {
            for (int r = 0; r < R; r++) {
                const block_q8_0 * yr = y[r] + 4 * (t0 + t);
                q8_0_act_step & a = st[t * R + r];
                a.y01 = load_2x32(yr[0].qs, yr[1].qs);
                a.y23 = load_2x32(yr[2].qs, yr[3].qs);
                a.c01 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(a.y01, (char) 0x80));
                a.c23 = _mm512_sub_epi32(_mm512_setzero_si512(), scaled_sums(a.y23, (char) 0x80));
                // the same products as the folded product of both scale rows: lane by lane
                a.dy = _mm512_permutexvar_ps(fold_order, _mm512_castps128_ps512(halves_4(&yr[0].d, sizeof(block_q8_0))));
            }
        }
        for (int64_t j = 0; j < rows; j++) {
            __m512 acc[R];
            for (int r = 0; r < R; r++) {
                acc[r] = t0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(part.data() + ((size_t) j * R + r) * 16);
            }
            for (int t = 0; t < ts; t++) {
                const int i = 4 * (t0 + t);
#pragma GCC unroll 8
                for (int r = 0; r < R; r++) {
                    const block_q8_0 * xr = (const block_q8_0 *) ((const char *) vx[r] + (size_t) j * bx) + i;
                    const q8_0_act_step & a = st[t * R + r];
                    if constexpr (Far) {
                        prefetch_ahead<4 * sizeof(block_q8_0)>(xr);
                    } else {
                        prefetch_near<4 * sizeof(block_q8_0)>(xr);
                    }
                    const __m512i d01 = _mm512_dpbusd_epi32(_mm512_load_si512(&a.c01), _mm512_xor_si512(load_2x32(xr[0].qs, xr[1].qs), off),
                                                            _mm512_load_si512(&a.y01));
                    const __m512i d23 = _mm512_dpbusd_epi32(_mm512_load_si512(&a.c23), _mm512_xor_si512(load_2x32(xr[2].qs, xr[3].qs), off),
                                                            _mm512_load_si512(&a.y23));
                    const __m512i tt = _mm512_add_epi32(_mm512_unpacklo_epi32(d01, d23), _mm512_unpackhi_epi32(d01, d23));
                    acc[r] = _mm512_fmadd_ps(_mm512_mul_ps(q8_0_folded_scales(xr), _mm512_load_ps(&a.dy)), _mm512_cvtepi32_ps(tt), acc[r]);
                }
            }
            if (t0 + ts < n4) {
                for (int r = 0; r < R; r++) {
                    _mm512_storeu_ps(part.data() + ((size_t) j * R + r) * 16, acc[r]);
                }
                continue;
            }
            for (int r = 0; r < R; r++) {
                s[r][j] = q8_0_row_end(acc[r], (const block_q8_0 *) ((const char *) vx[r] + (size_t) j * bx), y[r], 4 * n4, nb);
            }
        }
    }
    if (n4 == 0) {
        // rows shorter than one step: the tail alone
        for (int64_t j = 0; j < rows; j++) {
            for (int r = 0; r < R; r++) {
                s[r][j] = q8_0_row_end(_mm512_setzero_ps(), (const block_q8_0 *) ((const char *) vx[r] + (size_t) j * bx), y[r], 0, nb);
            }
        }
    }
}

} // namespace

void zarn_vec_dot_q8_0_q8_0_short_rows_avx512(int n, int64_t nr, float * s, const void * x, size_t bx, const void * y) {
    zarn_vec_dot_q8_0_q8_0_short_rows_avx2(n, nr, s, x, bx, y);
}

void zarn_vec_dot_q8_0_q8_0_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    q8_0_q8_0_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    q8_0_q8_0_rows<3>(n, s, bs, x, bx, y);
}

void zarn_vec_dot2_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    q8_0_q8_0_rows<2>(n, s, bs, x, bx, y);
}

void zarn_vec_walk2_q8_0_q8_0_avx512(int n, int64_t len, float * s, const void * x, size_t bx, const void * y) {
    q8_0_q8_0_walk2(n, len, s, x, bx, y);
}

void zarn_vec_dot4_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    q8_0_q8_0_rows<4>(n, s, bs, x, bx, y);
}

void zarn_vec_dot8_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    q8_0_q8_0_rows<8>(n, s, bs, x, bx, y);
}

void zarn_vec_dot_pairs_q8_0_q8_0_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                         const void * const * y) {
    switch (nr) {
        case 1: q8_0_q8_0_pairs<1>(n, rows, s, x, bx, y); break;
        case 2: q8_0_q8_0_pairs<2>(n, rows, s, x, bx, y); break;
        case 3: q8_0_q8_0_pairs<3>(n, rows, s, x, bx, y); break;
        case 4: q8_0_q8_0_pairs<4>(n, rows, s, x, bx, y); break;
        case 5: q8_0_q8_0_pairs<5>(n, rows, s, x, bx, y); break;
        case 6: q8_0_q8_0_pairs<6>(n, rows, s, x, bx, y); break;
        case 7: q8_0_q8_0_pairs<7>(n, rows, s, x, bx, y); break;
        case 8: q8_0_q8_0_pairs<8>(n, rows, s, x, bx, y); break;
        default: break;
    }
}

void zarn_vec_dot_pairs_far_q8_0_q8_0_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                             const void * const * y) {
    switch (nr) {
        case 1: q8_0_q8_0_pairs<1, true>(n, rows, s, x, bx, y); break;
        case 2: q8_0_q8_0_pairs<2, true>(n, rows, s, x, bx, y); break;
        default: break;
    }
}

void zarn_vec_dot_q4_0_q8_0_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const __m512i m4 = _mm512_set1_epi8(15);
    __m512 acc = _mm512_setzero_ps();
    int i = 0;
    for (; i + 1 < nb; i += 2) {
        const __m128i b0 = _mm_loadu_si128((const __m128i *) x[i].qs);
        const __m128i b1 = _mm_loadu_si128((const __m128i *) x[i + 1].qs);
        __m512i qx = _mm512_castsi128_si512(b0);
        qx = _mm512_inserti32x4(qx, _mm_srli_epi16(b0, 4), 1);
        qx = _mm512_inserti32x4(qx, b1, 2);
        qx = _mm512_inserti32x4(qx, _mm_srli_epi16(b1, 4), 3);
        qx = _mm512_and_si512(qx, m4);                                             // nibbles 0..15
        const __m512i qy = load_2x32(y[i].qs, y[i + 1].qs);
        const __m512i dot = _mm512_sub_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), qx, qy), scaled_sums(qy, 8));
        acc = _mm512_fmadd_ps(two_scales(h2f(x[i].d) * h2f(y[i].d), h2f(x[i + 1].d) * h2f(y[i + 1].d)),
                              _mm512_cvtepi32_ps(dot), acc);
    }
    float sumf = hsum_f32_16(acc);
    if (i < nb) {
        float tail;
        zarn_vec_dot_q4_0_q8_0_generic(QK8_0, &tail, 0, x + i, 0, y + i, 0, 1);
        sumf += tail;
    }
    *s = sumf;
}

namespace {

// The sub-block pair (2j, 2j + 1) of q4_K / q5_K codes qx (at most 31) against 64 activation codes:
// byte products summed in 16-bit pairs (at most 2 * 31 * 127), then times the pair's scales (words
// 0..15 sub-block 2j, 16..31 sub-block 2j + 1) into the 32-bit sums, so no 32-bit multiply.
inline __m512i k4_pair_512(__m512i sumi, __m512i qx, const int8_t * q8, __m512i scales16, int j) {
    const __m512i idx = _mm512_inserti64x4(_mm512_set1_epi16((short) (2 * j)), _mm256_set1_epi16((short) (2 * j + 1)), 1);
    const __m512i p = _mm512_maddubs_epi16(qx, _mm512_loadu_si512((const void *) q8));
    return _mm512_dpwssd_epi32(sumi, p, _mm512_permutexvar_epi16(idx, scales16));
}

// The minimum terms of q4_K / q5_K in four 32-bit lanes: lane g holds m_{2g} (bsums pair 2g) +
// m_{2g+1} (bsums pair 2g + 1), the whole block's term their sum.
inline __m128i k4_min_lanes(const uint8_t * mins8, const int16_t * bsums) {
    const __m256i bs = _mm256_loadu_si256((const __m256i *) bsums);
    const __m128i pairs = _mm_hadd_epi16(_mm256_castsi256_si128(bs), _mm256_extracti128_si256(bs, 1));
    const __m128i m = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *) mins8));
    return _mm_madd_epi16(m, pairs);
}

// The super-block kernels walk R rows bx bytes apart together, each with its own sums in the one-row
// order (one stream of weight rows is read well below what a core can take from memory, a few far
// apart come close to it); results at s[r * bs].
template <int R>
void q4_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = (const block_q8_K *) vy;
    const block_q4_K * x[R];
    __m512 acc[R];
    __m128 accm[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const block_q4_K *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm512_setzero_ps();
        accm[r] = _mm_setzero_ps();
    }
    const __m512i m4 = _mm512_set1_epi8(15);
    for (int i = 0; i < nb; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const block_q4_K & xb = x[r][i];
            prefetch_ahead<sizeof(block_q4_K)>(&xb);
            alignas(16) uint8_t sc[16], mn[8];
            k4_scales(xb.scales, sc, mn);
            accm[r] = _mm_fmadd_ps(_mm_set1_ps(y[i].d * h2f(xb.dmin)), _mm_cvtepi32_ps(k4_min_lanes(mn, y[i].bsums)), accm[r]);
            const __m512i scales16 = _mm512_zextsi128_si512(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *) sc)));
            __m512i sumi = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                // low nibbles meet codes 64j .. 64j+31, high nibbles 64j+32 .. 64j+63: one register each way
                const __m256i q4 = _mm256_loadu_si256((const __m256i *) (xb.qs + 32 * j));
                const __m512i qx = _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(q4), _mm256_srli_epi16(q4, 4), 1), m4);
                sumi = k4_pair_512(sumi, qx, y[i].qs + 64 * j, scales16, j);
            }
            acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(y[i].d * h2f(xb.d)), _mm512_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = hsum_f32_16(acc[r]) - hsum_f32_4(accm[r]);
    }
}

template <int R>
void q5_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = (const block_q8_K *) vy;
    const block_q5_K * x[R];
    __m512 acc[R];
    __m128 accm[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const block_q5_K *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm512_setzero_ps();
        accm[r] = _mm_setzero_ps();
    }
    const __m512i m4 = _mm512_set1_epi8(15);
    const __m512i b4 = _mm512_set1_epi8(16);
    for (int i = 0; i < nb; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const block_q5_K & xb = x[r][i];
            prefetch_ahead<sizeof(block_q5_K)>(&xb);
            alignas(16) uint8_t sc[16], mn[8];
            k4_scales(xb.scales, sc, mn);
            accm[r] = _mm_fmadd_ps(_mm_set1_ps(y[i].d * h2f(xb.dmin)), _mm_cvtepi32_ps(k4_min_lanes(mn, y[i].bsums)), accm[r]);
            const __m512i scales16 = _mm512_zextsi128_si512(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *) sc)));
            // high bits: group 2j (low half) is bit 2j of qh, group 2j+1 (high half) bit 2j+1
            const __m256i qh = _mm256_loadu_si256((const __m256i *) xb.qh);
            const __m512i qh2 = _mm512_inserti64x4(_mm512_castsi256_si512(qh), _mm256_srli_epi16(qh, 1), 1);
            __m512i sumi = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const __m256i q4 = _mm256_loadu_si256((const __m256i *) (xb.qs + 32 * j));
                const __m512i lo = _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(q4), _mm256_srli_epi16(q4, 4), 1), m4);
                // bit 2j to bit 4; 16-bit shifts are safe, the mask keeps one bit inside each byte
                const __m512i hs = j == 0 ? _mm512_slli_epi16(qh2, 4) : j == 1 ? _mm512_slli_epi16(qh2, 2)
                                 : j == 2 ? qh2 : _mm512_srli_epi16(qh2, 2);
                const __m512i hb = _mm512_and_si512(hs, b4);
                sumi = k4_pair_512(sumi, _mm512_or_si512(lo, hb), y[i].qs + 64 * j, scales16, j);
            }
            acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(y[i].d * h2f(xb.d)), _mm512_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = hsum_f32_16(acc[r]) - hsum_f32_4(accm[r]);
    }
}

template <int R>
void q6_K_q8_K_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = (const block_q8_K *) vy;
    const block_q6_K * x[R];
    __m512 acc[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const block_q6_K *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm512_setzero_ps();
    }
    const __m512i m4 = _mm512_set1_epi8(15);
    const __m512i m3 = _mm512_set1_epi8(3);
    // lane e of a 64-value run covers values 4e .. 4e+3, i.e. 16-value group e / 4 of the run
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (int i = 0; i < nb; ++i) {
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            const block_q6_K & xb = x[r][i];
            prefetch_ahead<sizeof(block_q6_K)>(&xb);
            const __m128i scales = _mm_loadu_si128((const __m128i *) xb.scales);
            __m512i sumi = _mm512_setzero_si512();
            for (int h = 0; h < 2; ++h) {
                const __m256i l0 = _mm256_loadu_si256((const __m256i *) (xb.ql + 64 * h));
                const __m256i l1 = _mm256_loadu_si256((const __m256i *) (xb.ql + 64 * h + 32));
                const __m256i qh = _mm256_loadu_si256((const __m256i *) (xb.qh + 32 * h));
                // runs of 64 values: (t = 0, 1) from the low nibbles, (t = 2, 3) from the high nibbles
                const __m512i low01 = _mm512_inserti64x4(_mm512_castsi256_si512(l0), l1, 1);
                const __m512i qh2   = _mm512_inserti64x4(_mm512_castsi256_si512(qh), _mm256_srli_epi16(qh, 2), 1);
                for (int t = 0; t < 2; ++t) {
                    const __m512i lo = t == 0 ? _mm512_and_si512(low01, m4) : _mm512_and_si512(_mm512_srli_epi16(low01, 4), m4);
                    const __m512i hi = _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(qh2, 4 * t), m3), 4);
                    const __m512i qx = _mm512_or_si512(lo, hi); // 0..63, the -32 taken off below
                    const __m512i qy = _mm512_loadu_si512((const void *) (y[i].qs + 128 * h + 64 * t));
                    const __m512i dot = _mm512_sub_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), qx, qy), scaled_sums(qy, 32));
                    const int k = 8 * h + 4 * t;
                    const __m128i sk = _mm_shuffle_epi8(scales, _mm_add_epi8(spread, _mm_set1_epi8((char) k)));
                    sumi = _mm512_add_epi32(sumi, _mm512_mullo_epi32(dot, _mm512_cvtepi8_epi32(sk)));
                }
            }
            acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(y[i].d * h2f(xb.d)), _mm512_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        s[(size_t) r * bs] = hsum_f32_16(acc[r]);
    }
}

} // namespace

namespace {

// q3_K as the AVX2 form computes it, with both halves of a block in one 512-bit register (bytes
// 0..31 the first half's codes, 32..63 the second's) and the AVX-512 steps that save work on each
// group of values: the code's high bit joins its field in one three-way logic step, the scales of a
// part come from one byte shuffle inside the 128-bit parts of the block's sixteen (placed there by one
// word permute per block; a word permute per part ran slower), and the pair multiply-add accumulates. Each
// block's sum is the same exact integer (16 times the block's), so the results are the AVX2 form's bits.

// Values 32t .. 32t + 31 of both halves (groups t and 4 + t) as unsigned codes 0..7 in place (times 1,
// 4, 16, 16 for t = 0..3; the high bit at bit P beside the field; the -4 of every code comes off once
// per block), against their activation codes, times the scales of groups 2t, 2t + 1 (first half) and
// 8 + 2t, 8 + 2t + 1 (second half), each times 16 over the code's factor: word t of 128-bit parts 0-3
// of scales. hm holds the high-bit bytes with the second half's bits 4..7 moved down to 0..3.
template <int t>
ZARN_BLOCK_INLINE __m512i q3_K_part_512(__m512i sum, __m512i q2, __m512i hm, __m512i scales, const int8_t * q8) {
    constexpr int P = t == 0 ? 2 : t == 1 ? 4 : 6;
    __m512i f;
    if constexpr (t == 0) {
        f = _mm512_and_si512(q2, _mm512_set1_epi8(0x03));
    } else if constexpr (t == 1) {
        f = _mm512_and_si512(q2, _mm512_set1_epi8(0x0C));
    } else if constexpr (t == 2) {
        f = _mm512_and_si512(q2, _mm512_set1_epi8(0x30));
    } else {
        f = _mm512_and_si512(_mm512_srli_epi16(q2, 2), _mm512_set1_epi8(0x30));
    }
    // bit t to bit P, a left shift inside each byte (16-bit shifts: the mask keeps the one bit)
    const __m512i hb = _mm512_slli_epi16(hm, P - t);
    // f | (hb & bit P)
    const __m512i u = _mm512_ternarylogic_epi32(f, hb, _mm512_set1_epi8((char) (1 << P)), 0xF8);
    const __m512i a = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) (q8 + 32 * t))),
                                         _mm256_loadu_si256((const __m256i *) (q8 + 128 + 32 * t)), 1);
    const __m512i p = _mm512_maddubs_epi16(u, a);
    return _mm512_dpwssd_epi32(sum, p, _mm512_shuffle_epi8(scales, _mm512_set1_epi16((short) (0x0100 * (2 * t + 1) + 2 * t))));
}

// 16 times the integer sum of one q3_K block against its partner, in 8 lanes.
ZARN_BLOCK_INLINE __m256i q3_K_block16_512(const block_q3_K & x, const block_q8_K & y) {
    // scale k: the low (k < 8) or high nibble of byte k mod 8 of the first two words, with bits
    // 2 (k / 4) and 2 (k / 4) + 1 of byte k mod 4 of the third as bits 4 and 5; in vector registers
    // (the same bytes by 64-bit words in general registers ran up to 7 % slower here; in the AVX2 form,
    // whose vector units are busier, they run faster)
    int32_t w2;
    memcpy(&w2, x.scales + 8, 4);
    const __m128i w01 = _mm_loadl_epi64((const __m128i *) x.scales);
    const __m128i nib = _mm_and_si128(_mm_unpacklo_epi64(w01, _mm_srli_epi16(w01, 4)), _mm_set1_epi8(0x0F));
    const __m128i top = _mm_and_si128(_mm_slli_epi32(_mm_srlv_epi32(_mm_set1_epi32(w2), _mm_setr_epi32(0, 2, 4, 6)), 4),
                                      _mm_set1_epi8(0x30));
    const __m256i sc = _mm256_cvtepi8_epi16(_mm_sub_epi8(_mm_or_si128(nib, top), _mm_set1_epi8(32)));
    // 16 * 4 * sum of scale_k * bsums[k]: the -4 that every code carries before its high bit is added
    const __m256i off = _mm256_slli_epi32(_mm256_madd_epi16(sc, _mm256_loadu_si256((const __m256i *) y.bsums)), 6);
    // 128-bit part p, word t: the scale of group 2t + p (p < 2) or 8 + 2t + p - 2, which part t of the
    // block multiplies in part p
    const __m512i scales = _mm512_permutexvar_epi16(
        _mm512_set_epi16(0, 0, 0, 0, 15, 13, 11, 9, 0, 0, 0, 0, 14, 12, 10, 8, 0, 0, 0, 0, 7, 5, 3, 1, 0, 0, 0, 0, 6, 4, 2, 0),
        _mm512_zextsi256_si512(_mm256_mullo_epi16(sc, _mm256_setr_epi16(16, 16, 4, 4, 1, 1, 1, 1, 16, 16, 4, 4, 1, 1, 1, 1))));
    const __m256i h = _mm256_loadu_si256((const __m256i *) x.hmask);
    const __m512i hm = _mm512_inserti64x4(_mm512_castsi256_si512(h), _mm256_srli_epi16(h, 4), 1);
    const __m512i q2 = _mm512_loadu_si512((const void *) x.qs);
    __m512i s = _mm512_setzero_si512();
    s = q3_K_part_512<0>(s, q2, hm, scales, y.qs);
    s = q3_K_part_512<1>(s, q2, hm, scales, y.qs);
    s = q3_K_part_512<2>(s, q2, hm, scales, y.qs);
    s = q3_K_part_512<3>(s, q2, hm, scales, y.qs);
    return _mm256_sub_epi32(_mm256_add_epi32(_mm512_castsi512_si256(s), _mm512_extracti64x4_epi64(s, 1)), off);
}

// Lane k: the sum of the lanes of vector k.
inline __m128i hsum_i32_8x4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    const __m256i abcd = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

} // namespace

// Four blocks a step, reduced and scaled as the AVX2 form does (see there).
void zarn_vec_dot_q3_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    __m128 acc = _mm_setzero_ps();
    int i = 0;
    for (; i + 3 < nb; i += 4) {
        prefetch_ahead<4 * sizeof(block_q3_K)>(x + i);
        const __m128i sums = hsum_i32_8x4(q3_K_block16_512(x[i], y[i]), q3_K_block16_512(x[i + 1], y[i + 1]),
                                          q3_K_block16_512(x[i + 2], y[i + 2]), q3_K_block16_512(x[i + 3], y[i + 3]));
        const __m128 dx = halves_4(&x[i].d, sizeof(block_q3_K));
        const __m128 dy = _mm_setr_ps(y[i].d, y[i + 1].d, y[i + 2].d, y[i + 3].d);
        acc = _mm_fmadd_ps(_mm_mul_ps(_mm_mul_ps(dy, dx), _mm_set1_ps(0.0625f)), _mm_cvtepi32_ps(sums), acc);
    }
    float sumf = hsum_f32_4(acc);
    for (; i < nb; ++i) {
        const int sumi = hsum_i32_8(q3_K_block16_512(x[i], y[i]));
        sumf = std::fma(y[i].d * h2f(x[i].d) * 0.0625f, (float) sumi, sumf);
    }
    *s = sumf;
}

#define ZARN_DOT_ROWS_ENTRIES_512(name)                                                                        \
    void zarn_vec_dot_##name##_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) { \
        name##_rows<1>(n, s, 0, vx, 0, vy);                                                                    \
    }                                                                                                          \
    void zarn_vec_dot3_##name##_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) { \
        name##_rows<3>(n, s, bs, x, bx, y);                                                                    \
    }
ZARN_DOT_ROWS_ENTRIES_512(q4_K_q8_K)
ZARN_DOT_ROWS_ENTRIES_512(q5_K_q8_K)
ZARN_DOT_ROWS_ENTRIES_512(q6_K_q8_K)
