// Routed expert decoder over a window pair: per-layer window flags with their own rotary base, per-layer
// head counts, attention sinks, an optional constant scale on the attention output, sigmoid routing
// with a selection bias; trailing next-token-prediction blocks draft from the hidden state it hands out.

#define ZARN_FILE "src/models/mimo2"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "nextn.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Loads hyperparameters and tensors, then builds one of two compute graphs: the main decoder or a
// single draft block, picked by graph type. load_arch_hparams has to run first, because the block
// split, head counts and expert widths it settles are the sizes load_arch_tensors asks for. It
// also settles swa_type from the window flags, and both graphs choose their cache input by that
// field. The graphs share attention and dense_ffn, and both can leave a hidden state in
// t_embd_nextn, taken before the final norm, for the next draft step.
struct vomba_model_mimo2 : public vomba_model_nextn_apart {
    explicit vomba_model_mimo2(const vomba_model_params & params) : vomba_model_nextn_apart(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        // Set on the assumption that some layer has a window; the check after the flags are read
        // takes it back if none has.
        hp.swa_type = VOMBA_SWA_TYPE_STANDARD;
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        // The default goes in first and the key is optional, so a file without it keeps 10000 for
        // the window layers.
        hp.freq_base_swa = 10000.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
        // the flags themselves, one per block or one for all
        ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer_all, true);
        // A missing key or a plain 1.0 leaves the field as it was. attention() reads zero in that
        // field as no scaling, so those files get no extra scale node.
        float value_scale = 1.0f;
        if (ml.get_key(LLM_KV_ATTENTION_VALUE_SCALE, value_scale, false) && value_scale != 1.0f) {
            hp.f_attn_value_scale = value_scale;
        }
        // Read before the first use of hp.n_layer(), which counts the main blocks without the
        // trailing ones. With 49 blocks in all and 1 trailing, n_layer() is 48 and block 48 is the
        // draft block.
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // Equality is refused too, since it would leave a decoder with no main block.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("hparams.n_layer_nextn < hparams.n_layer_all: n_layer_nextn must be < n_layer_impl");
        }
        // Needs the flags read above. Both graphs test swa_type to pick the cache input, so this
        // one assignment switches them together.
        if (!hp.is_swa_any()) {
            // no window layer: the plain cache
            hp.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        type = llm_size_by_layers(hp.n_layer(), { { 48, LLM_TYPE_310B_A15B } });
        // head counts differ by layer; each layer's must group evenly (refused here, not in the first graph)
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            // The zero tests stand before the modulo, so a KV count of zero raises this error
            // instead of dividing by zero. 64 heads over 8 KV heads pass with groups of 8; 64 over
            // 6 leave a remainder of 4 and are refused.
            if (hp.n_head(il) == 0 || hp.n_head_kv(il) == 0 || hp.n_head(il) % hp.n_head_kv(il) != 0) {
                throw std::runtime_error(vomba_format("invalid head counts of layer %u: %u heads over %u KV heads", il,
                                                      hp.n_head(il), hp.n_head_kv(il)));
            }
        }
        // Rotation turns pairs of values inside one head, so the count must be even, above zero
        // and no wider than the head. A head of 128 may rotate 42 values, but not 43 or 130.
        if (hp.n_rot(0) == 0 || hp.n_rot(0) > hp.n_embd_head_k(0) || hp.n_rot(0) % 2 != 0) {
            throw std::runtime_error(vomba_format("invalid n_rot: %u for heads of %u", hp.n_rot(0), hp.n_embd_head_k(0)));
        }
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // The feed-forward width is that of layer 0 for every block, as are the head widths below;
        // what varies in the loop is the number of heads.
        const int64_t n_embd = hp.n_embd, n_expert = hp.n_expert, n_ff = hp.n_ff(0), n_ff_exp = hp.n_ff_exp;
        const int64_t d_k = hp.n_embd_head_k(0), d_v = hp.n_embd_head_v(0);
        const int64_t n_vocab = vocab.n_tokens();
        const uint32_t n_main = hp.n_layer();
        int head_flags = 0;
        // One tensor of the first trailing block stands for the whole set. If the file lacks it,
        // the draft tensors become optional and the main decoder can still load; if it is present,
        // a missing required draft tensor is an error.
        if (hp.n_layer_nextn > 0 &&
            ml.get_tensor_meta(("blk." + std::to_string(n_main) + ".nextn.eh_proj.weight").c_str()) == nullptr) {
            head_flags |= TENSOR_NOT_REQUIRED;
        }
        // Joined to the flag above by OR, so both conditions can hold at once. Main blocks are
        // untouched, as they are created with flag 0.
        if (!ml.load_mtp) {
            head_flags |= TENSOR_UNUSED;
        }
        llm_dense_global_tensors(*this, false);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const bool head = il >= n_main;
            const int f = head ? head_flags : 0;
            // Worked out inside the loop because head counts differ: 64 heads of 128 need a Q row
            // of 8192, a layer with 32 heads one of 4096.
            const int64_t n_q = hp.n_head(il) * d_k;
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hp.n_head(il) * d_v, n_embd }, f);
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            // One value per head of this layer. When the file has none the pointer is null, and
            // attention() hands that null on to build_attn.
            layer.attn_sinks  = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { hp.n_head(il) }, f | TENSOR_NOT_REQUIRED);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
            // Dense and routed tensors are both optional because a layer carries one kind or the
            // other. The main graph later decides by whether ffn_gate_inp was found.
            layer.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, f | TENSOR_NOT_REQUIRED);
            layer.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, f | TENSOR_NOT_REQUIRED);
            layer.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f | TENSOR_NOT_REQUIRED);
            layer.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert },
                                               f | TENSOR_NOT_REQUIRED);
            // Each stack holds one matrix per expert along its last dimension, so the stacks are
            // requested when the model has experts at all.
            if (n_expert > 0) {
                layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert },
                                                    f | TENSOR_NOT_REQUIRED);
                layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert },
                                                    f | TENSOR_NOT_REQUIRED);
                layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert },
                                                    f | TENSOR_NOT_REQUIRED);
                layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert },
                                                      f | TENSOR_NOT_REQUIRED);
            }
            if (head) {
                // The token embedding and the hidden state enter side by side, hence the doubled
                // input: with n_embd 4096 the matrix maps 8192 values to 4096.
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab },
                                                         f | TENSOR_NOT_REQUIRED);
                // Optional, as are the norms below. graph_mtp falls back to the main decoder's
                // output matrix and norm when a trailing block brings none of its own.
                layer.nextn_shared_head_head = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i),
                                                             { n_embd, n_vocab }, f | TENSOR_NOT_REQUIRED);
                layer.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd },
                                                             f | TENSOR_NOT_REQUIRED);
                layer.layer_out_norm = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd },
                                                     f | TENSOR_NOT_REQUIRED);
            }
        }
    }

    // Q and K rotated with the layer's rotary values, the attention with its sinks, the constant
    // output scale.
    template <typename ctx_t, typename inp_attn_t>
    static zarn_tensor * attention(ctx_t & g, const vomba_model & model, const vomba_layer & layer, zarn_tensor * cur,
                                   zarn_tensor * inp_pos, inp_attn_t * inp_attn, int il, const char * prefix) {
        const vomba_hparams & hp = g.hparams;
        const std::string p(prefix);
        const int64_t head = hp.n_embd_head_k(0);
        // Asked for per layer, since window layers turn with their own base. Q and K below must
        // get the same fb and fs, or the angle between them would no longer stand for their
        // distance.
        const float fb = model.get_rope_freq_base(g.cparams.rope_freq_base, il);
        const float fs = model.get_rope_freq_scale(g.cparams.rope_freq_scale, il);
        auto [Q, K, V] = g.build_qkv(layer, cur, head, hp.n_head((uint32_t) il), hp.n_head_kv((uint32_t) il), il);
        Q = zarn_rope_ext(g.ctx0, Q, inp_pos, nullptr, (int) g.n_rot, ZARN_ROPE_TYPE_NEOX, g.n_ctx_orig, fb, fs,
                          g.ext_factor, g.attn_factor, g.beta_fast, g.beta_slow);
        K = zarn_rope_ext(g.ctx0, K, inp_pos, nullptr, (int) g.n_rot, ZARN_ROPE_TYPE_NEOX, g.n_ctx_orig, fb, fs,
                          g.ext_factor, g.attn_factor, g.beta_fast, g.beta_slow);
        g.cb(Q, (p + "Qcur").c_str(), il);
        g.cb(K, (p + "Kcur").c_str(), il);
        g.cb(V, (p + "Vcur").c_str(), il);
        // The usual scaled dot-product factor; a head width of 64 gives 1/8.
        const float kq_scale = 1.0f / sqrtf((float) head);
        zarn_tensor * a = g.build_attn(inp_attn, { .wo = layer.wo, .wo_s = layer.wo_s, .sinks = layer.attn_sinks }, Q, K,
                                       V, kq_scale, il);
        g.cb(a, (p + "attn_out").c_str(), il);
        // The factor is applied after the output projection, so it weighs the whole attention
        // branch against the residual that the caller adds next. Zero means that no scale was
        // stored.
        if (hp.f_attn_value_scale != 0.0f) {
            a = zarn_scale(g.ctx0, a, hp.f_attn_value_scale);
            g.cb(a, (p + "attn_out_scaled").c_str(), il);
        }
        return a;
    }

    // Serves the main graph's layers without a router and the draft block alike; the context is a
    // template parameter so that either graph can pass itself.
    template <typename ctx_t> static zarn_tensor * dense_ffn(ctx_t & g, const vomba_layer & layer, zarn_tensor * cur, int il) {
        return g.build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // The two input types are unrelated to build(), which is a template, so the choice is
            // made once here and the layer code exists in a single version.
            if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
                build(model, build_attn_inp_kv_iswa());
            } else {
                build(model, build_attn_inp_kv());
            }
        }

        template <typename inp_attn_t> void build(const vomba_model & model, inp_attn_t * inp_attn) {
            zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            // every row runs to the end when the unmasked next-token state is asked for
            const bool all_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

            // inpL is a reference to the running state, so the lambda can shrink the residual in
            // place and leaves the layer's result there for the next layer.
            inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                cur = attention(*this, model, layer, cur, inp_pos, inp_attn, il, "");
                if (!all_rows) {
                    // Both tensors go in together because they are added on the next step and must
                    // keep the same rows.
                    build_output_rows(il, out_ids, { &cur, &inpL });
                }
                zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
                cb(ffn_inp, "ffn_inp", il);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                // The router's presence decides, layer by layer, between experts and the dense
                // block.
                if (layer.ffn_gate_inp != nullptr) {
                    // Sigmoid scores are independent and need not add up to 1, so norm_w asks for
                    // the chosen ones to be normalised: 0.9 and 0.6 become 0.6 and 0.4.
                    cur = build_moe_ffn(cur,
                                        { .gate_inp    = layer.ffn_gate_inp,
                                          .up_exps     = layer.ffn_up_exps,
                                          .gate_exps   = layer.ffn_gate_exps,
                                          .down_exps   = layer.ffn_down_exps,
                                          .exp_probs_b = layer.ffn_exp_probs_b },
                                        { .n_expert = n_expert, .n_expert_used = n_expert_used,
                                          .type_op = LLM_FFN_SILU, .norm_w = true, .w_scale = 0.0f,
                                          .gating_op = VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID },
                                        il);
                    cb(cur, "ffn_moe_out", il);
                } else {
                    cur = dense_ffn(*this, layer, cur, il);
                    cb(cur, "ffn_out", il);
                }
                inpL = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(inpL, "l_out", il);
            });

            // Taken before output_norm, because a draft block applies its own norm to the hidden
            // state.
            if (cparams.embeddings_nextn) {
                cb(inpL, "h_nextn", -1);
                res->t_embd_nextn = inpL;
                zarn_build_forward_expand(gf, inpL);
            }
            // The late cut. With 512 tokens and one output, t_embd_nextn keeps 512 rows while the
            // norm and the output matrix run on a single row.
            if (all_rows) {
                inpL = zarn_get_rows(ctx0, inpL, out_ids);
            }
            zarn_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    // One next-token-prediction block: the normed token embedding beside the normed hidden state,
    // projected, a layer with a dense feed-forward, and the head.
    struct graph_mtp : public llm_graph_context {
        // Checks the block's tensors first, then builds input, projection, one layer and head. The
        // checks come before any node that would use a null tensor.
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // refused as an error of the graph build: the context creation or the decode returns it
            auto need = [](bool ok, const char * text) {
                if (!ok) {
                    throw std::runtime_error(text);
                }
            };
            const int il = llm_nextn_block(*this, model, "MIMO2", "MIMO2 MTP block");
            const vomba_layer & layer = model.layers[(size_t) il];
            need(layer.wqkv != nullptr, "MIMO2 MTP requires fused attn_qkv");
            need(layer.ffn_gate != nullptr && layer.ffn_down != nullptr && layer.ffn_up != nullptr,
                 "MIMO2 MTP requires dense FFN tensors");
            // The block's own head norm wins, then its layer output norm, then the main decoder's
            // norm.
            zarn_tensor * head_norm = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm
                                    : layer.layer_out_norm != nullptr       ? layer.layer_out_norm
                                                                             : model.output_norm;
            need(head_norm != nullptr, "MIMO2 MTP missing head norm fallback");
            zarn_tensor * head   = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model.output;
            // Chosen by the same test as head, so that a scale is never paired with the other
            // matrix.
            zarn_tensor * head_s = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head_s : model.output_s;
            need(head != nullptr, "MIMO2 MTP missing LM head fallback");

            const llm_nextn_input in = llm_nextn_build_input(*this, model, layer, il);
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();

            zarn_tensor * x = llm_nextn_project(*this, layer, in, LLM_NORM_RMS, il);

            zarn_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "mtp_attn_norm", il);
            // The two attention inputs have different types, so each arm makes its own call. Only
            // the arm taken creates its input node.
            cur = hparams.swa_type != VOMBA_SWA_TYPE_NONE
                      ? attention(*this, model, layer, cur, inp_pos, build_attn_inp_kv_iswa(), il, "mtp_")
                      : attention(*this, model, layer, cur, inp_pos, build_attn_inp_kv(), il, "mtp_");
            // The residual is the projected pair x, not the hidden state that came in.
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, x);
            cb(ffn_inp, "mtp_ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "mtp_ffn_norm", il);
            cur = dense_ffn(*this, layer, cur, il);
            cb(cur, "mtp_ffn_out", il);
            zarn_tensor * out = zarn_add(ctx0, cur, ffn_inp);
            cb(out, "mtp_post_ffn", il);

            // Rows are cut before the state is handed out, so t_embd_nextn here holds the output
            // rows alone and lines up with the logits row by row.
            out = zarn_get_rows(ctx0, out, out_ids);
            cb(out, "h_nextn", -1);
            res->t_embd_nextn = out;
            cur = build_norm(out, head_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "mtp_shared_head_norm", il);
            zarn_tensor * logits = build_lora_mm(head, cur, head_s);
            cb(logits, "result_output", -1);
            res->t_logits = logits;
            zarn_build_forward_expand(gf, logits);
            // The hidden state is a result in its own right, so it is added to the graph
            // explicitly beside the logits.
            zarn_build_forward_expand(gf, out);
        }
    };

    // Returns a new context that the caller takes over. A missing draft tensor surfaces here as an
    // exception from the graph_mtp constructor.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_mimo2(const vomba_model_params & params) {
    return new vomba_model_mimo2(params);
}
