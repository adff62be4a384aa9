// A draft model beside a target: Gemma-style layers that compute queries only and attend over the
// target context's cache (window layers over its second-to-last layer, the others over its last),
// fed per token by the target's token embedding and a row of the target's hidden state; it returns
// logits and a new hidden-state row. All its layers are next-token-prediction layers.

#define ZARN_FILE "src/models/gemma4-assistant"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"
#include "../vomba-context.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads query, output and feed-forward weights but no key or value projections, since those come
// from the companion context's cache. Two widths meet here: n_embd is the draft's own, and
// n_embd_inp the width of the target's hidden state. The pre-projection leads from the target's
// width into the draft's and the post-projection leads back.
struct vomba_model_gemma4_assistant : public vomba_model_base {
    explicit vomba_model_gemma4_assistant(const vomba_model_params & params) : vomba_model_base(params) {}

    // no cache of its own: every layer reads the companion's
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.companion_source = true;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // Hidden-state rows enter and leave with the same width, so the output width also sets the
        // input width.
        hparams.n_embd_inp_raw = hparams.n_embd_out();
        hparams.swa_type       = VOMBA_SWA_TYPE_STANDARD;
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, hparams.n_layer_all);
        uint32_t shared_kv = 0;
        ml.get_key(LLM_KV_ATTENTION_SHARED_KV_LAYERS, shared_kv, false);
        hparams.f_attention_scale = 1.0f;
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hparams.n_layer_nextn, false);
        // Tensor loading and the graph both loop over n_layer_nextn, so this equality guarantees
        // that no layer is left out. The key is optional, and a file without it is judged by the
        // value already in hparams.
        if (hparams.n_layer_nextn != hparams.n_layer_all) {
            throw std::runtime_error("hparams.n_layer_nextn == hparams.n_layer_all && \"n_layer_nextn must be == n_layer_impl\"");
        }
        // Set before the optional read so that it holds when the file gives no base for windowed
        // layers.
        hparams.freq_base_swa = 10000.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa);
        hparams.needs_companion = 1;
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const vomba_hparams & hp = hparams;
        // The loader sizes wo from the key head length, while attention output is as wide as the
        // heads' values. Unequal lengths would make wo the wrong shape; windowed layers have their
        // own lengths and get the same check below.
        if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
            throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k == n_embd_head_v");
        }
        if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
            throw std::runtime_error("Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa");
        }
        // Equal widths count as a missing output width, so a draft that is exactly as wide as its
        // target is refused as well.
        if (hp.n_embd == hp.n_embd_out()) {
            throw std::runtime_error("Gemma 4 assistant requires embedding_length_out to carry the target hidden size");
        }
        const LLM_TN tn(arch);
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens(), n_inp = hp.n_embd_inp();
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        create_tensor(tn(LLM_TENSOR_MASKED_EMBD_CENTROIDS, "weight"), {}, TENSOR_NOT_REQUIRED);
        create_tensor(tn(LLM_TENSOR_MASKED_EMBD_ORDERING), {}, TENSOR_NOT_REQUIRED);
        nextn_post_projection = create_tensor(tn(LLM_TENSOR_NEXTN_POST_PROJECTION, "weight"), { n_embd, n_inp }, 0);
        // Set once a full layer has created the frequency tensor. Layer 0 may be windowed, so the
        // layer number cannot tell which request is the first; later full layers ask for a
        // duplicate.
        bool have_freqs = false;
        for (uint32_t il = 0; il < hp.n_layer_nextn; ++il) {
            vomba_layer & layer = layers[il];
            const int     i     = (int) il;
            // Read per layer, since windowed and full layers may have different head sizes.
            const int64_t hd = hp.n_embd_head_k(il), n_q = hd * hp.n_head(il), n_ff = hp.n_ff(il);
            // This tensor belongs to the whole model but is named with block number 0, so it is
            // created once, in the first pass. It is 2 x n_inp wide because the token embedding
            // and the hidden-state row are joined end to end.
            if (il == 0) {
                nextn_pre_projection = create_tensor(tn(LLM_TENSOR_NEXTN_PRE_PROJECTION, "weight", i), { 2 * n_inp, n_embd }, 0);
            }
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_q }, 0);
            layer.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hd }, 0);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
            layer.layer_out_scale = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", i), { 1 }, 0);
            if (!hp.is_swa(il)) {
                // one tensor shared by every full layer
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hd / 2 },
                                                 have_freqs ? TENSOR_DUPLICATED : 0);
                have_freqs = true;
            }
            layer.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // Both the embedding table and the keys and values come from the other context, so
            // nothing can be built without one.
            if (cparams.ctx_other == nullptr) {
                throw std::runtime_error("cparams.ctx_other != nullptr");
            }
            const vomba_model & target = cparams.ctx_other->get_model();
            const int64_t n_inp = hparams.n_embd_inp();

            // every position takes a token and a row of the target's hidden state (the caller gives both)
            auto inp = std::make_unique<llm_graph_input_embd>(n_inp);
            inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens);
            cb(inp->tokens, "inp_tokens", -1);
            zarn_set_input(inp->tokens);
            res->t_inp_tokens = inp->tokens;
            inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_inp, n_tokens);
            cb(inp->embd, "inp_h", -1);
            zarn_set_input(inp->embd);
            res->t_inp_embd = inp->embd;
            // Looks tokens up in the target's table, not the draft's own, whose rows have the
            // draft's width. The draft's table serves as the output head instead.
            zarn_tensor * te = zarn_get_rows(ctx0, target.tok_embd, inp->tokens);
            // Scaled by the target's width, since the row comes from the target: for n_inp 2304
            // the factor is 48.
            te = zarn_scale(ctx0, te, sqrtf((float) n_inp));
            cb(te, "inp_embd_target", -1);
            // Joins along the embedding dimension, token half first, giving [2 x n_inp, n_tokens].
            // The order is fixed by the projection weights, and swapping the halves would keep the
            // shapes valid but give wrong results.
            zarn_tensor * xh = zarn_concat(ctx0, te, inp->embd, 0);
            cb(xh, "inp_xh", -1);
            res->add_input(std::move(inp));

            zarn_tensor * cur = zarn_mul_mat(ctx0, model.nextn_pre_projection, xh);
            cb(cur, "pre_proj", -1);

            auto *        inp_attn    = build_attn_inp_kv_iswa();
            zarn_tensor * inp_pos     = build_inp_pos();
            zarn_tensor * inp_out_ids = build_inp_out_ids();

            const int n_blocks = (int) hparams.n_layer_nextn;
            for (int il = 0; il < n_blocks; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                const bool    swa   = hparams.is_swa((uint32_t) il);
                const int64_t hd    = hparams.n_embd_head_k((uint32_t) il);
                const int64_t heads = hparams.n_head((uint32_t) il);
                const float   fb    = model.get_rope_freq_base(freq_base, il);
                const float   fs    = model.get_rope_freq_scale(freq_scale, il);

                zarn_tensor * h = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(h, "attn_norm", il);
                zarn_tensor * Qcur = build_lora_mm(layer.wq, h);
                Qcur = zarn_reshape_3d(ctx0, Qcur, hd, heads, n_tokens);
                Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                cb(Qcur, "Qcur_normed", il);
                // Windowed layers pass no frequency factors, matching the loader, which creates
                // them for full layers only. The head length may differ by layer, so the rotation
                // size is asked for per layer too.
                Qcur = zarn_rope_ext(ctx0, Qcur, inp_pos, swa ? nullptr : layer.rope_freqs, (int) hparams.n_rot((uint32_t) il),
                                     rope_type, n_ctx_orig, fb, fs, ext_factor, attn_factor, beta_fast, beta_slow);
                cb(Qcur, "Qcur_pos", il);

                // the queries read the mapped target layer's keys and values; nothing is written
                zarn_tensor * a = build_attn(inp_attn, { .wo = layer.wo }, Qcur, nullptr, nullptr, hparams.f_attention_scale, il);
                // In the last layer, rows that need no output are dropped once attention is done,
                // which spares them the feed-forward step. Attention result and residual must be
                // cut by the same ids or the addition below would not line up. With 8 tokens and 1
                // output, both shrink to one row, and so do the logits and the new hidden state.
                if (il == n_blocks - 1) {
                    a   = zarn_get_rows(ctx0, a, inp_out_ids);
                    cur = zarn_get_rows(ctx0, cur, inp_out_ids);
                }
                a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(a, "attn_post_norm", il);
                zarn_tensor * s = zarn_add(ctx0, a, cur);
                cb(s, "attn_out", il);

                zarn_tensor * f = build_norm(s, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_norm", il);
                f = build_ffn(f, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_GELU,
                              LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
                f = build_norm(f, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
                cb(f, "ffn_post_norm", il);

                // The learned scale is a single number and covers the residual as well as the
                // feed-forward output, so it scales all that the next layer receives.
                cur = zarn_mul(ctx0, zarn_add(ctx0, f, s), layer.layer_out_scale);
                cb(cur, "out_scaled", il);
            }

            zarn_tensor * n = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(n, "result_norm", -1);
            zarn_tensor * logits = build_lora_mm(model.output, n);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            // Maps the normalized state back to the target's width, so a row has the same size as
            // one of inp->embd and can be fed in again for a further draft token.
            zarn_tensor * hn = zarn_mul_mat(ctx0, model.nextn_post_projection, n);
            cb(hn, "h_nextn", -1);
            res->t_embd_nextn = hn;
            zarn_build_forward_expand(gf, logits);
            // The logits do not depend on hn, so expanding them alone would leave the projection
            // out of the graph.
            zarn_build_forward_expand(gf, hn);
        }
    };

    bool arch_has_nextn_state() const override { return true; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_gemma4_assistant(const vomba_model_params & params) {
    return new vomba_model_gemma4_assistant(params);
}
