// Yasa2: a ConvNeXt-style backbone (patch convolution, stages of an optional stride-2 down-sampling and
// blocks of a 7 x 7 depthwise convolution, a channel layer norm, an expanding linear map, GELU, global
// response normalisation and a projecting linear map with a residual), average pooling to at most
// 8 x 8 tokens and a two-layer projector.

#include "models.h"

#include <algorithm>
#include <cfloat>

namespace {

// [W, H, C] maps and [C, W * H] token rows (x fastest)
zarn_tensor * to_rows(zarn_context * ctx, zarn_tensor * x) {
    // Moves the channels first and copies, so each token's channels lie together for the norms and
    // linear maps.
    x = zarn_cont(ctx, zarn_permute(ctx, x, 1, 2, 0, 3));
    return zarn_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2]);
}

// Inverse of to_rows. The caller passes W and H because the rows no longer carry the grid shape; W
// * H must equal the token count.
zarn_tensor * to_map(zarn_context * ctx, zarn_tensor * t, int64_t W, int64_t H) {
    t = zarn_reshape_3d(ctx, t, t->ne[0], W, H);
    return zarn_cont(ctx, zarn_permute(ctx, t, 2, 0, 1, 3));
}

// Per token over the channels: (x - mean) / sqrt(max(var, eps)); eps bounds the variance from below.
zarn_tensor * layer_norm_channels(zarn_context * ctx, zarn_tensor * t, zarn_tensor * w, zarn_tensor * b, float eps) {
    zarn_tensor * d = zarn_sub(ctx, t, zarn_mean(ctx, t));
    // Without the lower bound, a token whose channels are all equal would have variance 0 and
    // divide 0 by 0; with it the result is 0 before scale and bias.
    zarn_tensor * v = zarn_clamp(ctx, zarn_mean(ctx, zarn_sqr(ctx, d)), eps, FLT_MAX);
    t = zarn_div(ctx, d, zarn_sqrt(ctx, v));
    if (w != nullptr) {
        t = zarn_mul(ctx, t, w);
    }
    if (b != nullptr) {
        t = zarn_add(ctx, t, b);
    }
    return t;
}

// Global response normalisation: each channel's L2 norm over all tokens against the channels' mean.
zarn_tensor * convnext_grn(zarn_context * ctx, zarn_tensor * t, zarn_tensor * gamma, zarn_tensor * beta) {
    const int64_t C = t->ne[0];
    // The transpose puts the tokens first, so the row sum runs over all positions and leaves one
    // value per channel.
    zarn_tensor * g = zarn_sqrt(ctx, zarn_sum_rows(ctx, zarn_sqr(ctx, zarn_cont(ctx, zarn_transpose(ctx, t)))));
    g = zarn_reshape_2d(ctx, g, C, 1);
    zarn_tensor * mean = zarn_clamp(ctx, zarn_mean(ctx, g), 1e-6f, FLT_MAX);
    // Compares each channel with the average channel: norms of 3 and 1 have mean 2 and give
    // factors 1.5 and 0.5. The clamp on the mean keeps an all-zero input from dividing by zero.
    zarn_tensor * n    = zarn_div(ctx, g, mean);
    zarn_tensor * y    = zarn_mul(ctx, t, n);
    if (gamma != nullptr) {
        y = zarn_mul(ctx, y, gamma);
    }
    if (beta != nullptr) {
        y = zarn_add(ctx, y, beta);
    }
    return zarn_add(ctx, t, y);
}

// Reshapes the bias to [1, 1, C] so that it broadcasts over a [W, H, C] map; a null bias leaves
// the map as it is.
zarn_tensor * add_channel_bias(zarn_context * ctx, zarn_tensor * x, zarn_tensor * b) {
    return b == nullptr ? x : zarn_add(ctx, x, zarn_reshape_3d(ctx, b, 1, 1, b->ne[0]));
}

} // namespace

// Keeps the features as token rows in t between steps and turns them into maps only for
// convolutions and pooling. W and H follow the current grid and must be updated whenever a
// convolution changes it, since to_map relies on them.
zarn_cgraph * clip_graph_yasa2::build() {
    if (model.patch_embeddings_0 == nullptr) {
        throw clip_input_error("yasa2 requires v.patch_embd.weight");
    }
    zarn_tensor * x = zarn_conv_2d(ctx0, model.patch_embeddings_0, build_inp_raw(3), patch_size, patch_size, 0, 0, 1, 1);
    x = add_channel_bias(ctx0, x, model.patch_bias);
    cb(x, "yasa2_patch_conv_out", -1);
    int64_t W = x->ne[0], H = x->ne[1];
    zarn_tensor * t = layer_norm_channels(ctx0, to_rows(ctx0, x), model.patch_ln_w, model.patch_ln_b, eps);
    cb(t, "yasa2_patch_ln_out", -1);

    for (size_t si = 0; si < model.yasa2_stages.size(); si++) {
        const clip_model::yasa2_stage & st = model.yasa2_stages[si];
        if (st.down_conv_w != nullptr) {
            // With no padding, a grid smaller than the kernel would leave no output position, so
            // it is rejected before the convolution.
            if (W < st.down_conv_w->ne[0] || H < st.down_conv_w->ne[1]) {
                throw clip_input_error("yasa2: the grid is smaller than a down-sampling kernel");
            }
            t = layer_norm_channels(ctx0, t, st.down_ln_w, st.down_ln_b, eps);
            x = zarn_conv_2d(ctx0, st.down_conv_w, to_map(ctx0, t, W, H), 2, 2, 0, 0, 1, 1);
            x = add_channel_bias(ctx0, x, st.down_conv_b);
            W = x->ne[0];
            H = x->ne[1];
            t = to_rows(ctx0, x);
            zarn_format_name(t, "yasa2_stage%zu_down_out", si);
        }
        for (size_t bi = 0; bi < st.blocks.size(); bi++) {
            const clip_model::yasa2_block & b = st.blocks[bi];
            zarn_tensor * inp = t;
            // Padding 3 at stride 1 keeps the grid for a 7 x 7 kernel, so W and H stay valid and
            // the residual below lines up token by token.
            x = zarn_conv_2d_dw_direct(ctx0, b.dw_w, to_map(ctx0, t, W, H), 1, 1, 3, 3, 1, 1);
            x = add_channel_bias(ctx0, x, b.dw_b);
            t = layer_norm_channels(ctx0, to_rows(ctx0, x), b.ln_w, b.ln_b, eps);
            t = b.pw1_w != nullptr ? linear(b.pw1_w, b.pw1_b, t) : t;
            t = zarn_gelu_erf(ctx0, t);
            t = convnext_grn(ctx0, t, b.grn_w, b.grn_b);
            t = b.pw2_w != nullptr ? linear(b.pw2_w, b.pw2_b, t) : t;
            // The residual sum needs equal widths, so the second linear map has to bring the
            // expanded channels back to the input's width.
            if (t->ne[0] != inp->ne[0]) {
                throw clip_input_error("yasa2: a block's output width differs from its input's");
            }
            t = zarn_add(ctx0, t, inp);
            zarn_format_name(t, "yasa2_stage%zu_blk%zu_out", si, bi);
        }
    }
    zarn_tensor * pe = model.vision_pos_embed;
    // Positions are added only if both the width and the total size match, which means equal token
    // counts. For another image size the table is skipped without an error.
    if (pe != nullptr && pe->ne[0] == t->ne[0] && zarn_nelements(pe) == zarn_nelements(t)) {
        t = zarn_add(ctx0, t, zarn_reshape_2d(ctx0, pe, t->ne[0], t->ne[1]));
    }
    // Kernel and stride are equal, so the pooling windows do not overlap. W = 16 gives kx = 2 and
    // 8 columns; W = 5 gives kx = 1 and keeps all 5.
    const int kx = (int) std::max<int64_t>(1, W / std::min<int64_t>(W, 8));
    const int ky = (int) std::max<int64_t>(1, H / std::min<int64_t>(H, 8));
    x = zarn_pool_2d(ctx0, to_map(ctx0, t, W, H), ZARN_OP_POOL_AVG, kx, ky, kx, ky, 0, 0);
    t = to_rows(ctx0, x);
    cb(t, "yasa2_tokens", -1);
    if (model.mm_0_w == nullptr || model.mm_2_w == nullptr) {
        throw clip_input_error("model.mm_0_w && model.mm_2_w");
    }
    t = build_ffn(t, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU_ERF, -1);
    cb(t, "yasa2_emb", -1);
    zarn_build_forward_expand(gf, t);
    return gf;
}
