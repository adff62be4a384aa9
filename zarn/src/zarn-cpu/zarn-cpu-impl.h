#pragma once

// What the CPU operators and kernel drivers see of the runtime: the per-worker compute parameters,
// the barrier and the shared work-chunk counter.

#include "zarn.h"
#include "zarn-cpu.h"

#include <cstddef>
#include <cstdint>

// Bytes that later nodes read first (the next weight-reading products' weights), which a
// compute-bound node may bring into the cache while it computes: up to four ranges, in the order the
// graph reads them, `total` bytes in all.
struct zarn_prefetch_plan {
    const char * lo[4];
    size_t       n[4];
    int          count;
    size_t       total;
};

// Built by each worker at the start of the node loop; read-only for the operators.
struct zarn_compute_params {
    int ith; // this worker, 0 .. nth-1; worker 0 is the thread that started the computation
    int nth; // workers of this computation, the same for every node

    size_t wsize; // shared work buffer, sized by the planner for the largest node
    void * wdata;

    struct zarn_threadpool * threadpool;

    bool use_ref;

    // The chunk counter holds nth on entry: the node loop's barriers leave it so for the node they
    // start. False for calls from inside other operators, which may have used the counter.
    bool chunks_fresh;

    // null, or what the node loop offers this node to prefetch (see zarn_prefetch_cursor)
    const struct zarn_prefetch_plan * prefetch = nullptr;
};

// A worker's share of its node's prefetch plan, asked for in steps through `parts` equal parts of the
// worker's own work, so the reads spread over the computation instead of competing with its start:
// each zarn_prefetch_step(c, n) after n more parts brings the bytes up to the share's fraction done (a
// software prefetch per cache line, which never faults). Without a plan both do nothing. A step that
// owes less than a line costs an add and a compare: operators call it in their inner loops.
struct zarn_prefetch_cursor {
    const struct zarn_prefetch_plan * plan = nullptr;
    size_t   begin = 0, end = 0, at = 0; // the share and how far it was asked for, in bytes of the plan
    int64_t  parts = 1;
    uint64_t per_part = 0;               // bytes per part, in 1/65536
    uint64_t due = 0;                    // bytes owed after the steps so far, in 1/65536
};
struct zarn_prefetch_cursor zarn_prefetch_begin(const struct zarn_compute_params * params, int64_t parts);
// prefetches the share's bytes from c->at up to `to`
void zarn_prefetch_issue(struct zarn_prefetch_cursor * c, size_t to);

inline void zarn_prefetch_step(struct zarn_prefetch_cursor * c, int64_t n) {
    if (c->plan == nullptr) {
        return;
    }
    c->due += (uint64_t) n * c->per_part;
    const size_t to = c->begin + (size_t) (c->due >> 16);
    if (to >= c->at + 64 || (to >= c->end && c->at < c->end)) {
        zarn_prefetch_issue(c, to < c->end ? to : c->end);
    }
}

// Returns once all nth workers of the computation have arrived; everything written before it by any
// worker is visible to every worker after it. Every worker must call it equally often.
void zarn_barrier(struct zarn_threadpool * tp);

// The shared chunk counter: a relaxed store, and a relaxed fetch-and-add returning the old value.
// Pattern: worker 0 sets nth, barrier, each worker starts with chunk ith and takes further ones with add(1).
void zarn_threadpool_chunk_set(struct zarn_threadpool * tp, int value);
int  zarn_threadpool_chunk_add(struct zarn_threadpool * tp, int value);

// MUL_MAT and MUL_MAT_ID (the matrix driver); other operators may call the first one directly.
void zarn_compute_forward_mul_mat(const struct zarn_compute_params * params, struct zarn_tensor * dst);
void zarn_compute_forward_mul_mat_id(const struct zarn_compute_params * params, struct zarn_tensor * dst);

// Work bytes the driver needs for a MUL_MAT node on n_threads workers (the planner asks).
size_t zarn_mul_mat_work_size(const struct zarn_tensor * node, int n_threads);
// Work bytes the driver needs for a MUL_MAT_ID node on n_threads workers (the planner asks).
size_t zarn_mul_mat_id_work_size(const struct zarn_tensor * node, int n_threads);
