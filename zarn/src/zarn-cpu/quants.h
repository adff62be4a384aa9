#pragma once

// Activation quantizers and dot-product kernels of the CPU backend, one signature for all forms.
//
// Every kernel exists as a `_generic` form (plain C++, defines the result), an `_avx2` form
// (AVX2/FMA/F16C) and an `_avx512` form (AVX-512 F/BW/DQ/VL/VNNI); the plain name is the entry that the
// CPU type traits name and that picks its form through cpu-forms.h. The wide forms exist only where
// ZARN_CPU_BUILD_AVX2 / ZARN_CPU_BUILD_AVX512 are defined; call them only when
// zarn_cpu_can_run_avx2() / zarn_cpu_can_run_avx512() say the processor has them.
//
// Vec-dot contract: (n, s, bs, vx, bx, vy, by, nrc) stores the one dot product of the n values of the
// weight row vx and the activation row vy (already in the partner type) into *s. Only n, vx, vy and s
// are read; n below one weight block stores 0, a trailing partial block is ignored, nothing is checked.
// All functions are pure and reentrant.

#include "cpu-forms.h"
#include "zarn.h"

#include <stddef.h>
#include <stdint.h>

typedef void (*zarn_vec_dot_t)(int n, float * s, size_t bs, const void * vx, size_t bx,
                               const void * vy, size_t by, int nrc);
typedef void (*zarn_from_float_row_t)(const float * x, void * y, int64_t k);


// ---------------------------------------------------------------------------------------------
// Row quantizers (source floats, destination blocks, value count k; k / block size whole blocks)

#define ZARN_DECL_ROW_FORMS(name)                                                   \
    void name        (const float * x, void * y, int64_t k);                        \
    void name##_generic(const float * x, void * y, int64_t k);                      \
    void name##_avx2 (const float * x, void * y, int64_t k);                        \
    void name##_avx512(const float * x, void * y, int64_t k);

// Activation quantizers: every form gives the reference's bytes exactly (q8_0 and q8_1 round halfway
// cases away from zero, q8_K to even).
ZARN_DECL_ROW_FORMS(zarn_quantize_row_q8_0)
ZARN_DECL_ROW_FORMS(zarn_quantize_row_q8_1)
ZARN_DECL_ROW_FORMS(zarn_quantize_row_q8_K)

// From-f32 converters of the weight types: the reference quantizer of the type, unchanged.
void zarn_quantize_row_q1_0  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q2_0  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q4_0  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q4_1  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_0  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_1  (const float * x, void * y, int64_t k);
void zarn_quantize_row_mxfp4 (const float * x, void * y, int64_t k);
void zarn_quantize_row_nvfp4 (const float * x, void * y, int64_t k);
void zarn_quantize_row_q2_K  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q3_K  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q4_K  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q5_K  (const float * x, void * y, int64_t k);
void zarn_quantize_row_q6_K  (const float * x, void * y, int64_t k);
void zarn_quantize_row_tq1_0 (const float * x, void * y, int64_t k);
void zarn_quantize_row_tq2_0 (const float * x, void * y, int64_t k);
void zarn_quantize_row_iq4_nl(const float * x, void * y, int64_t k);
void zarn_quantize_row_iq4_xs(const float * x, void * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// Vec-dot kernels

#define ZARN_VEC_DOT_ARGS int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc

#define ZARN_DECL_DOT_FORMS(name)                     \
    void name         (ZARN_VEC_DOT_ARGS);            \
    void name##_generic(ZARN_VEC_DOT_ARGS);           \
    void name##_avx2  (ZARN_VEC_DOT_ARGS);            \
    void name##_avx512(ZARN_VEC_DOT_ARGS);

// The kernel list: X(weight type, partner type). Every entry has all forms.
#define ZARN_CPU_DOT_KERNELS(X) \
    X(q4_0,   q8_0) \
    X(q4_1,   q8_1) \
    X(q5_0,   q8_0) \
    X(q5_1,   q8_1) \
    X(q8_0,   q8_0) \
    X(q2_K,   q8_K) \
    X(q3_K,   q8_K) \
    X(q4_K,   q8_K) \
    X(q5_K,   q8_K) \
    X(q6_K,   q8_K) \
    X(iq4_nl, q8_0) \
    X(iq4_xs, q8_K) \
    X(mxfp4,  q8_0) \
    X(nvfp4,  q8_0) \
    X(q1_0,   q8_0) \
    X(q2_0,   q8_0) \
    X(tq1_0,  q8_K) \
    X(tq2_0,  q8_K)

#define ZARN_DECL_DOT_X(w, a) ZARN_DECL_DOT_FORMS(zarn_vec_dot_##w##_##a)
ZARN_CPU_DOT_KERNELS(ZARN_DECL_DOT_X)
#undef ZARN_DECL_DOT_X

// Short q8_0 rows (one to three blocks, as attention heads of 32 to 96 values are) in bulk: s[r] for
// the nr rows x + r * bx (bytes) against y, each with the generic one-row bits, which every one-row
// form also gives at these lengths. One call per row would cost more than reading the row.
#define ZARN_Q8_0_SHORT_ROW_VALUES 96
void zarn_vec_dot_q8_0_q8_0_short_rows        (int n, int64_t nr, float * s, const void * x, size_t bx, const void * y);
void zarn_vec_dot_q8_0_q8_0_short_rows_generic(int n, int64_t nr, float * s, const void * x, size_t bx, const void * y);
void zarn_vec_dot_q8_0_q8_0_short_rows_avx2   (int n, int64_t nr, float * s, const void * x, size_t bx, const void * y);
void zarn_vec_dot_q8_0_q8_0_short_rows_avx512 (int n, int64_t nr, float * s, const void * x, size_t bx, const void * y);

// Three rows at once, AVX2 form only: s[i * bs] = row x + i * bx (bytes) with y, for i = 0, 1, 2, with
// the bits of the one-row _avx2 form (callers use it only where that form is the one chosen).
#define ZARN_CPU_DOT3_AVX2_KERNELS(X) X(q4_0, q8_0) X(q4_1, q8_1) X(q5_0, q8_0) X(q5_1, q8_1) X(q8_0, q8_0) X(iq4_nl, q8_0) X(mxfp4, q8_0) \
    X(q4_K, q8_K) X(q5_K, q8_K) X(q6_K, q8_K)
#define ZARN_DECL_DOT3_X(w, a) \
    void zarn_vec_dot3_##w##_##a##_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
ZARN_CPU_DOT3_AVX2_KERNELS(ZARN_DECL_DOT3_X)
#undef ZARN_DECL_DOT3_X
// The same for the AVX-512 forms that have one, with the bits of the one-row _avx512 form.
#define ZARN_CPU_DOT3_AVX512_KERNELS(X) X(q8_0, q8_0) X(q4_K, q8_K) X(q5_K, q8_K) X(q6_K, q8_K) X(q4_1, q8_1) X(q5_0, q8_0) \
    X(q5_1, q8_1) X(iq4_nl, q8_0) X(mxfp4, q8_0)
#define ZARN_DECL_DOT3_X(w, a) \
    void zarn_vec_dot3_##w##_##a##_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
ZARN_CPU_DOT3_AVX512_KERNELS(ZARN_DECL_DOT3_X)
#undef ZARN_DECL_DOT3_X
// Two, four and eight q8_0 rows at once on the AVX-512 form, with its one-row bits.
void zarn_vec_dot2_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
void zarn_vec_dot4_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
void zarn_vec_dot8_q8_0_q8_0_avx512(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
// Rows x + r * bx and x + (len + r) * bx into s[r] and s[len + r] for r < len (a range of 2 * len rows
// walked as two streams), with the one-row bits of the AVX-512 form.
void zarn_vec_walk2_q8_0_q8_0_avx512(int n, int64_t len, float * s, const void * x, size_t bx, const void * y);
// nr (1 to 8) runs of q8_0 rows at x[i] (bx bytes apart), each against its own q8_0 row y[i], at once,
// with the one-row bits (s[i][j] for row j of run i).
void zarn_vec_dot_pairs_q8_0_q8_0_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                         const void * const * y);
// The same for nr of 1 or 2 runs, each asked far ahead (the walk of processors whose row walk takes two streams).
void zarn_vec_dot_pairs_far_q8_0_q8_0_avx512(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                             const void * const * y);

// ---------------------------------------------------------------------------------------------
// Shared by the forms (constant data and exact scalar conversions)

// Exact half to single precision (what zarn_fp16_to_fp32 computes), inline for the hot paths.
static inline float zarn_cpu_half_to_float(uint16_t h) {
    const uint32_t sign = (uint32_t) (h & 0x8000u) << 16;
    const uint32_t em   = h & 0x7FFFu;
    uint32_t bits;
    if (em >= 0x7C00u) {            // infinity or NaN: keep the payload
        bits = sign | 0x7F800000u | ((em & 0x3FFu) << 13);
    } else if (em >= 0x0400u) {     // normal
        bits = sign | ((em << 13) + 0x38000000u);
    } else if (em != 0) {           // subnormal: value em * 2^-24, exact in f32
        float v = (float) em * 5.9604644775390625e-08f;
        uint32_t vb;
        __builtin_memcpy(&vb, &v, 4);
        bits = sign | vb;
    } else {
        bits = sign;
    }
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
}
