#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "zarn-impl.h"

#include "cpu-features.h"
#include "elem.h"
#include "ops.h"
#include "ops-copy.h"
#include "ops-recurrent.h"
#include "threadpool.h"
#include "traits.h"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Planning

// Task counts of the operator-table rows.

int zarn_cpu_tasks_one(const struct zarn_tensor *, int) {
    return 1;
}

int zarn_cpu_tasks_all(const struct zarn_tensor *, int n_threads) {
    return n_threads;
}

int zarn_cpu_tasks_soft_max(const struct zarn_tensor * node, int n_threads) {
    return (int) std::min<int64_t>(n_threads, zarn_nrows(node->src[0]));
}

int zarn_cpu_tasks_unary(const struct zarn_tensor * node, int n_threads) {
    const int uop = node->op_params[0];
    switch (uop) {
        case ZARN_UNARY_OP_GELU:
        case ZARN_UNARY_OP_GELU_QUICK:
        case ZARN_UNARY_OP_SILU:
        case ZARN_UNARY_OP_GELU_ERF:
        case ZARN_UNARY_OP_XIELU:
            return n_threads;
        default:
            if (uop < 0 || uop >= ZARN_UNARY_OP_COUNT) {
                ZARN_ABORT("fatal error");
            }
            return 1;
    }
}

// one worker per head at most
int zarn_cpu_tasks_per_head(const struct zarn_tensor * node, int n_threads) {
    return (int) std::min<int64_t>(n_threads, node->src[1]->ne[1]);
}

int zarn_cpu_tasks_custom(const struct zarn_tensor * node, int n_threads) {
    // the callback record starts at slot 0: function pointer, then the task count
    const int n = node->op_params[2];
    return n == -1 ? n_threads : std::min(n, n_threads);
}

static int get_n_tasks(const struct zarn_tensor * node, int n_threads) {
    if (zarn_is_empty(node)) {
        return 1;
    }
    if (node->op == ZARN_OP_COUNT) {
        ZARN_ABORT("fatal error");
    }
    const zarn_cpu_n_tasks_t n_tasks = node->op < ZARN_OP_COUNT ? zarn_cpu_op_row(node->op).n_tasks : nullptr;
    if (!n_tasks) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: op not implemented: %d\n", "zarn_get_n_tasks", (int) node->op);
        ZARN_ABORT("fatal error");
    }
    return n_tasks(node, n_threads);
}

static size_t get_work_size(const struct zarn_tensor * node, int n_tasks) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    const size_t nt = (size_t) n_tasks;
    switch (node->op) {
        case ZARN_OP_DUP:
        case ZARN_OP_CPY:
        case ZARN_OP_CONT: {
            // conversions through the from-f32 converter take one f32 scratch row of src0's length
            // per worker (a reshape copy can make it longer than the destination's rows)
            const zarn_type t0 = src0->type;
            const zarn_type t1 = node->type;
            const bool plain0 = t0 == ZARN_TYPE_F32 || t0 == ZARN_TYPE_F16 || t0 == ZARN_TYPE_BF16;
            const bool elem = (t0 == ZARN_TYPE_F32 && (t1 == ZARN_TYPE_F16 || t1 == ZARN_TYPE_BF16 || t1 == ZARN_TYPE_I32)) ||
                              (t0 == ZARN_TYPE_F16 && (t1 == ZARN_TYPE_F32 || t1 == ZARN_TYPE_BF16)) ||
                              (t0 == ZARN_TYPE_BF16 && (t1 == ZARN_TYPE_F32 || t1 == ZARN_TYPE_F16));
            return (plain0 && t0 != t1 && !elem) ? nt * 4 * (size_t) src0->ne[0] : 0;
        }
        case ZARN_OP_ADD:
        case ZARN_OP_ADD_ID:
        case ZARN_OP_ADD1:
            return zarn_is_quantized(src0->type) ? nt * 4 * (size_t) src0->ne[0] : 0;
        case ZARN_OP_ACC:
            return zarn_is_quantized(src0->type) ? nt * 4 * (size_t) src1->ne[0] : 0;
        case ZARN_OP_SOFT_MAX:
        case ZARN_OP_ROPE:
        case ZARN_OP_ROPE_BACK:
            return nt * 4 * (size_t) node->ne[0];
        case ZARN_OP_COUNT_EQUAL:
            return nt * zarn_type_size(node->type);
        case ZARN_OP_MUL_MAT:
            return zarn_mul_mat_work_size(node, n_tasks);
        case ZARN_OP_MUL_MAT_ID:
            return zarn_mul_mat_id_work_size(node, n_tasks);
        case ZARN_OP_OUT_PROD:
            return (zarn_is_quantized(src0->type) || src0->type == ZARN_TYPE_F16) ? nt * 4 * (size_t) src0->ne[0] : 0;
        case ZARN_OP_SET_ROWS:
            return (src0->type == ZARN_TYPE_F16 && node->type != ZARN_TYPE_F16) ? nt * 4 * (size_t) src0->ne[0] : 0;
        case ZARN_OP_CONV_TRANSPOSE_1D: {
            ZARN_ASSERT(node->src[0]->ne[3] == 1);
            ZARN_ASSERT(node->src[1]->ne[2] == 1);
            ZARN_ASSERT(node->src[1]->ne[3] == 1);
            const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
            const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
            size_t elem = 0;
            if (src0->type == ZARN_TYPE_F32) {
                elem = 4;
            } else if (src0->type == ZARN_TYPE_F16 || src0->type == ZARN_TYPE_BF16) {
                elem = 2;
            } else {
                ZARN_ABORT("fatal error");
            }
            if (src1->type != ZARN_TYPE_F32) {
                ZARN_ABORT("fatal error");
            }
            return elem * (size_t) (ne00 * ne01 * ne02 + ne10 * ne11);
        }
        case ZARN_OP_CONV_TRANSPOSE_2D: {
            ZARN_ASSERT(node->src[0]->type == ZARN_TYPE_F16 || node->src[0]->type == ZARN_TYPE_F32);
            ZARN_ASSERT(node->src[1]->type == ZARN_TYPE_F32);
            return zarn_type_size(src0->type) *
                   (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] + src1->ne[0] * src1->ne[1] * src1->ne[2]);
        }
        case ZARN_OP_CONV_2D:
        case ZARN_OP_CONV_3D:
            return 16u * 1024u * 1024u;
        case ZARN_OP_TOP_K:
            return nt * 4 * (size_t) src0->ne[0];
        case ZARN_OP_LIGHTNING_INDEXER:
            return nt * 4 * (size_t) src1->ne[0];
        case ZARN_OP_FLASH_ATTN_EXT:
            return nt * 4 * (size_t) zarn_fa_work_floats(node);
        case ZARN_OP_FLASH_ATTN_BACK: {
            const zarn_type t = src1->type;
            if (t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16 || t == ZARN_TYPE_BF16) {
                // two rows of mxDM + 16 f32 per worker
                const int64_t mup  = (src1->ne[1] + 3) / 4 * 4;
                const size_t  mxdm = (size_t) std::max<int64_t>(src0->ne[0], mup);
                return std::max(nt * 16 * mxdm, nt * 4 * (2 * mxdm + 16));
            }
            return 0;
        }
        case ZARN_OP_GATED_DELTA_NET:
            return zarn_cpu_gated_delta_net_work(node, n_tasks);
        case ZARN_OP_CROSS_ENTROPY_LOSS:
            return nt * zarn_type_size(node->type) * (size_t) (1 + src0->ne[0]);
        default:
            return 0;
    }
}

// A node's work in rough nanoseconds of one core: the bytes its sources and result pass (about 16 a
// nanosecond, from memory or the outer caches) and the multiply-adds of products and attention (about
// 32 a nanosecond; a product of many rows on the integer tiles does about 144). Only the ratio to the
// per-step cost below matters.
static double node_work_ns(const struct zarn_tensor * node) {
    const struct zarn_tensor * src0 = node->src[0];
    double bytes = 0.0;
    switch (node->op) {
        case ZARN_OP_GET_ROWS:
            // only the gathered rows of the table are read: a token's embedding row, not the whole table
            bytes = (double) zarn_nbytes(node) + (double) zarn_nbytes(node->src[1]) +
                    (double) zarn_nelements(node->src[1]) * (double) zarn_row_size(src0->type, src0->ne[0]);
            return bytes / 16.0;
        case ZARN_OP_SET_ROWS: {
            // only the named rows of the destination (the result is a view of all of it) are written
            const struct zarn_tensor * dst = node->src[2] != nullptr ? node->src[2] : node;
            bytes = (double) zarn_nbytes(src0) + (double) zarn_nbytes(node->src[1]) +
                    (double) zarn_nrows(src0) * (double) zarn_row_size(dst->type, dst->ne[0]);
            return bytes / 16.0;
        }
        default:
            break;
    }
    bytes = (double) zarn_nbytes(node);
    for (int i = 0; i < ZARN_MAX_SRC && node->src[i] != nullptr; i++) {
        bytes += (double) zarn_nbytes(node->src[i]);
    }
    double madds = 0.0;
    double madds_per_ns = 32.0;
    switch (node->op) {
        case ZARN_OP_MUL_MAT:
            madds = (double) src0->ne[0] * (double) zarn_nelements(node);
            // counted at the slower rate, a small model's prompt took all workers where half ran it faster
            if (zarn_nrows(node->src[1]) > 1 && zarn_cpu_mul_mat_runs_int_tiles(node)) {
                madds_per_ns = 144.0;
            }
            break;
        case ZARN_OP_MUL_MAT_ID: {
            // only the chosen experts' weights are read
            const struct zarn_tensor * ids = node->src[2];
            const double used = std::min(1.0, (double) zarn_nelements(ids) / (double) std::max<int64_t>(1, src0->ne[2]));
            bytes -= (1.0 - used) * (double) zarn_nbytes(src0);
            madds = (double) src0->ne[0] * (double) zarn_nelements(node);
            break;
        }
        case ZARN_OP_FLASH_ATTN_EXT: {
            // each query row meets every key and value row of its head
            const struct zarn_tensor * k = node->src[1];
            madds = 2.0 * (double) src0->ne[0] * (double) k->ne[1] * (double) src0->ne[1] * (double) src0->ne[2] *
                    (double) src0->ne[3];
            break;
        }
        default:
            break;
    }
    return bytes / 16.0 + madds / madds_per_ns;
}

static bool is_computed_op(const struct zarn_tensor * node) {
    return !zarn_is_empty(node) && node->op != ZARN_OP_NONE && node->op != ZARN_OP_VIEW && node->op != ZARN_OP_RESHAPE &&
           node->op != ZARN_OP_PERMUTE && node->op != ZARN_OP_TRANSPOSE;
}

// What the worker choice and the plan take from every node of a graph, kept for a graph the backend
// scheduler hands again under the same uid (the same nodes and memory): a deepseek2 token spent some
// 80 us of its 2.5 ms reckoning them again. A few graphs (a draft's and its target's, a model's splits)
// alternate, so a few are kept, per thread: the thread that plans a graph is the one that computes it.
namespace {

struct graph_facts {
    uint64_t     uid       = 0;
    const void * nodes     = nullptr;
    int          n_nodes   = -1;
    int          n_threads = 0;     // what the plan was made for
    double       work      = -1.0;  // node_work_ns over the computed nodes, -1 until reckoned
    int          kind      = -1;    // zarn_graph_step_kind, -1 until reckoned
    int          max_tasks = 0;     // the plan's, 0 until made
    size_t       max_work  = 0;
};

constexpr int k_kept_graphs = 4;

// The record of cgraph (the oldest one replaced when it has none yet), or null for a graph with no uid.
graph_facts * facts_of(const struct zarn_cgraph * cgraph) {
    thread_local graph_facts kept[k_kept_graphs];
    thread_local int         next = 0;
    if (cgraph->uid == 0) {
        return nullptr;
    }
    for (graph_facts & f : kept) {
        if (f.uid == cgraph->uid && f.nodes == (const void *) cgraph->nodes && f.n_nodes == cgraph->n_nodes) {
            return &f;
        }
    }
    graph_facts & f = kept[next];
    next = (next + 1) % k_kept_graphs;
    f = graph_facts();
    f.uid     = cgraph->uid;
    f.nodes   = (const void *) cgraph->nodes;
    f.n_nodes = cgraph->n_nodes;
    return &f;
}

} // namespace

static int graph_step_kind(const struct zarn_cgraph * cgraph) {
    // a token's graph multiplies one row per matrix (per head in attention products, per chosen expert
    // for routed ones), a prompt's as many as it has tokens
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct zarn_tensor * node = cgraph->nodes[i];
        if ((node->op == ZARN_OP_MUL_MAT && node->src[1]->ne[1] > 1) || (node->op == ZARN_OP_MUL_MAT_ID && node->src[1]->ne[2] > 1)) {
            return 1;
        }
    }
    return 0;
}

int zarn_graph_step_kind(const struct zarn_cgraph * cgraph) {
    graph_facts * f = facts_of(cgraph);
    if (f == nullptr) {
        return graph_step_kind(cgraph);
    }
    if (f->kind < 0) {
        f->kind = graph_step_kind(cgraph);
    }
    return f->kind;
}

// The steps of the graph's schedule on nth workers (nth > 1): built as the computation builds it, and
// kept for the graph the backend scheduler hands again under the same uid.
static int graph_steps(const struct zarn_cgraph * cgraph, int nth) {
    thread_local struct zarn_sched sched;
    struct zarn_compute_plan plan = {};
    plan.n_threads = nth;
    zarn_sched_build(&sched, cgraph, &plan, nth);
    return sched.n_steps();
}

// Until a pool has measured its own, a step is reckoned at this much per worker.
static constexpr double k_step_default_ns = 2000.0;

// The waits of a graph just computed on nth workers give the cost of its steps: the workers' mean wait is
// what the wall time holds beyond their share of the work, and with steps reckoned at k per worker it is
// steps * k * nth, steps counted as the worker choice counts them. Smoothed over graphs of the kind, so
// one graph a busy machine held up moves it little.
static void record_step_cost(struct zarn_threadpool * tp, const struct zarn_cgraph * cgraph, int nth) {
    if (nth == 1) {
        // one worker waits for no one and measures nothing: a cost learned on a busy machine that left the
        // graphs to one worker eases back towards the default, so that they try several again
        std::atomic<int64_t> & slot = tp->step_ns[zarn_graph_step_kind(cgraph)];
        const int64_t old = slot.load(std::memory_order_relaxed);
        if (old > (int64_t) k_step_default_ns) {
            slot.store((int64_t) ((7.0 * (double) old + k_step_default_ns) / 8.0), std::memory_order_relaxed);
        }
        return;
    }
    // a graph of a step or two has little to wait for between steps and says nothing of their cost
    if (!tp->sched.tasks || tp->sched.n_steps() < 4) {
        return;
    }
    const int n_steps = tp->sched.n_steps();
    const double mean_wait = (double) tp->graph_wait_ns.load(std::memory_order_relaxed) / nth;
    const double k = std::clamp(mean_wait / ((double) n_steps * nth), 100.0, 50000.0);
    std::atomic<int64_t> & slot = tp->step_ns[zarn_graph_step_kind(cgraph)];
    const double old = (double) slot.load(std::memory_order_relaxed);
    slot.store((int64_t) (old == 0.0 ? k : (7.0 * old + k) / 8.0), std::memory_order_relaxed);
}

int zarn_graph_n_threads_for_work(const struct zarn_cgraph * cgraph, int n_threads, struct zarn_threadpool * threadpool) {
    if (n_threads <= 1 || cgraph == nullptr) {
        return std::max(1, n_threads);
    }
    if (threadpool != nullptr && threadpool->forced_n > 0) {
        return std::min(threadpool->forced_n, n_threads);
    }
    graph_facts * facts = facts_of(cgraph);
    double work = facts != nullptr ? facts->work : -1.0;
    if (work < 0.0) {
        work = 0.0;
        for (int i = 0; i < cgraph->n_nodes; i++) {
            if (is_computed_op(cgraph->nodes[i])) {
                work += node_work_ns(cgraph->nodes[i]);
            }
        }
        if (facts != nullptr) {
            facts->work = work;
        }
    }
    if (work == 0.0) {
        return 1;
    }
    const int n_steps = std::max(1, graph_steps(cgraph, n_threads));
    // n workers take about work / n, and every step costs about k more per worker (handing out its
    // tasks, and the wait for the last worker, which grows with the count on a busy machine): the sum is
    // least at n = sqrt(work / (steps * k)). The waits the pool measured on graphs of the kind raise k on
    // a busy machine but never lower it below the default: they miss what each worker more costs inside
    // its own time (its own conversion of the activation row, rows moved between caches, a late wake-up),
    // and a small model's token taken by twice the workers for a low measured k ran at half the speed.
    const int kind = zarn_graph_step_kind(cgraph);
    double k = k_step_default_ns;
    if (threadpool != nullptr) {
        k = std::max(k, (double) threadpool->step_ns[kind].load(std::memory_order_relaxed));
    }
    // and more workers than CPUs to run them on only wait for each other, as do workers on CPUs that
    // other processes (or the host, for its other guests) keep busy
    int most = std::min(n_threads, zarn_cpu_usable_cpus());
    if (threadpool != nullptr && !threadpool->sched_options.ignore_load) {
        most = std::min(most, zarn_threadpool_free_cpus(threadpool));
    }
    int n = (int) std::clamp<double>(std::floor(std::sqrt(work / ((double) n_steps * k))), 1.0, (double) most);
    if (threadpool != nullptr) {
        // A pool keeps the count it took last while that stays within a few percent of the best: the cost
        // it measures moves with the load from graph to graph, and a new count means new steps and chunks.
        auto cost = [&](int m) { return work / m + (double) n_steps * k * m; };
        const int last = threadpool->chosen_n[kind].load(std::memory_order_relaxed);
        if (last >= 1 && last <= most && cost(last) <= 1.05 * cost(n)) {
            n = last;
        }
        threadpool->chosen_n[kind].store(n, std::memory_order_relaxed);
    }
    return n;
}

struct zarn_compute_plan zarn_graph_plan(const struct zarn_cgraph * cgraph, int n_threads,
                                         struct zarn_threadpool * threadpool) {
    zarn_cpu_init();
    if (n_threads <= 0) {
        n_threads = threadpool != nullptr ? threadpool->max_threads : 4;
    }

    graph_facts * facts = facts_of(cgraph);
    int    max_tasks = 1;
    size_t max_work  = 0;
    if (facts != nullptr && facts->max_tasks > 0 && facts->n_threads == n_threads) {
        max_tasks = facts->max_tasks;
        max_work  = facts->max_work;
    } else {
        for (int i = 0; i < cgraph->n_nodes; i++) {
            struct zarn_tensor * node = cgraph->nodes[i];
            const int n_tasks = get_n_tasks(node, n_threads);
            size_t work = 0;
            if (!zarn_cpu_extra_work_size(n_threads, node, &work)) {
                work = get_work_size(node, n_tasks);
            }
            max_tasks = std::max(max_tasks, n_tasks);
            max_work  = std::max(max_work, work);
        }
        if (facts != nullptr) {
            facts->n_threads = n_threads;
            facts->max_tasks = max_tasks;
            facts->max_work  = max_work;
        }
    }

    struct zarn_compute_plan plan = {};
    // one cache line of slack per thread lets operators align each thread's part
    plan.work_size  = max_work > 0 ? max_work + 64 * (size_t) n_threads : 0;
    plan.work_data  = nullptr;
    plan.n_threads  = std::min(max_tasks, n_threads);
    plan.threadpool = threadpool;
    return plan;
}

// ---------------------------------------------------------------------------------------------
// Node loop

static bool is_noop(enum zarn_op op) {
    return op == ZARN_OP_NONE || op == ZARN_OP_RESHAPE || op == ZARN_OP_VIEW || op == ZARN_OP_PERMUTE ||
           op == ZARN_OP_TRANSPOSE;
}

// How many nodes of the graph read t, or -1 where t is none of its nodes.
static int32_t node_uses(const struct zarn_cgraph * cgraph, const struct zarn_tensor * t) {
    const size_t slot = zarn_hash_find(&cgraph->visited_hash_set, t);
    if (slot == ZARN_HASHSET_FULL || !zarn_bitset_get(cgraph->visited_hash_set.used, slot)) {
        return -1;
    }
    return cgraph->use_counts[slot];
}

// Whether t's bytes overlap those of any of srcs: a fused node must not write what its sources still read.
static bool overlaps_any(const struct zarn_tensor * t, std::initializer_list<const struct zarn_tensor *> srcs) {
    const uintptr_t lo = (uintptr_t) t->data, hi = lo + zarn_nbytes(t);
    for (const struct zarn_tensor * src : srcs) {
        const uintptr_t slo = (uintptr_t) src->data, shi = slo + zarn_nbytes(src);
        if (lo < shi && slo < hi) {
            return true;
        }
    }
    return false;
}

// RMS_NORM at node i with its only consumer, a MUL, at node i + 1.
static bool can_fuse_rms_norm_mul(const struct zarn_cgraph * cgraph, int i) {
    if (i + 2 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * norm = cgraph->nodes[i];
    const struct zarn_tensor * mul  = cgraph->nodes[i + 1];
    if (norm->op != ZARN_OP_RMS_NORM) {
        return false;
    }
    if (node_uses(cgraph, norm) != 1) {
        return false;
    }
    if (norm->view_src != nullptr || (norm->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    if (mul->op != ZARN_OP_MUL || !(mul->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    const struct zarn_tensor * other = nullptr;
    if (mul->src[0] == norm) {
        other = mul->src[1];
    } else if (mul->src[1] == norm) {
        other = mul->src[0];
    } else {
        return false;
    }
    if (other == nullptr || !zarn_are_same_shape(mul, norm)) {
        return false;
    }
    if (norm->src[0]->type != ZARN_TYPE_F32 || mul->type != ZARN_TYPE_F32 || other->type != ZARN_TYPE_F32) {
        return false;
    }
    return other->ne[0] == norm->ne[0] && other->nb[0] == sizeof(float);
}

// A single-row product at node i whose only consumer, a SCALE without bias at node i + 1, may take
// the product's results straight into its own rows: the scaled rows must not land on anything the
// product's workers still read.
static bool can_fuse_product_scale(const struct zarn_cgraph * cgraph, int i) {
    if (i + 2 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * prod  = cgraph->nodes[i];
    const struct zarn_tensor * scale = cgraph->nodes[i + 1];
    if (prod->op != ZARN_OP_MUL_MAT || scale->op != ZARN_OP_SCALE || scale->src[0] != prod ||
        !(scale->flags & ZARN_TENSOR_FLAG_COMPUTE) || zarn_get_op_params_f32(scale, 1) != 0.0f) {
        return false;
    }
    if (node_uses(cgraph, prod) != 1 || (prod->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    if (scale->type != ZARN_TYPE_F32 || !zarn_is_contiguous(scale) || !zarn_are_same_shape(scale, prod) ||
        scale->data == nullptr) {
        return false;
    }
    return !overlaps_any(scale, { prod->src[0], prod->src[1] });
}

// A one-token expert product at node i whose only consumer, a MUL at node i + 1 by one f32 weight per
// slot (the routing weights), may take the product's results straight into its own rows, each slot's
// times its weight: the weighted rows must not land on anything the product's workers still read.
static bool can_fuse_expert_weights(const struct zarn_cgraph * cgraph, int i) {
    if (i + 2 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * prod = cgraph->nodes[i];
    const struct zarn_tensor * mul  = cgraph->nodes[i + 1];
    if (prod->op != ZARN_OP_MUL_MAT_ID || mul->op != ZARN_OP_MUL || mul->src[0] != prod ||
        !(mul->flags & ZARN_TENSOR_FLAG_COMPUTE) || prod->src[2]->ne[1] != 1) {
        return false;
    }
    if (node_uses(cgraph, prod) != 1 || (prod->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    const struct zarn_tensor * w = mul->src[1];
    if (mul->type != ZARN_TYPE_F32 || !zarn_is_contiguous(mul) || !zarn_are_same_shape(mul, prod) ||
        mul->data == nullptr || w->type != ZARN_TYPE_F32 || w->data == nullptr || w->ne[0] != 1 ||
        w->ne[1] != prod->ne[1] || w->ne[2] != 1 || w->ne[3] != 1) {
        return false;
    }
    return !overlaps_any(mul, { prod->src[0], prod->src[1], prod->src[2], w });
}

// A single-row product at node i, a RELU of it at i + 1 and the square of that (a MUL with both sources
// the RELU) at i + 2, each read by the next alone: the product's chunks write the squared rows straight
// into the MUL's result, where a step of its own would wait for all the product's rows.
static bool can_fuse_product_relu_sqr(const struct zarn_cgraph * cgraph, int i) {
    if (i + 3 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * prod = cgraph->nodes[i];
    const struct zarn_tensor * relu = cgraph->nodes[i + 1];
    const struct zarn_tensor * sqr  = cgraph->nodes[i + 2];
    if (prod->op != ZARN_OP_MUL_MAT || relu->op != ZARN_OP_UNARY || zarn_get_unary_op(relu) != ZARN_UNARY_OP_RELU ||
        relu->src[0] != prod || sqr->op != ZARN_OP_MUL || sqr->src[0] != relu || sqr->src[1] != relu ||
        !(relu->flags & ZARN_TENSOR_FLAG_COMPUTE) || !(sqr->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    if (node_uses(cgraph, prod) != 1 || node_uses(cgraph, relu) != 2 || (prod->flags & ZARN_TENSOR_FLAG_OUTPUT) ||
        (relu->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    for (const struct zarn_tensor * t : { relu, sqr }) {
        if (t->type != ZARN_TYPE_F32 || !zarn_is_contiguous(t) || !zarn_are_same_shape(t, prod) || t->data == nullptr) {
            return false;
        }
    }
    return !overlaps_any(sqr, { prod->src[0], prod->src[1] });
}

// A single-row product at node i whose only consumer, an element-wise UNARY at node i + 1 (a low-rank
// path's activation between its two products), may take the product's results straight into its own
// rows: the second product then shares the step after the first one's instead of waiting a step more
// for a one-worker node. The activated rows must not land on anything the product's workers still read.
static bool can_fuse_product_unary(const struct zarn_cgraph * cgraph, int i) {
    if (i + 2 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * prod = cgraph->nodes[i];
    const struct zarn_tensor * un   = cgraph->nodes[i + 1];
    if (prod->op != ZARN_OP_MUL_MAT || un->op != ZARN_OP_UNARY || un->src[0] != prod || !(un->flags & ZARN_TENSOR_FLAG_COMPUTE) ||
        !zarn_cpu_unary_values_f32(zarn_get_unary_op(un), 0, nullptr, nullptr)) {
        return false;
    }
    if (node_uses(cgraph, prod) != 1 || (prod->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    if (un->type != ZARN_TYPE_F32 || prod->type != ZARN_TYPE_F32 || !zarn_is_contiguous(un) || !zarn_are_same_shape(un, prod) ||
        un->data == nullptr) {
        return false;
    }
    return !overlaps_any(un, { prod->src[0], prod->src[1] });
}

// After the routing weights' MUL at node i (slots of experts' rows times one weight per slot and
// token), the chain that sums its slots one view at a time, as the routed block builds it: views of
// slot s over the n_tok tokens and ADDs of the first two slots, then of the sum so far and the next
// slot, in slot order, each intermediate read by the chain alone and the slots' views by their ADD
// alone. The last ADD, with the index of the chain's last node in *end, or null.
static struct zarn_tensor * slot_sum_chain(const struct zarn_cgraph * cgraph, int i, int64_t n_tok, int * end) {
    const struct zarn_tensor * mul = cgraph->nodes[i];
    const int64_t n_used = mul->ne[1];
    auto slot_view = [&](const struct zarn_tensor * t, int64_t s) {
        return t != nullptr && t->op == ZARN_OP_VIEW && t->view_src == mul && t->src[0] == mul &&
               t->view_offs == (size_t) s * mul->nb[1] && t->ne[0] == mul->ne[0] && t->ne[1] == n_tok && t->ne[2] == 1 &&
               t->ne[3] == 1 && (n_tok == 1 || t->nb[1] == mul->nb[2]) && t->type == ZARN_TYPE_F32 && node_uses(cgraph, t) == 1;
    };
    const struct zarn_tensor * acc = nullptr;
    int64_t added = 0;
    for (int j = i + 1; j < cgraph->n_nodes; j++) {
        struct zarn_tensor * t = cgraph->nodes[j];
        if (t->op == ZARN_OP_VIEW && t->src[0] == mul) {
            continue;
        }
        if (t->op != ZARN_OP_ADD || !(t->flags & ZARN_TENSOR_FLAG_COMPUTE) || t->type != ZARN_TYPE_F32 || !zarn_is_contiguous(t) ||
            t->ne[0] != mul->ne[0] || t->ne[1] != n_tok || zarn_nelements(t) != mul->ne[0] * n_tok || t->data == nullptr ||
            !(added == 0 ? slot_view(t->src[0], 0) : t->src[0] == acc) || !slot_view(t->src[1], added + 1)) {
            return nullptr;
        }
        acc = t;
        added++;
        if (added == n_used - 1) {
            *end = j;
            return t;
        }
        if (node_uses(cgraph, t) != 1 || (t->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
            return nullptr;
        }
    }
    return nullptr;
}

// The slot-sum chain after the routing weights' MUL at node i when the MUL is taken into the one-token
// expert product before it: the product's chunks may write the last ADD's rows, which must not land on
// anything they still read.
static struct zarn_tensor * expert_sum_chain(const struct zarn_cgraph * cgraph, int i, int * end) {
    const struct zarn_tensor * mul  = cgraph->nodes[i];
    const struct zarn_tensor * prod = mul->src[0];
    if (mul->ne[1] < 2 || mul->ne[2] != 1 || mul->ne[3] != 1 || node_uses(cgraph, mul) != mul->ne[1] ||
        (mul->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return nullptr;
    }
    struct zarn_tensor * sum = slot_sum_chain(cgraph, i, 1, end);
    return sum != nullptr && !overlaps_any(sum, { prod->src[0], prod->src[1], prod->src[2], mul->src[1] }) ? sum : nullptr;
}

// The routing weights' MUL at node i and the slot-sum chain after it, for a batch: one pass per token
// gives their bits without writing the weighted slots and the sums between. The last ADD, with the
// index of the chain's last node in *end, or null. The pass writes a token's sum while other tokens'
// slots and weights are still read (the graph allocator keeps them apart).
static struct zarn_tensor * expert_sum_rows(const struct zarn_cgraph * cgraph, int i, int * end) {
    const struct zarn_tensor * mul = cgraph->nodes[i];
    if (mul->op != ZARN_OP_MUL || mul->type != ZARN_TYPE_F32 || !zarn_is_contiguous(mul) || mul->ne[3] != 1 || mul->data == nullptr ||
        (mul->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return nullptr;
    }
    const struct zarn_tensor * x = mul->src[0], * w = mul->src[1];
    const int64_t n_used = mul->ne[1], n_tok = mul->ne[2];
    if (n_used < 2 || x->type != ZARN_TYPE_F32 || !zarn_are_same_shape(x, mul) || x->nb[0] != sizeof(float) ||
        w->type != ZARN_TYPE_F32 || w->ne[0] != 1 || w->ne[1] != n_used || w->ne[2] != n_tok || w->ne[3] != 1 ||
        x->data == nullptr || w->data == nullptr || node_uses(cgraph, mul) != n_used) {
        return nullptr;
    }
    struct zarn_tensor * sum = slot_sum_chain(cgraph, i, n_tok, end);
    return sum != nullptr && !overlaps_any(sum, { x, w }) ? sum : nullptr;
}

// The tokens of worker ith of nth of that chain: out = x_0 w_0 + x_1 w_1, then out + x_s w_s for each
// further slot, every product and sum rounded as the MUL and the ADDs round them.
static void compute_expert_sum_rows(const struct zarn_compute_params * params, const struct zarn_tensor * mul,
                                    struct zarn_tensor * sum) {
    const struct zarn_tensor * x = mul->src[0], * w = mul->src[1];
    const int64_t n = mul->ne[0], n_used = mul->ne[1];
    const auto [t0, t1] = zarn::cpu::split_rows(mul->ne[2], params->ith, params->nth);
    constexpr int64_t k_block = 16;
    for (int64_t t = t0; t < t1; t++) {
        const char *  xt = (const char *) x->data + t * (int64_t) x->nb[2];
        const char *  wt = (const char *) w->data + t * (int64_t) w->nb[2];
        float *       o  = (float *) ((char *) sum->data + t * (int64_t) sum->nb[1]);
        auto slot = [&](int64_t s) { return (const float *) (xt + s * (int64_t) x->nb[1]); };
        auto weight = [&](int64_t s) { return *(const float *) (wt + s * (int64_t) w->nb[1]); };
        const float * x0 = slot(0), * x1 = slot(1);
        const float w0 = weight(0), w1 = weight(1);
        int64_t j = 0;
        for (; j + k_block <= n; j += k_block) {
            float a[k_block];
            for (int64_t l = 0; l < k_block; l++) {
                const float p0 = x0[j + l] * w0, p1 = x1[j + l] * w1;
                a[l] = p0 + p1;
            }
            for (int64_t s = 2; s < n_used; s++) {
                const float * xs = slot(s);
                const float   ws = weight(s);
                for (int64_t l = 0; l < k_block; l++) {
                    const float p = xs[j + l] * ws;
                    a[l] = a[l] + p;
                }
            }
            for (int64_t l = 0; l < k_block; l++) {
                o[j + l] = a[l];
            }
        }
        for (; j < n; j++) {
            const float p0 = x0[j] * w0, p1 = x1[j] * w1;
            float a = p0 + p1;
            for (int64_t s = 2; s < n_used; s++) {
                const float p = slot(s)[j] * weight(s);
                a = a + p;
            }
            o[j] = a;
        }
    }
}

// A single-row product at node i, then a low-rank product B * m at node i + 1 and at node i + 2 the
// ADD of the two, each product read by the ADD alone: the product's chunks may write the sum's rows,
// adding B's rows times m (an adapter's term on a weight). The sum must not land on anything the
// chunks still read.
static bool can_fuse_product_lora(const struct zarn_cgraph * cgraph, int i) {
    if (i + 3 > cgraph->n_nodes) {
        return false;
    }
    const struct zarn_tensor * prod = cgraph->nodes[i];
    const struct zarn_tensor * lo   = cgraph->nodes[i + 1];
    const struct zarn_tensor * add  = cgraph->nodes[i + 2];
    if (prod->op != ZARN_OP_MUL_MAT || add->op != ZARN_OP_ADD || !(lo->flags & ZARN_TENSOR_FLAG_COMPUTE) ||
        !(add->flags & ZARN_TENSOR_FLAG_COMPUTE) || !zarn_row_product_lora_fits(lo) ||
        !((add->src[0] == prod && add->src[1] == lo) || (add->src[0] == lo && add->src[1] == prod))) {
        return false;
    }
    for (const struct zarn_tensor * t : { prod, lo }) {
        if (node_uses(cgraph, t) != 1 || (t->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
            return false;
        }
    }
    if (add->type != ZARN_TYPE_F32 || !zarn_is_contiguous(add) || !zarn_are_same_shape(add, prod) ||
        !zarn_are_same_shape(add, lo) || add->data == nullptr) {
        return false;
    }
    return !overlaps_any(add, { prod->src[0], prod->src[1], lo->src[0], lo->src[1] });
}

// ---------------------------------------------------------------------------------------------
// Schedule: which computed nodes may run without a barrier between them

namespace {

struct byte_range {
    uintptr_t lo, hi;
};

bool overlap(const byte_range & a, const byte_range & b) {
    return a.lo < b.hi && b.lo < a.hi;
}

byte_range range_of(const struct zarn_tensor * t) {
    if (t->data == nullptr && zarn_nbytes(t) > 0) {
        // not placed yet (a graph the worker choice reckons with before its memory is): each tensor
        // stands for memory of its own and a view for its source's, at addresses no placed tensor has
        const struct zarn_tensor * base = t->view_src != nullptr ? t->view_src : t;
        const uintptr_t lo = (uintptr_t) base | ((uintptr_t) 1 << 63);
        return { lo, lo + 1 };
    }
    const uintptr_t lo = (uintptr_t) t->data;
    return { lo, lo + (t->data != nullptr ? zarn_nbytes(t) : 0) };
}

// Operations whose routine splits its rows statically by worker (split_rows or interleaved), takes
// nothing from the chunk counter, enters no barrier and uses the work buffer, if at all, only as a
// per-worker slice: such nodes may share a step with others they do not touch.
bool is_row_split_op(const struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_ADD:
        case ZARN_OP_SUB:
        case ZARN_OP_MUL:
        case ZARN_OP_DIV:
            return !zarn_is_quantized(node->src[0]->type);
        case ZARN_OP_DUP:
        case ZARN_OP_CPY:
        case ZARN_OP_CONT:
        case ZARN_OP_SCALE:
        case ZARN_OP_CLAMP:
        case ZARN_OP_GLU:
        case ZARN_OP_UNARY:
        case ZARN_OP_RMS_NORM:
        case ZARN_OP_NORM:
        case ZARN_OP_L2_NORM:
        case ZARN_OP_SUM_ROWS:
        case ZARN_OP_ROPE:
        case ZARN_OP_SET_ROWS:
        case ZARN_OP_GET_ROWS:
        case ZARN_OP_CONCAT:
        case ZARN_OP_ARGSORT:
        case ZARN_OP_SOFT_MAX:
            return true;
        case ZARN_OP_RWKV_WKV7:
            return zarn_cpu_wkv7_splits(node);
        case ZARN_OP_GATED_DELTA_NET:
            // its chunks of state rows by worker in turn (crossing rows all on worker 0)
            return true;
        case ZARN_OP_SSM_SCAN:
            return zarn_cpu_ssm_scan_splits(node);
        case ZARN_OP_SSM_CONV:
            // its channels split by worker, with no barrier: a block's next windows are written by the
            // worker that read the block
            return true;
        default:
            return false;
    }
}

// The store rows an in-place recurrent form writes besides its result (a source of the node), or null.
const struct zarn_tensor * written_source(const struct zarn_tensor * node) {
    switch (node->op) {
        case ZARN_OP_RWKV_WKV7: return node->src[8];
        case ZARN_OP_SSM_CONV:  return node->src[2];
        case ZARN_OP_GATED_DELTA_NET: return node->src[7];
        case ZARN_OP_SSM_SCAN:        return node->src[7];
        default:                return nullptr;
    }
}

// Worker 0 computes a node alone when it makes a single row: a few microseconds at most, less than a
// barrier, so a chain of them shares one step. So it does for a gathered or cache-written row (whose
// source, respectively destination, is the whole table) and for the rotation of one token's heads,
// so that the key rotation and the cache write that reads it share a step (and the query's rotation
// with them, as its memory may be what the key rotation writes). A gated unit's single row is shared
// by all workers instead, by columns: it is long, and the product after it waits for it anyway.
// A node of a few rows that holds no more values than that (one token's heads, a routed token's
// expert weights, a gated unit that short) is as short.
constexpr int64_t k_solo_values = 8192;

bool is_solo(const struct zarn_tensor * node, const struct zarn_tensor * last) {
    switch (node->op) {
        case ZARN_OP_GET_ROWS:
            return zarn_nrows(node) == 1 || zarn_nelements(node) <= k_solo_values;
        case ZARN_OP_SET_ROWS:
            return zarn_nrows(node->src[0]) == 1;
        case ZARN_OP_GLU:
            return zarn_nelements(node) <= k_solo_values;
        case ZARN_OP_ROPE:
            if (node->src[1] != nullptr && node->src[1]->ne[0] == 1 && zarn_nelements(node) <= k_solo_values) {
                return true;
            }
            break;
        default:
            break;
    }
    if (zarn_nrows(node->src[0]) == 1 && zarn_nrows(last) == 1) {
        return true;
    }
    return zarn_nelements(node->src[0]) <= k_solo_values && zarn_nelements(node) <= k_solo_values &&
           zarn_nelements(last) <= k_solo_values;
}

constexpr int k_max_reads  = ZARN_MAX_SRC + 2;
// How far a step looks ahead for units to take in: a few units past the first, and no further once a
// few have had to wait (each one waiting makes the next test longer, and the chance smaller). A chain
// of solo units takes no test against each other: while a step holds only those, the window moves on
// with each one taken, up to k_max_step units.
constexpr int k_look_ahead = 6;
constexpr int k_max_wait   = 3;
constexpr int k_max_step   = 32;

struct sched_unit {
    struct zarn_sched_item item;
    const struct zarn_tensor * tensor; // the node at item.node
    bool joinable;  // may share a step
    bool parted;    // not joinable, yet no gang step: its node's parts run as tasks (split-KV halves)
    bool solo;      // worker 0 alone computes it: a solo unit may read what an earlier solo unit of its step wrote
    int  work_key;  // 0, or which per-worker slices of the work buffer it uses (units that share a step agree)
    struct zarn_row_product rp;
    byte_range writes;
    byte_range writes_src; // the store rows an in-place form writes too (written_source), else empty
    byte_range reads[k_max_reads];
    int        n_reads;
    int        dep_read; // -1, or the read of a low-rank term's m: a product may write it earlier in the step
};

// false when the unit reads more tensors than it has room for (it then shares no step)
bool add_read(sched_unit & u, const struct zarn_tensor * t) {
    if (u.n_reads == k_max_reads) {
        return false;
    }
    u.reads[u.n_reads++] = range_of(t);
    return true;
}

bool add_reads(sched_unit & u, const struct zarn_tensor * node) {
    bool ok = true;
    for (int j = 0; j < ZARN_MAX_SRC; j++) {
        if (node->src[j] != nullptr) {
            ok = add_read(u, node->src[j]) && ok;
        }
    }
    return ok;
}

// a, placed before b, and b may not run between the same two barriers. In one step (in_step) a product
// may write the m that a later product's low-rank term reads: that one's chunks wait for m's.
bool conflict(const sched_unit & a, const sched_unit & b, bool in_step) {
    if (in_step && a.solo && b.solo) {
        return false;
    }
    if (overlap(a.writes, b.writes) || overlap(a.writes_src, b.writes) || overlap(a.writes, b.writes_src) ||
        overlap(a.writes_src, b.writes_src)) {
        return true;
    }
    for (int j = 0; j < b.n_reads; j++) {
        const bool awaited = in_step && j == b.dep_read && a.item.kind == ZARN_SCHED_ROWS && b.item.kind == ZARN_SCHED_ROWS &&
                             a.writes.lo == b.reads[j].lo && a.writes.hi == b.reads[j].hi;
        if ((overlap(a.writes, b.reads[j]) && !awaited) || overlap(a.writes_src, b.reads[j])) {
            return true;
        }
    }
    for (int j = 0; j < a.n_reads; j++) {
        if (overlap(b.writes, a.reads[j]) || overlap(b.writes_src, a.reads[j])) {
            return true;
        }
    }
    return false;
}

// The slice of the work buffer a rotation computed alone on part `lane` takes: the one worker `lane` would.
size_t solo_rope_offset(const struct zarn_tensor * node, int lane) {
    return sizeof(float) * (size_t) lane * (size_t) (node->ne[0] + 16);
}

// Which part of its step each solo unit of the step runs on. Solo units that touch each other's memory
// stay on one part, in graph order; those that do not run on parts of their own: one token's query
// rotation, key rotation with its cache write and value cache write side by side, each with the bits one
// worker gives it. A unit that takes the work buffer (other than a rotation, whose slice follows its
// part) keeps what it touches on part 0.
void solo_lanes(const std::vector<sched_unit> & units, const int * step, int n_step, int nth, size_t work_size, int * lane) {
    int root[k_max_step];
    auto find = [&](int q) {
        while (root[q] != q) {
            q = root[q];
        }
        return q;
    };
    for (int q = 0; q < n_step; q++) {
        root[q] = q;
        lane[q] = 0;
        if (!units[(size_t) step[q]].solo) {
            continue;
        }
        for (int r = 0; r < q; r++) {
            if (units[(size_t) step[r]].solo && conflict(units[(size_t) step[r]], units[(size_t) step[q]], false)) {
                root[find(q)] = find(r);
            }
        }
    }
    bool pinned[k_max_step] = {};
    for (int q = 0; q < n_step; q++) {
        const sched_unit & u = units[(size_t) step[q]];
        if (u.solo && u.work_key != 0 && u.tensor->op != ZARN_OP_ROPE) {
            pinned[find(q)] = true;
        }
    }
    int next = 0;
    int lane_of_root[k_max_step];
    for (int q = 0; q < n_step; q++) {
        lane_of_root[q] = -1;
    }
    for (int q = 0; q < n_step; q++) {
        if (!units[(size_t) step[q]].solo) {
            continue;
        }
        const int c = find(q);
        if (lane_of_root[c] < 0) {
            lane_of_root[c] = pinned[c] ? 0 : next++ % nth;
        }
        lane[q] = lane_of_root[c];
    }
    // a rotation's slice must lie inside the buffer: else its chain goes to part 0
    for (int q = 0; q < n_step; q++) {
        const sched_unit & u = units[(size_t) step[q]];
        if (u.solo && u.tensor->op == ZARN_OP_ROPE && lane[q] > 0 &&
            solo_rope_offset(u.tensor, lane[q]) + sizeof(float) * (size_t) u.tensor->ne[0] > work_size) {
            for (int r = 0; r < n_step; r++) {
                if (units[(size_t) step[r]].solo && find(r) == find(q)) {
                    lane[r] = 0;
                }
            }
        }
    }
}

// How far after a single-row product its GLU may lie: a routed block places other nodes between them.
constexpr int k_glu_reach = 48;

// A single-row product at node i that is one source of a SWIGLU of two products (the GLU at *glu_at,
// the other product, of the same shape over the same activation row and routing, at *other_at between
// them), each product read by the GLU alone: the products' chunks may compute both products' rows and
// the GLU's values of them, at node i. Nothing computed between them may touch the GLU's rows or write
// the products' sources, and the GLU's rows must not land on anything the chunks still read.
bool can_fuse_product_glu(const struct zarn_cgraph * cgraph, int i, int * other_at, int * glu_at) {
    const struct zarn_tensor * prod = cgraph->nodes[i];
    if ((prod->op != ZARN_OP_MUL_MAT && prod->op != ZARN_OP_MUL_MAT_ID) || node_uses(cgraph, prod) != 1 ||
        (prod->flags & ZARN_TENSOR_FLAG_OUTPUT) || prod->type != ZARN_TYPE_F32) {
        return false;
    }
    int k = i + 1;
    const int end = std::min(cgraph->n_nodes, i + k_glu_reach);
    while (k < end && !(cgraph->nodes[k]->op == ZARN_OP_GLU && (cgraph->nodes[k]->src[0] == prod || cgraph->nodes[k]->src[1] == prod))) {
        k++;
    }
    if (k == end) {
        return false;
    }
    const struct zarn_tensor * glu   = cgraph->nodes[k];
    const struct zarn_tensor * other = glu->src[0] == prod ? glu->src[1] : glu->src[0];
    if (zarn_get_glu_op(glu) != ZARN_GLU_OP_SWIGLU || other == nullptr || other == prod || !(glu->flags & ZARN_TENSOR_FLAG_COMPUTE) ||
        glu->type != ZARN_TYPE_F32 || !zarn_are_same_shape(glu, prod) || !zarn_is_contiguous(glu) || glu->data == nullptr ||
        other->op != prod->op || other->src[1] != prod->src[1] || other->src[2] != prod->src[2] || node_uses(cgraph, other) != 1 ||
        (other->flags & ZARN_TENSOR_FLAG_OUTPUT) || !(other->flags & ZARN_TENSOR_FLAG_COMPUTE) || other->type != ZARN_TYPE_F32 ||
        !zarn_are_same_shape(other, prod) || other->src[0]->type != prod->src[0]->type ||
        !zarn_are_same_shape(other->src[0], prod->src[0]) || !zarn_is_contiguous(prod) || !zarn_is_contiguous(other)) {
        return false;
    }
    int j = i + 1;
    while (j < k && cgraph->nodes[j] != other) {
        j++;
    }
    if (j == k) {
        return false;
    }
    const byte_range out = range_of(glu);
    const struct zarn_tensor * act = prod->src[1];
    const struct zarn_tensor * ids = prod->src[2];
    for (const struct zarn_tensor * src : { (const struct zarn_tensor *) prod->src[0], (const struct zarn_tensor *) other->src[0], act, ids }) {
        if (src != nullptr && overlap(out, range_of(src))) {
            return false;
        }
    }
    for (int m = i + 1; m < k; m++) {
        const struct zarn_tensor * t = cgraph->nodes[m];
        if (m == j || !is_computed_op(t)) {
            continue;
        }
        const byte_range w = range_of(t);
        // past the partner the sources are dead in the graph's own order (their memory may be taken
        // again); the chunks read them at node i, before any such writer, which the step order keeps
        const bool sources_live = m < j;
        if (overlap(w, out) || (sources_live && (overlap(w, range_of(act)) || (ids != nullptr && overlap(w, range_of(ids)))))) {
            return false;
        }
        for (int q = 0; q < ZARN_MAX_SRC; q++) {
            if (t->src[q] != nullptr && overlap(range_of(t->src[q]), out)) {
                return false;
            }
        }
    }
    *other_at = j;
    *glu_at   = k;
    return true;
}

// The query CONCAT at node index `at` that the key slices of attention node i read from its parts
// (zarn_fa_split_query_concat), when it may be left out: read by that node alone through views, no
// output, and no node computed between them writing either part.
bool query_concat_unrun(const struct zarn_cgraph * cgraph, int i, const struct zarn_tensor * cat, int * at) {
    for (const struct zarn_tensor * t = cgraph->nodes[i]->src[0]; t != cat; t = t->src[0]) {
        if (!is_noop(t->op) || t->op == ZARN_OP_NONE || node_uses(cgraph, t) != 1) {
            return false;
        }
    }
    if (node_uses(cgraph, cat) != 1 || (cat->flags & ZARN_TENSOR_FLAG_OUTPUT)) {
        return false;
    }
    int j = i - 1;
    while (j >= 0 && cgraph->nodes[j] != cat) {
        const struct zarn_tensor * t = cgraph->nodes[j];
        if (is_computed_op(t) && (overlap(range_of(t), range_of(cat->src[0])) || overlap(range_of(t), range_of(cat->src[1])))) {
            return false;
        }
        j--;
    }
    *at = j;
    return j >= 0;
}

// Element-wise f32 nodes (and the row norm) whose routine takes rows ir0..ir1 of split_rows(rows, ith,
// nth) and writes row r of its result from row r of its same-shaped sources (and any row of a broadcast one).
bool is_row_block_op(const struct zarn_tensor * t) {
    if (t->type != ZARN_TYPE_F32 || !zarn_is_contiguous(t) || t->src[0] == nullptr || t->src[0]->type != ZARN_TYPE_F32 ||
        !zarn_are_same_shape(t, t->src[0])) {
        return false;
    }
    switch (t->op) {
        case ZARN_OP_ADD:
        case ZARN_OP_SUB:
        case ZARN_OP_MUL:
        case ZARN_OP_DIV:
            return t->src[1] != nullptr && t->src[1]->type == ZARN_TYPE_F32 && t->src[2] == nullptr &&
                   zarn_can_repeat(t->src[1], t->src[0]);
        case ZARN_OP_SCALE:
            return zarn_is_contiguous(t->src[0]);
        case ZARN_OP_NORM:
        case ZARN_OP_L2_NORM:
            return true;
        case ZARN_OP_UNARY:
            switch (zarn_get_unary_op(t)) {
                case ZARN_UNARY_OP_NEG:
                case ZARN_UNARY_OP_TANH:
                case ZARN_UNARY_OP_RELU:
                case ZARN_UNARY_OP_SIGMOID:
                case ZARN_UNARY_OP_EXP:
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

// Blocks of a run whose members hold n values each with row counts of greatest common divisor g: the
// most, up to one for every 32 KiB of a member, that split every member's rows evenly, so that block b
// is the same values of each (rows b * rows / blocks on), whatever its row length.
int64_t row_block_count(int64_t n, int64_t g) {
    const int64_t want = std::max<int64_t>(1, n * (int64_t) sizeof(float) / ((int64_t) 32 << 10));
    for (int64_t d = std::min(want, g); d > 1; d--) {
        if (g % d == 0) {
            return d;
        }
    }
    return 1;
}

// Whether the packed tensors a and b of as many values share them exactly, or no byte at all. Taken a
// block at a time, a result may land on memory a later node still reads only where it lands on the
// same values.
bool rows_apart_or_same(const struct zarn_tensor * a, const struct zarn_tensor * b) {
    if (!overlap(range_of(a), range_of(b))) {
        return true;
    }
    return a->data == b->data && zarn_nelements(a) == zarn_nelements(b) && zarn_is_contiguous(a) && zarn_is_contiguous(b);
}

// The last node of a run of row-block nodes that starts at node i and gains from blocks (two nodes or
// more, several blocks), or -1. Views between them are passed over; every other node ends the run.
int row_block_run(const struct zarn_cgraph * cgraph, int i) {
    const struct zarn_tensor * first = cgraph->nodes[i];
    if (!is_row_block_op(first) || first->data == nullptr ||
        row_block_count(zarn_nelements(first), zarn_nrows(first)) < 2) {
        return -1;
    }
    int64_t g = zarn_nrows(first);
    constexpr int k_max_members = 64;
    const struct zarn_tensor * members[k_max_members];
    int n_members = 0, last = -1;
    auto fits = [&](const struct zarn_tensor * c) {
        // as many values as the first, in rows that the blocks still split evenly
        if (!is_row_block_op(c) || zarn_nelements(c) != zarn_nelements(first) || c->data == nullptr ||
            row_block_count(zarn_nelements(c), std::gcd(g, zarn_nrows(c))) < 2) {
            return false;
        }
        for (int m = 0; m < n_members; m++) {
            // the result against earlier results and their sources
            if (!rows_apart_or_same(c, members[m])) {
                return false;
            }
            for (int k = 0; k < ZARN_MAX_SRC && members[m]->src[k] != nullptr; k++) {
                if (!rows_apart_or_same(c, members[m]->src[k])) {
                    return false;
                }
            }
        }
        for (int k = 0; k < ZARN_MAX_SRC && c->src[k] != nullptr; k++) {
            const struct zarn_tensor * s = c->src[k];
            if (s->data == nullptr || !rows_apart_or_same(c, s)) {
                return false;
            }
            // a source read while the run writes it must be read row by row as it is written
            for (int m = 0; m < n_members; m++) {
                if (!rows_apart_or_same(s, members[m])) {
                    return false;
                }
            }
        }
        return true;
    };
    for (int j = i; j < cgraph->n_nodes && n_members < k_max_members; j++) {
        const struct zarn_tensor * node = cgraph->nodes[j];
        if (is_noop(node->op) || !(node->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            continue;
        }
        if (zarn_is_empty(node) || !fits(node)) {
            break;
        }
        members[n_members++] = node;
        g = std::gcd(g, zarn_nrows(node));
        last = j;
    }
    return n_members >= 2 ? last : -1;
}

// The most element-wise nodes folded into an RWKV_WKV7, and how far back before it they are looked for.
constexpr int k_wkv7_fold_max  = 48;
constexpr int k_wkv7_fold_back = 64;

// Whether the bytes a and b share are none, or exactly both (the same values at the same places).
bool apart_or_same(const byte_range & a, const byte_range & b) {
    return !overlap(a, b) || (a.lo == b.lo && a.hi == b.hi);
}

// The nodes folded into the RWKV_WKV7 at node iw (zarn_cpu_wkv7_fold_fits), in graph order, into fold
// as zarn_sched::fold_nodes lays them out (the recurrence among them; *n_before of them before it), or
// false. Before it: the nodes back to the first one that a node passed over reads (or the recurrence
// before), passing over the others (computed before the fold, which runs where the recurrence stands:
// none may read what a folded node that stood before it writes, or write what that one touches).
// After it: the nodes up to the first other one. A folded node that
// only folded nodes read (not the recurrence, which reads memory) is computed in each part's own
// scratch and never written; every other folded result must lie apart from, or exactly on, each tensor
// the fold reads or writes (and off every state), so that one part's writes change nothing another
// part reads. The recurrence must split by heads without a barrier.
bool wkv7_fold(const struct zarn_cgraph * cgraph, int iw, int * fold, int * n_fold, int * n_before) {
    const struct zarn_tensor * wkv = cgraph->nodes[iw];
    if (wkv->op != ZARN_OP_RWKV_WKV7 || wkv->data == nullptr || !zarn_is_contiguous(wkv) || !zarn_cpu_wkv7_splits(wkv) ||
        wkv->src[1] == nullptr || wkv->src[1]->ne[1] <= 0) {
        return false;
    }
    const int64_t C = wkv->ne[0], H = wkv->src[1]->ne[1], T = wkv->src[1]->ne[2];
    // one token: a prompt's nodes, split by rows over every worker, ran faster than in the recurrence's
    // parts by heads (a 512-token rwkv7 prompt at 15 threads about 0.7x folded)
    if (C % H != 0 || (C / H) % 16 != 0 || T != 1 || zarn_nelements(wkv) < C * T) {
        return false;
    }
    const byte_range y = { (uintptr_t) wkv->data, (uintptr_t) wkv->data + (uintptr_t) (C * T) * sizeof(float) };
    // the states the recurrence reads and writes: nothing folded may land there
    byte_range states[4] = { { y.hi, (uintptr_t) wkv->data + zarn_nbytes(wkv) } };
    int n_states = 1;
    for (int k = 6; k <= 8; k++) {
        if (wkv->src[k] != nullptr) {
            states[n_states++] = range_of(wkv->src[k]);
        }
    }
    auto fits = [&](const struct zarn_tensor * t) {
        return !is_noop(t->op) && (t->flags & ZARN_TENSOR_FLAG_COMPUTE) && !zarn_is_empty(t) && zarn_cpu_wkv7_fold_fits(t, wkv);
    };
    auto base = [](const struct zarn_tensor * t) { return t->view_src != nullptr ? t->view_src : t; };
    int before[k_wkv7_fold_max], n_b = 0;
    int foreign[k_wkv7_fold_back], n_f = 0;
    for (int j = iw - 1; j >= 0 && iw - j <= k_wkv7_fold_back && n_b < k_wkv7_fold_max; j--) {
        const struct zarn_tensor * t = cgraph->nodes[j];
        if (is_noop(t->op) || !(t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            continue;
        }
        if (t->op == ZARN_OP_RWKV_WKV7) {
            break;
        }
        // a node that one passed over reads ends the nodes before: it stays where it is
        bool read_later = false;
        for (int f = 0; f < n_f && !read_later; f++) {
            for (int k = 0; k < ZARN_MAX_SRC; k++) {
                const struct zarn_tensor * src = cgraph->nodes[foreign[f]]->src[k];
                read_later = read_later || (src != nullptr && base(src) == t);
            }
        }
        if (fits(t) && !read_later) {
            before[n_b++] = j;
        } else if (!read_later && n_f < k_wkv7_fold_back) {
            foreign[n_f++] = j;
        } else {
            break;
        }
    }
    // after it likewise, up to the first node that reads one passed over (the fold runs before those)
    int after[k_wkv7_fold_max], n_a = 0;
    int passed[k_wkv7_fold_back], n_p = 0;
    for (int j = iw + 1; j < cgraph->n_nodes && j - iw <= k_wkv7_fold_back && n_a < k_wkv7_fold_max; j++) {
        const struct zarn_tensor * t = cgraph->nodes[j];
        if (is_noop(t->op) || !(t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            continue;
        }
        bool reads_passed = t->op == ZARN_OP_RWKV_WKV7;
        for (int f = 0; f < n_p && !reads_passed; f++) {
            for (int k = 0; k < ZARN_MAX_SRC; k++) {
                reads_passed = reads_passed || (t->src[k] != nullptr && base(t->src[k]) == cgraph->nodes[passed[f]]);
            }
        }
        if (reads_passed) {
            break;
        }
        if (fits(t)) {
            after[n_a++] = j;
        } else if (n_p < k_wkv7_fold_back) {
            passed[n_p++] = j;
        } else {
            break;
        }
    }
    int list[2 * k_wkv7_fold_max + 1];
    // each folded node's place in list by its slot in the graph's hash set, so that the pass over the
    // graph's nodes below looks each source up at once
    thread_local std::vector<int> at_slot;
    at_slot.assign(cgraph->visited_hash_set.size, -1);
    auto slot_of = [&](const struct zarn_tensor * t) {
        const size_t slot = zarn_hash_find(&cgraph->visited_hash_set, t);
        return slot != ZARN_HASHSET_FULL && zarn_bitset_get(cgraph->visited_hash_set.used, slot) ? (int64_t) slot : (int64_t) -1;
    };
    int n_set = 0;
    auto member = [&](int n, const struct zarn_tensor * t) {
        const int64_t slot = slot_of(t);
        const int q = slot >= 0 ? at_slot[(size_t) slot] : -1;
        return q >= 0 && q < n && cgraph->nodes[list[q]] == t ? q : -1;
    };
    auto check = [&](int nb, int na) {
        for (int q = 0; q < n_set; q++) {
            const int64_t slot = slot_of(cgraph->nodes[list[q]]);
            if (slot >= 0) {
                at_slot[(size_t) slot] = -1;
            }
        }
        int n = 0;
        for (int m = nb - 1; m >= 0; m--) {
            list[n++] = before[m];
        }
        const int w_at = n;
        list[n++] = iw;
        for (int m = 0; m < na; m++) {
            list[n++] = after[m];
        }
        if (n == 1) {
            return false;
        }
        n_set = n;
        for (int q = 0; q < n; q++) {
            const int64_t slot = slot_of(cgraph->nodes[list[q]]);
            if (slot >= 0) {
                at_slot[(size_t) slot] = q;
            }
        }
        // which results only folded nodes read, and which source of each folded node is a folded result
        bool local[2 * k_wkv7_fold_max + 1];
        int  ref[2 * k_wkv7_fold_max + 1][2];
        for (int m = 0; m < n; m++) {
            const struct zarn_tensor * r = cgraph->nodes[list[m]];
            local[m] = m != w_at && !(r->flags & ZARN_TENSOR_FLAG_OUTPUT);
            for (int k = 0; k < 2; k++) {
                ref[m][k] = -1;
                const struct zarn_tensor * src = m != w_at ? r->src[k] : nullptr;
                if (src != nullptr && (ref[m][k] = member(n, base(src))) >= 0 &&
                    (src->data != base(src)->data || ref[m][k] == w_at)) {
                    // a part of a folded result, or the recurrence's outputs: read from memory
                    if (ref[m][k] != w_at) {
                        return false;
                    }
                    ref[m][k] = -1;
                }
            }
        }
        // a result no folded node reads is the graph's or a later node's
        bool read_inside[2 * k_wkv7_fold_max + 1] = {};
        for (int m = 0; m < n; m++) {
            for (int k = 0; k < 2; k++) {
                if (ref[m][k] >= 0) {
                    read_inside[ref[m][k]] = true;
                }
            }
        }
        for (int m = 0; m < n; m++) {
            local[m] = local[m] && read_inside[m];
        }
        for (int k = 0; k < ZARN_MAX_SRC; k++) {
            const int q = wkv->src[k] != nullptr ? member(n, base(wkv->src[k])) : -1;
            if (q >= 0) {
                local[q] = false;
            }
        }
        for (int j = list[0] + 1; j < cgraph->n_nodes; j++) {
            const struct zarn_tensor * t = cgraph->nodes[j];
            if (member(n, t) >= 0) {
                continue;
            }
            if (is_noop(t->op)) {
                const int q = (t->flags & ZARN_TENSOR_FLAG_OUTPUT) ? member(n, base(t)) : -1;
                if (q >= 0) {
                    local[q] = false;
                }
                continue;
            }
            for (int k = 0; k < ZARN_MAX_SRC; k++) {
                const int q = t->src[k] != nullptr ? member(n, base(t->src[k])) : -1;
                if (q >= 0) {
                    local[q] = false;
                }
            }
        }
        // the memory the fold writes and reads
        byte_range wr[2 * k_wkv7_fold_max + 1], rd[(2 * k_wkv7_fold_max + 1) * ZARN_MAX_SRC];
        int n_wr = 0, n_rd = 0;
        for (int m = 0; m < n; m++) {
            const struct zarn_tensor * r = cgraph->nodes[list[m]];
            if (m == w_at) {
                wr[n_wr++] = y;
                for (int k = 0; k < 6; k++) {
                    if (r->src[k] != nullptr) {
                        rd[n_rd++] = range_of(r->src[k]);
                    }
                }
                continue;
            }
            if (!local[m]) {
                wr[n_wr++] = range_of(r);
            }
            for (int k = 0; k < ZARN_MAX_SRC && r->src[k] != nullptr; k++) {
                const int q = member(n, base(r->src[k]));
                if (q == w_at) {
                    rd[n_rd++] = y;
                } else if (q < 0 || !local[q]) {
                    rd[n_rd++] = range_of(r->src[k]);
                }
            }
        }
        for (int a = 0; a < n_wr; a++) {
            for (int s = 0; s < n_states; s++) {
                if (overlap(wr[a], states[s]) && !(wr[a].lo == y.lo && wr[a].hi == y.hi)) {
                    return false;
                }
            }
            for (int b = 0; b < n_wr; b++) {
                if (a != b && !apart_or_same(wr[a], wr[b])) {
                    return false;
                }
            }
            for (int b = 0; b < n_rd; b++) {
                if (!apart_or_same(wr[a], rd[b])) {
                    return false;
                }
            }
        }
        // a node passed over must neither write what folded node m reads or writes, nor read what it writes
        auto clashes = [&](const struct zarn_tensor * o, int m) {
            const struct zarn_tensor * r = cgraph->nodes[list[m]];
            if (!local[m]) {
                if (overlap(range_of(o), range_of(r))) {
                    return true;
                }
                for (int k = 0; k < ZARN_MAX_SRC; k++) {
                    if (o->src[k] != nullptr && overlap(range_of(o->src[k]), range_of(r))) {
                        return true;
                    }
                }
            }
            for (int k = 0; k < ZARN_MAX_SRC && r->src[k] != nullptr; k++) {
                const int q = member(n, base(r->src[k]));
                if ((q < 0 || !local[q]) && overlap(range_of(o), range_of(r->src[k]))) {
                    return true;
                }
            }
            return false;
        };
        // the nodes passed over before the recurrence run before the fold: the folded nodes that stood before them
        for (int f = 0; f < n_f; f++) {
            for (int m = 0; m < w_at; m++) {
                if (list[m] < foreign[f] && clashes(cgraph->nodes[foreign[f]], m)) {
                    return false;
                }
            }
        }
        // the nodes passed over after it run after the fold: the folded nodes that stood after them
        for (int f = 0; f < n_p; f++) {
            for (int m = w_at + 1; m < n; m++) {
                if (list[m] > passed[f] && clashes(cgraph->nodes[passed[f]], m)) {
                    return false;
                }
            }
        }
        *n_fold = n;
        *n_before = w_at;
        for (int m = 0; m < n; m++) {
            fold[4 * m + 0] = list[m];
            fold[4 * m + 1] = local[m] ? 1 : 0;
            fold[4 * m + 2] = ref[m][0];
            fold[4 * m + 3] = ref[m][1];
        }
        return true;
    };
    return check(n_b, n_a) || check(n_b, 0) || check(0, n_a);
}

} // namespace

namespace {
std::atomic<bool> g_row_blocks_off{ false };
std::atomic<bool> g_activation_off{ false };
std::atomic<bool> g_scan_tasks_off{ false };
} // namespace

void zarn_cpu_scan_tasks_force_off(bool off) {
    g_scan_tasks_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_row_blocks_force_off(bool off) {
    g_row_blocks_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_product_activation_force_off(bool off) {
    g_activation_off.store(off, std::memory_order_relaxed);
}

void zarn_sched_build(struct zarn_sched * sched, const struct zarn_cgraph * cgraph, const struct zarn_compute_plan * cplan, int nth) {
    const bool fusion = !zarn_cpu_fusion_disabled() && !cplan->use_ref;
    // One worker never waits at a barrier: every node stays a step of its own, in graph order. So it
    // does under an abort callback, which is asked after each node and stops before the next one.
    const bool merge = nth > 1 && cplan->abort_callback == nullptr;

    // A kept schedule outlives the values of its inputs (masks, positions change every token): what a step
    // holds and how many tasks it takes may depend only on shapes, types and memory, never on contents.
    if (cgraph->uid != 0 && sched->uid == cgraph->uid && sched->nodes == (const void *) cgraph->nodes &&
        sched->n_nodes == cgraph->n_nodes && sched->nth == nth && sched->use_ref == cplan->use_ref &&
        sched->abort_callback == (cplan->abort_callback != nullptr) && sched->tasks == (merge && !sched->no_tasks) &&
        sched->alone_chunks == sched->built_alone_chunks && sched->gang_attention == sched->built_gang_attention &&
        sched->built_fa_split == zarn_cpu_fa_split_generation() &&
        sched->built_row_blocks_off == g_row_blocks_off.load(std::memory_order_relaxed) &&
        sched->built_activation_off == g_activation_off.load(std::memory_order_relaxed) &&
        sched->built_scan_tasks_off == g_scan_tasks_off.load(std::memory_order_relaxed)) {
        return;
    }
    sched->built_fa_split = zarn_cpu_fa_split_generation();
    sched->built_row_blocks_off = g_row_blocks_off.load(std::memory_order_relaxed);
    sched->built_activation_off = g_activation_off.load(std::memory_order_relaxed);
    sched->built_scan_tasks_off = g_scan_tasks_off.load(std::memory_order_relaxed);
    sched->uid            = cgraph->uid;
    sched->nodes          = (const void *) cgraph->nodes;
    sched->n_nodes        = cgraph->n_nodes;
    sched->nth            = nth;
    sched->use_ref        = cplan->use_ref;
    sched->abort_callback = cplan->abort_callback != nullptr;
    sched->built_alone_chunks = sched->alone_chunks;
    sched->built_gang_attention = sched->gang_attention;
    sched->conv_bytes         = 0;

    // the query concatenations that key-sliced attention reads from their parts take no step
    thread_local std::vector<char> unrun;
    unrun.assign((size_t) cgraph->n_nodes, 0);
    for (int i = 0; fusion && merge && i < cgraph->n_nodes; i++) {
        const struct zarn_tensor * node = cgraph->nodes[i];
        const struct zarn_tensor * cat = node->op == ZARN_OP_FLASH_ATTN_EXT && (node->flags & ZARN_TENSOR_FLAG_COMPUTE) &&
                                                 !zarn_is_empty(node)
                                             ? zarn_fa_split_query_concat(node)
                                             : nullptr;
        int at = -1;
        if (cat != nullptr && query_concat_unrun(cgraph, i, cat, &at)) {
            unrun[(size_t) at] = 1;
        }
    }

    // the element-wise nodes around each RWKV-7 recurrence that its parts compute on their own heads
    // would be steps of one worker each: they take no unit of their own
    sched->fold_nodes.clear();
    thread_local std::vector<int> fold_at;
    fold_at.assign((size_t) cgraph->n_nodes, -1);
    for (int i = 0; fusion && merge && i < cgraph->n_nodes; i++) {
        int fold[4 * (2 * k_wkv7_fold_max + 1)], n_fold = 0, n_before = 0;
        const struct zarn_tensor * node = cgraph->nodes[i];
        if (node->op != ZARN_OP_RWKV_WKV7 || !(node->flags & ZARN_TENSOR_FLAG_COMPUTE) || unrun[(size_t) i] ||
            !wkv7_fold(cgraph, i, fold, &n_fold, &n_before)) {
            continue;
        }
        bool free = true;
        for (int m = 0; m < n_fold; m++) {
            free = free && (fold[4 * m] == i || !unrun[(size_t) fold[4 * m]]);
        }
        if (!free) {
            continue;
        }
        fold_at[(size_t) i] = (int) sched->fold_nodes.size();
        sched->fold_nodes.push_back(n_fold);
        sched->fold_nodes.push_back(n_before);
        for (int m = 0; m < 4 * n_fold; m++) {
            sched->fold_nodes.push_back(fold[m]);
        }
        for (int m = 0; m < n_fold; m++) {
            if (fold[4 * m] != i) {
                unrun[(size_t) fold[4 * m]] = 1;
            }
        }
    }

    thread_local std::vector<sched_unit> units;
    units.clear();
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node = cgraph->nodes[i];
        if (is_noop(node->op) || !(node->flags & ZARN_TENSOR_FLAG_COMPUTE) || unrun[(size_t) i]) {
            continue;
        }
        units.emplace_back();
        sched_unit & u = units.back();
        u.item     = { ZARN_SCHED_NODE, i, 1, false, 0 };
        u.tensor   = node;
        u.joinable = false;
        u.parted   = false;
        u.solo     = false;
        u.work_key = 0;
        u.n_reads  = 0;
        u.dep_read = -1;
        u.writes_src = { 0, 0 };
        const struct zarn_tensor * last = node;
        if (fusion && can_fuse_rms_norm_mul(cgraph, i)) {
            u.item.kind = ZARN_SCHED_FUSED;
            last = cgraph->nodes[i + 1];
            i++;
        }
        if (fusion && u.item.kind == ZARN_SCHED_NODE && node->op == ZARN_OP_MUL) {
            int end = i;
            if (struct zarn_tensor * sum = expert_sum_rows(cgraph, i, &end)) {
                u.item.kind = ZARN_SCHED_EXPERTS;
                u.item.n    = end;
                last = sum;
                i = end;
            }
        }
        if (u.item.kind == ZARN_SCHED_NODE && node->op == ZARN_OP_RWKV_WKV7 && fold_at[(size_t) i] >= 0) {
            // the nodes folded into the recurrence: a step of its own that no other unit joins (its
            // results are more than one range)
            u.item.kind = ZARN_SCHED_WKV7_FOLD;
            u.item.n    = fold_at[(size_t) i];
            u.parted    = true;
            continue;
        }
        if (!merge) {
            // one worker: an adapted product's term and sum in one pass over B, not two nodes that write
            // and read the term's values (the sum may take the product's own memory, not a part of it)
            if (fusion && nth == 1 && u.item.kind == ZARN_SCHED_NODE && can_fuse_product_lora(cgraph, i) &&
                (cgraph->nodes[i + 2]->data == node->data || !overlap(range_of(cgraph->nodes[i + 2]), range_of(node)))) {
                u.item.kind = ZARN_SCHED_LORA;
                i += 2;
            } else if (fusion && nth == 1 && cplan->abort_callback == nullptr && u.item.kind == ZARN_SCHED_NODE) {
                // element-wise nodes in turn over rows far larger than the caches would each stream
                // their sources and results through memory
                const int last_at = row_block_run(cgraph, i);
                if (last_at > i) {
                    u.item.kind = ZARN_SCHED_ROW_BLOCKS;
                    u.item.n    = last_at;
                    i = last_at;
                }
            }
            continue;
        }
        if (fusion && u.item.kind == ZARN_SCHED_NODE && !sched->no_tasks && !sched->built_row_blocks_off) {
            // a prompt's element-wise chain: each node would stream its rows through memory in a step of
            // its own; its parts take blocks of rows through the whole chain instead
            // (only with a block for every worker: a shorter chain keeps its nodes split over all of them)
            const int last_at = row_block_run(cgraph, i);
            bool free = last_at > i;
            int64_t g = 0;
            for (int m = i; free && m <= last_at; m++) {
                const struct zarn_tensor * t = cgraph->nodes[m];
                free = !unrun[(size_t) m];
                if (!is_noop(t->op) && (t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
                    g = std::gcd(g, zarn_nrows(t));
                }
            }
            free = free && row_block_count(zarn_nelements(node), g) >= nth;
            if (free) {
                u.item.kind = ZARN_SCHED_ROW_BLOCKS;
                u.item.n    = last_at;
                u.parted    = true;
                i = last_at;
                continue;
            }
        }
        if (zarn_is_empty(node)) {
            u.joinable = u.item.kind == ZARN_SCHED_NODE;
        } else if (u.item.kind == ZARN_SCHED_NODE && !cplan->use_ref && zarn_fa_splits_keys(node)) {
            // a gang step would wait for every worker twice, at its start and at the barrier between its
            // halves: a worker the system holds back held all the others. As tasks, whoever is there
            // takes the slices, then the merges.
            u.item.kind = ZARN_SCHED_FA_KEYS;
            u.parted    = true;
            sched_unit merge_unit = u;
            merge_unit.item.kind = ZARN_SCHED_FA_MERGE;
            units.push_back(merge_unit);
            continue;
        } else if (u.item.kind == ZARN_SCHED_NODE && !cplan->use_ref && !sched->no_tasks && !sched->gang_attention &&
                   zarn_fa_row_chunks(node, nth) > 0) {
            // as a gang step it would wait for every worker at its end (its chunks come from the shared
            // counter, so they never waited for a late one): as tasks, whoever is there takes the chunks
            u.item.kind = ZARN_SCHED_FA_ROWS;
            u.parted    = true;
            continue;
        } else if (u.item.kind == ZARN_SCHED_NODE && !cplan->use_ref && !sched->no_tasks && !sched->built_scan_tasks_off &&
                   zarn_cpu_ssm_scan_tasks(node, nth) > 0) {
            // split by worker, a worker that shares its core's multiply-add units took 1.7x as long over
            // its share and held the step: as tasks, the others take more of the head parts
            u.item.kind = ZARN_SCHED_SCAN_PARTS;
            u.parted    = true;
            continue;
        } else if (u.item.kind == ZARN_SCHED_NODE && zarn_row_product_plan(node, nth, &u.rp)) {
            u.item.kind = ZARN_SCHED_ROWS;
            u.joinable  = true;
            // the GLU of two products would wait for all their rows in a step of its own: the chunks
            // compute both products' rows and the GLU's, the products' own results never written
            int other_at = -1, glu_at = -1;
            if (fusion && can_fuse_product_glu(cgraph, i, &other_at, &glu_at)) {
                struct zarn_tensor * glu   = cgraph->nodes[glu_at];
                struct zarn_tensor * first = glu->src[0], * second = glu->src[1];
                struct zarn_row_product rp;
                if (zarn_row_product_plan(first, nth, &rp) && zarn_row_product_glu(&rp, second, glu)) {
                    u.rp = rp;
                    unrun[(size_t) other_at] = 1;
                    unrun[(size_t) glu_at]   = 1;
                    u.writes   = range_of(glu);
                    u.joinable = add_reads(u, first) && add_read(u, second->src[0]);
                    continue;
                }
            }
            // the scale after a product would be a step of its own, as it waits for all the product's rows
            // (a residual ADD after one, written by its chunks, measured no faster: the one-worker norm after
            // it waited on its weight from memory, not on the sum)
            if (fusion && (can_fuse_product_scale(cgraph, i) || can_fuse_expert_weights(cgraph, i))) {
                u.rp.tail = cgraph->nodes[i + 1];
                last = u.rp.tail;
                i++;
                // the sum of the weighted slots would be a step of its own too: the chunks write it
                int end = i;
                struct zarn_tensor * sum = node->op == ZARN_OP_MUL_MAT_ID ? expert_sum_chain(cgraph, i, &end) : nullptr;
                if (sum != nullptr && zarn_row_product_experts_sum(&u.rp, sum)) {
                    u.writes   = range_of(sum);
                    u.joinable = add_reads(u, node) && add_read(u, u.rp.tail->src[1]);
                    i = end;
                    continue;
                }
            } else if (fusion && can_fuse_product_relu_sqr(cgraph, i)) {
                u.rp.relu_sqr = cgraph->nodes[i + 2];
                last = u.rp.relu_sqr;
                i += 2;
            } else if (fusion && !sched->built_activation_off && can_fuse_product_unary(cgraph, i)) {
                u.rp.unary = cgraph->nodes[i + 1];
                last = u.rp.unary;
                i += 1;
            } else if (fusion && can_fuse_product_lora(cgraph, i)) {
                // the low-rank product and the sum are computed by this product's chunks
                u.rp.lora_prod = cgraph->nodes[i + 1];
                u.rp.lora_add  = cgraph->nodes[i + 2];
                u.writes   = range_of(u.rp.lora_add);
                u.joinable = add_reads(u, node) && add_read(u, u.rp.lora_prod->src[0]);
                u.dep_read = u.n_reads;
                u.joinable = add_read(u, u.rp.lora_prod->src[1]) && u.joinable;
                i += 2;
                continue;
            }
        } else if (is_row_split_op(node) && is_row_split_op(last)) {
            const size_t work = get_work_size(node, nth);
            // a rotation's per-worker cache is sized by its row length, a softmax's row by its own
            // (padded): units of one step share the one slice layout
            u.work_key = work == 0                             ? 0
                         : node->op == ZARN_OP_ROPE             ? 1 + (int) node->ne[0]
                         : node->op == ZARN_OP_SOFT_MAX         ? (1 << 24) + (int) node->ne[0]
                         : node->op == ZARN_OP_GATED_DELTA_NET  ? (2 << 24) + (int) (work / (size_t) nth / 4)
                                                                : -1;
            u.joinable = u.work_key >= 0;
            u.solo     = is_solo(node, last);
            u.item.solo = u.solo;
        }
        if (u.joinable) {
            u.writes = range_of(last);
            if (const struct zarn_tensor * ws = written_source(node)) {
                u.writes_src = range_of(ws);
            }
            // the norm's result is never written by the fused pass; its MUL reads it as a source
            u.joinable = add_reads(u, node) && (last == node || add_reads(u, last));
        }
    }

    sched->step_begin.clear();
    sched->items.clear();
    sched->products.clear();
    sched->steps.clear();
    sched->tasks = merge && !sched->no_tasks;
    int tickets = 0, done = 0, conv_tickets = 0;

    const int n = (int) units.size();
    thread_local std::vector<char> placed;
    placed.assign((size_t) n, 0);
    int step[k_max_step];
    int skipped[k_max_wait];
    thread_local std::vector<std::pair<int, int>> waits; // (waiting product, awaited product)
    waits.clear();
    for (int k = 0; k < n; k++) {
        if (placed[(size_t) k]) {
            continue;
        }
        int n_step = 0, n_skipped = 0, n_rows = 0, work_key = units[(size_t) k].work_key;
        step[n_step++] = k;
        placed[(size_t) k] = 1;
        n_rows += units[(size_t) k].item.kind == ZARN_SCHED_ROWS;
        bool all_solo = units[(size_t) k].solo;
        int  reach    = k + k_look_ahead;
        for (int j = k + 1; units[(size_t) k].joinable && j < n && j <= reach && n_skipped < k_max_wait && n_step < k_max_step; j++) {
            if (placed[(size_t) j]) {
                continue;
            }
            const sched_unit & u = units[(size_t) j];
            if (!u.joinable) {
                break;
            }
            bool ok = (u.work_key == 0 || work_key == 0 || u.work_key == work_key) &&
                      (u.item.kind != ZARN_SCHED_ROWS || n_rows < zarn_row_products_max);
            for (int q = 0; ok && q < n_step; q++) {
                ok = !conflict(units[(size_t) step[q]], u, true);
            }
            // moved ahead of a unit that waits for the next step: it must not touch that one at all
            for (int q = 0; ok && q < n_skipped; q++) {
                ok = !conflict(units[(size_t) skipped[q]], u, false);
            }
            if (ok) {
                step[n_step++] = j;
                placed[(size_t) j] = 1;
                n_rows += u.item.kind == ZARN_SCHED_ROWS;
                work_key = work_key != 0 ? work_key : u.work_key;
                all_solo = all_solo && u.solo && n_skipped == 0;
                reach += all_solo ? 1 : 0;
            } else {
                skipped[n_skipped++] = j;
            }
        }

        int lane[k_max_step];
        solo_lanes(units, step, n_step, nth, cplan->work_size, lane);

        sched->step_begin.push_back((int) sched->items.size());
        // the row products of the step run on one chunk plan, where the first of them stood
        bool rows_done = false;
        for (int q = 0; q < n_step; q++) {
            const sched_unit & u = units[(size_t) step[q]];
            if (u.item.kind != ZARN_SCHED_ROWS) {
                sched->items.push_back(u.item);
                sched->items.back().lane = lane[q];
                continue;
            }
            if (rows_done) {
                continue;
            }
            rows_done = true;
            const int first = (int) sched->products.size();
            for (int r = q; r < n_step; r++) {
                if (units[(size_t) step[r]].item.kind == ZARN_SCHED_ROWS) {
                    sched->products.push_back(units[(size_t) step[r]].rp);
                }
            }
            sched->items.push_back({ ZARN_SCHED_ROWS, first, (int) sched->products.size() - first, false, 0 });
            // each product's chunks shrink only towards the step's end: the later products' bytes count as left
            size_t after_bytes = 0;
            for (int r = (int) sched->products.size() - 1; r >= first && !sched->alone_chunks; r--) {
                struct zarn_row_product & pr = sched->products[(size_t) r];
                if (pr.chunk_rows == 0 && after_bytes > 0) {
                    pr.chunks   = zarn_row_chunks_followed(&pr.chunks, after_bytes);
                    pr.n_chunks = pr.chunks.n;
                }
                after_bytes += pr.chunks.unit_bytes > 0 ? (size_t) pr.chunks.units * pr.chunks.unit_bytes : zarn_nbytes(pr.node->src[0]);
            }
            // a low-rank term whose m an earlier product of the plan writes waits for that one's chunks
            const size_t first_wait = waits.size();
            for (int r = first; r < (int) sched->products.size(); r++) {
                const struct zarn_row_product & pr = sched->products[(size_t) r];
                for (int p = first; pr.lora_prod != nullptr && p < r; p++) {
                    if (zarn_row_product_out(&sched->products[(size_t) p])->data == pr.lora_prod->src[1]->data) {
                        waits.push_back({ r, p });
                        break;
                    }
                }
            }
            // the awaited products (an adapter's rank-wide ones: one driver chunk each) are cut into about
            // a chunk per worker together, so that they are done about when the first others are
            // (on the plain road only: a two-dimensional weight, not repacked)
            auto cuttable = [](const struct zarn_row_product & pp) {
                const struct zarn_tensor * w = pp.node->src[0];
                return pp.layout == nullptr && pp.chunk_rows == 0 && pp.node->op == ZARN_OP_MUL_MAT && w->ne[2] * w->ne[3] == 1;
            };
            int64_t awaited_rows = 0;
            for (size_t w = first_wait; w < waits.size(); w++) {
                const struct zarn_row_product & pp = sched->products[(size_t) waits[w].second];
                awaited_rows += cuttable(pp) ? pp.node->src[0]->ne[1] : 0;
            }
            const int64_t rows_per_chunk = std::max<int64_t>(1, (awaited_rows + nth - 1) / nth);
            for (size_t w = first_wait; w < waits.size(); w++) {
                struct zarn_row_product & pp = sched->products[(size_t) waits[w].second];
                if (cuttable(pp)) {
                    pp.chunk_rows = rows_per_chunk;
                    pp.n_chunks   = (pp.node->src[0]->ne[1] + rows_per_chunk - 1) / rows_per_chunk;
                }
            }
        }

        if (sched->tasks) {
            struct zarn_sched_step st = { tickets, done, 0, 0, !units[(size_t) k].joinable && !units[(size_t) k].parted };
            if (st.gang) {
                done += nth;
            } else {
                for (int it = sched->step_begin.back(); it < (int) sched->items.size(); it++) {
                    const struct zarn_sched_item & item = sched->items[(size_t) it];
                    if (item.kind == ZARN_SCHED_ROWS) {
                        for (int r = 0; r < item.n; r++) {
                            st.n_tasks += (int) sched->products[(size_t) (item.node + r)].n_chunks;
                        }
                        size_t bytes = 0;
                        st.conv_parts  = zarn_row_products_shared_parts(&sched->products[(size_t) item.node], item.n, nth, &bytes);
                        st.conv_ticket = conv_tickets;
                        conv_tickets += st.conv_parts;
                        sched->conv_bytes = std::max(sched->conv_bytes, bytes);
                    } else if (item.kind == ZARN_SCHED_FA_KEYS) {
                        st.n_parts = std::max(st.n_parts, zarn_fa_split_slices(cgraph->nodes[item.node], nth));
                    } else if (item.kind == ZARN_SCHED_FA_MERGE) {
                        st.n_parts = std::max(st.n_parts, zarn_fa_split_merge_pieces(cgraph->nodes[item.node], nth));
                    } else if (item.kind == ZARN_SCHED_FA_ROWS) {
                        st.n_parts = std::max(st.n_parts, (int) zarn_fa_row_chunks(cgraph->nodes[item.node], nth));
                    } else if (item.kind == ZARN_SCHED_SCAN_PARTS) {
                        st.n_parts = std::max(st.n_parts, (int) zarn_cpu_ssm_scan_tasks(cgraph->nodes[item.node], nth));
                    } else if (!zarn_is_empty(cgraph->nodes[item.node])) {
                        st.n_parts = item.solo ? std::max(st.n_parts, item.lane + 1) : nth;
                    }
                }
                st.n_tasks += st.n_parts;
                tickets += st.n_tasks;
                done += st.n_tasks;
            }
            sched->steps.push_back(st);
        }
    }
    sched->step_begin.push_back((int) sched->items.size());
    sched->total_done = done;
    for (struct zarn_row_product & rp : sched->products) {
        zarn_row_product_prefetch_facts(&rp);
    }

    // one chunk counter per awaited product, zeroed before each computation
    std::vector<int> slot_of(sched->products.size(), -1);
    int n_slots = 0;
    for (const auto & [r, p] : waits) {
        if (slot_of[(size_t) p] < 0) {
            slot_of[(size_t) p] = n_slots++;
        }
    }
    if (n_slots > sched->n_chunk_counts) {
        sched->chunk_counts   = std::shared_ptr<std::atomic<int>[]>(new std::atomic<int>[(size_t) n_slots]);
        sched->n_chunk_counts = n_slots;
    }
    for (const auto & [r, p] : waits) {
        std::atomic<int> * count = &sched->chunk_counts[(size_t) slot_of[(size_t) p]];
        sched->products[(size_t) p].done   = count;
        sched->products[(size_t) r].wait   = count;
        sched->products[(size_t) r].wait_n = (int) sched->products[(size_t) p].n_chunks;
    }
}

// Item it of the schedule on this worker, as worker params->ith of params->nth.
// A fold's nodes on this part's heads: those before the recurrence token by token, the recurrence,
// then those after it; a result only folded nodes read goes to this worker's scratch, a slice a node.
static void compute_wkv7_fold(struct zarn_compute_params * params, const struct zarn_sched & sched,
                              struct zarn_cgraph * cgraph, const struct zarn_sched_item & item) {
    struct zarn_tensor * wkv = cgraph->nodes[item.node];
    const int * f = &sched.fold_nodes[(size_t) item.n];
    const int n_fold = f[0], n_before = f[1];
    const int * e = f + 2; // node, local, ref of src0, ref of src1: four a node
    const int64_t C = wkv->ne[0], H = wkv->src[1]->ne[1], S = C / H, T = wkv->src[1]->ne[2];
    int64_t h0 = 0, h1 = 0;
    zarn_cpu_wkv7_heads(params, wkv, &h0, &h1);
    const int64_t nh = h1 - h0;
    thread_local std::vector<float> scratch;
    int slot[2 * k_wkv7_fold_max + 1];
    int n_slots = 0;
    for (int m = 0; m < n_fold; m++) {
        slot[m] = e[4 * m + 1] ? n_slots++ : -1;
    }
    if (nh > 0 && scratch.size() < (size_t) (n_slots * nh * S)) {
        scratch.resize((size_t) (n_slots * nh * S));
    }
    // where token t's values of these heads lie: in a slot, or at their places in memory
    auto place = [&](const struct zarn_tensor * t, int m, int64_t tok) -> float * {
        if (m >= 0 && slot[m] >= 0) {
            return scratch.data() + (size_t) slot[m] * (size_t) (nh * S);
        }
        const int64_t n = zarn_nelements(t);
        return (float *) t->data + (n == C * T ? tok * C + h0 * S : n == C ? h0 * S : tok * H + h0);
    };
    auto run = [&](int m0, int m1) {
        for (int64_t tok = 0; tok < T && nh > 0; tok++) {
            for (int m = m0; m < m1; m++) {
                const struct zarn_tensor * node = cgraph->nodes[e[4 * m]];
                const float * x = place(node->src[0], e[4 * m + 2], tok);
                const float * b = node->src[1] != nullptr && node->op != ZARN_OP_CPY ? place(node->src[1], e[4 * m + 3], tok) : nullptr;
                zarn_cpu_wkv7_fold_node(node, wkv, nh, x, b, place(node, m, tok));
            }
        }
    };
    run(0, n_before);
    zarn_compute_forward(params, wkv);
    run(n_before + 1, n_fold);
}

static void compute_item(struct zarn_compute_params * params, const struct zarn_sched & sched, struct zarn_cgraph * cgraph, int it) {
    const struct zarn_sched_item & item = sched.items[(size_t) it];
    struct zarn_tensor * node = cgraph->nodes[item.node];
    if (item.kind == ZARN_SCHED_ROWS) {
        zarn_row_products_compute(params, &sched.products[(size_t) item.node], item.n);
        params->chunks_fresh = false;
        return;
    }
    if (item.kind == ZARN_SCHED_FA_KEYS || item.kind == ZARN_SCHED_FA_MERGE) {
        // at barriers: this worker's share of the parts or pieces, in turn (on tasks, compute_tasks hands them out)
        const bool keys = item.kind == ZARN_SCHED_FA_KEYS;
        const int n = keys ? zarn_fa_split_slices(node, params->nth) : zarn_fa_split_merge_pieces(node, params->nth);
        for (int p = params->ith; p < n; p += params->nth) {
            if (keys) {
                zarn_fa_split_keys_part(params, node, p);
            } else {
                zarn_fa_split_merge_part(params, node, p);
            }
        }
        return;
    }

    if (item.solo && params->ith != item.lane) {
        return;
    }
    // a solo node splits its rows for one worker (row-split nodes use no counter or barrier); a rotation
    // on a later part takes that worker's slice of the work buffer
    struct zarn_compute_params one = *params;
    if (item.solo) {
        one.ith = 0;
        one.nth = 1;
        if (node->op == ZARN_OP_ROPE && item.lane > 0) {
            const size_t off = solo_rope_offset(node, item.lane);
            one.wdata = (char *) params->wdata + off;
            one.wsize = params->wsize - off;
        }
    }
    if (item.kind == ZARN_SCHED_ROW_BLOCKS) {
        // each node's routine, told that there are as many workers as blocks, takes the block's rows
        int64_t g = 0;
        for (int k = item.node; k <= item.n; k++) {
            const struct zarn_tensor * t = cgraph->nodes[k];
            if (!is_noop(t->op) && (t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
                g = std::gcd(g, zarn_nrows(t));
            }
        }
        struct zarn_compute_params blk = one;
        blk.nth = (int) row_block_count(zarn_nelements(node), g);
        // on several workers, this part's share of the blocks (each block's rows the same in every node)
        const zarn::cpu::row_range share = zarn::cpu::split_rows(blk.nth, one.ith, one.nth);
        for (blk.ith = (int) share.ir0; blk.ith < (int) share.ir1; blk.ith++) {
            for (int k = item.node; k <= item.n; k++) {
                struct zarn_tensor * t = cgraph->nodes[k];
                if (!is_noop(t->op) && (t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
                    zarn_compute_forward(&blk, t);
                }
            }
        }
        return;
    }
    if (item.kind == ZARN_SCHED_WKV7_FOLD) {
        compute_wkv7_fold(&one, sched, cgraph, item);
        return;
    }
    if (item.kind == ZARN_SCHED_FUSED) {
        zarn_compute_forward_rms_norm_mul_fused(&one, node, cgraph->nodes[item.node + 1]);
    } else if (item.kind == ZARN_SCHED_EXPERTS) {
        compute_expert_sum_rows(&one, node, cgraph->nodes[item.n]);
    } else if (!zarn_is_empty(node)) {
        if (!zarn_cpu_extra_compute_forward(&one, node)) {
            zarn_compute_forward(&one, node);
        }
    }
    if (item.kind == ZARN_SCHED_LORA) {
        const struct zarn_tensor * add = cgraph->nodes[item.node + 2];
        zarn_row_product_lora_rows(cgraph->nodes[item.node + 1], (const float *) node->data, (float *) add->data, 0, add->ne[0]);
    }
}

// The most weight bytes of its first chunk a worker asks for while it waits for a step to start: about
// a first-round chunk of an attention output projection, well inside a core's second-level cache.
constexpr size_t k_prefetch_most = 256u << 10;

static bool has_rows(const struct zarn_sched & sched, int s) {
    for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
        if (sched.items[(size_t) it].kind == ZARN_SCHED_ROWS) {
            return true;
        }
    }
    return false;
}

// The most parts of a step of solo nodes that are taken before the steps before it are done.
constexpr int k_early_solo_parts = 2;

static bool all_solo(const struct zarn_sched & sched, int s) {
    for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
        if (!sched.items[(size_t) it].solo) {
            return false;
        }
    }
    return true;
}

// Asks for the leaf tensors (weights, never written by a node) that the solo items of part `lane` of
// step s read, a few lines at a time until the step may start. (Asking for the result's lines to write
// as well measured no faster: one-task steps 159 against 182 us a token, tokens 0.97.)
static void prefetch_solo_weights(const struct zarn_sched & sched, const struct zarn_cgraph * cgraph, int s, int lane,
                                  const struct zarn_threadpool * tp, int done) {
    constexpr size_t k_most = 64u << 10;
    for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
        const struct zarn_sched_item & item = sched.items[(size_t) it];
        if (item.lane != lane) {
            continue;
        }
        const int last = item.kind == ZARN_SCHED_FUSED ? item.node + 1 : item.node;
        for (int k = item.node; k <= last; k++) {
            const struct zarn_tensor * node = cgraph->nodes[k];
            // a gather reads only its rows of the table, a cache write writes only its rows of the cache
            const bool rows_only = node->op == ZARN_OP_GET_ROWS || node->op == ZARN_OP_SET_ROWS;
            for (int j = 0; !rows_only && j < ZARN_MAX_SRC && node->src[j] != nullptr; j++) {
                const struct zarn_tensor * w = node->src[j];
                if (w->op != ZARN_OP_NONE || w->data == nullptr || !zarn_is_contiguous(w)) {
                    continue;
                }
                const char * base  = (const char *) w->data;
                const size_t bytes = std::min(k_most, zarn_nbytes(w));
                for (size_t off = 0; off < bytes; off += 1024) {
                    if (tp->task_done.load(std::memory_order_relaxed) >= done) {
                        return;
                    }
                    for (size_t l = off; l < off + 1024 && l < bytes; l += 64) {
                        __builtin_prefetch(base + l, 0, 3);
                    }
                }
            }
        }
    }
}

// The node loop on tasks: a worker waits for the tasks of the steps before a step, takes its tasks while
// any are left and goes on; a gang step's node runs on every worker, each as its own ith.
static void compute_tasks(struct zarn_compute_params * params, const struct zarn_sched & sched, struct zarn_cgraph * cgraph) {
    struct zarn_threadpool * tp = params->threadpool;
    const int nth = params->nth;
    const int ith = params->ith;
    int64_t waited = 0;
    std::vector<struct zarn_step_trace_entry> * trace = tp->graph_trace != nullptr ? &tp->graph_trace->workers[(size_t) ith] : nullptr;
    bool first_entry = true;
    auto push = [&](struct zarn_step_trace_entry & e) {
        if (first_entry && zarn_threadpool_thread_woke_idle()) {
            e.slept |= ZARN_TRACE_SLEPT_IDLE;
        }
        first_entry = false;
        trace->push_back(e);
    };
    for (int s = 0; s < sched.n_steps(); s++) {
        const struct zarn_sched_step & st = sched.steps[(size_t) s];
        const int it0 = sched.step_begin[(size_t) s];
        const int it1 = sched.step_begin[(size_t) s + 1];
        struct zarn_step_trace_entry ev = { 0, 0, 0, 0, 0, s, 0 };
        const uint64_t sleeps = trace != nullptr ? zarn_threadpool_thread_sleeps() : 0;
        if (trace != nullptr) {
            ev.arrive = zarn_threadpool_now_ns();
        }
        if (st.gang) {
            waited += zarn_tasks_wait(tp, st.done);
            if (trace != nullptr) {
                ev.go = zarn_threadpool_now_ns();
                ev.slept |= zarn_threadpool_thread_sleeps() != sleeps ? ZARN_TRACE_SLEPT_STEP : 0;
            }
            params->ith          = ith;
            params->chunks_fresh = true;
            for (int it = it0; it < it1; it++) {
                compute_item(params, sched, cgraph, it);
            }
            if (trace != nullptr) {
                ev.end   = zarn_threadpool_now_ns();
                ev.busy  = ev.end - ev.go;
                ev.tasks = 1;
                push(ev);
            }
            zarn_tasks_gang_leave(tp, nth, st.done + nth);
            continue;
        }
        const int end = st.ticket + st.n_tasks;
        // a worker that comes late finds the step's tasks taken and goes on
        if (tp->task_next.load(std::memory_order_relaxed) >= end) {
            if (trace != nullptr) {
                ev.go = ev.end = ev.arrive;
                ev.tasks = -1;
                push(ev);
            }
            continue;
        }
        const struct zarn_sched_item * rows = nullptr;
        for (int it = it0; it < it1; it++) {
            if (sched.items[(size_t) it].kind == ZARN_SCHED_ROWS) {
                rows = &sched.items[(size_t) it];
            }
        }
        // a worker that comes before the steps before are done takes its first task now and asks for
        // that chunk's weights while it waits (they never depend on the earlier steps); not after a step
        // of products, whose last chunks need all the bandwidth there is
        int first = -1;
        if (!sched.late_take && rows != nullptr && s > 0 && tp->task_done.load(std::memory_order_acquire) < st.done &&
            !has_rows(sched, s - 1)) {
            first = zarn_tasks_take(tp, end);
            if (first >= 0) {
                tp->held[ith].store(first, std::memory_order_release);
            } else {
                if (trace != nullptr) {
                    ev.go = ev.end = ev.arrive;
                    ev.tasks = -1;
                    push(ev);
                }
                continue;
            }
            if (first - st.ticket >= st.n_parts) {
                struct ready_arg { const struct zarn_threadpool * tp; int done; } ra = { tp, st.done };
                zarn_row_products_prefetch(&sched.products[(size_t) rows->node], rows->n, first - st.ticket - st.n_parts,
                                           k_prefetch_most, [](const void * a) {
                                               const ready_arg * r = (const ready_arg *) a;
                                               return r->tp->task_done.load(std::memory_order_relaxed) >= r->done;
                                           }, &ra);
            }
        } else if (!sched.late_take && !sched.solo_late && rows == nullptr && s > 0 && st.n_tasks == st.n_parts &&
                   st.n_parts <= k_early_solo_parts && all_solo(sched, s) && tp->task_done.load(std::memory_order_acquire) < st.done) {
            // a step of one worker's nodes (a row's norm between products) waits on lines from memory: the
            // worker that comes first, while the last chunks of the step before run, takes its part and asks
            // for the weights its nodes read (never written by a node). (Each product worker making the norm
            // itself, the step joined to the products' and the residual sums written by their chunks,
            // measured no faster: tokens 0.99-1.01; the others ask for their first chunks meanwhile.)
            first = zarn_tasks_take(tp, end);
            if (first >= 0) {
                tp->held[ith].store(first, std::memory_order_release);
                prefetch_solo_weights(sched, cgraph, s, first - st.ticket, tp, st.done);
            } else {
                if (trace != nullptr) {
                    ev.go = ev.end = ev.arrive;
                    ev.tasks = -1;
                    push(ev);
                }
                continue;
            }
        }
        waited += zarn_tasks_wait(tp, st.done);
        if (trace != nullptr) {
            ev.go = zarn_threadpool_now_ns();
            ev.slept |= zarn_threadpool_thread_sleeps() != sleeps ? ZARN_TRACE_SLEPT_STEP : 0;
        }
        bool converted = false;
        struct zarn_row_acts acts;
        int finished = 0;
        // the held task first, unless a worker took it over; once the tickets are all out, the tasks that
        // others hold but have not started (one the system holds back must not hold up the step)
        auto next_task = [&]() {
            if (first >= 0) {
                int held = first;
                first = -1;
                if (tp->held[ith].compare_exchange_strong(held, -1, std::memory_order_acq_rel)) {
                    return held;
                }
            }
            const int t = zarn_tasks_take(tp, end);
            for (int w = 0; t < 0 && w < nth; w++) {
                int v = tp->held[w].load(std::memory_order_relaxed);
                if (v >= st.ticket && v < end && tp->held[w].compare_exchange_strong(v, -1, std::memory_order_acq_rel)) {
                    return v;
                }
            }
            return t;
        };
        for (int t = next_task(); t >= 0; t = next_task()) {
            const int task = t - st.ticket;
            const int64_t t_task = trace != nullptr ? zarn_threadpool_now_ns() : 0;
            if (task < st.n_parts) {
                // part `task` of every row-split node of the step, as worker `task` would compute it;
                // an attention chunk in this worker's own slice of the work buffer
                params->ith = task;
                for (int it = it0; it < it1; it++) {
                    const struct zarn_sched_item & item = sched.items[(size_t) it];
                    if (item.kind == ZARN_SCHED_FA_ROWS || item.kind == ZARN_SCHED_FA_KEYS || item.kind == ZARN_SCHED_FA_MERGE) {
                        params->ith = ith;
                        if (item.kind == ZARN_SCHED_FA_ROWS) {
                            zarn_fa_row_chunk(params, cgraph->nodes[item.node], task);
                        } else if (item.kind == ZARN_SCHED_FA_KEYS) {
                            zarn_fa_split_keys_part(params, cgraph->nodes[item.node], task);
                        } else {
                            zarn_fa_split_merge_part(params, cgraph->nodes[item.node], task);
                        }
                        params->ith = task;
                    } else if (item.kind == ZARN_SCHED_SCAN_PARTS) {
                        params->ith = ith;
                        zarn_cpu_ssm_scan_task(params, cgraph->nodes[item.node], task, finished > 0);
                        params->ith = task;
                    } else if (item.kind != ZARN_SCHED_ROWS) {
                        compute_item(params, sched, cgraph, it);
                    }
                }
            } else {
                const struct zarn_row_product * ps = &sched.products[(size_t) rows->node];
                if (!converted) {
                    if (st.conv_parts > 0 && sched.shared_convert) {
                        char * base = (char *) (((uintptr_t) tp->conv_buf.data() + 63) & ~(uintptr_t) 63);
                        zarn_row_products_convert_shared(ps, rows->n, nth, &tp->conv_next, &tp->conv_done, st.conv_ticket,
                                                         st.conv_parts, base, &acts);
                    } else {
                        zarn_row_products_convert(ps, rows->n, &acts);
                    }
                    converted = true;
                    if (trace != nullptr) {
                        ev.convert = zarn_threadpool_now_ns() - t_task;
                    }
                }
                zarn_row_products_chunk(ps, rows->n, &acts, task - st.n_parts);
            }
            if (trace != nullptr) {
                ev.busy += zarn_threadpool_now_ns() - t_task;
                ev.tasks++;
            }
            finished++;
        }
        // counted once the worker finds no task left: one addition per worker and step on the line the
        // waiters read, not one per task (every step's waits are for its whole end)
        if (finished > 0) {
            zarn_tasks_finish(tp, finished, st.done + st.n_tasks);
        }
        if (trace != nullptr) {
            ev.end = zarn_threadpool_now_ns();
            push(ev);
        }
    }
    params->ith = ith;
    if (waited > 0) {
        tp->graph_wait_ns.fetch_add(waited, std::memory_order_relaxed);
    }
}

void zarn_graph_compute_thread(struct zarn_worker_state * state) {
    struct zarn_threadpool   * tp     = state->threadpool;
    struct zarn_cgraph       * cgraph = tp->cgraph;
    struct zarn_compute_plan * cplan  = tp->cplan;
    const struct zarn_sched  & sched  = tp->sched;

    struct zarn_compute_params params = {};
    params.ith        = state->ith;
    params.nth        = (int) (tp->graph_counter.load(std::memory_order_relaxed) & 0xFFFF);
    params.wsize      = cplan->work_size;
    params.wdata      = cplan->work_data;
    params.threadpool = tp;
    params.use_ref    = cplan->use_ref;

    if (sched.tasks) {
        compute_tasks(&params, sched, cgraph);
        // the graph is done once its last task is: worker 0 waits for that, not for the others to leave
        // (a wait the step cost counts too: a worker held back in the last step holds the graph's end)
        if (state->ith == 0) {
            const int64_t waited = zarn_tasks_wait(tp, sched.total_done);
            if (waited > 0) {
                tp->graph_wait_ns.fetch_add(waited, std::memory_order_relaxed);
            }
        }
        tp->graph_left.fetch_add(1, std::memory_order_release);
        return;
    }

    const int n_steps = sched.n_steps();
    for (int s = 0; s < n_steps && tp->abort_at.load(std::memory_order_relaxed) != s; s++) {
        params.chunks_fresh = true;
        for (int it = sched.step_begin[(size_t) s]; it < sched.step_begin[(size_t) s + 1]; it++) {
            compute_item(&params, sched, cgraph, it);
        }

        if (state->ith == 0 && cplan->abort_callback != nullptr &&
            cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort_at.store(s + 1, std::memory_order_relaxed);
            tp->status = ZARN_STATUS_ABORTED;
        }

        if (s + 1 < n_steps) {
            zarn_barrier_node(tp);
        }
    }

    zarn_barrier(tp);
    tp->graph_left.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Computing

enum zarn_status zarn_graph_compute(struct zarn_cgraph * cgraph, struct zarn_compute_plan * cplan) {
    zarn_cpu_init();

    ZARN_ASSERT(cplan);
    ZARN_ASSERT(cplan->n_threads > 0);
    ZARN_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    struct zarn_threadpool * tp       = cplan->threadpool;
    const bool               own_pool = tp == nullptr;

    if (own_pool) {
        struct zarn_threadpool_params params = zarn_threadpool_params_default(cplan->n_threads);
        tp = zarn_threadpool_new_impl(&params, cgraph, cplan);
        if (tp == nullptr) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_graph_compute: cannot create a pool of %d threads\n",
                              cplan->n_threads);
            return ZARN_STATUS_ALLOC_FAILED;
        }
    } else {
        zarn_threadpool_wait_left(tp);
        tp->cgraph = cgraph;
        tp->plan   = *cplan;
        tp->cplan  = &tp->plan;
        tp->chunk_counter.store(0, std::memory_order_relaxed);
        tp->abort_at.store(-1, std::memory_order_relaxed);
        tp->status = ZARN_STATUS_SUCCESS;
    }

    int nth = cplan->n_threads;
    if (nth > tp->max_threads) {
        zarn_log_internal(ZARN_LOG_LEVEL_WARN, "cplan requested more threads (%d) than available (%d)\n",
                          nth, tp->max_threads);
        nth = tp->max_threads;
    }

    // a pool made for this computation alone (one thread, as a context on one thread leaves it) takes the
    // calling thread's last schedule, kept for the same graph handed again: built anew each time, a
    // token's schedule of many small nodes cost a few tenths of a millisecond
    thread_local struct zarn_sched own_pool_sched;
    if (own_pool) {
        std::swap(tp->sched, own_pool_sched);
    }
    tp->sched.shared_convert = tp->sched_options.shared_convert;
    tp->sched.late_take      = tp->sched_options.late_take;
    tp->sched.solo_late      = tp->sched_options.solo_late;
    tp->sched.no_tasks       = tp->sched_options.no_tasks;
    tp->sched.alone_chunks   = tp->sched_options.alone_chunks;
    tp->sched.gang_attention = tp->sched_options.gang_attention;
    tp->sleep_waits.store(tp->sched_options.sleep_waits, std::memory_order_relaxed);
    zarn_threadpool_pin(tp, tp->sched_options.pin);
    zarn_sched_build(&tp->sched, cgraph, cplan, nth);
    if (tp->conv_buf.size() < tp->sched.conv_bytes + 64) {
        tp->conv_buf.resize(tp->sched.conv_bytes + 64);
    }
    for (int k = 0; k < tp->sched.n_chunk_counts; k++) {
        tp->sched.chunk_counts[(size_t) k].store(0, std::memory_order_relaxed);
    }
    zarn_threadpool_kickoff(tp, nth);
    if (tp->trace != nullptr) {
        tp->trace->done = zarn_threadpool_now_ns();
        // the record is read once the computation returns: every worker's entries are in
        zarn_threadpool_wait_left(tp);
    }
    record_step_cost(tp, cgraph, nth);

    const enum zarn_status status = tp->status;
    if (own_pool) {
        zarn_threadpool_wait_left(tp);
        std::swap(tp->sched, own_pool_sched);
        zarn_threadpool_free(tp);
    }
    return status;
}

enum zarn_status zarn_graph_compute_with_ctx(struct zarn_context * ctx, struct zarn_cgraph * cgraph, int n_threads) {
    struct zarn_compute_plan cplan = zarn_graph_plan(cgraph, n_threads, nullptr);
    if (cplan.work_size > 0) {
        cplan.work_data = (uint8_t *) zarn_new_buffer(ctx, cplan.work_size);
    }
    return zarn_graph_compute(cgraph, &cplan);
}
