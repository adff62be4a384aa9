// Every architecture as a row: a tiny random model of that architecture, a 16-token prompt decoded in
// one batch and again token by token, logits compared with the scalar reference of the fixture kit
// (one option per difference), then greedy continuation against the reference's argmax.

#include "fixtures/context-fixture.h"
#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"
#include "fixtures/zarn-abort.h"

#include "vomba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

model_ptr load(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-arch-table-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    return model;
}

context_ptr make_ctx(vomba_model * model) {
    vomba_context_params p = test_params();
    p.n_batch  = 64;
    p.n_ubatch = 64;
    return context_ptr(vomba_init_from_model(model, p));
}

std::vector<int32_t> prompt_of(uint32_t n_vocab) {
    std::vector<int32_t> p;
    for (int i = 0; i < 16; ++i) {
        p.push_back((int32_t) ((i * 41 + 7) % n_vocab));
    }
    return p;
}

// f32 weights and caches: each logit is a sum over widths of 64-128 of products of values below 1 after
// the norms, so the engine's f32 sums stay within a few 1e-6 of the f64 reference; the bound is taken
// relative to the row's largest logit with room for the softmax and norm roundings of 2 layers.
constexpr double k_rel_tol = 2e-5;

void expect_rows_near(const float * got, const std::vector<double> & want, const char * what, size_t t) {
    double scale = 1.0;
    for (double v : want) {
        scale = std::max(scale, std::fabs(v));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], k_rel_tol * scale) << what << " token " << t << " logit " << i;
    }
}

} // namespace

struct arch_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;  // the architecture's options, keys and shape
    const char *                           size; // the size class in the model description
    const char *                           why;
};

static void rope_neox(tiny_model_spec & s) { s.opt.rope_type = 2; }

const arch_case k_arch_cases[] = {
    { "vomba",     [](tiny_model_spec &) {}, "?B", "the reference decoder" },
    { "vomba",     [](tiny_model_spec & s) { s.tied_output = true; }, "?B", "tied head" },
    { "arcee",     [](tiny_model_spec & s) { s.opt.ffn_relu_sqr = true; }, "?B", "squared-ReLU feed-forward, no gate" },
    { "arcee",     [](tiny_model_spec & s) { s.opt.ffn_relu_sqr = true; s.tied_output = true; }, "?B",
      "without output the head is the token embedding" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 32; s.n_embd = 32; s.n_ff = 32; }, "7B", "32 layers: rotated" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 40; s.n_embd = 32; s.n_ff = 32; s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; },
      "13B", "40 layers: ALiBi of maximum bias 8, no rotation" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 36; s.n_embd = 32; s.n_ff = 32; s.opt.rope_type = -1; }, "?B",
      "36 layers: neither rotation nor ALiBi" },
    { "internlm2", [](tiny_model_spec &) {}, "?B", "square attention" },
    { "xverse",    [](tiny_model_spec &) {}, "?B", "square attention" },
    { "orion",     [](tiny_model_spec & s) { rope_neox(s); s.opt.layer_norm = true; }, "?B", "layer norms with biases, NeoX rotation" },
    { "smollm3",   [](tiny_model_spec & s) { s.n_layer = 8; s.opt.rope_skip = 4; }, "?B", "8 layers: layers 3 and 7 not rotated" },
    { "seed_oss",  [](tiny_model_spec & s) { rope_neox(s); s.opt.post_attention_norm = true; }, "?B",
      "no ffn_norm: post_attention_norm before the feed-forward" },
    { "maincoder", [](tiny_model_spec & s) { s.opt.qk_norm = true; s.opt.qk_norm_after_rope = true; }, "?B",
      "Q and K norms after the rotation" },
    { "refact",    [](tiny_model_spec & s) { s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; }, "?B", "ALiBi, no rotation" },
    { "qwen",      [](tiny_model_spec & s) {
          rope_neox(s); s.n_head_kv = s.n_head; s.opt.fused_qkv = true; s.opt.qkv_bias = true;
          // the file states twice the feed-forward width, plus one: the class halves it rounding down
          s.extra_kv = [n = s.n_ff](vorf_context * c) { vorf_set_val_u32(c, "qwen.feed_forward_length", 2 * n + 1); };
      }, "?B", "fused biased QKV, feed-forward of half the file's odd length" },
    { "qwen2",     [](tiny_model_spec & s) { rope_neox(s); s.opt.qkv_bias = true; s.opt.output_bias = true; }, "?B",
      "Q/K/V biases, output bias on every logit" },
    { "qwen2",     [](tiny_model_spec & s) { rope_neox(s); s.tied_output = true; }, "?B", "tied head, no biases" },
    { "qwen3",     [](tiny_model_spec & s) { rope_neox(s); s.opt.qk_norm = true; }, "?B", "Q and K norms before the rotation" },
};

TEST(arch_table, batch_and_step_logits_equal_the_reference) {
    log_capture quiet;
    for (const arch_case & c : k_arch_cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        char desc[128];
        vomba_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.size + " "), std::string::npos) << desc;
        reference_forward ref(m);
        const std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
        const std::vector<std::vector<double>> want = ref.logits(prompt);

        {
            context_ptr ctx = make_ctx(model.get());
            ASSERT_NE(ctx, nullptr);
            test_batch b(seq_tokens(prompt));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
            for (size_t t = 0; t < prompt.size(); ++t) {
                expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t], "batch", t);
            }
        }
        {
            context_ptr ctx = make_ctx(model.get());
            ASSERT_NE(ctx, nullptr);
            std::vector<int32_t> toks = prompt;
            for (size_t t = 0; t < toks.size(); ++t) {
                ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&toks[t], 1)), 0);
                expect_rows_near(vomba_get_logits_ith(ctx.get(), -1), want[t], "step", t);
            }
            // greedy continuation
            const std::vector<int32_t> greedy = ref.greedy(prompt, 4);
            std::vector<int32_t> got;
            for (int i = 0; i < 4; ++i) {
                const float * l = vomba_get_logits_ith(ctx.get(), -1);
                std::vector<double> row(l, l + spec.n_vocab);
                int32_t next = reference_forward::argmax(row);
                got.push_back(next);
                ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
            }
            EXPECT_EQ(got, greedy);
        }
    }
}

struct load_fault_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;
    const char *                           why;
};

TEST(arch_table, files_without_a_required_tensor_fail_to_load) {
    const load_fault_case cases[] = {
        { "internlm2", [](tiny_model_spec & s) { s.tied_output = true; }, "no output: the head is not tied" },
        { "qwen",      [](tiny_model_spec & s) { s.n_head_kv = s.n_head; s.opt.fused_qkv = true; s.opt.qkv_bias = true; s.tied_output = true; },
          "no output: the head is not tied" },
        { "seed_oss",  [](tiny_model_spec &) {}, "ffn_norm instead of post_attention_norm" },
        { "orion",     [](tiny_model_spec &) {}, "norms without biases" },
        { "qwen2",     [](tiny_model_spec & s) {
              s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "qwen2.rope.dimension_count", 4); };
          }, "a rotation narrower than the head is a load error, not an abort in the first graph" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        EXPECT_TRUE(log.contains("failed to load model")) << log.text;
    }
}

// After removing the last tokens and moving the others up, the next token's logits equal those of a
// fresh decode of the kept tokens at their new positions (the K-shift re-rotates rotated caches;
// ALiBi depends only on position differences). A kept token's cached states depend only on the
// tokens before it, so only a tail can be removed for the two to be equal.
TEST(arch_table, shifted_cache_equals_a_fresh_decode) {
    log_capture quiet;
    const arch_case cases[] = {
        { "vomba",  [](tiny_model_spec &) {}, "", "adjacent-pair rotation" },
        { "qwen3",  [](tiny_model_spec & s) { rope_neox(s); s.opt.qk_norm = true; }, "", "NeoX rotation" },
        { "refact", [](tiny_model_spec & s) { s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; }, "", "ALiBi" },
    };
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        reference_forward ref(m);
        std::vector<int32_t> prompt = prompt_of(spec.n_vocab);

        context_ptr ctx = make_ctx(model.get());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, 12, -1));
        vomba_memory_seq_add(mem, 0, 0, -1, 7);

        std::vector<int32_t> kept(prompt.begin(), prompt.begin() + 12);
        std::vector<int32_t> pos;
        for (size_t i = 0; i <= kept.size(); ++i) {
            pos.push_back((int32_t) i + 7);
        }
        int32_t next = 5;
        test_batch b(seq_tokens({ next }, pos.back()));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        kept.push_back(next);
        const std::vector<std::vector<double>> want = ref.logits(kept, pos);
        expect_rows_near(vomba_get_logits_ith(ctx.get(), -1), want.back(), "after the shift", kept.size() - 1);
    }
}
