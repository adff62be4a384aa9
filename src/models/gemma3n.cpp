// Gemma 3 layers over a stack of AltUp slots (predict all from the active one, correct all with its
// innovation), a low-rank Laurel branch beside the attention, per-layer token inputs mixed into the
// other slots, a sparse gate in the first layers, and layers from 20 on that read the caches of
// layers 18 and 19 instead of writing their own.

#define ZARN_FILE "src/models/gemma3n"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// layers below it own a KV cache; the others read the last cache of their kind below it
constexpr int32_t k_n_layer_kv_from_start = 20;
// the 32-bit float nearest 1/sqrt(2)
constexpr float k_inv_sqrt2 = 0.70710677f;

// Loading fills hparams first, since the tensor shapes are derived from them; the nested graph
// then wires the loaded tensors together for one batch. The slots travel through the graph as one
// tensor [n_embd, n_tokens, slots]. Attention and feed-forward work on the active slot alone, and
// the other slots change through prediction, correction and the per-layer input. The helpers after
// the type take the graph context or hparams as arguments, so they do not depend on this struct.
struct vomba_model_gemma3n : public vomba_model_base {
    explicit vomba_model_gemma3n(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.kv_shared_from_start = true;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // The read is optional, so 5 stays when the file has no pattern key. If a period of 5
        // leaves the fifth layer of each group full, layer 18 is windowed and layer 19 full, the
        // pairing that llm_gemma_check_shared_kv demands.
        uint32_t pattern = 5;
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern, false);
        hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        hparams.n_layer_kv_from_start = k_n_layer_kv_from_start;
        hparams.f_attention_scale     = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // as in the other Gemma files, a window of 0 is full attention in every layer, not one that
        // hides every key
        llm_gemma_set_windows(hparams, pattern);
        type = llm_size_by_layers(hparams.n_layer(), { { 30, LLM_TYPE_E2B }, { 35, LLM_TYPE_E4B } });
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);

        // Runs after the windows and n_layer_kv_from_start are set, because it reads both; a
        // mismatch ends the load with an exception.
        llm_gemma_check_shared_kv(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN   tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens();
        const int64_t n_altup = hp.n_altup, n_per_layer = hp.n_embd_altup, n_layer = hp.n_layer();
        // Layer 0's head size, head count and feed-forward width shape the tensors of every layer,
        // so a file whose layers differ in these sizes does not fit.
        const int64_t head = hp.n_embd_head_k(0), n_q = head * hp.n_head(0), n_ff = hp.n_ff(0), r = hp.laurel_rank;

        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // A file without a separate output matrix ties the head to the token embedding: the same
        // tensor is requested here as a duplicate and again below as the real one.
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
        tok_embd             = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        // One n_embd x n_embd matrix for each slot but slot 0. The slot index is the third
        // dimension, so a single batched product handles them together; altup_unembd_proj is laid
        // out the same way for the way back.
        altup_proj           = create_tensor(tn(LLM_TENSOR_ALTUP_PROJ, "weight"), { n_embd, n_embd, n_altup - 1 }, 0);
        altup_unembd_proj    = create_tensor(tn(LLM_TENSOR_ALTUP_UNEMBD_PROJ, "weight"), { n_embd, n_embd, n_altup - 1 }, 0);
        // A token's row holds its vectors for all layers end to end. With n_per_layer 256 and 30
        // layers a row has 7680 values, which llm_gemma_inp_per_layer cuts into 30 vectors.
        per_layer_tok_embd   = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { n_per_layer * n_layer, n_vocab }, 0);
        // placed like layer weights (the name has no layer number): block 0's buffer
        per_layer_model_proj = create_tensor(tn(LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), { n_embd, n_per_layer * n_layer }, 0);
        per_layer_proj_norm  = create_tensor(tn(LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), { n_per_layer }, 0);
        output_norm          = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);

        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // a layer that shares a cache uses only wq, but the file holds all three
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
            layer.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { head }, 0);
            layer.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { head }, 0);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate       = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
            layer.inp_gate       = create_tensor(tn(LLM_TENSOR_INP_GATE, "weight", i), { n_embd, n_per_layer }, 0);
            layer.proj           = create_tensor(tn(LLM_TENSOR_PROJ, "weight", i), { n_per_layer, n_embd }, 0);
            layer.post_norm      = create_tensor(tn(LLM_TENSOR_POST_NORM, "weight", i), { n_embd }, 0);
            layer.altup_correct_coef  = create_tensor(tn(LLM_TENSOR_ALTUP_CORRECT_COEF, "weight", i), { n_altup, n_altup }, 0);
            layer.altup_correct_scale = create_tensor(tn(LLM_TENSOR_ALTUP_CORRECT_SCALE, "weight", i), { n_embd }, 0);
            // Takes the router's n_altup values to n_altup x n_altup mixing coefficients for each
            // token: with 4 slots, 4 values become 16, later reshaped to 4 x 4. The correction
            // needs just one coefficient per slot, hence its smaller matrix above.
            layer.altup_predict_coef  = create_tensor(tn(LLM_TENSOR_ALTUP_PREDICT_COEF, "weight", i), { n_altup, n_altup * n_altup }, 0);
            layer.altup_router        = create_tensor(tn(LLM_TENSOR_ALTUP_ROUTER, "weight", i), { n_embd, n_altup }, 0);
            layer.altup_router_norm   = create_tensor(tn(LLM_TENSOR_ALTUP_ROUTER_NORM, "weight", i), { n_embd }, 0);
            layer.laurel_l            = create_tensor(tn(LLM_TENSOR_LAUREL_L, "weight", i), { n_embd, r }, 0);
            layer.laurel_r            = create_tensor(tn(LLM_TENSOR_LAUREL_R, "weight", i), { r, n_embd }, 0);
            layer.laurel_post_norm    = create_tensor(tn(LLM_TENSOR_LAUREL_POST_NORM, "weight", i), { n_embd }, 0);
        }
    }

    // The constructor builds the whole graph; the const helpers below append nodes and return
    // tensors that are computed when the graph runs. No values exist yet while this code executes,
    // so branches here can depend on hparams, the batch layout and the layer number, but not on
    // activations.
    struct graph : public llm_graph_context {
        const vomba_model & model;
        const int64_t       n_embd_head;
        const int64_t       n_embd_per_layer;
        const int64_t       altup_slot_count;
        const int64_t       altup_active_slot;
        const int           sparse_layer_count      = 10;
        const float         sparsity_std_multiplier = 1.6448533535003662f;

        graph(const vomba_model & model, const llm_graph_params & params)
            : llm_graph_context(params), model(model), n_embd_head(hparams.n_embd_head_k(0)),
              n_embd_per_layer(hparams.n_embd_altup), altup_slot_count(hparams.n_altup),
              altup_active_slot(hparams.altup_active) {
            const int64_t A = altup_slot_count;

            // 1. the embedding, scaled for token ids only
            zarn_tensor * x = build_inp_embd(model.tok_embd);
            // Embeddings handed in directly get a factor of 1, so both kinds of input pass through
            // the same node. For token ids with n_embd 1024 the factor is 32.
            x = zarn_scale(ctx0, x, ubatch.token != nullptr ? sqrtf((float) n_embd) : 1.0f);
            cb(x, "inp_scaled", -1);

            zarn_tensor * inp_pos = build_inp_pos();
            // without windowed layers the plain cache, whose shared layers all read layer 19's
            llm_graph_input_attn_kv_iswa * inp_iswa = hparams.swa_type != VOMBA_SWA_TYPE_NONE ? build_attn_inp_kv_iswa() : nullptr;
            llm_graph_input_attn_kv *      inp_kv   = inp_iswa == nullptr ? build_attn_inp_kv() : nullptr;
            // Exactly one of the two inputs is non-null, and this picks the matching build_attn
            // overload. Null k and v mean that the layer brings queries only.
            auto attend = [&](const vomba_layer & layer, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, int il) {
                const llm_attn_weights w = { .wo = layer.wo, .wo_s = layer.wo_s };
                return inp_iswa != nullptr ? build_attn(inp_iswa, w, q, k, v, hparams.f_attention_scale, il)
                                           : build_attn(inp_kv, w, q, k, v, hparams.f_attention_scale, il);
            };

            zarn_tensor * pl = llm_gemma_inp_per_layer(*this, model, n_embd_per_layer);
            // Expanding now puts the lookup into the graph ahead of the nodes built later.
            zarn_build_forward_expand(gf, pl);
            // Needs x as the plain scaled embedding, before it is stacked into slots. The result
            // is [n_embd_per_layer, n_tokens, n_layer], so the layer number works as a slot index
            // further down.
            pl = llm_gemma_project_per_layer(*this, model, x, pl, n_embd_per_layer);

            // slot 0 the embedding, the other slots its projections at the embedding's magnitude
            zarn_tensor * cur;
            {
                zarn_tensor * m0 = calc_magnitude(x);
                // The product pairs matrix k with slice k of its right operand, so the single
                // embedding slice is repeated to match the A - 1 matrices.
                zarn_tensor * y  = zarn_repeat_4d(ctx0, x, n_embd, n_tokens, A - 1, 1);
                y = zarn_mul_mat(ctx0, model.altup_proj, y);
                zarn_tensor * m1 = calc_magnitude(y);
                // Rescales each projected vector to the length of its token's embedding. With an
                // embedding of length 10 and a projection of length 4, the projection is
                // multiplied by 10 and divided by 4. m0 has one slice and is broadcast over the A
                // - 1 slots.
                y   = zarn_div(ctx0, zarn_mul(ctx0, y, m0), m1);
                cur = zarn_concat(ctx0, x, y, 2);
                cb(cur, "inp_stacked", -1);
            }

            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                const float fb = model.get_rope_freq_base(freq_base, il);
                const float fs = model.get_rope_freq_scale(freq_scale, il);

                // The prediction, not cur, is the base for the rest of the layer: its active slot
                // feeds attention and is the residual, and the full stack is kept for
                // altup_correct.
                zarn_tensor * pred = altup_predict(cur, il);
                zarn_tensor * act  = view_slot(pred, altup_active_slot);
                cb(act, "active_prediction", il);

                zarn_tensor * h = build_norm(act, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(h, "attn_norm", il);
                // Takes the normalized input, the same tensor the attention reads, and not the raw
                // active slot.
                zarn_tensor * lo = laurel(h, il);

                auto rope = [&](zarn_tensor * t) {
                    return zarn_rope_ext(ctx0, t, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, fb, fs, ext_factor,
                                         attn_factor, beta_fast, beta_slow);
                };
                zarn_tensor * a = nullptr;
                if (hparams.has_kv((uint32_t) il)) {
                    zarn_tensor * Qcur = nullptr;
                    zarn_tensor * Kcur = nullptr;
                    zarn_tensor * Vcur = nullptr;
                    std::tie(Qcur, Kcur, Vcur) = build_qkv(layer, h, n_embd_head, n_head, n_head_kv, il);
                    // The norm weight is one head long, so each head's vector is normalized by
                    // itself. This comes before the rotation, which keeps vector lengths and so
                    // does not undo it.
                    Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                    Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                    // Values are normalized without a learned weight, which is why no value norm
                    // is loaded. They are not rotated either, since position enters through
                    // queries and keys.
                    Vcur = zarn_rms_norm(ctx0, Vcur, hparams.f_norm_rms_eps);
                    cb(Qcur, "Qcur_normed", il);
                    cb(Kcur, "Kcur_normed", il);
                    cb(Vcur, "Vcur_normed", il);
                    Qcur = rope(Qcur);
                    Kcur = rope(Kcur);
                    cb(Qcur, "Qcur_pos", il);
                    cb(Kcur, "Kcur_pos", il);
                    a = attend(layer, Qcur, Kcur, Vcur, il);
                } else {
                    // queries only: the keys and values are those of the layer whose cache this one reads
                    zarn_tensor * Qcur = build_lora_mm(layer.wq, h);
                    cb(Qcur, "Qcur", il);
                    Qcur = zarn_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
                    Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                    cb(Qcur, "Qcur_normed", il);
                    // The cached keys were rotated with the source layer's frequency base, and
                    // this query uses its own layer's. The two agree only if both layers are of
                    // the same kind, windowed or full, which is what the check at load time
                    // enforces.
                    Qcur = rope(Qcur);
                    cb(Qcur, "Qcur_pos", il);
                    a = attend(layer, Qcur, nullptr, nullptr, il);
                }
                a = build_norm(a, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(a, "attn_post_norm", il);

                zarn_tensor * g = zarn_add(ctx0, a, act);
                cb(g, "attn_gated", il);
                // Two branches are summed here, so the sum is scaled back. If both have variance 1
                // and are independent, the sum has variance 2, and the factor of about 0.7071
                // brings it back to 1. From here on al is the residual for the feed-forward part.
                zarn_tensor * al = zarn_scale(ctx0, zarn_add(ctx0, g, lo), k_inv_sqrt2);
                cb(al, "attn_laurel", il);

                zarn_tensor * f = build_norm(al, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_norm", il);
                zarn_tensor * up   = build_lora_mm(layer.ffn_up, f);
                zarn_tensor * gate = build_lora_mm(layer.ffn_gate, f);
                // Applies to layers 0 to 9. Entries the cutoff sets to 0 stay 0 through GELU and
                // then cancel the matching entries of up, so those hidden units add nothing to the
                // output.
                if (il < sparse_layer_count) {
                    gate = gaussian_topk(gate);
                }
                zarn_tensor * d = build_lora_mm(layer.ffn_down, zarn_mul(ctx0, zarn_gelu(ctx0, gate), up));
                cb(d, "ffn_out", il);
                d = build_norm(d, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
                cb(d, "ffn_post_norm", il);

                zarn_tensor * o = zarn_add(ctx0, d, al);
                cb(o, "attn_ffw_laurel_gated", il);

                // Hands over the untouched prediction with the layer's result, because the
                // correction is driven by the difference between the two in the active slot.
                zarn_tensor * c = altup_correct(pred, o, il);

                // the per-layer input, gated by the corrected active slot, goes into the other slots
                zarn_tensor * fp = zarn_mul(ctx0, view_slot(c, altup_active_slot), layer.altup_correct_scale);
                fp = zarn_gelu(ctx0, build_lora_mm(layer.inp_gate, fp));
                cb(fp, "first_prediction_gated", il);
                // view_slot serves here to pick a layer: the third dimension of pl is the layer
                // number, so this takes layer il's vector for each token.
                fp = zarn_mul(ctx0, fp, view_slot(pl, il));
                cb(fp, "first_prediction_scaled", il);
                fp = build_lora_mm(layer.proj, fp);
                fp = build_norm(fp, layer.post_norm, nullptr, LLM_NORM_RMS, il);
                cb(fp, "first_prediction_out", il);

                // fp has no slot dimension and is broadcast, so the slots after the first all
                // receive the same addition. Slot 0 passes on exactly as corrected, and joining
                // along dimension 2 restores the slot order.
                cur = zarn_concat(ctx0, view_slot(c, 0), zarn_add(ctx0, view_slots_after_first(c), fp), 2);
                cur = build_cvec(cur, il);
                cb(cur, "l_out", il);
            }

            // back to one vector: the other slots mapped back at the active slot's magnitude, averaged
            zarn_tensor * s;
            {
                // Mirrors the setup of the stack, with the active slot now giving the target
                // length.
                zarn_tensor * m0 = calc_magnitude(view_slot(cur, altup_active_slot));
                zarn_tensor * u  = zarn_mul_mat(ctx0, model.altup_unembd_proj, view_slots_after_first(cur));
                zarn_tensor * m1 = calc_magnitude(u);
                u = zarn_div(ctx0, zarn_mul(ctx0, u, m0), m1);
                cb(u, "altup_unembd", -1);
                s = view_slot(cur, 0);
                // Slice k of u is slot k + 1 of the stack, as slot 0 has no matrix and enters the
                // sum unchanged. With A = 4, three mapped slots and slot 0 are added and the sum
                // is multiplied by 0.25.
                for (int64_t k = 0; k < A - 1; ++k) {
                    s = zarn_add(ctx0, s, view_slot(u, k));
                }
                s = zarn_scale(ctx0, s, 1.0f / (float) A);
                cb(s, "unembd_merged", -1);
            }

            // every token ran through every layer; only the output rows reach the head
            s = zarn_get_rows(ctx0, s, build_inp_out_ids());
            s = build_norm(s, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(s, "result_norm", -1);
            res->t_embd = s;

            zarn_tensor * logits = build_lora_mm(model.output, s, model.output_s);
            const float   cap    = hparams.f_final_logit_softcapping;
            // Squeezes logits smoothly into the range -cap to cap while keeping their order. With
            // a cap of 30, a logit of 3 stays near 2.99, 30 becomes about 22.8, and 300 ends up at
            // about 30. The cap is also a divisor, so it must not be 0.
            logits = zarn_scale(ctx0, zarn_tanh(ctx0, zarn_scale(ctx0, logits, 1.0f / cap)), cap);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
        }

        // slot idx of a stack [n, n_tokens, slots]: [n, n_tokens]
        zarn_tensor * view_slot(zarn_tensor * x, int64_t idx) const {
            ZARN_ASSERT(idx < (int) x->ne[2]);
            // The result shares memory with x and copies nothing. nb[2] is the byte distance
            // between slots, so slot 2 starts at 2 x nb[2]; idx counts from 0 and must not be
            // negative.
            return zarn_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], (size_t) idx * x->nb[2]);
        }

        // Skips one slot by starting at nb[2], again without a copy. The cut is fixed after slot 0
        // and does not look at altup_active_slot. The stack needs at least two slots for the view
        // to hold anything.
        zarn_tensor * view_slots_after_first(zarn_tensor * x) const {
            return zarn_view_3d(ctx0, x, x->ne[0], x->ne[1], x->ne[2] - 1, x->nb[1], x->nb[2], x->nb[2]);
        }

        // Euclidean length of each vector along the first dimension, which shrinks to 1 so that
        // the result broadcasts against the vectors it came from. The vector (3, 4) gives 5.
        zarn_tensor * calc_magnitude(zarn_tensor * x) const {
            return zarn_sqrt(ctx0, zarn_sum_rows(ctx0, zarn_sqr(ctx0, x)));
        }

        // Turns a [n_embd, n_tokens] slot into n_altup values per token, each between -1 and 1
        // through tanh. Dividing by n_embd offsets the sum over n_embd entries in the product,
        // which would otherwise push tanh towards its limits. Prediction feeds it the active slot
        // before the layer, correction the layer's result, with the same weights.
        zarn_tensor * altup_compute_router_modalities(zarn_tensor * x, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            zarn_tensor * m = build_norm(x, layer.altup_router_norm, nullptr, LLM_NORM_RMS, il);
            m = zarn_scale(ctx0, m, 1.0f / (float) n_embd);
            return zarn_tanh(ctx0, zarn_mul_mat(ctx0, layer.altup_router, m));
        }

        // Mixes the slots with coefficients that depend on the token: the router reads the active
        // slot, and its output is expanded into one A x A matrix per token. Input and output have
        // the same shape [n_embd, n_tokens, A].
        zarn_tensor * altup_predict(zarn_tensor * cur, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            const int64_t A = altup_slot_count;
            zarn_tensor * mod = altup_compute_router_modalities(view_slot(cur, altup_active_slot), il);
            cb(mod, "modalities", il);
            zarn_tensor * coefs = build_lora_mm(layer.altup_predict_coef, mod);
            cb(coefs, "all_coefs", il);
            coefs = zarn_reshape_3d(ctx0, coefs, A, A, n_tokens);
            // predicted slot j = slot j + sum over k of coef(k, j) x slot k
            zarn_tensor * xp = zarn_cont(ctx0, zarn_permute(ctx0, cur, 1, 2, 0, 3));
            // xp is [A, n_embd, n_tokens], so the product sums over slots for each embedding entry
            // and token. If two slots hold 10 and 20 at some entry and the coefficients for slot 0
            // are 0.1 and 0.2, the sum is 5, and adding the old value below gives 15.
            zarn_tensor * p  = zarn_mul_mat(ctx0, xp, coefs);
            // The product came out as [n_embd, A, n_tokens]; swapping the last two dimensions
            // brings back the stack layout needed for the addition and for view_slot.
            p = zarn_cont(ctx0, zarn_permute(ctx0, p, 0, 2, 1, 3));
            // The coefficients describe a change, so with all of them at 0 the stack passes
            // through unchanged.
            p = zarn_add(ctx0, p, cur);
            cb(p, "predictions", il);
            return p;
        }

        // Spreads what the layer added beyond its prediction over all slots, the active one
        // included. If the active slot was predicted as 5 and the layer produced 7, the innovation
        // is 2; a slot with c_j = 0.5 gains 3, and one with c_j = 0 gains 2. For the active slot,
        // c_j = 0 lands exactly on the layer's result.
        zarn_tensor * altup_correct(zarn_tensor * predictions, zarn_tensor * activated, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            const int64_t A = altup_slot_count;
            zarn_tensor * mod = altup_compute_router_modalities(activated, il);
            cb(mod, "modalities", il);
            zarn_tensor * innovation = zarn_sub(ctx0, activated, view_slot(predictions, altup_active_slot));
            cb(innovation, "innovation", il);
            // corrected slot j = predicted slot j + (1 + c_j) x innovation
            zarn_tensor * c = build_lora_mm(layer.altup_correct_coef, mod);
            // Multiplies by 1 and adds 1, which is the 1 + c_j of the formula.
            c = zarn_scale_bias(ctx0, c, 1.0f, 1.0f);
            cb(c, "all_coefs", il);
            // From [n_altup, n_tokens] to one number per token and slot, with a leading dimension
            // of 1 that broadcasts over the embedding. The transpose only changes strides, so the
            // data is made contiguous for the new shape.
            c = zarn_cont_3d(ctx0, zarn_transpose(ctx0, c), 1, n_tokens, A);
            zarn_tensor * r = zarn_repeat_4d(ctx0, innovation, n_embd, n_tokens, A, 1);
            r = zarn_add(ctx0, zarn_mul(ctx0, r, c), predictions);
            cb(r, "corrected", il);
            return r;
        }

        // the gate's activations above mean + k standard deviations of each row, shifted down by that cutoff
        zarn_tensor * gaussian_topk(zarn_tensor * x) const {
            const int64_t n    = x->ne[0];
            zarn_tensor * mean = zarn_mean(ctx0, x);
            zarn_tensor * d    = zarn_sub(ctx0, x, mean);
            // Divides by n - 1, the sample deviation, so a row needs at least two entries. For
            // nine zeros and one 10 the mean is 1, the squared differences sum to 90 and the
            // deviation is about 3.16; the cutoff is then about 6.20, and the 10 leaves as about
            // 3.80 while the zeros stay 0.
            zarn_tensor * std  = zarn_sqrt(ctx0, zarn_scale(ctx0, zarn_sum_rows(ctx0, zarn_sqr(ctx0, d)), 1.0f / (float) (n - 1)));
            zarn_tensor * cutoff = zarn_add(ctx0, zarn_scale(ctx0, std, sparsity_std_multiplier), mean);
            return zarn_relu(ctx0, zarn_sub(ctx0, x, cutoff));
        }

        // Squeezes x to the low rank with laurel_l, widens it again with laurel_r, normalizes, and
        // adds x back. The output therefore already contains its own input when the caller sums it
        // with the attention branch.
        zarn_tensor * laurel(zarn_tensor * x, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            zarn_tensor * t = build_lora_mm(layer.laurel_l, x);
            t = build_lora_mm(layer.laurel_r, t);
            t = build_norm(t, layer.laurel_post_norm, nullptr, LLM_NORM_RMS, il);
            t = zarn_add(ctx0, t, x);
            cb(t, "laurel_out", il);
            return t;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_gemma3n(const vomba_model_params & params) {
    return new vomba_model_gemma3n(params);
}

// Gives the token part of the per-layer inputs as [n_pl, n_layer, n_tokens], or with a last
// dimension of 1 when the batch carries embeddings. The addition in llm_gemma_project_per_layer
// broadcasts that single row over the tokens.
zarn_tensor * llm_gemma_inp_per_layer(const llm_graph_context & g, const vomba_model & model, int64_t n_pl) {
    zarn_context * ctx0 = g.ctx0;
    zarn_tensor *  cur  = nullptr;
    if (g.ubatch.token != nullptr) {
        auto inp = std::make_unique<llm_graph_input_embd>(g.n_embd);
        inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, g.n_tokens);
        zarn_set_input(inp->tokens);
        g.res->t_inp_tokens = inp->tokens;
        cur = zarn_get_rows(ctx0, model.per_layer_tok_embd, inp->tokens);
        cur = zarn_reshape_3d(ctx0, cur, n_pl, g.n_layer, g.n_tokens);
        cur = zarn_scale(ctx0, cur, sqrtf((float) n_pl));
        g.cb(cur, "inp_per_layer_selected", -1);
        // The graph result takes ownership here, so inp is null afterwards and its tokens must be
        // used before this line.
        g.res->add_input(std::move(inp));
    } else {
        // no token ids: token 0's row serves every row
        zarn_tensor * row = zarn_view_1d(ctx0, model.per_layer_tok_embd, n_pl * g.n_layer, 0);
        // A view keeps the type of the stored tensor, which may be quantized, whereas the row
        // lookup in the other branch already yields floats. The cast gives both branches the same
        // type for scaling and adding.
        cur = zarn_cast(ctx0, row, ZARN_TYPE_F32);
        cur = zarn_scale(ctx0, cur, sqrtf((float) n_pl));
        cur = zarn_reshape_3d(ctx0, cur, n_pl, g.n_layer, 1);
        g.cb(cur, "inp_per_layer_multimodal", -1);
    }
    return cur;
}

// Adds a projection of the embedding to the looked-up vectors and returns [n_pl, n_tokens,
// n_layer]. The final copy makes each layer's slice contiguous, as the layers take theirs through
// view_slot.
zarn_tensor * llm_gemma_project_per_layer(const llm_graph_context & g, const vomba_model & model, zarn_tensor * inp_embd,
                                          zarn_tensor * inp_per_layer, int64_t n_pl) {
    zarn_context * ctx0 = g.ctx0;
    zarn_tensor * p = zarn_mul_mat(ctx0, model.per_layer_model_proj, inp_embd);
    // For token ids this cancels the sqrt(n_embd) that the embedding was scaled by.
    p = zarn_scale(ctx0, p, 1.0f / sqrtf((float) g.n_embd));
    p = zarn_reshape_3d(ctx0, p, n_pl, g.n_layer, g.n_tokens);
    p = g.build_norm(p, model.per_layer_proj_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(p, "per_layer_proj", -1);
    // p comes first because it has the full token dimension; inp_per_layer may have a single row
    // and is repeated to fit. The factor again offsets the growth from summing two terms.
    p = zarn_scale(ctx0, zarn_add(ctx0, p, inp_per_layer), k_inv_sqrt2);
    g.cb(p, "inp_per_layer", -1);
    // layer il's slice one matrix
    return zarn_cont(ctx0, zarn_permute(ctx0, p, 0, 2, 1, 3));
}

// Checks that a layer without its own cache borrows from a layer of the same kind, as window and
// rotation base go with the kind. With 20 owning layers, a windowed layer 20 needs layer 18
// windowed, and a full layer 24 needs layer 19 full. The first mismatch throws.
void llm_gemma_check_shared_kv(const vomba_hparams & hp) {
    // Below 2 there is no pair of layers to borrow from, and s - 2 would wrap around in unsigned
    // arithmetic.
    if (hp.n_layer_kv_from_start < 2) {
        return;
    }
    const uint32_t s = (uint32_t) hp.n_layer_kv_from_start;
    for (uint32_t il = s; il < hp.n_layer(); ++il) {
        const bool     swa = hp.is_swa(il);
        const uint32_t src = swa ? s - 2 : s - 1;
        if (hp.is_swa(src) != swa) {
            throw std::runtime_error(vomba_format("layer %u %s but reads the cache of layer %u, which %s", il,
                                                  swa ? "is windowed" : "attends fully", src,
                                                  swa ? "attends fully" : "is windowed"));
        }
    }
}
