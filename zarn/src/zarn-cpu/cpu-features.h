#pragma once

#include "zarn-cpu.h"

// The processor's brand string (CPUID), or "" when it has none.
const char * zarn_cpu_brand(void);

// The far-apart weight rows a single-row product walks together on this processor, chosen once from
// what it is: 8 (or the most its form has: 4, 3) where many streams, each asking a little ahead, read
// fastest; 2 where two streams asking far ahead do and more streams crowd the misses in flight.
int zarn_cpu_row_walk_streams(void);
// For benches comparing the walks in one process: 2 or 8 for the products started after it, anything
// else the processor's own choice again.
void zarn_cpu_row_walk_force_streams(int streams);
// The streams a short range of a repacked q4_K, q5_K or q6_K single-row product walks together (a
// worker's chunk at many threads, a narrow product at one): 2 where the row walk takes two, else 4.
int zarn_cpu_short_walk_streams(void);
// For benches and tests: 1, 2 or 4 for the products started after it, anything else the processor's
// own choice again.
void zarn_cpu_short_walk_force_streams(int streams);
// Whether the 256-bit single-row q4_K, q5_K and q6_K products started now leave their streams' first
// lines to the kernels' own asking ahead (false unless a bench forced it).
bool zarn_cpu_stream_heads_off(void);
// For benches comparing them in one process: true leaves the first lines of each stream to the
// kernels again, false asks for them at the start of each product.
void zarn_cpu_stream_heads_force_off(bool off);
// For benches comparing the two-stream walks in one process: true sends the products started after it
// to the two-row kernel a pair at a time, false to the range walk again (where the form has one).
void zarn_cpu_range_walk_force_off(bool off);
// For benches comparing in one process: true sends the one-row products of short f32 rows started
// after it to the three-row walk again, false to the short-row form.
void zarn_cpu_f32_short_rows_force_off(bool off);
// For benches comparing in one process: true sends a repacked q4_K, q5_K or q8_0 routed down product's slots
// to the 256-bit one-row kernel one after another, false walks them together (same bits).
void zarn_cpu_expert_slots_avx2_force_off(bool off);
// For benches comparing in one process: true sends the q8_0 prompt activations packed after it (and a
// routed product's rows interleaved) through the portable packer where the AVX2 one runs, false back
// to the AVX2 one (same bytes).
void zarn_cpu_q8_0_packer_avx2_force_off(bool off);
// For benches comparing in one process: true sends a repacked q8_0 routed gate and up pair's rows of a slot
// to the 256-bit one-row kernel one product after the other, false walks both together (same bits).
void zarn_cpu_expert_glu_slots_force_off(bool off);
// For benches comparing in one process: true sends a token's per-head products started after it back to
// asking only for the next plane on one worker and for none on several.
void zarn_cpu_plane_ahead_force_old(bool old);
// For benches comparing in one process: true splits the WKV-7 nodes of many tokens computed after it by
// whole heads again, false in blocks of state rows (the same bits either way).
void zarn_cpu_wkv7_heads_force(bool heads);

// For benches and tests comparing splits of a token's attention over a long cache in one process:
// tasks_per_worker > 0: the key half in about that many tasks a worker (a slice a worker at most), each
// slice cut into head_parts parts; 0: the default slices, cut into head_parts parts (0: the default parts); negative: the split
// of the last version. Schedules built before it are built again.
void zarn_cpu_fa_split_force(int tasks_per_worker, int head_parts);
int  zarn_cpu_fa_split_generation(void);
// For benches comparing in one process: true sends the merge of the key slices' records back to reading
// them slice by slice as it goes, without asking for them all first.
void zarn_cpu_fa_merge_ahead_force_off(bool off);

// For benches comparing the routed f32 experts' prompt forms in one process: true sends them to the
// plain tiles, false to the laid-out groups of the wide f32 product again (where it runs).
void zarn_cpu_f32_expert_panels_force_off(bool off);
// For benches comparing narrow f16 products over many rows in one process: true sends them to the
// half tiles on activations rounded to half again, false to the f32 forms on the widened weights.
void zarn_cpu_f16_narrow_force_off(bool off);
// For benches comparing f32 products of few weight rows and a long k over many rows in one process: true
// sends them to the f32 tiles again, false to sums of outer products over the activation rows as they lie.
void zarn_cpu_f32_narrow_rows_force_off(bool off);
// For benches comparing the short-k products' layouts in one process: true lays out their weights and
// activations k by k whole again, false the weights slice by slice with the activation rows as they lie.
void zarn_cpu_short_k_slices_force_off(bool off);
// For benches comparing the routed experts' tiled prompt products in one process: true runs them one
// expert after another again (each product shared by all workers between barriers), false from one list.
void zarn_cpu_listed_experts_force_off(bool off);
// Benches comparing one worker's one-token expert walks in one process: off sends the experts to the
// chunks again (each expert its row walk, no next expert asked for meanwhile).
void zarn_cpu_experts_walk_force_off(bool off);

// For benches comparing a prompt's element-wise chains in one process: true leaves each node on several
// workers a step of its own again, false lets their parts take blocks of rows through the chain.
void zarn_cpu_row_blocks_force_off(bool off);

// For benches comparing one token's steps in one process: true leaves a single-row product's
// element-wise activation a node of its own again, false lets the product's chunks compute it.
void zarn_cpu_product_activation_force_off(bool off);

// For benches comparing the scan's steps in one process: true splits an SSM_SCAN's heads by worker
// again, false lets the workers take its head parts as tasks.
void zarn_cpu_scan_tasks_force_off(bool off);

// For benches and tests comparing a repacked prompt product's steps in one process: true sends it to
// the packing, a barrier and then the chunks; false to the packing and chunks from one counter again.
void zarn_cpu_prompt_step_force_barrier(bool on);
