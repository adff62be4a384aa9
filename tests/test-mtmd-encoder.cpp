// Projector files through the encoder runtime: each encoder family against the kit's double-precision
// reference, the loader's refusals, and truncated files.

#include "clip.h"
#include "reference-forward.h"
#include "tiny-projector.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// Every line of the multimodal library's log while it lives.
struct clip_log_capture {
    // Message fragments are appended exactly as they arrive, with no separator added, so a test
    // can look for a substring that spans two callback calls.
    std::string       text;
    // The callback and user data that were active before this object. Putting both back on
    // destruction lets captures nest, provided they are destroyed in the reverse order of their
    // creation.
    zarn_log_callback prev    = nullptr;
    void *            prev_ud = nullptr;
    clip_log_capture() {
        // The old callback has to be read before the new one is set. In the other order `prev`
        // would name this object's own lambda, and the destructor would reinstall a callback
        // pointing at a dead object.
        clip_log_get(&prev, &prev_ud);
        // The lambda captures nothing so that it converts to a plain function pointer; `this`
        // travels as the user data instead. The object must therefore stay at one address while it
        // is installed.
        clip_log_set([](zarn_log_level, const char * t, void * ud) { ((clip_log_capture *) ud)->text += t; }, this);
    }
    ~clip_log_capture() { clip_log_set(prev, prev_ud); }
};

// The process id keeps test processes running side by side from sharing a file. Within one process
// the same tag gives the same path, so two live projectors need different tags, while loops may
// reuse a tag because each iteration removes its file before the next one writes.
std::string encoder_temp_path(const std::string & tag) {
    return testing::TempDir() + "mtmd-" + tag + "-" + std::to_string(getpid()) + ".vorf";
}

// Keeps the runs on the CPU whatever hardware the machine has; the other parameters stay at the
// library's defaults. The token limit cases start from this and change one field.
clip_context_params cpu_params() {
    clip_context_params p;
    p.use_gpu = false;
    return p;
}

// A tiny projector written to a temporary file and loaded with the log captured; the contexts are
// freed and the file removed when it goes.
struct loaded_projector {
    // Member order matters here. `log` is constructed before the constructor body calls clip_init,
    // so it holds the load messages, and it is destroyed after the destructor body, so it is still
    // installed while the contexts are freed. `p` stays alive because the tests build the
    // reference encoder from it after loading.
    tiny_projector   p;
    std::string      path;
    // Stays false when the temporary file could not be written, in which case clip_init is not
    // called. Tests assert it first, so that a full or read-only temp directory is not mistaken
    // for a refused file.
    bool             written = false;
    clip_log_capture log;
    clip_init_result r;

    loaded_projector(const tiny_projector_spec & spec, const std::string & tag,
                     const clip_context_params & cp = cpu_params()) :
        p(spec),
        path(encoder_temp_path(tag)) {
        // The file is complete on disk before the library opens it by path; nothing is handed over
        // in memory, so the writer and the loader are both part of what a test exercises.
        written = p.write(path);
        if (written) {
            r = clip_init(path.c_str(), cp);
        }
    }

    // Runs for refused loads too, where the tests expect both context pointers to be null. The
    // contexts go before the file they were loaded from is removed.
    ~loaded_projector() {
        clip_free(r.ctx_v);
        clip_free(r.ctx_a);
        std::remove(path.c_str());
    }
};

// The spec of a projector family with a case's changes.
tiny_projector_spec spec_of(const char * proj, const std::function<void(tiny_projector_spec &)> & tweak) {
    tiny_projector_spec spec;
    spec.proj = proj;
    // A `nullptr` in a table row becomes an empty std::function, which tests false here. Calling
    // it without this check would throw std::bad_function_call.
    if (tweak) {
        tweak(spec);
    }
    return spec;
}

// One row of the comparison test. The last three fields have defaults, so most rows give just the
// family, the tweak and the reason; a row that needs `newline` has to spell out `image_ny` and
// `overview` before it.
struct encoder_case {
    const char * proj;
    std::function<void(tiny_projector_spec &)> tweak;
    const char * why;
    int  image_ny = 0;     // 0: square
    bool overview = false; // the deepseekocr global view
    bool newline  = false; // the granite4_vision newline row
};

// A family appears more than once where a setting selects another path through its graph. Image
// sizes are chosen per row so that the patch grid divides by the merge or pooling factor: with
// 8-pixel patches, 48 pixels give 6 x 6 patches, which a merge of 3 turns into 2 x 2.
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
    { "qwen2vl_merger", nullptr, "two frame kernels on one image, 2 x 2 block order, four-section vision rotation" },
    { "qwen2.5vl_merger", [](tiny_projector_spec & s) { s.image_size = 64; s.n_wa_pattern = 2; s.window_size = 32; },
      "RMS norms, gated FFN; layer 0 inside 2 x 2-block windows, layer 1 full, rows back in image order" },
    { "qwen2.5vl_merger", [](tiny_projector_spec & s) { s.image_size = 64; s.n_wa_pattern = 3; s.window_size = 48; s.n_layer = 3; },
      "3 x 3-block windows over a 4 x 4 block grid leave partial windows at the right and bottom" },
    { "qwen2.5vl_merger", [](tiny_projector_spec & s) { s.n_wa_pattern = 0; }, "a period of 0: no windows at all" },
    { "qwen3vl_merger", [](tiny_projector_spec & s) { s.image_size = 48; s.deepstack_layers = { 0, 1 }; },
      "fused QKV, learned positions in block order, two deepstack rows after the merger" },
    { "internvl", [](tiny_projector_spec & s) { s.class_embd = true; }, "class token after the patches, shuffle, normed projector" },
    { "internvl", [](tiny_projector_spec & s) { s.class_embd = true; s.n_merge = 1; s.pre_ln = true; },
      "a shuffle factor of 1 keeps every patch" },
    { "kimivl", nullptr, "2-D rotation column first, shuffle, per-patch norm, two-layer projector" },
    { "glm4v", nullptr, "normed two-kernel embedding, RMS blocks, block convolution, gated projector" },
    { "step3vl", [](tiny_projector_spec & s) { s.image_size = 64; s.n_merge = 4; },
      "column-first rotation, two padded stride-2 convolutions from 8 x 8 to 2 x 2, one projection" },
    { "minimax_m3", [](tiny_projector_spec & s) { s.n_head = 2; },
      "heads of 16 in thirds: 4 kept, 4 turned by the row, 8 of which 4 turned by the column; block merger" },
    { "exaone4_5", [](tiny_projector_spec & s) { s.image_size = 64; s.n_wa_pattern = 2; s.window_size = 32; s.n_head_kv = 2; },
      "fused QKV over two key/value heads, windowed layer 0, full layer 1, rows back in image order" },
    { "exaone4_5", [](tiny_projector_spec & s) { s.post_ln = false; }, "no windows; the closing RMS norm without a weight" },
    { "youtuvl", [](tiny_projector_spec & s) { s.image_size = 64; s.window_size = 32; s.wa_layers = { 1 }; },
      "patches cut as rows without a convolution, layer 0 windowed, layer 1 full, RMS-normed merger" },
    { "youtuvl", [](tiny_projector_spec & s) { s.window_size = 32; }, "no full-attention list: no windows" },
    { "gemma4uv", [](tiny_projector_spec & s) { s.n_layer = 0; s.patch_size = 4; s.n_merge = 3; s.image_size = 48; },
      "no blocks: patches of 4 x 3 = 12 pixels, three norms around the column and row tables, RMS-normed projection" },
    { "kimik25", nullptr, "a stored 3-D table on the image's grid, used unchanged; column-first rotation" },
    { "dots_ocr", [](tiny_projector_spec & s) { s.post_ln = false; },
      "RMS blocks with raster four-section rotation, the projector's closing norm, GELU-erf merger" },
    { "kimivl", [](tiny_projector_spec & s) { s.image_size = 48; s.n_merge = 3; }, "a 6 x 6 grid merged 3 x 3" },
    { "cogvlm", [](tiny_projector_spec & s) { s.class_embd = true; s.post_ln = false; },
      "post-norm blocks on a fused QKV, class token dropped, SwiGLU projector between begin and end rows" },
    { "nemotron_v2_vl", [](tiny_projector_spec & s) { s.class_embd = true; s.n_class_tokens = 3; },
      "three leading class tokens without positions, dropped before the squared-ReLU merger" },
    { "mimovl", [](tiny_projector_spec & s) { s.n_head_kv = 2; s.window_size = 3; },
      "grouped heads; a band of 3 with sinks in block order, then over the blocks column by column, rows again before the merger" },
    { "mimovl", [](tiny_projector_spec & s) {
          // 48 pixels at 8 per patch make 6 x 6 patches, or 3 x 3 blocks of 2 x 2. `wa_modes`
          // needs one entry per layer, hence four for `n_layer` 4: 0 works in row order, 1 in
          // column order and -1 is full attention, so the order changes before layer 1 and again
          // before layer 3.
          s.image_size = 48; s.n_layer = 4; s.wa_modes = { 0, 1, 1, -1 }; s.window_size = 5; s.n_head_kv = 4;
      },
      "a 3 x 3 block grid: to columns before layer 1, back to rows before the full layer 3" },
    { "hunyuanvl", nullptr, "2 x 2 convolution merger, a newline after each of two rows, begin and end rows: 8 tokens" },
    { "hunyuanvl", [](tiny_projector_spec & s) { s.image_size = 48; s.n_merge = 3; s.pre_ln = true; },
      "a 6 x 6 grid merged 3 x 3 by the convolution, pre-norm, the stored table resampled" },
    { "gemma4v", nullptr, "column and row tables, split NeoX rotation, 2 x 2 average pool, standardisation, clamped products" },
    { "gemma4v", [](tiny_projector_spec & s) { s.image_size = 48; s.n_merge = 3; s.use_gelu = false; },
      "a 6 x 6 grid pooled 3 x 3, GELU-quick gate" },
    { "gemma4v", [](tiny_projector_spec & s) {
          // `skip` returns true for a tensor that is to be left out of the file. Here the bias is
          // still stored while its scale is not, which has to load and encode without the
          // standardisation step, unlike the skipped tensors in the refusal table.
          s.clamp_bounds = false;
          s.skip         = [](const std::string & n) { return n == "v.std_scale"; };
      },
      "no clamp bounds; a bias without a scale skips the standardisation" },
    { "yasa2", [](tiny_projector_spec & s) { s.patch_size = 4; },
      "an 8 x 8 grid: a block, a 2 x 2 down-sampling to 4 x 4, a block, position rows; no pooling below 8" },
    { "yasa2", [](tiny_projector_spec & s) { s.patch_size = 2; s.image_size = 68; },
      "a 34 x 34 grid down to 17 x 17, pooled with kernel 2 to 8 x 8" },
    { "deepseekocr", [](tiny_projector_spec & s) { s.image_size = 128; s.window_size = 3; s.post_ln = false; },
      "overview: SAM windows of 3 over a padded 8 x 8 grid and a global block, neck to 2 x 2, CLIP, rows, separator",
      0, true },
    { "deepseekocr", [](tiny_projector_spec & s) { s.image_size = 128; s.window_size = 4; s.pre_ln = true; },
      "two stacked tiles: SAM per tile, rows of both tiles side by side, a newline after each", 256 },
    { "deepseekocr", [](tiny_projector_spec & s) {
          // With a width of 128 and the `image_ny` of 256 below, the image holds two tiles.
          // `resized_tables` stores position tables for other grid sizes, so the encoder has to
          // interpolate them before use.
          s.image_size = 128; s.window_size = 3; s.resized_tables = true; s.post_ln = false;
      },
      "tables of other sizes: the SAM and CLIP grids resampled bicubically, the relative rows linearly", 256 },
    { "deepseekocr2", [](tiny_projector_spec & s) {
          // 768 pixels come down to 12 cells a side, 64 pixels each, which gives the 144 cells;
          // the 128-pixel deepseekocr rows reach 2 x 2 by the same ratio.
          s.image_size = 768; s.window_size = 16; s.n_head_kv = 2;
      },
      "144 SAM cells and 144 learned queries through the causal-query decoder, separator after the overview", 0, true },
    { "granite4_vision", [](tiny_projector_spec & s) {
          // Each feature layer is paired with the spatial offset at the same index, so the two
          // lists must have equal length. Offset -1 asks for pooled queries, and 1 picks patch 1
          // of each 2 x 2 block, counted row by row. The output is two projector widths wide.
          s.n_embd = 64; s.image_size = 64; s.feature_layers = { 0, 1 }; s.spatial_offsets = { -1, 1 };
      },
      "two query-former blocks side by side: pooled queries on layer 0, the second patch of each block on layer 1" },
    { "granite4_vision", [](tiny_projector_spec & s) {
          // 48 pixels make 6 x 6 patches, so a window side of 6 covers the grid once. The query
          // side of 3 is half of that, as a non-negative spatial offset requires: one query for
          // each 2 x 2 block.
          s.n_embd = 128; s.n_layer = 1; s.image_size = 48; s.window_side = 6; s.query_side = 3;
          // Offset 2 counts row by row inside a 2 x 2 block, so it is row 1, column 0. Layer 0 is
          // the last valid index here because `n_layer` is 1.
          s.feature_layers = { 0 }; s.spatial_offsets = { 2 };
      },
      "heads of 64 twice, one window of 6 x 6 patches, the lower-left patch of each block, then the newline row",
      0, false, true },
    { "gemma3nv", nullptr,
      "stem, edge residuals, inverted residuals with a layer scale, multi-query attention over down-sampled keys, "
      "the last two stages fused at 4 x 4" },
};

// Fills nx * ny * 3 values in [-1, 1) from a fixed seed, so a failing case repeats on the same
// standard library. Tests do not depend on the exact numbers, because the encoder and the
// reference are given the same buffer.
std::vector<float> random_image(int nx, int ny, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // The cast comes first so that the whole product is computed in size_t rather than in int.
    std::vector<float>                    v((size_t) nx * ny * 3);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// Each case builds a tiny projector, loads it through the file, encodes one random image and
// compares every output value with the double-precision reference. The tolerance grows with the
// size of the reference values.
TEST(mtmd_encoder, families_match_reference) {
    for (const encoder_case & c : k_encoder_cases) {
        // All cases share one loop, so the trace is what tells a reader of a failure which family
        // and which variant it came from.
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        const tiny_projector_spec spec = spec_of(c.proj, c.tweak);
        loaded_projector lp(spec, c.proj);
        // ASSERT leaves the whole test function, not just this iteration: the cases after a failed
        // write or load do not run. The EXPECT checks record a failure and let the loop go on.
        ASSERT_TRUE(lp.written);
        ASSERT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
        EXPECT_EQ(lp.r.ctx_a, nullptr);

        clip_image_f32 img;
        img.nx          = (int) spec.image_size;
        img.ny          = c.image_ny > 0 ? c.image_ny : img.nx;
        // The overview and newline flags are set before the token count is asked for, since they
        // belong to the image that is counted. The same two flags are passed to the reference
        // below, and the two sides must agree on them or the row counts differ.
        img.is_overview       = c.overview;
        img.add_image_newline = c.newline;
        img.buf         = random_image(img.nx, img.ny, 7);
        // The library's own count sizes the output buffer. It is checked further down against the
        // number of rows the reference makes, so a wrong formula shows up as a count mismatch
        // before values are compared.
        const int n_tok = clip_n_output_tokens(lp.r.ctx_v, img);
        const int width = clip_n_mmproj_embd(lp.r.ctx_v);
        // How many projector widths sit side by side in one output token. granite4_vision has one
        // per feature layer, so { 0, 1 } gives 2. Elsewhere it is the main row plus the deepstack
        // rows, so qwen3vl with { 0, 1 } gives 3. Feature layers of the `mlp` family widen the
        // projector's input, not its output, and do not count. std::string makes the comparison
        // one of text, not of pointers.
        const size_t n_stacked = c.proj == std::string("granite4_vision") ? spec.feature_layers.size() : 1 + spec.deepstack_layers.size();
        EXPECT_EQ(width, (int) (spec.n_mmproj * n_stacked));
        std::vector<float> out((size_t) n_tok * width);
        ASSERT_TRUE(clip_image_encode(lp.r.ctx_v, 2, img, out)) << lp.log.text;

        // The reference works from the projector in memory, not from the file. A tensor written,
        // named or read wrongly therefore shows up as a difference in the output, as an error in
        // the graph would.
        reference_encoder ref(lp.p);
        const auto        want = ref.encode(img.buf, img.nx, img.ny, c.overview, c.newline);
        // This has to be an ASSERT, because the comparison loop indexes `want` with token numbers
        // taken from the library's count.
        ASSERT_EQ((int) want.size(), n_tok);
        // Largest magnitude in the reference output. It comes from the reference rather than from
        // the encoder, so a wildly wrong encoder result cannot widen its own tolerance.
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
                // `out` is flat with one token after another, so value e of token t is at t *
                // width + e; with a width of 32, value 5 of token 2 is at 69. The difference is
                // taken in double.
                worst = std::max(worst, std::fabs(out[(size_t) t * width + e] - want[t][e]));
            }
        }
        EXPECT_LE(worst, tol) << "scale " << scale;
    }
}

} // namespace

namespace {

// One file that must not load. There is no field for the family: a row starts from the default
// spec and sets `proj` in its tweak when it needs another one. The tweak is called without a null
// check, so every row must supply one.
struct refusal_case {
    std::function<void(tiny_projector_spec &)> tweak;
    // Compared as a literal substring of the captured log, so rewording a loader message or
    // renaming a variable inside a checked condition means changing the row here too.
    const char * message; // part of the one error line
    const char * why;
};

// Rows break a file in one of three ways: a spec field changes what is generated, `skip` drops one
// tensor by its exact name, and `extra_kv` edits the metadata alone. Rows that overwrite or remove
// a key count on the hook running after the usual keys have been set.
const refusal_case k_refusal_cases[] = {
    { [](tiny_projector_spec & s) { s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "clip.projector_type", "Gemma3"); }; },
      "unknown projector type: Gemma3", "names compare exactly" },
    { [](tiny_projector_spec & s) { s.skip = [](const std::string & n) { return n == "v.blk.1.attn_out.weight"; }; },
      "unable to find tensor v.blk.1.attn_out.weight", "a required block weight is missing" },
    { [](tiny_projector_spec & s) { s.skip = [](const std::string & n) { return n == "mm.soft_emb_norm.weight"; }; },
      "unable to find tensor mm.soft_emb_norm.weight", "a required projector weight is missing" },
    { [](tiny_projector_spec & s) {
          s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "clip.projector_type", "gemma3na"); };
      },
      "not supported by this build", "a known type without a vision encoder is refused, not guessed at" },
    { [](tiny_projector_spec & s) {
          // Only the deviation array is shortened. The mean keeps its three values, which is why
          // the message reports 3 and 2.
          s.extra_kv = [](vorf_context * c) {
              const float two[2] = { 0.5f, 0.5f };
              vorf_set_arr_data(c, "clip.vision.image_std", VORF_TYPE_FLOAT32, two, 2);
          };
      },
      "image_mean/image_std arrays must have at least 3 elements, got 3 and 2", "short normalisation arrays" },
    { [](tiny_projector_spec & s) {
          // Only the second flag is written here. The expected message relies on the default spec
          // having stored use_gelu as true already, so changing that default would turn this into
          // a valid file.
          s.extra_kv = [](vorf_context * c) { vorf_set_val_bool(c, "clip.use_silu", true); };
      },
      "both use_gelu and use_silu are set to true", "two activations" },
    { [](tiny_projector_spec & s) { s.proj = "qwen2a", s.n_mel = 300; }, "n_mel_bins (300) must be in range [1, 256]",
      "an audio encoder with more mel rows than a spectrogram makes" },
    { [](tiny_projector_spec & s) { s.proj = "ultravox", s.stack_factor = 0; }, "proj_stack_factor > 0",
      "a stacking projector without a factor" },
    { [](tiny_projector_spec & s) {
          // The warm-up segment of 3000 frames passes a stride-2 convolution and needs 1500
          // positions, against the 100 stored. The fault is found when the warm-up graph is built,
          // not while tensors are read.
          s.proj = "qwen2a", s.n_audio_pos = 100;
      },
      "model.position_embeddings->ne[1] >= n_pos", "fewer positions than a 3000-frame segment: refused at warm-up" },
    { [](tiny_projector_spec & s) {
          // The value fits the u32 it is stored in but not an int32, whose maximum is 2147483647.
          // Converted without a check it would become -1294967296.
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.block_count", 3000000000u); };
      },
      "value 3000000000 for key 'clip.vision.block_count' exceeds INT32_MAX", "no wrap to a negative count" },
    { [](tiny_projector_spec & s) {
          // A count of 2 would be fine in itself; just the stored type, i32 in place of u32, is
          // wrong. That keeps the row from passing for some other reason.
          s.extra_kv = [](vorf_context * c) { vorf_set_val_i32(c, "clip.vision.block_count", 2); };
      },
      "key 'clip.vision.block_count' has type i32", "a count stored with another type ends the load, not the process" },
    { [](tiny_projector_spec & s) { s.n_head = 5; }, "n_embd (32) is not a multiple of n_head (5)",
      "heads that do not split the width" },
    { [](tiny_projector_spec & s) {
          // Written through the hook so that the zero reaches the metadata alone, while the
          // tensors are generated from the spec's own merge factor. The refusal must then come
          // from the check on the key.
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.projector.scale_factor", 0); };
      },
      "n_merge (0) must be greater than 0", "a zero merge factor" },
    { [](tiny_projector_spec & s) { s.proj = "qwen2vl_merger"; s.n_merge = 3; },
      "n_merge (3) must be 2 for this projector", "the merger groups 2 x 2 blocks, a file asking for 3 x 3 cannot load" },
    { [](tiny_projector_spec & s) { s.proj = "qwen2.5vl_merger"; s.n_wa_pattern = 2; s.window_size = 8; },
      "window_size (8) holds no 2 x 2 block of patches of size 8", "windows of no block would never advance" },
    { [](tiny_projector_spec & s) {
          // Removing the key is not the same as storing 0: the comparison table has a
          // qwen2.5vl_merger file with a period of 0 that loads and runs without windows. An
          // absent key has to be an error, not a silent 0.
          s.proj     = "qwen2.5vl_merger";
          s.extra_kv = [](vorf_context * c) { vorf_remove_key(c, "clip.vision.n_wa_pattern"); };
      },
      "Key not found: clip.vision.n_wa_pattern", "the window period is required for qwen2.5vl" },
    { [](tiny_projector_spec & s) {
          // The name is compared whole, so just the second frame's kernel is dropped and
          // `v.patch_embd.weight` stays in the file.
          s.proj = "qwen2vl_merger";
          s.skip = [](const std::string & n) { return n == "v.patch_embd.weight.1"; };
      },
      "model.patch_embeddings_1 != nullptr", "the second frame's kernel is part of the graph" },
    { [](tiny_projector_spec & s) { s.proj = "qwen3vl_merger"; s.skip = [](const std::string & n) { return n == "v.patch_embd.bias"; }; },
      "model.patch_bias != nullptr", "qwen3vl adds its patch bias without checking" },
    { [](tiny_projector_spec & s) { s.proj = "internvl"; s.class_embd = true; s.n_merge = 3; },
      "n_patches_x % scale_factor == 0", "a shuffle factor that does not divide the 4 x 4 warm-up grid" },
    { [](tiny_projector_spec & s) { s.proj = "nemotron_v2_vl"; s.class_embd = true; s.n_merge = 3; },
      "n_patches_x % n_merge == 0", "a merge factor that does not divide the grid" },
    { [](tiny_projector_spec & s) {
          // The class token is kept, as in the family's row in the comparison table, so that the
          // dropped bias is what gets reported and not an absent class embedding.
          s.proj       = "cogvlm";
          s.class_embd = true;
          s.skip       = [](const std::string & n) { return n == "v.blk.0.attn_qkv.bias"; };
      },
      "layer.qkv_w != nullptr && layer.qkv_b != nullptr", "cogvlm adds the fused bias: a file without it cannot load" },
    { [](tiny_projector_spec & s) {
          s.proj     = "dots_ocr";
          s.extra_kv = [](vorf_context * c) { vorf_remove_key(c, "clip.vision.projector.scale_factor"); };
      },
      "Key not found: clip.vision.projector.scale_factor", "dots_ocr names its merge factor" },
    { [](tiny_projector_spec & s) {
          s.proj = "kimik25";
          s.skip = [](const std::string & n) { return n == "v.position_embd.weight"; };
      },
      "model.position_embeddings != nullptr", "kimik25 without its position table" },
    { [](tiny_projector_spec & s) { s.proj = "glm4v"; s.n_merge = 4; },
      "n_merge (4) must be 2 for this projector", "glm4v's token count assumes 2 x 2 blocks" },
    { [](tiny_projector_spec & s) {
          // Two stride-2 convolutions shrink each side by 2 * 2 = 4, so 4 is the one merge factor
          // that matches the graph. The key is overwritten with 2 while the tensors stay as the
          // kit generates them.
          s.proj     = "step3vl";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.projector.scale_factor", 2); };
      },
      "n_merge (2) must be 4 for this projector", "step3vl's two convolutions quarter the grid whatever the file says" },
    { [](tiny_projector_spec & s) { s.proj = "exaone4_5"; s.n_head_kv = 3; },
      "n_head % n_kv_head == 0", "key/value heads that do not divide the query heads" },
    { [](tiny_projector_spec & s) { s.proj = "internvl"; },
      "model.class_embedding != nullptr", "internvl without its class token" },
    { [](tiny_projector_spec & s) { s.proj = "mimovl"; s.window_size = 0; },
      "window_size (0) must be greater than 0", "a band of width 0 leaves every patch alone" },
    { [](tiny_projector_spec & s) { s.proj = "mimovl"; s.window_size = 3; s.wa_modes = { 0, 1, 1 }; },
      "mimovl wa_pattern_mode length must equal n_layer", "a layer pattern longer than the layers" },
    { [](tiny_projector_spec & s) { s.proj = "mimovl"; s.window_size = 3; s.n_merge = 4; },
      "n_merge (4) must be 2 for this projector", "the merger takes 2 x 2 blocks, a file asking for 4 x 4 cannot load" },
    { [](tiny_projector_spec & s) {
          // Just block 1 loses its sinks. The tensor is therefore looked up without being required
          // at load, and its absence is caught when the warm-up builds that block's attention.
          s.proj        = "mimovl";
          s.window_size = 3;
          s.skip        = [](const std::string & n) { return n == "v.blk.1.attn_sinks"; };
      },
      "layer.attn_sinks != nullptr", "a band layer without its sinks is refused at warm-up" },
    { [](tiny_projector_spec & s) { s.proj = "mimovl"; s.window_size = 3; s.n_head_kv = 3; },
      "n_head % hparams.n_head_kv == 0", "key/value heads that do not divide the query heads" },
    { [](tiny_projector_spec & s) {
          // hunyuanvl takes its merge factor from `clip.vision.spatial_merge_size`, not from the
          // projector scale factor the other zero-merge rows overwrite. Both keys have to end in
          // the same range check.
          s.proj     = "hunyuanvl";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.spatial_merge_size", 0); };
      },
      "n_merge (0) must be greater than 0", "a zero merge factor for the convolution merger" },
    { [](tiny_projector_spec & s) {
          s.proj = "hunyuanvl";
          s.skip = [](const std::string & n) { return n == "v.image_newline"; };
      },
      "unable to find tensor v.image_newline", "the newline row is part of every image" },
    { [](tiny_projector_spec & s) {
          s.proj     = "gemma4v";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.projector.scale_factor", 0); };
      },
      "n_merge (0) must be greater than 0", "a pooling kernel of 0" },
    { [](tiny_projector_spec & s) {
          s.proj = "gemma4v";
          s.skip = [](const std::string & n) { return n == "v.position_embd.weight"; };
      },
      "model.position_embeddings != nullptr", "gemma4v without its position tables" },
    { [](tiny_projector_spec & s) {
          s.proj = "yasa2";
          s.skip = [](const std::string & n) { return n == "v.patch_embd.weight"; };
      },
      "yasa2 requires v.patch_embd.weight", "the backbone starts with the patch convolution" },
    { [](tiny_projector_spec & s) { s.proj = "deepseekocr"; s.image_size = 128; s.window_size = 0; },
      "window_size (0) must be greater than 0", "SAM windows of side 0" },
    { [](tiny_projector_spec & s) { s.proj = "deepseekocr2"; s.image_size = 128; s.window_size = 4; s.n_head_kv = 3; },
      "n_head % hparams.n_head_kv == 0", "decoder key/value heads that do not divide its query heads" },
    { [](tiny_projector_spec & s) {
          // The SAM blocks are named apart from the CLIP ones, under `v.sam.blk`. Block 2 is used
          // so that the loader has to get past complete blocks before it meets the gap.
          s.proj        = "deepseekocr";
          s.image_size  = 128;
          s.window_size = 4;
          s.skip        = [](const std::string & n) { return n == "v.sam.blk.2.attn.pos_w.weight"; };
      },
      "unable to find tensor v.sam.blk.2.attn.pos_w.weight", "a SAM block without its column table" },
    { [](tiny_projector_spec & s) {
          // The default image gives 4 patches a side. A window side of 0 has to be rejected before
          // it is used as a divisor, since an integer remainder by zero is undefined.
          s.proj = "granite4_vision", s.n_embd = 64, s.feature_layers = { 0 }, s.spatial_offsets = { -1 }, s.window_side = 0;
      },
      "window_side (0) must divide the 4-patch grid", "windows of side 0" },
    { [](tiny_projector_spec & s) {
          // 4 % 3 leaves 1, so windows of 3 would leave a strip of patches in no window.
          s.proj = "granite4_vision", s.n_embd = 64, s.feature_layers = { 0 }, s.spatial_offsets = { -1 }, s.window_side = 3;
      },
      "window_side (3) must divide the 4-patch grid", "windows that do not tile the grid" },
    { [](tiny_projector_spec & s) {
          s.proj = "granite4_vision", s.n_embd = 64, s.feature_layers = { 0, 1 }, s.spatial_offsets = { -1 };
      },
      "feature_layers.size() 2 != proj_spatial_offsets.size() 1", "one offset for two blocks" },
    { [](tiny_projector_spec & s) {
          // Offset 0 is the first patch of each 2 x 2 block and so yields one query per block.
          // That works only with a query side of half the window side, as with 3 and 6 in the
          // comparison table.
          s.proj = "granite4_vision", s.n_embd = 64, s.feature_layers = { 0 }, s.spatial_offsets = { 0 }, s.query_side = 1;
      },
      "spatial offset 0 picks one patch of each 2 x 2 block", "spatial queries need a query grid half the window" },
    { [](tiny_projector_spec & s) {
          // Valid layers run from 0 to n_layer - 1 for this family. The `mlp` family differs: its
          // row with three layers lists index 3, which there stands for the post-normed output.
          s.proj = "granite4_vision", s.n_embd = 64, s.feature_layers = { 2 }, s.spatial_offsets = { -1 };
      },
      "vlayer >= 0 && vlayer < n_layer", "a feature layer past the last block, refused at warm-up" },
    { [](tiny_projector_spec & s) {
          // Just the metadata says 40. The stored tensors keep their width, so the disagreement
          // appears once the backbone's output is measured against `n_embd` in the warm-up graph.
          s.proj     = "gemma3nv";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.embedding_length", 40); };
      },
      "C == hparams.n_embd", "fused channels that are not the encoder's width, refused at warm-up" },
    { [](tiny_projector_spec & s) {
          s.proj = "gemma3nv";
          s.skip = [](const std::string & n) { return n == "mm.soft_emb_norm.weight"; };
      },
      "unable to find tensor mm.soft_emb_norm.weight", "the embedding norm is required" },
    { [](tiny_projector_spec & s) {
          // The class token is needed for internvl to get as far as its tile settings. A minimum
          // of 4 with a maximum of 2 leaves no tile count that satisfies both.
          s.proj       = "internvl";
          s.class_embd = true;
          s.extra_kv   = [](vorf_context * c) {
              vorf_set_val_u32(c, "clip.vision.preproc_min_tiles", 4);
              vorf_set_val_u32(c, "clip.vision.preproc_max_tiles", 2);
          };
      },
      "hparams.preproc_min_tiles <= hparams.preproc_max_tiles", "a tile range that is empty" },
    { [](tiny_projector_spec & s) {
          // Three halvings divide the frame count by 2 * 2 * 2 = 8, so a key of 4 would make the
          // predicted token count twice what the convolutions produce.
          s.proj     = "parakeet";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.audio.subsampling_factor", 4); };
      },
      "subsampling_factor must match the conv strides", "parakeet's three stride-2 steps divide by 8 only" },
    { [](tiny_projector_spec & s) { s.proj = "parakeet", s.conv_kernel = 4; },
      "audio_conv_kernel_size must be a positive odd integer", "an even kernel has no centre" },
    { [](tiny_projector_spec & s) {
          // 3 is positive and odd, so it passes the check that the row above triggers. What is
          // left to catch it is the comparison with the width of the kernels in the file.
          s.proj     = "parakeet";
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.audio.conv_kernel_size", 3); };
      },
      "layer.conv_dw_w->ne[0] == audio_conv_kernel_size", "a kernel key that disagrees with the stored kernels" },
    { [](tiny_projector_spec & s) { s.proj = "lfm2a", s.n_audio_pos = 100; }, "model.position_embeddings->ne[1] >= n_pos",
      "lfm2a's position table shorter than half a warm-up segment" },
    { [](tiny_projector_spec & s) {
          s.proj = "lfm2a";
          s.skip = [](const std::string & n) { return n == "a.blk.1.pos_bias_v"; };
      },
      "unable to find tensor a.blk.1.pos_bias_v", "a conformer block tensor is missing" },
    { [](tiny_projector_spec & s) {
          s.proj = "lfm2a";
          s.skip = [](const std::string & n) { return n == "a.position_embd.weight"; };
      },
      "unable to find tensor a.position_embd.weight", "lfm2a reports its width from the position table" },
    { [](tiny_projector_spec & s) { s.proj = "lfm2a", s.audio_pos_width = 20; },
      "a.position_embd.weight width (20) differs from the projector output (24)",
      "the reported width would not match the embeddings written" },
    { [](tiny_projector_spec & s) {
          s.proj = "gemma4a";
          s.skip = [](const std::string & n) { return n == "mm.a.input_projection.weight"; };
      },
      "unable to find tensor mm.a.input_projection.weight", "gemma4a's output width comes from its last projection" },
    { [](tiny_projector_spec & s) {
          s.proj = "granite_speech";
          s.extra_kv = [](vorf_context * c) { vorf_remove_key(c, "clip.audio.projector.window_size"); };
      },
      "Key not found: clip.audio.projector.window_size", "granite_speech's projector window is required" },
    { [](tiny_projector_spec & s) {
          // Collecting one layer beside the output doubles the token width from 32 to 64. The hook
          // adds the key without regenerating tensors, so the projector still takes 32. Setting
          // `feature_layers` in the spec, as the audio table does, gives a file that matches and
          // loads.
          s.proj     = "granite_speech";
          s.extra_kv = [](vorf_context * c) {
              const int32_t one[1] = { 1 };
              vorf_set_arr_data(c, "clip.audio.feature_layer", VORF_TYPE_INT32, one, 1);
          };
      },
      "weight 'a.proj_blk.0.cross_attn_k.weight' takes 32 inputs, the activation has 64",
      "collected layers widen the tokens past what the stored projector takes: refused, not a failed assertion" },
    { [](tiny_projector_spec & s) { s.proj = "granite_speech", s.qf_downsample = 4; },
      "the rate must divide the window", "a query would cover part of a window" },
    { [](tiny_projector_spec & s) { s.proj = "mimo_audio", s.n_layer = 2; }, "n_layer > skip_capture_il",
      "the skip is taken from block 2" },
    { [](tiny_projector_spec & s) {
          // Four layers are needed to get past the check in the previous mimo_audio row, which
          // wants blocks beyond the one the skip is taken from. The later mimo_audio rows set 4
          // for the same reason.
          s.proj     = "mimo_audio";
          s.n_layer  = 4;
          s.extra_kv = [](vorf_context * c) {
              const int32_t one[1] = { -1 };
              vorf_set_arr_data(c, "clip.audio.wa_pattern_mode", VORF_TYPE_INT32, one, 1);
          };
      },
      "mimo_audio: clip.audio.wa_pattern_mode length (1) must equal n_layer (4)", "one mask choice per block" },
    { [](tiny_projector_spec & s) { s.proj = "mimo_audio", s.n_layer = 4, s.codebook_sizes = { 6, 0 }; },
      "mimo_audio: clip.audio.rvq.codebook_size entry (0) out of range", "a quantiser without codes" },
    { [](tiny_projector_spec & s) {
          // The first size equals the number of codebook rows and is accepted; the second is one
          // more and would let a code index a row that is not there.
          s.proj     = "mimo_audio";
          s.n_layer  = 4;
          s.extra_kv = [](vorf_context * c) {
              const int32_t sizes[2] = { 6, 7 };
              vorf_set_arr_data(c, "clip.audio.rvq.codebook_size", VORF_TYPE_INT32, sizes, 2);
          };
      },
      "mimo_audio: clip.audio.rvq.codebook_size entry (7) out of range", "more codes than the codebook's 6 rows" },
    { [](tiny_projector_spec & s) {
          // The stored size list still has two entries. Raising just the quantiser count shows
          // that the two are compared before the list is indexed by quantiser.
          s.proj     = "mimo_audio";
          s.n_layer  = 4;
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.audio.rvq.num_quantizers", 3); };
      },
      "mimo_audio: clip.audio.rvq.codebook_size length (2) must equal clip.audio.rvq.num_quantizers (3)",
      "a size list that does not match the quantiser count" },
    { [](tiny_projector_spec & s) {
          // The `%s` in the expected text is matched literally: the log line itself contains those
          // characters, and nothing is substituted on either side of the comparison.
          s.proj     = "mimo_audio";
          s.n_layer  = 4;
          s.skip     = [](const std::string & n) { return n == "mm.a.code_embd.weight"; };
      },
      "mimo_audio: missing a.rvq.codebook.%s or mm.a.code_embd.%s", "codes without their embeddings" },
    { [](tiny_projector_spec & s) {
          s.proj     = "mimo_audio";
          s.n_layer  = 4;
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "clip.audio.local_group_size", 0); };
      },
      "mimo_audio: clip.audio.local_group_size must be > 0", "groups of no token" },
};

// One audio row. `stack` is copied into the spec as its stacking factor, and `tokens` is worked
// out by hand, independently of both the library and the reference. `tweak` comes last with a
// default so that most rows can leave it out.
struct audio_encoder_case {
    const char * proj;
    int          n_len;  // frames of the segment
    int          stack;  // frames stacked per projector input
    // For ultravox, 40 frames are halved to 20 and stacked by 3, and the partial stack counts,
    // which gives 7. For glma, 20 stacked by 4 gives 5, plus the begin and end rows makes 7.
    int          tokens; // expected output tokens
    const char * why;
    std::function<void(tiny_projector_spec &)> tweak = nullptr;
};

// Lengths are picked to land on uneven divisions. lfm2a goes 100, 50, 25, 13 by rounding up. The
// long parakeet row has 65537 frames, which go 32769, 16385, 8193. musicflamingo halves 42 to 21
// and its pooling then rounds down to 10. granite_speech needs 3 windows of 6 for 14 frames, each
// giving 2 tokens.
const audio_encoder_case k_audio_encoder_cases[] = {
    { "qwen2a", 40, 2, 10, "stride-2 convolution, pair pooling, one biased projection" },
    { "ultravox", 40, 3, 7, "20 tokens stacked by 3: the last stack zero-padded, RMS norms around a swapped SwiGLU" },
    { "voxtral", 40, 2, 5, "pooling then stacking, GELU-erf two-layer projector" },
    { "musicflamingo", 42, 2, 10, "pooling drops the odd last token, no stacking" },
    { "meralion", 36, 4, 5, "layer norm, SiLU gate of two branches, four projections" },
    { "glma", 40, 4, 7, "norm, stack, MLP, then begin and end rows around the tokens" },
    { "qwen3a", 200, 1, 26, "two 100-frame chunks, 13 tokens each, positions restarting per chunk" },
    { "gemma4ua", 5, 1, 5, "raw 640-sample frames: a weightless RMS norm and one projection, a token a frame" },
    { "lfm2a", 100, 1, 13, "three halvings round up: relative positions over 25 table rows, a biased convolution module" },
    { "parakeet", 61, 1, 8, "positions computed in the graph, masked keys, batch statistics, squared-ReLU projector" },
    { "parakeet", 8 * 8192 + 1, 1, 8193,
      "one token past the full T x T scores: keys within 128 tokens in 33 blocks of 256 queries, the last one padded" },
    { "gemma4a", 100, 1, 25, "25 tokens in three 12-query blocks, soft-capped local attention, clamped products" },
    { "granite_speech", 14, 1, 6, "blocks of 4 frames, the last one masked; 3 windows of 6 frames give 2 queries each" },
    { "granite_speech", 12, 1, 4, "whole blocks (no mask), the input projection and block 1 collected beside the output",
      [](tiny_projector_spec & s) { s.feature_layers = { 0, 1 }; } },
    { "mimo_audio", 40, 1, 3, "10 quantised tokens padded to 3 groups of 4; full and windowed causal blocks, a skip",
      [](tiny_projector_spec & s) { s.n_layer = 4; } },
};

// The audio counterpart of the image comparison. It goes through the batch call with a single
// segment, and checks the token count against the table as well as against the reference.
TEST(mtmd_encoder, audio_families_match_reference) {
    for (const audio_encoder_case & c : k_audio_encoder_cases) {
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        tiny_projector_spec spec;
        spec.proj         = c.proj;
        // Set before the tweak runs, so a row's tweak has the last word on the stacking factor.
        spec.stack_factor = (uint32_t) c.stack;
        if (c.tweak) {
            c.tweak(spec);
        }
        loaded_projector lp(spec, std::string("audio-") + c.proj);
        ASSERT_TRUE(lp.written);
        ASSERT_NE(lp.r.ctx_a, nullptr) << lp.log.text;
        // A file with just an audio encoder must fill the audio slot and leave the vision one
        // null; the image test checks the opposite.
        EXPECT_EQ(lp.r.ctx_v, nullptr);
        EXPECT_TRUE(clip_has_audio_encoder(lp.r.ctx_a));

        clip_image_f32 seg;
        // A segment uses the image type: `nx` is the number of frames and `ny` the values per
        // frame. Those are mel rows, except for gemma4ua, which takes 640 raw samples a frame.
        seg.nx  = c.n_len;
        seg.ny  = c.proj == std::string("gemma4ua") ? 640 : (int) spec.n_mel;
        seg.buf = random_image(seg.nx, seg.ny, 11);
        // random_image makes three channels but audio has one, so the buffer is cut to the first
        // nx * ny values. For 40 frames of n mel rows, 120 * n values become 40 * n.
        seg.buf.resize((size_t) seg.nx * seg.ny);
        const int n_tok = clip_n_output_tokens(lp.r.ctx_a, seg);
        EXPECT_EQ(n_tok, c.tokens);
        const int          width = clip_n_mmproj_embd(lp.r.ctx_a);
        std::vector<float> out((size_t) n_tok * width);
        clip_image_f32_batch b;
        // The batch gets a copy, so `seg.buf` is still there unchanged for the reference to read.
        b.entries.push_back(seg);
        // Marks the entries as audio segments, which the shared image type does not show by
        // itself.
        b.is_audio = true;
        ASSERT_TRUE(clip_image_batch_encode(lp.r.ctx_a, 2, b, out)) << lp.log.text;

        reference_encoder ref(lp.p);
        const auto        want = ref.encode_audio(seg.buf, seg.nx);
        ASSERT_EQ((int) want.size(), n_tok);
        // The allowance of 1e-3 is five times tighter than for f32 images. With a scale of 4 a
        // value may be off by 5e-3.
        double scale = 0.0, worst = 0.0;
        for (const auto & row : want) {
            for (double v : row) {
                scale = std::max(scale, std::fabs(v));
            }
        }
        for (int t = 0; t < n_tok; t++) {
            for (int e = 0; e < width; e++) {
                worst = std::max(worst, std::fabs(out[(size_t) t * width + e] - want[t][e]));
            }
        }
        // f32 sums over widths below 200 against f64
        EXPECT_LE(worst, 1e-3 * (1.0 + scale)) << "scale " << scale;
    }
}

// Loads each broken file and requires that no context comes back and that the log names the
// reason. A load that aborted the process would end the whole run here.
TEST(mtmd_encoder, bad_files_are_refused_with_a_message) {
    for (const refusal_case & c : k_refusal_cases) {
        SCOPED_TRACE(c.why);
        tiny_projector_spec spec;
        c.tweak(spec);
        // The same tag serves all rows. That works because `lp` is destroyed, and its file
        // removed, before the next row writes to the path.
        loaded_projector lp(spec, "refuse");
        // The kit has to be able to write the broken projector; a row whose tweak made the writer
        // fail would otherwise look like a refusal.
        ASSERT_TRUE(lp.written);
        EXPECT_EQ(lp.r.ctx_v, nullptr);
        EXPECT_EQ(lp.r.ctx_a, nullptr);
        // Two lines are wanted: the general failure from clip_init and the specific cause. The
        // second check is what ties a row to its own reason, since any load failure would satisfy
        // the first.
        EXPECT_NE(lp.log.text.find("clip_init: failed to load model"), std::string::npos) << lp.log.text;
        EXPECT_NE(lp.log.text.find(c.message), std::string::npos) << lp.log.text;
    }
}

// Takes bytes off the end of a valid file, where the tensor data lies. The loader must notice that
// a tensor reaches beyond the file and refuse it, even when a single byte is gone.
TEST(mtmd_encoder, truncated_tensor_data_fails_to_load) {
    // The braces matter: with parentheses in their place this line would declare a function rather
    // than build a projector.
    tiny_projector       p(tiny_projector_spec{});
    std::vector<uint8_t> bytes = p.bytes();
    // cut inside the last tensor, inside the first half of the data, and one byte short
    for (size_t cut : { (size_t) 1, bytes.size() / 4, (size_t) 64 }) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << " bytes");
        const std::string path = encoder_temp_path("trunc");
        {
            // Binary mode keeps the bytes untranslated, and the inner scope closes and flushes the
            // stream before clip_init opens the file. Otherwise buffered bytes could make the file
            // shorter than the intended cut.
            std::ofstream f(path, std::ios::binary);
            f.write((const char *) bytes.data(), (std::streamsize) (bytes.size() - cut));
        }
        // Declared inside the loop so that each cut is judged on its own log text; a message left
        // over from an earlier cut would satisfy the checks below.
        clip_log_capture log;
        clip_init_result r = clip_init(path.c_str(), cpu_params());
        EXPECT_EQ(r.ctx_v, nullptr);
        EXPECT_NE(log.text.find("clip_init: failed to load model"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("past end of file"), std::string::npos) << log.text;
        // Expected to be null here, but the EXPECT above does not stop the test, so a context from
        // a load that wrongly succeeded is still released.
        clip_free(r.ctx_v);
        std::remove(path.c_str());
    }
}

// Asks a loaded pixtral projector about itself, then checks how the encode calls turn down input
// they cannot use.
TEST(mtmd_encoder, capabilities_and_queries) {
    tiny_projector_spec spec;
    spec.proj = "pixtral";
    loaded_projector lp(spec, "cap");
    ASSERT_TRUE(lp.written);
    // This query takes the path and not the context, so the file must still exist; `lp` keeps it
    // until the test ends.
    EXPECT_EQ(clip_get_cap(lp.path.c_str()), 1);
    ASSERT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
    EXPECT_NE(lp.log.text.find("clip_ctx: CLIP using CPU backend"), std::string::npos);
    EXPECT_TRUE(clip_has_vision_encoder(lp.r.ctx_v));
    EXPECT_FALSE(clip_has_audio_encoder(lp.r.ctx_v));
    EXPECT_EQ(clip_get_projector_type(lp.r.ctx_v), PROJECTOR_TYPE_PIXTRAL);
    EXPECT_EQ(clip_model_n_temporal_merge(lp.r.ctx_v), 1);
    EXPECT_FALSE(clip_support_batch(lp.r.ctx_v));
    clip_image_f32 img;
    // Just the size is set and the pixel buffer stays empty. That is enough for the token count
    // queries, which work from the dimensions.
    img.nx = img.ny = 32;
    // 4 x 4 patches merged 2 x 2: two rows of two, one break between them
    EXPECT_EQ(clip_n_output_tokens(lp.r.ctx_v, img), 5);
    // The y count is 1 although the merged grid has two rows: the row break is already included in
    // the 5 tokens, which are laid out as one sequence. Callers must not multiply this by a row
    // count of their own.
    EXPECT_EQ(clip_n_output_tokens_y(lp.r.ctx_v, img), 1);
    // a placeholder image can be counted but never encoded
    std::vector<float> out;
    // An empty pixel buffer is reported by an exception of its own type, unlike the failures
    // below, which come back as false.
    EXPECT_THROW(clip_image_encode(lp.r.ctx_v, 1, img, out), clip_input_error);
    // an image whose patch grid the projector cannot take fails the call, not the process
    img.buf.assign((size_t) 32 * 32 * 3, 0.1f);
    // Both images now have pixels and a valid size. The context reported no batch support above,
    // and a call with two entries answers that with false rather than an exception.
    clip_image_f32_batch two;
    two.entries = { img, img };
    EXPECT_FALSE(clip_image_batch_encode(lp.r.ctx_v, 1, two, out));
}

} // namespace

namespace {

// How the rotated pairs of a head are shared among the four position streams, for one run of the
// rotary operator.
struct vision_rope_case {
    // Pairs given to each stream, in order. A head of 16 has 8 pairs, so { 1, 5, 2, 0 } gives pair
    // 0 to stream 0, pairs 1 to 5 to stream 1 and pairs 6 and 7 to stream 2. A sum of 5 covers
    // pairs 0 to 4 and starts again from the first stream at pair 5.
    int         sections[4];
    const char * why;
};

const vision_rope_case k_vision_rope_cases[] = {
    { { 4, 4, 4, 4 }, "equal quarters: the row and column streams cover the rotated half" },
    { { 4, 4, 0, 0 }, "two sections only, as the column-reordered encoder uses" },
    { { 1, 5, 2, 0 }, "unequal sections: each stream starts at its own bound, frequencies restarting" },
    { { 3, 0, 2, 3 }, "an empty second section: the third stream follows the first directly" },
    { { 2, 1, 1, 1 }, "sections summing below the pair count wrap around" },
};

// The CPU rotary operator in vision mode against the kit's rotation, for unequal sections.
TEST(mtmd_encoder, vision_rotation_follows_section_bounds) {
    // A head of 16 is the smallest that fits the sections above with 8 pairs. Two heads and three
    // tokens make an offset mistake in either dimension visible.
    const int64_t hd = 16, n_head = 2, n_tok = 3;
    // Indexed by stream, then token. The four streams hold different, unordered values, so taking
    // a position from the wrong stream or token changes the result.
    const int32_t pos[4][3] = { { 0, 3, 7 }, { 1, 5, 2 }, { 4, 0, 6 }, { 2, 9, 1 } };
    for (const vision_rope_case & c : k_vision_rope_cases) {
        SCOPED_TRACE(c.why);
        // A fresh 8 MiB context for each case. Tensor memory comes out of it, which is why
        // `x->data` and `p->data` can be written directly below.
        zarn_init_params ip = { 8 * 1024 * 1024, nullptr, false };
        zarn_context *   ctx = zarn_init(ip);
        zarn_tensor *    x   = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, hd, n_head, n_tok);
        zarn_tensor *    p   = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, 4 * n_tok);
        // The input is kept outside the tensor, so the reference starts from the untouched values
        // whatever the operator does with its source.
        std::vector<float> in((size_t) (hd * n_head * n_tok));
        std::mt19937       rng(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float & v : in) {
            v = d(rng);
        }
        memcpy(x->data, in.data(), in.size() * sizeof(float));
        // The operator wants the positions of one stream for all tokens, then the next stream.
        // Stream 1, token 2 goes to index 1 * 3 + 2 = 5 and holds 2.
        for (int s = 0; s < 4; s++) {
            for (int t = 0; t < n_tok; t++) {
                ((int32_t *) p->data)[s * n_tok + t] = pos[s][t];
            }
        }
        // The table row is const, so the call gets a copy it can take as a plain int array.
        int           sec[4] = { c.sections[0], c.sections[1], c.sections[2], c.sections[3] };
        // The dimension argument is half the head, 8, whereas the reference below is given the
        // full 16. The base of 10000 must be the same on both sides.
        zarn_tensor * y = zarn_rope_multi(ctx, x, p, nullptr, (int) hd / 2, sec, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                                          1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        zarn_cgraph * gf = zarn_new_graph(ctx);
        // Building the graph does not compute anything: `y->data` holds the result only after the
        // compute call below has returned success.
        zarn_build_forward_expand(gf, y);
        ASSERT_EQ(zarn_graph_compute_with_ctx(ctx, gf, 1), ZARN_STATUS_SUCCESS);
        double worst = 0.0;
        for (int64_t t = 0; t < n_tok; t++) {
            // Turns the table around to get one token's position in all four streams; token 1
            // gives { 3, 5, 0, 9 }.
            const int32_t p4[4] = { pos[0][t], pos[1][t], pos[2][t], pos[3][t] };
            for (int64_t h = 0; h < n_head; h++) {
                // Heads are innermost after the head width, then tokens. Token 2, head 1 starts at
                // (2 * 2 + 1) * 16 = 80.
                const size_t        off = (size_t) ((t * n_head + h) * hd);
                std::vector<double> want(in.begin() + (long) off, in.begin() + (long) (off + hd));
                // Rotates the vector in place, so `want` holds the input before this call and the
                // expected output after it.
                reference_vision_rope(want, 0, hd, c.sections, p4, 10000.0);
                for (int64_t i = 0; i < hd; i++) {
                    worst = std::max(worst, std::fabs(((float *) y->data)[off + i] - want[(size_t) i]));
                }
            }
        }
        // An absolute bound is enough here. Inputs lie in [-1, 1) and a rotation keeps the length
        // of each pair, so outputs stay near 1 in size and need no scaling.
        EXPECT_LE(worst, 1e-5);
        // Comes after the comparison because `y->data` lives in this context's memory.
        zarn_free(ctx);
    }
}

} // namespace

namespace {

// A deepseekocr tile image whose height is no whole number of tiles fails its encode call.
TEST(mtmd_encoder, deepseekocr_partial_tile_stack_fails_the_encode) {
    // The projector itself is valid and must load. 192 rows over a width of 128 are one and a half
    // tiles, and 192 % 128 leaves 64; the same family encodes a height of 256 in the comparison
    // test.
    tiny_projector_spec spec;
    spec.proj        = "deepseekocr";
    spec.image_size  = 128;
    spec.window_size = 4;
    loaded_projector lp(spec, "dsocr-partial");
    ASSERT_TRUE(lp.written);
    ASSERT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
    clip_image_f32 img;
    img.nx  = 128;
    img.ny  = 192;
    img.buf = random_image(img.nx, img.ny, 3);
    std::vector<float> out;
    EXPECT_FALSE(clip_image_encode(lp.r.ctx_v, 1, img, out));
    EXPECT_NE(lp.log.text.find("img.ny() % img.nx() == 0"), std::string::npos) << lp.log.text;
}

// A patch grid wider than the position tables fails its encode call instead of reading past them.
TEST(mtmd_encoder, grid_past_the_position_tables_fails_the_encode) {
    // No transformer blocks are needed, as the tables are applied around the patch embedding. A
    // token covers 4 * 3 = 12 pixels a side, so 240 x 24 pixels make 20 columns and 2 rows, and
    // just the columns exceed the table.
    tiny_projector_spec spec;
    spec.proj       = "gemma4uv";
    spec.n_layer    = 0;
    spec.patch_size = 4;
    spec.n_merge    = 3;
    spec.image_size = 48;
    loaded_projector lp(spec, "gemma4uv-wide");
    ASSERT_TRUE(lp.written);
    ASSERT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
    clip_image_f32 wide; // 20 x 2 patches of 12 pixels against tables of 16 rows
    wide.nx  = 240;
    wide.ny  = 24;
    wide.buf = random_image(wide.nx, wide.ny, 2);
    // Sized as for a successful call, so the refusal cannot be put down to a lack of room in the
    // output.
    std::vector<float> out((size_t) clip_n_output_tokens(lp.r.ctx_v, wide) * clip_n_mmproj_embd(lp.r.ctx_v));
    EXPECT_FALSE(clip_image_encode(lp.r.ctx_v, 1, wide, out));
    EXPECT_NE(lp.log.text.find("n_patches_x <= pos_rows"), std::string::npos) << lp.log.text;
}

} // namespace

namespace {

// One combination of a projector file and a user limit, with the error it must give or an empty
// message if it must load.
struct token_limit_case {
    const char *                               proj;
    int                                        max_tokens; // the user's limit, -1 for none
    std::function<void(tiny_projector_spec &)> tweak;
    const char *                               message; // empty: the file loads
    const char *                               why;
};

// The numbers follow from the block size. For gemma4v a token covers 2 x 2 patches of 8 pixels,
// which is 16 * 16 = 256 pixels: a limit of 1 token is 256 pixels, and the minimum of 40 tokens is
// 10240. Pairs of rows sit on either side of the bound.
const token_limit_case k_token_limit_cases[] = {
    { "hunyuanvl", 3, nullptr, "image_max_tokens (3) is below the 4 tokens of the smallest image",
      "one merged block still yields a token, a newline, a begin and an end row" },
    { "hunyuanvl", 4, nullptr, "", "a limit the smallest image meets loads" },
    { "gemma4v", 1, nullptr, "image_max_pixels (256) is less than image_min_pixels (10240)",
      "a maximum below the family's minimum of 40 tokens" },
    { "gemma4v", 40, nullptr, "", "a maximum equal to the minimum loads" },
    { "exaone4_5", -1,
      [](tiny_projector_spec & s) {
          // The two limits agree with each other, 64 being below 100, so a check on their order
          // passes. The file is refused because 100 pixels cannot hold a single block of 16 x 16.
          s.extra_kv = [](vorf_context * c) {
              vorf_set_val_u32(c, "clip.vision.image_min_pixels", 64);
              vorf_set_val_u32(c, "clip.vision.image_max_pixels", 100);
          };
      },
      "image_max_pixels (100) is below the 256 pixels of the smallest image (16 x 16)",
      "a file's pixel budget smaller than one 2 x 2 block of 8-pixel patches" },
};

// Token limits no image can meet are load errors, not aborts and not silent overruns.
TEST(mtmd_encoder, token_limits_below_the_smallest_image_are_refused) {
    for (const token_limit_case & c : k_token_limit_cases) {
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        const tiny_projector_spec spec = spec_of(c.proj, c.tweak);
        clip_context_params cp = cpu_params();
        // The limit comes from the caller, not from the file, so the same projector can load under
        // one limit and be refused under another. -1 leaves it unset.
        cp.image_max_tokens    = c.max_tokens;
        loaded_projector lp(spec, "limits", cp);
        ASSERT_TRUE(lp.written);
        // An empty message marks the rows that sit exactly on the bound and have to load, which
        // pins the comparison as "below" and not "at or below".
        if (std::string(c.message).empty()) {
            EXPECT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
        } else {
            EXPECT_EQ(lp.r.ctx_v, nullptr);
            EXPECT_NE(lp.log.text.find(c.message), std::string::npos) << lp.log.text;
        }
    }
}

} // namespace

namespace {

// One family for the uneven grid test, with the condition its encode call must report.
struct grid_case {
    const char *                               proj;
    std::function<void(tiny_projector_spec &)> tweak;
    // Looked for in the log after the encode call. It names the x direction in every row, because
    // the test image is uneven in width alone.
    const char *                               message;
    const char *                               why;
};

const grid_case k_grid_cases[] = {
    { "hunyuanvl", nullptr, "n_patches_x % n_merge == 0", "a 5-patch-wide grid under a 2 x 2 convolution merger" },
    { "gemma4v", nullptr, "n_patches_x % kernel_size == 0", "a 5-patch-wide grid under a 2 x 2 pooling kernel" },
    { "mimovl", [](tiny_projector_spec & s) { s.window_size = 3; }, "img.nx() % (patch_size * 2) == 0",
      "a 5-patch-wide grid is no whole number of 2 x 2 blocks" },
    { "qwen2vl_merger", nullptr, "img.nx() % (patch_size * 2) == 0",
      "a 5-patch-wide grid is no whole number of the merger's 2 x 2 blocks" },
};

// An image whose patch grid the merge factor does not divide fails its encode call, and the context
// still encodes a proper image afterwards.
TEST(mtmd_encoder, merge_factors_that_do_not_divide_the_grid_fail_the_encode) {
    for (const grid_case & c : k_grid_cases) {
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        const tiny_projector_spec spec = spec_of(c.proj, c.tweak);
        loaded_projector lp(spec, "grid");
        ASSERT_TRUE(lp.written);
        // Loading has to succeed first: the file is valid, and the fault lies only in the size of
        // the image given later.
        ASSERT_NE(lp.r.ctx_v, nullptr) << lp.log.text;
        clip_image_f32 odd;
        // 40 pixels at 8 per patch are 5 columns, which a factor of 2 does not divide, while 32
        // pixels give 4 rows, which it does.
        odd.nx  = 40;
        odd.ny  = 32;
        odd.buf = random_image(odd.nx, odd.ny, 5);
        std::vector<float> out;
        EXPECT_FALSE(clip_image_encode(lp.r.ctx_v, 1, odd, out));
        EXPECT_NE(lp.log.text.find(c.message), std::string::npos) << lp.log.text;
        // The second image goes through the same context. It shows that a failed graph build
        // leaves nothing behind that would stop the next call.
        clip_image_f32 ok;
        ok.nx = ok.ny = 32;
        ok.buf        = random_image(32, 32, 5);
        // The buffer was left empty for the call that had to fail; this one is expected to write,
        // so it gets its full size first. Only success is checked here, as the values are covered
        // by the comparison test.
        out.assign((size_t) clip_n_output_tokens(lp.r.ctx_v, ok) * clip_n_mmproj_embd(lp.r.ctx_v), 0.0f);
        EXPECT_TRUE(clip_image_encode(lp.r.ctx_v, 1, ok, out)) << lp.log.text;
    }
}

} // namespace
