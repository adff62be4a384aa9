// Decoders without rotation whose attention adds a linear distance bias per head (ALiBi): "bloom"
// (maximum bias 8, an embedding norm), "mpt" (optional biases, position table, clamp, Q/K norms over
// whole rows and activation scales) and "jais" (scores over the head size, a gated SiLU feed-forward).

#define ZARN_FILE "src/models/bloom"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// The family's shared load checks: equal head shapes and heads that fill the width.
void alibi_check(const vomba_hparams & hp) {
    // Nothing rotates in these models, so false drops the demand that the rotation cover a whole
    // head.
    llm_dense_check_heads(hp, false);
    // For example, 32 heads of 128 values fill a width of 4096.
    llm_dense_check_width(hp);
}

// Also the base of the two models below, which inherit its answers about rotation. Their
// load_arch_hparams replaces this one without calling it, so each has to read the norm epsilon and
// run alibi_check itself.
struct vomba_model_bloom : public vomba_model_base {
    explicit vomba_model_bloom(const vomba_model_params & params) : vomba_model_base(params) {}

    // No rotation type applies, in step with arch_layer_rotates; positions act through the
    // attention bias instead.
    int32_t arch_rope_type() const override { return -1; }
    bool    arch_layer_rotates(int) const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        // Fixed here without reading a key, unlike in the two derived models, where the file may
        // set it.
        hparams.f_max_alibi_bias = 8.0f;
        if (hparams.n_layer() == 24) {
            type = LLM_TYPE_1B;
        } else if (hparams.n_layer() == 30) {
            // Two sizes share the depth of 30, so the width decides: 2560 gives 3B, 4096 gives 7B,
            // and another width stays unknown.
            type = hparams.n_embd == 2560 ? LLM_TYPE_3B : hparams.n_embd == 4096 ? LLM_TYPE_7B : LLM_TYPE_UNKNOWN;
        }
        alibi_check(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this, { .embd_norm = true });
        llm_dense_biased_layer_tensors(*this);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // Empty options keep the shared graph builder on its defaults; the derived models change
        // the graph only through the options they pass.
        return llm_biased_graph(*this, params, {});
    }
};

// Reuses the bloom model's rotation answers but loads its own keys and tensors, many of them
// optional, so a file without biases, position table or Q/K norms still loads.
struct vomba_model_mpt : public vomba_model_bloom {
    explicit vomba_model_mpt(const vomba_model_params & params) : vomba_model_bloom(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        // A false last argument makes the key optional; without it the field keeps the value it
        // already has.
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
        ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 48, LLM_TYPE_30B } });
        alibi_check(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const int opt = TENSOR_NOT_REQUIRED;
        // The position table and the output norm's bias may both be absent from the file.
        llm_dense_biased_global_tensors(*this, { .pos_table = true, .pos_optional = true, .output_norm_b_flags = opt });
        llm_dense_biased_layer_tensors(*this, { .bias_flags = opt, .norm_bias_flags = opt });
        const LLM_TN tn(arch);
        // The width of layer 0 sizes the activation scales of every layer.
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0);
        // Set as soon as one layer has a Q or a K norm weight, so a single such layer is enough to
        // trigger the head check after the loop.
        bool qk_norms = false;
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { n_embd }, opt | TENSOR_FILE_ONLY);
            layer.attn_q_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "bias", i), { n_embd }, opt | TENSOR_FILE_ONLY);
            layer.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { n_embd }, opt);
            layer.attn_k_norm_b = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "bias", i), { n_embd }, opt);
            layer.ffn_act       = create_tensor(tn(LLM_TENSOR_FFN_ACT, "scales", i), { n_ff }, opt);
            qk_norms = qk_norms || layer.attn_q_norm != nullptr || layer.attn_k_norm != nullptr;
        }
        // the norms span n_embd values: K rows of fewer KV heads are narrower
        if (qk_norms && hparams.n_head_kv(0) != hparams.n_head(0)) {
            // With a width of 4096, 32 heads and 8 KV heads, a K row holds 8 * 128 = 1024 values,
            // which a norm of 4096 weights cannot cover. Throwing here stops the load before a
            // graph is built.
            throw std::runtime_error(vomba_format("mpt Q/K norms need as many KV heads as heads (%u KV heads, %u heads)",
                                                  hparams.n_head_kv(0), hparams.n_head(0)));
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_biased_graph(*this, params, { .qk_norm_rows = true });
    }
};

// Differs from bloom in its head, its gated feed-forward and its score scale; the bias maximum may
// come from the file.
struct vomba_model_jais : public vomba_model_bloom {
    explicit vomba_model_jais(const vomba_model_params & params) : vomba_model_bloom(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
        ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_1_3B }, { 40, LLM_TYPE_13B } });
        alibi_check(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // Turns off the tied head, so the output matrix is not borrowed from the token embedding.
        llm_dense_biased_global_tensors(*this, { .tied_output = false });
        // The gate tensors requested here are the ones the parallel gate in build_arch_graph
        // multiplies with.
        llm_dense_biased_layer_tensors(*this, { .gate = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // kq_scale_head divides the scores by the head size rather than by its square root: for
        // heads of 64 values the factor is 1/64, about 0.016, instead of 1/8.
        return llm_biased_graph(*this, params,
                                { .ffn_op = LLM_FFN_SILU, .ffn_gate = LLM_FFN_PAR, .kq_scale_head = true });
    }
};

} // namespace

vomba_model * vomba_model_make_bloom(const vomba_model_params & params) {
    return new vomba_model_bloom(params);
}

vomba_model * vomba_model_make_mpt(const vomba_model_params & params) {
    return new vomba_model_mpt(params);
}

vomba_model * vomba_model_make_jais(const vomba_model_params & params) {
    return new vomba_model_jais(params);
}
