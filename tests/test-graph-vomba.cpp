// The vomba architecture: loading checks and the cache-less embedding graph against the scalar
// reference (the graph over the KV cache runs in the context's end-to-end tests).

#include "fixtures/graph-fixture.h"

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"
#include "fixtures/zarn-abort.h"

#include "models/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>

namespace {

struct vomba_model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, vomba_model_deleter>;

const std::vector<int32_t> k_tokens = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128 };

// Largest |engine - reference| over rows, and the largest |reference| (the scale of the values).
std::pair<double, double> compare(const std::vector<std::vector<float>> & got,
                                  const std::vector<std::vector<double>> & want) {
    double diff = 0.0, scale = 0.0;
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t i = 0; i < want[r].size(); ++i) {
            diff  = std::max(diff, std::fabs((double) got[r][i] - want[r][i]));
            scale = std::max(scale, std::fabs(want[r][i]));
        }
    }
    return { diff, scale };
}

} // namespace

struct embed_case {
    zarn_type   type;
    uint32_t    n_expert; // 0: dense feed-forward
    bool        flash_attn;
    bool        causal;
    bool        some_outputs; // only every third token is an output row
    double      tol;          // relative to the largest value; f32 sums over widths of 64-128 stay near 1e-7
    const char * why;
};

const embed_case k_embed_cases[] = {
    { ZARN_TYPE_F32,  0, false, true,  false, 1e-5, "f32 weights, matrix attention" },
    { ZARN_TYPE_F32,  0, false, false, false, 1e-5, "non-causal mask over the micro-batch" },
    { ZARN_TYPE_F32,  0, true,  true,  false, 2e-3, "fused attention: K and V cast to f16" },
    { ZARN_TYPE_F32,  0, true,  false, true,  2e-3, "fused attention, non-causal, output rows selected" },
    { ZARN_TYPE_F16,  0, false, true,  true,  2e-3, "f16 weights (activations rounded to f16), output rows selected" },
    { ZARN_TYPE_Q8_0, 0, false, true,  false, 3e-2, "q8_0 weights (activations quantized to 8 bits too)" },
    { ZARN_TYPE_F32,  4, false, true,  false, 1e-5, "4 experts, 2 per token" },
    { ZARN_TYPE_F32,  4, false, true,  true,  1e-5, "4 experts, output rows selected before the experts" },
};

TEST(vomba_embed, hidden_states_equal_the_reference) {
    cpu_graph_runner runner;
    for (const embed_case & c : k_embed_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " experts=" << c.n_expert << " flash=" << c.flash_attn
                                        << " causal=" << c.causal << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(c.type, "vomba-embed");
        spec.n_expert      = c.n_expert;
        spec.n_expert_used = c.n_expert > 0 ? 2 : 0;
        tiny_model m(spec);
        model_ptr model(load_tiny(m, "embed.vorf"));
        ASSERT_NE(model, nullptr);

        std::vector<int8_t> out(k_tokens.size(), 1);
        std::vector<size_t> rows;
        for (size_t i = 0; i < k_tokens.size(); ++i) {
            out[i] = !c.some_outputs || i % 3 == 2;
            if (out[i]) {
                rows.push_back(i);
            }
        }
        const vomba_ubatch ub = make_ubatch(k_tokens, {}, {}, out);
        llm_graph_result res(8192);
        const llm_graph_params p = runner.params(*model, test_cparams(*model, c.flash_attn, c.causal, true), ub,
                                                 (uint32_t) rows.size(), &res);
        ASSERT_TRUE(runner.run(*model, p));
        EXPECT_EQ(res.get_logits(), nullptr);
        ASSERT_NE(res.get_embd(), nullptr);
        const auto got = cpu_graph_runner::rows(res.get_embd());
        ASSERT_EQ(got.size(), rows.size());

        const auto ref = reference_forward(m).embeddings(k_tokens, c.causal);
        std::vector<std::vector<double>> want;
        for (size_t r : rows) {
            want.push_back(ref[r]);
        }
        const auto [diff, scale] = compare(got, want);
        EXPECT_LT(diff, c.tol * scale);
        // a reused graph gives the same rows again
        ASSERT_TRUE(runner.run(*model, p, true));
        EXPECT_EQ(cpu_graph_runner::rows(res.get_embd()), got);
    }
}

// Two sequences in one micro-batch attend only within their own sequence.
TEST(vomba_embed, sequences_do_not_see_each_other) {
    cpu_graph_runner runner;
    tiny_model m(tiny_model_spec_reference(ZARN_TYPE_F32, "vomba-embed"));
    model_ptr model(load_tiny(m, "embed2.vorf"));
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> a = { 5, 6, 7, 8 }, b = { 9, 10, 11 };
    // interleaved: a0 b0 a1 b1 a2 b2 a3
    const std::vector<int32_t> tokens = { 5, 9, 6, 10, 7, 11, 8 };
    const std::vector<int32_t> pos    = { 0, 0, 1, 1, 2, 2, 3 };
    const std::vector<int32_t> seq    = { 0, 1, 0, 1, 0, 1, 0 };
    const vomba_ubatch ub = make_ubatch(tokens, pos, seq);
    llm_graph_result res(8192);
    ASSERT_TRUE(runner.run(*model, runner.params(*model, test_cparams(*model, false, false, true), ub, 7, &res)));
    const auto got = cpu_graph_runner::rows(res.get_embd());
    reference_forward ref(m);
    const auto ra = ref.embeddings(a, false), rb = ref.embeddings(b, false);
    const std::vector<std::vector<double>> want = { ra[0], rb[0], ra[1], rb[1], ra[2], rb[2], ra[3] };
    const auto [diff, scale] = compare(got, want);
    EXPECT_LT(diff, 1e-5 * scale);
}

struct load_case {
    const char * why;
    std::function<void(vorf_context *)> kv;
    const char * skip;    // weight left out of the file, or null
    const char * message; // in the log
};

// Values the graph cannot work with fail the load with a message instead of ending the process when
// the first graph is built; a missing weight names itself.
TEST(vomba_model, bad_files_fail_the_load) {
    const load_case cases[] = {
        { "value head size differs from the key head size",
          [](vorf_context * ctx) { vorf_set_val_u32(ctx, "vomba.attention.value_length", 8); }, nullptr,
          "invalid value head size: 8, expected the key head size 16" },
        { "heads not a multiple of the KV heads",
          [](vorf_context * ctx) { vorf_set_val_u32(ctx, "vomba.attention.head_count_kv", 3); }, nullptr,
          "invalid head counts: 4 heads over 3 KV heads" },
        { "rotary dimensions differ from the head size",
          [](vorf_context * ctx) { vorf_set_val_u32(ctx, "vomba.rope.dimension_count", 8); }, nullptr,
          "invalid n_rot: 8, expected 16" },
        { "missing weight", nullptr, "blk.1.ffn_up.weight", "missing tensor 'blk.1.ffn_up.weight'" },
        { "missing required key",
          [](vorf_context * ctx) { vorf_remove_key(ctx, "vomba.attention.layer_norm_rms_epsilon"); }, nullptr,
          "key not found in model: vomba.attention.layer_norm_rms_epsilon" },
    };
    for (const load_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec = tiny_model_spec_reference();
        spec.extra_kv = c.kv;
        if (c.skip != nullptr) {
            const std::string name = c.skip;
            spec.skip = [name](const std::string & n) { return n == name; };
        }
        tiny_model m(spec);
        log_capture log;
        model_ptr model(load_tiny(m, "bad.vorf"));
        EXPECT_EQ(model, nullptr);
        EXPECT_NE(log.text.find(c.message), std::string::npos) << log.text;
    }
}

// A file without "output" computes its logits with the token embedding matrix; the size classes.
TEST(vomba_model, tied_output_and_size_class) {
    tiny_model_spec spec = tiny_model_spec_reference();
    spec.tied_output = true;
    tiny_model m(spec);
    model_ptr model(load_tiny(m, "tied.vorf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->output, model->tok_embd);
    EXPECT_EQ(model->type, LLM_TYPE_UNKNOWN); // 2 layers: no size class
}
