// Nemotron V2 VL: leading class tokens without positions, a pixel shuffle and an RMS-normed merger
// with squared ReLU.

#include "models.h"

// Adds the learned positions to the patches, puts the class tokens in front, runs the transformer
// and cuts the class tokens off again before merging. The position table is used at its stored
// size, so it must fit the patch grid.
zarn_cgraph * clip_graph_nemotron_v2_vl::build() {
    if (model.class_embedding == nullptr) {
        throw clip_input_error("model.class_embedding != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int m = hparams.n_merge;
    if (m < 2 || n_patches_x % m != 0 || n_patches_y % m != 0) {
        throw clip_input_error("n_patches_x % n_merge == 0 && n_patches_y % n_merge == 0");
    }
    const int64_t C = model.class_embedding->ne[1];
    zarn_tensor * x = zarn_add(ctx0, build_inp(), model.position_embeddings);
    cb(x, "inp_pos", -1);
    x = zarn_concat(ctx0, zarn_reshape_3d(ctx0, model.class_embedding, n_embd, C, 1), x, 1);
    x = build_vit(x, n_patches + C, NORM_TYPE_NORMAL, hparams.ffn_op, nullptr, nullptr);
    // Skips the first C rows by byte offset. The merge expects exactly the n_patches grid tokens,
    // so leftover class tokens would shift every block.
    x = zarn_cont(ctx0, zarn_view_2d(ctx0, x, n_embd, n_patches, x->nb[1], (size_t) C * x->nb[1]));
    x = build_patch_merge_permute(x, m);
    x = build_norm(x, model.mm_0_w, nullptr, NORM_TYPE_RMS, 1e-6f, -1);
    x = build_ffn(x, model.mm_1_w, nullptr, nullptr, nullptr, model.mm_3_w, nullptr, FFN_OP_RELU_SQR, -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
