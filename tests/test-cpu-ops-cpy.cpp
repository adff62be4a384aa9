// DUP/CPY/CONT/SET and GET_ROWS/SET_ROWS/GET_ROWS_BACK through the real compute loop: exact values,
// the conversion rules at their edges, and the refusals of bad indices and windows.

#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"

#include "zarn.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the representation instead of casting a pointer, which the aliasing rules forbid.
// Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ, and a NaN can equal
// itself.
uint32_t bits_f32(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

// Inverse of bits_f32. It lets the case table name a NaN by its exact sign and payload, which a
// plain float literal cannot express.
float f32_bits(uint32_t u) {
    float x;
    memcpy(&x, &u, 4);
    return x;
}

// Consecutive whole numbers, so a misplaced element shows by its value. The ranges used here are
// small enough for f16 and bf16 to hold exactly (bf16 keeps every integer up to 256), so the tests
// can compare with == after a conversion.
std::vector<float> iota(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = start + (float) i;
    return v;
}

// ---------------------------------------------------------------------------------------------
// Conversions

struct conv_case {
    zarn_type from;
    zarn_type to;
    // Stored in every source element after conversion to the from type. The I32 case does not use
    // it: the literal 16777217.0f is already rounded to 16777216, so the test writes that integer
    // itself.
    float     in;
    uint32_t  want; // bit pattern of the result (16-bit types in the low half; i32 as its bits)
    const char * why;
};

// The f16 limits follow from a spacing of 32 near the top of the range: 65520 lies halfway between
// 65504 and 65536 and the tie goes up to infinity, while 65519 falls back to 65504. At the bottom
// the step is 2^-24, so 1e-7 is about 1.68 steps and rounds to 2. For bf16, 1.00390625 is 1 +
// 2^-8, halfway between 1 and 1 + 2^-7, and the even neighbour is 1.
const conv_case k_conv_cases[] = {
    { ZARN_TYPE_F32, ZARN_TYPE_F16,  65520.0f,              0x7C00,     "rounds up past the half range: infinity" },
    { ZARN_TYPE_F32, ZARN_TYPE_F16,  65519.0f,              0x7BFF,     "largest finite half" },
    { ZARN_TYPE_F32, ZARN_TYPE_F16,  f32_bits(0xFFC00001u), 0xFE00,     "negative NaN keeps its sign" },
    { ZARN_TYPE_F32, ZARN_TYPE_F16,  1e-7f,                 0x0002,     "subnormal half rounded to nearest" },
    { ZARN_TYPE_F32, ZARN_TYPE_BF16, f32_bits(0x7F800001u), 0x7FC0,     "NaN keeps its high half, quiet bit set" },
    { ZARN_TYPE_F32, ZARN_TYPE_BF16, 1.00390625f,           0x3F80,     "halfway: ties to even" },
    { ZARN_TYPE_F32, ZARN_TYPE_I32,  -2.7f,                 (uint32_t) -2, "truncates toward zero" },
    { ZARN_TYPE_F32, ZARN_TYPE_I32,  3.0e10f,               0x7FFFFFFF, "saturates at the i32 limit" },
    { ZARN_TYPE_F32, ZARN_TYPE_I32,  -3.0e10f,              0x80000000, "saturates at the negative limit" },
    { ZARN_TYPE_F32, ZARN_TYPE_I32,  f32_bits(0x7FC00000u), 0,          "NaN gives 0" },
    { ZARN_TYPE_F16, ZARN_TYPE_BF16, 3.140625f,             0x4049,     "f16 to bf16 through f32" },
    { ZARN_TYPE_BF16, ZARN_TYPE_F16, 65536.0f,              0x7C00,     "bf16 beyond the half range" },
    { ZARN_TYPE_F16, ZARN_TYPE_I32,  -7.5f,                 (uint32_t) -7, "f16 to i32 through the converter" },
    { ZARN_TYPE_I32, ZARN_TYPE_F32,  16777217.0f,           0,          "i32 to nearest float (checked below)" },
};

// Fills a whole tensor with one input per case, casts it and compares each result element by bit
// pattern, so the sign of a NaN and the quiet bit count too. The trace names the case that failed.
TEST(cpu_cpy, conversion_edges) {
    for (const conv_case & c : k_conv_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.from) << " -> " << zarn_type_name(c.to) << ": " << c.why);
        op_bench::context b;
        // 37 equal values over 3 rows: every worker count meets rows of its own
        zarn_tensor * src = b.tensor(c.from, { 37, 3 });
        // 16777217 is 2^24 + 1, the first positive integer f32 cannot represent. It has to be
        // written as int32, since passing it through floats would round it before the cast under
        // test sees it.
        if (c.from == ZARN_TYPE_I32) {
            std::vector<int32_t> v(37 * 3, 16777217);
            memcpy(src->data, v.data(), v.size() * 4);
        } else {
            op_bench::set_f32(src, std::vector<float>(37 * 3, c.in));
        }
        zarn_tensor * out = zarn_cast(b, src, c.to);
        b.compute_all(out);
        for (int64_t i = 0; i < 37 * 3; i++) {
            uint32_t got = 0;
            // Only the bytes of the result type are copied. got starts at zero, so on a
            // little-endian machine a 16-bit result sits in the low half with a clear high half,
            // as the table's want expects.
            memcpy(&got, (const char *) out->data + i * zarn_type_size(c.to), zarn_type_size(c.to));
            // 16777217 lies halfway between 16777216 and 16777218, and the tie goes to the even
            // mantissa, 16777216. The table's 0 for this case is never compared.
            const uint32_t want = c.from == ZARN_TYPE_I32 ? bits_f32(16777216.0f) : c.want;
            ASSERT_EQ(got, want) << "element " << i;
        }
    }
}

// The shapes differ but both hold 12 elements, so the copy pairs them by flat position: source
// element i lands at column i % 4 of row i / 4. Element 7, the second of source row 1, goes to
// column 3 of row 1.
TEST(cpu_cpy, reshape_copy_into_strided_view_keeps_flat_order) {
    op_bench::context b;
    zarn_tensor * src  = b.tensor(ZARN_TYPE_F32, { 6, 2 });
    op_bench::set_f32(src, iota(12));
    // [4, 3] view with rows 8 floats apart inside a [8, 3] tensor
    zarn_tensor * base = b.tensor(ZARN_TYPE_F32, { 8, 3 });
    // No source value is -1, so a write into columns 4 to 7, the gap between the view's rows,
    // shows up in the check below.
    op_bench::set_f32(base, std::vector<float>(24, -1.0f));
    zarn_tensor * view = zarn_view_2d(b, base, 4, 3, 8 * sizeof(float), 0);
    zarn_tensor * out  = zarn_cpy(b, src, view);
    for (int n : op_bench::k_thread_counts) {
        ASSERT_TRUE(b.compute(out, n));
        const float * d = (const float *) base->data;
        for (int64_t r = 0; r < 3; r++) {
            for (int64_t c = 0; c < 8; c++) {
                ASSERT_EQ(d[r * 8 + c], c < 4 ? (float) (r * 4 + c) : -1.0f) << n << " threads, (" << c << ", " << r << ")";
            }
        }
        EXPECT_EQ(d[1 * 8 + 1], 5.0f); // element 5 of src0 at (1, 1)
    }
}

// Row r of the transposed tensor is column r of the source, so its elements lie 5 apart in memory
// and cannot be copied as one run. The packed result starts 0, 5, 10 and so on.
TEST(cpu_cpy, transposed_sources_pack_row_by_row) {
    for (zarn_type t : { ZARN_TYPE_F16, ZARN_TYPE_F32, ZARN_TYPE_BF16 }) {
        SCOPED_TRACE(zarn_type_name(t));
        op_bench::context b;
        zarn_tensor * src = b.tensor(t, { 5, 7 });
        op_bench::set_f32(src, iota(35));
        // Staying in the source type goes through CONT, changing it goes through a cast, so both
        // the plain and the widening copy meet a transposed source. For F32 the two rounds are the
        // same CONT.
        for (zarn_type to : { t, ZARN_TYPE_F32 }) {
            zarn_tensor * out = to == t ? zarn_cont(b, zarn_transpose(b, src)) : zarn_cast(b, zarn_transpose(b, src), to);
            const std::vector<float> got = b.compute_all(out);
            ASSERT_EQ(got.size(), 35u);
            for (int64_t r = 0; r < 5; r++) {
                for (int64_t c = 0; c < 7; c++) {
                    // Source element (column r, row c) has the value c * 5 + r. For example got[8]
                    // is row 1, column 1 of the result and must be 6.
                    ASSERT_EQ(got[(size_t) (r * 7 + c)], (float) (c * 5 + r));
                }
            }
        }
    }
}

// A reshape copy through the from-f32 converter takes scratch rows of src0's length, which here is
// longer than the destination's rows: the planner sized them by the destination and the workers
// wrote past the work buffer.
TEST(cpu_cpy, reshape_through_converter_fits_the_work_buffer) {
    op_bench::context b;
    zarn_tensor * src = b.tensor(ZARN_TYPE_F16, { 96, 2 });
    // The values run from -90 to 101 in whole steps. f16 holds them exactly and the conversion to
    // i32 has nothing to truncate, so a difference can only come from the copy.
    op_bench::set_f32(src, iota(192, -90.0f));
    // Each source row of 96 covers three destination rows of 32.
    zarn_tensor * dst = b.tensor(ZARN_TYPE_I32, { 32, 6 });
    zarn_tensor * out = zarn_cpy(b, src, dst);
    const std::vector<float> got = b.compute_all(out); // the bench fails on a touched guard zone
    ASSERT_EQ(got.size(), 192u);
    for (size_t i = 0; i < 192; i++) {
        ASSERT_EQ(got[i], -90.0f + (float) i);
    }
}

TEST(cpu_cpy, q8_0_equals_the_reference_quantizer) {
    const zarn_from_float_t ref = zarn_get_type_traits(ZARN_TYPE_Q8_0)->from_float_ref;
    // every build has the q8_0 quantizer: the KV cache depends on it
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(zarn_get_type_traits_cpu(ZARN_TYPE_Q8_0)->from_float, nullptr);
    for (zarn_type from : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16 }) {
        SCOPED_TRACE(zarn_type_name(from));
        op_bench::context b;
        zarn_tensor * src = b.tensor(from, { 128, 5, 2 });
        op_bench::fill_uniform(src, -3.0f, 3.0f, 11);
        zarn_tensor * out = zarn_cast(b, src, ZARN_TYPE_Q8_0);
        b.compute_all(out);
        // Read back from the source tensor, so the reference quantizer gets the values after their
        // rounding to f16 or bf16, the same ones the operator starts from.
        const std::vector<float> x = op_bench::get_f32(src);
        std::vector<uint8_t> want(zarn_row_size(ZARN_TYPE_Q8_0, (int64_t) x.size()));
        // Quantizing all 1280 values in one call gives the same blocks as going row by row,
        // because a row of 128 is a whole number of q8_0 blocks and no block spans two rows.
        ref(x.data(), want.data(), (int64_t) x.size());
        ASSERT_EQ(zarn_nbytes(out), want.size());
        EXPECT_EQ(memcmp(out->data, want.data(), want.size()), 0);

        // and back: the dequantizing copy gives the dequantizer's values
        zarn_tensor * back = zarn_cast(b, out, ZARN_TYPE_F32);
        const std::vector<float> got = b.compute_all(back);
        std::vector<float> deq(x.size());
        zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float(want.data(), deq.data(), (int64_t) x.size());
        // Exact equality is right here: both sides decode the same bytes, so no rounding may
        // separate them.
        EXPECT_TRUE(got == deq);
    }
}

// Copies each source twice, first into a packed tensor and then into a view with gaps between its
// rows, and compares both with the source read in logical order.
TEST(cpu_cpy, strided_same_type_copies) {
    struct view_case { int64_t ne0, ne1, ne2; bool transpose; const char * why; };
    const view_case cases[] = {
        { 10, 1, 1, false, "contiguous: blocks split over the workers" },
        { 4, 6, 3, true,   "transposed source into a packed destination" },
        { 7, 5, 2, false,  "row-strided source view" },
    };
    for (const view_case & c : cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        // Three spare columns per row make the view below step over a gap. The single-row case
        // uses a tensor of its own instead, so that its source is contiguous.
        zarn_tensor * base = b.tensor(ZARN_TYPE_F32, { c.ne0 + 3, c.ne1, c.ne2 });
        op_bench::set_f32(base, iota((size_t) ((c.ne0 + 3) * c.ne1 * c.ne2)));
        zarn_tensor * src = c.ne1 == 1 ? b.tensor(ZARN_TYPE_F32, { c.ne0 }) :
            zarn_view_3d(b, base, c.ne0, c.ne1, c.ne2, base->nb[1], base->nb[2], 0);
        if (c.ne1 == 1) {
            op_bench::set_f32(src, iota((size_t) c.ne0));
        }
        if (c.transpose) {
            src = zarn_transpose(b, src);
        }
        const std::vector<float> want = op_bench::get_f32(src);
        zarn_tensor * out = zarn_cont(b, src);
        EXPECT_TRUE(b.compute_all(out) == want);
        // into a strided destination of the same shape
        zarn_tensor * dbase = b.tensor(ZARN_TYPE_F32, { src->ne[0] + 2, src->ne[1], src->ne[2] });
        // The shape comes from src->ne and not from the case, because a transpose has swapped the
        // first two dimensions: the 4 x 6 x 3 case copies as 6 x 4 x 3.
        zarn_tensor * dview = zarn_view_3d(b, dbase, src->ne[0], src->ne[1], src->ne[2], dbase->nb[1], dbase->nb[2], 0);
        zarn_tensor * out2 = zarn_cpy(b, src, dview);
        ASSERT_TRUE(b.compute(out2, 3));
        EXPECT_TRUE(op_bench::get_f32(dview) == want);
    }
}

// The refusal aborts the process, so the graph runs in a child and the parent checks the message
// it left.
TEST(cpu_cpy, i32_source_only_converts_to_f32) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * src = b.tensor(ZARN_TYPE_I32, { 32, 2 });
        b.compute(zarn_cast(b, src, ZARN_TYPE_F16), 1);
    });
    EXPECT_TRUE(r.aborted);
    // The expected text has # in place of the line number, so it still matches when code moves
    // within the operator's source.
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: not implemented");
}

TEST(cpu_set, window_in_place_and_copied) {
    for (bool inplace : { true, false }) {
        SCOPED_TRACE(inplace ? "in place" : "copy");
        op_bench::context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 5, 4 });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 3, 2 });
        op_bench::set_f32(a, std::vector<float>(20, 7.0f));
        op_bench::set_f32(w, iota(6, 100.0f));
        // The row step is that of a, and the offset counts bytes: 8 bytes are two floats, so the
        // window covers columns 2 to 4 of rows 0 and 1.
        zarn_tensor * out = inplace ? zarn_set_2d_inplace(b, a, w, 5 * sizeof(float), 8)
                                    : zarn_set_2d(b, a, w, 5 * sizeof(float), 8);
        const std::vector<float> got = b.compute_all(out);
        for (int64_t i = 0; i < 20; i++) {
            const int64_t r = i / 5, c = i % 5;
            const bool in = r < 2 && c >= 2 && c < 5;
            // Inside the window the value follows w's own rows of 3. Element 8 is row 1, column 3,
            // so it takes w's element 1 * 3 + 1 = 4 and must be 104; everything outside keeps 7.
            ASSERT_EQ(got[(size_t) i], in ? 100.0f + (float) (r * 3 + c - 2) : 7.0f) << "element " << i;
        }
    }
}

// The window comes from the node's parameters: one reaching past the destination wrote out of bounds.
TEST(cpu_set, window_past_the_destination_is_refused) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 5, 4 });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 3, 2 });
        // Byte 64 is column 1 of the last row. The window's first row still fits, ending at byte
        // 76, but its last element would end at 64 + 20 + 8 + 4 = 96, past the 80 bytes of the
        // destination.
        b.compute(zarn_set_2d(b, a, w, 5 * sizeof(float), 64), 2);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(offset + im0 * es + im1 * nb1 + im2 * nb2 + "
                                     "im3 * nb3 + es <= (int64_t) zarn_nbytes(dst)) failed");
}

// ---------------------------------------------------------------------------------------------
// Row gather and scatter

void set_i32(zarn_tensor * t, const std::vector<int32_t> & v) {
    // A fatal assertion leaves only this helper, not the test that called it, and needs a void
    // function. It stops the memcpy from running past the tensor when the count is wrong.
    ASSERT_EQ((int64_t) v.size(), zarn_nelements(t));
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
}

TEST(cpu_get_rows, gathers_per_slice_and_converts) {
    for (zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16, ZARN_TYPE_I32 }) {
        SCOPED_TRACE(zarn_type_name(t));
        op_bench::context b;
        zarn_tensor * table = b.tensor(t, { 8, 5, 2 });
        op_bench::set_f32(table, iota(80));
        zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { 3, 2 });
        // Each row of indices serves the table slice of the same number: 4, 0, 2 gather from slice
        // 0 and 1, 3, 3 from slice 1. The repeated 3 checks that one row can be gathered twice.
        set_i32(idx, { 4, 0, 2, 1, 3, 3 });
        zarn_tensor * out = zarn_get_rows(b, table, idx);
        // Float tables widen to f32 on the way out, while an i32 table keeps its type.
        ASSERT_EQ(out->type, t == ZARN_TYPE_I32 ? ZARN_TYPE_I32 : ZARN_TYPE_F32);
        const std::vector<float> got = b.compute_all(out);
        const int32_t rows[2][3] = { { 4, 0, 2 }, { 1, 3, 3 } };
        for (int64_t s = 0; s < 2; s++) {
            for (int64_t r = 0; r < 3; r++) {
                for (int64_t c = 0; c < 8; c++) {
                    // A table slice holds 40 values and a row 8. Slice 1, gathered row 1 reads
                    // table row 3, so its first value is 40 + 24 = 64.
                    ASSERT_EQ(got[(size_t) ((s * 3 + r) * 8 + c)], (float) (s * 40 + rows[s][r] * 8 + c));
                }
            }
        }
    }
}

TEST(cpu_get_rows, block_table_rows_through_the_dequantizer) {
    const zarn_type_traits * tr = zarn_get_type_traits(ZARN_TYPE_Q8_0);
    ASSERT_NE(tr->to_float, nullptr);
    ASSERT_NE(tr->from_float_ref, nullptr);
    op_bench::context b;
    zarn_tensor * table = b.tensor(ZARN_TYPE_Q8_0, { 64, 6 });
    std::vector<float> x(384);
    for (size_t i = 0; i < x.size(); i++) x[i] = std::sin((float) i);
    // One call fills the whole table: rows of 64 are two q8_0 blocks, so each row starts on a
    // block boundary and can be decoded alone.
    tr->from_float_ref(x.data(), table->data, 384);
    zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { 2 });
    set_i32(idx, { 5, 1 });
    const std::vector<float> got = b.compute_all(zarn_get_rows(b, table, idx));
    std::vector<float> deq(384);
    tr->to_float(table->data, deq.data(), 384);
    for (int64_t c = 0; c < 64; c++) {
        ASSERT_EQ(got[(size_t) c], deq[(size_t) (5 * 64 + c)]);
        // The two offsets agree only by chance: on the left it is the second gathered row, on the
        // right it is row 1 of the table, which the second index names.
        ASSERT_EQ(got[(size_t) (64 + c)], deq[(size_t) (64 + c)]);
    }
}

struct refuse_case {
    int32_t     bad;
    const char * why;
};

TEST(cpu_get_rows, out_of_range_index_is_refused) {
    // The table has 5 rows, so 4 is the last valid index and 5 is the nearest one to refuse.
    const refuse_case cases[] = { { -1, "negative" }, { 5, "one past the last row" }, { INT32_MAX, "huge" } };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.why);
        abort_result r = run_in_child([&] {
            op_bench::context b;
            zarn_tensor * table = b.tensor(ZARN_TYPE_F32, { 8, 5 });
            zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { 3 });
            // The bad index sits between two valid ones, so checking just the first or the last
            // would miss it.
            set_i32(idx, { 0, c.bad, 1 });
            b.compute(zarn_get_rows(b, table, idx), 2);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i01 >= 0 && i01 < ne01) failed");
    }
}

// The target has 6 slices but there are only 2 rows of indices, so slice s uses index row s % 2.
// Target rows that no index names must keep their -1.
TEST(cpu_set_rows, scatters_with_broadcast_indices) {
    for (zarn_type vt : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        for (zarn_type tt : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16 }) {
            for (zarn_type it : { ZARN_TYPE_I32, ZARN_TYPE_I64 }) {
                SCOPED_TRACE(testing::Message() << zarn_type_name(vt) << " into " << zarn_type_name(tt) << ", "
                                                << zarn_type_name(it) << " indices");
                op_bench::context b;
                zarn_tensor * target = b.tensor(tt, { 4, 5, 6 });
                op_bench::set_f32(target, std::vector<float>(120, -1.0f));
                zarn_tensor * vals = b.tensor(vt, { 4, 3, 6 });
                op_bench::set_f32(vals, iota(72));
                zarn_tensor * idx = b.tensor(it, { 3, 2 });
                // No row number repeats within one index row, so each target row has at most one
                // writer and the result does not depend on the order of the workers.
                const int64_t rows[2][3] = { { 4, 0, 2 }, { 1, 3, 0 } };
                for (int k = 0; k < 6; k++) {
                    const int64_t v = rows[k / 3][k % 3];
                    if (it == ZARN_TYPE_I32) ((int32_t *) idx->data)[k] = (int32_t) v;
                    else                     ((int64_t *) idx->data)[k] = v;
                }
                zarn_tensor * out = zarn_set_rows(b, target, vals, idx);
                ASSERT_TRUE(b.compute(out, 3));
                // Read from target and not from out, since the scatter has to change the target
                // tensor itself.
                const std::vector<float> got = op_bench::get_f32(target);
                for (int64_t s = 0; s < 6; s++) {
                    for (int64_t r = 0; r < 5; r++) {
                        int64_t from = -1;
                        // Turns the index list around: finds which value row was sent to target
                        // row r, or leaves -1 when none was.
                        for (int64_t k = 0; k < 3; k++) if (rows[s % 2][k] == r) from = k;
                        for (int64_t c = 0; c < 4; c++) {
                            // Value rows are numbered through all slices, three to a slice. In
                            // slice 3, target row 3 is named by index 1, so it gets value row 3 *
                            // 3 + 1 = 10, which starts at 40.
                            const float want = from < 0 ? -1.0f : (float) ((s * 3 + from) * 4 + c);
                            ASSERT_EQ(got[(size_t) ((s * 5 + r) * 4 + c)], want) << "slice " << s << " row " << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(cpu_set_rows, f16_values_into_f32_fit_the_work_buffer) {
    op_bench::context b;
    zarn_tensor * target = b.tensor(ZARN_TYPE_F32, { 200, 8 });
    zarn_tensor * vals = b.tensor(ZARN_TYPE_F16, { 200, 8 });
    op_bench::fill_uniform(vals, -1.0f, 1.0f, 2);
    zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { 8 });
    // Reversed order, so values written to the row they came from would not pass.
    set_i32(idx, { 7, 6, 5, 4, 3, 2, 1, 0 });
    zarn_tensor * out = zarn_set_rows(b, target, vals, idx);
    for (int n : op_bench::k_thread_counts) {
        ASSERT_TRUE(b.compute(out, n)); // fails on a touched guard zone
    }
    // The stored f16 values, already rounded. Widening them to f32 is exact, so the rows can be
    // compared with ==.
    const std::vector<float> v = op_bench::get_f32(vals);
    const std::vector<float> got = op_bench::get_f32(target);
    for (int64_t r = 0; r < 8; r++) {
        for (int64_t c = 0; c < 200; c++) {
            ASSERT_EQ(got[(size_t) ((7 - r) * 200 + c)], v[(size_t) (r * 200 + c)]);
        }
    }
}

TEST(cpu_set_rows, out_of_range_index_is_refused) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * target = b.tensor(ZARN_TYPE_F32, { 4, 5 });
        zarn_tensor * vals = b.tensor(ZARN_TYPE_F32, { 4, 2 });
        zarn_tensor * idx = b.tensor(ZARN_TYPE_I64, { 2 });
        ((int64_t *) idx->data)[0] = 1;
        ((int64_t *) idx->data)[1] = 5;
        b.compute(zarn_set_rows(b, target, vals, idx), 2);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i1 >= 0 && i1 < ne1) failed");
}

// The reverse of a gather: gradient row k is added to destination row idx[k], and rows named more
// than once accumulate.
TEST(cpu_get_rows_back, sums_rows_in_index_order) {
    for (zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        SCOPED_TRACE(zarn_type_name(t));
        op_bench::context b;
        zarn_tensor * grad = b.tensor(t, { 3, 3 });
        op_bench::set_f32(grad, { 1, 2, 3, 10, 20, 30, 100, 200, 300 });
        zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { 3 });
        set_i32(idx, { 2, 0, 2 });
        // Gives the result its shape of 4 rows; its contents are never set.
        zarn_tensor * shape = b.tensor(ZARN_TYPE_F32, { 3, 4 });
        const std::vector<float> got = b.compute_all(zarn_get_rows_back(b, grad, idx, shape));
        // Gradient rows 0 and 2 both go to row 2, giving 1 + 100 = 101 in its first column. Row 1
        // goes to row 0, and rows 1 and 3, which no index names, must be zero.
        const std::vector<float> want = { 10, 20, 30, 0, 0, 0, 101, 202, 303, 0, 0, 0 };
        EXPECT_TRUE(got == want);
    }
}

// Indices come from the graph unchecked: one naming no destination row wrote outside it, and more
// indices than gradient rows read past the gradient.
TEST(cpu_get_rows_back, bad_indices_are_refused) {
    struct bad_case { std::vector<int32_t> idx; int64_t grad_rows; const char * want; };
    // Each case breaks one rule. The destination has 4 rows, so 4 and -1 miss it on either side;
    // in the last case all four indices are valid, and only their number exceeds the 2 gradient
    // rows.
    const bad_case cases[] = {
        { { 0, 4, 1 }, 3, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i1 >= 0 && i1 < ne1) failed" },
        { { 0, -1, 1 }, 3, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i1 >= 0 && i1 < ne1) failed" },
        { { 0, 1, 2, 3 }, 2, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(nr <= src0->ne[1]) failed" },
    };
    for (const bad_case & c : cases) {
        abort_result r = run_in_child([&] {
            op_bench::context b;
            zarn_tensor * grad = b.tensor(ZARN_TYPE_F32, { 3, c.grad_rows });
            zarn_tensor * idx = b.tensor(ZARN_TYPE_I32, { (int64_t) c.idx.size() });
            set_i32(idx, c.idx);
            zarn_tensor * shape = b.tensor(ZARN_TYPE_F32, { 3, 4 });
            b.compute(zarn_get_rows_back(b, grad, idx, shape), 2);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.want);
    }
}

} // namespace
