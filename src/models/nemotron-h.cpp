// "nemotron_h": each layer one block after its norm: a Mamba-2 mixer (0 KV heads and no
// feed-forward), attention without positions (no feed-forward), or a feed-forward alone (dense
// squared ReLU without gate). Only the attention layers keep a cache, only the mixers a state.

#define ZARN_FILE "src/models/nemotron-h"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Runs a stack whose layers differ in kind, the kind being read from the per-layer KV head count
// and feed-forward width. load_arch_hparams turns these into the recurrent_layers flags; the
// tensor loader and the graph then make the same three-way choice, so a layer's weights and its
// computation agree. Each kind shares the frame around it: norm first, one block, then the
// residual sum. The memory is hybrid, and the graph takes the recurrent or the attention half of
// it as the layer needs.
struct vomba_model_nemotron_h : public vomba_model_base {
    explicit vomba_model_nemotron_h(const vomba_model_params & params) : vomba_model_base(params) {}

    // In step with the attention branch of the graph, which hands build_attn_input no positions.
    int32_t arch_rope_type() const override { return -1; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        // Belongs with build_inp_mem_hybrid in the graph, which expects a memory with both a
        // recurrent and an attention part.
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
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            // Both counts must be 0 for a mixer. KV heads 0 and width 0 give a mixer, 8 and 0
            // attention, 0 and 12288 a feed-forward. A layer with both nonzero is handled as a
            // feed-forward here and in the graph, because only the width is tested after this
            // flag.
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
        // Refused before a tensor is created: the branches below know only the dense feed-forward,
        // so expert weights would have no place in the layer.
        if (hp.n_expert > 0) {
            throw std::runtime_error("nemotron_h: routed experts are not available in this build");
        }
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // The recurrent test has to come first. A mixer also has a feed-forward width of 0 and
            // would otherwise be taken for an attention layer. Keep the order equal to the one in
            // the graph.
            if (hp.is_recr(il)) {
                llm_mamba_layer_tensors(*this, i, true, 0);
            } else if (hp.n_ff(il) == 0) {
                // The head count is the layer's own, the head width that of layer 0: 32 heads of
                // 128 give 4096.
                const int64_t n_q = hp.n_head(il) * hk;
                create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
                layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
                layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            } else {
                const int64_t n_ff = hp.n_ff(il);
                layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                // The biases may be absent; the pointer then stays null and is passed on to
                // build_ffn like that.
                layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
                layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
            }
        }
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // One scale serves all attention layers and is taken from the value width, while the
            // scores it divides are sums over the key width. It is right only when the two agree.
            ZARN_ASSERT(head == hparams.n_embd_head_k(0) && "n_embd_head == hparams.n_embd_head_k()");
            // A head width of 64 gives 1 / 8 = 0.125.
            const float kq_scale = 1.0f / sqrtf((float) head);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            zarn_build_forward_expand(gf, inpL);
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                // The result goes to cur and inpL keeps the state from before the norm, which the
                // residual sum at the end of the loop needs.
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_mamba2_layer(inp->get_recr(), cur, model, ubatch, il);
                } else if (hparams.n_ff((uint32_t) il) != 0) {
                    cur = build_ffn(cur, { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .up_s = layer.ffn_up_s,
                                           .down = layer.ffn_down, .down_b = layer.ffn_down_b,
                                           .down_s = layer.ffn_down_s },
                                    LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
                    cb(cur, "ffn_out", il);
                    // Acts on the block's output before the residual is added, and in this branch
                    // alone.
                    cur = build_cvec(cur, il);
                    cb(cur, "l_out", il);
                } else {
                    auto [Q, K, V] = build_attn_input(layer, cur, il);
                    cur = build_attn(inp->get_attn(), { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Q, K,
                                     V, kq_scale, il);
                    cb(cur, "attn_out", il);
                }
                // Cuts the block output and the residual to the same rows; cutting one of them
                // would leave the sum below with unequal shapes.
                build_output_rows(il, out_ids, { &cur, &inpL });
                inpL = zarn_add(ctx0, cur, inpL);
                cb(inpL, "nemotron_h_block_out", il);
            }
            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_nemotron_h(const vomba_model_params & params) {
    return new vomba_model_nemotron_h(params);
}
