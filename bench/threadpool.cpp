// Cost of the CPU pool's step end: a graph of chained custom nodes, each a step that runs on every
// worker at once and ends once all have counted themselves out ("step"), or at the node loop's barrier
// as the steps of a pool told to end them so ("barrier"), computed on one long-lived pool, in
// microseconds per node; and the same chains with a few
// microseconds of work per worker, even or with one late worker per node, where the waiters' spin
// and sleep show. The reference is a plain spinning barrier on as many threads in the same run (the
// least a passage can cost here); the ratio is reference over pool, so 1 is as cheap as pure spin.
// Then a token's kind of graph, where steps of tasks alternate with steps of one task: what a step
// costs beyond its share of the work (the graph's time less its time on one worker shared out), with
// steps ending once their tasks are done and at barriers, against the same spinning barrier's passage.
// --token-only measures only that.

#include "bench-common.h"

#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"
#include "zarn-impl.h"
#include "zarn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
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

// Median seconds of gf on a pool of n_threads workers, its steps ending once their tasks are done or at
// barriers, after `warmup` runs; the pool's step count in *n_steps when asked.
double time_on_pool(zarn_cgraph * gf, int n_threads, bool barriers, int warmup, int repeats, int * n_steps) {
    zarn_threadpool_params tpp = zarn_threadpool_params_default(n_threads);
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);
    tp->sched_options.no_tasks = barriers;
    zarn_compute_plan plan = zarn_graph_plan(gf, n_threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double s = bench_time_median([&] { zarn_graph_compute(gf, &plan); }, warmup, repeats);
    if (n_steps != nullptr) {
        *n_steps = tp->sched.n_steps();
    }
    zarn_threadpool_free(tp);
    return s;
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
    const double s = time_on_pool(gf, n_threads, barriers, 1, repeats, nullptr);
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

// A token's kind of graph: n_layers of a one-row norm (a step of one task), a single-row product cut into
// chunks, a one-row add (one task again) and a second product, with weights of rows x rows f32 that the
// caches hold, so that what a step costs beyond its work shows. Seconds per graph on n_threads workers of
// one pool, its steps ending once their tasks are done or at barriers; the step count in *n_steps.
double token_chain(int n_threads, int n_layers, int64_t rows, int repeats, bool barriers, int * n_steps) {
    zarn_init_params ip = { (size_t) n_layers * (size_t) (2 * rows * rows * 4 + 64 * 1024) + (1 << 20), nullptr, false };
    zarn_context * ctx = zarn_init(ip);
    auto filled = [&](int64_t n0, int64_t n1, float v) {
        zarn_tensor * t = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, n0, n1);
        float * p = (float *) t->data;
        for (int64_t i = 0; i < n0 * n1; i++) {
            p[i] = v * (float) ((i * 7) % 13 - 6);
        }
        return t;
    };
    zarn_tensor * x = filled(rows, 1, 0.1f);
    for (int l = 0; l < n_layers; l++) {
        zarn_tensor * h = zarn_rms_norm(ctx, x, 1e-5f);
        h = zarn_mul_mat(ctx, filled(rows, rows, 0.01f), h);
        h = zarn_add(ctx, h, x);
        x = zarn_mul_mat(ctx, filled(rows, rows, 0.01f), h);
    }
    zarn_cgraph * gf = zarn_new_graph_custom(ctx, (size_t) n_layers * 8 + 16, false);
    zarn_build_forward_expand(gf, x);
    // a uid, as the backend scheduler gives its graphs: the steps are built once
    gf->uid = zarn_graph_next_uid();
    const double s = time_on_pool(gf, n_threads, barriers, 2, repeats, n_steps);
    zarn_free(ctx);
    return s;
}

} // namespace

int main(int argc, char ** argv) {
    // --token-only: only the token-like steps (and their reference)
    bool token_only = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::string(argv[i]) == "--token-only") {
            token_only = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    const bench_options opt = bench_parse_args((int) args.size(), args.data(), "[--token-only]");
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
            if (token_only) {
                break;
            }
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
    // what a token's step costs beyond its work: the graph's time on n workers less its time on one
    // shared out, per step; the reference is the plain spinning barrier's passage measured above
    const int     n_layers = opt.quick ? 4 : 64;
    const int64_t rows     = opt.quick ? 128 : 512;
    const int     token_repeats = opt.quick ? 3 : 41;
    const double  spin_empty = spin_per_node(opt.n_threads, token_only ? n_nodes / 10 : n_nodes, { 0.0, false }, repeats);
    int steps_one = 0;
    const double one = token_chain(1, n_layers, rows, token_repeats, false, &steps_one);
    for (int nt : counts) {
        for (const bool barriers : { false, true }) {
            int n_steps = 0;
            const double t = token_chain(nt, n_layers, rows, token_repeats, barriers, &n_steps);
            const double per_step = (t - one / nt) / std::max(1, n_steps);
            char label[200];
            snprintf(label, sizeof(label), "threadpool %-7s token-like steps (%d of %d, products %lldx%lld) threads=%d",
                     barriers ? "barrier" : "step", n_steps, steps_one, (long long) rows, (long long) rows, nt);
            char note[120];
            snprintf(note, sizeof(note), "graph %.1f us, on one worker %.1f us", t * 1e6, one * 1e6);
            bench_print_line(label, per_step * 1e6, spin_empty * 1e6, "us/step", per_step > 0 ? spin_empty / per_step : 0.0, 0.0, note);
        }
    }
    return 0;
}
