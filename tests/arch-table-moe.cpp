// Table rows of the routed mixture-of-experts decoders: each row a tiny model with the fixture kit's
// routing options (gating kind, weight normalisation and scale, selection bias, groups, shared
// experts, dense lead layers, window layers with sinks); and routing over degenerate router logits.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"

#include "vomba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace {

// Builds the mixture-of-experts rows that a table-driven test elsewhere consumes, plus one test of
// its own. Each setter turns a reference spec into one architecture by writing two sides: options,
// which shape the fixture's tensors and reference, and metadata keys, which the loader reads. A
// row that should load needs both sides to agree; a fault row makes them disagree or leaves
// something out. Setters build on one another and a later assignment or key replaces an earlier
// one, so the order of calls within a row matters. The closing test writes such a model to a
// temporary file, loads it and decodes with NaN router weights.
void rope_neox(tiny_model_spec & s) { s.opt.rope_type = 2; }

// 8 experts, 2 chosen per token; the expert width is the file's feed-forward width.
void experts(tiny_model_spec & s, uint32_t n_expert = 8, uint32_t n_used = 2) {
    s.n_expert      = n_expert;
    s.n_expert_used = n_used;
    // Takes the width at the moment of the call, so a row that changes n_ff has to do so first.
    // With small() before it the key says 32, like the tensors; with small() after it the key
    // would keep the old width.
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
}

// Leaves moe_unnormed clear, so the chosen weights are rescaled to sum to 1. It is also the base
// of qwen3vlmoe and of the NaN test, which overrides its expert counts.
void qwen3moe(tiny_model_spec & s) {
    rope_neox(s);
    experts(s);
    s.opt.qk_norm = true;
}

void qwen2moe(tiny_model_spec & s) {
    rope_neox(s);
    experts(s);
    s.opt.moe_unnormed = true;
    // The width appears twice on purpose: the option sizes the shared expert's tensors, the key
    // below tells the loader what to expect. Change both together.
    s.opt.n_ff_shexp   = 48;
    s.opt.shexp_gated  = true;
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

// heads of 16 values: 2 pairs in each of the four interleaved sections
void qwen3vlmoe(tiny_model_spec & s) {
    qwen3moe(s);
    // Has to follow qwen3moe, which sets rotation type 2. The four sections of 2 pairs make 8
    // pairs, which is 16 values, exactly one head.
    s.opt.rope_type = 40;
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 2;
    }
}

void olmoe(tiny_model_spec & s) {
    rope_neox(s);
    // Sets the counts directly instead of calling experts(), so no expert width key is written and
    // the experts take the feed-forward width.
    s.n_expert          = 8;
    s.n_expert_used     = 2;
    s.opt.qk_norm_rows  = true;
    s.opt.moe_unnormed  = true;
}

// One dense lead layer, then routed experts beside 2 shared experts of the expert width.
void deepseek(tiny_model_spec & s) {
    s.n_layer = 3;
    experts(s);
    s.opt.moe_unnormed = true;
    s.opt.n_dense_lead = 1;
    // The shared experts form one block, so its width is the count times the expert width: 2 x 32
    // = 64 for an n_ff of 32. The count key below has to stay equal to this factor.
    s.opt.n_ff_shexp   = 2 * s.n_ff;
    kv_u32(s, "leading_dense_block_count", 1);
    kv_u32(s, "expert_shared_count", 2);
}

void dots1(tiny_model_spec & s) {
    rope_neox(s);
    deepseek(s);
    // K and V must be as wide as Q here; the fault row with 2 KV heads fails on a wrong shape.
    s.n_head_kv          = s.n_head;
    s.opt.qk_norm        = true;
    // Undoes the flag deepseek has just set, so these lines must stay after that call.
    s.opt.moe_unnormed   = false;
    // Gating kinds as the rows use them: 1 softmax over all experts, 2 sigmoid, 3 softmax over the
    // chosen logits only, 4 the square root of softplus. The option steers the reference, the key
    // the engine.
    s.opt.moe_gating     = 2;
    s.opt.moe_probs_bias = true;
    kv_u32(s, "expert_gating_func", 2);
    kv_bool(s, "expert_weights_norm", true);
}

void ernie4_5_moe(tiny_model_spec & s) {
    s.n_layer = 3;
    experts(s);
    s.opt.n_dense_lead   = 1;
    s.opt.moe_probs_bias = true;
    s.opt.n_ff_shexp     = 48;
    kv_u32(s, "leading_dense_block_count", 1);
    // A step of 1 puts experts in every layer after the dense lead. The loader rejects 0, and with
    // 2 it would want dense layers in between that this file has no weights for.
    kv_u32(s, "interleave_moe_layer_step", 1);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

void hunyuan_moe(tiny_model_spec & s) {
    rope_neox(s);
    experts(s);
    s.opt.qk_norm            = true;
    // Only moves the norms that qk_norm switches on to the far side of the rotation; both flags
    // are needed.
    s.opt.qk_norm_after_rope = true;
    s.opt.n_ff_shexp         = s.n_ff;
}

void bailingmoe(tiny_model_spec & s) {
    experts(s);
    s.opt.moe_unnormed = true;
    // One shared expert, so the block is exactly one expert wide and agrees with the count of 1 in
    // the key.
    s.opt.n_ff_shexp   = s.n_ff;
    kv_u32(s, "expert_shared_count", 1);
}

// Fused QKV with Q/K norms, a dense lead layer, sigmoid routing with a selection bias, 4 groups of
// 2 experts of which the best 2 are eligible, weights summing to 1 then doubled, 2 shared experts.
void bailingmoe2(tiny_model_spec & s) {
    rope_neox(s);
    // Three layers leave two routed ones after the dense lead. Rows that want another layer count
    // have to set it again after this setter.
    s.n_layer = 3;
    experts(s);
    s.opt.fused_qkv       = true;
    s.opt.qk_norm         = true;
    s.opt.n_dense_lead    = 1;
    s.opt.moe_gating      = 2;
    s.opt.moe_probs_bias  = true;
    s.opt.moe_groups      = 4;
    // Selection happens in two stages: 2 groups of 2 leave 4 eligible experts, of which 2 are
    // chosen. The loader demands that the group count divides the experts and that fewer groups
    // are used than exist.
    s.opt.moe_groups_used = 2;
    s.opt.moe_w_scale     = 2.0f;
    s.opt.n_ff_shexp      = 2 * s.n_ff;
    kv_u32(s, "leading_dense_block_count", 1);
    kv_u32(s, "expert_shared_count", 2);
    kv_u32(s, "expert_gating_func", 2);
    kv_u32(s, "expert_group_count", 4);
    kv_u32(s, "expert_group_used_count", 2);
    kv_bool(s, "expert_weights_norm", true);
    kv_f32(s, "expert_weights_scale", 2.0f);
}

void minimax_m2(tiny_model_spec & s) {
    rope_neox(s);
    experts(s);
    s.opt.qk_norm_rows   = true;
    s.opt.moe_probs_bias = true;
    s.opt.moe_gating     = 2;
    // Half of a 16-value head: the first 8 values rotate and the rest pass through.
    s.opt.n_rot          = 8;
    kv_u32(s, "expert_gating_func", 2);
}

// Window 5 on layers 0 and 2 (pattern 2), sinks, biased attention output, router and experts,
// clamped SwiGLU, a softmax over the chosen logits.
void gpt_oss(tiny_model_spec & s) {
    rope_neox(s);
    s.n_layer = 4;
    experts(s);
    s.opt.n_swa               = 5;
    // The last layer of each period attends fully, so a period of 2 over four layers gives windows
    // on 0 and 2 and full attention on 1 and 3.
    s.opt.swa_pattern         = 2;
    s.opt.attn_sinks          = true;
    s.opt.attn_out_bias       = true;
    s.opt.post_attention_norm = true;
    s.opt.moe_biases          = true;
    s.opt.moe_swiglu_oai      = true;
    s.opt.moe_gating          = 3;
    s.opt.moe_unnormed        = true;
}

// Weight-only layer norms, the fused projection clamped to 0.75, attn_output_norm before the experts.
void dbrx(tiny_model_spec & s) {
    rope_neox(s);
    experts(s);
    s.opt.layer_norm           = true;
    s.opt.norm_no_bias         = true;
    s.opt.fused_qkv            = true;
    // Values beyond the limit are cut to it: 1.2 becomes 0.75 and -0.9 becomes -0.75. The key is
    // required, so option and key carry the same number.
    s.opt.clamp_kqv            = 0.75f;
    s.opt.ffn_norm_attn_output = true;
    kv_f32(s, "attention.clamp_kqv", 0.75f);
}

// No width key: like olmoe, the experts take the feed-forward width.
void arctic(tiny_model_spec & s) {
    s.n_expert                = 8;
    s.n_expert_used           = 2;
    s.opt.moe_beside_dense    = true;
}

// The built-in multipliers (no keys): embeddings times 78.38, scores at 0.0884 through tanh at 30,
// logits times 0.577; norms after the attention and the feed-forward, GELU experts.
void grok(tiny_model_spec & s) {
    rope_neox(s);
    s.n_expert                = 8;
    s.n_expert_used           = 2;
    s.opt.ffn_gelu            = true;
    s.opt.post_norms          = true;
    s.opt.attn_output_norm_name = true;
    // The file carries none of these multipliers, so the values must match the engine's own
    // defaults digit for digit; changing one side alone makes the logits drift from the reference.
    s.opt.embd_mul            = 78.38367462158203f;
    s.opt.query_scale         = 0.0883883461356163;
    s.opt.attn_softcap        = 30.0f;
    s.opt.logit_scale         = 0.5773502588272095f;
}

// Shrinks the model so that rows with dozens of layers stay cheap. Call it before the
// architecture's setter, which reads n_ff, and set n_layer again afterwards if that setter has a
// layer count of its own.
void small(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
}

} // namespace

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. The third field is the size label the loaded model should report: "?B" for the tiny
// sizes, a real one such as 30B.A3B where the layer count matches a known model.
const std::vector<arch_case> & arch_rows_moe() {
    static const std::vector<arch_case> rows = {
        { "qwen3moe", qwen3moe, "?B", "per-head Q/K norms, softmax over 8 experts, the 2 chosen weights summing to 1" },
        { "qwen3moe", [](tiny_model_spec & s) { qwen3moe(s); s.tied_output = true; }, "?B",
          "no output: the head is the token embedding" },
        { "qwen3moe", [](tiny_model_spec & s) {
              qwen3moe(s);
              // Replaces the whole callback, which also drops the expert width key queued by
              // qwen3moe. The loader then derives the width: 2n over 2 chosen experts gives n, the
              // width the tensors have. The key is spelt with its prefix because this callback
              // receives only the context.
              s.extra_kv = [n = s.n_ff](vorf_context * c) { vorf_set_val_u32(c, "qwen3moe.feed_forward_length", 2 * n); };
          }, "?B", "no expert width key: the feed-forward width over the 2 chosen" },
        { "qwen3moe", [](tiny_model_spec & s) { small(s, 48); qwen3moe(s); }, "30B.A3B", "48 layers" },
        { "qwen3moe", [](tiny_model_spec & s) {
              qwen3moe(s);
              // Second call, replacing the 8 and 2 that qwen3moe set.
              experts(s, 40, 4);
              s.fill = [](const std::string & name, std::vector<float> & v) {
                  if (name.find("ffn_gate_inp") != std::string::npos) {
                      // Equal logits give every expert 1/40; the four chosen sum to 0.1, and
                      // normalising makes each 0.025 / 0.1 = 0.25. With all scores tied, the row
                      // also pins down the order in which ties are broken.
                      std::fill(v.begin(), v.end(), 0.0f);
                  }
              };
          }, "?B", "a router of zeros: 40 equal logits choose the 4 lowest expert ids, each weighing a quarter" },
        { "qwen2moe", qwen2moe, "?B", "softmax weights as they are, a shared expert gated by its sigmoid" },
        { "qwen2moe", [](tiny_model_spec & s) {
              qwen2moe(s);
              // The tensors must have the width the loader falls back to when the key says 0, so
              // the option is set to it explicitly.
              s.opt.n_ff_shexp = s.n_ff;
              kv_u32(s, "expert_shared_feed_forward_length", 0);
          }, "?B", "shared width 0 in the file: the feed-forward width" },
        { "qwen2moe", [](tiny_model_spec & s) { small(s, 24); qwen2moe(s); }, "A2.7B", "24 layers" },
        { "qwen3vlmoe", qwen3vlmoe, "?B", "interleaved sections over four positions, expert scales not read" },
        { "qwen3vlmoe", [](tiny_model_spec & s) { qwen3vlmoe(s); s.n_layer = 4; s.opt.n_deepstack = 3; }, "?B",
          "3 deep-stack layers: token rows add their zero padding" },
        { "olmoe", olmoe, "?B", "Q/K norms over whole rows, experts of the feed-forward width, weights unnormalised" },
        { "deepseek", deepseek, "?B", "a dense lead layer, then routed and 2 shared experts, adjacent-pair rotation" },
        { "deepseek", [](tiny_model_spec & s) {
              deepseek(s);
              s.opt.moe_w_scale = 2.5f;
              kv_f32(s, "expert_weights_scale", 2.5f);
          }, "?B", "the chosen weights times 2.5" },
        { "dots1", dots1, "?B", "sigmoid scores, a selection bias, weights summing to 1, K and V as wide as Q" },
        { "dots1", [](tiny_model_spec & s) {
              dots1(s);
              // The reference gets softmax (1) while the file says 0, since 0 stands for no choice
              // and leaves the decision to the architecture.
              s.opt.moe_gating = 1;
              kv_u32(s, "expert_gating_func", 0);
          }, "?B", "gating 0 in the file: the class's softmax" },
        { "ernie4_5-moe", ernie4_5_moe, "?B", "a dense lead layer, a selection bias, one shared expert, adjacent pairs" },
        { "ernie4_5-moe", [](tiny_model_spec & s) {
              ernie4_5_moe(s);
              s.opt.n_ff_shexp = 0;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Runs after the callback that wrote the key, so the key is really gone from the
                  // file rather than set to 0.
                  vorf_remove_key(c, (p + "expert_shared_feed_forward_length").c_str());
              });
          }, "?B", "no shared width: no shared expert" },
        { "hunyuan-moe", hunyuan_moe, "?B", "Q/K norms after the rotation, a shared expert in every layer" },
        { "bailingmoe", bailingmoe, "?B", "adjacent-pair rotation, one shared expert, weights unnormalised" },
        { "bailingmoe2", bailingmoe2, "?B", "sigmoid, selection bias, 2 of 4 expert groups, weights normalised and doubled" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              bailingmoe2(s);
              s.opt.moe_gating = 4;
              kv_u32(s, "expert_gating_func", 4);
          }, "?B", "the square root of softplus" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              bailingmoe2(s);
              // Counts every block in the file: 4 blocks less 1 for next-token prediction leaves
              // the three that run.
              s.n_layer               = 4;
              s.opt.n_nextn           = 1;
              // The loader insists on this tensor even though the block is skipped; a fault row
              // leaves the flag clear and expects the load to fail.
              s.opt.nextn_output_norm = true;
              kv_u32(s, "nextn_predict_layers", 1);
          }, "?B", "a next-token-prediction block in the file, skipped: three layers run" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              small(s, 21);
              bailingmoe2(s);
              // Restores the count, since bailingmoe2 has just reset it to 3. The label depends on
              // the layers that run, 21 - 1 = 20, so it equals that of the 20-layer row below.
              s.n_layer               = 21;
              s.opt.n_nextn           = 1;
              s.opt.nextn_output_norm = true;
              kv_u32(s, "nextn_predict_layers", 1);
          }, "16B.A1B", "21 blocks, one of them for next-token prediction: 20 layers" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              small(s, 20);
              bailingmoe2(s);
              s.n_layer = 20;
          }, "16B.A1B", "20 layers" },
        { "minimax-m2", minimax_m2, "?B", "a required selection bias, Q/K norms over whole rows, half of each head rotated" },
        { "dbrx", dbrx, "?B", "weight-only layer norms, the fused QKV clamped, the experts' norm attn_output_norm" },
        { "arctic", arctic, "?B", "a dense block of the embedding's width on the residual, experts on the layer input" },
        { "arctic", [](tiny_model_spec & s) { arctic(s); s.tied_output = true; }, "?B", "the head tied" },
        { "grok", grok, "?B", "the built-in multipliers, GeGLU experts, norms after attention and experts" },
        { "grok", [](tiny_model_spec & s) { grok(s); s.opt.moe_with_dense = true; }, "?B",
          "a dense GeGLU beside the experts, the sum times 1/sqrt(2)" },
        { "grok", [](tiny_model_spec & s) {
              grok(s);
              s.opt.final_softcap = 2.0f;
              s.opt.logit_scale   = 0.25f;
              kv_f32(s, "logit_scale", 0.25f);
          }, "?B", "logits a quarter, then capped at 2" },
        { "gpt-oss", gpt_oss, "?B", "window layers 0 and 2, sinks, biases, clamped SwiGLU, softmax over the chosen logits" },
        { "gpt-oss", [](tiny_model_spec & s) { gpt_oss(s); s.opt.qkv_bias = true; }, "?B", "Q, K and V biases" },
        { "gpt-oss", [](tiny_model_spec & s) {
              gpt_oss(s);
              // With a period of 1 each layer is the last of its period, so no layer is windowed
              // although n_swa is still 5.
              s.opt.swa_pattern = 1;
          }, "?B", "pattern 1: every layer attends fully" },
        { "gpt-oss", [](tiny_model_spec & s) { small(s, 24); gpt_oss(s); s.n_layer = 24; }, "20B", "24 layers" },
    };
    return rows;
}

// Each row starts from a setter that loads and then breaks it, giving the reason and a piece of
// the expected error text. Changing a key makes the metadata contradict the tensors; changing an
// option alters or drops tensors.
const std::vector<load_fault_case> & arch_load_faults_moe() {
    static const std::vector<load_fault_case> rows = {
        { "qwen3moe", [](tiny_model_spec & s) { qwen3moe(s); kv_u32(s, "expert_used_count", 9); },
          "more chosen experts than experts", "hparams.n_expert_used <= hparams.n_expert" },
        { "qwen3moe", [](tiny_model_spec & s) { qwen3moe(s); kv_u32(s, "expert_count", 6); },
          "expert weights of 8 experts in a file of 6", "wrong shape" },
        { "qwen3moe", [](tiny_model_spec & s) {
              qwen3moe(s);
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // All three changes are needed to reach the case: without the width key the
                  // loader would divide the feed-forward width by the chosen count, which is 0
                  // here.
                  vorf_remove_key(c, (p + "expert_feed_forward_length").c_str());
              });
          }, "no experts and no expert width: a load error, not a division by zero",
          "n_expert must be > 0 for QWEN3MOE" },
        { "qwen3moe", [](tiny_model_spec & s) { qwen3moe(s); kv_u32(s, "expert_feed_forward_length", 100); },
          "experts narrower than the file's width", "wrong shape" },
        { "bailingmoe2", [](tiny_model_spec & s) { bailingmoe2(s); kv_u32(s, "expert_group_count", 3); },
          "3 groups do not divide 8 experts", "hparams.n_expert % hparams.n_expert_groups == 0" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              bailingmoe2(s);
              // Two groups do divide 8 experts, so the divisibility check passes and the row
              // reaches the next one, where 2 < 2 fails.
              kv_u32(s, "expert_group_count", 2);
              kv_u32(s, "expert_group_used_count", 2);
          }, "every group used", "hparams.n_group_used < hparams.n_expert_groups" },
        { "dots1", [](tiny_model_spec & s) { dots1(s); kv_u32(s, "expert_gating_func", 5); },
          "a gating kind past the last", "invalid expert gating function 5, expected 0-4" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              bailingmoe2(s);
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "expert_gating_func").c_str()); });
          }, "the gating kind is required", "key not found in model: bailingmoe2.expert_gating_func" },
        { "qwen3vlmoe", [](tiny_model_spec & s) { qwen3vlmoe(s); s.opt.rope_sections[0] = 0; s.opt.rope_sections[1] = 0;
                                                   s.opt.rope_sections[2] = 0; s.opt.rope_sections[3] = 0; },
          // a file without sections is taken for a herdo-written one, whose fixed sections do not fit these heads
          "no sections", "invalid rope sections 24, 20, 20, 0" },
        { "qwen3vlmoe", [](tiny_model_spec & s) { qwen3vlmoe(s); s.opt.n_deepstack = 2; },
          "as many deep-stack layers as layers", "n_deepstack_layers 2 must be below the layer count 2" },
        { "ernie4_5-moe", [](tiny_model_spec & s) { ernie4_5_moe(s); kv_u32(s, "interleave_moe_layer_step", 0); },
          "an expert step of 0", "Ernie 4.5 MoE requires n_moe_layer_step > 0" },
        { "ernie4_5-moe", [](tiny_model_spec & s) { ernie4_5_moe(s); kv_u32(s, "interleave_moe_layer_step", 2); },
          "dense layers between expert layers, which the file has no weights for", "experts every 2 layers" },
        { "bailingmoe2", [](tiny_model_spec & s) {
              bailingmoe2(s);
              s.n_layer     = 4;
              // nextn_output_norm is left clear, so the fourth block, index 3, lacks the norm
              // named in the error.
              s.opt.n_nextn = 1;
              kv_u32(s, "nextn_predict_layers", 1);
          }, "a next-token-prediction block without its output norm", "missing tensor 'blk.3.layer_output_norm.weight'" },
        { "bailingmoe2", [](tiny_model_spec & s) { bailingmoe2(s); kv_u32(s, "nextn_predict_layers", 3); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_impl" },
        { "minimax-m2", [](tiny_model_spec & s) { minimax_m2(s); s.opt.moe_probs_bias = false; },
          "no selection bias", "missing tensor 'blk.0.exp_probs_b.bias'" },
        { "dots1", [](tiny_model_spec & s) { dots1(s); s.n_head_kv = 2; },
          "K and V narrower than Q", "wrong shape" },
        { "deepseek", [](tiny_model_spec & s) {
              deepseek(s);
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "expert_shared_count").c_str()); });
          }, "the shared count is required", "key not found in model: deepseek.expert_shared_count" },
        { "gpt-oss", [](tiny_model_spec & s) {
              gpt_oss(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  const uint32_t v[4] = { 1, 0, 1, 0 };
                  // One flag per layer, where this architecture takes a single number as the
                  // period.
                  vorf_set_arr_data(c, (p + "attention.sliding_window_pattern").c_str(), VORF_TYPE_UINT32, v, 4);
              });
          }, "a pattern given per layer", "expected scalar, found array" },
        { "dbrx", [](tiny_model_spec & s) { dbrx(s); s.extra_kv = nullptr; },
          "the clamp is required", "key not found in model: dbrx.attention.clamp_kqv" },
        { "dbrx", [](tiny_model_spec & s) {
              dbrx(s);
              // Both counts go to 0 together; a used count of 2 over 0 experts could trip the
              // check on chosen experts instead.
              kv_u32(s, "expert_count", 0);
              kv_u32(s, "expert_used_count", 0);
          }, "no experts", "DBRX model cannot have zero experts" },
        { "grok", [](tiny_model_spec & s) { grok(s); kv_u32(s, "expert_count", 0); kv_u32(s, "expert_used_count", 0); },
          "no experts", "grok model cannot have zero experts" },
        { "grok", [](tiny_model_spec & s) { grok(s); kv_f32(s, "attn_logit_softcapping", 0.0f); },
          "a score cap of 0 divides by zero", "attn_logit_softcapping must be > 0" },
        { "gpt-oss", [](tiny_model_spec & s) { gpt_oss(s); s.opt.attn_sinks = false; },
          "no sinks", "missing tensor 'blk.0.attn_sinks.weight'" },
        { "qwen3moe", [](tiny_model_spec & s) { qwen3moe(s); s.opt.n_rot = 8; },
          "a rotation of half a head", "invalid n_rot: 8, expected 16" },
    };
    return rows;
}

// Rows for shifted positions. They reuse the setters above and leave the size label empty.
const std::vector<arch_case> & arch_shift_rows_moe() {
    static const std::vector<arch_case> rows = {
        { "qwen3moe", qwen3moe, "", "NeoX rotation after the Q/K norms" },
        { "deepseek", deepseek, "", "adjacent pairs, a dense lead layer" },
        { "arctic", arctic, "", "adjacent pairs, experts beside the dense block" },
        { "gpt-oss", [](tiny_model_spec & s) { gpt_oss(s); s.opt.n_swa = 10; }, "",
          "window pair: the window layers shifted with the full ones" },
    };
    return rows;
}

// Three deep-stack blocks need at least four layers, because their number must stay below the
// layer count.
const std::vector<arch_case> & arch_input_rows_moe() {
    static const std::vector<arch_case> rows = {
        { "qwen3vlmoe", [](tiny_model_spec & s) { qwen3vlmoe(s); s.n_layer = 4; s.opt.n_deepstack = 3; }, "",
          "four position planes; blocks 1, 2 and 3 after layers 0, 1 and 2" },
    };
    return rows;
}

namespace {

// Lets unique_ptr release the model through the library's own function; unique_ptr does not call
// it for a null pointer.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};

// Returns an owning pointer, null when either the write or the load fails, so callers must check
// it. The process id in the name keeps test processes running side by side from overwriting each
// other's file; within one process the name is reused from call to call.
std::unique_ptr<vomba_model, model_deleter> load_moe(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-arch-moe-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        return nullptr;
    }
    std::unique_ptr<vomba_model, model_deleter> model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    // Runs whether or not the load succeeded, so no file is left behind. On POSIX, mappings and
    // descriptors that are already open survive the removal.
    std::remove(path.c_str());
    return model;
}

} // namespace

// NaN router logits sort after every number: the choice still takes exactly n_expert_used experts
// inside the table, so no product reads past the expert weights, for any selection order.
TEST(arch_table_moe, nan_router_logits_choose_experts_inside_the_table) {
    struct nan_case {
        const char * rows; // router rows set to NaN: "all" or "odd"
        uint32_t     n_expert;
        const char * why;
    };
    // Four experts are chosen each time. With 8 experts and the odd rows NaN, exactly four numeric
    // logits remain, just enough; with all 40 NaN there is no number to prefer at all.
    const nan_case cases[] = {
        { "all", 40, "every logit NaN: the softmax is NaN everywhere" },
        { "odd", 40, "half the logits NaN, past the short-sort length" },
        { "odd", 8,  "half the logits NaN, a short sort" },
    };
    for (const nan_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " of " << c.n_expert << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "qwen3moe");
        qwen3moe(spec);
        // Must come after qwen3moe, which would otherwise set the counts back to 8 and 2.
        experts(spec, c.n_expert, 4);
        const bool all = std::string(c.rows) == "all";
        spec.fill = [all, n_embd = spec.n_embd](const std::string & name, std::vector<float> & v) {
            if (name.find("ffn_gate_inp") == std::string::npos) {
                return;
            }
            for (size_t i = 0; i < v.size(); ++i) {
                // The router holds one row of n_embd weights per expert, so i / n_embd is the
                // expert id. With rows of 64, indices 64 to 127 belong to expert 1 and become NaN,
                // while 128 to 191 belong to expert 2 and stay. A row of NaN weights makes that
                // expert's logit NaN for any input.
                if (all || (i / n_embd) % 2 == 1) {
                    v[i] = std::numeric_limits<float>::quiet_NaN();
                }
            }
        };
        tiny_model m(spec);
        // Opened before the load so that messages from loading and from both decodes are caught.
        log_capture log;
        auto model = load_moe(m);
        ASSERT_NE(model, nullptr);
        vomba_context_params p = test_params();
        // Declared after the model and so destroyed before it, which a context that refers to the
        // model needs.
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> toks = { 1, 5, 9, 13, 17, 21 };
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        int32_t next = 3;
        // A single token after the prompt takes the routing through a one-row batch as well as a
        // six-row one.
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
        // No logits are compared, as NaN can spread into them. The evidence is that both decodes
        // return 0 and that no message about an index outside the table was logged.
        EXPECT_FALSE(log.contains("outside")) << log.text;
    }
}
