// Adds to the compute graph the steps that decoder layers share: the attention norm, the
// query/key/value preparation, the feed-forward half with its residual sums, the
// mixture-of-experts block, and the final norm with the logits. The layer builders return the
// tensor the next step consumes, while build_head stores its results in res and expands gf up to
// them. Option structs switch steps on or off, so one body serves differing layer layouts.
// build_deepstack reads res->t_inp_embd, so the input embeddings must be built before it runs.
#define ZARN_FILE "src/vomba-graph-decoder"
#include "vomba-graph.h"

#include "vomba-model.h"

// The decoder kit: the pieces every architecture's layers are made of.

int64_t llm_graph_context::decoder_head_size(const llm_decoder_options & o) const {
    // Layer 0 stands for the whole model here. The two options turn assumptions of the calling
    // architecture into assertions: equal key and value head sizes, and a rotation that covers the
    // full head.
    const int64_t head = hparams.n_embd_head_k(0);
    if (o.equal_heads) {
        ZARN_ASSERT(head == hparams.n_embd_head_v(0));
    }
    if (o.whole_rot) {
        ZARN_ASSERT(head == n_rot);
    }
    return head;
}

void llm_graph_context::build_output_rows(int il, zarn_tensor * out_ids,
                                          std::initializer_list<zarn_tensor **> rows) const {
    // Rows are dropped in the last layer, since earlier layers still need every token as attention
    // context. The list holds pointers to the caller's variables, which are overwritten in place;
    // tensors that are added together later must go through the same call, or their row counts
    // differ.
    if (il != n_layer - 1) {
        return;
    }
    for (zarn_tensor ** t : rows) {
        *t = zarn_get_rows(ctx0, *t, out_ids);
    }
}

llm_ffn_weights llm_layer_ffn_weights(const vomba_layer & layer) {
    return { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .up_s = layer.ffn_up_s,
             .gate = layer.ffn_gate, .gate_b = layer.ffn_gate_b, .gate_s = layer.ffn_gate_s,
             .down = layer.ffn_down, .down_b = layer.ffn_down_b, .down_s = layer.ffn_down_s,
             .act_scales = layer.ffn_act };
}

zarn_tensor * llm_graph_context::build_ffn_tail(const vomba_layer & layer, zarn_tensor * attn_out, zarn_tensor * inpL,
                                                int il, const llm_ffn_tail_options & o) const {
    // Without an attention output the layer input goes straight to the feed-forward part, and no
    // first residual sum is made.
    zarn_tensor * ffn_inp = inpL;
    if (attn_out != nullptr) {
        zarn_tensor * cur = attn_out;
        // The post norm and the residual scale act on the branch before the sum, so inpL itself
        // passes through unchanged. The post norms use RMS whatever o.norm says.
        if (o.post_norms) {
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
        }
        // Zero means "no scaling" here, not "multiply by zero".
        if (o.residual_scale != 0.0f) {
            cur = zarn_scale(ctx0, cur, o.residual_scale);
        }
        ffn_inp = zarn_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
    }

    zarn_tensor * cur = ffn_inp;
    if (o.ffn_norm) {
        cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, o.norm, il);
        cb(cur, "ffn_norm", il);
    }
    cur = build_ffn(cur, llm_layer_ffn_weights(layer), o.ffn_op, o.ffn_gate, il);
    cb(cur, "ffn_out", il);
    if (o.post_norms) {
        cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_post_norm", il);
    }
    if (o.residual_scale != 0.0f) {
        cur = zarn_scale(ctx0, cur, o.residual_scale);
    }

    // The second residual adds ffn_inp as it was before ffn_norm. build_cvec gets the finished
    // sum, so what it does applies to the layer's output and not to one branch.
    cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
    cb(cur, "l_out", il);
    return cur;
}

zarn_tensor * llm_graph_context::build_deepstack(zarn_tensor * cur, int il) const {
    // The cast turns a negative il into a huge number, which also leaves cur unchanged.
    if ((uint32_t) il >= hparams.n_deepstack_layers) {
        return cur;
    }
    // the input rows as the batch gave them, deep-stack blocks included
    zarn_tensor * inp_rows = res->t_inp_embd;
    // If t_inp_embd is a narrowed view, the extra blocks lie outside it, so the new view is taken
    // from the tensor behind it, starting at the old view's own offset.
    zarn_tensor * src  = inp_rows->view_src != nullptr ? inp_rows->view_src : inp_rows;
    // Block 0 of a row is the normal embedding, so layer il reads block il + 1. With n_embd = 4,
    // layer 0 starts 16 bytes into the row and layer 1 at 32. The stride nb[1] still steps over
    // the whole wide row. The view has n_tokens rows, so cur must still hold one row per token.
    const size_t  offs = (inp_rows->view_src != nullptr ? inp_rows->view_offs : 0) +
                        (size_t) (il + 1) * (size_t) n_embd * sizeof(float);
    zarn_tensor * ds = zarn_view_2d(ctx0, src, n_embd, n_tokens, inp_rows->nb[1], offs);
    cur = zarn_add(ctx0, cur, ds);
    cb(cur, "deepstack_out", il);
    return cur;
}

zarn_tensor * llm_graph_context::build_moe_block(const vomba_layer & layer, zarn_tensor * cur, int il,
                                                 const llm_moe_block_options & o, zarn_tensor * logits) const {
    // the shared experts first: the routed block places them beside its own products
    zarn_tensor * sh = nullptr;
    // A layer without shared-expert weights leaves sh null even when the option asks for them, and
    // the routed result is then returned alone.
    if (o.shared != LLM_MOE_SHARED_NONE && layer.ffn_up_shexp != nullptr) {
        sh = build_ffn(cur,
                       { .up = layer.ffn_up_shexp, .up_s = o.scales ? layer.ffn_up_shexp_s : nullptr,
                         .gate = layer.ffn_gate_shexp, .gate_s = o.scales ? layer.ffn_gate_shexp_s : nullptr,
                         .down = layer.ffn_down_shexp, .down_s = o.scales ? layer.ffn_down_shexp_s : nullptr },
                       LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, "ffn_shexp", il);
        // The gate is a sigmoid of the block's input, so it scales the shared output by a factor
        // between 0 and 1 before the sum.
        if (o.shared == LLM_MOE_SHARED_GATED) {
            zarn_tensor * g = build_lora_mm(layer.ffn_gate_inp_shexp, cur);
            cb(g, "ffn_shexp_gate_inp", il);
            g = zarn_sigmoid(ctx0, g);
            cb(g, "ffn_shexp_gate", il);
            sh = zarn_mul(ctx0, sh, g);
            cb(sh, "ffn_shexp_out", il);
        }
    }
    // Biases and scales are passed on just when the options ask for them; a tensor the layer holds
    // is otherwise replaced by null.
    zarn_tensor * moe = build_moe_ffn(cur,
                                      { .gate_inp    = layer.ffn_gate_inp,
                                        .gate_inp_b  = o.biases ? layer.ffn_gate_inp_b : nullptr,
                                        .up_exps     = layer.ffn_up_exps,
                                        .up_exps_b   = o.biases ? layer.ffn_up_exps_b : nullptr,
                                        .up_exps_s   = o.scales ? layer.ffn_up_exps_s : nullptr,
                                        .gate_exps   = layer.ffn_gate_exps,
                                        .gate_exps_b = o.biases ? layer.ffn_gate_exps_b : nullptr,
                                        .gate_exps_s = o.scales ? layer.ffn_gate_exps_s : nullptr,
                                        .down_exps   = layer.ffn_down_exps,
                                        .down_exps_b = o.biases ? layer.ffn_down_exps_b : nullptr,
                                        .down_exps_s = o.scales ? layer.ffn_down_exps_s : nullptr,
                                        .gate_up_exps = layer.ffn_gate_up_exps,
                                        .exp_probs_b = o.probs_bias ? layer.ffn_exp_probs_b : nullptr },
                                      { .n_expert = n_expert, .n_expert_used = n_expert_used, .type_op = o.act,
                                        .norm_w = o.norm_w, .w_scale = o.w_scale, .gating_op = o.gating,
                                        .probs_in = logits, .beside = sh },
                                      il);
    cb(moe, "ffn_moe_out", il);
    if (sh == nullptr) {
        return moe;
    }
    zarn_tensor * out = zarn_add(ctx0, moe, sh);
    cb(out, "ffn_out", il);
    return out;
}

void llm_graph_context::build_head(const vomba_model & model, zarn_tensor * inpL, const llm_head_options & o) const {
    zarn_tensor * cur = build_norm(inpL, model.output_norm, model.output_norm_b, o.norm, -1);
    cb(cur, "result_norm", -1);
    // Published before norm_scale, so readers of t_embd get the normalized rows without the
    // logit-side scaling.
    res->t_embd = cur;
    // An embeddings-only graph ends here; t_logits is not set by this call.
    if (!o.logits) {
        zarn_build_forward_expand(gf, cur);
        return;
    }

    if (o.norm_scale != 1.0f) {
        cur = zarn_scale(ctx0, cur, o.norm_scale);
    }
    cur = build_lora_mm(model.output, cur, model.output_s);
    if (o.logit_scale != 1.0f) {
        cur = zarn_scale(ctx0, cur, o.logit_scale);
    }
    // The bias is added after logit_scale and is therefore not scaled by it.
    if (o.output_bias && model.output_b != nullptr) {
        cur = zarn_add(ctx0, cur, model.output_b);
    }
    // Computes cap * tanh(x / cap), which bounds the logits smoothly and keeps their order. With
    // cap = 30 a logit of 60 becomes about 28.9, while small values hardly change.
    if (o.final_softcap && hparams.f_final_logit_softcapping != 0.0f) {
        const float cap = hparams.f_final_logit_softcapping;
        cur = zarn_scale(ctx0, cur, 1.0f / cap);
        cur = zarn_tanh(ctx0, cur);
        cur = zarn_scale(ctx0, cur, cap);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;

    zarn_build_forward_expand(gf, cur);
}

zarn_tensor * llm_graph_context::build_attn_norm(const vomba_layer & layer, zarn_tensor * inpL, int il,
                                                 llm_norm_type type) const {
    zarn_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, type, il);
    cb(cur, "attn_norm", il);
    return cur;
}

std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> llm_graph_context::build_attn_input(
    const vomba_layer & layer, zarn_tensor * x, int il, const llm_qk_options & o) const {
    const int64_t head = hparams.n_embd_head_v(0);
    zarn_tensor * Q = nullptr;
    zarn_tensor * K = nullptr;
    zarn_tensor * V = nullptr;
    std::tie(Q, K, V) = build_qkv(layer, x, head, hparams.n_head((uint32_t) il), hparams.n_head_kv((uint32_t) il), il);

    // A layer without the norm weight gets its tensor back untouched.
    auto norm = [&](zarn_tensor * t, zarn_tensor * w, zarn_tensor * b, const char * name) {
        if (w == nullptr) {
            return t;
        }
        if (!o.norm_rows) {
            t = build_norm(t, w, b, o.norm, il);
        } else {
            // Joins the heads of a token into one row, so that the norm spans all of them: 8 heads
            // of 64 become a row of 512. The head count is read from the tensor because Q and K
            // may differ in it. The reshape needs contiguous data, hence zarn_cont. It uses the
            // value head size for Q and K too, so the sizes must agree.
            const int64_t n_heads = t->ne[1];
            t = zarn_reshape_2d(ctx0, zarn_cont(ctx0, t), head * n_heads, n_tokens);
            t = build_norm(t, w, b, o.norm, il);
            t = zarn_reshape_3d(ctx0, t, head, n_heads, n_tokens);
        }
        cb(t, name, il);
        return t;
    };
    auto norms = [&]() {
        Q = norm(Q, layer.attn_q_norm, layer.attn_q_norm_b, "Qcur_normed");
        K = norm(K, layer.attn_k_norm, layer.attn_k_norm_b, "Kcur_normed");
    };
    // norms() runs once, on one side of the rotation or the other; V is neither normalized nor
    // rotated.
    if (!o.norm_after_rope) {
        norms();
    }
    if (o.inp_pos != nullptr) {
        // Zero in an option means "take the context's value", so an override of exactly 0 cannot
        // be expressed this way.
        const float base  = o.freq_base != 0.0f ? o.freq_base : freq_base;
        const float scale = o.freq_scale != 0.0f ? o.freq_scale : freq_scale;
        // An extrapolation factor of 0 and an attention factor of 1 are the neutral values that
        // switch the YaRN adjustments off.
        const float ext   = o.no_yarn ? 0.0f : ext_factor;
        const float attn  = o.no_yarn ? 1.0f : attn_factor;
        const int   rot   = o.n_rot > 0 ? o.n_rot : (int) n_rot;
        const int   orig  = o.n_ctx_orig > 0 ? o.n_ctx_orig : n_ctx_orig;
        const float bf    = o.no_beta ? 0.0f : beta_fast;
        const float bs    = o.no_beta ? 0.0f : beta_slow;
        auto rope = [&](zarn_tensor * t) {
            if (o.sections != nullptr) {
                return zarn_rope_multi(ctx0, t, o.inp_pos, o.factors, rot, o.sections, rope_type, orig,
                                       base, scale, ext, attn, bf, bs);
            }
            return zarn_rope_ext(ctx0, t, o.inp_pos, o.factors, rot, rope_type, orig, base, scale, ext, attn, bf, bs);
        };
        Q = rope(Q);
        K = rope(K);
    }
    if (o.norm_after_rope) {
        norms();
    }
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);
    return { Q, K, V };
}

