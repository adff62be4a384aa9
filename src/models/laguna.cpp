// Heads counted per layer; a softplus gate per head or per value on the attention before its
// output projection; Q/K norms; dense lead layers, then routed experts with a selection bias beside
// a shared expert; an optional window on every layer but the first of each period, window layers
// rotated over their own count and trained length without YaRN.

#define ZARN_FILE "src/models/laguna"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"
#include "vorf.h"

#include <stdexcept>
#include <string>

namespace {

struct vomba_model_laguna : public vomba_model_base {
    explicit vomba_model_laguna(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        hparams.n_expert_shared = 1;
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        if (hparams.n_ff_shexp == 0) {
            hparams.n_ff_shexp = hparams.n_ff_exp * hparams.n_expert_shared;
        }
        hparams.n_swa = 0;
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        if (hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            uint32_t pattern = 4;
            // one period for every layer: per-layer flags are refused, not taken for the default
            const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
            if (vorf_find_key(ml.meta, pattern_key.c_str()) >= 0) {
                ml.get_key_or_arr(pattern_key, pattern, true);
            }
            hparams.set_swa_pattern(pattern, true);
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = 1.0f;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 40, LLM_TYPE_30B_A3B }, { 48, LLM_TYPE_118B_A8B }, { 70, LLM_TYPE_230B_A10B } });
        check_heads();
    }

    // The layer loop's needs, per layer: query heads a multiple of the KV heads, value heads as wide as
    // key heads, full layers rotating the whole head, window layers an even part of it.
    void check_heads() const {
        const vomba_hparams & hp = hparams;
        if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
            throw std::runtime_error(vomba_format("invalid value head size: %u, expected the key head size %u",
                                                  hp.n_embd_head_v(0), hp.n_embd_head_k(0)));
        }
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            if (hp.n_head(il) == 0 || hp.n_head_kv(il) == 0 || hp.n_head(il) % hp.n_head_kv(il) != 0) {
                throw std::runtime_error(vomba_format("invalid head counts in layer %u: %u heads over %u KV heads", il,
                                                      hp.n_head(il), hp.n_head_kv(il)));
            }
            const uint32_t rot = hp.n_rot(il);
            if (hp.is_swa(il) ? rot == 0 || rot % 2 != 0 || rot > hp.n_embd_head_k(0) : rot != hp.n_embd_head_k(0)) {
                throw std::runtime_error(vomba_format("invalid n_rot in layer %u: %u for heads of %u", il, rot,
                                                      hp.n_embd_head_k(0)));
            }
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp, .n_ff_shexp = hparams.n_ff_shexp, .probs_bias = 0,
                                       .qk_norm = true, .head = hparams.n_embd_head_k(0) });
        const LLM_TN tn(arch);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            const int     i        = (int) il;
            const int64_t per_head = hparams.n_head(il);
            const int64_t per_elem = per_head * hparams.n_embd_head_k(0);
            int64_t       g        = per_head;
            if (const zarn_tensor * meta = ml.get_tensor_meta(tn(LLM_TENSOR_ATTN_GATE, "weight", i).str().c_str());
                meta != nullptr) {
                g = meta->ne[1];
                if (g != per_head && g != per_elem) {
                    throw std::runtime_error(vomba_format(
                        "Laguna: unexpected attention gate width %lld at layer %d (expected %lld per-head or %lld per-element)",
                        (long long) g, i, (long long) per_head, (long long) per_elem));
                }
            }
            layers[il].wgate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { hparams.n_embd, g }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE, .window_own_rope = true,
                                   .attn_gate = LLM_MOE_ATTN_GATE_SOFTPLUS,
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_laguna(const vomba_model_params & params) {
    return new vomba_model_laguna(params);
}
