// Per-head Q/K norms before NeoX rotation; every layer's router logits serve two passes: softmax
// routed experts (chosen by the logits' sigmoid), then one chunk expert per group of experts over the
// routed output, weighed at the chosen experts' group indices and added times the group scale.

#define ZARN_FILE "src/models/grovemoe"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <stdexcept>

namespace {

struct vomba_model_grovemoe : public vomba_model_base {
    explicit vomba_model_grovemoe(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hparams.n_ff_chexp, false);
        ml.get_key(LLM_KV_EXPERT_GROUP_SCALE, hparams.expert_group_scale);
        ml.get_key(LLM_KV_EXPERTS_PER_GROUP, hparams.n_group_experts);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.moe_chunk_groups = true;
        type = llm_size_by_layers(hparams.n_layer(), { { 48, LLM_TYPE_30B_A3B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const vomba_hparams & hp = hparams;
        llm_moe_check_experts(hp, "GROVEMOE");
        if (hp.n_group_experts == 0) {
            throw std::runtime_error("n_group_experts must be > 0 for GROVEMOE");
        }
        // every expert maps onto a chunk expert, and the chunk pass fills every slot the block sums
        if (hp.n_expert % hp.n_group_experts != 0) {
            throw std::runtime_error(vomba_format("%u experts do not fall into groups of %u", hp.n_expert, hp.n_group_experts));
        }
        const uint32_t n_chunk = hp.n_expert / hp.n_group_experts;
        if (hp.n_expert_used > n_chunk) {
            throw std::runtime_error(vomba_format("%u chosen experts exceed the %u chunk experts", hp.n_expert_used, n_chunk));
        }
        llm_dense_global_tensors(*this);
        llm_moe_layer_tensors(*this, { .name = "GROVEMOE", .n_ff_exp = llm_moe_width(hp), .qk_norm = true });
        const LLM_TN  tn(arch);
        const int64_t n_embd = hp.n_embd;
        const int64_t c      = hp.n_ff_chexp != 0 ? (int64_t) hp.n_ff_chexp : (int64_t) hp.n_embd_head_k(0);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int     i     = (int) il;
            layer.ffn_gate_chexps = create_tensor(tn(LLM_TENSOR_FFN_GATE_CHEXPS, "weight", i), { n_embd, c, n_chunk }, 0);
            layer.ffn_down_chexps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_CHEXPS, "weight", i), { c, n_embd, n_chunk }, 0);
            layer.ffn_up_chexps   = create_tensor(tn(LLM_TENSOR_FFN_UP_CHEXPS, "weight", i), { n_embd, c, n_chunk }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .chunk_experts = true,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale } });
    }
};

} // namespace

vomba_model * vomba_model_make_grovemoe(const vomba_model_params & params) {
    return new vomba_model_grovemoe(params);
}
