// Projector files through the encoder runtime: each encoder family against the kit's double-precision
// reference, the loader's refusals, and truncated files.

#include "clip.h"
#include "reference-forward.h"
#include "tiny-projector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// Every line of the multimodal library's log while it lives.
struct clip_log_capture {
    std::string       text;
    zarn_log_callback prev    = nullptr;
    void *            prev_ud = nullptr;
    clip_log_capture() {
        clip_log_get(&prev, &prev_ud);
        clip_log_set([](zarn_log_level, const char * t, void * ud) { ((clip_log_capture *) ud)->text += t; }, this);
    }
    ~clip_log_capture() { clip_log_set(prev, prev_ud); }
};

std::string temp_path(const std::string & tag) {
    return testing::TempDir() + "mtmd-" + tag + "-" + std::to_string(getpid()) + ".vorf";
}

clip_context_params cpu_params() {
    clip_context_params p;
    p.use_gpu = false;
    return p;
}

struct encoder_case {
    const char * proj;
    std::function<void(tiny_projector_spec &)> tweak;
    const char * why;
};

const encoder_case k_encoder_cases[] = {
    { "gemma3", nullptr, "average pool of 2 x 2 patches, RMS norm, transposed input projection" },
    { "idefics3", nullptr, "pixel shuffle then one projection" },
    { "phi4", [](tiny_projector_spec & s) { s.use_gelu = false; }, "GELU-quick encoder, two-layer GELU projector" },
    { "lfm2", [](tiny_projector_spec & s) { s.pre_ln = true; }, "pre-norm, pixel shuffle, layer norm, two-layer projector" },
    { "janus_pro", [](tiny_projector_spec & s) { s.post_ln = false; }, "no post-norm; projector with the encoder's activation" },
    { "mlp", [](tiny_projector_spec & s) { s.class_embd = true; s.n_layer = 3; },
      "class token leads; the last layer is skipped without a feature list" },
    { "mlp", [](tiny_projector_spec & s) { s.n_layer = 3; s.feature_layers = { 0, 2, 3 }; },
      "feature layers 0, 2 and the post-normed output stacked three wide" },
    { "mlp_norm", [](tiny_projector_spec & s) { s.class_embd = true; }, "mm.3 present: the normed MLP" },
    { "ldp", [](tiny_projector_spec & s) { s.patch_size = 2; s.image_size = 48; },
      "two mobile blocks: depthwise, channel norms, hard-swish, squeeze-excitation, one token per position" },
    { "ldpv2", [](tiny_projector_spec & s) { s.class_embd = true; s.patch_size = 2; s.image_size = 48; },
      "24 x 24 patches: MLP, 2 x 2 average pool, depthwise convolution with a residual" },
    { "adapter", [](tiny_projector_spec & s) { s.image_size = 64; },
      "every layer, strided convolution, SwiGLU and begin/end rows" },
    { "pixtral", nullptr, "RMS norms, gated FFN, 2-D rotation, patch merger and row breaks" },
    { "lightonocr", [](tiny_projector_spec & s) { s.image_size = 48; }, "as pixtral without breaks, 3 x 3 merged grid" },
    { "vomba4", [](tiny_projector_spec & s) { s.class_embd = true; }, "trailing class token, rotation from 1, pixel shuffle" },
    { "resampler", [](tiny_projector_spec & s) { s.n_mmproj = 256; s.image_size = 40; },
      "bucketed positions, 8 learned queries over the patches in two heads of 128" },
    { "minicpmv4_6", nullptr, "merge 2: no in-encoder merger, a final 2 x 2 merger with GELU-erf" },
    { "minicpmv4_6", [](tiny_projector_spec & s) { s.n_merge = 4; s.image_size = 64; },
      "merge 4: window attention and down-sampling after block 0, then the final merger" },
    { "paddleocr", [](tiny_projector_spec & s) { s.use_gelu = false; }, "four-section vision rotation, norm, shuffle, projector" },
    { "gemma3", [](tiny_projector_spec & s) { s.type = ZARN_TYPE_F16; }, "half-precision matrices" },
};

std::vector<float> random_image(int nx, int ny, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float>                    v((size_t) nx * ny * 3);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

TEST(mtmd_encoder, families_match_reference) {
    for (const encoder_case & c : k_encoder_cases) {
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        tiny_projector_spec spec;
        spec.proj = c.proj;
        if (c.tweak) {
            c.tweak(spec);
        }
        tiny_projector p(spec);
        const std::string path = temp_path(c.proj);
        ASSERT_TRUE(p.write(path));
        clip_log_capture log;
        clip_init_result r = clip_init(path.c_str(), cpu_params());
        ASSERT_NE(r.ctx_v, nullptr) << log.text;
        EXPECT_EQ(r.ctx_a, nullptr);

        clip_image_f32 img;
        img.nx = img.ny = (int) spec.image_size;
        img.buf         = random_image(img.nx, img.ny, 7);
        const int n_tok = clip_n_output_tokens(r.ctx_v, img);
        const int width = clip_n_mmproj_embd(r.ctx_v);
        EXPECT_EQ(width, (int) spec.n_mmproj);
        std::vector<float> out((size_t) n_tok * width);
        ASSERT_TRUE(clip_image_encode(r.ctx_v, 2, img, out)) << log.text;

        reference_encoder ref(p);
        const auto        want = ref.encode(img.buf, img.nx, img.ny);
        ASSERT_EQ((int) want.size(), n_tok);
        double scale = 0.0;
        for (const auto & row : want) {
            for (double v : row) {
                scale = std::max(scale, std::fabs(v));
            }
        }
        // f32 sums over widths below 200 are good to 1e-5; the activations' half-precision tables can
        // flip one unit of 2^-11 of an input, which the later layers carry into the output
        const double tol = (spec.type == ZARN_TYPE_F16 ? 2e-2 : 5e-3) * (1.0 + scale);
        double       worst = 0.0;
        for (int t = 0; t < n_tok; t++) {
            for (int e = 0; e < width; e++) {
                worst = std::max(worst, std::fabs(out[(size_t) t * width + e] - want[t][e]));
            }
        }
        EXPECT_LE(worst, tol) << "scale " << scale;
        clip_free(r.ctx_v);
        std::remove(path.c_str());
    }
}

} // namespace

namespace {

struct refusal_case {
    std::function<void(tiny_projector_spec &)> tweak;
    const char * message; // part of the one error line
    const char * why;
};

const refusal_case k_refusal_cases[] = {
    { [](tiny_projector_spec & s) { s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "clip.projector_type", "Gemma3"); }; },
      "unknown projector type: Gemma3", "names compare exactly" },
    { [](tiny_projector_spec & s) { s.skip = [](const std::string & n) { return n == "v.blk.1.attn_out.weight"; }; },
      "unable to find tensor v.blk.1.attn_out.weight", "a required block weight is missing" },
    { [](tiny_projector_spec & s) { s.skip = [](const std::string & n) { return n == "mm.soft_emb_norm.weight"; }; },
      "unable to find tensor mm.soft_emb_norm.weight", "a required projector weight is missing" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "clip.projector_type", "qwen2vl_merger"); };
      },
      "not supported by this build", "a known type without an encoder here is refused, not guessed at" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) {
              const float two[2] = { 0.5f, 0.5f };
              vorf_set_arr_data(c, "clip.vision.image_std", VORF_TYPE_FLOAT32, two, 2);
          };
      },
      "image_mean/image_std arrays must have at least 3 elements, got 3 and 2", "short normalisation arrays" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_bool(c, "clip.use_silu", true); };
      },
      "both use_gelu and use_silu are set to true", "two activations" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.block_count", 3000000000u); };
      },
      "value 3000000000 for key 'clip.vision.block_count' exceeds INT32_MAX", "no wrap to a negative count" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_i32(c, "clip.vision.block_count", 2); };
      },
      "key 'clip.vision.block_count' has type i32", "a count stored with another type ends the load, not the process" },
    { [](tiny_projector_spec & s) { s.n_head = 5; }, "n_embd (32) is not a multiple of n_head (5)",
      "heads that do not split the width" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.projector.scale_factor", 0); };
      },
      "n_merge (0) must be greater than 0", "a zero merge factor" },
};

TEST(mtmd_encoder, bad_files_are_refused_with_a_message) {
    for (const refusal_case & c : k_refusal_cases) {
        SCOPED_TRACE(c.why);
        tiny_projector_spec spec;
        c.tweak(spec);
        tiny_projector p(spec);
        const std::string path = temp_path("refuse");
        ASSERT_TRUE(p.write(path));
        clip_log_capture log;
        clip_init_result r = clip_init(path.c_str(), cpu_params());
        EXPECT_EQ(r.ctx_v, nullptr);
        EXPECT_NE(log.text.find("clip_init: failed to load model"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find(c.message), std::string::npos) << log.text;
        clip_free(r.ctx_v);
        std::remove(path.c_str());
    }
}

TEST(mtmd_encoder, truncated_tensor_data_fails_to_load) {
    tiny_projector       p(tiny_projector_spec{});
    std::vector<uint8_t> bytes = p.bytes();
    // cut inside the last tensor, inside the first half of the data, and one byte short
    for (size_t cut : { (size_t) 1, bytes.size() / 4, (size_t) 64 }) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << " bytes");
        const std::string path = temp_path("trunc");
        {
            std::ofstream f(path, std::ios::binary);
            f.write((const char *) bytes.data(), (std::streamsize) (bytes.size() - cut));
        }
        clip_log_capture log;
        clip_init_result r = clip_init(path.c_str(), cpu_params());
        EXPECT_EQ(r.ctx_v, nullptr);
        EXPECT_NE(log.text.find("clip_init: failed to load model"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("past end of file"), std::string::npos) << log.text;
        clip_free(r.ctx_v);
        std::remove(path.c_str());
    }
}

TEST(mtmd_encoder, capabilities_and_queries) {
    tiny_projector_spec spec;
    spec.proj = "pixtral";
    tiny_projector p(spec);
    const std::string path = temp_path("cap");
    ASSERT_TRUE(p.write(path));
    EXPECT_EQ(clip_get_cap(path.c_str()), 1);
    clip_log_capture log;
    clip_init_result r = clip_init(path.c_str(), cpu_params());
    ASSERT_NE(r.ctx_v, nullptr) << log.text;
    EXPECT_NE(log.text.find("clip_ctx: CLIP using CPU backend"), std::string::npos);
    EXPECT_TRUE(clip_has_vision_encoder(r.ctx_v));
    EXPECT_FALSE(clip_has_audio_encoder(r.ctx_v));
    EXPECT_EQ(clip_get_projector_type(r.ctx_v), PROJECTOR_TYPE_PIXTRAL);
    EXPECT_EQ(clip_model_n_temporal_merge(r.ctx_v), 1);
    EXPECT_FALSE(clip_support_batch(r.ctx_v));
    clip_image_f32 img;
    img.nx = img.ny = 32;
    // 4 x 4 patches merged 2 x 2: two rows of two, one break between them
    EXPECT_EQ(clip_n_output_tokens(r.ctx_v, img), 5);
    EXPECT_EQ(clip_n_output_tokens_y(r.ctx_v, img), 1);
    // a placeholder image can be counted but never encoded
    std::vector<float> out;
    EXPECT_THROW(clip_image_encode(r.ctx_v, 1, img, out), clip_input_error);
    // an image whose patch grid the projector cannot take fails the call, not the process
    img.buf.assign((size_t) 32 * 32 * 3, 0.1f);
    clip_image_f32_batch two;
    two.entries = { img, img };
    EXPECT_FALSE(clip_image_batch_encode(r.ctx_v, 1, two, out));
    clip_free(r.ctx_v);
    std::remove(path.c_str());
}

} // namespace
