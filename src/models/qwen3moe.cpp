// The plainest routed decoder: per-head Q/K norms before NeoX rotation, softmax-routed SwiGLU
// experts whose chosen weights sum to 1, the head tied when the file has no output.

#define ZARN_FILE "src/models/qwen3moe"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

struct vomba_model_qwen3moe : public vomba_model_base {
    explicit vomba_model_qwen3moe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 48, LLM_TYPE_30B_A3B }, { 94, LLM_TYPE_235B_A22B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .name = "QWEN3MOE", .n_ff_exp = llm_moe_width(hparams), .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .record_inputs = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true } });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen3moe(const vomba_model_params & params) {
    return new vomba_model_qwen3moe(params);
}
