// Whisper-style audio encoder: two 1-D convolutions over the mel frames, learned positions, the shared
// pre-norm blocks, then the projector of the type (ultravox, qwen2a, glma, voxtral, meralion,
// musicflamingo).

#include "models.h"

namespace {

// Every k tokens concatenated into one, the sequence zero-padded to a whole number of stacks.
zarn_tensor * build_stack(zarn_context * ctx0, zarn_tensor * cur, int k, int64_t width) {
    // A factor of 0 or 1 means no stacking, and returning here also keeps the modulo below from
    // dividing by zero.
    if (k < 2) {
        return cur;
    }
    const int64_t n_tok = cur->ne[1];
    // The outer modulo turns a full k into 0 when the length already fits. With 1500 tokens and k
    // = 8, pad is 4 and 1504 / 8 = 188 stacks come out; with 1504 tokens pad is 0.
    const int64_t pad   = (k - n_tok % k) % k;
    if (pad > 0) {
        cur = zarn_pad(ctx0, cur, 0, (int) pad, 0, 0);
    }
    return zarn_reshape_2d(ctx0, zarn_cont(ctx0, cur), width * k, (n_tok + pad) / k);
}

} // namespace

// Turns mel frames into tokens with two convolutions, adds learned positions, runs the shared
// blocks and applies the projector of the type. The checks on the first layer pin down the
// expected weights: both norms with bias, biases on query and value, none on key.
zarn_cgraph * clip_graph_whisper_enc::build() {
    const clip_layer & l0 = model.layers.at(0);
    if (l0.ln_1_w == nullptr || l0.ln_1_b == nullptr) {
        throw clip_input_error("model.layers[0].ln_1_w && model.layers[0].ln_1_b");
    }
    if (l0.ln_2_w == nullptr || l0.ln_2_b == nullptr) {
        throw clip_input_error("model.layers[0].ln_2_w && model.layers[0].ln_2_b");
    }
    if (l0.q_b == nullptr) {
        throw clip_input_error("model.layers[0].q_b");
    }
    if (l0.v_b == nullptr) {
        throw clip_input_error("model.layers[0].v_b");
    }
    if (l0.k_b != nullptr) {
        throw clip_input_error("!model.layers[0].k_b");
    }
    zarn_tensor * inp = build_inp_raw(1);
    const int     k1  = (int) model.conv1d_1_w->ne[0];
    const int     k2  = (int) model.conv1d_2_w->ne[0];
    // Padding by half the kernel keeps the length for an odd kernel at stride 1, and the second
    // convolution halves it through stride 2. With kernels of 3, 3000 frames stay 3000 and then
    // become 1500 positions.
    zarn_tensor * cur = zarn_conv_1d(ctx0, model.conv1d_1_w, inp, 1, k1 / 2, 1);
    cur               = zarn_gelu_erf(ctx0, zarn_add(ctx0, cur, model.conv1d_1_b));
    cur               = zarn_conv_1d(ctx0, model.conv1d_2_w, cur, 2, k2 / 2, 1);
    cur               = zarn_gelu_erf(ctx0, zarn_add(ctx0, cur, model.conv1d_2_b));
    // The convolutions work on [time, channels] while the blocks expect the channels first, hence
    // the transpose and copy.
    cur               = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[1])));
    cb(cur, "after_conv1d", -1);

    const int64_t n_pos = cur->ne[1];
    // The table may be longer than the audio, and its first n_pos rows are used; a shorter one
    // would make the view below read past its end.
    if (model.position_embeddings == nullptr || model.position_embeddings->ne[1] < n_pos) {
        throw clip_input_error("model.position_embeddings->ne[1] >= n_pos");
    }
    zarn_tensor * pos = zarn_view_2d(ctx0, model.position_embeddings, n_embd, n_pos, model.position_embeddings->nb[1], 0);
    cur = build_vit(zarn_reshape_3d(ctx0, cur, n_embd, n_pos, 1), n_pos, NORM_TYPE_NORMAL, hparams.ffn_op, pos, nullptr);
    cur = zarn_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[1] * cur->ne[2]);
    cb(cur, "after_transformer", -1);

    const int k = hparams.proj_stack_factor;
    // These types stack right after the encoder. GLMA also stacks, but only after its norm, which
    // works on single tokens of width n_embd.
    if (proj_type == PROJECTOR_TYPE_ULTRAVOX || proj_type == PROJECTOR_TYPE_VOXTRAL || proj_type == PROJECTOR_TYPE_MERALION) {
        cur = build_stack(ctx0, cur, k, n_embd);
        cb(cur, "after_stacked", -1);
    }
    switch (proj_type) {
        case PROJECTOR_TYPE_ULTRAVOX:
            cur = zarn_mul(ctx0, zarn_rms_norm(ctx0, cur, 1e-6f), model.mm_norm_pre_w);
            // SwiGLU uses one half of the channels to gate the other, so the width halves here and
            // the middle norm and mm_2_w work on that half.
            cur = zarn_swiglu_swapped(ctx0, build_mm(model.mm_1_w, cur));
            cur = zarn_mul(ctx0, zarn_rms_norm(ctx0, cur, 1e-6f), model.mm_norm_mid_w);
            cur = build_mm(model.mm_2_w, cur);
            break;
        case PROJECTOR_TYPE_QWEN2A:
            cur = linear(model.mm_fc_w, model.mm_fc_b, cur);
            break;
        case PROJECTOR_TYPE_GLMA: {
            cur = build_norm(cur, model.mm_norm_pre_w, model.mm_norm_pre_b, NORM_TYPE_NORMAL, eps, -1);
            // Stacking after the norm makes the first linear map take n_embd * k channels when k
            // is at least 2.
            cur = build_stack(ctx0, cur, k, n_embd);
            cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, hparams.ffn_op, -1);
            zarn_tensor * boi = zarn_reshape_2d(ctx0, model.mm_boi, cur->ne[0], 1);
            zarn_tensor * eoi = zarn_reshape_2d(ctx0, model.mm_eoi, cur->ne[0], 1);
            // The learned begin and end embeddings are joined along the token dimension, so the
            // output has two tokens more than the stacked audio. Both must have the projector's
            // output width.
            cur               = zarn_concat(ctx0, zarn_concat(ctx0, boi, cur, 1), eoi, 1);
            break;
        }
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MUSICFLAMINGO:
            cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU_ERF, -1);
            break;
        case PROJECTOR_TYPE_MERALION: {
            cur                = build_norm(cur, model.mm_norm_pre_w, model.mm_norm_pre_b, NORM_TYPE_NORMAL, eps, -1);
            zarn_tensor * h    = zarn_silu(ctx0, linear(model.mm_0_w, model.mm_0_b, cur));
            zarn_tensor * g1   = zarn_silu(ctx0, linear(model.mm_1_w, model.mm_1_b, h));
            zarn_tensor * g2   = linear(model.mm_2_w, model.mm_2_b, h);
            // Two branches of the same hidden state are multiplied element by element, one with
            // SiLU and one without, so their widths must agree.
            cur                = linear(model.mm_3_w, model.mm_3_b, zarn_mul(ctx0, g1, g2));
            break;
        }
        default:
            ZARN_ABORT("%s: unknown projector type", "clip_graph_whisper_enc");
    }
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
