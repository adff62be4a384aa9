// The shared blocks of the encoder graphs.

#include "clip-graph.h"

#include <cmath>

// Records the tensor operations of an encoder as a graph without computing anything: each block
// adds operation nodes to the shared context ctx0, whose memory comes from the clip_ctx. An
// encoder's input goes from patch input to build_vit, which in each layer chains build_norm,
// build_attn and build_ffn and adds the residuals. Products with stored weights go through the
// virtual build_mm, so a subclass can change them in one place. Optional weights are null when
// absent, and the matching step is then left out of the graph. The remaining helpers prepare or
// regroup patches and positions around that transformer.
clip_graph::clip_graph(clip_ctx * ctx, const clip_image_f32 & img)
    : model(ctx->model),
      hparams(ctx->model.hparams),
      proj_type(ctx->model.proj_type),
      img(img),
      patch_size(hparams.patch_size),
      n_patches_x(hparams.patch_size > 0 ? img.nx / hparams.patch_size : 0),
      n_patches_y(hparams.patch_size > 0 ? img.ny / hparams.patch_size : 0),
      n_patches(n_patches_x * n_patches_y),
      n_embd(hparams.n_embd),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      d_head(hparams.head_dim > 0 ? hparams.head_dim : (hparams.n_head >= 1 ? hparams.n_embd / hparams.n_head : 0)),
      n_layer(hparams.n_layer),
      n_mmproj_embd(clip_n_mmproj_embd(ctx)),
      eps(hparams.eps),
      kq_scale(d_head >= 1 ? 1.0f / std::sqrt((float) d_head) : 0.0f),
      flash_attn_type(ctx->flash_attn_type) {
    // With no_alloc set, the pool holds tensor descriptors and the graph, not tensor data.
    // buf_compute_meta must already have its final size here, because its pointer and length are
    // taken as they are.
    zarn_init_params params = {
        /*.mem_size   =*/ ctx->buf_compute_meta.size(),
        /*.mem_buffer =*/ ctx->buf_compute_meta.data(),
        /*.no_alloc   =*/ true,
    };
    ctx0 = zarn_init(params);
    // max_nodes caps the number of graph nodes (8192 by default); false leaves out gradients.
    gf   = zarn_new_graph_custom(ctx0, ctx->max_nodes, false);
}

clip_graph::~clip_graph() {
    zarn_free(ctx0);
}

// Multiplies along ne[0]: a 1024 x 4096 weight and a 1024 x 256 activation give 4096 x 256.
zarn_tensor * clip_graph::build_mm(zarn_tensor * w, zarn_tensor * x) {
    // a stored weight of another input width than the activation would end the process in the product
    if (w->ne[0] != x->ne[0]) {
        throw clip_input_error(clip_string_format("weight '%s' takes %lld inputs, the activation has %lld", w->name,
                                                  (long long) w->ne[0], (long long) x->ne[0]));
    }
    return zarn_mul_mat(ctx0, w, x);
}

// Naming a tensor again replaces its name, so a caller's name wins over the one a helper gave:
// build_norm's "norm_b-3" becomes "layer_inp_normed-3" in build_vit.
void clip_graph::cb(zarn_tensor * t, const char * name, int il) const {
    if (il >= 0) {
        zarn_format_name(t, "%s-%d", name, il);
    } else {
        zarn_set_name(t, name);
    }
}

// Normalises each row along ne[0], then applies the scale mw and the shift mb, each optional on
// its own. With both null the plain normalised tensor comes back unnamed.
zarn_tensor * clip_graph::build_norm(zarn_tensor * cur, zarn_tensor * mw, zarn_tensor * mb, norm_type norm_t,
                                     float norm_eps, int il) const {
    cur = norm_t == NORM_TYPE_RMS ? zarn_rms_norm(ctx0, cur, norm_eps) : zarn_norm(ctx0, cur, norm_eps);
    if (mw != nullptr) {
        cur = zarn_mul(ctx0, cur, mw);
        cb(cur, "norm_w", il);
    }
    if (mb != nullptr) {
        cur = zarn_add(ctx0, cur, mb);
        cb(cur, "norm_b", il);
    }
    return cur;
}

// Takes n_embd x n_pos x B and returns n_embd x positions x B, where positions is n_pos or, after
// the audio pooling below, half of it. The batch size is read from inp, not from n_batch.
zarn_tensor * clip_graph::build_vit(zarn_tensor * inp, int64_t n_pos, norm_type norm_t, ffn_op_type ffn_t,
                                    zarn_tensor * learned_pos_embd, add_pos_fn add_pos, const build_vit_opts & opts) {
    const int64_t B = inp->ne[2];
    if (learned_pos_embd != nullptr) {
        inp = zarn_add(ctx0, inp, learned_pos_embd);
        cb(inp, "pos_embed", -1);
    }
    // The positions of all batch entries are laid end to end, so norms and weight products work on
    // plain rows: n_pos 256 and B 2 give 512 rows. Attention splits the batch out again, so
    // entries don't attend to each other.
    zarn_tensor * inpL = zarn_reshape_2d(ctx0, inp, n_embd, n_pos * B);
    if (model.pre_ln_w != nullptr) {
        inpL = build_norm(inpL, model.pre_ln_w, model.pre_ln_b, norm_t, eps, -1);
        cb(inpL, "pre_ln", -1);
    }
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        zarn_tensor * cur = build_norm(inpL, layer.ln_1_w, layer.ln_1_b, norm_t, eps, il);
        cb(cur, "layer_inp_normed", il);

        zarn_tensor * Q = nullptr, * K = nullptr, * V = nullptr;
        // A fused weight yields Q, K and V side by side in one row, and the three views cut it
        // without copying. With d_head 64 and 16 heads, K starts at element 1024 and V at 2048.
        // All three get n_head heads here; n_head_kv plays no part in this branch.
        if (layer.qkv_w != nullptr) {
            zarn_tensor * qkv = build_mm(layer.qkv_w, cur);
            if (layer.qkv_b != nullptr) {
                qkv = zarn_add(ctx0, qkv, layer.qkv_b);
            }
            const size_t es = zarn_row_size(qkv->type, d_head);
            Q = zarn_view_4d(ctx0, qkv, d_head, n_head, n_pos, B, es, qkv->nb[1], qkv->nb[1] * n_pos, 0);
            K = zarn_view_4d(ctx0, qkv, d_head, n_head, n_pos, B, es, qkv->nb[1], qkv->nb[1] * n_pos,
                             zarn_row_size(qkv->type, (int64_t) n_head * d_head));
            V = zarn_view_4d(ctx0, qkv, d_head, n_head, n_pos, B, es, qkv->nb[1], qkv->nb[1] * n_pos,
                             zarn_row_size(qkv->type, (int64_t) 2 * n_head * d_head));
            // The views are already split into heads, so a norm weight must be d_head wide; one
            // for the whole row is rejected.
            if (layer.q_norm != nullptr) {
                if (layer.q_norm->ne[0] != Q->ne[0]) {
                    throw clip_input_error("layer.q_norm->ne[0] == Qcur->ne[0]");
                }
                Q = build_norm(Q, layer.q_norm, nullptr, norm_t, eps, il);
                cb(Q, "Qcur_norm", il);
            }
            if (layer.k_norm != nullptr) {
                if (layer.k_norm->ne[0] != K->ne[0]) {
                    throw clip_input_error("layer.k_norm->ne[0] == Kcur->ne[0]");
                }
                K = build_norm(K, layer.k_norm, nullptr, norm_t, eps, il);
                cb(K, "Kcur_norm", il);
            }
        } else {
            Q = linear(layer.q_w, layer.q_b, cur);
            K = linear(layer.k_w, layer.k_b, cur);
            V = linear(layer.v_w, layer.v_b, cur);
            // The width of q_norm decides where both norms go. With 16 heads of 64, a width of 64
            // normalises each head after the split, while 1024 normalises the whole row before it.
            // k_norm follows that choice, and without a q_norm it is applied before the split.
            const bool per_head = layer.q_norm != nullptr && layer.q_norm->ne[0] == d_head;
            if (!per_head) {
                if (layer.q_norm != nullptr) {
                    Q = build_norm(Q, layer.q_norm, nullptr, norm_t, eps, il);
                    cb(Q, "Qcur_norm", il);
                }
                if (layer.k_norm != nullptr) {
                    K = build_norm(K, layer.k_norm, nullptr, norm_t, eps, il);
                    cb(K, "Kcur_norm", il);
                }
            }
            // K and V may have fewer heads than Q, so their rows must be d_head * n_head_kv wide
            // for the reshape to fit.
            Q = zarn_reshape_4d(ctx0, Q, d_head, n_head, n_pos, B);
            K = zarn_reshape_4d(ctx0, K, d_head, n_head_kv, n_pos, B);
            V = zarn_reshape_4d(ctx0, V, d_head, n_head_kv, n_pos, B);
            if (per_head) {
                Q = build_norm(Q, layer.q_norm, nullptr, norm_t, eps, il);
                cb(Q, "Qcur_norm_per_head", il);
                if (layer.k_norm != nullptr) {
                    K = build_norm(K, layer.k_norm, nullptr, norm_t, eps, il);
                    cb(K, "Kcur_norm_per_head", il);
                }
            }
        }
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);

        // Positions enter after the Q and K norms, so normalising can't alter them, and V gets
        // none. The callback sees d_head x heads x n_pos x B; an empty function skips the step.
        if (add_pos) {
            Q = add_pos(Q, layer);
            K = add_pos(K, layer);
            cb(Q, "Qcur_pos", il);
            cb(K, "Kcur_pos", il);
        }
        if (proj_type == PROJECTOR_TYPE_GEMMA4V) {
            V = zarn_rms_norm(ctx0, V, eps);
            cb(V, "Vcur_normed", il);
        }

        // A layer's own mask wins as long as the list reaches it. With 4 entries, layer 4 falls
        // back to attn_mask, whereas a null entry within the list means no mask for that layer.
        zarn_tensor * mask = (size_t) il < opts.layer_attn_masks.size() ? opts.layer_attn_masks[il] : opts.attn_mask;
        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, mask, kq_scale, il);
        cb(cur, "attn_out", il);

        // The attention branch scales first and applies its post norm second; the feed-forward
        // branch below does it the other way round.
        if (layer.ls_1_w != nullptr) {
            cur = zarn_mul(ctx0, cur, layer.ls_1_w);
            cb(cur, "attn_out_scaled", il);
        }
        if (layer.attn_post_norm_w != nullptr) {
            cur = build_norm(cur, layer.attn_post_norm_w, nullptr, norm_t, eps, il);
            cb(cur, "attn_post_normed", il);
        }

        cur = zarn_add(ctx0, cur, inpL);
        // The callback gets the sum after attention, before the feed-forward part, not the layer's
        // final output. A name it sets on the tensor is overwritten by the next line.
        if (opts.layer_callback) {
            opts.layer_callback(cur, il);
        }
        cb(cur, "ffn_inp", il);
        zarn_tensor * ffn_inp = cur;

        cur = build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, norm_t, eps, il);
        cb(cur, "ffn_inp_normed", il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, ffn_t, il);
        cb(cur, "ffn_out", il);
        if (layer.ff_post_norm_w != nullptr) {
            cur = build_norm(cur, layer.ff_post_norm_w, nullptr, norm_t, eps, il);
            cb(cur, "ffn_post_normed", il);
        }
        if (layer.ls_2_w != nullptr) {
            cur = zarn_mul(ctx0, cur, layer.ls_2_w);
            cb(cur, "ffn_out_scaled", il);
        }

        inpL = zarn_add(ctx0, ffn_inp, cur);
        cb(inpL, "layer_out", il);
        // This scales the whole layer output, residual included, unlike ls_1_w and ls_2_w, which
        // scale one branch before its addition.
        if (layer.out_scale_w != nullptr) {
            inpL = zarn_mul(ctx0, inpL, layer.out_scale_w);
            cb(inpL, "layer_out_scaled", il);
        }
    }

    // Averages neighbouring positions in pairs, so 1500 become 750. Pooling runs along ne[0],
    // hence the transpose before and after; zarn_cont makes each transposed view contiguous.
    if (proj_type == PROJECTOR_TYPE_QWEN2A || proj_type == PROJECTOR_TYPE_VOXTRAL ||
        proj_type == PROJECTOR_TYPE_MUSICFLAMINGO) {
        zarn_tensor * t = zarn_cont(ctx0, zarn_transpose(ctx0, inpL));
        t               = zarn_pool_1d(ctx0, t, ZARN_OP_POOL_AVG, 2, 2, 0);
        inpL            = zarn_cont(ctx0, zarn_transpose(ctx0, t));
    }

    if (model.post_ln_w != nullptr && !opts.skip_post_ln) {
        inpL = build_norm(inpL, model.post_ln_w, model.post_ln_b, norm_t, eps, -1);
    }

    // Pooling runs over the joined batch, so an odd n_pos with several entries ends here: 5
    // positions and B 2 give 10 rows, pooled to 5, which 2 doesn't divide.
    if (inpL->ne[1] % B != 0) {
        throw clip_input_error("inpL->ne[1] % B == 0");
    }
    return zarn_reshape_3d(ctx0, inpL, n_embd, inpL->ne[1] / B, B);
}

// Expects q, k and v as d_head x heads x positions x batch. Both branches end in the same 2-D
// shape, with the heads joined in a row and the batch laid end to end, as build_vit needs for its
// residual. A null wo returns the joined heads unprojected.
zarn_tensor * clip_graph::build_attn(zarn_tensor * wo, zarn_tensor * wo_b, zarn_tensor * q, zarn_tensor * k,
                                     zarn_tensor * v, zarn_tensor * kq_mask, float scale, int il, zarn_tensor * sinks) {
    // Puts the three inputs into the graph before any node that consumes them, which fixes their
    // place in the execution order.
    zarn_build_forward_expand(gf, q);
    zarn_build_forward_expand(gf, k);
    zarn_build_forward_expand(gf, v);

    // Swaps heads and positions, so that the products below run separately for each head.
    q = zarn_permute(ctx0, q, 0, 2, 1, 3);
    k = zarn_permute(ctx0, k, 0, 2, 1, 3);

    zarn_tensor * cur = nullptr;
    // Just the value 1 selects the fused operation; the context's default of -1 takes the explicit
    // branch.
    if (flash_attn_type == 1) {
        v = zarn_permute(ctx0, v, 0, 2, 1, 3);
        k = zarn_cast(ctx0, k, ZARN_TYPE_F16);
        v = zarn_cast(ctx0, v, ZARN_TYPE_F16);
        if (kq_mask != nullptr) {
            kq_mask = zarn_cast(ctx0, kq_mask, ZARN_TYPE_F16);
        }
        cur = zarn_flash_attn_ext(ctx0, q, k, v, kq_mask, scale, 0.0f, 0.0f);
        zarn_flash_attn_ext_set_prec(cur, ZARN_PREC_F32);
        if (sinks != nullptr) {
            zarn_flash_attn_ext_add_sinks(cur, sinks);
        }
        // The fused operation returns heads next to d_head already, so a reshape joins them
        // without a permute.
        cur = zarn_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        // Positions go first in v, because the product below sums over them with the attention
        // weights. The permuted view has to be made contiguous for that.
        v = zarn_cont(ctx0, zarn_permute(ctx0, v, 1, 2, 0, 3));
        zarn_tensor * kq = zarn_mul_mat(ctx0, k, q);
        // The scale, 0.125 for d_head 64, is applied to the scores and the mask is added before
        // the softmax over the keys.
        kq = zarn_soft_max_ext(ctx0, kq, kq_mask, scale, 0.0f);
        if (sinks != nullptr) {
            zarn_soft_max_add_sinks(kq, sinks);
        }
        zarn_tensor * kqv = zarn_mul_mat(ctx0, v, kq);
        cur = zarn_permute(ctx0, kqv, 0, 2, 1, 3);
        cur = zarn_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    }
    cb(cur, "kqv_out", il);
    if (wo != nullptr) {
        cur = build_mm(wo, cur);
    }
    if (wo_b != nullptr) {
        cur = zarn_add(ctx0, cur, wo_b);
    }
    return cur;
}

// Both up and gate read the original input, not one another's output. When up is null, tmp is the
// input itself, so the name below lands on the caller's tensor.
zarn_tensor * clip_graph::build_ffn(zarn_tensor * cur, zarn_tensor * up, zarn_tensor * up_b, zarn_tensor * gate,
                                    zarn_tensor * gate_b, zarn_tensor * down, zarn_tensor * down_b, ffn_op_type ffn_t,
                                    int il) {
    zarn_tensor * tmp = up != nullptr ? build_mm(up, cur) : cur;
    cb(tmp, "ffn_up", il);
    if (up_b != nullptr) {
        tmp = zarn_add(ctx0, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }
    zarn_tensor * g = nullptr;
    if (gate != nullptr) {
        g = build_mm(gate, cur);
        cb(g, "ffn_gate", il);
        if (gate_b != nullptr) {
            g = zarn_add(ctx0, g, gate_b);
            cb(g, "ffn_gate_b", il);
        }
    }
    switch (ffn_t) {
        // In the gated forms the activation is applied to g and the result multiplied by tmp, so
        // the argument order matters.
        case FFN_OP_GELU:
            cur = g != nullptr ? zarn_geglu_split(ctx0, g, tmp) : zarn_gelu(ctx0, tmp);
            cb(cur, g != nullptr ? "ffn_geglu" : "ffn_gelu", il);
            break;
        case FFN_OP_GELU_ERF:
            cur = g != nullptr ? zarn_geglu_erf_split(ctx0, g, tmp) : zarn_gelu_erf(ctx0, tmp);
            cb(cur, g != nullptr ? "ffn_geglu_erf" : "ffn_gelu_erf", il);
            break;
        case FFN_OP_SILU:
            cur = g != nullptr ? zarn_swiglu_split(ctx0, g, tmp) : zarn_silu(ctx0, tmp);
            cb(cur, g != nullptr ? "ffn_swiglu" : "ffn_silu", il);
            break;
        case FFN_OP_GELU_QUICK:
            cur = g != nullptr ? zarn_geglu_quick_split(ctx0, g, tmp) : zarn_gelu_quick(ctx0, tmp);
            cb(cur, g != nullptr ? "ffn_geglu_quick" : "ffn_gelu_quick", il);
            break;
        // No product is formed here: the gate's output, if there is one, takes the place of up's.
        // Negative values become 0 and 3 becomes 9.
        case FFN_OP_RELU_SQR:
            cur = zarn_sqr(ctx0, zarn_relu(ctx0, g != nullptr ? g : tmp));
            cb(cur, "ffn_relu_sqr", il);
            break;
        default:
            cur = tmp;
            break;
    }
    if (down != nullptr) {
        cur = build_mm(down, cur);
    }
    if (down_b != nullptr) {
        cb(cur, "ffn_down", il);
        cur = zarn_add(ctx0, cur, down_b);
    }
    return cur;
}

// The tensor has no data yet; it is marked as an input, to be filled once memory exists. Its
// channels are separate planes, while clip_image_f32 stores RGB interleaved, so filling must
// reorder. One size, that of img, serves every batch entry.
zarn_tensor * clip_graph::build_inp_raw(int channels) {
    zarn_tensor * inp = zarn_new_tensor_4d(ctx0, ZARN_TYPE_F32, img.nx, img.ny, channels, n_batch);
    zarn_set_name(inp, "inp_raw");
    zarn_set_input(inp);
    return inp;
}

zarn_tensor * clip_graph::build_inp() {
    zarn_tensor * inp = build_inp_raw(3);
    // Stride equals patch size and there is no padding, so each patch yields one output: 336 x 336
    // pixels with patches of 14 give 24 x 24 = 576. The transpose then puts n_embd first, as
    // build_vit expects.
    inp = zarn_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1);
    inp = zarn_reshape_3d(ctx0, inp, n_patches, n_embd, n_batch);
    inp = zarn_cont(ctx0, zarn_transpose(ctx0, inp));
    if (model.patch_bias != nullptr) {
        inp = zarn_add(ctx0, inp, model.patch_bias);
        cb(inp, "patch_bias", -1);
    }
    return inp;
}

// Rotates the first half of each head by pos_a and the second half by pos_b, then joins them. The
// views span three dimensions, so cur must hold a single batch entry, and n_dim / 2 must be even
// because rotation works on pairs.
zarn_tensor * clip_graph::build_rope_2d(zarn_context * ctx, zarn_tensor * cur, zarn_tensor * pos_a, zarn_tensor * pos_b,
                                        float freq_base, bool interleave_freq) {
    const int64_t n_dim  = cur->ne[0];
    const int64_t n_hd   = cur->ne[1];
    const int64_t n_pos  = cur->ne[2];
    // Shifts the second half's frequencies between those of the first. For n_dim 64 and base 10000
    // the factor is about 0.75, so the halves take alternate steps of one 64-wide series.
    const float   fs_odd = interleave_freq ? std::pow(freq_base, -2.0f / (float) n_dim) : 1.0f;

    zarn_tensor * first = zarn_view_3d(ctx, cur, n_dim / 2, n_hd, n_pos, cur->nb[1], cur->nb[2], 0);
    first = zarn_rope_ext(ctx, first, pos_a, nullptr, (int) (n_dim / 2), 0, 0, freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    zarn_tensor * second = zarn_view_3d(ctx, cur, n_dim / 2, n_hd, n_pos, cur->nb[1], cur->nb[2],
                                        (size_t) (n_dim / 2) * zarn_element_size(cur));
    second = zarn_rope_ext(ctx, second, pos_b, nullptr, (int) (n_dim / 2), 0, 0, freq_base, fs_odd, 0.0f, 1.0f, 0.0f,
                           0.0f);
    return zarn_concat(ctx, first, second, 0);
}

// Joins each scale_factor x scale_factor square of patches into one longer row. With factor 2, n x
// 4 x 4 becomes 2n x 2 x 4, then 4n x 2 x 2, and finally 4 rows of 4n. cur must hold exactly one
// row for each patch of img, without extra tokens.
zarn_tensor * clip_graph::build_patch_merge_permute(zarn_tensor * cur, int scale_factor) {
    if (scale_factor <= 1) {
        throw clip_input_error("scale_factor > 1");
    }
    const int64_t n = cur->ne[0];
    int64_t W = img.nx / patch_size;
    int64_t H = img.ny / patch_size;
    cur = zarn_reshape_3d(ctx0, cur, n, W, H);
    // Gives the padding up to the next multiple: W 5 with factor 4 gives 3 - (8 % 4) = 3, so 8,
    // and W 8 gives 3 - (11 % 4) = 0. The zeros go after the last column and row.
    const int64_t pw = (scale_factor - 1) - ((W + scale_factor - 1) % scale_factor);
    const int64_t ph = (scale_factor - 1) - ((H + scale_factor - 1) % scale_factor);
    if (pw > 0 || ph > 0) {
        cur = zarn_pad(ctx0, cur, 0, (int) pw, (int) ph, 0);
        W += pw;
        H += ph;
    }
    cur = zarn_reshape_3d(ctx0, cur, n * scale_factor, W / scale_factor, H);
    // Bringing the rows next to the channels lets the following reshape merge neighbouring rows as
    // the first one merged columns; the second permute restores width before height.
    cur = zarn_permute(ctx0, cur, 0, 2, 1, 3);
    cur = zarn_cont_3d(ctx0, cur, n * scale_factor * scale_factor, H / scale_factor, W / scale_factor);
    cur = zarn_permute(ctx0, cur, 0, 2, 1, 3);
    cur = zarn_cont_2d(ctx0, cur, n * scale_factor * scale_factor, (W / scale_factor) * (H / scale_factor));
    cb(cur, "pixel_shuffle", -1);
    return cur;
}

// Fits the learned position table to the image's patch grid. The table is taken as square, so 576
// entries mean a side of 24, and any resize needs a perfect square. A matching grid returns the
// weight tensor itself, not a copy.
zarn_tensor * clip_graph::resize_position_embeddings(uint32_t mode) {
    zarn_tensor * pos = model.position_embeddings;
    const int64_t side   = (int64_t) std::sqrt((double) pos->ne[1]);
    const int64_t width  = img.nx / patch_size;
    const int64_t height = img.ny / patch_size;
    if (width == side && height == side) {
        return pos;
    }
    pos = zarn_reshape_3d(ctx0, pos, n_embd, side, side);
    // Interpolation works on the first two dimensions, so the grid moves there and n_embd moves
    // behind it. Afterwards the order is restored, with width running fastest as in build_inp.
    pos = zarn_permute(ctx0, pos, 2, 0, 1, 3);
    pos = zarn_interpolate(ctx0, pos, width, height, n_embd, 1, mode);
    pos = zarn_permute(ctx0, pos, 1, 2, 0, 3);
    return zarn_cont_2d(ctx0, pos, n_embd, width * height);
}
