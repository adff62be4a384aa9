#pragma once

// The planning allocator behind the graph allocator, exposed for the allocator's own tests.

#include "zarn-alloc.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_DYN_MAX_CHUNKS     16
#define ZARN_DYN_MAX_FREE_BLOCKS 256

struct zarn_buffer_address {
    int    chunk;  // -1 when the tensor has no place of its own
    size_t offset; // SIZE_MAX likewise
};

struct zarn_free_block {
    size_t offset;
    size_t size;
};

struct zarn_tallocr_chunk {
    struct zarn_free_block free_blocks[ZARN_DYN_MAX_FREE_BLOCKS]; // sorted by offset, never adjacent
    int                    n_free_blocks;
    size_t                 max_size; // highest end offset handed out: the chunk's buffer size
};

// Never touches memory: hands out offsets within up to 16 chunks.
struct zarn_dyn_tallocr {
    size_t                      alignment;
    size_t                      max_chunk_size;
    struct zarn_tallocr_chunk * chunks[ZARN_DYN_MAX_CHUNKS];
    int                         n_chunks;
};

struct zarn_dyn_tallocr * zarn_dyn_tallocr_new(size_t alignment, size_t max_buffer_size);
void                      zarn_dyn_tallocr_free(struct zarn_dyn_tallocr * alloc);
void                      zarn_dyn_tallocr_reset(struct zarn_dyn_tallocr * alloc);
// false (after a logged line) when no chunk can take the request
bool                      zarn_dyn_tallocr_alloc(struct zarn_dyn_tallocr * alloc, size_t size, const struct zarn_tensor * tensor,
                                                 struct zarn_buffer_address * addr);
// false (after a logged line) when the chunk has no room left to record another free block
bool                      zarn_dyn_tallocr_free_bytes(struct zarn_dyn_tallocr * alloc, struct zarn_buffer_address addr, size_t size);

#ifdef __cplusplus
}
#endif
