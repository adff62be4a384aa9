// Sampler chains attached to sequences run inside the context's graphs: the tokens they pick are the
// host path's, and the rows of sequences without a chain stay as they were.

#include "fixtures/context-fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Lets a unique_ptr own a whole chain. In the tests below the chain is declared before the context
// it is attached to, so the context is destroyed first and does not outlive its sampler.
struct sampler_deleter {
    void operator()(vomba_sampler * s) const { vomba_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<vomba_sampler, sampler_deleter>;

// Takes factories, not samplers, so two calls with the same members build two chains that share no
// random state or history. Members are handed over to the chain, and only the chain is freed here.
sampler_ptr chain_of(const std::vector<std::function<vomba_sampler *()>> & members) {
    sampler_ptr c(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    for (const auto & m : members) {
        vomba_sampler_chain_add(c.get(), m());
    }
    return c;
}

// Generates n tokens after the prompt, sampling output -1 with the chain after each decode.
std::vector<vomba_token> generate(vomba_context * ctx, vomba_sampler * chain, int n) {
    const std::vector<int32_t> prompt = { 1, 17, 200, 3, 99 };
    test_batch b(seq_tokens(prompt, 0, 0, false));
    // Sampling reads output -1, so the last prompt token has to be an output. It must also be the
    // only one: with a chain attached, a decode with two outputs of one sequence is refused.
    b.batch.logits[b.batch.n_tokens - 1] = 1;
    EXPECT_EQ(vomba_decode(ctx, b.batch), 0);
    std::vector<vomba_token> out;
    int32_t pos = (int32_t) prompt.size();
    for (int i = 0; i < n; ++i) {
        // Each picked token is decoded before the next is sampled. With n = 8 the tokens land on
        // positions 5 to 12, and the output of the last decode is left unsampled.
        const vomba_token t = vomba_sampler_sample(chain, ctx, -1);
        out.push_back(t);
        test_batch s(seq_tokens({ t }, pos++));
        EXPECT_EQ(vomba_decode(ctx, s.batch), 0);
    }
    return out;
}

} // namespace

// Runs equal chains two ways: one samples on the host from a plain context, the other is attached
// to its context at creation. The eight tokens of both must match one by one, as a single
// different pick changes the context of all later ones.
TEST(context_sampling, graph_chain_generates_the_host_tokens) {
    struct row {
        const char *                                  why;
        std::vector<std::function<vomba_sampler *()>> members;
    };
    // The rows vary how much of a chain the graph can take: all of it, a leading part or nothing.
    // The dist seeds are fixed so that the random picks repeat.
    const std::vector<row> rows = {
        { "greedy: the graph returns the token", { [] { return vomba_sampler_init_greedy(); } } },
        { "top-k, temp and dist all in the graph",
          { [] { return vomba_sampler_init_top_k(20); }, [] { return vomba_sampler_init_temp(0.7f); },
            [] { return vomba_sampler_init_dist(5); } } },
        { "penalties read the accepted history through their inputs",
          { [] { return vomba_sampler_init_penalties(16, 1.3f, 0.2f, 0.1f); }, [] { return vomba_sampler_init_dist(6); } } },
        { "typical first: nothing runs in the graph, the host samples the row's copied logits",
          { [] { return vomba_sampler_init_typical(0.8f, 1); }, [] { return vomba_sampler_init_dist(8); } } },
        { "the host finishes after typical from the graph's top-k candidates",
          { [] { return vomba_sampler_init_top_k(30); }, [] { return vomba_sampler_init_typical(0.8f, 1); },
            [] { return vomba_sampler_init_dist(7); } } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        sampler_ptr host  = chain_of(r.members);
        sampler_ptr graph = chain_of(r.members);

        context_ptr host_ctx(vomba_init_from_model(shared_model().model, test_params()));
        ASSERT_NE(host_ctx, nullptr);
        const std::vector<vomba_token> want = generate(host_ctx.get(), host.get(), 8);

        // The chain is bound to sequence 0, the one generate decodes into.
        vomba_sampler_seq_config sc = { 0, graph.get() };
        vomba_context_params p = test_params();
        p.samplers   = &sc;
        p.n_samplers = 1;
        context_ptr graph_ctx(vomba_init_from_model(shared_model().model, p));
        ASSERT_NE(graph_ctx, nullptr);
        EXPECT_EQ(generate(graph_ctx.get(), graph.get(), 8), want);
    }
}

// Sequence 0 has a greedy chain and sequence 1 has none, so one decode must serve both kinds of
// row.
TEST(context_sampling, rows_without_a_chain_keep_their_logits) {
    sampler_ptr chain = chain_of({ [] { return vomba_sampler_init_greedy(); } });
    context_ptr ctx(vomba_init_from_model(shared_model().model, test_params(256, 2)));
    ASSERT_NE(ctx, nullptr);

    // before any chain a host sampler treats every row as the whole vocabulary
    EXPECT_EQ(vomba_get_sampled_logits_count_ith(ctx.get(), 0), 256u);
    // Without a chain the candidates are the token ids in order, so the last of the 256 entries is
    // 255.
    EXPECT_EQ(vomba_get_sampled_candidates_ith(ctx.get(), 0)[255], 255);

    EXPECT_TRUE(vomba_set_sampler(ctx.get(), 1, nullptr)) << "detaching nothing is no failure";
    ASSERT_TRUE(vomba_set_sampler(ctx.get(), 0, chain.get()));

    test_batch b({ { 5, 0, { 0 }, true }, { 9, 0, { 1 }, true } });
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    // Row 0 has logits here although it has a chain; the batch also holds a row without one. In
    // the next test, where the only output has a chain, the same call gives null.
    const float * l0 = vomba_get_logits_ith(ctx.get(), 0);
    ASSERT_NE(l0, nullptr);
    const float * l1 = vomba_get_logits_ith(ctx.get(), 1);
    ASSERT_NE(l1, nullptr);
    const auto want1 = shared_model().ref.logits({ 9 });
    const auto [diff, scale] = row_diff(l1, want1[0]);
    EXPECT_LE(diff, 1e-4 * scale) << "sequence 1 has no chain: ordinary logits";

    // Recomputes the greedy pick from the row's own logits; the strict comparison keeps the lowest
    // id among equal maxima.
    int best = 0;
    for (int i = 1; i < 256; ++i) {
        best = l0[i] > l0[best] ? i : best;
    }
    EXPECT_EQ(vomba_get_sampled_token_ith(ctx.get(), 0), best);
    // With a chain on another sequence, a row without one reports no sampled data: token -1, null
    // logits, count 0.
    EXPECT_EQ(vomba_get_sampled_token_ith(ctx.get(), 1), -1);
    EXPECT_EQ(vomba_get_sampled_logits_ith(ctx.get(), 1), nullptr);
    EXPECT_EQ(vomba_get_sampled_logits_count_ith(ctx.get(), 1), 0u);

    // two outputs of one sequence have no place for one chain's single pick
    test_batch two({ { 5, 1, { 0 }, true }, { 6, 2, { 0 }, true } });
    EXPECT_EQ(vomba_decode(ctx.get(), two.batch), -1);

    EXPECT_TRUE(vomba_set_sampler(ctx.get(), 0, nullptr));
    // Reuses positions 1 and 2 of the refused batch, so that refusal must have left the sequence
    // ending at position 0.
    test_batch after({ { 7, 1, { 0 }, true }, { 8, 2, { 0 }, true } });
    EXPECT_EQ(vomba_decode(ctx.get(), after.batch), 0) << "detached: any number of outputs again";
    EXPECT_EQ(vomba_get_sampled_token_ith(ctx.get(), 0), -1);
}

TEST(context_sampling, a_row_whose_token_the_graph_chose_has_no_logits) {
    sampler_ptr chain = chain_of({ [] { return vomba_sampler_init_greedy(); } });
    context_ptr ctx(vomba_init_from_model(shared_model().model, test_params()));
    ASSERT_NE(ctx, nullptr);

    // host logits of one decode, then the same context with a chain: the row must not read them again
    test_batch first({ { 5, 0, { 0 }, true } });
    ASSERT_EQ(vomba_decode(ctx.get(), first.batch), 0);
    ASSERT_NE(vomba_get_logits_ith(ctx.get(), 0), nullptr);

    ASSERT_TRUE(vomba_set_sampler(ctx.get(), 0, chain.get()));
    // Continues at position 1 in the same context, where the first decode's logits could still be
    // lying in the output buffer.
    test_batch second({ { 9, 1, { 0 }, true } });
    ASSERT_EQ(vomba_decode(ctx.get(), second.batch), 0);
    EXPECT_NE(vomba_get_sampled_token_ith(ctx.get(), 0), -1);
    EXPECT_EQ(vomba_get_logits_ith(ctx.get(), 0), nullptr) << "the previous decode's row is stale";

    EXPECT_TRUE(vomba_set_sampler(ctx.get(), 0, nullptr));
    test_batch third({ { 7, 2, { 0 }, true } });
    ASSERT_EQ(vomba_decode(ctx.get(), third.batch), 0);
    const float * l = vomba_get_logits_ith(ctx.get(), 0);
    ASSERT_NE(l, nullptr) << "detached: the row is copied again";
    // The reference gets all three tokens: the one decoded under the chain still belongs to the
    // sequence's history. Row 2 is the row after token 7.
    const auto want = shared_model().ref.logits({ 5, 9, 7 });
    const auto [diff, scale] = row_diff(l, want[2]);
    EXPECT_LE(diff, 1e-4 * scale);
}
