// Moves sequence state between live tensors and kept device copies in two phases. During a pass
// the writer and the reader transfer plain values at once but merely list the tensor ranges; the
// copying waits for finish(), which the caller must invoke, since no destructor does it. Both
// sides group the ranges by the buffer type of their tensor and keep the recorded order inside a
// group, so a group's copies form one byte stream that the reader can cut anew. The storage map is
// held by reference and must outlive the writer or reader using it.
#define ZARN_FILE "src/vomba-context-state-device"

#include "vomba-context-state-device.h"

#include "vomba-impl.h"

#include "zarn-alloc.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

struct zarn_context_deleter {
    void operator()(zarn_context * ctx) const { zarn_free(ctx); }
};
using zarn_context_ptr = std::unique_ptr<zarn_context, zarn_context_deleter>;

zarn_context_ptr new_view_context(size_t n_tensors) {
    // The arena is sized for descriptors alone, one overhead per tensor, so a caller has to pass
    // at least the number of tensors it will create.
    zarn_init_params params = { n_tensors * zarn_tensor_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(params);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create a tensor context for the sequence state");
    }
    return zarn_context_ptr(ctx);
}

// Supplies the grouping key for both finish() methods. A tensor without a buffer has no type to
// group under and throws; both callers group everything before they copy, so kept and live data
// are still unchanged then.
zarn_backend_buffer_type_t buft_of(const zarn_tensor * t) {
    if (t->buffer == nullptr) {
        throw std::runtime_error(vomba_format("state tensor '%s' has no buffer", t->name));
    }
    return zarn_backend_buffer_get_type(t->buffer);
}

// A view made in a context without data may already carry its address but not yet its buffer.
void init_view(zarn_tensor * t) {
    if (t->buffer == nullptr && zarn_backend_view_init(t) != ZARN_STATUS_SUCCESS) {
        throw std::runtime_error("failed to initialise a view of the sequence state");
    }
}

// elements of a byte range of whole blocks of the type
int64_t range_elements(zarn_type type, size_t size) {
    // Dividing first drops the bytes of a partial block. With 32 elements in an 18-byte block, 36
    // bytes give 36 / 18 * 32 = 64 elements; with a plain 2-byte type they give 18.
    return (int64_t) (size / zarn_type_size(type) * zarn_blck_size(type));
}

} // namespace

//
// vomba_memory_buffer
//

vomba_memory_buffer::~vomba_memory_buffer() {
    release();
}

// The default member initialisers have run by now, so the release() inside the assignment finds
// null handles and empty lists.
vomba_memory_buffer::vomba_memory_buffer(vomba_memory_buffer && other) noexcept {
    *this = std::move(other);
}

vomba_memory_buffer & vomba_memory_buffer::operator=(vomba_memory_buffer && other) noexcept {
    if (this != &other) {
        // The handles are about to be overwritten, so what they own must go first. Resetting other
        // further down leaves a single owner, and its destructor then has nothing to free twice.
        release();
        n_tensors  = other.n_tensors;
        total_size = other.total_size;
        buf        = other.buf;
        ctx        = other.ctx;
        src_views  = std::move(other.src_views);
        copies     = std::move(other.copies);

        other.n_tensors  = 0;
        other.total_size = 0;
        other.buf        = nullptr;
        other.ctx        = nullptr;
        other.src_views.clear();
        other.copies.clear();
    }
    return *this;
}

// Both lists point at descriptors inside ctx and would dangle once it is freed, so they are
// emptied too. The two counts are left alone; the move assignment sets them right afterwards.
void vomba_memory_buffer::release() {
    zarn_backend_buffer_free(buf);
    if (ctx != nullptr) {
        zarn_free(ctx);
    }
    buf = nullptr;
    ctx = nullptr;
    src_views.clear();
    copies.clear();
}

//
// writer
//

vomba_io_write_device::vomba_io_write_device(uint8_t * dst, size_t size, vomba_seq_storage & storage) :
    ptr(dst), buf_size(size), storage(storage) {}

void vomba_io_write_device::write(const void * src, size_t size) {
    if (size > buf_size) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    memcpy(ptr, src, size);
    ptr += size;
    buf_size -= size;
    size_written += size;
}

void vomba_io_write_device::write_tensor(const zarn_tensor * tensor, size_t offset, size_t size) {
    // Takes no room in the caller's buffer and is not counted in size_written. The tensor must
    // stay alive until finish() has read it.
    pending.push_back({ tensor, offset, size });
}

size_t vomba_io_write_device::n_bytes() {
    return size_written;
}

void vomba_io_write_device::finish() {
    std::map<zarn_backend_buffer_type_t, std::vector<record>> groups;
    for (const record & r : pending) {
        groups[buft_of(r.tensor)].push_back(r);
    }

    for (auto & [buft, records] : groups) {
        vomba_memory_buffer fresh;
        // One view and one copy per record. The smart pointer keeps the context until
        // ctx.release() hands it to fresh, so an exception before that, or an unchanged layout,
        // frees it without further code.
        zarn_context_ptr    ctx = new_view_context(2 * records.size());
        fresh.n_tensors = (int32_t) records.size();
        for (const record & r : records) {
            const int64_t ne = range_elements(r.tensor->type, r.size);
            zarn_tensor * src  = zarn_view_1d(ctx.get(), const_cast<zarn_tensor *>(r.tensor), ne, r.offset);
            zarn_tensor * copy = zarn_new_tensor_1d(ctx.get(), r.tensor->type, ne);
            fresh.src_views.push_back(src);
            fresh.copies.push_back(copy);
            fresh.total_size += r.size;
        }

        // The first save for a buffer type creates an empty entry here, whose null buf leads to
        // the allocation branch.
        vomba_memory_buffer & entry = storage[buft];

        bool same_layout = entry.buf != nullptr && entry.n_tensors == fresh.n_tensors &&
                           entry.total_size == fresh.total_size;
        // Equal counts and totals do not settle it: ranges of 40 and 60 bytes and ranges of 60 and
        // 40 bytes both add up to 100. Each view must cover the same part of the same tensor, or
        // the kept views would copy the wrong ranges.
        for (size_t i = 0; same_layout && i < fresh.src_views.size(); ++i) {
            const zarn_tensor * a = entry.src_views[i];
            const zarn_tensor * b = fresh.src_views[i];
            same_layout = a->type == b->type && zarn_are_same_shape(a, b) && a->view_src == b->view_src &&
                          a->view_offs == b->view_offs;
        }

        if (!same_layout) {
            // the copies may be cut differently from last time: reuse the buffer only when they fit
            const size_t needed   = zarn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), buft);
            const size_t max_size = zarn_backend_buft_get_max_size(buft);
            const size_t old_size = entry.buf ? zarn_backend_buffer_get_size(entry.buf) : 0;

            // With 4 MiB kept, a layout needing 3 MiB is placed in the old buffer, while one
            // needing 5 MiB gets a new one.
            if (entry.buf != nullptr && needed <= old_size && old_size <= max_size) {
                zarn_backend_buffer_t keep = entry.buf;
                // Otherwise the move below would run release() on entry and free the very buffer
                // that fresh has taken over. The old context is still freed there.
                entry.buf = nullptr;
                fresh.buf = keep;
                fresh.ctx = ctx.release();
                entry     = std::move(fresh);

                for (zarn_tensor * v : entry.src_views) {
                    init_view(v);
                }
                zarn_tallocr talloc = zarn_tallocr_new(entry.buf);
                for (zarn_tensor * c : entry.copies) {
                    if (zarn_tallocr_alloc(&talloc, c) != ZARN_STATUS_SUCCESS) {
                        throw std::runtime_error("failed to place the sequence state copies");
                    }
                }
            } else {
                zarn_backend_buffer_t nbuf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft);
                if (nbuf == nullptr) {
                    // The old copies do not match the state being saved, so they are dropped as
                    // well. entry refers into storage and must not be used after this.
                    storage.erase(buft);
                    throw std::runtime_error(vomba_format("failed to allocate a '%s' buffer of %zu bytes for the sequence state",
                                                    zarn_backend_buft_name(buft), needed));
                }
                fresh.buf = nbuf;
                fresh.ctx = ctx.release();
                entry     = std::move(fresh); // frees the old buffer
                for (zarn_tensor * v : entry.src_views) {
                    init_view(v);
                }
                VOMBA_LOG_INFO("%s: allocated '%s' buffer %.3f MiB\n", "~vomba_io_write_device",
                               zarn_backend_buft_name(buft), zarn_backend_buffer_get_size(entry.buf) / 1024.0 / 1024.0);
            }
        }

        // Reached with a new layout and an unchanged one alike. The views look at the live
        // tensors, so a repeated save needs no new descriptors to pick up changed data.
        for (size_t i = 0; i < entry.src_views.size(); ++i) {
            zarn_backend_tensor_copy(entry.src_views[i], entry.copies[i]);
        }
    }

    // kept data of buffer types this state no longer uses could only be restored by mistake
    for (auto it = storage.begin(); it != storage.end();) {
        // Either branch yields the next valid iterator. If the pass recorded no range at all,
        // there are no groups and storage ends up empty.
        it = groups.count(it->first) ? std::next(it) : storage.erase(it);
    }
    pending.clear();
}

//
// reader
//

vomba_io_read_device::vomba_io_read_device(const uint8_t * src, size_t size, const vomba_seq_storage & storage) :
    ptr(src), buf_size(size), storage(storage) {}

void vomba_io_read_device::read(void * dst, size_t size) {
    if (size > buf_size) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    memcpy(dst, ptr, size);
    ptr += size;
    buf_size -= size;
    size_read += size;
}

void vomba_io_read_device::read_tensor(zarn_tensor * tensor, size_t offset, size_t size) {
    pending.push_back({ tensor, offset, size });
}

size_t vomba_io_read_device::n_bytes() {
    return size_read;
}

void vomba_io_read_device::finish() {
    // Leftover plain bytes mean that buffer and pass disagree; this is found before any tensor is
    // written.
    if (buf_size != 0) {
        throw std::runtime_error(vomba_format("%zu bytes left after the sequence state", buf_size));
    }

    std::map<zarn_backend_buffer_type_t, std::vector<record>> groups;
    for (const record & r : pending) {
        groups[buft_of(r.tensor)].push_back(r);
    }

    // One piece: bytes of a kept copy into a destination range. The ranges may be cut differently
    // from the ones saved (cells placed apart or together), so the kept copies are read as one
    // stream; every piece must join ranges of the same element type at whole blocks.
    struct piece {
        zarn_tensor * dst;
        size_t        dst_offset;
        zarn_tensor * src;
        size_t        src_offset;
        size_t        size;
    };
    // Collected for all buffer types before the first copy, so a mismatch in a later group throws
    // while the destination tensors are still as they were.
    std::vector<piece> pieces;

    for (auto & [buft, records] : groups) {
        const auto it = storage.find(buft);
        uint64_t total = 0;
        for (const record & r : records) {
            total += r.size;
        }
        if (it == storage.end() || it->second.buf == nullptr || it->second.total_size != total) {
            VOMBA_LOG_ERROR("%s: memory buffer mismatch\n", "~vomba_io_read_device");
            throw std::runtime_error("memory buffer mismatch");
        }
        const vomba_memory_buffer & kept = it->second;

        // k and off are the read position in the stream of kept copies and carry over between
        // records. Copies of 100 and 60 bytes read into ranges of 40 and 120 give three pieces: 40
        // bytes from copy 0 at 0, 60 from copy 0 at 40, and 60 from copy 1 at 0.
        size_t k   = 0;
        size_t off = 0;
        for (const record & r : records) {
            size_t rem  = r.size;
            size_t roff = r.offset;
            while (rem > 0) {
                // A loop rather than one step, so empty copies are skipped too.
                while (k < kept.copies.size() && off == zarn_nbytes(kept.copies[k])) {
                    ++k;
                    off = 0;
                }
                ZARN_ASSERT(k < kept.copies.size()); // the totals agree
                zarn_tensor * src   = kept.copies[k];
                const size_t  n     = std::min(rem, zarn_nbytes(src) - off);
                const size_t  block = zarn_type_size(src->type);
                if (src->type != r.tensor->type || n % block != 0 || off % block != 0) {
                    VOMBA_LOG_ERROR("%s: memory buffer mismatch\n", "~vomba_io_read_device");
                    throw std::runtime_error("memory buffer mismatch");
                }
                pieces.push_back({ r.tensor, roff, src, off, n });
                rem -= n;
                roff += n;
                off += n;
            }
        }
    }

    // Two views per piece; the extra one keeps the requested size above zero when there are no
    // pieces.
    zarn_context_ptr ctx = new_view_context(2 * pieces.size() + 1);
    for (const piece & p : pieces) {
        const int64_t ne = range_elements(p.src->type, p.size);
        zarn_tensor * dv = zarn_view_1d(ctx.get(), p.dst, ne, p.dst_offset);
        zarn_tensor * sv = zarn_view_1d(ctx.get(), p.src, ne, p.src_offset);
        init_view(dv);
        init_view(sv);
        zarn_backend_tensor_copy(sv, dv);
    }
    pending.clear();
}
