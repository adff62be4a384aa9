// The state behind one Metal backend: graph computation over several command buffers, asynchronous
// copies and events, synchronisation and frame capture.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-context"
#include "zarn-metal-impl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Command buffers in cmd_bufs are held until their slot is refilled or the context is freed, those
// in cmd_bufs_ext until the next synchronisation. The device is borrowed; the library is freed
// here only when lib_owned is set.
struct zarn_metal_context {
    // fixed after init
    char                 name[128];
    zarn_metal_device *  dev = nullptr;
    zarn_metal_library * lib = nullptr;
    bool                 lib_owned = false;
    zarn_metal_event *   ev_cpy = nullptr;
    bool                 use_fusion = true;
    bool                 use_concurrency = true;
    bool                 use_graph_optimize = true;
    int                  debug_graph = 0;
    int                  debug_fusion = 0;

    // the calling thread only (encoding threads read the split and the graph)
    int                  capture_countdown = 0;
    bool                 capture_started = false;
    bool                 capture_this = false;
    int                  n_cb = 0;
    // The split of the last graph: n_nodes_0 nodes for the calling thread, and n_nodes_1 shared
    // among n_cb further slices of at most n_nodes_per_cb.
    int                  n_nodes_0 = 0, n_nodes_1 = 0, n_nodes_per_cb = 0;
    zarn_cgraph *        gf = nullptr;
    // Slots 0 to n_cb - 1 hold the extra slices and slot n_cb the calling thread's, so nine slots
    // allow n_cb up to 8.
    zarn_mtl_command_buffer * cmd_bufs[9] = {};
    std::vector<zarn_mtl_command_buffer *> cmd_bufs_ext;
    // The newest buffer to wait for. It is borrowed from cmd_bufs or cmd_bufs_ext and must be
    // replaced or cleared before its owner releases it for good.
    zarn_mtl_command_buffer * cmd_buf_last = nullptr;
    zarn_metal_abort_callback abort_callback = nullptr;
    void *               abort_data = nullptr;
    // Set by zarn_metal_synchronize when a buffer failed; zarn_metal_graph_compute then refuses
    // further work.
    bool                 has_error = false;
};

namespace {

// Only presence counts: a variable set to 0 still counts as set.
bool env_set(const char * name) {
    return getenv(name) != nullptr;
}

// Unset and non-numeric values both give 0.
int env_int(const char * name) {
    const char * v = getenv(name);
    return v ? atoi(v) : 0;
}

void set_last(zarn_metal_context * ctx, zarn_mtl_command_buffer * cb) {
    ctx->cmd_buf_last = cb;
}

// Encodes the slice of command buffer i (i == n_cb: the calling thread's first slice).
void encode_slice(zarn_metal_context * ctx, int i) {
    int start, end;
    if (i == ctx->n_cb) {
        start = 0;
        end   = ctx->n_nodes_0;
    } else {
        start = ctx->n_nodes_0 + i * ctx->n_nodes_per_cb;
        // The last slice takes whatever remains. With 64 main nodes, 5 others and n_cb = 4,
        // n_nodes_per_cb is 2 and the slices are 64-66, 66-68, 68-69 and an empty one.
        end   = ((i + 1) * ctx->n_nodes_per_cb >= ctx->n_nodes_1 || i + 1 == ctx->n_cb)
                    ? ctx->n_nodes_0 + ctx->n_nodes_1
                    : ctx->n_nodes_0 + (i + 1) * ctx->n_nodes_per_cb;
        // Rounding up can push a late slice past the end: in that example slice 3 would start at
        // 70, and is pulled back to 69.
        start = std::min(start, ctx->n_nodes_0 + ctx->n_nodes_1);
    }
    zarn_mtl_command_buffer * cb = ctx->cmd_bufs[i];
    // debug groups only while a capture records them
    zarn_metal_op * op = zarn_metal_op_init(ctx->dev, cb, ctx->gf, start, end, ctx->use_fusion, ctx->use_concurrency,
                                            ctx->capture_this, ctx->debug_graph, ctx->debug_fusion);
    int p = 0;
    while (p < zarn_metal_op_n_nodes(op)) {
        // The return value is the number of nodes consumed, more than one after a fusion, so p
        // must advance by r and not by 1.
        const int r = zarn_metal_op_encode(op, p);
        if (r == 0) {
            break;
        }
        p += r;
    }
    zarn_metal_op_free(op);
    // outside a capture every buffer is committed here: no wait loop would commit the rest
    if (i <= 1 || ctx->abort_callback == nullptr || !ctx->capture_this || i == ctx->n_cb) {
        zarn_mtl_cb_commit(cb);
    }
}

// Any status but completed counts as a failure, so callers wait for the buffer first. Returns true
// on failure.
bool report_failed(const char * fn, int i, zarn_mtl_command_buffer * cb) {
    const zarn_mtl_cb_status st = zarn_mtl_cb_status_get(cb);
    if (st == ZARN_MTL_CB_COMPLETED) {
        return false;
    }
    ZARN_LOG_ERROR("%s: error: command buffer %d failed with status %d\n", fn, i, (int) st);
    if (st == ZARN_MTL_CB_ERROR) {
        ZARN_LOG_ERROR("error: %s\n", zarn_mtl_cb_error(cb).c_str());
    }
    return true;
}

} // namespace

// Returns null when the device has no Metal device or no queue, or when no library can be loaded
// or compiled. The queue belongs to the device and is only checked here.
zarn_metal_context * zarn_metal_init(zarn_metal_device * dev) {
    const char * fn = "zarn_metal_init";
    ZARN_LOG_INFO("%s: allocating\n", fn);
    if (dev->mtl_device == nullptr) {
        return nullptr;
    }
    ZARN_LOG_INFO("%s: found device: %s\n", fn, zarn_mtl_device_name(dev->mtl_device));
    auto * ctx = new zarn_metal_context;
    ZARN_LOG_INFO("%s: picking default device: %s\n", fn, zarn_mtl_device_name(dev->mtl_device));
    if (dev->queue == nullptr) {
        ZARN_LOG_ERROR("%s: error: failed to create command queue\n", fn);
        delete ctx;
        return nullptr;
    }
    ctx->dev = dev;
    ctx->lib = dev->library;
    if (ctx->lib == nullptr) {
        ZARN_LOG_WARN("%s: the device does not have a precompiled Metal library - this is unexpected\n", fn);
        ZARN_LOG_WARN("%s: will try to compile it on the fly\n", fn);
        ctx->lib = zarn_metal_library_init(dev);
        if (ctx->lib == nullptr) {
            ZARN_LOG_ERROR("%s: error: failed to initialize the Metal library\n", fn);
            delete ctx;
            return nullptr;
        }
        // A library compiled here is not stored in the device, so this context has to free it.
        ctx->lib_owned = true;
    }
    ctx->ev_cpy = zarn_metal_device_event_init(dev);
    snprintf(ctx->name, sizeof(ctx->name), "%s", dev->props.name);
    ctx->use_fusion         = !env_set("ZARN_METAL_FUSION_DISABLE");
    ctx->use_concurrency    = !env_set("ZARN_METAL_CONCURRENCY_DISABLE");
    ctx->use_graph_optimize = !env_set("ZARN_METAL_GRAPH_OPTIMIZE_DISABLE");
    ctx->debug_graph        = env_int("ZARN_METAL_GRAPH_DEBUG");
    ctx->debug_fusion       = env_int("ZARN_METAL_FUSION_DEBUG");
    auto tf = [](bool b) { return b ? "true" : "false"; };
    ZARN_LOG_INFO("%s: use fusion         = %s\n", fn, tf(ctx->use_fusion));
    ZARN_LOG_INFO("%s: use concurrency    = %s\n", fn, tf(ctx->use_concurrency));
    ZARN_LOG_INFO("%s: use graph optimize = %s\n", fn, tf(ctx->use_graph_optimize));
    // A value of N captures the Nth graph computed from now on. Unset gives 0, which the first
    // compute lowers to -1, and no capture follows.
    ctx->capture_countdown = env_int("ZARN_METAL_CAPTURE_COMPUTE");
    return ctx;
}

void zarn_metal_free(zarn_metal_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ZARN_LOG_INFO("%s: deallocating\n", "zarn_metal_free");
    // Goes over all nine slots, not just n_cb + 1, because an earlier, larger n_cb may have filled
    // the higher ones.
    for (auto *& cb : ctx->cmd_bufs) {
        zarn_mtl_release(cb);
        cb = nullptr;
    }
    for (auto * cb : ctx->cmd_bufs_ext) {
        zarn_mtl_release(cb);
    }
    if (ctx->debug_fusion > 0) {
        ZARN_LOG_DEBUG("%s: fusion stats:\n", "zarn_metal_free");
    }
    zarn_metal_device_event_free(ctx->dev, ctx->ev_cpy);
    if (ctx->lib_owned) {
        zarn_metal_library_free(ctx->lib);
    }
    delete ctx;
}

const char * zarn_metal_get_name(zarn_metal_context * ctx) {
    return ctx->name;
}

zarn_metal_device * zarn_metal_context_device(zarn_metal_context * ctx) {
    return ctx->dev;
}

void zarn_metal_set_n_cb(zarn_metal_context * ctx, int n_cb) {
    if (n_cb != ctx->n_cb) {
        // Capped at 8 because slot n_cb of cmd_bufs is needed for the calling thread's slice.
        ctx->n_cb = std::min(n_cb, 8);
        if (n_cb > 2) {
            ZARN_LOG_WARN("%s: n_cb = %d, using n_cb > 2 is not recommended and can degrade the performance in some cases\n",
                          "zarn_metal_set_n_cb", n_cb);
        }
    }
}

// The callback is asked only in the capture loop of zarn_metal_graph_compute; an ordinary compute
// runs without consulting it.
void zarn_metal_set_abort_callback(zarn_metal_context * ctx, zarn_metal_abort_callback cb, void * data) {
    ctx->abort_callback = cb;
    ctx->abort_data     = data;
}

bool zarn_metal_supports_family(zarn_metal_context * ctx, int family) {
    ZARN_ASSERT(ctx->dev != nullptr);
    return zarn_mtl_device_supports_family(ctx->dev->mtl_device, family + 1000);
}

// Replaces any countdown still pending from the environment; the next compute lowers 1 to 0 and
// captures.
void zarn_metal_capture_next_compute(zarn_metal_context * ctx) {
    ctx->capture_countdown = 1;
}

// Reports the split left by the last zarn_metal_graph_compute; the node counts are 0 before the
// first one.
void zarn_metal_get_split(const zarn_metal_context * ctx, int * n_main, int * n_rest, int * n_per_cb, int * n_cb) {
    *n_main   = ctx->n_nodes_0;
    *n_rest   = ctx->n_nodes_1;
    *n_per_cb = ctx->n_nodes_per_cb;
    *n_cb     = ctx->n_cb;
}

// Encodes the graph on the calling thread and n_cb workers. Encoding is finished on return, but
// outside a capture the GPU may still be running, so success means only that the work was
// submitted; zarn_metal_synchronize finds the failures.
zarn_status zarn_metal_graph_compute(zarn_metal_context * ctx, zarn_cgraph * gf) {
    const char * fn = "zarn_metal_graph_compute";
    if (ctx->has_error) {
        ZARN_LOG_ERROR("%s: backend is in error state from a previous command buffer failure - recreate the backend to recover\n", fn);
        return ZARN_STATUS_FAILED;
    }
    const int n = gf->n_nodes;
    // The calling thread takes a tenth of the nodes but at least 64, or all of a smaller graph.
    // For 1000 nodes and n_cb = 2 that is 100, leaving 900 in slices of 450; a graph of 50 nodes
    // leaves the extra slices empty.
    ctx->n_nodes_0      = std::min(n, (int) std::max(0.1 * n, 64.0));
    ctx->n_nodes_1      = n - ctx->n_nodes_0;
    // Rounded up so that n_cb slices cover all remaining nodes. n_cb divides here, so it must be
    // at least 1 before a compute.
    ctx->n_nodes_per_cb = (ctx->n_nodes_1 + ctx->n_cb - 1) / ctx->n_cb;
    ctx->gf             = gf;

    ctx->capture_this = false;
    if (ctx->capture_countdown >= 0) {
        ctx->capture_countdown--;
        if (ctx->capture_countdown == 0) {
            // -1 switches the countdown off, so one request gives one capture.
            ctx->capture_countdown = -1;
            ctx->capture_this = true;
            // Earlier work is finished first, which keeps it out of the capture.
            if (ctx->cmd_buf_last) {
                zarn_mtl_cb_wait_until_completed(ctx->cmd_buf_last);
                ctx->cmd_buf_last = nullptr;
            }
            if (!ctx->capture_started) {
                char path[256];
                snprintf(path, sizeof(path), "/tmp/perf-metal-%d.gputrace", (int) getpid());
                ZARN_LOG_WARN("%s: capturing graph in %s\n", fn, path);
                std::string err;
                if (zarn_mtl_capture_start(ctx->dev->mtl_device, path, &err)) {
                    ctx->capture_started = true;
                } else {
                    ZARN_LOG_ERROR("%s: error: unable to start capture '%s'\n", fn, err.c_str());
                }
            }
        }
    }

    const int n_cb = ctx->n_cb;
    zarn_mtl_release(ctx->cmd_bufs[n_cb]);
    ctx->cmd_bufs[n_cb] = zarn_mtl_queue_command_buffer(ctx->dev->queue);
    // The main slice holds the first nodes, so it is enqueued before all others. It is also
    // committed before the workers start, letting the GPU begin while the rest is still being
    // encoded.
    zarn_mtl_cb_enqueue(ctx->cmd_bufs[n_cb]);
    encode_slice(ctx, n_cb);
    set_last(ctx, ctx->cmd_bufs[n_cb]);

    // Buffers held back for the abort callback are not enqueued, since an enqueued buffer could no
    // longer be told apart by its status in the wait loop.
    const bool defer = ctx->abort_callback != nullptr && ctx->capture_this;
    for (int i = 0; i < n_cb; i++) {
        zarn_mtl_release(ctx->cmd_bufs[i]);
        ctx->cmd_bufs[i] = zarn_mtl_queue_command_buffer(ctx->dev->queue);
        // Places in the queue are taken here, on one thread and in slice order, because the
        // workers may commit in any order.
        if (i <= 1 || !defer) {
            zarn_mtl_cb_enqueue(ctx->cmd_bufs[i]);
            set_last(ctx, ctx->cmd_bufs[i]);
        }
    }
    // the extra slices are encoded concurrently; enqueue order already fixed their GPU order
    std::vector<std::thread> workers;
    for (int i = 0; i < n_cb; i++) {
        // i is captured by value; a reference would see the loop move on while the worker runs.
        workers.emplace_back([ctx, i] { encode_slice(ctx, i); });
    }
    for (auto & w : workers) {
        w.join();
    }

    zarn_status status = ZARN_STATUS_SUCCESS;
    // Only a capture waits for the GPU here, since the trace must contain the finished work before
    // it is stopped.
    if (ctx->capture_this && ctx->capture_started) {
        auto check = [&](int i) {
            zarn_mtl_command_buffer * cb = ctx->cmd_bufs[i];
            zarn_mtl_cb_wait_until_completed(cb);
            const zarn_mtl_cb_status st = zarn_mtl_cb_status_get(cb);
            if (st != ZARN_MTL_CB_COMPLETED) {
                ZARN_LOG_INFO("%s: command buffer %d failed with status %lu\n", fn, i, (unsigned long) st);
                if (st == ZARN_MTL_CB_ERROR) {
                    ZARN_LOG_INFO("error: %s\n", zarn_mtl_cb_error(cb).c_str());
                }
                return false;
            }
            return true;
        };
        if (!check(n_cb)) {
            status = ZARN_STATUS_FAILED;
        }
        for (int i = 0; i < n_cb && status == ZARN_STATUS_SUCCESS; i++) {
            if (!check(i)) {
                status = ZARN_STATUS_FAILED;
                break;
            }
            // Slices 0 and 1 were committed by their workers, so the callback is first asked after
            // slice 1 completes. With n_cb = 4 it is asked before slice 2 and again before slice
            // 3; a true answer leaves the remaining slices uncommitted.
            if (i + 1 < n_cb && zarn_mtl_cb_status_get(ctx->cmd_bufs[i + 1]) == ZARN_MTL_CB_NOT_ENQUEUED) {
                if (ctx->abort_callback(ctx->abort_data)) {
                    ZARN_LOG_INFO("%s: command buffer %d aborted", fn, i);
                    status = ZARN_STATUS_ABORTED;
                    break;
                }
                zarn_mtl_cb_commit(ctx->cmd_bufs[i + 1]);
                set_last(ctx, ctx->cmd_bufs[i + 1]);
            }
        }
        // Reached after success, failure and abort alike, so a started capture is always closed.
        zarn_mtl_capture_stop();
        ctx->capture_started = false;
    }
    return status;
}

// Changes the node order in place, so it has to run before the graph is computed.
void zarn_metal_graph_optimize(zarn_metal_context * ctx, zarn_cgraph * gf) {
    if (ctx->use_graph_optimize) {
        zarn_graph_optimize(gf);
    }
}

// Waits for all submitted work, then looks for failures, graph buffers first and copies and events
// after them. This is where errors of an asynchronous compute reach the context, through
// has_error.
void zarn_metal_synchronize(zarn_metal_context * ctx) {
    const char * fn = "zarn_metal_synchronize";
    if (ctx->cmd_buf_last) {
        zarn_mtl_cb_wait_until_completed(ctx->cmd_buf_last);
        ctx->cmd_buf_last = nullptr;
    }
    for (int i = 0; i <= ctx->n_cb; i++) {
        zarn_mtl_command_buffer * cb = ctx->cmd_bufs[i];
        // A buffer that was never enqueued would never complete, so waiting for it would hang.
        if (cb && zarn_mtl_cb_status_get(cb) != ZARN_MTL_CB_NOT_ENQUEUED) {
            zarn_mtl_cb_wait_until_completed(cb);
        }
        if (cb && report_failed(fn, i, cb)) {
            ctx->has_error = true;
            return;
        }
    }
    for (size_t i = 0; i < ctx->cmd_bufs_ext.size(); i++) {
        zarn_mtl_command_buffer * cb = ctx->cmd_bufs_ext[i];
        zarn_mtl_cb_wait_until_completed(cb);
        if (report_failed(fn, (int) i, cb)) {
            // Buffers before i were already released by earlier rounds, so only i and the later
            // ones are released before the list is cleared. Starting at 0 would release some
            // twice.
            for (size_t j = i; j < ctx->cmd_bufs_ext.size(); j++) {
                zarn_mtl_release(ctx->cmd_bufs_ext[j]);
            }
            ctx->cmd_bufs_ext.clear();
            ctx->has_error = true;
            return;
        }
        zarn_mtl_release(cb);
    }
    ctx->cmd_bufs_ext.clear();
}

namespace {

// For callers that return nothing and so cannot report a tensor without a Metal buffer. A null
// tensor ends in the same abort.
zarn_metal_buffer_id find_or_abort(const zarn_tensor * t, const char * fn) {
    zarn_metal_buffer_id id = t ? zarn_metal_get_buffer_id(t) : zarn_metal_buffer_id{ nullptr, 0 };
    if (id.metal == nullptr) {
        ZARN_ABORT("%s: failed to find buffer for tensor '%s'\n", fn, t ? t->name : "(null)");
    }
    return id;
}

// Commits without waiting and takes over the caller's hold on cb; zarn_metal_synchronize releases
// it.
void submit_ext(zarn_metal_context * ctx, zarn_mtl_command_buffer * cb) {
    zarn_mtl_cb_commit(cb);
    ctx->cmd_bufs_ext.push_back(cb);
    set_last(ctx, cb);
}

} // namespace

void zarn_metal_set_tensor_async(zarn_metal_context * ctx, zarn_tensor * t, const void * data, size_t offset, size_t size) {
    zarn_mtl_buffer * src = zarn_mtl_new_buffer_with_bytes(ctx->dev->mtl_device, data, size);
    ZARN_ASSERT(src && "buf_src");
    const zarn_metal_buffer_id id = find_or_abort(t, "zarn_metal_set_tensor_async");
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(ctx->dev->queue);
    // id.offs is the tensor's place in its Metal buffer, and offset counts bytes from the start of
    // the tensor.
    zarn_mtl_cb_blit_copy(cb, src, 0, id.metal, id.offs + offset, size);
    submit_ext(ctx, cb);
    zarn_mtl_release(src); // the command buffer holds it
}

// Returns before the copy has run, so data must stay valid and should be read only after
// zarn_metal_synchronize.
void zarn_metal_get_tensor_async(zarn_metal_context * ctx, const zarn_tensor * t, void * data, size_t offset, size_t size) {
    zarn_mtl_buffer * dst = zarn_mtl_new_buffer_no_copy(ctx->dev->mtl_device, data, size);
    ZARN_ASSERT(dst && "buf_dst");
    const zarn_metal_buffer_id id = find_or_abort(t, "zarn_metal_get_tensor_async");
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(ctx->dev->queue);
    zarn_mtl_cb_blit_copy(cb, id.metal, id.offs + offset, dst, 0, size);
    submit_ext(ctx, cb);
    zarn_mtl_release(dst);
}

// Returns false, with nothing submitted, when a tensor is null or has no Metal buffer, leaving the
// caller to copy another way. The size comes from src, so dst must have room for all its bytes.
bool zarn_metal_cpy_tensor_async(zarn_metal_context * ctx_src, zarn_metal_context * ctx_dst, const zarn_tensor * src, zarn_tensor * dst) {
    if (src == nullptr || dst == nullptr) {
        return false;
    }
    const zarn_metal_buffer_id is = zarn_metal_get_buffer_id(src);
    const zarn_metal_buffer_id id = zarn_metal_get_buffer_id(dst);
    if (is.metal == nullptr || id.metal == nullptr) {
        return false;
    }
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(ctx_src->dev->queue);
    zarn_mtl_cb_blit_copy(cb, is.metal, is.offs, id.metal, id.offs, zarn_nbytes(src));
    // The signal follows the copy in the same buffer, so it fires only once the bytes are in
    // place.
    zarn_metal_event_encode_signal(ctx_src->ev_cpy, cb);
    submit_ext(ctx_src, cb);
    // The wait goes on the destination's queue, which holds back work submitted there later
    // without blocking the CPU. Each context tracks its own buffer, so each synchronises its own
    // half.
    zarn_mtl_command_buffer * cbw = zarn_mtl_queue_command_buffer(ctx_dst->dev->queue);
    zarn_metal_event_encode_wait(ctx_src->ev_cpy, cbw);
    submit_ext(ctx_dst, cbw);
    return true;
}

// The signal gets a command buffer of its own, queued behind the work already submitted. The event
// stays the caller's and must outlive that buffer.
void zarn_metal_event_record(zarn_metal_context * ctx, zarn_metal_event * ev) {
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(ctx->dev->queue);
    zarn_metal_event_encode_signal(ev, cb);
    submit_ext(ctx, cb);
}

// Makes the GPU queue wait, not the calling thread; work submitted to this context afterwards runs
// once the event is signalled.
void zarn_metal_event_wait(zarn_metal_context * ctx, zarn_metal_event * ev) {
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(ctx->dev->queue);
    zarn_metal_event_encode_wait(ev, cb);
    submit_ext(ctx, cb);
}
