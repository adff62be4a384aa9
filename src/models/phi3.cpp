// The reference decoder with long/short rope factors and one up matrix holding the SwiGLU's gate and
// up halves; its sliding window is read and switched off.

#define ZARN_FILE "src/models/phi3"
#include "models.h"

#include "dense.h"

#include "../vomba-impl.h"

namespace {

// Loads a dense decoder and also holds the layer loader and graph builder that the expert variant
// calls. Hyperparameters come first, because the tensor shapes are computed from them.
// llm_phi3_layer_tensors then fills the layers, with its moe flag choosing between plain and
// expert weights, and llm_phi3_graph passes the finished model to llm_graph_dense. A change to
// either free function therefore reaches both architectures.
struct vomba_model_phi3 : public vomba_model_base {
    explicit vomba_model_phi3(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_1B }, { 32, LLM_TYPE_3B }, { 40, LLM_TYPE_14B } });
        // get_key reports whether the optional key was found; a missing key or a stored 0 both
        // count as no window and skip the warning.
        if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false) && hparams.n_swa != 0) {
            VOMBA_LOG_WARN("%s: Phi SWA is currently disabled - results might be suboptimal for some models (see %s)\n",
                           "load_arch_hparams", "phi3.attention.sliding_window");
            // Type, width and pattern are reset together, so that hparams keeps no trace of the
            // window that was just read.
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
            hparams.n_swa    = 0;
            hparams.set_swa_pattern(1, false);
        }
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_phi3_layer_tensors(*this, false);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_phi3_graph(*this, params);
    }
};

} // namespace

// Widths are taken from layer 0 and applied to the whole stack. moe adds biases to the norms and
// the attention output, and replaces the two feed-forward matrices with a router and three expert
// stacks.
void llm_phi3_layer_tensors(vomba_model_base & m, bool moe) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_gqa    = hp.n_embd_v_gqa(0);
    const int64_t n_ff     = hp.n_ff(0);
    const int64_t n_expert = hp.n_expert;
    // one factor per rotated pair, shared by every layer
    const int64_t n_pairs  = moe ? (n_embd / hp.n_head(0)) / 2 : hp.n_rot(0) / 2;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        layer.attn_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        if (moe) {
            layer.attn_norm_b = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
        }
        // without the fused projection the three are required: a layer without them has no attention
        m.create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
        layer.wo       = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        layer.ffn_norm = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        if (moe) {
            layer.bo            = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, 0);
            layer.ffn_norm_b    = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", i), { n_embd }, 0);
            // The router gives one score per expert, so its output width has to equal the last
            // dimension of the three stacks below.
            layer.ffn_gate_inp  = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            layer.ffn_gate_exps = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
            layer.ffn_down_exps = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_expert }, 0);
            layer.ffn_up_exps   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
        } else {
            layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            // With n_ff = 8192 this matrix yields 16384 values; one half gates the other, which
            // leaves the 8192 that ffn_down takes.
            layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, 0);
        }
        const int flags = vomba_model_base::TENSOR_NOT_REQUIRED | (il != 0 ? vomba_model_base::TENSOR_DUPLICATED : 0);
        // Layer 0 asks with NOT_REQUIRED alone and later layers add DUPLICATED, since they reuse
        // the same factors. Without moe, n_rot = 96 gives 48 factors; with moe, n_embd = 4096 over
        // 32 heads gives a head of 128 and 64 factors.
        layer.rope_long  = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { n_pairs }, flags);
        layer.rope_short = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { n_pairs }, flags);
    }
}

// Both models get the same options, though the dense loader creates neither an attention output
// bias nor experts; an option changed for one is changed for the other.
llm_graph_context * llm_phi3_graph(const vomba_model & m, const llm_graph_params & params) {
    return new llm_graph_dense(m, params,
                               { .rope_factors = true, .attn_out_bias = true, .output_bias = true, .partial_rot = true, .scale_q = true,
                                 .ffn_op = LLM_FFN_SWIGLU, .moe = true });
}

vomba_model * vomba_model_make_phi3(const vomba_model_params & params) {
    return new vomba_model_phi3(params);
}
