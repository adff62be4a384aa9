// Builds the compute graphs of several dense decoder families and, at load time, checks their
// hyperparameters and requests their tensors. The tensor functions store what create_tensor
// returns in the model and its layers, and the two graph classes later read those same pointers,
// so an option set while loading needs its counterpart in the graph options to have an effect.
// Both graphs follow one path: decoder inputs, a per-layer lambda run through
// build_decoder_layers, then build_head. The check functions throw on values the graph code could
// not handle, since it takes head sizes from layer 0 and uses them for the whole model; they have
// to run before a graph is built.
#define ZARN_FILE "src/models/dense"
#include "dense.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>

// The whole graph is built during construction; the options are only read here and are not kept in
// the object.
llm_graph_dense::llm_graph_dense(const vomba_model & model, const llm_graph_params & params,
                                 const llm_dense_options & o)
    : llm_graph_context(params) {
    // The attention input is a template parameter because its type decides at compile time which
    // build_attn the loop calls, so the choice between the two cache kinds is made once, here.
    if (o.windows) {
        build_layers<llm_graph_input_attn_kv_iswa>(model, o);
    } else {
        build_layers<llm_graph_input_attn_kv>(model, o);
    }
}

// Sequential form: h = x + attn(norm(x)), then h + ffn(norm(h)). With parallel_residual: x +
// attn(norm(x)) + ffn(norm(x)), where the norm is computed once and shared.
template <typename inp_attn_t>
void llm_graph_dense::build_layers(const vomba_model & model, const llm_dense_options & o) {
    // With rope_skip = 4, layers 3, 7 and 11 are left unrotated, as (3 + 1) % 4 == 0. The test for
    // 0 has to come first, or the remainder would divide by zero.
    auto rotates = [&](int il) {
        return o.rotate && (o.rope_skip == 0 || (il + 1) % o.rope_skip != 0) && model.arch_layer_rotates(il);
    };
    // Positions are requested only if at least one layer rotates; a model whose layers all answer
    // no gets its inputs without asking for them.
    bool any_rotates = false;
    for (int il = 0; il < n_layer; ++il) {
        any_rotates = any_rotates || rotates(il);
    }
    const auto in = build_decoder_inputs<inp_attn_t>(model.tok_embd,
                                                     { .pos = any_rotates, .whole_rot = o.rotate && !o.partial_rot });
    zarn_tensor * inpL        = in.embd;
    zarn_tensor * inp_pos     = in.pos;
    zarn_tensor * inp_out_ids = in.out_ids;
    // A null ubatch.token means the batch carries embeddings instead of token ids, which
    // TOKENS_SCALED leaves alone. For n_embd = 4096 the factor is 64.
    if (o.embd_scale == LLM_DENSE_EMBD_SCALED || (o.embd_scale == LLM_DENSE_EMBD_TOKENS_SCALED && ubatch.token != nullptr)) {
        inpL = zarn_scale(ctx0, inpL, sqrtf((float) n_embd));
        cb(inpL, "inp_scaled", -1);
    }
    // with Q scaled beforehand the scores are not scaled again (a score cap then sees the scaled scores)
    const float kq_scale = o.scale_q ? 1.0f : in.kq_scale;

    // The lambda's inpL is a reference parameter that hides the outer variable. It holds the
    // residual stream: the layer's input on entry, and the layer's output once the last statement
    // has run.
    inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
        if (o.record_inputs) {
            res->t_layer_inp[(size_t) il] = inpL;
        }

        zarn_tensor * cur = build_attn_norm(layer, inpL, il, o.norm);
        // Kept because cur is about to be replaced by the attention output, while a parallel
        // feed-forward still needs the normalised input.
        zarn_tensor * attn_in = cur;

        // The rotation choice is made per layer, so rotated and unrotated layers can alternate
        // within one graph.
        auto [Qcur, Kcur, Vcur] = dense_qkv(model, layer, cur, il, inp_pos, rotates(il), o);

        // The bias is passed on only when the option asks for it; a loaded layer.bo is otherwise
        // ignored.
        const llm_attn_weights aw = { .wo = layer.wo, .wo_b = o.attn_out_bias ? layer.bo : nullptr, .wo_s = layer.wo_s };
        cur = build_attn(in.attn, aw, Qcur, Kcur, Vcur, kq_scale, il);
        if (o.name_attn_out) {
            cb(cur, "attn_out", il);
        }

        // Passed by address so that the three tensors can be replaced together. They are combined
        // further down, so they must keep the same rows; a new tensor that crosses this point and
        // is added later has to join the list.
        build_output_rows(il, inp_out_ids, { &cur, &inpL, &attn_in });
        // Here attn_post_norm acts on the attention output before the residual addition. The
        // post_attn_norm option uses the same tensor differently, on the sum after the addition.
        if (o.post_norms) {
            cur = build_norm(cur, layer.attn_post_norm, nullptr, o.norm, il);
            cb(cur, "attn_post_norm", il);
        }

        zarn_tensor * attn_out = cur;
        // In the parallel form this is the untouched layer input; the attention output waits in
        // attn_out and is added only after the feed-forward.
        zarn_tensor * ffn_inp  = o.parallel_residual ? inpL : zarn_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);

        if (o.parallel_residual) {
            cur = attn_in;
        } else if (o.post_attn_norm) {
            // Despite its name, the tensor serves here as the norm in front of the feed-forward,
            // and ffn_norm is not read.
            cur = build_norm(ffn_inp, layer.attn_post_norm, nullptr, o.norm, il);
            cb(cur, "attn_post_norm", il);
        } else {
            cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, o.norm, il);
            cb(cur, "ffn_norm", il);
        }

        cur = dense_ffn(layer, cur, il, o);
        if (o.post_norms) {
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, o.norm, -1);
            cb(cur, "ffn_post_norm", il);
        }

        // Adds the attention output that ffn_inp lacks in this form. Without this step the
        // attention result would be dropped from the residual stream.
        if (o.parallel_residual) {
            cur = zarn_add(ctx0, attn_out, cur);
        }
        cur = zarn_add(ctx0, cur, ffn_inp);
        if (o.name_attn_out) {
            cb(cur, "ffn_out", il);
        }

        // The order decides what "l_out" shows: the result of build_cvec is included, the
        // deepstack addition that follows is not.
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);

        if (o.deepstack) {
            cur = build_deepstack(cur, il);
        }
        inpL = cur;
    });

    // A stored logit scale of 0 counts as unset and becomes 1, since multiplying by it would turn
    // all logits into zeros.
    build_head(model, inpL,
               { .norm = o.norm, .logit_scale = o.logit_scale && hparams.f_logit_scale != 0.0f ? hparams.f_logit_scale : 1.0f,
                 .output_bias = o.output_bias, .final_softcap = o.final_softcap });
}

// Steps in order: projection, optional Q/K norm, rotation, optional Q/K norm if it has not run
// yet, and last the scaling of Q. V is only projected.
std::tuple<zarn_tensor *, zarn_tensor *, zarn_tensor *> llm_graph_dense::dense_qkv(
    const vomba_model & model, const vomba_layer & layer, zarn_tensor * cur, int il, zarn_tensor * inp_pos, bool rotate,
    const llm_dense_options & o) const {
    // Layer 0's value head size stands for Q, K and V of any layer; llm_dense_check_heads rejects
    // models whose value and key head sizes differ there.
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // with Q scaled beforehand the scores are not scaled again (a score cap then sees the scaled scores)
    const float q_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf((float) n_embd_head);
    // A plain int array for zarn_rope_multi; the values matter only when rope_multi is set.
    int sections[ZARN_MROPE_SECTIONS];
    for (int k = 0; k < ZARN_MROPE_SECTIONS; ++k) {
        sections[k] = hparams.rope_sections[(size_t) k];
    }

    // named variables, not a structured binding: older clang cannot capture bindings in lambdas
    zarn_tensor * Qcur = nullptr;
    zarn_tensor * Kcur = nullptr;
    zarn_tensor * Vcur = nullptr;
    std::tie(Qcur, Kcur, Vcur) = build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);

    // The Q norm decides for both: K's norm is not tested separately, so the two tensors have to
    // be loaded as a pair, as llm_dense_layer_tensors does.
    const bool qk_norm = o.qk_norm && layer.attn_q_norm != nullptr;
    // Replaces Qcur and Kcur through the captured references; it is called from at most one of the
    // two places below.
    auto norm_qk = [&]() {
        Qcur = build_norm(Qcur, layer.attn_q_norm, nullptr, o.qk_norm_type, il);
        cb(Qcur, "Qcur_normed", il);
        Kcur = build_norm(Kcur, layer.attn_k_norm, nullptr, o.qk_norm_type, il);
        cb(Kcur, "Kcur_normed", il);
    };
    // Norm and rotation cannot be swapped freely: the norm has a weight for each element, while
    // the rotation mixes elements in pairs, so the two orders give different results.
    if (qk_norm && o.qk_norm_first) {
        norm_qk();
    }
    if (rotate) {
        // Null factors leave the frequencies as derived from the base alone.
        zarn_tensor * factors = o.rope_factors ? model.get_rope_factors(cparams.n_ctx_seq, il) : nullptr;
        // Windowed models may use a different base and scale in each layer, so the model is asked
        // with il; otherwise the context-wide values apply to all layers.
        const float   fb      = o.windows ? model.get_rope_freq_base(freq_base, il) : freq_base;
        const float   fs      = o.windows ? model.get_rope_freq_scale(freq_scale, il) : freq_scale;
        auto rope = [&](zarn_tensor * x) {
            if (o.rope_multi) {
                return zarn_rope_multi(ctx0, x, inp_pos, factors, (int) n_rot, sections, rope_type, n_ctx_orig, fb, fs,
                                       ext_factor, attn_factor, beta_fast, beta_slow);
            }
            return zarn_rope_ext(ctx0, x, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, fb, fs, ext_factor,
                                 attn_factor, beta_fast, beta_slow);
        };
        // Q and K must get the same rotation: their product then depends on the distance between
        // two tokens, not on the absolute positions. V takes no part in the scores and stays
        // unrotated.
        Qcur = rope(Qcur);
        Kcur = rope(Kcur);
    }
    if (qk_norm && !o.qk_norm_first) {
        norm_qk();
    }
    cb(Qcur, "Qcur", il);
    cb(Kcur, "Kcur", il);
    cb(Vcur, "Vcur", il);
    if (o.scale_q) {
        Qcur = zarn_scale(ctx0, Qcur, q_scale);
        cb(Qcur, "Qcur_scaled", il);
    }
    return { Qcur, Kcur, Vcur };
}

// Picks the feed-forward layer by layer, so with moe set a model can mix routed layers with plain
// ones. The residual addition is left to build_layers.
zarn_tensor * llm_graph_dense::dense_ffn(const vomba_layer & layer, zarn_tensor * cur, int il,
                                         const llm_dense_options & o) const {
    // The presence of the router tensor marks a layer with experts; a layer without one falls
    // through to the dense variants even when moe is set.
    if (o.moe && layer.ffn_gate_inp != nullptr) {
        cur = build_moe_block(layer, cur, il, { .norm_w = true, .w_scale = hparams.expert_weights_scale });
    } else {
        // This variant is fixed: ffn_op, ffn_biases and ffn_scales have no influence on it.
        if (o.relu_sqr_ffn) {
            cur = build_ffn(cur, { .up = layer.ffn_up, .down = layer.ffn_down }, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        } else {
            // Biases and scale tensors are replaced by null unless their option is set, so loading
            // them alone does not change the result.
            cur = build_ffn(cur,
                            { .up = layer.ffn_up, .up_b = o.ffn_biases ? layer.ffn_up_b : nullptr,
                              .up_s = o.ffn_scales ? layer.ffn_up_s : nullptr, .gate = layer.ffn_gate,
                              .gate_s = o.ffn_scales ? layer.ffn_gate_s : nullptr, .down = layer.ffn_down,
                              .down_b = o.ffn_biases ? layer.ffn_down_b : nullptr,
                              .down_s = o.ffn_scales ? layer.ffn_down_s : nullptr },
                            o.ffn_op, LLM_FFN_PAR, il);
        }
        cb(cur, "ffn_out", il);
    }
    return cur;
}

void llm_dense_check_heads(const vomba_hparams & hp, bool rotates) {
    const uint32_t n_layer = hp.n_layer();
    for (uint32_t il = 0; il < n_layer; ++il) {
        // The graph works with one n_head and one n_head_kv for the whole model, so a layer with
        // other counts would get its Q, K and V cut into the wrong shapes.
        if (hp.n_head(il) != hp.n_head(0) || hp.n_head_kv(il) != hp.n_head_kv(0)) {
            throw std::runtime_error(vomba_format("layer %u has %u heads over %u KV heads; layer 0 has %u over %u", il,
                                                  hp.n_head(il), hp.n_head_kv(il), hp.n_head(0), hp.n_head_kv(0)));
        }
    }
    // Without layers there are no layer 0 values to check, and such a model passes.
    if (n_layer == 0) {
        return;
    }
    // The zero tests come before the remainder to avoid dividing by zero. 32 heads over 8 KV heads
    // pass, each KV head serving 4; 32 over 6 fail with a remainder of 2.
    if (hp.n_head(0) == 0 || hp.n_head_kv(0) == 0 || hp.n_head(0) % hp.n_head_kv(0) != 0) {
        throw std::runtime_error(vomba_format("invalid head counts: %u heads over %u KV heads", hp.n_head(0), hp.n_head_kv(0)));
    }
    if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
        throw std::runtime_error(vomba_format("invalid value head size: %u, expected the key head size %u",
                                              hp.n_embd_head_v(0), hp.n_embd_head_k(0)));
    }
    // Applies to models that rotate the full head; those with partial_rot have the looser
    // llm_dense_check_partial_rot.
    if (rotates && hp.n_rot(0) != hp.n_embd_head_k(0)) {
        throw std::runtime_error(vomba_format("invalid n_rot: %u, expected %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
}

// Requests the embedding, the output norm and the output matrix. The last step relies on a missing
// optional tensor coming back as null.
void llm_dense_global_tensors(vomba_model_base & m, bool may_tie) {
    const LLM_TN tn(m.arch);
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab },
                                    may_tie ? vomba_model_base::TENSOR_NOT_REQUIRED : 0);
    if (m.output == nullptr) {
        // The embedding was already requested above, so this second request is marked as a
        // duplicate. It can serve as the head because both matrices have the shape n_embd by
        // n_vocab.
        m.output = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab },
                                   vomba_model_base::TENSOR_DUPLICATED);
    }
}

// Fills the entries of m.layers by index, so the list must already hold n_layer entries. The
// options decide which pointers are set; those for tensors not asked for are left as they were.
void llm_dense_layer_tensors(vomba_model_base & m, const llm_dense_tensor_options & o) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd      = hp.n_embd;
    // The head size and n_rot come from layer 0, whereas head counts, KV widths and n_ff are read
    // again for each layer.
    const int64_t n_embd_head = hp.n_embd_head_k(0);
    const int64_t n_rot       = hp.n_rot(0);
    const int     opt         = vomba_model_base::TENSOR_NOT_REQUIRED;
    const bool    longrope    = hp.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        // The Q width need not equal n_embd. With heads of 128 values, 32 heads give n_q = 4096;
        // if n_k and n_v are 1024 each, the fused matrix has 6144 outputs.
        const int64_t n_q = n_embd_head * hp.n_head(il), n_k = hp.n_embd_k_gqa(il), n_v = hp.n_embd_v_gqa(il);
        const int64_t n_ff = hp.n_ff(il);
        if (o.attn_norm) {
            layer.attn_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        }
        if (o.fused_qkv) {
            layer.wqkv = m.create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_q + n_k + n_v }, 0);
        } else {
            m.create_tensor_qkv(layer, i, n_embd, n_q, n_k, n_v, 0);
        }
        // If both options are set, qk_norm wins and the norms are one head wide. The width must
        // fit the point of use: after the split into heads, or on whole rows.
        if (o.qk_norm || o.qk_norm_rows) {
            layer.attn_q_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { o.qk_norm ? n_embd_head : n_q }, 0);
            layer.attn_k_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { o.qk_norm ? n_embd_head : n_k }, 0);
        }
        layer.wo = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        // Requested as optional: a file without the bias loads, and the pointer is null.
        if (o.optional_biases) {
            layer.bo = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
        }
        if (o.ffn_norm) {
            layer.ffn_norm = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        }
        if (o.post_attention_norm) {
            layer.attn_post_norm = m.create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, 0);
        }
        if (o.post_ffw_norm) {
            layer.ffn_post_norm = m.create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
        }
        if (o.sub_norms) {
            layer.attn_sub_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_SUB_NORM, "weight", i), { n_embd }, 0);
            // Sits between the up and down projections, hence n_ff wide and not n_embd.
            layer.ffn_sub_norm  = m.create_tensor(tn(LLM_TENSOR_FFN_SUB_NORM, "weight", i), { n_ff }, 0);
        }
        if (o.rope_freqs) {
            // one tensor shared by every layer
            const int flags = opt | (il != 0 ? vomba_model_base::TENSOR_DUPLICATED : 0);
            // One factor for each rotated pair, so n_rot = 128 gives 64 values. Layer 0 makes the
            // real request and later layers repeat it as duplicates. Long-rope models carry two
            // sets in place of the single one.
            if (longrope) {
                layer.rope_long  = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { n_rot / 2 }, flags);
                layer.rope_short = m.create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { n_rot / 2 }, flags);
            } else {
                layer.rope_freqs = m.create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 }, flags);
            }
        }
        if (o.gate) {
            layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        }
        layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        if (o.optional_biases) {
            layer.ffn_gate_b = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, opt);
            layer.ffn_down_b = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
            layer.ffn_up_b   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
        }
    }
}

// Uses layer 0's widths for all layers, so it fits models whose layers are alike. The output
// matrix is required here; there is no fallback to the token embedding.
void llm_dense_square_tensors(vomba_model_base & m, bool with_norm_bias) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    const int64_t n_gqa   = hp.n_embd_v_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);

    m.tok_embd    = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    if (with_norm_bias) {
        m.output_norm_b = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    }
    m.output = m.create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        layer.attn_norm = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        if (with_norm_bias) {
            layer.attn_norm_b = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
        }
        // Q is taken to be n_embd wide, which holds only if head count times head size makes the
        // width, the condition llm_dense_check_width tests. K and V share the value width.
        m.create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
        layer.wo       = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        layer.ffn_norm = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        if (with_norm_bias) {
            layer.ffn_norm_b = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", i), { n_embd }, 0);
        }
        layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        layer.ffn_down = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
    }
}

void llm_dense_check_partial_rot(const vomba_hparams & hp) {
    if (hp.n_layer() == 0) {
        return;
    }
    const uint32_t n_rot = hp.n_rot(0), head = hp.n_embd_head_k(0);
    // The rotation works on pairs of values, so an odd count cannot be served. With a head of 80,
    // n_rot = 32 passes, while 33 (odd) and 96 (too wide) are rejected.
    if (n_rot > head || n_rot % 2 != 0) {
        throw std::runtime_error(vomba_format("invalid n_rot: %u, expected an even count of at most %u", n_rot, head));
    }
}

void llm_dense_check_sections(const vomba_hparams & hp) {
    // Summed in 64 bits so that four large 32-bit sections cannot overflow and slip past the range
    // test.
    int64_t sum = 0;
    for (int32_t v : hp.rope_sections) {
        sum += v;
    }
    // A size in the fourth section alone is not enough: 0, 0, 0, 8 is rejected although its sum is
    // positive. With a head of 128, 16, 24, 24, 0 passes with a sum of 64.
    const bool first_three = hp.rope_sections[0] > 0 || hp.rope_sections[1] > 0 || hp.rope_sections[2] > 0;
    if (!first_three || sum <= 0 || sum > (int64_t) hp.n_embd_head_k(0)) {
        throw std::runtime_error(vomba_format("invalid rope sections %d, %d, %d, %d: one of the first three must be "
                                              "positive and their sum lie in 1..%u",
                                              hp.rope_sections[0], hp.rope_sections[1], hp.rope_sections[2],
                                              hp.rope_sections[3], hp.n_embd_head_k(0)));
    }
}

// Scans the rows in order, so the first match wins if a layer count is listed twice.
llm_type llm_size_by_layers(uint32_t n_layer, std::initializer_list<llm_size_row> rows) {
    for (const llm_size_row & r : rows) {
        if (r.n_layer == n_layer) {
            return r.type;
        }
    }
    return LLM_TYPE_UNKNOWN;
}

// All widths come from layer 0 and are used for each layer. Weights are required, while the flags
// in the options decide for most biases whether the file may omit them.
void llm_dense_biased_layer_tensors(vomba_model_base & m, const llm_dense_biased_options & o) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0);
    const int64_t n_q = (int64_t) hp.n_embd_head_k(0) * hp.n_head(0), n_k = hp.n_embd_k_gqa(0), n_v = hp.n_embd_v_gqa(0);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        layer.attn_norm   = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        layer.attn_norm_b = m.create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, o.norm_bias_flags);
        if (o.qkv == LLM_DENSE_QKV_FUSED) {
            layer.wqkv = m.create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_q + n_k + n_v }, 0);
            layer.bqkv = m.create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", i), { n_q + n_k + n_v }, o.bias_flags);
        } else if (o.qkv == LLM_DENSE_QKV_FUSED_OR_SPLIT) {
            // Leaves the choice between fused and split to create_tensor_qkv; bias_flags is not
            // applied to the Q, K and V biases in this case.
            m.create_tensor_qkv(layer, i, n_embd, n_q, n_k, n_v, 0);
        } else {
            layer.wq = m.create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_q }, 0);
            layer.wk = m.create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, n_k }, 0);
            layer.wv = m.create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, n_v }, 0);
            layer.bq = m.create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias", i), { n_q }, o.bias_flags);
            layer.bk = m.create_tensor(tn(LLM_TENSOR_ATTN_K, "bias", i), { n_k }, o.bias_flags);
            layer.bv = m.create_tensor(tn(LLM_TENSOR_ATTN_V, "bias", i), { n_v }, o.bias_flags);
        }
        layer.wo         = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        layer.bo         = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, o.bias_flags);
        layer.ffn_norm   = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        layer.ffn_norm_b = m.create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", i), { n_embd }, o.norm_bias_flags);
        layer.ffn_down   = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        layer.ffn_down_b = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, o.bias_flags);
        if (o.gate) {
            layer.ffn_gate   = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            // Always required when gate is set; bias_flags does not relax it.
            layer.ffn_gate_b = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, 0);
        }
        layer.ffn_up   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        layer.ffn_up_b = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, o.bias_flags);
    }
}

// Embedding and head can each stand in for the other, depending on the options. It also writes to
// the hyperparameters, so code that reads hparams.pos_table must run after it.
void llm_dense_biased_global_tensors(vomba_model_base & m, const llm_dense_biased_globals & o) {
    const LLM_TN tn(m.arch);
    const int64_t n_embd = m.hparams.n_embd, n_vocab = m.vocab.n_tokens();
    const int opt = vomba_model_base::TENSOR_NOT_REQUIRED, dup = vomba_model_base::TENSOR_DUPLICATED;
    m.tok_embd = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, o.embd_from_output ? opt : 0);
    // Reached when the file has no token_embd.weight and the option allowed that. The output
    // matrix is then requested as a duplicate, apart from its own request further down.
    if (m.tok_embd == nullptr) {
        m.tok_embd = m.create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, dup);
    }
    if (o.pos_table) {
        m.pos_embd = m.create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { n_embd, (int64_t) m.hparams.n_ctx_train },
                                     o.pos_optional ? opt : 0);
        // Records whether a table was really found, which matters when it is optional. Without the
        // pos_table option the field is not touched.
        m.hparams.pos_table = m.pos_embd != nullptr;
    }
    if (o.embd_norm) {
        m.tok_norm   = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
        m.tok_norm_b = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { n_embd }, 0);
    }
    m.output_norm   = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output_norm_b = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, o.output_norm_b_flags);
    m.output = m.create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, o.tied_output ? opt : 0);
    if (m.output == nullptr) {
        m.output = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, dup);
    }
}

void llm_dense_check_width(const vomba_hparams & hp) {
    // Multiplied in 64 bits so that a huge product cannot wrap around to a matching width. 32
    // heads of 128 values make 4096. Layer 0 is read only if there is one.
    if (hp.n_layer() > 0 && (uint64_t) hp.n_embd_head_k(0) * hp.n_head(0) != hp.n_embd) {
        throw std::runtime_error(vomba_format("invalid head size: %u heads of %u values do not make the width %u",
                                              hp.n_head(0), hp.n_embd_head_k(0), hp.n_embd));
    }
}

namespace {

// Local to this source; other code gets it as an llm_graph_context from llm_biased_graph. Whether
// positions come from a table and whether the embeddings are normed is decided by the model's
// pointers, not by the options.
struct llm_graph_biased : public llm_graph_context {
    llm_graph_biased(const vomba_model & model, const llm_graph_params & params, const llm_biased_graph_options & o)
        : llm_graph_context(params) {
        // Positions serve two purposes, as row numbers into the table and as rotation angles, so
        // either one is reason enough to request them.
        const auto in = build_decoder_inputs(model.tok_embd,
                                             { .pos = o.rotate || model.pos_embd != nullptr, .whole_rot = false });
        const int64_t n_embd_head = in.head;
        zarn_tensor * inpL        = in.embd;
        zarn_tensor * inp_pos     = in.pos;
        if (model.pos_embd != nullptr) {
            // the token at position p takes row p of the table; the batch check keeps p below its rows
            zarn_tensor * pos = zarn_get_rows(ctx0, model.pos_embd, inp_pos);
            cb(pos, "pos_embd", -1);
            inpL = zarn_add(ctx0, inpL, pos);
            cb(inpL, "inpL", -1);
        }
        // Runs after the table rows are added, so the norm covers the sum of token and position
        // embedding.
        if (model.tok_norm != nullptr) {
            inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
            cb(inpL, "inp_norm", 0);
        }
        // For a head of 64 values this is 1 / 64 instead of the usual 1 / 8.
        const float kq_scale = o.kq_scale_head ? 1.0f / (float) n_embd_head : in.kq_scale;
        // A model with a table has inp_pos even when it does not rotate; passing null then keeps
        // the rotation out of its attention.
        const llm_qk_options qk = { .inp_pos = o.rotate ? inp_pos : nullptr, .norm = LLM_NORM,
                                          .norm_rows = o.qk_norm_rows };
        const llm_ffn_tail_options tail = { .ffn_op = o.ffn_op, .ffn_gate = o.ffn_gate, .norm = LLM_NORM };

        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il, LLM_NORM);
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, qk);
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                             kq_scale, il);
            // Both tensors go on to build_ffn_tail together, so their rows have to be reduced in
            // step.
            build_output_rows(il, in.out_ids, { &cur, &inpL });
            inpL = build_ffn_tail(layer, cur, inpL, il, tail);
        });

        build_head(model, inpL, { .norm = LLM_NORM });
    }
};

} // namespace

// Returns a heap object built in full by its constructor; the caller takes ownership and must
// delete it.
llm_graph_context * llm_biased_graph(const vomba_model & model, const llm_graph_params & params,
                                     const llm_biased_graph_options & o) {
    return new llm_graph_biased(model, params, o);
}

uint32_t llm_scalar_period(vomba_model_loader & ml, llm_arch arch, llm_kv kid, uint32_t dflt) {
    uint32_t period = dflt;
    // The read is optional, so a failure has two possible causes: the key is absent, or it holds
    // an array. The array lookup tells them apart, and only the array is an error.
    if (!ml.get_key_or_arr(kid, period, false)) {
        uint32_t n = 0;
        if (ml.get_arr_n(kid, n, false)) {
            throw std::runtime_error(vomba_format("expected scalar, found array for key: %s", LLM_KV(arch)(kid).c_str()));
        }
        // Sets the default again in case the failed read wrote to period.
        period = dflt;
    }
    return period;
}
