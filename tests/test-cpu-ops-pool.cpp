// Pooling, its gradient and resampling: the telling examples and naive references.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>

namespace {

using op_bench::abort_case;
using op_bench::check_abort_cases;
using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// Pins zarn_pool_1d to values small enough to work out by hand. Each case gets its own context and
// a one-row tensor. The results are compared exactly, which works because wanted values such as
// 1.5 and 2.5 have exact float forms.
TEST(cpu_pool_1d, average_and_maximum) {
    // k, s and p are the window, the stride and the padding on each side, in the order the pooling
    // call takes them. why is the trace printed when a case fails.
    struct pool_case { zarn_op_pool op; int k, s, p; std::vector<float> x, want; const char * why; };
    // In the first row the windows hold (1, 2), (1, 2, 3) and (2, 3), giving 3/2, 6/3 and 5/2. In
    // the fourth, one cell padded by two on each side makes five windows of one. Only the middle
    // window holds the cell, so the others keep the maximum's starting value.
    const pool_case cases[] = {
        { ZARN_OP_POOL_AVG, 3, 1, 1, { 1, 2, 3 }, { 1.5f, 2, 2.5f }, "edge windows divide by the cells inside" },
        { ZARN_OP_POOL_MAX, 3, 1, 1, { 1, 5, 3 }, { 5, 5, 5 }, "maximum" },
        { ZARN_OP_POOL_MAX, 2, 2, 0, { -1, -3, -7, -2 }, { -1, -2 }, "negative values" },
        { ZARN_OP_POOL_MAX, 1, 1, 2, { 4 }, { -FLT_MAX, -FLT_MAX, 4, -FLT_MAX, -FLT_MAX }, "windows wholly in the padding" },
        { ZARN_OP_POOL_AVG, 1, 1, 1, { 4 }, { 0, 4, 0 }, "average of no cell is 0" },
    };
    for (const pool_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { (int64_t) c.x.size(), 1 });
        set_f32(x, c.x);
        EXPECT_EQ(b.compute_all(zarn_pool_1d(b, x, c.op, c.k, c.s, c.p)), c.want);
    }
}

// Unlike the 1-D average, the 2-D one divides by the full window of nine. Over a field of ones a
// corner window covers four cells and gives 4/9, an edge window covers six and gives 6/9, and the
// centre gives 1.
TEST(cpu_pool_2d, average_counts_padding) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 3 });
    set_f32(x, std::vector<float>(9, 1.0f));
    const float c = 4.0f / 9.0f, e = 6.0f / 9.0f;
    EXPECT_EQ(b.compute_all(zarn_pool_2d(b, x, ZARN_OP_POOL_AVG, 3, 3, 1, 1, 1, 1)),
              (std::vector<float>{ c, e, c, e, 1, e, c, e, c }));
}

TEST(cpu_pool_2d, against_a_naive_loop) {
    for (zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
        for (zarn_op_pool op : { ZARN_OP_POOL_MAX, ZARN_OP_POOL_AVG }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(t) << (op == ZARN_OP_POOL_MAX ? " max" : " avg"));
            context b;
            // The three sizes differ, as do the two window sides, so swapped axes or planes would
            // show up in the comparison.
            const int64_t IW = 9, IH = 7, P = 3;
            const int k0 = 3, k1 = 2, s0 = 2, s1 = 2, p0 = 1, p1 = 1;
            zarn_tensor * x = b.tensor(t, { IW, IH, P });
            fill_uniform(x, -5, 5, 1);
            zarn_tensor * out = zarn_pool_2d(b, x, op, k0, k1, s0, s1, p0, p1);
            const std::vector<float> got = b.compute_all(out);
            // The input is read back from the tensor, so with F16 the reference works on the
            // values as stored after rounding, not on the ones drawn.
            const std::vector<float> xv = get_f32(x);
            // The output size comes from the node, so the loop follows whatever rounding it used.
            // The height step is not whole here: (7 + 2 - 2) / 2 = 3.5.
            const int64_t OW = out->ne[0], OH = out->ne[1];
            size_t i = 0;
            for (int64_t pl = 0; pl < P; pl++)
                for (int64_t oy = 0; oy < OH; oy++)
                    for (int64_t ox = 0; ox < OW; ox++, i++) {
                        float m = -FLT_MAX, sum = 0;
                        for (int ky = 0; ky < k1; ky++)
                            for (int kx = 0; kx < k0; kx++) {
                                // The window starts p cells before the input. For ox = 0 the
                                // columns are -1, 0 and 1, and the first is skipped by the bounds
                                // check below.
                                const int64_t iy = oy * s1 - p1 + ky, ix = ox * s0 - p0 + kx;
                                if (iy < 0 || iy >= IH || ix < 0 || ix >= IW) continue;
                                const float v = xv[(size_t) ((pl * IH + iy) * IW + ix)];
                                m = std::max(m, v);
                                sum += v;
                            }
                        // The average divides by all six window cells even where some were
                        // skipped. The comparison is exact, so the order of the float additions
                        // matters: row by row, left to right.
                        ASSERT_EQ(got[i], op == ZARN_OP_POOL_MAX ? m : sum / (float) (k0 * k1)) << i;
                    }
            EXPECT_EQ(i, got.size());
        }
    }
}

TEST(cpu_pool_2d_back, routes_to_first_maximum_or_spreads) {
    {
        // one 2x1 window holding (5, 5): the whole gradient goes to the first 5
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 2, 1 });
        set_f32(x, { 5, 5 });
        zarn_tensor * g = b.tensor(ZARN_TYPE_F32, { 1, 1 });
        set_f32(g, { 3 });
        EXPECT_EQ(b.compute_all(zarn_pool_2d_back(b, g, x, ZARN_OP_POOL_MAX, 2, 1, 2, 1, 0, 0)), (std::vector<float>{ 3, 0 }));
    }
    // overlapping average windows: each cell collects one share per window covering it
    context b;
    // The wanted values below follow from g alone. For an average, x supplies the shape of the
    // result and its random contents must not matter.
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 3 });
    fill_uniform(x, -1, 1, 2);
    zarn_tensor * g = b.tensor(ZARN_TYPE_F32, { 2, 2 });
    // Each gradient is split into four equal shares: 1, 2, 3 and 4. The centre cell lies in all
    // four windows and gets 10, the top middle one gets 1 + 2 = 3 and the left middle one 1 + 3 =
    // 4.
    set_f32(g, { 4, 8, 12, 16 });
    const std::vector<float> got = b.compute_all(zarn_pool_2d_back(b, g, x, ZARN_OP_POOL_AVG, 2, 2, 1, 1, 0, 0));
    EXPECT_EQ(got, (std::vector<float>{ 1, 3, 2, 4, 10, 6, 3, 7, 4 }));
}

TEST(cpu_upscale, examples) {
    struct up_case { std::vector<float> x; int64_t in0, in1, out0, out1; uint32_t mode; std::vector<float> want; const char * why; };
    const float third = 1.0f / 3.0f;
    // With half-pixel centres, output i reads position (i + 0.5) / 2 - 0.5: -0.25, 0.25, 0.75 and
    // 1.25, the ends clamped to the input. With aligned corners the scale is 3, so the positions
    // are 0, 1/3, 2/3 and 1. Nearest rounds those down to 0, 0, 0 and 1, which is why the last
    // column and row appear just once.
    const up_case cases[] = {
        { { 1, 2, 3, 4 }, 2, 2, 4, 4, ZARN_SCALE_MODE_NEAREST,
          { 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4 }, "nearest: 2x2 blocks" },
        { { 0, 1 }, 2, 1, 4, 1, ZARN_SCALE_MODE_BILINEAR, { 0, 0.25f, 0.75f, 1 }, "bilinear, half-pixel centres" },
        { { 0, 1 }, 2, 1, 4, 1, ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ALIGN_CORNERS,
          { 0, third, (float) (2.0 / 3.0), 1 }, "bilinear with aligned corners" },
        { { 1, 2, 3, 4 }, 2, 2, 4, 4, ZARN_SCALE_MODE_NEAREST | ZARN_SCALE_FLAG_ALIGN_CORNERS,
          { 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 3, 3, 3, 4 }, "mode 0x101: nearest, scale (4-1)/(2-1)" },
    };
    for (const up_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.in0, c.in1 });
        set_f32(x, c.x);
        const std::vector<float> got = b.compute_all(zarn_interpolate(b, x, c.out0, c.out1, 1, 1, c.mode));
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.want[i], 1e-7) << i;
    }
}

TEST(cpu_upscale, antialias_tent_weights) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 1 });
    // Halving the width doubles the tent's reach to 2 columns. The first output is centred at 0.5,
    // so columns 0 to 3 lie 0.5, 0.5, 1.5 and 2.5 away. The last is out of reach, and the weights
    // of the others sum to 1.75.
    set_f32(x, { 0, 1, 2, 3 });
    const std::vector<float> got =
        b.compute_all(zarn_interpolate(b, x, 2, 1, 1, 1, ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], 1.25 / 1.75, 1e-6); // columns 0, 1, 2 weighted 0.75, 0.75, 0.25
    EXPECT_NEAR(got[1], (1 * 0.25 + 2 * 0.75 + 3 * 0.75) / 1.75, 1e-6);
}

TEST(cpu_upscale, bicubic_same_size_copies_and_planes_scale_by_index) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 5, 4, 2, 3 });
    fill_uniform(x, -1, 1, 3);
    // At the same size each sample falls on a source cell, where the cubic weights are 1 for that
    // cell and 0 for its neighbours, so the copy has to be exact.
    EXPECT_EQ(b.compute_all(zarn_interpolate(b, x, 5, 4, 2, 3, ZARN_SCALE_MODE_BICUBIC)), get_f32(x));
    // planes 0..3 of a 4-plane result take source planes 0, 0, 1, 1; batches 0..5 take 0, 0, 1, 1, 2, 2
    const std::vector<float> got = b.compute_all(zarn_interpolate(b, x, 5, 4, 4, 6, ZARN_SCALE_MODE_BILINEAR));
    const std::vector<float> xv = get_f32(x);
    for (int64_t i3 = 0; i3 < 6; i3++)
        for (int64_t i2 = 0; i2 < 4; i2++)
            for (int64_t j = 0; j < 20; j++) {
                // A plane has 5 * 4 = 20 values and a source batch two planes. Result batch 3,
                // plane 2 therefore reads source batch 1, plane 1, which is plane 3 counted from
                // the start.
                EXPECT_NEAR(got[(size_t) ((i3 * 4 + i2) * 20 + j)], xv[(size_t) (((i3 / 2) * 2 + i2 / 2) * 20 + j)], 1e-6);
            }
}

TEST(cpu_pool_ops, refusals_name_the_check) {
    // Each case builds a valid node and then overwrites op_params[0], where the mode or pooling
    // kind is held. The bad value thus first meets a check when the node is computed.
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * n = zarn_interpolate(b, b.tensor(ZARN_TYPE_F32, { 2, 2 }), 4, 4, 1, 1, 0);
              n->op_params[0] = 3;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: unsupported upscale mode", "mode 3" },
        { [](context & b) {
              zarn_tensor * n = zarn_pool_2d(b, b.tensor(ZARN_TYPE_F32, { 4, 4 }), ZARN_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
              n->op_params[0] = 2;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "pooling kind 2" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 4 });
              zarn_tensor * n = zarn_pool_2d_back(b, b.tensor(ZARN_TYPE_F32, { 2, 2 }), x, ZARN_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
              n->op_params[0] = 2;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(false) failed", "gradient of pooling kind 2" },
    };
    check_abort_cases(cases);
}

} // namespace
