// Every architecture as a row: a tiny random model of that architecture, a 16-token prompt decoded in
// one batch and again token by token, logits compared with the scalar reference of the fixture kit
// (one option per difference), then greedy continuation against the reference's argmax.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"
#include "fixtures/zarn-abort.h"

#include "vomba.h"
#include "vomba-memory-breakdown.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

model_ptr load(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-arch-table-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    return model;
}

context_ptr make_ctx(vomba_model * model, const std::function<void(vomba_context_params &)> & set = nullptr) {
    vomba_context_params p = test_params();
    p.n_batch  = 64;
    p.n_ubatch = 64;
    if (set) {
        set(p);
    }
    return context_ptr(vomba_init_from_model(model, p));
}

std::vector<int32_t> prompt_of(uint32_t n_vocab) {
    std::vector<int32_t> p;
    for (int i = 0; i < 16; ++i) {
        p.push_back((int32_t) ((i * 41 + 7) % n_vocab));
    }
    return p;
}

// f32 weights and caches: each logit is a sum over widths of 64-128 of products of values below 1 after
// the norms, so the engine's f32 sums stay within a few 1e-6 of the f64 reference; the bound is taken
// relative to the row's largest logit with room for the softmax and norm roundings of 2 layers.
constexpr double k_rel_tol = 2e-5;
// The engine's GELU reads a half-precision table: the reference rounds the same way, but an input
// within f32 noise of a rounding boundary can fall on the other side, one half ulp (2^-11) of that
// activation, which a few layers carry into the logits.
constexpr double k_rel_tol_gelu = 1e-3;

// gemma3n takes two GELUs per layer, one of them 256 wide, over 30 layers and more: those flips add up
// to 5e-3 of the largest logit at 35 layers, while a rule got wrong (a divisor, a cache) moves logits
// by tenths.
constexpr double k_rel_tol_gemma3n = 1e-2;

// Flash attention over half-precision keys and values also sums the weighted values in half precision,
// which the reference does not follow step by step: a few 1e-5 of the largest logit, where a block chosen
// wrongly moves logits by hundredths and more.
constexpr double k_rel_tol_flash = 2e-4;

double tolerance_of(const tiny_model_spec & s) {
    if (s.opt.flash_half || s.opt.kv_half) {
        return k_rel_tol_flash;
    }
    return s.opt.gemma3n ? k_rel_tol_gemma3n : s.opt.ffn_gelu ? k_rel_tol_gelu : k_rel_tol;
}

// Masked logits (the lowest float) compare exactly and stay out of the scale.
void expect_rows_near(const float * got, const std::vector<double> & want, const char * what, size_t t,
                      double rel_tol = k_rel_tol) {
    const double masked = -(double) FLT_MAX;
    double scale = 1.0;
    for (double v : want) {
        if (v != masked) {
            scale = std::max(scale, std::fabs(v));
        }
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == masked) {
            ASSERT_EQ(got[i], -FLT_MAX) << what << " token " << t << " logit " << i;
            continue;
        }
        ASSERT_NEAR(got[i], want[i], rel_tol * scale) << what << " token " << t << " logit " << i;
    }
}

// Removes the keys the writer put in for the options, so that the class's defaults apply.
void remove_keys(tiny_model_spec & s, std::vector<std::string> keys) {
    s.extra_kv = [arch = s.arch, keys](vorf_context * c) {
        for (const std::string & k : keys) {
            vorf_remove_key(c, (arch + "." + k).c_str());
        }
    };
}

} // namespace

static void rope_neox(tiny_model_spec & s) { s.opt.rope_type = 2; }

static void qwen(tiny_model_spec & s) {
    rope_neox(s);
    s.n_head_kv     = s.n_head;
    s.opt.fused_qkv = true;
    s.opt.qkv_bias  = true;
    // the file states twice the feed-forward width, plus one: the class halves it rounding down
    s.extra_kv = [n = s.n_ff](vorf_context * c) { vorf_set_val_u32(c, "qwen.feed_forward_length", 2 * n + 1); };
}

static void gemma(tiny_model_spec & s) {
    rope_neox(s);
    s.tied_output    = true;
    s.opt.embd_scale = true;
    s.opt.ffn_gelu   = true;
}

static void gemma2(tiny_model_spec & s) {
    tiny_model_spec_gemma2(s);
}

static void gemma3(tiny_model_spec & s) {
    gemma(s);
    s.n_layer        = 4;
    s.opt.qk_norm    = true;
    s.opt.post_norms = true;
}

static void phi2(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.layer_norm        = true;
    s.opt.qkv_bias          = true;
    s.opt.attn_out_bias     = true;
    s.opt.parallel_residual = true;
    s.opt.ffn_no_gate       = true;
    s.opt.ffn_gelu          = true;
    s.opt.ffn_bias          = true;
    s.opt.output_bias       = true;
    s.opt.n_rot             = 6; // of heads of 16
}

static void phi3(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.ffn_fused_gate_up = true;
}

static void phimoe(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.norm_bias     = true;
    s.opt.qkv_bias      = true;
    s.opt.attn_out_bias = true;
    s.opt.output_bias   = true;
    s.opt.rope_factors  = true;
    s.n_expert          = 4;
    s.n_expert_used     = 2;
}

// heads of 16 values: 8 pairs, 2 in each section; the fourth section takes the fourth position plane,
// which is 0 for tokens
static void sections(tiny_model_spec & s, int32_t type) {
    s.opt.rope_type = type;
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 2;
    }
}

const arch_case k_arch_cases[] = {
    { "vomba",     [](tiny_model_spec &) {}, "?B", "the reference decoder" },
    { "vomba",     [](tiny_model_spec & s) { s.tied_output = true; }, "?B", "tied head" },
    { "vomba",     [](tiny_model_spec & s) {
          s.opt.rope_factors = true;
          s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "vomba.rope.scaling.type", "longrope"); };
      }, "?B", "long/short rope factors, one tensor for every layer: the short ones within the trained length" },
    { "arcee",     [](tiny_model_spec & s) { s.opt.ffn_relu_sqr = true; }, "?B", "squared-ReLU feed-forward, no gate" },
    { "arcee",     [](tiny_model_spec & s) { s.opt.ffn_relu_sqr = true; s.tied_output = true; }, "?B",
      "without output the head is the token embedding" },
    { "arcee",     [](tiny_model_spec & s) {
          s.opt.ffn_relu_sqr = true;
          s.opt.rope_factors = true;
          s.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "arcee.rope.scaling.type", "longrope"); };
      }, "?B", "long/short rope factors shared by every layer" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 32; s.n_embd = 32; s.n_ff = 32; }, "7B", "32 layers: rotated" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 40; s.n_embd = 32; s.n_ff = 32; s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; },
      "13B", "40 layers: ALiBi of maximum bias 8, no rotation" },
    { "baichuan",  [](tiny_model_spec & s) { s.n_layer = 36; s.n_embd = 32; s.n_ff = 32; s.opt.rope_type = -1; }, "?B",
      "36 layers: neither rotation nor ALiBi" },
    { "internlm2", [](tiny_model_spec &) {}, "?B", "square attention" },
    { "xverse",    [](tiny_model_spec &) {}, "?B", "square attention" },
    { "orion",     [](tiny_model_spec & s) { rope_neox(s); s.opt.layer_norm = true; }, "?B", "layer norms with biases, NeoX rotation" },
    { "smollm3",   [](tiny_model_spec & s) { s.n_layer = 8; s.opt.rope_skip = 4; }, "?B", "8 layers: layers 3 and 7 not rotated" },
    { "seed_oss",  [](tiny_model_spec & s) { rope_neox(s); s.opt.post_attention_norm = true; }, "?B",
      "no ffn_norm: post_attention_norm before the feed-forward" },
    { "maincoder", [](tiny_model_spec & s) { s.opt.qk_norm = true; s.opt.qk_norm_after_rope = true; }, "?B",
      "Q and K norms after the rotation" },
    { "refact",    [](tiny_model_spec & s) { s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; }, "?B", "ALiBi, no rotation" },
    { "qwen",      qwen, "?B", "fused biased QKV, feed-forward of half the file's odd length" },
    { "qwen",      [](tiny_model_spec & s) { qwen(s); s.opt.n_rot = 4; }, "?B", "a quarter of each head rotated" },
    { "qwen2",     [](tiny_model_spec & s) { rope_neox(s); s.opt.qkv_bias = true; s.opt.output_bias = true; }, "?B",
      "Q/K/V biases, output bias on every logit" },
    { "qwen2",     [](tiny_model_spec & s) { rope_neox(s); s.tied_output = true; }, "?B", "tied head, no biases" },
    { "qwen3",     [](tiny_model_spec & s) { rope_neox(s); s.opt.qk_norm = true; }, "?B", "Q and K norms before the rotation" },
    { "qwen2vl",   [](tiny_model_spec & s) { sections(s, 8); s.opt.qkv_bias = true; s.opt.output_bias = true; }, "?B",
      "sections in a row, biases, the output bias on every logit" },
    { "qwen2vl",   [](tiny_model_spec & s) {
          sections(s, 8);
          s.tied_output = true;
          s.rms_eps     = 1e-6f;
          remove_keys(s, { "attention.layer_norm_rms_epsilon" });
          // the first prompt token's row is all zeros: an epsilon of 0 would make its norm 0 / 0
          s.fill = [](const std::string & name, std::vector<float> & v) {
              if (name == "token_embd.weight") {
                  std::fill(v.begin() + 7 * 64, v.begin() + 8 * 64, 0.0f);
              }
          };
      }, "?B", "no epsilon key: a small default keeps an all-zero row finite" },
    { "qwen3vl",   [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; }, "?B",
      "interleaved sections, Q and K norms" },
    { "qwen3vl",   [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; s.n_layer = 4; s.opt.n_deepstack = 3; },
      "?B", "3 deep-stack layers: token rows add their zero padding" },
    { "gemma",     gemma, "?B", "scaled rows, Q scaled before attention, GELU, always tied" },
    { "gemma",     [](tiny_model_spec & s) { gemma(s); s.n_layer = 18; s.n_embd = 32; s.n_ff = 32; }, "2B", "18 layers" },
    { "gemma",     [](tiny_model_spec & s) { gemma(s); s.opt.n_rot = 4; }, "?B", "a quarter of each head rotated" },
    { "gemma2",    gemma2, "?B", "window 5 of pattern 3 with its own rope base, capped scores and logits, post-norms" },
    { "gemma2",    [](tiny_model_spec & s) { gemma2(s); s.opt.swa_pattern = 0; }, "?B", "pattern 0: every layer windowed" },
    { "gemma2",    [](tiny_model_spec & s) {
          gemma2(s);
          // window 4096 on even layers, scores capped at 50 and logits at 30, the window's rope base the model's
          s.opt.n_swa = 4096;
          s.opt.swa_pattern = 2;
          s.opt.attn_softcap = 50.0f;
          s.opt.final_softcap = 30.0f;
          s.opt.rope_freq_base_swa = 0.0f;
          remove_keys(s, { "attention.sliding_window", "attention.sliding_window_pattern", "attn_logit_softcapping",
                           "final_logit_softcapping", "rope.freq_base_swa" });
      }, "?B", "the defaults without the keys" },
    { "gemma2",    [](tiny_model_spec & s) {
          gemma2(s);
          s.opt.attn_softcap  = 0.0f;
          s.opt.final_softcap = 0.0f;
          s.extra_kv = [](vorf_context * c) {
              vorf_set_val_f32(c, "gemma2.attn_logit_softcapping", 0.0f);
              vorf_set_val_f32(c, "gemma2.final_logit_softcapping", 0.0f);
          };
      }, "?B", "caps of 0 in the file: no cap, not a division by zero" },
    { "gemma2",    [](tiny_model_spec & s) { gemma2(s); s.n_layer = 26; s.n_embd = 32; s.n_ff = 32; }, "2B", "26 layers" },
    { "gemma2",    [](tiny_model_spec & s) { gemma2(s); s.opt.n_rot = 4; }, "?B",
      "a quarter of each head rotated, the window layers with their own base" },
    { "gemma2",    [](tiny_model_spec & s) {
          gemma2(s);
          s.n_layer = 46; s.n_embd = 32; s.n_ff = 32; s.n_head = 2; s.n_head_kv = 1;
          s.opt.head_dim = 8;
          s.opt.query_scale = 0.25; // 1 / sqrt(32 / 2), not 1 / sqrt(8)
      }, "27B", "46 layers: the query scale from the width per head, not the key length" },
    { "gemma3",    gemma3, "?B", "no window key: the plain cache, Q/K norms, no caps, tied head" },
    { "gemma3",    [](tiny_model_spec & s) {
          gemma3(s);
          s.tied_output = false;
          s.opt.n_swa = 5;
          s.opt.swa_pattern = 3;
          s.opt.rope_freq_base_swa = 1000.0f;
          s.opt.final_softcap = 3.0f;
      }, "?B", "window 5 of pattern 3 with its own rope base, capped logits, own head" },
    { "gemma3",    [](tiny_model_spec & s) {
          gemma3(s);
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "gemma3.attention.sliding_window", 0); };
      }, "?B", "window 0: the plain cache" },
    { "gemma3",    [](tiny_model_spec & s) { gemma3(s); s.n_layer = 18; s.n_embd = 32; s.n_ff = 32; }, "270M", "18 layers" },
    { "gemma3",    [](tiny_model_spec & s) { gemma3(s); s.opt.head_dim = 8; }, "?B", "heads of 8, not 64 / 4: 1 / sqrt(8)" },
    { "gemma3",    [](tiny_model_spec & s) { gemma3(s); s.opt.n_rot = 4; }, "?B", "a quarter of each head rotated after the Q/K norms" },
    { "gemma3",    [](tiny_model_spec & s) {
          gemma3(s);
          s.n_layer = 62; s.n_embd = 32; s.n_ff = 32; s.n_head = 2; s.n_head_kv = 1;
          s.opt.head_dim = 8;
          s.opt.query_scale = 0.25;
      }, "27B", "62 layers: the query scale from the width per head" },
    { "phi2",      phi2, "?B", "parallel residual, 6 of 16 values rotated, biases everywhere, GELU without gate" },
    { "phi2",      [](tiny_model_spec & s) { phi2(s); s.opt.fused_qkv = true; s.n_layer = 24; s.n_embd = 32; s.n_ff = 32; },
      "1B", "fused QKV, 24 layers" },
    { "phi3",      phi3, "?B", "gate and up in one matrix" },
    { "phi3",      [](tiny_model_spec & s) { phi3(s); s.opt.fused_qkv = true; s.tied_output = true; s.opt.rope_factors = true; },
      "?B", "fused QKV, tied head, short rope factors within the trained length" },
    { "phi3",      [](tiny_model_spec & s) {
          phi3(s);
          s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "phi3.attention.sliding_window", 4); };
      }, "?B", "a window in the file is switched off: every layer attends the whole cache" },
    { "phi3",      [](tiny_model_spec & s) { phi3(s); s.opt.rope_factors = true; s.opt.n_rot = 4; }, "?B",
      "a quarter of each head rotated, one short factor per rotated pair" },
    { "phimoe",    phimoe, "?B", "biased RMS norms, routed experts, rope factors of half a head" },
    { "phimoe",    [](tiny_model_spec & s) {
          phimoe(s);
          s.n_layer = 1; s.n_embd = 256; s.n_head = 2; s.n_head_kv = 1; s.n_ff = 32; s.n_vocab = 64;
      }, "?B", "heads of 128: rope factor tensors of 64 entries" },
    { "phimoe",    [](tiny_model_spec & s) { phimoe(s); s.opt.rope_factors = false; s.opt.n_rot = 4; }, "?B",
      "a quarter of each head rotated" },
};

static std::vector<arch_case> all_rows() {
    std::vector<arch_case> rows(std::begin(k_arch_cases), std::end(k_arch_cases));
    rows.insert(rows.end(), arch_rows_layer_variants().begin(), arch_rows_layer_variants().end());
    rows.insert(rows.end(), arch_rows_norm_variants().begin(), arch_rows_norm_variants().end());
    rows.insert(rows.end(), arch_rows_biased().begin(), arch_rows_biased().end());
    rows.insert(rows.end(), arch_rows_multimodal().begin(), arch_rows_multimodal().end());
    rows.insert(rows.end(), arch_rows_moe().begin(), arch_rows_moe().end());
    rows.insert(rows.end(), arch_rows_latent().begin(), arch_rows_latent().end());
    rows.insert(rows.end(), arch_rows_moe2().begin(), arch_rows_moe2().end());
    rows.insert(rows.end(), arch_rows_recurrent().begin(), arch_rows_recurrent().end());
    rows.insert(rows.end(), arch_rows_delta().begin(), arch_rows_delta().end());
    rows.insert(rows.end(), arch_rows_rwkv().begin(), arch_rows_rwkv().end());
    return rows;
}

using row_body = std::function<void(const arch_case &, const tiny_model_spec &, vomba_model *, reference_forward &)>;

// Runs body on each row's spec, its tiny model loaded and the model's reference.
static void with_row_model(const std::vector<arch_case> & cases, const row_body & body) {
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        reference_forward ref(m);
        body(c, spec, model.get(), ref);
    }
}

// A batch decode, a decode token by token and a greedy continuation of each row against the reference.
static void expect_rows_equal_the_reference(const std::vector<arch_case> & rows) {
    log_capture quiet;
    with_row_model(rows, [](const arch_case & c, const tiny_model_spec & spec, vomba_model * model,
                                  reference_forward & ref) {
        char desc[128];
        vomba_model_desc(model, desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.size + " "), std::string::npos) << desc;
        const std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
        const std::vector<std::vector<double>> want = ref.logits(prompt);
        const double tol = tolerance_of(spec);

        {
            context_ptr ctx = make_ctx(model, c.ctx);
            ASSERT_NE(ctx, nullptr);
            test_batch b(seq_tokens(prompt));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
            std::vector<std::vector<double>> rows = want;
            ref.mask_output_rows(rows);
            for (size_t t = 0; t < prompt.size(); ++t) {
                expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), rows[t], "batch", t, tol);
            }
        }
        {
            context_ptr ctx = make_ctx(model, c.ctx);
            ASSERT_NE(ctx, nullptr);
            std::vector<int32_t> toks = prompt;
            for (size_t t = 0; t < toks.size(); ++t) {
                ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&toks[t], 1)), 0);
                std::vector<std::vector<double>> row = { want[t] };
                ref.mask_output_rows(row);
                expect_rows_near(vomba_get_logits_ith(ctx.get(), -1), row[0], "step", t, tol);
            }
            // greedy continuation
            std::vector<int32_t> got;
            for (int i = 0; i < 4; ++i) {
                const float * l = vomba_get_logits_ith(ctx.get(), -1);
                std::vector<double> row(l, l + spec.n_vocab);
                int32_t next = reference_forward::argmax(row);
                got.push_back(next);
                ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
            }
            EXPECT_EQ(got, ref.greedy_after(prompt, got));
        }
    });
}

TEST(arch_table, batch_and_step_logits_equal_the_reference) {
    expect_rows_equal_the_reference(all_rows());
}

// The compressed-attention family in a test of its own, so that neither test runs long.
TEST(arch_table, compressed_family_logits_equal_the_reference) {
    expect_rows_equal_the_reference(arch_rows_compressed());
}

TEST(arch_table, files_without_a_required_tensor_fail_to_load) {
    std::vector<load_fault_case> cases = {
        { "internlm2", [](tiny_model_spec & s) { s.tied_output = true; }, "no output: the head is not tied" },
        { "qwen",      [](tiny_model_spec & s) { qwen(s); s.tied_output = true; },
          "no output: the head is not tied" },
        { "seed_oss",  [](tiny_model_spec &) {}, "ffn_norm instead of post_attention_norm" },
        { "orion",     [](tiny_model_spec &) {}, "norms without biases" },
        { "qwen2",     [](tiny_model_spec & s) {
              s.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "qwen2.rope.dimension_count", 4); };
          }, "a rotation narrower than the head is a load error, not an abort in the first graph" },
        { "gemma",     [](tiny_model_spec & s) { gemma(s); s.tied_output = false; }, "an output matrix is not read: one tensor too many" },
        { "gemma3",    [](tiny_model_spec & s) {
              gemma3(s);
              s.skip = [](const std::string & name) { return name == "blk.1.post_ffw_norm.weight"; };
          }, "no post_ffw_norm" },
        { "phi2",      [](tiny_model_spec & s) { phi2(s); s.tied_output = true; }, "no output: the head is not tied" },
        { "phi2",      [](tiny_model_spec & s) { phi2(s); s.opt.n_rot = 18; }, "a rotation wider than the head" },
        { "phimoe",    [](tiny_model_spec & s) { phimoe(s); s.opt.output_bias = false; }, "no output bias" },
        { "phimoe",    [](tiny_model_spec & s) { phimoe(s); s.n_expert = 0; s.n_expert_used = 0; }, "no experts" },
        { "qwen2vl",   [](tiny_model_spec & s) { sections(s, 8); remove_keys(s, { "rope.dimension_sections" }); }, "no sections" },
        { "qwen2vl",   [](tiny_model_spec & s) { sections(s, 8); s.opt.rope_sections[3] = 11; }, "sections wider than the head" },
        { "qwen3vl",   [](tiny_model_spec & s) {
              sections(s, 40);
              s.opt.qk_norm = true;
              s.opt.rope_sections[0] = s.opt.rope_sections[1] = s.opt.rope_sections[2] = 0;
          }, "only the fourth section" },
        { "qwen3vl",   [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; s.opt.n_deepstack = 2; },
          "as many deep-stack layers as layers" },
    };
    cases.insert(cases.end(), arch_load_faults_layer_variants().begin(), arch_load_faults_layer_variants().end());
    cases.insert(cases.end(), arch_load_faults_norm_variants().begin(), arch_load_faults_norm_variants().end());
    cases.insert(cases.end(), arch_load_faults_biased().begin(), arch_load_faults_biased().end());
    cases.insert(cases.end(), arch_load_faults_multimodal().begin(), arch_load_faults_multimodal().end());
    cases.insert(cases.end(), arch_load_faults_moe().begin(), arch_load_faults_moe().end());
    cases.insert(cases.end(), arch_load_faults_latent().begin(), arch_load_faults_latent().end());
    cases.insert(cases.end(), arch_load_faults_compressed().begin(), arch_load_faults_compressed().end());
    cases.insert(cases.end(), arch_load_faults_moe2().begin(), arch_load_faults_moe2().end());
    cases.insert(cases.end(), arch_load_faults_recurrent().begin(), arch_load_faults_recurrent().end());
    cases.insert(cases.end(), arch_load_faults_delta().begin(), arch_load_faults_delta().end());
    cases.insert(cases.end(), arch_load_faults_rwkv().begin(), arch_load_faults_rwkv().end());
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        EXPECT_TRUE(log.contains("failed to load model")) << log.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.text;
        }
    }
}

// Rows in place of tokens: taken as they are (no scaling where the class scales only token rows), with
// four distinct positions per token where the rotation is sectioned, and deep-stack blocks added after
// the first layers.
TEST(arch_table, input_rows_equal_the_reference) {
    log_capture quiet;
    std::vector<arch_case> cases = {
        { "gemma3",  gemma3, "", "rows are not scaled" },
        { "qwen2vl", [](tiny_model_spec & s) { sections(s, 8); }, "", "sections in a row over four planes" },
        { "qwen3vl", [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; }, "", "interleaved, no deep stack" },
        { "qwen3vl", [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; s.n_layer = 4; s.opt.n_deepstack = 3; },
          "", "blocks 1, 2 and 3 after layers 0, 1 and 2" },
    };
    cases.insert(cases.end(), arch_input_rows_multimodal().begin(), arch_input_rows_multimodal().end());
    cases.insert(cases.end(), arch_input_rows_moe().begin(), arch_input_rows_moe().end());
    cases.insert(cases.end(), arch_input_rows_moe2().begin(), arch_input_rows_moe2().end());
    with_row_model(cases, [](const arch_case & c, const tiny_model_spec & spec, vomba_model * model,
                             reference_forward & ref) {
        const int32_t n = 8;
        const size_t  width = (size_t) spec.n_embd * (1 + spec.opt.n_deepstack);
        std::vector<std::vector<double>> rows((size_t) n);
        std::vector<float> embd;
        for (int32_t t = 0; t < n; ++t) {
            for (size_t i = 0; i < width; ++i) {
                const double v = std::sin(0.37 * (double) (t * 131 + (int) i)) * 0.8;
                rows[(size_t) t].push_back((double) (float) v);
                embd.push_back((float) v);
            }
        }
        const bool four = spec.opt.rope_type == 8 || spec.opt.rope_type == 40;
        std::vector<int32_t> pos4(4 * (size_t) n);
        for (int32_t t = 0; t < n; ++t) {
            pos4[(size_t) t]         = t;
            pos4[(size_t) (n + t)]   = four ? 2 * t + 1 : t;
            pos4[(size_t) (2 * n + t)] = four ? (3 * t) % 5 : t;
            pos4[(size_t) (3 * n + t)] = four ? t / 2 : 0;
        }
        std::vector<int8_t> outputs((size_t) n, 1);
        vomba_batch b = {};
        b.n_tokens = n;
        b.embd     = embd.data();
        b.pos      = pos4.data();
        b.logits   = outputs.data();

        context_ptr ctx = make_ctx(model, c.ctx);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(vomba_decode(ctx.get(), b), 0);
        const std::vector<std::vector<double>> want = ref.logits_of_rows(rows, pos4);
        for (int32_t t = 0; t < n; ++t) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), t), want[(size_t) t], "rows", (size_t) t, tolerance_of(spec));
        }
    });
}

// A prompt of 16 in micro-batches of 6 with only its last token as output: micro-batches without an output
// row, and an output row that is not its micro-batch's first token, still give the reference's logits.
TEST(arch_table, split_prompt_with_one_output_equals_the_reference) {
    log_capture quiet;
    std::vector<arch_case> cases = {
        { "vomba", [](tiny_model_spec &) {}, "", "the reference decoder" },
    };
    cases.insert(cases.end(), arch_split_rows_multimodal().begin(), arch_split_rows_multimodal().end());
    cases.insert(cases.end(), arch_split_rows_moe2().begin(), arch_split_rows_moe2().end());
    with_row_model(cases, [](const arch_case & c, const tiny_model_spec & spec, vomba_model * model,
                             reference_forward & ref) {
        const std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
        std::vector<std::vector<double>> want = { ref.logits(prompt).back() };
        ref.mask_output_rows(want);

        context_ptr ctx = make_ctx(model, [&c](vomba_context_params & p) {
            p.n_ubatch = 6;
            if (c.ctx) {
                c.ctx(p);
            }
        });
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        expect_rows_near(vomba_get_logits_ith(ctx.get(), -1), want[0], "last", prompt.size() - 1, tolerance_of(spec));
    });
}

// Layers from 20 on read the caches of layers 18 and 19: a context of 30 or 21 layers holds as much
// sequence memory as one of 20, one of 19 less.
TEST(arch_table, gemma3n_layers_from_20_keep_no_cache) {
    log_capture quiet;
    auto context_bytes = [](uint32_t n_layer) {
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "gemma3n");
        arch_gemma3n_spec(spec, n_layer);
        tiny_model m(spec);
        model_ptr model = load(m);
        EXPECT_NE(model, nullptr);
        if (model == nullptr) {
            return (size_t) 0;
        }
        context_ptr ctx = make_ctx(model.get());
        EXPECT_NE(ctx, nullptr);
        size_t bytes = 0;
        for (const auto & [buft, data] : vomba_get_memory_breakdown(ctx.get())) {
            bytes += data.context;
        }
        return bytes;
    };
    const size_t own = context_bytes(20);
    EXPECT_GT(own, 0u);
    EXPECT_EQ(context_bytes(21), own);
    EXPECT_EQ(context_bytes(30), own);
    EXPECT_LT(context_bytes(19), own);
}

TEST(arch_table, phi3_window_warns_once_and_is_switched_off) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "phi3");
    phi3(spec);
    spec.extra_kv = [](vorf_context * c) { vorf_set_val_u32(c, "phi3.attention.sliding_window", 2047); };
    tiny_model m(spec);
    log_capture log;
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    size_t n_warn = 0;
    for (const std::string & line : log.lines) {
        n_warn += line.find("Phi SWA is currently disabled") != std::string::npos;
    }
    EXPECT_EQ(n_warn, 1u) << log.text;
    EXPECT_EQ(vomba_model_n_swa(model.get()), 0);
}

// Block-sparse attention needs flash attention and a cache stream per sequence: without them every graph
// attends densely, and only the first one in the process says so. Run alone (as ctest runs each test), the
// warning is seen exactly once; after other tests it may have been given already.
TEST(arch_table, minimax_m3_without_its_sparse_path_warns_once) {
    struct warn_case {
        std::function<void(vomba_context_params &)> set;
        const char *                                text;
        const char *                                why;
    };
    const warn_case cases[] = {
        { [](vomba_context_params & p) { p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED; },
          "flash attention disabled; MSA requires it", "flash attention off" },
        { [](vomba_context_params & p) {
              p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
              p.n_seq_max       = 2;
              p.kv_unified      = true;
          }, "unified KV cache with n_seq_max > 1", "one cache stream for two sequences" },
    };
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "minimax-m3");
    tiny_model_spec_minimax_m3(spec);
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    const bool alone = testing::UnitTest::GetInstance()->test_to_run_count() == 1;
    for (const warn_case & c : cases) {
        SCOPED_TRACE(c.why);
        size_t n_warn = 0;
        for (int round = 0; round < 2; ++round) {
            log_capture log;
            context_ptr ctx = make_ctx(model.get(), c.set);
            ASSERT_NE(ctx, nullptr);
            std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
            int32_t next = 1;
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
            size_t n = 0;
            for (const std::string & line : log.lines) {
                n += line.find(c.text) != std::string::npos;
            }
            if (round > 0) {
                EXPECT_EQ(n, 0u) << log.text;
            }
            n_warn += n;
        }
        EXPECT_LE(n_warn, 1u);
        if (alone) {
            EXPECT_EQ(n_warn, 1u);
        }
    }
}

// The rows' block choice shows in the logits: a reference that keeps each head's worst blocks instead
// of its best is far from the engine, so the rows above would catch a choice gone wrong.
TEST(arch_table, minimax_m3_block_choice_moves_the_logits) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "minimax-m3");
    tiny_model_spec_minimax_m3(spec);
    spec.opt.flash_half     = true;
    spec.opt.msa_pick_worst = true;
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    const std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
    const std::vector<std::vector<double>> wrong = ref.logits(prompt);
    context_ptr ctx = make_ctx(model.get(), [](vomba_context_params & p) { p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED; });
    ASSERT_NE(ctx, nullptr);
    test_batch b(seq_tokens(prompt));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    double far = 0.0;
    for (size_t t = 0; t < prompt.size(); ++t) {
        const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
        for (size_t i = 0; i < wrong[t].size(); ++i) {
            far = std::max(far, std::fabs((double) l[i] - wrong[t][i]));
        }
    }
    EXPECT_GT(far, 0.05);
}

namespace {

// The kit's minimax-m3 with flash attention, so that its expert layers attend block-sparsely.
struct minimax_m3_fixture {
    tiny_model_spec   spec = [] {
        tiny_model_spec s = tiny_model_spec_reference(ZARN_TYPE_F32, "minimax-m3");
        tiny_model_spec_minimax_m3(s);
        s.opt.flash_half = true;
        return s;
    }();
    tiny_model        m{ spec };
    model_ptr         model = load(m);
    reference_forward ref{ m };

    context_ptr ctx(uint32_t n_seq_max = 1, uint32_t n_ctx = 256) const {
        vomba_context_params p = test_params(n_ctx, n_seq_max);
        p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
        p.kv_unified      = false;
        return context_ptr(vomba_init_from_model(model.get(), p));
    }

    void expect_last_row(vomba_context * c, int32_t i, const std::vector<int32_t> & tokens, const char * what) const {
        expect_rows_near(vomba_get_logits_ith(c, i), ref.logits(tokens).back(), what, tokens.size() - 1, k_rel_tol_flash);
    }
};

} // namespace

// The indexer keys live in the cache beside K and V: a saved sequence restored into a new context goes
// on exactly as the original, and a tail removed from the middle of a block leaves the cache as a fresh
// decode of what is kept would.
TEST(arch_table, minimax_m3_cache_operations_equal_a_fresh_decode) {
    log_capture quiet;
    minimax_m3_fixture f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<int32_t> prompt = prompt_of(f.spec.n_vocab);

    context_ptr src = f.ctx();
    ASSERT_NE(src, nullptr);
    std::vector<int32_t> toks = prompt;
    ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    std::vector<uint8_t> state(vomba_state_seq_get_size(src.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), state.data(), state.size(), 0), state.size());
    context_ptr dst = f.ctx();
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(vomba_state_seq_set_data(dst.get(), state.data(), state.size(), 0), state.size());
    int32_t next = 21;
    ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(&next, 1)), 0);
    ASSERT_EQ(vomba_decode(dst.get(), vomba_batch_get_one(&next, 1)), 0);
    const float * want = vomba_get_logits_ith(src.get(), -1);
    const float * got  = vomba_get_logits_ith(dst.get(), -1);
    EXPECT_EQ(std::vector<float>(got, got + f.spec.n_vocab), std::vector<float>(want, want + f.spec.n_vocab));

    // blocks of 4: position 10 lies inside the third block
    ASSERT_TRUE(vomba_memory_seq_rm(vomba_get_memory(src.get()), 0, 10, -1));
    std::vector<int32_t> kept(prompt.begin(), prompt.begin() + 10);
    next = 33;
    test_batch b({ { next, 10 } });
    ASSERT_EQ(vomba_decode(src.get(), b.batch), 0);
    kept.push_back(next);
    f.expect_last_row(src.get(), -1, kept, "after seq_rm");
}

// Steps past the first 256 cells widen the cache view, and with it the block count: the graph of a
// step before cannot serve one after, whose blocks the local bias and the choice must cover anew.
TEST(arch_table, minimax_m3_steps_across_a_wider_cache_view) {
    log_capture quiet;
    minimax_m3_fixture f;
    ASSERT_NE(f.model, nullptr);
    context_ptr ctx = f.ctx(1, 512);
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> toks;
    for (int i = 0; i < 254; ++i) {
        toks.push_back((i * 37 + 11) % (int32_t) f.spec.n_vocab);
    }
    ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    for (int i = 0; i < 4; ++i) {
        int32_t next = 7 + 13 * i;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
        toks.push_back(next);
        f.expect_last_row(ctx.get(), -1, toks, "step");
    }
}

// Two sequences in one micro-batch, each in a cache stream of its own: every stream chooses its blocks
// among its own cells, in the prompt pass and in the one-token-per-stream step after it.
TEST(arch_table, minimax_m3_streams_choose_their_own_blocks) {
    log_capture quiet;
    minimax_m3_fixture f;
    ASSERT_NE(f.model, nullptr);
    context_ptr ctx = f.ctx(2);
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> a = prompt_of(f.spec.n_vocab), b;
    for (int i = 0; i < 16; ++i) {
        b.push_back((i * 29 + 3) % (int32_t) f.spec.n_vocab);
    }
    std::vector<batch_token> both;
    for (int32_t i = 0; i < 16; ++i) {
        both.push_back({ a[(size_t) i], i, { 0 } });
    }
    for (int32_t i = 0; i < 16; ++i) {
        both.push_back({ b[(size_t) i], i, { 1 } });
    }
    test_batch prompts(both);
    ASSERT_EQ(vomba_decode(ctx.get(), prompts.batch), 0);
    const std::vector<std::vector<double>> want_a = f.ref.logits(a), want_b = f.ref.logits(b);
    for (int32_t i = 0; i < 16; ++i) {
        expect_rows_near(vomba_get_logits_ith(ctx.get(), i), want_a[(size_t) i], "sequence 0", (size_t) i, k_rel_tol_flash);
        expect_rows_near(vomba_get_logits_ith(ctx.get(), 16 + i), want_b[(size_t) i], "sequence 1", (size_t) i,
                         k_rel_tol_flash);
    }
    a.push_back(5);
    b.push_back(9);
    test_batch step({ { 5, 16, { 0 } }, { 9, 16, { 1 } } });
    ASSERT_EQ(vomba_decode(ctx.get(), step.batch), 0);
    f.expect_last_row(ctx.get(), 0, a, "step of sequence 0");
    f.expect_last_row(ctx.get(), 1, b, "step of sequence 1");
}

// A prompt given to sequences 0 and 1 at once (every token carrying both), then each sequence going on
// with tokens of its own, after a tail removal and after a sequence copy: every logits row equals that
// of a fresh single-sequence decode of the same tokens, as the reference computes it.
TEST(arch_table, deepseek4_shared_prompt_then_own_tokens_equal_fresh_decodes) {
    log_capture quiet;
    struct share_case {
        uint32_t             n_ubatch;
        std::vector<int32_t> list;
        bool                 all_outputs; // else only the prompt's last token has logits
        size_t               n_prompt;
        const char *         why;
    };
    const share_case cases[] = {
        { 64, { 0, 1 }, true, 16, "the shared prompt in one micro-batch" },
        { 8, { 0, 1 }, true, 16, "the shared prompt in two micro-batches: the second reads both rings left by the first" },
        { 64, { 1, 0 }, true, 16, "the list 1, 0: attention reads sequence 1's stream" },
        { 8, { 0, 1 }, false, 16, "one output row, in the second micro-batch: it holds the last shared token's logits" },
        { 64, { 0, 1 }, false, 130, "130 shared tokens: the HCA block of 128 folded into both sequences' streams" },
    };
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek4");
    tiny_model_spec_deepseek4(spec, { 0, 4, 128 });
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    const double tol = tolerance_of(spec);
    const auto cat = [](std::vector<int32_t> a, const std::vector<int32_t> & b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<int32_t> a = { 3, 14, 15 }, b = { 9, 26, 5, 35, 8 }, c2 = { 41, 2 }, d = { 7, 1, 28, 4, 19 };

    for (const share_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<int32_t> prompt;
        for (size_t i = 0; i < c.n_prompt; ++i) {
            prompt.push_back((int32_t) ((i * 41 + 7) % spec.n_vocab));
        }
        vomba_context_params p = test_params(512, 2);
        p.n_ubatch   = c.n_ubatch;
        p.kv_unified = false;
        p.n_rs_seq   = 4;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);

        std::vector<batch_token> shared;
        for (size_t i = 0; i < prompt.size(); ++i) {
            shared.push_back({ prompt[i], (int32_t) i, c.list, c.all_outputs || i + 1 == prompt.size() });
        }
        test_batch bp(shared);
        ASSERT_EQ(vomba_decode(ctx.get(), bp.batch), 0);
        {
            const std::vector<std::vector<double>> want = ref.logits(prompt);
            for (size_t t = 0; t < prompt.size(); ++t) {
                if (c.all_outputs) {
                    expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t], "shared prompt", t, tol);
                }
            }
            expect_rows_near(vomba_get_logits_ith(ctx.get(), -1), want.back(), "last shared", prompt.size() - 1, tol);
        }

        // each sequence its own tokens, both in one batch
        const int32_t n0 = (int32_t) prompt.size();
        std::vector<batch_token> own;
        for (size_t i = 0; i < a.size(); ++i) {
            own.push_back({ a[i], n0 + (int32_t) i, { 0 } });
        }
        for (size_t i = 0; i < b.size(); ++i) {
            own.push_back({ b[i], n0 + (int32_t) i, { 1 } });
        }
        test_batch bo(own);
        ASSERT_EQ(vomba_decode(ctx.get(), bo.batch), 0);
        const std::vector<std::vector<double>> want_a = ref.logits(cat(prompt, a)), want_b = ref.logits(cat(prompt, b));
        for (size_t i = 0; i < a.size(); ++i) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) i), want_a[n0 + i], "sequence 0", n0 + i, tol);
        }
        for (size_t i = 0; i < b.size(); ++i) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) (a.size() + i)), want_b[n0 + i], "sequence 1",
                             n0 + i, tol);
        }

        // sequence 1's last two tokens removed (inside a CSA block) and replaced
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        const int32_t keep = n0 + 3;
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, keep, -1));
        test_batch br(seq_tokens(c2, keep, 1));
        ASSERT_EQ(vomba_decode(ctx.get(), br.batch), 0);
        const std::vector<int32_t> kept = cat(cat(prompt, std::vector<int32_t>(b.begin(), b.begin() + 3)), c2);
        const std::vector<std::vector<double>> want_r = ref.logits(kept);
        for (size_t i = 0; i < c2.size(); ++i) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) i), want_r[keep + i], "after seq_rm", keep + i,
                             tol);
        }

        // sequence 0 copied over sequence 1, which then goes on from sequence 0's tokens
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, -1, -1));
        vomba_memory_seq_cp(mem, 0, 1, -1, -1);
        const int32_t n1 = n0 + (int32_t) a.size();
        test_batch bc(seq_tokens(d, n1, 1));
        ASSERT_EQ(vomba_decode(ctx.get(), bc.batch), 0);
        const std::vector<std::vector<double>> want_c = ref.logits(cat(cat(prompt, a), d));
        for (size_t i = 0; i < d.size(); ++i) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) i), want_c[n1 + i], "after seq_cp", n1 + i, tol);
        }
    }
}

// Shared tokens after two different prompts attend over the history of the first token's first
// sequence only: their logits are that sequence's fresh decode. The same tokens again with the other
// order of the list, after both tails were removed, must not run on the graph built for the first
// order, whose views read the other stream.
TEST(arch_table, deepseek4_shared_tokens_read_the_first_sequence_history) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek4");
    tiny_model_spec_deepseek4(spec, { 0, 4, 128 });
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    const double tol = tolerance_of(spec);

    vomba_context_params p = test_params(512, 2);
    p.n_ubatch   = 64;
    p.kv_unified = false;
    p.n_rs_seq   = 4;
    context_ptr ctx(vomba_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> prompt0 = prompt_of(spec.n_vocab);
    std::vector<int32_t> prompt1;
    for (int i = 0; i < 16; ++i) {
        prompt1.push_back((i * 29 + 3) % (int32_t) spec.n_vocab);
    }
    std::vector<batch_token> both = seq_tokens(prompt0, 0, 0);
    for (const batch_token & t : seq_tokens(prompt1, 0, 1)) {
        both.push_back(t);
    }
    test_batch bp(both);
    ASSERT_EQ(vomba_decode(ctx.get(), bp.batch), 0);

    const std::vector<int32_t> shared = { 11, 22, 33, 44 };
    struct order_case {
        std::vector<int32_t>         list;
        const std::vector<int32_t> * history;
        const char *                 why;
    };
    const order_case cases[] = {
        { { 1, 0 }, &prompt1, "the list 1, 0: sequence 1's history" },
        { { 0, 1 }, &prompt0, "the list 0, 1 in the graph's shape of the step before: sequence 0's history" },
    };
    for (const order_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<batch_token> toks;
        for (size_t i = 0; i < shared.size(); ++i) {
            toks.push_back({ shared[i], 16 + (int32_t) i, c.list });
        }
        test_batch bs(toks);
        ASSERT_EQ(vomba_decode(ctx.get(), bs.batch), 0);
        std::vector<int32_t> all = *c.history;
        all.insert(all.end(), shared.begin(), shared.end());
        const std::vector<std::vector<double>> want = ref.logits(all);
        for (size_t i = 0; i < shared.size(); ++i) {
            expect_rows_near(vomba_get_logits_ith(ctx.get(), (int32_t) i), want[16 + i], "shared", 16 + i, tol);
        }
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, 16, -1));
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, 16, -1));
    }
}

// Runs body on each row's tiny model, its reference and a context that has decoded the 16-token prompt.
static void with_decoded_prompt(
    const std::vector<arch_case> & cases,
    const std::function<void(const tiny_model_spec &, reference_forward &, vomba_context *, std::vector<int32_t> &)> & body) {
    with_row_model(cases, [&body](const arch_case & c, const tiny_model_spec & spec, vomba_model * model,
                                  reference_forward & ref) {
        std::vector<int32_t> prompt = prompt_of(spec.n_vocab);
        context_ptr ctx = make_ctx(model, c.ctx);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
        body(spec, ref, ctx.get(), prompt);
    });
}

// After removing the last tokens and moving the others up, the next token's logits equal those of a
// fresh decode of the kept tokens at their new positions (the K-shift re-rotates rotated caches;
// ALiBi depends only on position differences). A kept token's cached states depend only on the
// tokens before it, so only a tail can be removed for the two to be equal.
TEST(arch_table, shifted_cache_equals_a_fresh_decode) {
    log_capture quiet;
    std::vector<arch_case> cases = {
        { "vomba",  [](tiny_model_spec &) {}, "", "adjacent-pair rotation" },
        { "qwen3",  [](tiny_model_spec & s) { rope_neox(s); s.opt.qk_norm = true; }, "", "NeoX rotation" },
        { "refact", [](tiny_model_spec & s) { s.opt.rope_type = -1; s.opt.alibi_bias = 8.0f; }, "", "ALiBi" },
        { "gemma2", [](tiny_model_spec & s) { gemma2(s); s.opt.n_swa = 10; }, "",
          "window pair: the window layers re-rotated with their own base" },
        { "phi2",   phi2, "", "partial rotation" },
        { "gemma3", [](tiny_model_spec & s) { gemma3(s); s.opt.n_swa = 10; s.opt.swa_pattern = 3; }, "",
          "window pair of pattern 3, Q/K norms" },
        { "phi3",   [](tiny_model_spec & s) { phi3(s); s.opt.rope_factors = true; }, "", "rope factors in the re-rotation" },
        { "phimoe", phimoe, "", "experts, biased norms" },
    };
    cases.insert(cases.end(), arch_shift_rows_layer_variants().begin(), arch_shift_rows_layer_variants().end());
    cases.insert(cases.end(), arch_shift_rows_norm_variants().begin(), arch_shift_rows_norm_variants().end());
    cases.insert(cases.end(), arch_shift_rows_biased().begin(), arch_shift_rows_biased().end());
    cases.insert(cases.end(), arch_shift_rows_multimodal().begin(), arch_shift_rows_multimodal().end());
    cases.insert(cases.end(), arch_shift_rows_moe().begin(), arch_shift_rows_moe().end());
    cases.insert(cases.end(), arch_shift_rows_latent().begin(), arch_shift_rows_latent().end());
    cases.insert(cases.end(), arch_shift_rows_moe2().begin(), arch_shift_rows_moe2().end());
    with_decoded_prompt(cases, [](const tiny_model_spec & spec, reference_forward & ref, vomba_context * ctx,
                                  std::vector<int32_t> & prompt) {
        vomba_memory_t mem = vomba_get_memory(ctx);
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, 12, -1));
        vomba_memory_seq_add(mem, 0, 0, -1, 7);

        std::vector<int32_t> kept(prompt.begin(), prompt.begin() + 12);
        std::vector<int32_t> pos;
        for (size_t i = 0; i <= kept.size(); ++i) {
            pos.push_back((int32_t) i + 7);
        }
        int32_t next = 5;
        test_batch b(seq_tokens({ next }, pos.back()));
        ASSERT_EQ(vomba_decode(ctx, b.batch), 0);
        kept.push_back(next);
        const std::vector<std::vector<double>> want = ref.logits(kept, pos);
        expect_rows_near(vomba_get_logits_ith(ctx, -1), want.back(), "after the shift", kept.size() - 1,
                         tolerance_of(spec));
    });
}

// Several positions per token cannot be moved by a K-shift: moving or dividing them is refused with a
// log line and the cache goes on as if never asked (it once stopped the program).
TEST(arch_table, sectioned_positions_refuse_to_move) {
    const std::vector<arch_case> cases = {
        { "qwen2vl", [](tiny_model_spec & s) { sections(s, 8); }, "", "sections in a row" },
        { "qwen3vl", [](tiny_model_spec & s) { sections(s, 40); s.opt.qk_norm = true; }, "", "interleaved sections" },
    };
    with_decoded_prompt(cases, [](const tiny_model_spec & spec, reference_forward & ref, vomba_context * ctx,
                                  std::vector<int32_t> & prompt) {
        vomba_memory_t mem = vomba_get_memory(ctx);
        EXPECT_FALSE(vomba_memory_can_shift(mem));
        {
            log_capture log;
            vomba_memory_seq_add(mem, 0, 0, -1, 7);
            vomba_memory_seq_add(mem, 0, 4, 12, -4);
            vomba_memory_seq_div(mem, 0, 0, -1, 2);
            const std::vector<std::string> want_lines = {
                "vomba_memory_seq_add: this memory cannot shift positions, nothing changed\n",
                "vomba_memory_seq_add: this memory cannot shift positions, nothing changed\n",
                "vomba_memory_seq_div: this memory cannot shift positions, nothing changed\n",
            };
            EXPECT_EQ(log.lines, want_lines);
        }
        EXPECT_EQ(vomba_memory_seq_pos_min(mem, 0), 0);
        EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 15);

        int32_t next = 5;
        ASSERT_EQ(vomba_decode(ctx, vomba_batch_get_one(&next, 1)), 0);
        prompt.push_back(next);
        expect_rows_near(vomba_get_logits_ith(ctx, -1), ref.logits(prompt).back(), "after the refusals",
                         prompt.size() - 1, tolerance_of(spec));
    });
}
