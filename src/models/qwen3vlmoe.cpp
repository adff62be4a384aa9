// The text decoder of a vision-language model: qwen3moe's layers with the rotation interleaved in
// sections over four positions per token, and deep-stack blocks of the input rows added after the
// first layers.

#define ZARN_FILE "src/models/qwen3vlmoe"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-impl.h"

#include <stdexcept>

namespace {

struct vomba_model_qwen3vlmoe : public vomba_model_base {
    explicit vomba_model_qwen3vlmoe(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_IMROPE; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_N_DEEPSTACK_LAYERS, hparams.n_deepstack_layers, false);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
        type = llm_size_by_layers(hparams.n_layer(), { { 48, LLM_TYPE_30B_A3B }, { 94, LLM_TYPE_235B_A22B } });
        // the last layer keeps only the output rows, which no block of the input rows can follow
        if (hparams.n_deepstack_layers >= hparams.n_layer()) {
            throw std::runtime_error(vomba_format("n_deepstack_layers %u must be below the layer count %u",
                                                  hparams.n_deepstack_layers, hparams.n_layer()));
        }
        llm_dense_check_heads(hparams, true);
        llm_dense_check_sections(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .name = "QWEN3MOE", .n_ff_exp = llm_moe_width(hparams), .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .rope_multi = true, .deepstack = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale } });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen3vlmoe(const vomba_model_params & params) {
    return new vomba_model_qwen3vlmoe(params);
}
