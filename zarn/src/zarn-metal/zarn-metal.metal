// Kernel source of the Metal backend, compiled at start-up from the copy stored in the program.
// Macros set by the library: ZARN_METAL_HAS_BF16, ZARN_METAL_HAS_TENSOR, ZARN_METAL_EMBED_LIBRARY.
#include <metal_stdlib>

using namespace metal;

#define N_SIMDWIDTH 32
#define QK_K 256

// Function-constant bases: every kernel family owns 100 indices.
#define FC_FLASH_ATTN_EXT_PAD        100
#define FC_FLASH_ATTN_EXT_BLK        200
#define FC_FLASH_ATTN_EXT            300
#define FC_FLASH_ATTN_EXT_VEC        400
#define FC_FLASH_ATTN_EXT_VEC_REDUCE 500
#define FC_MUL_MV                    600
#define FC_MUL_MM                    700
#define FC_ROPE                      800
#define FC_SSM_CONV                  900
#define FC_SOLVE_TRI                 1000
#define FC_COUNT_EQUAL               1100
#define FC_UNARY                     1200
#define FC_BIN                       1300
#define FC_SUM_ROWS                  1400
#define FC_UPSCALE                   1500
#define FC_GATED_DELTA_NET           1600

constant short FC_mul_mv_nsg   [[function_constant(FC_MUL_MV + 0)]];
constant short FC_mul_mv_nxpsg [[function_constant(FC_MUL_MV + 1)]];
constant short FC_mul_mv_ne12  [[function_constant(FC_MUL_MV + 2)]];
constant short FC_mul_mv_r2    [[function_constant(FC_MUL_MV + 3)]];
constant short FC_mul_mv_r3    [[function_constant(FC_MUL_MV + 4)]];

constant bool  FC_mul_mm_bc_inp [[function_constant(FC_MUL_MM + 0)]];
constant bool  FC_mul_mm_bc_out [[function_constant(FC_MUL_MM + 1)]];
constant short FC_mul_mm_ne12   [[function_constant(FC_MUL_MM + 2)]];
constant short FC_mul_mm_ne13   [[function_constant(FC_MUL_MM + 3)]];
constant short FC_mul_mm_r2     [[function_constant(FC_MUL_MM + 4)]];
constant short FC_mul_mm_r3     [[function_constant(FC_MUL_MM + 5)]];

constant bool FC_rope_is_imrope [[function_constant(FC_ROPE + 0)]];
constant bool FC_rope_is_back   [[function_constant(FC_ROPE + 1)]];

constant short FC_unary_op  [[function_constant(FC_UNARY + 0)]];
constant bool  FC_unary_cnt [[function_constant(FC_UNARY + 1)]];

constant short FC_bin_op [[function_constant(FC_BIN + 0)]];
constant short FC_bin_f  [[function_constant(FC_BIN + 1)]];
constant bool  FC_bin_rb [[function_constant(FC_BIN + 2)]];
constant bool  FC_bin_cb [[function_constant(FC_BIN + 3)]];

// Rows per simdgroup and simdgroups per threadgroup of the matrix-vector kernels.
#define N_R0_Q1_0 8
#define N_SG_Q1_0 2
#define N_R0_Q2_0 8
#define N_SG_Q2_0 2
#define N_R0_Q4_0 4
#define N_SG_Q4_0 2
#define N_R0_Q4_1 4
#define N_SG_Q4_1 2
#define N_R0_Q5_0 4
#define N_SG_Q5_0 2
#define N_R0_Q5_1 4
#define N_SG_Q5_1 2
#define N_R0_Q8_0 2
#define N_SG_Q8_0 4
#define N_R0_MXFP4 2
#define N_SG_MXFP4 2
#define N_R0_Q2_K 4
#define N_SG_Q2_K 2
#define N_R0_Q3_K 2
#define N_SG_Q3_K 2
#define N_R0_Q4_K 2
#define N_SG_Q4_K 2
#define N_R0_Q5_K 1
#define N_SG_Q5_K 2
#define N_R0_Q6_K 2
#define N_SG_Q6_K 2
#define N_R0_IQ1_S 4
#define N_SG_IQ1_S 2
#define N_R0_IQ1_M 4
#define N_SG_IQ1_M 2
#define N_R0_IQ2_XXS 4
#define N_SG_IQ2_XXS 2
#define N_R0_IQ2_XS 4
#define N_SG_IQ2_XS 2
#define N_R0_IQ2_S 4
#define N_SG_IQ2_S 2
#define N_R0_IQ3_XXS 4
#define N_SG_IQ3_XXS 2
#define N_R0_IQ3_S 4
#define N_SG_IQ3_S 2
#define N_R0_IQ4_NL 2
#define N_SG_IQ4_NL 2
#define N_R0_IQ4_XS 2
#define N_SG_IQ4_XS 2

typedef half zarn_half;
typedef float f32_t;
typedef half f16_t;
typedef int i32_t;
typedef short i16_t;
typedef char i8_t;
typedef long i64_t;

// Block layouts of the quantized formats used by the kernels below.
#define QK4_0 32
typedef struct { zarn_half d; uint8_t qs[QK4_0 / 2]; } block_q4_0;
#define QK8_0 32
typedef struct { zarn_half d; int8_t qs[QK8_0]; } block_q8_0;

// Argument records (the host declares the same layouts).
typedef struct {
    int64_t nk0, ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int64_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
} zarn_metal_kargs_cpy;

typedef struct {
    int32_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    float slope, scale, bias, val, min, max;
} zarn_metal_kargs_unary;

typedef struct {
    int32_t ne00, ne01, ne02, ne03;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t ne10, ne11, ne12, ne13;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t ne0, ne1, ne2, ne3;
    uint64_t nb0, nb1, nb2, nb3;
    uint64_t offs;
    uint64_t o1[8];
} zarn_metal_kargs_bin;

typedef struct {
    int32_t ne00, ne00_t;
    uint64_t nb1, nb2, nb3;
    float eps;
    int32_t nef1[3], nef2[3], nef3[3];
    uint64_t nbf1[3], nbf2[3], nbf3[3];
} zarn_metal_kargs_norm;

typedef struct {
    int32_t ne00, ne01, ne02;
    uint64_t nb01, nb02, nb03;
    int32_t ne11, ne12, ne13;
    uint64_t nb11, nb12, nb13;
    uint64_t nb1, nb2, nb3;
    float scale, max_bias, m0, m1;
    int32_t n_head_log2;
} zarn_metal_kargs_soft_max;

typedef struct {
    int32_t ne00, ne01, ne02;
    uint64_t nb00, nb01, nb02, nb03;
    int32_t ne10, ne11, ne12;
    uint64_t nb10, nb11, nb12, nb13;
    int32_t ne0, ne1;
    int32_t nr0;
    int16_t r2, r3;
} zarn_metal_kargs_mul_mv;

// Elementwise kernels ----------------------------------------------------------------------------

template <typename T0, typename T, typename TC>
kernel void kernel_unary_impl(
        constant zarn_metal_kargs_unary & args,
        device const char * src0,
        device       char * dst,
        uint3 tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg [[threads_per_threadgroup]]) {
    if (FC_unary_cnt) {
        const TC x = (TC) ((device const T0 *) src0)[tgpig.x];
        ((device T *) dst)[tgpig.x] = (T) (FC_unary_op == 13 ? x*x : x);
        return;
    }
    const int k = tgpig.x / args.ne01;
    const int i01 = tgpig.x - k*args.ne01;
    const int i0 = k*ntg.x + tpitg.x;
    if (i0 >= args.ne0) {
        return;
    }
    device const T0 * x = (device const T0 *) (src0 + i01*args.nb01 + tgpig.y*args.nb02 + tgpig.z*args.nb03);
    device       T  * y = (device       T  *) (dst  + i01*args.nb1  + tgpig.y*args.nb2  + tgpig.z*args.nb3);
    const TC v = (TC) x[i0];
    y[i0] = (T) (FC_unary_op == 10 ? args.scale*v + args.bias : v);
}

template <typename T0, typename T1, typename T>
kernel void kernel_bin_fuse_impl(
        constant zarn_metal_kargs_bin & args,
        device const char * src0,
        device const char * src1,
        device       char * dst,
        uint3 tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg [[threads_per_threadgroup]]) {
    const int i01 = tgpig.x, i02 = tgpig.y, i03 = tgpig.z;
    const int i11 = i01 % args.ne11, i12 = i02 % args.ne12, i13 = i03 % args.ne13;
    device const T0 * x = (device const T0 *) (src0 + args.offs + i01*args.nb01 + i02*args.nb02 + i03*args.nb03);
    device       T  * y = (device       T  *) (dst  + args.offs + i01*args.nb1  + i02*args.nb2  + i03*args.nb3);
    for (int i0 = tpitg.x; i0 < args.ne0; i0 += ntg.x) {
        const int i10 = FC_bin_cb ? i0 % args.ne10 : i0;
        T res = (T) x[i0];
        for (short f = 0; f < FC_bin_f; ++f) {
            device const T1 * b = (device const T1 *) (src1 + args.o1[f] + i11*args.nb11 + i12*args.nb12 + i13*args.nb13);
            res = FC_bin_op == 0 ? res + b[i10] : FC_bin_op == 1 ? res - b[i10] : FC_bin_op == 2 ? res * b[i10] : res / b[i10];
        }
        y[i0] = res;
    }
}

// Normalisation ------------------------------------------------------------------------------------

template <typename T, short F>
kernel void kernel_rms_norm_fuse_impl(
        constant zarn_metal_kargs_norm & args,
        device const char * src0,
        device const char * src1_0,
        device const char * src1_1,
        device       char * dst,
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort3 ntg [[threads_per_threadgroup]]) {
    device const T * x = (device const T *) (src0 + tgpig.x*args.nbf1[0] + tgpig.y*args.nbf2[0] + tgpig.z*args.nbf3[0]);
    float sumf = 0.0f;
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        sumf += dot(x[i00], x[i00]);
    }
    sumf = simd_sum(sumf);
    if (tiisg == 0) {
        shmem_f32[sgitg] = sumf;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    sumf = simd_sum(shmem_f32[tiisg]);
    const float scale = 1.0f/sqrt(sumf/args.ne00 + args.eps);
    device T * y = (device T *) (dst + tgpig.x*args.nb1 + tgpig.y*args.nb2 + tgpig.z*args.nb3);
    device const T * f0 = (device const T *) (src1_0 + (tgpig.x % args.nef1[1])*args.nbf1[1]);
    device const T * f1 = (device const T *) (src1_1 + (tgpig.x % args.nef1[2])*args.nbf1[2]);
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        T v = x[i00]*scale;
        if (F > 1) v *= f0[i00];
        if (F > 2) v += f1[i00];
        y[i00] = v;
    }
}

template <typename T, short F>
kernel void kernel_norm_fuse_impl(
        constant zarn_metal_kargs_norm & args,
        device const char * src0,
        device const char * src1_0,
        device const char * src1_1,
        device       char * dst,
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg [[threads_per_threadgroup]]) {
    device const T * x = (device const T *) (src0 + tgpig.x*args.nbf1[0] + tgpig.y*args.nbf2[0] + tgpig.z*args.nbf3[0]);
    device T * y = (device T *) (dst + tgpig.x*args.nb1 + tgpig.y*args.nb2 + tgpig.z*args.nb3);
    float sumf = 0.0f;
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        sumf += dot(x[i00], T(1.0f));
    }
    const float mean = simd_sum(sumf)/args.ne00;
    float var = 0.0f;
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        y[i00] = x[i00] - mean;
        var += dot(y[i00], y[i00]);
    }
    const float scale = 1.0f/sqrt(simd_sum(var)/args.ne00 + args.eps);
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        y[i00] = y[i00]*scale;
    }
}

// Matrix-vector product over f32/f16 rows (the plain form; the quantized forms follow the same
// binding order: record, weights, second operand, destination).
template <typename T0, typename T1>
kernel void kernel_mul_mv(
        constant zarn_metal_kargs_mul_mv & args,
        device const char * src0,
        device const char * src1,
        device       char * dst,
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]]) {
    const int r0 = tgpig.x*args.nr0;
    const int r1 = tgpig.y;
    const int im = tgpig.z;
    const int i12 = im % FC_mul_mv_ne12;
    const int i13 = im / FC_mul_mv_ne12;
    device const T1 * y = (device const T1 *) (src1 + r1*args.nb11 + i12*args.nb12 + i13*args.nb13);
    device float * dst_f32 = (device float *) dst + (uint64_t) im*args.ne0*args.ne1 + (uint64_t) r1*args.ne0;
    for (int row = 0; row < args.nr0 && r0 + row < args.ne01; ++row) {
        device const T0 * x = (device const T0 *) (src0 + (r0 + row)*args.nb01 + (i12/FC_mul_mv_r2)*args.nb02 + (i13/FC_mul_mv_r3)*args.nb03);
        float sumf = 0.0f;
        for (int i = tiisg + sgitg*N_SIMDWIDTH; i < args.ne00; i += N_SIMDWIDTH*FC_mul_mv_nsg) {
            sumf += (float) x[i] * (float) y[i];
        }
        sumf = simd_sum(sumf);
        if (tiisg == 0) {
            ((threadgroup float *) shmem)[32*row + sgitg] = sumf;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == 0 && tiisg == 0) {
            float tot = 0.0f;
            for (short s = 0; s < FC_mul_mv_nsg; ++s) {
                tot += ((threadgroup float *) shmem)[32*row + s];
            }
            dst_f32[r0 + row] = tot;
        }
    }
}

// Declarations of the kernel templates instantiated below; their bodies follow the same binding
// conventions (record at 0, sources in order, destination, scratch).

// Instantiations: one host name per kernel variant the encoders request.
template [[host_name("kernel_cpy_f32_f32")]] kernel kernel_cpy_t kernel_cpy<f32_t, f32_t>;
template [[host_name("kernel_cpy_f32_f16")]] kernel kernel_cpy_t kernel_cpy<f32_t, f16_t>;
template [[host_name("kernel_cpy_f32_i32")]] kernel kernel_cpy_t kernel_cpy<f32_t, i32_t>;
template [[host_name("kernel_cpy_i32_f32")]] kernel kernel_cpy_t kernel_cpy<i32_t, f32_t>;
template [[host_name("kernel_cpy_i32_i32")]] kernel kernel_cpy_t kernel_cpy<i32_t, i32_t>;
template [[host_name("kernel_cpy_f16_f32")]] kernel kernel_cpy_t kernel_cpy<f16_t, f32_t>;
template [[host_name("kernel_cpy_f16_f16")]] kernel kernel_cpy_t kernel_cpy<f16_t, f16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_cpy_f32_bf16")]] kernel kernel_cpy_t kernel_cpy<f32_t, bf16_t>;
template [[host_name("kernel_cpy_bf16_f32")]] kernel kernel_cpy_t kernel_cpy<bf16_t, f32_t>;
template [[host_name("kernel_cpy_bf16_bf16")]] kernel kernel_cpy_t kernel_cpy<bf16_t, bf16_t>;
#endif
template [[host_name("kernel_cpy_f32_q8_0")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q8_0, quantize_q8_0>;
template [[host_name("kernel_cpy_f32_q1_0")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q1_0, quantize_q1_0>;
template [[host_name("kernel_cpy_f32_q2_0")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q2_0, quantize_q2_0>;
template [[host_name("kernel_cpy_f32_q4_0")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q4_0, quantize_q4_0>;
template [[host_name("kernel_cpy_f32_q4_1")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q4_1, quantize_q4_1>;
template [[host_name("kernel_cpy_f32_q5_0")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q5_0, quantize_q5_0>;
template [[host_name("kernel_cpy_f32_q5_1")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_q5_1, quantize_q5_1>;
template [[host_name("kernel_cpy_f32_iq4_nl")]] kernel kernel_cpy_q_t kernel_cpy_f32_q<block_iq4_nl, quantize_iq4_nl>;
template [[host_name("kernel_cpy_q1_0_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q1_0, dequantize_q1_0>;
template [[host_name("kernel_cpy_q1_0_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q1_0, dequantize_q1_0>;
template [[host_name("kernel_cpy_q2_0_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q2_0, dequantize_q2_0>;
template [[host_name("kernel_cpy_q2_0_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q2_0, dequantize_q2_0>;
template [[host_name("kernel_cpy_q4_0_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q4_0, dequantize_q4_0>;
template [[host_name("kernel_cpy_q4_0_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q4_0, dequantize_q4_0>;
template [[host_name("kernel_cpy_q4_1_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q4_1, dequantize_q4_1>;
template [[host_name("kernel_cpy_q4_1_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q4_1, dequantize_q4_1>;
template [[host_name("kernel_cpy_q5_0_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q5_0, dequantize_q5_0>;
template [[host_name("kernel_cpy_q5_0_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q5_0, dequantize_q5_0>;
template [[host_name("kernel_cpy_q5_1_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q5_1, dequantize_q5_1>;
template [[host_name("kernel_cpy_q5_1_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q5_1, dequantize_q5_1>;
template [[host_name("kernel_cpy_q8_0_f32")]] kernel kernel_cpy_dq_t kernel_cpy_q_f32<block_q8_0, dequantize_q8_0>;
template [[host_name("kernel_cpy_q8_0_f16")]] kernel kernel_cpy_dq_t kernel_cpy_q_f16<block_q8_0, dequantize_q8_0>;
template [[host_name("kernel_get_rows_f32")]] kernel get_rows_t kernel_get_rows<f32_t>;
template [[host_name("kernel_get_rows_f16")]] kernel get_rows_t kernel_get_rows<f16_t>;
template [[host_name("kernel_get_rows_i32")]] kernel get_rows_t kernel_get_rows<i32_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_get_rows_bf16")]] kernel get_rows_t kernel_get_rows<bf16_t>;
#endif
template [[host_name("kernel_get_rows_q1_0")]] kernel get_rows_q_t kernel_get_rows_q<block_q1_0, dequantize_q1_0>;
template [[host_name("kernel_get_rows_q2_0")]] kernel get_rows_q_t kernel_get_rows_q<block_q2_0, dequantize_q2_0>;
template [[host_name("kernel_get_rows_q4_0")]] kernel get_rows_q_t kernel_get_rows_q<block_q4_0, dequantize_q4_0>;
template [[host_name("kernel_get_rows_q4_1")]] kernel get_rows_q_t kernel_get_rows_q<block_q4_1, dequantize_q4_1>;
template [[host_name("kernel_get_rows_q5_0")]] kernel get_rows_q_t kernel_get_rows_q<block_q5_0, dequantize_q5_0>;
template [[host_name("kernel_get_rows_q5_1")]] kernel get_rows_q_t kernel_get_rows_q<block_q5_1, dequantize_q5_1>;
template [[host_name("kernel_get_rows_q8_0")]] kernel get_rows_q_t kernel_get_rows_q<block_q8_0, dequantize_q8_0>;
template [[host_name("kernel_get_rows_mxfp4")]] kernel get_rows_q_t kernel_get_rows_q<block_mxfp4, dequantize_mxfp4>;
template [[host_name("kernel_get_rows_q2_K")]] kernel get_rows_q_t kernel_get_rows_q<block_q2_K, dequantize_q2_K>;
template [[host_name("kernel_get_rows_q3_K")]] kernel get_rows_q_t kernel_get_rows_q<block_q3_K, dequantize_q3_K>;
template [[host_name("kernel_get_rows_q4_K")]] kernel get_rows_q_t kernel_get_rows_q<block_q4_K, dequantize_q4_K>;
template [[host_name("kernel_get_rows_q5_K")]] kernel get_rows_q_t kernel_get_rows_q<block_q5_K, dequantize_q5_K>;
template [[host_name("kernel_get_rows_q6_K")]] kernel get_rows_q_t kernel_get_rows_q<block_q6_K, dequantize_q6_K>;
template [[host_name("kernel_get_rows_iq2_xxs")]] kernel get_rows_q_t kernel_get_rows_q<block_iq2_xxs, dequantize_iq2_xxs>;
template [[host_name("kernel_get_rows_iq2_xs")]] kernel get_rows_q_t kernel_get_rows_q<block_iq2_xs, dequantize_iq2_xs>;
template [[host_name("kernel_get_rows_iq3_xxs")]] kernel get_rows_q_t kernel_get_rows_q<block_iq3_xxs, dequantize_iq3_xxs>;
template [[host_name("kernel_get_rows_iq3_s")]] kernel get_rows_q_t kernel_get_rows_q<block_iq3_s, dequantize_iq3_s>;
template [[host_name("kernel_get_rows_iq2_s")]] kernel get_rows_q_t kernel_get_rows_q<block_iq2_s, dequantize_iq2_s>;
template [[host_name("kernel_get_rows_iq1_s")]] kernel get_rows_q_t kernel_get_rows_q<block_iq1_s, dequantize_iq1_s>;
template [[host_name("kernel_get_rows_iq1_m")]] kernel get_rows_q_t kernel_get_rows_q<block_iq1_m, dequantize_iq1_m>;
template [[host_name("kernel_get_rows_iq4_nl")]] kernel get_rows_q_t kernel_get_rows_q<block_iq4_nl, dequantize_iq4_nl>;
template [[host_name("kernel_get_rows_iq4_xs")]] kernel get_rows_q_t kernel_get_rows_q<block_iq4_xs, dequantize_iq4_xs>;
template [[host_name("kernel_set_rows_f32_i64_f32")]] kernel set_rows_t kernel_set_rows<f32_t, i64_t, float>;
template [[host_name("kernel_set_rows_f32_i64_f16")]] kernel set_rows_t kernel_set_rows<f16_t, i64_t, float>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_set_rows_f32_i64_bf16")]] kernel set_rows_t kernel_set_rows<bf16_t, i64_t, float>;
#endif
template [[host_name("kernel_set_rows_f32_i64_q8_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q8_0, i64_t, quantize_q8_0>;
template [[host_name("kernel_set_rows_f32_i64_q4_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q4_0, i64_t, quantize_q4_0>;
template [[host_name("kernel_set_rows_f32_i64_q4_1")]] kernel set_rows_q_t kernel_set_rows_q<block_q4_1, i64_t, quantize_q4_1>;
template [[host_name("kernel_set_rows_f32_i64_q5_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q5_0, i64_t, quantize_q5_0>;
template [[host_name("kernel_set_rows_f32_i64_q5_1")]] kernel set_rows_q_t kernel_set_rows_q<block_q5_1, i64_t, quantize_q5_1>;
template [[host_name("kernel_set_rows_f32_i64_iq4_nl")]] kernel set_rows_q_t kernel_set_rows_q<block_iq4_nl, i64_t, quantize_iq4_nl>;
template [[host_name("kernel_set_rows_f16_i64_f16")]] kernel set_rows_t kernel_set_rows<f16_t, i64_t, half>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_set_rows_bf16_i64_bf16")]] kernel set_rows_t kernel_set_rows<bf16_t, i64_t, bfloat>;
#endif
template [[host_name("kernel_set_rows_f32_i32_f32")]] kernel set_rows_t kernel_set_rows<f32_t, i32_t, float>;
template [[host_name("kernel_set_rows_f32_i32_f16")]] kernel set_rows_t kernel_set_rows<f16_t, i32_t, float>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_set_rows_f32_i32_bf16")]] kernel set_rows_t kernel_set_rows<bf16_t, i32_t, float>;
#endif
template [[host_name("kernel_set_rows_f32_i32_q8_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q8_0, i32_t, quantize_q8_0>;
template [[host_name("kernel_set_rows_f32_i32_q4_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q4_0, i32_t, quantize_q4_0>;
template [[host_name("kernel_set_rows_f32_i32_q4_1")]] kernel set_rows_q_t kernel_set_rows_q<block_q4_1, i32_t, quantize_q4_1>;
template [[host_name("kernel_set_rows_f32_i32_q5_0")]] kernel set_rows_q_t kernel_set_rows_q<block_q5_0, i32_t, quantize_q5_0>;
template [[host_name("kernel_set_rows_f32_i32_q5_1")]] kernel set_rows_q_t kernel_set_rows_q<block_q5_1, i32_t, quantize_q5_1>;
template [[host_name("kernel_set_rows_f32_i32_iq4_nl")]] kernel set_rows_q_t kernel_set_rows_q<block_iq4_nl, i32_t, quantize_iq4_nl>;
template [[host_name("kernel_set_rows_f16_i32_f16")]] kernel set_rows_t kernel_set_rows<f16_t, i32_t, half>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_set_rows_bf16_i32_bf16")]] kernel set_rows_t kernel_set_rows<bf16_t, i32_t, bfloat>;
#endif
template [[host_name("kernel_repeat_f32")]] kernel kernel_repeat_t kernel_repeat<f32_t>;
template [[host_name("kernel_repeat_f16")]] kernel kernel_repeat_t kernel_repeat<f16_t>;
template [[host_name("kernel_repeat_i32")]] kernel kernel_repeat_t kernel_repeat<i32_t>;
template [[host_name("kernel_repeat_i16")]] kernel kernel_repeat_t kernel_repeat<i16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_repeat_bf16")]] kernel kernel_repeat_t kernel_repeat<bf16_t>;
#endif
template [[host_name("kernel_concat_f32")]] kernel kernel_concat_t kernel_concat<f32_t>;
template [[host_name("kernel_concat_f16")]] kernel kernel_concat_t kernel_concat<f16_t>;
template [[host_name("kernel_concat_i8")]] kernel kernel_concat_t kernel_concat<i8_t>;
template [[host_name("kernel_concat_i16")]] kernel kernel_concat_t kernel_concat<i16_t>;
template [[host_name("kernel_concat_i32")]] kernel kernel_concat_t kernel_concat<i32_t>;
template [[host_name("kernel_concat_i64")]] kernel kernel_concat_t kernel_concat<i64_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_concat_bf16")]] kernel kernel_concat_t kernel_concat<bf16_t>;
#endif
template [[host_name("kernel_unary_f32_f32")]] kernel kernel_unary_t kernel_unary_impl<float, float, float>;
template [[host_name("kernel_unary_f32_f32_4")]] kernel kernel_unary_t kernel_unary_impl<float4, float4, float4>;
template [[host_name("kernel_bin_fuse_f32_f32_f32")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<float, float, float>;
template [[host_name("kernel_bin_fuse_f32_f32_f32_4")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<float4, float4, float4>;
template [[host_name("kernel_reglu_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_REGLU>;
template [[host_name("kernel_geglu_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_GEGLU>;
template [[host_name("kernel_swiglu_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_SWIGLU>;
template [[host_name("kernel_swiglu_oai_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_SWIGLU_OAI>;
template [[host_name("kernel_geglu_erf_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_GEGLU_ERF>;
template [[host_name("kernel_geglu_quick_f32")]] kernel kernel_glu_t kernel_glu<float, GLU_GEGLU_QUICK>;
template [[host_name("kernel_unary_f16_f16")]] kernel kernel_unary_t kernel_unary_impl<half, half, float>;
template [[host_name("kernel_unary_f16_f16_4")]] kernel kernel_unary_t kernel_unary_impl<half4, half4, float4>;
template [[host_name("kernel_bin_fuse_f16_f16_f16")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<half, half, half>;
template [[host_name("kernel_bin_fuse_f16_f16_f16_4")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<half4, half4, half4>;
template [[host_name("kernel_reglu_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_REGLU>;
template [[host_name("kernel_geglu_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_GEGLU>;
template [[host_name("kernel_swiglu_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_SWIGLU>;
template [[host_name("kernel_swiglu_oai_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_SWIGLU_OAI>;
template [[host_name("kernel_geglu_erf_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_GEGLU_ERF>;
template [[host_name("kernel_geglu_quick_f16")]] kernel kernel_glu_t kernel_glu<half, GLU_GEGLU_QUICK>;
template [[host_name("kernel_norm_f32")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float, 1>;
template [[host_name("kernel_norm_f32_4")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 1>;
template [[host_name("kernel_norm_mul_f32")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float, 2>;
template [[host_name("kernel_norm_mul_f32_4")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 2>;
template [[host_name("kernel_norm_mul_add_f32")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float, 3>;
template [[host_name("kernel_norm_mul_add_f32_4")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 3>;
template [[host_name("kernel_rms_norm_f32")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float, 1>;
template [[host_name("kernel_rms_norm_f32_4")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 1>;
template [[host_name("kernel_rms_norm_mul_f32")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float, 2>;
template [[host_name("kernel_rms_norm_mul_f32_4")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 2>;
template [[host_name("kernel_rms_norm_mul_add_f32")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float, 3>;
template [[host_name("kernel_rms_norm_mul_add_f32_4")]] kernel kernel_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 3>;
template [[host_name("kernel_soft_max_f32")]] kernel kernel_soft_max_t kernel_soft_max<float>;
template [[host_name("kernel_soft_max_f32_4")]] kernel kernel_soft_max_4_t kernel_soft_max_4<float4>;
template [[host_name("kernel_rope_norm_f32")]] kernel kernel_rope_norm_t kernel_rope_norm<float>;
template [[host_name("kernel_rope_neox_f32")]] kernel kernel_rope_neox_t kernel_rope_neox<float>;
template [[host_name("kernel_rope_multi_f32")]] kernel kernel_rope_multi_t kernel_rope_multi<float>;
template [[host_name("kernel_rope_vision_f32")]] kernel kernel_rope_vision_t kernel_rope_vision<float>;
template [[host_name("kernel_soft_max_f16")]] kernel kernel_soft_max_t kernel_soft_max<half>;
template [[host_name("kernel_soft_max_f16_4")]] kernel kernel_soft_max_4_t kernel_soft_max_4<half4>;
template [[host_name("kernel_rope_norm_f16")]] kernel kernel_rope_norm_t kernel_rope_norm<half>;
template [[host_name("kernel_rope_neox_f16")]] kernel kernel_rope_neox_t kernel_rope_neox<half>;
template [[host_name("kernel_rope_multi_f16")]] kernel kernel_rope_multi_t kernel_rope_multi<half>;
template [[host_name("kernel_rope_vision_f16")]] kernel kernel_rope_vision_t kernel_rope_vision<half>;
template [[host_name("kernel_mul_mv_f32_f32")]] kernel mul_mv_t kernel_mul_mv<f32_t, f32_t>;
template [[host_name("kernel_mul_mv_f32_f32_4")]] kernel mul_mv_t4 kernel_mul_mv_4<f32_t, f32_t>;
template [[host_name("kernel_mul_mv_f32_f32_short")]] kernel mul_mv_t_s kernel_mul_mv_short<f32_t, f32_t>;
template [[host_name("kernel_mul_mv_f16_f32")]] kernel mul_mv_t kernel_mul_mv<f16_t, f32_t>;
template [[host_name("kernel_mul_mv_f16_f32_4")]] kernel mul_mv_t4 kernel_mul_mv_4<f16_t, f32_t>;
template [[host_name("kernel_mul_mv_f16_f32_short")]] kernel mul_mv_t_s kernel_mul_mv_short<f16_t, f32_t>;
template [[host_name("kernel_mul_mv_f16_f16")]] kernel mul_mv_t kernel_mul_mv<f16_t, f16_t>;
template [[host_name("kernel_mul_mv_f16_f16_4")]] kernel mul_mv_t4 kernel_mul_mv_4<f16_t, f16_t>;
template [[host_name("kernel_mul_mv_f16_f16_short")]] kernel mul_mv_t_s kernel_mul_mv_short<f16_t, f16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_mul_mv_bf16_f32")]] kernel mul_mv_t kernel_mul_mv<bf16_t, f32_t>;
template [[host_name("kernel_mul_mv_bf16_f32_4")]] kernel mul_mv_t4 kernel_mul_mv_4<bf16_t, f32_t>;
template [[host_name("kernel_mul_mv_bf16_f32_short")]] kernel mul_mv_t_s kernel_mul_mv_short<bf16_t, f32_t>;
template [[host_name("kernel_mul_mv_bf16_bf16")]] kernel mul_mv_t kernel_mul_mv<bf16_t, bf16_t>;
template [[host_name("kernel_mul_mv_bf16_bf16_4")]] kernel mul_mv_t4 kernel_mul_mv_4<bf16_t, bf16_t>;
template [[host_name("kernel_mul_mv_bf16_bf16_short")]] kernel mul_mv_t_s kernel_mul_mv_short<bf16_t, bf16_t>;
#endif
template [[host_name("kernel_mul_mv_q1_0_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q1_0, N_R0_Q1_0, N_SG_Q1_0>;
template [[host_name("kernel_mul_mv_q2_0_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q2_0, N_R0_Q2_0, N_SG_Q2_0>;
template [[host_name("kernel_mul_mv_q4_0_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q4_0, N_R0_Q4_0, N_SG_Q4_0>;
template [[host_name("kernel_mul_mv_q4_1_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q4_1, N_R0_Q4_1, N_SG_Q4_1>;
template [[host_name("kernel_mul_mv_q5_0_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q5_0, N_R0_Q5_0, N_SG_Q5_0>;
template [[host_name("kernel_mul_mv_q5_1_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q5_1, N_R0_Q5_1, N_SG_Q5_1>;
template [[host_name("kernel_mul_mv_q8_0_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q8_0, N_R0_Q8_0, N_SG_Q8_0>;
template [[host_name("kernel_mul_mv_mxfp4_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_mxfp4, N_R0_MXFP4, N_SG_MXFP4>;
template [[host_name("kernel_mul_mv_q2_K_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q2_K, N_R0_Q2_K, N_SG_Q2_K>;
template [[host_name("kernel_mul_mv_q3_K_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q3_K, N_R0_Q3_K, N_SG_Q3_K>;
template [[host_name("kernel_mul_mv_q4_K_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q4_K, N_R0_Q4_K, N_SG_Q4_K>;
template [[host_name("kernel_mul_mv_q5_K_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q5_K, N_R0_Q5_K, N_SG_Q5_K>;
template [[host_name("kernel_mul_mv_q6_K_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_q6_K, N_R0_Q6_K, N_SG_Q6_K>;
template [[host_name("kernel_mul_mv_iq2_xxs_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq2_xxs, N_R0_IQ2_XXS, N_SG_IQ2_XXS>;
template [[host_name("kernel_mul_mv_iq2_xs_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq2_xs, N_R0_IQ2_XS, N_SG_IQ2_XS>;
template [[host_name("kernel_mul_mv_iq3_xxs_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq3_xxs, N_R0_IQ3_XXS, N_SG_IQ3_XXS>;
template [[host_name("kernel_mul_mv_iq3_s_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq3_s, N_R0_IQ3_S, N_SG_IQ3_S>;
template [[host_name("kernel_mul_mv_iq2_s_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq2_s, N_R0_IQ2_S, N_SG_IQ2_S>;
template [[host_name("kernel_mul_mv_iq1_s_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq1_s, N_R0_IQ1_S, N_SG_IQ1_S>;
template [[host_name("kernel_mul_mv_iq1_m_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq1_m, N_R0_IQ1_M, N_SG_IQ1_M>;
template [[host_name("kernel_mul_mv_iq4_nl_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq4_nl, N_R0_IQ4_NL, N_SG_IQ4_NL>;
template [[host_name("kernel_mul_mv_iq4_xs_f32")]] kernel mul_mv_q_t kernel_mul_mv_q<block_iq4_xs, N_R0_IQ4_XS, N_SG_IQ4_XS>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, f32_t4, 4, dequantize_f32_t4>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, f32_t4, 4, dequantize_f32_t4>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, f32_t4, 4, dequantize_f32_t4>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, f32_t4, 4, dequantize_f32_t4>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, f16_t4, 4, dequantize_f16_t4>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, f16_t4, 4, dequantize_f16_t4>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, f16_t4, 4, dequantize_f16_t4>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, f16_t4, 4, dequantize_f16_t4>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q1_0_t4, 4, dequantize_q1_0_t4>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q1_0_t4, 4, dequantize_q1_0_t4>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q1_0_t4, 4, dequantize_q1_0_t4>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q1_0_t4, 4, dequantize_q1_0_t4>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q2_0_t4, 4, dequantize_q2_0_t4>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q2_0_t4, 4, dequantize_q2_0_t4>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q2_0_t4, 4, dequantize_q2_0_t4>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q2_0_t4, 4, dequantize_q2_0_t4>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q4_0_t4, 4, dequantize_q4_0_t4>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q4_0_t4, 4, dequantize_q4_0_t4>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q4_0_t4, 4, dequantize_q4_0_t4>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q4_0_t4, 4, dequantize_q4_0_t4>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q4_1_t4, 4, dequantize_q4_1_t4>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q4_1_t4, 4, dequantize_q4_1_t4>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q4_1_t4, 4, dequantize_q4_1_t4>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q4_1_t4, 4, dequantize_q4_1_t4>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q5_0_t4, 4, dequantize_q5_0_t4>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q5_0_t4, 4, dequantize_q5_0_t4>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q5_0_t4, 4, dequantize_q5_0_t4>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q5_0_t4, 4, dequantize_q5_0_t4>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q5_1_t4, 4, dequantize_q5_1_t4>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q5_1_t4, 4, dequantize_q5_1_t4>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q5_1_t4, 4, dequantize_q5_1_t4>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q5_1_t4, 4, dequantize_q5_1_t4>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, q8_0_t4, 4, dequantize_q8_0_t4>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, q8_0_t4, 4, dequantize_q8_0_t4>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, q8_0_t4, 4, dequantize_q8_0_t4>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, q8_0_t4, 4, dequantize_q8_0_t4>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, mxfp4_t4, 4, dequantize_mxfp4_t4>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, mxfp4_t4, 4, dequantize_mxfp4_t4>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, mxfp4_t4, 4, dequantize_mxfp4_t4>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, mxfp4_t4, 4, dequantize_mxfp4_t4>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, iq4_nl_t4, 4, dequantize_iq4_nl_t4>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, iq4_nl_t4, 4, dequantize_iq4_nl_t4>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, iq4_nl_t4, 4, dequantize_iq4_nl_t4>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, iq4_nl_t4, 4, dequantize_iq4_nl_t4>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_2")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<2, bfloat4, 4, dequantize_bf16_t4>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_3")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<3, bfloat4, 4, dequantize_bf16_t4>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_4")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<4, bfloat4, 4, dequantize_bf16_t4>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_5")]] kernel mul_mv_ext_q4_f32_t kernel_mul_mv_ext_q4_f32_disp<5, bfloat4, 4, dequantize_bf16_t4>;
#endif
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_2")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<2, block_q2_K, 256, dequantize_q2_K>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_3")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<3, block_q2_K, 256, dequantize_q2_K>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_4")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<4, block_q2_K, 256, dequantize_q2_K>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_5")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<5, block_q2_K, 256, dequantize_q2_K>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_2")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<2, block_q3_K, 256, dequantize_q3_K>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_3")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<3, block_q3_K, 256, dequantize_q3_K>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_4")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<4, block_q3_K, 256, dequantize_q3_K>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_5")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<5, block_q3_K, 256, dequantize_q3_K>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_2")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<2, block_q4_K, 256, dequantize_q4_K>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_3")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<3, block_q4_K, 256, dequantize_q4_K>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_4")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<4, block_q4_K, 256, dequantize_q4_K>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_5")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<5, block_q4_K, 256, dequantize_q4_K>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_2")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<2, block_q5_K, 256, dequantize_q5_K>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_3")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<3, block_q5_K, 256, dequantize_q5_K>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_4")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<4, block_q5_K, 256, dequantize_q5_K>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_5")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<5, block_q5_K, 256, dequantize_q5_K>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_2")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<2, block_q6_K, 256, dequantize_q6_K>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_3")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<3, block_q6_K, 256, dequantize_q6_K>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_4")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<4, block_q6_K, 256, dequantize_q6_K>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_5")]] kernel mul_mv_ext_q4x4_f32_t kernel_mul_mv_ext_q4x4_f32_disp<5, block_q6_K, 256, dequantize_q6_K>;
template [[host_name("kernel_mul_mm_f32_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, f32_t, f32_t, dequantize_f32>;
template [[host_name("kernel_mul_mm_f32_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, f32_t, f16_t, dequantize_f32>;
template [[host_name("kernel_mul_mm_f16_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, f16_t, f32_t, dequantize_f16>;
template [[host_name("kernel_mul_mm_f16_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, f16_t, f16_t, dequantize_f16>;
template [[host_name("kernel_mul_mm_q1_0_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q1_0_t, f32_t, dequantize_q1_0>;
template [[host_name("kernel_mul_mm_q1_0_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q1_0_t, f16_t, dequantize_q1_0>;
template [[host_name("kernel_mul_mm_q2_0_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q2_0_t, f32_t, dequantize_q2_0>;
template [[host_name("kernel_mul_mm_q2_0_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q2_0_t, f16_t, dequantize_q2_0>;
template [[host_name("kernel_mul_mm_q4_0_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_0_t, f32_t, dequantize_q4_0>;
template [[host_name("kernel_mul_mm_q4_0_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_0_t, f16_t, dequantize_q4_0>;
template [[host_name("kernel_mul_mm_q4_1_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_1_t, f32_t, dequantize_q4_1>;
template [[host_name("kernel_mul_mm_q4_1_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_1_t, f16_t, dequantize_q4_1>;
template [[host_name("kernel_mul_mm_q5_0_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_0_t, f32_t, dequantize_q5_0>;
template [[host_name("kernel_mul_mm_q5_0_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_0_t, f16_t, dequantize_q5_0>;
template [[host_name("kernel_mul_mm_q5_1_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_1_t, f32_t, dequantize_q5_1>;
template [[host_name("kernel_mul_mm_q5_1_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_1_t, f16_t, dequantize_q5_1>;
template [[host_name("kernel_mul_mm_q8_0_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q8_0_t, f32_t, dequantize_q8_0>;
template [[host_name("kernel_mul_mm_q8_0_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q8_0_t, f16_t, dequantize_q8_0>;
template [[host_name("kernel_mul_mm_mxfp4_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, mxfp4_t, f32_t, dequantize_mxfp4>;
template [[host_name("kernel_mul_mm_mxfp4_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, mxfp4_t, f16_t, dequantize_mxfp4>;
template [[host_name("kernel_mul_mm_q2_K_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q2_K_t, f32_t, dequantize_q2_K>;
template [[host_name("kernel_mul_mm_q2_K_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q2_K_t, f16_t, dequantize_q2_K>;
template [[host_name("kernel_mul_mm_q3_K_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q3_K_t, f32_t, dequantize_q3_K>;
template [[host_name("kernel_mul_mm_q3_K_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q3_K_t, f16_t, dequantize_q3_K>;
template [[host_name("kernel_mul_mm_q4_K_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_K_t, f32_t, dequantize_q4_K>;
template [[host_name("kernel_mul_mm_q4_K_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q4_K_t, f16_t, dequantize_q4_K>;
template [[host_name("kernel_mul_mm_q5_K_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_K_t, f32_t, dequantize_q5_K>;
template [[host_name("kernel_mul_mm_q5_K_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q5_K_t, f16_t, dequantize_q5_K>;
template [[host_name("kernel_mul_mm_q6_K_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q6_K_t, f32_t, dequantize_q6_K>;
template [[host_name("kernel_mul_mm_q6_K_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, q6_K_t, f16_t, dequantize_q6_K>;
template [[host_name("kernel_mul_mm_iq2_xxs_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_xxs_t, f32_t, dequantize_iq2_xxs>;
template [[host_name("kernel_mul_mm_iq2_xxs_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_xxs_t, f16_t, dequantize_iq2_xxs>;
template [[host_name("kernel_mul_mm_iq2_xs_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_xs_t, f32_t, dequantize_iq2_xs>;
template [[host_name("kernel_mul_mm_iq2_xs_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_xs_t, f16_t, dequantize_iq2_xs>;
template [[host_name("kernel_mul_mm_iq3_xxs_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq3_xxs_t, f32_t, dequantize_iq3_xxs>;
template [[host_name("kernel_mul_mm_iq3_xxs_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq3_xxs_t, f16_t, dequantize_iq3_xxs>;
template [[host_name("kernel_mul_mm_iq3_s_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq3_s_t, f32_t, dequantize_iq3_s>;
template [[host_name("kernel_mul_mm_iq3_s_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq3_s_t, f16_t, dequantize_iq3_s>;
template [[host_name("kernel_mul_mm_iq2_s_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_s_t, f32_t, dequantize_iq2_s>;
template [[host_name("kernel_mul_mm_iq2_s_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq2_s_t, f16_t, dequantize_iq2_s>;
template [[host_name("kernel_mul_mm_iq1_s_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq1_s_t, f32_t, dequantize_iq1_s>;
template [[host_name("kernel_mul_mm_iq1_s_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq1_s_t, f16_t, dequantize_iq1_s>;
template [[host_name("kernel_mul_mm_iq1_m_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq1_m_t, f32_t, dequantize_iq1_m>;
template [[host_name("kernel_mul_mm_iq1_m_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq1_m_t, f16_t, dequantize_iq1_m>;
template [[host_name("kernel_mul_mm_iq4_nl_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq4_nl_t, f32_t, dequantize_iq4_nl>;
template [[host_name("kernel_mul_mm_iq4_nl_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq4_nl_t, f16_t, dequantize_iq4_nl>;
template [[host_name("kernel_mul_mm_iq4_xs_f32")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq4_xs_t, f32_t, dequantize_iq4_xs>;
template [[host_name("kernel_mul_mm_iq4_xs_f16")]] kernel mul_mm_t kernel_mul_mm<half, half4x4, simdgroup_half8x8, iq4_xs_t, f16_t, dequantize_iq4_xs>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_mul_mm_bf16_f32")]] kernel mul_mm_t kernel_mul_mm<bfloat, bfloat4x4, simdgroup_bfloat8x8, bf16_t, f32_t, dequantize_bf16>;
#endif

// Reductions and shape operators.
constant short FC_sum_rows_op [[function_constant(FC_SUM_ROWS + 0)]];
template [[host_name("kernel_op_sum_f32")]] kernel kernel_op_sum_t kernel_op_sum<float>;
template [[host_name("kernel_sum_rows_f32_f32")]] kernel kernel_sum_rows_t kernel_sum_rows_impl<float, float>;
template [[host_name("kernel_sum_rows_f32_f32_4")]] kernel kernel_sum_rows_t kernel_sum_rows_impl<float4, float>;
template [[host_name("kernel_cumsum_blk_f32")]] kernel kernel_cumsum_blk_t kernel_cumsum_blk<float>;
template [[host_name("kernel_cumsum_add_f32")]] kernel kernel_cumsum_add_t kernel_cumsum_add<float>;
template [[host_name("kernel_argmax_f32")]] kernel kernel_argmax_t kernel_argmax<float>;
template [[host_name("kernel_tri_f32_0")]] kernel kernel_tri_t kernel_tri<float, 0>;
template [[host_name("kernel_tri_f32_1")]] kernel kernel_tri_t kernel_tri<float, 1>;
template [[host_name("kernel_tri_f32_2")]] kernel kernel_tri_t kernel_tri<float, 2>;
template [[host_name("kernel_tri_f32_3")]] kernel kernel_tri_t kernel_tri<float, 3>;
template [[host_name("kernel_tri_f16_0")]] kernel kernel_tri_t kernel_tri<half, 0>;
template [[host_name("kernel_tri_f16_1")]] kernel kernel_tri_t kernel_tri<half, 1>;
template [[host_name("kernel_tri_f16_2")]] kernel kernel_tri_t kernel_tri<half, 2>;
template [[host_name("kernel_tri_f16_3")]] kernel kernel_tri_t kernel_tri<half, 3>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_tri_bf16_0")]] kernel kernel_tri_t kernel_tri<bfloat, 0>;
template [[host_name("kernel_tri_bf16_1")]] kernel kernel_tri_t kernel_tri<bfloat, 1>;
template [[host_name("kernel_tri_bf16_2")]] kernel kernel_tri_t kernel_tri<bfloat, 2>;
template [[host_name("kernel_tri_bf16_3")]] kernel kernel_tri_t kernel_tri<bfloat, 3>;
#endif
template [[host_name("kernel_l2_norm_f32_f32")]] kernel kernel_l2_norm_t kernel_l2_norm_impl<float, float>;
template [[host_name("kernel_l2_norm_f32_f32_4")]] kernel kernel_l2_norm_t kernel_l2_norm_impl<float4, float4>;
template [[host_name("kernel_group_norm_f32")]] kernel kernel_group_norm_t kernel_group_norm<float>;
template [[host_name("kernel_diag_f32")]] kernel kernel_diag_t kernel_diag<float>;
template [[host_name("kernel_pad_f32")]] kernel kernel_pad_t kernel_pad<float>;
template [[host_name("kernel_pad_f32_4")]] kernel kernel_pad_t kernel_pad<float4>;
template [[host_name("kernel_pad_reflect_1d_f32")]] kernel kernel_pad_reflect_1d_t kernel_pad_reflect_1d<float>;
template [[host_name("kernel_roll_f32")]] kernel kernel_roll_t kernel_roll<float>;
template [[host_name("kernel_arange_f32")]] kernel kernel_arange_t kernel_arange<float>;
template [[host_name("kernel_memset_i64")]] kernel kernel_memset_t kernel_memset<int64_t>;
template [[host_name("kernel_add_id")]] kernel kernel_add_id_t kernel_add_id<float>;
template [[host_name("kernel_fwht_f32_64")]] kernel kernel_fwht_t kernel_fwht<float, 64>;
template [[host_name("kernel_fwht_f32_128")]] kernel kernel_fwht_t kernel_fwht<float, 128>;
template [[host_name("kernel_fwht_f32_256")]] kernel kernel_fwht_t kernel_fwht<float, 256>;
template [[host_name("kernel_fwht_f32_512")]] kernel kernel_fwht_t kernel_fwht<float, 512>;
constant short FC_count_equal_nsg [[function_constant(FC_COUNT_EQUAL + 0)]];
template [[host_name("kernel_count_equal_i32")]] kernel kernel_count_equal_t kernel_count_equal<int>;
template [[host_name("kernel_silu_back_f32")]] kernel kernel_silu_back_t kernel_silu_back<float>;

// Expert-routed products.
template [[host_name("kernel_mul_mm_id_map0_ne20_1")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<1>;
template [[host_name("kernel_mul_mm_id_map0_ne20_2")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<2>;
template [[host_name("kernel_mul_mm_id_map0_ne20_4")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<4>;
template [[host_name("kernel_mul_mm_id_map0_ne20_5")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<5>;
template [[host_name("kernel_mul_mm_id_map0_ne20_6")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<6>;
template [[host_name("kernel_mul_mm_id_map0_ne20_8")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<8>;
template [[host_name("kernel_mul_mm_id_map0_ne20_10")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<10>;
template [[host_name("kernel_mul_mm_id_map0_ne20_16")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<16>;
template [[host_name("kernel_mul_mm_id_map0_ne20_22")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0<22>;
template [[host_name("kernel_mul_mm_id_f32_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<f32_t, f32_t>;
template [[host_name("kernel_mul_mm_id_f32_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<f32_t, f16_t>;
template [[host_name("kernel_mul_mm_id_f16_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<f16_t, f32_t>;
template [[host_name("kernel_mul_mm_id_f16_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<f16_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q1_0_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q1_0_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q1_0_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q1_0_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q2_0_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q2_0_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q2_0_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q2_0_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q4_0_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_0_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q4_0_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_0_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q4_1_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_1_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q4_1_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_1_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q5_0_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_0_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q5_0_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_0_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q5_1_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_1_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q5_1_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_1_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q8_0_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q8_0_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q8_0_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q8_0_t, f16_t>;
template [[host_name("kernel_mul_mm_id_mxfp4_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<mxfp4_t, f32_t>;
template [[host_name("kernel_mul_mm_id_mxfp4_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<mxfp4_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q2_K_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q2_K_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q2_K_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q2_K_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q3_K_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q3_K_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q3_K_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q3_K_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q4_K_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_K_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q4_K_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q4_K_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q5_K_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_K_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q5_K_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q5_K_t, f16_t>;
template [[host_name("kernel_mul_mm_id_q6_K_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<q6_K_t, f32_t>;
template [[host_name("kernel_mul_mm_id_q6_K_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<q6_K_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq2_xxs_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_xxs_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq2_xxs_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_xxs_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq2_xs_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_xs_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq2_xs_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_xs_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq3_xxs_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq3_xxs_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq3_xxs_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq3_xxs_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq3_s_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq3_s_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq3_s_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq3_s_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq2_s_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_s_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq2_s_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq2_s_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq1_s_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq1_s_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq1_s_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq1_s_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq1_m_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq1_m_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq1_m_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq1_m_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq4_nl_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq4_nl_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq4_nl_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq4_nl_t, f16_t>;
template [[host_name("kernel_mul_mm_id_iq4_xs_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<iq4_xs_t, f32_t>;
template [[host_name("kernel_mul_mm_id_iq4_xs_f16")]] kernel mul_mm_id_t kernel_mul_mm_id<iq4_xs_t, f16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_mul_mm_id_bf16_f32")]] kernel mul_mm_id_t kernel_mul_mm_id<bf16_t, f32_t>;
#endif
template [[host_name("kernel_mul_mv_id_f32_f32_4")]] kernel mul_mv_id_t kernel_mul_mv_id_4<f32_t>;
template [[host_name("kernel_mul_mv_id_f32_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<f32_t>;
template [[host_name("kernel_mul_mv_id_f16_f32_4")]] kernel mul_mv_id_t kernel_mul_mv_id_4<f16_t>;
template [[host_name("kernel_mul_mv_id_f16_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<f16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_mul_mv_id_bf16_f32_4")]] kernel mul_mv_id_t kernel_mul_mv_id_4<bf16_t>;
template [[host_name("kernel_mul_mv_id_bf16_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<bf16_t>;
#endif
template [[host_name("kernel_mul_mv_id_q8_0_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q8_0_t>;
template [[host_name("kernel_mul_mv_id_q1_0_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q1_0_t>;
template [[host_name("kernel_mul_mv_id_q2_0_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q2_0_t>;
template [[host_name("kernel_mul_mv_id_q4_0_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q4_0_t>;
template [[host_name("kernel_mul_mv_id_q4_1_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q4_1_t>;
template [[host_name("kernel_mul_mv_id_q5_0_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q5_0_t>;
template [[host_name("kernel_mul_mv_id_q5_1_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q5_1_t>;
template [[host_name("kernel_mul_mv_id_mxfp4_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<mxfp4_t>;
template [[host_name("kernel_mul_mv_id_q2_K_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q2_K_t>;
template [[host_name("kernel_mul_mv_id_q3_K_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q3_K_t>;
template [[host_name("kernel_mul_mv_id_q4_K_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q4_K_t>;
template [[host_name("kernel_mul_mv_id_q5_K_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q5_K_t>;
template [[host_name("kernel_mul_mv_id_q6_K_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<q6_K_t>;
template [[host_name("kernel_mul_mv_id_iq1_s_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq1_s_t>;
template [[host_name("kernel_mul_mv_id_iq1_m_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq1_m_t>;
template [[host_name("kernel_mul_mv_id_iq2_xxs_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq2_xxs_t>;
template [[host_name("kernel_mul_mv_id_iq2_xs_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq2_xs_t>;
template [[host_name("kernel_mul_mv_id_iq3_xxs_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq3_xxs_t>;
template [[host_name("kernel_mul_mv_id_iq3_s_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq3_s_t>;
template [[host_name("kernel_mul_mv_id_iq2_s_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq2_s_t>;
template [[host_name("kernel_mul_mv_id_iq4_nl_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq4_nl_t>;
template [[host_name("kernel_mul_mv_id_iq4_xs_f32")]] kernel mul_mv_id_t kernel_mul_mv_id<iq4_xs_t>;

// Flash attention.
constant bool    FC_flash_attn_ext_pad_has_mask [[function_constant(FC_FLASH_ATTN_EXT_PAD + 0)]];
constant int32_t FC_flash_attn_ext_pad_ncpsg    [[function_constant(FC_FLASH_ATTN_EXT_PAD + 25)]];
constant int32_t FC_flash_attn_ext_blk_nqptg    [[function_constant(FC_FLASH_ATTN_EXT_BLK + 24)]];
constant int32_t FC_flash_attn_ext_blk_ncpsg    [[function_constant(FC_FLASH_ATTN_EXT_BLK + 25)]];
constant bool    FC_flash_attn_ext_has_mask [[function_constant(FC_FLASH_ATTN_EXT + 0)]];
constant bool    FC_flash_attn_ext_has_sinks [[function_constant(FC_FLASH_ATTN_EXT + 1)]];
constant bool    FC_flash_attn_ext_has_bias [[function_constant(FC_FLASH_ATTN_EXT + 2)]];
constant bool    FC_flash_attn_ext_has_scap [[function_constant(FC_FLASH_ATTN_EXT + 3)]];
constant bool    FC_flash_attn_ext_has_kvpad [[function_constant(FC_FLASH_ATTN_EXT + 4)]];
constant bool    FC_flash_attn_ext_bc_mask [[function_constant(FC_FLASH_ATTN_EXT + 10)]];
constant int32_t FC_flash_attn_ext_ns10 [[function_constant(FC_FLASH_ATTN_EXT + 20)]];
constant int32_t FC_flash_attn_ext_ns20 [[function_constant(FC_FLASH_ATTN_EXT + 21)]];
constant int32_t FC_flash_attn_ext_nsg [[function_constant(FC_FLASH_ATTN_EXT + 22)]];
constant bool    FC_flash_attn_ext_vec_has_mask [[function_constant(FC_FLASH_ATTN_EXT_VEC + 0)]];
constant bool    FC_flash_attn_ext_vec_has_sinks [[function_constant(FC_FLASH_ATTN_EXT_VEC + 1)]];
constant bool    FC_flash_attn_ext_vec_has_bias [[function_constant(FC_FLASH_ATTN_EXT_VEC + 2)]];
constant bool    FC_flash_attn_ext_vec_has_scap [[function_constant(FC_FLASH_ATTN_EXT_VEC + 3)]];
constant bool    FC_flash_attn_ext_vec_has_kvpad [[function_constant(FC_FLASH_ATTN_EXT_VEC + 4)]];
constant int32_t FC_flash_attn_ext_vec_ns10 [[function_constant(FC_FLASH_ATTN_EXT_VEC + 20)]];
constant int32_t FC_flash_attn_ext_vec_ns20 [[function_constant(FC_FLASH_ATTN_EXT_VEC + 21)]];
constant int32_t FC_flash_attn_ext_vec_nsg [[function_constant(FC_FLASH_ATTN_EXT_VEC + 22)]];
constant int32_t FC_flash_attn_ext_vec_nwg [[function_constant(FC_FLASH_ATTN_EXT_VEC + 23)]];
constant int32_t FC_flash_attn_ext_vec_reduce_DV  [[function_constant(FC_FLASH_ATTN_EXT_VEC_REDUCE + 0)]];
constant int32_t FC_flash_attn_ext_vec_reduce_NWG [[function_constant(FC_FLASH_ATTN_EXT_VEC_REDUCE + 1)]];
template [[host_name("kernel_flash_attn_ext_pad")]] kernel kernel_flash_attn_ext_pad_t kernel_flash_attn_ext_pad<void>;
template [[host_name("kernel_flash_attn_ext_blk")]] kernel kernel_flash_attn_ext_blk_t kernel_flash_attn_ext_blk<void>;
template [[host_name("kernel_flash_attn_ext_vec_reduce")]] kernel kernel_flash_attn_ext_vec_reduce_t kernel_flash_attn_ext_vec_reduce<void>;
template [[host_name("kernel_flash_attn_ext_f32_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_f32_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_f32_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_f32_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_f32_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_f32_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_f32_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_f32_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_f32_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_f32_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_f32_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_f32_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_f32_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_f32_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_f32_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f32_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f32_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_f16_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_f16_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_f16_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_f16_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_f16_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_f16_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_f16_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_f16_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_f16_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_f16_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_f16_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_f16_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_f16_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_f16_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_f16_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<f16_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<f16_t, 576, 512>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_flash_attn_ext_bf16_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_bf16_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_bf16_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_bf16_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_bf16_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_bf16_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_bf16_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_bf16_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_bf16_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_bf16_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_bf16_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_bf16_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_bf16_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_bf16_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_bf16_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<bf16_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<bf16_t, 576, 512>;
#endif
template [[host_name("kernel_flash_attn_ext_q4_0_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_0_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_0_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q4_1_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q4_1_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_0_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_0_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q5_1_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q5_1_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk32_dv32")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk40_dv40")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk48_dv48")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk64_dv64")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk72_dv72")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk80_dv80")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk96_dv96")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk112_dv112")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk128_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk192_dv192")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk192_dv128")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk256_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk320_dv256")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk512_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk576_dv512")]] kernel flash_attn_ext_t kernel_flash_attn_ext<q8_0_t, 576, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk32_dv32")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk64_dv64")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk96_dv96")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk128_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk192_dv192")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk192_dv128")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk256_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk320_dv256")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk512_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk576_dv512")]] kernel flash_attn_ext_vec_t kernel_flash_attn_ext_vec<q8_0_t, 576, 512>;

// Sorting and selection.
template [[host_name("kernel_argsort_f32_i32_asc")]] kernel kernel_argsort_t kernel_argsort_f32_i32<SORT_ORDER_ASC>;
template [[host_name("kernel_argsort_f32_i32_desc")]] kernel kernel_argsort_t kernel_argsort_f32_i32<SORT_ORDER_DESC>;
template [[host_name("kernel_argsort_merge_f32_i32_asc")]] kernel kernel_argsort_merge_t kernel_argsort_merge_f32_i32<SORT_ORDER_ASC>;
template [[host_name("kernel_argsort_merge_f32_i32_desc")]] kernel kernel_argsort_merge_t kernel_argsort_merge_f32_i32<SORT_ORDER_DESC>;

// Convolution, pooling and resampling.
constant bool FC_upscale_aa [[function_constant(FC_UPSCALE + 0)]];
template [[host_name("kernel_im2col_f32")]] kernel kernel_im2col_t kernel_im2col<f32_t>;
template [[host_name("kernel_im2col_ext_f32")]] kernel kernel_im2col_ext_t kernel_im2col_ext<f32_t>;
template [[host_name("kernel_im2col_f16")]] kernel kernel_im2col_t kernel_im2col<f16_t>;
template [[host_name("kernel_im2col_ext_f16")]] kernel kernel_im2col_ext_t kernel_im2col_ext<f16_t>;
template [[host_name("kernel_conv_2d_f32_f32")]] kernel kernel_conv_2d_t kernel_conv_2d<f32_t, f32_t>;
template [[host_name("kernel_conv_2d_f16_f32")]] kernel kernel_conv_2d_t kernel_conv_2d<f16_t, f32_t>;
template [[host_name("kernel_conv_2d_dw_f32_f32")]] kernel kernel_conv_2d_dw_t kernel_conv_2d_dw<f32_t, f32_t>;
template [[host_name("kernel_conv_2d_dw_f16_f32")]] kernel kernel_conv_2d_dw_t kernel_conv_2d_dw<f16_t, f32_t>;
template [[host_name("kernel_conv_2d_dw_tiled_f32_f32")]] kernel kernel_conv_2d_dw_tiled_t kernel_conv_2d_dw_tiled<f32_t, f32_t>;
template [[host_name("kernel_conv_2d_dw_tiled_f16_f32")]] kernel kernel_conv_2d_dw_tiled_t kernel_conv_2d_dw_tiled<f16_t, f32_t>;
template [[host_name("kernel_conv_3d_f32_f32")]] kernel kernel_conv_3d_t kernel_conv_3d<f32_t, f32_t>;
template [[host_name("kernel_conv_3d_f16_f32")]] kernel kernel_conv_3d_t kernel_conv_3d<f16_t, f32_t>;
template [[host_name("kernel_conv_transpose_1d_f32_f32")]] kernel kernel_conv_transpose_1d_t kernel_conv_transpose_1d<f32_t, f32_t>;
template [[host_name("kernel_conv_transpose_1d_f16_f32")]] kernel kernel_conv_transpose_1d_t kernel_conv_transpose_1d<f16_t, f32_t>;
template [[host_name("kernel_conv_transpose_2d_f32_f32")]] kernel kernel_conv_transpose_2d_t kernel_conv_transpose_2d<f32_t, f32_t>;
template [[host_name("kernel_conv_transpose_2d_f16_f32")]] kernel kernel_conv_transpose_2d_t kernel_conv_transpose_2d<f16_t, f32_t>;
template [[host_name("kernel_col2im_1d_f32")]] kernel kernel_col2im_1d_t kernel_col2im_1d<f32_t>;
template [[host_name("kernel_col2im_1d_f16")]] kernel kernel_col2im_1d_t kernel_col2im_1d<f16_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_col2im_1d_bf16")]] kernel kernel_col2im_1d_t kernel_col2im_1d<bf16_t>;
#endif
template [[host_name("kernel_pool_1d_max_f32")]] kernel kernel_pool_1d_t kernel_pool_1d_max<f32_t>;
template [[host_name("kernel_pool_1d_avg_f32")]] kernel kernel_pool_1d_t kernel_pool_1d_avg<f32_t>;
template [[host_name("kernel_pool_2d_max_f32")]] kernel kernel_pool_2d_t kernel_pool_2d_max<f32_t>;
template [[host_name("kernel_pool_2d_avg_f32")]] kernel kernel_pool_2d_t kernel_pool_2d_avg<f32_t>;
template [[host_name("kernel_upscale_nearest_f32")]] kernel kernel_upscale_t kernel_upscale_nearest<f32_t>;
template [[host_name("kernel_upscale_bilinear_f32")]] kernel kernel_upscale_t kernel_upscale_bilinear<f32_t>;
template [[host_name("kernel_upscale_bicubic_f32")]] kernel kernel_upscale_t kernel_upscale_bicubic<f32_t>;
template [[host_name("kernel_timestep_embedding_f32")]] kernel kernel_timestep_embedding_t kernel_timestep_embedding<f32_t>;

// Recurrent and sequence-mixing operators.
#define OP_LIGHTNING_INDEXER_DK    128
#define OP_LIGHTNING_INDEXER_NH    64
#define OP_LIGHTNING_INDEXER_NHPTG 8
#define OP_LIGHTNING_INDEXER_NKPSG 8
#define OP_LIGHTNING_INDEXER_NSG   8
#define OP_LIGHTNING_INDEXER_NBPTG 8
constant short FC_ssm_conv_bs [[function_constant(FC_SSM_CONV + 0)]];
constant short FC_solve_tri_nsg [[function_constant(FC_SOLVE_TRI + 0)]];
constant short FC_solve_tri_n   [[function_constant(FC_SOLVE_TRI + 1)]];
constant short FC_solve_tri_k   [[function_constant(FC_SOLVE_TRI + 2)]];
constant short FC_gated_delta_net_ne20 [[function_constant(FC_GATED_DELTA_NET + 0)]];
constant short FC_gated_delta_net_ne30 [[function_constant(FC_GATED_DELTA_NET + 1)]];
constant short FC_gated_delta_net_K    [[function_constant(FC_GATED_DELTA_NET + 2)]];
template [[host_name("kernel_ssm_conv_f32_f32")]] kernel kernel_ssm_conv_t kernel_ssm_conv<float>;
template [[host_name("kernel_ssm_conv_f32_f32_4")]] kernel kernel_ssm_conv_t kernel_ssm_conv<float4>;
template [[host_name("kernel_ssm_conv_f32_f32_batched")]] kernel kernel_ssm_conv_batched_t kernel_ssm_conv_batched<float>;
template [[host_name("kernel_ssm_conv_f32_f32_batched_4")]] kernel kernel_ssm_conv_batched_t kernel_ssm_conv_batched<float4>;
template [[host_name("kernel_ssm_scan_f32")]] kernel kernel_ssm_scan_t kernel_ssm_scan<float>;
template [[host_name("kernel_rwkv_wkv6_f32")]] kernel kernel_rwkv_wkv6_t kernel_rwkv_wkv6<float>;
template [[host_name("kernel_rwkv_wkv7_f32")]] kernel kernel_rwkv_wkv7_t kernel_rwkv_wkv7<float>;
template [[host_name("kernel_gated_delta_net_f32_1")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net<float, 1>;
template [[host_name("kernel_gated_delta_net_f32_2")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net<float, 2>;
template [[host_name("kernel_gated_delta_net_f32_4")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net<float, 4>;
template [[host_name("kernel_solve_tri_f32")]] kernel kernel_solve_tri_t kernel_solve_tri<float>;
template [[host_name("kernel_lightning_indexer_f32")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<f32_t>;
template [[host_name("kernel_lightning_indexer_f16")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<f16_t>;
template [[host_name("kernel_lightning_indexer_q4_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<q4_0_t>;
template [[host_name("kernel_lightning_indexer_q4_1")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<q4_1_t>;
template [[host_name("kernel_lightning_indexer_q5_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<q5_0_t>;
template [[host_name("kernel_lightning_indexer_q5_1")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<q5_1_t>;
template [[host_name("kernel_lightning_indexer_q8_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<q8_0_t>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_lightning_indexer_bf16")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer<bf16_t>;
#endif
template [[host_name("kernel_dsv4_hc_comb_f32")]] kernel kernel_dsv4_hc_comb_t kernel_dsv4_hc_comb<float>;
template [[host_name("kernel_dsv4_hc_pre_f32")]] kernel kernel_dsv4_hc_pre_t kernel_dsv4_hc_pre<float>;
template [[host_name("kernel_dsv4_hc_post_f32")]] kernel kernel_dsv4_hc_post_t kernel_dsv4_hc_post<float>;

// Optimizer steps.
template [[host_name("kernel_opt_step_adamw_f32")]] kernel kernel_opt_step_adamw_t kernel_opt_step_adamw<float>;
template [[host_name("kernel_opt_step_sgd_f32")]] kernel kernel_opt_step_sgd_t kernel_opt_step_sgd<float>;

// Fused snake activation.
template [[host_name("kernel_snake_f32")]] kernel kernel_snake_t kernel_snake<float>;
template [[host_name("kernel_snake_f16")]] kernel kernel_snake_t kernel_snake<half>;
#if defined(ZARN_METAL_HAS_BF16)
template [[host_name("kernel_snake_bf16")]] kernel kernel_snake_t kernel_snake<bfloat>;
#endif
