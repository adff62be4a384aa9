// "rwkv7": every layer an RWKV-7 time mix and channel mix behind layer norms (the embedding normed
// too), two token-shift rows per sequence. "arwkv7": the same time mix (its output gate and group
// norm optional) and a SiLU-gated feed-forward behind RMS norms, one token-shift row.

#define ZARN_FILE "src/models/rwkv7"
#include "rwkv7-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

struct vomba_model_rwkv7 : public vomba_model_base {
    explicit vomba_model_rwkv7(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    virtual uint32_t shift_rows() const { return 2; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
        ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
        ml.get_key(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
        ml.get_key(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
        ml.get_key(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
        ml.get_key(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate, false);
        ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
        const std::string name = llm_arch_name(arch);
        // the WKV7 kernel sums each head's rows in blocks of 16
        llm_rwkv_check_heads(hp, name.c_str(), 16);
        if (hp.token_shift_count != shift_rows()) {
            throw std::runtime_error(vomba_format("%s: token_shift_count %u, the layers keep %u", name.c_str(),
                                                  hp.token_shift_count, shift_rows()));
        }
        type = LLM_TYPE_UNKNOWN;
        switch (hp.n_layer()) {
            case 12: if (hp.n_embd == 768) type = LLM_TYPE_190M; break;
            case 24:
                if (hp.n_embd == 1024) type = LLM_TYPE_450M;
                if (hp.n_embd == 2048) type = LLM_TYPE_1_5B;
                break;
            case 28:
                if (hp.n_embd == 1536) type = LLM_TYPE_1_5B;
                if (hp.n_embd == 3584) type = LLM_TYPE_7B;
                break;
            case 32:
                if (hp.n_embd == 2560) type = LLM_TYPE_2_9B;
                if (hp.n_embd == 4096) type = LLM_TYPE_7B;
                break;
            case 61: if (hp.n_embd == 4096) type = LLM_TYPE_14B; break;
            default: break;
        }
    }

    // the decay, learning-rate, value-residual, key and projection weights both classes share; the
    // fused interpolation has a sixth part exactly when the layer has the output gate
    void time_mix_tensors(vomba_layer & layer, int i, bool gate_required) {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, Rw = hp.n_lora_decay, Ra = hp.n_lora_iclr, Rg = hp.n_lora_gate;
        // layer 0 defines the value residual: its mix weights have the learning rate's rank
        const int64_t Rv = i == 0 ? Ra : hp.n_lora_value_res_mix;
        const int opt = TENSOR_NOT_REQUIRED;
        layer.time_mix_w0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W0, "weight", i), { n_embd }, 0);
        layer.time_mix_w1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W1, "weight", i), { n_embd, Rw }, 0);
        layer.time_mix_w2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W2, "weight", i), { Rw, n_embd }, 0);
        layer.time_mix_a0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A0, "weight", i), { n_embd }, 0);
        layer.time_mix_a1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A1, "weight", i), { n_embd, Ra }, 0);
        layer.time_mix_a2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A2, "weight", i), { Ra, n_embd }, 0);
        layer.time_mix_v0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V0, "weight", i), { n_embd }, 0);
        layer.time_mix_v1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V1, "weight", i), { n_embd, Rv }, 0);
        layer.time_mix_v2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V2, "weight", i), { Rv, n_embd }, 0);
        layer.time_mix_g1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_G1, "weight", i), { n_embd, Rg }, gate_required ? 0 : opt);
        layer.time_mix_g2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_G2, "weight", i), { Rg, n_embd }, gate_required ? 0 : opt);
        const bool gated = layer.time_mix_g1 != nullptr && layer.time_mix_g2 != nullptr;
        // a part count that disagrees with the gate weights is a shape error of the load
        layer.time_mix_lerp_fused = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", i),
                                                  { n_embd, 1, 1, gated ? 6 : 5 }, 0);
        layer.time_mix_k_k = create_tensor(tn(LLM_TENSOR_TIME_MIX_K_K, "weight", i), { n_embd }, 0);
        layer.time_mix_k_a = create_tensor(tn(LLM_TENSOR_TIME_MIX_K_A, "weight", i), { n_embd }, 0);
        layer.time_mix_r_k = create_tensor(tn(LLM_TENSOR_TIME_MIX_R_K, "weight", i), { n_embd }, 0);
        layer.time_mix_key        = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_value      = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_receptance = create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_output     = create_tensor(tn(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens(), n_ff = hparams.n_ff(0);
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        tok_norm      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
        tok_norm_b    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { n_embd }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
            layer.attn_norm_2   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), { n_embd }, 0);
            layer.attn_norm_2_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), { n_embd }, 0);
            time_mix_tensors(layer, i, true);
            layer.time_mix_ln   = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", i), { n_embd }, 0);
            layer.time_mix_ln_b = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", i), { n_embd }, 0);
            layer.channel_mix_lerp_k = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", i), { n_embd, 1, 1 }, 0);
            layer.channel_mix_key    = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", i), { n_embd, n_ff }, 0);
            layer.channel_mix_value  = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv7_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv7_base(model, params) {
            ZARN_ASSERT(hparams.token_shift_count == 2);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
            llm_graph_input_rs * rs_inp = build_rs_inp();
            zarn_tensor * out_ids = build_inp_out_ids();
            const int64_t T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
            zarn_tensor * v_first = nullptr;
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * x = zarn_reshape_3d(ctx0, inpL, n_embd, T, n_seqs);
                zarn_tensor * shift = llm_rwkv_token_shift_load(*this, rs_inp, il);
                zarn_tensor * att_shift = zarn_view_3d(ctx0, shift, n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], 0);
                zarn_tensor * ffn_shift = zarn_view_3d(ctx0, shift, n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], shift->nb[1]);
                zarn_tensor * att_norm = build_norm(x, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
                cb(att_norm, "attn_norm", il);
                zarn_tensor * x_prev = llm_rwkv_token_shift(ctx0, att_norm, att_shift);
                zarn_tensor * cur = build_rwkv7_time_mix(rs_inp, att_norm, x_prev, v_first, il);
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, x);
                cb(ffn_inp, "ffn_inp", il);
                zarn_tensor * ffn_norm = build_norm(ffn_inp, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
                cb(ffn_norm, "ffn_norm", il);
                x_prev = llm_rwkv_token_shift(ctx0, ffn_norm, ffn_shift);
                llm_rwkv_token_shift_store(*this, rs_inp, zarn_concat(ctx0, llm_rwkv_last_token(ctx0, att_norm),
                                                                      llm_rwkv_last_token(ctx0, ffn_norm), 1), il);
                ffn_inp  = zarn_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
                ffn_norm = zarn_reshape_2d(ctx0, ffn_norm, n_embd, n_tokens);
                x_prev   = zarn_reshape_2d(ctx0, x_prev, n_embd, n_tokens);
                build_output_rows(il, out_ids, { &ffn_inp, &ffn_norm, &x_prev });
                cur = zarn_add(ctx0, build_rwkv7_channel_mix(layer, ffn_norm, x_prev), ffn_inp);
                inpL = build_cvec(cur, il);
                cb(inpL, "l_out", il);
            }
            build_head(model, inpL, { .norm = LLM_NORM });
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

struct vomba_model_arwkv7 : public vomba_model_rwkv7 {
    explicit vomba_model_arwkv7(const vomba_model_params & params) : vomba_model_rwkv7(params) {}

    uint32_t shift_rows() const override { return 1; }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens(), n_ff = hparams.n_ff(0);
        const int opt = TENSOR_NOT_REQUIRED;
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            time_mix_tensors(layer, i, false);
            layer.time_mix_ln   = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", i), { n_embd }, opt);
            layer.time_mix_ln_b = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv7_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv7_base(model, params) {
            ZARN_ASSERT(n_embd == hparams.n_embd_r());
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            llm_graph_input_rs * rs_inp = build_rs_inp();
            zarn_tensor * out_ids = build_inp_out_ids();
            const int64_t T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
            zarn_tensor * v_first = nullptr;
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * x = zarn_reshape_3d(ctx0, inpL, n_embd, T, n_seqs);
                zarn_tensor * shift = llm_rwkv_token_shift_load(*this, rs_inp, il);
                zarn_tensor * att_norm = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(att_norm, "attn_norm", il);
                zarn_tensor * x_prev = llm_rwkv_token_shift(ctx0, att_norm, shift);
                zarn_tensor * cur = build_rwkv7_time_mix(rs_inp, att_norm, x_prev, v_first, il);
                llm_rwkv_token_shift_store(*this, rs_inp, llm_rwkv_last_token(ctx0, att_norm), il);
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, x);
                cb(ffn_inp, "ffn_inp", il);
                ffn_inp = zarn_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
                build_output_rows(il, out_ids, { &ffn_inp });
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
                inpL = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(inpL, "l_out", il);
            }
            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_rwkv7(const vomba_model_params & params) {
    return new vomba_model_rwkv7(params);
}

vomba_model * vomba_model_make_arwkv7(const vomba_model_params & params) {
    return new vomba_model_arwkv7(params);
}
