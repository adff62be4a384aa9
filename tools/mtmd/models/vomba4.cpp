// Vomba 4 vision: im2col patch embedding, a trailing class token, 2-D rotary positions, the class
// token dropped, a pixel shuffle and a two-layer GELU adapter before the projection.

#include "models.h"

// Embeds patches by matrix product, appends the class token, runs the blocks, removes that token
// again and folds f x f patches into one before the adapter. Both position inputs and the position
// table cover n_patches + 1 entries, with the class token's entry last.
zarn_cgraph * clip_graph_vomba4::build() {
    if (model.class_embedding == nullptr || model.position_embeddings == nullptr) {
        throw clip_input_error("vomba4 needs a class embedding and position embeddings");
    }
    const int64_t n_pos = n_patches + 1;
    zarn_tensor * pos_h = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_pos);
    zarn_set_name(pos_h, "pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_pos);
    zarn_set_name(pos_w, "pos_w");
    zarn_set_input(pos_w);

    zarn_tensor * raw    = build_inp_raw(3);
    zarn_tensor * kernel = zarn_reshape_4d(ctx0, model.patch_embeddings_0, patch_size, patch_size, 3, n_embd);
    // Unfolds each patch into one column of patch_size * patch_size * 3 values. Multiplying by the
    // flattened kernel then equals a convolution whose stride is the patch size.
    zarn_tensor * cols   = zarn_im2col(ctx0, kernel, raw, patch_size, patch_size, 0, 0, 1, 1, true, raw->type);
    cols                 = zarn_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
    zarn_tensor * x      = build_mm(zarn_reshape_2d(ctx0, model.patch_embeddings_0, cols->ne[0], n_embd), cols);
    x                    = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    cb(x, "patch_conv", -1);
    x = zarn_concat(ctx0, x, zarn_reshape_2d(ctx0, model.class_embedding, n_embd, 1), 1);

    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        return build_rope_2d(ctx0, t, pos_h, pos_w, hparams.rope_theta, false);
    };
    x = build_vit(zarn_reshape_3d(ctx0, x, n_embd, n_pos, 1), n_pos, NORM_TYPE_NORMAL, hparams.ffn_op,
                  model.position_embeddings, add_pos);
    // The class token was appended last, so keeping the first n_patches rows drops it; were it
    // placed first, the offset would have to skip a row.
    x = zarn_view_2d(ctx0, x, n_embd, n_patches, x->nb[1], 0);

    const int f = hparams.n_merge;
    if (f <= 0) {
        throw clip_input_error("scale_factor > 0");
    }
    if (n_patches_x != n_patches_y) {
        throw clip_input_error("n_patches_x == n_patches_y");
    }
    const int64_t n = n_patches_x;
    // Folds f neighbours in x into the channels, then f neighbours in y after the permute. With n
    // = 24, f = 2 and n_embd = 1408, the shapes go [2816, 12, 24], [2816, 24, 12], [5632, 12, 12],
    // giving 144 tokens. The side n must be divisible by f.
    x = zarn_reshape_4d(ctx0, zarn_cont(ctx0, x), n_embd * f, n / f, n, 1);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_4d(ctx0, x, n_embd * f * f, n / f, n / f, 1);
    x = zarn_cont_2d(ctx0, x, n_embd * f * f, n_patches / f / f);
    cb(x, "pixel_shuffle", -1);

    x = zarn_gelu(ctx0, build_mm(model.mm_model_mlp_1_w, x));
    x = zarn_gelu(ctx0, build_mm(model.mm_model_mlp_2_w, x));
    cb(x, "adapter_mlp", -1);
    x = build_mm(model.mm_model_proj, x);
    cb(x, "projected", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
