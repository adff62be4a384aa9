// Carries the base layer of a tensor library: logging, fatal errors, memory, number conversion,
// type and operation tables, and the building of tensors and compute graphs. A context is one
// memory pool in which zarn_new_object appends records; tensors and graphs are such records, so
// they live until the pool is reset or freed. Creating a tensor or an operation result only
// records type, shape, strides and sources. Walking the sources from a result then fills a graph
// in evaluation order, with a hash set that guards against double visits and holds use counts and
// gradients by slot. The fusion check, the gradient lookups and the graph dump read that hash set,
// so a graph has to be built before they can say anything about it.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn.h"
#include "zarn-impl.h"
#include "zarn-backend.h"
#include "zarn-quants.h"

#include <errno.h>
#include <math.h>
#include <execinfo.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>


#ifndef ZARN_COMMIT
// Fallback for builds that do not pass the commit on the command line; zarn_commit returns this
// text as it stands.
#define ZARN_COMMIT "000000000"
#endif

// ---------------------------------------------------------------------------------------------
// Logging

namespace {

// The callback and its user data are kept as one value, so that a single copy under the mutex
// takes a matching pair.
struct zarn_logger_state {
    zarn_log_callback log_callback;
    void *            log_callback_user_data;
};

// Guarded: the callback may be swapped while other threads log (a memory projection does that while
// the HTTP listener runs), and callback and user data must never be seen half-replaced.
zarn_logger_state g_logger_state = { zarn_log_callback_default, nullptr };
std::mutex        g_logger_mutex;

// Returns a copy and releases the lock before the caller uses it. The callback therefore runs
// unlocked and may itself log or replace the logger; holding the mutex across the call would lock
// it twice in one thread.
zarn_logger_state logger_state() {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    return g_logger_state;
}

// Null means the built-in report of zarn_abort: message and backtrace on stderr.
zarn_abort_callback_t g_abort_callback = nullptr;

// Backs the start and end pair of the critical section below. It is separate from the logger
// mutex, so logging inside a critical section does not lock the same mutex again.
std::mutex g_critical_section_mutex;

bool g_initialized = false;

} // namespace

// Formats into a small stack buffer first and goes to the heap only when the text does not fit. A
// null format or a formatting error drops the message silently, since there is no other channel to
// report it on.
static void zarn_log_internal_v(enum zarn_log_level level, const char * format, va_list args) {
    if (format == NULL) {
        return;
    }
    va_list args_copy;
    // The first vsnprintf consumes args, so a second pass needs its own copy. It has to be taken
    // before that pass and is released on both ways out.
    va_copy(args_copy, args);
    char buffer[128];
    // The return value is the length the full text would have, without the terminator. 127
    // characters still fit into the 128 bytes; at 128 the last one is already cut, which is why
    // the test below is len < 128.
    int len = vsnprintf(buffer, 128, format, args);
    if (len < 0) {
        va_end(args_copy);
        return;
    }
    const zarn_logger_state state = logger_state();
    if (len < 128) {
        state.log_callback(level, buffer, state.log_callback_user_data);
    } else {
        // long messages are formatted again in full, never cut
        char * buffer2 = (char *) calloc((size_t) len + 1, sizeof(char));
        // When the heap has no room the message is dropped rather than ending the process: logging
        // also reports allocation failures, and must not turn them into a crash of its own.
        if (buffer2 != NULL) {
            vsnprintf(buffer2, (size_t) len + 1, format, args_copy);
            buffer2[len] = 0;
            state.log_callback(level, buffer2, state.log_callback_user_data);
            free(buffer2);
        }
    }
    va_end(args_copy);
}

// Variadic front of the formatter above; va_start and va_end have to stay in the function that
// takes the dots.
void zarn_log_internal(enum zarn_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    zarn_log_internal_v(level, format, args);
    va_end(args);
}

void zarn_log_callback_default(enum zarn_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    // Writes the text as it stands, without adding a line break, so callers end their messages
    // with one. The flush makes the line visible even if the process dies right after.
    fputs(text, stderr);
    fflush(stderr);
}

void zarn_log_set(zarn_log_callback log_callback, void * user_data) {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    // A null callback selects the default one, so the stored pointer can be called without a test.
    // The user data is stored as given even then; the default callback ignores it.
    g_logger_state.log_callback           = log_callback ? log_callback : zarn_log_callback_default;
    g_logger_state.log_callback_user_data = user_data;
}

// Reads both values under one lock, so that a caller can save the pair and later hand it back to
// zarn_log_set unchanged.
void zarn_log_get(zarn_log_callback * log_callback, void ** user_data) {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    *log_callback = g_logger_state.log_callback;
    *user_data    = g_logger_state.log_callback_user_data;
}

// ---------------------------------------------------------------------------------------------
// Fatal errors

static void zarn_print_backtrace_symbols(void) {
    // Deeper stacks are cut to the innermost 100 frames.
    void * trace[100];
    int nptrs = backtrace(trace, 100);
    // Writes straight to the descriptor and does not call malloc, unlike backtrace_symbols, so it
    // still works when the heap is exhausted or damaged.
    backtrace_symbols_fd(trace, nptrs, STDERR_FILENO);
}

// Chooses by environment between silence, the native backtrace and a debugger attached from a
// child process. Only the presence of the variables counts, not their values, and
// ZARN_NO_BACKTRACE wins over the other one.
void zarn_print_backtrace(void) {
    if (getenv("ZARN_NO_BACKTRACE")) {
        return;
    }
    if (!getenv("ZARN_BACKTRACE_LLDB")) {
        fprintf(stderr, "WARNING: Using native backtrace. Set ZARN_BACKTRACE_LLDB for more info.\n");
        fprintf(stderr, "WARNING: ZARN_BACKTRACE_LLDB starts gdb (or lldb) from PATH and attaches it to this process.\n");
        fflush(stderr);
        zarn_print_backtrace_symbols();
        return;
    }

    // Taken before the fork: the child has to attach to this process, and its own getpid would
    // name the child.
    const int pid = (int) getpid();
    // the child waits until it may attach: where ptrace is restricted to ancestors, the parent
    // first names the child as its tracer
    int sync_pipe[2];
    if (pipe(sync_pipe) != 0) {
        return;
    }
    // From here two processes run the code below. The child becomes the debugger; the parent gives
    // it leave to attach and then waits.
    const int child_pid = fork();
    if (child_pid < 0) {
        close(sync_pipe[0]);
        close(sync_pipe[1]);
        return;
    }
    if (child_pid == 0) {
        // The child drops its copy of the write end. Otherwise its read could not see end of file
        // if the parent died before writing, and it would wait forever.
        close(sync_pipe[1]);
        char c;
        // Repeats only when a signal interrupted the read. A byte, end of file or another error
        // ends the wait, and the debugger is started in each of these cases.
        while (read(sync_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(sync_pipe[0]);

        char attach[32];
        snprintf(attach, sizeof(attach), "attach %d", pid);
        fprintf(stderr, "zarn_print_backtrace: starting gdb from PATH to attach to process %d\n", pid);
        fflush(stderr);
        // execlp returns only on failure, so the lines after it run when gdb could not be started.
        // The commands attach, print the stack, detach and quit without a terminal.
        execlp("gdb", "gdb", "--batch",
            "-ex", "set style enabled on",
            "-ex", attach,
            "-ex", "bt -frame-info source-and-location",
            "-ex", "detach",
            "-ex", "quit",
            (char *) NULL);
        fprintf(stderr, "zarn_print_backtrace: gdb did not start, starting lldb from PATH to attach to process %d\n", pid);
        fflush(stderr);
        // The pid for lldb is taken from the gdb command: attach[7] skips the seven characters of
        // "attach ", so "attach 1234" yields "1234".
        execlp("lldb", "lldb", "--batch",
            "-o", "bt",
            "-o", "quit",
            "-p", &attach[7],
            (char *) NULL);
        fprintf(stderr, "zarn_print_backtrace: lldb did not start either, native backtrace follows\n");
        fflush(stderr);
        // Neither debugger started, so the child prints its own stack. As a copy made by fork it
        // still shows the calls that led here in the parent.
        zarn_print_backtrace_symbols();
        // Leaves without running exit handlers or flushing the stdio buffers inherited from the
        // parent, which would run or print them a second time.
        _Exit(0);
    }
    close(sync_pipe[0]);
#ifdef PR_SET_PTRACER
    // Must come before the write below: once the child reads the byte it may attach at once, and
    // on systems that restrict ptrace to ancestors that would be refused without this permission.
    prctl(PR_SET_PTRACER, (unsigned long) child_pid, 0, 0, 0);
#endif
    ssize_t w = write(sync_pipe[1], "x", 1);
    (void) w;
    close(sync_pipe[1]);
    // The parent stays in this call while the debugger reads its stack, and the child is reaped.
    // Returning earlier would let zarn_abort end the process under the debugger.
    waitpid(child_pid, NULL, 0);
}

// Returns the callback that was set before, so a caller can restore it; null brings back the
// built-in report.
zarn_abort_callback_t zarn_set_abort_callback(zarn_abort_callback_t callback) {
    zarn_abort_callback_t ret_val = g_abort_callback;
    g_abort_callback = callback;
    return ret_val;
}

// Builds one message, "file:line: text", hands it to the callback or prints it with a backtrace,
// and then ends the process. It does not return, even if the callback does. Text beyond the
// 2048-byte buffer is cut, which avoids an allocation in a process that may have just run out of
// memory.
void zarn_abort(const char * file, int line, const char * fmt, ...) {
    // abort does not flush stdio buffers, so pending normal output would otherwise be lost;
    // flushing here also puts it ahead of the error text.
    fflush(stdout);

    char message[2048];
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (offset < 0) {
        offset = 0;
    }
    // snprintf reports the length it wanted, not what it wrote. A very long path can make offset
    // reach the buffer size, and the subtraction below would then leave no room or wrap around.
    if ((size_t) offset < sizeof(message)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(message + offset, sizeof(message) - (size_t) offset, fmt, args);
        va_end(args);
    }

    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        fflush(stderr);
        zarn_print_backtrace();
    }

    abort();
}

// ---------------------------------------------------------------------------------------------
// Status, identity, memory, clock, files

const char * zarn_status_to_string(enum zarn_status status) {
    switch (status) {
        case ZARN_STATUS_ALLOC_FAILED: return "ZARN status: error (failed to allocate memory)";
        case ZARN_STATUS_FAILED:       return "ZARN status: error (operation failed)";
        case ZARN_STATUS_SUCCESS:      return "ZARN status: success";
        case ZARN_STATUS_ABORTED:      return "ZARN status: warning (operation aborted)";
    }
    // Reached for a value outside the enum, for example one cast from a plain integer.
    return "ZARN status: unknown";
}

// Compares the 16 bytes as two 64-bit words. memcpy is used because the pointers need not be
// aligned for uint64_t.
bool zarn_guid_matches(zarn_guid_t guid_a, zarn_guid_t guid_b) {
    uint64_t a[2];
    uint64_t b[2];
    memcpy(a, guid_a, sizeof(a));
    memcpy(b, guid_b, sizeof(b));
    return a[0] == b[0] && a[1] == b[1];
}

const char * zarn_version(void) {
    return "0.18.0";
}

const char * zarn_commit(void) {
    return ZARN_COMMIT;
}

// Returns memory that must be given back through zarn_aligned_free with the same size, not through
// free. Below 2 MiB the kernel mapping is returned as it comes; from 2 MiB on it is aligned to a 2
// MiB boundary. Zero bytes and a refused mapping both give null after a log line.
void * zarn_aligned_malloc(size_t size) {
    if (size == 0) {
        ZARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for zarn_aligned_malloc!\n");
        return NULL;
    }
    // whole pages from the kernel: page-aligned, zero-filled and committed only when touched
    const size_t huge = (size_t) 2 << 20;
    // One extra huge page guarantees that an aligned start with size bytes behind it exists
    // wherever the kernel places the mapping.
    const size_t span = size >= huge ? size + huge : size;
    void * p = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        const char * reason = errno == ENOMEM ? "insufficient memory" : "unknown allocation error";
        ZARN_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", "zarn_aligned_malloc", reason,
                       size / (1024.0 * 1024.0));
        return NULL;
    }
    if (span == size) {
        return p;
    }
    // Large buffers (weights, caches) are streamed through whole: on 2 MiB pages the hardware
    // prefetchers, which stop at every page boundary, and the TLB keep up with one core's reads. The
    // mapping is trimmed to a 2 MiB boundary, so that zarn_aligned_free's range stays [p, p + size).
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    char * base = (char *) p;
    // Rounds up to the next multiple of 2 MiB. For a 3 MiB request the span is 5 MiB; if base lies
    // 1 MiB past a boundary, start is base + 1 MiB, and both the head and the tail cut off below
    // are 1 MiB.
    char * start = (char *) (((uintptr_t) base + huge - 1) & ~(uintptr_t) (huge - 1));
    // The end is rounded up to whole pages, because munmap works on pages and the last page of the
    // buffer has to stay mapped.
    char * end = start + (size + page - 1) / page * page;
    if (start > base) {
        munmap(base, (size_t) (start - base));
    }
    if (base + span > end) {
        munmap(end, (size_t) (base + span - end));
    }
    // A hint only: if the kernel declines, the memory works the same on ordinary pages, so the
    // result is not examined.
    madvise(start, size, MADV_HUGEPAGE);
    return start;
}

void zarn_aligned_free(void * ptr, size_t size) {
    if (ptr == NULL) {
        return;
    }
    // The kernel rounds the length up to whole pages, so the size that was requested is enough. A
    // smaller size would leave the rest mapped, a larger one would remove mappings of others.
    munmap(ptr, size);
}

// Ends the process when memory runs out, so callers do not test for failure. Null comes back only
// for a size of zero.
static void * zarn_malloc(size_t size) {
    if (size == 0) {
        ZARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for zarn_malloc!\n");
        return NULL;
    }
    void * result = malloc(size);
    if (result == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "zarn_malloc", size / (1024.0 * 1024.0));
        ZARN_ABORT("fatal error");
    }
    return result;
}

// Like zarn_malloc, but zero-filled, which the hash sets rely on for their bitset: a cleared bit
// marks a free slot.
static void * zarn_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        ZARN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for zarn_calloc!\n");
        return NULL;
    }
    void * result = calloc(num, size);
    if (result == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "zarn_calloc", size * num / (1024.0 * 1024.0));
        ZARN_ABORT("fatal error");
    }
    return result;
}

// Nothing to set up here: the clock functions below read the system's monotonic clock directly.
void zarn_time_init(void) {
}

// Monotonic time since an unspecified start, so only differences between two readings mean
// something, and setting the wall clock does not disturb them. For example 2 s and 345678901 ns
// give 2345.
int64_t zarn_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t zarn_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

// Processor time of the whole process, summed over its threads, not elapsed time and not hardware
// cycles. Divide by zarn_cycles_per_ms to get milliseconds.
int64_t zarn_cycles(void) {
    return (int64_t) clock();
}

int64_t zarn_cycles_per_ms(void) {
    // POSIX fixes CLOCKS_PER_SEC at 1000000, so this gives 1000 ticks per millisecond.
    return CLOCKS_PER_SEC / 1000;
}

FILE * zarn_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}

// The mutex is not recursive: a thread must not start a second section inside the first, and the
// thread that started a section has to end it.
void zarn_critical_section_start(void) {
    g_critical_section_mutex.lock();
}

void zarn_critical_section_end(void) {
    g_critical_section_mutex.unlock();
}

// ---------------------------------------------------------------------------------------------
// Threadpool parameters

void zarn_threadpool_params_init(struct zarn_threadpool_params * p, int n_threads) {
    // Clears the CPU mask along with the rest, so that two sets made here with the same thread
    // count compare equal in zarn_threadpool_params_match.
    memset(p, 0, sizeof(*p));
    p->n_threads  = n_threads;
    p->prio       = ZARN_SCHED_PRIO_NORMAL;
    p->poll       = 50;
    p->strict_cpu = false;
    p->paused     = false;
}

struct zarn_threadpool_params zarn_threadpool_params_default(int n_threads) {
    struct zarn_threadpool_params p;
    zarn_threadpool_params_init(&p, n_threads);
    return p;
}

// Two parameter sets match when thread count, priority, polling, strictness and the whole CPU mask
// agree. The paused field is left out, so sets that differ only there still match.
bool zarn_threadpool_params_match(const struct zarn_threadpool_params * p0, const struct zarn_threadpool_params * p1) {
    if (p0->n_threads  != p1->n_threads)  return false;
    if (p0->prio       != p1->prio)       return false;
    if (p0->poll       != p1->poll)       return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, ZARN_MAX_N_THREADS) == 0;
}

// ---------------------------------------------------------------------------------------------
// Half precision and bfloat16

static inline float fp32_from_bits(uint32_t w) {
    // memcpy is the defined way to reinterpret the bits; a pointer cast would break the aliasing
    // rules.
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

static inline uint32_t fp32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Converts one half-precision value exactly, without a table. Sign and magnitude are handled
// apart, so that negative zero keeps its sign. Nonzero exponent fields go through a scaled
// product, zero and subnormals through a subtraction.
float zarn_fp16_to_fp32(zarn_fp16_t h) {
    const uint32_t sign = ((uint32_t) h << 16) & UINT32_C(0x80000000);

    float v;
    if ((h & 0x7C00) != 0) {
        // rebias the exponent by 112; field 31 becomes 255, so infinities and NaN survive
        const float exp_scale = fp32_from_bits(UINT32_C(0x07800000));
        // Shifting by 13 lines up the two mantissas, and the added constant raises the exponent by
        // 224, of which the product takes back 112. For 0x3C00 the sum is 0x77800000, which is
        // 2^112, and times 2^-112 it gives 1.0.
        v = fp32_from_bits(((uint32_t) (h & 0x7FFF) << 13) + UINT32_C(0x70000000)) * exp_scale;
    } else {
        // mantissa * 2^-24, exactly
        v = fp32_from_bits((uint32_t) (h & 0x7FFF) | UINT32_C(0x3F000000)) - 0.5f;
    }
    // The sign is put back as a bit rather than by negation, so it also reaches zeros and NaN.
    return fp32_from_bits(fp32_to_bits(v) | sign);
}

// Rounds to the nearest half, ties to even, by letting the hardware's float addition do the
// rounding. It therefore relies on the default rounding mode and on single-precision evaluation in
// the written order; merging the two products or reassociating the sum would change results.
zarn_fp16_t zarn_fp32_to_fp16(float f) {
    const float scale_to_inf  = fp32_from_bits(UINT32_C(0x77800000));
    const float scale_to_zero = fp32_from_bits(UINT32_C(0x08800000));
    // two separate products: magnitudes of 2^16 and above overflow to infinity in the first
    const float scaled = fabsf(f) * scale_to_inf;
    // Together the two factors 2^112 and 2^-110 multiply by 4. For 1.0 base becomes 4, and the
    // addition below is matched to this factor.
    float base = scaled * scale_to_zero;

    const uint32_t w      = fp32_to_bits(f);
    // Doubling shifts the sign out, so the exponent sits in the top byte and magnitudes compare as
    // plain integers. NaN is then everything above 0xFF000000.
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    // The floor corresponds to 2^-14, the smallest normal half. Below it the addend stays fixed at
    // 2.0, so the rounding step stays at 2^-24, the spacing of subnormal halves. An input of 2^-24
    // ends up as code 1.
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }

    // the addition rounds to 10 mantissa bits, ties to even, and aligns subnormal results
    base = fp32_from_bits((bias >> 1) + UINT32_C(0x07800000)) + base;
    // For 1.0 the sum is 32768 + 4, with bits 0x47000400. That gives an exponent part of 0x3800
    // and a mantissa part of 0x400, and their sum 0x3C00 is 1.0.
    const uint32_t bits          = fp32_to_bits(base);
    const uint32_t exp_bits      = (bits >> 13) & UINT32_C(0x00007C00);
    // The mask keeps 12 bits, two more than the stored mantissa: the leading one and a rounding
    // carry are meant to be added into the exponent. A mantissa rounded up to 0x800 with exponent
    // part 0x3800 becomes 0x4000, which is 2.0. In the same way 65520 rounds up to 0x7C00,
    // infinity.
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign       = exp_bits + mantissa_bits;
    // NaN inputs all become one quiet NaN, keeping only the sign.
    return (zarn_fp16_t) ((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

float zarn_bf16_to_fp32(zarn_bf16_t h) {
    // bfloat16 is the upper half of a single-precision value, so widening is exact, with
    // infinities and NaN included.
    return fp32_from_bits((uint32_t) h.bits << 16);
}

zarn_bf16_t zarn_fp32_to_bf16(float s) {
    zarn_bf16_t h;
    const uint32_t u = fp32_to_bits(s);
    // NaN is handled first, because the rounding below could carry into the exponent or sign, and
    // because a payload held only in the low 16 bits would be cut off and leave infinity. Setting
    // bit 6 keeps the result a NaN.
    if ((u & UINT32_C(0x7FFFFFFF)) > UINT32_C(0x7F800000)) {
        h.bits = (uint16_t) ((u >> 16) | 64); // force quiet
        return h;
    }
    // Rounds to nearest with ties to even: the added amount is 0x8000 when the kept part is odd
    // and 0x7FFF when it is even. The halfway value 0x3F808000 stays at 0x3F80, while 0x3F818000
    // goes up to 0x3F82.
    h.bits = (uint16_t) ((u + (UINT32_C(0x7FFF) + ((u >> 16) & 1))) >> 16);
    return h;
}

// Converts value by value; zero or a negative count does nothing. The input and output rows have
// different element sizes and must not overlap.
void zarn_fp16_to_fp32_row(const zarn_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = zarn_fp16_to_fp32(x[i]);
    }
}

void zarn_fp32_to_fp16_row(const float * x, zarn_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = zarn_fp32_to_fp16(x[i]);
    }
}

void zarn_bf16_to_fp32_row(const zarn_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = zarn_bf16_to_fp32(x[i]);
    }
}

void zarn_fp32_to_bf16_row_ref(const float * x, zarn_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = zarn_fp32_to_bf16(x[i]);
    }
}

// Produces exactly what the reference row conversion produces, since it forwards to it.
void zarn_fp32_to_bf16_row(const float * x, zarn_bf16_t * y, int64_t n) {
    zarn_fp32_to_bf16_row_ref(x, y, n);
}

// ---------------------------------------------------------------------------------------------
// Element types

static void zarn_fp16_to_fp32_row_t(const void * x, float * y, int64_t n) {
    zarn_fp16_to_fp32_row((const zarn_fp16_t *) x, y, n);
}
static void zarn_fp32_to_fp16_row_t(const float * x, void * y, int64_t n) {
    zarn_fp32_to_fp16_row(x, (zarn_fp16_t *) y, n);
}
static void zarn_bf16_to_fp32_row_t(const void * x, float * y, int64_t n) {
    zarn_bf16_to_fp32_row((const zarn_bf16_t *) x, y, n);
}
static void zarn_fp32_to_bf16_row_ref_t(const float * x, void * y, int64_t n) {
    zarn_fp32_to_bf16_row_ref(x, (zarn_bf16_t *) y, n);
}

// Plain types have one value per block and no converters in the table, so code that asks for a
// converter has to expect null here.
#define ZARN_TRAITS_PLAIN(name, size)        { name, 1, 0, size, false, nullptr, nullptr }
// Quantized types whose sizes are known, but for which the table offers no conversion in either
// direction.
#define ZARN_TRAITS_QUANT(name, blck, size)  { name, blck, 0, size, true,  nullptr, nullptr }
// Retired ids keep their position, because the id is the index into the table. Block and type size
// are 0, which is how zarn_new_tensor_impl recognises and refuses them.
#define ZARN_TRAITS_RETIRED(name)            { name, 0, 0, 0, false, nullptr, nullptr }
// Builds both converter names from one suffix, so a row cannot pair the decoder of one type with
// the encoder of another.
#define ZARN_TRAITS_Q(name, blck, size, t)   { name, blck, 0, size, true, zarn_dequantize_row_##t, zarn_quantize_row_##t##_ref }

// The lattice-grid formats (iq2_*, iq3_*, iq1_*) have no converters: their point tables are not built in.
static const struct zarn_type_traits type_traits[ZARN_TYPE_COUNT] = {
    /*  0 */ ZARN_TRAITS_PLAIN("f32", 4),
    /*  1 */ { "f16", 1, 0, 2, false, zarn_fp16_to_fp32_row_t, zarn_fp32_to_fp16_row_t },
    /*  2 */ ZARN_TRAITS_Q("q4_0",    32,  18, q4_0),
    /*  3 */ ZARN_TRAITS_Q("q4_1",    32,  20, q4_1),
    /*  4 */ ZARN_TRAITS_RETIRED("DEPRECATED"),
    /*  5 */ ZARN_TRAITS_RETIRED("DEPRECATED"),
    /*  6 */ ZARN_TRAITS_Q("q5_0",    32,  22, q5_0),
    /*  7 */ ZARN_TRAITS_Q("q5_1",    32,  24, q5_1),
    /*  8 */ ZARN_TRAITS_Q("q8_0",    32,  34, q8_0),
    /*  9 */ { "q8_1", 32, 0, 36, true, nullptr, zarn_quantize_row_q8_1_ref },
    /* 10 */ ZARN_TRAITS_Q("q2_K",    256, 84, q2_K),
    /* 11 */ ZARN_TRAITS_Q("q3_K",    256, 110, q3_K),
    /* 12 */ ZARN_TRAITS_Q("q4_K",    256, 144, q4_K),
    /* 13 */ ZARN_TRAITS_Q("q5_K",    256, 176, q5_K),
    /* 14 */ ZARN_TRAITS_Q("q6_K",    256, 210, q6_K),
    /* 15 */ ZARN_TRAITS_QUANT("q8_K",    256, 292),
    /* 16 */ ZARN_TRAITS_QUANT("iq2_xxs", 256, 66),
    /* 17 */ ZARN_TRAITS_QUANT("iq2_xs",  256, 74),
    /* 18 */ ZARN_TRAITS_QUANT("iq3_xxs", 256, 98),
    /* 19 */ ZARN_TRAITS_QUANT("iq1_s",   256, 50),
    /* 20 */ ZARN_TRAITS_Q("iq4_nl",  32,  18, iq4_nl),
    /* 21 */ ZARN_TRAITS_QUANT("iq3_s",   256, 110),
    /* 22 */ ZARN_TRAITS_QUANT("iq2_s",   256, 82),
    /* 23 */ ZARN_TRAITS_Q("iq4_xs",  256, 136, iq4_xs),
    /* 24 */ ZARN_TRAITS_PLAIN("i8",  1),
    /* 25 */ ZARN_TRAITS_PLAIN("i16", 2),
    /* 26 */ ZARN_TRAITS_PLAIN("i32", 4),
    /* 27 */ ZARN_TRAITS_PLAIN("i64", 8),
    /* 28 */ ZARN_TRAITS_PLAIN("f64", 8),
    /* 29 */ ZARN_TRAITS_QUANT("iq1_m",   256, 56),
    /* 30 */ { "bf16", 1, 0, 2, false, zarn_bf16_to_fp32_row_t, zarn_fp32_to_bf16_row_ref_t },
    /* 31 */ ZARN_TRAITS_RETIRED("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* 32 */ ZARN_TRAITS_RETIRED("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 33 */ ZARN_TRAITS_RETIRED("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 34 */ ZARN_TRAITS_Q("tq1_0",   256, 54, tq1_0),
    /* 35 */ ZARN_TRAITS_Q("tq2_0",   256, 66, tq2_0),
    /* 36 */ ZARN_TRAITS_RETIRED("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* 37 */ ZARN_TRAITS_RETIRED("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 38 */ ZARN_TRAITS_RETIRED("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 39 */ ZARN_TRAITS_Q("mxfp4",   32,  17, mxfp4),
    /* 40 */ ZARN_TRAITS_Q("nvfp4",   64,  36, nvfp4),
    /* 41 */ ZARN_TRAITS_Q("q1_0",    128, 18, q1_0),
    /* 42 */ ZARN_TRAITS_Q("q2_0",    64,  18, q2_0),
};

#undef ZARN_TRAITS_PLAIN
#undef ZARN_TRAITS_QUANT
#undef ZARN_TRAITS_RETIRED
#undef ZARN_TRAITS_Q

const struct zarn_type_traits * zarn_get_type_traits(enum zarn_type type) {
    // The id is used as an index as it stands, so it must be at least 0 and below ZARN_TYPE_COUNT;
    // the accessors that follow ask the same.
    return &type_traits[type];
}

const char * zarn_type_name(enum zarn_type type) {
    return type_traits[type].type_name;
}

int64_t zarn_blck_size(enum zarn_type type) {
    // Values per block: 1 for plain types, 32 for q4_0, 256 for q4_K, and 0 for retired ids.
    return type_traits[type].blck_size;
}

size_t zarn_type_size(enum zarn_type type) {
    // Bytes per block, not per value. For q4_0 it is 18 bytes for 32 values.
    return type_traits[type].type_size;
}

double zarn_type_sizef(enum zarn_type type) {
    // Average bytes per value, for example 18 / 32 = 0.5625 for q4_0. A retired id gives 0 / 0,
    // which is NaN here rather than a crash.
    return (double) type_traits[type].type_size / (double) type_traits[type].blck_size;
}

size_t zarn_row_size(enum zarn_type type, int64_t ne) {
    // Multiplies before dividing, so nothing is lost for whole blocks: 64 values of q4_0 take 18 *
    // 64 / 32 = 36 bytes. ne should be a multiple of the block size, as the division drops a
    // remainder, and a retired id would divide by zero.
    return type_traits[type].type_size * (size_t) ne / (size_t) type_traits[type].blck_size;
}

bool zarn_is_quantized(enum zarn_type type) {
    return type_traits[type].is_quantized;
}

enum zarn_type zarn_ftype_to_zarn_type(enum zarn_ftype ftype) {
    // ZARN_TYPE_COUNT stands for "no type". It stays in place when the switch matches no case, so
    // the assertion below catches unlisted values as well as ZARN_FTYPE_UNKNOWN.
    enum zarn_type wtype = ZARN_TYPE_COUNT;

    switch (ftype) {
        case ZARN_FTYPE_ALL_F32:        wtype = ZARN_TYPE_F32;     break;
        case ZARN_FTYPE_MOSTLY_F16:     wtype = ZARN_TYPE_F16;     break;
        case ZARN_FTYPE_MOSTLY_Q4_0:    wtype = ZARN_TYPE_Q4_0;    break;
        case ZARN_FTYPE_MOSTLY_Q4_1:    wtype = ZARN_TYPE_Q4_1;    break;
        case ZARN_FTYPE_MOSTLY_Q8_0:    wtype = ZARN_TYPE_Q8_0;    break;
        case ZARN_FTYPE_MOSTLY_Q5_0:    wtype = ZARN_TYPE_Q5_0;    break;
        case ZARN_FTYPE_MOSTLY_Q5_1:    wtype = ZARN_TYPE_Q5_1;    break;
        case ZARN_FTYPE_MOSTLY_Q2_K:    wtype = ZARN_TYPE_Q2_K;    break;
        case ZARN_FTYPE_MOSTLY_Q3_K:    wtype = ZARN_TYPE_Q3_K;    break;
        case ZARN_FTYPE_MOSTLY_Q4_K:    wtype = ZARN_TYPE_Q4_K;    break;
        case ZARN_FTYPE_MOSTLY_Q5_K:    wtype = ZARN_TYPE_Q5_K;    break;
        case ZARN_FTYPE_MOSTLY_Q6_K:    wtype = ZARN_TYPE_Q6_K;    break;
        case ZARN_FTYPE_MOSTLY_IQ2_XXS: wtype = ZARN_TYPE_IQ2_XXS; break;
        case ZARN_FTYPE_MOSTLY_IQ2_XS:  wtype = ZARN_TYPE_IQ2_XS;  break;
        case ZARN_FTYPE_MOSTLY_IQ3_XXS: wtype = ZARN_TYPE_IQ3_XXS; break;
        case ZARN_FTYPE_MOSTLY_IQ1_S:   wtype = ZARN_TYPE_IQ1_S;   break;
        case ZARN_FTYPE_MOSTLY_IQ4_NL:  wtype = ZARN_TYPE_IQ4_NL;  break;
        case ZARN_FTYPE_MOSTLY_IQ3_S:   wtype = ZARN_TYPE_IQ3_S;   break;
        case ZARN_FTYPE_MOSTLY_IQ2_S:   wtype = ZARN_TYPE_IQ2_S;   break;
        case ZARN_FTYPE_MOSTLY_IQ4_XS:  wtype = ZARN_TYPE_IQ4_XS;  break;
        case ZARN_FTYPE_MOSTLY_IQ1_M:   wtype = ZARN_TYPE_IQ1_M;   break;
        case ZARN_FTYPE_MOSTLY_BF16:    wtype = ZARN_TYPE_BF16;    break;
        case ZARN_FTYPE_MOSTLY_MXFP4:   wtype = ZARN_TYPE_MXFP4;   break;
        case ZARN_FTYPE_MOSTLY_NVFP4:   wtype = ZARN_TYPE_NVFP4;   break;
        case ZARN_FTYPE_MOSTLY_Q1_0:    wtype = ZARN_TYPE_Q1_0;    break;
        case ZARN_FTYPE_MOSTLY_Q2_0:    wtype = ZARN_TYPE_Q2_0;    break;
        case ZARN_FTYPE_UNKNOWN:        wtype = ZARN_TYPE_COUNT;   break;
    }

    ZARN_ASSERT(wtype != ZARN_TYPE_COUNT);

    return wtype;
}

// ---------------------------------------------------------------------------------------------
// Operation catalogue

static const char * const ZARN_OP_NAME[ZARN_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ADD1",
    "ACC", "SUB", "MUL", "DIV", "SQR",
    "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL",
    "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM",
    "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT",
    "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY",
    "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
    "GET_ROWS", "GET_ROWS_BACK", "SET_ROWS", "DIAG", "DIAG_MASK_INF",
    "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK",
    "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "IM2COL_BACK", "IM2COL_3D",
    "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW", "CONV_TRANSPOSE_2D",
    "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD",
    "PAD_REFLECT_1D", "ROLL", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT",
    "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART",
    "GET_REL_POS", "ADD_REL_POS", "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7",
    "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER", "DSV4_HC_COMB", "DSV4_HC_PRE",
    "DSV4_HC_POST", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3",
    "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW", "OPT_STEP_SGD",
    "GLU",
};

// An array with a fixed size accepts too few names and fills the rest with null. This check makes
// a new operation fail the build until the count here, and with it both tables, is revisited.
static_assert(ZARN_OP_COUNT == 101, "the operation tables need an entry per operation");

// Formulas for the graph dump, in the same order as the names above; the position is the
// operation's number. The backslashes in entries such as the one for SET keep the arrow's bracket
// from being read as markup in a record label.
static const char * const ZARN_OP_SYMBOL[ZARN_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x[i]+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "√x",
    "log(x)",
    "sin(x)",
    "cos(x)",
    "Σx",
    "Σx_k",
    "cumsum(x)",
    "Σx/n",
    "argmax(x)",
    "count_equal(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "l2_norm(x)",
    "X*Y",
    "X[i]*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "set_rows(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
    "im2col_back(x)",
    "im2col_3d(x)",
    "col2im_1d(x)",
    "conv_2d(x)",
    "conv_3d(x)",
    "conv_2d_dw(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "pool_2d_back(x)",
    "upscale(x)",
    "pad(x)",
    "pad_reflect_1d(x)",
    "roll(x)",
    "arange(start, stop, step)",
    "timestep_embedding(timesteps, dim, max_period)",
    "argsort(x)",
    "top_k(x)",
    "leaky_relu(x)",
    "tri(x)",
    "fill(x, c)",
    "flash_attn_ext(x)",
    "flash_attn_back(x)",
    "ssm_conv(x)",
    "ssm_scan(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "rwkv_wkv6(k, v, r, tf, td, s)",
    "gated_linear_attn(k, v, q, gate, s)",
    "rwkv_wkv7(r, w, k, v, a, b, s)",
    "A X = B, A triangular, solve X",
    "gated_delta_net(q, k, v, g, beta, s)",
    "lightning_indexer(q, k, weights, mask)",
    "dsv4_hc_comb(mixes, scale, base)",
    "dsv4_hc_pre(x, weights)",
    "dsv4_hc_post(x, residual, post, comb)",
    "unary(x)",
    "map_custom(x)",
    "map_custom(x,y)",
    "map_custom(x,y,z)",
    "custom(x)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",
    "adamw(x)",
    "sgd(x)",
    "glu(x)",
};

static const char * const ZARN_UNARY_OP_NAME[ZARN_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL",
    "ROUND", "TRUNC",
};

// Guards the table above in the same way as the count of operations.
static_assert(ZARN_UNARY_OP_COUNT == 22, "one name per unary operation");

static const char * const ZARN_GLU_OP_NAME[ZARN_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
};

static_assert(ZARN_GLU_OP_COUNT == 6, "one name per GLU variant");

const char * zarn_op_name(enum zarn_op op) {
    return ZARN_OP_NAME[op];
}

const char * zarn_op_symbol(enum zarn_op op) {
    return ZARN_OP_SYMBOL[op];
}

const char * zarn_unary_op_name(enum zarn_unary_op op) {
    return ZARN_UNARY_OP_NAME[op];
}

const char * zarn_glu_op_name(enum zarn_glu_op op) {
    return ZARN_GLU_OP_NAME[op];
}

// Gives the most telling name: for UNARY and GLU nodes the concrete function, such as "RELU" or
// "SWIGLU", which is kept in operation parameter 0, and for the rest the operation's own name.
const char * zarn_op_desc(const struct zarn_tensor * t) {
    if (t->op == ZARN_OP_UNARY) {
        return zarn_unary_op_name((enum zarn_unary_op) zarn_get_op_params_i32(t, 0));
    }
    if (t->op == ZARN_OP_GLU) {
        return zarn_glu_op_name((enum zarn_glu_op) zarn_get_op_params_i32(t, 0));
    }
    return zarn_op_name(t->op);
}

enum zarn_unary_op zarn_get_unary_op(const struct zarn_tensor * tensor) {
    // Parameter 0 holds a unary code only for UNARY nodes; for other operations the same slot has
    // another meaning, hence the check.
    ZARN_ASSERT(tensor->op == ZARN_OP_UNARY);
    return (enum zarn_unary_op) zarn_get_op_params_i32(tensor, 0);
}

enum zarn_glu_op zarn_get_glu_op(const struct zarn_tensor * tensor) {
    ZARN_ASSERT(tensor->op == ZARN_OP_GLU);
    return (enum zarn_glu_op) zarn_get_op_params_i32(tensor, 0);
}

// ---------------------------------------------------------------------------------------------
// Tensor sizes

int64_t zarn_nelements(const struct zarn_tensor * tensor) {
    // Sizes beyond a tensor's own dimensions are stored as 1, so the product holds for 1 to 4
    // dimensions; one size of 0 makes it 0.
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t zarn_nrows(const struct zarn_tensor * tensor) {
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Bytes from the first to the last value, following the strides, so it also holds for views with
// gaps or swapped dimensions. The last row counts without the gap behind it: an f32 tensor of 4 x
// 3 with rows 32 bytes apart spans 4 + 3*4 + 2*32 = 80 bytes.
size_t zarn_nbytes(const struct zarn_tensor * tensor) {
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        if (tensor->ne[i] <= 0) {
            return 0;
        }
    }

    size_t nbytes;
    const size_t blck_size = (size_t) zarn_blck_size(tensor->type);
    if (blck_size == 1) {
        // Starts with one element and adds the distance to the last index of each dimension. A
        // packed f32 tensor of 4 x 3 gives 4 + 3*4 + 2*16 = 48.
        nbytes = zarn_type_size(tensor->type);
        for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
            nbytes += (size_t) (tensor->ne[i] - 1) * tensor->nb[i];
        }
    } else {
        // In a block type nb[0] is the step between blocks, so the first dimension is counted in
        // blocks. For q4_0 with 64 x 2 values this is 64 * 18 / 32 = 36, and the second row adds
        // 36 more.
        nbytes = (size_t) tensor->ne[0] * tensor->nb[0] / blck_size;
        for (int i = 1; i < ZARN_MAX_DIMS; ++i) {
            nbytes += (size_t) (tensor->ne[i] - 1) * tensor->nb[i];
        }
    }
    return nbytes;
}

size_t zarn_nbytes_pad(const struct zarn_tensor * tensor) {
    return ZARN_PAD(zarn_nbytes(tensor), ZARN_MEM_ALIGN);
}

size_t zarn_element_size(const struct zarn_tensor * tensor) {
    return zarn_type_size(tensor->type);
}

// ---------------------------------------------------------------------------------------------
// Layout predicates

bool zarn_is_empty(const struct zarn_tensor * tensor) {
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        if (tensor->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

bool zarn_is_scalar(const struct zarn_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool zarn_is_vector(const struct zarn_tensor * tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool zarn_is_matrix(const struct zarn_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool zarn_is_3d(const struct zarn_tensor * tensor) {
    return tensor->ne[3] == 1;
}

// Position of the last size above 1. Inner ones count and trailing ones do not: 4 x 1 x 3 x 1 has
// 3 dimensions, and a scalar has 1.
int zarn_n_dims(const struct zarn_tensor * tensor) {
    for (int i = ZARN_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool zarn_is_transposed(const struct zarn_tensor * tensor) {
    // A packed tensor has growing strides; a first stride larger than the second shows that rows
    // and columns have been swapped.
    return tensor->nb[0] > tensor->nb[1];
}

bool zarn_is_permuted(const struct zarn_tensor * tensor) {
    return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] || tensor->nb[2] > tensor->nb[3];
}

bool zarn_is_view(const struct zarn_tensor * tensor) {
    return tensor->view_src != NULL;
}

// Tests for packed memory, with dimensions 1 to n allowed to leave gaps after their rows. An f32
// tensor of 4 x 3 x 2 with strides 4, 32, 96 fails for n = 0, since 16 is expected where 32
// stands, but passes for n = 1, since 3 * 32 = 96 matches the third stride.
static bool zarn_is_contiguous_n(const struct zarn_tensor * tensor, int n) {
    size_t next_nb = zarn_type_size(tensor->type);
    // A row of a single block has no second block to step to, so its stride does not matter.
    if (tensor->ne[0] != zarn_blck_size(tensor->type) && tensor->nb[0] != next_nb) {
        return false;
    }
    next_nb *= (size_t) (tensor->ne[0] / zarn_blck_size(tensor->type));
    for (int i = 1; i < ZARN_MAX_DIMS; i++) {
        if (i > n) {
            // The same holds for a dimension of size 1: its stride is never used to reach anything
            // and may have any value.
            if (tensor->ne[i] != 1 && tensor->nb[i] != next_nb) {
                return false;
            }
            next_nb *= (size_t) tensor->ne[i];
        } else {
            // this dimension may leave gaps
            next_nb = (size_t) tensor->ne[i] * tensor->nb[i];
        }
    }
    return true;
}

bool zarn_is_contiguous(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_0(tensor);
}

bool zarn_is_contiguous_0(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_n(tensor, 0);
}

bool zarn_is_contiguous_1(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_n(tensor, 1);
}

bool zarn_is_contiguous_2(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_n(tensor, 2);
}

bool zarn_is_contiguous_rows(const struct zarn_tensor * tensor) {
    // Only the first dimension has to be packed; the distances between rows and planes are free.
    return tensor->ne[0] == zarn_blck_size(tensor->type) || tensor->nb[0] == zarn_type_size(tensor->type);
}

bool zarn_is_contiguous_to_1(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_rows(tensor);
}

static size_t zarn_row_bytes(const struct zarn_tensor * tensor) {
    return zarn_type_size(tensor->type) * (size_t) (tensor->ne[0] / zarn_blck_size(tensor->type));
}

bool zarn_is_contiguous_to_2(const struct zarn_tensor * tensor) {
    return zarn_is_contiguous_rows(tensor) && (tensor->ne[1] == 1 || tensor->nb[1] == zarn_row_bytes(tensor));
}

bool zarn_is_contiguous_to_3(const struct zarn_tensor * tensor) {
    const size_t row_bytes = zarn_row_bytes(tensor);
    return zarn_is_contiguous_rows(tensor) &&
           (tensor->ne[1] == 1 || tensor->nb[1] == row_bytes) &&
           (tensor->ne[2] == 1 || tensor->nb[2] == (size_t) tensor->ne[1] * row_bytes);
}

// True when the spanned bytes equal the bytes of the values, that is, when there are no gaps,
// whatever the order of the dimensions. A transposed f32 tensor of 3 x 4 with strides 16 and 4
// spans 4 + 2*16 + 3*4 = 48 bytes and passes, though zarn_is_contiguous refuses it.
bool zarn_is_contiguously_allocated(const struct zarn_tensor * tensor) {
    return zarn_nbytes(tensor) ==
           (size_t) zarn_nelements(tensor) * zarn_type_size(tensor->type) / (size_t) zarn_blck_size(tensor->type);
}

bool zarn_is_contiguous_channels(const struct zarn_tensor * tensor) {
    // Recognises images whose channels lie next to each other: dimension 2 has the smallest step,
    // then dimension 0, then dimension 1.
    return tensor->nb[0] > tensor->nb[2] && tensor->nb[1] > tensor->nb[0] &&
           tensor->nb[2] == zarn_type_size(tensor->type);
}

bool zarn_are_same_shape(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool zarn_are_same_stride(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

// True when t0 can be tiled to the shape of t1, so each size of t1 is a multiple of the matching
// one in t0: 4 x 1 repeats into 4 x 3, but 4 x 2 does not. The order of the arguments matters.
bool zarn_can_repeat(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    // Handled first, because a size of 0 would be a division by zero in the remainders below. An
    // empty tensor can only fill an empty one.
    if (zarn_is_empty(t0)) {
        return zarn_is_empty(t1);
    }
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 &&
           t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

// ---------------------------------------------------------------------------------------------
// Contexts

struct zarn_context * zarn_init(struct zarn_init_params params) {
    // Creates a pool on the caller's buffer or on one of its own. A failed allocation or a
    // misaligned buffer ends the process, so the returned pointer is not null.
    zarn_critical_section_start();
    g_initialized = true;
    zarn_critical_section_end();

    struct zarn_context * ctx = (struct zarn_context *) malloc(sizeof(struct zarn_context));
    if (ctx == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "zarn_malloc", sizeof(struct zarn_context) / (1024.0 * 1024.0));
        ZARN_ABORT("fatal error");
    }

    if (params.mem_size == 0) {
        // The allocator returns null for zero bytes, which the assertion below would treat as out
        // of memory; the smallest unit keeps an empty pool valid.
        params.mem_size = ZARN_MEM_ALIGN;
    }

    // An own buffer is rounded up to the alignment. The size of a caller's buffer is kept exactly,
    // since rounding it up would let objects run past its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : ZARN_PAD(params.mem_size, ZARN_MEM_ALIGN);

    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = params.mem_buffer ? params.mem_buffer : zarn_aligned_malloc(mem_size);
    // Decides whether zarn_free unmaps the buffer or leaves it to the caller.
    ctx->mem_buffer_owned = params.mem_buffer ? false : true;
    ctx->no_alloc         = params.no_alloc;
    ctx->n_objects        = 0;
    ctx->objects_begin    = NULL;
    ctx->objects_end      = NULL;

    ZARN_ASSERT(ctx->mem_buffer != NULL);
    // Object headers and payloads are placed at aligned offsets from this address, so their
    // alignment depends on that of the base.
    ZARN_ASSERT(((uintptr_t) (ctx->mem_buffer))%ZARN_MEM_ALIGN == 0);

    return ctx;
}

void zarn_reset(struct zarn_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    // Only forgets the objects; the bytes stay until new objects overwrite them. Pointers to
    // earlier tensors and graphs of this context must not be used any more.
    ctx->n_objects     = 0;
    ctx->objects_begin = NULL;
    ctx->objects_end   = NULL;
}

void zarn_free(struct zarn_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    if (ctx->mem_buffer_owned) {
        // The stored size is the padded one the mapping was made with, as zarn_aligned_free needs.
        // The buffer goes first, because the context that names it is freed next.
        zarn_aligned_free(ctx->mem_buffer, ctx->mem_size);
    }
    free(ctx);
}

size_t zarn_used_mem(const struct zarn_context * ctx) {
    // Objects are only appended, so the end of the last one is the amount in use, headers and
    // padding included.
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

bool zarn_get_no_alloc(struct zarn_context * ctx) {
    return ctx->no_alloc;
}

void zarn_set_no_alloc(struct zarn_context * ctx, bool no_alloc) {
    // Affects tensors created from now on: with the flag set they get no data in the pool and
    // start with a null data pointer.
    ctx->no_alloc = no_alloc;
}

void * zarn_get_mem_buffer(const struct zarn_context * ctx) {
    return ctx->mem_buffer;
}

size_t zarn_get_mem_size(const struct zarn_context * ctx) {
    return ctx->mem_size;
}

size_t zarn_get_max_tensor_size(const struct zarn_context * ctx) {
    size_t max_size = 0;
    for (struct zarn_tensor * tensor = zarn_get_first_tensor(ctx); tensor != NULL; tensor = zarn_get_next_tensor(ctx, tensor)) {
        const size_t bytes = zarn_nbytes(tensor);
        max_size = bytes > max_size ? bytes : max_size;
    }
    return max_size;
}

// What a tensor costs in the pool without its data. The size of a pool for n tensors without data
// is n times this value; data adds its own bytes, padded.
size_t zarn_tensor_overhead(void) {
    return ZARN_OBJECT_SIZE + ZARN_TENSOR_SIZE;
}

// Appends a header followed by the padded payload, so the objects form one unbroken chain in the
// pool. If the space or the arithmetic does not suffice, it logs a warning and returns null with
// the context unchanged.
struct zarn_object * zarn_new_object(struct zarn_context * ctx, enum zarn_object_type type, size_t size) {
    // always insert objects at the end of the context's memory pool
    struct zarn_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == NULL ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == NULL ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    // Padding up adds at most ZARN_MEM_ALIGN - 1, so this keeps the rounding itself from wrapping
    // to a small size.
    ZARN_ASSERT(size <= SIZE_MAX - (ZARN_MEM_ALIGN - 1));
    const size_t size_needed = ZARN_PAD(size, ZARN_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;
    struct zarn_object * const obj_new = (struct zarn_object *) (mem_buffer + cur_end);

    // The sum is tested step by step before the comparison with the pool size; a wrapped sum would
    // look small and pass.
    if (cur_end > SIZE_MAX - size_needed) {
        ZARN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", "zarn_new_object", cur_end, size_needed);
        return NULL;
    }
    if (cur_end + size_needed > SIZE_MAX - ZARN_OBJECT_SIZE) {
        ZARN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + ZARN_OBJECT_SIZE (%zu)\n",
                      "zarn_new_object", cur_end, size_needed, ZARN_OBJECT_SIZE);
        return NULL;
    }
    if (cur_end + size_needed + ZARN_OBJECT_SIZE > ctx->mem_size) {
        ZARN_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      "zarn_new_object", cur_end + size_needed + ZARN_OBJECT_SIZE, ctx->mem_size);
        return NULL;
    }

    memset(obj_new, 0, sizeof(*obj_new));
    // The offset names the payload, not the header. zarn_get_next_tensor depends on the header
    // lying exactly ZARN_OBJECT_SIZE in front of it.
    obj_new->offs = cur_end + ZARN_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = NULL;
    obj_new->type = type;

    ZARN_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%ZARN_MEM_ALIGN == 0);

    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        // this is the first object in this context
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

void * zarn_new_buffer(struct zarn_context * ctx, size_t nbytes) {
    // Unlike tensors and graphs, a buffer that does not fit is reported to the caller as null.
    struct zarn_object * obj = zarn_new_object(ctx, ZARN_OBJECT_TYPE_WORK_BUFFER, nbytes);
    if (obj == NULL) {
        return NULL;
    }
    return (uint8_t *) ctx->mem_buffer + obj->offs;
}

void zarn_print_object(const struct zarn_object * obj) {
    ZARN_LOG_INFO(" - zarn_object: type = %d, offset = %zu, size = %zu, next = %p\n",
                  obj->type, obj->offs, obj->size, (const void *) obj->next);
}

void zarn_print_objects(const struct zarn_context * ctx) {
    ZARN_LOG_INFO("%s: objects in context %p:\n", "zarn_print_objects", (const void *) ctx);
    for (struct zarn_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        zarn_print_object(obj);
    }
    ZARN_LOG_INFO("%s: --- end ---\n", "zarn_print_objects");
}

// ---------------------------------------------------------------------------------------------
// Tensors

struct zarn_tensor * zarn_new_tensor_impl(struct zarn_context * ctx, enum zarn_type type, int n_dims,
                                          const int64_t * ne, struct zarn_tensor * view_src, size_t view_offs) {
    // Every tensor of a context is made here. It checks the shape, sizes the data, reserves one
    // object for the structure and, unless it is a view or the context does not allocate, for the
    // data right behind it. Strides are those of a packed layout; callers that want others
    // overwrite them afterwards.
    ZARN_ASSERT(type >= 0 && type < ZARN_TYPE_COUNT);
    ZARN_ASSERT(n_dims >= 1 && n_dims <= ZARN_MAX_DIMS);
    // retired ids have no block size; sizing them would divide by zero
    ZARN_ASSERT(zarn_blck_size(type) != 0);

    // find the base tensor and absolute offset
    if (view_src != NULL && view_src->view_src != NULL) {
        // Views point straight at the tensor that owns the memory. A view at offset 64 into a view
        // that itself starts at 128 is stored as offset 192 into the owner, so nobody has to
        // follow a chain of offsets.
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    // a byte count past 64 bits would wrap to a small allocation behind a large tensor
    // (the row in 128 bits: type size times values may pass 64 bits where the row's bytes do not)
    const unsigned __int128 row_bytes =
        (unsigned __int128) zarn_type_size(type) * (uint64_t) ne[0] / (uint64_t) zarn_blck_size(type);
    // The overflow is only noted here, not yet fatal, because a later size of 0 makes the product
    // irrelevant.
    bool size_overflow = row_bytes > SIZE_MAX;
    size_t data_size = (size_t) row_bytes;
    for (int i = 1; i < n_dims; i++) {
        size_overflow |= __builtin_mul_overflow(data_size, (size_t) ne[i], &data_size);
    }
    for (int i = 0; i < n_dims; i++) {
        if (ne[i] == 0) {
            // an empty tensor holds nothing, however large its other sizes
            data_size     = 0;
            size_overflow = false;
        }
    }
    ZARN_ASSERT(!size_overflow);

    // The end of a view must lie inside its source. An empty view is exempt, since it touches no
    // memory.
    ZARN_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= zarn_nbytes(view_src));

    // If the source has no memory yet, the view has none either and keeps only its offset, to be
    // resolved once the source is placed.
    void * data = view_src != NULL ? view_src->data : NULL;
    if (data != NULL) {
        data = (char *) data + view_offs;
    }

    size_t obj_alloc_size = 0;
    if (view_src == NULL && !ctx->no_alloc) {
        // allocate tensor data in the context's memory pool
        obj_alloc_size = data_size;
    }

    ZARN_ASSERT(ZARN_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);

    struct zarn_object * const obj_new = zarn_new_object(ctx, ZARN_OBJECT_TYPE_TENSOR, ZARN_TENSOR_SIZE + obj_alloc_size);
    // zarn_new_object has already logged why there was no room; a tensor that does not fit ends
    // the process, so operation builders need no null checks.
    ZARN_ASSERT(obj_new);

    struct zarn_tensor * const result = (struct zarn_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);

    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->buffer    = NULL;
    result->op        = ZARN_OP_NONE;
    result->flags     = 0;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // Own data starts directly after the structure, in the same object. Otherwise this is the
    // address inside the view's source, or null for an unallocated or empty tensor.
    result->data      = obj_alloc_size > 0 ? (void *) (result + 1) : data;
    result->extra     = NULL;
    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        result->ne[i] = 1;
    }
    for (int i = 0; i < n_dims; i++) {
        result->ne[i] = ne[i];
    }

    result->nb[0] = zarn_type_size(type);
    // The second stride counts whole blocks: q4_0 with 64 values per row has nb[0] = 18 and nb[1]
    // = 18 * 2 = 36. For f32 with 4 x 3 the strides are 4, 16, 48, 48.
    result->nb[1] = result->nb[0] * (size_t) (result->ne[0] / zarn_blck_size(type));
    for (int i = 2; i < ZARN_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct zarn_tensor * zarn_new_tensor(struct zarn_context * ctx, enum zarn_type type, int n_dims, const int64_t * ne) {
    return zarn_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct zarn_tensor * zarn_new_tensor_1d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0) {
    return zarn_new_tensor(ctx, type, 1, &ne0);
}

struct zarn_tensor * zarn_new_tensor_2d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return zarn_new_tensor(ctx, type, 2, ne);
}

struct zarn_tensor * zarn_new_tensor_3d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return zarn_new_tensor(ctx, type, 3, ne);
}

struct zarn_tensor * zarn_new_tensor_4d(struct zarn_context * ctx, enum zarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return zarn_new_tensor(ctx, type, 4, ne);
}

struct zarn_tensor * zarn_dup_tensor(struct zarn_context * ctx, const struct zarn_tensor * src) {
    // Copies type and shape only. Values, name, operation and strides are not taken over, so the
    // duplicate of a permuted tensor is packed.
    return zarn_new_tensor(ctx, src->type, ZARN_MAX_DIMS, src->ne);
}

// A view of the whole source, sharing its memory. It is the base of the in-place operations.
struct zarn_tensor * zarn_view_tensor(struct zarn_context * ctx, struct zarn_tensor * src) {
    struct zarn_tensor * result = zarn_new_tensor_impl(ctx, src->type, ZARN_MAX_DIMS, src->ne, src, 0);
    zarn_format_name(result, "%s (view)", src->name);

    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        // The constructor has set packed strides; without this copy, a view of a permuted or
        // gapped tensor would read the wrong values.
        result->nb[i] = src->nb[i];
    }

    return result;
}

void * zarn_get_data(const struct zarn_tensor * tensor) {
    return tensor->data;
}

float * zarn_get_data_f32(const struct zarn_tensor * tensor) {
    return (float *) tensor->data;
}

// Splits a running element number into indices, first dimension fastest. In a 4 x 3 x 2 tensor, 17
// gives i2 = 1 with 5 left, then i1 = 1 and i0 = 1, as 1 + 1*4 + 1*12 = 17. Output pointers may be
// null, and the tensor must not be empty, since the sizes are divisors.
void zarn_unravel_index(const struct zarn_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = (i / (ne2 * ne1 * ne0));
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

const char * zarn_get_name(const struct zarn_tensor * tensor) {
    return tensor->name;
}

// Longer names are cut to fit the fixed array, with the last byte kept for the terminator.
struct zarn_tensor * zarn_set_name(struct zarn_tensor * tensor, const char * name) {
    // memmove: the text may be the tensor's own name
    const size_t n = strnlen(name, sizeof(tensor->name) - 1);
    memmove(tensor->name, name, n);
    tensor->name[n] = '\0';
    return tensor;
}

struct zarn_tensor * zarn_format_name(struct zarn_tensor * tensor, const char * fmt, ...) {
    // formatted apart first: an argument may be the tensor's own name
    char name[sizeof(tensor->name)];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    memcpy(tensor->name, name, sizeof(name));
    return tensor;
}

// Starts the walk over a context's tensors, in order of creation; graphs and work buffers in the
// pool are stepped over.
struct zarn_tensor * zarn_get_first_tensor(const struct zarn_context * ctx) {
    struct zarn_object * obj = ctx->objects_begin;
    char * const mem_buffer = (char *) ctx->mem_buffer;
    while (obj != NULL) {
        if (obj->type == ZARN_OBJECT_TYPE_TENSOR) {
            return (struct zarn_tensor *) (mem_buffer + obj->offs);
        }
        obj = obj->next;
    }
    return NULL;
}

struct zarn_tensor * zarn_get_next_tensor(const struct zarn_context * ctx, struct zarn_tensor * tensor) {
    // Steps back from the tensor to its object header, which works only for a tensor that was
    // created in this context's pool. A copy of the structure has no header in front of it.
    struct zarn_object * obj = (struct zarn_object *) ((char *) tensor - ZARN_OBJECT_SIZE);
    obj = obj->next;
    char * const mem_buffer = (char *) ctx->mem_buffer;
    while (obj != NULL) {
        if (obj->type == ZARN_OBJECT_TYPE_TENSOR) {
            return (struct zarn_tensor *) (mem_buffer + obj->offs);
        }
        obj = obj->next;
    }
    return NULL;
}

// Compares names one by one in order of creation, so the first of several equal names wins, and
// the cost grows with the number of objects.
struct zarn_tensor * zarn_get_tensor(struct zarn_context * ctx, const char * name) {
    struct zarn_object * obj = ctx->objects_begin;
    char * const mem_buffer = (char *) ctx->mem_buffer;
    while (obj != NULL) {
        if (obj->type == ZARN_OBJECT_TYPE_TENSOR) {
            struct zarn_tensor * cur = (struct zarn_tensor *) (mem_buffer + obj->offs);
            if (strcmp(cur->name, name) == 0) {
                return cur;
            }
        }
        obj = obj->next;
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------------
// DUP

static struct zarn_tensor * zarn_dup_impl(struct zarn_context * ctx, struct zarn_tensor * a, bool inplace) {
    // In place, the result is a view that shares the memory of a; otherwise it is a new tensor of
    // the same shape. Nothing is computed here, the node only records what to do.
    struct zarn_tensor * result = inplace ? zarn_view_tensor(ctx, a) : zarn_dup_tensor(ctx, a);

    result->op     = ZARN_OP_DUP;
    result->src[0] = a;

    return result;
}

struct zarn_tensor * zarn_dup(struct zarn_context * ctx, struct zarn_tensor * a) {
    return zarn_dup_impl(ctx, a, false);
}

struct zarn_tensor * zarn_dup_inplace(struct zarn_context * ctx, struct zarn_tensor * a) {
    return zarn_dup_impl(ctx, a, true);
}

// ---------------------------------------------------------------------------------------------
// Hash sets

size_t zarn_hash_size(size_t min_sz) {
    // next primes after powers of two
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031,
        2053, 4099, 8209, 16411, 32771, 65537, 131101,
        262147, 524309, 1048583, 2097169, 4194319, 8388617,
        16777259, 33554467, 67108879, 134217757, 268435459,
        536870923, 1073741827, 2147483659
    };
    static const size_t n_primes = sizeof(primes) / sizeof(primes[0]);

    // binary search for the smallest prime that is at least min_sz
    size_t l = 0;
    // The range is half-open, and everything before l is too small. For min_sz 100 the search ends
    // at 131, as 67 is below it.
    size_t r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Past the end of the table any odd number has to do, so that the size is at least not even.
    return l < n_primes ? primes[l] : min_sz | 1;
}

// Rounds the wanted size up to a table prime. The keys are left unset; a key counts only where its
// bit in used is set, so clearing the bits is enough.
struct zarn_hash_set zarn_hash_set_new(size_t size) {
    size = zarn_hash_size(size);
    struct zarn_hash_set result;
    result.size = size;
    result.keys = (struct zarn_tensor **) zarn_malloc(sizeof(struct zarn_tensor *) * size);
    result.used = (zarn_bitset_t *) zarn_calloc(zarn_bitset_size(size), sizeof(zarn_bitset_t));
    return result;
}

void zarn_hash_set_reset(struct zarn_hash_set * hash_set) {
    // Empties the set by its bits alone, leaving old keys behind. Code that reads a key or a value
    // stored by slot must therefore test the bit first.
    memset(hash_set->used, 0, sizeof(zarn_bitset_t) * zarn_bitset_size(hash_set->size));
}

void zarn_hash_set_free(struct zarn_hash_set * hash_set) {
    free(hash_set->used);
    free(hash_set->keys);
}

// ---------------------------------------------------------------------------------------------
// Graph memory

// Reserves `size` bytes at *p aligned to `align` and returns where they start.
static void * incr_ptr_aligned(void ** p, size_t size, size_t align) {
    // Also moves *p behind the reserved bytes, so consecutive calls lay arrays out one after
    // another.
    void * ptr = *p;
    ptr = (void *) ZARN_PAD((uintptr_t) ptr, align);
    *p = (void *) ((char *) ptr + size);
    return ptr;
}

// The same layout as offsets from 0, counted in integers: pointer arithmetic on a null base is undefined.
static size_t incr_off_aligned(size_t * off, size_t size, size_t align) {
    const size_t at = ZARN_PAD(*off, align);
    *off = at + size;
    return at;
}

// Counts the bytes of a graph and its arrays. The order, sizes and alignments have to mirror the
// calls in zarn_new_graph_custom, which asserts that both arrive at the same total.
static size_t zarn_graph_nbytes(size_t size, bool grads) {
    // A graph holds at most size nodes and size leafs, so twice that number of slots has room for
    // all of them. For size 2048 the table gets 4099 slots.
    const size_t hash_size = zarn_hash_size(size * 2);
    size_t off = 0;
    incr_off_aligned(&off, sizeof(struct zarn_cgraph), 1);
    incr_off_aligned(&off, size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)); // nodes
    incr_off_aligned(&off, size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)); // leafs
    incr_off_aligned(&off, hash_size * sizeof(int32_t), sizeof(int32_t));                      // use_counts
    incr_off_aligned(&off, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)); // hash keys
    if (grads) {
        incr_off_aligned(&off, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)); // grads
        incr_off_aligned(&off, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)); // grad_accs
    }
    incr_off_aligned(&off, zarn_bitset_size(hash_size) * sizeof(zarn_bitset_t), sizeof(zarn_bitset_t));

    return off;
}

size_t zarn_graph_overhead_custom(size_t size, bool grads) {
    // The full cost of a graph in a pool, header and padding included, for callers that size the
    // pool beforehand.
    return ZARN_OBJECT_SIZE + ZARN_PAD(zarn_graph_nbytes(size, grads), ZARN_MEM_ALIGN);
}

size_t zarn_graph_overhead(void) {
    return zarn_graph_overhead_custom(ZARN_DEFAULT_GRAPH_SIZE, false);
}

// Places the structure and all its arrays in one pool object, so a graph needs no release of its
// own. Gradient arrays exist only on request, and their pointers are null otherwise.
struct zarn_cgraph * zarn_new_graph_custom(struct zarn_context * ctx, size_t size, bool grads) {
    const size_t obj_size = zarn_graph_nbytes(size, grads);
    struct zarn_object * obj = zarn_new_object(ctx, ZARN_OBJECT_TYPE_GRAPH, obj_size);
    // like tensors, a graph that does not fit ends the process after the pool's warning
    ZARN_ASSERT(obj);
    struct zarn_cgraph * cgraph = (struct zarn_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = zarn_hash_size(size * 2);

    void * p = cgraph + 1;

    struct zarn_tensor ** nodes_ptr      = (struct zarn_tensor **) incr_ptr_aligned(&p, size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *));
    struct zarn_tensor ** leafs_ptr      = (struct zarn_tensor **) incr_ptr_aligned(&p, size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *));
    int32_t *             use_counts_ptr = (int32_t *)             incr_ptr_aligned(&p, hash_size * sizeof(int32_t), sizeof(int32_t));
    struct zarn_tensor ** hash_keys_ptr  = (struct zarn_tensor **) incr_ptr_aligned(&p, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *));
    struct zarn_tensor ** grads_ptr      = grads ? (struct zarn_tensor **) incr_ptr_aligned(&p, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)) : NULL;
    struct zarn_tensor ** grad_accs_ptr  = grads ? (struct zarn_tensor **) incr_ptr_aligned(&p, hash_size * sizeof(struct zarn_tensor *), sizeof(struct zarn_tensor *)) : NULL;
    zarn_bitset_t *       hash_used      = (zarn_bitset_t *)       incr_ptr_aligned(&p, zarn_bitset_size(hash_size) * sizeof(zarn_bitset_t), sizeof(zarn_bitset_t));

    // the whole graph fits in its object
    ZARN_ASSERT(obj_size == (size_t) ((char *) p - (char *) cgraph));

    cgraph->size       = (int) size;
    cgraph->n_nodes    = 0;
    cgraph->n_leafs    = 0;
    cgraph->nodes      = nodes_ptr;
    cgraph->grads      = grads_ptr;
    cgraph->grad_accs  = grad_accs_ptr;
    cgraph->leafs      = leafs_ptr;
    cgraph->use_counts = use_counts_ptr;
    cgraph->visited_hash_set.size = hash_size;
    cgraph->visited_hash_set.used = hash_used;
    cgraph->visited_hash_set.keys = hash_keys_ptr;
    cgraph->order = ZARN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->uid   = 0;

    // Keys and use counts are left as they are: the first visit of a tensor writes both together
    // with its bit.
    zarn_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        // Gradients do need clearing, since a null entry is what tells that a node has none.
        memset(cgraph->grads,     0, hash_size * sizeof(struct zarn_tensor *));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(struct zarn_tensor *));
    }

    return cgraph;
}

struct zarn_cgraph * zarn_new_graph(struct zarn_context * ctx) {
    return zarn_new_graph_custom(ctx, ZARN_DEFAULT_GRAPH_SIZE, false);
}

// A window on the nodes from i0 up to but not including i1, returned by value. It shares the node
// array, use counts and visited set of cgraph0, so that graph must outlive it, and the use counts
// still cover the whole graph.
struct zarn_cgraph zarn_graph_view(struct zarn_cgraph * cgraph0, int i0, int i1) {
    struct zarn_cgraph cgraph;
    // Zero capacity makes the assertion in zarn_graph_add_node fail, so a view cannot be extended
    // over the nodes that follow it in the shared array.
    cgraph.size             = 0;
    cgraph.n_nodes          = i1 - i0;
    cgraph.n_leafs          = 0;
    cgraph.nodes            = cgraph0->nodes + i0;
    cgraph.grads            = NULL; // gradients would need their own visited set
    cgraph.grad_accs        = NULL;
    cgraph.leafs            = NULL;
    cgraph.use_counts       = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order            = cgraph0->order;
    cgraph.uid              = 0;
    return cgraph;
}

void zarn_graph_cpy(struct zarn_cgraph * src, struct zarn_cgraph * dst) {
    ZARN_ASSERT(dst->size >= src->n_leafs);
    ZARN_ASSERT(dst->size >= src->n_nodes);
    // The destination's table must be able to take every key of the source.
    ZARN_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }

    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }

    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        // copy all hashset keys (tensors) that are in use
        if (zarn_bitset_get(src->visited_hash_set.used, i)) {
            // The tables may differ in size, so a tensor can land in another slot. Use counts are
            // indexed by slot and have to move along with their key; copying the array as a whole
            // would mix them up.
            size_t new_hash_pos = zarn_hash_insert(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            if (new_hash_pos == ZARN_HASHSET_ALREADY_EXISTS) {
                new_hash_pos = zarn_hash_find(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            }
            dst->use_counts[new_hash_pos] = src->use_counts[i];
        }
    }

    if (dst->grads) {
        // Clears what the destination held before, so nodes without a gradient in the source do
        // not keep an old one.
        memset(dst->grads,     0, dst->visited_hash_set.size * sizeof(struct zarn_tensor *));
        memset(dst->grad_accs, 0, dst->visited_hash_set.size * sizeof(struct zarn_tensor *));
    }
    if (src->grads) {
        ZARN_ASSERT(dst->grads     != NULL);
        ZARN_ASSERT(dst->grad_accs != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            // Gradients are looked up by node in each table, for the same reason as the use counts
            // above.
            const size_t igrad_src = zarn_hash_find(&src->visited_hash_set, src->nodes[i]);
            const size_t igrad_dst = zarn_hash_find(&dst->visited_hash_set, dst->nodes[i]);

            ZARN_ASSERT(igrad_src != ZARN_HASHSET_FULL);
            ZARN_ASSERT(zarn_bitset_get(src->visited_hash_set.used, igrad_src));
            ZARN_ASSERT(igrad_dst != ZARN_HASHSET_FULL);
            ZARN_ASSERT(zarn_bitset_get(dst->visited_hash_set.used, igrad_dst));

            dst->grads[igrad_dst]     = src->grads[igrad_src];
            dst->grad_accs[igrad_dst] = src->grad_accs[igrad_src];
        }
    }
}

struct zarn_cgraph * zarn_graph_dup(struct zarn_context * ctx, struct zarn_cgraph * cgraph, bool force_grads) {
    // With force_grads the copy gets cleared gradient arrays even if the source has none, ready
    // for a backward pass to fill.
    struct zarn_cgraph * result = zarn_new_graph_custom(ctx, (size_t) cgraph->size, cgraph->grads || force_grads);
    zarn_graph_cpy(cgraph, result);
    return result;
}

void zarn_set_zero(struct zarn_tensor * tensor) {
    if (zarn_is_empty(tensor)) {
        return;
    }
    // Memory that belongs to a backend buffer may not be addressable from here, so it is cleared
    // through the backend; only plain memory is written directly.
    if (tensor->buffer) {
        zarn_backend_tensor_memset(tensor, 0, 0, zarn_nbytes(tensor));
    } else {
        ZARN_ASSERT(tensor->data);
        memset(tensor->data, 0, zarn_nbytes(tensor));
    }
}

void zarn_graph_reset(struct zarn_cgraph * cgraph) {
    if (!cgraph) {
        return;
    }
    // Resetting prepares a training step, so a graph without gradient arrays is refused.
    ZARN_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node     = cgraph->nodes[i];
        struct zarn_tensor * grad_acc = zarn_graph_get_grad_acc(cgraph, node);

        // The moments are sources 2 and 3 of the optimizer step. They carry over between
        // evaluations, so a restart has to clear them.
        if (node->op == ZARN_OP_OPT_STEP_ADAMW) {
            // clear the first and second moments
            zarn_set_zero(node->src[2]);
            zarn_set_zero(node->src[3]);
        }

        // the gradient of the loss is 1, every other gradient accumulator starts at 0
        if (grad_acc) {
            if (node->flags & ZARN_TENSOR_FLAG_LOSS) {
                // The seed is written as one float, so the accumulator must be a single f32 value.
                ZARN_ASSERT(grad_acc->type == ZARN_TYPE_F32);
                ZARN_ASSERT(zarn_is_scalar(grad_acc));

                const float onef = 1.0f;
                if (grad_acc->buffer) {
                    zarn_backend_tensor_set(grad_acc, &onef, 0, sizeof(float));
                } else {
                    ZARN_ASSERT(grad_acc->data);
                    *((float *) grad_acc->data) = onef;
                }
            } else {
                zarn_set_zero(grad_acc);
            }
        }
    }
}

void zarn_graph_clear(struct zarn_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    zarn_hash_set_reset(&cgraph->visited_hash_set);
}

// Capacity for nodes, and separately for leafs, not the number in use.
int zarn_graph_size(struct zarn_cgraph * cgraph) {
    return cgraph->size;
}

struct zarn_tensor * zarn_graph_node(struct zarn_cgraph * cgraph, int i) {
    // Negative indices count from the end: -1 is the last node, which after
    // zarn_build_forward_expand of a new result is that result.
    if (i < 0) {
        ZARN_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }

    ZARN_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

struct zarn_tensor ** zarn_graph_nodes(struct zarn_cgraph * cgraph) {
    return cgraph->nodes;
}

int zarn_graph_n_nodes(struct zarn_cgraph * cgraph) {
    return cgraph->n_nodes;
}

// Appends without visiting sources or entering the tensor in the hash set. Use counts and gradient
// lookups therefore do not know a node that was added only this way, and the caller is responsible
// for the order.
void zarn_graph_add_node(struct zarn_cgraph * cgraph, struct zarn_tensor * tensor) {
    ZARN_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes] = tensor;
    cgraph->n_nodes++;
}

// Leafs are searched before nodes, so an input wins over a computed tensor of the same name.
struct zarn_tensor * zarn_graph_get_tensor(const struct zarn_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct zarn_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }

    return NULL;
}

struct zarn_tensor * zarn_graph_get_grad(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node) {
    // The lookup returns the slot where the tensor is or would go, so the used bit decides whether
    // it is really present. Unknown nodes and graphs without gradients give null.
    const size_t igrad = zarn_hash_find(&cgraph->visited_hash_set, node);
    return igrad != ZARN_HASHSET_FULL && zarn_bitset_get(cgraph->visited_hash_set.used, igrad) && cgraph->grads ?
        cgraph->grads[igrad] : NULL;
}

struct zarn_tensor * zarn_graph_get_grad_acc(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node) {
    const size_t igrad = zarn_hash_find(&cgraph->visited_hash_set, node);
    return igrad != ZARN_HASHSET_FULL && zarn_bitset_get(cgraph->visited_hash_set.used, igrad) && cgraph->grad_accs ?
        cgraph->grad_accs[igrad] : NULL;
}

uint64_t zarn_graph_next_uid(void) {
    // Starts at 1 because new graphs and views carry 0. The atomic counter lets several threads
    // draw numbers without getting the same one twice.
    static std::atomic<uint64_t> counter{ 1 };
    return counter.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// Graph building

static size_t zarn_visit_parents_graph(struct zarn_cgraph * cgraph, struct zarn_tensor * node, bool compute) {
    // Adds a tensor after all its sources, depth first, and returns its hash slot so the caller
    // can count the use. For c = a + b and d = c * a, visiting d gives the leafs a, b and the
    // nodes c, d, with use counts of 2 for a and 1 for b and c. The recursion is as deep as the
    // longest chain of unvisited sources.
    if (node->op != ZARN_OP_NONE && compute) {
        node->flags |= ZARN_TENSOR_FLAG_COMPUTE;
    }

    const size_t node_hash_pos = zarn_hash_find(&cgraph->visited_hash_set, node);
    ZARN_ASSERT(node_hash_pos != ZARN_HASHSET_FULL);

    if (zarn_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // already visited; an earlier visit may have added ancestors without the compute mark
        if (compute) {
            // Only sources that lack the mark are followed, so a part of the graph that is already
            // marked is not walked again. This case arises when zarn_build_forward_select first
            // adds an alternative unmarked and a computed tensor then uses it.
            for (int i = 0; i < ZARN_MAX_SRC; ++i) {
                struct zarn_tensor * src = node->src[i];
                if (src && ((src->flags & ZARN_TENSOR_FLAG_COMPUTE) == 0)) {
                    zarn_visit_parents_graph(cgraph, src, true);
                }
            }
        }
        return node_hash_pos;
    }

    // this is a new node
    zarn_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    // Key and count are set before the sources are visited, since a count may be raised as soon as
    // this function has returned the slot.
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->use_counts[node_hash_pos] = 0;

    for (int i = 0; i < ZARN_MAX_SRC; ++i) {
        // The order decides which source is evaluated first where the dependencies leave it open;
        // the result stays a valid evaluation order either way.
        const int k =
            (cgraph->order == ZARN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) ? i :
            (cgraph->order == ZARN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT) ? (ZARN_MAX_SRC - 1 - i) :
            /* unknown order, just fall back to using i */ i;

        struct zarn_tensor * src = node->src[k];
        if (src) {
            const size_t src_hash_pos = zarn_visit_parents_graph(cgraph, src, compute);
            // the same source in two slots counts twice
            cgraph->use_counts[src_hash_pos]++;
        }
    }

    // Tensors without an operation are leafs, except parameters, which go among the nodes because
    // they take part in the gradient graph.
    if (node->op == ZARN_OP_NONE && !(node->flags & ZARN_TENSOR_FLAG_PARAM)) {
        // reached a leaf node, not part of the gradient graph (e.g. a constant)
        ZARN_ASSERT(cgraph->n_leafs < cgraph->size);

        if (strlen(node->name) == 0) {
            zarn_format_name(node, "leaf_%d", cgraph->n_leafs);
        }

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        // Nodes and leafs are limited separately, each by the graph's size.
        ZARN_ASSERT(cgraph->n_nodes < cgraph->size);

        if (strlen(node->name) == 0) {
            zarn_format_name(node, "node_%d", cgraph->n_nodes);
        }

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->n_nodes++;
    }

    return node_hash_pos;
}

static void zarn_build_forward_impl(struct zarn_cgraph * cgraph, struct zarn_tensor * tensor, bool compute) {
    const int n0 = cgraph->n_nodes;

    zarn_visit_parents_graph(cgraph, tensor, compute);

    // Zero when the tensor was already in the graph or is a leaf; then there is no new last node
    // to check.
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node should always be the starting point
        ZARN_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// May be called repeatedly on one graph: parts that are already present are kept, and only the
// missing ones are appended.
void zarn_build_forward_expand(struct zarn_cgraph * cgraph, struct zarn_tensor * tensor) {
    zarn_build_forward_impl(cgraph, tensor, true);
}

struct zarn_tensor * zarn_build_forward_select(struct zarn_cgraph * cgraph, struct zarn_tensor ** tensors, int n_tensors, int idx) {
    ZARN_ASSERT(idx >= 0 && idx < n_tensors);

    // every alternative joins the graph, so its shape does not depend on idx; only the chosen one is computed
    for (int i = 0; i < n_tensors; i++) {
        zarn_build_forward_impl(cgraph, tensors[i], i == idx);
    }

    // The caller continues with the chosen alternative. The others stay in the graph without the
    // compute mark, unless another computed tensor needs them.
    return tensors[idx];
}

// ---------------------------------------------------------------------------------------------
// Flags

void zarn_set_input(struct zarn_tensor * tensor) {
    tensor->flags |= ZARN_TENSOR_FLAG_INPUT;
}

void zarn_set_output(struct zarn_tensor * tensor) {
    // The mark goes up through the view sources as well, because the memory of a view belongs to
    // them and has to be kept just as long.
    for (struct zarn_tensor * t = tensor; t != NULL; t = t->view_src) {
        t->flags |= ZARN_TENSOR_FLAG_OUTPUT;
    }
}

void zarn_set_param(struct zarn_tensor * tensor) {
    // A parameter is an input to training, so a tensor that is the result of an operation cannot
    // become one.
    ZARN_ASSERT(tensor->op == ZARN_OP_NONE);
    tensor->flags |= ZARN_TENSOR_FLAG_PARAM;
}

void zarn_set_loss(struct zarn_tensor * tensor) {
    // zarn_graph_reset writes a single float 1 into the gradient of the loss, which needs exactly
    // this shape and type.
    ZARN_ASSERT(zarn_is_scalar(tensor));
    ZARN_ASSERT(tensor->type == ZARN_TYPE_F32);
    tensor->flags |= ZARN_TENSOR_FLAG_LOSS;
}

// ---------------------------------------------------------------------------------------------
// Inspection

void zarn_graph_print(const struct zarn_cgraph * cgraph) {
    ZARN_LOG_INFO("=== GRAPH ===\n");

    ZARN_LOG_INFO("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node = cgraph->nodes[i];

        // The last column marks parameters with "x" and nodes that have a gradient with "g"; the
        // fourth dimension is not shown.
        ZARN_LOG_INFO(" - %3d: [ %5lld, %5lld, %5lld] %16s %s\n",
                i,
                (long long) node->ne[0], (long long) node->ne[1], (long long) node->ne[2],
                zarn_op_name(node->op), (node->flags & ZARN_TENSOR_FLAG_PARAM) ? "x" :
                                        zarn_graph_get_grad(cgraph, node) ? "g" : " ");
    }

    ZARN_LOG_INFO("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct zarn_tensor * node = cgraph->leafs[i];

        ZARN_LOG_INFO(" - %3d: [ %5lld, %5lld] %8s %16s\n",
                i,
                (long long) node->ne[0], (long long) node->ne[1],
                zarn_op_name(node->op),
                zarn_get_name(node));
    }

    ZARN_LOG_INFO("========================================\n");
}

// the node of cgraph whose gradient is `node`, if any
static struct zarn_tensor * zarn_graph_get_parent(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * parent = cgraph->nodes[i];
        struct zarn_tensor * grad   = zarn_graph_get_grad(cgraph, parent);

        if (grad == node) {
            return parent;
        }
    }

    return NULL;
}

static bool zarn_graph_find(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node) {
    // No graph to compare with counts as containing everything, so the dump colours all nodes with
    // a gradient green when gf is null.
    if (cgraph == NULL) {
        return true;
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }

    return false;
}

// A gradient is drawn inside the box of the node it belongs to, so an edge from or to a gradient
// is attached to that node instead. When the receiving end is a gradient, the edge is dashed with
// an empty arrowhead, which sets the backward pass apart from the forward one.
static void zarn_graph_dump_dot_node_edge(FILE * fp, const struct zarn_cgraph * gb, struct zarn_tensor * node, struct zarn_tensor * parent, const char * label) {
    struct zarn_tensor * gparent  = zarn_graph_get_parent(gb, node);
    struct zarn_tensor * gparent0 = zarn_graph_get_parent(gb, parent);
    fprintf(fp, "  \"%p\" -> \"%p\" [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent,
            gparent  ? (void *) gparent  : (void *) node,
            gparent  ? "empty" : "vee",
            gparent  ? "dashed" : "solid",
            label);
}

static void zarn_graph_dump_dot_leaf_edge(FILE * fp, struct zarn_tensor * node, struct zarn_tensor * parent, const char * label) {
    fprintf(fp, "  \"%p\" -> \"%p\" [ label = \"%s\"; ]\n",
            (void *) parent,
            (void *) node,
            label);
}

// Writes gb as Graphviz text: boxes for nodes, pink boxes for leafs, then the edges. Boxes are
// identified by the tensor's address, which also links the edges to them. A name goes into the
// label unescaped, so characters with a meaning in record labels affect the drawing.
void zarn_graph_dump_dot(const struct zarn_cgraph * gb, const struct zarn_cgraph * gf, const char * filename) {
    char color[16];

    FILE * fp = zarn_fopen(filename, "w");
    ZARN_ASSERT(fp);

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = TB;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        struct zarn_tensor * node = gb->nodes[i];
        struct zarn_tensor * grad = zarn_graph_get_grad(gb, node);

        // This node is the gradient of another one and appears in that node's box, so it gets none
        // of its own.
        if (zarn_graph_get_parent(gb, node) != NULL) {
            continue;
        }

        // Yellow marks parameters, green nodes with a gradient that are also in gf, light blue
        // those with a gradient found only in gb, and white nodes without a gradient.
        if (node->flags & ZARN_TENSOR_FLAG_PARAM) {
            snprintf(color, sizeof(color), "yellow");
        } else if (grad) {
            if (zarn_graph_find(gf, node)) {
                snprintf(color, sizeof(color), "green");
            } else {
                snprintf(color, sizeof(color), "lightblue");
            }
        } else {
            snprintf(color, sizeof(color), "white");
        }

        fprintf(fp, "  \"%p\" [ "
                    "style = filled; fillcolor = %s; shape = record; "
                    "label=\"",
                (void *) node, color);

        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, zarn_type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", zarn_type_name(node->type));
        }

        if (zarn_is_matrix(node)) {
            fprintf(fp, "%d [%lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1], zarn_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%lld, %lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1], (long long) node->ne[2], zarn_op_symbol(node->op));
        }

        if (grad) {
            fprintf(fp, " | <g>%s\"; ]\n", zarn_op_symbol(grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct zarn_tensor * node = gb->leafs[i];

        snprintf(color, sizeof(color), "pink");

        fprintf(fp, "  \"%p\" [ "
                    "style = filled; fillcolor = %s; shape = record; "
                    "label=\"<x>",
                (void *) node, color);

        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, zarn_type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", zarn_type_name(node->type));
        }

        fprintf(fp, "CONST %d [%lld, %lld]", i, (long long) node->ne[0], (long long) node->ne[1]);
        // small constants show one mark per element: the core cannot read backend data
        const int64_t nelements = zarn_nelements(node);
        // Four elements give "(#, #, #, #)"; larger leafs and those without memory show only their
        // shape.
        if (nelements <= 4 && node->data != NULL) {
            fprintf(fp, " | (");
            for (int64_t j = 0; j < nelements; j++) {
                fprintf(fp, j < nelements - 1 ? "#, " : "#");
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        struct zarn_tensor * node = gb->nodes[i];

        // Empty source slots are skipped rather than ending the loop, as a set slot may follow an
        // unset one. The label keeps the slot number.
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                zarn_graph_dump_dot_node_edge(fp, gb, node, node->src[j], label);
            }
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        struct zarn_tensor * node = gb->leafs[i];

        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                zarn_graph_dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");

    fclose(fp);

    // Logs a command that turns the written text into a picture; nothing is run here.
    ZARN_LOG_INFO("%s: dot -Tpng %s -o %s.png && open %s.png\n", "zarn_graph_dump_dot", filename, filename, filename);
}

// ---------------------------------------------------------------------------------------------
// Fusion check

// Searching stops at the first index that is not a node of the graph.
static bool zarn_node_list_find_tensor(const struct zarn_cgraph * cgraph, const int * idxs, int count, const struct zarn_tensor * tensor) {
    // An index outside the graph ends the search as "not found", even if the tensor stands later
    // in the list.
    ZARN_ASSERT(cgraph && idxs);
    for (int i = 0; i < count; ++i) {
        if (idxs[i] < 0 || idxs[i] >= cgraph->n_nodes) {
            return false;
        }
        if (cgraph->nodes[idxs[i]] == tensor) {
            return true;
        }
    }
    return false;
}

static int zarn_node_get_use_count(const struct zarn_cgraph * cgraph, const struct zarn_tensor * node) {
    const size_t pos = zarn_hash_find(&cgraph->visited_hash_set, node);
    // A tensor the graph has not visited has no count; its slot may still hold an old number, so
    // the bit is tested before reading.
    if (pos == ZARN_HASHSET_FULL || !zarn_bitset_get(cgraph->visited_hash_set.used, pos)) {
        return 0;
    }
    return cgraph->use_counts[pos];
}

// Decides whether the listed nodes can run as one fused step. They must be the expected
// operations, marked for computing, and any result that is not an output must be invisible outside
// the chain. For MUL followed by ADD with only ADD as output, MUL passes when its one use is in
// ADD; a second use elsewhere makes the counts 1 and 2 and the answer false.
bool zarn_can_fuse_subgraph_ext(const struct zarn_cgraph * cgraph, const int * node_idxs, int count,
                                const enum zarn_op * ops, const int * outputs, int num_outputs) {
    ZARN_ASSERT(outputs && num_outputs > 0);

    for (int i = 0; i < count; ++i) {
        if (node_idxs[i] < 0 || node_idxs[i] >= cgraph->n_nodes) {
            return false;
        }

        const struct zarn_tensor * node = cgraph->nodes[node_idxs[i]];

        if (node->op != ops[i]) {
            return false;
        }

        if ((node->flags & ZARN_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }

        // Outputs are given as node numbers of the graph, not as positions in the chain. Their
        // values are still written by the fused step, so the checks on hidden results below do not
        // apply to them.
        if (zarn_node_list_find_tensor(cgraph, outputs, num_outputs, node)) {
            continue;
        }

        // The user wants to read this tensor, but a fused step would not produce it.
        if (node->flags & ZARN_TENSOR_FLAG_OUTPUT) {
            return false;
        }

        int subgraph_uses = 0;
        // Only later entries are searched for uses, so the chain has to be listed in evaluation
        // order, where users follow what they use.
        for (int j = i + 1; j < count; ++j) {
            // a later index past the nodes rejects the chain there anyway; do not read beyond them
            if (node_idxs[j] < 0 || node_idxs[j] >= cgraph->n_nodes) {
                return false;
            }
            const struct zarn_tensor * other_node = cgraph->nodes[node_idxs[j]];
            for (int src_idx = 0; src_idx < ZARN_MAX_SRC; src_idx++) {
                // Counts slots, not nodes, to match how the graph counts uses: a node multiplied
                // by itself contributes 2 on both sides.
                if (other_node->src[src_idx] == node) {
                    subgraph_uses++;
                }
            }
        }

        // A difference means that some node outside the chain reads this intermediate result.
        if (subgraph_uses != zarn_node_get_use_count(cgraph, node)) {
            return false;
        }

        // a view must see memory the fused step cannot clobber: a chain node, or weights
        struct zarn_tensor * view_src = node->view_src;
        while (view_src) {
            if (!zarn_node_list_find_tensor(cgraph, node_idxs, count, view_src)) {
                // Memory outside the chain is accepted only as weights, which inference does not
                // write. A parameter is excluded even there, since training changes it, and a
                // source without a buffer cannot be judged and is refused.
                if (view_src->buffer == NULL ||
                    zarn_backend_buffer_get_usage(view_src->buffer) != ZARN_BACKEND_BUFFER_USAGE_WEIGHTS ||
                    (view_src->flags & ZARN_TENSOR_FLAG_PARAM)) {
                    return false;
                }
            }
            view_src = view_src->view_src;
        }
    }

    return true;
}
