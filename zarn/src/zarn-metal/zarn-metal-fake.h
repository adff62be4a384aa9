#pragma once

// A stand-in for the GPU programming interface that the Metal backend calls, for machines without an
// Apple GPU. It offers one recording device when ZARN_METAL_FAKE=1 is set or a test installs one:
// buffers live in host memory, blits copy and fill for real, command buffers run in enqueue order on
// one worker thread per queue, and compute encoders record every dispatch (pipeline, constants,
// argument bytes, bindings, threadgroup memory, grid, barriers). A per-device executor computes the
// recorded dispatches on the worker thread. "Compiling" a source text scans it for kernel names and
// function-constant indices, so a kernel the text lacks is a null function as on the real interface.
//
// Objects are reference counted: every new/create call returns one reference, zarn_mtl_retain adds one,
// zarn_mtl_release drops one. Command buffers, buffers and events may be used from any thread; an
// encoder belongs to the thread that encodes with it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// GPU family numbers as passed to the family query.
enum {
    ZARN_MTL_FAMILY_APPLE1  = 1001,
    ZARN_MTL_FAMILY_APPLE6  = 1006,
    ZARN_MTL_FAMILY_APPLE7  = 1007,
    ZARN_MTL_FAMILY_COMMON1 = 3001,
    ZARN_MTL_FAMILY_METAL3  = 5001,
    ZARN_MTL_FAMILY_METAL4  = 5002,
};

// Command-buffer states, numbered as the backend reports them.
enum zarn_mtl_cb_status {
    ZARN_MTL_CB_NOT_ENQUEUED = 0,
    ZARN_MTL_CB_ENQUEUED     = 1,
    ZARN_MTL_CB_COMMITTED    = 2,
    ZARN_MTL_CB_SCHEDULED    = 3,
    ZARN_MTL_CB_COMPLETED    = 4,
    ZARN_MTL_CB_ERROR        = 5,
};

struct zarn_mtl_object {
    std::atomic<int> n_refs{1};
    virtual ~zarn_mtl_object() = default;
};

void zarn_mtl_retain(zarn_mtl_object * obj);  // null ignored
void zarn_mtl_release(zarn_mtl_object * obj); // null ignored

// The same for each object type (their records are private to the stand-in).
#define ZARN_MTL_REFCOUNTED(T) struct T; void zarn_mtl_retain(T * obj); void zarn_mtl_release(T * obj);
ZARN_MTL_REFCOUNTED(zarn_mtl_device)
ZARN_MTL_REFCOUNTED(zarn_mtl_buffer)
ZARN_MTL_REFCOUNTED(zarn_mtl_event)
ZARN_MTL_REFCOUNTED(zarn_mtl_library)
ZARN_MTL_REFCOUNTED(zarn_mtl_function)
ZARN_MTL_REFCOUNTED(zarn_mtl_pipeline_state)
ZARN_MTL_REFCOUNTED(zarn_mtl_queue)
ZARN_MTL_REFCOUNTED(zarn_mtl_command_buffer)
ZARN_MTL_REFCOUNTED(zarn_mtl_compute_encoder)
#undef ZARN_MTL_REFCOUNTED

// What the recording device reports about itself.
struct zarn_mtl_device_desc {
    std::string      name = "Apple M2 Max";
    std::vector<int> families = { ZARN_MTL_FAMILY_APPLE1, ZARN_MTL_FAMILY_APPLE6, ZARN_MTL_FAMILY_APPLE7,
                                  ZARN_MTL_FAMILY_COMMON1, ZARN_MTL_FAMILY_METAL3 };
    bool             has_unified_memory   = true;
    int              location             = 0; // 2: external
    uint64_t         max_buffer_length    = 1ull << 32;
    uint64_t         max_threadgroup_mem  = 32768;
    uint64_t         recommended_max_working_set = 16ull << 30;
    int              max_threads_per_tg   = 1024;
    // test switch: every compute pass runs the dispatches between two barriers in reverse order
    bool             reverse_between_barriers = false;
    // test switch: barriers are ignored, so each compute pass is one reorderable run (a negative control)
    bool             drop_barriers = false;
};

struct zarn_mtl_device;
struct zarn_mtl_buffer;

// One recorded compute dispatch.
struct zarn_mtl_binding {
    zarn_mtl_buffer * buffer = nullptr; // not retained: the backend keeps its buffers alive
    size_t            offset = 0;
};

struct zarn_mtl_dispatch {
    std::string                       pipeline;  // kernel (base) name
    std::map<int, int64_t>            constants; // function-constant index -> value
    std::map<int, std::vector<uint8_t>> bytes;   // setBytes per index
    std::map<int, zarn_mtl_binding>   buffers;   // setBuffer per index
    std::map<int, size_t>             tg_mem;    // threadgroup memory per index
    uint32_t grid[3] = { 0, 0, 0 };
    uint32_t tpg[3]  = { 0, 0, 0 };
    int      n_barriers_before = 0;             // barriers placed since the previous dispatch
};

// Computes one dispatch on the host; false marks the command buffer as failed.
using zarn_mtl_executor = std::function<bool(const zarn_mtl_dispatch & d)>;

// Device -------------------------------------------------------------------------------------------
// The recording device when ZARN_METAL_FAKE=1 is set or a test installed one, else null.
zarn_mtl_device * zarn_mtl_create_system_default_device(void);
// Test hook: installs a device described by desc (null: none, the environment decides again).
void              zarn_mtl_set_fake_device(const zarn_mtl_device_desc * desc);
bool              zarn_mtl_fake_enabled(void);

const char * zarn_mtl_device_name(zarn_mtl_device * dev);
bool         zarn_mtl_device_supports_family(zarn_mtl_device * dev, int family);
bool         zarn_mtl_device_has_unified_memory(zarn_mtl_device * dev);
int          zarn_mtl_device_location(zarn_mtl_device * dev);
uint64_t     zarn_mtl_device_max_buffer_length(zarn_mtl_device * dev);
uint64_t     zarn_mtl_device_max_threadgroup_memory(zarn_mtl_device * dev);
uint64_t     zarn_mtl_device_recommended_max_working_set(zarn_mtl_device * dev);
uint64_t     zarn_mtl_device_current_allocated_size(zarn_mtl_device * dev);
const zarn_mtl_device_desc & zarn_mtl_device_get_desc(zarn_mtl_device * dev);
void         zarn_mtl_device_set_executor(zarn_mtl_device * dev, zarn_mtl_executor exec);
// Test hook: the next n command buffers committed on this device complete with the error status.
void         zarn_mtl_device_fail_next(zarn_mtl_device * dev, int n);
// Every dispatch the device executed, in execution order (tests read it after a synchronisation).
std::vector<zarn_mtl_dispatch> zarn_mtl_device_take_log(zarn_mtl_device * dev);

// Buffers ------------------------------------------------------------------------------------------
zarn_mtl_buffer * zarn_mtl_new_buffer(zarn_mtl_device * dev, size_t length, bool is_private);
zarn_mtl_buffer * zarn_mtl_new_buffer_with_bytes(zarn_mtl_device * dev, const void * data, size_t length);
zarn_mtl_buffer * zarn_mtl_new_buffer_no_copy(zarn_mtl_device * dev, void * data, size_t length);
// Host address of the storage (also for private buffers, whose memory only the stand-in touches).
uint8_t *         zarn_mtl_buffer_contents(zarn_mtl_buffer * buf);
size_t            zarn_mtl_buffer_length(zarn_mtl_buffer * buf);
bool              zarn_mtl_buffer_is_private(zarn_mtl_buffer * buf);

// Events -------------------------------------------------------------------------------------------
struct zarn_mtl_event;
zarn_mtl_event * zarn_mtl_new_shared_event(zarn_mtl_device * dev);
uint64_t         zarn_mtl_event_value(zarn_mtl_event * ev);
// false on time-out
bool             zarn_mtl_event_wait_until_signaled(zarn_mtl_event * ev, uint64_t value, uint64_t timeout_ms);

// Libraries and pipelines ----------------------------------------------------------------------------
struct zarn_mtl_library;
struct zarn_mtl_function;
struct zarn_mtl_pipeline_state;

// Macro names the compile options carry (name -> value); only names are recorded.
zarn_mtl_library * zarn_mtl_new_library_with_source(zarn_mtl_device * dev, const char * src, size_t len,
                                                    const std::map<std::string, std::string> & macros, std::string * error);
const std::vector<std::string> & zarn_mtl_library_function_names(zarn_mtl_library * lib);
const std::map<std::string, std::string> & zarn_mtl_library_macros(zarn_mtl_library * lib);
// null when the library has no such kernel; with constants, every index given must be declared
zarn_mtl_function * zarn_mtl_library_new_function(zarn_mtl_library * lib, const char * name,
                                                  const std::map<int, int64_t> * constants, std::string * error);
zarn_mtl_pipeline_state * zarn_mtl_new_pipeline_state(zarn_mtl_device * dev, zarn_mtl_function * fn, std::string * error);
int                zarn_mtl_pipeline_max_threads(zarn_mtl_pipeline_state * ps);
int                zarn_mtl_pipeline_execution_width(zarn_mtl_pipeline_state * ps);
const std::string & zarn_mtl_pipeline_name(zarn_mtl_pipeline_state * ps);
const std::map<int, int64_t> & zarn_mtl_pipeline_constants(zarn_mtl_pipeline_state * ps);
// Counts pipeline-state creations on this device (tests of single compilation).
int                zarn_mtl_device_n_pipelines_created(zarn_mtl_device * dev);

// Command queues and buffers ---------------------------------------------------------------------------
struct zarn_mtl_queue;
struct zarn_mtl_command_buffer;
struct zarn_mtl_compute_encoder;

zarn_mtl_queue *          zarn_mtl_new_command_queue(zarn_mtl_device * dev);
zarn_mtl_command_buffer * zarn_mtl_queue_command_buffer(zarn_mtl_queue * q);
void                      zarn_mtl_cb_enqueue(zarn_mtl_command_buffer * cb);
void                      zarn_mtl_cb_commit(zarn_mtl_command_buffer * cb); // enqueues first when needed
void                      zarn_mtl_cb_wait_until_completed(zarn_mtl_command_buffer * cb);
zarn_mtl_cb_status        zarn_mtl_cb_status_get(zarn_mtl_command_buffer * cb);
std::string               zarn_mtl_cb_error(zarn_mtl_command_buffer * cb);
void zarn_mtl_cb_blit_copy(zarn_mtl_command_buffer * cb, zarn_mtl_buffer * src, size_t src_offs,
                           zarn_mtl_buffer * dst, size_t dst_offs, size_t size);
void zarn_mtl_cb_blit_fill(zarn_mtl_command_buffer * cb, zarn_mtl_buffer * dst, size_t offs, size_t size, uint8_t value);
void zarn_mtl_cb_encode_signal(zarn_mtl_command_buffer * cb, zarn_mtl_event * ev, uint64_t value);
void zarn_mtl_cb_encode_wait(zarn_mtl_command_buffer * cb, zarn_mtl_event * ev, uint64_t value);
// runs on the worker thread once the buffer completed (either status)
void zarn_mtl_cb_add_completed_handler(zarn_mtl_command_buffer * cb, std::function<void()> fn);

zarn_mtl_compute_encoder * zarn_mtl_cb_compute_encoder(zarn_mtl_command_buffer * cb, bool concurrent);
bool zarn_mtl_encoder_is_concurrent(zarn_mtl_compute_encoder * enc);
void zarn_mtl_encoder_set_pipeline(zarn_mtl_compute_encoder * enc, zarn_mtl_pipeline_state * ps);
void zarn_mtl_encoder_set_bytes(zarn_mtl_compute_encoder * enc, const void * data, size_t len, int index);
void zarn_mtl_encoder_set_buffer(zarn_mtl_compute_encoder * enc, zarn_mtl_buffer * buf, size_t offs, int index);
void zarn_mtl_encoder_set_threadgroup_memory(zarn_mtl_compute_encoder * enc, size_t len, int index);
void zarn_mtl_encoder_dispatch(zarn_mtl_compute_encoder * enc, const uint32_t tg[3], const uint32_t tpg[3]);
void zarn_mtl_encoder_memory_barrier(zarn_mtl_compute_encoder * enc);
void zarn_mtl_encoder_push_debug_group(zarn_mtl_compute_encoder * enc, const char * label);
void zarn_mtl_encoder_pop_debug_group(zarn_mtl_compute_encoder * enc);
void zarn_mtl_encoder_end(zarn_mtl_compute_encoder * enc);
// Debug groups pushed on this device so far (tests).
int  zarn_mtl_device_n_debug_groups(zarn_mtl_device * dev);

// Frame capture ----------------------------------------------------------------------------------------
bool zarn_mtl_capture_start(zarn_mtl_device * dev, const char * path, std::string * error);
void zarn_mtl_capture_stop(void);
bool zarn_mtl_capture_is_running(void);
