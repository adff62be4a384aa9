// Granite 4 vision: a plain layer-norm transformer whose chosen layers feed query-former blocks. Each
// block cuts its layer's patch grid into windows, takes a smaller grid of queries (pooled, or one patch
// of each 2 x 2 block), runs one query-former layer per window (self-attention among the queries,
// cross-attention to the window's patches, feed-forward, each post-normed), restores raster order and
// projects; the blocks' outputs stand side by side, optionally followed by a newline token.

#include "models.h"

// The build runs a transformer over the patches, keeps the output of each layer, and hands chosen
// ones to build_block, which turns each into a set of projected query tokens. All reordering
// inside a block goes through gather, which declares a named index input and picks rows by it. The
// graph therefore holds no index values: each of these inputs must be filled by name before it
// runs. The names carry the block number, so blocks do not clash. Block outputs have the same
// token count and are joined along the width.
zarn_tensor * clip_graph_granite4_vision::gather(zarn_tensor * x, const std::string & name, int64_t n) {
    zarn_tensor * idx = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n);
    zarn_set_name(idx, name.c_str());
    zarn_set_input(idx);
    return zarn_get_rows(ctx0, x, idx);
}

// Turns the side x side patches of one layer into t x t tokens. With side 24, window_side 8 and
// query_side 4 there are m = 3 windows each way, t is 12 and u is 144; each of the 9 windows has
// nq = 16 queries that read nk = 64 patches. The division for m expects side to be a multiple of
// window_side.
zarn_tensor * clip_graph_granite4_vision::build_block(const qf_block & block, zarn_tensor * h, int il,
                                                      int offset, int side, int window_side, int query_side,
                                                      float block_eps) {
    const std::string p = "g4v_blk" + std::to_string(il) + "_";
    auto name = [&](zarn_tensor * t, const char * step) { zarn_set_name(t, (p + step).c_str()); };
    if (h->ne[1] != (int64_t) side * side) {
        throw clip_input_error("h->ne[1] == image_side * image_side");
    }
    // Only layers[0] is used below, so further layers would be ignored without this check.
    if (block.layers.size() != 1) {
        throw clip_input_error("block.layers.size() == 1");
    }
    const int64_t E = h->ne[0], m = side / window_side, t = (int64_t) m * query_side, u = t * t;
    const int64_t nq = (int64_t) query_side * query_side, nk = (int64_t) window_side * window_side;
    // A width of 1152 gives 18 heads. The fixed head size is also why both attention calls scale
    // by 0.125, which is 1 / sqrt(64).
    if (E % 64 != 0) {
        throw clip_input_error("the query-former width is a multiple of its 64-wide heads");
    }
    name(h, "inp");
    zarn_tensor * x = build_norm(h, block.norm_w, block.norm_b, NORM_TYPE_NORMAL, eps, -1);
    name(x, "norm");

    zarn_tensor * enc = gather(x, p + "win_idx", (int64_t) side * side);
    // win_idx must list the patches window by window, because this view simply cuts the gathered
    // rows into runs of nk.
    enc = zarn_view_3d(ctx0, enc, E, nk, m * m, enc->nb[1], enc->nb[1] * nk, 0);
    name(enc, "enc");
    zarn_tensor * q = nullptr;
    // Only the sign of offset matters in the graph. A negative one averages k x k patches, with k
    // = 24 / 12 = 2 in the example above; otherwise the choice of patch lies wholly in the values
    // given to spatial_idx.
    if (offset < 0) {
        const int k = side / (int) t;
        // Pooling needs the grid in the first two dimensions, so the rows are transposed for it
        // and back afterwards.
        q = zarn_cont(ctx0, zarn_transpose(ctx0, x));
        q = zarn_reshape_3d(ctx0, q, side, side, E);
        q = zarn_pool_2d(ctx0, q, ZARN_OP_POOL_AVG, k, k, k, k, 0, 0);
        q = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, q, u, E)));
    } else {
        q = gather(x, p + "spatial_idx", u);
    }
    name(q, "downsampled");
    // The smaller grid is in raster order too, and qwin_idx regroups it so that query window w
    // lines up with patch window w in enc.
    q = zarn_reshape_3d(ctx0, gather(q, p + "qwin_idx", u), E, nq, m * m);

    zarn_tensor * qe = zarn_add(ctx0, q, block.query);
    zarn_tensor * ee = zarn_add(ctx0, enc, block.img_pos);
    // Despite its name, post_norm is applied before the query-former layer, and to the queries
    // alone; the patches get no further norm once img_pos has been added.
    qe = build_norm(qe, block.post_norm_w, block.post_norm_b, NORM_TYPE_NORMAL, block_eps, -1);
    name(qe, "query_embeds");
    name(ee, "encoder_embeds");

    const clip_layer & l     = block.layers[0];
    const int64_t      heads = E / 64;
    // Windows sit in the last dimension, which attention treats as a batch, so queries see only
    // patches of their own window.
    auto heads_of = [&](zarn_tensor * y, int64_t n) { return zarn_reshape_4d(ctx0, y, 64, heads, n, m * m); };
    auto ln = [&](zarn_tensor * y, zarn_tensor * w, zarn_tensor * b) {
        return build_norm(y, w, b, NORM_TYPE_NORMAL, block_eps, -1);
    };
    zarn_tensor * a = build_attn(l.o_w, l.o_b, heads_of(linear(l.q_w, l.q_b, qe), nq),
                                 heads_of(linear(l.k_w, l.k_b, qe), nq), heads_of(linear(l.v_w, l.v_b, qe), nq), nullptr,
                                 0.125f, -1);
    // The norm comes after the residual sum here and in the next two steps, unlike the encoder
    // loop in build, which norms before each sublayer.
    zarn_tensor * sa = ln(zarn_add(ctx0, zarn_reshape_3d(ctx0, a, E, nq, m * m), qe), l.ln_1_w, l.ln_1_b);
    name(sa, "sa_out");
    a = build_attn(l.cross_attn_o_w, l.cross_attn_o_b, heads_of(linear(l.cross_attn_q_w, l.cross_attn_q_b, sa), nq),
                   heads_of(linear(l.cross_attn_k_w, l.cross_attn_k_b, ee), nk),
                   heads_of(linear(l.cross_attn_v_w, l.cross_attn_v_b, ee), nk), nullptr, 0.125f, -1);
    zarn_tensor * ca = ln(zarn_add(ctx0, zarn_reshape_3d(ctx0, a, E, nq, m * m), sa), l.cross_attn_norm_w, l.cross_attn_norm_b);
    name(ca, "ca_out");
    zarn_tensor * f = build_ffn(ca, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_OP_GELU_ERF, -1);
    zarn_tensor * o = ln(zarn_add(ctx0, f, ca), l.ln_2_w, l.ln_2_b);
    name(o, "qformer_out");
    // Flattening gives window order; unwin_idx must be the inverse of qwin_idx to bring the tokens
    // back to raster order.
    o = gather(zarn_reshape_2d(ctx0, o, E, u), p + "unwin_idx", u);
    name(o, "unwin");
    o = linear(block.linear_w, block.linear_b, o);
    name(o, "out");
    return o;
}

zarn_cgraph * clip_graph_granite4_vision::build() {
    if (model.patch_embeddings_0 == nullptr) {
        throw clip_input_error("model.patch_embeddings_0 != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    if (model.class_embedding != nullptr) {
        throw clip_input_error("model.class_embedding == nullptr");
    }
    if (model.qf_proj_blocks.empty()) {
        throw clip_input_error("!model.qf_proj_blocks.empty()");
    }
    // build_block takes one side length for both directions, so n_patches_x can stand for the
    // whole grid only if it is square.
    if (n_patches_x != n_patches_y) {
        throw clip_input_error("the patch grid is square");
    }
    zarn_tensor * x = build_inp();
    if (model.position_embeddings->ne[0] != n_embd || model.position_embeddings->ne[1] != n_patches) {
        throw clip_input_error("the position table holds one row per patch");
    }
    x = zarn_add(ctx0, x, model.position_embeddings);
    cb(x, "pos_embed", -1);
    // Dropping the batch dimension limits this graph to one image.
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    std::vector<zarn_tensor *> outs;
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        zarn_tensor *      cur   = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        zarn_tensor *      Q     = zarn_reshape_3d(ctx0, linear(layer.q_w, layer.q_b, cur), d_head, n_head, n_patches);
        zarn_tensor *      K     = zarn_reshape_3d(ctx0, linear(layer.k_w, layer.k_b, cur), d_head, n_head, n_patches);
        zarn_tensor *      V     = zarn_reshape_3d(ctx0, linear(layer.v_w, layer.v_b, cur), d_head, n_head, n_patches);
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        x   = zarn_add(ctx0, x, cur);
        cur = build_norm(x, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, hparams.ffn_op, il);
        x = zarn_add(ctx0, x, cur);
        cb(x, "layer_out", il);
        // Each layer output is kept because feature_layers may name them in any order, or one of
        // them more than once. Entry 0 is the output of the first layer, not the embedding.
        outs.push_back(x);
    }
    zarn_tensor * y = nullptr;
    for (size_t i = 0; i < model.qf_proj_blocks.size(); i++) {
        const int vlayer = hparams.feature_layers[i];
        if (!(vlayer >= 0 && vlayer < n_layer)) {
            throw clip_input_error("vlayer >= 0 && vlayer < n_layer");
        }
        // Block i is paired by index with its feature layer and its spatial offset. The small
        // epsilon is for the norms inside the query-former; the block's first norm uses the
        // encoder's eps.
        zarn_tensor * o = build_block(model.qf_proj_blocks[i], outs[(size_t) vlayer], (int) i,
                                      hparams.proj_spatial_offsets[i], n_patches_x, hparams.proj_window_side,
                                      hparams.proj_query_side, 1e-12f);
        if (o->ne[0] != hparams.projection_dim) {
            throw clip_input_error("a projector block's output has projection_dim values");
        }
        // Joins along the width, so the token count stays: four blocks of 144 tokens with 2048
        // values give 144 tokens of 8192.
        y = y == nullptr ? o : zarn_concat(ctx0, y, o, 0);
    }
    if (img.add_image_newline) {
        const int64_t K = (int64_t) model.qf_proj_blocks.size();
        if (n_mmproj_embd % K != 0) {
            throw clip_input_error("n_mmproj_embd % K == 0");
        }
        if (model.image_newline == nullptr) {
            throw clip_input_error("model.image_newline != nullptr");
        }
        if (zarn_nelements(model.image_newline) != hparams.projection_dim) {
            throw clip_input_error("zarn_nelements(model.image_newline) == projection_dim");
        }
        zarn_tensor * nl = zarn_reshape_2d(ctx0, model.image_newline, hparams.projection_dim, 1);
        zarn_tensor * row = nl;
        // The newline holds projection_dim values while a token is K times as wide, so it is
        // repeated K times to match.
        for (int64_t k = 1; k < K; k++) {
            row = zarn_concat(ctx0, row, nl, 0);
        }
        // Adds a single token after the last one, not one per row: 144 tokens become 145.
        y = zarn_concat(ctx0, y, row, 1);
        cb(y, "g4v_mmproj_out_nl", -1);
    } else {
        cb(y, "g4v_mmproj_out", -1);
    }
    zarn_build_forward_expand(gf, y);
    return gf;
}
