// Hyper-connection residual streams: the mixing weights, the Sinkhorn normalisation, the write-back
// and the head mix of the graph blocks, unfused and fused, against the kit's double-precision
// reference.

#include "fixtures/reference-forward.h"
#include "fixtures/zarn-abort.h"
#include "models/hyper-connections.h"

#include "zarn-cpu.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

struct hc_case {
    uint32_t     n_iter;
    float        eps;
    bool         fused;
    const char * why;
};

// Each call advances the caller's generator, so inserting or reordering calls changes the values
// of the arrays drawn afterwards.
std::vector<float> random_values(std::mt19937 & rng, size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// v must hold exactly ne0 * ne1 * ne2 values, and ctx must allocate tensor data, because the copy
// happens immediately.
zarn_tensor * input(zarn_context * ctx, const std::vector<float> & v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    zarn_tensor * t = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, ne0, ne1, ne2);
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

std::vector<double> as_double(const std::vector<float> & v) {
    return std::vector<double>(v.begin(), v.end());
}

// Goes through the byte strides, so it also reads views and permuted results correctly. i0 is the
// innermost index, and the element type must be f32.
float at(const zarn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0) {
    return *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]);
}

// Values here are sums of at most 32 products of terms below 4 in size, computed in f32: a few
// hundred ulps of the result's scale.
void expect_close(double got, double want, const char * what) {
    // Absolute near zero and relative for large values: 2e-5 at want = 0, 8e-5 at want = 3.
    EXPECT_NEAR(got, want, 2e-5 * (1.0 + std::fabs(want))) << what;
}

TEST(graph_hyper_connections, mixing_write_back_and_head_match_the_reference) {
    const hc_case cases[] = {
        { 1, 1e-6f, false, "one Sinkhorn iteration: the row softmax and a single column step" },
        { 3, 1e-6f, false, "three column steps with two row steps between them" },
        { 20, 1e-2f, false, "a large eps enters every denominator and the pre weights" },
        { 3, 1e-6f, true, "the fused operations compute the same values" },
    };
    // For each token the mixing yields hc pre weights, hc post weights and an hc by hc matrix: 4 +
    // 4 + 16 = 24.
    const int64_t n_embd = 8, hc = 4, T = 3, mix = hc * (hc + 2);
    for (const hc_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937 rng(42);
        const std::vector<float> x     = random_values(rng, n_embd * hc * T, -1.5f, 1.5f);
        const std::vector<float> y     = random_values(rng, n_embd * T, -1.0f, 1.0f);
        // One row of hc * n_embd = 32 coefficients, covering a token's four streams laid end to
        // end, for each of the 24 mixing values.
        const std::vector<float> fn    = random_values(rng, hc * n_embd * mix, -0.5f, 0.5f);
        const std::vector<float> base  = random_values(rng, mix, -1.0f, 1.0f);
        const std::vector<float> scale = random_values(rng, 3, 0.5f, 2.0f);
        const std::vector<float> fn_h  = random_values(rng, hc * n_embd * hc, -0.5f, 0.5f);
        const std::vector<float> base_h  = random_values(rng, hc, -1.0f, 1.0f);
        const std::vector<float> scale_h = random_values(rng, 1, 0.5f, 2.0f);

        zarn_init_params ip = { 64 * 1024 * 1024, nullptr, false };
        zarn_context * ctx = zarn_init(ip);
        ASSERT_NE(ctx, nullptr);
        vomba_hc_params p;
        p.n_embd = n_embd;
        p.hc     = (uint32_t) hc;
        p.n_iter = c.n_iter;
        p.eps    = c.eps;
        p.rms_eps = 1e-6f;
        p.fused_pre = p.fused_comb = p.fused_post = c.fused;
        std::vector<int32_t> fused_kinds;
        // The callback fires while the graph is being built and appends through a reference, so
        // fused_kinds must outlive the builder calls below.
        p.on_fused = [&](int32_t kind, zarn_tensor *) { fused_kinds.push_back(kind); };

        zarn_tensor * tx = input(ctx, x, n_embd, hc, T);
        zarn_tensor * ty = input(ctx, y, n_embd, T);
        const vomba_hc_weights w   = { input(ctx, fn, hc * n_embd, mix), input(ctx, base, mix), input(ctx, scale, 3) };
        const vomba_hc_weights w_h = { input(ctx, fn_h, hc * n_embd, hc), input(ctx, base_h, hc), input(ctx, scale_h, 1) };

        zarn_tensor * post = nullptr;
        zarn_tensor * comb = nullptr;
        // Besides returning the sub-block input, this call fills post and comb, which the
        // write-back needs; the two calls cannot be swapped.
        zarn_tensor * sub_in  = vomba_hc_pre(ctx, p, tx, w, &post, &comb);
        // ty stands where a sub-block's output would be. It is random and not computed from
        // sub_in, so the write-back is tested independently of the first step.
        zarn_tensor * streams = vomba_hc_post(ctx, p, ty, tx, post, comb);
        zarn_tensor * head    = vomba_hc_head(ctx, p, streams, w_h);
        // Averages the original streams tx, not the written-back ones, and is compared with xs
        // below.
        zarn_tensor * mean    = vomba_hc_mean(ctx, tx);

        zarn_cgraph * gf = zarn_new_graph(ctx);
        // sub_in and mean feed no later builder call, so expanding from head alone would not
        // request them.
        for (zarn_tensor * t : { sub_in, post, comb, streams, head, mean }) {
            zarn_build_forward_expand(gf, t);
        }
        ASSERT_EQ(zarn_graph_compute_with_ctx(ctx, gf, 2), ZARN_STATUS_SUCCESS);
        // The vectors compare in order, so this checks the sequence of callbacks as well as their
        // kinds, and that the unfused cases report none.
        EXPECT_EQ(fused_kinds, c.fused ? (std::vector<int32_t>{ 5, 4, 6 }) : std::vector<int32_t>{})
            << "the head is never fused";

        reference_hc ref;
        ref.n_embd = n_embd;
        ref.hc = hc;
        ref.n_iter = c.n_iter;
        ref.eps = c.eps;
        ref.rms_eps = 1e-6;
        // The graph handles the three tokens in one batch while the reference takes them one at a
        // time, so values leaking between tokens would show as a mismatch.
        for (int64_t t = 0; t < T; ++t) {
            SCOPED_TRACE(testing::Message() << "token " << t);
            reference_hc::rows xs(hc, std::vector<double>(n_embd));
            for (int64_t s = 0; s < hc; ++s) {
                for (int64_t e = 0; e < n_embd; ++e) {
                    // Matches the extents n_embd, hc, T of tx: token 1, stream 2, element 3 is
                    // x[(4 + 2) * 8 + 3] = x[51].
                    xs[s][e] = x[(t * hc + s) * n_embd + e];
                }
            }
            std::vector<double> pre_r, post_r;
            reference_hc::rows comb_r;
            // Fills pre_r, post_r and comb_r, which the calls below use in the same order as the
            // graph. The head is computed from the written-back streams, so an error in the
            // write-back can surface in both checks.
            ref.mix(xs, as_double(fn), as_double(base), as_double(scale), pre_r, post_r, comb_r);
            const std::vector<double> in_r = ref.weighted_sum(xs, pre_r);
            const std::vector<double> yt(y.begin() + t * n_embd, y.begin() + (t + 1) * n_embd);
            const reference_hc::rows out_r = ref.write_back(yt, xs, post_r, comb_r);
            const std::vector<double> head_r = ref.head(out_r, as_double(fn_h), as_double(base_h), scale_h[0]);

            for (int64_t s = 0; s < hc; ++s) {
                expect_close(at(post, s, t), post_r[s], "post weight");
                EXPECT_GT(at(post, s, t), 0.0f);
                EXPECT_LT(at(post, s, t), 2.0f);
                // The graph does not hand out its pre weights, so the range is checked on the
                // reference and the graph's own weights are tested through sub_in. eps shifts the
                // range: with 1e-2 it runs from 0.01 to 1.01.
                EXPECT_GT(pre_r[s], c.eps);
                EXPECT_LT(pre_r[s], 1.0 + c.eps);
                double col = 0.0;
                for (int64_t r = 0; r < hc; ++r) {
                    // The graph stores the column innermost while the reference indexes row first,
                    // hence the swapped indices. Summing over r with s fixed therefore adds up one
                    // column.
                    expect_close(at(comb, s, r, t), comb_r[r][s], "comb[r][c] at innermost c, second r");
                    col += at(comb, s, r, t);
                }
                // after the last column step every column sums to sum / (sum + eps)
                EXPECT_NEAR(col, 1.0, 4.0 * c.eps + 1e-5) << "column " << s;
            }
            for (int64_t e = 0; e < n_embd; ++e) {
                expect_close(at(sub_in, e, t), in_r[e], "sub-block input");
                expect_close(at(head, e, t), head_r[e], "head");
                double m = 0.0;
                for (int64_t s = 0; s < hc; ++s) {
                    expect_close(at(streams, e, s, t), out_r[s][e], "written-back stream");
                    m += xs[s][e] / (double) hc;
                }
                expect_close(at(mean, e, t), m, "stream mean");
            }
        }
        // Comes after the last use of at, which reads straight from the context's memory.
        zarn_free(ctx);
    }
}

TEST(graph_hyper_connections, a_stream_count_other_than_four_stops_the_build) {
    // The expected abort ends the process it happens in, so the build runs in a child and the
    // parent inspects how it ended.
    const abort_result r = run_in_child([] {
        // Allocation is off: the check fires during the build and nothing is computed, so 1 MiB
        // for tensor descriptions is enough.
        zarn_init_params ip = { 1024 * 1024, nullptr, true };
        zarn_context * ctx = zarn_init(ip);
        vomba_hc_params p;
        p.n_embd = 8;
        p.hc     = 3;
        zarn_tensor * x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 8, 3, 1);
        // The shapes are consistent for three streams, 3 * 8 = 24 inputs and 3 * (3 + 2) = 15
        // mixing values, so a shape mismatch is not what stops the build.
        const vomba_hc_weights w = { zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 24, 15),
                                     zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 15),
                                     zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 3) };
        zarn_tensor * post = nullptr;
        zarn_tensor * comb = nullptr;
        vomba_hc_pre(ctx, p, x, w, &post, &comb);
    });
    EXPECT_TRUE(r.aborted);
    // An abort alone could come from some other check; the text ties it to the stream count.
    EXPECT_NE(r.message.find("hc == 4"), std::string::npos) << r.message;
}

}  // namespace
