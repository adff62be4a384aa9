// Pairs an attention KV cache with a recurrent memory, so that a model mixing both kinds of layer
// is driven as one memory. init_batch splits a batch once, has both halves prepare the same
// micro-batches and returns a context; that context applies and advances the two child contexts in
// lockstep, so both stay on the same micro-batch. The sequence and state operations sit in
// vomba_memory_hybrid_parts, which reaches the halves through part_attn() and part_recr() and
// keeps them covering the same sequences. The second half of the code repeats the scheme with a
// base and sliding-window pair of caches for attention, which needs two slot lists instead of one.
#define ZARN_FILE "src/vomba-memory-hybrid"
#include "vomba-memory-hybrid.h"

#include "vomba-batch.h"
#include "vomba-impl.h"
#include "vomba-model.h"

#include <algorithm>

// Unless filters are given, is_recr splits the layers so that each lands in exactly one half. The
// two filters are replaced independently: a caller that passes only one must make it fit the
// default of the other, or a layer is held twice or not at all. The cache shares no cells with
// another cache and reuses no layer entries.
vomba_memory_hybrid::vomba_memory_hybrid(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans,
                                         uint32_t kv_size, uint32_t n_pad, uint32_t n_swa, vomba_swa_type swa_type,
                                         zarn_type type_r, zarn_type type_s, uint32_t rs_size, uint32_t n_seq_max,
                                         uint32_t n_rs_seq, bool offload, bool unified,
                                         const layer_filter_cb & filter_attn, const layer_filter_cb & filter_recr) :
    hparams(model.hparams),
    mem_attn(new vomba_kv_cache(model, model.hparams, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max,
                                n_pad, n_swa, swa_type, nullptr,
                                filter_attn ? filter_attn : layer_filter_cb([hp = &model.hparams](int32_t il) {
                                    // Holds a pointer into model, so model must live as long as
                                    // the filter can be called.
                                    return !hp->is_recr((uint32_t) il);
                                }),
                                nullptr, nullptr)),
    mem_recr(new vomba_memory_recurrent(model, type_r, type_s, offload, rs_size, n_seq_max, n_rs_seq,
                                        filter_recr ? filter_recr : layer_filter_cb([hp = &model.hparams](int32_t il) {
                                            return hp->is_recr((uint32_t) il);
                                        }))) {}

vomba_memory_hybrid::~vomba_memory_hybrid() = default;

// Nothing is written into the cells here for good: the result only carries the plan, and apply()
// on the returned context carries it out. A failure comes back as a context with a failed status
// and no children, not as an exception or null.
vomba_memory_context_ptr vomba_memory_hybrid::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                        bool embd_all) {
    balloc.split_reset();
    std::vector<vomba_ubatch> ubatches;
    const uint32_t n_rs_seq = mem_recr->get_n_rs_seq();
    while (true) {
        // The equal split is told whether attention keeps more than one stream, and gets n_rs_seq
        // + 1 as its last argument, or 0 when n_rs_seq is 0: 4 gives 5, 0 stays 0.
        vomba_ubatch ubatch = embd_all ? balloc.split_seq(n_ubatch)
                                       : balloc.split_equal(n_ubatch, mem_attn->get_n_stream() > 1,
                                                            n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }
    // An empty micro-batch ends the loop even when tokens are left over. With 10 tokens and only 8
    // handed out, the batch is refused whole instead of being decoded in part.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<vomba_memory_hybrid_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Asked before attention because the trial placement of the KV cache may purge older
    // positions; a refusal here comes before that has happened.
    if (!mem_recr->prepare(ubatches)) {
        VOMBA_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<vomba_memory_hybrid_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    auto sinfos_attn = mem_attn->prepare(ubatches);
    // An empty list means that some micro-batch found no room in the cells.
    if (sinfos_attn.empty()) {
        VOMBA_LOG_ERROR("%s: failed to prepare attention ubatches\n", "init_batch");
        return std::make_unique<vomba_memory_hybrid_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Slot entry i belongs to micro-batch i, so the two lists must travel together and in this
    // order.
    return std::make_unique<vomba_memory_hybrid_context>(this, std::move(sinfos_attn), std::move(ubatches));
}

vomba_memory_context_ptr vomba_memory_hybrid::init_full() {
    return std::make_unique<vomba_memory_hybrid_context>(this);
}

// Each half works out its own pending work; the context merges the two outcomes into one status.
vomba_memory_context_ptr vomba_memory_hybrid::init_update(vomba_context * lctx, bool optimize) {
    return std::make_unique<vomba_memory_hybrid_context>(this, lctx, optimize);
}

// Only the attention half is consulted; the recurrent half has no say in the answer.
bool vomba_memory_hybrid_parts::get_can_shift() const {
    return part_attn().get_can_shift();
}

void vomba_memory_hybrid_parts::clear(bool data) {
    part_attn().clear(data);
    part_recr().clear(data);
}

bool vomba_memory_hybrid_parts::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    // the recurrent part decides: a refused removal must leave the attention part untouched
    if (!part_recr().seq_rm(seq_id, p0, p1)) {
        return false;
    }
    return part_attn().seq_rm(seq_id, p0, p1);
}

// This and the following sequence edits go to both halves with identical arguments. Changing one
// half alone would leave the same sequence at different positions in the two, and seq_pos_min and
// seq_pos_max would then report a narrower range.
void vomba_memory_hybrid_parts::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    part_attn().seq_cp(seq_id_src, seq_id_dst, p0, p1);
    part_recr().seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void vomba_memory_hybrid_parts::seq_keep(vomba_seq_id seq_id) {
    part_attn().seq_keep(seq_id);
    part_recr().seq_keep(seq_id);
}

void vomba_memory_hybrid_parts::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    part_attn().seq_add(seq_id, p0, p1, shift);
    part_recr().seq_add(seq_id, p0, p1, shift);
}

void vomba_memory_hybrid_parts::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    part_attn().seq_div(seq_id, p0, p1, d);
    part_recr().seq_div(seq_id, p0, p1, d);
}

// The larger of the two minima, since a position counts only when both halves hold it. If
// attention starts at 0 and the recurrent half at 9, the result is 9. A -1 from one half is hidden
// by the other, so a missing sequence shows in seq_pos_max, not here.
vomba_pos vomba_memory_hybrid_parts::seq_pos_min(vomba_seq_id seq_id) const {
    return std::max(part_attn().seq_pos_min(seq_id), part_recr().seq_pos_min(seq_id));
}

// The smaller of the two maxima: 12 and 9 give 9. If either half reports -1, so does this.
vomba_pos vomba_memory_hybrid_parts::seq_pos_max(vomba_seq_id seq_id) const {
    return std::min(part_attn().seq_pos_max(seq_id), part_recr().seq_pos_max(seq_id));
}

std::map<zarn_backend_buffer_type_t, size_t> vomba_memory_hybrid_parts::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> res = part_attn().memory_breakdown();
    for (const auto & [buft, size] : part_recr().memory_breakdown()) {
        // A buffer type missing from the attention map starts at 0, and one used by both halves is
        // summed: 100 and 30 on the same type give 130.
        res[buft] += size;
    }
    return res;
}

// The attention payload comes first and the recurrent one follows with no marker between them.
// state_read must therefore run with flags that give the same state_skips_attn answer, or it takes
// one payload for the other.
void vomba_memory_hybrid_parts::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    if (!state_skips_attn(flags)) {
        part_attn().state_write(io, seq_id, flags);
    }
    part_recr().state_write(io, seq_id, flags);
}

void vomba_memory_hybrid_parts::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    try {
        if (!state_skips_attn(flags)) {
            part_attn().state_read(io, seq_id, flags);
        }
        part_recr().state_read(io, seq_id, flags);
    } catch (...) {
        // the attention state of one payload beside the recurrent state of another would decode garbage:
        // drop both
        if (seq_id == -1) {
            // A read of the whole state may have changed any sequence before it failed, so both
            // halves are wiped, tensor data included.
            part_attn().clear(true);
            part_recr().clear(true);
        } else {
            // Only the sequence being read is dropped, over its whole range. The halves are called
            // directly because seq_rm of this class would keep the attention part if the recurrent
            // part refused. Attention is dropped even when the flags skipped its payload, as it
            // would no longer match the recurrent state.
            part_attn().seq_rm(seq_id, -1, -1);
            part_recr().seq_rm(seq_id, -1, -1);
        }
        throw;
    }
}

//
// memory context
//

vomba_memory_hybrid_context::vomba_memory_hybrid_context(vomba_memory_status status) : status(status) {}

// Holds no micro-batches, so get_ubatch() has nothing to return and its at() would throw.
vomba_memory_hybrid_context::vomba_memory_hybrid_context(vomba_memory_hybrid * mem) :
    ctx_attn(mem->get_mem_attn()->init_full()),
    ctx_recr(mem->get_mem_recr()->init_full()),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

vomba_memory_hybrid_context::vomba_memory_hybrid_context(vomba_memory_hybrid * mem, vomba_context * lctx,
                                                         bool optimize) :
    ctx_attn(mem->get_mem_attn()->init_update(lctx, optimize)),
    ctx_recr(mem->get_mem_recr()->init_update(lctx, optimize)),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

// Members are built in declaration order, so ubatches has to be declared before both contexts,
// which read it, and status after them. The list is passed on without a move because this context
// still needs it for get_ubatch() and for the count in next().
vomba_memory_hybrid_context::vomba_memory_hybrid_context(vomba_memory_hybrid * mem, slot_info_vec_t sinfos_attn,
                                                         std::vector<vomba_ubatch> ubatches_inp) :
    ubatches(std::move(ubatches_inp)),
    ctx_attn(new vomba_kv_cache_context(mem->get_mem_attn(), std::move(sinfos_attn), ubatches)),
    ctx_recr(new vomba_memory_recurrent_context(mem->get_mem_recr(), ubatches)),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

// Releases the recurrent context before the attention one, whatever order the members are declared
// in.
vomba_memory_hybrid_context::~vomba_memory_hybrid_context() {
    ctx_recr.reset();
    ctx_attn.reset();
}

// The results of the children are ignored, as they walk the same list; the index here decides.
// With 3 micro-batches the calls return true, true, false, and after the false get_ubatch() is out
// of range.
bool vomba_memory_hybrid_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    ctx_attn->next();
    ctx_recr->next();
    return ++i_cur < ubatches.size();
}

// Demands only that the status is no failure, while next() demands success, so an update context
// without work may still be applied.
bool vomba_memory_hybrid_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    bool res = true;
    // The call stands left of && so that it runs whatever res holds. Written the other way round,
    // a failed attention apply would skip the recurrent one.
    res = ctx_attn->apply() && res;
    res = ctx_recr->apply() && res;
    return res;
}

const vomba_ubatch & vomba_memory_hybrid_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_cur);
}

vomba_memory_status vomba_memory_hybrid_context::get_status() const {
    return status;
}

// The cast is unchecked: whatever fills ctx_attn must produce a vomba_kv_cache_context. The assert
// also keeps out failed contexts, whose children are null. The pointer stays owned by this context
// and dies with it.
const vomba_kv_cache_context * vomba_memory_hybrid_context::get_attn() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_context *>(ctx_attn.get());
}

const vomba_memory_recurrent_context * vomba_memory_hybrid_context::get_recr() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_memory_recurrent_context *>(ctx_recr.get());
}

//
// with a sliding-window pair cache
//

vomba_memory_hybrid_iswa::vomba_memory_hybrid_iswa(const vomba_model & model, zarn_type type_k, zarn_type type_v,
                                                   bool v_trans, bool swa_full, uint32_t kv_size, uint32_t n_ubatch,
                                                   uint32_t n_pad, zarn_type type_r, zarn_type type_s, uint32_t rs_size,
                                                   uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                                                   const layer_filter_cb & filter_attn,
                                                   const layer_filter_cb & filter_recr) :
    mem_attn(new vomba_kv_cache_iswa(model, type_k, type_v, v_trans, offload, swa_full, unified, kv_size, n_seq_max,
                                     n_ubatch, n_pad, nullptr,
                                     filter_attn ? filter_attn : layer_filter_cb([hp = &model.hparams](int32_t il) {
                                         // Only keeps recurrent layers out of the pair; which of
                                         // its two caches takes a layer is not settled here.
                                         return !hp->is_recr((uint32_t) il);
                                     }),
                                     nullptr, nullptr)),
    mem_recr(new vomba_memory_recurrent(model, type_r, type_s, offload, rs_size, n_seq_max, n_rs_seq,
                                        filter_recr ? filter_recr : layer_filter_cb([hp = &model.hparams](int32_t il) {
                                            return hp->is_recr((uint32_t) il);
                                        }))) {}

vomba_memory_hybrid_iswa::~vomba_memory_hybrid_iswa() = default;

// Same course as the single-cache version, but three parts must accept the micro-batches:
// recurrent, base, then sliding window. A refusal by any one fails the whole batch.
vomba_memory_context_ptr vomba_memory_hybrid_iswa::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                             bool embd_all) {
    balloc.split_reset();
    std::vector<vomba_ubatch> ubatches;
    const uint32_t n_rs_seq = mem_recr->get_n_rs_seq();
    while (true) {
        // The stream count is read from the base cache alone, and the resulting split is used for
        // the sliding-window cache too.
        vomba_ubatch ubatch = embd_all ? balloc.split_seq(n_ubatch)
                                       : balloc.split_equal(n_ubatch, mem_attn->get_base()->get_n_stream() > 1,
                                                            n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<vomba_memory_hybrid_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    if (!mem_recr->prepare(ubatches)) {
        VOMBA_LOG_ERROR("%s: failed to prepare recurrent ubatches\n", "init_batch");
        return std::make_unique<vomba_memory_hybrid_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Base and sliding-window caches have separate cells, so each places the same micro-batches on
    // its own and the two slot lists may differ.
    auto sinfos_base = mem_attn->get_base()->prepare(ubatches);
    if (sinfos_base.empty()) {
        VOMBA_LOG_ERROR("%s: failed to prepare attention base ubatches\n", "init_batch");
        return std::make_unique<vomba_memory_hybrid_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    auto sinfos_swa = mem_attn->get_swa()->prepare(ubatches);
    if (sinfos_swa.empty()) {
        VOMBA_LOG_ERROR("%s: failed to prepare attention swa ubatches\n", "init_batch");
        return std::make_unique<vomba_memory_hybrid_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<vomba_memory_hybrid_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                              std::move(ubatches));
}

vomba_memory_context_ptr vomba_memory_hybrid_iswa::init_full() {
    return std::make_unique<vomba_memory_hybrid_iswa_context>(this);
}

vomba_memory_context_ptr vomba_memory_hybrid_iswa::init_update(vomba_context * lctx, bool optimize) {
    return std::make_unique<vomba_memory_hybrid_iswa_context>(this, lctx, optimize);
}

vomba_memory_hybrid_iswa_context::vomba_memory_hybrid_iswa_context(vomba_memory_status status) : status(status) {}

vomba_memory_hybrid_iswa_context::vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem) :
    ctx_attn(mem->get_mem_attn()->init_full()),
    ctx_recr(mem->get_mem_recr()->init_full()),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

vomba_memory_hybrid_iswa_context::vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem, vomba_context * lctx,
                                                                   bool optimize) :
    ctx_attn(mem->get_mem_attn()->init_update(lctx, optimize)),
    ctx_recr(mem->get_mem_recr()->init_update(lctx, optimize)),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

// Both slot lists run parallel to ubatches, entry i for micro-batch i. As in the single-cache
// context, ubatches must be declared ahead of the children that read it.
vomba_memory_hybrid_iswa_context::vomba_memory_hybrid_iswa_context(vomba_memory_hybrid_iswa * mem,
                                                                   slot_info_vec_t sinfos_base,
                                                                   slot_info_vec_t sinfos_swa,
                                                                   std::vector<vomba_ubatch> ubatches_inp) :
    ubatches(std::move(ubatches_inp)),
    ctx_attn(new vomba_kv_cache_iswa_context(mem->get_mem_attn(), std::move(sinfos_base), std::move(sinfos_swa), ubatches)),
    ctx_recr(new vomba_memory_recurrent_context(mem->get_mem_recr(), ubatches)),
    status(vomba_memory_status_combine(ctx_attn->get_status(), ctx_recr->get_status())) {}

vomba_memory_hybrid_iswa_context::~vomba_memory_hybrid_iswa_context() {
    ctx_recr.reset();
    ctx_attn.reset();
}

// One step moves the attention pair and the recurrent child together; calling next() on a child
// directly would put it on another micro-batch than get_ubatch() reports.
bool vomba_memory_hybrid_iswa_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    ctx_attn->next();
    ctx_recr->next();
    return ++i_cur < ubatches.size();
}

bool vomba_memory_hybrid_iswa_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    bool res = true;
    res = ctx_attn->apply() && res;
    // Runs even if the attention pair failed, and the earlier false is kept in the result.
    res = ctx_recr->apply() && res;
    return res;
}

const vomba_ubatch & vomba_memory_hybrid_iswa_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_cur);
}

vomba_memory_status vomba_memory_hybrid_iswa_context::get_status() const {
    return status;
}

// Relies on init_full and init_update of the pair cache returning a vomba_kv_cache_iswa_context,
// since the cast does not check it.
const vomba_kv_cache_iswa_context * vomba_memory_hybrid_iswa_context::get_attn() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_iswa_context *>(ctx_attn.get());
}

const vomba_memory_recurrent_context * vomba_memory_hybrid_iswa_context::get_recr() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_memory_recurrent_context *>(ctx_recr.get());
}
