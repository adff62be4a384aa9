// Adds the attention and pooling parts of a model to the compute graph; nothing is calculated
// here, each call only creates tensor nodes. The `build_attn` overloads differ in where keys and
// values come from: fresh tensors, a cache holding both, or a cache whose key rows also supply the
// values. Each picks its mask, adds any cache writes to the graph, and then goes through
// `build_attn_mha` for the attention itself and `build_attn_out` for the output projection.
// Pooling works on the finished embeddings in `res`, and `build_dense_out` refines what
// `build_pooling` left there, so it has to come second.
#define ZARN_FILE "src/vomba-graph"
#include "vomba-graph.h"

#include "vomba-impl.h"
#include "vomba-kv-cache-dsa.h"
#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache.h"

#include <cmath>

// Multiplies x by `rot` in chunks of d elements and gives the result x's shape again. The chunks
// ignore head borders: for x of 64 x 32 x 10 and d = 128 there are 20480 / 128 = 160 rows, each
// covering two heads. The element count must be a multiple of d.
zarn_tensor * llm_graph_context::build_rotate(zarn_tensor * x, zarn_tensor * rot) const {
    const int64_t d = rot->ne[0];
    // A reshape needs contiguous data, so a permuted or strided x is copied first.
    zarn_tensor * rows = zarn_is_contiguous(x) ? zarn_reshape_2d(ctx0, x, d, zarn_nelements(x) / d)
                                               : zarn_cont_2d(ctx0, x, d, zarn_nelements(x) / d);
    zarn_tensor * y = zarn_mul_mat(ctx0, rot, rows);
    zarn_mul_mat_set_hint(y, 1); // the first operand is a Hadamard matrix
    return zarn_reshape_4d(ctx0, y, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

// Attention over all heads, either as one fused node or spelled out as product, softmax and
// product. q, k and v come in with the head size first, then heads, then tokens or cells; a
// transposed v has its cells first instead. The result is 2D: heads joined in dimension 0, tokens
// of all streams in dimension 1. `kq_b`, `sinks` and `v_mla` may be null.
zarn_tensor * llm_graph_context::build_attn_mha(zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, zarn_tensor * kq_b,
                                                zarn_tensor * kq_mask, zarn_tensor * sinks, zarn_tensor * v_mla,
                                                float kq_scale, int il) const {
    // Tokens must lie stream after stream and divide evenly. With two streams, a q of 64 x 8 x 10
    // is viewed as 64 x 8 x 5 x 2, and the outer stride is halved to match.
    const int64_t n_stream = k->ne[3];
    // each stream's tokens face that stream's cells
    q = zarn_view_4d(ctx0, q, q->ne[0], q->ne[1], q->ne[2] / n_stream, n_stream, q->nb[1], q->nb[2],
                     q->nb[3] / n_stream, 0);

    // values stored channel-major (the transposed cache) have a dimension-1 stride above dimension 2's
    const bool v_trans = v->nb[1] > v->nb[2];

    // Swaps heads with tokens (or cells), so that heads become a batch dimension and the matrix
    // products below run per head.
    q = zarn_permute(ctx0, q, 0, 2, 1, 3);
    k = zarn_permute(ctx0, k, 0, 2, 1, 3);
    v = zarn_permute(ctx0, v, 0, 2, 1, 3);

    // Zero tells the fused operation to apply no cap.
    const float softcap = hparams.use_attn_softcap ? hparams.f_attn_logit_softcapping : 0.0f;

    zarn_tensor * cur = nullptr;
    // The fused operation has no argument for a bias on the scores, so a layer with `kq_b` takes
    // the long path even when flash attention is on.
    if (cparams.flash_attn && kq_b == nullptr) {
        // The fused operation takes values with the channels in dimension 0, the opposite of what
        // the long path multiplies with.
        if (v_trans) {
            v = zarn_transpose(ctx0, v);
        }
        // Freshly computed keys and values, as the overloads without a cache pass them, can be
        // F32; they are narrowed to F16 here, while other types go through unchanged.
        if (k->type == ZARN_TYPE_F32) {
            k = zarn_cast(ctx0, k, ZARN_TYPE_F16);
        }
        if (v->type == ZARN_TYPE_F32) {
            v = zarn_cast(ctx0, v, ZARN_TYPE_F16);
        }
        cur = zarn_flash_attn_ext(ctx0, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias, softcap);
        res->add_fused_node({ 0, cur, il });
        zarn_flash_attn_ext_add_sinks(cur, sinks);
        zarn_flash_attn_ext_set_prec(cur, ZARN_PREC_F32);
        if (v_mla != nullptr) {
            // The fused result has heads in dimension 1 and tokens in dimension 2. They are
            // swapped so that `v_mla` is multiplied head by head, and swapped back so that the
            // reshape below can join the heads. The long path applies `v_mla` before its own
            // permute and needs neither swap.
            cur = zarn_permute(ctx0, cur, 0, 2, 1, 3);
            cur = zarn_mul_mat(ctx0, v_mla, cur);
            cb(cur, "fattn_mla", il);
            cur = zarn_permute(ctx0, cur, 0, 2, 1, 3);
            // one token's heads already lie in order: no copy, and no step of its own
            if (!zarn_is_contiguous(cur)) {
                cur = zarn_cont(ctx0, cur);
            }
        }
        // Joins the heads and folds the streams back into the token dimension: 64 x 8 x 5 x 2
        // becomes 512 x 10, in the token order q came in with.
        cur = zarn_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        // With k as the first operand, dimension 0 of the result runs over the cells. Each row is
        // then one query's scores, which is the dimension the softmax normalises.
        zarn_tensor * kq = zarn_mul_mat(ctx0, k, q);
        cb(kq, "kq", il);
        // Raw scores can grow beyond the range of half precision, so the product is asked for in
        // F32.
        zarn_mul_mat_set_prec(kq, ZARN_PREC_F32);

        if (hparams.attn_kq_tanh) {
            // Computes c * tanh(kq * s / c), with s the output scale and c the cap: small scores
            // come out as about kq * s, large ones level off at c.
            kq = zarn_scale(ctx0, kq, hparams.f_attn_output_scale / hparams.f_attn_logit_softcapping);
            kq = zarn_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = zarn_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled", il);
        }
        // Keeps scores between -c and c while leaving small ones nearly unchanged. With c = 50, a
        // score of 100 becomes 50 * tanh(2), about 48.2.
        if (hparams.use_attn_softcap) {
            kq = zarn_scale(ctx0, kq, 1.0f / hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_1", il);
            kq = zarn_tanh(ctx0, kq);
            cb(kq, "kq_tanh", il);
            kq = zarn_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
            cb(kq, "kq_scaled_2", il);
        }
        // Added after the tanh steps, so the cap does not squash the bias.
        if (kq_b != nullptr) {
            kq = zarn_add(ctx0, kq, kq_b);
            cb(kq, "kq_plus_kq_b", il);
        }
        // `kq_scale` goes in here and not into the product, so the caps above see unscaled scores.
        // The mask takes effect here too, which is why it must hold -infinity for forbidden cells.
        kq = zarn_soft_max_ext(ctx0, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        zarn_soft_max_add_sinks(kq, sinks);
        cb(kq, "kq_soft_max", il);

        // The product below needs the cells in dimension 0 of v to match `kq`. A transposed cache
        // already stores them so; any other layout pays for a transposed copy here.
        if (!v_trans) {
            v = zarn_cont(ctx0, zarn_transpose(ctx0, v));
            cb(v, "v_cont", il);
        }
        zarn_tensor * kqv = zarn_mul_mat(ctx0, v, kq);
        cb(kqv, "kqv", il);
        if (v_mla != nullptr) {
            kqv = zarn_mul_mat(ctx0, v_mla, kqv);
            cb(kqv, "kqv_mla", il);
        }
        cur = zarn_permute(ctx0, kqv, 0, 2, 1, 3);
        // The permute changes strides and moves no data, so a real copy is needed before heads can
        // be joined into one dimension.
        cur = zarn_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
        // Pins the end of the attention to the CPU backend when its offloading is turned off; the
        // fused path does not do this.
        if (!cparams.offload_kqv) {
            zarn_backend_sched_set_tensor_backend(sched, cur, backend_cpu);
        }
    }
    zarn_build_forward_expand(gf, cur);
    return cur;
}

// Looks up a learned bias per head for each pair of token and cell, shaped to be added to the
// scores as `kq_b`. For 12 heads and a bucket table of 10 x 4, the lookup gives 12 x 40, the
// reshape 12 x 10 x 4, and the permute 10 x 4 x 12: cells, tokens, heads.
zarn_tensor * llm_graph_context::build_pos_bias(zarn_tensor * pos_bucket, zarn_tensor * attn_rel_b) const {
    // The row lookup treats dimension 0 as its index list, so the table is flattened first and its
    // two dimensions are restored afterwards.
    zarn_tensor * flat = zarn_view_1d(ctx0, pos_bucket, pos_bucket->ne[0] * pos_bucket->ne[1], 0);
    cb(flat, "pos_bucket_1d", -1);
    zarn_tensor * bias = zarn_get_rows(ctx0, attn_rel_b, flat);
    bias = zarn_reshape_3d(ctx0, bias, bias->ne[0], pos_bucket->ne[0], pos_bucket->ne[1]);
    bias = zarn_permute(ctx0, bias, 2, 0, 1, 3);
    bias = zarn_cont(ctx0, bias);
    cb(bias, "pos_bias", -1);
    return bias;
}

// Output projection, with each part optional. Without `wo`, the scale `wo_s` and `f32_out` have no
// effect, but the bias `wo_b` is still added.
zarn_tensor * llm_graph_context::build_attn_out(zarn_tensor * cur, const llm_attn_weights & w, bool f32_out,
                                                int il) const {
    zarn_tensor * wo = w.wo, * wo_b = w.wo_b, * wo_s = w.wo_s;
    (void) il;
    if (wo != nullptr) {
        if (f32_out) {
            cur = build_lora_mm(wo, cur);
            // The precision must be set on the node that `build_lora_mm` returns, before a scaling
            // node is put on top. That is why `wo_s` is multiplied in separately here and not
            // passed along.
            zarn_mul_mat_set_prec(cur, ZARN_PREC_F32);
            if (wo_s != nullptr) {
                cur = zarn_mul(ctx0, cur, wo_s);
            }
        } else {
            cur = build_lora_mm(wo, cur, wo_s);
        }
    }
    if (wo_b != nullptr) {
        cur = zarn_add(ctx0, cur, wo_b);
    }
    return cur;
}

// Attention without a cache: the batch's own keys and values are used directly, so all three
// inputs are required. Sliding-window layers differ only in the mask.
zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_no_cache * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    zarn_build_forward_expand(gf, q_cur);
    zarn_build_forward_expand(gf, k_cur);
    zarn_build_forward_expand(gf, v_cur);

    const bool swa = hparams.is_swa((uint32_t) il);
    zarn_tensor * mask = swa ? inp->get_kq_mask_swa() : inp->get_kq_mask();

    zarn_tensor * cur = build_attn_mha(q_cur, k_cur, v_cur, kq_b, mask, sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, w, false, il);
}

zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_kv * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    ZARN_ASSERT(v_mla == nullptr);
    // Queries and keys are turned by the same matrix, which leaves their dot products, and so the
    // attention weights, as they were.
    if (inp->self_k_rot != nullptr) {
        q_cur = build_rotate(q_cur, inp->self_k_rot);
        if (k_cur != nullptr) {
            k_cur = build_rotate(k_cur, inp->self_k_rot);
        }
    }
    if (v_cur != nullptr && inp->self_v_rot != nullptr) {
        v_cur = build_rotate(v_cur, inp->self_v_rot);
    }
    zarn_build_forward_expand(gf, q_cur);
    if (v_cur != nullptr) {
        zarn_build_forward_expand(gf, v_cur);
    }
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, k_cur);
    }

    const auto * kv = inp->mctx;
    // Null `k_cur` or `v_cur` means this call writes nothing of that kind, and the layer reads
    // what the cache already holds. The writes enter the graph ahead of the attention that reads
    // the cache, so the batch's tokens can attend to their own cells.
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, kv->cpy_k(ctx0, k_cur, inp->get_k_idxs(), il));
    }
    if (v_cur != nullptr) {
        zarn_build_forward_expand(gf, kv->cpy_v(ctx0, v_cur, inp->get_v_idxs(), il));
    }

    zarn_tensor * k = kv->get_k(ctx0, il);
    zarn_tensor * v = kv->get_v(ctx0, il);

    zarn_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, inp->get_kq_mask(), sinks, nullptr, kq_scale, il);
    cb(cur, "kqv_out", il);
    // The output is a weighted sum of rotated value rows and is therefore rotated too; a second
    // rotation brings it back before the projection.
    if (inp->self_v_rot != nullptr) {
        cur = build_rotate(cur, inp->self_v_rot); // the matrix is its own inverse
    }
    return build_attn_out(cur, w, hparams.attn_out_f32, il);
}

// Attention over a cache that stores key rows alone, the values being the front part of each row.
// With a value size of 512 and key rows of 576, the view keeps the key strides and so skips the
// last 64 elements of each row. Both `k_cur` and `v_cur` are required.
zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    // the key row and its cache write first: a decoded token's write shares a step with the passes
    // that make the row, before the query's products
    zarn_build_forward_expand(gf, v_cur);
    zarn_build_forward_expand(gf, k_cur);
    const auto * kv = inp->mctx;
    zarn_build_forward_expand(gf, kv->cpy_k(ctx0, k_cur, inp->get_k_idxs(), il));
    zarn_build_forward_expand(gf, q_cur);

    zarn_tensor * k = kv->get_k(ctx0, il);
    // the values are the first v_cur->ne[0] elements of each cached key row
    zarn_tensor * v = zarn_view_4d(ctx0, k, v_cur->ne[0], k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);

    zarn_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, inp->get_kq_mask(), sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, w, hparams.attn_out_f32, il);
}

// Like the key-only cache, but each token may attend just to the cells listed for it in `top_k`.
// The restriction is put into the mask, so `build_attn_mha` needs no change.
zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k_dsa * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            zarn_tensor * top_k, float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    zarn_build_forward_expand(gf, q_cur);
    zarn_build_forward_expand(gf, v_cur);
    zarn_build_forward_expand(gf, k_cur);

    const vomba_kv_cache_context * kv = inp->mctx->get_mla();
    zarn_build_forward_expand(gf, kv->cpy_k(ctx0, k_cur, inp->self_k_idxs, il));

    zarn_tensor * k = kv->get_k(ctx0, il);
    // the values are the first v_cur->ne[0] elements of each cached key row
    zarn_tensor * v = zarn_view_4d(ctx0, k, v_cur->ne[0], k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);

    // -infinity everywhere but at each token's chosen cells, then the causal and sequence rules on top
    zarn_tensor * mask = inp->get_kq_mask();
    // The scatter and the sum are done in F32; the finished mask is cast back below to the type
    // the attention was given.
    zarn_tensor * mask_f32 = mask->type == ZARN_TYPE_F32 ? mask : zarn_cast(ctx0, mask, ZARN_TYPE_F32);
    zarn_tensor * sparse = zarn_fill(ctx0, mask_f32, -INFINITY);
    // Views each mask entry as a row of length one, so that writing rows by index can set single
    // cells. Dimension 2 of the mask is dropped here and taken to be 1, as it is for `top_k`.
    zarn_tensor * rows = zarn_view_4d(ctx0, sparse, 1, sparse->ne[0], sparse->ne[1], sparse->ne[3], sparse->nb[0],
                                      sparse->nb[1], sparse->nb[3], 0);
    zarn_tensor * ids = zarn_view_3d(ctx0, top_k, top_k->ne[0], top_k->ne[1], top_k->ne[3], top_k->nb[1],
                                     top_k->nb[3], 0);
    zarn_tensor * zeros = zarn_fill(ctx0, zarn_new_tensor_4d(ctx0, ZARN_TYPE_F32, 1, ids->ne[0], ids->ne[1], ids->ne[2]),
                                    0.0f);
    rows = zarn_set_rows(ctx0, rows, zeros, ids);
    // The view has to be taken from `rows`, the result of the write. A view of the filled tensor
    // would not depend on the write and could show -infinity everywhere.
    sparse = zarn_view_4d(ctx0, rows, mask->ne[0], mask->ne[1], mask->ne[2], mask->ne[3], sparse->nb[1],
                          sparse->nb[2], sparse->nb[3], 0);
    // A cell stays open only if both masks allow it. With cells 0 and 3 of four chosen, [0, -inf,
    // -inf, 0] plus a causal [0, 0, 0, -inf] gives [0, -inf, -inf, -inf].
    zarn_tensor * kq_mask = zarn_add(ctx0, sparse, mask_f32);
    cb(kq_mask, "attn_sparse_mask", il);
    if (mask->type != ZARN_TYPE_F32) {
        kq_mask = zarn_cast(ctx0, kq_mask, mask->type);
    }

    zarn_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, kq_mask, sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, w, hparams.attn_out_f32, il);
}

zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_kv_iswa * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    const bool swa = hparams.is_swa((uint32_t) il);

    // Rotations, indices, mask and, further down, the cache context must all be picked by the same
    // `swa` flag: an index or mask made for one cache does not describe the cells of the other.
    zarn_tensor * k_rot  = swa ? inp->self_k_rot_swa : inp->self_k_rot;
    zarn_tensor * v_rot  = swa ? inp->self_v_rot_swa : inp->self_v_rot;
    zarn_tensor * k_idxs = swa ? inp->self_k_idxs_swa : inp->self_k_idxs;
    zarn_tensor * v_idxs = swa ? inp->self_v_idxs_swa : inp->self_v_idxs;
    zarn_tensor * mask   = swa ? inp->get_kq_mask_swa() : inp->get_kq_mask();

    if (k_rot != nullptr) {
        q_cur = build_rotate(q_cur, k_rot);
        if (k_cur != nullptr) {
            k_cur = build_rotate(k_cur, k_rot);
        }
    }
    if (v_cur != nullptr && v_rot != nullptr) {
        v_cur = build_rotate(v_cur, v_rot);
    }

    zarn_build_forward_expand(gf, q_cur);
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, k_cur);
    }
    if (v_cur != nullptr) {
        zarn_build_forward_expand(gf, v_cur);
    }

    const vomba_kv_cache_context * kv = swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, kv->cpy_k(ctx0, k_cur, k_idxs, il));
    }
    if (v_cur != nullptr) {
        zarn_build_forward_expand(gf, kv->cpy_v(ctx0, v_cur, v_idxs, il));
    }

    zarn_tensor * k = kv->get_k(ctx0, il);
    zarn_tensor * v = kv->get_v(ctx0, il);

    zarn_tensor * cur = build_attn_mha(q_cur, k, v, kq_b, mask, sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    // Undoes the rotation the values were stored with, after the weighted sum has carried it
    // through.
    if (v_rot != nullptr) {
        cur = build_rotate(cur, v_rot);
    }
    return build_attn_out(cur, w, false, il);
}

zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_k_iswa * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    (void) v_cur;
    const bool swa = hparams.is_swa((uint32_t) il);

    zarn_tensor * k_rot  = swa ? inp->self_k_rot_swa : inp->self_k_rot;
    zarn_tensor * k_idxs = swa ? inp->self_k_idxs_swa : inp->self_k_idxs;
    zarn_tensor * mask   = swa ? inp->get_kq_mask_swa() : inp->get_kq_mask();

    if (k_rot != nullptr) {
        q_cur = build_rotate(q_cur, k_rot);
        if (k_cur != nullptr) {
            k_cur = build_rotate(k_cur, k_rot);
        }
    }
    zarn_build_forward_expand(gf, q_cur);
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, k_cur);
    }

    const vomba_kv_cache_context * kv = swa ? inp->mctx->get_swa() : inp->mctx->get_base();
    if (k_cur != nullptr) {
        zarn_build_forward_expand(gf, kv->cpy_k(ctx0, k_cur, k_idxs, il));
    }

    zarn_tensor * k = kv->get_k(ctx0, il);

    // the whole cached key row serves as the value
    zarn_tensor * cur = build_attn_mha(q_cur, k, k, kq_b, mask, sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    // The values here are the rotated key rows, so it is the key rotation that has to be undone on
    // the output.
    if (k_rot != nullptr) {
        cur = build_rotate(cur, k_rot);
    }
    return build_attn_out(cur, w, false, il);
}

// Attention from the batch's queries to keys and values made from another sequence. Nothing is
// cached, and the number of keys need not match the number of queries.
zarn_tensor * llm_graph_context::build_attn(llm_graph_input_attn_cross * inp, const llm_attn_weights & w,
                                            zarn_tensor * q_cur, zarn_tensor * k_cur, zarn_tensor * v_cur,
                                            float kq_scale, int il) const {
    zarn_tensor * kq_b = w.kq_b, * sinks = w.sinks, * v_mla = w.v_mla;
    zarn_build_forward_expand(gf, q_cur);
    zarn_build_forward_expand(gf, k_cur);
    zarn_build_forward_expand(gf, v_cur);

    zarn_tensor * cur =
        build_attn_mha(q_cur, k_cur, v_cur, kq_b, inp->get_kq_mask_cross(), sinks, v_mla, kq_scale, il);
    cb(cur, "kqv_out", il);
    return build_attn_out(cur, w, false, il);
}

// Reduces the embeddings of all tokens to what the pooling type asks for and leaves the result in
// `res->t_embd_pooled`. Does nothing unless embeddings were requested; otherwise `res->t_embd`
// must already be set.
void llm_graph_context::build_pooling(zarn_tensor * cls, zarn_tensor * cls_b, zarn_tensor * cls_out,
                                      zarn_tensor * cls_out_b, zarn_tensor * cls_norm) const {
    if (!cparams.embeddings) {
        return;
    }
    zarn_tensor * inp = res->t_embd;
    ZARN_ASSERT(inp != nullptr && "missing result_norm/result_embd tensor");

    zarn_tensor * cur = nullptr;
    switch (pooling_type) {
        case 0: // none
            cur = inp;
            break;
        case 1: // mean
            // The transpose puts tokens in dimension 0 to meet the weight matrix: embeddings of
            // 768 x 10 and weights of 10 x 2 give 768 x 2, one column per sequence.
            cur = zarn_mul_mat(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, inp)), build_inp_mean());
            break;
        // Both types pick one token's row per sequence; which token that is depends on the indices
        // from `build_inp_cls`.
        case 2: // CLS
        case 3: // last
            cur = zarn_get_rows(ctx0, inp, build_inp_cls());
            break;
        case 4: { // rank
            if (hparams.rank_pool_mean) {
                cur = zarn_mul_mat(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, inp)), build_inp_mean());
            } else {
                cur = zarn_get_rows(ctx0, inp, build_inp_cls());
            }
            // The classifier head is optional in two stages. Without `cls`, the activation and the
            // norm are skipped as well, and the pooled row goes straight to `cls_out`, if there is
            // one.
            if (cls != nullptr) {
                cur = zarn_mul_mat(ctx0, cls, cur);
                if (cls_b != nullptr) {
                    cur = zarn_add(ctx0, cur, cls_b);
                }
                cur = hparams.rank_pool_mean ? zarn_gelu(ctx0, cur) : zarn_tanh(ctx0, cur);
                if (cls_norm != nullptr) {
                    cur = zarn_norm(ctx0, cur, hparams.f_norm_eps);
                    cb(cur, "norm", -1);
                    cur = zarn_mul(ctx0, cur, cls_norm);
                }
            }
            if (cls_out != nullptr) {
                cur = zarn_mul_mat(ctx0, cls_out, cur);
                if (cls_out_b != nullptr) {
                    cur = zarn_add(ctx0, cur, cls_out_b);
                }
            }
            if (hparams.rank_pool_last) {
                // Turns the scores of each sequence into probabilities that sum to 1.
                cur = zarn_soft_max(ctx0, cur);
            }
        } break;
        default:
            ZARN_ABORT("unknown pooling type");
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    zarn_build_forward_expand(gf, cur);
}

// Applies up to two further dense layers and replaces `res->t_embd_pooled` with the result. Run
// before `build_pooling`, it would start from the unpooled embeddings and its result would then be
// overwritten.
void llm_graph_context::build_dense_out(zarn_tensor * dense_2, zarn_tensor * dense_2_b, zarn_tensor * dense_3) const {
    if (!cparams.embeddings || (dense_2 == nullptr && dense_2_b == nullptr && dense_3 == nullptr)) {
        return;
    }
    zarn_tensor * cur = res->t_embd_pooled != nullptr ? res->t_embd_pooled : res->t_embd;
    ZARN_ASSERT(cur != nullptr && "missing t_embd_pooled/t_embd");
    if (dense_2 != nullptr) {
        cur = zarn_mul_mat(ctx0, dense_2, cur);
    }
    if (dense_2_b != nullptr) {
        cur = zarn_add(ctx0, cur, dense_2_b);
    }
    if (dense_3 != nullptr) {
        cur = zarn_mul_mat(ctx0, dense_3, cur);
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    zarn_build_forward_expand(gf, cur);
}
