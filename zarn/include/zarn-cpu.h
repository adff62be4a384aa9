#pragma once

// zarn CPU backend: graph planning and execution on a pool of worker threads, the CPU backend object,
// its device and registry, the per-type CPU kernels table and scalar element access.
//
// Ownership: zarn_threadpool_new returns a pool that the caller frees with zarn_threadpool_free; a CPU
// backend never frees a pool it was given. A zarn_compute_plan's work buffer belongs to whoever set it.
// Failure: contract violations end the process through ZARN_ASSERT; resource failures (pool or work
// buffer memory, worker threads) log one line and return null or ZARN_STATUS_ALLOC_FAILED.
// Concurrency: a pool and a backend object serve one computation at a time. zarn_cpu_init and the
// processor queries may be called from any thread.

#include "zarn.h"
#include "zarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// Polled between nodes by worker 0; returning true stops the computation (status ZARN_STATUS_ABORTED).
typedef bool (*zarn_abort_callback)(void * data);

// Plan of one graph computation: zarn_graph_plan fills the first four fields, the caller the rest.
struct zarn_compute_plan {
    size_t    work_size;  // bytes of shared work buffer the graph needs; 0 when none
    uint8_t * work_data;  // the work buffer (caller's); must be set when work_size > 0

    int                      n_threads;
    struct zarn_threadpool * threadpool; // null: the computation makes and frees a pool of its own

    zarn_abort_callback abort_callback;
    void *              abort_callback_data;

    bool use_ref; // reference kernels instead of the fast paths (no fusion, no transform shortcut)
};

enum zarn_numa_strategy {
    ZARN_NUMA_STRATEGY_DISABLED   = 0,
    ZARN_NUMA_STRATEGY_DISTRIBUTE = 1,
    ZARN_NUMA_STRATEGY_ISOLATE    = 2,
    ZARN_NUMA_STRATEGY_NUMACTL    = 3,
    ZARN_NUMA_STRATEGY_MIRROR     = 4,
    ZARN_NUMA_STRATEGY_COUNT,
};

// Builds the CPU lookup tables and reads ZARN_CPU_DISABLE_FUSION once; idempotent and thread-safe.
void zarn_cpu_init(void);

// This platform has no NUMA handling: init does nothing, is_numa answers false.
void zarn_numa_init(enum zarn_numa_strategy numa);
bool zarn_is_numa(void);

// ---------------------------------------------------------------------------------------------
// Threadpool

// A pool of params->n_threads workers (the caller of each computation is worker 0). Returns null,
// with a log line, when memory or a worker thread cannot be had.
struct zarn_threadpool * zarn_threadpool_new(struct zarn_threadpool_params * params);
// Stops and joins the workers; null is ignored. Not while a computation runs on the pool.
void zarn_threadpool_free(struct zarn_threadpool * threadpool);
// Idle workers sleep until resumed; the next computation resumes the pool by itself.
void zarn_threadpool_pause(struct zarn_threadpool * threadpool);
void zarn_threadpool_resume(struct zarn_threadpool * threadpool);

// ---------------------------------------------------------------------------------------------
// Graph planning and computation

// Thread count and work-buffer size for the graph. n_threads <= 0: the pool's size, else 4.
struct zarn_compute_plan zarn_graph_plan(const struct zarn_cgraph * cgraph, int n_threads,
                                         struct zarn_threadpool * threadpool);
// Workers worth running the graph on, at most n_threads: few for a graph of little work in many
// steps (a small model's token), where each worker more costs more in hand-overs than it saves;
// all of them for large products; never more than the CPUs the calling thread may run on. At least 1.
// A step is reckoned at what the graphs of the kind cost on the pool (a token's graphs and the others
// apart), or at a default without a pool or before it has run such a graph on several workers.
int zarn_graph_n_threads_for_work(const struct zarn_cgraph * cgraph, int n_threads, struct zarn_threadpool * threadpool);
// Runs every computed node. ZARN_STATUS_SUCCESS, ZARN_STATUS_ABORTED (abort callback), or
// ZARN_STATUS_ALLOC_FAILED when the plan has no pool and one cannot be made.
enum zarn_status zarn_graph_compute(struct zarn_cgraph * cgraph, struct zarn_compute_plan * cplan);
// Plans without a pool, takes the work buffer from the context's pool and computes.
enum zarn_status zarn_graph_compute_with_ctx(struct zarn_context * ctx, struct zarn_cgraph * cgraph, int n_threads);

// ---------------------------------------------------------------------------------------------
// Processor features: what the running processor offers (CPUID), as 0 or 1

int zarn_cpu_has_sse3(void);
int zarn_cpu_has_ssse3(void);
int zarn_cpu_has_avx(void);
int zarn_cpu_has_avx_vnni(void);
int zarn_cpu_has_avx2(void);
int zarn_cpu_has_bmi2(void);
int zarn_cpu_has_f16c(void);
int zarn_cpu_has_fma(void);
int zarn_cpu_has_avx512(void);      // AVX-512 F, BW, DQ and VL together: the set the kernels use
int zarn_cpu_has_avx512_vbmi(void);
int zarn_cpu_has_avx512_vnni(void);
int zarn_cpu_has_avx512_bf16(void);
int zarn_cpu_has_amx_int8(void);
int zarn_cpu_has_neon(void);
int zarn_cpu_has_arm_fma(void);
int zarn_cpu_has_fp16_va(void);
int zarn_cpu_has_dotprod(void);
int zarn_cpu_has_matmul_int8(void);
int zarn_cpu_has_sve(void);
int zarn_cpu_get_sve_cnt(void);
int zarn_cpu_has_sme(void);
int zarn_cpu_has_sme2(void);
int zarn_cpu_has_riscv_v(void);
int zarn_cpu_get_rvv_vlen(void);
int zarn_cpu_has_vsx(void);
int zarn_cpu_has_vxe(void);
int zarn_cpu_has_wasm_simd(void);
int zarn_cpu_has_vombafile(void);

// ---------------------------------------------------------------------------------------------
// Row conversions (n <= 0 does nothing)

void zarn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n);
void zarn_cpu_fp32_to_i32 (const float * x, int32_t * y, int64_t n); // toward zero, saturating, NaN -> 0
void zarn_cpu_fp32_to_fp16(const float * x, zarn_fp16_t * y, int64_t n);
void zarn_cpu_fp16_to_fp32(const zarn_fp16_t * x, float * y, int64_t n);
void zarn_cpu_fp32_to_bf16(const float * x, zarn_bf16_t * y, int64_t n);
void zarn_cpu_bf16_to_fp32(const zarn_bf16_t * x, float * y, int64_t n);

// ---------------------------------------------------------------------------------------------
// Half-precision weights times f32 activations (a BLAS backend's f16 products, weights widened in
// panels that stay in cache): C[j * ldc + i] = the sum over l < k, in order of l, of W[i * ldw + l]
// X[j0 + j][l] by fused multiply-adds, i < m, j < n, the activations not rounded to half. The rows of X
// are laid out first by zarn_cpu_f16_f32_gemm_pack_rows (zarn_cpu_f16_f32_gemm_rows_size(k, n_all)
// floats in Xp: parts of k, in each part groups of NR rows with the group's values step by step, the
// last group filled up with zeros; rows j0 to j0 + n of them, so workers may each lay out some). False,
// writing nothing, where no wide form of it runs on this processor.
#define ZARN_F16_F32_GEMM_KC 512
#define ZARN_F16_F32_GEMM_NR 14
#define zarn_cpu_f16_f32_gemm_rows_size(k, n_all)                                          \
    (((k) + ZARN_F16_F32_GEMM_KC - 1) / ZARN_F16_F32_GEMM_KC * ZARN_F16_F32_GEMM_KC *       \
     (((n_all) + ZARN_F16_F32_GEMM_NR - 1) / ZARN_F16_F32_GEMM_NR * ZARN_F16_F32_GEMM_NR))

void zarn_cpu_f16_f32_gemm_pack_rows(int64_t k, const float * X, int64_t ldx, int64_t n_all, int64_t j0, int64_t n,
                                     float * Xp);
bool zarn_cpu_f16_f32_gemm(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                           int64_t j0, int64_t n, float * C, int64_t ldc);
// The same product of f32 weight rows, under the same layout, order and condition.
bool zarn_cpu_f32_f32_gemm(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all, int64_t j0,
                           int64_t n, float * C, int64_t ldc);
// Whether zarn_cpu_f16_f32_gemm and zarn_cpu_f32_f32_gemm run here.
bool zarn_cpu_has_f16_f32_gemm(void);

// ---------------------------------------------------------------------------------------------
// Scalar access to tensor elements (f32, f16, bf16, i8, i16, i32; other types end the process)

struct zarn_tensor * zarn_new_i32(struct zarn_context * ctx, int32_t value);
struct zarn_tensor * zarn_new_f32(struct zarn_context * ctx, float value);

struct zarn_tensor * zarn_set_i32(struct zarn_tensor * tensor, int32_t value);
struct zarn_tensor * zarn_set_f32(struct zarn_tensor * tensor, float value);

int32_t zarn_get_i32_1d(const struct zarn_tensor * tensor, int i);
void    zarn_set_i32_1d(const struct zarn_tensor * tensor, int i, int32_t value);
int32_t zarn_get_i32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3);
void    zarn_set_i32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);

float zarn_get_f32_1d(const struct zarn_tensor * tensor, int i);
void  zarn_set_f32_1d(const struct zarn_tensor * tensor, int i, float value);
float zarn_get_f32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3);
void  zarn_set_f32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3, float value);

// ---------------------------------------------------------------------------------------------
// CPU kernels table

// Dot product of n values: x is a row of the table row's type, y of its vec_dot_type; one result to s.
// bs, bx, by (byte strides of results and rows) and nrc (rows per call) serve multi-row kernels.
typedef void (*zarn_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx,
                               const void * y, size_t by, int nrc);

struct zarn_type_traits_cpu {
    zarn_from_float_t from_float;   // f32 row -> this type (whole blocks), or null
    zarn_vec_dot_t    vec_dot;      // or null: no product kernel for this type
    enum zarn_type    vec_dot_type; // type the activations must have for vec_dot
    int64_t           nrows;        // rows per vec_dot call; 0 where no kernel
};

// The row of a type id (no range check).
const struct zarn_type_traits_cpu * zarn_get_type_traits_cpu(enum zarn_type type);

// True when the CPU backend multiplies this MUL_MAT's quantized weights by its f32 activations in
// integer tiles on this processor: weights in an interleaved layout of the CPU_REPACK buffer type, or
// plain q8_0 / q4_0 where a wide form of the tiles runs. Such products of many rows run well ahead of
// converting the weights to f32 for an sgemm; other products answer false.
bool zarn_cpu_mul_mat_runs_int_tiles(const struct zarn_tensor * op);

// ---------------------------------------------------------------------------------------------
// CPU backend, device and registry

// The "CPU_REPACK" buffer type: weights placed in it are kept interleaved across rows where this
// processor has kernels for their type (reads give the plain layout back). Built once, never freed.
zarn_backend_buffer_type_t zarn_backend_cpu_repack_buffer_type(void);

zarn_backend_t zarn_backend_cpu_init(void);
bool           zarn_backend_is_cpu(zarn_backend_t backend);

// Each setter requires a CPU backend.
void zarn_backend_cpu_set_n_threads(zarn_backend_t backend_cpu, int n_threads);
// The backend never frees the pool; a previous, different pool is paused first.
void zarn_backend_cpu_set_threadpool(zarn_backend_t backend_cpu, struct zarn_threadpool * threadpool);
void zarn_backend_cpu_set_abort_callback(zarn_backend_t backend_cpu, zarn_abort_callback abort_callback,
                                         void * abort_callback_data);
void zarn_backend_cpu_set_use_ref(zarn_backend_t backend_cpu, bool use_ref);

zarn_backend_reg_t zarn_backend_cpu_reg(void);

#ifdef __cplusplus
}
#endif
