// Layer norms without biases, one fused QKV projection clamped to the file's bound, the attention's
// residual normalised by attn_output_norm as the experts' only norm, SwiGLU experts.

#define ZARN_FILE "src/models/dbrx"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include <stdexcept>

namespace {

// Ties the architecture to the shared dense and expert helpers. The tensor sizes and graph options
// come from hparams, so the keys must be read before the tensors are created and the graph is
// built. The class only passes settings on; how a layer computes is decided in llm_graph_moe.
struct vomba_model_dbrx : public vomba_model_base {
    explicit vomba_model_dbrx(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv);
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_16X12B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // Checked before a tensor is requested, so that a file without experts stops with this
        // reason.
        if (hparams.n_expert == 0) {
            throw std::runtime_error("DBRX model cannot have zero experts");
        }
        llm_dense_global_tensors(*this, false);
        // The expert width is read from layer 0 and serves the whole model.
        llm_moe_layer_tensors(*this, { .n_ff_exp = hparams.n_ff(0), .fused_qkv = true,
                                       .ffn_norm = LLM_TENSOR_ATTN_OUTPUT_NORM });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // w_scale is read from hparams here, after loading.
        return new llm_graph_moe(*this, params,
                                 { .norm = LLM_NORM, .ffn_norm_name = "attn_out_norm",
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale } });
    }
};

} // namespace

vomba_model * vomba_model_make_dbrx(const vomba_model_params & params) {
    return new vomba_model_dbrx(params);
}
