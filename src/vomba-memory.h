#pragma once

// The interface of a context's sequence memory. Every operation that places or changes data in
// device memory is first prepared as a memory context (which never changes what the module
// remembers) and applied later, micro-batch by micro-batch, by the inference context. Sequence
// edits, breakdown and state are called directly, between batches. One thread at a time, no locks.
//
// Position ranges are half-open [p0, p1); a negative p0 means from the first position, a negative
// p1 up to the last. Sequence id -1 means every sequence where an operation allows it.

#include "vomba.h"

#include "zarn-backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct vomba_ubatch;
struct vomba_context;
struct vomba_io_write_i;
struct vomba_io_read_i;
class vomba_batch_allocr;

enum vomba_memory_status : int32_t {
    VOMBA_MEMORY_STATUS_SUCCESS = 0,
    VOMBA_MEMORY_STATUS_NO_UPDATE,
    VOMBA_MEMORY_STATUS_FAILED_PREPARE,
    VOMBA_MEMORY_STATUS_FAILED_COMPUTE,
};

// The status of two sub-modules prepared together: the first failure, else SUCCESS when either has
// work, else NO_UPDATE.
vomba_memory_status vomba_memory_status_combine(vomba_memory_status s0, vomba_memory_status s1);

bool vomba_memory_status_is_fail(vomba_memory_status status);

// One prepared memory operation: the micro-batches of a batch with their cells, a pending update,
// or a worst-case reservation.
struct vomba_memory_context_i {
    virtual ~vomba_memory_context_i() = default;

    // moves to the next micro-batch; false when there is none
    virtual bool next() = 0;
    // applies the current step to the module; false on failure
    virtual bool apply() = 0;

    // the current micro-batch (batch contexts only)
    virtual const vomba_ubatch & get_ubatch() const = 0;

    virtual vomba_memory_status get_status() const = 0;
};

using vomba_memory_context_ptr = std::unique_ptr<vomba_memory_context_i>;

struct vomba_memory_i {
    // layer predicate: false leaves the layer out
    using layer_filter_cb = std::function<bool(int32_t il)>;
    // layer map: the layer whose cache il uses, negative for its own
    using layer_reuse_cb = std::function<int32_t(int32_t il)>;

    virtual ~vomba_memory_i() = default;

    // Cuts the allocator's validated batch into micro-batches of at most n_ubatch tokens and finds
    // room for all of them; the context's status tells whether it fits.
    virtual vomba_memory_context_ptr init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) = 0;

    // The largest state the module can hold, for worst-case graph reservation only.
    virtual vomba_memory_context_ptr init_full() = 0;

    // Pending internal work (position shifts, copies between streams); NO_UPDATE when none.
    virtual vomba_memory_context_ptr init_update(vomba_context * lctx, bool optimize) = 0;

    virtual bool get_can_shift() const = 0;

    // Forgets every sequence; with data the buffers are also zeroed.
    virtual void clear(bool data) = 0;

    // false when the module cannot remove that range (a single module then changes nothing)
    virtual bool seq_rm  (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) = 0;
    virtual void seq_cp  (vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) = 0;
    virtual void seq_keep(vomba_seq_id seq_id) = 0;
    virtual void seq_add (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) = 0;
    virtual void seq_div (vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) = 0;

    // -1 when the sequence holds nothing
    virtual vomba_pos seq_pos_min(vomba_seq_id seq_id) const = 0;
    virtual vomba_pos seq_pos_max(vomba_seq_id seq_id) const = 0;

    // device bytes held, by buffer type
    virtual std::map<zarn_backend_buffer_type_t, size_t> memory_breakdown() const = 0;

    // The state payload of one sequence or (-1) all; reading throws std::runtime_error on a payload
    // it cannot place, after undoing what it placed.
    virtual void state_write(vomba_io_write_i & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) const = 0;
    virtual void state_read (vomba_io_read_i  & io, vomba_seq_id seq_id = -1, uint32_t flags = 0) = 0;
};

using vomba_memory_ptr = std::unique_ptr<vomba_memory_i>;
