// The vomba graph over a KV cache, driven directly (cache, batch allocator, memory contexts, graph
// result): a prompt in one micro-batch and then one token per step against the scalar reference,
// with the graph of the steps reused while the cache span stays the same.

#include "fixtures/graph-fixture.h"

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"

#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Frees the model through the library. The model is declared before the cache made from it, so it
// is also destroyed after it.
struct kv_model_deleter {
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

// The tolerance follows the coarsest number format on the way: 1e-5 with f32 throughout, 2e-3 once
// f16 enters, be it in the cache or by the cast for fused attention, and 3e-2 for q8_0. Values are
// stored transposed exactly when flash is off.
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
        // 37 is odd, so the ids would repeat only after 256 tokens: 11, 48, 85 and so on. The step
        // tokens below are fixed too, not picked from the logits, so an error in one step does not
        // change what the next one is fed.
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
        std::unique_ptr<vomba_model, kv_model_deleter> model(load_tiny(m, "kv.vorf"));
        ASSERT_NE(model, nullptr);
        // One pass over all 32 tokens serves every split: with causal attention row t does not
        // depend on later tokens.
        const auto want = reference_forward(m).logits(all);
        const vomba_hparams & hp = model->hparams;
        vomba_kv_cache kv(*model, hp, c.type_kv, c.type_kv, !c.flash, false, true, 256, 1, 1, 0, VOMBA_SWA_TYPE_NONE,
                          nullptr, nullptr, nullptr, nullptr);
        vomba_batch_allocr balloc(hp.n_pos_per_embd());
        const vomba_cparams cparams = test_cparams(*model, c.flash, true, false);
        // Lives across the steps, since a graph can only be reused from the result that holds it.
        llm_graph_result res(8192);

        int n_reused = 0;
        size_t next_tok = 0;
        // the prompt in one batch, then one token per batch
        for (int step = 0; step <= n_steps; ++step) {
            // Step 1 takes all[16] and step 16 takes all[31], the last one.
            std::vector<int32_t> toks = step == 0 ? prompt : std::vector<int32_t>{ all[prompt.size() + step - 1] };
            vomba_batch batch = vomba_batch_get_one(toks.data(), (int32_t) toks.size());
            ASSERT_TRUE(balloc.init(batch, model->vocab, &kv, (uint32_t) hp.n_embd, 1, true));
            vomba_memory_context_ptr mctx = kv.init_batch(balloc, 256, true);
            ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
            do {
                // For each micro-batch apply() comes first, then the parameters with the memory
                // context as it now stands, then the reuse question and the run. mctx must live
                // through the loop because p carries its pointer.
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

namespace {

// The vomba decoder over the sliding-window pair (the vomba class itself has no window).
struct iswa_graph : public llm_graph_context {
    // The constructor builds the whole graph and leaves it in the result that params names, so the
    // object itself can go as soon as it is done.
    iswa_graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
        zarn_tensor * inp_pos = build_inp_pos();
        // One input serves both caches; the layer index given to build_attn tells which mask and
        // cache apply.
        llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
        zarn_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; ++il) {
            const vomba_layer & layer = model.layers[(size_t) il];
            zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            auto [q, k, v] = build_qkv(layer, cur, n_embd_head_k, n_head, n_head_kv, il);
            // Queries and keys are rotated before build_attn, so the cache holds keys already
            // turned to their positions; values are not rotated by position.
            q = zarn_rope_ext(ctx0, q, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            k = zarn_rope_ext(ctx0, k, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            cur = build_attn(inp_attn, { .wo = layer.wo }, q, k, v, 1.0f / sqrtf((float) n_embd_head_k), il);
            // Rows that are not outputs are dropped only after the last attention, because their
            // keys and values must still enter the cache. cur and inpL are cut alike, or the
            // addition below would not line up.
            if (il == n_layer - 1) {
                cur  = zarn_get_rows(ctx0, cur, inp_out_ids);
                inpL = zarn_get_rows(ctx0, inpL, inp_out_ids);
            }
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_SILU,
                            LLM_FFN_PAR, il);
            inpL = zarn_add(ctx0, cur, ffn_inp);
        }
        zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        res->t_embd = cur;
        res->t_logits = build_lora_mm(model.output, cur);
        zarn_build_forward_expand(gf, res->t_logits);
    }
};

} // namespace

// Layer 0 attends through a window of 4 positions in the window cache, layer 1 over everything in
// the base cache: the masks, indices and caches of each layer must not be mixed up.
TEST(vomba_graph_kv, sliding_window_pair_matches_the_reference) {
    std::vector<int32_t> all;
    for (int i = 0; i < 24; ++i) {
        all.push_back((i * 29 + 3) % 256);
    }
    const size_t n_prompt = 8;

    cpu_graph_runner runner;
    for (bool flash : { false, true }) {
        SCOPED_TRACE(testing::Message() << "flash=" << flash);
        tiny_model m(tiny_model_spec_reference());
        std::unique_ptr<vomba_model, kv_model_deleter> model(load_tiny(m, "iswa.vorf"));
        ASSERT_NE(model, nullptr);
        // Set after loading and before the cache and the graph are made, as both are built from
        // this model. The reference gets the same window per layer below.
        model->hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        model->hparams.n_swa    = 4;
        model->hparams.set_swa_pattern(2); // layer 0 windowed, layer 1 full
        ASSERT_TRUE(model->hparams.is_swa(0));
        ASSERT_FALSE(model->hparams.is_swa(1));

        reference_forward ref(m);
        ref.set_window(4, { true, false });
        const auto want = ref.logits(all);

        vomba_kv_cache_iswa kv(*model, ZARN_TYPE_F16, ZARN_TYPE_F16, !flash, false, false, true, 256, 1, 8, 1,
                               nullptr, nullptr, nullptr, nullptr);
        vomba_batch_allocr balloc(model->hparams.n_pos_per_embd());
        const vomba_cparams cparams = test_cparams(*model, flash, true, false);
        llm_graph_result res(8192);
        size_t next_tok = 0;
        for (size_t start = 0; start < all.size();) {
            const size_t n = start == 0 ? n_prompt : 1;
            // Taken before start moves on: tokens 0 to 7 first, then 8, 9 and so on up to 23.
            std::vector<int32_t> toks(all.begin() + (long) start, all.begin() + (long) (start + n));
            start += n;
            vomba_batch batch = vomba_batch_get_one(toks.data(), (int32_t) toks.size());
            ASSERT_TRUE(balloc.init(batch, model->vocab, &kv, (uint32_t) model->hparams.n_embd, 1, true));
            vomba_memory_context_ptr mctx = kv.init_batch(balloc, 8, true);
            ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
            do {
                ASSERT_TRUE(mctx->apply());
                const vomba_ubatch & ub = mctx->get_ubatch();
                const llm_graph_params p = runner.params(*model, cparams, ub, ub.n_tokens, &res, mctx.get());
                const bool reuse = res.can_reuse(p);
                // iswa_graph is built by hand here instead of through runner.run, in this order:
                // empty the result, build, flag the outputs, reset the scheduler, allocate. The
                // outputs are flagged before allocation so that the memory plan knows them.
                if (!reuse) {
                    res.reset();
                    iswa_graph g(*model, p);
                    res.set_outputs(p);
                    zarn_backend_sched_reset(runner.sched);
                    ASSERT_TRUE(zarn_backend_sched_alloc_graph(runner.sched, res.get_gf()));
                }
                // Done on reuse as well: the graph stays, but tokens, positions, masks and cache
                // indices belong to the current step.
                res.set_inputs(&ub);
                ASSERT_EQ(zarn_backend_sched_graph_compute(runner.sched, res.get_gf()), ZARN_STATUS_SUCCESS);
                const auto got = cpu_graph_runner::rows(res.get_logits());
                for (size_t r = 0; r < got.size(); ++r, ++next_tok) {
                    EXPECT_LT(max_rel_diff(got[r], want[next_tok]), 2e-3) << "token " << next_tok;
                }
            } while (mctx->next());
        }
        EXPECT_EQ(next_tok, all.size());
    }
}
