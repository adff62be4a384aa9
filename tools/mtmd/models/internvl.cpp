// InternVL: class token after the patches, learned positions, a pixel shuffle and a normed two-layer
// projector; images of a batch run together.

#include "models.h"

// The recorded graph runs patches and a class token through the encoder, drops that token, and
// folds each s x s group of patches into one wider token for the projector. The batch dimension is
// kept throughout, so each image needs its own copy of the class token.
zarn_cgraph * clip_graph_internvl::build() {
    if (model.class_embedding == nullptr) {
        throw clip_input_error("model.class_embedding != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int s = hparams.n_merge;
    if (s <= 0) {
        throw clip_input_error("scale_factor > 0");
    }
    // the shuffle reshapes the grid by s both ways
    if (n_patches_x % s != 0 || n_patches_y % s != 0) {
        throw clip_input_error("n_patches_x % scale_factor == 0 && n_patches_y % scale_factor == 0");
    }
    zarn_tensor * x   = build_inp();
    zarn_tensor * cls = zarn_reshape_3d(ctx0, model.class_embedding, n_embd, 1, 1);
    cls               = zarn_repeat(ctx0, cls, zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, n_embd, 1, n_batch));
    x                 = zarn_concat(ctx0, x, cls, 1);
    // The norm type is chosen from width and depth alone.
    const norm_type nt = n_embd == 3200 && n_layer == 45 ? NORM_TYPE_RMS : NORM_TYPE_NORMAL;
    x = build_vit(x, n_patches + 1, nt, hparams.ffn_op, model.position_embeddings, nullptr);
    // The class token is last, so a view from offset 0 leaves it out. The copy closes the gap it
    // leaves between images, which the reshape needs.
    x = zarn_cont(ctx0, zarn_view_3d(ctx0, x, n_embd, n_patches, n_batch, x->nb[1], x->nb[2], 0));

    // With s = 2 a 32 x 32 grid becomes 16 x 16, so 1024 patches make 256 tokens of 4 * n_embd
    // values.
    x = zarn_reshape_4d(ctx0, x, n_embd * s, n_patches_y / s, n_patches_x, n_batch);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_4d(ctx0, x, n_embd * s * s, n_patches_y / s, n_patches_x / s, n_batch);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_3d(ctx0, x, x->ne[0], x->ne[1] * x->ne[2], n_batch);
    cb(x, "pixel_shuffle", -1);

    x = build_norm(x, model.mm_0_w, model.mm_0_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_3_w, model.mm_3_b, FFN_OP_GELU, -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
