// The tensor-parallel split mode: the tiny reference model spread over two CPU members of a meta
// device decodes to the logits of the same model on one device, and the load and context refuse
// what the mode cannot run.

#include "fixtures/context-fixture.h"

#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<int32_t> k_prompt = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5 };
constexpr int32_t k_n_vocab = 256;

zarn_backend_dev_t cpu_dev() {
    return zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
}

// Split mode 3 over the CPU device given twice, with the given split weights (none: even shares).
vomba_model_params split_params(zarn_backend_dev_t * devs, const float * weights) {
    vomba_model_params mp = vomba_model_default_params();
    mp.split_mode   = VOMBA_SPLIT_MODE_TENSOR;
    mp.devices      = devs;
    mp.tensor_split = weights;
    return mp;
}

vomba_context_params fa_params() {
    vomba_context_params p = test_params(64);
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
    return p;
}

// The logits of every prompt token in one decode, then of single steps continuing it.
std::vector<std::vector<float>> decode_rows(vomba_model * model, const vomba_context_params & p) {
    std::vector<std::vector<float>> rows;
    context_ptr ctx(vomba_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return rows;
    }
    test_batch b(seq_tokens(k_prompt));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
        EXPECT_NE(l, nullptr);
        rows.emplace_back(l ? std::vector<float>(l, l + k_n_vocab) : std::vector<float>(k_n_vocab, NAN));
    }
    const int32_t steps[] = { 9, 250, 33 };
    int32_t pos = (int32_t) k_prompt.size();
    for (int32_t tok : steps) {
        test_batch s(seq_tokens({ tok }, pos++));
        EXPECT_EQ(vomba_decode(ctx.get(), s.batch), 0);
        const float * l = vomba_get_logits_ith(ctx.get(), -1);
        EXPECT_NE(l, nullptr);
        rows.emplace_back(l ? std::vector<float>(l, l + k_n_vocab) : std::vector<float>(k_n_vocab, NAN));
    }
    return rows;
}

} // namespace

TEST(context_split, two_members_give_the_single_device_logits) {
    reference_model & plain = shared_model();
    const std::vector<std::vector<float>> want = decode_rows(plain.model, fa_params());

    struct weight_case {
        std::vector<float> weights;
        const char *       why;
    };
    const weight_case cases[] = {
        { {},         "no weights: even shares" },
        { { 1, 1 },   "equal weights" },
        { { 3, 1 },   "three quarters on the first member" },
        { { 1, 3 },   "three quarters on the second member" },
    };
    for (const weight_case & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_backend_dev_t devs[3] = { cpu_dev(), cpu_dev(), nullptr };
        std::vector<float> weights(16, 0.0f);
        std::copy(c.weights.begin(), c.weights.end(), weights.begin());
        reference_model split(tiny_model_spec_reference(), split_params(devs, c.weights.empty() ? nullptr : weights.data()));
        ASSERT_NE(split.model, nullptr);
        const std::vector<std::vector<float>> got = decode_rows(split.model, fa_params());
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < got.size(); ++r) {
            // the members add their halves of the inner sums in another order than one device does
            const auto [diff, scale] = row_diff(got[r].data(), std::vector<double>(want[r].begin(), want[r].end()));
            EXPECT_LE(diff, 1e-5 * scale) << "row " << r;
        }
    }
}
