// Phi 3's graph over biased RMS norms, a biased attention output and head, and softmax-routed
// experts in every layer.

#define ZARN_FILE "src/models/phimoe"
#include "models.h"

#include "dense.h"

#include <stdexcept>

namespace {

// Loads the expert variant by declaring its own embedding, final norm and head, then leaving the
// layers to llm_phi3_layer_tensors with moe set and the computation to llm_phi3_graph. The expert
// count is checked while the hyperparameters load, ahead of the shapes that use it.
struct vomba_model_phimoe : public vomba_model_base {
    explicit vomba_model_phimoe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_16X3_8B } });
        // n_expert sizes the router output and the last dimension of the expert stacks, so 0 is
        // refused before a shape is built from it.
        if (hparams.n_expert == 0) {
            throw std::runtime_error("phimoe needs experts: expert_count is 0");
        }
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd  = hparams.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // The bias matches the norm's n_embd entries, while the head's bias below has one entry
        // per vocabulary token.
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, 0);
        llm_phi3_layer_tensors(*this, true);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_phi3_graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_phimoe(const vomba_model_params & params) {
    return new vomba_model_phimoe(params);
}
