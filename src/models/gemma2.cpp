// Gemma with sliding-window attention on alternating layers (the window's own rope base), capped
// attention scores and logits, and norms after the attention and the feed-forward.

#define ZARN_FILE "src/models/gemma2"
#include "models.h"

#include "dense.h"

#include <cmath>

namespace {

struct vomba_model_gemma2 : public vomba_model_base {
    explicit vomba_model_gemma2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        hparams.n_swa    = 4096;
        uint32_t pattern = 2;
        if (!ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false)) {
            pattern = 2;
        }
        hparams.use_attn_softcap = true;
        hparams.freq_base_swa    = hparams.freq_base_train;
        hparams.freq_scale_swa   = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping, false);
        ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
        llm_gemma_set_windows(hparams, pattern);
        // a cap of 0 would divide the scores by zero: it means no cap
        if (hparams.f_attn_logit_softcapping == 0.0f) {
            hparams.use_attn_softcap = false;
        }

        const uint32_t n_layer = hparams.n_layer();
        type = llm_size_by_layers(n_layer, { { 26, LLM_TYPE_2B }, { 42, LLM_TYPE_9B }, { 46, LLM_TYPE_27B } });
        hparams.f_attention_scale = n_layer == 46 ? 1.0f / std::sqrt((float) (hparams.n_embd / hparams.n_head(0)))
                                                  : 1.0f / std::sqrt((float) hparams.n_embd_head_k(0));
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_gemma_global_tensors(*this, false);
        llm_dense_layer_tensors(*this, { .post_attention_norm = true, .post_ffw_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .partial_rot = true, .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE, .embd_scale = LLM_DENSE_EMBD_SCALED,
                                     .scale_q = true, .post_norms = true, .ffn_op = LLM_FFN_GELU, .final_softcap = true });
    }
};

} // namespace

void llm_gemma_set_windows(vomba_hparams & hp, uint32_t pattern) {
    hp.set_swa_pattern(pattern, false);
    // a window of 0 tokens would hide every key, and a pattern that marks no layer leaves nothing to
    // window: both are full attention everywhere
    if (hp.n_swa == 0 || !hp.is_swa_any()) {
        hp.swa_type = VOMBA_SWA_TYPE_NONE;
        hp.n_swa    = 0;
        hp.set_swa_pattern(1, false);
    }
}

vomba_model * vomba_model_make_gemma2(const vomba_model_params & params) {
    return new vomba_model_gemma2(params);
}
