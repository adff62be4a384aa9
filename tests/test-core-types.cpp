// Element types, type traits, byte sizes, and half / bfloat16 conversion.

#include "fixtures/zarn-abort.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace {

// Pins element type properties, tensor byte sizes and half / bfloat16 conversion to exact expected
// results. The type tests compare the library's answers with a constant table indexed by type id,
// and the size tests use small worked shapes. For conversion, hand-picked values fix the scalar
// functions first; the scalar results then serve as the reference for the row converters and the
// traits pointers. telling_floats supplies the shared input for the large half and bfloat16
// comparisons. The tests share constants and helpers but no mutable state, so they can run in any
// order.
struct traits_case {
    // Repeats the row's index in k_traits, so that a missing or misplaced row is caught instead of
    // being tested against the wrong type.
    int          id;
    const char * name;
    // Values per block: 1 for plain types, 0 for retired ids. A row length has to be a whole
    // number of blocks.
    int64_t      blck_size;
    // Bytes per block, not per value: a q4_0 block stores 32 values in 18 bytes.
    size_t       type_size;
    // Kept apart from blck_size because a size other than 1 does not imply quantized: retired ids
    // have size 0 and are not quantized.
    bool         quantized;
};

const char * const k_q40_removed = "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking";

// The whole table: retired ids keep their names with sizes 0.
const traits_case k_traits[ZARN_TYPE_COUNT] = {
    {  0, "f32",        1,   4, false },
    {  1, "f16",        1,   2, false },
    {  2, "q4_0",      32,  18, true  },
    {  3, "q4_1",      32,  20, true  },
    {  4, "DEPRECATED", 0,   0, false },
    {  5, "DEPRECATED", 0,   0, false },
    {  6, "q5_0",      32,  22, true  },
    {  7, "q5_1",      32,  24, true  },
    {  8, "q8_0",      32,  34, true  },
    {  9, "q8_1",      32,  36, true  },
    { 10, "q2_K",     256,  84, true  },
    { 11, "q3_K",     256, 110, true  },
    { 12, "q4_K",     256, 144, true  },
    { 13, "q5_K",     256, 176, true  },
    { 14, "q6_K",     256, 210, true  },
    { 15, "q8_K",     256, 292, true  },
    { 16, "iq2_xxs",  256,  66, true  },
    { 17, "iq2_xs",   256,  74, true  },
    { 18, "iq3_xxs",  256,  98, true  },
    { 19, "iq1_s",    256,  50, true  },
    { 20, "iq4_nl",    32,  18, true  },
    { 21, "iq3_s",    256, 110, true  },
    { 22, "iq2_s",    256,  82, true  },
    { 23, "iq4_xs",   256, 136, true  },
    { 24, "i8",         1,   1, false },
    { 25, "i16",        1,   2, false },
    { 26, "i32",        1,   4, false },
    { 27, "i64",        1,   8, false },
    { 28, "f64",        1,   8, false },
    { 29, "iq1_m",    256,  56, true  },
    { 30, "bf16",       1,   2, false },
    { 31, k_q40_removed, 0,  0, false },
    { 32, "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false },
    { 33, "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false },
    { 34, "tq1_0",    256,  54, true  },
    { 35, "tq2_0",    256,  66, true  },
    { 36, "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
    { 37, "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
    { 38, "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false },
    { 39, "mxfp4",     32,  17, true  },
    { 40, "nvfp4",     64,  36, true  },
    { 41, "q1_0",     128,  18, true  },
    { 42, "q2_0",      64,  18, true  },
};

TEST(core_types, traits_table_for_all_ids) {
    // Has to stop the test on failure: with a larger count the rows absent from k_traits would be
    // zero-filled and have a null name.
    ASSERT_EQ(ZARN_TYPE_COUNT, 43);
    // membership sets that kernels may test as bit masks
    const uint64_t quantized_ids = 0x78C20FFFFCCull;
    // Ids 0, 1, 24 to 28 and 30. Retired ids such as 4 or 31 are in neither mask, so the two sets
    // are disjoint but do not cover the whole range.
    const uint64_t plain_ids     = (1ull << 0) | (1ull << 1) | (0x1Full << 24) | (1ull << 30);
    for (int id = 0; id < ZARN_TYPE_COUNT; ++id) {
        const traits_case & c = k_traits[id];
        SCOPED_TRACE(testing::Message() << "id " << id << " " << c.name);
        // Fatal, because the remaining checks of this pass mean nothing if the row describes
        // another id.
        ASSERT_EQ(c.id, id);
        const enum zarn_type t = (enum zarn_type) id;
        const zarn_type_traits * tr = zarn_get_type_traits(t);
        EXPECT_STREQ(tr->type_name, c.name);
        EXPECT_STREQ(zarn_type_name(t), c.name);
        EXPECT_EQ(zarn_blck_size(t), c.blck_size);
        EXPECT_EQ(tr->blck_size_interleave, 0);
        EXPECT_EQ(zarn_type_size(t), c.type_size);
        EXPECT_EQ(zarn_is_quantized(t), c.quantized);
        // Checks the mask against the table, not against the library. Id 29 (iq1_m) is set
        // although its neighbours 28 and 30 are clear, so a simple range test on ids would be
        // wrong.
        EXPECT_EQ(c.quantized, ((quantized_ids >> id) & 1) != 0);
        EXPECT_EQ(c.blck_size == 1, ((plain_ids >> id) & 1) != 0);
        // What remains here are f32, the integers, f64 and the retired ids. Their converter
        // pointers are null, so generic code has to test the pointer before calling through it.
        if (!c.quantized && id != ZARN_TYPE_F16 && id != ZARN_TYPE_BF16) {
            EXPECT_EQ(tr->to_float, nullptr);
            EXPECT_EQ(tr->from_float_ref, nullptr);
        }
    }
    // the plain 16-bit floats convert through the row converters
    EXPECT_NE(zarn_get_type_traits(ZARN_TYPE_F16)->to_float, nullptr);
    EXPECT_NE(zarn_get_type_traits(ZARN_TYPE_F16)->from_float_ref, nullptr);
    EXPECT_NE(zarn_get_type_traits(ZARN_TYPE_BF16)->to_float, nullptr);
    EXPECT_NE(zarn_get_type_traits(ZARN_TYPE_BF16)->from_float_ref, nullptr);
    // activation formats of the CPU kernels are never converted back
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_1)->to_float, nullptr);
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_K)->to_float, nullptr);
    // Q8_K lacks both directions in the table, whereas for Q8_1 just the missing to_float is
    // pinned here.
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_K)->from_float_ref, nullptr);
}

// Row size is values / block size * block bytes: 64 / 32 * 18 = 36 for q4_0 and 512 / 256 * 144 =
// 288 for q4_K. A row of 0 values takes 0 bytes.
TEST(core_types, row_sizes_and_bytes_per_value) {
    EXPECT_EQ(zarn_row_size(ZARN_TYPE_Q4_0, 64), 36u);
    EXPECT_EQ(zarn_row_size(ZARN_TYPE_Q4_K, 512), 288u);
    EXPECT_EQ(zarn_row_size(ZARN_TYPE_F16, 7), 14u);
    EXPECT_EQ(zarn_row_size(ZARN_TYPE_F32, 0), 0u);
    // Bytes per value may be fractional: 18 / 32 and 36 / 64 both give 0.5625, which a double
    // holds exactly.
    EXPECT_DOUBLE_EQ(zarn_type_sizef(ZARN_TYPE_Q4_0), 0.5625);
    EXPECT_DOUBLE_EQ(zarn_type_sizef(ZARN_TYPE_NVFP4), 0.5625);
    EXPECT_DOUBLE_EQ(zarn_type_sizef(ZARN_TYPE_F64), 8.0);
}

// File type numbers are a separate numbering from type ids. They agree for 0 to 3 and then drift
// apart: ftype 7 is q8_0, whose type id is 8.
TEST(core_types, ftype_maps_to_type) {
    struct ftype_case { int ftype; enum zarn_type type; };
    const ftype_case cases[] = {
        { 0, ZARN_TYPE_F32 }, { 1, ZARN_TYPE_F16 }, { 2, ZARN_TYPE_Q4_0 }, { 3, ZARN_TYPE_Q4_1 },
        { 7, ZARN_TYPE_Q8_0 }, { 8, ZARN_TYPE_Q5_0 }, { 9, ZARN_TYPE_Q5_1 }, { 10, ZARN_TYPE_Q2_K },
        { 11, ZARN_TYPE_Q3_K }, { 12, ZARN_TYPE_Q4_K }, { 13, ZARN_TYPE_Q5_K }, { 14, ZARN_TYPE_Q6_K },
        { 15, ZARN_TYPE_IQ2_XXS }, { 16, ZARN_TYPE_IQ2_XS }, { 17, ZARN_TYPE_IQ3_XXS }, { 18, ZARN_TYPE_IQ1_S },
        { 19, ZARN_TYPE_IQ4_NL }, { 20, ZARN_TYPE_IQ3_S }, { 21, ZARN_TYPE_IQ2_S }, { 22, ZARN_TYPE_IQ4_XS },
        { 23, ZARN_TYPE_IQ1_M }, { 24, ZARN_TYPE_BF16 }, { 25, ZARN_TYPE_MXFP4 }, { 26, ZARN_TYPE_NVFP4 },
        { 27, ZARN_TYPE_Q1_0 }, { 28, ZARN_TYPE_Q2_0 },
    };
    // The cast goes through int so that the table pins the numeric values, which would go
    // unnoticed if the enum names were used on both sides.
    for (const ftype_case & c : cases) {
        EXPECT_EQ(zarn_ftype_to_zarn_type((enum zarn_ftype) c.ftype), c.type) << "ftype " << c.ftype;
    }
}

TEST(core_types, ftype_without_type_aborts) {
    // Covers the gap between 3 and 7, negative values, the first number past the last mapped one
    // (28), and one far beyond.
    const int bad[] = { 4, 5, 6, -1, -2, 29, 1000 };
    for (int ftype : bad) {
        // The call is expected to abort, so it runs in a child process; otherwise the first bad
        // value would end the whole test program.
        abort_result r = run_in_child([&] { zarn_ftype_to_zarn_type((enum zarn_ftype) ftype); });
        EXPECT_TRUE(r.aborted) << ftype;
        EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(wtype != ZARN_TYPE_COUNT) failed") << ftype;
    }
}

// Builds a bare descriptor for size arithmetic, with no data behind it. Sizes left out become 1,
// while strides left out stay 0. Callers pass at most four of each, since the copy loops have no
// bound of their own.
zarn_tensor make_desc(enum zarn_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    zarn_tensor t;
    // Clears the fields that are not set below, so that the descriptor holds no indeterminate
    // values.
    memset(&t, 0, sizeof(t));
    t.type = type;
    int i = 0;
    for (int64_t v : ne) t.ne[i++] = v;
    for (; i < 4; ++i) t.ne[i] = 1;
    i = 0;
    for (size_t v : nb) t.nb[i++] = v;
    return t;
}

TEST(core_types, nbytes_follows_strides) {
    // For block size 1 the extent is one element plus (ne - 1) * nb over the dimensions. For
    // blocks, the first dimension counts as a full row: the padded q4_0 case gives 64 / 32 * 18 +
    // 2 * 40 = 116, so the last row has no trailing padding. The padded size rounds up to a
    // multiple of 16, here 128, and an empty tensor stays 0.
    struct nbytes_case { zarn_tensor t; size_t nbytes; size_t pad; const char * why; };
    const nbytes_case cases[] = {
        { make_desc(ZARN_TYPE_F32, {3, 2, 1, 1}, {4, 12, 24, 24}),   24, 32, "packed f32 matrix" },
        { make_desc(ZARN_TYPE_F32, {2, 3, 1, 1}, {12, 4, 24, 24}),   24, 32, "transposed view spans 4 + 1*12 + 2*4" },
        { make_desc(ZARN_TYPE_F32, {3, 0, 1, 1}, {4, 12, 0, 0}),      0,  0, "a size 0 is empty whatever the strides" },
        { make_desc(ZARN_TYPE_Q4_0, {0, 5, 1, 1}, {18, 36, 180, 180}), 0, 0, "empty block tensor" },
        { make_desc(ZARN_TYPE_F16, {2, 1, 1, 1}, {2, 4, 4, 4}),       4, 16, "two halves pad to 16" },
        { make_desc(ZARN_TYPE_Q4_0, {64, 3, 1, 1}, {18, 36, 108, 108}), 108, 112, "block rows: row size times rows" },
        { make_desc(ZARN_TYPE_Q4_0, {64, 3, 1, 1}, {18, 40, 120, 120}), 116, 128, "padded block rows" },
    };
    for (const nbytes_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_nbytes(&c.t), c.nbytes);
        EXPECT_EQ(zarn_nbytes_pad(&c.t), c.pad);
    }
}

// ---------------------------------------------------------------------------------------------
// Half precision

uint32_t bits_of(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
// Copies the bit pattern instead of converting the number, and memcpy does so without breaking the
// aliasing rules. Tests compare such patterns because == treats 0.0 and -0.0 as equal and a NaN as
// unequal to itself.
float    float_of(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

TEST(core_fp16, telling_values) {
    struct to32_case { uint16_t h; float f; };
    // 0x03FF and 0x0400 sit on either side of the subnormal boundary: 1023 * 2^-24 is the largest
    // subnormal and 2^-14 the smallest normal half.
    const to32_case to32[] = {
        { 0x3C00, 1.0f }, { 0x7BFF, 65504.0f }, { 0x0001, ldexpf(1.0f, -24) },
        { 0x03FF, 1023 * ldexpf(1.0f, -24) }, { 0x0400, ldexpf(1.0f, -14) },
        { 0xC000, -2.0f }, { 0x0000, 0.0f },
    };
    for (const to32_case & c : to32) {
        EXPECT_EQ(bits_of(zarn_fp16_to_fp32(c.h)), bits_of(c.f)) << std::hex << c.h;
    }
    EXPECT_EQ(bits_of(zarn_fp16_to_fp32(0x8000)), 0x80000000u) << "negative zero";
    EXPECT_EQ(zarn_fp16_to_fp32(0x7C00), INFINITY);
    EXPECT_EQ(zarn_fp16_to_fp32(0xFC00), -INFINITY);
    // A half is NaN when its exponent bits are all ones and its mantissa is not zero. 0x7C01 is
    // the closest pattern to infinity, so a check of the top mantissa bit alone would miss it.
    EXPECT_TRUE(isnan(zarn_fp16_to_fp32(0x7E00)));
    EXPECT_TRUE(isnan(zarn_fp16_to_fp32(0x7C01)));
    EXPECT_TRUE(isnan(zarn_fp16_to_fp32(0xFFFF)));

    struct to16_case { float f; uint16_t h; const char * why; };
    // Rounding is to nearest, ties to even. Near the top the step is 32, so 65520 lies midway
    // between 65504 and 65536 and goes to infinity, while 65519 still goes down. At 1 the step is
    // 2^-10, so 1 + 2^-11 is a tie that falls to 0x3C00 and 1 + 3 * 2^-11 one that rises to
    // 0x3C02. A NaN keeps its sign and loses its payload.
    const to16_case to16[] = {
        { 65504.0f,              0x7BFF, "largest finite" },
        { 65519.0f,              0x7BFF, "rounds down to the largest finite" },
        { 65520.0f,              0x7C00, "rounds up to infinity" },
        { 1e10f,                 0x7C00, "overflow" },
        { 0.1f,                  0x2E66, "0.1" },
        { ldexpf(1.0f, -25),     0x0000, "tie between 0 and the smallest subnormal goes to even" },
        { 3 * ldexpf(1.0f, -26), 0x0001, "above the tie" },
        { ldexpf(1.0f, -24),     0x0001, "smallest subnormal" },
        { -0.0f,                 0x8000, "negative zero" },
        { INFINITY,              0x7C00, "infinity" },
        { -INFINITY,             0xFC00, "negative infinity" },
        { 1.0f + ldexpf(1, -11), 0x3C00, "tie at 1 goes to even" },
        { 1.0f + 3 * ldexpf(1, -11), 0x3C02, "tie above odd goes up" },
        { float_of(0x7F800001),  0x7E00, "signalling NaN" },
        { float_of(0xFFC12345),  0xFE00, "negative NaN with payload" },
        { float_of(0x7FFFFFFF),  0x7E00, "NaN with all payload bits" },
    };
    for (const to16_case & c : to16) {
        EXPECT_EQ(zarn_fp32_to_fp16(c.f), c.h) << c.why;
    }
}

TEST(core_fp16, all_halves_row_equals_scalar_and_round_trips) {
    std::vector<zarn_fp16_t> h(65536 + 3); // a tail past the vector steps
    // The mask wraps the index, so the last three entries repeat the halves 0, 1 and 2.
    for (size_t i = 0; i < h.size(); ++i) h[i] = (zarn_fp16_t) (i & 0xFFFF);
    std::vector<float> f(h.size());
    zarn_fp16_to_fp32_row(h.data(), f.data(), (int64_t) h.size());
    std::vector<zarn_fp16_t> back(h.size());
    zarn_fp32_to_fp16_row(f.data(), back.data(), (int64_t) f.size());
    for (size_t i = 0; i < h.size(); ++i) {
        const float s = zarn_fp16_to_fp32(h[i]);
        ASSERT_EQ(bits_of(f[i]), bits_of(s)) << std::hex << h[i];
        // With the sign masked off, infinity is exactly 0x7C00 and anything above it is NaN.
        const bool is_nan = (h[i] & 0x7FFF) > 0x7C00;
        if (is_nan) {
            ASSERT_TRUE(isnan(s)) << std::hex << h[i];
            // NaNs do not round trip: 0xFC01 comes back as 0xFE00, with the sign kept and the
            // mantissa replaced by the quiet bit.
            ASSERT_EQ(back[i], (h[i] & 0x8000) | 0x7E00) << std::hex << h[i];
        } else {
            ASSERT_EQ(back[i], h[i]) << std::hex << h[i];
            // Every half is exactly representable as a float, so narrowing it again has nothing to
            // round and must restore the same bits.
            ASSERT_EQ(zarn_fp32_to_fp16(s), h[i]) << std::hex << h[i];
        }
    }
}

// Floats where rounding to half is decided: every half value, the midpoints to its neighbours and one
// bit either side of them, NaNs with payloads in every position, and random bit patterns.
std::vector<float> telling_floats() {
    std::vector<float> out;
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint32_t b = bits_of(zarn_fp16_to_fp32((zarn_fp16_t) i));
        // The next pattern up is the neighbour further from zero, for either sign. At infinity the
        // value stands in for itself, and the guard below ignores next for infinities and NaNs.
        const uint32_t next = bits_of(zarn_fp16_to_fp32((zarn_fp16_t) ((i & 0x7FFF) == 0x7C00 ? i : i + 1)));
        out.push_back(float_of(b));
        // Skips infinities and NaNs, and also the largest finite half, whose next pattern is
        // infinity and would make the midpoint infinite. The 65520 tie at that edge is covered in
        // telling_values.
        if ((i & 0x7C00) != 0x7C00 && (i & 0x7FFF) != 0x7BFF) {
            const float mid = (float_of(b) + float_of(next)) / 2; // exact: one more bit
            out.push_back(mid);
            // A step of one in the bit pattern is one float step, enough to decide the tie. For i
            // = 0x3C00 the midpoint is 0x3F801000; 0x3F801001 rounds to 0x3C01 and 0x3F800FFF to
            // 0x3C00. The smallest midpoint is 2^-25 in magnitude, so subtracting one cannot wrap.
            out.push_back(float_of(bits_of(mid) + 1));
            out.push_back(float_of(bits_of(mid) - 1));
        }
    }
    // Sets one mantissa bit at a time under both signs. Bit 22 alone makes a quiet NaN, the lower
    // ones signalling NaNs, including payloads that narrowing would shift out completely.
    for (int bit = 0; bit < 23; ++bit) {
        out.push_back(float_of(0x7F800000u | (1u << bit)));
        out.push_back(float_of(0xFF800000u | (1u << bit)));
    }
    // The fixed seed gives the same sequence on each run, so a failing pattern can be reproduced.
    // The raw bits also yield subnormals, huge values and NaNs.
    std::mt19937 rng(42);
    for (int i = 0; i < 400000; ++i) out.push_back(float_of(rng()));
    return out;
}

TEST(core_fp16, vector_row_equals_scalar_bit_for_bit) {
    const std::vector<float> f = telling_floats();
    std::vector<zarn_fp16_t> row(f.size());
    zarn_fp32_to_fp16_row(f.data(), row.data(), (int64_t) f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        // Demands equal bits even for NaN, so a vector path must apply the same NaN rule as the
        // scalar one. The message prints the input's bits, which is enough to replay the case.
        ASSERT_EQ(row[i], zarn_fp32_to_fp16(f[i])) << std::hex << bits_of(f[i]);
    }
}

TEST(core_fp16, scalar_matches_hardware_rounding_outside_nan) {
#if defined(__F16C__)
    // the processor's own conversion rounds the same way; only its NaN payloads differ
    const std::vector<float> f = telling_floats();
    for (float x : f) {
        // The rounding mode is given in the call, so the result does not depend on the mode
        // currently set in the processor.
        const uint16_t hw = (uint16_t) _cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        if (isnan(x)) {
            // Takes just the sign from the hardware, which keeps the upper payload bits:
            // 0x7F802000 becomes 0x7E01 there but 0x7E00 here.
            ASSERT_EQ(zarn_fp32_to_fp16(x), (hw & 0x8000) | 0x7E00) << std::hex << bits_of(x);
        } else {
            ASSERT_EQ(zarn_fp32_to_fp16(x), hw) << std::hex << bits_of(x);
        }
    }
#else
    GTEST_SKIP() << "built without F16C: no hardware conversion to compare with";
#endif
}

TEST(core_fp16, row_counts_of_zero_or_less_do_nothing) {
    // These starting values act as markers: a conversion that ran anyway would overwrite the 7s,
    // or replace 1.0 with a tiny number. A negative count must not be taken as a huge unsigned
    // length.
    float f[4] = { 1, 2, 3, 4 };
    zarn_fp16_t h[4] = { 7, 7, 7, 7 };
    zarn_fp32_to_fp16_row(f, h, 0);
    zarn_fp32_to_fp16_row(f, h, -5);
    zarn_fp16_to_fp32_row(h, f, -1);
    zarn_bf16_t b[4] = { { 7 }, { 7 }, { 7 }, { 7 } };
    zarn_fp32_to_bf16_row(f, b, -1);
    zarn_fp32_to_bf16_row_ref(f, b, 0);
    zarn_bf16_to_fp32_row(b, f, 0);
    EXPECT_EQ(h[0], 7);
    EXPECT_EQ(b[0].bits, 7);
    EXPECT_EQ(f[0], 1.0f);
}

// ---------------------------------------------------------------------------------------------
// bfloat16

TEST(core_bf16, telling_values) {
    // bfloat16 is the upper half of a float, so the lower 16 bits decide rounding and 0x8000 is
    // the tie: 1 + 2^-8 is 0x3F808000 and stays at the even 0x3F80. For 0x7F7FFFFF the carry runs
    // into the exponent and gives infinity. Plain truncation would turn the NaN 0x7F800001 into
    // infinity, hence the quiet bit in 0x7FC0. Unlike half, a NaN keeps its upper payload.
    struct bf_case { uint32_t f; uint16_t b; const char * why; };
    const bf_case cases[] = {
        { 0x3F800000, 0x3F80, "1.0" },
        { bits_of(1.0f + ldexpf(1, -8)), 0x3F80, "tie goes to even" },
        { bits_of(1.0f + 3 * ldexpf(1, -8)), 0x3F82, "tie above odd goes up" },
        { 0x7F800001, 0x7FC0, "signalling NaN becomes quiet" },
        { 0xFF800001, 0xFFC0, "negative signalling NaN" },
        { 0x7FC12345, 0x7FC1, "quiet NaN keeps its upper payload" },
        { 0x7F7FFFFF, 0x7F80, "largest float rounds to infinity" },
        { 0x00000001, 0x0000, "smallest subnormal rounds to zero, no flush rule" },
        { 0x00008000, 0x0000, "subnormal tie to even" },
        { 0x00018000, 0x0002, "subnormal tie up" },
        { 0x80000000, 0x8000, "negative zero" },
        { 0x7F800000, 0x7F80, "infinity" },
    };
    for (const bf_case & c : cases) {
        EXPECT_EQ(zarn_fp32_to_bf16(float_of(c.f)).bits, c.b) << c.why;
    }
    zarn_bf16_t h = { 0x3F82 };
    // Widening puts the 16 bits on top and fills the rest with zeros, so it is exact.
    EXPECT_EQ(bits_of(zarn_bf16_to_fp32(h)), 0x3F820000u);
}

TEST(core_bf16, rows_equal_scalar_bit_for_bit) {
    std::vector<float> f = telling_floats();
    // telling_floats aims at half's rounding points, so the bfloat16 ones are added here for each
    // upper half. A tie goes up when i is odd, as 0x3F818000 to 0x3F82, while 0x7FFF is just below
    // the tie and rounds down. Where the exponent is all ones, these patterns are NaNs instead.
    for (uint32_t i = 0; i < 65536; ++i) {
        f.push_back(float_of((i << 16) | 0x8000)); // every tie
        f.push_back(float_of((i << 16) | 0x7FFF));
    }
    std::vector<zarn_bf16_t> row(f.size());
    std::vector<zarn_bf16_t> ref(f.size());
    zarn_fp32_to_bf16_row(f.data(), row.data(), (int64_t) f.size());
    zarn_fp32_to_bf16_row_ref(f.data(), ref.data(), (int64_t) f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        const uint16_t s = zarn_fp32_to_bf16(f[i]).bits;
        ASSERT_EQ(row[i].bits, s) << std::hex << bits_of(f[i]);
        ASSERT_EQ(ref[i].bits, s) << std::hex << bits_of(f[i]);
    }

    // All 65536 patterns plus five more, which wrap to 0 to 4 and leave a remainder after
    // power-of-two vector steps.
    std::vector<zarn_bf16_t> all(65536 + 5);
    for (size_t i = 0; i < all.size(); ++i) all[i].bits = (uint16_t) i;
    std::vector<float> back(all.size());
    zarn_bf16_to_fp32_row(all.data(), back.data(), (int64_t) all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // The cast comes before the shift: a uint16_t would promote to int, and shifting a set top
        // bit by 16 would not fit.
        ASSERT_EQ(bits_of(back[i]), (uint32_t) all[i].bits << 16) << i;
    }
}

TEST(core_types, traits_converters_are_the_row_converters) {
    // Nine values leave one over after a step of eight. 65520 separates the formats: it becomes
    // infinity as a half but 0x4780, which is 65536, as a bfloat16.
    const float src[9] = { 1, -2, 0.1f, 65520, 3, 4, 5, 6, 7 };
    zarn_fp16_t h[9];
    zarn_get_type_traits(ZARN_TYPE_F16)->from_float_ref(src, h, 9);
    float out[9];
    zarn_get_type_traits(ZARN_TYPE_F16)->to_float(h, out, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(h[i], zarn_fp32_to_fp16(src[i]));
        // Compares with the widened half, not with src, because 0.1f and 65520 do not survive the
        // narrowing.
        EXPECT_EQ(bits_of(out[i]), bits_of(zarn_fp16_to_fp32(h[i])));
    }
    zarn_bf16_t b[9];
    zarn_get_type_traits(ZARN_TYPE_BF16)->from_float_ref(src, b, 9);
    zarn_get_type_traits(ZARN_TYPE_BF16)->to_float(b, out, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(b[i].bits, zarn_fp32_to_bf16(src[i]).bits);
        EXPECT_EQ(bits_of(out[i]), (uint32_t) b[i].bits << 16);
    }
}

} // namespace
