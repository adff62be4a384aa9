#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "threadpool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
static inline void cpu_relax() { _mm_pause(); }
#else
static inline void cpu_relax() { sched_yield(); }
#endif

// ThreadSanitizer does not model stand-alone fences: under it the relaxed reads that a fence
// completes become sequentially consistent reads instead.
#if defined(__SANITIZE_THREAD__)
#define ZARN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_TSAN 1
#endif
#endif

#ifdef ZARN_TSAN
static constexpr std::memory_order k_spin_order = std::memory_order_seq_cst;
static inline void full_fence() {}
#else
static constexpr std::memory_order k_spin_order = std::memory_order_relaxed;
static inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// A barrier waiter spins on the processor's pause hint, then sleeps until the barrier passes. Most waits
// are the microseconds by which the workers of a node differ, and a spin catches them without a system
// call; but a worker that lost its core keeps the others waiting for a time slice, and on a loaded or
// small machine a spinning (or yielding, hence still runnable) waiter keeps it off the processor longer
// still. So each thread adapts its spin to its own waits: a wait a little longer than the spin widens
// it, a wait of a time slice halves it. With more workers than usable CPUs the spin stays at its least.
// The most covers the waits of a small model's prompt steps on many workers (50 to 150 us): a sleeper
// woken there came back so late that eight workers ran its prompt at two thirds of four's speed.
static constexpr int64_t  k_spin_min_ns   = 2000;
static constexpr int64_t  k_spin_max_ns   = 200000;
static constexpr int64_t  k_spin_start_ns = 10000;
// The clock is read once per this many pauses.
static constexpr uint32_t k_spin_clock_every = 16;

static thread_local int64_t t_spin_ns = k_spin_start_ns;

// A task waiter inside a graph whose spin ran out yields its core for up to this long before it sleeps.
// A sleeper on a loaded machine came back milliseconds after its wake-up and missed dozens of steps; a
// yielding waiter stays runnable (back within a time slice, at once when nothing else waits for the core)
// yet lets whatever waits run, a worker held back beside it too. Spinning on instead measured slower.
static constexpr int64_t k_yield_wait_ns = 2000000;

static thread_local uint64_t t_sleeps    = 0;
static thread_local bool     t_woke_idle = false;

uint64_t zarn_threadpool_thread_sleeps() {
    return t_sleeps;
}

bool zarn_threadpool_thread_woke_idle() {
    return t_woke_idle;
}

static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t zarn_threadpool_now_ns() {
    return now_ns();
}

// CPUs this process may run on.
int zarn_cpu_usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int) n : 1;
}

int zarn_cpu_free_of(int n_cpus, double busy_s, double own_s, double wall_s) {
    if (n_cpus < 1) {
        return 1;
    }
    if (!(wall_s > 0.0)) {
        return n_cpus;
    }
    // the busy ticks run in steps of the clock's 10 ms: a fraction of a CPU either way is noise
    const double others = std::max(0.0, busy_s - own_s) / wall_s;
    const double free   = (double) n_cpus - others;
    return (int) std::clamp<double>(std::floor(free + 0.5), 1.0, (double) n_cpus);
}

// Busy ticks (user, nice, system, irq, softirq, steal) of the CPUs in mask, from /proc/stat; false when
// it cannot be read.
static bool read_busy_ticks(const std::vector<int> & cpus, uint64_t * busy) {
#if defined(__linux__)
    FILE * f = fopen("/proc/stat", "r");
    if (f == nullptr) {
        return false;
    }
    std::vector<bool> in(1024, false);
    for (int c : cpus) {
        if (c >= 0 && c < (int) in.size()) {
            in[(size_t) c] = true;
        }
    }
    char line[512];
    uint64_t sum = 0;
    int found = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        int cpu = -1;
        unsigned long long v[8] = { 0, 0, 0, 0, 0, 0, 0, 0 };
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                   &v[7]) < 9) {
            continue;
        }
        if (cpu >= 0 && cpu < (int) in.size() && in[(size_t) cpu]) {
            // user, nice, system, (idle, iowait), irq, softirq, steal
            sum += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
            found++;
        }
    }
    fclose(f);
    *busy = sum;
    return found > 0;
#else
    ZARN_UNUSED(cpus);
    ZARN_UNUSED(busy);
    return false;
#endif
}

static int64_t process_cpu_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
        return 0;
    }
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// An interval shorter than this holds too few of the system's 10 ms ticks to tell.
static constexpr int64_t k_load_interval_ns = 100000000;

int zarn_threadpool_free_cpus(struct zarn_threadpool * tp) {
    const int n_home = tp->home_cpus.empty() ? tp->n_cpus : (int) tp->home_cpus.size();
    if (tp->home_cpus.empty()) {
        return n_home;
    }
    const int64_t now = now_ns();
    if (tp->load_wall_ns != 0 && now - tp->load_wall_ns < k_load_interval_ns) {
        return tp->free_cpus > 0 ? tp->free_cpus : n_home;
    }
    uint64_t busy = 0;
    if (!read_busy_ticks(tp->home_cpus, &busy)) {
        return n_home;
    }
    const int64_t own = process_cpu_ns();
    if (tp->load_wall_ns != 0 && busy >= tp->load_busy_ticks) {
        static const double tick_s = 1.0 / (double) std::max(1L, sysconf(_SC_CLK_TCK));
        tp->free_cpus = zarn_cpu_free_of(n_home, (double) (busy - tp->load_busy_ticks) * tick_s,
                                         (double) (own - tp->load_own_ns) * 1e-9, (double) (now - tp->load_wall_ns) * 1e-9);
    }
    tp->load_wall_ns    = now;
    tp->load_own_ns     = own;
    tp->load_busy_ticks = busy;
    return tp->free_cpus > 0 ? tp->free_cpus : n_home;
}

// An idle worker's poll: one yield of the core per this many looks.
static constexpr uint64_t k_poll_yield_every = 1024;
// ...and at most this long, whatever the level: far above the gap between two tokens, but a count of
// looks alone stretches on a loaded machine (each yield may wait a time slice), and at the default
// level the workers spun for a third of a second after each graph, beside whatever ran next.
static constexpr int64_t k_poll_max_ns = 10000000;

static constexpr uint32_t k_graph_step  = 0x10000;
static constexpr uint32_t k_thread_mask = 0xFFFF;

// ---------------------------------------------------------------------------------------------
// NUMA: nothing to do on this platform

void zarn_numa_init(enum zarn_numa_strategy numa) {
    ZARN_UNUSED(numa);
}

bool zarn_is_numa(void) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Priority

static bool is_realtime_priority(int prio) {
    return prio >= ZARN_SCHED_PRIO_MEDIUM && prio <= ZARN_SCHED_PRIO_REALTIME;
}

static void apply_priority(int prio) {
    if (prio == ZARN_SCHED_PRIO_NORMAL) {
        return;
    }
    int policy = SCHED_OTHER;
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    switch (prio) {
        case ZARN_SCHED_PRIO_LOW:      policy = SCHED_OTHER; p.sched_priority = 0;  break;
        case ZARN_SCHED_PRIO_MEDIUM:   policy = SCHED_FIFO;  p.sched_priority = 40; break;
        case ZARN_SCHED_PRIO_HIGH:     policy = SCHED_FIFO;  p.sched_priority = 80; break;
        case ZARN_SCHED_PRIO_REALTIME: policy = SCHED_FIFO;  p.sched_priority = 90; break;
        default:                       policy = SCHED_OTHER; p.sched_priority = 0;  break;
    }
    const int err = pthread_setschedparam(pthread_self(), policy, &p);
    if (err != 0) {
        zarn_log_internal(ZARN_LOG_LEVEL_WARN, "warn: failed to set thread priority %d : %s (%d)\n", prio, strerror(err), err);
    }
}

// ---------------------------------------------------------------------------------------------
// CPU masks (recorded only: nothing is pinned)

static void fill_cpumask(bool * local_mask, const bool * global_mask, bool strict, int32_t * iter) {
    if (!strict) {
        memcpy(local_mask, global_mask, ZARN_MAX_N_THREADS);
        return;
    }
    memset(local_mask, 0, ZARN_MAX_N_THREADS);
    const int32_t base = *iter;
    for (int32_t i = 0; i < ZARN_MAX_N_THREADS; i++) {
        const int32_t idx = (base + i) % ZARN_MAX_N_THREADS;
        if (global_mask[idx]) {
            local_mask[idx] = true;
            *iter = idx + 1;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Barrier and chunk counter

// A waiter past its spin sleeps until the pass: unlike yielding, which keeps it runnable beside the
// worker it waits for, sleeping gives that worker (and everyone else on a loaded machine) the core.
static void sleep_until_pass(struct zarn_threadpool * tp, int passes) {
    t_sleeps++;
    tp->barrier_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (tp->barrier_passes.load(std::memory_order_seq_cst) == passes) {
        tp->barrier_passes.wait(passes, std::memory_order_seq_cst);
    }
    tp->barrier_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Spins on the pause hint until done() holds (true) or the thread's spin budget is spent (false).
// start: when the clock was first read, 0 while the wait was too short to read it.
template <typename F>
static bool spin_until(bool crowded, int64_t * start, F && done) {
    const int64_t budget_ns = crowded ? k_spin_min_ns : t_spin_ns;
    *start = 0;
    for (uint32_t spins = 0;; spins++) {
        if (done()) {
            return true;
        }
        cpu_relax();
        if (spins % k_spin_clock_every == k_spin_clock_every - 1) {
            const int64_t t = now_ns();
            if (*start == 0) {
                *start = t;
            } else if (t - *start > budget_ns) {
                return false;
            }
        }
    }
}

// After a wait that outlasted the spin: a wait a little longer widens it, one of a time slice halves it.
static void adapt_spin(bool crowded, int64_t start) {
    if (crowded) {
        return;
    }
    const int64_t waited = now_ns() - start;
    if (waited < 2 * k_spin_max_ns) {
        t_spin_ns = std::min(k_spin_max_ns, waited + waited / 4);
    } else {
        t_spin_ns = std::max(k_spin_min_ns, t_spin_ns / 2);
    }
}

static void barrier(struct zarn_threadpool * tp, bool reset_chunks) {
    const int n = (int) (tp->graph_counter.load(std::memory_order_relaxed) & k_thread_mask);
    if (n == 1) {
        if (reset_chunks) {
            tp->chunk_counter.store(n, std::memory_order_relaxed);
        }
        return;
    }

    const int passes = tp->barrier_passes.load(std::memory_order_relaxed);

    if (tp->barrier_arrivals.fetch_add(1, std::memory_order_seq_cst) == n - 1) {
        // last to arrive: reset before releasing the others
        tp->barrier_arrivals.store(0, std::memory_order_relaxed);
        if (reset_chunks) {
            tp->chunk_counter.store(n, std::memory_order_relaxed);
        }
        tp->barrier_passes.fetch_add(1, std::memory_order_seq_cst);
        // the sleepers' count is read after the release and raised before a sleeper's last look, both
        // sequentially consistent: either the sleeper sees the new pass or it is counted here
        if (tp->barrier_sleepers.load(std::memory_order_seq_cst) > 0) {
            tp->barrier_passes.notify_all();
        }
        return;
    }

    // A wait inside a node is a step's cost as much as a wait between steps: a prompt's products and
    // attention meet at barriers inside their steps, and counting only the waits between steps left the
    // worker choice blind to a worker the system held back there (the others waited at the node's barrier,
    // then shared its chunks and left the step together).
    if (!tp->realtime) {
        const bool crowded = n > tp->n_cpus;
        int64_t    start   = 0;
        if (spin_until(crowded, &start, [&] { return tp->barrier_passes.load(k_spin_order) != passes; })) {
            full_fence();
            if (start != 0) {
                tp->graph_wait_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
            }
            return;
        }
        sleep_until_pass(tp, passes);
        adapt_spin(crowded, start);
        tp->graph_wait_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
        return;
    }
    // a spinning real-time thread can starve the one it waits for: it sleeps at once
    const int64_t t0 = now_ns();
    sleep_until_pass(tp, passes);
    tp->graph_wait_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

void zarn_barrier(struct zarn_threadpool * tp) {
    barrier(tp, false);
}

void zarn_barrier_node(struct zarn_threadpool * tp) {
    barrier(tp, true);
}

// A task waiter past its spin sleeps as a barrier waiter does; only the task completing a step wakes
// sleepers, as every wait is for the end of a step.
static void sleep_until_done(struct zarn_threadpool * tp, int done) {
    t_sleeps++;
    tp->task_sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (int v = tp->task_done.load(std::memory_order_seq_cst); v < done; v = tp->task_done.load(std::memory_order_seq_cst)) {
        tp->task_done.wait(v, std::memory_order_seq_cst);
    }
    tp->task_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

int64_t zarn_tasks_wait(struct zarn_threadpool * tp, int done) {
    if (tp->task_done.load(std::memory_order_acquire) >= done) {
        return 0;
    }
    const int64_t t0 = now_ns();
    if (!tp->realtime) {
        const int  n       = (int) (tp->graph_counter.load(std::memory_order_relaxed) & k_thread_mask);
        const bool crowded = n > tp->n_cpus;
        int64_t    start   = 0;
        bool ok = spin_until(crowded, &start, [&] { return tp->task_done.load(std::memory_order_acquire) >= done; });
        if (!ok && !crowded && !tp->sleep_waits.load(std::memory_order_relaxed)) {
            const int64_t t1 = now_ns();
            while (!(ok = tp->task_done.load(std::memory_order_acquire) >= done) && now_ns() - t1 < k_yield_wait_ns) {
                sched_yield();
            }
        }
        // the spin adapts to the waits that end asleep, as before the yields: those of a time slice halve it
        // (adapting it after waits that end while yielding too, which widens it to a prompt's step, measured
        // within the noise under load)
        if (!ok) {
            sleep_until_done(tp, done);
            adapt_spin(crowded, start);
        }
    } else {
        sleep_until_done(tp, done);
    }
    return now_ns() - t0;
}

int zarn_tasks_take(struct zarn_threadpool * tp, int end) {
    int t = tp->task_next.load(std::memory_order_relaxed);
    while (t < end) {
        if (tp->task_next.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            return t;
        }
    }
    return -1;
}

void zarn_tasks_finish(struct zarn_threadpool * tp, int n, int step_end) {
    // the count is raised before the sleepers are read, both sequentially consistent: either a sleeper
    // sees the step complete or it is counted here
    if (tp->task_done.fetch_add(n, std::memory_order_seq_cst) + n == step_end &&
        tp->task_sleepers.load(std::memory_order_seq_cst) > 0) {
        tp->task_done.notify_all();
    }
}

void zarn_tasks_gang_leave(struct zarn_threadpool * tp, int nth, int step_end) {
    if (tp->gang_left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        tp->gang_left.store(0, std::memory_order_relaxed);
        tp->chunk_counter.store(nth, std::memory_order_relaxed);
        zarn_tasks_finish(tp, nth, step_end);
    }
}

void zarn_threadpool_chunk_set(struct zarn_threadpool * tp, int value) {
    tp->chunk_counter.store(value, std::memory_order_relaxed);
}

// Acquire and release (free on x86, where every read-modify-write is a full barrier): a prompt product's
// workers publish their packed items through the counter and read them after it.
int zarn_threadpool_chunk_add(struct zarn_threadpool * tp, int value) {
    return tp->chunk_counter.fetch_add(value, std::memory_order_acq_rel);
}

int zarn_threadpool_chunk_get(struct zarn_threadpool * tp) {
    return tp->chunk_counter.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Workers

// True when the counter moved since this worker last looked; sets pending for participants.
static bool check_for_graph(struct zarn_worker_state * state) {
    struct zarn_threadpool * tp = state->threadpool;
    const uint32_t counter = tp->graph_counter.load(k_spin_order);
    if (counter == state->last_graph) {
        return false;
    }
    state->pending    = state->ith < (int) (counter & k_thread_mask);
    state->last_graph = counter;
    return true;
}

static void poll_for_graph(struct zarn_worker_state * state) {
    struct zarn_threadpool * tp = state->threadpool;
    const uint64_t allowance = ((uint64_t) tp->poll_level << 17) + 1;
    const int64_t  start     = allowance > k_poll_yield_every ? now_ns() : 0;
    for (uint64_t i = 0; i < allowance; i++) {
        if (tp->stop.load(std::memory_order_relaxed) || tp->pause.load(std::memory_order_relaxed)) {
            return;
        }
        if (check_for_graph(state)) {
            return;
        }
        if (i + 1 < allowance) {
            // mostly pause hints; now and then the core goes to whoever else is waiting for it
            if ((i & (k_poll_yield_every - 1)) == k_poll_yield_every - 1) {
                if (now_ns() - start > k_poll_max_ns) {
                    return;
                }
                sched_yield();
            } else {
                cpu_relax();
            }
        }
    }
}

static void * secondary_thread(void * data) {
    struct zarn_worker_state * state = (struct zarn_worker_state *) data;
    struct zarn_threadpool   * tp    = state->threadpool;

    apply_priority(tp->priority);

    while (true) {
        if (tp->pause.load(std::memory_order_relaxed)) {
            std::unique_lock<std::mutex> lock(tp->lock);
            while (tp->pause.load(std::memory_order_relaxed)) {
                tp->wakeup.wait(lock);
            }
            continue;
        }
        if (tp->stop.load(std::memory_order_relaxed)) {
            break;
        }

        if (!state->pending) {
            poll_for_graph(state);
        }

        if (state->pending) {
            // the counter was read relaxed while spinning: order the graph's setup before the loop
            full_fence();
            state->pending = false;
            t_woke_idle    = false;
            zarn_graph_compute_thread(state);
            continue;
        }

        {
            std::unique_lock<std::mutex> lock(tp->lock);
            while (true) {
                if (state->pending) {
                    break;
                }
                if (tp->stop.load(std::memory_order_relaxed) || tp->pause.load(std::memory_order_relaxed)) {
                    break;
                }
                // a graph for fewer workers is only recorded: waking into a fresh poll for each of
                // them would keep this worker spinning through every graph it has no part in
                if (check_for_graph(state) && state->pending) {
                    break;
                }
                state->sleeping = true;
                tp->worker_wakeup[state->ith].wait(lock);
                state->sleeping = false;
            }
        }
        if (state->pending) {
            state->pending = false;
            t_woke_idle    = true;
            zarn_graph_compute_thread(state);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Creation, kick-off, pause, free

// For a change of stop or pause, which every worker must see wherever it sleeps. Under tp->lock.
static void wake_all(struct zarn_threadpool * tp) {
    tp->wakeup.notify_all();
    for (int i = 1; i < tp->max_threads; i++) {
        tp->worker_wakeup[i].notify_one();
    }
}

static void join_and_destroy(struct zarn_threadpool * tp, int n_started) {
    {
        std::lock_guard<std::mutex> lock(tp->lock);
        tp->stop.store(true, std::memory_order_relaxed);
        tp->pause.store(false, std::memory_order_relaxed);
        wake_all(tp);
    }
    for (int i = 1; i < n_started; i++) {
        const int rc = pthread_join(tp->workers[i].thread, nullptr);
        ZARN_ASSERT(rc == 0);
    }
    const size_t workers_size = sizeof(struct zarn_worker_state) * (size_t) tp->max_threads;
    zarn_aligned_free(tp->workers, workers_size);
    delete tp;
}

struct zarn_threadpool * zarn_threadpool_new_impl(struct zarn_threadpool_params * params,
                                                  struct zarn_cgraph * cgraph, struct zarn_compute_plan * cplan) {
    ZARN_ASSERT(params != nullptr);
    if (params->n_threads < 1 || params->n_threads > ZARN_MAX_N_THREADS) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_threadpool_new: thread count %d outside 1..%d\n",
                          params->n_threads, ZARN_MAX_N_THREADS);
        return nullptr;
    }

    // from the heap, not mapped pages: the record owns heap vectors that leak checkers must see
    struct zarn_threadpool * tp = new (std::nothrow) zarn_threadpool();
    if (tp == nullptr) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_threadpool_new: cannot allocate the pool (%zu bytes)\n",
                          sizeof(struct zarn_threadpool));
        return nullptr;
    }

    tp->cgraph = cgraph;
    if (cplan != nullptr) {
        tp->plan = *cplan;
    }
    tp->cplan = &tp->plan;
    tp->graph_counter.store(0);
    tp->barrier_arrivals.store(0);
    tp->barrier_passes.store(0);
    tp->barrier_sleepers.store(0);
    tp->chunk_counter.store(0);
    tp->task_next.store(0);
    tp->task_done.store(0);
    tp->task_sleepers.store(0);
    tp->gang_left.store(0);
    tp->conv_next.store(0);
    tp->conv_done.store(0);
    for (auto & h : tp->held) {
        h.store(-1);
    }
    tp->graph_left.store(0);
    tp->last_nth.store(0);
    tp->graph_wait_ns.store(0);
    tp->step_ns[0].store(0);
    tp->step_ns[1].store(0);
    tp->chosen_n[0].store(0);
    tp->chosen_n[1].store(0);
    tp->stop.store(false);
    tp->pause.store(params->paused);
    tp->sleep_waits.store(false);
    tp->abort_at.store(-1);
    tp->max_threads = params->n_threads;
    tp->priority    = params->prio;
    tp->realtime    = is_realtime_priority(params->prio);
    tp->n_cpus      = zarn_cpu_usable_cpus();
#if defined(__linux__)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; c++) {
                if (CPU_ISSET(c, &set)) {
                    tp->home_cpus.push_back(c);
                }
            }
        }
    }
#endif
    // idle real-time workers go to sleep at once instead of spinning, and so do the workers of a pool
    // larger than the CPUs it may use, where a spinning idle worker takes the core of a busy thread
    tp->poll_level  = (tp->realtime || params->n_threads > tp->n_cpus) ? 0 : params->poll;
    tp->status      = ZARN_STATUS_SUCCESS;
    // a worker count every graph of the process takes in place of the choice from its work: a bench that
    // compares two processes sets it for both, since each learns its own choice and it moves with the load
    if (const char * env = getenv("ZARN_CPU_FORCE_WORKERS")) {
        tp->forced_n = std::max(0, atoi(env));
    }

    const size_t workers_size = sizeof(struct zarn_worker_state) * (size_t) params->n_threads;
    tp->workers = (struct zarn_worker_state *) zarn_aligned_malloc(workers_size);
    if (tp->workers == nullptr) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_threadpool_new: cannot allocate %d worker records (%zu bytes)\n",
                          params->n_threads, workers_size);
        delete tp;
        return nullptr;
    }
    memset((void *) tp->workers, 0, workers_size);
    tp->worker_wakeup.reset(new (std::nothrow) std::condition_variable[(size_t) params->n_threads]);
    if (!tp->worker_wakeup) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_threadpool_new: cannot allocate %d wake-ups\n", params->n_threads);
        zarn_aligned_free(tp->workers, workers_size);
        delete tp;
        return nullptr;
    }
    for (int i = 0; i < params->n_threads; i++) {
        tp->workers[i].threadpool = tp;
        tp->workers[i].ith        = i;
    }

    int32_t cpumask_iter = 0;
    for (int i = 1; i < params->n_threads; i++) {
        struct zarn_worker_state * w = &tp->workers[i];
        fill_cpumask(w->cpumask, params->cpumask, params->strict_cpu, &cpumask_iter);
        const int rc = pthread_create(&w->thread, nullptr, secondary_thread, w);
        if (rc != 0) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_threadpool_new: cannot start worker thread %d: %s\n",
                              i, strerror(rc));
            join_and_destroy(tp, i);
            return nullptr;
        }
    }
    // worker 0's search does not move the position for anyone after it
    int32_t iter0 = cpumask_iter;
    fill_cpumask(tp->workers[0].cpumask, params->cpumask, params->strict_cpu, &iter0);

    if (!params->paused) {
        apply_priority(tp->priority);
    }
    return tp;
}

void zarn_threadpool_pin(struct zarn_threadpool * tp, bool pin) {
#if defined(__linux__)
    if (tp->pinned == pin || tp->home_cpus.empty()) {
        return;
    }
    const int n_home = (int) tp->home_cpus.size();
    for (int i = 1; i < tp->max_threads; i++) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (pin) {
            CPU_SET(tp->home_cpus[(size_t) (i % n_home)], &set);
        } else {
            for (int c : tp->home_cpus) {
                CPU_SET(c, &set);
            }
        }
        pthread_setaffinity_np(tp->workers[i].thread, sizeof(set), &set);
    }
    tp->pinned = pin;
#else
    ZARN_UNUSED(tp);
    ZARN_UNUSED(pin);
#endif
}

struct zarn_threadpool * zarn_threadpool_new(struct zarn_threadpool_params * params) {
    return zarn_threadpool_new_impl(params, nullptr, nullptr);
}

void zarn_threadpool_free(struct zarn_threadpool * tp) {
    if (tp == nullptr) {
        return;
    }
    join_and_destroy(tp, tp->max_threads);
}

void zarn_threadpool_pause(struct zarn_threadpool * tp) {
    zarn_threadpool_wait_left(tp);
    std::lock_guard<std::mutex> lock(tp->lock);
    if (!tp->pause.load(std::memory_order_relaxed)) {
        tp->pause.store(true, std::memory_order_relaxed);
        wake_all(tp);
    }
}

void zarn_threadpool_resume(struct zarn_threadpool * tp) {
    std::lock_guard<std::mutex> lock(tp->lock);
    if (tp->pause.load(std::memory_order_relaxed)) {
        tp->pause.store(false, std::memory_order_relaxed);
        wake_all(tp);
    }
}

void zarn_threadpool_kickoff(struct zarn_threadpool * tp, int nth) {
    {
        std::lock_guard<std::mutex> lock(tp->lock);
        uint32_t counter = tp->graph_counter.load(std::memory_order_relaxed);
        counter = ((counter & ~k_thread_mask) + k_graph_step) | ((uint32_t) nth & k_thread_mask);
        // the first node finds the chunk counter as the node loop's barriers leave it for the others
        tp->chunk_counter.store(nth, std::memory_order_relaxed);
        tp->task_next.store(0, std::memory_order_relaxed);
        tp->task_done.store(0, std::memory_order_relaxed);
        tp->conv_next.store(0, std::memory_order_relaxed);
        tp->conv_done.store(0, std::memory_order_relaxed);
        tp->graph_wait_ns.store(0, std::memory_order_relaxed);
        tp->graph_left.store(0, std::memory_order_relaxed);
        tp->last_nth.store(nth, std::memory_order_relaxed);
        if (tp->trace != nullptr) {
            tp->trace->workers.resize((size_t) tp->max_threads);
            for (auto & w : tp->trace->workers) {
                w.clear();
            }
            tp->trace->kickoff = now_ns();
        }
        tp->graph_trace = tp->trace;
        tp->graph_counter.store(counter, std::memory_order_release);
        if (tp->pause.load(std::memory_order_relaxed)) {
            apply_priority(tp->priority);
            tp->pause.store(false, std::memory_order_relaxed);
            wake_all(tp);
        }
        // otherwise only the sleeping participants: waking the others (a draft's small graph leaves most of the
        // pool out) would cost the caller a system call each and them a switch in and out
        for (int i = 1; i < nth && i < tp->max_threads; i++) {
            if (tp->workers[i].sleeping) {
                tp->worker_wakeup[i].notify_one();
            }
        }
    }
    zarn_graph_compute_thread(&tp->workers[0]);
}

void zarn_threadpool_wait_left(struct zarn_threadpool * tp) {
    // a worker still in the graph was held back by the system: the core goes to it after a short spin
    for (uint32_t spins = 0; tp->graph_left.load(std::memory_order_acquire) < tp->last_nth.load(std::memory_order_relaxed); spins++) {
        if (spins < 1024) {
            cpu_relax();
        } else {
            sched_yield();
        }
    }
}
