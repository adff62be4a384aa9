// Prepares a routed expert decoder in two stages, loading and graph building, which meet in the
// hyperparameters and in the tensor handles of each layer. The loading functions check or settle
// the expert counts, width, gating kind and prediction block count, then create tensors whose
// shapes come from those values, so the values must be in place first. The graph constructor picks
// an attention input type and runs one layer loop for it. That loop chooses the dense or the
// routed feed-forward by whether the layer has a router handle, so the tensor stage decides the
// path each layer takes.
#define ZARN_FILE "src/models/moe"
#include "moe.h"

#include "dense.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// The total is tested before the used count, so a file with both at zero is reported for n_expert.
void llm_moe_check_experts(const vomba_hparams & hp, const char * name) {
    const std::string sfx = name != nullptr ? std::string(" for ") + name : std::string();
    if (hp.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0" + sfx);
    }
    if (hp.n_expert_used == 0) {
        throw std::runtime_error("n_expert_used must be > 0" + sfx);
    }
}

int64_t llm_moe_width(const vomba_hparams & hp) {
    if (hp.n_ff_exp != 0) {
        return hp.n_ff_exp;
    }
    // a file without experts has no used ones either: no division by zero before its check
    return hp.n_expert_used != 0 && hp.n_layer_all > 0 ? hp.n_ff(0) / hp.n_expert_used : 0;
}

vomba_expert_gating_func_type llm_moe_gating(vomba_model_loader & ml, vomba_hparams & hp,
                                             vomba_expert_gating_func_type fallback, bool required) {
    // Starting from NONE lets an absent optional key take the same path as a stored 0: both end in
    // the fallback.
    uint32_t v = VOMBA_EXPERT_GATING_FUNC_TYPE_NONE;
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, v, required);
    // the routed block takes only kinds 1-4: a file's other values would end the first graph build
    if (v > VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
        throw std::runtime_error(vomba_format("invalid expert gating function %u, expected 0-4", v));
    }
    // The result goes into the hyperparameters as well as to the caller. With fallback 2, a file
    // value of 0 stores and returns 2, while a file value of 3 wins over the fallback. The
    // fallback itself is not range-checked.
    hp.expert_gating_func = v == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE ? (uint32_t) fallback : v;
    return (vomba_expert_gating_func_type) hp.expert_gating_func;
}

void llm_moe_layer_tensors(vomba_model_base & m, const llm_moe_tensor_options & o) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_expert = hp.n_expert;
    // Without an explicit size, layer 0's key length serves as the head size of every layer; only
    // the head counts vary by layer.
    const int64_t head     = o.head > 0 ? o.head : hp.n_embd_head_k(0);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // each layer's head counts (the same in every layer where the class checks it)
        const int64_t n_q  = head * hp.n_head(il);
        // K and V share this one width. With heads of 128 given in the options, 48 heads and 4 KV
        // heads, n_q is 6144 and n_kv is 512; kv_full would make n_kv 6144 too.
        const int64_t n_kv = o.kv_full ? n_q : o.head > 0 ? head * hp.n_head_kv(il) : hp.n_embd_v_gqa(il);
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        // next-token-prediction blocks: in the file, never run
        const int skip = il >= hp.n_layer() ? vomba_model_base::TENSOR_UNUSED : 0;
        const int64_t n_ff = hp.n_ff(il);
        layer.attn_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, skip);
        if (o.fused_qkv) {
            // One matrix holds Q, K and V side by side: with n_q 6144 and n_kv 512 its output is
            // 6144 + 2 * 512 = 7168 wide.
            layer.wqkv = m.create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_q + 2 * n_kv }, skip);
        } else {
            m.create_tensor_qkv(layer, i, n_embd, n_q, n_kv, n_kv, skip);
        }
        layer.wo = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, skip);
        if (o.attn_out_bias) {
            layer.bo = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, skip);
        }
        if (o.qk_norm || o.qk_norm_rows) {
            const int f = o.qk_norm_flags | skip;
            // A norm of one head's size is applied after the head split, a row-wide one before it,
            // so the graph's qk_norm_rows has to agree with the shape chosen here. If both options
            // are set, the single-head shape wins.
            layer.attn_q_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { o.qk_norm ? head : n_q }, f);
            layer.attn_k_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { o.qk_norm ? head : n_kv }, f);
        }
        if (o.rope_freqs) {
            // Layer 0 asks for the factors plainly and later layers mark their request as a
            // duplicate, since all share one tensor. There is one factor per rotated pair of
            // values, so n_rot 128 means 64 factors.
            const int f = vomba_model_base::TENSOR_NOT_REQUIRED | (il != 0 ? vomba_model_base::TENSOR_DUPLICATED : 0);
            layer.rope_freqs = m.create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hp.n_rot(0) / 2 }, f);
        }
        if (o.sinks) {
            layer.attn_sinks = m.create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", i), { (int64_t) hp.n_head(0) }, skip);
        }
        layer.ffn_norm = m.create_tensor(tn(o.ffn_norm, "weight", i), { n_embd }, skip);
        if (o.post_norms) {
            layer.attn_post_norm = m.create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, skip);
            layer.ffn_post_norm  = m.create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, skip);
        }
        // Testing the step against 0 first avoids a modulo by zero. With a step of 2, layers 1, 3,
        // 5 and so on are routed; with a step of 1, all are.
        const bool routed = !o.interleave || (hp.n_moe_layer_step != 0 && (il + 1) % hp.n_moe_layer_step == 0);
        // A dense lead overrides the interleaving: with step 2 and a lead of 2, layer 1 is dense
        // and layer 3 is the first routed one. A layer that turns dense here gets no router
        // handle, which is what sends it to the dense feed-forward in the graph.
        if (!routed || il < hp.n_layer_dense_lead || (o.nextn_dense && il >= hp.n_layer())) {
            layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, skip);
            layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, skip);
            layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, skip);
            continue;
        }
        // before the router: a router of no experts is refused for its shape, without the reason
        llm_moe_check_experts(hp, o.name);
        layer.ffn_gate_inp = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, skip);
        // Zero is a valid set of flags, meaning a required tensor, so only a negative value stands
        // for no bias.
        if (o.probs_bias >= 0) {
            layer.ffn_exp_probs_b = m.create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", i), { n_expert }, o.probs_bias | skip);
        }
        // The width is taken as given, not derived here, so the caller must set it for any model
        // with routed layers. The last dimension of the three weights below selects the expert.
        const int64_t f = o.n_ff_exp;
        layer.ffn_gate_exps = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, f, n_expert },
                                              (o.gate_exps_optional ? vomba_model_base::TENSOR_NOT_REQUIRED : 0) | skip);
        layer.ffn_down_exps = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { f, n_embd, n_expert }, skip);
        layer.ffn_up_exps   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, f, n_expert }, skip);
        if (o.biases) {
            layer.ffn_gate_inp_b  = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "bias", i), { n_expert }, skip);
            layer.ffn_gate_exps_b = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "bias", i), { f, n_expert }, skip);
            // The down projection's bias is added to its output, hence n_embd rows, while the gate
            // and up biases have the expert width.
            layer.ffn_down_exps_b = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "bias", i), { n_embd, n_expert }, skip);
            layer.ffn_up_exps_b   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "bias", i), { f, n_expert }, skip);
        }
        if (o.n_ff_shexp > 0) {
            // The shared experts form a single feed-forward of their summed width: two of width
            // 1408 are one of 2816.
            const int64_t s = o.n_ff_shexp;
            if (o.shexp_gate) {
                layer.ffn_gate_inp_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i), { n_embd }, skip);
            }
            layer.ffn_gate_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, s }, skip);
            layer.ffn_down_shexp = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { s, n_embd }, skip);
            layer.ffn_up_shexp   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, s }, skip);
        }
    }
}

void llm_moe_nextn_tensors(vomba_model_base & m, bool output_norm) {
    const LLM_TN  tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd, n_vocab = m.vocab.n_tokens();
    const int     skip = vomba_model_base::TENSOR_UNUSED, opt = vomba_model_base::TENSOR_NOT_REQUIRED;
    // Without prediction blocks the range is empty and nothing is created.
    for (uint32_t il = hp.n_layer(); il < hp.n_layer_all; ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        layer.nextn_eh_proj    = m.create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, skip);
        layer.nextn_embed_tokens = m.create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, skip | opt);
        layer.nextn_enorm      = m.create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, skip);
        layer.nextn_hnorm      = m.create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, skip);
        layer.nextn_shared_head_head = m.create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, skip | opt);
        layer.nextn_shared_head_norm = m.create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, skip | opt);
        if (output_norm) {
            layer.layer_out_norm = m.create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd }, skip);
        }
    }
}

void llm_moe_read_nextn(vomba_model_loader & ml, vomba_hparams & hp) {
    ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
    // At least one ordinary block must remain: 3 prediction blocks out of 4 pass, 4 out of 4 are
    // refused. The total block count has to be known before this call.
    if (hp.n_layer_nextn >= hp.n_layer_all) {
        throw std::runtime_error("n_layer_nextn must be < n_layer_impl");
    }
}

llm_graph_moe::llm_graph_moe(const vomba_model & model, const llm_graph_params & params,
                             const llm_moe_graph_options & o)
    : llm_graph_context(params) {
    // The template argument fixes the type of attention input at compile time; the layer code is
    // the same for both.
    if (o.windows) {
        build_layers<llm_graph_input_attn_kv_iswa>(model, o);
    } else {
        build_layers<llm_graph_input_attn_kv>(model, o);
    }
}

zarn_tensor * llm_graph_moe::build_attn_gate(zarn_tensor * attn, zarn_tensor * gate, llm_moe_attn_gate kind, int il) const {
    // Every kind but the sigmoid takes the softplus branch, so the caller must not come here with
    // NONE. A sigmoid can only shrink a value, while a softplus factor may exceed 1.
    if (kind == LLM_MOE_ATTN_GATE_SIGMOID) {
        gate = zarn_sigmoid(ctx0, gate);
        cb(gate, "attn_gate_sig", il);
    } else {
        gate = zarn_softplus(ctx0, gate);
        cb(gate, "attn_gate_softplus", il);
    }
    const int64_t n_head_l = hparams.n_head((uint32_t) il);
    // With 32 heads, attention rows of 4096 and a gate of 32 columns, the rows are viewed as 128 x
    // 32 per token and the gate as 1 x 32, then the product is flattened to 4096 again. Heads of a
    // single value need no such view, as per head and per value are then the same thing.
    if (gate->ne[0] == n_head_l && attn->ne[0] != n_head_l) {
        // one gate per head, broadcast over the head's values
        const int64_t head = attn->ne[0] / n_head_l;
        zarn_tensor * a = zarn_reshape_3d(ctx0, attn, head, n_head_l, attn->ne[1]);
        zarn_tensor * g = zarn_reshape_3d(ctx0, gate, 1, n_head_l, gate->ne[1]);
        attn = zarn_reshape_2d(ctx0, zarn_mul(ctx0, a, g), head * n_head_l, attn->ne[1]);
    } else {
        attn = zarn_mul(ctx0, attn, gate);
    }
    cb(attn, "attn_gated", il);
    return attn;
}

zarn_tensor * llm_graph_moe::build_chunk_experts(const vomba_layer & layer, zarn_tensor * moe, zarn_tensor * logits,
                                                const llm_moe_block_options & o, int il) const {
    // one chunk expert per group; the block maps the chosen experts onto their groups
    const int64_t n_chunk = n_expert / hparams.n_group_experts;
    // The input is the routed output, not the feed-forward's input, and the router is not run
    // again: its logits come in through probs_in.
    zarn_tensor * adj = build_moe_ffn(moe,
                                      { .up_exps = layer.ffn_up_chexps, .gate_exps = layer.ffn_gate_chexps,
                                        .down_exps = layer.ffn_down_chexps },
                                      { .n_expert = n_chunk, .n_expert_used = std::min(n_expert_used, n_chunk),
                                        .type_op = o.act, .norm_w = o.norm_w, .w_scale = o.w_scale,
                                        .gating_op = o.gating, .probs_in = logits },
                                      il);
    cb(adj, "ffn_adj_moe_out", il);
    zarn_tensor * out = zarn_add(ctx0, moe, zarn_scale(ctx0, adj, hparams.expert_group_scale));
    cb(out, "ffn_final_moe_out", il);
    return out;
}

template <typename inp_attn_t>
void llm_graph_moe::build_layers(const vomba_model & model, const llm_moe_graph_options & o) {
    // the head sizes were checked at load
    const auto in = build_decoder_inputs<inp_attn_t>(model.tok_embd, { .whole_rot = !o.partial_rot });
    // an input no layer reads would be left without a buffer to fill
    bool temp_read = o.attn_temp == LLM_MOE_ATTN_TEMP_ALL;
    for (int il = 0; il < n_layer && o.attn_temp == LLM_MOE_ATTN_TEMP_UNROTATED; ++il) {
        temp_read = temp_read || !model.arch_layer_rotates(il);
    }
    // Stays null when the temperature is meant for unrotated layers and every layer rotates; the
    // layer loop tests for that.
    zarn_tensor * temp = temp_read ? build_inp_attn_scale() : nullptr;
    zarn_tensor * embd = in.embd;
    if (o.embd_scale) {
        // For n_embd 2304 the factor is 48.
        embd = zarn_scale(ctx0, embd, sqrtf((float) n_embd));
        cb(embd, "inp_embd_scaled", -1);
    }

    // The rotation options refer to this array from inside the layer callback, so it has to
    // outlive the loop below.
    int sections[ZARN_MROPE_SECTIONS];
    for (int k = 0; k < ZARN_MROPE_SECTIONS; ++k) {
        sections[k] = hparams.rope_sections[(size_t) k];
    }

    // The callback's inpL is a reference that shadows the outer variable: it arrives as the
    // layer's input and must be set to the layer's output before returning, or the next layer
    // would start from the wrong rows.
    zarn_tensor * inpL = build_decoder_layers(model, embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
        if (o.record_inputs) {
            res->t_layer_inp[(size_t) il] = inpL;
        }
        zarn_tensor * logits = nullptr;
        // Computed from the raw layer input, before its norm. Dense layers have no router, so
        // their logits stay null.
        if (o.router_on_input && layer.ffn_gate_inp != nullptr) {
            logits = build_lora_mm(layer.ffn_gate_inp, inpL);
            cb(logits, "ffn_moe_logits", il);
        }
        zarn_tensor * cur = build_attn_norm(layer, inpL, il, o.norm);

        // the model's answer is the cache shift's too
        const bool rotates = model.arch_layer_rotates(il);
        llm_qk_options qk = { .inp_pos = rotates ? in.pos : nullptr, .norm = LLM_NORM_RMS, .norm_rows = o.qk_norm_rows,
                              .norm_after_rope = o.qk_norm_after_rope };
        if (o.rope_multi) {
            qk.sections = sections;
        }
        if (o.rope_factors) {
            qk.factors = model.get_rope_factors(cparams.n_ctx_seq, il);
        }
        if (o.windows) {
            qk.freq_base  = model.get_rope_freq_base(freq_base, il);
            qk.freq_scale = model.get_rope_freq_scale(freq_scale, il);
            qk.no_yarn    = o.window_no_yarn && hparams.is_swa((uint32_t) il);
            // Comes after the general window settings so that its no_yarn holds even when
            // window_no_yarn is off.
            if (o.window_own_rope && hparams.is_swa((uint32_t) il)) {
                qk.n_rot      = (int32_t) hparams.n_rot((uint32_t) il);
                qk.n_ctx_orig = (int32_t) hparams.n_ctx_train;
                qk.no_yarn    = true;
                qk.no_beta    = true;
            }
        }
        zarn_tensor * gate = nullptr;
        if (o.attn_gate != LLM_MOE_ATTN_GATE_NONE) {
            // The gate is projected now because cur still holds the normalised layer input;
            // further down it is overwritten by the attention output.
            gate = build_lora_mm(layer.wgate, cur);
            cb(gate, "attn_gate_proj", il);
        }
        auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, qk);
        // Has to precede the temperature: normalising Q afterwards would cancel the scale.
        if (o.unit_qk_norm && rotates) {
            Qcur = zarn_rms_norm(ctx0, Qcur, hparams.f_norm_rms_eps);
            cb(Qcur, "Qcur_normed", il);
            Kcur = zarn_rms_norm(ctx0, Kcur, hparams.f_norm_rms_eps);
            cb(Kcur, "Kcur_normed", il);
        }
        // Scaling Q alone scales every Q-K score by the same factor, so K needs no change.
        if (temp != nullptr && (o.attn_temp == LLM_MOE_ATTN_TEMP_ALL || !rotates)) {
            Qcur = zarn_mul(ctx0, Qcur, temp);
            cb(Qcur, "Qcur_attn_temp_scaled", il);
        }
        if (gate == nullptr) {
            cur = build_attn(in.attn,
                             { .wo = layer.wo, .wo_b = o.attn_out_bias ? layer.bo : nullptr, .wo_s = layer.wo_s,
                               .sinks = o.sinks ? layer.attn_sinks : nullptr },
                             Qcur, Kcur, Vcur, in.kq_scale, il);
        } else {
            // No output projection is passed, because the gate must act on the raw attention
            // values. The projection, its scale and its bias are then applied by hand after the
            // gate.
            cur = build_attn(in.attn, { .sinks = o.sinks ? layer.attn_sinks : nullptr }, Qcur, Kcur, Vcur, in.kq_scale, il);
            cb(cur, "attn_out", il);
            cur = build_attn_gate(cur, gate, o.attn_gate, il);
            cur = build_lora_mm(layer.wo, cur, layer.wo_s);
            cb(cur, "attn_o_proj", il);
            if (o.attn_out_bias && layer.bo != nullptr) {
                cur = zarn_add(ctx0, cur, layer.bo);
            }
        }
        if (o.post_norms) {
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
        }
        // The attention output and the layer input are summed next, so both must keep the same
        // rows. Logits made before the attention need the same selection, or they would no longer
        // match the feed-forward's rows one to one.
        build_output_rows(il, in.out_ids, { &cur, &inpL });
        if (logits != nullptr) {
            build_output_rows(il, in.out_ids, { &logits });
        }

        zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
        cb(ffn_inp, o.residual, il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, o.norm, il);
        cb(cur, o.ffn_norm_name, il);

        if (layer.ffn_gate_inp == nullptr) {
            // a dense lead layer
            cur = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            // The routed block and the chunk experts must route by the same logits, so they are
            // computed once here unless the layer input already supplied them.
            if (o.chunk_experts && logits == nullptr) {
                logits = build_lora_mm(layer.ffn_gate_inp, cur);
                cb(logits, "ffn_moe_logits", il);
            }
            cur = build_moe_block(layer, cur, il, o.moe, logits);
            if (o.chunk_experts) {
                cur = build_chunk_experts(layer, cur, logits, o.moe, il);
            }
        }
        cb(cur, "ffn_out", il);
        if (o.post_norms) {
            // Normalises the feed-forward output, chunk experts included, before the residual sum,
            // so the residual itself stays unnormalised.
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
        }

        // The residual added is the sum after attention, not its normalised form. The control
        // vector is applied to the full sum, and any deep-stack rows are added after that.
        cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        if (o.deepstack) {
            cur = build_deepstack(cur, il);
        }
        inpL = cur;
    });

    build_head(model, inpL, { .norm = o.norm });
}
