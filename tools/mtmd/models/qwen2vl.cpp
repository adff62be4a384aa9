// Qwen2-VL, Qwen2.5-VL and Qwen3-VL: two-frame patch embedding, patches grouped by 2 x 2 blocks,
// multi-section vision rotation, optional window attention (2.5) or deepstack features (3), and a
// merger of each 2 x 2 block into one token.

#include "models.h"

namespace {

// Names the tensor and flags it as a graph input. The graph holds no values for it, so the name is
// the handle for finding and filling it before the graph runs; a changed string must change there
// too.
zarn_tensor * mark_input(zarn_tensor * t, const char * name) {
    zarn_set_name(t, name);
    zarn_set_input(t);
    return t;
}

} // namespace

// [C, nx, ny] rows in raster order -> [C, nx * ny] with each 2 x 2 block's patches consecutive
zarn_tensor * clip_graph_qwen2vl::group_2x2(zarn_tensor * x, int64_t C) {
    // Callers pass a permuted view, so the data is first copied into memory order, joining
    // horizontal neighbours into rows of 2 * C. Swapping the block column with the row inside the
    // block then puts the lower pair right after the upper one. On a grid 4 wide and 2 high,
    // patches 0..7 come out as 0, 1, 4, 5, 2, 3, 6, 7.
    x = zarn_cont_4d(ctx0, x, 2 * C, n_patches_x / 2, n_patches_y, 1);
    x = zarn_reshape_4d(ctx0, x, 2 * C, n_patches_x / 2, 2, n_patches_y / 2);
    x = zarn_permute(ctx0, x, 0, 2, 1, 3);
    return zarn_cont_3d(ctx0, x, C, n_patches_x * n_patches_y, 1);
}

zarn_tensor * clip_graph_qwen2vl::build_inp_with_temporal_merge() {
    // Both sides must hold an even number of patches, or group_2x2 would be left with half a
    // block. With a patch size of 14, each side has to be a multiple of 28.
    if (img.nx % (patch_size * 2) != 0) {
        throw clip_input_error("img.nx() % (patch_size * 2) == 0");
    }
    if (img.ny % (patch_size * 2) != 0) {
        throw clip_input_error("img.ny() % (patch_size * 2) == 0");
    }
    zarn_tensor * inp = build_inp_raw(3);
    // A still image has one batch entry and is used as both frames; two entries are taken as two
    // consecutive frames.
    zarn_tensor * f0  = inp;
    zarn_tensor * f1  = inp;
    if (n_batch == 2) {
        f0 = zarn_view_3d(ctx0, inp, img.nx, img.ny, 3, inp->nb[1], inp->nb[2], 0);
        // The offset skips the three channel planes of the first frame, which is where the second
        // batch entry starts.
        f1 = zarn_view_3d(ctx0, inp, img.nx, img.ny, 3, inp->nb[1], inp->nb[2], 3 * inp->nb[2]);
    } else if (n_batch != 1) {
        throw clip_input_error("n_batch > 2 is not supported");
    }
    if (model.patch_embeddings_1 == nullptr) {
        throw clip_input_error("model.patch_embeddings_1 != nullptr");
    }
    // One kernel per frame and a sum equal a 3-D convolution of temporal depth 2. Two frames
    // therefore yield one set of patches, and the batch dimension is gone from here on.
    zarn_tensor * a = zarn_conv_2d(ctx0, model.patch_embeddings_0, f0, patch_size, patch_size, 0, 0, 1, 1);
    zarn_tensor * b = zarn_conv_2d(ctx0, model.patch_embeddings_1, f1, patch_size, patch_size, 0, 0, 1, 1);
    return zarn_add(ctx0, a, b);
}

zarn_tensor * clip_graph_qwen2vl::rope(zarn_tensor * t, zarn_tensor * positions) {
    // The head width is split evenly over the four position ids of a patch: a d_head of 80 gives
    // sections of 20. This is why the positions input holds 4 * n_patches values.
    int sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };
    return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                           1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Embeds and groups the patches, optionally reorders the groups by window, runs the pre-norm
// blocks, merges four patches into one token and finally puts the merged tokens back in order. The
// checks come first because this path adds neither a patch bias nor a class token.
zarn_cgraph * clip_graph_qwen2vl::build() {
    if (model.patch_bias != nullptr) {
        throw clip_input_error("model.patch_bias == nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    const norm_type nt       = proj_type == PROJECTOR_TYPE_QWEN25VL_MERGER ? NORM_TYPE_RMS : NORM_TYPE_NORMAL;
    const int       n_wa     = hparams.n_wa_pattern;
    const bool      windowed = n_wa > 0;

    // conv output [nx, ny, C] -> [C, nx, ny] then grouped
    zarn_tensor * x = build_inp_with_temporal_merge();
    x = group_2x2(zarn_permute(ctx0, x, 1, 2, 0, 3), n_embd);
    // Ids are matched to patches by place in the sequence as the blocks see it, so they must
    // follow the 2 x 2 grouping and, with windows on, the window order as well.
    zarn_tensor * positions = mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches), "positions");

    if (model.pre_ln_w != nullptr) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, nt, eps, -1);
    }
    zarn_tensor * window_mask = nullptr;
    if (windowed) {
        // One index per 2 x 2 group, not per patch, so its values run from 0 to n_patches / 4 - 1.
        zarn_tensor * inv = mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4), "inv_window_idx");
        window_mask = mark_input(zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_patches, n_patches), "window_mask");
        // Only this attention type gets the mask in half precision; otherwise it stays F32. The
        // input itself is F32 in both cases, so filling it does not change.
        if (flash_attn_type == 1) {
            window_mask = zarn_cast(ctx0, window_mask, ZARN_TYPE_F16);
        }
        // Four patches are glued into one row before the lookup, so a group moves as a unit and
        // its patches stay consecutive for the merger.
        x = zarn_reshape_2d(ctx0, x, 4 * n_embd, n_patches / 4);
        x = zarn_get_rows(ctx0, x, inv);
        x = zarn_reshape_3d(ctx0, x, n_embd, n_patches, 1);
    }

    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        // Every n_wa-th layer attends over the whole image and the others stay inside the windows.
        // With n_wa = 8, layers 7, 15, 23 and so on are full; with n_wa below 1 every layer is.
        const bool         full  = n_wa < 1 || (il + 1) % n_wa == 0;
        zarn_tensor * cur = build_norm(x, layer.ln_1_w, layer.ln_1_b, nt, eps, il);
        cb(cur, "ln1", il);
        zarn_tensor * Q = nullptr, * K = nullptr, * V = nullptr;
        if (layer.qkv_w != nullptr) {
            zarn_tensor * qkv = build_mm(layer.qkv_w, cur);
            if (layer.qkv_b != nullptr) {
                qkv = zarn_add(ctx0, qkv, layer.qkv_b);
            }
            // A fused projection yields Q, K and V side by side in each row, so they are cut out
            // as views without copying. With n_embd = 1280, d_head = 80 and F32 data, heads are
            // 320 bytes apart, K starts at byte 5120 and V at 10240.
            const size_t es = zarn_row_size(qkv->type, d_head);
            Q = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], 0);
            K = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, n_embd));
            V = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, 2 * n_embd));
        } else {
            if (layer.q_w == nullptr || layer.k_w == nullptr || layer.v_w == nullptr) {
                throw clip_input_error("layer.q_w != nullptr && layer.k_w != nullptr && layer.v_w != nullptr");
            }
            Q = zarn_reshape_3d(ctx0, linear(layer.q_w, layer.q_b, cur), d_head, n_head, n_patches);
            K = zarn_reshape_3d(ctx0, linear(layer.k_w, layer.k_b, cur), d_head, n_head, n_patches);
            V = zarn_reshape_3d(ctx0, linear(layer.v_w, layer.v_b, cur), d_head, n_head, n_patches);
        }
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // Only queries and keys are rotated: position acts through their dot product, and the
        // values stay as they are.
        Q = rope(Q, positions);
        K = rope(K, positions);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, full ? nullptr : window_mask, kq_scale, il);
        cb(cur, "attn_out", il);
        zarn_tensor * x1 = zarn_add(ctx0, cur, x);
        cb(x1, "ffn_inp", il);
        cur = build_norm(x1, layer.ln_2_w, layer.ln_2_b, nt, eps, il);
        cb(cur, "ffn_inp_normed", il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, hparams.ffn_op, il);
        cb(cur, "ffn_out", il);
        x = zarn_add(ctx0, x1, cur);
        cb(x, "layer_out", il);
    }
    if (model.post_ln_w != nullptr) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, nt, eps, n_layer);
    }
    // This reshape merges only because the four patches of a block are consecutive; any reordering
    // of single patches before it would mix blocks.
    x = zarn_reshape_3d(ctx0, x, 4 * n_embd, n_patches / 4, 1);
    zarn_tensor * y = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_OP_GELU, -1);
    if (windowed) {
        // Must be the inverse permutation of inv_window_idx. The merger treats each token on its
        // own, so the order can be restored after it, on a quarter of the rows.
        zarn_tensor * idx = mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches / 4), "window_idx");
        y = zarn_reshape_2d(ctx0, y, y->ne[0], n_patches / 4);
        y = zarn_get_rows(ctx0, y, idx);
        y = zarn_reshape_3d(ctx0, y, y->ne[0], n_patches / 4, 1);
    }
    zarn_build_forward_expand(gf, y);
    return gf;
}

// Same flow as the Qwen2-VL build without windows, plus a patch bias, learned positions added
// before the blocks, and extra features taken from some layers that widen the final tokens.
zarn_cgraph * clip_graph_qwen3vl::build() {
    if (model.patch_bias == nullptr) {
        throw clip_input_error("model.patch_bias != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    const norm_type nt = NORM_TYPE_NORMAL;
    zarn_tensor *   x  = build_inp_with_temporal_merge();
    x = group_2x2(zarn_permute(ctx0, x, 1, 2, 0, 3), n_embd);
    // Added after the permute because the channel is now the first dimension, so a bias of n_embd
    // values broadcasts over all patches.
    x = zarn_add(ctx0, x, model.patch_bias);
    cb(x, "patch_bias", -1);
    // [C, nx * ny] raster rows, grouped like the patches
    zarn_tensor * p = resize_position_embeddings(ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ALIGN_CORNERS);
    // The table comes in raster order, so it needs the same regrouping as the patches; otherwise
    // each patch would get another patch's position.
    p = group_2x2(zarn_reshape_3d(ctx0, p, n_embd, n_patches_x, n_patches_y), n_embd);
    x = zarn_add(ctx0, x, p);
    cb(x, "inp_pos_emb", -1);
    zarn_tensor * positions = mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches), "positions");
    if (model.pre_ln_w != nullptr) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, nt, eps, -1);
    }
    // Patches per merged deepstack token: n_merge = 2 gives 4, and an unset value below 1 falls
    // back to 4 too.
    const int64_t m = hparams.n_merge < 1 ? 4 : (int64_t) hparams.n_merge * hparams.n_merge;
    if (n_patches % m != 0) {
        throw clip_input_error("n_patches % merge_factor == 0");
    }
    zarn_tensor * deepstack = nullptr;
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        if (layer.qkv_w == nullptr) {
            throw clip_input_error("layer.qkv_w != nullptr");
        }
        zarn_tensor * cur = build_norm(x, layer.ln_1_w, layer.ln_1_b, nt, eps, il);
        cb(cur, "ln1", il);
        zarn_tensor * qkv = build_mm(layer.qkv_w, cur);
        if (layer.qkv_b != nullptr) {
            qkv = zarn_add(ctx0, qkv, layer.qkv_b);
        }
        const size_t  es = zarn_row_size(qkv->type, d_head);
        zarn_tensor * Q  = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], 0);
        zarn_tensor * K  = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, n_embd));
        zarn_tensor * V  = zarn_view_3d(ctx0, qkv, d_head, n_head, n_patches, es, qkv->nb[1], zarn_row_size(qkv->type, 2 * n_embd));
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        Q = rope(Q, positions);
        K = rope(K, positions);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        zarn_tensor * x1 = zarn_add(ctx0, cur, x);
        cb(x1, "ffn_inp", il);
        cur = build_norm(x1, layer.ln_2_w, layer.ln_2_b, nt, eps, il);
        cb(cur, "ffn_inp_normed", il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, hparams.ffn_op, il);
        cb(cur, "ffn_out", il);
        x = zarn_add(ctx0, x1, cur);
        cb(x, "layer_out", il);
        // Layers carrying these weights branch off their output through a merger of their own. The
        // branch does not feed back into x, so the next layer sees the plain output.
        if (layer.deepstack_fc1_w != nullptr) {
            zarn_tensor * d = zarn_reshape_3d(ctx0, x, n_embd * m, n_patches / m, 1);
            d = build_norm(d, layer.deepstack_norm_w, layer.deepstack_norm_b, nt, eps, il);
            d = build_ffn(d, layer.deepstack_fc1_w, layer.deepstack_fc1_b, nullptr, nullptr, layer.deepstack_fc2_w,
                          layer.deepstack_fc2_b, FFN_OP_GELU, il);
            // Features are joined along the channel dimension in layer order, so the token count
            // stays the same while the width grows with each such layer.
            deepstack = deepstack == nullptr ? d : zarn_concat(ctx0, deepstack, d, 0);
        }
    }
    if (model.post_ln_w != nullptr) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, nt, eps, n_layer);
    }
    x = zarn_reshape_3d(ctx0, x, 4 * n_embd, n_patches / 4, 1);
    zarn_tensor * y = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_OP_GELU, -1);
    if (deepstack != nullptr) {
        // The main embedding comes first in each token, followed by the deepstack parts. Both
        // sides need the same number of tokens, n_patches / 4, which holds for m = 4.
        y = zarn_concat(ctx0, y, deepstack, 0);
    }
    zarn_build_forward_expand(gf, y);
    return gf;
}
