#pragma once

// Reference converters and row quantizers of the quantized element types.
//
// Three kinds of routine per type:
// - quantize_row_<type>_ref (x, y, k): k f32 values to k / block-size whole blocks (a remainder is not
//   touched); the type-traits reference converter from f32.
// - dequantize_row_<type> (x, y, k): whole blocks back to f32; the type-traits converter to f32.
// - quantize_<type> (src, dst, nrows, n_per_row, imatrix): rows for the chunk quantizer, optionally
//   weighted by one importance value per column. Returns the bytes written, nrows * row size; returns 0
//   after logging one line when n_per_row is not a multiple of the block size or a row holds a
//   non-finite value (nothing is written then).
// All are pure functions without state or allocation; disjoint rows may be processed concurrently.

#include "zarn-common.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Rounding and shared scale searches

// Nearest integer with halfway cases to even; exact for |v| <= 4194303.
static inline int round_to_int(float v) {
    const float s = v + 12582912.0f;
    int32_t i;
    memcpy(&i, &s, sizeof(i));
    return (i & 0x007FFFFF) - 0x00400000;
}

// A group whose largest value or magnitude is below this counts as all zero.
static constexpr float all_zero_eps = 1e-15f;

// One signed scale with codes L = l + nmax, l in [-nmax, nmax-1]; w null weighs each value by x^2.
float zarn_make_qx_quants(int n, int nmax, const float * x, int8_t * L, const float * w);

// Scale and non-negative offset with codes 0..nmax; value = scale * L - offset.
float zarn_make_qmin_quants(int n, int nmax, const float * x, const float * w, uint8_t * L, float * offset,
                            float r_start, float r_step, int trials, bool abs_error);

// count searches of n values each, those of search j at x, w and L + j * n: the same codes, scales and
// offsets as count single searches, found faster.
void zarn_make_qmin_quants_set(int count, int n, int nmax, const float * x, const float * w, uint8_t * L,
                               float * scales, float * offsets, float r_start, float r_step, int trials,
                               bool abs_error);

// One positive scale for non-negative inputs with codes 0..nmax.
float zarn_make_qpos_quants(int n, int nmax, const float * x, uint8_t * L, const float * w);

// Symmetric search of the unweighted Q3_K quantizer (weights x^2, refinement passes).
float zarn_make_qsym_quants(int n, int nmax, const float * x, int8_t * L);

// FP4 code 0..15 nearest to x at half scale d; ties to the smaller magnitude, code 8 never chosen.
int zarn_best_index_fp4(float x, float d);

// The nearest level of kvalues_iq4nl is the number of midpoints between neighbouring levels at or
// below x (halfway takes the upper level). Per whole number k in [-128, 127]: the midpoints at or below
// k, and the one midpoint inside (k, k + 1) if any (they are more than 11 apart).
struct zarn_iq4_index_table {
    int8_t below[256];
    float  next[256];
};

constexpr zarn_iq4_index_table zarn_make_iq4_index_table() {
    zarn_iq4_index_table t{};
    for (int k = -128; k < 128; ++k) {
        int   n    = 0;
        float next = 1e30f;
        for (int i = 0; i < 15; ++i) {
            const float mid = 0.5f * (float) (kvalues_iq4nl[i] + kvalues_iq4nl[i + 1]);
            if (mid <= (float) k) {
                ++n;
            } else if (mid < (float) (k + 1)) {
                next = mid;
            }
        }
        t.below[k + 128] = (int8_t) n;
        t.next[k + 128]  = next;
    }
    return t;
}

inline constexpr zarn_iq4_index_table k_zarn_iq4_index = zarn_make_iq4_index_table();

// Nearest level of kvalues_iq4nl; halfway between two levels takes the upper one. Inline and without
// a search: the IQ4 quantizers call it some 500 times per value.
inline int zarn_iq4_nearest_value_index(float x) {
    if (!(x >= -128.0f && x < 127.0f)) {
        return x < -128.0f ? 0 : 15;  // beyond the outer levels; a NaN takes the top one, as a search would
    }
    const int k = (int) std::floor(x) + 128;
    return k_zarn_iq4_index.below[k] + (x >= k_zarn_iq4_index.next[k] ? 1 : 0);
}

// 6-bit scale and minimum codes of sub-block j from the 12 packed bytes of Q4_K and Q5_K.
static inline void unpack_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// First row and column of a non-finite value among nrows rows of n values; false when all finite.
bool zarn_quant_find_nonfinite(const float * src, int64_t nrows, int64_t n, int64_t * row, int64_t * col);

// The seven lattice-grid formats whose point tables are not built into this library.
bool zarn_quant_is_grid_type(enum zarn_type type);

// ---------------------------------------------------------------------------------------------
// Reference converters (type-traits signatures: y and x are block arrays)

void zarn_quantize_row_q4_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q4_1_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_1_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q8_1_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q1_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q2_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_mxfp4_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_nvfp4_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_tq1_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_tq2_0_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q8_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q2_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q3_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q4_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_q6_K_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_iq4_nl_ref(const float * x, void * y, int64_t k);
void zarn_quantize_row_iq4_xs_ref(const float * x, void * y, int64_t k);

void zarn_dequantize_row_q4_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q4_1(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q5_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q5_1(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q8_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q1_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q2_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_mxfp4(const void * x, float * y, int64_t k);
void zarn_dequantize_row_nvfp4(const void * x, float * y, int64_t k);
void zarn_dequantize_row_tq1_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_tq2_0(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q8_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q2_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q3_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q4_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q5_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_q6_K(const void * x, float * y, int64_t k);
void zarn_dequantize_row_iq4_nl(const void * x, float * y, int64_t k);
void zarn_dequantize_row_iq4_xs(const void * x, float * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// Row quantizers of the chunk quantizer

size_t zarn_quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_mxfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_nvfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_tq1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_tq2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t zarn_quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t zarn_quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);

// Shared check of the row quantizers: logs one line under the format's quantizer name ("quantize_q4_0")
// and returns false when n_per_row is not a positive multiple of the type's block size (or nrows is
// negative) or a row holds a non-finite value.
bool zarn_quant_rows_ok(enum zarn_type type, const float * src, int64_t nrows, int64_t n_per_row);

// Frame of every row quantizer: the shared checks, then either the reference converter on all values at
// once or the weighted form row by row with the same importance vector for every row.
template <typename Block, typename Impl>
size_t zarn_quant_rows(enum zarn_type type, zarn_from_float_t ref, Impl impl, const float * src, void * dst,
                       int64_t nrows, int64_t n_per_row, const float * imatrix) {
    if (!zarn_quant_rows_ok(type, src, nrows, n_per_row)) {
        return 0;
    }
    const size_t row_size = zarn_row_size(type, n_per_row);
    if (!imatrix) {
        ref(src, dst, nrows * n_per_row);
        return nrows * row_size;
    }
    char * qrow = (char *) dst;
    for (int64_t row = 0; row < nrows; ++row) {
        impl(src, (Block *) qrow, n_per_row, imatrix);
        src  += n_per_row;
        qrow += row_size;
    }
    return nrows * row_size;
}

// True when every importance value of the n values is zero: the weighted search has nothing to fit.
static inline bool zarn_quant_all_zero(const float * w, int n) {
    for (int i = 0; i < n; ++i) {
        if (w[i] != 0.0f) {
            return false;
        }
    }
    return true;
}
