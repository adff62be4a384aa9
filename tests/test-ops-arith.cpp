// Constructors of elementwise arithmetic, unary activations and gated linear units.

#include "fixtures/ops-constructors.h"

#include <cmath>

using namespace ops_test;

namespace {

// Builds graph nodes through the zarn constructors and compares each with a written-out
// expectation, without computing any values. Most cases are table rows: a lambda receives an
// ops_ctx, makes the source tensors and returns a built holding the node, its sources and, for
// in-place forms, the tensor it views; check_node takes the row from there. Rows for calls that
// must abort hold the text of the failing assertion instead and go to check_assert. Families of
// constructors with one signature are looped over as function pointers, and the last test compares
// data pointers directly.
constexpr zarn_type F32 = ZARN_TYPE_F32;
constexpr zarn_type F16 = ZARN_TYPE_F16;

// A tensor whose rows are strided: nb0 is twice the type size.
zarn_tensor * strided_rows(ops_ctx & c) {
    // Serves both ways: the unary constructors must abort on this tensor, while zarn_xielu must
    // accept it.
    zarn_tensor * t = c.f32({ 4, 3, 1, 1 }, "s");
    // An f32 takes 4 bytes, so a step of 8 leaves a gap after each element. The outer strides
    // follow from it: 4 * 8 = 32 for a row and 3 * 32 = 96 for a plane. The sizes stay [4, 3], so
    // only a check of the strides can tell this tensor from a packed one.
    t->nb[0] = 8;
    t->nb[1] = 32;
    t->nb[2] = 96;
    t->nb[3] = 96;
    return t;
}

using binary_fn = zarn_tensor * (*)(zarn_context *, zarn_tensor *, zarn_tensor *);

// Makes both sources as f32 and applies fn to them. The inplace flag does not choose the function;
// it only states that the result is expected to view a, so it has to agree with the fn passed in.
// The name "a" matters as well, because in-place rows expect the result to be called "a (view)".
built binary(ops_ctx & c, binary_fn fn, std::array<int64_t, 4> ne_a, std::array<int64_t, 4> ne_b, bool inplace) {
    zarn_tensor * a = c.f32(ne_a, "a");
    zarn_tensor * b = c.f32(ne_b, "b");
    return { fn(c.ctx, a, b), { a, b }, inplace ? a : nullptr };
}

// After its title and builder, a row gives the expected operation, type, sizes, parameter slots
// and result name. si and sf stand for an integer and a float slot, each with its index first. A
// row may list only part of the slots, as "scale in place" does with slot 0 alone. For
// broadcasting, each size of a must be a multiple of the same size of b: [6, 2] takes a b of [3,
// 1] because 6 = 2 * 3 and 2 = 2 * 1.
const built_node_case k_arith_nodes[] = {
    { "add broadcasts a row over a [4, 3, 2, 1] tensor",
      [](ops_ctx & c) { return binary(c, zarn_add, { 4, 3, 2, 1 }, { 4, 1, 1, 1 }, false); },
      ZARN_OP_ADD, F32, { 4, 3, 2, 1 }, {}, "" },
    { "add in place views a",
      [](ops_ctx & c) { return binary(c, zarn_add_inplace, { 4, 3, 2, 1 }, { 4, 3, 2, 1 }, true); },
      ZARN_OP_ADD, F32, { 4, 3, 2, 1 }, {}, "a (view)" },
    { "sub broadcasts a scalar",
      [](ops_ctx & c) { return binary(c, zarn_sub, { 4, 3, 1, 1 }, { 1, 1, 1, 1 }, false); },
      ZARN_OP_SUB, F32, { 4, 3, 1, 1 }, {}, "" },
    { "sub in place",
      [](ops_ctx & c) { return binary(c, zarn_sub_inplace, { 4, 3, 1, 1 }, { 4, 1, 1, 1 }, true); },
      ZARN_OP_SUB, F32, { 4, 3, 1, 1 }, {}, "a (view)" },
    { "mul broadcasts over dims 2 and 3",
      [](ops_ctx & c) { return binary(c, zarn_mul, { 4, 3, 2, 2 }, { 4, 3, 1, 1 }, false); },
      ZARN_OP_MUL, F32, { 4, 3, 2, 2 }, {}, "" },
    { "mul in place",
      [](ops_ctx & c) { return binary(c, zarn_mul_inplace, { 4, 3, 1, 1 }, { 4, 3, 1, 1 }, true); },
      ZARN_OP_MUL, F32, { 4, 3, 1, 1 }, {}, "a (view)" },
    { "div",
      [](ops_ctx & c) { return binary(c, zarn_div, { 6, 2, 1, 1 }, { 3, 1, 1, 1 }, false); },
      ZARN_OP_DIV, F32, { 6, 2, 1, 1 }, {}, "" },
    { "div in place",
      [](ops_ctx & c) { return binary(c, zarn_div_inplace, { 6, 2, 1, 1 }, { 6, 2, 1, 1 }, true); },
      ZARN_OP_DIV, F32, { 6, 2, 1, 1 }, {}, "a (view)" },
    { "an empty b into an empty a is accepted",
      [](ops_ctx & c) { return binary(c, zarn_add, { 0, 3, 1, 1 }, { 0, 1, 1, 1 }, false); },
      ZARN_OP_ADD, F32, { 0, 3, 1, 1 }, {}, "" },
    { "a scalar b into an empty a: every size of a is a multiple of 1",
      [](ops_ctx & c) { return binary(c, zarn_add, { 0, 3, 1, 1 }, { 1, 1, 1, 1 }, false); },
      ZARN_OP_ADD, F32, { 0, 3, 1, 1 }, {}, "" },
    { "add_cast of an f16 a takes the requested type",
      [](ops_ctx & c) {
          // The result type comes from the last argument, not from a: an f16 a gives an f32 node
          // here. The single row of b is repeated over the 3 rows of a.
          zarn_tensor * a = c.t(F16, { 4, 3, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 1, 1, 1 }, "b");
          return built{ zarn_add_cast(c.ctx, a, b, F32), { a, b } };
      },
      ZARN_OP_ADD, F32, { 4, 3, 1, 1 }, {}, "" },
    { "add_cast of a block-quantized a",
      [](ops_ctx & c) {
          // The requested type need not be a's own: a quantized a yields an f16 node with its
          // sizes unchanged.
          zarn_tensor * a = c.t(ZARN_TYPE_Q4_0, { 64, 2, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 64, 2, 1, 1 }, "b");
          return built{ zarn_add_cast(c.ctx, a, b, F16), { a, b } };
      },
      ZARN_OP_ADD, F16, { 64, 2, 1, 1 }, {}, "" },
    { "add_cast of a bf16 a",
      [](ops_ctx & c) {
          // Here the requested type equals a's, so the node stays bf16 although b is f32.
          zarn_tensor * a = c.t(ZARN_TYPE_BF16, { 8, 2, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 8, 1, 1, 1 }, "b");
          return built{ zarn_add_cast(c.ctx, a, b, ZARN_TYPE_BF16), { a, b } };
      },
      ZARN_OP_ADD, ZARN_TYPE_BF16, { 8, 2, 1, 1 }, {}, "" },
    { "add_id has three sources",
      [](ops_ctx & c) {
          // ids holds one index for each row of a, hence [3, 2] for 3 rows in 2 planes. b needs
          // the same row length, 8, but its row count of 5 is independent of a's, since rows are
          // picked from it by index.
          zarn_tensor * a   = c.f32({ 8, 3, 2, 1 }, "a");
          zarn_tensor * b   = c.f32({ 8, 5, 1, 1 }, "b");
          zarn_tensor * ids = c.t(ZARN_TYPE_I32, { 3, 2, 1, 1 }, "ids");
          return built{ zarn_add_id(c.ctx, a, b, ids), { a, b, ids } };
      },
      ZARN_OP_ADD_ID, F32, { 8, 3, 2, 1 }, {}, "" },
    { "add1 of a scalar",
      [](ops_ctx & c) { return binary(c, zarn_add1, { 4, 3, 1, 1 }, { 1, 1, 1, 1 }, false); },
      ZARN_OP_ADD1, F32, { 4, 3, 1, 1 }, {}, "" },
    { "add1 in place",
      [](ops_ctx & c) { return binary(c, zarn_add1_inplace, { 4, 3, 1, 1 }, { 1, 1, 1, 1 }, true); },
      ZARN_OP_ADD1, F32, { 4, 3, 1, 1 }, {}, "a (view)" },
    { "acc stores strides, offset and a clear in-place flag",
      [](ops_ctx & c) {
          // The four numbers go into slots 0 to 3 in argument order, and all differ, so a mix-up
          // would show. In bytes, 32 is one row of 8 floats and the offset 8 skips 2 floats, so
          // the [4, 2] b lands on columns 2 to 5 of rows 0 and 1.
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 2, 1, 1 }, "b");
          return built{ zarn_acc(c.ctx, a, b, 32, 64, 128, 8), { a, b } };
      },
      ZARN_OP_ACC, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, 64), si(2, 128), si(3, 8), si(4, 0) }, "" },
    { "acc in place sets the flag and views a",
      [](ops_ctx & c) {
          // Slot 4 turns to 1 and the result becomes a view of a. The offset differs from the row
          // above, 4 in place of 8, which is one float.
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 2, 1, 1 }, "b");
          return built{ zarn_acc_inplace(c.ctx, a, b, 32, 64, 128, 4), { a, b }, a };
      },
      ZARN_OP_ACC, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, 64), si(2, 128), si(3, 4), si(4, 1) }, "a (view)" },
    { "acc takes a stride and an offset of exactly INT32_MAX",
      [](ops_ctx & c) {
          // INT32_MAX is the largest value a signed 32-bit slot can hold, so this is the accepted
          // side of the limit; the refused side, one higher, is tested further down. Such an
          // offset lies far outside a, which does no harm because the node is only built and never
          // computed.
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 2, 1, 1 }, "b");
          return built{ zarn_acc(c.ctx, a, b, 32, INT32_MAX, 64, INT32_MAX), { a, b } };
      },
      ZARN_OP_ACC, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, INT32_MAX), si(2, 64), si(3, INT32_MAX) }, "" },
    { "scale stores bias 0",
      [](ops_ctx & c) {
          // Plain scale uses the same operation as scale_bias, so its second slot has to read as a
          // bias of 0.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_scale(c.ctx, a, 0.5f), { a } };
      },
      ZARN_OP_SCALE, F32, { 4, 3, 1, 1 }, { sf(0, 0.5f), sf(1, 0.0f) }, "" },
    { "scale in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_scale_inplace(c.ctx, a, 3.0f), { a }, a };
      },
      ZARN_OP_SCALE, F32, { 4, 3, 1, 1 }, { sf(0, 3.0f) }, "a (view)" },
    { "scale_bias (a, 2, 1)",
      [](ops_ctx & c) {
          // Slot 0 is the factor and slot 1 the bias; the values differ so that swapping them
          // would fail the row.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_scale_bias(c.ctx, a, 2.0f, 1.0f), { a } };
      },
      ZARN_OP_SCALE, F32, { 4, 3, 1, 1 }, { sf(0, 2.0f), sf(1, 1.0f) }, "" },
    { "scale_bias in place",
      [](ops_ctx & c) {
          // A negative bias has to keep its sign in the slot.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_scale_bias_inplace(c.ctx, a, 2.0f, -1.0f), { a }, a };
      },
      ZARN_OP_SCALE, F32, { 4, 3, 1, 1 }, { sf(0, 2.0f), sf(1, -1.0f) }, "a (view)" },
    { "clamp is always a view",
      [](ops_ctx & c) {
          // Clamp has no separate copying form in this table, so the expected view is a even
          // though the name does not say in place. The source is called "w" to show that the
          // result's name is derived from its source.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "w");
          return built{ zarn_clamp(c.ctx, a, -1.0f, 2.5f), { a }, a };
      },
      ZARN_OP_CLAMP, F32, { 4, 3, 1, 1 }, { sf(0, -1.0f), sf(1, 2.5f) }, "w (view)" },
    { "leaky_relu copy",
      [](ops_ctx & c) {
          // The last argument alone chooses between a new tensor and a view; the slope goes to
          // slot 0 either way.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_leaky_relu(c.ctx, a, 0.125f, false), { a } };
      },
      ZARN_OP_LEAKY_RELU, F32, { 4, 3, 1, 1 }, { sf(0, 0.125f) }, "" },
    { "leaky_relu in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_leaky_relu(c.ctx, a, 0.125f, true), { a }, a };
      },
      ZARN_OP_LEAKY_RELU, F32, { 4, 3, 1, 1 }, { sf(0, 0.125f) }, "a (view)" },
    { "silu_back keeps the gradient first",
      [](ops_ctx & c) { return binary(c, zarn_silu_back, { 4, 3, 1, 1 }, { 4, 3, 1, 1 }, false); },
      ZARN_OP_SILU_BACK, F32, { 4, 3, 1, 1 }, {}, "" },
    { "xielu with alpha_n above 20 stores alpha_n + beta exactly",
      [](ops_ctx & c) {
          // The two alphas do not go in as given. The first is above 20, so it is kept as it is
          // and beta is added: 25 + 0.5 = 25.5. The second is 0 and becomes log(1 + e^0) =
          // logf(2), with no beta added. Beta and the last argument follow unchanged in slots 3
          // and 4.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_xielu(c.ctx, a, 25.0f, 0.0f, 0.5f, 1e-6f), { a } };
      },
      ZARN_OP_UNARY, F32, { 4, 3, 1, 1 },
      { si(0, ZARN_UNARY_OP_XIELU), sf(1, 25.5f), sf(2, logf(2.0f)), sf(3, 0.5f), sf(4, 1e-6f) }, "" },
    { "xielu with alpha_n 0 stores logf(2) + beta",
      [](ops_ctx & c) {
          // The same rule with the roles exchanged: the first alpha, 0, gives logf(2) + 0.25, and
          // the second, 21, is just past the threshold and is stored as 21, again without beta.
          zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
          return built{ zarn_xielu(c.ctx, a, 0.0f, 21.0f, 0.25f, 2.0f), { a } };
      },
      ZARN_OP_UNARY, F32, { 4, 3, 1, 1 },
      { si(0, ZARN_UNARY_OP_XIELU), sf(1, logf(2.0f) + 0.25f), sf(2, 21.0f), sf(3, 0.25f), sf(4, 2.0f) }, "" },
    { "xielu takes strided rows",
      [](ops_ctx & c) {
          // The same tensor makes zarn_relu abort, so the layout rule of the other unary
          // constructors does not apply here. With both alphas at 30 and beta 0, the slots hold
          // the arguments themselves.
          zarn_tensor * a = strided_rows(c);
          return built{ zarn_xielu(c.ctx, a, 30.0f, 30.0f, 0.0f, 0.0f), { a } };
      },
      ZARN_OP_UNARY, F32, { 4, 3, 1, 1 }, { si(0, ZARN_UNARY_OP_XIELU), sf(1, 30.0f), sf(2, 30.0f) }, "" },
    { "swiglu of [10, 3] halves the rows",
      [](ops_ctx & c) {
          // With a single source, each row holds both the values and their gate, so 10 elements
          // give 5. Slot 1 is the swap flag, 0 here.
          zarn_tensor * a = c.f32({ 10, 3, 1, 1 }, "a");
          return built{ zarn_swiglu(c.ctx, a), { a } };
      },
      ZARN_OP_GLU, F32, { 5, 3, 1, 1 }, { si(0, ZARN_GLU_OP_SWIGLU), si(1, 0) }, "" },
    { "swiglu of [9, 3] rounds down",
      [](ops_ctx & c) {
          // An odd row length is accepted and the division drops the remainder: 9 / 2 = 4.
          zarn_tensor * a = c.f32({ 9, 3, 1, 1 }, "a");
          return built{ zarn_swiglu(c.ctx, a), { a } };
      },
      ZARN_OP_GLU, F32, { 4, 3, 1, 1 }, { si(0, ZARN_GLU_OP_SWIGLU) }, "" },
    { "swiglu_split keeps the sizes",
      [](ops_ctx & c) { return binary(c, zarn_swiglu_split, { 10, 3, 1, 1 }, { 10, 3, 1, 1 }, false); },
      ZARN_OP_GLU, F32, { 10, 3, 1, 1 }, { si(0, ZARN_GLU_OP_SWIGLU), si(1, 0) }, "" },
    { "glu with the swap flag",
      [](ops_ctx & c) {
          // The f16 type passes through to the result, only the first size is halved, 8 to 4, and
          // the swap flag shows up as 1 in slot 1.
          zarn_tensor * a = c.t(F16, { 8, 2, 2, 1 }, "a");
          return built{ zarn_glu(c.ctx, a, ZARN_GLU_OP_GEGLU, true), { a } };
      },
      ZARN_OP_GLU, F16, { 4, 2, 2, 1 }, { si(0, ZARN_GLU_OP_GEGLU), si(1, 1) }, "" },
    { "swiglu_oai stores alpha and limit",
      [](ops_ctx & c) {
          // The gate is a tensor of its own here, so the row length of 6 is kept. The two floats
          // sit behind the operation and the swap flag, in slots 2 and 3.
          zarn_tensor * a = c.f32({ 6, 2, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 6, 2, 1, 1 }, "b");
          return built{ zarn_swiglu_oai(c.ctx, a, b, 1.702f, 7.0f), { a, b } };
      },
      ZARN_OP_GLU, F32, { 6, 2, 1, 1 }, { si(0, ZARN_GLU_OP_SWIGLU_OAI), sf(2, 1.702f), sf(3, 7.0f) }, "" },
};

TEST(ops_arith, nodes) {
    for (const built_node_case & c : k_arith_nodes) {
        check_node(c);
    }
}

// The single-input math family: copy or view, no slots, source a.
TEST(ops_arith, single_input_math) {
    using fn = zarn_tensor * (*)(zarn_context *, zarn_tensor *);
    // Both functions of a row must yield the same operation; they differ only in whether the
    // result views a.
    struct row { fn copy; fn inplace; zarn_op op; };
    const row rows[] = {
        { zarn_sqr,  zarn_sqr_inplace,  ZARN_OP_SQR  },
        { zarn_sqrt, zarn_sqrt_inplace, ZARN_OP_SQRT },
        { zarn_log,  zarn_log_inplace,  ZARN_OP_LOG  },
        { zarn_sin,  zarn_sin_inplace,  ZARN_OP_SIN  },
        { zarn_cos,  zarn_cos_inplace,  ZARN_OP_COS  },
    };
    for (const row & r : rows) {
        const std::string op = zarn_op_name(r.op);
        // The sources are f16 so that a constructor which always returned f32 would be caught.
        check_node({ op.c_str(),
                     [&](ops_ctx & c) { zarn_tensor * a = c.t(F16, { 5, 2, 1, 1 }, "a"); return built{ r.copy(c.ctx, a), { a } }; },
                     r.op, F16, { 5, 2, 1, 1 }, {}, "" });
        // The joined title is a temporary that lives until this call returns, so the case has to
        // be built inside the call and its pointer must not be kept for later.
        check_node({ (op + " in place").c_str(),
                     [&](ops_ctx & c) { zarn_tensor * a = c.t(F16, { 5, 2, 1, 1 }, "a"); return built{ r.inplace(c.ctx, a), { a }, a }; },
                     r.op, F16, { 5, 2, 1, 1 }, {}, "a (view)" });
    }
}

// Every named unary constructor is zarn_unary with its fixed sub-operation in slot 0.
TEST(ops_arith, unary_family) {
    using fn = zarn_tensor * (*)(zarn_context *, zarn_tensor *);
    // inplace may be null, for operations listed without an in-place constructor; hardswish and
    // hardsigmoid are the two.
    struct row { fn copy; fn inplace; zarn_unary_op op; };
    const row rows[] = {
        { zarn_abs,         zarn_abs_inplace,        ZARN_UNARY_OP_ABS         },
        { zarn_sgn,         zarn_sgn_inplace,        ZARN_UNARY_OP_SGN         },
        { zarn_neg,         zarn_neg_inplace,        ZARN_UNARY_OP_NEG         },
        { zarn_step,        zarn_step_inplace,       ZARN_UNARY_OP_STEP        },
        { zarn_tanh,        zarn_tanh_inplace,       ZARN_UNARY_OP_TANH        },
        { zarn_elu,         zarn_elu_inplace,        ZARN_UNARY_OP_ELU         },
        { zarn_relu,        zarn_relu_inplace,       ZARN_UNARY_OP_RELU        },
        { zarn_sigmoid,     zarn_sigmoid_inplace,    ZARN_UNARY_OP_SIGMOID     },
        { zarn_gelu,        zarn_gelu_inplace,       ZARN_UNARY_OP_GELU        },
        { zarn_gelu_quick,  zarn_gelu_quick_inplace, ZARN_UNARY_OP_GELU_QUICK  },
        { zarn_silu,        zarn_silu_inplace,       ZARN_UNARY_OP_SILU        },
        { zarn_hardswish,   nullptr,                 ZARN_UNARY_OP_HARDSWISH   },
        { zarn_hardsigmoid, nullptr,                 ZARN_UNARY_OP_HARDSIGMOID },
        { zarn_exp,         zarn_exp_inplace,        ZARN_UNARY_OP_EXP         },
        { zarn_expm1,       zarn_expm1_inplace,      ZARN_UNARY_OP_EXPM1       },
        { zarn_softplus,    zarn_softplus_inplace,   ZARN_UNARY_OP_SOFTPLUS    },
        { zarn_gelu_erf,    zarn_gelu_erf_inplace,   ZARN_UNARY_OP_GELU_ERF    },
        { zarn_floor,       zarn_floor_inplace,      ZARN_UNARY_OP_FLOOR       },
        { zarn_ceil,        zarn_ceil_inplace,       ZARN_UNARY_OP_CEIL        },
        { zarn_round,       zarn_round_inplace,      ZARN_UNARY_OP_ROUND       },
        { zarn_trunc,       zarn_trunc_inplace,      ZARN_UNARY_OP_TRUNC       },
    };
    for (const row & r : rows) {
        const std::string op = zarn_unary_op_name(r.op);
        check_node({ op.c_str(),
                     [&](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 3, 2, 1 }, "a"); return built{ r.copy(c.ctx, a), { a } }; },
                     ZARN_OP_UNARY, F32, { 4, 3, 2, 1 }, { si(0, r.op) }, "" });
        // Calling through a null pointer would crash the test, so rows without an in-place form
        // skip this half.
        if (r.inplace) {
            check_node({ (op + " in place").c_str(),
                         [&](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 3, 2, 1 }, "a"); return built{ r.inplace(c.ctx, a), { a }, a }; },
                         ZARN_OP_UNARY, F32, { 4, 3, 2, 1 }, { si(0, r.op) }, "a (view)" });
        }
        // The expected text is the failed condition as it is spelled in the constructor. The
        // lambda makes a context of its own, so the aborting call touches nothing used by the
        // other checks.
        EXPECT_TRUE(aborts_with([&] { ops_ctx c; r.copy(c.ctx, strided_rows(c)); }, "zarn_is_contiguous_rows(a)")) << op;
    }
    // The general in-place constructor takes the sub-operation as an argument, which the named
    // ones above fix themselves. The source is called "x" here, so the view must follow that name.
    check_node({ "zarn_unary_inplace", [](ops_ctx & c) {
                     zarn_tensor * a = c.f32({ 4, 1, 1, 1 }, "x");
                     return built{ zarn_unary_inplace(c.ctx, a, ZARN_UNARY_OP_SILU), { a }, a };
                 }, ZARN_OP_UNARY, F32, { 4, 1, 1, 1 }, { si(0, ZARN_UNARY_OP_SILU) }, "x (view)" });
}

// Each GLU variant comes unswapped, swapped and split.
TEST(ops_arith, glu_family) {
    using one = zarn_tensor * (*)(zarn_context *, zarn_tensor *);
    using two = zarn_tensor * (*)(zarn_context *, zarn_tensor *, zarn_tensor *);
    // plain and swapped take one tensor and halve its rows, while split takes values and gate as
    // two tensors and therefore needs the second function type.
    struct row { one plain; one swapped; two split; zarn_glu_op op; };
    const row rows[] = {
        { zarn_reglu,       zarn_reglu_swapped,       zarn_reglu_split,       ZARN_GLU_OP_REGLU       },
        { zarn_geglu,       zarn_geglu_swapped,       zarn_geglu_split,       ZARN_GLU_OP_GEGLU       },
        { zarn_swiglu,      zarn_swiglu_swapped,      zarn_swiglu_split,      ZARN_GLU_OP_SWIGLU      },
        { zarn_geglu_erf,   zarn_geglu_erf_swapped,   zarn_geglu_erf_split,   ZARN_GLU_OP_GEGLU_ERF   },
        { zarn_geglu_quick, zarn_geglu_quick_swapped, zarn_geglu_quick_split, ZARN_GLU_OP_GEGLU_QUICK },
    };
    for (const row & r : rows) {
        const std::string op = zarn_glu_op_name(r.op);
        // 8 elements in a row become 4, and slot 1 stays 0.
        check_node({ op.c_str(), [&](ops_ctx & c) {
                         zarn_tensor * a = c.f32({ 8, 3, 1, 1 }, "a");
                         return built{ r.plain(c.ctx, a), { a } };
                     }, ZARN_OP_GLU, F32, { 4, 3, 1, 1 }, { si(0, r.op), si(1, 0) }, "" });
        // The sizes are the same as for the plain form; only the flag in slot 1 tells the two
        // apart.
        check_node({ (op + " swapped").c_str(), [&](ops_ctx & c) {
                         zarn_tensor * a = c.f32({ 8, 3, 1, 1 }, "a");
                         return built{ r.swapped(c.ctx, a), { a } };
                     }, ZARN_OP_GLU, F32, { 4, 3, 1, 1 }, { si(0, r.op), si(1, 1) }, "" });
        // With two sources nothing is halved, so the result keeps [8, 3], and the flag is 0 as in
        // the plain form.
        check_node({ (op + " split").c_str(), [&](ops_ctx & c) {
                         zarn_tensor * a = c.f32({ 8, 3, 1, 1 }, "a");
                         zarn_tensor * b = c.f32({ 8, 3, 1, 1 }, "b");
                         return built{ r.split(c.ctx, a, b), { a, b } };
                     }, ZARN_OP_GLU, F32, { 8, 3, 1, 1 }, { si(0, r.op), si(1, 0) }, "" });
    }
}

// Tensors that pass no layout check of the kind named.
zarn_tensor * transposed(ops_ctx & c) {
    // Starts as a packed [4, 3] with strides 4 and 16 and ends as [3, 4] with strides 16 and 4:
    // neighbours in a row now lie further apart than the rows do. Sizes and strides have to be
    // swapped together, otherwise the tensor would no longer describe the same 12 elements.
    zarn_tensor * t = c.f32({ 4, 3, 1, 1 }, "t");
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

// Each row pairs a call with the condition it must fail, spelled exactly as in the constructor, so
// rewording an assertion or renaming a parameter means changing the text here. The inputs are
// picked to reach that condition. The f32 a of add_cast comes with fitting shapes, so the type is
// what fails, and the transposed gate, [3, 4], meets an a of the same sizes, so the layout is what
// fails. For an empty a, a b of [1, 2] is refused because 3 is no multiple of 2.
const assert_case k_arith_asserts[] = {
    { "add of [3] into [4, 3, 2, 1]",
      [](ops_ctx & c) { zarn_add(c.ctx, c.f32({ 4, 3, 2, 1 }), c.f32({ 3, 1, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "add_inplace checks like add",
      [](ops_ctx & c) { zarn_add_inplace(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 4, 2, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "a non-empty b whose sizes do not divide an empty a's",
      [](ops_ctx & c) { zarn_add(c.ctx, c.f32({ 0, 3, 1, 1 }), c.f32({ 1, 2, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "an empty b into a non-empty a",
      [](ops_ctx & c) { zarn_add(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 0, 1, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "sub", [](ops_ctx & c) { zarn_sub(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 4, 2, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "mul", [](ops_ctx & c) { zarn_mul(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 8, 1, 1, 1 })); }, "zarn_can_repeat(b, a)" },
    { "div", [](ops_ctx & c) { zarn_div(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 4, 3, 2, 1 })); }, "zarn_can_repeat(b, a)" },
    { "add_cast with a shorter row in b",
      [](ops_ctx & c) { zarn_add_cast(c.ctx, c.t(F16, { 4, 3, 1, 1 }), c.f32({ 1, 3, 1, 1 }), F32); },
      "zarn_can_repeat_rows(b, a)" },
    { "add_cast of an f32 a whose shapes fit",
      [](ops_ctx & c) { zarn_add_cast(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 4, 3, 1, 1 }), F16); },
      "zarn_is_quantized(a->type) || a->type == ZARN_TYPE_F16 || a->type == ZARN_TYPE_BF16" },
    { "add_id row length",
      [](ops_ctx & c) { zarn_add_id(c.ctx, c.f32({ 8, 3, 2, 1 }), c.f32({ 7, 5, 1, 1 }), c.t(ZARN_TYPE_I32, { 3, 2, 1, 1 })); },
      "a->ne[0] == b->ne[0]" },
    { "add_id ids per row",
      [](ops_ctx & c) { zarn_add_id(c.ctx, c.f32({ 8, 3, 2, 1 }), c.f32({ 8, 5, 1, 1 }), c.t(ZARN_TYPE_I32, { 2, 2, 1, 1 })); },
      "a->ne[1] == ids->ne[0]" },
    { "add_id ids per plane",
      [](ops_ctx & c) { zarn_add_id(c.ctx, c.f32({ 8, 3, 2, 1 }), c.f32({ 8, 5, 1, 1 }), c.t(ZARN_TYPE_I32, { 3, 1, 1, 1 })); },
      "a->ne[2] == ids->ne[1]" },
    { "add_id with i64 ids",
      [](ops_ctx & c) { zarn_add_id(c.ctx, c.f32({ 8, 3, 2, 1 }), c.f32({ 8, 5, 1, 1 }), c.t(ZARN_TYPE_I64, { 3, 2, 1, 1 })); },
      "ids->type == ZARN_TYPE_I32" },
    { "add1 of a vector",
      [](ops_ctx & c) { zarn_add1(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 2, 1, 1, 1 })); }, "zarn_is_scalar(b)" },
    { "add1 into a transposed a",
      [](ops_ctx & c) { zarn_add1_inplace(c.ctx, transposed(c), c.f32({ 1, 1, 1, 1 })); }, "zarn_is_padded_1d(a)" },
    { "acc of more elements than a holds",
      [](ops_ctx & c) { zarn_acc(c.ctx, c.f32({ 4, 1, 1, 1 }), c.f32({ 5, 1, 1, 1 }), 16, 16, 16, 0); },
      "zarn_nelements(b) <= zarn_nelements(a)" },
    { "acc into a transposed a",
      [](ops_ctx & c) { zarn_acc(c.ctx, transposed(c), c.f32({ 2, 1, 1, 1 }), 16, 16, 16, 0); }, "zarn_is_contiguous(a)" },
    { "acc into f16",
      [](ops_ctx & c) { zarn_acc(c.ctx, c.t(F16, { 4, 1, 1, 1 }), c.f32({ 2, 1, 1, 1 }), 8, 8, 8, 0); },
      "a->type == ZARN_TYPE_F32" },
    { "acc of f16",
      [](ops_ctx & c) { zarn_acc_inplace(c.ctx, c.f32({ 4, 1, 1, 1 }), c.t(F16, { 2, 1, 1, 1 }), 16, 16, 16, 0); },
      "b->type == ZARN_TYPE_F32" },
    { "scale of a transposed a",
      [](ops_ctx & c) { zarn_scale(c.ctx, transposed(c), 2.0f); }, "zarn_is_padded_1d(a)" },
    { "scale_bias in place of a transposed a",
      [](ops_ctx & c) { zarn_scale_bias_inplace(c.ctx, transposed(c), 2.0f, 1.0f); }, "zarn_is_padded_1d(a)" },
    { "relu of strided rows", [](ops_ctx & c) { zarn_relu(c.ctx, strided_rows(c)); }, "zarn_is_contiguous_rows(a)" },
    { "unary in place of strided rows",
      [](ops_ctx & c) { zarn_unary_inplace(c.ctx, strided_rows(c), ZARN_UNARY_OP_EXP); }, "zarn_is_contiguous_rows(a)" },
    { "glu of a transposed a", [](ops_ctx & c) { zarn_swiglu(c.ctx, transposed(c)); }, "zarn_is_contiguous_1(a)" },
    { "glu_split with a transposed gate",
      [](ops_ctx & c) { zarn_glu_split(c.ctx, c.f32({ 3, 4, 1, 1 }), transposed(c), ZARN_GLU_OP_REGLU); },
      "zarn_is_contiguous_1(b)" },
    { "glu_split of two shapes",
      [](ops_ctx & c) { zarn_swiglu_split(c.ctx, c.f32({ 8, 3, 1, 1 }), c.f32({ 8, 2, 1, 1 })); }, "zarn_are_same_shape(a, b)" },
    { "glu_split with an f16 gate and an f32 input",
      [](ops_ctx & c) { zarn_glu_split(c.ctx, c.f32({ 8, 3, 1, 1 }), c.t(F16, { 8, 3, 1, 1 }), ZARN_GLU_OP_SWIGLU); },
      "a->type == b->type" },
    { "swiglu_oai checks like glu_split",
      [](ops_ctx & c) { zarn_swiglu_oai(c.ctx, c.f32({ 8, 3, 1, 1 }), c.f32({ 4, 3, 1, 1 }), 1.702f, 7.0f); },
      "zarn_are_same_shape(a, b)" },
};

TEST(ops_arith, preconditions) {
    for (const assert_case & c : k_arith_asserts) {
        check_assert(c);
    }
}

// The slots of ACC are signed 32-bit; a stride or offset past INT32_MAX used to be cut silently,
// so the backend accumulated into the wrong bytes.
TEST(ops_arith, acc_refuses_strides_and_offsets_beyond_32_bits) {
    // 2147483648, one more than INT32_MAX. The cast comes before the shift because a plain int
    // cannot hold the result.
    const size_t big = (size_t) 1 << 31;
    // Each row pushes one argument over the limit and leaves the other three small, so the
    // expected text names that argument. For nb3 the value is 2 to the power 40, whose low 32 bits
    // are all zero: cut to a slot it would read as 0, with nothing to show that it had been too
    // large. That row also takes the in-place form through the same checks.
    const assert_case rows[] = {
        { "nb1", [=](ops_ctx & c) { zarn_acc(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), big, 64, 64, 0); }, "nb1 <= INT32_MAX" },
        { "nb2", [=](ops_ctx & c) { zarn_acc(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), 32, big + 32, 64, 0); }, "nb2 <= INT32_MAX" },
        { "nb3", [=](ops_ctx & c) { zarn_acc_inplace(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), 32, 64, (size_t) 1 << 40, 0); }, "nb3 <= INT32_MAX" },
        { "offset", [=](ops_ctx & c) { zarn_acc(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), 32, 64, 64, big); }, "offset <= INT32_MAX" },
    };
    for (const assert_case & c : rows) {
        check_assert(c);
    }
}

// An in-place node writes into its source: the result views a's own data.
TEST(ops_arith, inplace_result_shares_the_data) {
    // The checks below compare data pointers, so the tensors need real memory. If all pointers
    // were null, the two equalities would hold without proving anything and the inequality would
    // fail.
    ops_ctx c(false);
    zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a");
    zarn_tensor * b = c.f32({ 4, 1, 1, 1 }, "b");
    zarn_tensor * r = zarn_mul_inplace(c.ctx, a, b);
    EXPECT_EQ(r->data, a->data);
    // The counterpart: the copying form must get memory of its own, or a would be overwritten by
    // its result.
    EXPECT_NE(zarn_mul(c.ctx, a, b)->data, a->data);
    // Clamp shares a's data although its name does not say so, so a caller who still needs the
    // unclamped values has to copy them first.
    EXPECT_EQ(zarn_clamp(c.ctx, a, 0.0f, 1.0f)->data, a->data);
}

} // namespace
