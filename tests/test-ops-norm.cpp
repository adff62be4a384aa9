// Normalisation, softmax and rotary-embedding constructors: node tables and assertion texts.

#include "fixtures/ops-constructors.h"

#include <cmath>

using namespace ops_test;

namespace {

// Checks the graph nodes built by the normalisation, softmax and rotary-embedding constructors,
// and the conditions that stop bad calls. In the node tables a lambda fills the source list s,
// builds the node from it, and the row states the expected operation, type, shape, in-place flag
// and slots. The abort table needs no source list, since its calls are meant to stop before there
// is a node to look at. Small helpers build the ROPE inputs and expected slots, so the literals in
// the calls and in the helpers have to change together. The last two tests stand outside the
// tables because they look at a changed node or at computed numbers.
const float k_eps = 1e-5f;

// A rotary-embedding input of 7 tokens and its positions.
zarn_tensor * rope_a(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F32, { 128, 32, 7 }, "q"); }
// The caller gives n because the count depends on the mode: 7 for one position per token, 28 = 4 *
// 7 when the mode has the bit 8, as in 8 and 40 = 32 + 8.
zarn_tensor * rope_pos(zarn_context * ctx, int64_t n) { return mk(ctx, ZARN_TYPE_I32, { n }, "pos"); }

// Slots of a ROPE node built with the defaults of zarn_rope.
slots_t rope_default_slots(int n_dims, int mode) {
    // Pairs are slot index and 32-bit value, so float settings go through f32. Settings that are
    // zero are left out of these lists, here and in the tables.
    return { { 1, n_dims }, { 2, mode }, { 5, f32(10000.0f) }, { 6, f32(1.0f) }, { 8, f32(1.0f) } };
}

// Slots of the YaRN-configured ROPE nodes below.
slots_t rope_ext_slots(int mode) {
    // Slots 4 to 10 follow the order of the arguments after mode in the zarn_rope_ext calls: 4096,
    // 500000, 0.25, 1, 1.1, 32, 1. A changed literal in one of those calls needs the same change
    // here.
    return { { 1, 128 }, { 2, mode }, { 4, 4096 }, { 5, f32(500000.0f) }, { 6, f32(0.25f) },
             { 7, f32(1.0f) }, { 8, f32(1.1f) }, { 9, f32(32.0f) }, { 10, f32(1.0f) } };
}

// s is taken by value, so the list passed in stays as it was and the extended copy is returned.
slots_t with(slots_t s, std::initializer_list<std::pair<int, int32_t>> more) {
    // Pairs are appended, not merged: an index that s already holds would then appear twice, so
    // pass only new ones such as 11 to 13.
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

// At namespace scope the lambdas can use it without a capture. The sections add up to 16 + 24 + 24
// = 64, half of the 128 rotated dims. The expected lists name the first three in slots 11 to 13
// and leave out the trailing 0.
int g_sections[4] = { 16, 24, 24, 0 };

// The flag after the shape is true for the in-place forms, whose result is a view of the first
// source. Shapes given with fewer than four dims are expected back filled up with ones, so { 8, 3
// } becomes { 8, 3, 1, 1 }. Epsilon sits in slot 0 except for group norm, where the group count
// takes slot 0 and epsilon moves to slot 1.
const node_case k_norm_cases[] = {
    { "norm copies a",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 8, 3 }) }; return zarn_norm(ctx, s[0], k_eps); },
      ZARN_OP_NORM, ZARN_TYPE_F32, { 8, 3, 1, 1 }, false, { { 0, f32(k_eps) } } },
    { "norm in place views a",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 8, 3 }) }; return zarn_norm_inplace(ctx, s[0], k_eps); },
      ZARN_OP_NORM, ZARN_TYPE_F32, { 8, 3, 1, 1 }, true, { { 0, f32(k_eps) } } },
    { "rms norm keeps a's type",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F16, { 8, 3, 2 }) }; return zarn_rms_norm(ctx, s[0], 1e-6f); },
      ZARN_OP_RMS_NORM, ZARN_TYPE_F16, { 8, 3, 2, 1 }, false, { { 0, f32(1e-6f) } } },
    { "rms norm in place",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 8 }) }; return zarn_rms_norm_inplace(ctx, s[0], 1e-6f); },
      ZARN_OP_RMS_NORM, ZARN_TYPE_F32, { 8, 1, 1, 1 }, true, { { 0, f32(1e-6f) } } },
    { "rms norm gradient: arriving gradient, then forward input",
      [](zarn_context * ctx, srcs_t & s) {
          // Both tensors have the shape [8, 3], so the shape of the result cannot reveal a swapped
          // pair; the order in s is what tells them apart.
          s = { mk(ctx, ZARN_TYPE_F32, { 8, 3 }, "dy"), mk(ctx, ZARN_TYPE_F32, { 8, 3 }, "x") };
          return zarn_rms_norm_back(ctx, s[0], s[1], k_eps); },
      ZARN_OP_RMS_NORM_BACK, ZARN_TYPE_F32, { 8, 3, 1, 1 }, false, { { 0, f32(k_eps) } } },
    { "group norm stores the group count before eps",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 4, 4, 32 }) }; return zarn_group_norm(ctx, s[0], 8, k_eps); },
      ZARN_OP_GROUP_NORM, ZARN_TYPE_F32, { 4, 4, 32, 1 }, false, { { 0, 8 }, { 1, f32(k_eps) } } },
    { "group norm in place",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 4, 4, 32 }) }; return zarn_group_norm_inplace(ctx, s[0], 32, k_eps); },
      ZARN_OP_GROUP_NORM, ZARN_TYPE_F32, { 4, 4, 32, 1 }, true, { { 0, 32 }, { 1, f32(k_eps) } } },
    { "l2 norm",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 16, 2 }) }; return zarn_l2_norm(ctx, s[0], 1e-12f); },
      ZARN_OP_L2_NORM, ZARN_TYPE_F32, { 16, 2, 1, 1 }, false, { { 0, f32(1e-12f) } } },
    { "l2 norm in place",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 16, 2 }) }; return zarn_l2_norm_inplace(ctx, s[0], 1e-12f); },
      ZARN_OP_L2_NORM, ZARN_TYPE_F32, { 16, 2, 1, 1 }, true, { { 0, f32(1e-12f) } } },
};

// Slot 0 holds the scale and slot 1 the ALiBi bias. A bias of 0 is not listed, so rows with one
// entry are those without a bias.
const node_case k_soft_max_cases[] = {
    { "plain softmax: scale 1, no bias, no mask",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 }) }; return zarn_soft_max(ctx, s[0]); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 4, 1 }, false, { { 0, f32(1.0f) } } },
    { "plain softmax in place",
      [](zarn_context * ctx, srcs_t & s) { s = { mk(ctx, ZARN_TYPE_F32, { 32, 7 }) }; return zarn_soft_max_inplace(ctx, s[0]); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 1, 1 }, true, { { 0, f32(1.0f) } } },
    { "f16 mask with more rows than a, ALiBi on",
      [](zarn_context * ctx, srcs_t & s) {
          // The mask may have more rows than a, 32 >= 7, but its row length must equal a's 32. Its
          // dim 2 of 1 is reused for the 4 heads, and the bias of 8 is allowed because a mask is
          // present.
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 }), mk(ctx, ZARN_TYPE_F16, { 32, 32 }, "mask") };
          return zarn_soft_max_ext(ctx, s[0], s[1], 0.125f, 8.0f); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 4, 1 }, false, { { 0, f32(0.125f) }, { 1, f32(8.0f) } } },
    { "f32 mask broadcast over heads and sequences",
      [](zarn_context * ctx, srcs_t & s) {
          // Broadcasting needs whole multiples in both outer dims: 4 % 2 == 0 heads and 6 % 3 == 0
          // sequences.
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7, 4, 6 }), mk(ctx, ZARN_TYPE_F32, { 32, 7, 2, 3 }, "mask") };
          return zarn_soft_max_ext(ctx, s[0], s[1], 0.5f, 0.0f); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 4, 6 }, false, { { 0, f32(0.5f) } } },
    { "no mask and no bias is accepted",
      [](zarn_context * ctx, srcs_t & s) {
          // s holds just the input, as a null mask is no source. That is accepted only while the
          // bias is 0; the abort table has the same call with a bias of 8.
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7 }) };
          return zarn_soft_max_ext(ctx, s[0], nullptr, 2.0f, 0.0f); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 1, 1 }, false, { { 0, f32(2.0f) } } },
    { "masked softmax in place",
      [](zarn_context * ctx, srcs_t & s) {
          // The view is of a, the first source, so the F16 mask has no influence on the F32 result
          // type.
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7 }), mk(ctx, ZARN_TYPE_F16, { 32, 7 }, "mask") };
          return zarn_soft_max_ext_inplace(ctx, s[0], s[1], 1.0f, 0.0f); },
      ZARN_OP_SOFT_MAX, ZARN_TYPE_F32, { 32, 7, 1, 1 }, true, { { 0, f32(1.0f) } } },
    { "softmax gradient is not checked",
      [](zarn_context * ctx, srcs_t & s) {
          // y differs from dy in both type and shape on purpose: [3] in F16 against [32, 7] in
          // F32. The node is still built and takes its type and shape from dy.
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7 }, "dy"), mk(ctx, ZARN_TYPE_F16, { 3 }, "y") };
          return zarn_soft_max_ext_back(ctx, s[0], s[1], 0.25f, 4.0f); },
      ZARN_OP_SOFT_MAX_BACK, ZARN_TYPE_F32, { 32, 7, 1, 1 }, false, { { 0, f32(0.25f) }, { 1, f32(4.0f) } } },
    { "softmax gradient in place",
      [](zarn_context * ctx, srcs_t & s) {
          s = { mk(ctx, ZARN_TYPE_F32, { 32, 7 }, "dy"), mk(ctx, ZARN_TYPE_F32, { 32, 7 }, "y") };
          return zarn_soft_max_ext_back_inplace(ctx, s[0], s[1], 1.0f, 0.0f); },
      ZARN_OP_SOFT_MAX_BACK, ZARN_TYPE_F32, { 32, 7, 1, 1 }, true, { { 0, f32(1.0f) } } },
};

// The result always has the type and shape of the first source. Token count is its dim 2, and the
// number of positions is checked against that.
const node_case k_rope_cases[] = {
    { "defaults of zarn_rope",
      [](zarn_context * ctx, srcs_t & s) { s = { rope_a(ctx), rope_pos(ctx, 7) }; return zarn_rope(ctx, s[0], s[1], 128, 0); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_default_slots(128, 0) },
    { "neox mode 2 is accepted",
      [](zarn_context * ctx, srcs_t & s) { s = { rope_a(ctx), rope_pos(ctx, 7) }; return zarn_rope(ctx, s[0], s[1], 64, 2); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_default_slots(64, 2) },
    { "in place on f16 data",
      [](zarn_context * ctx, srcs_t & s) {
          // Positions are made for 3 tokens to match dim 2 of this smaller input. The F16 type has
          // to carry over to the node, since the result is a view of it.
          s = { mk(ctx, ZARN_TYPE_F16, { 64, 8, 3 }, "k"), rope_pos(ctx, 3) };
          return zarn_rope_inplace(ctx, s[0], s[1], 64, 2); },
      ZARN_OP_ROPE, ZARN_TYPE_F16, { 64, 8, 3, 1 }, true, rope_default_slots(64, 2) },
    { "YaRN settings and 64 frequency factors for 128 dims",
      [](zarn_context * ctx, srcs_t & s) {
          // 64 is the smallest accepted count of factors, as the check asks for at least n_dims /
          // 2 = 128 / 2.
          s = { rope_a(ctx), rope_pos(ctx, 7), mk(ctx, ZARN_TYPE_F32, { 64 }, "freq") };
          return zarn_rope_ext(ctx, s[0], s[1], s[2], 128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_ext_slots(2) },
    { "extended form in place without factors",
      [](zarn_context * ctx, srcs_t & s) {
          // With nullptr for the factors, s lists only the input and the positions, and the slots
          // equal those of the call with factors apart from the mode.
          s = { rope_a(ctx), rope_pos(ctx, 7) };
          return zarn_rope_ext_inplace(ctx, s[0], s[1], nullptr, 128, 0, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, true, rope_ext_slots(0) },
    { "multi-section mode stores its sections and takes four positions per token",
      [](zarn_context * ctx, srcs_t & s) {
          // Mode 8 needs 4 * 7 = 28 positions; with 7 the call would stop, as a row of the abort
          // table shows.
          s = { rope_a(ctx), rope_pos(ctx, 28) };
          return zarn_rope_multi(ctx, s[0], s[1], nullptr, 128, g_sections, 8, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false,
      with(rope_ext_slots(8), { { 11, 16 }, { 12, 24 }, { 13, 24 } }) },
    { "interleaved multi-section mode 40 in place",
      [](zarn_context * ctx, srcs_t & s) {
          // 40 & 8 is non-zero, so mode 40 follows the same rules as mode 8: 28 positions and
          // sections in slots 11 to 13. Only the mode in slot 2 differs.
          s = { rope_a(ctx), rope_pos(ctx, 28) };
          return zarn_rope_multi_inplace(ctx, s[0], s[1], nullptr, 128, g_sections, 40, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, true,
      with(rope_ext_slots(40), { { 11, 16 }, { 12, 24 }, { 13, 24 } }) },
    { "sections given without the multi-section bit are not stored",
      [](zarn_context * ctx, srcs_t & s) {
          // Mode 2 lacks the bit 8, so one position per token is right even through
          // zarn_rope_multi, and the expected list has no slots 11 to 13 although g_sections is
          // passed.
          s = { rope_a(ctx), rope_pos(ctx, 7) };
          return zarn_rope_multi(ctx, s[0], s[1], nullptr, 128, g_sections, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_ext_slots(2) },
    { "multi-section mode through zarn_rope_ext stores zero sections",
      [](zarn_context * ctx, srcs_t & s) {
          // zarn_rope_ext has no parameter for sections, but the bit 8 in the mode still demands
          // 28 positions. The two rules are separate: the mode decides the position count, the
          // call decides whether there are sections to store.
          s = { rope_a(ctx), rope_pos(ctx, 28) };
          return zarn_rope_ext(ctx, s[0], s[1], nullptr, 128, 8, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_ext_slots(8) },
    { "custom form has no factors",
      [](zarn_context * ctx, srcs_t & s) {
          // zarn_rope_custom takes no factors argument; otherwise it gets the values of the
          // extended form, hence the same expected slots.
          s = { rope_a(ctx), rope_pos(ctx, 7) };
          return zarn_rope_custom(ctx, s[0], s[1], 128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_ext_slots(2) },
    { "custom form in place",
      [](zarn_context * ctx, srcs_t & s) {
          s = { rope_a(ctx), rope_pos(ctx, 7) };
          return zarn_rope_custom_inplace(ctx, s[0], s[1], 128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE, ZARN_TYPE_F32, { 128, 32, 7, 1 }, true, rope_ext_slots(2) },
    { "gradient keeps the slots of the matching ROPE node",
      [](zarn_context * ctx, srcs_t & s) {
          // The arguments equal those of the zarn_rope_ext row with factors, so the slots must
          // match too and only the operation changes to ROPE_BACK. A gradient with other slots
          // would not undo the same rotation.
          s = { rope_a(ctx), rope_pos(ctx, 7), mk(ctx, ZARN_TYPE_F32, { 64 }, "freq") };
          return zarn_rope_ext_back(ctx, s[0], s[1], s[2], 128, 2, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE_BACK, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, rope_ext_slots(2) },
    { "multi-section gradient",
      [](zarn_context * ctx, srcs_t & s) {
          // The position rule holds for the gradient as well: mode 8 with 7 tokens takes 28
          // positions, and the sections land in the same slots as in the forward node.
          s = { rope_a(ctx), rope_pos(ctx, 28) };
          return zarn_rope_multi_back(ctx, s[0], s[1], nullptr, 128, g_sections, 8, 4096, 500000.0f, 0.25f, 1.0f, 1.1f, 32.0f, 1.0f); },
      ZARN_OP_ROPE_BACK, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false,
      with(rope_ext_slots(8), { { 11, 16 }, { 12, 24 }, { 13, 24 } }) },
};

// The last field is the text of the failing condition, written with the library's own parameter
// names: a, b and c are input, positions and factors in the rope calls. Where several conditions
// could fail, the first one checked counts. A mask with dim 2 of 0 must be caught by the "> 0"
// condition, because 3 % 0 in the divisibility check after it is undefined in C++. Mode 3 fails
// like mode 1, since 3 & 1 is 1.
const abort_case k_abort_cases[] = {
    { "softmax of a non-contiguous input",
      [](zarn_context * ctx) { zarn_soft_max(ctx, gapped(ctx, ZARN_TYPE_F32, { 32, 7 })); },
      "zarn_is_contiguous(a)" },
    { "integer mask",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7 }), mk(ctx, ZARN_TYPE_I32, { 32, 7 }), 1.0f, 0.0f); },
      "mask->type == ZARN_TYPE_F16 || mask->type == ZARN_TYPE_F32" },
    { "non-contiguous mask",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7 }), gapped(ctx, ZARN_TYPE_F32, { 32, 7 }), 1.0f, 0.0f); },
      "zarn_is_contiguous(mask)" },
    { "mask row of another length",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7 }), mk(ctx, ZARN_TYPE_F16, { 16, 7 }), 1.0f, 0.0f); },
      "mask->ne[0] == a->ne[0]" },
    { "mask of 6 rows for 7 rows",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7 }), mk(ctx, ZARN_TYPE_F16, { 32, 6 }), 1.0f, 0.0f); },
      "mask->ne[1] >= a->ne[1]" },
    { "mask without heads stops before the broadcast divides by zero",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 3 }), mk(ctx, ZARN_TYPE_F16, { 32, 7, 0 }), 1.0f, 0.0f); },
      "mask->ne[2] > 0 && mask->ne[3] > 0" },
    { "mask without sequences stops before the broadcast divides by zero",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 1, 3 }), mk(ctx, ZARN_TYPE_F16, { 32, 7, 1, 0 }), 1.0f, 0.0f); },
      "mask->ne[2] > 0 && mask->ne[3] > 0" },
    { "mask heads that do not divide a's heads",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 3 }), mk(ctx, ZARN_TYPE_F16, { 32, 7, 2 }), 1.0f, 0.0f); },
      "a->ne[2]%mask->ne[2] == 0" },
    { "mask sequences that do not divide a's sequences",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 1, 3 }), mk(ctx, ZARN_TYPE_F16, { 32, 7, 1, 2 }), 1.0f, 0.0f); },
      "a->ne[3]%mask->ne[3] == 0" },
    { "ALiBi without a mask",
      [](zarn_context * ctx) { zarn_soft_max_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7 }), nullptr, 1.0f, 8.0f); },
      "mask" },
    { "sinks on a node that is no softmax",
      [](zarn_context * ctx) { zarn_soft_max_add_sinks(zarn_norm(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 }), k_eps), mk(ctx, ZARN_TYPE_F32, { 4 })); },
      "a->op == ZARN_OP_SOFT_MAX" },
    { "sinks added twice",
      [](zarn_context * ctx) {
          // The node is kept in a variable because both calls have to work on the same one.
          zarn_tensor * sm = zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 }));
          // This call must pass: 4 sinks fit the 4 heads in dim 2. It fills src[2], which is what
          // makes the next call stop.
          zarn_soft_max_add_sinks(sm, mk(ctx, ZARN_TYPE_F32, { 4 }));
          zarn_soft_max_add_sinks(sm, mk(ctx, ZARN_TYPE_F32, { 4 })); },
      "a->src[2] == NULL" },
    { "one sink short of the head count",
      [](zarn_context * ctx) { zarn_soft_max_add_sinks(zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 })), mk(ctx, ZARN_TYPE_F32, { 3 })); },
      "a->src[0]->ne[2] == sinks->ne[0]" },
    { "f16 sinks",
      [](zarn_context * ctx) { zarn_soft_max_add_sinks(zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 32, 7, 4 })), mk(ctx, ZARN_TYPE_F16, { 4 })); },
      "sinks->type == ZARN_TYPE_F32" },
    { "rope mode 1",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), rope_pos(ctx, 7), 128, 1); },
      "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"" },
    { "rope mode 3",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), rope_pos(ctx, 7), 128, 3); },
      "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"" },
    { "positions as a matrix",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), mk(ctx, ZARN_TYPE_I32, { 7, 2 }), 128, 0); },
      "zarn_is_vector(b)" },
    { "f32 positions",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), mk(ctx, ZARN_TYPE_F32, { 7 }), 128, 0); },
      "b->type == ZARN_TYPE_I32" },
    { "multi-section mode with one position per token",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), rope_pos(ctx, 7), 128, 8); },
      "a->ne[2] * 4 == b->ne[0]" },
    { "one position too few",
      [](zarn_context * ctx) { zarn_rope(ctx, rope_a(ctx), rope_pos(ctx, 6), 128, 0); },
      "a->ne[2] == b->ne[0]" },
    { "f16 frequency factors",
      [](zarn_context * ctx) {
          // The count of 64 is enough for 128 dims, which leaves the F16 type as the only thing
          // wrong.
          zarn_rope_ext(ctx, rope_a(ctx), rope_pos(ctx, 7), mk(ctx, ZARN_TYPE_F16, { 64 }), 128, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); },
      "c->type == ZARN_TYPE_F32" },
    { "63 frequency factors for 128 dims",
      [](zarn_context * ctx) {
          // 63 is one short of 128 / 2 = 64, the closest failing value to the accepted count in
          // k_rope_cases.
          zarn_rope_ext(ctx, rope_a(ctx), rope_pos(ctx, 7), mk(ctx, ZARN_TYPE_F32, { 63 }), 128, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f); },
      "c->ne[0] >= n_dims / 2" },
};

} // namespace

TEST(ops_norm, normalisation_nodes) {
    for (const node_case & c : k_norm_cases) check_node_case(c);
}

TEST(ops_norm, softmax_nodes) {
    for (const node_case & c : k_soft_max_cases) check_node_case(c);
}

TEST(ops_norm, rope_nodes) {
    for (const node_case & c : k_rope_cases) check_node_case(c);
}

TEST(ops_norm, failed_checks_stop_with_their_condition) {
    for (const abort_case & c : k_abort_cases) check_abort_case(c);
}

// Sinks are set on a finished node and change it in place, so this test reads src[2] directly
// after each call.
TEST(ops_norm, sinks_are_attached_and_cleared) {
    ops_ctx h;
    // Dim 2 is the head count, 4, and must equal the length of the sinks made next.
    zarn_tensor * sm    = zarn_soft_max(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { 32, 7, 4 }));
    zarn_tensor * sinks = mk(h.ctx, ZARN_TYPE_F32, { 4 }, "sinks");

    // The softmax was built without a mask, yet the sinks go to src[2] and do not move up to a
    // lower index.
    zarn_soft_max_add_sinks(sm, sinks);
    EXPECT_EQ(sm->src[2], sinks);

    // Passing null empties the slot again. Since sinks cannot be added over existing ones, this is
    // the step needed before attaching others.
    zarn_soft_max_add_sinks(sm, nullptr);
    EXPECT_EQ(sm->src[2], nullptr);

    // clearing checks nothing, not even the operation
    zarn_tensor * other = zarn_norm(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { 8 }), k_eps);
    // Set by hand, because zarn_soft_max_add_sinks with real sinks would stop on a NORM node.
    // Without a value here the check after the call would prove nothing.
    other->src[2] = sinks;
    zarn_soft_max_add_sinks(other, nullptr);
    EXPECT_EQ(other->src[2], nullptr);
}

// Finds the range of dims between two rotation counts. The expected values fit corr(r) = n_dims *
// ln(n_ctx_orig / (2 * pi * r)) / (2 * ln(freq_base)), with the start rounded down and the end
// rounded up, then limited to 0 and n_dims - 1. In the first case 20.94 gives 20 and 45.03 gives
// 46.
TEST(ops_norm, yarn_corr_dims) {
    // dim0 and dim1 are the expected start and end; why holds the unrounded numbers behind them.
    struct yarn_case { int n_dims; int n_ctx_orig; float freq_base; float dim0; float dim1; const char * why; };
    const yarn_case cases[] = {
        { 128, 4096, 10000.0f, 20.0f,  46.0f, "corr(32) ~ 20.94, corr(1) ~ 45.03" },
        { 128, 4096,    10.0f, 83.0f, 127.0f, "corr(1) ~ 180.1 is cut to n_dims - 1" },
        { 128,   16, 10000.0f,  0.0f,   7.0f, "negative corr(32) becomes 0" },
    };
    for (const yarn_case & c : cases) {
        // Adds the reason to any failure message of this round, which would otherwise not tell
        // which case failed.
        SCOPED_TRACE(c.why);
        // All expected results are 0 or more, so an entry the function does not write stays at -1
        // and fails the comparison.
        float dims[2] = { -1.0f, -1.0f };
        // 32 rotations give the start and 1 gives the end, because corr falls as the rotation
        // count grows.
        zarn_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.freq_base, 32.0f, 1.0f, dims);
        // Exact comparison of floats works here because rounding and limiting leave small whole
        // numbers, which a float holds exactly.
        EXPECT_EQ(dims[0], c.dim0);
        EXPECT_EQ(dims[1], c.dim1);
    }

    // a start that is not a number is kept, not clamped to 0
    float dims[2];
    // The logarithm of a negative base is NaN, and so is everything computed from it. Comparisons
    // with NaN are false, so the result depends on how the lower limit is written; std::fmax(0,
    // NaN), for instance, would return 0 and break this expectation.
    zarn_rope_yarn_corr_dims(128, 4096, -1.0f, 32.0f, 1.0f, dims);
    // NaN is not equal to itself, so EXPECT_EQ could not be used for this.
    EXPECT_TRUE(std::isnan(dims[0]));
}
