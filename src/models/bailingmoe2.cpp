// Fused QKV with per-head Q/K norms, dense lead layers, then routed and shared experts routed as the
// file says (gating, selection bias, expert groups, weight normalisation and scale); trailing
// next-token-prediction blocks are in the file and never run.

#define ZARN_FILE "src/models/bailingmoe2"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Describes a decoder with leading dense layers and then expert layers to the shared
// mixture-of-experts helpers. Loading the hyperparameters settles the routing kind and the expert
// widths, the tensors are shaped from those, and the graph receives the same routing choices as
// options. Tensors and graph must agree on what a layer contains.
struct vomba_model_bailingmoe2 : public vomba_model_base {
    explicit vomba_model_bailingmoe2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        // Optional: while it is 0, the shared experts take the routed experts' width when the
        // tensors are created.
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        // the kind its routers are trained with stands for 0
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID, true);
        llm_moe_read_nextn(ml, hparams);
        type = llm_size_by_layers(hparams.n_layer(), { { 20, LLM_TYPE_16B_A1B }, { 32, LLM_TYPE_100B_A6B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        llm_moe_check_experts(hparams, "bailingmoe2");
        // Total width of the shared experts. With 2 shared experts and n_ff_exp 1408, an
        // n_ff_shexp of 0 gives 2816, while an n_ff_shexp of 2000 gives 4000.
        const int64_t n_shexp = (int64_t) hparams.n_expert_shared * (hparams.n_ff_shexp != 0 ? hparams.n_ff_shexp : hparams.n_ff_exp);
        // The selection bias may be missing from the file, although the graph options below name
        // it for every file.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp, .n_ff_shexp = n_shexp,
                                       .probs_bias = TENSOR_NOT_REQUIRED, .qk_norm = true, .fused_qkv = true });
        llm_moe_nextn_tensors(*this, true);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The gating kind is stored as a plain number, hence the cast. Loading has already
        // replaced 0 by the sigmoid kind.
        return new llm_graph_moe(*this, params,
                                 { .residual = "sa_out",
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_bailingmoe2(const vomba_model_params & params) {
    return new vomba_model_bailingmoe2(params);
}
