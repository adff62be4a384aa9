// "nemotron_h": each layer one block after its norm: a Mamba-2 mixer (0 KV heads and no
// feed-forward), attention without positions (no feed-forward), or a feed-forward alone (dense
// squared ReLU without gate, or ungated routed experts chosen by a biased sigmoid, optionally in a
// latent width, beside an ungated shared expert). Only the attention layers keep a cache, only the
// mixers a state. "nemotron_h_moe" is the same model.

#define ZARN_FILE "src/models/nemotron-h"
#include "mamba-base.h"

#include "dense.h"
#include "moe.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

struct vomba_model_nemotron_h : public vomba_model_base {
    explicit vomba_model_nemotron_h(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.hybrid = vomba_memory_traits::HYBRID_FF_FREE;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_MOE_LATENT_SIZE, hparams.moe_latent_size, false);
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            hparams.recurrent_layers[il] = hparams.n_head_kv(il) == 0 && hparams.n_ff(il) == 0;
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 52, LLM_TYPE_31B_A3_5B }, { 56, LLM_TYPE_9B },
                                                       { 88, LLM_TYPE_120B_A12B } });
        llm_mamba_check_widths(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0);
        const int     opt = TENSOR_NOT_REQUIRED;
        if (hp.n_expert > 0) {
            llm_moe_check_experts(hp, nullptr);
        }
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (hp.is_recr(il)) {
                llm_mamba_layer_tensors(*this, i, true, 0);
            } else if (hp.n_ff(il) == 0) {
                const int64_t n_q = hp.n_head(il) * hk;
                create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
                layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
                layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            } else if (hp.n_expert > 0) {
                routed_tensors(i);
            } else {
                const int64_t n_ff = hp.n_ff(il);
                layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
                layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
            }
        }
    }

    // Ungated experts in the latent width (n_embd without one), an ungated shared expert at full width.
    void routed_tensors(int i) {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        vomba_layer & layer = layers[(size_t) i];
        const int64_t n_embd = hp.n_embd, n_exp = hp.n_expert, n_ff_e = llm_moe_width(hp);
        const int64_t latent = hp.moe_latent_size != 0 ? hp.moe_latent_size : n_embd;
        const int64_t n_sh   = hp.n_ff_shexp;
        const int     opt    = TENSOR_NOT_REQUIRED;
        if (n_ff_e <= 0) {
            throw std::runtime_error("nemotron_h: the experts have no width (expert_feed_forward_length)");
        }
        layer.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
        layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_exp }, 0);
        layer.ffn_latent_down = create_tensor(tn(LLM_TENSOR_FFN_LATENT_DOWN, "weight", i), { n_embd, latent }, opt);
        layer.ffn_latent_up   = create_tensor(tn(LLM_TENSOR_FFN_LATENT_UP, "weight", i), { latent, n_embd }, opt);
        layer.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_e, latent, n_exp }, 0);
        layer.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { latent, n_ff_e, n_exp }, 0);
        layer.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_sh, n_embd }, 0);
        layer.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_sh }, 0);
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            ZARN_ASSERT(head == hparams.n_embd_head_k(0) && "n_embd_head == hparams.n_embd_head_k()");
            const float kq_scale = 1.0f / sqrtf((float) head);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            zarn_build_forward_expand(gf, inpL);
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_mamba2_layer(inp->get_recr(), cur, model, ubatch, il);
                } else if (hparams.n_ff((uint32_t) il) != 0) {
                    cur = build_ffn_layer(cur, layer, il);
                    cb(cur, "ffn_out", il);
                    cur = build_cvec(cur, il);
                    cb(cur, "l_out", il);
                } else {
                    auto [Q, K, V] = build_attn_input(layer, cur, il);
                    cur = build_attn(inp->get_attn(), { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Q, K,
                                     V, kq_scale, il);
                    cb(cur, "attn_out", il);
                }
                build_output_rows(il, out_ids, { &cur, &inpL });
                inpL = zarn_add(ctx0, cur, inpL);
                cb(inpL, "nemotron_h_block_out", il);
            }
            build_head(model, inpL);
        }

        zarn_tensor * build_ffn_layer(zarn_tensor * cur, const vomba_layer & layer, int il) const {
            if (layer.ffn_gate_inp == nullptr) {
                return build_ffn(cur, { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .up_s = layer.ffn_up_s,
                                        .down = layer.ffn_down, .down_b = layer.ffn_down_b, .down_s = layer.ffn_down_s },
                                 LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
            }
            // the router reads the full-width input; the experts its latent projection
            zarn_tensor * x_e = layer.ffn_latent_down != nullptr ? zarn_mul_mat(ctx0, layer.ffn_latent_down, cur) : cur;
            zarn_tensor * logits = build_lora_mm(layer.ffn_gate_inp, cur);
            cb(logits, "ffn_moe_logits", il);
            zarn_tensor * moe = build_moe_ffn(x_e,
                                              { .gate_inp = layer.ffn_gate_inp, .up_exps = layer.ffn_up_exps,
                                                .up_exps_s = layer.ffn_up_exps_s, .down_exps = layer.ffn_down_exps,
                                                .down_exps_s = layer.ffn_down_exps_s,
                                                .exp_probs_b = layer.ffn_exp_probs_b },
                                              { .n_expert = n_expert, .n_expert_used = n_expert_used,
                                                .type_op = LLM_FFN_RELU_SQR, .norm_w = hparams.expert_weights_norm,
                                                .w_scale = hparams.expert_weights_scale,
                                                .gating_op = VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID, .probs_in = logits },
                                              il);
            cb(moe, "ffn_moe_out", il);
            if (layer.ffn_latent_up != nullptr) {
                moe = zarn_mul_mat(ctx0, layer.ffn_latent_up, moe);
            }
            zarn_tensor * sh = build_ffn(cur, { .up = layer.ffn_up_shexp, .up_s = layer.ffn_up_shexp_s,
                                                .down = layer.ffn_down_shexp, .down_s = layer.ffn_down_shexp_s },
                                         LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
            cb(sh, "ffn_shexp", il);
            return zarn_add(ctx0, moe, sh);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

// The same loaders and graph under its own name.
struct vomba_model_nemotron_h_moe : public vomba_model_nemotron_h {
    explicit vomba_model_nemotron_h_moe(const vomba_model_params & params) : vomba_model_nemotron_h(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_nemotron_h(const vomba_model_params & params) {
    return new vomba_model_nemotron_h(params);
}

vomba_model * vomba_model_make_nemotron_h_moe(const vomba_model_params & params) {
    return new vomba_model_nemotron_h_moe(params);
}
