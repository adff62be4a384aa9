// The GPT-2 family: biased layer norms, biased Q/K/V and output projections, an ungated biased
// feed-forward. "gpt2" and "starcoder" add a learned position table to the embedding; "codeshell",
// "starcoder2", "nemotron" and "jais2" rotate Q and K (NeoX pairs) instead; "nemotron" and "jais2"
// use squared ReLU, "jais2" separate projections computed in f32.

#define ZARN_FILE "src/models/gpt2"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// Checks shared by the family: equal head shapes, the heads filling the width, and for the rotating
// ones a rotation over the whole head unless partial says otherwise.
void gpt2_family_hparams(vomba_model_base & m, vomba_model_loader & ml, bool rotates, bool partial,
                         std::initializer_list<llm_size_row> sizes) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, m.hparams.f_norm_eps);
    m.type = llm_size_by_layers(m.hparams.n_layer(), sizes);
    llm_dense_check_heads(m.hparams, rotates && !partial);
    if (partial) {
        llm_dense_check_partial_rot(m.hparams);
    }
    llm_dense_check_width(m.hparams);
}

struct vomba_model_gpt2 : public vomba_model_base {
    explicit vomba_model_gpt2(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }
    bool    arch_layer_rotates(int) const override { return false; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, false, false,
                            { { 12, LLM_TYPE_0_1B }, { 24, LLM_TYPE_0_4B }, { 36, LLM_TYPE_0_8B }, { 48, LLM_TYPE_1_5B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this, { .pos_table = true });
        llm_dense_biased_layer_tensors(*this);
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_biased_graph(*this, params, {});
    }
};

// Reports the normal rotary kind but never rotates: positions come from the table.
struct vomba_model_starcoder : public vomba_model_gpt2 {
    explicit vomba_model_starcoder(const vomba_model_params & params) : vomba_model_gpt2(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, false, false,
                            { { 24, LLM_TYPE_1B }, { 36, LLM_TYPE_3B }, { 40, LLM_TYPE_15B }, { 42, LLM_TYPE_7B } });
    }
};

// The rotating members: codeshell (embedding possibly from the head), starcoder2, nemotron (squared
// ReLU, optional biases, partial rotation) and jais2 (separate projections, squared ReLU, f32 products).
struct vomba_model_codeshell : public vomba_model_base {
    explicit vomba_model_codeshell(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, true, false, { { 42, LLM_TYPE_7B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this, { .tied_output = false, .embd_from_output = true });
        llm_dense_biased_layer_tensors(*this, { .qkv = LLM_DENSE_QKV_FUSED_OR_SPLIT });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_biased_graph(*this, params, { .rotate = true });
    }
};

struct vomba_model_starcoder2 : public vomba_model_codeshell {
    explicit vomba_model_starcoder2(const vomba_model_params & params) : vomba_model_codeshell(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, true, false,
                            { { 30, LLM_TYPE_3B }, { 32, LLM_TYPE_7B }, { 40, LLM_TYPE_15B }, { 52, LLM_TYPE_20B },
                              { 88, LLM_TYPE_34B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this);
        llm_dense_biased_layer_tensors(*this, { .qkv = LLM_DENSE_QKV_FUSED_OR_SPLIT });
    }
};

struct vomba_model_nemotron : public vomba_model_base {
    explicit vomba_model_nemotron(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, true, true, { { 32, LLM_TYPE_4B } });
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this, { .tied_output = false });
        llm_dense_biased_layer_tensors(*this, { .qkv = LLM_DENSE_QKV_FUSED_OR_SPLIT, .bias_flags = TENSOR_NOT_REQUIRED });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_biased_graph(*this, params, { .rotate = true, .ffn_op = LLM_FFN_RELU_SQR });
    }
};

struct vomba_model_jais2 : public vomba_model_base {
    explicit vomba_model_jais2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        gpt2_family_hparams(*this, ml, true, false, { { 32, LLM_TYPE_8B }, { 68, LLM_TYPE_70B } });
        // the K and V biases are as wide as the model: only full attention fits them
        if (hparams.n_layer() > 0 && hparams.n_head_kv(0) != hparams.n_head(0)) {
            throw std::runtime_error(vomba_format("jais2 needs as many KV heads as heads (%u KV heads, %u heads)",
                                                  hparams.n_head_kv(0), hparams.n_head(0)));
        }
        hparams.attn_out_f32 = true;
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_biased_global_tensors(*this);
        llm_dense_biased_layer_tensors(*this, { .qkv = LLM_DENSE_QKV_SPLIT });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return llm_biased_graph(*this, params, { .rotate = true, .ffn_op = LLM_FFN_RELU_SQR });
    }
};

} // namespace

vomba_model * vomba_model_make_gpt2(const vomba_model_params & params) {
    return new vomba_model_gpt2(params);
}

vomba_model * vomba_model_make_starcoder(const vomba_model_params & params) {
    return new vomba_model_starcoder(params);
}

vomba_model * vomba_model_make_codeshell(const vomba_model_params & params) {
    return new vomba_model_codeshell(params);
}

vomba_model * vomba_model_make_starcoder2(const vomba_model_params & params) {
    return new vomba_model_starcoder2(params);
}

vomba_model * vomba_model_make_nemotron(const vomba_model_params & params) {
    return new vomba_model_nemotron(params);
}

vomba_model * vomba_model_make_jais2(const vomba_model_params & params) {
    return new vomba_model_jais2(params);
}
