// AVX2/FMA/F16C forms of the row kernels: the same lanes, accumulators and reduction trees as the
// generic forms, so the same bits.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "vec.h"
#include "vec-avx2.h"
#include "elem.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// (v0 + v1) + (v2 + v3) of each 4-lane half
inline void group_sums(__m256 v, float & g0, float & g1) {
    const __m256 h  = _mm256_hadd_ps(v, v);
    const __m256 hh = _mm256_hadd_ps(h, h);
    g0 = _mm256_cvtss_f32(hh);
    g1 = _mm256_cvtss_f32(_mm256_permute2f128_ps(hh, hh, 1));
}

// (s0 + s1) + (s2 + s3) of a 4-lane vector
inline float reduce4(__m128 s) {
    const __m128 h = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}


// R rows bx bytes apart against one y, walked together; each row with its own accumulators, in the
// one-row order.
template <int R>
void dot_f32_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const float * y = (const float *) vy;
    const float * x[R];
    __m256 p[R], q[R]; // accumulators 0 | 1 and 2 | 3 of each row
    for (int r = 0; r < R; r++) {
        x[r] = (const float *) ((const char *) vx + (size_t) r * bx);
        p[r] = q[r] = _mm256_setzero_ps();
    }
    const int np = n & ~15;
    for (int i = 0; i < np; i += 16) {
        const __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            p[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i),     y0, p[r]);
            q[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i + 8), y1, q[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        const __m256 t = _mm256_add_ps(p[r], q[r]);
        float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        for (int i = np; i < n; i++) {
            sum = std::fma(x[r][i], y[i], sum);
        }
        s[(size_t) r * bs] = sum;
    }
}

template <int R>
void dot_f16_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const zarn_fp16_t * y = (const zarn_fp16_t *) vy;
    const zarn_fp16_t * x[R];
    __m256 h[R][4];
    for (int r = 0; r < R; r++) {
        x[r] = (const zarn_fp16_t *) ((const char *) vx + (size_t) r * bx);
        h[r][0] = h[r][1] = h[r][2] = h[r][3] = _mm256_setzero_ps();
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32) {
        // 1 KiB on: a Zen 3 core read 0.90-0.97 of its bandwidth so against 0.82-0.84 asking 2 or 4 KiB on
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            _mm_prefetch((const char *) (x[r] + i) + 1024, _MM_HINT_T0);
        }
        // one widened activation vector live at a time: with all four, the twelve accumulators of
        // three rows no longer fit the registers and one goes through the stack every step
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            const __m256 yk = zarn_avx2_load_f16x8(y + i + 8 * k);
#pragma GCC unroll 4
            for (int r = 0; r < R; r++) {
                h[r][k] = _mm256_fmadd_ps(zarn_avx2_load_f16x8(x[r] + i + 8 * k), yk, h[r][k]);
            }
        }
    }
    for (int r = 0; r < R; r++) {
        const __m256 t = _mm256_add_ps(_mm256_add_ps(h[r][0], h[r][2]), _mm256_add_ps(h[r][1], h[r][3]));
        const float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        s[(size_t) r * bs] = zarn_vec_dot_f16_tail(np, n, sum, x[r], y);
    }
}

} // namespace

void zarn_vec_dot_f32_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    dot_f32_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_f32_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f32_rows<3>(n, s, bs, x, bx, y);
}

namespace {

// p + q of four rows bx bytes apart, np values each (a multiple of 16), the one-row form's two
// accumulators of each row
__attribute__((always_inline)) inline void dot4_f32_short(int np, const char * x, size_t bx, const float * y, __m256 & t0,
                                                          __m256 & t1, __m256 & t2, __m256 & t3) {
    const float * x0 = (const float *) x;
    const float * x1 = (const float *) (x + bx);
    const float * x2 = (const float *) (x + 2 * bx);
    const float * x3 = (const float *) (x + 3 * bx);
    __m256 p0 = _mm256_setzero_ps(), q0 = p0, p1 = p0, q1 = p0, p2 = p0, q2 = p0, p3 = p0, q3 = p0;
    for (int i = 0; i < np; i += 16) {
        const __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
        p0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i), y0, p0);
        q0 = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + i + 8), y1, q0);
        p1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i), y0, p1);
        q1 = _mm256_fmadd_ps(_mm256_loadu_ps(x1 + i + 8), y1, q1);
        p2 = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + i), y0, p2);
        q2 = _mm256_fmadd_ps(_mm256_loadu_ps(x2 + i + 8), y1, q2);
        p3 = _mm256_fmadd_ps(_mm256_loadu_ps(x3 + i), y0, p3);
        q3 = _mm256_fmadd_ps(_mm256_loadu_ps(x3 + i + 8), y1, q3);
    }
    t0 = _mm256_add_ps(p0, q0);
    t1 = _mm256_add_ps(p1, q1);
    t2 = _mm256_add_ps(p2, q2);
    t3 = _mm256_add_ps(p3, q3);
}

// rows k and k + 4 side by side, halves added
__attribute__((always_inline)) inline __m256 halves(__m256 a, __m256 b) {
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// The sums before the tail of eight rows bx bytes apart, np values each (a multiple of 16), in row
// order, each row with the one-row bits. Rows go four at a time (the accumulators of four rows and the
// sums of the four before fit the registers). The horizontal sums of the eight share their shuffles
// and adds: rows k and k + 4 side by side, halves added, then hadd pairs, which gives each row the
// one-row (s0 + s1) + (s2 + s3) of its halves' sum.
__attribute__((always_inline)) inline __m256 dot8_f32_short(int np, const char * x, size_t bx, const float * y) {
    __m256 t0, t1, t2, t3, t4, t5, t6, t7;
    dot4_f32_short(np, x, bx, y, t0, t1, t2, t3);
    dot4_f32_short(np, x + 4 * bx, bx, y, t4, t5, t6, t7);
    const __m256 v0 = halves(t0, t4), v1 = halves(t1, t5), v2 = halves(t2, t6), v3 = halves(t3, t7);
    return _mm256_hadd_ps(_mm256_hadd_ps(v0, v1), _mm256_hadd_ps(v2, v3));
}

} // namespace

void zarn_vec_dot_rows_add_f32_avx2(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                    const float * m) {
    const char * xr = (const char *) x;
    const int np = n & ~15;
    int64_t r = 0;
    // eight rows a pass in one stream: a product's chunk of short rows ends before the far-apart
    // streams of the three-row walk get going
    for (; np > 0 && r + 8 <= nrows; r += 8) {
        alignas(32) float s[8];
        _mm256_store_ps(s, dot8_f32_short(np, xr + (size_t) r * bx, bx, m));
        for (int k = 0; k < 8; k++) {
            const float * row = (const float *) (xr + (size_t) (r + k) * bx);
            float sum = s[k];
            for (int i = np; i < n; i++) {
                sum = std::fma(row[i], m[i], sum);
            }
            out[r + k] = in != nullptr ? in[r + k] + sum : sum;
        }
    }
    for (; r < nrows; r++) {
        float s = 0.0f;
        dot_f32_rows<1>(n, &s, 0, xr + (size_t) r * bx, 0, m);
        out[r] = in != nullptr ? in[r] + s : s;
    }
}

void zarn_vec_dot_rows_add_f16_avx2(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                    const float * m) {
    // rows of a multiple of 8 values, up to 64, widened a few at a time into f32 rows that the f32 form
    // sums with its bits; other lengths take the generic form
    if (n <= 0 || n % 8 != 0 || n > 64) {
        zarn_vec_dot_rows_add_f16_generic(n, nrows, out, in, x, bx, m);
        return;
    }
    constexpr int64_t k_rows = 48;
    alignas(32) float wide[k_rows * 64];
    const char * xr = (const char *) x;
    for (int64_t r0 = 0; r0 < nrows; r0 += k_rows) {
        const int64_t rows = nrows - r0 < k_rows ? nrows - r0 : k_rows;
        for (int64_t r = 0; r < rows; r++) {
            const zarn_fp16_t * h = (const zarn_fp16_t *) (xr + (size_t) (r0 + r) * bx);
            for (int i = 0; i < n; i += 8) {
                _mm256_store_ps(wide + r * n + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (h + i))));
            }
        }
        zarn_vec_dot_rows_add_f32_avx2(n, rows, out + r0, in + r0, wide, (size_t) n * sizeof(float), m);
    }
}

namespace {

template <typename T>
inline __m256 load8(const T * p) {
    if constexpr (sizeof(T) == sizeof(float)) {
        return _mm256_loadu_ps((const float *) p);
    } else {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
    }
}

// Four vectors of results a step, one chain of multiply-adds each.
template <typename T>
void mad_rows_add(int k, int64_t n, float * out, const float * in, const void * x, size_t bx, const float * m) {
    const char * xb = (const char *) x;
    int64_t j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int r = 0; r < k; r++) {
            const T * p = (const T *) (xb + (size_t) r * bx) + j;
            const __m256 mv = _mm256_set1_ps(m[r]);
            a0 = _mm256_fmadd_ps(load8(p), mv, a0);
            a1 = _mm256_fmadd_ps(load8(p + 8), mv, a1);
            a2 = _mm256_fmadd_ps(load8(p + 16), mv, a2);
            a3 = _mm256_fmadd_ps(load8(p + 24), mv, a3);
        }
        _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(in + j), a0));
        _mm256_storeu_ps(out + j + 8, _mm256_add_ps(_mm256_loadu_ps(in + j + 8), a1));
        _mm256_storeu_ps(out + j + 16, _mm256_add_ps(_mm256_loadu_ps(in + j + 16), a2));
        _mm256_storeu_ps(out + j + 24, _mm256_add_ps(_mm256_loadu_ps(in + j + 24), a3));
    }
    if (j < n) {
        // the last results by the generic form: the same bits, each lane alone
        const T * rest = (const T *) xb + j;
        if constexpr (sizeof(T) == sizeof(float)) {
            zarn_vec_mad_rows_add_f32_generic(k, n - j, out + j, in + j, rest, bx, m);
        } else {
            zarn_vec_mad_rows_add_f16_generic(k, n - j, out + j, in + j, rest, bx, m);
        }
    }
}

} // namespace

void zarn_vec_mad_rows_add_f32_avx2(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                    const float * m) {
    mad_rows_add<float>(k, n, out, in, x, bx, m);
}

void zarn_vec_mad_rows_add_f16_avx2(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                    const float * m) {
    mad_rows_add<zarn_fp16_t>(k, n, out, in, x, bx, m);
}

float zarn_vec_max_f32_avx2(int n, const float * x, bool * has_nan) {
    __m256 mv  = _mm256_set1_ps(-INFINITY);
    __m256 nan = _mm256_setzero_ps();
    int    k   = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_loadu_ps(x + k);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        mv  = _mm256_max_ps(v, mv);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, mv);
    float m = -INFINITY;
    for (const float l : lanes) {
        m = l > m ? l : m;
    }
    bool tail_nan = false;
    const float t = zarn_vec_max_f32_generic(n - k, x + k, &tail_nan);
    *has_nan = tail_nan || _mm256_movemask_ps(nan) != 0;
    return t > m ? t : m;
}

int64_t zarn_vec_last_equal_f32_avx2(int64_t n, const float * x, float m) {
    const __m256 mv = _mm256_set1_ps(m);
    int64_t k = n;
    for (; k >= 8; k -= 8) {
        const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + k - 8), mv, _CMP_EQ_OQ));
        if (eq != 0) {
            return k - 8 + (31 - __builtin_clz((unsigned) eq));
        }
    }
    return zarn_vec_last_equal_f32_generic(k, x, m);
}

void zarn_vec_dot_f16_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    dot_f16_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_f16_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f16_rows<3>(n, s, bs, x, bx, y);
}

float zarn_vec_ssm_scan_row_f32_avx2(int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                     const float * C) {
    const int np = n / 16 * 16;
    const __m256 vda = _mm256_set1_ps(dA);
    const __m256 vxd = _mm256_set1_ps(x_dt);
    // lanes of a: sums 0 and 1 of the generic form, of b: sums 2 and 3
    __m256 a = _mm256_setzero_ps();
    __m256 b = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 16) {
        const __m256 s_lo = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), vda), _mm256_mul_ps(_mm256_loadu_ps(B + i), vxd));
        const __m256 s_hi =
            _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s0 + i + 8), vda), _mm256_mul_ps(_mm256_loadu_ps(B + i + 8), vxd));
        _mm256_storeu_ps(s_out + i, s_lo);
        _mm256_storeu_ps(s_out + i + 8, s_hi);
        a = _mm256_fmadd_ps(s_lo, _mm256_loadu_ps(C + i), a);
        b = _mm256_fmadd_ps(s_hi, _mm256_loadu_ps(C + i + 8), b);
    }
    // (sum 0 + sum 2) + (sum 1 + sum 3) per lane, then (l0 + l1) + (l2 + l3)
    const __m256 t    = _mm256_add_ps(a, b);
    const __m128 lane = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    float l[4];
    _mm_storeu_ps(l, lane);
    const float sum = (l[0] + l[1]) + (l[2] + l[3]);
    return zarn_vec_ssm_scan_row_tail_f32(np, n, s_out, s0, dA, B, x_dt, C, sum);
}

// the row kernel row by row: a decode step's state streams from memory at about the rate of an in-place
// scale of the same bytes this way; pairs of rows sharing the loads of B and C and asking for the
// state 2 KB ahead (as the AVX-512 form does) measured no faster here
void zarn_vec_ssm_scan_rows_f32_avx2(int n, int n_rows, int n_t, float * s_out, const float * s0, const float * dA,
                                     const float * dt, const float * x, size_t x_stride, const float * B, size_t b_stride,
                                     const float * C, size_t c_stride, float * y, size_t y_stride, size_t xy_row) {
    zarn_vec_ssm_scan_rows_by_row<zarn_vec_ssm_scan_row_f32_avx2>(n, n_rows, n_t, s_out, s0, dA, dt, x, x_stride, B, b_stride, C,
        c_stride, y, y_stride, xy_row);
}

void zarn_vec_ssm_conv4_step_f32_avx2(int n, float * y, float * window, const float * prev, const float * w, const float * x) {
    // eight channels a step: their taps (four per channel, in a row) and windows (three per channel)
    // transposed in registers by whole-vector permutes (the generic vectors' shuffles of sixteen lanes
    // become one move per value on this target)
    const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // lane l of column k is value 3 l + k of the eight channels' 24: lane (3 l + k) mod 8 of one of the
    // three vectors
    const __m256i col0 = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i col1 = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
    const __m256i col2 = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
    const __m256i xw0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
    const __m256i xw1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
    const __m256i xw2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const float * wj = w + 4 * j;
        const __m256 r0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(wj), pairs);
        const __m256 r1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(wj + 8), pairs);
        const __m256 r2 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(wj + 16), pairs);
        const __m256 r3 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(wj + 24), pairs);
        // each rq now holds its two channels' taps as pairs, tap by tap: a 4 x 4 transpose of the pairs
        const __m256 a = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(r0), _mm256_castps_pd(r1)));
        const __m256 b = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(r0), _mm256_castps_pd(r1)));
        const __m256 c = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(r2), _mm256_castps_pd(r3)));
        const __m256 d = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(r2), _mm256_castps_pd(r3)));
        const __m256 t0 = _mm256_permute2f128_ps(a, c, 0x20), t1 = _mm256_permute2f128_ps(b, d, 0x20);
        const __m256 t2 = _mm256_permute2f128_ps(a, c, 0x31), t3 = _mm256_permute2f128_ps(b, d, 0x31);
        const float * pj = prev + 3 * j;
        const __m256 p0 = _mm256_loadu_ps(pj), p1 = _mm256_loadu_ps(pj + 8), p2 = _mm256_loadu_ps(pj + 16);
        const __m256 xv = _mm256_loadu_ps(x + j);
        // column 0: lanes 0-2 from p0, 3-5 from p1, 6-7 from p2; column 1: 0-2, 3-4, 5-7; column 2: 0-1, 2-4, 5-7
        const __m256 s0 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(p0, col0), _mm256_permutevar8x32_ps(p1, col0), 0x38),
                                          _mm256_permutevar8x32_ps(p2, col0), 0xC0);
        const __m256 s1 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(p0, col1), _mm256_permutevar8x32_ps(p1, col1), 0x18),
                                          _mm256_permutevar8x32_ps(p2, col1), 0xE0);
        const __m256 s2 = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(p0, col2), _mm256_permutevar8x32_ps(p1, col2), 0x1C),
                                          _mm256_permutevar8x32_ps(p2, col2), 0xE0);
        if (window != nullptr) {
            // value i of the next window is value i + 1 of the 24, or x of its channel where i = 3 l + 2
            const __m256 q0 = _mm256_permutevar8x32_ps(p0, next), q1 = _mm256_permutevar8x32_ps(p1, next);
            const __m256 q2 = _mm256_permutevar8x32_ps(p2, next);
            const __m256 n0 = _mm256_blend_ps(_mm256_blend_ps(q0, q1, 0x80), _mm256_permutevar8x32_ps(xv, xw0), 0x24);
            const __m256 n1 = _mm256_blend_ps(_mm256_blend_ps(q1, q2, 0x80), _mm256_permutevar8x32_ps(xv, xw1), 0x49);
            const __m256 n2 = _mm256_blend_ps(q2, _mm256_permutevar8x32_ps(xv, xw2), 0x92);
            float * wn = window + 3 * j;
            _mm256_storeu_ps(wn, n0);
            _mm256_storeu_ps(wn + 8, n1);
            _mm256_storeu_ps(wn + 16, n2);
        }
        __m256 acc = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(s0, t0));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(s1, t1));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(s2, t2));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(xv, t3));
        _mm256_storeu_ps(y + j, acc);
    }
    zarn_vec_ssm_conv4_step_f32_generic(n - j, y + j, window != nullptr ? window + 3 * j : nullptr, prev + 3 * j, w + 4 * j, x + j);
}

namespace {

// RM rows of O by NV vectors of 8 columns (the last one masked by last unless Full) held in registers
// through k: a masked load of B at every step where no lane is masked cost a tenth of the tile.
template <int RM, int NV, bool Full>
void mm_acc_tile(int k, const float * A, size_t lda, const float * Bm, size_t ldb, float * O, size_t ldo, __m256i last) {
    __m256 acc[RM][NV];
#pragma GCC unroll 6
    for (int r = 0; r < RM; r++) {
#pragma GCC unroll 3
        for (int v = 0; v < NV; v++) {
            acc[r][v] = !Full && v + 1 == NV ? _mm256_maskload_ps(O + r * ldo + 8 * v, last) : _mm256_loadu_ps(O + r * ldo + 8 * v);
        }
    }
    for (int kk = 0; kk < k; kk++) {
        __m256 b[NV];
#pragma GCC unroll 3
        for (int v = 0; v < NV; v++) {
            b[v] = !Full && v + 1 == NV ? _mm256_maskload_ps(Bm + kk * ldb + 8 * v, last) : _mm256_loadu_ps(Bm + kk * ldb + 8 * v);
        }
#pragma GCC unroll 6
        for (int r = 0; r < RM; r++) {
            const __m256 a = _mm256_broadcast_ss(A + r * lda + kk);
#pragma GCC unroll 3
            for (int v = 0; v < NV; v++) {
                acc[r][v] = _mm256_fmadd_ps(a, b[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < RM; r++) {
#pragma GCC unroll 3
        for (int v = 0; v < NV; v++) {
            if (!Full && v + 1 == NV) {
                _mm256_maskstore_ps(O + r * ldo + 8 * v, last, acc[r][v]);
            } else {
                _mm256_storeu_ps(O + r * ldo + 8 * v, acc[r][v]);
            }
        }
    }
}

template <int NV, bool Full>
void mm_acc_rows(int m, int k, const float * A, size_t lda, const float * Bm, size_t ldb, float * O, size_t ldo, __m256i last) {
    // up to 12 accumulators, the NV vectors of B and a broadcast in the 16 registers. Six rows by two
    // vectors take the chunked scan's blocks of six rows in one tile: four by three left a tile of two
    // rows, whose six chains of multiply-adds cannot cover the latency of the two pipes
    constexpr int RM = 6;
    int r = 0;
    for (; r + RM <= m; r += RM) {
        mm_acc_tile<RM, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last);
    }
    switch (m - r) {
        case 5: mm_acc_tile<5, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 4: mm_acc_tile<4, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 3: mm_acc_tile<3, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 2: mm_acc_tile<2, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 1: mm_acc_tile<1, NV, Full>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        default: break;
    }
}

} // namespace

void zarn_vec_mm_acc_f32_avx2(int m, int k, int n, const float * A, size_t lda, const float * Bm, size_t ldb, float * O,
                              size_t ldo) {
    // blocks of 16 columns (the last one may be 8 or fewer): a block's rows of Bm are read once per
    // tile of six rows
    for (int j = 0; j < n; j += 16) {
        const int w  = std::min(16, n - j);
        const int nv = (w + 7) / 8;
        const int rest = w - 8 * (nv - 1); // lanes of the last vector
        const __m256i last = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        if (w == 16) {
            mm_acc_rows<2, true>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last);
        } else if (nv == 2) {
            mm_acc_rows<2, false>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last);
        } else {
            mm_acc_rows<1, false>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last);
        }
    }
}

namespace {

// The columns of an 8 x 8 block of floats, rows p + 16 i: col[l] holds value l of each row.
inline void transpose8(const float * p, __m256 * col) {
    __m256 r[8];
    for (int i = 0; i < 8; i++) {
        r[i] = _mm256_load_ps(p + 16 * i);
    }
    zarn::cpu::transpose8x8(r, col);
}

// The generic sums of the sixteen lanes of 8 rows (acc + 16 j for row j), from +0 lane by lane in order.
inline __m256 delta_lane_sums8(const float * acc) {
    __m256 col[16];
    transpose8(acc, col);
    transpose8(acc + 8, col + 8);
    __m256 sum = _mm256_setzero_ps();
    for (int l = 0; l < 16; l++) {
        sum = _mm256_add_ps(sum, col[l]);
    }
    return sum;
}

// How many rows ahead the decay asks for the state: a decoded token's state comes from memory and its
// rows take about as long to compute as to read, so the hardware prefetcher alone keeps too close.
constexpr int k_delta_ahead = 16;

// NR rows from row r: decayed into out, their lane sums of the products with k to acc (row r + j at
// 16 ((r + j) mod 16)); the rows k_delta_ahead on asked for where they are below `reach`
template <int NR>
void delta_decay(int n, const float * in, float * out, const float * dec, const float * k, float * acc, int r, int reach) {
    const float * ir = in + (size_t) r * n;
    float *       orow = out + (size_t) r * n;
    __m256 lo[NR], hi[NR];
    for (int j = 0; j < NR; j++) {
        lo[j] = hi[j] = _mm256_setzero_ps();
    }
    const bool ahead = r + NR - 1 + k_delta_ahead < reach;
    for (int i = 0; i < n; i += 16) {
        const __m256 d0 = _mm256_loadu_ps(dec + i), d1 = _mm256_loadu_ps(dec + i + 8);
        const __m256 k0 = _mm256_loadu_ps(k + i), k1 = _mm256_loadu_ps(k + i + 8);
        for (int j = 0; j < NR; j++) {
            const float * ij = ir + (size_t) j * n + i;
            float *       oj = orow + (size_t) j * n + i;
            if (ahead) {
                _mm_prefetch((const char *) (ij + (size_t) k_delta_ahead * n), _MM_HINT_T0);
            }
            const __m256 x0 = _mm256_mul_ps(_mm256_loadu_ps(ij), d0), x1 = _mm256_mul_ps(_mm256_loadu_ps(ij + 8), d1);
            _mm256_storeu_ps(oj, x0);
            _mm256_storeu_ps(oj + 8, x1);
            lo[j] = _mm256_fmadd_ps(x0, k0, lo[j]);
            hi[j] = _mm256_fmadd_ps(x1, k1, hi[j]);
        }
    }
    for (int j = 0; j < NR; j++) {
        _mm256_store_ps(acc + 16 * ((r + j) % 16), lo[j]);
        _mm256_store_ps(acc + 16 * ((r + j) % 16) + 8, hi[j]);
    }
}

// NR rows from row r corrected along k by their dd, their lane sums of the products with q to acc
template <int NR>
void delta_correct(int n, float * out, const float * k, const float * q, const float * dd, float * acc, int r) {
    float * orow = out + (size_t) r * n;
    __m256 lo[NR], hi[NR], d[NR];
    for (int j = 0; j < NR; j++) {
        lo[j] = hi[j] = _mm256_setzero_ps();
        d[j] = _mm256_set1_ps(dd[(r + j) % 16]);
    }
    for (int i = 0; i < n; i += 16) {
        const __m256 k0 = _mm256_loadu_ps(k + i), k1 = _mm256_loadu_ps(k + i + 8);
        const __m256 q0 = _mm256_loadu_ps(q + i), q1 = _mm256_loadu_ps(q + i + 8);
        for (int j = 0; j < NR; j++) {
            float * oj = orow + (size_t) j * n + i;
            const __m256 x0 = _mm256_fmadd_ps(k0, d[j], _mm256_loadu_ps(oj));
            const __m256 x1 = _mm256_fmadd_ps(k1, d[j], _mm256_loadu_ps(oj + 8));
            _mm256_storeu_ps(oj, x0);
            _mm256_storeu_ps(oj + 8, x1);
            lo[j] = _mm256_fmadd_ps(x0, q0, lo[j]);
            hi[j] = _mm256_fmadd_ps(x1, q1, hi[j]);
        }
    }
    for (int j = 0; j < NR; j++) {
        _mm256_store_ps(acc + 16 * ((r + j) % 16), lo[j]);
        _mm256_store_ps(acc + 16 * ((r + j) % 16) + 8, hi[j]);
    }
}

} // namespace

// Rows in blocks of sixteen, two at a time on the decay and the correction (two chains of multiply-adds
// in flight); each row's decayed values go to its out row, which the correction then reads, so in may
// be out and the scratch row goes unused.
void zarn_vec_delta_rows_f32_avx2(int n, int n_rows, int ahead_rows, const float * in, float * out, float * row, const float * dec,
                                  const float * k, const float * q, const float * v, float beta, float f, float * y) {
    if (n % 16 != 0) {
        zarn_vec_delta_rows_f32_generic(n, n_rows, ahead_rows, in, out, row, dec, k, q, v, beta, f, y);
        return;
    }
    alignas(32) float acc[16 * 16] = {};
    alignas(32) float dd[16] = {};
    const int reach = n_rows + std::max(0, ahead_rows);
    for (int r0 = 0; r0 < n_rows; r0 += 16) {
        const int nr = std::min(16, n_rows - r0);
        int r = 0;
        for (; r + 2 <= nr; r += 2) {
            delta_decay<2>(n, in, out, dec, k, acc, r0 + r, reach);
        }
        for (; r < nr; r++) {
            delta_decay<1>(n, in, out, dec, k, acc, r0 + r, reach);
        }
        const __m256 vb = _mm256_set1_ps(beta);
        for (int h = 0; h < 2; h++) {
            alignas(32) float vr[8] = {};
            for (int j = 0; j < 8 && 8 * h + j < nr; j++) {
                vr[j] = v[r0 + 8 * h + j];
            }
            _mm256_store_ps(dd + 8 * h, _mm256_mul_ps(vb, _mm256_sub_ps(_mm256_load_ps(vr), delta_lane_sums8(acc + 128 * h))));
        }
        for (r = 0; r + 2 <= nr; r += 2) {
            delta_correct<2>(n, out, k, q, dd, acc, r0 + r);
        }
        for (; r < nr; r++) {
            delta_correct<1>(n, out, k, q, dd, acc, r0 + r);
        }
        const __m256 vf = _mm256_set1_ps(f);
        for (int h = 0; h < 2 && 8 * h < nr; h++) {
            alignas(32) float yr[8];
            _mm256_store_ps(yr, _mm256_mul_ps(vf, delta_lane_sums8(acc + 128 * h)));
            for (int j = 0; j < 8 && 8 * h + j < nr; j++) {
                y[r0 + 8 * h + j] = yr[j];
            }
        }
    }
    (void) row;
}

void zarn_vec_silu_f32_avx2(int n, float * y, const float * x) {
    const int ng = n & ~3;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 neg = _mm256_castsi256_ps(_mm256_set1_epi32((int) 0x80000000));
    int i = 0;
    for (; i + 7 < ng; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, zarn_avx2_exp_lanes(_mm256_xor_ps(v, neg)))));
    }
    zarn_vec_silu_f32_generic(n - i, y + i, x + i);
}

void zarn_vec_sigmoid_f32_avx2(int n, float * y, const float * x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 neg = _mm256_castsi256_ps(_mm256_set1_epi32((int) 0x80000000));
    int i = 0;
    for (; i + 7 < n; i += 8) {
        const __m256 e = zarn_avx2_exp_lanes(_mm256_xor_ps(_mm256_loadu_ps(x + i), neg));
        _mm256_storeu_ps(y + i, _mm256_div_ps(one, _mm256_add_ps(e, one)));
    }
    zarn_vec_sigmoid_f32_generic(n - i, y + i, x + i);
}

void zarn_vec_exp_f32_avx2(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 7 < n; i += 8) {
        _mm256_storeu_ps(y + i, zarn_avx2_exp_lanes(_mm256_loadu_ps(x + i)));
    }
    zarn_vec_exp_f32_generic(n - i, y + i, x + i);
}

void zarn_vec_swiglu_f32_avx2(int n, float * y, const float * x, const float * g) {
    const int ng = n & ~3;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 neg = _mm256_castsi256_ps(_mm256_set1_epi32((int) 0x80000000));
    int i = 0;
    for (; i + 7 < ng; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 silu = _mm256_div_ps(v, _mm256_add_ps(one, zarn_avx2_exp_lanes(_mm256_xor_ps(v, neg))));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(g + i), silu));
    }
    zarn_vec_swiglu_f32_generic(n - i, y + i, x + i, g + i);
}

double zarn_vec_cvar_f32_avx2(int n, float * y, const float * x, float mean) {
    const __m256 vm = _mm256_set1_ps(mean);
    double d = 0.0;
    int i = 0;
    for (; i + 7 < n; i += 8) {
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), vm);
        _mm256_storeu_ps(y + i, v);
        float g0, g1;
        group_sums(_mm256_mul_ps(v, v), g0, g1);
        d += (double) g0;
        d += (double) g1;
    }
    return zarn_vec_cvar_tail_f32(n - i, y + i, x + i, mean, d) / n;
}

double zarn_vec_soft_max_f32_avx2(int n, float * y, const float * x, float max) {
    const __m256 vm = _mm256_set1_ps(max);
    double d = 0.0;
    int i = 0;
    for (; i + 7 < n; i += 8) {
        const __m256 v = zarn_avx2_exp_lanes(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm));
        _mm256_storeu_ps(y + i, v);
        float g0, g1;
        group_sums(v, g0, g1);
        d += (double) g0;
        d += (double) g1;
    }
    return zarn_vec_soft_max_tail_f32(n - i, y + i, x + i, max, d);
}

// ---------------------------------------------------------------------------------------------
// Row conversions (the same bits as the generic forms; NaNs go the scalar way)

namespace {

inline bool ranges_overlap(const void * a, size_t a_bytes, const void * b, size_t b_bytes) {
    const uintptr_t a0 = (uintptr_t) a, b0 = (uintptr_t) b;
    return a0 < b0 + b_bytes && b0 < a0 + a_bytes;
}

} // namespace

void zarn_cpu_fp32_to_fp16_avx2(const float * x, zarn_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // the hardware keeps NaN payloads; NaNs must become 0x7E00 with their sign
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) {
            for (int j = 0; j < 8; j++) {
                y[i + j] = zarn_fp32_to_fp16(x[i + j]);
            }
            continue;
        }
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    zarn_cpu_fp32_to_fp16_generic(x + i, y + i, n - i);
}

void zarn_cpu_fp16_to_fp32_avx2(const zarn_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128((const __m128i *) (x + i));
        // NaN patterns go through the exact table so their payloads stay as they are; infinities (a
        // mask's hidden keys) widen exactly in the hardware: with them a masked row went element by element
        const __m128i mag = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(mag, _mm_set1_epi16(0x7C00))) != 0) {
            for (int j = 0; j < 8; j++) {
                y[i + j] = zarn_fp16_to_fp32(x[i + j]);
            }
            continue;
        }
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    zarn_cpu_fp16_to_fp32_generic(x + i, y + i, n - i);
}

void zarn_cpu_fp32_to_bf16_avx2(const float * x, zarn_bf16_t * y, int64_t n) {
    int64_t i = 0;
    if (n >= 8 && !ranges_overlap(x, (size_t) n * 4, y, (size_t) n * 2)) {
        for (; i + 8 <= n; i += 8) {
            const __m256i u     = _mm256_loadu_si256((const __m256i *) (x + i));
            const __m256i abs   = _mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF));
            const __m256i isnan = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(0x7F800000));
            const __m256i odd   = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
            const __m256i rnd   = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF))), 16);
            const __m256i qnan  = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(64));
            const __m256i r     = _mm256_blendv_epi8(rnd, qnan, isnan);
            // 32-bit lanes hold 16-bit results: pack without saturation effects (values < 65536)
            const __m128i lo = _mm256_castsi256_si128(r);
            const __m128i hi = _mm256_extracti128_si256(r, 1);
            _mm_storeu_si128((__m128i *) (y + i), _mm_packus_epi32(lo, hi));
        }
    }
    zarn_cpu_fp32_to_bf16_generic(x + i, y + i, n - i);
}

void zarn_cpu_bf16_to_fp32_avx2(const zarn_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    if (n >= 32 && !ranges_overlap(x, (size_t) n * 2, y, (size_t) n * 4)) {
        for (; i + 8 <= n; i += 8) {
            const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) (x + i)));
            _mm256_storeu_si256((__m256i *) (y + i), _mm256_slli_epi32(h, 16));
        }
    }
    zarn_cpu_bf16_to_fp32_generic(x + i, y + i, n - i);
}

// ---------------------------------------------------------------------------------------------
// bf16 dot product: widened exactly, products in f32 lanes, sums in f64 lanes. Sixteen values a step,
// widened by interleaving with zeros (x and y share the lane order, so the pairs stay matched), four
// f64 accumulators so that the additions' latency stays hidden.

namespace {

template <int R>
void dot_bf16_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const zarn_bf16_t * y = (const zarn_bf16_t *) vy;
    const zarn_bf16_t * x[R];
    const __m256i zero = _mm256_setzero_si256();
    __m256d a[R][4];
    for (int r = 0; r < R; r++) {
        x[r] = (const zarn_bf16_t *) ((const char *) vx + (size_t) r * bx);
        a[r][0] = a[r][1] = a[r][2] = a[r][3] = _mm256_setzero_pd();
    }
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i yv = _mm256_loadu_si256((const __m256i *) (y + i));
        const __m256 yl = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, yv));
        const __m256 yh = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, yv));
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            _mm_prefetch((const char *) (x[r] + i) + 2048, _MM_HINT_T0);
            const __m256i xv = _mm256_loadu_si256((const __m256i *) (x[r] + i));
            const __m256 pl = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, xv)), yl);
            const __m256 ph = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, xv)), yh);
            a[r][0] = _mm256_add_pd(a[r][0], _mm256_cvtps_pd(_mm256_castps256_ps128(pl)));
            a[r][1] = _mm256_add_pd(a[r][1], _mm256_cvtps_pd(_mm256_extractf128_ps(pl, 1)));
            a[r][2] = _mm256_add_pd(a[r][2], _mm256_cvtps_pd(_mm256_castps256_ps128(ph)));
            a[r][3] = _mm256_add_pd(a[r][3], _mm256_cvtps_pd(_mm256_extractf128_ps(ph, 1)));
        }
    }
    for (int r = 0; r < R; r++) {
        double lanes[4];
        _mm256_storeu_pd(lanes, _mm256_add_pd(_mm256_add_pd(a[r][0], a[r][1]), _mm256_add_pd(a[r][2], a[r][3])));
        const double d = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        s[(size_t) r * bs] = (float) zarn_vec_dot_bf16_tail(n - i, x[r] + i, y + i, d);
    }
}

} // namespace

void zarn_vec_dot_bf16_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_bf16_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_bf16_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_bf16_rows<3>(n, s, bs, x, bx, y);
}

namespace {

// The generic fold of sixteen lanes (lo: lanes 0-7, hi: 8-15): (l + (8 + l)) + ((4 + l) + (12 + l)),
// then the four in pairs.
inline float wkv7_fold(__m256 lo, __m256 hi) {
    const __m256 u = _mm256_add_ps(lo, hi);
    return reduce4(_mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1)));
}

} // namespace

void zarn_vec_wkv7_rows_f32_avx2(int S, int n_rows, float * y, float * s_out, const float * s_in, const float * r,
                                 const float * w, const float * k, const float * v, const float * a, const float * b) {
    for (int i = 0; i < n_rows; i++) {
        const float * sin  = s_in + (size_t) i * S;
        float *       sout = s_out + (size_t) i * S;
        __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
        for (int j = 0; j < S; j += 16) {
            lo = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(sin + j), lo);
            hi = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(sin + j + 8), hi);
        }
        const __m256 sa = _mm256_set1_ps(wkv7_fold(lo, hi));
        const __m256 vi = _mm256_set1_ps(v[i]);
        lo = hi = _mm256_setzero_ps();
        for (int j = 0; j < S; j += 16) {
            const __m256 n0 = _mm256_fmadd_ps(_mm256_loadu_ps(b + j), sa,
                                              _mm256_fmadd_ps(_mm256_loadu_ps(sin + j), _mm256_loadu_ps(w + j),
                                                              _mm256_mul_ps(_mm256_loadu_ps(k + j), vi)));
            const __m256 n1 = _mm256_fmadd_ps(_mm256_loadu_ps(b + j + 8), sa,
                                              _mm256_fmadd_ps(_mm256_loadu_ps(sin + j + 8), _mm256_loadu_ps(w + j + 8),
                                                              _mm256_mul_ps(_mm256_loadu_ps(k + j + 8), vi)));
            lo = _mm256_fmadd_ps(_mm256_loadu_ps(r + j), n0, lo);
            hi = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 8), n1, hi);
            _mm256_storeu_ps(sout + j, n0);
            _mm256_storeu_ps(sout + j + 8, n1);
        }
        y[i] = wkv7_fold(lo, hi);
    }
}

namespace {

// The generic fold of sixteen lane sums, each a vector over 8 rows: the same sums for every row at once.
inline __m256 wkv7_fold_rows(const __m256 * acc) {
    __m256 h[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; l++) {
        h[l] = _mm256_add_ps(acc[l], acc[8 + l]);
    }
#pragma GCC unroll 4
    for (int l = 0; l < 4; l++) {
        h[l] = _mm256_add_ps(h[l], h[4 + l]);
    }
    return _mm256_add_ps(_mm256_add_ps(h[0], h[1]), _mm256_add_ps(h[2], h[3]));
}

// the largest head held by columns, the padding of a column (a head of 64 would put columns 16 apart
// 4 KiB apart, where a load waits on an unrelated store), the shortest run worth turning the state over
// twice, and how many tokens ahead the input rows are fetched
constexpr int k_wkv7_cols_max        = 128;
constexpr int k_wkv7_cols_pad        = 16;
constexpr int k_wkv7_cols_min_tokens = 4;
constexpr int k_wkv7_ahead           = 4;

// One token on NG blocks of 8 rows of the state held by columns (c's first NG blocks), sa their sums of
// a times the state; with NEXT also the next token's sums of its a (an) times the new state, as the new
// columns leave the registers: the same products in the same order as a pass of their own over the
// stored state. A column's five values are broadcast once for all the blocks; each block's sixteen lane
// sums are kept aside and folded at the end.
template <bool NEXT, int NG>
inline void wkv7_cols_token(int nb, float * c, size_t ld, __m256 * sa, const float * vt, const float * rt, const float * wt,
                            const float * kt, const float * bt, const float * an, float * yo) {
    alignas(32) float lanes_y[NG][16][8], lanes_s[NG][16][8];
    __m256 sg[NG], vi[NG];
#pragma GCC unroll 4
    for (int G = 0; G < NG; G++) {
        sg[G] = sa[G];
        vi[G] = _mm256_loadu_ps(vt + 8 * G);
    }
    for (int l = 0; l < 16; l++) {
        __m256 ay[NG], as[NG];
#pragma GCC unroll 4
        for (int G = 0; G < NG; G++) {
            ay[G] = _mm256_setzero_ps();
            as[G] = _mm256_setzero_ps();
        }
        for (int q = 0; q < nb; q++) {
            const int j = 16 * q + l;
            const __m256 bj = _mm256_broadcast_ss(bt + j), wj = _mm256_broadcast_ss(wt + j), kj = _mm256_broadcast_ss(kt + j);
            const __m256 rj = _mm256_broadcast_ss(rt + j);
            float * cj = c + (size_t) j * ld;
#pragma GCC unroll 4
            for (int G = 0; G < NG; G++) {
                const __m256 n = _mm256_fmadd_ps(bj, sg[G], _mm256_fmadd_ps(_mm256_load_ps(cj + 8 * G), wj, _mm256_mul_ps(kj, vi[G])));
                _mm256_store_ps(cj + 8 * G, n);
                ay[G] = _mm256_fmadd_ps(rj, n, ay[G]);
                if (NEXT) {
                    as[G] = _mm256_fmadd_ps(_mm256_broadcast_ss(an + j), n, as[G]);
                }
            }
        }
#pragma GCC unroll 4
        for (int G = 0; G < NG; G++) {
            _mm256_store_ps(lanes_y[G][l], ay[G]);
            if (NEXT) {
                _mm256_store_ps(lanes_s[G][l], as[G]);
            }
        }
    }
#pragma GCC unroll 4
    for (int G = 0; G < NG; G++) {
        __m256 acc[16];
#pragma GCC unroll 16
        for (int l = 0; l < 16; l++) {
            acc[l] = _mm256_load_ps(lanes_y[G][l]);
        }
        _mm256_storeu_ps(yo + 8 * G, wkv7_fold_rows(acc));
        if (NEXT) {
#pragma GCC unroll 16
            for (int l = 0; l < 16; l++) {
                acc[l] = _mm256_load_ps(lanes_s[G][l]);
            }
            sa[G] = wkv7_fold_rows(acc);
        }
    }
}

// A run of tokens on n_rows rows of the state held by columns: cols + j * ld holds column j (row i at
// lane i). Rows go 8 at a time, with each of the generic's 16 lane sums a vector of its own. Each
// token's sums of a times the state come from the token before it, as it writes the state, so the
// state is read once a token.
void wkv7_tokens_cols(int S, int n_rows, int n_t, size_t stride, float * cols, size_t ld, float * y, const float * r,
                      const float * w, const float * k, const float * v, const float * a, const float * b) {
    const int nb = S / 16, ng = n_rows / 8;
    __m256 sa[k_wkv7_cols_max / 8];
    for (int g = 0; g < ng; g++) {
        const float * c = cols + 8 * g;
        alignas(32) float lanes[16][8];
        // one lane sum at a time: sixteen accumulators and a broadcast would not fit the registers
        for (int l = 0; l < 16; l++) {
            __m256 acc = _mm256_setzero_ps();
            for (int q = 0; q < nb; q++) {
                const int j = 16 * q + l;
                acc = _mm256_fmadd_ps(_mm256_broadcast_ss(a + j), _mm256_load_ps(c + (size_t) j * ld), acc);
            }
            _mm256_store_ps(lanes[l], acc);
        }
        __m256 acc[16];
        for (int l = 0; l < 16; l++) {
            acc[l] = _mm256_load_ps(lanes[l]);
        }
        sa[g] = wkv7_fold_rows(acc);
    }
    for (int t = 0; t < n_t; t++) {
        const size_t o = (size_t) t * stride;
        const float * rt = r + o, * wt = w + o, * kt = k + o, * vt = v + o, * bt = b + o;
        // a token's rows lie a model width apart, each on a page of its own: the hardware fetches none
        // of them ahead, so the rows of a later token are asked for now, its output row too
        if (t + k_wkv7_ahead < n_t) {
            const size_t oa = (size_t) (t + k_wkv7_ahead) * stride;
            for (const float * p : { r, w, k, v, a, b, (const float *) y }) {
                for (int q = 0; q < nb; q++) {
                    _mm_prefetch((const char *) (p + oa + 16 * q), _MM_HINT_T1);
                }
            }
        }
        const bool next = t + 1 < n_t;
        const float * an = next ? a + o + stride : nullptr;
        // four blocks a pass (a column's five broadcasts serve 32 rows, the sums and v spill to memory
        // operands: 1.1x over pairs at a head of 64), then the last pair (n_rows is a multiple of 16)
        for (int g = 0; g < ng;) {
            float * c = cols + 8 * g;
            float * yo = y + o + 8 * g;
            if (ng - g >= 4) {
                next ? wkv7_cols_token<true, 4>(nb, c, ld, sa + g, vt + 8 * g, rt, wt, kt, bt, an, yo)
                     : wkv7_cols_token<false, 4>(nb, c, ld, sa + g, vt + 8 * g, rt, wt, kt, bt, an, yo);
                g += 4;
            } else {
                next ? wkv7_cols_token<true, 2>(nb, c, ld, sa + g, vt + 8 * g, rt, wt, kt, bt, an, yo)
                     : wkv7_cols_token<false, 2>(nb, c, ld, sa + g, vt + 8 * g, rt, wt, kt, bt, an, yo);
                g += 2;
            }
        }
    }
}

} // namespace

void zarn_vec_wkv7_tokens_f32_avx2(int S, int n_rows, int n_t, size_t stride, float * y, float * s_out, const float * s_in,
                                   const float * r, const float * w, const float * k, const float * v, const float * a,
                                   const float * b) {
    if (S > k_wkv7_cols_max || S % 16 != 0 || n_rows % 16 != 0 || n_t < k_wkv7_cols_min_tokens) {
        for (int t = 0; t < n_t; t++) {
            const size_t o = (size_t) t * stride;
            zarn_vec_wkv7_rows_f32_avx2(S, n_rows, y + o, s_out, t == 0 ? s_in : s_out, r + o, w + o, k + o, v + o, a + o, b + o);
        }
        return;
    }
    alignas(32) float cols[k_wkv7_cols_max * (k_wkv7_cols_max + 2 * k_wkv7_cols_pad)];
    size_t ld = (size_t) S + k_wkv7_cols_pad;
    if (16 * ld * sizeof(float) % 4096 == 0) {
        ld += k_wkv7_cols_pad;
    }
    for (int i = 0; i < n_rows; i++) {
        for (int j = 0; j < S; j++) {
            cols[(size_t) j * ld + i] = s_in[(size_t) i * S + j];
        }
    }
    wkv7_tokens_cols(S, n_rows, n_t, stride, cols, ld, y, r, w, k, v, a, b);
    for (int i = 0; i < n_rows; i++) {
        for (int j = 0; j < S; j++) {
            s_out[(size_t) i * S + j] = cols[(size_t) j * ld + i];
        }
    }
}

namespace {

// RB rows and NV vectors of columns of C: the accumulators stay in registers over l.
// ROWS: A holds its rows i one after another, A[i * lda + l] (activation rows as they lie).
template <int RB, int NV, bool ROWS>
void outer_block_avx2(int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    __m256 acc[RB][NV];
#pragma GCC unroll 8
    for (int r = 0; r < RB; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            acc[r][v] = _mm256_setzero_ps();
        }
    }
    for (int l = 0; l < k; l++) {
        const float * br = B + l * ldb;
        const float * ar = ROWS ? A + l : A + l * lda;
        __m256 b[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            b[v] = _mm256_loadu_ps(br + 8 * v);
        }
#pragma GCC unroll 8
        for (int r = 0; r < RB; r++) {
            const __m256 a = _mm256_set1_ps(ROWS ? ar[r * lda] : ar[r]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) {
                acc[r][v] = _mm256_fmadd_ps(a, b[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < RB; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            _mm256_storeu_ps(C + r * ldc + 8 * v, acc[r][v]);
        }
    }
}

template <int NV, bool ROWS>
void outer_cols_avx2(int m, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    int i = 0;
    for (; i + 6 <= m; i += 6) {
        outer_block_avx2<6, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc);
    }
    switch (m - i) {
        case 5: outer_block_avx2<5, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 4: outer_block_avx2<4, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 3: outer_block_avx2<3, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 2: outer_block_avx2<2, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 1: outer_block_avx2<1, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        default: break;
    }
}

template <bool ROWS>
void outer_mm_avx2(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    int j = 0;
    for (; j + 2 * 8 <= n; j += 2 * 8) {
        outer_cols_avx2<2, ROWS>(m, k, A, lda, B + j, ldb, C + j, ldc);
    }
    for (; j + 8 <= n; j += 8) {
        outer_cols_avx2<1, ROWS>(m, k, A, lda, B + j, ldb, C + j, ldc);
    }
    if (j < n) {
        if (ROWS) {
            zarn_vec_outer_mm_rows_f32_generic(m, n - j, k, A, lda, B + j, ldb, C + j, ldc);
        } else {
            zarn_vec_outer_mm_f32_generic(m, n - j, k, A, lda, B + j, ldb, C + j, ldc);
        }
    }
}

} // namespace

void zarn_vec_outer_mm_f32_avx2(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                float * C, int64_t ldc) {
    outer_mm_avx2<false>(m, n, k, A, lda, B, ldb, C, ldc);
}

void zarn_vec_outer_mm_rows_f32_avx2(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                     float * C, int64_t ldc) {
    outer_mm_avx2<true>(m, n, k, A, lda, B, ldb, C, ldc);
}
