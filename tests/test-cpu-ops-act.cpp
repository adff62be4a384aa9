// Activations, gated linear units and the elementwise math family: edge values of each formula.
#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"

#include "zarn-cpu/traits.h"
#include "zarn-cpu/vec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using op_bench::context;
using op_bench::get_f32;
using op_bench::set_f32;

// Expected value by the same route as a table lookup: x is rounded to half, its 16-bit pattern is
// the index, and the stored half is widened. So table_gelu(9.999f) reads the entry for 10, because
// halves between 8 and 16 are 1/128 apart.
float table_gelu(float x) { return zarn_fp16_to_fp32(zarn_table_gelu_f16[zarn_fp32_to_fp16(x)]); }

TEST(cpu_act, gelu_clamp_and_unary_edges) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 6 });
    // At -10 and 10 the result is exactly 0 and x; just inside, it has to be the table's entry.
    // NaN passes neither bound and stays NaN.
    set_f32(x, { -10, 10, 9.999f, -9.999f, 1, NAN });
    const std::vector<float> g = b.compute_all(zarn_gelu(b, x));
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[1], 10.0f);
    EXPECT_EQ(g[2], table_gelu(9.999f));
    EXPECT_EQ(g[3], table_gelu(-9.999f));
    EXPECT_EQ(g[4], table_gelu(1.0f));
    EXPECT_TRUE(std::isnan(g[5]));

    // NaN comes out as the upper bound, 1, not as NaN.
    set_f32(x, { -1, 2, NAN, 0.5f, 0, 1 });
    EXPECT_EQ(b.compute_all(zarn_clamp(b, x, 0, 1)), (std::vector<float>{ 0, 1, 1, 0.5f, 0, 1 }));
    // With the bounds crossed each element is 1, so the lower bound is applied last and wins.
    for (float v : b.compute_all(zarn_clamp(b, x, 1, 0))) EXPECT_EQ(v, 1.0f);

    set_f32(x, { -0.0f, 0.0f, NAN, -3, 3, 0 });
    const std::vector<float> relu = b.compute_all(zarn_relu(b, x));
    for (float v : relu) {
        // -0.0f == 0.0f is true, so only signbit can tell that relu turned -0 into +0.
        if (v == 0) {
            EXPECT_FALSE(std::signbit(v));
        }
    }
    const std::vector<float> hs = b.compute_all(zarn_hardsigmoid(b, x));
    // The formula is (x + 3) / 6 held to 0..1: -3 gives 0, 3 gives 1, 0 gives 0.5. NaN ends at the
    // lower bound.
    EXPECT_EQ(hs[2], 0.0f);
    EXPECT_EQ(hs[3], 0.0f);
    EXPECT_EQ(hs[4], 1.0f);
    EXPECT_EQ(hs[5], 0.5f);
    const std::vector<float> sg = b.compute_all(zarn_sgn(b, x));
    // Neither -0 nor NaN is above or below zero, so both give a plain +0.
    EXPECT_EQ(sg[0], 0.0f);
    EXPECT_FALSE(std::signbit(sg[0]));
    EXPECT_EQ(sg[2], 0.0f);

    set_f32(x, { 1e-10f, -0.5f, 2.5f, -2.5f, 30, 0 });
    // Exactly 0 means exp(x) - 1 in f32: 1e-10 is lost beside 1. A true expm1 would return about
    // 1e-10.
    EXPECT_EQ(b.compute_all(zarn_expm1(b, x))[0], 0.0f);
    const std::vector<float> rd = b.compute_all(zarn_round(b, x));
    // Halves round away from zero; rounding to even would give 0, 2 and -2.
    EXPECT_EQ(rd[1], -1.0f);
    EXPECT_EQ(rd[2], 3.0f);
    EXPECT_EQ(rd[3], -3.0f);
    const std::vector<float> sp = b.compute_all(zarn_softplus(b, x));
    EXPECT_EQ(sp[4], 30.0f);
    EXPECT_EQ(sp[5], logf(2.0f));
    const std::vector<float> ce = b.compute_all(zarn_ceil(b, x));
    // ceil(-0.5) is -0: the comparison accepts either zero, so the sign is checked separately.
    EXPECT_TRUE(ce[1] == 0.0f && std::signbit(ce[1]));

    // exp(12) is about 162755 and the largest half is 65504, so storing it in the f16 result
    // overflows.
    zarn_tensor * h = b.tensor(ZARN_TYPE_F16, { 2 });
    set_f32(h, { 12, 2 });
    EXPECT_EQ(b.compute_all(zarn_exp(b, h))[0], INFINITY) << "exp(12) past the half range";
}

TEST(cpu_act, sigmoid_and_exp_rows_match_the_vector_exponential_element_by_element) {
    // rows of 37: two vector blocks, a group of four and a leftover, each element the same function
    struct row_case {
        bool         exp;
        float        scale;
        const char * why;
    };
    const row_case cases[] = {
        { false, 8.0f, "sigmoid of the values a gate sees" },
        { false, 150.0f, "sigmoid past the exponential's range: 0 and 1" },
        { true, 4.0f, "exponential of a decay's argument" },
        { true, 120.0f, "exponential to infinity and to 0" },
    };
    for (const row_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 37, 2 });
        std::vector<float> v(74);
        for (size_t i = 0; i < v.size(); i++) {
            // The sine spreads the inputs over -scale..scale, so both signs and both tails occur
            // in each row.
            v[i] = c.scale * std::sin(0.7f * (float) i + 0.3f);
        }
        // Element 5 lies in the first row; 40 and 41 are columns 3 and 4 of the second, inside its
        // first vector block.
        v[5] = std::numeric_limits<float>::quiet_NaN();
        v[40] = -INFINITY;
        v[41] = INFINITY;
        set_f32(x, v);
        const std::vector<float> got = b.compute_all(c.exp ? zarn_exp(b, x) : zarn_sigmoid(b, x));
        ASSERT_EQ(got.size(), v.size());
        for (size_t i = 0; i < v.size(); i++) {
            const float want = c.exp ? zarn_vec_expf_lane(v[i]) : 1.0f / (zarn_vec_expf_lane(-v[i]) + 1.0f);
            // a NaN's sign is not defined: a compiler may fold the negation into a multiply-add
            if (!std::isnan(want)) {
                // Comparing bits also tells -0 from +0 and allows no last-bit difference between a
                // vector lane and the leftover elements.
                EXPECT_EQ(std::bit_cast<uint32_t>(want), std::bit_cast<uint32_t>(got[i])) << "element " << i << " x=" << v[i];
            }
            // the f64 value rounded to f32: past the range infinity or 0
            const double ref = (float) (c.exp ? std::exp((double) v[i]) : 1.0 / (std::exp(-(double) v[i]) + 1.0));
            if (std::isnan(v[i])) {
                EXPECT_TRUE(std::isnan(got[i]));
            } else if (std::isinf(ref) || ref == 0.0) {
                EXPECT_EQ((double) got[i], ref) << "element " << i;
            } else if (ref > 1e-37) {
                // 4e-7 is a little over three f32 epsilons, relative to the value. Results at or
                // below 1e-37, close to the smallest normal f32, are held only to the bitwise
                // check above.
                EXPECT_NEAR(got[i], ref, 4e-7 * ref) << "element " << i;
            }
        }
    }
}

TEST(cpu_act, glu_halves_and_edges) {
    context b;
    zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { 4, 1 });
    set_f32(a, { 1, -2, 3, 5 });
    const auto silu = [](float v) { return v / (1.0f + expf(-v)); };
    // One row of four splits into halves {1, -2} and {3, 5}: silu of the first half times the
    // second. The swapped form takes silu of the second half instead.
    EXPECT_EQ(b.compute_all(zarn_swiglu(b, a)), (std::vector<float>{ silu(1) * 3, silu(-2) * 5 }));
    EXPECT_EQ(b.compute_all(zarn_swiglu_swapped(b, a)), (std::vector<float>{ silu(3) * 1, silu(5) * -2 }));

    zarn_tensor * xg = b.tensor(ZARN_TYPE_F32, { 3 });
    zarn_tensor * gg = b.tensor(ZARN_TYPE_F32, { 3 });
    // A plain product would give NaN for -0 times infinity and for NaN. The expected zeros mean
    // that x selects: g * x only when x > 0, as in 2 * 3 = 6, else 0.
    set_f32(xg, { -0.0f, NAN, 2 });
    set_f32(gg, { INFINITY, INFINITY, 3 });
    const std::vector<float> r = b.compute_all(zarn_reglu_split(b, xg, gg));
    EXPECT_EQ(r, (std::vector<float>{ 0, 0, 6 }));

    set_f32(xg, { 100, -10, 10 });
    set_f32(gg, { -100, 4, 4 });
    const std::vector<float> oai = b.compute_all(zarn_swiglu_oai(b, xg, gg, 1.702f, 7));
    // The limit 7 clamps both inputs, 100 to 7 and -100 to -7; the gate then adds 1, which gives
    // the factor -6.
    EXPECT_EQ(oai[0], (7.0f / (expf(-1.702f * 7.0f) + 1.0f)) * -6.0f);
    const std::vector<float> ge = b.compute_all(zarn_geglu_split(b, xg, gg));
    // -10 and 10 sit on gelu's bounds, so the products are exactly 0 * 4 and 10 * 4.
    EXPECT_EQ(ge[1], 0.0f);
    EXPECT_EQ(ge[2], 40.0f);
}

TEST(cpu_act, unsupported_types_abort) {
    // The abort ends the process, so it runs in a child and the parent inspects the captured text.
    abort_result r = run_in_child([] {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
        zarn_tensor * n = zarn_sqrt(b, x);
        // The type is changed after the node is built, which leaves an f16 destination over an f32
        // source for the compute step to refuse.
        n->type = ZARN_TYPE_F16;
        b.compute(n, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/unary-ops:#: fatal error");
    EXPECT_NE(r.err.find("unary_op: unsupported types: dst: f16, src0: f32\n"), std::string::npos) << r.err;

    r = run_in_child([] {
        context b;
        zarn_tensor * n = zarn_gelu(b, b.tensor(ZARN_TYPE_BF16, { 4 }));
        b.compute(n, 1);
    });
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: fatal error");
}

} // namespace
