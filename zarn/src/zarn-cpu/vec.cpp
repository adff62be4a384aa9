// Scalar float kernels for tensor maths: dot products, exponential-based activations, softmax
// pieces, matrix products and recurrent state updates. Many of the _generic loops keep a fixed set
// of partial sums and fold them in a set order, so the rounding of a result follows from the loop
// layout. The tail helpers take a running sum, so they can finish what a block loop leaves over
// or, started from zero, do a whole vector. Functions named like a generic kernel but without the
// suffix hold no arithmetic and pass their arguments on through ZARN_CPU_ENTRY. Nothing is kept
// between calls: recurrent state and scratch rows live in the caller's buffers.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "vec.h"

#include "zarn-cpu.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// The vector exponential, lane by lane

static inline float f32_bits(uint32_t u) { return std::bit_cast<float>(u); }
static inline uint32_t bits_f32(float f) { return std::bit_cast<uint32_t>(f); }

// Splits a into an integer m and a remainder b, evaluates a polynomial p in b, and scales 1 + p by
// 2^m through the exponent bits. A NaN input stays NaN, +infinity gives +infinity and -infinity
// gives 0. For a = 0, m, b and p are all 0 and k is 1, so the result is exactly 1.
float zarn_vec_expf_lane(float a) {
    // Floats of this size are spaced 1 apart, so the addition itself rounds to an integer and
    // leaves it in the low bits of z. Subtracting the same constant then recovers it as the float
    // m; reordering the two steps algebraically would lose the rounding.
    const float z = std::fma(a, f32_bits(0x3FB8AA3B), f32_bits(0x4B400000));
    const float m = z - f32_bits(0x4B400000);
    // The multiple of m is removed in two steps, a coarse constant and then a small correction,
    // which keeps more bits of the remainder than one rounded constant could.
    float b = std::fma(m, f32_bits(0xBF317200), a);
    b = std::fma(m, f32_bits(0xB5BFBE8E), b);
    // The shift drops the upper bits of z and puts the integer in the exponent field. Adding the
    // bits of 1.0f makes k = 2^m: m = 3 gives 0x01800000 + 0x3F800000 = 0x41000000, which is 8.
    const uint32_t e = bits_f32(z) << 23;
    const float k = f32_bits(e + 0x3F800000u);
    const float u = b * b;
    const float p = std::fma(u, std::fma(u, std::fma(f32_bits(0x3C072010), b, f32_bits(0x3D2B9F17)),
                                            std::fma(f32_bits(0x3E2AAF33), b, f32_bits(0x3EFFFEDB))),
                             b * f32_bits(0x3F7FFFF6));
    const float am = std::fabs(m);
    // Up to 126 in magnitude, 2^m is a normal float and one scale factor is enough. The negated
    // test also sends a NaN this way, and it comes out through p.
    if (!(am > 126.0f)) {
        return std::fma(k, p, k);
    }
    // Beyond that range 2^m is split as s1 * s2, both normal floats. For m > 0 s1 is 2^127 and s2
    // is 2^(m - 127). Otherwise the unsigned sum wraps to 0x01000000, so s1 is 2^-125 and s2 is
    // 2^(m + 125): m = -130 gives 2^-5 * 2^-125.
    const uint32_t dd = m <= 0.0f ? 0x82000000u : 0u;
    const float s1 = f32_bits(dd + 0x7F000000u);
    const float s2 = f32_bits(e - dd);
    // Past 192 the result is settled without p: s1 * s1 overflows to infinity for positive m and
    // underflows to 0 for negative m. This also keeps s2 from being used once its exponent field
    // could wrap.
    if (am > 192.0f) {
        return s1 * s1;
    }
    // s1 is multiplied in last, so a result near the limits overflows or becomes subnormal only in
    // this final step.
    return std::fma(s2, p, s2) * s1;
}

// ---------------------------------------------------------------------------------------------
// Dot products

void zarn_vec_dot_f32_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    // One product per call: the strides and nrc are part of the signature but have no effect here.
    ZARN_UNUSED(bs); ZARN_UNUSED(bx); ZARN_UNUSED(by); ZARN_UNUSED(nrc);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    // Rounds n down to a multiple of 16: n = 37 gives 32, and elements 32 to 36 go through the
    // last loop. With n = 0 both loops are skipped and the result is 0.
    const int np = n & ~15;
    float acc[4][4] = {};
    for (int i = 0; i < np; i += 16) {
        for (int k = 0; k < 4; k++) {
            for (int l = 0; l < 4; l++) {
                acc[k][l] = std::fma(x[i + 4 * k + l], y[i + 4 * k + l], acc[k][l]);
            }
        }
    }
    float sl[4];
    for (int l = 0; l < 4; l++) {
        // Float addition is not associative, so this pairing (0 with 2, 1 with 3, then across the
        // lanes) is part of the result; another order can change the last bits.
        sl[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    float sum = (sl[0] + sl[1]) + (sl[2] + sl[3]);
    for (int i = np; i < n; i++) {
        sum = std::fma(x[i], y[i], sum);
    }
    *s = sum;
}

// Adds elements np to n - 1 to a sum already formed. Each product is taken in float and only the
// accumulation is in double, with one rounding back to float at the end.
float zarn_vec_dot_f16_tail(int np, int n, float sum, const zarn_fp16_t * x, const zarn_fp16_t * y) {
    if (np == n) {
        return sum;
    }
    double d = sum;
    for (int i = np; i < n; i++) {
        d += (double) (zarn_fp16_to_fp32(x[i]) * zarn_fp16_to_fp32(y[i]));
    }
    return (float) d;
}

void zarn_vec_dot_f16_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    ZARN_UNUSED(bs); ZARN_UNUSED(bx); ZARN_UNUSED(by); ZARN_UNUSED(nrc);
    const zarn_fp16_t * x = (const zarn_fp16_t *) vx;
    const zarn_fp16_t * y = (const zarn_fp16_t *) vy;
    // Blocks of 32 here, as four groups of eight sums: n = 70 puts 64 elements through the blocks
    // and leaves 6 to the tail.
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int k = 0; k < 4; k++) {
            for (int l = 0; l < 8; l++) {
                acc[k][l] = std::fma(zarn_fp16_to_fp32(x[i + 8 * k + l]), zarn_fp16_to_fp32(y[i + 8 * k + l]), acc[k][l]);
            }
        }
    }
    float t[8];
    for (int l = 0; l < 8; l++) {
        t[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    float u[4];
    for (int l = 0; l < 4; l++) {
        // The eight lanes are halved to four before the final pairing; as with the f32 product,
        // this order fixes the rounding.
        u[l] = t[l] + t[l + 4];
    }
    const float sum = (u[0] + u[1]) + (u[2] + u[3]);
    *s = zarn_vec_dot_f16_tail(np, n, sum, x, y);
}

// Handles elements 0 to n - 1 and adds them to d, so a caller that has already summed earlier
// elements passes advanced pointers and its sum. The result stays double, which leaves the
// rounding to float to the caller.
double zarn_vec_dot_bf16_tail(int n, const zarn_bf16_t * x, const zarn_bf16_t * y, double d) {
    for (int i = 0; i < n; i++) {
        d += (double) (zarn_bf16_to_fp32(x[i]) * zarn_bf16_to_fp32(y[i]));
    }
    return d;
}

void zarn_vec_dot_bf16_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    ZARN_UNUSED(bs); ZARN_UNUSED(bx); ZARN_UNUSED(by); ZARN_UNUSED(nrc);
    *s = (float) zarn_vec_dot_bf16_tail(n, (const zarn_bf16_t *) vx, (const zarn_bf16_t *) vy, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Row kernels

void zarn_vec_silu_f32_generic(int n, float * y, const float * x) {
    // The first multiple of four elements use the lane exponential and the rest use expf: for n =
    // 7, indices 0 to 3 and 4 to 6. The same x can therefore differ in its last bits between the
    // two parts, and moving the split changes results.
    const int ng = n & ~3;
    int i = 0;
    for (; i < ng; i++) {
        // For a very negative x the exponential overflows to infinity and the quotient becomes a
        // zero: x = -200 gives -200 / infinity.
        y[i] = x[i] / (1.0f + zarn_vec_expf_lane(-x[i]));
    }
    for (; i < n; i++) {
        y[i] = x[i] / (1.0f + expf(-x[i]));
    }
}

// Unlike the silu loop, every element uses the lane exponential, so a value does not depend on its
// position. At x = -200 the denominator is infinite and y is 0.
void zarn_vec_sigmoid_f32_generic(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) {
        y[i] = 1.0f / (zarn_vec_expf_lane(-x[i]) + 1.0f);
    }
}

void zarn_vec_exp_f32_generic(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) {
        y[i] = zarn_vec_expf_lane(x[i]);
    }
}

// Computes silu of x with the same split at a multiple of four, then multiplies by the gate g. The
// quotient is formed first, so the rounding matches silu followed by a product.
void zarn_vec_swiglu_f32_generic(int n, float * y, const float * x, const float * g) {
    const int ng = n & ~3;
    int i = 0;
    for (; i < ng; i++) {
        y[i] = g[i] * (x[i] / (1.0f + zarn_vec_expf_lane(-x[i])));
    }
    for (; i < n; i++) {
        y[i] = g[i] * (x[i] / (1.0f + expf(-x[i])));
    }
}

// Writes x - mean to y and adds the squared differences to d. The inputs of a group are read
// before its outputs are written, so y may be x itself.
double zarn_vec_cvar_tail_f32(int n, float * y, const float * x, float mean, double d) {
    int i = 0;
    for (; i + 3 < n; i += 4) {
        const float y0 = x[i] - mean, y1 = x[i + 1] - mean, y2 = x[i + 2] - mean, y3 = x[i + 3] - mean;
        y[i] = y0; y[i + 1] = y1; y[i + 2] = y2; y[i + 3] = y3;
        // Four squares are summed in float and widened once; the leftovers are widened one at a
        // time. Regrouping would change the rounding of the total.
        d += (double) ((y0 * y0 + y1 * y1) + (y2 * y2 + y3 * y3));
    }
    for (; i < n; i++) {
        const float v = x[i] - mean;
        y[i] = v;
        d += (double) (v * v);
    }
    return d;
}

// Divides by n, not n - 1: for 1, 2, 3, 4 with mean 2.5 the squares sum to 5 and the result is
// 1.25. n must be above zero, since 0.0 / 0 is NaN.
double zarn_vec_cvar_f32_generic(int n, float * y, const float * x, float mean) {
    return zarn_vec_cvar_tail_f32(n, y, x, mean, 0.0) / n;
}

// Writes exp(x - max) to y and returns d plus their sum; y is not normalised, so dividing by the
// total is left to the caller. With max the largest input the exponents are at most 0 and no term
// can overflow.
double zarn_vec_soft_max_tail_f32(int n, float * y, const float * x, float max, double d) {
    int i = 0;
    for (; i + 3 < n; i += 4) {
        const float y0 = zarn_vec_expf_lane(x[i] - max);
        const float y1 = zarn_vec_expf_lane(x[i + 1] - max);
        const float y2 = zarn_vec_expf_lane(x[i + 2] - max);
        const float y3 = zarn_vec_expf_lane(x[i + 3] - max);
        y[i] = y0; y[i + 1] = y1; y[i + 2] = y2; y[i + 3] = y3;
        // The group is added in float before it is widened, while the leftovers below use expf and
        // are widened singly. Both choices affect the last bits of the sum.
        d += (double) ((y0 + y1) + (y2 + y3));
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        d += (double) v;
    }
    return d;
}

double zarn_vec_soft_max_f32_generic(int n, float * y, const float * x, float max) {
    return zarn_vec_soft_max_tail_f32(n, y, x, max, 0.0);
}

// Leaves x - max in y and returns the log of the summed exponentials; the log-softmax of element i
// is y[i] minus that return value, a step left to the caller. The sum is narrowed to float before
// logf, and n = 0 gives -infinity.
double zarn_vec_log_soft_max_f32(int n, float * y, const float * x, float max) {
    double d = 0.0;
    for (int i = 0; i < n; i++) {
        y[i] = x[i] - max;
        d += (double) expf(y[i]);
    }
    return (double) logf((float) d);
}

ZARN_VEC_DOT3_LOOP(zarn_vec_dot3_f32_generic, zarn_vec_dot_f32_generic)
ZARN_VEC_DOT3_LOOP(zarn_vec_dot3_f16_generic, zarn_vec_dot_f16_generic)
ZARN_VEC_DOT3_LOOP(zarn_vec_dot3_bf16_generic, zarn_vec_dot_bf16_generic)

void zarn_vec_dot_rows_add_f32_generic(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                       const float * m) {
    for (int64_t r = 0; r < nrows; r++) {
        float s = 0.0f;
        // bx is the distance between rows in bytes, hence the char pointer; the vector m is the
        // same for all rows.
        zarn_vec_dot_f32_generic(n, &s, 0, (const char *) x + (size_t) r * bx, 0, m, 0, 1);
        // A null in means there is nothing to add. in[r] is read before out[r] is written, so the
        // two may be the same array.
        out[r] = in != nullptr ? in[r] + s : s;
    }
}

void zarn_vec_dot_rows_add_f16_generic(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx,
                                       const float * m) {
    // each value widened as it is read, summed in zarn_vec_dot_f32_generic's order
    const int np = n & ~15;
    // in is read for every row here, so it must not be null, unlike in the f32 version.
    for (int64_t r = 0; r < nrows; r++) {
        const zarn_fp16_t * xr = (const zarn_fp16_t *) ((const char *) x + (size_t) r * bx);
        float acc[4][4] = {};
        for (int i = 0; i < np; i += 16) {
            for (int k = 0; k < 4; k++) {
                for (int l = 0; l < 4; l++) {
                    acc[k][l] = std::fma(zarn_fp16_to_fp32(xr[i + 4 * k + l]), m[i + 4 * k + l], acc[k][l]);
                }
            }
        }
        float sl[4];
        for (int l = 0; l < 4; l++) {
            sl[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
        }
        float sum = (sl[0] + sl[1]) + (sl[2] + sl[3]);
        for (int i = np; i < n; i++) {
            sum = std::fma(zarn_fp16_to_fp32(xr[i]), m[i], sum);
        }
        out[r] = in[r] + sum;
    }
}

namespace {

// For each column j, sums x[r][j] * m[r] over the k rows and adds in[j] last, so the products are
// rounded among themselves first. Starting t from in[j] would give different bits. With k = 0 only
// 0 is added to in[j].
template <typename T>
void mad_rows_add_generic(int k, int64_t n, float * out, const float * in, const void * x, size_t bx, const float * m) {
    for (int64_t j = 0; j < n; j++) {
        float t = 0.0f;
        for (int r = 0; r < k; r++) {
            const T v = ((const T *) ((const char *) x + (size_t) r * bx))[j];
            // A four-byte T is used as it is; any other T goes through the half-precision
            // conversion, so adding another element type needs its own branch.
            if constexpr (sizeof(T) == sizeof(float)) {
                t = std::fma(v, m[r], t);
            } else {
                t = std::fma(zarn_fp16_to_fp32(v), m[r], t);
            }
        }
        out[j] = in[j] + t;
    }
}

} // namespace

void zarn_vec_mad_rows_add_f32_generic(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                       const float * m) {
    mad_rows_add_generic<float>(k, n, out, in, x, bx, m);
}

void zarn_vec_mad_rows_add_f16_generic(int k, int64_t n, float * out, const float * in, const void * x, size_t bx,
                                       const float * m) {
    mad_rows_add_generic<zarn_fp16_t>(k, n, out, in, x, bx, m);
}

// A comparison with NaN is false, so NaNs never become the maximum and are only reported through
// has_nan: 1, NaN, 3 gives 3 and true. An empty input, or one of NaNs alone, gives -infinity.
float zarn_vec_max_f32_generic(int n, const float * x, bool * has_nan) {
    float m   = -INFINITY;
    bool  nan = false;
    for (int k = 0; k < n; k++) {
        m   = x[k] > m ? x[k] : m;
        nan = nan || x[k] != x[k];
    }
    *has_nan = nan;
    return m;
}

// Scans from the end, so ties go to the highest index: 2, 5, 5, 1 with m = 5 gives 2. Without a
// match, as when m is NaN or n is 0, it returns 0, which looks the same as a match at index 0.
int64_t zarn_vec_last_equal_f32_generic(int64_t n, const float * x, float m) {
    for (int64_t k = n - 1; k >= 0; k--) {
        if (x[k] == m) {
            return k;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The entries

void zarn_vec_dot3_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    // The macro gets the entry's own name and its result is called with the arguments unchanged;
    // the other entries follow the same pattern and check nothing themselves.
    ZARN_CPU_ENTRY(zarn_vec_dot3_f32)(n, s, bs, x, bx, y);
}

void zarn_vec_dot3_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    ZARN_CPU_ENTRY(zarn_vec_dot3_f16)(n, s, bs, x, bx, y);
}

void zarn_vec_dot3_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {
    ZARN_CPU_ENTRY(zarn_vec_dot3_bf16)(n, s, bs, x, bx, y);
}

void zarn_vec_dot_rows_add_f32(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx, const float * m) {
    ZARN_CPU_ENTRY(zarn_vec_dot_rows_add_f32)(n, nrows, out, in, x, bx, m);
}

void zarn_vec_dot_rows_add_f16(int n, int64_t nrows, float * out, const float * in, const void * x, size_t bx, const float * m) {
    ZARN_CPU_ENTRY(zarn_vec_dot_rows_add_f16)(n, nrows, out, in, x, bx, m);
}

void zarn_vec_mad_rows_add_f32(int k, int64_t n, float * out, const float * in, const void * x, size_t bx, const float * m) {
    ZARN_CPU_ENTRY(zarn_vec_mad_rows_add_f32)(k, n, out, in, x, bx, m);
}

void zarn_vec_mad_rows_add_f16(int k, int64_t n, float * out, const float * in, const void * x, size_t bx, const float * m) {
    ZARN_CPU_ENTRY(zarn_vec_mad_rows_add_f16)(k, n, out, in, x, bx, m);
}

float zarn_vec_max_f32(int n, const float * x, bool * has_nan) {
    return ZARN_CPU_ENTRY(zarn_vec_max_f32)(n, x, has_nan);
}

int64_t zarn_vec_last_equal_f32(int64_t n, const float * x, float m) {
    return ZARN_CPU_ENTRY(zarn_vec_last_equal_f32)(n, x, m);
}

void zarn_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    ZARN_CPU_ENTRY(zarn_vec_dot_f32)(n, s, bs, x, bx, y, by, nrc);
}

void zarn_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    ZARN_CPU_ENTRY(zarn_vec_dot_f16)(n, s, bs, x, bx, y, by, nrc);
}

void zarn_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    ZARN_CPU_ENTRY(zarn_vec_dot_bf16)(n, s, bs, x, bx, y, by, nrc);
}

// Advances the state elements i0 to n - 1 as s0 * dA + B * x_dt, stores them, and adds their
// products with C to sum. The output uses the new state, not the old one.
float zarn_vec_ssm_scan_row_tail_f32(int i0, int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                     const float * C, float sum) {
    for (int i = i0; i < n; i++) {
        const float sn = std::fma(s0[i], dA, B[i] * x_dt);
        s_out[i] = sn;
        sum = std::fma(sn, C[i], sum);
    }
    return sum;
}

float zarn_vec_ssm_scan_row_f32_generic(int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                        const float * C) {
    const int np = n / 16 * 16;
    float acc[4][4] = {};
    for (int b = 0; b < np; b += 16) {
        for (int j = 0; j < 4; j++) {
            for (int l = 0; l < 4; l++) {
                const int   i  = b + 4 * j + l;
                // Written as two products and a sum, while the tail uses an explicit fma, so the
                // last bit of an element may depend on whether it falls in a block. With n = 20,
                // elements 0 to 15 come through here and 16 to 19 through the tail.
                const float sn = s0[i] * dA + B[i] * x_dt;
                // Element i of s0 has been read by now and is not needed again, so the state can
                // be updated in place.
                s_out[i] = sn;
                acc[j][l] = std::fma(sn, C[i], acc[j][l]);
            }
        }
    }
    float lane[4];
    for (int l = 0; l < 4; l++) {
        lane[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    }
    const float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    return zarn_vec_ssm_scan_row_tail_f32(np, n, s_out, s0, dA, B, x_dt, C, sum);
}

float zarn_vec_ssm_scan_row_f32(int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                const float * C) {
    return ZARN_CPU_ENTRY(zarn_vec_ssm_scan_row_f32)(n, s_out, s0, dA, B, x_dt, C);
}

void zarn_vec_ssm_scan_rows_f32_generic(int n, int n_rows, int n_t, float * s_out, const float * s0, const float * dA,
                                        const float * dt, const float * x, size_t x_stride, const float * B, size_t b_stride,
                                        const float * C, size_t c_stride, float * y, size_t y_stride, size_t xy_row) {
    // The row kernel is a template argument, so this version's per-row arithmetic is that of the
    // generic row function above.
    zarn_vec_ssm_scan_rows_by_row<zarn_vec_ssm_scan_row_f32_generic>(n, n_rows, n_t, s_out, s0, dA, dt, x, x_stride, B, b_stride, C,
        c_stride, y, y_stride, xy_row);
}

// One step of a four-tap convolution per channel: three past values from prev and the new x,
// oldest first. With prev 1, 2, 3, x = 4 and unit weights, y is 10 and the window becomes 2, 3, 4.
void zarn_vec_ssm_conv4_step_f32_generic(int n, float * y, float * window, const float * prev, const float * w,
                                         const float * x) {
    for (int j = 0; j < n; j++) {
        const float * wj = w + 4 * j;
        // The past values are copied out before the window is written, so window and prev may be
        // the same buffer.
        const float   p0 = prev[3 * j], p1 = prev[3 * j + 1], p2 = prev[3 * j + 2];
        float sum = 0.0f;
        sum += p0 * wj[0];
        sum += p1 * wj[1];
        sum += p2 * wj[2];
        sum += x[j] * wj[3];
        // A null window computes the output without saving the shifted history.
        if (window != nullptr) {
            window[3 * j + 0] = p1;
            window[3 * j + 1] = p2;
            window[3 * j + 2] = x[j];
        }
        y[j] = sum;
    }
}

void zarn_vec_ssm_conv4_step_f32(int n, float * y, float * window, const float * prev, const float * w, const float * x) {
    ZARN_CPU_ENTRY(zarn_vec_ssm_conv4_step_f32)(n, y, window, prev, w, x);
}

// Adds A * Bm to what O already holds, so O must be initialised. Strides count floats, not bytes,
// and k = 0 leaves O unchanged.
void zarn_vec_mm_acc_f32_generic(int m, int k, int n, const float * A, size_t lda, const float * Bm, size_t ldb, float * O,
                                 size_t ldo) {
    for (int r = 0; r < m; r++) {
        for (int j = 0; j < n; j++) {
            float acc = O[r * ldo + j];
            for (int kk = 0; kk < k; kk++) {
                // Terms are added in ascending kk onto the old value of O, so splitting k over
                // successive calls gives the same sequence of operations as one call.
                acc = std::fma(A[r * lda + kk], Bm[kk * ldb + j], acc);
            }
            O[r * ldo + j] = acc;
        }
    }
}

void zarn_vec_mm_acc_f32(int m, int k, int n, const float * A, size_t lda, const float * Bm, size_t ldb, float * O, size_t ldo) {
    ZARN_CPU_ENTRY(zarn_vec_mm_acc_f32)(m, k, n, A, lda, Bm, ldb, O, ldo);
}

void zarn_vec_ssm_scan_rows_f32(int n, int n_rows, int n_t, float * s_out, const float * s0, const float * dA, const float * dt,
                                const float * x, size_t x_stride, const float * B, size_t b_stride, const float * C,
                                size_t c_stride, float * y, size_t y_stride, size_t xy_row) {
    ZARN_CPU_ENTRY(zarn_vec_ssm_scan_rows_f32)(n, n_rows, n_t, s_out, s0, dA, dt, x, x_stride, B, b_stride, C, c_stride, y,
                                               y_stride, xy_row);
}

namespace {

// Folds sixteen sums in the order of the f32 dot product, with acc[4 * k + l] in the place of
// acc[k][l].
float wkv7_fold(const float * acc) {
    float lane[4];
    for (int l = 0; l < 4; l++) {
        lane[l] = (acc[l] + acc[8 + l]) + (acc[4 + l] + acc[12 + l]);
    }
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Adds the sixteen lanes from first to last. This rounds differently from wkv7_fold, so the two
// are not interchangeable.
float delta_lane_sum(const float * acc) {
    float s = 0.0f;
    for (int l = 0; l < 16; l++) {
        s += acc[l];
    }
    return s;
}

} // namespace

// For each row of state, takes the dot product of a with the old row, forms the new row from it,
// and outputs the dot product of r with the new row. S must be a multiple of 16, since the loops
// have no tail: S = 40 would touch 48 elements. Only v and y are indexed by row; the other vectors
// are shared.
void zarn_vec_wkv7_rows_f32_generic(int S, int n_rows, float * y, float * s_out, const float * s_in, const float * r,
                                    const float * w, const float * k, const float * v, const float * a, const float * b) {
    for (int i = 0; i < n_rows; i++) {
        const float * sin  = s_in + (size_t) i * S;
        float *       sout = s_out + (size_t) i * S;
        float acc[16] = {};
        for (int j0 = 0; j0 < S; j0 += 16) {
            for (int l = 0; l < 16; l++) {
                acc[l] = std::fma(a[j0 + l], sin[j0 + l], acc[l]);
            }
        }
        // This needs the whole old row, so it is finished before the second pass writes anything;
        // merging the two passes would break in-place updates.
        const float sa = wkv7_fold(acc);
        const float vi = v[i];
        // a 16-block of the row is read whole before it is written (sin may be sout)
        float acc2[16] = {};
        for (int j0 = 0; j0 < S; j0 += 16) {
            float nb[16];
            for (int l = 0; l < 16; l++) {
                const int j = j0 + l;
                // From the inside out: k * vi is rounded, then the decayed old state is added,
                // then b * sa. The nesting fixes the rounding.
                nb[l] = std::fma(b[j], sa, std::fma(sin[j], w[j], k[j] * vi));
            }
            for (int l = 0; l < 16; l++) {
                acc2[l] = std::fma(r[j0 + l], nb[l], acc2[l]);
            }
            std::memcpy(sout + j0, nb, sizeof(nb));
        }
        y[i] = wkv7_fold(acc2);
    }
}

void zarn_vec_wkv7_rows_f32(int S, int n_rows, float * y, float * s_out, const float * s_in, const float * r, const float * w,
                            const float * k, const float * v, const float * a, const float * b) {
    ZARN_CPU_ENTRY(zarn_vec_wkv7_rows_f32)(S, n_rows, y, s_out, s_in, r, w, k, v, a, b);
}

void zarn_vec_wkv7_tokens_f32_generic(int S, int n_rows, int n_t, size_t stride, float * y, float * s_out, const float * s_in,
                                      const float * r, const float * w, const float * k, const float * v, const float * a,
                                      const float * b) {
    for (int t = 0; t < n_t; t++) {
        const size_t o = (size_t) t * stride;
        // Only the first token reads s_in; later ones continue from the state just written to
        // s_out, so tokens must run in order. y and all the input vectors advance by the same
        // stride, while the state does not move.
        zarn_vec_wkv7_rows_f32_generic(S, n_rows, y + o, s_out, t == 0 ? s_in : s_out, r + o, w + o, k + o, v + o, a + o, b + o);
    }
}

void zarn_vec_wkv7_tokens_f32(int S, int n_rows, int n_t, size_t stride, float * y, float * s_out, const float * s_in,
                              const float * r, const float * w, const float * k, const float * v, const float * a, const float * b) {
    ZARN_CPU_ENTRY(zarn_vec_wkv7_tokens_f32)(S, n_rows, n_t, stride, y, s_out, s_in, r, w, k, v, a, b);
}

// For each row: decay the state, compare its product with k against the target v, correct the
// state along k by the scaled error, then read it out with q. With n = 1, in = 2, dec = 0.5, k = q
// = f = 1, v = 3 and beta = 0.5, the decayed state is 1, d is 1, and both out and y are 2.
void zarn_vec_delta_rows_f32_generic(int n, int n_rows, int ahead_rows, const float * in, float * out, float * row, const float * dec,
                                     const float * k, const float * q, const float * v, float beta, float f, float * y) {
    (void) ahead_rows;
    const int nb = n / 16 * 16;
    for (int r = 0; r < n_rows; r++) {
        const float * ir = in + (size_t) r * n;
        float *       orow = out + (size_t) r * n;
        float acc[16] = {};
        for (int i = 0; i < nb; i += 16) {
            for (int l = 0; l < 16; l++) {
                const float x = ir[i + l] * dec[i + l];
                // row is scratch space for n floats, reused by each row. It holds the decayed
                // state because d is known only after the whole row has been summed.
                row[i + l] = x;
                acc[l] = std::fma(x, k[i + l], acc[l]);
            }
        }
        for (int i = nb; i < n; i++) {
            const float x = ir[i] * dec[i];
            row[i] = x;
            // Leftover elements join the first lanes instead of a separate sum: with n = 20,
            // elements 16 to 19 go to lanes 0 to 3.
            acc[i - nb] = std::fma(x, k[i], acc[i - nb]);
        }
        const float d = beta * (v[r] - delta_lane_sum(acc));
        float yq[16] = {};
        for (int i = 0; i < nb; i += 16) {
            for (int l = 0; l < 16; l++) {
                const float x = std::fma(k[i + l], d, row[i + l]);
                orow[i + l] = x;
                yq[l] = std::fma(x, q[i + l], yq[l]);
            }
        }
        for (int i = nb; i < n; i++) {
            const float x = std::fma(k[i], d, row[i]);
            orow[i] = x;
            yq[i - nb] = std::fma(x, q[i], yq[i - nb]);
        }
        y[r] = f * delta_lane_sum(yq);
    }
}

void zarn_vec_delta_rows_f32(int n, int n_rows, int ahead_rows, const float * in, float * out, float * row, const float * dec,
                             const float * k, const float * q, const float * v, float beta, float f, float * y) {
    ZARN_CPU_ENTRY(zarn_vec_delta_rows_f32)(n, n_rows, ahead_rows, in, out, row, dec, k, q, v, beta, f, y);
}

// Overwrites C with the transpose of A times B: A[l * lda + i] has the summed index l choosing the
// row. k = 0 fills the m by n block with zeros.
void zarn_vec_outer_mm_f32_generic(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                   float * C, int64_t ldc) {
    for (int i = 0; i < m; i++) {
        for (int j = 0; j < n; j++) {
            float c = 0.0f;
            for (int l = 0; l < k; l++) {
                c = std::fma(A[l * lda + i], B[l * ldb + j], c);
            }
            C[i * ldc + j] = c;
        }
    }
}

void zarn_vec_outer_mm_f32(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C,
                           int64_t ldc) {
    ZARN_CPU_ENTRY(zarn_vec_outer_mm_f32)(m, n, k, A, lda, B, ldb, C, ldc);
}

// Same product and term order as zarn_vec_outer_mm_f32_generic, but A is read as A[i * lda + l],
// one row per output row, so lda spans the k terms rather than the m outputs.
void zarn_vec_outer_mm_rows_f32_generic(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb,
                                        float * C, int64_t ldc) {
    for (int i = 0; i < m; i++) {
        for (int j = 0; j < n; j++) {
            float c = 0.0f;
            for (int l = 0; l < k; l++) {
                c = std::fma(A[i * lda + l], B[l * ldb + j], c);
            }
            C[i * ldc + j] = c;
        }
    }
}

void zarn_vec_outer_mm_rows_f32(int m, int n, int k, const float * A, int64_t lda, const float * B, int64_t ldb, float * C,
                                int64_t ldc) {
    ZARN_CPU_ENTRY(zarn_vec_outer_mm_rows_f32)(m, n, k, A, lda, B, ldb, C, ldc);
}

void zarn_vec_silu_f32(int n, float * y, const float * x) {
    ZARN_CPU_ENTRY(zarn_vec_silu_f32)(n, y, x);
}

void zarn_vec_sigmoid_f32(int n, float * y, const float * x) {
    ZARN_CPU_ENTRY(zarn_vec_sigmoid_f32)(n, y, x);
}

void zarn_vec_exp_f32(int n, float * y, const float * x) {
    ZARN_CPU_ENTRY(zarn_vec_exp_f32)(n, y, x);
}

void zarn_vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    ZARN_CPU_ENTRY(zarn_vec_swiglu_f32)(n, y, x, g);
}

double zarn_vec_cvar_f32(int n, float * y, const float * x, float mean) {
    return ZARN_CPU_ENTRY(zarn_vec_cvar_f32)(n, y, x, mean);
}

double zarn_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    return ZARN_CPU_ENTRY(zarn_vec_soft_max_f32)(n, y, x, max);
}
