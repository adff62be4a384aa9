/*
 * Turns log calls into console and file lines through a ring buffer that a worker thread drains.
 * Producers fill the slot at tail under the mutex; the worker notes head and tail, writes that
 * span without the lock, then moves head, which frees the slots. What the worker reads unlocked,
 * such as the file handle, is changed between pause and resume: pause ends the worker with a
 * sentinel entry and resume starts a new one. A registry of live loggers lets fork handlers drain
 * and lock them before a fork and rebuild them in the child.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/log"
#include "log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Relaxed access is enough: the number stands alone and no other data is published through it.
std::atomic<int> g_verbosity_thold{ LOG_LEVEL_INFO };

constexpr int k_n_colors = 9;

// Rewritten only while the main logger is paused; read without locking by its worker.
const char * g_colors[k_n_colors] = { "", "", "", "", "", "", "", "", "" };

// Same order as common_log_color_id, whose values index the active table that set_colors fills
// from here.
const char * const k_color_codes[k_n_colors] = {
    "\033[0m", "\033[1m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[37m",
};

int64_t wall_time_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One ring slot, reused in place. Its buffer grows for a long message and keeps that size, so
// later messages seldom allocate.
struct common_log_entry {
    zarn_log_level    level = ZARN_LOG_LEVEL_NONE;
    std::vector<char> msg;
    int64_t           timestamp = 0;
    bool              is_end    = false;
    bool              prefix    = false;

    // A null file means the console: stdout for plain output, stderr for the other levels. The
    // worker calls it a second time with the log file when one is open.
    void print(FILE * file = nullptr) const {
        FILE * fcur = file;
        if (fcur == nullptr) {
            // the console shows debug lines only at the debug threshold; the file always gets them
            if (level == ZARN_LOG_LEVEL_DEBUG && common_log_get_verbosity_thold() < LOG_LEVEL_DEBUG) {
                return;
            }
            fcur = level == ZARN_LOG_LEVEL_NONE ? stdout : stderr;
        }

        // Plain output has no prefix, and a continuation carries on a line that has already begun.
        if (prefix && level != ZARN_LOG_LEVEL_NONE && level != ZARN_LOG_LEVEL_CONT) {
            // Zero marks an entry queued while timestamps were off.
            if (timestamp != 0) {
                char ts[64];
                common_log_timestamp_text(timestamp, ts, sizeof(ts));
                fprintf(fcur, "%s%s%s ", g_colors[COMMON_LOG_COLOR_BLUE], ts, g_colors[COMMON_LOG_COLOR_RESET]);
            }
            switch (level) {
                case ZARN_LOG_LEVEL_INFO:
                    // Information colours just the letter. The other three levels leave their
                    // colour on so that it covers the message, and the reset after the text ends
                    // it.
                    fprintf(fcur, "%sI %s", g_colors[COMMON_LOG_COLOR_GREEN], g_colors[COMMON_LOG_COLOR_RESET]);
                    break;
                case ZARN_LOG_LEVEL_WARN:  fprintf(fcur, "%sW %s", g_colors[COMMON_LOG_COLOR_MAGENTA], ""); break;
                case ZARN_LOG_LEVEL_ERROR: fprintf(fcur, "%sE %s", g_colors[COMMON_LOG_COLOR_RED], ""); break;
                case ZARN_LOG_LEVEL_DEBUG: fprintf(fcur, "%sD %s", g_colors[COMMON_LOG_COLOR_YELLOW], ""); break;
                default: break;
            }
        }

        // The text is already formatted, so a percent sign in it must be printed as it stands.
        fputs(msg.data(), fcur);

        if (level == ZARN_LOG_LEVEL_WARN || level == ZARN_LOG_LEVEL_ERROR || level == ZARN_LOG_LEVEL_DEBUG) {
            fputs(g_colors[COMMON_LOG_COLOR_RESET], fcur);
        }
        // Flushed per entry, so a later crash does not lose lines still sitting in the stdio
        // buffer.
        fflush(fcur);
    }
};

} // namespace

struct common_log;

namespace {

// Every live logger, so a fork can bring each to a quiet state: a child inherits no worker thread, and a
// mutex or condition variable caught mid-use by the worker would make the child wait on it for ever.
struct log_registry {
    std::mutex                mtx;
    std::vector<common_log *> logs;
};

log_registry & registry() {
    static auto * r = new log_registry; // never destroyed: loggers outlive static destruction
    return *r;
}

void fork_prepare();
void fork_parent();
void fork_child();

} // namespace

struct common_log {
    explicit common_log(size_t capacity) {
        static std::once_flag once;
        // Once per process: with the handlers registered twice, fork_prepare would run twice and
        // block on the registry mutex it already holds.
        std::call_once(once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
        t_start = wall_time_us();
        entries.resize(capacity);
        for (auto & e : entries) {
            // Most lines fit this first size, and a buffer that is not empty lets add write msg[0]
            // when formatting fails.
            e.msg.assign(256, 0);
        }
        resume();
        std::lock_guard<std::mutex> lock(registry().mtx);
        registry().logs.push_back(this);
    }

    ~common_log() {
        {
            // Leaves the registry first, so a fork from here on does not touch a logger being torn
            // down. The lock is dropped before pause, which may take a while to drain.
            std::lock_guard<std::mutex> lock(registry().mtx);
            auto & logs = registry().logs;
            for (size_t i = 0; i < logs.size(); ++i) {
                if (logs[i] == this) {
                    logs.erase(logs.begin() + (std::ptrdiff_t) i);
                    break;
                }
            }
        }
        // Joins the worker after it has written the queue; closing the file earlier would pull it
        // from under the worker.
        pause();
        if (file) {
            fclose(file);
        }
    }

    // Before a fork: the worker has written everything queued (so it holds no stdio lock) and waits; the
    // mutex stays held across the fork so no thread is inside it.
    void before_fork() {
        mtx.lock();
        while (head != tail) {
            // Adopts the mutex already held so the wait can give it up while the worker drains,
            // then release() leaves it locked for the next test and for the fork itself. A paused
            // logger has head equal to tail and passes straight through.
            std::unique_lock<std::mutex> lock(mtx, std::adopt_lock);
            cv_space.wait(lock);
            lock.release();
        }
    }

    void after_fork_parent() { mtx.unlock(); }

    // The child has no worker: fresh synchronisation objects, and a worker of its own when one was running.
    void after_fork_child() {
        new (&mtx) std::mutex();
        new (&cv) std::condition_variable();
        new (&cv_space) std::condition_variable();
        new (&worker) std::thread(); // the inherited handle names a thread that is not in this process
        if (running) {
            // Cleared because resume returns at once when running is set, which would leave the
            // child without a worker.
            running = false;
            resume();
        }
    }

    common_log(const common_log &)             = delete;
    common_log & operator=(const common_log &) = delete;

    std::mutex              mtx;
    std::thread             worker;
    std::condition_variable cv;
    std::condition_variable cv_space;

    FILE * file = nullptr;

    bool    prefix     = false;
    bool    timestamps = false;
    bool    running    = false;
    int64_t t_start    = 0;

    std::vector<common_log_entry> entries;
    size_t                        head = 0;
    size_t                        tail = 0;

    // One slot stays free so that a full ring differs from an empty one, where head equals tail.
    // With 512 slots, head 0 and tail 511, (511 + 1) % 512 is 0, so the ring is full at 511
    // messages.
    bool full() const { return (tail + 1) % entries.size() == head; }

    // Formats straight into the ring under the mutex, so messages from different threads keep the
    // order in which they took the lock.
    void add(zarn_log_level level, const char * fmt, va_list args) {
        std::unique_lock<std::mutex> lock(mtx);
        // running is tested again after each wake-up: a pause during the wait must send the
        // producer away, not leave it waiting for space.
        while (running && full()) {
            cv_space.wait(lock);
        }
        if (!running) {
            return; // paused: dropped
        }

        auto & entry = entries[tail];

        va_list args_copy;
        // The first vsnprintf uses up args, so a second pass needs its own copy.
        va_copy(args_copy, args);
        const int n = vsnprintf(entry.msg.data(), entry.msg.size(), fmt, args);
        // vsnprintf returns the full length without the terminator. A 300-character message in a
        // 256-byte buffer gives 300, so the buffer becomes 301 bytes and the text is formatted
        // again.
        if (n >= 0 && (size_t) n >= entry.msg.size()) {
            entry.msg.resize((size_t) n + 1);
            vsnprintf(entry.msg.data(), entry.msg.size(), fmt, args_copy);
        } else if (n < 0) {
            entry.msg[0] = 0; // a broken format prints nothing rather than stale text
        }
        va_end(args_copy);

        // The slot may have held an earlier pause's sentinel; left set, the flag would stop the
        // worker here.
        entry.is_end    = false;
        entry.level     = level;
        // Prefix and timestamp are fixed at queueing time, so a later change of settings does not
        // alter waiting messages.
        entry.prefix    = prefix;
        entry.timestamp = timestamps ? wall_time_us() - t_start : 0;

        tail = (tail + 1) % entries.size();
        cv.notify_one();
    }

    // Worker loop: takes all that is queued as one batch and writes it unlocked, so slow output
    // does not hold up producers while slots are free. They cannot overwrite the batch, because
    // full() keeps tail from reaching head until head moves.
    void run() {
        while (true) {
            size_t cur;
            size_t end;
            {
                std::unique_lock<std::mutex> lock(mtx);
                cv.wait(lock, [this] { return head != tail; });
                cur = head;
                end = tail;
            }
            bool stop = false;
            while (cur != end) {
                const auto & entry = entries[cur];
                // Advanced before the sentinel test, so head ends up past the sentinel and the
                // next worker starts on an empty ring.
                cur = (cur + 1) % entries.size();
                if (entry.is_end) {
                    stop = true;
                    break;
                }
                entry.print();
                if (file) {
                    entry.print(file);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mtx);
                // Published after the whole batch is written, so head equal to tail means nothing
                // is still being printed; before_fork relies on that.
                head = cur;
                cv_space.notify_all();
            }
            if (stop) {
                return;
            }
        }
    }

    // Does nothing when a worker is already running.
    void resume() {
        std::lock_guard<std::mutex> lock(mtx);
        if (running) {
            return;
        }
        running = true;
        // Assigning to a joinable thread would terminate the program. pause has joined the old
        // one, or after_fork_child has replaced its handle.
        worker  = std::thread([this] { run(); });
    }

    // Earlier messages lie before the sentinel in the ring, so the worker prints them before it
    // stops. This is what makes pause followed by resume a flush.
    void pause() {
        {
            std::unique_lock<std::mutex> lock(mtx);
            if (!running) {
                return;
            }
            // the sentinel takes a slot of its own: in a full ring it would bring tail round to head,
            // which the worker reads as empty, and both would wait for ever
            while (full()) {
                cv_space.wait(lock);
            }
            entries[tail].is_end = true;
            // Set under the same lock as the sentinel, so no message can be queued behind it.
            running              = false;
            tail                 = (tail + 1) % entries.size();
            cv.notify_one();
            // Wakes producers blocked on a full ring; they find running false and drop their
            // message.
            cv_space.notify_all();
        }
        // Joined without the lock, which the worker still needs to publish head; holding it here
        // would deadlock.
        worker.join();
    }

    // Messages queued before the call still go to the old file, since pause drains first. If the
    // open fails, file stays null and output goes to the console alone. The logger is running on
    // return, even if it was paused before.
    void set_file(const char * path) {
        pause();
        if (file) {
            fclose(file);
            file = nullptr;
        }
        if (path) {
            file = fopen(path, "w");
        }
        resume();
    }

    // Queued lines are printed with the old colours before the table changes. Like set_file, it
    // leaves the logger running.
    void set_colors(bool colors) {
        pause();
        for (int i = 0; i < k_n_colors; ++i) {
            g_colors[i] = colors ? k_color_codes[i] : "";
        }
        resume();
    }
};

int common_log_get_verbosity_thold(void) {
    return g_verbosity_thold.load(std::memory_order_relaxed);
}

void common_log_set_verbosity_thold(int verbosity) {
    g_verbosity_thold.store(verbosity, std::memory_order_relaxed);
}

// An id outside the table gives an empty string, so callers can print the result without a check.
const char * common_log_color(common_log_color_id id) {
    return (int) id >= 0 && (int) id < k_n_colors ? g_colors[id] : "";
}

namespace {

// Takes the registry lock first and keeps it, so no logger can join or leave the list until the
// handler after the fork has run.
void fork_prepare() {
    registry().mtx.lock();
    for (common_log * log : registry().logs) {
        log->before_fork();
    }
}

// Undoes fork_prepare in the parent: frees the loggers, then the registry.
void fork_parent() {
    for (common_log * log : registry().logs) {
        log->after_fork_parent();
    }
    registry().mtx.unlock();
}

// The registry mutex was copied in its locked state, so it is built anew. The list needs no lock
// here, as the workers started in this loop do not use it.
void fork_child() {
    new (&registry().mtx) std::mutex();
    for (common_log * log : registry().logs) {
        log->after_fork_child();
    }
}

} // namespace

struct common_log * common_log_init(void) {
    return new common_log(512);
}

struct common_log * common_log_main(void) {
    static common_log * log = [] {
        auto * l = new common_log(512);
        l->set_colors(common_tty_can_use_colors());
        return l;
    }();
    return log;
}

// The destructor drains the queue, so messages added before this call are still written.
void common_log_free(struct common_log * log) {
    delete log;
}

void common_log_addv(struct common_log * log, enum zarn_log_level level, const char * fmt, va_list args) {
    log->add(level, fmt, args);
}

void common_log_add(struct common_log * log, enum zarn_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log->add(level, fmt, args);
    va_end(args);
}

void common_log_pause(struct common_log * log) { log->pause(); }
void common_log_resume(struct common_log * log) { log->resume(); }

void common_log_flush(struct common_log * log) {
    log->pause();
    log->resume();
}

void common_log_set_file(struct common_log * log, const char * path) { log->set_file(path); }

void common_log_set_colors(struct common_log * log, enum log_colors colors) {
    if (colors == LOG_COLORS_AUTO) {
        log->set_colors(common_tty_can_use_colors());
        return;
    }
    if (colors == LOG_COLORS_DISABLED) {
        log->set_colors(false);
        return;
    }
    ZARN_ASSERT(colors == LOG_COLORS_ENABLED);
    log->set_colors(true);
}

// Locked because add reads the flag under the same mutex; no pause is needed, since the worker
// uses the copy in each entry.
void common_log_set_prefix(struct common_log * log, bool prefix) {
    std::lock_guard<std::mutex> lock(log->mtx);
    log->prefix = prefix;
}

void common_log_set_timestamps(struct common_log * log, bool timestamps) {
    std::lock_guard<std::mutex> lock(log->mtx);
    log->timestamps = timestamps;
}

void common_log_default_callback(enum zarn_log_level level, const char * text, void * user_data) {
    (void) user_data;
    int verbosity = 0;
    switch (level) {
        case ZARN_LOG_LEVEL_DEBUG: verbosity = LOG_LEVEL_DEBUG;  break;
        // Engine information counts as detail: at the initial threshold of 3 it is hidden, since 4
        // is greater than 3.
        case ZARN_LOG_LEVEL_INFO:  verbosity = LOG_LEVEL_DETAIL; break;
        case ZARN_LOG_LEVEL_WARN:  verbosity = LOG_LEVEL_WARN;   break;
        case ZARN_LOG_LEVEL_ERROR: verbosity = LOG_LEVEL_ERROR;  break;
        case ZARN_LOG_LEVEL_CONT:  verbosity = LOG_LEVEL_DETAIL; break;
        default:                   verbosity = LOG_LEVEL_OUTPUT; break;
    }
    if (verbosity <= common_log_get_verbosity_thold()) {
        // Passed as an argument, not as the format, so percent signs in the text are not taken as
        // conversions.
        common_log_add(common_log_main(), level, "%s", text);
    }
}

void common_log_timestamp_text(int64_t t_us, char * buf, size_t size) {
    snprintf(buf, size, "%d.%02d.%03d.%03d", (int) (t_us / 1000000 / 60), (int) (t_us / 1000000 % 60),
             (int) (t_us / 1000 % 1000), (int) (t_us % 1000));
}

bool common_tty_can_use_colors(void) {
    const char * no_color = getenv("NO_COLOR");
    if (no_color && no_color[0] != '\0') {
        return false;
    }
    const char * term = getenv("TERM");
    if (term && strcmp(term, "dumb") == 0) {
        return false;
    }
    // Either stream will do, because print sends plain output to stdout and the other levels to
    // stderr.
    return isatty(fileno(stdout)) || isatty(fileno(stderr));
}
