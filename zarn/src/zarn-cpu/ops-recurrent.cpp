// Operand-type tests and table rows of the recurrent, hyper-connection, indexer, training and custom operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"
#include "ops.h"

#include "zarn-impl.h"

#include <algorithm>
#include <cstring>

// Compares each start row with each output row. With ids {1, 0} and out lying on rows 0 and 1 of
// states, sequence 0 starts from row 1, which sequence 1 writes, so the result is true. With ids
// {0, 1} each sequence overlaps only its own row and the result is false.
bool zarn_cpu_state_rows_cross(const struct zarn_tensor * states, const struct zarn_tensor * ids,
                               const struct zarn_tensor * out) {
    const int64_t   n_seqs  = ids->ne[0];
    // The row size comes from out, which has exactly one row per sequence, while states may hold
    // more slots than there are sequences. If out is 4096 bytes for 2 sequences, a row is 2048
    // bytes, and a states tensor of 16384 bytes has 8 slots.
    const size_t    row     = zarn_nbytes(out) / (size_t) n_seqs;
    const int64_t   n_slots = (int64_t) (zarn_nbytes(states) / row);
    const int32_t * id      = (const int32_t *) ids->data;
    const char *    o       = (const char *) out->data;
    for (int64_t j = 0; j < n_seqs; j++) {
        // a slot number outside states would read another tensor's memory as a state
        ZARN_ASSERT(id[j] >= 0 && id[j] < n_slots);
        const char * p = (const char *) states->data + (size_t) id[j] * row;
        for (int64_t i = 0; i < n_seqs; i++) {
            const char * q = o + (size_t) i * row;
            // Both rows are half-open byte ranges, so neighbours that merely touch do not overlap:
            // with p at 0, q at 256 and 256-byte rows, q < p + row is false.
            const bool overlap = p < q + row && q < p + row;
            // A sequence may overwrite exactly the row it starts from. An own row that is shifted
            // by part of a row still counts as a crossing, since writing it would change state not
            // yet read.
            if (overlap && !(i == j && p == q)) {
                return true;
            }
        }
    }
    return false;
}

bool zarn_cpu_state_rows_aligned(const struct zarn_tensor * states, const struct zarn_tensor * out, size_t row) {
    const uintptr_t s0 = (uintptr_t) states->data, s1 = s0 + zarn_nbytes(states);
    const uintptr_t o0 = (uintptr_t) out->data, o1 = o0 + zarn_nbytes(out);
    // Ranges that only touch count as apart. Otherwise the distance between the two starts must be
    // a whole number of rows: with row = 512, starts 1024 bytes apart pass and starts 256 apart
    // fail. The smaller address is subtracted from the larger because unsigned subtraction would
    // wrap, and row > 0 keeps the remainder from dividing by zero.
    return o1 <= s0 || s1 <= o0 || (row > 0 && (o0 > s0 ? o0 - s0 : s0 - o0) % row == 0);
}

// Must be called by every worker of the pool, since each call enters two barriers. The first one
// makes sure that all of `from` has been written before any part of it is copied; `from` must not
// overlap out, as memcpy requires.
void zarn_cpu_state_rows_copy(const struct zarn_compute_params * params, const float * from, struct zarn_tensor * out) {
    zarn_barrier(params->threadpool);
    const int64_t n = zarn_nelements(out);
    // The share is rounded up and then clamped to n, and it counts floats, not rows, so it can
    // start inside a row. For n = 5 and 4 workers d is 2: the shares are [0, 2), [2, 4), [4, 5)
    // and an empty one for the last worker.
    const int64_t d = (n + params->nth - 1) / params->nth;
    const int64_t i0 = std::min(n, d * params->ith), i1 = std::min(n, i0 + d);
    if (i1 > i0) {
        memcpy((float *) out->data + i0, from + i0, (size_t) (i1 - i0) * sizeof(float));
    }
    // Holds each worker until out is complete, so whatever runs next can read any row of it.
    zarn_barrier(params->threadpool);
}

// Covers only the mandatory sources. Operators with optional ones test those separately, because a
// null there is allowed while a null here is a refusal.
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

// Sources 2 to 4 are optional and must be F32 when set. src[3] is accepted only together with
// src[2]; src[4] depends on neither.
static bool supports_ssm_conv(const struct zarn_tensor * node) {
    return all_f32(node, 2) && (node->src[2] == nullptr || node->src[2]->type == ZARN_TYPE_F32) &&
           (node->src[3] == nullptr || (node->src[2] != nullptr && node->src[3]->type == ZARN_TYPE_F32)) &&
           (node->src[4] == nullptr || node->src[4]->type == ZARN_TYPE_F32);
}

// The in-place forms name their slot ids at ids and the final states' rows after them.
static bool state_dst_ok(const struct zarn_tensor * node, int ids) {
    const zarn_tensor * out = node->src[ids + 1];
    // Without an output tensor the node is not in the in-place form, and the ids are not examined
    // at all. With one, the ids must be present as I32 and the output must be F32.
    return out == nullptr || (node->src[ids] != nullptr && node->src[ids]->type == ZARN_TYPE_I32 && out->type == ZARN_TYPE_F32);
}

// The ids in src[6] are mandatory here even when src[7], the in-place output, is null; src[8] is
// an optional F32 operand.
static bool supports_ssm_scan(const struct zarn_tensor * node) {
    return all_f32(node, 6) && node->src[6] != nullptr && node->src[6]->type == ZARN_TYPE_I32 && state_dst_ok(node, 6) &&
           (node->src[8] == nullptr || node->src[8]->type == ZARN_TYPE_F32);
}

static bool supports_rwkv_wkv6(const struct zarn_tensor * node) {
    return all_f32(node, 6);
}

static bool supports_gated_linear_attn(const struct zarn_tensor * node) {
    return all_f32(node, 5);
}

// The slot ids sit at src[7] and the in-place output at src[8]. A head width that is a multiple of
// 16 divides into whole 16-row blocks, the unit in which zarn_cpu_wkv7_rows shares out heads: 768
// channels on 12 heads give 64 and pass, on 32 heads 24 and fail.
static bool supports_rwkv_wkv7(const struct zarn_tensor * node) {
    return all_f32(node, 7) && state_dst_ok(node, 7) && node->ne[0] % node->src[1]->ne[1] == 0 &&
           (node->ne[0] / node->src[1]->ne[1]) % 16 == 0;
}

// The ids at src[6] matter only when src[7] is set; with src[7] null, six float sources are
// enough.
static bool supports_gated_delta_net(const struct zarn_tensor * node) {
    return all_f32(node, 6) && state_dst_ok(node, 6);
}

static bool supports_solve_tri(const struct zarn_tensor * node) {
    return all_f32(node, 2);
}

static bool supports_dsv4_hc_comb(const struct zarn_tensor * node) {
    return all_f32(node, 3);
}

static bool supports_dsv4_hc_pre(const struct zarn_tensor * node) {
    return all_f32(node, 2);
}

static bool supports_dsv4_hc_post(const struct zarn_tensor * node) {
    return all_f32(node, 4);
}

// to_float is looked up only when src[1] is not already F32, so a type without that conversion is
// refused here before the kernel sees it.
static bool supports_lightning_indexer(const struct zarn_tensor * node) {
    const zarn_tensor * k = node->src[1];
    return node->type == ZARN_TYPE_F32 && node->src[0]->type == ZARN_TYPE_F32 &&
           node->src[2]->type == ZARN_TYPE_F32 && node->src[3] != nullptr && node->src[3]->type == ZARN_TYPE_F16 &&
           (k->type == ZARN_TYPE_F32 || zarn_get_type_traits(k->type)->to_float != nullptr);
}

static bool supports_flash_attn_back(const struct zarn_tensor * node) {
    return all_f32(node, 4);
}

static bool supports_cross_entropy_loss(const struct zarn_tensor * node) {
    return all_f32(node, node->op == ZARN_OP_CROSS_ENTROPY_LOSS ? 2 : 3);
}

static bool supports_opt_step_adamw(const struct zarn_tensor * node) {
    return all_f32(node, 5);
}

static bool supports_opt_step_sgd(const struct zarn_tensor * node) {
    return all_f32(node, 3);
}

// Adapts a routine with an extra `masked` argument to the signature the table needs. The flag is
// operator parameter 0, and a value other than 0 or 1 aborts instead of being taken as true.
static void forward_flash_attn_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const int32_t t = zarn_get_op_params_i32(dst, 0);
    ZARN_ASSERT(t == 0 || t == 1);
    zarn_compute_forward_flash_attn_back(params, t != 0, dst);
}

// Fills rows by operation number, so the order of the lines has no effect, but t must have room
// for ZARN_OP_COUNT rows. Each row is routine, type test, task count; a null type test accepts any
// operands.
void zarn_cpu_ops_recurrent_rows(struct zarn_cpu_op * t) {
    t[ZARN_OP_CROSS_ENTROPY_LOSS]      = { zarn_compute_forward_cross_entropy_loss,      supports_cross_entropy_loss, zarn_cpu_tasks_all };
    t[ZARN_OP_CROSS_ENTROPY_LOSS_BACK] = { zarn_compute_forward_cross_entropy_loss_back, supports_cross_entropy_loss, zarn_cpu_tasks_all };
    t[ZARN_OP_CUSTOM]                  = { zarn_compute_forward_custom,                  nullptr,                     zarn_cpu_tasks_custom }; // a callback takes what it takes
    t[ZARN_OP_DSV4_HC_COMB]            = { zarn_compute_forward_dsv4_hc_comb,            supports_dsv4_hc_comb,       zarn_cpu_tasks_all };
    t[ZARN_OP_DSV4_HC_POST]            = { zarn_compute_forward_dsv4_hc_post,            supports_dsv4_hc_post,       zarn_cpu_tasks_all };
    t[ZARN_OP_DSV4_HC_PRE]             = { zarn_compute_forward_dsv4_hc_pre,             supports_dsv4_hc_pre,        zarn_cpu_tasks_all };
    t[ZARN_OP_FLASH_ATTN_BACK]         = { forward_flash_attn_back,                      supports_flash_attn_back,    zarn_cpu_tasks_all };
    t[ZARN_OP_GATED_DELTA_NET]         = { zarn_compute_forward_gated_delta_net,         supports_gated_delta_net,    zarn_cpu_tasks_all };
    // More workers than heads would leave some without work, so the count is capped at one per
    // head.
    t[ZARN_OP_GATED_LINEAR_ATTN]       = { zarn_compute_forward_gla,                     supports_gated_linear_attn,  zarn_cpu_tasks_per_head };
    t[ZARN_OP_LIGHTNING_INDEXER]       = { zarn_compute_forward_lightning_indexer,       supports_lightning_indexer,  zarn_cpu_tasks_all };
    t[ZARN_OP_MAP_CUSTOM1]             = { zarn_compute_forward_map_custom1,             nullptr,                     zarn_cpu_tasks_custom }; // a callback takes what it takes
    t[ZARN_OP_MAP_CUSTOM2]             = { zarn_compute_forward_map_custom2,             nullptr,                     zarn_cpu_tasks_custom }; // a callback takes what it takes
    t[ZARN_OP_MAP_CUSTOM3]             = { zarn_compute_forward_map_custom3,             nullptr,                     zarn_cpu_tasks_custom }; // a callback takes what it takes
    t[ZARN_OP_OPT_STEP_ADAMW]          = { zarn_compute_forward_opt_step_adamw,          supports_opt_step_adamw,     zarn_cpu_tasks_all };
    t[ZARN_OP_OPT_STEP_SGD]            = { zarn_compute_forward_opt_step_sgd,            supports_opt_step_sgd,       zarn_cpu_tasks_all };
    t[ZARN_OP_RWKV_WKV6]               = { zarn_compute_forward_rwkv_wkv6,               supports_rwkv_wkv6,          zarn_cpu_tasks_per_head };
    t[ZARN_OP_RWKV_WKV7]               = { zarn_compute_forward_rwkv_wkv7,               supports_rwkv_wkv7,          zarn_cpu_tasks_wkv7 };
    t[ZARN_OP_SOLVE_TRI]               = { zarn_compute_forward_solve_tri,               supports_solve_tri,          zarn_cpu_tasks_all };
    t[ZARN_OP_SSM_CONV]                = { zarn_compute_forward_ssm_conv,                supports_ssm_conv,           zarn_cpu_tasks_all };
    t[ZARN_OP_SSM_SCAN]                = { zarn_compute_forward_ssm_scan,                supports_ssm_scan,           zarn_cpu_tasks_all };
}
