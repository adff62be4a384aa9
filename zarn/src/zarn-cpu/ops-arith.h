#pragma once

// Arithmetic, normalisation, rotary, softmax and activation operators of the CPU backend. Each routine
// runs on every worker of a computation with that worker's parameters and writes its share of dst;
// an unsupported type or a broken precondition ends the process through zarn_abort.

#include "zarn-cpu-impl.h"

#define ZARN_CPU_OP(name) void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst)

// binary-ops.cpp: src1 repeated over src0
ZARN_CPU_OP(add_non_quantized);
ZARN_CPU_OP(sub);
ZARN_CPU_OP(mul);
ZARN_CPU_OP(div);

// add-ops.cpp
ZARN_CPU_OP(add);
ZARN_CPU_OP(add_id);
ZARN_CPU_OP(add1);
ZARN_CPU_OP(add1_f16_f16);
ZARN_CPU_OP(add1_f16_f32);
ZARN_CPU_OP(add1_bf16_bf16);
ZARN_CPU_OP(add1_bf16_f32);
ZARN_CPU_OP(acc);

// norm.cpp
ZARN_CPU_OP(norm);
ZARN_CPU_OP(rms_norm);
ZARN_CPU_OP(rms_norm_back);
ZARN_CPU_OP(group_norm);
ZARN_CPU_OP(l2_norm);
// NORM's packed row: y = (x - mean) / sqrt(eps + variance) over n values (y may be x).
void zarn_cpu_norm_row(int64_t n, float * y, const float * x, float eps);
// The factor L2_NORM scales a row of n packed values by (1 / max(|x|, eps)), for operators that fold it in.
float zarn_cpu_l2_scale(int64_t n, const float * x, float eps);
// An RMS_NORM node and the MUL node that follows it in one pass; writes only dst_mul.
void zarn_compute_forward_rms_norm_mul_fused(const struct zarn_compute_params * params,
                                             struct zarn_tensor * dst_rms_norm, struct zarn_tensor * dst_mul);

// rope.cpp
ZARN_CPU_OP(rope);
ZARN_CPU_OP(rope_back);

// softmax.cpp
ZARN_CPU_OP(soft_max);
ZARN_CPU_OP(soft_max_ext_back);
ZARN_CPU_OP(diag_mask_inf);
ZARN_CPU_OP(diag_mask_zero);

// activations.cpp: the UNARY dispatcher and the small parameterised activations
ZARN_CPU_OP(unary);
ZARN_CPU_OP(leaky_relu);
ZARN_CPU_OP(silu_back);
ZARN_CPU_OP(scale);
ZARN_CPU_OP(clamp);

// glu.cpp
ZARN_CPU_OP(glu);

// unary-ops.cpp
ZARN_CPU_OP(abs);
ZARN_CPU_OP(sgn);
ZARN_CPU_OP(neg);
ZARN_CPU_OP(step);
ZARN_CPU_OP(tanh);
ZARN_CPU_OP(elu);
ZARN_CPU_OP(relu);
ZARN_CPU_OP(sigmoid);
ZARN_CPU_OP(hardsigmoid);
ZARN_CPU_OP(exp);
ZARN_CPU_OP(hardswish);
ZARN_CPU_OP(expm1);
ZARN_CPU_OP(softplus);
ZARN_CPU_OP(floor);
ZARN_CPU_OP(ceil);
ZARN_CPU_OP(round);
ZARN_CPU_OP(trunc);
ZARN_CPU_OP(xielu);
ZARN_CPU_OP(sqr);
ZARN_CPU_OP(sqrt);
ZARN_CPU_OP(sin);
ZARN_CPU_OP(cos);
ZARN_CPU_OP(log);

#undef ZARN_CPU_OP

// Type combinations the routines above take (ops-arith.cpp), for the device's supports_op.
bool zarn_cpu_binary_op_supported(enum zarn_type dst, enum zarn_type src0, enum zarn_type src1);
bool zarn_cpu_unary_op_supported(enum zarn_type dst, enum zarn_type src0);
// y = op(x) over n packed f32 values with the bits of the op's routine, for operators that fold it in;
// false (nothing written) for an op this does not take. A null y only asks.
bool zarn_cpu_unary_values_f32(enum zarn_unary_op op, int64_t n, float * y, const float * x);

// Writes the operator-table rows of the operations above (ops.h).
struct zarn_cpu_op;
void zarn_cpu_ops_arith_rows(struct zarn_cpu_op * table);
