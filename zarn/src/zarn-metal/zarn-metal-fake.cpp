// The recording stand-in of the GPU interface: host-memory buffers, an in-order worker per queue,
// compute encoders that record dispatches, and a source "compiler" that scans kernel names.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-fake"
#include "zarn-metal-fake.h"

#include "zarn.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

void zarn_mtl_retain(zarn_mtl_object * obj) {
    if (obj) {
        obj->n_refs.fetch_add(1);
    }
}

// fetch_sub returns the count before the subtraction, so a result of 1 means this call dropped the
// last reference. With several threads releasing at once, exactly one sees 1 and deletes. A null
// pointer is ignored, which lets callers release fields that were never set.
void zarn_mtl_release(zarn_mtl_object * obj) {
    if (obj && obj->n_refs.fetch_sub(1) == 1) {
        delete obj;
    }
}

// Settings, failure injection and the dispatch log are shared by the caller's threads and every
// queue worker. The counters at the end are atomics, so a buffer can be created or destroyed
// without taking the mutex.
struct zarn_mtl_device : zarn_mtl_object {
    zarn_mtl_device_desc desc;

    // guarded by mutex
    std::mutex                     mutex;
    zarn_mtl_executor              executor;
    // Number of command buffers still to be failed. Workers of all queues on this device draw from
    // the same count.
    int                            n_fail_next = 0;
    std::vector<zarn_mtl_dispatch> log;

    std::atomic<uint64_t> allocated{0};
    std::atomic<int>      n_pipelines{0};
    std::atomic<int>      n_debug_groups{0};
};

// A buffer either owns its bytes in own or only points at memory of the caller, in which case own
// stays empty. dev is a plain pointer that the destructor uses, so the device has to outlive its
// buffers.
struct zarn_mtl_buffer : zarn_mtl_object {
    zarn_mtl_device *    dev = nullptr;
    std::vector<uint8_t> own; // storage of new buffers
    // Points into own for an owning buffer, so own must not be resized once this is set.
    uint8_t *            data = nullptr;
    size_t               length = 0;
    bool                 is_private = false;
    // Subtracts the owned bytes only. A buffer over caller memory has an empty own and subtracts
    // 0, matching the fact that it was never added.
    ~zarn_mtl_buffer() override { dev->allocated.fetch_sub(own.size()); }
};

struct zarn_mtl_event : zarn_mtl_object {
    std::mutex              mutex;
    std::condition_variable cv;
    // Grows only: a signal stores the larger of the old and the new value.
    uint64_t                value = 0; // guarded by mutex
};

struct zarn_mtl_library : zarn_mtl_object {
    std::vector<std::string>            names;
    std::map<std::string, std::vector<int>> constants_of; // kernel -> declared constant indices (all of the text)
    std::vector<int>                    all_constants;
    std::map<std::string, std::string>  macros;
};

struct zarn_mtl_function : zarn_mtl_object {
    std::string            name;
    std::map<int, int64_t> constants;
};

struct zarn_mtl_pipeline_state : zarn_mtl_object {
    std::string            name;
    std::map<int, int64_t> constants;
    int                    max_threads = 1024;
};

namespace {

enum class cmd_kind { copy, fill, compute, signal, wait };

// One record serves all kinds, and kind decides which fields count: copy uses src and dst, fill
// uses dst and value, signal and wait use event and ev_value, compute uses dispatches. Unused
// pointers stay null, so the command buffer's destructor can release all three without looking at
// kind.
struct command {
    cmd_kind          kind;
    zarn_mtl_buffer * src = nullptr; // retained
    zarn_mtl_buffer * dst = nullptr; // retained
    size_t            src_offs = 0, dst_offs = 0, size = 0;
    uint8_t           value = 0;
    zarn_mtl_event *  event = nullptr; // retained
    uint64_t          ev_value = 0;
    std::vector<zarn_mtl_dispatch> dispatches;
    int               n_trailing_barriers = 0;
};

} // namespace

// Runs its command buffers one at a time on a single worker thread, in enqueue order. dev is not
// retained, so the device must stay alive as long as the queue.
struct zarn_mtl_queue : zarn_mtl_object {
    zarn_mtl_device * dev = nullptr;

    std::mutex                            mutex;
    std::condition_variable               cv;
    // Only the front is ever considered for running. An entry that is enqueued but not yet
    // committed therefore holds back all entries behind it, even committed ones.
    std::deque<zarn_mtl_command_buffer *> order; // enqueued, in enqueue order; retained
    bool                                  stop = false;
    std::thread                           worker;

    void run();
    ~zarn_mtl_queue() override {
        {
            // stop is set under the mutex so the worker cannot test it, find it false and go to
            // sleep just after the notification has passed.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
        if (worker.joinable()) {
            // The worker uses the mutex, the condition variable and the deque of this object, so
            // it has to be finished before they are destroyed.
            worker.join();
        }
    }
};

// Holds recorded commands until the queue's worker runs them. The reference on the queue keeps the
// queue alive for as long as a command buffer exists.
struct zarn_mtl_command_buffer : zarn_mtl_object {
    zarn_mtl_queue * queue = nullptr; // retained

    std::mutex              mutex;
    std::condition_variable cv;
    // States are compared by order as well as by equality: waiting treats everything from
    // COMPLETED upwards as finished, so the error state must not sort below it.
    zarn_mtl_cb_status      status = ZARN_MTL_CB_NOT_ENQUEUED; // guarded by mutex
    std::string             error;
    // Not covered by the mutex. The encoding calls append here before commit and the worker reads
    // it afterwards, so nothing may be encoded once the buffer is committed.
    std::vector<command>    cmds;
    std::vector<std::function<void()>> handlers;

    ~zarn_mtl_command_buffer() override {
        for (command & c : cmds) {
            zarn_mtl_release(c.src);
            zarn_mtl_release(c.dst);
            zarn_mtl_release(c.event);
        }
        zarn_mtl_release(queue);
    }
};

// Collects dispatches in cmd, and hands them to the command buffer only when the encoder is ended.
// cb is not retained, so the command buffer must live at least until then.
struct zarn_mtl_compute_encoder : zarn_mtl_object {
    zarn_mtl_command_buffer * cb = nullptr;
    bool                      concurrent = false;
    command                   cmd;
    // The state for the next dispatch. Each dispatch takes a copy, so later changes do not touch
    // records already made.
    zarn_mtl_dispatch         cur; // bindings carry over between dispatches as on the real encoder
    int                       n_barriers = 0;
    bool                      ended = false;
};

namespace {

std::mutex g_fake_mutex;
std::unique_ptr<zarn_mtl_device_desc> g_fake_desc; // guarded by g_fake_mutex
// True while a description is installed by zarn_mtl_set_fake_device(); the environment variable is
// then not consulted.
bool g_fake_hooked = false;

// Only the exact value "1" enables the fake; an unset variable or another text does not.
bool env_fake() {
    const char * v = getenv("ZARN_METAL_FAKE");
    return v != nullptr && strcmp(v, "1") == 0;
}

// Publishes the result, wakes the waiters, then runs the handlers. A thread waiting for completion
// can therefore return before the handlers have run. The caller must hold a reference on cb for
// the whole call.
void finish(zarn_mtl_command_buffer * cb, bool ok, const std::string & err) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(cb->mutex);
        cb->status = ok ? ZARN_MTL_CB_COMPLETED : ZARN_MTL_CB_ERROR;
        cb->error  = err;
        // The handlers are moved out and called after the lock is dropped, because a handler that
        // asks for the status or error of this buffer takes the same mutex and would deadlock.
        handlers.swap(cb->handlers);
    }
    cb->cv.notify_all();
    for (auto & h : handlers) {
        h();
    }
}

// Puts the dispatches into execution order, then runs and logs them one by one. For A, B, barrier,
// C, D the segments are [A, B] and [C, D]; with reversal on, the order is B, A, D, C. If barriers
// are dropped as well, there is one segment and the order becomes D, C, B, A.
bool run_compute(zarn_mtl_device * dev, const command & c) {
    // split at barriers; optionally reverse each segment to expose missing barriers
    std::vector<const zarn_mtl_dispatch *> seq;
    size_t i = 0;
    while (i < c.dispatches.size()) {
        // A segment always takes its first dispatch without looking at its barrier count, since
        // that barrier is what ended the previous segment. This also guarantees progress on each
        // round.
        size_t j = i + 1;
        while (j < c.dispatches.size() && (c.dispatches[j].n_barriers_before == 0 || dev->desc.drop_barriers)) {
            j++;
        }
        std::vector<const zarn_mtl_dispatch *> seg;
        for (size_t k = i; k < j; k++) {
            seg.push_back(&c.dispatches[k]);
        }
        if (dev->desc.reverse_between_barriers) {
            std::reverse(seg.begin(), seg.end());
        }
        seq.insert(seq.end(), seg.begin(), seg.end());
        i = j;
    }
    zarn_mtl_executor exec;
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        // The executor is copied so that it runs without the device mutex. It may then call device
        // functions that lock it, and replacing the executor meanwhile affects only later compute
        // commands.
        exec = dev->executor;
    }
    for (const zarn_mtl_dispatch * d : seq) {
        // With no executor installed, a dispatch counts as successful and is only recorded.
        bool ok = exec ? exec(*d) : true;
        {
            std::lock_guard<std::mutex> lock(dev->mutex);
            // Logged after execution and before the result is checked, so a failing dispatch is
            // the last entry of its command while those after it never appear. The log shows the
            // execution order, not the encoding order.
            dev->log.push_back(*d);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

// The worker loop: wait for the front buffer to be committed, run its commands in order until one
// fails, publish the result, drop the queue's reference.
void zarn_mtl_queue::run() {
    for (;;) {
        zarn_mtl_command_buffer * cb = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] {
                // Tested first, so that a stopping queue does not look at its entries any more.
                if (stop) {
                    return true;
                }
                if (order.empty()) {
                    return false;
                }
                // Lock order is queue mutex first, then command buffer mutex, the same as in
                // zarn_mtl_cb_commit(). Taking them the other way round anywhere could deadlock.
                std::lock_guard<std::mutex> lock_cb(order.front()->mutex);
                return order.front()->status == ZARN_MTL_CB_COMMITTED;
            });
            if (stop) {
                return;
            }
            cb = order.front();
            // The reference held by the deque passes to the local cb here and is given back at the
            // end of the loop body.
            order.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(cb->mutex);
            cb->status = ZARN_MTL_CB_SCHEDULED;
        }
        bool fail = false;
        {
            std::lock_guard<std::mutex> lock(dev->mutex);
            // One injected failure is used up per command buffer, even one without commands. None
            // of its commands run, so its event signals are not sent either, and waiters on them
            // are left waiting.
            if (dev->n_fail_next > 0) {
                dev->n_fail_next--;
                fail = true;
            }
        }
        bool        ok = !fail;
        std::string err = fail ? "injected command buffer failure" : "";
        for (const command & c : cb->cmds) {
            if (!ok) {
                break;
            }
            switch (c.kind) {
                case cmd_kind::copy:
                    // memmove rather than memcpy, because source and destination may be
                    // overlapping ranges of the same buffer.
                    memmove(c.dst->data + c.dst_offs, c.src->data + c.src_offs, c.size);
                    break;
                case cmd_kind::fill:
                    memset(c.dst->data + c.dst_offs, c.value, c.size);
                    break;
                case cmd_kind::compute:
                    if (!run_compute(dev, c)) {
                        ok  = false;
                        err = "a dispatch failed";
                    }
                    break;
                case cmd_kind::signal: {
                    {
                        std::lock_guard<std::mutex> lock(c.event->mutex);
                        // Keeps the value from going backwards: if 5 was signalled already, a late
                        // signal of 3 leaves 5.
                        c.event->value = std::max(c.event->value, c.ev_value);
                    }
                    c.event->cv.notify_all();
                    break;
                }
                case cmd_kind::wait: {
                    // The wait blocks the worker itself, so the signal has to come from an earlier
                    // command or from another queue. One encoded later on this queue cannot be
                    // reached until the wait ends.
                    std::unique_lock<std::mutex> lock(c.event->mutex);
                    // bounded: a wait that is never signalled fails the buffer instead of hanging
                    if (!c.event->cv.wait_for(lock, std::chrono::seconds(60), [&] { return c.event->value >= c.ev_value; })) {
                        ok  = false;
                        err = "event wait timed out";
                    }
                    break;
                }
            }
        }
        finish(cb, ok, err);
        // Has to follow finish(), which still uses the buffer; this may be the last reference.
        zarn_mtl_release(cb);
    }
}

// Gives each concrete type its own overload. The cast to the base selects the overload that does
// the counting; without it the function would call itself without end.
#define ZARN_MTL_REFCOUNTED(T) \
    void zarn_mtl_retain(T * obj) { zarn_mtl_retain(static_cast<zarn_mtl_object *>(obj)); } \
    void zarn_mtl_release(T * obj) { zarn_mtl_release(static_cast<zarn_mtl_object *>(obj)); }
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

// Device ---------------------------------------------------------------------------------------------

zarn_mtl_device * zarn_mtl_create_system_default_device(void) {
    std::lock_guard<std::mutex> lock(g_fake_mutex);
    zarn_mtl_device_desc desc;
    // An installed description wins over the environment. With only the environment variable set,
    // the device gets a default-constructed description. Each successful call makes a new device
    // with its own log, counters and executor.
    if (g_fake_hooked) {
        if (!g_fake_desc) {
            return nullptr;
        }
        desc = *g_fake_desc;
    } else if (!env_fake()) {
        return nullptr;
    }
    auto * dev = new zarn_mtl_device;
    dev->desc  = desc;
    return dev;
}

void zarn_mtl_set_fake_device(const zarn_mtl_device_desc * desc) {
    std::lock_guard<std::mutex> lock(g_fake_mutex);
    // The description is copied, so the caller may discard it. Null removes it and returns control
    // to the environment variable. Devices created earlier keep the copy they were made with.
    g_fake_hooked = desc != nullptr;
    g_fake_desc.reset(desc ? new zarn_mtl_device_desc(*desc) : nullptr);
}

bool zarn_mtl_fake_enabled(void) {
    std::lock_guard<std::mutex> lock(g_fake_mutex);
    return g_fake_hooked ? g_fake_desc != nullptr : env_fake();
}

// The pointer belongs to the device's description and is valid only while the device lives.
const char * zarn_mtl_device_name(zarn_mtl_device * dev) { return dev->desc.name.c_str(); }
bool zarn_mtl_device_supports_family(zarn_mtl_device * dev, int family) {
    const auto & f = dev->desc.families;
    return std::find(f.begin(), f.end(), family) != f.end();
}
bool     zarn_mtl_device_has_unified_memory(zarn_mtl_device * dev) { return dev->desc.has_unified_memory; }
int      zarn_mtl_device_location(zarn_mtl_device * dev) { return dev->desc.location; }
uint64_t zarn_mtl_device_max_buffer_length(zarn_mtl_device * dev) { return dev->desc.max_buffer_length; }
uint64_t zarn_mtl_device_max_threadgroup_memory(zarn_mtl_device * dev) { return dev->desc.max_threadgroup_mem; }
uint64_t zarn_mtl_device_recommended_max_working_set(zarn_mtl_device * dev) { return dev->desc.recommended_max_working_set; }
uint64_t zarn_mtl_device_current_allocated_size(zarn_mtl_device * dev) { return dev->allocated.load(); }
const zarn_mtl_device_desc & zarn_mtl_device_get_desc(zarn_mtl_device * dev) { return dev->desc; }

void zarn_mtl_device_set_executor(zarn_mtl_device * dev, zarn_mtl_executor exec) {
    std::lock_guard<std::mutex> lock(dev->mutex);
    dev->executor = std::move(exec);
}

void zarn_mtl_device_fail_next(zarn_mtl_device * dev, int n) {
    std::lock_guard<std::mutex> lock(dev->mutex);
    // Replaces the pending count rather than adding to it, so 0 cancels failures not yet used.
    dev->n_fail_next = n;
}

std::vector<zarn_mtl_dispatch> zarn_mtl_device_take_log(zarn_mtl_device * dev) {
    std::lock_guard<std::mutex> lock(dev->mutex);
    std::vector<zarn_mtl_dispatch> out;
    // Hands over the records and leaves the log empty, so each call returns only what ran since
    // the previous one.
    out.swap(dev->log);
    return out;
}

// Counts creations; releasing a pipeline does not lower it.
int zarn_mtl_device_n_pipelines_created(zarn_mtl_device * dev) { return dev->n_pipelines.load(); }
int zarn_mtl_device_n_debug_groups(zarn_mtl_device * dev) { return dev->n_debug_groups.load(); }

// Buffers ----------------------------------------------------------------------------------------------

zarn_mtl_buffer * zarn_mtl_new_buffer(zarn_mtl_device * dev, size_t length, bool is_private) {
    auto * b = new zarn_mtl_buffer;
    b->dev = dev;
    // The storage starts out zeroed. For a length of 0 the data pointer may be null.
    b->own.assign(length, 0);
    b->data       = b->own.data();
    b->length     = length;
    b->is_private = is_private;
    // Must be the same amount as own.size(), which the destructor subtracts again.
    dev->allocated.fetch_add(length);
    return b;
}

zarn_mtl_buffer * zarn_mtl_new_buffer_with_bytes(zarn_mtl_device * dev, const void * data, size_t length) {
    zarn_mtl_buffer * b = zarn_mtl_new_buffer(dev, length, false);
    // A length of 0 skips the copy, so data may be null in that case.
    if (length > 0) {
        memcpy(b->data, data, length);
    }
    return b;
}

zarn_mtl_buffer * zarn_mtl_new_buffer_no_copy(zarn_mtl_device * dev, void * data, size_t length) {
    if (data == nullptr) {
        return nullptr;
    }
    // Wraps the caller's memory, which must outlive the buffer and is not freed with it. Since own
    // stays empty, the bytes do not count towards the allocated size.
    auto * b   = new zarn_mtl_buffer;
    b->dev     = dev;
    b->data    = (uint8_t *) data;
    b->length  = length;
    return b;
}

// Returns the pointer for private buffers too, so a caller that cares about the difference has to
// ask zarn_mtl_buffer_is_private().
uint8_t * zarn_mtl_buffer_contents(zarn_mtl_buffer * buf) { return buf->data; }
size_t    zarn_mtl_buffer_length(zarn_mtl_buffer * buf) { return buf->length; }
bool      zarn_mtl_buffer_is_private(zarn_mtl_buffer * buf) { return buf->is_private; }

// Events -----------------------------------------------------------------------------------------------

zarn_mtl_event * zarn_mtl_new_shared_event(zarn_mtl_device * dev) {
    (void) dev;
    return new zarn_mtl_event;
}

uint64_t zarn_mtl_event_value(zarn_mtl_event * ev) {
    std::lock_guard<std::mutex> lock(ev->mutex);
    return ev->value;
}

bool zarn_mtl_event_wait_until_signaled(zarn_mtl_event * ev, uint64_t value, uint64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(ev->mutex);
    // Returns false if the time runs out first. A value already reached, and always 0, returns
    // true at once.
    return ev->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ev->value >= value; });
}

// Libraries --------------------------------------------------------------------------------------------

namespace {

bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Kernel names follow the word "kernel" (a declaration "kernel void NAME(") or a host-name attribute
// ([[host_name("NAME")]]); constant indices appear as function_constant(N) with N a number or a
// macro defined as a number.
void scan_source(const std::string & s, zarn_mtl_library * lib) {
    // Holds only macros that start with a decimal number. This pass comes first because the
    // constant indices further down may refer to them.
    std::map<std::string, long> defines;
    size_t pos = 0;
    while ((pos = s.find("#define ", pos)) != std::string::npos) {
        pos += 8;
        size_t e = pos;
        while (e < s.size() && is_ident(s[e])) {
            e++;
        }
        const std::string name = s.substr(pos, e - pos);
        while (e < s.size() && s[e] == ' ') {
            e++;
        }
        char * end = nullptr;
        long v = strtol(s.c_str() + e, &end, 10);
        // strtol leaves end at the start when it finds no digits, which drops macros with a
        // textual value. "#define BASE 600" is stored as BASE = 600, and a repeated name keeps the
        // last number.
        if (end != s.c_str() + e) {
            defines[name] = v;
        }
    }
    pos = 0;
    while ((pos = s.find("host_name(\"", pos)) != std::string::npos) {
        pos += 11;
        size_t e = s.find('"', pos);
        if (e == std::string::npos) {
            break;
        }
        lib->names.push_back(s.substr(pos, e - pos));
    }
    pos = 0;
    while ((pos = s.find("kernel void ", pos)) != std::string::npos) {
        // An identifier character in front means the match is the tail of a longer word, as in
        // "mykernel void f(". The search resumes one character further on.
        if (pos > 0 && is_ident(s[pos - 1])) {
            pos++;
            continue;
        }
        pos += 12;
        size_t e = pos;
        while (e < s.size() && is_ident(s[e])) {
            e++;
        }
        // The name must be followed directly by the parenthesis to be taken. A kernel that has
        // both a host name and such a declaration contributes both names.
        if (e < s.size() && s[e] == '(') {
            lib->names.push_back(s.substr(pos, e - pos));
        }
    }
    pos = 0;
    while ((pos = s.find("function_constant(", pos)) != std::string::npos) {
        pos += 18;
        size_t e = s.find(')', pos);
        if (e == std::string::npos) {
            break;
        }
        std::string expr = s.substr(pos, e - pos);
        // "BASE + k" or a number
        long value = 0;
        size_t plus = expr.find('+');
        // Turns one operand into a number: spaces are stripped, then the macro table is tried,
        // then a decimal number is read.
        auto term = [&](std::string t) -> long {
            t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
            auto it = defines.find(t);
            return it != defines.end() ? it->second : strtol(t.c_str(), nullptr, 10);
        };
        // Splits at the first plus sign. With BASE defined as 600, "BASE + 2" becomes "BASE" and
        // "2" and gives 602, while a plain "7" gives 7.
        value = plus == std::string::npos ? term(expr) : term(expr.substr(0, plus)) + term(expr.substr(plus + 1));
        lib->all_constants.push_back((int) value);
    }
    // zarn_mtl_library_new_function() looks names up by binary search, so they must be sorted.
    // Sorting also brings duplicates together, which std::unique needs to remove them.
    std::sort(lib->names.begin(), lib->names.end());
    lib->names.erase(std::unique(lib->names.begin(), lib->names.end()), lib->names.end());
}

// Text between "#if NAME" and its "#endif" is left out unless NAME is a macro of the options.
std::string preprocess(const std::string & s, const std::map<std::string, std::string> & macros) {
    std::string out;
    // One entry per open block, innermost last.
    std::vector<bool> keep;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find('\n', pos);
        if (e == std::string::npos) {
            e = s.size();
        }
        const std::string line = s.substr(pos, e - pos);
        // A line survives only if every enclosing block is kept, so an enabled block inside a
        // disabled one is still left out.
        bool live = std::all_of(keep.begin(), keep.end(), [](bool b) { return b; });
        // A block opens only on a line that begins with exactly this text; the 12 below is its
        // length. Only the presence of the name in the options matters, not its value. The opening
        // and closing lines themselves are not copied.
        if (line.rfind("#if defined(", 0) == 0) {
            const std::string name = line.substr(12, line.find(')') - 12);
            keep.push_back(macros.count(name) > 0);
        } else if (line.rfind("#endif", 0) == 0 && !keep.empty()) {
            keep.pop_back();
        } else if (live) {
            out += line;
            // Every copied line gets a newline, including a last line that had none.
            out += '\n';
        }
        pos = e + 1;
    }
    return out;
}

} // namespace

zarn_mtl_library * zarn_mtl_new_library_with_source(zarn_mtl_device * dev, const char * src, size_t len,
                                                    const std::map<std::string, std::string> & macros, std::string * error) {
    (void) dev;
    if (src == nullptr) {
        if (error) {
            *error = "no source";
        }
        return nullptr;
    }
    auto * lib   = new zarn_mtl_library;
    lib->macros  = macros;
    // Left-out blocks are removed before the scan, so their kernels, macros and constants do not
    // exist in this library. The explicit length means src need not be null-terminated.
    scan_source(preprocess(std::string(src, len), macros), lib);
    if (lib->names.empty()) {
        if (error) {
            *error = "the source defines no kernel";
        }
        zarn_mtl_release(lib);
        return nullptr;
    }
    return lib;
}

const std::vector<std::string> & zarn_mtl_library_function_names(zarn_mtl_library * lib) { return lib->names; }
const std::map<std::string, std::string> & zarn_mtl_library_macros(zarn_mtl_library * lib) { return lib->macros; }

zarn_mtl_function * zarn_mtl_library_new_function(zarn_mtl_library * lib, const char * name,
                                                  const std::map<int, int64_t> * constants, std::string * error) {
    if (!std::binary_search(lib->names.begin(), lib->names.end(), std::string(name))) {
        if (error) {
            *error = std::string("function '") + name + "' not found";
        }
        return nullptr;
    }
    if (constants) {
        for (const auto & kv : *constants) {
            // Constants are checked against those of the whole text, not of this kernel, so an
            // index declared for any kernel is accepted here. A null map skips the check and
            // leaves the function without constants.
            if (std::find(lib->all_constants.begin(), lib->all_constants.end(), kv.first) == lib->all_constants.end()) {
                if (error) {
                    *error = "function constant " + std::to_string(kv.first) + " is not declared";
                }
                return nullptr;
            }
        }
    }
    auto * fn = new zarn_mtl_function;
    fn->name  = name;
    if (constants) {
        fn->constants = *constants;
    }
    return fn;
}

zarn_mtl_pipeline_state * zarn_mtl_new_pipeline_state(zarn_mtl_device * dev, zarn_mtl_function * fn, std::string * error) {
    (void) error;
    auto * ps        = new zarn_mtl_pipeline_state;
    ps->name         = fn->name;
    // Name and constants are copied, so the function can be released once the pipeline exists.
    ps->constants    = fn->constants;
    ps->max_threads  = dev->desc.max_threads_per_tg;
    dev->n_pipelines.fetch_add(1);
    return ps;
}

int zarn_mtl_pipeline_max_threads(zarn_mtl_pipeline_state * ps) { return ps->max_threads; }
int zarn_mtl_pipeline_execution_width(zarn_mtl_pipeline_state * ps) { (void) ps; return 32; }
const std::string & zarn_mtl_pipeline_name(zarn_mtl_pipeline_state * ps) { return ps->name; }
const std::map<int, int64_t> & zarn_mtl_pipeline_constants(zarn_mtl_pipeline_state * ps) { return ps->constants; }

// Queues and command buffers -----------------------------------------------------------------------------

zarn_mtl_queue * zarn_mtl_new_command_queue(zarn_mtl_device * dev) {
    auto * q   = new zarn_mtl_queue;
    q->dev     = dev;
    // Started last because run() reads dev from the new thread.
    q->worker  = std::thread([q] { q->run(); });
    return q;
}

zarn_mtl_command_buffer * zarn_mtl_queue_command_buffer(zarn_mtl_queue * q) {
    auto * cb  = new zarn_mtl_command_buffer;
    zarn_mtl_retain(q);
    cb->queue  = q;
    return cb;
}

// Reserves the buffer's place in the execution order without making it runnable. A second call
// finds a later status and does nothing. The worker is not notified, as it has nothing to run
// before the commit.
void zarn_mtl_cb_enqueue(zarn_mtl_command_buffer * cb) {
    {
        std::lock_guard<std::mutex> lock(cb->mutex);
        if (cb->status != ZARN_MTL_CB_NOT_ENQUEUED) {
            return;
        }
        cb->status = ZARN_MTL_CB_ENQUEUED;
    }
    zarn_mtl_retain(cb); // the queue's reference
    // Taken only after the buffer's own mutex has been released above, because the worker locks
    // the queue first and the buffer second.
    std::lock_guard<std::mutex> lock(cb->queue->mutex);
    cb->queue->order.push_back(cb);
}

void zarn_mtl_cb_commit(zarn_mtl_command_buffer * cb) {
    // A buffer enqueued earlier keeps its place. After enqueueing A, then B, committing B alone
    // runs nothing; once A is committed, A runs and then B.
    zarn_mtl_cb_enqueue(cb);
    {
        // The worker tests the status while holding the queue mutex. Holding it here too keeps the
        // change from falling between that test and the worker's sleep, where the notification
        // would be lost.
        std::lock_guard<std::mutex> lock_q(cb->queue->mutex);
        std::lock_guard<std::mutex> lock(cb->mutex);
        // Fails on a second commit, because the status has then moved past ENQUEUED.
        ZARN_ASSERT(cb->status == ZARN_MTL_CB_ENQUEUED);
        cb->status = ZARN_MTL_CB_COMMITTED;
    }
    cb->queue->cv.notify_all();
}

void zarn_mtl_cb_wait_until_completed(zarn_mtl_command_buffer * cb) {
    std::unique_lock<std::mutex> lock(cb->mutex);
    // a buffer that was never committed cannot complete: waiting for it would never end
    if (cb->status < ZARN_MTL_CB_COMMITTED) {
        return;
    }
    // Ends on failure as well as success, so the caller has to read the status to tell them apart.
    cb->cv.wait(lock, [&] { return cb->status >= ZARN_MTL_CB_COMPLETED; });
}

zarn_mtl_cb_status zarn_mtl_cb_status_get(zarn_mtl_command_buffer * cb) {
    std::lock_guard<std::mutex> lock(cb->mutex);
    return cb->status;
}

std::string zarn_mtl_cb_error(zarn_mtl_command_buffer * cb) {
    std::lock_guard<std::mutex> lock(cb->mutex);
    return cb->error;
}

void zarn_mtl_cb_blit_copy(zarn_mtl_command_buffer * cb, zarn_mtl_buffer * src, size_t src_offs,
                           zarn_mtl_buffer * dst, size_t dst_offs, size_t size) {
    // The ranges are checked while encoding because the worker copies without checking.
    ZARN_ASSERT(src_offs + size <= src->length && dst_offs + size <= dst->length);
    command c{};
    c.kind = cmd_kind::copy;
    // Both buffers are kept alive until the command buffer is destroyed, so the caller may release
    // its own references right after encoding.
    zarn_mtl_retain(src);
    zarn_mtl_retain(dst);
    c.src = src; c.dst = dst; c.src_offs = src_offs; c.dst_offs = dst_offs; c.size = size;
    cb->cmds.push_back(std::move(c));
}

void zarn_mtl_cb_blit_fill(zarn_mtl_command_buffer * cb, zarn_mtl_buffer * dst, size_t offs, size_t size, uint8_t value) {
    ZARN_ASSERT(offs + size <= dst->length);
    command c{};
    c.kind = cmd_kind::fill;
    zarn_mtl_retain(dst);
    c.dst = dst; c.dst_offs = offs; c.size = size; c.value = value;
    cb->cmds.push_back(std::move(c));
}

void zarn_mtl_cb_encode_signal(zarn_mtl_command_buffer * cb, zarn_mtl_event * ev, uint64_t value) {
    command c{};
    c.kind = cmd_kind::signal;
    zarn_mtl_retain(ev);
    c.event = ev; c.ev_value = value;
    cb->cmds.push_back(std::move(c));
}

void zarn_mtl_cb_encode_wait(zarn_mtl_command_buffer * cb, zarn_mtl_event * ev, uint64_t value) {
    command c{};
    c.kind = cmd_kind::wait;
    zarn_mtl_retain(ev);
    c.event = ev; c.ev_value = value;
    cb->cmds.push_back(std::move(c));
}

void zarn_mtl_cb_add_completed_handler(zarn_mtl_command_buffer * cb, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(cb->mutex);
    // finish() takes the list once, so a handler must be added before the buffer completes in
    // order to be called.
    cb->handlers.push_back(std::move(fn));
}

zarn_mtl_compute_encoder * zarn_mtl_cb_compute_encoder(zarn_mtl_command_buffer * cb, bool concurrent) {
    auto * enc       = new zarn_mtl_compute_encoder;
    enc->cb          = cb;
    enc->concurrent  = concurrent;
    enc->cmd.kind    = cmd_kind::compute;
    return enc;
}

bool zarn_mtl_encoder_is_concurrent(zarn_mtl_compute_encoder * enc) { return enc->concurrent; }

void zarn_mtl_encoder_set_pipeline(zarn_mtl_compute_encoder * enc, zarn_mtl_pipeline_state * ps) {
    ZARN_ASSERT(ps != nullptr);
    // Copies what the record needs, so the encoder does not depend on the pipeline object
    // afterwards.
    enc->cur.pipeline  = ps->name;
    enc->cur.constants = ps->constants;
}

void zarn_mtl_encoder_set_bytes(zarn_mtl_compute_encoder * enc, const void * data, size_t len, int index) {
    // The bytes are copied, so the caller can reuse its memory at once. Setting the same index
    // again before the dispatch replaces them.
    enc->cur.bytes[index].assign((const uint8_t *) data, (const uint8_t *) data + len);
}

void zarn_mtl_encoder_set_buffer(zarn_mtl_compute_encoder * enc, zarn_mtl_buffer * buf, size_t offs, int index) {
    // Only the pointer and offset are recorded and no reference is taken. The caller must keep the
    // buffer alive until the dispatch has run, and for as long as it uses logged records.
    enc->cur.buffers[index] = { buf, offs };
}

void zarn_mtl_encoder_set_threadgroup_memory(zarn_mtl_compute_encoder * enc, size_t len, int index) {
    enc->cur.tg_mem[index] = len;
}

void zarn_mtl_encoder_dispatch(zarn_mtl_compute_encoder * enc, const uint32_t tg[3], const uint32_t tpg[3]) {
    zarn_mtl_dispatch d = enc->cur;
    for (int i = 0; i < 3; i++) {
        d.grid[i] = tg[i];
        d.tpg[i]  = tpg[i];
    }
    // The barriers since the previous dispatch move into this record and the count starts again.
    // Two barriers followed by two dispatches give counts of 2 and 0.
    d.n_barriers_before = enc->n_barriers;
    enc->n_barriers = 0;
    enc->cmd.dispatches.push_back(std::move(d));
    // bytes and threadgroup memory are per dispatch in the records; buffers stay bound
    enc->cur.bytes.clear();
    enc->cur.tg_mem.clear();
}

void zarn_mtl_encoder_memory_barrier(zarn_mtl_compute_encoder * enc) {
    enc->n_barriers++;
}

void zarn_mtl_encoder_push_debug_group(zarn_mtl_compute_encoder * enc, const char * label) {
    (void) label;
    // Counts groups opened over the life of the device; closing one does not lower it.
    enc->cb->queue->dev->n_debug_groups.fetch_add(1);
}

void zarn_mtl_encoder_pop_debug_group(zarn_mtl_compute_encoder * enc) { (void) enc; }

void zarn_mtl_encoder_end(zarn_mtl_compute_encoder * enc) {
    if (enc->ended) {
        return;
    }
    enc->ended = true;
    enc->cmd.n_trailing_barriers = enc->n_barriers;
    // The position among the commands is fixed here, not when the encoder was created: a copy
    // encoded while the encoder was open runs before its dispatches. The command is moved out,
    // which is why a second call returns early. An encoder has to be ended before its buffer is
    // committed.
    enc->cb->cmds.push_back(std::move(enc->cmd));
}

// Capture ------------------------------------------------------------------------------------------------

namespace {
// One flag for the whole process, so captures on different devices exclude each other.
std::atomic<bool> g_capture{false};
}

bool zarn_mtl_capture_start(zarn_mtl_device * dev, const char * path, std::string * error) {
    (void) dev;
    (void) path;
    bool expected = false;
    // Test and set happen in one step, so of two threads starting at the same time only one
    // succeeds.
    if (!g_capture.compare_exchange_strong(expected, true)) {
        if (error) {
            *error = "a capture is already running";
        }
        return false;
    }
    return true;
}

void zarn_mtl_capture_stop(void) { g_capture.store(false); }
bool zarn_mtl_capture_is_running(void) { return g_capture.load(); }
