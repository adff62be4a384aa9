// Cost of the CPU pool's step end: a graph of chained custom nodes, each a step that runs on every
// worker at once and ends once all have counted themselves out ("step"), or at the node loop's barrier
// as the steps of a pool told to end them so ("barrier"), computed on one long-lived pool, in
// microseconds per node; and the same chains with a few
// microseconds of work per worker, even or with one late worker per node, where the waiters' spin
// and sleep show. The reference is a plain spinning barrier on as many threads in the same run (the
// least a passage can cost here); the ratio is reference over pool, so 1 is as cheap as pure spin.

#include "bench-common.h"

#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"
#include "zarn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct work_spec {
    double us;         // work per worker and node
    bool   one_late;   // one worker (a different one per node) works three times as long
};

void busy_for(double us) {
    if (us <= 0.0) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void node_work(zarn_tensor * dst, const zarn_tensor * a, int ith, int nth, void * userdata) {
    (void) a;
    const work_spec * w = (const work_spec *) userdata;
    const int late = (int) (((uintptr_t) dst->data / 64) % (uintptr_t) nth);
    busy_for(w->one_late && ith == late ? 3 * w->us : w->us);
}

// Seconds per node of a chain of n_nodes nodes on n_threads workers of one pool.
double pool_per_node(int n_threads, int n_nodes, const work_spec & w, int repeats, bool barriers) {
    zarn_init_params ip = { (size_t) n_nodes * 1024 + (1 << 20), nullptr, false };
    zarn_context * ctx = zarn_init(ip);
    zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 16);
    zarn_cgraph * gf = zarn_new_graph_custom(ctx, (size_t) n_nodes + 16, false);
    for (int i = 0; i < n_nodes; i++) {
        t = zarn_map_custom1(ctx, t, node_work, ZARN_N_TASKS_MAX, (void *) &w);
    }
    zarn_build_forward_expand(gf, t);
    zarn_threadpool_params tpp = zarn_threadpool_params_default(n_threads);
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);
    tp->sched.no_tasks = barriers;
    zarn_compute_plan plan = zarn_graph_plan(gf, n_threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double s = bench_time_median([&] { zarn_graph_compute(gf, &plan); }, 1, repeats);
    zarn_threadpool_free(tp);
    zarn_free(ctx);
    return s / n_nodes;
}

// The reference: a sense-reversing barrier that only spins, one cache line per counter.
double spin_per_node(int n_threads, int n_nodes, const work_spec & w, int repeats) {
    struct alignas(64) line { std::atomic<int> v{0}; };
    line arrivals, sense;
    std::atomic<bool> go{false};
    std::atomic<int>  done{0};
    auto body = [&](int ith) {
        int my_sense = 0;
        for (int r = 0; r < repeats + 1; r++) {
            for (int i = 0; i < n_nodes; i++) {
                const int late = (int) ((unsigned) (i * 7 + 3) % (unsigned) n_threads);
                busy_for(w.one_late && ith == late ? 3 * w.us : w.us);
                my_sense ^= 1;
                if (arrivals.v.fetch_add(1, std::memory_order_acq_rel) == n_threads - 1) {
                    arrivals.v.store(0, std::memory_order_relaxed);
                    sense.v.store(my_sense, std::memory_order_release);
                } else {
                    while (sense.v.load(std::memory_order_acquire) != my_sense) {
#if defined(__x86_64__)
                        __builtin_ia32_pause();
#endif
                    }
                }
            }
        }
        done.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < n_threads; i++) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            body(i);
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    body(0);
    for (auto & th : threads) {
        th.join();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s / ((double) (repeats + 1) * n_nodes);
}

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("threadpool", opt);
    const int n_nodes = opt.quick ? 50 : 2000;
    const int repeats = opt.quick ? 2 : 9;

    const struct {
        const char * name;
        work_spec    w;
    } cases[] = {
        { "empty nodes", { 0.0, false } },
        { "5 us per worker", { 5.0, false } },
        { "20 us per worker, one late", { 20.0, true } },
    };
    std::vector<int> counts = { 2 };
    if (opt.n_threads > 2) {
        counts.push_back(opt.n_threads);
    }
    for (const auto & c : cases) {
        for (int nt : counts) {
            const double step    = pool_per_node(nt, n_nodes, c.w, repeats, false);
            const double barrier = pool_per_node(nt, n_nodes, c.w, repeats, true);
            const double spin    = spin_per_node(nt, n_nodes, c.w, repeats);
            char label[160];
            snprintf(label, sizeof(label), "threadpool step    %-28s threads=%d", c.name, nt);
            bench_print_line(label, step * 1e6, spin * 1e6, "us/node", spin / step, 0.0);
            snprintf(label, sizeof(label), "threadpool barrier %-28s threads=%d", c.name, nt);
            bench_print_line(label, barrier * 1e6, spin * 1e6, "us/node", spin / barrier, 0.0);
        }
    }
    return 0;
}
