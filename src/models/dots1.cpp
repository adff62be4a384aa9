// DeepSeek's layers with per-head Q/K norms before NeoX rotation, K and V as wide as Q, and the
// routing (gating, weight normalisation, a selection bias) from the file.

#define ZARN_FILE "src/models/dots1"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Adds no layer code of its own: it reads the routing settings into the hparams, then describes
// the layers through options to the shared mixture-of-experts helpers. The tensor options and the
// graph options must agree, since the graph uses what the tensor step created.
struct vomba_model_dots1 : public vomba_model_base {
    explicit vomba_model_dots1(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // Keys read with false are optional and leave the hparams field as it was when absent; the
        // expert width and the shared count are required.
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        // without the key, softmax: the gating of the other shared-expert decoders
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX);
        type = llm_size_by_layers(hparams.n_layer(), { { 62, LLM_TYPE_142B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        // The shared experts form one block of their summed width, so two of 1408 give 2816. The
        // cast comes before the multiplication to keep the product in 64 bits.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp,
                                       .n_ff_shexp = (int64_t) hparams.n_ff_exp * hparams.n_expert_shared,
                                       .probs_bias = TENSOR_NOT_REQUIRED, .qk_norm = true, .kv_full = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The gating function is stored as a plain integer in the hparams, hence the cast back to
        // the enum.
        return new llm_graph_moe(*this, params,
                                 { .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_dots1(const vomba_model_params & params) {
    return new vomba_model_dots1(params);
}
