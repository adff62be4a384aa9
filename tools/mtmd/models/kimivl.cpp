// Kimi-VL: learned positions resized to the image, 2-D rotation (column then row), a pixel shuffle,
// a per-patch norm and a two-layer projector.

#include "models.h"

zarn_cgraph * clip_graph_kimivl::build() {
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
    const int s = hparams.n_merge;
    zarn_tensor * m = build_patch_merge_permute(x, s);
    const int64_t D = m->ne[0], N = m->ne[1];
    zarn_tensor * t = zarn_reshape_2d(ctx0, m, n_embd, (int64_t) s * s * N);
    t = zarn_norm(ctx0, t, 1e-5f);
    t = zarn_add(ctx0, zarn_mul(ctx0, t, model.mm_input_norm_w), model.mm_input_norm_b);
    t = zarn_reshape_2d(ctx0, t, D, N);
    cb(t, "proj_inp_normed", -1);
    x = build_ffn(t, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU, -1);
    cb(x, "proj_out", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
