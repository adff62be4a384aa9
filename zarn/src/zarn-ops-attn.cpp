// Builds graph nodes for attention, sparse indexing, hyper-connection, state-space,
// linear-attention and triangular-solve operations; no tensor arithmetic happens here. A typical
// constructor asserts the shapes, types and memory layout of its inputs, allocates a result of the
// derived shape, then records the op code, the sources and any scalar parameters on it. The order
// of the source slots and the numbering of the parameter slots form the contract with the code
// that executes the node, so neither can change on one side alone. The "into" variants reuse a
// plain constructor or its op code and fill further source slots with caller-supplied
// destinations. Setters that modify a finished node have to run after its constructor.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"

// Attention, sparse indexing, hyper-connection, recurrent, state-space and triangular-solve constructors.

// -- fused attention

zarn_tensor * zarn_flash_attn_ext(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                  zarn_tensor * mask, float scale, float max_bias, float logit_softcap) {
    ZARN_ASSERT(zarn_can_mul_mat(k, q));
    ZARN_ASSERT(q->ne[3] == k->ne[3]);
    ZARN_ASSERT(q->ne[3] == v->ne[3]);

    // The mask is optional: without one, these checks are skipped and source slot 3 holds null.
    if (mask) {
        ZARN_ASSERT(mask->type == ZARN_TYPE_F16);
        ZARN_ASSERT(zarn_is_contiguous(mask));
        // the mask is broadcast over heads and sequences; one without either would divide by zero
        ZARN_ASSERT(mask->ne[2] > 0 && mask->ne[3] > 0);
        // The mask's head count must divide the query's. With 8 query heads a mask with 1, 2, 4 or
        // 8 passes, while one with 3 fails because 8 % 3 is 2.
        ZARN_ASSERT(q->ne[2] % mask->ne[2] == 0);
        ZARN_ASSERT(q->ne[3] % mask->ne[3] == 0);
        // the backends read one mask row per query and one column per key without further checks
        ZARN_ASSERT(mask->ne[0] >= k->ne[1]);
        ZARN_ASSERT(mask->ne[1] >= q->ne[1]);
    }

    if (max_bias > 0.0f) {
        // the ALiBi slopes are added through the mask
        ZARN_ASSERT(mask);
    }

    // heads and query positions change places in the result
    const int64_t ne[4] = { v->ne[0], q->ne[2], q->ne[1], q->ne[3] };
    // The row length comes from v, the other sizes from q. With v rows of 64 and a q of 64 x 10
    // positions x 8 heads x 1 sequence, the result is 64 x 8 x 10 x 1.
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    // These three floats fill parameter slots 0 to 2. Slot 3 belongs to the precision setter
    // below, so a fourth float added here would collide with it.
    const float params[] = { scale, max_bias, logit_softcap };
    zarn_set_op_params(result, params, sizeof(params));

    result->op     = ZARN_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    return result;
}

// Stores the precision in parameter slot 3, directly behind the three floats written by the
// constructor. The op check matters because other ops give the same slot another meaning; the
// gated delta net, for example, keeps an epsilon there.
void zarn_flash_attn_ext_set_prec(zarn_tensor * a, zarn_prec prec) {
    ZARN_ASSERT(a->op == ZARN_OP_FLASH_ATTN_EXT);
    zarn_set_op_params_i32(a, 3, (int32_t) prec);
}

// Reads back slot 3 as an integer, the same representation the setter writes. Both functions have
// to agree on the slot number and on the integer encoding.
zarn_prec zarn_flash_attn_ext_get_prec(const zarn_tensor * a) {
    ZARN_ASSERT(a->op == ZARN_OP_FLASH_ATTN_EXT);
    return (zarn_prec) zarn_get_op_params_i32(a, 3);
}

// Attaches an optional tensor to an existing attention node in source slot 4. Passing null
// detaches it. Replacing one tensor by another takes two calls, first with null and then with the
// new tensor, since an occupied slot fails the assertion.
void zarn_flash_attn_ext_add_sinks(zarn_tensor * a, zarn_tensor * sinks) {
    if (!sinks) {
        a->src[4] = nullptr;
        return;
    }

    ZARN_ASSERT(a->op == ZARN_OP_FLASH_ATTN_EXT);
    ZARN_ASSERT(a->src[4] == NULL);
    // One value per query head: a q with 8 heads needs sinks of length 8.
    ZARN_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    ZARN_ASSERT(sinks->type == ZARN_TYPE_F32);

    a->src[4] = sinks;
}

zarn_tensor * zarn_flash_attn_back(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                   zarn_tensor * d, bool masked) {
    ZARN_UNUSED(ctx); ZARN_UNUSED(q); ZARN_UNUSED(k); ZARN_UNUSED(v); ZARN_UNUSED(d); ZARN_UNUSED(masked);
    ZARN_ABORT("TODO: adapt to zarn_flash_attn_ext() changes");
}

// -- sparse indexing

zarn_tensor * zarn_lightning_indexer(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                     zarn_tensor * weights, zarn_tensor * mask) {
    ZARN_ASSERT(q->type == ZARN_TYPE_F32);
    ZARN_ASSERT(weights->type == ZARN_TYPE_F32);
    ZARN_ASSERT(mask->type == ZARN_TYPE_F16);
    ZARN_ASSERT(q->ne[0] == k->ne[0]);
    // The keys are counted along dimension 2 of k, because dimension 1 is held at 1 below. The
    // mask therefore has one column per key and one row per query position.
    ZARN_ASSERT(mask->ne[0] == k->ne[2]);
    // The weights carry one value per query head and position, so q with 64 heads and 10 positions
    // needs weights of 64 x 10.
    ZARN_ASSERT(q->ne[1] == weights->ne[0]);
    ZARN_ASSERT(k->ne[1] == 1);
    ZARN_ASSERT(mask->ne[1] == q->ne[2]);
    ZARN_ASSERT(q->ne[2] == weights->ne[1]);
    ZARN_ASSERT(weights->ne[2] == 1);
    ZARN_ASSERT(mask->ne[2] == 1);
    ZARN_ASSERT(q->ne[3] == k->ne[3]);
    ZARN_ASSERT(k->ne[3] == weights->ne[3]);
    // a mask without sequences would divide by zero in the broadcast check
    ZARN_ASSERT(mask->ne[3] > 0);
    ZARN_ASSERT(weights->ne[3] % mask->ne[3] == 0);

    // One score per key and query position, with the head dimension gone. For q of 128 x 64 x 10 x
    // 1 and k of 128 x 1 x 256 x 1, the mask is 256 x 10 and the result is 256 x 10 x 1 x 1. The
    // sequence count is taken from q, as the mask may have fewer sequences and be broadcast.
    const int64_t ne[4] = { mask->ne[0], mask->ne[1], 1, q->ne[3] };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    result->op     = ZARN_OP_LIGHTNING_INDEXER;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = weights;
    result->src[3] = mask;
    return result;
}

// -- hyper-connections

// hc with hc*(hc + 2) == n, or 0 when there is none.
static int64_t zarn_hc_from_mix_dim(int64_t n) {
    // The product grows with hc, so the search can stop once it exceeds n. For n = 24 it tries 3,
    // 8 and 15, then returns 4 at 4 * 6 = 24. For n = 20 it stops at 24 and yields 0, as it does
    // for any n below 3.
    for (int64_t hc = 1; hc * (hc + 2) <= n; ++hc) {
        if (hc * (hc + 2) == n) {
            return hc;
        }
    }
    return 0;
}

// Takes one row of mixing values per token and yields a square hc x hc matrix per token, the shape
// that zarn_dsv4_hc_post requires for its comb argument. The pre and post weights contained in the
// same row are not part of this result.
zarn_tensor * zarn_dsv4_hc_comb(zarn_context * ctx, zarn_tensor * mixes, zarn_tensor * scale,
                                zarn_tensor * base, int n_iter, float eps) {
    ZARN_ASSERT(mixes->type == ZARN_TYPE_F32);
    ZARN_ASSERT(scale->type == ZARN_TYPE_F32);
    ZARN_ASSERT(base->type == ZARN_TYPE_F32);
    ZARN_ASSERT(n_iter > 0);

    // per token: hc pre weights, hc post weights and hc*hc combination weights
    const int64_t hc_mix_dim = mixes->ne[0];
    const int64_t hc = zarn_hc_from_mix_dim(hc_mix_dim);
    ZARN_ASSERT(hc > 0);
    // Four is the one accepted count, so each row of mixes must hold exactly 24 values: 4 pre
    // weights, 4 post weights and 16 combination weights.
    ZARN_ASSERT(hc == 4);

    ZARN_ASSERT(mixes->ne[2] == 1);
    ZARN_ASSERT(mixes->ne[3] == 1);
    // This is a minimum, so a longer scale vector is accepted, whereas base must match the row
    // length of mixes exactly.
    ZARN_ASSERT(scale->ne[0] >= 3);
    ZARN_ASSERT(scale->ne[1] == 1);
    ZARN_ASSERT(scale->ne[2] == 1);
    ZARN_ASSERT(scale->ne[3] == 1);
    ZARN_ASSERT(base->ne[0] == hc_mix_dim);
    ZARN_ASSERT(base->ne[1] == 1);
    ZARN_ASSERT(base->ne[2] == 1);
    ZARN_ASSERT(base->ne[3] == 1);

    const int64_t ne[3] = { hc, hc, mixes->ne[1] };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 3, ne);

    // Slot 0 holds a float and slot 1 an integer; a reader has to use the matching accessor for
    // each.
    zarn_set_op_params_f32(result, 0, eps);
    zarn_set_op_params_i32(result, 1, n_iter);

    result->op     = ZARN_OP_DSV4_HC_COMB;
    result->src[0] = mixes;
    result->src[1] = scale;
    result->src[2] = base;
    return result;
}

// Reduces the hc parallel streams of each token to one. Given x of n_embd x hc x n_tokens and
// weights of hc x n_tokens, the result is n_embd x n_tokens, which is also the layout
// zarn_dsv4_hc_post expects for its x.
zarn_tensor * zarn_dsv4_hc_pre(zarn_context * ctx, zarn_tensor * x, zarn_tensor * weights) {
    ZARN_ASSERT(x->type == ZARN_TYPE_F32);
    ZARN_ASSERT(weights->type == ZARN_TYPE_F32);

    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    ZARN_ASSERT(hc > 0);
    ZARN_ASSERT(x->ne[3] == 1);
    ZARN_ASSERT(weights->ne[0] == hc);
    ZARN_ASSERT(weights->ne[1] == n_tokens);
    ZARN_ASSERT(weights->ne[2] == 1);
    ZARN_ASSERT(weights->ne[3] == 1);

    const int64_t ne[2] = { x->ne[0], n_tokens };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 2, ne);

    result->op     = ZARN_OP_DSV4_HC_PRE;
    result->src[0] = x;
    result->src[1] = weights;
    return result;
}

// Goes the opposite way to zarn_dsv4_hc_pre: x has a single stream per token, while residual
// supplies the stream count and the result has the same shape as residual. With n_embd = 512, hc =
// 4 and 10 tokens, x is 512 x 10 and the result 512 x 4 x 10.
zarn_tensor * zarn_dsv4_hc_post(zarn_context * ctx, zarn_tensor * x, zarn_tensor * residual,
                                zarn_tensor * post, zarn_tensor * comb) {
    ZARN_ASSERT(x->type == ZARN_TYPE_F32);
    ZARN_ASSERT(residual->type == ZARN_TYPE_F32);
    ZARN_ASSERT(post->type == ZARN_TYPE_F32);
    ZARN_ASSERT(comb->type == ZARN_TYPE_F32);

    const int64_t hc = residual->ne[1];
    ZARN_ASSERT(hc > 0);
    ZARN_ASSERT(x->ne[2] == 1);
    ZARN_ASSERT(x->ne[3] == 1);

    const int64_t n_embd   = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    ZARN_ASSERT(residual->ne[0] == n_embd);
    ZARN_ASSERT(residual->ne[2] == n_tokens);
    ZARN_ASSERT(residual->ne[3] == 1);
    ZARN_ASSERT(post->ne[0] == hc);
    ZARN_ASSERT(post->ne[1] == n_tokens);
    ZARN_ASSERT(post->ne[2] == 1);
    ZARN_ASSERT(post->ne[3] == 1);
    ZARN_ASSERT(comb->ne[0] == hc);
    ZARN_ASSERT(comb->ne[1] == hc);
    ZARN_ASSERT(comb->ne[2] == n_tokens);
    ZARN_ASSERT(comb->ne[3] == 1);

    const int64_t ne[3] = { n_embd, hc, n_tokens };
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 3, ne);

    result->op     = ZARN_OP_DSV4_HC_POST;
    result->src[0] = x;
    result->src[1] = residual;
    result->src[2] = post;
    result->src[3] = comb;
    return result;
}

// -- state-space layers

zarn_tensor * zarn_ssm_conv(zarn_context * ctx, zarn_tensor * sx, zarn_tensor * c) {
    ZARN_ASSERT(zarn_is_3d(sx));
    ZARN_ASSERT(zarn_is_matrix(c));

    const int64_t d_conv  = c->ne[0];
    const int64_t d_inner = c->ne[1];
    // The first dimension of sx is time and includes the d_conv - 1 steps preceding the first new
    // token. With d_conv = 4 and 10 steps in sx, 10 - 4 + 1 = 7 tokens come out.
    const int64_t n_t     = sx->ne[0] - d_conv + 1; // tokens per sequence
    const int64_t n_s     = sx->ne[2];

    ZARN_ASSERT(sx->ne[1] == d_inner);
    // Zero is allowed: an sx holding just the d_conv - 1 earlier steps gives an empty result.
    ZARN_ASSERT(n_t >= 0);

    // The axes change order here: sx is time first, the result is channel first.
    zarn_tensor * result = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, d_inner, n_t, n_s);

    result->op     = ZARN_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;
    return result;
}

// Plain convolution plus a destination for the window that the next call needs as its history. The
// plain form runs first because it validates the shapes and its result supplies the token count
// tested below.
zarn_tensor * zarn_ssm_conv_into(zarn_context * ctx, zarn_tensor * sx, zarn_tensor * c, zarn_tensor * window_out) {
    zarn_tensor * result = zarn_ssm_conv(ctx, sx, c);
    // an empty result is never computed, so it would keep no window
    ZARN_ASSERT(c->ne[0] >= 1 && result->ne[1] > 0 && sx->type == ZARN_TYPE_F32 && zarn_is_contiguous(sx));
    ZARN_ASSERT(window_out->type == ZARN_TYPE_F32 && zarn_is_contiguous(window_out));
    // The window is d_conv - 1 steps for each channel and sequence. With d_conv = 4, 16 channels
    // and 2 sequences that is 3 * 16 * 2 = 96 values. Only the element count is compared, so the
    // destination may have any shape of that size.
    ZARN_ASSERT(zarn_nelements(window_out) == (c->ne[0] - 1) * sx->ne[1] * sx->ne[2]);
    result->src[2] = window_out;
    return result;
}

// Takes the history and the new tokens as two tensors, so the caller need not join them first.
// Their layouts differ: prev is time first, (d_conv - 1) x d_inner x n_s, while x is channel
// first, d_inner x n_t x n_s, like the result.
zarn_tensor * zarn_ssm_conv_split_into(zarn_context * ctx, zarn_tensor * prev, zarn_tensor * x, zarn_tensor * c,
                                       zarn_tensor * window_out) {
    ZARN_ASSERT(zarn_is_3d(prev) && zarn_is_matrix(c) && zarn_is_3d(x));
    const int64_t d_conv = c->ne[0], d_inner = c->ne[1], n_t = x->ne[1], n_s = x->ne[2];
    ZARN_ASSERT(d_conv >= 1 && n_t > 0 && prev->ne[0] == d_conv - 1 && prev->ne[1] == d_inner && prev->ne[2] == n_s);
    // Values within a row of x must be adjacent, but its rows may be spaced apart; prev and
    // window_out have to be fully contiguous.
    ZARN_ASSERT(x->ne[0] == d_inner && x->type == ZARN_TYPE_F32 && x->nb[0] == sizeof(float));
    ZARN_ASSERT(prev->type == ZARN_TYPE_F32 && zarn_is_contiguous(prev));
    ZARN_ASSERT(window_out->type == ZARN_TYPE_F32 && zarn_is_contiguous(window_out));
    ZARN_ASSERT(zarn_nelements(window_out) == (d_conv - 1) * d_inner * n_s);
    zarn_tensor * result = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, d_inner, n_t, n_s);
    result->op     = ZARN_OP_SSM_CONV;
    result->src[0] = prev;
    result->src[1] = c;
    result->src[2] = window_out;
    // The op code is shared with zarn_ssm_conv, where slot 0 holds the joined input and slot 3
    // stays unassigned. Here slot 0 is prev and the new tokens sit in slot 3.
    result->src[3] = x;
    return result;
}

zarn_tensor * zarn_ssm_conv_split_silu_into(zarn_context * ctx, zarn_tensor * prev, zarn_tensor * x, zarn_tensor * c,
                                            zarn_tensor * bias, zarn_tensor * window_out) {
    zarn_tensor * result = zarn_ssm_conv_split_into(ctx, prev, x, c, window_out);
    // The bias is optional and has one value per channel, matching the second dimension of c.
    ZARN_ASSERT(bias == nullptr || (bias->type == ZARN_TYPE_F32 && zarn_is_contiguous(bias) && zarn_nelements(bias) == c->ne[1]));
    result->src[4] = bias;
    // Parameter slot 0 marks this variant. With a null bias it is the sole difference from the
    // node built by zarn_ssm_conv_split_into, so it has to be set in both cases.
    zarn_set_op_params_i32(result, 0, 1);
    return result;
}

zarn_tensor * zarn_ssm_scan(zarn_context * ctx, zarn_tensor * s, zarn_tensor * x, zarn_tensor * dt,
                            zarn_tensor * A, zarn_tensor * B, zarn_tensor * C, zarn_tensor * ids) {
    ZARN_ASSERT(zarn_is_contiguous(s));
    ZARN_ASSERT(zarn_is_contiguous(dt));
    ZARN_ASSERT(zarn_is_contiguous(A));
    // For x, B and C only the two innermost dimensions have to be packed; the token and sequence
    // dimensions may have larger strides. The other inputs checked above must be contiguous
    // throughout.
    ZARN_ASSERT(x->nb[0] == zarn_type_size(x->type));
    ZARN_ASSERT(B->nb[0] == zarn_type_size(B->type));
    ZARN_ASSERT(C->nb[0] == zarn_type_size(C->type));
    ZARN_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    ZARN_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    ZARN_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    ZARN_ASSERT(zarn_are_same_shape(B, C));
    ZARN_ASSERT(ids->type == ZARN_TYPE_I32);

    {
        const int64_t d_state      = s->ne[0];
        const int64_t head_dim     = x->ne[0];
        const int64_t n_head       = x->ne[1];
        const int64_t n_seq_tokens = x->ne[2];
        const int64_t n_seqs       = x->ne[3];

        ZARN_ASSERT(dt->ne[0] == n_head);
        ZARN_ASSERT(dt->ne[1] == n_seq_tokens);
        ZARN_ASSERT(dt->ne[2] == n_seqs);
        ZARN_ASSERT(zarn_is_3d(dt));
        ZARN_ASSERT(s->ne[1] == head_dim);
        ZARN_ASSERT(s->ne[2] == n_head);
        ZARN_ASSERT(B->ne[0] == d_state);
        ZARN_ASSERT(B->ne[2] == n_seq_tokens);
        ZARN_ASSERT(B->ne[3] == n_seqs);
        // Each sequence has one entry in ids. The number of states in s is not compared with
        // n_seqs, and the sequence count is read from x.
        ZARN_ASSERT(ids->ne[0] == n_seqs);
        ZARN_ASSERT(zarn_is_vector(ids));
        ZARN_ASSERT(A->ne[1] == n_head);
        ZARN_ASSERT(zarn_is_matrix(A));

        // one decay per head, or one per head and state element
        if (A->ne[0] != 1) {
            ZARN_ASSERT(A->ne[0] == d_state);
        }
    }

    // the outputs in x's layout, then the final state of each sequence
    const int64_t n_state = s->ne[0] * s->ne[1] * s->ne[2] * x->ne[3];
    // n_state here covers all sequences together. For x of 16 x 4 x 10 x 2 (1280 values) and
    // states of 8 x 16 x 4 (512 values each), the length is 1280 + 2 * 512 = 2304, and the states
    // begin at index 1280.
    zarn_tensor * result = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, zarn_nelements(x) + n_state);

    result->op     = ZARN_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;
    return result;
}

// The final states' destination of the in-place forms: n_seqs whole f32 state rows of n_state values.
static void zarn_check_state_dst(const zarn_tensor * states, const zarn_tensor * ids, const zarn_tensor * s_out,
                                 int64_t n_state, int64_t n_seqs) {
    // Here n_state is the size of one sequence's state, unlike the total of the same name in
    // zarn_ssm_scan. Because s_out is compared by element count, a flat view and a shaped one both
    // pass.
    ZARN_ASSERT(states->type == ZARN_TYPE_F32 && zarn_is_contiguous(states));
    ZARN_ASSERT(ids->type == ZARN_TYPE_I32 && zarn_is_vector(ids) && ids->ne[0] == n_seqs);
    ZARN_ASSERT(s_out->type == ZARN_TYPE_F32 && zarn_is_contiguous(s_out));
    ZARN_ASSERT(zarn_nelements(s_out) == n_state * n_seqs);
}

// Builds the ordinary scan node, then adds a destination for the final states. The result keeps
// its full length, including the trailing state region, so its size does not depend on which form
// was used.
zarn_tensor * zarn_ssm_scan_into(zarn_context * ctx, zarn_tensor * s, zarn_tensor * x, zarn_tensor * dt,
                                 zarn_tensor * A, zarn_tensor * B, zarn_tensor * C, zarn_tensor * ids,
                                 zarn_tensor * s_out, zarn_tensor * D) {
    zarn_tensor * result = zarn_ssm_scan(ctx, s, x, dt, A, B, C, ids);
    zarn_check_state_dst(s, ids, s_out, s->ne[0] * s->ne[1] * s->ne[2], x->ne[3]);
    if (D != nullptr) {
        // The optional D has one value per head; a null D is stored as such in slot 8.
        ZARN_ASSERT(D->type == ZARN_TYPE_F32 && zarn_is_contiguous(D) && zarn_nelements(D) == x->ne[1]);
    }
    result->src[7] = s_out;
    result->src[8] = D;
    return result;
}

// -- linear-attention recurrences

// Outputs of n_tokens rows of S*H values, then n_seqs states of S rows each.
static zarn_tensor * zarn_linear_attn_result(zarn_context * ctx, int64_t S, int64_t H, int64_t n_tokens, int64_t n_seqs) {
    // A state of S * S * H values fills exactly S rows of S * H. With S = 64, H = 8, 10 tokens and
    // 2 sequences, the result is 512 wide with 10 + 64 * 2 = 138 rows, and the states start at row
    // 10.
    const int64_t ne[4] = { S * H, n_tokens + S * n_seqs, 1, 1 };
    return zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);
}

zarn_tensor * zarn_rwkv_wkv6(zarn_context * ctx, zarn_tensor * k, zarn_tensor * v, zarn_tensor * r,
                             zarn_tensor * tf, zarn_tensor * td, zarn_tensor * state) {
    ZARN_ASSERT(zarn_is_contiguous(k));
    ZARN_ASSERT(zarn_is_contiguous(v));
    ZARN_ASSERT(zarn_is_contiguous(r));
    ZARN_ASSERT(zarn_is_contiguous(tf));
    ZARN_ASSERT(zarn_is_contiguous(td));
    ZARN_ASSERT(zarn_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    // The sequence count comes from the second dimension of state, whereas n_tokens is the total
    // over all sequences and is not multiplied by n_seqs when the result is sized.
    const int64_t n_seqs   = state->ne[1];
    {
        ZARN_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        ZARN_ASSERT(r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens);
        ZARN_ASSERT(td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens);
        ZARN_ASSERT(zarn_nelements(state) == S * S * H * n_seqs);
    }

    zarn_tensor * result = zarn_linear_attn_result(ctx, S, H, n_tokens, n_seqs);

    result->op     = ZARN_OP_RWKV_WKV6;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = r;
    result->src[3] = tf;
    result->src[4] = td;
    result->src[5] = state;
    return result;
}

zarn_tensor * zarn_gated_linear_attn(zarn_context * ctx, zarn_tensor * k, zarn_tensor * v, zarn_tensor * q,
                                     zarn_tensor * g, zarn_tensor * state, float scale) {
    ZARN_ASSERT(zarn_is_contiguous(k));
    ZARN_ASSERT(zarn_is_contiguous(v));
    ZARN_ASSERT(zarn_is_contiguous(q));
    ZARN_ASSERT(zarn_is_contiguous(g));
    ZARN_ASSERT(zarn_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    {
        ZARN_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        ZARN_ASSERT(q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens);
        ZARN_ASSERT(g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens);
        ZARN_ASSERT(zarn_nelements(state) == S * S * H * n_seqs);
    }

    zarn_tensor * result = zarn_linear_attn_result(ctx, S, H, n_tokens, n_seqs);

    // The scale is the only scalar this op carries; apart from it and the gate g, the shape rules
    // are those of the other linear-attention constructors.
    zarn_set_op_params_f32(result, 0, scale);

    result->op     = ZARN_OP_GATED_LINEAR_ATTN;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = q;
    result->src[3] = g;
    result->src[4] = state;
    return result;
}

zarn_tensor * zarn_rwkv_wkv7(zarn_context * ctx, zarn_tensor * r, zarn_tensor * w, zarn_tensor * k,
                             zarn_tensor * v, zarn_tensor * a, zarn_tensor * b, zarn_tensor * state) {
    ZARN_ASSERT(zarn_is_contiguous(r));
    ZARN_ASSERT(zarn_is_contiguous(w));
    ZARN_ASSERT(zarn_is_contiguous(k));
    ZARN_ASSERT(zarn_is_contiguous(v));
    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_is_contiguous(b));
    ZARN_ASSERT(zarn_is_contiguous(state));

    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    {
        ZARN_ASSERT(w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens);
        ZARN_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
        ZARN_ASSERT(a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens);
        ZARN_ASSERT(b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens);
        // Each sequence owns an S x S matrix per head. This equality is what lets the result hold
        // the final states in whole rows.
        ZARN_ASSERT(zarn_nelements(state) == S * S * H * n_seqs);
    }

    zarn_tensor * result = zarn_linear_attn_result(ctx, S, H, n_tokens, n_seqs);

    result->op     = ZARN_OP_RWKV_WKV7;
    result->src[0] = r;
    result->src[1] = w;
    result->src[2] = k;
    result->src[3] = v;
    result->src[4] = a;
    result->src[5] = b;
    result->src[6] = state;
    return result;
}

zarn_tensor * zarn_rwkv_wkv7_into(zarn_context * ctx, zarn_tensor * r, zarn_tensor * w, zarn_tensor * k,
                                  zarn_tensor * v, zarn_tensor * a, zarn_tensor * b, zarn_tensor * states,
                                  zarn_tensor * ids, zarn_tensor * s_out) {
    // The sequence count is the length of ids and not the number of slots in states, which may
    // hold more slots than this batch uses.
    const int64_t S = k->ne[0], H = k->ne[1], n_seqs = ids->ne[0];
    ZARN_ASSERT(states->ne[0] == S * S * H && zarn_is_matrix(states));
    zarn_check_state_dst(states, ids, s_out, S * S * H, n_seqs);
    // the plain form over the first n_seqs slots checks the inputs' shapes
    zarn_tensor * result = zarn_rwkv_wkv7(ctx, r, w, k, v, a, b,
                                          zarn_view_2d(ctx, states, S * S * H, n_seqs, states->nb[1], 0));
    // The temporary view made the plain form size its result for n_seqs sequences. It is now
    // replaced by the whole store, because ids can name slots beyond the first n_seqs. With 8
    // slots and ids of 2 and 5, a view of two slots would contain neither.
    result->src[6] = states;
    result->src[7] = ids;
    result->src[8] = s_out;
    return result;
}

// -- gated delta rule

zarn_tensor * zarn_gated_delta_net(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                   zarn_tensor * g, zarn_tensor * beta, zarn_tensor * state, int64_t K) {
    ZARN_ASSERT(zarn_is_contiguous_rows(q));
    ZARN_ASSERT(zarn_is_contiguous_rows(k));
    ZARN_ASSERT(zarn_is_contiguous_rows(v));
    ZARN_ASSERT(zarn_is_contiguous(g));
    ZARN_ASSERT(zarn_is_contiguous(beta));
    ZARN_ASSERT(zarn_is_contiguous(state));

    ZARN_ASSERT(q->type == ZARN_TYPE_F32);
    ZARN_ASSERT(k->type == ZARN_TYPE_F32);
    ZARN_ASSERT(v->type == ZARN_TYPE_F32);
    ZARN_ASSERT(g->type == ZARN_TYPE_F32);
    ZARN_ASSERT(beta->type == ZARN_TYPE_F32);
    ZARN_ASSERT(state->type == ZARN_TYPE_F32);

    const int64_t S_v      = v->ne[0];
    const int64_t H        = v->ne[1];
    // Tokens are counted per sequence here, with sequences in their own dimension, unlike the
    // linear-attention constructors above.
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs   = v->ne[3];

    // a scalar or a per-channel gate
    ZARN_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    ZARN_ASSERT(beta->ne[0] == 1);

    ZARN_ASSERT(state->ne[0] == S_v);
    ZARN_ASSERT(state->ne[1] == S_v);
    ZARN_ASSERT(state->ne[2] == H);
    ZARN_ASSERT(state->ne[3] == n_seqs);

    // K is the number of states returned per sequence; the input still has one state per sequence,
    // as checked above.
    ZARN_ASSERT(K >= 1);

    // the outputs, then K states of S_v rows per sequence
    const int64_t ne[4] = { S_v * H, n_seqs * (n_tokens + K * S_v), 1, 1 };
    // With S_v = 64, H = 8, 10 tokens and 2 sequences, K = 1 gives 2 * (10 + 64) = 148 rows of
    // 512, and K = 3 gives 2 * (10 + 192) = 404. The outputs take the first 20 rows in both cases.
    zarn_tensor * result = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne);

    zarn_set_op_params_i32(result, 0, (int32_t) K);

    result->op     = ZARN_OP_GATED_DELTA_NET;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = g;
    result->src[4] = beta;
    result->src[5] = state;
    return result;
}

zarn_tensor * zarn_gated_delta_net_into(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                        zarn_tensor * g, zarn_tensor * beta, zarn_tensor * states, zarn_tensor * ids,
                                        zarn_tensor * s_out, bool grouped) {
    const int64_t S_v = v->ne[0], H = v->ne[1], n_seqs = v->ne[3];
    ZARN_ASSERT(states->ne[0] == S_v && states->ne[1] == S_v && states->ne[2] == H);
    zarn_check_state_dst(states, ids, s_out, S_v * S_v * H, n_seqs);
    // K is fixed at 1, matching s_out, which has room for one final state per sequence. The view
    // presents n_seqs states to satisfy the plain form's shape check.
    zarn_tensor * result = zarn_gated_delta_net(ctx, q, k, v, g, beta,
                                                zarn_view_4d(ctx, states, S_v, S_v, H, n_seqs, states->nb[1],
                                                             states->nb[2], states->nb[3], 0), 1);
    // The full store replaces the view so that ids can address every slot in it.
    result->src[5] = states;
    result->src[6] = ids;
    result->src[7] = s_out;
    if (grouped) {
        // In grouped mode q and k may have fewer heads than v, provided the count divides evenly.
        // With H = 8 and 2 query heads, each would serve 4 value heads.
        ZARN_ASSERT(H % q->ne[1] == 0 && H % k->ne[1] == 0);
    }
    // Slot 0 already holds K from the plain form, so the grouping flag goes to slot 1.
    zarn_set_op_params_i32(result, 1, grouped ? 1 : 0);
    return result;
}

zarn_tensor * zarn_gated_delta_net_into_l2(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                           zarn_tensor * g, zarn_tensor * beta, zarn_tensor * states, zarn_tensor * ids,
                                           zarn_tensor * s_out, bool grouped, float eps) {
    // each q and k row is one key head: the norm runs over the state's row length
    ZARN_ASSERT(q->ne[0] == v->ne[0] && k->ne[0] == v->ne[0]);
    // Zero is a valid eps, so it cannot double as a sign that normalization is off; that is why
    // slot 2 carries a separate flag. A NaN fails this comparison.
    ZARN_ASSERT(eps >= 0.0f);
    zarn_tensor * result = zarn_gated_delta_net_into(ctx, q, k, v, g, beta, states, ids, s_out, grouped);
    // Together with the values set by the inner calls, the parameter layout is K, grouping flag,
    // normalization flag, eps.
    zarn_set_op_params_i32(result, 2, 1);
    zarn_set_op_params_f32(result, 3, eps);
    return result;
}

// -- triangular solve

zarn_tensor * zarn_solve_tri(zarn_context * ctx, zarn_tensor * a, zarn_tensor * b, bool left, bool lower, bool uni) {
    ZARN_ASSERT(a->type == ZARN_TYPE_F32);
    ZARN_ASSERT(b->type == ZARN_TYPE_F32);

    ZARN_ASSERT(a->ne[0] == a->ne[1]);
    // The rows of b match the size of a, and each column of b is a separate right-hand side. With
    // a of 4 x 4 and b with ne[0] = 3 and ne[1] = 4, three systems are solved and the result has
    // the shape of b.
    ZARN_ASSERT(a->ne[1] == b->ne[1]);
    ZARN_ASSERT(a->ne[2] == b->ne[2]);
    ZARN_ASSERT(a->ne[3] == b->ne[3]);

    ZARN_ASSERT(zarn_is_contiguous(a));
    ZARN_ASSERT(zarn_is_contiguous(b));

    // only the left-side, lower-triangular, non-unit-diagonal form is implemented by the backends
    ZARN_ASSERT(lower && left && !uni);

    zarn_tensor * result = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, b->ne[0], b->ne[1], b->ne[2], b->ne[3]);

    result->op     = ZARN_OP_SOLVE_TRI;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}
