// Dispatch and operand-type table of the convolution, pooling, window and outer-product operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-d.h"

#include "zarn-impl.h"

// Calls the convolution, pooling, window or outer-product routine that a node asks for, and tells
// separately whether the node's operands suit that routine. The forward switch goes by the
// operator alone; zarn_cpu_ops_d_has_kernel looks at types and, in one case, dimensions. The two
// share no state, so the caller has to ask the second before relying on the first. Both cover the
// same operators, and one that is added to a single switch would either run unannounced or be
// announced and not run.
bool zarn_cpu_ops_d_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_IM2COL:            zarn_compute_forward_im2col(params, node); break;
        case ZARN_OP_IM2COL_3D:         zarn_compute_forward_im2col_3d(params, node); break;
        case ZARN_OP_IM2COL_BACK:       zarn_compute_forward_im2col_back_f32(params, node); break;
        case ZARN_OP_COL2IM_1D:         zarn_compute_forward_col2im_1d(params, node); break;
        case ZARN_OP_CONV_2D:           zarn_compute_forward_conv_2d(params, node); break;
        case ZARN_OP_CONV_3D:           zarn_compute_forward_conv_3d(params, node); break;
        case ZARN_OP_CONV_2D_DW:        zarn_compute_forward_conv_2d_dw(params, node); break;
        case ZARN_OP_CONV_TRANSPOSE_1D: zarn_compute_forward_conv_transpose_1d(params, node); break;
        case ZARN_OP_CONV_TRANSPOSE_2D: zarn_compute_forward_conv_transpose_2d(params, node); break;
        case ZARN_OP_POOL_1D:           zarn_compute_forward_pool_1d(params, node); break;
        case ZARN_OP_POOL_2D:           zarn_compute_forward_pool_2d(params, node); break;
        case ZARN_OP_POOL_2D_BACK:      zarn_compute_forward_pool_2d_back(params, node); break;
        case ZARN_OP_UPSCALE:           zarn_compute_forward_upscale(params, node); break;
        case ZARN_OP_WIN_PART:          zarn_compute_forward_win_part(params, node); break;
        case ZARN_OP_WIN_UNPART:        zarn_compute_forward_win_unpart(params, node); break;
        case ZARN_OP_GET_REL_POS:       zarn_compute_forward_get_rel_pos(params, node); break;
        case ZARN_OP_ADD_REL_POS:       zarn_compute_forward_add_rel_pos(params, node); break;
        case ZARN_OP_OUT_PROD:          zarn_compute_forward_out_prod(params, node); break;
        // Leaves before the common return true, so false means that no routine was called.
        default:                        return false;
    }
    return true;
}

// Null gives false, so a node that lacks a source is reported as unsupported rather than
// dereferenced.
static bool is_type(const struct zarn_tensor * t, enum zarn_type type) {
    return t != nullptr && t->type == type;
}

// Used for the operands that may be stored in half precision while the rest of the operation is in
// F32.
static bool is_f32_or_f16(const struct zarn_tensor * t) {
    return is_type(t, ZARN_TYPE_F32) || is_type(t, ZARN_TYPE_F16);
}

// Block types whose rows the outer product widens through the type's dequantizer.
static bool out_prod_converts(enum zarn_type t) {
    // The two named types are refused whatever their traits say. The traits are consulted last,
    // and only for block types.
    return zarn_is_quantized(t) && t != ZARN_TYPE_Q8_1 && t != ZARN_TYPE_Q8_K &&
           zarn_get_type_traits(t)->to_float != nullptr;
}

// Loads src0 and src1 without following them, so an operator outside the group reaches the default
// even with null sources. The cases for COL2IM_1D, pooling, GET_REL_POS and OUT_PROD read
// src0->type directly and rely on src0 being present.
bool zarn_cpu_ops_d_has_kernel(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    switch (node->op) {
        case ZARN_OP_IM2COL:
            // An F32 result needs F32 input, and the early return keeps the F16 rule below from
            // applying to it. With an F16 result the input may be F32 or F16.
            if (node->type == ZARN_TYPE_F32) {
                return is_type(src1, ZARN_TYPE_F32);
            }
            return node->type == ZARN_TYPE_F16 && is_f32_or_f16(src1);
        case ZARN_OP_IM2COL_3D:
            // Unlike IM2COL, an F16 result does not open the way to F16 input.
            return (node->type == ZARN_TYPE_F32 || node->type == ZARN_TYPE_F16) && is_type(src1, ZARN_TYPE_F32);
        case ZARN_OP_IM2COL_BACK:
            return is_type(src0, ZARN_TYPE_F32) && is_f32_or_f16(src1) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_COL2IM_1D:
            // No conversion takes place, so a BF16 source needs a BF16 node.
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) &&
                   node->type == src0->type;
        case ZARN_OP_CONV_2D:
        case ZARN_OP_CONV_3D:
        case ZARN_OP_CONV_2D_DW:
            // In all three convolutions src0 alone may be F16.
            return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_CONV_TRANSPOSE_1D:
            // The dimension tests restrict this operator to src0 with ne[3] = 1 and src1 with
            // ne[2] = ne[3] = 1. They follow the type tests, which have by then ruled out null
            // operands.
            return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32 &&
                   src0->ne[3] == 1 && src1->ne[2] == 1 && src1->ne[3] == 1;
        case ZARN_OP_CONV_TRANSPOSE_2D:
            // The two-dimensional form has the same type rule but no restriction on dimensions.
            return is_f32_or_f16(src0) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_POOL_1D:
        case ZARN_OP_POOL_2D:
            // Input in F16 still gives an F32 result, whereas the backward form below takes F32
            // throughout.
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_POOL_2D_BACK:
            return is_type(src0, ZARN_TYPE_F32) && is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_UPSCALE:
        case ZARN_OP_WIN_PART:
        case ZARN_OP_WIN_UNPART:
            return is_type(src0, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
        case ZARN_OP_GET_REL_POS:
            // The node is accepted by its two-byte element size rather than by a named type.
            return (src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) && zarn_type_size(node->type) == 2;
        case ZARN_OP_ADD_REL_POS:
            // The only case here that needs a third source; is_type also covers its absence.
            return is_type(src0, ZARN_TYPE_F32) && is_type(src1, ZARN_TYPE_F32) && is_type(node->src[2], ZARN_TYPE_F32) &&
                   node->type == ZARN_TYPE_F32;
        case ZARN_OP_OUT_PROD:
            // F32 and F16 are listed apart because out_prod_converts answers only for block types.
            // src1 and the result are F32 in each case.
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || out_prod_converts(src0->type)) &&
                   is_type(src1, ZARN_TYPE_F32) && node->type == ZARN_TYPE_F32;
        default:
            return false;
    }
}
