// A decoder of weight-less RMS norms: the input embedding normalised and added back to every layer's
// output through a per-layer scale, one trained gain per query head, normalised keys, a logit scale.

#define ZARN_FILE "src/models/talkie"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

// Loads a dense decoder and builds its compute graph. The hyperparameters are read first, the
// tensor shapes are sized from them, and the nested graph uses both, so build_arch_graph needs a
// loaded model. The norms in the graph take no weight tensor, which is why the loader creates just
// the query gain for them. One normalised embedding travels through the layer stack beside the
// running hidden state and is mixed into it at the end of each layer.
struct vomba_model_talkie : public vomba_model_base {
    explicit vomba_model_talkie(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_13B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd      = hparams.n_embd;
        const int64_t n_vocab     = vocab.n_tokens();
        // The sizes are read from layer 0 and applied to every layer, so these shapes fit only a
        // model whose head counts and feed-forward width do not change between layers.
        const int64_t n_head      = hparams.n_head(0);
        // The width of all query heads together need not equal n_embd: 40 heads of 128 values give
        // 5120, and wo maps that width back to n_embd.
        const int64_t n_q         = hparams.n_embd_head_k(0) * n_head;
        const int64_t n_gqa       = hparams.n_embd_v_gqa(0);
        const int64_t n_ff        = hparams.n_ff(0);

        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // The value width n_gqa is passed for the keys as well, so keys and values must be
            // equally wide.
            create_tensor_qkv(layer, i, n_embd, n_q, n_gqa, n_gqa, 0);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { 1, n_head }, 0);
            layer.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.layer_out_scale = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", i), { 1 }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd);
            zarn_tensor * emb = build_norm(in.embd, nullptr, nullptr, LLM_NORM_RMS, -1);
            cb(emb, "inp_norm", -1);

            zarn_tensor * inpL = build_decoder_layers(model, emb, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);

                auto [Qcur, Kcur, Vcur] = build_qkv(layer, cur, in.head, n_head, n_head_kv, il);
                // Queries and keys get the same rotation arguments, because their dot product
                // depends on relative position only if both turn by the same frequencies.
                Qcur = zarn_rope_ext(ctx0, Qcur, in.pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                Kcur = zarn_rope_ext(ctx0, Kcur, in.pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);

                // {1, n_head} broadcasts one gain over each head's values
                Qcur = zarn_mul(ctx0, zarn_rms_norm(ctx0, Qcur, norm_rms_eps), layer.attn_q_norm);
                cb(Qcur, "Qcur_norm", il);
                // After the norm a key's length is close to the square root of its head width,
                // about 11.3 for 128 values. Key size therefore drops out of the attention score,
                // and the per-head query gain sets its scale.
                Kcur = zarn_rms_norm(ctx0, Kcur, norm_rms_eps);
                cb(Kcur, "Kcur_norm", il);
                cb(Vcur, "Vcur", il);

                cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                cb(cur, "attn_out", il);

                // emb goes in with cur and inpL because all three are summed below and must keep
                // the same rows. It is captured by reference, so a cut made here also holds for
                // the skip term.
                build_output_rows(il, in.out_ids, { &cur, &inpL, &emb });

                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);

                cur = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);

                cur = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);

                zarn_tensor * skip = zarn_mul(ctx0, emb, layer.layer_out_scale);
                cb(skip, "embd_skip", il);

                // The layer result is ffn_out + ffn_inp + scale * emb. The sum is complete before
                // build_cvec, so a control vector acts on the state the next layer receives.
                cur = build_cvec(zarn_add(ctx0, zarn_add(ctx0, cur, ffn_inp), skip), il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            build_head(model, inpL, { .logit_scale = hparams.f_logit_scale });
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_talkie(const vomba_model_params & params) {
    return new vomba_model_talkie(params);
}
