// CogVLM: a post-norm encoder with the class token after the patches, then a gated projector between
// begin and end rows.

#include "models.h"

// Only builds the graph: patches and class token get positions, run through the layers, lose the
// class token, and pass the projector. A missing class or position tensor throws before any node
// is made.
zarn_cgraph * clip_graph_cogvlm::build() {
    if (model.class_embedding == nullptr) {
        throw clip_input_error("model.class_embedding != nullptr");
    }
    if (model.position_embeddings == nullptr) {
        throw clip_input_error("model.position_embeddings != nullptr");
    }
    const int64_t n_pos = n_patches + 1;
    zarn_tensor * x     = zarn_reshape_2d(ctx0, build_inp(), n_embd, n_patches);
    x = zarn_concat(ctx0, x, zarn_reshape_2d(ctx0, model.class_embedding, n_embd, 1), 1);
    // Row n_patches is the class token, so the position table has to keep its class entry last
    // too.
    x = zarn_add(ctx0, x, model.position_embeddings);
    cb(x, "inp_pos", -1);
    for (int il = 0; il < n_layer; il++) {
        const clip_layer & layer = model.layers[il];
        // the fused projection and its bias are both part of this block
        if (layer.qkv_w == nullptr || layer.qkv_b == nullptr) {
            throw clip_input_error("layer.qkv_w != nullptr && layer.qkv_b != nullptr");
        }
        zarn_tensor * qkv = zarn_add(ctx0, build_mm(layer.qkv_w, x), layer.qkv_b);
        const size_t  es  = zarn_row_size(qkv->type, d_head);
        // Each qkv column holds n_embd values of Q, then K, then V. With n_embd 8 and two heads of
        // 4, Q is values 0-7, K 8-15 and V 16-23; no data is copied.
        zarn_tensor * Q   = zarn_view_3d(ctx0, qkv, d_head, n_head, n_pos, es, qkv->nb[1], 0);
        zarn_tensor * K   = zarn_view_3d(ctx0, qkv, d_head, n_head, n_pos, es, qkv->nb[1], zarn_row_size(qkv->type, n_embd));
        zarn_tensor * V   = zarn_view_3d(ctx0, qkv, d_head, n_head, n_pos, es, qkv->nb[1], zarn_row_size(qkv->type, 2 * n_embd));
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        zarn_tensor * a = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        cb(a, "attn_out", il);
        // The norm acts on the attention output before the residual is added, so x itself is never
        // normalized here; the feed-forward branch below does the same.
        a = build_norm(a, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        cb(a, "attn_post_norm", il);
        zarn_tensor * h = zarn_add(ctx0, a, x);
        zarn_tensor * f = build_ffn(h, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                                    layer.ff_down_b, hparams.ffn_op, il);
        cb(f, "ffn_out", il);
        f = build_norm(f, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        cb(f, "ffn_post_norm", il);
        x = zarn_add(ctx0, f, h);
        cb(x, "layer_out", il);
    }
    // Keeping the first n_patches rows drops the class token, which works only because it was
    // appended last.
    x = zarn_view_2d(ctx0, x, n_embd, n_patches, x->nb[1], 0);
    x = build_mm(model.mm_model_proj, x);
    x = build_norm(x, model.mm_post_fc_norm_w, model.mm_post_fc_norm_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = zarn_gelu_inplace(ctx0, x);
    zarn_tensor * up   = build_mm(model.mm_up_w, x);
    zarn_tensor * gate = build_mm(model.mm_gate_w, x);
    x = zarn_swiglu_split(ctx0, gate, up);
    x = build_mm(model.mm_down_w, x);
    // Both marker rows must be as wide as the mm_down_w output. The result has n_patches + 2 rows,
    // which the token count has to include.
    x = zarn_concat(ctx0, zarn_reshape_2d(ctx0, model.mm_boi, model.mm_boi->ne[0], 1), x, 1);
    x = zarn_concat(ctx0, x, zarn_reshape_2d(ctx0, model.mm_eoi, model.mm_eoi->ne[0], 1), 1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
