// Training operators through the real compute loop: the attention gradient against finite differences of
// an f64 forward pass, the cross-entropy loss and its gradient, the AdamW and SGD steps, and the custom
// callback operators' calling contract.

#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/cpu-ops-close.h"

#include "zarn.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// ---------------------------------------------------------------------------------------------
// FLASH_ATTN_BACK

struct fab_case {
    // D is the length of a query or key row, N the number of queries and M the number of keys.
    // nev0 is the row length of v, which may exceed M. neq2 and nek2 count the query and key
    // heads, and nek3 is the outer dimension shared by all the tensors.
    int64_t D, N, M, neq2, nek2, nek3, nev0;
    bool    masked;
    const char * why;
};

const fab_case k_fab_cases[] = {
    { 5, 3, 5, 2, 1, 1, 6, false, "two query heads on one key head; gradients packed at 16-byte offsets; v rows past M" },
    { 8, 4, 4, 4, 2, 2, 4, true,  "causal with N = M: hidden keys get no gradient; several key planes" },
    { 4, 2, 4, 1, 1, 1, 4, true,  "causal with M = N + 2: each query sees two more keys than its index" },
};

// Rounds a float count up so that its bytes fill whole 16-byte blocks, and returns floats again.
// For 30 floats: 120 bytes, 8 blocks, 32 floats.
int64_t round16f(int64_t n_floats) { return (n_floats * 4 + 15) / 16 * 4; }

// No constructor builds this node: it is put together the way the backward graph would.
zarn_tensor * fab_node(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, zarn_tensor * d, bool masked) {
    // The output is one flat tensor holding the gradients of q, k and v in that order. Only the
    // first two are padded, as nothing follows the third. The first case gives 32 + 28 + 30 = 90
    // floats.
    const int64_t n = round16f(zarn_nelements(q)) + round16f(zarn_nelements(k)) + zarn_nelements(v);
    zarn_tensor * out = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, n);
    // The operator finds its inputs by src position, so the order q, k, v, d matters, and the mask
    // flag travels in op_params[0].
    out->op = ZARN_OP_FLASH_ATTN_BACK;
    out->src[0] = q;
    out->src[1] = k;
    out->src[2] = v;
    out->src[3] = d;
    out->op_params[0] = masked ? 1 : 0;
    return out;
}

// L = sum of d * softmax(q k^T / sqrt(D), causal when masked) v, in f64.
double fab_loss(const fab_case & c, const std::vector<double> & q, const std::vector<double> & k,
                const std::vector<double> & v, const std::vector<double> & d) {
    // P is how many more keys than queries there are, the keys that come before the first query's
    // own position.
    const int64_t D = c.D, N = c.N, M = c.M, P = M - N;
    const double scale = 1.0 / std::sqrt((double) D);
    double L = 0;
    for (int64_t i3 = 0; i3 < c.nek3; i3++)
        for (int64_t iq2 = 0; iq2 < c.neq2; iq2++) {
            // Query heads share key heads in turn: with 4 query heads on 2 key heads, heads 0 and
            // 2 read key head 0, and heads 1 and 3 read key head 1.
            const int64_t ik2 = iq2 % c.nek2;
            for (int64_t iq1 = 0; iq1 < N; iq1++) {
                // Number of keys this query may see. With N = 2 and M = 4, P is 2, so query 0 sees
                // 3 keys and query 1 sees all 4. Hidden keys are left out of the sum altogether
                // instead of being given -inf.
                const int64_t mb = c.masked ? P + iq1 + 1 : M;
                const double * qr = &q[(size_t) (((i3 * c.neq2 + iq2) * N + iq1) * D)];
                std::vector<double> s((size_t) mb);
                double mx = -INFINITY, sum = 0;
                for (int64_t ic = 0; ic < mb; ic++) {
                    const double * kr = &k[(size_t) (((i3 * c.nek2 + ik2) * M + ic) * D)];
                    double dot = 0;
                    for (int64_t i = 0; i < D; i++) dot += qr[i] * kr[i];
                    s[ic] = dot * scale;
                    mx = std::max(mx, s[ic]);
                }
                // Taking the maximum off first makes the largest term exp(0) = 1, so nothing
                // overflows and the sum is at least 1.
                for (double & e : s) { e = std::exp(e - mx); sum += e; }
                for (int64_t l = 0; l < D; l++) {
                    double o = 0;
                    for (int64_t ic = 0; ic < mb; ic++) {
                        // v is stored transposed: one row per output component l, with the keys
                        // running along the row. Entries of a row from M up to nev0 are never
                        // read, so their finite difference is 0 and the operator has to return 0
                        // for them too.
                        o += s[ic] / sum * v[(size_t) (((i3 * c.nek2 + ik2) * D + l) * c.nev0 + ic)];
                    }
                    // Weighting each output by d makes the loss a single number whose derivative
                    // with respect to the outputs is d itself, which is the incoming gradient the
                    // operator is given.
                    L += d[(size_t) (((i3 * c.neq2 + iq2) * N + iq1) * D + l)] * o;
                }
            }
        }
    return L;
}

// Nudges each element of q, k and v in turn, evaluates the f64 loss on both sides, and compares
// the slope with the matching place in the operator's packed output.
TEST(cpu_flash_attn_back, gradients_match_finite_differences) {
    for (const fab_case & c : k_fab_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { c.D, c.N, c.neq2, c.nek3 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { c.D, c.M, c.nek2, c.nek3 });
        zarn_tensor * v = b.tensor(ZARN_TYPE_F32, { c.nev0, c.D, c.nek2, c.nek3 });
        zarn_tensor * d = b.tensor(ZARN_TYPE_F32, { c.D, c.N, c.neq2, c.nek3 });
        fill_uniform(q, -1, 1, 41);
        fill_uniform(k, -1, 1, 42);
        fill_uniform(v, -1, 1, 43);
        fill_uniform(d, -1, 1, 44);
        const std::vector<float> got = b.compute_all(fab_node(b, q, k, v, d, c.masked));

        // f64 copies of the stored f32 inputs, so the reference starts from exactly the values the
        // operator saw, and a nudge of 1e-3 is not lost to f32 rounding.
        std::vector<std::vector<double>> x;
        for (zarn_tensor * t : { q, k, v, d }) {
            const std::vector<float> f = get_f32(t);
            x.emplace_back(f.begin(), f.end());
        }
        // Where each gradient starts in the packed output, by the same rounding that sized it. The
        // first case gives 0, 32 and 60.
        const size_t off[3] = { 0, (size_t) round16f(zarn_nelements(q)),
                                (size_t) (round16f(zarn_nelements(q)) + round16f(zarn_nelements(k))) };
        const char * names[3] = { "grad_q", "grad_k", "grad_v" };
        // Stops at 3 because d, the fourth input, gets no gradient from this operator.
        for (int which = 0; which < 3; which++) {
            int bad = 0;
            for (size_t e = 0; e < x[which].size(); e++) {
                // central differences: the error of h = 1e-3 (about h^2 times the third derivative, all
                // inputs within [-1, 1]) and the operator's f32 steps both stay well below 1e-4
                const double h = 1e-3, keep = x[which][e];
                x[which][e] = keep + h;
                const double lp = fab_loss(c, x[0], x[1], x[2], x[3]);
                x[which][e] = keep - h;
                const double lm = fab_loss(c, x[0], x[1], x[2], x[3]);
                // Put back before the next element is nudged, so each difference varies one input
                // only.
                x[which][e] = keep;
                const double fd = (lp - lm) / (2 * h);
                const float g = got[off[which] + e];
                // Written as a negated <= so that a NaN counts as a mismatch. The bound is
                // absolute near zero and relative for large slopes. Only the first bad element is
                // printed, while the count covers them all.
                if (!(std::fabs(g - fd) <= 1e-4 * (1 + std::fabs(fd))) && bad++ == 0) {
                    ADD_FAILURE() << names[which] << " element " << e << ": got " << g << ", finite difference " << fd;
                }
            }
            EXPECT_EQ(bad, 0) << names[which];
        }
    }
}

TEST(cpu_flash_attn_back, refuses_more_queries_than_keys) {
    // The assertion ends the process, so the node runs in a child and the parent inspects the
    // message it left.
    abort_result r = run_in_child([] {
        op_bench::context b;
        // Three queries against two keys make P = 2 - 3 = -1, the value the assertion rejects.
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { 4, 3, 1, 1 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_F32, { 4, 2, 1, 1 });
        zarn_tensor * v = b.tensor(ZARN_TYPE_F32, { 2, 4, 1, 1 });
        zarn_tensor * d = b.tensor(ZARN_TYPE_F32, { 4, 3, 1, 1 });
        b.compute(fab_node(b, q, k, v, d, false), 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(P >= 0) failed");
}

// ---------------------------------------------------------------------------------------------
// CROSS_ENTROPY_LOSS and CROSS_ENTROPY_LOSS_BACK

TEST(cpu_cross_entropy, uniform_logits_give_ln2) {
    struct ce_case { int rows; const char * why; };
    const ce_case cases[] = { { 1, "one row" }, { 2, "two equal rows: the sum is divided by the row count" } };
    for (const ce_case & c : cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 2, c.rows });
        zarn_tensor * p = b.tensor(ZARN_TYPE_F32, { 2, c.rows });
        set_f32(x, std::vector<float>((size_t) (2 * c.rows), 0.0f));
        std::vector<float> pv;
        for (int r = 0; r < c.rows; r++) { pv.push_back(1.0f); pv.push_back(0.0f); }
        set_f32(p, pv);
        const std::vector<float> got = b.compute_all(zarn_cross_entropy_loss(b, x, p));
        // Two equal logits give probabilities of 0.5, and with all the target weight on the first
        // the loss is -ln(0.5). With two rows the sum doubles and the division by 2 brings it
        // back.
        EXPECT_FLOAT_EQ(got[0], 0.6931472f);
    }
}

TEST(cpu_cross_entropy, loss_matches_reference_at_every_thread_count) {
    const int64_t nc = 10, nr = 7;
    op_bench::context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { nc, nr });
    zarn_tensor * p = b.tensor(ZARN_TYPE_F32, { nc, nr });
    fill_uniform(x, -3, 3, 51);
    // The targets need not add up to 1 here: the loss is a plain weighted sum of
    // log-probabilities, and the reference treats them the same way.
    fill_uniform(p, 0, 1, 52);
    const std::vector<float> X = get_f32(x), Pv = get_f32(p);
    double want = 0, mag = 0;
    for (int64_t r = 0; r < nr; r++) {
        double mx = -INFINITY, sum = 0;
        for (int64_t i = 0; i < nc; i++) mx = std::max(mx, (double) X[(size_t) (r * nc + i)]);
        for (int64_t i = 0; i < nc; i++) sum += std::exp(X[(size_t) (r * nc + i)] - mx);
        for (int64_t i = 0; i < nc; i++) {
            // Log-softmax written as x - max - log(sum), which avoids taking the log of a
            // probability that has become very small. It is never positive and the targets lie
            // within 0 to 1, so the terms share a sign and mag ends up as the size of the loss
            // itself.
            const double t = (X[(size_t) (r * nc + i)] - mx - std::log(sum)) * Pv[(size_t) (r * nc + i)];
            want += t;
            mag += std::fabs(t);
        }
    }
    // The minus sign turns the negative sum into a positive loss, averaged over the rows.
    want /= -(double) nr;
    mag /= (double) nr;
    zarn_tensor * out = zarn_cross_entropy_loss(b, x, p);
    // the partial sums are grouped by worker, so the bits may differ between thread counts
    for (int n : op_bench::k_thread_counts) {
        SCOPED_TRACE(testing::Message() << n << " threads");
        // The same node is computed again for each thread count and overwrites its earlier result,
        // so the value is read inside the loop.
        ASSERT_TRUE(b.compute(out, n));
        close_check expect_close;
        expect_close(get_f32(out)[0], want, mag, (double) (nc + nr), "loss", 0);
    }
}

TEST(cpu_cross_entropy, refuses_short_work_buffer) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 6, 3 });
        zarn_tensor * p = b.tensor(ZARN_TYPE_F32, { 6, 3 });
        zarn_cgraph * g = zarn_new_graph(b);
        zarn_build_forward_expand(g, zarn_cross_entropy_loss(b, x, p));
        zarn_compute_plan plan = zarn_graph_plan(g, 1, nullptr);
        // One worker and 6 classes need 4 * (1 + 1 * 6) = 28 bytes: one float for the worker's
        // partial sum and one row of 6.
        std::vector<uint8_t> work(4 * (1 + 6));
        // Only the reported size falls one byte short, at 27. The buffer itself has the full 28,
        // so the test depends on the size check alone.
        plan.work_size = work.size() - 1;
        plan.work_data = work.data();
        zarn_graph_compute(g, &plan);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc)) failed");
}

TEST(cpu_cross_entropy, gradient_matches_reference) {
    // telling marks the case whose answer is worked out by hand and compared exactly. The other
    // one is filled with random values and checked against an f64 reference.
    struct ceb_case { int64_t nc, nr; float grad; bool telling; const char * why; };
    const ceb_case cases[] = {
        { 2, 1, 1.0f, true, "logits [0, 0], targets [1, 0]: [-0.5, 0.5]" },
        { 9, 5, 0.75f, false, "softmax minus targets, scaled by grad / rows" },
    };
    for (const ceb_case & c : cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * gr = b.tensor(ZARN_TYPE_F32, { 1 });
        zarn_tensor * x  = b.tensor(ZARN_TYPE_F32, { c.nc, c.nr });
        zarn_tensor * p  = b.tensor(ZARN_TYPE_F32, { c.nc, c.nr });
        set_f32(gr, { c.grad });
        if (c.telling) {
            set_f32(x, { 0.0f, 0.0f });
            set_f32(p, { 1.0f, 0.0f });
        } else {
            fill_uniform(x, -3, 3, 53);
            fill_uniform(p, 0, 1, 54);
        }
        const std::vector<float> got = b.compute_all(zarn_cross_entropy_loss_back(b, gr, x, p));
        if (c.telling) {
            // The softmax of two zeros is 0.5 each. Minus the targets 1 and 0, times 1 / 1, that
            // gives -0.5 and 0.5, which f32 holds exactly.
            EXPECT_EQ(got, (std::vector<float>{ -0.5f, 0.5f }));
            continue;
        }
        close_check expect_close;
        const std::vector<float> X = get_f32(x), Pv = get_f32(p);
        // The loss is a mean over rows, so the incoming gradient is shared among them: 0.75 / 5 =
        // 0.15.
        const double d = c.grad / (double) c.nr;
        for (int64_t r = 0; r < c.nr; r++) {
            double mx = -INFINITY, sum = 0;
            for (int64_t i = 0; i < c.nc; i++) mx = std::max(mx, (double) X[(size_t) (r * c.nc + i)]);
            for (int64_t i = 0; i < c.nc; i++) sum += std::exp(X[(size_t) (r * c.nc + i)] - mx);
            for (int64_t i = 0; i < c.nc; i++) {
                const size_t e = (size_t) (r * c.nc + i);
                const double sm = std::exp(X[e] - mx) / sum;
                // The scale passed for the tolerance is the sum of the two terms, not their
                // difference, which can come close to zero where softmax and target nearly agree.
                expect_close(got[e], (sm - Pv[e]) * d, (sm + Pv[e]) * std::fabs(d), (double) c.nc, "grad", e);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// OPT_STEP_ADAMW and OPT_STEP_SGD

struct adamw_case {
    float alpha, beta1, beta2, eps, wd;
    int   iter;     // bias corrections of this iteration
    bool  zero_mv;  // m = v = 0 and g = 1
    const char * why;
};

const adamw_case k_adamw_cases[] = {
    { 0.01f, 0.9f, 0.999f, 0.0f,  0.0f, 1, true,  "first step from zero moments moves w by -alpha" },
    { 1.0f,  0.9f, 0.999f, 1e-8f, 1.0f, 3, false, "alpha * wd = 1: w is multiplied by 0 before the moment term" },
    { 0.05f, 0.8f, 0.99f,  1e-6f, 0.1f, 7, false, "everything at once" },
};

// Rebuilds one step in f64 and checks the new weights as well as both moment tensors, which the
// operator updates in place.
TEST(cpu_opt_step, adamw_matches_reference) {
    for (const adamw_case & c : k_adamw_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * w  = b.tensor(ZARN_TYPE_F32, { 13, 3 });
        zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { 13, 3 });
        zarn_tensor * m  = b.tensor(ZARN_TYPE_F32, { 13, 3 });
        zarn_tensor * v  = b.tensor(ZARN_TYPE_F32, { 13, 3 });
        zarn_tensor * pr = b.tensor(ZARN_TYPE_F32, { 7 });
        zarn_set_param(w);
        fill_uniform(w, -1, 1, 61);
        if (c.zero_mv) {
            set_f32(g, std::vector<float>(39, 1.0f));
            set_f32(m, std::vector<float>(39, 0.0f));
            set_f32(v, std::vector<float>(39, 0.0f));
        } else {
            fill_uniform(g, -1, 1, 62);
            fill_uniform(m, -0.5f, 0.5f, 63);
            // The second moment goes under a square root, so it starts out non-negative.
            fill_uniform(v, 0.0f, 0.5f, 64);
        }
        // Bias corrections, worked out here and handed over ready-made. At iteration 1 with beta1
        // 0.9 and beta2 0.999 they are about 10 and 1000; at iteration 3 the first falls to 1 / (1
        // - 0.729), about 3.69.
        const float b1h = 1.0f / (1.0f - powf(c.beta1, (float) c.iter));
        const float b2h = 1.0f / (1.0f - powf(c.beta2, (float) c.iter));
        // The seven parameters are read by position, so this order must be kept.
        set_f32(pr, { c.alpha, c.beta1, c.beta2, c.eps, c.wd, b1h, b2h });
        // Taken before the step, because m and v hold their new values afterwards.
        const std::vector<float> W = get_f32(w), G = get_f32(g), M0 = get_f32(m), V0 = get_f32(v);
        const std::vector<float> got = b.compute_all(zarn_opt_step_adamw(b, w, g, m, v, pr));
        const std::vector<float> gm = get_f32(m), gv = get_f32(v);
        close_check expect_close;
        for (size_t i = 0; i < W.size(); i++) {
            const double mn = M0[i] * (double) c.beta1 + (1.0 - (double) c.beta1) * G[i];
            const double vn = V0[i] * (double) c.beta2 + (1.0 - (double) c.beta2) * G[i] * G[i];
            const double step = b1h * mn * -(double) c.alpha / (c.eps + std::sqrt(b2h * vn));
            // Weight decay scales the old weight directly and does not pass through the moments.
            // In the second case this factor is 0, so the result is the moment term alone; decay
            // applied after that term would wipe it out as well.
            const double keep = 1.0 - (double) c.alpha * c.wd;
            expect_close(gm[i], mn, std::fabs(M0[i]) + std::fabs(G[i]), 3, "m", i);
            expect_close(gv[i], vn, V0[i] + G[i] * G[i], 3, "v", i);
            expect_close(got[i], W[i] * keep + step, std::fabs(W[i]) + std::fabs(step) + 1e-7, 12, "w", i);
            if (c.zero_mv) {
                // From zero moments with g = 1, m becomes 0.1 and v 0.001. The corrections bring
                // both back to 1, so the step is -alpha * 1 / sqrt(1), and w drops by alpha
                // whatever its start value.
                EXPECT_NEAR(got[i], W[i] - c.alpha, 4 * k_eps) << "w element " << i;
            }
        }
    }
}

TEST(cpu_opt_step, sgd_step) {
    op_bench::context b;
    zarn_tensor * w  = b.tensor(ZARN_TYPE_F32, { 5, 2 });
    zarn_tensor * g  = b.tensor(ZARN_TYPE_F32, { 5, 2 });
    zarn_tensor * pr = b.tensor(ZARN_TYPE_F32, { 2 });
    zarn_set_param(w);
    {
        SCOPED_TRACE("alpha 0.1, no decay, w = 1, g = 2");
        set_f32(w, std::vector<float>(10, 1.0f));
        set_f32(g, std::vector<float>(10, 2.0f));
        // The two parameters are alpha and weight decay, in that order. Here w becomes 1 - 0.1 * 2
        // = 0.8.
        set_f32(pr, { 0.1f, 0.0f });
        const std::vector<float> got = b.compute_all(zarn_opt_step_sgd(b, w, g, pr));
        for (float e : got) EXPECT_FLOAT_EQ(e, 0.8f);
    }
    {
        SCOPED_TRACE("weight decay");
        op_bench::context b2;
        zarn_tensor * w2 = b2.tensor(ZARN_TYPE_F32, { 5, 2 });
        zarn_tensor * g2 = b2.tensor(ZARN_TYPE_F32, { 5, 2 });
        zarn_tensor * p2 = b2.tensor(ZARN_TYPE_F32, { 2 });
        zarn_set_param(w2);
        fill_uniform(w2, -1, 1, 71);
        fill_uniform(g2, -1, 1, 72);
        set_f32(p2, { 0.25f, 0.5f });
        const std::vector<float> W = get_f32(w2), G = get_f32(g2);
        const std::vector<float> got = b2.compute_all(zarn_opt_step_sgd(b2, w2, g2, p2));
        close_check expect_close;
        for (size_t i = 0; i < W.size(); i++) {
            // The decay factor is 1 - alpha * wd = 1 - 0.25 * 0.5, so 0.125 of the old weight goes
            // before 0.25 * g is taken off.
            expect_close(got[i], W[i] * (1.0 - 0.125) - 0.25 * G[i], std::fabs(W[i]) + std::fabs(G[i]), 2, "w", i);
        }
    }
}

// The nodes can be built with f16 tensors; the expected messages come from the operator code when
// the graph is computed. Only the SGD one carries a reason after the common text.
TEST(cpu_opt_step, refuses_f16_parameters) {
    struct f16_case { bool sgd; const char * msg; };
    const f16_case cases[] = {
        { true,  "zarn/src/zarn-cpu/ops:#: fatal error - sgd is F32 only" },
        { false, "zarn/src/zarn-cpu/ops:#: fatal error" },
    };
    for (const f16_case & c : cases) {
        SCOPED_TRACE(c.msg);
        abort_result r = run_in_child([&] {
            op_bench::context b;
            zarn_tensor * w = b.tensor(ZARN_TYPE_F16, { 4 });
            zarn_tensor * g = b.tensor(ZARN_TYPE_F16, { 4 });
            zarn_set_param(w);
            zarn_tensor * out = nullptr;
            if (c.sgd) {
                out = zarn_opt_step_sgd(b, w, g, b.tensor(ZARN_TYPE_F32, { 2 }));
            } else {
                out = zarn_opt_step_adamw(b, w, g, b.tensor(ZARN_TYPE_F16, { 4 }), b.tensor(ZARN_TYPE_F16, { 4 }),
                                          b.tensor(ZARN_TYPE_F32, { 7 }));
            }
            b.compute(out, 1);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.msg);
    }
}

// ---------------------------------------------------------------------------------------------
// MAP_CUSTOM1..3 and CUSTOM

struct call_log {
    // Callbacks run on several workers at once, so every write to the log goes through this lock.
    std::mutex mutex;
    // A set makes the arrival order of the workers irrelevant, and a repeated pair leaves a single
    // entry.
    std::set<std::pair<int, int>> calls; // (ith, nth)
    std::vector<const zarn_tensor *> srcs;
    std::vector<void *> userdata;
    void add(int ith, int nth, void * ud, std::vector<const zarn_tensor *> s = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.insert({ ith, nth });
        userdata.push_back(ud);
        // Only worker 0 records the sources, which keeps one list in call order for the
        // comparison. For CUSTOM without sources that list is empty.
        if (ith == 0) srcs = std::move(s);
    }
};
// The callbacks reach the log through this global because userdata is itself under test and may be
// null. It has to be set before the graph runs, and the log must outlive the run.
call_log * g_log = nullptr;

void fun1(zarn_tensor *, const zarn_tensor * a, int ith, int nth, void * ud) { g_log->add(ith, nth, ud, { a }); }
void fun2(zarn_tensor *, const zarn_tensor * a, const zarn_tensor * b, int ith, int nth, void * ud) {
    g_log->add(ith, nth, ud, { a, b });
}
void fun3(zarn_tensor *, const zarn_tensor * a, const zarn_tensor * b, const zarn_tensor * c, int ith, int nth, void * ud) {
    g_log->add(ith, nth, ud, { a, b, c });
}
void fun0(zarn_tensor *, int ith, int nth, void * ud) { g_log->add(ith, nth, ud); }

// The calls expected from nth workers, each calling in with its own index: workers(2) is (0, 2)
// and (1, 2).
std::set<std::pair<int, int>> workers(int nth) {
    std::set<std::pair<int, int>> s;
    for (int i = 0; i < nth; i++) s.insert({ i, nth });
    return s;
}

TEST(cpu_custom, callbacks_get_node_sources_worker_and_userdata) {
    // Only the address matters: it is a distinct non-null pointer to recognise when it comes back.
    int token = 0;
    void * const ud = &token;
    struct custom_case {
        int  kind;       // 1..3 MAP_CUSTOMn, 0 CUSTOM without sources
        int  n_tasks;
        bool with_add;   // followed by an 8-task node
        void * userdata;
        // The nth every callback should see. It follows from the whole graph, not only from
        // n_tasks: a request for 2 tasks gives 2 alone but 8 next to the add node.
        int  want_nth;
        const char * why;
    };
    const custom_case cases[] = {
        { 1, 2,                false, ud,      2, "two tasks planned for 8 threads: two workers" },
        { 1, 2,                true,  ud,      8, "an 8-task node beside it: every worker calls, with nth 8" },
        { 2, ZARN_N_TASKS_MAX, false, nullptr, 8, "one task per thread; a null userdata comes back null" },
        { 3, 3,                false, ud,      3, "three sources in order" },
        { 0, ZARN_N_TASKS_MAX, false, ud,      8, "CUSTOM without sources" },
    };
    for (const custom_case & c : cases) {
        SCOPED_TRACE(c.why);
        call_log log;
        g_log = &log;
        op_bench::context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4 });
        zarn_tensor * y = b.tensor(ZARN_TYPE_F32, { 4 });
        zarn_tensor * z = b.tensor(ZARN_TYPE_F32, { 4 });
        zarn_tensor * out = nullptr;
        std::vector<const zarn_tensor *> want_srcs;
        switch (c.kind) {
            case 1: out = zarn_map_custom1(b, x, fun1, c.n_tasks, c.userdata); want_srcs = { x }; break;
            case 2: out = zarn_map_custom2(b, x, y, fun2, c.n_tasks, c.userdata); want_srcs = { x, y }; break;
            case 3: out = zarn_map_custom3(b, x, y, z, fun3, c.n_tasks, c.userdata); want_srcs = { x, y, z }; break;
            default: out = zarn_custom_4d(b, ZARN_TYPE_F32, 4, 1, 1, 1, nullptr, 0, fun0, c.n_tasks, c.userdata); break;
        }
        // The add reads the custom node's output, so both land in one graph and the custom node
        // runs first. The callbacks write no output, and the test looks only at the log, not at
        // the sums.
        zarn_tensor * last = c.with_add ? zarn_add(b, out, x) : out;
        ASSERT_TRUE(b.compute(last, 8));
        // Equality of the sets catches a missing worker as well as an extra one or a wrong nth.
        EXPECT_EQ(log.calls, workers(c.want_nth));
        EXPECT_EQ(log.srcs, want_srcs);
        for (void * p : log.userdata) EXPECT_EQ(p, c.userdata);
        g_log = nullptr;
    }
}

} // namespace
