// "lfm2": each layer a gated short convolution (0 KV heads) or attention with Q/K norms and NeoX
// rotation (windowed in every attention layer when the file gives a window), then a SwiGLU
// feed-forward; the final norm is token_embd_norm. The convolution keeps its
// last inputs per sequence as the recurrent memory's rolling state.

#define ZARN_FILE "src/models/lfm2"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace {

// Loads and runs a decoder that mixes two kinds of layer, told apart by their number of KV heads.
// load_arch_hparams marks the recurrent layers and, with a window, the windowed ones;
// load_arch_tensors and the graph both branch on is_recr, so the marks have to be set before
// either runs. In the graph a normalised input goes through build_shortconv or attention, is added
// back, and then passes the feed-forward. build_shortconv takes its past inputs from the recurrent
// memory and queues the write of the new ones in the same graph.
struct vomba_model_lfm2 : public vomba_model_base {
    explicit vomba_model_lfm2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hparams.n_shortconv_l_cache);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.n_layer_dense_lead = hparams.n_layer();
        // the convolution keeps L - 1 inputs: a width of 1 keeps none and leaves no state to carry
        if (hparams.n_shortconv_l_cache < 2) {
            throw std::runtime_error(vomba_format("invalid short convolution width: %u, must be at least 2",
                                                  hparams.n_shortconv_l_cache));
        }
        // Set before the window block below, which reads the marks back through is_recr. KV head
        // counts of 0, 0, 8 mark the first two layers as recurrent and the third as attention.
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            hparams.recurrent_layers[il] = hparams.n_head_kv(il) == 0;
        }
        // The key is optional: when it is absent or 0, swa_type stays as it was and no layer is
        // marked as windowed.
        uint32_t n_swa = 0;
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false);
        if (n_swa != 0) {
            hparams.n_swa    = n_swa;
            hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
            for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
                // Recurrent layers stay out of the window set, as they have no keys and values to
                // window.
                hparams.swa_layers[il] = !hparams.is_recr(il);
            }
        }
        // The size label follows the feed-forward width of layer 0, not the layer count; an
        // unlisted width only gets the unknown label and does not stop the load here.
        switch (hparams.n_ff(0)) {
            case 2560:  type = LLM_TYPE_230M; break;
            case 4608:  type = LLM_TYPE_350M; break;
            case 6912:  type = LLM_TYPE_700M; break;
            case 8192:  type = LLM_TYPE_1_2B; break;
            case 10752: type = LLM_TYPE_2_6B; break;
            default:    type = LLM_TYPE_UNKNOWN; break;
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // The feed-forward and head widths come from layer 0 and shape every layer, so a file
        // whose layers differ in them does not fit these shapes.
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), hk = hp.n_embd_head_k(0), L = hp.n_shortconv_l_cache;
        const int64_t n_vocab = vocab.n_tokens();
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        if (output == nullptr) {
            // With no separate output tensor the head is tied: the token embedding is requested a
            // second time, flagged as a duplicate.
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // The norms and the feed-forward above are common to both kinds; a recurrent layer
            // adds its three convolution weights and skips the rest, so it has no Q, K, V or
            // attention output weights.
            if (hp.is_recr(il)) {
                // A kernel of L taps for each of the n_embd channels; channels are mixed only by
                // the two projections around it.
                layer.shortconv_conv     = create_tensor(tn(LLM_TENSOR_SHORTCONV_CONV, "weight", i), { L, n_embd }, 0);
                layer.shortconv_in_proj  = create_tensor(tn(LLM_TENSOR_SHORTCONV_IN_PROJ, "weight", i), { n_embd, 3 * n_embd }, 0);
                layer.shortconv_out_proj = create_tensor(tn(LLM_TENSOR_SHORTCONV_OUT_PROJ, "weight", i), { n_embd, n_embd }, 0);
                continue;
            }
            if (hp.n_embd_v_gqa(il) != hp.n_embd_k_gqa(il)) {
                throw std::runtime_error("n_embd_v_gqa == n_embd_k_gqa");
            }
            // One head wide, not n_embd wide: the same norm weights serve every head of the layer.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, 0);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, 0);
            create_tensor_qkv(layer, i, n_embd, n_embd, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), 0);
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        }
    }

    // iswa: the attention layers read a sliding-window pair of caches
    template <bool iswa> struct graph : public llm_graph_context {
        using inp_t = std::conditional_t<iswa, llm_graph_input_mem_hybrid_iswa, llm_graph_input_mem_hybrid>;

        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // The usual scaling of dot products by the root of the head width: a head of 64 gives
            // 1 / 8 = 0.125.
            const float kq_scale = 1.0f / sqrtf((float) head);
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            cb(inpL, "model.embed_tokens", -1);
            zarn_build_forward_expand(gf, inpL);
            // One hybrid input serves both kinds of layer: get_recr hands out its recurrent half,
            // get_attn its attention half. inp_t is just one of the two types, so the branch is
            // settled at compile time with it.
            inp_t * inp = nullptr;
            if constexpr (iswa) {
                inp = build_inp_mem_hybrid_iswa();
            } else {
                inp = build_inp_mem_hybrid();
            }
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "model.layers.{}.operator_norm", il);
                if (hparams.is_recr((uint32_t) il)) {
                    cur = build_shortconv(layer, cur, inp->get_recr(), il);
                } else {
                    auto [Q, K, V] = build_attn_input(layer, cur, il, { .inp_pos = inp_pos });
                    cur = build_attn(inp->get_attn(), { .wo = layer.wo, .wo_s = layer.wo_s }, Q, K, V, kq_scale, il);
                    cb(cur, "model.layers.{}.self_attn.out_proj", il);
                }
                // Both tensors go through the row selection together, because the residual sum
                // that follows needs them to have the same rows.
                build_output_rows(il, out_ids, { &cur, &inpL });
                zarn_tensor * ffn_in = zarn_add(ctx0, inpL, cur);
                cur = build_norm(ffn_in, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "model.layers.{}.ffn_norm", il);
                zarn_tensor * out = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                              LLM_FFN_SILU, LLM_FFN_PAR, il);
                inpL = build_cvec(zarn_add(ctx0, ffn_in, out), il);
                cb(inpL, "l_out", il);
            }
            // Logits are left out when the context is set to give embeddings.
            build_head(model, inpL, { .logits = !cparams.embeddings });
        }

        // b, c and x from one projection; the convolution runs over the stored inputs and b * x
        zarn_tensor * build_shortconv(const vomba_layer & layer, zarn_tensor * cur, llm_graph_input_rs * inp, int il) const {
            const vomba_memory_recurrent_context * rs = inp->mctx;
            const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
            const int64_t L = hparams.n_shortconv_l_cache;
            const uint32_t kv_head = rs->get_head();
            ZARN_ASSERT(n_seqs != 0);
            // The reshapes below treat the batch as a grid of n_seq_tokens by n_seqs, which holds
            // only if every sequence brings the same number of tokens.
            ZARN_ASSERT(ubatch.equal_seqs());
            ZARN_ASSERT(ubatch.n_tokens == n_seq_tokens * n_seqs);
            ZARN_ASSERT(L > 1);

            // 12 tokens from 3 sequences become {n_embd, 4, 3}.
            cur = zarn_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
            zarn_tensor * bcx = build_lora_mm(layer.shortconv_in_proj, cur);
            cb(bcx, "model.layers.{}.conv.in_proj", il);
            const size_t es = zarn_element_size(bcx);
            // Three views into the projection's own memory, n_embd elements apart: with n_embd =
            // 1024, b starts at element 0, c at 1024 and x at 2048 of each token's row.
            zarn_tensor * b = zarn_view_3d(ctx0, bcx, n_embd, n_seq_tokens, n_seqs, bcx->nb[1], bcx->nb[2], 0);
            zarn_tensor * c = zarn_view_3d(ctx0, bcx, n_embd, n_seq_tokens, n_seqs, bcx->nb[1], bcx->nb[2], (size_t) n_embd * es);
            zarn_tensor * x = zarn_view_3d(ctx0, bcx, n_embd, n_seq_tokens, n_seqs, bcx->nb[1], bcx->nb[2],
                                           (size_t) (2 * n_embd) * es);
            // Transposed so that time is the first dimension, as in the stored state; the
            // concatenation below joins along it.
            zarn_tensor * bx = zarn_transpose(ctx0, zarn_mul(ctx0, b, x));

            zarn_tensor * conv_states_all = rs->get_r_l(il);
            zarn_tensor * state = build_rs(inp, conv_states_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
            // Fits only if n_embd_r() equals (L - 1) * n_embd, one rolling state for each
            // sequence.
            state = zarn_reshape_3d(ctx0, state, L - 1, n_embd, n_seqs);

            // The stored inputs go first, so that each row runs from oldest to newest.
            zarn_tensor * conv_in = zarn_concat(ctx0, state, bx, 0);
            // Keeps the last L - 1 columns. With L = 3 and 5 new tokens a row holds 7 and the view
            // starts at 5; with 1 new token it holds 3 and starts at 1, so one old input stays
            // beside the new one.
            zarn_tensor * new_state = zarn_view_3d(ctx0, conv_in, L - 1, n_embd, n_seqs, conv_in->nb[1], conv_in->nb[2],
                                                   (size_t) (conv_in->ne[0] - (L - 1)) * zarn_element_size(conv_in));
            // Nothing later in the graph uses this copy, so it has to be expanded explicitly or it
            // would not run. It fills n_seqs consecutive states starting at cell kv_head.
            zarn_build_forward_expand(gf,
                zarn_cpy(ctx0, new_state,
                         zarn_view_1d(ctx0, conv_states_all, zarn_nelements(new_state),
                                      (size_t) kv_head * (size_t) ((L - 1) * n_embd) * zarn_element_size(conv_states_all))));

            // Each output needs L inputs, so the L - 1 stored ones are used up and one output
            // remains for each new token: 7 - 3 + 1 = 5 in the example above.
            zarn_tensor * conv_out = zarn_ssm_conv(ctx0, conv_in, layer.shortconv_conv);
            cb(conv_out, "model.layers.{}.conv.conv", il);
            // c gates the result by a plain product, with no activation function.
            zarn_tensor * y = zarn_mul(ctx0, c, conv_out);
            y = build_lora_mm(layer.shortconv_out_proj, y);
            cb(y, "model.layers.{}.conv.out_proj", il);
            // Back to one row for each token, the layout the residual sum in the caller expects.
            return zarn_reshape_2d(ctx0, y, y->ne[0], n_seq_tokens * n_seqs);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The cache pair has to match the windows set at load, so the same swa_type picks the
        // graph variant.
        if (hparams.swa_type == VOMBA_SWA_TYPE_STANDARD) {
            return new graph<true>(*this, params);
        }
        return new graph<false>(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_lfm2(const vomba_model_params & params) {
    return new vomba_model_lfm2(params);
}
