// Routed and shared SwiGLU experts in every layer, adjacent-pair rotation with the model's factors,
// the weights' normalisation from the file.

#define ZARN_FILE "src/models/bailingmoe"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Describes a mixture-of-experts decoder to the shared helpers, which create its layer tensors and
// build its graph. The hyperparameters are read first, because expert widths, weight normalisation
// and scale are passed on from them twice: as shapes when the tensors are created and as options
// when the graph is built.
struct vomba_model_bailingmoe : public vomba_model_base {
    explicit vomba_model_bailingmoe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // read, but every layer has experts
        uint32_t n_dense_lead = 0;
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, n_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        // The trailing false lets the file omit this key and the next one.
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 28, LLM_TYPE_16B }, { 88, LLM_TYPE_290B } });
        // heads of the rotation's size: the whole head rotates
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        // The shared experts are stored as one feed-forward of their combined width: 2 shared
        // experts of 1408 give 2816. The cast comes before the multiplication, so the product is
        // formed in 64 bits.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff_exp,
                                       .n_ff_shexp = (int64_t) hparams.n_ff_exp * hparams.n_expert_shared,
                                       .head = hparams.n_rot(0) });
    }

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Normalisation and scale are copied into the options here, so a later change to hparams
        // does not reach this graph.
        return new llm_graph_moe(*this, params,
                                 { .rope_factors = true,
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_bailingmoe(const vomba_model_params & params) {
    return new vomba_model_bailingmoe(params);
}
