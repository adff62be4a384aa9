// Routed ReLU-gated experts in every layer whose router reads the layer input before the attention;
// with a window, every layer but the first of each period is windowed (over 4096 positions) and the
// first of each rotary period is not rotated.

#define ZARN_FILE "src/models/smallthinker"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"
#include "vorf.h"

#include <stdexcept>
#include <string>

namespace {

struct vomba_model_smallthinker : public vomba_model_base {
    explicit vomba_model_smallthinker(const vomba_model_params & params) : vomba_model_base(params) {}

    // the period of layers without rotation: the layer count (none skipped) without a window
    uint32_t rope_skip_period = 4;

    bool arch_layer_rotates(int il) const override {
        return rope_skip_period == hparams.n_layer() || (uint32_t) il % rope_skip_period != 0;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        // the routed block has no kind of its own for 0: a file must name one
        if (llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_NONE) == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE) {
            throw std::runtime_error("smallthinker needs expert_gating_func (1-4)");
        }
        uint32_t n_swa = 0;
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false);
        if (n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            hparams.n_swa    = 4096;
            uint32_t pattern = 4;
            // one period for every layer: per-layer flags are refused, not taken for the default
            const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
            if (vorf_find_key(ml.meta, pattern_key.c_str()) >= 0) {
                ml.get_key_or_arr(pattern_key, pattern, true);
            }
            hparams.set_swa_pattern(pattern, true);
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
            hparams.n_swa    = 0;
            rope_skip_period = hparams.n_layer();
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_4B }, { 52, LLM_TYPE_20B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .name = "SMALLTHINKER", .n_ff_exp = hparams.n_ff_exp });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .windows = hparams.swa_type == VOMBA_SWA_TYPE_STANDARD, .router_on_input = true,
                                   .moe = { .act = LLM_FFN_RELU, .norm_w = true, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func } });
    }
};

} // namespace

vomba_model * vomba_model_make_smallthinker(const vomba_model_params & params) {
    return new vomba_model_smallthinker(params);
}
