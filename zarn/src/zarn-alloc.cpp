// Tensor placement, the linear allocator, context placement and the graph allocator.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-alloc-impl.h"
#include "zarn-backend-impl.h"
#include "zarn-backend-meta.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Places tensors in backend buffers along two routes. The direct route walks a context, cuts its
// tensors into groups that fit the buffer type's maximum size, allocates a buffer for each group
// and fills it front to back with a bump allocator, while views borrow the place of their source.
// The planning route touches no tensor memory: it keeps sorted free lists for a few chunks, hands
// out chunk and offset pairs and takes ranges back for reuse. Both round sizes up to the
// alignment, so the same request has to be rounded the same way wherever it is counted.
static size_t aligned_offset(size_t offset, size_t alignment) {
    // Integer division makes this work for alignments that are not powers of two, but zero would
    // divide by zero. With alignment 32, 70 becomes 101 / 32 * 32 = 96, while 64 stays 64 and 0
    // stays 0.
    return (offset + alignment - 1) / alignment * alignment;
}

// ---------------------------------------------------------------------------------------------
// Tensor placement

enum zarn_status zarn_backend_tensor_alloc(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, void * addr) {
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->buffer == NULL);
    ZARN_ASSERT(tensor->data == NULL);
    // A view gets its place from zarn_backend_view_init instead, and a tensor is placed only once:
    // both of its place fields must still be NULL.
    ZARN_ASSERT(tensor->view_src == NULL);
    ZARN_ASSERT(buffer);
    ZARN_ASSERT(addr >= zarn_backend_buffer_get_base(buffer));
    // For a meta buffer only the lower bound above is checked. For others the tensor's full
    // allocation size, which the buffer reports, must end at or before the buffer's end.
    ZARN_ASSERT(zarn_backend_buffer_is_meta(buffer) || (char *) addr + zarn_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) zarn_backend_buffer_get_base(buffer) + zarn_backend_buffer_get_size(buffer));

    // Both fields are filled in before the init call, which therefore receives a tensor that
    // already has its place. A failing status is passed on without clearing them here.
    tensor->buffer = buffer;
    tensor->data   = addr;
    return zarn_backend_buffer_init_tensor(buffer, tensor);
}

enum zarn_status zarn_backend_view_init(struct zarn_tensor * tensor) {
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->buffer == NULL);
    ZARN_ASSERT(tensor->view_src != NULL);
    // The source must have been placed before its view, since the view's address is computed from
    // the source's.
    ZARN_ASSERT(tensor->view_src->buffer != NULL);
    ZARN_ASSERT(tensor->view_src->data != NULL);

    // The view shares the source's buffer and takes no bytes of its own, which is why the sizing
    // loop in alloc_ctx_tensors_impl counts it as zero.
    tensor->buffer = tensor->view_src->buffer;
    tensor->data   = (char *) tensor->view_src->data + tensor->view_offs;
    return zarn_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---------------------------------------------------------------------------------------------
// Linear allocator

struct zarn_tallocr zarn_tallocr_new(zarn_backend_buffer_t buffer) {
    void * base  = zarn_backend_buffer_get_base(buffer);
    // With align 32 and a base that is 8 past a multiple of 32, the offset becomes (32 - 8) % 32 =
    // 24. The outer modulo turns the 32 of an already aligned base into 0.
    size_t align = zarn_backend_buffer_get_alignment(buffer);
    // the first tensor is aligned even when the base is not
    size_t offset = (align - (uintptr_t) base % align) % align;

    struct zarn_tallocr talloc = {
        /* .buffer    = */ buffer,
        /* .base      = */ base,
        /* .alignment = */ align,
        /* .offset    = */ offset,
    };
    return talloc;
}

enum zarn_status zarn_tallocr_alloc(struct zarn_tallocr * talloc, struct zarn_tensor * tensor) {
    size_t size = zarn_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    // Padding the size rather than the offset keeps the offset aligned for the next tensor, given
    // that zarn_tallocr_new started it on an aligned address.
    size = aligned_offset(size, talloc->alignment);

    // Running out of space aborts instead of returning a status, so the caller has to size the
    // buffer beforehand. The returned status only reports how tensor initialization went.
    if (talloc->offset + size > zarn_backend_buffer_get_size(talloc->buffer)) {
        ZARN_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       __func__, tensor->name, size, zarn_backend_buffer_get_size(talloc->buffer) - talloc->offset);
        ZARN_ABORT("not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    talloc->offset += size;
    return zarn_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---------------------------------------------------------------------------------------------
// Context placement

static void free_buffers(std::vector<zarn_backend_buffer_t> & buffers) {
    for (zarn_backend_buffer_t buffer : buffers) {
        zarn_backend_buffer_free(buffer);
    }
    // Clearing leaves no dangling handles behind in the caller's vector.
    buffers.clear();
}

// Allocates one buffer of the given size and places the tensors from first up to, but not
// including, last; a NULL last means the end of the context. On failure it frees every buffer
// collected so far, including those of earlier ranges, so the caller can simply return.
static bool alloc_tensor_range(struct zarn_context * ctx, struct zarn_tensor * first, struct zarn_tensor * last,
                               zarn_backend_buffer_type_t buft, size_t size, std::vector<zarn_backend_buffer_t> & buffers) {
    zarn_backend_buffer_t buffer = zarn_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", __func__, zarn_backend_buft_name(buft), size);
        free_buffers(buffers);
        return false;
    }
    // Until push_back succeeds the new buffer is not in the vector, so free_buffers would miss it
    // and it is released separately. The exception then travels on to
    // zarn_backend_alloc_ctx_tensors_from_buft, which turns it into NULL.
    try {
        buffers.push_back(buffer);
    } catch (const std::bad_alloc &) {
        zarn_backend_buffer_free(buffer);
        free_buffers(buffers);
        throw;
    }

    struct zarn_tallocr tallocr = zarn_tallocr_new(buffer);
    for (struct zarn_tensor * t = first; t != last; t = zarn_get_next_tensor(ctx, t)) {
        enum zarn_status status = ZARN_STATUS_SUCCESS;
        // Tensors that already have data are left alone. This test and the one for view_src must
        // match those of the sizing loop, or the buffer size would not fit what is placed in it.
        if (t->data == NULL) {
            if (t->view_src == NULL) {
                status = zarn_tallocr_alloc(&tallocr, t);
            } else if (t->buffer == NULL) {
                // The source of the view needs its place by now, so it must come earlier in the
                // context or have been placed beforehand; otherwise the assertions in
                // zarn_backend_view_init stop the program.
                status = zarn_backend_view_init(t);
            }
        }
        if (status != ZARN_STATUS_SUCCESS) {
            ZARN_LOG_ERROR("%s: failed to initialize tensor %s\n", __func__, t->name);
            free_buffers(buffers);
            return false;
        }
    }
    return true;
}

// Shared by the real allocation and the dry run. With no_alloc set it makes the same cuts but
// creates no buffer, reports the sum through nbytes_total and returns NULL; without it,
// nbytes_total is left untouched.
static zarn_backend_buffer_t alloc_ctx_tensors_impl(struct zarn_context * ctx, zarn_backend_buffer_type_t buft,
                                                    size_t * nbytes_total, bool no_alloc) {
    ZARN_ASSERT(zarn_get_no_alloc(ctx) == true);

    const size_t alignment = zarn_backend_buft_get_alignment(buft);
    const size_t max_size  = zarn_backend_buft_get_max_size(buft);

    std::vector<zarn_backend_buffer_t> buffers;
    size_t total        = 0;
    size_t cur_buf_size = 0;
    struct zarn_tensor * first = zarn_get_first_tensor(ctx);
    // With alignment 32 and a maximum of 100, tensors of 40, 20 and 10 bytes pad to 64, 32 and 32.
    // The first two make a buffer of 96; the third would reach 128, so it starts a second buffer
    // of 32 and the total is 128.
    for (struct zarn_tensor * t = first; t != NULL; t = zarn_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        if (t->data == NULL && t->view_src == NULL) {
            this_size = aligned_offset(zarn_backend_buft_get_alloc_size(buft, t), alignment);
        }
        // cut only between tensors, so a tensor larger than max still gets a buffer of its own
        if (cur_buf_size > 0 && (cur_buf_size + this_size) > max_size) {
            if (!no_alloc && !alloc_tensor_range(ctx, first, t, buft, cur_buf_size, buffers)) {
                return NULL;
            }
            total += cur_buf_size;
            first = t;
            cur_buf_size = this_size;
        } else {
            cur_buf_size += this_size;
        }
    }
    // The loop only closes a group when the next tensor overflows it, so the last group is still
    // open here.
    if (cur_buf_size > 0) {
        total += cur_buf_size;
        if (!no_alloc && !alloc_tensor_range(ctx, first, NULL, buft, cur_buf_size, buffers)) {
            return NULL;
        }
    }

    if (no_alloc) {
        *nbytes_total = total;
        return NULL;
    }
    // NULL here means that no tensor needed space. Callers get the same value when an allocation
    // fails, so the result alone does not tell the two apart.
    if (buffers.empty()) {
        return NULL;
    }
    // A single buffer is returned as it is; several are wrapped so that the caller holds one
    // handle.
    if (buffers.size() == 1) {
        return buffers[0];
    }
    return zarn_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

zarn_backend_buffer_t zarn_backend_alloc_ctx_tensors_from_buft(struct zarn_context * ctx, zarn_backend_buffer_type_t buft) {
    size_t nbytes_total = 0;
    // Lack of host memory for the bookkeeping is reported as NULL, the same way as a failed buffer
    // allocation, instead of letting the exception reach the caller.
    try {
        if (zarn_backend_buft_is_meta(buft)) {
            // each member holds its slices at the offsets of its own buffer
            return zarn_backend_meta_alloc_ctx_tensors_from_buft(ctx, buft);
        }
        return alloc_ctx_tensors_impl(ctx, buft, &nbytes_total, false);
    } catch (const std::bad_alloc &) {
        ZARN_LOG_ERROR("%s: out of host memory\n", __func__);
        return NULL;
    }
}

size_t zarn_backend_alloc_ctx_tensors_from_buft_size(struct zarn_context * ctx, zarn_backend_buffer_type_t buft) {
    size_t nbytes_total = 0;
    zarn_backend_buffer_t buf = alloc_ctx_tensors_impl(ctx, buft, &nbytes_total, true);
    ZARN_ASSERT(!buf);
    return nbytes_total;
}

zarn_backend_buffer_t zarn_backend_alloc_ctx_tensors(struct zarn_context * ctx, zarn_backend_t backend) {
    return zarn_backend_alloc_ctx_tensors_from_buft(ctx, zarn_backend_get_default_buffer_type(backend));
}

// ---------------------------------------------------------------------------------------------
// Dynamic (planning) allocator

static const size_t DYN_MAX_SIZE = (size_t) INT64_MAX; // 2^63 - 1

struct zarn_dyn_tallocr * zarn_dyn_tallocr_new(size_t alignment, size_t max_buffer_size) {
    // Zeroed memory gives a valid empty state: no chunks, and NULL pointers that
    // zarn_dyn_tallocr_reset can pass to free. Chunks are created on the first request that needs
    // one.
    auto * alloc = (zarn_dyn_tallocr *) calloc(1, sizeof(zarn_dyn_tallocr));
    ZARN_ASSERT(alloc != NULL);
    alloc->alignment      = alignment;
    alloc->max_chunk_size = std::min(max_buffer_size, DYN_MAX_SIZE);
    return alloc;
}

// Drops every chunk with its free list and its max_size, so read the sizes of a finished plan
// first. Alignment and chunk limit stay, and the allocator can be used again at once.
void zarn_dyn_tallocr_reset(struct zarn_dyn_tallocr * alloc) {
    for (int i = 0; i < ZARN_DYN_MAX_CHUNKS; i++) {
        free(alloc->chunks[i]);
        alloc->chunks[i] = NULL;
    }
    alloc->n_chunks = 0;
}

void zarn_dyn_tallocr_free(struct zarn_dyn_tallocr * alloc) {
    if (alloc == NULL) {
        return;
    }
    zarn_dyn_tallocr_reset(alloc);
    free(alloc);
}

// Shifts the later blocks down rather than moving the last one into the gap, because merging and
// the search for the tail block both depend on offset order.
static void dyn_remove_block(zarn_tallocr_chunk * chunk, int i) {
    for (int j = i; j < chunk->n_free_blocks - 1; j++) {
        chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    }
    chunk->n_free_blocks--;
}

// Keeps the list sorted but does not merge, so the caller must first have ruled out a touching
// neighbour. On a full list it returns false and changes nothing.
static bool dyn_insert_block(zarn_tallocr_chunk * chunk, size_t offset, size_t size) {
    if (chunk->n_free_blocks >= ZARN_DYN_MAX_FREE_BLOCKS) {
        return false;
    }
    int insert_pos = 0;
    while (insert_pos < chunk->n_free_blocks && chunk->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    for (int j = chunk->n_free_blocks; j > insert_pos; j--) {
        chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    }
    chunk->free_blocks[insert_pos].offset = offset;
    chunk->free_blocks[insert_pos].size   = size;
    chunk->n_free_blocks++;
    return true;
}

// Returns the index of the new chunk, or -1 when all slots are taken. A request above the chunk
// limit gets a chunk of its own size, so one large tensor does not fail on the limit.
static int dyn_new_chunk(zarn_dyn_tallocr * alloc, size_t min_size) {
    if (alloc->n_chunks >= ZARN_DYN_MAX_CHUNKS) {
        return -1;
    }
    auto * chunk = (zarn_tallocr_chunk *) calloc(1, sizeof(zarn_tallocr_chunk));
    ZARN_ASSERT(chunk != NULL);
    chunk->n_free_blocks = 1;
    chunk->free_blocks[0].offset = 0;
    // the last chunk never runs out, so a seventeenth is never needed
    chunk->free_blocks[0].size = alloc->n_chunks == ZARN_DYN_MAX_CHUNKS - 1 ? DYN_MAX_SIZE : std::max(min_size, alloc->max_chunk_size);
    alloc->chunks[alloc->n_chunks] = chunk;
    alloc->n_chunks++;
    return alloc->n_chunks - 1;
}

bool zarn_dyn_tallocr_alloc(struct zarn_dyn_tallocr * alloc, size_t size, const struct zarn_tensor * tensor,
                            struct zarn_buffer_address * addr) {
    ZARN_UNUSED(tensor);
    size = aligned_offset(size, alloc->alignment);

    int    best_fit_chunk = -1;
    int    best_fit_block = -1;
    size_t max_avail      = 0;

    // best fit among the blocks that are not the last of their chunk
    for (int c = 0; c < alloc->n_chunks; c++) {
        zarn_tallocr_chunk * chunk = alloc->chunks[c];
        size_t best_fit_size = SIZE_MAX;
        // The last block is left out because it is normally the unused tail, and taking from it
        // may raise max_size. Holes between allocations lie below that mark and cost nothing.
        for (int i = 0; i < chunk->n_free_blocks - 1; i++) {
            zarn_free_block * block = &chunk->free_blocks[i];
            max_avail = std::max(max_avail, block->size);
            if (block->size >= size && block->size <= best_fit_size) {
                best_fit_chunk = c;
                best_fit_block = i;
                best_fit_size  = block->size;
            }
        }
    }

    if (best_fit_block == -1) {
        // the last block of a chunk: prefer the one that needs the chunk to grow the least
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            zarn_tallocr_chunk * chunk = alloc->chunks[c];
            if (chunk->n_free_blocks > 0) {
                zarn_free_block * block = &chunk->free_blocks[chunk->n_free_blocks - 1];
                max_avail = std::max(max_avail, block->size);
                if (block->size >= size) {
                    // Zero or more means the request fits below the chunk's present max_size; a
                    // negative value is the growth needed. With max_size 100, a block at 64 and
                    // size 32 give 100 - 96 = 4.
                    int64_t reuse_factor = (int64_t) chunk->max_size - (int64_t) (block->offset + size);
                    // While the best is negative, a larger value wins; once one fits without
                    // growth, the smallest leftover wins. Values -20, -5, 40 and 8 in turn are
                    // each taken, ending with 8.
                    if ((best_reuse < 0 && reuse_factor > best_reuse) || (reuse_factor >= 0 && reuse_factor < best_reuse)) {
                        best_reuse     = reuse_factor;
                        best_fit_chunk = c;
                        best_fit_block = chunk->n_free_blocks - 1;
                    }
                }
            }
        }
    }

    if (best_fit_block == -1) {
        best_fit_chunk = dyn_new_chunk(alloc, size);
        if (best_fit_chunk < 0) {
            ZARN_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                           __func__, size, max_avail);
            return false;
        }
        best_fit_block = 0;
    }

    zarn_tallocr_chunk * chunk = alloc->chunks[best_fit_chunk];
    zarn_free_block    * block = &chunk->free_blocks[best_fit_block];

    addr->chunk  = best_fit_chunk;
    addr->offset = block->offset;
    // The request is cut from the front of the block, so its start moves up and the list stays
    // sorted. An exact fit leaves size 0 and the entry is removed, which frees a slot in the list.
    block->offset += size;
    block->size   -= size;
    if (block->size == 0) {
        dyn_remove_block(chunk, best_fit_block);
    }
    // A high-water mark: freeing never lowers it, since the buffer must hold the plan's peak.
    chunk->max_size = std::max(chunk->max_size, addr->offset + size);
    return true;
}

bool zarn_dyn_tallocr_free_bytes(struct zarn_dyn_tallocr * alloc, struct zarn_buffer_address addr, size_t size) {
    ZARN_ASSERT(addr.chunk >= 0 && addr.chunk < alloc->n_chunks);
    // Pass the size given at allocation; the same rounding then restores the exact range that was
    // handed out.
    size = aligned_offset(size, alloc->alignment);
    zarn_tallocr_chunk * chunk = alloc->chunks[addr.chunk];

    // merge with a neighbouring free block where one touches
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        zarn_free_block * block = &chunk->free_blocks[i];
        // With alignment 32 and free blocks of 64 at 0 and 160 at 96, freeing 20 bytes at 64
        // rounds to 32 and grows the first block to 96. That now touches the second, so both
        // become one block of 256 at 0.
        if (block->offset + block->size == addr.offset) {
            block->size += size;
            if (i < chunk->n_free_blocks - 1) {
                zarn_free_block * next = &chunk->free_blocks[i + 1];
                if (block->offset + block->size == next->offset) {
                    block->size += next->size;
                    dyn_remove_block(chunk, i + 1);
                }
            }
            return true;
        }
        if (addr.offset + size == block->offset) {
            block->offset = addr.offset;
            block->size  += size;
            if (i > 0) {
                zarn_free_block * prev = &chunk->free_blocks[i - 1];
                if (prev->offset + prev->size == block->offset) {
                    prev->size += block->size;
                    dyn_remove_block(chunk, i);
                }
            }
            return true;
        }
    }
    // No free block touches the range, so it needs an entry of its own. If the list is full, the
    // range stays counted as in use.
    if (!dyn_insert_block(chunk, addr.offset, size)) {
        ZARN_LOG_ERROR("%s: out of free blocks (%d) in chunk %d\n", __func__, ZARN_DYN_MAX_FREE_BLOCKS, addr.chunk);
        return false;
    }
    return true;
}
