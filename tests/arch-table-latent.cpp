// Table rows of the latent-attention expert decoders: the absorbed form over the key-only cache and the
// expanded form over an ordinary cache (the kit's reference joins the split up-projection back, so both
// forms meet the same reference), the corrected attention scale, dense lead layers, routed and shared
// experts; the plain-attention OCR variant.

#include "arch-table.h"

#include <cmath>

namespace {

// 8 experts, 2 chosen per token, 2 shared experts of the expert width, one dense lead layer.
void latent_experts(tiny_model_spec & s) {
    s.n_layer           = 3;
    s.n_expert          = 8;
    s.n_expert_used     = 2;
    s.opt.n_dense_lead  = 1;
    s.opt.n_ff_shexp    = 2 * s.n_ff;
    s.opt.moe_unnormed  = true;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_count", 2);
    kv_u32(s, "leading_dense_block_count", 1);
}

// Latent keys and values of rank 16, a query latent of rank 24 (none with n_lora_q 0), heads of 16 of
// which the last 8 rotate in adjacent pairs.
void latent_heads(tiny_model_spec & s, uint32_t n_lora_q, bool split) {
    s.n_head_kv         = s.n_head;
    s.opt.n_lora_kv     = 16;
    s.opt.n_lora_q      = n_lora_q;
    s.opt.n_rot_latent  = 8;
    s.opt.latent_split  = split;
    kv_u32(s, "rope.dimension_count", 8);
    kv_u32(s, "attention.kv_lora_rank", 16);
    if (n_lora_q > 0) {
        kv_u32(s, "attention.q_lora_rank", n_lora_q);
    }
}

void deepseek2(tiny_model_spec & s) {
    latent_experts(s);
    latent_heads(s, 24, true);
}

void deepseek2_expanded(tiny_model_spec & s) {
    latent_experts(s);
    latent_heads(s, 24, false);
}

// Plain heads over the whole width, NeoX halves; the expert layers as deepseek2's.
void deepseek2_ocr(tiny_model_spec & s) {
    latent_experts(s);
    s.n_head_kv     = s.n_head;
    s.opt.rope_type = 2;
}

// kq scale of the latent heads under linear scaling by factor: the squared correction over sqrt(head 16)
double corrected_scale(double factor, double log_mul) {
    const double l = std::log(factor);
    const double m = (1.0 + 0.1 * l) * (1.0 + 0.1 * log_mul * l);
    return m * m / 4.0;
}

} // namespace

const std::vector<arch_case> & arch_rows_latent() {
    static const std::vector<arch_case> rows = {
        { "deepseek2", deepseek2, "?B",
          "absorbed attention over the key-only cache, a query latent, a dense lead layer, routed and shared experts" },
        { "deepseek2", deepseek2_expanded, "?B",
          "no latent head sizes: the latents expanded per head into an ordinary cache, same logits" },
        { "deepseek2", [](tiny_model_spec & s) {
              s.n_embd = 32;
              s.n_head = 2;
              s.n_ff   = 32;
              latent_experts(s);
              latent_heads(s, 0, true);
              s.n_layer = 27;
          }, "16B", "27 layers without a query latent key: the full-rank query" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              s.opt.moe_unnormed  = false;
              s.opt.moe_gating    = 2;
              s.opt.moe_probs_bias = true;
              s.opt.moe_w_scale   = 2.5f;
              kv_u32(s, "expert_gating_func", 2);
              kv_bool(s, "expert_weights_norm", true);
              kv_f32(s, "expert_weights_scale", 2.5f);
          }, "?B", "sigmoid routing with a selection bias, weights summing to 1 then times 2.5" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              s.opt.rope_scale_factor = 4.0f;
              s.opt.query_scale       = corrected_scale(4.0, 1.0);
              kv_f32(s, "rope.scaling.yarn_log_multiplier", 0.1f);
          }, "?B", "positions a quarter, multiplier 0.1 read as 1: the scale (1 + 0.1 ln 4)^4 / sqrt(16)" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2_expanded(s);
              s.opt.rope_scale_factor = 4.0f;
              s.opt.query_scale       = corrected_scale(4.0, 0.0);
          }, "?B", "expanded form, positions a quarter, no multiplier: the scale (1 + 0.1 ln 4)^2 / sqrt(16)" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); s.tied_output = true; }, "?B",
          "no output: the head is the token embedding" },
        { "mistral4", deepseek2, "?B", "loaded and run as deepseek2: the absorbed form" },
        { "deepseek2-ocr", deepseek2_ocr, "?B", "plain attention with NeoX halves over the whole head, the same experts" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_latent() {
    static const std::vector<load_fault_case> rows = {
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "attention.kv_lora_rank", 0); },
          "a key/value latent of width 0", "invalid key/value latent rank: 0" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "rope.dimension_count", 16); },
          "the rotary part as wide as the head leaves no unrotated part", "n_embd_head_qk_nope >= 1" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "rope.dimension_count", 24); },
          "a rotary part wider than the head", "n_embd_head_qk_nope >= 1" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "attention.key_length", 16); },
          "key-only cache rows narrower than the latent and the rotated key",
          "expected one head of n_lora_kv + n_rot = 24" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "attention.q_lora_rank").c_str()); });
          }, "3 layers need the query latent key", "key not found in model: deepseek2.attention.q_lora_rank" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_f32(s, "attention.temperature_scale", 0.5f); },
          "a temperature scale without its length", "attention temperature scale without a temperature length" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "expert_count", 0); kv_u32(s, "expert_used_count", 0); },
          "no experts", "n_expert must be > 0" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              s.skip = [](const std::string & name) { return name == "blk.0.attn_k_b.weight"; };
          }, "latent head sizes without the split key up-projection", "missing tensor 'blk.0.attn_k_b.weight'" },
        { "deepseek2-ocr", [](tiny_model_spec & s) { deepseek2_ocr(s); s.n_head_kv = 2; },
          "plain heads narrower than the width", "expected 4 x 16" },
        { "deepseek2-ocr", [](tiny_model_spec & s) { deepseek2_ocr(s); s.rope_freq_base = 5000.0f; },
          "the plain heads rotate with the default base only", "rope base 5000, expected 10000" },
    };
    return rows;
}

const std::vector<arch_case> & arch_shift_rows_latent() {
    static const std::vector<arch_case> rows = {
        { "deepseek2", deepseek2, "", "key-only cache: the rotated key at the end of each cached latent row" },
        { "deepseek2", deepseek2_expanded, "", "expanded cache: the rotated part at the end of each key head" },
    };
    return rows;
}
