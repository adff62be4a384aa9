// The masked-diffusion language models: pre-norm decoder layers (RMS norms, rotary positions, SwiGLU
// or routed SwiGLU experts) that attend both ways over the micro-batch alone, without sequence memory,
// and give logits for every output row at once. "dream" and "llada" are dense ("llada" rotates adjacent
// pairs and loads biases it never applies); "llada-moe" and "rnd1" add per-head Q/K norms and route
// to experts ("rnd1" normalising each token's chosen weights).

#define ZARN_FILE "src/models/dream"
#include "models.h"

#include "dense.h"
#include "../vomba-graph.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// The defaults describe the dense models, which pass an empty initialiser. norm_w is read on the
// expert path alone, so setting it without experts changes nothing.
struct diffusion_options {
    bool experts = false;
    bool norm_w  = false; // the chosen expert weights of a token divided by their sum
};

// The whole graph is built in the constructor: inputs first, then one pass of the lambda per
// layer, then the head. The options pick the feed-forward half of a layer; the attention half is
// the same for all four models.
struct llm_graph_diffusion : public llm_graph_context {
    llm_graph_diffusion(const vomba_model & model, const llm_graph_params & params, const diffusion_options & o)
        : llm_graph_context(params) {
        // This input type carries no cache, which has to agree with the LAYOUT_NONE that
        // memory_traits() reports. A token left out of the micro-batch cannot be seen by the
        // others.
        const auto in = build_decoder_inputs<llm_graph_input_attn_no_cache>(model.tok_embd);
        const llm_qk_options qk = { .inp_pos = in.pos };
        // The lambda returns nothing. Its inpL is a reference that hides the outer variable of the
        // same name, and the assignment at its end is what passes one layer's output on to the
        // next.
        zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, qk);
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
            // Any choice of rows has to come after the attention, which needs the keys and values
            // of every token. Both tensors are given by address so that they are cut alike: the
            // addition below pairs them row by row.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            // This sum is used twice, as the input of the feed-forward norm and, not normalised,
            // as the residual added to the feed-forward result.
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            if (o.experts) {
                // With norm_w the weights of the chosen experts sum to 1 for each token: two
                // experts weighted 0.6 and 0.2 (sum 0.8) count as 0.75 and 0.25. Without it they
                // are used as 0.6 and 0.2.
                cur = build_moe_block(layer, cur, il, { .norm_w = o.norm_w });
            } else {
                // the biases some files carry are not applied
                cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                                LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            }
            // The control vector goes on the finished residual sum, so the next layer and the head
            // both see its effect.
            cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        });
        build_head(model, inpL, {});
    }
};

// What the four classes share: no memory, the causal flag off whatever the file says, equal head
// shapes and a rotation over the whole head.
struct vomba_model_diffusion : public vomba_model_base {
    explicit vomba_model_diffusion(const vomba_model_params & params) : vomba_model_base(params) {}

    // The layout must stay in step with the attention input the graph asks for: a graph without a
    // cache has nowhere to store or look up earlier keys and values.
    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.layout = vomba_memory_traits::LAYOUT_NONE;
        return t;
    }

  protected:
    // Each load_arch_hparams below calls this first. The expert width is an optional key, since
    // expert_layer_tensors can derive it from the dense width when it is left at 0.
    void diffusion_hparams(vomba_model_loader & ml, bool experts) {
        if (experts) {
            ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        }
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        hparams.causal_attn = false;
        // Equal heads in every layer are a precondition of expert_layer_tensors, which takes the
        // head count and widths of layer 0 for all layers.
        llm_dense_check_heads(hparams, true);
    }

    // Router and gated experts of n_ff_exp (else n_ff / n_expert_used) per layer, after the layer's
    // attention with its per-head Q/K norms.
    void expert_layer_tensors(const char * what) {
        // Both counts are checked before any tensor is made: n_expert is an extent of the router
        // and expert tensors, and n_expert_used is the divisor of the derived expert width.
        if (hparams.n_expert == 0) {
            throw std::runtime_error(vomba_format("n_expert must be > 0 for %s", what));
        }
        if (hparams.n_expert_used == 0) {
            throw std::runtime_error(vomba_format("n_expert_used must be > 0 for %s", what));
        }
        const LLM_TN tn(arch);
        // Layer 0 stands for all layers here, which holds because diffusion_hparams has already
        // checked the heads.
        const int64_t n_embd = hparams.n_embd, n_head = hparams.n_head(0), d = hparams.n_embd_head_k(0);
        const int64_t n_v = hparams.n_embd_v_gqa(0), n_expert = hparams.n_expert;
        // The file's own width wins. Otherwise the dense width is split among the experts used per
        // token: n_ff 8192 with 8 experts used gives 1024 each, rounded down by the integer
        // division.
        const int64_t n_ff_exp = hparams.n_ff_exp != 0 ? hparams.n_ff_exp
                                 : hparams.n_expert_used != 0 ? hparams.n_ff(0) / hparams.n_expert_used : 0;
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // K is given the width of V, so key and value heads must be equally wide. Q has its
            // own width, d * n_head, which need not equal n_embd: 32 heads of 128 make 4096
            // whatever the embedding is.
            create_tensor_qkv(layer, i, n_embd, d * n_head, n_v, n_v, 0);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { d * n_head, n_embd }, 0);
            // The norms are d long, one head's width and not d * n_head, so the same weights serve
            // every head and can be applied only once Q and K are split into heads.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { d }, 0);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { d }, 0);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // The router turns a token's n_embd values into one score per expert. The experts
            // themselves are stacked along the last dimension: with n_expert 64, each of the three
            // tensors below holds 64 matrices, and an expert's index picks its slice.
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, 0);
        }
    }
};

// Unlike "llada", this class does not override the rotation type and keeps the one of the base
// class.
struct vomba_model_dream : public vomba_model_diffusion {
    explicit vomba_model_dream(const vomba_model_params & params) : vomba_model_diffusion(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        diffusion_hparams(ml, false);
        llm_dense_check_width(hparams);
        type = llm_size_by_layers(hparams.n_layer(), { { 28, LLM_TYPE_7B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // loaded, never applied
        output_b = create_tensor(LLM_TN(arch)(LLM_TENSOR_OUTPUT, "bias"), { (int64_t) vocab.n_tokens() },
                                 TENSOR_NOT_REQUIRED);
        llm_dense_layer_tensors(*this, {});
    }

    // Empty options leave experts false, so each layer takes the plain feed-forward branch and
    // reads ffn_up, ffn_gate and ffn_down.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_diffusion(*this, params, {});
    }
};

struct vomba_model_llada : public vomba_model_diffusion {
    explicit vomba_model_llada(const vomba_model_params & params) : vomba_model_diffusion(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        diffusion_hparams(ml, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_8B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // the biases and frequency factors some files carry are loaded and never applied
        llm_dense_layer_tensors(*this, { .rope_freqs = true, .optional_biases = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_diffusion(*this, params, {});
    }
};

struct vomba_model_llada_moe : public vomba_model_diffusion {
    explicit vomba_model_llada_moe(const vomba_model_params & params) : vomba_model_diffusion(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        diffusion_hparams(ml, true);
        type = llm_size_by_layers(hparams.n_layer(), { { 16, LLM_TYPE_A1_7B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this, false);
        expert_layer_tensors("llada-moe");
    }

    // The experts flag has to match the loader above, which fills the router and expert tensors
    // and no dense feed-forward ones. norm_w stays false, so the chosen weights need not sum to 1.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_diffusion(*this, params, { .experts = true });
    }
};

struct vomba_model_rnd1 : public vomba_model_diffusion {
    explicit vomba_model_rnd1(const vomba_model_params & params) : vomba_model_diffusion(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        diffusion_hparams(ml, true);
        type = llm_size_by_layers(hparams.n_layer(), { { 48, LLM_TYPE_30B_A3B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        // The name goes into the error texts of expert_layer_tensors and nowhere else; the tensors
        // made are the same as for "llada-moe".
        expert_layer_tensors("QWEN3MOE");
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_diffusion(*this, params, { .experts = true, .norm_w = true });
    }
};

} // namespace

// The classes sit in an unnamed namespace, so other source files reach them through these four
// functions. Each returns an object made with new, which the caller has to release.
vomba_model * vomba_model_make_dream(const vomba_model_params & params) {
    return new vomba_model_dream(params);
}

vomba_model * vomba_model_make_llada(const vomba_model_params & params) {
    return new vomba_model_llada(params);
}

vomba_model * vomba_model_make_llada_moe(const vomba_model_params & params) {
    return new vomba_model_llada_moe(params);
}

vomba_model * vomba_model_make_rnd1(const vomba_model_params & params) {
    return new vomba_model_rnd1(params);
}
