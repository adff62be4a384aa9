// The sparse-attention indexer's two score paths (the fused operator and its decomposition into
// products, ReLU, head weights and a sum) and the attention over its choice with and without flash
// attention.

#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"
#include "fixtures/tiny-model.h"

#include "vomba-context.h"
#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Against the fused indexer without flash attention: the decomposed scores, and flash attention over
// the sparse mask cast to half precision, give the same choices and masks, and the same scores and
// logits within the rounding of each form.
TEST(context_indexer, score_paths_and_attention_forms_agree) {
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
        bool         flash;
        double       score_tol; // relative, with 1 added
        double       logit_tol; // relative to the largest logit
        const char * why;
    };
    const path_case cases[] = {
        { true, false, 0.0, 0.0, "the base: one lightning-indexer node per layer, the plain attention" },
        { false, false, 1e-5, 1e-5,
          "products of the cached keys and the query heads, ReLU, weights, a sum over heads, the mask" },
        // the layers after the first read inputs the half-precision keys of the layers before rounded
        { true, true, 1e-3, 5e-3, "flash attention: the sparse mask built in f32 and cast, the keys in half precision" },
    };
    const std::vector<int32_t> prompt = { 7, 48, 25, 2, 43, 20, 61, 38, 15, 56, 33, 10 };
    node_capture base;
    std::vector<float> base_logits;
    for (const path_case & c : cases) {
        SCOPED_TRACE(c.why);
        node_capture cap;
        cap.prefixes = { "indexer_score-", "top_k-", "attn_sparse_mask-" };
        vomba_context_params p = test_params();
        p.flash_attn_type   = c.flash ? VOMBA_FLASH_ATTN_TYPE_ENABLED : VOMBA_FLASH_ATTN_TYPE_DISABLED;
        p.cb_eval           = node_capture::eval;
        p.cb_eval_user_data = &cap;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(ctx->get_cparams().lid_fused) << "the CPU backend runs the fused operator";
        // the settled choice, taken the other way for the decomposed path
        const_cast<vomba_cparams &>(ctx->get_cparams()).lid_fused = c.fused;
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        EXPECT_EQ(cap.decomposed > 0, !c.fused);
        const float * l = vomba_get_logits_ith(ctx.get(), -1);
        const std::vector<float> logits(l, l + spec.n_vocab);
        if (base_logits.empty()) {
            base        = cap;
            base_logits = logits;
            continue;
        }
        for (int il = 0; il < 3; ++il) {
            const std::string s = "indexer_score-" + std::to_string(il), k = "top_k-" + std::to_string(il);
            const std::string sm = "attn_sparse_mask-" + std::to_string(il);
            ASSERT_EQ(cap.f32.count(s), 1u) << s;
            const std::vector<float> & a = base.f32[s], & b = cap.f32[s];
            ASSERT_EQ(a.size(), b.size()) << s;
            for (size_t j = 0; j < a.size(); ++j) {
                if (std::isinf(a[j])) {
                    EXPECT_EQ(a[j], b[j]) << s << " " << j;
                } else {
                    EXPECT_NEAR(a[j], b[j], c.score_tol * (1.0 + std::fabs(a[j]))) << s << " " << j;
                }
            }
            EXPECT_EQ(cap.i32[k], base.i32[k]) << k;
            ASSERT_EQ(cap.f32.count(sm), 1u) << sm;
            EXPECT_EQ(cap.f32[sm], base.f32[sm]) << sm;
        }
        double scale = 1.0;
        for (float v : base_logits) {
            scale = std::max(scale, (double) std::fabs(v));
        }
        for (size_t i = 0; i < logits.size(); ++i) {
            EXPECT_NEAR(logits[i], base_logits[i], c.logit_tol * scale) << "logit " << i;
        }
    }
}
