// A dense SwiGLU as wide as the embedding on the attention's residual and, beside it, routed
// experts on the layer input under their own norm; adjacent-pair rotation.

#define ZARN_FILE "src/models/arctic"
#include "models.h"

#include "dense.h"
#include "moe.h"

namespace {

// Loads and runs a decoder whose layers sum two feed-forward paths instead of choosing one.
// Attention is added to the layer input and a dense path works on that sum, while the experts go
// back to the layer input itself, so neither path sees the other's result. The tensors are shaped
// from the hyperparameters, which therefore load first. The graph builder is only declared in the
// class, because its body needs the graph type defined after it.
struct vomba_model_arctic : public vomba_model_base {
    explicit vomba_model_arctic(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // Both counts must match: 128 experts at any depth other than 35 layers stay unknown.
        type = hparams.n_expert == 128 && hparams.n_layer() == 35 ? LLM_TYPE_10B_128X3_66B : LLM_TYPE_UNKNOWN;
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // n_ff is the width of one expert only; the dense path's three matrices are n_embd by
        // n_embd and ignore it.
        const int64_t n_embd = hp.n_embd, n_gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0), n_expert = hp.n_expert;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_embd }, 0);
            // The router gives one score per expert for each token.
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            layer.ffn_norm_exps = create_tensor(tn(LLM_TENSOR_FFN_NORM_EXPS, "weight", i), { n_embd }, 0);
            // All experts share one tensor with the expert as its last dimension, so one expert's
            // gate is an n_embd by n_ff slice.
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_expert }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
        }
    }

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct llm_graph_arctic : public llm_graph_context {
    llm_graph_arctic(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const auto in = build_decoder_inputs(model.tok_embd);
        zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos });
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
            // the experts read the layer input: in the last layer its output rows
            build_output_rows(il, in.out_ids, { &cur, &inpL });
            // The sum goes into a new tensor, leaving inpL as the plain layer input that the
            // experts read below.
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // Holds the layer input, the attention and the dense path; it is set aside while cur
            // is reused for the experts.
            zarn_tensor * res_out = zarn_add(ctx0, cur, ffn_inp);
            cb(res_out, "ffn_out", il);

            // Normalises inpL, not ffn_inp: the experts do not see this layer's attention. The cut
            // to output rows has already happened, so their result has the same rows as res_out.
            cur = build_norm(inpL, layer.ffn_norm_exps, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm_exps", il);
            // Normalising the experts' weights is fixed here rather than taken from the file.
            cur = build_moe_block(layer, cur, il, { .norm_w = true, .w_scale = hparams.expert_weights_scale });

            // The layer input is already inside res_out. The result is input + attention + dense +
            // experts, each once; adding ffn_inp again would count the first two twice.
            cur = zarn_add(ctx0, cur, res_out);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        });
        build_head(model, inpL);
    }
};

llm_graph_context * vomba_model_arctic::build_arch_graph(const llm_graph_params & params) const {
    return new llm_graph_arctic(*this, params);
}

} // namespace

vomba_model * vomba_model_make_arctic(const vomba_model_params & params) {
    return new vomba_model_arctic(params);
}
