// Gemma 2 with Q/K norms, a configurable window pattern (plain cache without a window), optional
// logit cap and no score cap; a batch of embeddings is not scaled.

#define ZARN_FILE "src/models/gemma3"
#include "models.h"

#include "dense.h"

#include <cmath>

namespace {

// Settles a windowed or plain attention setup from the model file, loads the matching tensors and
// describes the graph to the shared dense decoder through options. The window decision made while
// loading hyperparameters is final: the graph options read swa_type afterwards, so loading has to
// come first.
struct vomba_model_gemma3 : public vomba_model_base {
    explicit vomba_model_gemma3(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        const bool has_window = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        // A missing key and a stored window of 0 both lead to full attention and the plain cache.
        if (has_window && hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            uint32_t pattern = 6;
            if (!ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false)) {
                pattern = 6;
            }
            // If the key is absent, freq_base_swa keeps the value it already had; it is not set to
            // the training base here.
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
            // Must follow the reads of n_swa and pattern, as it can still cancel the window: a
            // pattern of 1 marks no layer, so swa_type returns to NONE and n_swa to 0.
            llm_gemma_set_windows(hparams, pattern);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        // Zero stands for no cap, which matters because the graph option final_softcap is set in
        // any case.
        hparams.f_final_logit_softcapping = 0.0f;
        ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);

        const uint32_t n_layer = hparams.n_layer();
        type = llm_size_by_layers(n_layer, { { 18, LLM_TYPE_270M }, { 26, LLM_TYPE_1B }, { 32, LLM_TYPE_8B },
                                             { 34, LLM_TYPE_4B }, { 48, LLM_TYPE_12B }, { 62, LLM_TYPE_27B } });
        // The 62-layer form scales by n_embd per head instead of the head width. With n_embd =
        // 5376, 32 heads and a head width of 128, that is 1 / sqrt(168), about 0.077, against
        // 0.088. The division is an integer one.
        hparams.f_attention_scale = n_layer == 62 ? 1.0f / std::sqrt((float) (hparams.n_embd / hparams.n_head(0)))
                                                  : 1.0f / std::sqrt((float) hparams.n_embd_head_k(0));
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd = hparams.n_embd;
        // true takes the path with the model's own output head, where Gemma and Gemma 2 always
        // reuse the token embedding.
        llm_gemma_global_tensors(*this, true);
        // declared by the format, used by no graph here: present ones fail the shape check
        dense_2_out_layers = create_tensor(tn(LLM_TENSOR_DENSE_2, "weight"), { n_embd, (int64_t) hparams.dense_2_feat_out },
                                           TENSOR_NOT_REQUIRED);
        dense_3_out_layers = create_tensor(tn(LLM_TENSOR_DENSE_3, "weight"), { (int64_t) hparams.dense_3_feat_in, n_embd },
                                           TENSOR_NOT_REQUIRED);
        llm_dense_layer_tensors(*this, { .post_attention_norm = true, .qk_norm = true, .post_ffw_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .qk_norm = true, .qk_norm_first = true, .partial_rot = true,
                                     .windows = hparams.swa_type == VOMBA_SWA_TYPE_STANDARD,
                                     .embd_scale = LLM_DENSE_EMBD_TOKENS_SCALED, .scale_q = true, .post_norms = true,
                                     .ffn_op = LLM_FFN_GELU, .final_softcap = true });
    }
};

} // namespace

vomba_model * vomba_model_make_gemma3(const vomba_model_params & params) {
    return new vomba_model_gemma3(params);
}
