// Kimi-VL and Kimi-K2.5: learned positions resized to the image (a 3-D table, bicubic, for K2.5), 2-D rotation (column then row), a pixel shuffle,
// a per-patch norm and a two-layer projector.

#include "models.h"

// Builds the vision graph for two encoders that share build_kimi and differ in one flag. With
// false, the stored table goes through the common resize and is handed to build_vit; with true,
// resize_position_embeddings_3d prepares it and it is summed into the patches beforehand. Both
// routes use the same rotation callback, merge and projector. The pos_h and pos_w inputs need one
// value per patch before the graph runs.
zarn_cgraph * clip_graph_kimivl::build() {
    return build_kimi(false);
}

zarn_cgraph * clip_graph_kimik25::build() {
    return build_kimi(true);
}

// the stored [n_embd, width, height] table on the current patch grid, as [n_embd, w * h]
zarn_tensor * clip_graph_kimik25::resize_position_embeddings_3d(uint32_t mode) {
    zarn_tensor * pos = model.position_embeddings;
    if (pos == nullptr) {
        throw clip_input_error("pos_embd");
    }
    if (pos->ne[0] != n_embd) {
        throw clip_input_error("stored_c == n_embd");
    }
    const int64_t w = img.nx / patch_size, h = img.ny / patch_size;
    if (pos->ne[2] == h && pos->ne[1] == w) {
        return zarn_cont_2d(ctx0, pos, n_embd, w * h);
    }
    // Interpolation works on the first two dimensions, so width and height must lead while n_embd
    // waits in the third. A 64 x 64 table for a grid 32 wide and 48 high becomes [48, 32, n_embd],
    // and the same swap then restores [n_embd, 32, 48].
    pos = zarn_permute(ctx0, pos, 2, 1, 0, 3);
    pos = zarn_interpolate(ctx0, pos, h, w, n_embd, 1, mode);
    pos = zarn_permute(ctx0, pos, 2, 1, 0, 3);
    return zarn_cont_2d(ctx0, pos, n_embd, w * h);
}

zarn_cgraph * clip_graph_kimivl::build_kimi(bool table_3d) {
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    zarn_tensor * pos_h = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_h, "pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_w, "pos_w");
    zarn_set_input(pos_w);
    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        return build_rope_2d(ctx0, t, pos_w, pos_h, hparams.rope_theta, false);
    };
    zarn_tensor * x = nullptr;
    if (table_3d) {
        // The downcast is valid only on a clip_graph_kimik25 object, so true may be passed from
        // that class alone.
        zarn_tensor * inp = zarn_add(ctx0, build_inp(),
                                     static_cast<clip_graph_kimik25 *>(this)->resize_position_embeddings_3d(ZARN_SCALE_MODE_BICUBIC));
        x = build_vit(inp, n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, nullptr, add_pos);
    } else {
        zarn_tensor * p = resize_position_embeddings(ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS);
        x = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, p, add_pos);
    }
    cb(x, "vit_out", -1);
    const int s = hparams.n_merge;
    zarn_tensor * m = build_patch_merge_permute(x, s);
    const int64_t D = m->ne[0], N = m->ne[1];
    // Splits each merged row into its s * s patches so that the norm sees n_embd values at a time,
    // not the joined row. With s = 2 and N = 256 this gives 1024 rows, joined again before the
    // projector.
    zarn_tensor * t = zarn_reshape_2d(ctx0, m, n_embd, (int64_t) s * s * N);
    t = zarn_norm(ctx0, t, table_3d ? eps : 1e-5f);
    t = zarn_add(ctx0, zarn_mul(ctx0, t, model.mm_input_norm_w), model.mm_input_norm_b);
    t = zarn_reshape_2d(ctx0, t, D, N);
    cb(t, "proj_inp_normed", -1);
    x = build_ffn(t, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU, -1);
    cb(x, "proj_out", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
