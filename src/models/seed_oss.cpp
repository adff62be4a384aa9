// The reference decoder with NeoX rotation whose feed-forward norm is post_attention_norm.

#define ZARN_FILE "src/models/seed_oss"
#include "models.h"

#include "dense.h"

namespace {

// Adapts the shared dense decoder to one model type. Hyperparameters are read and checked first,
// the tensors are sized from them, and each graph is then built over those tensors. The norm
// options given to the tensor loader and to the graph must agree, or a graph would expect a norm
// that was not loaded.
struct vomba_model_seed_oss : public vomba_model_base {
    explicit vomba_model_seed_oss(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 64, LLM_TYPE_36B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .ffn_norm = false, .post_attention_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .post_attn_norm = true, .name_attn_out = true });
    }
};

} // namespace

vomba_model * vomba_model_make_seed_oss(const vomba_model_params & params) {
    return new vomba_model_seed_oss(params);
}
