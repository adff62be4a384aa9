#pragma once

// The meta device: up to 16 simple devices seen as one, for tensor parallelism. Each weight is cut into
// one slice per device or copied whole to each, as the caller's split callback says; the distribution
// of every computed tensor follows from its operation; a graph runs as one copy per device, and partial
// sums are added up across the devices where a node's result is one.
//
// Ownership: meta devices and their buffer types live until the process ends; meta buffers are freed
// with zarn_backend_buffer_free, meta backends with zarn_backend_free.
// Failure: a graph or layout the meta backend cannot distribute ends the process through ZARN_ASSERT;
// a member that cannot hold its share makes the allocation return null after a logged line.
// Concurrency: devices are created and their buffer types requested from one thread at a time.

#include "zarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_BACKEND_META_MAX_DEVICES 16

enum zarn_backend_meta_split_axis {
    ZARN_BACKEND_SPLIT_AXIS_0        = 0,
    ZARN_BACKEND_SPLIT_AXIS_1        = 1,
    ZARN_BACKEND_SPLIT_AXIS_2        = 2,
    ZARN_BACKEND_SPLIT_AXIS_3        = 3,
    ZARN_BACKEND_SPLIT_AXIS_MIRRORED = 10, // every device holds the whole tensor
    ZARN_BACKEND_SPLIT_AXIS_PARTIAL  = 11, // every device holds an addend of the whole tensor
    ZARN_BACKEND_SPLIT_AXIS_NONE     = 98, // not determined yet
    ZARN_BACKEND_SPLIT_AXIS_UNKNOWN  = 99, // cannot be determined
};

// How one tensor is distributed. Along the split axis the tensor is n_segments segments in order;
// segment s occurs nr[s] times, each occurrence cut into one piece per device, piece j holding
// ne[s*n_bufs + j] elements.
struct zarn_backend_meta_split_state {
    enum zarn_backend_meta_split_axis axis;
    int64_t                           ne[16 * ZARN_BACKEND_META_MAX_DEVICES];
    uint32_t                          nr[16];
    uint32_t                          n_segments;
};

// Answers for every stored (not computed) tensor.
typedef struct zarn_backend_meta_split_state (*zarn_backend_meta_get_split_state_t)(const struct zarn_tensor * tensor,
                                                                                      void * userdata);

// One device per (devices in order, callback, userdata); the same arguments give the same handle.
zarn_backend_dev_t zarn_backend_meta_device(zarn_backend_dev_t * devs, size_t n_devs,
                                            zarn_backend_meta_get_split_state_t get_split_state, void * get_split_state_ud);

bool zarn_backend_dev_is_meta(zarn_backend_dev_t dev);
bool zarn_backend_is_meta(zarn_backend_t backend);

// "0" to "3", "MIRRORED", "PARTIAL", "NONE", "UNKNOWN"; another value aborts.
const char * zarn_backend_meta_split_axis_name(enum zarn_backend_meta_split_axis axis);

// The distribution of a tensor in a meta buffer; with assume_sync, partial sums count as summed.
struct zarn_backend_meta_split_state zarn_backend_meta_get_split_state(const struct zarn_tensor * tensor, bool assume_sync);

// Places every tensor of a no-alloc context in a new meta buffer, slices on their devices. Null (logged)
// when a split does not fit the tensor or a member cannot allocate its share.
zarn_backend_buffer_t zarn_backend_meta_alloc_ctx_tensors_from_buft(struct zarn_context * ctx,
                                                                    zarn_backend_buffer_type_t buft);

// The tensor's share on device j, or null when the tensor was never placed.
struct zarn_tensor * zarn_backend_meta_buffer_simple_tensor(const struct zarn_tensor * tensor, size_t j);

size_t         zarn_backend_meta_n_backends(zarn_backend_t meta_backend);
zarn_backend_t zarn_backend_meta_simple_backend(zarn_backend_t meta_backend, size_t index);

#ifdef __cplusplus
}
#endif
