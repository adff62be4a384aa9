// The vomba graph over a KV cache, driven directly (cache, batch allocator, memory contexts, graph
// result): a prompt in one micro-batch and then one token per step against the scalar reference,
// with the graph of the steps reused while the cache span stays the same.

#include "graph-fixture.h"

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"

#include "vomba-kv-cache.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};

double max_rel_diff(const std::vector<float> & got, const std::vector<double> & want) {
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff  = std::max(diff, std::fabs((double) got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return diff / scale;
}

struct kv_case {
    zarn_type    type_kv;
    bool         flash;
    bool         head64; // 2 heads of 64 over 1 KV head: quantized caches rotate keys and values
    double       tol; // relative to the largest logit
    const char * why;
};

const kv_case k_kv_cases[] = {
    { ZARN_TYPE_F32,  false, false, 1e-5, "f32 cache, values transposed" },
    { ZARN_TYPE_F16,  false, false, 2e-3, "f16 cache, values transposed" },
    { ZARN_TYPE_F32,  true,  false, 2e-3, "f32 cache cast to f16 for fused attention" },
    { ZARN_TYPE_F16,  true,  false, 2e-3, "f16 cache, fused attention" },
    { ZARN_TYPE_F16,  true,  true,  2e-3, "head size 64, f16 cache: no rotation" },
    { ZARN_TYPE_Q8_0, true,  true,  3e-2, "head size 64, q8_0 cache: queries, keys and values rotated" },
};

} // namespace

TEST(vomba_graph_kv, prompt_then_steps_match_the_reference) {
    std::vector<int32_t> prompt;
    for (int i = 0; i < 16; ++i) {
        prompt.push_back((i * 37 + 11) % 256);
    }
    const int n_steps = 16;
    std::vector<int32_t> all = prompt;
    for (int i = 0; i < n_steps; ++i) {
        all.push_back((i * 53 + 5) % 256);
    }

    cpu_graph_runner runner;
    for (const kv_case & c : k_kv_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.type_kv) << " flash=" << c.flash << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference();
        if (c.head64) {
            spec.n_embd    = 128;
            spec.n_head    = 2;
            spec.n_head_kv = 1;
        }
        tiny_model m(spec);
        std::unique_ptr<vomba_model, model_deleter> model(load_tiny(m, "kv.vorf"));
        ASSERT_NE(model, nullptr);
        const auto want = reference_forward(m).logits(all);
        const vomba_hparams & hp = model->hparams;
        vomba_kv_cache kv(*model, hp, c.type_kv, c.type_kv, !c.flash, false, true, 256, 1, 1, 0, VOMBA_SWA_TYPE_NONE,
                          nullptr, nullptr, nullptr, nullptr);
        vomba_batch_allocr balloc(hp.n_pos_per_embd());
        const vomba_cparams cparams = test_cparams(*model, c.flash, true, false);
        llm_graph_result res(8192);

        int n_reused = 0;
        size_t next_tok = 0;
        // the prompt in one batch, then one token per batch
        for (int step = 0; step <= n_steps; ++step) {
            std::vector<int32_t> toks = step == 0 ? prompt : std::vector<int32_t>{ all[prompt.size() + step - 1] };
            vomba_batch batch = vomba_batch_get_one(toks.data(), (int32_t) toks.size());
            ASSERT_TRUE(balloc.init(batch, model->vocab, &kv, (uint32_t) hp.n_embd, 1, true));
            vomba_memory_context_ptr mctx = kv.init_batch(balloc, 256, true);
            ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
            do {
                ASSERT_TRUE(mctx->apply());
                const vomba_ubatch & ub = mctx->get_ubatch();
                const llm_graph_params p = runner.params(*model, cparams, ub, ub.n_tokens, &res, mctx.get());
                const bool reuse = res.can_reuse(p);
                n_reused += reuse;
                ASSERT_TRUE(runner.run(*model, p, reuse));
                const auto got = cpu_graph_runner::rows(res.get_logits());
                ASSERT_EQ(got.size(), ub.n_tokens);
                for (size_t r = 0; r < got.size(); ++r, ++next_tok) {
                    EXPECT_LT(max_rel_diff(got[r], want[next_tok]), c.tol) << "token " << next_tok;
                }
            } while (mctx->next());
        }
        EXPECT_EQ(next_tok, all.size());
        // the first step builds a graph for one token; the cache span (256 cells) never changes after it
        EXPECT_EQ(n_reused, n_steps - 1);
    }
}
