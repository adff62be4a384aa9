// RMS_NORM and MUL of f32 rows, and the two fused into one pass.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops.h"

#include "zarn-impl.h"

#include <cmath>

// f64 sum of squares, each square formed in f32 and added in element order
static double sum_of_squares(const float * x, int64_t n) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; i++) {
        // Squaring before the widening fixes the rounding, and both the plain and the fused norm
        // get their mean from here. An |x| above about 1.8e19 squares to infinity in f32, which
        // makes the caller's scale 0.
        sum += (double) (x[i] * x[i]);
    }
    return sum;
}

// Every row is divided by its own root mean square. With eps = 0 the row 3, 4 has a mean square of
// 12.5, a scale of about 0.2828 and the result 0.8485, 1.1314.
void zarn_compute_forward_rms_norm(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = zarn_get_op_params_f32(dst, 0);
    // Keeps the value under the root from going negative, and turns away a NaN too. A row of zeros
    // relies on eps being above 0 for a finite scale.
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            // Rows are dealt out in turn within each plane: of 8 rows and 3 workers, worker 1
            // takes 1, 4 and 7. No row is shared, so no locking is needed.
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float       * y = (float *) ((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                // The division happens in f64 and narrows to f32 once, at the end.
                const float mean  = (float) (sum_of_squares(x, ne00) / (double) ne00);
                const float scale = 1.0f / sqrtf(eps + mean);
                for (int64_t k = 0; k < ne00; k++) {
                    // The row has been read in full for the scale before its first write, so y may
                    // be the same memory as x.
                    y[k] = x[k] * scale;
                }
            }
        }
    }
}

// Goes straight from the norm's input to the product's output. dst_rms_norm lends its source and
// eps, but its own data is never written, so nothing else may read it after this pass.
void zarn_compute_forward_rms_norm_mul_fused(const struct zarn_compute_params * params,
                                             struct zarn_tensor * dst_rms_norm, struct zarn_tensor * dst_mul) {
    ZARN_ASSERT(dst_mul != nullptr);
    ZARN_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);

    const struct zarn_tensor * src0 = dst_rms_norm->src[0];
    // The norm may be either operand of the product; the weight is the other one.
    const struct zarn_tensor * w    = dst_mul->src[0] == dst_rms_norm ? dst_mul->src[1] : dst_mul->src[0];
    const struct zarn_tensor * dst  = dst_mul;
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = zarn_get_op_params_f32(dst_rms_norm, 0);
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                // Dimensions 1 to 3 of the weight wrap round, so one weight row can serve all
                // rows. Dimension 0 does not wrap: a weight row must supply ne00 packed f32
                // values.
                const float * wr = (const float *) ((const char *) w->data + (i01 % w->ne[1]) * w->nb[1] +
                                                    (i02 % w->ne[2]) * w->nb[2] + (i03 % w->ne[3]) * w->nb[3]);
                float * y = (float *) ((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
                const float mean  = (float) (sum_of_squares(x, ne00) / (double) ne00);
                const float scale = 1.0f / sqrtf(eps + mean);
                for (int64_t k = 0; k < ne00; k++) {
                    // The brackets keep the order and rounding of the two separate nodes; folding
                    // scale * wr[k] first could change the last bit.
                    y[k] = (x[k] * scale) * wr[k];
                }
            }
        }
    }
}

void zarn_compute_forward_mul(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F32 || src1->type != ZARN_TYPE_F32 || dst->type != ZARN_TYPE_F32) {
        ZARN_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op",
                   zarn_type_name(dst->type), zarn_type_name(src0->type), zarn_type_name(src1->type));
    }
    // Only src1 may be broadcast; src0 fixes the shape of the result.
    ZARN_ASSERT(zarn_can_repeat(src1, src0) && zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(dst->nb[0] == sizeof(float));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0];
    const int64_t nr   = zarn_nrows(src0);
    // Rounded up, so 10 rows over 4 workers give ranges of 3, 3, 3 and 1. With 5 rows the last
    // worker would start at 6 and end at 5, and its loop simply doesn't run.
    const int64_t dr   = (nr + params->nth - 1) / params->nth;
    const int64_t ir0  = dr * params->ith;
    const int64_t ir1  = ir0 + dr < nr ? ir0 + dr : nr;
    const bool    rows_packed = zarn_is_contiguous_rows(src1);

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        float       * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        // Each index is wrapped by src1's size, which repeats its rows and planes over src0.
        const char  * b = (const char *) src1->data + (i1 % src1->ne[1]) * src1->nb[1] +
                          (i2 % src1->ne[2]) * src1->nb[2] + (i3 % src1->ne[3]) * src1->nb[3];
        if (rows_packed) {
            const float * br = (const float *) b;
            // src1's row is laid end to end over the longer one: with ne00 = 6 and ne10 = 2, y[3]
            // is x[3] * br[1].
            for (int64_t r = 0; r < ne00 / ne10; r++) {
                for (int64_t k = 0; k < ne10; k++) {
                    y[r * ne10 + k] = x[r * ne10 + k] * br[k];
                }
            }
        } else {
            // Elements of src1 lie apart here, so each is reached through its byte stride.
            for (int64_t i0 = 0; i0 < ne00; i0++) {
                y[i0] = x[i0] * *(const float *) (b + (i0 % ne10) * src1->nb[0]);
            }
        }
    }
}
