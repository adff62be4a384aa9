// MiniCPM-V: a SigLIP-style encoder with learned bucketed positions, then a one-layer cross-attention
// resampler over a fixed set of learned queries with 2-D sine-cosine keys.

#include "models.h"

// Encodes the patches and condenses them into a fixed number of tokens through cross-attention.
// Learned queries read from keys and values projected out of the encoder output, and the position
// code is computed in the graph from the inputs omega, pos_h and pos_w. These and "positions" must
// be filled before the run. The output length is nq for whatever number of patches comes in.
zarn_cgraph * clip_graph_minicpmv::build() {
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);
    // A quarter of the width, because sine and cosine of two axes fill the rest: 4096 channels
    // take 1024 frequencies.
    zarn_tensor * omega = zarn_new_tensor_1d(ctx0, ZARN_TYPE_F32, n_mmproj_embd / 4);
    zarn_set_name(omega, "omega");
    zarn_set_input(omega);
    zarn_tensor * pos_h = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, 1, n_patches);
    zarn_set_name(pos_h, "pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, 1, n_patches);
    zarn_set_name(pos_w, "pos_w");
    zarn_set_input(pos_w);

    zarn_tensor * learned = zarn_get_rows(ctx0, model.position_embeddings, positions);
    zarn_tensor * x       = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, learned, nullptr);
    x                     = zarn_reshape_2d(ctx0, x, n_embd, n_patches);

    const int     nq = hparams.minicpmv_query_num;
    zarn_tensor * q  = build_norm(model.mm_model_query, model.mm_model_ln_q_w, model.mm_model_ln_q_b, NORM_TYPE_NORMAL, eps, -1);
    zarn_tensor * v  = build_norm(build_mm(model.mm_model_kv_proj, x), model.mm_model_ln_kv_w, model.mm_model_ln_kv_b,
                                  NORM_TYPE_NORMAL, eps, -1);

    // Repeated to one row per patch, so that each pos_w or pos_h value, shaped [1, n_patches],
    // spreads over its row of frequencies.
    zarn_tensor * om = zarn_repeat(ctx0, zarn_reshape_2d(ctx0, omega, n_mmproj_embd / 4, 1),
                                   zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_mmproj_embd / 4, n_patches));
    zarn_tensor * a   = zarn_mul(ctx0, om, pos_w);
    zarn_tensor * b   = zarn_mul(ctx0, om, pos_h);
    // The order is sine and cosine of the column, then sine and cosine of the row. The key
    // projection was learned with a given order, so it must not change.
    zarn_tensor * pos = zarn_concat(ctx0, zarn_sin(ctx0, a), zarn_cos(ctx0, a), 0);
    pos               = zarn_concat(ctx0, pos, zarn_sin(ctx0, b), 0);
    pos               = zarn_concat(ctx0, pos, zarn_cos(ctx0, b), 0);
    // Positions enter the keys only; the values v stay free of them, so they steer where a query
    // looks but not what it reads.
    zarn_tensor * k   = zarn_add(ctx0, v, pos);

    const int     hd = 128;
    zarn_tensor * Q  = zarn_add(ctx0, build_mm(model.mm_model_attn_q_w, q), model.mm_model_attn_q_b);
    zarn_tensor * K  = zarn_add(ctx0, build_mm(model.mm_model_attn_k_w, k), model.mm_model_attn_k_b);
    zarn_tensor * V  = zarn_add(ctx0, build_mm(model.mm_model_attn_v_w, v), model.mm_model_attn_v_b);
    Q                = zarn_reshape_3d(ctx0, Q, hd, n_mmproj_embd / hd, nq);
    K                = zarn_reshape_3d(ctx0, K, hd, n_mmproj_embd / hd, n_patches);
    V                = zarn_reshape_3d(ctx0, V, hd, n_mmproj_embd / hd, n_patches);
    cb(Q, "resampler_Q", -1);
    cb(K, "resampler_K", -1);
    cb(V, "resampler_V", -1);
    // The scale is 1 / sqrt(128) and thus tied to hd; the two must change together. The projection
    // width has to be a multiple of 128 for the head reshapes.
    zarn_tensor * o = build_attn(model.mm_model_attn_o_w, model.mm_model_attn_o_b, Q, K, V, nullptr, 0.088388346f, -1);
    cb(o, "resampler_attn_out", -1);
    o = build_norm(o, model.mm_model_ln_post_w, model.mm_model_ln_post_b, NORM_TYPE_NORMAL, eps, -1);
    o = build_mm(model.mm_model_proj, o);
    zarn_build_forward_expand(gf, o);
    return gf;
}
