// The routed decoder with Q and K normalised over their whole rows before the head split, experts as
// wide as the feed-forward, their chosen weights as the softmax gives them.

#define ZARN_FILE "src/models/olmoe"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

struct vomba_model_olmoe : public vomba_model_base {
    explicit vomba_model_olmoe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 16, LLM_TYPE_A1_7B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff(0), .qk_norm_rows = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params, { .qk_norm_rows = true, .moe = { .w_scale = hparams.expert_weights_scale } });
    }
};

} // namespace

vomba_model * vomba_model_make_olmoe(const vomba_model_params & params) {
    return new vomba_model_olmoe(params);
}
