// GLM-4V: two frame kernels on one image, patches in 2 x 2 block order, an RMS-normed embedding,
// multi-section vision rotation, then a strided convolution over each block and a gated projector.

#include "models.h"

// The image is cut into patches by two summed convolutions and the patches are reordered so that
// the four of each 2 x 2 block are adjacent. That order holds through the encoder, and the merger
// relies on it to take consecutive patches as one block. Anything matched to patches by index,
// such as the learned positions and the rotation ids, has to be in the same order. The ids come
// from the named input positions, which must be set before the graph runs.
zarn_cgraph * clip_graph_glm4v::build() {
    if (model.patch_bias == nullptr) {
        throw clip_input_error("model.patch_bias != nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    if (model.patch_embeddings_1 == nullptr) {
        throw clip_input_error("model.patch_embeddings_1 != nullptr");
    }
    // group_2x2 halves both grid sides, so each must be an even number of whole patches.
    if (img.nx % (patch_size * 2) != 0) {
        throw clip_input_error("img.nx() % (patch_size * 2) == 0");
    }
    if (img.ny % (patch_size * 2) != 0) {
        throw clip_input_error("img.ny() % (patch_size * 2) == 0");
    }
    zarn_tensor * inp = build_inp_raw(3);
    // Summing both kernels over one image equals a convolution over two identical frames.
    zarn_tensor * x   = zarn_add(ctx0, zarn_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1),
                                 zarn_conv_2d(ctx0, model.patch_embeddings_1, inp, patch_size, patch_size, 0, 0, 1, 1));
    auto group_2x2 = [&](zarn_tensor * t) {
        // Joins horizontal neighbours into pairs, then the permute brings the pairs of two
        // adjacent rows together. For a grid 4 wide and 2 high, numbered by rows, the result is 0,
        // 1, 4, 5, 2, 3, 6, 7. The fixed last dimension of 1 allows a single image only.
        t = zarn_cont_4d(ctx0, t, 2 * n_embd, n_patches_x / 2, n_patches_y, 1);
        t = zarn_reshape_4d(ctx0, t, 2 * n_embd, n_patches_x / 2, 2, n_patches_y / 2);
        t = zarn_permute(ctx0, t, 0, 2, 1, 3);
        return zarn_cont_3d(ctx0, t, n_embd, n_patches, 1);
    };
    x = group_2x2(zarn_permute(ctx0, x, 1, 2, 0, 3));
    x = zarn_add(ctx0, x, model.patch_bias);
    cb(x, "patch_bias", -1);
    // Four ids per patch, since the rotation below has four sections.
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);
    x = build_norm(x, model.norm_embd_w, model.norm_embd_b, NORM_TYPE_RMS, eps, -1);
    zarn_tensor * p = nullptr;
    if (model.position_embeddings != nullptr) {
        p = resize_position_embeddings(ZARN_SCALE_MODE_BICUBIC);
        // The resized table is in row order, so it needs the same regrouping or patches would get
        // their neighbours' positions.
        p = group_2x2(zarn_reshape_3d(ctx0, p, n_embd, n_patches_x, n_patches_y));
        cb(p, "learned_pos_embd", -1);
    }
    int  sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };
    auto add_pos     = [&](zarn_tensor * t, const clip_layer &) {
        return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768,
                               hparams.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    x = build_vit(x, n_patches, NORM_TYPE_RMS, hparams.ffn_op, p, add_pos);
    cb(x, "vit_out", -1);
    const int m = hparams.n_merge;
    if (m <= 0) {
        throw clip_input_error("n_merge > 0");
    }
    // With m = 2 each run of four patches from group_2x2 is one block, so 576 patches make 144
    // blocks.
    x = zarn_reshape_4d(ctx0, x, n_embd, m, m, n_patches / (m * m));
    // Each block becomes its own m x m picture with n_embd channels. The m x m kernel then fits
    // exactly once, leaving one output position per block, which is why the result can be reshaped
    // to one row per block.
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 2, 0, 1, 3));
    zarn_tensor * y = zarn_conv_2d(ctx0, model.mm_patch_merger_w, x, m, m, 0, 0, 1, 1);
    y = zarn_reshape_2d(ctx0, y, y->ne[2], n_patches / (m * m));
    if (model.mm_patch_merger_b != nullptr) {
        y = zarn_add(ctx0, y, model.mm_patch_merger_b);
    }
    y = build_mm(model.mm_fc_w, y);
    y = build_norm(y, model.mm_post_norm_w, model.mm_post_norm_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    y = zarn_gelu_erf(ctx0, y);
    cb(y, "after_fc_proj", -1);
    y = build_ffn(y, model.mm_ffn_up_w, model.mm_ffn_up_b, model.mm_ffn_gate_w, model.mm_ffn_gate_b, model.mm_ffn_down_w,
                  model.mm_ffn_down_b, hparams.ffn_op, -1);
    cb(y, "after_ffn_proj", -1);
    zarn_build_forward_expand(gf, y);
    return gf;
}
