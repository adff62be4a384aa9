// ADD (plain floats), SUB, MUL and DIV: src1 repeated over src0 by index modulo its sizes.
#define ZARN_FILE "zarn/src/zarn-cpu/binary-ops"
#include "ops-arith.h"

#include "elem.h"
#include "vdsp.h"
#include "zarn-impl.h"

using namespace zarn::cpu;

namespace {

// Each operator supplies the same arithmetic in two forms: apply for a single pair and row for n
// packed floats. binary_op picks one according to types and layout, so the two must agree.
struct op_add {
    static float apply(float a, float b) { return a + b; }
    static void row(int64_t n, float * y, const float * a, const float * b) { zarn::vdsp::add(n, y, a, b); }
};
// The first operand comes from src0 and the second from src1, so the order matters here and in
// op_div: 5 and 2 give 3.
struct op_sub {
    static float apply(float a, float b) { return a - b; }
    static void row(int64_t n, float * y, const float * a, const float * b) { zarn::vdsp::sub(n, y, a, b); }
};
struct op_mul {
    static float apply(float a, float b) { return a * b; }
    static void row(int64_t n, float * y, const float * a, const float * b) { zarn::vdsp::mul(n, y, a, b); }
};
// A zero divisor is not treated specially; under IEEE rules 1 / 0 gives infinity and 0 / 0 gives
// NaN.
struct op_div {
    static float apply(float a, float b) { return a / b; }
    static void row(int64_t n, float * y, const float * a, const float * b) { zarn::vdsp::div(n, y, a, b); }
};

template <typename op, typename src0_t, typename src1_t, typename dst_t>
void binary_op(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];

    // Each size of src0 has to be a multiple of src1's, which makes the modulo indexing and the
    // division into repeats below come out even.
    ZARN_ASSERT(zarn_can_repeat(src1, src0) && zarn_are_same_shape(src0, dst));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // Packed elements are demanded of dst and src0 only; src1 may have another element stride,
    // which the last branch of the loop handles.
    ZARN_ASSERT(nb0 == sizeof(dst_t));
    ZARN_ASSERT(nb00 == sizeof(src0_t));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const bool rows_packed = zarn_is_contiguous_rows(src1);
    // A compile-time constant, so the f32 vector calls are not instantiated for the 16-bit types.
    constexpr bool all_f32 = std::is_same_v<src0_t, float> && std::is_same_v<src1_t, float> && std::is_same_v<dst_t, float>;

    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;

        dst_t        * y = at<dst_t>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const src0_t * x = at<src0_t>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        // The modulo wraps src1's indices: with ne11 = 2, row 5 of src0 uses row 1, and a size of
        // 1 yields index 0 throughout. The pointer stays in bytes because the element stride is
        // applied later.
        const char   * b = at(src1->data, (i1 % ne11) * src1->nb[1] + (i2 % ne12) * src1->nb[2] + (i3 % ne13) * src1->nb[3]);

        // Tested before the packed case, which would also accept a row of one element but would
        // then make ne00 calls of length 1. For 16-bit types a single value does take the branches
        // below.
        if (all_f32 && ne10 == 1) {
            // one value for the whole row (a routed expert's weight): one pass, not a call per element
            if constexpr (all_f32) {
                const float s = *(const float *) b;
                if constexpr (std::is_same_v<op, op_mul>) {
                    // the vector form (a plain loop stays scalar, as y may be x): each element x * s
                    zarn::vdsp::smul(ne00, y, x, s);
                } else if constexpr (std::is_same_v<op, op_add>) {
                    zarn::vdsp::sadd(ne00, y, x, s);
                } else {
                    for (int64_t i0 = 0; i0 < ne00; i0++) {
                        y[i0] = op::apply(x[i0], s);
                    }
                }
            }
        } else if (rows_packed) {
            const src1_t * br = (const src1_t *) b;
            // Lays src1's row end to end over src0's. With ne00 = 12 and ne10 = 4 there are 3
            // repeats, starting at elements 0, 4 and 8.
            for (int64_t r = 0; r < ne00 / ne10; r++) {
                if constexpr (all_f32) {
                    op::row(ne10, y + r * ne10, x + r * ne10, br);
                } else {
                    for (int64_t k = 0; k < ne10; k++) {
                        // Both operands are widened to f32 and the result is rounded once to dst's
                        // type; with an f32 dst it keeps its full precision.
                        y[r * ne10 + k] = from_f32<dst_t>(op::apply(to_f32(x[r * ne10 + k]), to_f32(br[k])));
                    }
                }
            }
        } else {
            for (int64_t i0 = 0; i0 < ne00; i0++) {
                // Here src1's elements are not adjacent, as after a transpose, so each is located
                // by its byte stride. With ne10 = 3, element 7 of src0 uses element 1 of src1.
                const src1_t v = *(const src1_t *) (b + (i0 % ne10) * src1->nb[0]);
                y[i0] = from_f32<dst_t>(op::apply(to_f32(x[i0]), to_f32(v)));
            }
        }
    }
}

template <typename op>
void binary_dispatch(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    // Turns the three run-time types into one of seven template instances; other combinations end
    // in the abort below, which names all three.
    const zarn_type t0 = dst->src[0]->type;
    const zarn_type t1 = dst->src[1]->type;
    const zarn_type td = dst->type;
    if (t0 == ZARN_TYPE_F32 && t1 == ZARN_TYPE_F32 && td == ZARN_TYPE_F32) {
        return binary_op<op, float, float, float>(params, dst);
    }
    if (t0 == ZARN_TYPE_F16 && t1 == ZARN_TYPE_F16 && td == ZARN_TYPE_F16) {
        return binary_op<op, zarn_fp16_t, zarn_fp16_t, zarn_fp16_t>(params, dst);
    }
    if (t0 == ZARN_TYPE_F16 && t1 == ZARN_TYPE_F32 && td == ZARN_TYPE_F16) {
        return binary_op<op, zarn_fp16_t, float, zarn_fp16_t>(params, dst);
    }
    if (t0 == ZARN_TYPE_F16 && t1 == ZARN_TYPE_F32 && td == ZARN_TYPE_F32) {
        return binary_op<op, zarn_fp16_t, float, float>(params, dst);
    }
    if (t0 == ZARN_TYPE_BF16 && t1 == ZARN_TYPE_BF16 && td == ZARN_TYPE_BF16) {
        return binary_op<op, zarn_bf16_t, zarn_bf16_t, zarn_bf16_t>(params, dst);
    }
    if (t0 == ZARN_TYPE_BF16 && t1 == ZARN_TYPE_F32 && td == ZARN_TYPE_BF16) {
        return binary_op<op, zarn_bf16_t, float, zarn_bf16_t>(params, dst);
    }
    if (t0 == ZARN_TYPE_BF16 && t1 == ZARN_TYPE_F32 && td == ZARN_TYPE_F32) {
        return binary_op<op, zarn_bf16_t, float, float>(params, dst);
    }
    ZARN_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op",
               zarn_type_name(td), zarn_type_name(t0), zarn_type_name(t1));
}

} // namespace

// Answers in advance whether binary_dispatch has an instance for these types, so the two lists
// must change together. dst is the first argument here.
bool zarn_cpu_binary_op_supported(zarn_type dst, zarn_type src0, zarn_type src1) {
    switch (src0) {
        case ZARN_TYPE_F32:
            return src1 == ZARN_TYPE_F32 && dst == ZARN_TYPE_F32;
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
            // A 16-bit src0 allows either three equal types or an f32 src1, in which case dst may
            // be src0's type or f32. Two different 16-bit types cannot be mixed.
            return (src1 == src0 && dst == src0) || (src1 == ZARN_TYPE_F32 && (dst == src0 || dst == ZARN_TYPE_F32));
        default:
            return false;
    }
}

// Serves ADD when src0 is f32, f16 or bf16; zarn_compute_forward_add sends quantized types
// elsewhere.
void zarn_compute_forward_add_non_quantized(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    binary_dispatch<op_add>(params, dst);
}
void zarn_compute_forward_sub(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    binary_dispatch<op_sub>(params, dst);
}
void zarn_compute_forward_mul(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    binary_dispatch<op_mul>(params, dst);
}
void zarn_compute_forward_div(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    binary_dispatch<op_div>(params, dst);
}
