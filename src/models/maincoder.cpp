// The reference decoder with per-head RMS norms of Q and K after the rotation.

#define ZARN_FILE "src/models/maincoder"
#include "models.h"

#include "dense.h"

namespace {

// Sets up a dense decoder through the shared dense helpers, which check its heads, create its
// tensors and build its graph.
struct vomba_model_maincoder : public vomba_model_base {
    explicit vomba_model_maincoder(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // Only a 32-layer file is given a size in this table.
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_1B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // qk_norm has to agree with the option given to llm_dense_layer_tensors, or the graph and
        // the loaded norm weights would not match.
        return new llm_graph_dense(*this, params, { .qk_norm = true });
    }
};

} // namespace

vomba_model * vomba_model_make_maincoder(const vomba_model_params & params) {
    return new vomba_model_maincoder(params);
}
