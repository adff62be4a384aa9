// The reference decoder: RMS norms, rotary positions on adjacent pairs, grouped-query attention over
// the KV cache, SwiGLU feed-forward or softmax-routed experts, optional output matrix (else tied).
// "vomba-embed" is the same model without a cache: it attends over the micro-batch and returns the
// normalised hidden states.

#define ZARN_FILE "src/models/vomba"
#include "models.h"

#include "../vomba-graph.h"
#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads a decoder that is either dense or expert-routed and builds its graph, with a derived model
// for embeddings. Both models share the hyperparameter and tensor loading and differ in the size
// derived from the shape and in the graph instantiation they create. Tensor loading decides which
// optional weights exist, and the graph later branches on those pointers, so it has to run before
// a graph is built. The template flag selects the attention input at compile time and whether
// logits are produced.
struct vomba_model_vomba : public vomba_model_base {
    explicit vomba_model_vomba(const vomba_model_params & params) : vomba_model_base(params) {}

    // 80 layers with grouped KV heads: the 70B class, whose quantized types differ
    llm_type arch_type_from_shape() const override {
        // With 80 layers, 64 heads and 8 KV heads this gives 70B; with 64 of each it gives
        // unknown, although load_arch_hparams would call that shape 65B.
        return hparams.n_layer() == 80 && hparams.n_head(0) != hparams.n_head_kv(0) ? LLM_TYPE_70B : LLM_TYPE_UNKNOWN;
    }

    void load_arch_hparams(vomba_model_loader & ml) override;
    void load_arch_tensors(vomba_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    // embed: no cache, attention over the micro-batch, hidden states only
    template <bool embed>
    struct graph;
};

struct vomba_model_vomba_embed : public vomba_model_vomba {
    explicit vomba_model_vomba_embed(const vomba_model_params & params) : vomba_model_vomba(params) {}

    // Overridden so that an 80-layer grouped-query embedding model is not given the 70B class by
    // the inherited test.
    llm_type arch_type_from_shape() const override { return LLM_TYPE_UNKNOWN; }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

} // namespace

void vomba_model_vomba::load_arch_hparams(vomba_model_loader & ml) {
    uint32_t n_vocab = 0;
    // The count serves only to tell 32-layer models apart below. If neither the size key nor the
    // token list is present it stays 0, and such a model is typed 7B.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);

    llm_dense_check_heads(hparams, true);
    const uint32_t n_layer = hparams.n_layer();

    // Returning early keeps the layer switch below from overwriting the type: a 32-layer model
    // with 8 experts would otherwise end up as one of the dense sizes. Any other expert count does
    // fall through to that switch.
    if (hparams.n_expert == 8) {
        switch (n_layer) {
            case 32: type = LLM_TYPE_8X7B; break;
            case 56: type = LLM_TYPE_8X22B; break;
            default: type = LLM_TYPE_UNKNOWN;
        }
        return;
    }
    switch (n_layer) {
        case 16: case 22: type = LLM_TYPE_1B; break;
        case 26: case 28: type = LLM_TYPE_3B; break;
        case 30: type = LLM_TYPE_256M; break;
        // The exact match has to come first, since 49152 also passes the 40000 test. A vocabulary
        // of 128256 gives 8B and one of 32000 gives 7B.
        case 32: type = n_vocab == 49152 ? LLM_TYPE_3B : n_vocab >= 40000 ? LLM_TYPE_8B : LLM_TYPE_7B; break;
        case 36: type = LLM_TYPE_8B; break;
        case 40: type = LLM_TYPE_13B; break;
        case 48: type = LLM_TYPE_34B; break;
        case 60: type = LLM_TYPE_30B; break;
        case 80: type = hparams.n_head(0) == hparams.n_head_kv(0) ? LLM_TYPE_65B : LLM_TYPE_70B; break;
        default: type = LLM_TYPE_UNKNOWN;
    }
}

void vomba_model_vomba::load_arch_tensors(vomba_model_loader & ml) {
    (void) ml;
    const LLM_TN tn(arch);
    const int64_t n_embd      = hparams.n_embd;
    const int64_t n_vocab     = vocab.n_tokens();
    const int64_t n_head      = hparams.n_head(0);
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    // Also used as the width of each expert in the routed branch, not just of the dense
    // feed-forward.
    const int64_t n_ff        = hparams.n_ff(0);
    const int64_t n_rot       = hparams.n_rot(0);
    const int64_t n_exp       = hparams.n_expert;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // With no separate output matrix, the embedding tensor is requested again under its own name;
    // the flag marks it as a second use of a tensor already created above.
    if (output == nullptr) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }

    const bool longrope = hparams.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;
    for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
        vomba_layer & layer = layers[il];
        const int i = (int) il;

        layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(layer, i, n_embd, n_embd_head * n_head, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd_head * n_head, n_embd }, 0);
        layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
        layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);

        // one tensor shared by every layer
        const int rope_flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        // Each factor scales the frequency of one rotated pair, hence n_rot / 2 entries: 128
        // rotated dimensions need 64. Long-rope models carry two sets, and the graph asks
        // get_rope_factors for the one to use, passing the context size per sequence.
        if (longrope) {
            layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i), { n_rot / 2 }, rope_flags);
            layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i), { n_rot / 2 }, rope_flags);
        } else {
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { n_rot / 2 }, rope_flags);
        }

        // The graph tells dense from routed layers by whether ffn_gate_inp is null, so that tensor
        // must be set in the routed branch only.
        if (n_exp == 0) {
            layer.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            // The biases may be absent; the pointers are handed to build_ffn as they are.
            layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, TENSOR_NOT_REQUIRED);
            layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
            layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, TENSOR_NOT_REQUIRED);
        } else {
            // Maps a hidden state to one routing score per expert.
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, 0);
            // Unlike the down and up tensors, the experts' gate may be missing from a file without
            // failing the load.
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff, n_exp },
                                                TENSOR_NOT_REQUIRED);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff, n_embd, n_exp }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff, n_exp }, 0);
        }
    }
}

template <bool embed>
struct vomba_model_vomba::graph : public llm_graph_context {
    graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        // The chosen type becomes the type of in.attn, so the same build_attn call further down
        // resolves to cached or cache-free attention without a runtime branch.
        const auto in = build_decoder_inputs<std::conditional_t<embed, llm_graph_input_attn_no_cache, llm_graph_input_attn_kv>>(
            model.tok_embd);

        zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            // Recorded before anything else in the layer, so it holds the input with its rows
            // still uncut by this layer.
            res->t_layer_inp[(size_t) il] = inpL;

            zarn_tensor * cur = build_attn_norm(layer, inpL, il);

            zarn_tensor * rope_factors = model.get_rope_factors(cparams.n_ctx_seq, il);

            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos, .factors = rope_factors });

            cur = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur,
                             in.kq_scale, il);
            cb(cur, "attn_out", il);

            // Rows are cut only after attention, which needs the keys and values of all tokens.
            // The feed-forward treats each row alone, so with 512 tokens and one requested output
            // it can work on a single row. cur and inpL are cut together because they are added
            // next.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);

            if (layer.ffn_gate_inp == nullptr) {
                cur = build_ffn(cur,
                                { .up = layer.ffn_up, .up_b = layer.ffn_up_b, .up_s = layer.ffn_up_s,
                                  .gate = layer.ffn_gate, .gate_b = layer.ffn_gate_b, .gate_s = layer.ffn_gate_s,
                                  .down = layer.ffn_down, .down_b = layer.ffn_down_b, .down_s = layer.ffn_down_s },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            } else {
                cur = build_moe_block(layer, cur, il,
                                      { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true });
            }

            // Both branches leave only the feed-forward result in cur, so the residual is added
            // here once for either kind.
            cur = zarn_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);

            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            // inpL is a reference parameter, so this assignment is what hands the result to the
            // next layer and, after the last one, to build_head.
            inpL = cur;
        });

        // The embedding variant still goes through the head but asks for no logits, so its result
        // is the hidden states.
        build_head(model, inpL, { .logits = !embed });
    }
};

llm_graph_context * vomba_model_vomba::build_arch_graph(const llm_graph_params & params) const {
    return new graph<false>(*this, params);
}

// The inherited loading has already filled the model; only the template argument differs from the
// base version.
llm_graph_context * vomba_model_vomba_embed::build_arch_graph(const llm_graph_params & params) const {
    return new graph<true>(*this, params);
}

vomba_model * vomba_model_make_vomba(const vomba_model_params & params) {
    return new vomba_model_vomba(params);
}

// Returns a new object through a raw pointer, so deleting it falls to the caller.
vomba_model * vomba_model_make_vomba_embed(const vomba_model_params & params) {
    return new vomba_model_vomba_embed(params);
}
