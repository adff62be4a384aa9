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

    // The elementwise nodes work on rows of n_embd values ([n_embd, n_tok]): a token's graph then makes
    // single rows, which one worker computes between two barriers in a chain, and the graph takes
    // the nodes of each level (the products, their activations, the second products, the gates) in
    // turn, so that independent nodes stand side by side and share steps.
    zarn_tensor * sx = zarn_sub(ctx0, x_prev, cur);
    zarn_tensor * parts[6] = {};
    if (n_tok == 1) {
        // one token: the fused weights as one long row take the token's row by repetition, with no
        // copy of it, and make a single row that shares a step with the norm before it
        zarn_tensor * lerp = zarn_reshape_1d(ctx0, layer.time_mix_lerp_fused, n_embd * P);
        zarn_tensor * xxx  = zarn_add(ctx0, zarn_mul(ctx0, lerp, sx), cur);
        for (int s = 0; s < P; s++) {
            parts[s] = zarn_view_2d(ctx0, xxx, n_embd, 1, xxx->nb[1], (size_t) s * n_embd * zarn_element_size(xxx));
        }
    } else {
        // many tokens: each part interpolates from sx itself, the same products and sums as over a
        // copy of sx repeated P times, without writing and reading that copy; all parts stand in the
        // graph before the products, so that one worker takes them together block of rows by block
        zarn_tensor * lerp = layer.time_mix_lerp_fused;
        for (int s = 0; s < P; s++) {
            zarn_tensor * lerp_s = zarn_view_1d(ctx0, lerp, n_embd, (size_t) s * lerp->nb[3]);
            parts[s] = zarn_reshape_2d(ctx0, zarn_add(ctx0, zarn_mul(ctx0, sx, lerp_s), cur), n_embd, n_tok);
            zarn_build_forward_expand(gf, parts[s]);
        }
    }
    auto view = [&](int s) { return parts[s]; };
    const bool mixed = v_first != nullptr;
    auto expand = [&](zarn_tensor * t) {
        zarn_build_forward_expand(gf, t);
        return t;
    };

    // the products of the interpolated rows, and the activations of the low-rank ones: for one token
    // each right after its product, whose chunks then compute it, so that the second products of all
    // four paths share one step; for many tokens after all the products
    const bool one = n_tok == 1;
    zarn_tensor * r  = expand(build_lora_mm(layer.time_mix_receptance, view(0)));
    zarn_tensor * w1 = zarn_mul_mat(ctx0, layer.time_mix_w1, view(1));
    w1 = expand(one ? zarn_tanh(ctx0, w1) : w1);
    zarn_tensor * k  = expand(build_lora_mm(layer.time_mix_key, view(2)));
    zarn_tensor * v  = expand(build_lora_mm(layer.time_mix_value, view(3)));
    zarn_tensor * a1 = expand(zarn_mul_mat(ctx0, layer.time_mix_a1, view(4)));
    zarn_tensor * v1 = mixed ? expand(zarn_mul_mat(ctx0, layer.time_mix_v1, view(3))) : nullptr;
    zarn_tensor * g1 = gated ? zarn_mul_mat(ctx0, layer.time_mix_g1, view(5)) : nullptr;
    g1 = gated ? expand(one ? zarn_sigmoid(ctx0, g1) : g1) : nullptr;
    // (many tokens) their activations, and the key's two scalings
    if (!one) {
        w1 = expand(zarn_tanh(ctx0, w1));
        g1 = gated ? expand(zarn_sigmoid(ctx0, g1)) : nullptr;
    }
    zarn_tensor * kk = expand(zarn_mul(ctx0, k, layer.time_mix_k_k));
    zarn_tensor * ka = expand(zarn_mul(ctx0, k, layer.time_mix_k_a));
    // the second products of the low-rank paths
    zarn_tensor * w  = expand(zarn_mul_mat(ctx0, layer.time_mix_w2, w1));
    zarn_tensor * a  = expand(zarn_mul_mat(ctx0, layer.time_mix_a2, a1));
    zarn_tensor * mix = mixed ? expand(zarn_mul_mat(ctx0, layer.time_mix_v2, v1)) : nullptr;
    zarn_tensor * g  = gated ? expand(zarn_mul_mat(ctx0, layer.time_mix_g2, g1)) : nullptr;
    kk = expand(zarn_reshape_2d(ctx0, zarn_l2_norm(ctx0, zarn_reshape_3d(ctx0, kk, S, H, n_tok), 1e-12f), n_embd, n_tok));

    // what the learning rate's product alone feeds stands next: its product comes a step before the
    // decay's and the gate's (which wait for their activations), so these nodes run beside those
    // products instead of lengthening the one-worker chain before the recurrence
    a = expand(zarn_sigmoid(ctx0, zarn_add(ctx0, a, layer.time_mix_a0)));
    k = expand(zarn_add(ctx0, k, zarn_sub(ctx0, zarn_mul(ctx0, a, ka), ka)));
    zarn_tensor * wa = expand(zarn_neg(ctx0, kk)), * wb = expand(zarn_mul(ctx0, kk, a));
    // the bonus: each head's values times the sum of its k r r_k
    zarn_tensor * rk = expand(zarn_sum_rows(ctx0, zarn_reshape_3d(ctx0, zarn_mul(ctx0, zarn_mul(ctx0, k, r), layer.time_mix_r_k),
                                                                  S, H, n_tok)));
    // each decay between exp(-0.606531) and 1
    w = zarn_exp(ctx0, zarn_scale(ctx0, zarn_sigmoid(ctx0, zarn_add(ctx0, w, layer.time_mix_w0)), -0.606531f));
    if (v_first == nullptr) {
        v_first = v;
    } else {
        mix = zarn_sigmoid(ctx0, zarn_add(ctx0, mix, layer.time_mix_v0));
        v = zarn_add(ctx0, v, zarn_mul(ctx0, zarn_sub(ctx0, v_first, v), mix));
    }
    r = zarn_reshape_3d(ctx0, r, S, H, n_tok);
    w = zarn_reshape_3d(ctx0, w, S, H, n_tok);
    k = zarn_reshape_3d(ctx0, k, S, H, n_tok);
    v = zarn_reshape_3d(ctx0, v, S, H, n_tok);
    a = zarn_reshape_3d(ctx0, a, S, H, n_tok);
    wa = zarn_reshape_3d(ctx0, wa, S, H, n_tok);
    wb = zarn_reshape_3d(ctx0, wb, S, H, n_tok);
    for (zarn_tensor * t : { w, v, k, wa, wb, rk }) {
        expand(t);
    }
    zarn_tensor * bonus = expand(zarn_reshape_2d(ctx0, zarn_mul(ctx0, v, rk), n_embd, n_tok));

    zarn_tensor * s_all = mctx->get_s_l(il);
    zarn_tensor * s_dst = rs_rows(inp, s_all, hparams.n_embd_s(), n_seqs);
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
    cur = zarn_add(ctx0, cur, bonus);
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
    // the square as a product of the row with itself: the same values, in a node that can share a step
    zarn_tensor * k = zarn_relu(ctx0, build_lora_mm(layer.channel_mix_key, xk));
    return build_lora_mm(layer.channel_mix_value, zarn_mul(ctx0, k, k));
}
