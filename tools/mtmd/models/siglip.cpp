// SigLIP encoder with the gemma3, phi4, idefics3, lfm2 and janus_pro projectors.

#include "models.h"

// Runs the shared transformer over the patches, then lets the projector type decide how tokens are
// merged and mapped to the output width. Two of the types resize the learned positions to the
// image's patch grid; the others use the table as stored, so their patch count has to match it.
zarn_cgraph * clip_graph_siglip::build() {
    const bool    resized = proj_type == PROJECTOR_TYPE_LFM2 || proj_type == PROJECTOR_TYPE_PHI4;
    zarn_tensor * pos     = resized ? resize_position_embeddings(ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS)
                                    : model.position_embeddings;
    zarn_tensor * x = build_vit(build_inp(), n_patches, NORM_TYPE_NORMAL, hparams.ffn_op, pos, nullptr);

    switch (proj_type) {
        case PROJECTOR_TYPE_GEMMA3: {
            // The pooling below rebuilds the grid from a single side length, so it needs a square
            // one.
            if (n_patches_x != n_patches_y) {
                throw clip_input_error("n_patches_x == n_patches_y");
            }
            const int n = n_patches_x;
            // Pooling works on the first two dimensions, so the channels move last and the tokens
            // become an n x n map. With n = 64 and n_merge = 4, 4096 patches become 16 x 16 = 256
            // tokens.
            x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
            x = zarn_reshape_4d(ctx0, x, n, n, n_embd, 1);
            x = zarn_pool_2d(ctx0, x, ZARN_OP_POOL_AVG, hparams.n_merge, hparams.n_merge, hparams.n_merge,
                             hparams.n_merge, 0, 0);
            x = zarn_reshape_3d(ctx0, x, x->ne[0] * x->ne[1], n_embd, 1);
            x = zarn_cont(ctx0, zarn_transpose(ctx0, x));
            x = zarn_rms_norm(ctx0, x, eps);
            x = zarn_mul(ctx0, x, model.mm_soft_emb_norm_w);
            // The projection weight is stored the other way round, so it is transposed to make its
            // first dimension match n_embd.
            x = zarn_mul_mat(ctx0, zarn_cont(ctx0, zarn_transpose(ctx0, model.mm_input_proj_w)), x);
            break;
        }
        case PROJECTOR_TYPE_PHI4:
            x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU, -1);
            break;
        case PROJECTOR_TYPE_IDEFICS3:
            // Merging comes before the projection, so mm_fc_w takes the widened, merged tokens as
            // input.
            x = build_mm(model.mm_fc_w, build_patch_merge_permute(x, hparams.n_merge));
            break;
        case PROJECTOR_TYPE_LFM2:
            x = build_patch_merge_permute(x, hparams.n_merge);
            if (model.mm_input_norm_w != nullptr) {
                // The scale weight also switches the normalisation on: without it the merged
                // tokens go on unnormalised.
                x = zarn_mul(ctx0, zarn_norm(ctx0, x, 1e-5f), model.mm_input_norm_w);
            }
            if (model.mm_input_norm_b != nullptr) {
                x = zarn_add(ctx0, x, model.mm_input_norm_b);
            }
            x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_OP_GELU, -1);
            break;
        case PROJECTOR_TYPE_JANUS_PRO:
            x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, hparams.ffn_op, -1);
            break;
        default:
            ZARN_ABORT("SigLIP: Unsupported projector type");
    }
    zarn_build_forward_expand(gf, x);
    return gf;
}
