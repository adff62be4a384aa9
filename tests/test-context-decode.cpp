// Decoding end to end: the tiny reference model through a context, against the scalar reference.

#include "fixtures/context-fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const std::vector<int32_t> k_decode_prompt = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5, 250, 31, 77, 160 };

struct cache_case {
    zarn_type                 type_kv;
    enum vomba_flash_attn_type fa;
    double                    tol; // relative to the largest logit: f16 rounding of the cache (or the fused kernel's K/V casts)
    const char *              why;
};

const cache_case k_cache_cases[] = {
    { ZARN_TYPE_F32, VOMBA_FLASH_ATTN_TYPE_DISABLED, 1e-4, "f32 cache, matrix attention" },
    { ZARN_TYPE_F32, VOMBA_FLASH_ATTN_TYPE_ENABLED,  1e-2, "f32 cache, fused attention" },
    { ZARN_TYPE_F16, VOMBA_FLASH_ATTN_TYPE_DISABLED, 1e-2, "f16 cache, matrix attention" },
    { ZARN_TYPE_F16, VOMBA_FLASH_ATTN_TYPE_ENABLED,  1e-2, "f16 cache, fused attention" },
};

context_ptr make_ctx(const vomba_context_params & p) {
    return context_ptr(vomba_init_from_model(shared_model().model, p));
}

// One decode of the tokens of sequence seq from pos0, the last one an output; its logits row.
std::vector<float> step(vomba_context * ctx, int32_t token, int32_t pos, int32_t seq = 0) {
    test_batch b(seq_tokens({ token }, pos, seq));
    EXPECT_EQ(vomba_decode(ctx, b.batch), 0);
    const float * l = vomba_get_logits_ith(ctx, -1);
    EXPECT_NE(l, nullptr);
    return l ? std::vector<float>(l, l + 256) : std::vector<float>(256, 0.0f);
}

} // namespace

// The whole prompt in one decode and the same prompt token by token give the reference logits.
TEST(context_decode, prompt_and_single_steps_match_reference) {
    const auto want = shared_model().ref.logits(k_decode_prompt);
    for (const cache_case & c : k_cache_cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = test_params();
        p.type_k = p.type_v = c.type_kv;
        p.flash_attn_type   = c.fa;

        context_ptr batch_ctx = make_ctx(p);
        ASSERT_NE(batch_ctx, nullptr);
        test_batch b(seq_tokens(k_decode_prompt));
        ASSERT_EQ(vomba_decode(batch_ctx.get(), b.batch), 0);
        for (size_t t = 0; t < k_decode_prompt.size(); ++t) {
            const float * l = vomba_get_logits_ith(batch_ctx.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            const auto [diff, scale] = row_diff(l, want[t]);
            EXPECT_LE(diff, c.tol * scale) << "prompt row " << t;
        }

        context_ptr step_ctx = make_ctx(p);
        ASSERT_NE(step_ctx, nullptr);
        for (size_t t = 0; t < k_decode_prompt.size(); ++t) {
            const std::vector<float> l = step(step_ctx.get(), k_decode_prompt[t], (int32_t) t);
            const auto [diff, scale] = row_diff(l.data(), want[t]);
            EXPECT_LE(diff, c.tol * scale) << "step " << t;
        }
    }
}

// Two sequences sharing one batch (interleaved) give what each gives alone.
TEST(context_decode, two_sequences_in_one_batch_equal_each_alone) {
    const std::vector<int32_t> a(k_decode_prompt.begin(), k_decode_prompt.begin() + 9);
    const std::vector<int32_t> b = { 9, 8, 7, 6, 5, 4, 3 };
    const auto want_a = shared_model().ref.logits(a);
    const auto want_b = shared_model().ref.logits(b);

    struct row { bool unified; const char * why; };
    const row rows[] = {
        { false, "one stream per sequence" },
        { true, "one stream shared by both" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        vomba_context_params p = test_params(512, 2);
        p.kv_unified = r.unified;
        context_ptr ctx = make_ctx(p);
        ASSERT_NE(ctx, nullptr);

        std::vector<batch_token> toks;
        std::vector<std::pair<int, size_t>> who; // (sequence, index in it) of each batch token
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) {
                toks.push_back({ a[i], (int32_t) i, { 0 } });
                who.emplace_back(0, i);
            }
            if (i < b.size()) {
                toks.push_back({ b[i], (int32_t) i, { 1 } });
                who.emplace_back(1, i);
            }
        }
        test_batch batch(toks);
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        for (size_t k = 0; k < who.size(); ++k) {
            const auto & want = who[k].first == 0 ? want_a[who[k].second] : want_b[who[k].second];
            const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) k);
            ASSERT_NE(l, nullptr);
            const auto [diff, scale] = row_diff(l, want);
            EXPECT_LE(diff, 1e-4 * scale) << "batch token " << k;
        }

        // and a further step of each continues its own sequence
        const std::vector<float> la = step(ctx.get(), 11, (int32_t) a.size(), 0);
        const std::vector<float> lb = step(ctx.get(), 12, (int32_t) b.size(), 1);
        std::vector<int32_t> a2 = a, b2 = b;
        a2.push_back(11);
        b2.push_back(12);
        EXPECT_LE(row_diff(la.data(), shared_model().ref.logits(a2).back()).first,
                  1e-4 * row_diff(la.data(), shared_model().ref.logits(a2).back()).second);
        EXPECT_LE(row_diff(lb.data(), shared_model().ref.logits(b2).back()).first,
                  1e-4 * row_diff(lb.data(), shared_model().ref.logits(b2).back()).second);
    }
}

// Token-by-token generation reuses its graph; with reuse switched off every step rebuilds and the
// logits are bit for bit the same.
TEST(context_decode, graph_reuse_keeps_logits) {
    auto run = [](std::vector<std::vector<float>> & out) {
        context_ptr ctx = make_ctx(test_params());
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return -1;
        }
        for (size_t t = 0; t < k_decode_prompt.size(); ++t) {
            out.push_back(step(ctx.get(), k_decode_prompt[t], (int32_t) t));
        }
        return vomba_perf_context(ctx.get()).n_graphs_reused;
    };

    std::vector<std::vector<float>> reused, rebuilt;
    const int n_reused = run(reused);
    // the first step builds; later steps of one token have the same shape
    EXPECT_GE(n_reused, (int) k_decode_prompt.size() / 2);

    setenv("VOMBA_GRAPH_REUSE_DISABLE", "1", 1);
    int n_rebuilt;
    {
        log_capture log;
        n_rebuilt = run(rebuilt);
        EXPECT_TRUE(log.contains("graph reuse disabled"));
    }
    unsetenv("VOMBA_GRAPH_REUSE_DISABLE");
    EXPECT_EQ(n_rebuilt, 0);

    ASSERT_EQ(reused.size(), rebuilt.size());
    for (size_t t = 0; t < reused.size(); ++t) {
        EXPECT_EQ(memcmp(reused[t].data(), rebuilt[t].data(), reused[t].size() * sizeof(float)), 0) << "step " << t;
    }

    // "0" keeps reuse on and logs nothing
    setenv("VOMBA_GRAPH_REUSE_DISABLE", "0", 1);
    {
        log_capture log;
        std::vector<std::vector<float>> again;
        EXPECT_GT(run(again), 0);
        EXPECT_FALSE(log.contains("graph reuse disabled"));
    }
    unsetenv("VOMBA_GRAPH_REUSE_DISABLE");
}

// With embeddings on every token is an output: its hidden state per row, or pooled per sequence.
TEST(context_decode, embeddings_per_token_and_pooled) {
    const std::vector<int32_t> toks(k_decode_prompt.begin(), k_decode_prompt.begin() + 6);
    const auto want = shared_model().ref.embeddings(toks);
    const size_t n_embd = want[0].size();

    struct row { enum vomba_pooling_type pooling; const char * why; };
    const row rows[] = {
        { VOMBA_POOLING_TYPE_NONE, "one row per token" },
        { VOMBA_POOLING_TYPE_MEAN, "mean over the sequence" },
        { VOMBA_POOLING_TYPE_LAST, "last token of the sequence" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        vomba_context_params p = test_params();
        p.embeddings   = true;
        p.pooling_type = r.pooling;
        context_ptr ctx = make_ctx(p);
        ASSERT_NE(ctx, nullptr);

        // a batch that leaves tokens without output gets every token as an output, with a warning
        {
            test_batch some(seq_tokens(toks, 0, 0, false));
            log_capture log;
            EXPECT_EQ(vomba_decode(ctx.get(), some.batch), 0) << "the flags are overridden";
            EXPECT_TRUE(log.contains("embeddings required but some input tokens were not marked as outputs"));
            vomba_memory_clear(vomba_get_memory(ctx.get()), true);
        }

        test_batch b(seq_tokens(toks));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        if (r.pooling == VOMBA_POOLING_TYPE_NONE) {
            for (size_t t = 0; t < toks.size(); ++t) {
                const float * e = vomba_get_embeddings_ith(ctx.get(), (int32_t) t);
                ASSERT_NE(e, nullptr);
                const auto [diff, scale] = row_diff(e, want[t]);
                EXPECT_LE(diff, 1e-4 * scale) << "token " << t;
            }
            EXPECT_EQ(vomba_get_embeddings_seq(ctx.get(), 0), nullptr);
        } else {
            std::vector<double> pooled(n_embd, 0.0);
            for (size_t i = 0; i < n_embd; ++i) {
                if (r.pooling == VOMBA_POOLING_TYPE_MEAN) {
                    for (const auto & w : want) {
                        pooled[i] += w[i] / (double) want.size();
                    }
                } else {
                    pooled[i] = want.back()[i];
                }
            }
            const float * e = vomba_get_embeddings_seq(ctx.get(), 0);
            ASSERT_NE(e, nullptr);
            const auto [diff, scale] = row_diff(e, pooled);
            EXPECT_LE(diff, 1e-4 * scale);
            EXPECT_EQ(vomba_get_embeddings_seq(ctx.get(), 1), nullptr);
        }
    }
}

namespace {

// Layer 0's kept inputs are the tokens' embedding rows, in batch order.
void expect_token_rows(const float * inp, const std::vector<int32_t> & toks) {
    ASSERT_NE(inp, nullptr);
    const std::vector<float> emb = shared_model().file.values("token_embd.weight");
    const size_t n_embd = 64;
    for (size_t t = 0; t < toks.size(); ++t) {
        for (size_t i = 0; i < n_embd; ++i) {
            ASSERT_EQ(inp[t * n_embd + i], emb[(size_t) toks[t] * n_embd + i]) << "token " << t << " value " << i;
        }
    }
}

} // namespace

// The input states of a flagged layer are kept for every token of the batch: those of layer 0 are the
// token embeddings.
TEST(context_decode, layer_inputs_for_every_token) {
    context_ptr ctx = make_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    vomba_set_embeddings_layer_inp(ctx.get(), 0, true);
    const std::vector<int32_t> toks = { 7, 0, 255, 7 };
    test_batch b(seq_tokens(toks, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    expect_token_rows(vomba_get_embeddings_layer_inp(ctx.get(), 0), toks);
}

// Two sequences of unequal length split per sequence: the micro-batches take the tokens out of batch
// order, the kept rows still follow the batch (outputs moved back into order leave them alone).
TEST(context_decode, layer_inputs_follow_the_batch_when_the_split_reorders_tokens) {
    context_ptr ctx = make_ctx(test_params(256, 2));
    ASSERT_NE(ctx, nullptr);
    vomba_set_embeddings_layer_inp(ctx.get(), 0, true);
    std::vector<batch_token> toks = seq_tokens({ 7, 0, 255, 31 }, 0, 0);
    for (const batch_token & t : seq_tokens({ 9, 4 }, 0, 1)) {
        toks.push_back(t);
    }
    test_batch b(toks);
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    ASSERT_NE(vomba_get_logits_ith(ctx.get(), 5), nullptr); // the outputs in batch order
    std::vector<int32_t> ids;
    for (const batch_token & t : toks) {
        ids.push_back(t.token);
    }
    expect_token_rows(vomba_get_embeddings_layer_inp(ctx.get(), 0), ids);
}

TEST(context_decode, layer_inputs_of_a_bad_layer_are_null) {
    context_ptr ctx = make_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    vomba_set_embeddings_layer_inp(ctx.get(), 0, true);
    test_batch b(seq_tokens({ 7, 0 }, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    for (int32_t layer : { -1, 1, 1000 }) {
        EXPECT_EQ(vomba_get_embeddings_layer_inp(ctx.get(), layer), nullptr) << "layer " << layer;
    }
}
