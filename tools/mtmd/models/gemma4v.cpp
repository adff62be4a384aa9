// Gemma 4 vision: inputs mapped to [-1, 1], a patch convolution, column and row position tables, an
// RMS-norm encoder whose heads turn by the column in one half and the row in the other, average
// pooling of n_merge x n_merge patches, optional standardisation and a clamped input projection.

#include "models.h"

#include <cmath>

// The two methods record a vision graph: build lays out the patches, runs the encoder and pools,
// and its final projection goes through build_mm. That method looks the weight up by tensor name
// in clamp_info_map and, if it finds an entry, limits the values both before and after the
// product. A weight without an entry gets a plain matrix product. The column and row indices are
// named inputs that serve twice, for the table lookups and for the rotation inside each attention
// layer.
zarn_tensor * clip_graph_gemma4v::build_mm(zarn_tensor * w, zarn_tensor * x) {
    auto it = model.clamp_info_map.find(w->name);
    if (it == model.clamp_info_map.end()) {
        return zarn_mul_mat(ctx0, w, x);
    }
    const clip_model::clamp_info & c = it->second;
    x = zarn_clamp(ctx0, x, c.input_min, c.input_max);
    zarn_tensor * y = zarn_mul_mat(ctx0, w, x);
    return zarn_clamp(ctx0, y, c.output_min, c.output_max);
}

zarn_cgraph * clip_graph_gemma4v::build() {
    if (model.patch_embeddings_0 == nullptr) {
        throw clip_input_error("model.patch_embeddings_0 != nullptr");
    }
    zarn_tensor * raw = build_inp_raw(3);
    // Computes 2 * v - 1, so 0 becomes -1, 0.5 becomes 0 and 1 stays 1.
    zarn_tensor * s   = zarn_scale_bias(ctx0, raw, 2.0f, -1.0f);
    zarn_set_name(s, "inp_raw_scaled");
    zarn_tensor * x = zarn_conv_2d(ctx0, model.patch_embeddings_0, s, patch_size, patch_size, 0, 0, 1, 1);
    // The convolution leaves the grid in the first two dimensions. Flattening them gives patch
    // (col, row) the index row * n_patches_x + col, the order pos_x and pos_y have to follow; the
    // transpose then puts the n_embd values of a patch together.
    x = zarn_reshape_3d(ctx0, x, n_patches, n_embd, n_batch);
    x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
    zarn_set_name(x, "inp");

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
    if (table->ne[0] != n_embd || n_patches_x > R || n_patches_y > R || zarn_nelements(table) < 2 * R * n_embd) {
        throw clip_input_error("n_patches_x <= pos_rows && n_patches_y <= pos_rows");
    }
    zarn_tensor * tx = zarn_view_2d(ctx0, table, n_embd, R, table->nb[1], 0);
    zarn_tensor * ty = zarn_view_2d(ctx0, table, n_embd, R, table->nb[1], (size_t) R * table->nb[1]);
    x = zarn_add(ctx0, x, zarn_get_rows(ctx0, tx, pos_x));
    x = zarn_add(ctx0, x, zarn_get_rows(ctx0, ty, pos_y));
    cb(x, "pos_embd", -1);

    // kq_scale is a member and not an argument of build_vit, so it is set before that call; 1.0
    // leaves the query-key products unscaled.
    kq_scale = 1.0f;
    const float theta = hparams.rope_theta;
    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        // With 64 values per head h is 32: values 0 to 31 turn by pos_x and 32 to 63 by pos_y.
        // Both views keep the strides of t, and the concat restores the full head width.
        const int64_t h     = t->ne[0] / 2;
        zarn_tensor * first = zarn_view_4d(ctx0, t, h, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], 0);
        zarn_tensor * second = zarn_view_4d(ctx0, t, h, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                            (size_t) h * zarn_element_size(t));
        first  = zarn_rope_ext(ctx0, first, pos_x, nullptr, (int) h, ZARN_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                               0.0f, 0.0f);
        second = zarn_rope_ext(ctx0, second, pos_y, nullptr, (int) h, ZARN_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f,
                               0.0f, 0.0f);
        return zarn_concat(ctx0, first, second, 0);
    };
    x = build_vit(x, n_patches, NORM_TYPE_RMS, hparams.ffn_op, nullptr, add_pos);

    const int k = hparams.n_merge;
    if (k <= 0) {
        throw clip_input_error("kernel_size > 0");
    }
    // a kernel that does not divide the grid drops patches the token count still counts
    if (n_patches_x % k != 0 || n_patches_y % k != 0) {
        throw clip_input_error("n_patches_x % kernel_size == 0 && n_patches_y % kernel_size == 0");
    }
    x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
    // Pooling works on the first two dimensions, so the grid goes there and n_embd takes the place
    // of the channels. With k = 3 a 48 x 48 grid becomes 16 x 16, or 256 tokens.
    x = zarn_reshape_4d(ctx0, x, n_patches_x, n_patches_y, n_embd, n_batch);
    x = zarn_pool_2d(ctx0, x, ZARN_OP_POOL_AVG, k, k, k, k, 0, 0);
    x = zarn_reshape_3d(ctx0, x, (int64_t) (n_patches_x / k) * (n_patches_y / k), n_embd, n_batch);
    x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
    // This factor matters to the standardisation below, since std_bias is subtracted from the
    // scaled values. Without that step the RMS norm divides a common factor out again, apart from
    // the effect of eps.
    x = zarn_scale(ctx0, x, std::sqrt((float) n_embd));
    cb(x, "pooled", -1);
    if (model.std_bias != nullptr && model.std_scale != nullptr) {
        x = zarn_mul(ctx0, zarn_sub(ctx0, x, model.std_bias), model.std_scale);
        cb(x, "std_scaled", -1);
    }
    x = zarn_rms_norm(ctx0, x, eps);
    x = build_mm(model.mm_input_proj_w, x);
    cb(x, "projected", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
