// MiniCPM-V 4.6: bucketed learned positions, with merge factor 4 an in-encoder 2 x 2 window attention
// and down-sampling after one layer, then a final 2 x 2 merger with a GELU-erf projector.

#include "models.h"

namespace {

// Builds an encoder that shrinks the token grid once or twice, depending on the merge factor. The
// layers run through one lambda that updates x in place; with factor 4 it is called twice, around
// a window attention and a 2 x 2 reduction. A final merger joins four tokens into one for both
// factors. Window orders, the window mask and the members of each 2 x 2 group arrive as index
// inputs, made by this helper or by hand, and must be filled before the run.
zarn_tensor * input_i32(zarn_context * ctx, const char * name, int64_t n) {
    zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n);
    zarn_set_name(t, name);
    zarn_set_input(t);
    return t;
}

} // namespace

zarn_cgraph * clip_graph_minicpmv4_6::build() {
    const int     m    = hparams.n_merge;
    // E4 counts the 2 x 2 groups of the full patch grid and M the output tokens. A 32 x 32 grid
    // has E4 = 256; M is also 256 for factor 2, and 64 for factor 4, where the final merge starts
    // from the 16 x 16 grid already reduced.
    const int64_t E4   = (int64_t) (n_patches_y / 2) * (n_patches_x / 2);
    const int64_t M    = m == 2 ? E4 : (int64_t) (n_patches_y / 4) * (n_patches_x / 4);
    zarn_tensor * pos  = input_i32(ctx0, "positions", n_patches);
    zarn_tensor * mds[4];
    // Tensor k lists, for each output token, the row of its k-th member, so four lookups gather a
    // group without any reordering of x.
    for (int k = 0; k < 4; k++) {
        mds[k] = input_i32(ctx0, ("merger_ds_idx_" + std::to_string(k)).c_str(), M);
    }

    zarn_tensor * x = zarn_add(ctx0, build_inp(), zarn_get_rows(ctx0, model.position_embeddings, pos));
    cb(x, "pos_embed", -1);
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    if (model.pre_ln_w != nullptr) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
        cb(x, "pre_ln", -1);
    }

    // Reads and replaces the captured x, so calls must come in layer order. The token count t has
    // to match the rows of x at that moment, as it shapes the heads.
    auto run_layers = [&](int from, int to, int64_t t) {
        for (int il = from; il < to; il++) {
            const clip_layer & l = model.layers[il];
            zarn_tensor *      h = build_norm(x, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, eps, il);
            cb(h, "layer_inp_normed", il);
            zarn_tensor * Q = zarn_reshape_3d(ctx0, linear(l.q_w, l.q_b, h), d_head, n_head, t);
            zarn_tensor * K = zarn_reshape_3d(ctx0, linear(l.k_w, l.k_b, h), d_head, n_head, t);
            zarn_tensor * V = zarn_reshape_3d(ctx0, linear(l.v_w, l.v_b, h), d_head, n_head, t);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            zarn_tensor * a = build_attn(l.o_w, l.o_b, Q, K, V, nullptr, kq_scale, il);
            cb(a, "attn_out", il);
            // Scaling of the two branches is optional per layer; without the weight, the branch is
            // added as it is.
            if (l.ls_1_w != nullptr) {
                a = zarn_mul(ctx0, a, l.ls_1_w);
                cb(a, "attn_out_scaled", il);
            }
            zarn_tensor * y = zarn_add(ctx0, a, x);
            cb(y, "ffn_inp", il);
            zarn_tensor * f = build_norm(y, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, eps, il);
            cb(f, "ffn_inp_normed", il);
            f = build_ffn(f, l.ff_up_w, l.ff_up_b, l.ff_gate_w, l.ff_gate_b, l.ff_down_w, l.ff_down_b, hparams.ffn_op, il);
            cb(f, "ffn_out", il);
            if (l.ls_2_w != nullptr) {
                f = zarn_mul(ctx0, f, l.ls_2_w);
                cb(f, "ffn_out_scaled", il);
            }
            x = zarn_add(ctx0, y, f);
            cb(x, "layer_out", il);
        }
    };

    int first_rest = 0;
    int64_t t_rest = n_patches;
    if (m == 4) {
        // The merger follows layer vit_merger_layer, hence the + 1: a value of 6 runs layers 0 to
        // 6 first. The clamp keeps the range inside the model.
        const int L = std::min(hparams.vit_merger_layer + 1, n_layer);
        zarn_tensor * widx = input_i32(ctx0, "vit_merger_window_idx", n_patches);
        zarn_tensor * winv = input_i32(ctx0, "vit_merger_inv_window_idx", n_patches);
        zarn_tensor * mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_patches, n_patches);
        zarn_set_name(mask, "vit_merger_window_mask");
        zarn_set_input(mask);
        zarn_tensor * ds[4];
        for (int k = 0; k < 4; k++) {
            ds[k] = input_i32(ctx0, ("vit_merger_ds_idx_" + std::to_string(k)).c_str(), E4);
        }
        zarn_tensor * const * w = model.vit_merger_w;
        zarn_tensor * const * b = model.vit_merger_b;
        run_layers(0, L, n_patches);
        zarn_tensor * r = x;
        zarn_tensor * h = build_norm(r, w[0], b[0], NORM_TYPE_NORMAL, eps, -1);
        cb(h, "vit_merger_attn_inp_normed", -1);
        // Places the patches of a window next to each other, which is the order that the window
        // mask is laid out for.
        h = zarn_get_rows(ctx0, h, widx);
        cb(h, "vit_merger_window_reorder", -1);
        zarn_tensor * Q = zarn_reshape_3d(ctx0, linear(w[1], b[1], h), d_head, n_head, n_patches);
        zarn_tensor * K = zarn_reshape_3d(ctx0, linear(w[2], b[2], h), d_head, n_head, n_patches);
        zarn_tensor * V = zarn_reshape_3d(ctx0, linear(w[3], b[3], h), d_head, n_head, n_patches);
        cb(Q, "vit_merger_Qcur", -1);
        cb(K, "vit_merger_Kcur", -1);
        cb(V, "vit_merger_Vcur", -1);
        zarn_tensor * a = build_attn(w[4], b[4], Q, K, V, mask, kq_scale, -1);
        cb(a, "vit_merger_attn_out", -1);
        // The attention output is in window order while r is in grid order, so the inverse index
        // must be applied before the sum, or patches would receive each other's results.
        x = zarn_add(ctx0, zarn_get_rows(ctx0, a, winv), r);
        cb(x, "vit_merger_attn_residual", -1);
        zarn_tensor * g[4];
        for (int k = 0; k < 4; k++) {
            g[k] = zarn_get_rows(ctx0, x, ds[k]);
        }
        // The mean of the four members serves as the residual of the reduction. It has width
        // n_embd, so the two-layer network below must map the joined 4 * n_embd values back to
        // n_embd.
        zarn_tensor * mean = zarn_scale(ctx0, zarn_add(ctx0, zarn_add(ctx0, g[0], g[1]), zarn_add(ctx0, g[2], g[3])), 0.25f);
        cb(mean, "vit_merger_ds_mean_res", -1);
        zarn_tensor * c = zarn_concat(ctx0, zarn_concat(ctx0, g[0], g[1], 0), zarn_concat(ctx0, g[2], g[3], 0), 0);
        // This norm acts on the joined row of all four members, unlike the one before the
        // attention, which acts per patch.
        c = build_norm(c, w[5], b[5], NORM_TYPE_NORMAL, eps, -1);
        cb(c, "vit_merger_ds_normed", -1);
        c = build_ffn(c, w[6], b[6], nullptr, nullptr, w[7], b[7], FFN_OP_GELU, -1);
        cb(c, "vit_merger_ds_mlp_out", -1);
        x = zarn_add(ctx0, c, mean);
        cb(x, "vit_merger_ds_out", -1);
        // The second run continues at layer L with a quarter of the tokens. With factor 2 these
        // stay 0 and n_patches, and the call below runs the whole encoder at once.
        first_rest = L;
        t_rest     = E4;
    }
    run_layers(first_rest, n_layer, t_rest);
    if (model.post_ln_w != nullptr) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
        cb(x, "post_ln", -1);
    }
    // Joins the four members along the channels, giving M rows of 4 * n_embd. The indices refer to
    // the grid as it stands here, which factor 4 has already halved on each side.
    zarn_tensor * c = zarn_concat(ctx0, zarn_concat(ctx0, zarn_get_rows(ctx0, x, mds[0]), zarn_get_rows(ctx0, x, mds[1]), 0),
                                  zarn_concat(ctx0, zarn_get_rows(ctx0, x, mds[2]), zarn_get_rows(ctx0, x, mds[3]), 0), 0);
    c = build_norm(c, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, eps, -1);
    cb(c, "merger_normed", -1);
    c = build_ffn(c, model.mm_ffn_up_w, model.mm_ffn_up_b, nullptr, nullptr, model.mm_ffn_down_w, model.mm_ffn_down_b,
                  FFN_OP_GELU_ERF, -1);
    cb(c, "merger_out", -1);
    zarn_build_forward_expand(gf, c);
    return gf;
}
