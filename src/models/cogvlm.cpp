// The reference decoder with a visual expert: two sets of fused-QKV attention and feed-forward
// weights, the text set for micro-batches of token ids, the image set for micro-batches of input
// embeddings; the rotation uses its fixed frequencies, not the context's.

#define ZARN_FILE "src/models/cogvlm"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Runs one decoder with two weight sets and picks between them per graph, not per token. Loading
// demands both sets in full, so either kind of micro-batch can be built from the same model. The
// layer norms, the output norm and the head are shared, while the fused QKV, the attention output
// and the three feed-forward matrices are doubled. Each layer splits the fused product into views,
// which works only because the head checks at load time make Q, K and V equally wide. Output rows
// are picked once, after the last layer.
struct vomba_model_cogvlm : public vomba_model_base {
    explicit vomba_model_cogvlm(const vomba_model_params & params) : vomba_model_base(params) {}

    // Matches the graph, whose zarn_rope calls take no frequency base or scale.
    bool arch_rope_fixed() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_13B } });
        llm_dense_check_heads(hparams, true);
        // the fused projection holds Q, K and V of n_embd each, one head of K and V per query head
        llm_dense_check_width(hparams);
        // The layer count is tested first so that the head counts of layer 0 are read only when
        // that layer exists.
        if (hparams.n_layer() > 0 && hparams.n_head_kv(0) != hparams.n_head(0)) {
            throw std::runtime_error(vomba_format("invalid heads: %u heads over %u KV heads, expected as many KV heads "
                                                  "as heads", hparams.n_head(0), hparams.n_head_kv(0)));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd = hparams.n_embd, head = hparams.n_embd_head_k(0);
        // For 32 heads of 128 values, n_q is 4096 and the fused projection yields n_qkv = 12288
        // values per token.
        const int64_t n_q = head * hparams.n_head(0), n_qkv = 3 * n_q, n_ff = hparams.n_ff(0);
        const int64_t n_rot = hparams.n_rot(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm       = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.wqkv            = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_qkv }, 0);
            layer.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            // Same shape as the text projection, so the graph can swap one for the other without
            // changing its views. Zero flags make it required.
            layer.vis_attn_qkv    = create_tensor(tn(LLM_TENSOR_VIS_ATTN_QKV, "weight", i), { n_embd, n_qkv }, 0);
            layer.vis_attn_output = create_tensor(tn(LLM_TENSOR_VIS_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            // declared by the format, used by no graph here
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 },
                                             TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            // The image feed-forward mirrors the text one in shape, including the width n_ff.
            layer.vis_gate = create_tensor(tn(LLM_TENSOR_VIS_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.vis_down = create_tensor(tn(LLM_TENSOR_VIS_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.vis_up   = create_tensor(tn(LLM_TENSOR_VIS_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // one weight set for the whole micro-batch: image rows take the visual expert
            const bool image = ubatch.token == nullptr;
            const auto in = build_decoder_inputs(model.tok_embd);

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                // The choice is made by the kind of input, so all rows of a micro-batch go through
                // the same matrices.
                zarn_tensor * w_qkv = image ? layer.vis_attn_qkv : layer.wqkv;
                // Only the text set passes a scale for the output projection; the image set leaves
                // that member at its default.
                const llm_attn_weights aw = image ? llm_attn_weights{ .wo = layer.vis_attn_output }
                                                  : llm_attn_weights{ .wo = layer.wo, .wo_s = layer.wo_s };
                const llm_ffn_weights fw = image ? llm_ffn_weights{ .up = layer.vis_up, .gate = layer.vis_gate, .down = layer.vis_down }
                                                 : llm_ffn_weights{ .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down };

                // Both kinds of input go through the same norm weights; only the projections after
                // it differ.
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                zarn_tensor * qkv = build_lora_mm(w_qkv, cur);
                cb(qkv, "wqkv", il);

                // Bytes of one head, the step between heads inside a row. The fused product is
                // read as 32-bit floats, hence sizeof(float).
                const size_t head_nb = (size_t) in.head * sizeof(float);
                // The three views share the memory of qkv, and nb[1] steps from token to token.
                // With n_embd = 4096 and heads of 128, a head spans 512 bytes, Q starts at byte 0,
                // K at 16384 and V at 32768. An offset of n_embd is right only while the heads
                // fill the width.
                zarn_tensor * Qcur = zarn_view_3d(ctx0, qkv, in.head, n_head, n_tokens, head_nb, qkv->nb[1], 0);
                zarn_tensor * Kcur = zarn_view_3d(ctx0, qkv, in.head, n_head_kv, n_tokens, head_nb, qkv->nb[1],
                                                  (size_t) n_embd * sizeof(float));
                zarn_tensor * Vcur = zarn_view_3d(ctx0, qkv, in.head, n_head_kv, n_tokens, head_nb, qkv->nb[1],
                                                  2 * (size_t) n_embd * sizeof(float));
                // The rotation covers the whole head. V is left as it is, since positions matter
                // only for the Q and K scores.
                Qcur = zarn_rope(ctx0, Qcur, in.pos, (int) in.head, rope_type);
                Kcur = zarn_rope(ctx0, Kcur, in.pos, (int) in.head, rope_type);
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
                cb(Vcur, "Vcur", il);

                zarn_tensor * a = build_attn(in.attn, aw, Qcur, Kcur, Vcur, 1.0f / sqrtf((float) in.head), il);
                cb(a, "attn_out", il);

                // No rows are dropped inside the layers, so both operands keep one row per token
                // of the micro-batch.
                zarn_tensor * ffn_inp = zarn_add(ctx0, a, inpL);
                cb(ffn_inp, "ffn_inp", il);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                // The weights in fw decide between expert and text here; activation and gating are
                // the same for both.
                cur = build_ffn(cur, fw, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cur = zarn_add(ctx0, cur, ffn_inp);
                cb(cur, "ffn_out", il);
                // The control vector is applied to the finished layer output, so the next layer
                // reads the adjusted state.
                inpL = build_cvec(cur, il);
                cb(inpL, "l_out", il);
            });

            // the context reads as many logits rows as the batch asks for outputs: only those rows
            // reach the head
            inpL = zarn_get_rows(ctx0, inpL, in.out_ids);
            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_cogvlm(const vomba_model_params & params) {
    return new vomba_model_cogvlm(params);
}
