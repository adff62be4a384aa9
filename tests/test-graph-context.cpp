// The vomba architectures through the public interface: greedy generation equals the scalar
// reference's argmax step by step, and the embedding variant returns the reference hidden states.

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"

#include "vomba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed load or context creation reaches
// vomba_model_free or vomba_free with nothing. In both tests the context lives inside the case
// loop and the model outside it, so a context is released before the model it was made from.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
struct context_deleter {
    void operator()(vomba_context * c) const { vomba_free(c); }
};
using model_ptr   = std::unique_ptr<vomba_model, model_deleter>;
using context_ptr = std::unique_ptr<vomba_context, context_deleter>;

// Goes through a real file, so the path-based loader is exercised too. The process id in the name
// keeps test processes running at the same time from overwriting each other's model. A failed
// write gives a null pointer, which the callers assert on.
model_ptr load(const tiny_model & m, const char * name) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-graph-ctx-" + std::to_string(getpid()) + "-" + name)).string();
    if (!m.write(path)) {
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    // Runs whether or not the load succeeded, so a failing case leaves no file behind.
    std::remove(path.c_str());
    return model;
}

vomba_context_params ctx_params() {
    vomba_context_params p = vomba_context_default_params();
    // The longest run here is 16 prompt tokens plus 16 generated ones, 32 positions, and each
    // prompt fits a single batch of 64.
    p.n_ctx           = 256;
    p.n_batch         = 64;
    p.n_ubatch        = 64;
    p.n_threads       = 1;
    p.n_threads_batch = 1;
    return p;
}

// The strict comparison gives a tie to the lowest index: { 1, 3, 3 } returns 1.
int32_t argmax(const float * row, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (row[i] > row[best]) {
            best = i;
        }
    }
    return best;
}

} // namespace

struct greedy_case {
    bool         flash;
    zarn_type    type_kv;
    const char * why;
};

TEST(vomba_context, greedy_generation_follows_the_reference) {
    tiny_model m(tiny_model_spec_reference());
    model_ptr model = load(m, "greedy.vorf");
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);

    std::vector<int32_t> prompt;
    for (int i = 0; i < 16; ++i) {
        // Stays within the 256 ids that argmax scans below: i = 6 gives 253, i = 7 wraps from 294
        // to 38. Since 41 is odd, the 16 ids are distinct.
        prompt.push_back((i * 41 + 7) % 256);
    }
    const int n_gen = 16;
    const std::vector<int32_t> want = ref.greedy(prompt, n_gen);

    // f32 caches keep the engine within about 1e-6 of the reference, far below the gaps between the
    // two largest logits of these random weights
    const greedy_case cases[] = {
        { false, ZARN_TYPE_F32, "matrix attention" },
        { true,  ZARN_TYPE_F32, "fused attention" },
    };
    for (const greedy_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = ctx_params();
        p.flash_attn_type = c.flash ? VOMBA_FLASH_ATTN_TYPE_ENABLED : VOMBA_FLASH_ATTN_TYPE_DISABLED;
        p.type_k = c.type_kv;
        p.type_v = c.type_kv;
        // A fresh context per case starts with empty caches, so the second attention path cannot
        // reuse what the first one stored.
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);

        std::vector<int32_t> toks = prompt;
        std::vector<int32_t> got;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        // Each pass picks a token from the logits of the decode before it, the first pass from the
        // prompt's last position. The engine is fed its own choice, not the reference's, so one
        // wrong token also changes the inputs of the later steps. The logits after the final
        // decode go unread; that call is checked for its status alone.
        for (int i = 0; i < n_gen; ++i) {
            const float * logits = vomba_get_logits_ith(ctx.get(), -1);
            ASSERT_NE(logits, nullptr);
            int32_t next = argmax(logits, 256);
            got.push_back(next);
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
        }
        EXPECT_EQ(got, want);
    }
}

struct embed_ctx_case {
    enum vomba_attention_type attention;
    enum vomba_pooling_type   pooling;
    bool                      flash;
    double                    tol; // relative to the largest value; fused attention casts K and V to f16
    const char *              why;
};

TEST(vomba_context, embedding_variant_returns_the_reference_states) {
    tiny_model m(tiny_model_spec_reference(ZARN_TYPE_F32, "vomba-embed"));
    model_ptr model = load(m, "embed.vorf");
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    std::vector<int32_t> toks = { 3, 1, 4, 1, 5, 9, 2, 6, 5, 3 };

    const embed_ctx_case cases[] = {
        { VOMBA_ATTENTION_TYPE_NON_CAUSAL, VOMBA_POOLING_TYPE_NONE, false, 1e-5, "every token sees every token" },
        { VOMBA_ATTENTION_TYPE_CAUSAL,     VOMBA_POOLING_TYPE_NONE, false, 1e-5, "causal attention" },
        { VOMBA_ATTENTION_TYPE_NON_CAUSAL, VOMBA_POOLING_TYPE_MEAN, false, 1e-5, "mean over the sequence" },
        { VOMBA_ATTENTION_TYPE_NON_CAUSAL, VOMBA_POOLING_TYPE_NONE, true,  2e-3, "fused attention" },
    };
    for (const embed_ctx_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = ctx_params();
        p.embeddings     = true;
        p.attention_type = c.attention;
        p.pooling_type   = c.pooling;
        p.flash_attn_type = c.flash ? VOMBA_FLASH_ATTN_TYPE_ENABLED : VOMBA_FLASH_ATTN_TYPE_DISABLED;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);

        // The reference takes the same causal flag as the context, so both use the same mask. It
        // returns one f64 row per token.
        const auto want = ref.embeddings(toks, c.attention == VOMBA_ATTENTION_TYPE_CAUSAL);
        const size_t n_embd = want[0].size();
        std::vector<std::vector<double>> rows;
        std::vector<const float *> got;
        // Without pooling the comparison is token by token, indexed by position in the batch; with
        // the mean there is one row, fetched by sequence id.
        if (c.pooling == VOMBA_POOLING_TYPE_NONE) {
            rows = want;
            for (size_t t = 0; t < toks.size(); ++t) {
                got.push_back(vomba_get_embeddings_ith(ctx.get(), (int32_t) t));
            }
        } else {
            std::vector<double> mean(n_embd, 0.0);
            for (const auto & w : want) {
                for (size_t i = 0; i < n_embd; ++i) {
                    // Dividing each term gives the same mean as dividing the sum: with ten tokens,
                    // each row adds a tenth of itself.
                    mean[i] += w[i] / (double) want.size();
                }
            }
            rows = { mean };
            got.push_back(vomba_get_embeddings_seq(ctx.get(), 0));
        }
        for (size_t r = 0; r < rows.size(); ++r) {
            ASSERT_NE(got[r], nullptr) << "row " << r;
            // The error is judged against the row's largest magnitude, not element by element, so
            // entries near zero do not demand impossible precision. With a largest value of 2, the
            // 1e-5 cases allow 2e-5 and the fused case 4e-3.
            double diff = 0.0, scale = 0.0;
            for (size_t i = 0; i < n_embd; ++i) {
                diff  = std::max(diff, std::fabs((double) got[r][i] - rows[r][i]));
                scale = std::max(scale, std::fabs(rows[r][i]));
            }
            EXPECT_LT(diff, c.tol * scale) << "row " << r;
        }
    }
}
