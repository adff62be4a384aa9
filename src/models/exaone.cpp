// "exaone": the reference decoder with NeoX rotation and one frequency-factor tensor for every layer.
// "exaone4": no pre-norms (the projections read the residual stream), RMS post-norms after the
// attention and the feed-forward, per-head Q/K norms, and in its 64-layer form an interleaved window
// whose full-attention layers are not rotated.

#define ZARN_FILE "src/models/exaone"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Two decoder models fill shared hyperparameters and per-layer tensor tables from a model file,
// then build compute graphs from them. The order matters: load_arch_hparams settles layer counts,
// head sizes and the window, load_arch_tensors turns those into shapes, and build_arch_graph reads
// both. The first model passes its graph to the shared dense decoder with an option set; the
// second assembles its own from shared builder steps. Both classes are local to the file and are
// reached through the factory functions at its end.
struct vomba_model_exaone : public vomba_model_base {
    explicit vomba_model_exaone(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_8B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, {});
        // Each layer gets its own rope_freqs pointer, but only layer 0 asks for the tensor without
        // TENSOR_DUPLICATED. There is one factor per rotated pair of dimensions, so n_rot = 128
        // gives 64 of them. The tensor is optional.
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            // one tensor shared by every layer
            layers[il].rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", (int) il), { hparams.n_rot(0) / 2 },
                                                  TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .rope_factors = true });
    }
};

// hparams.swa_type ties this class together: load_arch_hparams sets it, and both
// arch_layer_rotates and build_arch_graph read it, so rotation and cache variant follow the same
// decision.
struct vomba_model_exaone4 : public vomba_model_base {
    explicit vomba_model_exaone4(const vomba_model_params & params) : vomba_model_base(params) {}

    // With a window, a layer is rotated exactly when it is a windowed one. The second test keeps
    // the forms without a window rotated throughout, since they never set a window pattern.
    bool arch_layer_rotates(int il) const override {
        return hparams.is_swa((uint32_t) il) || hparams.swa_type == VOMBA_SWA_TYPE_NONE;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // decided on the full block count, before the next-token-prediction layers are known
        if (hparams.n_layer() == 64) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            hparams.n_swa    = 4096;
            uint32_t pattern = 4;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false);
            hparams.set_swa_pattern(pattern, false);
            // The training base and scale are the fallback for windowed layers and must be set
            // before the optional read below, which would otherwise be overwritten. Only the base
            // has a key here; the scale stays at the training value.
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        }
        // Read for every layer count, so it can replace the 4096 above. On its own it does not
        // turn windowing on: that depends on swa_type.
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hparams.n_layer_nextn, false);
        // a load error: the layer count without these layers must not wrap
        if (hparams.n_layer_nextn >= hparams.n_layer_all) {
            throw std::runtime_error(vomba_format("n_layer_nextn (%u) must be < n_layer (%u)", hparams.n_layer_nextn,
                                                  hparams.n_layer_all));
        }
        // n_layer() now leaves out the next-token-prediction layers: 64 blocks with one such layer
        // are looked up as 63, although the window was chosen on 64.
        type = llm_size_by_layers(hparams.n_layer(), { { 30, LLM_TYPE_1_2B }, { 64, LLM_TYPE_32B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd      = hp.n_embd;
        // Layer 0 supplies the head and feed-forward sizes for all layers, so a file whose sizes
        // vary by layer does not fit these shapes.
        const int64_t n_embd_head = hp.n_embd_head_k(0);
        const int64_t n_ff        = hp.n_ff(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // the next-token-prediction layers take no part: their weights are never created
            const int f = il < hp.n_layer() ? 0 : TENSOR_UNUSED;
            create_tensor_qkv(layer, i, n_embd, n_embd_head * hp.n_head(0), hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            // The square shape assumes that head size times head count equals n_embd, for example
            // 32 heads of 128 for 4096.
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, f);
            if (il < hp.n_layer()) {
                // one tensor shared by every layer
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", (int) il), { hp.n_rot(0) / 2 },
                                                 TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
            }
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, f);
            layer.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { n_embd_head }, f);
            layer.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { n_embd_head }, f);
            layer.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f);
            layer.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
            layer.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f);
            layer.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, f);
            // From here on il is at least n_layer(), so f is TENSOR_UNUSED for each tensor below.
            if (il < hp.n_layer()) {
                continue;
            }
            layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
            layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
            layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
            layer.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd },
                                                         f | TENSOR_NOT_REQUIRED);
        }
    }

    // iswa: the window variant over the pair of caches
    template <bool iswa>
    struct graph : public llm_graph_context {
        // Building happens entirely in the constructor. iswa must match the memory in use, because
        // it selects the attention input type that build_attn receives.
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs<std::conditional_t<iswa, llm_graph_input_attn_kv_iswa, llm_graph_input_attn_kv>>(
                model.tok_embd);

            // The callback's inpL parameter shadows the outer variable, which has no value until
            // this call returns. Each layer writes its result through that reference, and it
            // becomes the next layer's input.
            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                // A null position input is how a layer skips rotation; its Q and K then carry no
                // position.
                const bool use_rope = model.arch_layer_rotates(il);
                zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);

                // the layer's own base and scale, as the cache's position shift rotates its keys
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, inpL, il,
                                                           { .inp_pos    = use_rope ? in.pos : nullptr,
                                                             .factors    = factors,
                                                             .freq_base  = model.get_rope_freq_base(freq_base, il),
                                                             .freq_scale = model.get_rope_freq_scale(freq_scale, il) });

                zarn_tensor * cur =
                    build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                cb(cur, "attn_out", il);

                // Rows that need no output are dropped only after attention, which still needs the
                // keys and values of all tokens. cur and inpL are cut together because the tail
                // adds them and their row counts must agree.
                build_output_rows(il, in.out_ids, { &cur, &inpL });

                // ffn_norm is off because load_arch_tensors creates no such tensor; post_norms
                // uses the attn_post_norm and ffn_post_norm loaded there. The residual inpL goes
                // in separately, since cur must be normed before it is added.
                inpL = build_ffn_tail(layer, cur, inpL, il, { .ffn_norm = false, .post_norms = true });
            });

            build_head(model, inpL);
        }
    };

    // Only the 64-layer branch of load_arch_hparams sets the standard window, so other forms get
    // the single-cache graph.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        if (hparams.swa_type == VOMBA_SWA_TYPE_STANDARD) {
            return new graph<true>(*this, params);
        }
        return new graph<false>(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_exaone(const vomba_model_params & params) {
    return new vomba_model_exaone(params);
}

// Returns a heap object that the caller owns.
vomba_model * vomba_model_make_exaone4(const vomba_model_params & params) {
    return new vomba_model_exaone4(params);
}
