// SOFT_MAX with mask, ALiBi slopes and sinks against f64; SOFT_MAX_BACK; the diagonal masks.
#include "fixtures/op-bench.h"
#include "fixtures/row-parts.h"

#include "zarn-cpu/ops-arith.h"
#include "zarn-cpu/zarn-cpu-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// A mask of ZARN_TYPE_COUNT stands for no mask tensor at all, and max_bias above 0 turns on the
// per-head slopes. The why text names the row in a failure.
struct softmax_case { int64_t keys, queries, heads; zarn_type mask; float max_bias; bool sinks; const char * why; };

const softmax_case k_cases[] = {
    { 37, 5, 3, ZARN_TYPE_COUNT, 0, false, "no mask" },
    { 64, 4, 12, ZARN_TYPE_F16, 8, false, "ALiBi over 12 heads with an f16 mask" },
    { 33, 9, 2, ZARN_TYPE_F32, 0, true, "f32 mask and sinks" },
};

// Runs the operator through the compute loop and rebuilds each row in f64 as softmax(0.5 * x +
// slope * mask), with the sink, when there is one, counted only in the denominator.
TEST(cpu_soft_max, against_f64) {
    for (const softmax_case & c : k_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.keys, c.queries, c.heads });
        fill_uniform(x, -4, 4, 31);
        zarn_tensor * m = nullptr;
        std::vector<float> mv;
        if (c.mask != ZARN_TYPE_COUNT) {
            m = b.tensor(c.mask, { c.keys, c.queries });
            fill_uniform(m, -2, 0, 32);
            // The mask is read back after being stored, so the reference works with the values the
            // tensor really holds, f16 rounding included.
            mv = get_f32(m);
            // Hides key 3 from query 0. The mask has no head dimension, so this holds for every
            // head, and exp(-inf) makes the expected score exactly 0.
            mv[3] = -INFINITY;
            set_f32(m, mv);
        }
        zarn_tensor * s = nullptr;
        if (c.sinks) {
            s = b.tensor(ZARN_TYPE_F32, { c.heads });
            fill_uniform(s, -1, 3, 33);
        }
        zarn_tensor * out = zarn_soft_max_ext(b, x, m, 0.5f, c.max_bias);
        if (s) zarn_soft_max_add_sinks(out, s);
        const std::vector<float> got = b.compute_all(out);
        const std::vector<float> xv = get_f32(x);
        const std::vector<float> sv = s ? get_f32(s) : std::vector<float>();
        // The largest power of two not above the head count: 12 heads give 8, and the heads past
        // it take their slopes from a second series.
        const int n_log2 = 1 << (int) std::floor(std::log2((double) c.heads));
        for (int64_t h = 0; h < c.heads; h++) {
            double slope = 1;
            if (c.max_bias > 0) {
                // With max_bias 8 and 12 heads, heads 0 to 7 get 2^-1 down to 2^-8, and heads 8 to
                // 11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, which fall between the first ones.
                slope = h < n_log2 ? std::pow(2.0, -(double) c.max_bias / n_log2 * (h + 1))
                                   : std::pow(2.0, -(double) c.max_bias / 2 / n_log2 * (2 * (h - n_log2) + 1));
            }
            for (int64_t q = 0; q < c.queries; q++) {
                std::vector<double> v((size_t) c.keys);
                double mx = -INFINITY;
                for (int64_t k = 0; k < c.keys; k++) {
                    v[k] = 0.5 * xv[(h * c.queries + q) * c.keys + k] + (m ? slope * mv[q * c.keys + k] : 0);
                    mx = std::max(mx, v[k]);
                }
                // The sink takes part in the maximum too. Otherwise a sink far above every score
                // would leave a large positive exponent in the next step.
                if (s) mx = std::max(mx, (double) sv[h]);
                // The sink adds its weight to the sum but has no output element, so the scores of
                // a row with a sink add up to less than 1.
                double sum = s ? std::exp(sv[h] - mx) : 0;
                for (double & e : v) { e = std::exp(e - mx); sum += e; }
                for (int64_t k = 0; k < c.keys; k++) {
                    ASSERT_NEAR(got[(h * c.queries + q) * c.keys + k], v[k] / sum, 2e-6) << h << "," << q << "," << k;
                }
            }
        }
    }
}

// Each worker's part of SOFT_MAX called on its own: together the parts write every row once, with the
// bits of one worker's whole pass, and no part takes more than its share of the rows, whichever
// dimension holds them (every nth row of each plane alone gave a token's scores, one row a head, all
// to worker 0).
TEST(cpu_soft_max, parts_share_the_rows_whatever_dimension_holds_them) {
    struct part_case { int64_t keys, queries, heads, seqs; int nth; bool mask; float max_bias; const char * why; };
    const part_case cases[] = {
        { 40, 1, 12, 1, 4, true, 8, "a token's scores: one query row a head, ALiBi slopes by head" },
        { 24, 1, 1, 9, 4, false, 0, "one row a plane, the rows along dimension 3" },
        { 16, 3, 5, 2, 8, true, 0, "fewer rows a plane than parts, 30 rows in all" },
        { 16, 9, 1, 1, 4, true, 0, "one plane, more rows than parts" },
        { 16, 2, 1, 1, 5, false, 0, "fewer rows than parts: the extra parts write nothing" },
    };
    for (const part_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.keys, c.queries, c.heads, c.seqs });
        fill_uniform(x, -4, 4, 41);
        zarn_tensor * m = nullptr;
        if (c.mask) {
            m = b.tensor(ZARN_TYPE_F16, { c.keys, c.queries });
            fill_uniform(m, -2, 0, 42);
        }
        zarn_tensor * out = zarn_soft_max_ext(b, x, m, 0.5f, c.max_bias);
        // The kernel is called directly below, with no graph run first, so the node must already
        // own its memory here.
        ASSERT_NE(out->data, nullptr);
        const int64_t n = c.keys;
        // Scratch for all the parts together: a row of keys plus 16 spare floats for each.
        std::vector<float> work((size_t) (c.nth * (n + 16)));
        auto run_part = [&](int ith, int nth) {
            const zarn_compute_params p = { ith, nth, sizeof(float) * work.size(), work.data(), nullptr, false, false };
            zarn_compute_forward_soft_max(&p, out);
        };
        run_part(0, 1);
        // Copied out before the parts run, because they write into the same output tensor.
        const std::vector<float> whole = get_f32(out);
        op_bench::expect_parts_share_the_rows(out, n, c.nth, run_part,
                                              [&](int64_t r, int64_t k) { return whole[(size_t) (r * n + k)]; });
    }
}

TEST(cpu_soft_max, fully_masked_rows_and_back) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 8, 2 });
    set_f32(x, std::vector<float>(16, -INFINITY));
    // With every score at -inf the maximum is -inf as well, and the subtraction gives NaN for the
    // whole row.
    for (float v : b.compute_all(zarn_soft_max(b, x))) EXPECT_TRUE(std::isnan(v)) << "no sink: -inf - -inf";
    zarn_tensor * s = b.tensor(ZARN_TYPE_F32, { 1 });
    // A sink of 0 becomes the maximum, so each score is exp(-inf) / 1 = 0.
    set_f32(s, { 0 });
    zarn_tensor * out = zarn_soft_max_ext(b, x, nullptr, 1, 0);
    zarn_soft_max_add_sinks(out, s);
    for (float v : b.compute_all(out)) EXPECT_EQ(v, 0.0f) << "a sink gives zeros";

    zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 16, 3 });
    fill_uniform(y, -1, 1, 34);
    zarn_tensor * p = zarn_soft_max(b, y);
    b.compute_all(p);
    zarn_tensor * dy = b.tensor(ZARN_TYPE_F32, { 16, 3 });
    // A constant incoming gradient must come back as zero: the result is p * (dy - sum(p * dy)),
    // and as p sums to 1 the bracket is 0.75 - 0.75.
    set_f32(dy, std::vector<float>(48, 0.75f));
    zarn_tensor * pc = b.tensor(ZARN_TYPE_F32, { 16, 3 });
    set_f32(pc, get_f32(p));
    for (float v : b.compute_all(zarn_soft_max_ext_back(b, dy, pc, 1, 0))) EXPECT_NEAR(v, 0.0f, 1e-7);
}

TEST(cpu_diag_mask, masks_above_the_shifted_diagonal) {
    // For 4 columns, n_past 2 masks only column 3 of row 0, and n_past 3 masks nothing.
    for (int n_past : { 0, 2, 3 }) {
        for (bool inplace : { false, true }) {
            SCOPED_TRACE(testing::Message() << "n_past " << n_past << (inplace ? " in place" : ""));
            context b;
            zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 4, 2 });
            fill_uniform(x, 1, 2, 35);
            // Saved before the operator runs, since the in-place variant overwrites x.
            const std::vector<float> xv = get_f32(x);
            const std::vector<float> got = b.compute_all(inplace ? zarn_diag_mask_inf_inplace(b, x, n_past) : zarn_diag_mask_inf(b, x, n_past));
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++) {
                        const size_t e = (size_t) (k * 16 + j * 4 + i);
                        EXPECT_EQ(got[e], i > n_past + j ? -INFINITY : xv[e]) << k << "," << j << "," << i;
                    }
            // After the in-place run x already holds -inf above the diagonal. Those are the very
            // elements set to zero here, so the saved values still serve as the reference.
            const std::vector<float> z = b.compute_all(zarn_diag_mask_zero(b, x, n_past));
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) EXPECT_EQ(z[j * 4 + i], i > n_past + j ? 0.0f : xv[j * 4 + i]);
        }
    }
}

} // namespace
