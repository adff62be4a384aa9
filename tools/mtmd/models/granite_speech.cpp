// Granite speech encoder: one token a frame, conformer blocks whose attention runs in independent
// blocks of audio_chunk_size frames with a learned relative-distance term, a CTC branch half way,
// optional collected layer outputs, then a windowed query-former projector.

#include "models.h"

#include <algorithm>
#include <cmath>

// The recorded graph projects each frame to n_embd, runs the conformer layers, and lets learned
// queries condense the frames window by window. Frames are padded twice for different reasons:
// inside each layer to fill the last attention block, where the padding is cut off again, and once
// before the projector to fill the last window. The inputs attn_dists and, if the last block is
// partial, attn_mask are shared by all layers and must be set by name before the graph runs.
// Collected layer outputs widen the frames that the projector reads, not their number.
zarn_cgraph * clip_graph_granite_speech::build() {
    const int64_t n_len = img.nx, n_mel = img.ny;
    // B rounds up: 450 frames in blocks of 200 give B = 3, and pad below is 600 - 450 = 150.
    const int64_t c = hparams.audio_chunk_size, B = (n_len + c - 1) / c;
    zarn_tensor * inp = build_inp_raw(1);
    zarn_tensor * cur = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, inp, n_len, n_mel)));
    cur = linear(model.input_proj_w, model.input_proj_b, cur);
    cb(cur, "inp_linear", -1);
    const auto & fl     = hparams.feature_layers;
    auto         listed = [&](int i) { return std::find(fl.begin(), fl.end(), i) != fl.end(); };
    std::vector<zarn_tensor *> feats;
    // Number 0 stands for the projected input and number n for the output of the nth layer, hence
    // the il + 1 in the loop.
    if (listed(0)) {
        feats.push_back(cur);
        cb(cur, "feature_layer_0", -1);
    }

    // Entry i * c + j holds the table row for query i and key j. One list serves every block and
    // head, as distances depend only on places within a block.
    zarn_tensor * dists = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, c * c);
    zarn_set_name(dists, "attn_dists");
    zarn_set_input(dists);
    zarn_tensor * mask = nullptr;
    // If the frames fill all blocks there is no padding to hide, and the input does not exist at
    // all; code that sets the inputs has to use the same condition.
    if (n_len % c != 0) {
        mask = zarn_new_tensor_4d(ctx0, ZARN_TYPE_F32, c, c, 1, B);
        zarn_set_name(mask, "attn_mask");
        zarn_set_input(mask);
    }
    const int64_t pad = B * c - n_len;
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & l = model.layers[il];
        if (l.q_w == nullptr || l.k_w == nullptr || l.v_w == nullptr) {
            throw clip_input_error("layer.q_w && layer.k_w && layer.v_w");
        }
        // With c = 200 and audio_max_pos_emb = 512 the rows 312 to 712 may be read, so the table
        // needs at least 713.
        if (l.attn_rel_pos_emb->ne[0] != d_head || l.attn_rel_pos_emb->ne[1] < hparams.audio_max_pos_emb + c + 1 ||
            hparams.audio_max_pos_emb < c) {
            // every distance row max_pos_emb + [-c, c] must lie in the table
            throw clip_input_error("attn_rel_pos_emb holds rows max_pos_emb - chunk_size .. max_pos_emb + chunk_size");
        }
        cur = build_half_ffn(cur, l.ff_norm_w, l.ff_norm_b, l.ff_up_w, l.ff_up_b, l.ff_down_w, l.ff_down_b,
                             NORM_TYPE_NORMAL, eps, il);
        zarn_tensor * h = build_norm(cur, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        // Padding comes after the norm, so the added frames are exactly zero when they reach the
        // projections.
        if (pad > 0) {
            h = zarn_pad(ctx0, h, 0, (int) pad, 0, 0);
        }
        zarn_tensor * q = zarn_reshape_4d(ctx0, build_mm(l.q_w, h), d_head, n_head, c, B);
        zarn_tensor * k = zarn_reshape_4d(ctx0, build_mm(l.k_w, h), d_head, n_head, c, B);
        zarn_tensor * v = zarn_reshape_4d(ctx0, build_mm(l.v_w, h), d_head, n_head, c, B);
        zarn_tensor * qt = zarn_permute(ctx0, q, 0, 2, 1, 3); // [d, c, H, B]
        zarn_tensor * kt = zarn_permute(ctx0, k, 0, 2, 1, 3);
        zarn_tensor * scores = zarn_mul_mat(ctx0, kt, qt);   // [c keys, c queries, H, B]
        // the relative term: query i of every head and block with the table row of each (i, key) pair
        zarn_tensor * R  = zarn_reshape_3d(ctx0, zarn_get_rows(ctx0, l.attn_rel_pos_emb, dists), d_head, c, c);
        // The product with R pairs its last dimension with that of qq, so queries must be last.
        // Heads and blocks are folded into one dimension because they all share the same R.
        zarn_tensor * qq = zarn_cont(ctx0, zarn_permute(ctx0, q, 0, 1, 3, 2)); // [d, H, B, c]
        qq = zarn_reshape_3d(ctx0, qq, d_head, n_head * B, c);
        zarn_tensor * rel = zarn_mul_mat(ctx0, R, qq); // [c keys, H * B, c queries]
        rel = zarn_reshape_4d(ctx0, rel, c, n_head, B, c);
        rel = zarn_cont(ctx0, zarn_permute(ctx0, rel, 0, 2, 3, 1)); // [c keys, c queries, H, B]
        // The relative term is added before scaling, so kq_scale applies to both parts alike.
        scores = zarn_scale(ctx0, zarn_add(ctx0, scores, rel), kq_scale);
        if (mask != nullptr) {
            // The mask is added ahead of the softmax, so it has to hold 0 for allowed pairs and
            // large negative values for barred ones.
            scores = zarn_add(ctx0, scores, mask);
        }
        zarn_tensor * probs = zarn_soft_max(ctx0, scores);
        // The matrix product sums over the first dimension, so keys are moved there to weight the
        // values by probs.
        zarn_tensor * vt    = zarn_cont(ctx0, zarn_permute(ctx0, v, 1, 2, 0, 3)); // [c, d, H, B]
        zarn_tensor * o     = zarn_mul_mat(ctx0, vt, probs);                      // [d, c, H, B]
        o = zarn_cont(ctx0, zarn_permute(ctx0, o, 0, 2, 1, 3));
        o = zarn_reshape_2d(ctx0, o, n_embd, B * c);
        // Cuts the padding off again, so the residual sum matches cur and the convolution module
        // sees only real frames.
        o = zarn_cont(ctx0, zarn_view_2d(ctx0, o, n_embd, n_len, o->nb[1], 0));
        cur = zarn_add(ctx0, cur, linear(l.o_w, l.o_b, o));
        h   = build_norm(cur, l.norm_conv_w, l.norm_conv_b, NORM_TYPE_NORMAL, eps, il);
        // Half the kernel on each side keeps the frame count for an odd size: 15 gives a padding
        // of 7.
        cur = zarn_add(ctx0, cur,
                       build_conv_module(l, h, (hparams.audio_conv_kernel_size - 1) / 2, conv_norm_kind::affine, true, il));
        cur = build_half_ffn(cur, l.ff_norm_1_w, l.ff_norm_1_b, l.ff_up_1_w, l.ff_up_1_b, l.ff_down_1_w, l.ff_down_1_b,
                             NORM_TYPE_NORMAL, eps, il);
        cur = build_norm(cur, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cb(cur, "layer_out", il);
        // Taken before the CTC branch below, so a collected middle layer does not contain that
        // branch's contribution.
        if (listed(il + 1)) {
            feats.push_back(cur);
            cb(cur, "feature_layer", il + 1);
        }
        // With 16 layers this runs once, after il = 7. The class probabilities are projected back
        // to the frame width and added, so the later layers can use the early prediction.
        if (il + 1 == n_layer / 2) {
            zarn_tensor * p = zarn_soft_max(ctx0, linear(model.ctc_out_w, model.ctc_out_b, cur));
            cur = zarn_add(ctx0, cur, linear(model.ctc_out_mid_w, model.ctc_out_mid_b, p));
            cb(cur, "ctc_branch", -1);
        }
    }
    if (!feats.empty()) {
        zarn_tensor * all = feats[0];
        for (size_t i = 1; i < feats.size(); i++) {
            all = zarn_concat(ctx0, all, feats[i], 0);
        }
        // Features are joined in layer order, whatever the order of the list, and the final output
        // comes last. Two collected layers make each frame 3 * n_embd wide, which the
        // cross-attention key and value weights must accept.
        cur = zarn_concat(ctx0, all, cur, 0);
        cb(cur, "concat_final", -1);
    }

    // windows of W tokens, each read by the same Q learned queries
    const qf_block & qf = model.qf_proj_blocks.at(0);
    const int64_t W = hparams.audio_proj_window_size, Q = W / hparams.audio_proj_downsample_rate;
    // With W = 15 and a downsample rate of 5, Q is 3. Then 452 frames give nw = 31 windows, 13
    // padded frames and 93 output tokens.
    const int64_t nw = (n_len + W - 1) / W, width = cur->ne[0];
    const int     heads = hparams.audio_proj_head_count;
    // One over the root of the head width: 1024 values in 16 heads of 64 give 0.125.
    const float   scale = 1.0f / std::sqrt((float) n_embd / (float) heads);
    if (qf.query->ne[0] != n_embd || zarn_nelements(qf.query) != n_embd * Q) {
        throw clip_input_error("proj_query holds window_size / downsample_rate queries of n_embd values");
    }
    if (nw * W > n_len) {
        cur = zarn_pad(ctx0, cur, 0, (int) (nw * W - n_len), 0, 0);
    }
    zarn_tensor * tok = zarn_reshape_3d(ctx0, cur, width, W, nw);
    zarn_tensor * qs  = build_norm(zarn_reshape_2d(ctx0, qf.query, n_embd, Q), qf.norm_w, qf.norm_b, NORM_TYPE_NORMAL, 1e-12f, -1);
    // Every window starts from the same queries but needs its own copy, since the copies diverge
    // once they attend to different frames.
    qs = zarn_repeat_4d(ctx0, zarn_reshape_3d(ctx0, qs, n_embd, Q, 1), n_embd, Q, nw, 1);
    for (size_t i = 0; i < qf.layers.size(); i++) {
        const clip_layer & l = qf.layers[i];
        const int          il = (int) i;
        // projections in order, so a refused file names the first weight that does not fit
        zarn_tensor * q = linear(l.q_w, l.q_b, qs);
        zarn_tensor * k = linear(l.k_w, l.k_b, qs);
        zarn_tensor * v = linear(l.v_w, l.v_b, qs);
        zarn_tensor * a = build_mha(q, k, v, heads, scale, nullptr);
        qs = build_norm(zarn_add(ctx0, qs, linear(l.o_w, l.o_b, a)), l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, 1e-12f, il);
        // Queries come from the updated qs, while keys and values are taken from the unchanged tok
        // in every layer.
        q  = linear(l.cross_attn_q_w, l.cross_attn_q_b, qs);
        k  = linear(l.cross_attn_k_w, l.cross_attn_k_b, tok);
        v  = linear(l.cross_attn_v_w, l.cross_attn_v_b, tok);
        a  = build_mha(q, k, v, heads, scale, nullptr);
        qs = build_norm(zarn_add(ctx0, qs, linear(l.cross_attn_o_w, l.cross_attn_o_b, a)), l.cross_attn_norm_w,
                        l.cross_attn_norm_b, NORM_TYPE_NORMAL, 1e-12f, il);
        a  = build_ffn(qs, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_OP_GELU, il);
        qs = build_norm(zarn_add(ctx0, qs, a), l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, 1e-12f, il);
    }
    // Flattening puts the Q tokens of the first window first, so the output stays in time order.
    cur = linear(qf.linear_w, qf.linear_b, zarn_reshape_2d(ctx0, qs, n_embd, Q * nw));
    cb(cur, "projector_out", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
