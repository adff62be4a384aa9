// Conformer audio encoders (lfm2a, parakeet): an 8x convolutional subsampling, blocks of half-step
// feed-forward, relative-position self-attention, a gated depthwise convolution module and a second
// half-step feed-forward, then an MLP projector. parakeet computes its position table in the graph,
// masks keys past the clip and uses stored batch-norm statistics in the convolution module.

#include "models.h"

namespace {

// Turns a failed shape or presence check into a clip_input_error while the graph is still being
// built, before the offending tensor reaches an operation.
void need(bool ok, const char * what) {
    if (!ok) {
        throw clip_input_error(what);
    }
}

// Division rounded up, for a non-negative a and positive b: cdiv(101, 2) is 51, where plain
// division gives 50.
int64_t cdiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

} // namespace

// Takes the raw [n_len, n_mel] input to one row per remaining time step. Entries 0, 2 and 5 of the
// weight arrays have stride 2 and shrink both time and frequency; 3 and 6 have stride 1 and mix
// channels. The five names only label the intermediate tensors.
zarn_tensor * clip_graph_conformer::build_subsampling(const char * const names[5]) {
    const auto & w = model.pre_encode_conv_w;
    const auto & b = model.pre_encode_conv_b;
    zarn_tensor * inp   = build_inp_raw(1);
    const int64_t n_len = img.nx, n_mel = img.ny;
    // [n_len, n_mel] to an image n_mel wide and n_len high
    zarn_tensor * cur = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, inp, n_len, n_mel)));
    cur               = zarn_reshape_4d(ctx0, cur, n_mel, n_len, 1, 1);
    // One bias value per channel, shaped 1 x 1 x C so that it broadcasts over frequency and time.
    auto add_bias     = [&](zarn_tensor * t, zarn_tensor * bias) {
        return zarn_add(ctx0, t, zarn_reshape_3d(ctx0, bias, 1, 1, zarn_nelements(bias)));
    };
    // a kernel of another channel count than its input would end the process inside the convolution
    auto full = [&](int i, int s, int p) {
        need(w[i]->ne[2] == cur->ne[2] && zarn_nelements(b[i]) == w[i]->ne[3], "pre_encode conv kernel fits its input");
        return add_bias(zarn_conv_2d(ctx0, w[i], cur, s, s, p, p, 1, 1), b[i]);
    };
    auto depthwise = [&](int i) {
        // The product of the last two kernel dimensions is compared, so the channel count may be
        // stored in either of them.
        need(w[i]->ne[2] * w[i]->ne[3] == cur->ne[2] && zarn_nelements(b[i]) == cur->ne[2],
             "pre_encode depthwise kernel fits its input");
        return add_bias(zarn_conv_2d_dw_direct(ctx0, w[i], cur, 2, 2, 1, 1, 1, 1), b[i]);
    };
    // Only the full convolutions are followed by a ReLU; the depthwise results go straight into
    // the next one.
    cur = zarn_relu(ctx0, full(0, 2, 1));
    cb(cur, names[0], -1);
    cur = depthwise(2);
    cb(cur, names[1], -1);
    cur = zarn_relu(ctx0, full(3, 1, 0));
    cb(cur, names[2], -1);
    cur = depthwise(5);
    cb(cur, names[3], -1);
    cur = zarn_relu(ctx0, full(6, 1, 0));
    cb(cur, names[4], -1);
    // [F, T, C] to one token a time row: frequency fastest, then channel
    const int64_t F = cur->ne[0], T = cur->ne[1], C = cur->ne[2];
    // The permute gives [F, C, T], and the copy makes it contiguous so that F and C can merge. For
    // example, F = 16 and C = 256 give rows of 4096 values, which pre_encode_out_w must accept.
    cur = zarn_cont(ctx0, zarn_permute(ctx0, cur, 0, 2, 1, 3));
    cur = zarn_reshape_2d(ctx0, cur, F * C, T);
    return linear(model.pre_encode_out_w, model.pre_encode_out_b, cur);
}

// Scores are the sum of a content term, (q + u) times key, and a position term, (q + v) times the
// projected distance row. Memory grows with T squared per head. A null mask lets every query see
// every key.
zarn_tensor * clip_graph_conformer::build_rel_pos_attn(const clip_layer & l, zarn_tensor * cur, zarn_tensor * pos,
                                                       zarn_tensor * mask, int il) {
    const int64_t T = cur->ne[1], R = pos->ne[1];
    // Distances run from -(T - 1) to T - 1, hence 2T - 1 rows; the shifted view below would read
    // wrong elements with any other count.
    need(R == 2 * T - 1, "pos_emb rows == 2 * n_tokens - 1");
    need(l.q_w != nullptr && l.k_w != nullptr && l.v_w != nullptr && l.linear_pos_w != nullptr,
         "layer.q_w && layer.k_w && layer.v_w && layer.linear_pos_w");
    need(zarn_nelements(l.pos_bias_u) == n_embd && zarn_nelements(l.pos_bias_v) == n_embd,
         "pos_bias_u and pos_bias_v hold n_embd values");
    zarn_tensor * q = zarn_reshape_3d(ctx0, linear(l.q_w, l.q_b, cur), d_head, n_head, T);
    zarn_tensor * k = zarn_reshape_3d(ctx0, linear(l.k_w, l.k_b, cur), d_head, n_head, T);
    zarn_tensor * v = zarn_reshape_3d(ctx0, linear(l.v_w, l.v_b, cur), d_head, n_head, T);
    zarn_tensor * p = zarn_reshape_3d(ctx0, build_mm(l.linear_pos_w, pos), d_head, n_head, R);
    cb(p, "pos_proj", il);
    // The two learned biases hold one d_head vector per head and broadcast over all T queries.
    zarn_tensor * qu = zarn_add(ctx0, q, zarn_reshape_3d(ctx0, l.pos_bias_u, d_head, n_head, 1));
    zarn_tensor * qv = zarn_add(ctx0, q, zarn_reshape_3d(ctx0, l.pos_bias_v, d_head, n_head, 1));
    qu = zarn_permute(ctx0, qu, 0, 2, 1, 3);
    qv = zarn_permute(ctx0, qv, 0, 2, 1, 3);
    k  = zarn_permute(ctx0, k, 0, 2, 1, 3);
    p  = zarn_permute(ctx0, p, 0, 2, 1, 3);
    zarn_tensor * content = zarn_mul_mat(ctx0, k, qu); // [T keys, T queries, heads]
    zarn_tensor * by_pos  = zarn_mul_mat(ctx0, p, qv); // [R rows, T queries, heads]
    // query i and key j read table row (T - 1) - (i - j): a row stride one shorter than the table
    const size_t es = zarn_element_size(by_pos);
    // With T = 3 and R = 5 the view starts at element 2 and steps by 4: query 0 reads columns 2-4
    // of its row, query 1 columns 1-3, query 2 columns 0-2. This relies on by_pos being
    // contiguous, as the reads step across row boundaries.
    by_pos = zarn_view_3d(ctx0, by_pos, T, T, n_head, (size_t) (R - 1) * es, by_pos->nb[2], (size_t) (T - 1) * es);
    zarn_tensor * scores = zarn_add(ctx0, content, zarn_cont(ctx0, by_pos));
    cb(scores, "attn_scores", il);
    zarn_tensor * probs = zarn_soft_max_ext(ctx0, scores, mask, kq_scale, 0.0f);
    zarn_tensor * vt    = zarn_cont(ctx0, zarn_permute(ctx0, v, 1, 2, 0, 3)); // [T, d_head, heads]
    zarn_tensor * out   = zarn_mul_mat(ctx0, vt, probs);                        // [d_head, T, heads]
    // Back to [d_head, heads, T], so that the heads of one token lie side by side and merge into
    // n_embd.
    out = zarn_cont_2d(ctx0, zarn_permute(ctx0, out, 0, 2, 1, 3), n_embd, T);
    return linear(l.o_w, l.o_b, out);
}

// Same scoring as build_rel_pos_attn, but each query sees only the 128 keys on either side and
// itself. Queries are cut into nb blocks of 256, each compared with a window of 512 keys, so
// memory grows linearly with T. For T = 9000, nb is 36 and Tp 9216.
zarn_tensor * clip_graph_conformer::build_rel_pos_attn_banded(const clip_layer & l, zarn_tensor * cur, zarn_tensor * pos,
                                                              zarn_tensor * mask, zarn_tensor * band, int il) {
    const int64_t T = cur->ne[1], nb = (T + 255) / 256, Tp = 256 * nb;
    // One row per offset: 128 before, the token itself, 128 after.
    need(pos->ne[1] == 257, "pos_emb rows == 257");
    need(l.q_w != nullptr && l.k_w != nullptr && l.v_w != nullptr && l.linear_pos_w != nullptr,
         "layer.q_w && layer.k_w && layer.v_w && layer.linear_pos_w");
    need(zarn_nelements(l.pos_bias_u) == n_embd && zarn_nelements(l.pos_bias_v) == n_embd,
         "pos_bias_u and pos_bias_v hold n_embd values");
    const size_t  es = sizeof(float);
    zarn_tensor * q  = zarn_reshape_3d(ctx0, linear(l.q_w, l.q_b, cur), d_head, n_head, T);
    zarn_tensor * k  = zarn_reshape_3d(ctx0, linear(l.k_w, l.k_b, cur), d_head, n_head, T);
    zarn_tensor * v  = zarn_reshape_3d(ctx0, linear(l.v_w, l.v_b, cur), d_head, n_head, T);
    zarn_tensor * p  = zarn_reshape_3d(ctx0, build_mm(l.linear_pos_w, pos), d_head, n_head, 257);
    zarn_tensor * qu = zarn_add(ctx0, q, zarn_reshape_3d(ctx0, l.pos_bias_u, d_head, n_head, 1));
    zarn_tensor * qv = zarn_add(ctx0, q, zarn_reshape_3d(ctx0, l.pos_bias_v, d_head, n_head, 1));
    // Queries are padded at the end to a whole number of blocks; the rows this adds are cut off
    // again before the output projection.
    auto blocks = [&](zarn_tensor * t) { // [d, H, T] to [d, 256, H, nb]
        t = zarn_pad(ctx0, t, 0, 0, (int) (Tp - T), 0);
        return zarn_permute(ctx0, zarn_reshape_4d(ctx0, t, d_head, n_head, 256, nb), 0, 2, 1, 3);
    };
    // block b sees keys 256 b - 128 .. 256 b + 383: two 256-token halves of the sequence padded by 128 in front
    auto windows = [&](zarn_tensor * t) { // [d, H, T] to [d, H, 512, nb]
        // The padded length is Tp + 256, or nb + 1 stretches of 256. View a takes stretches 0 to
        // nb - 1 and view b stretches 1 to nb, so joined they overlap the neighbouring windows by
        // half. For T = 9000 the length is 9472 = 37 * 256, and the last window ends exactly
        // there.
        t = zarn_pad_ext(ctx0, t, 0, 0, 0, 0, 128, (int) (Tp + 128 - T), 0, 0);
        zarn_tensor * a = zarn_view_4d(ctx0, t, d_head, n_head, 256, nb, t->nb[1], t->nb[2], 256 * t->nb[2], 0);
        zarn_tensor * b = zarn_view_4d(ctx0, t, d_head, n_head, 256, nb, t->nb[1], t->nb[2], 256 * t->nb[2], 256 * t->nb[2]);
        return zarn_concat(ctx0, zarn_cont(ctx0, a), zarn_cont(ctx0, b), 2);
    };
    zarn_tensor * kw = zarn_permute(ctx0, windows(k), 0, 2, 1, 3);                 // [d, 512, H, nb]
    zarn_tensor * content = zarn_mul_mat(ctx0, kw, blocks(qu));                    // [512, 256, H, nb]
    // query i's 257 keys start at window slot i: rows read with a stride one longer than the window
    content = zarn_view_4d(ctx0, content, 257, 256, n_head, nb, 513 * es, content->nb[2], content->nb[3], 0);
    // No shift is needed here: column o already belongs to offset o - 128, matching the realigned
    // content scores.
    zarn_tensor * by_pos = zarn_mul_mat(ctx0, zarn_permute(ctx0, p, 0, 2, 1, 3), blocks(qv)); // [257, 256, H, nb]
    // The scale is applied before the mask is added, so mask values reach the softmax unscaled.
    zarn_tensor * scores = zarn_scale(ctx0, zarn_add(ctx0, zarn_cont(ctx0, content), by_pos), kq_scale);
    // Window slots outside the sequence hold zero keys, and only this mask can exclude them.
    // Queries added as padding get zero mask rows; their results are discarded later.
    zarn_tensor * m      = zarn_pad(ctx0, mask, 0, (int) (Tp - T), 0, 0);
    scores = zarn_add(ctx0, scores, zarn_reshape_4d(ctx0, m, 257, 256, 1, nb));
    cb(scores, "attn_scores", il);
    zarn_tensor * probs = zarn_soft_max(ctx0, scores);
    // back into the window: offset o of query i is slot i + o (rows padded to 513, read with stride 512)
    probs = zarn_pad(ctx0, probs, 256, 0, 0, 0);
    // The inverse of the earlier view: value o of row i sits at 513 i + o, which a stride of 512
    // reads as slot i + o. The slots of a row outside its 257 values fall on the padding.
    probs = zarn_view_4d(ctx0, probs, 512, 256, n_head, nb, 512 * es, probs->nb[2], probs->nb[3], 0);
    // The 512 x 256 band is shared by all heads and blocks, since the slots a query may use depend
    // only on its place in the block.
    probs = zarn_mul(ctx0, zarn_cont(ctx0, probs), band);
    zarn_tensor * vt  = zarn_cont(ctx0, zarn_permute(ctx0, windows(v), 1, 2, 0, 3)); // [512, d, H, nb]
    zarn_tensor * out = zarn_mul_mat(ctx0, vt, probs);                              // [d, 256, H, nb]
    out = zarn_reshape_2d(ctx0, zarn_cont(ctx0, zarn_permute(ctx0, out, 0, 2, 1, 3)), n_embd, Tp);
    // Drops the Tp - T padding queries, so the result has one row per input token again.
    out = zarn_cont(ctx0, zarn_view_2d(ctx0, out, n_embd, T, out->nb[1], 0));
    return linear(l.o_w, l.o_b, out);
}

// Pointwise projection to 2C channels, a gate that halves them, a depthwise convolution over time,
// normalization, SiLU and a second pointwise projection. The length T is kept, and the caller adds
// the residual. With biases false, the pointwise biases are ignored even if loaded.
zarn_tensor * clip_graph_conformer::build_conv_module(const clip_layer & l, zarn_tensor * cur, int pad_left,
                                                      conv_norm_kind kind, bool biases, int il) {
    zarn_tensor * pw1 = l.conv_pw1_w;
    if (zarn_n_dims(pw1) == 3 && pw1->ne[0] == 1) { // stored as a 1-wide convolution kernel
        pw1 = zarn_reshape_2d(ctx0, pw1, pw1->ne[1], pw1->ne[2]);
    }
    zarn_tensor * x = linear(pw1, biases ? l.conv_pw1_b : nullptr, cur);
    const int64_t C = x->ne[0] / 2, T = x->ne[1];
    zarn_tensor * a = zarn_cont(ctx0, zarn_view_2d(ctx0, x, C, T, x->nb[1], 0));
    zarn_tensor * g = zarn_cont(ctx0, zarn_view_2d(ctx0, x, C, T, x->nb[1], (size_t) C * zarn_element_size(x)));
    // The first C channels are the signal, the last C its gate, squashed to 0..1.
    x = zarn_mul(ctx0, a, zarn_sigmoid(ctx0, g));
    cb(x, "conv_glu", il);
    const int64_t K = l.conv_dw_w->ne[0];
    // The bound on pad_left keeps the right padding, K - 1 - pad_left, from going negative.
    need(zarn_nelements(l.conv_dw_w) == K * C && pad_left <= K - 1, "conv_dw holds one kernel per channel");
    // time-major, zero-padded, a sliding dot product per channel: [C, T] again
    zarn_tensor * xt = zarn_cont(ctx0, zarn_transpose(ctx0, x));
    // K - 1 zeros in total make the sliding product return exactly T steps: K = 9 with pad_left 4
    // puts 4 on each side. A pad_left of K - 1 would make it causal.
    xt = zarn_pad_ext(ctx0, xt, pad_left, (int) (K - 1 - pad_left), 0, 0, 0, 0, 0, 0);
    xt = zarn_reshape_3d(ctx0, xt, T + K - 1, C, 1);
    x  = zarn_reshape_2d(ctx0, zarn_ssm_conv(ctx0, xt, zarn_reshape_2d(ctx0, l.conv_dw_w, K, C)), C, T);
    if (l.conv_dw_b != nullptr) {
        x = zarn_add(ctx0, x, l.conv_dw_b);
    }
    cb(x, "conv_dw", il);
    // Stored statistics replace those of the current clip, so a frame's result does not depend on
    // the clip's other frames. The scale and shift below apply to both kinds.
    if (kind == conv_norm_kind::batch_stats) {
        x = zarn_div(ctx0, zarn_sub(ctx0, x, l.conv_norm_mean), zarn_sqrt(ctx0, l.conv_norm_var));
    }
    x = zarn_add(ctx0, zarn_mul(ctx0, x, l.conv_norm_w), l.conv_norm_b);
    x = zarn_silu(ctx0, x);
    zarn_tensor * pw2 = l.conv_pw2_w;
    if (zarn_n_dims(pw2) == 3 && pw2->ne[0] == 1) {
        pw2 = zarn_reshape_2d(ctx0, pw2, pw2->ne[1], pw2->ne[2]);
    }
    return linear(pw2, biases ? l.conv_pw2_b : nullptr, x);
}

// The norm feeds only the branch; the residual is the unnormalized x, and half the branch output
// is added to it. Null biases are passed on for models that have none.
zarn_tensor * clip_graph_conformer::build_half_ffn(zarn_tensor * x, zarn_tensor * nw, zarn_tensor * nb, zarn_tensor * up,
                                                   zarn_tensor * up_b, zarn_tensor * down, zarn_tensor * down_b,
                                                   norm_type nt, float norm_eps, int il) {
    zarn_tensor * h = build_norm(x, nw, nb, nt, norm_eps, il);
    h = build_ffn(h, up, up_b, nullptr, nullptr, down, down_b, FFN_OP_SILU, il);
    return zarn_add(ctx0, x, zarn_scale(ctx0, h, 0.5f));
}

// Plain attention over B independent sequences, where the query count nq may differ from the key
// count nk. E must be divisible by heads, and k and v must share nk and B.
zarn_tensor * clip_graph_conformer::build_mha(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, int heads, float scale,
                                              zarn_tensor * mask) {
    const int64_t E = q->ne[0], nq = q->ne[1], nk = k->ne[1], B = q->ne[2], d = E / heads;
    q = zarn_permute(ctx0, zarn_reshape_4d(ctx0, q, d, heads, nq, B), 0, 2, 1, 3);
    k = zarn_permute(ctx0, zarn_reshape_4d(ctx0, k, d, heads, nk, B), 0, 2, 1, 3);
    zarn_tensor * vt = zarn_cont(ctx0, zarn_permute(ctx0, zarn_reshape_4d(ctx0, v, d, heads, nk, B), 1, 2, 0, 3));
    zarn_tensor * kq = zarn_scale(ctx0, zarn_mul_mat(ctx0, k, q), scale); // [nk, nq, heads, B]
    if (mask != nullptr) {
        // Added after scaling, so the mask must hold final score offsets and broadcast to [nk, nq,
        // heads, B].
        kq = zarn_add(ctx0, kq, mask);
    }
    zarn_tensor * out = zarn_mul_mat(ctx0, vt, zarn_soft_max(ctx0, kq)); // [d, nq, heads, B]
    out = zarn_cont(ctx0, zarn_permute(ctx0, out, 0, 2, 1, 3));
    return zarn_reshape_3d(ctx0, out, E, nq, B);
}

zarn_cgraph * clip_graph_conformer::build() {
    const int64_t n_len = img.nx;
    // The stored table is used here only to bound the clip length; the attention reads the pos_emb
    // input instead.
    if (model.position_embeddings == nullptr || model.position_embeddings->ne[1] < n_len / 2) {
        throw clip_input_error("model.position_embeddings->ne[1] >= n_pos");
    }
    for (const clip_layer & l : model.layers) {
        // linear accepts a null bias, as the parakeet blocks rely on, so a missing one would
        // otherwise go unnoticed.
        need(l.q_b != nullptr && l.k_b != nullptr && l.v_b != nullptr && l.o_b != nullptr,
             "layer.q_b && layer.k_b && layer.v_b && layer.o_b");
    }
    // Needed before the subsampling exists, to size pos_emb: 1000 frames become 500, 250, then T =
    // 125, with 249 position rows. The check after build_subsampling confirms the estimate.
    const int64_t T   = cdiv(cdiv(cdiv(n_len, 2), 2), 2);
    // An input to be filled under its name before the graph runs; linear_pos_w must accept its
    // width of 512.
    zarn_tensor * pos = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, 512, 2 * T - 1);
    zarn_set_name(pos, "pos_emb");
    zarn_set_input(pos);

    static const char * const names[5] = { "conformer.pre_encode.conv.0", "conformer.pre_encode.conv.2",
                                           "conformer.pre_encode.conv.3", "conformer.pre_encode.conv.5",
                                           "conformer.pre_encode.conv.6" };
    zarn_tensor * cur = build_subsampling(names);
    cb(cur, "conformer.pre_encode.out", -1);
    need(cur->ne[1] == T, "the subsampling halves the frames three times");
    const float e = 1e-5f;
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & l = model.layers[il];
        // Every block runs half feed-forward, attention, convolution, half feed-forward and a
        // closing norm, each step adding to cur.
        cur = build_half_ffn(cur, l.ff_norm_w, l.ff_norm_b, l.ff_up_w, l.ff_up_b, l.ff_down_w, l.ff_down_b, NORM_TYPE_NORMAL,
                             e, il);
        zarn_tensor * h = build_norm(cur, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, e, il);
        cur = zarn_add(ctx0, cur, build_rel_pos_attn(l, h, pos, nullptr, il));
        h   = build_norm(cur, l.norm_conv_w, l.norm_conv_b, NORM_TYPE_NORMAL, e, il);
        // Half of K - 1 on the left centres an odd kernel, so each frame sees as far ahead as
        // behind.
        cur = zarn_add(ctx0, cur,
                       build_conv_module(l, h, (int) (l.conv_dw_w->ne[0] - 1) / 2, conv_norm_kind::affine, true, il));
        cur = build_half_ffn(cur, l.ff_norm_1_w, l.ff_norm_1_b, l.ff_up_1_w, l.ff_up_1_b, l.ff_down_1_w, l.ff_down_1_b,
                             NORM_TYPE_NORMAL, e, il);
        cur = build_norm(cur, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, e, il);
        cb(cur, "layer_out", il);
    }
    cur = build_norm(cur, model.mm_0_w, model.mm_0_b, NORM_TYPE_NORMAL, e, -1);
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_3_w, model.mm_3_b, FFN_OP_GELU_ERF, -1);
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}

// Differs from the conformer build in its computed position table, mask input, bias-free blocks
// and a banded attention for long clips. The inputs are made once and shared by all layers.
zarn_cgraph * clip_graph_parakeet::build() {
    const int64_t n_len = img.nx;
    static const char * const names[5] = { "pre_conv_0", "pre_conv_2", "pre_conv_3_relu", "pre_conv_5",
                                           "pre_conv_6_relu" };
    zarn_tensor * cur = build_subsampling(names);
    cb(cur, "pre_enc_out", -1);
    const int64_t T = cur->ne[1];
    need(T == cdiv(n_len, hparams.subsampling_factor), "the subsampling divides the frames by subsampling_factor");
    // past 8192 tokens the T x T scores would not fit: keys within 128 tokens, in blocks of 256 queries
    const bool banded = T > 8192;
    for (const clip_layer & l : model.layers) {
        // The padding passed to build_conv_module comes from the hyperparameter, while the module
        // reads K from the tensor; unequal values would shift the convolution in time.
        need(l.conv_dw_w->ne[0] == hparams.audio_conv_kernel_size, "layer.conv_dw_w->ne[0] == audio_conv_kernel_size");
    }
    // One row per query: a column is a key in the full form, but an offset from the query in the
    // banded form, so whoever fills it must follow the same switch.
    zarn_tensor * mask = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, banded ? 257 : T, T);
    zarn_set_name(mask, "attn_mask");
    zarn_set_input(mask);
    zarn_tensor * band = nullptr;
    if (banded) {
        band = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, 512, 256);
        zarn_set_name(band, "local_mask");
        zarn_set_input(band);
    }
    zarn_tensor * freqs = zarn_new_tensor_1d(ctx0, ZARN_TYPE_F32, n_embd / 2);
    zarn_set_name(freqs, "pos_freqs");
    zarn_set_input(freqs);
    const int64_t R   = banded ? 257 : 2 * T - 1;
    // Must list the distances in the row order the chosen attention reads, with distance zero in
    // the middle row: T - 1, or 128 when banded.
    zarn_tensor * rel = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, 1, R);
    zarn_set_name(rel, "rel_positions");
    zarn_set_input(rel);
    // row r: interleaved (sin, cos) of distance d_r times each frequency
    zarn_tensor * ang = zarn_mul_mat(ctx0, zarn_reshape_2d(ctx0, freqs, 1, n_embd / 2), rel); // [E/2, R]
    zarn_tensor * s   = zarn_reshape_3d(ctx0, zarn_sin(ctx0, ang), 1, n_embd / 2, R);
    zarn_tensor * c   = zarn_reshape_3d(ctx0, zarn_cos(ctx0, ang), 1, n_embd / 2, R);
    // Joining [1, E/2, R] tensors along the first dimension pairs each sine with its cosine; for
    // n_embd = 4 a row reads s0, c0, s1, c1. This needs an even n_embd.
    zarn_tensor * pos = zarn_reshape_2d(ctx0, zarn_concat(ctx0, s, c, 0), n_embd, R);
    cb(pos, "pos_emb", -1);

    for (int il = 0; il < n_layer; il++) {
        // A copy, so that clearing the biases leaves the model's own layer untouched.
        clip_layer l = model.layers[il];
        // no linear layer of these blocks has a bias
        l.q_b = l.k_b = l.v_b = l.o_b = nullptr;
        cur = build_half_ffn(cur, l.ff_norm_w, l.ff_norm_b, l.ff_up_w, nullptr, l.ff_down_w, nullptr, NORM_TYPE_NORMAL,
                             eps, il);
        zarn_tensor * h = build_norm(cur, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        cur = zarn_add(ctx0, cur,
                       banded ? build_rel_pos_attn_banded(l, h, pos, mask, band, il) : build_rel_pos_attn(l, h, pos, mask, il));
        h   = build_norm(cur, l.norm_conv_w, l.norm_conv_b, NORM_TYPE_NORMAL, eps, il);
        cur = zarn_add(ctx0, cur,
                       build_conv_module(l, h, (hparams.audio_conv_kernel_size - 1) / 2, conv_norm_kind::batch_stats,
                                         false, il));
        cur = build_half_ffn(cur, l.ff_norm_1_w, l.ff_norm_1_b, l.ff_up_1_w, nullptr, l.ff_down_1_w, nullptr,
                             NORM_TYPE_NORMAL, eps, il);
        cur = build_norm(cur, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cb(cur, "layer_out", il);
    }
    // Unlike the blocks, the projector does use its stored feed-forward biases; only this norm has
    // none.
    cur = build_norm(cur, model.mm_norm_pre_w, nullptr, NORM_TYPE_RMS, 1e-6f, -1);
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_OP_RELU_SQR, -1);
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
