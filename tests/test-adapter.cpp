// LoRA adapters and control vectors through the public interface, against the double-precision
// reference with the adapted weights W + scale B A and the layer directions added.

#include "context-fixture.h"
#include "tiny-lora.h"

#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs small models with LoRA adapters or a control vector and compares the float logits with a
// double-precision forward pass, row by row. In the adapter comparisons one tiny_lora is the
// source for both sides: it writes the adapter file that load() reads back, and it adds its scaled
// products to a map of deltas from which reference_forward builds the adapted weights. Prompts are
// decoded as one batch by decode_logits, or token by token through generation_context and
// decode_token. Many tests share the model from shared_model(), so each makes its own context and
// frees its own adapters. The refusal tests instead check a null result or a return code, and what
// state is left afterwards.
std::string temp_path(const std::string & tag) {
    // The counter separates calls within a process and the process id separates test processes
    // running at once, so two calls with the tag "lora" give names that differ in the number
    // before it.
    static int n = 0;
    return (std::filesystem::temp_directory_path() /
            ("vomba-adapter-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" + tag + ".vorf"))
        .string();
}

// An adapter loaded from a file written for the test; the file is removed at once.
vomba_adapter_lora * load(const tiny_lora & l, vomba_model * model) {
    const std::string path = temp_path("lora");
    // EXPECT rather than ASSERT, as the fatal macros return without a value and so compile only in
    // functions returning void.
    EXPECT_TRUE(l.write(path));
    vomba_adapter_lora * a = vomba_adapter_lora_init(model, path.c_str());
    // Removed whether or not the load worked, so a refused file does not stay behind either.
    std::remove(path.c_str());
    // Null when the load was refused. The callers check it, and adapter_bad_file depends on
    // getting it back.
    return a;
}

// The index of a token is also its position in the sequence: decode_token relies on this, which
// lets batch runs and single-token runs be compared with the same six reference rows.
const std::vector<int32_t> k_prompt = { 1, 17, 42, 99, 3, 250 };

// Logits of every prompt token from a fresh context with the given adapters.
std::vector<std::vector<float>> decode_logits(vomba_model * model, std::vector<vomba_adapter_lora *> adapters,
                                              std::vector<float> scales) {
    // The context lives only for this call, so nothing cached under one adapter set can reach the
    // next run.
    context_ptr ctx(vomba_init_from_model(model, test_params()));
    EXPECT_NE(ctx, nullptr);
    // The count comes from adapters alone, so scales must hold at least as many values.
    EXPECT_EQ(vomba_set_adapters_lora(ctx.get(), adapters.data(), adapters.size(), scales.data()), 0);
    test_batch b(seq_tokens(k_prompt));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(model));
    std::vector<std::vector<float>> out;
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
        // The row is copied into its own vector because the context is released on return, while
        // the caller still needs the logits.
        out.emplace_back(l, l + n_vocab);
    }
    return out;
}

// The tolerance is relative: with a scale of 20 from row_diff a token may be off by 0.002. A
// failed size check leaves only this helper, and the calling test goes on.
void expect_close(const std::vector<std::vector<float>> & got, const std::vector<std::vector<double>> & want,
                  const std::string & why) {
    // Has to be fatal: the loop indexes want by the length of got.
    ASSERT_EQ(got.size(), want.size()) << why;
    for (size_t t = 0; t < got.size(); ++t) {
        const auto [diff, scale] = row_diff(got[t].data(), want[t]);
        EXPECT_LE(diff, 1e-4 * scale) << why << ", token " << t;
    }
}

// Largest difference between two reference runs: the adapter must move the logits for a test to mean anything.
double ref_change(const std::vector<std::vector<double>> & a, const std::vector<std::vector<double>> & b) {
    // Starting from zero means two equal runs give 0, which fails the callers' check for more than
    // 1e-2. Both runs must have the same shape, as b is indexed by the sizes of a.
    double m = 0.0;
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) {
            m = std::max(m, std::abs(a[t][i] - b[t][i]));
        }
    }
    return m;
}

// Entry i of the three vectors describes adapter i, and weights.size() sets how many adapters are
// loaded. adapter_reference fills missing scales with 0, but the generation test indexes scales
// directly and needs one for each adapter.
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

// The pairs have rank 4, so a non-zero alpha multiplies the user scale by alpha / 4. The second
// row gives 0.5 * 8 / 4 = 1. In the row with two adapters the first has no alpha and keeps 0.6,
// and the second gets 1.5 * 4 / 4 = 1.5.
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

// Each adapter of the case goes two ways from the same tiny_lora: through a file into the library,
// and as a delta into the reference. A match therefore covers reading the file, the scale
// computation and the products in the graph together.
TEST_P(adapter_reference, logits_match_the_adapted_weights) {
    const adapter_case & c = GetParam();
    reference_model &     rm = shared_model();
    std::vector<vomba_adapter_lora *> adapters;
    std::map<std::string, std::vector<double>> deltas;
    for (size_t i = 0; i < c.weights.size(); ++i) {
        tiny_lora l("vomba");
        l.alpha = c.alphas[i];
        for (size_t w = 0; w < c.weights[i].size(); ++w) {
            // The seeds are 1, 2, 3 for the first adapter and 11, 12 for the second, so two
            // adapters on one weight get different pairs. With equal pairs, mixing up the two
            // adapters' halves would go unnoticed.
            l.pair(rm.file, c.weights[i][w], 4, 10u * (uint32_t) i + (uint32_t) w + 1u);
        }
        vomba_adapter_lora * a = load(l, rm.model);
        ASSERT_NE(a, nullptr) << c.why;
        adapters.push_back(a);
        // A missing scale counts as 0, the same value the resize below gives the library.
        const float s = i < c.scales.size() ? c.scales[i] : 0.0f;
        // A zero scale adds no entry, so deltas stays empty for an inactive adapter. The reference
        // is then the base model and the check for a visible change is skipped.
        if (s != 0.0f) {
            l.add_deltas(s, deltas);
        }
    }
    std::vector<float> scales = c.scales;
    // Pads to one scale per adapter, since the library is told the number of adapters and reads
    // that many scales.
    scales.resize(adapters.size(), 0.0f);

    const reference_forward ref(rm.file, deltas);
    const auto want = ref.logits(k_prompt);
    if (!deltas.empty()) {
        // Without this bound an adapter with a tiny effect could be ignored by the library and
        // still pass the 1e-4 comparison.
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2) << c.why;
    }
    expect_close(decode_logits(rm.model, adapters, scales), want, c.why);
    // decode_logits has already released its context, so no context uses the adapters at this
    // point.
    for (vomba_adapter_lora * a : adapters) {
        vomba_adapter_lora_free(a);
    }
}

// Each row becomes a test of its own, so one failing case does not stop the others, and PrintTo
// puts the row's text in the report.
INSTANTIATE_TEST_SUITE_P(lora, adapter_reference, ::testing::ValuesIn(k_adapter_cases));

// The adapter file has a pair for the embedding alone. The reference uses the changed matrix in
// both places, so the logits match only if the library also applies the pair in the output
// product.
TEST(adapter_reference_tied, an_embedding_adapter_also_changes_the_head_that_reuses_the_embedding) {
    // the head's product takes the pair transposed: W + scale B A is one matrix for lookup and head
    tiny_model_spec spec = tiny_model_spec_reference();
    // Needs a model of its own: the shared one has a separate output.weight, which other cases
    // adapt.
    spec.tied_output     = true;
    const tiny_model m(spec);
    const std::string path = temp_path("tied");
    ASSERT_TRUE(m.write(path));
    vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    // Done before the assertion, so a failed load leaves no file behind.
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);
    tiny_lora l("vomba");
    // With rank 4 and the user scale 0.7 used below, the effective scale is 0.7 * 2 / 4 = 0.35.
    l.alpha = 2.0f;
    l.pair(m, "token_embd.weight", 4, 31);
    vomba_adapter_lora * a = load(l, model);
    ASSERT_NE(a, nullptr);
    std::map<std::string, std::vector<double>> deltas;
    l.add_deltas(0.7f, deltas);
    const reference_forward ref(m, deltas);
    expect_close(decode_logits(model, { a }, { 0.7f }), ref.logits(k_prompt), "tied embedding");
    // The adapter was loaded for this model, so it goes first and the model after it.
    vomba_adapter_lora_free(a);
    vomba_model_free(model);
}

// The adapter is set on a context and freed without being unset. The following decode must then
// give the base model's logits, which shows that freeing it also took it out of the context.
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
    // Freed between setting and decoding, so no graph has been built with it yet and the first one
    // must already leave it out.
    vomba_adapter_lora_free(a);
    test_batch b(seq_tokens(k_prompt));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    // The plain reference, without deltas: a freed adapter must leave no effect.
    const auto want = rm.ref.logits(k_prompt);
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t]);
        EXPECT_LE(diff, 1e-4 * mag) << "token " << t;
    }
}

// One context goes through four steps. The changes from off to on and from on to off need a new
// graph, while the repeated set in the middle must give the same logits again.
TEST(adapter_lifecycle, switching_sets_between_decodes_rebuilds_the_graph) {
    // a reused graph would keep the earlier set's products
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.pair(rm.file, "blk.1.ffn_up.weight", 4, 9);
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    std::map<std::string, std::vector<double>> deltas;
    l.add_deltas(2.0f, deltas);
    // Built once and used by two steps. The table below holds pointers to it and to the shared
    // reference, so both have to outlive the loop.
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
        // The adapter stays in the list in the off steps too. Scale 0 alone has to make it
        // inactive.
        ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &s), 0);
        // Every step decodes positions 0 to 5 again. Without the clear, keys and values computed
        // under the previous step's adapter set would still be in the context.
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

// Every attention and feed-forward weight of the reference model.
std::vector<std::string> all_block_weights() {
    // Gives 2 * 7 = 14 names, grouped by layer and starting with blk.0.attn_q.weight. The layer
    // count is fixed here, so a model used with this list needs at least two layers.
    std::vector<std::string> out;
    for (int il = 0; il < 2; ++il) {
        for (const char * w : { "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down" }) {
            out.push_back("blk." + std::to_string(il) + "." + w + ".weight");
        }
    }
    return out;
}

// A context on four threads, where one token's products are single rows that several workers share.
context_ptr generation_context(vomba_model * model) {
    vomba_context_params p = test_params();
    // Both counts are set, so the context has four threads for single tokens and for larger
    // batches.
    p.n_threads       = 4;
    p.n_threads_batch = 4;
    // A failed init comes back as a null pointer, which the callers check before use.
    return context_ptr(vomba_init_from_model(model, p));
}

// The logits of prompt token t, decoded alone after the tokens before it.
std::vector<float> decode_token(vomba_context * ctx, size_t t) {
    // The position is given explicitly as t. The context must already hold tokens 0 to t - 1, so
    // calls go in order, starting from an empty memory.
    test_batch b({ { k_prompt[t], (int32_t) t } });
    EXPECT_EQ(vomba_decode(ctx, b.batch), 0);
    // Index -1 is the last row with logits, here the single row of a one-token batch.
    const float * l = vomba_get_logits_ith(ctx, -1);
    return std::vector<float>(l, l + vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(ctx))));
}

// Gives the same rows as decode_logits, one per prompt token, but builds them on the context's
// cached keys and values. The context must be empty at the start: for a second run on it, clear
// its memory first.
std::vector<std::vector<float>> decode_one_by_one(vomba_context * ctx) {
    std::vector<std::vector<float>> out;
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        out.push_back(decode_token(ctx, t));
    }
    return out;
}

// The reference is computed over the whole prompt at once, while the library sees one token per
// decode. Agreement on every row thus also covers the keys and values that adapted weights left in
// the cache for later tokens.
TEST(adapter_generation, one_token_at_a_time_matches_the_adapted_weights) {
    // the path of generation: single-row products, the adapter terms of sibling weights built together
    reference_model & rm = shared_model();
    const std::vector<std::string> all = all_block_weights();
    // The pairs have rank 4, so the third case has an effective scale of 0.25 * 32 / 4 = 2, while
    // the cases without alpha use the user scale as it is.
    const adapter_case cases[] = {
        { { all }, { 0.0f }, { 1.0f }, "scale 1: no scaling in the graph" },
        { { all }, { 0.0f }, { 0.5f }, "scale 0.5 on the rank-wide products" },
        { { all }, { 32.0f }, { 0.25f }, "alpha over rank times the user scale" },
        { { { "blk.0.attn_q.weight", "blk.1.ffn_up.weight" }, { "blk.0.attn_q.weight", "blk.0.attn_v.weight", "blk.1.ffn_up.weight" } },
          { 0.0f, 0.0f }, { 1.0f, -0.7f }, "two adapters with their own scales on some siblings only" },
    };
    for (const adapter_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<vomba_adapter_lora *> adapters;
        std::map<std::string, std::vector<double>> deltas;
        for (size_t i = 0; i < c.weights.size(); ++i) {
            tiny_lora l("vomba");
            l.alpha = c.alphas[i];
            for (size_t w = 0; w < c.weights[i].size(); ++w) {
                // The first adapter's seeds run from 50 to at most 63 for the 14 weights, and the
                // second's start at 70, so the ranges do not overlap.
                l.pair(rm.file, c.weights[i][w], 4, 50u + 20u * (uint32_t) i + (uint32_t) w);
            }
            vomba_adapter_lora * a = load(l, rm.model);
            ASSERT_NE(a, nullptr);
            adapters.push_back(a);
            // The deltas of both adapters go into the same map, so a weight that both adapt gets
            // the sum of their terms.
            l.add_deltas(c.scales[i], deltas);
        }
        const auto want = reference_forward(rm.file, deltas).logits(k_prompt);
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2);
        context_ptr ctx = generation_context(rm.model);
        ASSERT_NE(ctx, nullptr);
        std::vector<float> scales = c.scales;
        ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), adapters.data(), adapters.size(), scales.data()), 0);
        expect_close(decode_one_by_one(ctx.get()), want, c.why);
        // The context is still alive here and ends with the loop body. This relies on a freed
        // adapter leaving its contexts, as adapter_lifecycle checks.
        for (vomba_adapter_lora * a : adapters) {
            vomba_adapter_lora_free(a);
        }
    }
}

TEST(adapter_generation, a_wider_model_takes_the_terms_into_its_products) {
    // wide enough that a token's graph runs on four workers, where each adapted product computes its
    // term inside its own chunks, or on one: the logits stay those of the adapted weights
    tiny_model_spec spec = tiny_model_spec_reference();
    // 512 over 8 heads is 64 per head. With 4 key-value heads, keys and values are 4 * 64 = 256
    // wide, half the query's width, so sibling products differ in size.
    spec.n_embd    = 512;
    spec.n_head    = 8;
    spec.n_head_kv = 4;
    spec.n_ff      = 1536;
    // A local model, loaded once and used by all the cases. Only the adapter, the pool and the
    // context are made anew for each.
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    // on one worker each product's own driver runs, then its term and sum in one pass
    const struct { float scale; int threads; zarn_type type; const char * why; } cases[] = {
        { 1.0f, 4, ZARN_TYPE_F32, "scale 1: the middle products are the terms' m" },
        { -0.5f, 4, ZARN_TYPE_F32, "a negative scale on the middle products" },
        { -0.5f, 1, ZARN_TYPE_F32, "one worker" },
        { 0.05f, 4, ZARN_TYPE_F16, "f16 pairs (a small scale: the first half rounds x to f16): the chunks read f16 rows of the second half" },
        { 0.05f, 1, ZARN_TYPE_F16, "f16 pairs on one worker" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // a fresh pool: its first graph takes the default worker count, nothing measured yet
        zarn_threadpool_params tpp = zarn_threadpool_params_default(c.threads);
        zarn_threadpool * tp = zarn_threadpool_new(&tpp);
        ASSERT_NE(tp, nullptr);
        tiny_lora l("vomba");
        l.type = c.type;
        // Restarts for each case, so the 14 weights get the seeds 90 to 103 every time and the
        // cases differ in scale, type and thread count.
        uint32_t seed = 90;
        for (const std::string & w : all_block_weights()) {
            l.pair(rm.file, w, 16, seed++);
        }
        vomba_adapter_lora * a = load(l, rm.model);
        ASSERT_NE(a, nullptr);
        std::map<std::string, std::vector<double>> deltas;
        l.add_deltas(c.scale, deltas);
        const auto want = reference_forward(rm.file, deltas).logits(k_prompt);
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2);
        {
            // The inner block ends the context before the adapter and the pool are freed below.
            context_ptr ctx = generation_context(rm.model);
            ASSERT_NE(ctx, nullptr);
            // The same pool serves single tokens and batches, so whichever path a decode takes,
            // its schedule is found in tp.
            vomba_attach_threadpool(ctx.get(), tp, tp);
            // Replaces the four threads from generation_context. Without it the one-worker cases
            // would still ask for four.
            vomba_set_n_threads(ctx.get(), c.threads, c.threads);
            float scale = c.scale;
            ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &scale), 0);
            std::vector<std::vector<float>> got;
            int n_fused = 0;
            for (size_t t = 0; t < k_prompt.size(); ++t) {
                got.push_back(decode_token(ctx.get(), t));
                // Reads the pool's schedule after each decode, so the count adds up over the six
                // tokens. A fused term shows up in one of two forms: as a product with lora_add
                // set, or as a schedule item of its own kind.
                for (const zarn_row_product & rp : tp->sched.products) {
                    n_fused += rp.lora_add != nullptr;
                }
                for (const zarn_sched_item & item : tp->sched.items) {
                    n_fused += item.kind == ZARN_SCHED_LORA;
                }
            }
            expect_close(got, want, c.why);
            // seven adapted weights a layer on the first token at least (later ones may take one worker
            // on a busy machine, as the pool measures its steps); none with the CPU fusion switched off
            const char * off = std::getenv("ZARN_CPU_DISABLE_FUSION");
            // Only a value that atoi reads as 1 switches fusion off. An unset variable or "0"
            // leaves it on.
            const bool fusion_on = off == nullptr || std::atoi(off) != 1;
            // With four threads asked for but fewer than two usable CPUs, neither branch applies
            // and only the logits are checked.
            if (fusion_on && (c.threads == 1 || zarn_cpu_usable_cpus() >= 2)) {
                // For a model of two layers the lower bound is 7 * 2 = 14, one token's worth, and
                // the upper bound is 14 * 6 = 84, where every token is fused.
                EXPECT_GE(n_fused, (int) (7 * spec.n_layer));
                EXPECT_LE(n_fused, (int) (7 * spec.n_layer * k_prompt.size()));
            } else if (!fusion_on) {
                EXPECT_EQ(n_fused, 0);
            }
            // Detached while both still exist, so the context no longer refers to the pool when
            // the pool is freed.
            vomba_detach_threadpool(ctx.get());
        }
        vomba_adapter_lora_free(a);
        zarn_threadpool_free(tp);
    }
}

// Both contexts use the same loaded adapter, so its pairs are shared and the scale has to be kept
// per context. A scale stored in the adapter itself would make one of the two runs fail.
TEST(adapter_generation, contexts_with_their_own_scales_of_one_adapter) {
    // each context's graph carries its own scale, and a new scale reaches the next graph
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    for (const std::string & w : all_block_weights()) {
        l.pair(rm.file, w, 4, 77);
    }
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    auto adapted = [&](float s) {
        // A new map for each scale, as add_deltas adds to what is already there and the scales
        // would otherwise pile up.
        std::map<std::string, std::vector<double>> deltas;
        l.add_deltas(s, deltas);
        return reference_forward(rm.file, deltas).logits(k_prompt);
    };
    const auto want_half = adapted(0.5f), want_one = adapted(1.0f), want_neg = adapted(-1.5f);
    context_ptr c1 = generation_context(rm.model), c2 = generation_context(rm.model);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    float s1 = 0.5f, s2 = 1.0f;
    ASSERT_EQ(vomba_set_adapters_lora(c1.get(), &a, 1, &s1), 0);
    ASSERT_EQ(vomba_set_adapters_lora(c2.get(), &a, 1, &s2), 0);
    // the two decode in turns, token by token
    std::vector<std::vector<float>> got1, got2;
    // Taking turns puts a decode of one context between any two of the other, so a scale leaking
    // across would show from the second token on, or already in the second context's first.
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        got1.push_back(decode_token(c1.get(), t));
        got2.push_back(decode_token(c2.get(), t));
    }
    expect_close(got1, want_half, "first context at scale 0.5");
    expect_close(got2, want_one, "second context at scale 1");
    s1 = -1.5f;
    // Only the first context gets a new scale. It has already built graphs at 0.5, which must not
    // be used again.
    ASSERT_EQ(vomba_set_adapters_lora(c1.get(), &a, 1, &s1), 0);
    vomba_memory_clear(vomba_get_memory(c1.get()), true);
    expect_close(decode_one_by_one(c1.get()), want_neg, "first context switched to scale -1.5");
    vomba_memory_clear(vomba_get_memory(c2.get()), true);
    // No scale is set again for this context: it has to keep 1 although the adapter was given -1.5
    // elsewhere in between.
    expect_close(decode_one_by_one(c2.get()), want_one, "second context kept its scale");
    vomba_adapter_lora_free(a);
}

// Each rank runs twice against one reference, as a whole prompt and token by token, because the
// two take different paths through the f16 halves.
TEST(adapter_generation, an_f16_adapter_matches_its_values) {
    // pairs in f16; a batch widens second halves of small rank, one token reads them as they are
    reference_model & rm = shared_model();
    const struct { int64_t rank; const char * why; } cases[] = {
        { 4, "second half's rows shorter than a 16-value step" },
        { 16, "rows of one 16-value step: one token's term reduces sixteen f16 rows at once" },
        { 32, "rows as long as the f16 product's step: never widened" },
    };
    for (const auto & [rank, why] : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << rank << ": " << why);
        tiny_lora l("vomba");
        l.type = ZARN_TYPE_F16;
        // Restarts at 140 for each rank, so the 14 weights use the seeds 140 to 153.
        uint64_t seed = 140;
        for (const std::string & w : all_block_weights()) {
            l.pair(rm.file, w, rank, seed++);
        }
        vomba_adapter_lora * a = load(l, rm.model);
        ASSERT_NE(a, nullptr);
        std::map<std::string, std::vector<double>> deltas;
        l.add_deltas(0.05f, deltas);
        const auto want = reference_forward(rm.file, deltas).logits(k_prompt);
        // The scale of 0.05 is small, so this also makes sure that the adapter's effect stays far
        // above the comparison's tolerance.
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2);
        expect_close(decode_logits(rm.model, { a }, { 0.05f }), want, "prompt");
        context_ptr ctx = generation_context(rm.model);
        ASSERT_NE(ctx, nullptr);
        float s = 0.05f;
        ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &s), 0);
        expect_close(decode_one_by_one(ctx.get()), want, "one token at a time");
        vomba_adapter_lora_free(a);
    }
}

TEST(adapter_generation, expert_weights_take_a_pair_per_expert) {
    // the routed products add each chosen expert's own term, for a prompt and one token at a time
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "qwen3moe");
    tiny_model_spec_qwen3moe(spec, 4, 2);
    // The expert weights need a model of this architecture, so the test loads its own instead of
    // using the shared one.
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    // In the last case the pairs' rank of 4 gives an effective scale of -0.75 * 8 / 4 = -1.5. The
    // others have no alpha and use their scale directly.
    const struct { float alpha, scale; bool attention; const char * why; } cases[] = {
        { 0.0f, 1.0f, false, "scale 1 on the three expert weights" },
        { 0.0f, 0.5f, true, "scale 0.5, the attention weights adapted too" },
        { 8.0f, -0.75f, false, "alpha over rank times a negative user scale" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // The architecture written into the file must match the model's, or the load is refused,
        // as adapter_bad_file shows.
        tiny_lora l("qwen3moe");
        l.alpha = c.alpha;
        // Runs on across both layers: three pairs a layer use the seeds 90 to 95, and five with
        // the attention weights use 90 to 99, so no two pairs share a seed.
        uint64_t seed = 90;
        for (int il = 0; il < 2; ++il) {
            const std::string b = "blk." + std::to_string(il) + ".";
            for (const char * w : { "ffn_gate_exps", "ffn_up_exps", "ffn_down_exps" }) {
                l.pair(rm.file, b + w + ".weight", 4, seed++);
            }
            if (c.attention) {
                for (const char * w : { "attn_q", "attn_v" }) {
                    l.pair(rm.file, b + w + ".weight", 4, seed++);
                }
            }
        }
        vomba_adapter_lora * a = load(l, rm.model);
        ASSERT_NE(a, nullptr);
        std::map<std::string, std::vector<double>> deltas;
        l.add_deltas(c.scale, deltas);
        const auto want = reference_forward(rm.file, deltas).logits(k_prompt);
        EXPECT_GT(ref_change(want, rm.ref.logits(k_prompt)), 1e-2);
        expect_close(decode_logits(rm.model, { a }, { c.scale }), want, std::string(c.why) + ", prompt");
        context_ptr ctx = generation_context(rm.model);
        ASSERT_NE(ctx, nullptr);
        float s = c.scale;
        ASSERT_EQ(vomba_set_adapters_lora(ctx.get(), &a, 1, &s), 0);
        expect_close(decode_one_by_one(ctx.get()), want, std::string(c.why) + ", one token at a time");
        vomba_adapter_lora_free(a);
    }
}

TEST(adapter_metadata, keys_values_and_invocation_tokens) {
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    l.alpha = 16.0f;
    l.invocation_tokens = { 5, 6, 7 };
    // extra is a hook for entries beyond those tiny_lora writes from its own fields.
    l.extra = [](vorf_builder & vb) { vb.set_str("adapter.lora.task_name", "summarise"); };
    l.pair(rm.file, "blk.0.attn_q.weight", 2, 3);
    vomba_adapter_lora * a = load(l, rm.model);
    ASSERT_NE(a, nullptr);
    char buf[64];
    // The result is the length of the value without the terminating zero: "summarise" has 9
    // characters.
    EXPECT_EQ(vomba_adapter_meta_val_str(a, "adapter.lora.task_name", buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "summarise");
    // An unknown key gives -1 and also empties the buffer, which still held the previous value, so
    // a caller that ignores the result does not see stale text.
    EXPECT_EQ(vomba_adapter_meta_val_str(a, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    // every non-array key is listed, the token array is not
    EXPECT_EQ(vomba_adapter_meta_count(a), 5);
    // With five keys the valid indices are 0 to 4, so 5 is the first one out of range. It is
    // reported like an unknown key, with -1 and an empty string.
    EXPECT_EQ(vomba_adapter_meta_key_by_index(a, 5, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    // Fatal on a mismatch, because the lines below read three tokens through a bare pointer.
    ASSERT_EQ(vomba_adapter_get_alora_n_invocation_tokens(a), 3u);
    const vomba_token * tok = vomba_adapter_get_alora_invocation_tokens(a);
    EXPECT_EQ(std::vector<vomba_token>(tok, tok + 3), (std::vector<vomba_token>{ 5, 6, 7 }));
    // Asking a null adapter for its count is allowed and gives 0.
    EXPECT_EQ(vomba_adapter_get_alora_n_invocation_tokens(nullptr), 0u);
    vomba_adapter_lora_free(a);
}

// make changes a tiny_lora that already holds one good pair. message is the text expected right
// after the fixed log prefix and is searched for as a substring, so it may be just the start of
// the full reason.
struct bad_file_case {
    std::function<void(tiny_lora &, const tiny_model &)> make;
    const char * message;
    const char * why;
};

void PrintTo(const bad_file_case & c, std::ostream * os) {
    *os << c.why;
}

// Each row changes one thing about a loadable adapter. The added tensors use names other than the
// good pair's blk.1.attn_q.weight, so they do not clash with it. Shapes list the row length first:
// for a plain weight lora_a is { inputs, rank } and lora_b is { rank, outputs }.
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
              // The shapes would fit an attention weight of this model, so the layer number 9
              // alone causes the refusal.
              vb.tensor_f32("blk.9.attn_q.weight.lora_a", { 64, 4 }).tensor_f32("blk.9.attn_q.weight.lora_b", { 4, 64 });
          };
      },
      "LoRA tensor 'blk.9.attn_q.weight' does not exist in base model", "a weight the model lacks" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              // lora_a takes 32 inputs where the weight has 64. The ranks agree at 4, so it is the
              // comparison with the model's weight that fails.
              vb.tensor_f32("blk.0.attn_q.weight.lora_a", { 32, 4 }).tensor_f32("blk.0.attn_q.weight.lora_b", { 4, 64 });
          };
      },
      "tensor 'blk.0.attn_q.weight' has incorrect shape", "a pair for a narrower model" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              // Both outer sizes are the right 64, but lora_a has rank 4 and lora_b rank 8, so the
              // halves cannot be multiplied.
              vb.tensor_f32("blk.0.attn_q.weight.lora_a", { 64, 4 }).tensor_f32("blk.0.attn_q.weight.lora_b", { 8, 64 });
          };
      },
      "lora_a tensor is not transposed", "halves of different ranks" },
    { [](tiny_lora & l, const tiny_model &) { l.pair_shaped("blk.0.attn_q.weight", 64, 64, 4, 3, 2); },
      "tensor 'blk.0.attn_q.weight' has incorrect shape", "a pair per expert for a plain weight" },
    { [](tiny_lora & l, const tiny_model &) {
          l.extra = [](vorf_builder & vb) {
              // For the embedding both halves have the rank first, 4 against 8 here. The mismatch
              // is reported as a wrong shape and not with the transposition message of plain
              // weights.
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
              // The values themselves would be valid tokens. The element type alone is refused,
              // with no conversion from signed to unsigned.
              vb.set_arr("adapter.alora.invocation_tokens", VORF_TYPE_INT32, std::vector<int32_t>{ 1, 2 });
          };
      },
      "invalid vorf element type for adapter.alora.invocation_tokens", "signed invocation tokens" },
};

class adapter_bad_file : public ::testing::TestWithParam<bad_file_case> {};

// Checks the reason as well as the null result, since a file refused for some other cause would
// otherwise pass too.
TEST_P(adapter_bad_file, fails_with_the_reason_and_leaves_nothing) {
    const bad_file_case & c = GetParam();
    reference_model & rm = shared_model();
    tiny_lora l("vomba");
    // A good pair goes in first, so the file would load without the change that make applies next.
    l.pair(rm.file, "blk.1.attn_q.weight", 4, 2);
    c.make(l, rm.file);
    // Has to exist before the load, because the reason is only reported through the log.
    log_capture logs;
    vomba_adapter_lora * a = load(l, rm.model);
    EXPECT_EQ(a, nullptr) << c.why;
    EXPECT_NE(logs.text.find(std::string("vomba_adapter_lora_init: failed to apply lora adapter: ") + c.message),
              std::string::npos)
        << c.why << "\n" << logs.text;
    // The pointer is null when the load was refused as expected, so this also covers freeing null.
    vomba_adapter_lora_free(a);
}

INSTANTIATE_TEST_SUITE_P(lora, adapter_bad_file, ::testing::ValuesIn(k_bad_files));

// A norm tensor has neither half's suffix, yet it is skipped, unlike output.weight.lora_c in
// k_bad_files, which makes the load fail.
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
    // One row of n_embd values per layer, laid end to end. The fixed seed makes the values the
    // same on every run.
    return random_values(n_layers * n_embd, seed, -0.5f, 0.5f);
}

TEST(control_vector, layer_directions_match_the_reference) {
    reference_model & rm = shared_model();
    const int64_t n_embd = vomba_model_n_embd(rm.model);
    const int32_t n_layer = vomba_model_n_layer(rm.model);
    // The ranges below and the single direction are written for two layers, with indices 0 and 1.
    ASSERT_EQ(n_layer, 2);
    // one direction (for layer 1), as the file holds them from layer 1 on
    const std::vector<float> data = directions(1, n_embd, 4);
    // start and end are both inclusive, so { 1, 1 } covers one layer. The end may be one past the
    // last layer, which is why { 0, 2 } is accepted here.
    const struct { int32_t start, end; bool applied; const char * why; } cases[] = {
        { 1, 1, true,  "the one layer that takes a direction" },
        { 0, 2, true,  "a range from 0 to one past the last: layer 0 never takes one" },
        { 0, 0, false, "only layer 0: nothing is added" },
    };
    for (const auto & c : cases) {
        context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
        // The length counts floats, not layers: one direction gives n_embd.
        ASSERT_EQ(vomba_set_adapter_cvec(ctx.get(), data.data(), data.size(), (int32_t) n_embd, c.start, c.end), 0) << c.why;
        reference_forward ref(rm.file);
        if (c.applied) {
            // The outer index is the layer. The empty vector leaves layer 0 without a direction
            // and the second entry belongs to layer 1.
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

// Each case starts from a working vector on layer 1 and then makes one more call. The logits show
// whether that vector is still in force after a refusal, or gone after null data.
TEST(control_vector, refused_settings_and_switching_off) {
    reference_model & rm = shared_model();
    const int32_t n_embd = vomba_model_n_embd(rm.model);
    const std::vector<float> data = directions(1, n_embd, 8);
    // rc is the expected result: -1 for a refusal, 0 for success. Null data succeeds even with a
    // start and end of -1, so the range is not held against it.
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
        // After a refusal the vector set first must still apply, so the reference gets the same
        // direction. In the one case that succeeds, the vector is off and the plain reference is
        // right.
        if (c.rc != 0) {
            ref.set_layer_directions({ {}, std::vector<double>(data.begin(), data.end()) });
        }
        const auto want = ref.logits(k_prompt);
        // The last token is enough here: its row depends on every earlier token through attention.
        const auto [diff, mag] = row_diff(vomba_get_logits_ith(ctx.get(), (int32_t) k_prompt.size() - 1), want.back());
        EXPECT_LE(diff, 1e-4 * mag) << c.why;
    }
}

} // namespace
