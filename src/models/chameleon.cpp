// The reference decoder over a vocabulary of text and image tokens: per-head layer norms of Q and K,
// optionally the norms after the blocks instead of before (swin_norm), and the logits of the image
// tokens 4-8195 of the first output row pushed to the lowest float.

#define ZARN_FILE "src/models/chameleon"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

// the block of image-token logits the head overwrites, from this element of the logits on
constexpr int64_t k_img_logit_first = 4;
// The block ends at element 4 + 8192 - 1 = 8195, so 8196 tokens is the smallest vocabulary that
// load_arch_tensors accepts.
constexpr int64_t k_img_logit_count = 8192;

// One set of tensors serves both norm orders: swin_norm changes only where the graph applies
// attn_norm and ffn_norm, not what is loaded. The vocabulary check at load time is what lets the
// graph write its logit mask without looking at the row length again.
struct vomba_model_chameleon : public vomba_model_base {
    explicit vomba_model_chameleon(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // A constant for the plain layer norms of Q and K; the other norms are RMS norms and take
        // their epsilon from the file.
        hparams.f_norm_eps = 1e-5f;
        // Optional key: a file without it keeps the field's current value.
        ml.get_key(LLM_KV_SWIN_NORM, hparams.swin_norm, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 48, LLM_TYPE_34B } });
        llm_dense_check_heads(hparams, true);
        // The output projection below is created as n_embd by n_embd, so the joined heads have to
        // be exactly n_embd wide.
        llm_dense_check_width(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_vocab = vocab.n_tokens();
        // the mask is written into the first output row: a smaller row would be overrun
        if (n_vocab < k_img_logit_first + k_img_logit_count) {
            throw std::runtime_error(vomba_format("vocabulary of %lld tokens is smaller than the %lld that the image-token "
                                                  "logits reach",
                                                  (long long) n_vocab, (long long) (k_img_logit_first + k_img_logit_count)));
        }
        const int     opt    = TENSOR_NOT_REQUIRED;
        const int64_t n_embd = hparams.n_embd, head = hparams.n_embd_head_k(0);
        const int64_t n_head = hparams.n_head(0), n_head_kv = hparams.n_head_kv(0);
        const int64_t n_gqa = hparams.n_embd_v_gqa(0), n_ff = hparams.n_ff(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // One weight per value and per head: with heads of 128 values and 32 heads the shape
            // is 128 by 32, so each head is normalised with its own weights. K uses the KV head
            // count in the same way.
            layer.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { head, n_head }, 0);
            layer.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { head, n_head_kv }, 0);
            // The biases of the Q and K norms may be missing, while their weights are required.
            layer.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), { head, n_head }, opt);
            layer.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), { head, n_head_kv }, opt);
            create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const bool swin = hparams.swin_norm;
            const auto in = build_decoder_inputs(model.tok_embd);

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = inpL;
                // With swin_norm the projections read the raw layer input, and attn_norm is
                // applied to the attention result further down.
                if (!swin) {
                    cur = build_attn_norm(layer, inpL, il);
                }
                zarn_tensor * Qcur = nullptr;
                zarn_tensor * Kcur = nullptr;
                zarn_tensor * Vcur = nullptr;
                // LLM_NORM selects the layer norm for Q and K here, although the rest of the graph
                // uses RMS norms.
                std::tie(Qcur, Kcur, Vcur) = build_attn_input(layer, cur, il, { .inp_pos = in.pos, .norm = LLM_NORM });

                zarn_tensor * a = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                                             1.0f / sqrtf((float) in.head), il);
                // The attention result and the residual are cut together, since they are added
                // below and need the same rows.
                build_output_rows(il, in.out_ids, { &a, &inpL });
                if (swin) {
                    // The same attn_norm weights as in the other order, now on the output of the
                    // attention and before the residual sum.
                    a = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                }

                // The residual sum is formed in both orders; it is added back after the
                // feed-forward.
                zarn_tensor * ffn_inp = zarn_add(ctx0, a, inpL);
                cb(ffn_inp, "ffn_inp", il);

                // with swin_norm the feed-forward reads the normalised attention output, not the sum
                cur = a;
                if (!swin) {
                    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                    cb(cur, "ffn_norm", il);
                }
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_SILU,
                                LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
                if (swin) {
                    // Here ffn_norm normalises the feed-forward result, so the residual added next
                    // stays unnormalised.
                    cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                    cb(cur, "ffn_norm", il);
                }

                // With layer input x and normalised attention output a, swin_norm gives x + a +
                // norm(ffn(a)). Without it, a is the plain attention output and the sum is x + a +
                // ffn(norm(x + a)).
                cur = zarn_add(ctx0, cur, ffn_inp);
                cb(cur, "ffn_out", il);
                inpL = build_cvec(cur, il);
                cb(inpL, "l_out", il);
            });

            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            // Taken before the head, so the mask on the logits does not touch the embeddings.
            res->t_embd = cur;

            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output_with_img_logits", -1);

            // a micro-batch without output rows has no first row to mask
            if (n_outputs > 0) {
                zarn_tensor * m = zarn_new_tensor_1d(ctx0, ZARN_TYPE_F32, k_img_logit_count);
                // Equal lower and upper bounds turn the clamp into a fill with the lowest float,
                // so no input tensor has to carry the constant.
                m = zarn_clamp(ctx0, m, -FLT_MAX, -FLT_MAX);
                cb(m, "img_logits", -1);
                // The offset is in bytes: 4 elements of 4 bytes start the write at byte 16 of the
                // first row. The row holds at least 8196 values, so the block ends inside it.
                cur = zarn_set_1d(ctx0, cur, m, (size_t) k_img_logit_first * zarn_element_size(cur));
            }
            cb(cur, "result_output", -1);
            // The logits have to be the tensor returned by the set operation; the head's own
            // product does not carry the mask.
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_chameleon(const vomba_model_params & params) {
    return new vomba_model_chameleon(params);
}
