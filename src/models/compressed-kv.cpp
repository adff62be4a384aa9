// Prepares the graph inputs for a memory that keeps raw rows beside three compressed parts (csa,
// hca, lid), and adds the graph nodes that do the compressing. vomba_dsv4_build_inputs sizes the
// input tensors from the plans of the memory context, set_input fills them before a run, and
// can_reuse tells whether the plans of another batch have the same shapes.
// vomba_dsv4_compress_step uses the index tensors to pool finished blocks out of a running state
// and the new rows, then updates cache and state. A null tensor stands for an empty list
// throughout, so building, filling, checking and compressing must agree on it.
#define ZARN_FILE "src/models/compressed-kv"
#include "compressed-kv.h"

#include "zarn-backend.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Ties a tensor member to a suffix that serves twice: as the end of the tensor's name and as the
// key by which plan_list finds the matching list.
struct list_ref {
    zarn_tensor * vomba_dsv4_comp_tensors::* member;
    const char * suffix;
};

// build, set and fits all loop over this table, so they treat the same lists. state_write_idxs is
// missing because it is 64-bit and handled on its own in each of the three.
const list_ref k_i32_lists[] = {
    { &vomba_dsv4_comp_tensors::state_pos, "state_pos" },
    { &vomba_dsv4_comp_tensors::state_persist_src_idxs, "state_persist_src_idxs" },
    { &vomba_dsv4_comp_tensors::state_persist_dst_idxs, "state_persist_dst_idxs" },
    { &vomba_dsv4_comp_tensors::state_restore_src_idxs, "state_restore_src_idxs" },
    { &vomba_dsv4_comp_tensors::state_restore_dst_idxs, "state_restore_dst_idxs" },
    { &vomba_dsv4_comp_tensors::state_snapshot_src_idxs, "state_snapshot_src_idxs" },
    { &vomba_dsv4_comp_tensors::state_snapshot_dst_idxs, "state_snapshot_dst_idxs" },
    { &vomba_dsv4_comp_tensors::state_read_idxs, "state_read_idxs" },
    { &vomba_dsv4_comp_tensors::state_write_pos, "state_write_pos" },
};

// Returns a reference into the plan, valid only while the plan lives. Any suffix not matched above
// the last line yields state_write_pos, so a new table entry needs its own branch here.
const std::vector<int32_t> & plan_list(const vomba_dsv4_comp_plan & p, const char * suffix) {
    const std::string s = suffix;
    if (s == "state_pos") return p.state_pos;
    if (s == "state_persist_src_idxs") return p.state_persist_src_idxs;
    if (s == "state_persist_dst_idxs") return p.state_persist_dst_idxs;
    if (s == "state_restore_src_idxs") return p.state_restore_src_idxs;
    if (s == "state_restore_dst_idxs") return p.state_restore_dst_idxs;
    if (s == "state_snapshot_src_idxs") return p.state_snapshot_src_idxs;
    if (s == "state_snapshot_dst_idxs") return p.state_snapshot_dst_idxs;
    if (s == "state_read_idxs") return p.state_read_idxs;
    return p.state_write_pos;
}

// host tensors of a plain context are written in place, device tensors through their buffer; a tensor
// the graph does not use has neither and is left alone
void put(zarn_tensor * t, const void * src, size_t size) {
    // The buffer is tested first because the data pointer of a device tensor need not be an
    // address the host can write to.
    if (t->buffer != nullptr) {
        zarn_backend_tensor_set(t, src, 0, size);
    } else if (t->data != nullptr) {
        memcpy(t->data, src, size);
    }
}

}  // namespace

// Creates the tensors at the exact lengths of the plan, without contents; set writes those later.
// k_rot is not touched here, so the caller assigns it separately.
void vomba_dsv4_comp_tensors::build(zarn_context * ctx, const vomba_dsv4_comp_plan & plan, const char * part,
                                    bool mask_f16, int64_t n_stream) {
    for (const list_ref & l : k_i32_lists) {
        const std::vector<int32_t> & v = plan_list(plan, l.suffix);
        zarn_tensor * t = nullptr;
        if (!v.empty()) {
            t = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, (int64_t) v.size());
            zarn_set_input(t);
            zarn_format_name(t, "dsv4_%s_%s", part, l.suffix);
        }
        // Assigned for an empty list too, so that building again leaves no pointer to a tensor of
        // an earlier context.
        this->*(l.member) = t;
    }
    state_write_idxs = nullptr;
    if (!plan.state_write_idxs.empty()) {
        // These are the cache rows that zarn_set_rows writes in the compress step, one per
        // finished block.
        state_write_idxs = zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, (int64_t) plan.state_write_idxs.size());
        zarn_set_input(state_write_idxs);
        zarn_format_name(state_write_idxs, "dsv4_%s_state_write_idxs", part);
    }
    kq_mask = nullptr;
    if (plan.n_kv >= 1) {
        const int64_t T = (int64_t) plan.n_visible.size();
        ZARN_ASSERT(n_stream > 0);
        ZARN_ASSERT(T % n_stream == 0);
        // Tokens are split evenly over the streams: n_kv 8, 6 tokens and 2 streams give {8, 3, 1,
        // 2}. An uneven split would not fill the shape, hence the assertion above.
        kq_mask = zarn_new_tensor_4d(ctx, mask_f16 ? ZARN_TYPE_F16 : ZARN_TYPE_F32, plan.n_kv, T / n_stream, 1,
                                     n_stream);
        zarn_set_input(kq_mask);
        zarn_format_name(kq_mask, "dsv4_%s_kq_mask", part);
    }
}

// The plan must have the lengths the tensors were built with, either because it is the same plan
// or because fits accepted it; otherwise the assertions stop the program. Members stay as they are
// and only tensor contents change, so the method can be const.
void vomba_dsv4_comp_tensors::set(const vomba_dsv4_comp_plan & plan) const {
    for (const list_ref & l : k_i32_lists) {
        zarn_tensor * t = this->*(l.member);
        if (t != nullptr) {
            const std::vector<int32_t> & v = plan_list(plan, l.suffix);
            ZARN_ASSERT((int64_t) v.size() == t->ne[0]);
            put(t, v.data(), v.size() * sizeof(int32_t));
        }
    }
    if (state_write_idxs != nullptr) {
        ZARN_ASSERT((int64_t) plan.state_write_idxs.size() == state_write_idxs->ne[0]);
        put(state_write_idxs, plan.state_write_idxs.data(), plan.state_write_idxs.size() * sizeof(int64_t));
    }
    if (kq_mask != nullptr) {
        const int64_t n_kv = kq_mask->ne[0];
        const int64_t T    = (int64_t) plan.n_visible.size();
        // Everything starts hidden, and each token then opens a prefix of the compressed rows.
        // With n_kv 4 and n_visible {1, 3}, row 0 becomes 0, -inf, -inf, -inf and row 1 becomes 0,
        // 0, 0, -inf.
        std::vector<float> m((size_t) n_kv * T, -std::numeric_limits<float>::infinity());
        // tokens lie stream group after stream group, so row t of the flat mask is token t
        for (int64_t t = 0; t < T; ++t) {
            // The minimum keeps a token that may see more than n_kv rows from writing into the
            // next token's row.
            for (int64_t j = 0; j < std::min<int64_t>(plan.n_visible[t], n_kv); ++j) {
                m[t * n_kv + j] = 0.0f;
            }
        }
        if (kq_mask->type == ZARN_TYPE_F16) {
            // Minus infinity and zero both exist in half precision, so the conversion loses
            // nothing.
            std::vector<zarn_fp16_t> h(m.size());
            for (size_t i = 0; i < m.size(); ++i) {
                h[i] = zarn_fp32_to_fp16(m[i]);
            }
            put(kq_mask, h.data(), h.size() * sizeof(zarn_fp16_t));
        } else {
            put(kq_mask, m.data(), m.size() * sizeof(float));
        }
    }
}

// Compares shapes only, since the index values are written anew by set on each run.
bool vomba_dsv4_comp_tensors::fits(const vomba_dsv4_comp_plan & plan) const {
    for (const list_ref & l : k_i32_lists) {
        const zarn_tensor * t = this->*(l.member);
        const size_t n = plan_list(plan, l.suffix).size();
        // Refuses when just one side is empty, or when the lengths differ. A graph built without
        // the tensor lacks the nodes that would use it, so a list that has become non-empty needs
        // a new graph.
        if ((t == nullptr) != (n == 0) || (t != nullptr && t->ne[0] != (int64_t) n)) {
            return false;
        }
    }
    const size_t nw = plan.state_write_idxs.size();
    if ((state_write_idxs == nullptr) != (nw == 0) || (state_write_idxs && state_write_idxs->ne[0] != (int64_t) nw)) {
        return false;
    }
    if ((kq_mask == nullptr) != (plan.n_kv < 1)) {
        return false;
    }
    // The token total alone is not enough: masks of {8, 6, 1, 1} and {8, 3, 1, 2} both cover 6
    // tokens, so the stream count is compared too.
    return kq_mask == nullptr || (kq_mask->ne[0] == plan.n_kv &&
                                  kq_mask->ne[1] * kq_mask->ne[3] == (int64_t) plan.n_visible.size() &&
                                  kq_mask->ne[3] == (int64_t) plan.n_stream);
}

// Fetches the plans for this batch first, because the tensor sizes below depend on them. Tensors
// are created in ctx, while the returned object holds pointers to them and to mctx, so both must
// outlive its use.
std::unique_ptr<llm_graph_input_dsv4> vomba_dsv4_build_inputs(zarn_context * ctx, const vomba_cparams & cparams,
                                                              const vomba_kv_cache_dsv4_context * mctx,
                                                              const vomba_ubatch & ubatch) {
    // a reserving context stores the worst-case plans it hands out
    auto * m = const_cast<vomba_kv_cache_dsv4_context *>(mctx);
    const vomba_dsv4_comp_plan & p_csa = m->get_csa_plan(ubatch);
    const vomba_dsv4_comp_plan & p_hca = m->get_hca_plan(ubatch);
    const vomba_dsv4_comp_plan & p_lid = m->get_lid_plan(ubatch);
    // The stream count of the csa plan is used for the raw mask and for all three parts, so the
    // plans must agree on it.
    const int64_t n_stream = (int64_t) p_csa.n_stream;
    const int64_t T        = ubatch.n_tokens;
    ZARN_ASSERT(n_stream > 0);
    ZARN_ASSERT(T % n_stream == 0);

    auto inp = std::make_unique<llm_graph_input_dsv4>(cparams, mctx);
    const vomba_kv_cache_dsv4_raw_context * raw = mctx->get_raw();
    // Remembered only for can_reuse, which compares them with the values of the next batch.
    inp->read_seq     = vomba_dsv4_read_seq(ubatch);
    inp->read_s0      = raw->get_read_s0();
    inp->self_k_idxs  = raw->build_input_k_idxs(ctx, ubatch);
    inp->self_kq_mask = zarn_new_tensor_4d(ctx, cparams.flash_attn ? ZARN_TYPE_F16 : ZARN_TYPE_F32, raw->get_n_kv(),
                                           T / n_stream, 1, n_stream);
    zarn_set_input(inp->self_kq_mask);
    zarn_set_name(inp->self_kq_mask, "attn_inp_kq_mask");
    inp->self_k_rot = raw->build_input_k_rot(ctx);
    inp->csa.build(ctx, p_csa, "csa", cparams.flash_attn, n_stream);
    inp->hca.build(ctx, p_hca, "hca", cparams.flash_attn, n_stream);
    // The mask type of lid follows lid_fused, not flash_attn as for the other two.
    inp->lid.build(ctx, p_lid, "lid", cparams.lid_fused, n_stream);
    const vomba_kv_cache_dsv4 * mem = mctx->get_memory();
    // Rotation inputs come from the three caches and not from the plans. One may be null, in which
    // case the compress step leaves its entries as they are.
    inp->csa.k_rot = mem->get_csa()->build_input_k_rot(ctx);
    inp->hca.k_rot = mem->get_hca()->build_input_k_rot(ctx);
    inp->lid.k_rot = mem->get_lid()->build_input_k_rot(ctx);
    return inp;
}

// An input that no node uses gets no buffer from the graph allocator, and writing to it would
// fail. Unlike put, this does not count a tensor that has only a host data pointer.
static bool dsv4_is_allocated(const zarn_tensor * t) {
    return t != nullptr && t->buffer != nullptr;
}

void llm_graph_input_dsv4::set_input(const vomba_ubatch * ubatch) {
    const vomba_kv_cache_dsv4_raw_context * raw = mctx->get_raw();
    if (dsv4_is_allocated(self_k_idxs)) {
        raw->set_input_k_idxs(self_k_idxs);
    }
    if (dsv4_is_allocated(self_kq_mask)) {
        raw->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
    }
    if (dsv4_is_allocated(self_k_rot)) {
        raw->set_input_k_rot(self_k_rot);
    }
    // Takes the plans from mctx at this moment, so after can_reuse has switched the context these
    // are the plans of the new batch.
    csa.set(mctx->get_csa_plan());
    hca.set(mctx->get_hca_plan());
    lid.set(mctx->get_lid_plan());
    const vomba_kv_cache_dsv4 * mem = mctx->get_memory();
    // The rotation tensors are filled here because vomba_dsv4_comp_tensors::set does not cover
    // them.
    if (dsv4_is_allocated(csa.k_rot)) {
        mem->get_csa()->set_input_k_rot(csa.k_rot);
    }
    if (dsv4_is_allocated(hca.k_rot)) {
        mem->get_hca()->set_input_k_rot(hca.k_rot);
    }
    if (dsv4_is_allocated(lid.k_rot)) {
        mem->get_lid()->set_input_k_rot(lid.k_rot);
    }
}

bool llm_graph_input_dsv4::can_reuse(const llm_graph_params & params) {
    const auto * m = dynamic_cast<const vomba_kv_cache_dsv4_context *>(params.mctx);
    if (m == nullptr) {
        return false;
    }
    // Switched before the comparison, so that a reused graph is filled from the new context by
    // set_input. The switch stays even when the checks below fail.
    mctx = m;
    const vomba_kv_cache_dsv4_raw_context * raw = m->get_raw();
    const int64_t T = params.ubatch.n_tokens;
    // the raw write count differs from the token count when shared tokens are written per sequence,
    // and the streams read are part of the graph's views
    const int64_t n_write = raw->get_n_write() > 0 ? (int64_t) raw->get_n_write() : T;
    // The checks cover what is fixed in the graph: tensor lengths, the raw window size and the
    // streams being read. The order matters, as the null tests guard the accesses to ne behind
    // them.
    return self_k_idxs != nullptr && self_k_idxs->ne[0] == n_write && raw->get_read_s0() == read_s0 &&
           vomba_dsv4_read_seq(params.ubatch) == read_seq && self_kq_mask != nullptr &&
           self_kq_mask->ne[0] == (int64_t) raw->get_n_kv() && self_kq_mask->ne[1] * self_kq_mask->ne[3] == T &&
           csa.fits(m->get_csa_plan()) && hca.fits(m->get_hca_plan()) && lid.fits(m->get_lid_plan());
}

// The callback is optional, so every naming call goes through this test.
static void cb_of(const vomba_dsv4_compress_args & a, zarn_tensor * t, const char * name) {
    if (a.cb) {
        a.cb(t, name);
    }
}

// per channel, a softmax over the rows of each block's gate scores weights its kv rows:
// kv, score {d, rows, n_blocks} -> {d, 1, n_blocks}
static zarn_tensor * dsv4_pool(zarn_context * ctx, zarn_tensor * kv, zarn_tensor * score) {
    // Softmax and zarn_sum_rows both work along the first dimension, so the rows are moved there,
    // and zarn_cont makes the permuted data contiguous. For one channel with scores 0 and 0 and
    // values 2 and 4, the weights are 0.5 each and the result is 3.
    zarn_tensor * kv_t = zarn_cont(ctx, zarn_permute(ctx, kv, 1, 0, 2, 3));
    zarn_tensor * sc_t = zarn_cont(ctx, zarn_permute(ctx, score, 1, 0, 2, 3));
    zarn_tensor * w    = zarn_soft_max(ctx, sc_t);
    zarn_tensor * s    = zarn_sum_rows(ctx, zarn_mul(ctx, w, kv_t)); // {1, d, n_blocks}
    return zarn_cont(ctx, zarn_permute(ctx, s, 1, 0, 2, 3));
}

// RMS norm with weight, then the last n_rot channels rotated at the blocks' first positions
static zarn_tensor * dsv4_finish(zarn_context * ctx, zarn_tensor * pooled, zarn_tensor * write_pos,
                                 const vomba_dsv4_compress_args & a) {
    const int64_t d = a.d;
    const int64_t nb = pooled->ne[2];
    zarn_tensor * x = zarn_rms_norm(ctx, pooled, a.rms_eps);
    if (a.norm != nullptr) {
        x = zarn_mul(ctx, x, a.norm);
    }
    // The rotated part cannot be wider than the row. With 0 the normed rows go back unrotated, and
    // with n_rot equal to d there is no front part to join.
    const int n_rot = a.rope.n_rot;
    ZARN_ASSERT(d >= n_rot);
    if (n_rot == 0) {
        return x;
    }
    // The offset is in bytes: for d 8 and n_rot 2 the view starts 6 elements in and covers
    // channels 6 and 7. Blocks lie in the third dimension because the rope takes one position per
    // index there, so write_pos needs exactly nb entries.
    zarn_tensor * pe = zarn_cont(ctx, zarn_view_3d(ctx, x, n_rot, 1, nb, x->nb[1], x->nb[2],
                                                   (size_t) (d - n_rot) * zarn_element_size(x)));
    pe = zarn_rope_ext(ctx, pe, write_pos, nullptr, n_rot, a.rope.mode, a.rope.n_ctx_orig, a.rope.freq_base,
                       a.rope.freq_scale, a.rope.ext_factor, a.rope.attn_factor, a.rope.beta_fast, a.rope.beta_slow);
    if (n_rot == d) {
        return pe;
    }
    zarn_tensor * nope = zarn_cont(ctx, zarn_view_3d(ctx, x, d - n_rot, 1, nb, x->nb[1], x->nb[2], 0));
    // Joined along the channels with the unrotated part first, which restores the original channel
    // order.
    return zarn_concat(ctx, nope, pe, 0);
}

// Returns the new entries as {d, 1, n_blocks}, or null when there are no new rows or no block is
// finished. Cache and state writes are added to gf here, so the caller need not expand them. kv
// and score hold one row per new token.
zarn_tensor * vomba_dsv4_compress_step(zarn_context * ctx, zarn_cgraph * gf, const vomba_dsv4_comp_tensors & in,
                                       const vomba_dsv4_comp_state & state, zarn_tensor * cache_rows,
                                       zarn_tensor * kv, zarn_tensor * score, const vomba_dsv4_compress_args & a,
                                       int32_t il) {
    if (in.state_pos == nullptr) {
        return nullptr;
    }
    const int64_t d = a.d;
    const int64_t W = kv->ne[0];
    // With overlap each row carries two vectors of d channels, one for each of two block groups it
    // contributes to; the pooling below picks them apart.
    ZARN_ASSERT(W == (a.overlap ? 2 * d : d));
    ZARN_ASSERT(score->ne[0] == W);

    // Added before the scores are joined with the state or stored in it. Rows in the state
    // therefore already contain this term, and it is not added twice when a later step reads them.
    score = zarn_add(ctx, score, zarn_get_rows(ctx, a.ape, in.state_pos));
    cb_of(a, score, "state_score_ape");

    // the state as this step reads it: slot 0 restored from the rollback snapshot when asked
    zarn_tensor * s_kv    = state.get_kv_all(ctx, il);
    zarn_tensor * s_score = state.get_score_all(ctx, il);
    if (in.state_restore_src_idxs != nullptr && in.state_restore_dst_idxs != nullptr) {
        // s_kv and s_score are replaced by the results of the copies, so what reads them below
        // depends on the restore and sees the restored rows.
        s_kv    = state.cpy_kv(ctx, zarn_get_rows(ctx, s_kv, in.state_restore_src_idxs), in.state_restore_dst_idxs, il);
        s_score = state.cpy_score(ctx, zarn_get_rows(ctx, s_score, in.state_restore_src_idxs),
                                  in.state_restore_dst_idxs, il);
    }
    const int64_t n_rows = state.get_n_rows();

    zarn_tensor * entries = nullptr;
    // Without a finished block there is nothing to pool, and the step goes on to the state updates
    // alone.
    if (in.state_write_idxs != nullptr) {
        ZARN_ASSERT(in.state_write_pos != nullptr);
        ZARN_ASSERT(in.state_read_idxs != nullptr);
        const int64_t n_blocks = in.state_write_pos->ne[0];
        const int64_t r = a.ratio;
        ZARN_ASSERT(n_blocks > 0);

        // Read indices count through the first n_rows of the state and then the new rows. With
        // n_rows 4 and 3 new rows, index 2 is a state row and index 5 is new row 1.
        zarn_tensor * kv_tab = zarn_concat(ctx, zarn_view_2d(ctx, s_kv, W, n_rows, s_kv->nb[1], 0), kv, 1);
        zarn_tensor * sc_tab = zarn_concat(ctx, zarn_view_2d(ctx, s_score, W, n_rows, s_score->nb[1], 0), score, 1);

        zarn_tensor * pooled = nullptr;
        if (a.overlap) {
            ZARN_ASSERT(in.state_read_idxs->ne[0] == 2 * r * n_blocks);
            // a padding row: nothing to add and no weight
            zarn_tensor * kv_pad = zarn_scale(ctx, zarn_view_2d(ctx, kv_tab, W, 1, kv_tab->nb[1], 0), 0.0f);
            // Row 0 only lends its shape: scaling by 0 and adding minus infinity gives scores that
            // the softmax turns into weight 0. Each block still needs one real row, as a softmax
            // over nothing but minus infinity has no finite result.
            zarn_tensor * sc_pad = zarn_scale_bias(ctx, zarn_view_2d(ctx, sc_tab, W, 1, sc_tab->nb[1], 0), 0.0f,
                                                   -std::numeric_limits<float>::infinity());
            // Appended last so that the other indices do not shift. With 4 state rows and 3 new
            // ones the padding row has index 7.
            kv_tab = zarn_concat(ctx, kv_tab, kv_pad, 1);
            sc_tab = zarn_concat(ctx, sc_tab, sc_pad, 1);

            zarn_tensor * kg = zarn_get_rows(ctx, kv_tab, in.state_read_idxs);
            zarn_tensor * sg = zarn_get_rows(ctx, sc_tab, in.state_read_idxs);
            // Splits the index list in the middle. For r 2 and 3 blocks there are 12 indices: the
            // first 6 supply channels 0 to d - 1, the last 6 supply channels d to 2d - 1.
            const int64_t f = r * n_blocks;
            const auto half = [&](zarn_tensor * g, int64_t row0, int64_t ch0) {
                // The view steps over rows of 2d channels but keeps only d of them, so it must be
                // made contiguous before the reshape.
                zarn_tensor * v = zarn_view_2d(ctx, g, d, f, g->nb[1], row0 * g->nb[1] + ch0 * zarn_element_size(g));
                return zarn_reshape_3d(ctx, zarn_cont(ctx, v), d, r, n_blocks);
            };
            // Joined along the rows, so one softmax spans the 2r rows of a block and both halves
            // compete for the same weight.
            zarn_tensor * k_ab = zarn_concat(ctx, half(kg, 0, 0), half(kg, f, d), 1);
            zarn_tensor * s_ab = zarn_concat(ctx, half(sg, 0, 0), half(sg, f, d), 1);
            cb_of(a, k_ab, "state_compress");
            pooled = dsv4_pool(ctx, k_ab, s_ab);
        } else {
            // Without overlap W equals d, so the gathered rows can be reshaped into blocks of r
            // directly.
            ZARN_ASSERT(in.state_read_idxs->ne[0] == r * n_blocks);
            zarn_tensor * kg = zarn_reshape_3d(ctx, zarn_get_rows(ctx, kv_tab, in.state_read_idxs), d, r, n_blocks);
            zarn_tensor * sg = zarn_reshape_3d(ctx, zarn_get_rows(ctx, sc_tab, in.state_read_idxs), d, r, n_blocks);
            pooled = dsv4_pool(ctx, kg, sg);
        }
        cb_of(a, pooled, "state_compress");
        entries = dsv4_finish(ctx, pooled, in.state_write_pos, a);
        cb_of(a, entries, "state_compress");

        if (in.k_rot != nullptr) {
            const int64_t n = in.k_rot->ne[0];
            // The matrix works on pieces of n channels, so d must be a multiple of n. With d 128,
            // n 64 and 3 blocks there are 6 pieces, which are put back into 3 entries afterwards.
            zarn_tensor * rows = zarn_reshape_2d(ctx, zarn_cont(ctx, entries), n, zarn_nelements(entries) / n);
            zarn_tensor * rot = zarn_mul_mat(ctx, in.k_rot, rows);
            zarn_mul_mat_set_hint(rot, 1);
            entries = zarn_reshape_3d(ctx, rot, d, 1, n_blocks);
            cb_of(a, entries, "state_compress_rot");
        }

        // Expanded explicitly because no later node here uses the result, and the write would
        // otherwise not be part of the graph. The rows stored are the same values that are
        // returned, rotation included.
        zarn_build_forward_expand(
            gf, zarn_set_rows(ctx, cache_rows, zarn_reshape_2d(ctx, zarn_cont(ctx, entries), d, n_blocks),
                              in.state_write_idxs));
    }

    if (in.state_snapshot_src_idxs != nullptr && in.state_snapshot_dst_idxs != nullptr) {
        // Must come before the persist below, which may overwrite state rows the snapshot still
        // has to read. These indices run over all of s_kv and then the new rows, not over the
        // first n_rows as the read indices do.
        zarn_tensor * snap_kv = zarn_concat(ctx, s_kv, kv, 1);
        zarn_tensor * snap_sc = zarn_concat(ctx, s_score, score, 1);
        zarn_build_forward_expand(gf, state.cpy_kv(ctx, zarn_get_rows(ctx, snap_kv, in.state_snapshot_src_idxs),
                                                   in.state_snapshot_dst_idxs, il));
        zarn_build_forward_expand(gf, state.cpy_score(ctx, zarn_get_rows(ctx, snap_sc, in.state_snapshot_src_idxs),
                                                      in.state_snapshot_dst_idxs, il));
    }
    if (in.state_persist_src_idxs != nullptr && in.state_persist_dst_idxs != nullptr) {
        // Goes last, so that pooling and snapshot have read the old state rows before they are
        // replaced. The source indices count the new rows alone, starting at 0, with no state rows
        // in front.
        zarn_build_forward_expand(gf, state.cpy_kv(ctx, zarn_get_rows(ctx, kv, in.state_persist_src_idxs),
                                                   in.state_persist_dst_idxs, il));
        zarn_build_forward_expand(gf, state.cpy_score(ctx, zarn_get_rows(ctx, score, in.state_persist_src_idxs),
                                                      in.state_persist_dst_idxs, il));
    }
    return entries;
}
