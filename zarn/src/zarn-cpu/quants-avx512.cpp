// AVX-512 (F/BW/DQ/VL/VNNI) forms of the dot-product kernels. Kernels without a body of their own here
// run their AVX2 form, which this processor also has.
#define ZARN_FILE "zarn/src/zarn-cpu/quants-avx512"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/quants-x86.h"

#include "zarn-common.h"

#include <immintrin.h>

using namespace zarn_x86;

#define ZARN_FORWARD_DOT(name) \
    void name##_avx512(ZARN_VEC_DOT_ARGS) { name##_avx2(n, s, bs, vx, bx, vy, by, nrc); }
#define ZARN_FORWARD_ROW(name) \
    void name##_avx512(const float * x, void * y, int64_t k) { name##_avx2(x, y, k); }

ZARN_FORWARD_ROW(quantize_row_q8_0)
ZARN_FORWARD_ROW(quantize_row_q8_1)
ZARN_FORWARD_ROW(quantize_row_q8_K)

ZARN_FORWARD_DOT(zarn_vec_dot_q4_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q4_1_q8_1)
ZARN_FORWARD_DOT(zarn_vec_dot_q5_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q5_1_q8_1)
ZARN_FORWARD_DOT(zarn_vec_dot_q8_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q2_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_q3_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_q4_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_q5_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_q6_K_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_iq4_nl_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_iq4_xs_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_mxfp4_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_nvfp4_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q1_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_q2_0_q8_0)
ZARN_FORWARD_DOT(zarn_vec_dot_tq1_0_q8_K)
ZARN_FORWARD_DOT(zarn_vec_dot_tq2_0_q8_K)
