// "command-r": attention and a gated feed-forward side by side on one layer norm without bias, the
// head tied to the token embedding, the logits scaled; per-head Q/K layer norms from 64 layers on,
// before the rotation.
// "cohere2": the same layer with windowed attention in all but every P-th layer, which is unrotated.

#define ZARN_FILE "src/models/command-r"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

namespace {

// The tensors of both: tied head, norms with weights only.
void cohere_tensors(vomba_model_base & m, bool qk_norm) {
    // Both structs below call this from load_arch_tensors, so a shape changed here changes for
    // both architectures.
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd, n_vocab = m.vocab.n_tokens();
    // Sizes are read from layer 0 and used for every layer, so the shapes only hold for a model
    // whose layers all share one head count and one feed-forward width.
    const int64_t n_head = hp.n_head(0), n_head_kv = hp.n_head_kv(0), head = hp.n_embd_head_k(0);
    const int64_t n_gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    m.tok_embd    = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Asks for the embedding's own name a second time, flagged as a duplicate, so the head needs
    // no weight of its own in the file.
    m.output      = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab },
                                    vomba_model_base::TENSOR_DUPLICATED);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        layer.attn_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        if (qk_norm) {
            // One weight per channel and head. K is sized by n_head_kv because it has fewer heads
            // than Q when heads share keys.
            layer.attn_q_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { head, n_head }, 0);
            layer.attn_k_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { head, n_head_kv }, 0);
        }
        m.create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
        // Takes n_embd inputs, so the outputs of all heads together must be n_embd wide.
        layer.wo       = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
    }
}

struct vomba_model_command_r : public vomba_model_base {
    explicit vomba_model_command_r(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // The false makes the key optional: without it f_logit_scale keeps the value it already
        // had.
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 40, LLM_TYPE_35B } });
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    // The layer count alone decides whether the Q/K norms are created: 40 layers gives none, 64
    // gives a pair per layer.
    void load_arch_tensors(vomba_model_loader &) override { cohere_tensors(*this, hparams.n_layer() >= 64); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Designated initialisers must stay in the member order of the options struct, and members
        // left out take their defaults. qk_norm is set for every layer count, also below 64, where
        // cohere_tensors leaves the norm pointers unset.
        return new llm_graph_dense(*this, params,
                                   { .norm = LLM_NORM, .qk_norm = true, .qk_norm_first = true,
                                     .partial_rot = true, .parallel_residual = true,
                                     .qk_norm_type = LLM_NORM, .logit_scale = true });
    }
};

struct vomba_model_cohere2 : public vomba_model_base {
    explicit vomba_model_cohere2(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // only the window layers are rotated
    bool arch_layer_rotates(int il) const override { return hparams.is_swa((uint32_t) il); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        // Used when the file gives no pattern: with 4, a model of 32 layers has 24 window layers
        // and 8 full ones.
        uint32_t pattern = 4;
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false);
        hparams.set_swa_pattern(pattern, false);
        // Has to follow set_swa_pattern, which marks the layers this asks about.
        if (!hparams.is_swa_any()) {
            // a pattern of 1 windows no layer: the plain cache, nothing rotated
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        // Set before the optional read below, so that a file without a window base keeps the
        // training base.
        hparams.freq_base_swa  = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        // Read without the false that makes this key optional in command-r.
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_8B } });
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    // window layers rotate with the context's base and scale, not the file's window base
    float get_rope_freq_base(float ctx_rope_freq_base, int) const override { return ctx_rope_freq_base; }
    // Both overrides ignore the layer index, so a base or scale changed on the context reaches all
    // rotated layers alike.
    float get_rope_freq_scale(float ctx_rope_freq_scale, int) const override { return ctx_rope_freq_scale; }

    // No Q/K norms, whatever the layer count.
    void load_arch_tensors(vomba_model_loader &) override { cohere_tensors(*this, false); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The windows switch follows swa_type as load_arch_hparams left it, so a pattern of 1
        // builds the graph without windows.
        return new llm_graph_dense(*this, params,
                                   { .norm = LLM_NORM, .ffn_scales = true,
                                     .partial_rot = true, .windows = hparams.swa_type != VOMBA_SWA_TYPE_NONE,
                                     .parallel_residual = true, .logit_scale = true });
    }
};

} // namespace

// The structs sit in an unnamed namespace, so other files can create them only through these two
// functions. The caller owns the returned object.
vomba_model * vomba_model_make_command_r(const vomba_model_params & params) {
    return new vomba_model_command_r(params);
}

vomba_model * vomba_model_make_cohere2(const vomba_model_params & params) {
    return new vomba_model_cohere2(params);
}
