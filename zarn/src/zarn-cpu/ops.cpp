#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops.h"

#include "zarn-impl.h"

void zarn_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_NONE:
        case ZARN_OP_RESHAPE:
        case ZARN_OP_VIEW:
        case ZARN_OP_PERMUTE:
        case ZARN_OP_TRANSPOSE:
            break;
        case ZARN_OP_MUL:
            zarn_compute_forward_mul(params, node);
            break;
        case ZARN_OP_RMS_NORM:
            zarn_compute_forward_rms_norm(params, node);
            break;
        case ZARN_OP_MUL_MAT:
            zarn_compute_forward_mul_mat(params, node);
            break;
        case ZARN_OP_MUL_MAT_ID:
            zarn_compute_forward_mul_mat_id(params, node);
            break;
        case ZARN_OP_FLASH_ATTN_BACK: {
            const int32_t t = zarn_get_op_params_i32(node, 0);
            ZARN_ASSERT(t == 0 || t == 1);
            ZARN_ABORT("fatal error");
        }
        default:
            // ZARN_OP_COUNT included
            ZARN_ABORT("fatal error");
    }
}

static bool all_f32(const struct zarn_tensor * node, int n_src) {
    if (node->type != ZARN_TYPE_F32) {
        return false;
    }
    for (int i = 0; i < n_src; i++) {
        if (node->src[i] == nullptr || node->src[i]->type != ZARN_TYPE_F32) {
            return false;
        }
    }
    return true;
}

bool zarn_cpu_op_has_kernel(const struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_NONE:
        case ZARN_OP_RESHAPE:
        case ZARN_OP_VIEW:
        case ZARN_OP_PERMUTE:
        case ZARN_OP_TRANSPOSE:
        case ZARN_OP_MUL_MAT:
        case ZARN_OP_MUL_MAT_ID:
            return true;
        case ZARN_OP_MUL:
            return all_f32(node, 2);
        case ZARN_OP_RMS_NORM:
            return all_f32(node, 1);
        default:
            return false;
    }
}
