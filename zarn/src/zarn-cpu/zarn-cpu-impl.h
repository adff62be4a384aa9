#pragma once

// What the CPU operators and kernel drivers see of the runtime: the per-worker compute parameters,
// the barrier and the shared work-chunk counter.

#include "zarn.h"
#include "zarn-cpu.h"

#include <cstddef>
#include <cstdint>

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
};

// Returns once all nth workers of the computation have arrived; everything written before it by any
// worker is visible to every worker after it. Every worker must call it equally often.
void zarn_barrier(struct zarn_threadpool * tp);

// The shared chunk counter: a relaxed store, and a relaxed fetch-and-add returning the old value.
// Pattern: worker 0 sets nth, barrier, each worker starts with chunk ith and takes further ones with add(1).
void zarn_threadpool_chunk_set(struct zarn_threadpool * tp, int value);
int  zarn_threadpool_chunk_add(struct zarn_threadpool * tp, int value);
// A relaxed load of the counter.
int  zarn_threadpool_chunk_get(struct zarn_threadpool * tp);

// MUL_MAT and MUL_MAT_ID (the matrix driver); other operators may call the first one directly.
void zarn_compute_forward_mul_mat(const struct zarn_compute_params * params, struct zarn_tensor * dst);
void zarn_compute_forward_mul_mat_id(const struct zarn_compute_params * params, struct zarn_tensor * dst);

// The message for a routing-table id outside the experts, whose rows the caller leaves zero.
void zarn_log_bad_expert_id(int32_t e, int64_t s, int64_t t, int64_t n_as);

// Work bytes the driver needs for a MUL_MAT node on n_threads workers (the planner asks).
size_t zarn_mul_mat_work_size(const struct zarn_tensor * node, int n_threads);
// Work bytes the driver needs for a MUL_MAT_ID node on n_threads workers (the planner asks).
size_t zarn_mul_mat_id_work_size(const struct zarn_tensor * node, int n_threads);
