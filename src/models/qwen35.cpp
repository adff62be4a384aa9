// "qwen35": gated delta-rule layers (a short convolution over the fused q, k, v rows, separate beta
// and decay projections, the output normed and gated by z) between full-attention layers whose
// queries carry a per-channel output gate and rotate in interleaved sections; a dense SwiGLU after
// each. The recurrent states can roll back. A next-token-prediction block, when loaded, drafts from
// the final hidden state of every row.
// "qwen35moe": routed SwiGLU experts beside a sigmoid-gated shared expert in place of the SwiGLU.

#define ZARN_FILE "src/models/qwen35"
#include "delta-net-base.h"

#include "dense.h"
#include "moe.h"
#include "../vomba-impl.h"
#include "../vomba-model-loader.h"
#include "../vomba-memory-recurrent.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads and builds a hybrid decoder in which is_recr(il) decides, layer by layer, between the
// recurrent path and gated attention. That choice is made once when tensors are created and again
// when the graph is built, so both must ask the same function. Main layers come first and
// prediction layers follow them in the same array. The routed variant below reuses everything here
// and replaces the hyperparameter step and ffn_tensors.
struct vomba_model_qwen35 : public vomba_model_base {
    explicit vomba_model_qwen35(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_IMROPE; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.hybrid = vomba_memory_traits::HYBRID_NEXTN;
        return t;
    }

    // Depends on a count read in load_arch_hparams, so the answer is meaningful only after that
    // step.
    bool arch_has_nextn_state() const override { return hparams.n_layer_nextn > 0; }

    // where the fused recurrence is not available, the chunked form adds nodes per chunk of tokens
    bool arch_large_graph() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
        // Optional: a file without the key has no prediction block and keeps the count it started
        // with.
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // At least one main layer has to remain. With 25 layers in all, a count of 24 passes and
        // 25 throws.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("n_layer_nextn must be < n_layer_impl");
        }
        llm_delta_net_load_layout(ml, hp);
        // Must follow the read of rope_sections above, since it checks those values.
        llm_dense_check_sections(hp);
        // The label uses main layers and not n_layer_all. At 32 and 24 layers the width picks
        // between two sizes, so 24 layers at 1024 wide are 0.8B.
        switch (hp.n_layer()) {
            case 64: type = LLM_TYPE_27B; break;
            case 32: type = hp.n_embd == 2560 ? LLM_TYPE_4B : LLM_TYPE_9B; break;
            case 24: type = hp.n_embd == 1024 ? LLM_TYPE_0_8B : LLM_TYPE_2B; break;
            default: type = LLM_TYPE_UNKNOWN; break;
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0);
        const int64_t n_v = hp.ssm_dt_rank, d_k = hp.ssm_d_state, n_k = hp.ssm_n_group, K = hp.ssm_d_conv;
        // The convolution runs over queries, keys and values but not over the gate. With d_k 128,
        // n_k 16 and n_v 32, key_dim is 2048, value_dim is 4096 and conv_dim is 8192.
        const int64_t key_dim = d_k * n_k, value_dim = d_k * n_v, conv_dim = 2 * key_dim + value_dim;
        llm_dense_global_tensors(*this);
        // a file of the prediction block alone has no main layers; the block is loaded only when asked for
        const bool nextn = hp.n_layer_nextn > 0;
        // Missing main tensors are tolerated only if there is a prediction block and the first
        // layer's norm is absent. In every other case the flag stays 0, and an incomplete file
        // fails to load.
        const int  main_f = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        const int  head_f = ml.load_mtp ? 0 : TENSOR_UNUSED;
        // Runs over n_layer_all so that prediction layers get their tensors too. With 24 main
        // layers out of 25, layers 0 to 23 take main_f and layer 24 takes head_f.
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const int f = il >= hp.n_layer() ? head_f : main_f;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, f);
            if (hp.is_recr(il)) {
                // a file without the fused q, k, v rows or the gate cannot build the layer: both required
                layer.wqkv       = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, conv_dim }, f);
                layer.wgate  = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, value_dim }, f);
                // One kernel of K taps for each of the conv_dim channels, so channels are not
                // mixed here. Their order must match the output order of wqkv.
                layer.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", i), { K, conv_dim }, f);
                // The bias and ssm_a hold one value per value head, and the beta and alpha
                // projections likewise give one number per value head and token.
                layer.ssm_dt_b   = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", i), { n_v }, f);
                layer.ssm_a      = create_tensor(tn(LLM_TENSOR_SSM_A, i), { n_v }, f);
                layer.ssm_beta   = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", i), { n_embd, n_v }, f);
                layer.ssm_alpha  = create_tensor(tn(LLM_TENSOR_SSM_ALPHA, "weight", i), { n_embd, n_v }, f);
                // Only d_k long, because it is applied to a single value head's channels and
                // shared by all heads.
                layer.ssm_norm   = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", i), { d_k }, f);
                layer.ssm_out    = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", i), { value_dim, n_embd }, f);
            } else {
                // The Q part is twice the usual width, since half of it carries the output gate.
                // With 8 heads of 128 it is 2048 wide, while wo below takes only 1024 inputs, as
                // the gate is used up before that projection.
                create_tensor_qkv(layer, i, n_embd, 2 * hk * hp.n_head(il), hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
                layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hk * hp.n_head(il), n_embd }, f);
                layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, f);
                layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, f);
            }
            // A virtual call, so a routed model gets its expert tensors from this same loop.
            ffn_tensors(layer, i, f);
            if (il >= hp.n_layer()) {
                // The input is twice n_embd, enough for two rows side by side, and the two norms
                // that follow are each one row long.
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                const int64_t n_vocab = vocab.n_tokens();
                // Adds the optional flag to the layer's own flag instead of replacing it, so a
                // block that was not asked for stays unused. The embedding, head and head norm may
                // be absent even when the block is loaded.
                const int     fo = f | TENSOR_NOT_REQUIRED;
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, fo);
            }
        }
    }

    // Creates the feed-forward tensors of one layer. An override that sets ffn_gate_inp must do so
    // for every layer, because the graph chooses between the routed and dense forms by that
    // pointer alone.
    virtual void ffn_tensors(vomba_layer & layer, int i, int f) {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0);
        layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f);
        layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f);
        layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
    }

    // Builds the main pass over the first n_layer layers. Each layer adds its mixer's output to
    // its input, then adds the feed-forward's output to that sum, and the result becomes the next
    // layer's input.
    struct graph : public llm_build_delta_net_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_delta_net_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // One head width is handed to the attention builder for both keys and values, so the
            // two must be equal.
            ZARN_ASSERT(head == hparams.n_embd_head_k(0) && "n_embd_head == hparams.n_embd_head_k()");
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            cb(inpL, "model.input_embed", -1);
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            int sections[4];
            // Copies the whole range into a plain array, as the attention builder takes a pointer.
            // rope_sections must not hold more than four entries, or the copy would run past the
            // end.
            std::copy(hparams.rope_sections.begin(), hparams.rope_sections.end(), sections);
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                // Puts the norm into the graph now, ahead of the several projections that read it.
                zarn_build_forward_expand(gf, cur);
                // The two paths use different halves of the hybrid memory. Only attention receives
                // inp_pos, because the recurrent path gets its order from its carried state and
                // needs no rotation.
                cur = hparams.is_recr((uint32_t) il) ? build_layer_attn_linear(inp->get_recr(), cur, layer, il)
                                                     : build_gated_attn(inp->get_attn(), cur, inp_pos, layer, head, il, sections);
                if (can_cut_rows_early()) {
                    // Both pointers are passed so that the residual loses the same rows as the
                    // mixer output. Cutting just one would leave the addition below with
                    // mismatched shapes.
                    build_output_rows(il, out_ids, { &cur, &inpL });
                }
                cur = zarn_add(ctx0, cur, inpL);
                cb(cur, "attn_residual", il);
                zarn_tensor * ffn_res = cur;
                cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_post_norm", il);
                // the routed kind has a router in every layer, the dense kind none
                const bool routed = layer.ffn_gate_inp != nullptr;
                if (routed) {
                    cur = build_moe_block(layer, cur, il,
                                          { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true,
                                            .shared = LLM_MOE_SHARED_GATED });
                } else {
                    cur = build_ffn(cur, { .up = layer.ffn_up, .up_s = layer.ffn_up_s, .gate = layer.ffn_gate,
                                           .gate_s = layer.ffn_gate_s, .down = layer.ffn_down, .down_s = layer.ffn_down_s },
                                    LLM_FFN_SILU, LLM_FFN_PAR, il);
                }
                cb(cur, "ffn_out", il);
                cur = zarn_add(ctx0, cur, ffn_res);
                cb(cur, routed ? "post_moe" : "post_ffn", il);
                // The control vector is applied after both residual sums, so the next layer sees
                // the adjusted row.
                inpL = build_cvec(cur, il);
                cb(inpL, "l_out", il);
            }
            // Receives out_ids as well, since the loop leaves all rows in place when
            // can_cut_rows_early() is false.
            build_nextn_head(model, inpL, out_ids);
        }

        // Prepares the inputs of the delta rule for one layer. All four projections read the same
        // normed rows: mixed holds q, k and v for the convolution, z gates the output, and beta
        // and gate hold one number per value head and token. build_delta_layer then does the
        // convolution and recurrence with the stored state.
        zarn_tensor * build_layer_attn_linear(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_layer & layer,
                                              int il) const {
            const int64_t n_seqs = ubatch.n_seqs, T = ubatch.n_seq_tokens;
            // The reshapes below treat the batch as a full rectangle of T tokens for each
            // sequence. Six tokens in two sequences need T to be 3; sequences of unequal length
            // could not be laid out this way.
            ZARN_ASSERT(n_seqs != 0);
            ZARN_ASSERT(ubatch.equal_seqs());
            ZARN_ASSERT(ubatch.n_tokens == T * n_seqs);
            const int64_t n_v = hparams.ssm_dt_rank, n_k = hparams.ssm_n_group, d_k = hparams.ssm_d_state;
            // The value width comes from ssm_d_inner here but is d_k in the tensor shapes. The two
            // must agree, or channels would differ from the output width of wqkv and the reshape
            // would fail.
            const int64_t d_v = hparams.ssm_d_inner / n_v;
            const int64_t channels = 2 * n_k * d_k + n_v * d_v;
            zarn_tensor * mixed = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
            cb(mixed, "linear_attn_qkv_mixed", il);
            mixed = zarn_reshape_3d(ctx0, mixed, channels, T, n_seqs);
            zarn_tensor * z = build_lora_mm(layer.wgate, cur);
            cb(z, "z", il);
            zarn_tensor * beta = build_lora_mm(layer.ssm_beta, cur);
            cb(beta, "beta", il);
            // The sigmoid keeps beta between 0 and 1. The leading dimension of 1 lets one number
            // apply to all channels of its head.
            beta = zarn_reshape_4d(ctx0, zarn_sigmoid(ctx0, beta), 1, n_v, T, n_seqs);
            cb(beta, "beta_sigmoid", il);
            zarn_tensor * alpha = build_lora_mm(layer.ssm_alpha, cur);
            cb(alpha, "alpha", il);
            // Softplus is always above zero, so the sign of gate is the sign of ssm_a. For
            // example, alpha plus bias of 0 gives about 0.693, which is then scaled by that head's
            // ssm_a.
            zarn_tensor * gate = zarn_softplus(ctx0, zarn_add(ctx0, alpha, layer.ssm_dt_b));
            cb(gate, "a_softplus", il);
            gate = zarn_reshape_4d(ctx0, zarn_mul(ctx0, gate, layer.ssm_a), 1, n_v, T, n_seqs);
            cb(gate, "gate", il);

            // value head h reads key head h mod n_k, as the fused operation does
            const bool tile = !cparams.gdn_fused_ar || !cparams.gdn_fused_ch;
            // If either fused form is off, the key heads are tiled to match the value heads;
            // otherwise they are passed on untouched. With 16 key heads and 32 value heads, value
            // head 18 reads key head 2 either way.
            return build_delta_layer(inp, layer, mixed, z, beta, gate, tile ? LLM_DELTA_HEADS_TILED : LLM_DELTA_HEADS_AS_THEY_ARE, il);
        }
    };

    // Builds the drafting pass on its own. One struct serves both architectures, and the arch
    // value picks the name that is passed on.
    struct graph_mtp : public llm_build_delta_net_base {
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_build_delta_net_base(params) {
            int sections[4];
            std::copy(hparams.rope_sections.begin(), hparams.rope_sections.end(), sections);
            build_delta_mtp(model, model.arch == LLM_ARCH_QWEN35MOE ? "QWEN35MOE" : "QWEN35", sections, false);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Every graph type other than the drafting one gets the main graph, so a new type would
        // land there too.
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

// Adds routed experts to the model above. It changes only the expert hyperparameters, the size
// label and the feed-forward tensors; the graph needs no override because it finds the router by
// itself.
struct vomba_model_qwen35moe : public vomba_model_qwen35 {
    explicit vomba_model_qwen35moe(const vomba_model_params & params) : vomba_model_qwen35(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        vomba_model_qwen35::load_arch_hparams(ml);
        // a router of no experts would end the first graph build
        llm_moe_check_experts(hparams, "qwen35moe");
        // Must come after the base call, whose switch also writes type. A model of 40 layers is
        // unknown to that switch and gets its 35B label only here.
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_35B_A3B }, { 60, LLM_TYPE_397B_A17B },
                                                       { 48, LLM_TYPE_122B_A10B } });
    }

    void ffn_tensors(vomba_layer & layer, int i, int f) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_exp = hparams.n_expert, n_ff_e = llm_moe_width(hparams);
        // A shared width of 0 means none was given, and the first layer's feed-forward length is
        // used.
        const int64_t n_sh = hparams.n_ff_shexp != 0 ? hparams.n_ff_shexp : hparams.n_ff(0);
        layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, f);
        // The last dimension counts the experts, so each expert owns one matrix slice, and its
        // index must match the router's output of the same number.
        layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_e, n_exp }, f);
        layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_e, n_exp }, f);
        layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_e, n_embd, n_exp }, f);
        // A single row of weights, which gives one logit per token to gate the whole shared
        // expert.
        layer.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i), { n_embd }, f);
        layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_sh }, f);
        layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_sh }, f);
        layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_sh, n_embd }, f);
    }
};

} // namespace

// Returns a new object that the caller must delete, as the factory below does.
vomba_model * vomba_model_make_qwen35moe(const vomba_model_params & params) {
    return new vomba_model_qwen35moe(params);
}

vomba_model * vomba_model_make_qwen35(const vomba_model_params & params) {
    return new vomba_model_qwen35(params);
}
