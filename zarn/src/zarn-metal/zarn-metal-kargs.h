#pragma once

// Argument records passed by value at binding 0 of every kernel; the kernel source declares the same
// layouts (natural alignment, no packing), so the sizes are checked here.

#include <cstdint>

struct zarn_metal_kargs_cpy {
    int64_t  nk0, ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_cpy) == 136, "cpy record");

struct zarn_metal_kargs_get_rows {
    int32_t  ne00t, ne00;
    uint64_t nb01, nb02, nb03;
    int32_t  ne10;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_get_rows) == 88, "get_rows record");

struct zarn_metal_kargs_set_rows {
    int32_t  nk0, ne01;
    uint64_t nb01, nb02, nb03;
    int32_t  ne11, ne12;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
};
static_assert(sizeof(zarn_metal_kargs_set_rows) == 88, "set_rows record");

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
    int32_t  dim;
};
static_assert(sizeof(zarn_metal_kargs_concat) == 152, "concat record");

struct zarn_metal_kargs_unary {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    float    slope, scale, bias, val, min, max;
};
static_assert(sizeof(zarn_metal_kargs_unary) == 120, "unary record");

struct zarn_metal_kargs_bin {
    int32_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    uint64_t offs;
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
    int32_t  i00, i10;
    float    alpha, limit;
};
static_assert(sizeof(zarn_metal_kargs_glu) == 64, "glu record");

struct zarn_metal_kargs_norm {
    int32_t  ne00, ne00_t;
    uint64_t nb1, nb2, nb3;
    float    eps;
    int32_t  nef1[3], nef2[3], nef3[3];
    uint64_t nbf1[3], nbf2[3], nbf3[3];
};
static_assert(sizeof(zarn_metal_kargs_norm) == 144, "norm record");

struct zarn_metal_kargs_soft_max {
    int32_t  ne00, ne01, ne02;
    uint64_t nb01, nb02, nb03;
    int32_t  ne11, ne12, ne13;
    uint64_t nb11, nb12, nb13;
    uint64_t nb1, nb2, nb3;
    float    scale, max_bias, m0, m1;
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
    int16_t  r2, r3;
};

struct zarn_metal_kargs_mul_mv_ext {
    int32_t  ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t  ne10, ne11, ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1;
    int16_t  r2, r3;
};

struct zarn_metal_kargs_mul_mm {
    int32_t  ne00, ne02;
    uint64_t nb01, nb02, nb03;
    int32_t  ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t  ne0, ne1;
    int16_t  r2, r3;
};

struct zarn_metal_kargs_sum {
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
    int64_t  net0, net1, net2, net3;
    uint64_t nbt0, nbt1, nbt2, nbt3;
    bool     outb;
};
static_assert(sizeof(zarn_metal_kargs_cumsum_blk) == 136, "cumsum_blk record");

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
    int32_t  p0, p1;
};
static_assert(sizeof(zarn_metal_kargs_pad_reflect_1d) == 136, "pad_reflect_1d record");

struct zarn_metal_kargs_roll {
    int64_t  ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t  ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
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
