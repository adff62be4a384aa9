#pragma once

// The CPU operators: one routine per graph operation, called on every worker of a computation with
// that worker's parameters; each writes its worker's share of dst.

#include "zarn-cpu-impl.h"

// Sends a node to its operator (MUL_MAT and MUL_MAT_ID to the matrix driver). An operation this
// build has no routine for ends the process with "fatal error".
void zarn_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * node);

// True when zarn_compute_forward has a routine for the node's operation and operand types.
bool zarn_cpu_op_has_kernel(const struct zarn_tensor * node);

#include "ops-a.h"
