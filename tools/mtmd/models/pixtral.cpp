// Pixtral and LightOnOCR: RMS-normed encoder with 2-D rotary positions, an optional patch merger and,
// for pixtral, a break token after every row of merged patches but the last.

#include "models.h"

// Encodes the patches with row and column rotation, optionally merges m x m blocks into one token,
// projects them and optionally adds row breaks. Without a merger the break step needs m = 1, since
// it counts rows and columns after merging.
zarn_cgraph * clip_graph_pixtral::build() {
    const int     m     = hparams.n_merge;
    zarn_tensor * pos_h = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_h, "pos_h");
    zarn_set_input(pos_h);
    zarn_tensor * pos_w = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_w, "pos_w");
    zarn_set_input(pos_w);

    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        return build_rope_2d(ctx0, t, pos_h, pos_w, hparams.rope_theta, true);
    };
    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_RMS, hparams.ffn_op, nullptr, add_pos);
    x               = zarn_reshape_2d(ctx0, x, n_embd, n_patches);

    if (model.mm_patch_merger_w != nullptr) {
        if (m <= 0) {
            throw clip_input_error("hparams.n_merge > 0");
        }
        x = zarn_mul(ctx0, zarn_rms_norm(ctx0, x, eps), model.mm_input_norm_w);
        x = zarn_reshape_3d(ctx0, x, n_embd, n_patches_x, n_patches_y);
        x = zarn_cont(ctx0, zarn_permute(ctx0, x, 2, 0, 1, 3));
        // Only the shape of this tensor matters: im2col reads the m x m window from it, and its
        // data is never set. Each output column stacks one block's patches, m * m * n_embd values.
        zarn_tensor * kernel = zarn_new_tensor_3d(ctx0, x->type, m, m, x->ne[2]);
        x = zarn_im2col(ctx0, kernel, x, m, m, 0, 0, 1, 1, true, x->type);
        x = zarn_reshape_2d(ctx0, x, x->ne[0], x->ne[1] * x->ne[2]);
        x = build_mm(model.mm_patch_merger_w, x);
    }
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU, -1);

    if (model.token_embd_img_break != nullptr) {
        const int64_t cols  = n_patches_x / m;
        const int64_t rows  = n_patches_y / m;
        const int64_t width = x->ne[0];
        x = zarn_reshape_3d(ctx0, x, width, cols, rows);
        // Scaling one column by zero gives a [width, 1, rows] tensor of zeros, so that adding the
        // break token repeats it for every row.
        zarn_tensor * brk = zarn_scale(ctx0, zarn_cont(ctx0, zarn_view_3d(ctx0, x, width, 1, rows, x->nb[1], x->nb[2], 0)), 0.0f);
        brk = zarn_add(ctx0, brk, model.token_embd_img_break);
        x   = zarn_concat(ctx0, x, brk, 1);
        // The last break is the final token, so a shorter view drops it: 2 rows of 3 columns give
        // 2 * 4 - 1 = 7 tokens.
        x   = zarn_view_2d(ctx0, x, width, rows * (cols + 1) - 1, x->nb[1], 0);
    }
    zarn_build_forward_expand(gf, x);
    return gf;
}
