#pragma once

// zarn memory placement: the linear allocator over one buffer, context placement and the graph allocator.
//
// Ownership: a zarn_tallocr owns nothing. A zarn_gallocr owns its compute buffers and is freed with
// zarn_gallocr_free; buffers returned by the context placement belong to the caller.
// Failure: zarn_tallocr_alloc past the end of its buffer ends the process (callers size the buffer first).
// The placement returns null and the graph allocator returns false after one logged line when memory
// cannot be had; running out of free blocks while planning is reported the same way.
// Concurrency: none; one allocator is used by one thread.

#include "zarn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_backend_buffer_type * zarn_backend_buffer_type_t;
typedef struct zarn_backend_buffer      * zarn_backend_buffer_t;
typedef struct zarn_backend             * zarn_backend_t;

// Bump allocator over one buffer.
struct zarn_tallocr {
    zarn_backend_buffer_t buffer;
    void *                base;
    size_t                alignment;
    size_t                offset;
};

struct zarn_tallocr zarn_tallocr_new(zarn_backend_buffer_t buffer);
enum zarn_status    zarn_tallocr_alloc(struct zarn_tallocr * talloc, struct zarn_tensor * tensor);

// Graph allocator: places a graph's intermediates in compute buffers with reuse; one buffer index per
// buffer type given.
typedef struct zarn_gallocr * zarn_gallocr_t;

zarn_gallocr_t zarn_gallocr_new  (zarn_backend_buffer_type_t buft);
zarn_gallocr_t zarn_gallocr_new_n(zarn_backend_buffer_type_t * bufts, int n_bufs);
void           zarn_gallocr_free (zarn_gallocr_t galloc); // null is ignored

// Plans a worst-case graph and grows the buffers to its peak; false when a buffer cannot be allocated
// or the plan does not fit. Id arrays may be null (index 0 for all).
bool zarn_gallocr_reserve  (zarn_gallocr_t galloc, struct zarn_cgraph * graph);
bool zarn_gallocr_reserve_n(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids);
// Plans only, writing the bytes each buffer index would take.
void zarn_gallocr_reserve_n_size(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes);

// Binds the graph's tensors to the reserved places; re-plans automatically with one buffer index.
// False when a new plan is needed but cannot be made.
bool zarn_gallocr_alloc_graph(zarn_gallocr_t galloc, struct zarn_cgraph * graph);

size_t zarn_gallocr_get_buffer_size(zarn_gallocr_t galloc, int buffer_id);

// Gives every tensor of a no-alloc context memory of one buffer type, in as few buffers as its maximum
// size allows (a multi-buffer when several); null when none was needed or memory cannot be had.
zarn_backend_buffer_t zarn_backend_alloc_ctx_tensors_from_buft(struct zarn_context * ctx, zarn_backend_buffer_type_t buft);
zarn_backend_buffer_t zarn_backend_alloc_ctx_tensors(struct zarn_context * ctx, zarn_backend_t backend);
// The bytes the placement above would allocate; allocates nothing.
size_t                zarn_backend_alloc_ctx_tensors_from_buft_size(struct zarn_context * ctx, zarn_backend_buffer_type_t buft);

// Operations whose result may overwrite one of their inputs.
bool zarn_op_can_inplace(enum zarn_op op);

#ifdef __cplusplus
}
#endif
