#pragma once

// Internal records of the Metal backend, shared by its translation units: device and capabilities,
// kernel library and pipeline cache, buffers, memory ranges, the backend context and the encoding
// context of one command buffer. Fixed after init unless a member group says otherwise.

#include "zarn-metal.h"
#include "zarn-metal-fake.h"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Device --------------------------------------------------------------------------------------------

struct zarn_metal_device_props {
    int      device;
    char     name[128];
    char     description[128];
    uint64_t max_buffer_size;
    uint64_t max_working_set_size;
    uint64_t max_threadgroup_memory_size;
    bool     has_simdgroup_reduction;
    bool     has_simdgroup_mm;
    bool     has_unified_memory;
    bool     has_bfloat;
    bool     has_tensor;
    bool     use_residency_sets;
    bool     use_shared_buffers;
    bool     supports_gpu_family_apple7;
    int      chip_id;
    int      op_offload_min_batch_size;
};

struct zarn_metal_library;

struct zarn_metal_device {
    zarn_mtl_device *       mtl_device = nullptr;
    zarn_mtl_queue *        queue      = nullptr;
    zarn_metal_library *    library    = nullptr;
    zarn_metal_device_props props{};
    std::atomic<uint64_t>   next_private_address{1024};
};

struct zarn_metal_event {
    zarn_mtl_event *      event = nullptr;
    std::atomic<uint32_t> value{0};
};

zarn_metal_device *             zarn_metal_device_init(int index);
void                            zarn_metal_device_free(zarn_metal_device * dev);
// Chip number of a device name ("Apple M3 Max" -> 11), 0 when unknown.
int                             zarn_metal_chip_id(const char * name);
const zarn_metal_device_props * zarn_metal_device_get_props(const zarn_metal_device * dev);
void                            zarn_metal_device_get_memory(zarn_metal_device * dev, size_t * free, size_t * total);
bool                            zarn_metal_device_supports_op(const zarn_metal_device * dev, const zarn_tensor * op);
zarn_metal_event *              zarn_metal_device_event_init(zarn_metal_device * dev);
void                            zarn_metal_device_event_free(zarn_metal_device * dev, zarn_metal_event * ev);
void                            zarn_metal_device_event_synchronize(zarn_metal_device * dev, zarn_metal_event * ev);
void                            zarn_metal_event_encode_signal(zarn_metal_event * ev, zarn_mtl_command_buffer * cb);
void                            zarn_metal_event_encode_wait(zarn_metal_event * ev, zarn_mtl_command_buffer * cb);

// Kernel library and pipelines -------------------------------------------------------------------------

struct zarn_metal_pipeline {
    zarn_mtl_pipeline_state * obj = nullptr;
};

struct zarn_metal_pipeline_info {
    zarn_metal_pipeline * pipeline;
    int                   nsg;
    int                   nr0;
    int                   nr1;
    uint64_t              smem;
    bool                  c4;  // 4-wide elements
    bool                  cnt; // flat (unary) or row-broadcast (binary) launch
};

struct zarn_metal_cv {
    std::map<int, int64_t> values;
};

struct zarn_metal_library {
    zarn_mtl_library *  obj    = nullptr;
    zarn_metal_device * device = nullptr;
    std::mutex          mutex;
    std::unordered_map<std::string, zarn_metal_pipeline *> pipelines; // guarded by mutex
};

extern "C" const char zarn_metallib_start[];
extern "C" const char * const zarn_metallib_end;

zarn_metal_library *     zarn_metal_library_init(zarn_metal_device * dev);
zarn_metal_library *     zarn_metal_library_init_from_source(zarn_metal_device * dev, const char * source, bool verbose);
void                     zarn_metal_library_free(zarn_metal_library * lib);
zarn_metal_pipeline_info zarn_metal_library_get_pipeline(zarn_metal_library * lib, const char * name);
zarn_metal_pipeline_info zarn_metal_library_compile_pipeline(zarn_metal_library * lib, const char * base, const char * name, zarn_metal_cv * cv);
int                      zarn_metal_pipeline_max_theads_per_threadgroup(zarn_metal_pipeline_info info);

// Buffers ----------------------------------------------------------------------------------------------

struct zarn_metal_buffer_view {
    void *            data;
    uint64_t          size;
    zarn_mtl_buffer * metal;
};

struct zarn_metal_buffer {
    void *                 base = nullptr;
    uint64_t               size = 0;
    bool                   is_shared = false;
    bool                   owned = false;
    int                    n_views = 0;
    zarn_metal_buffer_view views[64]{};
    bool                   use_residency_sets = false;
    zarn_metal_device *    device = nullptr;
    void *                 host = nullptr; // page-aligned host memory of a shared buffer (owned)
};

struct zarn_metal_buffer_id {
    zarn_mtl_buffer * metal;
    size_t            offs;
};

zarn_metal_buffer *  zarn_metal_buffer_init(zarn_metal_device * dev, size_t size, bool shared);
zarn_metal_buffer *  zarn_metal_buffer_map(zarn_metal_device * dev, void * ptr, size_t size, size_t max_tensor_size);
void                 zarn_metal_buffer_free(zarn_metal_buffer * buf);
bool                 zarn_metal_buffer_is_shared(const zarn_metal_buffer * buf);
zarn_metal_buffer_id zarn_metal_buffer_get_id(const zarn_metal_buffer * buf, const zarn_tensor * t);
void zarn_metal_buffer_memset_tensor(zarn_metal_buffer * buf, zarn_tensor * t, uint8_t value, size_t offset, size_t size);
void zarn_metal_buffer_set_tensor(zarn_metal_buffer * buf, zarn_tensor * t, const void * data, size_t offset, size_t size);
void zarn_metal_buffer_get_tensor(zarn_metal_buffer * buf, const zarn_tensor * t, void * data, size_t offset, size_t size);
bool zarn_metal_buffer_cpy_tensor(zarn_metal_buffer * buf, const zarn_tensor * src, zarn_tensor * dst);
void zarn_metal_buffer_clear(zarn_metal_buffer * buf, uint8_t value);
size_t zarn_metal_page_size(void);

// The (Metal buffer, offset) of any tensor in a Metal buffer (its view source's buffer for views).
zarn_metal_buffer_id zarn_metal_get_buffer_id(const zarn_tensor * t);

// Memory ranges ----------------------------------------------------------------------------------------

struct zarn_mem_range {
    uint64_t pb;
    uint64_t p0;
    uint64_t p1;
    int      pt; // 0 src, 1 dst
};

struct zarn_mem_ranges {
    std::vector<zarn_mem_range> ranges;
    int                         debug = 0;
};

zarn_mem_ranges * zarn_mem_ranges_init(int debug);
void              zarn_mem_ranges_free(zarn_mem_ranges * mrs);
void              zarn_mem_ranges_reset(zarn_mem_ranges * mrs);
bool              zarn_mem_ranges_add(zarn_mem_ranges * mrs, const zarn_tensor * node);
bool              zarn_mem_ranges_check(const zarn_mem_ranges * mrs, const zarn_tensor * node);
void              zarn_graph_optimize(zarn_cgraph * gf);

// Encoding context ---------------------------------------------------------------------------------------

struct zarn_metal_op {
    zarn_metal_device *        device;
    zarn_metal_library *       lib;
    zarn_mtl_compute_encoder * enc;
    zarn_mem_ranges *          mem_ranges;
    bool                       use_fusion;
    bool                       use_concurrency;
    bool                       use_capture;
    int                        debug_graph;
    int                        debug_fusion;
    zarn_cgraph *              gf;
    int                        idx_start;
    int                        idx_end;
    std::vector<int>           idxs;

    zarn_tensor * node(int i) const { return gf->nodes[idxs[i]]; }
    bool can_fuse(int i0, const zarn_op * ops, int n_ops) const;
};

zarn_metal_op * zarn_metal_op_init(zarn_metal_device * dev, zarn_mtl_command_buffer * cb, zarn_cgraph * gf, int idx_start, int idx_end,
                                   bool use_fusion, bool use_concurrency, bool use_capture, int debug_graph, int debug_fusion);
void            zarn_metal_op_free(zarn_metal_op * ctx);
int             zarn_metal_op_n_nodes(const zarn_metal_op * ctx);
int             zarn_metal_op_encode(zarn_metal_op * ctx, int idx);
// Scratch sizes behind a node's data (buffer type allocation size).
size_t          zarn_metal_op_extra_bytes(const zarn_tensor * op);
// Whether the host executor of the recording device computes this node.
bool            zarn_metal_exec_supports(const zarn_tensor * op);
// Test hook: with true, supports_op answers by the capability table alone and the executor passes over
// kernels it has no host form for (encoders of every operator can then be checked by what they record).
void            zarn_metal_exec_set_table_only(bool table_only);
// The host executor installed on the recording device.
bool            zarn_metal_exec_dispatch(const zarn_mtl_dispatch & d);

// Backend context ---------------------------------------------------------------------------------------

struct zarn_metal_context;

zarn_metal_context * zarn_metal_init(zarn_metal_device * dev);
void                 zarn_metal_free(zarn_metal_context * ctx);
const char *         zarn_metal_get_name(zarn_metal_context * ctx);
void                 zarn_metal_set_n_cb(zarn_metal_context * ctx, int n_cb);
void                 zarn_metal_set_abort_callback(zarn_metal_context * ctx, zarn_metal_abort_callback cb, void * data);
bool                 zarn_metal_supports_family(zarn_metal_context * ctx, int family);
void                 zarn_metal_capture_next_compute(zarn_metal_context * ctx);
zarn_status          zarn_metal_graph_compute(zarn_metal_context * ctx, zarn_cgraph * gf);
void                 zarn_metal_graph_optimize(zarn_metal_context * ctx, zarn_cgraph * gf);
void                 zarn_metal_synchronize(zarn_metal_context * ctx);
void                 zarn_metal_set_tensor_async(zarn_metal_context * ctx, zarn_tensor * t, const void * data, size_t offset, size_t size);
void                 zarn_metal_get_tensor_async(zarn_metal_context * ctx, const zarn_tensor * t, void * data, size_t offset, size_t size);
bool                 zarn_metal_cpy_tensor_async(zarn_metal_context * ctx_src, zarn_metal_context * ctx_dst, const zarn_tensor * src, zarn_tensor * dst);
void                 zarn_metal_event_record(zarn_metal_context * ctx, zarn_metal_event * ev);
void                 zarn_metal_event_wait(zarn_metal_context * ctx, zarn_metal_event * ev);
// Split of the latest graph computation (main slice, rest, nodes per extra buffer) for tests.
void                 zarn_metal_get_split(const zarn_metal_context * ctx, int * n_main, int * n_rest, int * n_per_cb, int * n_cb);
zarn_metal_device *  zarn_metal_context_device(zarn_metal_context * ctx);

// Test hook: forgets the device list so that the next registry call builds it again (the old
// device objects are left alive: backends may still point at them).
void                 zarn_backend_metal_reg_reset(void);

// The device of a Metal backend device object.
zarn_metal_device *  zarn_backend_metal_dev_ctx(zarn_backend_dev_t dev);
