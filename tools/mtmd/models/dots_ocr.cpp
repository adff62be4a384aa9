// dots.ocr: an RMS-norm encoder with four-section vision rotation by (row, column), a norm, a pixel
// shuffle and a two-layer GELU-erf projector.

#include "models.h"

// Encodes the patches with rotated attention, then normalises, merges and projects them into
// output tokens.
zarn_cgraph * clip_graph_dotsocr::build() {
    // Holds four ids per patch, one for each rotation section, and must be filled before the graph
    // runs.
    zarn_tensor * positions = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, 4 * n_patches);
    zarn_set_name(positions, "positions");
    zarn_set_input(positions);
    int  sections[4] = { d_head / 4, d_head / 4, d_head / 4, d_head / 4 };
    auto add_pos     = [&](zarn_tensor * t, const clip_layer &) {
        return zarn_rope_multi(ctx0, t, positions, nullptr, d_head / 2, sections, ZARN_ROPE_TYPE_VISION, 32768, 10000.0f,
                               1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_RMS, hparams.ffn_op, nullptr, add_pos);
    cb(x, "vit_out", -1);
    // The merge below groups patches by n_merge, so zero or a negative value is rejected first.
    if (hparams.n_merge <= 0) {
        throw clip_input_error("hparams.n_merge > 0");
    }
    x = zarn_reshape_2d(ctx0, x, n_embd, n_patches);
    // This norm runs at patch width, so it has to come before the merge widens the tokens.
    x = build_norm(x, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, 1e-6f, -1);
    x = build_patch_merge_permute(x, hparams.n_merge);
    cb(x, "after_patch_merger", -1);
    x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU_ERF, -1);
    cb(x, "after_projector", -1);
    zarn_build_forward_expand(gf, x);
    return gf;
}
