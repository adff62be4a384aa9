// Table rows of the gated delta-rule hybrids: linear-attention layers whose per-head state is a
// square matrix, between full-attention layers with gated outputs and sectioned rotation.

#include "arch-table.h"

namespace {

// Three delta-rule layers (value heads of 16 over n_k key heads), then one attention layer (the
// default interval of 4), the queries gated, the rotation interleaved in sections of 2 pairs.
void qwen35(tiny_model_spec & s, uint32_t n_v, uint32_t n_k) {
    s.n_layer                 = 4;
    s.opt.ssm                 = 4;
    s.opt.ssm_d_state         = 16;
    s.opt.ssm_d_conv          = 4;
    s.opt.ssm_dt_rank         = n_v;
    s.opt.ssm_n_group         = n_k;
    s.opt.layer_heads_kv      = { 0, 0, 0, 2 };
    s.opt.qk_norm             = true;
    s.opt.attn_out_gate       = true;
    s.opt.post_attention_norm = true;
    s.opt.rope_type           = 40;
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 2;
    }
}

} // namespace

const std::vector<arch_case> & arch_rows_delta() {
    static const std::vector<arch_case> rows = {
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); }, "?B",
          "4 value heads over 2 key heads: value head h reads key head h mod 2" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 2, 2); s.opt.ssm_d_conv = 2; }, "?B",
          "as many key heads as value heads, a convolution of width 2 (one stored column)" },
        { "qwen35", [](tiny_model_spec & s) {
              qwen35(s, 4, 2);
              s.opt.layer_heads_kv = { 0, 2, 0, 2 };
              kv_u32(s, "full_attention_interval", 2);
          }, "?B", "an attention interval of 2: layers 1 and 3 attend" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_delta() {
    static const std::vector<load_fault_case> rows = {
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 3, 2); }, "2 key heads over 3 value heads",
          "2 key heads do not divide the 3 value heads" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); s.opt.ssm_d_conv = 1; }, "a convolution of width 1",
          "convolution width 1" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); kv_u32(s, "nextn_predict_layers", 4); },
          "every block a next-token-prediction block", "n_layer_nextn must be < n_layer_impl" },
    };
    return rows;
}
