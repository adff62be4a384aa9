// Routed experts in every layer, per-head Q/K norms, with or without windows: window layers by a
// period or per-layer flags, rotated with the context's base but none of its scaling.

#define ZARN_FILE "src/models/mellum"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"

#include <string>

namespace {

struct vomba_model_mellum : public vomba_model_base {
    explicit vomba_model_mellum(const vomba_model_params & params) : vomba_model_base(params) {}

    // every layer, the cache shift too, rotates with the context's base; window layers unscaled
    float get_rope_freq_base(float ctx_rope_freq_base, int) const override { return ctx_rope_freq_base; }
    float get_rope_freq_scale(float ctx_rope_freq_scale, int il) const override {
        return hparams.swa_type != VOMBA_SWA_TYPE_NONE && hparams.is_swa((uint32_t) il) ? 1.0f : ctx_rope_freq_scale;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        if (hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
            uint32_t pattern = 4;
            if (ml.get_key_or_arr(pattern_key, pattern, false)) {
                hparams.set_swa_pattern(pattern, false);
            } else {
                // absent or per-layer flags: one flag for every layer, required
                ml.get_key_or_arr(pattern_key, hparams.swa_layers, hparams.n_layer(), true);
            }
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 28, LLM_TYPE_12B_A2_5B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        llm_moe_layer_tensors(*this, { .name = "Mellum", .n_ff_exp = llm_moe_width(hparams), .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .windows = hparams.swa_type == VOMBA_SWA_TYPE_STANDARD, .window_no_yarn = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true } });
    }
};

} // namespace

vomba_model * vomba_model_make_mellum(const vomba_model_params & params) {
    return new vomba_model_mellum(params);
}
