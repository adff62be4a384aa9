// Constructors of matrix products.

#include "fixtures/ops-constructors.h"

using namespace ops_test;

namespace {

// Checks the nodes that zarn_mul_mat, zarn_mul_mat_id and zarn_out_prod build, and the conditions
// on which they refuse their operands. Two tables drive it: one pairs a small lambda with the
// operation, type, shape and slots its node should have, the other pairs a bad call with the text
// of the condition it breaks. Each TEST walks one table and hands its rows to a fixture check. The
// lambdas make their tensors from the ops_ctx passed in, so rows share none and a new case is just
// a new row.
constexpr zarn_type F32 = ZARN_TYPE_F32;
constexpr zarn_type I32 = ZARN_TYPE_I32;

// Shapes are written with dim 0 first. A matrix product needs equal dim 0 and yields { a's dim 1,
// b's dim 1, b's dim 2, b's dim 3 }. The braces after the shape hold pairs of slot index and
// value.
const built_node_case k_matmul_nodes[] = {
    { "q4_0 [64, 32] by f32 [64, 7]",
      [](ops_ctx & c) {
          // The shared row length 64 is summed away, so 32 rows of a and 7 of b leave [32, 7]. The
          // result is F32 although a is quantised.
          zarn_tensor * a = c.t(ZARN_TYPE_Q4_0, { 64, 32, 1, 1 }, "w");
          zarn_tensor * b = c.f32({ 64, 7, 1, 1 }, "x");
          return built{ zarn_mul_mat(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_MUL_MAT, F32, { 32, 7, 1, 1 }, {}, "" },
    { "a broadcast over b's dim 2",
      [](ops_ctx & c) {
          // a's 2 matrices are reused for b's 6, which works because 6 % 2 == 0; the result takes
          // the 6 from b.
          zarn_tensor * a = c.t(ZARN_TYPE_F16, { 64, 32, 2, 1 }, "w");
          zarn_tensor * b = c.f32({ 64, 7, 6, 1 }, "x");
          return built{ zarn_mul_mat(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_MUL_MAT, F32, { 32, 7, 6, 1 }, {}, "" },
    { "a broadcast over b's dim 3",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 1, 2 }, "w");
          zarn_tensor * b = c.f32({ 8, 3, 5, 4 }, "x");
          return built{ zarn_mul_mat(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_MUL_MAT, F32, { 4, 3, 5, 4 }, {}, "" },
    { "empty batches on both sides",
      [](ops_ctx & c) {
          // Zero batches are accepted only because b has none either; the assertion table holds
          // the counterpart, 0 against 3.
          zarn_tensor * a = c.f32({ 8, 4, 0, 1 }, "w");
          zarn_tensor * b = c.f32({ 8, 3, 0, 1 }, "x");
          return built{ zarn_mul_mat(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_MUL_MAT, F32, { 4, 3, 0, 1 }, {}, "" },
    { "set_prec and set_hint change the node in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "w");
          zarn_tensor * b = c.f32({ 8, 3, 1, 1 }, "x");
          // r is kept so that the pointers returned by both setters can be compared with it: they
          // must hand back the same node, with slot 0 holding the precision and slot 1 the hint.
          zarn_tensor * r = zarn_mul_mat(c.ctx, a, b);
          EXPECT_EQ(zarn_mul_mat_set_prec(r, ZARN_PREC_F32), r);
          EXPECT_EQ(zarn_mul_mat_set_hint(r, 1), r);
          return built{ r, { a, b } };
      },
      ZARN_OP_MUL_MAT, F32, { 4, 3, 1, 1 }, { si(0, ZARN_PREC_F32), si(1, 1) }, "" },
    { "mul_mat_id with one activation row per token",
      [](ops_ctx & c) {
          // ids picks 2 of the 8 experts for each of 5 tokens. The result is { rows of an expert,
          // ids per token, tokens } = [128, 2, 5], and b's single row serves both picks since 2 %
          // 1 == 0.
          zarn_tensor * as  = c.t(ZARN_TYPE_Q8_0, { 64, 128, 8, 1 }, "experts");
          zarn_tensor * b   = c.f32({ 64, 1, 5, 1 }, "x");
          zarn_tensor * ids = c.t(I32, { 2, 5, 1, 1 }, "ids");
          return built{ zarn_mul_mat_id(c.ctx, as, b, ids), { as, b, ids } };
      },
      ZARN_OP_MUL_MAT_ID, F32, { 128, 2, 5, 1 }, {}, "" },
    { "mul_mat_id with a row per chosen expert",
      [](ops_ctx & c) {
          // Here b has as many rows as ids has picks, 3 % 3 == 0, so each pick has its own row.
          zarn_tensor * as  = c.f32({ 16, 32, 4, 1 }, "experts");
          zarn_tensor * b   = c.f32({ 16, 3, 7, 1 }, "x");
          zarn_tensor * ids = c.t(I32, { 3, 7, 1, 1 }, "ids");
          return built{ zarn_mul_mat_id(c.ctx, as, b, ids), { as, b, ids } };
      },
      ZARN_OP_MUL_MAT_ID, F32, { 32, 3, 7, 1 }, {}, "" },
    { "out_prod of [4, 6] and [5, 6]",
      [](ops_ctx & c) {
          // Unlike zarn_mul_mat, the outer product shares dim 1, here 6, and keeps both dims 0,
          // giving [4, 5].
          zarn_tensor * a = c.t(ZARN_TYPE_F16, { 4, 6, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 5, 6, 1, 1 }, "b");
          return built{ zarn_out_prod(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_OUT_PROD, F32, { 4, 5, 1, 1 }, {}, "" },
    { "out_prod broadcast over dims 2 and 3",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 6, 2, 1 }, "a");
          zarn_tensor * b = c.f32({ 5, 6, 4, 3 }, "b");
          return built{ zarn_out_prod(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_OUT_PROD, F32, { 4, 5, 4, 3 }, {}, "" },
};

TEST(ops_matmul, nodes) {
    for (const built_node_case & c : k_matmul_nodes) {
        check_node(c);
    }
}

// ne is the shape before the transposition: { 6, 4, 1, 1 } comes out as [4, 6], which still fits a
// b of [5, 6]. That way the transposition is what fails, not the shape.
zarn_tensor * transposed(ops_ctx & c, std::array<int64_t, 4> ne) {
    return zarn_transpose(c.ctx, c.f32(ne, "t"));
}

// Each row keeps the other operands valid so that the named condition is the one that stops the
// call. For example 5 % 2 == 1 breaks the broadcast, and ids [2, 5] against 3 rows of b leaves 2 %
// 3 == 2. The names in the texts, such as as, b and ids, are the library's parameters, not
// variables of this table.
const assert_case k_matmul_asserts[] = {
    { "b's dim 2 is no multiple of a's",
      [](ops_ctx & c) { zarn_mul_mat(c.ctx, c.f32({ 64, 32, 2, 1 }), c.f32({ 64, 7, 5, 1 })); }, "zarn_can_mul_mat(a, b)" },
    { "rows of different lengths",
      [](ops_ctx & c) { zarn_mul_mat(c.ctx, c.f32({ 64, 32, 1, 1 }), c.f32({ 32, 7, 1, 1 })); }, "zarn_can_mul_mat(a, b)" },
    { "an empty a batch against a filled b batch",
      [](ops_ctx & c) { zarn_mul_mat(c.ctx, c.f32({ 8, 4, 0, 1 }), c.f32({ 8, 3, 3, 1 })); }, "zarn_can_mul_mat(a, b)" },
    { "a transposed first operand",
      [](ops_ctx & c) { zarn_mul_mat(c.ctx, transposed(c, { 6, 6, 1, 1 }), c.f32({ 6, 2, 1, 1 })); }, "!zarn_is_transposed(a)" },
    { "set_prec on an ADD node",
      [](ops_ctx & c) { zarn_mul_mat_set_prec(zarn_add(c.ctx, c.f32({ 4, 1, 1, 1 }), c.f32({ 4, 1, 1, 1 })), ZARN_PREC_F32); },
      "a->op == ZARN_OP_MUL_MAT" },
    { "set_hint on a data tensor",
      [](ops_ctx & c) { zarn_mul_mat_set_hint(c.f32({ 4, 4, 1, 1 }), 1); }, "a->op == ZARN_OP_MUL_MAT" },
    { "mul_mat_id of transposed experts",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, transposed(c, { 8, 8, 1, 1 }), c.f32({ 8, 1, 5, 1 }), c.t(I32, { 2, 5, 1, 1 })); },
      "!zarn_is_transposed(as)" },
    { "mul_mat_id with i64 ids",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 1, 5, 1 }), c.t(ZARN_TYPE_I64, { 2, 5, 1, 1 })); },
      "ids->type == ZARN_TYPE_I32" },
    { "mul_mat_id with 4-d experts",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 2 }), c.f32({ 64, 1, 5, 1 }), c.t(I32, { 2, 5, 1, 1 })); },
      "as->ne[3] == 1" },
    { "mul_mat_id with 4-d activations",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 1, 5, 2 }), c.t(I32, { 2, 5, 1, 1 })); },
      "b->ne[3] == 1" },
    { "mul_mat_id with 3-d ids",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 1, 5, 1 }), c.t(I32, { 2, 5, 2, 1 })); },
      "ids->ne[2] == 1 && ids->ne[3] == 1" },
    { "mul_mat_id with ids for another token count",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 1, 5, 1 }), c.t(I32, { 2, 4, 1, 1 })); },
      "ids->ne[1] == b->ne[2]" },
    { "mul_mat_id with rows of another length",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 32, 1, 5, 1 }), c.t(I32, { 2, 5, 1, 1 })); },
      "as->ne[0] == b->ne[0]" },
    { "mul_mat_id with activations without rows",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 0, 5, 1 }), c.t(I32, { 2, 5, 1, 1 })); },
      "b->ne[1] > 0" },
    { "mul_mat_id with b [64, 3, 5] and ids [2, 5]",
      [](ops_ctx & c) { zarn_mul_mat_id(c.ctx, c.f32({ 64, 128, 8, 1 }), c.f32({ 64, 3, 5, 1 }), c.t(I32, { 2, 5, 1, 1 })); },
      "ids->ne[0] % b->ne[1] == 0" },
    { "out_prod with different column counts",
      [](ops_ctx & c) { zarn_out_prod(c.ctx, c.f32({ 4, 6, 1, 1 }), c.f32({ 5, 7, 1, 1 })); }, "zarn_can_out_prod(a, b)" },
    { "out_prod of a transposed a",
      [](ops_ctx & c) { zarn_out_prod(c.ctx, transposed(c, { 6, 4, 1, 1 }), c.f32({ 5, 6, 1, 1 })); }, "!zarn_is_transposed(a)" },
};

TEST(ops_matmul, preconditions) {
    for (const assert_case & c : k_matmul_asserts) {
        check_assert(c);
    }
}

} // namespace
