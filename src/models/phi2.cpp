// A layer-norm decoder with biases on its norms, projections and head; attention and a GELU
// feed-forward read the same normalised input and join the residual together; the rotation may
// cover only part of each head.

#define ZARN_FILE "src/models/phi2"
#include "models.h"

#include "dense.h"

#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// Loads and builds a decoder by delegating the computation: the overrides read the
// hyperparameters, declare the weights with their shapes, then hand the model to the shared
// llm_graph_dense with a set of options. The widths in load_arch_tensors come from hparams, so
// load_arch_hparams has to run first. The biases declared here have their counterparts in the
// options of build_arch_graph, so a change to one side has to be checked against the other.
struct vomba_model_phi2 : public vomba_model_base {
    explicit vomba_model_phi2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        // The size label follows from the layer count alone: 24 layers give LLM_TYPE_1B, 32 give
        // LLM_TYPE_3B.
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_1B }, { 32, LLM_TYPE_3B } });
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd  = hparams.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        // Group and feed-forward widths are read from layer 0 and reused for the whole stack, so
        // the layers have to share them.
        const int64_t n_gqa   = hparams.n_embd_v_gqa(0);
        const int64_t n_ff    = hparams.n_ff(0);
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        output_b      = create_tensor(tn(LLM_TENSOR_OUTPUT, "bias"), { n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // The single norm of the layer: parallel_residual in the graph options lets the
            // feed-forward read it too, so no ffn_norm is created.
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
            // n_gqa is the value width but is passed for the keys as well, so the two have to be
            // equal.
            create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
            layer.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.bo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, 0);
            layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, 0);
            // Shapes give the input width first: up maps n_embd to n_ff, so its bias has n_ff
            // entries.
            layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .norm = LLM_NORM, .attn_out_bias = true, .output_bias = true, .partial_rot = true,
                                     .scale_q = true, .parallel_residual = true, .ffn_op = LLM_FFN_GELU,
                                     .ffn_biases = true });
    }
};

} // namespace

vomba_model * vomba_model_make_phi2(const vomba_model_params & params) {
    return new vomba_model_phi2(params);
}
