// The reference decoder with one fused, biased QKV projection, NeoX rotation, an untied output and a
// feed-forward of half the file's length (rounded down).

#define ZARN_FILE "src/models/qwen"
#include "models.h"

#include "dense.h"

namespace {

// Loads a decoder whose attention keeps Q, K and V in one matrix, then hands it to the shared
// dense graph. The hyperparameters must be read before the tensors, because the shapes in
// load_arch_tensors come from hparams, and the graph reads both.
struct vomba_model_qwen : public vomba_model_base {
    explicit vomba_model_qwen(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // The label depends on the layer count alone: 32 layers give 7B whatever the width.
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 40, LLM_TYPE_13B } });
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd  = hparams.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        // Gate, up and down must all use this halved width. A stored length of 22016 gives 11008,
        // and an odd one loses its remainder.
        const int64_t n_ff    = hparams.n_ff(0) / 2;
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // Q, K and V take n_embd outputs each, so K and V have as many heads as Q. With n_embd
            // 4096 the projection gives 12288 values per token, and the bias below holds one for
            // each.
            layer.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, 3 * n_embd }, 0);
            layer.bqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", i), { 3 * n_embd }, 0);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Goes with llm_dense_check_partial_rot above, which checks the rotated width at load
        // time.
        return new llm_graph_dense(*this, params, { .partial_rot = true });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen(const vomba_model_params & params) {
    return new vomba_model_qwen(params);
}
