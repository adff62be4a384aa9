// The reference decoder without rotation in every fourth layer.

#define ZARN_FILE "src/models/smollm3"
#include "models.h"

#include "dense.h"

namespace {

// Adapts the shared dense decoder to a model in which layers at a fixed step skip rotation.
// Loading the hyperparameters sets that step, which arch_layer_rotates and the graph options both
// read, so the two agree on the skipped layers.
struct vomba_model_smollm3 : public vomba_model_base {
    explicit vomba_model_smollm3(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.n_no_rope_layer_step = 4;
        type = llm_size_by_layers(hparams.n_layer(), { { 36, LLM_TYPE_3B } });
        llm_dense_check_heads(hparams, true);
    }

    // With a step of 4, layers 3, 7, 11 and so on give a remainder of 0 and are not rotated. The
    // step must be non-zero before this is called.
    bool arch_layer_rotates(int il) const override { return (il + 1) % (int) hparams.n_no_rope_layer_step != 0; }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, {});
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .rope_skip = hparams.n_no_rope_layer_step, .name_attn_out = true });
    }
};

} // namespace

vomba_model * vomba_model_make_smollm3(const vomba_model_params & params) {
    return new vomba_model_smollm3(params);
}
