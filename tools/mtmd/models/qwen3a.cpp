// Qwen3 audio encoder: chunks of 100 frames through three strided 2-D convolutions, one token per
// remaining time step, positions restarting in each chunk, blocks over the whole segment, an MLP.

#include "models.h"

zarn_cgraph * clip_graph_qwen3a::build() {
    const int64_t chunk = 100;
    const int64_t n_len = img.nx, n_mel = img.ny;
    if (n_len % chunk != 0) {
        throw clip_input_error("n_frames % chunk_size == 0");
    }
    const int64_t n_chunks = n_len / chunk;
    zarn_tensor * inp      = build_inp_raw(1);
    // [frames, mel] split into [100, chunks, mel], then one chunk per batch index
    zarn_tensor * cur = zarn_reshape_3d(ctx0, inp, chunk, n_chunks, n_mel);
    cur               = zarn_cont(ctx0, zarn_permute(ctx0, cur, 0, 2, 1, 3));
    cur               = zarn_reshape_4d(ctx0, cur, chunk, n_mel, 1, n_chunks);
    cb(cur, "inp_chunks", -1);
    for (int i = 0; i < 3; i++) {
        cur = zarn_conv_2d(ctx0, model.conv2d_w[i], cur, 2, 2, 1, 1, 1, 1);
        cur = zarn_add(ctx0, cur, zarn_reshape_3d(ctx0, model.conv2d_b[i], 1, 1, model.conv2d_b[i]->ne[0]));
        cur = zarn_gelu_erf(ctx0, cur);
    }
    cb(cur, "after_conv_blocks", -1);
    // [time, freq, channel, chunk] to one token a time step: frequency fastest, then channel
    const int64_t n_t = cur->ne[0], n_f = cur->ne[1], n_c = cur->ne[2];
    cur = zarn_cont(ctx0, zarn_permute(ctx0, cur, 2, 0, 1, 3));
    cur = zarn_reshape_2d(ctx0, cur, n_f * n_c, n_t * n_chunks);
    cur = linear(model.conv_out_w, model.conv_out_b, cur);
    cb(cur, "after_conv_out", -1);
    if (model.position_embeddings == nullptr || model.position_embeddings->ne[1] < n_t) {
        throw clip_input_error("model.position_embeddings->ne[1] >= n_pos");
    }
    zarn_tensor * pos = zarn_view_2d(ctx0, model.position_embeddings, n_embd, n_t, model.position_embeddings->nb[1], 0);
    cur = zarn_add(ctx0, zarn_reshape_3d(ctx0, cur, n_embd, n_t, n_chunks), pos);
    const int64_t n_pos = n_t * n_chunks;
    cur = build_vit(zarn_reshape_3d(ctx0, cur, n_embd, n_pos, 1), n_pos, NORM_TYPE_NORMAL, hparams.ffn_op, nullptr, nullptr);
    cur = zarn_reshape_2d(ctx0, cur, n_embd, n_pos);
    cb(cur, "after_transformer", -1);
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU_ERF, -1);
    cb(cur, "projected", -1);
    zarn_build_forward_expand(gf, cur);
    return gf;
}
