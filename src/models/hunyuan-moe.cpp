// Routed and shared experts in every layer, NeoX rotation with the model's factors, then per-head
// Q/K norms of the rotated heads.

#define ZARN_FILE "src/models/hunyuan-moe"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

struct vomba_model_hunyuan_moe : public vomba_model_base {
    explicit vomba_model_hunyuan_moe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // read, but the experts are as wide as the feed-forward
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_A13B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        const int64_t n_ff_shexp = hparams.n_ff_shexp != 0 ? hparams.n_ff_shexp : hparams.n_ff(0);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff(0), .n_ff_shexp = n_ff_shexp, .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .qk_norm_after_rope = true, .rope_factors = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale,
                                            .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_hunyuan_moe(const vomba_model_params & params) {
    return new vomba_model_hunyuan_moe(params);
}
