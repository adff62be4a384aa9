// Routed layers (with one shared expert) every n_moe_layer_step layers between dense ones, sigmoid
// weights on the experts' inputs; chunked attention in three of every four layers, the fourth
// unrotated with its query times a temperature rising with the position; unit Q/K norms after the
// rotation unless the file has 128 experts.

#define ZARN_FILE "src/models/vomba4"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"
#include "vorf.h"

#include <stdexcept>
#include <string>

namespace {

struct vomba_model_vomba4 : public vomba_model_base {
    explicit vomba_model_vomba4(const vomba_model_params & params) : vomba_model_base(params) {}

    uint32_t rope_skip_period = 4; // layers il with (il + 1) a multiple of it are not rotated
    bool     qk_norm_enabled  = true;

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    bool arch_layer_rotates(int il) const override {
        return rope_skip_period == 0 || ((uint32_t) il + 1) % rope_skip_period != 0;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);
        const std::string swa_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW);
        uint32_t n_swa = 1;
        ml.get_key(swa_key, n_swa, false);
        if (n_swa == 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
            hparams.n_swa    = 0;
            rope_skip_period = hparams.n_layer();
        } else {
            // the trained chunk size and temperature, whatever the file's window
            hparams.swa_type              = VOMBA_SWA_TYPE_CHUNKED;
            hparams.n_swa                 = 8192;
            hparams.attn_temp_floor_scale = 8192;
            hparams.f_attn_temp_scale     = 0.1f;
            hparams.f_attn_temp_offset    = 1.0f;
            uint32_t pattern = 4;
            // one period for every layer: per-layer flags are refused, not taken for the default
            const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
            if (vorf_find_key(ml.meta, pattern_key.c_str()) >= 0) {
                ml.get_key_or_arr(pattern_key, pattern, true);
            }
            hparams.set_swa_pattern(pattern, false);
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        }
        // experts chosen by the raw logits, their sigmoid weights on the inputs
        hparams.moe_weight_before = true;
        qk_norm_enabled = hparams.n_expert != 128;
        switch (hparams.n_expert) {
            case 16:  type = LLM_TYPE_17BX16E; break;
            case 128: type = LLM_TYPE_17BX128E; break;
            case 0:
                type = hparams.n_embd == 2048 ? LLM_TYPE_140M : hparams.n_embd == 4096 ? LLM_TYPE_360M
                     : hparams.n_embd == 6144 ? LLM_TYPE_950M : LLM_TYPE_UNKNOWN;
                break;
            default: type = LLM_TYPE_UNKNOWN; break;
        }
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        if (hparams.n_expert == 0) {
            throw std::runtime_error(std::string(llm_arch_name(arch)) + " model cannot have zero experts");
        }
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp, .n_ff_shexp = hparams.n_ff_exp, .rope_freqs = true,
                                       .interleave = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .rope_factors = true, .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE,
                                   .attn_temp = hparams.f_attn_temp_scale != 0.0f ? LLM_MOE_ATTN_TEMP_UNROTATED : LLM_MOE_ATTN_TEMP_NONE,
                                   .unit_qk_norm = qk_norm_enabled,
                                   .moe = { .w_scale = hparams.expert_weights_scale,
                                            .gating = VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID, .scales = true,
                                            .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_vomba4(const vomba_model_params & params) {
    return new vomba_model_vomba4(params);
}
