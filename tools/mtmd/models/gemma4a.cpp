// Gemma 4 audio encoder: two strided 2-D convolutions, conformer blocks with RMS norms, local attention
// in blocks of 12 queries over 24 keys with a relative term and soft-capped logits, a causal convolution
// module, then optional output projections. Every weight product clamps to the weight's stored range.

#include "models.h"

#include <cmath>
#include <limits>

// Turns a spectrogram into audio tokens at a quarter of the frame rate. build_mm looks up the
// weight by name and clamps its input and output when bounds are recorded; build uses it for the
// attention, convolution and final projections. Each layer adds a half-weighted feed-forward,
// attention, convolution and a second half-weighted feed-forward to the running tensor, skipping a
// step whose weights are absent. The attention mask and position table are inputs to fill before
// the graph runs.
zarn_tensor * clip_graph_gemma4a::build_mm(zarn_tensor * w, zarn_tensor * x) {
    auto it = model.clamp_info_map.find(w->name);
    if (it == model.clamp_info_map.end()) {
        return clip_graph::build_mm(w, x);
    }
    const clip_model::clamp_info & c = it->second;
    // The largest float stands for no bound, so a single real limit on either side is enough to
    // add the clamp.
    const float big = std::numeric_limits<float>::max();
    // bounds that never clip add no nodes
    if (c.input_min > -big || c.input_max < big) {
        x = zarn_clamp(ctx0, x, c.input_min, c.input_max);
    }
    zarn_tensor * r = clip_graph::build_mm(w, x);
    if (c.output_min > -big || c.output_max < big) {
        r = zarn_clamp(ctx0, r, c.output_min, c.output_max);
    }
    return r;
}

zarn_cgraph * clip_graph_gemma4a::build() {
    const float   e   = 1e-6f;
    zarn_tensor * inp = build_inp_raw(1);
    const int64_t n_len = img.nx, n_mel = img.ny;
    // Frequency becomes the fastest axis and time the second, the order that the convolutions and
    // the later flattening expect.
    zarn_tensor * cur = zarn_cont(ctx0, zarn_transpose(ctx0, zarn_reshape_2d(ctx0, inp, n_len, n_mel)));
    cur               = zarn_reshape_4d(ctx0, cur, n_mel, n_len, 1, 1);
    for (int i = 0; i < 2; i++) {
        zarn_tensor * w = model.audio_conv_w[i];
        if (w->ne[2] != cur->ne[2]) {
            throw clip_input_error("a.conv1d kernel channels == input channels");
        }
        cur = zarn_conv_2d(ctx0, w, cur, 2, 2, 1, 1, 1, 1);
        if (model.audio_conv_b[i] != nullptr) {
            zarn_tensor * b = model.audio_conv_b[i];
            // Reshaped to [1, 1, C] so that one bias value applies to a whole channel.
            cur = zarn_add(ctx0, cur, zarn_reshape_3d(ctx0, b, 1, 1, zarn_nelements(b)));
        }
        if (model.audio_conv_norm_w[i] != nullptr) {
            // a layer norm over the channels of each position
            zarn_tensor * t = zarn_cont(ctx0, zarn_permute(ctx0, cur, 1, 2, 0, 3)); // [C, W, H]
            t   = zarn_mul(ctx0, zarn_norm(ctx0, t, e), model.audio_conv_norm_w[i]);
            cur = zarn_cont(ctx0, zarn_permute(ctx0, t, 2, 0, 1, 3));
        }
        cur = zarn_relu(ctx0, cur);
        cb(cur, "conv_block", i);
    }
    // [F, T, C] to one token a time row: channel fastest, then frequency
    const int64_t nf = cur->ne[0], n = cur->ne[1], nc = cur->ne[2];
    cur = zarn_cont(ctx0, zarn_permute(ctx0, cur, 1, 2, 0, 3));
    cur = zarn_reshape_2d(ctx0, cur, nc * nf, n);
    cur = linear(model.audio_input_proj_w, model.audio_input_proj_b, cur);
    cb(cur, "input_projection", -1);
    // Each stride-2 step maps n to (n - 1) / 2 + 1 with a 3-wide kernel: 100 frames become 50 and
    // then 25, and 99 / 4 + 1 is 25 too. Another kernel size could break this count.
    if (n != (n_len - 1) / 4 + 1) {
        throw clip_input_error("the subsampling quarters the frames");
    }

    // Rounds up to whole blocks: 25 tokens give nb = 3 and Tp = 36, so 11 query slots are padding.
    const int64_t nb = (n + 11) / 12, Tp = 12 * nb;
    // Added to the logits, so it has to hold large negative values for slots that must not be
    // seen, among them the zero padding before the first token and after the last.
    zarn_tensor * mask = zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, 24, 12, nb);
    zarn_set_name(mask, "kq_mask");
    zarn_set_input(mask);
    zarn_tensor * pos = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, 13);
    zarn_set_name(pos, "pos_emb");
    zarn_set_input(pos);
    const size_t es = sizeof(float);

    for (int il = 0; il < n_layer; il++) {
        const clip_layer & l = model.layers[il];
        // Half of this branch is added, and the matching half-step closes the layer after the
        // convolution.
        if (l.ff_norm_w != nullptr && l.ff_up_w != nullptr && l.ff_down_w != nullptr) {
            zarn_tensor * h = build_norm(cur, l.ff_norm_w, nullptr, NORM_TYPE_RMS, e, il);
            h = build_ffn(h, l.ff_up_w, nullptr, nullptr, nullptr, l.ff_down_w, nullptr, FFN_OP_SILU, il);
            if (l.ff_post_norm_w != nullptr) {
                h = build_norm(h, l.ff_post_norm_w, nullptr, NORM_TYPE_RMS, e, il);
            }
            cur = zarn_add(ctx0, cur, zarn_scale(ctx0, h, 0.5f));
        }
        if (l.q_w != nullptr && l.k_w != nullptr && l.v_w != nullptr && l.o_w != nullptr) {
            zarn_tensor * h = cur;
            if (l.attn_pre_norm_w != nullptr || l.ln_1_w != nullptr) {
                h = build_norm(cur, l.attn_pre_norm_w != nullptr ? l.attn_pre_norm_w : l.ln_1_w, nullptr, NORM_TYPE_RMS, e, il);
            }
            zarn_tensor * q = zarn_reshape_3d(ctx0, build_mm(l.q_w, h), d_head, n_head, n);
            zarn_tensor * k = zarn_reshape_3d(ctx0, build_mm(l.k_w, h), d_head, n_head, n);
            zarn_tensor * v = zarn_reshape_3d(ctx0, build_mm(l.v_w, h), d_head, n_head, n);
            // The scaling is done on q and k themselves, so the product below is not divided
            // again.
            q = zarn_scale(ctx0, q, 1.0f / (std::sqrt((float) d_head) * 0.6931472f));
            if (l.per_dim_scale_w != nullptr) {
                q = zarn_mul(ctx0, q, l.per_dim_scale_w);
            }
            k = zarn_scale(ctx0, k, 1.8946360f);
            if (l.per_dim_k_scale_w != nullptr) {
                k = zarn_mul(ctx0, k, l.per_dim_k_scale_w);
            }
            // queries in blocks of 12; keys and values shifted right by 12 so block b sees 12 before it
            q = zarn_pad(ctx0, q, 0, 0, (int) (Tp - n), 0);
            zarn_tensor * kp = zarn_pad_ext(ctx0, k, 0, 0, 0, 0, 12, (int) (Tp - n), 0, 0);
            zarn_tensor * vp = zarn_pad_ext(ctx0, v, 0, 0, 0, 0, 12, (int) (Tp - n), 0, 0);
            // The first half of block b starts at padded slot 12b and the second at 12(b + 1), so
            // neighbouring blocks overlap by 12. For block 1 these are tokens 0 to 11 and 12 to
            // 23. The last block ends exactly at Tp + 12.
            auto windows = [&](zarn_tensor * t) { // [d, H, Tp + 12] to [d, H, 24, nb]
                zarn_tensor * a = zarn_view_4d(ctx0, t, d_head, n_head, 12, nb, t->nb[1], t->nb[2], 12 * t->nb[2], 0);
                zarn_tensor * b = zarn_view_4d(ctx0, t, d_head, n_head, 12, nb, t->nb[1], t->nb[2], 12 * t->nb[2],
                                               12 * t->nb[2]);
                return zarn_concat(ctx0, zarn_cont(ctx0, a), zarn_cont(ctx0, b), 2);
            };
            zarn_tensor * kw = windows(kp);
            zarn_tensor * vw = windows(vp);
            zarn_tensor * qb = zarn_reshape_4d(ctx0, q, d_head, n_head, 12, nb);
            zarn_tensor * qt = zarn_permute(ctx0, qb, 0, 2, 1, 3); // [d, 12, H, nb]
            zarn_tensor * kt = zarn_permute(ctx0, kw, 0, 2, 1, 3); // [d, 24, H, nb]
            zarn_tensor * logits = zarn_mul_mat(ctx0, kt, qt);   // [24, 12, H, nb]
            if (l.attn_k_rel_w != nullptr) {
                // query r and key slot c get table row c - r when 0 <= c - r <= 12: the 13 rows padded to
                // 24 and read with a row stride one shorter
                zarn_tensor * p  = zarn_reshape_3d(ctx0, build_mm(l.attn_k_rel_w, pos), d_head, n_head, 13);
                zarn_tensor * pt = zarn_permute(ctx0, p, 0, 2, 1, 3);          // [d, 13, H]
                zarn_tensor * rel = zarn_mul_mat(ctx0, pt, qt);                // [13, 12, H, nb]
                rel = zarn_pad(ctx0, rel, 11, 0, 0, 0);                        // [24, 12, H, nb]
                // A stride of 23 moves each query row back by one more slot, so entry (r, c) reads
                // flat position 24r + (c - r). Query 3 with key slot 5 reads 74, which is row 2 of
                // its own line; slot 1 reads 70, which falls in the zero padding of the line
                // before. Table row 12 is the query's own token and row 0 the one 12 earlier.
                rel = zarn_view_4d(ctx0, rel, 24, 12, n_head, nb, 23 * es, rel->nb[2], rel->nb[3], 0);
                logits = zarn_add(ctx0, logits, zarn_cont(ctx0, rel));
            }
            // Squeezes the logits smoothly into -50 to 50: a logit of 100 becomes about 48.2. The
            // mask is added afterwards, since the cap would otherwise lift its negative values to
            // -50.
            logits = zarn_scale(ctx0, zarn_tanh(ctx0, zarn_scale(ctx0, logits, 0.02f)), 50.0f);
            logits = zarn_add(ctx0, logits, zarn_reshape_4d(ctx0, mask, 24, 12, 1, nb));
            zarn_tensor * probs = zarn_soft_max(ctx0, logits);
            zarn_tensor * vt    = zarn_cont(ctx0, zarn_permute(ctx0, vw, 1, 2, 0, 3)); // [24, d, H, nb]
            zarn_tensor * o     = zarn_mul_mat(ctx0, vt, probs);                       // [d, 12, H, nb]
            o = zarn_cont(ctx0, zarn_permute(ctx0, o, 0, 2, 1, 3));                    // [d, H, 12, nb]
            // Padded queries sit at the end, so keeping the first n rows removes them and restores
            // the length of cur for the residual.
            o = zarn_view_2d(ctx0, zarn_reshape_2d(ctx0, o, n_embd, Tp), n_embd, n, (size_t) n_embd * es, 0);
            o = linear(l.o_w, l.o_b, zarn_cont(ctx0, o));
            if (l.attn_post_norm_w != nullptr) {
                o = build_norm(o, l.attn_post_norm_w, nullptr, NORM_TYPE_RMS, e, il);
            }
            cur = zarn_add(ctx0, cur, o);
            cb(cur, "attn_out", il);
        }
        // the norm in front is the file's "norm_conv" (conv_norm_w), the one after the depthwise step its "conv_norm"
        if (l.conv_norm_w != nullptr && l.conv_pw1_w != nullptr && l.conv_dw_w != nullptr && l.conv_pw2_w != nullptr) {
            zarn_tensor * h = build_norm(cur, l.conv_norm_w, nullptr, NORM_TYPE_RMS, e, il);
            // no pointwise biases; the depthwise step is causal and followed by an optional RMS norm
            zarn_tensor * x = build_mm(l.conv_pw1_w, h);
            const int64_t C = x->ne[0] / 2;
            // The first projection makes 2C channels: the first C are values and the other C,
            // through a sigmoid, gate them.
            zarn_tensor * a = zarn_cont(ctx0, zarn_view_2d(ctx0, x, C, n, x->nb[1], 0));
            zarn_tensor * g = zarn_cont(ctx0, zarn_view_2d(ctx0, x, C, n, x->nb[1], (size_t) C * es));
            x = zarn_mul(ctx0, a, zarn_sigmoid(ctx0, g));
            const int64_t K = l.conv_dw_w->ne[0];
            if (zarn_nelements(l.conv_dw_w) != K * C) {
                throw clip_input_error("conv_dw holds one kernel per channel");
            }
            // Padding K - 1 zeros on the left alone keeps the step causal and the length at n.
            // With K = 5, output t depends on inputs t - 4 to t.
            zarn_tensor * xt = zarn_pad_ext(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, x)), (int) (K - 1), 0, 0, 0, 0, 0, 0, 0);
            xt = zarn_reshape_3d(ctx0, xt, n + K - 1, C, 1);
            // The kernels are viewed as [K, C], one column per channel, and the result comes back
            // with channels first, ready for the norm and projection.
            x  = zarn_reshape_2d(ctx0, zarn_ssm_conv(ctx0, xt, zarn_reshape_2d(ctx0, l.conv_dw_w, K, C)), C, n);
            if (l.conv_dw_b != nullptr) {
                x = zarn_add(ctx0, x, l.conv_dw_b);
            }
            if (l.norm_conv_w != nullptr) {
                x = build_norm(x, l.norm_conv_w, nullptr, NORM_TYPE_RMS, e, il);
            }
            x   = build_mm(l.conv_pw2_w, zarn_silu(ctx0, x));
            // This branch is added at full weight, unlike the two feed-forward branches.
            cur = zarn_add(ctx0, cur, x);
            cb(cur, "conv_out", il);
        }
        if (l.ff_norm_1_w != nullptr && l.ff_up_1_w != nullptr && l.ff_down_1_w != nullptr) {
            zarn_tensor * h = build_norm(cur, l.ff_norm_1_w, nullptr, NORM_TYPE_RMS, e, il);
            h = build_ffn(h, l.ff_up_1_w, l.ff_up_1_b, nullptr, nullptr, l.ff_down_1_w, l.ff_down_1_b, FFN_OP_SILU, il);
            if (l.ff_post_norm_1_w != nullptr) {
                h = build_norm(h, l.ff_post_norm_1_w, nullptr, NORM_TYPE_RMS, e, il);
            }
            cur = zarn_add(ctx0, cur, zarn_scale(ctx0, h, 0.5f));
        }
        // Normalises the sum of all branches, so when this weight exists the residual path itself
        // is rescaled at the end of each layer.
        if (l.ln_2_w != nullptr) {
            cur = build_norm(cur, l.ln_2_w, nullptr, NORM_TYPE_RMS, e, il);
        }
        cb(cur, "layer_out", il);
    }
    // The output projection and the norm are optional and run in this order; the last projection
    // is applied in either case and sets the final token width.
    if (model.audio_pre_encode_out_w != nullptr) {
        cur = linear(model.audio_pre_encode_out_w, model.audio_pre_encode_out_b, cur);
    }
    if (model.mm_soft_emb_norm_w != nullptr) {
        cur = build_norm(cur, model.mm_soft_emb_norm_w, nullptr, NORM_TYPE_RMS, e, -1);
    }
    cur = build_mm(model.mm_input_proj_w, cur);
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
