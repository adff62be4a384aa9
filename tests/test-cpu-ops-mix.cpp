// Hyper-connection stream mixing and the lightning indexer through the real compute loop against plain
// f64 references, the same bytes at every thread count.

#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/cpu-ops-close.h"

#include "zarn.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// ---------------------------------------------------------------------------------------------
// DSV4_HC_COMB

struct comb_case {
    // Rounds of balancing. Round 0 scales only the columns, so 5 means five column passes but four
    // row passes.
    int   n_iter;
    // Enters twice: added to each softmax entry, and as the starting value of each row or column
    // sum that divides.
    float eps;
    float big_logit; // 0: none, else one logit of token 0 set to it
    const char * why;
};

const comb_case k_comb_cases[] = {
    { 1, 0.0f,  0.0f,   "softmax rows, then columns summing to 1" },
    { 1, 1e-3f, 0.0f,   "eps in every entry and every denominator" },
    { 5, 0.0f,  0.0f,   "four more row and column balancings" },
    { 3, 1e-6f, 100.0f, "a logit of 100: the row maximum keeps expf finite" },
};

// P[a][b] of one token in f64, the operator's steps without its roundings.
void comb_reference(const float * mix, const float * base, float s2, int n_iter, double eps, double P[4][4]) {
    // Only mix[8..23] and base[8..23] are read, as a 4 by 4 block with a as the slow index; the
    // first 8 of a token's 24 values play no part in P.
    for (int a = 0; a < 4; a++) {
        double L[4], m = -INFINITY, sum = 0;
        for (int b = 0; b < 4; b++) {
            L[b] = (double) mix[8 + 4 * a + b] * s2 + base[8 + 4 * a + b];
            m = std::max(m, L[b]);
        }
        // Subtracting the row maximum leaves the ratios unchanged and makes the largest term
        // exp(0) = 1, so for finite logits the sum lies between 1 and 4 and never divides by zero.
        for (int b = 0; b < 4; b++) sum += std::exp(L[b] - m);
        // eps goes in after the division, so a row sums to 1 + 4 * eps before the first column
        // pass.
        for (int b = 0; b < 4; b++) P[a][b] = std::exp(L[b] - m) / sum + eps;
    }
    // Each round ends on columns, so with eps = 0 it is the columns that sum to 1 at the end; the
    // rows are only near 1, since the column pass disturbs them again. Swapping the two passes
    // would change the result.
    for (int it = 0; it < n_iter; it++) {
        if (it > 0) {
            for (int a = 0; a < 4; a++) {
                // The sum is complete before any entry is divided; dividing while summing would
                // mix old and new values.
                double r = eps;
                for (int b = 0; b < 4; b++) r += P[a][b];
                for (int b = 0; b < 4; b++) P[a][b] /= r;
            }
        }
        for (int b = 0; b < 4; b++) {
            double c = eps;
            for (int a = 0; a < 4; a++) c += P[a][b];
            for (int a = 0; a < 4; a++) P[a][b] /= c;
        }
    }
}

TEST(cpu_hyper_conn, comb_matches_reference) {
    for (const comb_case & c : k_comb_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        const int64_t T = 5;
        // mixes read through their strides: a view with a gap after each token's 24 values
        zarn_tensor * wide  = b.tensor(ZARN_TYPE_F32, { 30, T });
        zarn_tensor * scale = b.tensor(ZARN_TYPE_F32, { 3 });
        zarn_tensor * base  = b.tensor(ZARN_TYPE_F32, { 24 });
        fill_uniform(wide, -2, 2, 1);
        fill_uniform(scale, 0.5f, 1.5f, 2);
        fill_uniform(base, -1, 1, 3);
        // Index 9 is 8 + 4 * 0 + 1, so row 0, column 1 of token 0. The scales are set to 1 because
        // a random factor from 0.5 to 1.5 would move the logit anywhere from 50 to 150; base still
        // shifts it by at most 1.
        if (c.big_logit != 0.0f) {
            std::vector<float> w = get_f32(wide);
            w[9] = c.big_logit;
            set_f32(wide, w);
            set_f32(scale, { 1.0f, 1.0f, 1.0f });
        }
        zarn_tensor * mixes = zarn_view_2d(b, wide, 24, T, wide->nb[1], 0);
        zarn_tensor * out = zarn_dsv4_hc_comb(b, mixes, scale, base, c.n_iter, c.eps);
        const std::vector<float> got = b.compute_all(out);
        close_check expect_close;
        const std::vector<float> w = get_f32(wide), sc = get_f32(scale), bs = get_f32(base);
        for (int64_t t = 0; t < T; t++) {
            double P[4][4];
            // Tokens are 30 floats apart in the wide tensor, not 24, so token 1 starts at w[30].
            // Of the three scales only the last reaches the reference.
            comb_reference(&w[(size_t) (t * 30)], bs.data(), sc[2], c.n_iter, c.eps, P);
            for (int a = 0; a < 4; a++)
                for (int bb = 0; bb < 4; bb++) {
                    // entries at most about 1; each balancing adds a few rounded steps
                    const size_t i = (size_t) ((t * 4 + a) * 4 + bb);
                    // The allowance grows with the rounds: 16 for one round, 48 for five.
                    expect_close(got[i], P[a][bb], 1.0, 8.0 + 8.0 * c.n_iter, "P[b, a]", i);
                }
        }
    }
}

TEST(cpu_hyper_conn, comb_nan_logit_spreads_over_its_token) {
    op_bench::context b;
    zarn_tensor * mixes = b.tensor(ZARN_TYPE_F32, { 24, 2 });
    zarn_tensor * scale = b.tensor(ZARN_TYPE_F32, { 3 });
    zarn_tensor * base  = b.tensor(ZARN_TYPE_F32, { 24 });
    fill_uniform(mixes, -1, 1, 4);
    fill_uniform(scale, -1, 1, 5);
    fill_uniform(base, -1, 1, 6);
    std::vector<float> m = get_f32(mixes);
    // 13 is 8 + 4 * 1 + 1, a single entry of the 4 by 4 block. The softmax sum spreads the NaN
    // over row 1, then each column sum takes in its row 1 entry, so all 16 results of the token
    // turn NaN.
    m[24 + 13] = NAN; // token 1, row 1
    set_f32(mixes, m);
    const std::vector<float> got = b.compute_all(zarn_dsv4_hc_comb(b, mixes, scale, base, 2, 1e-6f));
    // Token 0 shares no logits with token 1, so its 16 values must stay finite; a NaN there would
    // mean state carried between tokens.
    for (int i = 0; i < 16; i++) {
        EXPECT_TRUE(std::isfinite(got[i])) << "token 0 entry " << i;
        EXPECT_TRUE(std::isnan(got[16 + i])) << "token 1 entry " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// DSV4_HC_PRE and DSV4_HC_POST

TEST(cpu_hyper_conn, pre_and_post_match_reference) {
    // The sizes all differ, so mixed-up axes show in the values. 7 is no multiple of 4 or 8, which
    // leaves a remainder for any loop that takes that many floats at once.
    const int64_t n_embd = 7, hc = 4, T = 5;
    op_bench::context b;
    zarn_tensor * x   = b.tensor(ZARN_TYPE_F32, { n_embd, hc, T });
    zarn_tensor * wts = b.tensor(ZARN_TYPE_F32, { hc, T });
    zarn_tensor * y   = b.tensor(ZARN_TYPE_F32, { n_embd, T });
    zarn_tensor * post = b.tensor(ZARN_TYPE_F32, { hc, T });
    zarn_tensor * comb = b.tensor(ZARN_TYPE_F32, { hc, hc, T });
    fill_uniform(x, -1, 1, 7);
    fill_uniform(wts, -1, 1, 8);
    fill_uniform(y, -1, 1, 9);
    fill_uniform(post, -1, 1, 10);
    fill_uniform(comb, 0, 1, 11);
    // Inputs are copied out before either operator runs, so the references do not depend on what
    // the operators leave in memory.
    const std::vector<float> X = get_f32(x), W = get_f32(wts), Y = get_f32(y), Po = get_f32(post), Co = get_f32(comb);

    {
        SCOPED_TRACE("pre: weighted sum of the streams");
        const std::vector<float> got = b.compute_all(zarn_dsv4_hc_pre(b, x, wts));
        close_check expect_close;
        for (int64_t t = 0; t < T; t++)
            for (int64_t i = 0; i < n_embd; i++) {
                // mag sums absolute terms because rounding error follows their size, not the
                // result's: 0.9 - 0.9 gives want 0 but mag 1.8, and a bound relative to want would
                // allow no error at all.
                double want = 0, mag = 0;
                for (int64_t s = 0; s < hc; s++) {
                    // Streams are the middle axis: for t = 1, s = 2, i = 3 the value is X[(4 + 2)
                    // * 7 + 3] = X[45], weighted by W[6].
                    const double p = (double) X[(size_t) ((t * hc + s) * n_embd + i)] * W[(size_t) (t * hc + s)];
                    want += p;
                    mag += std::fabs(p);
                }
                expect_close(got[(size_t) (t * n_embd + i)], want, mag, (double) hc, "y", (size_t) (t * n_embd + i));
            }
    }
    {
        SCOPED_TRACE("post: layer output by stream weight plus the mixed old streams");
        const std::vector<float> got = b.compute_all(zarn_dsv4_hc_post(b, y, x, post, comb));
        close_check expect_close;
        for (int64_t t = 0; t < T; t++)
            for (int64_t s = 0; s < hc; s++)
                for (int64_t i = 0; i < n_embd; i++) {
                    double want = (double) Y[(size_t) (t * n_embd + i)] * Po[(size_t) (t * hc + s)];
                    double mag = std::fabs(want);
                    // In the layout of the comb test, r stands for row a and s for column b, so
                    // columns summing to 1 would make the mixed part a weighted mean of the old
                    // streams. Here comb is plain uniform noise and no such sum is assumed.
                    for (int64_t r = 0; r < hc; r++) {
                        // comb[s, r, t]: weight of old stream r in new stream s
                        const double p = (double) X[(size_t) ((t * hc + r) * n_embd + i)] * Co[(size_t) ((t * hc + r) * hc + s)];
                        want += p;
                        mag += std::fabs(p);
                    }
                    const size_t o = (size_t) ((t * hc + s) * n_embd + i);
                    // One product from the layer output plus hc from the old streams, hence hc + 1
                    // terms.
                    expect_close(got[o], want, mag, (double) hc + 1, "new stream", o);
                }
    }
}

// ---------------------------------------------------------------------------------------------
// LIGHTNING_INDEXER

struct lid_case {
    zarn_type k_type;
    // n_kv must be at least 2, since the test hides key 1 of token 0 by writing mask element 1.
    // mask_seqs is 1 for a shared mask or 2 for one per sequence.
    int64_t   n_tokens, n_kv, mask_seqs;
    const char * why;
};

const lid_case k_lid_cases[] = {
    { ZARN_TYPE_F32,  3, 13, 2, "f32 keys read in place, a mask per sequence" },
    { ZARN_TYPE_F16,  1, 29, 1, "one token over many keys, f16 keys, one mask for both sequences" },
    { ZARN_TYPE_Q8_0, 3, 5,  2, "quantized keys through their converter" },
    { ZARN_TYPE_F32,  2, 2,  1, "more workers than keys" },
};

TEST(cpu_lightning_indexer, scores_match_reference) {
    const int64_t DK = 32, n_head = 4, n_seq = 2;
    for (const lid_case & c : k_lid_cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b;
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { DK, n_head, c.n_tokens, n_seq });
        zarn_tensor * k = b.tensor(c.k_type, { DK, 1, c.n_kv, n_seq });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { n_head, c.n_tokens, 1, n_seq });
        zarn_tensor * m = b.tensor(ZARN_TYPE_F16, { c.n_kv, c.n_tokens, 1, c.mask_seqs });
        fill_uniform(q, -1, 1, 12);
        fill_uniform(w, -1, 1, 14); // negative weights lower a score
        fill_uniform(m, -2, 0, 15);
        // Keys are drawn as floats first because a quantized tensor has to be filled through its
        // converter; the fixed seed gives the same keys on each run.
        std::vector<float> kv((size_t) zarn_nelements(k));
        {
            std::mt19937 rng(13);
            std::uniform_real_distribution<float> d(-1, 1);
            for (float & e : kv) e = d(rng);
        }
        if (c.k_type == ZARN_TYPE_Q8_0) {
            zarn_get_type_traits(c.k_type)->from_float_ref(kv.data(), k->data, (int64_t) kv.size());
        } else {
            set_f32(k, kv);
        }
        std::vector<float> mv = get_f32(m);
        // The expected score becomes -inf whatever the heads add up to. With one shared mask this
        // hides the key in both sequences, with two only in sequence 0.
        mv[1] = -INFINITY; // key 1 of token 0 hidden
        set_f32(m, mv);
        const std::vector<float> got = b.compute_all(zarn_lightning_indexer(b, q, k, w, m));
        close_check expect_close;
        // K and M are read back from the tensors, not taken from kv and mv, so the reference sees
        // the values after f16 or Q8_0 rounding and the comparison measures the operator alone.
        const std::vector<float> Q = get_f32(q), K = get_f32(k), W = get_f32(w), M = get_f32(m);
        for (int64_t s = 0; s < n_seq; s++)
            for (int64_t t = 0; t < c.n_tokens; t++)
                for (int64_t j = 0; j < c.n_kv; j++) {
                    double acc = 0, mag = 0;
                    for (int64_t h = 0; h < n_head; h++) {
                        double a = 0, am = 0;
                        for (int64_t i = 0; i < DK; i++) {
                            // A key has no head axis: the same key vector meets each of the
                            // query's heads.
                            const double p = (double) Q[(size_t) (((s * c.n_tokens + t) * n_head + h) * DK + i)] *
                                             K[(size_t) ((s * c.n_kv + j) * DK + i)];
                            a += p;
                            am += std::fabs(p);
                        }
                        const double wh = W[(size_t) ((s * c.n_tokens + t) * n_head + h)];
                        // Clamping comes before the head weight: a = -2 with weight -0.5 adds 0,
                        // not +1.
                        if (a > 0) {
                            acc += a * wh;
                        }
                        // a dot product near 0 may fall on either side of the ReLU
                        mag += am * std::fabs(wh);
                    }
                    // The modulo reuses the single mask for both sequences when mask_seqs is 1.
                    // The mask is added once, after the heads are summed.
                    const double mk = M[(size_t) (((s % c.mask_seqs) * c.n_tokens + t) * c.n_kv + j)];
                    const size_t i = (size_t) ((s * c.n_tokens + t) * c.n_kv + j);
                    expect_close(got[i], acc + mk, mag + std::fabs(mk), (double) (DK + n_head + 1), "score", i);
                }
    }
}

TEST(cpu_lightning_indexer, refuses_key_type_without_converter) {
    // The failed assertion ends its process, so the graph is built and run in a child and the
    // parent checks the message. I32 is neither F32 nor a type with a float converter, which is
    // what the assertion tests.
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { 8, 2, 1, 1 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_I32, { 8, 1, 4, 1 });
        zarn_tensor * w = b.tensor(ZARN_TYPE_F32, { 2, 1, 1, 1 });
        zarn_tensor * m = b.tensor(ZARN_TYPE_F16, { 4, 1, 1, 1 });
        b.compute(zarn_lightning_indexer(b, q, k, w, m), 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT((k->type == ZARN_TYPE_F32 || k_to_float) && "
                                     "\"lightning indexer: unsupported K-type\") failed");
}

} // namespace
