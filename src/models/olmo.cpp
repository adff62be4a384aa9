// "olmo": the reference decoder with layer norms of neither weight nor bias. "olmo2": no norms before
// the blocks, RMS norms over the whole Q and K rows and on both blocks' outputs, optional windows.
// "openelm": per-layer head counts and widths, one fused QKV cut into heads, per-head Q/K norms.

#define ZARN_FILE "src/models/olmo"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Holds three decoders that take the same route: read and check the settings, create the tensors,
// build the graph. The first leaves its graph to the shared dense builder; the other two bring
// their own, made of the common decoder steps. In each, the flags given to the tensor helpers and
// those given to the graph steps describe the same layer and have to change together. Settings
// that would not fit the graph are refused with an exception while loading.
struct vomba_model_olmo : public vomba_model_base {
    explicit vomba_model_olmo(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        // Optional: without the key f_clamp_kqv keeps the value it had.
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 22, LLM_TYPE_1B }, { 32, LLM_TYPE_7B }, { 80, LLM_TYPE_70B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens();
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // A file without an output matrix ties the head to the token embedding, which has the same
        // shape. It is asked for as a duplicate because tok_embd has already claimed that tensor.
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
        // no norm tensors anywhere
        llm_dense_layer_tensors(*this, { .attn_norm = false, .ffn_norm = false });
    }

    // the norms without tensors are plain zero-mean, unit-variance normalisations
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params, { .norm = LLM_NORM });
    }
};

// The sliding window decides most of what varies here. load_arch_hparams sets swa_type from the
// file, build_arch_graph picks the graph by it, and inside the graph is_swa picks the rotation
// settings layer by layer.
struct vomba_model_olmo2 : public vomba_model_base {
    explicit vomba_model_olmo2(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        const bool has_window = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        // A window key holding 0 counts as no window, the same as a missing key.
        if (has_window && hparams.n_swa > 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            // The 4 stands unless the file brings a pattern of its own.
            uint32_t pattern = 4;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false);
            hparams.set_swa_pattern(pattern, false);
            // Must precede the optional read below, which replaces the base only if the file has
            // the key; set afterwards, it would wipe out the file's value.
            hparams.freq_base_swa  = hparams.freq_base_train;
            hparams.freq_scale_swa = 1.0f;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 16, LLM_TYPE_1B }, { 32, LLM_TYPE_7B }, { 40, LLM_TYPE_13B }, { 64, LLM_TYPE_32B } });
        llm_dense_check_heads(hparams, true);
    }

    // window layers rotate with the context's base (and scale 1), not the file's window base
    float get_rope_freq_base(float ctx_rope_freq_base, int) const override { return ctx_rope_freq_base; }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        // The two post norms and the row norms asked for here are the ones the graph applies
        // through post_norms and norm_rows. A flag changed on one side only would leave a step
        // without its weights or weights without a use.
        llm_dense_layer_tensors(*this, { .attn_norm = false, .ffn_norm = false, .post_attention_norm = true,
                                         .qk_norm_rows = true, .post_ffw_norm = true });
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            if (layers[il].wqkv != nullptr) {
                // the graph projects Q, K and V apart: a fused file would leave them empty
                throw std::runtime_error(vomba_format("olmo2 layer %u stores a fused QKV projection; separate "
                                                      "attn_q, attn_k and attn_v weights are required", il));
            }
        }
    }

    // The flag chooses just the type of the attention input, which must be known at compile time.
    // Whether a layer uses the window is decided per layer while the graph is built, so
    // graph<true> can hold both kinds.
    template <bool iswa>
    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs<std::conditional_t<iswa, llm_graph_input_attn_kv_iswa, llm_graph_input_attn_kv>>(
                model.tok_embd);

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                // the projections without the Q/K/V biases a file may hold
                vomba_layer unbiased = layer;
                // Done on a copy because the layer belongs to the model and is const here. The
                // output projection and the feed-forward tail go on reading the original.
                unbiased.bq = unbiased.bk = unbiased.bv = nullptr;

                // no norm before the attention; window layers rotate without YaRN scaling
                const bool window = hparams.is_swa((uint32_t) il);
                // The three rotation settings switch together. If the context's frequency scale is
                // 0.25, a window layer still gets 1, along with the context's base and no_yarn;
                // another layer passes 0, 0 and false.
                auto [Qcur, Kcur, Vcur] = build_attn_input(
                    unbiased, inpL, il,
                    { .inp_pos = in.pos, .norm_rows = true,
                      .freq_base = window ? model.get_rope_freq_base(freq_base, il) : 0.0f,
                      .freq_scale = window ? 1.0f : 0.0f, .no_yarn = window });

                zarn_tensor * cur =
                    build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                // The attention output and its residual lose the same rows, so the tail can still
                // add them.
                build_output_rows(il, in.out_ids, { &cur, &inpL });
                // The attention output arrives here without a norm; the tail takes care of both
                // post norms, which is why it gets the residual as a separate argument.
                inpL = build_ffn_tail(layer, cur, inpL, il, { .ffn_norm = false, .post_norms = true });
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // load_arch_hparams sets either the standard window or none, so these two graphs cover
        // what it can produce.
        if (hparams.swa_type == VOMBA_SWA_TYPE_STANDARD) {
            return new graph<true>(*this, params);
        }
        return new graph<false>(*this, params);
    }
};

// Head counts and feed-forward widths may differ from layer to layer, so the checks run over each
// layer rather than looking at the first alone.
struct vomba_model_openelm : public vomba_model_base {
    explicit vomba_model_openelm(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(),
                                  { { 16, LLM_TYPE_270M }, { 20, LLM_TYPE_450M }, { 28, LLM_TYPE_1B }, { 36, LLM_TYPE_3B } });
        // what the head views rely on, refused here instead of ending the process in the first graph;
        // the rotation may cover part of a head
        if (hparams.n_embd_head_v(0) != hparams.n_embd_head_k(0)) {
            throw std::runtime_error(vomba_format("invalid head sizes: key %u, value %u", hparams.n_embd_head_k(0),
                                                  hparams.n_embd_head_v(0)));
        }
        llm_dense_check_partial_rot(hparams);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            const uint32_t h = hparams.n_head(il), h_kv = hparams.n_head_kv(il);
            // The zero tests stand before the remainder and keep it from dividing by 0. 12 heads
            // over 3 KV heads pass, with 4 heads to each KV head; 16 over 3 leave a remainder of 1
            // and throw.
            if (h == 0 || h_kv == 0 || h % h_kv != 0) {
                throw std::runtime_error(vomba_format("layer %u: invalid head counts: %u heads over %u KV heads", il, h, h_kv));
            }
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // the head is always the token embedding
        llm_gemma_global_tensors(*this, false);
        // Goes with the cut in the graph: 12 heads, 3 KV heads and a head width of 64 make 768
        // values for Q and 192 each for K and V.
        llm_dense_layer_tensors(*this, { .fused_qkv = true, .qk_norm = true });
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // Lets the rotation cover part of a head, matching the partial check made while
            // loading.
            const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                // the layer's own head counts cut its fused projection
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos });

                cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                // From here cur and inpL have equal row counts, which the residual sum in the tail
                // relies on.
                build_output_rows(il, in.out_ids, { &cur, &inpL });
                inpL = build_ffn_tail(layer, cur, inpL, il);
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// The model types sit in an unnamed namespace, so other sources can create them only through
// functions like this one. The caller has to delete the object.
vomba_model * vomba_model_make_olmo(const vomba_model_params & params) {
    return new vomba_model_olmo(params);
}

vomba_model * vomba_model_make_olmo2(const vomba_model_params & params) {
    return new vomba_model_olmo2(params);
}

vomba_model * vomba_model_make_openelm(const vomba_model_params & params) {
    return new vomba_model_openelm(params);
}
