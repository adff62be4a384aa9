// Qwen 2 (biases, optional output bias, tied head when output is absent) with its rotation in
// sections over four positions per token.

#define ZARN_FILE "src/models/qwen2vl"
#include "models.h"

#include "dense.h"

namespace {

struct vomba_model_qwen2vl : public vomba_model_base {
    explicit vomba_model_qwen2vl(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_MROPE; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
        // an epsilon of 0 would divide an all-zero row by zero: absent, it is qwen2's
        hparams.f_norm_rms_eps = 1e-6f;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
        llm_dense_check_heads(hparams, true);
        llm_dense_check_sections(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        output_b = create_tensor(LLM_TN(arch)(LLM_TENSOR_OUTPUT, "bias"), { (int64_t) vocab.n_tokens() }, TENSOR_NOT_REQUIRED);
        llm_dense_layer_tensors(*this, {});
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // the output bias is loaded, so it is added as qwen2 adds it
        return new llm_graph_dense(*this, params, { .output_bias = true, .rope_multi = true });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen2vl(const vomba_model_params & params) {
    return new vomba_model_qwen2vl(params);
}
