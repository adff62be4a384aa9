// The first shared-expert design: dense lead layers, then softmax-routed SwiGLU experts beside
// always-active shared ones, adjacent-pair rotation with the model's frequency factors.

#define ZARN_FILE "src/models/deepseek"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Sets up an expert model from shared helpers, which create the tensors and build the graph from
// the counts read here. The lead layer count and the weight scale are optional keys, while the
// expert width and shared expert count must be present, as the tensor shapes depend on them.
struct vomba_model_deepseek : public vomba_model_base {
    explicit vomba_model_deepseek(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        // The size label follows the expert width, not the layer count; a width other than these
        // two gives the unknown type.
        type = hparams.n_ff_exp == 1408 ? LLM_TYPE_16B : hparams.n_ff_exp == 1792 ? LLM_TYPE_20B : LLM_TYPE_UNKNOWN;
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // The shared experts form one feed-forward as wide as all of them together: 2 experts of
        // 1408 give 2816. The cast comes before the product, so it is computed in 64 bits.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp,
                                       .n_ff_shexp = (int64_t) hparams.n_ff_exp * hparams.n_expert_shared });
    }

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .rope_factors = true,
                                   .moe = { .w_scale = hparams.expert_weights_scale, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_deepseek(const vomba_model_params & params) {
    return new vomba_model_deepseek(params);
}
