// Dispatch of the copy, gather/scatter and attention operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-b.h"

#include "traits.h"
#include "zarn-impl.h"

// Routes a node to the compute routine of its operator and, as a separate question, tells whether
// that routine takes the node's operand types. The forward switch returns true once a routine has
// been called and false for an operator outside this group, so a caller can go on to another
// dispatcher. It does not consult zarn_cpu_ops_b_has_kernel, so the types have to be checked
// beforehand. Both switches list the same operators and have to be extended together.
bool zarn_cpu_ops_b_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_DUP:            zarn_compute_forward_dup(params, node); return true;
        case ZARN_OP_CPY:            zarn_compute_forward_cpy(params, node); return true;
        case ZARN_OP_CONT:           zarn_compute_forward_cont(params, node); return true;
        case ZARN_OP_SET:            zarn_compute_forward_set(params, node); return true;
        case ZARN_OP_GET_ROWS:       zarn_compute_forward_get_rows(params, node); return true;
        case ZARN_OP_SET_ROWS:       zarn_compute_forward_set_rows(params, node); return true;
        case ZARN_OP_GET_ROWS_BACK:  zarn_compute_forward_get_rows_back(params, node); return true;
        case ZARN_OP_FLASH_ATTN_EXT: zarn_compute_forward_flash_attn_ext(params, node); return true;
        default:                     return false;
    }
}

static bool is_plain(zarn_type t) {
    return t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16 || t == ZARN_TYPE_BF16;
}

// Tests run from the general to the narrow. Equal types pass whatever they are, block types
// included. After that F32, F16 and BF16 reach I32 or a type with a from_float converter, while
// I32 and block types reach F32 only: F16 to I32 passes, I32 to F16 does not.
static bool dup_has_kernel(zarn_type st, zarn_type dt) {
    if (st == dt) {
        return true;
    }
    if (is_plain(st)) {
        return dt == ZARN_TYPE_I32 || zarn_get_type_traits_cpu(dt)->from_float != nullptr;
    }
    if (st == ZARN_TYPE_I32) {
        return dt == ZARN_TYPE_F32;
    }
    return zarn_is_quantized(st) && dt == ZARN_TYPE_F32 && zarn_get_type_traits(st)->to_float != nullptr;
}

// Sources are dereferenced only inside the case that needs them, so an operator of another group
// gets false even when its src[0] is null.
bool zarn_cpu_ops_b_has_kernel(const struct zarn_tensor * node) {
    const zarn_tensor * src0 = node->src[0];
    switch (node->op) {
        case ZARN_OP_DUP:
        case ZARN_OP_CPY:
        case ZARN_OP_CONT:
            return dup_has_kernel(src0->type, node->type);
        case ZARN_OP_SET:
            return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_I32;
        case ZARN_OP_GET_ROWS:
            return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_I32 || src0->type == ZARN_TYPE_F16 ||
                   src0->type == ZARN_TYPE_BF16 ||
                   (zarn_is_quantized(src0->type) && src0->type != ZARN_TYPE_Q8_K &&
                    zarn_get_type_traits(src0->type)->to_float != nullptr);
        // F16 rows into an F16 node pass without asking for a converter; other pairs depend on the
        // from_float of the node's type.
        case ZARN_OP_SET_ROWS:
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) &&
                   (node->src[1]->type == ZARN_TYPE_I32 || node->src[1]->type == ZARN_TYPE_I64) &&
                   ((src0->type == ZARN_TYPE_F16 && node->type == ZARN_TYPE_F16) ||
                    zarn_get_type_traits_cpu(node->type)->from_float != nullptr);
        case ZARN_OP_GET_ROWS_BACK:
            return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16;
        case ZARN_OP_FLASH_ATTN_EXT: {
            const zarn_tensor * k = node->src[1];
            const zarn_tensor * v = node->src[2];
            const zarn_type_traits_cpu * kt = zarn_get_type_traits_cpu(k->type);
            // The vec_dot test comes first because vec_dot_type is looked up only for a key type
            // that has a dot product. An F32 value tensor needs no to_float.
            return src0->type == ZARN_TYPE_F32 && kt->vec_dot != nullptr &&
                   zarn_get_type_traits_cpu(kt->vec_dot_type)->from_float != nullptr &&
                   (v->type == ZARN_TYPE_F32 || zarn_get_type_traits(v->type)->to_float != nullptr);
        }
        default:
            return false;
    }
}
