// "hunyuan_vl" and "hunyuan-dense": the reference decoder with per-head Q/K norms after the rotation,
// sized by width, its rotary base optionally raised by an NTK alpha; sectioned rotation for
// "hunyuan_vl" files with sections. "pangu-embedded": the reference decoder with a required attention
// output bias and rotary-factor tensors its graph does not use.

#define ZARN_FILE "src/models/hunyuan"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

struct vomba_model_hunyuan_vl : public vomba_model_base {
    explicit vomba_model_hunyuan_vl(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override {
        return hparams.use_mrope() ? ZARN_ROPE_TYPE_MROPE : ZARN_ROPE_TYPE_NEOX;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        if (hparams.rope_scaling_alpha > 0.0f) {
            const uint32_t hk = hparams.n_embd_head_k(0);
            if (hk <= 2) {
                throw std::runtime_error(vomba_format("invalid head size %u for a rotary alpha", hk));
            }
            // in single precision
            const float e = (float) hk / (float) (hk - 2);
            hparams.freq_base_train = hparams.freq_base_train * powf(hparams.rope_scaling_alpha, e);
        }
        switch (hparams.n_embd) {
            case 1024: type = LLM_TYPE_0_5B; break;
            case 2048: type = LLM_TYPE_1_8B; break;
            case 3072: type = LLM_TYPE_4B; break;
            case 4096: type = LLM_TYPE_7B; break;
            default: type = LLM_TYPE_UNKNOWN;
        }
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .qk_norm = true });
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t n_embd_head = hparams.n_embd_head_v(0);
            ZARN_ASSERT(n_embd_head == hparams.n_embd_head_k());
            ZARN_ASSERT(n_embd_head == n_rot);
            const bool use_mrope = hparams.use_mrope();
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

                zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);
                auto [Qcur, Kcur, Vcur] = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
                if (use_mrope) {
                    Qcur = zarn_rope_multi(ctx0, Qcur, inp_pos, factors, (int) n_rot, sections, rope_type, n_ctx_orig,
                                           freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    Kcur = zarn_rope_multi(ctx0, Kcur, inp_pos, factors, (int) n_rot, sections, rope_type, n_ctx_orig,
                                           freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                } else {
                    Qcur = zarn_rope_ext(ctx0, Qcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                         freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                    Kcur = zarn_rope_ext(ctx0, Kcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                         freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                }
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
                cb(Vcur, "Vcur", il);

                Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(Kcur, "Kcur_norm", il);
                Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Qcur, "Qcur_norm", il);

                cur = build_attn(inp_attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                                 kq_scale, il);
                cb(cur, "attn_out", il);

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
        return new graph(*this, params);
    }
};

struct vomba_model_hunyuan_dense : public vomba_model_hunyuan_vl {
    explicit vomba_model_hunyuan_dense(const vomba_model_params & params) : vomba_model_hunyuan_vl(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }
};

struct vomba_model_pangu_embed : public vomba_model_base {
    explicit vomba_model_pangu_embed(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 26, LLM_TYPE_1B }, { 34, LLM_TYPE_7B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .rope_freqs = true });
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            layers[il].bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", (int) il), { (int64_t) hparams.n_embd }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // the rotary-factor tensors are loaded but not used
        return new llm_graph_dense(*this, params, { .attn_out_bias = true });
    }
};

} // namespace

vomba_model * vomba_model_make_hunyuan_vl(const vomba_model_params & params) {
    return new vomba_model_hunyuan_vl(params);
}

vomba_model * vomba_model_make_hunyuan_dense(const vomba_model_params & params) {
    return new vomba_model_hunyuan_dense(params);
}

vomba_model * vomba_model_make_pangu_embed(const vomba_model_params & params) {
    return new vomba_model_pangu_embed(params);
}
