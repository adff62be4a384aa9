// The BERT-family encoders: post-norm layers (attention, residual, layer norm, feed-forward, residual,
// layer norm) over the micro-batch alone, without sequence memory, every token taking the embedding of
// token type 0; the final hidden states go to pooling. "bert" adds learned positions, "jina-bert-v2"
// ALiBi, "jina-bert-v3", "nomic-bert" and "nomic-bert-moe" rotate Q and K (NeoX pairs); the nomic models
// use SwiGLU, or every P-th layer routed GELU experts.

#define ZARN_FILE "src/models/bert"
#include "models.h"

#include "dense.h"
#include "../vomba-graph.h"
#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <stdexcept>

namespace {

// How a layer's feed-forward is built.
enum bert_ffn_kind {
    BERT_FFN_GELU,      // up and down with their biases, GELU
    BERT_FFN_SWIGLU,    // up, gate and down without biases, SiLU of the gate times up
    BERT_FFN_JINA,      // GeGLU with a gate, GELU of an up of n_ff rows, else GeGLU over the up itself
};

struct bert_graph_options {
    bool          rotate = false; // NeoX rotation of Q and K
    bert_ffn_kind ffn    = BERT_FFN_GELU;
};

// These encoders see all their tokens in one micro-batch, so there are no keys or values of
// earlier batches to keep. The classes return this from memory_traits.
vomba_memory_traits no_memory() {
    vomba_memory_traits t;
    t.layout = vomba_memory_traits::LAYOUT_NONE;
    return t;
}

// A layer with routed experts: every P-th layer from layer 1 on (P = 0: none).
bool bert_expert_layer(const vomba_hparams & hp, uint32_t il) {
    // The zero test must come first, because a remainder by 0 is undefined. A step of 2 picks
    // layers 1, 3, 5 and a step of 3 picks 1, 4, 7; layer 0 is always dense. The graph does not
    // repeat this rule but follows the tensors that were created by it.
    return hp.n_moe_layer_step != 0 && il % hp.n_moe_layer_step == 1;
}

// What every class reads; rotates for the classes whose layers turn Q and K.
void bert_hparams(vomba_model_base & m, vomba_model_loader & ml, bool rotates) {
    // The layers here use LLM_NORM, so the plain layer-norm epsilon is read, not the RMS one.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, m.hparams.f_norm_eps);
    llm_dense_check_heads(m.hparams, rotates);
    llm_dense_check_width(m.hparams);
}

// The tensors of "bert", "jina-bert-v3" and the nomic models.
void bert_tensors(vomba_model_base & m) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd, n_vocab = m.vocab.n_tokens(), n_ff = hp.n_ff(0);
    const int64_t n_embd_v = hp.n_embd_v_gqa(0);
    const int64_t n_token_types = m.vocab.n_token_types();
    // The count sizes the token type table, so a vocabulary without one is refused before any
    // tensor is created.
    if (n_token_types == 0) {
        throw std::runtime_error(m.arch_name() + " model needs to define token type count");
    }
    const int opt = vomba_model_base::TENSOR_NOT_REQUIRED;

    m.tok_embd  = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.type_embd = m.create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, n_token_types }, opt);
    // The position table exists for this arch alone. The others leave pos_embd null, and the graph
    // takes that as the sign to add no position rows.
    if (m.arch == LLM_ARCH_BERT) {
        m.pos_embd  = m.create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), { n_embd, (int64_t) hp.n_ctx_train }, 0);
        // The classifier tensors are optional, and llm_graph_bert does not read them: it stops at
        // the hidden states.
        m.cls       = m.create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, n_embd }, opt);
        m.cls_b     = m.create_tensor(tn(LLM_TENSOR_CLS, "bias"), { n_embd }, opt);
        m.cls_out   = m.create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "weight"), { n_embd, (int64_t) hp.n_cls_out }, opt);
        m.cls_out_b = m.create_tensor(tn(LLM_TENSOR_CLS_OUTPUT, "bias"), { (int64_t) hp.n_cls_out }, opt);
        // the table has no row at or past n_ctx_train: the context keeps positions below it
        m.hparams.pos_table = true;
    }
    m.tok_norm   = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
    m.tok_norm_b = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { n_embd }, 0);

    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        vomba_layer & layer = m.layers[il];
        const int i = (int) il;
        // Q is n_embd wide, so the heads together must fill exactly n_embd and wo is square. K and
        // V may be narrower when there are fewer KV heads.
        m.create_tensor_qkv(layer, i, n_embd, n_embd, n_embd_v, n_embd_v, 0);
        layer.wo              = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
        layer.bo              = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
        layer.attn_out_norm   = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", i), { n_embd }, 0);
        layer.attn_out_norm_b = m.create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", i), { n_embd }, 0);
        // A layer gets either experts or a dense feed-forward, never both. Creating ffn_gate_inp
        // is what later tells bert_ffn to route, so it must not be created for a dense layer.
        if (bert_expert_layer(hp, il)) {
            const int64_t n_expert = hp.n_expert;
            layer.ffn_up_exps   = m.create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_expert }, 0);
            layer.ffn_down_exps = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_expert }, 0);
            layer.ffn_gate_inp  = m.create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
        } else {
            layer.ffn_up     = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up_b   = m.create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, opt);
            layer.ffn_down   = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_down_b = m.create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
            // This test has to stay in step with vomba_model_nomic_bert::build_arch_graph, which
            // selects the gated feed-forward for the same arch. The other kinds that use these
            // tensors run without a gate.
            if (m.arch == LLM_ARCH_NOMIC_BERT) {
                layer.ffn_gate = m.create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            }
        }
        layer.layer_out_norm   = m.create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd }, 0);
        layer.layer_out_norm_b = m.create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", i), { n_embd }, 0);
    }
}

// One graph serves every encoder here. They differ through the options and through which optional
// tensors are non-null, so creating an extra tensor while loading can switch on a step in this
// constructor.
struct llm_graph_bert : public llm_graph_context {
    llm_graph_bert(const vomba_model & model, const llm_graph_params & params, const bert_graph_options & o)
        : llm_graph_context(params) {
        // Positions are an input only if something reads them, the rotation or the table. For
        // "jina-bert-v2" neither holds, so none is requested.
        const bool positions = o.rotate || model.pos_embd != nullptr;
        const auto in = build_decoder_inputs<llm_graph_input_attn_no_cache>(
            model.tok_embd, { .pos = positions, .whole_rot = o.rotate });
        zarn_tensor * inpL = in.embd;

        // every token is of type 0: no input selects another row
        if (model.type_embd != nullptr) {
            // Views the first row of the table: ne[0] values from offset 0. The addition repeats
            // that single row for every token.
            inpL = zarn_add(ctx0, inpL, zarn_view_1d(ctx0, model.type_embd, model.type_embd->ne[0], 0));
        }
        if (model.pos_embd != nullptr) {
            // Picks one row per token by its position. Unlike a rotation, which acts in each
            // layer, this is added once, before the first layer.
            inpL = zarn_add(ctx0, zarn_get_rows(ctx0, model.pos_embd, in.pos), inpL);
        }
        cb(inpL, "inp_embd", -1);
        // Normalises the sum, so the token, type and position parts must all have been added by
        // now.
        inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        cb(inpL, "inp_norm", 0);

        // A null inp_pos leaves Q and K unrotated. norm_rows makes a Q/K norm cover the whole row,
        // before it is split into heads, matching the n_embd values that "jina-bert-v2" gives
        // those norms; the other classes here create none.
        const llm_qk_options qk = { .inp_pos = o.rotate ? in.pos : nullptr, .norm = LLM_NORM, .norm_rows = true };
        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            // Attention reads inpL without a norm of its own, because the previous layer, or the
            // embedding norm before layer 0, has already normalised it.
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, inpL, il, qk);
            zarn_tensor * cur = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur,
                                           Kcur, Vcur, in.kq_scale, il);
            cb(cur, "kqv_out", il);
            // The cut comes after attention, since a kept token must still attend to all the
            // others. Both tensors are cut, or the sum below would not fit.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            // Post-norm order: the residual is added first and the sum is normalised. Normalising
            // only the attention result would be a different model.
            cur = build_norm(zarn_add(ctx0, cur, inpL), layer.attn_out_norm, layer.attn_out_norm_b, LLM_NORM, il);
            // The layer input is added a second time, now to the normalised sum, and normalised
            // again. Only "jina-bert-v2" creates this norm, and there it is optional; elsewhere
            // the step is skipped.
            if (layer.attn_norm_2 != nullptr) {
                cur = build_norm(zarn_add(ctx0, cur, inpL), layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
            }
            // The feed-forward's residual is the already normalised value, not the raw sum.
            zarn_tensor * ffn_inp = cur;
            cb(ffn_inp, "ffn_inp", il);

            cur = bert_ffn(layer, cur, il, o);
            // Assigning through the reference hands the normalised result to the next layer or,
            // after the last one, to the code below.
            inpL = build_norm(zarn_add(ctx0, cur, ffn_inp), layer.layer_out_norm, layer.layer_out_norm_b, LLM_NORM, il);
        });

        cb(inpL, "result_embd", -1);
        // The graph ends at the hidden states, with no projection to the vocabulary.
        res->t_embd = inpL;
        zarn_build_forward_expand(gf, inpL);
    }

    // The router tensor is tested before o.ffn, so an expert layer routes whatever kind the
    // options name. The switch therefore covers dense layers only, and a model may mix both.
    zarn_tensor * bert_ffn(const vomba_layer & layer, zarn_tensor * cur, int il, const bert_graph_options & o) const {
        if (layer.ffn_gate_inp != nullptr) {
            // the router's choice weighted as it is: no normalisation, no scale
            return build_moe_block(layer, cur, il, { .act = LLM_FFN_GELU });
        }
        switch (o.ffn) {
            case BERT_FFN_GELU:
                // LLM_FFN_SEQ with no gate: up, activation, down, one after the other. A bias
                // missing from the file is passed on as null.
                cur = build_ffn(cur, { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .down = layer.ffn_down,
                                       .down_b = layer.ffn_down_b }, LLM_FFN_GELU, LLM_FFN_SEQ, il);
                break;
            case BERT_FFN_SWIGLU:
                // LLM_FFN_PAR has the gate and the up projection read the same input side by side.
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                break;
            case BERT_FFN_JINA: {
                // an up projection of 2 n_ff rows carries the gate in its first half
                const bool fused = layer.ffn_gate == nullptr && layer.ffn_up->ne[1] != hparams.n_ff(0);
                // With n_ff 3072 and no gate, an up of 3072 rows is plain GELU, while one of 6144
                // is fused: its halves multiply down to the 3072 values ffn_down takes. With a
                // separate gate fused is false, and the GELU of the gate multiplies the up
                // projection.
                cur = build_ffn(cur, { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .gate = layer.ffn_gate,
                                       .down = layer.ffn_down, .down_b = layer.ffn_down_b },
                                fused ? LLM_FFN_GEGLU : LLM_FFN_GELU, LLM_FFN_PAR, il);
            } break;
        }
        cb(cur, "ffn_out", il);
        return cur;
    }
};

// The plain encoder, and also the base of vomba_model_jina_bert_v2, which inherits its answers on
// rotation and memory; changing those here changes both.
struct vomba_model_bert : public vomba_model_base {
    explicit vomba_model_bert(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }
    bool    arch_layer_rotates(int) const override { return false; }
    vomba_memory_traits memory_traits() const override { return no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        bert_hparams(*this, ml, false);
        switch (hparams.n_layer()) {
            case 3:  type = LLM_TYPE_17M; break;
            case 6:  type = LLM_TYPE_22M; break;
            // Twelve layers alone do not tell the size, so the width decides: 384 is 33M, 768 is
            // 109M, and any other width is unknown.
            case 12: type = hparams.n_embd == 384 ? LLM_TYPE_33M : hparams.n_embd == 768 ? LLM_TYPE_109M : LLM_TYPE_UNKNOWN; break;
            case 24: type = LLM_TYPE_335M; break;
            default: type = LLM_TYPE_UNKNOWN;
        }
    }

    void load_arch_tensors(vomba_model_loader &) override { bert_tensors(*this); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Empty options mean the defaults: no rotation and the GELU feed-forward.
        return new llm_graph_bert(*this, params, {});
    }
};

// ALiBi of maximum bias 8 is its only position signal; optional Q/K layer norms over whole rows, a
// second post-attention norm, and a gated or fused-gate feed-forward.
struct vomba_model_jina_bert_v2 : public vomba_model_bert {
    explicit vomba_model_jina_bert_v2(const vomba_model_params & params) : vomba_model_bert(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        // Calls the shared reader rather than the base class's method, so the base's size table is
        // not applied: 12 layers mean 137M here, not 33M or 109M.
        bert_hparams(*this, ml, false);
        hparams.f_max_alibi_bias = 8.0f;
        type = llm_size_by_layers(hparams.n_layer(), { { 4, LLM_TYPE_33M }, { 12, LLM_TYPE_137M } });
    }

    // Does not use bert_tensors: here the type table is required, and the width of the up
    // projection depends on the file.
    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens(), n_ff = hparams.n_ff(0);
        const int64_t n_embd_v = hparams.n_embd_v_gqa(0);
        const int opt = TENSOR_NOT_REQUIRED;
        tok_embd   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        type_embd  = create_tensor(tn(LLM_TENSOR_TOKEN_TYPES, "weight"), { n_embd, (int64_t) vocab.n_token_types() }, 0);
        tok_norm   = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
        tok_norm_b = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { n_embd }, 0);
        // The classifier yields a single score, unlike the n_cls_out scores of "bert".
        cls        = create_tensor(tn(LLM_TENSOR_CLS, "weight"), { n_embd, 1 }, opt);
        cls_b      = create_tensor(tn(LLM_TENSOR_CLS, "bias"), { 1 }, opt);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            create_tensor_qkv(layer, i, n_embd, n_embd, n_embd_v, n_embd_v, 0);
            layer.attn_q_norm     = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { n_embd }, opt);
            layer.attn_q_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), { n_embd }, opt);
            layer.attn_k_norm     = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { n_embd }, opt);
            layer.attn_k_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), { n_embd }, opt);
            layer.wo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.bo              = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, 0);
            layer.attn_out_norm   = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", i), { n_embd }, 0);
            layer.attn_out_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", i), { n_embd }, 0);
            layer.attn_norm_2     = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), { n_embd }, opt);
            layer.attn_norm_2_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), { n_embd }, opt);
            // Created ahead of the up projection, because the check on that projection's width
            // needs to know whether a gate exists.
            layer.ffn_gate        = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, opt);

            const std::string up_name = tn(LLM_TENSOR_FFN_UP, "weight", i);
            // The shape is looked up before the tensor is created, since two widths are valid and
            // create_tensor must be given one. If the file has no such tensor, n_ff stands in and
            // the required create_tensor call below deals with its absence.
            const zarn_tensor * up_meta = ml.get_tensor_meta(up_name.c_str());
            const int64_t n_ffn_up = up_meta != nullptr ? up_meta->ne[1] : n_ff;
            // With n_ff 3072, widths of 3072 and 6144 pass, and 4096 stops the load with both
            // accepted values in the message.
            if (n_ffn_up != n_ff && n_ffn_up != 2 * n_ff) {
                throw std::runtime_error(vomba_format("%s: up projection of %lld rows, expected %lld or %lld",
                                                      up_name.c_str(), (long long) n_ffn_up, (long long) n_ff,
                                                      (long long) (2 * n_ff)));
            }
            // a gate of n_ff rows cannot multiply an up projection that carries a gate half of its own
            if (layer.ffn_gate != nullptr && n_ffn_up != n_ff) {
                throw std::runtime_error(vomba_format("%s: a gate beside an up projection of %lld rows (2 x %lld)",
                                                      up_name.c_str(), (long long) n_ffn_up, (long long) n_ff));
            }
            layer.ffn_up           = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ffn_up }, 0);
            layer.ffn_up_b         = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ffn_up }, opt);
            // Takes n_ff values even behind an up projection of twice that width, because the
            // fused gate has halved them by then.
            layer.ffn_down         = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_down_b       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, 0);
            layer.layer_out_norm   = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd }, 0);
            layer.layer_out_norm_b = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", i), { n_embd }, 0);
            // the norms span n_embd values: K rows of fewer KV heads are narrower
            const bool qk_norms = layer.attn_q_norm != nullptr || layer.attn_k_norm != nullptr;
            // With 12 heads of 64 and 4 KV heads, K rows hold 256 values, which a norm of 768 does
            // not fit. The test waits until the optional norms have been looked up, so a file
            // without them may still have fewer KV heads.
            if (qk_norms && hparams.n_head_kv(il) != hparams.n_head(il)) {
                throw std::runtime_error(vomba_format("%s Q/K norms need as many KV heads as heads (%u KV heads, %u heads)",
                                                      arch_name().c_str(), hparams.n_head_kv(il), hparams.n_head(il)));
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // rotate keeps its default of false; position comes from the ALiBi bound set in
        // load_arch_hparams.
        return new llm_graph_bert(*this, params, { .ffn = BERT_FFN_JINA });
    }
};

// NeoX rotation instead of a position table, GELU without gate.
struct vomba_model_jina_bert_v3 : public vomba_model_base {
    explicit vomba_model_jina_bert_v3(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override { return no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // Passes true because build_arch_graph below rotates Q and K; the two must agree.
        bert_hparams(*this, ml, true);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_558M } });
    }

    // The arch is not LLM_ARCH_BERT, so no position table is created and the position input serves
    // the rotation alone.
    void load_arch_tensors(vomba_model_loader &) override { bert_tensors(*this); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // ffn keeps its default, GELU without a gate, which matches bert_tensors creating no gate
        // for this arch.
        return new llm_graph_bert(*this, params, { .rotate = true });
    }
};

// NeoX rotation and SwiGLU; with "moe_every_n_layers" P, the layers il with il % P == 1 route each
// token to GELU experts ("nomic-bert-moe" keeps GELU in its dense layers).
struct vomba_model_nomic_bert : public vomba_model_base {
    explicit vomba_model_nomic_bert(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override { return no_memory(); }

    void load_arch_hparams(vomba_model_loader & ml) override {
        bert_hparams(*this, ml, true);
        // Must be read before the loop below and before the tensors are created, since both use it
        // to decide which layers have experts.
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hparams.n_moe_layer_step, false);
        // The label depends on arch as well: at this shape "nomic-bert" is 137M, and the expert
        // variant is 475M only with a step of 2. For other shapes type is left as it was.
        if (hparams.n_layer() == 12 && hparams.n_embd == 768) {
            type = arch == LLM_ARCH_NOMIC_BERT ? LLM_TYPE_137M
                 : hparams.n_moe_layer_step == 2 ? LLM_TYPE_475M : LLM_TYPE_UNKNOWN;
        }
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            // Only layers that route are checked, so a file without experts passes when no layer
            // asks for them. With 8 experts, using 2 passes, while using 0 or 9 throws. Failing
            // here names the layer before any tensor is created.
            if (bert_expert_layer(hparams, il) &&
                (hparams.n_expert == 0 || hparams.n_expert_used == 0 || hparams.n_expert_used > hparams.n_expert)) {
                throw std::runtime_error(vomba_format("%s: layer %u routes to experts, but the file has %u experts, "
                                                      "%u used", arch_name().c_str(), il, hparams.n_expert,
                                                      hparams.n_expert_used));
            }
        }
    }

    void load_arch_tensors(vomba_model_loader &) override { bert_tensors(*this); }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // ffn applies to the dense layers; an expert layer is recognised by its router tensor and
        // always uses GELU.
        return new llm_graph_bert(*this, params,
                                  { .rotate = true, .ffn = arch == LLM_ARCH_NOMIC_BERT ? BERT_FFN_SWIGLU : BERT_FFN_GELU });
    }
};

} // namespace

vomba_model * vomba_model_make_bert(const vomba_model_params & params) {
    return new vomba_model_bert(params);
}

vomba_model * vomba_model_make_jina_bert_v2(const vomba_model_params & params) {
    return new vomba_model_jina_bert_v2(params);
}

vomba_model * vomba_model_make_jina_bert_v3(const vomba_model_params & params) {
    return new vomba_model_jina_bert_v3(params);
}

vomba_model * vomba_model_make_nomic_bert(const vomba_model_params & params) {
    return new vomba_model_nomic_bert(params);
}

vomba_model * vomba_model_make_nomic_bert_moe(const vomba_model_params & params) {
    // Same class as for "nomic-bert": the differences are decided inside it by arch and by the
    // expert step read from the file.
    return new vomba_model_nomic_bert(params);
}
