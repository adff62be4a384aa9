// Dispatch and operand-type table of the reduction, shape, padding and generator operators.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-c.h"

#include "zarn-impl.h"

// Runs the reduction, shape, padding and generator operators and answers which operand types they
// take. Control enters through one of two switches over the same operators: the forward one calls
// the routine and reports true, and the other compares types without computing anything. An
// operator outside the group gives false from both, which in the forward case means that nothing
// was run. Since the forward switch makes no type check of its own, the type question belongs
// before it, and a new operator needs a case in each.
bool zarn_cpu_ops_c_forward(struct zarn_compute_params * params, struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_SUM:                zarn_compute_forward_sum(params, node); break;
        case ZARN_OP_SUM_ROWS:           zarn_compute_forward_sum_rows(params, node); break;
        case ZARN_OP_CUMSUM:             zarn_compute_forward_cumsum(params, node); break;
        case ZARN_OP_MEAN:               zarn_compute_forward_mean(params, node); break;
        case ZARN_OP_ARGMAX:             zarn_compute_forward_argmax(params, node); break;
        case ZARN_OP_COUNT_EQUAL:        zarn_compute_forward_count_equal(params, node); break;
        case ZARN_OP_ARGSORT:            zarn_compute_forward_argsort(params, node); break;
        case ZARN_OP_TOP_K:              zarn_compute_forward_top_k(params, node); break;
        case ZARN_OP_REPEAT:             zarn_compute_forward_repeat(params, node); break;
        case ZARN_OP_REPEAT_BACK:        zarn_compute_forward_repeat_back(params, node); break;
        case ZARN_OP_CONCAT:             zarn_compute_forward_concat(params, node); break;
        case ZARN_OP_FILL:               zarn_compute_forward_fill(params, node); break;
        case ZARN_OP_TRI:                zarn_compute_forward_tri(params, node); break;
        case ZARN_OP_DIAG:               zarn_compute_forward_diag(params, node); break;
        case ZARN_OP_PAD:                zarn_compute_forward_pad(params, node); break;
        case ZARN_OP_PAD_REFLECT_1D:     zarn_compute_forward_pad_reflect_1d(params, node); break;
        case ZARN_OP_ROLL:               zarn_compute_forward_roll(params, node); break;
        case ZARN_OP_ARANGE:             zarn_compute_forward_arange(params, node); break;
        case ZARN_OP_TIMESTEP_EMBEDDING: zarn_compute_forward_timestep_embedding(params, node); break;
        // Returns straight away, so the shared return true below is reached only after a routine
        // has run.
        default:                         return false;
    }
    return true;
}

// A missing operand counts as a mismatch, so callers may pass an optional source without testing
// it for null first.
static bool has_type(const struct zarn_tensor * t, enum zarn_type type) {
    return t != nullptr && t->type == type;
}

// The two source pointers are loaded up front but not followed, which keeps this valid for nodes
// that have no sources. Cases that read src0->type directly do need a non-null src0.
bool zarn_cpu_ops_c_has_kernel(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    switch (node->op) {
        case ZARN_OP_SUM:
            // The sum stays in the type of its input: F16 into F16 passes, F16 into F32 does not.
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) &&
                   node->type == src0->type;
        case ZARN_OP_SUM_ROWS:
        case ZARN_OP_CUMSUM:
        case ZARN_OP_MEAN:
        case ZARN_OP_REPEAT_BACK:
        case ZARN_OP_TRI:
        case ZARN_OP_DIAG:
        case ZARN_OP_PAD:
        case ZARN_OP_PAD_REFLECT_1D:
        case ZARN_OP_ROLL:
            return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_F32);
        case ZARN_OP_ARGMAX:
        case ZARN_OP_ARGSORT:
        case ZARN_OP_TOP_K:
            // These produce positions rather than values, hence an I32 result from F32 input.
            return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_I32);
        case ZARN_OP_COUNT_EQUAL:
            // The operands are compared as I32 while the count itself is held in I64.
            return has_type(src0, ZARN_TYPE_I32) && has_type(src1, ZARN_TYPE_I32) && has_type(node, ZARN_TYPE_I64);
        case ZARN_OP_REPEAT:
            // Accepts a fixed list of element types and no conversion; block types fall to the
            // default and are refused.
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
        case ZARN_OP_CONCAT:
            // moves whole units (elements or blocks) of any type
            return zarn_type_size(src0->type) > 0 && has_type(src1, src0->type) && node->type == src0->type;
        case ZARN_OP_FILL:
            return (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) && node->type == src0->type;
        case ZARN_OP_ARANGE:
            // Looks at the result type alone, since a generated range has no input to check.
            return node->type == ZARN_TYPE_F32;
        case ZARN_OP_TIMESTEP_EMBEDDING:
            return has_type(src0, ZARN_TYPE_F32) && has_type(node, ZARN_TYPE_F32);
        default:
            return false;
    }
}
