// Window layers by a period, rotated; the full-attention layers between them take no rotation. Q/K
// norms, dense lead layers, routed experts beside one shared expert in every later layer, routed as
// the file says; trailing next-token-prediction blocks (dense) are in the file and never run.

#define ZARN_FILE "src/models/exaone-moe"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"
#include "vorf.h"

#include <stdexcept>
#include <string>

namespace {

struct vomba_model_exaone_moe : public vomba_model_base {
    explicit vomba_model_exaone_moe(const vomba_model_params & params) : vomba_model_base(params) {}

    // full-attention layers take no rotation, nor the cache shift's
    bool arch_layer_rotates(int il) const override { return hparams.is_swa((uint32_t) il); }

    // the file's window base is read, but every rotation (the cache shift's too) takes the context's
    float get_rope_freq_base(float ctx_rope_freq_base, int) const override { return ctx_rope_freq_base; }
    float get_rope_freq_scale(float ctx_rope_freq_scale, int) const override { return ctx_rope_freq_scale; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        // the routed block has no kind of its own for 0: a file must name one
        if (llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_NONE, true) == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE) {
            throw std::runtime_error("invalid expert gating function 0, expected 1-4");
        }
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        llm_moe_read_nextn(ml, hparams);

        hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        // a window of 0 would hide every key, the query's own too
        if (hparams.n_swa == 0) {
            throw std::runtime_error("sliding_window must be > 0");
        }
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

        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_30B_A3B }, { 48, LLM_TYPE_235B_A22B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        const int64_t shexp = hparams.n_ff_shexp != 0 ? hparams.n_ff_shexp : hparams.n_ff_exp;
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp, .n_ff_shexp = shexp,
                                       .probs_bias = TENSOR_NOT_REQUIRED, .qk_norm = true, .rope_freqs = true,
                                       .nextn_dense = true, .head = hparams.n_embd_head_k(0) });
        llm_moe_nextn_tensors(*this, false);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .rope_factors = true, .windows = true,
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_exaone_moe(const vomba_model_params & params) {
    return new vomba_model_exaone_moe(params);
}
