#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops.h"
#include "ops-b.h"
#include "ops-c.h"
#include "ops-d.h"
#include "ops-e.h"

#include "zarn-impl.h"

void zarn_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_NONE:
        case ZARN_OP_RESHAPE:
        case ZARN_OP_VIEW:
        case ZARN_OP_PERMUTE:
        case ZARN_OP_TRANSPOSE:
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
            zarn_compute_forward_flash_attn_back(params, t != 0, node);
            break;
        }
        default:
            if (zarn_cpu_ops_a_forward(params, node) || zarn_cpu_ops_b_forward(params, node) ||
                zarn_cpu_ops_c_forward(params, node) || zarn_cpu_ops_d_forward(params, node) ||
                zarn_cpu_ops_e_forward(params, node)) {
                break;
            }
            // ZARN_OP_COUNT included
            ZARN_ABORT("fatal error");
    }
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
        default:
            return zarn_cpu_ops_a_has_kernel(node) || zarn_cpu_ops_b_has_kernel(node) || zarn_cpu_ops_c_has_kernel(node) ||
                   zarn_cpu_ops_d_has_kernel(node) || zarn_cpu_ops_e_has_kernel(node);
    }
}
