// "chatglm" and "glm4": the reference decoder with a fused-halves SwiGLU feed-forward (one up matrix
// of twice the width) and adjacent-pair rotation; "glm4" adds RMS post-norms after the attention and
// the feed-forward, sectioned rotation for files with sections, and skips its trailing
// next-token-prediction layers.

#define ZARN_FILE "src/models/glm"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Defines two model classes that load their own hyperparameters and tensors but share one graph
// template, whose flag post_norms switches the extra norms and the sectioned rotation at compile
// time. Loading comes first: it checks heads and rotation, and layer 0's sizes are then used for
// the tensors of all layers. In the graph each layer runs attention, cuts the rows that need no
// output, and lets build_ffn_tail add the residuals before build_head ends the graph.
struct vomba_model_chatglm : public vomba_model_base {
    explicit vomba_model_chatglm(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        // The layer count alone does not settle the size: 28 layers with 16 heads are the 1.5B
        // model, with another head count the 6B one. An unlisted layer count gives an unknown type
        // but does not stop the load.
        switch (hparams.n_layer()) {
            case 28: type = hparams.n_head(0) == 16 ? LLM_TYPE_1_5B : LLM_TYPE_6B; break;
            case 40: type = hparams.n_head(0) == 24 ? LLM_TYPE_4B : LLM_TYPE_9B; break;
            default: type = LLM_TYPE_UNKNOWN;
        }
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
        const int64_t n_ff   = hp.n_ff(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, hp.n_embd_head_k(0) * hp.n_head(0), hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
            // Square, so this shape relies on head size times head count being n_embd, as with 32
            // heads of 128 for 4096. The other class in this file uses n_q instead.
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // The gate and the values come out of one matrix: for n_ff = 1000 it yields 2000
            // values, and one half multiplies the other. That leaves 1000, which is why ffn_down
            // takes n_ff and there is no ffn_gate tensor.
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// Keeps two layer counts apart: n_layer() covers the layers that run, n_layer_all also the
// prediction layers at the end of the file.
struct vomba_model_glm4 : public vomba_model_base {
    explicit vomba_model_glm4(const vomba_model_params & params) : vomba_model_base(params) {}

    // The answer depends on the sections read by load_arch_hparams, so it holds for a file once
    // those are loaded.
    int32_t arch_rope_type() const override {
        return hparams.use_mrope() ? ZARN_ROPE_TYPE_MROPE : ZARN_ROPE_TYPE_NORMAL;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        // Has to be read before the size is chosen, because n_layer() leaves these layers out: a
        // file of 41 layers with 1 prediction layer counts as 40 and is taken for the 9B model.
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hparams.n_layer_nextn, false);
        // a load error: the layer count without these layers must not wrap
        if (hparams.n_layer_nextn >= hparams.n_layer_all) {
            throw std::runtime_error(vomba_format("n_layer_nextn (%u) must be < n_layer (%u)", hparams.n_layer_nextn,
                                                  hparams.n_layer_all));
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 17, LLM_TYPE_1B }, { 40, LLM_TYPE_9B }, { 61, LLM_TYPE_32B } });
        hparams.attn_out_f32 = true;
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd  = hp.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        const int64_t n_ff    = hp.n_ff(0);
        const int64_t n_q     = hp.n_embd_head_k(0) * hp.n_head(0);
        llm_dense_global_tensors(*this);
        // Runs over n_layer_all so that the tensors of the trailing layers are named to the loader
        // as well, with the unused flag, rather than passed over in silence.
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            // the next-token-prediction layers take no part: their weights are never created
            const int f = il < hp.n_layer() ? 0 : TENSOR_UNUSED;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            layer.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, f);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, f);
            layer.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
            layer.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, f);
            layer.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, f);
            layer.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, f);
            if (il < hp.n_layer()) {
                continue;
            }
            // Adds optional to unused: these three may be missing from the file altogether,
            // whereas the tensors that pass f alone are expected in it.
            const int opt = f | TENSOR_NOT_REQUIRED;
            layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
            layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
            layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
            layer.nextn_embed_tokens =
                create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, opt);
            layer.nextn_shared_head_head =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, opt);
            layer.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, opt);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

// post_norms: the "glm4" layer (post-norms, sectioned rotation when the file has sections).
template <bool post_norms>
struct glm_graph : public llm_graph_context {
    // Builds the whole graph. Being a template argument, post_norms is fixed for each class, so
    // the first one gets neither sections nor the test for rows without tokens.
    glm_graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const bool use_mrope = post_norms && hparams.use_mrope();
        // A plain array because the rotation takes a pointer to int. It must outlive the layer
        // loop, which it does as a local of this constructor; rope_sections must hold no more than
        // these 4 entries.
        int sections[4];
        std::copy(hparams.rope_sections.begin(), hparams.rope_sections.end(), sections);
        // Rows passed in place of tokens need sectioned positions, so a file without sections is
        // refused here, before any node is built.
        if (post_norms && ubatch.token == nullptr && !use_mrope) {
            throw std::runtime_error("This VORF does not support multimodal. Please reconvert it.");
        }

        // whole_rot is off because the rotation may cover just part of a head, which both loaders
        // check with llm_dense_check_partial_rot.
        const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });

        // The lambda's inpL hides the outer one. It is a reference to the running stream, and the
        // outer variable receives the result of the last layer.
        zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);

            // A null sections pointer selects the ordinary rotation.
            auto [Qcur, Kcur, Vcur] =
                build_attn_input(layer, cur, il, { .inp_pos = in.pos, .sections = use_mrope ? sections : nullptr });

            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);

            // Attention has to see all tokens first. Its result and the residual are then cut as a
            // pair, since the tail adds them row by row.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            inpL = build_ffn_tail(layer, cur, inpL, il,
                                  { .ffn_op = LLM_FFN_SWIGLU, .ffn_gate = LLM_FFN_SEQ, .post_norms = post_norms });
        });

        build_head(model, inpL);
    }
};

// Defined out of the class because glm_graph comes after both model classes and must be complete
// before it can be created.
llm_graph_context * vomba_model_chatglm::build_arch_graph(const llm_graph_params & params) const {
    return new glm_graph<false>(*this, params);
}

llm_graph_context * vomba_model_glm4::build_arch_graph(const llm_graph_params & params) const {
    return new glm_graph<true>(*this, params);
}

} // namespace

vomba_model * vomba_model_make_chatglm(const vomba_model_params & params) {
    return new vomba_model_chatglm(params);
}

vomba_model * vomba_model_make_glm4(const vomba_model_params & params) {
    return new vomba_model_glm4(params);
}
