// The reference decoder with per-head RMS norms of Q and K before a NeoX rotation and a gate-less
// feed-forward through xIELU with trained per-layer values; no tied head.

#define ZARN_FILE "src/models/apertus"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

// Loads and runs a decoder whose layers add first an attention and then a feed-forward back onto a
// running stream, each reading that stream through an RMS norm. The hyperparameters come first,
// because the tensor shapes are worked out from them; the graph then reads both the tensors and
// the per-layer activation values through the model. Widths are taken from layer 0 and used for
// every layer. The graph's constructor does all the building, handing each layer's output to the
// next.
struct vomba_model_apertus : public vomba_model_base {
    explicit vomba_model_apertus(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        const uint32_t n_layer = hparams.n_layer();
        // The graph indexes these four arrays by layer number, so each has to cover n_layer
        // entries before a graph is built.
        ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_N, hparams.xielu_alpha_n, n_layer);
        ml.get_key_or_arr(LLM_KV_XIELU_ALPHA_P, hparams.xielu_alpha_p, n_layer);
        ml.get_key_or_arr(LLM_KV_XIELU_BETA, hparams.xielu_beta, n_layer);
        ml.get_key_or_arr(LLM_KV_XIELU_EPS, hparams.xielu_eps, n_layer);
        // A size label: 32 layers are called 8B. No tensor shape or graph step in this class
        // depends on it.
        type = llm_size_by_layers(n_layer, { { 32, LLM_TYPE_8B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd      = hparams.n_embd;
        const int64_t n_vocab     = vocab.n_tokens();
        const int64_t n_embd_head = hparams.n_embd_head_k(0);
        // Q is as wide as all heads together, which need not equal n_embd: 32 heads of 128 give
        // 4096. That is why wo is created as n_q by n_embd, bringing the result back to the
        // stream's width.
        const int64_t n_q         = n_embd_head * hparams.n_head(0);
        const int64_t n_gqa       = hparams.n_embd_v_gqa(0);
        const int64_t n_ff        = hparams.n_ff(0);
        const int64_t n_rot       = hparams.n_rot(0);
        const bool    longrope    = hparams.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // one tensor shared by every layer
            const int rope_flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
            // One value per rotated pair, hence n_rot / 2: a rotation over 128 values has 64.
            // Either set may be absent from the file.
            if (longrope) {
                layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", (int) il), { n_rot / 2 }, rope_flags);
                layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", (int) il), { n_rot / 2 }, rope_flags);
            } else {
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", (int) il), { n_rot / 2 }, rope_flags);
            }
            create_tensor_qkv(layer, i, n_embd, n_q, n_gqa, n_gqa, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            // The norms span one head, not the whole row, so the same weights serve every head and
            // the graph must apply them while Q and K are still split by head.
            layer.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { n_embd_head }, 0);
            layer.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), { n_embd_head }, TENSOR_NOT_REQUIRED);
            layer.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { n_embd_head }, 0);
            layer.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), { n_embd_head }, TENSOR_NOT_REQUIRED);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd);

            // The lambda's inpL shadows the one being declared and is a reference: the body finds
            // the layer's input there and must leave the layer's output in it.
            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);

                auto [Qcur, Kcur, Vcur] = build_qkv(layer, cur, in.head, n_head, n_head_kv, il);
                // the norms' biases are loaded but not applied
                Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Qcur, "Qcur_normed", il);
                Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(Kcur, "Kcur_normed", il);

                // Q and K must turn by the same factors, or their product would no longer depend
                // on the distance between two positions alone.
                zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);
                // Rotation follows the norms: trained per-element weights applied afterwards would
                // stretch the two halves of a rotated pair unequally. V stays unrotated, as
                // position only has to influence the attention scores.
                Qcur = zarn_rope_ext(ctx0, Qcur, in.pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                Kcur = zarn_rope_ext(ctx0, Kcur, in.pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                cb(Qcur, "Qcur_pos", il);
                cb(Kcur, "Kcur_pos", il);
                cb(Vcur, "Vcur_pos", il);

                cur = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                                 in.kq_scale, il);
                cb(cur, "attn_out", il);

                // Both tensors are cut to the same rows, since the addition below needs them to
                // match.
                build_output_rows(il, in.out_ids, { &cur, &inpL });

                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);

                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);

                const size_t i = (size_t) il;
                cur = build_lora_mm(layer.ffn_up, cur);
                cb(cur, "ffn_up", il);
                // The four values enter as plain numbers from hparams, not as tensors, so they are
                // fixed when the graph is built.
                cur = zarn_xielu(ctx0, cur, hparams.xielu_alpha_n[i], hparams.xielu_alpha_p[i], hparams.xielu_beta[i],
                                 hparams.xielu_eps[i]);
                cb(cur, "ffn_xielu", il);
                cur = build_lora_mm(layer.ffn_down, cur);
                cb(cur, "ffn_down", il);

                // Adds ffn_inp rather than inpL: it already holds the layer input plus the
                // attention, and inpL alone would drop the attention.
                cur = zarn_add(ctx0, cur, ffn_inp);
                cb(cur, "ffn_out", il);

                // Runs on the finished sum before it becomes inpL, so what it changes reaches the
                // next layer and the head.
                cur = build_cvec(cur, il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// The class is local to this file, so this function is the way to create it; the caller receives
// ownership of the new object.
vomba_model * vomba_model_make_apertus(const vomba_model_params & params) {
    return new vomba_model_apertus(params);
}
