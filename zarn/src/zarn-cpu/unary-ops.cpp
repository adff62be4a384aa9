// The elementwise math operators y = f(x): one template over the element function, rows split over
// the workers, every element computed in f32 between the source and destination types.
#define ZARN_FILE "zarn/src/zarn-cpu/unary-ops"
#include "ops-arith.h"

#include "elem.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

using namespace zarn::cpu;

namespace {

// Each functor maps one f32 to one f32 and, f_xielu aside, holds no state. One that also has a
// static row(n, y, x) is detected at compile time by unary_rows and unary_values, which then hand
// it whole f32 runs, so row must give exactly the bits of operator(): half-precision sources still
// go through operator() element by element.
struct f_abs   { float operator()(float x) const { return fabsf(x); } };
// Zeros of either sign and NaN fail both comparisons and give +0.
struct f_sgn   { float operator()(float x) const { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); } };
struct f_neg   { float operator()(float x) const { return -x; } };
struct f_step  { float operator()(float x) const { return x > 0.0f ? 1.0f : 0.0f; } };
struct f_tanh  { float operator()(float x) const { return tanhf(x); } };
// NaN fails the comparison and passes through expm1f, so it stays NaN here, unlike in f_relu.
struct f_elu   { float operator()(float x) const { return x > 0.0f ? x : expm1f(x); } };
// a plain comparison: NaN and -0 give +0
struct f_relu  { float operator()(float x) const { return x > 0.0f ? x : 0.0f; } };
// the vector exponential, so that whole rows run in vector registers with the same bits
struct f_sigmoid {
    float operator()(float x) const { return 1.0f / (zarn_vec_expf_lane(-x) + 1.0f); }
    static void row(int n, float * y, const float * x) { zarn_vec_sigmoid_f32(n, y, x); }
};
// A ramp clamped to 0 .. 1: -3 gives 0, 0 gives 0.5, 3 gives 1. fmaxf drops a NaN operand, so NaN
// gives 0.
struct f_hardsigmoid { float operator()(float x) const { return fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); } };
struct f_exp {
    float operator()(float x) const { return zarn_vec_expf_lane(x); }
    static void row(int n, float * y, const float * x) { zarn_vec_exp_f32(n, y, x); }
};
struct f_hardswish { float operator()(float x) const { return x * fminf(fmaxf((x + 3.0f) / 6.0f, 0.0f), 1.0f); } };
// expf - 1, not expm1f: tiny inputs give 0
struct f_expm1 { float operator()(float x) const { return expf(x) - 1.0f; } };
// Above 20 the added 1 is below f32 resolution (exp(20) is about 4.9e8, where neighbouring floats
// lie 32 apart), so x itself is the result; the cut also keeps expf from overflowing to infinity
// for x near 89 and up.
struct f_softplus { float operator()(float x) const { return x > 20.0f ? x : logf(expf(x) + 1.0f); } };
struct f_floor { float operator()(float x) const { return floorf(x); } };
struct f_ceil  { float operator()(float x) const { return ceilf(x); } };
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3, not the nearest even integer.
struct f_round { float operator()(float x) const { return roundf(x); } };
struct f_trunc { float operator()(float x) const { return truncf(x); } };
struct f_sqr   { float operator()(float x) const { return x * x; } };
struct f_sqrt  { float operator()(float x) const { return sqrtf(x); } };
struct f_sin   { float operator()(float x) const { return sinf(x); } };
struct f_cos   { float operator()(float x) const { return cosf(x); } };
struct f_log   { float operator()(float x) const { return logf(x); } };

// The member order matters: zarn_compute_forward_xielu fills this aggregate by position.
struct f_xielu {
    float alpha_n, alpha_p, beta, eps;
    float operator()(float x) const {
        if (x > 0.0f) {
            return fmaf(alpha_p * x, x, beta * x);
        }
        // Only the argument of expm1f is capped at eps; the x subtracted from it is not. With
        // alpha_n = 1, beta = 0, eps = 0 and x = -1 this is (-0.632 + 1), about 0.368. NaN also
        // takes this branch and stays NaN through the subtraction.
        return fmaf(expm1f(fminf(x, eps)) - x, alpha_n, beta * x);
    }
};

// Runs in every worker, each on its own range of rows. The xielu flag only selects which
// contiguity check applies; the arithmetic comes from f.
template <bool xielu, typename src0_t, typename dst_t, typename F>
void unary_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst, const F & f) {
    const struct zarn_tensor * src0 = dst->src[0];
    if constexpr (xielu) {
        ZARN_ASSERT(zarn_is_contiguous_1(src0) && zarn_is_contiguous_1(dst) && zarn_are_same_shape(src0, dst));
    } else {
        ZARN_ASSERT(zarn_is_contiguous_rows(src0) && zarn_is_contiguous_rows(dst) && zarn_are_same_shape(src0, dst));
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // The loops below index x[e] and y[e] directly, so elements must be packed within a row; rows
    // themselves are reached through the byte strides nb[1] .. nb[3].
    ZARN_ASSERT(nb0 == sizeof(dst_t));
    ZARN_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne0 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    if (ne0 < 1) {
        return;
    }
    for (int64_t i = rr.ir0; i < rr.ir1; i++) {
        // Unflattens row number i into its three outer indices. With ne01 = 4 and ne02 = 3, row 17
        // gives i3 = 17 / 12 = 1, i2 = (17 - 12) / 4 = 1 and i1 = 17 - 12 - 4 = 1.
        const int64_t i3 = i / (ne01 * ne02);
        const int64_t i2 = (i - i3 * ne01 * ne02) / ne01;
        const int64_t i1 = i - i3 * ne01 * ne02 - i2 * ne01;
        const src0_t * x = at<src0_t>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        dst_t        * y = at<dst_t>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        int64_t e = 0;
        if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<dst_t, float> && requires { &F::row; }) {
            // a row kernel with the element function's bits
            for (; e < ne0; e += std::min<int64_t>(ne0 - e, 1 << 30)) {
                // The kernels count in int while rows count in int64_t, so a longer row goes in
                // pieces of at most 2^30 elements.
                F::row((int) std::min<int64_t>(ne0 - e, 1 << 30), y + e, x + e);
            }
        } else if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<dst_t, float>) {
            // blocks of 16 through a local block: the simple functions then run in vector registers
            // (y may be x, which keeps the plain loop scalar); the same value for each element
            for (; e + 16 <= ne0; e += 16) {
                float t[16];
                for (int l = 0; l < 16; l++) t[l] = f(x[e + l]);
                for (int l = 0; l < 16; l++) y[e + l] = t[l];
            }
        }
        // Picks up where the branches above stopped: nothing after a row kernel, up to 15 elements
        // after the blocks of 16, and the whole row when either type is not f32.
        for (; e < ne0; e++) {
            y[e] = from_f32<dst_t>(f(to_f32(x[e])));
        }
    }
}

// Turns the runtime type pair into one unary_rows instance. The pairs accepted here are the ones
// zarn_cpu_unary_op_supported reports; keep the two in step, since any other pair logs an error
// and aborts.
template <bool xielu = false, typename F>
void unary_op(const struct zarn_compute_params * params, struct zarn_tensor * dst, const F & f) {
    const zarn_type ts = dst->src[0]->type;
    const zarn_type td = dst->type;
    if (ts == ZARN_TYPE_F32 && td == ZARN_TYPE_F32) {
        return unary_rows<xielu, float, float>(params, dst, f);
    }
    if (ts == ZARN_TYPE_F16 && td == ZARN_TYPE_F32) {
        return unary_rows<xielu, zarn_fp16_t, float>(params, dst, f);
    }
    if (ts == ZARN_TYPE_F16 && td == ZARN_TYPE_F16) {
        return unary_rows<xielu, zarn_fp16_t, zarn_fp16_t>(params, dst, f);
    }
    if (ts == ZARN_TYPE_BF16 && td == ZARN_TYPE_F32) {
        return unary_rows<xielu, zarn_bf16_t, float>(params, dst, f);
    }
    if (ts == ZARN_TYPE_BF16 && td == ZARN_TYPE_BF16) {
        return unary_rows<xielu, zarn_bf16_t, zarn_bf16_t>(params, dst, f);
    }
    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: unsupported types: dst: %s, src0: %s\n",
                      xielu ? "unary_op_functor" : "unary_op", zarn_type_name(td), zarn_type_name(ts));
    ZARN_ABORT("fatal error");
}

} // namespace

namespace {

// n packed values through the element function f, as unary_rows computes a row of them (its row
// kernel where F has one): the same bits for any part of a row.
template <typename F>
void unary_values(int64_t n, float * y, const float * x, const F & f) {
    if constexpr (requires { &F::row; }) {
        for (int64_t e = 0; e < n; e += std::min<int64_t>(n - e, 1 << 30)) {
            F::row((int) std::min<int64_t>(n - e, 1 << 30), y + e, x + e);
        }
    } else {
        for (int64_t e = 0; e < n; e++) {
            y[e] = f(x[e]);
        }
    }
}

} // namespace

// A null y makes this a pure query: the return value says whether op is handled, and x is not
// read. On false nothing has been written. The functors are the ones the graph operators use, so
// f32 results agree with theirs bit for bit.
bool zarn_cpu_unary_values_f32(enum zarn_unary_op op, int64_t n, float * y, const float * x) {
    switch (op) {
        case ZARN_UNARY_OP_NEG:     if (y != nullptr) unary_values(n, y, x, f_neg{});     return true;
        case ZARN_UNARY_OP_TANH:    if (y != nullptr) unary_values(n, y, x, f_tanh{});    return true;
        case ZARN_UNARY_OP_RELU:    if (y != nullptr) unary_values(n, y, x, f_relu{});    return true;
        case ZARN_UNARY_OP_SIGMOID: if (y != nullptr) unary_values(n, y, x, f_sigmoid{}); return true;
        case ZARN_UNARY_OP_EXP:     if (y != nullptr) unary_values(n, y, x, f_exp{});     return true;
        default:                    return false;
    }
}

// The destination comes first. Half types may keep their type or widen to f32, but f32 never
// narrows: (F32, F16) is true, (F16, F32) is false, and F16 to BF16 is false too.
bool zarn_cpu_unary_op_supported(zarn_type dst, zarn_type src0) {
    return (src0 == ZARN_TYPE_F32 && dst == ZARN_TYPE_F32) ||
           ((src0 == ZARN_TYPE_F16 || src0 == ZARN_TYPE_BF16) && (dst == src0 || dst == ZARN_TYPE_F32));
}

// fn{} builds the functor without arguments, so this suits only stateless ones; xielu, which reads
// parameters from the node, is written out below.
#define ZARN_UNARY_ROUTINE(name, fn)                                                                   \
    void zarn_compute_forward_##name(const struct zarn_compute_params * params, struct zarn_tensor * dst) { \
        unary_op(params, dst, fn{});                                                                  \
    }

ZARN_UNARY_ROUTINE(abs, f_abs)
ZARN_UNARY_ROUTINE(sgn, f_sgn)
ZARN_UNARY_ROUTINE(neg, f_neg)
ZARN_UNARY_ROUTINE(step, f_step)
ZARN_UNARY_ROUTINE(tanh, f_tanh)
ZARN_UNARY_ROUTINE(elu, f_elu)
ZARN_UNARY_ROUTINE(relu, f_relu)
ZARN_UNARY_ROUTINE(sigmoid, f_sigmoid)
ZARN_UNARY_ROUTINE(hardsigmoid, f_hardsigmoid)
ZARN_UNARY_ROUTINE(exp, f_exp)
ZARN_UNARY_ROUTINE(hardswish, f_hardswish)
ZARN_UNARY_ROUTINE(expm1, f_expm1)
ZARN_UNARY_ROUTINE(softplus, f_softplus)
ZARN_UNARY_ROUTINE(floor, f_floor)
ZARN_UNARY_ROUTINE(ceil, f_ceil)
ZARN_UNARY_ROUTINE(round, f_round)
ZARN_UNARY_ROUTINE(trunc, f_trunc)
ZARN_UNARY_ROUTINE(sqr, f_sqr)
ZARN_UNARY_ROUTINE(sqrt, f_sqrt)
ZARN_UNARY_ROUTINE(sin, f_sin)
ZARN_UNARY_ROUTINE(cos, f_cos)
ZARN_UNARY_ROUTINE(log, f_log)

void zarn_compute_forward_xielu(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    // Parameters 1 to 4 land in alpha_n, alpha_p, beta and eps in that order; reordering either
    // side would silently swap coefficients.
    const f_xielu f = { zarn_get_op_params_f32(dst, 1), zarn_get_op_params_f32(dst, 2), zarn_get_op_params_f32(dst, 3),
                        zarn_get_op_params_f32(dst, 4) };
    unary_op<true>(params, dst, f);
}
