// "granitehybrid": each layer a Mamba-2 mixer (0 KV heads) or attention rotated unless the file says
// otherwise, then a dense or routed feed-forward with an optional shared expert; the scales of the
// granite decoder on the embedding, both residual branches, the scores and the logits.

#define ZARN_FILE "src/models/granite-hybrid"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// The kind of mixer is fixed per layer while the hyperparameters load, and the tensor loader and
// the graph both ask is_recr for it. The two must agree, since a recurrent layer gets no Q, K, V
// or output projection and an attention layer gets no Mamba tensors.
struct vomba_model_granite_hybrid : public vomba_model_base {
    explicit vomba_model_granite_hybrid(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
        // The four scales are optional. In the graph a logit, residual or attention scale of zero
        // means that it is not set, not that the value is multiplied by zero.
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
        ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
        ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
        ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
        // Rotation is on unless the model's key says otherwise: the local starts as true and an
        // absent key leaves it so.
        bool finetuned = true;
        ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
        hparams.rope_finetuned = finetuned;
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        // Runs over n_layer_all rather than n_layer(), so that layers beyond the main stack are
        // marked too. Zero KV heads is the sole sign of a recurrent layer; a layer with 4 KV heads
        // is an attention layer.
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            hparams.recurrent_layers[il] = hparams.n_head_kv(il) == 0;
        }
        switch (hparams.n_embd) {
            case 768:  type = LLM_TYPE_350M; break;
            // The width 1536 is shared by two sizes, and the feed-forward width of layer 0
            // separates them: 512 gives 7B_A1B, anything else 1B.
            case 1536: type = hparams.n_ff(0) == 512 ? LLM_TYPE_7B_A1B : LLM_TYPE_1B; break;
            case 2048:
            case 2560: type = LLM_TYPE_3B; break;
            case 4096: type = LLM_TYPE_32B; break;
            default:   type = LLM_TYPE_UNKNOWN; break;
        }
        llm_mamba_check_widths(hparams, true);
        // Zero passes on purpose of the graph, which then uses a factor of 1. Infinity and NaN are
        // refused, as the graph divides by this value.
        if (!std::isfinite(hparams.f_logit_scale)) {
            throw std::runtime_error(vomba_format("invalid logit scale: %g", (double) hparams.f_logit_scale));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), n_exp = hp.n_expert, n_shexp = hp.n_ff_shexp;
        const int64_t hk = hp.n_embd_head_k(0);
        const int     opt = TENSOR_NOT_REQUIRED;
        // The Mamba inner width must be twice the model width: n_embd = 1536 needs ssm_d_inner =
        // 3072. The text thrown is the condition that has to hold.
        if (2 * hp.n_embd != hp.ssm_d_inner) {
            throw std::runtime_error("2 * n_embd == d_inner");
        }
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (hp.is_recr(il)) {
                llm_mamba_layer_tensors(*this, i, true, 0);
            } else {
                // The Q width is computed per layer from that layer's head count, because the
                // counts may differ between layers. It need not equal n_embd, so wo maps from n_q
                // back to n_embd.
                const int64_t n_q = hp.n_head(il) * hk;
                create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
                layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
                layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            }
            layer.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // One factor for each rotated pair, so a rotation over 64 values needs 32. Layer 0
            // requests the tensor itself, and later layers request the same one as a duplicate. It
            // is optional, and it is asked for whatever the layer's mixer is.
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hp.n_rot(0) / 2 },
                                             opt | (il != 0 ? TENSOR_DUPLICATED : 0));
            // The expert count holds for the whole model, so either all layers are dense or all
            // are routed. The continue leaves ffn_gate_inp unset, and build_layer_ffn takes that
            // null as the sign of a dense layer.
            if (n_exp == 0) {
                layer.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
                layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
                layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
                continue;
            }
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_exp }, opt);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_exp }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_exp }, 0);
            if (n_shexp > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_shexp, n_embd }, 0);
            }
        }
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // The K head width must equal the V head width, because head, taken from V, also sets
            // the attention scale below.
            ZARN_ASSERT(head == hparams.n_embd_head_k(0) && "n_embd_head == hparams.n_embd_head_k()");
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            // A single input object covers both kinds of memory: recurrent layers take its
            // get_recr() part and attention layers its get_attn() part.
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            // With rotation off no position input is created. The null then travels on: it
            // suppresses the lookup of the factors and reaches build_attn_input, which gets no
            // positions to rotate by.
            zarn_tensor * inp_pos = hparams.rope_finetuned ? build_inp_pos() : nullptr;
            // A scale from the model replaces the usual 1 / sqrt(head). With heads of 64 and no
            // scale given, the factor is 1 / 8 = 0.125.
            const float kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale
                                                                     : 1.0f / sqrtf((float) head);
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_mamba2_layer(inp->get_recr(), cur, model, ubatch, il);
                } else {
                    zarn_tensor * factors = inp_pos ? model.get_rope_factors(cparams.n_ctx_seq, il) : nullptr;
                    auto [Q, K, V] = build_attn_input(layer, cur, il, { .inp_pos = inp_pos, .factors = factors });
                    cur = build_attn(inp->get_attn(), { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Q, K,
                                     V, kq_scale, il);
                    cb(cur, "attn_out", il);
                }
                // Either mixer leaves its result in cur, and its residual partner inpL is added
                // later, so the two are trimmed together and keep matching rows.
                build_output_rows(il, out_ids, { &cur, &inpL });
                inpL = build_layer_ffn(layer, cur, inpL, il);
            }
            // The stored value is a divisor, turned into a factor here: 8 gives 0.125. The test
            // for zero avoids a division by zero when the key was absent.
            const float logit_scale = hparams.f_logit_scale != 0.0f ? 1.0f / hparams.f_logit_scale : 1.0f;
            build_head(model, inpL, { .logit_scale = logit_scale });
        }

        // Finishes a layer after either mixer and returns the next layer's input. cur is the bare
        // mixer output and inpL its residual, not yet added. The dense branch hands both to
        // build_ffn_tail along with the scale; the routed branch does the same steps by hand
        // around the expert block.
        zarn_tensor * build_layer_ffn(const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * inpL, int il) const {
            const float residual_scale = hparams.f_residual_scale;
            if (layer.ffn_gate_inp == nullptr) {
                return build_ffn_tail(layer, cur, inpL, il, { .residual_scale = residual_scale });
            }
            // The mixer output is scaled before the residual is added, so inpL itself keeps its
            // size. With a scale of 0.22 the layer ends as inpL + 0.22 * mixer + 0.22 * experts.
            if (residual_scale != 0.0f) {
                cur = zarn_scale(ctx0, cur, residual_scale);
            }
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_moe_block(layer, cur, il, { .norm_w = true, .shared = LLM_MOE_SHARED_PLAIN });
            // The second residual branch gets the same factor, again ahead of its sum with
            // ffn_inp.
            if (residual_scale != 0.0f) {
                cur = zarn_scale(ctx0, cur, residual_scale);
            }
            cur = zarn_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            return cur;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// Callers get the base type and own the object, which comes from new.
vomba_model * vomba_model_make_granite_hybrid(const vomba_model_params & params) {
    return new vomba_model_granite_hybrid(params);
}
