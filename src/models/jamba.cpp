// "jamba": each layer a Mamba mixer (0 KV heads) or attention without positions, then a dense or
// routed feed-forward; the mixers normalise dt, B and C with their weights.

#define ZARN_FILE "src/models/jamba"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// The kind of each layer is settled once, in load_arch_hparams, from its KV head count. Tensor
// loading and the graph both ask is_recr for it, so a layer gets the tensors that its branch of
// the graph reads. The hyperparameters must be loaded before the tensors, and the tensors before a
// graph is built.
struct vomba_model_jamba : public vomba_model_base {
    explicit vomba_model_jamba(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            // With KV head counts 0, 0, 1, 0 only layer 2 is an attention layer; the other three
            // get a Mamba mixer.
            hparams.recurrent_layers[il] = hparams.n_head_kv(il) == 0;
        }
        type = LLM_TYPE_UNKNOWN;
        llm_mamba_check_widths(hparams, false);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_exp = hp.n_expert;
        // The inner width of the mixer has to be exactly twice the embedding width, for instance
        // 8192 for 4096; any other pair ends the load here, before a tensor is created.
        if (2 * hp.n_embd != hp.ssm_d_inner) {
            throw std::runtime_error("2 * n_embd == d_inner");
        }
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (hp.is_recr(il)) {
                llm_mamba_layer_tensors(*this, i, false, 0);
                // the norms of dt, B and C are part of every Jamba mixer
                for (zarn_tensor * t : { layer.ssm_dt_norm, layer.ssm_b_norm, layer.ssm_c_norm }) {
                    // Checked at load, so that a mixer without one of these norms is refused with
                    // its layer number instead of reaching the graph.
                    if (t == nullptr) {
                        throw std::runtime_error(vomba_format("layer %d: the mixer lacks a norm of dt, B or C", i));
                    }
                }
            } else {
                create_tensor_qkv(layer, i, n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
                // The output projection is square, so the joined heads must be n_embd wide.
                layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            }
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // The presence of the router tensor decides, layer by layer, between routed and dense
            // feed-forward. It is looked up only when the model has experts, and it is optional
            // because such a model may still have dense layers.
            layer.ffn_gate_inp = n_exp > 0 ? create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp },
                                                           TENSOR_NOT_REQUIRED)
                                           : nullptr;
            if (layer.ffn_gate_inp != nullptr) {
                // Once a router exists all three expert tensors are required. They are the dense
                // shapes with the expert index as an added last size, and every layer uses layer
                // 0's feed-forward width.
                layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_exp }, 0);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_exp }, 0);
                layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_exp }, 0);
            } else {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            }
        }
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // The usual attention scale, from layer 0's head size for all layers: 1/8 for heads of
            // 64.
            const float kq_scale = 1.0f / sqrtf((float) head);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            // One input serves both kinds of memory: Mamba layers take its recurrent part,
            // attention layers its cache part.
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_mamba_layer(inp->get_recr(), cur, model, ubatch, il);
                } else {
                    auto [Q, K, V] = build_attn_input(layer, cur, il);
                    cur = build_attn(inp->get_attn(), { .wo = layer.wo, .wo_s = layer.wo_s }, Q, K, V, kq_scale, il);
                }
                // Both tensors go through together, so the residual addition below sees the same
                // rows in each. This comes after the mixer, which has to run over all tokens to
                // bring its state or cache up to date.
                build_output_rows(il, out_ids, { &cur, &inpL });
                cb(cur, "ffn_inp", il);
                zarn_tensor * ffn_inp = zarn_add(ctx0, inpL, cur);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                if (layer.ffn_gate_inp == nullptr) {
                    cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                    LLM_FFN_SILU, LLM_FFN_PAR, il);
                    cb(cur, "ffn_out", il);
                } else {
                    cur = build_moe_block(layer, cur, il, { .gating = VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX });
                }
                // The control vector is applied after the residual addition, so the next layer
                // reads the adjusted value.
                cur = build_cvec(zarn_add(ctx0, ffn_inp, cur), il);
                cb(cur, "l_out", il);
                inpL = cur;
            }
            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The constructor records the whole graph; the caller owns the returned object.
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_jamba(const vomba_model_params & params) {
    return new vomba_model_jamba(params);
}
