// Pairs two key-value caches, one for the model's latent keys and one for the indexer's keys, and
// drives them as a single memory. A batch is split once, both caches find slots for the same
// micro-batches, and the resulting context steps and applies the two halves together. Sequence
// edits, clearing and state transfer are forwarded to both, so that their contents keep describing
// the same tokens. Position queries rely on this and ask the latent cache alone.
#define ZARN_FILE "src/vomba-kv-cache-dsa"
#include "vomba-kv-cache-dsa.h"

#include "vomba-batch.h"
#include "vomba-impl.h"
#include "vomba-model.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The model's hyper-parameters as the indexer cache sees them: one key head of the indexer's length
// whose rotary part leads the head, rotated as the graph rotates it, so that a position shift moves it
// the same way.
vomba_hparams indexer_hparams(const vomba_hparams & hp) {
    // Works on a copy, so the model's own hyper-parameters stay as they are for the latent cache.
    vomba_hparams h = hp;
    std::fill(h.n_head_kv_arr.begin(), h.n_head_kv_arr.end(), 1u);
    h.n_embd_head_k_raw = h.indexer_head_size;
    h.n_lora_kv         = 0;
    h.rope_type         = h.indexer_rope_type;
    return h;
}

} // namespace

// Both caches get the same size, stream layout, filter and reuse callbacks; they differ only in
// hyper-parameters. A unified cache has one stream, otherwise there is one for each possible
// sequence.
vomba_kv_cache_dsa::vomba_kv_cache_dsa(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans,
                                       bool offload, bool kv_unified, uint32_t kv_size, uint32_t n_seq_max,
                                       uint32_t n_pad, uint32_t n_swa, vomba_swa_type swa_type,
                                       const layer_filter_cb & filter, const layer_reuse_cb & reuse) :
    hparams_lid(model.hparams), n_stream(kv_unified ? 1 : n_seq_max) {
    const char * name = "vomba_kv_cache_dsa";
    VOMBA_LOG_INFO("%s: creating main KV cache, size = %u cells\n", name, kv_size);
    mla = std::make_unique<vomba_kv_cache>(model, model.hparams, type_k, type_v, v_trans, offload, kv_unified, kv_size,
                                           n_seq_max, n_pad, n_swa, swa_type, nullptr, filter, reuse, nullptr);
    // This must come before the indexer cache is built, because that cache receives hparams_lid
    // and keeps referring to it. Until here the member is just a copy of the model's values.
    hparams_lid = indexer_hparams(model.hparams);
    VOMBA_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", name, kv_size);
    lid = std::make_unique<vomba_kv_cache>(model, hparams_lid, type_k, type_v, v_trans, offload, kv_unified, kv_size,
                                           n_seq_max, n_pad, n_swa, swa_type, nullptr, filter, reuse, nullptr);
}

vomba_kv_cache_dsa::~vomba_kv_cache_dsa() {
    lid.reset();
    mla.reset();
}

// Splits the whole batch before asking either cache for slots. Any failure is returned as a
// context carrying a failed status, not thrown.
vomba_memory_context_ptr vomba_kv_cache_dsa::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                        bool embd_all) {
    (void) embd_all;

    balloc.split_reset();
    std::vector<vomba_ubatch> ubatches;
    while (true) {
        // A single stream takes the simple split; several streams need the equal split.
        vomba_ubatch ubatch = n_stream == 1 ? balloc.split_simple(n_ubatch) : balloc.split_equal(n_ubatch, true, 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }
    // An empty micro-batch ends the loop even if the splitter could not place every token, so the
    // used count is compared with the total.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<vomba_kv_cache_dsa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // An empty result means that no placement was found for the micro-batches.
    auto sinfos_mla = mla->prepare(ubatches);
    if (sinfos_mla.empty()) {
        return std::make_unique<vomba_kv_cache_dsa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    // The indexer cache searches for its own slots, using the very same micro-batches.
    auto sinfos_lid = lid->prepare(ubatches);
    if (sinfos_lid.empty()) {
        return std::make_unique<vomba_kv_cache_dsa_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<vomba_kv_cache_dsa_context>(this, std::move(sinfos_mla), std::move(sinfos_lid),
                                                        std::move(ubatches));
}

vomba_memory_context_ptr vomba_kv_cache_dsa::init_full() {
    return std::make_unique<vomba_kv_cache_dsa_context>(this);
}

vomba_memory_context_ptr vomba_kv_cache_dsa::init_update(vomba_context * lctx, bool optimize) {
    return std::make_unique<vomba_kv_cache_dsa_context>(this, lctx, optimize);
}

// A shift has to move both caches alike, so both must support it and their sizes must match.
bool vomba_kv_cache_dsa::get_can_shift() const {
    return mla->get_can_shift() && lid->get_can_shift() && mla->get_size() == lid->get_size();
}

void vomba_kv_cache_dsa::clear(bool data) {
    mla->clear(data);
    lid->clear(data);
}

bool vomba_kv_cache_dsa::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    // both are always asked
    const bool res_mla = mla->seq_rm(seq_id, p0, p1);
    const bool res_lid = lid->seq_rm(seq_id, p0, p1);
    return res_mla && res_lid;
}

void vomba_kv_cache_dsa::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    mla->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    lid->seq_cp(seq_id_src, seq_id_dst, p0, p1);
}

void vomba_kv_cache_dsa::seq_keep(vomba_seq_id seq_id) {
    mla->seq_keep(seq_id);
    lid->seq_keep(seq_id);
}

void vomba_kv_cache_dsa::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    mla->seq_add(seq_id, p0, p1, shift);
    lid->seq_add(seq_id, p0, p1, shift);
}

void vomba_kv_cache_dsa::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    mla->seq_div(seq_id, p0, p1, d);
    lid->seq_div(seq_id, p0, p1, d);
}

// The latent cache answers for both, which holds only while every sequence edit reaches the two of
// them.
vomba_pos vomba_kv_cache_dsa::seq_pos_min(vomba_seq_id seq_id) const {
    return mla->seq_pos_min(seq_id);
}

vomba_pos vomba_kv_cache_dsa::seq_pos_max(vomba_seq_id seq_id) const {
    return mla->seq_pos_max(seq_id);
}

std::map<zarn_backend_buffer_type_t, size_t> vomba_kv_cache_dsa::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> res = mla->memory_breakdown();
    for (const auto & [buft, size] : lid->memory_breakdown()) {
        // A buffer type used by both caches is summed: 100 bytes and 20 bytes give one entry of
        // 120. A type new to the map starts from zero.
        res[buft] += size;
    }
    return res;
}

// Nothing separates the two payloads, so state_read must consume them in this same order.
void vomba_kv_cache_dsa::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    mla->state_write(io, seq_id, flags);
    lid->state_write(io, seq_id, flags);
}

void vomba_kv_cache_dsa::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    try {
        mla->state_read(io, seq_id, flags);
        lid->state_read(io, seq_id, flags);
    } catch (...) {
        // latent keys restored beside indexer keys of another state would select the wrong positions
        if (seq_id == -1) {
            mla->clear(true);
            lid->clear(true);
        } else {
            mla->seq_rm(seq_id, -1, -1);
            lid->seq_rm(seq_id, -1, -1);
        }
        throw;
    }
}

// The pointer stays owned by this object.
vomba_kv_cache * vomba_kv_cache_dsa::get_mla() const {
    return mla.get();
}

vomba_kv_cache * vomba_kv_cache_dsa::get_lid() const {
    return lid.get();
}

//
// memory context
//

vomba_kv_cache_dsa_context::vomba_kv_cache_dsa_context(vomba_memory_status status) : status(status) {}

// No micro-batches are stored here, so next() returns false at once and get_ubatch() would throw.
// The status merges those of the two halves.
vomba_kv_cache_dsa_context::vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv) :
    ctx_mla(kv->get_mla()->init_full()),
    ctx_lid(kv->get_lid()->init_full()),
    status(vomba_memory_status_combine(ctx_mla->get_status(), ctx_lid->get_status())) {}

vomba_kv_cache_dsa_context::vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv, vomba_context * lctx, bool optimize) :
    ctx_mla(kv->get_mla()->init_update(lctx, optimize)),
    ctx_lid(kv->get_lid()->init_update(lctx, optimize)),
    status(vomba_memory_status_combine(ctx_mla->get_status(), ctx_lid->get_status())) {}

// ubatches is declared before the two halves and so is initialized first. They are given the
// member, since the parameter has already been moved from.
vomba_kv_cache_dsa_context::vomba_kv_cache_dsa_context(vomba_kv_cache_dsa * kv, slot_info_vec_t sinfos_mla,
                                                       slot_info_vec_t sinfos_lid,
                                                       std::vector<vomba_ubatch> ubatches_inp) :
    ubatches(std::move(ubatches_inp)),
    ctx_mla(new vomba_kv_cache_context(kv->get_mla(), std::move(sinfos_mla), ubatches)),
    ctx_lid(new vomba_kv_cache_context(kv->get_lid(), std::move(sinfos_lid), ubatches)),
    status(vomba_memory_status_combine(ctx_mla->get_status(), ctx_lid->get_status())) {}

vomba_kv_cache_dsa_context::~vomba_kv_cache_dsa_context() {
    ctx_lid.reset();
    ctx_mla.reset();
}

// Both halves advance together with i_cur, keeping all three on the same micro-batch. With three
// micro-batches, successive calls return true, true, false.
bool vomba_kv_cache_dsa_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    ctx_mla->next();
    ctx_lid->next();
    return ++i_cur < ubatches.size();
}

bool vomba_kv_cache_dsa_context::apply() {
    // Only failure statuses are refused here, whereas next() and the getters demand success.
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    // both halves, always
    bool res = true;
    // The call stands left of && so that it runs even when res is already false.
    res = ctx_mla->apply() && res;
    res = ctx_lid->apply() && res;
    return res;
}

const vomba_ubatch & vomba_kv_cache_dsa_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    // at() throws std::out_of_range once next() has moved past the last micro-batch.
    return ubatches.at(i_cur);
}

vomba_memory_status vomba_kv_cache_dsa_context::get_status() const {
    return status;
}

// The half is held through its base interface, and the unchecked cast relies on it being a
// vomba_kv_cache_context. The assertion keeps out contexts built from a failure status, whose
// halves are null.
const vomba_kv_cache_context * vomba_kv_cache_dsa_context::get_mla() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_context *>(ctx_mla.get());
}

const vomba_kv_cache_context * vomba_kv_cache_dsa_context::get_lid() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return static_cast<const vomba_kv_cache_context *>(ctx_lid.get());
}
