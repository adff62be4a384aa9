// Builds nodes for three kinds of matrix product: the constructors check shapes, fix the
// dimensions of an F32 result and record the operands, leaving the arithmetic to whatever computes
// the node. Precision and hint are set afterwards on a finished plain product.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

// Matrix products: the plain product with batch broadcasting, the expert-indexed product, the outer product.

zarn_tensor * zarn_mul_mat(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    ZARN_ASSERT(zarn_can_mul_mat(a, b));
    ZARN_ASSERT(!zarn_is_transposed(a));

    // slots 0 (precision) and 1 (operand hint) start at 0
    const int64_t ne[ZARN_MAX_DIMS] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    // An a with ne[1] = 10 and a b of {64, 5, 3, 1} give {10, 5, 3, 1}; the batch dimensions come
    // from b.
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, ne, nullptr, 0);

    result->op     = ZARN_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Edits the node in place and returns the same pointer. The op check matters because slot 0 means
// something else in other ops, such as eps in the normalisations.
zarn_tensor * zarn_mul_mat_set_prec(zarn_tensor * a, zarn_prec prec) {
    ZARN_ASSERT(a->op == ZARN_OP_MUL_MAT);
    zarn_set_op_params_i32(a, 0, (int32_t) prec);
    return a;
}

zarn_tensor * zarn_mul_mat_set_hint(zarn_tensor * a, int32_t hint) {
    ZARN_ASSERT(a->op == ZARN_OP_MUL_MAT);
    zarn_set_op_params_i32(a, 1, hint);
    return a;
}

zarn_tensor * zarn_mul_mat_id(zarn_context * ctx, zarn_tensor * as, zarn_tensor * b, zarn_tensor * ids) {
    ZARN_ASSERT(!zarn_is_transposed(as));
    ZARN_ASSERT(ids->type == ZARN_TYPE_I32);
    ZARN_ASSERT(as->ne[3] == 1);
    ZARN_ASSERT(b->ne[3] == 1);
    ZARN_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    ZARN_ASSERT(ids->ne[1] == b->ne[2]);
    ZARN_ASSERT(as->ne[0] == b->ne[0]);
    // b without rows would divide by zero in the next check
    ZARN_ASSERT(b->ne[1] > 0);
    ZARN_ASSERT(ids->ne[0] % b->ne[1] == 0);

    // With as->ne[1] = 32, ids of {2, 5} and b->ne[2] = 5 the result is {32, 2, 5, 1}. b->ne[1]
    // may then be 1 or 2, since both divide 2.
    const int64_t ne[ZARN_MAX_DIMS] = { as->ne[1], ids->ne[0], b->ne[2], 1 };
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, ne, nullptr, 0);

    result->op     = ZARN_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

zarn_tensor * zarn_out_prod(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b) {
    ZARN_ASSERT(zarn_can_out_prod(a, b));
    ZARN_ASSERT(!zarn_is_transposed(a));

    // Both leading sizes are ne[0] here, where zarn_mul_mat takes ne[1] from each operand.
    const int64_t ne[ZARN_MAX_DIMS] = { a->ne[0], b->ne[0], b->ne[2], b->ne[3] };
    zarn_tensor * result = zarn_new_tensor_impl(ctx, ZARN_TYPE_F32, ZARN_MAX_DIMS, ne, nullptr, 0);

    result->op     = ZARN_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}
