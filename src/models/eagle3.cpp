// A one-layer draft head beside a target model. The encoder maps the concatenated states of three
// target layers to one row of the draft's width; the decoder runs one layer over a token and such a
// row, giving logits and its output before the final norm, the row of the next drafted token. Token
// embedding and head may be borrowed from the target through the companion context.

#define ZARN_FILE "src/models/eagle3"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"
#include "../vomba-context.h"

#include <cmath>
#include <stdexcept>

namespace {

// A failed consistency check of the draft file or its context: the build fails with the check's text.
void eagle3_require(bool ok, const char * what) {
    // An exception, unlike an assert, also works in release builds and lets the caller report a
    // bad draft file and carry on.
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Two graphs share one set of weights. The encoder's rows leave through t_embd_nextn and serve as
// the decoder's input rows; the decoder leaves its own rows in the same field for the next step.
// The widths set in load_arch_hparams decide the tensor shapes, and those shapes decide what the
// graphs may connect.
struct vomba_model_eagle3 : public vomba_model_base {
    explicit vomba_model_eagle3(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // the encoder pass maps the target's hidden states into the draft's width
    bool arch_has_encoder() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        if (!ml.get_arr(LLM_KV_TARGET_LAYERS, target_layer_ids, false)) {
            throw std::runtime_error("EAGLE3 model requires 'extract_layers' in VORF metadata");
        }
        // The count is part of the weights' shape: it multiplies the target width into the
        // encoder's input width, which fc must match. Checking it here also makes the three
        // indexed reads in the log line below valid.
        if (target_layer_ids.size() != 3) {
            throw std::runtime_error("EAGLE3 requires exactly 3 entries in 'extract_layers'");
        }
        VOMBA_LOG_INFO("%s: EAGLE3 extract_layers = [%d, %d, %d]\n", __func__, target_layer_ids[0], target_layer_ids[1],
                       target_layer_ids[2]);
        uint32_t n_embd_tgt = 0;
        ml.get_key(LLM_KV_TARGET_HIDDEN_SIZE, n_embd_tgt);
        VOMBA_LOG_INFO("%s: EAGLE3 n_embd_tgt = %u (draft n_embd = %u)\n", __func__, n_embd_tgt, hparams.n_embd);
        // The encoder takes the three target rows end to end: a target width of 4096 gives 3 *
        // 4096 = 12288 values per token. This must be set before the tensors load, as fc and its
        // norm take their size from it.
        hparams.n_embd_inp_enc_raw = n_embd_tgt * (uint32_t) target_layer_ids.size();
        // This picks which form of the input row the decoder adds back after attention, the raw
        // one (default) or the normalised one. Q, K and V see the normalised row either way.
        ml.get_key(LLM_KV_NORM_BEFORE_RESIDUAL, hparams.norm_before_residual, false);
        if (hparams.norm_before_residual) {
            VOMBA_LOG_INFO("%s: EAGLE3 norm_before_residual = true\n", __func__);
        }
        // The flag is read twice more, when output_norm_enc is loaded and when the encoder applies
        // it. The two places must agree, or the encoder would use a tensor that was not created.
        ml.get_key(LLM_KV_NORM_BEFORE_FC, hparams.norm_before_fc, false);
        // the token embedding and the head come from the target when the file has none
        hparams.needs_companion = 2;
        type = LLM_TYPE_UNKNOWN;
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd  = hp.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        const int64_t n_enc   = hp.n_embd_inp_enc();
        const int64_t head    = hp.n_embd_head_k(0);

        // The head may cover a smaller vocabulary than the tokenizer. The length of d2t gives its
        // size: a map of 32000 entries makes the head 32000 wide even if the vocabulary holds
        // 128000 tokens. Without a map the two are equal.
        int64_t n_head_out = n_vocab;
        // The tensor's description is looked up before the tensor is created because its length is
        // not among the hyperparameters; it is known from the file alone.
        if (const zarn_tensor * meta = ml.get_tensor_meta(tn(LLM_TENSOR_D2T).str().c_str()); meta != nullptr) {
            n_head_out = meta->ne[0];
            d2t = create_tensor(tn(LLM_TENSOR_D2T), { n_head_out }, 0);
            VOMBA_LOG_INFO("%s: EAGLE3 using d2t mapping (draft_vocab_size = %lld)\n", __func__, (long long) n_head_out);
        } else {
            VOMBA_LOG_INFO("%s: EAGLE3 without d2t - sharing same vocab_size with target (vocab_size = %lld)\n", __func__,
                           (long long) n_vocab);
        }
        fc = create_tensor(tn(LLM_TENSOR_FC, "weight"), { n_enc, n_embd }, 0);
        if (hp.norm_before_fc) {
            output_norm_enc = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_enc }, 0);
        }
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // A file without a head leaves this null, and the decoder then takes the target's. If
        // there is a map as well, the decoder checks that the borrowed head is as wide as the map
        // is long.
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_head_out }, TENSOR_NOT_REQUIRED);
        // The row count comes from the file, not from the tokenizer's vocabulary. When the tensor
        // is absent tok_embd is not set here, which the decoder takes as the sign to borrow the
        // target's.
        if (const zarn_tensor * meta = ml.get_tensor_meta(tn(LLM_TENSOR_TOKEN_EMBD, "weight").str().c_str()); meta != nullptr) {
            tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, meta->ne[1] }, 0);
            VOMBA_LOG_INFO("%s: EAGLE3 using its own token_embd (vocab = %lld)\n", __func__, (long long) meta->ne[1]);
        }
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_norm_2 = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), { n_embd }, 0);
            // Q, K and V read 2 * n_embd values because the decoder joins the token embedding and
            // the input row into one vector before projecting. The output projection leads back to
            // n_embd, so its result can be added to the residual.
            layer.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { 2 * n_embd, head * hp.n_head(il) }, 0);
            layer.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", i), { 2 * n_embd, hp.n_embd_k_gqa(il) }, 0);
            layer.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", i), { 2 * n_embd, hp.n_embd_v_gqa(il) }, 0);
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { head * hp.n_head(il), n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, hp.n_ff(il) }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { hp.n_ff(il), n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, hp.n_ff(il) }, 0);
            // one tensor shared by every layer
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hp.n_rot(il) / 2 },
                                             TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        }
    }

    // The map's values index the logits rows: each must name a token of the vocabulary.
    void arch_check_loaded() const override {
        // The check reads the map's contents, so it can run only after the weights are in memory.
        // Without a map, draft and target indices are the same and there is nothing to check.
        if (d2t == nullptr) {
            return;
        }
        // The type is checked before the copy: the buffer below is sized at eight bytes per entry,
        // which fits i64 values alone.
        if (d2t->type != ZARN_TYPE_I64) {
            throw std::runtime_error(vomba_format("d2t holds %s values, expected i64", zarn_type_name(d2t->type)));
        }
        std::vector<int64_t> map((size_t) d2t->ne[0]);
        // The tensor may live in device memory, so its values are copied out through the backend
        // rather than read through a pointer.
        zarn_backend_tensor_get(d2t, map.data(), 0, map.size() * sizeof(int64_t));
        const int64_t n_vocab = vocab.n_tokens();
        for (size_t i = 0; i < map.size(); ++i) {
            // The decoder uses these values as row numbers to write to, so one outside the range
            // would address memory beyond the logits. With 32000 tokens, 31999 passes and 32000 is
            // refused.
            if (map[i] < 0 || map[i] >= n_vocab) {
                throw std::runtime_error(vomba_format("d2t[%zu] = %lld lies outside the vocabulary of %lld tokens", i,
                                                      (long long) map[i], (long long) n_vocab));
            }
        }
    }

    // The concatenated target states in, one row of the draft's width out.
    struct encoder : public llm_graph_context {
        // This graph sets no logits. Its single result is t_embd_nextn, with one row for every
        // token of the micro-batch.
        encoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            zarn_tensor * cur = build_inp_embd_enc();
            // The norm spans the whole joined row, all three target layers together, and has to
            // come before fc mixes them.
            if (hparams.norm_before_fc) {
                cur = build_norm(cur, model.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
                cb(cur, "enc_input_norm", -1);
            }
            cur = build_lora_mm(model.fc, cur);
            cb(cur, "fc_out", -1);
            // Marking the tensor as an output keeps its memory from being reused for later
            // results, so it can still be read after the graph has run.
            zarn_set_output(cur);
            res->t_embd_nextn = cur;
            zarn_build_forward_expand(gf, cur);
        }

        zarn_tensor * build_inp_embd_enc() const {
            const int64_t n_enc = hparams.n_embd_inp_enc();
            auto inp = std::make_unique<llm_graph_input_embd>(n_enc);
            inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_enc, n_tokens);
            zarn_set_input(inp->embd);
            cb(inp->embd, "inp_embd", -1);
            // The pointer is taken before the input object is moved into the result; after the
            // move inp is empty and inp->embd could no longer be read.
            zarn_tensor * cur = inp->embd;
            res->add_input(std::move(inp));
            return cur;
        }
    };

    struct decoder : public llm_graph_context {
        decoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t n_embd_head = hparams.n_embd_head_v(0);
            // One head width is used to reshape Q, K and V alike, so key and value heads must be
            // equally wide.
            eagle3_require(n_embd_head == hparams.n_embd_head_k(), "n_embd_head == hparams.n_embd_head_k()");
            // The code below builds layers[0] and nothing else. A file with more layers would load
            // them all and then run just the first, hence the refusal.
            eagle3_require(n_layer == 1, "n_layer == 1");

            // A missing companion is no error in itself: other is required just where the draft
            // file lacks its own embedding or head.
            const vomba_model * other = cparams.ctx_other != nullptr ? &cparams.ctx_other->get_model() : nullptr;
            zarn_tensor * tok_embd = model.tok_embd;
            // The draft's own embedding comes first and the target's is the fallback. The head
            // below is chosen in the same way but separately, so a draft may own one and borrow
            // the other.
            if (tok_embd == nullptr) {
                eagle3_require(other != nullptr, "cparams.ctx_other != nullptr");
                eagle3_require(other->tok_embd != nullptr, "model_other->tok_embd != nullptr && \"EAGLE3 decoder requires "
                                                           "token embeddings (own or from target model)\"");
                tok_embd = other->tok_embd;
            }
            zarn_tensor * head = model.output;
            if (head == nullptr) {
                eagle3_require(other != nullptr, "cparams.ctx_other != nullptr");
                eagle3_require(other->output != nullptr, "model_other->output != nullptr && \"EAGLE3 decoder requires an "
                                                         "output projection (own or from target model)\"");
                head = other->output;
            }
            const vomba_layer & layer = model.layers[0];

            // every position takes a token and an input row (the caller gives both)
            auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
            // Token ids and input rows belong to the same input object, and both are created with
            // n_tokens entries: column i of embd goes with token i.
            inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens);
            zarn_set_input(inp->tokens);
            inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, n_tokens);
            zarn_set_input(inp->embd);
            zarn_tensor * e = zarn_get_rows(ctx0, tok_embd, inp->tokens);
            cb(e, "inp_embd", -1);
            zarn_tensor * g = inp->embd;
            cb(g, "inp_g_embeddings", -1);
            res->add_input(std::move(inp));

            zarn_tensor * inp_pos  = build_inp_pos();
            auto *        inp_attn = build_attn_inp_kv();

            // The two halves have separate norms, attn_norm for the token embedding and
            // attn_norm_2 for the input row, so each is scaled by itself before they are joined.
            e = build_norm(e, layer.attn_norm, nullptr, LLM_NORM_RMS, 0);
            cb(e, "embd_norm", 0);
            zarn_tensor * gn = build_norm(g, layer.attn_norm_2, nullptr, LLM_NORM_RMS, -1);
            cb(gn, "g_norm", 0);
            // The residual comes from the input row alone. The token embedding reaches the output
            // through the attention, by way of Q, K and V.
            zarn_tensor * residual = hparams.norm_before_residual ? gn : g;

            // Joining along dimension 0 puts the two halves in one column: n_embd + n_embd values
            // per token, the input width of wq, wk and wv. The order matters, because the weights'
            // first n_embd inputs belong to the token embedding.
            zarn_tensor * c = zarn_concat(ctx0, e, gn, 0);
            cb(c, "concat_embd", 0);

            zarn_tensor * Qcur = build_lora_mm(layer.wq, c);
            cb(Qcur, "Qcur", 0);
            zarn_tensor * Kcur = build_lora_mm(layer.wk, c);
            cb(Kcur, "Kcur", 0);
            zarn_tensor * Vcur = build_lora_mm(layer.wv, c);
            cb(Vcur, "Vcur", 0);
            // The split into heads comes before the rotation, which works along dimension 0 and so
            // within one head. K and V may have fewer heads than Q: with heads of 128, 4096 values
            // make 32 query heads and 1024 make 8 key heads.
            Qcur = zarn_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
            Kcur = zarn_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
            Vcur = zarn_reshape_3d(ctx0, Vcur, n_embd_head, n_head_kv, n_tokens);

            // Q and K must be rotated with the same factors and settings, since attention depends
            // on the difference between their positions. The factors may be null if the file has
            // none.
            zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, 0);
            Qcur = zarn_rope_ext(ctx0, Qcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                                 ext_factor, attn_factor, beta_fast, beta_slow);
            cb(Qcur, "Qcur_rope", 0);
            Kcur = zarn_rope_ext(ctx0, Kcur, inp_pos, factors, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                                 ext_factor, attn_factor, beta_fast, beta_slow);
            cb(Kcur, "Kcur_rope", 0);

            // Scores are divided by the square root of the head width, so heads of 64 give a
            // factor of 1 / 8 = 0.125.
            zarn_tensor * cur = build_attn(inp_attn, { .wo = layer.wo }, Qcur, Kcur, Vcur, 1.0f / sqrtf((float) n_embd_head), 0);
            zarn_tensor * h = zarn_add(ctx0, cur, residual);
            cb(h, "ffn_inp", 0);

            cur = build_norm(h, layer.ffn_norm, nullptr, LLM_NORM_RMS, 0);
            cb(cur, "post_attn_norm", 0);
            cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down }, LLM_FFN_SILU,
                            LLM_FFN_PAR, 0);
            cb(cur, "ffn_out", 0);

            // This sum, before the output norm, serves two ends: it is handed back as the input
            // row of the next draft step, and it is normalised and projected to the logits.
            zarn_tensor * prenorm = zarn_add(ctx0, cur, h);
            cb(prenorm, "eagle3_prenorm", 0);
            zarn_set_output(prenorm);

            // the context reads logits of the output rows only, and the states of every token unless
            // masked: rows the batch did not ask for are not handed back in their place
            zarn_tensor * inp_out_ids = build_inp_out_ids();
            // Rows are picked before the norm and the head, so the costly projection runs for the
            // requested rows alone. With 10 tokens and one output, prenorm has 10 rows and
            // out_rows has 1.
            zarn_tensor * out_rows    = zarn_get_rows(ctx0, prenorm, inp_out_ids);
            // A masked context gets states in the same rows as its logits; an unmasked one gets a
            // state for each token, including those without logits.
            res->t_embd_nextn = cparams.embeddings_nextn_masked ? out_rows : prenorm;

            cur = build_norm(out_rows, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            cur = build_lora_mm(head, cur);

            // The head's columns are draft indices, while the caller expects target tokens, so the
            // logits are spread over the full vocabulary. With d2t = {5, 9} and draft logits {1.2,
            // 0.3}, entry 5 becomes 1.2, entry 9 becomes 0.3 and the rest keep -inf, which a
            // softmax turns into probability 0.
            if (model.d2t != nullptr) {
                const int64_t n_draft = cur->ne[0];
                eagle3_require(model.d2t->type == ZARN_TYPE_I64, "model.d2t->type == ZARN_TYPE_I64");
                // The width is measured on the computed logits because the head may be the
                // target's. A map of another length would pair logits with the wrong tokens.
                eagle3_require(model.d2t->ne[0] == n_draft, "model.d2t->ne[0] == n_draft_vocab");
                // target tokens no draft index maps to stay at -inf
                const int64_t n_vocab = model.vocab.n_tokens();
                const int64_t n_rows  = cur->ne[1];
                // The leading dimension of 1 makes each logit a row of its own, so zarn_set_rows
                // can place them one by one. The third dimension keeps the output rows apart, and
                // the single list of ids applies to each of them.
                zarn_tensor * w = zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, 1, n_vocab, n_rows);
                w = zarn_fill(ctx0, w, -INFINITY);
                zarn_tensor * rows = zarn_reshape_3d(ctx0, cur, 1, n_draft, n_rows);
                zarn_tensor * ids  = zarn_reshape_3d(ctx0, model.d2t, n_draft, 1, 1);
                w   = zarn_set_rows(ctx0, w, rows, ids);
                cur = zarn_reshape_2d(ctx0, w, n_vocab, n_rows);
            }
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
        }
    };

    // This holds for both graphs: encoder and decoder each set t_embd_nextn.
    bool arch_has_nextn_state() const override { return true; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The default type builds the decoder, so the encoder runs just when it is asked for by
        // name. Any other type is refused.
        switch (params.gtype) {
            case LLM_GRAPH_TYPE_ENCODER:
                return new encoder(*this, params);
            case LLM_GRAPH_TYPE_DEFAULT:
            case LLM_GRAPH_TYPE_DECODER:
                return new decoder(*this, params);
            default:
                throw std::runtime_error("invalid graph type");
        }
    }
};

} // namespace

vomba_model * vomba_model_make_eagle3(const vomba_model_params & params) {
    return new vomba_model_eagle3(params);
}
