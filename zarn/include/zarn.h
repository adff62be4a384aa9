#pragma once

// zarn: tensors, computation graphs and their operations.
//
// Ownership: a context owns every tensor, graph and work buffer created in it; zarn_free releases them
// all at once. Nothing else here allocates on behalf of the caller.
// Failure: violated preconditions are programming errors and end the process through ZARN_ASSERT
// (the abort callback sees one line "file:line: message"). Recoverable failures return null, false
// or a zarn_status and log one line through the installed log callback.
// Concurrency: a context or graph is used by one thread at a time; distinct contexts are independent.
// The log and abort callbacks are process-wide and must be installed before other threads run.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_MAX_DIMS       4
#define ZARN_MAX_PARAMS     2048
#define ZARN_MAX_SRC        10
#define ZARN_MAX_N_THREADS  512
#define ZARN_MAX_OP_PARAMS  64
#define ZARN_MAX_NAME       64
#define ZARN_DEFAULT_GRAPH_SIZE 2048
#define ZARN_MEM_ALIGN      16

#define ZARN_UNUSED(x) (void)(x)
#define ZARN_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// ---------------------------------------------------------------------------------------------
// Fatal errors

#if defined(__GNUC__)
#define ZARN_NORETURN __attribute__((noreturn))
#define ZARN_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define ZARN_NORETURN
#define ZARN_ATTRIBUTE_FORMAT(...)
#endif

// Source path reported by assertions; library files define ZARN_FILE before including this header.
#ifndef ZARN_FILE
#define ZARN_FILE __FILE__
#endif

ZARN_NORETURN ZARN_ATTRIBUTE_FORMAT(3, 4)
void zarn_abort(const char * file, int line, const char * fmt, ...);

#define ZARN_ABORT(...) zarn_abort(ZARN_FILE, __LINE__, __VA_ARGS__)
#define ZARN_ASSERT(x) \
    do { if (!(x)) zarn_abort(ZARN_FILE, __LINE__, "ZARN_ASSERT(%s) failed", #x); } while (0)

typedef void (*zarn_abort_callback_t)(const char * error_message);

// Installs the abort callback (null removes it); returns the previous one.
zarn_abort_callback_t zarn_set_abort_callback(zarn_abort_callback_t callback);

// Writes a backtrace of the calling process to stderr (nothing when ZARN_NO_BACKTRACE is set).
void zarn_print_backtrace(void);

// ---------------------------------------------------------------------------------------------
// Logging

enum zarn_log_level {
    ZARN_LOG_LEVEL_NONE  = 0,
    ZARN_LOG_LEVEL_DEBUG = 1,
    ZARN_LOG_LEVEL_INFO  = 2,
    ZARN_LOG_LEVEL_WARN  = 3,
    ZARN_LOG_LEVEL_ERROR = 4,
    ZARN_LOG_LEVEL_CONT  = 5, // continues the previous line
};

typedef void (*zarn_log_callback)(enum zarn_log_level level, const char * text, void * user_data);

// Installs a log callback; null installs zarn_log_callback_default (user_data is stored either way).
void zarn_log_set(zarn_log_callback log_callback, void * user_data);
void zarn_log_get(zarn_log_callback * log_callback, void ** user_data);
void zarn_log_callback_default(enum zarn_log_level level, const char * text, void * user_data);

// Formats a message and hands it to the callback; long messages are never cut.
ZARN_ATTRIBUTE_FORMAT(2, 3)
void zarn_log_internal(enum zarn_log_level level, const char * format, ...);

#define ZARN_LOG(...)       zarn_log_internal(ZARN_LOG_LEVEL_NONE , __VA_ARGS__)
#define ZARN_LOG_INFO(...)  zarn_log_internal(ZARN_LOG_LEVEL_INFO , __VA_ARGS__)
#define ZARN_LOG_WARN(...)  zarn_log_internal(ZARN_LOG_LEVEL_WARN , __VA_ARGS__)
#define ZARN_LOG_ERROR(...) zarn_log_internal(ZARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define ZARN_LOG_DEBUG(...) zarn_log_internal(ZARN_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define ZARN_LOG_CONT(...)  zarn_log_internal(ZARN_LOG_LEVEL_CONT , __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// Status, identity, memory, clock

enum zarn_status {
    ZARN_STATUS_ALLOC_FAILED = -2,
    ZARN_STATUS_FAILED       = -1,
    ZARN_STATUS_SUCCESS      =  0,
    ZARN_STATUS_ABORTED      =  1,
};

const char * zarn_status_to_string(enum zarn_status status);

typedef uint8_t zarn_guid[16];
typedef zarn_guid * zarn_guid_t;
bool zarn_guid_matches(zarn_guid_t guid_a, zarn_guid_t guid_b);

const char * zarn_version(void);
const char * zarn_commit(void);

// Page-aligned memory straight from the virtual-memory system (zero-filled, committed lazily).
// Returns null on failure (logged). zarn_aligned_free ignores null.
void * zarn_aligned_malloc(size_t size);
void   zarn_aligned_free(void * ptr, size_t size);

void    zarn_time_init(void);
int64_t zarn_time_ms(void);
int64_t zarn_time_us(void);
int64_t zarn_cycles(void);
int64_t zarn_cycles_per_ms(void);

FILE * zarn_fopen(const char * fname, const char * mode);

// One process-wide mutex guarding one-time initialisation; not recursive.
void zarn_critical_section_start(void);
void zarn_critical_section_end(void);

// ---------------------------------------------------------------------------------------------
// Threadpool parameters (the CPU backend owns the pool itself)

enum zarn_sched_priority {
    ZARN_SCHED_PRIO_LOW = -1,
    ZARN_SCHED_PRIO_NORMAL,
    ZARN_SCHED_PRIO_MEDIUM,
    ZARN_SCHED_PRIO_HIGH,
    ZARN_SCHED_PRIO_REALTIME,
};

struct zarn_threadpool_params {
    bool                     cpumask[ZARN_MAX_N_THREADS];
    int                      n_threads;
    enum zarn_sched_priority prio;
    uint32_t                 poll;
    bool                     strict_cpu;
    bool                     paused;
};

struct zarn_threadpool;
typedef struct zarn_threadpool * zarn_threadpool_t;

void                          zarn_threadpool_params_init(struct zarn_threadpool_params * p, int n_threads);
struct zarn_threadpool_params zarn_threadpool_params_default(int n_threads);
bool                          zarn_threadpool_params_match(const struct zarn_threadpool_params * p0,
                                                           const struct zarn_threadpool_params * p1);

// ---------------------------------------------------------------------------------------------
// Half precision and bfloat16

typedef uint16_t zarn_fp16_t;
typedef struct { uint16_t bits; } zarn_bf16_t;

float       zarn_fp16_to_fp32(zarn_fp16_t h);
zarn_fp16_t zarn_fp32_to_fp16(float f);
float       zarn_bf16_to_fp32(zarn_bf16_t h);
zarn_bf16_t zarn_fp32_to_bf16(float f);

void zarn_fp16_to_fp32_row(const zarn_fp16_t * x, float * y, int64_t n);
void zarn_fp32_to_fp16_row(const float * x, zarn_fp16_t * y, int64_t n);
void zarn_bf16_to_fp32_row(const zarn_bf16_t * x, float * y, int64_t n);
void zarn_fp32_to_bf16_row_ref(const float * x, zarn_bf16_t * y, int64_t n);
void zarn_fp32_to_bf16_row(const float * x, zarn_bf16_t * y, int64_t n);

// ---------------------------------------------------------------------------------------------
// Element types

enum zarn_type {
    ZARN_TYPE_F32     = 0,
    ZARN_TYPE_F16     = 1,
    ZARN_TYPE_Q4_0    = 2,
    ZARN_TYPE_Q4_1    = 3,
    // 4 and 5 retired
    ZARN_TYPE_Q5_0    = 6,
    ZARN_TYPE_Q5_1    = 7,
    ZARN_TYPE_Q8_0    = 8,
    ZARN_TYPE_Q8_1    = 9,
    ZARN_TYPE_Q2_K    = 10,
    ZARN_TYPE_Q3_K    = 11,
    ZARN_TYPE_Q4_K    = 12,
    ZARN_TYPE_Q5_K    = 13,
    ZARN_TYPE_Q6_K    = 14,
    ZARN_TYPE_Q8_K    = 15,
    ZARN_TYPE_IQ2_XXS = 16,
    ZARN_TYPE_IQ2_XS  = 17,
    ZARN_TYPE_IQ3_XXS = 18,
    ZARN_TYPE_IQ1_S   = 19,
    ZARN_TYPE_IQ4_NL  = 20,
    ZARN_TYPE_IQ3_S   = 21,
    ZARN_TYPE_IQ2_S   = 22,
    ZARN_TYPE_IQ4_XS  = 23,
    ZARN_TYPE_I8      = 24,
    ZARN_TYPE_I16     = 25,
    ZARN_TYPE_I32     = 26,
    ZARN_TYPE_I64     = 27,
    ZARN_TYPE_F64     = 28,
    ZARN_TYPE_IQ1_M   = 29,
    ZARN_TYPE_BF16    = 30,
    // 31 to 33 retired
    ZARN_TYPE_TQ1_0   = 34,
    ZARN_TYPE_TQ2_0   = 35,
    // 36 to 38 retired
    ZARN_TYPE_MXFP4   = 39,
    ZARN_TYPE_NVFP4   = 40,
    ZARN_TYPE_Q1_0    = 41,
    ZARN_TYPE_Q2_0    = 42,
    ZARN_TYPE_COUNT   = 43,
};

// Dominant weight type of a whole model file.
enum zarn_ftype {
    ZARN_FTYPE_UNKNOWN        = -1,
    ZARN_FTYPE_ALL_F32        = 0,
    ZARN_FTYPE_MOSTLY_F16     = 1,
    ZARN_FTYPE_MOSTLY_Q4_0    = 2,
    ZARN_FTYPE_MOSTLY_Q4_1    = 3,
    ZARN_FTYPE_MOSTLY_Q8_0    = 7,
    ZARN_FTYPE_MOSTLY_Q5_0    = 8,
    ZARN_FTYPE_MOSTLY_Q5_1    = 9,
    ZARN_FTYPE_MOSTLY_Q2_K    = 10,
    ZARN_FTYPE_MOSTLY_Q3_K    = 11,
    ZARN_FTYPE_MOSTLY_Q4_K    = 12,
    ZARN_FTYPE_MOSTLY_Q5_K    = 13,
    ZARN_FTYPE_MOSTLY_Q6_K    = 14,
    ZARN_FTYPE_MOSTLY_IQ2_XXS = 15,
    ZARN_FTYPE_MOSTLY_IQ2_XS  = 16,
    ZARN_FTYPE_MOSTLY_IQ3_XXS = 17,
    ZARN_FTYPE_MOSTLY_IQ1_S   = 18,
    ZARN_FTYPE_MOSTLY_IQ4_NL  = 19,
    ZARN_FTYPE_MOSTLY_IQ3_S   = 20,
    ZARN_FTYPE_MOSTLY_IQ2_S   = 21,
    ZARN_FTYPE_MOSTLY_IQ4_XS  = 22,
    ZARN_FTYPE_MOSTLY_IQ1_M   = 23,
    ZARN_FTYPE_MOSTLY_BF16    = 24,
    ZARN_FTYPE_MOSTLY_MXFP4   = 25,
    ZARN_FTYPE_MOSTLY_NVFP4   = 26,
    ZARN_FTYPE_MOSTLY_Q1_0    = 27,
    ZARN_FTYPE_MOSTLY_Q2_0    = 28,
};

typedef void (*zarn_to_float_t)  (const void  * x, float * y, int64_t k);
typedef void (*zarn_from_float_t)(const float * x, void  * y, int64_t k);

struct zarn_type_traits {
    const char *      type_name;
    int64_t           blck_size;
    int64_t           blck_size_interleave; // 0 in every row
    size_t            type_size;
    bool              is_quantized;
    zarn_to_float_t   to_float;
    zarn_from_float_t from_float_ref;
};

// The type's row; no range check.
const struct zarn_type_traits * zarn_get_type_traits(enum zarn_type type);

const char * zarn_type_name(enum zarn_type type);
int64_t      zarn_blck_size(enum zarn_type type);
size_t       zarn_type_size(enum zarn_type type);   // bytes per block
double       zarn_type_sizef(enum zarn_type type);  // bytes per value
size_t       zarn_row_size(enum zarn_type type, int64_t ne); // bytes of ne values (a multiple of the block size)
bool         zarn_is_quantized(enum zarn_type type);

enum zarn_type zarn_ftype_to_zarn_type(enum zarn_ftype ftype);

// ---------------------------------------------------------------------------------------------
// Operations

enum zarn_op {
    ZARN_OP_NONE = 0,
    ZARN_OP_DUP,
    ZARN_OP_ADD,
    ZARN_OP_ADD_ID,
    ZARN_OP_ADD1,
    ZARN_OP_ACC,
    ZARN_OP_SUB,
    ZARN_OP_MUL,
    ZARN_OP_DIV,
    ZARN_OP_SQR,
    ZARN_OP_SQRT,
    ZARN_OP_LOG,
    ZARN_OP_SIN,
    ZARN_OP_COS,
    ZARN_OP_SUM,
    ZARN_OP_SUM_ROWS,
    ZARN_OP_CUMSUM,
    ZARN_OP_MEAN,
    ZARN_OP_ARGMAX,
    ZARN_OP_COUNT_EQUAL,
    ZARN_OP_REPEAT,
    ZARN_OP_REPEAT_BACK,
    ZARN_OP_CONCAT,
    ZARN_OP_SILU_BACK,
    ZARN_OP_NORM,
    ZARN_OP_RMS_NORM,
    ZARN_OP_RMS_NORM_BACK,
    ZARN_OP_GROUP_NORM,
    ZARN_OP_L2_NORM,
    ZARN_OP_MUL_MAT,
    ZARN_OP_MUL_MAT_ID,
    ZARN_OP_OUT_PROD,
    ZARN_OP_SCALE,
    ZARN_OP_SET,
    ZARN_OP_CPY,
    ZARN_OP_CONT,
    ZARN_OP_RESHAPE,
    ZARN_OP_VIEW,
    ZARN_OP_PERMUTE,
    ZARN_OP_TRANSPOSE,
    ZARN_OP_GET_ROWS,
    ZARN_OP_GET_ROWS_BACK,
    ZARN_OP_SET_ROWS,
    ZARN_OP_DIAG,
    ZARN_OP_DIAG_MASK_INF,
    ZARN_OP_DIAG_MASK_ZERO,
    ZARN_OP_SOFT_MAX,
    ZARN_OP_SOFT_MAX_BACK,
    ZARN_OP_ROPE,
    ZARN_OP_ROPE_BACK,
    ZARN_OP_CLAMP,
    ZARN_OP_CONV_TRANSPOSE_1D,
    ZARN_OP_IM2COL,
    ZARN_OP_IM2COL_BACK,
    ZARN_OP_IM2COL_3D,
    ZARN_OP_COL2IM_1D,
    ZARN_OP_CONV_2D,
    ZARN_OP_CONV_3D,
    ZARN_OP_CONV_2D_DW,
    ZARN_OP_CONV_TRANSPOSE_2D,
    ZARN_OP_POOL_1D,
    ZARN_OP_POOL_2D,
    ZARN_OP_POOL_2D_BACK,
    ZARN_OP_UPSCALE,
    ZARN_OP_PAD,
    ZARN_OP_PAD_REFLECT_1D,
    ZARN_OP_ROLL,
    ZARN_OP_ARANGE,
    ZARN_OP_TIMESTEP_EMBEDDING,
    ZARN_OP_ARGSORT,
    ZARN_OP_TOP_K,
    ZARN_OP_LEAKY_RELU,
    ZARN_OP_TRI,
    ZARN_OP_FILL,
    ZARN_OP_FLASH_ATTN_EXT,
    ZARN_OP_FLASH_ATTN_BACK,
    ZARN_OP_SSM_CONV,
    ZARN_OP_SSM_SCAN,
    ZARN_OP_WIN_PART,
    ZARN_OP_WIN_UNPART,
    ZARN_OP_GET_REL_POS,
    ZARN_OP_ADD_REL_POS,
    ZARN_OP_RWKV_WKV6,
    ZARN_OP_GATED_LINEAR_ATTN,
    ZARN_OP_RWKV_WKV7,
    ZARN_OP_SOLVE_TRI,
    ZARN_OP_GATED_DELTA_NET,
    ZARN_OP_LIGHTNING_INDEXER,
    ZARN_OP_DSV4_HC_COMB,
    ZARN_OP_DSV4_HC_PRE,
    ZARN_OP_DSV4_HC_POST,
    ZARN_OP_UNARY,
    ZARN_OP_MAP_CUSTOM1,
    ZARN_OP_MAP_CUSTOM2,
    ZARN_OP_MAP_CUSTOM3,
    ZARN_OP_CUSTOM,
    ZARN_OP_CROSS_ENTROPY_LOSS,
    ZARN_OP_CROSS_ENTROPY_LOSS_BACK,
    ZARN_OP_OPT_STEP_ADAMW,
    ZARN_OP_OPT_STEP_SGD,
    ZARN_OP_GLU,
    ZARN_OP_COUNT,
};

enum zarn_unary_op {
    ZARN_UNARY_OP_ABS,
    ZARN_UNARY_OP_SGN,
    ZARN_UNARY_OP_NEG,
    ZARN_UNARY_OP_STEP,
    ZARN_UNARY_OP_TANH,
    ZARN_UNARY_OP_ELU,
    ZARN_UNARY_OP_RELU,
    ZARN_UNARY_OP_SIGMOID,
    ZARN_UNARY_OP_GELU,
    ZARN_UNARY_OP_GELU_QUICK,
    ZARN_UNARY_OP_SILU,
    ZARN_UNARY_OP_HARDSWISH,
    ZARN_UNARY_OP_HARDSIGMOID,
    ZARN_UNARY_OP_EXP,
    ZARN_UNARY_OP_EXPM1,
    ZARN_UNARY_OP_SOFTPLUS,
    ZARN_UNARY_OP_GELU_ERF,
    ZARN_UNARY_OP_XIELU,
    ZARN_UNARY_OP_FLOOR,
    ZARN_UNARY_OP_CEIL,
    ZARN_UNARY_OP_ROUND,
    ZARN_UNARY_OP_TRUNC,
    ZARN_UNARY_OP_COUNT,
};

enum zarn_glu_op {
    ZARN_GLU_OP_REGLU,
    ZARN_GLU_OP_GEGLU,
    ZARN_GLU_OP_SWIGLU,
    ZARN_GLU_OP_SWIGLU_OAI,
    ZARN_GLU_OP_GEGLU_ERF,
    ZARN_GLU_OP_GEGLU_QUICK,
    ZARN_GLU_OP_COUNT,
};

enum zarn_object_type {
    ZARN_OBJECT_TYPE_TENSOR,
    ZARN_OBJECT_TYPE_GRAPH,
    ZARN_OBJECT_TYPE_WORK_BUFFER,
};

enum zarn_tensor_flag {
    ZARN_TENSOR_FLAG_INPUT   =  1,
    ZARN_TENSOR_FLAG_OUTPUT  =  2,
    ZARN_TENSOR_FLAG_PARAM   =  4,
    ZARN_TENSOR_FLAG_LOSS    =  8,
    ZARN_TENSOR_FLAG_COMPUTE = 16,
};

enum zarn_cgraph_eval_order {
    ZARN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    ZARN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    ZARN_CGRAPH_EVAL_ORDER_COUNT,
};

// ---------------------------------------------------------------------------------------------
// Contexts and tensors

struct zarn_object;
struct zarn_context;
struct zarn_cgraph;
struct zarn_backend_buffer;

struct zarn_init_params {
    size_t mem_size;   // pool size in bytes
    void * mem_buffer; // caller-supplied pool (16-byte aligned) or null
    bool   no_alloc;   // tensors get no data memory from the pool
};

struct zarn_tensor {
    enum zarn_type type;

    struct zarn_backend_buffer * buffer;

    int64_t ne[ZARN_MAX_DIMS]; // sizes
    size_t  nb[ZARN_MAX_DIMS]; // byte strides

    enum zarn_op op;

    int32_t op_params[ZARN_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct zarn_tensor * src[ZARN_MAX_SRC];

    struct zarn_tensor * view_src;
    size_t               view_offs;

    void * data;

    char name[ZARN_MAX_NAME];

    void * extra; // owned by the backend that holds the data

    char padding[8];
};

static const size_t ZARN_TENSOR_SIZE = sizeof(struct zarn_tensor);

// Never null; failures abort.
struct zarn_context * zarn_init(struct zarn_init_params params);
// Forgets every object (the pool stays): tensors and graphs made before must no longer be used.
void                  zarn_reset(struct zarn_context * ctx);
void                  zarn_free(struct zarn_context * ctx);

size_t zarn_used_mem(const struct zarn_context * ctx);
bool   zarn_get_no_alloc(struct zarn_context * ctx);
void   zarn_set_no_alloc(struct zarn_context * ctx, bool no_alloc);
void * zarn_get_mem_buffer(const struct zarn_context * ctx);
size_t zarn_get_mem_size(const struct zarn_context * ctx);
size_t zarn_get_max_tensor_size(const struct zarn_context * ctx);
// Pool bytes of one tensor without data; size no-alloc contexts as a count of tensors times this.
size_t zarn_tensor_overhead(void);

// A work buffer of nbytes (rounded up to 16) in the pool; null, after the pool's warning, when it does not fit.
void * zarn_new_buffer(struct zarn_context * ctx, size_t nbytes);

void zarn_print_object (const struct zarn_object * obj);
void zarn_print_objects(const struct zarn_context * ctx);

// A data tensor with packed strides; its data lies in the pool unless the context is no-alloc.
// A full pool ends the process after the pool's warning.
struct zarn_tensor * zarn_new_tensor(struct zarn_context * ctx, enum zarn_type type, int n_dims, const int64_t * ne);
struct zarn_tensor * zarn_new_tensor_1d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0);
struct zarn_tensor * zarn_new_tensor_2d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1);
struct zarn_tensor * zarn_new_tensor_3d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2);
struct zarn_tensor * zarn_new_tensor_4d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Same type and sizes, own packed data (nothing copied); a view of all of src named "<name> (view)".
struct zarn_tensor * zarn_dup_tensor (struct zarn_context * ctx, const struct zarn_tensor * src);
struct zarn_tensor * zarn_view_tensor(struct zarn_context * ctx, struct zarn_tensor * src);

void *  zarn_get_data    (const struct zarn_tensor * tensor);
float * zarn_get_data_f32(const struct zarn_tensor * tensor);

void zarn_unravel_index(const struct zarn_tensor * tensor, int64_t i,
                        int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

const char *         zarn_get_name   (const struct zarn_tensor * tensor);
struct zarn_tensor * zarn_set_name   (struct zarn_tensor * tensor, const char * name); // cut to 63 characters
ZARN_ATTRIBUTE_FORMAT(2, 3)
struct zarn_tensor * zarn_format_name(struct zarn_tensor * tensor, const char * fmt, ...);

struct zarn_tensor * zarn_get_first_tensor(const struct zarn_context * ctx);
struct zarn_tensor * zarn_get_next_tensor (const struct zarn_context * ctx, struct zarn_tensor * tensor);
struct zarn_tensor * zarn_get_tensor      (struct zarn_context * ctx, const char * name); // first of that name, or null

int64_t zarn_nelements   (const struct zarn_tensor * tensor);
int64_t zarn_nrows       (const struct zarn_tensor * tensor);
size_t  zarn_nbytes      (const struct zarn_tensor * tensor);
size_t  zarn_nbytes_pad  (const struct zarn_tensor * tensor); // zarn_nbytes rounded up to 16
size_t  zarn_element_size(const struct zarn_tensor * tensor); // bytes per block

const char * zarn_op_name  (enum zarn_op op);
const char * zarn_op_symbol(enum zarn_op op);
const char * zarn_unary_op_name(enum zarn_unary_op op);
const char * zarn_glu_op_name(enum zarn_glu_op op);
const char * zarn_op_desc(const struct zarn_tensor * t); // unary or GLU name for those nodes

enum zarn_unary_op zarn_get_unary_op(const struct zarn_tensor * tensor);
enum zarn_glu_op   zarn_get_glu_op(const struct zarn_tensor * tensor);

bool zarn_is_empty     (const struct zarn_tensor * tensor);
bool zarn_is_scalar    (const struct zarn_tensor * tensor);
bool zarn_is_vector    (const struct zarn_tensor * tensor);
bool zarn_is_matrix    (const struct zarn_tensor * tensor);
bool zarn_is_3d        (const struct zarn_tensor * tensor);
int  zarn_n_dims       (const struct zarn_tensor * tensor); // 1 to 4
bool zarn_is_transposed(const struct zarn_tensor * tensor);
bool zarn_is_permuted  (const struct zarn_tensor * tensor);
bool zarn_is_view      (const struct zarn_tensor * tensor);

bool zarn_is_contiguous  (const struct zarn_tensor * tensor);
bool zarn_is_contiguous_0(const struct zarn_tensor * tensor); // same as zarn_is_contiguous
bool zarn_is_contiguous_1(const struct zarn_tensor * tensor); // dims 2 and 3 packed over dim 1's extent
bool zarn_is_contiguous_2(const struct zarn_tensor * tensor); // dim 3 packed over dim 2's extent
bool zarn_is_contiguous_rows(const struct zarn_tensor * tensor);
bool zarn_is_contiguous_to_1(const struct zarn_tensor * tensor);
bool zarn_is_contiguous_to_2(const struct zarn_tensor * tensor);
bool zarn_is_contiguous_to_3(const struct zarn_tensor * tensor);
bool zarn_is_contiguously_allocated(const struct zarn_tensor * tensor);
bool zarn_is_contiguous_channels(const struct zarn_tensor * tensor);

bool zarn_are_same_shape (const struct zarn_tensor * t0, const struct zarn_tensor * t1);
bool zarn_are_same_stride(const struct zarn_tensor * t0, const struct zarn_tensor * t1);
bool zarn_can_repeat     (const struct zarn_tensor * t0, const struct zarn_tensor * t1);

// ---------------------------------------------------------------------------------------------
// Graphs

// Pool bytes a graph takes: capacity 2048 without gradients, or as given.
size_t zarn_graph_overhead(void);
size_t zarn_graph_overhead_custom(size_t size, bool grads);

// A graph of `size` nodes and leafs in the context's pool (hash set of zarn_hash_size(2 * size) slots).
// A graph that does not fit ends the process after the pool's warning, as tensors do.
struct zarn_cgraph * zarn_new_graph       (struct zarn_context * ctx);
struct zarn_cgraph * zarn_new_graph_custom(struct zarn_context * ctx, size_t size, bool grads);
// A new graph of the source's capacity (with gradient arrays when forced or present) holding its contents.
struct zarn_cgraph * zarn_graph_dup       (struct zarn_context * ctx, struct zarn_cgraph * cgraph, bool force_grads);
// Copies nodes, leafs, order, use counts and node gradients; dst must be at least as large.
void                 zarn_graph_cpy       (struct zarn_cgraph * src, struct zarn_cgraph * dst);
// Before a backward pass: the loss gradient becomes 1, other gradient accumulators and optimizer moments 0.
void                 zarn_graph_reset     (struct zarn_cgraph * cgraph);
// Empties nodes, leafs and the visited set; the memory is reused by the next build.
void                 zarn_graph_clear     (struct zarn_cgraph * cgraph);

int                   zarn_graph_size   (struct zarn_cgraph * cgraph);
struct zarn_tensor *  zarn_graph_node   (struct zarn_cgraph * cgraph, int i); // i < 0 counts from the end
struct zarn_tensor ** zarn_graph_nodes  (struct zarn_cgraph * cgraph);
int                   zarn_graph_n_nodes(struct zarn_cgraph * cgraph);
// Appends a node without visiting its sources.
void                  zarn_graph_add_node(struct zarn_cgraph * cgraph, struct zarn_tensor * tensor);

// Adds the tensor and its ancestors not yet in the graph, sources before the nodes that read them,
// and marks them for computing. A full graph ends the process.
void                 zarn_build_forward_expand(struct zarn_cgraph * cgraph, struct zarn_tensor * tensor);
// Adds all alternatives (so the graph's shape is the same for every idx) and marks only tensors[idx]
// and its ancestors for computing; returns tensors[idx].
struct zarn_tensor * zarn_build_forward_select(struct zarn_cgraph * cgraph, struct zarn_tensor ** tensors, int n_tensors, int idx);

// First leaf, then first node, of that name; null if none.
struct zarn_tensor * zarn_graph_get_tensor  (const struct zarn_cgraph * cgraph, const char * name);
// Null when the tensor is not in the graph or the graph has no gradient arrays.
struct zarn_tensor * zarn_graph_get_grad    (const struct zarn_cgraph * cgraph, const struct zarn_tensor * node);
struct zarn_tensor * zarn_graph_get_grad_acc(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node);

// Appends to a graph made with gradient arrays the nodes computing the gradient of its LOSS node with
// respect to every node on a path from a PARAM node to it; new tensors go into ctx. grad_accs, indexed by
// node position (or null), gives tensors that accumulate a node's gradient across evaluations.
// Missing parameters or loss, and a gradient needed through an operator without a backward rule, abort
// (the message names the operator).
void zarn_build_backward_expand(struct zarn_context * ctx, struct zarn_cgraph * cgraph, struct zarn_tensor ** grad_accs);

// A fresh graph identity from a process-wide counter starting at 1; safe from any thread.
uint64_t zarn_graph_next_uid(void);

void zarn_set_input (struct zarn_tensor * tensor);
void zarn_set_output(struct zarn_tensor * tensor); // also marks the view source
void zarn_set_param (struct zarn_tensor * tensor); // data tensors only
void zarn_set_loss  (struct zarn_tensor * tensor); // f32 scalars only
// Zeroes the bytes the tensor spans, in its backend buffer or its pool data.
void zarn_set_zero  (struct zarn_tensor * tensor);

// Logs the nodes and leafs at info level.
void zarn_graph_print(const struct zarn_cgraph * cgraph);
// Writes the graph gb as Graphviz text to filename; gf, if given, is the forward graph that colours nodes.
void zarn_graph_dump_dot(const struct zarn_cgraph * gb, const struct zarn_cgraph * gf, const char * filename);

// ---------------------------------------------------------------------------------------------
// Operation constructors
// (each family in its own section, in the order of the operation catalogue)

struct zarn_tensor * zarn_dup        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_dup_inplace(struct zarn_context * ctx, struct zarn_tensor * a);

// -- arithmetic and activations, reductions and ordering, copies and views, matrix products

// Every constructor below records one node and computes nothing. A violated precondition ends the
// process through ZARN_ASSERT; no constructor returns null. An _inplace twin builds the same node
// but returns a view of its first source (named "<name> (view)"), so computing it writes there.

// Elementwise arithmetic; b is broadcast over a by repetition (zarn_can_repeat(b, a)).
struct zarn_tensor * zarn_add        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_add_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_sub        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_sub_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_mul        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_mul_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_div        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_div_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// a + b into a new tensor of the given type; a must be f16, bf16 or block-quantized.
struct zarn_tensor * zarn_add_cast(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, enum zarn_type type);

// Adds to each row (i1, i2) of a the row of b named by the i32 ids[i1, i2].
struct zarn_tensor * zarn_add_id(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * ids);

// Adds the single value of b to every element of a.
struct zarn_tensor * zarn_add1        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_add1_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// a with b accumulated into the view of a with strides nb1..nb3 starting offset bytes in (f32 only).
// Strides and offset are stored in 32-bit slots: values above INT32_MAX are refused.
struct zarn_tensor * zarn_acc        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct zarn_tensor * zarn_acc_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset);

// x*s (+ bias).
struct zarn_tensor * zarn_scale             (struct zarn_context * ctx, struct zarn_tensor * a, float s);
struct zarn_tensor * zarn_scale_inplace     (struct zarn_context * ctx, struct zarn_tensor * a, float s);
struct zarn_tensor * zarn_scale_bias        (struct zarn_context * ctx, struct zarn_tensor * a, float s, float bias);
struct zarn_tensor * zarn_scale_bias_inplace(struct zarn_context * ctx, struct zarn_tensor * a, float s, float bias);

// Always in place: the result is a view of a.
struct zarn_tensor * zarn_clamp(struct zarn_context * ctx, struct zarn_tensor * a, float min, float max);

struct zarn_tensor * zarn_sqr         (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sqr_inplace (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sqrt        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sqrt_inplace(struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_log         (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_log_inplace (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sin         (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sin_inplace (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_cos         (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_cos_inplace (struct zarn_context * ctx, struct zarn_tensor * a);

struct zarn_tensor * zarn_leaky_relu(struct zarn_context * ctx, struct zarn_tensor * a, float negative_slope, bool inplace);

// Gradient of SILU: a is the gradient at the SILU output, b the SILU input.
struct zarn_tensor * zarn_silu_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// Unary activations; a's rows must be packed.
struct zarn_tensor * zarn_unary        (struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_unary_op op);
struct zarn_tensor * zarn_unary_inplace(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_unary_op op);

struct zarn_tensor * zarn_abs                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_abs_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sgn                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sgn_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_neg                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_neg_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_step               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_step_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_tanh               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_tanh_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_elu                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_elu_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_relu               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_relu_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sigmoid            (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_sigmoid_inplace    (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu_quick         (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu_quick_inplace (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_silu               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_silu_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_hardswish          (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_hardsigmoid        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_exp                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_exp_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_expm1              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_expm1_inplace      (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_softplus           (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_softplus_inplace   (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu_erf           (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_gelu_erf_inplace   (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_floor              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_floor_inplace      (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_ceil               (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_ceil_inplace       (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_round              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_round_inplace      (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_trunc              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_trunc_inplace      (struct zarn_context * ctx, struct zarn_tensor * a);

// xIELU with the model's "xielu.*" values; no row check.
struct zarn_tensor * zarn_xielu(struct zarn_context * ctx, struct zarn_tensor * a,
                                float alpha_n, float alpha_p, float beta, float eps);

// Gated linear units. Without a gate tensor each row of a holds the input half and the gate half
// (swapped exchanges them) and the result has half the row length; with b, a is the input, b the gate.
struct zarn_tensor * zarn_glu      (struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_glu_op op, bool swapped);
struct zarn_tensor * zarn_glu_split(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, enum zarn_glu_op op);

struct zarn_tensor * zarn_reglu              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_reglu_swapped      (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_reglu_split        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_geglu              (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_swapped      (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_split        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_swiglu             (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_swiglu_swapped     (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_swiglu_split       (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_geglu_erf          (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_erf_swapped  (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_erf_split    (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_geglu_quick        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_quick_swapped(struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_geglu_quick_split  (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// SWIGLU_OAI has no single-tensor form.
struct zarn_tensor * zarn_swiglu_oai(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                     float alpha, float limit);

// Reductions.
struct zarn_tensor * zarn_sum        (struct zarn_context * ctx, struct zarn_tensor * a); // a's type, [1]
struct zarn_tensor * zarn_sum_rows   (struct zarn_context * ctx, struct zarn_tensor * a); // a's type, [1, ne1, ne2, ne3]
struct zarn_tensor * zarn_mean       (struct zarn_context * ctx, struct zarn_tensor * a); // f32, [1, ne1, ne2, ne3]
struct zarn_tensor * zarn_cumsum     (struct zarn_context * ctx, struct zarn_tensor * a); // f32 only, running row sums
struct zarn_tensor * zarn_argmax     (struct zarn_context * ctx, struct zarn_tensor * a); // matrix a -> i32 [ne1]
struct zarn_tensor * zarn_count_equal(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b); // i64 [1]

// Tiles a to b's sizes (b is not a source).
struct zarn_tensor * zarn_repeat   (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_repeat_4d(struct zarn_context * ctx, struct zarn_tensor * a,
                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// Sums a's tiles down to b's sizes (the gradient of REPEAT).
struct zarn_tensor * zarn_repeat_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// Joins a and b along dimension dim; the other sizes must agree.
struct zarn_tensor * zarn_concat(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int dim);

enum zarn_sort_order {
    ZARN_SORT_ORDER_ASC  = 0,
    ZARN_SORT_ORDER_DESC = 1,
};

// Per-row element indices in sorted order (i32, a's sizes).
struct zarn_tensor * zarn_argsort(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_sort_order order);
// Per-row indices of the k largest elements, in the backend's order (i32, [k, ne1, ne2, ne3]).
struct zarn_tensor * zarn_top_k(struct zarn_context * ctx, struct zarn_tensor * a, int k);
// The first k indices of a descending argsort: a view whose source is the ARGSORT node.
struct zarn_tensor * zarn_argsort_top_k(struct zarn_context * ctx, struct zarn_tensor * a, int k);

// start, start + step, ... below stop (f32, ceil((stop - start) / step) values); stop must exceed start.
struct zarn_tensor * zarn_arange(struct zarn_context * ctx, float start, float stop, float step);

// Every element set to c (f32 or f16, contiguous).
struct zarn_tensor * zarn_fill        (struct zarn_context * ctx, struct zarn_tensor * a, float c);
struct zarn_tensor * zarn_fill_inplace(struct zarn_context * ctx, struct zarn_tensor * a, float c);

// Which elements of each square matrix TRI keeps (i0 column, i1 row); the others become 0.
enum zarn_tri_type {
    ZARN_TRI_TYPE_UPPER_DIAG = 0, // i0 >= i1
    ZARN_TRI_TYPE_UPPER      = 1, // i0 >  i1
    ZARN_TRI_TYPE_LOWER_DIAG = 2, // i0 <= i1
    ZARN_TRI_TYPE_LOWER      = 3, // i0 <  i1
};

struct zarn_tensor * zarn_tri(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_tri_type type);

// One row of dim sinusoidal features per time step (f32, [dim, timesteps->ne[0]]).
struct zarn_tensor * zarn_timestep_embedding(struct zarn_context * ctx, struct zarn_tensor * timesteps, int dim, int max_period);

// Each row vector of a becomes a square matrix with the vector on its diagonal.
struct zarn_tensor * zarn_diag(struct zarn_context * ctx, struct zarn_tensor * a);

// Copies a into b (same element count, type conversion); the result is a view of b.
struct zarn_tensor * zarn_cpy(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
// Copies a into a new tensor of the given type (the result is also the copy's destination, source 1).
struct zarn_tensor * zarn_cast(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_type type);

// Packed copies of a, optionally with new sizes of the same element count.
struct zarn_tensor * zarn_cont   (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_cont_1d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0);
struct zarn_tensor * zarn_cont_2d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1);
struct zarn_tensor * zarn_cont_3d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
struct zarn_tensor * zarn_cont_4d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Views of a contiguous a with packed strides and the same element count.
struct zarn_tensor * zarn_reshape   (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_reshape_1d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0);
struct zarn_tensor * zarn_reshape_2d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1);
struct zarn_tensor * zarn_reshape_3d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
struct zarn_tensor * zarn_reshape_4d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Strided views of a's data starting offset bytes in; every byte the view can reach must lie in a's source.
struct zarn_tensor * zarn_view_1d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, size_t offset);
struct zarn_tensor * zarn_view_2d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset);
struct zarn_tensor * zarn_view_3d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  size_t nb1, size_t nb2, size_t offset);
struct zarn_tensor * zarn_view_4d(struct zarn_context * ctx, struct zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                  size_t nb1, size_t nb2, size_t nb3, size_t offset);

// Dimension i of a becomes dimension axis_i of the result (a view).
struct zarn_tensor * zarn_permute  (struct zarn_context * ctx, struct zarn_tensor * a, int axis0, int axis1, int axis2, int axis3);
struct zarn_tensor * zarn_transpose(struct zarn_context * ctx, struct zarn_tensor * a);

// a with b written into the region of a with strides nb1..nb3 starting offset bytes in.
// The offset must be below 2^30 and the strides at most INT32_MAX (they are stored in 32-bit slots).
struct zarn_tensor * zarn_set           (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                         size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct zarn_tensor * zarn_set_inplace   (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                         size_t nb1, size_t nb2, size_t nb3, size_t offset);
struct zarn_tensor * zarn_set_1d        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, size_t offset);
struct zarn_tensor * zarn_set_1d_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, size_t offset);
struct zarn_tensor * zarn_set_2d        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, size_t nb1, size_t offset);
struct zarn_tensor * zarn_set_2d_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, size_t nb1, size_t offset);

// Gathers the rows of a named by the i32 indices b (f32 result, i32 when a is i32).
struct zarn_tensor * zarn_get_rows(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
// Accumulates gradient rows a at the rows b names, into a result of c's row count (c is not a source).
struct zarn_tensor * zarn_get_rows_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c);
// Writes row k of b into row c[k] of a (i32 or i64 indices); the result is a view of a.
struct zarn_tensor * zarn_set_rows(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c);

// Elements above the diagonal shifted by n_past become -inf / 0.
struct zarn_tensor * zarn_diag_mask_inf         (struct zarn_context * ctx, struct zarn_tensor * a, int n_past);
struct zarn_tensor * zarn_diag_mask_inf_inplace (struct zarn_context * ctx, struct zarn_tensor * a, int n_past);
struct zarn_tensor * zarn_diag_mask_zero        (struct zarn_context * ctx, struct zarn_tensor * a, int n_past);
struct zarn_tensor * zarn_diag_mask_zero_inplace(struct zarn_context * ctx, struct zarn_tensor * a, int n_past);

// Precision request of MUL_MAT (slot 0) and FLASH_ATTN_EXT.
enum zarn_prec {
    ZARN_PREC_DEFAULT = 0,  // the backend's choice
    ZARN_PREC_F32     = 10, // accumulate in 32-bit floats
};

// f32 [a.ne1, b.ne1, b.ne2, b.ne3]: row i of a dotted with row j of b; a broadcast over b's dims 2 and 3.
struct zarn_tensor * zarn_mul_mat(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
// f32 [as.ne1, ids.ne0, b.ne2]: expert ids[e, t] of the stacked matrices as applied to b's row for slot e of token t.
struct zarn_tensor * zarn_mul_mat_id(struct zarn_context * ctx, struct zarn_tensor * as, struct zarn_tensor * b, struct zarn_tensor * ids);
// f32 [a.ne0, b.ne0, b.ne2, b.ne3]: sum of the outer products of the columns of a and b.
struct zarn_tensor * zarn_out_prod(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);

// Change a MUL_MAT node: precision request (slot 0) and operand hint (slot 1; 1: a is a Hadamard matrix).
struct zarn_tensor * zarn_mul_mat_set_prec(struct zarn_tensor * a, enum zarn_prec prec);
struct zarn_tensor * zarn_mul_mat_set_hint(struct zarn_tensor * a, int32_t hint);



// -- normalisation, softmax and rotary embeddings, convolution, attention, custom operators and losses,
// -- pooling and padding, recurrent and state-space operators

// Normalisations over each row (group norm: over groups of dimension 2). No checks.
struct zarn_tensor * zarn_norm              (struct zarn_context * ctx, struct zarn_tensor * a, float eps);
struct zarn_tensor * zarn_norm_inplace      (struct zarn_context * ctx, struct zarn_tensor * a, float eps);
struct zarn_tensor * zarn_rms_norm          (struct zarn_context * ctx, struct zarn_tensor * a, float eps);
struct zarn_tensor * zarn_rms_norm_inplace  (struct zarn_context * ctx, struct zarn_tensor * a, float eps);
// a: gradient arriving at the RMS_NORM output, b: the forward input.
struct zarn_tensor * zarn_rms_norm_back     (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, float eps);
struct zarn_tensor * zarn_group_norm        (struct zarn_context * ctx, struct zarn_tensor * a, int n_groups, float eps);
struct zarn_tensor * zarn_group_norm_inplace(struct zarn_context * ctx, struct zarn_tensor * a, int n_groups, float eps);
struct zarn_tensor * zarn_l2_norm           (struct zarn_context * ctx, struct zarn_tensor * a, float eps);
struct zarn_tensor * zarn_l2_norm_inplace   (struct zarn_context * ctx, struct zarn_tensor * a, float eps);

// Row softmax of a*scale + mask (ALiBi slopes when max_bias > 0, which needs a mask).
// a packed; mask f16 or f32, packed, ne0 == a.ne0, at least a.ne1 rows, broadcast over a's dims 2 and 3.
struct zarn_tensor * zarn_soft_max                (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_soft_max_inplace        (struct zarn_context * ctx, struct zarn_tensor * a);
struct zarn_tensor * zarn_soft_max_ext            (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * mask,
                                                   float scale, float max_bias);
struct zarn_tensor * zarn_soft_max_ext_inplace    (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * mask,
                                                   float scale, float max_bias);
struct zarn_tensor * zarn_soft_max_ext_back       (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                                   float scale, float max_bias);
struct zarn_tensor * zarn_soft_max_ext_back_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                                   float scale, float max_bias);
// Attaches one f32 sink logit per head to a SOFT_MAX node (source 2); null sinks clears it.
void zarn_soft_max_add_sinks(struct zarn_tensor * a, struct zarn_tensor * sinks);

// Rotary modes (slot 2 of ROPE). Bit 0 is refused; bit 3 marks the multi-section family,
// which takes four positions per token.
#define ZARN_ROPE_TYPE_NORMAL 0
#define ZARN_ROPE_TYPE_NEOX   2
#define ZARN_ROPE_TYPE_MROPE  8
#define ZARN_ROPE_TYPE_VISION 24
#define ZARN_ROPE_TYPE_IMROPE 40
#define ZARN_MROPE_SECTIONS   4

// b: i32 vector of positions (one per a.ne2, four per a.ne2 in multi-section modes);
// c: optional f32 frequency factors, at least n_dims/2 of them.
struct zarn_tensor * zarn_rope        (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int n_dims, int mode);
struct zarn_tensor * zarn_rope_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int n_dims, int mode);
struct zarn_tensor * zarn_rope_ext(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                   int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                   float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_ext_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                           int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                           float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_multi(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                     int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                     float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_multi_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                             int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                             float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_custom(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                      int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                      float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_custom_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                              int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                              float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_ext_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                        int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                        float ext_factor, float attn_factor, float beta_fast, float beta_slow);
struct zarn_tensor * zarn_rope_multi_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, struct zarn_tensor * c,
                                          int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                          float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);

// First and last rotated dimension of the YaRN blend between interpolated and extrapolated frequencies.
void zarn_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow, float dims[2]);

// Patch unfolding. a: kernel (only its sizes are read), b: input. An output smaller than 1 aborts.
struct zarn_tensor * zarn_im2col(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                 int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum zarn_type dst_type);
struct zarn_tensor * zarn_im2col_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int64_t * ne,
                                      int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
struct zarn_tensor * zarn_im2col_3d(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int64_t IC,
                                    int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                    enum zarn_type dst_type);
// a: [K*oc, T_in] columns; result [(T_in - 1)*s0 + K - 2*p0, oc].
struct zarn_tensor * zarn_col2im_1d(struct zarn_context * ctx, struct zarn_tensor * a, int s0, int oc, int p0);

// Convolutions built from IM2COL and MUL_MAT. Kernels a: 1-D [K, IC, OC], 2-D [KW, KH, IC, OC],
// 3-D [KW, KH, KD, OC*IC]; inputs b: [L, IC, N], [W, H, IC, N], [W, H, D, N*IC].
struct zarn_tensor * zarn_conv_1d      (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int s0, int p0, int d0);
struct zarn_tensor * zarn_conv_1d_ph   (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int s, int d);
struct zarn_tensor * zarn_conv_1d_dw   (struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int s0, int p0, int d0);
struct zarn_tensor * zarn_conv_1d_dw_ph(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int s0, int d0);
struct zarn_tensor * zarn_conv_2d(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1);
struct zarn_tensor * zarn_conv_2d_sk_p0(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_conv_2d_s1_ph(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
struct zarn_tensor * zarn_conv_2d_dw(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1);
struct zarn_tensor * zarn_conv_3d(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int64_t IC,
                                  int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2);

// Convolutions recorded as one node.
struct zarn_tensor * zarn_conv_2d_direct(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                         int s0, int s1, int p0, int p1, int d0, int d1);
// Depthwise: a [KW, KH, 1, C], b [W, H, C, N]; a channels-last b gives a channels-last result.
struct zarn_tensor * zarn_conv_2d_dw_direct(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                            int s0, int s1, int p0, int p1, int d0, int d1);
// c channels, n batches, oc output channels: a holds oc*c kernels, b holds n*c volumes.
struct zarn_tensor * zarn_conv_3d_direct(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                         int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                         int c, int n, int oc);
// a [K, OC, IC], b [L, IC]; only padding 0 and dilation 1.
struct zarn_tensor * zarn_conv_transpose_1d(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                            int s0, int p0, int d0);
struct zarn_tensor * zarn_conv_transpose_2d_p0(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b, int stride);

// Fused attention. q [D, n_q, H_q, S], k [D, n_kv, H_kv, S], v [Dv, n_kv, H_kv, S], mask f16 [n_kv, rows, ., .]
// or null; result f32 [Dv, H_q, n_q, S]. max_bias > 0 needs a mask.
struct zarn_tensor * zarn_flash_attn_ext(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                         struct zarn_tensor * v, struct zarn_tensor * mask,
                                         float scale, float max_bias, float logit_softcap);
void           zarn_flash_attn_ext_set_prec(struct zarn_tensor * a, enum zarn_prec prec);
enum zarn_prec zarn_flash_attn_ext_get_prec(const struct zarn_tensor * a);
// One f32 sink per query head (source 4); null clears it.
void zarn_flash_attn_ext_add_sinks(struct zarn_tensor * a, struct zarn_tensor * sinks);
// Not available: always ends the process.
struct zarn_tensor * zarn_flash_attn_back(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                          struct zarn_tensor * v, struct zarn_tensor * d, bool masked);

// Scores of every key position for every query token: q [D, H_idx, n_tokens, S], k [D, 1, n_kv, S],
// weights [H_idx, n_tokens, 1, S], mask f16 [n_kv, n_tokens, 1, S_m]; result f32 [n_kv, n_tokens, 1, S].
struct zarn_tensor * zarn_lightning_indexer(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                            struct zarn_tensor * weights, struct zarn_tensor * mask);

// Hyper-connections over hc = 4 residual streams per token.
// mixes [hc*(hc + 2), n_tokens], scale [>= 3], base [hc*(hc + 2)]; result [hc, hc, n_tokens].
struct zarn_tensor * zarn_dsv4_hc_comb(struct zarn_context * ctx, struct zarn_tensor * mixes, struct zarn_tensor * scale,
                                       struct zarn_tensor * base, int n_iter, float eps);
// x [n_embd, hc, n_tokens], weights [hc, n_tokens]; result [n_embd, n_tokens].
struct zarn_tensor * zarn_dsv4_hc_pre(struct zarn_context * ctx, struct zarn_tensor * x, struct zarn_tensor * weights);
// x [n_embd, n_tokens], residual [n_embd, hc, n_tokens], post [hc, n_tokens], comb [hc, hc, n_tokens].
struct zarn_tensor * zarn_dsv4_hc_post(struct zarn_context * ctx, struct zarn_tensor * x, struct zarn_tensor * residual,
                                       struct zarn_tensor * post, struct zarn_tensor * comb);

// Custom operators: the backend calls fun from its workers with the node, its sources, the task index
// ith in [0, nth), nth and userdata. The constructors never call fun nor touch userdata.
#define ZARN_N_TASKS_MAX (-1)

typedef void (*zarn_custom1_op_t)(struct zarn_tensor * dst, const struct zarn_tensor * a, int ith, int nth, void * userdata);
typedef void (*zarn_custom2_op_t)(struct zarn_tensor * dst, const struct zarn_tensor * a, const struct zarn_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*zarn_custom3_op_t)(struct zarn_tensor * dst, const struct zarn_tensor * a, const struct zarn_tensor * b,
                                  const struct zarn_tensor * c, int ith, int nth, void * userdata);
typedef void (*zarn_custom_op_t)(struct zarn_tensor * dst, int ith, int nth, void * userdata);

// The record at the start of a custom node's op_params; fun holds the callback type of the node's operation.
struct zarn_custom_op_params {
    union {
        zarn_custom1_op_t custom1; // MAP_CUSTOM1
        zarn_custom2_op_t custom2; // MAP_CUSTOM2
        zarn_custom3_op_t custom3; // MAP_CUSTOM3
        zarn_custom_op_t  custom;  // CUSTOM
    } fun;
    int32_t n_tasks;  // ZARN_N_TASKS_MAX: one task per worker thread
    void *  userdata;
};

// n_tasks must be ZARN_N_TASKS_MAX or positive.
struct zarn_tensor * zarn_map_custom1(struct zarn_context * ctx, struct zarn_tensor * a,
                                      zarn_custom1_op_t fun, int n_tasks, void * userdata);
struct zarn_tensor * zarn_map_custom1_inplace(struct zarn_context * ctx, struct zarn_tensor * a,
                                              zarn_custom1_op_t fun, int n_tasks, void * userdata);
struct zarn_tensor * zarn_map_custom2(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                      zarn_custom2_op_t fun, int n_tasks, void * userdata);
struct zarn_tensor * zarn_map_custom2_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                              zarn_custom2_op_t fun, int n_tasks, void * userdata);
struct zarn_tensor * zarn_map_custom3(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                      struct zarn_tensor * c, zarn_custom3_op_t fun, int n_tasks, void * userdata);
struct zarn_tensor * zarn_map_custom3_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                              struct zarn_tensor * c, zarn_custom3_op_t fun, int n_tasks, void * userdata);
// A new tensor of the given type and sizes whose sources are args[0..n_args) (at most 9).
struct zarn_tensor * zarn_custom_4d(struct zarn_context * ctx, enum zarn_type type,
                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                    struct zarn_tensor ** args, int n_args,
                                    zarn_custom_op_t fun, int n_tasks, void * userdata);
// A view of a whose sources are a, then args[0..n_args) (at most 8).
struct zarn_tensor * zarn_custom_inplace(struct zarn_context * ctx, struct zarn_tensor * a,
                                         struct zarn_tensor ** args, int n_args,
                                         zarn_custom_op_t fun, int n_tasks, void * userdata);

// Losses and optimizer steps. a: logits, b: targets of the same shape; result one element of a's type.
struct zarn_tensor * zarn_cross_entropy_loss(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b);
// a: gradient at the loss (one element), b: logits, c: targets.
struct zarn_tensor * zarn_cross_entropy_loss_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                                  struct zarn_tensor * c);
// Update the parameter a (which must carry ZARN_TENSOR_FLAG_PARAM) in place; the result is a view of a.
// adamw_params: 7 f32 values, params: 2 f32 values, filled by the optimizer before each step.
struct zarn_tensor * zarn_opt_step_adamw(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * grad,
                                         struct zarn_tensor * m, struct zarn_tensor * v, struct zarn_tensor * adamw_params);
struct zarn_tensor * zarn_opt_step_sgd(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * grad,
                                       struct zarn_tensor * params);

// Pooling. Output size (in + 2*p - k)/s + 1, computed in 32-bit floats.
enum zarn_op_pool {
    ZARN_OP_POOL_MAX = 0,
    ZARN_OP_POOL_AVG = 1,
    ZARN_OP_POOL_COUNT,
};

struct zarn_tensor * zarn_pool_1d(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_op_pool op, int k0, int s0, int p0);
// The paddings enter the size formula as floats and are stored truncated to integers.
struct zarn_tensor * zarn_pool_2d(struct zarn_context * ctx, struct zarn_tensor * a, enum zarn_op_pool op,
                                  int k0, int k1, int s0, int s1, float p0, float p1);
// a: gradient of a POOL_2D output, af: that pool's input.
struct zarn_tensor * zarn_pool_2d_back(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * af,
                                       enum zarn_op_pool op, int k0, int k1, int s0, int s1, float p0, float p1);

// Resampling modes: the low byte is the interpolation, higher bits are flags.
enum zarn_scale_mode {
    ZARN_SCALE_MODE_NEAREST  = 0,
    ZARN_SCALE_MODE_BILINEAR = 1,
    ZARN_SCALE_MODE_BICUBIC  = 2,
    ZARN_SCALE_MODE_COUNT    = 3,
};

// Flags are plain integers so that a mode and flags combine with | in C++20 too.
#define ZARN_SCALE_FLAG_ALIGN_CORNERS (1 << 8)
#define ZARN_SCALE_FLAG_ANTIALIAS     (1 << 9) // bilinear only

// a must be f32; the result is f32.
struct zarn_tensor * zarn_upscale    (struct zarn_context * ctx, struct zarn_tensor * a, int scale_factor, uint32_t mode);
struct zarn_tensor * zarn_upscale_ext(struct zarn_context * ctx, struct zarn_tensor * a, int ne0, int ne1, int ne2, int ne3,
                                      uint32_t mode);
struct zarn_tensor * zarn_interpolate(struct zarn_context * ctx, struct zarn_tensor * a,
                                      int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode);

// Padding after the data (zarn_pad) or on both sides (zarn_pad_ext), with zeros or circularly.
struct zarn_tensor * zarn_pad         (struct zarn_context * ctx, struct zarn_tensor * a, int p0, int p1, int p2, int p3);
struct zarn_tensor * zarn_pad_circular(struct zarn_context * ctx, struct zarn_tensor * a, int p0, int p1, int p2, int p3);
struct zarn_tensor * zarn_pad_ext(struct zarn_context * ctx, struct zarn_tensor * a,
                                  int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
struct zarn_tensor * zarn_pad_ext_circular(struct zarn_context * ctx, struct zarn_tensor * a,
                                           int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
// Mirrors each row about its first and last element; 0 <= p < a.ne0, a packed f32.
struct zarn_tensor * zarn_pad_reflect_1d(struct zarn_context * ctx, struct zarn_tensor * a, int p0, int p1);

// Rotates each dimension by its shift (|shift| < size).
struct zarn_tensor * zarn_roll(struct zarn_context * ctx, struct zarn_tensor * a, int shift0, int shift1, int shift2, int shift3);

// Windowed attention: cut an f32 [C, W, H] image into w x w windows (padded), and put them back.
struct zarn_tensor * zarn_win_part  (struct zarn_context * ctx, struct zarn_tensor * a, int w);
struct zarn_tensor * zarn_win_unpart(struct zarn_context * ctx, struct zarn_tensor * a, int w0, int h0, int w);
// a holds 2*qh - 1 rows of relative-position embeddings; result f16 [a.ne0, kh, qh].
struct zarn_tensor * zarn_get_rel_pos(struct zarn_context * ctx, struct zarn_tensor * a, int qh, int kh);
struct zarn_tensor * zarn_add_rel_pos(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * pw,
                                      struct zarn_tensor * ph);
struct zarn_tensor * zarn_add_rel_pos_inplace(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * pw,
                                              struct zarn_tensor * ph);

// Recurrent and state-space operators. Each returns the outputs of all tokens followed by the updated states.
// sx [d_conv - 1 + n_t, d_inner, n_seqs], c [d_conv, d_inner]; result [d_inner, n_t, n_seqs].
struct zarn_tensor * zarn_ssm_conv(struct zarn_context * ctx, struct zarn_tensor * sx, struct zarn_tensor * c);
// The same, also writing each sequence's last d_conv - 1 columns of sx (the next window) into
// window_out, (d_conv - 1) * d_inner * n_seqs contiguous values (a view of the store); at least one token.
struct zarn_tensor * zarn_ssm_conv_into(struct zarn_context * ctx, struct zarn_tensor * sx, struct zarn_tensor * c,
                                        struct zarn_tensor * window_out);
// The same over the window that prev [d_conv - 1, d_inner, n_seqs] and the new columns x [d_inner, n_t,
// n_seqs] (rows of d_inner values, any row stride) make together, read without joining them first.
struct zarn_tensor * zarn_ssm_conv_split_into(struct zarn_context * ctx, struct zarn_tensor * prev, struct zarn_tensor * x,
                                              struct zarn_tensor * c, struct zarn_tensor * window_out);
// The same, each output then gaining its channel's value of bias [d_inner] (if not null) and going through
// SiLU: the bits of ADD and SILU after it, without passing the outputs through memory twice more.
struct zarn_tensor * zarn_ssm_conv_split_silu_into(struct zarn_context * ctx, struct zarn_tensor * prev, struct zarn_tensor * x,
                                                   struct zarn_tensor * c, struct zarn_tensor * bias,
                                                   struct zarn_tensor * window_out);
// Result: nelements(x) outputs, then d_state*head_dim*n_head values of state per sequence.
struct zarn_tensor * zarn_ssm_scan(struct zarn_context * ctx, struct zarn_tensor * s, struct zarn_tensor * x,
                                   struct zarn_tensor * dt, struct zarn_tensor * A, struct zarn_tensor * B,
                                   struct zarn_tensor * C, struct zarn_tensor * ids);
// The in-place forms below take every stored state (s, states: one slot per row of the last dimension),
// the slot ids [n_seqs] each sequence starts from, and s_out, n_seqs contiguous state rows (a view of the
// store) that the final states go to, which may be the slots read. The result keeps its layout; its
// state part holds no defined values. The scan's D, if not null (n_head values), adds D of each head
// times x to the outputs.
struct zarn_tensor * zarn_ssm_scan_into(struct zarn_context * ctx, struct zarn_tensor * s, struct zarn_tensor * x,
                                        struct zarn_tensor * dt, struct zarn_tensor * A, struct zarn_tensor * B,
                                        struct zarn_tensor * C, struct zarn_tensor * ids, struct zarn_tensor * s_out,
                                        struct zarn_tensor * D);
// Per-token inputs [S, H, n_tokens]; state of S*S*H*n_seqs values; result [S*H, n_tokens + S*n_seqs].
struct zarn_tensor * zarn_rwkv_wkv6(struct zarn_context * ctx, struct zarn_tensor * k, struct zarn_tensor * v,
                                    struct zarn_tensor * r, struct zarn_tensor * tf, struct zarn_tensor * td,
                                    struct zarn_tensor * state);
struct zarn_tensor * zarn_gated_linear_attn(struct zarn_context * ctx, struct zarn_tensor * k, struct zarn_tensor * v,
                                            struct zarn_tensor * q, struct zarn_tensor * g, struct zarn_tensor * state,
                                            float scale);
struct zarn_tensor * zarn_rwkv_wkv7(struct zarn_context * ctx, struct zarn_tensor * r, struct zarn_tensor * w,
                                    struct zarn_tensor * k, struct zarn_tensor * v, struct zarn_tensor * a,
                                    struct zarn_tensor * b, struct zarn_tensor * state);
// states [S*S*H, n_slots]
struct zarn_tensor * zarn_rwkv_wkv7_into(struct zarn_context * ctx, struct zarn_tensor * r, struct zarn_tensor * w,
                                         struct zarn_tensor * k, struct zarn_tensor * v, struct zarn_tensor * a,
                                         struct zarn_tensor * b, struct zarn_tensor * states, struct zarn_tensor * ids,
                                         struct zarn_tensor * s_out);
// v [S_v, H, n_tokens, n_seqs], state [S_v, S_v, H, n_seqs]; result [S_v*H, n_seqs*(n_tokens + K*S_v)].
struct zarn_tensor * zarn_gated_delta_net(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                          struct zarn_tensor * v, struct zarn_tensor * g, struct zarn_tensor * beta,
                                          struct zarn_tensor * state, int64_t K);
// states [S_v, S_v, H, n_slots]; one result state per sequence (K = 1). grouped: value head h reads q and
// k head h / (H / H_qk), where the plain form reads head h mod H_qk.
struct zarn_tensor * zarn_gated_delta_net_into(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                               struct zarn_tensor * v, struct zarn_tensor * g, struct zarn_tensor * beta,
                                               struct zarn_tensor * states, struct zarn_tensor * ids,
                                               struct zarn_tensor * s_out, bool grouped);
// As zarn_gated_delta_net_into, with each row of q and k first scaled by 1 / max(|row|, eps): the values
// an L2_NORM node over them would give, without that node's step.
struct zarn_tensor * zarn_gated_delta_net_into_l2(struct zarn_context * ctx, struct zarn_tensor * q, struct zarn_tensor * k,
                                                  struct zarn_tensor * v, struct zarn_tensor * g, struct zarn_tensor * beta,
                                                  struct zarn_tensor * states, struct zarn_tensor * ids,
                                                  struct zarn_tensor * s_out, bool grouped, float eps);
// Solves a*X = b for X with square triangular matrices a; only left, lower, non-unit diagonal.
struct zarn_tensor * zarn_solve_tri(struct zarn_context * ctx, struct zarn_tensor * a, struct zarn_tensor * b,
                                    bool left, bool lower, bool uni);



// ---------------------------------------------------------------------------------------------
// Quantization of chunks of rows
//
// The lattice-grid formats iq2_xxs, iq2_xs, iq2_s, iq3_xxs, iq3_s, iq1_s and iq1_m are not built in:
// every call below refuses them with a logged line naming the type.

// Builds the lookup state a type needs before quantizing (none of the built-in types needs any);
// idempotent, serialised by the critical section.
void zarn_quantize_init(enum zarn_type type);
// Releases all such state; must not run while any thread quantizes.
void zarn_quantize_free(void);
// True for the types that cannot be quantized without an importance matrix (iq2_xxs, iq2_xs, iq1_s).
bool zarn_quantize_requires_imatrix(enum zarn_type type);

// Converts nrows rows of n_per_row f32 values, starting at element `start` of src (a row boundary), into
// dst, the start of the whole converted tensor; the rows land at their own place in it. imatrix holds
// n_per_row importance values or is null. Returns the bytes written, nrows * zarn_row_size(type, n_per_row).
// Returns 0 after logging one line when the type cannot be quantized here, n_per_row is not a multiple
// of the type's block size, or a row of a quantized type holds a non-finite value; nothing is written then.
// A start off a block or row boundary and types without a quantizer (q8_1, q8_K, integers, f64) abort.
// Concurrent calls on disjoint destinations are safe.
size_t zarn_quantize_chunk(enum zarn_type type, const float * src, void * dst, int64_t start,
                           int64_t nrows, int64_t n_per_row, const float * imatrix);

// Checks raw tensor data of a type: whole blocks, finite floats and finite block scales (valid MXFP4
// exponents). Prints the first problem as one line on stderr and returns false; never changes the data.
// Safe to call from several threads at once.
bool zarn_validate_row_data(enum zarn_type type, const void * data, size_t nbytes);




#ifdef __cplusplus
}
#endif
