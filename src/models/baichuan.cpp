// Square attention; the 13B size attends with ALiBi slopes instead of rotating.

#define ZARN_FILE "src/models/baichuan"
#include "models.h"

#include "dense.h"

namespace {

// Sets up a decoder in two sizes that take position into account differently, leaving the tensors
// and the graph to the shared dense helpers. The layer count picks the size while the
// hyperparameters load, and the graph is built from that choice, so loading has to come first.
struct vomba_model_baichuan : public vomba_model_base {
    explicit vomba_model_baichuan(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // With 40 layers the type below becomes 13B, so rotate is false and this bias bound takes
        // its place.
        if (hparams.n_layer() == 40) {
            hparams.f_max_alibi_bias = 8.0f;
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 40, LLM_TYPE_13B } });
        llm_dense_check_heads(hparams, type == LLM_TYPE_7B);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_square_tensors(*this, false);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .rotate = type == LLM_TYPE_7B });
    }
};

} // namespace

vomba_model * vomba_model_make_baichuan(const vomba_model_params & params) {
    return new vomba_model_baichuan(params);
}
