// HunyuanVL: a layer-norm encoder with a supplied position table for the grid, an RMS norm, a strided
// convolution merger with GELU, a newline token after every row, and begin and end tokens.

#include "models.h"

#include <cmath>

zarn_cgraph * clip_graph_hunyuanvl::build() {
    const int m = hparams.n_merge;
    // a factor that does not divide the grid would drop patches the token count still counts
    if (m < 1 || n_patches_x % m != 0 || n_patches_y % m != 0) {
        throw clip_input_error("n_patches_x % n_merge == 0 && n_patches_y % n_merge == 0");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int64_t n_pos  = model.position_embeddings->ne[1];
    const int64_t n_grid = (int64_t) std::llround(std::sqrt((double) n_pos));
    if (n_grid * n_grid != n_pos || model.position_embeddings->ne[0] != n_embd) {
        throw clip_input_error("(int64_t)n_grid * n_grid == n_pos");
    }
    zarn_tensor * pos = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, (int64_t) n_patches_x * n_patches_y);
    zarn_set_name(pos, "hunyuanvl_pos_embd");
    zarn_set_input(pos);

    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, pos, nullptr);
    x = build_norm(x, model.mm_pre_norm_w, nullptr, NORM_TYPE_RMS, eps, -1);
    x = zarn_reshape_3d(ctx0, x, n_embd, n_patches_x, n_patches_y);
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 2, 0, 1, 3)); // [n_patches_x, n_patches_y, n_embd]

    x = zarn_conv_2d(ctx0, model.mm_0_w, x, m, m, 0, 0, 1, 1);
    if (model.mm_0_b != nullptr) {
        x = zarn_add(ctx0, x, zarn_reshape_3d(ctx0, model.mm_0_b, 1, 1, model.mm_0_b->ne[0]));
    }
    x = zarn_gelu(ctx0, x);
    x = zarn_conv_2d(ctx0, model.mm_1_w, x, 1, 1, 0, 0, 1, 1);
    if (model.mm_1_b != nullptr) {
        x = zarn_add(ctx0, x, zarn_reshape_3d(ctx0, model.mm_1_b, 1, 1, model.mm_1_b->ne[0]));
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    if (zarn_nelements(model.image_newline) != C) {
        throw clip_input_error("zarn_nelements(model.image_newline) == merger channels");
    }
    zarn_tensor * nl = zarn_reshape_4d(ctx0, model.image_newline, 1, 1, C, 1);
    nl = zarn_repeat(ctx0, nl, zarn_new_tensor_4d(ctx0, ZARN_TYPE_F32, 1, H, C, 1));
    x  = zarn_concat(ctx0, x, nl, 0); // [W + 1, H, C]
    x  = zarn_cont(ctx0, zarn_permute(ctx0, x, 1, 2, 0, 3));
    x  = zarn_reshape_2d(ctx0, x, C, (W + 1) * H);

    x = linear(model.mm_model_proj, model.mm_model_proj_b, x);
    zarn_tensor * begin = zarn_reshape_2d(ctx0, model.mm_image_begin, model.mm_image_begin->ne[0], 1);
    zarn_tensor * end   = zarn_reshape_2d(ctx0, model.mm_image_end, model.mm_image_end->ne[0], 1);
    x = zarn_concat(ctx0, begin, x, 1);
    x = zarn_concat(ctx0, x, end, 1);
    x = build_norm(x, model.mm_post_norm_w, nullptr, NORM_TYPE_RMS, eps, -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
