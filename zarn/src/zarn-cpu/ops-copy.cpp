// Dispatch of the copy, gather/scatter and attention operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"
#include "ops.h"

#include "traits.h"
#include "zarn-impl.h"

// Supplies the operator table with the copy, row gather and scatter, and attention routines, each
// paired with a test of its operand types. The tests look up the type traits to learn whether a
// conversion or dot product exists, and compute nothing themselves. zarn_cpu_ops_copy_rows ties
// the pieces together, and its stored pointers are the way into these private functions. DUP, CPY
// and CONT share one test, so a change to the conversion rules reaches all three.
static bool is_plain(zarn_type t) {
    return t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16 || t == ZARN_TYPE_BF16;
}

// Order matters: the equality test lets a block type be copied to itself, which the last line
// would refuse. Conversions out of I32 or a block type end in F32 only, so going from one block
// type to another fails.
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

static bool supports_dup(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return dup_has_kernel(src0->type, node->type);
}

static bool supports_set(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_I32;
}

// Q8_K is excluded even if it has a to_float; other block types pass when they can be widened to
// float.
static bool supports_get_rows(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_I32 || src0->type == ZARN_TYPE_F16 ||
           src0->type == ZARN_TYPE_BF16 ||
           (zarn_is_quantized(src0->type) && src0->type != ZARN_TYPE_Q8_K &&
            zarn_get_type_traits(src0->type)->to_float != nullptr);
}

// Indices may be I32 or I64. The F16 to F16 pair is accepted on its own, without needing a
// from_float for the node's type.
static bool supports_set_rows(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) &&
           (node->src[1]->type == ZARN_TYPE_I32 || node->src[1]->type == ZARN_TYPE_I64) &&
           ((src0->type == ZARN_TYPE_F16 && node->type == ZARN_TYPE_F16) ||
            zarn_get_type_traits_cpu(node->type)->from_float != nullptr);
}

static bool supports_get_rows_back(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16;
}

static bool supports_flash_attn_ext(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const zarn_tensor * k = node->src[1];
    const zarn_tensor * v = node->src[2];
    const zarn_type_traits_cpu * kt = zarn_get_type_traits_cpu(k->type);
    // Evaluated left to right: vec_dot_type is followed only once the key type is known to have a
    // vec_dot. That type then needs a from_float, and values that are not F32 need a to_float.
    return src0->type == ZARN_TYPE_F32 && kt->vec_dot != nullptr &&
           zarn_get_type_traits_cpu(kt->vec_dot_type)->from_float != nullptr &&
           (v->type == ZARN_TYPE_F32 || zarn_get_type_traits(v->type)->to_float != nullptr);
}

// Rows are placed by operator index and hold routine, test and task rule. The copies and attention
// use zarn_cpu_tasks_all, while SET and the row gathers and scatters use zarn_cpu_tasks_one.
void zarn_cpu_ops_copy_rows(struct zarn_cpu_op * t) {
    t[ZARN_OP_CONT]           = { zarn_compute_forward_cont,           supports_dup,            zarn_cpu_tasks_all };
    t[ZARN_OP_CPY]            = { zarn_compute_forward_cpy,            supports_dup,            zarn_cpu_tasks_all };
    t[ZARN_OP_DUP]            = { zarn_compute_forward_dup,            supports_dup,            zarn_cpu_tasks_all };
    t[ZARN_OP_FLASH_ATTN_EXT] = { zarn_compute_forward_flash_attn_ext, supports_flash_attn_ext, zarn_cpu_tasks_all };
    t[ZARN_OP_GET_ROWS]       = { zarn_compute_forward_get_rows,       supports_get_rows,       zarn_cpu_tasks_one };
    t[ZARN_OP_GET_ROWS_BACK]  = { zarn_compute_forward_get_rows_back,  supports_get_rows_back,  zarn_cpu_tasks_one };
    t[ZARN_OP_SET]            = { zarn_compute_forward_set,            supports_set,            zarn_cpu_tasks_one };
    t[ZARN_OP_SET_ROWS]       = { zarn_compute_forward_set_rows,       supports_set_rows,       zarn_cpu_tasks_one };
}
