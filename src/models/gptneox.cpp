// "gptneox": layer norms with biases, fused biased QKV, a GELU feed-forward without gate, the two
// blocks side by side (each on its own norm of the layer input) or one after the other as the file
// says. "falcon": always side by side on one norm, an optional second norm for the attention.
// "stablelm": per-head Q/K layer norms when present, side by side in layers without ffn_norm.

#define ZARN_FILE "src/models/gptneox"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>

namespace {

// One graph serves two residual layouts, and use_parallel_residual picks between them inside the
// layer callback. The flag must therefore be read in load_arch_hparams before a graph is built.
// load_arch_tensors does not look at it, since both layouts work from the same set of tensors.
struct vomba_model_gptneox : public vomba_model_base {
    explicit vomba_model_gptneox(const vomba_model_params & params) : vomba_model_base(params) {}

    // The size class needs the layer count and the feed-forward width together, because the layer
    // count alone is ambiguous here: 24 layers with a width of 4096 give 410M, with 8192 they give
    // 1.4B.
    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, hparams.use_parallel_residual);
        struct row {
            uint32_t n_layer, n_ff;
            llm_type type;
        };
        static const row k_rows[] = {
            { 6, 512, LLM_TYPE_14M },    { 6, 2048, LLM_TYPE_70M },  { 12, 3072, LLM_TYPE_160M },
            { 16, 8192, LLM_TYPE_1B },   { 24, 4096, LLM_TYPE_410M }, { 24, 8192, LLM_TYPE_1_4B },
            { 32, 10240, LLM_TYPE_2_8B }, { 32, 16384, LLM_TYPE_6_9B }, { 36, 20480, LLM_TYPE_12B },
            { 44, 24576, LLM_TYPE_20B },
        };
        // No two rows share both numbers, so at most one can match and the loop needs no break.
        // Without a match, type keeps the value it had before.
        for (const row & r : k_rows) {
            if (r.n_layer == hparams.n_layer() && r.n_ff == hparams.n_ff(0)) {
                type = r.type;
            }
        }
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        // The false passed above drops the demand for a rotation over the whole head, so the
        // partial rotation gets its own check here. The graph agrees with this by asking for its
        // inputs with whole_rot = false.
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this, { .tied_output = false });
        llm_dense_biased_layer_tensors(*this);
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });
            const llm_ffn_tail_options tail = { .ffn_op = LLM_FFN_GELU, .ffn_gate = LLM_FFN_SEQ, .norm = LLM_NORM };

            // The callback gets inpL by reference: what it stores there is the input of the next
            // layer, so each path through it has to assign inpL, including the early return of the
            // sequential layout.
            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il, LLM_NORM);
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos });
                // The bias bo is passed along here because this family's output projection has
                // one; falcon and stablelm below load none and leave the field out.
                zarn_tensor * attn = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur,
                                                Kcur, Vcur, in.kq_scale, il);
                // Rows are picked before the first sum. attn and inpL are added together further
                // down, so both must lose the same rows in the same step. The attention's normed
                // input is not listed because nothing reads it after this point.
                build_output_rows(il, in.out_ids, { &attn, &inpL });

                // Sequential layout: the tail receives the attention output and the residual
                // apart, so the feed-forward works on their sum instead of on the bare layer
                // input.
                if (!hparams.use_parallel_residual) {
                    inpL = build_ffn_tail(layer, attn, inpL, il, tail);
                    return;
                }
                // the feed-forward on its own norm of the layer input
                zarn_tensor * f = build_norm(inpL, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
                cb(f, "ffn_norm", il);
                f = build_ffn(f, llm_layer_ffn_weights(layer), LLM_FFN_GELU, LLM_FFN_SEQ, il);
                cb(f, "ffn_out", il);
                // The layer input enters the result once, here, and the attention output joins
                // after it: l_out = ffn(norm(inpL)) + inpL + attn. inpL must not be reassigned
                // before this sum, as the norm and the residual both read it.
                f = zarn_add(ctx0, f, inpL);
                cb(f, "ffn_out", il);
                inpL = build_cvec(zarn_add(ctx0, f, attn), il);
                cb(inpL, "l_out", il);
            });

            // The norm kind is named because the final norm is a layer norm like those inside the
            // layers; the RMS models of this directory call build_head without it.
            build_head(model, inpL, { .norm = LLM_NORM });
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

// Neither block sees the other's output. With attn_norm alone, both read the same normed tensor;
// when attn_norm_2 was loaded, the attention moves to it and the feed-forward stays on attn_norm.
// The choice is made per layer from the tensor pointer, so no hyperparameter records it.
struct vomba_model_falcon : public vomba_model_base {
    explicit vomba_model_falcon(const vomba_model_params & params) : vomba_model_base(params) {}

    // Tells the quantiser that attention and feed-forward run side by side, which matches the
    // single three-way sum at the end of each layer in the graph.
    vomba_quant_hint arch_quant_hint() const override { return VOMBA_QUANT_HINT_PARALLEL_BLOCK; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 60, LLM_TYPE_40B } });
        // Passing true asks for a rotation over the whole head, so the graph can leave the
        // rotation option of build_decoder_inputs at its default.
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens();
        // Both widths are taken from layer 0 and used for the tensors of each layer, so a model
        // whose layers differ in KV or feed-forward width does not fit these shapes.
        const int64_t n_gqa = hparams.n_embd_v_gqa(0), n_ff = hparams.n_ff(0);
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // A model may come without a head of its own. The embedding is then requested a second
        // time, marked as a duplicate, so that output is set for the graph. The optional lookup
        // has to come first, or a separate head in the model would be ignored.
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
            layer.attn_norm_2   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), { n_embd }, TENSOR_NOT_REQUIRED);
            layer.attn_norm_2_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
            // One matrix produces Q, K and V in a single product: n_embd outputs for Q, then n_gqa
            // each for K and V. With n_embd = 4544 and one KV head of 64 that is 4544 + 2 * 64 =
            // 4672 outputs. The V width stands for K as well, so the two must be equal.
            layer.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_embd + 2 * n_gqa }, 0);
            layer.wo   = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd);

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * n = build_attn_norm(layer, inpL, il, LLM_NORM);
                zarn_tensor * attn_in = n;
                // Only the weight is tested; the bias is handed to build_norm as it was loaded.
                // The second norm reads inpL, not n, so the two norms are alternatives and are not
                // stacked.
                if (layer.attn_norm_2 != nullptr) {
                    attn_in = build_norm(inpL, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
                    cb(attn_in, "attn_norm_2", il);
                }
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, attn_in, il, { .inp_pos = in.pos });
                zarn_tensor * attn = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                                                in.kq_scale, il);
                // n is trimmed together with attn and inpL because the feed-forward below still
                // reads it. If it were left out, f would keep a row for each token and could not
                // be added to an attn that holds the output rows only.
                build_output_rows(il, in.out_ids, { &attn, &inpL, &n });

                // the feed-forward reads the first norm
                zarn_tensor * f = build_ffn(n, llm_layer_ffn_weights(layer), LLM_FFN_GELU, LLM_FFN_SEQ, il);
                cb(f, "ffn_out", il);
                // Both block outputs and the untouched layer input meet in one sum: l_out = f +
                // attn + inpL.
                inpL = build_cvec(zarn_add(ctx0, zarn_add(ctx0, f, attn), inpL), il);
                cb(inpL, "l_out", il);
            });

            build_head(model, inpL, { .norm = LLM_NORM });
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

// The layout is decided layer by layer by whether ffn_norm was loaded, and the Q and K norms are
// optional in the same way. The loader's optional flags are thus part of the model's control flow:
// making one of these tensors required would shut out the models that lack it.
struct vomba_model_stablelm : public vomba_model_base {
    explicit vomba_model_stablelm(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_1B }, { 32, LLM_TYPE_3B }, { 40, LLM_TYPE_12B } });
        // the rotation may cover part of a head
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int opt = TENSOR_NOT_REQUIRED;
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens(), head = hparams.n_embd_head_k(0);
        const int64_t n_gqa = hparams.n_embd_v_gqa(0), n_ff = hparams.n_ff(0);
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // The head is required here; unlike falcon there is no fallback to the token embedding.
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            // Each head has its own row of weights: head values for each of n_head rows, and for K
            // one row for each KV head. With heads of 160 and 32 heads the Q norm is 160 x 32.
            // Only weights are loaded, no biases.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { head, hparams.n_head(0) }, opt);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { head, hparams.n_head_kv(0) }, opt);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, opt);
            layer.ffn_norm_b  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "bias", i), { n_embd }, opt);
            // Required, because the graph runs the feed-forward with a parallel gate.
            layer.ffn_gate    = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down    = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up      = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });

            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * n = build_attn_norm(layer, inpL, il, LLM_NORM);
                // The norm option names the kind used for the per-head Q and K norms; it has to be
                // a layer norm to fit the weights loaded above.
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, n, il, { .inp_pos = in.pos, .norm = LLM_NORM });
                zarn_tensor * attn = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                                                in.kq_scale, il);
                // n is in the list because a layer without ffn_norm feeds it to the feed-forward
                // after this point, and its rows must then match those of ffn_inp.
                build_output_rows(il, in.out_ids, { &attn, &inpL, &n });

                // This sum is the residual in both layouts. With ffn_norm the layer gives ffn_inp
                // + ffn(norm(ffn_inp)); without it, ffn(n) + attn + inpL, which is the
                // side-by-side form. Only the input of the feed-forward differs, so the closing
                // sum needs no branch.
                zarn_tensor * ffn_inp = zarn_add(ctx0, attn, inpL);
                cb(ffn_inp, "ffn_inp", il);
                // without ffn_norm the feed-forward reads the attention's norm (side by side)
                zarn_tensor * x = n;
                if (layer.ffn_norm != nullptr) {
                    x = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
                    cb(x, "ffn_norm", il);
                }
                zarn_tensor * f = build_ffn(x, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
                inpL = build_cvec(zarn_add(ctx0, f, ffn_inp), il);
                cb(inpL, "l_out", il);
            });

            build_head(model, inpL, { .norm = LLM_NORM });
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// The struct sits in an unnamed namespace, so other source files reach it through this function.
// The object comes from new and the caller has to delete it.
vomba_model * vomba_model_make_gptneox(const vomba_model_params & params) {
    return new vomba_model_gptneox(params);
}

vomba_model * vomba_model_make_falcon(const vomba_model_params & params) {
    return new vomba_model_falcon(params);
}

vomba_model * vomba_model_make_stablelm(const vomba_model_params & params) {
    return new vomba_model_stablelm(params);
}
