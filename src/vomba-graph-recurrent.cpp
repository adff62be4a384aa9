// Feeds recurrent state into a compute graph and carries it out again to the next micro-batch. A
// builder creates an input holding the copy indices and hands it to the graph result; set_input
// fills the indices before a run, and can_reuse points the input at the new memory context and
// checks that the built graph still fits it. build_rs gathers the rows those indices name, and the
// scan and convolution blocks write the updated rows back at the context's head. They either let
// one operator write straight into the store or compute first and add a copy node. Head, range
// size and zeroed row are fixed in the nodes at build time, so reuse depends on them being
// unchanged.
#define ZARN_FILE "src/vomba-graph-recurrent"
// The graph inputs and blocks over recurrent state: the copy indices of a micro-batch's cells, the
// hybrid input that pairs them with a KV cache's, and the state gather of recurrent layers.

#include "vomba-graph.h"

#include "vomba-impl.h"
#include "vomba-kv-cache.h"
#include "vomba-memory-hybrid.h"
#include "vomba-memory-recurrent.h"

//
// inputs
//

llm_graph_input_rs::llm_graph_input_rs(const vomba_memory_recurrent_context * mctx) :
    head(mctx->get_head()), rs_z(mctx->get_rs_z()), mctx(mctx) {}

// A tensor the graph does not use (a hybrid without layers of that kind) has no buffer to fill.
static bool recurrent_is_allocated(const zarn_tensor * t) {
    return t != nullptr && t->buffer != nullptr;
}

// Writes one source row per cell of the context's range. The tensor was created with n_rs
// elements, and can_reuse_with refuses a context with another n_rs, so the loop stays within it.
static void fill_rs_copy(zarn_tensor * s_copy, const vomba_memory_recurrent_context * rs) {
    if (!recurrent_is_allocated(s_copy)) {
        return;
    }
    // The indices are stored through a plain CPU pointer below, which needs memory the host can
    // address.
    ZARN_ASSERT(zarn_backend_buffer_is_host(s_copy->buffer));
    const int64_t n = rs->get_n_rs();
    int32_t * data = (int32_t *) s_copy->data;
    for (int64_t i = 0; i < n; ++i) {
        data[i] = rs->s_copy((int) i);
    }
}

void llm_graph_input_rs::set_input(const vomba_ubatch * ubatch) {
    (void) ubatch;
    fill_rs_copy(s_copy, mctx);
}

bool llm_graph_input_rs::can_reuse(const llm_graph_params & params) {
    return can_reuse_with(static_cast<const vomba_memory_recurrent_context *>(params.mctx), params);
}

// The context is replaced before the comparison, so a later set_input reads the new one. The sizes
// must match because the tensor and its two views were shaped from them: with n_rs 5 and n_seqs 2
// they hold 5, 2 and 3 indices. The head and the zeroed row must match because build_rs and
// rs_rows turned them into byte offsets.
bool llm_graph_input_rs::can_reuse_with(const vomba_memory_recurrent_context * rs, const llm_graph_params & params) {
    mctx = rs;
    const int64_t n_rs   = rs->get_n_rs();
    const int64_t n_seqs = params.ubatch.n_seqs;
    return s_copy->ne[0] == n_rs && s_copy_main->ne[0] == n_seqs && s_copy_extra->ne[0] == n_rs - n_seqs &&
           head == rs->get_head() && rs_z == rs->get_rs_z();
}

void llm_graph_input_mem_hybrid::set_input(const vomba_ubatch * ubatch) {
    // filled from this input's own hybrid context, which can_reuse re-targets
    const vomba_kv_cache_context * kv = mctx->get_attn();
    // Each attention tensor is tested separately, as a graph may use some of them and leave others
    // without a buffer.
    if (recurrent_is_allocated(inp_attn->self_k_idxs)) {
        kv->set_input_k_idxs(inp_attn->self_k_idxs, ubatch);
    }
    if (recurrent_is_allocated(inp_attn->self_v_idxs)) {
        kv->set_input_v_idxs(inp_attn->self_v_idxs, ubatch);
    }
    if (recurrent_is_allocated(inp_attn->self_kq_mask)) {
        kv->set_input_kq_mask(inp_attn->self_kq_mask, ubatch, cparams.causal_attn);
    }
    if (recurrent_is_allocated(inp_attn->self_k_rot)) {
        kv->set_input_k_rot(inp_attn->self_k_rot);
    }
    if (recurrent_is_allocated(inp_attn->self_v_rot)) {
        kv->set_input_v_rot(inp_attn->self_v_rot);
    }
    if (recurrent_is_allocated(inp_rs->s_copy)) {
        ZARN_ASSERT(zarn_backend_buffer_is_host(inp_rs->s_copy->buffer));
    }
    fill_rs_copy(inp_rs->s_copy, mctx->get_recr());
}

bool llm_graph_input_mem_hybrid::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const vomba_memory_hybrid_context *>(params.mctx);
    bool ok = inp_attn->can_reuse_with(mctx->get_attn(), params);
    // The call stands before "&& ok" so that it runs even when the attention part has refused.
    // With the operands swapped, short-circuiting would leave inp_rs on the previous context.
    ok = inp_rs->can_reuse_with(mctx->get_recr(), params) && ok;
    return ok;
}

// Works as the other hybrid fill does, but over an attention input for which just the key indices
// and the mask are filled; the causal flag comes from that input's own parameters.
void llm_graph_input_mem_hybrid_k::set_input(const vomba_ubatch * ubatch) {
    // filled from this input's own hybrid context, which can_reuse re-targets
    const vomba_kv_cache_context * kv = mctx->get_attn();
    if (recurrent_is_allocated(inp_attn->self_k_idxs)) {
        kv->set_input_k_idxs(inp_attn->self_k_idxs, ubatch);
    }
    if (recurrent_is_allocated(inp_attn->self_kq_mask)) {
        kv->set_input_kq_mask(inp_attn->self_kq_mask, ubatch, inp_attn->cparams.causal_attn);
    }
    if (recurrent_is_allocated(inp_rs->s_copy)) {
        ZARN_ASSERT(zarn_backend_buffer_is_host(inp_rs->s_copy->buffer));
    }
    fill_rs_copy(inp_rs->s_copy, mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_k::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const vomba_memory_hybrid_context *>(params.mctx);
    bool ok = inp_attn->can_reuse_with(mctx->get_attn(), params);
    // The recurrent check comes first in the expression for the same reason as above: it also
    // re-targets inp_rs.
    ok = inp_rs->can_reuse_with(mctx->get_recr(), params) && ok;
    return ok;
}

void llm_graph_input_mem_hybrid_iswa::set_input(const vomba_ubatch * ubatch) {
    // the pair's fill over this input's own hybrid context; it fills only what the graph uses
    inp_attn->mctx = mctx->get_attn();
    inp_attn->set_input(ubatch);
    if (recurrent_is_allocated(inp_rs->s_copy)) {
        ZARN_ASSERT(zarn_backend_buffer_is_host(inp_rs->s_copy->buffer));
    }
    fill_rs_copy(inp_rs->s_copy, mctx->get_recr());
}

bool llm_graph_input_mem_hybrid_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const vomba_memory_hybrid_iswa_context *>(params.mctx);
    bool ok = inp_attn->can_reuse_with(mctx->get_attn(), params);
    // Evaluated whatever the attention result was, so that both halves move to the new context
    // together.
    ok = inp_rs->can_reuse_with(mctx->get_recr(), params) && ok;
    return ok;
}

//
// builders
//

std::unique_ptr<llm_graph_input_rs> llm_graph_context::make_rs_inp(const vomba_memory_recurrent_context * rs) const {
    auto inp = std::make_unique<llm_graph_input_rs>(rs);
    const int64_t n_rs   = rs->get_n_rs();
    const int64_t n_seqs = ubatch.n_seqs;
    inp->s_copy = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_rs);
    zarn_set_input(inp->s_copy);
    // Both views share the memory of s_copy, so filling that one tensor fills them too. The first
    // n_seqs indices belong to the sequences of the micro-batch and the rest to the other cells of
    // the range; with n_rs 5 and n_seqs 2, the second view starts at index 2 and has 3 elements.
    inp->s_copy_main  = zarn_view_1d(ctx0, inp->s_copy, n_seqs, 0);
    inp->s_copy_extra = zarn_view_1d(ctx0, inp->s_copy, n_rs - n_seqs, (size_t) n_seqs * inp->s_copy->nb[0]);
    return inp;
}

llm_graph_input_rs * llm_graph_context::build_rs_inp() const {
    auto inp = make_rs_inp(static_cast<const vomba_memory_recurrent_context *>(mctx));
    // Ownership moves to the graph result; the caller gets a plain pointer for building with and
    // must not free it.
    return static_cast<llm_graph_input_rs *>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid * llm_graph_context::build_inp_mem_hybrid() const {
    const auto * hyb = static_cast<const vomba_memory_hybrid_context *>(mctx);
    // make_rs_inp does not register its input with the result, unlike build_rs_inp. The hybrid
    // input owns this part and fills it itself.
    auto inp_rs   = make_rs_inp(hyb->get_recr());
    auto inp_attn = make_attn_inp_kv(hyb->get_attn());
    auto inp = std::make_unique<llm_graph_input_mem_hybrid>(cparams, std::move(inp_attn), std::move(inp_rs), hyb);
    return static_cast<llm_graph_input_mem_hybrid *>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_k * llm_graph_context::build_inp_mem_hybrid_k() const {
    const auto * hyb = static_cast<const vomba_memory_hybrid_context *>(mctx);
    auto inp_rs   = make_rs_inp(hyb->get_recr());
    auto inp_attn = make_attn_inp_k(hyb->get_attn());
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_k>(std::move(inp_attn), std::move(inp_rs), hyb);
    return static_cast<llm_graph_input_mem_hybrid_k *>(res->add_input(std::move(inp)));
}

llm_graph_input_mem_hybrid_iswa * llm_graph_context::build_inp_mem_hybrid_iswa() const {
    const auto * hyb = static_cast<const vomba_memory_hybrid_iswa_context *>(mctx);
    auto inp_rs   = make_rs_inp(hyb->get_recr());
    auto inp_attn = make_attn_inp_kv_iswa(hyb->get_attn(), false);
    auto inp = std::make_unique<llm_graph_input_mem_hybrid_iswa>(std::move(inp_attn), std::move(inp_rs), hyb);
    return static_cast<llm_graph_input_mem_hybrid_iswa *>(res->add_input(std::move(inp)));
}

//
// blocks
//

zarn_tensor * llm_graph_context::build_rs(zarn_tensor * s, zarn_tensor * state_copy_main,
                                          zarn_tensor * state_copy_extra, int32_t state_size, int32_t n_seqs,
                                          uint32_t n_rs, uint32_t rs_head, uint32_t rs_size, int32_t rs_zero,
                                          const llm_get_state_rows_t & get_state_rows) const {
    (void) rs_size;

    // The whole store is seen as rows of state_size elements, so the copy indices and rs_zero
    // count from its first row, not from the head.
    zarn_tensor * states = zarn_reshape_2d(ctx0, s, state_size, zarn_nelements(s) / state_size);

    // a fresh sequence starts from zeros (a negative rs_zero: none does). Nodes that would touch no
    // value are left out, as each may cost a step between barriers; a graph is reused only for the same
    // rs_zero and range, so the same nodes.
    if (rs_zero >= 0) {
        // Expanded before the gathers below, so the row is already zero when a copy index names
        // it.
        zarn_tensor * state_zero = zarn_view_1d(ctx0, states, state_size, (size_t) rs_zero * states->nb[1]);
        zarn_build_forward_expand(gf, zarn_scale_inplace(ctx0, state_zero, 0.0f));
    }

    // the other cells of the range take the states they were copied from: read before the micro-batch's
    // states, which an in-place operator writes over the rows it reads, and written after them
    const bool    extra        = (int64_t) n_rs > n_seqs;
    zarn_tensor * states_extra = extra ? zarn_get_rows(ctx0, states, state_copy_extra) : nullptr;
    if (extra) {
        zarn_build_forward_expand(gf, states_extra);
    }

    // get_state_rows may be a plain gather or a whole operator, such as the scan lambda in
    // build_ssm_scan, that reads the rows itself and returns its own output.
    zarn_tensor * output_states = get_state_rows(ctx0, states, state_copy_main);
    zarn_build_forward_expand(gf, output_states);

    if (extra) {
        // The micro-batch's own states take the first n_seqs rows from the head, so these go right
        // behind them. With rs_head 2, n_seqs 1, n_rs 3 and state_size 4, the view covers 8
        // elements from element 12, which is rows 3 and 4.
        zarn_build_forward_expand(gf,
            zarn_cpy(ctx0, states_extra,
                     zarn_view_1d(ctx0, s, (int64_t) state_size * ((int64_t) n_rs - n_seqs),
                                  ((size_t) rs_head + (size_t) n_seqs) * (size_t) state_size * zarn_element_size(s))));
    }

    return output_states;
}

zarn_tensor * llm_graph_context::build_rs(llm_graph_input_rs * inp, zarn_tensor * s, int32_t state_size,
                                          int32_t n_seqs, const llm_get_state_rows_t & get_state_rows) const {
    const vomba_memory_recurrent_context * rs = inp->mctx;
    return build_rs(s, inp->s_copy_main, inp->s_copy_extra, state_size, n_seqs, rs->get_n_rs(), rs->get_head(),
                    rs->get_size(), rs->get_rs_z(), get_state_rows);
}

// True just for a store already allocated in the default CPU buffer type. Otherwise the blocks
// below take the path with separate copy nodes.
bool llm_graph_context::rs_in_place(const zarn_tensor * s_all) const {
    return s_all->buffer != nullptr && zarn_backend_buffer_get_type(s_all->buffer) == zarn_backend_cpu_buffer_type();
}

// The n_seqs rows from the head, where the micro-batch's new states are written. The offset is
// fixed when the graph is built, which is why can_reuse_with compares the head.
zarn_tensor * llm_graph_context::rs_rows(llm_graph_input_rs * inp, zarn_tensor * s_all, int64_t state_size,
                                         int64_t n_seqs) const {
    return zarn_view_1d(ctx0, s_all, state_size * n_seqs,
                        (size_t) inp->mctx->get_head() * (size_t) state_size * zarn_element_size(s_all));
}

zarn_tensor * llm_graph_context::build_ssm_scan(llm_graph_input_rs * inp, zarn_tensor * s_all, zarn_tensor * x,
                                                zarn_tensor * dt, zarn_tensor * A, zarn_tensor * B, zarn_tensor * C,
                                                zarn_tensor * D, int64_t d_state) const {
    const int64_t head_dim = x->ne[0], n_head = x->ne[1], n_seqs = x->ne[3];
    const int64_t n_state  = d_state * head_dim * n_head;
    const bool    in_place = rs_in_place(s_all);
    zarn_tensor * s_dst    = rs_rows(inp, s_all, n_state, n_seqs);
    // every row of the store, rollback blocks included, is a slot the copy indices may name
    auto scan = [&](zarn_context * ctx, zarn_tensor * states, zarn_tensor * ids) {
        zarn_tensor * ssm = zarn_reshape_4d(ctx, states, d_state, head_dim, n_head, zarn_nelements(states) / n_state);
        // The in-place form receives both the destination rows and D, so neither the copy of the
        // states nor the D term is added afterwards.
        return in_place ? zarn_ssm_scan_into(ctx, ssm, x, dt, A, B, C, ids, s_dst, D)
                        : zarn_ssm_scan(ctx, ssm, x, dt, A, B, C, ids);
    };
    zarn_tensor * r = build_rs(inp, s_all, (int32_t) n_state, (int32_t) n_seqs, scan);
    const size_t  es = zarn_element_size(r);
    // The outputs lie at the front of the result, with the shape of x. In the form without a
    // destination the new states follow them: for head_dim 2, n_head 3, 5 tokens and 1 sequence,
    // the outputs are elements 0 to 29 and the states start at element 30.
    zarn_tensor * y  = zarn_view_4d(ctx0, r, head_dim, n_head, x->ne[2], n_seqs, (size_t) head_dim * es,
                                    (size_t) (head_dim * n_head) * es, (size_t) (head_dim * n_head * x->ne[2]) * es, 0);
    if (in_place) {
        return y;
    }
    // Nothing downstream of y depends on this copy, so it has to be expanded explicitly or the new
    // states would never reach the store.
    zarn_build_forward_expand(gf, zarn_cpy(ctx0, zarn_view_1d(ctx0, r, n_state * n_seqs,
                                                              (size_t) zarn_nelements(x) * zarn_element_size(x)),
                                           s_dst));
    // D holds one value per head; as a 1 by n_head tensor it broadcasts over head_dim.
    return zarn_add(ctx0, y, zarn_mul(ctx0, x, zarn_reshape_2d(ctx0, D, 1, n_head)));
}

// conv_x has time in its first dimension, with the carried columns already in front of the new
// ones. A kernel of width w->ne[0] needs the k1 columns before each position, so the last k1
// columns are kept as the next state.
zarn_tensor * llm_graph_context::build_ssm_conv(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * conv_x,
                                                zarn_tensor * w) const {
    const int64_t k1 = w->ne[0] - 1, channels = conv_x->ne[1], n_seqs = conv_x->ne[2];
    zarn_tensor * dst = rs_rows(inp, r_all, k1 * channels, n_seqs);
    if (rs_in_place(r_all) && zarn_is_contiguous(conv_x) && conv_x->ne[0] > k1) {
        return zarn_ssm_conv_into(ctx0, conv_x, w, dst);
    }
    // With a kernel of 4 and 5 new tokens, conv_x has 8 columns and k1 is 3, so the view starts at
    // column 5 and keeps columns 5 to 7.
    zarn_build_forward_expand(gf, zarn_cpy(ctx0, zarn_view_3d(ctx0, conv_x, k1, channels, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                                              (size_t) (conv_x->ne[0] - k1) * conv_x->nb[0]),
                                           dst));
    return zarn_ssm_conv(ctx0, conv_x, w);
}

// Takes the carried columns and the new tokens apart, which spares the in-place path the transpose
// and the concatenation. Here x has channels first and time second.
zarn_tensor * llm_graph_context::build_ssm_conv(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * prev,
                                                zarn_tensor * x, zarn_tensor * w) const {
    const int64_t k1 = w->ne[0] - 1, channels = x->ne[0], n_seqs = x->ne[2];
    if (rs_in_place(r_all) && k1 >= 0 && x->ne[1] > 0 && x->type == ZARN_TYPE_F32 && prev->type == ZARN_TYPE_F32 &&
        zarn_is_contiguous(prev)) {
        return zarn_ssm_conv_split_into(ctx0, prev, x, w, rs_rows(inp, r_all, k1 * channels, n_seqs));
    }
    // The transpose puts time first, so that the tokens can be appended to prev along that
    // dimension.
    return build_ssm_conv(inp, r_all, zarn_concat(ctx0, prev, zarn_transpose(ctx0, x), 0), w);
}

// Convolution, optional bias and SiLU as one operator when the store and the tensor layouts allow
// it, and otherwise as separate nodes.
zarn_tensor * llm_graph_context::build_ssm_conv_silu(llm_graph_input_rs * inp, zarn_tensor * r_all, zarn_tensor * prev,
                                                     zarn_tensor * x, zarn_tensor * w, zarn_tensor * bias) const {
    const int64_t k1 = w->ne[0] - 1, channels = x->ne[0], n_seqs = x->ne[2];
    if (rs_in_place(r_all) && k1 >= 0 && x->ne[1] > 0 && x->type == ZARN_TYPE_F32 && prev->type == ZARN_TYPE_F32 &&
        zarn_is_contiguous(prev) && (bias == nullptr || (bias->type == ZARN_TYPE_F32 && zarn_is_contiguous(bias)))) {
        return zarn_ssm_conv_split_silu_into(ctx0, prev, x, w, bias, rs_rows(inp, r_all, k1 * channels, n_seqs));
    }
    // A bias that rules out the fused operator does not rule out the in-place convolution, as this
    // call tests its own conditions again.
    zarn_tensor * y = build_ssm_conv(inp, r_all, prev, x, w);
    if (bias != nullptr) {
        y = zarn_add(ctx0, y, bias);
    }
    return zarn_silu(ctx0, y);
}
