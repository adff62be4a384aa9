#pragma once

// zarn backends: buffer types, buffers, devices, backends, events, the registry and the scheduler.
//
// Ownership: buffers are freed with zarn_backend_buffer_free, backends with zarn_backend_free, events with
// zarn_backend_event_free, schedulers with zarn_backend_sched_free. Buffer types, devices and registries
// live for the whole process (or until their library is unloaded) and are never freed by users.
// Failure: a null handle or a broken precondition ends the process through ZARN_ASSERT. Recoverable
// failures return null (buffers, backends, events), false (reservations, allocations) or a zarn_status
// (graph computation), after one log line that starts with the reporting function's name.
// Concurrency: nothing here takes a lock except the one-time creation of the registry. A backend, a
// buffer or a scheduler is used by one thread at a time; asynchronous backends are ordered only by
// synchronize and events.

#include "zarn.h"
#include "zarn-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_backend_event * zarn_backend_event_t;
typedef struct zarn_backend       * zarn_backend_t;
typedef void                      * zarn_backend_graph_plan_t;
typedef struct zarn_backend_reg    * zarn_backend_reg_t;
typedef struct zarn_backend_device * zarn_backend_dev_t;

// ---------------------------------------------------------------------------------------------
// Buffer types

const char *          zarn_backend_buft_name          (zarn_backend_buffer_type_t buft);
// Size 0 gives an empty buffer without asking the implementation; otherwise null when memory runs out.
zarn_backend_buffer_t zarn_backend_buft_alloc_buffer  (zarn_backend_buffer_type_t buft, size_t size);
size_t                zarn_backend_buft_get_alignment (zarn_backend_buffer_type_t buft);
size_t                zarn_backend_buft_get_max_size  (zarn_backend_buffer_type_t buft); // SIZE_MAX when unlimited
size_t                zarn_backend_buft_get_alloc_size(zarn_backend_buffer_type_t buft, const struct zarn_tensor * tensor);
bool                  zarn_backend_buft_is_host       (zarn_backend_buffer_type_t buft);
zarn_backend_dev_t    zarn_backend_buft_get_device    (zarn_backend_buffer_type_t buft); // null for host types

// ---------------------------------------------------------------------------------------------
// Buffers

enum zarn_backend_buffer_usage {
    ZARN_BACKEND_BUFFER_USAGE_ANY     = 0,
    ZARN_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    ZARN_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

const char *                   zarn_backend_buffer_name         (zarn_backend_buffer_t buffer);
void                           zarn_backend_buffer_free         (zarn_backend_buffer_t buffer); // null is ignored
void *                         zarn_backend_buffer_get_base     (zarn_backend_buffer_t buffer); // null for size 0
size_t                         zarn_backend_buffer_get_size     (zarn_backend_buffer_t buffer);
enum zarn_status               zarn_backend_buffer_init_tensor  (zarn_backend_buffer_t buffer, struct zarn_tensor * tensor);
size_t                         zarn_backend_buffer_get_alignment(zarn_backend_buffer_t buffer);
size_t                         zarn_backend_buffer_get_max_size (zarn_backend_buffer_t buffer);
size_t                         zarn_backend_buffer_get_alloc_size(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor);
void                           zarn_backend_buffer_clear        (zarn_backend_buffer_t buffer, uint8_t value);
bool                           zarn_backend_buffer_is_host      (zarn_backend_buffer_t buffer);
void                           zarn_backend_buffer_set_usage    (zarn_backend_buffer_t buffer, enum zarn_backend_buffer_usage usage);
enum zarn_backend_buffer_usage zarn_backend_buffer_get_usage    (zarn_backend_buffer_t buffer);
zarn_backend_buffer_type_t     zarn_backend_buffer_get_type     (zarn_backend_buffer_t buffer);
void                           zarn_backend_buffer_reset        (zarn_backend_buffer_t buffer);

// One buffer owning n_buffers (at least 1) others; tensors always live in the parts.
zarn_backend_buffer_t zarn_backend_multi_buffer_alloc_buffer(zarn_backend_buffer_t * buffers, size_t n_buffers);
bool                  zarn_backend_buffer_is_multi_buffer   (zarn_backend_buffer_t buffer);
void                  zarn_backend_multi_buffer_set_usage   (zarn_backend_buffer_t buffer, enum zarn_backend_buffer_usage usage);

// True for buffers of the meta device; always false in a build without it.
bool zarn_backend_buffer_is_meta(zarn_backend_buffer_t buffer);
bool zarn_backend_buft_is_meta  (zarn_backend_buffer_type_t buft);

// ---------------------------------------------------------------------------------------------
// Tensor data, wherever it lives. Offsets and sizes are bytes within the tensor's data; a view uses
// its view source's buffer. Writes or reads past zarn_nbytes end the process.

void zarn_backend_tensor_set   (struct zarn_tensor * tensor, const void * data, size_t offset, size_t size);
void zarn_backend_tensor_get   (const struct zarn_tensor * tensor, void * data, size_t offset, size_t size);
void zarn_backend_tensor_set_2d(struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
void zarn_backend_tensor_get_2d(const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
void zarn_backend_tensor_memset(struct zarn_tensor * tensor, uint8_t value, size_t offset, size_t size);

// Copies src's data into dst; both must have the same type, sizes and strides.
void zarn_backend_tensor_copy(struct zarn_tensor * src, struct zarn_tensor * dst);

// Asks dst's buffer to copy; false when it cannot (or the layouts differ), true when it did.
bool zarn_backend_buffer_copy_tensor(const struct zarn_tensor * src, struct zarn_tensor * dst);

// ---------------------------------------------------------------------------------------------
// Backends (compute streams)

zarn_guid_t  zarn_backend_guid(zarn_backend_t backend);   // null for null
const char * zarn_backend_name(zarn_backend_t backend);   // "NULL" for null
void         zarn_backend_free(zarn_backend_t backend);   // null is ignored

zarn_backend_dev_t         zarn_backend_get_device              (zarn_backend_t backend);
zarn_backend_buffer_type_t zarn_backend_get_default_buffer_type (zarn_backend_t backend);
zarn_backend_buffer_t      zarn_backend_alloc_buffer            (zarn_backend_t backend, size_t size);
size_t                     zarn_backend_get_alignment           (zarn_backend_t backend);
size_t                     zarn_backend_get_max_size            (zarn_backend_t backend);

void zarn_backend_tensor_set_async   (zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size);
void zarn_backend_tensor_get_async   (zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size);
void zarn_backend_tensor_set_2d_async(zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
void zarn_backend_tensor_get_2d_async(zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
void zarn_backend_tensor_copy_async  (zarn_backend_t backend_src, zarn_backend_t backend_dst,
                                      struct zarn_tensor * src, struct zarn_tensor * dst);

void zarn_backend_synchronize(zarn_backend_t backend);

zarn_backend_graph_plan_t zarn_backend_graph_plan_create (zarn_backend_t backend, struct zarn_cgraph * cgraph);
void                      zarn_backend_graph_plan_free   (zarn_backend_t backend, zarn_backend_graph_plan_t plan);
enum zarn_status          zarn_backend_graph_plan_compute(zarn_backend_t backend, zarn_backend_graph_plan_t plan);

// graph_compute then synchronize; returns the compute status.
enum zarn_status zarn_backend_graph_compute      (zarn_backend_t backend, struct zarn_cgraph * cgraph);
enum zarn_status zarn_backend_graph_compute_async(zarn_backend_t backend, struct zarn_cgraph * cgraph);

bool zarn_backend_supports_op  (zarn_backend_t backend, const struct zarn_tensor * op);
bool zarn_backend_supports_buft(zarn_backend_t backend, zarn_backend_buffer_type_t buft);
bool zarn_backend_offload_op   (zarn_backend_t backend, const struct zarn_tensor * op);

// ---------------------------------------------------------------------------------------------
// Events

zarn_backend_event_t zarn_backend_event_new        (zarn_backend_dev_t device); // null without events
void                 zarn_backend_event_free       (zarn_backend_event_t event);
void                 zarn_backend_event_record     (zarn_backend_event_t event, zarn_backend_t backend);
void                 zarn_backend_event_synchronize(zarn_backend_event_t event);
void                 zarn_backend_event_wait       (zarn_backend_t backend, zarn_backend_event_t event);

// ---------------------------------------------------------------------------------------------
// Devices

enum zarn_backend_dev_type {
    ZARN_BACKEND_DEVICE_TYPE_CPU   = 0,
    ZARN_BACKEND_DEVICE_TYPE_GPU   = 1,
    ZARN_BACKEND_DEVICE_TYPE_IGPU  = 2, // integrated GPU sharing host memory
    ZARN_BACKEND_DEVICE_TYPE_ACCEL = 3, // takes some operations beside the CPU (BLAS)
    ZARN_BACKEND_DEVICE_TYPE_META  = 4, // spreads tensors over several devices
};

struct zarn_backend_dev_caps {
    bool async;                // asynchronous transfers and compute
    bool host_buffer;          // offers a host (pinned) buffer type
    bool buffer_from_host_ptr; // can wrap host memory
    bool events;               // has events
};

struct zarn_backend_dev_props {
    const char *                 name;
    const char *                 description;
    size_t                       memory_free;
    size_t                       memory_total;
    enum zarn_backend_dev_type   type;
    const char *                 id; // identifies the physical device; null when unknown
    struct zarn_backend_dev_caps caps;
};

const char *               zarn_backend_dev_name       (zarn_backend_dev_t device);
const char *               zarn_backend_dev_description(zarn_backend_dev_t device);
void                       zarn_backend_dev_memory     (zarn_backend_dev_t device, size_t * free, size_t * total);
enum zarn_backend_dev_type zarn_backend_dev_type       (zarn_backend_dev_t device);
// Zeroes the record, then lets the device fill what it knows.
void                       zarn_backend_dev_get_props  (zarn_backend_dev_t device, struct zarn_backend_dev_props * props);
zarn_backend_reg_t         zarn_backend_dev_backend_reg(zarn_backend_dev_t device);
zarn_backend_t             zarn_backend_dev_init       (zarn_backend_dev_t device, const char * params);
zarn_backend_buffer_type_t zarn_backend_dev_buffer_type(zarn_backend_dev_t device);
zarn_backend_buffer_type_t zarn_backend_dev_host_buffer_type(zarn_backend_dev_t device); // null when none
// Only for devices whose caps announce buffer_from_host_ptr.
zarn_backend_buffer_t      zarn_backend_dev_buffer_from_host_ptr(zarn_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size);

bool zarn_backend_dev_supports_op  (zarn_backend_dev_t device, const struct zarn_tensor * op);
bool zarn_backend_dev_supports_buft(zarn_backend_dev_t device, zarn_backend_buffer_type_t buft);
bool zarn_backend_dev_offload_op   (zarn_backend_dev_t device, const struct zarn_tensor * op);

// ---------------------------------------------------------------------------------------------
// Backend kinds (registries)

const char *       zarn_backend_reg_name     (zarn_backend_reg_t reg);
size_t             zarn_backend_reg_dev_count(zarn_backend_reg_t reg);
zarn_backend_dev_t zarn_backend_reg_dev_get  (zarn_backend_reg_t reg, size_t index);
// An extra entry point of the kind by name, or null.
void *             zarn_backend_reg_get_proc_address(zarn_backend_reg_t reg, const char * name);

// Shapes of common extra entry points.
typedef void                         (*zarn_backend_set_n_threads_t)(zarn_backend_t backend, int n_threads);
typedef zarn_backend_buffer_type_t * (*zarn_backend_dev_get_extra_bufts_t)(zarn_backend_dev_t device);
typedef void                         (*zarn_backend_set_abort_callback_t)(zarn_backend_t backend, bool (*abort_callback)(void * data), void * abort_callback_data);

struct zarn_backend_feature {
    const char * name;
    const char * value;
};
// A list ended by a record whose name is null.
typedef struct zarn_backend_feature * (*zarn_backend_get_features_t)(zarn_backend_reg_t reg);

// ---------------------------------------------------------------------------------------------
// The process-wide registry of backend kinds and devices (created on first use)

void zarn_backend_register       (zarn_backend_reg_t reg);
void zarn_backend_device_register(zarn_backend_dev_t device);

size_t             zarn_backend_reg_count  (void);
zarn_backend_reg_t zarn_backend_reg_get    (size_t index);
zarn_backend_reg_t zarn_backend_reg_by_name(const char * name); // ignores case; null when none

size_t             zarn_backend_dev_count  (void);
zarn_backend_dev_t zarn_backend_dev_get    (size_t index);
zarn_backend_dev_t zarn_backend_dev_by_name(const char * name); // ignores case; null when none
zarn_backend_dev_t zarn_backend_dev_by_type(enum zarn_backend_dev_type type);

zarn_backend_t zarn_backend_init_by_name(const char * name, const char * params);
zarn_backend_t zarn_backend_init_by_type(enum zarn_backend_dev_type type, const char * params);
// First GPU, else first integrated GPU, else first CPU; null when none.
zarn_backend_t zarn_backend_init_best(void);

// Loads one backend library ("libzarn-<name>[-<variant>].so"); null after a logged error.
zarn_backend_reg_t zarn_backend_load  (const char * path);
void               zarn_backend_unload(zarn_backend_reg_t reg);
// Loads the best variant of every known backend from the executable's folder (or dir_path when given),
// then the library named by ZARN_BACKEND_PATH. The working directory is never searched.
void               zarn_backend_load_all(void);
void               zarn_backend_load_all_from_path(const char * dir_path);

// Entry points a backend library exports.
typedef zarn_backend_reg_t (*zarn_backend_init_t)(void);
typedef int                (*zarn_backend_score_t)(void);

// ---------------------------------------------------------------------------------------------
// Host memory

// "CPU": page-aligned memory owned by the buffer.
zarn_backend_buffer_type_t zarn_backend_cpu_buffer_type(void);
// A "CPU_Mapped" buffer over memory owned by the caller (32-byte aligned); freeing it leaves the memory.
zarn_backend_buffer_t      zarn_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

// ---------------------------------------------------------------------------------------------
// Scheduler: one graph over several backends in priority order, the last a CPU device.

#define ZARN_SCHED_MAX_BACKENDS     16
#define ZARN_SCHED_MAX_SPLIT_INPUTS 30
#define ZARN_SCHED_MAX_COPIES       4

typedef struct zarn_backend_sched * zarn_backend_sched_t;

// Called for each node: with ask true, whether the caller wants to see it; with ask false, after the
// node has been computed, whether to go on with the split.
typedef bool (*zarn_backend_sched_eval_callback)(struct zarn_tensor * t, bool ask, void * user_data);

zarn_backend_sched_t zarn_backend_sched_new(zarn_backend_t * backends, zarn_backend_buffer_type_t * bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload);
void                 zarn_backend_sched_free(zarn_backend_sched_t sched); // null is ignored

// Sizes compute memory for a worst-case graph; false when a buffer cannot be allocated.
bool zarn_backend_sched_reserve     (zarn_backend_sched_t sched, struct zarn_cgraph * measure_graph);
void zarn_backend_sched_reserve_size(zarn_backend_sched_t sched, struct zarn_cgraph * measure_graph, size_t * sizes);

int                        zarn_backend_sched_get_n_backends (zarn_backend_sched_t sched);
zarn_backend_t             zarn_backend_sched_get_backend    (zarn_backend_sched_t sched, int i);
int                        zarn_backend_sched_get_n_splits   (zarn_backend_sched_t sched);
int                        zarn_backend_sched_get_n_copies   (zarn_backend_sched_t sched);
zarn_backend_buffer_type_t zarn_backend_sched_get_buffer_type(zarn_backend_sched_t sched, zarn_backend_t backend);
size_t                     zarn_backend_sched_get_buffer_size(zarn_backend_sched_t sched, zarn_backend_t backend);

void           zarn_backend_sched_set_tensor_backend(zarn_backend_sched_t sched, struct zarn_tensor * node, zarn_backend_t backend);
zarn_backend_t zarn_backend_sched_get_tensor_backend(zarn_backend_sched_t sched, struct zarn_tensor * node);

// Plans and allocates a graph; false when its memory cannot be had. Requires a reset in between.
bool             zarn_backend_sched_alloc_graph        (zarn_backend_sched_t sched, struct zarn_cgraph * graph);
// ZARN_STATUS_ALLOC_FAILED when the graph cannot be allocated; a backend's error status unchanged.
enum zarn_status zarn_backend_sched_graph_compute      (zarn_backend_sched_t sched, struct zarn_cgraph * graph);
enum zarn_status zarn_backend_sched_graph_compute_async(zarn_backend_sched_t sched, struct zarn_cgraph * graph);
void             zarn_backend_sched_synchronize        (zarn_backend_sched_t sched);
void             zarn_backend_sched_reset              (zarn_backend_sched_t sched);
void             zarn_backend_sched_set_eval_callback  (zarn_backend_sched_t sched, zarn_backend_sched_eval_callback callback, void * user_data);

// ---------------------------------------------------------------------------------------------
// Graph copy and backend comparison (diagnostics)

struct zarn_backend_graph_copy {
    zarn_backend_buffer_t buffer;
    struct zarn_context * ctx_allocated;
    struct zarn_context * ctx_unallocated;
    struct zarn_cgraph  * graph;
};

// Duplicates an allocated graph onto a backend with the same data; all fields null on failure.
struct zarn_backend_graph_copy zarn_backend_graph_copy(zarn_backend_t backend, struct zarn_cgraph * graph);
void                           zarn_backend_graph_copy_free(struct zarn_backend_graph_copy copy);

typedef bool (*zarn_backend_eval_callback)(int node_index, struct zarn_tensor * t1, struct zarn_tensor * t2, void * user_data);

// Computes graph on backend1 and its copy on backend2 and shows each node pair to callback; false when
// the copy fails.
bool zarn_backend_compare_graph_backend(zarn_backend_t backend1, zarn_backend_t backend2, struct zarn_cgraph * graph,
                                        zarn_backend_eval_callback callback, void * user_data,
                                        struct zarn_tensor ** test_nodes, size_t num_test_nodes);

// ---------------------------------------------------------------------------------------------
// Tensor placement

// Binds a fresh tensor to addr inside buffer; returns the buffer's init_tensor status.
enum zarn_status zarn_backend_tensor_alloc(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, void * addr);
// Gives a view its source's buffer and address plus its offset.
enum zarn_status zarn_backend_view_init(struct zarn_tensor * tensor);

#ifdef __cplusplus
}
#endif
