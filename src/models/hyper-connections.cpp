// Records the operations that lead from the parallel streams to one vector per token and back. A
// caller takes the sub-block input from vomba_hc_pre, runs the sub-block, then gives its output to
// vomba_hc_post together with the same streams and the post and comb tensors that vomba_hc_pre
// handed out. The functions return graph nodes and keep no state between calls; the fused flags
// only choose which nodes are recorded.
#define ZARN_FILE "src/models/hyper-connections"
#include "hyper-connections.h"

static void hc_cb(const vomba_hc_params & p, zarn_tensor * t, const char * name) {
    if (p.cb) {
        p.cb(t, name);
    }
}

static zarn_tensor * hc_eps(zarn_context * ctx, float eps) {
    return zarn_fill(ctx, zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1), eps);
}

// rows [r0, r0 + n) of a {k, T} tensor, contiguous
static zarn_tensor * hc_rows(zarn_context * ctx, zarn_tensor * m, int64_t r0, int64_t n) {
    return zarn_cont(ctx, zarn_view_2d(ctx, m, n, m->ne[1], m->nb[1], r0 * zarn_element_size(m)));
}

static zarn_tensor * hc_elems(zarn_context * ctx, zarn_tensor * v, int64_t i0, int64_t n) {
    return zarn_view_1d(ctx, v, n, i0 * zarn_element_size(v));
}

// stream s of {n_embd, hc, T} as {n_embd, T}
static zarn_tensor * hc_stream(zarn_context * ctx, zarn_tensor * x, int64_t s) {
    return zarn_view_2d(ctx, x, x->ne[0], x->ne[2], x->nb[2], s * x->nb[1]);
}

// each token's hc * n_embd values normalised together, no weight
static zarn_tensor * hc_flat_norm(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * x) {
    // The streams are flattened first so that one RMS covers all hc * n_embd values of a token: a
    // stream that is larger than the others stays larger in what the mix weights are computed
    // from.
    zarn_tensor * flat = zarn_reshape_2d(ctx, zarn_cont(ctx, x), x->ne[0] * x->ne[1], x->ne[2]);
    return zarn_rms_norm(ctx, flat, p.rms_eps);
}

zarn_tensor * vomba_hc_pre(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * streams,
                           const vomba_hc_weights & w, zarn_tensor ** post, zarn_tensor ** comb) {
    const int64_t hc = p.hc;
    // For hc = 4 this is 24 rows per token: 0-3 the pre logits, 4-7 the post logits, 8-23 the comb
    // logits. scale holds one factor for each of the three groups, base one offset for each row.
    const int64_t hc_mix_dim = hc * (hc + 2);
    ZARN_ASSERT(hc == 4);
    ZARN_ASSERT(w.fn->ne[1] == hc_mix_dim);
    const int64_t T = streams->ne[2];

    zarn_tensor * mixes = zarn_mul_mat(ctx, w.fn, hc_flat_norm(ctx, p, streams));
    hc_cb(p, mixes, "hc_mixes");

    zarn_tensor * pre = zarn_mul(ctx, hc_rows(ctx, mixes, 0, hc), hc_elems(ctx, w.scale, 0, 1));
    pre = zarn_sigmoid(ctx, zarn_add(ctx, pre, hc_elems(ctx, w.base, 0, hc)));
    // eps is added after the sigmoid, so a pre weight lies between eps and 1 + eps.
    pre = zarn_scale_bias(ctx, pre, 1.0f, p.eps);
    hc_cb(p, pre, "hc_pre");

    zarn_tensor * po = zarn_mul(ctx, hc_rows(ctx, mixes, hc, hc), hc_elems(ctx, w.scale, 1, 1));
    // Doubling puts the post weights between 0 and 2, so a logit of 0 writes the output back with
    // weight 1.
    po = zarn_scale(ctx, zarn_sigmoid(ctx, zarn_add(ctx, po, hc_elems(ctx, w.base, hc, hc))), 2.0f);
    hc_cb(p, po, "hc_post");
    *post = po;

    zarn_tensor * cm = nullptr;
    if (p.fused_comb) {
        cm = zarn_dsv4_hc_comb(ctx, mixes, w.scale, w.base, (int) p.n_iter, p.eps);
        if (p.on_fused) {
            p.on_fused(5, cm);
        }
    } else {
        zarn_tensor * logits = zarn_mul(ctx, hc_rows(ctx, mixes, 2 * hc, hc * hc), hc_elems(ctx, w.scale, 2, 1));
        logits = zarn_add(ctx, logits, hc_elems(ctx, w.base, 2 * hc, hc * hc));
        // Entry (r, c) of the matrix comes from mixes row 2 * hc + r * hc + c: r = 1, c = 2 is row
        // 14.
        cm = vomba_hc_sinkhorn(ctx, p, zarn_reshape_3d(ctx, logits, hc, hc, T));
    }
    hc_cb(p, cm, "hc_comb");
    *comb = cm;

    return vomba_hc_weighted_sum(ctx, p, streams, pre, true);
}

zarn_tensor * vomba_hc_weighted_sum(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * x,
                                    zarn_tensor * weights, bool allow_fused) {
    ZARN_ASSERT(x->ne[0] == p.n_embd);
    ZARN_ASSERT(x->ne[1] == (int64_t) p.hc);
    if (allow_fused && p.fused_pre) {
        zarn_tensor * y = zarn_dsv4_hc_pre(ctx, x, weights);
        if (p.on_fused) {
            p.on_fused(4, y);
        }
        return y;
    }
    zarn_tensor * y = nullptr;
    for (int64_t s = 0; s < (int64_t) p.hc; ++s) {
        // One weight per token, {1, T}, which the multiplication spreads over the n_embd values.
        zarn_tensor * ws = zarn_view_2d(ctx, weights, 1, weights->ne[1], weights->nb[1], s * weights->nb[0]);
        zarn_tensor * term = zarn_mul(ctx, zarn_cont(ctx, hc_stream(ctx, x, s)), zarn_cont(ctx, ws));
        y = y ? zarn_add(ctx, y, term) : term;
    }
    return y;
}

// each element divided by its column's sum over the rows, plus eps
static zarn_tensor * hc_column_step(zarn_context * ctx, zarn_tensor * m, zarn_tensor * eps) {
    // zarn_sum_rows adds along the innermost size, here the column index. The matrix is therefore
    // transposed to sum over its rows, and the sums are transposed back to {hc, 1, T} so that they
    // divide every row.
    zarn_tensor * t    = zarn_cont(ctx, zarn_permute(ctx, m, 1, 0, 2, 3));
    zarn_tensor * sums = zarn_cont(ctx, zarn_permute(ctx, zarn_sum_rows(ctx, t), 1, 0, 2, 3));
    return zarn_div(ctx, m, zarn_add(ctx, sums, eps));
}

zarn_tensor * vomba_hc_sinkhorn(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * logits) {
    zarn_tensor * eps = hc_eps(ctx, p.eps);
    zarn_tensor * m = zarn_add(ctx, zarn_soft_max(ctx, logits), eps);
    m = hc_column_step(ctx, m, eps);
    // n_iter 0 and 1 both give a single column step.
    if (p.n_iter < 2) {
        return m;
    }
    // n_iter = 3 runs two rounds, three column steps and two row steps in all. Ending on a column
    // step leaves each column, the weights vomba_hc_post uses for one new stream, summing to about
    // 1; the rows need not.
    for (uint32_t i = 0; i + 1 < p.n_iter; ++i) {
        m = zarn_div(ctx, m, zarn_add(ctx, zarn_sum_rows(ctx, m), eps));
        m = hc_column_step(ctx, m, eps);
    }
    return m;
}

zarn_tensor * vomba_hc_post(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * y, zarn_tensor * residual,
                            zarn_tensor * post, zarn_tensor * comb) {
    ZARN_ASSERT(y->ne[0] == p.n_embd);
    ZARN_ASSERT(residual->ne[1] == (int64_t) p.hc);
    if (p.fused_post) {
        zarn_tensor * r = zarn_dsv4_hc_post(ctx, y, residual, post, comb);
        if (p.on_fused) {
            p.on_fused(6, r);
        }
        return r;
    }
    const int64_t hc = p.hc;
    const int64_t T  = y->ne[1];
    zarn_tensor * out = nullptr;
    for (int64_t c = 0; c < hc; ++c) {
        zarn_tensor * pc = zarn_view_2d(ctx, post, 1, T, post->nb[1], c * post->nb[0]);
        zarn_tensor * nc = zarn_mul(ctx, y, zarn_cont(ctx, pc));
        for (int64_t r = 0; r < hc; ++r) {
            // comb keeps c innermost, so entry (r, c) sits c + hc * r values into a token's
            // matrix; swapping the two would mix with the transposed matrix.
            zarn_tensor * crc = zarn_view_2d(ctx, comb, 1, T, comb->nb[2], c * comb->nb[0] + r * comb->nb[1]);
            nc = zarn_add(ctx, nc, zarn_mul(ctx, zarn_cont(ctx, hc_stream(ctx, residual, r)), zarn_cont(ctx, crc)));
        }
        nc  = zarn_reshape_3d(ctx, nc, p.n_embd, 1, T);
        out = out ? zarn_concat(ctx, out, nc, 1) : nc;
    }
    return out;
}

zarn_tensor * vomba_hc_head(zarn_context * ctx, const vomba_hc_params & p, zarn_tensor * streams,
                            const vomba_hc_weights & w) {
    zarn_tensor * mixes = zarn_mul_mat(ctx, w.fn, hc_flat_norm(ctx, p, streams));
    hc_cb(p, mixes, "hc_head_mixes");
    zarn_tensor * pre = zarn_sigmoid(ctx, zarn_add(ctx, zarn_mul(ctx, mixes, w.scale), w.base));
    pre = zarn_scale_bias(ctx, pre, 1.0f, p.eps);
    hc_cb(p, pre, "hc_head_pre");
    return vomba_hc_weighted_sum(ctx, p, streams, pre, false);
}

zarn_tensor * vomba_hc_mean(zarn_context * ctx, zarn_tensor * x) {
    zarn_tensor * y = nullptr;
    for (int64_t s = 0; s < x->ne[1]; ++s) {
        zarn_tensor * v = zarn_cont(ctx, hc_stream(ctx, x, s));
        y = y ? zarn_add(ctx, y, v) : v;
    }
    return zarn_scale(ctx, y, 1.0f / (float) x->ne[1]);
}
