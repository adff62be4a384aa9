// "ernie4_5": the reference decoder with adjacent-pair rotation; its loaders hold the expert branch
// that "ernie4_5-moe" takes. "paddleocr": the same layers with sectioned rotation and the attention
// output bias added.

#define ZARN_FILE "src/models/ernie"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

struct vomba_model_ernie4_5 : public vomba_model_base {
    explicit vomba_model_ernie4_5(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        if (arch == LLM_ARCH_ERNIE4_5_MOE) {
            ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp);
            ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
            ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);
            ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        }
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 18, LLM_TYPE_0_3B }, { 28, LLM_TYPE_21B_A3B }, { 54, LLM_TYPE_300B_A47B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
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
            layer.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            if (arch != LLM_ARCH_ERNIE4_5_MOE || il < hp.n_layer_dense_lead) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                continue;
            }
            const int64_t n_ff_exp = hp.n_ff_exp, n_shexp = hp.n_ff_shexp;
            layer.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_exp }, opt);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_exp }, opt);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_exp }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_exp }, 0);
            if (n_shexp > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_shexp, n_embd }, 0);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
            }
        }
    }

    // paddle: sectioned rotation and the attention output bias
    template <bool paddle>
    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t n_embd_head = hparams.n_embd_head_v(0);
            ZARN_ASSERT(n_embd_head == hparams.n_embd_head_k());
            ZARN_ASSERT(n_embd_head == n_rot);
            int sections[4];
            std::copy(hparams.rope_sections.begin(), hparams.rope_sections.end(), sections);

            zarn_tensor * inpL     = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos  = build_inp_pos();
            auto *        inp_attn = build_attn_inp_kv();
            const float   kq_scale = 1.0f / sqrtf((float) n_embd_head);
            zarn_tensor * inp_out_ids = build_inp_out_ids();

            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];

                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);

                auto [Qcur, Kcur, Vcur] = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
                if constexpr (paddle) {
                    Qcur = zarn_rope_multi(ctx0, Qcur, inp_pos, nullptr, (int) n_rot, sections, rope_type, n_ctx_orig,
                                           freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    Kcur = zarn_rope_multi(ctx0, Kcur, inp_pos, nullptr, (int) n_rot, sections, rope_type, n_ctx_orig,
                                           freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                } else {
                    Qcur = zarn_rope_ext(ctx0, Qcur, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                         freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    Kcur = zarn_rope_ext(ctx0, Kcur, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                         freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                }
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
                cb(Vcur, "Vcur", il);

                cur = build_attn(inp_attn, { .wo = layer.wo, .wo_b = paddle ? layer.bo : nullptr, .wo_s = layer.wo_s },
                                 Qcur, Kcur, Vcur, kq_scale, il);

                if (il == n_layer - 1) {
                    // only the output rows go on
                    cur  = zarn_get_rows(ctx0, cur, inp_out_ids);
                    inpL = zarn_get_rows(ctx0, inpL, inp_out_ids);
                }

                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);

                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);

                cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(cur, "l_out", il);
                inpL = cur;
            }

            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;

            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;

            zarn_build_forward_expand(gf, cur);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph<false>(*this, params);
    }
};

struct vomba_model_paddleocr : public vomba_model_ernie4_5 {
    explicit vomba_model_paddleocr(const vomba_model_params & params) : vomba_model_ernie4_5(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_MROPE; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph<true>(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_ernie4_5(const vomba_model_params & params) {
    return new vomba_model_ernie4_5(params);
}

vomba_model * vomba_model_make_paddleocr(const vomba_model_params & params) {
    return new vomba_model_paddleocr(params);
}
