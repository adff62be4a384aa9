// The tiny reference model with its weights on the recording Metal device: the scheduler splits each
// decode graph between that device and the CPU, and the logits are the CPU's.
#include "fixtures/context-fixture.h"

#include "zarn-backend.h"
#include "zarn-metal/zarn-metal-impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// before anything asks the backend registry: the recording device is listed as a GPU
const bool k_fake_device = (setenv("ZARN_METAL_FAKE", "1", 1), true);

const std::vector<int32_t> k_prompt = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5 };

struct model_case {
    zarn_type   type;
    double      tol;
    const char * why;
};

const model_case k_model_cases[] = {
    { ZARN_TYPE_F32,  1e-4, "f32 weights: matrix-vector and matrix-matrix kernels" },
    { ZARN_TYPE_F16,  1e-2, "f16 weights" },
    { ZARN_TYPE_Q8_0, 5e-2, "q8_0 weights" },
    { ZARN_TYPE_Q4_0, 5e-2, "q4_0 weights" },
};

TEST(metal_model, split_decode_gives_the_reference_logits) {
    ASSERT_TRUE(k_fake_device);
    zarn_backend_dev_t dev = zarn_backend_dev_by_name("MTL0");
    ASSERT_NE(dev, nullptr) << "the recording device is registered";
    EXPECT_EQ(zarn_backend_dev_type(dev), ZARN_BACKEND_DEVICE_TYPE_GPU);
    zarn_mtl_device * mtl = zarn_backend_metal_dev_ctx(dev)->mtl_device;
    for (const model_case & c : k_model_cases) {
        SCOPED_TRACE(c.why);
        reference_model m(c.type);
        ASSERT_NE(m.model, nullptr);
        const auto want = m.ref.logits(k_prompt);
        vomba_context_params p = test_params();
        context_ptr ctx(vomba_init_from_model(m.model, p));
        ASSERT_NE(ctx, nullptr);
        zarn_mtl_device_take_log(mtl);

        // the prompt in one decode (matrix-matrix products), then one more token (matrix-vector)
        test_batch b(seq_tokens(k_prompt));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        for (size_t t = 0; t < k_prompt.size(); ++t) {
            const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            const auto [diff, scale] = row_diff(l, want[t]);
            EXPECT_LE(diff, c.tol * scale) << "prompt row " << t;
        }
        std::vector<int32_t> longer = k_prompt;
        longer.push_back(33);
        const auto want2 = m.ref.logits(longer);
        test_batch b2(seq_tokens({ 33 }, (int32_t) k_prompt.size()));
        ASSERT_EQ(vomba_decode(ctx.get(), b2.batch), 0);
        const auto [diff, scale] = row_diff(vomba_get_logits_ith(ctx.get(), -1), want2.back());
        EXPECT_LE(diff, c.tol * scale) << "single step";

        std::set<std::string> kernels;
        for (const zarn_mtl_dispatch & d : zarn_mtl_device_take_log(mtl)) {
            kernels.insert(d.pipeline.substr(0, d.pipeline.find('_', 11)));
        }
        EXPECT_TRUE(kernels.count("kernel_mul_mv") || kernels.count("kernel_mul_mm")) << "products ran on the device";
        EXPECT_GE(kernels.size(), 3u) << "several operator families ran on the device";
    }
}

} // namespace
