// The gated delta rule in its forms (the fused operation, the single-token form and the token-by-token
// form built from it), the convolution window and the state write-back with rollback blocks.

#define ZARN_FILE "src/models/delta-net-base"
#include "delta-net-base.h"

#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"
#include "../vomba-model-loader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every form of the rule calls this first. Key and value heads share one size S, because the state
// is a square S by S matrix per value head. H_v must be a multiple of H_k so that key heads can be
// repeated evenly. The gate g carries either one decay per head (ne[0] == 1) or one per key
// channel (ne[0] == S_v).
void check_shapes(const zarn_tensor * q, const zarn_tensor * k, const zarn_tensor * v, const zarn_tensor * g,
                  const zarn_tensor * b, const zarn_tensor * s) {
    const int64_t S_k = q->ne[0], H_k = q->ne[1], n_tokens = q->ne[2], n_seqs = q->ne[3];
    const int64_t S_v = v->ne[0], H_v = v->ne[1];
    ZARN_ASSERT(S_k == S_v);
    ZARN_ASSERT(H_v % H_k == 0);
    ZARN_ASSERT(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tokens && k->ne[3] == n_seqs);
    ZARN_ASSERT(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tokens && v->ne[3] == n_seqs);
    ZARN_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    ZARN_ASSERT(g->ne[1] == H_v && g->ne[2] == n_tokens && g->ne[3] == n_seqs);
    ZARN_ASSERT(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tokens && b->ne[3] == n_seqs);
    ZARN_ASSERT(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);
}

// token t of x [a, b, T, c] as [a, b, 1, c]
zarn_tensor * token_view(zarn_context * ctx, zarn_tensor * x, int64_t t) {
    // A view, not a copy: dimension 2 shrinks to one token, while the strides stay those of x, so
    // sequences are still nb[3] apart. The result is generally not contiguous, which is why the
    // single-token form calls zarn_cont before it reshapes.
    return zarn_view_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[3], x->nb[1], x->nb[2], x->nb[3], (size_t) t * x->nb[2]);
}

} // namespace

// Takes one token in four moves: decay the state, read what it predicts for k, add beta times the
// prediction error along k, then read the new state with q. With S = 1, state 2, g = 0, k = 1, v =
// 5 and beta = 0.5, the prediction is 2, the correction (5 - 2) * 0.5 = 1.5 and the new state 3.5,
// so the output is 3.5 * q. Returns the output as [S_v, H, 1, n_seqs] and the new state.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_step(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                           zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                           zarn_tensor * s) {
    check_shapes(q, k, v, g, beta, s);
    ZARN_ASSERT(q->ne[2] == 1 && "n_tokens == 1");
    const int64_t S_k = q->ne[0], S_v = v->ne[0], H = v->ne[1], n_seqs = v->ne[3], G = g->ne[0];
    if (q->ne[1] != H) {
        // value head h reads key head h mod H_k, as the fused operation does
        q = zarn_repeat_4d(ctx, q, S_k, H, 1, n_seqs);
        k = zarn_repeat_4d(ctx, k, S_k, H, 1, n_seqs);
    }
    // Only q is scaled by 1/sqrt(S_k); k enters the state as it is. The extra dimension of size 1
    // lets q and k broadcast over the value index of the state.
    q = zarn_reshape_4d(ctx, zarn_scale(ctx, zarn_cont(ctx, q), 1.0f / sqrtf((float) S_k)), S_k, 1, H, n_seqs);
    k = zarn_reshape_4d(ctx, zarn_cont(ctx, k), S_k, 1, H, n_seqs);
    // the decay scales the key index: one factor per head, or one per key channel
    zarn_tensor * eg = zarn_reshape_4d(ctx, zarn_exp(ctx, zarn_cont(ctx, g)), G, 1, H, n_seqs);
    // The gate is the logarithm of the decay, so g = 0 keeps the state and a negative g shrinks
    // it. The decay comes before the prediction, so the error below is measured against the
    // already decayed state.
    zarn_tensor * s1 = zarn_mul(ctx, s, eg);
    zarn_tensor * w  = zarn_sum_rows(ctx, zarn_mul(ctx, s1, k)); // [1, S_v, H, n_seqs]
    zarn_tensor * vr = zarn_reshape_4d(ctx, zarn_cont(ctx, v), 1, S_v, H, n_seqs);
    zarn_tensor * br = zarn_reshape_4d(ctx, zarn_cont(ctx, beta), 1, 1, H, n_seqs);
    zarn_tensor * d  = zarn_mul(ctx, zarn_sub(ctx, vr, w), br);
    // An outer product: k is spread over the S_v value rows and each row is multiplied by its own
    // correction from d. The repeat is needed because k has size 1 in dimension 1 and d has size 1
    // in dimension 0, so neither can broadcast to the other's shape.
    zarn_tensor * s2 = zarn_add(ctx, s1, zarn_mul(ctx, zarn_repeat_4d(ctx, k, S_k, S_v, H, n_seqs), d));
    // The output reads s2, not s1, so a token sees its own update. The chunked form matches this
    // by keeping the diagonal of kq.
    zarn_tensor * o  = zarn_sum_rows(ctx, zarn_mul(ctx, s2, q));
    return { zarn_reshape_4d(ctx, o, S_v, H, 1, n_seqs), s2 };
}

// Chains the single-token form, feeding each token's state into the next, and joins the outputs
// along the token dimension. The graph grows with the number of tokens and the steps cannot run
// side by side; the chunked form computes the same recurrence with one sequential step a chunk.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_tokens(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                             zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                             zarn_tensor * s) {
    check_shapes(q, k, v, g, beta, s);
    zarn_tensor * out = nullptr;
    for (int64_t t = 0; t < q->ne[2]; ++t) {
        auto [o, s_next] = llm_delta_net_step(ctx, token_view(ctx, q, t), token_view(ctx, k, t), token_view(ctx, v, t),
                                              token_view(ctx, g, t), token_view(ctx, beta, t), s);
        out = out == nullptr ? o : zarn_concat(ctx, out, o, 2);
        s   = s_next;
    }
    return { out, s };
}

// Computes the recurrence a chunk at a time. Within a chunk the corrections of all tokens depend
// linearly on each other and on the state at the chunk's start, so they come from a triangular
// solve. Everything that does not need that starting state is prepared for all chunks at once;
// only the loop over chunks is sequential. Heads and sequences are folded into one batch dimension
// B.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_chunked(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                              zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                              zarn_tensor * s) {
    check_shapes(q, k, v, g, beta, s);
    const int64_t S = v->ne[0], H = v->ne[1], T = v->ne[2], n_seqs = v->ne[3], G = g->ne[0];
    const bool    per_channel = G == S && S > 1;
    // a decay matrix per key channel costs S times the memory of one per head: shorter chunks
    const int64_t CS = per_channel ? 16 : 64;
    // P fills the last chunk and is 0 when T is already a multiple of CS. With CS = 64, T = 100
    // gives 100 % 64 = 36, so P = 28 and C = 2; T = 64 gives P = 0 and C = 1.
    const int64_t P = (CS - T % CS) % CS, C = (T + P) / CS, B = H * n_seqs;
    if (q->ne[1] != H) {
        q = zarn_repeat_4d(ctx, q, S, H, T, n_seqs);
        k = zarn_repeat_4d(ctx, k, S, H, T, n_seqs);
    }
    q = zarn_scale(ctx, q, 1.0f / sqrtf((float) S));
    // tokens to dimension 1, padded to whole chunks: [X, CS, C, B]
    auto chunked = [&](zarn_tensor * x) {
        // Padding tokens are zeros in every operand. Their g of 0 decays nothing and their k, v
        // and beta of 0 add nothing, so the state after the last chunk is the state after token T.
        // Their output rows are cut off at the end.
        x = zarn_cont(ctx, zarn_permute(ctx, x, 0, 2, 1, 3));
        if (P > 0) {
            x = zarn_pad(ctx, x, 0, (int) P, 0, 0);
        }
        return zarn_reshape_4d(ctx, x, x->ne[0], CS, C, B);
    };
    q    = chunked(q);
    k    = chunked(k);
    v    = chunked(v);
    g    = chunked(g);
    beta = chunked(beta);
    // Multiplying by beta up front puts each token's strength on its own equation: both the value
    // it wants to store and what it subtracts for earlier tokens are scaled by its own beta.
    zarn_tensor * k_b = zarn_mul(ctx, k, beta);
    zarn_tensor * v_b = zarn_mul(ctx, v, beta);

    // running gate sums within each chunk: gcs_t token-innermost [CS, G, C, B], gcs [G, CS, C, B]
    zarn_tensor * gcs_t = nullptr;
    zarn_tensor * gcs   = nullptr;
    if (per_channel) {
        // The cumulative sum runs along dimension 0, so tokens have to be innermost here; the
        // second transpose restores the channel-first layout that the products with k and q need.
        gcs_t = zarn_cumsum(ctx, zarn_cont(ctx, zarn_transpose(ctx, g)));
        gcs   = zarn_cont(ctx, zarn_transpose(ctx, gcs_t));
    } else {
        gcs_t = zarn_cumsum(ctx, zarn_reshape_4d(ctx, g, CS, 1, C, B));
        gcs   = zarn_reshape_4d(ctx, gcs_t, 1, CS, C, B);
    }

    // KK[c, r] = sum_i k_c[i] k_b,r[i] D_i[c, r] and KQ likewise with q_r, for c <= r, where
    // D_i[c, r] = exp(gcs_r[i] - gcs_c[i]) <= 1 is the decay from token c to token r
    zarn_tensor * kk = nullptr;
    zarn_tensor * kq = nullptr;
    if (per_channel) {
        zarn_tensor * row = zarn_reshape_4d(ctx, gcs_t, CS, 1, S, C * B);
        zarn_tensor * col = zarn_reshape_4d(ctx, gcs_t, 1, CS, S, C * B);
        // Entry [c, r] is the gate sum up to r minus the sum up to c, that is, the gates of tokens
        // c + 1 to r. For gates -1, -2, -3 the sums are -1, -3, -6, and from token 0 to token 2
        // the entry is -6 - (-1) = -5.
        zarn_tensor * d = zarn_sub(ctx, zarn_repeat_4d(ctx, col, CS, CS, S, C * B), row);
        // The triangle is cut before the exponential. For c > r the difference has the opposite
        // sign and its exponential could grow very large; zeroed first, it becomes exp(0) = 1, and
        // the triangles taken of kk and kq below drop those entries.
        d = zarn_exp(ctx, zarn_tri(ctx, d, ZARN_TRI_TYPE_LOWER_DIAG));
        d = zarn_cont(ctx, zarn_permute(ctx, d, 1, 2, 0, 3)); // [S, CS(c), CS(r), C B]
        // With one decay per channel the weight sits inside the sum over i, so each pair (c, r)
        // needs its own decayed copy of k_c. That is the S-fold memory which the smaller chunk
        // size makes up for.
        zarn_tensor * kd = zarn_mul(ctx, d, zarn_reshape_4d(ctx, k, S, CS, 1, C * B));
        kk = zarn_reshape_4d(ctx, zarn_mul_mat(ctx, kd, zarn_reshape_4d(ctx, k_b, S, 1, CS, C * B)), CS, CS, C, B);
        kq = zarn_reshape_4d(ctx, zarn_mul_mat(ctx, kd, zarn_reshape_4d(ctx, q, S, 1, CS, C * B)), CS, CS, C, B);
    } else {
        zarn_tensor * d = zarn_sub(ctx, zarn_repeat_4d(ctx, gcs, CS, CS, C, B), gcs_t);
        d  = zarn_exp(ctx, zarn_tri(ctx, d, ZARN_TRI_TYPE_LOWER_DIAG));
        // With a single decay per head the factor comes out of the sum over i, so a plain product
        // of keys multiplied by d afterwards is enough.
        kk = zarn_mul(ctx, zarn_mul_mat(ctx, k, k_b), d);
        kq = zarn_mul(ctx, zarn_mul_mat(ctx, k, q), d);
    }
    kq = zarn_tri(ctx, kq, ZARN_TRI_TYPE_LOWER_DIAG);
    // Strictly lower: a token's prediction error depends on the corrections of earlier tokens in
    // the chunk, not on its own. kq keeps the diagonal because the output is read after the
    // token's own update.
    zarn_tensor * a = zarn_tri(ctx, kk, ZARN_TRI_TYPE_LOWER);

    // the chunk's corrections solve (I + A) X = rows: U from the strengthened values, W from the
    // strengthened, decayed keys (what the state at the chunk's start takes away from them)
    zarn_tensor * eye = zarn_diag(ctx, zarn_fill(ctx, zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, CS), 1.0f));
    // Adding the identity makes the system unit lower triangular, so it always has a solution.
    // Example with S = 1, a zero starting state, g = 0, k = 1, beta = 0.5 and values 4 and 8: the
    // single entry of A is 0.5, the corrections are 2 and 4 - 0.5 * 2 = 3, and the state ends at
    // 5, as two single steps would give.
    zarn_tensor * l   = zarn_add(ctx, a, eye);
    zarn_tensor * eg  = zarn_exp(ctx, gcs);
    // The right side of the system is v_b minus the starting state applied to the decayed k_b. The
    // starting state is not known yet, but the solve is linear, so both parts are solved
    // separately for all chunks here and combined in the loop.
    zarn_tensor * u   = zarn_solve_tri(ctx, l, zarn_cont(ctx, v_b), true, true, false);
    zarn_tensor * w   = zarn_solve_tri(ctx, l, zarn_cont(ctx, zarn_mul(ctx, k_b, eg)), true, true, false);
    // The share of the output that comes from the starting state. That state has decayed by the
    // gates of all tokens up to and including this one, so the decay is moved onto q instead of
    // making a decayed state for each token.
    zarn_tensor * q_g = zarn_mul(ctx, q, eg);
    zarn_tensor * g_last = zarn_view_4d(ctx, gcs, G, 1, C, B, gcs->nb[1], gcs->nb[2], gcs->nb[3], (size_t) (CS - 1) * gcs->nb[1]);
    // The exponent is g_last - gcs, the decay from each token to the chunk's end. Multiplied into
    // k, it gives every correction the weight it still has in the state handed to the next chunk.
    // Padding leaves the sums constant, so g_last is also the sum at the last real token.
    zarn_tensor * key_gdiff = zarn_mul(ctx, k, zarn_exp(ctx, zarn_neg(ctx, zarn_sub(ctx, gcs, g_last))));
    zarn_tensor * e_last = zarn_exp(ctx, zarn_cont(ctx, g_last));

    // chunks outermost, so that each chunk is one contiguous block [X, Y, B]
    auto by_chunk = [&](zarn_tensor * x) { return zarn_cont(ctx, zarn_permute(ctx, x, 0, 1, 3, 2)); };
    auto chunk = [&](zarn_tensor * x, int64_t i) {
        return zarn_view_3d(ctx, x, x->ne[0], x->ne[1], B, x->nb[1], x->nb[2], (size_t) i * x->nb[3]);
    };
    u   = by_chunk(u);
    w   = by_chunk(w);
    kq  = by_chunk(kq);
    q_g = by_chunk(q_g);
    e_last = by_chunk(e_last);
    zarn_tensor * kgd_t = by_chunk(zarn_cont(ctx, zarn_transpose(ctx, key_gdiff))); // [CS, S, B, C]

    zarn_tensor * st = zarn_reshape_3d(ctx, zarn_cont(ctx, s), S, S, B); // [S(key), S(value), B]
    std::vector<zarn_tensor *> outs;
    for (int64_t i = 0; i < C; ++i) {
        // The chunk's true corrections: the solved values minus what the starting state already
        // predicts for the solved keys. st has the key index innermost, so the product contracts
        // over keys and leaves one value row per token.
        zarn_tensor * v_new   = zarn_sub(ctx, chunk(u, i), zarn_mul_mat(ctx, st, chunk(w, i))); // [S(value), CS]
        zarn_tensor * v_new_t = zarn_cont(ctx, zarn_transpose(ctx, v_new));
        // Two parts: the starting state read with the decayed queries, and the corrections of
        // tokens c <= r weighted by kq. Both must use st as it was before this chunk, so the
        // update of st has to stay after this line.
        zarn_tensor * o = zarn_add(ctx, zarn_mul_mat(ctx, st, chunk(q_g, i)), zarn_mul_mat(ctx, v_new_t, chunk(kq, i)));
        outs.push_back(zarn_reshape_4d(ctx, o, S, CS, B, 1));
        // The starting state decays over the whole chunk, and each correction is added along its
        // key with the decay left to the chunk's end. This is the sum of outer products over the
        // CS tokens, done as one matrix product.
        st = zarn_add(ctx, zarn_mul(ctx, st, chunk(e_last, i)), zarn_mul_mat(ctx, chunk(kgd_t, i), v_new_t));
    }
    // joined pairwise: each output row is copied about log2(C) times, not C times
    while (outs.size() > 1) {
        std::vector<zarn_tensor *> next;
        // Neighbours are joined in order and an odd last piece is carried over at the end, so the
        // chunks stay in token order. Five pieces become 3, then 2, then 1.
        for (size_t j = 0; j + 1 < outs.size(); j += 2) {
            next.push_back(zarn_concat(ctx, outs[j], outs[j + 1], 3));
        }
        if (outs.size() % 2 == 1) {
            next.push_back(outs.back());
        }
        outs = std::move(next);
    }
    zarn_tensor * out = zarn_cont(ctx, zarn_permute(ctx, outs[0], 0, 1, 3, 2)); // [S, CS, C, B]
    out = zarn_reshape_4d(ctx, out, S, CS * C, H, n_seqs);
    // Drops the padding tokens, which sit at the end of the token dimension. The view keeps the
    // padded strides, so the permuted result is copied to become contiguous.
    out = zarn_view_4d(ctx, out, S, T, H, n_seqs, out->nb[1], out->nb[2], out->nb[3], 0);
    out = zarn_cont(ctx, zarn_permute(ctx, out, 0, 2, 1, 3));
    return { out, zarn_reshape_4d(ctx, st, S, S, H, n_seqs) };
}

// The operation returns one flat tensor: first the outputs, then n_snap states one after another.
// Both results are views into it, and the state view covers snapshot 0 only; a caller that asks
// for more reaches the others through view_src and view_offs. With S_v = 4, H = 2, T = 3 and one
// sequence, the outputs take 24 floats and the state starts at byte 96.
std::pair<zarn_tensor *, zarn_tensor *> llm_delta_net_fused(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k,
                                                            zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta,
                                                            zarn_tensor * s, int64_t n_snap) {
    check_shapes(q, k, v, g, beta, s);
    const int64_t S_v = v->ne[0], H = v->ne[1], T = v->ne[2], n_seqs = v->ne[3];
    const size_t  es  = sizeof(float);
    zarn_tensor * r = zarn_gated_delta_net(ctx, q, k, v, g, beta, s, n_snap);
    zarn_tensor * out = zarn_view_4d(ctx, r, S_v, H, T, n_seqs, (size_t) S_v * es, (size_t) (S_v * H) * es,
                                     (size_t) (S_v * H * T) * es, 0);
    zarn_tensor * st = zarn_view_4d(ctx, r, S_v, S_v, H, n_seqs, (size_t) S_v * es, (size_t) (S_v * S_v) * es,
                                    (size_t) (S_v * S_v * H) * es, (size_t) (S_v * H * T * n_seqs) * es);
    return { out, st };
}

std::pair<zarn_tensor *, zarn_tensor *> llm_build_delta_net_base::build_delta_net(
    zarn_tensor * q, zarn_tensor * k, zarn_tensor * v, zarn_tensor * g, zarn_tensor * beta, zarn_tensor * s,
    int il) const {
    // One token and several tokens have separate switches, so one can use the fused operation
    // while the other is decomposed. In both cases the result is the output and the new state, and
    // storing the state is left to the caller.
    const int64_t T = v->ne[2];
    const bool fused = T == 1 ? cparams.gdn_fused_ar : cparams.gdn_fused_ch;
    if (fused) {
        auto r = llm_delta_net_fused(ctx0, q, k, v, g, beta, s);
        // The returned output is a view, so its view_src is the operation node itself. That node
        // is recorded, with 1 for a single token and 2 for more.
        res->add_fused_node({ T == 1 ? 1 : 2, r.first->view_src, il });
        return r;
    }
    return T == 1 ? llm_delta_net_step(ctx0, q, k, v, g, beta, s) : llm_delta_net_chunked(ctx0, q, k, v, g, beta, s);
}

zarn_tensor * llm_build_delta_net_base::build_conv_state(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * x,
                                                         int64_t K, int64_t channels, int il, bool keep_last,
                                                         const llm_conv_join & join) const {
    const vomba_memory_recurrent_context * mctx = inp->mctx;
    const int64_t  T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
    const uint32_t head = mctx->get_head(), size = mctx->get_size();
    const uint32_t n_rs = cparams.n_rs_seq;
    const int64_t  n_r  = hparams.n_embd_r();
    // A stored row is exactly one window, K - 1 columns of every channel. The offsets below count
    // in rows of n_r, so another size would write across neighbouring rows.
    ZARN_ASSERT(n_r == (K - 1) * channels);

    // The stored window goes in front of the new tokens, so the first new token already has K - 1
    // predecessors to convolve with. A join callback may build this tensor itself, but must return
    // the same shape, as the assertion checks.
    zarn_tensor * states = build_rs(inp, r_all, (int32_t) n_r, (int32_t) n_seqs);
    cb(states, "conv_states", il);
    states = zarn_reshape_3d(ctx0, states, K - 1, channels, n_seqs);
    zarn_tensor * conv_in = join ? join(states) : zarn_concat(ctx0, states, zarn_transpose(ctx0, x), 0);
    ZARN_ASSERT(conv_in->ne[0] == K - 1 + T && conv_in->ne[1] == channels && conv_in->ne[2] == n_seqs);
    cb(conv_in, "conv_input", il);

    // block r: the window as it was r tokens before the end (the stored one for r >= T)
    const size_t es = zarn_element_size(r_all);
    // The store holds n_rs + 1 blocks of size rows, and block r starts at row r * size. With
    // keep_last false, block 0 is left to the caller. For K = 4 and T = 2 the input has 5 columns:
    // r = 0 takes columns 2 to 4, r = 1 takes 1 to 3, and r = 2 or more takes 0 to 2, the window
    // before this batch.
    for (int64_t r = n_rs; r >= (keep_last ? 0 : 1); --r) {
        const int64_t col = std::max<int64_t>(T - r, 0);
        zarn_tensor * last = zarn_view_3d(ctx0, conv_in, K - 1, channels, n_seqs, conv_in->nb[1], conv_in->nb[2],
                                          (size_t) col * zarn_element_size(conv_in));
        zarn_tensor * dst = zarn_view_1d(ctx0, r_all, (K - 1) * channels * n_seqs,
                                         ((size_t) r * size + head) * (size_t) n_r * es);
        // Nothing later in the graph reads these copies, so they are added to it explicitly;
        // otherwise they would not run.
        zarn_build_forward_expand(gf, zarn_cpy(ctx0, last, dst));
    }
    return conv_in;
}

// Brings the key heads up to the number of value heads. For 2 key heads and 4 value heads, the
// tiled order is 0, 1, 0, 1 and the grouped order 0, 0, 1, 1. Heads left as they are get the tiled
// mapping later, inside the rule itself.
zarn_tensor * llm_build_delta_net_base::repeat_key_heads(zarn_tensor * t, int64_t n_v, llm_delta_heads heads) const {
    const int64_t d_k = t->ne[0], n_k = t->ne[1], T = t->ne[2], n_seqs = t->ne[3];
    if (n_k == n_v || heads == LLM_DELTA_HEADS_AS_THEY_ARE) {
        return t;
    }
    if (heads == LLM_DELTA_HEADS_TILED) {
        return zarn_repeat_4d(ctx0, t, d_k, n_v, T, n_seqs);
    }
    // each key head r times in a row
    const int64_t r = n_v / n_k;
    if (!zarn_is_contiguous(t)) {
        t = zarn_cont(ctx0, t);
    }
    // The extra dimension of size 1 directly inside the head index is what puts the copies of one
    // head next to each other; a plain repeat over the head dimension would tile them instead.
    t = zarn_reshape_4d(ctx0, t, d_k, 1, n_k, T * n_seqs);
    t = zarn_repeat_4d(ctx0, t, d_k, r, n_k, T * n_seqs);
    return zarn_reshape_4d(ctx0, t, d_k, n_v, T, n_seqs);
}

// Reads the state of each sequence, runs the delta rule and stores the new state, in one of three
// ways: the fused operation writing straight into the store, any form followed by a copy when
// there is no rollback, or the fused operation with snapshots when there is. A qk_l2_eps of 0 or
// more means q and k still have to be normed here; a negative one means they already are.
zarn_tensor * llm_build_delta_net_base::build_recurrent_attn(llm_graph_input_rs * inp, zarn_tensor * s_all,
                                                             zarn_tensor * q, zarn_tensor * k, zarn_tensor * v,
                                                             zarn_tensor * g, zarn_tensor * beta, int il,
                                                             llm_delta_heads heads, float qk_l2_eps) const {
    const vomba_memory_recurrent_context * mctx = inp->mctx;
    const uint32_t head = mctx->get_head(), size = mctx->get_size();
    const uint32_t n_rs = cparams.n_rs_seq;
    const int64_t  n_s  = hparams.n_embd_s();
    const int64_t  S_v = v->ne[0], H = v->ne[1], T = v->ne[2], n_seqs = v->ne[3];
    const size_t   es = zarn_element_size(s_all);
    ZARN_ASSERT(n_s == S_v * S_v * H);
    // Writing over the stored row destroys the previous state, so this path is open only when no
    // rollback blocks are kept.
    if (n_rs == 0 && (T == 1 ? cparams.gdn_fused_ar : cparams.gdn_fused_ch) && rs_in_place(s_all)) {
        // the fused operation reads each sequence's state from its slot and writes the new one over the
        // store's row
        // the operator maps value heads onto grouped key heads itself
        const bool grouped = heads == LLM_DELTA_HEADS_GROUPED && q->ne[1] != H;
        if (!grouped) {
            q = repeat_key_heads(q, H, heads);
            k = repeat_key_heads(k, H, heads);
        }
        zarn_tensor * s_dst = rs_rows(inp, s_all, n_s, n_seqs);
        auto fused = [&](zarn_context * ctx, zarn_tensor * states, zarn_tensor * ids) {
            // The operation gets the whole set of state rows together with the ids that pick each
            // sequence's row, so the last dimension is the number of rows in states, not n_seqs.
            zarn_tensor * st = zarn_reshape_4d(ctx, states, S_v, S_v, H, zarn_nelements(states) / n_s);
            return qk_l2_eps >= 0.0f ? zarn_gated_delta_net_into_l2(ctx, q, k, v, g, beta, st, ids, s_dst, grouped, qk_l2_eps)
                                     : zarn_gated_delta_net_into(ctx, q, k, v, g, beta, st, ids, s_dst, grouped);
        };
        // No copy back is added in this branch: s_dst is the destination and the operation fills
        // it as it computes the outputs.
        zarn_tensor * r = build_rs(inp, s_all, (int32_t) n_s, (int32_t) n_seqs, fused);
        res->add_fused_node({ T == 1 ? 1 : 2, r, il });
        zarn_tensor * out = zarn_view_4d(ctx0, r, S_v, H, T, n_seqs, (size_t) S_v * es, (size_t) (S_v * H) * es,
                                         (size_t) (S_v * H * T) * es, 0);
        cb(out, "attn_output", il);
        return out;
    }
    // the decomposed forms take normed rows
    if (qk_l2_eps >= 0.0f) {
        // Normed before the heads are repeated, so each key head is normed once and not once for
        // every copy.
        q = zarn_l2_norm(ctx0, q, qk_l2_eps);
        k = zarn_l2_norm(ctx0, k, qk_l2_eps);
    }
    // and reshape their operands
    q = repeat_key_heads(q, H, heads);
    k = repeat_key_heads(k, H, heads);
    q = zarn_is_contiguous(q) ? q : zarn_cont(ctx0, q);
    k = zarn_is_contiguous(k) ? k : zarn_cont(ctx0, k);
    zarn_tensor * s = build_rs(inp, s_all, (int32_t) n_s, (int32_t) n_seqs);
    s = zarn_reshape_4d(ctx0, s, S_v, S_v, H, n_seqs);
    cb(s, "state_predelta", il);
    if (n_rs == 0) {
        auto [out, state] = build_delta_net(q, k, v, g, beta, s, il);
        cb(out, "attn_output", il);
        cb(state, "new_state", il);
        // The states of the n_seqs sequences go to consecutive rows starting at head. The copy is
        // expanded explicitly because the layer's output does not depend on it.
        zarn_build_forward_expand(gf, zarn_cpy(ctx0, state, zarn_view_1d(ctx0, s_all, n_s * n_seqs, (size_t) head * (size_t) n_s * es)));
        return out;
    }
    // snapshot r holds the state after T - r tokens
    auto [out, state] = llm_delta_net_fused(ctx0, q, k, v, g, beta, s, (int64_t) n_rs + 1);
    res->add_fused_node({ T < 2 ? 1 : 2, out->view_src, il });
    cb(out, "attn_output", il);
    // There are no more states inside the batch than tokens. With n_rs = 3, T = 2 writes blocks 0
    // and 1 from snapshots and block 2 from the state before the batch; T = 5 writes blocks 0 to 3
    // from snapshots alone.
    const int64_t n_snap = std::min<int64_t>(T, (int64_t) n_rs + 1);
    if (T <= (int64_t) n_rs) {
        // block T: the state before the micro-batch, so that all of it can be rolled back
        zarn_tensor * dst = zarn_view_1d(ctx0, s_all, n_s * n_seqs, ((size_t) T * size + head) * (size_t) n_s * es);
        // the gathered state is a tensor of its own already: copied as it is, with no copy of it first
        zarn_build_forward_expand(gf, zarn_cpy(ctx0, zarn_is_contiguous(s) ? s : zarn_cont(ctx0, s), dst));
    }
    for (int64_t r = 0; r < n_snap; ++r) {
        // state is a view of snapshot 0, so the later ones are reached from the operation's own
        // tensor, each n_s * n_seqs floats further on.
        zarn_tensor * src = zarn_view_1d(ctx0, state->view_src, n_s * n_seqs,
                                         state->view_offs + (size_t) (r * n_s * n_seqs) * sizeof(float));
        zarn_tensor * dst = zarn_view_1d(ctx0, s_all, n_s * n_seqs, ((size_t) r * size + head) * (size_t) n_s * es);
        zarn_build_forward_expand(gf, zarn_cpy(ctx0, src, dst));
    }
    return out;
}

// Run when the layout is loaded, so that bad sizes end in a readable error and not in an assertion
// during the graph build. The zero checks come first because the later ones divide by n_v and n_k.
// A convolution width of 1 would leave a stored window of no columns.
void llm_delta_net_check_widths(const vomba_hparams & hp) {
    const uint32_t n_v = hp.ssm_dt_rank, n_k = hp.ssm_n_group, d_k = hp.ssm_d_state, d_inner = hp.ssm_d_inner;
    if (n_v == 0 || n_k == 0 || d_k == 0 || hp.ssm_d_conv < 2) {
        throw std::runtime_error(vomba_format("delta net: value heads %u, key heads %u, key head size %u and "
                                              "convolution width %u must be positive (the width at least 2)",
                                              n_v, n_k, d_k, hp.ssm_d_conv));
    }
    // The state is square, so the value head size d_inner / n_v has to equal the key head size. An
    // inner size of 1024 with 8 value heads needs key heads of 128.
    if (d_inner % n_v != 0 || d_inner / n_v != d_k) {
        throw std::runtime_error(vomba_format("delta net: ssm.inner_size %u over %u value heads does not give "
                                              "heads of the key head size %u", d_inner, n_v, d_k));
    }
    if (n_v % n_k != 0) {
        throw std::runtime_error(vomba_format("delta net: %u key heads do not divide the %u value heads", n_k, n_v));
    }
}

// Runs the mixed channels through the convolution and SiLU, splits them into q, k and v, applies
// the delta rule, then norms the result per head, gates it with SiLU(z) and projects it. The
// window in r_all and the state in s_all are both brought up to date on the way.
zarn_tensor * llm_build_delta_net_base::build_delta_layer(llm_graph_input_rs * inp, const vomba_layer & layer,
                                                          zarn_tensor * mixed, zarn_tensor * z, zarn_tensor * beta,
                                                          zarn_tensor * gate, llm_delta_heads heads, int il,
                                                          const llm_conv_join & join) const {
    const int64_t n_seqs = ubatch.n_seqs, T = ubatch.n_seq_tokens;
    const int64_t n_v = hparams.ssm_dt_rank, n_k = hparams.ssm_n_group, d_k = hparams.ssm_d_state;
    const int64_t d_v = hparams.ssm_d_inner / n_v;
    // The channels of a token lie in the order q, k, v. With 2 key heads and 4 value heads of size
    // 4, q starts at 0, k at 8 and v at 16, 32 channels in all. The kernel width comes from the
    // weight itself.
    const int64_t K = layer.ssm_conv1d->ne[0], channels = 2 * n_k * d_k + n_v * d_v;
    const vomba_memory_recurrent_context * mctx = inp->mctx;
    // the convolution keeps the newest window itself where it can; the rollback blocks are copies
    zarn_tensor * r_all = mctx->get_r_l(il);
    zarn_tensor * conv  = nullptr;
    if (!join && cparams.n_rs_seq == 0) {
        // no rollback blocks: the convolution reads the stored windows and the new channels (a row of
        // them a token) where they are, and writes the newest windows itself; no window is joined and
        // turned to rows of tokens first
        zarn_tensor * states = build_rs(inp, r_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
        cb(states, "conv_states", il);
        states = zarn_reshape_3d(ctx0, states, K - 1, channels, n_seqs);
        // with the SiLU inside (the bits of the node after it): one node and one pass over the channels fewer
        conv = build_ssm_conv_silu(inp, r_all, states, mixed, layer.ssm_conv1d, nullptr);
    } else {
        // keep_last is false because block 0, the newest window, is written by the convolution
        // call below, which is given r_all for that; only blocks 1 to n_rs are copied here.
        zarn_tensor * conv_in = build_conv_state(inp, r_all, mixed, K, channels, il, false, join);
        conv = zarn_silu(ctx0, build_ssm_conv(inp, r_all, conv_in, layer.ssm_conv1d));
    }
    cb(conv, "conv_output_silu", il);
    // the gate placed beside the SiLU, whose step it can share, not after the norms
    zarn_build_forward_expand(gf, conv);
    zarn_build_forward_expand(gf, gate);

    const size_t es = zarn_element_size(conv);
    // A view of nh heads of size n, starting off channels into each token's row. The strides for
    // tokens and sequences stay those of conv, so the heads of one token are packed but tokens are
    // a full row of channels apart.
    auto part = [&](int64_t n, int64_t nh, int64_t off) {
        return zarn_view_4d(ctx0, conv, n, nh, T, n_seqs, (size_t) n * es, conv->nb[1], conv->nb[2], (size_t) off * es);
    };
    // one token into the fused form: it norms q's and k's rows where the convolution left them (the bits
    // of the norm node, one one-worker step fewer a layer)
    const bool fused_norm = T == 1 && cparams.n_rs_seq == 0 && cparams.gdn_fused_ar && rs_in_place(mctx->get_s_l(il));
    zarn_tensor * q = nullptr;
    zarn_tensor * k = nullptr;
    if (fused_norm) {
        q = part(d_k, n_k, 0);
        k = part(d_k, n_k, n_k * d_k);
    } else {
        // q's and k's heads lie side by side: one norm over both, then a view of each
        zarn_tensor * qk = zarn_l2_norm(ctx0, part(d_k, 2 * n_k, 0), hparams.f_norm_rms_eps);
        auto half = [&](int64_t i) {
            return zarn_view_4d(ctx0, qk, d_k, n_k, T, n_seqs, qk->nb[1], qk->nb[2], qk->nb[3], (size_t) (i * n_k) * qk->nb[1]);
        };
        q = half(0);
        k = half(1);
    }
    // every form reads v's rows where the convolution left them
    zarn_tensor * v = part(d_v, n_v, 2 * n_k * d_k);
    if (n_k != n_v && heads != LLM_DELTA_HEADS_AS_THEY_ARE) {
        ZARN_ASSERT(n_v % n_k == 0 && "num_v_heads % num_k_heads == 0");
    }
    cb(q, "q_conv_predelta", il);
    cb(k, "k_conv_predelta", il);
    cb(v, "v_conv_predelta", il);
    zarn_tensor * out = build_recurrent_attn(inp, mctx->get_s_l(il), q, k, v, gate, beta, il, heads,
                                             fused_norm ? hparams.f_norm_rms_eps : -1.0f);

    out = build_norm(out, layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
    // SiLU(z) times the normed output in one pass; z may be a view with gaps between its rows, which
    // the gating reads in place (its rows evenly spaced), so the output takes z's shape
    const bool even = (z->ne[2] == 1 || z->nb[2] == (size_t) z->ne[1] * z->nb[1]) &&
                      (z->ne[3] == 1 || z->nb[3] == (size_t) z->ne[2] * z->nb[2]);
    // The condition asks that the rows of z be evenly spaced across all outer dimensions, which a
    // view taken from a wider tensor may not satisfy. Otherwise SiLU first writes a packed copy,
    // which can then be reshaped to heads.
    if (even) {
        out = zarn_swiglu_split(ctx0, z, zarn_reshape(ctx0, out, z));
    } else {
        out = zarn_mul(ctx0, out, zarn_reshape_4d(ctx0, zarn_silu(ctx0, z), d_v, n_v, T, n_seqs));
    }
    out = zarn_reshape_2d(ctx0, out, n_v * d_v, T * n_seqs);
    cb(out, "final_output", il);
    out = build_lora_mm(layer.ssm_out, out, layer.ssm_out_s);
    cb(out, "linear_attn_out", il);
    return out;
}

// Attention whose query projection also yields a sigmoid gate for the attention result. Queries
// and keys are normed per head before the rotary embedding, and values get neither. The gate is
// applied before the output projection, so wo is not handed to build_attn but applied here at the
// end.
zarn_tensor * llm_build_delta_net_base::build_gated_attn(llm_graph_input_attn_kv * inp, zarn_tensor * cur, zarn_tensor * inp_pos,
                                                         const vomba_layer & layer, int64_t d, int il, int * sections) const {
    const int64_t n_h = hparams.n_head((uint32_t) il), n_kv = hparams.n_head_kv((uint32_t) il);
    zarn_tensor * qfull = build_lora_mm(layer.wq, cur, layer.wq_s);
    cb(qfull, "Qcur_full", il);
    const size_t es = zarn_element_size(qfull);
    // per head d query values, then d gate values
    zarn_tensor * Q = zarn_view_3d(ctx0, qfull, d, n_h, n_tokens, (size_t) (2 * d) * es, qfull->nb[1], 0);
    cb(Q, "Qcur_reshaped", il);
    // the sigmoid reads the gate values in place, between the query values
    zarn_tensor * gate = zarn_view_3d(ctx0, qfull, d, n_h, n_tokens, (size_t) (2 * d) * es, qfull->nb[1], (size_t) d * es);
    gate = zarn_reshape_2d(ctx0, zarn_sigmoid(ctx0, gate), d * n_h, n_tokens);
    cb(gate, "gate_reshaped", il);
    Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "Qcur_normed", il);
    zarn_tensor * K = zarn_reshape_3d(ctx0, build_lora_mm(layer.wk, cur, layer.wk_s), d, n_kv, n_tokens);
    cb(K, "Kcur", il);
    zarn_tensor * V = zarn_reshape_3d(ctx0, build_lora_mm(layer.wv, cur, layer.wv_s), d, n_kv, n_tokens);
    K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(K, "Kcur_normed", il);
    auto rope = [&](zarn_tensor * t) {
        // Without sections each token has a plain position; with them the rotary dimensions are
        // divided among several position components. Q and K go through the same lambda, since
        // their rotations have to agree.
        if (sections == nullptr) {
            return zarn_rope_ext(ctx0, t, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                                 freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
        }
        return zarn_rope_multi(ctx0, t, inp_pos, nullptr, (int) n_rot, sections, rope_type, n_ctx_orig, freq_base,
                               freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
    };
    Q = rope(Q);
    K = rope(K);
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);
    zarn_tensor * attn = build_attn(inp, {}, Q, K, V, 1.0f / sqrtf((float) d), il);
    cb(attn, "attn_pregate", il);
    attn = zarn_mul(ctx0, attn, gate);
    cb(attn, "attn_gated", il);
    attn = build_lora_mm(layer.wo, attn, layer.wo_s);
    cb(attn, "attn_output", il);
    return attn;
}

void llm_build_delta_net_base::build_nextn_head(const vomba_model & model, zarn_tensor * inpL, zarn_tensor * out_ids) const {
    zarn_tensor * h = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "h_nextn", -1);
    res->t_embd_nextn = h;
    // The normed rows are published before this selection, so t_embd_nextn can hold more rows than
    // the logits. When rows were already cut early, or there are no output ids, h is used as it
    // is; selecting again would apply the ids to rows that are no longer numbered by token.
    zarn_tensor * cur = can_cut_rows_early() || out_ids == nullptr ? h : zarn_get_rows(ctx0, h, out_ids);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model.output, cur, model.output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    zarn_build_forward_expand(gf, cur);
    zarn_build_forward_expand(gf, h);
}

// Builds the extra prediction block: the token embedding and the incoming hidden row are normed,
// joined and projected back to one row, which then passes through gated attention, a feed-forward
// part and the output head. All requirements are checked before the first tensor is made.
void llm_build_delta_net_base::build_delta_mtp(const vomba_model & model, const char * tag, int * sections,
                                               bool cut_early) const {
    // refused as an error of the graph build: the context creation or the decode reports it
    auto need = [](bool ok, const std::string & text) {
        if (!ok) {
            throw std::runtime_error(text);
        }
    };
    const std::string t = tag;
    need(hparams.n_layer_nextn > 0, t + " MTP requires n_layer_nextn > 0");
    need(hparams.n_layer_nextn == 1, t + " MTP currently only supports a single MTP block");
    const int64_t d = hparams.n_embd_head_v(0);
    need(d == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    const int32_t off = cparams.nextn_layer_offset;
    need(off >= 0 && off < (int32_t) hparams.n_layer_nextn, "nextn_layer_offset out of range [0, n_layer_nextn)");
    // The block is stored after the ordinary layers. With exactly one block allowed, the offset
    // can only be 0, so il equals n_layer().
    const int il = (int) hparams.n_layer() + off;
    const vomba_layer & layer = model.layers[(size_t) il];
    need(layer.nextn_eh_proj != nullptr, "MTP block missing nextn.eh_proj");
    need(layer.nextn_enorm != nullptr, "MTP block missing nextn.enorm");
    need(layer.nextn_hnorm != nullptr, "MTP block missing nextn.hnorm");
    // The first ordinary layer decides whether the model routes between experts. If it does, the
    // block must have a router too, since it takes the same branch below.
    const bool routed = model.layers[0].ffn_gate_inp != nullptr;
    need(!routed || layer.ffn_gate_inp != nullptr, "MTP block missing ffn_gate_inp");
    // The block may bring its own norm, head and embedding table; where one is absent, the model's
    // own is used.
    zarn_tensor * head_norm = layer.nextn_shared_head_norm != nullptr ? layer.nextn_shared_head_norm : model.output_norm;
    need(head_norm != nullptr, t + " MTP: missing both nextn.shared_head_norm and output_norm");
    zarn_tensor * head_w = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model.output;
    need(head_w != nullptr, t + " MTP: missing LM head (nextn.shared_head_head or model.output)");

    auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
    inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens);
    zarn_set_input(inp->tokens);
    inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, n_tokens);
    zarn_set_name(inp->embd, "mtp_h_input");
    zarn_set_input(inp->embd);
    res->t_inp_tokens = inp->tokens;
    res->t_inp_embd   = inp->embd;
    zarn_tensor * table = layer.nextn_embed_tokens != nullptr ? layer.nextn_embed_tokens : model.tok_embd;
    zarn_tensor * tok = zarn_get_rows(ctx0, table, inp->tokens);
    cb(tok, "mtp_tok_embd", il);
    // Taken before the next line moves inp away; after the move the pointer is empty and inp->embd
    // could not be read.
    zarn_tensor * h = inp->embd;
    res->add_input(std::move(inp));
    zarn_tensor * inp_pos = build_inp_pos();
    zarn_tensor * out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv * inp_kv = build_attn_inp_kv();

    zarn_tensor * hn = build_norm(h, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    zarn_tensor * en = build_norm(tok, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    cb(en, "mtp_enorm", il);
    // The embedding comes first and the hidden row second. The projection's weights are tied to
    // that order, so swapping the two would keep the shapes and change the result.
    zarn_tensor * x = build_lora_mm(layer.nextn_eh_proj, zarn_concat(ctx0, en, hn, 0), layer.nextn_eh_proj_s);
    cb(x, "mtp_eh_proj", il);

    zarn_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    cur = build_gated_attn(inp_kv, cur, inp_pos, layer, d, il, sections);
    cb(cur, "mtp_attn_out", il);
    // Rows can be cut only after the attention, which needs every token for its keys and values.
    // cur and the residual x are cut with the same ids, or the addition below would pair rows of
    // different tokens.
    if (cut_early && out_ids != nullptr) {
        cur = zarn_get_rows(ctx0, cur, out_ids);
        x   = zarn_get_rows(ctx0, x, out_ids);
    }
    cur = zarn_add(ctx0, cur, x);
    cb(cur, "mtp_attn_residual", il);
    zarn_tensor * ffn_res = cur;
    cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_post_norm", il);
    if (routed) {
        cur = build_moe_block(layer, cur, il,
                              { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true,
                                .shared = LLM_MOE_SHARED_GATED });
    } else {
        cur = build_ffn(cur, { .up = layer.ffn_up, .up_s = layer.ffn_up_s, .gate = layer.ffn_gate,
                               .gate_s = layer.ffn_gate_s, .down = layer.ffn_down, .down_s = layer.ffn_down_s },
                        LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
    cb(cur, "mtp_ffn_out", il);
    cur = zarn_add(ctx0, cur, ffn_res);
    cb(cur, "mtp_post_ffn", il);

    zarn_tensor * hh = build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, -1);
    cb(hh, "h_nextn", -1);
    res->t_embd_nextn = hh;
    // If the rows were cut after the attention, hh already holds just the output rows and the ids
    // must not be applied a second time. Otherwise t_embd_nextn keeps every row while the logits
    // get only the selected ones.
    zarn_tensor * rows = cut_early || out_ids == nullptr ? hh : zarn_get_rows(ctx0, hh, out_ids);
    cb(rows, "mtp_shared_head_norm", il);
    // The scale has to come from the same place as the head weight: the block's own head goes with
    // its own scale, the model's output with output_s.
    zarn_tensor * logits = layer.nextn_shared_head_head != nullptr
                               ? build_lora_mm(head_w, rows, layer.nextn_shared_head_head_s)
                               : build_lora_mm(head_w, rows, model.output_s);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    zarn_build_forward_expand(gf, logits);
    zarn_build_forward_expand(gf, hh);
}

void llm_delta_net_load_layout(vomba_model_loader & ml, vomba_hparams & hp) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    std::array<uint32_t, 512> recr{};
    // The last argument makes this key optional. When it is present, a nonzero entry marks a
    // recurrent layer. Layers from n_layer() on are the extra prediction blocks, which use
    // attention, so they are never marked, whatever the file says.
    if (ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, recr, hp.n_layer_all, false)) {
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.recurrent_layers[il] = il < hp.n_layer() && recr[il] != 0;
        }
    } else {
        // The default when the file gives neither a list nor an interval: every fourth layer is
        // attention, so layers 3, 7, 11 and so on are not recurrent. An interval of 0 makes all
        // ordinary layers recurrent, and testing it first avoids a remainder by zero.
        uint32_t interval = 4;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, interval, false);
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            hp.recurrent_layers[il] = il < hp.n_layer() && (interval == 0 || (il + 1) % interval != 0);
        }
    }
    llm_delta_net_check_widths(hp);
}
