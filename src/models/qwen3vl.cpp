// Qwen 3 with its rotation interleaved in sections over four positions per token, and deep-stack
// blocks of the input rows added to the residual after the first layers.

#define ZARN_FILE "src/models/qwen3vl"
#include "models.h"

#include "dense.h"

#include "../vomba-impl.h"

#include <stdexcept>

namespace {

struct vomba_model_qwen3vl : public vomba_model_base {
    explicit vomba_model_qwen3vl(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_IMROPE; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_N_DEEPSTACK_LAYERS, hparams.n_deepstack_layers, false);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.rank_pool_last = true;
        switch (hparams.n_layer()) {
            case 36: type = hparams.n_embd == 2560 ? LLM_TYPE_4B : LLM_TYPE_8B; break;
            default: type = llm_size_by_layers(hparams.n_layer(), { { 28, LLM_TYPE_1_7B }, { 64, LLM_TYPE_32B } });
        }
        // the last layer keeps only the output rows, which no block of the input rows can follow
        if (hparams.n_deepstack_layers >= hparams.n_layer()) {
            throw std::runtime_error(vomba_format("n_deepstack_layers %u must be below the layer count %u",
                                                  hparams.n_deepstack_layers, hparams.n_layer()));
        }
        llm_dense_check_heads(hparams, true);
        llm_dense_check_sections(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override { llm_qwen3_tensors(*this); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .qk_norm = true, .qk_norm_first = true, .rope_multi = true, .deepstack = true });
    }
};

} // namespace

vomba_model * vomba_model_make_qwen3vl(const vomba_model_params & params) {
    return new vomba_model_qwen3vl(params);
}
