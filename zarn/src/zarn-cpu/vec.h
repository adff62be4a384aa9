#pragma once

// Row kernels shared by the operators and the matrix driver: f32/f16/bf16 dot products, SiLU, SwiGLU,
// centred variance, softmax numerators and log-softmax.
//
// Every result is fixed by the _generic form (order of products and sums, accumulator precision,
// the vector exponential, groups of four values with the rest through expf); the _avx2 and _avx512
// forms give the same bits. The plain names pick the best form the build and processor have.
// Dot products: one result to *s; bs, bx, by and nrc are ignored. Rows are packed; n >= 0.
// Row kernels: y may be x (each element is read before it is written).

#include "cpu-forms.h"
#include "zarn.h"

#include <cstddef>
#include <cstdint>

#define ZARN_VEC_DECL_DOT(name)                                                                    \
    void name         (int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc); \
    void name##_generic(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc); \
    void name##_avx2  (int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc); \
    void name##_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// f32: four 4-lane fused accumulators over 16-value steps, the rest one fused step at a time.
ZARN_VEC_DECL_DOT(zarn_vec_dot_f32)
// f16: four 8-lane f32 fused accumulators over 32-value steps (f32: half sums overflow past 65504),
// the rest added in f64. zarn_vec_dot_f16_tail adds values [np, n) to sum that way.
ZARN_VEC_DECL_DOT(zarn_vec_dot_f16)
float zarn_vec_dot_f16_tail(int np, int n, float sum, const zarn_fp16_t * x, const zarn_fp16_t * y);

// bf16: each product in f32 (exact: 8-bit significands), summed in f64 in order. The wide forms sum in
// f64 lanes; those sums are exact unless the terms span more than 53 bits, so they give the generic
// result. zarn_vec_dot_bf16_tail adds the products of n values to d in the generic order.
ZARN_VEC_DECL_DOT(zarn_vec_dot_bf16)
double zarn_vec_dot_bf16_tail(int n, const zarn_bf16_t * x, const zarn_bf16_t * y, double d);

// Three rows at once: s[i * bs] = the dot product of row x + i * bx (bytes) with y, for i = 0, 1, 2,
// with the bits of the one-row kernel. One stream of weight rows is read well below what a core can
// take from memory; the wide forms walk the three together, so that a single-row product can keep
// three streams far apart in flight.
#define ZARN_VEC_DECL_DOT3(name)                                                                   \
    void name         (int n, float * s, size_t bs, const void * x, size_t bx, const void * y); \
    void name##_generic(int n, float * s, size_t bs, const void * x, size_t bx, const void * y); \
    void name##_avx2  (int n, float * s, size_t bs, const void * x, size_t bx, const void * y); \
    void name##_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
typedef void (*zarn_vec_dot3_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
ZARN_VEC_DECL_DOT3(zarn_vec_dot3_f32)
ZARN_VEC_DECL_DOT3(zarn_vec_dot3_f16)
ZARN_VEC_DECL_DOT3(zarn_vec_dot3_bf16)
// Four f32 or f16 rows at once, AVX-512 forms only (s[i * bs] for i = 0 .. 3, with the bits of the
// one-row _avx512 form): there a core reads four far-apart streams faster than two or three (q8_0 rows
// read alike either way).
void zarn_vec_dot4_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
void zarn_vec_dot4_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
// Eight f32 or f16 rows at once (i = 0 .. 7), with the bits of the one-row _avx512 form: eight streams,
// each asked a little ahead into the first level, read faster than four.
void zarn_vec_dot8_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
void zarn_vec_dot8_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
// Two f32 or f16 rows at once (i = 0, 1), with the bits of the one-row _avx512 form: two streams, each
// asked far ahead, for the processors whose walk takes two (zarn_cpu_row_walk_streams).
void zarn_vec_dot2_f32_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
void zarn_vec_dot2_f16_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
// nr (1 to 8) runs of f16 rows at x[i] (bx bytes apart), each against its own f16 row y[i], at once,
// with the one-row bits (s[i][j] for row j of run i).
void zarn_vec_dot_pairs_f16_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                   const void * const * y);
// Weight rows [0, nrows) of n f16 values at x (bx bytes apart) against ny (1 to 8) f16 activation rows y
// (ldy values apart), also given widened to f32 at yw (ldyw values apart): s[r + j * lds] is the dot
// product of weight row r with activation row j, with the bits of the one-row _avx512 form. Each weight
// row is read and widened once for all ny rows.
void zarn_vec_dot_f16_cols_avx512(int n, int64_t nrows, float * s, size_t lds, const void * x, size_t bx,
                                  const float * yw, size_t ldyw, const zarn_fp16_t * y, size_t ldy, int ny);
// The three rows one after another, for the forms without a walk of their own.
#define ZARN_VEC_DOT3_LOOP(name, one)                                                                  \
    void name(int n, float * s, size_t bs, const void * x, size_t bx, const void * y) {               \
        for (int i = 0; i < 3; i++) {                                                                  \
            one(n, s + (size_t) i * bs, 0, (const char *) x + (size_t) i * bx, 0, y, 0, 1);            \
        }                                                                                              \
    }

#define ZARN_VEC_DECL_ROW(ret, name, ...)           \
    ret name         (__VA_ARGS__);                 \
    ret name##_generic(__VA_ARGS__);                \
    ret name##_avx2  (__VA_ARGS__);                 \
    ret name##_avx512(__VA_ARGS__);

// out[r] = in[r] + the dot product of f32 row x + r * bx (bytes) with m, for r in [0, nrows), each
// dot with the bits of zarn_vec_dot_f32: a low-rank term's short rows added to a product's results.
// out may be in; in may be null (the dot products alone: a product's short f32 rows). The AVX-512 form
// reduces sixteen rows of a multiple of 16 values at once, the AVX2 form eight.
ZARN_VEC_DECL_ROW(void, zarn_vec_dot_rows_add_f32, int n, int64_t nrows, float * out, const float * in, const void * x,
                  size_t bx, const float * m)
// The same for f16 rows, each value widened to f32 (exactly) and summed as the f32 form sums it: the
// bits of zarn_vec_dot_f32 on the widened row, m kept in f32. An f16 pair's term reads its own bytes.
ZARN_VEC_DECL_ROW(void, zarn_vec_dot_rows_add_f16, int n, int64_t nrows, float * out, const float * in, const void * x,
                  size_t bx, const float * m)

// out[j] = in[j] + t[j] for j in [0, n), t[j] = +0 followed by the fused multiply-adds of x_r[j] * m[r]
// for r = 0 .. k - 1 in ascending order, x_r the row of n values at x + r * bx (bytes): a low-rank
// term whose second half is stored transposed (k rows of n results), the bits of OUT_PROD and ADD
// after it. No horizontal sums: each lane is a result. out may be in. f16 rows are widened exactly.
ZARN_VEC_DECL_ROW(void, zarn_vec_mad_rows_add_f32, int k, int64_t n, float * out, const float * in, const void * x,
                  size_t bx, const float * m)
ZARN_VEC_DECL_ROW(void, zarn_vec_mad_rows_add_f16, int k, int64_t n, float * out, const float * in, const void * x,
                  size_t bx, const float * m)

// The largest of n contiguous values (either zero of equal ones, -inf for none), and whether they hold a NaN.
ZARN_VEC_DECL_ROW(float, zarn_vec_max_f32, int n, const float * x, bool * has_nan)
// The last index of n contiguous values whose value equals m, or 0 when none does.
ZARN_VEC_DECL_ROW(int64_t, zarn_vec_last_equal_f32, int64_t n, const float * x, float m)

// y = x / (1 + exp(-x))
ZARN_VEC_DECL_ROW(void, zarn_vec_silu_f32, int n, float * y, const float * x)
// y = 1 / (e(-x) + 1) and y = e(x), e the vector exponential of every element (no expf tail): the
// bits of the sigmoid and exponential operators for any row length and any element type.
ZARN_VEC_DECL_ROW(void, zarn_vec_sigmoid_f32, int n, float * y, const float * x)
ZARN_VEC_DECL_ROW(void, zarn_vec_exp_f32, int n, float * y, const float * x)
// y = g * silu(x)
ZARN_VEC_DECL_ROW(void, zarn_vec_swiglu_f32, int n, float * y, const float * x, const float * g)
// y = x - mean; returns the f64 mean of the squares (NaN for n = 0)
ZARN_VEC_DECL_ROW(double, zarn_vec_cvar_f32, int n, float * y, const float * x, float mean)
// y = exp(x - max); returns the f64 sum of y
ZARN_VEC_DECL_ROW(double, zarn_vec_soft_max_f32, int n, float * y, const float * x, float max)

// One row of the selective scan with one decay per head: s_out = s0 * dA + B * x_dt element by
// element (two products and a sum), returns the dot of s_out with C, accumulated in 16-wide blocks
// on four 4-lane sums and a fused tail; s_out may alias s0.
ZARN_VEC_DECL_ROW(float, zarn_vec_ssm_scan_row_f32, int n, float * s_out, const float * s0, float dA, const float * B,
                  float x_dt, const float * C)
// n_rows state rows of that scan through n_t tokens, with the bits of the row kernel token by token:
// row r (state at s0 + r n, ending in s_out + r n, which may alias) takes at token t the decay dA[t],
// x_dt = dt[t] * x[r xy_row + t x_stride] times B + t b_stride, and writes its dot with C + t c_stride
// to y[r xy_row + t y_stride]. The AVX-512 form keeps pairs of rows of up to 128 values (a multiple
// of 16) in registers across the tokens.
ZARN_VEC_DECL_ROW(void, zarn_vec_ssm_scan_rows_f32, int n, int n_rows, int n_t, float * s_out, const float * s0,
                  const float * dA, const float * dt, const float * x, size_t x_stride, const float * B, size_t b_stride,
                  const float * C, size_t c_stride, float * y, size_t y_stride, size_t xy_row)
// One token through a four-tap causal convolution of n channels (a decode step): channel j's taps are
// w[4 j .. 4 j + 3], its window prev[3 j .. 3 j + 2] then x[j]; y[j] sums the four products from 0 in
// tap order (each product and sum rounded), and when window is not null window[3 j + q] takes the next
// window (prev[3 j + 1], prev[3 j + 2], x[j]). window may be prev (each block is read before it is written).
ZARN_VEC_DECL_ROW(void, zarn_vec_ssm_conv4_step_f32, int n, float * y, float * window, const float * prev, const float * w,
                  const float * x)
// O[r ldo + j] gains the products of row r of A (k values, rows lda apart) with column j of Bm (k rows
// ldb apart), for r < m and j < n: each element one chain of fused multiply-adds from its own value,
// kk in order, so the forms differ only in how many elements they carry at once. The small products
// of the chunked selective scan.
ZARN_VEC_DECL_ROW(void, zarn_vec_mm_acc_f32, int m, int k, int n, const float * A, size_t lda, const float * Bm, size_t ldb,
                  float * O, size_t ldo)
// One WKV-7 head through one token: n_rows state rows of S values (S a multiple of 16; the head's
// rows from some row i0, y, v and the states given from that row), row i of s_in (which s_out may be)
// read whole, then s_out row i = s_in row i * w + k * v[i] + b * (a . s_in row i) and y[i] = r . s_out
// row i, element by element as fused multiply-adds; each dot sums 16 lanes over the row's 16-value
// blocks and folds them as (l + (8 + l)) + ((4 + l) + (12 + l)), then the four in pairs. Rows are
// independent: any group of them gets the bits it gets in the whole head.
ZARN_VEC_DECL_ROW(void, zarn_vec_wkv7_rows_f32, int S, int n_rows, float * y, float * s_out, const float * s_in, const float * r,
                  const float * w, const float * k, const float * v, const float * a, const float * b)
// n_rows rows (a multiple of 16) of one WKV-7 head through n_t tokens of one sequence, with the bits of
// the one-token kernel token by token: token t's vectors (and its outputs y) sit t * stride values after
// the first token's; the state starts at s_in and ends at s_out (which may be s_in). The wide forms keep
// the state by columns over a run of tokens, so that 16 (AVX2: 8) rows sum side by side in the lanes
// instead of each row folding its own.
ZARN_VEC_DECL_ROW(void, zarn_vec_wkv7_tokens_f32, int S, int n_rows, int n_t, size_t stride, float * y, float * s_out,
                  const float * s_in, const float * r, const float * w, const float * k, const float * v, const float * a,
                  const float * b)
// Rows of one state of the gated delta rule through one token: row r of in (n values, rows packed)
// decayed by dec value by value, moved towards v[r] along k by beta times the difference (v[r] less
// the decayed row's dot with k), written to out and read by q: y[r] = f times that read. Both dots run
// on 16 lanes (lane i mod 16), then from +0 lane by lane in order. row is n values of scratch; in may
// be out. The wide forms take 16 rows at once (n a multiple of 16), summing their lanes side by side,
// and ask for the rows it reads a little ahead, up to ahead_rows rows past the last (the rows the
// caller reads next, 0 for none): only a hint, the results are the same.
ZARN_VEC_DECL_ROW(void, zarn_vec_delta_rows_f32, int n, int n_rows, int ahead_rows, const float * in, float * out, float * row,
                  const float * dec, const float * k, const float * q, const float * v, float beta, float f, float * y)
// A sum of k outer products: C[i * ldc + j] = the sum over l of A[l * lda + i] * B[l * ldb + j] for i < m,
// j < n, each element from 0 by fused multiply-adds in order of l (rows of A and B both indexed by l,
// as token rows are). The wide forms take whole vectors of columns for up to six rows at once and hand
// the last columns to the generic form.
ZARN_VEC_DECL_ROW(void, zarn_vec_outer_mm_f32, int m, int n, int k, const float * A, int64_t lda, const float * B,
                  int64_t ldb, float * C, int64_t ldc)
// The same sums with A given by rows, A[i * lda + l] (activation rows as they lie, read along l).
ZARN_VEC_DECL_ROW(void, zarn_vec_outer_mm_rows_f32, int m, int n, int k, const float * A, int64_t lda, const float * B,
                  int64_t ldb, float * C, int64_t ldc)
// The generic tail of that row from element i0 on, continuing the sum.
float zarn_vec_ssm_scan_row_tail_f32(int i0, int n, float * s_out, const float * s0, float dA, const float * B, float x_dt,
                                     const float * C, float sum);

// The scan of n_rows state rows through n_t tokens by one row kernel call per row and token (each
// form's own Row); with no tokens a row's state is copied through.
template <float (*Row)(int, float *, const float *, float, const float *, float, const float *)>
inline void zarn_vec_ssm_scan_rows_by_row(int n, int n_rows, int n_t, float * s_out, const float * s0, const float * dA,
                                          const float * dt, const float * x, size_t x_stride, const float * B, size_t b_stride,
                                          const float * C, size_t c_stride, float * y, size_t y_stride, size_t xy_row) {
    for (int r = 0; r < n_rows; r++) {
        float * so = s_out + (size_t) r * n;
        const float * si = s0 + (size_t) r * n;
        for (int t = 0; t < n_t; t++) {
            y[r * xy_row + t * y_stride] = Row(n, so, t == 0 ? si : so, dA[t], B + t * b_stride, dt[t] * x[r * xy_row + t * x_stride],
                                               C + t * c_stride);
        }
        if (n_t == 0 && so != si) {
            for (int i = 0; i < n; i++) {
                so[i] = si[i];
            }
        }
    }
}

// The generic steps after a wide form's vector loop: y = x - mean (y = exp(x - max)) for the n values,
// returning d plus their squares (plus y), in the generic form's order.
double zarn_vec_cvar_tail_f32(int n, float * y, const float * x, float mean, double d);
double zarn_vec_soft_max_tail_f32(int n, float * y, const float * x, float max, double d);

// y = x - max; returns log of the f64 sum of expf(y) (negative infinity for n = 0)
double zarn_vec_log_soft_max_f32(int n, float * y, const float * x, float max);

// The vector exponential of one value, as every form computes it lane by lane.
float zarn_vec_expf_lane(float a);

// Row conversions behind zarn_cpu_fp32_to_fp16 and its kin (zarn-cpu.h): exact widening, narrowing
// rounded to nearest even, NaNs as the scalar conversions give them; y may alias x.
#define ZARN_VEC_DECL_CONVERT(name, S, D)                       \
    void name##_generic(const S * x, D * y, int64_t n);         \
    void name##_avx2   (const S * x, D * y, int64_t n);         \
    void name##_avx512 (const S * x, D * y, int64_t n);

ZARN_VEC_DECL_CONVERT(zarn_cpu_fp32_to_fp16, float, zarn_fp16_t)
ZARN_VEC_DECL_CONVERT(zarn_cpu_fp16_to_fp32, zarn_fp16_t, float)
ZARN_VEC_DECL_CONVERT(zarn_cpu_fp32_to_bf16, float, zarn_bf16_t)
ZARN_VEC_DECL_CONVERT(zarn_cpu_bf16_to_fp32, zarn_bf16_t, float)
