// Gemma 4 patch embedder without transformer blocks: normed patch rows, a projection, two position
// tables (column and row) and a final RMS-normed projection into the text model.

#include "models.h"

// Nothing is computed here: the method records operations into a graph, expands the last tensor
// into gf and returns it. The raw image becomes one row of values per patch, which is normed,
// projected to n_embd and normed again before two position lookups are added. The indices pos_x
// and pos_y are only declared as named inputs, so their values must be set before the graph runs.
zarn_cgraph * clip_graph_gemma4uv::build() {
    zarn_tensor * raw    = build_inp_raw(3);
    zarn_tensor * kernel = zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, patch_size, patch_size, raw->ne[2]);
    // The kernel tensor is never filled, as im2col takes only the window shape from it. The stride
    // equals patch_size, so patches do not overlap; a patch_size of 16 with 3 channels gives rows
    // of 768 values.
    zarn_tensor * x      = zarn_im2col(ctx0, kernel, raw, patch_size, patch_size, 0, 0, 1, 1, true, raw->type);
    x = zarn_reshape_2d(ctx0, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
    x = build_norm(x, model.patch_norm_1_w, model.patch_norm_1_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = zarn_mul_mat(ctx0, zarn_reshape_2d(ctx0, model.patch_embeddings_0, x->ne[0], n_embd), x);
    if (model.patch_bias != nullptr) {
        x = zarn_add(ctx0, x, model.patch_bias);
    }
    x = build_norm(x, model.patch_norm_2_w, model.patch_norm_2_b, NORM_TYPE_NORMAL, 1e-5f, -1);

    zarn_tensor * pos_x = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_x, "pos_x");
    zarn_set_input(pos_x);
    zarn_tensor * pos_y = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
    zarn_set_name(pos_y, "pos_y");
    zarn_set_input(pos_y);
    zarn_tensor * table = model.position_embeddings;
    if (table == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int64_t R = table->ne[1];
    // a grid wider or taller than a table would read past it
    if (n_patches_x > R || n_patches_y > R || zarn_nelements(table) < 2 * R * n_embd) {
        throw clip_input_error("n_patches_x <= pos_rows && n_patches_y <= pos_rows");
    }
    zarn_tensor * tx = zarn_view_2d(ctx0, table, n_embd, R, table->nb[1], 0);
    // The row table follows the column table in the same tensor, so its view starts R rows further
    // on.
    zarn_tensor * ty = zarn_view_2d(ctx0, table, n_embd, R, table->nb[1], (size_t) R * table->nb[1]);
    x = zarn_add(ctx0, x, zarn_get_rows(ctx0, tx, pos_x));
    x = zarn_add(ctx0, x, zarn_get_rows(ctx0, ty, pos_y));
    cb(x, "pos_embd", -1);
    x = build_norm(x, model.patch_norm_3_w, model.patch_norm_3_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = zarn_rms_norm(ctx0, x, eps);
    x = build_mm(model.mm_input_proj_w, x);
    cb(x, "projected", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
