// "falcon-h1": every layer runs rotated attention and a Mamba-2 mixer on the same norm and adds them,
// then a dense feed-forward with biases; both memories hold every layer.

#define ZARN_FILE "src/models/falcon-h1"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

// Loads a hybrid decoder and builds its graph, in which attention and a state-space mixer work
// side by side in each layer. The hyperparameters must be read first, since they size the tensors
// and mark the layers as recurrent; the graph then reads the tensors by layer. One hybrid memory
// input serves both branches, handing its attention part to one and its recurrent part to the
// other. Their sum joins the residual stream before the feed-forward, and the result feeds the
// next layer.
struct vomba_model_falcon_h1 : public vomba_model_base {
    explicit vomba_model_falcon_h1(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.hybrid = vomba_memory_traits::HYBRID_EVERY_LAYER;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // Marks every layer recurrent, in step with HYBRID_EVERY_LAYER in memory_traits: the graph
        // asks for recurrent state in each layer, so the two must change together.
        std::fill(hparams.recurrent_layers.begin(), hparams.recurrent_layers.end(), 1u);
        // An exact lookup by layer count, not a ranking: 36 layers mean the 0.5B size while 24
        // mean 1.5B.
        type = llm_size_by_layers(hparams.n_layer(), { { 36, LLM_TYPE_0_5B }, { 24, LLM_TYPE_1_5B },
                                                       { 66, LLM_TYPE_1B },   { 32, LLM_TYPE_3B },
                                                       { 44, LLM_TYPE_7B },   { 72, LLM_TYPE_34B } });
        // The checks come last because the widths they concern are filled in by the reads above.
        llm_mamba_check_widths(hparams, true);
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0);
        const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
        const int64_t n_head = hp.n_head(0), n_head_kv = hp.n_head_kv(0);
        const int     opt = TENSOR_NOT_REQUIRED;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            llm_mamba_layer_tensors(*this, i, true, opt);
            // Q is sized by all heads, K and V by the key-value heads, which may be fewer. With hk
            // = hv = 64, 12 heads and 2 key-value heads, Q is 768 wide and K and V are 128 each.
            create_tensor_qkv(layer, i, n_embd, hk * n_head, n_head_kv * hk, n_head_kv * hv, 0);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hk * n_head, n_embd }, 0);
            layer.bo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // This name is built without a "weight" suffix, unlike the other norms; adding one
            // would look up a different tensor.
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, i), { n_embd }, 0);
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hp.n_rot(0) / 2 },
                                             opt | (il != 0 ? TENSOR_DUPLICATED : 0));
            layer.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            // The three biases are optional one by one; an absent one reaches build_ffn as a null
            // pointer.
            layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
            layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
            layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
        }
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            // The score scale uses the value head width, which presumes that it equals the key
            // head width. A width of 64 gives 1 / 8 = 0.125.
            const int64_t head = hparams.n_embd_head_v(0);
            const float kq_scale = 1.0f / sqrtf((float) head);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                // the file's rope factors and output bias are not part of this layer
                auto [Q, K, V] = build_attn_input(layer, cur, il, { .inp_pos = inp_pos });
                zarn_tensor * attn_out =
                    build_attn(inp->get_attn(), { .wo = layer.wo, .wo_s = layer.wo_s }, Q, K, V, kq_scale, il);
                cb(attn_out, "attn_out", il);

                // Starts again from inpL, not from the attention result, so the mixer runs
                // parallel to attention and neither branch sees the other's output.
                zarn_tensor * ssm_in = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(ssm_in, "ssm_in", il);
                zarn_tensor * ssm_out = build_mamba2_layer(inp->get_recr(), ssm_in, model, ubatch, il);
                cb(ssm_out, "ssm_out", il);

                cur = zarn_add(ctx0, attn_out, ssm_out);
                cb(cur, "layer_out", il);
                // The residual is added once for both branches, after their outputs are summed.
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                // Unneeded rows may go only now: both memories have to take in every token of the
                // batch, also those without an output. One tensor is enough here because the
                // residual is already part of ffn_inp.
                build_output_rows(il, out_ids, { &ffn_inp });
                cb(ffn_inp, "ffn_inp", il);

                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur,
                                { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .gate = layer.ffn_gate,
                                  .gate_b = layer.ffn_gate_b, .down = layer.ffn_down, .down_b = layer.ffn_down_b },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
                // build_cvec gets the full residual sum, so a control vector acts on what the next
                // layer reads.
                cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(cur, "l_out", il);
                inpL = cur;
            }
            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_falcon_h1(const vomba_model_params & params) {
    return new vomba_model_falcon_h1(params);
}
