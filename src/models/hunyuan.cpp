// "hunyuan_vl" and "hunyuan-dense": the reference decoder with per-head Q/K norms after the rotation,
// sized by width, its rotary base optionally raised by an NTK alpha; sectioned rotation for
// "hunyuan_vl" files with sections. "pangu-embedded": the reference decoder with a required attention
// output bias and rotary-factor tensors its graph does not use.

#define ZARN_FILE "src/models/hunyuan"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loading fixes the rotary base and the kind of rotation, and build_arch_graph then picks its
// options from the same hyperparameters. The Q/K norm option is given twice, to the tensor loader
// and to the graph, and the two have to agree: the graph applies the norms that the loader
// created.
struct vomba_model_hunyuan_vl : public vomba_model_base {
    explicit vomba_model_hunyuan_vl(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_few_experts_are_none() const override { return true; }

    // The answer depends on the sections that load_arch_hparams reads, so it holds only once that
    // has run.
    int32_t arch_rope_type() const override {
        return hparams.use_mrope() ? ZARN_ROPE_TYPE_MROPE : ZARN_ROPE_TYPE_NEOX;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
        // An alpha of 0 or less leaves the base as the file gives it, and so does 1, as 1 to any
        // power is 1.
        if (hparams.rope_scaling_alpha > 0.0f) {
            const uint32_t hk = hparams.n_embd_head_k(0);
            // The exponent divides by hk - 2. A head of 2 would divide by zero, and for 1 the
            // unsigned subtraction would wrap to a huge number.
            if (hk <= 2) {
                throw std::runtime_error(vomba_format("invalid head size %u for a rotary alpha", hk));
            }
            // in single precision
            const float e = (float) hk / (float) (hk - 2);
            // For a head of 128 the exponent is 128 / 126 = 1.0159, so an alpha of 1000 turns a
            // base of 10000 into about 11.16 million. The base is changed in place: running this
            // twice would raise it twice.
            hparams.freq_base_train = hparams.freq_base_train * powf(hparams.rope_scaling_alpha, e);
        }
        // The label goes by embedding width, not by layer count; other widths load as well, with
        // an unknown size.
        switch (hparams.n_embd) {
            case 1024: type = LLM_TYPE_0_5B; break;
            case 2048: type = LLM_TYPE_1_8B; break;
            case 3072: type = LLM_TYPE_4B; break;
            case 4096: type = LLM_TYPE_7B; break;
            default: type = LLM_TYPE_UNKNOWN;
        }
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .qk_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_dense(*this, params,
                                   { .rope_factors = true, .qk_norm = true, .attn_out_bias = true,
                                     .rope_multi = hparams.use_mrope() });
    }
};

// Loads and builds as its base class does; only the reported rotation differs, which stays NeoX
// whether or not the file has sections.
struct vomba_model_hunyuan_dense : public vomba_model_hunyuan_vl {
    explicit vomba_model_hunyuan_dense(const vomba_model_params & params) : vomba_model_hunyuan_vl(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }
};

struct vomba_model_pangu_embed : public vomba_model_base {
    explicit vomba_model_pangu_embed(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 26, LLM_TYPE_1B }, { 34, LLM_TYPE_7B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        llm_dense_global_tensors(*this);
        llm_dense_layer_tensors(*this, { .rope_freqs = true });
        // The bias is created here with flags 0, so a file that lacks it in any layer fails at
        // load. The graph below is built with attn_out_bias and counts on it.
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            layers[il].bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", (int) il), { (int64_t) hparams.n_embd }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // the rotary-factor tensors are loaded but not used
        return new llm_graph_dense(*this, params, { .attn_out_bias = true });
    }
};

} // namespace

vomba_model * vomba_model_make_hunyuan_vl(const vomba_model_params & params) {
    return new vomba_model_hunyuan_vl(params);
}

vomba_model * vomba_model_make_hunyuan_dense(const vomba_model_params & params) {
    return new vomba_model_hunyuan_dense(params);
}

vomba_model * vomba_model_make_pangu_embed(const vomba_model_params & params) {
    return new vomba_model_pangu_embed(params);
}
