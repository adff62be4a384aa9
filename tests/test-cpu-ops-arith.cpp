// ADD, SUB, MUL and DIV with broadcasting and the 16-bit types; ADD of a quantized src0, ADD_ID, ADD1, ACC.
#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"

#include "zarn-cpu/traits.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using op_bench::context;
using op_bench::get_f32;
using op_bench::set_f32;
using op_bench::fill_uniform;

using build_fn = zarn_tensor * (*)(zarn_context *, zarn_tensor *, zarn_tensor *);

// One operation as its graph constructor and as a scalar reference; the name is also the key that
// op_named looks up.
struct binary_kind {
    const char * name;
    build_fn     build;
    // The reference works in f64, whose 53 bits are at least 2 * 24 + 2. For these four
    // operations, rounding such a result to f32 therefore gives the same value as rounding the
    // exact result once, and the test can ask for equality instead of a tolerance.
    double (*ref)(double, double);
};

const binary_kind k_binary_ops[] = {
    { "add", zarn_add, [](double a, double b) { return a + b; } },
    { "sub", zarn_sub, [](double a, double b) { return a - b; } },
    { "mul", zarn_mul, [](double a, double b) { return a * b; } },
    { "div", zarn_div, [](double a, double b) { return a / b; } },
};

// Sizes run from the innermost dimension outwards. Each size in b has to divide the matching one
// in a, since b is repeated to cover a.
struct broadcast_case {
    int64_t a[4];
    int64_t b[4];
    bool transposed_b; // b a transposed view: element stride above its size
    const char * why;
};

const broadcast_case k_broadcast_cases[] = {
    { { 8, 5, 3, 2 }, { 8, 5, 3, 2 }, false, "same shape" },
    { { 8, 5, 3, 2 }, { 8, 1, 1, 1 }, false, "one row for every row" },
    { { 8, 5, 3, 2 }, { 4, 5, 1, 2 }, false, "ne00 = 8 against ne10 = 4: two segments per row" },
    { { 8, 5, 3, 2 }, { 1, 5, 3, 1 }, false, "one element per row" },
    { { 8, 6, 1, 1 }, { 4, 3, 1, 1 }, true,  "transposed view of src1 equals its packed copy" },
    { { 33, 7, 1, 1 }, { 33, 1, 1, 1 }, false, "row longer than a vector step" },
    { { 40, 3, 2, 1 }, { 20, 3, 1, 1 }, false, "segments of 20: whole vectors, then a tail, from an unaligned start" },
    { { 1030, 8, 2, 1 }, { 1, 8, 2, 1 }, false, "one value for each long row, as a routed expert's weight, past whole vector steps" },
};

// The binary result in f64 from the operands' f32 values, then rounded to f32 once: the f32 result exactly.
TEST(cpu_binary, broadcasting_matches_the_elementwise_reference) {
    for (const binary_kind & op : k_binary_ops) {
        for (const broadcast_case & c : k_broadcast_cases) {
            SCOPED_TRACE(testing::Message() << op.name << ": " << c.why);
            context b;
            zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.a[0], c.a[1], c.a[2], c.a[3] });
            fill_uniform(x, -4, 4, 1);
            zarn_tensor * y;
            if (c.transposed_b) {
                // The tensor is made with its two sizes swapped so that the transposed view has
                // the shape the case asks for: for { 4, 3 } it is 3 by 4 in memory and 4 by 3
                // through the view.
                zarn_tensor * yt = b.tensor(ZARN_TYPE_F32, { c.b[1], c.b[0] });
                fill_uniform(yt, 0.5f, 3, 2);
                y = zarn_transpose(b, yt);
            } else {
                y = b.tensor(ZARN_TYPE_F32, { c.b[0], c.b[1], c.b[2], c.b[3] });
                // Values from 0.5 to 3 keep the divisor away from zero, so DIV stays finite here;
                // zero divisors have cases of their own below.
                fill_uniform(y, 0.5f, 3, 2);
            }
            const std::vector<float> got = b.compute_all(op.build(b, x, y));
            const std::vector<float> xv = get_f32(x);
            // The index below counts in y's logical order, so for the transposed case get_f32 has
            // to return the elements as the view orders them, not as they lie in memory.
            const std::vector<float> yv = get_f32(y);
            size_t k = 0;
            for (int64_t i3 = 0; i3 < c.a[3]; i3++)
            for (int64_t i2 = 0; i2 < c.a[2]; i2++)
            for (int64_t i1 = 0; i1 < c.a[1]; i1++)
            for (int64_t i0 = 0; i0 < c.a[0]; i0++, k++) {
                // Each coordinate wraps at y's size. With a { 8, 5, 3, 2 } and b { 4, 5, 1, 2 },
                // the element (6, 2, 1, 1) wraps to (2, 2, 0, 1) and reads ((1 * 1 + 0) * 5 + 2) *
                // 4 + 2 = 30.
                const size_t kb = (size_t) ((((i3 % y->ne[3]) * y->ne[2] + i2 % y->ne[2]) * y->ne[1] + i1 % y->ne[1]) * y->ne[0] + i0 % y->ne[0]);
                ASSERT_EQ(got[k], (float) op.ref(xv[k], yv[kb])) << "element " << k;
            }
        }
    }
}

// Types of src0, src1 and the destination, with one operand value for each source. The expectation
// is a bit pattern so that infinities and last-bit rounding are compared exactly.
struct type_case {
    zarn_type t0, t1, td;
    const char * op;
    float a, bv;
    uint32_t expect_bits; // of the f32 value of the result element
    const char * why;
};

// The halfway point between 65504 and the next step, 65536, is 65520, which is why 16 overflows
// and 15 does not. For bf16, 1/3 is 0x3EAAAAAB in f32; the low half 0xAAAB is above 0x8000, so it
// rounds up to 0x3EAB. 1 - 2^-9 is 0x3F7F8000, an exact tie, and goes to the even 0x3F80.
const type_case k_type_cases[] = {
    { ZARN_TYPE_F16, ZARN_TYPE_F16, ZARN_TYPE_F16, "add", 65504, 16, 0x7F800000, "65520 rounds to even 65536: +inf" },
    { ZARN_TYPE_F16, ZARN_TYPE_F16, ZARN_TYPE_F16, "add", 65504, 15, 0x477FE000, "65519 stays 65504" },
    { ZARN_TYPE_F16, ZARN_TYPE_F32, ZARN_TYPE_F32, "add", 65504, 16, 0x477FF000, "f32 destination keeps 65520" },
    { ZARN_TYPE_F16, ZARN_TYPE_F32, ZARN_TYPE_F16, "mul", 300, 300, 0x7F800000, "90000 past the half range" },
    { ZARN_TYPE_BF16, ZARN_TYPE_BF16, ZARN_TYPE_BF16, "div", 1, 3, 0x3EAB0000, "bf16 nearest to 0.333333343" },
    { ZARN_TYPE_BF16, ZARN_TYPE_F32, ZARN_TYPE_F32, "div", 1, 3, 0x3EAAAAAB, "f32 destination: the f32 quotient" },
    { ZARN_TYPE_BF16, ZARN_TYPE_F32, ZARN_TYPE_BF16, "sub", 1, 1.0f / 512, 0x3F800000, "1 - 2^-9 rounds back to 1 in bf16" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, ZARN_TYPE_F32, "div", 1, 0, 0x7F800000, "1/0 = +inf" },
    { ZARN_TYPE_F32, ZARN_TYPE_F32, ZARN_TYPE_F32, "div", -1, 0, 0xFF800000, "-1/0 = -inf" },
};

const binary_kind & op_named(const char * name) {
    for (const binary_kind & op : k_binary_ops) {
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses. A name found nowhere in the table yields the first entry, add.
        if (std::string(op.name) == name) return op;
    }
    return k_binary_ops[0];
}

// Builds a node for op whose destination type is td, even where the constructor would choose
// another type. Needed for cases such as bf16 divided by f32 into f32.
zarn_tensor * build_typed(context & b, const binary_kind & op, zarn_tensor * x, zarn_tensor * y, zarn_type td) {
    zarn_tensor * out = op.build(b, x, y);
    if (out->type != td) {
        // the constructors keep src0's type; the routine is told the destination type through the node
        out = zarn_add_cast(b, x, y, td);
        // A second node is built just to read its op tag. Type, shape and sources remain those set
        // by zarn_add_cast, so this works only while the four operations lay out their nodes
        // alike.
        out->op = op.build(b, x, y)->op;
    }
    return out;
}

TEST(cpu_binary, sixteen_bit_types_round_once_into_the_destination) {
    for (const type_case & c : k_type_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.t0) << " " << c.op << " " << zarn_type_name(c.t1) << " -> "
                                        << zarn_type_name(c.td) << ": " << c.why);
        context b;
        // y has one row against three in x, so each type combination also goes through
        // broadcasting, and all 15 results have to carry the same bits.
        zarn_tensor * x = b.tensor(c.t0, { 5, 3 });
        zarn_tensor * y = b.tensor(c.t1, { 5, 1 });
        set_f32(x, std::vector<float>(15, c.a));
        set_f32(y, std::vector<float>(5, c.bv));
        const std::vector<float> got = b.compute_all(build_typed(b, op_named(c.op), x, y, c.td));
        ASSERT_EQ(got.size(), 15u);
        for (float v : got) {
            // Bits rather than values are compared; the stream adds the float so that a failure
            // can be read.
            EXPECT_EQ(std::bit_cast<uint32_t>(v), c.expect_bits) << v;
        }
    }
}

// Kept apart from the bit-pattern table because the sign and payload of a NaN are not fixed, and
// NaN never compares equal to itself.
TEST(cpu_binary, zero_by_zero_is_nan) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
    zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 4 });
    set_f32(x, { 0, 0, 0, 0 });
    set_f32(y, { 0, 0, 0, 0 });
    for (float v : b.compute_all(zarn_div(b, x, y))) {
        EXPECT_TRUE(std::isnan(v));
    }
}

TEST(cpu_binary, in_place_gives_the_same_result) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 16, 9 });
    zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 16, 3 });
    fill_uniform(x, -1, 1, 3);
    fill_uniform(y, -1, 1, 4);
    // This run has to come first: the in-place one stores its result over x, and a later
    // subtraction would start from changed values.
    const std::vector<float> apart = b.compute_all(zarn_sub(b, x, y));
    const std::vector<float> inplace = b.compute_all(zarn_sub_inplace(b, x, y));
    EXPECT_EQ(apart, inplace);
}

TEST(cpu_binary, unsupported_types_and_layouts_abort_with_their_text) {
    struct abort_case {
        // Each case builds its own graph in the context it is handed, so nothing is shared between
        // them.
        std::function<void(context &)> run;
        const char * line;
        const char * why;
    };
    const abort_case cases[] = {
        { [](context & b) {
              // Only ADD has a path for a quantized src0; SUB with the same operands is refused,
              // and the text lists all three types.
              zarn_tensor * x = b.tensor(ZARN_TYPE_Q4_0, { 32, 2 });
              zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 32, 2 });
              b.compute(zarn_sub(b, x, y), 2);
          },
          "zarn/src/zarn-cpu/binary-ops:#: binary_op: unsupported types: dst: q4_0, src0: q4_0, src1: f32\n", "q4_0 SUB" },
        { [](context & b) {
              // The pairing is not symmetric: f16 with an f32 src1 is among the supported cases
              // above, f32 with an f16 src1 is not.
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 8, 2 });
              zarn_tensor * y = b.tensor(ZARN_TYPE_F16, { 8, 2 });
              b.compute(zarn_mul(b, x, y), 1);
          },
          "zarn/src/zarn-cpu/binary-ops:#: binary_op: unsupported types: dst: f32, src0: f32, src1: f16\n", "f32 by f16" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 8, 2 });
              zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 8, 2 });
              zarn_tensor * n = zarn_div(b, x, y);
              // src1 is replaced after construction so that the bad shape reaches the compute
              // step's own check. A width of 3 does not divide 8.
              n->src[1] = b.tensor(ZARN_TYPE_F32, { 3, 2 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/binary-ops:#: ZARN_ASSERT(zarn_can_repeat(src1, src0) && zarn_are_same_shape(src0, dst)) failed",
          "src1 does not tile src0" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 8, 2 });
              zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 2, 1 });
              // The shapes are fine, as { 2, 1 } tiles the transposed { 8, 2 }, so the first
              // assertion passes. The view's element stride is 2 * 4 = 8 bytes instead of 4, and
              // that trips the stride check.
              b.compute(zarn_div(b, zarn_transpose(b, b.tensor(ZARN_TYPE_F32, { 2, 8 })), y), 1);
              ZARN_UNUSED(x);
          },
          "zarn/src/zarn-cpu/binary-ops:#: ZARN_ASSERT(nb00 == sizeof(src0_t)) failed", "transposed src0" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The context is created inside the child, so its memory and whatever the compute call
        // starts go away with the aborted process.
        abort_result r = run_in_child([&] { context b; c.run(b); });
        EXPECT_TRUE(r.aborted);
        // The expected texts carry # where strip_line removes the number, so edits that move the
        // assertion within its source do not break the test.
        EXPECT_EQ(strip_line(r.message), c.line);
    }
}

// ---------------------------------------------------------------------------------------------
// Additions with a quantized src0, ids or a scalar; ACC

// The quantized paths need the type's row converters, which every build has.
bool has_converters(zarn_type type) {
    // The two directions come from different tables: decoding from the general type traits,
    // encoding from the CPU traits. Both have to be present before a test calls through them.
    return zarn_get_type_traits(type)->to_float != nullptr && zarn_get_type_traits_cpu(type)->from_float != nullptr;
}

// Gives the values that survive storage in the type: encode, then decode. The length has to be a
// whole number of the type's blocks; for q8_0, with blocks of 32, the callers pass 64 and 32.
std::vector<float> quantize_round_trip(zarn_type type, const std::vector<float> & v) {
    const size_t row = zarn_row_size(type, (int64_t) v.size());
    std::vector<uint8_t> q(row);
    zarn_get_type_traits_cpu(type)->from_float(v.data(), q.data(), (int64_t) v.size());
    std::vector<float> out(v.size());
    zarn_get_type_traits(type)->to_float(q.data(), out.data(), (int64_t) v.size());
    return out;
}

TEST(cpu_add, quantized_src0_requantizes_each_row) {
    ASSERT_TRUE(has_converters(ZARN_TYPE_Q8_0));
    for (zarn_type td : { ZARN_TYPE_Q8_0, ZARN_TYPE_F32 }) {
        SCOPED_TRACE(zarn_type_name(td));
        context b;
        zarn_tensor * xf = b.tensor(ZARN_TYPE_F32, { 64, 3 });
        fill_uniform(xf, -1, 1, 5);
        zarn_tensor * x = b.tensor(ZARN_TYPE_Q8_0, { 64, 3 });
        // The rows are packed and 64 is two whole blocks, so one call over all 192 values encodes
        // the three rows without a block crossing a row.
        zarn_get_type_traits_cpu(ZARN_TYPE_Q8_0)->from_float((const float *) xf->data, x->data, 64 * 3);
        zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 64, 3 });
        fill_uniform(y, -1, 1, 6);
        // zarn_add keeps src0's type, so it covers the q8_0 destination; an f32 result from a
        // quantized src0 needs the cast form.
        zarn_tensor * out = td == ZARN_TYPE_F32 ? zarn_add_cast(b, x, y, td) : zarn_add(b, x, y);
        const std::vector<float> got = b.compute_all(out);
        std::vector<float> xd(64 * 3);
        // The reference starts from the decoded x, not from xf: the first encoding has already
        // lost precision, and the addition sees only what was stored.
        zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float(x->data, xd.data(), 64 * 3);
        const std::vector<float> yv = get_f32(y);
        for (int r = 0; r < 3; r++) {
            std::vector<float> sum(64);
            for (int k = 0; k < 64; k++) sum[k] = xd[r * 64 + k] + yv[r * 64 + k];
            // An f32 destination takes the sums as they are. A q8_0 one encodes them again, with
            // scales chosen from the sums, so the expected row needs the same round trip.
            const std::vector<float> want = td == ZARN_TYPE_F32 ? sum : quantize_round_trip(td, sum);
            for (int k = 0; k < 64; k++) {
                ASSERT_EQ(got[r * 64 + k], want[k]) << "row " << r << " col " << k;
            }
        }
    }
}

TEST(cpu_add, id_rows_and_scalars) {
    {
        SCOPED_TRACE("ADD_ID with ids (2, 0)");
        context b;
        zarn_tensor * a   = b.tensor(ZARN_TYPE_F32, { 4, 2, 1 });
        zarn_tensor * tab = b.tensor(ZARN_TYPE_F32, { 4, 3 });
        zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 2, 1 });
        set_f32(a, { 1, 2, 3, 4, 5, 6, 7, 8 });
        set_f32(tab, { 0, 0, 0, 0, 10, 10, 10, 10, 100, 200, 300, 400 });
        set_f32(ids, { 2, 0 });
        // ids pick a row of tab for each row of a: id 2 adds { 100, 200, 300, 400 } to the first
        // row, and id 0 adds the row of zeros, leaving the second as it was.
        EXPECT_EQ(b.compute_all(zarn_add_id(b, a, tab, ids)), (std::vector<float>{ 101, 202, 303, 404, 5, 6, 7, 8 }));
    }
    {
        SCOPED_TRACE("ADD1 f16 65504 + 16 is +inf");
        context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_F16, { 3, 2 });
        zarn_tensor * s = b.tensor(ZARN_TYPE_F32, { 1 });
        set_f32(a, std::vector<float>(6, 65504));
        set_f32(s, { 16 });
        // 65520 ties between 65504 and 65536 and rounds to even, past the largest half. The f32
        // scalar does not widen the result, which stays f16.
        for (float v : b.compute_all(zarn_add1(b, a, s))) EXPECT_EQ(v, std::numeric_limits<float>::infinity());
    }
    {
        SCOPED_TRACE("ADD1 f32 and bf16 by a bf16 scalar");
        context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_BF16, { 5 });
        zarn_tensor * s = b.tensor(ZARN_TYPE_BF16, { 1 });
        set_f32(a, { 1, 2, 3, 4, 5 });
        set_f32(s, { 0.5f });
        // All these sums fit in bf16's 8 significant bits, so equality holds without rounding.
        EXPECT_EQ(b.compute_all(zarn_add1(b, a, s)), (std::vector<float>{ 1.5f, 2.5f, 3.5f, 4.5f, 5.5f }));
        zarn_tensor * f = b.tensor(ZARN_TYPE_F32, { 40, 3 });
        zarn_tensor * sf = b.tensor(ZARN_TYPE_F32, { 1 });
        fill_uniform(f, -1, 1, 7);
        set_f32(sf, { 0.25f });
        const std::vector<float> got = b.compute_all(zarn_add1(b, f, sf));
        const std::vector<float> fv = get_f32(f);
        // One f32 addition on each side, rounded once, so the results have to be identical.
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], fv[i] + 0.25f);
    }
}

TEST(cpu_add, quantized_add1_requantizes_each_row) {
    ASSERT_TRUE(has_converters(ZARN_TYPE_Q8_0));
    {
        context b;
        zarn_tensor * xf = b.tensor(ZARN_TYPE_F32, { 32, 2 });
        fill_uniform(xf, -1, 1, 8);
        zarn_tensor * x = b.tensor(ZARN_TYPE_Q8_0, { 32, 2 });
        zarn_get_type_traits_cpu(ZARN_TYPE_Q8_0)->from_float((const float *) xf->data, x->data, 64);
        zarn_tensor * s = b.tensor(ZARN_TYPE_F32, { 1 });
        set_f32(s, { 0.5f });
        zarn_tensor * out = zarn_add1(b, x, s);
        b.compute_all(out);
        std::vector<float> xd(64), got(64);
        zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float(x->data, xd.data(), 64);
        // The result is decoded here from the node's own q8_0 bytes, after compute_all has filled
        // them.
        zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float(out->data, got.data(), 64);
        for (int r = 0; r < 2; r++) {
            std::vector<float> sum(xd.begin() + r * 32, xd.begin() + r * 32 + 32);
            for (float & v : sum) v += 0.5f;
            // A row of 32 is a single q8_0 block, so each row gets its own new scale after the 0.5
            // is added. One scale for both rows would not match.
            const std::vector<float> want = quantize_round_trip(ZARN_TYPE_Q8_0, sum);
            for (int k = 0; k < 32; k++) ASSERT_EQ(got[r * 32 + k], want[k]);
        }
    }
}

TEST(cpu_add, acc_window) {
    // w0 and w1 are the window's columns and rows; offset is in bytes from the start of a, hence
    // the factor 4 for f32.
    struct acc_case { bool inplace; int64_t w0, w1; size_t offset; const char * why; };
    // a is 6 wide and 4 high. 4 * (3 * 6 + 4) is row 3, column 4, so a window of two ends on the
    // last element. 4 * 7 is row 1, column 1, and the 3 by 2 window covers columns 1 to 3 of rows
    // 1 and 2.
    const acc_case cases[] = {
        { false, 6, 4, 0,  "whole of src0, not in place" },
        { true,  6, 4, 0,  "whole of src0, in place" },
        { false, 2, 1, 4 * (3 * 6 + 4), "window ending on the last element" },
        { false, 3, 2, 4 * 7, "inner window" },
    };
    for (const acc_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 6, 4 });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { c.w0, c.w1 });
        fill_uniform(a, -1, 1, 9);
        fill_uniform(w, -1, 1, 10);
        // The values are copied before the computation, because the in-place form writes the
        // result over a.
        const std::vector<float> av = get_f32(a), wv = get_f32(w);
        // The strides passed are those of a, not of w: each window row steps by a full row of a,
        // which is what places a narrow window as a rectangle.
        zarn_tensor * out = c.inplace ? zarn_acc_inplace(b, a, w, a->nb[1], a->nb[2], a->nb[3], c.offset)
                                      : zarn_acc(b, a, w, a->nb[1], a->nb[2], a->nb[3], c.offset);
        const std::vector<float> got = b.compute_all(out);
        // Starting from a copy of a also checks that elements outside the window come through
        // unchanged.
        std::vector<float> want = av;
        for (int64_t i1 = 0; i1 < c.w1; i1++)
            for (int64_t i0 = 0; i0 < c.w0; i0++) {
                // For offset 28, i1 = 1 and i0 = 2 this is 7 + 6 + 2 = 15, row 2, column 3 of a,
                // paired with element 1 * 3 + 2 = 5 of the window.
                const size_t k = c.offset / 4 + (size_t) (i1 * 6 + i0);
                want[k] = av[k] + wv[(size_t) (i1 * c.w0 + i0)];
            }
        EXPECT_EQ(got, want);
    }
}

TEST(cpu_add, refusals_name_the_check) {
    struct abort_case {
        std::function<void(context &)> run;
        const char * line;
        const char * why;
    };
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_Q8_1, { 32, 2 });
              // The node is built with q8_0 and then switched to q8_1, source and destination
              // alike, so that the compute step meets a type it has no ADD for.
              zarn_tensor * n = zarn_add(b, b.tensor(ZARN_TYPE_Q8_0, { 32, 2 }), b.tensor(ZARN_TYPE_F32, { 32, 2 }));
              n->src[0] = x;
              n->type = ZARN_TYPE_Q8_1;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "ADD of q8_1" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_Q4_0, { 32, 4 });
              // A single row would be repeated for f32 operands; the quantized path wants equal
              // shapes instead.
              zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 32, 1 });
              b.compute(zarn_add(b, x, y), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(zarn_are_same_shape(src0, src1) && zarn_are_same_shape(src0, dst)) failed",
          "no broadcasting on the quantized path" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_IQ2_XXS, { 256, 1 });
              zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 256, 1 });
              b.compute(zarn_add(b, x, y), 1);
          },
          "zarn/src/zarn-cpu/ops:#: unsupported type for zarn_compute_forward_add: iq2_xxs", "grid type named" },
        { [](context & b) {
              zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 4, 2, 1 });
              zarn_tensor * tab = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 2, 1 });
              // The table has 3 rows, so the valid ids are 0 to 2, and 3 is the first one past the
              // end. The next case covers the other side with -1.
              set_f32(ids, { 3, 0 });
              b.compute(zarn_add_id(b, a, tab, ids), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i11 >= 0 && i11 < ne11) failed", "id past the table" },
        { [](context & b) {
              zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 4, 2, 1 });
              zarn_tensor * tab = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 2, 1 });
              set_f32(ids, { -1, 0 });
              b.compute(zarn_add_id(b, a, tab, ids), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(i11 >= 0 && i11 < ne11) failed", "negative id" },
        { [](context & b) {
              // ADD_ID takes f32 here; f16 is refused by name, although plain ADD and ADD1 accept
              // it.
              zarn_tensor * a = b.tensor(ZARN_TYPE_F16, { 4, 2, 1 });
              zarn_tensor * tab = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              zarn_tensor * ids = b.tensor(ZARN_TYPE_I32, { 2, 1 });
              b.compute(zarn_add_id(b, a, tab, ids), 1);
          },
          "zarn/src/zarn-cpu/ops:#: unsupported type for zarn_compute_forward_add_id: f16", "ADD_ID of f16" },
        { [](context & b) {
              zarn_tensor * a = b.tensor(ZARN_TYPE_BF16, { 4 });
              // A bf16 tensor takes a bf16 scalar, as tested above, but not an f16 one.
              zarn_tensor * s = b.tensor(ZARN_TYPE_F16, { 1 });
              b.compute(zarn_add1(b, a, s), 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "ADD1 bf16 by f16" },
        { [](context & b) {
              zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 6, 4 });
              zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 2, 1 });
              // The offset is 92 bytes and the window is two elements wide, so its last element
              // would start at 92 + 4 = 96. That equals the size of a, 6 * 4 * 4, and the check
              // asks for less.
              b.compute(zarn_acc(b, a, w, a->nb[1], a->nb[2], a->nb[3], 4 * (3 * 6 + 5)), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + "
          "(ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < zarn_nbytes(dst)) failed",
          "window one element past the end" },
        { [](context & b) {
              zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 6, 4 });
              zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 2, 1 });
              // Here the offset is 90: the last element starts at 94, which is below 96 and passes
              // the check of the previous case, but it would end at 98. Only the second assertion,
              // which adds the element size, catches it.
              b.compute(zarn_acc(b, a, w, a->nb[1], a->nb[2], a->nb[3], 4 * (3 * 6 + 4) + 2), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && window_last + nb0 <= "
          "zarn_nbytes(dst)) failed",
          "offset off the element grid: the last element would straddle the end" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.why);
        abort_result r = run_in_child([&] { context b; c.run(b); });
        EXPECT_TRUE(r.aborted);
        // The whole text has to match, so a case that aborts for a different reason than the one
        // intended fails here even though it did abort.
        EXPECT_EQ(strip_line(r.message), c.line);
    }
}

} // namespace
