// Operand-type tests and table rows of the reduction, shape, padding and generator operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-shape.h"
#include "ops.h"

#include "zarn-impl.h"

// Treats a missing tensor as a mismatch, so the tests below can pass an optional or absent source
// without checking it first.
static bool has_type(const struct zarn_tensor * t, enum zarn_type type) {
    return t != nullptr && t->type == type;
}

// The sum keeps the type of its input: F16 in and F16 out passes, F16 in and F32 out is refused.
// src0 is dereferenced directly, so the node must have a first source.
static bool supports_sum(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) &&
           node->type == src0->type;
}

// Shared by the rows whose routines take F32 in and give F32 out. Only src0 and the result are
// tested; an operator given this test that gains a second typed operand would need a test of its
// own.
static bool supports_f32_rows(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_F32);
}

// Used by the operators that return positions instead of values, hence float input and I32 output.
static bool supports_f32_to_i32(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_I32);
}

// Both inputs must be I32, as no conversion is made before comparing. The I64 result can hold a
// count of more than 2^31 - 1 matches.
static bool supports_count_equal(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return has_type(src0, ZARN_TYPE_I32) && has_type(src1, ZARN_TYPE_I32) && has_type(node, ZARN_TYPE_I64);
}

// Tiling copies elements unchanged, so the result must have the source's type: I16 into I16
// passes, I16 into I32 does not. Types outside this list, block-quantized ones among them, are
// refused.
static bool supports_repeat(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    switch (src0->type) {
        case ZARN_TYPE_F32:
        case ZARN_TYPE_I32:
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
        case ZARN_TYPE_I16:
            return node->type == src0->type;
        default:
            return false;
    }
}

// Both inputs and the result must share one type, since joining converts nothing; two F16 inputs
// with an F32 result are refused. A type of size zero has no units to move, and a null src1 fails
// in has_type.
static bool supports_concat(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // moves whole units (elements or blocks) of any type
    return zarn_type_size(src0->type) > 0 && has_type(src1, src0->type) && node->type == src0->type;
}

// Unlike the sum, this does not take BF16; the result must match src0 in type.
static bool supports_fill(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) && node->type == src0->type;
}

// A generated sequence has no input tensor to test, so the result's type decides alone.
static bool supports_arange(const struct zarn_tensor * node) {
    return node->type == ZARN_TYPE_F32;
}

static bool supports_timestep_embedding(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_F32);
}

// Pairs each routine with its type test and worker count. Routines that split their work among
// workers get zarn_cpu_tasks_all, and the ones with zarn_cpu_tasks_one run on a single worker.
// Before raising a row from one to all, make sure that its routine divides dst by params->ith and
// params->nth, or several workers would write the same elements. A row must have a task count:
// without it zarn_compute_forward aborts on the operation.
void zarn_cpu_ops_shape_rows(struct zarn_cpu_op * t) {
    t[ZARN_OP_ARANGE]             = { zarn_compute_forward_arange,             supports_arange,             zarn_cpu_tasks_all };
    t[ZARN_OP_ARGMAX]             = { zarn_compute_forward_argmax,             supports_f32_to_i32,         zarn_cpu_tasks_one };
    t[ZARN_OP_ARGSORT]            = { zarn_compute_forward_argsort,            supports_f32_to_i32,         zarn_cpu_tasks_all };
    t[ZARN_OP_CONCAT]             = { zarn_compute_forward_concat,             supports_concat,             zarn_cpu_tasks_all };
    t[ZARN_OP_COUNT_EQUAL]        = { zarn_compute_forward_count_equal,        supports_count_equal,        zarn_cpu_tasks_all };
    t[ZARN_OP_CUMSUM]             = { zarn_compute_forward_cumsum,             supports_f32_rows,           zarn_cpu_tasks_all };
    t[ZARN_OP_DIAG]               = { zarn_compute_forward_diag,               supports_f32_rows,           zarn_cpu_tasks_one };
    t[ZARN_OP_FILL]               = { zarn_compute_forward_fill,               supports_fill,               zarn_cpu_tasks_all };
    t[ZARN_OP_MEAN]               = { zarn_compute_forward_mean,               supports_f32_rows,           zarn_cpu_tasks_one };
    t[ZARN_OP_PAD]                = { zarn_compute_forward_pad,                supports_f32_rows,           zarn_cpu_tasks_all };
    t[ZARN_OP_PAD_REFLECT_1D]     = { zarn_compute_forward_pad_reflect_1d,     supports_f32_rows,           zarn_cpu_tasks_all };
    t[ZARN_OP_REPEAT]             = { zarn_compute_forward_repeat,             supports_repeat,             zarn_cpu_tasks_one };
    t[ZARN_OP_REPEAT_BACK]        = { zarn_compute_forward_repeat_back,        supports_f32_rows,           zarn_cpu_tasks_one };
    t[ZARN_OP_ROLL]               = { zarn_compute_forward_roll,               supports_f32_rows,           zarn_cpu_tasks_all };
    t[ZARN_OP_SUM]                = { zarn_compute_forward_sum,                supports_sum,                zarn_cpu_tasks_one };
    t[ZARN_OP_SUM_ROWS]           = { zarn_compute_forward_sum_rows,           supports_f32_rows,           zarn_cpu_tasks_one };
    t[ZARN_OP_TIMESTEP_EMBEDDING] = { zarn_compute_forward_timestep_embedding, supports_timestep_embedding, zarn_cpu_tasks_all };
    t[ZARN_OP_TOP_K]              = { zarn_compute_forward_top_k,              supports_f32_to_i32,         zarn_cpu_tasks_all };
    t[ZARN_OP_TRI]                = { zarn_compute_forward_tri,                supports_f32_rows,           zarn_cpu_tasks_all };
}
