// Operand-type tests and table rows of the convolution, pooling, window and outer-product operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"
#include "ops.h"

#include "zarn-impl.h"

// Decides which operand types the convolution, pooling, window and outer-product routines accept,
// and publishes each routine with its test in the operator table. The tests are private to the
// file and are reached through the function pointers that zarn_cpu_ops_conv_rows stores, indexed
// by operator. They read only types, plus a few dimensions for the one-dimensional transposed
// convolution, and never touch tensor data. Operators with the same requirements share one test,
// so tightening supports_conv, supports_pool or supports_f32_rows changes several operators at
// once. This helper treats a null operand as a mismatch, which lets the tests built on it skip a
// null check.
static bool is_type(const struct zarn_tensor * t, enum zarn_type type) {
    return t != nullptr && t->type == type;
}

// False for a null operand too, as both halves go through is_type.
static bool is_f32_or_f16(const struct zarn_tensor * t) {
    return is_type(t, ZARN_TYPE_F32) || is_type(t, ZARN_TYPE_F16);
}

// Block types whose rows the outer product widens through the type's dequantizer.
static bool out_prod_converts(enum zarn_type t) {
    // Q8_1 and Q8_K are ruled out by name, whether or not they have a to_float. The quantized test
    // comes first, so plain types such as F32 give false here and have to be admitted by the
    // caller.
    return zarn_is_quantized(t) && t != ZARN_TYPE_Q8_1 && t != ZARN_TYPE_Q8_K &&
           zarn_get_type_traits(t)->to_float != nullptr;
}

// The accepted input depends on the result type: an F32 node takes F32 only, while an F16 node
// takes F32 or F16. An F16 src1 with an F32 node is therefore refused. The type of src0 plays no
// part.
static bool supports_im2col(const struct zarn_tensor * node) {
    const struct zarn_tensor * src1 = node->src[1];
    if (node->type == ZARN_TYPE_F32) {
        return is_type(src1, ZARN_TYPE_F32);
    }
    return node->type == ZARN_TYPE_F16 && is_f32_or_f16(src1);
}

// Narrower than supports_im2col on the input side: src1 has to be F32 even when the node is F16.
static bool supports_im2col_3d(const struct zarn_tensor * node) {
    const struct zarn_tensor * src1 = node->src[1];
    return (node->type == ZARN_TYPE_F32 || node->type == ZARN_TYPE_F16) && is_type(src1, ZARN_TYPE_F32);
}

// Here src1 may be F16 although the values in src0 and the result are F32.
static bool supports_im2col_back(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_type(src0, ZARN_TYPE_F32) && is_f32_or_f16(src1) && node->type == ZARN_TYPE_F32;
}

// The one test in this file that takes BF16 on both sides, and it allows no conversion: the node
// must have the type of src0.
static bool supports_col2im_1d(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) &&
           node->type == src0->type;
}

// Shared by CONV_2D, CONV_2D_DW and CONV_3D. Only src0 may be F16; src1 and the result stay F32.
static bool supports_conv(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
}

// Beyond the types, this asks for a single unit in the outer dimensions: src0 with ne[3] = 1 and
// src1 with ne[2] = ne[3] = 1. A src1 with ne[2] = 2 is refused. The type tests stand first so
// that the dimensions are read only from operands known to be non-null.
static bool supports_conv_transpose_1d(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32 &&
           src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1;
}

// Same types as supports_conv, and unlike the one-dimensional case no limit on the shape.
static bool supports_conv_transpose_2d(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
}

// F16 input is allowed, but the pooled result is F32 in either case.
static bool supports_pool(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) && node->type == ZARN_TYPE_F32;
}

static bool supports_pool_2d_back(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_type(src0, ZARN_TYPE_F32) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
}

// Serves UPSCALE, WIN_PART and WIN_UNPART, which take F32 in and out and have no further source to
// check.
static bool supports_f32_rows(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return is_type(src0, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
}

// The result is judged by its element size of two bytes, not by the name of its type.
static bool supports_get_rel_pos(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) && zarn_type_size(node->type) == 2;
}

// All three sources are required; a null src[1] or src[2] fails the test instead of being
// dereferenced.
static bool supports_add_rel_pos(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_type(src0, ZARN_TYPE_F32) && is_type(src1, ZARN_TYPE_F32) && is_type(node->src[2], ZARN_TYPE_F32) &&
           node->type == ZARN_TYPE_F32;
}

// Only src0 may be in a narrower or block type; out_prod_converts covers the block types that can
// be widened to float.
static bool supports_out_prod(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || out_prod_converts(src0->type)) &&
           is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
}

// Fills entries by operator index, so the order of the lines does not matter, and entries of other
// operators are left as they were. Each row holds the routine, its type test and the task rule, in
// that order. Pooling, the window operators and GET_REL_POS use zarn_cpu_tasks_one; the others use
// zarn_cpu_tasks_all. The table must be large enough for the highest index written here.
void zarn_cpu_ops_conv_rows(struct zarn_cpu_op * t) {
    t[ZARN_OP_ADD_REL_POS]       = { zarn_compute_forward_add_rel_pos,       supports_add_rel_pos,       zarn_cpu_tasks_all };
    t[ZARN_OP_COL2IM_1D]         = { zarn_compute_forward_col2im_1d,         supports_col2im_1d,         zarn_cpu_tasks_all };
    t[ZARN_OP_CONV_2D]           = { zarn_compute_forward_conv_2d,           supports_conv,              zarn_cpu_tasks_all };
    t[ZARN_OP_CONV_2D_DW]        = { zarn_compute_forward_conv_2d_dw,        supports_conv,              zarn_cpu_tasks_all };
    t[ZARN_OP_CONV_3D]           = { zarn_compute_forward_conv_3d,           supports_conv,              zarn_cpu_tasks_all };
    t[ZARN_OP_CONV_TRANSPOSE_1D] = { zarn_compute_forward_conv_transpose_1d, supports_conv_transpose_1d, zarn_cpu_tasks_all };
    t[ZARN_OP_CONV_TRANSPOSE_2D] = { zarn_compute_forward_conv_transpose_2d, supports_conv_transpose_2d, zarn_cpu_tasks_all };
    t[ZARN_OP_GET_REL_POS]       = { zarn_compute_forward_get_rel_pos,       supports_get_rel_pos,       zarn_cpu_tasks_one };
    t[ZARN_OP_IM2COL]            = { zarn_compute_forward_im2col,            supports_im2col,            zarn_cpu_tasks_all };
    t[ZARN_OP_IM2COL_3D]         = { zarn_compute_forward_im2col_3d,         supports_im2col_3d,         zarn_cpu_tasks_all };
    t[ZARN_OP_IM2COL_BACK]       = { zarn_compute_forward_im2col_back_f32,   supports_im2col_back,       zarn_cpu_tasks_all };
    t[ZARN_OP_OUT_PROD]          = { zarn_compute_forward_out_prod,          supports_out_prod,          zarn_cpu_tasks_all };
    t[ZARN_OP_POOL_1D]           = { zarn_compute_forward_pool_1d,           supports_pool,              zarn_cpu_tasks_one };
    t[ZARN_OP_POOL_2D]           = { zarn_compute_forward_pool_2d,           supports_pool,              zarn_cpu_tasks_one };
    t[ZARN_OP_POOL_2D_BACK]      = { zarn_compute_forward_pool_2d_back,      supports_pool_2d_back,      zarn_cpu_tasks_one };
    t[ZARN_OP_UPSCALE]           = { zarn_compute_forward_upscale,           supports_f32_rows,          zarn_cpu_tasks_all };
    t[ZARN_OP_WIN_PART]          = { zarn_compute_forward_win_part,          supports_f32_rows,          zarn_cpu_tasks_one };
    t[ZARN_OP_WIN_UNPART]        = { zarn_compute_forward_win_unpart,        supports_f32_rows,          zarn_cpu_tasks_one };
}
