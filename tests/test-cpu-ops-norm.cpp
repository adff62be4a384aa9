// NORM, RMS_NORM (alone and fused with the following MUL), RMS_NORM_BACK, GROUP_NORM and L2_NORM.
#include "fixtures/op-bench.h"
#include "fixtures/row-parts.h"
#include "fixtures/zarn-abort.h"

#include "zarn-cpu/ops-arith.h"
#include "zarn-cpu/zarn-cpu-impl.h"
#include "zarn-impl.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// RMS_NORM is fixed to the bit: squares in f32 summed in f64, mean rounded to f32, 1/sqrtf(eps + mean).
std::vector<float> rms_norm_exact(const std::vector<float> & x, int64_t n, float eps) {
    // The reference takes x as packed rows of n floats, so x.size() has to be a multiple of n;
    // leftover elements would stay zero. For the row { 3, 4 } with eps 0, q is 25, the mean 12.5
    // and s about 0.2828, which gives about { 0.849, 1.131 }.
    std::vector<float> y(x.size());
    for (size_t r = 0; r < x.size() / (size_t) n; r++) {
        double q = 0;
        // The cast stands outside the product, so a square is rounded to f32 before it joins the
        // sum. Widening a factor first would change low bits and fail the bitwise comparison.
        for (int64_t k = 0; k < n; k++) q += (double) (x[r * n + k] * x[r * n + k]);
        // The division by n is done in f64 and narrowed before eps is added; another order can
        // round differently. With eps 0 a row of zeros would give 0 * inf, a NaN, so the table's
        // eps 0 case relies on its random data.
        const float s = 1.0f / sqrtf(eps + (float) (q / (double) n));
        for (int64_t k = 0; k < n; k++) y[r * n + k] = x[r * n + k] * s;
    }
    return y;
}

// ne[0] is the row length and the other three sizes multiply to the number of rows; why labels the
// case in a failure message.
struct rms_case { int64_t ne[4]; float eps; const char * why; };

// The row counts are 42, 3, 40 and 1. The third case has eps 0, so there the scale depends on the
// mean alone.
const rms_case k_rms_cases[] = {
    { { 64, 7, 3, 2 }, 1e-6f, "rows over three dimensions, fewer rows per plane than workers" },
    { { 4096, 3, 1, 1 }, 1e-5f, "model-sized rows" },
    { { 5, 40, 1, 1 }, 0.0f, "short rows, more rows than workers" },
    { { 1, 1, 1, 1 }, 1e-6f, "one element" },
};

TEST(cpu_norm, rms_norm_is_exact) {
    for (const rms_case & c : k_rms_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.ne[0], c.ne[1], c.ne[2], c.ne[3] });
        fill_uniform(x, -3, 3, 11);
        const std::vector<float> got = b.compute_all(zarn_rms_norm(b, x, c.eps));
        // x is read back here, ahead of the in-place node that ends the loop body and may
        // overwrite it.
        const std::vector<float> want = rms_norm_exact(get_f32(x), c.ne[0], c.eps);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Comparing bit patterns is stricter than ==, which would let -0 pass for +0 and would
            // report two identical NaNs as different.
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
        }
        // in place reads each row whole before scaling it
        EXPECT_EQ(b.compute_all(zarn_rms_norm_inplace(b, x, c.eps)), got);
    }
}

// One output node is computed twice, by default and with use_ref set. The two results have to
// agree to the last bit, and are then held against a product built from rms_norm_exact.
TEST(cpu_norm, fused_rms_norm_mul_equals_the_two_nodes) {
    // w_rows and w_planes are the weight's sizes in dimensions 1 and 2. They have to divide 6 and
    // 2, the sizes of x there, so that the weight can repeat over x.
    struct fuse_case { int64_t w_rows, w_planes; bool weight_first; const char * why; };
    const fuse_case cases[] = {
        { 1, 1, false, "one weight row for every row" },
        { 6, 2, true,  "weight as the MUL node's first source" },
        { 6, 1, false, "one weight row per row of a plane" },
    };
    for (const fuse_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 96, 6, 2 });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 96, c.w_rows, c.w_planes });
        fill_uniform(x, -2, 2, 12);
        fill_uniform(w, -2, 2, 13);
        zarn_tensor * norm = zarn_rms_norm(b, x, 1e-6f);
        // The weight-first case has the full 96 x 6 x 2 shape, the same as norm, so neither
        // operand needs repeating when they are swapped.
        zarn_tensor * out  = c.weight_first ? zarn_mul(b, w, norm) : zarn_mul(b, norm, w);
        const std::vector<float> fused   = b.compute_all(out);
        const std::vector<float> unfused = b.compute_all(out, /*use_ref*/ true);
        EXPECT_EQ(fused, unfused);
        // both equal (x * s) * w from the exact norm
        const std::vector<float> n = rms_norm_exact(get_f32(x), 96, 1e-6f);
        const std::vector<float> wv = get_f32(w);
        for (size_t i = 0; i < n.size(); i++) {
            const size_t row = i / 96;
            // Maps a row of x to the weight row it is multiplied by. Row 8 is row 2 of plane 1: a
            // 6 x 2 weight gives 1 * 6 + 2 = 8, a 6 x 1 weight gives 0 + 2 = 2, and a single
            // weight row gives 0.
            const size_t wrow = (row / 6 % (size_t) c.w_planes) * (size_t) c.w_rows + row % 6 % (size_t) c.w_rows;
            // Equality is exact, so the grouping counts: multiplying s by w first and x afterwards
            // could round to a different float.
            ASSERT_EQ(fused[i], n[i] * wv[wrow * 96 + i % 96]) << i;
        }
    }
}

// Each worker's part of RMS_NORM (alone and fused with its MUL) called on its own: together the parts
// write every row once with the exact values, and no part takes more than its share of the rows,
// whichever dimension holds them (a part of every nth row of each plane alone left a tensor of one
// row a plane, a prompt's grouped norm, all to worker 0).
TEST(cpu_norm, rms_norm_parts_share_the_rows_whatever_dimension_holds_them) {
    // nth is the number of parts the rows are split into, and fused picks which of the two
    // functions is called.
    struct part_case { int64_t ne[4]; int nth; bool fused; const char * why; };
    // The rows to share are 40 among 4 parts, 30 among 7, 30 among 8, 9 among 4 and 2 among 5, so
    // the table has an even split, uneven splits and a split that leaves parts with no row.
    const part_case cases[] = {
        { { 32, 1, 40, 1 }, 4, false, "one row a plane, the tokens along dimension 2 (a grouped norm of one group)" },
        { { 32, 1, 1, 30 }, 7, true, "one row a plane, the rows along dimension 3, fused with its weight" },
        { { 16, 3, 5, 2 }, 8, false, "fewer rows per plane than parts, 30 rows in all" },
        { { 16, 9, 1, 1 }, 4, true, "one plane, more rows than parts" },
        { { 16, 2, 1, 1 }, 5, false, "fewer rows than parts: the extra parts write nothing" },
    };
    for (const part_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.ne[0], c.ne[1], c.ne[2], c.ne[3] });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { c.ne[0] });
        fill_uniform(x, -3, 3, 21);
        fill_uniform(w, -2, 2, 22);
        const float eps = 1e-6f;
        zarn_tensor * norm = zarn_rms_norm(b, x, eps);
        // Without fusing, the norm node is itself the output and w takes no part.
        zarn_tensor * out  = c.fused ? zarn_mul(b, norm, w) : norm;
        // The functions are called directly below, with no graph computed first, so the output
        // must already have memory to write to.
        ASSERT_NE(out->data, nullptr);
        const int64_t n = c.ne[0];
        const std::vector<float> exact = rms_norm_exact(get_f32(x), n, eps);
        const std::vector<float> wv = get_f32(w);
        // The helper gets two callbacks: the first runs part ith of nth, the second gives the
        // value expected at column k of row r, with r counted across dimensions 1 to 3.
        op_bench::expect_parts_share_the_rows(
            out, n, c.nth,
            [&](int ith, int nth) {
                // The fields are filled by position: the part number and part count come first,
                // and all the rest is zero, null or false. Reordering the struct's fields would
                // need a change here.
                const zarn_compute_params p = { ith, nth, 0, nullptr, nullptr, false, false };
                // The fused function receives both nodes, since no separate norm step runs before
                // it in this test.
                if (c.fused) {
                    zarn_compute_forward_rms_norm_mul_fused(&p, norm, out);
                } else {
                    zarn_compute_forward_rms_norm(&p, out);
                }
            },
            [&](int64_t r, int64_t k) {
                // The weight is a single row, so it is indexed by column alone. With n = 32, row 2
                // and column 5 use exact[69] and wv[5].
                const float e = exact[(size_t) (r * n + k)];
                return c.fused ? e * wv[(size_t) k] : e;
            });
    }
}

// f64 references: values within a few f32 ulps of the row scale (tolerance 1e-5 relative to the row's range)
TEST(cpu_norm, norm_l2_group_and_back_against_f64) {
    // The three blocks share this context and the row length. 37 is not a multiple of 4, 8 or 16,
    // so a loop working in blocks of those sizes has leftover elements to handle.
    context b;
    const int64_t n = 37;
    {
        SCOPED_TRACE("NORM, packed and strided rows");
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 9 });
        fill_uniform(x, -2, 5, 14);
        zarn_tensor * xt_src = b.tensor(ZARN_TYPE_F32, { 9, n });
        zarn_tensor * xt = zarn_transpose(b, xt_src); // same shape as x, element stride 36 bytes
        {
            std::vector<float> xv = get_f32(x);
            std::vector<float> tv(9 * n);
            // Stores the values of x column by column, so that the transposed view reads the same
            // rows. Element 3 of row 2 moves from xv[77] to tv[29].
            for (int64_t r = 0; r < 9; r++)
                for (int64_t k = 0; k < n; k++) tv[k * 9 + r] = xv[r * n + k];
            set_f32(xt_src, tv);
        }
        const std::vector<float> xv = get_f32(x);
        // Both inputs hold the same logical values, so one reference serves the packed and the
        // strided pass.
        for (zarn_tensor * in : { x, xt }) {
            const std::vector<float> got = b.compute_all(zarn_norm(b, in, 1e-5f));
            for (int64_t r = 0; r < 9; r++) {
                double mean = 0, var = 0;
                for (int64_t k = 0; k < n; k++) mean += xv[r * n + k];
                mean /= n;
                for (int64_t k = 0; k < n; k++) var += (xv[r * n + k] - mean) * (xv[r * n + k] - mean);
                // The variance divides by n, not n - 1; the sample variance would scale the
                // results by a factor well outside the tolerance.
                var /= n;
                for (int64_t k = 0; k < n; k++) {
                    // The first 1e-5 is the eps given to the node, added under the square root;
                    // the second is the tolerance.
                    ASSERT_NEAR(got[r * n + k], (xv[r * n + k] - mean) / std::sqrt(var + 1e-5), 1e-5) << r << "," << k;
                }
            }
        }
    }
    {
        SCOPED_TRACE("L2_NORM, packed and strided rows");
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 5 });
        fill_uniform(x, -2, 2, 15);
        const std::vector<float> xv = get_f32(x);
        zarn_tensor * xt_src = b.tensor(ZARN_TYPE_F32, { 5, n });
        {
            std::vector<float> tv(5 * n);
            for (int64_t r = 0; r < 5; r++)
                for (int64_t k = 0; k < n; k++) tv[k * 5 + r] = xv[r * n + k];
            set_f32(xt_src, tv);
        }
        for (zarn_tensor * in : { x, zarn_transpose(b, xt_src) }) {
            // This eps is far below the length of these random rows, so the reference divides by
            // the plain length. The case where eps takes over is in edge_values.
            const std::vector<float> got = b.compute_all(zarn_l2_norm(b, in, 1e-12f));
            for (int64_t r = 0; r < 5; r++) {
                double q = 0;
                // Here the cast widens a factor before the multiplication, unlike in
                // rms_norm_exact, because the comparison has a tolerance and wants the more
                // accurate sum.
                for (int64_t k = 0; k < n; k++) q += (double) xv[r * n + k] * xv[r * n + k];
                for (int64_t k = 0; k < n; k++) ASSERT_NEAR(got[r * n + k], xv[r * n + k] / std::sqrt(q), 1e-6);
            }
        }
    }
    {
        SCOPED_TRACE("RMS_NORM_BACK");
        zarn_tensor * x  = b.tensor(ZARN_TYPE_F32, { n, 4 });
        zarn_tensor * dz = b.tensor(ZARN_TYPE_F32, { n, 4 });
        fill_uniform(x, -2, 2, 16);
        fill_uniform(dz, -1, 1, 17);
        const float eps = 1e-6f;
        const std::vector<float> xv = get_f32(x), dv = get_f32(dz);
        const std::vector<float> got = b.compute_all(zarn_rms_norm_back(b, dz, x, eps));
        for (int64_t r = 0; r < 4; r++) {
            double sxx = 0, sxdz = 0;
            for (int64_t k = 0; k < n; k++) {
                sxx += (double) xv[r * n + k] * xv[r * n + k];
                sxdz += (double) xv[r * n + k] * dv[r * n + k];
            }
            // Changing one x also changes the scale of its whole row, hence the sxdz term below.
            // With x = { 1, 1 }, dz = { 1, 0 } and eps 0, sxx is 2, sxdz 1 and mean 1, so the
            // gradient is { 0.5, -0.5 }.
            const double mean = sxx / n + eps;
            for (int64_t k = 0; k < n; k++) {
                // d/dx of x / sqrt(mean(x^2) + eps)
                const double want = (dv[r * n + k] - xv[r * n + k] * sxdz / (n * mean)) / std::sqrt(mean);
                ASSERT_NEAR(got[r * n + k], want, 1e-5);
            }
        }
        // With a zero incoming gradient both terms vanish, so the result must be exactly zero and
        // no tolerance is needed.
        set_f32(dz, std::vector<float>(n * 4, 0.0f));
        for (float v : b.compute_all(zarn_rms_norm_back(b, dz, x, eps))) ASSERT_EQ(v, 0.0f);
    }
}

// Mean and variance run over whole 6 x 5 planes of consecutive channels, separately for the two
// slices of dimension 3.
TEST(cpu_norm, group_norm_groups_channels_per_slice) {
    struct group_case { int64_t channels; int groups; const char * why; };
    const group_case cases[] = {
        { 10, 3, "groups of 4, 4 and 2 channels" },
        { 3, 5, "more groups than channels: the empty ones are skipped" },
        { 8, 1, "one group" },
    };
    for (const group_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 6, 5, c.channels, 2 });
        fill_uniform(x, -1, 4, 18);
        // the second slice is shifted: it must not share the first slice's mean
        std::vector<float> xv = get_f32(x);
        // Dimension 3 is outermost and has size 2, so the second half of the flat array is the
        // second slice.
        for (size_t i = xv.size() / 2; i < xv.size(); i++) xv[i] += 10;
        set_f32(x, xv);
        const std::vector<float> got = b.compute_all(zarn_group_norm(b, x, c.groups, 1e-6f));
        // Channels per group, rounded up. 10 channels in 3 groups give 12 / 3 = 4, so groups start
        // at 0, 4 and 8; 3 channels in 5 groups give 7 / 5 = 1, and the loop stops after three
        // groups.
        const int64_t G = (c.channels + c.groups - 1) / c.groups;
        // One channel of one slice holds 6 * 5 floats; this has to follow the shape of x above.
        const int64_t plane = 30;
        for (int64_t i3 = 0; i3 < 2; i3++) {
            for (int64_t start = 0; start < c.channels; start += G) {
                // Cuts the last group at the channel count: from 8 to 10 rather than 12 in the
                // first case.
                const int64_t end = std::min(start + G, c.channels);
                // In slice 1 of the 10-channel case, the group starting at channel 4 begins at (10
                // + 4) * 30 = 420 and covers 120 floats.
                const size_t base = (size_t) ((i3 * c.channels + start) * plane);
                const size_t cnt  = (size_t) ((end - start) * plane);
                double mean = 0, var = 0;
                for (size_t i = 0; i < cnt; i++) mean += xv[base + i];
                mean /= (double) cnt;
                for (size_t i = 0; i < cnt; i++) var += (xv[base + i] - mean) * (xv[base + i] - mean);
                var /= (double) cnt;
                for (size_t i = 0; i < cnt; i++) {
                    ASSERT_NEAR(got[base + i], (xv[base + i] - mean) / std::sqrt(var + 1e-6), 1e-5) << base + i;
                }
            }
        }
    }
}

TEST(cpu_norm, edge_values) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 8 });
    set_f32(x, std::vector<float>(8, 2.0f));
    // Every difference from the mean is exactly 0, and eps keeps the divisor above zero, so the
    // result is 0 and not NaN.
    for (float v : b.compute_all(zarn_norm(b, x, 1e-6f))) EXPECT_EQ(v, 0.0f) << "NORM of a constant row";

    set_f32(x, std::vector<float>(8, 0.0f));
    for (float v : b.compute_all(zarn_l2_norm(b, x, 1e-6f))) EXPECT_EQ(v, 0.0f) << "L2_NORM of zeros";

    // length 8e-4 below eps = 1e-2: multiplied by 1/eps
    set_f32(x, std::vector<float>(8, 2.8284271e-4f));
    // The expected value is a product with the f32 reciprocal because equality is exact; dividing
    // by eps could differ in the last bit. The results are near 0.028, where dividing by the row
    // length would give about 0.354.
    const float s = 1.0f / 1e-2f;
    for (float v : b.compute_all(zarn_l2_norm(b, x, 1e-2f))) EXPECT_EQ(v, s * 2.8284271e-4f);

    zarn_tensor * n = zarn_rms_norm(b, x, 0.0f);
    // Writing the parameter directly puts -0 in the node after it was built. IEEE comparison
    // treats -0 >= 0 as true, so the eps check lets it through.
    zarn_set_op_params_f32(n, 0, -0.0f);
    set_f32(x, std::vector<float>(8, 3.0f));
    // The node reads x when computed, so it sees the 3s set after it was built: the mean is 9, the
    // scale 1/3, and 3 times the rounded third is exactly 1 in f32.
    for (float v : b.compute_all(n)) EXPECT_EQ(v, 1.0f) << "eps -0 passes";
}

TEST(cpu_norm, refusals_name_the_check) {
    // run builds a node that must be refused and computes it; line is the whole message expected
    // once strip_line has been applied.
    struct abort_case {
        std::function<void(context &)> run;
        const char * line;
        const char * why;
    };
    // The node is built with eps 0 and the bad value is written afterwards, so the check under
    // test is the one met during compute. The function pointer lets the three norms share this
    // helper.
    const auto with_eps = [](context & b, zarn_tensor * (*mk)(zarn_context *, zarn_tensor *, float), float eps) {
        zarn_tensor * n = mk(b, b.tensor(ZARN_TYPE_F32, { 8, 2 }), 0.0f);
        zarn_set_op_params_f32(n, 0, eps);
        b.compute(n, 1);
    };
    // NaN is caught by the same assertion as a negative eps, because NaN >= 0 is false.
    const abort_case cases[] = {
        { [&](context & b) { with_eps(b, zarn_rms_norm, -1e-6f); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(eps >= 0.0f) failed", "negative eps" },
        { [&](context & b) { with_eps(b, zarn_norm, NAN); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(eps >= 0.0f) failed", "NaN eps" },
        { [&](context & b) { with_eps(b, zarn_l2_norm, -1.0f); }, "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(eps >= 0.0f) failed", "L2 eps" },
        { [](context & b) {
              zarn_tensor * n = zarn_rms_norm(b, b.tensor(ZARN_TYPE_F32, { 8, 2 }), 1e-6f);
              // The source is swapped after the node is built, keeping the shape, so the type is
              // what differs.
              n->src[0] = b.tensor(ZARN_TYPE_F16, { 8, 2 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "f16 source" },
        { [](context & b) {
              // Transposing { 2, 8 } gives the shape { 8, 2 } with 8 bytes between neighbours in a
              // row instead of 4.
              zarn_tensor * n = zarn_rms_norm(b, zarn_transpose(b, b.tensor(ZARN_TYPE_F32, { 2, 8 })), 1e-6f);
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(src0->nb[0] == sizeof(float)) failed", "strided RMS_NORM source" },
        { [](context & b) {
              zarn_tensor * n = zarn_group_norm(b, b.tensor(ZARN_TYPE_F32, { 8, 2, 4 }), 2, 1e-6f);
              zarn_set_op_params_i32(n, 0, 0);
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(n_groups > 0) failed", "zero groups would divide by zero" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.why);
        // An abort ends its process, so the case runs in a child, which also builds its own
        // context; the loop can then go on to the next case.
        abort_result r = run_in_child([&] { context b; c.run(b); });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.line);
    }
}

} // namespace
