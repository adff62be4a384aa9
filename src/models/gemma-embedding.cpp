// A text-embedding encoder of Gemma 3 layers (RMS norms before and after each block, per-head Q/K
// norms, Q scaled before the scores, GeGLU) attending both ways over the micro-batch without sequence
// memory: symmetric windows in all but the last layer of each period, with their own rope base. The
// final normed hidden states go to pooling and the optional dense projections.

#define ZARN_FILE "src/models/gemma-embedding"
#include "models.h"

#include "dense.h"
#include "../vomba-graph.h"

#include <cmath>
#include <stdexcept>

namespace {

struct llm_graph_gemma_embedding : public llm_graph_context {
    llm_graph_gemma_embedding(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const auto in = build_decoder_inputs<llm_graph_input_attn_no_cache>(model.tok_embd, { .whole_rot = false });
        zarn_tensor * inpL = in.embd;
        // token rows are scaled, rows given in place of tokens are taken as they are
        if (ubatch.token != nullptr) {
            inpL = zarn_scale(ctx0, inpL, sqrtf((float) n_embd));
        }
        cb(inpL, "inp_scaled", -1);

        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            const llm_qk_options qk = { .inp_pos    = in.pos,
                                        .freq_base  = model.get_rope_freq_base(freq_base, il),
                                        .freq_scale = model.get_rope_freq_scale(freq_scale, il) };
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, qk);
            // Q carries the score scale: the scores are not scaled again
            Qcur = zarn_scale(ctx0, Qcur, hparams.f_attention_scale);
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, 1.0f, il);
            build_output_rows(il, in.out_ids, { &cur, &inpL });
            inpL = build_ffn_tail(layer, cur, inpL, il, { .ffn_op = LLM_FFN_GELU, .post_norms = true });
        });

        build_head(model, inpL, { .logits = false });
    }
};

struct vomba_model_gemma_embedding : public vomba_model_base {
    explicit vomba_model_gemma_embedding(const vomba_model_params & params) : vomba_model_base(params) {}

    bool arch_can_save() const override { return false; }

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.layout = vomba_memory_traits::LAYOUT_NONE;
        return t;
    }

    void load_arch_hparams(vomba_model_loader & ml) override {
        hparams.swa_type = VOMBA_SWA_TYPE_SYMMETRIC;
        hparams.set_swa_pattern(llm_scalar_period(ml, arch, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, 6));
        // bidirectional whatever the file says; the context may still ask for causal attention
        hparams.causal_attn = false;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_DENSE_2_FEAT_IN, hparams.dense_2_feat_in, false);
        ml.get_key(LLM_KV_DENSE_2_FEAT_OUT, hparams.dense_2_feat_out, false);
        ml.get_key(LLM_KV_DENSE_3_FEAT_IN, hparams.dense_3_feat_in, false);
        ml.get_key(LLM_KV_DENSE_3_FEAT_OUT, hparams.dense_3_feat_out, false);
        if (hparams.dense_2_feat_in != 0 && hparams.dense_2_feat_in != hparams.n_embd) {
            throw std::runtime_error("dense_2_feat_in must be equal to n_embd");
        }
        if (hparams.dense_3_feat_out != 0 && hparams.dense_3_feat_out != hparams.n_embd) {
            throw std::runtime_error("dense_3_feat_out must be equal to n_embd");
        }
        type = llm_size_by_layers(hparams.n_layer(), { { 24, LLM_TYPE_0_3B } });
        hparams.f_attention_scale = 1.0f / std::sqrt((float) hparams.n_embd_head_k(0));
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN  tn(arch);
        const int64_t n_embd = hparams.n_embd;
        // the head is loaded (or the token embedding again) and never read: the graph gives no logits
        llm_gemma_global_tensors(*this, true);
        dense_2_out_layers = create_tensor(tn(LLM_TENSOR_DENSE_2, "weight"), { n_embd, (int64_t) hparams.dense_2_feat_out },
                                           TENSOR_NOT_REQUIRED);
        dense_3_out_layers = create_tensor(tn(LLM_TENSOR_DENSE_3, "weight"), { (int64_t) hparams.dense_3_feat_in, n_embd },
                                           TENSOR_NOT_REQUIRED);
        llm_dense_layer_tensors(*this, { .post_attention_norm = true, .qk_norm = true, .post_ffw_norm = true });
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new llm_graph_gemma_embedding(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_gemma_embedding(const vomba_model_params & params) {
    return new vomba_model_gemma_embedding(params);
}
