// LoRA adapters and control vectors through the public interface, against the double-precision
// reference with the adapted weights W + scale B A and the layer directions added.

#include "context-fixture.h"
#include "tiny-lora.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

std::string temp_path(const std::string & tag) {
    static int n = 0;
    return (std::filesystem::temp_directory_path() /
            ("vomba-adapter-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" + tag + ".vorf"))
        .string();
}

// An adapter loaded from a file written for the test; the file is removed at once.
vomba_adapter_lora * load(const tiny_lora & l, vomba_model * model) {
    const std::string path = temp_path("lora");
    EXPECT_TRUE(l.write(path));
    vomba_adapter_lora * a = vomba_adapter_lora_init(model, path.c_str());
    std::remove(path.c_str());
    return a;
}

const std::vector<int32_t> k_prompt = { 1, 17, 42, 99, 3, 250 };

// Logits of every prompt token from a fresh context with the given adapters.
std::vector<std::vector<float>> decode_logits(vomba_model * model, std::vector<vomba_adapter_lora *> adapters,
                                              std::vector<float> scales) {
    context_ptr ctx(vomba_init_from_model(model, test_params()));
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(vomba_set_adapters_lora(ctx.get(), adapters.data(), adapters.size(), scales.data()), 0);
    test_batch b(seq_tokens(k_prompt));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(model));
    std::vector<std::vector<float>> out;
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
        out.emplace_back(l, l + n_vocab);
    }
    return out;
}

void expect_close(const std::vector<std::vector<float>> & got, const std::vector<std::vector<double>> & want,
                  const std::string & why) {
    ASSERT_EQ(got.size(), want.size()) << why;
    for (size_t t = 0; t < got.size(); ++t) {
        const auto [diff, scale] = row_diff(got[t].data(), want[t]);
        EXPECT_LE(diff, 1e-4 * scale) << why << ", token " << t;
    }
}

// Largest difference between two reference runs: the adapter must move the logits for a test to mean anything.
double ref_change(const std::vector<std::vector<double>> & a, const std::vector<std::vector<double>> & b) {
    double m = 0.0;
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) {
            m = std::max(m, std::abs(a[t][i] - b[t][i]));
        }
    }
    return m;
}

struct adapter_case {
    std::vector<std::vector<std::string>> weights; // per adapter, the weights it adapts
    std::vector<float>                    alphas;  // per adapter (0: none)
    std::vector<float>                    scales;  // per adapter
    const char *                          why;
};

// test names show the case, not the bytes of its record
void PrintTo(const adapter_case & c, std::ostream * os) {
    *os << c.why;
}

const adapter_case k_adapter_cases[] = {
    { { { "blk.0.attn_q.weight" } }, { 0.0f }, { 1.0f }, "one projection, alpha absent: the user scale as it is" },
    { { { "blk.0.attn_k.weight", "blk.1.attn_v.weight", "blk.1.attn_output.weight" } }, { 8.0f }, { 0.5f },
      "alpha given: the scale becomes user scale times alpha over rank" },
    { { { "blk.0.ffn_gate.weight", "blk.0.ffn_up.weight", "blk.1.ffn_down.weight" } }, { 0.0f }, { -0.75f },
      "feed-forward products, a negative scale" },
    { { { "blk.0.attn_q.weight", "blk.1.ffn_down.weight" }, { "blk.0.attn_q.weight", "output.weight" } }, { 0.0f, 4.0f },
      { 0.6f, 1.5f }, "two adapters on one weight add their terms, each with its own scale" },
    { { { "token_embd.weight" } }, { 0.0f }, { 0.8f }, "embedding adapter: the lookup rows change" },
    { { { "token_embd.weight", "blk.0.attn_q.weight" } }, { 0.0f, 0.0f }, { 0.0f }, "scale 0: the adapter is not active" },
};

class adapter_reference : public ::testing::TestWithParam<adapter_case> {};

TEST_P(adapter_reference, logits_match_the_adapted_weights) {
    const adapter_case & c = GetParam();
    reference_model &     rm = shared_model();
    std::vector<vomba_adapter_lora *> adapters;
    std::map<std::string, std::vector<double>> deltas;
    for (size_t i = 0; i < c.weights.size(); ++i) {
        tiny_lora l("vomba");
        l.alpha = c.alphas[i];
        for (size_t w = 0; w < c.weights[i].size(); ++w) {
            l.pair(rm.file, c.weights[i][w], 4, 10u * (uint32_t) i + (uint32_t) w + 1u);
        }
        vomba_adapter_lora * a = load(l, rm.model);
        ASSERT_NE(a, nullptr) << c.why;
        adapters.push_back(a);
        const float s = i < c.scales.size() ? c.scales[i] : 0.0f;
        if (s != 0.0f) {
            l.add_deltas(s, deltas);
        }
    }
    std::vector<float> scales = c.scales;
    scales.resize(adapters.size(), 0.0f);

    const reference_forward ref(rm.file, deltas);
    const auto want = ref.logits(k_prompt);
    if (!deltas.empty()) {
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2) << c.why;
    }
    expect_close(decode_logits(rm.model, adapters, scales), want, c.why);
    for (vomba_adapter_lora * a : adapters) {
        vomba_adapter_lora_free(a);
    }
}

INSTANTIATE_TEST_SUITE_P(lora, adapter_reference, ::testing::ValuesIn(k_adapter_cases));

TEST(adapter_reference_tied, an_embedding_adapter_also_changes_the_head_that_reuses_the_embedding) {
    // the head's product takes the pair transposed: W + scale B A is one matrix for lookup and head
    tiny_model_spec spec = tiny_model_spec_reference();
    spec.tied_output     = true;
    const tiny_model m(spec);
    const std::string path = temp_path("tied");
    ASSERT_TRUE(m.write(path));
    vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);
    tiny_lora l("vomba");
    l.alpha = 2.0f;
    l.pair(m, "token_embd.weight", 4, 31);
    vomba_adapter_lora * a = load(l, model);
    ASSERT_NE(a, nullptr);
    std::map<std::string, std::vector<double>> deltas;
    l.add_deltas(0.7f, deltas);
    const reference_forward ref(m, deltas);
    expect_close(decode_logits(model, { a }, { 0.7f }), ref.logits(k_prompt), "tied embedding");
    vomba_adapter_lora_free(a);
    vomba_model_free(model);
}

TEST(adapter_lifecycle, a_freed_adapter_leaves_the_contexts_using_it) {
    // the context would read the freed pairs at its next graph if it kept the adapter
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.pair(rm.file, "blk.0.attn_q.weight", 4, 5).pair(rm.file, "token_embd.weight", 4, 6);
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
    float scale = 1.0f;
    ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &scale), 0);
    vomba_adapter_lora_free(a);
    test_batch b(seq_tokens(k_prompt));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    const auto want = rm.ref.logits(k_prompt);
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t]);
        EXPECT_LE(diff, 1e-4 * mag) << "token " << t;
    }
}

TEST(adapter_lifecycle, switching_sets_between_decodes_rebuilds_the_graph) {
    // a reused graph would keep the earlier set's products
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.pair(rm.file, "blk.1.ffn_up.weight", 4, 9);
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    std::map<std::string, std::vector<double>> deltas;
    l.add_deltas(2.0f, deltas);
    const reference_forward adapted(rm.file, deltas);
    context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
    const struct { float scale; const reference_forward * ref; const char * why; } steps[] = {
        { 0.0f, &rm.ref,   "no adapter yet" },
        { 2.0f, &adapted,  "the adapter switched on" },
        { 2.0f, &adapted,  "the same set again" },
        { 0.0f, &rm.ref,   "switched off again" },
    };
    for (const auto & st : steps) {
        float s = st.scale;
        ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &s), 0);
        vomba_memory_clear(vomba_get_memory(ctx.get()), true);
        test_batch b(seq_tokens(k_prompt));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0) << st.why;
        const auto want = st.ref->logits(k_prompt);
        for (size_t t = 0; t < k_prompt.size(); ++t) {
            const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t]);
            EXPECT_LE(diff, 1e-4 * mag) << st.why << ", token " << t;
        }
    }
    vomba_adapter_lora_free(a);
}

TEST(adapter_metadata, keys_values_and_invocation_tokens) {
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.alpha = 16.0f;
    l.invocation_tokens = { 5, 6, 7 };
    l.extra = [](vorf_builder & vb) { vb.set_str("adapter.lora.task_name", "summarise"); };
    l.pair(rm.file, "blk.0.attn_q.weight", 2, 3);
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    char buf[64];
    EXPECT_EQ(vomba_adapter_meta_val_str(a, "adapter.lora.task_name", buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "summarise");
    EXPECT_EQ(vomba_adapter_meta_val_str(a, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    // every non-array key is listed, the token array is not
    EXPECT_EQ(vomba_adapter_meta_count(a), 5);
    EXPECT_EQ(vomba_adapter_meta_key_by_index(a, 5, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(vomba_adapter_get_alora_n_invocation_tokens(a), 3u);
    const vomba_token * tok = vomba_adapter_get_alora_invocation_tokens(a);
    EXPECT_EQ(std::vector<vomba_token>(tok, tok + 3), (std::vector<vomba_token>{ 5, 6, 7 }));
    EXPECT_EQ(vomba_adapter_get_alora_n_invocation_tokens(nullptr), 0u);
    vomba_adapter_lora_free(a);
}

struct bad_file_case {
    std::function<void(tiny_lora &, const tiny_model &)> make;
    const char * message;
    const char * why;
};

void PrintTo(const bad_file_case & c, std::ostream * os) {
    *os << c.why;
}

const bad_file_case k_bad_files[] = {
    { [](tiny_lora & l, const tiny_model &) { l.general_type = "model"; },
      "expect general.type to be 'adapter', but got: model", "a model file, not an adapter" },
    { [](tiny_lora & l, const tiny_model &) { l.adapter_type = ""; },
      "expect adapter.type to be 'lora', but got: \n", "adapter.type absent: nothing after the colon" },
    { [](tiny_lora & l, const tiny_model &) { l.arch = "gptneox"; }, "model arch and LoRA arch mismatch",
      "an adapter for another architecture" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) { vb.tensor_f32("blk.0.attn_k.weight.lora_a", { 64, 4 }); };
      },
      "LoRA tensor pair for 'blk.0.attn_k.weight' is missing one component", "a half without its partner" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) { vb.tensor_f32("output.weight.lora_c", { 4, 4 }); };
      },
      "LoRA tensor 'output.weight.lora_c' has unexpected suffix", "a tensor that is no half of a pair" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              vb.tensor_f32("blk.9.attn_q.weight.lora_a", { 64, 4 }).tensor_f32("blk.9.attn_q.weight.lora_b", { 4, 64 });
          };
      },
      "LoRA tensor 'blk.9.attn_q.weight' does not exist in base model", "a weight the model lacks" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              vb.tensor_f32("blk.0.attn_q.weight.lora_a", { 32, 4 }).tensor_f32("blk.0.attn_q.weight.lora_b", { 4, 64 });
          };
      },
      "tensor 'blk.0.attn_q.weight' has incorrect shape", "a pair for a narrower model" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              vb.tensor_f32("blk.0.attn_q.weight.lora_a", { 64, 4 }).tensor_f32("blk.0.attn_q.weight.lora_b", { 8, 64 });
          };
      },
      "lora_a tensor is not transposed", "halves of different ranks" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              vb.tensor_f32("token_embd.weight.lora_a", { 4, 256 }).tensor_f32("token_embd.weight.lora_b", { 8, 64 });
          };
      },
      "tensor 'token_embd.weight' has incorrect shape", "embedding halves of different ranks" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) { vb.set_str("adapter.lora.alpha", "8"); };
      },
      "invalid vorf type for adapter.lora.alpha", "alpha given as text" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              vb.set_arr("adapter.alora.invocation_tokens", VORF_TYPE_INT32, std::vector<int32_t>{ 1, 2 });
          };
      },
      "invalid vorf element type for adapter.alora.invocation_tokens", "signed invocation tokens" },
};

class adapter_bad_file : public ::testing::TestWithParam<bad_file_case> {};

TEST_P(adapter_bad_file, fails_with_the_reason_and_leaves_nothing) {
    const bad_file_case & c = GetParam();
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.pair(rm.file, "blk.1.attn_q.weight", 4, 2);
    c.make(l, rm.file);
    log_capture logs;
    vomba_adapter_lora * a = load(l, rm.model);
    EXPECT_EQ(a, nullptr) << c.why;
    EXPECT_NE(logs.text.find(std::string("vomba_adapter_lora_init: failed to apply lora adapter: ") + c.message),
              std::string::npos)
        << c.why << "\n" << logs.text;
    vomba_adapter_lora_free(a);
}

INSTANTIATE_TEST_SUITE_P(lora, adapter_bad_file, ::testing::ValuesIn(k_bad_files));

TEST(adapter_load, norm_tensors_in_the_file_are_ignored) {
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.pair(rm.file, "blk.0.attn_q.weight", 4, 2);
    l.extra = [](vorf_builder & vb) { vb.tensor_f32("blk.0.attn_norm.weight", { 64 }); };
    vomba_adapter_lora * a = load(l, rm.model);
    EXPECT_NE(a, nullptr);
    vomba_adapter_lora_free(a);
}

//
// control vectors
//

std::vector<float> directions(int64_t n_layers, int64_t n_embd, uint32_t seed) {
    return random_values(n_layers * n_embd, seed, -0.5f, 0.5f);
}

TEST(control_vector, layer_directions_match_the_reference) {
    reference_model & rm = shared_model();
    const int64_t n_embd = vomba_model_n_embd(rm.model);
    const int32_t n_layer = vomba_model_n_layer(rm.model);
    ASSERT_EQ(n_layer, 2);
    // one direction (for layer 1), as the file holds them from layer 1 on
    const std::vector<float> data = directions(1, n_embd, 4);
    const struct { int32_t start, end; bool applied; const char * why; } cases[] = {
        { 1, 1, true,  "the one layer that takes a direction" },
        { 0, 2, true,  "a range from 0 to one past the last: layer 0 never takes one" },
        { 0, 0, false, "only layer 0: nothing is added" },
    };
    for (const auto & c : cases) {
        context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
        ASSERT_EQ(vomba_set_adapter_cvec(ctx.get(), data.data(), data.size(), (int32_t) n_embd, c.start, c.end), 0) << c.why;
        reference_forward ref(rm.file);
        if (c.applied) {
            ref.set_layer_directions({ {}, std::vector<double>(data.begin(), data.end()) });
        }
        test_batch b(seq_tokens(k_prompt));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0) << c.why;
        const auto want = ref.logits(k_prompt);
        for (size_t t = 0; t < k_prompt.size(); ++t) {
            const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t]);
            EXPECT_LE(diff, 1e-4 * mag) << c.why << ", token " << t;
        }
    }
}

TEST(control_vector, refused_settings_and_switching_off) {
    reference_model & rm = shared_model();
    const int32_t n_embd = vomba_model_n_embd(rm.model);
    const std::vector<float> data = directions(1, n_embd, 8);
    const struct { const float * data; int32_t n_embd, start, end, rc; const char * why; } cases[] = {
        { data.data(), n_embd - 1, 1, 1, -1, "a width other than the model's" },
        { data.data(), n_embd, 1, 3, -1, "an end beyond one past the last layer" },
        { data.data(), n_embd, 2, 2, -1, "a start beyond the last layer" },
        { data.data(), n_embd, 1, 0, -1, "an empty range" },
        { data.data(), n_embd, -1, 1, -1, "a negative start" },
        { nullptr, n_embd, -1, -1, 0, "null data switches the vector off" },
    };
    for (const auto & c : cases) {
        context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
        // a vector in place first: a refused setting must not leave a half-applied one behind
        ASSERT_EQ(vomba_set_adapter_cvec(ctx.get(), data.data(), data.size(), n_embd, 1, 1), 0);
        EXPECT_EQ(vomba_set_adapter_cvec(ctx.get(), c.data, data.size(), c.n_embd, c.start, c.end), c.rc) << c.why;
        test_batch b(seq_tokens(k_prompt));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0) << c.why;
        reference_forward ref(rm.file);
        if (c.rc != 0) {
            ref.set_layer_directions({ {}, std::vector<double>(data.begin(), data.end()) });
        }
        const auto want = ref.logits(k_prompt);
        const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) k_prompt.size() - 1), want.back());
        EXPECT_LE(diff, 1e-4 * mag) << c.why;
    }
}

} // namespace
