// PAD, PAD_REFLECT_1D, ROLL, ARANGE and TIMESTEP_EMBEDDING against naive loops and f64.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

using op_bench::abort_case;
using op_bench::check_abort_cases;
using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// C++'s % takes the sign of the dividend, so a negative v needs n added and a second %. mod(-3, 5)
// goes -3, 2, 2, and mod(7, 5) goes 2, 7, 2. n must be positive.
int64_t mod(int64_t v, int64_t n) { return ((v % n) + n) % n; }

TEST(cpu_pad, examples) {
    struct pad_case { std::vector<float> x; int lp, rp; bool circular; std::vector<float> want; const char * why; };
    // In the last case output 0 reads source index mod(-5, 2) = 1, which is the value 2, and the
    // values alternate from there.
    const pad_case cases[] = {
        { { 1, 2 },       1, 2, false, { 0, 1, 2, 0, 0 },    "zeros before and after" },
        { { 1, 2, 3 },    2, 1, true,  { 2, 3, 1, 2, 3, 1 }, "circular" },
        { { 1, 2 },       5, 0, true,  { 2, 1, 2, 1, 2, 1, 2 }, "circular lead past the source size wraps again" },
    };
    for (const pad_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { (int64_t) c.x.size() });
        set_f32(x, c.x);
        // The numbers after x are pairs of leading and trailing padding for dimensions 0 to 3;
        // here dimension 0 alone grows.
        zarn_tensor * out = c.circular ? zarn_pad_ext_circular(b, x, c.lp, c.rp, 0, 0, 0, 0, 0, 0)
                                       : zarn_pad_ext(b, x, c.lp, c.rp, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(b.compute_all(out), c.want);
    }
}

TEST(cpu_pad, four_dimensions_through_source_strides) {
    // Lead and trail differ in each dimension, so swapping them or mixing up dimensions shows in
    // the result. The output is 8 x 8 x 5 x 3.
    const int lp[4] = { 2, 1, 0, 1 }, rp[4] = { 1, 3, 2, 0 };
    // strided rows, and contiguous ones, which are copied whole between the zero runs
    for (const bool strided : { true, false })
    for (bool circular : { false, true }) {
        SCOPED_TRACE(testing::Message() << (circular ? "circular" : "zeros") << (strided ? ", strided rows" : ", contiguous rows"));
        context b;
        // The strided source is allocated with its first two sizes swapped, so that the permute
        // below yields the same shape as the contiguous one, with 4 floats between neighbours in a
        // row.
        zarn_tensor * xt = strided ? b.tensor(ZARN_TYPE_F32, { 4, 5, 3, 2 }) : b.tensor(ZARN_TYPE_F32, { 5, 4, 3, 2 });
        fill_uniform(xt, -1, 1, 12);
        zarn_tensor * x = strided ? zarn_permute(b, xt, 1, 0, 2, 3) : xt; // sizes { 5, 4, 3, 2 }
        zarn_tensor * out = circular ? zarn_pad_ext_circular(b, x, lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3])
                                     : zarn_pad_ext(b, x, lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3]);
        const std::vector<float> got = b.compute_all(out);
        // xv is indexed below as packed in x's own dimension order, so for the permuted view the
        // values have to be read through its strides.
        const std::vector<float> xv = get_f32(x);
        const int64_t ns[4] = { 5, 4, 3, 2 };
        // k advances with the innermost loop, which walks got in storage order.
        size_t k = 0;
        for (int64_t i3 = 0; i3 < out->ne[3]; i3++)
            for (int64_t i2 = 0; i2 < out->ne[2]; i2++)
                for (int64_t i1 = 0; i1 < out->ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < out->ne[0]; i0++, k++) {
                        const int64_t i[4] = { i0, i1, i2, i3 };
                        int64_t j[4];
                        bool inside = true;
                        for (int d = 0; d < 4; d++) {
                            // An output index goes back to the source by subtracting the lead. In
                            // dimension 0, output 0 gives -2: outside the source with zero
                            // padding, and mod(-2, 5) = 3 when circular.
                            j[d] = circular ? mod(i[d] - lp[d], ns[d]) : i[d] - lp[d];
                            // One dimension out of range is enough to make the element padding. In
                            // circular mode mod keeps j in range, so inside stays true.
                            inside = inside && j[d] >= 0 && j[d] < ns[d];
                        }
                        // The source is read when inside holds and not otherwise, so a negative j
                        // is not used as an index.
                        const float want = inside ? xv[(size_t) (j[0] + ns[0] * (j[1] + ns[1] * (j[2] + ns[2] * j[3])))] : 0.0f;
                        ASSERT_EQ(got[k], want) << k;
                    }
    }
}

// The first and last elements of a row act as mirrors and are not repeated: 1 2 3 4 with a lead of
// 2 and a trail of 1 becomes 3 2, 1 2 3 4, 3.
TEST(cpu_pad_reflect_1d, mirrors_without_the_edge) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
    set_f32(x, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 });
    EXPECT_EQ(b.compute_all(zarn_pad_reflect_1d(b, x, 2, 1)),
              (std::vector<float>{ 3, 2, 1, 2, 3, 4, 3, 7, 6, 5, 6, 7, 8, 7, 11, 10, 9, 10, 11, 12, 11 }));
    // Three is the widest padding a row of 4 can mirror without repeating its edge: the lead reads
    // 4, 3, 2 and reaches the far end.
    EXPECT_EQ(b.compute_all(zarn_pad_reflect_1d(b, x, 3, 3)),
              (std::vector<float>{ 4, 3, 2, 1, 2, 3, 4, 3, 2, 1, 8, 7, 6, 5, 6, 7, 8, 7, 6, 5,
                                   12, 11, 10, 9, 10, 11, 12, 11, 10, 9 }));
}

TEST(cpu_roll, shifts_in_each_dimension) {
    struct roll_case { int s[4]; const char * why; };
    const roll_case cases[] = {
        { { 1, 0, 0, 0 },   "right by one" },
        { { -1, 0, 0, 0 },  "left by one" },
        { { 0, 2, 0, 0 },   "whole rows" },
        { { -3, -1, 2, 1 }, "every dimension at once" },
    };
    {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
        set_f32(x, { 1, 2, 3, 4 });
        // A positive shift moves values to higher indices, so output i reads source i - 1, and
        // output 0 wraps round to the last element.
        EXPECT_EQ(b.compute_all(zarn_roll(b, x, 1, 0, 0, 0)), (std::vector<float>{ 4, 1, 2, 3 }));
        EXPECT_EQ(b.compute_all(zarn_roll(b, x, -1, 0, 0, 0)), (std::vector<float>{ 2, 3, 4, 1 }));
    }
    for (const roll_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The four sizes differ, so wrapping by the size of another dimension would give wrong
        // values.
        const int64_t ne[4] = { 5, 3, 4, 2 };
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { ne[0], ne[1], ne[2], ne[3] });
        fill_uniform(x, -1, 1, 13);
        const std::vector<float> got = b.compute_all(zarn_roll(b, x, c.s[0], c.s[1], c.s[2], c.s[3]));
        const std::vector<float> xv = get_f32(x);
        size_t k = 0;
        for (int64_t i3 = 0; i3 < ne[3]; i3++)
            for (int64_t i2 = 0; i2 < ne[2]; i2++)
                for (int64_t i1 = 0; i1 < ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < ne[0]; i0++, k++) {
                        // mod covers both directions. With sizes 5 and 4, a shift of -3 makes
                        // output 4 read mod(7, 5) = 2, and a shift of 2 makes output 0 read
                        // mod(-2, 4) = 2.
                        const int64_t j0 = mod(i0 - c.s[0], ne[0]), j1 = mod(i1 - c.s[1], ne[1]);
                        const int64_t j2 = mod(i2 - c.s[2], ne[2]), j3 = mod(i3 - c.s[3], ne[3]);
                        ASSERT_EQ(got[k], xv[(size_t) (j0 + ne[0] * (j1 + ne[1] * (j2 + ne[2] * j3)))]) << k;
                    }
    }
}

TEST(cpu_arange, fused_steps) {
    struct arange_case { float start, stop, step; const char * why; };
    const arange_case cases[] = {
        { 0, 1, 0.3f,        "four values, each fma(step, i, start) rounded once" },
        { -2.5f, 40, 0.37f,  "many values over the workers" },
    };
    for (const arange_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * out = zarn_arange(b, c.start, c.stop, c.step);
        const std::vector<float> got = b.compute_all(out);
        // stop is left out of the range. The first case has ceil(3.33) = 4 values, the second
        // ceil(114.86) = 115.
        const int64_t steps = (int64_t) std::ceil((c.stop - c.start) / c.step);
        ASSERT_EQ((int64_t) got.size(), steps);
        for (int64_t i = 0; i < steps; i++) {
            // The cast of i selects the f32 fma; an integer argument would select the f64 one and
            // the exact comparison could fail. A separate multiply and add would round twice.
            EXPECT_EQ(got[i], std::fma(c.step, (float) i, c.start)) << i;
        }
    }
    context b;
    const std::vector<float> four = b.compute_all(zarn_arange(b, 0, 1, 0.3f));
    // With start 0 the fma for index 1 is the step itself, so 0.3f can be written out.
    EXPECT_EQ(four, (std::vector<float>{ 0.0f, 0.3f, std::fma(0.3f, 2.0f, 0.0f), std::fma(0.3f, 3.0f, 0.0f) }));
}

TEST(cpu_timestep_embedding, cosines_then_sines) {
    {
        context b;
        zarn_tensor * t = b.tensor(ZARN_TYPE_F32, { 1 });
        set_f32(t, { 1 });
        const std::vector<float> got = b.compute_all(zarn_timestep_embedding(b, t, 5, 10000));
        ASSERT_EQ(got.size(), 5u);
        // Five columns leave two frequencies: 1 for k = 0 and 10000^(-1/2) = 0.01 for k = 1. The
        // cosines of both come first, then the sines, then the spare column.
        const double want[5] = { std::cos(1.0), std::cos(0.01), std::sin(1.0), std::sin(0.01), 0.0 };
        for (int i = 0; i < 5; i++) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
        EXPECT_EQ(got[4], 0.0f) << "odd dim: the last column is zero";
    }
    for (int dim : { 4, 7, 64 }) {
        SCOPED_TRACE(dim); // dim 4: more workers than frequencies
        context b;
        zarn_tensor * t = b.tensor(ZARN_TYPE_F32, { 6 });
        fill_uniform(t, 0, 50, 15);
        const std::vector<float> got = b.compute_all(zarn_timestep_embedding(b, t, dim, 10000));
        const std::vector<float> tv = get_f32(t);
        const int half = dim / 2;
        for (int j = 0; j < 6; j++) {
            for (int k = 0; k < half; k++) {
                // Evaluated from left to right, k is multiplied into a double before the division,
                // so k / half is not an integer division. Frequencies fall from 1 towards 1/10000
                // without reaching it.
                const double freq = std::exp(-std::log(10000.0) * k / half);
                const double arg = tv[j] * freq;
                // f32 rounding of freq and arg grows with the argument
                const double tol = 1e-6 + 4e-7 * std::fabs(arg);
                // Row j starts at j * dim and its sines follow half columns after the cosines. For
                // dim 7, j 1 and k 2 the cosine is at 9 and the sine at 12, with the zero column
                // at 13. At an argument of 50 the tolerance is 2.1e-5.
                EXPECT_NEAR(got[j * dim + k], std::cos(arg), tol) << j << "," << k;
                EXPECT_NEAR(got[j * dim + half + k], std::sin(arg), tol) << j << "," << k;
            }
            if (dim % 2) {
                EXPECT_EQ(got[j * dim + dim - 1], 0.0f);
            }
        }
    }
}

TEST(cpu_pad_ops, refusals_name_the_check) {
    const abort_case cases[] = {
        { [](context & b) {
              // The node is sized for 4 values. Changing stop to 2 afterwards makes the step count
              // ceil(2 / 0.3) = 7, which no longer matches the output.
              zarn_tensor * n = zarn_arange(b, 0, 1, 0.3f);
              float stop = 2;
              // Copies the float's bytes into the parameter slot unchanged, with no numeric
              // conversion.
              memcpy(&n->op_params[1], &stop, sizeof(stop));
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(zarn_nelements(dst) == steps) failed", "arange of another length" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 2 });
              zarn_tensor * n = zarn_pad_reflect_1d(b, x, 1, 1);
              // The f16 tensor replaces the source after the node is built, so the type check met
              // is the one during compute.
              n->src[0] = b.tensor(ZARN_TYPE_F16, { 4, 2 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src0->type == ZARN_TYPE_F32) failed", "reflect of f16" },
        { [](context & b) {
              // Here the f16 source is given to the builder directly, and the expected refusal is
              // a fatal error rather than a named assertion.
              zarn_tensor * x = b.tensor(ZARN_TYPE_F16, { 4, 2 });
              b.compute(zarn_pad(b, x, 1, 0, 0, 0), 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "pad of f16" },
        { [](context & b) {
              zarn_tensor * t = b.tensor(ZARN_TYPE_F32, { 4, 2 });
              // The transposed view has 4 floats, 16 bytes, between neighbours in a row, where the
              // check wants 4 bytes.
              b.compute(zarn_timestep_embedding(b, zarn_transpose(b, t), 4, 100), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src0->nb[0] == sizeof(float)) failed", "time steps of a transposed view" },
    };
    check_abort_cases(cases);
}

} // namespace
