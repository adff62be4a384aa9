// The RWKV-7 time mix and channel mix.

#define ZARN_FILE "src/models/rwkv7-base"
#include "rwkv7-base.h"

#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"

zarn_tensor * llm_build_rwkv7_base::build_rwkv7_time_mix(llm_graph_input_rs * inp, zarn_tensor * cur,
                                                         zarn_tensor * x_prev, zarn_tensor *& v_first, int il) const {
    const vomba_layer & layer = model.layers[(size_t) il];
    const vomba_memory_recurrent_context * mctx = inp->mctx;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs, n_tok = n_seq_tokens * n_seqs;
    const int64_t S = hparams.wkv_head_size, H = n_embd / S;
    const bool    gated = layer.time_mix_g1 != nullptr && layer.time_mix_g2 != nullptr;
    const int64_t P = gated ? 6 : 5;

    zarn_tensor * sx = zarn_sub(ctx0, x_prev, cur);
    sx = zarn_repeat_4d(ctx0, sx, n_embd, n_seq_tokens, n_seqs, P);
    zarn_tensor * xxx = zarn_add(ctx0, zarn_mul(ctx0, sx, layer.time_mix_lerp_fused), cur);
    const size_t part = (size_t) (n_embd * n_tok) * zarn_element_size(xxx);
    auto view = [&](int s) { return zarn_view_2d(ctx0, xxx, n_embd, n_tok, xxx->nb[1], (size_t) s * part); };
    zarn_tensor * xr = view(0), * xw = view(1), * xk = view(2), * xv = view(3), * xa = view(4);

    zarn_tensor * r = build_lora_mm(layer.time_mix_receptance, xr);
    zarn_tensor * w = zarn_mul_mat(ctx0, layer.time_mix_w2, zarn_tanh(ctx0, zarn_mul_mat(ctx0, layer.time_mix_w1, xw)));
    w = zarn_add(ctx0, w, layer.time_mix_w0);
    // each decay between exp(-0.606531) and 1
    w = zarn_exp(ctx0, zarn_scale(ctx0, zarn_sigmoid(ctx0, w), -0.606531f));
    zarn_tensor * k = build_lora_mm(layer.time_mix_key, xk);
    zarn_tensor * v = build_lora_mm(layer.time_mix_value, xv);
    if (v_first == nullptr) {
        v_first = v;
    } else {
        zarn_tensor * mix = zarn_mul_mat(ctx0, layer.time_mix_v2, zarn_mul_mat(ctx0, layer.time_mix_v1, xv));
        mix = zarn_sigmoid(ctx0, zarn_add(ctx0, mix, layer.time_mix_v0));
        v = zarn_add(ctx0, v, zarn_mul(ctx0, zarn_sub(ctx0, v_first, v), mix));
    }
    zarn_tensor * g = nullptr;
    if (gated) {
        g = zarn_mul_mat(ctx0, layer.time_mix_g2, zarn_sigmoid(ctx0, zarn_mul_mat(ctx0, layer.time_mix_g1, view(5))));
    }
    zarn_tensor * a = zarn_mul_mat(ctx0, layer.time_mix_a2, zarn_mul_mat(ctx0, layer.time_mix_a1, xa));
    a = zarn_sigmoid(ctx0, zarn_add(ctx0, a, layer.time_mix_a0));

    zarn_tensor * kk = zarn_reshape_3d(ctx0, zarn_mul(ctx0, k, layer.time_mix_k_k), S, H, n_tok);
    kk = zarn_l2_norm(ctx0, kk, 1e-12f);
    zarn_tensor * ka = zarn_mul(ctx0, k, layer.time_mix_k_a);
    k = zarn_add(ctx0, k, zarn_sub(ctx0, zarn_mul(ctx0, a, ka), ka));
    r = zarn_reshape_3d(ctx0, r, S, H, n_tok);
    w = zarn_reshape_3d(ctx0, w, S, H, n_tok);
    k = zarn_reshape_3d(ctx0, k, S, H, n_tok);
    v = zarn_reshape_3d(ctx0, v, S, H, n_tok);
    a = zarn_reshape_3d(ctx0, a, S, H, n_tok);

    zarn_tensor * s_all = mctx->get_s_l(il);
    zarn_tensor * s_dst = rs_rows(inp, s_all, hparams.n_embd_s(), n_seqs);
    zarn_tensor * wa = zarn_neg(ctx0, kk), * wb = zarn_mul(ctx0, kk, a);
    zarn_tensor * wkv = nullptr;
    if (rs_in_place(s_all)) {
        // the operator reads each sequence's state from its slot and writes the new one over the store's row
        auto into = [&](zarn_context * ctx, zarn_tensor * states, zarn_tensor * ids) {
            return zarn_rwkv_wkv7_into(ctx, r, w, k, v, wa, wb, states, ids, s_dst);
        };
        wkv = build_rs(inp, s_all, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs, into);
    } else {
        zarn_tensor * state = build_rs(inp, s_all, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
        wkv = zarn_rwkv_wkv7(ctx0, r, w, k, v, wa, wb, state);
        zarn_tensor * new_state = zarn_view_1d(ctx0, wkv, S * n_embd * n_seqs, (size_t) (n_embd * n_tok) * sizeof(float));
        zarn_build_forward_expand(gf, zarn_cpy(ctx0, new_state, s_dst));
    }
    cur = zarn_view_1d(ctx0, wkv, n_embd * n_tok, 0);
    if (layer.time_mix_ln != nullptr && layer.time_mix_ln_b != nullptr) {
        // a norm over each head's S values
        cur = zarn_norm(ctx0, zarn_reshape_3d(ctx0, cur, S, H, n_tok), 64e-5f);
        cur = zarn_reshape_2d(ctx0, cur, n_embd, n_tok);
        cur = zarn_add(ctx0, zarn_mul(ctx0, cur, layer.time_mix_ln), layer.time_mix_ln_b);
    } else {
        cur = zarn_reshape_2d(ctx0, cur, n_embd, n_tok);
    }
    // the bonus: each head's values times the sum of its k r r_k
    zarn_tensor * rk = zarn_sum_rows(ctx0, zarn_reshape_3d(ctx0, zarn_mul(ctx0, zarn_mul(ctx0, k, r),
                                                                          zarn_reshape_2d(ctx0, layer.time_mix_r_k, S, H)),
                                                           S, H, n_tok));
    cur = zarn_add(ctx0, cur, zarn_reshape_2d(ctx0, zarn_mul(ctx0, v, rk), n_embd, n_tok));
    if (gated) {
        cur = zarn_mul(ctx0, cur, g);
    }
    cur = build_lora_mm(layer.time_mix_output, cur);
    return zarn_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}

zarn_tensor * llm_build_rwkv7_base::build_rwkv7_channel_mix(const vomba_layer & layer, zarn_tensor * cur,
                                                            zarn_tensor * x_prev) const {
    zarn_tensor * sx = zarn_sub(ctx0, x_prev, cur);
    zarn_tensor * xk = zarn_add(ctx0, zarn_mul(ctx0, sx, layer.channel_mix_lerp_k), cur);
    zarn_tensor * k = zarn_sqr(ctx0, zarn_relu(ctx0, build_lora_mm(layer.channel_mix_key, xk)));
    return build_lora_mm(layer.channel_mix_value, k);
}
