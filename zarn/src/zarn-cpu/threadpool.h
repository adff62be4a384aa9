#pragma once

// The pool's record, shared by the pool code and the graph compute loop.

#include "row-product.h"
#include "zarn-cpu-impl.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

struct zarn_threadpool;

struct zarn_worker_state {
    pthread_t thread;      // not set for worker 0 (the caller's thread)
    uint32_t  last_graph;  // graph_counter as this worker saw it last
    bool      pending;     // has to run the node loop for the graph it saw last
    bool      cpumask[ZARN_MAX_N_THREADS];
    struct zarn_threadpool * threadpool;
    int       ith;
};

// One thing a worker computes in a step of the schedule.
struct zarn_sched_item {
    int kind;  // ZARN_SCHED_NODE, ZARN_SCHED_FUSED (the RMS_NORM at node, its MUL after it) or ZARN_SCHED_ROWS
    int node;  // node index; for ZARN_SCHED_ROWS the first of n entries of the schedule's row products
    int n;
    bool solo; // worker 0 computes it alone, as one worker would
};

enum { ZARN_SCHED_NODE = 0, ZARN_SCHED_FUSED = 1, ZARN_SCHED_ROWS = 2 };

// A graph's computed nodes in steps: the workers compute the items of a step one after another with
// no barrier between them, and meet at a barrier after each step. Built by the thread that starts the
// computation, before the kick-off; read-only for the workers.
struct zarn_sched {
    std::vector<int>                     step_begin; // step s holds items [step_begin[s], step_begin[s + 1])
    std::vector<struct zarn_sched_item>  items;
    std::vector<struct zarn_row_product> products;
    int n_steps() const { return (int) step_begin.size() - 1; }

    // What the steps were built for. A graph the backend scheduler split carries a uid that it renews
    // whenever it builds the graph's contents again, so the same uid means the same nodes and memory.
    uint64_t uid     = 0;
    const void * nodes = nullptr;
    int n_nodes = -1, nth = 0;
    bool use_ref = false, abort_callback = false;
};

// Fills sched for the graph on nth workers, or keeps it when it was built for the same graph (compute.cpp).
void zarn_sched_build(struct zarn_sched * sched, const struct zarn_cgraph * cgraph, const struct zarn_compute_plan * cplan, int nth);

struct zarn_threadpool {
    // guarded by lock: changes of graph_counter, stop and pause, each followed by a broadcast
    std::mutex              lock;
    std::condition_variable wakeup;

    // the computation in progress (set by its caller before the kick-off; not owned)
    struct zarn_cgraph *       cgraph;
    struct zarn_compute_plan * cplan;

    // bits 0-15: workers taking part in the current graph; bits 16-31: graphs started (wrapping)
    alignas(64) std::atomic<uint32_t> graph_counter;
    alignas(64) std::atomic<int>      barrier_arrivals;
    std::atomic<int>                  barrier_sleepers; // waiters asleep on barrier_passes
    alignas(64) std::atomic<int>      barrier_passes;
    alignas(64) std::atomic<int>      chunk_counter;
    std::atomic<bool> stop;
    std::atomic<bool> pause;
    std::atomic<int>  abort_at; // -1, or the first node index not to compute any more

    // fixed after creation
    struct zarn_worker_state * workers;
    int      max_threads;
    int      priority;
    uint32_t poll_level;
    bool     realtime;  // a real-time policy was asked for: workers and barriers sleep instead of spinning
    int      n_cpus;    // CPUs the process may use: more workers than that spin only briefly

    enum zarn_status status; // written by worker 0 only

    struct zarn_sched sched; // of the computation in progress, set before its kick-off
};

// Creates a pool (graph and plan may be null). Null with a log line when memory or threads fail.
struct zarn_threadpool * zarn_threadpool_new_impl(struct zarn_threadpool_params * params,
                                                  struct zarn_cgraph * cgraph, struct zarn_compute_plan * cplan);

// zarn_barrier for the node loop: the last to arrive also sets the chunk counter to the number of
// workers before it releases the others, so the next node finds it fresh.
void zarn_barrier_node(struct zarn_threadpool * tp);

// Hands the current graph to nth workers and runs the node loop as worker 0.
void zarn_threadpool_kickoff(struct zarn_threadpool * tp, int nth);

// The node loop (compute.cpp), run by every participating worker.
void zarn_graph_compute_thread(struct zarn_worker_state * state);
