// MobileNetV5 (gemma3nv): a stride-2 stem, edge-residual, inverted-residual and multi-query attention
// blocks with RMS channel norms and tanh GELU, the last stages' outputs fused at the higher resolution,
// pooled to at most 16 x 16 tokens, scaled, normed and projected into the text model.

#include "models.h"

#include <algorithm>
#include <cmath>

namespace {

// [W, H, C] maps and [C, W * H] token rows (x fastest)
zarn_tensor * map_rows(zarn_context * ctx, zarn_tensor * x) {
    // Channels move to the front, and the copy packs the permuted view so that it can be reshaped.
    // Pixel (x, y) ends up in row y * W + x.
    x = zarn_cont(ctx, zarn_permute(ctx, x, 1, 2, 0, 3));
    return zarn_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2]);
}

zarn_tensor * rows_map(zarn_context * ctx, zarn_tensor * t, int64_t W, int64_t H) {
    // Undoes map_rows: W * H must equal the row count, and rows must still be in x-fastest order.
    t = zarn_reshape_3d(ctx, t, t->ne[0], W, H);
    return zarn_cont(ctx, zarn_permute(ctx, t, 2, 0, 1, 3));
}

// a 1 x 1 convolution as a product over the token rows
zarn_tensor * conv_1x1(zarn_context * ctx, zarn_tensor * w, zarn_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1];
    // The kernel is [1, 1, Cin, Cout]; dropping its two unit axes leaves a [Cin, Cout] matrix that
    // maps each pixel's channels on its own.
    zarn_tensor * t = zarn_mul_mat(ctx, zarn_reshape_2d(ctx, w, w->ne[2], w->ne[3]), map_rows(ctx, x));
    return rows_map(ctx, t, W, H);
}

zarn_tensor * gelu(zarn_context * ctx, zarn_tensor * x) {
    return zarn_gelu(ctx, x);
}

} // namespace

zarn_tensor * clip_graph_mobilenetv5::rms_norm_2d(zarn_tensor * x, zarn_tensor * w, float norm_eps) {
    const int64_t W = x->ne[0], H = x->ne[1];
    // The norm runs along the first axis, so channels must be moved there; applied to the map
    // directly it would normalise along the width instead.
    zarn_tensor * t = zarn_rms_norm(ctx0, map_rows(ctx0, x), norm_eps);
    if (w != nullptr) {
        t = zarn_mul(ctx0, t, w);
    }
    return rows_map(ctx0, t, W, H);
}

zarn_tensor * clip_graph_mobilenetv5::pad_same_2d(zarn_tensor * x, int kernel_h, int kernel_w, int stride_h,
                                                  int stride_w, int dilation_h, int dilation_w) {
    auto total = [](int64_t n, int k, int s, int d) {
        // Padding that makes the output ceil(n / s) long. For n = 768, k = 3, s = 2, d = 1 it is
        // 383 * 2 + 3 - 768 = 1, split as 0 before and 1 after; for k = 5 it is 3, split as 1 and
        // 2. The clamp covers kernels shorter than the stride, where the sum can go negative.
        return std::max<int64_t>(((n + s - 1) / s - 1) * s + (int64_t) (k - 1) * d + 1 - n, 0);
    };
    const int64_t tw = total(x->ne[0], kernel_w, stride_w, dilation_w), th = total(x->ne[1], kernel_h, stride_h, dilation_h);
    if (tw == 0 && th == 0) {
        return x;
    }
    return zarn_pad_ext(ctx0, x, (int) (tw / 2), (int) (tw - tw / 2), (int) (th / 2), (int) (th - th / 2), 0, 0, 0, 0);
}

// A full convolution expands the channels and carries the stride, then a 1 x 1 convolution
// projects them with no activation after it. Norms and projection are optional and are skipped
// when their weight is null.
zarn_tensor * clip_graph_mobilenetv5::block_edge_residual(const clip_model::mobilenetv5_block & b, zarn_tensor * x,
                                                          int stride) {
    zarn_tensor * cur = x;
    const int     k   = (int) b.conv_exp_w->ne[0];
    // Stride 2 pads explicitly because "same" padding can be uneven, which a convolution's
    // symmetric padding cannot express. At stride 1 an odd kernel keeps the size with k / 2 on
    // both sides.
    if (stride == 2) {
        cur = zarn_conv_2d(ctx0, b.conv_exp_w, pad_same_2d(cur, k, k, 2, 2), 2, 2, 0, 0, 1, 1);
    } else {
        cur = zarn_conv_2d(ctx0, b.conv_exp_w, cur, 1, 1, k / 2, k / 2, 1, 1);
    }
    if (b.bn1_w != nullptr) {
        cur = rms_norm_2d(cur, b.bn1_w, 1e-6f);
    }
    cur = gelu(ctx0, cur);
    if (b.conv_pwl_w != nullptr) {
        cur = conv_1x1(ctx0, b.conv_pwl_w, cur);
    }
    if (b.bn2_w != nullptr) {
        cur = rms_norm_2d(cur, b.bn2_w, 1e-6f);
    }
    if (stride == 1 && cur->ne[0] == x->ne[0] && cur->ne[1] == x->ne[1] && cur->ne[2] == x->ne[2]) {
        cur = zarn_add(ctx0, cur, x);
    }
    return cur;
}

// Runs up to four optional steps, each present only if its weight is: a starting depthwise
// convolution, a 1 x 1 expansion, a middle depthwise convolution and a 1 x 1 projection. The
// stride acts only in the middle one; the starting one keeps the resolution.
zarn_tensor * clip_graph_mobilenetv5::block_inverted_residual(const clip_model::mobilenetv5_block & b, zarn_tensor * x,
                                                              int stride) {
    zarn_tensor * cur = x;
    if (b.dw_start_w != nullptr) {
        const int k = (int) b.dw_start_w->ne[0];
        cur = zarn_conv_2d_dw_direct(ctx0, b.dw_start_w, cur, 1, 1, k / 2, k / 2, 1, 1);
        if (b.dw_start_bn_w != nullptr) {
            cur = rms_norm_2d(cur, b.dw_start_bn_w, 1e-6f);
        }
    }
    if (b.pw_exp_w != nullptr) {
        cur = conv_1x1(ctx0, b.pw_exp_w, cur);
        if (b.pw_exp_bn_w != nullptr) {
            cur = rms_norm_2d(cur, b.pw_exp_bn_w, 1e-6f);
        }
        cur = gelu(ctx0, cur);
    }
    if (b.dw_mid_w != nullptr) {
        const int k = (int) b.dw_mid_w->ne[0];
        if (stride == 2) {
            cur = zarn_conv_2d_dw_direct(ctx0, b.dw_mid_w, pad_same_2d(cur, k, k, 2, 2), 2, 2, 0, 0, 1, 1);
        } else {
            cur = zarn_conv_2d_dw_direct(ctx0, b.dw_mid_w, cur, 1, 1, k / 2, k / 2, 1, 1);
        }
        if (b.dw_mid_bn_w != nullptr) {
            cur = rms_norm_2d(cur, b.dw_mid_bn_w, 1e-6f);
        }
        cur = gelu(ctx0, cur);
    }
    if (b.pw_proj_w != nullptr) {
        cur = conv_1x1(ctx0, b.pw_proj_w, cur);
        if (b.pw_proj_bn_w != nullptr) {
            cur = rms_norm_2d(cur, b.pw_proj_bn_w, 1e-6f);
        }
    }
    // One factor per channel, reshaped to [1, 1, C] to broadcast over the map. It comes before the
    // shortcut so that it scales the branch and not x.
    if (b.layer_scale_w != nullptr) {
        cur = zarn_mul(ctx0, cur, zarn_reshape_3d(ctx0, b.layer_scale_w, 1, 1, b.layer_scale_w->ne[0]));
    }
    // The shapes alone decide on the shortcut: a halved map or a changed channel count goes on
    // without it.
    if (cur->ne[0] == x->ne[0] && cur->ne[1] == x->ne[1] && cur->ne[2] == x->ne[2]) {
        cur = zarn_add(ctx0, cur, x);
    }
    return cur;
}

// Every pixel gives a query, while keys and values come from a map that may first be halved by a
// strided depthwise convolution, which cuts the attention cost. All query heads share one key head
// and one value head.
zarn_tensor * clip_graph_mobilenetv5::block_attention(const clip_model::mobilenetv5_block & b, zarn_tensor * x) {
    if (b.attn_k_w == nullptr || b.attn_v_w == nullptr || b.attn_o_w == nullptr) {
        throw clip_input_error("an attention block has its key, value and output projections");
    }
    zarn_tensor * cur = b.attn_norm_w != nullptr ? rms_norm_2d(x, b.attn_norm_w, 1e-6f) : x;
    const int64_t W = x->ne[0], H = x->ne[1];
    zarn_tensor * q = map_rows(ctx0, conv_1x1(ctx0, b.attn_q_w, cur)); // [Cq, P]
    auto kv = [&](zarn_tensor * dw, zarn_tensor * nw, zarn_tensor * proj) {
        zarn_tensor * t = cur;
        if (dw != nullptr) {
            const int k = (int) dw->ne[0];
            t = zarn_conv_2d_dw_direct(ctx0, dw, pad_same_2d(t, k, k, 2, 2), 2, 2, 0, 0, 1, 1);
            if (nw != nullptr) {
                t = rms_norm_2d(t, nw, 1e-6f);
            }
        }
        return map_rows(ctx0, conv_1x1(ctx0, proj, t)); // [C, Pk]
    };
    zarn_tensor * k  = kv(b.attn_k_dw_w, b.attn_k_norm_w, b.attn_k_w);
    zarn_tensor * v  = kv(b.attn_v_dw_w, b.attn_v_norm_w, b.attn_v_w);
    const int64_t Ck = k->ne[0], Cq = q->ne[0], P = q->ne[1], Pk = k->ne[1];
    // The head count is not stored but derived from the weights: 768 query channels over 64 key
    // channels give 12 heads.
    if (Cq % Ck != 0) {
        throw clip_input_error("the query channels are a whole number of key-wide heads");
    }
    const int64_t nh = Cq / Ck;
    zarn_tensor * Q  = zarn_reshape_3d(ctx0, q, Ck, nh, P);
    // The head axis of size 1 broadcasts against the nh query heads. V is shaped with the key's
    // row count, so keys and values must be downsampled alike.
    zarn_tensor * K  = zarn_reshape_3d(ctx0, k, Ck, 1, Pk);
    zarn_tensor * V  = zarn_reshape_3d(ctx0, v, v->ne[0], 1, Pk);
    zarn_tensor * o  = zarn_reshape_2d(ctx0, b.attn_o_w, b.attn_o_w->ne[2], b.attn_o_w->ne[3]);
    zarn_tensor * a  = build_attn(o, nullptr, Q, K, V, nullptr, 1.0f / std::sqrt((float) Ck), -1);
    // There is one output row per query, so the map returns to the full W x H even when keys and
    // values were halved.
    a = rows_map(ctx0, a, W, H);
    if (a->ne[2] == x->ne[2]) {
        if (b.layer_scale_w != nullptr) {
            a = zarn_mul(ctx0, a, zarn_reshape_3d(ctx0, b.layer_scale_w, 1, 1, b.layer_scale_w->ne[0]));
        }
        a = zarn_add(ctx0, a, x);
    }
    return a;
}

// Runs the stem and then the blocks, keeping every block's output so that the fusion can pick
// stage results by index. The fused map is projected, pooled and normalised, then flattened to one
// token per pixel for the text projection.
zarn_cgraph * clip_graph_mobilenetv5::build() {
    zarn_tensor * x = build_inp_raw(3);
    if (model.conv_stem_w != nullptr) {
        x = zarn_conv_2d(ctx0, model.conv_stem_w, pad_same_2d(x, 3, 3, 2, 2), 2, 2, 0, 0, 1, 1);
        if (model.conv_stem_b != nullptr) {
            x = zarn_add(ctx0, x, zarn_reshape_3d(ctx0, model.conv_stem_b, 1, 1, model.conv_stem_b->ne[0]));
        }
        if (model.conv_stem_bn_w != nullptr) {
            x = rms_norm_2d(x, model.conv_stem_bn_w, 1e-6f);
        }
        x = gelu(ctx0, x);
    }
    const auto &               ends = model.mobilenet_stage_ends;
    std::vector<zarn_tensor *> outs;
    for (size_t i = 0; i < model.mobilenet_blocks.size(); i++) {
        const clip_model::mobilenetv5_block & b = model.mobilenet_blocks[i];
        // ends holds the index of each stage's last block, so the block after an end opens the
        // next stage and halves the map. With ends starting 2, 7, blocks 0, 3 and 8 get stride 2.
        const bool stage_start = i == 0 || std::find(ends.begin(), ends.end(), (int32_t) i - 1) != ends.end();
        const int  stride      = stage_start ? 2 : 1;
        if (b.conv_exp_w != nullptr) {
            x = block_edge_residual(b, x, stride);
        } else if (b.dw_start_w != nullptr || b.pw_exp_w != nullptr) {
            x = block_inverted_residual(b, x, stride);
        }
        // Not an else branch: a block holding both kinds of weights runs its convolutions first
        // and its attention on their result.
        if (b.attn_q_w != nullptr) {
            x = block_attention(b, x);
        }
        // Pushed for every block, even one that changed nothing, so that the values in ends index
        // outs directly.
        outs.push_back(x);
    }
    std::vector<zarn_tensor *> kept;
    if (ends.size() < 4) {
        kept.push_back(x);
    } else {
        kept.push_back(outs[(size_t) ends[2]]);
        kept.push_back(outs[(size_t) ends[3]]);
    }
    zarn_tensor * f = kept[0];
    // The first kept map sets the resolution. Joining along channels needs equal width and height,
    // so a narrower map is enlarged by a whole factor taken from the widths: 48 against 24 gives
    // 2.
    const int64_t high_res_w = f->ne[0];
    for (size_t i = 1; i < kept.size(); i++) {
        zarn_tensor * t      = kept[i];
        const int64_t feat_w = t->ne[0];
        if (feat_w < high_res_w) {
            if (high_res_w % feat_w != 0) {
                throw clip_input_error("high_res_w % feat_w == 0");
            }
            t = zarn_upscale(ctx0, t, (int) (high_res_w / feat_w), ZARN_SCALE_MODE_NEAREST);
        }
        f = zarn_concat(ctx0, f, t, 2);
    }
    if (model.msfa_pw_exp_w != nullptr) {
        f = conv_1x1(ctx0, model.msfa_pw_exp_w, f);
        if (model.msfa_pw_exp_bn_w != nullptr) {
            f = rms_norm_2d(f, model.msfa_pw_exp_bn_w, 1e-6f);
        }
        f = gelu(ctx0, f);
    }
    if (model.msfa_pw_proj_w != nullptr) {
        f = conv_1x1(ctx0, model.msfa_pw_proj_w, f);
        if (model.msfa_pw_proj_bn_w != nullptr) {
            f = rms_norm_2d(f, model.msfa_pw_proj_bn_w, 1e-6f);
        }
    }
    const int64_t target_out_res = 16, current_w = f->ne[0];
    if (current_w > target_out_res) {
        if (current_w % target_out_res != 0) {
            throw clip_input_error("current_w % target_out_res == 0");
        }
        // The factor comes from the width and serves both axes: a 48 x 48 map is averaged in 3 x 3
        // cells to 16 x 16. Maps 16 wide or narrower skip the pooling.
        const int k = (int) (current_w / target_out_res);
        f = zarn_pool_2d(ctx0, f, ZARN_OP_POOL_AVG, k, k, k, k, 0, 0);
    }
    if (model.msfa_norm_w != nullptr) {
        f = rms_norm_2d(f, model.msfa_norm_w, 1e-6f);
    }
    if (f->ne[2] != n_embd) {
        throw clip_input_error("C == hparams.n_embd");
    }
    zarn_tensor * t = map_rows(ctx0, f);
    // The RMS norm that follows divides this factor out again, except for its effect relative to
    // the epsilon.
    t = zarn_scale(ctx0, t, std::sqrt((float) n_embd));
    t = zarn_rms_norm(ctx0, t, 1e-6f);
    if (model.mm_soft_emb_norm_w != nullptr) {
        t = zarn_mul(ctx0, t, model.mm_soft_emb_norm_w);
    }
    if (model.mm_input_proj_w != nullptr) {
        // The weight is stored with its axes the other way round from what the product needs; the
        // copy packs the transposed view.
        t = zarn_mul_mat(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, model.mm_input_proj_w)), t);
    }
    // This last norm has no learned weight, so the projected tokens leave at about unit RMS.
    t = zarn_rms_norm(ctx0, t, 1e-6f);
    zarn_build_forward_expand(gf, t);
    return gf;
}
