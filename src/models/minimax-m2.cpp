// Routed experts in every layer with a required selection bias and the file's gating, Q and K
// normalised over their whole rows before the head split, NeoX rotation of part of each head.

#define ZARN_FILE "src/models/minimax-m2"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

struct vomba_model_minimax_m2 : public vomba_model_base {
    explicit vomba_model_minimax_m2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // read, but the experts are as wide as the feed-forward
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        // the kind its routers are trained with stands for 0 and for a file without the key
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        type = llm_size_by_layers(hparams.n_layer(), { { 62, LLM_TYPE_230B_A10B } });
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff(0), .probs_bias = 0, .qk_norm_rows = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .qk_norm_rows = true, .partial_rot = true, .record_inputs = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true } });
    }
};

} // namespace

vomba_model * vomba_model_make_minimax_m2(const vomba_model_params & params) {
    return new vomba_model_minimax_m2(params);
}
