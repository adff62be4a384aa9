// EXAONE 4.5 vision: two patch kernels summed, patches in 2 x 2 block order, window attention with
// grouped key/value heads and multi-section vision rotation, then the 2 x 2 merger.

#include "models.h"

// Encodes an image into one token per 2 x 2 patch block. Patches are put in block order, and with
// windowing the blocks are then permuted so that a window can be expressed by a mask. The layers
// run in that order, and a second index permutes the merged tokens at the end. Positions, mask and
// both index tensors are inputs that must agree on the same order.
zarn_cgraph * clip_graph_exaone4_5::build() {
    // The patch step adds no bias and no class token is prepended, so a model that has either is
    // rejected instead of having it ignored.
    if (model.patch_bias != nullptr) {
        throw clip_input_error("model.patch_bias == nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    // Without a grouped count, every query head gets its own key/value head.
    const int n_kv = n_head_kv >= 1 ? n_head_kv : n_head;
    if (n_head % n_kv != 0) {
        throw clip_input_error("n_head % n_kv_head == 0");
    }
    const float base = hparams.rope_theta > 0.0f ? hparams.rope_theta : 10000.0f;
    int         sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };
    if (model.patch_embeddings_1 == nullptr) {
        throw clip_input_error("model.patch_embeddings_1 != nullptr");
    }
    // Both sides must hold an even number of patches, or the 2 x 2 blocks could not be formed.
    if (img.nx % (patch_size * 2) != 0) {
        throw clip_input_error("img.nx() % (patch_size * 2) == 0");
    }
    if (img.ny % (patch_size * 2) != 0) {
        throw clip_input_error("img.ny() % (patch_size * 2) == 0");
    }
    zarn_tensor * raw = build_inp_raw(3);
    zarn_tensor * x   = zarn_add(ctx0, zarn_conv_2d(ctx0, model.patch_embeddings_0, raw, patch_size, patch_size, 0, 0, 1, 1),
                                 zarn_conv_2d(ctx0, model.patch_embeddings_1, raw, patch_size, patch_size, 0, 0, 1, 1));
    x = zarn_permute(ctx0, x, 1, 2, 0, 3);
    // Pairs horizontal neighbours, then interleaves two rows of pairs, making the four patches of
    // a block consecutive. On a grid 4 patches wide, the order becomes 0, 1, 4, 5, 2, 3, 6, 7.
    x = zarn_cont_4d(ctx0, x, 2 * n_embd, n_patches_x / 2, n_patches_y, 1);
    x = zarn_reshape_4d(ctx0, x, 2 * n_embd, n_patches_x / 2, 2, n_patches_y / 2);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_3d(ctx0, x, n_embd, n_patches, 1);
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);

    const int     n_wa     = hparams.n_wa_pattern;
    const bool    windowed = n_wa >= 1;
    zarn_tensor * window_mask = nullptr;
    if (windowed) {
        zarn_tensor * inv = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4);
        zarn_set_name(inv, "inv_window_idx");
        zarn_set_input(inv);
        window_mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_patches, n_patches);
        zarn_set_name(window_mask, "window_mask");
        zarn_set_input(window_mask);
        if (flash_attn_type == 1) {
            window_mask = zarn_cast(ctx0, window_mask, ZARN_TYPE_F16);
        }
        // Four patches form one row here, so blocks move as a whole. From this point the position
        // ids and the window mask must follow the permuted order.
        x = zarn_reshape_2d(ctx0, x, 4 * n_embd, n_patches / 4);
        x = zarn_get_rows(ctx0, x, inv);
        x = zarn_reshape_3d(ctx0, x, n_embd, n_patches, 1);
    }
    auto rope = [&](zarn_tensor * t) {
        return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768, base, 1.0f,
                               0.0f, 1.0f, 32.0f, 1.0f);
    };
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        // With n_wa = 8, layers 7, 15 and 23 attend to the full image and the others use the
        // window mask; a value below 1 makes all layers full.
        const bool         full  = n_wa < 1 || (il + 1) % n_wa == 0;
        zarn_tensor * c = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_RMS, eps, il);
        cb(c, "ln1", il);
        if (layer.qkv_w == nullptr) {
            throw clip_input_error("layer.qkv_w != nullptr");
        }
        zarn_tensor * qkv = build_mm(layer.qkv_w, c);
        if (layer.qkv_b != nullptr) {
            qkv = zarn_add(ctx0, qkv, layer.qkv_b);
        }
        const size_t  es = zarn_row_size(qkv->type, d_head);
        zarn_tensor * Q  = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], 0);
        // K and V are narrower than Q when heads are grouped. With d_head 64, 16 heads and 4
        // key/value heads, Q takes elements 0 to 1023, K starts at 1024 and V at 1280.
        zarn_tensor * K  = zarn_view_3d(ctx0, qkv, d_head, n_kv, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, n_embd));
        zarn_tensor * V  = zarn_view_3d(ctx0, qkv, d_head, n_kv, n_patches, es, qkv->nb[1],
                                        zarn_row_size(qkv->type, (int64_t) d_head * n_kv + n_embd));
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        Q = rope(Q);
        K = rope(K);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        zarn_tensor * a = build_attn(layer.o_w, layer.o_b, Q, K, V, full ? nullptr : window_mask, kq_scale, il);
        cb(a, "attn_out", il);
        zarn_tensor * h = zarn_add(ctx0, a, x);
        cb(h, "ffn_inp", il);
        zarn_tensor * f = build_norm(h, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_RMS, eps, il);
        cb(f, "ffn_inp_normed", il);
        f = build_ffn(f, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w, layer.ff_down_b,
                      hparams.ffn_op, il);
        cb(f, "ffn_out", il);
        x = zarn_add(ctx0, h, f);
        cb(x, "layer_out", il);
    }
    x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_RMS, eps, n_layer);
    // Block order makes this plain reshape the merge: four neighbouring patches become one row of
    // 4 * n_embd.
    x = zarn_reshape_3d(ctx0, x, 4 * n_embd, n_patches / 4, 1);
    x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_OP_GELU, -1);
    if (windowed) {
        zarn_tensor * idx = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4);
        zarn_set_name(idx, "window_idx");
        zarn_set_input(idx);
        x = zarn_reshape_2d(ctx0, x, x->ne[0], n_patches / 4);
        // Reordering happens after the merge, one row per block. To restore the image order,
        // window_idx must be the inverse permutation of inv_window_idx.
        x = zarn_get_rows(ctx0, x, idx);
        x = zarn_reshape_3d(ctx0, x, x->ne[0], n_patches / 4, 1);
    }
    zarn_build_forward_expand(gf, x);
    return gf;
}
