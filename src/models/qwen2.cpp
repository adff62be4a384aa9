// The reference decoder with NeoX rotation, optional Q/K/V biases and an optional output bias added to
// every logit.

#define ZARN_FILE "src/models/qwen2"
#include "models.h"

#include "dense.h"

namespace {

// Tensor creation is left to the shared dense helpers, apart from the output bias, which is
// created here and switched on again in build_arch_graph. Both places have to agree for the bias
// to reach the logits.
struct vomba_model_qwen2 : public vomba_model_base {
    explicit vomba_model_qwen2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // Layer counts 24 and 28 each stand for two sizes, so the width decides between them: 24
        // layers at 1024 wide are 0.5B, at any other width 1B.
        const bool n1024 = hparams.n_embd == 1024, n1536 = hparams.n_embd == 1536;
        switch (hparams.n_layer()) {
            case 24: type = n1024 ? LLM_TYPE_0_5B : LLM_TYPE_1B; break;
            case 28: type = n1536 ? LLM_TYPE_1_5B : LLM_TYPE_7B; break;
            // Here the head count of the first layer separates the two sizes.
            case 40: type = hparams.n_head(0) == 20 ? LLM_TYPE_4B : LLM_TYPE_13B; break;
            default:
                type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 36, LLM_TYPE_3B }, { 48, LLM_TYPE_14B },
                                                               { 64, LLM_TYPE_32B }, { 80, LLM_TYPE_70B } });
        }
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // One value per vocabulary token. A file without it still loads, since the tensor is not
        // required.
        output_b = create_tensor(LLM_TN(arch)(LLM_TENSOR_OUTPUT, "bias"), { (int64_t) vocab.n_tokens() }, TENSOR_NOT_REQUIRED);
        llm_dense_layer_tensors(*this, {});
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .output_bias = true });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen2(const vomba_model_params & params) {
    return new vomba_model_qwen2(params);
}
