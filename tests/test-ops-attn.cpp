// Attention, sparse-indexing, hyper-connection, recurrent, state-space and triangular-solve constructors.

#include "fixtures/ops-constructors.h"

using namespace ops_test;

namespace {

// Attention over 7 query positions with 32 query heads and 8 key heads over 256 keys.
zarn_tensor * fa_q(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F32, { 128, 7, 32, 1 }, "q"); }
// Keys have 8 heads against the 32 query heads, so one key head serves 32 / 8 = 4 query heads. The
// abort table tries 6 key heads instead, where 32 % 6 = 2 leaves a remainder and the product check
// stops the call. The leading 128 has to equal the query width.
zarn_tensor * fa_k(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F16, { 128, 256, 8, 1 }, "k"); }
// Values share the 256 positions and 8 heads of the keys. Their width is also 128 here, so a
// result 128 wide does not show whether the size came from the queries or the values; the case
// with 64-wide values settles that.
zarn_tensor * fa_v(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F16, { 128, 256, 8, 1 }, "v"); }
// Sizes run keys, query positions, heads, sequences. 256 and 7 are the smallest accepted for these
// keys and queries: the abort table shows 255 keys or 6 rows being refused. The two trailing ones
// let a single mask serve all 32 heads. The type has to be F16, since an F32 mask is refused as
// well.
zarn_tensor * fa_mask(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F16, { 256, 7, 1, 1 }, "mask"); }

// After the scale come the ALiBi bias and the soft cap, both left at zero here. A non-zero bias
// would make the mask mandatory. The four source tensors are not handed back, so a caller that
// needs them must go through the node's src array.
zarn_tensor * fa_node(zarn_context * ctx) { return zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), fa_mask(ctx), 0.125f, 0.0f, 0.0f); }

// A valid lightning-indexer call with the given arguments replaced.
void indexer_with(zarn_context * ctx, zarn_tensor * q, zarn_tensor * k, zarn_tensor * w, zarn_tensor * mask) {
    // A null argument selects the default, so a caller names just the tensor it wants to break.
    // The defaults are tied together by shared sizes: 128 in q and k, 64 in q and w, 5 in q, w and
    // mask, 300 in k and mask. Changing one tensor breaks its links to the others, and a case that
    // aims at a later check must change the linked tensors as well.
    zarn_lightning_indexer(ctx,
        q    ? q    : mk(ctx, ZARN_TYPE_F32, { 128, 64, 5, 1 }),
        k    ? k    : mk(ctx, ZARN_TYPE_F16, { 128, 1, 300, 1 }),
        w    ? w    : mk(ctx, ZARN_TYPE_F32, { 64, 5, 1, 1 }),
        mask ? mask : mk(ctx, ZARN_TYPE_F16, { 300, 5, 1, 1 }));
}

// Defaults describe 4 streams and 7 tokens. The count of mixes follows hc * hc + 2 * hc, which for
// 4 streams is 16 + 8 = 24. n_iter can be set on its own because zero iterations is one of the
// rejected inputs; most callers leave it at 20.
void hc_comb_with(zarn_context * ctx, zarn_tensor * mixes, zarn_tensor * scale, zarn_tensor * base, int n_iter = 20) {
    // The length of base has to follow the first size of mixes. A case that tries 20 or 15 mixes
    // therefore passes a base of the same length, which leaves the stream count as the one thing
    // wrong.
    zarn_dsv4_hc_comb(ctx,
        mixes ? mixes : mk(ctx, ZARN_TYPE_F32, { 24, 7 }),
        scale ? scale : mk(ctx, ZARN_TYPE_F32, { 3 }),
        base  ? base  : mk(ctx, ZARN_TYPE_F32, { 24 }),
        n_iter, 1e-6f);
}

// Null again stands for the valid tensor, so this helper cannot be used to pass a real null to the
// constructor.
void hc_pre_with(zarn_context * ctx, zarn_tensor * x, zarn_tensor * w) {
    // x holds width, streams, tokens and w holds streams, tokens. The stream count is read from x,
    // so an x with 0 streams stops at the hc > 0 check and not at the comparison with the 4
    // weights.
    zarn_dsv4_hc_pre(ctx,
        x ? x : mk(ctx, ZARN_TYPE_F32, { 4096, 4, 7 }),
        w ? w : mk(ctx, ZARN_TYPE_F32, { 4, 7 }));
}

// Four tensors have to agree on 4 streams and 7 tokens, and two of them on the width of 4096.
// Replacing one at a time lets the abort table reach the separate size checks one by one.
void hc_post_with(zarn_context * ctx, zarn_tensor * x, zarn_tensor * res, zarn_tensor * post, zarn_tensor * comb) {
    // x has no stream dimension, as it is one layer output per token; the stream count comes from
    // res. comb is a square 4 x 4 matrix per token, and both of its sides are checked, which is
    // why the abort table tries 3 x 4 as well as 4 x 3.
    zarn_dsv4_hc_post(ctx,
        x    ? x    : mk(ctx, ZARN_TYPE_F32, { 4096, 7 }),
        res  ? res  : mk(ctx, ZARN_TYPE_F32, { 4096, 4, 7 }),
        post ? post : mk(ctx, ZARN_TYPE_F32, { 4, 7 }),
        comb ? comb : mk(ctx, ZARN_TYPE_F32, { 4, 4, 7 }));
}

// Selective scan: d_state 128, head_dim 64, 32 heads, 5 tokens, 2 sequences, states for 4 sequences.
struct scan_args {
    // The members follow the constructor's argument order, which is also the order of the node's
    // sources: s lands in src[0], A in src[3], ids in src[6]. A member left null is replaced by a
    // valid tensor in scan_with.
    zarn_tensor * s = nullptr, * x = nullptr, * dt = nullptr, * A = nullptr, * B = nullptr, * C = nullptr, * ids = nullptr;
};

// The struct is taken by value, so tensors filled in here as defaults are not visible to the
// caller afterwards. A case that needs them reads the returned node's src array.
zarn_tensor * scan_with(zarn_context * ctx, scan_args a) {
    // s has room for 4 sequences while x, dt, B and C describe 2, and the 2 entries of ids link
    // the two counts. A has either 1 value per head, as here, or d_state = 128 values per head; 64
    // is rejected.
    return zarn_ssm_scan(ctx,
        a.s   ? a.s   : mk(ctx, ZARN_TYPE_F32, { 128, 64, 32, 4 }, "s"),
        a.x   ? a.x   : mk(ctx, ZARN_TYPE_F32, { 64, 32, 5, 2 }, "x"),
        a.dt  ? a.dt  : mk(ctx, ZARN_TYPE_F32, { 32, 5, 2 }, "dt"),
        a.A   ? a.A   : mk(ctx, ZARN_TYPE_F32, { 1, 32 }, "A"),
        a.B   ? a.B   : mk(ctx, ZARN_TYPE_F32, { 128, 1, 5, 2 }, "B"),
        a.C   ? a.C   : mk(ctx, ZARN_TYPE_F32, { 128, 1, 5, 2 }, "C"),
        a.ids ? a.ids : mk(ctx, ZARN_TYPE_I32, { 2 }, "ids"));
}

// Linear-attention inputs: S 64, H 32, 7 tokens; state for 2 sequences.
zarn_tensor * la(zarn_context * ctx, const char * name) { return mk(ctx, ZARN_TYPE_F32, { 64, 32, 7 }, name); }
// One sequence needs S * S * H = 64 * 64 * 32 = 131072 values, stored as one column, and the
// second size gives the number of sequences. The constructor compares the total element count,
// 262144 here, so a state that is short by 64 values per sequence is already refused.
zarn_tensor * la_state(zarn_context * ctx) { return mk(ctx, ZARN_TYPE_F32, { 64 * 64 * 32, 2 }, "state"); }

// Gated delta rule: S_v 128, H 16, 5 tokens, 1 sequence.
struct gdn_args {
    // Member order equals source order again, with the gate g in src[3] and the state in src[5].
    // The gate may have 1 value or S_v = 128 values per head and token, whereas beta must have
    // exactly 1.
    zarn_tensor * q = nullptr, * k = nullptr, * v = nullptr, * g = nullptr, * beta = nullptr, * state = nullptr;
    // Number of states the result has room for. It must be at least 1, and it is stored in the
    // node's first parameter slot.
    int64_t K = 1;
};

// An empty gdn_args gives a complete valid call, which is why the plain case can pass {} and the
// abort cases set a single member.
zarn_tensor * gdn_with(zarn_context * ctx, gdn_args a) {
    // The state is square, S_v x S_v = 128 x 128, for each of the 16 heads and the one sequence.
    // q, k, v, g and beta share the sizes 16, 5, 1 after their first, so a replacement for one of
    // them should keep those three unless they are the point of the case.
    return zarn_gated_delta_net(ctx,
        a.q     ? a.q     : mk(ctx, ZARN_TYPE_F32, { 128, 16, 5, 1 }, "q"),
        a.k     ? a.k     : mk(ctx, ZARN_TYPE_F32, { 128, 16, 5, 1 }, "k"),
        a.v     ? a.v     : mk(ctx, ZARN_TYPE_F32, { 128, 16, 5, 1 }, "v"),
        a.g     ? a.g     : mk(ctx, ZARN_TYPE_F32, { 1, 16, 5, 1 }, "g"),
        a.beta  ? a.beta  : mk(ctx, ZARN_TYPE_F32, { 1, 16, 5, 1 }, "beta"),
        a.state ? a.state : mk(ctx, ZARN_TYPE_F32, { 128, 128, 16, 1 }, "state"),
        a.K);
}

// A row whose elements are spaced apart: packed rows fail.
zarn_tensor * strided_elements(zarn_context * ctx, std::initializer_list<int64_t> ne) {
    // Starts from a normal tensor so that the sizes and the remaining strides stay as mk set them.
    zarn_tensor * t = mk(ctx, ZARN_TYPE_F32, ne);
    // For F32 the element stride goes from 4 to 8 bytes while nb[1] keeps its value. With 64
    // elements in a row, nb[1] is then 256 where 64 * 8 = 512 would be packed, so the tensor
    // misses both the nb[0] and the nb[1] condition of the scan. The abort table expects the nb[0]
    // text, which fixes that check as the earlier one; gapped tensors cover the nb[1] check.
    t->nb[0] *= 2;
    return t;
}

// One entry holds a description, a builder, the expected operation, type and four sizes, a flag,
// and pairs of parameter slot and expected value. The builder puts the expected sources into s in
// slot order and returns the node. The lambdas capture nothing, so a case builds all its tensors
// from the context it is given and shares none with its neighbours.
const node_case k_attn_cases[] = {
    { "grouped heads with an f16 mask: heads and positions change places",
      [](zarn_context * ctx, srcs_t & s) {
          // The tensors are kept in s before the call because the node must refer to these same
          // objects; calling fa_q(ctx) a second time would make a different tensor.
          s = { fa_q(ctx), fa_k(ctx), fa_v(ctx), fa_mask(ctx) };
          // The result takes its width from the values and then swaps the queries' middle sizes: q
          // is { 128, 7, 32, 1 }, the node is { 128, 32, 7, 1 }. The scale is compared as a stored
          // float in slot 0.
          return zarn_flash_attn_ext(ctx, s[0], s[1], s[2], s[3], 0.125f, 0.0f, 0.0f); },
      ZARN_OP_FLASH_ATTN_EXT, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, { { 0, f32(0.125f) } } },
    { "ALiBi and soft-capping are stored",
      [](zarn_context * ctx, srcs_t & s) {
          s = { fa_q(ctx), fa_k(ctx), fa_v(ctx), fa_mask(ctx) };
          // Three different non-zero numbers are used so that a swap between the slots shows up:
          // scale in 0, bias in 1, cap in 2. The bias of 8 is accepted because a mask is present.
          return zarn_flash_attn_ext(ctx, s[0], s[1], s[2], s[3], 1.0f, 8.0f, 30.0f); },
      ZARN_OP_FLASH_ATTN_EXT, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, { { 0, f32(1.0f) }, { 1, f32(8.0f) }, { 2, f32(30.0f) } } },
    { "no mask and no bias; values of another width",
      [](zarn_context * ctx, srcs_t & s) {
          // Only three sources are listed, as this call has no mask. The values are 64 wide
          // against 128 for queries and keys, which is allowed because the width of the values is
          // not part of the query-key product.
          s = { fa_q(ctx), fa_k(ctx), mk(ctx, ZARN_TYPE_F16, { 64, 256, 8, 1 }, "v") };
          // The first size of the result is 64, so it follows v and not q.
          return zarn_flash_attn_ext(ctx, s[0], s[1], s[2], nullptr, 0.5f, 0.0f, 0.0f); },
      ZARN_OP_FLASH_ATTN_EXT, ZARN_TYPE_F32, { 64, 32, 7, 1 }, false, { { 0, f32(0.5f) } } },
    { "mask padded to more rows than queries",
      [](zarn_context * ctx, srcs_t & s) {
          // The mask has 64 rows for 7 queries. The check asks for at least as many rows as
          // queries, so padding passes and the extra 57 rows leave the result's sizes unchanged.
          // Sizes not given to mk count as 1.
          s = { fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 64 }, "mask") };
          return zarn_flash_attn_ext(ctx, s[0], s[1], s[2], s[3], 1.0f, 0.0f, 0.0f); },
      ZARN_OP_FLASH_ATTN_EXT, ZARN_TYPE_F32, { 128, 32, 7, 1 }, false, { { 0, f32(1.0f) } } },
    { "mask broadcast over heads and sequences",
      [](zarn_context * ctx, srcs_t & s) {
          // Both broadcast rules are used together: 32 query heads % 4 mask heads = 0 and 2
          // sequences % 1 = 0. The mask also has 8 rows for 7 queries. Queries, keys and values
          // must each really have 2 sequences, since broadcasting applies to the mask alone.
          s = { mk(ctx, ZARN_TYPE_F32, { 128, 7, 32, 2 }), mk(ctx, ZARN_TYPE_F16, { 128, 256, 8, 2 }),
                mk(ctx, ZARN_TYPE_F16, { 128, 256, 8, 2 }), mk(ctx, ZARN_TYPE_F16, { 256, 8, 4, 1 }) };
          return zarn_flash_attn_ext(ctx, s[0], s[1], s[2], s[3], 1.0f, 0.0f, 0.0f); },
      ZARN_OP_FLASH_ATTN_EXT, ZARN_TYPE_F32, { 128, 32, 7, 2 }, false, { { 0, f32(1.0f) } } },
    { "indexer: one score per key position and query token",
      [](zarn_context * ctx, srcs_t & s) {
          // The key positions sit in the third size of k, with a single key head in the second.
          // The 64 query heads are matched by 64 weights per token, and neither the 128 nor the 64
          // survives in the result, which keeps 300 positions by 5 tokens.
          s = { mk(ctx, ZARN_TYPE_F32, { 128, 64, 5, 1 }), mk(ctx, ZARN_TYPE_F16, { 128, 1, 300, 1 }),
                mk(ctx, ZARN_TYPE_F32, { 64, 5, 1, 1 }), mk(ctx, ZARN_TYPE_F16, { 300, 5, 1, 1 }) };
          return zarn_lightning_indexer(ctx, s[0], s[1], s[2], s[3]); },
      ZARN_OP_LIGHTNING_INDEXER, ZARN_TYPE_F32, { 300, 5, 1, 1 }, false, {} },
    { "indexer mask shared by two sequences",
      [](zarn_context * ctx, srcs_t & s) {
          // Sequences are counted in the last size, so weights and mask keep a 1 in the third
          // size, and a 2 there would be refused. The mask has 1 sequence for 2, which passes as 2
          // % 1 = 0. The keys are F32 here and F16 in the case above; both are accepted.
          s = { mk(ctx, ZARN_TYPE_F32, { 128, 64, 5, 2 }), mk(ctx, ZARN_TYPE_F32, { 128, 1, 300, 2 }),
                mk(ctx, ZARN_TYPE_F32, { 64, 5, 1, 2 }), mk(ctx, ZARN_TYPE_F16, { 300, 5, 1, 1 }) };
          return zarn_lightning_indexer(ctx, s[0], s[1], s[2], s[3]); },
      ZARN_OP_LIGHTNING_INDEXER, ZARN_TYPE_F32, { 300, 5, 1, 2 }, false, {} },
    { "combination matrix from 24 mixes per token",
      [](zarn_context * ctx, srcs_t & s) {
          // 24 mixes per token give 4 streams, since 4 * 4 + 2 * 4 = 24. 15 would give 3 streams,
          // which is refused because the constructor takes exactly 4, and 20 lies between the two
          // and fits no whole number.
          s = { mk(ctx, ZARN_TYPE_F32, { 24, 7 }), mk(ctx, ZARN_TYPE_F32, { 3 }), mk(ctx, ZARN_TYPE_F32, { 24 }) };
          // The parameter slots do not follow the argument order: the iteration count comes first
          // in the call but is stored as an integer in slot 1, while the float after it goes to
          // slot 0.
          return zarn_dsv4_hc_comb(ctx, s[0], s[1], s[2], 20, 1e-6f); },
      ZARN_OP_DSV4_HC_COMB, ZARN_TYPE_F32, { 4, 4, 7, 1 }, false, { { 0, f32(1e-6f) }, { 1, 20 } } },
    { "pre-mix of 4 streams",
      [](zarn_context * ctx, srcs_t & s) {
          // With one weight per stream and token, the 4 streams are reduced to one row, so { 4096,
          // 4, 7 } becomes { 4096, 7 } and the token count moves up to the second size.
          s = { mk(ctx, ZARN_TYPE_F32, { 4096, 4, 7 }), mk(ctx, ZARN_TYPE_F32, { 4, 7 }) };
          return zarn_dsv4_hc_pre(ctx, s[0], s[1]); },
      ZARN_OP_DSV4_HC_PRE, ZARN_TYPE_F32, { 4096, 7, 1, 1 }, false, {} },
    { "post-mix back over 4 streams",
      [](zarn_context * ctx, srcs_t & s) {
          // The reverse step: a { 4096, 7 } layer output is spread over the streams again, and the
          // result has the sizes of the residual, { 4096, 4, 7 }. The order in s is output,
          // residual, post weights, combination.
          s = { mk(ctx, ZARN_TYPE_F32, { 4096, 7 }), mk(ctx, ZARN_TYPE_F32, { 4096, 4, 7 }),
                mk(ctx, ZARN_TYPE_F32, { 4, 7 }), mk(ctx, ZARN_TYPE_F32, { 4, 4, 7 }) };
          return zarn_dsv4_hc_post(ctx, s[0], s[1], s[2], s[3]); },
      ZARN_OP_DSV4_HC_POST, ZARN_TYPE_F32, { 4096, 4, 7, 1 }, false, {} },
};

// These entries work like those above. Several results here pack outputs and updated states into
// one tensor, so the expected size is a sum, worked out at the case concerned.
const node_case k_recurrent_cases[] = {
    { "causal convolution over 3 + 5 inputs",
      [](zarn_context * ctx, srcs_t & s) {
          // A kernel of 4 needs 4 - 1 = 3 earlier inputs in front of the new ones. The output
          // length is 8 - 4 + 1 = 5, and the channels move to the first size, giving { 1536, 5, 2
          // }.
          s = { mk(ctx, ZARN_TYPE_F32, { 3 + 5, 1536, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536 }) };
          return zarn_ssm_conv(ctx, s[0], s[1]); },
      ZARN_OP_SSM_CONV, ZARN_TYPE_F32, { 1536, 5, 2, 1 }, false, {} },
    { "causal convolution with no new token",
      [](zarn_context * ctx, srcs_t & s) {
          // Only the history is present: 3 - 4 + 1 = 0 outputs. An empty result is valid, so the
          // constructor's limit is n_t >= 0; the abort table goes one lower with 2 inputs, where 2
          // - 4 + 1 = -1.
          s = { mk(ctx, ZARN_TYPE_F32, { 3, 1536, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536 }) };
          return zarn_ssm_conv(ctx, s[0], s[1]); },
      ZARN_OP_SSM_CONV, ZARN_TYPE_F32, { 1536, 0, 2, 1 }, false, {} },
    { "selective scan: outputs, then 2 states of 128*64*32",
      [](zarn_context * ctx, srcs_t & s) {
          // All seven members are set here, although they equal the defaults, so that the case
          // holds the exact tensors the node's sources are expected to be.
          scan_args a;
          a.s = mk(ctx, ZARN_TYPE_F32, { 128, 64, 32, 4 });
          a.x = mk(ctx, ZARN_TYPE_F32, { 64, 32, 5, 2 });
          a.dt = mk(ctx, ZARN_TYPE_F32, { 32, 5, 2 });
          a.A = mk(ctx, ZARN_TYPE_F32, { 1, 32 });
          a.B = mk(ctx, ZARN_TYPE_F32, { 128, 1, 5, 2 });
          a.C = mk(ctx, ZARN_TYPE_F32, { 128, 1, 5, 2 });
          // Two ids for the 2 sequences of x. The ids must be I32 and their count must equal the
          // sequences in x, not the 4 that s has room for.
          a.ids = mk(ctx, ZARN_TYPE_I32, { 2 });
          s = { a.s, a.x, a.dt, a.A, a.B, a.C, a.ids };
          // The result is one flat row: the outputs take 64 * 32 * 5 * 2 = 20480 values and the
          // states 128 * 64 * 32 * 2 = 524288, together 544768. States are counted for the 2
          // sequences in use; counting all 4 in s would give 1069056.
          return scan_with(ctx, a); },
      ZARN_OP_SSM_SCAN, ZARN_TYPE_F32, { 544768, 1, 1, 1 }, false, {} },
    { "selective scan with a decay per state element",
      [](zarn_context * ctx, srcs_t & s) {
          scan_args a;
          // 128 decay values per head in place of 1. The result's size stays at 544768 because A
          // takes no part in the sum.
          a.A = mk(ctx, ZARN_TYPE_F32, { 128, 32 });
          zarn_tensor * t = scan_with(ctx, a);
          // The other six tensors are made inside scan_with, so the list of sources is read back
          // from the node.
          s.assign(t->src, t->src + 7);
          // Since s was copied from the node itself, this line is what ties the new A to its place
          // in slot 3.
          EXPECT_EQ(t->src[3], a.A);
          return t; },
      ZARN_OP_SSM_SCAN, ZARN_TYPE_F32, { 544768, 1, 1, 1 }, false, {} },
    { "wkv6: 7 output rows, then 2 states of 64 rows",
      [](zarn_context * ctx, srcs_t & s) {
          // tf has no token dimension, unlike the other inputs: it is one { 64, 32 } matrix used
          // for all 7 tokens. The state comes last, in slot 5.
          s = { la(ctx, "k"), la(ctx, "v"), la(ctx, "r"), mk(ctx, ZARN_TYPE_F32, { 64, 32 }, "tf"), la(ctx, "td"), la_state(ctx) };
          // Rows are S * H = 64 * 32 = 2048 wide. There are 7 rows of output, one per token,
          // followed by S * n_seqs = 64 * 2 = 128 rows of state, so 135 in total.
          return zarn_rwkv_wkv6(ctx, s[0], s[1], s[2], s[3], s[4], s[5]); },
      ZARN_OP_RWKV_WKV6, ZARN_TYPE_F32, { 2048, 135, 1, 1 }, false, {} },
    { "gated linear attention stores its scale",
      [](zarn_context * ctx, srcs_t & s) {
          // The gate g is a full input with the same { 64, 32, 7 } sizes as the others, and one of
          // 32 x 32 is refused. The state moves to slot 4, as there is one source fewer than in
          // wkv6.
          s = { la(ctx, "k"), la(ctx, "v"), la(ctx, "q"), la(ctx, "g"), la_state(ctx) };
          // The sizes are built as for wkv6, 7 + 128 = 135 rows; the scale is the one extra value
          // that the node has to store.
          return zarn_gated_linear_attn(ctx, s[0], s[1], s[2], s[3], s[4], 0.125f); },
      ZARN_OP_GATED_LINEAR_ATTN, ZARN_TYPE_F32, { 2048, 135, 1, 1 }, false, { { 0, f32(0.125f) } } },
    { "wkv7 with seven sources",
      [](zarn_context * ctx, srcs_t & s) {
          // Six inputs of equal sizes are easy to swap without any size check noticing, so the
          // order of s matters here: r, w, k, v, a, b, then the state in slot 6.
          s = { la(ctx, "r"), la(ctx, "w"), la(ctx, "k"), la(ctx, "v"), la(ctx, "a"), la(ctx, "b"), la_state(ctx) };
          return zarn_rwkv_wkv7(ctx, s[0], s[1], s[2], s[3], s[4], s[5], s[6]); },
      ZARN_OP_RWKV_WKV7, ZARN_TYPE_F32, { 2048, 135, 1, 1 }, false, {} },
    { "gated delta rule with a scalar gate and one state",
      [](zarn_context * ctx, srcs_t & s) {
          zarn_tensor * t = gdn_with(ctx, {});
          // The sources were created by gdn_with, so they are collected from the node: q, k, v, g,
          // beta and state in slots 0 to 5.
          s.assign(t->src, t->src + 6);
          // The width is S_v * H = 128 * 16 = 2048. The rows are 5 tokens * 1 sequence plus K *
          // S_v = 1 * 128 of state, which makes 133, and slot 0 stores K = 1.
          return t; },
      ZARN_OP_GATED_DELTA_NET, ZARN_TYPE_F32, { 2048, 133, 1, 1 }, false, { { 0, 1 } } },
    { "gated delta rule with a per-channel gate and two states",
      [](zarn_context * ctx, srcs_t & s) {
          gdn_args a;
          // 128 gate values per head and token, the second of the two accepted widths. The wider
          // gate does not change the result's sizes; only K does in this case.
          a.g = mk(ctx, ZARN_TYPE_F32, { 128, 16, 5, 1 });
          // A second state adds another 128 rows: 5 + 2 * 128 = 261. Using 2 also shows that the
          // stored parameter follows the argument and is not a fixed 1.
          a.K = 2;
          zarn_tensor * t = gdn_with(ctx, a);
          s.assign(t->src, t->src + 6);
          // Needed because s is a copy of the node's own sources; it shows that the wide gate, and
          // not the default one, reached slot 3.
          EXPECT_EQ(t->src[3], a.g);
          return t; },
      ZARN_OP_GATED_DELTA_NET, ZARN_TYPE_F32, { 2048, 261, 1, 1 }, false, { { 0, 2 } } },
    { "triangular solve takes b's sizes",
      [](zarn_context * ctx, srcs_t & s) {
          // The triangle is 4 x 4, and b has 4 rows of 3 values, meaning 3 right-hand sides solved
          // together. The second sizes of the two must agree, as must both batch sizes.
          s = { mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }) };
          // The flags are left, lower and unit diagonal, in that order. This combination, true,
          // true, false, is the one the constructor accepts; the abort table flips each flag in
          // turn and expects the same combined condition.
          return zarn_solve_tri(ctx, s[0], s[1], true, true, false); },
      ZARN_OP_SOLVE_TRI, ZARN_TYPE_F32, { 3, 4, 1, 1 }, false, {} },
};

// An entry pairs a bad call with the text of the check that should stop it. The texts use the
// constructor's own variable names, such as hc_mix_dim or n_seq_tokens, so renaming one there
// means changing it here. A bad input should fail the named check and no earlier one. For example,
// the case for values of one sequence gives the keys two, because otherwise the comparison of q
// and k would stop the call first.
const abort_case k_abort_cases[] = {
    { "32 query heads over 6 key heads",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), mk(ctx, ZARN_TYPE_F16, { 128, 256, 6, 1 }), mk(ctx, ZARN_TYPE_F16, { 128, 256, 6, 1 }), nullptr, 1.0f, 0.0f, 0.0f); },
      "zarn_can_mul_mat(k, q)" },
    { "keys of one sequence for two",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 128, 7, 32, 2 }), fa_k(ctx), fa_v(ctx), nullptr, 1.0f, 0.0f, 0.0f); },
      "q->ne[3] == k->ne[3]" },
    { "values of one sequence for two",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, mk(ctx, ZARN_TYPE_F32, { 128, 7, 32, 2 }), mk(ctx, ZARN_TYPE_F16, { 128, 256, 8, 2 }), fa_v(ctx), nullptr, 1.0f, 0.0f, 0.0f); },
      "q->ne[3] == v->ne[3]" },
    { "f32 attention mask",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F32, { 256, 7 }), 1.0f, 0.0f, 0.0f); },
      "mask->type == ZARN_TYPE_F16" },
    { "gapped attention mask",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), gapped(ctx, ZARN_TYPE_F16, { 256, 7 }), 1.0f, 0.0f, 0.0f); },
      "zarn_is_contiguous(mask)" },
    { "mask without heads stops before the broadcast divides by zero",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 7, 0, 1 }), 1.0f, 0.0f, 0.0f); },
      "mask->ne[2] > 0 && mask->ne[3] > 0" },
    { "mask without sequences stops before the broadcast divides by zero",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 7, 1, 0 }), 1.0f, 0.0f, 0.0f); },
      "mask->ne[2] > 0 && mask->ne[3] > 0" },
    { "mask heads that do not divide the query heads",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 7, 3 }), 1.0f, 0.0f, 0.0f); },
      "q->ne[2] % mask->ne[2] == 0" },
    { "mask of two sequences for one",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 7, 1, 2 }), 1.0f, 0.0f, 0.0f); },
      "q->ne[3] % mask->ne[3] == 0" },
    { "mask over 255 of 256 keys would be read past its rows",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 255, 7 }), 1.0f, 0.0f, 0.0f); },
      "mask->ne[0] >= k->ne[1]" },
    { "mask of 6 rows for 7 queries would be read past its end",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), mk(ctx, ZARN_TYPE_F16, { 256, 6 }), 1.0f, 0.0f, 0.0f); },
      "mask->ne[1] >= q->ne[1]" },
    { "ALiBi without a mask",
      [](zarn_context * ctx) { zarn_flash_attn_ext(ctx, fa_q(ctx), fa_k(ctx), fa_v(ctx), nullptr, 1.0f, 8.0f, 0.0f); },
      "mask" },
    { "precision of a softmax node",
      [](zarn_context * ctx) { zarn_flash_attn_ext_set_prec(zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 8 })), ZARN_PREC_F32); },
      "a->op == ZARN_OP_FLASH_ATTN_EXT" },
    { "precision read from a softmax node",
      [](zarn_context * ctx) { zarn_flash_attn_ext_get_prec(zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 8 }))); },
      "a->op == ZARN_OP_FLASH_ATTN_EXT" },
    { "sinks on a softmax node",
      [](zarn_context * ctx) { zarn_flash_attn_ext_add_sinks(zarn_soft_max(ctx, mk(ctx, ZARN_TYPE_F32, { 8 })), mk(ctx, ZARN_TYPE_F32, { 32 })); },
      "a->op == ZARN_OP_FLASH_ATTN_EXT" },
    { "sinks added twice",
      [](zarn_context * ctx) {
          // The node has to be kept in a variable, since both calls must act on the same one.
          zarn_tensor * t = fa_node(ctx);
          // This first call is valid: 32 F32 values for 32 query heads. It fills slot 4.
          zarn_flash_attn_ext_add_sinks(t, mk(ctx, ZARN_TYPE_F32, { 32 }));
          // The same kind of tensor again, so size and type are correct and the occupied slot is
          // the only reason to stop. Replacing sinks takes a clearing call with null in between.
          zarn_flash_attn_ext_add_sinks(t, mk(ctx, ZARN_TYPE_F32, { 32 })); },
      "a->src[4] == NULL" },
    { "8 sinks for 32 query heads",
      [](zarn_context * ctx) { zarn_flash_attn_ext_add_sinks(fa_node(ctx), mk(ctx, ZARN_TYPE_F32, { 8 })); },
      "a->src[0]->ne[2] == sinks->ne[0]" },
    { "f16 sinks",
      [](zarn_context * ctx) { zarn_flash_attn_ext_add_sinks(fa_node(ctx), mk(ctx, ZARN_TYPE_F16, { 32 })); },
      "sinks->type == ZARN_TYPE_F32" },
    { "f16 indexer queries",
      [](zarn_context * ctx) { indexer_with(ctx, mk(ctx, ZARN_TYPE_F16, { 128, 64, 5, 1 }), nullptr, nullptr, nullptr); },
      "q->type == ZARN_TYPE_F32" },
    { "f16 indexer weights",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 64, 5, 1, 1 }), nullptr); },
      "weights->type == ZARN_TYPE_F32" },
    { "f32 indexer mask",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 300, 5, 1, 1 })); },
      "mask->type == ZARN_TYPE_F16" },
    { "queries and keys of other widths",
      [](zarn_context * ctx) { indexer_with(ctx, mk(ctx, ZARN_TYPE_F32, { 64, 64, 5, 1 }), nullptr, nullptr, nullptr); },
      "q->ne[0] == k->ne[0]" },
    { "mask over 299 of 300 keys",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 299, 5, 1, 1 })); },
      "mask->ne[0] == k->ne[2]" },
    { "weights for 32 of 64 index heads",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 32, 5, 1, 1 }), nullptr); },
      "q->ne[1] == weights->ne[0]" },
    { "keys with two heads",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 128, 2, 300, 1 }), nullptr, nullptr); },
      "k->ne[1] == 1" },
    { "mask for 4 of 5 tokens",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 300, 4, 1, 1 })); },
      "mask->ne[1] == q->ne[2]" },
    { "weights for 4 of 5 tokens",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 64, 4, 1, 1 }), nullptr); },
      "q->ne[2] == weights->ne[1]" },
    { "weights with a third dimension",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 64, 5, 2, 1 }), nullptr); },
      "weights->ne[2] == 1" },
    { "mask with a third dimension",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 300, 5, 2, 1 })); },
      "mask->ne[2] == 1" },
    { "keys of two sequences for one",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 128, 1, 300, 2 }), nullptr, nullptr); },
      "q->ne[3] == k->ne[3]" },
    { "weights of one sequence for two",
      [](zarn_context * ctx) { indexer_with(ctx, mk(ctx, ZARN_TYPE_F32, { 128, 64, 5, 2 }), mk(ctx, ZARN_TYPE_F16, { 128, 1, 300, 2 }), nullptr, nullptr); },
      "k->ne[3] == weights->ne[3]" },
    { "indexer mask without sequences stops before the broadcast divides by zero",
      [](zarn_context * ctx) { indexer_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 300, 5, 1, 0 })); },
      "mask->ne[3] > 0" },
    { "mask sequences that do not divide",
      [](zarn_context * ctx) {
          // Queries, keys and weights all get 2 sequences so that the equality checks between them
          // hold. The mask's 3 are then the only mismatch, as 2 % 3 = 2. Three is also above zero,
          // so the guard before the remainder passes.
          indexer_with(ctx, mk(ctx, ZARN_TYPE_F32, { 128, 64, 5, 2 }), mk(ctx, ZARN_TYPE_F16, { 128, 1, 300, 2 }),
                       mk(ctx, ZARN_TYPE_F32, { 64, 5, 1, 2 }), mk(ctx, ZARN_TYPE_F16, { 300, 5, 1, 3 })); },
      "weights->ne[3] % mask->ne[3] == 0" },
    { "f16 mixes",
      [](zarn_context * ctx) { hc_comb_with(ctx, mk(ctx, ZARN_TYPE_F16, { 24, 7 }), nullptr, nullptr); },
      "mixes->type == ZARN_TYPE_F32" },
    { "f16 scale",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 3 }), nullptr); },
      "scale->type == ZARN_TYPE_F32" },
    { "f16 base",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 24 })); },
      "base->type == ZARN_TYPE_F32" },
    { "no Sinkhorn iteration",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, nullptr, nullptr, 0); },
      "n_iter > 0" },
    { "20 mixes fit no stream count",
      [](zarn_context * ctx) { hc_comb_with(ctx, mk(ctx, ZARN_TYPE_F32, { 20, 7 }), nullptr, mk(ctx, ZARN_TYPE_F32, { 20 })); },
      "hc > 0" },
    { "15 mixes are 3 streams",
      [](zarn_context * ctx) { hc_comb_with(ctx, mk(ctx, ZARN_TYPE_F32, { 15, 7 }), nullptr, mk(ctx, ZARN_TYPE_F32, { 15 })); },
      "hc == 4" },
    { "mixes with a third dimension",
      [](zarn_context * ctx) { hc_comb_with(ctx, mk(ctx, ZARN_TYPE_F32, { 24, 7, 2 }), nullptr, nullptr); },
      "mixes->ne[2] == 1" },
    { "mixes with a fourth dimension",
      [](zarn_context * ctx) { hc_comb_with(ctx, mk(ctx, ZARN_TYPE_F32, { 24, 7, 1, 2 }), nullptr, nullptr); },
      "mixes->ne[3] == 1" },
    { "two scale factors",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 2 }), nullptr); },
      "scale->ne[0] >= 3" },
    { "scale as a matrix",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 3, 2 }), nullptr); },
      "scale->ne[1] == 1" },
    { "23 biases for 24 mixes",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 23 })); },
      "base->ne[0] == hc_mix_dim" },
    { "base as a matrix",
      [](zarn_context * ctx) { hc_comb_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 24, 2 })); },
      "base->ne[1] == 1" },
    { "f16 streams",
      [](zarn_context * ctx) { hc_pre_with(ctx, mk(ctx, ZARN_TYPE_F16, { 4096, 4, 7 }), nullptr); },
      "x->type == ZARN_TYPE_F32" },
    { "f16 pre weights",
      [](zarn_context * ctx) { hc_pre_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 4, 7 })); },
      "weights->type == ZARN_TYPE_F32" },
    { "no streams",
      [](zarn_context * ctx) { hc_pre_with(ctx, mk(ctx, ZARN_TYPE_F32, { 4096, 0, 7 }), nullptr); },
      "hc > 0" },
    { "streams with a fourth dimension",
      [](zarn_context * ctx) { hc_pre_with(ctx, mk(ctx, ZARN_TYPE_F32, { 4096, 4, 7, 2 }), nullptr); },
      "x->ne[3] == 1" },
    { "3 weights for 4 streams",
      [](zarn_context * ctx) { hc_pre_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 3, 7 })); },
      "weights->ne[0] == hc" },
    { "weights for 6 of 7 tokens",
      [](zarn_context * ctx) { hc_pre_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 6 })); },
      "weights->ne[1] == n_tokens" },
    { "pre weights with a third dimension",
      [](zarn_context * ctx) { hc_pre_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 7, 2 })); },
      "weights->ne[2] == 1" },
    { "pre weights with a fourth dimension",
      [](zarn_context * ctx) { hc_pre_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 7, 1, 2 })); },
      "weights->ne[3] == 1" },
    { "f16 layer output",
      [](zarn_context * ctx) { hc_post_with(ctx, mk(ctx, ZARN_TYPE_F16, { 4096, 7 }), nullptr, nullptr, nullptr); },
      "x->type == ZARN_TYPE_F32" },
    { "f16 residual",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F16, { 4096, 4, 7 }), nullptr, nullptr); },
      "residual->type == ZARN_TYPE_F32" },
    { "f16 post weights",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 4, 7 }), nullptr); },
      "post->type == ZARN_TYPE_F32" },
    { "f16 combination",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F16, { 4, 4, 7 })); },
      "comb->type == ZARN_TYPE_F32" },
    { "residual without streams",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 4096, 0, 7 }), nullptr, nullptr); },
      "hc > 0" },
    { "layer output with a third dimension",
      [](zarn_context * ctx) { hc_post_with(ctx, mk(ctx, ZARN_TYPE_F32, { 4096, 7, 2 }), nullptr, nullptr, nullptr); },
      "x->ne[2] == 1" },
    { "residual of another width",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 2048, 4, 7 }), nullptr, nullptr); },
      "residual->ne[0] == n_embd" },
    { "residual for 6 of 7 tokens",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, mk(ctx, ZARN_TYPE_F32, { 4096, 4, 6 }), nullptr, nullptr); },
      "residual->ne[2] == n_tokens" },
    { "3 post weights for 4 streams",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 3, 7 }), nullptr); },
      "post->ne[0] == hc" },
    { "post weights for 6 of 7 tokens",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 6 }), nullptr); },
      "post->ne[1] == n_tokens" },
    { "combination of 3 x 4",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 3, 4, 7 })); },
      "comb->ne[0] == hc" },
    { "combination of 4 x 3",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 3, 7 })); },
      "comb->ne[1] == hc" },
    { "combination for 6 of 7 tokens",
      [](zarn_context * ctx) { hc_post_with(ctx, nullptr, nullptr, nullptr, mk(ctx, ZARN_TYPE_F32, { 4, 4, 6 })); },
      "comb->ne[2] == n_tokens" },
    { "convolution input with a fourth dimension",
      [](zarn_context * ctx) { zarn_ssm_conv(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 1536, 2, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536 })); },
      "zarn_is_3d(sx)" },
    { "convolution weights with a third dimension",
      [](zarn_context * ctx) { zarn_ssm_conv(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 1536, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536, 2 })); },
      "zarn_is_matrix(c)" },
    { "convolution over other channels",
      [](zarn_context * ctx) { zarn_ssm_conv(ctx, mk(ctx, ZARN_TYPE_F32, { 8, 768, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536 })); },
      "sx->ne[1] == d_inner" },
    { "convolution input shorter than the kernel history",
      [](zarn_context * ctx) { zarn_ssm_conv(ctx, mk(ctx, ZARN_TYPE_F32, { 2, 1536, 2 }), mk(ctx, ZARN_TYPE_F32, { 4, 1536 })); },
      "n_t >= 0" },
    { "gapped scan states",
      [](zarn_context * ctx) { scan_args a; a.s = gapped(ctx, ZARN_TYPE_F32, { 128, 64, 32, 4 }); scan_with(ctx, a); },
      "zarn_is_contiguous(s)" },
    { "gapped time steps",
      [](zarn_context * ctx) { scan_args a; a.dt = gapped(ctx, ZARN_TYPE_F32, { 32, 5, 2 }); scan_with(ctx, a); },
      "zarn_is_contiguous(dt)" },
    { "gapped decay",
      [](zarn_context * ctx) { scan_args a; a.A = gapped(ctx, ZARN_TYPE_F32, { 1, 32 }); scan_with(ctx, a); },
      "zarn_is_contiguous(A)" },
    { "scan input with strided elements",
      [](zarn_context * ctx) { scan_args a; a.x = strided_elements(ctx, { 64, 32, 5, 2 }); scan_with(ctx, a); },
      "x->nb[0] == zarn_type_size(x->type)" },
    { "B with strided elements",
      [](zarn_context * ctx) { scan_args a; a.B = strided_elements(ctx, { 128, 1, 5, 2 }); scan_with(ctx, a); },
      "B->nb[0] == zarn_type_size(B->type)" },
    { "scan input with gapped rows",
      [](zarn_context * ctx) { scan_args a; a.x = gapped(ctx, ZARN_TYPE_F32, { 64, 32, 5, 2 }); scan_with(ctx, a); },
      "x->nb[1] == x->ne[0]*x->nb[0]" },
    { "C with gapped rows",
      [](zarn_context * ctx) { scan_args a; a.C = gapped(ctx, ZARN_TYPE_F32, { 128, 1, 5, 2 }); scan_with(ctx, a); },
      "C->nb[1] == C->ne[0]*C->nb[0]" },
    { "B and C of two shapes",
      [](zarn_context * ctx) { scan_args a; a.C = mk(ctx, ZARN_TYPE_F32, { 128, 2, 5, 2 }); scan_with(ctx, a); },
      "zarn_are_same_shape(B, C)" },
    { "f32 sequence ids",
      [](zarn_context * ctx) { scan_args a; a.ids = mk(ctx, ZARN_TYPE_F32, { 2 }); scan_with(ctx, a); },
      "ids->type == ZARN_TYPE_I32" },
    { "time steps for 16 of 32 heads",
      [](zarn_context * ctx) { scan_args a; a.dt = mk(ctx, ZARN_TYPE_F32, { 16, 5, 2 }); scan_with(ctx, a); },
      "dt->ne[0] == n_head" },
    { "time steps for 4 of 5 tokens",
      [](zarn_context * ctx) { scan_args a; a.dt = mk(ctx, ZARN_TYPE_F32, { 32, 4, 2 }); scan_with(ctx, a); },
      "dt->ne[1] == n_seq_tokens" },
    { "states of another head size",
      [](zarn_context * ctx) { scan_args a; a.s = mk(ctx, ZARN_TYPE_F32, { 128, 32, 32, 4 }); scan_with(ctx, a); },
      "s->ne[1] == head_dim" },
    { "B of another state size",
      [](zarn_context * ctx) {
          // B and C are changed together because they are also compared with each other; changing
          // B alone would stop at the same-shape check before its 64 is compared with d_state =
          // 128.
          scan_args a; a.B = mk(ctx, ZARN_TYPE_F32, { 64, 1, 5, 2 }); a.C = mk(ctx, ZARN_TYPE_F32, { 64, 1, 5, 2 }); scan_with(ctx, a); },
      "B->ne[0] == d_state" },
    { "ids for 3 of 2 sequences",
      [](zarn_context * ctx) { scan_args a; a.ids = mk(ctx, ZARN_TYPE_I32, { 3 }); scan_with(ctx, a); },
      "ids->ne[0] == n_seqs" },
    { "decay for 16 of 32 heads",
      [](zarn_context * ctx) { scan_args a; a.A = mk(ctx, ZARN_TYPE_F32, { 1, 16 }); scan_with(ctx, a); },
      "A->ne[1] == n_head" },
    { "decay with a third dimension",
      [](zarn_context * ctx) { scan_args a; a.A = mk(ctx, ZARN_TYPE_F32, { 1, 32, 2 }); scan_with(ctx, a); },
      "zarn_is_matrix(A)" },
    { "decay of 64 values per head for 128 states",
      [](zarn_context * ctx) { scan_args a; a.A = mk(ctx, ZARN_TYPE_F32, { 64, 32 }); scan_with(ctx, a); },
      "A->ne[0] == d_state" },
    { "gapped wkv6 decay input",
      [](zarn_context * ctx) { zarn_rwkv_wkv6(ctx, la(ctx, "k"), la(ctx, "v"), la(ctx, "r"), gapped(ctx, ZARN_TYPE_F32, { 64, 32 }), la(ctx, "td"), la_state(ctx)); },
      "zarn_is_contiguous(tf)" },
    { "wkv6 values for 6 of 7 tokens",
      [](zarn_context * ctx) { zarn_rwkv_wkv6(ctx, la(ctx, "k"), mk(ctx, ZARN_TYPE_F32, { 64, 32, 6 }), la(ctx, "r"), la(ctx, "tf"), la(ctx, "td"), la_state(ctx)); },
      "v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens" },
    { "wkv6 decay of 16 heads",
      [](zarn_context * ctx) { zarn_rwkv_wkv6(ctx, la(ctx, "k"), la(ctx, "v"), la(ctx, "r"), la(ctx, "tf"), mk(ctx, ZARN_TYPE_F32, { 64, 16, 7 }), la_state(ctx)); },
      "td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens" },
    { "wkv6 state one row short",
      [](zarn_context * ctx) { zarn_rwkv_wkv6(ctx, la(ctx, "k"), la(ctx, "v"), la(ctx, "r"), la(ctx, "tf"), la(ctx, "td"), mk(ctx, ZARN_TYPE_F32, { 64 * 64 * 32 - 64, 2 })); },
      "zarn_nelements(state) == S * S * H * n_seqs" },
    { "gated linear attention with a gate of another size",
      [](zarn_context * ctx) { zarn_gated_linear_attn(ctx, la(ctx, "k"), la(ctx, "v"), la(ctx, "q"), mk(ctx, ZARN_TYPE_F32, { 32, 32, 7 }), la_state(ctx), 1.0f); },
      "g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens" },
    { "gapped gated-attention state",
      [](zarn_context * ctx) { zarn_gated_linear_attn(ctx, la(ctx, "k"), la(ctx, "v"), la(ctx, "q"), la(ctx, "g"), gapped(ctx, ZARN_TYPE_F32, { 64 * 64 * 32, 2 }), 1.0f); },
      "zarn_is_contiguous(state)" },
    { "gapped wkv7 receptance",
      [](zarn_context * ctx) { zarn_rwkv_wkv7(ctx, gapped(ctx, ZARN_TYPE_F32, { 64, 32, 7 }), la(ctx, "w"), la(ctx, "k"), la(ctx, "v"), la(ctx, "a"), la(ctx, "b"), la_state(ctx)); },
      "zarn_is_contiguous(r)" },
    { "wkv7 b of another size",
      [](zarn_context * ctx) { zarn_rwkv_wkv7(ctx, la(ctx, "r"), la(ctx, "w"), la(ctx, "k"), la(ctx, "v"), la(ctx, "a"), mk(ctx, ZARN_TYPE_F32, { 64, 32, 8 }), la_state(ctx)); },
      "b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens" },
    { "wkv7 state of the wrong element count",
      [](zarn_context * ctx) { zarn_rwkv_wkv7(ctx, la(ctx, "r"), la(ctx, "w"), la(ctx, "k"), la(ctx, "v"), la(ctx, "a"), la(ctx, "b"), mk(ctx, ZARN_TYPE_F32, { 64 * 64 * 16, 2 })); },
      "zarn_nelements(state) == S * S * H * n_seqs" },
    { "delta-rule queries with strided elements",
      [](zarn_context * ctx) { gdn_args a; a.q = strided_elements(ctx, { 128, 16, 5, 1 }); gdn_with(ctx, a); },
      "zarn_is_contiguous_rows(q)" },
    { "gapped delta-rule gate",
      [](zarn_context * ctx) { gdn_args a; a.g = gapped(ctx, ZARN_TYPE_F32, { 1, 16, 5, 1 }); gdn_with(ctx, a); },
      "zarn_is_contiguous(g)" },
    { "f16 delta-rule keys",
      [](zarn_context * ctx) { gdn_args a; a.k = mk(ctx, ZARN_TYPE_F16, { 128, 16, 5, 1 }); gdn_with(ctx, a); },
      "k->type == ZARN_TYPE_F32" },
    { "f16 delta-rule state",
      [](zarn_context * ctx) { gdn_args a; a.state = mk(ctx, ZARN_TYPE_F16, { 128, 128, 16, 1 }); gdn_with(ctx, a); },
      "state->type == ZARN_TYPE_F32" },
    { "gate of 2 values per token",
      [](zarn_context * ctx) { gdn_args a; a.g = mk(ctx, ZARN_TYPE_F32, { 2, 16, 5, 1 }); gdn_with(ctx, a); },
      "g->ne[0] == 1 || g->ne[0] == S_v" },
    { "beta of 2 values per token",
      [](zarn_context * ctx) { gdn_args a; a.beta = mk(ctx, ZARN_TYPE_F32, { 2, 16, 5, 1 }); gdn_with(ctx, a); },
      "beta->ne[0] == 1" },
    { "state rows of another size",
      [](zarn_context * ctx) { gdn_args a; a.state = mk(ctx, ZARN_TYPE_F32, { 128, 64, 16, 1 }); gdn_with(ctx, a); },
      "state->ne[1] == S_v" },
    { "state for 8 of 16 heads",
      [](zarn_context * ctx) { gdn_args a; a.state = mk(ctx, ZARN_TYPE_F32, { 128, 128, 8, 1 }); gdn_with(ctx, a); },
      "state->ne[2] == H" },
    { "state for 2 of 1 sequences",
      [](zarn_context * ctx) { gdn_args a; a.state = mk(ctx, ZARN_TYPE_F32, { 128, 128, 16, 2 }); gdn_with(ctx, a); },
      "state->ne[3] == n_seqs" },
    { "no state kept",
      [](zarn_context * ctx) { gdn_args a; a.K = 0; gdn_with(ctx, a); },
      "K >= 1" },
    { "f16 triangle",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F16, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), true, true, false); },
      "a->type == ZARN_TYPE_F32" },
    { "f16 right-hand side",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F16, { 3, 4 }), true, true, false); },
      "b->type == ZARN_TYPE_F32" },
    { "a triangle that is not square",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 3 }), mk(ctx, ZARN_TYPE_F32, { 3, 3 }), true, true, false); },
      "a->ne[0] == a->ne[1]" },
    { "right-hand side of 5 rows for 4",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 5 }), true, true, false); },
      "a->ne[1] == b->ne[1]" },
    { "batches of two sizes",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4, 2 }), mk(ctx, ZARN_TYPE_F32, { 3, 4, 3 }), true, true, false); },
      "a->ne[2] == b->ne[2]" },
    { "outer batches of two sizes",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4, 1, 2 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), true, true, false); },
      "a->ne[3] == b->ne[3]" },
    { "gapped triangle",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, gapped(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), true, true, false); },
      "zarn_is_contiguous(a)" },
    { "gapped right-hand side",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), gapped(ctx, ZARN_TYPE_F32, { 3, 4 }), true, true, false); },
      "zarn_is_contiguous(b)" },
    { "upper triangle",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), true, false, false); },
      "lower && left && !uni" },
    { "right-side solve",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), false, true, false); },
      "lower && left && !uni" },
    { "unit diagonal",
      [](zarn_context * ctx) { zarn_solve_tri(ctx, mk(ctx, ZARN_TYPE_F32, { 4, 4 }), mk(ctx, ZARN_TYPE_F32, { 3, 4 }), true, true, true); },
      "lower && left && !uni" },
};

} // namespace

TEST(ops_attn, attention_and_hyper_connection_nodes) {
    // New attention, indexer or hyper-connection cases need nothing more than a table entry.
    for (const node_case & c : k_attn_cases) check_node_case(c);
}

TEST(ops_attn, recurrent_and_solve_nodes) {
    for (const node_case & c : k_recurrent_cases) check_node_case(c);
}

TEST(ops_attn, failed_checks_stop_with_their_condition) {
    // These calls are meant to stop the program, so they go through check_abort_case and not
    // through the node check, which needs a finished node.
    for (const abort_case & c : k_abort_cases) check_abort_case(c);
}

// Follows a single node through its settings after construction. The steps build on each other:
// the default must be read before a precision is set, and the sinks must be added before clearing
// them can show an effect.
TEST(ops_attn, precision_and_sinks_of_an_attention_node) {
    ops_ctx h;
    zarn_tensor * t = fa_node(h.ctx);
    // A new node reports the default precision although the constructor has no argument for it.
    EXPECT_EQ(zarn_flash_attn_ext_get_prec(t), ZARN_PREC_DEFAULT);
    zarn_flash_attn_ext_set_prec(t, ZARN_PREC_F32);
    EXPECT_EQ(zarn_flash_attn_ext_get_prec(t), ZARN_PREC_F32);
    // Precision is kept in slot 3, right after scale, bias and cap in slots 0 to 2. The raw number
    // is compared too, so a renumbered ZARN_PREC_F32 fails here even though the getter and setter
    // would still agree with each other.
    EXPECT_EQ(t->op_params[3], 10);

    // One value per query head, 32 and not the 8 of the keys.
    zarn_tensor * sinks = mk(h.ctx, ZARN_TYPE_F32, { 32 }, "sinks");
    // Sinks become source 4, behind queries, keys, values and mask. The node is changed in place
    // and nothing is returned to reassign.
    zarn_flash_attn_ext_add_sinks(t, sinks);
    EXPECT_EQ(t->src[4], sinks);
    // Null empties the slot. This call succeeds with the slot occupied, so the rule against adding
    // twice applies to real tensors and not to clearing.
    zarn_flash_attn_ext_add_sinks(t, nullptr);
    EXPECT_EQ(t->src[4], nullptr);

    // clearing checks nothing, not even the operation
    zarn_tensor * other = zarn_soft_max(h.ctx, mk(h.ctx, ZARN_TYPE_F32, { 8 }));
    // The slot is filled by hand because the normal call would refuse a softmax node. Without
    // this, the slot might be empty from the start and the final comparison would show nothing.
    other->src[4] = sinks;
    // No stop is expected here, in contrast to the abort case that passes real sinks to a softmax
    // node: a null returns before the operation is looked at.
    zarn_flash_attn_ext_add_sinks(other, nullptr);
    EXPECT_EQ(other->src[4], nullptr);
}

// Unlike the abort table, the expected text is a fixed message and not a condition on the inputs,
// so the comparison is written out here.
TEST(ops_attn, attention_gradient_is_a_fixed_stop) {
    ops_ctx h;
    // The lambda runs the call that stops, and the line it leaves behind is returned for
    // inspection. It captures by reference because it uses the context of the surrounding test.
    const std::string line = abort_line([&] {
        // The inputs are the same valid queries, keys and values used for the forward node, so the
        // stop cannot be put down to a bad size among them.
        zarn_flash_attn_back(h.ctx, fa_q(h.ctx), fa_k(h.ctx), fa_v(h.ctx), fa_q(h.ctx), true);
    });
    // The message text is compared without the rest of the line, and the full line is printed if
    // the two differ. Once this constructor builds a node, this test has to be replaced by a node
    // case.
    EXPECT_EQ(assertion_text(line), "TODO: adapt to zarn_flash_attn_ext() changes") << line;
}
