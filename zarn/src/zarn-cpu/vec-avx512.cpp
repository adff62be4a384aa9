// AVX-512 forms of the row kernels: the same lanes, accumulators and reduction trees as the generic
// forms, so the same bits.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "vec.h"

// GCC 12 reports the deliberately undefined registers inside its own AVX-512 intrinsics
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "vec-avx512.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

inline __m512 exp_lanes(__m512 a) {
    return zarn_avx512_exp_lanes(a);
}

// (s0 + s1) + (s2 + s3) of a 4-lane vector
inline float reduce4(__m128 s) {
    const __m128 h = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

// (v0 + v1) + (v2 + v3) of each of the four 4-lane groups, in order
inline void group_sums(__m512 v, float g[4]) {
    const __m256 lo = _mm512_castps512_ps256(v);
    const __m256 hi = _mm512_extractf32x8_ps(v, 1);
    const __m256 hl = _mm256_hadd_ps(lo, lo);
    const __m256 hh = _mm256_hadd_ps(hi, hi);
    const __m256 ql = _mm256_hadd_ps(hl, hl);
    const __m256 qh = _mm256_hadd_ps(hh, hh);
    g[0] = _mm256_cvtss_f32(ql);
    g[1] = _mm256_cvtss_f32(_mm256_permute2f128_ps(ql, ql, 1));
    g[2] = _mm256_cvtss_f32(qh);
    g[3] = _mm256_cvtss_f32(_mm256_permute2f128_ps(qh, qh, 1));
}

inline __m512 load_f16x16(const zarn_fp16_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) p));
}

} // namespace

namespace {

// One weight line a step, asked for 4 KiB ahead: a single-row product reads each weight byte once.
inline void prefetch_line_ahead(const void * p) {
    _mm_prefetch((const char *) p + 4096, _MM_HINT_T0);
}

// Eight (or four) streams have enough lines in flight of their own: each asks for its line only 1 KiB
// ahead into the first level, as the fastest plain read of this machine does (one Ice Lake server core,
// alternated in one process: eight f16 streams 1.12-1.17 times the rate of four asked 4 KiB ahead into
// the second level, eight f32 streams 1.15 times two asked 4 KiB ahead).
inline void prefetch_line_near(const void * p) {
    _mm_prefetch((const char *) p + 1024, _MM_HINT_T0);
}

// R rows bx bytes apart against one y, walked together (one stream of weight rows is read well below
// what a core can take from memory); each row with its own accumulators, in the one-row order.
template <int R>
void dot_f32_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const float * y = (const float *) vy;
    const float * x[R];
    __m512 acc[R]; // accumulators 0 | 1 | 2 | 3 of each row
    for (int r = 0; r < R; r++) {
        x[r] = (const float *) ((const char *) vx + (size_t) r * bx);
        acc[r] = _mm512_setzero_ps();
    }
    const int np = n & ~15;
    for (int i = 0; i < np; i += 16) {
        const __m512 yv = _mm512_loadu_ps(y + i);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            if constexpr (R >= 4) {
                prefetch_line_near(x[r] + i);
            } else {
                prefetch_line_ahead(x[r] + i);
            }
            acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), yv, acc[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        const __m256 t = _mm256_add_ps(_mm512_castps512_ps256(acc[r]), _mm512_extractf32x8_ps(acc[r], 1));
        float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        for (int i = np; i < n; i++) {
            sum = std::fma(x[r][i], y[i], sum);
        }
        s[(size_t) r * bs] = sum;
    }
}

// One weight line a step, asked for 4 KiB ahead into the second-level cache only: four f16 streams
// ask for more lines than the first level's fill buffers hold, and there a line asked for early waits
// in front of the loads of this step (on an Ice Lake server core, one thread, 0.90 of the read rate
// against 0.81 for two streams into the first level).
inline void prefetch_line_ahead_l2(const void * p) {
    _mm_prefetch((const char *) p + 4096, _MM_HINT_T1);
}

template <int R>
void dot_f16_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const zarn_fp16_t * y = (const zarn_fp16_t *) vy;
    const zarn_fp16_t * x[R];
    __m512 a01[R], a23[R]; // accumulators 0 | 1 and 2 | 3 of each row
    for (int r = 0; r < R; r++) {
        x[r] = (const zarn_fp16_t *) ((const char *) vx + (size_t) r * bx);
        a01[r] = a23[r] = _mm512_setzero_ps();
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32) {
        const __m512 y0 = load_f16x16(y + i), y1 = load_f16x16(y + i + 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            if constexpr (R >= 8) {
                prefetch_line_near(x[r] + i);
            } else if constexpr (R >= 4) {
                prefetch_line_ahead_l2(x[r] + i);
            } else {
                prefetch_line_ahead(x[r] + i);
            }
            a01[r] = _mm512_fmadd_ps(load_f16x16(x[r] + i),      y0, a01[r]);
            a23[r] = _mm512_fmadd_ps(load_f16x16(x[r] + i + 16), y1, a23[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        const __m512 t16 = _mm512_add_ps(a01[r], a23[r]);
        const __m256 t = _mm256_add_ps(_mm512_castps512_ps256(t16), _mm512_extractf32x8_ps(t16, 1));
        const float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        s[(size_t) r * bs] = zarn_vec_dot_f16_tail(np, n, sum, x[r], y);
    }
}

// R rows x[r] each against its own activation row y[r] (a token's routed slots, one stream of each
// chosen expert), walked together, each row in the one-row order.
template <int R>
void dot_f16_pairs(int n, float * s, size_t bs, const void * const * vx, const void * const * vy) {
    const zarn_fp16_t * x[R];
    const zarn_fp16_t * y[R];
    __m512 a01[R], a23[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const zarn_fp16_t *) vx[r];
        y[r] = (const zarn_fp16_t *) vy[r];
        a01[r] = a23[r] = _mm512_setzero_ps();
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32) {
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            prefetch_line_near(x[r] + i);
            a01[r] = _mm512_fmadd_ps(load_f16x16(x[r] + i),      load_f16x16(y[r] + i),      a01[r]);
            a23[r] = _mm512_fmadd_ps(load_f16x16(x[r] + i + 16), load_f16x16(y[r] + i + 16), a23[r]);
        }
    }
    for (int r = 0; r < R; r++) {
        const __m512 t16 = _mm512_add_ps(a01[r], a23[r]);
        const __m256 t = _mm256_add_ps(_mm512_castps512_ps256(t16), _mm512_extractf32x8_ps(t16, 1));
        const float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        s[(size_t) r * bs] = zarn_vec_dot_f16_tail(np, n, sum, x[r], y[r]);
    }
}

} // namespace

namespace {

// Values of a weight row taken in one turn of the walk below: 1 KiB of f16.
constexpr int k_cols_segment = 512;

// R weight rows far apart against NY activation rows: each row's two halves of 32 values widened once a
// step, with two accumulators (0 | 1 and 2 | 3) for each activation row, as the one-row form keeps. One
// row's accumulators fill the registers, so the rows take turns a segment at a time, their accumulators
// kept in between: R streams of weights in flight (one is read well below what a core can take).
template <int NY>
void dot_f16_cols_rows(int n, int R, const zarn_fp16_t * const * xr, float * const * out, size_t lds, const float * yw,
                       size_t ldyw, const zarn_fp16_t * y, size_t ldy) {
    const int np = n & ~31;
    __m512 keep[8][2 * NY];
    for (int q = 0; q < R; q++) {
        for (int j = 0; j < 2 * NY; j++) {
            keep[q][j] = _mm512_setzero_ps();
        }
    }
    for (int i0 = 0; i0 < np; i0 += k_cols_segment) {
        const int i1 = std::min(np, i0 + k_cols_segment);
        for (int q = 0; q < R; q++) {
            const zarn_fp16_t * x = xr[q];
            __m512 a01[NY], a23[NY];
            for (int j = 0; j < NY; j++) {
                a01[j] = keep[q][2 * j];
                a23[j] = keep[q][2 * j + 1];
            }
            for (int i = i0; i < i1; i += 32) {
                prefetch_line_near(x + i);
                const __m512 x0 = load_f16x16(x + i), x1 = load_f16x16(x + i + 16);
#pragma GCC unroll 8
                for (int j = 0; j < NY; j++) {
                    const float * yj = yw + (size_t) j * ldyw + i;
                    a01[j] = _mm512_fmadd_ps(x0, _mm512_loadu_ps(yj),      a01[j]);
                    a23[j] = _mm512_fmadd_ps(x1, _mm512_loadu_ps(yj + 16), a23[j]);
                }
            }
            for (int j = 0; j < NY; j++) {
                keep[q][2 * j]     = a01[j];
                keep[q][2 * j + 1] = a23[j];
            }
        }
    }
    for (int q = 0; q < R; q++) {
        for (int j = 0; j < NY; j++) {
            const __m512 t16 = _mm512_add_ps(keep[q][2 * j], keep[q][2 * j + 1]);
            const __m256 t = _mm256_add_ps(_mm512_castps512_ps256(t16), _mm512_extractf32x8_ps(t16, 1));
            const float sum = reduce4(_mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
            out[q][(size_t) j * lds] = zarn_vec_dot_f16_tail(np, n, sum, xr[q], y + (size_t) j * ldy);
        }
    }
}

// Rows [0, nrows) in sets of eight (or four) far-apart rows, the last ones alone.
template <int NY>
void dot_f16_cols(int n, int64_t nrows, float * s, size_t lds, const char * x, size_t bx, const float * yw,
                  size_t ldyw, const zarn_fp16_t * y, size_t ldy) {
    const int R = nrows >= 64 ? 8 : nrows >= 16 ? 4 : 1;
    const int64_t len = nrows / R;
    const zarn_fp16_t * xr[8];
    float * out[8];
    for (int64_t t = 0; t < len; t++) {
        for (int q = 0; q < R; q++) {
            xr[q]  = (const zarn_fp16_t *) (x + (size_t) (t + q * len) * bx);
            out[q] = s + t + q * len;
        }
        dot_f16_cols_rows<NY>(n, R, xr, out, lds, yw, ldyw, y, ldy);
    }
    for (int64_t r = R * len; r < nrows; r++) {
        xr[0]  = (const zarn_fp16_t *) (x + (size_t) r * bx);
        out[0] = s + r;
        dot_f16_cols_rows<NY>(n, 1, xr, out, lds, yw, ldyw, y, ldy);
    }
}

} // namespace

void zarn_vec_dot_f16_cols_avx512(int n, int64_t nrows, float * s, size_t lds, const void * x, size_t bx,
                                  const float * yw, size_t ldyw, const zarn_fp16_t * y, size_t ldy, int ny) {
    const char * xc = (const char *) x;
    switch (ny) {
        case 1: dot_f16_cols<1>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 2: dot_f16_cols<2>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 3: dot_f16_cols<3>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 4: dot_f16_cols<4>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 5: dot_f16_cols<5>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 6: dot_f16_cols<6>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 7: dot_f16_cols<7>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        case 8: dot_f16_cols<8>(n, nrows, s, lds, xc, bx, yw, ldyw, y, ldy); break;
        default: break;
    }
}

void zarn_vec_dot_f32_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    dot_f32_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f32_rows<3>(n, s, bs, x, bx, y);
}

void zarn_vec_dot_f16_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    (void) bs; (void) bx; (void) by; (void) nrc;
    dot_f16_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f16_rows<3>(n, s, bs, x, bx, y);
}

void zarn_vec_dot2_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f32_rows<2>(n, s, bs, x, bx, y);
}

void zarn_vec_dot2_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f16_rows<2>(n, s, bs, x, bx, y);
}

void zarn_vec_dot4_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f32_rows<4>(n, s, bs, x, bx, y);
}

void zarn_vec_dot8_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f32_rows<8>(n, s, bs, x, bx, y);
}

void zarn_vec_dot4_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f16_rows<4>(n, s, bs, x, bx, y);
}

void zarn_vec_dot8_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_f16_rows<8>(n, s, bs, x, bx, y);
}

void zarn_vec_dot_pairs_f16_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                   const void * const * y) {
    if (nr < 1 || nr > 8) {
        return;
    }
    const void * xr[8];
    for (int k = 0; k < nr; k++) {
        xr[k] = x[k];
    }
    for (int64_t j = 0; j < rows; j++) {
        float v[8];
        switch (nr) {
            case 1: dot_f16_pairs<1>(n, v, 1, xr, y); break;
            case 2: dot_f16_pairs<2>(n, v, 1, xr, y); break;
            case 3: dot_f16_pairs<3>(n, v, 1, xr, y); break;
            case 4: dot_f16_pairs<4>(n, v, 1, xr, y); break;
            case 5: dot_f16_pairs<5>(n, v, 1, xr, y); break;
            case 6: dot_f16_pairs<6>(n, v, 1, xr, y); break;
            case 7: dot_f16_pairs<7>(n, v, 1, xr, y); break;
            default: dot_f16_pairs<8>(n, v, 1, xr, y); break;
        }
        for (int k = 0; k < nr; k++) {
            s[k][j] = v[k];
            xr[k] = (const char *) xr[k] + bx;
        }
    }
}

namespace {

// The dot products of sixteen f32 rows of n values (a multiple of 16) with m, each in the one-row
// order: its 16 lanes of fused products, then lanes l and l + 8, l and l + 4 of that, and the last
// four as (s0 + s1) + (s2 + s3). The sums of the tree are made by shuffles that pair lanes of
// different rows, so each add serves several rows; the rows come back in order.
// f16 rows are widened as they are loaded (exactly), so they take the same tree.
template <typename T>
inline __m512 dot16_rows(int n, const char * x, size_t bx, const float * m) {
    __m512 acc[16];
    for (int r = 0; r < 16; r++) {
        acc[r] = _mm512_setzero_ps();
    }
    for (int i = 0; i < n; i += 16) {
        const __m512 mv = _mm512_loadu_ps(m + i);
#pragma GCC unroll 16
        for (int r = 0; r < 16; r++) {
            const T * xr = (const T *) (x + (size_t) r * bx) + i;
            if constexpr (sizeof(T) == sizeof(float)) {
                prefetch_line_ahead(xr);
                acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps((const float *) xr), mv, acc[r]);
            } else {
                // sixteen f16 values are half a line: a line asked for every other row of short rows
                if (r % 2 == 0 || bx * 2 > 64) {
                    prefetch_line_ahead(xr);
                }
                acc[r] = _mm512_fmadd_ps(load_f16x16((const zarn_fp16_t *) xr), mv, acc[r]);
            }
        }
    }
    // 128-bit quarters q0..q3 of each row: rows 2k, 2k + 1 as (q0 + q2, q1 + q3) each
    __m512 s8[8];
    for (int k = 0; k < 8; k++) {
        const __m512 a = acc[2 * k], b = acc[2 * k + 1];
        s8[k] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
    }
    // rows 4j .. 4j + 3 as (q0 + q2) + (q1 + q3), a quarter each
    __m512 s4[4];
    for (int j = 0; j < 4; j++) {
        const __m512 a = s8[2 * j], b = s8[2 * j + 1];
        s4[j] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // quarter k of s2[q]: (s0 + s1), (s2 + s3) of rows 8q + k and 8q + 4 + k
    __m512 s2[2];
    for (int q = 0; q < 2; q++) {
        const __m512 a = s4[2 * q], b = s4[2 * q + 1];
        s2[q] = _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // lane 4k + e: the sum of row 4e + k
    const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(s2[0], s2[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm512_shuffle_ps(s2[0], s2[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_ps(order, sums);
}

} // namespace

namespace {

// Groups of sixteen rows from four places far apart in turn (one stream of rows is read well below what
// a core can take from memory), then the rest of the rows by the one-row form.
template <typename T, typename Rest>
void dot_rows_add(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx, const float * m,
                  Rest rest) {
    const char * xr = (const char *) x;
    int64_t r = 0;
    if (n > 0 && n % 16 == 0) {
        auto group = [&](int64_t g) {
            const __m512 s = dot16_rows<T>(n, xr + (size_t) g * bx, bx, m);
            _mm512_storeu_ps(out + g, in != nullptr ? _mm512_add_ps(_mm512_loadu_ps(in + g), s) : s);
        };
        const int64_t len = nrows / 64 * 16;
        for (int64_t g = 0; g < len; g += 16) {
            group(g);
            group(g + len);
            group(g + 2 * len);
            group(g + 3 * len);
        }
        for (r = 4 * len; r + 16 <= nrows; r += 16) {
            group(r);
        }
    }
    rest(r, xr + (size_t) r * bx);
}

} // namespace

void zarn_vec_dot_rows_add_f32_avx512(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                      const float * m) {
    dot_rows_add<float>(n, nrows, out, in, x, bx, m, [&](int64_t r, const char * xr) {
        float s[3];
        for (; r + 3 <= nrows; r += 3, xr += 3 * bx) {
            dot_f32_rows<3>(n, s, 1, xr, bx, m);
            for (int i = 0; i < 3; i++) {
                out[r + i] = in != nullptr ? in[r + i] + s[i] : s[i];
            }
        }
        for (; r < nrows; r++, xr += bx) {
            dot_f32_rows<1>(n, s, 0, xr, 0, m);
            out[r] = in != nullptr ? in[r] + s[0] : s[0];
        }
    });
}

void zarn_vec_dot_rows_add_f16_avx512(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                      const float * m) {
    dot_rows_add<zarn_fp16_t>(n, nrows, out, in, x, bx, m, [&](int64_t r, const char * xr) {
        zarn_vec_dot_rows_add_f16_generic(n, nrows - r, out + r, in + r, xr, bx, m);
    });
}

namespace {

template <typename T>
inline __m512 load16(const T * p) {
    if constexpr (sizeof(T) == sizeof(float)) {
        return _mm512_loadu_ps((const float *) p);
    } else {
        return load_f16x16((const zarn_fp16_t *) p);
    }
}

// Four vectors of results a step, one chain of multiply-adds each; each of the k rows is a stream,
// its lines asked for 1 KiB ahead, never past the n values: a chunk of a product's rows reads a short
// piece of each row, and the lines after it are another worker's.
template <typename T>
void mad_rows_add(int k, int64_t n, float * out, const float * in, const void * x, size_t bx, const float * m) {
    const char * xb = (const char *) x;
    constexpr int64_t ahead = 1024 / (int64_t) sizeof(T);
    int64_t j = 0;
    for (; j + 64 <= n; j += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const bool fetch = j + ahead + 64 <= n;
        for (int r = 0; r < k; r++) {
            const T * p = (const T *) (xb + (size_t) r * bx) + j;
            for (size_t b = 0; fetch && b < 64 * sizeof(T); b += 64) {
                _mm_prefetch((const char *) p + 1024 + b, _MM_HINT_T0);
            }
            const __m512 mv = _mm512_set1_ps(m[r]);
            a0 = _mm512_fmadd_ps(load16(p), mv, a0);
            a1 = _mm512_fmadd_ps(load16(p + 16), mv, a1);
            a2 = _mm512_fmadd_ps(load16(p + 32), mv, a2);
            a3 = _mm512_fmadd_ps(load16(p + 48), mv, a3);
        }
        _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(in + j), a0));
        _mm512_storeu_ps(out + j + 16, _mm512_add_ps(_mm512_loadu_ps(in + j + 16), a1));
        _mm512_storeu_ps(out + j + 32, _mm512_add_ps(_mm512_loadu_ps(in + j + 32), a2));
        _mm512_storeu_ps(out + j + 48, _mm512_add_ps(_mm512_loadu_ps(in + j + 48), a3));
    }
    for (; j + 16 <= n; j += 16) {
        __m512 a = _mm512_setzero_ps();
        for (int r = 0; r < k; r++) {
            a = _mm512_fmadd_ps(load16((const T *) (xb + (size_t) r * bx) + j), _mm512_set1_ps(m[r]), a);
        }
        _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(in + j), a));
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

void zarn_vec_mad_rows_add_f32_avx512(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                      const float * m) {
    mad_rows_add<float>(k, n, out, in, x, bx, m);
}

void zarn_vec_mad_rows_add_f16_avx512(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                      const float * m) {
    mad_rows_add<zarn_fp16_t>(k, n, out, in, x, bx, m);
}

float zarn_vec_max_f32_avx512(int n, const float * x, bool * has_nan) {
    __m512    mv  = _mm512_set1_ps(-INFINITY);
    __mmask16 nan = 0;
    int       k   = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 v = _mm512_loadu_ps(x + k);
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        mv = _mm512_mask_max_ps(mv, 0xFFFF, v, mv); // the masked form: GCC 12 warns on the plain one
    }
    float lanes[16];
    _mm512_storeu_ps(lanes, mv);
    float m = -INFINITY;
    for (const float l : lanes) {
        m = l > m ? l : m;
    }
    bool tail_nan = false;
    const float t = zarn_vec_max_f32_generic(n - k, x + k, &tail_nan);
    *has_nan = tail_nan || nan != 0;
    return t > m ? t : m;
}

int64_t zarn_vec_last_equal_f32_avx512(int64_t n, const float * x, float m) {
    const __m512 mv = _mm512_set1_ps(m);
    int64_t k = n;
    for (; k >= 16; k -= 16) {
        const __mmask16 eq = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + k - 16), mv, _CMP_EQ_OQ);
        if (eq != 0) {
            return k - 16 + (31 - __builtin_clz((unsigned) eq));
        }
    }
    return zarn_vec_last_equal_f32_generic(k, x, m);
}

float zarn_vec_ssm_scan_row_f32_avx512(int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                       const float * C) {
    const int np = n / 16 * 16;
    const __m512 vda = _mm512_set1_ps(dA);
    const __m512 vxd = _mm512_set1_ps(x_dt);
    // lane 4 j + l holds sum j, lane l of the generic form
    __m512 acc = _mm512_setzero_ps();
    for (int i = 0; i < np; i += 16) {
        const __m512 sn = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(s0 + i), vda), _mm512_mul_ps(_mm512_loadu_ps(B + i), vxd));
        _mm512_storeu_ps(s_out + i, sn);
        acc = _mm512_fmadd_ps(sn, _mm512_loadu_ps(C + i), acc);
    }
    const __m128 q0 = _mm512_extractf32x4_ps(acc, 0), q1 = _mm512_extractf32x4_ps(acc, 1);
    const __m128 q2 = _mm512_extractf32x4_ps(acc, 2), q3 = _mm512_extractf32x4_ps(acc, 3);
    const __m128 lane = _mm_add_ps(_mm_add_ps(q0, q2), _mm_add_ps(q1, q3));
    float l[4];
    _mm_storeu_ps(l, lane);
    const float sum = (l[0] + l[1]) + (l[2] + l[3]);
    return zarn_vec_ssm_scan_row_tail_f32(np, n, s_out, s0, dA, B, x_dt, C, sum);
}

namespace {

// K blocks of 16 values of R state rows (one or two) in registers through all the tokens: the row
// kernel's arithmetic without the state's load and store at every token; two rows give two chains
// of sums to overlap and share the loads of B and C. For one token too: B and C held in registers
// with each state vector loaded, updated and stored in turn read the state at ~0.85 of this rate.
template <int K, int R>
void ssm_scan_rows_regs(int n_t, float * s_out, const float * s0, const float * dA, const float * dt, const float * x,
                        size_t x_stride, const float * B, size_t b_stride, const float * C, size_t c_stride, float * y,
                        size_t y_stride, size_t xy_row) {
    __m512 st[R][K];
#pragma GCC unroll 2
    for (int r = 0; r < R; r++) {
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
            st[r][k] = _mm512_loadu_ps(s0 + r * 16 * K + 16 * k);
        }
    }
    for (int t = 0; t < n_t; t++) {
        const float * Bt = B + t * b_stride;
        const float * Ct = C + t * c_stride;
        const __m512 vda = _mm512_set1_ps(dA[t]);
        __m512 vxd[R], acc[R];
#pragma GCC unroll 2
        for (int r = 0; r < R; r++) {
            vxd[r] = _mm512_set1_ps(dt[t] * x[r * xy_row + t * x_stride]);
            acc[r] = _mm512_setzero_ps();
        }
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
            const __m512 b = _mm512_loadu_ps(Bt + 16 * k), c = _mm512_loadu_ps(Ct + 16 * k);
#pragma GCC unroll 2
            for (int r = 0; r < R; r++) {
                st[r][k] = _mm512_add_ps(_mm512_mul_ps(st[r][k], vda), _mm512_mul_ps(b, vxd[r]));
                acc[r] = _mm512_fmadd_ps(st[r][k], c, acc[r]);
            }
        }
#pragma GCC unroll 2
        for (int r = 0; r < R; r++) {
            const __m128 q0 = _mm512_extractf32x4_ps(acc[r], 0), q1 = _mm512_extractf32x4_ps(acc[r], 1);
            const __m128 q2 = _mm512_extractf32x4_ps(acc[r], 2), q3 = _mm512_extractf32x4_ps(acc[r], 3);
            const __m128 lane = _mm_add_ps(_mm_add_ps(q0, q2), _mm_add_ps(q1, q3));
            float l[4];
            _mm_storeu_ps(l, lane);
            y[r * xy_row + t * y_stride] = (l[0] + l[1]) + (l[2] + l[3]);
        }
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; r++) {
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
            _mm512_storeu_ps(s_out + r * 16 * K + 16 * k, st[r][k]);
        }
    }
}

// How far ahead of a decode step's pair of rows its state is asked for: with the hardware prefetcher
// alone the step read its state at ~0.8 of the rate of an in-place scale of the same bytes, 2 KB ahead
// at ~1.1 (4 KB ~1.03, 512 bytes ~0.9; alternating runs on a loaded machine).
constexpr int k_scan_ahead = 2048;
template <int K>
void ssm_scan_rows_k(int n_rows, int n_t, float * s_out, const float * s0, const float * dA, const float * dt, const float * x,
                     size_t x_stride, const float * B, size_t b_stride, const float * C, size_t c_stride, float * y,
                     size_t y_stride, size_t xy_row) {
    int r = 0;
    for (; r + 2 <= n_rows; r += 2) {
        if (n_t == 1) {
            const char * ahead = (const char *) ((uintptr_t) (s0 + r * 16 * K) + k_scan_ahead); // may pass the state: only a hint
#pragma GCC unroll 16
            for (int l = 0; l < 2 * K; l++) {
                _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
            }
        }
        ssm_scan_rows_regs<K, 2>(n_t, s_out + r * 16 * K, s0 + r * 16 * K, dA, dt, x + r * xy_row, x_stride, B, b_stride, C,
                                 c_stride, y + r * xy_row, y_stride, xy_row);
    }
    if (r < n_rows) {
        ssm_scan_rows_regs<K, 1>(n_t, s_out + r * 16 * K, s0 + r * 16 * K, dA, dt, x + r * xy_row, x_stride, B, b_stride, C,
                                 c_stride, y + r * xy_row, y_stride, xy_row);
    }
}

} // namespace

namespace {

// The lanes of sixteen rows' accumulators (row r at a + 16 r) summed from +0 lane by lane, each row's
// sum in its own lane: the generic order, sixteen rows at once, through a transposition in registers.
__m512 lane_sums16(const float * a) {
    __m512 r[16];
    for (int j = 0; j < 16; j++) {
        r[j] = _mm512_load_ps(a + 16 * j);
    }
    __m512 col[16];
    zarn_avx512_transpose16(r, col);
    __m512 sum = _mm512_setzero_ps();
    for (int l = 0; l < 16; l++) {
        sum = _mm512_add_ps(sum, col[l]);
    }
    return sum;
}

// How many rows on the decay asks for the state: a decoded token's state comes from memory and its
// rows take about as long to compute as to read, so the hardware prefetcher alone keeps too close
// (one 16-row group ahead halved the rule's time at one thread; two did no better).
constexpr int k_delta_ahead = 16;

// NR rows from row r: decayed into out, their dots with k to acc (row r + j at 16 ((r + j) mod 16)); the
// rows k_delta_ahead on asked for where they are below `reach`
template <int NR>
void delta_decay(int n, const float * in, float * out, const float * dec, const float * k, float * acc, int r, int reach) {
    const float * ir = in + (size_t) r * n;
    float *       orow = out + (size_t) r * n;
    __m512 a[NR];
    for (int j = 0; j < NR; j++) {
        a[j] = _mm512_setzero_ps();
    }
    const bool ahead = r + NR - 1 + k_delta_ahead < reach;
    for (int i = 0; i < n; i += 16) {
        const __m512 dv = _mm512_loadu_ps(dec + i), kv = _mm512_loadu_ps(k + i);
        for (int j = 0; j < NR; j++) {
            if (ahead) {
                _mm_prefetch((const char *) (ir + (size_t) (j + k_delta_ahead) * n + i), _MM_HINT_T0);
            }
            const __m512 x = _mm512_mul_ps(_mm512_loadu_ps(ir + (size_t) j * n + i), dv);
            _mm512_storeu_ps(orow + (size_t) j * n + i, x);
            a[j] = _mm512_fmadd_ps(x, kv, a[j]);
        }
    }
    for (int j = 0; j < NR; j++) {
        _mm512_store_ps(acc + 16 * ((r + j) % 16), a[j]);
    }
}

// NR rows from row r corrected along k by their dd, their dots with q to acc
template <int NR>
void delta_correct(int n, float * out, const float * k, const float * q, const float * dd, float * acc, int r) {
    float * orow = out + (size_t) r * n;
    __m512 a[NR], d[NR];
    for (int j = 0; j < NR; j++) {
        a[j] = _mm512_setzero_ps();
        d[j] = _mm512_set1_ps(dd[(r + j) % 16]);
    }
    for (int i = 0; i < n; i += 16) {
        const __m512 kv = _mm512_loadu_ps(k + i), qv = _mm512_loadu_ps(q + i);
        for (int j = 0; j < NR; j++) {
            const __m512 x = _mm512_fmadd_ps(kv, d[j], _mm512_loadu_ps(orow + (size_t) j * n + i));
            _mm512_storeu_ps(orow + (size_t) j * n + i, x);
            a[j] = _mm512_fmadd_ps(x, qv, a[j]);
        }
    }
    for (int j = 0; j < NR; j++) {
        _mm512_store_ps(acc + 16 * ((r + j) % 16), a[j]);
    }
}

} // namespace

void zarn_vec_delta_rows_f32_avx512(int n, int n_rows, int ahead_rows, const float * in, float * out, float * row,
                                    const float * dec, const float * k, const float * q, const float * v, float beta, float f,
                                    float * y) {
    if (n % 16 != 0) {
        zarn_vec_delta_rows_f32_generic(n, n_rows, ahead_rows, in, out, row, dec, k, q, v, beta, f, y);
        return;
    }
    // each row's decayed values go to its out row, which the correction then reads: in may be out.
    // Two rows at a time keep two chains of multiply-adds in flight (four ran slower).
    alignas(64) float acc[16 * 16] = {};
    alignas(64) float dd[16] = {};
    const int reach = n_rows + std::max(0, ahead_rows);
    for (int r0 = 0; r0 < n_rows; r0 += 16) {
        const int nr = std::min(16, n_rows - r0);
        const __mmask16 live = (__mmask16) ((1u << nr) - 1);
        int r = 0;
        for (; r + 2 <= nr; r += 2) {
            delta_decay<2>(n, in, out, dec, k, acc, r0 + r, reach);
        }
        for (; r < nr; r++) {
            delta_decay<1>(n, in, out, dec, k, acc, r0 + r, reach);
        }
        for (int j = 0; j < nr; j++) {
            dd[j] = v[r0 + j];
        }
        const __m512 d = _mm512_mul_ps(_mm512_set1_ps(beta), _mm512_sub_ps(_mm512_load_ps(dd), lane_sums16(acc)));
        _mm512_store_ps(dd, d);
        for (r = 0; r + 2 <= nr; r += 2) {
            delta_correct<2>(n, out, k, q, dd, acc, r0 + r);
        }
        for (; r < nr; r++) {
            delta_correct<1>(n, out, k, q, dd, acc, r0 + r);
        }
        _mm512_mask_storeu_ps(y + r0, live, _mm512_mul_ps(_mm512_set1_ps(f), lane_sums16(acc)));
    }
    (void) row;
}

void zarn_vec_ssm_conv4_step_f32_avx512(int n, float * y, float * window, const float * prev, const float * w,
                                        const float * x) {
    // sixteen channels a vector: the block's taps (four per channel, in a row) and state columns (three
    // per channel) are transposed in registers, and its next window is written from the same registers
    typedef float v16 __attribute__((vector_size(64)));
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        v16 r[4], p[3], xv;
        memcpy(r, w + 4 * j, sizeof(r));
        memcpy(p, prev + 3 * j, sizeof(p));
        memcpy(&xv, x + j, sizeof(xv));
        // taps 0 and 1 of channels 0-7 (rows r0, r1), taps 2 and 3; the same of channels 8-15;
        // then their halves joined: tap k of the sixteen channels
        const v16 a  = __builtin_shufflevector(r[0], r[1], 0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
        const v16 b  = __builtin_shufflevector(r[0], r[1], 2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
        const v16 cc = __builtin_shufflevector(r[2], r[3], 0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
        const v16 d  = __builtin_shufflevector(r[2], r[3], 2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
        const v16 t0 = __builtin_shufflevector(a, cc, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const v16 t1 = __builtin_shufflevector(a, cc, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        const v16 t2 = __builtin_shufflevector(b, d, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const v16 t3 = __builtin_shufflevector(b, d, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        // column k of channel l is value 3 l + k of the block's 48: those below 32 from p0, p1,
        // then the rest from p2
        v16 col[3];
        col[0] = __builtin_shufflevector(__builtin_shufflevector(p[0], p[1], 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 11, 12, 13, 14, 15),
                                         p[2], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29);
        col[1] = __builtin_shufflevector(__builtin_shufflevector(p[0], p[1], 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 11, 12, 13, 14, 15),
                                         p[2], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30);
        col[2] = __builtin_shufflevector(__builtin_shufflevector(p[0], p[1], 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 10, 11, 12, 13, 14, 15),
                                         p[2], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31);
        if (window != nullptr) {
            // value 3 l + q of the next window is column q + 1 of channel l (the next value of
            // the block's 48) for q < 2, else the new column x[l]
            v16 nw[3];
            nw[0] = __builtin_shufflevector(__builtin_shufflevector(p[0], p[1], 1, 2, 2, 4, 5, 5, 7, 8, 8, 10, 11, 11, 13, 14, 14, 16),
                                            xv, 0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15);
            nw[1] = __builtin_shufflevector(__builtin_shufflevector(p[1], p[2], 1, 1, 3, 4, 4, 6, 7, 7, 9, 10, 10, 12, 13, 13, 15, 16),
                                            xv, 0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15);
            nw[2] = __builtin_shufflevector(__builtin_shufflevector(p[2], p[2], 0, 2, 3, 3, 5, 6, 6, 8, 9, 9, 11, 12, 12, 14, 15, 15),
                                            xv, 26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31);
            memcpy(window + 3 * j, nw, sizeof(nw));
        }
        v16 acc = {};
        acc = acc + col[0] * t0;
        acc = acc + col[1] * t1;
        acc = acc + col[2] * t2;
        acc = acc + xv * t3;
        memcpy(y + j, &acc, sizeof(acc));
    }
    zarn_vec_ssm_conv4_step_f32_generic(n - j, y + j, window != nullptr ? window + 3 * j : nullptr, prev + 3 * j, w + 4 * j, x + j);
}

void zarn_vec_ssm_scan_rows_f32_avx512(int n, int n_rows, int n_t, float * s_out, const float * s0, const float * dA,
                                       const float * dt, const float * x, size_t x_stride, const float * B, size_t b_stride,
                                       const float * C, size_t c_stride, float * y, size_t y_stride, size_t xy_row) {
    using rows_fn = void (*)(int, int, float *, const float *, const float *, const float *, const float *, size_t,
                             const float *, size_t, const float *, size_t, float *, size_t, size_t);
    static constexpr rows_fn k_rows[] = { ssm_scan_rows_k<1>, ssm_scan_rows_k<2>, ssm_scan_rows_k<3>, ssm_scan_rows_k<4>,
                                          ssm_scan_rows_k<5>, ssm_scan_rows_k<6>, ssm_scan_rows_k<7>, ssm_scan_rows_k<8> };
    if (n > 0 && n % 16 == 0 && n / 16 <= 8) {
        k_rows[n / 16 - 1](n_rows, n_t, s_out, s0, dA, dt, x, x_stride, B, b_stride, C, c_stride, y, y_stride, xy_row);
        return;
    }
    zarn_vec_ssm_scan_rows_by_row<zarn_vec_ssm_scan_row_f32_avx512>(n, n_rows, n_t, s_out, s0, dA, dt, x, x_stride, B, b_stride, C,
        c_stride, y, y_stride, xy_row);
}

namespace {

// RM rows of O by NV vectors of 16 columns (the last one masked by last) held in registers through k.
template <int RM, int NV>
void mm_acc_tile(int k, const float * A, size_t lda, const float * Bm, size_t ldb, float * O, size_t ldo, __mmask16 last) {
    __m512 acc[RM][NV];
#pragma GCC unroll 8
    for (int r = 0; r < RM; r++) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) {
            acc[r][v] = v + 1 == NV ? _mm512_maskz_loadu_ps(last, O + r * ldo + 16 * v) : _mm512_loadu_ps(O + r * ldo + 16 * v);
        }
    }
    zarn_avx512_fma_rows<RM, NV, true>(acc, k, A, (int64_t) lda, Bm, (int64_t) ldb, last);
#pragma GCC unroll 8
    for (int r = 0; r < RM; r++) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; v++) {
            if (v + 1 == NV) {
                _mm512_mask_storeu_ps(O + r * ldo + 16 * v, last, acc[r][v]);
            } else {
                _mm512_storeu_ps(O + r * ldo + 16 * v, acc[r][v]);
            }
        }
    }
}

template <int NV>
void mm_acc_rows(int m, int k, const float * A, size_t lda, const float * Bm, size_t ldb, float * O, size_t ldo, __mmask16 last) {
    constexpr int RM = 6; // 24 accumulators and the NV vectors of B in the 32 registers
    int r = 0;
    for (; r + RM <= m; r += RM) {
        mm_acc_tile<RM, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last);
    }
    switch (m - r) {
        case 5: mm_acc_tile<5, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 4: mm_acc_tile<4, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 3: mm_acc_tile<3, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 2: mm_acc_tile<2, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        case 1: mm_acc_tile<1, NV>(k, A + r * lda, lda, Bm, ldb, O + r * ldo, ldo, last); break;
        default: break;
    }
}

} // namespace

void zarn_vec_mm_acc_f32_avx512(int m, int k, int n, const float * A, size_t lda, const float * Bm, size_t ldb, float * O,
                                size_t ldo) {
    for (int j = 0; j < n; j += 64) {
        const int w = std::min(64, n - j);
        const int nv = (w + 15) / 16;
        const __mmask16 last = (__mmask16) (w % 16 == 0 ? 0xFFFF : (1u << (w % 16)) - 1);
        switch (nv) {
            case 4: mm_acc_rows<4>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last); break;
            case 3: mm_acc_rows<3>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last); break;
            case 2: mm_acc_rows<2>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last); break;
            default: mm_acc_rows<1>(m, k, A, lda, Bm + j, ldb, O + j, ldo, last); break;
        }
    }
}

void zarn_vec_silu_f32_avx512(int n, float * y, const float * x) {
    const int ng = n & ~3;
    const __m512 one = _mm512_set1_ps(1.0f);
    int i = 0;
    for (; i + 15 < ng; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 e = exp_lanes(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32((int) 0x80000000))));
        _mm512_storeu_ps(y + i, _mm512_div_ps(v, _mm512_add_ps(one, e)));
    }
    zarn_vec_silu_f32_avx2(n - i, y + i, x + i);
}

void zarn_vec_sigmoid_f32_avx512(int n, float * y, const float * x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    int i = 0;
    for (; i + 15 < n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 e = exp_lanes(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32((int) 0x80000000))));
        _mm512_storeu_ps(y + i, _mm512_div_ps(one, _mm512_add_ps(e, one)));
    }
    zarn_vec_sigmoid_f32_avx2(n - i, y + i, x + i);
}

void zarn_vec_exp_f32_avx512(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 15 < n; i += 16) {
        _mm512_storeu_ps(y + i, exp_lanes(_mm512_loadu_ps(x + i)));
    }
    zarn_vec_exp_f32_avx2(n - i, y + i, x + i);
}

void zarn_vec_swiglu_f32_avx512(int n, float * y, const float * x, const float * g) {
    const int ng = n & ~3;
    const __m512 one = _mm512_set1_ps(1.0f);
    int i = 0;
    for (; i + 15 < ng; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 e = exp_lanes(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32((int) 0x80000000))));
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(g + i), _mm512_div_ps(v, _mm512_add_ps(one, e))));
    }
    zarn_vec_swiglu_f32_avx2(n - i, y + i, x + i, g + i);
}

double zarn_vec_cvar_f32_avx512(int n, float * y, const float * x, float mean) {
    const __m512 vm = _mm512_set1_ps(mean);
    double d = 0.0;
    int i = 0;
    for (; i + 15 < n; i += 16) {
        const __m512 v = _mm512_sub_ps(_mm512_loadu_ps(x + i), vm);
        _mm512_storeu_ps(y + i, v);
        float g[4];
        group_sums(_mm512_mul_ps(v, v), g);
        d += (double) g[0];
        d += (double) g[1];
        d += (double) g[2];
        d += (double) g[3];
    }
    return zarn_vec_cvar_tail_f32(n - i, y + i, x + i, mean, d) / n;
}

double zarn_vec_soft_max_f32_avx512(int n, float * y, const float * x, float max) {
    const __m512 vm = _mm512_set1_ps(max);
    double d = 0.0;
    int i = 0;
    for (; i + 15 < n; i += 16) {
        const __m512 v = exp_lanes(_mm512_sub_ps(_mm512_loadu_ps(x + i), vm));
        _mm512_storeu_ps(y + i, v);
        float g[4];
        group_sums(v, g);
        d += (double) g[0];
        d += (double) g[1];
        d += (double) g[2];
        d += (double) g[3];
    }
    return zarn_vec_soft_max_tail_f32(n - i, y + i, x + i, max, d);
}

// Row conversions: the AVX2 forms serve (their loads are not wider here).
void zarn_cpu_fp32_to_fp16_avx512(const float * x, zarn_fp16_t * y, int64_t n) { zarn_cpu_fp32_to_fp16_avx2(x, y, n); }
void zarn_cpu_fp16_to_fp32_avx512(const zarn_fp16_t * x, float * y, int64_t n) { zarn_cpu_fp16_to_fp32_avx2(x, y, n); }
void zarn_cpu_fp32_to_bf16_avx512(const float * x, zarn_bf16_t * y, int64_t n) { zarn_cpu_fp32_to_bf16_avx2(x, y, n); }
void zarn_cpu_bf16_to_fp32_avx512(const zarn_bf16_t * x, float * y, int64_t n) { zarn_cpu_bf16_to_fp32_avx2(x, y, n); }

// bf16 dot products: 16 values a step, sums in f64 lanes; R rows bx bytes apart walked together, each
// with its own sums, in the one-row order. A 32-byte load widens without a shuffle (the even values
// shifted up, the odd ones masked in place, x and y alike, so the pairs stay matched), and each 8-lane
// product widens to f64 straight from its register: the conversions are the only steps on the
// shuffle units.
inline void widen_bf16x16(const zarn_bf16_t * p, __m256 & even, __m256 & odd) {
    const __m256i v = _mm256_loadu_si256((const __m256i *) p);
    even = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
    odd  = _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32((int) 0xFFFF0000u)));
}

template <int R>
static void dot_bf16_rows(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy) {
    const zarn_bf16_t * y = (const zarn_bf16_t *) vy;
    const zarn_bf16_t * x[R];
    __m512d a0[R], a1[R];
    for (int r = 0; r < R; r++) {
        x[r] = (const zarn_bf16_t *) ((const char *) vx + (size_t) r * bx);
        a0[r] = a1[r] = _mm512_setzero_pd();
    }
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 ye, yo;
        widen_bf16x16(y + i, ye, yo);
#pragma GCC unroll 4
        for (int r = 0; r < R; r++) {
            if (i % 32 == 0) {
                prefetch_line_ahead(x[r] + i);
            }
            __m256 xe, xo;
            widen_bf16x16(x[r] + i, xe, xo);
            a0[r] = _mm512_add_pd(a0[r], _mm512_cvtps_pd(_mm256_mul_ps(xe, ye)));
            a1[r] = _mm512_add_pd(a1[r], _mm512_cvtps_pd(_mm256_mul_ps(xo, yo)));
        }
    }
    for (int r = 0; r < R; r++) {
        const double d = _mm512_reduce_add_pd(_mm512_add_pd(a0[r], a1[r]));
        s[(size_t) r * bs] = (float) zarn_vec_dot_bf16_tail(n - i, x[r] + i, y + i, d);
    }
}

void zarn_vec_dot_bf16_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_bf16_rows<1>(n, s, 0, vx, 0, vy);
}

void zarn_vec_dot3_bf16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    dot_bf16_rows<3>(n, s, bs, x, bx, y);
}

namespace {

// The generic fold of sixteen lanes: (l + (8 + l)) + ((4 + l) + (12 + l)), then the four in pairs.
inline float wkv7_fold(__m512 acc) {
    const __m256 u = _mm256_add_ps(_mm512_castps512_ps256(acc), _mm512_extractf32x8_ps(acc, 1));
    return reduce4(_mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1)));
}

// One state row: its block q is sv[q] on entry and is written at sout.
template <typename BLK>
inline float wkv7_row(int nb, float * sout, const float * sin, float vi, BLK blk) {
    __m512 acc = _mm512_setzero_ps();
    for (int q = 0; q < nb; q++) {
        acc = _mm512_fmadd_ps(blk.a(q), _mm512_loadu_ps(sin + 16 * q), acc);
    }
    const __m512 sa = _mm512_set1_ps(wkv7_fold(acc));
    const __m512 v  = _mm512_set1_ps(vi);
    __m512 acc2 = _mm512_setzero_ps();
    for (int q = 0; q < nb; q++) {
        const __m512 n = _mm512_fmadd_ps(blk.b(q), sa, _mm512_fmadd_ps(_mm512_loadu_ps(sin + 16 * q), blk.w(q),
                                                                        _mm512_mul_ps(blk.k(q), v)));
        acc2 = _mm512_fmadd_ps(blk.r(q), n, acc2);
        _mm512_storeu_ps(sout + 16 * q, n);
    }
    return wkv7_fold(acc2);
}

// the token's vectors kept in registers across the rows (a head of 64: twenty)
template <int NB>
struct wkv7_regs {
    __m512 va[NB], vb[NB], vw[NB], vk[NB], vr[NB];
    wkv7_regs(const float * r, const float * w, const float * k, const float * a, const float * b) {
        for (int q = 0; q < NB; q++) {
            va[q] = _mm512_loadu_ps(a + 16 * q);
            vb[q] = _mm512_loadu_ps(b + 16 * q);
            vw[q] = _mm512_loadu_ps(w + 16 * q);
            vk[q] = _mm512_loadu_ps(k + 16 * q);
            vr[q] = _mm512_loadu_ps(r + 16 * q);
        }
    }
    __m512 a(int q) const { return va[q]; }
    __m512 b(int q) const { return vb[q]; }
    __m512 w(int q) const { return vw[q]; }
    __m512 k(int q) const { return vk[q]; }
    __m512 r(int q) const { return vr[q]; }
};

struct wkv7_mem {
    const float * pr, * pw, * pk, * pa, * pb;
    __m512 a(int q) const { return _mm512_loadu_ps(pa + 16 * q); }
    __m512 b(int q) const { return _mm512_loadu_ps(pb + 16 * q); }
    __m512 w(int q) const { return _mm512_loadu_ps(pw + 16 * q); }
    __m512 k(int q) const { return _mm512_loadu_ps(pk + 16 * q); }
    __m512 r(int q) const { return _mm512_loadu_ps(pr + 16 * q); }
};

} // namespace

void zarn_vec_wkv7_rows_f32_avx512(int S, int n_rows, float * y, float * s_out, const float * s_in, const float * r,
                                   const float * w, const float * k, const float * v, const float * a, const float * b) {
    if (S == 64) {
        const wkv7_regs<4> blk(r, w, k, a, b);
        for (int i = 0; i < n_rows; i++) {
            y[i] = wkv7_row(4, s_out + (size_t) i * S, s_in + (size_t) i * S, v[i], blk);
        }
        return;
    }
    const wkv7_mem blk{ r, w, k, a, b };
    for (int i = 0; i < n_rows; i++) {
        y[i] = wkv7_row(S / 16, s_out + (size_t) i * S, s_in + (size_t) i * S, v[i], blk);
    }
}

namespace {

// The generic fold of sixteen lane sums, each a vector over 16 rows: the same sums for every row at once.
inline __m512 wkv7_fold_rows(const __m512 * acc) {
    __m512 h[8];
#pragma GCC unroll 16
    for (int l = 0; l < 8; l++) {
        h[l] = _mm512_add_ps(acc[l], acc[8 + l]);
    }
#pragma GCC unroll 16
    for (int l = 0; l < 4; l++) {
        h[l] = _mm512_add_ps(h[l], h[4 + l]);
    }
    return _mm512_add_ps(_mm512_add_ps(h[0], h[1]), _mm512_add_ps(h[2], h[3]));
}

// the largest head held by columns, and the shortest run worth turning the state over twice
constexpr int k_wkv7_cols_max = 128;
// columns 16 apart would lie 4 KiB apart at a head of 64, where a load waits on the store before it
// as if they met: padded columns keep them off multiples of that stride
constexpr int k_wkv7_cols_pad = 16;
constexpr int k_wkv7_cols_min_tokens = 4;
// how many tokens ahead the input rows are fetched
constexpr int k_wkv7_ahead = 4;

// One token on NG blocks of 16 rows of the state held by columns (c's first NG blocks), sa their sums
// of a times the state; with NEXT also the next token's sums of its a (an) times the new state, as the
// new columns leave the registers: the same products in the same order as a pass of their own over the
// stored state. A column's five values are read once for all the blocks; each block's lane sums are
// kept aside and folded at the end.
template <bool NEXT, int NG>
inline void wkv7_cols_token(int nb, float * c, size_t ld, __m512 * sa, const float * vt, const float * rt, const float * wt,
                            const float * kt, const float * bt, const float * an, float * yo) {
    alignas(64) float lanes_y[NG][16][16], lanes_s[NG][16][16];
    __m512 sg[NG], vi[NG];
#pragma GCC unroll 4
    for (int G = 0; G < NG; G++) {
        sg[G] = sa[G];
        vi[G] = _mm512_loadu_ps(vt + 16 * G);
    }
    for (int l = 0; l < 16; l++) {
        __m512 ay[NG], as[NG];
#pragma GCC unroll 4
        for (int G = 0; G < NG; G++) {
            ay[G] = _mm512_setzero_ps();
            as[G] = _mm512_setzero_ps();
        }
        for (int q = 0; q < nb; q++) {
            const int j = 16 * q + l;
            const __m512 bj = _mm512_set1_ps(bt[j]), wj = _mm512_set1_ps(wt[j]), kj = _mm512_set1_ps(kt[j]);
            const __m512 rj = _mm512_set1_ps(rt[j]);
            const __m512 aj = NEXT ? _mm512_set1_ps(an[j]) : _mm512_setzero_ps();
            float * cj = c + (size_t) j * ld;
#pragma GCC unroll 4
            for (int G = 0; G < NG; G++) {
                const __m512 n = _mm512_fmadd_ps(bj, sg[G], _mm512_fmadd_ps(_mm512_load_ps(cj + 16 * G), wj, _mm512_mul_ps(kj, vi[G])));
                _mm512_store_ps(cj + 16 * G, n);
                ay[G] = _mm512_fmadd_ps(rj, n, ay[G]);
                if (NEXT) {
                    as[G] = _mm512_fmadd_ps(aj, n, as[G]);
                }
            }
        }
#pragma GCC unroll 4
        for (int G = 0; G < NG; G++) {
            _mm512_store_ps(lanes_y[G][l], ay[G]);
            if (NEXT) {
                _mm512_store_ps(lanes_s[G][l], as[G]);
            }
        }
    }
#pragma GCC unroll 4
    for (int G = 0; G < NG; G++) {
        __m512 acc[16];
#pragma GCC unroll 16
        for (int l = 0; l < 16; l++) {
            acc[l] = _mm512_load_ps(lanes_y[G][l]);
        }
        _mm512_storeu_ps(yo + 16 * G, wkv7_fold_rows(acc));
        if (NEXT) {
#pragma GCC unroll 16
            for (int l = 0; l < 16; l++) {
                acc[l] = _mm512_load_ps(lanes_s[G][l]);
            }
            sa[G] = wkv7_fold_rows(acc);
        }
    }
}

// A run of tokens on n_rows rows of the state held by columns: cols + j * ld holds column j (row i at
// lane i). Rows go 16 at a time, lane by lane, with each of the generic's 16 lane sums a vector of its
// own. Each token's sums of a times the state come from the token before it, as it writes the state,
// so the state is read once a token.
void wkv7_tokens_cols(int S, int n_rows, int n_t, size_t stride, float * cols, size_t ld, float * y, const float * r,
                      const float * w, const float * k, const float * v, const float * a, const float * b) {
    const int nb = S / 16, ng = n_rows / 16;
    __m512 sa[k_wkv7_cols_max / 16];
    for (int g = 0; g < ng; g++) {
        const float * c = cols + 16 * g;
        __m512 acc[16];
#pragma GCC unroll 16
        for (int l = 0; l < 16; l++) {
            acc[l] = _mm512_setzero_ps();
        }
        for (int q = 0; q < nb; q++) {
#pragma GCC unroll 16
            for (int l = 0; l < 16; l++) {
                const int j = 16 * q + l;
                acc[l] = _mm512_fmadd_ps(_mm512_set1_ps(a[j]), _mm512_load_ps(c + (size_t) j * ld), acc[l]);
            }
        }
        sa[g] = wkv7_fold_rows(acc);
    }
    for (int t = 0; t < n_t; t++) {
        const size_t o = (size_t) t * stride;
        const float * rt = r + o, * wt = w + o, * kt = k + o, * vt = v + o, * bt = b + o;
        // a token's rows lie a model width apart, each on a page of its own: the hardware fetches
        // none of them ahead, so the rows of a later token are asked for now, its output row too (a
        // store to a line no cache holds waits for it, and every store behind it waits as well)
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
        for (int g = 0; g < ng;) {
            float * c = cols + 16 * g;
            float * yo = y + o + 16 * g;
            if (ng - g >= 4) {
                next ? wkv7_cols_token<true, 4>(nb, c, ld, sa + g, vt + 16 * g, rt, wt, kt, bt, an, yo)
                     : wkv7_cols_token<false, 4>(nb, c, ld, sa + g, vt + 16 * g, rt, wt, kt, bt, an, yo);
                g += 4;
            } else {
                next ? wkv7_cols_token<true, 1>(nb, c, ld, sa + g, vt + 16 * g, rt, wt, kt, bt, an, yo)
                     : wkv7_cols_token<false, 1>(nb, c, ld, sa + g, vt + 16 * g, rt, wt, kt, bt, an, yo);
                g += 1;
            }
        }
    }
}


} // namespace

void zarn_vec_wkv7_tokens_f32_avx512(int S, int n_rows, int n_t, size_t stride, float * y, float * s_out,
                                     const float * s_in, const float * r, const float * w, const float * k, const float * v,
                                     const float * a, const float * b) {
    if (S > k_wkv7_cols_max || S % 16 != 0 || n_rows % 16 != 0 || n_t < k_wkv7_cols_min_tokens) {
        for (int t = 0; t < n_t; t++) {
            const size_t o = (size_t) t * stride;
            zarn_vec_wkv7_rows_f32_avx512(S, n_rows, y + o, s_out, t == 0 ? s_in : s_out, r + o, w + o, k + o, v + o, a + o, b + o);
        }
        return;
    }
    alignas(64) float cols[k_wkv7_cols_max * (k_wkv7_cols_max + 2 * k_wkv7_cols_pad)];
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
void outer_block_avx512(int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    __m512 acc[RB][NV];
#pragma GCC unroll 8
    for (int r = 0; r < RB; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            acc[r][v] = _mm512_setzero_ps();
        }
    }
    for (int l = 0; l < k; l++) {
        const float * br = B + l * ldb;
        const float * ar = ROWS ? A + l : A + l * lda;
        __m512 b[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            b[v] = _mm512_loadu_ps(br + 16 * v);
        }
#pragma GCC unroll 8
        for (int r = 0; r < RB; r++) {
            const __m512 a = _mm512_set1_ps(ROWS ? ar[r * lda] : ar[r]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; v++) {
                acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < RB; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; v++) {
            _mm512_storeu_ps(C + r * ldc + 16 * v, acc[r][v]);
        }
    }
}

template <int NV, bool ROWS>
void outer_cols_avx512(int m, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    int i = 0;
    for (; i + 6 <= m; i += 6) {
        outer_block_avx512<6, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc);
    }
    switch (m - i) {
        case 5: outer_block_avx512<5, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 4: outer_block_avx512<4, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 3: outer_block_avx512<3, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 2: outer_block_avx512<2, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        case 1: outer_block_avx512<1, NV, ROWS>(k, ROWS ? A + i * lda : A + i, lda, B, ldb, C + i * ldc, ldc); break;
        default: break;
    }
}

template <bool ROWS>
void outer_mm_avx512(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C, int64_t ldc) {
    int j = 0;
    for (; j + 4 * 16 <= n; j += 4 * 16) {
        outer_cols_avx512<4, ROWS>(m, k, A, lda, B + j, ldb, C + j, ldc);
    }
    for (; j + 16 <= n; j += 16) {
        outer_cols_avx512<1, ROWS>(m, k, A, lda, B + j, ldb, C + j, ldc);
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

void zarn_vec_outer_mm_f32_avx512(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                float * C, int64_t ldc) {
    outer_mm_avx512<false>(m, n, k, A, lda, B, ldb, C, ldc);
}

void zarn_vec_outer_mm_rows_f32_avx512(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                     float * C, int64_t ldc) {
    outer_mm_avx512<true>(m, n, k, A, lda, B, ldb, C, ldc);
}
