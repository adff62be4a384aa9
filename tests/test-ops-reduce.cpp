// Constructors of reductions, repetition, concatenation, ordering and generators.

#include "fixtures/ops-constructors.h"

#include <cmath>

using namespace ops_test;

namespace {

// These aliases cover the three types used most in the tables below; i64 and i8 appear there under
// their full names.
constexpr zarn_type F32 = ZARN_TYPE_F32;
constexpr zarn_type F16 = ZARN_TYPE_F16;
constexpr zarn_type I32 = ZARN_TYPE_I32;

// Creates the one input inside the case's own context, passes it to the constructor through the
// function pointer and returns the result with that input as its only expected source. Only
// constructors that take just a context and a tensor fit; one that needs another argument, such as
// k or a sort order, builds its inputs in its own lambda.
built unary_of(ops_ctx & c, zarn_tensor * (*fn)(zarn_context *, zarn_tensor *), zarn_type type, std::array<int64_t, 4> ne) {
    zarn_tensor * a = c.t(type, ne, "a");
    return { fn(c.ctx, a), { a } };
}

// A row holds a label, a builder, then the expected operation, type, sizes, parameters and name.
// Sizes start with the row length, so { 5, 3, 2, 1 } means rows of 5 elements, 3 rows, 2 matrices.
// That is why sum_rows and mean turn the leading 5 into 1 and leave the rest, while argmax drops
// that dimension and moves the 3 to the front. A parameter entry gives the slot first, then the
// value.
const built_node_case k_reduce_nodes[] = {
    { "sum of f16 keeps the type, one element",
      [](ops_ctx & c) { return unary_of(c, zarn_sum, F16, { 5, 3, 2, 1 }); }, ZARN_OP_SUM, F16, { 1, 1, 1, 1 }, {}, "" },
    { "sum_rows keeps the outer sizes",
      [](ops_ctx & c) { return unary_of(c, zarn_sum_rows, F16, { 5, 3, 2, 4 }); }, ZARN_OP_SUM_ROWS, F16, { 1, 3, 2, 4 }, {}, "" },
    { "mean of f16 is f32",
      [](ops_ctx & c) { return unary_of(c, zarn_mean, F16, { 5, 3, 2, 4 }); }, ZARN_OP_MEAN, F32, { 1, 3, 2, 4 }, {}, "" },
    { "cumsum keeps the sizes",
      [](ops_ctx & c) { return unary_of(c, zarn_cumsum, F32, { 5, 3, 2, 1 }); }, ZARN_OP_CUMSUM, F32, { 5, 3, 2, 1 }, {}, "" },
    { "argmax of [5, 3] is i32 [3]",
      [](ops_ctx & c) { return unary_of(c, zarn_argmax, F32, { 5, 3, 1, 1 }); }, ZARN_OP_ARGMAX, I32, { 3, 1, 1, 1 }, {}, "" },
    { "count_equal is one i64",
      [](ops_ctx & c) {
          // Two i32 inputs of 14 elements each reduce to a single i64 count, so the result type is
          // not taken from the inputs.
          zarn_tensor * a = c.t(I32, { 7, 2, 1, 1 }, "a");
          zarn_tensor * b = c.t(I32, { 7, 2, 1, 1 }, "b");
          return built{ zarn_count_equal(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_COUNT_EQUAL, ZARN_TYPE_I64, { 1, 1, 1, 1 }, {}, "" },
    { "repeat [2, 1] to [6, 4]; b is not a source",
      [](ops_ctx & c) {
          zarn_tensor * a = c.t(F16, { 2, 1, 1, 1 }, "a");
          // b is f32 while a is f16, which shows that b lends only its sizes: the result stays f16
          // and a is the only source. The factors are 6 / 2 = 3 and 4 / 1 = 4.
          zarn_tensor * b = c.f32({ 6, 4, 1, 1 }, "b");
          return built{ zarn_repeat(c.ctx, a, b), { a } };
      },
      ZARN_OP_REPEAT, F16, { 6, 4, 1, 1 }, {}, "" },
    { "repeat_4d to explicit sizes",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 2, 3, 1, 1 }, "a");
          // Each target size is a whole multiple of a's: 4 = 2 * 2, 6 = 2 * 3, and the last two
          // grow from 1.
          return built{ zarn_repeat_4d(c.ctx, a, 4, 6, 5, 2), { a } };
      },
      ZARN_OP_REPEAT, F32, { 4, 6, 5, 2 }, {}, "" },
    { "repeat_4d of an empty tensor to any sizes",
      [](ops_ctx & c) {
          // With no elements to repeat, the rule of whole multiples does not apply: 5 is no
          // multiple of 3, yet the call must give [7, 5].
          zarn_tensor * a = c.f32({ 0, 3, 1, 1 }, "a");
          return built{ zarn_repeat_4d(c.ctx, a, 7, 5, 1, 1), { a } };
      },
      ZARN_OP_REPEAT, F32, { 7, 5, 1, 1 }, {}, "" },
    { "repeat_back sums down to b's sizes",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 6, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 2, 1, 1, 1 }, "b");
          // The roles are the reverse of repeat: here a's sizes must be multiples of b's. 24
          // elements fold into 2, so each result element stands for 12 of them.
          return built{ zarn_repeat_back(c.ctx, a, b), { a } };
      },
      ZARN_OP_REPEAT_BACK, F32, { 2, 1, 1, 1 }, {}, "" },
    { "concat [4, 2] and [4, 3] along dim 1",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 2, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 3, 1, 1 }, "b");
          // Only the joined dimension may differ: 2 + 3 = 5, while the row length 4 is the same on
          // both sides. The dimension is expected in parameter slot 0.
          return built{ zarn_concat(c.ctx, a, b, 1), { a, b } };
      },
      ZARN_OP_CONCAT, F32, { 4, 5, 1, 1 }, { si(0, 1) }, "" },
    { "concat along dim 3",
      [](ops_ctx & c) {
          zarn_tensor * a = c.t(F16, { 4, 2, 3, 1 }, "a");
          zarn_tensor * b = c.t(F16, { 4, 2, 3, 2 }, "b");
          // Dimension 3 is the highest one accepted; 1 + 2 = 3 there. The f16 inputs also show
          // that the type carries over.
          return built{ zarn_concat(c.ctx, a, b, 3), { a, b } };
      },
      ZARN_OP_CONCAT, F16, { 4, 2, 3, 3 }, { si(0, 3) }, "" },
    { "argsort descending",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 9, 3, 2, 1 }, "a");
          // Sorting gives indices, so f32 input becomes i32 output with unchanged sizes.
          return built{ zarn_argsort(c.ctx, a, ZARN_SORT_ORDER_DESC), { a } };
      },
      ZARN_OP_ARGSORT, I32, { 9, 3, 2, 1 }, { si(0, ZARN_SORT_ORDER_DESC) }, "" },
    { "argsort ascending stores 0",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 9, 3, 1, 1 }, "a");
          return built{ zarn_argsort(c.ctx, a, ZARN_SORT_ORDER_ASC), { a } };
      },
      ZARN_OP_ARGSORT, I32, { 9, 3, 1, 1 }, {}, "" },
    { "top_k keeps k per row",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 9, 3, 2, 1 }, "a");
          // k replaces the row length, 9 to 4, and the outer sizes stay. Unlike argsort_top_k,
          // tested below, this is a node of its own and not a view of a sort.
          return built{ zarn_top_k(c.ctx, a, 4), { a } };
      },
      ZARN_OP_TOP_K, I32, { 4, 3, 2, 1 }, {}, "" },
    { "arange (0, 10, 3) has 4 values",
      [](ops_ctx & c) { return built{ zarn_arange(c.ctx, 0.0f, 10.0f, 3.0f), {} }; },
      ZARN_OP_ARANGE, F32, { 4, 1, 1, 1 }, { sf(0, 0.0f), sf(1, 10.0f), sf(2, 3.0f) }, "" },
    { "arange (0, 10, 2.5) has 4 values",
      [](ops_ctx & c) { return built{ zarn_arange(c.ctx, 0.0f, 10.0f, 2.5f), {} }; },
      ZARN_OP_ARANGE, F32, { 4, 1, 1, 1 }, { sf(1, 10.0f), sf(2, 2.5f) }, "" },
    { "arange (-1, 1, 0.5)",
      [](ops_ctx & c) { return built{ zarn_arange(c.ctx, -1.0f, 1.0f, 0.5f), {} }; },
      ZARN_OP_ARANGE, F32, { 4, 1, 1, 1 }, { sf(0, -1.0f), sf(1, 1.0f), sf(2, 0.5f) }, "" },
    { "fill",
      [](ops_ctx & c) {
          zarn_tensor * a = c.t(F16, { 4, 3, 1, 1 }, "a");
          // The fill value is kept as a float parameter even though the tensor is f16.
          return built{ zarn_fill(c.ctx, a, 1.5f), { a } };
      },
      ZARN_OP_FILL, F16, { 4, 3, 1, 1 }, { sf(0, 1.5f) }, "" },
    { "fill in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          // The third member names the tensor that the result must be a view of; the expected name
          // is built from that tensor's name.
          return built{ zarn_fill_inplace(c.ctx, a, -2.0f), { a }, a };
      },
      ZARN_OP_FILL, F32, { 4, 3, 1, 1 }, { sf(0, -2.0f) }, "a (view)" },
    { "tri of square matrices",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 4, 2, 1 }, "a");
          return built{ zarn_tri(c.ctx, a, ZARN_TRI_TYPE_LOWER), { a } };
      },
      ZARN_OP_TRI, F32, { 4, 4, 2, 1 }, { si(0, ZARN_TRI_TYPE_LOWER) }, "" },
    { "timestep_embedding is [dim, steps]",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 6, 1, 1, 1 }, "a");
          // Each of the 6 steps becomes a row of 32 values, and both integer arguments are stored
          // in the order they are passed.
          return built{ zarn_timestep_embedding(c.ctx, a, 32, 10000), { a } };
      },
      ZARN_OP_TIMESTEP_EMBEDDING, F32, { 32, 6, 1, 1 }, { si(0, 32), si(1, 10000) }, "" },
    { "diag of [3, 1, 2] is [3, 3, 2]",
      [](ops_ctx & c) { return unary_of(c, zarn_diag, F16, { 3, 1, 2, 1 }); }, ZARN_OP_DIAG, F16, { 3, 3, 2, 1 }, {}, "" },
};

TEST(ops_reduce, nodes) {
    // A new case for this test needs only a row in the table.
    for (const built_node_case & c : k_reduce_nodes) {
        check_node(c);
    }
}

// The first k indices of a full descending sort: a VIEW of an ARGSORT node.
TEST(ops_reduce, argsort_top_k_is_a_view_of_the_sort) {
    // 3 is an ordinary k, 0 gives an empty view, and 9 is the whole row, the largest k the
    // constructor accepts here.
    for (int k : { 3, 0, 9 }) {
        SCOPED_TRACE(testing::Message() << "k=" << k);
        ops_ctx c;
        zarn_tensor * a = c.f32({ 9, 3, 2, 1 }, "a");
        zarn_tensor * v = zarn_argsort_top_k(c.ctx, a, k);
        zarn_tensor * t = v->src[0];
        // This check has to be fatal, since the following lines dereference t.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->op, ZARN_OP_ARGSORT);
        EXPECT_EQ(t->src[0], a);
        EXPECT_EQ(t->op_params[0], ZARN_SORT_ORDER_DESC);

        EXPECT_EQ(v->op, ZARN_OP_VIEW);
        EXPECT_EQ(v->type, I32);
        EXPECT_EQ(v->view_src, t);
        // Offset 0 together with the descending order is what makes these the indices of the
        // largest values.
        EXPECT_EQ(v->view_offs, 0u);
        EXPECT_EQ(v->ne[0], k);
        EXPECT_EQ(v->ne[1], 3);
        EXPECT_EQ(v->ne[2], 2);
        // The view shortens the rows but does not pack them. With k = 3 a row still starts 9 i32
        // values, or 36 bytes, after the previous one; packed strides of 12 bytes would read into
        // the wrong rows.
        for (int d = 1; d < 4; ++d) {
            EXPECT_EQ(v->nb[d], t->nb[d]);
        }
        EXPECT_STREQ(v->name, " (view)"); // from the sort's empty name
    }
}

// Swaps the first two sizes and strides of a new tensor directly, so no transpose node enters the
// picture. An f32 [4, 3] with strides 4 and 16 becomes [3, 4] with strides 16 and 4 and is no
// longer contiguous. A [4, 4] tensor keeps its sizes, and only the strides tell it apart.
zarn_tensor * transposed(ops_ctx & c, std::array<int64_t, 4> ne) {
    zarn_tensor * t = c.f32(ne, "t");
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

// Each row pairs a call with the text of the condition it must break, and the input should meet
// the constructor's other conditions. The transposed matrix for tri is f32 and square, so only
// contiguity fails; the [4, 3] one is f32 and contiguous, so only squareness fails. The cast in
// (int64_t) INT32_MAX + 1 comes before the addition, which would overflow a 32-bit int. The NaN
// row reaches the same condition as (5, 5, 1), because a comparison with NaN is false.
const assert_case k_reduce_asserts[] = {
    { "cumsum of f16", [](ops_ctx & c) { zarn_cumsum(c.ctx, c.t(F16, { 4, 1, 1, 1 })); }, "a->type == ZARN_TYPE_F32" },
    { "argmax of [5, 3, 2]", [](ops_ctx & c) { zarn_argmax(c.ctx, c.f32({ 5, 3, 2, 1 })); }, "zarn_is_matrix(a)" },
    { "argmax of a row past INT32_MAX",
      [](ops_ctx & c) { zarn_argmax(c.ctx, c.t(ZARN_TYPE_I8, { (int64_t) INT32_MAX + 1, 1, 1, 1 })); }, "a->ne[0] <= INT32_MAX" },
    { "count_equal of two shapes",
      [](ops_ctx & c) { zarn_count_equal(c.ctx, c.f32({ 4, 2, 1, 1 }), c.f32({ 4, 1, 1, 1 })); }, "zarn_are_same_shape(a, b)" },
    { "repeat [2, 1] to [5, 4]",
      [](ops_ctx & c) { zarn_repeat(c.ctx, c.f32({ 2, 1, 1, 1 }), c.f32({ 5, 4, 1, 1 })); }, "zarn_can_repeat(a, b)" },
    { "repeat_4d to a size that is no multiple",
      [](ops_ctx & c) { zarn_repeat_4d(c.ctx, c.f32({ 2, 3, 1, 1 }), 4, 7, 1, 1); },
      "can_repeat" },
    { "repeat_back to sizes that do not divide",
      [](ops_ctx & c) { zarn_repeat_back(c.ctx, c.f32({ 6, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "concat along dim 4",
      [](ops_ctx & c) { zarn_concat(c.ctx, c.f32({ 4, 2, 1, 1 }), c.f32({ 4, 2, 1, 1 }), 4); }, "dim >= 0 && dim < ZARN_MAX_DIMS" },
    { "concat along dim -1",
      [](ops_ctx & c) { zarn_concat(c.ctx, c.f32({ 4, 2, 1, 1 }), c.f32({ 4, 2, 1, 1 }), -1); }, "dim >= 0 && dim < ZARN_MAX_DIMS" },
    { "concat of two types",
      [](ops_ctx & c) { zarn_concat(c.ctx, c.f32({ 4, 2, 1, 1 }), c.t(F16, { 4, 2, 1, 1 }), 1); }, "a->type == b->type" },
    { "concat of [4, 2] and [5, 3] along dim 1",
      [](ops_ctx & c) { zarn_concat(c.ctx, c.f32({ 4, 2, 1, 1 }), c.f32({ 5, 3, 1, 1 }), 1); }, "a->ne[d] == b->ne[d]" },
    { "concat with a mismatch in dim 3",
      [](ops_ctx & c) { zarn_concat(c.ctx, c.f32({ 4, 2, 1, 1 }), c.f32({ 4, 2, 1, 2 }), 0); }, "a->ne[d] == b->ne[d]" },
    { "argsort of a row past INT32_MAX",
      [](ops_ctx & c) { zarn_argsort(c.ctx, c.t(ZARN_TYPE_I8, { (int64_t) INT32_MAX + 1, 1, 1, 1 }), ZARN_SORT_ORDER_ASC); },
      "a->ne[0] <= INT32_MAX" },
    { "top_k larger than the row", [](ops_ctx & c) { zarn_top_k(c.ctx, c.f32({ 4, 2, 1, 1 }), 5); }, "a->ne[0] >= k" },
    { "argsort_top_k larger than the row",
      [](ops_ctx & c) { zarn_argsort_top_k(c.ctx, c.f32({ 4, 2, 1, 1 }), 5); }, "a->ne[0] >= k" },
    { "argsort_top_k of a row past INT32_MAX",
      [](ops_ctx & c) { zarn_argsort_top_k(c.ctx, c.t(ZARN_TYPE_I8, { (int64_t) INT32_MAX + 1, 1, 1, 1 }), 2); },
      "a->ne[0] <= INT32_MAX" },
    { "arange (5, 5, 1)", [](ops_ctx & c) { zarn_arange(c.ctx, 5.0f, 5.0f, 1.0f); }, "stop > start" },
    { "arange to NaN", [](ops_ctx & c) { zarn_arange(c.ctx, 0.0f, NAN, 1.0f); }, "stop > start" },
    { "fill of i32",
      [](ops_ctx & c) { zarn_fill(c.ctx, c.t(I32, { 4, 1, 1, 1 }), 1.0f); }, "a->type == ZARN_TYPE_F32 || a->type == ZARN_TYPE_F16" },
    { "fill of a transposed tensor",
      [](ops_ctx & c) { zarn_fill_inplace(c.ctx, transposed(c, { 4, 3, 1, 1 }), 1.0f); }, "zarn_is_contiguous(a)" },
    { "tri of [4, 4] f16",
      [](ops_ctx & c) { zarn_tri(c.ctx, c.t(F16, { 4, 4, 1, 1 }), ZARN_TRI_TYPE_UPPER); }, "a->type == ZARN_TYPE_F32" },
    { "tri of a transposed matrix",
      [](ops_ctx & c) { zarn_tri(c.ctx, transposed(c, { 4, 4, 1, 1 }), ZARN_TRI_TYPE_UPPER); }, "zarn_is_contiguous(a)" },
    { "tri of [4, 3] f32",
      [](ops_ctx & c) { zarn_tri(c.ctx, c.f32({ 4, 3, 1, 1 }), ZARN_TRI_TYPE_UPPER_DIAG); }, "a->ne[0] == a->ne[1]" },
    { "diag of a matrix", [](ops_ctx & c) { zarn_diag(c.ctx, c.f32({ 3, 2, 1, 1 })); }, "a->ne[1] == 1" },
};

TEST(ops_reduce, preconditions) {
    // Like the node table, this one is extended by adding a row; the expected text must follow the
    // wording of the condition in the constructor.
    for (const assert_case & c : k_reduce_asserts) {
        check_assert(c);
    }
}

} // namespace
