// Operand-type tests and table rows of the arithmetic, normalisation, rotary, softmax and activation operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"
#include "ops.h"

#include "zarn-impl.h"

#include "zarn-quants.h"

// Decides from operand types and a few op params whether a node can run, and binds that answer to
// the operator's kernel. The table filler at the end stores each predicate as a function pointer
// in one row beside the kernel and a zarn_cpu_tasks_ entry, so the predicates share one signature
// and keep no state. They read types, not shapes or strides; the normalisation kernels assert
// those themselves. The two small type tests take null and answer false, while most predicates
// read src[0] directly and so need a node that has one.
static bool is_f32(const struct zarn_tensor * t) { return t != nullptr && t->type == ZARN_TYPE_F32; }
// The null test comes first, so an absent operand gives false instead of a read through a null
// pointer.
static bool is_f32_or_f16(const struct zarn_tensor * t) {
    return t != nullptr && (t->type == ZARN_TYPE_F32 || t->type == ZARN_TYPE_F16);
}

// A block-quantized src0 whose rows are dequantized, added to and quantized into dst's type.
static bool requant_supported(const struct zarn_tensor * node, bool add1) {
    const zarn_type t0 = node->src[0]->type;
    // An unquantized src0 stops at the first test. src1 has to be f32 because it is added to rows
    // already dequantized to floats, and a null src1 fails here too.
    if (!zarn_is_quantized(t0) || t0 == ZARN_TYPE_Q8_1 || t0 == ZARN_TYPE_Q8_K || zarn_quant_is_grid_type(t0) ||
        zarn_quant_is_grid_type(node->type) || !is_f32(node->src[1])) {
        return false;
    }
    // ADD1 keeps src0's type in its result, while ADD may quantize into a different type, so only
    // ADD1 is held to equal types.
    if (add1 && node->type != t0) {
        return false;
    }
    // The two lookups use different types on purpose: rows are read in src0's type and written in
    // the node's, so a missing converter on either side rules the node out.
    return zarn_get_type_traits(t0)->to_float != nullptr && zarn_get_type_traits_cpu(node->type)->from_float != nullptr;
}

static bool rope_mode_supported(const struct zarn_tensor * node) {
    const int mode = zarn_get_op_params_i32(node, 2);
    // Compared by equality, not as bit flags, so a value combining several modes passes only if it
    // equals one of these five.
    return mode == ZARN_ROPE_TYPE_NORMAL || mode == ZARN_ROPE_TYPE_NEOX || mode == ZARN_ROPE_TYPE_MROPE ||
           mode == ZARN_ROPE_TYPE_VISION || mode == ZARN_ROPE_TYPE_IMROPE;
}

static bool supports_add(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // For these three float types the answer of the binary test is final. Everything else goes to
    // the requantizing test, which turns down types that are not quantized.
    if (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) {
        return zarn_cpu_binary_op_supported(node->type, src0->type, src1->type);
    }
    return requant_supported(node, false);
}

// Serves DIV, MUL and SUB. Unlike ADD there is no requantizing path to fall back on.
static bool supports_binary(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return zarn_cpu_binary_op_supported(node->type, src0->type, src1->type);
}

static bool supports_add_id(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // src[2] has its own null test, made before its type is read, because the f32 helpers do not
    // cover I32.
    return is_f32(node) && is_f32(src0) && is_f32(src1) && node->src[2] != nullptr &&
           node->src[2]->type == ZARN_TYPE_I32;
}

static bool supports_add1(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // The result follows src0's type, not the wider operand: f16 plus f32 into f16 passes, f32
    // plus f16 does not.
    switch (src0->type) {
        case ZARN_TYPE_F32:  return src1->type == ZARN_TYPE_F32 && node->type == ZARN_TYPE_F32;
        case ZARN_TYPE_F16:  return (src1->type == ZARN_TYPE_F16 || src1->type == ZARN_TYPE_F32) && node->type == ZARN_TYPE_F16;
        case ZARN_TYPE_BF16: return (src1->type == ZARN_TYPE_BF16 || src1->type == ZARN_TYPE_F32) && node->type == ZARN_TYPE_BF16;
        default:             return requant_supported(node, true);
    }
}

static bool supports_acc(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    return is_f32(src0) && is_f32(src1) && is_f32(node);
}

// Shared by NORM, RMS_NORM, GROUP_NORM and L2_NORM. Those kernels check src0's type but write dst
// through float pointers without checking it, so dst's type is tested here.
static bool supports_norm(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return is_f32(src0) && is_f32(node);
}

static bool supports_rms_norm_back(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // The kernel reads both sources as float rows but checks only the type of src0, so src1 has to
    // be covered here.
    return is_f32(src0) && is_f32(src1) && is_f32(node);
}

static bool supports_rope(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return is_f32_or_f16(src0) && node->type == src0->type && rope_mode_supported(node);
}

static bool supports_soft_max(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // Null is allowed explicitly because the helper answers false for it, which would refuse a
    // softmax without src1.
    return is_f32(src0) && is_f32(node) && (src1 == nullptr || is_f32_or_f16(src1));
}

static bool supports_f32_rows(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return is_f32(src0) && is_f32(node);
}

// Accepts f32 to f32 and f16 to f16; a node that would convert between them is refused.
static bool supports_same_float_type(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return is_f32_or_f16(src0) && node->type == src0->type;
}

static bool supports_unary_math(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    return zarn_cpu_unary_op_supported(node->type, src0->type);
}

static bool supports_unary(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    // The cast makes a negative parameter huge (-1 becomes 4294967295), so the single upper bound
    // in the default case rejects it as well.
    const uint32_t op = (uint32_t) zarn_get_op_params_i32(node, 0);
    switch (op) {
        case ZARN_UNARY_OP_GELU:
        case ZARN_UNARY_OP_GELU_QUICK:
        case ZARN_UNARY_OP_SILU:
        case ZARN_UNARY_OP_GELU_ERF:
            return is_f32_or_f16(src0) && node->type == src0->type;
        default:
            // The range test must stay first, so that an unknown operator is refused whatever its
            // types.
            return op < ZARN_UNARY_OP_COUNT && zarn_cpu_unary_op_supported(node->type, src0->type);
    }
}

static bool supports_glu(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    const uint32_t op = (uint32_t) zarn_get_op_params_i32(node, 0);
    // src1 may be absent, but when present it must match src0, as the result must.
    if (op >= ZARN_GLU_OP_COUNT || node->type != src0->type || (src1 != nullptr && src1->type != src0->type)) {
        return false;
    }
    // With f16 operands SWIGLU_OAI is refused and the other GLU operators pass; with f32 all pass.
    return src0->type == ZARN_TYPE_F32 || (src0->type == ZARN_TYPE_F16 && op != ZARN_GLU_OP_SWIGLU_OAI);
}

// Writes only the entries named here and leaves the rest of t alone, so t must reach the highest
// operator index used. Each index appears once, so the order of the lines does not matter.
void zarn_cpu_ops_arith_rows(struct zarn_cpu_op * t) {
    t[ZARN_OP_ACC]            = { zarn_compute_forward_acc,               supports_acc,             zarn_cpu_tasks_all };
    t[ZARN_OP_ADD]            = { zarn_compute_forward_add,               supports_add,             zarn_cpu_tasks_all };
    t[ZARN_OP_ADD1]           = { zarn_compute_forward_add1,              supports_add1,            zarn_cpu_tasks_all };
    t[ZARN_OP_ADD_ID]         = { zarn_compute_forward_add_id,            supports_add_id,          zarn_cpu_tasks_all };
    t[ZARN_OP_CLAMP]          = { zarn_compute_forward_clamp,             supports_same_float_type, zarn_cpu_tasks_one };
    t[ZARN_OP_COS]            = { zarn_compute_forward_cos,               supports_unary_math,      zarn_cpu_tasks_one };
    t[ZARN_OP_DIAG_MASK_INF]  = { zarn_compute_forward_diag_mask_inf,     supports_f32_rows,        zarn_cpu_tasks_all };
    t[ZARN_OP_DIAG_MASK_ZERO] = { zarn_compute_forward_diag_mask_zero,    supports_f32_rows,        zarn_cpu_tasks_all };
    t[ZARN_OP_DIV]            = { zarn_compute_forward_div,               supports_binary,          zarn_cpu_tasks_all };
    t[ZARN_OP_GLU]            = { zarn_compute_forward_glu,               supports_glu,             zarn_cpu_tasks_all };
    // Work is shared by group, not by row: with 2 groups and 4 workers, workers 2 and 3 find
    // nothing to do.
    t[ZARN_OP_GROUP_NORM]     = { zarn_compute_forward_group_norm,        supports_norm,            zarn_cpu_tasks_all };
    t[ZARN_OP_L2_NORM]        = { zarn_compute_forward_l2_norm,           supports_norm,            zarn_cpu_tasks_all };
    t[ZARN_OP_LEAKY_RELU]     = { zarn_compute_forward_leaky_relu,        supports_same_float_type, zarn_cpu_tasks_one };
    t[ZARN_OP_LOG]            = { zarn_compute_forward_log,               supports_unary_math,      zarn_cpu_tasks_one };
    t[ZARN_OP_MUL]            = { zarn_compute_forward_mul,               supports_binary,          zarn_cpu_tasks_all };
    t[ZARN_OP_NORM]           = { zarn_compute_forward_norm,              supports_norm,            zarn_cpu_tasks_all };
    // Rows are dealt out in turn: of 10 rows over 4 workers, worker 1 takes 1, 5 and 9. The fused
    // form with MUL has no row because it takes two nodes, which this signature cannot pass.
    t[ZARN_OP_RMS_NORM]       = { zarn_compute_forward_rms_norm,          supports_norm,            zarn_cpu_tasks_all };
    t[ZARN_OP_RMS_NORM_BACK]  = { zarn_compute_forward_rms_norm_back,     supports_rms_norm_back,   zarn_cpu_tasks_all };
    t[ZARN_OP_ROPE]           = { zarn_compute_forward_rope,              supports_rope,            zarn_cpu_tasks_all };
    t[ZARN_OP_ROPE_BACK]      = { zarn_compute_forward_rope_back,         supports_rope,            zarn_cpu_tasks_all };
    t[ZARN_OP_SCALE]          = { zarn_compute_forward_scale,             supports_f32_rows,        zarn_cpu_tasks_one };
    t[ZARN_OP_SILU_BACK]      = { zarn_compute_forward_silu_back,         supports_same_float_type, zarn_cpu_tasks_all };
    t[ZARN_OP_SIN]            = { zarn_compute_forward_sin,               supports_unary_math,      zarn_cpu_tasks_one };
    t[ZARN_OP_SOFT_MAX]       = { zarn_compute_forward_soft_max,          supports_soft_max,        zarn_cpu_tasks_soft_max };
    t[ZARN_OP_SOFT_MAX_BACK]  = { zarn_compute_forward_soft_max_ext_back, supports_f32_rows,        zarn_cpu_tasks_all };
    t[ZARN_OP_SQR]            = { zarn_compute_forward_sqr,               supports_unary_math,      zarn_cpu_tasks_one };
    t[ZARN_OP_SQRT]           = { zarn_compute_forward_sqrt,              supports_unary_math,      zarn_cpu_tasks_one };
    t[ZARN_OP_SUB]            = { zarn_compute_forward_sub,               supports_binary,          zarn_cpu_tasks_one };
    // One row stands for every unary operator, which is why its predicate has to read the operator
    // from the node's params.
    t[ZARN_OP_UNARY]          = { zarn_compute_forward_unary,             supports_unary,           zarn_cpu_tasks_unary };
}
