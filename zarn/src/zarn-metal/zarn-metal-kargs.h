/*
 * Plain records that carry tensor extents (ne), byte strides (nb) and operator parameters from the
 * encoders in zarn-metal-ops.cpp to the Metal kernels. An encoder fills one record, often by
 * position in a braced list, and hands its raw bytes to the command encoder, so the order of the
 * fields matters as much as their types. A 4-byte field followed by an 8-byte one leaves padding,
 * which the pinned sizes include. Those size checks catch an added or widened field but not two
 * fields of equal width that swap places, so a reordering has to be made in the encoder and the
 * kernel together.
 */
#pragma once

// Argument records passed by value at binding 0 of every kernel; the kernel source declares the same
// layouts (natural alignment, no packing), so the sizes are checked here.

#include <cstdint>

struct zarn_metal_kargs_cpy {
    // nk0 is the number of items along a row that the threads walk, which differs from ne00 when
    // either side is quantized: a quantized source gives ne00 / 16, a quantized destination gives
    // ne00 divided by its block size.
    int64_t  nk0, ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_cpy) == 136, "cpy record");

struct zarn_metal_kargs_get_rows {
    // ne00t is the row length counted in thread work items, ne00 the same row in elements. A
    // quantized row of 4096 elements has ne00t = 256, since each item covers 16 elements.
    int32_t  ne00t, ne00;
    uint64_t nb01, nb02, nb03;
    int32_t  ne10;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_get_rows) == 88, "get_rows record");

struct zarn_metal_kargs_set_rows {
    // nk0 counts the destination's blocks per row, so for a type with a block size of 1 it equals
    // the row length.
    int32_t  nk0, ne01;
    uint64_t nb01, nb02, nb03;
    int32_t  ne11, ne12;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_set_rows) == 88, "set_rows record");

// Also used for the diagonal operator, whose encoder fills it through the same helper.
struct zarn_metal_kargs_repeat {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_repeat) == 96, "repeat record");

struct zarn_metal_kargs_concat {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    // The single trailing int ends at byte 148, and the 8-byte alignment of the strides rounds the
    // record up to 152.
    int32_t  dim;
};
static_assert(sizeof(zarn_metal_kargs_concat) == 152, "concat record");

struct zarn_metal_kargs_unary {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    // One set of scalar slots serves all the unary operators. An encoder fills the ones its
    // operator uses and leaves the rest at zero.
    float    slope, scale, bias, val, min, max;
};
static_assert(sizeof(zarn_metal_kargs_unary) == 120, "unary record");

// Strides stay in bytes even when the four-wide kernel is chosen; in that case the row extents
// ne00, ne10 and ne0 are divided by 4 before the record is sent.
struct zarn_metal_kargs_bin {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    // Byte offset of the updated region inside the destination, used by the accumulate operator
    // and zero for ordinary arithmetic.
    uint64_t offs;
    // Byte offsets of up to eight second operands inside one shared buffer, one for each addition
    // of a fused chain. The length 8 bounds the fusion loop in op_bin, which has to change with
    // it.
    uint64_t o1[8];
};
static_assert(sizeof(zarn_metal_kargs_bin) == 216, "bin record");

struct zarn_metal_kargs_glu {
    int32_t  ne00;
    uint64_t nb01;
    int32_t  ne10;
    uint64_t nb11;
    int32_t  ne0;
    uint64_t nb1;
    // Starting element of the two inputs within a row. Both are zero when the inputs are separate
    // tensors; when one tensor holds both halves, one of them is the result's row length.
    int32_t  i00, i10;
    float    alpha, limit;
};
static_assert(sizeof(zarn_metal_kargs_glu) == 64, "glu record");

struct zarn_metal_kargs_norm {
    // ne00_t is the row length in four-element vectors when ne00 divides by 4, and equals ne00
    // otherwise.
    int32_t  ne00, ne00_t;
    uint64_t nb1, nb2, nb3;
    float    eps;
    // Entry 0 describes the normalised source, entry 1 the fused multiplier and entry 2 the fused
    // addend. Entries of operands that were not fused stay zero. The float and nine ints before
    // the strides fill exactly 40 bytes, so no padding arises here.
    int32_t  nef1[3], nef2[3], nef3[3];
    uint64_t nbf1[3], nbf2[3], nbf3[3];
};
static_assert(sizeof(zarn_metal_kargs_norm) == 144, "norm record");

struct zarn_metal_kargs_soft_max {
    int32_t  ne00, ne01, ne02;
    uint64_t nb01, nb02, nb03;
    // The mask's extents, and its strides below, are all zero when the operator has no mask.
    int32_t  ne11, ne12, ne13;
    uint64_t nb11, nb12, nb13;
    uint64_t nb1, nb2, nb3;
    float    scale, max_bias, m0, m1;
    // Holds the largest power of two that does not exceed the head count, not its exponent: 12
    // heads give 8.
    int32_t  n_head_log2;
};
static_assert(sizeof(zarn_metal_kargs_soft_max) == 128, "soft_max record");

struct zarn_metal_kargs_rope {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    int32_t  n_past, n_dims, n_ctx_orig;
    float    freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    int32_t  sect_0, sect_1, sect_2, sect_3;
    // Tells the kernel whether a third source exists. The binding itself is filled either way, so
    // the kernel cannot find out from the buffer. The bool sits at byte 148 and the record is
    // padded to 152.
    bool     src2;
};
static_assert(sizeof(zarn_metal_kargs_rope) == 152, "rope record");

struct zarn_metal_kargs_mul_mv {
    int32_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1;
    int32_t  nr0;
    // Broadcast factors of the two outer dimensions, second source over first. They are 16 bits
    // wide, so an encoder has to keep the values within INT16_MAX.
    int16_t  r2, r3;
};

// Same fields as the plain matrix-vector record without nr0, because the rows per group follow
// from the compile-time constants of this kernel.
struct zarn_metal_kargs_mul_mv_ext {
    int32_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1;
    int16_t  r2, r3;
};

// Carries no ne00 row count or first stride for the weights beyond what the tiles need: ne01, ne10
// and ne11 are absent, and the tile grid of the dispatch covers them.
struct zarn_metal_kargs_mul_mm {
    int32_t  ne00, ne02;
    uint64_t nb01, nb02, nb03;
    int32_t  ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1;
    int16_t  r2, r3;
};

struct zarn_metal_kargs_sum {
    // Element count of the whole tensor, which is reduced as one flat array.
    uint64_t np;
};
static_assert(sizeof(zarn_metal_kargs_sum) == 8, "sum record");

struct zarn_metal_kargs_sum_rows {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_sum_rows) == 128, "sum_rows record");

struct zarn_metal_kargs_cumsum_blk {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    // Extents and byte strides of the table of block totals. net0 is the number of blocks in a
    // row, so a row of 1000 cut into blocks of 256 has net0 = 4.
    int64_t  net0, net1, net2, net3;
    uint64_t nbt0, nbt1, nbt2, nbt3;
    // Set when the row spans several blocks and each block's total has to be written out for the
    // later passes.
    bool     outb;
};
static_assert(sizeof(zarn_metal_kargs_cumsum_blk) == 136, "cumsum_blk record");

// Equal to the block record without its flag, so the encoder copies the fields across one by one.
struct zarn_metal_kargs_cumsum_add {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  net0, net1, net2, net3;
    uint64_t nbt0, nbt1, nbt2, nbt3;
};
static_assert(sizeof(zarn_metal_kargs_cumsum_add) == 128, "cumsum_add record");

struct zarn_metal_kargs_argmax {
    int64_t  ne00;
    uint64_t nb01;
};
static_assert(sizeof(zarn_metal_kargs_argmax) == 16, "argmax record");

struct zarn_metal_kargs_tri {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_tri) == 96, "tri record");

struct zarn_metal_kargs_l2_norm {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    float    eps;
};
static_assert(sizeof(zarn_metal_kargs_l2_norm) == 104, "l2_norm record");

struct zarn_metal_kargs_group_norm {
    int64_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02;
    // Number of groups, which is also the number of threadgroups launched.
    int32_t  ngrp;
    float    eps;
};
static_assert(sizeof(zarn_metal_kargs_group_norm) == 56, "group_norm record");

struct zarn_metal_kargs_pad {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_pad) == 128, "pad record");

struct zarn_metal_kargs_pad_reflect_1d {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    // The two padding amounts along the row, from operator parameters 0 and 1.
    int32_t  p0, p1;
};
static_assert(sizeof(zarn_metal_kargs_pad_reflect_1d) == 136, "pad_reflect_1d record");

struct zarn_metal_kargs_roll {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    // Shift along each of the four dimensions, from operator parameters 0 to 3.
    int32_t  s0, s1, s2, s3;
};
static_assert(sizeof(zarn_metal_kargs_roll) == 144, "roll record");

struct zarn_metal_kargs_arange {
    int64_t ne0;
    float   start;
    float   step;
};
static_assert(sizeof(zarn_metal_kargs_arange) == 16, "arange record");

struct zarn_metal_kargs_add_id {
    int64_t  ne0, ne1;
    // Only row and plane strides are needed, because the encoder asserts that rows of the first
    // source are contiguous.
    uint64_t nb01, nb02, nb11, nb21;
};
static_assert(sizeof(zarn_metal_kargs_add_id) == 48, "add_id record");

struct zarn_metal_kargs_fwht {
    int32_t nrows;
};
static_assert(sizeof(zarn_metal_kargs_fwht) == 4, "fwht record");

struct zarn_metal_kargs_count_equal {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    // The second source has no extents of its own here; the kernel gets one set of extents for
    // both tensors.
    uint64_t nb10, nb11, nb12, nb13;
};
static_assert(sizeof(zarn_metal_kargs_count_equal) == 80, "count_equal record");

struct zarn_metal_kargs_memset {
    int64_t val;
};
static_assert(sizeof(zarn_metal_kargs_memset) == 8, "memset record");

struct zarn_metal_kargs_silu_back {
    int64_t ne;
};
static_assert(sizeof(zarn_metal_kargs_silu_back) == 8, "silu_back record");

// For the pass that sorts tokens by expert: ne02 is the expert count, ne20 the experts chosen per
// token and ne21 the token count.
struct zarn_metal_kargs_mul_mm_id_map0 {
    int32_t  ne02, ne10, ne11;
    uint64_t nb11, nb12;
    int32_t  ne21, ne20;
    uint64_t nb21;
};
static_assert(sizeof(zarn_metal_kargs_mul_mm_id_map0) == 48, "mul_mm_id_map0 record");

struct zarn_metal_kargs_mul_mm_id {
    int32_t  ne00, ne02;
    uint64_t nb01, nb02, nb03;
    int32_t  ne11;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne20, ne21, ne0, ne1;
    // Both are set to 1, since the expert product does not broadcast over batches.
    int16_t  r2, r3;
};
static_assert(sizeof(zarn_metal_kargs_mul_mm_id) == 96, "mul_mm_id record");

struct zarn_metal_kargs_mul_mv_id {
    // Extents of the table of chosen experts: slots per token, then tokens. nbi1 is the table's
    // row stride.
    int32_t  nei0, nei1;
    uint64_t nbi1;
    int32_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12;
    int32_t  ne0, ne1;
    uint64_t nb1;
    int32_t  nr0;
};
static_assert(sizeof(zarn_metal_kargs_mul_mv_id) == 120, "mul_mv_id record");

struct zarn_metal_kargs_flash_attn_ext_pad {
    // ne_12_2 and ne_12_3 hold the batch extents of the key tensor, which the encoder takes from
    // its dimensions 2 and 3.
    int32_t  ne11, ne_12_2, ne_12_3;
    uint64_t nb11, nb12, nb13, nb21, nb22, nb23;
    int32_t  ne31, ne32, ne33;
    uint64_t nb31, nb32, nb33;
};
static_assert(sizeof(zarn_metal_kargs_flash_attn_ext_pad) == 104, "flash_attn_ext_pad record");

struct zarn_metal_kargs_flash_attn_ext_blk {
    // ne30 is the mask's width, which the pass cuts into columns of a fixed size, while ne01 is
    // the query count that it cuts into rows.
    int32_t  ne01, ne30, ne31, ne32, ne33;
    uint64_t nb31, nb32, nb33;
};
static_assert(sizeof(zarn_metal_kargs_flash_attn_ext_blk) == 48, "flash_attn_ext_blk record");

// The tiled and the vector kernel share this layout.
struct zarn_metal_kargs_flash_attn_ext {
    int32_t  ne01, ne02, ne03;
    uint64_t nb01, nb02, nb03;
    // ns10, like ns20 below, is a row stride divided by the element stride, so it counts elements
    // and not bytes.
    int32_t  ne11, ne_12_2, ne_12_3, ns10;
    uint64_t nb11, nb12, nb13;
    int32_t  ns20;
    uint64_t nb21, nb22, nb23;
    int32_t  ne31, ne32, ne33;
    uint64_t nb31, nb32, nb33;
    int32_t  ne1, ne2, ne3;
    // scale has already been divided by the soft cap when one is set; m0 and m1 are the two slope
    // bases for position bias.
    float    scale, max_bias, m0, m1;
    int32_t  n_head_log2;
    float    logit_softcap;
};
static_assert(sizeof(zarn_metal_kargs_flash_attn_ext) == 192, "flash_attn_ext record");
using zarn_metal_kargs_flash_attn_ext_vec = zarn_metal_kargs_flash_attn_ext;

struct zarn_metal_kargs_flash_attn_ext_vec_reduce {
    // Number of query rows over all heads and batches, each reduced by one threadgroup.
    int32_t nrows;
};
static_assert(sizeof(zarn_metal_kargs_flash_attn_ext_vec_reduce) == 4, "flash_attn_ext_vec_reduce record");

struct zarn_metal_kargs_argsort {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    // Number of entries that each sorted block keeps. A full sort sets it to the block length.
    int32_t  top_k;
};
static_assert(sizeof(zarn_metal_kargs_argsort) == 72, "argsort record");

struct zarn_metal_kargs_argsort_merge {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    // Entries that a merge pass writes per row: the final k on the last pass of a top-k, and the
    // full row width otherwise.
    int32_t  top_k;
    // Length of the sorted runs that this pass merges in pairs; it doubles from one pass to the
    // next.
    int32_t  len;
};
static_assert(sizeof(zarn_metal_kargs_argsort_merge) == 88, "argsort_merge record");

struct zarn_metal_kargs_im2col {
    // Strides of the batch and channel dimensions counted in floats, unlike the byte strides of
    // the other records.
    uint64_t ofs0, ofs1;
    int32_t  IW, IH, CHW, s0, s1, p0, p1, d0, d1, N, KH, KW, KHW;
};
static_assert(sizeof(zarn_metal_kargs_im2col) == 72, "im2col record");

struct zarn_metal_kargs_conv_2d {
    uint64_t nb00, nb01, nb02, nb03;
    uint64_t nb10, nb11, nb12, nb13;
    uint64_t nb0, nb1, nb2, nb3;
    int32_t  IW, IH, KW, KH, IC, OC, OW, OH, N, s0, s1, p0, p1, d0, d1;
};
static_assert(sizeof(zarn_metal_kargs_conv_2d) == 160, "conv_2d record");

struct zarn_metal_kargs_conv_2d_dw {
    // Only three weight strides are passed. The encoder fills nb02 from the tensor's stride 3 and
    // skips stride 2.
    uint64_t nb00, nb01, nb02;
    uint64_t nb10, nb11, nb12, nb13;
    uint64_t nb0, nb1, nb2, nb3;
    int32_t  IW, IH, KW, KH, C, OW, OH, N, s0, s1, p0, p1, d0, d1;
};
static_assert(sizeof(zarn_metal_kargs_conv_2d_dw) == 144, "conv_2d_dw record");

struct zarn_metal_kargs_conv_3d {
    // These 21 ints take 84 bytes, and 4 bytes of padding bring the strides to offset 88.
    int32_t  IW, IH, ID, OW, OH, OD, KW, KH, KD, s0, s1, s2, p0, p1, p2, d0, d1, d2, IC, N, OC;
    uint64_t nb00, nb01, nb02, nb03;
    uint64_t nb10, nb11, nb12, nb13;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_conv_3d) == 184, "conv_3d record");

struct zarn_metal_kargs_conv_transpose_1d {
    int32_t  IC, IL, K, s0;
    uint64_t nb0, nb1;
};
static_assert(sizeof(zarn_metal_kargs_conv_transpose_1d) == 32, "conv_transpose_1d record");

struct zarn_metal_kargs_col2im_1d {
    // K_OC is the source's row length and K is that length divided by OC, so the two are related
    // by K_OC = K * OC.
    int32_t T_in, T_out, OC, K, K_OC, s0, p0;
};
static_assert(sizeof(zarn_metal_kargs_col2im_1d) == 28, "col2im_1d record");

struct zarn_metal_kargs_conv_transpose_2d {
    int32_t  IC, IH, IW, KH, KW, OC, s0;
    uint64_t nb0, nb1, nb2;
};
static_assert(sizeof(zarn_metal_kargs_conv_transpose_2d) == 56, "conv_transpose_2d record");

struct zarn_metal_kargs_pool_1d {
    // Three ints take 12 bytes, so the 8-byte fields below start at offset 16.
    int32_t k0, s0, p0;
    int64_t IW, OW, np;
};
static_assert(sizeof(zarn_metal_kargs_pool_1d) == 40, "pool_1d record");

struct zarn_metal_kargs_pool_2d {
    int32_t k0, k1, s0, s1, p0, p1;
    int64_t IH, IW, OH, OW, np;
};
static_assert(sizeof(zarn_metal_kargs_pool_2d) == 64, "pool_2d record");

struct zarn_metal_kargs_upscale {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    float    sf0, sf1, sf2, sf3;
    // Sampling offset in pixels: 0.5 for pixel centres, 0 when corners are aligned.
    float    poffs;
};
static_assert(sizeof(zarn_metal_kargs_upscale) == 152, "upscale record");

struct zarn_metal_kargs_timestep_embedding {
    uint64_t nb1;
    int32_t  dim, max_period;
};
static_assert(sizeof(zarn_metal_kargs_timestep_embedding) == 16, "timestep_embedding record");

struct zarn_metal_kargs_ssm_conv {
    int64_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02;
    int64_t  ne10, ne11;
    uint64_t nb10, nb11;
    int64_t  ne0, ne1, ne2;
    uint64_t nb0, nb1, nb2;
};
static_assert(sizeof(zarn_metal_kargs_ssm_conv) == 128, "ssm_conv record");

struct zarn_metal_kargs_ssm_scan {
    int64_t  d_state, d_inner, n_head, n_group, n_seq_tokens, n_seqs;
    // Byte length of the second source as floats, which is where the final states begin in the
    // destination.
    uint64_t s_off;
    uint64_t nb00, nb01, nb02, nb03;
    uint64_t nb10, nb11, nb12;
    // The ns fields in this record are strides divided by an element stride, so they count
    // elements, in contrast to the neighbouring nb fields. Mixing them up would still satisfy the
    // size check.
    int64_t  ns12;
    uint64_t nb13;
    uint64_t nb20, nb21;
    int64_t  ns21;
    uint64_t nb22;
    int64_t  ne30;
    uint64_t nb31;
    uint64_t nb41, nb42;
    int64_t  ns42;
    uint64_t nb43;
    uint64_t nb51, nb52;
    int64_t  ns52;
    uint64_t nb53;
    uint64_t nb0;
};
static_assert(sizeof(zarn_metal_kargs_ssm_scan) == 248, "ssm_scan record");

struct zarn_metal_kargs_gated_delta_net {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne20, ne21, ne22, ne23;
    uint64_t nb20, nb21, nb22, nb23;
    // Plane strides of the three projections, in floats.
    int32_t  ns02, ns12, ns22;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_gated_delta_net) == 208, "gated_delta_net record");

struct zarn_metal_kargs_solve_tri {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_solve_tri) == 144, "solve_tri record");

struct zarn_metal_kargs_opt_step_adamw {
    int64_t np;
};
static_assert(sizeof(zarn_metal_kargs_opt_step_adamw) == 8, "opt_step_adamw record");

struct zarn_metal_kargs_opt_step_sgd {
    int64_t np;
};
static_assert(sizeof(zarn_metal_kargs_opt_step_sgd) == 8, "opt_step_sgd record");

struct zarn_metal_kargs_snake {
    int32_t T, C;
};
static_assert(sizeof(zarn_metal_kargs_snake) == 8, "snake record");

struct zarn_metal_kargs_lightning_indexer {
    // mask_ne3 is the mask's outermost extent, which the kernel receives apart from n_batch.
    int32_t  n_kv, n_batch, mask_ne3;
    uint64_t nb1, nb3;
    uint64_t nbq1, nbq2, nbq3;
    uint64_t nbk2, nbk3;
    uint64_t nbw1, nbw3;
    uint64_t nbm1, nbm3;
};
static_assert(sizeof(zarn_metal_kargs_lightning_indexer) == 104, "lightning_indexer record");

struct zarn_metal_kargs_dsv4_hc_comb {
    int32_t  n_tokens, n_iter;
    uint64_t nb_m0, nb_m1, nb_s0, nb_b0, nb_d0, nb_d1, nb_d2;
    float    eps;
};
static_assert(sizeof(zarn_metal_kargs_dsv4_hc_comb) == 72, "dsv4_hc_comb record");

struct zarn_metal_kargs_dsv4_hc_pre {
    int32_t  n_embd, n_tokens;
    uint64_t nb_x0, nb_x1, nb_x2, nb_w0, nb_w1, nb_d0, nb_d1;
};
static_assert(sizeof(zarn_metal_kargs_dsv4_hc_pre) == 64, "dsv4_hc_pre record");

struct zarn_metal_kargs_dsv4_hc_post {
    int32_t  n_embd, n_tokens;
    uint64_t nb_x0, nb_x1, nb_r0, nb_r1, nb_r2, nb_p0, nb_p1, nb_c0, nb_c1, nb_c2, nb_d0, nb_d1, nb_d2;
};
static_assert(sizeof(zarn_metal_kargs_dsv4_hc_post) == 112, "dsv4_hc_post record");
