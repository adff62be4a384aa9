// Step3-VL: learned positions resized to the image, 2-D rotation (column then row), two stride-2
// convolutions that quarter the patch grid, then one projection.

#include "models.h"

// Builds the patch tokens with resized positions, runs the blocks with rotary positions, turns the
// tokens back into a 2-D map for the two convolutions, and flattens the result for the projection.
// Learned and rotary positions are both used: the first are added once, the second are applied
// through the add_pos callback.
zarn_cgraph * clip_graph_step3vl::build() {
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    if (model.patch_embeddings_0 == nullptr) {
        throw clip_input_error("model.patch_embeddings_0 != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    zarn_tensor * pos_h = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_h, "pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_w, "pos_w");
    zarn_set_input(pos_w);
    zarn_tensor * p = resize_position_embeddings(ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS);
    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        return build_rope_2d(ctx0, t, pos_w, pos_h, hparams.rope_theta, false);
    };
    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, p, add_pos);
    cb(x, "vit_out", -1);
    // Tokens are in raster order with x fastest, so the split into columns and rows is a plain
    // reshape; the copy after the permute gives the convolution contiguous data.
    x = zarn_reshape_3d(ctx0, x, n_embd, n_patches_x, n_patches_y);
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 2, 0, 1, 3)); // [n_patches_x, n_patches_y, n_embd]
    auto down = [&](zarn_tensor * img_t, zarn_tensor * w, zarn_tensor * b, const char * name) {
        // Stride 2 with padding 1 halves each side. With a kernel 3 wide, 52 patches become 26 and
        // then 13.
        zarn_tensor * y = zarn_conv_2d(ctx0, w, img_t, 2, 2, 1, 1, 1, 1);
        if (b != nullptr) {
            y = zarn_add(ctx0, y, zarn_reshape_3d(ctx0, b, 1, 1, b->ne[0]));
        }
        cb(y, name, -1);
        return y;
    };
    x = down(x, model.mm_0_w, model.mm_0_b, "downsample_0");
    x = down(x, model.mm_1_w, model.mm_1_b, "downsample_1");
    // Flattens the map to [tokens, channels]; the transpose below puts the channels first, as the
    // matrix product needs.
    x = zarn_reshape_2d(ctx0, x, x->ne[0] * x->ne[1], x->ne[2]);
    x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
    cb(x, "downsample_flatten", -1);
    x = zarn_mul_mat(ctx0, model.mm_model_proj, x);
    cb(x, "projector_out", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
