// Table rows of the second group of routed decoders: dense lead layers beside shared experts with
// next-token-prediction blocks skipped (glm4moe, exaone-moe), optional windows (mellum,
// smallthinker), gated attention output (afmoe, laguna), chunk experts (grovemoe), optional experts
// with a query temperature (mistral3), interleaved experts with chunked attention (vomba4), per-layer
// inputs, shared caches and dense blocks beside experts (gemma4), each row a tiny model against the
// kit's reference; the report of the skipped blocks' tensors; vomba4 across its chunk boundary and
// under sequence operations; gemma4's shared caches in memory and under sequence operations.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"

#include "vomba.h"
#include "vomba-memory-breakdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {

void experts(tiny_model_spec & s) {
    s.n_expert      = 8;
    s.n_expert_used = 2;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
}

void remove_key(tiny_model_spec & s, const char * key) {
    add_kv(s, [key](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + key).c_str()); });
}

// One dense lead layer, then a selection bias, sigmoid scores (no gating key) and one shared expert;
// the feed-forward's norm post_attention_norm, per-head Q/K norms before NeoX rotation.
void glm4moe(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 3;
    experts(s);
    s.opt.qk_norm             = true;
    s.opt.post_attention_norm = true;
    s.opt.n_dense_lead        = 1;
    s.opt.moe_gating          = 2;
    s.opt.moe_probs_bias      = true;
    s.opt.moe_unnormed        = true;
    s.opt.n_ff_shexp          = s.n_ff;
    kv_u32(s, "leading_dense_block_count", 1);
    kv_u32(s, "expert_shared_count", 1);
}

// The next-token-prediction blocks of a file: n of them after the layers that run.
void nextn(tiny_model_spec & s, uint32_t n) {
    s.n_layer += n;
    s.opt.n_nextn = n;
    kv_u32(s, "nextn_predict_layers", n);
}

// Four layers, window 5 on layers 0-2 (the default period 4), which alone rotate (their own base in
// the file is not used); Q/K norms, one dense lead layer, softmax routing from the file with the
// weights normalised, a shared expert of its own width, an output matrix of its own.
void exaone_moe(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 4;
    experts(s);
    s.opt.n_swa              = 5;
    s.opt.swa_pattern        = 4;
    s.opt.rope_skip          = 4;
    s.opt.rope_freq_base_swa = 500.0f;
    s.opt.swa_base_unused    = true;
    s.opt.qk_norm            = true;
    s.opt.n_dense_lead       = 1;
    s.opt.n_ff_shexp         = 48;
    s.opt.nextn_dense        = true;
    kv_u32(s, "leading_dense_block_count", 1);
    kv_u32(s, "expert_gating_func", 1);
    kv_bool(s, "expert_weights_norm", true);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

// Per-head Q/K norms, softmax routing, weights summing to 1; window 5 over layers 0-2 of 4 (period 4).
void mellum(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 4;
    experts(s);
    s.opt.qk_norm            = true;
    s.opt.n_swa              = 5;
    s.opt.swa_pattern        = 4;
    s.opt.rope_freq_base_swa = 500.0f;
    s.opt.swa_base_unused    = true;
}

// The router on the layer input, ReGLU experts, sigmoid from the file; no window: every layer rotates.
void smallthinker(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 4;
    experts(s);
    s.opt.moe_reglu           = true;
    s.opt.moe_router_on_input = true;
    s.opt.moe_gating          = 2;
    kv_u32(s, "expert_gating_func", 2);
}

// A window in the file: the first layer of each period of 4 attends fully and is not rotated.
void smallthinker_windowed(tiny_model_spec & s) {
    smallthinker(s);
    s.n_layer                = 5;
    s.opt.n_swa              = 1024;
    s.opt.swa_pattern        = 4;
    s.opt.swa_dense_first    = true;
    s.opt.rope_skip          = 4;
    s.opt.rope_skip_first    = true;
    s.opt.rope_freq_base_swa = 500.0f;
}

// Scaled input rows, a sigmoid gate on every attention value, Q/K norms, layer 3 unrotated, norms
// after both blocks; a dense lead layer, then sigmoid routing with a selection bias beside one
// shared expert.
void afmoe(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 4;
    experts(s);
    s.opt.embd_scale     = true;
    s.opt.attn_gate      = 1;
    s.opt.qk_norm        = true;
    s.opt.rope_skip      = 4;
    s.opt.post_norms     = true;
    s.opt.n_dense_lead   = 1;
    s.opt.moe_gating     = 2;
    s.opt.moe_probs_bias = true;
    s.opt.moe_unnormed   = true;
    s.opt.n_ff_shexp     = s.n_ff;
    kv_u32(s, "leading_dense_block_count", 1);
    kv_u32(s, "expert_shared_count", 1);
}

// A softplus gate on every attention value, Q/K norms, every layer rotated; a dense lead layer, then
// sigmoid routing with a selection bias beside one shared expert of the expert width.
void laguna(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    s.n_layer       = 3;
    experts(s);
    s.opt.attn_gate      = 2;
    s.opt.qk_norm        = true;
    s.opt.n_dense_lead   = 1;
    s.opt.moe_gating     = 2;
    s.opt.moe_probs_bias = true;
    s.opt.moe_unnormed   = true;
    s.opt.n_ff_shexp     = s.n_ff;
    kv_u32(s, "leading_dense_block_count", 1);
}

// Q/K norms, 8 experts in 4 groups of 2 with a chunk expert each of 24 values, the chunk pass added
// times 0.5.
void grovemoe(tiny_model_spec & s) {
    s.opt.rope_type = 2;
    experts(s);
    s.opt.qk_norm           = true;
    s.opt.moe_group_experts = 2;
    s.opt.moe_chunk_width   = 24;
    s.opt.moe_group_scale   = 0.5f;
    kv_u32(s, "experts_per_group", 2);
    kv_u32(s, "expert_chunk_feed_forward_length", 24);
    kv_f32(s, "expert_group_scale", 0.5f);
}

// Adjacent pairs, softmax-routed experts of the feed-forward width, weights summing to 1.
void mistral3(tiny_model_spec & s) {
    s.n_expert      = 8;
    s.n_expert_used = 2;
}

// A temperature of 0.1 over a trained length of 8: the prompt's positions 0-7 at 1, 8-15 at 1 + 0.1 ln 2.
void temperature(tiny_model_spec & s) {
    s.opt.attn_temp_scale = 0.1f;
    s.opt.attn_temp_floor = 8;
    kv_f32(s, "attention.temperature_scale", 0.1f);
    kv_u32(s, "rope.scaling.original_context_length", 8);
}

// Four layers, experts in layers 1 and 3 (step 2) beside a shared expert, sigmoid weights on the
// experts' inputs; chunks of 8192 in layers 0-2 (the file's window), layer 3 unrotated with the
// query temperature; unit Q/K norms after the rotation.
void vomba4(tiny_model_spec & s) {
    s.n_layer = 4;
    experts(s);
    s.opt.moe_layer_step       = 2;
    s.opt.moe_weight_before    = true;
    s.opt.moe_gating           = 2;
    s.opt.moe_unnormed         = true;
    s.opt.n_ff_shexp           = s.n_ff;
    s.opt.n_swa                = 8192;
    s.opt.swa_pattern          = 4;
    s.opt.swa_chunked          = true;
    s.opt.rope_skip            = 4;
    s.opt.attn_temp_scale      = 0.1f;
    s.opt.attn_temp_floor      = 8192;
    s.opt.attn_temp_offset     = 1.0f;
    s.opt.attn_temp_unrotated  = true;
    s.opt.qk_unit_norm_rotated = true;
    kv_u32(s, "interleave_moe_layer_step", 2);
}

// Six layers, windows of 5 on layers 0, 1, 3 and 4 with heads of 8 (full layers 16) and a base of
// their own, rope_freqs in the full layers; GELU, Q/K norms, V normalised without weight, logits capped
// at 30 without the key.
void gemma4(tiny_model_spec & s) {
    s.n_layer                = 6;
    s.opt.gemma4             = true;
    s.opt.ffn_gelu           = true;
    s.opt.n_swa              = 5;
    s.opt.swa_flags          = { 1, 1, 0, 1, 1, 0 };
    s.opt.gemma4_head_swa    = 8;
    s.opt.rope_freq_base_swa = 500.0f;
}

// The last three layers keep no cache: layers 3 and 4 read layer 1's (windowed), layer 5 layer 2's.
void gemma4_shared(tiny_model_spec & s) {
    gemma4(s);
    s.opt.gemma4_shared_kv = 3;
}

// From layer 1 on a dense block and 8 softmax-routed experts (2 per token) side by side.
void gemma4_experts(tiny_model_spec & s) {
    gemma4(s);
    s.n_expert         = 8;
    s.n_expert_used    = 2;
    s.opt.n_dense_lead = 1;
}

// Every difference at once: shared caches, per-layer inputs of 8, experts, scaled layer outputs.
void gemma4_all(tiny_model_spec & s) {
    gemma4_experts(s);
    s.opt.gemma4_shared_kv = 3;
    s.opt.gemma4_per_layer = 8;
    s.opt.gemma4_out_scale = true;
}

// n_layer layers of four windowed ones before each full one.
void gemma4_layers(tiny_model_spec & s, uint32_t n_layer) {
    gemma4(s);
    s.n_layer = n_layer;
    s.opt.swa_flags.clear();
    for (uint32_t il = 0; il < n_layer; ++il) {
        s.opt.swa_flags.push_back(il % 5 < 4 ? 1 : 0);
    }
}

void small(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
}

} // namespace

const std::vector<arch_case> & arch_rows_moe2() {
    static const std::vector<arch_case> rows = {
        { "glm4moe", glm4moe, "?B", "a dense lead layer, sigmoid without the key, a selection bias, one shared expert" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              s.opt.moe_gating   = 1;
              s.opt.moe_unnormed = false;
              s.opt.moe_w_scale  = 2.5f;
              kv_u32(s, "expert_gating_func", 1);
              kv_bool(s, "expert_weights_norm", true);
              kv_f32(s, "expert_weights_scale", 2.5f);
          }, "?B", "softmax from the file, the chosen weights summing to 1 then times 2.5" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); s.opt.qk_norm = false; }, "?B",
          "no Q/K norms in the file: none applied" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              s.opt.n_ff_shexp = 0;
              kv_u32(s, "expert_shared_count", 0);
          }, "?B", "no shared experts: the routed block alone" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              s.opt.n_ff_shexp = 2 * s.n_ff;
              kv_u32(s, "expert_shared_count", 2);
          }, "?B", "2 shared experts: one block of twice the expert width" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); nextn(s, 1); }, "?B",
          "a next-token-prediction block in the file, skipped: three layers run" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); s.tied_output = true; }, "?B", "no output: the head is the token embedding" },
        // heads of 16 values: 8 pairs, sections of 3, 3 and 2 pairs over the first three planes
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              s.opt.rope_type        = 8;
              s.opt.rope_sections[0] = 3;
              s.opt.rope_sections[1] = 3;
              s.opt.rope_sections[2] = 2;
          }, "?B", "sections in the file: sectioned rotation over the token's positions" },
        { "glm4moe", [](tiny_model_spec & s) { small(s, 48); glm4moe(s); s.n_layer = 48; nextn(s, 1); }, "102B.A12B",
          "49 blocks, one of them for next-token prediction: 48 layers" },
        { "exaone-moe", exaone_moe, "?B", "window layers 0-2 rotated, layer 3 attends fully without rotation" },
        { "exaone-moe", [](tiny_model_spec & s) {
              exaone_moe(s);
              s.opt.swa_pattern = 2;
              s.opt.rope_skip   = 2;
              kv_u32(s, "attention.sliding_window_pattern", 2);
          }, "?B", "period 2: layers 1 and 3 attend fully, unrotated" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); nextn(s, 1); }, "?B",
          "a dense next-token-prediction block in the file, skipped: four layers run" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); s.opt.rope_freqs = 1; }, "?B",
          "frequency factors in the window layers' rotation" },
        { "exaone-moe", [](tiny_model_spec & s) {
              exaone_moe(s);
              s.opt.n_ff_shexp     = s.n_ff;
              s.opt.moe_gating     = 2;
              s.opt.moe_probs_bias = true;
              kv_u32(s, "expert_gating_func", 2);
              remove_key(s, "expert_shared_feed_forward_length");
          }, "?B", "no shared width: the expert width; sigmoid with a selection bias" },
        { "exaone-moe", [](tiny_model_spec & s) { small(s, 32); exaone_moe(s); s.n_layer = 32; }, "30B.A3B", "32 layers" },
        { "mellum", mellum, "?B", "window layers 0-2 over 5 positions with the context's base, layer 3 full" },
        { "mellum", [](tiny_model_spec & s) { mellum(s); s.opt.n_swa = 0; }, "?B", "no window: the plain cache" },
        { "mellum", [](tiny_model_spec & s) {
              mellum(s);
              s.opt.swa_flags = { 0, 1, 1, 0 };
          }, "?B", "per-layer flags in the file: layers 1 and 2 windowed" },
        { "mellum", [](tiny_model_spec & s) {
              mellum(s);
              s.extra_kv = [n = s.n_ff](vorf_context * c) { vorf_set_val_u32(c, "mellum.feed_forward_length", 2 * n); };
              kv_u32(s, "expert_feed_forward_length", 0);
          }, "?B", "expert width 0: the feed-forward width over the 2 chosen" },
        { "mellum", [](tiny_model_spec & s) { small(s, 28); mellum(s); s.n_layer = 28; }, "12B.A2.5B", "28 layers" },
        { "smallthinker", smallthinker, "?B", "no window: the router on the layer input, ReGLU experts, every layer rotated" },
        { "smallthinker", smallthinker_windowed, "?B",
          "window 1024 in the file runs as 4096: layers 0 and 4 full and unrotated, the others windowed with their base" },
        { "smallthinker", [](tiny_model_spec & s) {
              smallthinker(s);
              s.opt.moe_gating = 1;
              s.tied_output    = true;
              kv_u32(s, "expert_gating_func", 1);
          }, "?B", "softmax, the head tied" },
        { "smallthinker", [](tiny_model_spec & s) { small(s, 32); smallthinker(s); s.n_layer = 32; }, "4B", "32 layers" },
        { "afmoe", afmoe, "?B", "no window: the plain cache, a sigmoid gate per attention value, layer 3 unrotated" },
        { "afmoe", [](tiny_model_spec & s) {
              afmoe(s);
              s.n_layer                = 5;
              s.opt.n_swa              = 5;
              s.opt.swa_pattern        = 2;
              s.opt.rope_freq_base_swa = 500.0f;
              s.opt.moe_unnormed       = false;
              s.opt.moe_w_scale        = 2.0f;
              kv_bool(s, "expert_weights_norm", true);
              kv_f32(s, "expert_weights_scale", 2.0f);
          }, "?B", "window 5 on layers 0, 2, 4 with their base; weights summing to 1 then doubled" },
        { "afmoe", [](tiny_model_spec & s) {
              afmoe(s);
              s.opt.n_ff_shexp = 0;
              kv_u32(s, "expert_shared_count", 0);
          }, "?B", "no shared experts" },
        { "afmoe", [](tiny_model_spec & s) { small(s, 32); afmoe(s); s.n_layer = 32; }, "26B", "32 layers" },
        { "laguna", laguna, "?B", "a softplus gate per attention value, one shared expert by default" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); s.opt.attn_gate_per_head = true; }, "?B",
          "a gate per head: every value of a head times the same softplus" },
        { "laguna", [](tiny_model_spec & s) {
              laguna(s);
              s.opt.n_ff_shexp = 2 * s.n_ff;
              kv_u32(s, "expert_shared_count", 2);
          }, "?B", "2 shared experts without a shared width: twice the expert width" },
        { "laguna", [](tiny_model_spec & s) {
              laguna(s);
              s.opt.n_ff_shexp = 48;
              kv_u32(s, "expert_shared_feed_forward_length", 48);
          }, "?B", "a shared width of its own" },
        { "laguna", [](tiny_model_spec & s) {
              laguna(s);
              s.n_layer                = 5;
              s.opt.n_swa              = 5;
              s.opt.swa_pattern        = 4;
              s.opt.swa_dense_first    = true;
              s.opt.rope_freq_base_swa = 500.0f;
          }, "?B", "window 5 on layers 1-3, layers 0 and 4 full; window layers with their base" },
        { "laguna", [](tiny_model_spec & s) {
              laguna(s);
              s.opt.attn_gate_per_head = true;
              s.opt.layer_heads        = { 4, 2, 4 };
              s.opt.layer_heads_kv     = { 2, 1, 1 };
          }, "?B", "heads counted per layer, the gate per head of each layer" },
        { "laguna", [](tiny_model_spec & s) { small(s, 40); laguna(s); s.n_layer = 40; }, "30B.A3B", "40 layers" },
        { "grovemoe", grovemoe, "?B", "4 chunk experts over the routed output, weighed at the chosen experts' groups" },
        { "grovemoe", [](tiny_model_spec & s) {
              grovemoe(s);
              s.opt.moe_chunk_width = 16;
              remove_key(s, "expert_chunk_feed_forward_length");
          }, "?B", "no chunk width: the head size" },
        { "grovemoe", [](tiny_model_spec & s) {
              grovemoe(s);
              s.opt.moe_group_experts = 4;
              kv_u32(s, "experts_per_group", 4);
          }, "?B", "2 groups of 4: both chosen experts often run the same chunk expert" },
        { "grovemoe", [](tiny_model_spec & s) {
              grovemoe(s);
              s.fill = [](const std::string & name, std::vector<float> & v) {
                  // logits in the order of the experts (rising or falling with the row's sum): the two
                  // chosen experts are 6 and 7 or 0 and 1, of one group
                  if (name.find("ffn_gate_inp") != std::string::npos) {
                      for (size_t i = 0; i < v.size(); ++i) {
                          v[i] = 0.01f * (float) (i / 64) + 0.001f * (float) (i % 64);
                      }
                  }
              };
          }, "?B", "one chosen group for every token: its chunk expert twice, each slot weighing half" },
        { "grovemoe", [](tiny_model_spec & s) { small(s, 48); grovemoe(s); s.n_layer = 48; }, "30B.A3B", "48 layers" },
        { "mistral3", mistral3, "?B", "routed experts in every layer, no temperature key: Q as rotated" },
        { "mistral3", [](tiny_model_spec & s) { mistral3(s); temperature(s); }, "?B",
          "temperature-scaled Q at positions below and past the floor of 8" },
        { "mistral3", [](tiny_model_spec & s) {
              temperature(s);
              s.opt.ffn_bias      = true;
              s.opt.attn_out_bias = true;
          }, "?B", "no experts: a SwiGLU with biases in every layer, a biased attention output" },
        { "mistral3", [](tiny_model_spec & s) {
              mistral3(s);
              s.skip = [](const std::string & name) { return name.find("ffn_gate_exps") != std::string::npos; };
          }, "?B", "experts without a gate: SiLU of the up projection" },
        { "mistral3", [](tiny_model_spec & s) { mistral3(s); s.opt.rope_freqs = 1; }, "?B", "rope_freqs in every layer" },
        { "mistral3", [](tiny_model_spec & s) {
              mistral3(s);
              s.opt.rope_factors = true;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_set_val_str(c, (p + "rope.scaling.type").c_str(), "longrope");
              });
          }, "?B", "long-rope factors: the short ones within the trained length" },
        { "mistral3", [](tiny_model_spec & s) { small(s, 26); mistral3(s); s.n_layer = 26; }, "3B", "26 layers" },
        { "vomba4", vomba4, "?B", "experts every second layer on weighted inputs, a shared expert, unit Q/K norms" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.opt.n_swa           = 0;
              s.opt.attn_temp_scale = 0.0f;
              s.opt.swa_chunked     = false;
              s.opt.rope_skip       = 4;
              kv_u32(s, "attention.sliding_window", 0);
          }, "?B", "window 0: the plain cache, only the last layer unrotated, no temperature" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.n_layer             = 3;
              s.opt.n_swa           = 0;
              s.opt.attn_temp_scale = 0.0f;
              s.opt.swa_chunked     = false;
              s.opt.rope_skip       = 3;
              kv_u32(s, "attention.sliding_window", 0);
          }, "?B", "window 0 over 3 layers: the rotation period is the layer count" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.opt.n_swa = 4096;
          }, "?B", "a file window of 4096: chunks of 8192 all the same" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.opt.moe_layer_step = 1;
              kv_u32(s, "interleave_moe_layer_step", 1);
          }, "?B", "step 1: experts in every layer" },
        { "vomba4", [](tiny_model_spec & s) { vomba4(s); s.opt.rope_freqs = 1; }, "?B", "rope_freqs in the rotated layers" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.n_expert = 16;
          }, "17Bx16E", "16 experts" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              s.n_layer = 2;
              s.n_expert = 128;
              s.opt.qk_unit_norm_rotated = false;
          }, "17Bx128E", "128 experts: no Q/K norms" },
        { "gemma4", gemma4, "?B", "window layers with heads of their own size and base, full layers with rope_freqs" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.gemma4_per_layer = 8; }, "?B",
          "per-layer token inputs of 8 mixed into every layer's output" },
        { "gemma4", gemma4_shared, "?B", "layers 3 and 4 read layer 1's window cache, layer 5 layer 2's full cache" },
        { "gemma4", [](tiny_model_spec & s) { gemma4_shared(s); s.opt.gemma4_shared_kv_weights = true; }, "?B",
          "the sharing layers' keys and values in the file: loaded, never used" },
        { "gemma4", gemma4_experts, "?B", "a dense block and routed experts side by side from layer 1" },
        { "gemma4", [](tiny_model_spec & s) { gemma4_experts(s); s.opt.gemma4_fused_exps = true; }, "?B",
          "the experts' gate and up in one matrix" },
        { "gemma4", [](tiny_model_spec & s) { gemma4_experts(s); s.opt.gemma4_shared_kv = 3; }, "?B",
          "experts in layers that read another layer's cache" },
        { "gemma4", gemma4_all, "?B", "shared caches, per-layer inputs, experts and scaled layer outputs together" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.gemma4_no_v = true; }, "?B",
          "no attn_v: the key projection, normalised without weight, as values" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.gemma4_head_swa = 0; s.tied_output = true; }, "?B",
          "heads of one size in both kinds, the head tied" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.final_softcap = 3.0f; }, "?B", "the file's cap of 3" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4(s);
              s.opt.swa_flags = { 1, 1, 1, 1, 1, 1 };
              kv_u32(s, "attention.sliding_window_pattern", 1);
          }, "?B", "one flag for every layer: all windowed, the full cache of the pair empty" },
        { "gemma4", [](tiny_model_spec & s) {
              small(s, 35);
              gemma4_layers(s, 35);
              s.opt.gemma4_shared_kv = 20;
          }, "E2B", "35 layers, the last 20 reading layers 13 and 14" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_moe2() {
    static const std::vector<load_fault_case> rows = {
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); kv_u32(s, "nextn_predict_layers", 3); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_impl" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); remove_key(s, "expert_shared_count"); },
          "the shared count is required", "key not found in model: glm4moe.expert_shared_count" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); s.opt.moe_probs_bias = false; },
          "no selection bias", "missing tensor 'blk.1.exp_probs_b.bias'" },
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); kv_u32(s, "expert_gating_func", 7); },
          "a gating kind past the last", "invalid expert gating function 7, expected 0-4" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
          }, "no experts", "n_expert must be > 0 for GLM4_MOE MoE layers" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              s.opt.rope_type        = 8;
              s.opt.rope_sections[0] = 10;
              s.opt.rope_sections[1] = 10;
          }, "sections wider than the head", "invalid rope sections 10, 10, 0, 0" },
        { "glm4moe", [](tiny_model_spec & s) {
              glm4moe(s);
              nextn(s, 1);
              s.skip = [](const std::string & name) { return name == "blk.3.nextn.eh_proj.weight"; };
          }, "a skipped tensor the file lacks still fails", "missing tensor 'blk.3.nextn.eh_proj.weight'" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); kv_u32(s, "attention.sliding_window", 0); },
          "a window of 0 hides every key", "sliding_window must be > 0" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); kv_u32(s, "expert_gating_func", 0); },
          "gating 0 names no kind", "invalid expert gating function 0, expected 1-4" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); remove_key(s, "expert_gating_func"); },
          "the gating kind is required", "key not found in model: exaone-moe.expert_gating_func" },
        { "exaone-moe", [](tiny_model_spec & s) {
              exaone_moe(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  const uint32_t v[4] = { 1, 1, 1, 0 };
                  vorf_set_arr_data(c, (p + "attention.sliding_window_pattern").c_str(), VORF_TYPE_UINT32, v, 4);
              });
          }, "a pattern given per layer", "expected scalar, found array" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); s.tied_output = true; },
          "no output: the head is not tied", "missing tensor 'output.weight'" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); s.opt.qk_norm = false; },
          "the Q/K norms are required", "missing tensor 'blk.0.attn_q_norm.weight'" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); s.opt.nextn_dense = false; nextn(s, 1); },
          "a next-token-prediction block with experts instead of the dense feed-forward", "missing tensor 'blk.4.ffn_gate.weight'" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); kv_u32(s, "nextn_predict_layers", 4); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_impl" },
        { "mellum", [](tiny_model_spec & s) {
              mellum(s);
              remove_key(s, "attention.sliding_window_pattern");
          }, "a window without its pattern", "key not found in model: mellum.attention.sliding_window_pattern" },
        { "mellum", [](tiny_model_spec & s) { mellum(s); s.opt.swa_flags = { 1, 1, 0 }; },
          "per-layer flags of the wrong length",
          "key mellum.attention.sliding_window_pattern has wrong array length; expected 4, got 3" },
        { "mellum", [](tiny_model_spec & s) { mellum(s); s.opt.qk_norm = false; },
          "the Q/K norms are required", "missing tensor 'blk.0.attn_q_norm.weight'" },
        { "mellum", [](tiny_model_spec & s) { mellum(s); s.tied_output = true; },
          "no output: the head is not tied", "missing tensor 'output.weight'" },
        { "mellum", [](tiny_model_spec & s) {
              mellum(s);
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
          }, "no experts", "n_expert must be > 0 for Mellum" },
        { "smallthinker", [](tiny_model_spec & s) { smallthinker(s); remove_key(s, "expert_gating_func"); },
          "no gating kind: none the routed block takes", "smallthinker needs expert_gating_func (1-4)" },
        { "smallthinker", [](tiny_model_spec & s) {
              smallthinker_windowed(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  const uint32_t v[5] = { 0, 1, 1, 1, 0 };
                  vorf_set_arr_data(c, (p + "attention.sliding_window_pattern").c_str(), VORF_TYPE_UINT32, v, 5);
              });
          }, "a pattern given per layer", "expected scalar, found array" },
        { "smallthinker", [](tiny_model_spec & s) {
              smallthinker(s);
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
          }, "no experts", "n_expert must be > 0 for SMALLTHINKER" },
        { "afmoe", [](tiny_model_spec & s) { afmoe(s); s.opt.attn_gate = 0; },
          "no attention gate", "missing tensor 'blk.0.attn_gate.weight'" },
        { "afmoe", [](tiny_model_spec & s) { afmoe(s); s.opt.post_norms = false; },
          "no norms after the blocks", "missing tensor 'blk.0.post_attention_norm.weight'" },
        { "afmoe", [](tiny_model_spec & s) { afmoe(s); remove_key(s, "expert_shared_count"); },
          "the shared count is required", "key not found in model: afmoe.expert_shared_count" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); remove_key(s, "leading_dense_block_count"); },
          "the dense lead count is required", "key not found in model: laguna.leading_dense_block_count" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); s.opt.attn_gate = 0; },
          "no attention gate", "missing tensor 'blk.0.attn_gate.weight'" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); s.opt.attn_gate_width = 8; },
          "a gate of neither width",
          "Laguna: unexpected attention gate width 8 at layer 0 (expected 4 per-head or 64 per-element)" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); s.opt.moe_probs_bias = false; },
          "no selection bias", "missing tensor 'blk.1.exp_probs_b.bias'" },
        { "laguna", [](tiny_model_spec & s) { laguna(s); s.opt.layer_heads = { 4, 3, 4 }; s.opt.layer_heads_kv = { 2, 2, 2 }; },
          "3 heads over 2 KV heads in a layer", "invalid head counts in layer 1: 3 heads over 2 KV heads" },
        { "grovemoe", [](tiny_model_spec & s) { grovemoe(s); kv_u32(s, "experts_per_group", 0); },
          "a group size of 0", "n_group_experts must be > 0 for GROVEMOE" },
        { "grovemoe", [](tiny_model_spec & s) { grovemoe(s); kv_u32(s, "experts_per_group", 3); },
          "a group size that does not divide the experts", "8 experts do not fall into groups of 3" },
        { "grovemoe", [](tiny_model_spec & s) {
              grovemoe(s);
              s.opt.moe_group_experts = 8;
              kv_u32(s, "experts_per_group", 8);
          }, "one chunk expert for 2 chosen slots", "2 chosen experts exceed the 1 chunk experts" },
        { "grovemoe", [](tiny_model_spec & s) { grovemoe(s); remove_key(s, "expert_group_scale"); },
          "the group scale is required", "key not found in model: grovemoe.expert_group_scale" },
        { "grovemoe", [](tiny_model_spec & s) { grovemoe(s); s.opt.moe_chunk_width = 16; }, "chunk experts narrower than the file's width",
          "wrong shape" },
        { "mistral3", [](tiny_model_spec & s) {
              mistral3(s);
              kv_f32(s, "attention.temperature_scale", 0.1f);
              kv_u32(s, "rope.scaling.original_context_length", 0);
          }, "a temperature over a trained length of 0 divides by zero",
          "invalid n_ctx_orig_yarn for attention temperature scaling" },
        { "mistral3", [](tiny_model_spec & s) { mistral3(s); s.n_head_kv = 3; }, "KV heads that do not divide the heads",
          "invalid head counts: 4 heads over 3 KV heads" },
        { "vomba4", [](tiny_model_spec & s) {
              vomba4(s);
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
          }, "no experts", "vomba4 model cannot have zero experts" },
        { "vomba4", [](tiny_model_spec & s) { vomba4(s); remove_key(s, "interleave_moe_layer_step"); },
          "the expert step is required", "key not found in model: vomba4.interleave_moe_layer_step" },
        { "vomba4", [](tiny_model_spec & s) { vomba4(s); kv_u32(s, "interleave_moe_layer_step", 1); },
          "experts every layer in a file with dense layers between", "missing tensor 'blk.0.ffn_gate_inp.weight'" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.swa_flags = { 1, 1, 0, 1, 1 }; },
          "per-layer flags of the wrong length",
          "key gemma4.attention.sliding_window_pattern has wrong array length; expected 6, got 5" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); remove_key(s, "attention.sliding_window_pattern"); },
          "the per-layer flags are required", "key not found in model: gemma4.attention.sliding_window_pattern" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.swa_flags = { 0, 0, 0, 0, 0, 0 }; },
          "no windowed layer for the window cache", "the sliding-window pattern windows no layer" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.sliding_window", 0); },
          "a window of 0 hides every key", "sliding_window must be > 0" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.shared_kv_layers", 6); },
          "as many shared KV layers as layers", "6 shared KV layers of 6 layers leave fewer than 2" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.shared_kv_layers", 9); },
          "more shared KV layers than layers", "9 shared KV layers of 6 layers leave fewer than 2" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.shared_kv_layers", 5); },
          "one layer left with a cache, the pair of caches needs two", "5 shared KV layers of 6 layers leave fewer than 2" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.gemma4_shared_kv = 2; },
          "a windowed layer reading a full layer's cache",
          "layer 4 is windowed but reads the cache of layer 2, which attends fully" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4(s);
              s.opt.gemma4_per_layer = 8;
              kv_u32(s, "embedding_length_per_layer_input", 0);
          }, "per-layer width 0 in a file with per-layer tensors", "wrong number of tensors" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4(s);
              s.opt.gemma4_per_layer = 8;
              kv_u32(s, "embedding_length_per_layer_input", 4);
          }, "a per-layer width unlike the per-layer tensors'",
          "tensor 'per_layer_token_embd.weight' has wrong shape; expected     24, " },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); remove_key(s, "embedding_length_per_layer_input"); },
          "the per-layer width is required", "key not found in model: gemma4.embedding_length_per_layer_input" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); remove_key(s, "attention.key_length_swa"); },
          "the window layers' head size is required", "key not found in model: gemma4.attention.key_length_swa" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.value_length_swa", 16); },
          "window value heads wider than their keys", "Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "attention.value_length", 8); },
          "full value heads narrower than their keys", "Gemma 4 requires n_embd_head_k == n_embd_head_v" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); kv_u32(s, "rope.dimension_count_swa", 16); },
          "a rotation wider than the window heads", "layer 0 rotates 16 values of heads of 8" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.n_head_kv = 3; }, "KV heads that do not divide the heads",
          "invalid head counts in layer 0: 4 heads over 3 KV heads" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4(s);
              s.skip = [](const std::string & name) { return name == "rope_freqs.weight"; };
          }, "the full layers' frequency factors are required", "missing tensor 'rope_freqs.weight'" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4_shared(s);
              s.skip = [](const std::string & name) { return name == "blk.2.attn_k.weight"; };
          }, "a layer whose cache others read has no keys", "missing tensor 'blk.2.attn_k.weight'" },
        { "gemma4", [](tiny_model_spec & s) { gemma4_experts(s); kv_u32(s, "expert_feed_forward_length", 0); },
          "experts of width 0", "layer 1 has experts but expert_feed_forward_length is 0" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4_experts(s);
              s.skip = [](const std::string & name) { return name == "blk.1.ffn_gate_inp.scale"; };
          }, "a router without its input scale", "missing tensor 'blk.1.ffn_gate_inp.scale'" },
        { "gemma4", [](tiny_model_spec & s) {
              gemma4_experts(s);
              s.skip = [](const std::string & name) { return name == "blk.3.post_ffw_norm_2.weight"; };
          }, "a routed layer without the experts' norm", "missing tensor 'blk.3.post_ffw_norm_2.weight'" },
    };
    return rows;
}

const std::vector<arch_case> & arch_shift_rows_moe2() {
    static const std::vector<arch_case> rows = {
        { "glm4moe", glm4moe, "", "NeoX rotation, dense lead layer, shared expert" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); s.opt.n_swa = 10; }, "",
          "window pair: only the window layers re-rotated" },
        { "mellum", [](tiny_model_spec & s) { mellum(s); s.opt.n_swa = 10; }, "", "window pair, the context's base everywhere" },
        { "smallthinker", smallthinker_windowed, "", "window pair, layers 0 and 4 unrotated, window layers with their base" },
        { "afmoe", afmoe, "", "layer 3 unrotated, gated attention" },
        { "mistral3", [](tiny_model_spec & s) { mistral3(s); s.opt.rope_freqs = 1; }, "", "adjacent pairs with rope_freqs" },
        { "laguna", [](tiny_model_spec & s) {
              laguna(s);
              s.n_layer                = 5;
              s.opt.n_swa              = 10;
              s.opt.swa_pattern        = 4;
              s.opt.swa_dense_first    = true;
              s.opt.rope_freq_base_swa = 500.0f;
          }, "", "window pair, window layers re-rotated with their base" },
        { "gemma4", [](tiny_model_spec & s) { gemma4(s); s.opt.n_swa = 10; }, "",
          "window layers re-rotated with their base, full layers with rope_freqs, heads of two sizes" },
        { "gemma4", [](tiny_model_spec & s) { gemma4_all(s); s.opt.n_swa = 10; }, "",
          "only the layers that keep a cache re-rotated; the others read theirs" },
    };
    return rows;
}

const std::vector<arch_case> & arch_input_rows_moe2() {
    static const std::vector<arch_case> rows = {
        { "gemma4", gemma4_all, "", "rows not scaled, every row with token 0's per-layer input" },
    };
    return rows;
}

const std::vector<arch_case> & arch_split_rows_moe2() {
    static const std::vector<arch_case> rows = {
        { "gemma4", gemma4_all, "", "every row through the last layer, only the output row to the head" },
    };
    return rows;
}

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};

} // namespace

// The blocks past the layers that run are in the file and reported unused, each of their tensors,
// while the running layers' are all used.
TEST(arch_table_moe2, next_token_blocks_are_reported_unused) {
    struct unused_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        const char * block; // the skipped block's prefix
        const char * why;
    };
    const unused_case cases[] = {
        { "glm4moe", [](tiny_model_spec & s) { glm4moe(s); nextn(s, 1); }, "blk.3.", "routed block last" },
        { "exaone-moe", [](tiny_model_spec & s) { exaone_moe(s); nextn(s, 1); }, "blk.4.", "dense block last" },
    };
    for (const unused_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("vomba-arch-moe2-" + std::to_string(getpid()) + ".vorf")).string();
        ASSERT_TRUE(m.write(path));
        log_capture log;
        std::unique_ptr<vomba_model, model_deleter> model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
        std::remove(path.c_str());
        ASSERT_NE(model, nullptr) << log.text;
        for (const std::string & name : m.tensor_names()) {
            const bool skipped = name.rfind(c.block, 0) == 0;
            EXPECT_EQ(log.contains("model has unused tensor " + name + " "), skipped) << name;
        }
    }
}

namespace {

// The logits row got against the reference's, within a bound relative to the row's largest logit. The
// engine's rotation angles at positions near 16384 are f32 products, off by up to p 2^-24 radians
// (1e-3 at 16384), which moves logits by some 1e-4 of the largest; a chunk start got wrong moves them
// by tenths, a temperature step one position off by 2e-3.
void expect_row_near(const float * got, const std::vector<double> & want, const char * what, size_t t,
                     double bound = 4e-4) {
    ASSERT_NE(got, nullptr) << what << " row " << t;
    double scale = 0.0;
    for (double w : want) {
        scale = std::max(scale, std::fabs(w));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], bound * scale) << what << " row " << t << " value " << i;
    }
}

std::vector<int32_t> positions(int32_t pos0, size_t n) {
    std::vector<int32_t> p;
    for (size_t i = 0; i < n; ++i) {
        p.push_back(pos0 + (int32_t) i);
    }
    return p;
}

std::vector<int32_t> prompt16(uint32_t n_vocab) {
    std::vector<int32_t> p;
    for (int i = 0; i < 16; ++i) {
        p.push_back((int32_t) ((i * 29 + 3) % n_vocab));
    }
    return p;
}

} // namespace

// Prompts placed across a chunk boundary: the chunked layers see only their chunk's keys, the
// unrotated layer sees all and scales its queries by the temperature, which steps at the floor.
TEST(arch_table_moe2, vomba4_chunks_and_temperature_across_their_boundaries) {
    struct boundary_case {
        int32_t      pos0;
        const char * why;
    };
    const boundary_case cases[] = {
        { 8184, "temperature floor at 8191, chunk boundary at 8192" },
        { 16376, "the second floor step at 16383 and boundary at 16384" },
    };
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "vomba4");
    vomba4(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    const std::vector<int32_t> prompt = prompt16(spec.n_vocab);
    for (const boundary_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos0 << ": " << c.why);
        const std::vector<int32_t> pos = positions(c.pos0, prompt.size());
        const std::vector<std::vector<double>> want = rm.ref.logits(prompt, pos);
        {
            context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
            ASSERT_NE(ctx, nullptr);
            test_batch b(seq_tokens(prompt, c.pos0));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
            for (size_t t = 0; t < prompt.size(); ++t) {
                expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t], "batch", t);
            }
        }
        context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
        ASSERT_NE(ctx, nullptr);
        for (size_t t = 0; t < prompt.size(); ++t) {
            test_batch b(seq_tokens({ prompt[t] }, pos[t]));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
            expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want[t], "step", t);
        }
    }
}

// A prompt across the chunk boundary copied to a second sequence, whose tail is removed and decoded
// anew, while the first goes on: each sequence's logits equal a fresh decode of its own tokens.
TEST(arch_table_moe2, vomba4_sequence_operations_equal_a_fresh_decode) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "vomba4");
    vomba4(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    const int32_t pos0 = 8180;
    const std::vector<int32_t> prompt = prompt16(spec.n_vocab);
    context_ptr ctx(vomba_init_from_model(rm.model, test_params(256, 2)));
    ASSERT_NE(ctx, nullptr);
    {
        test_batch b(seq_tokens(prompt, pos0));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    vomba_memory_seq_cp(mem, 0, 1, -1, -1);
    // sequence 1 keeps the tokens before 8190, its tail on the far side of the boundary decoded anew
    ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, pos0 + 10, -1));
    const std::vector<int32_t> tail = { 3, 9, 27, 40, 11, 2 };
    {
        test_batch b(seq_tokens(tail, pos0 + 10, 1));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<int32_t> seq1(prompt.begin(), prompt.begin() + 10);
    seq1.insert(seq1.end(), tail.begin(), tail.end());
    const std::vector<std::vector<double>> want1 = rm.ref.logits(seq1, positions(pos0, seq1.size()));
    for (size_t t = 0; t < tail.size(); ++t) {
        expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want1[10 + t], "copied sequence", 10 + t);
    }
    // sequence 0 is untouched by the other's removal
    const int32_t next = 5;
    {
        test_batch b(seq_tokens({ next }, pos0 + (int32_t) prompt.size(), 0));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<int32_t> seq0 = prompt;
    seq0.push_back(next);
    const std::vector<std::vector<double>> want0 = rm.ref.logits(seq0, positions(pos0, seq0.size()));
    expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want0.back(), "first sequence", seq0.size() - 1);
    // only sequence 1 kept: it goes on as before
    vomba_memory_seq_keep(mem, 1);
    {
        test_batch b(seq_tokens({ next }, pos0 + (int32_t) seq1.size(), 1));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    seq1.push_back(next);
    const std::vector<std::vector<double>> want2 = rm.ref.logits(seq1, positions(pos0, seq1.size()));
    expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want2.back(), "kept sequence", seq1.size() - 1);
}

// Rows in place of tokens need the sectioned positions glm4moe takes them with: a file without
// sections refuses the micro-batch with the reason, and the context goes on with tokens.
TEST(arch_table_moe2, glm4moe_embedding_batch_without_sections_fails_the_decode) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "glm4moe");
    glm4moe(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
    ASSERT_NE(ctx, nullptr);
    std::vector<float> embd(4 * (size_t) spec.n_embd, 0.25f);
    vomba_batch b{};
    b.n_tokens = 4;
    b.embd     = embd.data();
    log_capture log;
    EXPECT_NE(vomba_decode(ctx.get(), b), 0);
    EXPECT_TRUE(log.contains("This VORF does not support multimodal. Please reconvert it.")) << log.text;
    std::vector<int32_t> toks = { 1, 2, 3 };
    ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    const std::vector<std::vector<double>> want = rm.ref.logits(toks);
    expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want.back(), "tokens after the refusal", 2);
}

namespace {

// The sequence memory a context of the model holds, in bytes.
size_t context_bytes(void (*set)(tiny_model_spec &)) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "gemma4");
    set(spec);
    reference_model rm(spec);
    EXPECT_NE(rm.model, nullptr);
    if (rm.model == nullptr) {
        return 0;
    }
    context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
    EXPECT_NE(ctx, nullptr);
    size_t bytes = 0;
    for (const auto & [buft, data] : vomba_get_memory_breakdown(ctx.get())) {
        bytes += data.context;
    }
    return bytes;
}

} // namespace

// Layers that read another layer's cache hold none of their own: six layers of which the last three
// share take as much memory as the first three alone, six that do not share more.
TEST(arch_table_moe2, gemma4_sharing_layers_keep_no_cache) {
    log_capture quiet;
    const size_t shared = context_bytes(gemma4_shared);
    const size_t first3 = context_bytes([](tiny_model_spec & s) {
        gemma4(s);
        s.n_layer       = 3;
        s.opt.swa_flags = { 1, 1, 0 };
    });
    const size_t own = context_bytes(gemma4);
    EXPECT_GT(shared, 0u);
    EXPECT_EQ(shared, first3);
    EXPECT_GT(own, shared);
}

// With shared caches, per-layer inputs and experts: a prompt copied to a second sequence whose tail is
// removed and decoded anew, the first going on, the second alone kept and moved up, and the first
// sequence's saved state restored in a new context; each one's logits equal a fresh decode of its own
// tokens at their positions.
TEST(arch_table_moe2, gemma4_sequence_operations_equal_a_fresh_decode) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "gemma4");
    gemma4_all(spec);
    spec.opt.n_swa = 10;
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    const std::vector<int32_t> prompt = prompt16(spec.n_vocab);
    context_ptr ctx(vomba_init_from_model(rm.model, test_params(256, 2)));
    ASSERT_NE(ctx, nullptr);
    {
        test_batch b(seq_tokens(prompt));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<uint8_t> saved(vomba_state_seq_get_size(ctx.get(), 0));
    ASSERT_GT(saved.size(), 0u);
    ASSERT_EQ(vomba_state_seq_get_data(ctx.get(), saved.data(), saved.size(), 0), saved.size());

    vomba_memory_t mem = vomba_get_memory(ctx.get());
    vomba_memory_seq_cp(mem, 0, 1, -1, -1);
    ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, 10, -1));
    const std::vector<int32_t> tail = { 3, 9, 27, 40, 11, 2 };
    {
        test_batch b(seq_tokens(tail, 10, 1));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<int32_t> seq1(prompt.begin(), prompt.begin() + 10);
    seq1.insert(seq1.end(), tail.begin(), tail.end());
    const std::vector<std::vector<double>> want1 = rm.ref.logits(seq1);
    for (size_t t = 0; t < tail.size(); ++t) {
        expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want1[10 + t], "copied sequence", 10 + t);
    }

    const int32_t next = 5;
    {
        test_batch b(seq_tokens({ next }, (int32_t) prompt.size(), 0));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<int32_t> seq0 = prompt;
    seq0.push_back(next);
    const std::vector<std::vector<double>> want0 = rm.ref.logits(seq0);
    expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want0.back(), "first sequence", seq0.size() - 1);

    // sequence 1 alone, its last 4 tokens removed and the rest moved up by 7
    vomba_memory_seq_keep(mem, 1);
    ASSERT_TRUE(vomba_memory_seq_rm(mem, 1, 12, -1));
    vomba_memory_seq_add(mem, 1, 0, -1, 7);
    {
        test_batch b(seq_tokens({ next }, 19, 1));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    }
    std::vector<int32_t> moved(seq1.begin(), seq1.begin() + 12);
    moved.push_back(next);
    const std::vector<std::vector<double>> want2 = rm.ref.logits(moved, positions(7, moved.size()));
    expect_row_near(vomba_get_logits_ith(ctx.get(), -1), want2.back(), "kept and moved sequence", moved.size() - 1);

    // the state saved after the prompt, restored in a new context, goes on as the first sequence did
    context_ptr fresh(vomba_init_from_model(rm.model, test_params(256, 2)));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(vomba_state_seq_set_data(fresh.get(), saved.data(), saved.size(), 0), saved.size());
    {
        test_batch b(seq_tokens({ next }, (int32_t) prompt.size(), 0));
        ASSERT_EQ(vomba_decode(fresh.get(), b.batch), 0);
    }
    expect_row_near(vomba_get_logits_ith(fresh.get(), -1), want0.back(), "restored sequence", seq0.size() - 1);
}

// The state the next-token heads read is the final norm's output: of every token of the micro-batch
// when the flag is clear (the rows are cut only before the head), of the output rows when it is set;
// the logits are the output rows' either way.
//
// The state rows' bound, relative to the row's largest value. Every GELU reads its table at its input
// rounded to half precision, and the reference rounds its f64 input alike; where the engine's f32 input
// (off by 1e-7 to 1e-5 of it, growing over the layers, in an order each form's sums decide) and the
// reference's lie on two sides of a rounding midpoint, that output moves by a whole half-precision step,
// 2^-11 to 2^-10 of it. The prompt has ~33,500 GELU inputs (16 tokens; 6 layers of 128 dense values, 5 of
// 2 x 128 routed ones, 6 of 8 per-layer ones): tens of them go the other way on any form. The state
// takes each step undamped through the norms, and a step of an 8-wide per-layer input most: one moved
// the state by 4.7e-4 of its largest value. Over 300 seeds of this model the worst state row was 2.1e-3
// on the generic and 1.9e-3 on the AVX2 forms (a third of the seeds past 4e-4 on both), leaving out
// three seeds where two experts' router logits tie within rounding; the bound is twice that. A state
// of another token, as a row cut at the wrong place gives, differs by 0.13 or more (0.53 here).
constexpr double k_state_bound = 4e-3;

TEST(arch_table_moe2, gemma4_next_token_state_covers_the_rows_the_flag_asks_for) {
    struct flag_case {
        bool         masked;
        const char * why;
    };
    const flag_case cases[] = {
        { false, "every token's state, the prompt's last token the only output" },
        { true, "the output row's state alone, rows cut inside the last layer" },
    };
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "gemma4");
    gemma4_all(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    ASSERT_TRUE(vomba_model_has_nextn_state(rm.model));
    const std::vector<int32_t> prompt = prompt16(spec.n_vocab);
    const std::vector<std::vector<double>> states = rm.ref.embeddings(prompt);
    const std::vector<std::vector<double>> logits = rm.ref.logits(prompt);
    for (const flag_case & c : cases) {
        SCOPED_TRACE(c.why);
        context_ptr ctx(vomba_init_from_model(rm.model, test_params()));
        ASSERT_NE(ctx, nullptr);
        vomba_set_embeddings_nextn(ctx.get(), true, c.masked);
        test_batch b(seq_tokens(prompt, 0, 0, false));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        expect_row_near(vomba_get_logits_ith(ctx.get(), -1), logits.back(), "logits", prompt.size() - 1);
        const size_t first = c.masked ? prompt.size() - 1 : 0;
        for (size_t t = first; t < prompt.size(); ++t) {
            expect_row_near(vomba_get_embeddings_nextn_ith(ctx.get(), (int32_t) t), states[t], "state", t,
                            k_state_bound);
        }
    }
}
