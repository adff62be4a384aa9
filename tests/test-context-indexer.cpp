// The sparse-attention indexer's two score paths: the fused operator and its decomposition into
// products, ReLU, head weights and a sum give the same scores, choices and logits.

#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"
#include "fixtures/tiny-model.h"

#include "vomba-context.h"
#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

// The last values each named node of a decode held, for the names of interest.
struct node_capture {
    std::vector<std::string>                   prefixes;
    std::map<std::string, std::vector<float>>  f32;
    std::map<std::string, std::vector<int32_t>> i32;
    int                                        decomposed = 0; // nodes only the decomposed path has

    static bool eval(zarn_tensor * t, bool ask, void * user) {
        auto * self = static_cast<node_capture *>(user);
        const std::string name = zarn_get_name(t);
        if (name.rfind("indexer_kq-", 0) == 0 && !ask) {
            self->decomposed++;
        }
        bool wanted = name.rfind("indexer_kq-", 0) == 0;
        for (const std::string & p : self->prefixes) {
            wanted = wanted || name.rfind(p, 0) == 0;
        }
        if (ask || !wanted) {
            return ask ? wanted : true;
        }
        const size_t n = (size_t) zarn_nelements(t);
        if (t->type == ZARN_TYPE_F32 && zarn_is_contiguous(t)) {
            std::vector<float> v(n);
            zarn_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
            self->f32[name] = v;
        } else if (t->type == ZARN_TYPE_I32) {
            std::vector<int32_t> v(n);
            zarn_backend_tensor_get(t, v.data(), 0, n * sizeof(int32_t));
            self->i32[name] = v;
        }
        return true;
    }
};

} // namespace

TEST(context_indexer, fused_and_decomposed_scores_agree) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek32");
    tiny_model_spec_deepseek32(spec);
    tiny_model m(spec);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-indexer-" + std::to_string(getpid()) + ".vorf")).string();
    ASSERT_TRUE(m.write(path));
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);

    struct path_case {
        bool         fused;
        const char * why;
    };
    const path_case cases[] = {
        { true, "one lightning-indexer node per layer" },
        { false, "products of the cached keys and the query heads, ReLU, weights, a sum over heads, the mask" },
    };
    std::vector<int32_t> prompt = { 7, 48, 25, 2, 43, 20, 61, 38, 15, 56, 33, 10 };
    node_capture caps[2];
    std::vector<float> logits[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].why);
        caps[i].prefixes = { "indexer_score-", "top_k-" };
        vomba_context_params p = test_params();
        p.cb_eval           = node_capture::eval;
        p.cb_eval_user_data = &caps[i];
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(ctx->get_cparams().lid_fused) << "the CPU backend runs the fused operator";
        // the settled choice, taken the other way for the decomposed path
        const_cast<vomba_cparams &>(ctx->get_cparams()).lid_fused = cases[i].fused;
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        EXPECT_EQ(caps[i].decomposed > 0, !cases[i].fused);
        const float * l = vomba_get_logits_ith(ctx.get(), -1);
        logits[i].assign(l, l + spec.n_vocab);
    }
    for (int il = 0; il < 3; ++il) {
        const std::string s = "indexer_score-" + std::to_string(il), k = "top_k-" + std::to_string(il);
        ASSERT_EQ(caps[0].f32.count(s), 1u) << s;
        ASSERT_EQ(caps[1].f32.count(s), 1u) << s;
        const std::vector<float> & a = caps[0].f32[s], & b = caps[1].f32[s];
        ASSERT_EQ(a.size(), b.size());
        for (size_t j = 0; j < a.size(); ++j) {
            if (std::isinf(a[j])) {
                EXPECT_EQ(a[j], b[j]) << s << " " << j;
            } else {
                EXPECT_NEAR(a[j], b[j], 1e-5 * (1.0 + std::fabs(a[j]))) << s << " " << j;
            }
        }
        EXPECT_EQ(caps[0].i32[k].size(), caps[1].i32[k].size()) << k;
    }
    for (size_t i = 0; i < logits[0].size(); ++i) {
        EXPECT_NEAR(logits[0][i], logits[1][i], 1e-5) << "logit " << i;
    }
}
