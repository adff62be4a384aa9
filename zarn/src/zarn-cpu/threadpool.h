#pragma once

// The pool's record, shared by the pool code and the graph compute loop.

#include "row-product.h"
#include "zarn-cpu-impl.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct zarn_threadpool;

struct zarn_worker_state {
    pthread_t thread;      // not set for worker 0 (the caller's thread)
    uint32_t  last_graph;  // graph_counter as this worker saw it last
    bool      pending;     // has to run the node loop for the graph it saw last
    bool      sleeping;    // waits on its own wake-up for a graph to take part in (under the pool's lock)
    bool      cpumask[ZARN_MAX_N_THREADS];
    struct zarn_threadpool * threadpool;
    int       ith;
};

// One thing a worker computes in a step of the schedule.
struct zarn_sched_item {
    // ZARN_SCHED_NODE, ZARN_SCHED_FUSED (the RMS_NORM at node, its MUL after it), ZARN_SCHED_ROWS, on
    // one worker ZARN_SCHED_LORA (the product at node, then its low-rank term and their sum in one pass),
    // or the halves of split-KV attention at node as steps of their own: ZARN_SCHED_FA_KEYS (the key
    // slices) and ZARN_SCHED_FA_MERGE (their records merged)
    int kind;
    int node;  // node index; for ZARN_SCHED_ROWS the first of n entries of the schedule's row products
    int n;
    bool solo; // one worker computes it alone, as one worker would: part `lane` of its step
    int  lane; // for a solo item, which part of its step runs it (solo items that touch each other share one)
};

// ZARN_SCHED_EXPERTS: the routing weights' MUL at node and the chain of ADDs that sums its slots, up to
// node n, in one pass per token. ZARN_SCHED_ROW_BLOCKS: the element-wise nodes from node to node n (all
// of one shape), taken block of rows by block of rows, so that what one writes the next reads from the
// cache; on several workers (on tasks) each part takes its share of the blocks. ZARN_SCHED_FA_ROWS, on tasks: the query-row chunks of attention at node
// (zarn_fa_row_chunks), a task each. ZARN_SCHED_WKV7_FOLD, on tasks: the RWKV_WKV7 at node with the
// element-wise nodes folded into it (zarn_sched::fold_nodes from entry n), each part on its own heads.
// ZARN_SCHED_SCAN_PARTS, on tasks: the SSM_SCAN at node in its head parts (zarn_cpu_ssm_scan_tasks), a task each
enum { ZARN_SCHED_NODE = 0, ZARN_SCHED_FUSED = 1, ZARN_SCHED_ROWS = 2, ZARN_SCHED_LORA = 3, ZARN_SCHED_EXPERTS = 4,
       ZARN_SCHED_FA_KEYS = 5, ZARN_SCHED_FA_MERGE = 6, ZARN_SCHED_ROW_BLOCKS = 7, ZARN_SCHED_FA_ROWS = 8,
       ZARN_SCHED_WKV7_FOLD = 9, ZARN_SCHED_SCAN_PARTS = 10 };

// A step as tasks: with several workers the steps' nodes that split their rows by worker, and the
// single-row products, are cut into tasks that any worker may take, so a step ends once its tasks are
// done, not once every worker has arrived: a worker the system holds back costs only the task it holds.
// The tasks of a graph are counted in one sequence: a step's tickets follow the last one's. After a step
// without products, a worker that comes before the next may start takes its first task and asks for its
// weights while it waits (zarn_threadpool::held lets others take it over).
struct zarn_sched_step {
    int  ticket;  // its first ticket
    int  done;    // tasks finished (gang workers counted as tasks) before it may start
    int  n_parts; // its first tasks: part i of each row-split node (0, 1 or nth of them); then row chunks
    int  n_tasks;
    bool gang;    // its one node runs on every worker at once, each as its own ith
    // the products' activation rows converted once into the pool's shared buffer, in conv_parts parts
    // (0: each worker converts them for itself) counted from conv_ticket in the graph's one sequence
    int  conv_ticket = 0;
    int  conv_parts  = 0;
};

// Ways of running the steps that benches compare, set from outside between computations (the pool's
// sched_options); a computation copies them into its schedule once the last one's workers have left,
// as one held back by the system may still read the schedule after its graph is done.
struct zarn_sched_options {
    // a step's activation rows converted once, in parts the workers share, in place of each worker
    // converting them for itself (under load it measured slower)
    bool shared_convert = false;
    // a worker takes a step's first task only once the steps before are done, and asks for none of its
    // weights before
    bool late_take = false;
    bool no_tasks  = false; // barriers end the steps on several workers too
    // each product's chunks cut as if it ended its step alone
    bool alone_chunks = false;
    // a task waiter inside a graph sleeps as soon as its spin runs out, without yielding its core first
    bool sleep_waits = false;
    // workers 1.. each on its own CPU of the mask the pool was made under (under load much slower: a
    // worker whose CPU another process takes cannot move)
    bool pin = false;
    // attention on a short cache as a step that every worker enters and leaves, not as tasks
    bool gang_attention = false;
    // the worker choice takes no account of the CPUs that other processes and the host keep busy
    bool ignore_load = false;
    // a step of solo nodes taken only once the steps before are done, with none of its weights asked for before
    bool solo_late = false;
};

// A graph's computed nodes in steps: nothing a step's items touch is written by another item of it,
// so they run with no barrier between them. On one worker, or with an abort callback to ask after
// each step, the workers compute a step's items one after another and meet at a barrier after it;
// else the steps run as tasks (zarn_sched_step). Built by the thread that starts the computation,
// before the kick-off; read-only for the workers.
struct zarn_sched {
    std::vector<int>                     step_begin; // step s holds items [step_begin[s], step_begin[s + 1])
    std::vector<struct zarn_sched_item>  items;
    std::vector<struct zarn_row_product> products;
    // for each ZARN_SCHED_WKV7_FOLD item from its entry n: the count of nodes, how many come before the
    // recurrence, then for each node in graph order (the recurrence among them) four entries: its index,
    // 1 where its result goes to each part's scratch alone, and for its first two sources which earlier
    // node of the fold (its place in this list) each reads from scratch, or -1
    std::vector<int>                     fold_nodes;
    int n_steps() const { return (int) step_begin.size() - 1; }
    std::vector<struct zarn_sched_step>  steps;  // for each step, when tasks is set
    // the chunk counters of products that a later product of their plan waits for (zarn_row_product's
    // done and wait), zeroed before each computation; shared by copies, as the products point into it
    std::shared_ptr<std::atomic<int>[]>  chunk_counts;
    int n_chunk_counts = 0;
    int  total_done = 0; // the tasks (gang workers counted as tasks) finished once the last step is
    size_t conv_bytes = 0; // the largest shared conversion of a step
    // copied from the pool's zarn_sched_options when the computation starts
    bool shared_convert = false;
    bool late_take = false;
    bool solo_late = false;
    bool tasks    = false;
    bool no_tasks = false;
    bool alone_chunks = false;
    bool built_alone_chunks = false;
    bool gang_attention = false;
    bool built_gang_attention = false;
    int  built_fa_split = -1; // zarn_cpu_fa_split_generation() the steps were built at
    bool built_row_blocks_off = false; // zarn_cpu_row_blocks_force_off when the steps were built
    bool built_activation_off = false; // zarn_cpu_product_activation_force_off when the steps were built
    bool built_scan_tasks_off = false; // zarn_cpu_scan_tasks_force_off when the steps were built

    // What the steps were built for. A graph the backend scheduler split carries a uid that it renews
    // whenever it builds the graph's contents again, so the same uid means the same nodes and memory.
    uint64_t uid     = 0;
    const void * nodes = nullptr;
    int n_nodes = -1, nth = 0;
    bool use_ref = false, abort_callback = false;
};

// Fills sched for the graph on nth workers, or keeps it when it was built for the same graph (compute.cpp).
void zarn_sched_build(struct zarn_sched * sched, const struct zarn_cgraph * cgraph, const struct zarn_compute_plan * cplan, int nth);

// What each worker did in each step of the last computation on tasks, kept only while a bench asks for it
// (zarn_threadpool::trace): when it came to the step, when its wait ended, when it found no task left,
// the time inside its tasks (of which converting a product's activation row, once a step) and how many
// it took (-1: it came late and found them all taken), and how it waited (ZARN_TRACE_SLEPT_* bits).
struct zarn_step_trace_entry {
    int64_t arrive, go, end, busy, convert;
    int32_t step, tasks;
    int32_t slept = 0;
};
// slept: asleep in the wait before the step's go; joined the graph from a sleep between graphs (its first entry)
enum { ZARN_TRACE_SLEPT_STEP = 1, ZARN_TRACE_SLEPT_IDLE = 2 };
struct zarn_step_trace {
    int64_t kickoff = 0; // when worker 0 handed the graph out
    int64_t done    = 0; // when the last worker left the graph
    std::vector<std::vector<struct zarn_step_trace_entry>> workers; // one list per pool worker
};

// The pool's clock for traces and waits, in ns.
int64_t zarn_threadpool_now_ns();

struct zarn_threadpool {
    // guarded by lock: changes of graph_counter, stop and pause, each followed by the wake-ups it needs
    std::mutex              lock;
    std::condition_variable wakeup;
    // one per worker, under lock: a graph wakes only the sleeping workers it needs
    std::unique_ptr<std::condition_variable[]> worker_wakeup;

    // the computation in progress (set by its caller before the kick-off; the graph not owned)
    struct zarn_cgraph *       cgraph;
    struct zarn_compute_plan * cplan; // points at plan
    // the caller's plan, copied: a worker that wakes after the graph is done may still read it
    struct zarn_compute_plan   plan;

    // bits 0-15: workers taking part in the current graph; bits 16-31: graphs started (wrapping)
    alignas(64) std::atomic<uint32_t> graph_counter;
    alignas(64) std::atomic<int>      barrier_arrivals;
    std::atomic<int>                  barrier_sleepers; // waiters asleep on barrier_passes
    alignas(64) std::atomic<int>      barrier_passes;
    alignas(64) std::atomic<int>      chunk_counter;
    // the tasks of the graph's steps: tickets handed out, tasks finished, waiters asleep on task_done,
    // workers that left the current gang step
    alignas(64) std::atomic<int>      task_next;
    alignas(64) std::atomic<int>      task_done;
    std::atomic<int>                  task_sleepers;
    alignas(64) std::atomic<int>      gang_left;
    // the shared conversions' parts of the graph's steps: handed out and done (zarn_sched_step)
    alignas(64) std::atomic<int>      conv_next;
    alignas(64) std::atomic<int>      conv_done;
    std::vector<char>                 conv_buf; // sized by the caller before the kick-off
    // each worker's task taken before its step could start and not started yet, else -1: another
    // worker that finds no ticket left in that step takes it over
    alignas(64) std::atomic<int>      held[ZARN_MAX_N_THREADS];
    // the workers that left the last graph, of last_nth taking part: on tasks the graph is done once its
    // last task is, and a worker still walking its steps then (one the system held back) leaves on its own;
    // the next computation waits for it before it touches the schedule
    alignas(64) std::atomic<int>      graph_left;
    std::atomic<int>                  last_nth;
    // the workers' waits in the current graph, for steps (steps as tasks only) and at barriers inside nodes, in ns
    alignas(64) std::atomic<int64_t>  graph_wait_ns;
    // the cost of a step per taking-part worker that this pool's graphs showed, in ns, for graphs of
    // single-row products and for the others; 0 until a graph of the kind has run on several workers
    std::atomic<int64_t>              step_ns[2];
    // the worker count last chosen for graphs of each kind (0: none yet), kept while it stays near the best
    std::atomic<int>                  chosen_n[2];
    std::atomic<bool> stop;
    std::atomic<bool> pause;
    std::atomic<bool> sleep_waits; // zarn_sched_options::sleep_waits of the computation in progress
    std::atomic<int>  abort_at; // -1, or the first node index not to compute any more

    // fixed after creation
    struct zarn_worker_state * workers;
    int      max_threads;
    int      priority;
    uint32_t poll_level;
    bool     realtime;  // a real-time policy was asked for: workers and barriers sleep instead of spinning
    int      n_cpus;    // CPUs the process may use: more workers than that spin only briefly
    std::vector<int> home_cpus; // the CPUs of the creating thread's mask, in order
    bool     pinned = false;    // workers 1.. each on home_cpus[ith] (zarn_threadpool_pin)

    enum zarn_status status; // written by worker 0 only

    struct zarn_sched sched; // of the computation in progress, set before its kick-off
    struct zarn_sched_options sched_options;

    // set from outside (benches) between computations, once every worker has left the last one
    // (zarn_threadpool_wait_left): the steps of each computation recorded here (workers sized to the
    // pool), and a worker count every graph takes in place of the choice from its work (0: the choice;
    // ZARN_CPU_FORCE_WORKERS in the environment sets it when the pool is made)
    struct zarn_step_trace * trace = nullptr;
    // the trace of the graph handed out last (set at kickoff): a worker late to the graph before must
    // not write into a trace set for the next one, before kickoff sizes it
    struct zarn_step_trace * graph_trace = nullptr;
    int forced_n = 0;

    // What other work left of the home CPUs (zarn_threadpool_free_cpus): the last sample of their busy
    // time and of this process's, and the count it gave (0: none yet). Used by the thread that starts
    // the computations.
    int64_t  load_wall_ns   = 0;
    int64_t  load_own_ns    = 0;
    uint64_t load_busy_ticks = 0;
    int      free_cpus      = 0;
};

// CPUs the calling thread may run on (its affinity mask), else the online ones; at least 1.
int zarn_cpu_usable_cpus();

// How many of n_cpus CPUs other work left free over an interval of wall_s seconds in which they were
// busy (or taken by the host: steal time) for busy_s seconds, own_s of them this process's: at least 1.
int zarn_cpu_free_of(int n_cpus, double busy_s, double own_s, double wall_s);
// The pool's home CPUs that other processes and the host left free, from the system's CPU times over
// the last interval of at least 100 ms (sampled when called after it; the home count until two samples
// are in). A worker beyond them shares its core with someone else's thread and holds up every step it
// takes part in.
int zarn_threadpool_free_cpus(struct zarn_threadpool * tp);

// Creates a pool (graph and plan may be null). Null with a log line when memory or threads fail.
struct zarn_threadpool * zarn_threadpool_new_impl(struct zarn_threadpool_params * params,
                                                  struct zarn_cgraph * cgraph, struct zarn_compute_plan * cplan);

// zarn_barrier for the node loop: the last to arrive also sets the chunk counter to the number of
// workers before it releases the others, so the next node finds it fresh.
void zarn_barrier_node(struct zarn_threadpool * tp);

// Tasks of a step (see zarn_sched_step). Wait: returns once task_done holds at least `done`, spinning
// as a barrier waiter does, then yielding its core for a while (not with more workers than CPUs), then asleep, with the nanoseconds it waited (0 when it did not). Take: the next ticket below end, or -1 once they are handed out.
// Finish: counts n finished tasks of a step complete at step_end; the task that completes it wakes the
// sleepers. Gang leave: the last of the nth workers to leave a gang step sets the chunk counter to nth
// for the next one, then counts the nth workers as finished tasks.
int64_t zarn_tasks_wait(struct zarn_threadpool * tp, int done);
// Times the calling worker slept in waits inside graphs so far, and whether it joined its current graph from a sleep.
uint64_t zarn_threadpool_thread_sleeps();
bool     zarn_threadpool_thread_woke_idle();
int  zarn_tasks_take(struct zarn_threadpool * tp, int end);
void zarn_tasks_finish(struct zarn_threadpool * tp, int n, int step_end);
void zarn_tasks_gang_leave(struct zarn_threadpool * tp, int nth, int step_end);

// Kind of graph for step_ns: 0 when every product multiplies one row per matrix (a token's graph), else 1.
int zarn_graph_step_kind(const struct zarn_cgraph * cgraph);

// Sets workers 1.. each on its own CPU of the pool's home mask (pin), or back on the whole mask. Between computations.
void zarn_threadpool_pin(struct zarn_threadpool * tp, bool pin);

// Hands the current graph to nth workers and runs the node loop as worker 0.
void zarn_threadpool_kickoff(struct zarn_threadpool * tp, int nth);
// Returns once every worker of the last graph has left it (one woken for it may not have begun yet: a
// pause must wait for it, or the worker would wait for the resume that the next graph's start gives).
void zarn_threadpool_wait_left(struct zarn_threadpool * tp);

// The node loop (compute.cpp), run by every participating worker.
void zarn_graph_compute_thread(struct zarn_worker_state * state);
