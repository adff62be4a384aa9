// The UNARY dispatcher with GELU, GELU_QUICK, SILU and GELU_ERF; LEAKY_RELU, SILU_BACK, SCALE and CLAMP.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "traits.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

using namespace zarn::cpu;

namespace {

// GELU of an f32 through the half-precision table, with the cut-offs at -10 and 10
inline float gelu_f32(float x) {
    // Both cut-offs are inclusive and skip the table: -10.0 gives exactly 0 and 10.0 gives back
    // 10.0. A NaN fails both comparisons and goes on to the table lookup.
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    // The bit pattern of x rounded to half precision is the table index, so between the cut-offs
    // nearby floats that round to the same half share one result. From 10 upwards x is returned
    // with its full f32 precision.
    return to_f32(zarn_table_gelu_f16[zarn_fp32_to_fp16(x)]);
}

// There are no cut-offs here, unlike in gelu_f32: large inputs of either sign are also rounded to
// half precision and looked up.
inline float gelu_quick_f32(float x) {
    return to_f32(zarn_table_gelu_quick_f16[zarn_fp32_to_fp16(x)]);
}

// Computes x/2 * (1 + erf(x / sqrt(2))) directly, without a table; 0.70710677 is 1/sqrt(2). For x
// = 1, erf(0.7071) is about 0.6827, so the result is 0.5 * 1.6827 = 0.8413.
inline float gelu_erf(float x) {
    return (0.5f * x) * (erff(x * 0.70710677f) + 1.0f);
}

// Standard row split over src0's rows, rows packed; fn(n, y, x) on each row of the worker.
template <typename T, typename F>
void each_row(const struct zarn_compute_params * params, struct zarn_tensor * dst, F && fn) {
    const struct zarn_tensor * src0 = dst->src[0];
    const int n = (int) src0->ne[0];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    // A row without elements leaves nothing for fn to do, so the worker returns before any row
    // address is formed.
    if (n < 1) {
        return;
    }
    for (int64_t r = rr.ir0; r < rr.ir1; r++) {
        // Unravels the flat row number into three indices, the outermost first. With ne01 = 3 and
        // ne02 = 2, row 10 gives i3 = 10 / 6 = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = r / (ne01 * ne02);
        const int64_t i2 = (r - i3 * ne01 * ne02) / ne01;
        const int64_t i1 = r - i3 * ne01 * ne02 - i2 * ne01;
        // The indices come from src0's sizes, but each tensor applies its own byte strides, so dst
        // may have other row padding than src0. Within a row fn steps by whole elements of T,
        // which is why elements must be adjacent in both tensors.
        fn(n, at<T>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]),
           at<T>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]));
    }
}

// The type of src0 alone picks the path, and dst is written in that same type. The f32 path
// applies the cut-offs of gelu_f32, while the f16 path relies on the table over its whole range.
void unary_gelu(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32:
            return each_row<float>(params, dst, [](int n, float * y, const float * x) {
                for (int i = 0; i < n; i++) y[i] = gelu_f32(x[i]);
            });
        case ZARN_TYPE_F16:
            return each_row<zarn_fp16_t>(params, dst, [](int n, zarn_fp16_t * y, const zarn_fp16_t * x) {
                // A half value is itself the table index and the entry is already a half, so no
                // conversion happens in either direction.
                for (int i = 0; i < n; i++) y[i] = zarn_table_gelu_f16[x[i]];
            });
        default:
            ZARN_ABORT("fatal error");
    }
}

// Both types read the same table, so an f32 input that half precision can hold exactly gets the
// same value as its f16 counterpart.
void unary_gelu_quick(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32:
            return each_row<float>(params, dst, [](int n, float * y, const float * x) {
                for (int i = 0; i < n; i++) y[i] = gelu_quick_f32(x[i]);
            });
        case ZARN_TYPE_F16:
            return each_row<zarn_fp16_t>(params, dst, [](int n, zarn_fp16_t * y, const zarn_fp16_t * x) {
                for (int i = 0; i < n; i++) y[i] = zarn_table_gelu_quick_f16[x[i]];
            });
        default:
            ZARN_ABORT("fatal error");
    }
}

// Whole f32 rows go to the shared vector routine, whereas f16 elements are widened one by one,
// computed in f32 and rounded back once.
void unary_silu(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32:
            return each_row<float>(params, dst, [](int n, float * y, const float * x) { zarn_vec_silu_f32(n, y, x); });
        case ZARN_TYPE_F16:
            return each_row<zarn_fp16_t>(params, dst, [](int n, zarn_fp16_t * y, const zarn_fp16_t * x) {
                for (int i = 0; i < n; i++) {
                    const float v = to_f32(x[i]);
                    // This is v * sigmoid(v) written as a single division. For v = 2 it is 2 /
                    // (0.1353 + 1) = 1.762. For v = -100 expf overflows to infinity and the
                    // quotient becomes -0, which is the right limit.
                    y[i] = from_f32<zarn_fp16_t>(v / (expf(-v) + 1.0f));
                }
            });
        default:
            ZARN_ABORT("fatal error");
    }
}

// Evaluates the error function for each element instead of using a table, so f32 input keeps its
// full precision; f16 input is rounded once, when the result is stored.
void unary_gelu_erf(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32:
            return each_row<float>(params, dst, [](int n, float * y, const float * x) {
                for (int i = 0; i < n; i++) y[i] = gelu_erf(x[i]);
            });
        case ZARN_TYPE_F16:
            return each_row<zarn_fp16_t>(params, dst, [](int n, zarn_fp16_t * y, const zarn_fp16_t * x) {
                for (int i = 0; i < n; i++) y[i] = from_f32<zarn_fp16_t>(gelu_erf(to_f32(x[i])));
            });
        default:
            ZARN_ABORT("fatal error");
    }
}

// Row r of t in the order of its own sizes.
inline int64_t row_off(const struct zarn_tensor * t, const struct zarn_tensor * shape, int64_t r) {
    // The sizes come from shape and only the strides from t, so the same r names the same
    // coordinates in several tensors whose strides differ. With sizes 3 and 2, row 4 is i3 = 0, i2
    // = 1, i1 = 1; with strides nb[1] = 16 and nb[2] = 48 its offset is 16 + 48 = 64 bytes.
    const int64_t ne1 = shape->ne[1], ne2 = shape->ne[2];
    const int64_t i3 = r / (ne1 * ne2);
    const int64_t i2 = (r - i3 * ne1 * ne2) / ne1;
    const int64_t i1 = r - i3 * ne1 * ne2 - i2 * ne1;
    return i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2] + i3 * (int64_t) t->nb[3];
}

template <typename T>
void leaky_relu(struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const float slope = zarn_get_op_params_f32(dst, 0);
    const int64_t nc = src0->ne[0];
    const int64_t nr = zarn_nrows(src0);
    // Walks the full set of rows without a split, so it must run on a single worker;
    // zarn_compute_forward_leaky_relu sees to that.
    for (int64_t r = 0; r < nr; r++) {
        const T * x = at<T>(src0->data, row_off(src0, src0, r));
        T       * y = at<T>(dst->data, row_off(dst, src0, r));
        for (int64_t i = 0; i < nc; i++) {
            const float v = to_f32(x[i]);
            // One of the two clamped terms is zero, which replaces a branch on the sign. With
            // slope 0.1, v = -2 gives 0.1 * -2 + 0 = -0.2 and v = 3 gives 0.1 * 0 + 3 = 3. Since
            // fminf and fmaxf both drop a NaN operand, a NaN input comes out as 0 for a finite
            // slope.
            y[i] = from_f32<T>(fmaf(slope, fminf(v, 0.0f), fmaxf(v, 0.0f)));
        }
    }
}

template <typename T>
void silu_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0]; // dy
    const struct zarn_tensor * src1 = dst->src[1]; // x
    // The sizes of x drive the loops and the offsets of all three tensors, so dy and dst are
    // expected to have its shape; their strides may differ.
    const int64_t nc = src1->ne[0];
    const row_range rr = split_rows(zarn_nrows(src1), params->ith, params->nth);
    for (int64_t r = rr.ir0; r < rr.ir1; r++) {
        const T * dy = at<T>(src0->data, row_off(src0, src1, r));
        const T * x  = at<T>(src1->data, row_off(src1, src1, r));
        T       * dx = at<T>(dst->data, row_off(dst, src1, r));
        for (int64_t i = 0; i < nc; i++) {
            const float xv = to_f32(x[i]);
            // s is sigmoid(x). The derivative of x * s is s * (1 + x * (1 - s)), which the next
            // statement multiplies by dy. For x = 0, s is 0.5 and dx is 0.5 * dy; for x = 2, s is
            // 0.8808 and the factor is 0.8808 * 1.2384 = 1.091.
            const float s  = 1.0f / (expf(-xv) + 1.0f);
            dx[i] = from_f32<T>((to_f32(dy[i]) * s) * fmaf(xv, 1.0f - s, 1.0f));
        }
    }
}

template <typename T>
void clamp_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst, float min, float max) {
    const struct zarn_tensor * src0 = dst->src[0];
    const int64_t nc = src0->ne[0];
    const int64_t nr = zarn_nrows(src0);
    // Rows are dealt out in turn rather than in blocks as split_rows does: with nth = 4, worker 1
    // takes rows 1, 5, 9 and so on. Each row still has exactly one owner, so workers write without
    // locking.
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const T * x = at<T>(src0->data, row_off(src0, src0, r));
        T       * y = at<T>(dst->data, row_off(dst, src0, r));
        for (int64_t i = 0; i < nc; i++) {
            const float v = to_f32(x[i]);
            // The upper bound is applied first and the lower one last, so min wins if it exceeds
            // max. With bounds 0 and 6, 9 becomes 6 and -1 becomes 0; a NaN fails v < max and
            // therefore becomes 6.
            const float a = v < max ? v : max;
            y[i] = from_f32<T>(a > min ? a : min);
        }
    }
}

} // namespace

void zarn_compute_forward_unary(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    // The slot is read as unsigned so that one comparison rejects both ends of the range: a stored
    // -1 turns into 4294967295. The test runs before the value is used as an enum, and it takes
    // TRUNC as the highest operator, so one numbered after it needs this bound moved as well as a
    // new case.
    const uint32_t op = (uint32_t) zarn_get_op_params_i32(dst, 0);
    if (op > ZARN_UNARY_OP_TRUNC) {
        ZARN_ABORT("fatal error");
    }
    switch (zarn_get_unary_op(dst)) {
        case ZARN_UNARY_OP_ABS:         return zarn_compute_forward_abs(params, dst);
        case ZARN_UNARY_OP_SGN:         return zarn_compute_forward_sgn(params, dst);
        case ZARN_UNARY_OP_NEG:         return zarn_compute_forward_neg(params, dst);
        case ZARN_UNARY_OP_STEP:        return zarn_compute_forward_step(params, dst);
        case ZARN_UNARY_OP_TANH:        return zarn_compute_forward_tanh(params, dst);
        case ZARN_UNARY_OP_ELU:         return zarn_compute_forward_elu(params, dst);
        case ZARN_UNARY_OP_RELU:        return zarn_compute_forward_relu(params, dst);
        case ZARN_UNARY_OP_SIGMOID:     return zarn_compute_forward_sigmoid(params, dst);
        case ZARN_UNARY_OP_GELU:        return unary_gelu(params, dst);
        case ZARN_UNARY_OP_GELU_QUICK:  return unary_gelu_quick(params, dst);
        case ZARN_UNARY_OP_SILU:        return unary_silu(params, dst);
        case ZARN_UNARY_OP_HARDSWISH:   return zarn_compute_forward_hardswish(params, dst);
        case ZARN_UNARY_OP_HARDSIGMOID: return zarn_compute_forward_hardsigmoid(params, dst);
        case ZARN_UNARY_OP_EXP:         return zarn_compute_forward_exp(params, dst);
        case ZARN_UNARY_OP_EXPM1:       return zarn_compute_forward_expm1(params, dst);
        case ZARN_UNARY_OP_SOFTPLUS:    return zarn_compute_forward_softplus(params, dst);
        case ZARN_UNARY_OP_GELU_ERF:    return unary_gelu_erf(params, dst);
        case ZARN_UNARY_OP_XIELU:       return zarn_compute_forward_xielu(params, dst);
        case ZARN_UNARY_OP_FLOOR:       return zarn_compute_forward_floor(params, dst);
        case ZARN_UNARY_OP_CEIL:        return zarn_compute_forward_ceil(params, dst);
        case ZARN_UNARY_OP_ROUND:       return zarn_compute_forward_round(params, dst);
        case ZARN_UNARY_OP_TRUNC:       return zarn_compute_forward_trunc(params, dst);
        // Reached by a value that passes the range check but has no case above.
        default:                        ZARN_ABORT("fatal error");
    }
}

void zarn_compute_forward_leaky_relu(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_type type = dst->src[0]->type;
    // The type test stands before the worker test, so an unsupported type aborts on whichever
    // worker gets here first, not just on worker 0.
    if (type != ZARN_TYPE_F32 && type != ZARN_TYPE_F16) {
        ZARN_ABORT("fatal error");
    }
    // Worker 0 computes the complete result and the others return at once; without this test they
    // would all write the same rows.
    if (params->ith != 0) {
        return;
    }
    if (type == ZARN_TYPE_F32) {
        leaky_relu<float>(dst);
    } else {
        leaky_relu<zarn_fp16_t>(dst);
    }
}

// The type of dy selects the instance, and x and dst are then accessed as that same type.
void zarn_compute_forward_silu_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32: return silu_back<float>(params, dst);
        case ZARN_TYPE_F16: return silu_back<zarn_fp16_t>(params, dst);
        default:            ZARN_ABORT("fatal error");
    }
}

void zarn_compute_forward_scale(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    // Contiguity is what allows the loop below to address row r as r * nb[1] across the outer
    // dimensions. With 3 rows per plane, row 4 lies at 4 * nb[1], which equals nb[2] + nb[1].
    ZARN_ASSERT(zarn_is_contiguous(src0));
    ZARN_ASSERT(zarn_is_contiguous(dst));
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    const float s = zarn_get_op_params_f32(dst, 0);
    const float b = zarn_get_op_params_f32(dst, 1);

    const int64_t nc = src0->ne[0];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t r = rr.ir0; r < rr.ir1; r++) {
        float       * y = at<float>(dst->data, r * (int64_t) dst->nb[1]);
        const float * x = at<float>(src0->data, r * (int64_t) src0->nb[1]);
        // Computes y = x * s + b; a zero b, of either sign, needs the multiplication alone.
        if (b == 0.0f) {
            zarn::vdsp::smul(nc, y, x, s);
        } else {
            zarn::vdsp::smsa(nc, y, x, s, b);
        }
    }
}

void zarn_compute_forward_clamp(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const float min = zarn_get_op_params_f32(dst, 0);
    const float max = zarn_get_op_params_f32(dst, 1);
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    switch (src0->type) {
        case ZARN_TYPE_F32:
            // The strides are checked per type because clamp_rows indexes elements as a plain
            // array, which needs them adjacent in both tensors. Strides of the outer dimensions
            // are free, as row_off applies them.
            ZARN_ASSERT(nb0 == sizeof(float));
            ZARN_ASSERT(nb00 == sizeof(float));
            return clamp_rows<float>(params, dst, min, max);
        case ZARN_TYPE_F16:
            ZARN_ASSERT(nb0 == sizeof(zarn_fp16_t));
            ZARN_ASSERT(nb00 == sizeof(zarn_fp16_t));
            return clamp_rows<zarn_fp16_t>(params, dst, min, max);
        default:
            ZARN_ABORT("fatal error");
    }
}
