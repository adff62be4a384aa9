// Generation end to end: a tiny vomba model decodes a prompt and greedy sampling picks each next token
// from the context's logits; the tokens must be the ones the scalar reference predicts.

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/sampling-common.h"
#include "vomba-sampler.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Owns a model file, the model loaded from it and a context. If a step of the constructor fails,
// the later pointers stay null, so a test has only to check ctx before use.
struct loaded {
    std::string     path;
    vomba_model *   model = nullptr;
    vomba_context * ctx   = nullptr;

    explicit loaded(const tiny_model & m) {
        // The process id and the object's address keep names apart, both between test processes
        // running side by side and between two objects alive at once, as in the test with and
        // without a chain.
        path = (std::filesystem::temp_directory_path() /
                ("vomba-test-generate-" + std::to_string(getpid()) + "-" +
                 std::to_string((uintptr_t) this) + ".vorf"))
                   .string();
        if (!m.write(path)) {
            return;
        }
        model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
        if (!model) {
            return;
        }
        vomba_context_params cp = vomba_context_default_params();
        // Each run needs far less than this: the longest prompt is 5 tokens and at most 12 are
        // generated, so 17 positions suffice and any prompt fits in one batch.
        cp.n_ctx           = 256;
        cp.n_batch         = 64;
        cp.n_ubatch        = 64;
        cp.n_threads       = 2;
        cp.n_threads_batch = 2;
        ctx = vomba_init_from_model(model, cp);
    }
    ~loaded() {
        // The context is built on the model, so it goes first; the file is removed last.
        vomba_free(ctx);
        vomba_model_free(model);
        std::filesystem::remove(path);
    }
    // A copy would free the same model and context a second time and remove the same file.
    loaded(const loaded &) = delete;
    loaded & operator=(const loaded &) = delete;
};

// Decodes the prompt, then picks n_predict tokens with smpl, decoding each before the next.
std::vector<vomba_token> generate(vomba_context * ctx, vomba_sampler * smpl, std::vector<vomba_token> prompt,
                                  int n_predict) {
    std::vector<vomba_token> out;
    if (vomba_decode(ctx, vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())) != 0) {
        ADD_FAILURE() << "prompt decode failed";
        return out;
    }
    for (int i = 0; i < n_predict; ++i) {
        // Index -1 asks for the last output of the latest decode, so each token has to be decoded
        // before the next call. The first pass reads the logits the prompt left.
        vomba_token t = vomba_sampler_sample(smpl, ctx, -1);
        out.push_back(t);
        // The batch refers to t itself, which stays alive until the decode returns. The last token
        // is decoded too, although nothing is sampled after it.
        if (vomba_decode(ctx, vomba_batch_get_one(&t, 1)) != 0) {
            ADD_FAILURE() << "decode of generated token " << i << " failed";
            break;
        }
    }
    return out;
}

} // namespace

TEST(sampling_generate, greedy_tokens_match_the_reference) {
    struct gen_case {
        zarn_type                type;
        std::vector<vomba_token> prompt;
        const char *             why;
    };
    const gen_case cases[] = {
        { ZARN_TYPE_F32, { 1, 7, 42, 3, 100 }, "f32 weights" },
        { ZARN_TYPE_F32, { 200 },              "a one-token prompt" },
        { ZARN_TYPE_F16, { 5, 9, 250, 17 },    "f16 weights" },
    };
    const int n_predict = 12;
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        tiny_model m(tiny_model_spec_reference(tc.type));
        // The reference computes its tokens from the same tiny model in memory, while the context
        // reads it back from the file, so a fault in writing or loading would also show up as
        // differing tokens.
        const std::vector<int32_t> expected = reference_forward(m).greedy(tc.prompt, n_predict);

        // Each case gets a new context, as the tokens of an earlier case would otherwise come
        // before this prompt.
        loaded l(m);
        ASSERT_NE(l.ctx, nullptr);
        sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
        vomba_sampler_chain_add(chain.get(), vomba_sampler_init_greedy());
        EXPECT_EQ(generate(l.ctx, chain.get(), tc.prompt, n_predict), expected);
    }
}

// A sampler outside a chain samples through a buffer of its own; the chain's is reused; both accept.
TEST(sampling_generate, sampling_call_with_and_without_chain) {
    tiny_model m(tiny_model_spec_reference(ZARN_TYPE_F32));
    const std::vector<vomba_token> prompt = { 3, 1, 4, 1, 5 };
    const std::vector<int32_t> expected = reference_forward(m).greedy(prompt, 6);

    loaded l(m);
    ASSERT_NE(l.ctx, nullptr);
    sampler_ptr greedy(vomba_sampler_init_greedy());
    EXPECT_EQ(generate(l.ctx, greedy.get(), prompt, 6), expected);

    // A second context makes the chain start from an empty history too; the first already holds
    // the prompt and six generated tokens.
    loaded l2(m);
    ASSERT_NE(l2.ctx, nullptr);
    vomba_sampler_chain_params params = vomba_sampler_chain_default_params();
    params.no_perf = false;
    sampler_ptr chain(vomba_sampler_chain_init(params));
    vomba_sampler_chain_add(chain.get(), vomba_sampler_init_top_k(5));
    vomba_sampler_chain_add(chain.get(), vomba_sampler_init_greedy());
    EXPECT_EQ(generate(l2.ctx, chain.get(), prompt, 6), expected) << "top-k keeps the best one";
    // generate never calls accept, so a count of 6 shows that the sampling call accepts each token
    // by itself.
    EXPECT_EQ(vomba_perf_sampler(chain.get()).n_sample, 6) << "each sampled token was accepted";
    // The buffer keeps all 256 vocabulary entries although top-k leaves 5 candidates: the array
    // over it is narrowed, not the buffer.
    EXPECT_EQ(((vomba_sampler_chain *) chain->ctx)->cur.size(), (size_t) 256) << "the chain's buffer holds the row";
}

// Misuse that once stopped the process now gives no token (and a log line).
TEST(sampling_generate, sampling_call_misuse) {
    struct misuse_case {
        const char * why;
        int32_t      idx;
        bool         picker;
    };
    // The batch has three tokens, so there is no output 7. In the second case top-k only narrows
    // the candidates, and without greedy after it nothing is selected.
    const misuse_case cases[] = {
        { "an output the batch does not have", 7, true },
        { "a chain whose members pick nothing", -1, false },
    };
    tiny_model m(tiny_model_spec_reference(ZARN_TYPE_F32));
    loaded l(m);
    ASSERT_NE(l.ctx, nullptr);
    std::vector<vomba_token> prompt = { 1, 2, 3 };
    ASSERT_EQ(vomba_decode(l.ctx, vomba_batch_get_one(prompt.data(), 3)), 0);
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        // Runs in a child process so that a stop would not take the whole test program down. The
        // child calls abort itself when it gets a real token, which the parent then sees as a
        // failure.
        const abort_result r = run_in_child([&] {
            sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
            vomba_sampler_chain_add(chain.get(), vomba_sampler_init_top_k(3));
            if (tc.picker) {
                vomba_sampler_chain_add(chain.get(), vomba_sampler_init_greedy());
            }
            if (vomba_sampler_sample(chain.get(), l.ctx, tc.idx) != VOMBA_TOKEN_NULL) {
                abort();
            }
        });
        EXPECT_TRUE(r.exited);
        EXPECT_FALSE(r.aborted);
        // The error text has to name the sampling call, so a silent null token is not enough.
        EXPECT_NE(r.err.find("vomba_sampler_sample: "), std::string::npos) << r.err;
    }
}
