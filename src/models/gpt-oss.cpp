// Window and full attention in alternate layers with a learned sink per head, biases on the
// attention output, the router and every expert, clamped SwiGLU experts weighed by a softmax over
// the chosen logits.

#define ZARN_FILE "src/models/gpt-oss"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"
#include "vorf.h"

#include <string>

namespace {

struct vomba_model_openai_moe : public vomba_model_base {
    explicit vomba_model_openai_moe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        uint32_t pattern = 2;
        // one period for every layer: per-layer flags are refused, not taken for the default
        const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
        if (vorf_find_key(ml.meta, pattern_key.c_str()) >= 0) {
            ml.get_key_or_arr(pattern_key, pattern, true);
        }
        hparams.freq_base_swa  = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        llm_gemma_set_windows(hparams, pattern);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_20B }, { 36, LLM_TYPE_120B } });
        // heads of the rotation's size
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp, .biases = true, .sinks = true, .attn_out_bias = true,
                                       .ffn_norm = LLM_TENSOR_POST_ATTENTION_NORM, .head = hparams.n_rot(0) });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE, .sinks = true, .attn_out_bias = true,
                                   .ffn_norm_name = "attn_post_norm", .record_inputs = true,
                                   .moe = { .act = LLM_FFN_SWIGLU_OAI_MOE, .w_scale = hparams.expert_weights_scale,
                                            .gating = VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT, .biases = true } });
    }
};

} // namespace

vomba_model * vomba_model_make_openai_moe(const vomba_model_params & params) {
    return new vomba_model_openai_moe(params);
}
