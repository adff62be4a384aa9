// The reference decoder's tensors without rotation: ALiBi slopes of maximum bias 8 in the attention
// scores; the attention-output and feed-forward biases and the frequency factors are loaded, not used.

#define ZARN_FILE "src/models/refact"
#include "models.h"

#include "dense.h"

namespace {

struct vomba_model_refact : public vomba_model_base {
    explicit vomba_model_refact(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.f_max_alibi_bias = 8.0f;
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_1B } });
        llm_dense_check_heads(hparams, false);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .rope_freqs = true, .optional_biases = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .rotate = false });
    }
};

} // namespace

vomba_model * vomba_model_make_refact(const vomba_model_params & params) {
    return new vomba_model_refact(params);
}
