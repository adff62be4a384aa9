// The reference decoder with input rows scaled by sqrt(n_embd), Q scaled before attention, a GELU
// feed-forward with a parallel gate and the head always tied to the token embedding.

#define ZARN_FILE "src/models/gemma"
#include "models.h"

#include "dense.h"

namespace {

struct vomba_model_gemma : public vomba_model_base {
    explicit vomba_model_gemma(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 18, LLM_TYPE_2B }, { 28, LLM_TYPE_7B } });
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_gemma_global_tensors(*this, false);
        llm_dense_layer_tensors(*this, {});
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .partial_rot = true, .embd_scale = LLM_DENSE_EMBD_SCALED, .scale_q = true, .ffn_op = LLM_FFN_GELU });
    }
};

} // namespace

void llm_gemma_global_tensors(vomba_model_base & m, bool own_output) {
    if (own_output) {
        llm_dense_global_tensors(m);
        return;
    }
    const LLM_TN  tn(m.arch);
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, vomba_model_base::TENSOR_DUPLICATED);
}

vomba_model * vomba_model_make_gemma(const vomba_model_params & params) {
    return new vomba_model_gemma(params);
}
