// What each Metal operator encoder records for a node: kernel, pipeline key, function constants,
// argument-record fields, binding order, threadgroup memory, grid, threadgroup size and barriers.
#include "fixtures/metal-fixture.h"

#include "zarn-metal/zarn-metal-kargs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

template <typename T> T rec(const zarn_mtl_dispatch & d) {
    T r{};
    auto it = d.bytes.find(0);
    EXPECT_TRUE(it != d.bytes.end() && it->second.size() == sizeof(T)) << "record of " << sizeof(T) << " bytes at index 0";
    if (it != d.bytes.end() && it->second.size() == sizeof(T)) {
        memcpy(&r, it->second.data(), sizeof(T));
    }
    return r;
}

bool starts(const std::string & s, const char * p) {
    return s.rfind(p, 0) == 0;
}

// The fields an encoder computes (extents, counts, parameters), as one line per record family.
std::string describe(const zarn_mtl_dispatch & d) {
    std::ostringstream o;
    const std::string & n = d.pipeline;
    if (starts(n, "kernel_cpy_")) {
        auto r = rec<zarn_metal_kargs_cpy>(d);
        o << "nk0=" << r.nk0 << " ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << "," << r.ne03 << " ne=" << r.ne0 << "," << r.ne1 << "," << r.ne2 << "," << r.ne3;
    } else if (starts(n, "kernel_get_rows_")) {
        auto r = rec<zarn_metal_kargs_get_rows>(d);
        o << "ne00t=" << r.ne00t << " ne00=" << r.ne00 << " ne10=" << r.ne10;
    } else if (starts(n, "kernel_set_rows_")) {
        auto r = rec<zarn_metal_kargs_set_rows>(d);
        o << "nk0=" << r.nk0 << " ne01=" << r.ne01 << " ne11=" << r.ne11 << " ne12=" << r.ne12;
    } else if (starts(n, "kernel_repeat_")) {
        auto r = rec<zarn_metal_kargs_repeat>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << " ne=" << r.ne0 << "," << r.ne1;
    } else if (starts(n, "kernel_concat_")) {
        auto r = rec<zarn_metal_kargs_concat>(d);
        o << "ne0x=" << r.ne02 << " ne1x=" << r.ne12 << " ne=" << r.ne0 << "," << r.ne1 << "," << r.ne2 << " dim=" << r.dim;
    } else if (starts(n, "kernel_unary_")) {
        auto r = rec<zarn_metal_kargs_unary>(d);
        o << "ne00=" << r.ne00 << " ne0=" << r.ne0 << " slope=" << r.slope << " scale=" << r.scale << " bias=" << r.bias << " val=" << r.val
          << " min=" << r.min << " max=" << r.max;
    } else if (starts(n, "kernel_bin_fuse_")) {
        auto r = rec<zarn_metal_kargs_bin>(d);
        o << "ne00=" << r.ne00 << " ne10=" << r.ne10 << " ne0=" << r.ne0 << " ne01=" << r.ne01 << " ne11=" << r.ne11 << " offs=" << r.offs;
    } else if (starts(n, "kernel_swiglu") || starts(n, "kernel_geglu") || starts(n, "kernel_reglu")) {
        auto r = rec<zarn_metal_kargs_glu>(d);
        o << "ne00=" << r.ne00 << " ne10=" << r.ne10 << " ne0=" << r.ne0 << " i00=" << r.i00 << " i10=" << r.i10 << " alpha=" << r.alpha
          << " limit=" << r.limit;
    } else if (starts(n, "kernel_norm") || starts(n, "kernel_rms_norm")) {
        auto r = rec<zarn_metal_kargs_norm>(d);
        o << "ne00=" << r.ne00 << " ne00_t=" << r.ne00_t << " eps=" << r.eps << " nef1=" << r.nef1[0] << "," << r.nef1[1] << "," << r.nef1[2];
    } else if (starts(n, "kernel_soft_max_")) {
        auto r = rec<zarn_metal_kargs_soft_max>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ne1x=" << r.ne11 << "," << r.ne12 << "," << r.ne13 << " scale=" << r.scale
          << " max_bias=" << r.max_bias << " m0=" << r.m0 << " m1=" << r.m1 << " n_head_log2=" << r.n_head_log2;
    } else if (starts(n, "kernel_rope_")) {
        auto r = rec<zarn_metal_kargs_rope>(d);
        o << "n_dims=" << r.n_dims << " n_ctx_orig=" << r.n_ctx_orig << " base=" << r.freq_base << " sect=" << r.sect_0 << "," << r.sect_1
          << "," << r.sect_2 << "," << r.sect_3 << " src2=" << r.src2;
    } else if (starts(n, "kernel_op_sum_")) {
        o << "np=" << rec<zarn_metal_kargs_sum>(d).np;
    } else if (starts(n, "kernel_sum_rows_")) {
        auto r = rec<zarn_metal_kargs_sum_rows>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01 << " ne0=" << r.ne0;
    } else if (starts(n, "kernel_cumsum_blk_")) {
        auto r = rec<zarn_metal_kargs_cumsum_blk>(d);
        o << "ne00=" << r.ne00 << " nb00=" << r.nb00 << " net0=" << r.net0 << " nbt1=" << r.nbt1 << " outb=" << r.outb;
    } else if (starts(n, "kernel_cumsum_add_")) {
        auto r = rec<zarn_metal_kargs_cumsum_add>(d);
        o << "ne00=" << r.ne00 << " net0=" << r.net0 << " nbt1=" << r.nbt1;
    } else if (starts(n, "kernel_argmax_")) {
        auto r = rec<zarn_metal_kargs_argmax>(d);
        o << "ne00=" << r.ne00 << " nb01=" << r.nb01;
    } else if (starts(n, "kernel_tri_")) {
        auto r = rec<zarn_metal_kargs_tri>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01;
    } else if (starts(n, "kernel_l2_norm_")) {
        auto r = rec<zarn_metal_kargs_l2_norm>(d);
        o << "ne00=" << r.ne00 << " ne0=" << r.ne0 << " eps=" << r.eps;
    } else if (starts(n, "kernel_group_norm_")) {
        auto r = rec<zarn_metal_kargs_group_norm>(d);
        o << "ne=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ngrp=" << r.ngrp << " eps=" << r.eps;
    } else if (starts(n, "kernel_diag_")) {
        auto r = rec<zarn_metal_kargs_repeat>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << " ne=" << r.ne0 << "," << r.ne1;
    } else if (starts(n, "kernel_pad_reflect_1d_")) {
        auto r = rec<zarn_metal_kargs_pad_reflect_1d>(d);
        o << "ne00=" << r.ne00 << " ne0=" << r.ne0 << " p0=" << r.p0 << " p1=" << r.p1;
    } else if (starts(n, "kernel_pad_")) {
        auto r = rec<zarn_metal_kargs_pad>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << " ne=" << r.ne0 << "," << r.ne1;
    } else if (starts(n, "kernel_roll_")) {
        auto r = rec<zarn_metal_kargs_roll>(d);
        o << "ne00=" << r.ne00 << " s=" << r.s0 << "," << r.s1 << "," << r.s2 << "," << r.s3;
    } else if (starts(n, "kernel_arange_")) {
        auto r = rec<zarn_metal_kargs_arange>(d);
        o << "ne0=" << r.ne0 << " start=" << r.start << " step=" << r.step;
    } else if (n == "kernel_memset_i64") {
        o << "val=" << rec<zarn_metal_kargs_memset>(d).val;
    } else if (starts(n, "kernel_count_equal_")) {
        auto r = rec<zarn_metal_kargs_count_equal>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << " nb11=" << r.nb11;
    } else if (n == "kernel_silu_back_f32") {
        o << "ne=" << rec<zarn_metal_kargs_silu_back>(d).ne;
    } else if (n == "kernel_add_id") {
        auto r = rec<zarn_metal_kargs_add_id>(d);
        o << "ne0=" << r.ne0 << " ne1=" << r.ne1;
    } else if (starts(n, "kernel_fwht_")) {
        o << "nrows=" << rec<zarn_metal_kargs_fwht>(d).nrows;
    } else if (starts(n, "kernel_mul_mm_id_map0_")) {
        auto r = rec<zarn_metal_kargs_mul_mm_id_map0>(d);
        o << "ne02=" << r.ne02 << " ne10=" << r.ne10 << " ne11=" << r.ne11 << " ne21=" << r.ne21 << " ne20=" << r.ne20 << " nb21=" << r.nb21;
    } else if (starts(n, "kernel_mul_mm_id_")) {
        auto r = rec<zarn_metal_kargs_mul_mm_id>(d);
        o << "ne00=" << r.ne00 << " ne02=" << r.ne02 << " ne11=" << r.ne11 << " ne20=" << r.ne20 << " ne21=" << r.ne21 << " ne0=" << r.ne0
          << " ne1=" << r.ne1 << " r2=" << r.r2 << " r3=" << r.r3;
    } else if (starts(n, "kernel_mul_mv_id_")) {
        auto r = rec<zarn_metal_kargs_mul_mv_id>(d);
        o << "nei=" << r.nei0 << "," << r.nei1 << " nbi1=" << r.nbi1 << " ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ne1x=" << r.ne10
          << "," << r.ne11 << "," << r.ne12 << "," << r.ne13 << " ne=" << r.ne0 << "," << r.ne1 << " nr0=" << r.nr0;
    } else if (n == "kernel_flash_attn_ext_pad") {
        auto r = rec<zarn_metal_kargs_flash_attn_ext_pad>(d);
        o << "ne11=" << r.ne11 << " ne_12=" << r.ne_12_2 << "," << r.ne_12_3 << " nb11=" << r.nb11 << " nb21=" << r.nb21 << " ne3x=" << r.ne31
          << "," << r.ne32 << "," << r.ne33 << " nb31=" << r.nb31;
    } else if (n == "kernel_flash_attn_ext_blk") {
        auto r = rec<zarn_metal_kargs_flash_attn_ext_blk>(d);
        o << "ne01=" << r.ne01 << " ne3x=" << r.ne30 << "," << r.ne31 << "," << r.ne32 << "," << r.ne33 << " nb31=" << r.nb31;
    } else if (n == "kernel_flash_attn_ext_vec_reduce") {
        o << "nrows=" << rec<zarn_metal_kargs_flash_attn_ext_vec_reduce>(d).nrows;
    } else if (starts(n, "kernel_flash_attn_ext_")) {
        auto r = rec<zarn_metal_kargs_flash_attn_ext>(d);
        o << "ne0x=" << r.ne01 << "," << r.ne02 << "," << r.ne03 << " ne11=" << r.ne11 << " ne_12=" << r.ne_12_2 << "," << r.ne_12_3
          << " ns=" << r.ns10 << "," << r.ns20 << " ne3x=" << r.ne31 << "," << r.ne32 << "," << r.ne33 << " ne=" << r.ne1 << "," << r.ne2 << ","
          << r.ne3 << " scale=" << r.scale << " max_bias=" << r.max_bias << " m0=" << r.m0 << " m1=" << r.m1 << " n_head_log2=" << r.n_head_log2
          << " softcap=" << r.logit_softcap;
    } else if (starts(n, "kernel_argsort_merge_")) {
        auto r = rec<zarn_metal_kargs_argsort_merge>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01 << " ne0=" << r.ne0 << " ne1=" << r.ne1 << " top_k=" << r.top_k << " len=" << r.len;
    } else if (starts(n, "kernel_argsort_")) {
        auto r = rec<zarn_metal_kargs_argsort>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01 << " ne0=" << r.ne0 << " ne1=" << r.ne1 << " top_k=" << r.top_k;
    } else if (starts(n, "kernel_im2col_")) {
        auto r = rec<zarn_metal_kargs_im2col>(d);
        o << "ofs=" << r.ofs0 << "," << r.ofs1 << " IW=" << r.IW << " IH=" << r.IH << " CHW=" << r.CHW << " s=" << r.s0 << "," << r.s1 << " p=" << r.p0
          << "," << r.p1 << " d=" << r.d0 << "," << r.d1 << " N=" << r.N << " K=" << r.KH << "," << r.KW << "," << r.KHW;
    } else if (starts(n, "kernel_conv_2d_dw")) {
        auto r = rec<zarn_metal_kargs_conv_2d_dw>(d);
        o << "nb0x=" << r.nb00 << "," << r.nb01 << "," << r.nb02 << " nb10=" << r.nb10 << " I=" << r.IW << "," << r.IH << " K=" << r.KW << "," << r.KH
          << " C=" << r.C << " O=" << r.OW << "," << r.OH << " N=" << r.N << " s=" << r.s0 << "," << r.s1 << " p=" << r.p0 << "," << r.p1 << " d=" << r.d0
          << "," << r.d1;
    } else if (starts(n, "kernel_conv_2d_")) {
        auto r = rec<zarn_metal_kargs_conv_2d>(d);
        o << "nb00=" << r.nb00 << " nb10=" << r.nb10 << " nb0=" << r.nb0 << " I=" << r.IW << "," << r.IH << " K=" << r.KW << "," << r.KH << " IC=" << r.IC
          << " OC=" << r.OC << " O=" << r.OW << "," << r.OH << " N=" << r.N << " s=" << r.s0 << "," << r.s1 << " p=" << r.p0 << "," << r.p1 << " d=" << r.d0
          << "," << r.d1;
    } else if (starts(n, "kernel_conv_3d_")) {
        auto r = rec<zarn_metal_kargs_conv_3d>(d);
        o << "I=" << r.IW << "," << r.IH << "," << r.ID << " O=" << r.OW << "," << r.OH << "," << r.OD << " K=" << r.KW << "," << r.KH << "," << r.KD
          << " s=" << r.s0 << "," << r.s1 << "," << r.s2 << " p=" << r.p0 << "," << r.p1 << "," << r.p2 << " d=" << r.d0 << "," << r.d1 << "," << r.d2
          << " IC=" << r.IC << " N=" << r.N << " OC=" << r.OC;
    } else if (starts(n, "kernel_conv_transpose_1d_")) {
        auto r = rec<zarn_metal_kargs_conv_transpose_1d>(d);
        o << "IC=" << r.IC << " IL=" << r.IL << " K=" << r.K << " s0=" << r.s0 << " nb1=" << r.nb1;
    } else if (starts(n, "kernel_conv_transpose_2d_")) {
        auto r = rec<zarn_metal_kargs_conv_transpose_2d>(d);
        o << "IC=" << r.IC << " IH=" << r.IH << " IW=" << r.IW << " K=" << r.KH << "," << r.KW << " OC=" << r.OC << " s0=" << r.s0 << " nb1=" << r.nb1;
    } else if (starts(n, "kernel_col2im_1d_")) {
        auto r = rec<zarn_metal_kargs_col2im_1d>(d);
        o << "T_in=" << r.T_in << " T_out=" << r.T_out << " OC=" << r.OC << " K=" << r.K << " K_OC=" << r.K_OC << " s0=" << r.s0 << " p0=" << r.p0;
    } else if (starts(n, "kernel_pool_1d_")) {
        auto r = rec<zarn_metal_kargs_pool_1d>(d);
        o << "k0=" << r.k0 << " s0=" << r.s0 << " p0=" << r.p0 << " IW=" << r.IW << " OW=" << r.OW << " np=" << r.np;
    } else if (starts(n, "kernel_pool_2d_")) {
        auto r = rec<zarn_metal_kargs_pool_2d>(d);
        o << "k=" << r.k0 << "," << r.k1 << " s=" << r.s0 << "," << r.s1 << " p=" << r.p0 << "," << r.p1 << " I=" << r.IH << "," << r.IW << " O=" << r.OH
          << "," << r.OW << " np=" << r.np;
    } else if (starts(n, "kernel_upscale_")) {
        auto r = rec<zarn_metal_kargs_upscale>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ne=" << r.ne0 << "," << r.ne1 << "," << r.ne2 << " sf=" << r.sf0 << "," << r.sf1
          << "," << r.sf2 << "," << r.sf3 << " poffs=" << r.poffs;
    } else if (starts(n, "kernel_timestep_embedding_")) {
        auto r = rec<zarn_metal_kargs_timestep_embedding>(d);
        o << "nb1=" << r.nb1 << " dim=" << r.dim << " max_period=" << r.max_period;
    } else if (starts(n, "kernel_ssm_conv_")) {
        auto r = rec<zarn_metal_kargs_ssm_conv>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ne1x=" << r.ne10 << "," << r.ne11 << " ne=" << r.ne0 << "," << r.ne1 << "," << r.ne2
          << " nb01=" << r.nb01;
    } else if (starts(n, "kernel_ssm_scan_")) {
        auto r = rec<zarn_metal_kargs_ssm_scan>(d);
        o << "d_state=" << r.d_state << " d_inner=" << r.d_inner << " n_head=" << r.n_head << " n_group=" << r.n_group << " tokens=" << r.n_seq_tokens
          << " n_seqs=" << r.n_seqs << " s_off=" << r.s_off << " ns=" << r.ns12 << "," << r.ns21 << "," << r.ns42 << "," << r.ns52 << " ne30=" << r.ne30;
    } else if (starts(n, "kernel_rwkv_")) {
        // no record: four sizes after the tensors, each in 8 bytes
        for (const auto & kv : d.bytes) {
            uint32_t v = 0;
            memcpy(&v, kv.second.data(), std::min<size_t>(4, kv.second.size()));
            o << kv.first << ":" << kv.second.size() << "=" << v << " ";
        }
    } else if (starts(n, "kernel_gated_delta_net_")) {
        auto r = rec<zarn_metal_kargs_gated_delta_net>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << "," << r.ne03 << " ne2x=" << r.ne20 << "," << r.ne21 << "," << r.ne22 << "," << r.ne23
          << " ns=" << r.ns02 << "," << r.ns12 << "," << r.ns22 << " ne=" << r.ne0 << "," << r.ne1;
    } else if (starts(n, "kernel_solve_tri_")) {
        auto r = rec<zarn_metal_kargs_solve_tri>(d);
        o << "ne0x=" << r.ne00 << "," << r.ne01 << "," << r.ne02 << " ne1x=" << r.ne10 << "," << r.ne11 << " ne=" << r.ne0 << "," << r.ne1;
    } else if (starts(n, "kernel_lightning_indexer_")) {
        auto r = rec<zarn_metal_kargs_lightning_indexer>(d);
        o << "n_kv=" << r.n_kv << " n_batch=" << r.n_batch << " mask_ne3=" << r.mask_ne3 << " nb1=" << r.nb1 << " nbq1=" << r.nbq1 << " nbk2=" << r.nbk2
          << " nbw1=" << r.nbw1 << " nbm1=" << r.nbm1;
    } else if (n == "kernel_dsv4_hc_comb_f32") {
        auto r = rec<zarn_metal_kargs_dsv4_hc_comb>(d);
        o << "n_tokens=" << r.n_tokens << " n_iter=" << r.n_iter << " nb_m1=" << r.nb_m1 << " nb_d2=" << r.nb_d2 << " eps=" << r.eps;
    } else if (n == "kernel_dsv4_hc_pre_f32") {
        auto r = rec<zarn_metal_kargs_dsv4_hc_pre>(d);
        o << "n_embd=" << r.n_embd << " n_tokens=" << r.n_tokens << " nb_x1=" << r.nb_x1 << " nb_w1=" << r.nb_w1 << " nb_d1=" << r.nb_d1;
    } else if (n == "kernel_dsv4_hc_post_f32") {
        auto r = rec<zarn_metal_kargs_dsv4_hc_post>(d);
        o << "n_embd=" << r.n_embd << " n_tokens=" << r.n_tokens << " nb_r2=" << r.nb_r2 << " nb_c2=" << r.nb_c2 << " nb_d2=" << r.nb_d2;
    } else if (starts(n, "kernel_opt_step_adamw_")) {
        o << "np=" << rec<zarn_metal_kargs_opt_step_adamw>(d).np;
    } else if (starts(n, "kernel_opt_step_sgd_")) {
        o << "np=" << rec<zarn_metal_kargs_opt_step_sgd>(d).np;
    } else if (starts(n, "kernel_snake_")) {
        auto r = rec<zarn_metal_kargs_snake>(d);
        o << "T=" << r.T << " C=" << r.C;
    } else if (starts(n, "kernel_mul_mv_ext_")) {
        auto r = rec<zarn_metal_kargs_mul_mv_ext>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01 << " ne11=" << r.ne11 << " ne12=" << r.ne12 << " ne0=" << r.ne0 << " ne1=" << r.ne1
          << " r2=" << r.r2 << " r3=" << r.r3;
    } else if (starts(n, "kernel_mul_mv_")) {
        auto r = rec<zarn_metal_kargs_mul_mv>(d);
        o << "ne00=" << r.ne00 << " ne01=" << r.ne01 << " ne11=" << r.ne11 << " ne12=" << r.ne12 << " ne0=" << r.ne0 << " ne1=" << r.ne1
          << " nr0=" << r.nr0 << " r2=" << r.r2 << " r3=" << r.r3;
    } else if (starts(n, "kernel_mul_mm_")) {
        auto r = rec<zarn_metal_kargs_mul_mm>(d);
        o << "ne00=" << r.ne00 << " ne02=" << r.ne02 << " ne12=" << r.ne12 << " ne0=" << r.ne0 << " ne1=" << r.ne1 << " r2=" << r.r2 << " r3=" << r.r3;
    }
    return o.str();
}

// One expected dispatch. Bindings name graph nodes: "n2" is node 2, "n2.s1" its second source,
// "n2.s1@0" that source's device buffer at offset 0.
struct want_dispatch {
    const char *                              kernel;
    const char *                              key;
    std::vector<std::pair<int, int64_t>>      constants;
    const char *                              record;
    std::vector<std::pair<int, const char *>> bindings;
    uint32_t                                  grid[3];
    uint32_t                                  tpg[3];
    int64_t                                   tg_mem;     // at index 0, -1: none
    int                                       n_barriers; // placed before this dispatch
    // binary kernels: the tensors whose offsets the record's o1 entries hold, in order (the rest 0)
    std::vector<const char *>                 o1 = {};
};

struct encoder_case {
    const char *                                 why;
    std::function<zarn_tensor *(zarn_context *)> build;
    std::vector<want_dispatch>                   want;
    bool                                         simdgroup_mm = true;
    bool                                         table_only = false; // no host form: checked by its record only
};

zarn_tensor * t1(zarn_context * c, zarn_type t, int64_t a) { return zarn_new_tensor_1d(c, t, a); }
zarn_tensor * ops_t2(zarn_context * c, zarn_type t, int64_t a, int64_t b) { return zarn_new_tensor_2d(c, t, a, b); }
zarn_tensor * ops_t3(zarn_context * c, zarn_type t, int64_t a, int64_t b, int64_t d) { return zarn_new_tensor_3d(c, t, a, b, d); }
zarn_tensor * t4(zarn_context * c, zarn_type t, int64_t a, int64_t b, int64_t d, int64_t e) { return zarn_new_tensor_4d(c, t, a, b, d, e); }

const zarn_type F32 = ZARN_TYPE_F32, F16 = ZARN_TYPE_F16, Q8 = ZARN_TYPE_Q8_0, Q4 = ZARN_TYPE_Q4_0, I32 = ZARN_TYPE_I32;

zarn_tensor * rope_node(zarn_context * c, int mode, bool back = false) {
    zarn_tensor * x = ops_t3(c, F32, 16, 3, 5);
    const bool multi = mode == 8 || mode == 24 || mode == 40;
    zarn_tensor * pos = t1(c, I32, multi ? 20 : 5);
    if (multi) {
        int sections[4] = { 4, 2, 2, 0 };
        if (mode == 24) {
            sections[2] = 0;
        }
        return zarn_rope_multi(c, x, pos, nullptr, mode == 24 ? 8 : 16, sections, mode, 64, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    }
    if (back) {
        return zarn_rope_ext_back(c, x, pos, nullptr, 16, mode, 64, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    }
    return zarn_rope_ext(c, x, pos, nullptr, 16, mode, 64, 500000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

const std::vector<std::pair<int, const char *>> k_bind_1 = { { 1, "n0.s0" }, { 2, "n0" } };
const std::vector<std::pair<int, const char *>> k_bind_2 = { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0" } };
const std::vector<std::pair<int, const char *>> k_bind_bin = { { 1, "n0.s0" }, { 2, "n0.s1@0" }, { 3, "n0" } };
const std::vector<std::pair<int, const char *>> k_bind_rope = { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s0" }, { 4, "n0" } };

// Attention of q [dk, nq, heads, 1] over keys and values [dk, nkv, kv_heads, 1] of type kv, with an
// f16 mask [nkv, nq] when masked.
zarn_tensor * attn_node(zarn_context * c, int64_t dk, int64_t nq, int64_t heads, int64_t nkv, int64_t kv_heads, zarn_type kv, bool masked,
                        float scale, float max_bias, float softcap) {
    zarn_tensor * q = t4(c, F32, dk, nq, heads, 1);
    zarn_tensor * k = t4(c, kv, dk, nkv, kv_heads, 1);
    zarn_tensor * v = t4(c, kv, dk, nkv, kv_heads, 1);
    zarn_tensor * m = masked ? t4(c, F16, nkv, nq, 1, 1) : nullptr;
    return zarn_flash_attn_ext(c, q, k, v, m, scale, max_bias, softcap);
}

const std::vector<std::pair<int, const char *>> k_bind_mv_id = { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0" }, { 4, "n0.s2" } };

const encoder_case k_encoder_cases[] = {
    // copies
    { "CPY f32 [64,1000] to f16: four rows per threadgroup", [](zarn_context * c) { return zarn_cpy(c, ops_t2(c, F32, 64, 1000), ops_t2(c, F16, 64, 1000)); },
      { { "kernel_cpy_f32_f16", "kernel_cpy_f32_f16", {}, "nk0=64 ne0x=64,1000,1,1 ne=64,1000,1,1", k_bind_1, { 250, 1, 1 }, { 64, 4, 1 }, -1, 0 } } },
    { "CPY f32 [4096,2] to q8_0: one block per thread", [](zarn_context * c) { return zarn_cpy(c, ops_t2(c, F32, 4096, 2), ops_t2(c, Q8, 4096, 2)); },
      { { "kernel_cpy_f32_q8_0", "kernel_cpy_f32_q8_0", {}, "nk0=128 ne0x=4096,2,1,1 ne=4096,2,1,1", k_bind_1, { 2, 1, 1 }, { 128, 1, 1 }, -1, 0 } } },
    { "CPY q4_0 [4096,1] to f32: 16-value chunks", [](zarn_context * c) { return zarn_cpy(c, ops_t2(c, Q4, 4096, 1), ops_t2(c, F32, 4096, 1)); },
      { { "kernel_cpy_q4_0_f32", "kernel_cpy_q4_0_f32", {}, "nk0=256 ne0x=4096,1,1,1 ne=4096,1,1,1", k_bind_1, { 1, 1, 1 }, { 256, 1, 1 }, -1, 0 } } },
    { "CPY [6,4] into [8,3]: rows per threadgroup", [](zarn_context * c) { return zarn_cpy(c, ops_t2(c, F32, 6, 4), ops_t2(c, F32, 8, 3)); },
      { { "kernel_cpy_f32_f32", "kernel_cpy_f32_f32", {}, "nk0=6 ne0x=6,4,1,1 ne=8,3,1,1", k_bind_1, { 1, 1, 1 }, { 6, 4, 1 }, -1, 0 } } },
    // row gathers and scatters
    { "GET_ROWS q4_0 with two ids", [](zarn_context * c) { return zarn_get_rows(c, ops_t2(c, Q4, 64, 6), t1(c, I32, 2)); },
      { { "kernel_get_rows_q4_0", "kernel_get_rows_q4_0", {}, "ne00t=4 ne00=64 ne10=2", k_bind_2, { 2, 1, 1 }, { 4, 1, 1 }, -1, 0 } } },
    { "GET_ROWS f32 rows of 12", [](zarn_context * c) { return zarn_get_rows(c, ops_t2(c, F32, 12, 6), t1(c, I32, 3)); },
      { { "kernel_get_rows_f32", "kernel_get_rows_f32", {}, "ne00t=12 ne00=12 ne10=3", k_bind_2, { 3, 1, 1 }, { 12, 1, 1 }, -1, 0 } } },
    { "SET_ROWS with i64 ids into f16", [](zarn_context * c) { return zarn_set_rows(c, ops_t2(c, F16, 64, 8), ops_t2(c, F32, 64, 3), t1(c, ZARN_TYPE_I64, 3)); },
      { { "kernel_set_rows_f32_i64_f16", "kernel_set_rows_f32_i64_f16", {}, "nk0=64 ne01=3 ne11=1 ne12=1", k_bind_2, { 3, 1, 1 }, { 64, 1, 1 }, -1, 0 } } },
    { "SET_ROWS with i32 ids, short rows: two rows per threadgroup", [](zarn_context * c) { return zarn_set_rows(c, ops_t2(c, F32, 16, 8), ops_t2(c, F32, 16, 3), t1(c, I32, 3)); },
      { { "kernel_set_rows_f32_i32_f32", "kernel_set_rows_f32_i32_f32", {}, "nk0=16 ne01=3 ne11=1 ne12=1", k_bind_2, { 2, 1, 1 }, { 16, 2, 1 }, -1, 0 } } },
    { "REPEAT [3,2] to [6,4]", [](zarn_context * c) { return zarn_repeat(c, ops_t2(c, F32, 3, 2), ops_t2(c, F32, 6, 4)); },
      { { "kernel_repeat_f32", "kernel_repeat_f32", {}, "ne0x=3,2 ne=6,4", k_bind_1, { 4, 1, 1 }, { 6, 1, 1 }, -1, 0 } } },
    { "CONCAT along dimension 2", [](zarn_context * c) { return zarn_concat(c, ops_t3(c, F32, 5, 3, 2), ops_t3(c, F32, 5, 3, 4), 2); },
      { { "kernel_concat_f32", "kernel_concat_f32", {}, "ne0x=2 ne1x=4 ne=5,3,6 dim=2", k_bind_2, { 1, 6, 1 }, { 5, 3, 1 }, -1, 0 } } },
    // unary
    { "SILU over 32767 contiguous elements: flat launch", [](zarn_context * c) { return zarn_silu(c, t1(c, F32, 32767)); },
      { { "kernel_unary_f32_f32", "kernel_unary_f32_f32_op=106_cnt=1", { { 1200, 106 }, { 1201, 1 } }, "ne00=32767 ne0=32767 slope=0 scale=0 bias=0 val=0 min=0 max=0",
          k_bind_1, { 32767, 1, 1 }, { 1, 1, 1 }, -1, 0 } } },
    { "SILU over 32768 elements: 4-wide row launch", [](zarn_context * c) { return zarn_silu(c, t1(c, F32, 32768)); },
      { { "kernel_unary_f32_f32_4", "kernel_unary_f32_f32_4_op=106_cnt=0", { { 1200, 106 }, { 1201, 0 } }, "ne00=8192 ne0=8192 slope=0 scale=0 bias=0 val=0 min=0 max=0",
          k_bind_1, { 32, 1, 1 }, { 256, 1, 1 }, -1, 0 } } },
    { "GELU in row mode over rows of 130", [](zarn_context * c) { return zarn_gelu(c, ops_t2(c, F32, 130, 300)); },
      { { "kernel_unary_f32_f32", "kernel_unary_f32_f32_op=103_cnt=0", { { 1200, 103 }, { 1201, 0 } }, "ne00=130 ne0=130 slope=0 scale=0 bias=0 val=0 min=0 max=0",
          k_bind_1, { 300, 1, 1 }, { 130, 1, 1 }, -1, 0 } } },
    { "SCALE carries scale and bias", [](zarn_context * c) { return zarn_scale_bias(c, ops_t2(c, F32, 6, 2), 3.0f, -1.5f); },
      { { "kernel_unary_f32_f32", "kernel_unary_f32_f32_op=10_cnt=1", { { 1200, 10 }, { 1201, 1 } }, "ne00=6 ne0=6 slope=0 scale=3 bias=-1.5 val=0 min=0 max=0",
          k_bind_1, { 12, 1, 1 }, { 1, 1, 1 }, -1, 0 } } },
    { "CLAMP carries its bounds, 4-wide f16", [](zarn_context * c) { return zarn_clamp(c, ops_t2(c, F16, 8, 2), -0.5f, 2.0f); },
      { { "kernel_unary_f16_f16_4", "kernel_unary_f16_f16_4_op=12_cnt=1", { { 1200, 12 }, { 1201, 1 } }, "ne00=2 ne0=2 slope=0 scale=0 bias=0 val=0 min=-0.5 max=2",
          k_bind_1, { 4, 1, 1 }, { 1, 1, 1 }, -1, 0 } } },
    { "LEAKY_RELU carries its slope", [](zarn_context * c) { return zarn_leaky_relu(c, ops_t2(c, F32, 5, 2), 0.125f, false); },
      { { "kernel_unary_f32_f32", "kernel_unary_f32_f32_op=18_cnt=1", { { 1200, 18 }, { 1201, 1 } }, "ne00=5 ne0=5 slope=0.125 scale=0 bias=0 val=0 min=0 max=0",
          k_bind_1, { 10, 1, 1 }, { 1, 1, 1 }, -1, 0 } } },
    // binary
    { "MUL of rows of 6 by a column: column broadcast, scalar kernel", [](zarn_context * c) { return zarn_mul(c, ops_t2(c, F32, 6, 4), ops_t2(c, F32, 1, 4)); },
      { { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=2_nf=1_rb=0_cb=1", { { 1300, 2 }, { 1301, 1 }, { 1302, 0 }, { 1303, 1 } },
          "ne00=6 ne10=1 ne0=6 ne01=4 ne11=4 offs=0", k_bind_bin, { 4, 1, 1 }, { 4, 1, 1 }, -1, 0, { "n0.s1" } } } },
    { "ADD of one row to a small matrix: row broadcast, 4-wide", [](zarn_context * c) { return zarn_add(c, ops_t2(c, F32, 12, 5), ops_t2(c, F32, 12, 1)); },
      { { "kernel_bin_fuse_f32_f32_f32_4", "kernel_bin_fuse_f32_f32_f32_4_op=0_nf=1_rb=1_cb=0", { { 1300, 0 }, { 1301, 1 }, { 1302, 1 }, { 1303, 0 } },
          "ne00=3 ne10=3 ne0=3 ne01=5 ne11=1 offs=0", k_bind_bin, { 3, 5, 1 }, { 1, 1, 1 }, -1, 0, { "n0.s1" } } } },
    { "SUB in row mode over rows of 130", [](zarn_context * c) { return zarn_sub(c, ops_t2(c, F32, 130, 600), ops_t2(c, F32, 130, 600)); },
      { { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=1_nf=1_rb=0_cb=0", { { 1300, 1 }, { 1301, 1 }, { 1302, 0 }, { 1303, 0 } },
          "ne00=130 ne10=130 ne0=130 ne01=600 ne11=600 offs=0", k_bind_bin, { 600, 1, 1 }, { 128, 1, 1 }, -1, 0, { "n0.s1" } } } },
    { "ADD chain of nine: eight fused, then one; the second waits for the first", [](zarn_context * c) {
          zarn_tensor * h = ops_t2(c, F32, 8, 2);
          for (int i = 0; i < 9; i++) {
              h = zarn_add(c, h, ops_t2(c, F32, 8, 2));
          }
          return h; },
      { { "kernel_bin_fuse_f32_f32_f32_4", "kernel_bin_fuse_f32_f32_f32_4_op=0_nf=8_rb=0_cb=0", { { 1300, 0 }, { 1301, 8 }, { 1302, 0 }, { 1303, 0 } },
          "ne00=2 ne10=2 ne0=2 ne01=2 ne11=2 offs=0", { { 1, "n0.s0" }, { 2, "n0.s1@0" }, { 3, "n7" } }, { 2, 1, 1 }, { 1, 1, 1 }, -1, 0,
          { "n0.s1", "n1.s1", "n2.s1", "n3.s1", "n4.s1", "n5.s1", "n6.s1", "n7.s1" } },
        { "kernel_bin_fuse_f32_f32_f32_4", "kernel_bin_fuse_f32_f32_f32_4_op=0_nf=1_rb=0_cb=0", { { 1301, 1 } },
          "ne00=2 ne10=2 ne0=2 ne01=2 ne11=2 offs=0", { { 1, "n8.s0" }, { 2, "n8.s1@0" }, { 3, "n8" } }, { 2, 1, 1 }, { 1, 1, 1 }, -1, 1, { "n8.s1" } } } },
    // snake activation
    { "Snake chain MUL, SIN, SQR, MUL, ADD over [100, 3] with per-channel a and b: one fused kernel", [](zarn_context * c) {
          zarn_tensor * x = ops_t2(c, F32, 100, 3);
          zarn_tensor * s = zarn_sqr(c, zarn_sin(c, zarn_mul(c, x, ops_t2(c, F32, 1, 3))));
          return zarn_add(c, x, zarn_mul(c, s, ops_t2(c, F32, 1, 3))); },
      { { "kernel_snake_f32", "kernel_snake_f32", {}, "T=100 C=3", { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n3.s1" }, { 4, "n4" } },
          { 2, 1, 1 }, { 256, 1, 1 }, -1, 0 } }, true, true },
    { "Snake-shaped chain whose ADD takes another tensor: five kernels, each waiting for the one before", [](zarn_context * c) {
          zarn_tensor * x = ops_t2(c, F32, 100, 3);
          zarn_tensor * s = zarn_sqr(c, zarn_sin(c, zarn_mul(c, x, ops_t2(c, F32, 1, 3))));
          return zarn_add(c, ops_t2(c, F32, 100, 3), zarn_mul(c, s, ops_t2(c, F32, 1, 3))); },
      { { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=2_nf=1_rb=0_cb=1", { { 1300, 2 }, { 1303, 1 } },
          "ne00=100 ne10=1 ne0=100 ne01=3 ne11=3 offs=0", k_bind_bin, { 3, 1, 1 }, { 64, 1, 1 }, -1, 0, { "n0.s1" } },
        { "kernel_unary_f32_f32_4", "kernel_unary_f32_f32_4_op=15_cnt=1", { { 1200, 15 } }, "ne00=25 ne0=25 slope=0 scale=0 bias=0 val=0 min=0 max=0",
          { { 1, "n1.s0" }, { 2, "n1" } }, { 75, 1, 1 }, { 1, 1, 1 }, -1, 1 },
        { "kernel_unary_f32_f32_4", "kernel_unary_f32_f32_4_op=13_cnt=1", { { 1200, 13 } }, "ne00=25 ne0=25 slope=0 scale=0 bias=0 val=0 min=0 max=0",
          { { 1, "n2.s0" }, { 2, "n2" } }, { 75, 1, 1 }, { 1, 1, 1 }, -1, 1 },
        { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=2_nf=1_rb=0_cb=1", { { 1300, 2 } },
          "ne00=100 ne10=1 ne0=100 ne01=3 ne11=3 offs=0", { { 1, "n3.s0" }, { 3, "n3" } }, { 3, 1, 1 }, { 64, 1, 1 }, -1, 1, { "n3.s1" } },
        { "kernel_bin_fuse_f32_f32_f32_4", "kernel_bin_fuse_f32_f32_f32_4_op=0_nf=1_rb=0_cb=0", { { 1300, 0 } },
          "ne00=25 ne10=25 ne0=25 ne01=3 ne11=3 offs=0", { { 1, "n4.s0" }, { 3, "n4" } }, { 3, 1, 1 }, { 16, 1, 1 }, -1, 1, { "n4.s1" } } } },
    // gated units
    { "SWIGLU of one source: halves of each row", [](zarn_context * c) { return zarn_swiglu(c, ops_t2(c, F32, 16, 3)); },
      { { "kernel_swiglu_f32", "kernel_swiglu_f32", {}, "ne00=16 ne10=16 ne0=8 i00=0 i10=8 alpha=0 limit=0", { { 1, "n0.s0" }, { 2, "n0.s0" }, { 3, "n0" } },
          { 3, 1, 1 }, { 8, 1, 1 }, -1, 0 } } },
    { "SWIGLU swapped: the gate from the second half", [](zarn_context * c) { return zarn_swiglu_swapped(c, ops_t2(c, F32, 16, 3)); },
      { { "kernel_swiglu_f32", "kernel_swiglu_f32", {}, "ne00=16 ne10=16 ne0=8 i00=8 i10=0 alpha=0 limit=0", { { 1, "n0.s0" }, { 2, "n0.s0" }, { 3, "n0" } },
          { 3, 1, 1 }, { 8, 1, 1 }, -1, 0 } } },
    { "GEGLU of two sources", [](zarn_context * c) { return zarn_glu_split(c, ops_t2(c, F32, 8, 3), ops_t2(c, F32, 8, 3), ZARN_GLU_OP_GEGLU); },
      { { "kernel_geglu_f32", "kernel_geglu_f32", {}, "ne00=8 ne10=8 ne0=8 i00=0 i10=0 alpha=0 limit=0", k_bind_2, { 3, 1, 1 }, { 4, 1, 1 }, -1, 0 } } },
    // normalisation
    { "RMS_NORM alone, 4-wide", [](zarn_context * c) { return zarn_rms_norm(c, ops_t2(c, F32, 32, 4), 1e-5f); },
      { { "kernel_rms_norm_f32_4", "kernel_rms_norm_f32_4", {}, "ne00=32 ne00_t=8 eps=1e-05 nef1=4,0,0",
          { { 1, "n0.s0" }, { 2, "n0.s0" }, { 3, "n0.s0" }, { 4, "n0" } }, { 4, 1, 1 }, { 8, 1, 1 }, 128, 0 } } },
    { "RMS_NORM, MUL and ADD fused into one kernel", [](zarn_context * c) {
          zarn_tensor * n = zarn_rms_norm(c, ops_t2(c, F32, 32, 4), 1e-6f);
          return zarn_add(c, zarn_mul(c, n, ops_t2(c, F32, 32, 1)), ops_t2(c, F32, 32, 1)); },
      { { "kernel_rms_norm_mul_add_f32_4", "kernel_rms_norm_mul_add_f32_4", {}, "ne00=32 ne00_t=8 eps=1e-06 nef1=4,1,1",
          { { 1, "n0.s0" }, { 2, "n1.s1" }, { 3, "n2.s1" }, { 4, "n2" } }, { 4, 1, 1 }, { 8, 1, 1 }, 128, 0 } } },
    { "NORM then a MUL of another row length: not fused", [](zarn_context * c) {
          return zarn_mul(c, zarn_norm(c, ops_t2(c, F32, 13, 4), 1e-5f), ops_t2(c, F32, 1, 4)); },
      { { "kernel_norm_f32", "kernel_norm_f32", {}, "ne00=13 ne00_t=13 eps=1e-05 nef1=4,0,0",
          { { 1, "n0.s0" }, { 4, "n0" } }, { 4, 1, 1 }, { 13, 1, 1 }, 128, 0 },
        { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=2_nf=1_rb=0_cb=1", { { 1303, 1 } },
          "ne00=13 ne10=1 ne0=13 ne01=4 ne11=4 offs=0", { { 1, "n1.s0" }, { 3, "n1" } }, { 4, 1, 1 }, { 8, 1, 1 }, -1, 1, { "n1.s1" } } } },
    // soft max
    { "SOFT_MAX with an f16 mask and a scale", [](zarn_context * c) { return zarn_soft_max_ext(c, ops_t3(c, F32, 10, 3, 2), ops_t2(c, F16, 10, 3), 0.5f, 0.0f); },
      { { "kernel_soft_max_f16", "kernel_soft_max_f16", {}, "ne0x=10,3,2 ne1x=3,1,1 scale=0.5 max_bias=0 m0=1 m1=1 n_head_log2=2",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s0" }, { 4, "n0" } }, { 3, 2, 1 }, { 32, 1, 1 }, 128, 0 } } },
    { "SOFT_MAX without mask: the source bound three times", [](zarn_context * c) { return zarn_soft_max(c, ops_t2(c, F32, 40, 3)); },
      { { "kernel_soft_max_f32_4", "kernel_soft_max_f32_4", {}, "ne0x=40,3,1 ne1x=0,0,0 scale=1 max_bias=0 m0=1 m1=1 n_head_log2=1",
          { { 1, "n0.s0" }, { 2, "n0.s0" }, { 3, "n0.s0" }, { 4, "n0" } }, { 3, 1, 1 }, { 32, 1, 1 }, 128, 0 } } },
    { "SOFT_MAX with ALiBi over six heads", [](zarn_context * c) { return zarn_soft_max_ext(c, ops_t3(c, F32, 16, 2, 6), ops_t2(c, F32, 16, 2), 1.0f, 8.0f); },
      { { "kernel_soft_max_f32_4", "kernel_soft_max_f32_4", {}, "ne0x=16,2,6 ne1x=2,1,1 scale=1 max_bias=8 m0=0.25 m1=0.5 n_head_log2=4",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s0" }, { 4, "n0" } }, { 2, 6, 1 }, { 32, 1, 1 }, 128, 0 } } },
    // rotary
    { "ROPE mode 0: adjacent pairs", [](zarn_context * c) { return rope_node(c, 0); },
      { { "kernel_rope_norm_f32", "kernel_rope_norm_f32_imrope=0_is_back=0", { { 800, 0 }, { 801, 0 } }, "n_dims=16 n_ctx_orig=64 base=500000 sect=0,0,0,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    { "ROPE mode 2: split halves", [](zarn_context * c) { return rope_node(c, 2); },
      { { "kernel_rope_neox_f32", "kernel_rope_neox_f32_imrope=0_is_back=0", { { 800, 0 }, { 801, 0 } }, "n_dims=16 n_ctx_orig=64 base=500000 sect=0,0,0,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    { "ROPE mode 8: multi-section", [](zarn_context * c) { return rope_node(c, 8); },
      { { "kernel_rope_multi_f32", "kernel_rope_multi_f32_imrope=0_is_back=0", { { 800, 0 }, { 801, 0 } }, "n_dims=16 n_ctx_orig=64 base=10000 sect=4,2,2,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    { "ROPE mode 40: multi-section interleaved", [](zarn_context * c) { return rope_node(c, 40); },
      { { "kernel_rope_multi_f32", "kernel_rope_multi_f32_imrope=1_is_back=0", { { 800, 1 }, { 801, 0 } }, "n_dims=16 n_ctx_orig=64 base=10000 sect=4,2,2,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    { "ROPE mode 24: vision", [](zarn_context * c) { return rope_node(c, 24); },
      { { "kernel_rope_vision_f32", "kernel_rope_vision_f32_imrope=0_is_back=0", { { 800, 0 }, { 801, 0 } }, "n_dims=8 n_ctx_orig=64 base=10000 sect=4,2,0,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    { "ROPE_BACK sets the backward constant", [](zarn_context * c) { return rope_node(c, 2, true); },
      { { "kernel_rope_neox_f32", "kernel_rope_neox_f32_imrope=0_is_back=1", { { 800, 0 }, { 801, 1 } }, "n_dims=16 n_ctx_orig=64 base=10000 sect=0,0,0,0 src2=0",
          k_bind_rope, { 3, 5, 1 }, { 16, 1, 1 }, -1, 0 } } },
    // reductions
    { "SUM of 100 values: one threadgroup", [](zarn_context * c) { return zarn_sum(c, t1(c, F32, 100)); },
      { { "kernel_op_sum_f32", "kernel_op_sum_f32", {}, "np=100", k_bind_1, { 1, 1, 1 }, { 100, 1, 1 }, 16, 0 } }, true, true },
    { "SUM_ROWS of rows of 10", [](zarn_context * c) { return zarn_sum_rows(c, ops_t2(c, F32, 10, 3)); },
      { { "kernel_sum_rows_f32_f32", "kernel_sum_rows_f32_f32_op=10", { { 1400, 10 } }, "ne00=10 ne01=3 ne0=1", k_bind_1, { 3, 1, 1 }, { 10, 1, 1 }, 128, 0 } }, true, true },
    { "MEAN of rows of 64, 4-wide", [](zarn_context * c) { return zarn_mean(c, ops_t2(c, F32, 64, 2)); },
      { { "kernel_sum_rows_f32_f32_4", "kernel_sum_rows_f32_f32_4_op=11", { { 1400, 11 } }, "ne00=16 ne01=2 ne0=0", k_bind_1, { 2, 1, 1 }, { 16, 1, 1 }, 512, 0 } }, true, true },
    { "CUMSUM of rows of 2000: block scan, scan of totals, add, with scratch behind the result",
      [](zarn_context * c) { return zarn_cumsum(c, ops_t2(c, F32, 2000, 1)); },
      { { "kernel_cumsum_blk_f32", "kernel_cumsum_blk_f32", {}, "ne00=2000 nb00=4 net0=2 nbt1=8 outb=1",
          { { 1, "n0.s0" }, { 2, "n0#scratch" }, { 3, "n0" } }, { 2, 1, 1 }, { 1024, 1, 1 }, 128, 0 },
        { "kernel_cumsum_blk_f32", "kernel_cumsum_blk_f32", {}, "ne00=2 nb00=4 net0=2 nbt1=8 outb=0",
          { { 1, "n0#scratch" }, { 2, "n0#scratch" }, { 3, "n0#scratch" } }, { 1, 1, 1 }, { 1024, 1, 1 }, 128, 1 },
        { "kernel_cumsum_add_f32", "kernel_cumsum_add_f32", {}, "ne00=2000 net0=2 nbt1=8",
          { { 1, "n0#scratch" }, { 2, "n0" } }, { 2, 1, 1 }, { 1024, 1, 1 }, -1, 1 } }, true, true },
    { "CUMSUM of short rows: one block, one pass", [](zarn_context * c) { return zarn_cumsum(c, ops_t2(c, F32, 300, 2)); },
      { { "kernel_cumsum_blk_f32", "kernel_cumsum_blk_f32", {}, "ne00=300 nb00=4 net0=1 nbt1=4 outb=0",
          { { 1, "n0.s0" }, { 2, "n0#scratch" }, { 3, "n0" } }, { 2, 1, 1 }, { 512, 1, 1 }, 128, 0 } }, true, true },
    { "ARGMAX of four rows of 10", [](zarn_context * c) { return zarn_argmax(c, ops_t2(c, F32, 10, 4)); },
      { { "kernel_argmax_f32", "kernel_argmax_f32", {}, "ne00=10 nb01=40", k_bind_1, { 4, 1, 1 }, { 32, 1, 1 }, 256, 0 } }, true, true },
    { "ARGMAX of two rows of 1000: threads grow while rows x threads stay below 256", [](zarn_context * c) { return zarn_argmax(c, ops_t2(c, F32, 1000, 2)); },
      { { "kernel_argmax_f32", "kernel_argmax_f32", {}, "ne00=1000 nb01=4000", k_bind_1, { 2, 1, 1 }, { 128, 1, 1 }, 256, 0 } }, true, true },
    { "TRI, strictly lower", [](zarn_context * c) { return zarn_tri(c, ops_t2(c, F32, 8, 8), ZARN_TRI_TYPE_LOWER); },
      { { "kernel_tri_f32_3", "kernel_tri_f32_3", {}, "ne00=8 ne01=8", k_bind_1, { 8, 1, 1 }, { 8, 1, 1 }, -1, 0 } }, true, true },
    { "L2_NORM, 4-wide: threads by the row's elements, not its vectors", [](zarn_context * c) { return zarn_l2_norm(c, ops_t2(c, F32, 64, 3), 1e-6f); },
      { { "kernel_l2_norm_f32_f32_4", "kernel_l2_norm_f32_f32_4", {}, "ne00=16 ne0=16 eps=1e-06", k_bind_1, { 3, 1, 1 }, { 64, 1, 1 }, 128, 0 } }, true, true },
    { "GROUP_NORM, four groups", [](zarn_context * c) { return zarn_group_norm(c, ops_t3(c, F32, 4, 4, 10), 4, 1e-6f); },
      { { "kernel_group_norm_f32", "kernel_group_norm_f32", {}, "ne=4,4,10 ngrp=4 eps=1e-06", k_bind_1, { 4, 1, 1 }, { 32, 1, 1 }, 128, 0 } }, true, true },
    // shapes
    { "DIAG of a row of 5", [](zarn_context * c) { return zarn_diag(c, ops_t2(c, F32, 5, 1)); },
      { { "kernel_diag_f32", "kernel_diag_f32_n=5", {}, "ne0x=5,1 ne=5,5", k_bind_1, { 5, 1, 1 }, { 32, 1, 1 }, -1, 0 } }, true, true },
    { "PAD [3,2] to [1100,2]: two threadgroups per row", [](zarn_context * c) { return zarn_pad(c, ops_t2(c, F32, 3, 2), 1097, 0, 0, 0); },
      { { "kernel_pad_f32", "kernel_pad_f32", {}, "ne0x=3,2 ne=1100,2", k_bind_1, { 4, 1, 1 }, { 64, 1, 1 }, -1, 0 } }, true, true },
    { "PAD_REFLECT_1D by 2 and 1", [](zarn_context * c) { return zarn_pad_reflect_1d(c, t1(c, F32, 4), 2, 1); },
      { { "kernel_pad_reflect_1d_f32", "kernel_pad_reflect_1d_f32", {}, "ne00=4 ne0=7 p0=2 p1=1", k_bind_1, { 1, 1, 1 }, { 7, 1, 1 }, -1, 0 } }, true, true },
    { "ROLL by one", [](zarn_context * c) { return zarn_roll(c, t1(c, F32, 3), 1, 0, 0, 0); },
      { { "kernel_roll_f32", "kernel_roll_f32", {}, "ne00=3 s=1,0,0,0", k_bind_1, { 1, 1, 1 }, { 3, 1, 1 }, -1, 0 } }, true, true },
    { "ARANGE from 0 by 2 below 10", [](zarn_context * c) { return zarn_arange(c, 0.0f, 10.0f, 2.0f); },
      { { "kernel_arange_f32", "kernel_arange_f32", {}, "ne0=5 start=0 step=2", { { 1, "n0" } }, { 1, 1, 1 }, { 5, 1, 1 }, -1, 0 } }, true, true },
    { "ADD_ID: bias rows chosen by the ids", [](zarn_context * c) { return zarn_add_id(c, ops_t3(c, F32, 8, 2, 3), ops_t2(c, F32, 8, 4), ops_t2(c, I32, 2, 3)); },
      { { "kernel_add_id", "kernel_add_id", {}, "ne0=8 ne1=2", { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0" } }, { 2, 3, 1 }, { 8, 1, 1 }, -1, 0 } } },
    { "Hadamard-hinted product over rows of 128: two rows per threadgroup", [](zarn_context * c) {
          return zarn_mul_mat_set_hint(zarn_mul_mat(c, ops_t2(c, F32, 128, 128), ops_t2(c, F32, 128, 5)), 1); },
      { { "kernel_fwht_f32_128", "kernel_fwht_f32_128", {}, "nrows=5", { { 1, "n0.s1" }, { 2, "n0" } }, { 3, 1, 1 }, { 64, 1, 1 }, -1, 0 } } },
    { "COUNT_EQUAL over rows of 100: zero the counter, a barrier, then count", [](zarn_context * c) { return zarn_count_equal(c, ops_t2(c, I32, 100, 3), ops_t2(c, I32, 100, 3)); },
      { { "kernel_memset_i64", "kernel_memset_i64", {}, "val=0", { { 1, "n0" } }, { 1, 1, 1 }, { 1, 1, 1 }, -1, 0 },
        { "kernel_count_equal_i32", "kernel_count_equal_i32_nsg=4", { { 1100, 4 } }, "ne0x=100,3 nb11=400", k_bind_2, { 3, 1, 1 }, { 128, 1, 1 }, 128, 1 } } },
    { "SILU_BACK over 3000 values", [](zarn_context * c) { return zarn_silu_back(c, ops_t2(c, F32, 1000, 3), ops_t2(c, F32, 1000, 3)); },
      { { "kernel_silu_back_f32", "kernel_silu_back_f32", {}, "ne=3000", k_bind_2, { 3, 1, 1 }, { 1024, 1, 1 }, -1, 0 } } },
    // writes into views
    { "SET of a view: the source copied first, a barrier, then the view written", [](zarn_context * c) { return zarn_set_1d(c, t1(c, F32, 16), t1(c, F32, 4), 8); },
      { { "kernel_cpy_f32_f32", "kernel_cpy_f32_f32", {}, "nk0=16 ne0x=16,1,1,1 ne=16,1,1,1", k_bind_1, { 1, 1, 1 }, { 16, 1, 1 }, -1, 0 },
        { "kernel_cpy_f32_f32", "kernel_cpy_f32_f32", {}, "nk0=4 ne0x=4,1,1,1 ne=4,1,1,1", { { 1, "n0.s1" }, { 2, "n0+8" } }, { 1, 1, 1 }, { 4, 1, 1 }, -1, 1 } } },
    { "SET in place: no copy, no barrier", [](zarn_context * c) { return zarn_set_1d_inplace(c, t1(c, F32, 16), t1(c, F32, 4), 8); },
      { { "kernel_cpy_f32_f32", "kernel_cpy_f32_f32", {}, "nk0=4 ne0x=4,1,1,1 ne=4,1,1,1", { { 1, "n0.s1" }, { 2, "n0+8" } }, { 1, 1, 1 }, { 4, 1, 1 }, -1, 0 } } },
    { "ACC into a view at an offset", [](zarn_context * c) {
          zarn_tensor * a = ops_t2(c, F32, 8, 4);
          return zarn_acc(c, a, ops_t2(c, F32, 4, 2), a->nb[1], a->nb[2], a->nb[3], 8); },
      { { "kernel_cpy_f32_f32", "kernel_cpy_f32_f32", {}, "nk0=8 ne0x=8,4,1,1 ne=8,4,1,1", k_bind_1, { 4, 1, 1 }, { 8, 1, 1 }, -1, 0 },
        { "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=0_nf=1", { { 1300, 0 }, { 1301, 1 }, { 1302, 0 } },
          "ne00=4 ne10=4 ne0=4 ne01=2 ne11=2 offs=8", { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0" } }, { 2, 1, 1 }, { 2, 1, 1 }, -1, 1 } } },
    // matrix products
    { "MUL_MAT f16 rows of 20, one column: short kernel", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F16, 20, 70), ops_t2(c, F32, 20, 1)); },
      { { "kernel_mul_mv_f16_f32_short", "kernel_mul_mv_f16_f32_short_nsg=1_ne12=1_r2=1_r3=1", { { 600, 1 }, { 602, 1 }, { 603, 1 }, { 604, 1 } },
          "ne00=20 ne01=70 ne11=1 ne12=1 ne0=70 ne1=1 nr0=32 r2=1 r3=1", k_bind_2, { 3, 1, 1 }, { 32, 1, 1 }, -1, 0 } } },
    { "MUL_MAT f16 rows of 102 (no multiple of 4): plain kernel, one simdgroup", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F16, 102, 9), ops_t2(c, F32, 102, 1)); },
      { { "kernel_mul_mv_f16_f32", "kernel_mul_mv_f16_f32_nsg=1_ne12=1_r2=1_r3=1", { { 600, 1 } },
          "ne00=102 ne01=9 ne11=1 ne12=1 ne0=9 ne1=1 nr0=2 r2=1 r3=1", k_bind_2, { 5, 1, 1 }, { 32, 1, 1 }, 256, 0 } } },
    { "MUL_MAT f16 rows of 4096: 4-wide kernel, four simdgroups", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F16, 4096, 4), ops_t2(c, F32, 4096, 1)); },
      { { "kernel_mul_mv_f16_f32_4", "kernel_mul_mv_f16_f32_4_nsg=4_ne12=1_r2=1_r3=1", { { 600, 4 } },
          "ne00=4096 ne01=4 ne11=1 ne12=1 ne0=4 ne1=1 nr0=2 r2=1 r3=1", k_bind_2, { 2, 1, 1 }, { 32, 4, 1 }, 256, 0 } } },
    { "MUL_MAT q8_0, one column", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, Q8, 64, 9), ops_t2(c, F32, 64, 1)); },
      { { "kernel_mul_mv_q8_0_f32", "kernel_mul_mv_q8_0_f32_nsg=4_ne12=1_r2=1_r3=1", { { 600, 4 } },
          "ne00=64 ne01=9 ne11=1 ne12=1 ne0=9 ne1=1 nr0=2 r2=1 r3=1", k_bind_2, { 5, 1, 1 }, { 32, 4, 1 }, 256, 0 } } },
    { "MUL_MAT q4_0, one column: rows per simdgroup", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, Q4, 96, 11), ops_t2(c, F32, 96, 1)); },
      { { "kernel_mul_mv_q4_0_f32", "kernel_mul_mv_q4_0_f32_nsg=2_ne12=1_r2=1_r3=1", { { 600, 2 } },
          "ne00=96 ne01=11 ne11=1 ne12=1 ne0=11 ne1=1 nr0=4 r2=1 r3=1", k_bind_2, { 2, 1, 1 }, { 32, 2, 1 }, -1, 0 } } },
    { "MUL_MAT q8_0, three columns: the ext kernel", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, Q8, 128, 9), ops_t2(c, F32, 128, 3)); },
      { { "kernel_mul_mv_ext_q8_0_f32_r1_3", "kernel_mul_mv_ext_q8_0_f32_r1_3_nsg=2_nxpsg=8_ne12=1_r2=1_r3=1",
          { { 600, 2 }, { 601, 8 }, { 602, 1 }, { 603, 1 }, { 604, 1 } }, "ne00=128 ne01=9 ne11=3 ne12=1 ne0=9 ne1=3 r2=1 r3=1", k_bind_2,
          { 2, 1, 1 }, { 32, 2, 1 }, -1, 0 } } },
    { "MUL_MAT f32 rows of 256, two columns: sixteen threads per row", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F32, 256, 5), ops_t2(c, F32, 256, 2)); },
      { { "kernel_mul_mv_ext_f32_f32_r1_2", "kernel_mul_mv_ext_f32_f32_r1_2_nsg=2_nxpsg=16_ne12=1_r2=1_r3=1", { { 601, 16 } },
          "ne00=256 ne01=5 ne11=2 ne12=1 ne0=5 ne1=2 r2=1 r3=1", k_bind_2, { 2, 1, 1 }, { 32, 2, 1 }, -1, 0 } } },
    { "MUL_MAT q4_0, ten columns, 70 rows: matrix-matrix with output bounds", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, Q4, 64, 70), ops_t2(c, F32, 64, 10)); },
      { { "kernel_mul_mm_q4_0_f32", "kernel_mul_mm_q4_0_f32_bci=0_bco=1_ne12=1_ne13=1_r2=1_r3=1",
          { { 700, 0 }, { 701, 1 }, { 702, 1 }, { 703, 1 }, { 704, 1 }, { 705, 1 } }, "ne00=64 ne02=1 ne12=1 ne0=70 ne1=10 r2=1 r3=1", k_bind_2,
          { 1, 2, 1 }, { 32, 4, 1 }, 8192, 0 } } },
    { "MUL_MAT f16 whole tiles, rows of 80: input bounds only", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F16, 80, 64), ops_t2(c, F32, 80, 32)); },
      { { "kernel_mul_mm_f16_f32", "kernel_mul_mm_f16_f32_bci=1_bco=0_ne12=1_ne13=1_r2=1_r3=1", { { 700, 1 }, { 701, 0 } },
          "ne00=80 ne02=1 ne12=1 ne0=64 ne1=32 r2=1 r3=1", k_bind_2, { 1, 1, 1 }, { 32, 4, 1 }, 6144, 0 } } },
    { "MUL_MAT weights shared by four heads: r2 = 4", [](zarn_context * c) { return zarn_mul_mat(c, ops_t3(c, F16, 64, 8, 1), ops_t3(c, F32, 64, 12, 4)); },
      { { "kernel_mul_mm_f16_f32", "kernel_mul_mm_f16_f32_bci=0_bco=1_ne12=4_ne13=1_r2=4_r3=1", { { 702, 4 }, { 704, 4 } },
          "ne00=64 ne02=1 ne12=4 ne0=8 ne1=12 r2=4 r3=1", k_bind_2, { 1, 1, 4 }, { 32, 4, 1 }, 8192, 0 } } },
    // expert-routed products
    { "MUL_MAT_ID over 31 tokens: per-slot matrix-vector, ids bound after the destination", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, Q4, 64, 16, 4), ops_t3(c, F32, 64, 2, 31), ops_t2(c, I32, 2, 31)); },
      { { "kernel_mul_mv_id_q4_0_f32", "kernel_mul_mv_id_q4_0_f32_nsg=2", { { 600, 2 }, { 602, 1 }, { 603, 1 }, { 604, 1 } },
          "nei=2,31 nbi1=8 ne0x=64,16,4 ne1x=64,2,31,1 ne=16,2 nr0=4", k_bind_mv_id, { 2, 1, 62 }, { 32, 2, 1 }, -1, 0 } }, true, true },
    { "MUL_MAT_ID over 32 tokens with rows of 80: routing pass into the scratch, a barrier, expert tiles with input bounds", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, F16, 80, 70, 4), ops_t3(c, F32, 80, 1, 32), ops_t2(c, I32, 2, 32)); },
      { { "kernel_mul_mm_id_map0_ne20_2", "kernel_mul_mm_id_map0_ne20_2_ne02=4", {}, "ne02=4 ne10=80 ne11=1 ne21=32 ne20=2 nb21=8",
          { { 1, "n0.s2" }, { 2, "n0#scratch" }, { 3, "n0#scratch+16" } }, { 1, 1, 1 }, { 4, 1, 1 }, 16, 0 },
        { "kernel_mul_mm_id_f16_f32", "kernel_mul_mm_id_f16_f32_bci=1", { { 700, 1 } }, "ne00=80 ne02=4 ne11=1 ne20=2 ne21=32 ne0=70 ne1=2 r2=1 r3=1",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0#scratch" }, { 4, "n0#scratch+16" }, { 5, "n0" } }, { 1, 2, 4 }, { 128, 1, 1 }, 8192, 1 } },
      true, true },
    { "MUL_MAT_ID f32 weights, rows of 20: the 4-wide kernel, never the short one", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, F32, 20, 5, 3), ops_t3(c, F32, 20, 1, 4), ops_t2(c, I32, 1, 4)); },
      { { "kernel_mul_mv_id_f32_f32_4", "kernel_mul_mv_id_f32_f32_4_nsg=1", { { 600, 1 } }, "nei=1,4 nbi1=4 ne0x=20,5,3 ne1x=20,1,4,1 ne=5,1 nr0=2",
          k_bind_mv_id, { 3, 1, 4 }, { 32, 1, 1 }, 256, 0 } }, true, true },
    { "MUL_MAT_ID choosing 3 experts: no routing kernel, so the per-slot path even for 32 tokens", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, Q8, 64, 8, 4), ops_t3(c, F32, 64, 3, 32), ops_t2(c, I32, 3, 32)); },
      { { "kernel_mul_mv_id_q8_0_f32", "kernel_mul_mv_id_q8_0_f32_nsg=4", { { 600, 4 } }, "nei=3,32 nbi1=12 ne0x=64,8,4 ne1x=64,3,32,1 ne=8,3 nr0=2",
          k_bind_mv_id, { 4, 1, 96 }, { 32, 4, 1 }, 256, 0 } }, true, true },
    { "MUL_MAT_ID over 32 tokens on a device without simdgroup matrices: per-slot path", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, F16, 128, 8, 4), ops_t3(c, F32, 128, 1, 32), ops_t2(c, I32, 2, 32)); },
      { { "kernel_mul_mv_id_f16_f32_4", "kernel_mul_mv_id_f16_f32_4_nsg=1", { { 600, 1 } }, "nei=2,32 nbi1=8 ne0x=128,8,4 ne1x=128,1,32,1 ne=8,2 nr0=2",
          k_bind_mv_id, { 4, 1, 64 }, { 32, 1, 1 }, 256, 0 } }, false, true },
    // flash attention
    { "FLASH_ATTN_EXT 19 queries of head 128 with ALiBi: vector kernel into the partial results, a barrier, the reduction", [](zarn_context * c) {
          return attn_node(c, 128, 19, 4, 1024, 2, F16, true, 0.125f, 8.0f, 0.0f); },
      { { "kernel_flash_attn_ext_vec_f16_dk128_dv128", "kernel_flash_attn_ext_vec_f16_dk128_dv128_mask=1_sink=0_bias=1_scap=0_kvpad=0_ns10=128_ns20=128_nsg=1_nwg=32",
          { { 400, 1 }, { 401, 0 }, { 402, 1 }, { 403, 0 }, { 404, 0 }, { 420, 128 }, { 421, 128 }, { 422, 1 }, { 423, 32 } },
          "ne0x=19,4,1 ne11=1024 ne_12=2,1 ns=128,128 ne3x=19,1,1 ne=4,19,1 scale=0.125 max_bias=8 m0=0.25 m1=0.5 n_head_log2=4 softcap=0",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0.s0" }, { 6, "n0#scratch" }, { 7, "n0#scratch+68576" } },
          { 19, 4, 32 }, { 32, 1, 1 }, 1024, 0 },
        { "kernel_flash_attn_ext_vec_reduce", "kernel_flash_attn_ext_vec_reduce_dv=128_nwg=32", { { 500, 128 }, { 501, 32 } }, "nrows=76",
          { { 1, "n0#scratch+68576" }, { 2, "n0" } }, { 76, 1, 1 }, { 1024, 1, 1 }, -1, 1 } }, true, true },
    { "FLASH_ATTN_EXT 20 queries over 65 masked keys: key padding and block map, one barrier, the tiled kernel", [](zarn_context * c) {
          return attn_node(c, 64, 20, 2, 65, 1, F16, true, 1.0f, 0.0f, 0.0f); },
      { { "kernel_flash_attn_ext_pad", "kernel_flash_attn_ext_pad_mask=1_ncpsg=64", { { 100, 1 }, { 125, 64 } },
          "ne11=65 ne_12=1,1 nb11=128 nb21=128 ne3x=20,1,1 nb31=130", { { 1, "n0.s1" }, { 2, "n0.s2" }, { 3, "n0.s3" }, { 4, "n0#scratch" } },
          { 64, 1, 1 }, { 32, 1, 1 }, -1, 0 },
        { "kernel_flash_attn_ext_blk", "kernel_flash_attn_ext_blk_nqptg=8_ncpsg=64", { { 224, 8 }, { 225, 64 } }, "ne01=20 ne3x=65,20,1,1 nb31=130",
          { { 1, "n0.s3" }, { 2, "n0#scratch+18944" } }, { 2, 3, 1 }, { 32, 1, 1 }, -1, 0 },
        { "kernel_flash_attn_ext_f16_dk64_dv64", "kernel_flash_attn_ext_f16_dk64_dv64_mask=1_sinks=0_bias=0_scap=0_kvpad=1_bcm=1_ns10=64_ns20=64_nsg=4",
          { { 300, 1 }, { 301, 0 }, { 302, 0 }, { 303, 0 }, { 304, 1 }, { 310, 1 }, { 320, 64 }, { 321, 64 }, { 322, 4 } },
          "ne0x=20,2,1 ne11=65 ne_12=1,1 ns=64,64 ne3x=20,1,1 ne=2,20,1 scale=1 max_bias=0 m0=1 m1=1 n_head_log2=2 softcap=0",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0.s0" }, { 6, "n0#scratch" }, { 7, "n0#scratch+18944" }, { 8, "n0" } },
          { 3, 2, 1 }, { 32, 4, 1 }, 7168, 1 } }, true, true },
    { "FLASH_ATTN_EXT 25 queries, q8_0 cache, sinks and soft-cap, whole key chunks: tiled kernel alone", [](zarn_context * c) {
          zarn_tensor * fa = attn_node(c, 96, 25, 2, 128, 1, Q8, false, 0.3f, 0.0f, 3.0f);
          zarn_flash_attn_ext_add_sinks(fa, t1(c, F32, 2));
          return fa; },
      { { "kernel_flash_attn_ext_q8_0_dk96_dv96", "kernel_flash_attn_ext_q8_0_dk96_dv96_mask=0_sinks=1_bias=0_scap=1_kvpad=0_bcm=0_ns10=3_ns20=3_nsg=4",
          { { 300, 0 }, { 301, 1 }, { 302, 0 }, { 303, 1 }, { 304, 0 }, { 310, 0 }, { 320, 3 }, { 321, 3 }, { 322, 4 } },
          "ne0x=25,2,1 ne11=128 ne_12=1,1 ns=3,3 ne3x=0,0,0 ne=2,25,1 scale=0.1 max_bias=0 m0=1 m1=1 n_head_log2=2 softcap=3",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s0" }, { 5, "n0.s4" }, { 6, "n0#scratch" }, { 7, "n0#scratch+13056" }, { 8, "n0" } },
          { 4, 2, 1 }, { 32, 4, 1 }, 13824, 0 } }, true, true },
    { "FLASH_ATTN_EXT 4 queries of head 80 (not a multiple of 32): the tiled kernel, whole key chunks need no pre-pass", [](zarn_context * c) {
          return attn_node(c, 80, 4, 2, 64, 1, F16, false, 1.0f, 0.0f, 0.0f); },
      { { "kernel_flash_attn_ext_f16_dk80_dv80", "kernel_flash_attn_ext_f16_dk80_dv80_mask=0_sinks=0_bias=0_scap=0_kvpad=0_bcm=0_ns10=80_ns20=80_nsg=4",
          { { 300, 0 }, { 304, 0 }, { 322, 4 } }, "ne0x=4,2,1 ne11=64 ne_12=1,1 ns=80,80 ne3x=0,0,0 ne=2,4,1 scale=1 max_bias=0 m0=1 m1=1 n_head_log2=2 softcap=0",
          { { 4, "n0.s0" }, { 5, "n0.s0" }, { 6, "n0#scratch" }, { 7, "n0#scratch+20480" }, { 8, "n0" } }, { 1, 2, 1 }, { 32, 4, 1 }, 9472, 0 } },
      true, true },
    { "FLASH_ATTN_EXT one query over 3000 keys: pad to 32, two simdgroups, barriers around the vector kernel", [](zarn_context * c) {
          return attn_node(c, 64, 1, 2, 3000, 2, F16, false, 1.0f, 0.0f, 0.0f); },
      { { "kernel_flash_attn_ext_pad", "kernel_flash_attn_ext_pad_mask=0_ncpsg=32", { { 100, 0 }, { 125, 32 } },
          "ne11=3000 ne_12=2,1 nb11=128 nb21=128 ne3x=0,0,0 nb31=0", { { 1, "n0.s1" }, { 2, "n0.s2" }, { 3, "n0.s0" }, { 4, "n0#scratch" } },
          { 32, 2, 1 }, { 32, 1, 1 }, -1, 0 },
        { "kernel_flash_attn_ext_vec_f16_dk64_dv64", "kernel_flash_attn_ext_vec_f16_dk64_dv64_mask=0_sink=0_bias=0_scap=0_kvpad=1_ns10=64_ns20=64_nsg=2_nwg=32",
          { { 404, 1 }, { 422, 2 } }, "ne0x=1,2,1 ne11=3000 ne_12=2,1 ns=64,64 ne3x=0,0,0 ne=2,1,1 scale=1 max_bias=0 m0=1 m1=1 n_head_log2=2 softcap=0",
          { { 6, "n0#scratch" }, { 7, "n0#scratch+32768" } }, { 1, 2, 32 }, { 32, 2, 1 }, 2048, 1 },
        { "kernel_flash_attn_ext_vec_reduce", "kernel_flash_attn_ext_vec_reduce_dv=64_nwg=32", { { 500, 64 } }, "nrows=2",
          { { 1, "n0#scratch+32768" }, { 2, "n0" } }, { 2, 1, 1 }, { 1024, 1, 1 }, -1, 1 } }, true, true },
    // sorting and selection
    { "ARGSORT of rows of 1000: one block of 1024 threads straight into the destination", [](zarn_context * c) {
          return zarn_argsort(c, ops_t2(c, F32, 1000, 3), ZARN_SORT_ORDER_ASC); },
      { { "kernel_argsort_f32_i32_asc", "kernel_argsort_f32_i32_asc", {}, "ne00=1000 ne01=3 ne0=1000 ne1=3 top_k=1024", k_bind_1,
          { 3, 1, 1 }, { 1024, 1, 1 }, 4096, 0 } }, true, true },
    { "ARGSORT descending of a row of 5000: five blocks into the scratch, three merges alternating, the last into the destination",
      [](zarn_context * c) { return zarn_argsort(c, ops_t2(c, F32, 5000, 1), ZARN_SORT_ORDER_DESC); },
      { { "kernel_argsort_f32_i32_desc", "kernel_argsort_f32_i32_desc", {}, "ne00=5000 ne01=1 ne0=5000 ne1=1 top_k=1024",
          { { 1, "n0.s0" }, { 2, "n0#scratch" } }, { 5, 1, 1 }, { 1024, 1, 1 }, 4096, 0 },
        { "kernel_argsort_merge_f32_i32_desc", "kernel_argsort_merge_f32_i32_desc", {}, "ne00=5000 ne01=1 ne0=5000 ne1=1 top_k=5000 len=1024",
          { { 1, "n0.s0" }, { 2, "n0#scratch" }, { 3, "n0" } }, { 3, 1, 1 }, { 512, 1, 1 }, -1, 1 },
        { "kernel_argsort_merge_f32_i32_desc", "kernel_argsort_merge_f32_i32_desc", {}, "ne00=5000 ne01=1 ne0=5000 ne1=1 top_k=5000 len=2048",
          { { 2, "n0" }, { 3, "n0#scratch" } }, { 2, 1, 1 }, { 512, 1, 1 }, -1, 1 },
        { "kernel_argsort_merge_f32_i32_desc", "kernel_argsort_merge_f32_i32_desc", {}, "ne00=5000 ne01=1 ne0=5000 ne1=1 top_k=5000 len=4096",
          { { 2, "n0#scratch" }, { 3, "n0" } }, { 1, 1, 1 }, { 512, 1, 1 }, -1, 1 } }, true, true },
    { "TOP_K 1 of rows of 3000: best of each block, three candidates, two merges, only the last cut to k", [](zarn_context * c) {
          return zarn_top_k(c, ops_t2(c, F32, 3000, 2), 1); },
      { { "kernel_argsort_f32_i32_desc", "kernel_argsort_f32_i32_desc", {}, "ne00=3000 ne01=2 ne0=3 ne1=2 top_k=1",
          { { 1, "n0.s0" }, { 2, "n0" } }, { 6, 1, 1 }, { 1024, 1, 1 }, 4096, 0 },
        { "kernel_argsort_merge_f32_i32_desc", "kernel_argsort_merge_f32_i32_desc", {}, "ne00=3000 ne01=2 ne0=3 ne1=2 top_k=3 len=1",
          { { 2, "n0" }, { 3, "n0+24000" } }, { 4, 1, 1 }, { 1, 1, 1 }, -1, 1 },
        { "kernel_argsort_merge_f32_i32_desc", "kernel_argsort_merge_f32_i32_desc", {}, "ne00=3000 ne01=2 ne0=3 ne1=2 top_k=1 len=2",
          { { 2, "n0+24000" }, { 3, "n0" } }, { 2, 1, 1 }, { 2, 1, 1 }, -1, 1 } }, true, true },
    // convolution, pooling and resampling
    { "IM2COL 2-D with a 3x3 kernel: one thread per tap, batch items spread over the first axis", [](zarn_context * c) {
          return zarn_im2col(c, t4(c, F16, 3, 3, 2, 4), t4(c, F32, 10, 8, 2, 5), 1, 1, 1, 1, 1, 1, true, F16); },
      { { "kernel_im2col_f16", "kernel_im2col_f16", {}, "ofs=160,80 IW=10 IH=8 CHW=18 s=1,1 p=1,1 d=1,1 N=5 K=3,3,9",
          { { 1, "n0.s1" }, { 2, "n0" } }, { 2, 8, 10 }, { 5, 3, 3 }, -1, 0 } }, true, true },
    { "IM2COL with a 33x33 kernel (1089 taps): the extended kernel and launch", [](zarn_context * c) {
          return zarn_im2col(c, t4(c, F32, 33, 33, 1, 1), t4(c, F32, 40, 40, 1, 2), 1, 1, 0, 0, 1, 1, true, F32); },
      { { "kernel_im2col_ext_f32", "kernel_im2col_ext_f32", {}, "ofs=1600,1600 IW=40 IH=40 CHW=1089 s=1,1 p=0,0 d=1,1 N=2 K=33,33,1089",
          { { 1, "n0.s1" }, { 2, "n0" } }, { 1089, 8, 8 }, { 2, 1, 1 }, -1, 0 } }, true, true },
    { "IM2COL 1-D: the input's second axis is the channels, the third the batch", [](zarn_context * c) {
          return zarn_im2col(c, ops_t3(c, F32, 3, 4, 6), ops_t3(c, F32, 20, 4, 2), 2, 0, 1, 0, 1, 0, false, F32); },
      { { "kernel_im2col_f32", "kernel_im2col_f32", {}, "ofs=80,20 IW=20 IH=1 CHW=12 s=2,0 p=1,0 d=1,0 N=2 K=1,3,3",
          { { 1, "n0.s1" }, { 2, "n0" } }, { 4, 1, 10 }, { 2, 1, 3 }, -1, 0 } }, true, true },
    { "CONV_2D f16 weights with padding: 256 threads striding over the outputs", [](zarn_context * c) {
          return zarn_conv_2d_direct(c, t4(c, F16, 3, 3, 4, 8), t4(c, F32, 16, 12, 4, 2), 1, 1, 1, 1, 1, 1); },
      { { "kernel_conv_2d_f16_f32", "kernel_conv_2d_f16_f32", {}, "nb00=2 nb10=4 nb0=4 I=16,12 K=3,3 IC=4 OC=8 O=16,12 N=2 s=1,1 p=1,1 d=1,1",
          k_bind_2, { 12, 1, 1 }, { 256, 1, 1 }, -1, 0 } }, true, true },
    { "CONV_2D_DW on a plain input: threads along the output row, channels and batch on z", [](zarn_context * c) {
          return zarn_conv_2d_dw_direct(c, t4(c, F32, 3, 3, 1, 6), t4(c, F32, 9, 7, 6, 2), 1, 1, 1, 1, 1, 1); },
      { { "kernel_conv_2d_dw_f32_f32", "kernel_conv_2d_dw_f32_f32", {}, "nb0x=4,12,36 nb10=4 I=9,7 K=3,3 C=6 O=9,7 N=2 s=1,1 p=1,1 d=1,1",
          k_bind_2, { 1, 7, 12 }, { 256, 1, 1 }, -1, 0 } }, true, true },
    { "CONV_2D_DW on a channels-innermost input: the tiled kernel, threads along the channels", [](zarn_context * c) {
          zarn_tensor * x = zarn_permute(c, t4(c, F32, 6, 9, 7, 2), 2, 0, 1, 3);
          return zarn_conv_2d_dw_direct(c, t4(c, F16, 3, 3, 1, 6), x, 2, 2, 1, 1, 1, 1); },
      { { "kernel_conv_2d_dw_tiled_f16_f32", "kernel_conv_2d_dw_tiled_f16_f32", {}, "nb0x=2,6,18 nb10=24 I=9,7 K=3,3 C=6 O=5,4 N=2 s=2,2 p=1,1 d=1,1",
          { { 1, "n1.s0" }, { 2, "n1.s1" }, { 3, "n1" } }, { 1, 4, 10 }, { 256, 1, 1 }, -1, 0 } }, true, true },
    { "CONV_3D: 32 output positions per threadgroup, output channels and batch on y and z", [](zarn_context * c) {
          return zarn_conv_3d_direct(c, t4(c, F32, 3, 3, 3, 8), t4(c, F32, 6, 6, 5, 2), 1, 1, 1, 0, 0, 0, 1, 1, 1, 2, 1, 4); },
      { { "kernel_conv_3d_f32_f32", "kernel_conv_3d_f32_f32", {}, "I=6,6,5 O=4,4,3 K=3,3,3 s=1,1,1 p=0,0,0 d=1,1,1 IC=2 N=1 OC=4",
          k_bind_2, { 2, 4, 1 }, { 32, 1, 1 }, -1, 0 } }, true, true },
    { "CONV_TRANSPOSE_1D stride 2: one thread per output", [](zarn_context * c) {
          return zarn_conv_transpose_1d(c, ops_t3(c, F32, 3, 5, 4), ops_t2(c, F32, 7, 4), 2, 0, 1); },
      { { "kernel_conv_transpose_1d_f32_f32", "kernel_conv_transpose_1d_f32_f32", {}, "IC=4 IL=7 K=3 s0=2 nb1=60", k_bind_2,
          { 15, 5, 1 }, { 1, 1, 1 }, -1, 0 } }, true, true },
    { "COL2IM_1D with padding: 256 threads over channels x frames", [](zarn_context * c) { return zarn_col2im_1d(c, ops_t2(c, F32, 12, 6), 2, 4, 1); },
      { { "kernel_col2im_1d_f32", "kernel_col2im_1d_f32", {}, "T_in=6 T_out=11 OC=4 K=3 K_OC=12 s0=2 p0=1", k_bind_1, { 1, 1, 1 }, { 256, 1, 1 }, -1, 0 } },
      true, true },
    { "CONV_TRANSPOSE_2D: one thread per tap, partial sums in threadgroup memory", [](zarn_context * c) {
          return zarn_conv_transpose_2d_p0(c, t4(c, F16, 3, 2, 5, 4), ops_t3(c, F32, 6, 7, 4), 2); },
      { { "kernel_conv_transpose_2d_f16_f32", "kernel_conv_transpose_2d_f16_f32", {}, "IC=4 IH=7 IW=6 K=2,3 OC=5 s0=2 nb1=52", k_bind_2,
          { 13, 14, 5 }, { 3, 2, 1 }, 32, 0 } }, true, true },
    { "POOL_1D average: one thread per output", [](zarn_context * c) { return zarn_pool_1d(c, ops_t2(c, F32, 10, 3), ZARN_OP_POOL_AVG, 3, 2, 1); },
      { { "kernel_pool_1d_avg_f32", "kernel_pool_1d_avg_f32", {}, "k0=3 s0=2 p0=1 IW=10 OW=5 np=15", k_bind_1, { 1, 1, 1 }, { 15, 1, 1 }, -1, 0 } },
      true, true },
    { "POOL_2D max with padding", [](zarn_context * c) { return zarn_pool_2d(c, ops_t3(c, F32, 8, 6, 2), ZARN_OP_POOL_MAX, 3, 3, 2, 2, 1.0f, 1.0f); },
      { { "kernel_pool_2d_max_f32", "kernel_pool_2d_max_f32", {}, "k=3,3 s=2,2 p=1,1 I=6,8 O=3,4 np=24", k_bind_1, { 1, 1, 1 }, { 24, 1, 1 }, -1, 0 } },
      true, true },
    { "UPSCALE bilinear with align-corners from 2 to 4: factor 3, no pixel offset", [](zarn_context * c) {
          return zarn_interpolate(c, ops_t2(c, F32, 2, 2), 4, 4, 1, 1, ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ALIGN_CORNERS); },
      { { "kernel_upscale_bilinear_f32", "kernel_upscale_bilinear_f32_aa=0", { { 1500, 0 } }, "ne0x=2,2,1 ne=4,4,1 sf=3,3,1,1 poffs=0", k_bind_1,
          { 4, 1, 1 }, { 4, 1, 1 }, -1, 0 } }, true, true },
    { "UPSCALE bilinear with antialias, halving: the antialias constant and half-pixel offset", [](zarn_context * c) {
          return zarn_interpolate(c, ops_t2(c, F32, 8, 6), 4, 3, 1, 1, ZARN_SCALE_MODE_BILINEAR | ZARN_SCALE_FLAG_ANTIALIAS); },
      { { "kernel_upscale_bilinear_f32", "kernel_upscale_bilinear_f32_aa=1", { { 1500, 1 } }, "ne0x=8,6,1 ne=4,3,1 sf=0.5,0.5,1,1 poffs=0.5", k_bind_1,
          { 3, 1, 1 }, { 4, 1, 1 }, -1, 0 } }, true, true },
    { "UPSCALE nearest over three dimensions", [](zarn_context * c) {
          return zarn_upscale_ext(c, ops_t3(c, F32, 3, 2, 2), 6, 4, 4, 1, ZARN_SCALE_MODE_NEAREST); },
      { { "kernel_upscale_nearest_f32", "kernel_upscale_nearest_f32_aa=0", { { 1500, 0 } }, "ne0x=3,2,2 ne=6,4,4 sf=2,2,2,1 poffs=0.5", k_bind_1,
          { 4, 4, 1 }, { 6, 1, 1 }, -1, 0 } }, true, true },
    { "TIMESTEP_EMBEDDING of dim 7: one threadgroup per step, half the dimension in threads", [](zarn_context * c) {
          return zarn_timestep_embedding(c, t1(c, F32, 5), 7, 10000); },
      { { "kernel_timestep_embedding_f32", "kernel_timestep_embedding_f32", {}, "nb1=28 dim=7 max_period=10000", k_bind_1,
          { 5, 1, 1 }, { 3, 1, 1 }, -1, 0 } }, true, true },
    // recurrent and sequence-mixing operators
    { "SSM_CONV of one token: the plain 4-wide kernel, one thread per output", [](zarn_context * c) {
          return zarn_ssm_conv(c, ops_t3(c, F32, 4, 8, 2), ops_t2(c, F32, 4, 8)); },
      { { "kernel_ssm_conv_f32_f32_4", "kernel_ssm_conv_f32_f32_4", {}, "ne0x=4,8,2 ne1x=4,8 ne=8,1,2 nb01=16", k_bind_2, { 8, 1, 2 }, { 1, 1, 1 }, -1, 0 } },
      true, true },
    { "SSM_CONV of three tokens: batches of 2, two threadgroups along y", [](zarn_context * c) {
          return zarn_ssm_conv(c, ops_t3(c, F32, 6, 8, 1), ops_t2(c, F32, 4, 8)); },
      { { "kernel_ssm_conv_f32_f32_batched_4", "kernel_ssm_conv_f32_f32_batched_4_ssm_conv_bs=2", { { 900, 2 } }, "ne0x=6,8,1 ne1x=4,8 ne=8,3,1 nb01=24",
          k_bind_2, { 8, 2, 1 }, { 2, 1, 1 }, -1, 0 } }, true, true },
    { "SSM_CONV of six tokens with a width of 3: a batch of 8 (none of 4), scalar kernel", [](zarn_context * c) {
          return zarn_ssm_conv(c, ops_t3(c, F32, 8, 5, 1), ops_t2(c, F32, 3, 5)); },
      { { "kernel_ssm_conv_f32_f32_batched", "kernel_ssm_conv_f32_f32_batched_ssm_conv_bs=8", { { 900, 8 } }, "ne0x=8,5,1 ne1x=3,5 ne=5,6,1 nb01=32",
          k_bind_2, { 5, 1, 1 }, { 8, 1, 1 }, -1, 0 } }, true, true },
    { "SSM_SCAN with d_state 16: one simdgroup of 16 threads, final states after the outputs", [](zarn_context * c) {
          return zarn_ssm_scan(c, t4(c, F32, 16, 4, 2, 1), t4(c, F32, 4, 2, 3, 1), ops_t3(c, F32, 2, 3, 1), ops_t2(c, F32, 1, 2), t4(c, F32, 16, 1, 3, 1),
                               t4(c, F32, 16, 1, 3, 1), t1(c, I32, 1)); },
      { { "kernel_ssm_scan_f32", "kernel_ssm_scan_f32_nsg=1", {}, "d_state=16 d_inner=4 n_head=2 n_group=1 tokens=3 n_seqs=1 s_off=96 ns=8,2,16,16 ne30=1",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0.s4" }, { 6, "n0.s5" }, { 7, "n0.s6" }, { 8, "n0" } },
          { 4, 2, 1 }, { 16, 1, 1 }, 136, 0 } }, true, true },
    { "SSM_SCAN with d_state 128: four simdgroups and 544 bytes of threadgroup memory", [](zarn_context * c) {
          return zarn_ssm_scan(c, t4(c, F32, 128, 2, 1, 1), t4(c, F32, 2, 1, 1, 1), ops_t3(c, F32, 1, 1, 1), ops_t2(c, F32, 128, 1), t4(c, F32, 128, 1, 1, 1),
                               t4(c, F32, 128, 1, 1, 1), t1(c, I32, 1)); },
      { { "kernel_ssm_scan_f32", "kernel_ssm_scan_f32_nsg=4", {}, "d_state=128 d_inner=2 n_head=1 n_group=1 tokens=1 n_seqs=1 s_off=8 ns=2,1,128,128 ne30=128",
          { { 8, "n0" } }, { 2, 1, 1 }, { 128, 1, 1 }, 544, 0 } }, true, true },
    { "RWKV_WKV6: tensors from binding 0, then the four sizes; one threadgroup of 64 per sequence and head", [](zarn_context * c) {
          return zarn_rwkv_wkv6(c, ops_t3(c, F32, 64, 2, 3), ops_t3(c, F32, 64, 2, 3), ops_t3(c, F32, 64, 2, 3), ops_t2(c, F32, 64, 2), ops_t3(c, F32, 64, 2, 3),
                                ops_t2(c, F32, 64 * 64 * 2, 1)); },
      { { "kernel_rwkv_wkv6_f32", "kernel_rwkv_wkv6_f32", {}, "7:8=1 8:8=3 9:8=128 10:8=2 ",
          { { 0, "n0.s0" }, { 1, "n0.s1" }, { 2, "n0.s2" }, { 3, "n0.s3" }, { 4, "n0.s4" }, { 5, "n0.s5" }, { 6, "n0" } },
          { 2, 1, 1 }, { 64, 1, 1 }, -1, 0 } }, true, true },
    { "RWKV_WKV7: seven tensors, sizes from binding 8", [](zarn_context * c) {
          zarn_tensor * x[6];
          for (auto & t : x) {
              t = ops_t3(c, F32, 64, 1, 2);
          }
          return zarn_rwkv_wkv7(c, x[0], x[1], x[2], x[3], x[4], x[5], ops_t2(c, F32, 64 * 64, 2)); },
      { { "kernel_rwkv_wkv7_f32", "kernel_rwkv_wkv7_f32", {}, "8:8=2 9:8=2 10:8=64 11:8=1 ", { { 6, "n0.s6" }, { 7, "n0" } },
          { 2, 1, 1 }, { 64, 1, 1 }, -1, 0 } }, true, true },
    { "GATED_DELTA_NET with rows of 64 and three snapshots: two simdgroups, a grid 32 wide", [](zarn_context * c) {
          return zarn_gated_delta_net(c, t4(c, F32, 64, 2, 5, 1), t4(c, F32, 64, 2, 5, 1), t4(c, F32, 64, 2, 5, 1), t4(c, F32, 1, 2, 5, 1),
                                      t4(c, F32, 1, 2, 5, 1), t4(c, F32, 64, 64, 2, 1), 3); },
      { { "kernel_gated_delta_net_f32_2", "kernel_gated_delta_net_f32_2_ne20=64_ne30=1_K=3", { { 1600, 64 }, { 1601, 1 }, { 1602, 3 } },
          "ne0x=64,2,5,1 ne2x=64,2,5,1 ns=128,128,128 ne=128,197",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0.s4" }, { 6, "n0.s5" }, { 7, "n0" } },
          { 32, 2, 1 }, { 32, 2, 1 }, -1, 0 } }, true, true },
    { "SOLVE_TRI with 10 right-hand sides: two threadgroups along x", [](zarn_context * c) {
          return zarn_solve_tri(c, ops_t3(c, F32, 12, 12, 2), ops_t3(c, F32, 10, 12, 2), true, true, false); },
      { { "kernel_solve_tri_f32", "kernel_solve_tri_f32_nsg=8_n=12_k=10", { { 1000, 8 }, { 1001, 12 }, { 1002, 10 } }, "ne0x=12,12,2 ne1x=10,12 ne=10,12",
          k_bind_2, { 2, 2, 1 }, { 32, 8, 1 }, 1024, 0 } }, true, true },
    { "LIGHTNING_INDEXER over 100 f16 keys: 64 keys by 8 batch rows per threadgroup", [](zarn_context * c) {
          return zarn_lightning_indexer(c, t4(c, F32, 128, 64, 3, 1), t4(c, F16, 128, 1, 100, 1), t4(c, F32, 64, 3, 1, 1), t4(c, F16, 100, 3, 1, 1)); },
      { { "kernel_lightning_indexer_f16", "kernel_lightning_indexer_f16", {}, "n_kv=100 n_batch=3 mask_ne3=1 nb1=400 nbq1=512 nbk2=256 nbw1=256 nbm1=200",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0" } }, { 2, 1, 1 }, { 32, 8, 1 }, -1, 0 } }, true, true },
    { "DSV4_HC_COMB over 5 tokens: one simdgroup per token, four per threadgroup", [](zarn_context * c) {
          return zarn_dsv4_hc_comb(c, ops_t2(c, F32, 24, 5), t1(c, F32, 3), t1(c, F32, 24), 2, 1e-6f); },
      { { "kernel_dsv4_hc_comb_f32", "kernel_dsv4_hc_comb_f32", {}, "n_tokens=5 n_iter=2 nb_m1=96 nb_d2=64 eps=1e-06",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0" } }, { 2, 1, 1 }, { 32, 4, 1 }, -1, 0 } }, true, true },
    { "DSV4_HC_PRE with rows of 100: four simdgroups of 32 elements", [](zarn_context * c) {
          return zarn_dsv4_hc_pre(c, ops_t3(c, F32, 100, 4, 3), ops_t2(c, F32, 4, 3)); },
      { { "kernel_dsv4_hc_pre_f32", "kernel_dsv4_hc_pre_f32", {}, "n_embd=100 n_tokens=3 nb_x1=400 nb_w1=16 nb_d1=400", k_bind_2,
          { 1, 3, 1 }, { 32, 4, 1 }, -1, 0 } }, true, true },
    { "DSV4_HC_POST with rows of 300: ten groups of 32 over three threadgroups", [](zarn_context * c) {
          return zarn_dsv4_hc_post(c, ops_t2(c, F32, 300, 2), ops_t3(c, F32, 300, 4, 2), ops_t2(c, F32, 4, 2), ops_t3(c, F32, 4, 4, 2)); },
      { { "kernel_dsv4_hc_post_f32", "kernel_dsv4_hc_post_f32", {}, "n_embd=300 n_tokens=2 nb_r2=4800 nb_c2=64 nb_d2=4800",
          { { 1, "n0.s0" }, { 2, "n0.s1" }, { 3, "n0.s2" }, { 4, "n0.s3" }, { 5, "n0" } }, { 3, 2, 1 }, { 32, 4, 1 }, -1, 0 } }, true, true },
    // optimizer steps
    // (the parameter itself is graph node 0)
    { "OPT_STEP_ADAMW: five sources bound, threadgroups of one row, every element counted", [](zarn_context * c) {
          zarn_tensor * a = ops_t2(c, F32, 100, 30);
          zarn_set_param(a);
          return zarn_opt_step_adamw(c, a, ops_t2(c, F32, 100, 30), ops_t2(c, F32, 100, 30), ops_t2(c, F32, 100, 30), t1(c, F32, 7)); },
      { { "kernel_opt_step_adamw_f32", "kernel_opt_step_adamw_f32", {}, "np=3000",
          { { 1, "n1.s0" }, { 2, "n1.s1" }, { 3, "n1.s2" }, { 4, "n1.s3" }, { 5, "n1.s4" } }, { 30, 1, 1 }, { 100, 1, 1 }, -1, 0 } }, true, true },
    { "OPT_STEP_SGD over 2000 parameters: threadgroups capped by the pipeline", [](zarn_context * c) {
          zarn_tensor * a = t1(c, F32, 2000);
          zarn_set_param(a);
          return zarn_opt_step_sgd(c, a, t1(c, F32, 2000), t1(c, F32, 2)); },
      { { "kernel_opt_step_sgd_f32", "kernel_opt_step_sgd_f32", {}, "np=2000", { { 1, "n1.s0" }, { 2, "n1.s1" }, { 3, "n1.s2" } },
          { 2, 1, 1 }, { 1024, 1, 1 }, -1, 0 } }, true, true },
    { "MUL_MAT nine columns on a device without simdgroup matrices: matrix-vector per column",
      [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F32, 64, 6), ops_t2(c, F32, 64, 9)); },
      { { "kernel_mul_mv_f32_f32_4", "kernel_mul_mv_f32_f32_4_nsg=1_ne12=1_r2=1_r3=1", { { 600, 1 } },
          "ne00=64 ne01=6 ne11=9 ne12=1 ne0=6 ne1=9 nr0=2 r2=1 r3=1", k_bind_2, { 3, 9, 1 }, { 32, 1, 1 }, 256, 0 } }, false },
};

// The (buffer, offset) a binding name stands for.
zarn_mtl_binding resolve(zarn_cgraph * gf, const std::string & name) {
    size_t pos = 1;
    const int node = std::stoi(name.substr(1), &pos);
    pos += 1;
    const zarn_tensor * t = gf->nodes[node];
    bool at_zero = false;
    if (name.size() > pos + 1 && name[pos] == '.' && name[pos + 1] == 's') {
        t = t->src[name[pos + 2] - '0'];
        at_zero = name.find("@0") != std::string::npos;
    }
    const zarn_metal_buffer_id id = zarn_metal_get_buffer_id(t);
    // "#scratch": the region right behind the tensor's own bytes; "+k": k bytes into the tensor
    // "#scratch+k": k bytes further on (a later region)
    size_t extra = name.find("#scratch") != std::string::npos ? zarn_nbytes(t) : 0;
    if (name.find('+') != std::string::npos) {
        extra += (size_t) std::stoul(name.substr(name.find('+') + 1));
    }
    return { id.metal, at_zero ? 0 : id.offs + extra };
}

TEST(metal_encoders, each_encoder_records_its_dispatch) {
    for (const encoder_case & c : k_encoder_cases) {
        SCOPED_TRACE(c.why);
        zarn_mtl_device_desc desc;
        if (!c.simdgroup_mm) {
            desc.families = { ZARN_MTL_FAMILY_METAL3 };
        }
        metal_install(&desc);
        zarn_metal_exec_set_table_only(c.table_only);
        metal_backend_ptr metal(zarn_backend_metal_init());
        ASSERT_NE(metal, nullptr);
        zarn_mtl_device * dev = metal_device_of(metal.get())->mtl_device;

        zarn_context * ctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
        zarn_tensor * out = c.build(ctx);
        zarn_cgraph * gf = zarn_new_graph(ctx);
        zarn_build_forward_expand(gf, out);
        zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, metal.get());
        ASSERT_NE(buf, nullptr);
        zarn_backend_buffer_clear(buf, 0);
        zarn_mtl_device_take_log(dev);
        ASSERT_EQ(zarn_backend_graph_compute(metal.get(), gf), ZARN_STATUS_SUCCESS);
        zarn_backend_synchronize(metal.get());
        const std::vector<zarn_mtl_dispatch> log = zarn_mtl_device_take_log(dev);

        ASSERT_EQ(log.size(), c.want.size());
        for (size_t i = 0; i < log.size(); i++) {
            SCOPED_TRACE(testing::Message() << "dispatch " << i);
            const zarn_mtl_dispatch & d = log[i];
            const want_dispatch & w = c.want[i];
            EXPECT_EQ(d.pipeline, w.kernel);
            for (const auto & kv : w.constants) {
                auto it = d.constants.find(kv.first);
                ASSERT_TRUE(it != d.constants.end()) << "constant " << kv.first;
                EXPECT_EQ(it->second, kv.second) << "constant " << kv.first;
            }
            EXPECT_EQ(describe(d), w.record);
            for (const auto & b : w.bindings) {
                auto it = d.buffers.find(b.first);
                ASSERT_TRUE(it != d.buffers.end()) << "binding " << b.first;
                const zarn_mtl_binding want = resolve(gf, b.second);
                EXPECT_EQ(it->second.buffer, want.buffer) << "binding " << b.first << " = " << b.second;
                EXPECT_EQ(it->second.offset, want.offset) << "binding " << b.first << " = " << b.second;
            }
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(d.grid[k], w.grid[k]) << "grid " << k;
                EXPECT_EQ(d.tpg[k], w.tpg[k]) << "threads " << k;
            }
            auto tg = d.tg_mem.find(0);
            EXPECT_EQ(tg == d.tg_mem.end() ? -1 : (int64_t) tg->second, w.tg_mem);
            EXPECT_EQ(d.n_barriers_before, w.n_barriers);
            if (starts(d.pipeline, "kernel_bin_fuse_")) {
                const auto r = rec<zarn_metal_kargs_bin>(d);
                for (size_t j = 0; j < 8; j++) {
                    const uint64_t want_o1 = j < w.o1.size() ? resolve(gf, w.o1[j]).offset : 0;
                    EXPECT_EQ(r.o1[j], want_o1) << "o1[" << j << "]";
                }
            }
        }
        // the pipeline was cached under its key
        zarn_metal_library * lib = metal_device_of(metal.get())->library;
        for (const want_dispatch & w : c.want) {
            EXPECT_NE(zarn_metal_library_get_pipeline(lib, w.key).pipeline, nullptr) << "key " << w.key;
        }
        zarn_backend_buffer_free(buf);
        zarn_free(ctx);
        zarn_metal_exec_set_table_only(false);
    }
    metal_install(nullptr);
}

struct scratch_case {
    const char *                                 why;
    std::function<zarn_tensor *(zarn_context *)> build;
    size_t                                       extra; // allocation size minus the result's own bytes
};

const scratch_case k_scratch_cases[] = {
    { "MUL_MAT_ID: tokens per expert (4 x 4) and routed ids (4 x 31 x 4)", [](zarn_context * c) {
          return zarn_mul_mat_id(c, ops_t3(c, Q4, 64, 16, 4), ops_t3(c, F32, 64, 2, 31), ops_t2(c, I32, 2, 31)); }, 16 + 496 },
    { "FLASH_ATTN_EXT vector-kernel shape with a mask: padding, block map of 1 x 32 blocks, partial results", [](zarn_context * c) {
          return attn_node(c, 128, 19, 4, 1024, 2, F16, true, 1.0f, 0.0f, 0.0f); }, 67968 + 608 + 1264640 },
    { "FLASH_ATTN_EXT tiled with a mask: block map of 8 x 64 blocks rounded to 32 bytes", [](zarn_context * c) {
          return attn_node(c, 64, 20, 2, 65, 1, F16, true, 1.0f, 0.0f, 0.0f); }, 18944 + 32 + 337920 },
    { "FLASH_ATTN_EXT without a mask: no block map, partial results still reserved", [](zarn_context * c) {
          return attn_node(c, 96, 25, 2, 128, 1, Q8, false, 1.0f, 0.0f, 0.0f); }, 13056 + 0 + 627200 },
    { "ARGSORT: room for a second copy of the indices", [](zarn_context * c) { return zarn_argsort(c, ops_t2(c, F32, 1000, 3), ZARN_SORT_ORDER_ASC); }, 12000 },
    { "TOP_K: 8 bytes per source element in place of its own size", [](zarn_context * c) { return zarn_top_k(c, ops_t2(c, F32, 3000, 2), 1); }, 48000 - 8 },
    { "MUL_MAT: nothing behind the result", [](zarn_context * c) { return zarn_mul_mat(c, ops_t2(c, F32, 64, 6), ops_t2(c, F32, 64, 9)); }, 0 },
};

TEST(metal_encoders, scratch_regions_are_reserved_behind_the_result) {
    metal_backend_ptr metal = metal_backend();
    ASSERT_NE(metal, nullptr);
    zarn_backend_buffer_type_t buft = zarn_backend_get_default_buffer_type(metal.get());
    for (const scratch_case & c : k_scratch_cases) {
        SCOPED_TRACE(c.why);
        zarn_context * ctx = zarn_init({ 16 * zarn_tensor_overhead(), nullptr, true });
        const zarn_tensor * t = c.build(ctx);
        EXPECT_EQ(zarn_backend_buft_get_alloc_size(buft, t) - zarn_nbytes(t), c.extra);
        zarn_free(ctx);
    }
    metal.reset();
    metal_install(nullptr);
}

} // namespace
