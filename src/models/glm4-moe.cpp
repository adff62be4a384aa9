// Dense lead layers, then routed experts with a selection bias beside shared experts, routed as the
// file says (sigmoid when it does not); optional Q/K norms, sectioned rotation when the file has
// sections; trailing next-token-prediction blocks are in the file and never run.

#define ZARN_FILE "src/models/glm4-moe"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include <stdexcept>

namespace {

// Reads the expert settings, checks them, and leaves tensors and graph to the helpers shared by
// routed models, so this class mostly chooses options. The options passed when creating tensors
// and when building the graph must agree, since the graph uses what the first step created. The
// rotation type and the check on input rows both follow from whether the file has sections.
struct vomba_model_glm4_moe : public vomba_model_base {
    explicit vomba_model_glm4_moe(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override {
        return hparams.use_mrope() ? ZARN_ROPE_TYPE_MROPE : ZARN_ROPE_TYPE_NEOX;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert);
        ml.get_key(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        // This and the other reads marked false leave the value already in hparams when the key is
        // missing; the expert counts above are read without that mark.
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        llm_moe_gating(ml, hparams, VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID);
        // Goes before the size lookup, which counts without the prediction blocks: 47 blocks with
        // 1 of them give 46 and so the 106B_A12B type.
        llm_moe_read_nextn(ml, hparams);
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 46, LLM_TYPE_106B_A12B }, { 48, LLM_TYPE_102B_A12B }, { 92, LLM_TYPE_355B_A32B } });
        hparams.attn_out_f32 = true;
        llm_dense_check_heads(hparams, true);
        if (hparams.use_mrope()) {
            llm_dense_check_sections(hparams);
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_moe_check_experts(hparams, "GLM4_MOE MoE layers");
        llm_dense_global_tensors(*this);
        const int64_t w = llm_moe_width(hparams);
        // The shared experts form one block of their joint width: 2 of 1408 values make 2816. A
        // probs_bias of 0 is a tensor flag meaning required, not a switch for off, and the graph
        // counts on that bias. The norm before the feed-forward is stored under the post-attention
        // name.
        llm_moe_layer_tensors(*this, { .n_ff_exp = w, .n_ff_shexp = w * hparams.n_expert_shared, .probs_bias = 0,
                                       .qk_norm = true, .qk_norm_flags = TENSOR_NOT_REQUIRED,
                                       .ffn_norm = LLM_TENSOR_POST_ATTENTION_NORM });
        llm_moe_nextn_tensors(*this, false);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        const bool mrope = hparams.use_mrope();
        // rows in place of tokens carry the positions only sectioned rotation reads
        if (params.ubatch.token == nullptr && !mrope) {
            throw std::runtime_error("This VORF does not support multimodal. Please reconvert it.");
        }
        // These settings mirror the tensors created at load: probs_bias matches the required bias,
        // and the plain shared block matches n_ff_shexp. The gating value is kept as a number in
        // hparams, hence the cast.
        return new llm_graph_moe(*this, params,
                                 { .ffn_norm_name = "post_attn_norm", .rope_multi = mrope,
                                   .moe = { .norm_w = hparams.expert_weights_norm, .w_scale = hparams.expert_weights_scale,
                                            .gating = (vomba_expert_gating_func_type) hparams.expert_gating_func,
                                            .probs_bias = true, .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

} // namespace

vomba_model * vomba_model_make_glm4_moe(const vomba_model_params & params) {
    return new vomba_model_glm4_moe(params);
}
