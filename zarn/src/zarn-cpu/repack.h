#pragma once

// Weights kept interleaved across rows: the "CPU_REPACK" buffer type, the records that hold the same
// block position of 4 or 8 consecutive weight rows, their converters, the four-row activation packers
// and the gemv/gemm kernels that read them.
//
// A record is exactly as large as the plain blocks it replaces, so a repacked tensor keeps its byte
// size and the row group that starts at row r (a multiple of the record's row count) starts at byte
// r * nb[1]. Converters return 0 when done (also with nothing to do) and -1, writing nothing, when the
// row count does not divide; wrong types or sizes are fatal. Kernels are pure and reentrant; workers
// call them at once on disjoint column ranges.

#include "quants.h"
#include "zarn-cpu.h"
#include "zarn-common.h"
#include "zarn.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// Interleaved records

struct block_q4_0_rows4 { zarn_fp16_t d[4]; uint8_t qs[64]; };
struct block_q4_0_rows8 { zarn_fp16_t d[8]; uint8_t qs[128]; };
struct block_iq4_nl_rows4 { zarn_fp16_t d[4]; uint8_t qs[64]; };
struct block_iq4_nl_rows8 { zarn_fp16_t d[8]; uint8_t qs[128]; };
struct block_mxfp4_rows4 { uint8_t e[4]; uint8_t qs[64]; };
struct block_mxfp4_rows8 { uint8_t e[8]; uint8_t qs[128]; };
struct block_q8_0_rows4 { zarn_fp16_t d[4]; int8_t qs[128]; };
struct block_q4_K_rows8 { zarn_fp16_t d[8]; zarn_fp16_t dmin[8]; uint8_t scales[96]; uint8_t qs[1024]; };
struct block_q5_K_rows8 { zarn_fp16_t d[8]; zarn_fp16_t dmin[8]; uint8_t scales[96]; uint8_t qh[256]; uint8_t qs[1024]; };
// q6_K codes: width 4 keeps the plain low nibbles (qs[0..1023]) and high bit pairs (qs[1024..]) in
// chunks; width 8 holds whole codes in bytes, four of one sub-block per row in each 32-bit lane (see
// q6_K_8x8_byte in repack-layouts.cpp).
struct block_q6_K_rows8 { zarn_fp16_t d[8]; int8_t scales[128]; uint8_t qs[1536]; };
struct block_q2_K_rows8 { zarn_fp16_t d[8]; zarn_fp16_t dmin[8]; uint8_t scales[128]; uint8_t qs[512]; };
struct block_q8_K_rows4 { float d[4]; int8_t qs[1024]; int16_t bsums[64]; };

static_assert(sizeof(block_q4_0_rows4) == 4 * sizeof(block_q4_0), "q4_0 rows4 size");
static_assert(sizeof(block_q4_0_rows8) == 8 * sizeof(block_q4_0), "q4_0 rows8 size");
static_assert(sizeof(block_iq4_nl_rows4) == 4 * sizeof(block_iq4_nl), "iq4_nl rows4 size");
static_assert(sizeof(block_iq4_nl_rows8) == 8 * sizeof(block_iq4_nl), "iq4_nl rows8 size");
static_assert(sizeof(block_mxfp4_rows4) == 4 * sizeof(block_mxfp4), "mxfp4 rows4 size");
static_assert(sizeof(block_mxfp4_rows8) == 8 * sizeof(block_mxfp4), "mxfp4 rows8 size");
static_assert(sizeof(block_q8_0_rows4) == 4 * sizeof(block_q8_0), "q8_0 rows4 size");
static_assert(sizeof(block_q4_K_rows8) == 8 * sizeof(block_q4_K), "q4_K rows8 size");
static_assert(sizeof(block_q5_K_rows8) == 8 * sizeof(block_q5_K), "q5_K rows8 size");
static_assert(sizeof(block_q6_K_rows8) == 8 * sizeof(block_q6_K), "q6_K rows8 size");
static_assert(sizeof(block_q2_K_rows8) == 8 * sizeof(block_q2_K), "q2_K rows8 size");
static_assert(sizeof(block_q8_K_rows4) == 4 * sizeof(block_q8_K), "q8_K rows4 size");

// ---------------------------------------------------------------------------------------------
// Layouts: X(type, C, W, activation type, wide, TYPE, ACT TYPE); wide is 1 when _avx2/_avx512 kernels exist,
// 2 when an _avxvnni gemm exists as well.

#define ZARN_REPACK_LAYOUTS(X) \
    X(q4_0, 4, 4, q8_0, 0, Q4_0, Q8_0) \
    X(q4_0, 4, 8, q8_0, 0, Q4_0, Q8_0) \
    X(q4_0, 8, 8, q8_0, 2, Q4_0, Q8_0) \
    X(q4_K, 8, 4, q8_K, 0, Q4_K, Q8_K) \
    X(q4_K, 8, 8, q8_K, 2, Q4_K, Q8_K) \
    X(q5_K, 8, 4, q8_K, 0, Q5_K, Q8_K) \
    X(q5_K, 8, 8, q8_K, 2, Q5_K, Q8_K) \
    X(q6_K, 8, 4, q8_K, 0, Q6_K, Q8_K) \
    X(q6_K, 8, 8, q8_K, 2, Q6_K, Q8_K) \
    X(q2_K, 8, 8, q8_K, 1, Q2_K, Q8_K) \
    X(iq4_nl, 4, 4, q8_0, 0, IQ4_NL, Q8_0) \
    X(iq4_nl, 8, 8, q8_0, 1, IQ4_NL, Q8_0) \
    X(mxfp4, 4, 4, q8_0, 0, MXFP4, Q8_0) \
    X(mxfp4, 8, 8, q8_0, 1, MXFP4, Q8_0) \
    X(q8_0, 4, 4, q8_0, 0, Q8_0, Q8_0) \
    X(q8_0, 4, 8, q8_0, 2, Q8_0, Q8_0)

// Kernel arguments: values per row, output, floats between output rows (gemm), first weight record,
// activations (gemv: one plain row; gemm: act_rows / 4 packed groups), activation rows, output columns.
#define ZARN_REPACK_KERNEL_ARGS int n, float * dst, size_t dst_stride, const void * weights, const void * acts, \
                                int act_rows, int out_cols
typedef void (*zarn_repack_kernel_t)(ZARN_REPACK_KERNEL_ARGS);

#define ZARN_REPACK_DECL_KERNELS(t, c, w, a, wide, T, A)                                      \
    void zarn_gemv_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS);                      \
    void zarn_gemm_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS);                      \
    void zarn_gemv_##t##_##c##x##w##_##a##_generic(ZARN_REPACK_KERNEL_ARGS);            \
    void zarn_gemm_##t##_##c##x##w##_##a##_generic(ZARN_REPACK_KERNEL_ARGS);            \
    void zarn_gemv_##t##_##c##x##w##_##a##_avx2(ZARN_REPACK_KERNEL_ARGS);               \
    void zarn_gemm_##t##_##c##x##w##_##a##_avx2(ZARN_REPACK_KERNEL_ARGS);               \
    void zarn_gemv_##t##_##c##x##w##_##a##_avx512(ZARN_REPACK_KERNEL_ARGS);             \
    void zarn_gemm_##t##_##c##x##w##_##a##_avx512(ZARN_REPACK_KERNEL_ARGS);             \
    void zarn_gemm_##t##_##c##x##w##_##a##_avxvnni(ZARN_REPACK_KERNEL_ARGS);
ZARN_REPACK_LAYOUTS(ZARN_REPACK_DECL_KERNELS)

// q8_0 weight rows in their plain layout (row r at weights + r * weight_stride, out_cols rows) against
// the packed groups of act_rows activation rows (the last group padded to four rows; outputs of the
// padding rows are not written), in the 512-bit panels: the bits of the q8_0_4x8 kernels over the
// records of the same rows, without rewriting the rows into records. Only in builds with the AVX-512
// forms, to call where the processor runs them.
// sums: the block sums of the packed groups from zarn_q8_0_panel_sums_avx512 (one call for every
// slice of rows of one product), or null to compute them in the call.
void zarn_gemm_q8_0_plain_panels_avx512(int n, float * dst, size_t dst_stride, const void * weights, size_t weight_stride,
                                        const void * acts, int act_rows, int out_cols, const void * sums);
// The same products with activation row j's outputs at dst_rows[j] + col0 (a routed product's rows
// straight into their places in the result), the same bits.
void zarn_gemm_q8_0_plain_panels_rows_avx512(int n, float * const * dst_rows, size_t col0, const void * weights,
                                             size_t weight_stride, const void * acts, int act_rows, int out_cols,
                                             const void * sums);
// The block sums of n_groups packed groups of four activation rows of n values, into sums (
// zarn_q8_0_panel_sums_bytes(n, 1) bytes per group, the groups in order).
void zarn_q8_0_panel_sums_avx512(int n, const void * acts, int n_groups, void * sums);
inline size_t zarn_q8_0_panel_sums_bytes(int n, int n_groups) {
    return 32 * (size_t) (n / 32) * (size_t) n_groups;
}
// The same sums for the q4_0 panels (whose nibble codes stand for code - 8), and the 512-bit prompt
// tiles of the q8_0 and q4_0 records that take them given (the sums of act_rows / 4 groups, made once
// for every call of one product), the bits of the tiles that make them as they go.
void zarn_q4_0_panel_sums_avx512(int n, const void * acts, int n_groups, void * sums);
void zarn_gemm_q8_0_4x8_q8_0_sums_avx512(ZARN_REPACK_KERNEL_ARGS, const void * sums);
void zarn_gemm_q4_0_8x8_q8_0_sums_avx512(ZARN_REPACK_KERNEL_ARGS, const void * sums);
// The q6_K tile's own layout of the packed groups of four q8_K rows of a product of n_groups groups
// (each block's codes in sixteen-code runs beside their offset terms, zarn_q6_K_act_pairs_bytes(n,
// n_groups) bytes from a 64-byte aligned pairs, by parts of k of the tile: each part's blocks of all
// the groups together), here group `group` (acts: its packed blocks), made once for a product; and
// the 512-bit q6_K prompt tile that reads it given (the pairs of all act_rows / 4 groups), the bits
// of the tile that lays each group out as it goes.
void zarn_q6_K_act_pairs_avx512(int n, const void * acts, int group, int n_groups, void * pairs);
inline size_t zarn_q6_K_act_pairs_bytes(int n, int n_groups) {
    return 6 * (size_t) n * (size_t) n_groups;
}
void zarn_gemm_q6_K_8x8_q8_K_sums_avx512(ZARN_REPACK_KERNEL_ARGS, const void * pairs);
// The 512-bit q4_K and q5_K prompt tiles with activation row j's outputs at dst_rows[j] + col0 (a
// routed product's rows straight into their places), the bits of the tiles; act_rows a multiple of 4,
// out_cols of 8.
void zarn_gemm_q4_K_8x8_q8_K_rows_avx512(int n, float * const * dst_rows, size_t col0, const void * weights, const void * acts,
                                         int act_rows, int out_cols);
void zarn_gemm_q5_K_8x8_q8_K_rows_avx512(int n, float * const * dst_rows, size_t col0, const void * weights, const void * acts,
                                         int act_rows, int out_cols);
// The 512-bit one-row q4_K and q5_K products of nr (1..8) routed slots walked together: slot s's
// `groups` eight-row groups of records from weights[s] against its own q8_K row acts[s] into dst[s]
// (8 * groups outputs), the bits of the layout's one-row kernel on each slot alone.
void zarn_gemv_q4_K_8x8_q8_K_slots_avx512(int n, int nr, int groups, float * const * dst, const void * const * weights,
                                          const void * const * acts);
void zarn_gemv_q5_K_8x8_q8_K_slots_avx512(int n, int nr, int groups, float * const * dst, const void * const * weights,
                                          const void * const * acts);
// The same in 256 bits, the bits of the layout's 256-bit one-row kernel on each slot alone.
void zarn_gemv_q4_K_8x8_q8_K_slots_avx2(int n, int nr, int groups, float * const * dst, const void * const * weights,
                                        const void * const * acts);
void zarn_gemv_q5_K_8x8_q8_K_slots_avx2(int n, int nr, int groups, float * const * dst, const void * const * weights,
                                        const void * const * acts);
// The 256-bit one-row q8_0 products (four-row groups) of nr (1..8) routed slots walked together, as above
// (4 * groups outputs a slot), the bits of the layout's 256-bit one-row kernel on each slot alone.
void zarn_gemv_q8_0_4x8_q8_0_slots_avx2(int n, int nr, int groups, float * const * dst, const void * const * weights,
                                        const void * const * acts);

// ---------------------------------------------------------------------------------------------
// Activation packers: four f32 rows of k values (row r at src + r*k) into k / block interleaved records
// of width 4 or 8. Each row of a record is bit-identical to the row quantizer's output for that row.

// Four rows already quantized to act_type (q8_0 or q8_K) in the layout of the packer of width 4 or 8:
// the packer's bytes for the rows they were quantized from.
void zarn_interleave_rows4(enum zarn_type act_type, int width, const void * const rows[4], void * dst, int64_t k);
// The portable form behind it, which defines the bytes.
void zarn_interleave_rows4_generic(enum zarn_type act_type, int width, const void * const rows[4], void * dst, int64_t k);
// q8_K and q8_0 rows in records of width 8 in the AVX-512 form, the same bytes; to call where the processor runs it.
void zarn_interleave_rows4_q8_K_8_avx512(const void * const rows[4], void * dst, int64_t k);
void zarn_interleave_rows4_q8_0_8_avx512(const void * const rows[4], void * dst, int64_t k);
// q8_0 rows in records of width 8 in the AVX2 form, the same bytes; to call where the processor runs it.
void zarn_interleave_rows4_q8_0_8_avx2(const void * const rows[4], void * dst, int64_t k);
void zarn_quantize_mat_q8_0_4x4(const float * src, void * dst, int64_t k);
void zarn_quantize_mat_q8_0_4x8(const float * src, void * dst, int64_t k);
// The same records from the AVX-512 form, the same bytes; to call where the processor runs it.
void zarn_quantize_mat_q8_0_4x8_avx512(const float * src, void * dst, int64_t k);
// The same records from the AVX2 form (the AVX2 row quantizer's), the same bytes; to call where the
// processor runs it. zarn_quantize_mat_q8_0_4x8 runs it where the AVX2 forms are the widest used.
void zarn_quantize_mat_q8_0_4x8_avx2(const float * src, void * dst, int64_t k);
void zarn_quantize_mat_q8_K_4x4(const float * src, void * dst, int64_t k);
// Runs the AVX-512 form below where the processor has it.
void zarn_quantize_mat_q8_K_4x8(const float * src, void * dst, int64_t k);
// The same records from the AVX-512 form, the same bytes; to call where the processor runs it.
void zarn_quantize_mat_q8_K_4x8_avx512(const float * src, void * dst, int64_t k);

// ---------------------------------------------------------------------------------------------
// Converters (plain row-major blocks at data, data_size bytes, into the tensor's own memory)

int repack_q4_0_to_q4_0_4_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q8_0_to_q8_0_4_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q4_K_to_q4_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q5_K_to_q5_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q6_K_to_q6_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size);

namespace zarn::cpu::repack {

class tensor_traits_base;

// One layout: its label, record geometry, converter back and forth, packer and kernels.
struct layout_desc {
    const char *   name;       // "q4_0_8x8"
    enum zarn_type type;       // weight type
    int            cols;       // C: weight rows per record
    int            width;      // W: interleave chunk bytes
    enum zarn_type act_type;   // ZARN_TYPE_Q8_0 or ZARN_TYPE_Q8_K
    int (*repack)(struct zarn_tensor * t, const void * data, size_t data_size);
    // plain row-major blocks of nrow rows (a multiple of cols) and nblocks blocks per row, from the image
    void (*unpack)(const void * image, void * plain, int64_t nrow, int64_t nblocks);
    void (*pack_mat)(const float * src, void * dst, int64_t k);
    zarn_repack_kernel_t gemv;
    zarn_repack_kernel_t gemm;
    zarn_repack_kernel_t gemv_generic;
    zarn_repack_kernel_t gemm_generic;
    bool                 has_wide; // _avx2 / _avx512 kernels exist for this layout
    // the wide forms this build has (null otherwise); run them only where the processor can
    zarn_repack_kernel_t gemv_avx2, gemm_avx2, gemv_avx512, gemm_avx512;
    // the AVX-VNNI prompt tiles: the bits of gemm_avx2 (null where this build or layout has none)
    zarn_repack_kernel_t gemm_avxvnni;
    // 0 where gemm_avx512 is best given cache-sized slices of weight rows; else it walks its own
    // cache-sized panels over all the rows of a call in tiles of this many rows, and workers best
    // split its rows in whole multiples of them
    int avx512_tile_rows;
    // where gemm_avx512 sums (or lays out) every activation block of a call: act_sums_avx512 makes
    // the sums of packed group `group` (at acts) of a product of n_groups groups, into the product's
    // sums (act_sums_bytes(L, n, n_groups) bytes from a 64-byte aligned address), once for a product,
    // which gemm_avx512_sums takes given, with the bits of gemm_avx512; null for the other layouts
    void (*act_sums_avx512)(int n, const void * acts, int group, int n_groups, void * sums);
    void (*gemm_avx512_sums)(ZARN_REPACK_KERNEL_ARGS, const void * sums);
    // bytes of those sums per activation value of a group
    int act_sums_value_bytes;
    // gemm_avx512 with activation row j's outputs at dst_rows[j] + col0 (act_rows a multiple of 4),
    // the same bits; null for the layouts without it
    void (*gemm_rows_avx512)(int n, float * const * dst_rows, size_t col0, const void * weights, const void * acts, int act_rows,
                             int out_cols);
    // the one-row kernel's 512-bit form over several routed slots at once (see
    // zarn_gemv_q4_K_8x8_q8_K_slots_avx512); null for the layouts without it
    void (*gemv_slots_avx512)(int n, int nr, int groups, float * const * dst, const void * const * weights,
                              const void * const * acts);
    // its 256-bit form, for the 256-bit one-row kernel's bits; null for the layouts or builds without it
    void (*gemv_slots_avx2)(int n, int nr, int groups, float * const * dst, const void * const * weights,
                            const void * const * acts);
};

// Whether L's act_sums_avx512 lays out the activation codes (q6_K) rather than summing them: what
// one worker's tile does as well from its first-level cache.
inline bool sums_lay_out_codes(const layout_desc * L) {
    return L->type == ZARN_TYPE_Q6_K;
}

// Bytes of the block sums of n_groups packed groups of n values (L's act_sums_avx512).
inline size_t act_sums_bytes(const layout_desc * L, int n, int n_groups) {
    return (size_t) L->act_sums_value_bytes * (size_t) n * (size_t) n_groups;
}

// The weight rows of each prompt kernel call (gemm, a form of L's, over rows of row_bytes): slices
// that stay in the core's own cache while every activation group passes through them, or for the
// 512-bit q8_0, q4_0, q4_K and q5_K tiles, which walk their own cache-sized panels and read or sum
// every activation block once per panel, all rows at once; the 256-bit q8_0 and q4_0 tiles take the
// rows of the panels they rewrite at a time.
int64_t gemm_slice_rows(const layout_desc * L, zarn_repack_kernel_t gemm, size_t row_bytes);

// How nth workers split a prompt product over `rows` weight rows of L through the kernel gemm (a form
// of L's): gemm_chunks chunks taken from a shared counter, chunk j being rows [first, end), each a
// whole number of the tile's rows (of L's records for the forms that slice), the last cut at `rows`.
int64_t gemm_chunks(const layout_desc * L, zarn_repack_kernel_t gemm, int64_t rows, int nth);
void gemm_chunk(const layout_desc * L, zarn_repack_kernel_t gemm, int64_t rows, int64_t nchunk, int64_t j, int64_t & first,
                int64_t & end);

// All sixteen layouts, in the order of ZARN_REPACK_LAYOUTS.
const layout_desc * layouts(size_t * n);
// The layout of a hook object (one per layout).
const layout_desc * layout_of(const tensor_traits_base * traits);
// The hook object of a layout.
tensor_traits_base * traits_of(const layout_desc * layout);

} // namespace zarn::cpu::repack

// The layout a weight tensor gets on this processor, or null.
zarn::cpu::repack::tensor_traits_base * zarn_repack_get_optimal_repack_type(const struct zarn_tensor * t);
