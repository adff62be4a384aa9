// The reference decoder with layers of their own shape: per-layer head, KV head and feed-forward
// counts; a layer without KV heads replaces attention by one matrix, one without heads has no
// attention, one of feed-forward width 0 has no feed-forward.

#define ZARN_FILE "src/models/deci"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads and runs a decoder whose layers differ in shape, with the head, KV head and feed-forward
// counts of each layer deciding its form. The loader refuses counts the graph can't use, then
// creates just the matrices each form needs. The graph reads the same three counts again and picks
// the matching path, so a new form has to be added to both the tensor loader and the layer
// function, with the same conditions.
struct vomba_model_deci : public vomba_model_base {
    explicit vomba_model_deci(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_7B }, { 80, LLM_TYPE_70B }, { 162, LLM_TYPE_405B } });
        // what the graph relies on, refused here instead of ending the process in the first graph
        if (hparams.n_rot(0) != hparams.n_embd_head_k(0)) {
            // The rotation has to span the whole key head: heads of 128 need n_rot 128, and n_rot
            // 64 stops the load.
            throw std::runtime_error(vomba_format("invalid n_rot: %u, expected %u", hparams.n_rot(0), hparams.n_embd_head_k(0)));
        }
        // The output matrix is created for h * n_embd_head_k inputs, so value heads of another
        // size would not fit it.
        if (hparams.n_embd_head_v(0) != hparams.n_embd_head_k(0)) {
            throw std::runtime_error(vomba_format("invalid value head size: %u, expected the key head size %u",
                                                  hparams.n_embd_head_v(0), hparams.n_embd_head_k(0)));
        }
        // Each KV head must serve a whole number of query heads: 32 over 8 passes, 32 over 7
        // leaves 4 and is refused. Testing h_kv > 0 first keeps the remainder from dividing by
        // zero, and h == 0 needs its own test because 0 % h_kv is 0 and would pass.
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            const uint32_t h = hparams.n_head(il), h_kv = hparams.n_head_kv(il);
            if (h_kv > 0 && (h == 0 || h % h_kv != 0 || hparams.n_embd_head_k(0) == 0)) {
                throw std::runtime_error(vomba_format("layer %u: invalid head counts: %u heads over %u KV heads of size %u",
                                                      il, h, h_kv, hparams.n_embd_head_k(0)));
            }
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd      = hparams.n_embd;
        const int64_t n_embd_head = hparams.n_embd_head_k(0);
        const int64_t n_rot       = hparams.n_rot(0);
        const int     opt         = TENSOR_NOT_REQUIRED;
        // Decides which rotation factor tensors are requested below: a long and a short set, or a
        // single one.
        const bool    longrope    = hparams.rope_scaling_type_train == VOMBA_ROPE_SCALING_TYPE_LONGROPE;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int     i     = (int) il;
            const int64_t h     = hparams.n_head(il);
            const int64_t h_kv  = hparams.n_head_kv(il);
            const int64_t f     = hparams.n_ff(il);
            // The order of the tests matters: KV heads mean full attention, heads alone mean the
            // single matrix, and neither means no norm and no output matrix.
            if (h_kv > 0) {
                layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
                // The query width follows this layer's own head count: 32 heads of 128 give 4096,
                // 16 heads give 2048, whatever n_embd is.
                create_tensor_qkv(layer, i, n_embd, h * n_embd_head, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
                layer.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { h * n_embd_head, n_embd }, 0);
            } else if (h > 0) {
                // The matrix is square here, so its result can be added to the residual without a
                // reshape.
                layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
                layer.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            }
            // Requested for layers of each form, but optional, so a file without it still loads.
            layer.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", i), { n_embd }, opt);
            if (f > 0) {
                layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            }
            // one tensor shared by every layer
            const int rope_flags = opt | (il != 0 ? TENSOR_DUPLICATED : 0);
            // One factor belongs to each rotated pair of values, so n_rot 128 asks for 64 factors.
            if (longrope) {
                layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", (int) il), { n_rot / 2 }, rope_flags);
                layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", (int) il), { n_rot / 2 }, rope_flags);
            } else {
                layer.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", (int) il), { n_rot / 2 }, rope_flags);
            }
            if (f > 0) {
                layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, f }, 0);
                layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { f, n_embd }, 0);
                layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, f }, 0);
            }
            layer.ffn_gate_b = create_tensor(tn(LLM_TENSOR_FFN_GATE, "bias", i), { f }, opt);
            layer.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, opt);
            layer.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", i), { f }, opt);
        }
    }

    // Chooses each layer's path by the counts the loader used, so the tensors a path touches are
    // those created for it.
    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            const auto in = build_decoder_inputs(model.tok_embd);

            // The layer function gets inpL by reference and must leave the layer's result in it,
            // since that is what the next layer reads.
            zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                const int64_t h    = hparams.n_head((uint32_t) il);
                const int64_t h_kv = hparams.n_head_kv((uint32_t) il);
                const int64_t f    = hparams.n_ff((uint32_t) il);
                // Kept from before the norm, because the residual adds the raw input.
                zarn_tensor * inpSA = inpL;

                zarn_tensor * cur = inpL;
                // Without heads there is no attn_norm tensor to apply, so cur stays the plain
                // input.
                if (h > 0) {
                    cur = build_attn_norm(layer, inpL, il);
                }
                if (h_kv > 0) {
                    zarn_tensor * factors = model.get_rope_factors(cparams.n_ctx_seq, il);
                    auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos, .factors = factors });
                    cur = build_attn(in.attn, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Qcur, Kcur,
                                     Vcur, in.kq_scale, il);
                } else if (h > 0) {
                    // No positions, mask or cache take part, so each token is mapped on its own.
                    cur = build_lora_mm(layer.wo, cur);
                    cb(cur, "wo", il);
                }

                // Both tensors go through the same row selection before they are added; selecting
                // rows from just one would leave them with different token counts.
                build_output_rows(il, in.out_ids, { &cur, &inpSA });

                // With neither attention nor feed-forward the layer hands its input on, after the
                // row selection.
                if (h == 0 && f == 0) {
                    inpL = inpSA;
                } else if (f == 0) {
                    // the attention residual goes on without a feed-forward
                    inpL = build_cvec(zarn_add(ctx0, cur, inpSA), il);
                    cb(inpL, "l_out", il);
                } else {
                    // A null first argument tells the tail that there is no attention result to
                    // add; passing cur for h == 0 would add the input to itself.
                    inpL = build_ffn_tail(layer, h > 0 ? cur : nullptr, inpSA, il);
                }
            });

            build_head(model, inpL);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_deci(const vomba_model_params & params) {
    return new vomba_model_deci(params);
}
