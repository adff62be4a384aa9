// Routes every operation on a model's attention memory to two caches, one for the layers with full
// attention and one, usually smaller, for the layers that use a sliding window. Building splits
// the admitted layers between them and sizes the window cache. A batch is then cut into
// micro-batches, both caches must find room for the same list, and the resulting context steps
// through that list with one sub-context per cache. Edits, saves and restores go to both halves so
// that they keep describing the same sequences, except that flags bit 0 limits a save or restore
// to the window half.
#define ZARN_FILE "src/vomba-kv-cache-iswa"
#include "vomba-kv-cache-iswa.h"

#include "vomba-batch.h"
#include "vomba-impl.h"
#include "vomba-model.h"

#include <algorithm>
#include <stdexcept>

// Takes the hyper-parameters from the model itself. kv_unified is set before build runs, because
// build reads the member when it sizes the window cache.
vomba_kv_cache_iswa::vomba_kv_cache_iswa(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans,
                                         bool offload, bool swa_full, bool kv_unified, uint32_t kv_size,
                                         uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_pad,
                                         const vomba_memory_i * other, const layer_filter_cb & filter,
                                         const layer_reuse_cb & reuse, const layer_reuse_cb & share) :
    kv_unified(kv_unified) {
    build(model, model.hparams, type_k, type_v, v_trans, offload, swa_full, kv_size, n_seq_max, n_ubatch, n_pad, other,
          filter, reuse, share);
}

// The explicit hyper-parameters give the window length and type and are handed to both caches,
// while the choice of layers still follows the model's own.
vomba_kv_cache_iswa::vomba_kv_cache_iswa(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k,
                                         zarn_type type_v, bool v_trans, bool offload, bool swa_full, bool kv_unified,
                                         uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_pad,
                                         const vomba_memory_i * other, const layer_filter_cb & filter,
                                         const layer_reuse_cb & reuse, const layer_reuse_cb & share) :
    kv_unified(kv_unified) {
    build(model, hparams, type_k, type_v, v_trans, offload, swa_full, kv_size, n_seq_max, n_ubatch, n_pad, other,
          filter, reuse, share);
}

// The explicit resets fix the release order, window cache first, independently of how the members
// are declared.
vomba_kv_cache_iswa::~vomba_kv_cache_iswa() {
    kv_swa.reset();
    kv_base.reset();
}

void vomba_kv_cache_iswa::build(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k,
                                zarn_type type_v, bool v_trans, bool offload, bool swa_full, uint32_t kv_size,
                                uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_pad, const vomba_memory_i * other,
                                const layer_filter_cb & filter, const layer_reuse_cb & reuse,
                                const layer_reuse_cb & share) {
    const char * name = "vomba_kv_cache_iswa";

    // A source memory is shared half by half, base with base and window with window, so it has to
    // be a pair as well. A source of another type throws before either cache is created; a null
    // source simply shares nothing.
    const vomba_kv_cache_iswa * src = nullptr;
    if (other != nullptr) {
        src = dynamic_cast<const vomba_kv_cache_iswa *>(other);
        if (src == nullptr) {
            throw std::runtime_error("the shared source memory is not a sliding-window pair cache");
        }
    }

    // which layers use the window is the model's own rule, also with explicit hyper-parameters
    const vomba_hparams & hp_model = model.hparams;

    // The two filters differ only in the negated window test, so an admitted layer lands in
    // exactly one cache. An empty filter admits every layer. The filter is captured by value, the
    // model's hyper-parameters by reference.
    layer_filter_cb filter_base = [&hp_model, filter](int32_t il) {
        return (!filter || filter(il)) && !hp_model.is_swa((uint32_t) il);
    };
    layer_filter_cb filter_swa = [&hp_model, filter](int32_t il) {
        return (!filter || filter(il)) && hp_model.is_swa((uint32_t) il);
    };

    uint32_t size_swa = kv_size;
    if (swa_full) {
        VOMBA_LOG_WARN("%s: using full-size SWA cache (ref: %s)\n", name,
                       "the window cache keeps every position, so sequences can be edited and shifted freely");
    } else {
        // A unified stream holds all sequences, so it needs one window per sequence; otherwise a
        // stream needs just one. The micro-batch being written comes on top. With a window of
        // 1000, 4 sequences and n_ubatch 512, unified gives 4512 and separate streams 1512. The
        // 64-bit arithmetic keeps the product from wrapping before it is capped at kv_size.
        const uint64_t n = (uint64_t) hparams.n_swa * (kv_unified ? n_seq_max : 1) + n_ubatch;
        size_swa = (uint32_t) std::min<uint64_t>(n, kv_size);
        // Rounds up to a multiple of 256, so 4512 becomes 4608 and 1512 becomes 1536. As this
        // follows the cap, the result can exceed a kv_size that is not such a multiple: 1000
        // becomes 1024.
        size_swa = (size_swa + 255) / 256 * 256;
    }

    VOMBA_LOG_INFO("%s: creating non-SWA KV cache, size = %u cells\n", name, kv_size);
    // Window length 0 and the NONE type make this cache keep plain full attention, whatever window
    // the hyper-parameters name.
    kv_base = std::make_unique<vomba_kv_cache>(model, hparams, type_k, type_v, v_trans, offload, kv_unified, kv_size,
                                               n_seq_max, n_pad, 0, VOMBA_SWA_TYPE_NONE,
                                               src ? src->get_base() : nullptr, filter_base, reuse, share);

    VOMBA_LOG_INFO("%s: creating     SWA KV cache, size = %u cells\n", name, size_swa);
    kv_swa = std::make_unique<vomba_kv_cache>(model, hparams, type_k, type_v, v_trans, offload, kv_unified, size_swa,
                                              n_seq_max, n_pad, hparams.n_swa, hparams.swa_type,
                                              src ? src->get_swa() : nullptr, filter_swa, reuse, share);
}

// Tries up to two ways of cutting the batch and returns a context for the first that both caches
// can place. An empty result from prepare counts as no room. Failure is reported through the
// context's status, not by an exception, so callers must check it before stepping.
vomba_memory_context_ptr vomba_kv_cache_iswa::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    (void) embd_all;

    // simple split first when all sequences share one stream
    if (kv_unified) {
        balloc.split_reset();
        std::vector<vomba_ubatch> ubatches;
        while (true) {
            vomba_ubatch ubatch = balloc.split_simple(n_ubatch);
            if (ubatch.n_tokens == 0) {
                break;
            }
            ubatches.push_back(std::move(ubatch));
        }
        // Tokens left over, or a cache without room, do not fail the call here; control falls
        // through to the equal split.
        if (balloc.get_n_used() >= balloc.get_n_tokens()) {
            auto sinfos_base = kv_base->prepare(ubatches);
            if (!sinfos_base.empty()) {
                auto sinfos_swa = kv_swa->prepare(ubatches);
                if (!sinfos_swa.empty()) {
                    return std::make_unique<vomba_kv_cache_iswa_context>(this, std::move(sinfos_base),
                                                                         std::move(sinfos_swa), std::move(ubatches));
                }
            }
        }
    }

    // The simple split may already have consumed tokens, so the allocator has to start over or the
    // second attempt would see only the remainder.
    balloc.split_reset();
    std::vector<vomba_ubatch> ubatches;
    while (true) {
        vomba_ubatch ubatch = balloc.split_equal(n_ubatch, !kv_unified, 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<vomba_kv_cache_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Both caches prepare the same list in the same order, so entry i of either placement belongs
    // to micro-batch i.
    auto sinfos_base = kv_base->prepare(ubatches);
    if (sinfos_base.empty()) {
        return std::make_unique<vomba_kv_cache_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    auto sinfos_swa = kv_swa->prepare(ubatches);
    if (sinfos_swa.empty()) {
        return std::make_unique<vomba_kv_cache_iswa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<vomba_kv_cache_iswa_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                         std::move(ubatches));
}

vomba_memory_context_ptr vomba_kv_cache_iswa::init_full() {
    return std::make_unique<vomba_kv_cache_iswa_context>(this);
}

vomba_memory_context_ptr vomba_kv_cache_iswa::init_update(vomba_context * lctx, bool optimize) {
    return std::make_unique<vomba_kv_cache_iswa_context>(this, lctx, optimize);
}

// Equal sizes are required besides each half's own consent. For a window of 1000, one stream and
// n_ubatch 512, a kv_size of 4096 gives a window cache of 1536 and no shifting, while a kv_size of
// 1024 caps it at 1024 and the sizes agree even without swa_full.
bool vomba_kv_cache_iswa::get_can_shift() const {
    return kv_base->get_can_shift() && kv_swa->get_can_shift() && kv_base->get_size() == kv_swa->get_size();
}

void vomba_kv_cache_iswa::clear(bool data) {
    kv_base->clear(data);
    kv_swa->clear(data);
}

bool vomba_kv_cache_iswa::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    // both are always asked
    const bool res_base = kv_base->seq_rm(seq_id, p0, p1);
    // Kept in a local so that && cannot skip this call when the base cache refuses. A false result
    // may therefore come after one half has already removed the range.
    const bool res_swa  = kv_swa->seq_rm(seq_id, p0, p1);
    return res_base && res_swa;
}

// Like the edits below, this is repeated on both halves with identical arguments; changing one
// alone would leave the layers disagreeing about which positions a sequence holds.
void vomba_kv_cache_iswa::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    kv_base->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    kv_swa->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void vomba_kv_cache_iswa::seq_keep(vomba_seq_id seq_id) {
    kv_base->seq_keep(seq_id);
    kv_swa->seq_keep(seq_id);
}

void vomba_kv_cache_iswa::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    kv_base->seq_add(seq_id, p0, p1, shift);
    kv_swa->seq_add(seq_id, p0, p1, shift);
}

void vomba_kv_cache_iswa::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    kv_base->seq_div(seq_id, p0, p1, d);
    kv_swa->seq_div(seq_id, p0, p1, d);
}

// Answers for the window half, the more restrictive one: the base cache may still hold older
// positions that the window layers can no longer supply.
vomba_pos vomba_kv_cache_iswa::seq_pos_min(vomba_seq_id seq_id) const {
    return kv_swa->seq_pos_min(seq_id);
}

vomba_pos vomba_kv_cache_iswa::seq_pos_max(vomba_seq_id seq_id) const {
    return kv_swa->seq_pos_max(seq_id);
}

std::map<zarn_backend_buffer_type_t, size_t> vomba_kv_cache_iswa::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> res = kv_base->memory_breakdown();
    for (const auto & [buft, size] : kv_swa->memory_breakdown()) {
        // A buffer type used by both halves is summed; one used only by the window cache starts
        // from the zero that operator[] inserts.
        res[buft] += size;
    }
    return res;
}

// The base part comes first, and state_read relies on that order. Nothing written here records the
// flags, so the reader has to pass the same bit 0.
void vomba_kv_cache_iswa::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    if ((flags & 1) == 0) {
        kv_base->state_write(io, seq_id, flags);
    }
    kv_swa->state_write(io, seq_id, flags);
}

void vomba_kv_cache_iswa::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    try {
        if ((flags & 1) == 0) {
            kv_base->state_read(io, seq_id, flags);
        }
        kv_swa->state_read(io, seq_id, flags);
    } catch (...) {
        // one half restored and the other not would pair keys of different states
        if (seq_id == -1) {
            // Both halves are emptied even when bit 0 kept the base cache from being read.
            kv_base->clear(true);
            kv_swa->clear(true);
        } else {
            kv_base->seq_rm(seq_id, -1, -1);
            kv_swa->seq_rm(seq_id, -1, -1);
        }
        throw;
    }
}

vomba_kv_cache * vomba_kv_cache_iswa::get_base() const {
    return kv_base.get();
}

vomba_kv_cache * vomba_kv_cache_iswa::get_swa() const {
    return kv_swa.get();
}

//
// memory context
//

vomba_kv_cache_iswa_context::vomba_kv_cache_iswa_context(vomba_memory_status status) : status(status) {}

// Has no micro-batches, so the first next() already returns false and get_ubatch() would throw.
vomba_kv_cache_iswa_context::vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv) :
    ctx_base(kv->get_base()->init_full()),
    ctx_swa(kv->get_swa()->init_full()),
    status(vomba_memory_status_combine(ctx_base->get_status(), ctx_swa->get_status())) {}

vomba_kv_cache_iswa_context::vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv, vomba_context * lctx,
                                                         bool optimize) :
    ctx_base(kv->get_base()->init_update(lctx, optimize)),
    ctx_swa(kv->get_swa()->init_update(lctx, optimize)),
    status(vomba_memory_status_combine(ctx_base->get_status(), ctx_swa->get_status())) {}

// The list is moved into the member first and both sub-contexts are built from that member, which
// get_ubatch() and next() also use. This depends on ubatches being declared before the contexts,
// and the contexts before status.
vomba_kv_cache_iswa_context::vomba_kv_cache_iswa_context(vomba_kv_cache_iswa * kv, slot_info_vec_t sinfos_base,
                                                         slot_info_vec_t sinfos_swa,
                                                         std::vector<vomba_ubatch> ubatches_inp) :
    ubatches(std::move(ubatches_inp)),
    ctx_base(new vomba_kv_cache_context(kv->get_base(), std::move(sinfos_base), ubatches)),
    ctx_swa(new vomba_kv_cache_context(kv->get_swa(), std::move(sinfos_swa), ubatches)),
    status(vomba_memory_status_combine(ctx_base->get_status(), ctx_swa->get_status())) {}

vomba_kv_cache_iswa_context::~vomba_kv_cache_iswa_context() = default;

bool vomba_kv_cache_iswa_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    // Both halves advance before the end test, keeping their positions level with i_cur. With 3
    // micro-batches, next() returns true, true, then false.
    ctx_base->next();
    ctx_swa->next();
    if (++i_cur >= ubatches.size()) {
        return false;
    }
    return true;
}

bool vomba_kv_cache_iswa_context::apply() {
    // Looser than the check in next(): a status that is neither success nor failure may still be
    // applied.
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    // both halves, always
    bool res = true;
    // The call stands left of && so that an earlier failure cannot short-circuit it.
    res = ctx_base->apply() && res;
    res = ctx_swa->apply() && res;
    return res;
}

const vomba_ubatch & vomba_kv_cache_iswa_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    // at() throws std::out_of_range once next() has returned false.
    return ubatches.at(i_cur);
}

vomba_memory_status vomba_kv_cache_iswa_context::get_status() const {
    return status;
}

const vomba_kv_cache_context * vomba_kv_cache_iswa_context::get_base() const {
    // Keeps out contexts built from a failure status alone, whose halves were never set. The cast
    // below is unchecked and relies on the cache handing out contexts of this class.
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_context *>(ctx_base.get());
}

const vomba_kv_cache_context * vomba_kv_cache_iswa_context::get_swa() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_context *>(ctx_swa.get());
}
