// "plamo": attention and feed-forward side by side on one normalised input, both added to the layer
// input. "plamo3": one fused QKV projection with per-layer head counts, per-head Q/K norms, pre- and
// post-norms around both blocks, a fused-halves SwiGLU feed-forward and an optional interleaved window.

#define ZARN_FILE "src/models/plamo"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads two decoders that share a file but little code. The first describes itself through
// options: the dense helpers create its tensors and llm_graph_dense runs it. The second creates
// its layer tensors itself and builds its own attention, because one projection holds queries,
// keys and values and the head counts may differ between layers. Its hyperparameter step settles
// the window type and checks the head counts; the tensor shapes, the views in the graph and the
// choice of graph variant all rest on those results.
struct vomba_model_plamo : public vomba_model_base {
    explicit vomba_model_plamo(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_13B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        // the feed-forward reads the attention's norm: no ffn_norm
        llm_dense_layer_tensors(*this, { .ffn_norm = false });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // parallel_residual matches the loader above: with no ffn_norm created, the feed-forward
        // has to take the attention's normalised input.
        return new llm_graph_dense(*this, params, { .parallel_residual = true });
    }
};

// Keeps one head width for the whole model but lets the number of heads, KV heads and feed-forward
// units vary by layer, so code here has to ask hparams for those three with the layer index.
struct vomba_model_plamo3 : public vomba_model_base {
    explicit vomba_model_plamo3(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        const bool has_window = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        // A missing key and a stored 0 both mean no window, and either leads to the plain graph in
        // build_arch_graph.
        if (has_window && hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
            // The starting value stands in for the pattern, whose read is optional.
            uint32_t pattern = 8;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false);
            hparams.set_swa_pattern(pattern, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_2B } });
        // what the per-layer views rely on, refused here instead of ending the process in the first graph
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            const uint32_t h = hparams.n_head(il), g = hparams.n_head_kv(il);
            // Each KV head serves a whole number of query heads: 32 over 8 gives 4, while 32 over
            // 6 leaves 2 and is refused. The zero tests come first because h % g with g = 0 would
            // divide by zero.
            if (h == 0 || g == 0 || h % g != 0) {
                throw std::runtime_error(vomba_format("layer %u: invalid head counts: %u heads over %u KV heads", il, h, g));
            }
        }
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
        // Head widths come from layer 0 for the whole model; the loop reads just the counts and
        // n_ff per layer.
        const int64_t hk     = hp.n_embd_head_k(0);
        const int64_t hv     = hp.n_embd_head_v(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int     i = (int) il;
            const int64_t h = hp.n_head(il), g = hp.n_head_kv(il), f = hp.n_ff(il);
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // KV heads count twice, once for keys and once for values. With hk = hv = 128, h = 16
            // and g = 4 the width is 4 * 128 + 20 * 128 = 3072. The views in the graph cut this
            // row up, so the two have to change together.
            layer.wqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, g * hv + (g + h) * hk }, 0);
            // One set of hk weights serves all heads of the layer, so its size does not depend on
            // h or g.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, 0);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, 0);
            // Attention returns one value-sized vector per query head, hence hv * h at the input
            // and not hv * g.
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hv * h, n_embd }, 0);
            // the two post-norms are named without a suffix
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, i), { n_embd }, 0);
            layer.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, i), { n_embd }, 0);
            layer.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * f }, 0);
            layer.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { f, n_embd }, 0);
        }
    }

    // iswa: the window variant over the pair of caches
    template <bool iswa>
    struct graph : public llm_graph_context {
        // Builds the whole graph in its constructor. iswa selects the attention input type and
        // where the rotation settings come from; the layer body is otherwise the same for both
        // variants.
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // Both flags drop an assumption that does not hold here: head counts may change
            // between layers, and the rotation may cover part of a head.
            const auto in = build_decoder_inputs<std::conditional_t<iswa, llm_graph_input_attn_kv_iswa, llm_graph_input_attn_kv>>(
                model.tok_embd, { .equal_heads = false, .whole_rot = false });
            const int64_t hk = in.head;
            const int64_t hv = hparams.n_embd_head_v(0);

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                const int64_t h = hparams.n_head((uint32_t) il), g = hparams.n_head_kv((uint32_t) il);
                // With a window, layers may rotate at different bases, as freq_base_swa is read
                // apart from the main base, so base and scale are looked up by layer. Without one,
                // the context's values apply throughout.
                const float base  = iswa ? model.get_rope_freq_base(freq_base, il) : freq_base;
                const float scale = iswa ? model.get_rope_freq_scale(freq_scale, il) : freq_scale;

                zarn_tensor * cur = build_attn_norm(layer, inpL, il);

                zarn_tensor * qkv = build_lora_mm(layer.wqkv, cur);
                cb(qkv, "wqkv", il);
                const size_t es = zarn_element_size(qkv);
                // Each token's row holds all queries, then all keys, then all values. With heads
                // of 128, h = 16 and g = 4, keys start at element 2048 and values at 2560, and the
                // row ends at 3072. Offsets are in bytes, hence es, and the step of nb[1] moves a
                // full row to the next token.
                zarn_tensor * Qcur = zarn_view_3d(ctx0, qkv, hk, h, n_tokens, hk * es, qkv->nb[1], 0);
                zarn_tensor * Kcur = zarn_view_3d(ctx0, qkv, hk, g, n_tokens, hk * es, qkv->nb[1], (size_t) (hk * h) * es);
                zarn_tensor * Vcur =
                    zarn_view_3d(ctx0, qkv, hv, g, n_tokens, hv * es, qkv->nb[1], (size_t) (hk * (h + g)) * es);
                cb(Qcur, "Qcur", il);
                cb(Kcur, "Kcur", il);
                cb(Vcur, "Vcur", il);

                // The norm has to precede the rotation: its weights belong to positions within the
                // head, and the rotation mixes those positions in pairs.
                Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Qcur, "attn_q_norm", il);
                Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(Kcur, "attn_k_norm", il);

                Qcur = zarn_rope_ext(ctx0, Qcur, in.pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, base, scale,
                                     ext_factor, attn_factor, beta_fast, beta_slow);
                Kcur = zarn_rope_ext(ctx0, Kcur, in.pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, base, scale,
                                     ext_factor, attn_factor, beta_fast, beta_slow);

                cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                cb(cur, "attn_out", il);

                // Attention output and residual go through together because they are added later;
                // trimming one alone would leave their row counts unequal.
                build_output_rows(il, in.out_ids, { &cur, &inpL });

                inpL = build_ffn_tail(layer, cur, inpL, il,
                                      { .ffn_op = LLM_FFN_SWIGLU, .ffn_gate = LLM_FFN_SEQ, .post_norms = true });
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // swa_type was settled in load_arch_hparams, so the graph variant follows the loaded model
        // and not the call's parameters.
        if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
            return new graph<true>(*this, params);
        }
        return new graph<false>(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_plamo(const vomba_model_params & params) {
    return new vomba_model_plamo(params);
}

vomba_model * vomba_model_make_plamo3(const vomba_model_params & params) {
    return new vomba_model_plamo3(params);
}
