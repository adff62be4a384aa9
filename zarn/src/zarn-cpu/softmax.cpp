// SOFT_MAX with scale, mask, ALiBi slopes and sinks; SOFT_MAX_BACK; DIAG_MASK_INF and DIAG_MASK_ZERO.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace zarn::cpu;

// Softmax, its gradient and diagonal masking over float rows, each entry point running on every
// worker and taking that worker's share of rows from ith and nth. The forward pass builds each row
// of scores in the worker's own slice of wdata, adds the mask weighted by the head's slope, then
// writes exponentials to dst and divides them by their sum. The backward pass needs only the
// softmax output and the incoming gradient. Both mask entry points share one helper, which has
// worker 0 copy the source and the others wait at a barrier before values are overwritten.
void zarn_compute_forward_soft_max(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const struct zarn_tensor * src2 = dst->src[2];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }

    const float scale    = zarn_get_op_params_f32(dst, 0);
    const float max_bias = zarn_get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr = zarn_nrows(src0);
    // A worker without a row leaves before the wdata check. An empty tensor also ends here, so
    // log2 below sees at least one head.
    if (params->ith >= nr) {
        return;
    }

    const uint32_t n_head      = (uint32_t) ne02;
    // Largest power of two not above the head count: 12 heads give 8. With max_bias 8, m0 is 2^-1
    // = 0.5 and m1 is 2^-0.5, about 0.707.
    const uint32_t n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
    const float m0 = exp2f(-max_bias / (float) n_head_log2);
    const float m1 = exp2f((max_bias * -0.5f) / (float) n_head_log2);

    // Slices lie ne00 + 16 floats apart, which leaves 64 bytes between neighbouring workers' rows.
    // For ne00 = 100, worker 2 uses floats 232 to 331, so wdata must hold 1328 bytes.
    const size_t row_end = sizeof(float) * ((size_t) params->ith * (size_t) (ne00 + 16) + (size_t) ne00);
    ZARN_ASSERT(params->wdata != nullptr && row_end <= params->wsize);
    float * w = (float *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16);

    const bool    mask_f16 = src1 != nullptr && src1->type == ZARN_TYPE_F16;
    const float * sinks    = src2 != nullptr ? (const float *) src2->data : nullptr;

    // every nth row across the planes: within each plane alone, a token's scores ([n_kv, 1, n_head])
    // all went to worker 0
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        // Unravels the flat row number: with ne01 = 3 and ne02 = 2, row 10 becomes i03 = 1, i02 =
        // 1, i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const uint32_t h = (uint32_t) i02;
        float slope = 1.0f;
        if (max_bias > 0.0f) {
            // With 12 heads, heads 0 to 7 take m0^1 to m0^8, and heads 8 to 11 take the odd powers
            // m1^1, m1^3, m1^5 and m1^7.
            slope = h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
        }
        const float * x = at<float>(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
        float       * y = at<float>(dst->data, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);

        // Scaling comes before the mask, so mask values are not scaled.
        zarn::vdsp::smul(ne00, w, x, scale);
        if (src1 != nullptr) {
            // The mask repeats over dims 2 and 3 by modulo, but is indexed directly by i01, so it
            // needs a row for each row of a plane.
            const char * mrow = at(src1->data, i01 * src1->nb[1] + (i02 % src1->ne[2]) * src1->nb[2] +
                                                   (i03 % src1->ne[3]) * src1->nb[3]);
            if (mask_f16) {
                const zarn_fp16_t * mp = (const zarn_fp16_t *) mrow;
                for (int64_t i = 0; i < ne00; i++) {
                    w[i] = fmaf(slope, to_f32(mp[i]), w[i]);
                }
            } else {
                const float * mp = (const float *) mrow;
                for (int64_t i = 0; i < ne00; i++) {
                    w[i] = fmaf(slope, mp[i], w[i]);
                }
            }
        }

        float max = zarn::vdsp::maxv(ne00, w);
        double sum;
        if (sinks != nullptr) {
            const float sink = sinks[i02];
            // Counting the sink in the maximum keeps every exponent at or below zero. The sink
            // enters the sum but gets no output: scores {0, 0} with sink 0 give 1/3 each, so the
            // row adds up to 2/3.
            max = max > sink ? max : sink;
            sum = zarn_vec_soft_max_f32((int) ne00, y, w, max) + (double) expf(sink - max);
        } else {
            sum = zarn_vec_soft_max_f32((int) ne00, y, w, max);
        }
        const float inv = (float) (1.0 / sum);
        zarn::vdsp::smul(ne00, y, y, inv);
    }
}

// Computes dx = scale * y * (dy - dot(y, dy)) per row, without building the Jacobian. For y =
// {0.25, 0.75}, dy = {1, 0} and scale 1, the dot is 0.25 and dx is {0.1875, -0.1875}.
void zarn_compute_forward_soft_max_ext_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0]; // dy
    const struct zarn_tensor * src1 = dst->src[1]; // y
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_is_contiguous(src0));
    ZARN_ASSERT(zarn_is_contiguous(src1));
    ZARN_ASSERT(zarn_is_contiguous(dst));
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_are_same_shape(src1, dst));
    const float scale    = zarn_get_op_params_f32(dst, 0);
    const float max_bias = zarn_get_op_params_f32(dst, 1);
    ZARN_ASSERT(max_bias == 0.0f);

    const int64_t nc = src0->ne[0];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t i = rr.ir0; i < rr.ir1; i++) {
        // Stepping by nb[1] alone reaches rows of the higher dims too, because contiguity was
        // asserted above.
        const float * dy = at<float>(src0->data, i * src0->nb[1]);
        const float * y  = at<float>(src1->data, i * src1->nb[1]);
        float       * dx = at<float>(dst->data, i * dst->nb[1]);
        float d = 0.0f;
        // The dot product must be complete before dx is written, since dx may be the same memory
        // as dy.
        zarn_vec_dot_f32((int) nc, &d, 0, y, 0, dy, 0, 1);
        if (dx != dy) {
            memcpy(dx, dy, sizeof(float) * (size_t) nc);
        }
        for (int64_t k = 0; k < nc; k++) {
            dx[k] = dx[k] - d;
            dx[k] = dx[k] * y[k];
        }
        zarn::vdsp::smul(nc, dx, dx, scale);
    }
}

// Overwrites the entries right of the diagonal shifted by n_past and leaves the rest as copied.
static void diag_mask_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst, float value) {
    const struct zarn_tensor * src0 = dst->src[0];
    const int32_t n_past = zarn_get_op_params_i32(dst, 0);
    ZARN_ASSERT(n_past >= 0);

    if (src0->data != dst->data) {
        if (params->ith == 0) {
            ZARN_ASSERT(zarn_nelements(dst) == zarn_nelements(src0));
            ZARN_ASSERT(zarn_is_contiguous(dst) && zarn_is_contiguous(src0));
            memcpy(dst->data, src0->data, zarn_nbytes(dst));
        }
        // Without this wait, worker 0's copy could overwrite values another worker had already
        // masked.
        zarn_barrier(params->threadpool);
    }
    ZARN_ASSERT(dst->nb[0] == sizeof(float));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));

    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    const int64_t nz = zarn_nrows(src0) / nr;
    // matrix k at both strides of dst: a destination whose dim 3 is not packed over dim 2 stays inside its own bytes
    const int64_t ne2 = dst->ne[2] > 0 ? dst->ne[2] : 1;
    for (int64_t k = 0; k < nz; k++) {
        char * mat = at(dst->data, (k % ne2) * dst->nb[2] + (k / ne2) * dst->nb[3]);
        // Later rows have fewer entries to mask, so interleaving rows evens out the work.
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            float * row = (float *) (mat + j * dst->nb[1]);
            for (int64_t i = n_past; i < nc; i++) {
                // With n_past = 2, row 1 keeps columns 0 to 3 and is overwritten from column 4 on.
                if (i > n_past + j) {
                    row[i] = value;
                }
            }
        }
    }
}

void zarn_compute_forward_diag_mask_inf(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    if (dst->src[0]->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    // Minus infinity turns into a weight of 0 in a later softmax.
    diag_mask_f32(params, dst, -std::numeric_limits<float>::infinity());
}

void zarn_compute_forward_diag_mask_zero(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    if (dst->src[0]->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    diag_mask_f32(params, dst, 0.0f);
}
