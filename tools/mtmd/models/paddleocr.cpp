// PaddleOCR-VL: encoder with resized learned positions and four-section vision rotation, then a norm,
// a pixel shuffle and a two-layer projector.

#include "models.h"

// Runs the transformer with two position signals, a learned table resized to the patch grid and a
// rotation driven by the "positions" input, then normalises, merges and projects the tokens. The
// norm comes before the merge, so it sees single patches.
zarn_cgraph * clip_graph_paddleocr::build() {
    // Four position ids per patch, one for each rotary section; the caller fills them by name
    // before the graph runs.
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);
    int sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };

    zarn_tensor * P = resize_position_embeddings(ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS);
    auto add_pos = [&](zarn_tensor * t, const clip_layer &) {
        return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                               1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, P, add_pos);
    cb(x, "vit_out", -1);
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    x = build_norm(x, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = build_patch_merge_permute(x, hparams.n_merge);
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, hparams.ffn_op, -1);
    cb(x, "mlp_out", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
