// One graph for "granite", "granitemoe" and "minicpm": the reference decoder with scales on the
// input embedding, both residual branches and the logits, an optional attention scale, a switch that
// turns rotation off, experts with an optional shared expert, and deep-stack slices of a widened
// input embedding added before chosen layers. The three classes differ in their keys only.

#define ZARN_FILE "src/models/granite"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <set>
#include <stdexcept>

namespace {

// Base of the three classes, which share the tensors and the graph and override load_arch_hparams.
// That method must leave a finite, nonzero logit scale and a decided rope_finetuned behind, as the
// graph divides by the first and branches on the second without further checks.
struct vomba_model_granite : public vomba_model_base {
    explicit vomba_model_granite(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void arch_print_info(const char * func) const override {
        VOMBA_LOG_INFO("%s: f_embedding_scale     = %f\n", func, (double) hparams.f_embedding_scale);
        VOMBA_LOG_INFO("%s: f_residual_scale      = %f\n", func, (double) hparams.f_residual_scale);
        VOMBA_LOG_INFO("%s: f_attention_scale     = %f\n", func, (double) hparams.f_attention_scale);
        VOMBA_LOG_INFO("%s: n_ff_shexp            = %d\n", func, (int) hparams.n_ff_shexp);
    }

    // read_scales has to run before read_rest: the latter ends in check_heads, which looks at the
    // logit scale that read_scales fetched.
    void load_arch_hparams(vomba_model_loader & ml) override {
        read_scales(ml);
        if (ml.get_arr(LLM_KV_DEEPSTACK_MAPPING, hparams.deepstack_mapping_arr, false)) {
            // Counts the different slices in use, not the layers that use them: a mapping of -1,
            // 0, 1, 1 gives 2. Negative entries mean that a layer takes no slice, and they are not
            // counted.
            std::set<int32_t> distinct;
            for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
                if (hparams.deepstack_mapping_arr[il] >= 0) {
                    distinct.insert(hparams.deepstack_mapping_arr[il]);
                }
            }
            hparams.n_deepstack_layers = (uint32_t) distinct.size();
            // A second pass is needed because the limit is known only once all layers have been
            // counted. Entries far above the count, such as 7 with two distinct slices, stop the
            // load.
            for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
                if (hparams.deepstack_mapping_arr[il] > (int32_t) hparams.n_deepstack_layers) {
                    throw std::runtime_error("Invalid deepstack index: " + std::to_string(hparams.deepstack_mapping_arr[il]) +
                                             " > " + std::to_string(hparams.n_deepstack_layers));
                }
            }
        }
        read_rest(ml);
    }

    // the norm epsilon and the scales of "granite" and "granitemoe"
    void read_scales(vomba_model_loader & ml) {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // The logit scale is the one scale that must be in the model here, as the call lacks the
        // false of the three below it. minicpm supplies a default instead and so does not use this
        // method.
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
        ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
        ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
        ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
    }

    // the rotation switch, the size class and the shared expert's width
    void read_rest(vomba_model_loader & ml) {
        // An absent key leaves the local at true, so these models rotate unless told not to.
        bool finetuned = true;
        ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
        hparams.rope_finetuned = finetuned;
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_3B }, { 40, LLM_TYPE_3B } });
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        // Comes last in the loading sequence, when the head shapes and the logit scale are both in
        // place.
        check_heads();
    }

    // Shared by all three classes; minicpm calls it directly and the others through read_rest.
    // Unlike the hybrid model, zero is refused here as well as infinity and NaN, because this
    // graph has no fallback for an unset logit scale.
    void check_heads() const {
        llm_dense_check_heads(hparams, true);
        if (hparams.f_logit_scale == 0.0f || !std::isfinite(hparams.f_logit_scale)) {
            // the logits are divided by it
            throw std::runtime_error(vomba_format("invalid logit scale: %g", (double) hparams.f_logit_scale));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd  = hp.n_embd;
        // The total Q width comes from head width times head count and may differ from n_embd,
        // which is why wo is shaped from n_q to n_embd. Like the other widths it is read from
        // layer 0 and applied to each layer.
        const int64_t n_q     = hp.n_embd_head_k(0) * hp.n_head(0);
        const int64_t n_ff    = hp.n_ff(0);
        const int64_t n_exp   = hp.n_expert;
        const int64_t n_shexp = hp.n_ff_shexp;
        const int     opt     = TENSOR_NOT_REQUIRED;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            layer.bo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // one tensor shared by every layer
            const int rope_flags = opt | (il != 0 ? TENSOR_DUPLICATED : 0);
            const int64_t n_rot  = hp.n_rot(0);
            // Models trained with the long-rope scaling carry two factor sets, long and short, in
            // place of the single rope_freqs. The graph does not choose between them itself: it
            // passes the context length per sequence to get_rope_factors. Each set holds one
            // factor per rotated pair, n_rot / 2 in all.
            if (hp.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE) {
                layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", (int) il), { n_rot / 2 }, rope_flags);
                layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", (int) il), { n_rot / 2 }, rope_flags);
            } else {
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", (int) il), { n_rot / 2 }, rope_flags);
            }
            if (n_exp == 0) {
                layer.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
                layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
                layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
                layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
                layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
                // Dense layers end here with ffn_gate_inp unset, which is what build_layer_ffn
                // tests to tell them from routed ones.
                continue;
            }
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            // Of the expert matrices only the gate is optional; the up and down projections and
            // the router must be present.
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_exp }, opt);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_exp }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_exp }, 0);
            // The shared expert has its own width, and its three matrices become required as soon
            // as that width is above zero. The graph tests the same field before it asks for a
            // shared expert.
            if (n_shexp > 0) {
                layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_shexp }, 0);
                layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_shexp, n_embd }, 0);
            }
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // Positions are requested only when rotation is on. build_attention_layer reads in.pos
            // under the same flag, so the two conditions have to change together.
            const auto in = build_decoder_inputs(model.tok_embd, { .pos = hparams.rope_finetuned });

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                const int32_t slice = hparams.deepstack_mapping_arr[(size_t) il];
                // Layer 0 never takes a slice, even when the mapping names one for it; a negative
                // entry skips the layer.
                if (il >= 1 && slice >= 0) {
                    zarn_tensor * embd = res->t_inp_embd;
                    // The widened embedding holds several slices of n_embd values side by side in
                    // each row. The view keeps the full row stride nb[1] but is only n_embd wide,
                    // and starts slice * n_embd elements in: slice 2 with n_embd = 2048 and 4-byte
                    // elements begins at byte 16384. Nothing is copied.
                    zarn_tensor * part = zarn_view_2d(ctx0, embd, n_embd, embd->ne[1], embd->nb[1],
                                                      (size_t) slice * (size_t) n_embd * zarn_element_size(embd));
                    // Added before the attention norm, so the slice reaches both the attention and
                    // the residual path of this layer. It also has to happen ahead of
                    // build_output_rows, while inpL still has a row for each row of the view.
                    inpL = zarn_add(ctx0, inpL, part);
                    cb(inpL, "deepstack_in", il);
                }

                zarn_tensor * cur = build_attn_norm(layer, inpL, il);

                cur = build_attention_layer(cur, in.pos, in.attn, model, in.head, il);

                // cur and inpL are summed in build_layer_ffn, so they must go through the row
                // selection together.
                build_output_rows(il, in.out_ids, { &cur, &inpL });

                cur = build_layer_ffn(cur, inpL, model, il);
                inpL = cur;
            });

            // The stored scale is a divisor: 16 becomes a factor of 0.0625. check_heads has
            // already ruled out zero.
            build_head(model, inpL, { .logit_scale = 1.0f / hparams.f_logit_scale });
        }

        // Does the steps of the attention by hand: project and split into heads, rotate Q and K if
        // wanted, then attend. cur must already be normed. The residual is not added here; the
        // caller passes the result to build_layer_ffn for that.
        zarn_tensor * build_attention_layer(zarn_tensor * cur, zarn_tensor * inp_pos, llm_graph_input_attn_kv * inp_attn,
                                            const vomba_model & model, int64_t n_embd_head, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            auto [Qcur, Kcur, Vcur] = build_qkv(layer, cur, n_embd_head, hparams.n_head((uint32_t) il),
                                                hparams.n_head_kv((uint32_t) il), il);
            // Q and K get the same rotation with the same factors, since their product should
            // depend on relative positions. V carries no position and is left alone. With the
            // switch off, inp_pos is not touched.
            if (hparams.rope_finetuned) {
                zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);
                Qcur = zarn_rope_ext(ctx0, Qcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
                Kcur = zarn_rope_ext(ctx0, Kcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                     freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
            }
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            cb(Vcur, "Vcur", il);
            // Zero means that the model gave no attention scale, and the usual 1 /
            // sqrt(n_embd_head) applies: heads of 64 give 0.125.
            const float kq_scale =
                hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf((float) n_embd_head);
            cur = build_attn(inp_attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                             kq_scale, il);
            cb(cur, "attn_out", il);
            return cur;
        }

        // Takes the bare attention output and the layer input and adds both residuals. For experts
        // the result is x + s * moe(norm(x)) with x = inpL + s * cur, where s is the residual
        // scale; a scale of zero means unset and leaves both branches unscaled.
        zarn_tensor * build_layer_ffn(zarn_tensor * cur, zarn_tensor * inpL, const vomba_model & model, int il) const {
            const vomba_layer & layer = model.layers[(size_t) il];
            const float residual_scale = hparams.f_residual_scale;
            if (layer.ffn_gate_inp == nullptr) {
                return build_ffn_tail(layer, cur, inpL, il, { .residual_scale = residual_scale });
            }
            if (residual_scale != 0.0f) {
                cur = zarn_scale(ctx0, cur, residual_scale);
            }
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);

            // The expert weights also take a scale from hparams, which the hybrid model does not
            // pass. The shared expert is requested only when its width is above zero, the same
            // test that loaded its matrices.
            cur = build_moe_block(layer, cur, il,
                                  { .norm_w = true, .w_scale = hparams.expert_weights_scale,
                                    .shared = hparams.n_ff_shexp > 0 ? LLM_MOE_SHARED_PLAIN : LLM_MOE_SHARED_NONE });
            if (residual_scale != 0.0f) {
                cur = zarn_scale(ctx0, cur, residual_scale);
            }
            cur = zarn_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            return cur;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

// Without the deep-stack mapping.
struct vomba_model_granite_moe : public vomba_model_granite {
    explicit vomba_model_granite_moe(const vomba_model_params & params) : vomba_model_granite(params) {}

    // Same sequence as the base class with the mapping step between the two calls left out, so a
    // mapping key in the model is not read.
    void load_arch_hparams(vomba_model_loader & ml) override {
        read_scales(ml);
        read_rest(ml);
    }
};

// Scales by default from the width and the layer count; always rotated.
struct vomba_model_minicpm : public vomba_model_granite {
    explicit vomba_model_minicpm(const vomba_model_params & params) : vomba_model_granite(params) {}

    // The defaults have to be stored before the optional reads, so that a key in the model
    // overwrites them and an absent key leaves them standing.
    void load_arch_hparams(vomba_model_loader & ml) override {
        hparams.f_embedding_scale = 12.0f;
        // Deeper models scale their residual branches down more: 40 layers give 1.4 / 6.32 = 0.22,
        // while 52 layers give 0.19.
        hparams.f_residual_scale  = 1.4f / sqrtf((float) hparams.n_layer());
        // The width is tested first to avoid a division by zero; a width of 0 yields a scale of 1.
        hparams.f_logit_scale     = hparams.n_embd != 0 ? 256.0f / (float) hparams.n_embd : 1.0f;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
        ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
        // Set without asking the model, so the shared graph builds positions and rotates Q and K
        // for each minicpm model.
        hparams.rope_finetuned = true;
        type = llm_size_by_layers(hparams.n_layer(), { { 52, LLM_TYPE_1B }, { 40, LLM_TYPE_2B } });
        // Called directly because read_rest is not used here; it must follow the optional reads,
        // so that it judges the final logit scale and not the default.
        check_heads();
    }
};

} // namespace

// The three classes are local to this file, so these functions are the way to create them. Each
// returns a new object that the caller owns.
vomba_model * vomba_model_make_granite(const vomba_model_params & params) {
    return new vomba_model_granite(params);
}

vomba_model * vomba_model_make_granite_moe(const vomba_model_params & params) {
    return new vomba_model_granite_moe(params);
}

vomba_model * vomba_model_make_minicpm(const vomba_model_params & params) {
    return new vomba_model_minicpm(params);
}
