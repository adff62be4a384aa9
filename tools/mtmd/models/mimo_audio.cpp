// MiMo audio encoder: a whisper-style front end, a causal transformer with rotary positions and full or
// windowed blocks plus a skip from block 2, a strided downsampling, residual vector quantisation whose
// code embeddings feed a group-local transformer, then every group merged into one output token.

#include "models.h"

// Turns audio frames into output tokens in one graph: convolutions, a transformer, downsampling,
// quantisation, a second small transformer and a merge of G frames per token. The quantiser picks
// codes inside the graph, and from there on only the summed code embeddings carry the signal.
// Positions and masks are named inputs that must be filled before the run, with sizes that follow
// from T and L. Shape checks stop the build early where the weights and the frame counts disagree.
zarn_cgraph * clip_graph_mimo_audio::build() {
    const int skip_capture_il = 2;
    if ((int) hparams.wa_pattern_mode.size() != n_layer) {
        throw clip_input_error("(int) hparams.wa_pattern_mode.size() == n_layer");
    }
    if (!(n_layer > skip_capture_il)) {
        throw clip_input_error("n_layer > skip_capture_il");
    }
    zarn_tensor * inp = build_inp_raw(1);
    const int     k1  = (int) model.conv1d_1_w->ne[0];
    const int     k2  = (int) model.conv1d_2_w->ne[0];
    // Padding by half an odd kernel keeps the frame count at stride 1, for example 1 on each side
    // for a width of 3.
    zarn_tensor * cur = zarn_conv_1d(ctx0, model.conv1d_1_w, inp, 1, k1 / 2, 1);
    cur               = zarn_gelu_erf(ctx0, zarn_add(ctx0, cur, model.conv1d_1_b));
    cur               = zarn_conv_1d(ctx0, model.conv1d_2_w, cur, 2, k2 / 2, 1);
    cur               = zarn_gelu_erf(ctx0, zarn_add(ctx0, cur, model.conv1d_2_b));
    cur               = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[1])));
    cb(cur, "after_conv1d", -1);
    const int64_t T = cur->ne[1];
    // The stride of 2 leaves (nx - 1) / 2 + 1 frames: 3000 give 1500 and 101 give 51. An even
    // kernel would break this count, and the positions and masks below are sized by T.
    if (T != (img.nx - 1) / 2 + 1 || cur->ne[0] != n_embd) {
        throw clip_input_error("the front end halves the frames into n_embd features");
    }

    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, T);
    zarn_set_name(positions, "mimo_audio_positions");
    zarn_set_input(positions);
    zarn_tensor * full_mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, T, T);
    zarn_set_name(full_mask, "mimo_audio_full_mask");
    zarn_set_input(full_mask);
    zarn_tensor * window_mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, T, T);
    zarn_set_name(window_mask, "mimo_audio_window_mask");
    zarn_set_input(window_mask);

    build_vit_opts opts;
    for (int il = 0; il < n_layer; il++) {
        // Only -1 selects the full mask; other values get the window mask. The list needs one
        // entry per layer, which the size check above ensures.
        opts.layer_attn_masks.push_back(hparams.wa_pattern_mode[(size_t) il] == -1 ? full_mask : window_mask);
    }
    zarn_tensor * skip = nullptr;
    // The callback stores the output of layer 2 while build_vit assembles the graph. The earlier
    // check on n_layer makes sure such a layer exists, since skip would otherwise still be null at
    // the sum below.
    opts.layer_callback = [&](zarn_tensor * t, int il) {
        if (il == skip_capture_il) {
            skip = t;
        }
    };
    // The post norm has to act on the sum of the last state and the skip, so build_vit leaves it
    // out and it is applied after the addition.
    opts.skip_post_ln = true;
    const float theta = hparams.rope_theta;
    auto rope = [&](zarn_tensor * t, const clip_layer &) {
        return zarn_rope_ext(ctx0, t, positions, nullptr, d_head, ZARN_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f,
                             0.0f);
    };
    cur = build_vit(zarn_reshape_3d(ctx0, cur, n_embd, T, 1), T, NORM_TYPE_NORMAL, hparams.ffn_op, nullptr, rope, opts);
    cur = zarn_reshape_2d(ctx0, cur, n_embd, T);
    cur = build_norm(zarn_add(ctx0, cur, skip), model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
    cb(cur, "after_transformer", -1);

    // stride-2 convolution over time without padding
    zarn_tensor * w = model.downsample_conv_w;
    // Without padding, the convolution needs at least one full kernel of frames, hence the lower
    // bound on T. The result has (T - k) / 2 + 1 frames for a kernel of width k.
    if (w->ne[1] != n_embd || w->ne[2] != n_embd || T < w->ne[0]) {
        throw clip_input_error("a.downsample.conv.weight maps n_embd channels to n_embd over the frames");
    }
    cur = zarn_conv_1d(ctx0, w, zarn_cont(ctx0, zarn_transpose(ctx0, cur)), 2, 0, 1);
    cur = zarn_gelu_erf(ctx0, cur);
    cur = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[1])));
    cur = build_norm(cur, model.downsample_norm_w, model.downsample_norm_b, NORM_TYPE_NORMAL, eps, -1);
    cb(cur, "after_downsample", -1);
    const int64_t Td = cur->ne[1];

    // residual vector quantisation: the nearest code of each quantiser, subtracted from the residual
    zarn_tensor * book = model.rvq_codebook;
    zarn_tensor * embd = model.mm_a_code_embd;
    const auto &  sizes = hparams.rvq_codebook_size;
    if (book->ne[0] != cur->ne[0]) {
        throw clip_input_error("dim == inpL->ne[0]");
    }
    if (book->ne[2] != (int64_t) sizes.size() || embd->ne[2] != (int64_t) sizes.size() || embd->ne[0] != n_embd) {
        throw clip_input_error("codebook and code_embd hold one n_embd-wide slice per quantiser");
    }
    zarn_tensor * residual = cur;
    zarn_tensor * code_sum = nullptr;
    for (size_t qi = 0; qi < sizes.size(); qi++) {
        const int64_t S     = sizes[qi];
        // Takes the first S rows of slice qi. Quantisers can have different sizes, and rows past S
        // must stay out of the search.
        zarn_tensor * codes = zarn_view_2d(ctx0, book, book->ne[0], S, book->nb[1], qi * book->nb[2]);
        zarn_tensor * sq    = zarn_sum_rows(ctx0, zarn_sqr(ctx0, zarn_cont(ctx0, codes))); // [1, S]
        // The nearest code minimises |r - c|^2, and as |r|^2 is equal for all codes, this is the
        // same as maximising 2 r.c - |c|^2. For r = 3 and codes 1 and 4 the scores are 5 and 8, so
        // 4 wins at distance 1.
        zarn_tensor * score = zarn_scale(ctx0, zarn_mul_mat(ctx0, codes, residual), 2.0f); // [S, Td]
        score               = zarn_sub(ctx0, score, zarn_reshape_2d(ctx0, sq, S, 1));
        zarn_tensor * idx   = zarn_argmax(ctx0, score);
        cb(idx, "rvq_code", (int) qi);
        // The next quantiser codes what this one left over, so the loop must run in order of qi.
        residual = zarn_sub(ctx0, residual, zarn_get_rows(ctx0, zarn_cont(ctx0, codes), idx));
        // The index found in the codebook looks up a different table here: codebook vectors serve
        // the search, while these n_embd-wide embeddings are what gets summed.
        zarn_tensor * e = zarn_get_rows(ctx0, zarn_view_2d(ctx0, embd, embd->ne[0], embd->ne[1], embd->nb[1], qi * embd->nb[2]),
                                        idx);
        code_sum = code_sum == nullptr ? e : zarn_add(ctx0, code_sum, e);
    }
    cur = code_sum;
    cb(cur, "code_embd_sum", -1);

    const int64_t G = hparams.local_group_size;
    if (G <= 0) {
        throw clip_input_error("group_size > 0");
    }
    // Rounds the frame count up to whole groups. With G = 4 and Td = 750, L is 752 and two zero
    // frames are appended, so that the final reshape divides evenly.
    const int64_t L = G * ((Td + G - 1) / G);
    if (L > Td) {
        cur = zarn_pad(ctx0, cur, 0, (int) (L - Td), 0, 0);
    }
    zarn_tensor * local_pos = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, L);
    zarn_set_name(local_pos, "mimo_audio_local_positions");
    zarn_set_input(local_pos);
    // Attention below spans all L frames in one call, so keeping it within a group depends on the
    // values filled into this mask.
    zarn_tensor * local_mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, L, L);
    zarn_set_name(local_mask, "mimo_audio_local_mask");
    zarn_set_input(local_mask);
    for (size_t k = 0; k < model.local_layers.size(); k++) {
        const clip_layer & l  = model.local_layers[k];
        const int          il = (int) k;
        zarn_tensor *      h  = build_norm(cur, l.ln_1_w, nullptr, NORM_TYPE_RMS, eps, il);
        zarn_tensor *      q  = zarn_reshape_3d(ctx0, linear(l.q_w, l.q_b, h), d_head, n_head, L);
        zarn_tensor *      kk = zarn_reshape_3d(ctx0, linear(l.k_w, l.k_b, h), d_head, n_head, L);
        zarn_tensor *      v  = zarn_reshape_3d(ctx0, linear(l.v_w, l.v_b, h), d_head, n_head, L);
        // This transformer uses its own rotation base and position input, separate from
        // hparams.rope_theta and the positions of the first one.
        q  = zarn_rope_ext(ctx0, q, local_pos, nullptr, d_head, ZARN_ROPE_TYPE_NEOX, 0, 640000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        kk = zarn_rope_ext(ctx0, kk, local_pos, nullptr, d_head, ZARN_ROPE_TYPE_NEOX, 0, 640000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        cur = zarn_add(ctx0, cur, build_attn(l.o_w, nullptr, q, kk, v, local_mask, kq_scale, il));
        h   = build_norm(cur, l.ln_2_w, nullptr, NORM_TYPE_RMS, eps, il);
        cur = zarn_add(ctx0, cur, build_ffn(h, l.ff_up_w, nullptr, l.ff_gate_w, nullptr, l.ff_down_w, nullptr, FFN_OP_SILU, il));
    }
    cur = build_norm(cur, model.local_norm_w, nullptr, NORM_TYPE_RMS, eps, -1);
    cb(cur, "after_local_transformer", -1);
    // Lays G consecutive frames end to end in one row, so 752 frames with G = 4 become 188 rows of
    // 4 * n_embd values for the projector.
    cur = zarn_reshape_2d(ctx0, zarn_cont(ctx0, cur), n_embd * G, L / G);
    cur = build_ffn(cur, model.mm_1_w, nullptr, nullptr, nullptr, model.mm_2_w, nullptr, FFN_OP_GELU_ERF, -1);
    cb(cur, "after_projection", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
