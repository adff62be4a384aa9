// Dispatch and operand-type table of the recurrent, hyper-connection, indexer, training and custom operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-e.h"

#include "zarn-impl.h"

// Runs the kernel of the node's operation on the calling worker and returns true. The result says
// only that a case matched: the kernels return nothing, and operand types are not tested here, so
// ask zarn_cpu_ops_e_has_kernel about them first.
bool zarn_cpu_ops_e_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_SSM_CONV:                zarn_compute_forward_ssm_conv(params, node); return true;
        case ZARN_OP_SSM_SCAN:                zarn_compute_forward_ssm_scan(params, node); return true;
        case ZARN_OP_RWKV_WKV6:               zarn_compute_forward_rwkv_wkv6(params, node); return true;
        case ZARN_OP_GATED_LINEAR_ATTN:       zarn_compute_forward_gla(params, node); return true;
        case ZARN_OP_RWKV_WKV7:               zarn_compute_forward_rwkv_wkv7(params, node); return true;
        case ZARN_OP_GATED_DELTA_NET:         zarn_compute_forward_gated_delta_net(params, node); return true;
        case ZARN_OP_SOLVE_TRI:               zarn_compute_forward_solve_tri(params, node); return true;
        case ZARN_OP_DSV4_HC_COMB:            zarn_compute_forward_dsv4_hc_comb(params, node); return true;
        case ZARN_OP_DSV4_HC_PRE:             zarn_compute_forward_dsv4_hc_pre(params, node); return true;
        case ZARN_OP_DSV4_HC_POST:            zarn_compute_forward_dsv4_hc_post(params, node); return true;
        case ZARN_OP_LIGHTNING_INDEXER:       zarn_compute_forward_lightning_indexer(params, node); return true;
        case ZARN_OP_CROSS_ENTROPY_LOSS:      zarn_compute_forward_cross_entropy_loss(params, node); return true;
        case ZARN_OP_CROSS_ENTROPY_LOSS_BACK: zarn_compute_forward_cross_entropy_loss_back(params, node); return true;
        case ZARN_OP_OPT_STEP_ADAMW:          zarn_compute_forward_opt_step_adamw(params, node); return true;
        case ZARN_OP_OPT_STEP_SGD:            zarn_compute_forward_opt_step_sgd(params, node); return true;
        case ZARN_OP_MAP_CUSTOM1:             zarn_compute_forward_map_custom1(params, node); return true;
        case ZARN_OP_MAP_CUSTOM2:             zarn_compute_forward_map_custom2(params, node); return true;
        case ZARN_OP_MAP_CUSTOM3:             zarn_compute_forward_map_custom3(params, node); return true;
        case ZARN_OP_CUSTOM:                  zarn_compute_forward_custom(params, node); return true;
        // False means that nothing ran and dst is as it was, so the caller can still send the node
        // elsewhere.
        default:                              return false;
    }
}

// Tests the node's own type and its first n_src sources. A null source among them fails the test,
// so after a true result src[0] to src[n_src - 1] can be dereferenced; sources from n_src on are
// not looked at.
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

// Answers from operand types alone, plus the head width for RWKV_WKV7, and computes nothing.
// Shapes, strides and parameters are not examined, so a true result does not promise that the
// kernel's other preconditions hold.
bool zarn_cpu_ops_e_has_kernel(const struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_SSM_CONV:          return all_f32(node, 2);
        // Six float sources are followed by an integer one. The null test on src[6] has to come
        // before its type is read, because all_f32 stops at src[5].
        case ZARN_OP_SSM_SCAN:          return all_f32(node, 6) && node->src[6] != nullptr && node->src[6]->type == ZARN_TYPE_I32;
        case ZARN_OP_RWKV_WKV6:         return all_f32(node, 6);
        case ZARN_OP_GATED_LINEAR_ATTN: return all_f32(node, 5);
        // The channels must divide evenly among src[1]->ne[1] heads, and each head's width must be
        // a multiple of 16. With ne[0] = 128 and 2 heads the width is 64 and passes; with 96 and 4
        // heads it is 24, which leaves 8 and fails. all_f32 runs first, so src[1] is known to be
        // set here.
        case ZARN_OP_RWKV_WKV7:         return all_f32(node, 7) && node->ne[0] % node->src[1]->ne[1] == 0 &&
                                               (node->ne[0] / node->src[1]->ne[1]) % 16 == 0;
        case ZARN_OP_GATED_DELTA_NET:   return all_f32(node, 6);
        case ZARN_OP_SOLVE_TRI:         return all_f32(node, 2);
        case ZARN_OP_DSV4_HC_COMB:      return all_f32(node, 3);
        case ZARN_OP_DSV4_HC_PRE:       return all_f32(node, 2);
        case ZARN_OP_DSV4_HC_POST:      return all_f32(node, 4);
        // Mixed operand types rule out all_f32: src[1] may have any type that can be converted to
        // float, and src[3] must be present as F16. Sources 0 to 2 are read without a null test,
        // so the node must carry them.
        case ZARN_OP_LIGHTNING_INDEXER: {
            const zarn_tensor * k = node->src[1];
            return node->type == ZARN_TYPE_F32 && node->src[0]->type == ZARN_TYPE_F32 &&
                   node->src[2]->type == ZARN_TYPE_F32 && node->src[3] != nullptr && node->src[3]->type == ZARN_TYPE_F16 &&
                   (k->type == ZARN_TYPE_F32 || zarn_get_type_traits(k->type)->to_float != nullptr);
        }
        case ZARN_OP_FLASH_ATTN_BACK:   return all_f32(node, 4);
        case ZARN_OP_CROSS_ENTROPY_LOSS:
        case ZARN_OP_CROSS_ENTROPY_LOSS_BACK:
            // The loss reads two float sources and its gradient three, so the shared case picks
            // the count by operation.
            return all_f32(node, node->op == ZARN_OP_CROSS_ENTROPY_LOSS ? 2 : 3);
        case ZARN_OP_OPT_STEP_ADAMW:    return all_f32(node, 5);
        case ZARN_OP_OPT_STEP_SGD:      return all_f32(node, 3);
        // what a callback takes is its own business
        case ZARN_OP_MAP_CUSTOM1:
        case ZARN_OP_MAP_CUSTOM2:
        case ZARN_OP_MAP_CUSTOM3:
        case ZARN_OP_CUSTOM:            return true;
        default:                        return false;
    }
}
