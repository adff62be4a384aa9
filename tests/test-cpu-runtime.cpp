// CPU threadpool, graph planning, the compute loop with its fusion, and the backend, device and registry.
#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include "../zarn/src/zarn-backend-impl.h"
#include "../zarn/src/zarn-impl.h"
#include "../zarn/src/zarn-cpu/threadpool.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ctx_holder {
    zarn_context * ctx;
    explicit ctx_holder(size_t size = 64u << 20, bool no_alloc = false) { ctx = zarn_init({ size, nullptr, no_alloc }); }
    ~ctx_holder() { zarn_free(ctx); }
};

// The memory of a graph's results as the graph allocator plans it in one CPU buffer, as a model's
// graphs are laid out: a result may take memory its sources have left.
struct planned_memory {
    zarn_gallocr_t ga = zarn_gallocr_new(zarn_backend_cpu_buffer_type());
    explicit planned_memory(zarn_cgraph * g) { EXPECT_TRUE(zarn_gallocr_alloc_graph(ga, g)); }
    ~planned_memory() { zarn_gallocr_free(ga); }
};

bool overlap(const zarn_tensor * a, const zarn_tensor * b) {
    const char * pa = (const char *) a->data, * pb = (const char *) b->data;
    return pa < pb + zarn_nbytes(b) && pb < pa + zarn_nbytes(a);
}

struct pool_holder {
    zarn_threadpool * tp;
    explicit pool_holder(zarn_threadpool_params p) { tp = zarn_threadpool_new(&p); }
    explicit pool_holder(int n) : pool_holder(zarn_threadpool_params_default(n)) {}
    ~pool_holder() { zarn_threadpool_free(tp); }
};

zarn_tensor * random_f32(zarn_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1, uint32_t seed = 1) {
    zarn_tensor * t = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, ne0, ne1, ne2, ne3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    float * p = (float *) t->data;
    for (int64_t i = 0; i < zarn_nelements(t); i++) {
        p[i] = d(rng);
    }
    return t;
}

// Random f32 rows (seeded as random_f32, made in ctx) quantized to w's type and set into w, which lives
// in a backend buffer (plain or repacked): all its rows, planes after planes.
void set_random_quantized(zarn_context * ctx, zarn_tensor * w, uint32_t seed) {
    const int64_t rows = w->ne[1] * w->ne[2];
    const zarn_tensor * wf = random_f32(ctx, w->ne[0], rows, 1, 1, seed);
    std::vector<uint8_t> q(zarn_nbytes(w));
    zarn_quantize_chunk(w->type, (const float *) wf->data, q.data(), 0, rows, w->ne[0], nullptr);
    zarn_backend_tensor_set(w, q.data(), 0, q.size());
}

void fill(zarn_tensor * t, float v) {
    float * p = (float *) t->data;
    for (int64_t i = 0; i < zarn_nelements(t); i++) {
        p[i] = v;
    }
}

// A one-node graph: y = a * b over 16 rows of 64.
struct mul_graph {
    ctx_holder    h;
    zarn_tensor * a = random_f32(h.ctx, 64, 16);
    zarn_tensor * b = random_f32(h.ctx, 64, 16, 1, 1, 9);
    zarn_tensor * y = zarn_mul(h.ctx, a, b);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    mul_graph() { zarn_build_forward_expand(g, y); }
};

// Plans and computes on the pool (or on a pool of the computation's own when tp is null).
zarn_status compute(zarn_cgraph * g, int n_threads, zarn_threadpool * tp = nullptr,
                    zarn_abort_callback cb = nullptr, void * cb_data = nullptr, bool use_ref = false) {
    zarn_compute_plan plan = zarn_graph_plan(g, n_threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data           = plan.work_size ? work.data() : nullptr;
    plan.abort_callback      = cb;
    plan.abort_callback_data = cb_data;
    plan.use_ref             = use_ref;
    return zarn_graph_compute(g, &plan);
}

// Computes g and returns the values of the given tensors one after another.
std::vector<float> compute_values(zarn_cgraph * g, int n_threads, zarn_threadpool * tp, const std::vector<zarn_tensor *> & tensors) {
    EXPECT_EQ(compute(g, n_threads, tp), ZARN_STATUS_SUCCESS);
    std::vector<float> all;
    for (zarn_tensor * t : tensors) {
        const float * p = (const float *) t->data;
        all.insert(all.end(), p, p + zarn_nelements(t));
    }
    return all;
}

// outs computed on one worker (all finite), then on 3 and 8 over outputs set to NaN first: the same bits.
void expect_bits_of_one_worker(zarn_cgraph * g, zarn_threadpool * tp, const std::vector<zarn_tensor *> & outs) {
    const std::vector<float> want = compute_values(g, 1, tp, outs);
    for (float v : want) {
        ASSERT_TRUE(std::isfinite(v));
    }
    for (int nth : { 3, 8 }) {
        SCOPED_TRACE(testing::Message() << nth << " threads");
        for (zarn_tensor * t : outs) {
            fill(t, NAN);
        }
        const std::vector<float> got = compute_values(g, nth, tp, outs);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

// a * b, elementwise with b broadcast over rows
void expect_product(const zarn_tensor * out, const zarn_tensor * a, const zarn_tensor * b) {
    const float * pa = (const float *) a->data;
    const float * pb = (const float *) b->data;
    const float * po = (const float *) out->data;
    for (int64_t r = 0; r < zarn_nrows(a); r++) {
        for (int64_t i = 0; i < a->ne[0]; i++) {
            ASSERT_EQ(po[r * a->ne[0] + i], pa[r * a->ne[0] + i] * pb[(r % zarn_nrows(b)) * b->ne[0] + i])
                << "row " << r << " col " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threadpool

TEST(cpu_threadpool, pool_sizes_and_partial_participation) {
    struct { int pool; int plan; const char * why; } cases[] = {
        { 1, 1, "one worker: no thread, barriers return at once" },
        { 8, 3, "fewer workers than the pool: the rest take no part" },
        { 8, 8, "every worker"                                     },
        { 3, 8, "more asked than the pool holds: clamped"          },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_tensor * a = random_f32(h.ctx, 37, 29, 1, 1, 3);
        zarn_tensor * b = random_f32(h.ctx, 37, 1, 1, 1, 4);
        zarn_tensor * y = zarn_mul(h.ctx, a, b);
        zarn_tensor * z = zarn_mul(h.ctx, y, b);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, z);
        pool_holder pool(c.pool);
        ASSERT_NE(pool.tp, nullptr);
        log_capture logs;
        ASSERT_EQ(compute(g, c.plan, pool.tp), ZARN_STATUS_SUCCESS);
        expect_product(y, a, b);
        expect_product(z, y, b);
        if (c.plan > c.pool) {
            EXPECT_NE(logs.text.find("cplan requested more threads (" + std::to_string(c.plan) + ") than available (" +
                                     std::to_string(c.pool) + ")"), std::string::npos) << logs.text;
        }
    }
}

TEST(cpu_threadpool, paused_pool_and_no_polling_still_compute) {
    struct { bool paused; uint32_t poll; const char * why; } cases[] = {
        { true,  50, "created paused: the kick-off resumes it" },
        { false, 0,  "poll level 0: idle workers sleep at once" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        mul_graph m;
        zarn_tensor * a = m.a, * b = m.b, * y = m.y;
        zarn_cgraph * g = m.g;
        zarn_threadpool_params p = zarn_threadpool_params_default(4);
        p.paused = c.paused;
        p.poll   = c.poll;
        pool_holder pool(p);
        for (int rep = 0; rep < 20; rep++) {
            fill(y, 0.0f);
            ASSERT_EQ(compute(g, 4, pool.tp), ZARN_STATUS_SUCCESS);
            expect_product(y, a, b);
        }
        EXPECT_FALSE(pool.tp->pause.load());
        // pausing and resuming between computations keeps the pool usable
        zarn_threadpool_pause(pool.tp);
        EXPECT_TRUE(pool.tp->pause.load());
        zarn_threadpool_resume(pool.tp);
        EXPECT_FALSE(pool.tp->pause.load());
        zarn_threadpool_pause(pool.tp);
        fill(y, 0.0f);
        ASSERT_EQ(compute(g, 4, pool.tp), ZARN_STATUS_SUCCESS);
        expect_product(y, a, b);
    }
}

// CPU time a thread has used, in milliseconds.
double thread_cpu_ms(pthread_t thread) {
    clockid_t clock;
    struct timespec ts = {};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return -1.0;
    }
    return (double) ts.tv_sec * 1e3 + (double) ts.tv_nsec / 1e6;
}

// Woken by the kick-off of a graph they take no part in, idle workers went back to polling, so a pool
// larger than its graphs (a context generating on one thread beside a pool for its prompts) kept them
// spinning through every graph; they record the graph and sleep on.
TEST(cpu_threadpool, idle_workers_sleep_through_graphs_for_fewer_workers) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n_cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    const int n = std::min(4, n_cpus);
    if (n < 2) {
        GTEST_SKIP() << "one usable CPU: a pool of one worker has no idle workers";
    }
    mul_graph m;
    zarn_tensor * a = m.a, * b = m.b, * y = m.y;
    zarn_cgraph * g = m.g;
    pool_holder pool(n);
    ASSERT_EQ(compute(g, n, pool.tp), ZARN_STATUS_SUCCESS); // the workers poll after it
    ASSERT_EQ(compute(g, 1, pool.tp), ZARN_STATUS_SUCCESS); // seen while polling: they go to sleep
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> before;
    for (int i = 1; i < n; i++) {
        before.push_back(thread_cpu_ms(pool.tp->workers[i].thread));
        ASSERT_GE(before.back(), 0.0);
    }
    for (int rep = 0; rep < 20; rep++) {
        fill(y, 0.0f);
        ASSERT_EQ(compute(g, 1, pool.tp), ZARN_STATUS_SUCCESS);
        expect_product(y, a, b);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // a wake-up costs tens of microseconds; a worker polling through the 200 ms uses most of them on an
    // idle machine (on a loaded one its yields give much of them away)
    for (int i = 1; i < n; i++) {
        EXPECT_LT(thread_cpu_ms(pool.tp->workers[i].thread) - before[(size_t) i - 1], 20.0) << "worker " << i;
    }
}

// Sleeping workers are woken only for a graph they take part in: one that is woken looks at the graph
// counter, one left asleep still holds the counter it saw when it went to sleep. Each row then runs a
// graph for more workers, which must wake the sleepers it needs and give the product.
TEST(cpu_threadpool, only_the_workers_a_graph_needs_are_woken) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n_cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    const int n = std::min(4, n_cpus);
    if (n < 3) {
        GTEST_SKIP() << "fewer than three usable CPUs: no graph leaves a sleeping worker out";
    }
    struct { int small; int next; const char * why; } cases[] = {
        { 1, n, "graphs for the caller alone, then for every worker"         },
        { 2, n, "graphs for two workers, then for every worker"              },
        { 1, 2, "graphs for the caller alone, then for one sleeping worker"  },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        mul_graph m;
        zarn_threadpool_params p = zarn_threadpool_params_default(n);
        p.poll = 0; // idle workers go to sleep at once
        pool_holder pool(p);
        ASSERT_NE(pool.tp, nullptr);
        ASSERT_EQ(compute(m.g, n, pool.tp), ZARN_STATUS_SUCCESS);
        // bounded: the workers go to sleep within microseconds of the graph's end. The counters they saw
        // are read under the same lock as their sleep: a sleeping worker does not write them. A graph is
        // done once its tasks are, when a worker woken for it may still be on its way: first every worker
        // of the last graph has left it.
        const auto when_all_asleep = [&](std::vector<uint32_t> & seen) {
            zarn_threadpool_wait_left(pool.tp);
            for (int tries = 0; tries < 2000; tries++) {
                {
                    std::lock_guard<std::mutex> lock(pool.tp->lock);
                    bool asleep = true;
                    for (int i = 1; i < n; i++) {
                        asleep = asleep && pool.tp->workers[i].sleeping;
                    }
                    if (asleep) {
                        seen.clear();
                        for (int i = 0; i < n; i++) {
                            seen.push_back(pool.tp->workers[i].last_graph);
                        }
                        return true;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        };
        std::vector<uint32_t> before, after;
        ASSERT_TRUE(when_all_asleep(before));
        for (int rep = 0; rep < 20; rep++) {
            fill(m.y, 0.0f);
            ASSERT_EQ(compute(m.g, c.small, pool.tp), ZARN_STATUS_SUCCESS);
            expect_product(m.y, m.a, m.b);
        }
        ASSERT_TRUE(when_all_asleep(after));
        for (int i = c.small; i < n; i++) {
            EXPECT_EQ(after[(size_t) i], before[(size_t) i]) << "worker " << i << " was woken";
        }
        fill(m.y, 0.0f);
        ASSERT_EQ(compute(m.g, c.next, pool.tp), ZARN_STATUS_SUCCESS);
        expect_product(m.y, m.a, m.b);
    }
}

// A graph on tasks is done once its last task is: a worker woken for it may come after the caller has
// its results (asleep at the start, or held back by the system). Such a worker leaves before the next
// graph rebuilds the steps it walks, and before a pause could catch it on its way (it would then wait for
// the resume that only the next graph gives, and that graph for it). Bounded in count: a hang fails by
// the test's time-out. A pause between some graphs outlasts any poll: the workers leave their poll on
// its clock and sleep, and the next graph must wake them as it does those that never polled. A trace a
// bench asks for between graphs is the next graph's: a worker late to the one before writes none of it.
TEST(cpu_threadpool, workers_late_for_a_graph_leave_before_the_next_graph_or_a_pause) {
    const struct { uint32_t poll; int gap_ms; bool traced; const char * why; } cases[] = {
        { 0,   0,  false, "idle workers sleep at once: every graph wakes them late"            },
        { 50,  0,  false, "idle workers poll for the next graph"                               },
        { 100, 30, false, "idle workers poll at the highest level until the poll's time is up" },
        { 0,   0,  true,  "every other graph traced, each into a trace of its own"             },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        mul_graph m;
        zarn_threadpool_params p = zarn_threadpool_params_default(4);
        p.poll = c.poll;
        pool_holder pool(p);
        ASSERT_NE(pool.tp, nullptr);
        for (int rep = 0; rep < 300; rep++) {
            SCOPED_TRACE(testing::Message() << "graph " << rep);
            fill(m.y, 0.0f);
            zarn_step_trace trace;
            pool.tp->trace = c.traced && rep % 2 == 1 ? &trace : nullptr;
            ASSERT_EQ(compute(m.g, rep % 3 == 0 ? 2 : 4, pool.tp), ZARN_STATUS_SUCCESS);
            pool.tp->trace = nullptr;
            expect_product(m.y, m.a, m.b);
            if (c.traced && rep % 2 == 1) {
                EXPECT_EQ(trace.workers.size(), 4u);
            }
            if (rep % 5 == 0 && c.gap_ms == 0 && !c.traced) {
                zarn_threadpool_pause(pool.tp); // the next graph resumes the pool
            }
            if (rep % 50 == 0 && c.gap_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            }
        }
    }
}

// The graph part of the counter wraps after 65,536 computations; workers must still see every new graph.
TEST(cpu_threadpool, counter_wrap_on_one_pool) {
    ctx_holder h;
    zarn_tensor * a = random_f32(h.ctx, 8, 8);
    zarn_tensor * b = random_f32(h.ctx, 8, 8, 1, 1, 2);
    zarn_tensor * y = zarn_mul(h.ctx, a, b);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y);
    pool_holder pool(8);
    zarn_compute_plan all = zarn_graph_plan(g, 8, pool.tp);
    ASSERT_EQ(all.n_threads, 8);
    ASSERT_EQ(all.work_size, 0u);
    // Every eighth computation and all of those around the wrap use every worker; the others only
    // worker 0, so the counter moves past the workers too, and the test stays fast on a busy machine.
    zarn_compute_plan one = all;
    one.n_threads = 1;
    const int n = 100000;
    for (int i = 0; i < n; i++) {
        const bool near_wrap = i > 65536 - 64 && i < 65536 + 64;
        zarn_compute_plan * plan = (i % 8 == 0 || near_wrap) ? &all : &one;
        ASSERT_EQ(zarn_graph_compute(g, plan), ZARN_STATUS_SUCCESS) << "computation " << i;
    }
    expect_product(y, a, b);
    EXPECT_EQ(pool.tp->graph_counter.load() >> 16, (uint32_t) (n % 65536));
}

TEST(cpu_threadpool, strict_placement_masks) {
    struct { std::vector<int> cpus; int n; std::vector<int> expect; const char * why; } cases[] = {
        { { 0, 1, 2, 3 }, 4, { 3, 0, 1, 2 }, "workers 1..3 take the first CPUs, worker 0 the next" },
        { { 4, 9 },       4, { 9, 4, 9, 4 }, "fewer CPUs than workers: the search wraps"            },
        { {},             3, { -1, -1, -1 }, "empty mask: every worker's mask stays empty"          },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_threadpool_params p = zarn_threadpool_params_default(c.n);
        p.strict_cpu = true;
        for (int cpu : c.cpus) {
            p.cpumask[cpu] = true;
        }
        pool_holder pool(p);
        ASSERT_NE(pool.tp, nullptr);
        for (int w = 0; w < c.n; w++) {
            int set = -1, count = 0;
            for (int i = 0; i < ZARN_MAX_N_THREADS; i++) {
                if (pool.tp->workers[w].cpumask[i]) {
                    set = i;
                    count++;
                }
            }
            EXPECT_LE(count, 1) << "worker " << w;
            EXPECT_EQ(set, c.expect[w]) << "worker " << w;
        }
    }
    // without strict placement every worker gets the whole mask
    zarn_threadpool_params p = zarn_threadpool_params_default(3);
    p.cpumask[2] = p.cpumask[5] = true;
    pool_holder pool(p);
    for (int w = 0; w < 3; w++) {
        EXPECT_TRUE(pool.tp->workers[w].cpumask[2] && pool.tp->workers[w].cpumask[5]);
    }
}

TEST(cpu_threadpool, pinned_workers_go_back_to_the_whole_mask) {
    cpu_set_t home;
    CPU_ZERO(&home);
    ASSERT_EQ(sched_getaffinity(0, sizeof(home), &home), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &home)) {
            cpus.push_back(c);
        }
    }
    // more workers than CPUs where the machine has few: the CPUs are taken again from the first
    const int n = std::max(3, (int) cpus.size() + 1);
    pool_holder pool(std::min(n, ZARN_MAX_N_THREADS));
    ASSERT_NE(pool.tp, nullptr);
    auto mask_of = [&](int w) {
        cpu_set_t set;
        CPU_ZERO(&set);
        EXPECT_EQ(pthread_getaffinity_np(pool.tp->workers[w].thread, sizeof(set), &set), 0);
        return set;
    };
    for (const bool pin : { true, false, true, false }) {
        SCOPED_TRACE(pin ? "pinned" : "free");
        zarn_threadpool_pin(pool.tp, pin);
        for (int w = 1; w < pool.tp->max_threads; w++) {
            cpu_set_t set = mask_of(w);
            if (pin) {
                EXPECT_EQ(CPU_COUNT(&set), 1) << "worker " << w;
                EXPECT_TRUE(CPU_ISSET(cpus[(size_t) w % cpus.size()], &set)) << "worker " << w;
            } else {
                EXPECT_TRUE(CPU_EQUAL(&set, &home)) << "worker " << w;
            }
        }
    }
}

// A real-time pool must not spin: its workers and barriers sleep. Run in a thread of its own so the
// elevated priority of the calling thread does not outlive the test.
TEST(cpu_threadpool, realtime_priority_never_spins) {
    bool ok = false;
    zarn_status st = ZARN_STATUS_FAILED;
    uint32_t poll = 99;
    std::thread t([&] {
        ctx_holder h;
        zarn_tensor * a = random_f32(h.ctx, 32, 16);
        zarn_tensor * b = random_f32(h.ctx, 32, 1, 1, 1, 5);
        zarn_tensor * y = zarn_mul(h.ctx, a, b);
        zarn_tensor * z = zarn_mul(h.ctx, y, b);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, z);
        zarn_threadpool_params p = zarn_threadpool_params_default(4);
        p.prio = ZARN_SCHED_PRIO_REALTIME;
        pool_holder pool(p);
        if (pool.tp == nullptr) {
            return;
        }
        ok   = pool.tp->realtime;
        poll = pool.tp->poll_level;
        for (int i = 0; i < 50 && (st = compute(g, 4, pool.tp)) == ZARN_STATUS_SUCCESS; i++) {
        }
        expect_product(z, y, b);
        // back to normal before the pool's threads are joined
        sched_param sp{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    });
    t.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(poll, 0u);
    EXPECT_EQ(st, ZARN_STATUS_SUCCESS);
}

TEST(cpu_threadpool, unknown_priority_uses_the_ordinary_policy) {
    zarn_threadpool_params p = zarn_threadpool_params_default(2);
    p.prio = (zarn_sched_priority) 7;
    abort_result r = run_in_child([&] {
        zarn_threadpool * tp = zarn_threadpool_new(&p);
        int policy = -1;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        zarn_threadpool_free(tp);
        if (policy != SCHED_OTHER || sp.sched_priority != 0) {
            abort();
        }
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.err.find("warn: failed to set thread priority"), std::string::npos) << r.err;
}

TEST(cpu_threadpool, bad_thread_count_returns_null) {
    log_capture logs;
    zarn_threadpool_params p = zarn_threadpool_params_default(0);
    EXPECT_EQ(zarn_threadpool_new(&p), nullptr);
    EXPECT_NE(logs.text.find("zarn_threadpool_new: thread count 0"), std::string::npos) << logs.text;
    zarn_threadpool_free(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Planning

TEST(cpu_plan, thread_counts_and_work_sizes) {
    ctx_holder h;
    zarn_tensor * a = random_f32(h.ctx, 16, 4);
    zarn_tensor * b = random_f32(h.ctx, 16, 4);

    zarn_cgraph * g_mul = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g_mul, zarn_mul(h.ctx, a, b));

    zarn_cgraph * g_sub = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g_sub, zarn_sub(h.ctx, zarn_sub(h.ctx, a, b), b));

    // f16 weights: f32 activations are converted into f16 rows in the work buffer
    zarn_tensor * w16 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F16, 4096, 32);
    zarn_tensor * act = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 4096, 8);
    zarn_cgraph * g_mm16 = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g_mm16, zarn_mul_mat(h.ctx, w16, act));

    zarn_tensor * w32 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 4096, 32);
    zarn_cgraph * g_mm32 = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g_mm32, zarn_mul_mat(h.ctx, w32, act));

    zarn_cgraph * g_empty = zarn_new_graph(h.ctx);

    pool_holder pool6(6);

    struct { zarn_cgraph * g; int n; zarn_threadpool * tp; int threads; size_t work; const char * why; } cases[] = {
        { g_mul,   0, nullptr,  4, 0, "no count, no pool: 4"                      },
        { g_mul,   0, pool6.tp, 6, 0, "no count: the pool's size"                 },
        { g_mul,   3, pool6.tp, 3, 0, "the count asked for"                       },
        { g_sub,   8, nullptr,  1, 0, "only single-task nodes: one thread"        },
        { g_mm16,  4, nullptr,  4, 4096u * 8 * 2 + 64 * 4, "activations as f16 rows plus a line per thread" },
        { g_mm32,  4, nullptr,  4, 0, "activations already in the weights' partner type" },
        { g_empty, 4, nullptr,  1, 0, "no nodes"                                  },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const zarn_compute_plan plan = zarn_graph_plan(c.g, c.n, c.tp);
        EXPECT_EQ(plan.n_threads, c.threads);
        EXPECT_EQ(plan.work_size, c.work);
        EXPECT_EQ(plan.work_data, nullptr);
        EXPECT_EQ(plan.threadpool, c.tp);
    }
    EXPECT_EQ(compute(g_empty, 4), ZARN_STATUS_SUCCESS);
}

TEST(cpu_plan, plans_are_kept_while_the_graph_uid_stays) {
    ctx_holder h;
    // f16 weights: the plan's work buffer holds the activation rows as f16, a line per thread beside them
    zarn_tensor * w   = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F16, 4096, 32);
    zarn_tensor * one = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 4096, 1);
    zarn_tensor * two = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 4096, 2);
    zarn_tensor * y   = zarn_mul_mat(h.ctx, w, one);
    zarn_cgraph * g   = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y);
    const size_t row = 4096 * 2;
    // two rows: also widened back to f32 at a stride a line longer than the row, on whole lines
    const size_t two_rows = 2 * row + 64 + 2 * (4096 + 16) * 4;
    struct { uint64_t uid; zarn_tensor * act; int n; size_t work; int kind; const char * why; } cases[] = {
        { 7, one, 4, 1 * row + 64 * 4, 0, "planned for uid 7"                            },
        { 7, two, 4, 1 * row + 64 * 4, 0, "kept for uid 7 though the rows changed"       },
        { 8, two, 4, two_rows + 64 * 4, 1, "planned again for uid 8"                      },
        { 8, two, 3, two_rows + 64 * 3, 1, "planned again for another thread count"       },
        { 0, one, 3, 1 * row + 64 * 3, 0, "a graph without uid is always planned again"  },
        { 0, two, 3, two_rows + 64 * 3, 1, "and again"                                    },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        g->uid = c.uid;
        y->src[1] = c.act;
        EXPECT_EQ(zarn_graph_plan(g, c.n, nullptr).work_size, c.work);
        EXPECT_EQ(zarn_graph_step_kind(g), c.kind);
    }
}

TEST(cpu_plan, workers_for_work_follow_the_work_per_step) {
    // shapes only: nothing is computed
    zarn_context * ctx = zarn_init({ 512 * zarn_tensor_overhead() + 8 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    auto chain = [&](int n_steps, int64_t k, int64_t rows, int64_t cols) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, k, cols);
        for (int i = 0; i < n_steps; i++) {
            zarn_tensor * w = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, k, rows);
            x = rows == k ? zarn_mul_mat(ctx, w, x) : zarn_add(ctx, x, x);
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    zarn_cgraph * small_adds   = chain(100, 16, 4, 4);
    zarn_cgraph * token_layers = chain(40, 512, 512, 1);
    zarn_cgraph * big_tokens   = chain(20, 4096, 4096, 1);
    zarn_cgraph * prompt       = chain(4, 2048, 2048, 512);
    zarn_cgraph * empty        = zarn_new_graph(ctx);
    struct { zarn_cgraph * g; int n; int lo, hi; const char * why; } cases[] = {
        { small_adds,   8, 1, 1, "many steps of little work: one worker"                  },
        { token_layers, 8, 2, 7, "a small model's token: some workers, not all"           },
        { big_tokens,   8, 8, 8, "single rows over 64 MiB weights: every worker"          },
        { prompt,       8, 8, 8, "products of many rows: every worker"                    },
        { prompt,       3, 3, 3, "never more than asked for"                              },
        { empty,        8, 1, 1, "no nodes"                                               },
        { prompt,       1, 1, 1, "one asked for"                                          },
        { prompt,       0, 1, 1, "none asked for: one"                                    },
        { nullptr,      4, 4, 4, "no graph: the count asked for"                          },
    };
    // a machine with fewer CPUs than a row asks for gets one worker per CPU at most
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    const int n_cpus = CPU_COUNT(&saved);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const int n = zarn_graph_n_threads_for_work(c.g, c.n, nullptr);
        EXPECT_GE(n, c.g == nullptr ? c.lo : std::min(c.lo, n_cpus));
        EXPECT_LE(n, c.g == nullptr ? c.hi : std::min(c.hi, n_cpus));
    }
    // held to one CPU, even large products take one worker
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(zarn_graph_n_threads_for_work(prompt, 8, nullptr), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    zarn_free(ctx);
}

// The integer tiles run a product of many rows several times faster than the float road: a small
// model's prompt on them is little work, and more workers than it takes only wait for each other.
TEST(cpu_plan, workers_for_work_reckon_integer_tile_products_at_their_rate) {
    zarn_context * ctx = zarn_init({ 128 * zarn_tensor_overhead() + 4 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    auto chain = [&](zarn_type type) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 128, 128);
        for (int i = 0; i < 20; i++) {
            x = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, type, 128, 128), x);
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    zarn_cgraph * q8 = chain(ZARN_TYPE_Q8_0);
    zarn_cgraph * f32 = chain(ZARN_TYPE_F32);
    if (!zarn_cpu_mul_mat_runs_int_tiles(q8->nodes[0])) {
        zarn_free(ctx);
        GTEST_SKIP() << "no integer tiles run q8_0 products on this processor";
    }
    if (zarn_cpu_usable_cpus() < 6) {
        zarn_free(ctx);
        GTEST_SKIP() << "needs 6 usable CPUs to tell the counts apart, has " << zarn_cpu_usable_cpus();
    }
    const int n_q8  = zarn_graph_n_threads_for_work(q8, 8, nullptr);
    const int n_f32 = zarn_graph_n_threads_for_work(f32, 8, nullptr);
    EXPECT_LT(n_q8, n_f32) << "the same products on the tiles take fewer workers";
    EXPECT_GE(n_q8, 2) << "yet still some";
    EXPECT_LE(n_q8, 4);
    zarn_free(ctx);
}

// The CPUs other work left free over an interval: their busy time (the host's steal included) less this
// process's own, as whole CPUs; workers past them would share a core and hold up every step.
TEST(cpu_plan, free_cpus_are_those_other_work_left) {
    const struct { int n; double busy, own, wall; int want; const char * why; } cases[] = {
        { 15, 6.0,  6.0, 1.0, 15, "all the busy time is this process's: every CPU"                 },
        { 15, 14.0, 6.0, 1.0, 7,  "eight CPUs' time of other work: seven left"                     },
        { 15, 4.0,  2.0, 0.5, 11, "the interval's length divides: four CPUs' worth over half a second" },
        { 15, 6.4,  6.0, 1.0, 15, "less than half a CPU of others is the clock's noise"            },
        { 15, 6.6,  6.0, 1.0, 14, "more than half a CPU is one CPU taken"                          },
        { 15, 5.0,  6.0, 1.0, 15, "own time above the busy ticks (their coarse clock): none taken" },
        { 4,  40.0, 0.0, 1.0, 1,  "others on more CPUs than there are: still one worker"           },
        { 15, 3.0,  0.0, 0.0, 15, "no interval yet: every CPU"                                     },
        { 0,  0.0,  0.0, 1.0, 1,  "no CPUs reported: one"                                          },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_cpu_free_of(c.n, c.busy, c.own, c.wall), c.want);
    }
    // a pool's own count, sampled from the system, stays within its home CPUs
    pool_holder pool(4);
    ASSERT_NE(pool.tp, nullptr);
    const int n_home = pool.tp->home_cpus.empty() ? pool.tp->n_cpus : (int) pool.tp->home_cpus.size();
    for (int r = 0; r < 3; r++) {
        const int got = zarn_threadpool_free_cpus(pool.tp);
        EXPECT_GE(got, 1);
        EXPECT_LE(got, n_home);
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
    }
}

// A token's graph gathers one embedding row from its table and writes one row into each cache: the
// worker choice counts those rows, not the whole table or cache the nodes name, which would make a small
// model's token look like far more work than it is (and take more workers than it gains from).
TEST(cpu_plan, workers_for_work_count_gathered_and_written_rows_only) {
    if (zarn_cpu_usable_cpus() < 8) {
        GTEST_SKIP() << "needs 8 usable CPUs to choose among counts, has " << zarn_cpu_usable_cpus();
    }
    zarn_context * ctx = zarn_init({ 256 * zarn_tensor_overhead() + 8 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    const int64_t d = 512;
    // n_table rows of the table and n_cache cells of the cache; rows_in rows gathered and written
    auto token = [&](int64_t n_table, int64_t n_cache, int64_t rows_in) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * table = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, d, n_table);
        zarn_tensor * ids   = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, rows_in);
        zarn_tensor * x     = zarn_get_rows(ctx, table, ids);
        for (int i = 0; i < 16; i++) {
            x = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, d, d), x);
            zarn_tensor * cache = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, d, n_cache);
            zarn_tensor * cells = zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, rows_in);
            zarn_build_forward_expand(g, zarn_set_rows(ctx, cache, x, cells));
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    const int small = zarn_graph_n_threads_for_work(token(16, 16, 1), 8, nullptr);
    ASSERT_LT(small, 8) << "the fixture leaves room above";
    const struct { int64_t n_table, n_cache, rows_in; bool same; const char * why; } cases[] = {
        { 1 << 20, 16,      1, true,  "one row of a 1 GiB table is one row's work"                 },
        { 16,      1 << 18, 1, true,  "one cell written into large caches is one cell's work"      },
        { 1 << 20, 1 << 18, 1, true,  "both at once"                                              },
        { 16,      16,      64, false, "a prompt's many rows are more work: more workers"         },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const int got = zarn_graph_n_threads_for_work(token(c.n_table, c.n_cache, c.rows_in), 8, nullptr);
        if (c.same) {
            EXPECT_EQ(got, small);
        } else {
            EXPECT_GT(got, small);
        }
    }
    zarn_free(ctx);
}

// The pool's own figure for a step, kept apart for a token's graphs and the others, raises the default in
// the worker choice: dear steps take fewer workers; a figure below the default leaves it.
TEST(cpu_plan, workers_for_work_follow_the_step_cost_the_pool_measured) {
    if (zarn_cpu_usable_cpus() < 2) {
        GTEST_SKIP() << "one usable CPU: every count is one worker";
    }
    zarn_context * ctx = zarn_init({ 256 * zarn_tensor_overhead() + 4 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    auto chain = [&](int64_t rows) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, rows);
        for (int i = 0; i < 40; i++) {
            x = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, 512), x);
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    zarn_cgraph * token  = chain(1);
    zarn_cgraph * prompt = chain(4);
    pool_holder pool(8);
    ASSERT_NE(pool.tp, nullptr);
    // the counts here are the work's; what other processes keep busy is no part of them
    pool.tp->sched_options.ignore_load = true;
    const int n = 8;
    const int token_default  = zarn_graph_n_threads_for_work(token, n, nullptr);
    const int prompt_default = zarn_graph_n_threads_for_work(prompt, n, nullptr);
    const int most = std::min(n, zarn_cpu_usable_cpus());
    ASSERT_GT(token_default, 1) << "the default leaves room below";
    ASSERT_GT(prompt_default, 1) << "the default leaves room below";
    enum class want { same, fewer };
    const struct { int64_t token_ns, other_ns; zarn_cgraph * g; want w; const char * why; } cases[] = {
        { 0,     0,     token,  want::same,  "nothing measured: the default"                       },
        { 50000, 0,     token,  want::fewer, "a token's steps far dearer than the default: fewer workers" },
        { 200,   0,     token,  want::same,  "cheaper than the default: the default, as waits miss costs" },
        { 0,     50000, token,  want::same,  "dear steps of other graphs leave a token's choice"         },
        { 50000, 0,     prompt, want::same,  "dear token steps leave a prompt's choice"                  },
        { 0,     50000, prompt, want::fewer, "dear steps of its own kind: fewer workers"                 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        pool.tp->step_ns[0].store(c.token_ns);
        pool.tp->step_ns[1].store(c.other_ns);
        pool.tp->chosen_n[0].store(0);
        pool.tp->chosen_n[1].store(0);
        const int base = c.g == token ? token_default : prompt_default;
        const int got  = zarn_graph_n_threads_for_work(c.g, n, pool.tp);
        switch (c.w) {
            case want::same:  EXPECT_EQ(got, base); break;
            case want::fewer: EXPECT_LT(got, base); break;
        }
        EXPECT_GE(got, 1);
        EXPECT_LE(got, most);
    }
    zarn_free(ctx);
}

// A pool keeps the count it chose last for a kind of graph while that costs little more than the best, as
// its measured step cost moves from graph to graph; a count far from the best, or past the CPUs or the
// count asked for, gives way.
TEST(cpu_plan, pool_keeps_its_last_worker_count_near_the_best) {
    if (zarn_cpu_usable_cpus() < 8) {
        GTEST_SKIP() << "needs 8 usable CPUs to choose among counts, has " << zarn_cpu_usable_cpus();
    }
    zarn_context * ctx = zarn_init({ 128 * zarn_tensor_overhead() + 2 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    zarn_cgraph * g = zarn_new_graph(ctx);
    zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, 1);
    for (int i = 0; i < 40; i++) {
        x = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, 512), x);
    }
    zarn_build_forward_expand(g, x);
    pool_holder pool(8);
    ASSERT_NE(pool.tp, nullptr);
    // the counts here are the work's; what other processes keep busy is no part of them
    pool.tp->sched_options.ignore_load = true;
    const int best = zarn_graph_n_threads_for_work(g, 8, nullptr);
    ASSERT_GE(best, 3);
    ASSERT_LT(best, 8);
    const struct { int last, n_threads, want; const char * why; } cases[] = {
        { 0,        8, best,     "nothing chosen yet: the best"                  },
        { best - 1, 8, best - 1, "one below the best costs a few percent: kept"  },
        { best + 1, 8, best + 1, "one above the best costs a few percent: kept"  },
        { 1,        8, best,     "one worker for many steps of work: gives way"  },
        { best + 1, best, best,  "more than asked for: gives way"               },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        pool.tp->chosen_n[0].store(c.last);
        EXPECT_EQ(zarn_graph_n_threads_for_work(g, c.n_threads, pool.tp), c.want);
        EXPECT_EQ(pool.tp->chosen_n[0].load(), c.want) << "the choice is what the pool keeps next";
    }
    // a count named in the environment when a pool is made holds for its every graph, up to the count
    // asked for: a bench comparing two processes gives both the same
    setenv("ZARN_CPU_FORCE_WORKERS", "2", 1);
    pool_holder forced(8);
    unsetenv("ZARN_CPU_FORCE_WORKERS");
    ASSERT_NE(forced.tp, nullptr);
    EXPECT_EQ(zarn_graph_n_threads_for_work(g, 8, forced.tp), 2);
    EXPECT_EQ(zarn_graph_n_threads_for_work(g, 1, forced.tp), 1);
    EXPECT_EQ(zarn_graph_n_threads_for_work(g, 8, pool.tp), best) << "a pool made without it still chooses";
    zarn_free(ctx);
}

// The step cost a graph learns from and uses is that of its kind: a token's graph, with one row per
// matrix however many heads or chosen experts, or a prompt's.
TEST(cpu_plan, graphs_are_told_apart_by_their_rows_per_matrix) {
    zarn_context * ctx = zarn_init({ 64 * zarn_tensor_overhead() + 8 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    auto product = [&](int64_t rows, int64_t heads) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * w = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, 32, heads);
        zarn_build_forward_expand(g, zarn_mul_mat(ctx, w, zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, rows, heads)));
        return g;
    };
    auto routed = [&](int64_t tokens) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * experts = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, 32, 4);
        zarn_tensor * ids     = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, 2, tokens);
        zarn_tensor * x       = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 64, 2, tokens);
        zarn_build_forward_expand(g, zarn_mul_mat_id(ctx, experts, x, ids));
        return g;
    };
    const struct { zarn_cgraph * g; int kind; const char * why; } cases[] = {
        { product(1, 1), 0, "one row"                                  },
        { product(1, 8), 0, "one row per head"                         },
        { product(5, 1), 1, "five tokens"                              },
        { product(5, 8), 1, "five tokens per head"                     },
        { routed(1),     0, "one token through two chosen experts"     },
        { routed(3),     1, "three tokens through their chosen experts" },
        { zarn_new_graph(ctx), 0, "no product at all"                  },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_graph_step_kind(c.g), c.kind);
    }
    zarn_free(ctx);
}

// A graph computed on several workers leaves its step cost in the pool under its own kind; one computed on
// one worker, which never waits for another, leaves nothing.
TEST(cpu_plan, computed_graphs_leave_their_step_cost_in_the_pool) {
    const struct { int64_t rows; int nth; int kind; bool recorded; const char * why; } cases[] = {
        { 1, 4, 0, true,  "a token's products on four workers"   },
        { 8, 4, 1, true,  "products of eight rows on four workers" },
        { 1, 1, 0, false, "one worker: no step cost to learn"    },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h(16u << 20);
        zarn_tensor * x = random_f32(h.ctx, 128, c.rows);
        for (int i = 0; i < 6; i++) {
            x = zarn_mul_mat(h.ctx, random_f32(h.ctx, 128, 128, 1, 1, 10 + i), x);
        }
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, x);
        ASSERT_EQ(zarn_graph_step_kind(g), c.kind);
        pool_holder pool(4);
        ASSERT_NE(pool.tp, nullptr);
        ASSERT_EQ(compute(g, c.nth, pool.tp), ZARN_STATUS_SUCCESS);
        EXPECT_EQ(pool.tp->step_ns[c.kind].load() > 0, c.recorded);
        EXPECT_EQ(pool.tp->step_ns[1 - c.kind].load(), 0) << "the other kind stays unmeasured";
    }
}

// A busy machine's step cost that left a kind of graph to one worker eases back after graphs computed so,
// until the choice takes several workers again and measures anew; a cheap one is left as it is.
TEST(cpu_plan, a_dear_step_cost_eases_back_on_one_worker) {
    ctx_holder h(16u << 20);
    zarn_tensor * x = random_f32(h.ctx, 128, 1);
    for (int i = 0; i < 6; i++) {
        x = zarn_mul_mat(h.ctx, random_f32(h.ctx, 128, 128, 1, 1, 20 + i), x);
    }
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, x);
    pool_holder pool(4);
    ASSERT_NE(pool.tp, nullptr);
    const struct { int64_t start; bool eases; const char * why; } cases[] = {
        { 50000, true,  "a busy machine's cost eases towards the default" },
        { 500,   false, "a cost below the default is kept"               },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        pool.tp->step_ns[0].store(c.start);
        int64_t last = c.start;
        for (int r = 0; r < 40; r++) {
            ASSERT_EQ(compute(g, 1, pool.tp), ZARN_STATUS_SUCCESS);
            const int64_t now = pool.tp->step_ns[0].load();
            ASSERT_LE(now, last) << "never rises on one worker";
            last = now;
        }
        if (c.eases) {
            EXPECT_LT(last, c.start / 10);
            EXPECT_GE(last, 2000) << "not below the default";
        } else {
            EXPECT_EQ(last, c.start);
        }
    }
}

// The choice reckons with the steps the graph runs in, not with its nodes: products that read one row
// (a layer's query, key and value) share a step, products that read each other's results do not. The
// same nodes and weights in a chain take more steps, hence fewer workers.
TEST(cpu_plan, workers_for_work_count_the_steps_of_the_schedule) {
    if (zarn_cpu_usable_cpus() < 8) {
        GTEST_SKIP() << "needs 8 usable CPUs to tell the counts apart, has " << zarn_cpu_usable_cpus();
    }
    // shapes only: nothing is computed
    zarn_context * ctx = zarn_init({ 1024 * zarn_tensor_overhead() + 4 * zarn_graph_overhead(), nullptr, true });
    ASSERT_NE(ctx, nullptr);
    // per layer three products and two sums: of x each (siblings) or each of the last (a chain)
    auto layers = [&](bool siblings) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, 1);
        for (int il = 0; il < 12; il++) {
            zarn_tensor * p[3];
            for (int w = 0; w < 3; w++) {
                p[w] = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 512, 512), siblings || w == 0 ? x : p[w - 1]);
            }
            x = zarn_add(ctx, zarn_add(ctx, p[0], p[1]), p[2]);
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    zarn_cgraph * sib   = layers(true);
    zarn_cgraph * chain = layers(false);
    ASSERT_EQ(sib->n_nodes, chain->n_nodes);
    auto n_steps = [](zarn_cgraph * g) {
        zarn_compute_plan plan = zarn_graph_plan(g, 16, nullptr);
        zarn_sched sched;
        zarn_sched_build(&sched, g, &plan, 16);
        return sched.n_steps();
    };
    ASSERT_LT(n_steps(sib), n_steps(chain));
    EXPECT_GT(zarn_graph_n_threads_for_work(sib, 16, nullptr), zarn_graph_n_threads_for_work(chain, 16, nullptr));
    zarn_free(ctx);
}

// A token's products with an adapter's terms, W x + B (s * A x) built as a model builds them: the
// terms' nodes run inside the products' steps, so they add work and never take workers away.
TEST(cpu_plan, adapter_terms_on_a_token_add_no_steps_to_the_worker_count) {
    if (zarn_cpu_usable_cpus() < 2) {
        GTEST_SKIP() << "one usable CPU: every count is one worker";
    }
    // placed in memory: the steps are those of the schedule, whose fusions look at where results lie
    zarn_context * ctx = zarn_init({ (size_t) 160 << 20, nullptr, false });
    ASSERT_NE(ctx, nullptr);
    // layers of three products over one row, as query, key and value; the next layer reads their sum
    auto layers = [&](int n_layers, bool adapted, bool scaled) {
        zarn_cgraph * g = zarn_new_graph(ctx);
        const int64_t k = 512, rank = 16;
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, k, 1);
        for (int il = 0; il < n_layers; il++) {
            zarn_tensor * mids[3] = { nullptr, nullptr, nullptr };
            for (int w = 0; w < 3 && adapted; w++) {
                mids[w] = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, k, rank), x);
                mids[w] = scaled ? zarn_scale(ctx, mids[w], 0.5f) : mids[w];
                zarn_build_forward_expand(g, mids[w]);
            }
            zarn_tensor * sum = nullptr;
            for (int w = 0; w < 3; w++) {
                zarn_tensor * p = zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, k, k), x);
                zarn_build_forward_expand(g, p);
                if (adapted) {
                    p = zarn_add(ctx, p, zarn_mul_mat(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, rank, k), mids[w]));
                    zarn_build_forward_expand(g, p);
                }
                sum = sum == nullptr ? p : zarn_add(ctx, sum, p);
            }
            x = sum;
        }
        zarn_build_forward_expand(g, x);
        return g;
    };
    const struct { bool scaled; const char * why; } cases[] = {
        { true, "scaled middle products" },
        { false, "scale 1: the middle products are the terms' m" },
    };
    const int n_plain = zarn_graph_n_threads_for_work(layers(12, false, false), 16, nullptr);
    ASSERT_GT(n_plain, 1);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_GE(zarn_graph_n_threads_for_work(layers(12, true, c.scaled), 16, nullptr), n_plain);
    }
    zarn_free(ctx);
}

TEST(cpu_plan, quantized_weights_convert_activations_to_the_partner_type) {
    if (zarn_get_type_traits_cpu(ZARN_TYPE_Q4_0)->vec_dot == nullptr) {
        GTEST_SKIP() << "no q4_0 kernel in this build";
    }
    ctx_holder h;
    zarn_tensor * w   = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_Q4_0, 4096, 32);
    zarn_tensor * act = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 4096, 8);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, zarn_mul_mat(h.ctx, w, act));
    // 32,768 values as q8_0 blocks of 34 bytes, plus a cache line per thread
    EXPECT_EQ(zarn_graph_plan(g, 4, nullptr).work_size, 34816u + 64 * 4);
}

TEST(cpu_plan, refused_plans_and_operations_stop_with_their_message) {
    ctx_holder h;
    zarn_tensor * w16 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F16, 64, 4);
    zarn_tensor * act = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 64, 2);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, zarn_mul_mat(h.ctx, w16, act));

    abort_result r = run_in_child([&] {
        zarn_compute_plan plan = zarn_graph_plan(g, 2, nullptr);
        zarn_graph_compute(g, &plan); // work needed, none given
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/zarn-cpu:#: ZARN_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL) failed");

    zarn_tensor * u = zarn_abs(h.ctx, act);
    zarn_cgraph * gu = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(gu, u);
    u->op_params[0] = 22; // past the last unary sub-operation
    r = run_in_child([&] { zarn_graph_plan(gu, 2, nullptr); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/zarn-cpu:#: fatal error");
}

// ---------------------------------------------------------------------------------------------
// Compute loop

struct abort_counter {
    int calls    = 0;
    int abort_at = -1; // answer true on this call (0-based)
};

bool count_and_maybe_abort(void * data) {
    auto * c = (abort_counter *) data;
    return c->calls++ == c->abort_at;
}

TEST(cpu_compute, abort_after_the_first_node) {
    ctx_holder h;
    zarn_tensor * a = random_f32(h.ctx, 16, 8);
    zarn_tensor * b = random_f32(h.ctx, 16, 8, 1, 1, 4);
    zarn_tensor * n0 = zarn_mul(h.ctx, a, b);
    zarn_tensor * n1 = zarn_mul(h.ctx, n0, b);
    zarn_tensor * n2 = zarn_mul(h.ctx, n1, b);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, n2);
    ASSERT_EQ(zarn_graph_n_nodes(g), 3);
    for (int nth : { 1, 4 }) {
        SCOPED_TRACE(testing::Message() << nth << " threads");
        fill(n0, 7.0f); fill(n1, 7.0f); fill(n2, 7.0f);
        abort_counter c;
        c.abort_at = 0;
        EXPECT_EQ(compute(g, nth, nullptr, count_and_maybe_abort, &c), ZARN_STATUS_ABORTED);
        EXPECT_EQ(c.calls, 1);
        expect_product(n0, a, b);
        EXPECT_EQ(((float *) n1->data)[0], 7.0f) << "node 1 not computed";
        EXPECT_EQ(((float *) n2->data)[0], 7.0f) << "node 2 not computed";
    }
    // a later computation on the same pool starts afresh
    pool_holder pool(4);
    abort_counter c;
    c.abort_at = 1;
    EXPECT_EQ(compute(g, 4, pool.tp, count_and_maybe_abort, &c), ZARN_STATUS_ABORTED);
    abort_counter none;
    EXPECT_EQ(compute(g, 4, pool.tp, count_and_maybe_abort, &none), ZARN_STATUS_SUCCESS);
    EXPECT_EQ(none.calls, 3);
    expect_product(n2, n1, b);
}

TEST(cpu_compute, nodes_without_the_compute_flag_are_skipped) {
    ctx_holder h;
    zarn_tensor * a = random_f32(h.ctx, 16, 8);
    zarn_tensor * b = random_f32(h.ctx, 16, 8, 1, 1, 4);
    zarn_tensor * n0 = zarn_mul(h.ctx, a, b);
    zarn_tensor * n1 = zarn_mul(h.ctx, n0, b);
    zarn_tensor * n2 = zarn_mul(h.ctx, n1, b);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, n2);
    n1->flags &= ~ZARN_TENSOR_FLAG_COMPUTE;
    fill(n1, 1.0f);
    abort_counter c;
    EXPECT_EQ(compute(g, 3, nullptr, count_and_maybe_abort, &c), ZARN_STATUS_SUCCESS);
    EXPECT_EQ(c.calls, 2) << "the abort callback is not asked after a skipped node";
    EXPECT_EQ(((float *) n1->data)[5], 1.0f);
    expect_product(n2, n1, b);
}

// A single-row product takes its chunks from the counter as the node loop's barrier leaves it, without
// a barrier of its own: after a product that drew the counter far past the worker count, every row of
// the next one is still computed, once, at every thread count (f16 weights convert the row, f32 not).
TEST(cpu_compute, single_row_product_after_a_product_takes_every_chunk) {
    for (zarn_type wt : { ZARN_TYPE_F16, ZARN_TYPE_F32 }) {
        ctx_holder h;
        zarn_tensor * w  = zarn_new_tensor_2d(h.ctx, wt, 64, 1024);
        zarn_tensor * wf = random_f32(h.ctx, 64, 1024, 1, 1, 3);
        if (wt == ZARN_TYPE_F16) {
            zarn_fp32_to_fp16_row((const float *) wf->data, (zarn_fp16_t *) w->data, zarn_nelements(wf));
        } else {
            memcpy(w->data, wf->data, zarn_nbytes(wf));
        }
        zarn_tensor * xs = random_f32(h.ctx, 64, 8, 1, 1, 5);
        zarn_tensor * x  = random_f32(h.ctx, 64, 1, 1, 1, 6);
        zarn_tensor * p1 = zarn_mul_mat(h.ctx, w, xs);
        zarn_tensor * p2 = zarn_mul_mat(h.ctx, w, x);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, p1);
        zarn_build_forward_expand(g, p2);
        std::vector<float> want;
        pool_holder pool(8);
        for (int nth : { 1, 2, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(wt) << ", " << nth << " threads");
            fill(p2, NAN);
            ASSERT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            const float * got = (const float *) p2->data;
            if (want.empty()) {
                want.assign(got, got + 1024);
                continue;
            }
            for (int64_t r = 0; r < 1024; r++) {
                ASSERT_EQ(std::memcmp(&got[r], &want[(size_t) r], sizeof(float)), 0) << "row " << r << ": " << got[r];
            }
        }
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// RMS_NORM with its only consumer, a MUL, runs as one fused pass that never writes the norm's result.
TEST(cpu_compute, rms_norm_mul_fusion) {
    struct { bool second_consumer; bool use_ref; bool weight_first; int64_t w_ne1, w_ne2; bool fused; const char * why; } cases[] = {
        { false, false, false, 1, 1, true,  "one weight row for every row"         },
        { false, false, true,  6, 3, true,  "weight as the first operand"          },
        { false, false, false, 6, 1, true,  "weight rows broadcast over planes"    },
        { true,  false, false, 1, 1, false, "the norm has a second consumer"       },
        { false, true,  false, 1, 1, false, "reference kernels asked for"          },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_tensor * x = random_f32(h.ctx, 48, 6, 3, 1, 21);
        zarn_tensor * w = random_f32(h.ctx, 48, c.w_ne1, c.w_ne2, 1, 22);
        const int64_t w_rows = c.w_ne1 * c.w_ne2;
        zarn_tensor * norm = zarn_rms_norm(h.ctx, x, 1e-5f);
        zarn_tensor * out = c.weight_first ? zarn_mul(h.ctx, w, norm) : zarn_mul(h.ctx, norm, w);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, out);
        zarn_tensor * extra = nullptr;
        if (c.second_consumer) {
            extra = zarn_scale(h.ctx, norm, 2.0f);
            zarn_build_forward_expand(g, extra);
        }
        fill(norm, 123.0f);
        // only the nodes this build computes: leave a SCALE node out of the loop's reach
        if (extra != nullptr) {
            extra->flags &= ~ZARN_TENSOR_FLAG_COMPUTE;
        }
        ASSERT_EQ(compute(g, 4, nullptr, nullptr, nullptr, c.use_ref), ZARN_STATUS_SUCCESS);

        const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                               std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
        const bool fused = c.fused && fusion_on;
        EXPECT_EQ(((float *) norm->data)[0] == 123.0f, fused);

        // reference: the unfused order of operations, row by row
        const float * px = (const float *) x->data;
        const float * pw = (const float *) w->data;
        const float * po = (const float *) out->data;
        for (int64_t r = 0; r < zarn_nrows(x); r++) {
            double sum = 0.0;
            for (int64_t i = 0; i < 48; i++) {
                sum += (double) (px[r * 48 + i] * px[r * 48 + i]);
            }
            const float scale = 1.0f / sqrtf(1e-5f + (float) (sum / 48));
            for (int64_t i = 0; i < 48; i++) {
                const float want = (px[r * 48 + i] * scale) * pw[(r % w_rows) * 48 + i];
                ASSERT_EQ(po[r * 48 + i], want) << "row " << r << " col " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Steps: nodes computed between the same two barriers

// The schedule the node loop follows on nth workers.
zarn_sched schedule_of(zarn_cgraph * g, int nth) {
    zarn_compute_plan plan = zarn_graph_plan(g, nth, nullptr);
    zarn_sched sched;
    zarn_sched_build(&sched, g, &plan, nth);
    return sched;
}

// Index of the step that computes node (as an item, a fused pair's MUL, a row product, or folded into a
// recurrence), or -1.
int step_of(const zarn_sched & sched, zarn_cgraph * g, const zarn_tensor * node) {
    for (int s = 0; s < sched.n_steps(); s++) {
        for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
            const zarn_sched_item & item = sched.items[(size_t) it];
            if (item.kind == ZARN_SCHED_ROWS) {
                for (int r = 0; r < item.n; r++) {
                    if (sched.products[(size_t) (item.node + r)].node == node) {
                        return s;
                    }
                }
            } else if (item.kind == ZARN_SCHED_ROW_BLOCKS) {
                // a chain taken block of rows by block of rows
                for (int k = item.node; k <= item.n; k++) {
                    if (zarn_graph_node(g, k) == node) {
                        return s;
                    }
                }
            } else if (zarn_graph_node(g, item.node) == node ||
                       (item.kind == ZARN_SCHED_FUSED && zarn_graph_node(g, item.node + 1) == node) ||
                       (item.kind == ZARN_SCHED_EXPERTS && zarn_graph_node(g, item.n) == node)) {
                return s;
            } else if (item.kind == ZARN_SCHED_WKV7_FOLD) {
                // the nodes folded into a recurrence
                const int * f = &sched.fold_nodes[(size_t) item.n];
                for (int m = 0; m < f[0]; m++) {
                    if (zarn_graph_node(g, f[2 + 4 * m]) == node) {
                        return s;
                    }
                }
            }
        }
    }
    return -1;
}

zarn_tensor * positions(zarn_context * ctx, int n) {
    zarn_tensor * pos = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n);
    for (int i = 0; i < n; i++) {
        ((int32_t *) pos->data)[i] = 3 + i;
    }
    return pos;
}

// Which nodes share a step: those that touch nothing the others write, and a chain of single rows,
// which worker 0 computes alone. Each case names two nodes built in graph order.
TEST(cpu_sched, nodes_share_a_step_only_when_nothing_they_touch_is_written_in_it) {
    struct sched_case {
        const char * why;
        bool         same_step;
        std::function<std::pair<zarn_tensor *, zarn_tensor *>(zarn_context *)> build;
    };
    const sched_case cases[] = {
        { "independent rows", true, [](zarn_context * c) {
              return std::make_pair(zarn_mul(c, random_f32(c, 64, 8), random_f32(c, 64, 8, 1, 1, 2)),
                                    zarn_add(c, random_f32(c, 64, 8, 1, 1, 3), random_f32(c, 64, 8, 1, 1, 4)));
          } },
        { "reads the rows other workers wrote", false, [](zarn_context * c) {
              zarn_tensor * a = zarn_mul(c, random_f32(c, 64, 256), random_f32(c, 64, 256, 1, 1, 2));
              return std::make_pair(a, zarn_add(c, a, random_f32(c, 64, 256, 1, 1, 3)));
          } },
        { "a chain over many rows, a block for every worker: its parts take blocks of rows through it", true,
          [](zarn_context * c) {
              zarn_tensor * a = zarn_mul(c, random_f32(c, 64, 4096), random_f32(c, 64, 1, 1, 1, 2));
              return std::make_pair(a, zarn_add(c, zarn_sigmoid(c, a), random_f32(c, 64, 4096, 1, 1, 3)));
          } },
        { "a few short rows (one token's heads) on worker 0 read each other", true, [](zarn_context * c) {
              zarn_tensor * a = zarn_mul(c, random_f32(c, 64, 8), random_f32(c, 64, 8, 1, 1, 2));
              return std::make_pair(a, zarn_sum_rows(c, zarn_l2_norm(c, zarn_norm(c, a, 1e-5f), 1e-12f)));
          } },
        { "a token's norm, its scale and the copy of its row on worker 0", true, [](zarn_context * c) {
              zarn_tensor * a = zarn_mul(c, zarn_norm(c, random_f32(c, 4096, 1), 1e-5f), random_f32(c, 4096, 1, 1, 1, 2));
              return std::make_pair(a, zarn_cpy(c, a, zarn_view_1d(c, random_f32(c, 4096, 4, 1, 1, 3), 4096, 4096 * sizeof(float))));
          } },
        { "overwrites what an earlier node still reads", false, [](zarn_context * c) {
              zarn_tensor * x = random_f32(c, 64, 256);
              zarn_tensor * a = zarn_mul(c, x, random_f32(c, 64, 256, 1, 1, 2));
              return std::make_pair(a, zarn_add_inplace(c, x, random_f32(c, 64, 256, 1, 1, 3)));
          } },
        { "a chain of single rows on worker 0", true, [](zarn_context * c) {
              zarn_tensor * a = zarn_add(c, random_f32(c, 256, 1), random_f32(c, 256, 1, 1, 1, 2));
              return std::make_pair(a, zarn_mul(c, zarn_rms_norm(c, a, 1e-5f), random_f32(c, 256, 1, 1, 1, 3)));
          } },
        { "a single row read by a product all workers compute", false, [](zarn_context * c) {
              zarn_tensor * a = zarn_add(c, random_f32(c, 64, 1), random_f32(c, 64, 1, 1, 1, 2));
              return std::make_pair(a, zarn_mul_mat(c, random_f32(c, 64, 32, 1, 1, 3), a));
          } },
        { "sibling products of one row", true, [](zarn_context * c) {
              zarn_tensor * x = random_f32(c, 64, 1);
              return std::make_pair(zarn_mul_mat(c, random_f32(c, 64, 32, 1, 1, 2), x),
                                    zarn_mul_mat(c, random_f32(c, 64, 16, 1, 1, 3), x));
          } },
        { "products of several rows keep their barriers", false, [](zarn_context * c) {
              zarn_tensor * x = random_f32(c, 64, 2);
              return std::make_pair(zarn_mul_mat(c, random_f32(c, 64, 32, 1, 1, 2), x),
                                    zarn_mul_mat(c, random_f32(c, 64, 16, 1, 1, 3), x));
          } },
        { "the key rotation of one token and its cache write on worker 0", true, [](zarn_context * c) {
              zarn_tensor * k = zarn_rope(c, random_f32(c, 64, 2, 1), positions(c, 1), 64, 0);
              zarn_tensor * idx = zarn_new_tensor_1d(c, ZARN_TYPE_I64, 1);
              ((int64_t *) idx->data)[0] = 3;
              return std::make_pair(k, zarn_set_rows(c, random_f32(c, 128, 8, 1, 1, 2), zarn_reshape_2d(c, k, 128, 1), idx));
          } },
        { "the rotation of several tokens is split: its cache write waits", false, [](zarn_context * c) {
              zarn_tensor * k = zarn_rope(c, random_f32(c, 64, 2, 4), positions(c, 4), 64, 0);
              zarn_tensor * idx = zarn_new_tensor_1d(c, ZARN_TYPE_I64, 4);
              for (int i = 0; i < 4; i++) {
                  ((int64_t *) idx->data)[i] = i;
              }
              return std::make_pair(k, zarn_set_rows(c, random_f32(c, 128, 8, 1, 1, 2), zarn_reshape_2d(c, k, 128, 4), idx));
          } },
        { "rotations of one row length share their work slices", true, [](zarn_context * c) {
              zarn_tensor * pos = positions(c, 1);
              return std::make_pair(zarn_rope(c, random_f32(c, 64, 4, 1), pos, 64, 0),
                                    zarn_rope(c, random_f32(c, 64, 2, 1, 1, 2), pos, 64, 0));
          } },
        { "rotations of two row lengths would overlap theirs", false, [](zarn_context * c) {
              zarn_tensor * pos = positions(c, 1);
              return std::make_pair(zarn_rope(c, random_f32(c, 64, 4, 1), pos, 64, 0),
                                    zarn_rope(c, random_f32(c, 32, 2, 1, 1, 2), pos, 32, 0));
          } },
        { "a token's router softmax and its selection on worker 0", true, [](zarn_context * c) {
              zarn_tensor * p = zarn_soft_max(c, random_f32(c, 64, 1));
              return std::make_pair(p, zarn_argsort_top_k(c, p, 8)->src[0]);
          } },
        { "a routed token's expert weights gathered, summed, clamped and divided on worker 0", true, [](zarn_context * c) {
              zarn_tensor * p = zarn_soft_max(c, random_f32(c, 64, 1));
              zarn_tensor * w = zarn_get_rows(c, zarn_reshape_3d(c, p, 1, 64, 1), zarn_argsort_top_k(c, p, 8));
              return std::make_pair(w, zarn_div(c, w, zarn_clamp(c, zarn_sum_rows(c, w), 6e-5f, INFINITY)));
          } },
        { "a short gated unit after its norm on worker 0", true, [](zarn_context * c) {
              zarn_tensor * a = zarn_mul(c, zarn_rms_norm(c, random_f32(c, 512, 1), 1e-5f), random_f32(c, 512, 1, 1, 1, 2));
              return std::make_pair(a, zarn_swiglu_split(c, a, random_f32(c, 512, 1, 1, 1, 3)));
          } },
        { "a token's WKV7 heads split beside the copy of a row it does not touch", true, [](zarn_context * c) {
              zarn_tensor * x[6];
              for (int i = 0; i < 6; i++) {
                  x[i] = random_f32(c, 16, 4, 1, 1, 10 + i);
              }
              zarn_tensor * y = zarn_rwkv_wkv7(c, x[0], x[1], x[2], x[3], x[4], x[5], random_f32(c, 16 * 16 * 4, 1, 1, 1, 2));
              return std::make_pair(y, zarn_cpy(c, random_f32(c, 64, 1, 1, 1, 3), random_f32(c, 64, 1, 1, 1, 4)));
          } },
        { "softmax rows split beside another node's rows", true, [](zarn_context * c) {
              return std::make_pair(zarn_soft_max(c, random_f32(c, 64, 8)),
                                    zarn_add(c, random_f32(c, 64, 8, 1, 1, 2), random_f32(c, 64, 8, 1, 1, 3)));
          } },
        { "the selection of several tokens waits for their softmax rows", false, [](zarn_context * c) {
              zarn_tensor * p = zarn_soft_max(c, random_f32(c, 64, 256));
              return std::make_pair(p, zarn_argsort_top_k(c, p, 8)->src[0]);
          } },
        { "a softmax and a rotation would overlap their work slices", false, [](zarn_context * c) {
              return std::make_pair(zarn_soft_max(c, random_f32(c, 64, 8)),
                                    zarn_rope(c, random_f32(c, 64, 4, 1, 1, 2), positions(c, 1), 64, 0));
          } },
    };
    for (const sched_case & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        const auto [a, b] = c.build(h.ctx);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, a);
        zarn_build_forward_expand(g, b);
        const zarn_sched sched = schedule_of(g, 4);
        ASSERT_GE(step_of(sched, g, a), 0);
        ASSERT_GE(step_of(sched, g, b), 0);
        EXPECT_EQ(step_of(sched, g, a) == step_of(sched, g, b), c.same_step);
        // one worker, or an abort callback to ask after every node: a step per node, but for a run of
        // element-wise nodes taken block of rows by block of rows
        const zarn_sched one = schedule_of(g, 1);
        bool one_run = false;
        for (const zarn_sched_item & item : one.items) {
            bool has_a = false, has_b = false;
            for (int k = item.node; item.kind == ZARN_SCHED_ROW_BLOCKS && k <= item.n; k++) {
                has_a = has_a || zarn_graph_node(g, k) == a;
                has_b = has_b || zarn_graph_node(g, k) == b;
            }
            one_run = one_run || (has_a && has_b);
        }
        EXPECT_TRUE(one_run || step_of(one, g, a) != step_of(one, g, b));
    }
}

// A node that waits for one it was moved ahead of: the third node reads the second, which reads the
// first; the fourth overwrites what the second reads and so must not be moved ahead of it.
TEST(cpu_sched, a_node_moves_ahead_only_of_nodes_it_does_not_touch) {
    ctx_holder h;
    zarn_tensor * x = random_f32(h.ctx, 64, 256);
    zarn_tensor * z = random_f32(h.ctx, 64, 256, 1, 1, 2);
    zarn_tensor * a = zarn_mul(h.ctx, x, x);
    zarn_tensor * b = zarn_add(h.ctx, a, z);
    zarn_tensor * c = zarn_mul(h.ctx, random_f32(h.ctx, 64, 256, 1, 1, 3), random_f32(h.ctx, 64, 256, 1, 1, 4));
    zarn_tensor * d = zarn_add_inplace(h.ctx, z, x);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    for (zarn_tensor * t : { a, b, c, d }) {
        zarn_build_forward_expand(g, t);
    }
    const zarn_sched sched = schedule_of(g, 4);
    EXPECT_EQ(step_of(sched, g, c), step_of(sched, g, a)) << "moved ahead of b, which it does not touch";
    EXPECT_NE(step_of(sched, g, b), step_of(sched, g, a));
    EXPECT_GT(step_of(sched, g, d), step_of(sched, g, b)) << "overwrites b's input";
}

// The steps of a graph the backend scheduler split are built once per uid it gives the graph: the
// same uid keeps them (here even after a source was changed behind the scheduler's back, which only
// a new uid may do); a new uid, or none, builds them again.
TEST(cpu_sched, steps_are_kept_while_the_graph_uid_stays) {
    ctx_holder h;
    zarn_tensor * a = zarn_mul(h.ctx, random_f32(h.ctx, 64, 256), random_f32(h.ctx, 64, 256, 1, 1, 2));
    zarn_tensor * b = zarn_mul(h.ctx, random_f32(h.ctx, 64, 256, 1, 1, 3), random_f32(h.ctx, 64, 256, 1, 1, 4));
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, a);
    zarn_build_forward_expand(g, b);
    zarn_compute_plan plan = zarn_graph_plan(g, 4, nullptr);
    zarn_sched sched;
    g->uid = 7;
    zarn_sched_build(&sched, g, &plan, 4);
    ASSERT_EQ(step_of(sched, g, a), step_of(sched, g, b));
    b->src[0] = a;
    zarn_sched_build(&sched, g, &plan, 4);
    EXPECT_EQ(step_of(sched, g, a), step_of(sched, g, b)) << "kept for uid 7";
    g->uid = 8;
    zarn_sched_build(&sched, g, &plan, 4);
    EXPECT_NE(step_of(sched, g, a), step_of(sched, g, b)) << "built again for uid 8";
    zarn_sched_build(&sched, g, &plan, 2);
    EXPECT_EQ(sched.nth, 2) << "built again for another thread count";
    b->src[0] = random_f32(h.ctx, 64, 8, 1, 1, 5);
    g->uid = 0;
    zarn_sched_build(&sched, g, &plan, 2);
    EXPECT_EQ(step_of(sched, g, a), step_of(sched, g, b)) << "a graph without uid is always built again";
}

// A decoder layer for one token as a model builds it: norm, the query, key and value products of one
// row, rotations, cache writes, residual adds, the gate and up products, the down product. Every
// result has the same bits at every thread count, with the weights on the plain or the repacked road.
struct token_layer {
    ctx_holder              h;
    zarn_context *          wctx = nullptr;
    zarn_backend_buffer_t   wbuf = nullptr;
    std::vector<zarn_tensor *> outputs;
    zarn_tensor *           wq = nullptr;
    zarn_tensor *           wk = nullptr;
    zarn_tensor *           wv = nullptr;
    zarn_tensor *           wg = nullptr;
    zarn_tensor *           wu = nullptr;
    zarn_cgraph *           g = nullptr;

    token_layer(zarn_type wt, bool repacked) {
        const int64_t n_embd = 256, n_kv = 128, n_ff = 256;
        wctx = zarn_init({ 16 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * wo = nullptr;
        zarn_tensor * wd = nullptr;
        wq = zarn_new_tensor_2d(wctx, wt, n_embd, n_embd);
        wk = zarn_new_tensor_2d(wctx, wt, n_embd, n_kv);
        wv = zarn_new_tensor_2d(wctx, wt, n_embd, n_kv);
        wo = zarn_new_tensor_2d(wctx, wt, n_embd, n_embd);
        wg = zarn_new_tensor_2d(wctx, wt, n_embd, n_ff);
        wu = zarn_new_tensor_2d(wctx, wt, n_embd, n_ff);
        wd = zarn_new_tensor_2d(wctx, wt, n_ff, n_embd);
        wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, repacked ? zarn_backend_cpu_repack_buffer_type()
                                                                       : zarn_backend_cpu_buffer_type());
        uint32_t seed = 40;
        for (zarn_tensor * w : { wq, wk, wv, wo, wg, wu, wd }) {
            std::vector<float> v((size_t) zarn_nelements(w));
            std::mt19937 rng(seed++);
            std::uniform_real_distribution<float> d(-0.1f, 0.1f);
            for (float & f : v) {
                f = d(rng);
            }
            std::vector<uint8_t> q(zarn_nbytes(w));
            zarn_quantize_chunk(wt, v.data(), q.data(), 0, w->ne[1], w->ne[0], nullptr);
            zarn_backend_tensor_set(w, q.data(), 0, q.size());
        }

        zarn_context * c = h.ctx;
        zarn_tensor * x  = random_f32(c, n_embd, 1, 1, 1, 1);
        zarn_tensor * hn = zarn_mul(c, zarn_rms_norm(c, x, 1e-5f), random_f32(c, n_embd, 1, 1, 1, 2));
        zarn_tensor * q  = zarn_mul_mat(c, wq, hn);
        zarn_tensor * pos = positions(c, 1);
        zarn_tensor * qr = zarn_rope(c, zarn_reshape_3d(c, q, 64, 4, 1), pos, 64, 0);
        zarn_tensor * v  = zarn_mul_mat(c, wv, hn);
        zarn_tensor * k  = zarn_mul_mat(c, wk, hn);
        zarn_tensor * kr = zarn_rope(c, zarn_reshape_3d(c, k, 64, 2, 1), pos, 64, 0);
        zarn_tensor * idx = zarn_new_tensor_1d(c, ZARN_TYPE_I64, 1);
        ((int64_t *) idx->data)[0] = 5;
        zarn_tensor * kc = zarn_set_rows(c, random_f32(c, n_kv, 8, 1, 1, 3), zarn_reshape_2d(c, kr, n_kv, 1), idx);
        zarn_tensor * vc = zarn_set_rows(c, random_f32(c, n_kv, 8, 1, 1, 4), v, idx);
        zarn_tensor * r  = zarn_add(c, zarn_mul_mat(c, wo, zarn_reshape_2d(c, qr, n_embd, 1)), x);
        zarn_tensor * h2 = zarn_mul(c, zarn_rms_norm(c, r, 1e-5f), random_f32(c, n_embd, 1, 1, 1, 5));
        zarn_tensor * s  = zarn_swiglu_split(c, zarn_mul_mat(c, wg, h2), zarn_mul_mat(c, wu, h2));
        zarn_tensor * out = zarn_add(c, zarn_mul_mat(c, wd, s), r);
        // in the order a model builds them: query, value, key, their cache writes, the rest
        outputs = { qr, v, kr, kc, vc, out };
        g = zarn_new_graph(c);
        for (zarn_tensor * t : outputs) {
            zarn_build_forward_expand(g, t);
        }
    }
    ~token_layer() {
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }

    std::vector<float> run(int nth, zarn_threadpool * tp) { return compute_values(g, nth, tp, outputs); }
};

TEST(cpu_sched, token_layer_gives_the_same_bits_at_every_thread_count) {
    // glu: the gate product's chunks compute the up product's rows and the GLU's (the plain road's
    // chunks; weights in groups of eight rows take chunks of sixteen rows, where the GLU's routine
    // gives the bits of the whole row)
    const struct { zarn_type type; bool repacked; bool glu; const char * why; } cases[] = {
        { ZARN_TYPE_F32, false, true, "f32 rows read as they are" },
        { ZARN_TYPE_F16, false, true, "f16: the row converted per worker" },
        { ZARN_TYPE_Q8_0, false, true, "q8_0 on the plain road" },
        { ZARN_TYPE_Q8_0, true, true, "q8_0 in groups of four rows: one row takes the plain road" },
        { ZARN_TYPE_Q4_K, true, true, "q4_K in groups of eight rows: chunks of sixteen rows of both" },
        { ZARN_TYPE_Q6_K, true, true, "q6_K in groups of eight rows: chunks of sixteen rows of both" },
    };
    pool_holder pool(8);
    zarn_threadpool_params crowded_params = zarn_threadpool_params_default(8);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE && cpu < ZARN_MAX_N_THREADS; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            crowded_params.cpumask[cpu] = true;
            break;
        }
    }
    pool_holder crowded(crowded_params);
    ASSERT_NE(crowded.tp, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        token_layer layer(c.type, c.repacked);
        const std::vector<float> want = layer.run(1, pool.tp);
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        for (int nth : { 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const std::vector<float> got = layer.run(nth, pool.tp);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        }
        // workers pinned each to a CPU, and waiters that sleep at once, change no bit
        for (const bool pin : { false, true }) {
            SCOPED_TRACE(pin ? "workers pinned" : "waiters sleep at once");
            pool.tp->sched_options.pin = pin;
            pool.tp->sched_options.sleep_waits = !pin;
            const std::vector<float> got = layer.run(8, pool.tp);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        }
        pool.tp->sched_options.pin = false;
        pool.tp->sched_options.sleep_waits = false;
        // seven helpers on one CPU are held back all the time: tasks taken before their step could
        // start are taken over by others, shared conversions wait for parts whose takers do not run;
        // also with the first tasks taken only once a step may start and each worker's own conversion
        for (const bool old_ways : { false, true }) {
            SCOPED_TRACE(old_ways ? "late takes, own conversions" : "early takes, shared conversions");
            crowded.tp->sched_options.late_take = old_ways;
            crowded.tp->sched_options.shared_convert = !old_ways;
            for (int round = 0; round < 3; round++) {
                const std::vector<float> got = layer.run(8, crowded.tp);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            }
        }

        // the query, key and value products run on one chunk plan, and so do gate and up
        const zarn_sched sched = schedule_of(layer.g, 8);
        EXPECT_EQ(step_of(sched, layer.g, nullptr), -1);
        int n_computed = 0;
        for (int i = 0; i < zarn_graph_n_nodes(layer.g); i++) {
            const zarn_op op = zarn_graph_node(layer.g, i)->op;
            n_computed += op != ZARN_OP_RESHAPE && op != ZARN_OP_VIEW;
        }
        EXPECT_LT(sched.n_steps(), n_computed * 2 / 3);
        EXPECT_EQ(schedule_of(layer.g, 1).n_steps(), n_computed - 2) << "two norms fused with their scales";
        auto step_of_weight = [&](const zarn_tensor * w) {
            for (int i = 0; i < zarn_graph_n_nodes(layer.g); i++) {
                zarn_tensor * node = zarn_graph_node(layer.g, i);
                if (node->op == ZARN_OP_MUL_MAT && node->src[0] == w) {
                    return step_of(sched, layer.g, node);
                }
            }
            return -1;
        };
        EXPECT_EQ(step_of_weight(layer.wq), step_of_weight(layer.wk));
        EXPECT_EQ(step_of_weight(layer.wq), step_of_weight(layer.wv));
        // a shared conversion of the products' rows is planned where one is needed
        const int qkv_step = step_of_weight(layer.wq);
        ASSERT_GE(qkv_step, 0);
        EXPECT_EQ(sched.steps[(size_t) qkv_step].conv_parts > 0, c.type != ZARN_TYPE_F32);
        // the rotations and cache writes share a step, each alone on a part: the key's cache write on
        // its rotation's part (it reads what that wrote), the query's rotation and the value's write on
        // parts of their own
        auto item_of = [&](const zarn_tensor * t) -> const zarn_sched_item * {
            for (const zarn_sched_item & item : sched.items) {
                if (item.kind == ZARN_SCHED_NODE && zarn_graph_node(layer.g, item.node) == t) {
                    return &item;
                }
            }
            return nullptr;
        };
        const zarn_tensor * qr = layer.outputs[0], * kr = layer.outputs[2], * kc = layer.outputs[3], * vc = layer.outputs[4];
        for (const zarn_tensor * t : { kr, kc, vc }) {
            EXPECT_EQ(step_of(sched, layer.g, t), step_of(sched, layer.g, qr));
        }
        const zarn_sched_item * iq = item_of(qr), * ik = item_of(kr), * ikc = item_of(kc), * iv = item_of(vc);
        ASSERT_TRUE(iq != nullptr && ik != nullptr && ikc != nullptr && iv != nullptr);
        EXPECT_TRUE(iq->solo && ik->solo && ikc->solo && iv->solo);
        EXPECT_EQ(ik->lane, ikc->lane);
        EXPECT_NE(iq->lane, ik->lane);
        EXPECT_NE(iq->lane, iv->lane);
        EXPECT_NE(ik->lane, iv->lane);
        const int rope_step = step_of(sched, layer.g, qr);
        EXPECT_EQ(sched.steps[(size_t) rope_step].n_parts, 1 + std::max({ iq->lane, ik->lane, iv->lane }));
        if (!c.glu) {
            EXPECT_EQ(step_of_weight(layer.wg), step_of_weight(layer.wu));
        } else {
            EXPECT_GE(step_of_weight(layer.wg), 0);
            EXPECT_EQ(step_of_weight(layer.wu), -1);
            for (int i = 0; i < zarn_graph_n_nodes(layer.g); i++) {
                zarn_tensor * node = zarn_graph_node(layer.g, i);
                if (node->op == ZARN_OP_GLU) {
                    EXPECT_EQ(step_of(sched, layer.g, node), -1) << "the GLU";
                }
            }
        }
    }
}

// A step's activation rows converted once in parts that several workers take give the bytes of each
// worker's own conversion: parts cut at blocks, at the right offset of the right row, siblings that
// read one row sharing its conversion and a product that needs none reading its row as it is.
TEST(cpu_sched, activation_rows_converted_in_shared_parts_give_the_own_conversion) {
    const struct { zarn_type act; int64_t n; int nth; const char * why; } cases[] = {
        { ZARN_TYPE_Q8_K, 2048, 11, "q8_K: eight blocks in four parts" },
        { ZARN_TYPE_Q8_K, 5632, 11, "q8_K: 22 blocks in 11 parts of two or three" },
        { ZARN_TYPE_Q8_K, 256, 11, "q8_K: one block, one part" },
        { ZARN_TYPE_Q8_0, 2048, 3, "q8_0: 64 blocks for 3 workers" },
        { ZARN_TYPE_Q8_0, 1088, 11, "q8_0: 34 blocks in three parts" },
        { ZARN_TYPE_F16, 2048, 11, "f16: units of 64 values" },
        { ZARN_TYPE_F16, 1000, 5, "f16: a row that is no whole number of units" },
        { ZARN_TYPE_BF16, 4096, 8, "bf16" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_tensor * x  = random_f32(h.ctx, c.n, 1, 1, 1, 7);
        zarn_tensor * x2 = random_f32(h.ctx, c.n, 1, 1, 1, 8);
        zarn_tensor * w  = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, c.n, 4);
        // two siblings over x, one over x2, one that reads x as it is
        zarn_row_product ps[4];
        zarn_tensor * srcs[4] = { x, x, x2, x };
        for (int i = 0; i < 4; i++) {
            ps[i].node     = zarn_mul_mat(h.ctx, w, srcs[i]);
            ps[i].act_type = i == 3 ? ZARN_TYPE_F32 : c.act;
        }
        zarn_row_acts own;
        zarn_row_products_convert(ps, 4, &own);
        const size_t rs = zarn_row_size(c.act, c.n);
        const std::vector<char> want_x(own.acts[0], own.acts[0] + rs), want_x2(own.acts[2], own.acts[2] + rs);

        size_t bytes = 0;
        const int parts = zarn_row_products_shared_parts(ps, 4, c.nth, &bytes);
        ASSERT_GE(parts, 2);
        ASSERT_LE(parts, 2 * c.nth);
        EXPECT_EQ(bytes, 2 * ((rs + 63) / 64 * 64));
        std::vector<char> buf(bytes + 64, 0x5a);
        char * base = (char *) (((uintptr_t) buf.data() + 63) & ~(uintptr_t) 63);
        // the parts in reverse order, as late takers may finish first
        for (int part = parts - 1; part >= 0; part--) {
            zarn_row_products_convert_part(ps, 4, c.nth, part, base);
        }
        zarn_row_acts shared;
        zarn_row_products_shared_acts(ps, 4, base, &shared);
        EXPECT_EQ(shared.acts[0], shared.acts[1]);
        EXPECT_EQ(shared.acts[3], (const char *) x->data);
        EXPECT_EQ(std::memcmp(shared.acts[0], want_x.data(), rs), 0);
        EXPECT_EQ(std::memcmp(shared.acts[2], want_x2.data(), rs), 0);
    }

    // rows that are no one contiguous run, or need no conversion, are left to each worker
    ctx_holder h;
    zarn_tensor * x  = random_f32(h.ctx, 512, 4, 1, 1, 7);
    zarn_tensor * w  = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 256, 4);
    zarn_row_product p;
    p.node     = zarn_mul_mat(h.ctx, w, zarn_view_2d(h.ctx, x, 256, 4, x->nb[1], 0));
    p.act_type = ZARN_TYPE_Q8_K;
    size_t bytes = 0;
    EXPECT_EQ(zarn_row_products_shared_parts(&p, 1, 8, &bytes), 0) << "strided rows";
    p.node     = zarn_mul_mat(h.ctx, w, zarn_view_2d(h.ctx, x, 256, 1, x->nb[1], 0));
    p.act_type = ZARN_TYPE_F32;
    EXPECT_EQ(zarn_row_products_shared_parts(&p, 1, 8, &bytes), 0) << "an f32 row read as it is";
}

// The chunks of a single-row product: in order they hold every part once, none empty; they never grow,
// so the step ends on short ones; no first chunk is longer than a worker's share of the product, and a
// product of enough parts has at least two chunks per worker. Equal chunks differ by one part at most.
// A product that others follow in its step (`after` parts' worth of their bytes) is cut into no more
// chunks, none longer than a worker's share of all the step's parts.
TEST(cpu_sched, single_row_chunks_cover_the_rows_and_shrink_towards_the_end) {
    const struct { int64_t units; size_t unit_bytes; int nth; int64_t after; const char * why; } cases[] = {
        { 1, 9216, 8, 0, "one group: one chunk" },
        { 32, 9216, 11, 0, "a key projection's groups over 11 workers: fewer parts than 2 nth chunks of the least size" },
        { 256, 9216, 11, 0, "a query projection of q4_K groups" },
        { 704, 25344, 11, 0, "a feed-forward projection of wide q4_K groups" },
        { 4000, 9216, 11, 0, "an output head" },
        { 19, 4096, 8, 0, "a few small blocks" },
        { 100000, 64, 2, 0, "many tiny parts on two workers: the least chunk takes 16 KiB" },
        { 5, 1 << 20, 16, 0, "fewer parts than workers" },
        { 256, 9216, 11, 64, "a query projection before the key and value ones" },
        { 32, 9216, 11, 32, "a key projection before the value one" },
        { 32, 9216, 11, 288, "a key projection before the query and value ones" },
        { 3, 9216, 11, 1000, "a few parts before many: one chunk" },
        { 19, 4096, 8, 1, "a few small blocks before one more" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " parts of " << c.unit_bytes << " bytes, " << c.nth << " workers, " << c.after
                                        << " parts after: " << c.why);
        const zarn_row_chunks alone = zarn_row_chunks_shrinking(c.units, c.unit_bytes, c.nth);
        const zarn_row_chunks ch = c.after == 0 ? alone : zarn_row_chunks_followed(&alone, (size_t) c.after * c.unit_bytes);
        ASSERT_GE(ch.n, 1);
        EXPECT_LE(ch.n, alone.n);
        int64_t next = 0, prev = c.units, first_len = 0, last_len = 0;
        for (int64_t k = 0; k < ch.n; k++) {
            int64_t f = -1, e = -1;
            zarn_row_chunks_range(&ch, k, &f, &e);
            ASSERT_EQ(f, next) << "chunk " << k;
            ASSERT_GT(e, f) << "chunk " << k;
            ASSERT_LE(e - f, prev) << "chunk " << k << " is longer than the one before";
            prev = e - f;
            first_len = k == 0 ? e - f : first_len;
            last_len = e - f;
            next = e;
        }
        EXPECT_EQ(next, c.units);
        const int64_t share = (c.units + c.after + 2 * c.nth - 1) / (2 * c.nth);
        EXPECT_LE(first_len, std::max<int64_t>(share, ch.least));
        if (c.after == 0) {
            EXPECT_LE(last_len, ch.least);
            EXPECT_GE(ch.n, std::min<int64_t>(c.units, 2 * c.nth));
        }
        int64_t f = -1, e = -1;
        zarn_row_chunks_range(&ch, ch.n, &f, &e);
        EXPECT_EQ(f, e) << "past the last chunk";
    }
    for (const auto & [units, n] : { std::pair<int64_t, int64_t>{ 256, 11 }, { 7, 11 }, { 1000, 1 } }) {
        SCOPED_TRACE(testing::Message() << units << " parts in " << n << " equal chunks");
        const zarn_row_chunks ch = zarn_row_chunks_even(units, n);
        EXPECT_EQ(ch.n, std::min(units, n));
        int64_t next = 0, lo = units, hi = 0;
        for (int64_t k = 0; k < ch.n; k++) {
            int64_t f = -1, e = -1;
            zarn_row_chunks_range(&ch, k, &f, &e);
            ASSERT_EQ(f, next);
            lo = std::min(lo, e - f);
            hi = std::max(hi, e - f);
            next = e;
        }
        EXPECT_EQ(next, units);
        EXPECT_LE(hi - lo, 1);
        EXPECT_GE(lo, 1);
    }
}

// A token's routed experts: the gate and up expert products share one step with the shared expert's
// products beside them, the down product reads a row per slot and writes them times their routing
// weights (the MUL after it taken in), and the results are the bits of one worker (where the expert
// driver builds its routing table and the MUL runs alone) at any number of workers.
TEST(cpu_sched, token_expert_products_share_a_step_with_the_bits_of_one_worker) {
    const struct { zarn_type type; bool repacked; int64_t n_ff; std::vector<int32_t> ids; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  false, 64,  { 6, 1, 3, 0 }, "f32 rows read as they are" },
        { ZARN_TYPE_F16,  false, 64,  { 2, 7, 2, 5 }, "f16, one expert in two slots" },
        { ZARN_TYPE_Q8_0, false, 64,  { 0, 1, 2, 3 }, "q8_0 on the plain road" },
        { ZARN_TYPE_Q8_0, true,  64,  { 7, 4, 1, 6 }, "q8_0 in the repacking buffer (repacked where a layout runs)" },
        { ZARN_TYPE_Q4_0, true,  96,  { 3, 3, 0, 7 }, "repacked q4_0 experts, one expert in two slots" },
        { ZARN_TYPE_Q4_K, true,  256, { 5, 2, 6, 1 }, "repacked q4_K experts of super-blocks" },
    };
    const int64_t n_embd = 256, n_expert = 8, n_used = 4;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const int64_t n_ff = c.n_ff;
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * gate = zarn_new_tensor_3d(wctx, c.type, n_embd, n_ff, n_expert);
        zarn_tensor * up   = zarn_new_tensor_3d(wctx, c.type, n_embd, n_ff, n_expert);
        zarn_tensor * down = zarn_new_tensor_3d(wctx, c.type, n_ff, n_embd, n_expert);
        zarn_tensor * shg  = zarn_new_tensor_2d(wctx, c.type, n_embd, n_ff);
        zarn_tensor * shu  = zarn_new_tensor_2d(wctx, c.type, n_embd, n_ff);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        uint32_t seed = 60;
        for (zarn_tensor * w : { gate, up, down, shg, shu }) {
            set_random_quantized(h.ctx, w, seed++);
        }
        zarn_context * x = h.ctx;
        zarn_tensor * hn  = random_f32(x, n_embd, 1, 1, 1, 1);
        zarn_tensor * ids = zarn_new_tensor_2d(x, ZARN_TYPE_I32, n_used, 1);
        memcpy(ids->data, c.ids.data(), c.ids.size() * sizeof(int32_t));
        zarn_tensor * h3 = zarn_reshape_3d(x, hn, n_embd, 1, 1);
        zarn_tensor * sh = zarn_swiglu_split(x, zarn_mul_mat(x, shg, hn), zarn_mul_mat(x, shu, hn));
        zarn_tensor * eg = zarn_mul_mat_id(x, gate, h3, ids);
        zarn_tensor * eu = zarn_mul_mat_id(x, up, h3, ids);
        zarn_tensor * es = zarn_swiglu_split(x, eg, eu);
        zarn_tensor * ed = zarn_mul_mat_id(x, down, es, ids);
        // the routing weights, one per slot: their MUL is taken into the down product's rows
        zarn_tensor * ew = zarn_mul(x, ed, random_f32(x, 1, n_used, 1, 1, 9));
        zarn_cgraph * g = zarn_new_graph(x);
        zarn_build_forward_expand(g, sh);
        zarn_build_forward_expand(g, ew);
        // the gate and up products are read through their GLUs: on several workers a pair's chunks
        // write the GLU's values, never the products' own
        const std::vector<zarn_tensor *> outs = { sh, es, ew };

        expect_bits_of_one_worker(g, pool.tp, outs);
        {
            // each pair on one chunk plan that computes its GLU too (repacked experts on their layout's
            // one-row kernel): neither the up products nor the GLUs take a step, and the two pairs share one
            const zarn_sched sched = schedule_of(g, 8);
            EXPECT_GE(step_of(sched, g, eg), 0);
            EXPECT_EQ(step_of(sched, g, eg), step_of(sched, g, sh->src[0]));
            for (const zarn_tensor * t : { eu, es, sh->src[1], sh }) {
                EXPECT_EQ(step_of(sched, g, t), -1) << zarn_op_name(t->op);
            }
            EXPECT_GE(step_of(sched, g, ed), 0);
            EXPECT_EQ(step_of(sched, g, ew), -1) << "the weights' MUL is not a step of its own";
        }
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// A token's gate and up products and their SWIGLU: on several workers the pair's chunks compute both
// products' rows and the GLU's values of them, so neither the up product nor the GLU is a step, with
// the bits of one worker (where every node runs on its own); a product something else reads too keeps
// its own result and the pair runs as its nodes.
TEST(cpu_sched, token_gate_up_pair_writes_its_glu_with_the_bits_of_one_worker) {
    const struct { zarn_type type; bool routed; int64_t n_ff; std::vector<int32_t> ids; bool up_read, planned; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  true,  72,  { 3, 0, 5 }, false, false, "rows of 72: a slot's last chunk ends in the GLU's tail" },
        { ZARN_TYPE_Q8_0, true,  64,  { 1, 9, 2 }, false, false, "an expert id outside the table: its products and GLU values are zero" },
        { ZARN_TYPE_Q8_0, true,  200, { 4, 0, 2 }, false, false, "rows of 200: a chunk runs from one slot's short last block into the next slot" },
        { ZARN_TYPE_Q8_0, true,  70,  { 5, 3, 0 }, false, false, "rows of 70: rows left past a chunk's quarters of both products" },
        { ZARN_TYPE_F16,  true,  75,  { 0, 4, 1 }, false, false, "f16 rows of 75: an odd number left past the quarters" },
        { ZARN_TYPE_F16,  true,  64,  { 2, 2, 4 }, true,  false, "the up products read elsewhere too: the pair runs as its nodes" },
        { ZARN_TYPE_Q8_0, false, 200, {},          false, false, "a plain pair over 200 rows" },
        { ZARN_TYPE_Q8_0, false, 70,  {},          false, false, "a plain pair over 70 rows: rows left past a chunk's quarters of both products" },
        { ZARN_TYPE_F16,  false, 75,  {},          false, false, "a plain f16 pair over 75 rows: an odd number left past the quarters" },
        { ZARN_TYPE_F32,  false, 200, {},          true,  false, "a plain pair whose up product is read elsewhere too" },
        // a node between the partner and the GLU takes the activation row's memory, free once the
        // partner has read it (as a shared expert's product does in a routed block): the chunks have
        // read it long before
        { ZARN_TYPE_Q8_0, true,  64,  { 4, 1, 3 }, false, true,  "the row's memory taken again before the GLU" },
    };
    const int64_t n_embd = 128, n_expert = 6;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        const int64_t planes = c.routed ? n_expert : 1;
        zarn_tensor * wg = zarn_new_tensor_3d(wctx, c.type, n_embd, c.n_ff, planes);
        zarn_tensor * wu = zarn_new_tensor_3d(wctx, c.type, n_embd, c.n_ff, planes);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, zarn_backend_cpu_buffer_type());
        uint32_t seed = 80;
        for (zarn_tensor * w : { wg, wu }) {
            set_random_quantized(h.ctx, w, seed++);
        }
        zarn_context * x = h.ctx;
        // the graph's results: in memory of their own, or for the graph allocator to place
        ctx_holder nodes(1u << 20, true);
        zarn_context * r = c.planned ? nodes.ctx : x;
        zarn_tensor * hn = random_f32(x, n_embd, 1, 1, 1, 1);
        zarn_tensor * other_in = random_f32(x, n_embd, 1, 1, 1, 2);
        if (c.planned) {
            hn = zarn_scale(r, hn, 1.0f);
        }
        zarn_cgraph * g = zarn_new_graph(x);
        zarn_tensor * gate = nullptr, * up = nullptr;
        if (c.routed) {
            zarn_tensor * ids = zarn_new_tensor_2d(x, ZARN_TYPE_I32, (int64_t) c.ids.size(), 1);
            memcpy(ids->data, c.ids.data(), c.ids.size() * sizeof(int32_t));
            zarn_tensor * h3 = zarn_reshape_3d(r, hn, n_embd, 1, 1);
            up   = zarn_mul_mat_id(r, wu, h3, ids);
            gate = zarn_mul_mat_id(r, wg, h3, ids);
        } else {
            gate = zarn_mul_mat(r, wg, hn);
            up   = zarn_mul_mat(r, wu, hn);
        }
        zarn_tensor * between = nullptr;
        if (c.planned) {
            zarn_build_forward_expand(g, up);
            zarn_build_forward_expand(g, gate);
            between = zarn_scale(r, other_in, 3.0f);
            zarn_build_forward_expand(g, between);
        }
        zarn_tensor * glu = zarn_swiglu_split(r, gate, up);
        zarn_build_forward_expand(g, glu);
        std::vector<zarn_tensor *> outs = { glu };
        std::unique_ptr<planned_memory> plan;
        if (c.planned) {
            outs.push_back(between);
            plan = std::make_unique<planned_memory>(g);
            EXPECT_TRUE(overlap(between, hn)) << "the node between takes the row's memory (else this case shows nothing)";
        }
        if (c.up_read) {
            zarn_tensor * twice = zarn_scale(x, up, 2.0f);
            zarn_build_forward_expand(g, twice);
            outs.push_back(twice);
        }

        expect_bits_of_one_worker(g, pool.tp, outs);
        const zarn_sched sched = schedule_of(g, 8);
        // the plan stands for the GLU's first source, wherever the pair lies in the graph
        EXPECT_GE(step_of(sched, g, gate), 0);
        EXPECT_EQ(step_of(sched, g, glu) == -1, !c.up_read) << "the GLU left to the products' chunks";
        EXPECT_EQ(step_of(sched, g, up) == -1, !c.up_read) << "the up product left to the gate's chunks";
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// A token's weighted expert rows summed slot by slot (views of each slot's row and a chain of ADDs, as
// a routed block sums them): the down product's chunks write the sum itself, with the bits of one
// worker (where every node runs on its own), and the sum is no step of its own; a chain whose partial
// sum something else reads runs as its nodes. Laid out by the graph allocator (the activations and the
// routing weights results of nodes, their memory free once the MUL has read them), the sum lies over
// nothing the chunks read and the chain is still taken in.
TEST(cpu_sched, token_expert_sum_is_written_by_the_down_product_with_the_bits_of_one_worker) {
    struct sum_case {
        zarn_type type;
        std::vector<int32_t> ids;
        bool partial_read, planned;
        const char * why;
        bool repacked = false; // the experts and the shared weight in the repacking buffer
        int64_t n_ff = 64;
    };
    const sum_case cases[] = {
        { ZARN_TYPE_F32,  { 6, 1, 3, 0 }, false, false, "f32 rows read as they are" },
        { ZARN_TYPE_F16,  { 2, 7, 2, 5 }, false, false, "f16, one expert in two slots" },
        { ZARN_TYPE_Q8_0, { 5, 3 },       false, false, "q8_0, two slots: one ADD" },
        { ZARN_TYPE_Q8_0, { 0, 9, 2, 3 }, false, false, "an expert id outside the table counts as zero rows" },
        { ZARN_TYPE_Q8_0, { 4, 1, 2, 3 }, true,  false, "a partial sum read elsewhere: the chain runs as its nodes" },
        { ZARN_TYPE_Q8_0, { 4, 1, 2, 3, 7, 0, 6, 5 }, false, true, "eight slots laid out by the graph allocator" },
        { ZARN_TYPE_Q8_0, { 4, 1, 2, 3, 7, 0, 6, 5, 2, 6, 1, 3 }, false, false, "twelve slots: walks of eight and four" },
        { ZARN_TYPE_Q8_0, { 0, 1, 2, 3, 4, 5, 6, 7, 11, 5 }, false, false, "a bad id in the second walk of slots" },
        { ZARN_TYPE_F16,  { 7, 6, 5, 4, 3, 2, 1, 0, 1 }, false, true, "f16, nine slots laid out by the graph allocator" },
        { ZARN_TYPE_F16,  { 3, 6 },       false, true,  "two slots laid out by the graph allocator" },
        { ZARN_TYPE_Q4_K, { 4, 1, 2, 3, 7, 0, 6, 5, 2, 6, 1, 3, 0, 0, 5, 7 }, false, false,
          "repacked q4_K, sixteen slots: two walks of eight, one expert in three slots", true, 256 },
        { ZARN_TYPE_Q4_K, { 3, 6, 1 },    false, true,  "repacked q4_K, three slots laid out by the graph allocator", true, 256 },
        { ZARN_TYPE_Q4_K, { 0, 1, 2, 3, 4, 5, 6, 7, -3, 5, 2 }, false, false,
          "repacked q4_K over two super-blocks, a bad id in the second walk", true, 512 },
        { ZARN_TYPE_Q5_K, { 5, 2, 7, 0, 1, 6, 3, 4, 6 }, false, false, "repacked q5_K, nine slots", true, 256 },
        { ZARN_TYPE_Q8_0, { 4, 1, 2, 3, 7, 0, 6, 5, 2, 6, 1 }, false, false,
          "repacked q8_0, eleven slots: walks of three and a last of two", true },
        { ZARN_TYPE_Q8_0, { 6, -1, 3, 0 }, false, true, "repacked q8_0, a bad id, laid out by the graph allocator", true, 128 },
    };
    const int64_t n_embd = 96, n_expert = 8;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const int64_t n_used = (int64_t) c.ids.size();
        ctx_holder h;
        ctx_holder nodes(1u << 20, true);
        zarn_context * x = h.ctx;
        // the graph's results: in memory of their own, or for the graph allocator to place
        zarn_context * r = c.planned ? nodes.ctx : x;
        const int64_t n_ff = c.n_ff;
        zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * down = zarn_new_tensor_3d(wctx, c.type, n_ff, n_embd, n_expert);
        zarn_tensor * shd = zarn_new_tensor_2d(wctx, c.type, n_ff, n_embd);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        uint32_t seed = 31;
        for (zarn_tensor * w : { down, shd }) {
            set_random_quantized(x, w, seed++);
        }
        zarn_tensor * act = random_f32(x, n_ff, n_used, 1, 1, 33);
        zarn_tensor * sh_act = random_f32(x, n_ff, 1, 1, 1, 34);
        zarn_tensor * ids = zarn_new_tensor_2d(x, ZARN_TYPE_I32, n_used, 1);
        memcpy(ids->data, c.ids.data(), c.ids.size() * sizeof(int32_t));
        zarn_tensor * weights = random_f32(x, 1, n_used, 1, 1, 35);
        if (c.planned) {
            act     = zarn_scale(r, act, 1.0f);
            weights = zarn_reshape_3d(r, zarn_scale(r, zarn_reshape_1d(r, weights, n_used), 1.0f), 1, n_used, 1);
        }
        zarn_cgraph * g = zarn_new_graph(x);
        // the routing weights come before the experts' products, as a routed block orders them
        zarn_build_forward_expand(g, weights);
        zarn_tensor * ed = zarn_mul_mat_id(r, down, zarn_reshape_3d(r, act, n_ff, n_used, 1), ids);
        zarn_tensor * ew = zarn_mul(r, ed, weights);
        zarn_build_forward_expand(g, ew);
        std::vector<zarn_tensor *> views;
        for (int64_t s = 0; s < n_used; s++) {
            views.push_back(zarn_view_2d(r, ew, n_embd, 1, ew->nb[2], (size_t) s * ew->nb[1]));
            zarn_build_forward_expand(g, views.back());
        }
        zarn_tensor * sum = views[0];
        std::vector<zarn_tensor *> partial;
        for (int64_t s = 1; s < n_used; s++) {
            sum = zarn_add(r, sum, views[(size_t) s]);
            zarn_build_forward_expand(g, sum);
            partial.push_back(sum);
        }
        // the shared expert's down product after the sum, as a routed block places it
        zarn_tensor * sh = zarn_mul_mat(r, shd, sh_act);
        zarn_build_forward_expand(g, sh);
        std::vector<zarn_tensor *> outs = { sum, sh };
        if (c.partial_read) {
            zarn_tensor * other = zarn_scale(r, partial[0], 2.0f);
            zarn_build_forward_expand(g, other);
            outs.push_back(other);
        }
        std::unique_ptr<planned_memory> plan;
        if (c.planned) {
            plan = std::make_unique<planned_memory>(g);
            for (const zarn_tensor * t : { act, weights, ids }) {
                EXPECT_FALSE(overlap(sum, t)) << "the sum lies over " << t->name;
            }
        }

        expect_bits_of_one_worker(g, pool.tp, outs);
        for (int nth : { 1, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const zarn_sched sched = schedule_of(g, nth);
            if (c.partial_read) {
                EXPECT_GE(step_of(sched, g, partial[0]), 0) << "a partial sum read elsewhere is computed";
                continue;
            }
            // one worker sums the weighted slots in one pass of their own, several in the down product's chunks
            EXPECT_EQ(step_of(sched, g, sum) >= 0, nth == 1);
            for (const zarn_tensor * t : partial) {
                if (t != sum) {
                    EXPECT_EQ(step_of(sched, g, t), -1) << "the sum's ADDs are not steps of their own";
                }
            }
            if (nth > 1) {
                EXPECT_GE(step_of(sched, g, ed), 0);
                EXPECT_EQ(step_of(sched, g, ew), -1) << "the weights' MUL is not a step of its own";
                // (laid out by the allocator, its result may take the activations' memory once the sum is placed)
                if (!c.planned) {
                    EXPECT_EQ(step_of(sched, g, sh), step_of(sched, g, ed)) << "the shared product shares the step";
                }
            }
        }
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// A batch's weighted expert rows summed slot by slot (the routing weights' MUL, views of each slot over
// the tokens and a chain of ADDs, as a routed block sums them): one pass per token gives the bits of the
// nodes computed one by one on every worker count, and the MUL and the partial sums are no steps; a
// chain whose partial sum something else reads, or whose slots are not views of one MUL, runs as its nodes.
// A sum lying over the routing weights runs as its nodes (a worker's rows could overwrite weights another
// has yet to read); laid out by the graph allocator (the experts' rows and the weights results of
// nodes, the weights' memory free once the MUL has read them) the sum lies apart and the pass is taken.
TEST(cpu_sched, batch_expert_sum_runs_in_one_pass_with_the_bits_of_its_nodes) {
    enum class lay { own, on_weights, planned };
    const struct { int64_t n_embd, n_used, n_tok; bool partial_read; lay memory; const char * why; } cases[] = {
        { 96, 4, 5, false, lay::own, "whole 16-value blocks, five tokens over three workers" },
        { 40, 3, 7, false, lay::own, "rows of blocks and a tail of eight" },
        { 64, 2, 1, false, lay::own, "one token, two slots: one ADD" },
        { 7, 16, 3, false, lay::own, "sixteen slots of a row shorter than a block" },
        { 48, 4, 4, true, lay::own, "a partial sum read elsewhere: the chain runs as its nodes" },
        { 64, 8, 32, false, lay::on_weights, "the sum's first row over all the tokens' weights" },
        { 16, 4, 9, false, lay::on_weights, "the weights under several of the sum's rows" },
        { 64, 8, 1, false, lay::on_weights, "one token's sum over its own weights" },
        { 64, 8, 32, false, lay::planned, "a prompt's routed block laid out by the graph allocator" },
        { 16, 4, 9, false, lay::planned, "short rows laid out by the graph allocator" },
        { 64, 8, 1, false, lay::planned, "one token laid out by the graph allocator" },
    };
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        ctx_holder nodes(1u << 20, true);
        zarn_context * x = h.ctx;
        const bool planned = c.memory == lay::planned;
        zarn_context * r = planned ? nodes.ctx : x;
        zarn_tensor * experts = random_f32(x, c.n_embd, c.n_used, c.n_tok, 1, 41);
        zarn_tensor * weights = random_f32(x, 1, c.n_used, c.n_tok, 1, 42);
        zarn_cgraph * g = zarn_new_graph(x);
        if (planned) {
            // the weights placed after the experts' rows, where the memory in use ends
            experts = zarn_scale(r, experts, 1.0f);
            zarn_build_forward_expand(g, experts);
            weights = zarn_reshape_3d(r, zarn_scale(r, zarn_reshape_2d(r, weights, c.n_used, c.n_tok), 1.0f), 1, c.n_used, c.n_tok);
            zarn_build_forward_expand(g, weights);
        }
        zarn_tensor * ew = zarn_mul(r, experts, weights);
        zarn_build_forward_expand(g, ew);
        std::vector<zarn_tensor *> views;
        for (int64_t s = 0; s < c.n_used; s++) {
            views.push_back(zarn_view_2d(r, ew, c.n_embd, c.n_tok, ew->nb[2], (size_t) s * ew->nb[1]));
            zarn_build_forward_expand(g, views.back());
        }
        zarn_tensor * sum = views[0];
        std::vector<zarn_tensor *> partial;
        for (int64_t s = 1; s < c.n_used; s++) {
            sum = zarn_add(r, sum, views[(size_t) s]);
            zarn_build_forward_expand(g, sum);
            partial.push_back(sum);
        }
        std::vector<zarn_tensor *> outs = { sum };
        if (c.partial_read) {
            zarn_tensor * other = zarn_scale(r, partial[0], 2.0f);
            zarn_build_forward_expand(g, other);
            outs.push_back(other);
        }
        std::unique_ptr<planned_memory> plan;
        if (planned) {
            plan = std::make_unique<planned_memory>(g);
            EXPECT_FALSE(overlap(sum, weights)) << "the sum lies over the weights";
        }
        // the sum's memory holds the weights 64 bytes in, as the allocator would reuse a freed block
        // (the graph computes the weights it lays out)
        const std::vector<float> weight_values = planned ? std::vector<float>()
                                                         : std::vector<float>((const float *) weights->data,
                                                                              (const float *) weights->data + zarn_nelements(weights));
        if (c.memory == lay::on_weights) {
            ASSERT_LE(64 + zarn_nbytes(weights), zarn_nbytes(sum));
            zarn_tensor * arena = zarn_new_tensor_1d(x, ZARN_TYPE_F32, zarn_nelements(sum));
            sum->data     = arena->data;
            weights->data = (float *) arena->data + 16;
        }
        auto restore = [&] {
            if (!planned) {
                memcpy(weights->data, weight_values.data(), weight_values.size() * sizeof(float));
            }
        };
        restore();
        // the reference: every node on its own
        ASSERT_EQ(compute(g, 1, pool.tp, nullptr, nullptr, true), ZARN_STATUS_SUCCESS);
        std::vector<float> want;
        for (zarn_tensor * t : outs) {
            want.insert(want.end(), (const float *) t->data, (const float *) t->data + zarn_nelements(t));
        }
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        for (int nth : { 1, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            for (zarn_tensor * t : outs) {
                fill(t, NAN);
            }
            restore();
            const std::vector<float> got = compute_values(g, nth, pool.tp, outs);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);

            const zarn_sched sched = schedule_of(g, nth);
            EXPECT_GE(step_of(sched, g, sum), 0);
            for (const zarn_tensor * t : partial) {
                if (c.partial_read || c.memory == lay::on_weights) {
                    EXPECT_GE(step_of(sched, g, t), 0) << "a partial sum is computed";
                } else if (t != sum) {
                    EXPECT_EQ(step_of(sched, g, t), -1) << "the partial sums are not steps of their own";
                }
            }
        }
    }
}

// Element-wise nodes one after another run block of rows by block of rows (on several workers, each
// part its share of the blocks, where there is a block for every worker): the bits of each node on its
// own, and a result that lands a row off memory an earlier node still reads ends the run.
TEST(cpu_sched, element_wise_runs_by_row_blocks_give_the_bits_of_their_nodes) {
    enum layout { k_apart, k_result_a_row_into_a_source, k_in_place };
    const struct { int64_t ne0, rows, norm_split; layout at; bool one_run, run_on_8; const char * why; } cases[] = {
        { 64, 300, 1, k_apart, true, false, "a run over blocks that split the rows evenly (two: too few for 8 workers)" },
        { 2048, 48, 1, k_apart, true, true, "rows of 8 KiB: four to a block, twelve blocks" },
        { 2048, 48, 32, k_apart, true, true, "the norm over rows of 64, as per-head norms take them: blocks of the same values" },
        { 40, 5, 1, k_apart, false, false, "rows for one block only: the nodes on their own" },
        { 64, 300, 1, k_result_a_row_into_a_source, false, false, "the last result a row into the first node's source" },
        { 64, 300, 1, k_in_place, true, false, "each result over its parent's memory, as the allocator places them" },
        { 64, 4096, 1, k_apart, true, true, "a prompt's rows: 32 blocks, uneven shares on 3 and 15 workers" },
        { 64, 4096, 1, k_in_place, true, true, "in place on many workers: each block's rows are one part's alone" },
        { 64, 4096, 1, k_result_a_row_into_a_source, false, false, "a row off on many workers ends the run too" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_context * x = h.ctx;
        zarn_tensor * a = random_f32(x, c.ne0, c.rows, 1, 1, 51);
        zarn_tensor * b = random_f32(x, c.ne0, c.rows, 1, 1, 52);
        zarn_tensor * w = random_f32(x, c.ne0, 1, 1, 1, 53);
        zarn_tensor * z = random_f32(x, c.ne0, c.rows, 1, 1, 54);
        zarn_tensor * arena = zarn_new_tensor_2d(x, ZARN_TYPE_F32, c.ne0, c.rows + 1);
        std::vector<zarn_tensor *> nodes;
        auto add_node = [&](zarn_tensor * t) {
            nodes.push_back(t);
            return t;
        };
        zarn_tensor * t = add_node(zarn_sub(x, a, b));
        t = add_node(zarn_mul(x, t, w));
        t = add_node(zarn_sigmoid(x, t));
        t = add_node(zarn_scale(x, t, -0.5f));
        t = add_node(zarn_exp(x, t));
        t = add_node(zarn_norm(x, zarn_reshape_2d(x, t, c.ne0 / c.norm_split, c.rows * c.norm_split), 1e-5f));
        t = add_node(zarn_neg(x, zarn_reshape_2d(x, t, c.ne0, c.rows)));
        t = add_node(zarn_add(x, t, z));
        zarn_cgraph * g = zarn_new_graph(x);
        zarn_build_forward_expand(g, t);
        if (c.at == k_result_a_row_into_a_source) {
            // the first source a no longer read after the SUB: memory a later result may take, one row in
            memcpy(arena->data, a->data, zarn_nbytes(a));
            a->data = arena->data;
            t->data = (float *) arena->data + c.ne0;
        } else if (c.at == k_in_place) {
            for (size_t k = 1; k < nodes.size(); k++) {
                nodes[k]->data = nodes[0]->data;
            }
            for (int k = 0; k < zarn_graph_n_nodes(g); k++) {
                zarn_tensor * v = zarn_graph_node(g, k);
                if (v->view_src != nullptr) {
                    v->data = (char *) v->view_src->data + v->view_offs;
                }
            }
        }
        const std::vector<float> a_values((const float *) a->data, (const float *) a->data + zarn_nelements(a));
        auto restore = [&] { memcpy(a->data, a_values.data(), a_values.size() * sizeof(float)); };
        ASSERT_EQ(compute(g, 1, nullptr, nullptr, nullptr, true), ZARN_STATUS_SUCCESS);
        const std::vector<float> want((const float *) t->data, (const float *) t->data + zarn_nelements(t));
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        fill(t, NAN);
        restore();
        const std::vector<float> got = compute_values(g, 1, nullptr, { t });
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        for (int nth : { 3, 8, 15 }) {
            SCOPED_TRACE(testing::Message() << "workers=" << nth);
            fill(t, NAN);
            restore();
            const std::vector<float> got_n = compute_values(g, nth, nullptr, { t });
            EXPECT_EQ(memcmp(got_n.data(), want.data(), want.size() * sizeof(float)), 0);
        }

        const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                               std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
        for (int nth : { 1, 8 }) {
            SCOPED_TRACE(testing::Message() << "schedule on " << nth);
            const zarn_sched sched = schedule_of(g, nth);
            int runs = 0, longest = 0;
            for (const zarn_sched_item & item : sched.items) {
                if (item.kind == ZARN_SCHED_ROW_BLOCKS) {
                    runs++;
                    longest = std::max(longest, item.n - item.node + 1);
                }
            }
            // a run spans graph nodes from its first to its last, the reshapes between them too
            if ((nth == 1 ? c.one_run : c.run_on_8) && fusion_on) {
                EXPECT_EQ(runs, 1);
                EXPECT_EQ(longest, zarn_graph_n_nodes(g));
            } else {
                EXPECT_LT(longest, zarn_graph_n_nodes(g));
            }
        }
    }
}

// A token's per-head products (one activation row per weight plane, as the latent attention's key and
// value up-projections take them): chunks over each plane's rows that the workers share, with the bits
// of one worker, also for rows that lie apart in a permuted view and for planes shared by several rows.
TEST(cpu_sched, token_per_head_products_give_the_bits_of_one_worker) {
    const struct { zarn_type type; int64_t k, m, planes, heads; bool permuted, chunked; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  64,  48, 4, 4,  false, true,  "f32 rows read as they are" },
        { ZARN_TYPE_F16,  64,  40, 4, 4,  true,  true,  "f16 rows converted one by one from a permuted view" },
        { ZARN_TYPE_Q8_0, 32,  256, 8, 8, true,  true,  "q8_0 rows of one block, the short-row kernel" },
        { ZARN_TYPE_Q8_0, 256, 64, 2, 8,  false, true,  "four heads on each weight plane" },
        { ZARN_TYPE_F16,  64,  40, 1, 4,  false, false, "one weight plane for four rows: the driver reads it once for all" },
    };
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_context * x = h.ctx;
        const zarn_tensor * wf = random_f32(x, c.k, c.m * c.planes, 1, 1, 11);
        zarn_tensor * w = zarn_new_tensor_3d(x, c.type, c.k, c.m, c.planes);
        zarn_quantize_chunk(c.type, (const float *) wf->data, w->data, 0, c.m * c.planes, c.k, nullptr);
        // the rows of the heads: a row of heads of one token, viewed per plane
        zarn_tensor * q = random_f32(x, c.k, c.heads, 1, 1, 12);
        zarn_tensor * a = c.permuted ? zarn_permute(x, zarn_reshape_3d(x, q, c.k, c.heads, 1), 0, 2, 1, 3)
                                     : zarn_reshape_3d(x, q, c.k, 1, c.heads);
        zarn_tensor * y = zarn_mul_mat(x, w, a);
        zarn_cgraph * g = zarn_new_graph(x);
        zarn_build_forward_expand(g, y);
        expect_bits_of_one_worker(g, pool.tp, { y });
        const zarn_sched sched = schedule_of(g, 8);
        bool product = false;
        for (const zarn_row_product & rp : sched.products) {
            product = product || rp.node == y;
        }
        EXPECT_EQ(product, c.chunked) << "taken as chunks of rows";
    }
}

// A single-row product whose only consumer is a SCALE writes its scaled rows straight into the scale's
// result, in the product's own step: the same bits as the two nodes one after the other (one worker,
// where every node is its own step), with the product's result never written.
TEST(cpu_sched, single_row_product_takes_the_scale_after_it) {
    enum class other { none, second_consumer, bias, onto_row, two_rows };
    const struct { zarn_type type; bool repacked; other o; bool fused; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  false, other::none, true,  "f32 rows read as they are" },
        { ZARN_TYPE_F16,  false, other::none, true,  "f16: the row converted per worker" },
        { ZARN_TYPE_Q4_K, true,  other::none, true,  "q4_K in groups of eight rows" },
        { ZARN_TYPE_F16,  false, other::second_consumer, false, "the product is also read elsewhere" },
        { ZARN_TYPE_F16,  false, other::bias, false, "a scale with a bias" },
        { ZARN_TYPE_F16,  false, other::onto_row, false, "the scale's rows lie on the row the product reads" },
        { ZARN_TYPE_F16,  false, other::two_rows, false, "two activation rows: no single-row product" },
    };
    const int64_t n_in = 256, n_out = 64;
    const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                           std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const bool fused = c.fused && fusion_on;
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 2 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * w = zarn_new_tensor_2d(wctx, c.type, n_in, n_out);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        set_random_quantized(h.ctx, w, 3);

        zarn_tensor * x = random_f32(h.ctx, n_in, c.o == other::two_rows ? 2 : 1, 1, 1, 4);
        const std::vector<float> x0((const float *) x->data, (const float *) x->data + zarn_nelements(x));
        zarn_tensor * p = zarn_mul_mat(h.ctx, w, x);
        zarn_tensor * s = c.o == other::bias ? zarn_scale_bias(h.ctx, p, 0.37f, 0.5f) : zarn_scale(h.ctx, p, 0.37f);
        if (c.o == other::onto_row) {
            // as an allocator may place it once the product was the row's last reader
            s->data = x->data;
        }
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, s);
        if (c.o == other::second_consumer) {
            zarn_build_forward_expand(g, zarn_add(h.ctx, p, p));
        }
        auto run = [&](int nth) {
            memcpy(x->data, x0.data(), x0.size() * sizeof(float));
            fill(p, NAN);
            EXPECT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            const float * ps = (const float *) s->data;
            return std::vector<float>(ps, ps + zarn_nelements(s));
        };
        const std::vector<float> want = run(1);
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        for (int nth : { 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const std::vector<float> got = run(nth);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            EXPECT_EQ(std::isnan(((const float *) p->data)[0]), fused) << "the product's own result written";
        }
        const zarn_sched sched = schedule_of(g, 8);
        bool tail = false;
        for (const zarn_row_product & rp : sched.products) {
            tail = tail || rp.tail == s;
        }
        EXPECT_EQ(tail, fused);
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// A single-row product rectified and squared (a RELU read only by a MUL of it by itself, as a squared-ReLU
// feed-forward builds it) writes the squared rows straight into the MUL's result, in the product's own
// step: the same bits as the three nodes one after another (one worker), neither the product's nor the
// RELU's result written; any other reader of either, or another second factor, keeps the square apart.
TEST(cpu_sched, single_row_product_takes_its_squared_relu) {
    enum class other { none, product_read, relu_read, other_factor, onto_row, two_rows };
    const struct { zarn_type type; bool repacked; other o; bool fused; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  false, other::none,         true,  "f32 rows read as they are" },
        { ZARN_TYPE_Q4_K, true,  other::none,         true,  "q4_K in groups of eight rows, as a channel mix's key" },
        { ZARN_TYPE_Q8_0, false, other::none,         true,  "q8_0: the row converted per worker" },
        { ZARN_TYPE_F16,  false, other::product_read, false, "the product is also read elsewhere" },
        { ZARN_TYPE_F16,  false, other::relu_read,    false, "the rectified rows are also read elsewhere" },
        { ZARN_TYPE_F16,  false, other::other_factor, false, "the RELU times another row: no square" },
        { ZARN_TYPE_F16,  false, other::onto_row,     false, "the square's rows lie on the row the product reads" },
        { ZARN_TYPE_F16,  false, other::two_rows,     false, "two activation rows: no single-row product" },
    };
    const int64_t n_in = 256, n_out = 64;
    const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                           std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const bool fused = c.fused && fusion_on;
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 2 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * w = zarn_new_tensor_2d(wctx, c.type, n_in, n_out);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        set_random_quantized(h.ctx, w, 5);

        const int64_t rows = c.o == other::two_rows ? 2 : 1;
        zarn_tensor * x = random_f32(h.ctx, n_in, rows, 1, 1, 6);
        const std::vector<float> x0((const float *) x->data, (const float *) x->data + zarn_nelements(x));
        zarn_tensor * p = zarn_mul_mat(h.ctx, w, x);
        zarn_tensor * r = zarn_relu(h.ctx, p);
        zarn_tensor * s = zarn_mul(h.ctx, r, c.o == other::other_factor ? random_f32(h.ctx, n_out, rows, 1, 1, 7) : r);
        if (c.o == other::onto_row) {
            // as an allocator may place it once the product was the row's last reader
            s->data = x->data;
        }
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, s);
        if (c.o == other::product_read) {
            zarn_build_forward_expand(g, zarn_add(h.ctx, p, p));
        } else if (c.o == other::relu_read) {
            zarn_build_forward_expand(g, zarn_add(h.ctx, r, r));
        }
        auto run = [&](int nth) {
            memcpy(x->data, x0.data(), x0.size() * sizeof(float));
            fill(p, NAN);
            fill(r, NAN);
            EXPECT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            const float * ps = (const float *) s->data;
            return std::vector<float>(ps, ps + zarn_nelements(s));
        };
        const std::vector<float> want = run(1);
        int zeros = 0;
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
            zeros += v == 0.0f;
        }
        ASSERT_GT(zeros, 0) << "some rows rectified";
        for (int nth : { 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const std::vector<float> got = run(nth);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            // a single-row product read by its RELU alone writes into the RELU's rows even where no square follows
            const bool p_unwritten = fusion_on && c.o != other::product_read && c.o != other::two_rows;
            EXPECT_EQ(std::isnan(((const float *) p->data)[0]), p_unwritten) << "the product's own result written";
            EXPECT_EQ(std::isnan(((const float *) r->data)[0]), fused) << "the RELU's result written";
        }
        const zarn_sched sched = schedule_of(g, 8);
        bool taken = false;
        for (const zarn_row_product & rp : sched.products) {
            taken = taken || rp.relu_sqr == s;
        }
        EXPECT_EQ(taken, fused);
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// A single-row product whose only reader is an element-wise activation right after it (the first
// product of a low-rank path) writes the activated rows straight into the activation's result, in the
// product's own step: the same bits as the two nodes one after another (one worker), the product's own
// result never written, and a product reading the activation may then share the next step with the
// products beside the first one. Another reader of the product, an activation lying on the row the
// product reads, or two activation rows keep the nodes apart.
TEST(cpu_sched, single_row_product_takes_its_activation) {
    enum class other { none, product_read, onto_row, two_rows };
    const struct { zarn_type type; bool repacked; zarn_unary_op op; other o; bool fused; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  false, ZARN_UNARY_OP_TANH,    other::none,         true,  "f32 rows into a tanh, as a decay's low-rank path" },
        { ZARN_TYPE_F16,  false, ZARN_UNARY_OP_SIGMOID, other::none,         true,  "f16 rows into a sigmoid, as a gate's low-rank path" },
        { ZARN_TYPE_Q4_K, true,  ZARN_UNARY_OP_TANH,    other::none,         true,  "q4_K in groups of eight rows" },
        { ZARN_TYPE_Q8_0, false, ZARN_UNARY_OP_SIGMOID, other::none,         true,  "q8_0: the row converted per worker" },
        { ZARN_TYPE_F32,  false, ZARN_UNARY_OP_TANH,    other::product_read, false, "the product is also read elsewhere" },
        { ZARN_TYPE_F32,  false, ZARN_UNARY_OP_TANH,    other::onto_row,     false, "the activation lies on the row the product reads" },
        { ZARN_TYPE_F32,  false, ZARN_UNARY_OP_SIGMOID, other::two_rows,     false, "two activation rows: no single-row product" },
    };
    const int64_t n_in = 256, n_out = 64;
    const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                           std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const bool fused = c.fused && fusion_on;
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 2 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * w = zarn_new_tensor_2d(wctx, c.type, n_in, n_out);
        zarn_tensor * w2 = zarn_new_tensor_2d(wctx, ZARN_TYPE_F32, n_out, n_in);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        set_random_quantized(h.ctx, w, 5);
        set_random_quantized(h.ctx, w2, 8);

        const int64_t rows = c.o == other::two_rows ? 2 : 1;
        zarn_tensor * x = random_f32(h.ctx, n_in, rows, 1, 1, 6);
        const std::vector<float> x0((const float *) x->data, (const float *) x->data + zarn_nelements(x));
        zarn_tensor * p = zarn_mul_mat(h.ctx, w, x);
        zarn_tensor * a = zarn_unary(h.ctx, p, c.op);
        if (c.o == other::onto_row) {
            // as an allocator may place it once the product was the row's last reader
            a->data = x->data;
        }
        // the second product of the path, beside another product of the row
        zarn_tensor * q = zarn_mul_mat(h.ctx, w2, a);
        zarn_tensor * o = zarn_mul_mat(h.ctx, w2, random_f32(h.ctx, n_out, rows, 1, 1, 7));
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, a);
        zarn_build_forward_expand(g, o);
        zarn_build_forward_expand(g, q);
        if (c.o == other::product_read) {
            zarn_build_forward_expand(g, zarn_add(h.ctx, p, p));
        }
        auto run = [&](int nth) {
            memcpy(x->data, x0.data(), x0.size() * sizeof(float));
            fill(p, NAN);
            EXPECT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            std::vector<float> out((const float *) q->data, (const float *) q->data + zarn_nelements(q));
            if (c.o != other::onto_row) {
                out.insert(out.end(), (const float *) a->data, (const float *) a->data + zarn_nelements(a));
            }
            return out;
        };
        const std::vector<float> want = run(1);
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        for (int nth : { 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const std::vector<float> got = run(nth);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            EXPECT_EQ(std::isnan(((const float *) p->data)[0]), fused) << "the product's own result written";
        }
        const zarn_sched sched = schedule_of(g, 8);
        bool taken = false;
        for (const zarn_row_product & rp : sched.products) {
            taken = taken || rp.unary == a;
        }
        EXPECT_EQ(taken, fused);
        if (fused) {
            // the first product and the product beside it in one step, the second product of the path in the next
            EXPECT_EQ(step_of(sched, g, p), step_of(sched, g, o));
            EXPECT_EQ(step_of(sched, g, q), step_of(sched, g, p) + 1);
        }
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// The element-wise nodes around an RWKV-7 recurrence, as its time mix builds them (before it: the
// key's scalings and norm, the learning rate, the decay, the value mixed towards the first layer's and
// the bonus of each head; after it: a norm over each head's values, times a weight row plus a bias row,
// plus the bonus, times a gate) are computed by the recurrence's parts on their own heads, in its step:
// the same bits as the nodes one after another on one worker, no steps of their own, and the results
// only those nodes read never written. A node between them that folds not (a row copied to a store)
// is passed over; a result others read placed where another part still reads or writes, or one that
// node passed over reads, keeps those nodes apart.
TEST(cpu_sched, wkv7_parts_take_the_element_wise_nodes_around_it) {
    enum class other { none, no_norm, in_place, width_norm, onto_states, onto_source, before_onto_source, local_onto_source,
                       passed_reads, copy_after, copy_after_onto, copy_f32 };
    const struct { int64_t T; other o; bool before, after; const char * why; } cases[] = {
        { 1, other::none,               true,  true,  "one token: the decode step" },
        { 3, other::none,               false, false, "a prompt's tokens: its nodes split by rows over all workers" },
        { 1, other::no_norm,            true,  true,  "no group norm: the sums straight from the outputs" },
        { 1, other::in_place,           true,  true,  "the in-place form writing the store's rows" },
        { 1, other::width_norm,         true,  false, "a norm over the whole width after it, not a head's" },
        { 1, other::onto_states,        true,  false, "the last result placed on the recurrence's state area" },
        { 1, other::onto_source,        true,  false, "the last result placed on a source, shifted by a head" },
        { 1, other::before_onto_source, false, true,  "the key it reads placed on another source, shifted by a head" },
        { 1, other::local_onto_source,  true,  true,  "a sum only folded nodes read placed there: never written" },
        { 1, other::passed_reads,       false, true,  "the copy passed over reads a key scaling: it and what stands before it stay" },
        { 1, other::copy_after,         true,  true,  "the copy standing right after the recurrence, passed over" },
        { 1, other::copy_after_onto,    true,  false, "a copy of f16 values passed over writes the gate the nodes after it read" },
        { 1, other::copy_f32,           true,  true,  "an f32 copy of the channels into a store: folded too" },
    };
    const int64_t S = 16, H = 4, C = S * H;
    const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                           std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        zarn_context * x = h.ctx;
        const int64_t T = c.T;
        uint32_t seed = 20;
        auto chan = [&] { return random_f32(x, C, T, 1, 1, seed++); };
        auto row  = [&] { return random_f32(x, C, 1, 1, 1, seed++); };
        auto heads = [&](zarn_tensor * t) { return zarn_reshape_3d(x, t, S, H, T); };
        // room for r and, one head on, a result shifted against it
        zarn_tensor * arena = zarn_new_tensor_1d(x, ZARN_TYPE_F32, C * T + S);
        zarn_tensor * r = zarn_view_2d(x, arena, C, T, C * sizeof(float), 0);
        {
            const zarn_tensor * rv = chan();
            memcpy(r->data, rv->data, zarn_nbytes(rv));
        }
        zarn_tensor * k = chan(), * v = chan(), * v_first = chan();
        std::vector<zarn_tensor *> before;
        auto node = [&](zarn_tensor * t) {
            before.push_back(t);
            return t;
        };
        // the products' results as leaves, the time mix's nodes on them
        zarn_tensor * kk = node(zarn_mul(x, k, row()));
        zarn_tensor * ka = node(zarn_mul(x, k, row()));
        kk = zarn_reshape_2d(x, node(zarn_l2_norm(x, heads(kk), 1e-12f)), C, T);
        zarn_tensor * a = node(zarn_sigmoid(x, node(zarn_add(x, zarn_scale(x, chan(), 0.3f), row()))));
        zarn_tensor * k2 = node(zarn_add(x, k, node(zarn_sub(x, node(zarn_mul(x, a, ka)), ka))));
        zarn_tensor * wa = node(zarn_neg(x, kk));
        zarn_tensor * wb = node(zarn_mul(x, kk, a));
        zarn_tensor * rk = node(zarn_sum_rows(x, heads(node(zarn_mul(x, node(zarn_mul(x, k2, r)), row())))));
        zarn_tensor * w = node(zarn_exp(x, node(zarn_scale(x, node(zarn_sigmoid(x, node(zarn_add(x, chan(), row())))), -0.606531f))));
        zarn_tensor * mix = node(zarn_sigmoid(x, node(zarn_add(x, chan(), row()))));
        zarn_tensor * v2 = node(zarn_add(x, v, node(zarn_mul(x, node(zarn_sub(x, v_first, v)), mix))));
        zarn_tensor * bonus = zarn_reshape_2d(x, node(zarn_mul(x, heads(v2), rk)), C, T);
        // a row copied into a store between them, as the token shift's
        const bool copy_after = c.o == other::copy_after || c.o == other::copy_after_onto;
        zarn_tensor * gate = chan();
        // in f16: a node that does not fold, passed over (an f32 copy of the channels folds)
        zarn_tensor * shift_store = c.o == other::copy_after_onto ? gate
                                    : zarn_new_tensor_1d(x, c.o == other::copy_f32 ? ZARN_TYPE_F32 : ZARN_TYPE_F16, C * T);
        zarn_tensor * halves = zarn_new_tensor_1d(x, ZARN_TYPE_F16, C * T);
        for (int64_t e = 0; e < C * T; e++) {
            ((uint16_t *) halves->data)[e] = (uint16_t) (0x3800 + (e % 7)); // about a half
        }
        zarn_tensor * copied = zarn_cpy(x, c.o == other::passed_reads ? ka : c.o == other::copy_after_onto ? halves : chan(), shift_store);

        zarn_tensor * store = random_f32(x, S * C, 2, 1, 1, seed++);
        zarn_tensor * wkv = nullptr;
        if (c.o == other::in_place) {
            zarn_tensor * ids = zarn_new_tensor_1d(x, ZARN_TYPE_I32, 1);
            ((int32_t *) ids->data)[0] = 1;
            wkv = zarn_rwkv_wkv7_into(x, heads(r), heads(w), heads(k2), heads(v2), heads(wa), heads(wb), store, ids,
                                      zarn_view_1d(x, store, S * C, 0));
        } else {
            wkv = zarn_rwkv_wkv7(x, heads(r), heads(w), heads(k2), heads(v2), heads(wa), heads(wb),
                                 zarn_view_2d(x, store, S * C, 1, store->nb[1], 0));
        }
        zarn_tensor * y = zarn_view_1d(x, wkv, C * T, 0);
        zarn_tensor * cur = nullptr;
        zarn_tensor * first = nullptr;
        if (c.o == other::no_norm) {
            cur = zarn_reshape_2d(x, y, C, T);
        } else {
            const int64_t len = c.o == other::width_norm ? C : S;
            first = zarn_norm(x, zarn_reshape_2d(x, y, len, C * T / len), 64e-5f);
            cur = zarn_add(x, zarn_mul(x, zarn_reshape_2d(x, first, C, T), row()), row());
        }
        zarn_tensor * sum = zarn_add(x, cur, bonus);
        cur = zarn_mul(x, sum, gate);
        zarn_cgraph * g = zarn_new_graph(x);
        for (zarn_tensor * t : { w, v2, k2, wa, wb, rk, bonus }) {
            zarn_build_forward_expand(g, t);
        }
        if (copy_after) {
            zarn_build_forward_expand(g, wkv);
        }
        zarn_build_forward_expand(g, copied);
        zarn_build_forward_expand(g, cur);
        if (c.o == other::onto_states) {
            // as an allocator may place it once the recurrence's states were copied out
            cur->data = (float *) wkv->data + C * T;
        } else if (c.o == other::onto_source) {
            cur->data = (float *) arena->data + S;
        } else if (c.o == other::before_onto_source) {
            k2->data = (float *) arena->data + S;
        } else if (c.o == other::local_onto_source) {
            // as an allocator may place it once the recurrence has read its sources
            sum->data = (float *) arena->data + S;
        }
        const std::vector<float> r0((const float *) arena->data, (const float *) arena->data + zarn_nelements(arena));
        const std::vector<float> gate0((const float *) gate->data, (const float *) gate->data + zarn_nelements(gate));
        const std::vector<float> store0((const float *) store->data, (const float *) store->data + zarn_nelements(store));
        auto run = [&](int nth) {
            memcpy(arena->data, r0.data(), r0.size() * sizeof(float));
            memcpy(store->data, store0.data(), store0.size() * sizeof(float));
            memcpy(gate->data, gate0.data(), gate0.size() * sizeof(float));
            fill(ka, NAN);
            if (first != nullptr && c.o != other::onto_states) {
                fill(first, NAN);
            }
            EXPECT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            std::vector<float> got((const float *) cur->data, (const float *) cur->data + zarn_nelements(cur));
            got.insert(got.end(), (const float *) store->data, (const float *) store->data + zarn_nelements(store));
            // the copy's bytes, whichever its type
            got.insert(got.end(), (const float *) shift_store->data, (const float *) shift_store->data + zarn_nbytes(shift_store) / sizeof(float));
            return got;
        };
        const std::vector<float> want = run(1);
        for (float e : want) {
            ASSERT_TRUE(std::isfinite(e));
        }
        for (int nth : { 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const std::vector<float> got = run(nth);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            if (c.o != other::passed_reads) {
                EXPECT_EQ(std::isnan(((const float *) ka->data)[0]), c.before && fusion_on) << "a key scaling written";
            }
            if (first != nullptr && c.o != other::onto_states && c.o != other::width_norm) {
                EXPECT_EQ(std::isnan(((const float *) first->data)[0]), c.after && fusion_on) << "the norm written";
            }
        }
        const zarn_sched sched = schedule_of(g, 8);
        std::vector<const zarn_tensor *> folded;
        for (const zarn_sched_item & item : sched.items) {
            if (item.kind == ZARN_SCHED_WKV7_FOLD) {
                EXPECT_EQ(zarn_graph_node(g, item.node), wkv);
                const int * f = &sched.fold_nodes[(size_t) item.n];
                for (int m = 0; m < f[0]; m++) {
                    folded.push_back(zarn_graph_node(g, f[2 + 4 * m]));
                }
            }
        }
        auto has = [&](const zarn_tensor * t) { return std::find(folded.begin(), folded.end(), t) != folded.end(); };
        for (const zarn_tensor * t : before) {
            if (c.o != other::passed_reads || t == ka) {
                EXPECT_EQ(has(t), c.before && fusion_on) << "folded before the recurrence: " << zarn_op_desc(t);
            }
        }
        EXPECT_EQ(has(cur), c.after && fusion_on) << "folded after it";
        EXPECT_EQ(has(copied), c.o == other::copy_f32 && fusion_on) << "the row copy";
    }
}

// Single-row products each followed by an adapter's low-rank term, W x + B (s * A x), built as a model
// builds them (the middle products A x first, then each product, its B product and the sum): each
// product's chunks add the term to its rows once the middle product's chunks are done, in the step of
// the middle products. On one worker the product's own driver runs, then its term and the sum in one
// pass. The same bits as the nodes one after another (f16 pairs of B's rows: as close as m in f32 is to
// m in f16; B stored transposed, an outer product: the same bits),
// on one worker, with tasks and with barriers, and neither the low-rank product's result written nor,
// on several workers, the product's own.
TEST(cpu_sched, single_row_products_take_their_low_rank_terms) {
    enum class other { none, unit_scale, prod_read, low_read, two_rows, onto_row, two_terms, transposed };
    const struct { zarn_type w_type; bool repacked; zarn_type ab_type; int n_weights; other o; bool fused; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  false, ZARN_TYPE_F32, 1, other::none,       true,  "f32 weight and pair" },
        { ZARN_TYPE_F16,  false, ZARN_TYPE_F16, 1, other::none,       true,  "f16 pair: the middle row converted per chunk" },
        { ZARN_TYPE_Q4_K, true,  ZARN_TYPE_F16, 3, other::none,       true,  "three repacked weights over one row, as query, key and value" },
        { ZARN_TYPE_Q8_0, false, ZARN_TYPE_F32, 2, other::unit_scale, true,  "scale 1: the middle product itself is m" },
        { ZARN_TYPE_F16,  false, ZARN_TYPE_F16, 1, other::prod_read,  false, "the weight's product is also read elsewhere" },
        { ZARN_TYPE_F16,  false, ZARN_TYPE_F16, 1, other::low_read,   false, "the low-rank product is also read elsewhere" },
        { ZARN_TYPE_F16,  false, ZARN_TYPE_F16, 1, other::two_rows,   false, "two activation rows: no single-row product" },
        { ZARN_TYPE_F16,  false, ZARN_TYPE_F16, 1, other::onto_row,   false, "the sum's rows lie on the row the product reads" },
        { ZARN_TYPE_F32,  false, ZARN_TYPE_F32, 1, other::two_terms,  true,  "two adapters: the first term fused, the second summed after" },
        { ZARN_TYPE_F32,  false, ZARN_TYPE_F32, 1, other::transposed, true,  "B stored transposed: an outer product with m as a column" },
        { ZARN_TYPE_Q4_K, true,  ZARN_TYPE_F16, 3, other::transposed, true,  "f16 B transposed, three repacked weights over one row" },
    };
    const int64_t n_in = 256, n_out = 96, rank = 16;
    const bool fusion_on = std::getenv("ZARN_CPU_DISABLE_FUSION") == nullptr ||
                           std::atoi(std::getenv("ZARN_CPU_DISABLE_FUSION")) != 1;
    pool_holder pool(8);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const bool fused = c.fused && fusion_on;
        ctx_holder h;
        zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        std::vector<zarn_tensor *> ws;
        for (int k = 0; k < c.n_weights; k++) {
            ws.push_back(zarn_new_tensor_2d(wctx, c.w_type, n_in, n_out));
        }
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repacked ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        for (int k = 0; k < c.n_weights; k++) {
            set_random_quantized(h.ctx, ws[(size_t) k], 10 + (uint32_t) k);
        }
        // an adapter pair: A (n_in to rank) and B (rank to n_out), in the pair's type
        auto pair_tensor = [&](int64_t ne0, int64_t ne1, uint32_t seed) {
            const zarn_tensor * f = random_f32(h.ctx, ne0, ne1, 1, 1, seed);
            zarn_tensor * t = zarn_new_tensor_2d(h.ctx, c.ab_type, ne0, ne1);
            if (c.ab_type == ZARN_TYPE_F32) {
                memcpy(t->data, f->data, zarn_nbytes(t));
            } else {
                zarn_fp32_to_fp16_row((const float *) f->data, (zarn_fp16_t *) t->data, zarn_nelements(t));
            }
            return t;
        };

        zarn_tensor * x = random_f32(h.ctx, n_in, c.o == other::two_rows ? 2 : 1, 1, 1, 4);
        const std::vector<float> x0((const float *) x->data, (const float *) x->data + zarn_nelements(x));
        std::vector<zarn_tensor *> mids, extra_mids;
        for (int k = 0; k < c.n_weights; k++) {
            zarn_tensor * m = zarn_mul_mat(h.ctx, pair_tensor(n_in, rank, 20 + k), x);
            mids.push_back(c.o == other::unit_scale ? m : zarn_scale(h.ctx, m, 0.37f));
            if (c.o == other::two_terms) {
                extra_mids.push_back(zarn_scale(h.ctx, zarn_mul_mat(h.ctx, pair_tensor(n_in, rank, 40 + k), x), 0.5f));
            }
        }
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        for (zarn_tensor * m : mids) {
            zarn_build_forward_expand(g, m);
        }
        for (zarn_tensor * m : extra_mids) {
            zarn_build_forward_expand(g, m);
        }
        // the columns of the outer products, views staged with the middle products as a model does
        std::vector<zarn_tensor *> cols;
        for (zarn_tensor * m : mids) {
            cols.push_back(c.o == other::transposed ? zarn_transpose(h.ctx, m) : m);
            zarn_build_forward_expand(g, cols.back());
        }
        std::vector<zarn_tensor *> prods, lows, sums;
        for (int k = 0; k < c.n_weights; k++) {
            zarn_tensor * p = zarn_mul_mat(h.ctx, ws[(size_t) k], x);
            zarn_build_forward_expand(g, p);
            zarn_tensor * lo = c.o == other::transposed ? zarn_out_prod(h.ctx, pair_tensor(n_out, rank, 30 + k), cols[(size_t) k])
                                                        : zarn_mul_mat(h.ctx, pair_tensor(rank, n_out, 30 + k), mids[(size_t) k]);
            zarn_tensor * sum = zarn_add(h.ctx, p, lo);
            if (c.o == other::onto_row) {
                // as an allocator may place it once the product was the row's last reader
                sum->data = x->data;
            }
            zarn_build_forward_expand(g, sum);
            if (c.o == other::two_terms) {
                zarn_tensor * lo2 = zarn_mul_mat(h.ctx, pair_tensor(rank, n_out, 50 + k), extra_mids[(size_t) k]);
                sum = zarn_add(h.ctx, sum, lo2);
                zarn_build_forward_expand(g, sum);
            }
            prods.push_back(p);
            lows.push_back(lo);
            sums.push_back(sum);
        }
        if (c.o == other::prod_read) {
            zarn_build_forward_expand(g, zarn_scale(h.ctx, prods[0], 2.0f));
        }
        if (c.o == other::low_read) {
            zarn_build_forward_expand(g, zarn_scale(h.ctx, lows[0], 2.0f));
        }
        auto run = [&](int nth, bool nodes_one_by_one) {
            memcpy(x->data, x0.data(), x0.size() * sizeof(float));
            // a term that read m before its chunks were done would read NaN
            for (int k = 0; k < c.n_weights; k++) {
                fill(prods[(size_t) k], NAN);
                fill(lows[(size_t) k], NAN);
                fill(mids[(size_t) k], NAN);
            }
            EXPECT_EQ(compute(g, nth, pool.tp, nullptr, nullptr, nodes_one_by_one), ZARN_STATUS_SUCCESS);
            std::vector<float> all;
            for (const zarn_tensor * t : sums) {
                all.insert(all.end(), (const float *) t->data, (const float *) t->data + zarn_nelements(t));
            }
            return all;
        };
        // the reference computation fuses nothing
        const std::vector<float> want = run(1, true);
        for (float v : want) {
            ASSERT_TRUE(std::isfinite(v));
        }
        // A fused f16 term reads m in f32 where the node rounds it to f16 (relative 2^-11 a value): each
        // result may differ by 2^-11 of its term's sum of |b m|, and a few roundings of the sum
        const bool exact = !fused || c.ab_type != ZARN_TYPE_F16 || c.o == other::transposed;
        std::vector<double> bound;
        for (int k = 0; k < c.n_weights && !exact; k++) {
            const zarn_tensor * b = lows[(size_t) k]->src[0];
            const float * m = (const float *) mids[(size_t) k]->data;
            for (int64_t j = 0; j < n_out; j++) {
                double t = 0.0;
                for (int64_t i = 0; i < rank; i++) {
                    t += std::abs((double) zarn_fp16_to_fp32(((const zarn_fp16_t *) b->data)[j * rank + i]) * m[i]);
                }
                bound.push_back(t * std::ldexp(1.0, -11) + 4.0 * std::numeric_limits<float>::epsilon() * (t + std::abs(want[bound.size()])));
            }
        }
        for (const bool no_tasks : { false, true }) {
            pool.tp->sched_options.no_tasks = no_tasks;
            for (int nth : { 1, 3, 8 }) {
                SCOPED_TRACE(testing::Message() << nth << " threads" << (no_tasks ? ", steps end at barriers" : ""));
                // twice: the second run reuses the steps and their chunk counters
                for (int rep = 0; rep < 2; rep++) {
                    const std::vector<float> got = run(nth, false);
                    ASSERT_EQ(got.size(), want.size());
                    if (exact) {
                        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
                    } else {
                        for (size_t j = 0; j < want.size(); j++) {
                            EXPECT_LE(std::abs((double) got[j] - want[j]), bound[j]) << "result " << j;
                        }
                    }
                    EXPECT_EQ(std::isnan(((const float *) prods[0]->data)[0]), fused && nth > 1) << "the product's own result written";
                    EXPECT_EQ(std::isnan(((const float *) lows[0]->data)[0]), fused) << "the low-rank product's result written";
                }
            }
        }
        pool.tp->sched_options.no_tasks = false;

        // one worker: each fused product is one item with its term and sum
        const zarn_sched one = schedule_of(g, 1);
        int n_one = 0;
        for (const zarn_sched_item & item : one.items) {
            n_one += item.kind == ZARN_SCHED_LORA;
        }
        EXPECT_EQ(n_one, fused ? c.n_weights : 0);

        const zarn_sched sched = schedule_of(g, 8);
        int n_fused = 0;
        for (const zarn_row_product & rp : sched.products) {
            n_fused += rp.lora_add != nullptr;
        }
        EXPECT_EQ(n_fused, fused ? c.n_weights : 0);
        if (fused) {
            // every product in the step of the middle products that its terms wait for
            for (int k = 0; k < c.n_weights; k++) {
                const zarn_tensor * m = mids[(size_t) k];
                EXPECT_EQ(step_of(sched, g, prods[(size_t) k]), step_of(sched, g, m->op == ZARN_OP_SCALE ? m->src[0] : m));
            }
        }
        // a chunk whose middle product's worker is held back (its chunks never counted) computes m for
        // itself: the sum's rows as above, with m's own memory never read
        for (const zarn_row_product & rp : sched.products) {
            if (rp.lora_add == nullptr || rp.wait == nullptr || c.o == other::two_terms) {
                continue;
            }
            const size_t k = (size_t) (std::find(prods.begin(), prods.end(), rp.node) - prods.begin());
            ASSERT_LT(k, prods.size());
            run(1, true); // the nodes one by one leave each product's rows in its own result
            fill(mids[k], NAN);
            std::memcpy(rp.lora_add->data, prods[k]->data, zarn_nbytes(rp.lora_add));
            std::atomic<int> never{ 0 };
            zarn_row_product held = rp;
            held.wait   = &never;
            held.wait_n = 1;
            zarn_row_product_finish(&held, 0, n_out);
            const float * got = (const float *) rp.lora_add->data;
            for (int64_t j = 0; j < n_out; j++) {
                const size_t at = k * (size_t) n_out + (size_t) j;
                if (exact) {
                    EXPECT_EQ(std::memcmp(&got[j], &want[at], sizeof(float)), 0) << "held back, result " << j;
                } else {
                    EXPECT_LE(std::abs((double) got[j] - want[at]), bound[at]) << "held back, result " << j;
                }
            }
        }
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// Steps that end once their tasks are done, between steps whose one node runs on every worker at once
// (a product of many rows, which takes chunks from the counter and waits at its own barrier; a soft
// max): the same bits on any number of workers, and with every step ending at a barrier instead.
TEST(cpu_sched, task_steps_between_gang_steps_give_the_bits_of_one_worker) {
    ctx_holder h;
    zarn_context * c = h.ctx;
    zarn_tensor * x   = random_f32(c, 256, 1, 1, 1, 1);
    zarn_tensor * a   = zarn_mul_mat(c, random_f32(c, 256, 96, 1, 1, 2), x);                 // row chunks
    zarn_tensor * b   = zarn_add(c, a, random_f32(c, 96, 1, 1, 1, 3));                       // worker 0 alone
    zarn_tensor * m   = zarn_mul_mat(c, random_f32(c, 256, 64, 1, 1, 4), random_f32(c, 256, 24, 1, 1, 5)); // gang
    zarn_tensor * sm  = zarn_soft_max(c, m);                                                 // gang
    zarn_tensor * sq  = zarn_mul(c, sm, sm);                                                 // parts by worker
    zarn_tensor * e   = zarn_mul_mat(c, random_f32(c, 96, 40, 1, 1, 6), b);                  // row chunks after b
    zarn_tensor * f   = zarn_mul_mat(c, random_f32(c, 64, 48, 1, 1, 7), zarn_cont(c, zarn_view_2d(c, sq, 64, 1, sq->nb[1], 0)));
    zarn_tensor * out = zarn_add(c, zarn_mul_mat(c, random_f32(c, 40, 64, 1, 1, 8), e), zarn_mul_mat(c, random_f32(c, 48, 64, 1, 1, 9), f));
    const std::vector<zarn_tensor *> results = { a, b, sm, sq, e, f, out };
    zarn_cgraph * g = zarn_new_graph(c);
    for (zarn_tensor * t : results) {
        zarn_build_forward_expand(g, t);
    }
    auto run = [&](int nth, zarn_threadpool * tp) { return compute_values(g, nth, tp, results); };
    pool_holder pool(8);
    const std::vector<float> want = run(1, pool.tp);
    for (const bool no_tasks : { false, true }) {
        pool.tp->sched_options.no_tasks = no_tasks;
        for (int nth : { 2, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads" << (no_tasks ? ", steps end at barriers" : ""));
            // twice: the second run reuses the steps and finds the counters as the first left them
            for (int rep = 0; rep < 2; rep++) {
                const std::vector<float> got = run(nth, pool.tp);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            }
            EXPECT_EQ(pool.tp->sched.tasks, !no_tasks);
        }
    }
}

// A token's attention over a long cache splits the keys between the workers: its two halves (the key
// slices, then the merge of their records) run as steps of tasks that any worker present takes, never as
// a step that waits for every worker at its start and at a barrier between the halves. A slice takes at
// least 128 keys of the cache view (a short cache goes to fewer slices than workers, each then cut into
// parts of its heads; heads that all read one key row are cut into their sets of eight on any cache
// when more than three workers share it), the merge a task per run of a row's columns (about two a
// worker); the slices and the merge order follow the worker count, so the bits are those of the same
// count at barriers.
TEST(cpu_sched, split_key_attention_runs_as_two_task_steps) {
    struct fa_sched_case {
        int64_t n_kv, n_head, n_head_kv;
        bool split;
        int  parts[3]; // key-slice tasks on 2, 3 and 8 workers
        int  merge[3]; // merge tasks on 2, 3 and 8 workers
        const char * why;
    };
    const fa_sched_case cases[] = {
        { 600, 8, 2, true,  { 2, 3, 8 }, { 8, 8, 16 },    "one query on 600 keys: split between the workers; on 8, 4 slices of 2 groups, rows merged in halves" },
        { 700, 4, 4, true,  { 2, 3, 5 }, { 4, 8, 8 },     "plain heads: split too; on 8, 5 slices, too few heads to cut; on 3, rows merged in halves" },
        { 700, 16, 16, true, { 2, 3, 5 }, { 16, 16, 16 }, "16 plain heads on 5 slices: parts of strided rows would gain too little"  },
        { 520, 16, 16, true, { 2, 3, 8 }, { 16, 16, 16 }, "16 plain heads: on 8, 4 slices of two parts of 8 heads"                    },
        { 520, 16, 1, true,  { 2, 3, 8 }, { 16, 16, 16 }, "one group of 16 heads: its two halves on 8 (rows read whole), whole on 2 and 3" },
        { 2000, 16, 1, true, { 2, 3, 16 }, { 16, 16, 16 }, "one group of 16 heads on a long cache: a slice a worker, on 8 each in halves" },
        { 2000, 8, 2, true,  { 2, 3, 8 }, { 8, 8, 16 },   "two groups on a long cache: a slice a worker, whole"                       },
        { 100, 8, 2, false, { 2, 2, 2 }, { 0, 0, 0 },     "a short cache: one step of tasks, one per group of heads of a key head"      },
        { 100, 3, 3, false, { 3, 3, 3 }, { 0, 0, 0 },     "a short cache, 3 heads of their own: a task a head, none empty on 8"         },
        { 100, 16, 16, false, { 8, 8, 16 }, { 0, 0, 0 },  "a short cache, 16 heads: about four chunks a worker, a head at least"      },
    };
    for (const fa_sched_case & fc : cases) {
        SCOPED_TRACE(fc.why);
        ctx_holder h(32u << 20);
        zarn_context * c = h.ctx;
        const int64_t D = 64;
        zarn_tensor * x = random_f32(c, 128, 1, 1, 1, 1);
        zarn_tensor * q = zarn_reshape_3d(c, zarn_mul_mat(c, random_f32(c, 128, D * fc.n_head, 1, 1, 2), x), D, 1, fc.n_head);
        zarn_tensor * k = random_f32(c, D, fc.n_kv, fc.n_head_kv, 1, 3);
        zarn_tensor * v = random_f32(c, D, fc.n_kv, fc.n_head_kv, 1, 4);
        zarn_tensor * att = zarn_flash_attn_ext(c, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        zarn_tensor * out = zarn_mul_mat(c, random_f32(c, D * fc.n_head, 32, 1, 1, 5), zarn_reshape_1d(c, att, D * fc.n_head));
        zarn_cgraph * g = zarn_new_graph(c);
        zarn_build_forward_expand(g, out);
        const std::vector<zarn_tensor *> results = { att, out };

        constexpr int k_nth[] = { 2, 3, 8 };
        for (int ti = 0; ti < 3; ti++) {
            const int nth = k_nth[ti];
            SCOPED_TRACE(testing::Message() << nth << " threads");
            const zarn_sched sched = schedule_of(g, nth);
            int keys = -1, merge = -1, rows = -1, gangs = 0;
            for (int s = 0; s < sched.n_steps(); s++) {
                for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
                    keys  = sched.items[(size_t) it].kind == ZARN_SCHED_FA_KEYS ? s : keys;
                    merge = sched.items[(size_t) it].kind == ZARN_SCHED_FA_MERGE ? s : merge;
                    rows  = sched.items[(size_t) it].kind == ZARN_SCHED_FA_ROWS ? s : rows;
                }
                gangs += sched.steps[(size_t) s].gang;
            }
            EXPECT_EQ(gangs, 0) << "no step waits for every worker";
            if (!fc.split) {
                EXPECT_EQ(keys, -1);
                ASSERT_GE(rows, 0) << "the row path's chunks as tasks";
                EXPECT_EQ(sched.step_begin[(size_t) rows + 1] - sched.step_begin[(size_t) rows], 1) << "a step of its own";
                EXPECT_EQ(sched.steps[(size_t) rows].n_parts, fc.parts[ti]) << "one task per chunk that holds rows";
                continue;
            }
            EXPECT_EQ(rows, -1);
            ASSERT_GE(keys, 0);
            EXPECT_EQ(merge, keys + 1) << "the merge is the next step";
            for (int s : { keys, merge }) {
                EXPECT_EQ(sched.step_begin[(size_t) s + 1] - sched.step_begin[(size_t) s], 1) << "a step of its own";
            }
            EXPECT_EQ(sched.steps[(size_t) keys].n_parts, fc.parts[ti]) << "one task per slice and head part";
            EXPECT_EQ(sched.steps[(size_t) merge].n_parts, fc.merge[ti]) << "one task per run of a row's columns";
        }

        pool_holder pool(8);
        for (int nth : { 2, 3, 8 }) {
            SCOPED_TRACE(testing::Message() << nth << " threads");
            pool.tp->sched_options.no_tasks = true;
            const std::vector<float> want = compute_values(g, nth, pool.tp, results);
            pool.tp->sched_options.no_tasks = false;
            // twice: the second run reuses the steps
            for (int rep = 0; rep < 2; rep++) {
                const std::vector<float> got = compute_values(g, nth, pool.tp, results);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
            }
        }
    }
}

// A gated unit of one row is split between the workers by columns: the same bits as on one worker,
// whatever the row's length against the blocks of the split and the vector width.
TEST(cpu_sched, one_gated_row_split_by_columns_gives_the_bits_of_one_worker) {
    struct glu_case {
        int64_t n;
        bool    halves; // value and gate as the two halves of one row
        zarn_glu_op op;
        const char * why;
    };
    const glu_case cases[] = {
        { 5632, false, ZARN_GLU_OP_SWIGLU, "a feed-forward row: many blocks per worker" },
        { 100, false, ZARN_GLU_OP_SWIGLU, "a block and a part with a tail shorter than a vector" },
        { 13, false, ZARN_GLU_OP_SWIGLU, "less than a block: one worker computes it all" },
        { 300, true, ZARN_GLU_OP_SWIGLU, "the halves of one row" },
        { 1000, false, ZARN_GLU_OP_GEGLU, "the generic gated row" },
    };
    pool_holder pool(8);
    for (const glu_case & gc : cases) {
        SCOPED_TRACE(gc.why);
        ctx_holder h;
        zarn_tensor * y = gc.halves ? zarn_glu(h.ctx, random_f32(h.ctx, 2 * gc.n, 1), gc.op, false)
                                    : zarn_glu_split(h.ctx, random_f32(h.ctx, gc.n, 1), random_f32(h.ctx, gc.n, 1, 1, 1, 2), gc.op);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, y);
        ASSERT_EQ(compute(g, 1, pool.tp), ZARN_STATUS_SUCCESS);
        const std::vector<float> want((const float *) y->data, (const float *) y->data + gc.n);
        for (int nth : { 3, 8 }) {
            fill(y, NAN);
            ASSERT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(y->data, want.data(), want.size() * sizeof(float)), 0) << nth << " threads";
        }
    }
}

// One activation row whose values lie apart (every second value of a column) is gathered by the
// repacked product, not read as if its values were adjacent, and gives the bits of the adjacent copy.
TEST(cpu_sched, strided_activation_row_on_the_repacked_road) {
    zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * w = zarn_new_tensor_2d(wctx, ZARN_TYPE_Q4_K, 256, 64);
    zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, zarn_backend_cpu_repack_buffer_type());
    std::vector<float> wv(256 * 64);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float & f : wv) {
        f = d(rng);
    }
    std::vector<uint8_t> wq(zarn_nbytes(w));
    zarn_quantize_chunk(ZARN_TYPE_Q4_K, wv.data(), wq.data(), 0, 64, 256, nullptr);
    zarn_backend_tensor_set(w, wq.data(), 0, wq.size());

    ctx_holder h;
    zarn_tensor * pairs = random_f32(h.ctx, 2, 256);
    // column 0 of pairs: 256 values 8 bytes apart
    zarn_tensor * col = zarn_transpose(h.ctx, zarn_view_2d(h.ctx, pairs, 1, 256, pairs->nb[1], 0));
    ASSERT_EQ(col->nb[0], 2 * sizeof(float));
    zarn_tensor * dense = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 256, 1);
    for (int i = 0; i < 256; i++) {
        ((float *) dense->data)[i] = ((const float *) pairs->data)[2 * i];
    }
    zarn_tensor * y_col   = zarn_mul_mat(h.ctx, w, col);
    zarn_tensor * y_dense = zarn_mul_mat(h.ctx, w, dense);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y_col);
    zarn_build_forward_expand(g, y_dense);
    pool_holder pool(8);
    for (int nth : { 1, 8 }) {
        SCOPED_TRACE(testing::Message() << nth << " threads");
        fill(y_col, NAN);
        ASSERT_EQ(compute(g, nth, pool.tp), ZARN_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(y_col->data, y_dense->data, 64 * sizeof(float)), 0);
    }
    zarn_backend_buffer_free(wbuf);
    zarn_free(wctx);
}

// ---------------------------------------------------------------------------------------------
// Backend, device and registry

TEST(cpu_backend, registry_and_entry_points) {
    zarn_backend_reg_t reg = zarn_backend_cpu_reg();
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(zarn_backend_reg_name(reg), "CPU");
    EXPECT_EQ(zarn_backend_reg_dev_count(reg), 1u);
    EXPECT_EQ(zarn_backend_reg_dev_get(reg, 0), zarn_backend_reg_dev_get(reg, 0));

    const char * names[] = {
        "zarn_backend_set_n_threads", "zarn_backend_dev_get_extra_bufts", "zarn_backend_get_features",
        "zarn_backend_set_abort_callback", "zarn_backend_cpu_numa_init", "zarn_backend_cpu_is_numa",
        "zarn_backend_cpu_set_use_ref", "zarn_threadpool_new", "zarn_threadpool_free", "zarn_backend_cpu_set_threadpool",
    };
    for (const char * n : names) {
        EXPECT_NE(zarn_backend_reg_get_proc_address(reg, n), nullptr) << n;
    }
    for (const char * n : { "ZARN_BACKEND_SET_N_THREADS", "zarn_backend_comm_init", "zarn_backend_comm_free", "" }) {
        EXPECT_EQ(zarn_backend_reg_get_proc_address(reg, n), nullptr) << n;
    }
    EXPECT_EQ(zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_n_threads"), (void *) zarn_backend_cpu_set_n_threads);

    auto get_extra = (zarn_backend_dev_get_extra_bufts_t) zarn_backend_reg_get_proc_address(reg, "zarn_backend_dev_get_extra_bufts");
    zarn_backend_buffer_type_t * extra = get_extra(zarn_backend_reg_dev_get(reg, 0));
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(extra[0], nullptr) << "the repack buffer type";
    EXPECT_STREQ(zarn_backend_buft_name(extra[0]), "CPU_REPACK");
    EXPECT_EQ(extra[1], nullptr) << "the only extra buffer type";

    abort_result r = run_in_child([&] { zarn_backend_reg_dev_get(reg, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/zarn-cpu:#: ZARN_ASSERT(index == 0) failed");

    // the framework's own registry lists the CPU
    EXPECT_NE(zarn_backend_reg_by_name("CPU"), nullptr);
}

TEST(cpu_backend, features_are_the_processors) {
    auto get_features = (zarn_backend_get_features_t) zarn_backend_reg_get_proc_address(zarn_backend_cpu_reg(), "zarn_backend_get_features");
    ASSERT_NE(get_features, nullptr);
    std::vector<std::string> names;
    for (zarn_backend_feature * f = get_features(zarn_backend_cpu_reg()); f->name != nullptr; f++) {
        EXPECT_STREQ(f->value, "1") << f->name;
        names.push_back(f->name);
    }
    auto has = [&](const char * n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_EQ(has("AVX2"), (bool) zarn_cpu_has_avx2());
    EXPECT_EQ(has("AVX512"), (bool) zarn_cpu_has_avx512());
    EXPECT_EQ(has("FMA"), (bool) zarn_cpu_has_fma());
    EXPECT_EQ(has("F16C"), (bool) zarn_cpu_has_f16c());
    EXPECT_TRUE(has("VOMBAFILE"));
    EXPECT_TRUE(has("REPACK"));
    EXPECT_FALSE(has("NEON"));
    EXPECT_FALSE(has("ACCELERATE")) << "no Accelerate on this platform";
}

TEST(cpu_backend, device_answers) {
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_cpu_reg(), 0);
    EXPECT_STREQ(zarn_backend_dev_name(dev), "CPU");
    EXPECT_GT(std::strlen(zarn_backend_dev_description(dev)), 0u);
    EXPECT_EQ(zarn_backend_dev_type(dev), ZARN_BACKEND_DEVICE_TYPE_CPU);
    size_t free = 0, total = 0;
    zarn_backend_dev_memory(dev, &free, &total);
    EXPECT_GT(total, 0u);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
    zarn_backend_dev_props props;
    zarn_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, zarn_backend_dev_description(dev));
    EXPECT_EQ(props.type, ZARN_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_EQ(props.id, nullptr);
    EXPECT_TRUE(zarn_backend_dev_supports_buft(dev, zarn_backend_cpu_buffer_type()));
}

TEST(cpu_backend, supports_op_cases) {
    ctx_holder h;
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_cpu_reg(), 0);
    zarn_tensor * act32 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 256, 4);
    zarn_tensor * act16 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F16, 256, 4);
    struct { zarn_type w; zarn_tensor * act; bool ok; const char * why; } cases[] = {
        { ZARN_TYPE_F32,     act32, true,  "f32 weights, f32 activations"          },
        { ZARN_TYPE_F16,     act32, true,  "f32 activations are converted to f16"  },
        { ZARN_TYPE_F16,     act16, true,  "activations already f16"               },
        { ZARN_TYPE_BF16,    act16, false, "f16 activations for bf16 weights"      },
        { ZARN_TYPE_IQ2_XXS, act32, false, "a grid type has no kernel here"        },
        { ZARN_TYPE_I32,     act32, false, "no kernel for integers"                },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_tensor * w = zarn_new_tensor_2d(h.ctx, c.w, 256, 8);
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, zarn_mul_mat(h.ctx, w, c.act)), c.ok);
    }
    EXPECT_TRUE(zarn_backend_dev_supports_op(dev, zarn_reshape_2d(h.ctx, act32, 512, 2)));
    EXPECT_TRUE(zarn_backend_dev_supports_op(dev, zarn_rms_norm(h.ctx, act32, 1e-6f)));
    EXPECT_TRUE(zarn_backend_dev_supports_op(dev, zarn_mul(h.ctx, act32, act32)));
}

TEST(cpu_backend, computes_graphs_and_plans) {
    zarn_backend_t be = zarn_backend_cpu_init();
    ASSERT_NE(be, nullptr);
    EXPECT_TRUE(zarn_backend_is_cpu(be));
    EXPECT_FALSE(zarn_backend_is_cpu(nullptr));
    EXPECT_STREQ(zarn_backend_name(be), "CPU");

    ctx_holder h;
    zarn_tensor * w = random_f32(h.ctx, 64, 40);
    zarn_tensor * x = random_f32(h.ctx, 64, 3, 1, 1, 8);
    zarn_tensor * w16 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F16, 64, 40);
    zarn_cpu_fp32_to_fp16((const float *) w->data, (zarn_fp16_t *) w16->data, 64 * 40);
    zarn_tensor * y = zarn_mul_mat(h.ctx, w16, x);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y);

    std::vector<float> ref(40 * 3);
    for (int n_threads : { 1, 3, 0 }) {
        zarn_backend_cpu_set_n_threads(be, n_threads);
        fill(y, 0.0f);
        ASSERT_EQ(zarn_backend_graph_compute(be, g), ZARN_STATUS_SUCCESS);
        if (n_threads == 1) {
            std::memcpy(ref.data(), y->data, sizeof(float) * ref.size());
        } else {
            EXPECT_EQ(0, std::memcmp(ref.data(), y->data, sizeof(float) * ref.size())) << n_threads << " threads";
        }
    }

    // a plan keeps the settings of its creation
    zarn_backend_graph_plan_t plan = zarn_backend_graph_plan_create(be, g);
    ASSERT_NE(plan, nullptr);
    abort_counter c;
    c.abort_at = 0;
    zarn_backend_cpu_set_abort_callback(be, count_and_maybe_abort, &c);
    fill(y, 0.0f);
    EXPECT_EQ(zarn_backend_graph_plan_compute(be, plan), ZARN_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(ref.data(), y->data, sizeof(float) * ref.size()));
    zarn_backend_graph_plan_free(be, plan);
    EXPECT_EQ(zarn_backend_graph_compute(be, g), ZARN_STATUS_ABORTED);
    zarn_backend_cpu_set_abort_callback(be, nullptr, nullptr);

    // a pool given to the backend: the same pool again is not paused, switching away pauses it
    pool_holder pool(4);
    zarn_backend_cpu_set_threadpool(be, pool.tp);
    zarn_backend_cpu_set_n_threads(be, 4);
    ASSERT_EQ(zarn_backend_graph_compute(be, g), ZARN_STATUS_SUCCESS);
    zarn_backend_cpu_set_threadpool(be, pool.tp);
    EXPECT_FALSE(pool.tp->pause.load());
    zarn_backend_cpu_set_threadpool(be, nullptr);
    EXPECT_TRUE(pool.tp->pause.load());
    ASSERT_EQ(zarn_backend_graph_compute(be, g), ZARN_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(ref.data(), y->data, sizeof(float) * ref.size()));

    zarn_backend_cpu_set_use_ref(be, true);
    ASSERT_EQ(zarn_backend_graph_compute(be, g), ZARN_STATUS_SUCCESS);
    zarn_backend_free(be);
}

TEST(cpu_backend, setters_refuse_other_backends) {
    zarn_backend fake{};
    static zarn_guid other = { 1 };
    fake.guid = &other;
    abort_result r = run_in_child([&] { zarn_backend_cpu_set_n_threads(&fake, 2); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/zarn-cpu:#: ZARN_ASSERT(zarn_backend_is_cpu(backend_cpu)) failed");
    r = run_in_child([&] { zarn_backend_cpu_set_use_ref(nullptr, true); });
    EXPECT_TRUE(r.aborted);
}

} // namespace
