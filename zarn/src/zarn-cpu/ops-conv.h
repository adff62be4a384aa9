#pragma once

// Convolutions, patch unfolding and folding, pooling and resampling, windowed-attention helpers and
// the outer product of the CPU backend. Each routine runs on every worker of a computation with that
// worker's parameters and writes its share of dst; an unsupported type or a broken precondition ends
// the process through zarn_abort.

#include "zarn-cpu-impl.h"

#define ZARN_CPU_OP_D(name) void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst)

// im2col.cpp
ZARN_CPU_OP_D(im2col);
ZARN_CPU_OP_D(im2col_3d);
ZARN_CPU_OP_D(im2col_back_f32);
ZARN_CPU_OP_D(col2im_1d);

// conv.cpp: patches unfolded into the work buffer and multiplied by the matrix driver; depthwise direct
ZARN_CPU_OP_D(conv_2d);
ZARN_CPU_OP_D(conv_3d);
ZARN_CPU_OP_D(conv_2d_dw);

// conv-transpose.cpp
ZARN_CPU_OP_D(conv_transpose_1d);
ZARN_CPU_OP_D(conv_transpose_2d);

// pool.cpp
ZARN_CPU_OP_D(pool_1d);
ZARN_CPU_OP_D(pool_2d);
ZARN_CPU_OP_D(pool_2d_back);
ZARN_CPU_OP_D(upscale);

// win.cpp
ZARN_CPU_OP_D(win_part);
ZARN_CPU_OP_D(win_unpart);
ZARN_CPU_OP_D(get_rel_pos);
ZARN_CPU_OP_D(add_rel_pos);

// out-prod.cpp
ZARN_CPU_OP_D(out_prod);

#undef ZARN_CPU_OP_D

// Writes the operator-table rows of the operations above (ops.h).
struct zarn_cpu_op;
void zarn_cpu_ops_conv_rows(struct zarn_cpu_op * table);
