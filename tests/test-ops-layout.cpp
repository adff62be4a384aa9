// Constructors of copies, reshapes, views, permutations, strided writes, row gathers and causal masks.

#include "fixtures/ops-constructors.h"

using namespace ops_test;

namespace {

constexpr zarn_type F32 = ZARN_TYPE_F32;
constexpr zarn_type F16 = ZARN_TYPE_F16;
constexpr zarn_type I32 = ZARN_TYPE_I32;
constexpr zarn_type I64 = ZARN_TYPE_I64;

// A non-contiguous tensor made by hand, so that no TRANSPOSE node takes part. F32 [4, 3] starts
// with strides 4, 16, 48, 48 and ends as [3, 4] with strides 16, 4, 48, 48. The cont case and the
// contiguity asserts rely on it.
zarn_tensor * transposed(ops_ctx & c, std::array<int64_t, 4> ne) {
    zarn_tensor * t = c.f32(ne, "t");
    // Sizes and strides have to be exchanged together. Element (i, j) of the result is then
    // element (j, i) of the original, at the same address.
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    return t;
}

// A row holds a title, the builder, then the expected op, type, four sizes, parameter slots and
// result name. The builder returns the node, its sources in slot order and, for a node that shares
// storage, the tensor owning that storage and the byte offset into it. Leaving out the owner marks
// a node with storage of its own.
const built_node_case k_layout_nodes[] = {
    { "cpy into an unnamed b is named after a",
      [](ops_ctx & c) {
          // Six elements go into a [3, 2] destination. Only the element counts must agree; the
          // result takes type and shape from b.
          zarn_tensor * a = c.f32({ 6, 1, 1, 1 }, "a");
          // Left unnamed on purpose, since the result's name depends on whether b has one. The
          // next row gives b a name.
          zarn_tensor * b = c.t(F16, { 3, 2, 1, 1 });
          // The owner is b, not a: the node stands for the destination after the copy.
          return built{ zarn_cpy(c.ctx, a, b), { a, b }, b };
      },
      ZARN_OP_CPY, F16, { 3, 2, 1, 1 }, {}, "a (copy)" },
    { "cpy into b named dst",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 6, 1, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 2, 3, 1, 1 }, "dst");
          return built{ zarn_cpy(c.ctx, a, b), { a, b }, b };
      },
      ZARN_OP_CPY, F32, { 2, 3, 1, 1 }, {}, "dst (copy of a)" },
    { "cast's copy destination is the result itself",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 4, 3, 2, 1 }, "a");
          zarn_tensor * r = zarn_cast(c.ctx, a, F16);
          // The node is listed as its own second source. Code that walks sources has to cope with
          // a node that points to itself.
          return built{ r, { a, r } };
      },
      ZARN_OP_CPY, F16, { 4, 3, 2, 1 }, {}, "a (copy)" },
    { "cont keeps the sizes",
      [](ops_ctx & c) {
          // The helper turns [4, 3] into [3, 4] with strides that are not packed. The constructor
          // keeps those sizes and makes a new tensor, so no owner is given.
          zarn_tensor * a = transposed(c, { 4, 3, 1, 1 });
          return built{ zarn_cont(c.ctx, a), { a } };
      },
      ZARN_OP_CONT, F32, { 3, 4, 1, 1 }, {}, "t (cont)" },
    { "cont_1d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 3, 1, 1 }, "a"); return built{ zarn_cont_1d(c.ctx, a, 12), { a } }; },
      ZARN_OP_CONT, F32, { 12, 1, 1, 1 }, {}, "a (cont)" },
    { "cont_2d (a, 3, 4) of 12 elements",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 12, 1, 1, 1 }, "a"); return built{ zarn_cont_2d(c.ctx, a, 3, 4), { a } }; },
      ZARN_OP_CONT, F32, { 3, 4, 1, 1 }, {}, "a (cont)" },
    { "cont_3d",
      [](ops_ctx & c) { zarn_tensor * a = c.t(F16, { 12, 1, 1, 1 }, "a"); return built{ zarn_cont_3d(c.ctx, a, 2, 3, 2), { a } }; },
      ZARN_OP_CONT, F16, { 2, 3, 2, 1 }, {}, "a (cont)" },
    { "cont_4d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 24, 1, 1, 1 }, "a"); return built{ zarn_cont_4d(c.ctx, a, 2, 3, 2, 2), { a } }; },
      ZARN_OP_CONT, F32, { 2, 3, 2, 2 }, {}, "a (cont)" },
    { "reshape to b's sizes",
      [](ops_ctx & c) {
          // Both shapes hold 24 elements: 4 * 6 and 2 * 3 * 4.
          zarn_tensor * a = c.f32({ 4, 6, 1, 1 }, "a");
          // The I32 type shows that only the sizes of b are used: the result stays F32, and b does
          // not appear among the sources.
          zarn_tensor * b = c.t(I32, { 2, 3, 4, 1 }, "b");
          return built{ zarn_reshape(c.ctx, a, b), { a }, a };
      },
      ZARN_OP_RESHAPE, F32, { 2, 3, 4, 1 }, {}, "a (reshaped)" },
    { "reshape_1d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 6, 1, 1 }, "a"); return built{ zarn_reshape_1d(c.ctx, a, 24), { a }, a }; },
      ZARN_OP_RESHAPE, F32, { 24, 1, 1, 1 }, {}, "a (reshaped)" },
    { "reshape_2d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 24, 1, 1, 1 }, "a"); return built{ zarn_reshape_2d(c.ctx, a, 8, 3), { a }, a }; },
      ZARN_OP_RESHAPE, F32, { 8, 3, 1, 1 }, {}, "a (reshaped)" },
    { "reshape_3d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 24, 1, 1, 1 }, "a"); return built{ zarn_reshape_3d(c.ctx, a, 2, 3, 4), { a }, a }; },
      ZARN_OP_RESHAPE, F32, { 2, 3, 4, 1 }, {}, "a (reshaped)" },
    { "reshape_4d",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 24, 1, 1, 1 }, "a"); return built{ zarn_reshape_4d(c.ctx, a, 2, 3, 2, 2), { a }, a }; },
      ZARN_OP_RESHAPE, F32, { 2, 3, 2, 2 }, {}, "a (reshaped)" },
    { "reshape of a view records the storage owner and the offset",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 16, 1, 1, 1 }, "a");
          // Eight floats from byte 16, so the view covers bytes 16 to 47 of a's 64.
          zarn_tensor * v = zarn_view_1d(c.ctx, a, 8, 16);
          // The source is the view, but the owner is a, with the offset counted from the start of
          // a. Chains of views are flattened, so the owner is never itself a view here.
          built r{ zarn_reshape_2d(c.ctx, v, 4, 2), { v }, a, 16 };
          return r;
      },
      ZARN_OP_RESHAPE, F32, { 4, 2, 1, 1 }, {}, "a (view) (reshaped)" },
    { "view_1d stores the offset in slots 0 and 1",
      [](ops_ctx & c) {
          // Four floats from byte 8 end at byte 24 of 64. The offset is a 64-bit value spread over
          // two slots; a small one leaves the high slot at zero.
          zarn_tensor * a = c.f32({ 16, 1, 1, 1 }, "a");
          return built{ zarn_view_1d(c.ctx, a, 4, 8), { a }, a, 8 };
      },
      ZARN_OP_VIEW, F32, { 4, 1, 1, 1 }, { si(0, 8) }, "a (view)" },
    { "an offset past 4 GiB fills the high slot",
      [](ops_ctx & c) {
          // One-byte elements make the source 2^33 bytes long, so that an offset beyond 2^32 is
          // still inside it. The shift needs the 64-bit cast because the count exceeds the width
          // of int.
          zarn_tensor * a = c.t(ZARN_TYPE_I8, { ((int64_t) 1 << 33), 1, 1, 1 }, "a");
          // In 32-bit halves this is 12 in the low word and 1 in the high word, the two slot
          // values expected below. Storing only one word would lose 4 GiB of the offset.
          const size_t offs = ((size_t) 1 << 32) + 12;
          return built{ zarn_view_1d(c.ctx, a, 4, offs), { a }, a, offs };
      },
      ZARN_OP_VIEW, ZARN_TYPE_I8, { 4, 1, 1, 1 }, { si(0, 12), si(1, 1) }, "a (view)" },
    { "view_4d",
      [](ops_ctx & c) {
          // The source has strides 2, 16, 64, 192 and spans 384 bytes. The view reuses those
          // strides with fewer columns and rows and starts at byte 4. Its last element ends at 4 +
          // 6 + 16 + 128 + 192 + 2 = 348.
          zarn_tensor * a = c.t(F16, { 8, 4, 3, 2 }, "a");
          return built{ zarn_view_4d(c.ctx, a, 4, 2, 3, 2, 16, 64, 192, 4), { a }, a, 4 };
      },
      ZARN_OP_VIEW, F16, { 4, 2, 3, 2 }, { si(0, 4) }, "a (view)" },
    { "permute (1, 0, 2, 3) of [2, 3, 4, 5]",
      [](ops_ctx & c) {
          // Exchanging two axes is its own inverse, so this row cannot tell in which direction the
          // axis arguments are read. The next one can.
          zarn_tensor * a = c.f32({ 2, 3, 4, 5 }, "a");
          return built{ zarn_permute(c.ctx, a, 1, 0, 2, 3), { a }, a };
      },
      ZARN_OP_PERMUTE, F32, { 3, 2, 4, 5 }, { si(0, 1), si(1, 0), si(2, 2), si(3, 3) }, "a (permuted)" },
    { "permute (2, 0, 3, 1)",
      [](ops_ctx & c) {
          // Argument i says where dimension i of a goes. Size 2 moves to place 2, size 3 to place
          // 0, size 4 to place 3 and size 5 to place 1, which gives [3, 5, 2, 4]. Reading the
          // arguments the other way round would give [4, 2, 5, 3].
          zarn_tensor * a = c.f32({ 2, 3, 4, 5 }, "a");
          return built{ zarn_permute(c.ctx, a, 2, 0, 3, 1), { a }, a };
      },
      ZARN_OP_PERMUTE, F32, { 3, 5, 2, 4 }, { si(0, 2), si(1, 0), si(2, 3), si(3, 1) }, "a (permuted)" },
    { "transpose",
      [](ops_ctx & c) {
          // Same shape as permute (1, 0, 2, 3), but under its own op and without axes in the
          // slots.
          zarn_tensor * a = c.f32({ 2, 3, 4, 5 }, "a");
          return built{ zarn_transpose(c.ctx, a), { a }, a };
      },
      ZARN_OP_TRANSPOSE, F32, { 3, 2, 4, 5 }, {}, "a (transposed)" },
    { "set stores strides, offset and the in-place flag",
      [](ops_ctx & c) {
          // Rows of a are 32 bytes and its own plane stride is 128. The call passes 64 for that
          // stride, so the row shows that the caller's values are stored as given.
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          // At offset 16 with a row stride of 32, the two rows of b land on bytes 16 to 31 and 48
          // to 63, the right halves of the first two rows of a.
          zarn_tensor * b = c.f32({ 4, 2, 1, 1 }, "b");
          return built{ zarn_set(c.ctx, a, b, 32, 64, 128, 16), { a, b } };
      },
      ZARN_OP_SET, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, 64), si(2, 128), si(3, 16), si(4, 0) }, "" },
    { "set in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 2, 1, 1 }, "b");
          // Two things change against the row before: slot 4 becomes 1 and the result is a view
          // owned by a, which also gives it a name.
          return built{ zarn_set_inplace(c.ctx, a, b, 32, 64, 128, 16), { a, b }, a };
      },
      ZARN_OP_SET, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, 64), si(2, 128), si(3, 16), si(4, 1) }, "a (view)" },
    { "set_1d passes a's strides",
      [](ops_ctx & c) {
          // The strides of this tensor are 32, 128 and 256, all different, so a mix-up between the
          // slots would show.
          zarn_tensor * a = c.f32({ 8, 4, 2, 1 }, "a");
          // Five floats at offset 12 fill bytes 12 to 31, up to the end of the first row.
          zarn_tensor * b = c.f32({ 5, 1, 1, 1 }, "b");
          return built{ zarn_set_1d(c.ctx, a, b, 12), { a, b } };
      },
      ZARN_OP_SET, F32, { 8, 4, 2, 1 }, { si(0, 32), si(1, 128), si(2, 256), si(3, 12) }, "" },
    { "set_1d in place with an offset just below 2^30",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 1, 1, 1, 1 }, "b");
          // The largest multiple of four below the limit of 2^30. The assert table has the other
          // side, where exactly 2^30 is refused.
          return built{ zarn_set_1d_inplace(c.ctx, a, b, (1u << 30) - 4), { a, b }, a };
      },
      ZARN_OP_SET, F32, { 8, 4, 1, 1 }, { si(0, 32), si(1, 128), si(2, 128), si(3, (1 << 30) - 4), si(4, 1) }, "a (view)" },
    { "set_2d takes nb1 and a's outer strides",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 2, 1 }, "a");
          zarn_tensor * b = c.f32({ 2, 2, 1, 1 }, "b");
          // A row stride of 64 skips every second row of a, so the rows of b go to rows 0 and 2,
          // columns 1 and 2. The strides 128 and 256 come from a, since the caller gives only nb1.
          return built{ zarn_set_2d(c.ctx, a, b, 64, 4), { a, b } };
      },
      ZARN_OP_SET, F32, { 8, 4, 2, 1 }, { si(0, 64), si(1, 128), si(2, 256), si(3, 4) }, "" },
    { "set_2d in place",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 2, 1 }, "a");
          zarn_tensor * b = c.f32({ 2, 2, 1, 1 }, "b");
          return built{ zarn_set_2d_inplace(c.ctx, a, b, 64, 4), { a, b }, a };
      },
      ZARN_OP_SET, F32, { 8, 4, 2, 1 }, { si(0, 64), si(1, 128), si(2, 256), si(3, 4), si(4, 1) }, "a (view)" },
    { "set takes strides of exactly INT32_MAX",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 4, 1, 1 }, "a");
          zarn_tensor * b = c.f32({ 4, 1, 1, 1 }, "b");
          // The upper bound is inclusive. The refusing side starts one higher, at 2^31, in
          // set_refuses_strides_beyond_32_bits.
          return built{ zarn_set(c.ctx, a, b, INT32_MAX, INT32_MAX, INT32_MAX, 0), { a, b } };
      },
      ZARN_OP_SET, F32, { 8, 4, 1, 1 }, { si(0, INT32_MAX), si(1, INT32_MAX), si(2, INT32_MAX) }, "" },
    { "get_rows of an f16 [8, 10] matrix is f32",
      [](ops_ctx & c) {
          // The result has a's row length and one row for each index: [8, 5]. Its type is F32 and
          // not that of a.
          zarn_tensor * a = c.t(F16, { 8, 10, 1, 1 }, "a");
          zarn_tensor * b = c.t(I32, { 5, 1, 1, 1 }, "b");
          return built{ zarn_get_rows(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_GET_ROWS, F32, { 8, 5, 1, 1 }, {}, "" },
    { "get_rows of an i32 matrix stays i32",
      [](ops_ctx & c) {
          // The exception to the F32 result: integer rows keep their type.
          zarn_tensor * a = c.t(I32, { 8, 10, 1, 1 }, "a");
          zarn_tensor * b = c.t(I32, { 5, 1, 1, 1 }, "b");
          return built{ zarn_get_rows(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_GET_ROWS, I32, { 8, 5, 1, 1 }, {}, "" },
    { "get_rows per plane of a quantized a",
      [](ops_ctx & c) {
          zarn_tensor * a = c.t(ZARN_TYPE_Q8_0, { 64, 10, 3, 2 }, "a");
          // Indices are given per plane, so b's dims 1 and 2 must equal a's dims 2 and 3, here 3
          // and 2. The result puts the index count between the row length and those planes.
          zarn_tensor * b = c.t(I32, { 5, 3, 2, 1 }, "b");
          return built{ zarn_get_rows(c.ctx, a, b), { a, b } };
      },
      ZARN_OP_GET_ROWS, F32, { 64, 5, 3, 2 }, {}, "" },
    { "get_rows_back takes c's row count; c is not a source",
      [](ops_ctx & c) {
          zarn_tensor * a  = c.f32({ 8, 5, 1, 1 }, "a");
          zarn_tensor * b  = c.t(I32, { 5, 1, 1, 1 }, "b");
          // Called cc because c is the fixture. Its F16 type does not reach the F32 result; it
          // lends only its sizes, so the five gradient rows spread over a result of ten rows.
          zarn_tensor * cc = c.t(F16, { 8, 10, 1, 1 }, "c");
          return built{ zarn_get_rows_back(c.ctx, a, b, cc), { a, b } };
      },
      ZARN_OP_GET_ROWS_BACK, F32, { 8, 10, 1, 1 }, {}, "" },
    { "set_rows with i64 indices and f16 rows; the destination is source 2",
      [](ops_ctx & c) {
          zarn_tensor * a  = c.t(F16, { 8, 10, 2, 1 }, "a");
          zarn_tensor * b  = c.t(F16, { 8, 3, 2, 1 }, "b");
          // A single list of three indices serves both planes of b. That is allowed because 2 is
          // divisible by the index tensor's dim 1, which is 1.
          zarn_tensor * cc = c.t(I64, { 3, 1, 1, 1 }, "c");
          // The source order differs from the argument order: rows, indices, then destination. The
          // result is a view of a, so the write changes a itself.
          return built{ zarn_set_rows(c.ctx, a, b, cc), { b, cc, a }, a };
      },
      ZARN_OP_SET_ROWS, F16, { 8, 10, 2, 1 }, {}, "a (view)" },
    { "set_rows with i32 indices per plane",
      [](ops_ctx & c) {
          zarn_tensor * a  = c.f32({ 8, 10, 4, 1 }, "a");
          zarn_tensor * b  = c.f32({ 8, 3, 4, 1 }, "b");
          // Two index lists for four planes of b. The counts need not be equal, only divide
          // evenly: 4 % 2 == 0.
          zarn_tensor * cc = c.t(I32, { 3, 2, 1, 1 }, "c");
          return built{ zarn_set_rows(c.ctx, a, b, cc), { b, cc, a }, a };
      },
      ZARN_OP_SET_ROWS, F32, { 8, 10, 4, 1 }, {}, "a (view)" },
    { "diag_mask_inf",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 4, 1, 1 }, "a"); return built{ zarn_diag_mask_inf(c.ctx, a, 2), { a } }; },
      ZARN_OP_DIAG_MASK_INF, F32, { 4, 4, 1, 1 }, { si(0, 2) }, "" },
    { "diag_mask_inf in place",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 4, 1, 1 }, "a"); return built{ zarn_diag_mask_inf_inplace(c.ctx, a, 3), { a }, a }; },
      ZARN_OP_DIAG_MASK_INF, F32, { 4, 4, 1, 1 }, { si(0, 3) }, "a (view)" },
    { "diag_mask_zero",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 4, 1, 1 }, "a"); return built{ zarn_diag_mask_zero(c.ctx, a, 1), { a } }; },
      ZARN_OP_DIAG_MASK_ZERO, F32, { 4, 4, 1, 1 }, { si(0, 1) }, "" },
    { "diag_mask_zero in place",
      [](ops_ctx & c) { zarn_tensor * a = c.f32({ 4, 4, 1, 1 }, "a"); return built{ zarn_diag_mask_zero_inplace(c.ctx, a, 0), { a }, a }; },
      ZARN_OP_DIAG_MASK_ZERO, F32, { 4, 4, 1, 1 }, {}, "a (view)" },
};

TEST(ops_layout, nodes) {
    for (const built_node_case & c : k_layout_nodes) {
        check_node(c);
    }
}

// Strides of views, permutations and transpositions, at full 64-bit width.
TEST(ops_layout, view_strides) {
    ops_ctx c;
    // Strides are 4, 64, 768 and 768; the expected values below follow from these.
    zarn_tensor * a   = c.f32({ 16, 12, 1, 1 }, "a");
    // The nested permute below first exchanges dims 2 and 3, giving strides 1, 8, 2^35, 2^23. It
    // then sends dim 1 to place 3, dim 2 to place 1 and dim 3 to place 2, which gives 1, 2^35,
    // 2^23, 8. A stride kept in 32 bits at either step would be lost.
    zarn_tensor * big = c.t(ZARN_TYPE_I8, { 8, 1 << 20, 1 << 12, 1 }, "big"); // nb2 = 2^23, nb3 = 2^35

    struct row { const char * why; zarn_tensor * t; std::array<size_t, 4> nb; };
    // Strides the caller does not pass are packed from the ones before. view_1d of 8 floats gets
    // 32 and not a's 64; view_2d gets 64 * 3 = 192 for both outer strides; view_3d gets 256 * 2 =
    // 512 for the last.
    const row rows[] = {
        { "view_1d packed",                 zarn_view_1d(c.ctx, a, 8, 0),                              { 4, 32, 32, 32 } },
        { "view_2d (a, 4, 3, 64, 0)",       zarn_view_2d(c.ctx, a, 4, 3, 64, 0),                       { 4, 64, 192, 192 } },
        { "view_3d",                        zarn_view_3d(c.ctx, a, 4, 3, 2, 64, 256, 0),               { 4, 64, 256, 512 } },
        { "view_4d",                        zarn_view_4d(c.ctx, a, 4, 2, 2, 2, 64, 128, 256, 0),       { 4, 64, 128, 256 } },
        { "transpose exchanges nb0 and nb1", zarn_transpose(c.ctx, a),                                 { 64, 4, 768, 768 } },
        { "permute carries a stride past 2^31 unchanged",
          zarn_permute(c.ctx, zarn_permute(c.ctx, big, 0, 1, 3, 2), 0, 3, 1, 2),                        { 1, (size_t) 1 << 35, (size_t) 1 << 23, 8 } },
    };
    for (const row & r : rows) {
        // Names the row in a failure message, since all rows share the two lines of the inner
        // loop.
        SCOPED_TRACE(r.why);
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(r.t->nb[d], r.nb[d]) << "nb[" << d << "]";
        }
    }
    // The two constructors record different ops but must describe the same layout. The large
    // tensor makes the comparison cover strides beyond 32 bits.
    zarn_tensor * p = zarn_permute(c.ctx, big, 1, 0, 2, 3);
    zarn_tensor * t = zarn_transpose(c.ctx, big);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(p->ne[d], t->ne[d]);
        EXPECT_EQ(p->nb[d], t->nb[d]);
    }
}

// Arguments are chosen so that the named condition is the one that fails. The transposed reshape
// asks for 6 * 2 = 12 elements, which fits, so only contiguity is left to fail. The 8-float view
// at byte 36 would end at 68 of 64. The six duplicate-axis rows each repeat exactly one pair,
// covering all pairs of four axes. An index tensor with a zero dimension must be refused before
// the divisibility checks, which would otherwise divide by zero.
const assert_case k_layout_asserts[] = {
    { "cpy of 6 into 5 elements",
      [](ops_ctx & c) { zarn_cpy(c.ctx, c.f32({ 6, 1, 1, 1 }), c.f32({ 5, 1, 1, 1 })); }, "zarn_nelements(a) == zarn_nelements(b)" },
    { "cont_2d (a, 3, 4) of 11 elements",
      [](ops_ctx & c) { zarn_cont_2d(c.ctx, c.f32({ 11, 1, 1, 1 }), 3, 4); }, "zarn_nelements(a) == (ne0*ne1*ne2*ne3)" },
    { "cont_1d",
      [](ops_ctx & c) { zarn_cont_1d(c.ctx, c.f32({ 4, 3, 1, 1 }), 11); }, "zarn_nelements(a) == (ne0*ne1*ne2*ne3)" },
    { "reshape_2d of a transposed tensor whose count fits",
      [](ops_ctx & c) { zarn_reshape_2d(c.ctx, transposed(c, { 4, 3, 1, 1 }), 6, 2); }, "zarn_is_contiguous(a)" },
    { "reshape of a transposed tensor",
      [](ops_ctx & c) { zarn_reshape(c.ctx, transposed(c, { 4, 3, 1, 1 }), c.f32({ 12, 1, 1, 1 })); }, "zarn_is_contiguous(a)" },
    { "reshape to another count",
      [](ops_ctx & c) { zarn_reshape(c.ctx, c.f32({ 4, 3, 1, 1 }), c.f32({ 13, 1, 1, 1 })); }, "zarn_nelements(a) == zarn_nelements(b)" },
    { "reshape_1d", [](ops_ctx & c) { zarn_reshape_1d(c.ctx, c.f32({ 4, 3, 1, 1 }), 13); }, "zarn_nelements(a) == ne0" },
    { "reshape_2d", [](ops_ctx & c) { zarn_reshape_2d(c.ctx, c.f32({ 4, 3, 1, 1 }), 5, 2); }, "zarn_nelements(a) == ne0*ne1" },
    { "reshape_3d", [](ops_ctx & c) { zarn_reshape_3d(c.ctx, c.f32({ 4, 3, 1, 1 }), 2, 2, 2); }, "zarn_nelements(a) == ne0*ne1*ne2" },
    { "reshape_4d",
      [](ops_ctx & c) { zarn_reshape_4d(c.ctx, c.f32({ 4, 3, 1, 1 }), 2, 2, 2, 2); }, "zarn_nelements(a) == ne0*ne1*ne2*ne3" },
    { "a view whose packed extent leaves its source",
      [](ops_ctx & c) { zarn_view_1d(c.ctx, c.f32({ 16, 1, 1, 1 }), 8, 36); },
      "view_src == NULL || data_size == 0 || data_size + view_offs <= zarn_nbytes(view_src)" },
    { "permute axis0 4", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 4, 1, 2, 3); }, "axis0 >= 0 && axis0 < ZARN_MAX_DIMS" },
    { "permute axis1 -1", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, -1, 2, 3); }, "axis1 >= 0 && axis1 < ZARN_MAX_DIMS" },
    { "permute axis2 5", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 5, 3); }, "axis2 >= 0 && axis2 < ZARN_MAX_DIMS" },
    { "permute axis3 4", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 2, 4); }, "axis3 >= 0 && axis3 < ZARN_MAX_DIMS" },
    { "permute (0, 0, 2, 3)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 0, 2, 3); }, "axis0 != axis1" },
    { "permute (0, 1, 0, 3)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 0, 3); }, "axis0 != axis2" },
    { "permute (0, 1, 2, 0)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 2, 0); }, "axis0 != axis3" },
    { "permute (0, 1, 1, 3)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 1, 3); }, "axis1 != axis2" },
    { "permute (0, 1, 2, 1)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 2, 1); }, "axis1 != axis3" },
    { "permute (0, 1, 2, 2)", [](ops_ctx & c) { zarn_permute(c.ctx, c.f32({ 2, 3, 4, 5 }), 0, 1, 2, 2); }, "axis2 != axis3" },
    { "set of more elements than a holds",
      [](ops_ctx & c) { zarn_set(c.ctx, c.f32({ 4, 1, 1, 1 }), c.f32({ 5, 1, 1, 1 }), 16, 16, 16, 0); },
      "zarn_nelements(a) >= zarn_nelements(b)" },
    { "set_1d with offset 2^30",
      [](ops_ctx & c) { zarn_set_1d(c.ctx, c.f32({ 4, 1, 1, 1 }), c.f32({ 1, 1, 1, 1 }), 1u << 30); }, "offset < (size_t)(1 << 30)" },
    { "set_2d in place with offset 2^31",
      [](ops_ctx & c) { zarn_set_2d_inplace(c.ctx, c.f32({ 4, 1, 1, 1 }), c.f32({ 1, 1, 1, 1 }), 16, (size_t) 1 << 31); },
      "offset < (size_t)(1 << 30)" },
    { "get_rows with indices per plane that do not match",
      [](ops_ctx & c) { zarn_get_rows(c.ctx, c.f32({ 8, 10, 3, 1 }), c.t(I32, { 5, 2, 1, 1 })); }, "a->ne[2] == b->ne[1]" },
    { "get_rows over dim 3",
      [](ops_ctx & c) { zarn_get_rows(c.ctx, c.f32({ 8, 10, 1, 2 }), c.t(I32, { 5, 1, 1, 1 })); }, "a->ne[3] == b->ne[2]" },
    { "get_rows with 4-d indices",
      [](ops_ctx & c) { zarn_get_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.t(I32, { 5, 1, 1, 2 })); }, "b->ne[3] == 1" },
    { "get_rows with i64 indices",
      [](ops_ctx & c) { zarn_get_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.t(I64, { 5, 1, 1, 1 })); }, "b->type == ZARN_TYPE_I32" },
    { "get_rows_back of a 3-d gradient",
      [](ops_ctx & c) { zarn_get_rows_back(c.ctx, c.f32({ 8, 5, 2, 1 }), c.t(I32, { 5, 1, 1, 1 }), c.f32({ 8, 10, 1, 1 })); },
      "zarn_is_matrix(a) && zarn_is_vector(b) && b->type == ZARN_TYPE_I32" },
    { "get_rows_back with f32 indices",
      [](ops_ctx & c) { zarn_get_rows_back(c.ctx, c.f32({ 8, 5, 1, 1 }), c.f32({ 5, 1, 1, 1 }), c.f32({ 8, 10, 1, 1 })); },
      "zarn_is_matrix(a) && zarn_is_vector(b) && b->type == ZARN_TYPE_I32" },
    { "get_rows_back into rows of another length",
      [](ops_ctx & c) { zarn_get_rows_back(c.ctx, c.f32({ 8, 5, 1, 1 }), c.t(I32, { 5, 1, 1, 1 }), c.f32({ 7, 10, 1, 1 })); },
      "zarn_is_matrix(c) && (a->ne[0] == c->ne[0])" },
    { "set_rows row length",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.f32({ 7, 3, 1, 1 }), c.t(I64, { 3, 1, 1, 1 })); },
      "a->ne[0] == b->ne[0]" },
    { "set_rows planes",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 2, 1 }), c.f32({ 8, 3, 1, 1 }), c.t(I64, { 3, 1, 1, 1 })); },
      "a->ne[2] == b->ne[2]" },
    { "set_rows dim 3",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 2 }), c.f32({ 8, 3, 1, 1 }), c.t(I64, { 3, 1, 1, 1 })); },
      "a->ne[3] == b->ne[3]" },
    { "set_rows index count",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.f32({ 8, 3, 1, 1 }), c.t(I64, { 4, 1, 1, 1 })); },
      "b->ne[1] == c->ne[0]" },
    { "set_rows with an index tensor without rows",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 2, 1 }), c.f32({ 8, 3, 2, 1 }), c.t(I64, { 3, 0, 1, 1 })); },
      "c->ne[1] > 0 && c->ne[2] > 0" },
    { "set_rows index planes that do not divide",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 3, 1 }), c.f32({ 8, 3, 3, 1 }), c.t(I64, { 3, 2, 1, 1 })); },
      "b->ne[2] % c->ne[1] == 0" },
    { "set_rows index dim 3 that does not divide",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 3 }), c.f32({ 8, 3, 1, 3 }), c.t(I64, { 3, 1, 2, 1 })); },
      "b->ne[3] % c->ne[2] == 0" },
    { "set_rows with 4-d indices",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.f32({ 8, 3, 1, 1 }), c.t(I64, { 3, 1, 1, 2 })); },
      "c->ne[3] == 1" },
    { "set_rows of i32 rows",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.t(I32, { 8, 10, 1, 1 }), c.t(I32, { 8, 3, 1, 1 }), c.t(I64, { 3, 1, 1, 1 })); },
      "b->type == ZARN_TYPE_F32 || b->type == ZARN_TYPE_F16" },
    { "set_rows with f32 indices",
      [](ops_ctx & c) { zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), c.f32({ 8, 3, 1, 1 }), c.f32({ 3, 1, 1, 1 })); },
      "c->type == ZARN_TYPE_I64 || c->type == ZARN_TYPE_I32" },
    { "set_rows into strided rows",
      [](ops_ctx & c) {
          zarn_tensor * a = c.f32({ 8, 10, 1, 1 });
          // Places the 4-byte elements 8 bytes apart. The sizes stay valid, so of the rules tested
          // here only the one on contiguous rows is broken.
          a->nb[0] = 8;
          zarn_set_rows(c.ctx, a, c.f32({ 8, 3, 1, 1 }), c.t(I32, { 3, 1, 1, 1 }));
      },
      "zarn_is_contiguous_rows(a)" },
    { "set_rows from strided rows",
      [](ops_ctx & c) {
          zarn_tensor * b = c.f32({ 8, 3, 1, 1 });
          // The same change on the rows being written. The destination stays packed, so the check
          // on a passes and the one on b has to stop the call.
          b->nb[0] = 8;
          zarn_set_rows(c.ctx, c.f32({ 8, 10, 1, 1 }), b, c.t(I32, { 3, 1, 1, 1 }));
      },
      "zarn_is_contiguous_rows(b)" },
};

TEST(ops_layout, preconditions) {
    for (const assert_case & c : k_layout_asserts) {
        check_assert(c);
    }
}

// Tensor creation checks only the packed extent of a view; the caller's strides used to let a view
// reach bytes past the end of its source.
TEST(ops_layout, strided_view_cannot_reach_past_its_source) {
    // Shared by all refused rows. Their packed extents fit the source, so tensor creation lets
    // them through and only this later check, which sees the final strides, can stop them.
    const char * cond = "zarn_view_within_source(result)";
    // With three steps per dimension the largest index is 2, and 2 * huge is 2 less than 2^64 when
    // size_t has 64 bits. Two such dimensions plus a 4-byte element sum to 2^64 * 2, which wraps
    // to 0. A plain sum would therefore accept the view, so the check has to notice the overflow.
    const size_t huge = SIZE_MAX / 2;
    // The source in the first five rows is 64 bytes. The extents reach 64 + 16 = 80, then 4 + 48 +
    // 16 = 68, then 64 + 16 + 8 = 88, then 64 + 4 = 68, and the fifth overflows.
    const assert_case refused[] = {
        { "view_2d whose second row ends past 64 bytes",
          [](ops_ctx & c) { zarn_view_2d(c.ctx, c.f32({ 4, 4, 1, 1 }), 4, 2, 64, 0); }, cond },
        { "view_2d at an offset",
          [](ops_ctx & c) { zarn_view_2d(c.ctx, c.f32({ 4, 4, 1, 1 }), 4, 2, 48, 4); }, cond },
        { "view_3d with a plane stride past the end",
          [](ops_ctx & c) { zarn_view_3d(c.ctx, c.f32({ 4, 4, 1, 1 }), 2, 2, 2, 16, 64, 0); }, cond },
        { "view_4d with a stride of dim 3 past the end",
          [](ops_ctx & c) { zarn_view_4d(c.ctx, c.f32({ 4, 4, 1, 1 }), 1, 1, 1, 2, 4, 4, 64, 0); }, cond },
        { "a stride so large the extent overflows",
          [=](ops_ctx & c) { zarn_view_4d(c.ctx, c.f32({ 4, 4, 1, 1 }), 1, 1, 3, 3, 4, huge, huge, 0); }, cond },
        { "a view of a view counts the first view's offset",
          [](ops_ctx & c) {
              // Covers bytes 32 to 63 of the 64-byte tensor.
              zarn_tensor * half = zarn_view_1d(c.ctx, c.f32({ 16, 1, 1, 1 }), 8, 32);
              // Counted from the view alone the second row ends at 32 + 16 = 48, which looks fine.
              // With the first view's offset it ends at 80, past the storage owner's end.
              zarn_view_2d(c.ctx, half, 4, 2, 32, 0);
          }, cond },
    };
    for (const assert_case & c : refused) {
        check_assert(c);
    }

    // The near side of the same check. The second row ends at 48 + 16 = 64 and the last column at
    // 12 + 3 * 16 + 4 = 64, both exactly the source size, so the bound is inclusive. Stride 0
    // keeps four rows on the same 16 bytes. An empty view touches no byte, so neither its strides
    // nor its offset count.
    const assert_case accepted[] = {
        { "a second row that ends exactly at the source's end",
          [](ops_ctx & c) { zarn_view_2d(c.ctx, c.f32({ 4, 4, 1, 1 }), 4, 2, 48, 0); }, "" },
        { "overlapping rows (stride 0) well inside",
          [](ops_ctx & c) { zarn_view_2d(c.ctx, c.f32({ 4, 4, 1, 1 }), 4, 4, 0, 0); }, "" },
        { "an empty view with huge strides at any offset",
          [=](ops_ctx & c) { zarn_view_4d(c.ctx, c.f32({ 4, 4, 1, 1 }), 0, 3, 3, 3, huge, huge, huge, 1u << 20); }, "" },
        { "the last column",
          [](ops_ctx & c) { zarn_view_2d(c.ctx, c.f32({ 4, 4, 1, 1 }), 1, 4, 16, 12); }, "" },
        { "argsort_top_k over a full sort",
          [](ops_ctx & c) { zarn_argsort_top_k(c.ctx, c.f32({ 9, 3, 2, 1 }), 9); }, "" },
    };
    for (const assert_case & c : accepted) {
        check_accepted(c);
    }
}

// The slots of SET are signed 32-bit; a stride past INT32_MAX used to be cut silently, so the
// backend wrote into the wrong bytes.
TEST(ops_layout, set_refuses_strides_beyond_32_bits) {
    // One more than INT32_MAX. The cast comes before the shift because 2^31 does not fit a signed
    // int.
    const size_t big = (size_t) 1 << 31;
    // The first three rows put one oversized stride in each position and keep the others small.
    // 2^40 has 32 zero low bits, so cutting it would store a stride of 0. In the set_1d row the
    // caller passes no stride at all: 2^16 * 2^15 one-byte elements give a plane stride of 2^31,
    // so inherited strides are checked like passed ones.
    const assert_case rows[] = {
        { "nb1", [=](ops_ctx & c) { zarn_set(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), big, 64, 64, 0); }, "nb1 <= INT32_MAX" },
        { "nb2", [=](ops_ctx & c) { zarn_set_inplace(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), 32, big, 64, 0); }, "nb2 <= INT32_MAX" },
        { "nb3", [=](ops_ctx & c) { zarn_set(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), 32, 64, (size_t) 1 << 40, 0); }, "nb3 <= INT32_MAX" },
        { "set_1d of a tensor whose own plane stride is 2^31",
          [](ops_ctx & c) { zarn_set_1d(c.ctx, c.t(ZARN_TYPE_I8, { 1 << 16, 1 << 15, 2, 1 }), c.t(ZARN_TYPE_I8, { 4, 1, 1, 1 }), 0); },
          "nb2 <= INT32_MAX" },
        { "set_2d with a row stride of 2^31",
          [=](ops_ctx & c) { zarn_set_2d(c.ctx, c.f32({ 8, 4, 1, 1 }), c.f32({ 4, 1, 1, 1 }), big, 0); }, "nb1 <= INT32_MAX" },
    };
    for (const assert_case & c : rows) {
        check_assert(c);
    }
}

// Views and copies point into the data of the right tensor.
TEST(ops_layout, views_share_their_source_data) {
    // This test compares data pointers, so its tensors need real storage. The other tests here use
    // the default argument and look only at metadata.
    ops_ctx c(false);
    zarn_tensor * a = c.f32({ 16, 4, 1, 1 }, "a");
    zarn_tensor * b = c.f32({ 64, 1, 1, 1 }, "b");
    // Offsets are in bytes, hence the char pointer: 8 bytes means two floats.
    EXPECT_EQ(zarn_view_2d(c.ctx, a, 4, 2, 64, 8)->data, (char *) a->data + 8);
    // Offsets add up along a chain of views: 16 + 8 = 24 bytes from the start of a.
    EXPECT_EQ(zarn_view_1d(c.ctx, zarn_view_1d(c.ctx, a, 32, 16), 4, 8)->data, (char *) a->data + 24);
    // The copy's result reads from the destination, matching the owner expected in the cpy rows.
    EXPECT_EQ(zarn_cpy(c.ctx, a, b)->data, b->data);
    EXPECT_EQ(zarn_reshape_2d(c.ctx, a, 8, 8)->data, a->data);
    // The rows are written into a, so the node must expose a's data and not that of the two-row
    // source.
    EXPECT_EQ(zarn_set_rows(c.ctx, a, c.f32({ 16, 2, 1, 1 }), c.t(I32, { 2, 1, 1, 1 }))->data, a->data);
    zarn_tensor * cast = zarn_cast(c.ctx, a, F16);
    // Checked as well as the inequality below, because a null pointer would also differ from a's
    // data. Together they show that a cast has storage of its own.
    EXPECT_NE(cast->data, nullptr);
    EXPECT_NE(cast->data, a->data);
}

} // namespace
