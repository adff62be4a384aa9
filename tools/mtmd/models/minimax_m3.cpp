// MiniMax-M3 vision: two frame kernels on one image, patches in 2 x 2 block order, rotation of two
// of three parts of each head (row, then column), then a per-token projector and a per-block merger.

#include "models.h"

// Builds an encoder graph whose tokens are put in merge-block order before the transformer, so
// that a plain reshape can join each block at the end. build() checks the weights, sums two patch
// convolutions, reorders the patches and creates two named position inputs. The transformer gets
// apply_rope as a callback with those inputs; it keeps the first part of each head, rotates the
// second by row and the last by column.
zarn_tensor * clip_graph_minimax_m3::apply_rope(zarn_tensor * x, zarn_tensor * pos_h, zarn_tensor * pos_w) {
    const size_t es = zarn_element_size(x);
    if (x->nb[0] != es) {
        throw clip_input_error("x->nb[0] == es");
    }
    // Width w is even because rotation works on channel pairs. With dh = 80, a = 13 and w = 26, so
    // the parts hold 26, 26 and 28 channels; the last takes the remainder but is still rotated
    // with width 26.
    const int64_t dh = x->ne[0], a = dh / 6, w = 2 * a;
    if (3 * w > dh) {
        throw clip_input_error("3 * axd <= dh");
    }
    auto part = [&](int64_t from, int64_t len) {
        return zarn_cont(ctx0, zarn_view_3d(ctx0, x, len, x->ne[1], x->ne[2], x->nb[1], x->nb[2], (size_t) from * es));
    };
    zarn_tensor * p0 = part(0, w);
    zarn_tensor * p1 = zarn_rope_ext(ctx0, part(w, w), pos_h, nullptr, (int) w, ZARN_ROPE_TYPE_NEOX, 0, hparams.rope_theta,
                                     1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    zarn_tensor * p2 = zarn_rope_ext(ctx0, part(2 * w, dh - 2 * w), pos_w, nullptr, (int) w, ZARN_ROPE_TYPE_NEOX, 0,
                                     hparams.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    return zarn_concat(ctx0, zarn_concat(ctx0, p0, p1, 0), p2, 0);
}

zarn_cgraph * clip_graph_minimax_m3::build() {
    if (model.patch_bias != nullptr) {
        throw clip_input_error("model.patch_bias == nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    if (model.patch_embeddings_0 == nullptr || model.patch_embeddings_1 == nullptr) {
        throw clip_input_error("model.patch_embeddings_0 && model.patch_embeddings_1");
    }
    if (model.mm_1_w == nullptr || model.mm_2_w == nullptr) {
        throw clip_input_error("model.mm_1_w && model.mm_2_w");
    }
    if (model.mm_merger_fc1_w == nullptr || model.mm_merger_fc2_w == nullptr) {
        throw clip_input_error("model.mm_merger_fc1_w && model.mm_merger_fc2_w");
    }
    const int m = hparams.n_merge;
    // Testing m < 1 first keeps the remainders from dividing by zero.
    if (m < 1 || n_patches_x % m != 0 || n_patches_y % m != 0) {
        throw clip_input_error("n_patches_x % n_merge == 0 && n_patches_y % n_merge == 0");
    }
    zarn_tensor * inp = build_inp_raw(3);
    zarn_tensor * x   = zarn_add(ctx0, zarn_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1),
                                 zarn_conv_2d(ctx0, model.patch_embeddings_1, inp, patch_size, patch_size, 0, 0, 1, 1));
    x = zarn_permute(ctx0, x, 1, 2, 0, 3);
    // Joins m horizontal neighbours into one wide row, then swaps the row-in-block and
    // block-column axes. With m = 2 and a grid 4 patches wide, the tokens come out as patches 0,
    // 1, 4, 5, then 2, 3, 6, 7.
    x = zarn_cont_4d(ctx0, x, (int64_t) m * n_embd, n_patches_x / m, n_patches_y, 1);
    x = zarn_reshape_4d(ctx0, x, (int64_t) m * n_embd, n_patches_x / m, m, n_patches_y / m);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_3d(ctx0, x, n_embd, n_patches, 1);
    // Entry i of both inputs belongs to token i, so whoever fills them must follow the block order
    // above, not raster order.
    zarn_tensor * pos_h = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_h, "minimax_pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_w, "minimax_pos_w");
    zarn_set_input(pos_w);
    auto add_pos = [&](zarn_tensor * t, const clip_layer &) { return apply_rope(t, pos_h, pos_w); };
    x = build_vit(x, n_patches, NORM_TYPE_NORMAL, FFN_OP_GELU_ERF, nullptr, add_pos);
    zarn_tensor * y = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU_ERF, -1);
    // The m * m tokens of a block are consecutive here, so this reshape lays them end to end in
    // one row: 16 tokens with m = 2 become 4 rows of four times the width.
    y = zarn_reshape_2d(ctx0, y, y->ne[0] * m * m, n_patches / (m * m));
    y = build_ffn(y, model.mm_merger_fc1_w, model.mm_merger_fc1_b, nullptr, nullptr, model.mm_merger_fc2_w,
                  model.mm_merger_fc2_b, FFN_OP_GELU_ERF, -1);
    zarn_build_forward_expand(gf, y);
    return gf;
}
