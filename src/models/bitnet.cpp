// The reference decoder with one optional scalar scale per projection, RMS sub-norms on the
// attention output before its projection and on the gated activation before the down projection,
// and the head tied to the token embedding.

#define ZARN_FILE "src/models/bitnet"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

// Loads a decoder whose projections may carry a scalar scale, and builds its compute graph. The
// tensor shapes are computed from the hyperparameters, so those have to be loaded before the
// tensors, and the graph reads both through the model reference. In a layer the attention and
// feed-forward helpers run without their last projection, because a sub-norm has to sit between
// the helper's result and that projection. The layer lambda hands its result on through inpL, and
// the steps after the loop turn the last inpL into t_embd and t_logits.
struct vomba_model_bitnet : public vomba_model_base {
    explicit vomba_model_bitnet(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 26, LLM_TYPE_3B } });
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        // Goes with whole_rot = false in the graph: loader and graph both have to accept a
        // rotation narrower than the head.
        llm_dense_check_partial_rot(hparams);
    }

    // the ".scale" tensors of the projections are attached by the loader's scale slots
    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens();
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // This is the tensor name already requested for tok_embd, so the flag marks the request as
        // a repeat rather than a second tensor in the file.
        output      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        // The option asks for attn_sub_norm and ffn_sub_norm, which the graph hands to build_norm
        // in each layer without a null test.
        llm_dense_layer_tensors(*this, { .sub_norms = true });
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos });

                // the projection follows the sub-norm, outside the attention block
                cur = build_attn(in.attn, {}, Qcur, Kcur, Vcur, 1.0f / sqrtf((float) in.head), il);
                // The attention call above got an empty weight set, so cur is still the
                // unprojected joined heads, which is what this norm has to see.
                cur = build_norm(cur, layer.attn_sub_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_sub_norm", il);
                cur = build_lora_mm(layer.wo, cur, layer.wo_s);
                // The output bias is optional, and since build_attn got no weights it has to be
                // added by hand here.
                if (layer.bo != nullptr) {
                    cur = zarn_add(ctx0, cur, layer.bo);
                }
                cb(cur, "attn_out", il);

                // Both tensors are passed by address so that they are cut to the same rows; the
                // addition that follows needs matching shapes.
                build_output_rows(il, in.out_ids, { &cur, &inpL });
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);

                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                // No .down is given, so the result keeps the feed-forward width and ffn_sub_norm
                // can act on it before the separate down projection.
                cur = build_ffn(cur, { .up = layer.ffn_up, .up_s = layer.ffn_up_s, .gate = layer.ffn_gate,
                                       .gate_s = layer.ffn_gate_s },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_sub_out", il);
                cur = build_norm(cur, layer.ffn_sub_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_sub_norm", il);
                cur = build_lora_mm(layer.ffn_down, cur, layer.ffn_down_s);
                cb(cur, "ffn_down", il);

                cur = zarn_add(ctx0, cur, ffn_inp);
                cb(cur, "l_out", il);
                cur = build_cvec(cur, il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            // the head's product is unscaled
            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            // The embedding result is the normalised state before the head, so it has n_embd
            // values per row, not one per token.
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_bitnet(const vomba_model_params & params) {
    return new vomba_model_bitnet(params);
}
