// Scaled input rows; a sigmoid gate on every attention value before the output projection; Q/K
// norms, every fourth layer unrotated, norms after both blocks; dense lead layers, then routed
// experts with a selection bias beside shared experts; an optional window by a period.

#define ZARN_FILE "src/models/afmoe"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"
#include "vorf.h"

#include <string>

namespace {

// Loading runs in stages that depend on each other: the hyperparameters are read first, the tensor
// shapes are computed from them, and the graph options must then agree with both. A change to the
// gate, the norms or the shared experts therefore has to be made in the tensor and graph methods
// together.
struct vomba_model_afmoe : public vomba_model_base {
    explicit vomba_model_afmoe(const vomba_model_params & params) : vomba_model_base(params) {}

    // layers 3, 7, 11, ... take no rotation, nor the cache shift's
    bool arch_layer_rotates(int il) const override { return (il + 1) % 4 != 0; }

    // Keys read with a trailing false are optional and leave the field at its earlier value when
    // absent.
    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        if (hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            // This period can be overridden by the model file, while the one in arch_layer_rotates
            // is fixed at 4, so the two need not line up.
            uint32_t pattern = 4;
            // one period for every layer: per-layer flags are refused, not taken for the default
            const std::string pattern_key = LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
            // Looking the key up first lets a missing one keep the period of 4, while one that is
            // present must be readable.
            if (vorf_find_key(ml.meta, pattern_key.c_str()) >= 0) {
                ml.get_key_or_arr(pattern_key, pattern, true);
            }
            hparams.set_swa_pattern(pattern, false);
            // The training values go in first so that the optional key below can replace the base;
            // in the other order the copy would overwrite it.
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        // The label follows layer count, not size order: 56 layers give 6B and 32 give 26B.
        type = llm_size_by_layers(hparams.n_layer(), { { 56, LLM_TYPE_6B }, { 32, LLM_TYPE_26B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // The shared experts are sized as one block: a width of 1024 with 2 shared experts gives
        // 2048. The cast widens before multiplying, so the product cannot wrap at 32 bits.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp,
                                       .n_ff_shexp = (int64_t) hparams.n_ff_exp * hparams.n_expert_shared,
                                       .probs_bias = 0, .qk_norm = true, .post_norms = true });
        const LLM_TN  tn(arch);
        // Layer 0 sets the gate width for every layer, so key size and head count must not vary
        // between layers. With 128 per head and 48 heads it is 6144, one gate per attention value.
        const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            layers[il].wgate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", (int) il), { hparams.n_embd, n_q }, 0);
        }
    }

    // Windowing follows swa_type, so a window length of zero builds the graph without it.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE,
                                   .attn_gate = LLM_MOE_ATTN_GATE_SIGMOID, .post_norms = true, .embd_scale = true,
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

// The struct is local to this file, so other code obtains it here as a base pointer to a heap
// object.
vomba_model * vomba_model_make_afmoe(const vomba_model_params & params) {
    return new vomba_model_afmoe(params);
}
