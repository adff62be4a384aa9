// MiMo-VL: two patch kernels on one image in 2 x 2 block order, grouped key/value heads from a fused
// projection, layers that attend fully, inside a band of neighbours with sinks, or in column-major
// block order, and a 2 x 2 merger; every product accumulates in f32.

#include "models.h"

#include <cmath>

namespace {

// Encodes an image with layers that see the patches in row order or in column order, then merges
// each unit of patches into one token. The build method tracks the order that the tokens are in
// and moves them only when the next layer wants the other one. Positions, the column index and the
// window mask are inputs marked through this helper, which returns its tensor so that creation and
// marking fit in one expression. They must be filled under these names before the graph runs.
zarn_tensor * mimovl_mark_input(zarn_tensor * t, const char * name) {
    zarn_set_name(t, name);
    zarn_set_input(t);
    return t;
}

} // namespace

zarn_tensor * clip_graph_mimovl::build_mm(zarn_tensor * w, zarn_tensor * x) {
    zarn_tensor * r = zarn_mul_mat(ctx0, w, x);
    zarn_mul_mat_set_prec(r, ZARN_PREC_F32);
    return r;
}

zarn_cgraph * clip_graph_mimovl::build() {
    if (model.patch_embeddings_0 == nullptr) {
        throw clip_input_error("model.patch_embeddings_0 != nullptr");
    }
    if (model.patch_embeddings_1 == nullptr) {
        throw clip_input_error("model.patch_embeddings_1 != nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    const int n_kv = hparams.n_head_kv;
    if (n_kv <= 0) {
        throw clip_input_error("hparams.n_head_kv > 0");
    }
    if (n_head % n_kv != 0) {
        throw clip_input_error("n_head % hparams.n_head_kv == 0");
    }
    if ((int) hparams.wa_pattern_mode.size() != n_layer) {
        throw clip_input_error("(int) hparams.wa_pattern_mode.size() == n_layer");
    }
    // A merge factor below 1 counts as the usual 2 x 2, giving units of 4 patches.
    const int64_t u       = hparams.n_merge < 1 ? 4 : (int64_t) hparams.n_merge * hparams.n_merge;
    const int64_t n_units = n_patches / u;
    if (n_units * u != n_patches) {
        throw clip_input_error("n_units * merge_unit == n_pos");
    }
    if (n_layer < 1 || model.layers[0].qkv_w == nullptr) {
        throw clip_input_error("model.layers[0].qkv_w != nullptr");
    }
    const int64_t qkv_rows = model.layers[0].qkv_w->ne[1];
    // The fused projection holds n_head query heads and n_kv heads each for keys and values, which
    // fixes the head size. With 32 and 8 heads, 3072 rows give 3072 / 48 = 64. Below 4, the rotary
    // sections of hd / 4 would be empty.
    const int64_t hd       = qkv_rows / (n_head + 2 * n_kv);
    if (hd * (n_head + 2 * n_kv) != qkv_rows || hd < 4) {
        throw clip_input_error("head_dim * (n_head + 2 * n_kv_head) == qkv_rows");
    }
    // Both sides must hold an even number of patches, or the 2 x 2 blocks below would not cover
    // the grid.
    if (img.nx % (patch_size * 2) != 0) {
        throw clip_input_error("img.nx() % (patch_size * 2) == 0");
    }
    if (img.ny % (patch_size * 2) != 0) {
        throw clip_input_error("img.ny() % (patch_size * 2) == 0");
    }

    zarn_tensor * raw = build_inp_raw(3);
    // Both kernels read the same raw image at the same stride, so their maps have equal shape and
    // can be summed.
    zarn_tensor * x   = zarn_add(ctx0, zarn_conv_2d(ctx0, model.patch_embeddings_0, raw, patch_size, patch_size, 0, 0, 1, 1),
                                 zarn_conv_2d(ctx0, model.patch_embeddings_1, raw, patch_size, patch_size, 0, 0, 1, 1));
    // [nx, ny, C] -> [C, nx, ny] -> each 2 x 2 block's patches consecutive
    x = zarn_permute(ctx0, x, 1, 2, 0, 3);
    // Joins horizontal pairs into one entry, then swaps the pair index with the row inside the
    // block, so that a block's upper and lower pairs become neighbours. On a grid 4 wide the order
    // begins 0, 1, 4, 5, 2, 3, 6, 7.
    x = zarn_cont_4d(ctx0, x, 2 * n_embd, n_patches_x / 2, n_patches_y, 1);
    x = zarn_reshape_4d(ctx0, x, 2 * n_embd, n_patches_x / 2, 2, n_patches_y / 2);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    x = zarn_cont_3d(ctx0, x, n_embd, n_patches, 1);
    cb(x, "patch_embed", -1);

    // The rotation takes four position values per patch, one for each entry of sections, even
    // though the last two sections are empty.
    zarn_tensor * pos_row = mimovl_mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches), "mimovl_positions_row");
    zarn_tensor * pos_col = mimovl_mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches), "mimovl_positions_col");
    zarn_tensor * idx_col = mimovl_mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_F32, n_units), "mimovl_idx_col");
    zarn_tensor * mask = mimovl_mark_input(zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_patches, n_patches), "mimovl_window_mask");
    if (flash_attn_type == 1) {
        mask = zarn_cast(ctx0, mask, ZARN_TYPE_F16);
    }
    zarn_tensor * to_col = zarn_cast(ctx0, idx_col, ZARN_TYPE_I32);
    // Sorting a permutation yields its inverse, so one input serves both directions. For 3 x 2
    // units the column order 0, 3, 1, 4, 2, 5 gives 0, 2, 4, 1, 3, 5, which leads back to row
    // order.
    zarn_tensor * to_row = zarn_argsort(ctx0, idx_col, ZARN_SORT_ORDER_ASC);

    auto reorder = [&](zarn_tensor * t, zarn_tensor * idx, const char * name) {
        // Moves whole units as single rows, so patches of one unit stay together and keep their
        // order.
        t = zarn_reshape_2d(ctx0, t, u * n_embd, n_units);
        t = zarn_get_rows(ctx0, t, idx);
        t = zarn_reshape_3d(ctx0, t, n_embd, n_patches, 1);
        cb(t, name, -1);
        return t;
    };
    // two sections of a quarter head each: rows, then columns
    int           sections[4] = { (int) (hd / 4), (int) (hd / 4), 0, 0 };
    // Derived from the head size found above, which need not equal n_embd / n_head.
    const float   scale       = 1.0f / std::sqrt((float) hd);
    auto rope = [&](zarn_tensor * t, zarn_tensor * pos) {
        return zarn_rope_multi(ctx0, t, pos, nullptr, (int) (hd / 2), sections, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                               1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };

    int prev = -1;
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        const int          mode  = hparams.wa_pattern_mode[il];
        // Tokens move only where the order changes. Modes 0, 1, 1, 0 cause one move before the
        // second layer and one before the fourth, and the two column layers share the order.
        if (mode == 1 && prev != 1) {
            x = reorder(x, to_col, "reorder_to_col");
        } else if (mode != 1 && prev == 1) {
            x = reorder(x, to_row, "reorder_to_row");
        }
        prev = mode;
        // The view offsets below are computed from layer 0's head size, so a layer of another
        // width would be cut at the wrong places.
        if (layer.qkv_w == nullptr || layer.qkv_w->ne[1] != qkv_rows) {
            throw clip_input_error("model.layers[il].qkv_w has the shape of layer 0's");
        }
        zarn_tensor * cur = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_RMS, eps, il);
        cb(cur, "ln1", il);
        zarn_tensor * qkv = build_mm(layer.qkv_w, cur);
        if (layer.qkv_b != nullptr) {
            qkv = zarn_add(ctx0, qkv, layer.qkv_b);
        }
        const size_t  es = zarn_row_size(qkv->type, hd);
        // Views into one product, with queries first, then keys, then values. With 32 and 8 heads
        // of 64, they start at elements 0, 2048 and 2560 of each row.
        zarn_tensor * Q  = zarn_view_3d(ctx0, qkv, hd, n_head, n_patches, es, qkv->nb[1], 0);
        zarn_tensor * K  = zarn_view_3d(ctx0, qkv, hd, n_kv, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, n_head * hd));
        zarn_tensor * V  = zarn_view_3d(ctx0, qkv, hd, n_kv, n_patches, es, qkv->nb[1],
                                        zarn_row_size(qkv->type, (n_head + n_kv) * hd));
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // Positions must follow the current token order, so the column layers use the set arranged
        // to match.
        Q = rope(Q, mode == 1 ? pos_col : pos_row);
        K = rope(K, mode == 1 ? pos_col : pos_row);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        zarn_tensor * layer_mask = nullptr;
        zarn_tensor * sinks      = nullptr;
        // Mode -1 attends without a mask or sinks. The other modes share one mask over sequence
        // places, so the same band covers row neighbours or column neighbours depending on the
        // current order.
        if (mode != -1) {
            if (layer.attn_sinks == nullptr) {
                throw clip_input_error("layer.attn_sinks != nullptr");
            }
            layer_mask = mask;
            sinks      = layer.attn_sinks;
        }
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, layer_mask, scale, il, sinks);
        cb(cur, "attn_out", il);
        zarn_tensor * x1 = zarn_add(ctx0, cur, x);
        cb(x1, "ffn_inp", il);
        cur = build_norm(x1, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_RMS, eps, il);
        cb(cur, "ffn_inp_normed", il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, hparams.ffn_op, il);
        cb(cur, "ffn_out", il);
        x = zarn_add(ctx0, x1, cur);
        cb(x, "layer_out", il);
    }
    // If the last layer worked in column order, the tokens go back to row order here, so the
    // output order does not depend on the layer pattern.
    if (prev == 1) {
        x = reorder(x, to_row, "reorder_to_row_final");
    }
    x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, 1e-6f, n_layer);
    cb(x, "post_ln", -1);
    // Since a unit's patches are consecutive, a reshape alone joins them into one row for the
    // merger.
    x = zarn_reshape_3d(ctx0, x, n_embd * u, n_units, 1);
    zarn_tensor * y = build_ffn(x, model.mm_0_w, nullptr, nullptr, nullptr, model.mm_1_w, nullptr, FFN_OP_GELU, -1);
    cb(y, "vit_out", -1);
    zarn_build_forward_expand(gf, y);
    return gf;
}
