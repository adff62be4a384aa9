// "plm" and "minicpm3": keys and values through a low-rank latent, expanded to full heads before the
// cache; each query and key head is a part without rotation and a rotated part, the rotated key part
// shared by all heads. "plm" has a full-rank query and a squared-ReLU feed-forward; "minicpm3" a
// latent query and scales on the input embedding, both residual branches and the logits.

#define ZARN_FILE "src/models/latent"
#include "models.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <cmath>
#include <stdexcept>

namespace {

// What the head views rely on, refused at load instead of ending the process in the first graph.
void check_latent_heads(const vomba_hparams & hp) {
    llm_dense_check_heads(hp, false);
    // One latent is expanded to a key and a value for each of the H query heads, and the views in
    // the graph use the same H for both, so fewer KV heads than query heads would not fit.
    if (hp.n_head_kv(0) != hp.n_head(0)) {
        throw std::runtime_error(vomba_format("invalid KV head count: %u, expected the head count %u", hp.n_head_kv(0),
                                              hp.n_head(0)));
    }
    // The graph takes nope = hk - r as a view width. With heads of 64, n_rot 32 leaves 32
    // unrotated values, while n_rot 72 would give -8. A rotated part of the whole head passes this
    // test with nope 0.
    if (hp.n_rot(0) > hp.n_embd_head_k(0) || hp.n_rot(0) == 0) {
        throw std::runtime_error(vomba_format("invalid n_rot: %u for heads of %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
    // The rank is the width of the latent view and the input width of wkv_b, so 0 would leave both
    // without data.
    if (hp.n_lora_kv == 0) {
        throw std::runtime_error("invalid key/value latent rank: 0");
    }
}

// minicpm3: latent query and the scales
template <bool minicpm3>
struct latent_graph : public llm_graph_context {
    // The whole graph is built here in the constructor: inputs, the layers, then the head.
    latent_graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t hk   = hparams.n_embd_head_k(0);
        const int64_t hv   = hparams.n_embd_head_v(0);
        const int64_t r    = n_rot;
        // Unrotated values per head: heads of 64 with r = 32 leave nope = 32.
        const int64_t nope = hk - r;
        const int64_t H    = n_head;
        const int64_t n_lora_kv = hparams.n_lora_kv;
        const auto in = build_decoder_inputs(model.tok_embd, { .equal_heads = false, .whole_rot = false });
        zarn_tensor * inpL = in.embd;
        if (minicpm3) {
            inpL = zarn_scale(ctx0, inpL, 12.0f);
            cb(inpL, "inp_scaled", -1);
        }
        // Only the minicpm3 branch of the tail below uses this; with 62 layers it is 1.4 / 7.874,
        // about 0.178.
        const float   s = 1.4f / sqrtf((float) n_layer);

        // The lambda's inpL is a reference parameter that hides the outer one: assigning it at the
        // end of the body hands the result to the layer loop.
        inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            // Null for plm, which loads no factor tensors. The same pointer goes to both rotations
            // below, so queries and keys turn by equal angles at equal positions.
            zarn_tensor * factors = minicpm3 ? model.get_rope_factors(cparams.n_ctx_seq, il) : nullptr;

            zarn_tensor * cur = build_attn_norm(layer, inpL, il);

            zarn_tensor * q = nullptr;
            // Down to n_lora_q, normalised, then up to H * hk: both branches end with the same {H
            // * hk, n_tokens} shape, so the head split below serves either model.
            if (minicpm3) {
                q = zarn_mul_mat(ctx0, layer.wq_a, cur);
                cb(q, "q", il);
                q = build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
                cb(q, "q", il);
                q = zarn_mul_mat(ctx0, layer.wq_b, q);
            } else {
                q = zarn_mul_mat(ctx0, layer.wq, cur);
            }
            cb(q, "q", il);
            // Taken from q but also used for offsets into kv_pe and kv, which relies on all these
            // matrix products having one element type.
            const size_t es = zarn_element_size(q);
            // Views into q without a copy: the stride steps over a whole head, the width covers
            // only its front. With hk = 64, r = 32 and 4-byte elements, head 0 has its unrotated
            // part in bytes 0 to 127, its rotated part from 128, and head 1 begins at 256.
            zarn_tensor * q_nope = zarn_view_3d(ctx0, q, nope, H, n_tokens, hk * es, hk * H * es, 0);
            cb(q_nope, "q_nope", il);
            zarn_tensor * q_pe = zarn_view_3d(ctx0, q, r, H, n_tokens, hk * es, hk * H * es, nope * es);
            cb(q_pe, "q_pe", il);

            // One projection yields n_lora_kv + r values per token: the latent first, then the
            // single rotated key part.
            zarn_tensor * kv_pe = zarn_mul_mat(ctx0, layer.wkv_a_mqa, cur);
            cb(kv_pe, "kv_pe_compresseed", il);
            zarn_tensor * kv_c = zarn_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
            cb(kv_c, "kv_compressed", il);
            // The head dimension is 1, so a head and a token are the same row and both strides are
            // nb[1].
            zarn_tensor * k_pe = zarn_view_3d(ctx0, kv_pe, r, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1], n_lora_kv * es);
            cb(k_pe, "k_pe", il);

            // The norm covers the latent alone; k_pe was cut from the raw projection and stays
            // unnormalised.
            kv_c = build_norm(kv_c, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_c, "kv_compressed", il);
            zarn_tensor * kv = zarn_mul_mat(ctx0, layer.wkv_b, kv_c);
            cb(kv, "kv", il);

            // Bytes of one head in kv, key part before value part. With nope = 32, hv = 64 and
            // 4-byte elements a row is 384 bytes and the value starts at byte 128. This layout
            // must agree with the output width of wkv_b in both loaders.
            const size_t row = (size_t) (nope + hv) * es;
            zarn_tensor * k_nope = zarn_view_3d(ctx0, kv, nope, H, n_tokens, row, row * H, 0);
            cb(k_nope, "k_nope", il);
            zarn_tensor * v = zarn_view_3d(ctx0, kv, hv, H, n_tokens, row, row * H, nope * es);
            cb(v, "v_states", il);
            // The value view has gaps where the key parts lie; this packs it. The key and query
            // need no such copy, since the concatenations below write new tensors.
            v = zarn_cont(ctx0, v);
            cb(v, "v_states", il);

            // Only the r values split off above are rotated. Query and key must get identical rope
            // arguments, or their products would no longer depend on relative position.
            q_pe = zarn_rope_ext(ctx0, q_pe, in.pos, factors, (int) r, rope_type, n_ctx_orig, freq_base, freq_scale,
                                 ext_factor, attn_factor, beta_fast, beta_slow);
            cb(q_pe, "q_pe", il);
            k_pe = zarn_rope_ext(ctx0, k_pe, in.pos, factors, (int) r, rope_type, n_ctx_orig, freq_base, freq_scale,
                                 ext_factor, attn_factor, beta_fast, beta_slow);
            cb(k_pe, "k_pe", il);

            // Unrotated part first, here and in the key: the dot product pairs values by index, so
            // both must keep one order. The width is nope + r = hk again.
            zarn_tensor * q_states = zarn_concat(ctx0, q_nope, q_pe, 0);
            cb(q_states, "q_states", il);
            // q_pe only lends its shape: the shared key grows from {r, 1, n_tokens} to {r, H,
            // n_tokens} to match k_nope in every dimension but the first.
            zarn_tensor * k_states = zarn_concat(ctx0, k_nope, zarn_repeat(ctx0, k_pe, q_pe), 0);
            cb(k_states, "k_states", il);

            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, q_states, k_states, v, in.kq_scale, il);

            // The attention result and the residual input are passed together, so that both hold
            // the same rows when the tail adds them.
            build_output_rows(il, in.out_ids, { &cur, &inpL });

            // plm loads no ffn_gate, hence its sequential feed-forward with squared ReLU; minicpm3
            // loads one and keeps the default feed-forward options.
            inpL = minicpm3 ? build_ffn_tail(layer, cur, inpL, il, { .residual_scale = s })
                            : build_ffn_tail(layer, cur, inpL, il,
                                             { .ffn_op = LLM_FFN_RELU_SQR, .ffn_gate = LLM_FFN_SEQ });
        });

        // For minicpm3 with n_embd = 2560 the factor is 0.1; for plm it is 1.
        build_head(model, inpL, { .norm_scale = minicpm3 ? 256.0f / (float) n_embd : 1.0f });
    }
};

struct vomba_model_plm : public vomba_model_base {
    explicit vomba_model_plm(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NORMAL; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
        type = llm_size_by_layers(hparams.n_layer(), { { 32, LLM_TYPE_1_8B } });
        // Runs after the rank has been read, since it refuses a rank of 0.
        check_latent_heads(hparams);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd  = hp.n_embd;
        const int64_t n_vocab = vocab.n_tokens();
        // Layer 0 gives the head sizes for all layers, as it does in the graph.
        const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), r = hp.n_rot(0), H = hp.n_head(0);
        const int64_t n_ff = hp.n_ff(0), n_lora_kv = hp.n_lora_kv;
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        // the head is always the token embedding: an output matrix in the file is left unused
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED | TENSOR_UNUSED);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.wq             = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, H * hk }, 0);
            layer.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, n_lora_kv + r }, 0);
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { n_lora_kv }, 0);
            // Each head takes hv value and hk - r unrotated key outputs: 8 heads with hv = hk = 64
            // and r = 32 need 8 * 96 = 768. The rotated key part comes from wkv_a_mqa instead.
            layer.wkv_b    = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", i), { n_lora_kv, H * (hv + hk - r) }, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * hv, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new latent_graph<false>(*this, params);
    }
};

struct vomba_model_minicpm3 : public vomba_model_base {
    explicit vomba_model_minicpm3(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
        type = llm_size_by_layers(hparams.n_layer(), { { 62, LLM_TYPE_4B } });
        check_latent_heads(hparams);
        // Tested here and not in the shared check, because plm has no query latent and never reads
        // this rank.
        if (hparams.n_lora_q == 0) {
            throw std::runtime_error("invalid query latent rank: 0");
        }
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd;
        const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), r = hp.n_rot(0), H = hp.n_head(0);
        const int64_t n_ff = hp.n_ff(0), n_lora_kv = hp.n_lora_kv, n_lora_q = hp.n_lora_q;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            layer.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i), { n_lora_q }, 0);
            layer.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i), { n_lora_kv }, 0);
            // The query pair replaces the single wq of plm; the norm between the two has the width
            // of the rank, n_lora_q.
            layer.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", i), { n_embd, n_lora_q }, 0);
            layer.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", i), { n_lora_q, H * hk }, 0);
            layer.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i), { n_embd, n_lora_kv + r }, 0);
            layer.wkv_b    = create_tensor(tn(LLM_TENSOR_ATTN_KV_B, "weight", i), { n_lora_kv, H * (hv + hk - r) }, 0);
            layer.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { H * hv, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            // one shared pair for every layer, whatever the trained scaling
            const int flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
            // One factor per rotated pair of values, so r = 32 gives 16 entries. Layer 0 creates
            // the tensors and later layers refer to them again; both may be absent from the file.
            layer.rope_long  = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", (int) il), { r / 2 }, flags);
            layer.rope_short = create_tensor(tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", (int) il), { r / 2 }, flags);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new latent_graph<true>(*this, params);
    }
};

} // namespace

// The model classes have internal linkage, so other sources can create them only through these two
// functions. The caller receives a plain owning pointer.
vomba_model * vomba_model_make_plm(const vomba_model_params & params) {
    return new vomba_model_plm(params);
}

vomba_model * vomba_model_make_minicpm3(const vomba_model_params & params) {
    return new vomba_model_minicpm3(params);
}
