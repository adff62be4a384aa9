// The T5 family: RMS norms with weights only, no rotation or position table; every attention score
// gets a learned per-head bias by relative-position bucket and the scores are not scaled. "t5" encodes
// the prompt over the micro-batch both ways, then decodes causally over its cache, each decoder layer
// also attending to the encoder output; "t5encoder" is the encoder alone.

#define ZARN_FILE "src/models/t5"
#include "models.h"

#include "dense.h"
#include "../vomba-graph.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// With a gate: GELU of the gate times up; without: ReLU of up.
zarn_tensor * t5_ffn(const llm_graph_context & g, zarn_tensor * cur, zarn_tensor * up, zarn_tensor * gate,
                     zarn_tensor * down, int il) {
    // The gate tensor is loaded as optional, so its presence in the file selects the form for each
    // layer.
    return g.build_ffn(cur, { .up = up, .gate = gate, .down = down }, gate != nullptr ? LLM_FFN_GELU : LLM_FFN_RELU,
                       gate != nullptr ? LLM_FFN_PAR : LLM_FFN_SEQ, il);
}

// The layer's bias table, else layer 0's (null when neither has one).
zarn_tensor * t5_rel_b(const vomba_model & model, zarn_tensor * vomba_layer::* table, int il) {
    // The pointer to member lets one function serve the encoder and the decoder tables. If layer 3
    // has no table it uses that of layer 0, so a file can store one table for the whole stack. At
    // least one layer must exist, which holds for calls from inside the layer loops.
    zarn_tensor * own = model.layers[(size_t) il].*table;
    return own != nullptr ? own : model.layers[0].*table;
}

// Builds the encoder stack over the whole micro-batch without a cache. Each layer adds attention
// and then a feed-forward to its input, with a norm ahead of each. The result is an embedding per
// output row; no logits are made.
struct llm_graph_t5_encoder : public llm_graph_context {
    llm_graph_t5_encoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t d = hparams.n_embd_head_v(0);
        // One size d is used to split Q, K and V into heads, so key and value heads must be
        // equally large.
        ZARN_ASSERT(d == hparams.n_embd_head_k(0));

        zarn_tensor * inpL       = build_inp_embd(model.tok_embd);
        zarn_tensor * pos_bucket = build_inp_pos_bucket_enc();
        auto *        inp_attn   = build_attn_inp_no_cache();
        zarn_tensor * out_ids    = build_inp_out_ids();

        for (int il = 0; il < n_layer; ++il) {
            const vomba_layer & layer = model.layers[(size_t) il];
            zarn_tensor * cur = build_norm(inpL, layer.attn_norm_enc, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            // The projections are n_embd_k_gqa wide, also for Q. Splitting Q into n_head heads
            // therefore works because loading demands as many KV heads as heads: 8 heads of 64
            // turn a width of 512 into 64 x 8 x n_tokens.
            zarn_tensor * Q = zarn_reshape_3d(ctx0, build_lora_mm(layer.wq_enc, cur), d, n_head, n_tokens);
            zarn_tensor * K = zarn_reshape_3d(ctx0, build_lora_mm(layer.wk_enc, cur), d, n_head_kv, n_tokens);
            zarn_tensor * V = zarn_reshape_3d(ctx0, build_lora_mm(layer.wv_enc, cur), d, n_head_kv, n_tokens);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            zarn_tensor * rel_b = t5_rel_b(model, &vomba_layer::attn_rel_b_enc, il);
            // The table has one value per head for each bucket, and pos_bucket says which bucket
            // each pair of tokens falls in. With no table at all, attention runs without a bias.
            zarn_tensor * kq_b  = rel_b != nullptr ? build_pos_bias(pos_bucket, rel_b) : nullptr;
            // the scores are not scaled by the head size
            cur = build_attn(inp_attn, { .wo = layer.wo_enc, .kq_b = kq_b }, Q, K, V, 1.0f, il);
            cb(cur, "kqv_out", il);
            // Made after attention, so tokens whose output is not wanted still serve as keys and
            // values. The residual is cut along with cur to keep the addition below valid.
            build_output_rows(il, out_ids, { &cur, &inpL });

            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm_enc, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = t5_ffn(*this, cur, layer.ffn_up_enc, layer.ffn_gate_enc, layer.ffn_down_enc, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        cb(inpL, "result_embd", -1);
        zarn_tensor * cur = build_norm(inpL, model.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normalised states are the final result here. In the full model they are what the
        // decoder's cross-attention reads.
        res->t_embd = cur;
        zarn_build_forward_expand(gf, cur);
    }
};

// Builds the decoder stack: each layer runs cached self-attention, then attention to the encoder
// output, then a feed-forward, adding each result to its input. The encoder graph has to have run
// before, since its output enters here as an input tensor.
struct llm_graph_t5_decoder : public llm_graph_context {
    llm_graph_t5_decoder(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t d = hparams.n_embd_head_v(0);
        ZARN_ASSERT(d == hparams.n_embd_head_k(0));

        zarn_tensor * inpL       = build_inp_embd(model.tok_embd);
        zarn_tensor * embd_enc   = build_inp_cross_embd();
        zarn_tensor * pos_bucket = build_inp_pos_bucket_dec();
        auto *        inp_self   = build_attn_inp_kv();
        auto *        inp_cross  = build_attn_inp_cross();
        zarn_tensor * out_ids    = build_inp_out_ids();
        // The encoder length is read from the tensor because it is independent of the decoder
        // batch. With 3 new tokens over 20 encoder outputs, Qc covers 3 positions while Kc and Vc
        // cover 20.
        const int64_t n_enc      = embd_enc->ne[1];
        // The decoder has its own layer count, which may be smaller than n_layer, so the loop and
        // the test for the last layer both use n_dec.
        const int     n_dec      = (int) hparams.dec_n_layer;

        for (int il = 0; il < n_dec; ++il) {
            const vomba_layer & layer = model.layers[(size_t) il];
            zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            auto [Q, K, V] = build_qkv(layer, cur, d, n_head, n_head_kv, il);
            zarn_tensor * rel_b = t5_rel_b(model, &vomba_layer::attn_rel_b, il);
            zarn_tensor * kq_b  = rel_b != nullptr ? build_pos_bias(pos_bucket, rel_b) : nullptr;
            // Here the output projection is done inside build_attn, and the scale of 1.0f leaves
            // the scores unscaled as in the encoder.
            cur = build_attn(inp_self, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s, .kq_b = kq_b }, Q, K, V,
                             1.0f, il);
            cb(cur, "kqv_out", il);

            // The sum is both the input of the cross-attention and the residual added after it, so
            // it is kept under its own name.
            zarn_tensor * inpCA = zarn_add(ctx0, cur, inpL);
            cb(inpCA, "cross_inp", il);
            cur = build_norm(inpCA, layer.attn_norm_cross, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm_cross", il);
            // every decoder token over all encoder outputs; no position bias across
            zarn_tensor * Qc = zarn_reshape_3d(ctx0, build_lora_mm(layer.wq_cross, cur), d, n_head, n_tokens);
            // Keys and values are projected from the encoder output again for each decoder batch;
            // they do not pass through the self-attention cache.
            zarn_tensor * Kc = zarn_reshape_3d(ctx0, build_lora_mm(layer.wk_cross, embd_enc), d, n_head_kv, n_enc);
            zarn_tensor * Vc = zarn_reshape_3d(ctx0, build_lora_mm(layer.wv_cross, embd_enc), d, n_head_kv, n_enc);
            cb(Qc, "Qcur", il);
            cb(Kc, "Kcur", il);
            cb(Vc, "Vcur", il);
            cur = build_attn(inp_cross, { .wo = layer.wo_cross }, Qc, Kc, Vc, 1.0f, il);
            cb(cur, "kqv_out", il);
            // The cut waits for the last layer, after self-attention has stored keys and values
            // for every token. Both operands of the next addition are cut by the same rows.
            if (il == n_dec - 1) {
                cur   = zarn_get_rows(ctx0, cur, out_ids);
                inpCA = zarn_get_rows(ctx0, inpCA, out_ids);
            }

            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpCA);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = t5_ffn(*this, cur, layer.ffn_up, layer.ffn_gate, layer.ffn_down, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // With no decoder layer the loop does not run and so never makes the cut; it is done here
        // so the head still gets the output rows alone.
        if (n_dec == 0) {
            inpL = zarn_get_rows(ctx0, inpL, out_ids);
        }
        cb(inpL, "result_embd", -1);
        build_head(model, inpL, {});
    }
};

// The encoder-only model, and also the base of the full one. The tensor creation is split into
// protected helpers so the derived model can reuse them and add its decoder.
struct vomba_model_t5encoder : public vomba_model_base {
    explicit vomba_model_t5encoder(const vomba_model_params & params) : vomba_model_base(params) {}

    // No rotation kind applies, in line with arch_layer_rotates answering false for every layer;
    // positions enter through the bucket bias instead.
    int32_t arch_rope_type() const override { return -1; }
    bool    arch_layer_rotates(int) const override { return false; }
    bool    arch_has_encoder() const override { return true; }
    bool    arch_has_decoder() const override { return false; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        // No cache is wanted, because the encoder graph attends within the batch through its
        // no-cache input.
        t.layout = vomba_memory_traits::LAYOUT_NONE;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hparams.n_rel_attn_buckets);
        // both ways the count is halved and its exact half halved again: fewer than 4 leaves no exact
        // bucket and the logarithmic ones divide by zero
        if (hparams.n_rel_attn_buckets < 4) {
            // For example, 32 buckets give 16 per direction, 8 of them exact, and 4 give 2 and
            // then 1. With 3 the halves are 1 and then 0.
            throw std::runtime_error(vomba_format("%s: %u relative position buckets, at least 4 are needed",
                                                  arch_name().c_str(), hparams.n_rel_attn_buckets));
        }
        llm_dense_check_heads(hparams, false);
        // Q is as wide as K: n_head heads need as many KV heads
        if (hparams.n_layer() > 0 && hparams.n_head_kv(0) != hparams.n_head(0)) {
            throw std::runtime_error(vomba_format("%s needs as many KV heads as heads (%u KV heads, %u heads)",
                                                  arch_name().c_str(), hparams.n_head_kv(0), hparams.n_head(0)));
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        t5_global_tensors();
        t5_encoder_tensors();
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_t5_encoder(*this, params);
    }

  protected:
    void t5_global_tensors() {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens();
        tok_embd        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm_enc = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // A file without an output matrix shares the token embedding. The second request carries
        // the duplicate flag because that tensor has already been created as tok_embd.
        output          = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        if (output == nullptr) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }

    void t5_encoder_tensors() {
        const LLM_TN tn(arch);
        // Shapes come from layer 0 and are used for every layer, so one model cannot mix head
        // counts or feed-forward widths.
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0), B = hparams.n_rel_attn_buckets;
        const int64_t n_k = hparams.n_embd_k_gqa(0), n_v = hparams.n_embd_v_gqa(0), n_head = hparams.n_head(0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm_enc  = create_tensor(tn(LLM_TENSOR_ENC_ATTN_NORM, "weight", i), { n_embd }, 0);
            // Optional for each layer: t5_rel_b falls back to layer 0 where it is null. Its second
            // dimension is the bucket count that the hyperparameter check has bounded from below.
            layer.attn_rel_b_enc = create_tensor(tn(LLM_TENSOR_ENC_ATTN_REL_B, "weight", i), { n_head, B }, TENSOR_NOT_REQUIRED);
            layer.wq_enc         = create_tensor(tn(LLM_TENSOR_ENC_ATTN_Q, "weight", i), { n_embd, n_k }, 0);
            layer.wk_enc         = create_tensor(tn(LLM_TENSOR_ENC_ATTN_K, "weight", i), { n_embd, n_k }, 0);
            layer.wv_enc         = create_tensor(tn(LLM_TENSOR_ENC_ATTN_V, "weight", i), { n_embd, n_v }, 0);
            layer.wo_enc         = create_tensor(tn(LLM_TENSOR_ENC_ATTN_O, "weight", i), { n_v, n_embd }, 0);
            layer.ffn_norm_enc   = create_tensor(tn(LLM_TENSOR_ENC_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate_enc   = create_tensor(tn(LLM_TENSOR_ENC_FFN_GATE, "weight", i), { n_embd, n_ff }, TENSOR_NOT_REQUIRED);
            layer.ffn_down_enc   = create_tensor(tn(LLM_TENSOR_ENC_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up_enc     = create_tensor(tn(LLM_TENSOR_ENC_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }
};

// Adds a decoder to the encoder model. Encoder and decoder tensors of the same index live in one
// layer record under different fields, so the encoder graph can be reused unchanged.
struct vomba_model_t5 : public vomba_model_t5encoder {
    explicit vomba_model_t5(const vomba_model_params & params) : vomba_model_t5encoder(params) {}

    bool arch_has_decoder() const override { return true; }
    // Returns the default traits in place of the encoder's empty layout, since decoder
    // self-attention needs a cache.
    vomba_memory_traits memory_traits() const override { return {}; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        // The base has to run first: it reads and checks the bucket count and head counts that the
        // decoder shares.
        vomba_model_t5encoder::load_arch_hparams(ml);
        uint32_t start = 0;
        // If the key is absent, the start token keeps the value it already had in hparams.
        if (ml.get_key(LLM_KV_DECODER_START_TOKEN_ID, start, false)) {
            hparams.dec_start_token_id = (int32_t) start;
        }
        // The encoder's count is stored first as the default, and the optional key then replaces
        // it. A file with 12 encoder layers and no decoder count gets 12 decoder layers.
        hparams.dec_n_layer = hparams.n_layer();
        ml.get_key(LLM_KV_DECODER_BLOCK_COUNT, hparams.dec_n_layer, false);
        // the decoder's cache and layer records are those of the encoder's layer count
        if (hparams.dec_n_layer > hparams.n_layer()) {
            throw std::runtime_error(vomba_format("t5: %u decoder layers, more than the %u encoder layers",
                                                  hparams.dec_n_layer, hparams.n_layer()));
        }
        // The decoder graph reads the encoder result in a later, separate run, so it must outlive
        // the encoder graph.
        hparams.keep_encoder_output = true;

        const uint32_t n_ff = hparams.n_ff(0);
        // The layer count alone does not settle the size, so the feed-forward width splits the
        // ties: 12 layers with a width of 2048 give 250M, and 24 layers with 4096 give 770M. Other
        // combinations stay unknown.
        switch (hparams.n_layer()) {
            case 6:  type = LLM_TYPE_60M; break;
            case 8:  type = LLM_TYPE_80M; break;
            case 12: type = n_ff == 3072 ? LLM_TYPE_220M : n_ff == 2048 ? LLM_TYPE_250M : LLM_TYPE_UNKNOWN; break;
            case 24:
                type = n_ff == 2816                     ? LLM_TYPE_780M
                     : n_ff == 4096                     ? LLM_TYPE_770M
                     : n_ff == 5120 || n_ff == 16384    ? LLM_TYPE_3B
                     : n_ff == 10240 || n_ff == 65536   ? LLM_TYPE_11B
                                                        : LLM_TYPE_UNKNOWN;
                break;
            default: type = LLM_TYPE_UNKNOWN;
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // The helpers are called directly, with the decoder's own output norm requested between
        // them; output_norm_enc remains the norm of the encoder.
        t5_global_tensors();
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0), B = hparams.n_rel_attn_buckets;
        const int64_t n_k = hparams.n_embd_k_gqa(0), n_v = hparams.n_embd_v_gqa(0), n_head = hparams.n_head(0);
        output_norm = create_tensor(tn(LLM_TENSOR_DEC_OUTPUT_NORM, "weight"), { n_embd }, 0);
        t5_encoder_tensors();
        const int opt = TENSOR_NOT_REQUIRED;
        // Runs to dec_n_layer, which was checked against the encoder's count, so indexing layers
        // stays in range. Records past it keep their encoder tensors alone.
        for (uint32_t il = 0; il < hparams.dec_n_layer; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm        = create_tensor(tn(LLM_TENSOR_DEC_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_rel_b       = create_tensor(tn(LLM_TENSOR_DEC_ATTN_REL_B, "weight", i), { n_head, B }, opt);
            layer.wq               = create_tensor(tn(LLM_TENSOR_DEC_ATTN_Q, "weight", i), { n_embd, n_k }, 0);
            layer.wk               = create_tensor(tn(LLM_TENSOR_DEC_ATTN_K, "weight", i), { n_embd, n_k }, 0);
            layer.wv               = create_tensor(tn(LLM_TENSOR_DEC_ATTN_V, "weight", i), { n_embd, n_v }, 0);
            layer.wo               = create_tensor(tn(LLM_TENSOR_DEC_ATTN_O, "weight", i), { n_v, n_embd }, 0);
            layer.attn_norm_cross  = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_NORM, "weight", i), { n_embd }, 0);
            // loaded, never applied: cross-attention scores carry no position bias
            layer.attn_rel_b_cross = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_REL_B, "weight", i), { n_head, B }, opt);
            layer.wq_cross         = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_Q, "weight", i), { n_embd, n_k }, 0);
            // The key and value projections take n_embd inputs because the encoder output is as
            // wide as the decoder state.
            layer.wk_cross         = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_K, "weight", i), { n_embd, n_k }, 0);
            layer.wv_cross         = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_V, "weight", i), { n_embd, n_v }, 0);
            layer.wo_cross         = create_tensor(tn(LLM_TENSOR_DEC_CROSS_ATTN_O, "weight", i), { n_v, n_embd }, 0);
            layer.ffn_norm         = create_tensor(tn(LLM_TENSOR_DEC_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate         = create_tensor(tn(LLM_TENSOR_DEC_FFN_GATE, "weight", i), { n_embd, n_ff }, opt);
            layer.ffn_down         = create_tensor(tn(LLM_TENSOR_DEC_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up           = create_tensor(tn(LLM_TENSOR_DEC_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // One model serves two graphs. An encode request gets the encoder, default and decoder
        // requests get the decoder, and any other type raises an error instead of running the
        // wrong stack.
        switch (params.gtype) {
            case LLM_GRAPH_TYPE_ENCODER:
                return new llm_graph_t5_encoder(*this, params);
            case LLM_GRAPH_TYPE_DEFAULT:
            case LLM_GRAPH_TYPE_DECODER:
                return new llm_graph_t5_decoder(*this, params);
            default:
                throw std::runtime_error("invalid graph type");
        }
    }
};

} // namespace

vomba_model * vomba_model_make_t5(const vomba_model_params & params) {
    return new vomba_model_t5(params);
}

vomba_model * vomba_model_make_t5encoder(const vomba_model_params & params) {
    return new vomba_model_t5encoder(params);
}
