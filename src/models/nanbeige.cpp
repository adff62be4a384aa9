// The reference decoder whose file's layers run several times in a row: pass k evaluates physical
// layer j as logical layer k * P + j with its own cache; the output norm optionally between passes.

#define ZARN_FILE "src/models/nanbeige"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Builds a looped decoder by unrolling it: after loading, the rest of the program sees an ordinary
// stack of logical layers. load_arch_hparams has to run first, as it fixes n_layer_phys and
// n_loops and stretches the per-layer settings over the passes. load_arch_tensors then creates the
// weights of one pass and copies the layer entries to the others, so the passes share tensors. The
// graph walks the logical layers once and uses the two counts just to find where a pass ends.
struct vomba_model_nanbeige : public vomba_model_base {
    explicit vomba_model_nanbeige(const vomba_model_params & params) : vomba_model_base(params) {}

    uint32_t n_loops              = 1;
    uint32_t n_layer_phys         = 0;
    bool     skip_loop_final_norm = false;

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        uint32_t loops = 1;
        ml.get_key(LLM_KV_NUM_LOOPS, loops, false);
        ml.get_key(LLM_KV_SKIP_LOOP_FINAL_NORM, skip_loop_final_norm, false);
        // Taken before n_layer_all grows below; the tensor loader and the graph need the length of
        // a single pass.
        n_layer_phys = hparams.n_layer();
        // a crafted file's counts are load errors, not the end of the process
        if (loops < 1) {
            throw std::runtime_error("invalid loop count: 0, expected at least 1");
        }
        // The product is taken in size_t because 32 bits could wrap: 65536 layers run 65536 times
        // would give 0 and pass. The check must come before the loop below, whose largest index is
        // this product minus 1.
        if ((size_t) n_layer_phys * (size_t) loops > (size_t) VOMBA_MAX_LAYERS) {
            throw std::runtime_error(vomba_format("%u layers run %u times exceed %u layers", n_layer_phys, loops,
                                                  (uint32_t) VOMBA_MAX_LAYERS));
        }
        n_loops = loops;
        if (n_loops > 1) {
            // Starts at pass 1, since pass 0 already holds the file's values. The targets lie at
            // n_layer_phys or above, so the sources at j are not overwritten. With 4 physical
            // layers, layer 1 of pass 2 goes to 2 * 4 + 1 = 9.
            for (uint32_t k = 1; k < n_loops; ++k) {
                for (uint32_t j = 0; j < n_layer_phys; ++j) {
                    const size_t il = (size_t) (k * n_layer_phys + j);
                    hparams.n_head_arr[il]       = hparams.n_head_arr[j];
                    hparams.n_head_kv_arr[il]    = hparams.n_head_kv_arr[j];
                    hparams.n_ff_arr[il]         = hparams.n_ff_arr[j];
                    hparams.swa_layers[il]       = hparams.swa_layers[j];
                    hparams.recurrent_layers[il] = hparams.recurrent_layers[j];
                }
            }
            hparams.n_layer_all = n_loops * n_layer_phys;
        }
        type = LLM_TYPE_UNKNOWN;
        llm_dense_check_heads(hparams, false);
        llm_dense_check_partial_rot(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t  n_embd = hp.n_embd;
        // The shapes for each layer come from the head counts and widths of layer 0.
        const int64_t  n_q    = hp.n_embd_head_k(0) * hp.n_head(0);
        const int64_t  n_ff   = hp.n_ff(0);
        const uint32_t n_phys = n_layer_phys > 0 ? n_layer_phys : hp.n_layer();
        llm_dense_global_tensors(*this);
        for (uint32_t j = 0; j < n_phys; ++j) {
            vomba_layer & layer = layers[j];
            const int i = (int) j;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            create_tensor_qkv(layer, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
            layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
            // Optional, with one factor for each rotated pair, hence half of n_rot. Layers after
            // the first ask for it as a duplicate, so that they can share one tensor.
            layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { hp.n_rot(0) / 2 },
                                             TENSOR_NOT_REQUIRED | (j != 0 ? TENSOR_DUPLICATED : 0));
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
        for (uint32_t k = 1; k < n_loops; ++k) {
            for (uint32_t j = 0; j < n_phys; ++j) {
                // Copies the tensor pointers, not the weights, so a further pass costs no weight
                // memory. This has to follow the loop above: an entry copied earlier would hold
                // pointers not yet set.
                layers[k * n_phys + j] = layers[j];
            }
        }
    }

    struct graph : public llm_graph_context {
        graph(const vomba_model_nanbeige & model, const llm_graph_params & params) : llm_graph_context(params) {
            const int64_t n_phys  = model.n_layer_phys > 0 ? model.n_layer_phys : n_layer;
            const int64_t n_loops = model.n_loops >= 2 ? model.n_loops : 1;

            const auto in = build_decoder_inputs(model.tok_embd, { .whole_rot = false });

            // The state travels through the inpL reference: what the lambda leaves there is the
            // input of the next logical layer, also across the border between two passes.
            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);

                zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);
                auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos, .factors = factors });

                cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, in.kq_scale, il);
                cb(cur, "attn_out", il);

                // Both tensors are cut to the same rows, because the feed-forward tail joins them
                // in a residual sum.
                build_output_rows(il, in.out_ids, { &cur, &inpL });

                cur = build_ffn_tail(layer, cur, inpL, il);

                // the end of every pass but the last
                if (n_loops > 1 && (il + 1) % n_phys == 0 && il + 1 < n_layer && !model.skip_loop_final_norm) {
                    // With 4 physical layers and 3 passes, n_layer is 12 and the norm follows il =
                    // 3 and il = 7. After il = 11 the state goes to build_head as it is.
                    cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, il);
                    cb(cur, "loop_norm", il);
                }
                inpL = cur;
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_nanbeige(const vomba_model_params & params) {
    return new vomba_model_nanbeige(params);
}
