// Telling values of each block format: rounding, scale searches, zero blocks, scale bytes, packing.

#include "fixtures/quants-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Walks raw bytes, so passing a whole block with sizeof also covers its scale and sum fields, not
// just the codes. A length of 0 gives true.
bool all_bytes(const void * p, size_t n, uint8_t v) {
    const uint8_t * b = (const uint8_t *) p;
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != v) return false;
    }
    return true;
}

} // namespace

// Ties go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4, and 0.5 gives 0 where rounding
// away from zero would give 1. The last case, 2^22 - 1, checks that a large whole number comes
// back unchanged.
TEST(quant_search, round_to_int_halfway_to_even) {
    struct { float v; int want; } cases[] = {
        { 2.5f, 2 }, { 3.5f, 4 }, { -2.5f, -2 }, { -0.4f, 0 }, { 0.5f, 0 }, { 1.5f, 2 }, { -3.7f, -4 },
        { 4194303.0f, 4194303 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(round_to_int(c.v), c.want) << c.v;
    }
}

// The search fits a signed scale and writes codes shifted by nmax, so code nmax stands for 0 and a
// value decodes as scale * (code - nmax). The last argument holds optional weights; null selects
// the unweighted search.
TEST(quant_search, make_qx_quants_edges) {
    {
        SCOPED_TRACE("magnitudes below 1e-15: codes 0 (not nmax) and scale 0");
        const float x[4] = { 1e-16f, -5e-16f, 0.0f, 9e-16f };
        // Starting from 9 proves that the early exit writes the codes: neither 0 nor nmax (8)
        // could be left over from the initial fill.
        int8_t L[4] = { 9, 9, 9, 9 };
        EXPECT_EQ(zarn_make_qx_quants(4, 8, x, L, nullptr), 0.0f);
        for (int8_t l : L) EXPECT_EQ(l, 0);
    }
    {
        SCOPED_TRACE("equal magnitudes of opposite sign: the first (-2) decides, scale positive");
        const float x[2] = { -2.0f, 2.0f };
        int8_t L[2];
        // Mapping the deciding value to l = -nmax gives -2 / -4 = 0.5. Had the later +2 decided,
        // the scale would be negative.
        EXPECT_GT(zarn_make_qx_quants(2, 4, x, L, nullptr), 0.0f);
    }
    {
        SCOPED_TRACE("largest value positive: code 0 (l = -nmax), negative scale; equal fits keep the first");
        const float x[4] = { 3.0f, 0.0f, 0.0f, 0.0f };
        int8_t L[4];
        // 3 / -4 = -0.75, so 3 gets l = -4, stored as 0, and the zeros get l = 0, stored as 4.
        // Decoding gives (0 - 4) * -0.75 = 3 exactly.
        EXPECT_EQ(zarn_make_qx_quants(4, 4, x, L, nullptr), -0.75f);
        EXPECT_EQ(L[0], 0);
        EXPECT_EQ(L[1], 4);
    }
}

// These searches write unsigned codes 0..nmax. The qmin variant also returns an offset through a
// pointer, which is the negated minimum, so a value decodes as scale * code - offset.
TEST(quant_search, make_qmin_and_qpos_edges) {
    float   w[16];
    uint8_t L[16];
    float   x[16];
    for (int i = 0; i < 16; ++i) w[i] = 1.0f;
    {
        SCOPED_TRACE("equal non-positive values: codes 0, offset is the negated value, scale 0");
        for (float & v : x) v = -3.0f;
        // The offset starts at -1, which none of these cases can return, so an early exit that
        // leaves it unwritten fails the check. The same holds for the cases below.
        float offset = -1.0f;
        EXPECT_EQ(zarn_make_qmin_quants(16, 3, x, w, L, &offset, -0.5f, 0.1f, 16, true), 0.0f);
        EXPECT_EQ(offset, 3.0f);
        for (uint8_t l : L) EXPECT_EQ(l, 0);
    }
    {
        SCOPED_TRACE("zeros: scale 0, offset 0");
        for (float & v : x) v = 0.0f;
        float offset = -1.0f;
        EXPECT_EQ(zarn_make_qmin_quants(16, 3, x, w, L, &offset, -0.5f, 0.1f, 16, true), 0.0f);
        EXPECT_EQ(offset, 0.0f);
    }
    {
        SCOPED_TRACE("strictly positive values: the minimum counts as 0, offset never negative");
        // With the minimum held at 0 or below, its negation cannot drop under 0. Formats that
        // store the offset without a sign depend on this rule.
        for (int i = 0; i < 16; ++i) x[i] = 1.0f + 0.25f * i;
        float offset = -1.0f;
        EXPECT_GT(zarn_make_qmin_quants(16, 3, x, w, L, &offset, -0.9f, 0.05f, 37, false), 0.0f);
        EXPECT_GE(offset, 0.0f);
    }
    {
        SCOPED_TRACE("zarn_make_qpos_quants below 1e-15: codes 0, scale 0");
        for (float & v : x) v = 1e-16f;
        // Filling with 7 shows that the tiny-input exit really clears the codes and does not
        // merely return scale 0.
        std::memset(L, 7, sizeof(L));
        EXPECT_EQ(zarn_make_qpos_quants(16, 15, x, L, w), 0.0f);
        for (uint8_t l : L) EXPECT_EQ(l, 0);
    }
}

// The set function runs count searches over consecutive slices of n values and must match the
// single search bit for bit, so callers can swap one for the other without changing the stored
// blocks.
TEST(quant_search, a_set_of_qmin_searches_equals_the_searches_one_by_one) {
    struct set_case {
        int   count, n, nmax, trials;
        float r_start, r_step;
        bool  abs_error;
    };
    const set_case cases[] = {
        { 1, 32, 15, 20, -1.0f, 0.1f, false },  { 2, 32, 15, 20, -1.0f, 0.1f, false },
        { 5, 32, 31, 37, -0.9f, 0.05f, false }, { 8, 32, 15, 37, -0.9f, 0.05f, false },
        { 16, 16, 3, 16, -0.5f, 0.1f, true },   { 3, 16, 3, 37, -0.9f, 0.05f, false },
    };
    std::mt19937 rng(7);
    // The sequence a normal_distribution yields may differ between standard libraries. That does
    // no harm here, because the test compares two results for the same input and holds no fixed
    // numbers.
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const set_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " searches of " << c.n << ", nmax " << c.nmax);
        const size_t total = (size_t) c.count * c.n;
        std::vector<float> x(total), w(total);
        for (size_t i = 0; i < total; ++i) {
            // i / c.n is a whole-number division that gives the search index, so each search has
            // its own spread: slice 0 is scaled by 1, slice 1 by 2 and so on. Mixing up slices
            // would then show in the scales.
            x[i] = nd(rng) * (1.0f + (float) (i / c.n));
            w[i] = 0.5f + std::fabs(nd(rng));
        }
        // searches that end at once beside ones that run: all alike, and all positive
        if (c.count > 2) {
            std::fill(x.begin() + c.n, x.begin() + 2 * c.n, -2.0f);
            for (int i = 0; i < c.n; ++i) x[2 * c.n + i] = 1.0f + 0.125f * i;
        }
        // The two fills differ on purpose. A code that neither path writes stays 0xAA in one
        // vector and 0x55 in the other, and the final comparison fails.
        std::vector<uint8_t> L_set(total, 0xAA), L_one(total, 0x55);
        std::vector<float>   sc_set(c.count), off_set(c.count);
        zarn_make_qmin_quants_set(c.count, c.n, c.nmax, x.data(), w.data(), L_set.data(), sc_set.data(),
                                  off_set.data(), c.r_start, c.r_step, c.trials, c.abs_error);
        for (int j = 0; j < c.count; ++j) {
            float off = 0.0f;
            const float sc = zarn_make_qmin_quants(c.n, c.nmax, x.data() + j * c.n, w.data() + j * c.n,
                                                   L_one.data() + j * c.n, &off, c.r_start, c.r_step, c.trials,
                                                   c.abs_error);
            // Comparing bit patterns is stricter than comparing floats: it tells -0 from +0, which
            // turn into different stored half-precision scales.
            EXPECT_EQ(std::bit_cast<uint32_t>(sc), std::bit_cast<uint32_t>(sc_set[j])) << "search " << j;
            EXPECT_EQ(std::bit_cast<uint32_t>(off), std::bit_cast<uint32_t>(off_set[j])) << "search " << j;
        }
        EXPECT_EQ(L_set, L_one);
    }
}

// An all-zero block has no range to divide by, so each converter must give scale 0 without
// dividing by it. What the codes become depends on the format: the symmetric ones keep their
// middle code, the ones with a minimum use code 0.
TEST(quant_legacy, zero_blocks) {
    const float zeros[32] = {};
    float out[32];
    {
        block_q4_0 b;
        zarn_quantize_row_q4_0_ref(zeros, &b, 32);
        EXPECT_EQ(b.d, 0x8000) << "0 / -8 is the zero -0";
        // Zero is code 8 in Q4_0, and two such nibbles make 0x88.
        EXPECT_TRUE(all_bytes(b.qs, 16, 0x88));
    }
    {
        block_q5_0 b;
        zarn_quantize_row_q5_0_ref(zeros, &b, 32);
        EXPECT_EQ(b.d, 0x8000);
        EXPECT_TRUE(all_bytes(b.qs, 16, 0x00));
        // Zero is code 16 in Q5_0. Its low four bits are 0 and go to qs, and its fifth bit is 1
        // and goes to qh, so all 32 bits of qh are set.
        EXPECT_EQ(zarn_load_u32(b.qh), 0xFFFFFFFFu);
        zarn_dequantize_row_q5_0(&b, out, 32);
        // Float comparison treats -0 and +0 as equal, so the negative zero scale does not matter
        // here, unlike in the check of the stored bits above.
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
    {
        block_q4_1 b;
        zarn_quantize_row_q4_1_ref(zeros, &b, 32);
        EXPECT_EQ(b.d, 0);
        EXPECT_EQ(b.m, 0);
        EXPECT_TRUE(all_bytes(b.qs, 16, 0));
    }
    {
        block_q5_1 b;
        zarn_quantize_row_q5_1_ref(zeros, &b, 32);
        EXPECT_TRUE(all_bytes(&b, sizeof(b), 0));
    }
    {
        block_q8_0 b;
        zarn_quantize_row_q8_0_ref(zeros, &b, 32);
        EXPECT_TRUE(all_bytes(&b, sizeof(b), 0));
        block_q8_1 c;
        zarn_quantize_row_q8_1_ref(zeros, &c, 32);
        EXPECT_TRUE(all_bytes(&c, sizeof(c), 0));
    }
}

// The scale is the signed extreme divided by -8, so the extreme lands exactly on code 0, the end
// of the range with one more step. Here d = 3 / -8 = -0.375.
TEST(quant_legacy, q4_0_largest_value_gets_code_0) {
    float x[32] = {};
    x[0] = 3.0f;
    x[1] = -3.0f;
    block_q4_0 b;
    zarn_quantize_row_q4_0_ref(x, &b, 32);
    EXPECT_EQ(b.d, zarn_fp32_to_fp16(-0.375f));
    EXPECT_EQ(b.qs[0] & 0xF, 0);
    EXPECT_EQ(b.qs[1] & 0xF, 15); // -3 would need code 16
    float y[32];
    zarn_dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[0], 3.0f);
    // Code 15 is the closest one left, and (15 - 8) * -0.375 = -2.625. The value opposite the
    // extreme loses one step of accuracy.
    EXPECT_EQ(y[1], -2.625f);
    EXPECT_EQ(y[2], 0.0f);
}

// The extreme changes only on a strictly larger magnitude, so on a tie the lower index wins. For
// -2 first, Q4_0 stores -2 / -8 = 0.25; for 2 first it stores -0.25. Using >= in the scan would
// flip the sign and all the codes.
TEST(quant_legacy, earliest_of_equal_magnitudes_sets_the_sign) {
    struct { float a, b; bool d_negative; } cases[] = {
        { -2.0f, 2.0f, false },
        { 2.0f, -2.0f, true },
    };
    for (const auto & c : cases) {
        float x[32] = {};
        x[5] = c.a;
        x[9] = c.b;
        block_q4_0 b4;
        zarn_quantize_row_q4_0_ref(x, &b4, 32);
        // 0x8000 is the sign bit of the half-precision scale.
        EXPECT_EQ((b4.d & 0x8000) != 0, c.d_negative);
        block_q5_0 b5;
        zarn_quantize_row_q5_0_ref(x, &b5, 32);
        EXPECT_EQ((b5.d & 0x8000) != 0, c.d_negative);
    }
}

TEST(quant_legacy, q4_1_constant_block_and_q8_1_sum) {
    float x[32];
    for (float & v : x) v = 1.5f;
    block_q4_1 b;
    zarn_quantize_row_q4_1_ref(x, &b, 32);
    // Minimum and maximum are equal, so the step is 0 and the minimum alone carries the value:
    // every code is 0 and each element decodes to m = 1.5.
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.m, zarn_fp32_to_fp16(1.5f));
    EXPECT_TRUE(all_bytes(b.qs, 16, 0));

    // s is d * sum of the codes with the single-precision d, not the stored half
    for (int j = 0; j < 32; ++j) x[j] = 0.1f * (float) (j - 7);
    block_q8_1 c;
    zarn_quantize_row_q8_1_ref(x, &c, 32);
    float amax = 0.0f;
    for (float v : x) amax = std::max(amax, std::fabs(v));
    // Repeats the converter's own single-precision step. Going through the stored half first would
    // round d, and the product could then differ in its last bits.
    const float d = amax / 127.0f;
    int sum = 0;
    for (int j = 0; j < 32; ++j) sum += c.qs[j];
    EXPECT_EQ(c.qs[31], 127);
    EXPECT_EQ(c.s, zarn_fp32_to_fp16(d * (float) sum));
}

// With weights, the converters go through the scale searches, so they end up in different corner
// cases from the reference functions.
TEST(quant_legacy, weighted_tiny_block_and_offsets) {
    std::vector<float> imatrix(32, 1.0f);
    float x[32];
    for (float & v : x) v = 1e-16f;
    for (zarn_type t : { ZARN_TYPE_Q4_0, ZARN_TYPE_Q5_0 }) {
        SCOPED_TRACE(zarn_type_name(t));
        // 24 bytes hold one block of either format: 18 for Q4_0 (2 scale + 16 codes) and 22 for
        // Q5_0, which adds 4 bytes of fifth bits.
        uint8_t buf[24];
        std::memset(buf, 0x5A, sizeof(buf));
        const size_t n = t == ZARN_TYPE_Q4_0 ? zarn_quantize_q4_0(x, buf, 1, 32, imatrix.data())
                                             : zarn_quantize_q5_0(x, buf, 1, 32, imatrix.data());
        ASSERT_EQ(n, zarn_row_size(t, 32));
        // The search's early exit leaves code 0 here, not the middle code that the reference
        // writes for zeros. Both decode to 0 because the scale is 0.
        EXPECT_TRUE(all_bytes(buf, n, 0)) << "d = 0 with codes 0";
    }
    // weighted Q4_1 stores a non-positive offset even for an all-positive block; the reference the minimum
    for (int j = 0; j < 32; ++j) x[j] = 1.0f + 0.03f * j;
    block_q4_1 w;
    block_q4_1 r;
    ASSERT_EQ(zarn_quantize_q4_1(x, &w, 1, 32, imatrix.data()), sizeof(block_q4_1));
    zarn_quantize_row_q4_1_ref(x, &r, 32);
    // The weighted search counts the minimum as at most 0, so for values from 1.0 to 1.93 the
    // stored m cannot be the true minimum of 1.0.
    EXPECT_LE(zarn_fp16_to_fp32(w.m), 0.0f);
    EXPECT_EQ(r.m, zarn_fp32_to_fp16(1.0f));
}

// Q8_0 takes weights only to share the signature of the other converters. Output with weights,
// some of them 0, must equal output without them byte for byte.
TEST(quant_legacy, q8_0_ignores_importance) {
    const std::vector<float> x = quant_normal_values(11, 256);
    std::vector<float> imatrix(128);
    for (size_t i = 0; i < imatrix.size(); ++i) imatrix[i] = (float) (i % 7);
    // 2 rows of 4 blocks at 34 bytes each, a 2-byte scale plus 32 codes. The imatrix has 128
    // entries, one per column, and serves both rows.
    std::vector<uint8_t> a(2 * 4 * 34), b(2 * 4 * 34);
    ASSERT_EQ(zarn_quantize_q8_0(x.data(), a.data(), 2, 128, imatrix.data()), a.size());
    ASSERT_EQ(zarn_quantize_q8_0(x.data(), b.data(), 2, 128, nullptr), b.size());
    EXPECT_EQ(a, b);
}

// Q1_0 keeps only signs and one scale for 128 values. Q2_0 keeps codes 0, 1 and 2 for -d, 0 and
// +d, four to a byte with the first value in the lowest bits.
TEST(quant_low_bit, q1_0_and_q2_0_values) {
    {
        const float zeros[128] = {};
        block_q1_0 b;
        zarn_quantize_row_q1_0_ref(zeros, &b, 128);
        EXPECT_EQ(b.d, 0);
        EXPECT_TRUE(all_bytes(b.qs, 16, 0xFF)) << "x >= 0 sets the bit, -0.0 included";
    }
    {
        float x[128];
        for (int j = 0; j < 128; ++j) x[j] = j < 64 ? 1.0f : -3.0f;
        block_q1_0 b;
        zarn_quantize_row_q1_0_ref(x, &b, 128);
        // The scale is the mean magnitude: (64 * 1 + 64 * 3) / 128 = 2. Every value decodes to +2
        // or -2, so neither 1 nor -3 comes back exactly.
        EXPECT_EQ(b.d, zarn_fp32_to_fp16(2.0f));
        EXPECT_TRUE(all_bytes(b.qs, 8, 0xFF));
        EXPECT_TRUE(all_bytes(b.qs + 8, 8, 0x00));
        float y[128];
        zarn_dequantize_row_q1_0(&b, y, 128);
        EXPECT_EQ(y[0], 2.0f);
        EXPECT_EQ(y[127], -2.0f);
    }
    {
        const float zeros[64] = {};
        block_q2_0 b;
        zarn_quantize_row_q2_0_ref(zeros, &b, 64);
        EXPECT_EQ(b.d, 0);
        // Zero is code 1, and four of them pack to 0x55.
        EXPECT_TRUE(all_bytes(b.qs, 16, 0x55));
    }
    {
        // amax 2: 1 -> 0.5 rounds away to code 2; -1 -> code 0; 1.2 -> code 2; 0.9 -> 0.45 -> code 1
        float x[64] = {};
        x[0] = 2.0f; x[1] = 0.0f; x[2] = -1.0f; x[3] = 1.0f;
        x[4] = 1.2f; x[5] = 0.9f;
        block_q2_0 b;
        zarn_quantize_row_q2_0_ref(x, &b, 64);
        EXPECT_EQ(b.d, zarn_fp32_to_fp16(2.0f));
        // Codes 2, 1, 0, 2 from the lowest bits up: 2 + (1 << 2) + (0 << 4) + (2 << 6) = 0x86. In
        // the next byte, 2, 1, 1, 1 give 0x56.
        EXPECT_EQ(b.qs[0], 0x86);
        EXPECT_EQ(b.qs[1], 0x56);
        float y[64];
        zarn_dequantize_row_q2_0(&b, y, 64);
        EXPECT_EQ(y[3], 2.0f);
        EXPECT_EQ(y[2], -2.0f);
        EXPECT_EQ(y[5], 0.0f);
    }
}

// The scale byte holds a 4-bit exponent with bias 7 and a 3-bit mantissa, so 1.0 is 7 << 3 = 0x38.
// Decoders return half the scale because the FP4 levels are kept doubled as whole numbers, with 12
// standing for 6.
TEST(quant_fp4, scale_byte_conversions) {
    struct { float s; uint8_t want; } to_ue4m3[] = {
        { 1.0f, 0x38 }, { 300.0f, 0x79 }, { 250.0f, 0x78 }, { 448.0f, 0x7E }, { 500.0f, 0x7E }, { 240.0f, 0x77 },
        { 0.001f, 0x01 }, { 0.0155f, 0x07 }, { 0.015625f, 0x08 }, { 0.0009f, 0x00 }, { -1.0f, 0x00 },
        { NAN, 0x00 }, { 0.0f, 0x00 },
    };
    for (const auto & c : to_ue4m3) {
        EXPECT_EQ(zarn_fp32_to_ue4m3(c.s), c.want) << c.s;
    }
    struct { uint8_t b; float want; } from_ue4m3[] = {
        { 0x38, 0.5f }, { 0x7E, 224.0f }, { 0x7F, 0.0f }, { 0x00, 0.0f }, { 0x01, std::ldexp(1.0f, -10) },
        { 0xFF, 240.0f },
    };
    for (const auto & c : from_ue4m3) {
        EXPECT_EQ(zarn_ue4m3_to_fp32_half(c.b), c.want) << (int) c.b;
    }
    // The result is 2^(e - 128). For e of 0 and 1 it lies below 2^-126, the smallest normal float,
    // so simply placing e - 1 in the exponent field cannot produce it.
    struct { uint8_t e; int exp2; } from_e8m0[] = { { 0, -128 }, { 1, -127 }, { 127, -1 }, { 254, 126 }, { 255, 127 } };
    for (const auto & c : from_e8m0) {
        EXPECT_EQ(zarn_e8m0_to_fp32_half(c.e), std::ldexp(1.0f, c.exp2)) << (int) c.e;
    }
}

// The scale is a power of two picked from the largest magnitude so that this value falls into the
// top levels, 4 to 8 times the scale. For 6 that is scale 1, byte 127; the half scale is 0.5 and
// level 12 * 0.5 gives 6 back.
TEST(quant_fp4, mxfp4_exponent_and_codes) {
    struct { float amax; uint8_t e; int code; const char * why; } cases[] = {
        { 6.0f, 127, 7, "6 is the top level at half scale 0.5" },
        { 1.0f, 125, 6, "1.0 = 8 * 0.125" },
        { 7.9f, 127, 7, "values up to 8*scale clip to the top level" },
        { 8.0f, 128, 6, "a power of two starts the next binade" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        float x[32] = {};
        x[0] = c.amax;
        block_mxfp4 b;
        zarn_quantize_row_mxfp4_ref(x, &b, 32);
        EXPECT_EQ(b.e, c.e);
        EXPECT_EQ(b.qs[0] & 0xF, c.code);
    }
    {
        float x[32] = {};
        x[0] = 6.0f; x[1] = -6.0f; x[2] = 0.25f; x[3] = -0.25f; x[4] = 0.75f; x[5] = 2.5f;
        block_mxfp4 b;
        zarn_quantize_row_mxfp4_ref(x, &b, 32);
        // At half scale 0.5 the levels are 0, 0.5, 1, 1.5, 2, 3, 4 and 6. 0.75 lies midway between
        // 0.5 and 1 and takes code 1; 2.5 between 2 and 3 takes code 4. -0.25 becomes plain code
        // 0, not 8, the negative zero.
        const uint8_t want[6] = { 7, 15, 0, 0, 1, 4 };
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(b.qs[j] & 0xF, want[j]) << "value " << x[j] << ": ties go to the smaller magnitude";
        }
    }
    {
        const float zeros[32] = {};
        block_mxfp4 b;
        zarn_quantize_row_mxfp4_ref(zeros, &b, 32);
        EXPECT_TRUE(all_bytes(&b, sizeof(b), 0));
    }
    EXPECT_EQ(zarn_best_index_fp4(0.0f, 0.0f), 0) << "zero scale: every level ties, code 0 wins";
}

// Each 16 values have their own scale byte, made from their largest magnitude divided by 6, the
// top level.
TEST(quant_fp4, nvfp4_sub_block_scales) {
    float x[64] = {};
    // sub-block 0 zero; sub-block 1 below the smallest scale; sub-block 2 amax 6 (scale byte of 1.0)
    for (int i = 0; i < 16; ++i) x[16 + i] = 0.005f;
    x[32] = 6.0f;
    x[33] = -3.0f;
    x[48] = 0.3f;
    block_nvfp4 b;
    zarn_quantize_row_nvfp4_ref(x, &b, 64);
    EXPECT_EQ(b.d[0], 0);
    // 0.005 / 6 is about 0.00083, or 0.43 of the smallest step 2^-9, so it rounds to byte 0 and
    // the whole sub-block decodes to 0.
    EXPECT_EQ(b.d[1], 0);
    EXPECT_EQ(b.d[2], 0x38);
    float y[64];
    zarn_dequantize_row_nvfp4(&b, y, 64);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], 0.0f) << i;
    EXPECT_EQ(y[32], 6.0f);
    EXPECT_EQ(y[33], -3.0f);
    // 0.3 / 6 = 0.05 is rounded to three mantissa bits, 1.625 / 32 = 0.0508, so the extreme
    // decodes to about 0.305. Hence a tolerance instead of equality.
    EXPECT_NEAR(y[48], 0.3f, 0.3f * 0.2f);
}

// A TQ1_0 byte holds five base-3 digits as value * 256 / 243 rounded up. Five 1s are 121 and give
// 127.5, so 128; five 2s are 242 and give 255. Bytes in qh hold four digits followed by a 0: 1110
// in base 3 is 120, giving 127, and 2220 is 240, giving 253.
TEST(quant_ternary, zero_and_saturated_blocks) {
    struct { float v; uint8_t qs1, qh1, qs2; const char * why; } cases[] = {
        { 0.0f, 128, 127, 0x55, "every digit 1" },
        { 1.5f, 255, 253, 0xAA, "every digit 2" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> x(256, c.v);
        block_tq1_0 b1;
        zarn_quantize_row_tq1_0_ref(x.data(), &b1, 256);
        EXPECT_TRUE(all_bytes(b1.qs, 48, c.qs1));
        EXPECT_TRUE(all_bytes(b1.qh, 4, c.qh1));
        block_tq2_0 b2;
        zarn_quantize_row_tq2_0_ref(x.data(), &b2, 256);
        EXPECT_TRUE(all_bytes(b2.qs, 64, c.qs2));
        float y[256];
        zarn_dequantize_row_tq1_0(&b1, y, 256);
        for (float v : y) EXPECT_EQ(v, c.v);
    }
    {
        SCOPED_TRACE("every digit 0");
        std::vector<float> x(256, -1.0f);
        block_tq1_0 b1;
        zarn_quantize_row_tq1_0_ref(x.data(), &b1, 256);
        EXPECT_TRUE(all_bytes(b1.qs, 52, 0));
    }
}

TEST(quant_ternary, all_digit_combinations_round_trip) {
    // Block i carries combinations 52*i .. 52*i+51 over the 48 five-digit bytes and the 4 four-digit ones;
    // one value of each block is forced to -1 or +1 so that the factor is exactly 1.
    std::vector<float> x;
    int combo5 = 0;
    int combo4 = 0;
    // Each pass adds 48 five-digit and 4 four-digit combinations, so the four-digit count decides:
    // 21 blocks are needed for 81. By then every five-digit combination has come up at least four
    // times.
    while (combo5 < 243 || combo4 < 81) {
        std::vector<float> blk(256, 1.0f);
        for (int m = 0; m < 48; ++m) {
            const int c = combo5 % 243;
            ++combo5;
            int digits[5];
            // Taking remainders from the last digit back puts the most significant digit first.
            // For example, combination 5 becomes 0, 0, 0, 1, 2.
            for (int n = 4, v = c; n >= 0; --n, v /= 3) digits[n] = v % 3;
            for (int n = 0; n < 5; ++n) {
                // The digits of one byte come from values that lie apart. Bytes 0..31 take values
                // 32 apart from 0..159, and bytes 32..47 take values 16 apart from 160..239. The
                // last 16 values go to the four-digit bytes, 4 apart.
                const int value = m < 32 ? m + 32 * n : 160 + 16 * n + (m - 32);
                blk[value] = (float) (digits[n] - 1);
            }
        }
        for (int j = 0; j < 4; ++j) {
            const int c = combo4 % 81;
            ++combo4;
            int digits[4];
            for (int n = 3, v = c; n >= 0; --n, v /= 3) digits[n] = v % 3;
            for (int n = 0; n < 4; ++n) {
                blk[240 + 4 * n + j] = (float) (digits[n] - 1);
            }
        }
        // This overwrites the first digit of byte 0. No combination is lost: each repeat of one
        // lands three bytes further on (243 mod 48 = 3), so at most one of its copies falls on
        // byte 0.
        blk[0] = 1.0f;
        x.insert(x.end(), blk.begin(), blk.end());
    }
    const int64_t k = (int64_t) x.size();
    std::vector<block_tq1_0> q1(k / 256);
    std::vector<block_tq2_0> q2(k / 256);
    zarn_quantize_row_tq1_0_ref(x.data(), q1.data(), k);
    zarn_quantize_row_tq2_0_ref(x.data(), q2.data(), k);
    std::vector<float> y1(k), y2(k);
    zarn_dequantize_row_tq1_0(q1.data(), y1.data(), k);
    zarn_dequantize_row_tq2_0(q2.data(), y2.data(), k);
    EXPECT_EQ(y1, x);
    EXPECT_EQ(y2, x);
}

// TQ2_0 rounds and numbers its codes as Q2_0 does, but one byte gathers values 32 apart: byte 0
// holds values 0, 32, 64 and 96, lowest bits first.
TEST(quant_ternary, rounding_and_tq2_byte) {
    std::vector<float> x(256, 0.0f);
    x[0] = 2.0f;   // amax: digit 2
    x[32] = 0.0f;  // digit 1
    x[64] = -1.0f; // -0.5 rounds away from zero: digit 0
    x[96] = 1.0f;  // 0.5 rounds away: digit 2
    x[1] = 0.9f;   // 0.45: digit 1
    block_tq2_0 b;
    zarn_quantize_row_tq2_0_ref(x.data(), &b, 256);
    // Digits 2, 1, 0, 2 give 2 + 4 + 0 + 128 = 0x86, and byte 1 has only 1s.
    EXPECT_EQ(b.qs[0], 0x86);
    EXPECT_EQ(b.qs[1], 0x55);
    float y[256];
    zarn_dequantize_row_tq2_0(&b, y, 256);
    EXPECT_EQ(y[96], 2.0f);
    EXPECT_EQ(y[64], -2.0f);
    EXPECT_EQ(y[1], 0.0f);
}

TEST(quant_q8_K, codes_sign_and_ties) {
    {
        std::vector<float> x(256, -0.0f);
        block_q8_K b;
        // The 0x5A fill shows that the zero path writes the scale, the codes and the group sums
        // too. Starting from -0.0 also rules out a stray sign bit in the scale.
        std::memset(&b, 0x5A, sizeof(b));
        zarn_quantize_row_q8_K_ref(x.data(), &b, 256);
        EXPECT_TRUE(all_bytes(&b, sizeof(b), 0));
    }
    {
        std::vector<float> x(256, 0.0f);
        x[0] = 2.54f;
        x[1] = -2.54f;
        block_q8_K b;
        zarn_quantize_row_q8_K_ref(x.data(), &b, 256);
        // The first of the equal magnitudes is mapped to -127, so a positive extreme gives a
        // negative scale, here -0.02, and its negative twin gets +127.
        EXPECT_EQ(b.qs[0], -127);
        EXPECT_EQ(b.qs[1], 127);
        EXPECT_LT(b.d, 0.0f);
    }
    {
        // largest value -127 makes iscale exactly 1: halfway cases go to even, unlike Q8_0
        std::vector<float> x(256, 0.0f);
        x[0] = -127.0f;
        x[1] = 2.5f;
        x[2] = 3.5f;
        x[3] = -2.5f;
        // Whole numbers within -127..127 keep the scale at 1. Some reach magnitude 127 again, such
        // as x[62] = +127, but x[0] comes first and still decides the sign.
        for (int j = 16; j < 256; ++j) x[j] = (float) ((j * 37) % 255 - 127);
        block_q8_K b;
        zarn_quantize_row_q8_K_ref(x.data(), &b, 256);
        EXPECT_EQ(b.d, 1.0f);
        EXPECT_EQ(b.qs[1], 2);
        EXPECT_EQ(b.qs[2], 4);
        EXPECT_EQ(b.qs[3], -2);
        // bsums[g] must be the sum of the 16 codes of group g. Group 0 gives -127 + 2 + 4 - 2 =
        // -123.
        for (int g = 0; g < 16; ++g) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) sum += b.qs[16 * g + j];
            EXPECT_EQ(b.bsums[g], sum) << g;
        }
        float y[256];
        zarn_dequantize_row_q8_K(&b, y, 256);
        EXPECT_EQ(y[0], -127.0f);
    }
}

// A zero super-block is stored as zero bytes throughout, even in Q6_K, where code 0 otherwise
// means -32. It still decodes to 0 because the overall scale is 0. The 0x5A fill catches bytes the
// converter skips.
TEST(quant_k, zero_super_blocks_are_zero_bytes) {
    const std::vector<float> zeros(256, 0.0f);
    const std::vector<float> tiny(256, 1e-16f);
    const std::vector<float> imatrix(256, 1.0f);
    struct { zarn_type type; const std::vector<float> * x; const char * why; } cases[] = {
        { ZARN_TYPE_Q2_K, &zeros, "zeros" },
        { ZARN_TYPE_Q3_K, &zeros, "zeros" },
        { ZARN_TYPE_Q4_K, &zeros, "zeros" },
        { ZARN_TYPE_Q5_K, &zeros, "zeros" },
        { ZARN_TYPE_Q6_K, &zeros, "zeros" },
        { ZARN_TYPE_Q6_K, &tiny,  "all below 1e-15" },
    };
    for (const auto & c : cases) {
        for (const float * qw : { (const float *) nullptr, imatrix.data() }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " " << c.why << (qw ? " weighted" : ""));
            const quant_format * f = nullptr;
            // Finds the converter pair by type. The assertion below stops the test before a null
            // entry is used, should the table not have the type.
            for (const quant_format & q : k_quant_formats) if (q.type == c.type) f = &q;
            ASSERT_NE(f, nullptr);
            std::vector<uint8_t> buf(zarn_row_size(c.type, 256), 0x5A);
            ASSERT_EQ(f->quantize(c.x->data(), buf.data(), 1, 256, qw), buf.size());
            EXPECT_TRUE(all_bytes(buf.data(), buf.size(), 0));
            float y[256];
            f->dequantize(buf.data(), y, 256);
            for (float v : y) EXPECT_EQ(v, 0.0f);
        }
    }
}

// Eight 6-bit scales and eight 6-bit minimums share 12 bytes. The first four of each keep their
// six bits together; the last four are split into two high bits, placed above those, and four low
// bits in bytes 8..11.
TEST(quant_k, scale_min_packing_follows_the_layout) {
    // pack by the byte table of the format, unpack with the shared helper
    quant_rng rng(5);
    for (int trial = 0; trial < 64; ++trial) {
        // For s[4] = 50, the high part 3 goes to the top of b[0] and the low part 2 to the low
        // nibble of b[8]; unpacking joins them as 3 * 16 + 2. Trial 0 sets all fields to 63, so
        // every byte is 0xFF.
        uint8_t s[8], m[8], b[12];
        for (int j = 0; j < 8; ++j) {
            s[j] = trial == 0 ? 63 : (uint8_t) (rng.next() & 63);
            m[j] = trial == 0 ? 63 : (uint8_t) (rng.next() & 63);
        }
        for (int j = 0; j < 4; ++j) {
            b[j]     = (uint8_t) (s[j] | ((s[j + 4] >> 4) << 6));
            b[j + 4] = (uint8_t) (m[j] | ((m[j + 4] >> 4) << 6));
            b[j + 8] = (uint8_t) ((s[j + 4] & 15) | ((m[j + 4] & 15) << 4));
        }
        for (int j = 0; j < 8; ++j) {
            uint8_t us, um;
            unpack_scale_min_k4(j, b, &us, &um);
            EXPECT_EQ(us, s[j]);
            EXPECT_EQ(um, m[j]);
        }
    }
}

TEST(quant_k, largest_sub_block_scale_gets_the_top_code) {
    // sub-block scales that grow with the index: the last sub-block decides
    std::vector<float> x(256);
    quant_rng rng(9);
    // j / 16 is a whole-number division, so the factor stays constant within 16 values and climbs
    // from 1 to 16.
    for (int j = 0; j < 256; ++j) x[j] = (rng.uniform() - 0.25f) * (1.0f + j / 16);
    {
        block_q2_K b;
        zarn_quantize_row_q2_K_ref(x.data(), &b, 256);
        int max_s = 0, max_m = 0;
        for (int j = 0; j < 16; ++j) {
            // Q2_K packs the scale in the low nibble and the minimum in the high one. Each is
            // quantized against its own largest value in the super-block, so both maxima must
            // reach 15.
            max_s = std::max(max_s, b.scales[j] & 15);
            max_m = std::max(max_m, b.scales[j] >> 4);
        }
        EXPECT_EQ(max_s, 15);
        EXPECT_EQ(max_m, 15);
    }
    for (zarn_type t : { ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K }) {
        SCOPED_TRACE(zarn_type_name(t));
        std::vector<uint8_t> buf(zarn_row_size(t, 256));
        // Skips the two half-precision scales at the front of the block, 4 bytes, to reach the
        // packed sub-block scales.
        const uint8_t * scales = buf.data() + 4;
        if (t == ZARN_TYPE_Q4_K) zarn_quantize_row_q4_K_ref(x.data(), buf.data(), 256);
        else zarn_quantize_row_q5_K_ref(x.data(), buf.data(), 256);
        int max_s = 0, max_m = 0;
        for (int j = 0; j < 8; ++j) {
            uint8_t s, m;
            unpack_scale_min_k4(j, scales, &s, &m);
            max_s = std::max<int>(max_s, s);
            max_m = std::max<int>(max_m, m);
        }
        EXPECT_EQ(max_s, 63);
        EXPECT_EQ(max_m, 63);
    }
    {
        // Q3_K: the sub-block with the largest-magnitude scale stores l = -32, that is s_j = 0
        block_q3_K b;
        zarn_quantize_row_q3_K_ref(x.data(), &b, 256);
        int n_zero = 0;
        for (int j = 0; j < 16; ++j) {
            // The low four bits of s_j share bytes 0..7, with j and j + 8 in one byte; the high
            // two bits sit in bytes 8..11, four to a byte. For j = 13 that means the high nibble
            // of scales[5] and bits 6..7 of scales[9].
            const int lo = j < 8 ? (b.scales[j] & 15) : (b.scales[j - 8] >> 4);
            const int hi = (b.scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            n_zero += (lo | (hi << 4)) == 0;
        }
        EXPECT_GE(n_zero, 1);
    }
}

// Value 200 is in sub-block 12 (200 / 16) and is item 72 of the second half of 128. That half
// starts at ql[64] and qh[32]; items 64..127 use high nibbles, so ql[72], and 72 = 2 * 32 + 8
// selects bits 4..5 of qh[40].
TEST(quant_k, q6_K_value_200_location) {
    block_q6_K b;
    std::memset(&b, 0, sizeof(b));
    b.d = zarn_fp32_to_fp16(1.0f);
    b.scales[12] = 2;
    b.ql[72] = 0xA0; // high nibble 10
    b.qh[40] = 0x20; // bits 4..5 = 2
    float y[256];
    zarn_dequantize_row_q6_K(&b, y, 256);
    // The code is 10 + 32 = 42. Less the bias of 32 it is 10, and with sub-block scale 2 it
    // decodes to 20.
    EXPECT_EQ(y[200], 2.0f * (10 + 16 * 2 - 32));
    EXPECT_EQ(y[199], -64.0f) << "code 0 of sub-block 12";
    EXPECT_EQ(y[191], 0.0f) << "scale 0 outside sub-block 12";
}

TEST(quant_k, q5_K_fifth_bit_location) {
    // value v reads bit v/32 of qh[v mod 32]: value 5 bit 0, value 229 bit 7 (high nibble of qs[101])
    block_q5_K b;
    std::memset(&b, 0, sizeof(b));
    // The second overall scale, for the minimums, stays 0, so nothing is subtracted and the
    // decoded values are the raw 5-bit codes.
    b.d = zarn_fp32_to_fp16(1.0f);
    for (int j = 0; j < 4; ++j) b.scales[j] = 1;      // s_0..s_3
    for (int j = 8; j < 12; ++j) b.scales[j] = 0x01;  // s_4..s_7 low bits
    // Values come in groups of 64 with 32 bytes each. 229 is item 37 of group 3, so it uses the
    // high nibble of byte 96 + 5 = 101. Bit 0 and bit 7 of qh[5] add 16 to values 5 and 229.
    b.qs[101] = 0x30;
    b.qh[5]   = 0x81;
    float y[256];
    zarn_dequantize_row_q5_K(&b, y, 256);
    EXPECT_EQ(y[229], 3.0f + 16.0f);
    EXPECT_EQ(y[5], 16.0f);
    EXPECT_EQ(y[6], 0.0f);
    EXPECT_EQ(y[197], 0.0f) << "low nibble of qs[101] belongs to value 197";
}

TEST(quant_k, q3_K_code_bits) {
    // codes 3 and 4 of the stored code c = q + 4: 4 sets the mask bit and decodes to 0, 3 decodes to -1
    block_q3_K b;
    std::memset(&b, 0, sizeof(b));
    b.d = zarn_fp32_to_fp16(1.0f);
    // every s_j = 33 (signed scale 1): low nibble 1, high bits 2
    for (int j = 0; j < 8; ++j) b.scales[j] = 0x11;
    for (int j = 8; j < 12; ++j) b.scales[j] = 0xAA;
    b.qs[0] = 3;      // value 0: low bits 3, mask clear -> q = -1
    b.qs[1] = 0;      // value 1: low bits 0, mask set -> q = 0
    b.hmask[1] = 1;
    float y[256];
    zarn_dequantize_row_q3_K(&b, y, 256);
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[1], 0.0f);
    // Value 2 has neither low bits nor a mask bit, so it is the lowest code, 0 - 4 = -4.
    EXPECT_EQ(y[2], -4.0f);
}

// 0 goes to index 8 because the table has no zero level. Values beyond both ends take the end
// index; for 1e30 this has to be settled before any conversion to int, which would be undefined at
// that size.
TEST(quant_iq4, nearest_level_index) {
    struct { float x; int want; } cases[] = {
        { -200.0f, 0 }, { -127.0f, 0 }, { 0.0f, 8 }, { 113.0f, 15 }, { 200.0f, 15 }, { -4.5f, 8 }, { 7.0f, 9 },
        { -1e30f, 0 }, { 1e30f, 15 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(zarn_iq4_nearest_value_index(c.x), c.want) << c.x;
    }
}

// The level nearest to x by exact distance (in double, where both differences are exact), ties upward.
int iq4_nearest_by_distance(float x) {
    int best = 0;
    for (int i = 1; i < 16; ++i) {
        // The <= lets a later index replace an equally distant earlier one. As the levels rise
        // with the index, ties go upward.
        if (std::fabs((double) x - kvalues_iq4nl[i]) <= std::fabs((double) x - kvalues_iq4nl[best])) {
            best = i;
        }
    }
    return best;
}

TEST(quant_iq4, nearest_level_index_agrees_with_the_distance_everywhere) {
    std::vector<float> xs;
    // every float within 64 steps of each level, each midpoint and each whole number in range: the places
    // where a lookup by whole number could go wrong
    for (int k = -130; k <= 130; ++k) {
        for (float base : { (float) k, k + 0.5f }) {
            float up = base, down = base;
            for (int i = 0; i < 64; ++i) {
                xs.push_back(up);
                xs.push_back(down);
                up   = std::nextafter(up, INFINITY);
                down = std::nextafter(down, -INFINITY);
            }
        }
    }
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        // A linear congruential step whose unsigned overflow wraps by definition, so the values
        // are the same on each platform. The top 24 bits fit a float exactly and are spread over
        // -150 to 150.
        state = state * 1664525u + 1013904223u;
        xs.push_back(((float) (state >> 8) / 16777216.0f - 0.5f) * 300.0f);
    }
    for (float x : { 1e6f, -1e6f, 1e-30f, -0.0f, 126.99999f, -128.00001f }) xs.push_back(x);
    size_t wrong = 0;
    for (float x : xs) {
        // wrong++ runs only on a mismatch, so all mismatches are counted but just the first five
        // are printed.
        if (zarn_iq4_nearest_value_index(x) != iq4_nearest_by_distance(x) && wrong++ < 5) {
            ADD_FAILURE() << "x = " << x << ": " << zarn_iq4_nearest_value_index(x) << " against " << iq4_nearest_by_distance(x);
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(quant_iq4, zero_blocks) {
    {
        const float zeros[32] = {};
        block_iq4_nl b;
        ASSERT_EQ(zarn_quantize_iq4_nl(zeros, &b, 1, 32, nullptr), sizeof(b));
        EXPECT_EQ(b.d, 0x0000);
        // Index 8 is the level nearest to 0, and scale 0 makes it decode to 0.
        EXPECT_TRUE(all_bytes(b.qs, 16, 0x88));
    }
    {
        const std::vector<float> zeros(256, 0.0f);
        block_iq4_xs b;
        ASSERT_EQ(zarn_quantize_iq4_xs(zeros.data(), &b, 1, 256, nullptr), sizeof(b));
        EXPECT_EQ(b.d, 0x8000) << "the scale -0 is stored";
        // Each of the eight sub-blocks has scale code 32, meaning signed scale 0. Its low four
        // bits are 0 and go to scales_l; its high two bits are 2, and eight of those make 0xAAAA.
        EXPECT_EQ(b.scales_h, 0xAAAA);
        EXPECT_TRUE(all_bytes(b.scales_l, 4, 0));
        EXPECT_TRUE(all_bytes(b.qs, 128, 0x88));
    }
    {
        // a zero sub-block inside a non-zero super-block: scale code 32, every index 8
        std::vector<float> x = quant_normal_values(3, 256);
        for (int j = 64; j < 96; ++j) x[j] = 0.0f;
        block_iq4_xs b;
        zarn_quantize_row_iq4_xs_ref(x.data(), &b, 256);
        // Values 64..95 are sub-block 2: the low nibble of scales_l[1], bits 4..5 of scales_h and
        // 16 code bytes from qs[32].
        const int ls = ((b.scales_l[1] >> 0) & 15) | (((b.scales_h >> 4) & 3) << 4);
        EXPECT_EQ(ls, 32);
        EXPECT_TRUE(all_bytes(b.qs + 32, 16, 0x88));
        float y[256];
        zarn_dequantize_row_iq4_xs(&b, y, 256);
        // Index 8 stands for level 1, so these zeros are exact only because the sub-block scale is
        // 32 - 32 = 0.
        for (int j = 64; j < 96; ++j) EXPECT_EQ(y[j], 0.0f);
    }
}

TEST(quant_iq4, single_value_block_and_sizes) {
    float x[32] = {};
    x[0] = 1.0f;
    block_iq4_nl b;
    ASSERT_EQ(zarn_quantize_iq4_nl(x, &b, 1, 32, nullptr), sizeof(b));
    // 0x2088 is (1 + 136 / 1024) * 2^-7 = 0.00885009765625. Times the top level 113 that gives the
    // 1.00006 expected for y[0]; times level 1 it is what the zeros decode to.
    EXPECT_EQ(b.d, 0x2088);
    float y[40];
    for (float & v : y) v = -7.0f;
    zarn_dequantize_row_iq4_nl(&b, y, 40); // k = 40 decodes one block
    EXPECT_EQ(y[0], 1.00006103515625f);
    EXPECT_EQ(y[1], 0.00885009765625f) << "zeros decode to the level 1, not to 0";
    EXPECT_EQ(y[32], -7.0f);

    std::vector<float> src = quant_normal_values(4, 3 * 64);
    std::vector<uint8_t> dst(3 * 64);
    // 3 rows of 2 blocks at 18 bytes make 108; the return value counts bytes written, not the
    // larger buffer. Below, 2 super-blocks of 136 bytes make 272.
    EXPECT_EQ(zarn_quantize_iq4_nl(src.data(), dst.data(), 3, 64, nullptr), 108u);
    src = quant_normal_values(4, 2 * 256);
    dst.resize(2 * 136);
    EXPECT_EQ(zarn_quantize_iq4_xs(src.data(), dst.data(), 2, 256, nullptr), 272u);
}

// The block count comes from a whole-number division, so one value less than a block gives 0
// blocks. This holds in both directions; the 0x5A and -7 fills reveal stray writes. The 300 input
// values and 512-entry buffers are enough for the largest block, 256 values.
TEST(quant_all, short_rows_write_nothing) {
    // converters handle only whole blocks: fewer values than a block leave the destination alone
    const std::vector<float> x = quant_normal_values(1, 300);
    for (const quant_format & f : k_quant_formats) {
        const int64_t blck = zarn_blck_size(f.type);
        if (f.type == ZARN_TYPE_IQ4_NL || f.type == ZARN_TYPE_IQ4_XS) {
            continue; // these assert on a partial block
        }
        SCOPED_TRACE(zarn_type_name(f.type));
        std::vector<uint8_t> buf(512, 0x5A);
        f.ref(x.data(), buf.data(), blck - 1);
        EXPECT_TRUE(all_bytes(buf.data(), buf.size(), 0x5A));
        std::vector<float> y(512, -7.0f);
        f.dequantize(buf.data(), y.data(), blck - 1);
        for (float v : y) ASSERT_EQ(v, -7.0f);
    }
}
