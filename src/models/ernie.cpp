// "ernie4_5": the reference decoder with adjacent-pair rotation; its loaders hold the expert branch
// that "ernie4_5-moe" takes, whose graph is the routed decoder's. "paddleocr": the same layers with
// sectioned rotation and the attention output bias added.

#define ZARN_FILE "src/models/ernie"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// The three models share these loaders, and arch, not the class, decides whether the expert branch
// is taken. The derived classes change the graph and, for "paddleocr", the rotation type.
struct vomba_model_ernie4_5 : public vomba_model_base {
    explicit vomba_model_ernie4_5(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // The four section sizes are optional and matter to the "paddleocr" graph, the one that
        // turns on rope_multi.
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        if (arch == LLM_ARCH_ERNIE4_5_MOE) {
            ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
            ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
            ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);
            ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
            // A step of 0 names no valid spacing. It is refused here because the test below, which
            // looks for steps above 1, would let it through.
            if (hparams.n_moe_layer_step == 0) {
                throw std::runtime_error("Ernie 4.5 MoE requires n_moe_layer_step > 0");
            }
            // the layers' weights are experts from the dense lead on: dense layers between expert
            // layers have none to load
            if (hparams.n_moe_layer_step > 1 && hparams.n_layer() > hparams.n_layer_dense_lead) {
                // A step of 2 with 28 layers and a dense lead of 1 ends here, while a step of 1
                // passes. A larger step also passes if the dense lead covers every layer, as no
                // expert layer is left for it to space out.
                throw std::runtime_error(vomba_format("Ernie 4.5 MoE with experts every %u layers is not supported",
                                                      hparams.n_moe_layer_step));
            }
        }
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 18, LLM_TYPE_0_3B }, { 28, LLM_TYPE_21B_A3B }, { 54, LLM_TYPE_300B_A47B } });
        // load_arch_tensors sizes the attention of every layer from layer 0, so the heads have to
        // be equal throughout.
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
        // Q has its own width because head width times head count need not equal n_embd. K and V
        // share n_gqa, which is smaller when several query heads share one key head.
        const int64_t n_q    = hp.n_embd_head_k(0) * hp.n_head(0);
        const int64_t n_gqa  = hp.n_embd_v_gqa(0);
        const int64_t n_ff   = hp.n_ff(0);
        const int64_t n_exp  = hp.n_expert;
        const int     opt    = TENSOR_NOT_REQUIRED;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_q, n_gqa, n_gqa, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            // The bias is loaded for all three models if the file has it, but "paddleocr" is the
            // one whose graph asks for it through attn_out_bias.
            layer.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // Models other than "ernie4_5-moe" are dense throughout. For that one, a lead of 3
            // makes layers 0 to 2 dense and every layer from 3 on routed.
            if (arch != LLM_ARCH_ERNIE4_5_MOE || il < hp.n_layer_dense_lead) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                // Skipping the rest leaves the expert tensors of a dense layer unset, so a layer
                // holds either dense or expert weights, not both.
                continue;
            }
            const int64_t n_ff_exp = hp.n_ff_exp, n_shexp = hp.n_ff_shexp;
            layer.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            // The bias has one value per expert and may be missing. The expert graph is built with
            // probs_bias set in either case.
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_exp }, opt);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_exp }, opt);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_exp }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_exp }, 0);
            // The shared expert exists only when the file gives its width. That width is used as
            // it stands, not multiplied by a number of shared experts.
            if (n_shexp > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_shexp, n_embd }, 0);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, {});
    }
};

// Hyperparameters and tensors come from the parent, whose loaders take the expert branch when arch
// names this model. The graph has to differ because the routed layers have no dense feed-forward
// weights.
struct vomba_model_ernie4_5_moe : public vomba_model_ernie4_5 {
    explicit vomba_model_ernie4_5_moe(const vomba_model_params & params) : vomba_model_ernie4_5(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The chosen experts' weights are first made to sum to 1 and then scaled by the file's
        // factor: 0.3 and 0.1 become 0.75 and 0.25 before scaling. The shared expert's output is
        // added without a gate of its own.
        return new llm_graph_moe(*this, params,
                                 { .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale, .probs_bias = true,
                                            .shared = LLM_MOE_SHARED_PLAIN } });
    }
};

struct vomba_model_paddleocr : public vomba_model_ernie4_5 {
    explicit vomba_model_paddleocr(const vomba_model_params & params) : vomba_model_ernie4_5(params) {}

    // The rotation type and the rope_multi option of the graph below belong together: both must
    // speak of sectioned positions, or the graph and the rest of the model would disagree on how a
    // position is laid out.
    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_MROPE; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .attn_out_bias = true, .rope_multi = true });
    }
};

} // namespace

// The concrete classes are hidden in the unnamed namespace, so these functions are how other
// source files create them. The caller owns the object returned.
vomba_model * vomba_model_make_ernie4_5(const vomba_model_params & params) {
    return new vomba_model_ernie4_5(params);
}

vomba_model * vomba_model_make_ernie4_5_moe(const vomba_model_params & params) {
    return new vomba_model_ernie4_5_moe(params);
}

vomba_model * vomba_model_make_paddleocr(const vomba_model_params & params) {
    return new vomba_model_paddleocr(params);
}
