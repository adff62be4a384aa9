// The reference decoder with NeoX rotation and per-head RMS norms of Q and K before it; an optional
// classifier head for reranking, whose rank pooling reads the last token.

#define ZARN_FILE "src/models/qwen3"
#include "models.h"

#include "dense.h"

namespace {

// Tensor creation goes through llm_qwen3_tensors, a function outside the struct, while the graph
// is the shared dense one with options. The Q and K norms are asked for twice, once when tensors
// are created and once when the graph is built, and both must stay on together.
struct vomba_model_qwen3 : public vomba_model_base {
    explicit vomba_model_qwen3(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.rank_pool_last = true;
        switch (hparams.n_layer()) {
            // 28 and 36 layers each cover two sizes, so the width settles it: 36 layers at 2560
            // wide are 4B, otherwise 8B.
            case 28: type = hparams.n_embd == 1024 ? LLM_TYPE_0_6B : LLM_TYPE_1_7B; break;
            case 36: type = hparams.n_embd == 2560 ? LLM_TYPE_4B : LLM_TYPE_8B; break;
            default: type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_14B }, { 64, LLM_TYPE_32B } });
        }
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override { llm_qwen3_tensors(*this); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .qk_norm = true, .qk_norm_first = true, .ffn_scales = true, .record_inputs = true });
    }
};

} // namespace

// Has external linkage and takes the base class, so it can fill any model that shares this layout.
void llm_qwen3_tensors(vomba_model_base & m) {
    llm_dense_global_tensors(m);
    // Maps a hidden row of n_embd values to n_cls_out scores. It is optional, so a plain text
    // model loads without it.
    m.cls_out = m.create_tensor(LLM_TN(m.arch)(LLM_TENSOR_CLS_OUTPUT, "weight"),
                                { (int64_t) m.hparams.n_embd, (int64_t) m.hparams.n_cls_out },
                                vomba_model_base::TENSOR_NOT_REQUIRED);
    llm_dense_layer_tensors(m, { .qk_norm = true });
}

vomba_model * vomba_model_make_qwen3(const vomba_model_params & params) {
    return new vomba_model_qwen3(params);
}
