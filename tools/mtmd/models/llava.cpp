// CLIP encoder with the llava projectors: mlp, mlp with norms, ldp, ldpv2 and adapter. The deepest
// layer run and the stacked feature layers follow the file's feature-layer list.

#include "models.h"

#include <algorithm>
#include <cmath>

namespace {

// The CPU multiplies depthwise patches (half precision) only with a half-precision kernel.
zarn_tensor * dw_kernel(zarn_context * ctx, zarn_tensor * w) {
    return w->type == ZARN_TYPE_F32 ? zarn_cast(ctx, w, ZARN_TYPE_F16) : w;
}

// One mobile block of the ldp projector over a [w, h, c] map; residual for block 1 only.
zarn_tensor * ldp_block(clip_graph & g, zarn_tensor * const * t, zarn_tensor * x, int stride, bool residual) {
    zarn_context * ctx0 = g.ctx0;
    zarn_tensor *  inp  = x;
    zarn_tensor *  cur  = zarn_conv_2d_dw(ctx0, dw_kernel(ctx0, t[LDP_DW_W]), x, stride, stride, 1, 1, 1, 1);
    // Channels move to the front, [w, h, c] to [c, w, h], because the norm and its weights work
    // along the first dimension. The second permute undoes this for the pooling below.
    cur = zarn_cont(ctx0, zarn_permute(ctx0, cur, 1, 2, 0, 3));
    cur = zarn_add(ctx0, zarn_mul(ctx0, zarn_norm(ctx0, cur, g.eps), t[LDP_NORM1_W]), t[LDP_NORM1_B]);
    cur = zarn_cont(ctx0, zarn_permute(ctx0, cur, 2, 0, 1, 3));
    cur = zarn_hardswish(ctx0, cur);
    // Keeps the activated map, since the pooling that follows reduces cur to one average per
    // channel and the resulting gates must scale the full map.
    zarn_tensor * s = cur;
    // squeeze-excitation
    cur = zarn_pool_2d(ctx0, cur, ZARN_OP_POOL_AVG, (int) cur->ne[0], (int) cur->ne[1], (int) cur->ne[0],
                       (int) cur->ne[1], 0, 0);
    cur = zarn_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1] * cur->ne[2], 1);
    cur = g.linear(t[LDP_FC1_W], t[LDP_FC1_B], cur);
    cur = zarn_relu(ctx0, cur);
    cur = g.linear(t[LDP_FC2_W], t[LDP_FC2_B], cur);
    cur = zarn_hardsigmoid(ctx0, cur);
    // The [1, 1, c] shape lets one gate per channel spread over the whole w x h map.
    cur = zarn_reshape_3d(ctx0, cur, 1, 1, cur->ne[0]);
    s   = zarn_mul(ctx0, s, cur);
    const int64_t w = s->ne[0], h = s->ne[1];
    // The pointwise convolution is done as a matrix product: positions are flattened to w * h rows
    // of c channels, multiplied, and unfolded again. The new channel count is read from the
    // product, so the weight may change it.
    s = zarn_reshape_2d(ctx0, s, w * h, s->ne[2]);
    s = zarn_cont(ctx0, zarn_permute(ctx0, s, 1, 0, 2, 3));
    s = g.build_mm(t[LDP_PW_W], s);
    s = zarn_reshape_3d(ctx0, s, s->ne[0], w, h);
    s = zarn_add(ctx0, zarn_mul(ctx0, zarn_norm(ctx0, s, g.eps), t[LDP_NORM2_W]), t[LDP_NORM2_B]);
    s = zarn_cont(ctx0, zarn_permute(ctx0, s, 2, 0, 1, 3));
    // The sum needs inp and s to agree in shape, which rules it out for a stride of 2 or a changed
    // channel count.
    if (residual) {
        s = zarn_add(ctx0, s, inp);
    }
    return s;
}

} // namespace

// Runs the encoder blocks up to the deepest layer needed, gathers the requested hidden states,
// then shapes them with the projector chosen by proj_type. The inputs "positions" and, with
// has_llava_proj, "patches" must be filled before the graph runs.
zarn_cgraph * clip_graph_llava::build() {
    if (n_patches_x != n_patches_y) {
        throw clip_input_error("n_patches_x == n_patches_y && \"only square images supported\"");
    }
    // A class token adds one row, so 576 patches make 577 positions. The attention reshapes below
    // depend on this count.
    const int64_t n_pos = n_patches + (model.class_embedding != nullptr ? 1 : 0);

    int deepest = -1;
    for (int l : hparams.feature_layers) {
        deepest = std::max(deepest, l);
    }
    // With no usable entry in the list, the adapter runs all blocks and the other projectors stop
    // one block early. For n_layer = 24 that means 24 blocks against 23.
    if (deepest < 0) {
        deepest = proj_type == PROJECTOR_TYPE_ADAPTER ? n_layer : n_layer - 1;
    }
    // Keeps the block loop inside model.layers when the list names a layer beyond the last one.
    deepest = std::min(deepest, n_layer);
    auto is_feature = [&](int l) {
        return std::find(hparams.feature_layers.begin(), hparams.feature_layers.end(), l) != hparams.feature_layers.end();
    };

    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_pos);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);

    zarn_tensor * x = build_inp();
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    if (model.class_embedding != nullptr) {
        // the class token leads, as its position row 0 and the patches' offset 1 expect
        x = zarn_concat(ctx0, zarn_reshape_2d(ctx0, model.class_embedding, n_embd, 1), x, 1);
    }
    x = zarn_add(ctx0, x, zarn_get_rows(ctx0, model.position_embeddings, positions));
    if (model.pre_ln_w != nullptr) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
        cb(x, "pre_ln", -1);
    }

    std::vector<zarn_tensor *> features;
    for (int il = 0; il < deepest; il++) {
        const clip_layer & layer = model.layers[il];
        // Taken before block il runs, so feature l is the state after l blocks and feature 0 is
        // the embedded input. Since the loop collects them, features are stacked in ascending
        // layer order whatever the order of the list, and a layer listed twice is stacked once.
        if (is_feature(il)) {
            features.push_back(x);
        }
        zarn_tensor * h = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        cb(h, "layer_inp_normed", il);
        zarn_tensor * Q = zarn_reshape_3d(ctx0, linear(layer.q_w, layer.q_b, h), d_head, n_head, n_pos);
        zarn_tensor * K = zarn_reshape_3d(ctx0, linear(layer.k_w, layer.k_b, h), d_head, n_head, n_pos);
        zarn_tensor * V = zarn_reshape_3d(ctx0, linear(layer.v_w, layer.v_b, h), d_head, n_head, n_pos);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        zarn_tensor * a = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        cb(a, "attn_out", il);
        zarn_tensor * y = zarn_add(ctx0, a, x);
        cb(y, "ffn_inp", il);
        zarn_tensor * hn = build_norm(y, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cb(hn, "ffn_inp_normed", il);
        zarn_tensor * f = build_ffn(hn, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                                    layer.ff_down_b, hparams.ffn_op, il);
        cb(f, "ffn_out", il);
        x = zarn_add(ctx0, y, f);
        cb(x, "layer_out", il);
    }
    if (model.post_ln_w != nullptr) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
    }
    // The deepest state is never a block input in the loop, so it is collected here, after the
    // post norm where the model has one. Earlier features are stacked without that norm.
    if (is_feature(deepest)) {
        features.push_back(x);
    }
    // Features join along the channel dimension, so the token count stays and the width grows:
    // three features of 1024 give 3072, which the first projector weight must accept. With no
    // features, x remains the last state.
    if (!features.empty()) {
        x = features[0];
        for (size_t i = 1; i < features.size(); i++) {
            x = zarn_concat(ctx0, x, features[i], 0);
        }
    }

    if (hparams.has_llava_proj) {
        zarn_tensor * patches = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_patches);
        zarn_set_name(patches, "patches");
        zarn_set_input(patches);
        x = zarn_reshape_2d(ctx0, x, x->ne[0], x->ne[1]);
        // Picks rows by the index input, which is how the class token is left out: the result has
        // n_patches rows, while x may have one more.
        x = zarn_get_rows(ctx0, x, patches);
        switch (proj_type) {
            case PROJECTOR_TYPE_MLP:
                x = zarn_gelu(ctx0, linear(model.mm_0_w, model.mm_0_b, x));
                // The second linear layer is optional; without it the activated output of the
                // first is the result.
                if (model.mm_2_w != nullptr) {
                    x = linear(model.mm_2_w, model.mm_2_b, x);
                }
                break;
            case PROJECTOR_TYPE_MLP_NORM:
                x = linear(model.mm_0_w, model.mm_0_b, x);
                // The weights at index 1 and 4 are a norm's scale and bias, placed before the
                // activation and after the last linear layer.
                x = zarn_add(ctx0, zarn_mul(ctx0, zarn_norm(ctx0, x, eps), model.mm_1_w), model.mm_1_b);
                x = zarn_gelu(ctx0, x);
                x = linear(model.mm_3_w, model.mm_3_b, x);
                x = zarn_add(ctx0, zarn_mul(ctx0, zarn_norm(ctx0, x, eps), model.mm_4_w), model.mm_4_b);
                break;
            case PROJECTOR_TYPE_LDP: {
                // The reshape below is fixed at 24 x 24, so another patch count could not fill it.
                if (n_patches != 576) {
                    throw clip_input_error("ldp needs a 24 x 24 patch grid");
                }
                x = zarn_gelu(ctx0, linear(model.mm_model_mlp_1_w, model.mm_model_mlp_1_b, x));
                x = linear(model.mm_model_mlp_3_w, model.mm_model_mlp_3_b, x);
                const int64_t ch = x->ne[0];
                // Turns [ch, 576] into [576, ch] and then into a 24 x 24 map per channel, the
                // layout that the convolutions take.
                x = zarn_cont_4d(ctx0, zarn_permute(ctx0, x, 1, 0, 2, 3), 24, 24, ch, 1);
                x = ldp_block(*this, model.mm_model_block[0], x, 1, true);
                // The stride of 2 shrinks the map from 24 x 24 to 12 x 12, leaving 144 tokens, so
                // no residual can be added here.
                x = ldp_block(*this, model.mm_model_block[1], x, 2, false);
                // one token per position of the 12 x 12 map, its channels together
                x = zarn_cont(ctx0, zarn_permute(ctx0, x, 1, 2, 0, 3));
                x = zarn_reshape_2d(ctx0, x, x->ne[0], x->ne[1] * x->ne[2]);
                break;
            }
            case PROJECTOR_TYPE_LDPV2: {
                if (n_patches != 576) {
                    throw clip_input_error("ldpv2 needs a 24 x 24 patch grid");
                }
                x = zarn_gelu(ctx0, linear(model.mm_model_mlp_0_w, model.mm_model_mlp_0_b, x));
                x = linear(model.mm_model_mlp_2_w, model.mm_model_mlp_2_b, x);
                const int64_t ch = x->ne[0];
                x = zarn_cont_4d(ctx0, zarn_permute(ctx0, x, 1, 0, 2, 3), 24, 24, ch, 1);
                // Averages each 2 x 2 square, so 576 patches become a 12 x 12 map of 144 tokens.
                zarn_tensor * p = zarn_pool_2d(ctx0, x, ZARN_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
                zarn_tensor * c = zarn_conv_2d_dw(ctx0, dw_kernel(ctx0, model.mm_model_peg_0_w), p, 1, 1, 1, 1, 1, 1);
                c = zarn_cont(ctx0, zarn_permute(ctx0, c, 1, 2, 0, 3));
                // The bias has one value per channel, so it is added once the channels lead. The
                // pooled map p takes the same permute before it is summed as the residual,
                // otherwise the two layouts would not match.
                c = zarn_add(ctx0, c, model.mm_model_peg_0_b);
                c = zarn_add(ctx0, c, zarn_cont(ctx0, zarn_permute(ctx0, p, 1, 2, 0, 3)));
                x = zarn_reshape_2d(ctx0, c, ch, c->ne[1] * c->ne[2]);
                break;
            }
            default:
                ZARN_ABORT("llava: unknown projector type");
        }
    } else {
        if (proj_type != PROJECTOR_TYPE_ADAPTER) {
            ZARN_ABORT("llava: unknown projector type");
        }
        // Recovers the side of the square grid from the token count. The reshape needs s * s to
        // equal that count exactly, as with 1024 tokens and s = 32; an extra class token row would
        // not fit.
        const int64_t s  = (int64_t) std::sqrt((double) n_pos);
        const int64_t ch = x->ne[0];
        x = zarn_cont_3d(ctx0, zarn_permute(ctx0, zarn_reshape_2d(ctx0, x, ch, x->ne[1]), 1, 0, 2, 3), s, s, ch);
        x = zarn_conv_2d(ctx0, model.mm_adapter_conv_w, x, 2, 2, 0, 0, 1, 1);
        // Flattens the convolved map and puts channels first, so that the bias and the following
        // products act per token.
        x = zarn_reshape_2d(ctx0, x, x->ne[0] * x->ne[1], x->ne[2]);
        x = zarn_cont(ctx0, zarn_permute(ctx0, x, 1, 0, 2, 3));
        x = zarn_add(ctx0, x, model.mm_adapter_conv_b);
        x = build_mm(model.mm_model_mlp_0_w, x);
        x = zarn_add(ctx0, zarn_mul(ctx0, zarn_norm(ctx0, x, eps), model.mm_model_ln_q_w), model.mm_model_ln_q_b);
        // Working in place is possible because the value before activation has no later reader.
        x = zarn_gelu_inplace(ctx0, x);
        // Two parallel projections of the same input feed a gated unit: one passes through the
        // SiLU and multiplies the other, and a last product maps the result to the output width.
        zarn_tensor * gate = build_mm(model.mm_model_mlp_2_w, x);
        zarn_tensor * up   = build_mm(model.mm_model_mlp_1_w, x);
        x = zarn_swiglu_split(ctx0, gate, up);
        x = build_mm(model.mm_model_mlp_3_w, x);
        // The learned begin and end rows enclose the image tokens, so the output is two rows
        // longer than the convolved map. Both must have the width that the last product gives.
        x = zarn_concat(ctx0, model.mm_boi, x, 1);
        x = zarn_concat(ctx0, x, model.mm_eoi, 1);
    }
    zarn_build_forward_expand(gf, x);
    return gf;
}
