// Builds nodes for normalisation, softmax and rotary position embedding, including backward forms
// of some of them. Public functions fill in defaults and pass on to a static builder for their
// family, which writes the scalar arguments into numbered parameter slots and records the sources.
// Whatever computes a node finds the arguments by slot number, so both sides have to agree on the
// layout. Softmax sinks are attached to a node after it is built, and the closing YaRN helper
// computes plain numbers without touching a graph.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

#include <cmath>

// Normalisation, softmax and rotary-embedding constructors.

static zarn_tensor * zarn_result_like(zarn_context * ctx, zarn_tensor * a, bool inplace) {
    // An in-place result is a view of a, so computing it overwrites a's data, and nodes that still
    // need the old values must run before it. Otherwise the result is a separate tensor of a's
    // type and shape.
    return inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);
}

// -- normalisations

static zarn_tensor * zarn_norm_op(zarn_context * ctx, zarn_tensor * a, zarn_op op, float eps, bool inplace) {
    zarn_tensor * result = zarn_result_like(ctx, a, inplace);
    zarn_set_op_params_f32(result, 0, eps);
    result->op     = op;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_norm(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_NORM, eps, false);
}

zarn_tensor * zarn_norm_inplace(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_NORM, eps, true);
}

zarn_tensor * zarn_rms_norm(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_RMS_NORM, eps, false);
}

zarn_tensor * zarn_rms_norm_inplace(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_RMS_NORM, eps, true);
}

// The common builder sets everything but b, which is added as the second source afterwards. The
// result has the shape of a.
zarn_tensor * zarn_rms_norm_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, float eps) {
    zarn_tensor * result = zarn_norm_op(ctx, a, ZARN_OP_RMS_NORM_BACK, eps, false);
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_l2_norm(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_L2_NORM, eps, false);
}

zarn_tensor * zarn_l2_norm_inplace(zarn_context * ctx, zarn_tensor * a, float eps) {
    return zarn_norm_op(ctx, a, ZARN_OP_L2_NORM, eps, true);
}

// The group count takes slot 0 and pushes eps to slot 1, whereas zarn_norm_op keeps eps in slot 0,
// so the two kinds of node cannot be read alike.
static zarn_tensor * zarn_group_norm_impl(zarn_context * ctx, zarn_tensor * a, int n_groups, float eps, bool inplace) {
    zarn_tensor * result = zarn_result_like(ctx, a, inplace);
    zarn_set_op_params_i32(result, 0, n_groups);
    zarn_set_op_params_f32(result, 1, eps);
    result->op     = ZARN_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

zarn_tensor * zarn_group_norm(zarn_context * ctx, zarn_tensor * a, int n_groups, float eps) {
    return zarn_group_norm_impl(ctx, a, n_groups, eps, false);
}

zarn_tensor * zarn_group_norm_inplace(zarn_context * ctx, zarn_tensor * a, int n_groups, float eps) {
    return zarn_group_norm_impl(ctx, a, n_groups, eps, true);
}

// -- softmax

static zarn_tensor * zarn_soft_max_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * mask,
                                        float scale, float max_bias, bool inplace) {
    ZARN_ASSERT(zarn_is_contiguous(a));

    if (mask) {
        ZARN_ASSERT(mask->type == ZARN_TYPE_F16 || mask->type == ZARN_TYPE_F32);
        ZARN_ASSERT(zarn_is_contiguous(mask));
        ZARN_ASSERT(mask->ne[0] == a->ne[0]);
        // The mask may have more rows than a, so one mask can serve shorter inputs, while its
        // outer dimensions repeat over a's. For a of {32, 7, 8, 2} a mask of {32, 64, 1, 1}
        // passes: 64 >= 7, 8 % 1 = 0 and 2 % 1 = 0.
        ZARN_ASSERT(mask->ne[1] >= a->ne[1]);
        // a mask without heads or sequences would divide by zero in the next two checks
        ZARN_ASSERT(mask->ne[2] > 0 && mask->ne[3] > 0);
        ZARN_ASSERT(a->ne[2]%mask->ne[2] == 0);
        ZARN_ASSERT(a->ne[3]%mask->ne[3] == 0);
    }

    if (max_bias > 0.0f) {
        // the ALiBi slopes are added through the mask
        ZARN_ASSERT(mask);
    }

    zarn_tensor * result = zarn_result_like(ctx, a, inplace);
    zarn_set_op_params_f32(result, 0, scale);
    zarn_set_op_params_f32(result, 1, max_bias);
    result->op     = ZARN_OP_SOFT_MAX;
    result->src[0] = a;
    // Stays null when there is no mask. Slot 2 is left for zarn_soft_max_add_sinks.
    result->src[1] = mask;
    return result;
}

// A scale of 1 changes nothing, and a max_bias of 0 skips the check that demands a mask.
zarn_tensor * zarn_soft_max(zarn_context * ctx, zarn_tensor * a) {
    return zarn_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}

zarn_tensor * zarn_soft_max_inplace(zarn_context * ctx, zarn_tensor * a) {
    return zarn_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}

zarn_tensor * zarn_soft_max_ext(zarn_context * ctx, zarn_tensor * a, zarn_tensor * mask, float scale, float max_bias) {
    return zarn_soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

zarn_tensor * zarn_soft_max_ext_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * mask, float scale, float max_bias) {
    return zarn_soft_max_impl(ctx, a, mask, scale, max_bias, true);
}

// Keeps scale and max_bias in the same slots as the forward op; source slot 1 holds b where the
// forward node has its mask.
static zarn_tensor * zarn_soft_max_ext_back_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                                 float scale, float max_bias, bool inplace) {
    zarn_tensor * result = zarn_result_like(ctx, a, inplace);
    zarn_set_op_params_f32(result, 0, scale);
    zarn_set_op_params_f32(result, 1, max_bias);
    result->op     = ZARN_OP_SOFT_MAX_BACK;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

zarn_tensor * zarn_soft_max_ext_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, float scale, float max_bias) {
    return zarn_soft_max_ext_back_impl(ctx, a, b, scale, max_bias, false);
}

zarn_tensor * zarn_soft_max_ext_back_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, float scale, float max_bias) {
    return zarn_soft_max_ext_back_impl(ctx, a, b, scale, max_bias, true);
}

// a is the softmax node, not its input, and is changed in place. Its slot must be empty before
// sinks are attached, so replacing them takes a first call with null, which clears the slot and
// returns.
void zarn_soft_max_add_sinks(zarn_tensor * a, zarn_tensor * sinks) {
    if (!sinks) {
        a->src[2] = nullptr;
        return;
    }

    ZARN_ASSERT(a->op == ZARN_OP_SOFT_MAX);
    ZARN_ASSERT(a->src[2] == NULL);
    // The length of sinks must equal the third dimension of the softmax input: an input of {32, 7,
    // 8, 1} needs sinks with ne[0] = 8.
    ZARN_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    ZARN_ASSERT(sinks->type == ZARN_TYPE_F32);

    a->src[2] = sinks;
}

// -- rotary embeddings

static zarn_tensor * zarn_rope_impl(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                    int n_dims, const int * sections, int mode, int n_ctx_orig,
                                    float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                    float beta_fast, float beta_slow, bool inplace) {
    ZARN_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");

    ZARN_ASSERT(zarn_is_vector(b));
    ZARN_ASSERT(b->type == ZARN_TYPE_I32);

    // Any bit shared with the MROPE flag counts, so a mode that combines it with other bits takes
    // this path too.
    const bool mrope_used = (mode & ZARN_ROPE_TYPE_MROPE) != 0;
    if (mrope_used) {
        // With a->ne[2] = 10, b must hold 40 positions here, against 10 in the other modes.
        ZARN_ASSERT(a->ne[2] * 4 == b->ne[0]); // four position streams per token
    } else {
        ZARN_ASSERT(a->ne[2] == b->ne[0]);
    }

    if (c) {
        ZARN_ASSERT(c->type == ZARN_TYPE_F32);
        // Half as many entries as rotated dimensions are needed, 64 for n_dims = 128; a longer c
        // is accepted.
        ZARN_ASSERT(c->ne[0] >= n_dims / 2);
    }

    zarn_tensor * result = zarn_result_like(ctx, a, inplace);

    // Slots 0 and 3 carry no argument and are fixed at 0. Integers sit in slots 1, 2 and 4, floats
    // in 5 to 10, and the sections from 11 on; each must be read back with the type it was written
    // with.
    zarn_set_op_params_i32(result, 0, 0);
    zarn_set_op_params_i32(result, 1, n_dims);
    zarn_set_op_params_i32(result, 2, mode);
    zarn_set_op_params_i32(result, 3, 0);
    zarn_set_op_params_i32(result, 4, n_ctx_orig);
    zarn_set_op_params_f32(result, 5, freq_base);
    zarn_set_op_params_f32(result, 6, freq_scale);
    zarn_set_op_params_f32(result, 7, ext_factor);
    zarn_set_op_params_f32(result, 8, attn_factor);
    zarn_set_op_params_f32(result, 9, beta_fast);
    zarn_set_op_params_f32(result, 10, beta_slow);
    for (int i = 0; i < ZARN_MROPE_SECTIONS; ++i) {
        // The values are copied into the node, so the caller's array need not outlive the call.
        // Without an MROPE mode, or without an array, the slots are set to 0.
        zarn_set_op_params_i32(result, 11 + i, (mrope_used && sections) ? sections[i] : 0);
    }

    result->op     = ZARN_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// Uses base 10000 with frequency and attention factors of 1, and sets the original context length,
// ext_factor and both betas to 0.
zarn_tensor * zarn_rope(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int n_dims, int mode) {
    return zarn_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, false);
}

zarn_tensor * zarn_rope_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, int n_dims, int mode) {
    return zarn_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, true);
}

// Passes no sections, so an MROPE mode used through here records zeros for them; zarn_rope_multi
// takes them as an argument.
zarn_tensor * zarn_rope_ext(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                            int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                            float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, false);
}

zarn_tensor * zarn_rope_ext_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                    int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                    float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, true);
}

// The array parameter is really a pointer, so its declared length is not enforced. In an MROPE
// mode all ZARN_MROPE_SECTIONS entries are read and must exist, unless the pointer is null.
zarn_tensor * zarn_rope_multi(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                              int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                              float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, false);
}

zarn_tensor * zarn_rope_multi_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                      int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, true);
}

zarn_tensor * zarn_rope_custom(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                               int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                               float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, false);
}

zarn_tensor * zarn_rope_custom_inplace(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b,
                                       int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return zarn_rope_impl(ctx, a, b, nullptr, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale,
                          ext_factor, attn_factor, beta_fast, beta_slow, true);
}

// Builds the forward node first and then swaps the op, so the backward node gets the same checks,
// sources and slots. A change to the slot layout in zarn_rope_impl therefore affects both.
zarn_tensor * zarn_rope_ext_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                 int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                 float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    zarn_tensor * result = zarn_rope_ext(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale,
                                         ext_factor, attn_factor, beta_fast, beta_slow);
    result->op = ZARN_OP_ROPE_BACK;
    return result;
}

zarn_tensor * zarn_rope_multi_back(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, zarn_tensor * c,
                                   int n_dims, int sections[ZARN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base,
                                   float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    zarn_tensor * result = zarn_rope_multi(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale,
                                           ext_factor, attn_factor, beta_fast, beta_slow);
    result->op = ZARN_OP_ROPE_BACK;
    return result;
}

// Dimension at which the rotation count over the original context equals n_rot.
static float zarn_rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float n_rot, float base) {
    const float pi = 3.14159265358979323846f;
    // Solves n_rot = n_ctx_orig / (2 * pi * base^(2d / n_dims)) for d. With a base above 1 the
    // rotation slows as d grows, so a larger n_rot gives a smaller d. The result is fractional and
    // may lie outside the valid dimensions, which the caller deals with.
    return (logf((float) n_ctx_orig / ((n_rot + n_rot) * pi)) * (float) n_dims) / (logf(base) + logf(base));
}

// beta_fast gives the lower end and beta_slow the upper, each rounded outwards so the range is not
// narrowed. With n_dims 128, n_ctx_orig 4096, freq_base 10000, beta_fast 32 and beta_slow 1, the
// raw values are about 20.94 and 45.03, which become 20 and 46.
void zarn_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow, float dims[2]) {
    const float start = floorf(zarn_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base));
    const float end   = ceilf (zarn_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base));
    const float last  = (float) (n_dims - 1);
    // written so that a start that is not a number stays so
    dims[0] = start < 0.0f ? 0.0f : start;
    // The order of the comparison matters here too: it is false for a value that is not a number,
    // so end passes through instead of turning into last. Each end is limited on one side only,
    // start from below and end from above.
    dims[1] = end > last ? last : end;
}
