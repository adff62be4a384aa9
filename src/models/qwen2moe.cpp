// The routed decoder without Q/K norms, its chosen weights as the softmax gives them, and a shared
// expert whose output each token gates by the sigmoid of one logit.

#define ZARN_FILE "src/models/qwen2moe"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Both feed-forward widths may be missing from the file, so load_arch_tensors settles them before
// it creates any expert tensor. The gate created through shexp_gate is what the
// LLM_MOE_SHARED_GATED mode of the graph uses, so the two settings belong together.
struct vomba_model_qwen2moe : public vomba_model_base {
    explicit vomba_model_qwen2moe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        // These two reads are optional: an absent key leaves the field as it was, and the tensor
        // step then handles a zero.
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_A2_7B }, { 28, LLM_TYPE_57B_A14B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        // Zero means that no shared width was given, and the first layer's ordinary feed-forward
        // length stands in: 0 with n_ff(0) of 5632 gives 5632.
        const int64_t n_ff_shexp = hparams.n_ff_shexp != 0 ? hparams.n_ff_shexp : hparams.n_ff(0);
        llm_moe_layer_tensors(*this, { .name = "QWEN2MOE", .n_ff_exp = llm_moe_width(hparams), .n_ff_shexp = n_ff_shexp,
                                       .shexp_gate = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .moe = { .w_scale = hparams.expert_weights_scale, .shared = LLM_MOE_SHARED_GATED } });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen2moe(const vomba_model_params & params) {
    return new vomba_model_qwen2moe(params);
}
