#pragma once

// Reductions and sorts, tiling and joining, fills and triangles, padding, cyclic shifts, generated
// sequences and the Walsh-Hadamard transform of the CPU backend. Each routine runs on every worker of
// a computation with that worker's parameters and writes its share of dst; an unsupported type or a
// broken precondition ends the process through zarn_abort.

#include "zarn-cpu-impl.h"

#define ZARN_CPU_OP_C(name) void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst)

// reduce.cpp
ZARN_CPU_OP_C(sum);
ZARN_CPU_OP_C(sum_rows);
ZARN_CPU_OP_C(cumsum);
ZARN_CPU_OP_C(mean);
ZARN_CPU_OP_C(argmax);
ZARN_CPU_OP_C(count_equal);
ZARN_CPU_OP_C(argsort);
ZARN_CPU_OP_C(top_k);

// repeat.cpp
ZARN_CPU_OP_C(repeat);
ZARN_CPU_OP_C(repeat_back);
ZARN_CPU_OP_C(concat);
ZARN_CPU_OP_C(fill);
ZARN_CPU_OP_C(tri);
ZARN_CPU_OP_C(diag);

// pad.cpp
ZARN_CPU_OP_C(pad);
ZARN_CPU_OP_C(pad_reflect_1d);
ZARN_CPU_OP_C(roll);
ZARN_CPU_OP_C(arange);
ZARN_CPU_OP_C(timestep_embedding);

// fwht.cpp: the normalised Walsh-Hadamard transform of every row of src1 into dst; reached through a
// MUL_MAT node that carries the Hadamard hint, never from the compute loop.
ZARN_CPU_OP_C(fwht);

#undef ZARN_CPU_OP_C

// Writes the operator-table rows of the operations above (ops.h).
struct zarn_cpu_op;
void zarn_cpu_ops_shape_rows(struct zarn_cpu_op * table);
