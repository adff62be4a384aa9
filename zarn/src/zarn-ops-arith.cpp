// Builds graph nodes for elementwise arithmetic, activations, reductions, joining, sorting and
// generators; nothing is computed here. A builder checks its inputs, creates the result tensor
// with the right type and shape, writes numeric settings into the op parameter slots, and records
// the operation with its sources. A backend later reads the op code, slots and sources, so slot
// numbers and source order are a contract with it. In-place forms return a view of the first
// input, so running the node overwrites that input. Broken preconditions stop at an assert while
// the graph is being built.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstdint>

// Elementwise arithmetic and activations; reductions, repetition, joining, ordering and generators.

static zarn_tensor * result_copy_or_view(zarn_context * ctx, zarn_tensor * a, bool inplace) {
    // The one place where the two forms part. The view shares a's data, while the duplicate is a
    // new tensor with a's type and shape whose values come from running the node.
    return inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);
}

// ---------------------------------------------------------------------------------------------
// Broadcast arithmetic

static zarn_tensor * zarn_binary_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_op op, bool inplace) {
    // b is stretched to fit a, never the reverse. With a of 8 x 4, a b of 8 x 1 or 1 x 4 passes
    // and one of 3 x 4 does not. The larger operand must therefore come first, even for add and
    // mul.
    ZARN_ASSERT(zarn_can_repeat(b, a));

    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    // The result has a's type and shape whatever b's are, which is what lets the in-place form
    // reuse a's storage.
    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_add(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_ADD, false); }
zarn_tensor * zarn_add_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_ADD, true); }
zarn_tensor * zarn_sub(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_SUB, false); }
zarn_tensor * zarn_sub_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_SUB, true); }
zarn_tensor * zarn_mul(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_MUL, false); }
zarn_tensor * zarn_mul_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_MUL, true); }
zarn_tensor * zarn_div(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_DIV, false); }
zarn_tensor * zarn_div_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_binary_impl(ctx, a, b, ZARN_OP_DIV, true); }

// ---------------------------------------------------------------------------------------------
// Other arithmetic

zarn_tensor * zarn_add_cast(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_type type) {
    // Stricter than zarn_add, which uses zarn_can_repeat for this check.
    ZARN_ASSERT(zarn_can_repeat_rows(b, a));
    // Meant for inputs in a compact type, so an F32 input is refused; zarn_add handles that case.
    ZARN_ASSERT(zarn_is_quantized(a->type) || a->type == ZARN_TYPE_F16 || a->type == ZARN_TYPE_BF16);

    // A new tensor in the requested type, with no in-place form, since that type may need a
    // different number of bytes than a.
    zarn_tensor * result = zarn_new_tensor(ctx, type, ZARN_MAX_DIMS, a->ne);
    // The same op code as zarn_add. A backend tells the two apart by the result type, which here
    // may differ from a's.
    result->op     = ZARN_OP_ADD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Addition steered by an index tensor that has one entry for each row of a. With a of 64 x 2 x 10,
// b must have rows of 64 and ids must be 2 x 10.
zarn_tensor * zarn_add_id(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * ids) {
    ZARN_ASSERT(a->ne[0] == b->ne[0]);
    ZARN_ASSERT(a->ne[1] == ids->ne[0]);
    ZARN_ASSERT(a->ne[2] == ids->ne[1]);
    ZARN_ASSERT(ids->type == ZARN_TYPE_I32);

    // Shaped like a; b and ids do not influence the size of the result.
    zarn_tensor * result = zarn_dup_tensor(ctx, a);
    result->op     = ZARN_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

// Adds a one-element tensor to a. Since b is a source and not a slot, its value can be produced by
// the graph itself, unlike the factor in zarn_scale.
static zarn_tensor * zarn_add1_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, bool inplace) {
    ZARN_ASSERT(zarn_is_scalar(b));
    ZARN_ASSERT(zarn_is_padded_1d(a));

    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    result->op     = ZARN_OP_ADD1;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_add1(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_add1_impl(ctx, a, b, false); }
zarn_tensor * zarn_add1_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_add1_impl(ctx, a, b, true); }

// Builds a node that adds b into a region of a. nb1, nb2 and nb3 are the strides in bytes with
// which that region is walked, and offset is its start in bytes; the caller must choose them so
// that the region lies within a.
static zarn_tensor * zarn_acc_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // Compares element counts, not shapes, as the region is described by the strides and not by
    // a's own sizes.
    ZARN_ASSERT(zarn_nelements(b) <= zarn_nelements(a));
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);
    ZARN_ASSERT(b->type == ZARN_TYPE_F32);
    // the slots are signed 32-bit; a larger value would be cut and the backend would write elsewhere
    ZARN_ASSERT(nb1 <= INT32_MAX);
    ZARN_ASSERT(nb2 <= INT32_MAX);
    ZARN_ASSERT(nb3 <= INT32_MAX);
    ZARN_ASSERT(offset <= INT32_MAX);

    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);

    // Slots 0 to 2 hold the strides, 3 the offset and 4 the in-place flag. The flag has to be
    // stored because both forms share one op code. For a region starting at the third row of an
    // F32 tensor with 10 columns, the offset is 2 * 40 = 80.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_ACC;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_acc(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return zarn_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

zarn_tensor * zarn_acc_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return zarn_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Shared by the four scale functions. The plain ones pass a bias of 0, so a backend has one form
// to handle.
static zarn_tensor * zarn_scale_impl(zarn_context * ctx, zarn_tensor * a, float s, float bias, bool inplace) {
    ZARN_ASSERT(zarn_is_padded_1d(a));

    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    // Factor in slot 0 and bias in slot 1, both fixed when the graph is built. Changing them later
    // means writing the slots of the existing node.
    const float params[] = { s, bias };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_SCALE;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_scale(zarn_context * ctx, zarn_tensor * a, float s) { return zarn_scale_impl(ctx, a, s, 0.0f, false); }
zarn_tensor * zarn_scale_inplace(zarn_context * ctx, zarn_tensor * a, float s) { return zarn_scale_impl(ctx, a, s, 0.0f, true); }
zarn_tensor * zarn_scale_bias(zarn_context * ctx, zarn_tensor * a, float s, float bias) { return zarn_scale_impl(ctx, a, s, bias, false); }
zarn_tensor * zarn_scale_bias_inplace(zarn_context * ctx, zarn_tensor * a, float s, float bias) { return zarn_scale_impl(ctx, a, s, bias, true); }

zarn_tensor * zarn_clamp(zarn_context * ctx, zarn_tensor * a, float min, float max) {
    // no copy form: the node always writes into a's data
    zarn_tensor * result = zarn_view_tensor(ctx, a);
    // Lower bound in slot 0, upper bound in slot 1.
    const float params[] = { min, max };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_CLAMP;
    // The result is a view of a and has a as its source as well, so the node still depends on
    // whatever computes a.
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Single-input math

static zarn_tensor * zarn_map_impl(zarn_context * ctx, zarn_tensor * a, zarn_op op, bool inplace) {
    // These functions have an op code each and take no settings, so no slot is written. The
    // activations further down share ZARN_OP_UNARY instead.
    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    result->op     = op;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_sqr(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SQR, false); }
zarn_tensor * zarn_sqr_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SQR, true); }
zarn_tensor * zarn_sqrt(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SQRT, false); }
zarn_tensor * zarn_sqrt_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SQRT, true); }
zarn_tensor * zarn_log(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_LOG, false); }
zarn_tensor * zarn_log_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_LOG, true); }
zarn_tensor * zarn_sin(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SIN, false); }
zarn_tensor * zarn_sin_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_SIN, true); }
zarn_tensor * zarn_cos(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_COS, false); }
zarn_tensor * zarn_cos_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_map_impl(ctx, a, ZARN_OP_COS, true); }

// Takes the in-place choice as an argument, where its neighbours have two functions. The slope for
// negative inputs goes into slot 0.
zarn_tensor * zarn_leaky_relu(zarn_context * ctx, zarn_tensor * a, float negative_slope, bool inplace) {
    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    zarn_set_op_params_f32(result, 0, negative_slope);

    result->op     = ZARN_OP_LEAKY_RELU;
    result->src[0] = a;
    return result;
}

// A backward step with two sources: the result takes its type and shape from a, and b follows as
// the second source. Swapping the arguments would change the meaning of the node.
zarn_tensor * zarn_silu_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    zarn_tensor * result = zarn_dup_tensor(ctx, a);
    result->op     = ZARN_OP_SILU_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Unary activations

static zarn_tensor * zarn_unary_impl(zarn_context * ctx, zarn_tensor * a, zarn_unary_op op, bool inplace) {
    // Elements within a row must lie next to each other, while gaps between rows are allowed.
    ZARN_ASSERT(zarn_is_contiguous_rows(a));

    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    // Slot 0 says which activation to run, as the op code is the same for all. A node without it
    // would run whichever activation the slot's content happens to name.
    zarn_set_op_params_i32(result, 0, (int32_t) op);

    result->op     = ZARN_OP_UNARY;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_unary(zarn_context * ctx, zarn_tensor * a, zarn_unary_op op) { return zarn_unary_impl(ctx, a, op, false); }
zarn_tensor * zarn_unary_inplace(zarn_context * ctx, zarn_tensor * a, zarn_unary_op op) { return zarn_unary_impl(ctx, a, op, true); }

// Defines two functions per line: (relu, RELU) gives zarn_relu and zarn_relu_inplace, both passing
// ZARN_UNARY_OP_RELU. A new activation with both forms needs one more line and its enum value.
#define ZARN_UNARY_PAIR(name, OP) \
    zarn_tensor * zarn_##name(zarn_context * ctx, zarn_tensor * a) { return zarn_unary_impl(ctx, a, ZARN_UNARY_OP_##OP, false); } \
    zarn_tensor * zarn_##name##_inplace(zarn_context * ctx, zarn_tensor * a) { return zarn_unary_impl(ctx, a, ZARN_UNARY_OP_##OP, true); }

ZARN_UNARY_PAIR(abs,        ABS)
ZARN_UNARY_PAIR(sgn,        SGN)
ZARN_UNARY_PAIR(neg,        NEG)
ZARN_UNARY_PAIR(step,       STEP)
ZARN_UNARY_PAIR(tanh,       TANH)
ZARN_UNARY_PAIR(elu,        ELU)
ZARN_UNARY_PAIR(relu,       RELU)
ZARN_UNARY_PAIR(sigmoid,    SIGMOID)
ZARN_UNARY_PAIR(gelu,       GELU)
ZARN_UNARY_PAIR(gelu_quick, GELU_QUICK)
ZARN_UNARY_PAIR(silu,       SILU)
ZARN_UNARY_PAIR(exp,        EXP)
ZARN_UNARY_PAIR(expm1,      EXPM1)
ZARN_UNARY_PAIR(softplus,   SOFTPLUS)
ZARN_UNARY_PAIR(gelu_erf,   GELU_ERF)
ZARN_UNARY_PAIR(floor,      FLOOR)
ZARN_UNARY_PAIR(ceil,       CEIL)
ZARN_UNARY_PAIR(round,      ROUND)
ZARN_UNARY_PAIR(trunc,      TRUNC)

#undef ZARN_UNARY_PAIR

zarn_tensor * zarn_hardswish(zarn_context * ctx, zarn_tensor * a) { return zarn_unary_impl(ctx, a, ZARN_UNARY_OP_HARDSWISH, false); }
// Written out instead of using the macro because this one and zarn_hardswish have no in-place
// form.
zarn_tensor * zarn_hardsigmoid(zarn_context * ctx, zarn_tensor * a) { return zarn_unary_impl(ctx, a, ZARN_UNARY_OP_HARDSIGMOID, false); }

static float softplus_f32(float x) {
    // Computes log(exp(x) + 1), which is 0.693 at x = 0. Above 20 the true value exceeds x by
    // about 2e-9, far below what a float can hold at that size, so x is returned. Without the
    // shortcut, expf would overflow to infinity from about 89 on.
    return x > 20.0f ? x : logf(expf(x) + 1.0f);
}

// An activation with four settings, so it fills its slots itself instead of going through
// zarn_unary_impl. There is no in-place form.
zarn_tensor * zarn_xielu(zarn_context * ctx, zarn_tensor * a, float alpha_n, float alpha_p, float beta, float eps) {
    zarn_tensor * result = zarn_dup_tensor(ctx, a);

    // Slot 0 must hold the activation kind, as for the other unary nodes, which is why the
    // settings start at slot 1.
    zarn_set_op_params_i32(result, 0, (int32_t) ZARN_UNARY_OP_XIELU);
    // Stores the finished coefficient, not alpha_n itself: alpha_n = 0 and beta = 0.5 give 0.693 +
    // 0.5 = 1.193. A reader of the slots must not apply softplus again.
    zarn_set_op_params_f32(result, 1, softplus_f32(alpha_n) + beta);
    zarn_set_op_params_f32(result, 2, softplus_f32(alpha_p));
    // beta is kept on its own too, although it is already part of slot 1.
    zarn_set_op_params_f32(result, 3, beta);
    zarn_set_op_params_f32(result, 4, eps);

    result->op     = ZARN_OP_UNARY;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Gated linear units

static zarn_tensor * zarn_glu_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_glu_op op, bool swapped) {
    // Two layouts are served: with b null, a holds both halves side by side in its rows; otherwise
    // a and b hold one half each.
    ZARN_ASSERT(zarn_is_contiguous_1(a));
    if (b) {
        ZARN_ASSERT(zarn_is_contiguous_1(b));
        // The halves are combined element by element, so nothing is broadcast here, unlike in
        // zarn_binary_impl.
        ZARN_ASSERT(zarn_are_same_shape(a, b));
        ZARN_ASSERT(a->type == b->type);
    }

    int64_t ne[ZARN_MAX_DIMS] = { a->ne[0], a->ne[1], a->ne[2], a->ne[3] };
    if (!b) {
        ne[0] = a->ne[0] / 2; // each row of a holds both halves
    }
    // With a of 512 x 10 the result is 256 x 10 if b is null, and 512 x 10 if b is given.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, ZARN_MAX_DIMS, ne, nullptr, 0);

    zarn_set_op_params_i32(result, 0, (int32_t) op);
    // Says which half plays which part. The split form leaves it at 0, since a caller there can
    // swap a and b instead.
    zarn_set_op_params_i32(result, 1, swapped ? 1 : 0);

    result->op     = ZARN_OP_GLU;
    result->src[0] = a;
    // A null second source is stored on purpose: it is how a backend recognises the layout with
    // both halves in a.
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_glu(zarn_context * ctx, zarn_tensor * a, zarn_glu_op op, bool swapped) { return zarn_glu_impl(ctx, a, nullptr, op, swapped); }
// Passing a null b is not an error; the call then behaves like zarn_glu with swapped off.
zarn_tensor * zarn_glu_split(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_glu_op op) { return zarn_glu_impl(ctx, a, b, op, false); }

// Makes three functions per line: (geglu, GEGLU) gives zarn_geglu, zarn_geglu_swapped and
// zarn_geglu_split.
#define ZARN_GLU_FAMILY(name, OP) \
    zarn_tensor * zarn_##name(zarn_context * ctx, zarn_tensor * a) { return zarn_glu_impl(ctx, a, nullptr, ZARN_GLU_OP_##OP, false); } \
    zarn_tensor * zarn_##name##_swapped(zarn_context * ctx, zarn_tensor * a) { return zarn_glu_impl(ctx, a, nullptr, ZARN_GLU_OP_##OP, true); } \
    zarn_tensor * zarn_##name##_split(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) { return zarn_glu_impl(ctx, a, b, ZARN_GLU_OP_##OP, false); }

ZARN_GLU_FAMILY(reglu,       REGLU)
ZARN_GLU_FAMILY(geglu,       GEGLU)
ZARN_GLU_FAMILY(swiglu,      SWIGLU)
ZARN_GLU_FAMILY(geglu_erf,   GEGLU_ERF)
ZARN_GLU_FAMILY(geglu_quick, GEGLU_QUICK)

#undef ZARN_GLU_FAMILY

zarn_tensor * zarn_swiglu_oai(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, float alpha, float limit) {
    zarn_tensor * result = zarn_glu_split(ctx, a, b, ZARN_GLU_OP_SWIGLU_OAI);
    // Slots 0 and 1 are taken by zarn_glu_impl for the kind and the swap flag, so the extra
    // settings begin at 2. Writing them after the node is built is fine, as nothing runs before
    // the graph is computed.
    zarn_set_op_params_f32(result, 2, alpha);
    zarn_set_op_params_f32(result, 3, limit);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Reductions

static zarn_tensor * zarn_new_result(zarn_context * ctx, zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[ZARN_MAX_DIMS] = { ne0, ne1, ne2, ne3 };
    return zarn_new_tensor_impl(ctx, type, ZARN_MAX_DIMS, ne, nullptr, 0);
}

zarn_tensor * zarn_sum(zarn_context * ctx, zarn_tensor * a) {
    // A single element in a's own type, whatever the shape of a.
    zarn_tensor * result = zarn_new_result(ctx, a->type, 1, 1, 1, 1);
    result->op     = ZARN_OP_SUM;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_sum_rows(zarn_context * ctx, zarn_tensor * a) {
    // Reduces dimension 0 alone: 10 x 3 becomes 1 x 3, one total per row.
    zarn_tensor * result = zarn_new_result(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = ZARN_OP_SUM_ROWS;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_mean(zarn_context * ctx, zarn_tensor * a) {
    // The same shape as zarn_sum_rows, but in F32 whatever a's type is, so that an average with a
    // fraction can be held.
    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = ZARN_OP_MEAN;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_cumsum(zarn_context * ctx, zarn_tensor * a) {
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);

    // Running totals keep a's full shape. The Metal buffer type reserves twice this size for the
    // node, so its memory need is larger than the shape suggests.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, a->ne, nullptr, 0);
    result->op     = ZARN_OP_CUMSUM;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_argmax(zarn_context * ctx, zarn_tensor * a) {
    ZARN_ASSERT(zarn_is_matrix(a));
    // Positions are stored as I32, so a row must not be longer than that type can count.
    ZARN_ASSERT(a->ne[0] <= INT32_MAX);

    // One position per row, laid out in dimension 0: an input of 10 x 3 gives a vector of 3.
    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_I32, a->ne[1], 1, 1, 1);
    result->op     = ZARN_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_count_equal(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    ZARN_ASSERT(zarn_are_same_shape(a, b));

    // I64, since the number of matching elements may pass the 32-bit range in a large tensor.
    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_I64, 1, 1, 1, 1);
    result->op     = ZARN_OP_COUNT_EQUAL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Repetition and joining

zarn_tensor * zarn_repeat(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    // Each size of b must be a multiple of a's: 2 x 3 can be repeated to 4 x 6 but not to 5 x 6.
    ZARN_ASSERT(zarn_can_repeat(a, b));

    // b lends its shape and nothing more. It is not recorded as a source, so the node does not
    // make the graph compute b.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, ZARN_MAX_DIMS, b->ne, nullptr, 0);
    result->op     = ZARN_OP_REPEAT;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_repeat_4d(zarn_context * ctx, zarn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // a non-empty a has no size 0, so the remainders are defined
    const bool can_repeat = zarn_is_empty(a) ||
        (ne0 % a->ne[0] == 0 && ne1 % a->ne[1] == 0 && ne2 % a->ne[2] == 0 && ne3 % a->ne[3] == 0);
    // The same rule as in zarn_repeat, with the target given as numbers. For a of 2 x 3, the
    // target 4 x 3 x 2 x 1 passes, and 5 x 3 x 1 x 1 fails because 5 % 2 is 1.
    ZARN_ASSERT(can_repeat);

    zarn_tensor * result = zarn_new_result(ctx, a->type, ne0, ne1, ne2, ne3);
    result->op     = ZARN_OP_REPEAT;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_repeat_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    // Arguments are checked the other way round than in zarn_repeat: here the small shape b must
    // fit into a.
    ZARN_ASSERT(zarn_can_repeat(b, a));

    // Shrinks to b's shape, so an a of 4 x 6 with a b of 2 x 3 gives 2 x 3. As in zarn_repeat, b
    // is not a source.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, ZARN_MAX_DIMS, b->ne, nullptr, 0);
    result->op     = ZARN_OP_REPEAT_BACK;
    result->src[0] = a;
    return result;
}

// Joins two tensors of one type along dim, with a first and b after it.
zarn_tensor * zarn_concat(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int dim) {
    ZARN_ASSERT(dim >= 0 && dim < ZARN_MAX_DIMS);
    ZARN_ASSERT(a->type == b->type);
    for (int d = 0; d < ZARN_MAX_DIMS; ++d) {
        if (d == dim) {
            continue;
        }
        // Sizes must be equal outside dim; nothing is broadcast or padded.
        ZARN_ASSERT(a->ne[d] == b->ne[d]);
    }

    int64_t ne[ZARN_MAX_DIMS] = { a->ne[0], a->ne[1], a->ne[2], a->ne[3] };
    // Joining 2 x 3 and 5 x 3 along dimension 0 gives 7 x 3.
    ne[dim] = a->ne[dim] + b->ne[dim];

    zarn_tensor * result = zarn_new_tensor_impl(ctx, a->type, ZARN_MAX_DIMS, ne, nullptr, 0);
    // The joined dimension must be stored, because equal shapes alone do not reveal it to a
    // backend.
    zarn_set_op_params_i32(result, 0, dim);

    result->op     = ZARN_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Ordering

zarn_tensor * zarn_argsort(zarn_context * ctx, zarn_tensor * a, zarn_sort_order order) {
    // The result holds I32 positions within a row, so the row length must fit that type.
    ZARN_ASSERT(a->ne[0] <= INT32_MAX);

    // Positions, not sorted values, in a's shape. To get the values, the caller has to look them
    // up in a.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_I32, ZARN_MAX_DIMS, a->ne, nullptr, 0);
    zarn_set_op_params_i32(result, 0, (int32_t) order);

    result->op     = ZARN_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

// Builds a dedicated node whose result has k positions per row: 1000 x 2 with k = 10 gives 10 x 2.
// Its working space depends on the whole input, as the Metal buffer type shows in its size
// calculation.
zarn_tensor * zarn_top_k(zarn_context * ctx, zarn_tensor * a, int k) {
    ZARN_ASSERT(a->ne[0] >= k);

    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = ZARN_OP_TOP_K;
    result->src[0] = a;
    return result;
}

// Gets the top k by a full sort followed by a view, so it needs a backend that can sort but no
// TOP_K operation.
zarn_tensor * zarn_argsort_top_k(zarn_context * ctx, zarn_tensor * a, int k) {
    ZARN_ASSERT(a->ne[0] >= k);

    // Descending order is what puts the largest entries into the first k places that the view
    // keeps.
    zarn_tensor * t = zarn_argsort(ctx, a, ZARN_SORT_ORDER_DESC);
    // Keeps the parent's strides, so rows are not packed: with 10 columns and k = 3, each row has
    // 12 bytes of I32 data but starts 40 bytes after the previous one. Operations that need
    // contiguous input need a copy first.
    return zarn_view_4d(ctx, t, k, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], 0);
}

// ---------------------------------------------------------------------------------------------
// Generators

zarn_tensor * zarn_arange(zarn_context * ctx, float start, float stop, float step) {
    ZARN_ASSERT(stop > start); // also false when either bound is NaN

    // Rounded up so that a last partial step still counts, with stop itself left out: 0 to 10 by 3
    // gives ceil(3.33) = 4 values (0, 3, 6, 9), and 0 to 9 by 3 gives 3.
    const int64_t steps = (int64_t) ceilf((stop - start) / step);

    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_F32, steps, 1, 1, 1);
    zarn_set_op_params_f32(result, 0, start);
    zarn_set_op_params_f32(result, 1, stop);
    zarn_set_op_params_f32(result, 2, step);

    // A generator has no sources; its three slots and the shape are all the input there is.
    result->op = ZARN_OP_ARANGE;
    return result;
}

// Sets a tensor to one value, held as a float in slot 0 even when the tensor is F16.
static zarn_tensor * zarn_fill_impl(zarn_context * ctx, zarn_tensor * a, float c, bool inplace) {
    ZARN_ASSERT(a->type == ZARN_TYPE_F32 || a->type == ZARN_TYPE_F16);
    ZARN_ASSERT(zarn_is_contiguous(a));

    // In the in-place form a's old contents are replaced once the node runs, so other readers of a
    // must come earlier in the graph.
    zarn_tensor * result = result_copy_or_view(ctx, a, inplace);
    zarn_set_op_params_f32(result, 0, c);

    result->op     = ZARN_OP_FILL;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_fill(zarn_context * ctx, zarn_tensor * a, float c) { return zarn_fill_impl(ctx, a, c, false); }
zarn_tensor * zarn_fill_inplace(zarn_context * ctx, zarn_tensor * a, float c) { return zarn_fill_impl(ctx, a, c, true); }

zarn_tensor * zarn_tri(zarn_context * ctx, zarn_tensor * a, zarn_tri_type type) {
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);
    ZARN_ASSERT(zarn_is_contiguous(a));
    // Square in the first two dimensions; further dimensions may have any size and are kept in the
    // result.
    ZARN_ASSERT(a->ne[0] == a->ne[1]);

    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, a->ne, nullptr, 0);
    // The kind of triangle is a slot value, not a separate op code.
    zarn_set_op_params_i32(result, 0, (int32_t) type);

    result->op     = ZARN_OP_TRI;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_timestep_embedding(zarn_context * ctx, zarn_tensor * timesteps, int dim, int max_period) {
    // One row of dim values for each timestep: 4 timesteps with dim = 320 give 320 x 4.
    zarn_tensor * result = zarn_new_result(ctx, ZARN_TYPE_F32, dim, timesteps->ne[0], 1, 1);
    // dim equals the width of the result but is stored as given, with max_period in slot 1.
    zarn_set_op_params_i32(result, 0, dim);
    zarn_set_op_params_i32(result, 1, max_period);

    result->op     = ZARN_OP_TIMESTEP_EMBEDDING;
    result->src[0] = timesteps;
    return result;
}

zarn_tensor * zarn_diag(zarn_context * ctx, zarn_tensor * a) {
    // Each input row becomes a matrix of its own, so dimension 1 must be free to hold that
    // matrix's rows.
    ZARN_ASSERT(a->ne[1] == 1);

    // A row of 5 becomes 5 x 5, while dimensions 2 and 3 carry over, so 5 x 1 x 3 gives 5 x 5 x 3.
    zarn_tensor * result = zarn_new_result(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    result->op     = ZARN_OP_DIAG;
    result->src[0] = a;
    return result;
}
