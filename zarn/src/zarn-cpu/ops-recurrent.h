#pragma once

// Recurrent, state-space and hyper-connection operators, the sparse-attention indexer, the attention
// gradient, losses, optimizer steps and custom callbacks of the CPU backend. Each routine runs on every
// worker of a computation with that worker's parameters and writes its share of dst; an unsupported type
// or a broken precondition ends the process through zarn_abort.

#include "zarn-cpu-impl.h"

#define ZARN_CPU_OP_E(name) void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst)

// ssm.cpp
ZARN_CPU_OP_E(ssm_conv);
ZARN_CPU_OP_E(ssm_scan);

// wkv.cpp
ZARN_CPU_OP_E(rwkv_wkv6);
ZARN_CPU_OP_E(gla);
ZARN_CPU_OP_E(rwkv_wkv7);
// Element-wise nodes folded into an RWKV_WKV7 node wkv, each part computing them on its own heads of
// every token right before or after its recurrence: a node fits when it writes, from the same places
// of its sources, the token's channels (or one value a head: a SUM_ROWS over head-long rows), reading
// tensors of the token's channels, one row every token reads, or (a MUL or ADD) one value a head;
// norms over head-long rows. zarn_cpu_wkv7_heads gives part ith of nth's heads [h0, h1);
// zarn_cpu_wkv7_fold_node computes one node on nh heads of a token with the node's own bits, from x
// (the values of its first source), bv (the second's: as many values, those of the row every token
// reads, or one a head) into y (as many values, or one a head).
bool zarn_cpu_wkv7_fold_fits(const struct zarn_tensor * node, const struct zarn_tensor * wkv);
void zarn_cpu_wkv7_heads(const struct zarn_compute_params * params, const struct zarn_tensor * wkv, int64_t * h0, int64_t * h1);
// The state rows of RWKV_WKV7 node wkv that part ith of nth works on, [g0, g1) over all heads (head h's
// row i is row h S + i): one token's whole heads of zarn_cpu_wkv7_heads, many tokens' blocks of 16 rows
// (each row through the tokens on its own, with the bits of the whole head); and its task count.
void zarn_cpu_wkv7_rows(const struct zarn_compute_params * params, const struct zarn_tensor * wkv, int64_t * g0, int64_t * g1);
int  zarn_cpu_tasks_wkv7(const struct zarn_tensor * node, int n_threads);
void zarn_cpu_wkv7_fold_node(const struct zarn_tensor * node, const struct zarn_tensor * wkv, int64_t nh, const float * x,
                             const float * bv, float * y);

// delta-net.cpp
ZARN_CPU_OP_E(gated_delta_net);
ZARN_CPU_OP_E(solve_tri);
// Work bytes of a GATED_DELTA_NET node on n_threads workers.
size_t zarn_cpu_gated_delta_net_work(const struct zarn_tensor * node, int n_threads);

// hyper-conn.cpp
ZARN_CPU_OP_E(dsv4_hc_comb);
ZARN_CPU_OP_E(dsv4_hc_pre);
ZARN_CPU_OP_E(dsv4_hc_post);

// lightning-indexer.cpp
ZARN_CPU_OP_E(lightning_indexer);

// flash-attn-back.cpp: masked hides key ic from query iq1 when ic > (M - N) + iq1.
void zarn_compute_forward_flash_attn_back(const struct zarn_compute_params * params, bool masked, struct zarn_tensor * dst);

// train.cpp
ZARN_CPU_OP_E(cross_entropy_loss);
ZARN_CPU_OP_E(cross_entropy_loss_back);
ZARN_CPU_OP_E(opt_step_adamw);
ZARN_CPU_OP_E(opt_step_sgd);

// custom-ops.cpp
ZARN_CPU_OP_E(map_custom1);
ZARN_CPU_OP_E(map_custom2);
ZARN_CPU_OP_E(map_custom3);
ZARN_CPU_OP_E(custom);

#undef ZARN_CPU_OP_E

// The in-place forms of the recurrent operators: sequence i starts from slot ids[i] of states (rows of
// the size of out's rows) and its final state goes to row i of out. True when some sequence starts
// from a row that another one writes: the operator then writes its own state area first and copies it
// to out after a barrier (zarn_cpu_state_rows_copy).
bool zarn_cpu_state_rows_cross(const struct zarn_tensor * states, const struct zarn_tensor * ids,
                               const struct zarn_tensor * out);
// Every worker's share of the copy of n_seqs state rows from `from` into out, then a barrier.
void zarn_cpu_state_rows_copy(const struct zarn_compute_params * params, const float * from, struct zarn_tensor * out);

// True when out lies apart from states or both are rows of `row` bytes of one store: a part of every
// row (a head's block) then lies only where the same part of the other rows lies, so a worker that
// copies out its own heads of every row touches nothing another worker reads.
bool zarn_cpu_state_rows_aligned(const struct zarn_tensor * states, const struct zarn_tensor * out, size_t row);

// RWKV_WKV7 and SSM_SCAN enter no barrier and split their heads (WKV7: state rows, zarn_cpu_wkv7_rows) statically by worker when its state store and the
// rows it writes are apart or rows of one store: it may then share steps as a row-split node.
bool zarn_cpu_wkv7_splits(const struct zarn_tensor * dst);
bool zarn_cpu_ssm_scan_splits(const struct zarn_tensor * dst);

// SSM_SCAN as tasks on nth workers (0 when it cannot: a single worker, or state rows a barrier must
// copy out): whoever comes takes the next of its head parts, so a worker that shares its core (and
// takes longer over the same share) holds no one up. Task `task` of them is computed by
// zarn_cpu_ssm_scan_task; keep: this worker computed a task of the same node earlier in this step.
int64_t zarn_cpu_ssm_scan_tasks(const struct zarn_tensor * dst, int nth);
void    zarn_cpu_ssm_scan_task(const struct zarn_compute_params * params, struct zarn_tensor * dst, int task, bool keep);

// Writes the operator-table rows of the operations above (ops.h).
struct zarn_cpu_op;
void zarn_cpu_ops_recurrent_rows(struct zarn_cpu_op * table);
