// Youtu-VL: patches cut without a convolution (rows of channel, column, row values) in 2 x 2 block
// order, window attention except in the listed layers, multi-section vision rotation, then an
// RMS-normed 2 x 2 merger.

#include "models.h"

// Pixels are regrouped into patch vectors by reshapes and permutes alone, projected, run through
// the layers and merged four patches to one output row. The tensors named positions,
// inv_window_idx, window_mask and window_idx are inputs that the caller fills before the graph is
// computed. With windows on, rows are reordered before the first layer and put back after the
// last, so positions and window_mask must be laid out in window order. Four neighbouring rows form
// one 2 x 2 block from the patch cut to the merger, which the final reshape relies on.
zarn_cgraph * clip_graph_youtuvl::build() {
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    // Blocks are counted with n_patches / 2 on both axes, so an odd count would lose a row or
    // column and the reshapes below would no longer match the pixel count.
    if (n_patches_x % 2 != 0 || n_patches_y % 2 != 0) {
        throw clip_input_error("img.nx() % (patch_size * 2) == 0");
    }
    const bool    windowed = !hparams.wa_layer_indexes.empty();
    const int64_t ps = patch_size, blocks = (int64_t) (n_patches_x / 2) * (n_patches_y / 2);
    zarn_tensor * raw = build_inp_raw(3);
    // For 16-pixel patches and a 64 x 32 image the shapes run [64,32,1,3], [96,2,32,1],
    // [96,16,2,2], [16,3,16,8] and end as [768,8]: eight patches, the four of the left block
    // first.
    zarn_tensor * x   = zarn_reshape_4d(ctx0, raw, img.nx, 2 * ps, n_patches_y / 2, 3);
    x = zarn_permute(ctx0, x, 1, 2, 3, 0);
    x = zarn_cont_4d(ctx0, x, 6 * ps, n_patches_x / 2, 2 * ps, n_patches_y / 2);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_4d(ctx0, x, 6 * ps, ps, 2, blocks);
    x = zarn_permute(ctx0, x, 1, 0, 2, 3);
    x = zarn_cont_4d(ctx0, x, ps, 3, ps, 4 * blocks);
    x = zarn_permute(ctx0, x, 2, 0, 1, 3);
    x = zarn_cont_3d(ctx0, x, 3 * ps * ps, n_patches, 1);
    x = build_mm(model.patch_embeddings_0, x);
    if (model.patch_bias != nullptr) {
        x = zarn_add(ctx0, x, model.patch_bias);
    }
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    // Four ids per patch, one for each rotation section.
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);
    if (model.pre_ln_w != nullptr) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
    }
    zarn_tensor * window_mask = nullptr;
    if (windowed) {
        zarn_tensor * inv = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4);
        zarn_set_name(inv, "inv_window_idx");
        zarn_set_input(inv);
        window_mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_patches, n_patches);
        zarn_set_name(window_mask, "window_mask");
        zarn_set_input(window_mask);
        // The name and input flag are already on the F32 tensor, so the caller still writes
        // floats; the layers see the F16 cast.
        if (flash_attn_type == 1) {
            window_mask = zarn_cast(ctx0, window_mask, ZARN_TYPE_F16);
        }
        // Rows are 4 * n_embd wide here, so whole 2 x 2 blocks move and the four patches of a
        // block stay adjacent.
        x = zarn_get_rows(ctx0, zarn_reshape_2d(ctx0, x, 4 * n_embd, n_patches / 4), inv);
        x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    }
    int  sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };
    auto rope        = [&](zarn_tensor * t) {
        return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                               1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        const bool         full  = !windowed || hparams.wa_layer_indexes.count(il) != 0;
        zarn_tensor * cur = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        if (layer.q_w == nullptr || layer.k_w == nullptr || layer.v_w == nullptr) {
            throw clip_input_error("layer.q_w != nullptr && layer.k_w != nullptr && layer.v_w != nullptr");
        }
        // Queries and keys are rotated but values are not, so position affects the attention
        // weights and not the content carried.
        zarn_tensor * Q = rope(zarn_reshape_3d(ctx0, linear(layer.q_w, layer.q_b, cur), d_head, n_head, n_patches));
        zarn_tensor * K = rope(zarn_reshape_3d(ctx0, linear(layer.k_w, layer.k_b, cur), d_head, n_head, n_patches));
        zarn_tensor * V = zarn_reshape_3d(ctx0, linear(layer.v_w, layer.v_b, cur), d_head, n_head, n_patches);
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, full ? nullptr : window_mask, kq_scale, il);
        zarn_tensor * h = zarn_add(ctx0, cur, x);
        cur = build_norm(h, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, nullptr, nullptr, layer.ff_down_w, layer.ff_down_b,
                        hparams.ffn_op, il);
        x = zarn_add(ctx0, h, cur);
    }
    if (windowed) {
        zarn_tensor * idx = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4);
        zarn_set_name(idx, "window_idx");
        zarn_set_input(idx);
        // This undoes the earlier row selection, so window_idx must be the inverse permutation of
        // inv_window_idx.
        x = zarn_get_rows(ctx0, zarn_reshape_2d(ctx0, x, 4 * n_embd, n_patches / 4), idx);
        x = zarn_reshape_3d(ctx0, x, n_embd, n_patches, 1);
        cb(x, "window_order_restored", -1);
    }
    if (model.post_ln_w != nullptr) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, n_layer);
    }
    // The norm runs while rows are still single patches; after the reshape it would scale four
    // patches together.
    x = build_norm(x, model.mm_input_norm_w, nullptr, NORM_TYPE_RMS, 1e-6f, -1);
    cb(x, "merger_normed", -1);
    x = zarn_reshape_3d(ctx0, x, 4 * n_embd, n_patches / 4, 1);
    cb(x, "merger_reshaped", -1);
    x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_OP_GELU, -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
