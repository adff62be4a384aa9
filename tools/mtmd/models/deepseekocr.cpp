// DeepSeek-OCR: a SAM encoder (windowed and global blocks with decomposed relative positions, then a
// convolutional neck that quarters the grid) feeding a CLIP transformer; both feature sets per token
// are projected and laid out in rows ending in a newline. DeepSeek-OCR 2 appends learned queries to the
// SAM features and keeps the outputs of a causal-query decoder at the query positions.

#include "models.h"

#include <cmath>

namespace {

// Builds the compute graphs that turn page pixels into language-model tokens for two related
// encoders. Both build() methods start with build_sam, which calls get_rel_pos in every block for
// its position biases and returns a [D, D, E, B] map. The first then treats that map as patch
// embeddings, runs a second transformer and joins both results. The second appends queries and
// keeps just their outputs. Nothing is computed here: the named input tensors must be filled
// before the graph runs, and a shape that breaks an assumption throws clip_input_error.
zarn_tensor * dsocr_mark_input(zarn_tensor * t, const char * name) {
    zarn_set_name(t, name);
    zarn_set_input(t);
    return t;
}

// layer norm over the channels of a [W, H, C, B] map
zarn_tensor * norm_2d(zarn_context * ctx, zarn_tensor * x, zarn_tensor * w, zarn_tensor * b, float eps) {
    // The norm works along dimension 0, so the channels move there first; w and b then broadcast
    // over all positions.
    x = zarn_cont(ctx, zarn_permute(ctx, x, 1, 2, 0, 3)); // [C, W, H, B]
    x = zarn_norm(ctx, x, eps);
    x = zarn_add(ctx, zarn_mul(ctx, x, w), b);
    return zarn_cont(ctx, zarn_permute(ctx, x, 2, 0, 1, 3));
}

// The list is fixed and does not depend on the layer count, so a block after 11 would be windowed.
bool is_global_block(int i) {
    return i == 2 || i == 5 || i == 8 || i == 11;
}

} // namespace

// Looks up one learned vector for each (key, query) pair along one axis. The result is [channels,
// k_size, q_size], which lets a matrix product with a query give one bias per key position.
zarn_tensor * clip_graph_deepseekocr::get_rel_pos(zarn_tensor * table, zarn_tensor * indices, int q_size, int k_size) {
    if (indices == nullptr) {
        throw clip_input_error("indices != nullptr");
    }
    if (indices->type != ZARN_TYPE_I32) {
        throw clip_input_error("indices->type == ZARN_TYPE_I32");
    }
    if (indices->ne[0] != k_size) {
        throw clip_input_error("indices->ne[0] == k_size");
    }
    if (indices->ne[1] != q_size) {
        throw clip_input_error("indices->ne[1] == q_size");
    }
    // Offsets between two positions on an axis of length n run from -(n - 1) to n - 1, so 14
    // positions need 27 rows. A table stored for another length is resized to that count, and the
    // indices must lie within it.
    const int64_t rows = 2 * std::max(q_size, k_size) - 1;
    if (table->ne[1] != rows) {
        table = zarn_interpolate(ctx0, table, table->ne[0], rows, 1, 1, ZARN_SCALE_MODE_BILINEAR);
    }
    zarn_tensor * r = zarn_get_rows(ctx0, table, zarn_reshape_1d(ctx0, indices, (int64_t) k_size * q_size));
    return zarn_reshape_3d(ctx0, r, table->ne[0], k_size, q_size);
}

// Takes pixels as [W, H, 3, B] and runs the B tiles together. Tiles never attend to each other:
// windows stay inside a tile and global blocks keep B as the batch dimension.
zarn_tensor * clip_graph_deepseekocr::build_sam(zarn_tensor * inp) {
    const int64_t C = hparams.sam_n_embd, heads = hparams.sam_n_head, hd = C / heads, ws = hparams.attn_window_size;
    const int64_t B = inp->ne[3];
    zarn_tensor * kw = model.sam_patch_embd_w;
    // The stride equals the kernel size and there is no padding, so patches do not overlap.
    zarn_tensor * x  = zarn_conv_2d(ctx0, kw, inp, (int) kw->ne[0], (int) kw->ne[1], 0, 0, 1, 1);
    x = zarn_add(ctx0, x, zarn_reshape_3d(ctx0, model.sam_patch_embd_b, 1, 1, C));
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 1, 2, 0, 3)); // [C, W, H, B]
    const int64_t W = x->ne[1], H = x->ne[2];
    // One index tensor of size W x W serves both axes in global blocks, which works just for a
    // square grid.
    if (W != H) {
        throw clip_input_error("SAM: the patch grid is square");
    }
    zarn_tensor * pos = model.sam_pos_embd;
    if (pos->ne[0] != C) {
        throw clip_input_error("SAM: the position grid has the SAM width");
    }
    if (pos->ne[1] != W || pos->ne[2] != H) {
        // Interpolation resizes the first two dimensions, so the channels go last for the resize
        // and come back to the front afterwards.
        pos = zarn_cont(ctx0, zarn_permute(ctx0, pos, 2, 0, 1, 3)); // [S, S, C]
        pos = zarn_interpolate(ctx0, pos, W, H, C, 1, ZARN_SCALE_MODE_BICUBIC);
        pos = zarn_cont(ctx0, zarn_permute(ctx0, pos, 1, 2, 0, 3));
    }
    x = zarn_add(ctx0, x, pos);

    // Both index tensors are created once and shared by all layers, so each needs filling a single
    // time.
    zarn_tensor * idx_local  = dsocr_mark_input(zarn_new_tensor_2d(ctx0, ZARN_TYPE_I32, ws, ws), "rel_pos_indices_local");
    zarn_tensor * idx_global = dsocr_mark_input(zarn_new_tensor_2d(ctx0, ZARN_TYPE_I32, W, W), "rel_pos_indices_global");
    for (int il = 0; il < hparams.sam_n_layer; il++) {
        const clip_layer & layer  = model.sam_layers[(size_t) il];
        const bool         global = is_global_block(il);
        zarn_tensor *      cur    = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, 1e-6f, il);
        int64_t            w = W, h = H, nb = B;
        // windows of each tile: the tiles padded to whole windows and stacked into one tall map
        const int64_t Wp = (W + ws - 1) / ws * ws, Hp = (H + ws - 1) / ws * ws;
        if (!global) {
            // With a grid of 64 and a window of 14, Wp and Hp become 70, giving 5 x 5 = 25 windows
            // per tile. A grid that already divides evenly skips the padding here and the crop
            // below.
            if (Wp != W || Hp != H) {
                cur = zarn_pad(ctx0, cur, 0, (int) (Wp - W), (int) (Hp - H), 0);
            }
            // Stacking tiles along the height frees the last dimension for the window count.
            // Because Hp is a multiple of ws, no window straddles two tiles.
            cur = zarn_win_part(ctx0, zarn_reshape_4d(ctx0, cur, C, Wp, Hp * B, 1), (int) ws); // [C, ws, ws, windows]
            w = h = ws;
            nb    = cur->ne[3];
        }
        const int64_t n = w * h;
        cur = zarn_reshape_3d(ctx0, cur, C, n, nb);
        zarn_tensor * qkv = linear(layer.qkv_w, layer.qkv_b, cur);
        const size_t  es  = zarn_element_size(qkv);
        // One projection yields 3C values per token, with Q, K and V as consecutive runs of C. The
        // views share that memory, so the byte offsets 0, C and 2C elements must match the stored
        // weight layout.
        zarn_tensor * Q   = zarn_view_4d(ctx0, qkv, hd, heads, n, nb, hd * es, qkv->nb[1], qkv->nb[2], 0);
        zarn_tensor * K   = zarn_view_4d(ctx0, qkv, hd, heads, n, nb, hd * es, qkv->nb[1], qkv->nb[2], C * es);
        zarn_tensor * V   = zarn_view_4d(ctx0, qkv, hd, heads, n, nb, hd * es, qkv->nb[1], qkv->nb[2], 2 * C * es);

        // bias of query (xq, yq) and key (xk, yk): q . Rw[xq - xk] + q . Rh[yq - yk]
        zarn_tensor * idx = global ? idx_global : idx_local;
        zarn_tensor * Rh  = get_rel_pos(layer.rel_pos_h, idx, (int) h, (int) h);
        zarn_tensor * Rw  = get_rel_pos(layer.rel_pos_w, idx, (int) w, (int) w);
        zarn_tensor * q   = zarn_cont(ctx0, zarn_permute(ctx0, Q, 0, 2, 1, 3)); // [hd, n, heads, nb]
        // Tokens run x fastest, so n splits into (w, h). Heads and windows merge into one batch
        // dimension, leaving the query row in dimension 2, where it lines up with the query
        // dimension of Rh.
        q = zarn_reshape_4d(ctx0, q, hd, w, h, heads * nb);
        zarn_tensor * rel_h = zarn_mul_mat(ctx0, Rh, q); // [h(k), w(xq), h(yq), heads * nb]
        // Rw is indexed by the query column, so x and y are swapped before the product and swapped
        // back after it. Without the second swap, rel_w would flatten its queries in a different
        // order from rel_h.
        zarn_tensor * qt    = zarn_cont(ctx0, zarn_permute(ctx0, q, 0, 2, 1, 3)); // [hd, h, w, .]
        zarn_tensor * rel_w = zarn_mul_mat(ctx0, Rw, qt); // [w(k), h(yq), w(xq), .]
        rel_w = zarn_cont(ctx0, zarn_permute(ctx0, rel_w, 0, 2, 1, 3)); // [w(k), w(xq), h(yq), .]
        rel_h = zarn_reshape_4d(ctx0, rel_h, 1, h, n, heads * nb);
        rel_w = zarn_reshape_4d(ctx0, rel_w, w, 1, n, heads * nb);
        // The addition broadcasts its second operand, so rel_w is first expanded to the full [w,
        // h] key map of each query; rel_h then adds one value per key row.
        zarn_tensor * mask = zarn_repeat(ctx0, rel_w, zarn_new_tensor_4d(ctx0, ZARN_TYPE_F32, w, h, n, heads * nb));
        mask = zarn_add(ctx0, mask, rel_h);
        // Flattening gives key index yk * w + xk, the same order as the tokens. For w = 14, key
        // (3, 2) is entry 31.
        mask = zarn_reshape_4d(ctx0, mask, n, n, heads, nb);

        // The mask argument carries the finite position bias here; it hides no token, so padded
        // window cells also take part in attention.
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, mask, 1.0f / std::sqrt((float) hd), il);
        if (!global) {
            cur = zarn_reshape_4d(ctx0, cur, C, ws, ws, nb);
            // Undoes the partition in reverse order: windows to the tall map, then the tall map to
            // B tiles.
            cur = zarn_win_unpart(ctx0, cur, (int) Wp, (int) (Hp * B), (int) ws);
            cur = zarn_reshape_4d(ctx0, cur, C, Wp, Hp, B);
            if (Wp != W || Hp != H) {
                // Padding was added at the right and bottom, so a view from offset 0 with the
                // padded strides crops it. The copy makes the data contiguous again.
                cur = zarn_cont(ctx0, zarn_view_4d(ctx0, cur, C, W, H, B, cur->nb[1], cur->nb[2], cur->nb[3], 0));
            }
        } else {
            cur = zarn_reshape_4d(ctx0, cur, C, W, H, B);
        }
        x   = zarn_add(ctx0, x, cur);
        cur = build_norm(x, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, 1e-6f, il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, nullptr, nullptr, layer.ff_down_w, layer.ff_down_b,
                        hparams.ffn_op, il);
        x = zarn_add(ctx0, x, cur);
        cb(x, "sam_layer_out", il);
    }
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 2, 0, 1, 3)); // [W, H, C, B]
    x = zarn_conv_2d(ctx0, model.sam_neck_0_w, x, 1, 1, 0, 0, 1, 1);
    x = norm_2d(ctx0, x, model.sam_neck_1_w, model.sam_neck_1_b, 1e-6f);
    x = zarn_conv_2d(ctx0, model.sam_neck_2_w, x, 1, 1, 1, 1, 1, 1);
    x = norm_2d(ctx0, x, model.sam_neck_3_w, model.sam_neck_3_b, 1e-6f);
    // The two stride-2 convolutions each halve the grid: with a 3-wide kernel, 64 becomes 32 and
    // then 16.
    x = zarn_conv_2d(ctx0, model.sam_net_2_w, x, 2, 2, 1, 1, 1, 1);
    x = zarn_conv_2d(ctx0, model.sam_net_3_w, x, 2, 2, 1, 1, 1, 1);
    cb(x, "sam_output", -1);
    return x;
}

// The layout is decided once from img, so all entries must share its size and its overview flag.
// An overview is a single square view; other input is a stack of tiles that ends up side by side
// in the token rows.
zarn_cgraph * clip_graph_deepseekocr::build() {
    const bool overview = img.is_overview;
    for (const clip_image_f32 & e : imgs->entries) {
        if (e.is_overview != overview) {
            throw clip_input_error("DeepSeek-OCR: mixed overview and non-overview images in batch");
        }
        if (e.nx != img.nx || e.ny != img.ny) {
            throw clip_input_error("DeepSeek-OCR: mixed image sizes in batch");
        }
    }
    zarn_tensor * inp = build_inp_raw(3);
    int64_t       N   = 1;
    if (!overview) {
        if (img.ny < img.nx) {
            throw clip_input_error("img.ny() >= img.nx()");
        }
        if (img.ny % img.nx != 0) {
            throw clip_input_error("img.ny() % img.nx() == 0");
        }
        // a vertical stack of square tiles: the batch of the SAM encoder
        N   = img.ny / img.nx;
        // The colour planes are outermost in memory, so the height is split first and the tile
        // axis moved behind the channels afterwards. Reshaping straight to [nx, nx, 3, N] would
        // mix planes and tiles. An image 640 wide and 1920 high gives N = 3.
        inp = zarn_reshape_4d(ctx0, inp, img.nx, img.nx, N, 3);
        inp = zarn_cont(ctx0, zarn_permute(ctx0, inp, 0, 1, 3, 2));
    }
    zarn_tensor * sam = build_sam(inp); // [D, D, E, N]
    const int64_t D = sam->ne[0], G = D * sam->ne[1], Cs = sam->ne[2];
    // The SAM channels stand in for patch embeddings, so their count must equal the transformer
    // width.
    if (Cs != n_embd || model.class_embedding == nullptr || model.position_embeddings == nullptr) {
        throw clip_input_error("model.class_embedding != nullptr && model.position_embeddings != nullptr");
    }
    zarn_tensor * tok = zarn_cont(ctx0, zarn_permute(ctx0, sam, 1, 2, 0, 3));
    tok = zarn_reshape_3d(ctx0, tok, n_embd, G, N); // [E, G, N]

    // the class token leads; its position row is row 0
    zarn_tensor * cls = zarn_repeat(ctx0, zarn_reshape_3d(ctx0, model.class_embedding, n_embd, 1, 1),
                                    zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, n_embd, 1, N));
    zarn_tensor * x   = zarn_concat(ctx0, cls, tok, 1);
    zarn_tensor * pos = model.position_embeddings;
    // One row belongs to the class token: 257 rows leave 256, so e = 16. If D is 10, the 16 x 16
    // grid is resized to 10 x 10.
    const int64_t e   = (int64_t) std::floor(std::sqrt((double) (pos->ne[1] - 1)));
    if (e != D) {
        // The view starts one row in, which keeps the class row out of the interpolation; it is
        // put back unchanged in front below.
        zarn_tensor * grid = zarn_view_2d(ctx0, pos, n_embd, e * e, pos->nb[1], pos->nb[1]);
        grid = zarn_cont(ctx0, zarn_permute(ctx0, zarn_reshape_3d(ctx0, grid, n_embd, e, e), 2, 0, 1, 3));
        grid = zarn_interpolate(ctx0, grid, D, D, n_embd, 1, ZARN_SCALE_MODE_BICUBIC);
        grid = zarn_cont(ctx0, zarn_permute(ctx0, grid, 1, 2, 0, 3));
        pos  = zarn_concat(ctx0, zarn_view_2d(ctx0, pos, n_embd, 1, pos->nb[1], 0),
                           zarn_reshape_2d(ctx0, grid, n_embd, D * D), 1);
    } else {
        pos = zarn_view_2d(ctx0, pos, n_embd, G + 1, pos->nb[1], 0);
    }
    x = build_vit(x, G + 1, NORM_TYPE_NORMAL, FFN_OP_GELU_QUICK, pos, nullptr);
    // The offset of one row drops the class token's output, leaving G tokens that match tok one to
    // one.
    x = zarn_cont(ctx0, zarn_view_3d(ctx0, x, n_embd, G, N, x->nb[1], x->nb[2], x->nb[1]));
    // Joins along the channels, transformer features first and SAM features second; the projection
    // weights depend on this order.
    x = zarn_concat(ctx0, x, tok, 0);
    x = linear(model.mm_fc_w, model.mm_fc_b, x); // [T, G, N]
    const int64_t T = x->ne[0];
    // The newline vector is inserted as a token of its own, so it needs the projected width
    // exactly.
    if (model.image_newline == nullptr || zarn_nelements(model.image_newline) != T) {
        throw clip_input_error("model.image_newline != nullptr");
    }
    // row y: row y of every tile in turn, then the newline
    x = zarn_reshape_4d(ctx0, x, T, D, D, N);
    // Swapping the tile and row axes puts row y of all tiles next to each other. With D = 10 and N
    // = 2, a row holds 20 tokens plus a newline, so the output has 21 * 10 = 210 tokens.
    x = zarn_cont(ctx0, zarn_permute(ctx0, x, 0, 1, 3, 2)); // [T, D, N, D]
    x = zarn_reshape_3d(ctx0, x, T, D * N, D);
    zarn_tensor * nl = zarn_repeat(ctx0, zarn_reshape_3d(ctx0, model.image_newline, T, 1, 1),
                                   zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, T, 1, D));
    x = zarn_concat(ctx0, x, nl, 1);
    x = zarn_reshape_2d(ctx0, x, T, (D * N + 1) * D);
    // The separator closes the overview: with D = 16 and N = 1 that is 17 * 16 + 1 = 273 tokens.
    if (overview) {
        x = zarn_concat(ctx0, x, zarn_reshape_2d(ctx0, model.view_seperator, T, 1), 1);
    }
    cb(x, "dsocr_output", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}

// Reads the image through as many learned queries as there are SAM tokens. Unlike the first model,
// it handles one square image and emits no newline tokens.
zarn_cgraph * clip_graph_deepseekocr2::build() {
    const int n_kv = hparams.n_head_kv;
    if (n_kv <= 0) {
        throw clip_input_error("hparams.n_head_kv > 0");
    }
    if (n_head % n_kv != 0) {
        throw clip_input_error("n_head % hparams.n_head_kv == 0");
    }
    zarn_tensor * sam = build_sam(build_inp_raw(3));
    const int64_t G   = sam->ne[0] * sam->ne[1];
    if (G != 144 && G != 256) {
        throw clip_input_error("num_image_tokens == 144 || num_image_tokens == 256");
    }
    // There is one query table per supported grid, 12 x 12 or 16 x 16, and its row count must
    // equal G.
    zarn_tensor * query = G == 144 ? model.resample_query_768 : model.resample_query_1024;
    if (query == nullptr || sam->ne[2] != n_embd || query->ne[0] != n_embd || query->ne[1] != G) {
        throw clip_input_error("the learned query table of the image's token count has the encoder's width");
    }
    zarn_tensor * tok = zarn_cont(ctx0, zarn_permute(ctx0, sam, 1, 2, 0, 3));
    tok = zarn_reshape_2d(ctx0, tok, n_embd, G);
    // Image tokens take rows 0 to G - 1 and queries rows G to 2G - 1. The mask, the positions and
    // the slice after the transformer all rely on this order; the cast gives both halves one type.
    zarn_tensor * x = zarn_concat(ctx0, tok, zarn_cast(ctx0, query, tok->type), 1); // [E, 2G]
    const int64_t d = 2 * G;
    zarn_tensor * positions = dsocr_mark_input(zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, d), "positions");
    zarn_tensor * mask      = dsocr_mark_input(zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, d, d), "qwen2_attn_mask");
    build_vit_opts opts;
    opts.attn_mask = mask;
    auto rope = [&](zarn_tensor * t, const clip_layer &) {
        return zarn_rope_ext(ctx0, t, positions, nullptr, (int) t->ne[0], ZARN_ROPE_TYPE_NEOX, 131072, 1000000.0f, 1.0f,
                             0.0f, 1.0f, 32.0f, 1.0f);
    };
    x = build_vit(x, d, NORM_TYPE_RMS, FFN_OP_SILU, nullptr, rope, opts);
    // Starting at row G discards the image half, so 256 image tokens yield 256 query outputs, or
    // 257 with the separator of an overview.
    x = zarn_cont(ctx0, zarn_view_2d(ctx0, x, n_embd, G, x->nb[1], (size_t) G * x->nb[1]));
    x = linear(model.mm_fc_w, model.mm_fc_b, x);
    if (img.is_overview) {
        x = zarn_concat(ctx0, x, zarn_reshape_2d(ctx0, model.view_seperator, x->ne[0], 1), 1);
    }
    cb(x, "dsocr2_output", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
