// Adjacent-pair rotation with the model's factors; routed experts in every layer when the file has
// experts (their gate optional), else a SwiGLU with optional biases; with a temperature scale in the
// file, Q times a per-token temperature rising with the position past the trained length.

#define ZARN_FILE "src/models/mistral3"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include "../vomba-model-loader.h"

#include <stdexcept>

namespace {

// Both tensor loading and graph building read hparams, so load_arch_hparams has to run before
// either of them.
struct vomba_model_mistral3 : public vomba_model_base {
    explicit vomba_model_mistral3(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // The epsilon is the one key a file must bring here; the calls ending in false accept a
        // file without the key.
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hparams.f_attn_temp_scale, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hparams.yarn_beta_fast, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hparams.yarn_beta_slow, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hparams.rope_yarn_log_mul, false);
        // The offset is fixed rather than read, so the scale alone decides how strong the
        // temperature is.
        hparams.f_attn_temp_offset = 0.0f;
        if (hparams.f_attn_temp_scale != 0.0f) {
            // The trained length becomes the step of the temperature, so n_ctx_orig_yarn must
            // already be filled in when this hook runs. A file that has a temperature scale but a
            // length of 0 is refused here, at load, rather than failing once a graph is built.
            hparams.attn_temp_floor_scale = hparams.n_ctx_orig_yarn;
            if (hparams.attn_temp_floor_scale == 0) {
                throw std::runtime_error("invalid n_ctx_orig_yarn for attention temperature scaling");
            }
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 26, LLM_TYPE_3B }, { 34, LLM_TYPE_8B }, { 40, LLM_TYPE_14B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        const LLM_TN  tn(arch);
        const vomba_hparams & hp = hparams;
        // Layer 0's feed-forward width and head counts size the tensors of every layer, so a file
        // whose layers differ in them does not fit these shapes.
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_expert = hp.n_expert;
        // The total query width need not equal n_embd: 32 heads of 128 give 4096 even when n_embd
        // is 3072, which is why the output projection below goes from n_q back to n_embd.
        const int64_t n_q = (int64_t) hp.n_embd_head_k(0) * hp.n_head(0);
        // A rotation acts on pairs of values, so the factor tensors hold n_rot / 2 entries: 64 for
        // 128 rotated dimensions.
        const int64_t n_rot = hp.n_rot(0);
        const int     opt = TENSOR_NOT_REQUIRED;
        const bool    longrope = hp.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // one factor tensor shared by every layer
            const int rf = opt | (il != 0 ? TENSOR_DUPLICATED : 0);
            // A longrope file can bring two factor sets, one for long and one for short contexts;
            // other files bring at most one. All are optional, so the pointers must be allowed to
            // stay null.
            if (longrope) {
                layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { n_rot / 2 }, rf);
                layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { n_rot / 2 }, rf);
            } else {
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 }, rf);
            }
            // The choice is made once for the whole model: either every layer gets experts or
            // every layer gets the dense feed-forward, never a mix. The expert count is the last
            // dimension of each expert tensor, and the router maps a token's n_embd values to one
            // score per expert.
            if (n_expert != 0) {
                // the experts are as wide as the feed-forward
                layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
                layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_expert }, opt);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_expert }, 0);
                layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
            } else {
                layer.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                // Each bias is as long as its projection's output: n_ff for gate and up, n_embd
                // for down.
                layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
                layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
                layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
            }
        }
    }

    // Returns a newly allocated graph as a raw pointer. The temperature is switched on by the same
    // nonzero test as in load_arch_hparams, so whenever it is on, the trained length has been
    // checked to be nonzero. The moe options are passed for dense files too, since one graph class
    // serves both kinds.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_moe(*this, params,
                                 { .rope_factors = true, .attn_out_bias = true,
                                   .attn_temp = hparams.f_attn_temp_scale != 0.0f ? LLM_MOE_ATTN_TEMP_ALL : LLM_MOE_ATTN_TEMP_NONE,
                                   .moe = { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true } });
    }
};

} // namespace

// The class sits in an unnamed namespace, so this function is the only way for other files to
// create it.
vomba_model * vomba_model_make_mistral3(const vomba_model_params & params) {
    return new vomba_model_mistral3(params);
}
