#pragma once

// Copies and conversions, row gathers and scatters, and fused attention of the CPU backend. Each
// routine runs on every worker of a computation with that worker's parameters and writes its share of
// dst; an unsupported type or a broken precondition ends the process through zarn_abort.

#include "zarn-cpu-impl.h"

#define ZARN_CPU_OP_B(name) void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst)

// cpy.cpp: DUP, CPY and CONT share one routine
ZARN_CPU_OP_B(dup);
ZARN_CPU_OP_B(cpy);
ZARN_CPU_OP_B(cont);
ZARN_CPU_OP_B(set);

// get-rows.cpp
ZARN_CPU_OP_B(get_rows);
ZARN_CPU_OP_B(set_rows);
ZARN_CPU_OP_B(get_rows_back);

// flash-attn.cpp
ZARN_CPU_OP_B(flash_attn_ext);
// Rows ir0 <= r < ir1 over keys ic_start <= j < ic_end. Without partials: normalised rows into dst;
// with partials: the record (DV accumulators, M, S) of row r at partials + r * partial_stride.
void zarn_compute_forward_flash_attn_ext_f16_one_chunk(const struct zarn_compute_params * params, struct zarn_tensor * dst,
                                                       int ir0, int ir1, int64_t ic_start, int64_t ic_end,
                                                       float * partials, int64_t partial_stride);

// FLASH_ATTN_EXT's work per worker in floats, for the path its shape takes: the tiled path's blocks or
// the row path's buffers, and for a few queries on a long cache the split-KV path's records (M, S and
// DV accumulators of every query row, in whole cache lines).
int64_t zarn_fa_work_floats(const struct zarn_tensor * node);

// A few queries on a long cache take the split-KV path (unless the reference path is asked for): the
// workers' key slices, then the merge of their records, apart from a barrier. The node loop may run the
// two halves as two steps of tasks instead: each part of zarn_fa_split_slices(node, nth) (params->ith
// the worker computing it, params->nth the workers), then (once every part is written) each piece of
// zarn_fa_split_merge_pieces(node, nth), with the same nth as the other half.
bool zarn_fa_splits_keys(const struct zarn_tensor * node);
// The parts of such a node's key-slice half on nth workers: key slices, each cut into parts of its heads.
int zarn_fa_split_slices(const struct zarn_tensor * node, int nth);
// The same split as its key slices and the head parts each is cut into (for benches that print it).
void zarn_fa_split_layout(const struct zarn_tensor * node, int nth, int * slices, int * head_parts);
void zarn_fa_split_keys_part(const struct zarn_compute_params * params, struct zarn_tensor * dst, int part);
// The merge's pieces: runs of the columns of each query row.
int zarn_fa_split_merge_pieces(const struct zarn_tensor * node, int nth);
void zarn_fa_split_merge_part(const struct zarn_compute_params * params, struct zarn_tensor * dst, int piece);
// Attention that takes neither path above nor the tiled one (a token's on a short cache) runs chunks of
// query rows or head groups that any worker may compute: the count of those that hold any on nth workers
// (0 for a node that takes another path), and chunk c (params->nth the workers the
// chunks were cut for, params->ith the worker computing it, whose slice of the work buffer it takes).
int64_t zarn_fa_row_chunks(const struct zarn_tensor * node, int nth);
void zarn_fa_row_chunk(const struct zarn_compute_params * params, struct zarn_tensor * dst, int64_t c);
// The CONCAT whose rows the key slices of such a node read from its two parts, so that its own step may
// be left out, or null.
const struct zarn_tensor * zarn_fa_split_query_concat(const struct zarn_tensor * node);

// flash-attn-tiled.cpp: rows ir0 <= r < ir1 in tiles of 64 queries against 64 keys, all in f32.
constexpr int64_t k_fa_tile_rows = 64;
void zarn_compute_forward_flash_attn_ext_tiled(const struct zarn_compute_params * params, struct zarn_tensor * dst,
                                               int64_t ir0, int64_t ir1);

// Writes the operator-table rows of the operations above (ops.h).
struct zarn_cpu_op;
void zarn_cpu_ops_copy_rows(struct zarn_cpu_op * table);
