#pragma once

// The CPU operators: one table indexed by operation, each row with its routine (called on every worker
// of a computation with that worker's parameters; each writes its worker's share of dst), the test of
// the operand types it takes, and the number of workers it uses. The group files (ops-arith.cpp,
// ops-copy.cpp, ops-shape.cpp, ops-conv.cpp, ops-recurrent.cpp) write their rows.

#include "zarn-cpu-impl.h"

typedef void (*zarn_cpu_forward_t)(const struct zarn_compute_params * params, struct zarn_tensor * dst);
typedef bool (*zarn_cpu_supports_t)(const struct zarn_tensor * node);
typedef int  (*zarn_cpu_n_tasks_t)(const struct zarn_tensor * node, int n_threads);

struct zarn_cpu_op {
    zarn_cpu_forward_t  forward;  // nullptr: nothing to compute (views and no-ops)
    zarn_cpu_supports_t supports; // nullptr: any operand types
    zarn_cpu_n_tasks_t  n_tasks;  // nullptr: the operation has no routine here
};

// Task counts of the rows (compute.cpp): one worker, all of them, at most one per row of src0 (softmax),
// at most one per head (src1->ne[1]: the linear-attention recurrences), by unary sub-operation
// (aborts on one past the last), or the callback's own count (op_params[2], -1 for all).
int zarn_cpu_tasks_one(const struct zarn_tensor * node, int n_threads);
int zarn_cpu_tasks_all(const struct zarn_tensor * node, int n_threads);
int zarn_cpu_tasks_soft_max(const struct zarn_tensor * node, int n_threads);
int zarn_cpu_tasks_per_head(const struct zarn_tensor * node, int n_threads);
int zarn_cpu_tasks_unary(const struct zarn_tensor * node, int n_threads);
int zarn_cpu_tasks_custom(const struct zarn_tensor * node, int n_threads);

// The row of op (op < ZARN_OP_COUNT).
const struct zarn_cpu_op & zarn_cpu_op_row(enum zarn_op op);

// Sends a node to its operator (MUL_MAT and MUL_MAT_ID to the matrix driver). An operation this
// build has no routine for ends the process with "fatal error".
void zarn_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * node);

// True when zarn_compute_forward has a routine for the node's operation and operand types.
bool zarn_cpu_op_has_kernel(const struct zarn_tensor * node);

#include "ops-arith.h"
