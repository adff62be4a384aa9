#pragma once

// Tiled matrix products for one 2-d slice: C[j*ldc + i] = dot(row i of A, row j of B) for i < m, j < n,
// rows of k elements (k blocks of 32 values for q4_0 / q8_0), lda / ldb in elements (blocks), ldc in
// floats; ldc 0 means C holds n float pointers, column j's results at ((float **) C)[j] (a routed
// product's rows each in its own place). Every element of C is written exactly once. All nth workers make the same call; the answer
// depends only on the arguments, nth and the processor, so every worker takes the same branch. False
// means the types or sizes are not taken: nothing is written and nobody is synchronised.
// Pairs: f32 x f32, f16 x f16 (accumulated in f32), q8_0 x q8_0, q4_0 x q8_0; C always f32.

#include "zarn.h"

#include <stdint.h>

struct zarn_compute_params;

bool zarn_sgemm(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype);

// True when weights of this type (in their plain layout) meet q8_0 activations in integer tiles of a
// wide form on this processor, rather than in the driver's dot-product path.
bool zarn_sgemm_runs_int_tiles(enum zarn_type Atype);

// True when zarn_sgemm takes f32 weights against n >= 4 f32 activation rows on this processor (a wide
// form of the tiles runs).
bool zarn_sgemm_runs_f32_tiles(void);

// The same products as one list of jobs that any worker may run at any time, in any order, with no
// barrier (the products of several routed experts from one shared list): the length of the product's
// list, 0 where zarn_sgemm would not take it; and job j of it. Each element of C comes out as
// zarn_sgemm writes it. For f32 and f16 pairs the job also takes ldb 0: B then holds n pointers, row j of
// B at ((const T **) B)[j] (each token's row read where it lies).
int64_t zarn_sgemm_jobs(int64_t m, int64_t n, int64_t k, enum zarn_type Atype, enum zarn_type Btype);
void zarn_sgemm_job(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                    void * C, int64_t ldc, enum zarn_type Atype, enum zarn_type Btype);

// The forms behind the entry, after the entry's acceptance checks (internal; the tests call them). The
// generic form takes nothing: the driver's dot-product path is the portable product.
bool zarn_sgemm_generic(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                        const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                        enum zarn_type Atype, enum zarn_type Btype);
bool zarn_sgemm_avx2  (const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                       const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                       enum zarn_type Atype, enum zarn_type Btype);
bool zarn_sgemm_avx512(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                       const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                       enum zarn_type Atype, enum zarn_type Btype);

// The listed forms: job j of the product's list where it has one, returning the list's length.
int64_t zarn_sgemm_listed_generic(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                                  int64_t ldb, void * C, int64_t ldc, enum zarn_type Atype);
int64_t zarn_sgemm_listed_avx2  (int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                                 int64_t ldb, void * C, int64_t ldc, enum zarn_type Atype);
int64_t zarn_sgemm_listed_avx512(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                                 int64_t ldb, void * C, int64_t ldc, enum zarn_type Atype);

// Half-precision weight rows against f32 activation rows, the activations not rounded to half:
// C[j * ldc + i] = the sum over l < k, in order of l from 0, of W[i * ldw + l] X[j0 + j][l] by fused
// multiply-adds, for i < m and j < n (any k, m and n), X given as zarn_cpu_f16_f32_gemm_pack_rows lays
// out its n_all rows. The weights are widened a block at a time into a buffer the thread keeps.
bool zarn_f16_f32_gemm_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                              int64_t j0, int64_t n, float * C, int64_t ldc);
// The same product of f32 weight rows (copied a block at a time into the thread's buffer).
bool zarn_f32_f32_gemm_avx512(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all, int64_t j0,
                              int64_t n, float * C, int64_t ldc);
// The NR rows of one group of the laid-out activations (X, ldx apart) over kl values of a part of k, as
// zarn_cpu_f16_f32_gemm_pack_rows lays them out: dst[l * NR + r] = X[r * ldx + l].
void zarn_f16_f32_pack_group_avx512(int64_t kl, const float * X, int64_t ldx, float * dst);
// zarn_f16_f32_gemm_avx512 over all n_all laid-out rows, result row j written at out[j] + r0 (a routed
// expert's rows, each in its own place in the result).
void zarn_f16_f32_gemm_listed_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp,
                                     int64_t n_all, float * const * out, int64_t r0);
// The same of f32 weight rows (a routed f32 expert's rows).
void zarn_f32_f32_gemm_listed_avx512(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                                     float * const * out, int64_t r0);
// Group g of the n_all laid-out rows, from n <= NR half-precision rows (widened, the same values) over
// all of k, as zarn_cpu_f16_f32_gemm_pack_rows lays out f32 rows; the group's rows past n are zeros.
void zarn_f16_f32_pack_half_group_avx512(int64_t k, const zarn_fp16_t * const * rows, int n, int64_t n_all, int64_t g,
                                         float * Xp);
// The same group from n <= NR f32 rows, the values as they are.
void zarn_f16_f32_pack_f32_group_avx512(int64_t k, const float * const * rows, int n, int64_t n_all, int64_t g, float * Xp);
// The same group from n <= NR f32 rows, each value rounded to half as the f32-to-half row converter
// rounds it (a NaN to 0x7E00 with its sign), then widened: the floats the pair of passes gives.
void zarn_f16_f32_pack_rounded_group_avx512(int64_t k, const float * const * rows, int n, int64_t n_all, int64_t g, float * Xp);
