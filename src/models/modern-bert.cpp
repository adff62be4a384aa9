// The pre-norm encoders with rotary positions: a norm before attention and feed-forward, the residual
// after each, over the micro-batch alone without sequence memory; the final normed hidden states go to
// pooling. "eurobert" uses RMS norms, NeoX rotation and SwiGLU; "neo-bert" a fused QKV, adjacent-pair
// rotation and SwiGLU over one up projection; "modern-bert" weight-only layer norms, a gated activation
// over one up projection, and symmetric windows in all but every n-th layer with their own rope base.

#define ZARN_FILE "src/models/modern-bert"
#include "models.h"

#include "dense.h"
#include "../vomba-graph.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// The defaults describe neo-bert, which passes an empty set; changing one of them changes that
// model. fused_op has no effect when gate is true.
struct pre_norm_encoder_options {
    llm_norm_type     norm     = LLM_NORM_RMS;
    bool              gate     = false;          // a separate gate projection (SiLU of it times up)
    llm_ffn_op_type   fused_op = LLM_FFN_SWIGLU; // without gate: the activation over the up projection's two halves
    bool              inp_norm = false;          // token_embd_norm (weight only) before the first layer
};

// Shared by the three classes below. It goes together with the graph's
// llm_graph_input_attn_no_cache: attention sees just the tokens of the current micro-batch, so
// there is nothing to store between calls.
vomba_memory_traits modern_bert_no_memory() {
    vomba_memory_traits t;
    t.layout = vomba_memory_traits::LAYOUT_NONE;
    return t;
}

// One graph for all three encoders; the constructor builds it completely. What differs between
// them comes in through the options and through which tensors the model's loader created, so an
// option may only be set when the matching tensors exist.
struct llm_graph_pre_norm_encoder : public llm_graph_context {
    llm_graph_pre_norm_encoder(const vomba_model & model, const llm_graph_params & params,
                               const pre_norm_encoder_options & o)
        : llm_graph_context(params) {
        const auto in = build_decoder_inputs<llm_graph_input_attn_no_cache>(model.tok_embd);
        zarn_tensor * inpL = in.embd;
        cb(inpL, "inp_embd", -1);
        // Of the classes here only modern-bert creates tok_norm, so only its options may set
        // inp_norm.
        if (o.inp_norm) {
            inpL = build_norm(inpL, model.tok_norm, nullptr, o.norm, 0);
            cb(inpL, "inp_norm", 0);
        }

        // The lambda's inpL is a reference that hides the outer one. Each layer must leave its
        // result in it, since that is what the next layer reads.
        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            // a layer without an attention norm (only layer 0 may lack it) reads its input as it is
            zarn_tensor * cur = layer.attn_norm != nullptr ? build_attn_norm(layer, inpL, il, o.norm) : inpL;
            // Base and scale are asked for per layer because windowed and global layers can rotate
            // with different bases; taking the context-wide values directly would lose
            // modern-bert's separate base.
            const llm_qk_options qk = { .inp_pos    = in.pos,
                                        .freq_base  = model.get_rope_freq_base(freq_base, il),
                                        .freq_scale = model.get_rope_freq_scale(freq_scale, il) };
            // The same call serves a layer with one fused wqkv matrix and a layer with separate
            // projections.
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, qk);
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
            cb(cur, "kqv_out", il);
            // Both tensors are passed so that they lose the same rows. Cutting only the attention
            // result would leave the residual addition below with mismatched row counts. It has to
            // come after attention, which still needs every token as key and value.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            // The residual is the layer's input before its norm, not the normed tensor that went
            // into attention.
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, o.norm, il);
            cb(cur, "ffn_norm", il);
            // With a gate, up and gate both read the normed input and each yields n_ff values,
            // which are multiplied. Without one, up yields 2 * n_ff values and the fused
            // activation multiplies one half with the other. Either way down receives n_ff values:
            // for n_ff = 3072, the fused up projection is 6144 wide and down still takes 3072.
            if (o.gate) {
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                cur = build_ffn(cur, { .up = layer.ffn_up, .down = layer.ffn_down }, o.fused_op, LLM_FFN_SEQ, il);
            }
            cb(cur, "ffn_out", il);
            inpL = zarn_add(ctx0, cur, ffn_inp);
        });

        // With logits off the graph ends at the normed hidden states, so none of the loaders below
        // creates an output matrix.
        build_head(model, inpL, { .norm = o.norm, .logits = false });
    }
};

// The variant with separate query, key and value projections and a separate gate. Every tensor it
// creates is required.
struct vomba_model_eurobert : public vomba_model_base {
    explicit vomba_model_eurobert(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override { return modern_bert_no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 12, LLM_TYPE_0_1B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        // The value width sizes the keys as well, so key and value heads must be equally wide.
        // With n_embd = 768 and heads of 64, 12 KV heads give 768 and 4 KV heads give 256; the
        // queries stay at n_embd in both cases.
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0), n_embd_v = hparams.n_embd_v_gqa(0);
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, (int64_t) vocab.n_tokens() }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_embd, n_embd_v, n_embd_v, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    // Setting gate matches the ffn_gate tensor created above; the norm stays at the RMS default,
    // whose epsilon load_arch_hparams read.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_pre_norm_encoder(*this, params, { .gate = true });
    }
};

struct vomba_model_neo_bert : public vomba_model_base {
    explicit vomba_model_neo_bert(const vomba_model_params & params) : vomba_model_base(params) {}

    // The pairing has to match the one the weights were trained with. A wrong type would still
    // load and run, but positions would be encoded wrongly.
    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }
    vomba_memory_traits memory_traits() const override { return modern_bert_no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 28, LLM_TYPE_250M } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0), n_embd_v = hparams.n_embd_v_gqa(0);
        const int opt = TENSOR_NOT_REQUIRED;
        tok_embd  = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, (int64_t) vocab.n_tokens() }, 0);
        // The classifier tensors are optional, so a file meant only for embeddings loads without
        // them. The last one maps n_embd values to n_cls_out scores.
        cls       = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, opt);
        cls_b     = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { n_embd }, opt);
        cls_out   = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, (int64_t) hparams.n_cls_out }, opt);
        cls_out_b = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { (int64_t) hparams.n_cls_out }, opt);
        // the final norm of the head, under the encoder's name
        output_norm = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // One matrix holds query, key and value side by side: n_embd for the queries, then
            // n_embd_v each for keys and values. With n_embd = 768 and 4 KV heads of 64 that is
            // 768 + 2 * 256 = 1280.
            layer.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, n_embd + 2 * n_embd_v }, 0);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // Twice n_ff because the graph runs without a gate tensor here and the activation
            // folds the two halves into one, which is the n_ff that ffn_down takes.
            layer.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, 0);
            layer.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_pre_norm_encoder(*this, params, {});
    }
};

// The one variant with plain layer norms, a norm on the embeddings and an activation chosen by the
// file.
struct vomba_model_modern_bert : public vomba_model_base {
    explicit vomba_model_modern_bert(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override { return modern_bert_no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        const bool has_window = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
        // A missing key and a window of 0 mean the same: every layer attends globally, and the
        // separate base and the pattern are not read. With a window and a period of 3, layers 0,
        // 3, 6 are global and 1, 2, 4, 5 are windowed.
        if (has_window && hparams.n_swa != 0) {
            hparams.swa_type = VOMBA_SWA_TYPE_SYMMETRIC;
            ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
            // layers 0, n, 2n, ... attend globally
            hparams.set_swa_pattern(llm_scalar_period(ml, arch, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, 3), true);
        } else {
            hparams.swa_type = VOMBA_SWA_TYPE_NONE;
        }
        // This is the plain layer norm's epsilon, not the RMS one the other two classes read,
        // because build_arch_graph selects LLM_NORM.
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        std::string act;
        // every choice is gated over the up projection's two halves; a name outside the list keeps GeGLU
        hparams.ffn_op_type = LLM_FFN_GEGLU;
        // The key is optional. Without it, or with a name such as "gelu", neither branch matches
        // and the value set above stands.
        if (ml.get_key(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
            if (act == "silu" || act == "swish" || act == "swiglu") {
                hparams.ffn_op_type = LLM_FFN_SWIGLU;
            } else if (act == "relu" || act == "reglu") {
                hparams.ffn_op_type = LLM_FFN_REGLU;
            }
        }
        hparams.rank_pool_mean = true;
        type = llm_size_by_layers(hparams.n_layer(), { { 12, LLM_TYPE_47M }, { 22, LLM_TYPE_149M }, { 28, LLM_TYPE_395M } });
        llm_dense_check_heads(hparams, true);
        // Layer 0 is read only if there is a layer at all. For n_embd = 768 the fused matrix is
        // 2304 wide; 12 heads with 4 KV heads would need only 768 + 2 * 256 = 1280, so unequal
        // counts are refused before any tensor is created.
        if (hparams.n_layer() > 0 && hparams.n_head_kv(0) != hparams.n_head(0)) {
            // the fused projection holds three widths of n_embd
            throw std::runtime_error(vomba_format("modern-bert needs as many KV heads as heads (%u KV heads, %u heads)",
                                                  hparams.n_head_kv(0), hparams.n_head(0)));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0);
        const int opt = TENSOR_NOT_REQUIRED;
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, (int64_t) vocab.n_tokens() }, 0);
        // Required, because build_arch_graph always sets inp_norm.
        tok_norm    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // Layer 0 reads embeddings that tok_norm has already normed, so its own norm may be
            // absent; the graph then skips it. In later layers a missing norm is an error.
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, il == 0 ? opt : 0);
            layer.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, 3 * n_embd }, 0);
            layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, 0);
            layer.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        }
        // As in neo-bert, the classifier is optional; here it can also bring a norm of its own.
        cls_out   = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, (int64_t) hparams.n_cls_out }, opt);
        cls_out_b = create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { (int64_t) hparams.n_cls_out }, opt);
        cls       = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, opt);
        cls_norm  = create_tensor(tn(LLM_TENSOR_CLS_NORM, "weight"), { n_embd }, opt);
    }

    // gate stays false, so fused_op takes effect; it is the activation that load_arch_hparams
    // stored.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_pre_norm_encoder(*this, params,
                                              { .norm = LLM_NORM, .fused_op = hparams.ffn_op_type, .inp_norm = true });
    }
};

} // namespace

// The part of the name after vomba_model_make_ is the stem listed in VOMBA_MODEL_FACTORIES, which
// both declares this function and puts it in the table. Renaming one without the other breaks the
// build; the same holds for the two factories below.
vomba_model * vomba_model_make_eurobert(const vomba_model_params & params) {
    return new vomba_model_eurobert(params);
}

vomba_model * vomba_model_make_neo_bert(const vomba_model_params & params) {
    return new vomba_model_neo_bert(params);
}

vomba_model * vomba_model_make_modern_bert(const vomba_model_params & params) {
    return new vomba_model_modern_bert(params);
}
