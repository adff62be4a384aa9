// CROSS_ENTROPY_LOSS and its gradient, and the in-place AdamW and SGD parameter updates.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <cmath>

using zarn::cpu::at;
using zarn::cpu::split_rows;

// Each worker sums p * log_softmax(x) over its own share of rows, parks that partial sum in the
// shared work buffer, and worker 0 alone turns the partial sums into the scalar result after the
// barrier.
void zarn_compute_forward_cross_entropy_loss(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0]; // logits
    const zarn_tensor * src1 = dst->src[1]; // targets
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int     ith = params->ith;
    const int     nth = params->nth;
    const int64_t nc  = src0->ne[0];
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
    ZARN_ASSERT(src0->nb[0] == zarn_type_size(src0->type));
    ZARN_ASSERT(src1->nb[0] == zarn_type_size(src1->type));
    ZARN_ASSERT(zarn_are_same_shape(src0, src1));
    ZARN_ASSERT(zarn_is_scalar(dst));
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    // The work buffer holds nth partial sums, then one scratch row of nc floats per worker. With
    // nth = 4 and nc = 10 that is 44 floats, and worker 2 has its scratch row at float 4 + 20 =
    // 24, so no two workers write the same element.
    ZARN_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float * sums = (float *) params->wdata;
    float * st   = sums + nth + ith * nc;

    const int64_t nr = zarn_nrows(src0);
    const auto [ir0, ir1] = split_rows(nr, ith, nth);
    float sum = 0.0f;
    for (int64_t r = ir0; r < ir1; r++) {
        const float * x = at<float>(src0->data, r * (int64_t) src0->nb[1]);
        const float * p = at<float>(src1->data, r * (int64_t) src1->nb[1]);
        const float max = zarn::vdsp::maxv(nc, x);
        const float lse = (float) zarn_vec_log_soft_max_f32((int) nc, st, x, max);
        // Taking the log of the row's sum off turns the scratch row into log-probabilities.
        // Working in logs avoids the log of a probability that has underflowed to 0.
        for (int64_t i = 0; i < nc; i++) {
            st[i] = st[i] - lse;
        }
        for (int64_t i = 0; i < nc; i++) {
            st[i] = st[i] * p[i];
        }
        sum += zarn::vdsp::sve(nc, st);
    }
    // Written even by a worker that got no rows (sum is then 0), because worker 0 adds up nth
    // slots regardless of how the rows were split.
    sums[ith] = sum;
    // Worker 0 must not read the slots before the other workers have stored theirs.
    zarn_barrier(params->threadpool);

    if (ith == 0) {
        float * out = (float *) dst->data;
        out[0] = zarn::vdsp::sve(nth, sums);
        // The loss is the negated mean over rows: two rows with sums -0.5 and -1.5 give -2 *
        // (-1/2) = 1.
        out[0] *= -1.0f / (float) nr;
    }
}

// Writes d * (softmax(x) - p) row by row. A row depends on no other row, so this needs neither the
// work buffer nor a barrier, unlike the forward pass.
void zarn_compute_forward_cross_entropy_loss_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * grad  = dst->src[0]; // gradient at the loss, element 0
    const zarn_tensor * src0f = dst->src[1]; // logits
    const zarn_tensor * src1f = dst->src[2]; // targets
    if (grad->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_is_contiguous(dst));
    ZARN_ASSERT(zarn_is_contiguous(src0f));
    ZARN_ASSERT(zarn_is_contiguous(src1f));
    ZARN_ASSERT(zarn_is_contiguous(grad));
    ZARN_ASSERT(zarn_are_same_shape(src0f, src1f) && zarn_are_same_shape(src0f, dst));

    const int64_t nc = src0f->ne[0];
    const int64_t nr = zarn_nrows(src0f);
    const auto [ir0, ir1] = split_rows(nr, params->ith, params->nth);
    // The division by the row count mirrors the mean taken in the forward pass; the two must
    // change together or the gradient no longer matches the loss.
    const float d = ((const float *) grad->data)[0] / (float) nr;
    for (int64_t r = ir0; r < ir1; r++) {
        float *       y = at<float>(dst->data, r * (int64_t) dst->nb[1]);
        const float * x = at<float>(src0f->data, r * (int64_t) src0f->nb[1]);
        const float * p = at<float>(src1f->data, r * (int64_t) src1f->nb[1]);
        const float max = zarn::vdsp::maxv(nc, x);
        const double sum = zarn_vec_soft_max_f32((int) nc, y, x, max);
        // The helper leaves unnormalized exponentials in y and returns their sum, so this scaling
        // is what makes y a probability row.
        zarn::vdsp::smul(nc, y, y, (float) (1.0 / sum));
        // With probabilities 0.7, 0.2, 0.1 and targets 1, 0, 0 the row becomes -0.3, 0.2, 0.1,
        // before the scaling by d.
        for (int64_t i = 0; i < nc; i++) {
            y[i] = y[i] - p[i];
        }
        zarn::vdsp::smul(nc, y, y, d);
    }
}

namespace {

// The parameter tensor's rows; its byte offsets are applied to every tensor of the step.
template <typename F>
void each_param_row(const zarn_compute_params * params, const zarn_tensor * src0, F && fn) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const auto [ir0, ir1] = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // Splits the flat row number into its three outer indices. With ne01 = 3 and ne02 = 2, row
        // 10 gives i3 = 10 / 6 = 1, i2 = 4 / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        fn(i1 * (int64_t) src0->nb[1] + i2 * (int64_t) src0->nb[2] + i3 * (int64_t) src0->nb[3]);
    }
}

bool same_strides(const zarn_tensor * a, const zarn_tensor * b) {
    return a->nb[0] == b->nb[0] && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] && a->nb[3] == b->nb[3];
}

} // namespace

// Updates the weights and both moment tensors in place through the source tensors; dst->data is
// not touched here. Workers take disjoint rows, so they need no synchronization among themselves.
void zarn_compute_forward_opt_step_adamw(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0         = dst->src[0];
    const zarn_tensor * src0_grad    = dst->src[1];
    const zarn_tensor * src0_grad_m  = dst->src[2];
    const zarn_tensor * src0_grad_v  = dst->src[3];
    const zarn_tensor * adamw_params = dst->src[4];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const size_t nb00 = src0->nb[0];
    ZARN_ASSERT(zarn_are_same_shape(src0, src0_grad));
    ZARN_ASSERT(zarn_are_same_shape(src0, src0_grad_m));
    ZARN_ASSERT(zarn_are_same_shape(src0, src0_grad_v));
    ZARN_ASSERT(zarn_nelements(adamw_params) == 7);
    ZARN_ASSERT(nb00 == sizeof(float));
    // src0's offsets address all four tensors: another layout would reach outside them
    ZARN_ASSERT(same_strides(src0, src0_grad) && same_strides(src0, src0_grad_m) && same_strides(src0, src0_grad_v));

    const float * p      = zarn_get_data_f32(adamw_params);
    const float   alpha  = p[0];
    const float   beta1  = p[1];
    const float   beta2  = p[2];
    const float   eps    = p[3];
    const float   wd     = p[4];
    const float   beta1h = p[5];
    const float   beta2h = p[6];
    if (alpha == 0.0f) {
        // a zero rate marks a skipped step (the optimizer saw a non-finite loss): w, m and v keep their values
        return;
    }
    // The factor 1 - alpha * wd applies weight decay straight to the weight, apart from the
    // gradient and the moments. With alpha 0.001 and wd 0.1 it is 0.9999.
    const float   keep   = std::fma(-alpha, wd, 1.0f);
    const float   b1c    = 1.0f - beta1;
    const float   b2c    = 1.0f - beta2;
    const int64_t n      = src0->ne[0];

    each_param_row(params, src0, [&](int64_t off) {
        float *       w = at<float>(src0->data, off);
        const float * g = at<float>(src0_grad->data, off);
        float *       m = at<float>(src0_grad_m->data, off);
        float *       v = at<float>(src0_grad_v->data, off);
        for (int64_t i = 0; i < n; i++) {
            // Both moments are advanced before the weight, which reads the new values; moving the
            // weight line up would apply the previous step's moments.
            m[i] = std::fma(m[i], beta1, b1c * g[i]);
            v[i] = std::fma(v[i], beta2, b2c * (g[i] * g[i]));
            // beta1h and beta2h multiply the moments, and eps sits outside the root, so a positive
            // eps keeps the divisor above 0 when v is 0. From m = v = 0 with g = 2, beta1 0.9 and
            // beta2 0.999, m is 0.2 and v is 0.004; factors of 10 and 1000 make the quotient 2 /
            // (2 + eps), a step of nearly alpha.
            w[i] = std::fma(w[i], keep, ((beta1h * m[i]) * (-alpha)) / (eps + sqrtf(beta2h * v[i])));
        }
    });
}

void zarn_compute_forward_opt_step_sgd(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0       = dst->src[0];
    const zarn_tensor * src0_grad  = dst->src[1];
    const zarn_tensor * sgd_params = dst->src[2];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error - sgd is F32 only");
    }
    const size_t nb00 = src0->nb[0];
    ZARN_ASSERT(zarn_are_same_shape(src0, src0_grad));
    ZARN_ASSERT(zarn_nelements(sgd_params) == 2);
    ZARN_ASSERT(nb00 == sizeof(float));
    // The gradient is read at offsets computed from the weights' strides, so both need the same
    // layout.
    ZARN_ASSERT(same_strides(src0, src0_grad));

    const float * p     = zarn_get_data_f32(sgd_params);
    const float   alpha = p[0];
    const float   wd    = p[1];
    if (alpha == 0.0f) {
        // a skipped step: a non-finite gradient times 0 would still reach w
        return;
    }
    const float   keep  = std::fma(-alpha, wd, 1.0f);
    const int64_t n     = src0->ne[0];

    each_param_row(params, src0, [&](int64_t off) {
        float *       w = at<float>(src0->data, off);
        const float * g = at<float>(src0_grad->data, off);
        for (int64_t i = 0; i < n; i++) {
            // Decay and gradient step in one expression: w = 1, g = 0.5, alpha = 0.1 and wd = 0.01
            // give 1 * 0.999 - 0.05 = 0.949.
            w[i] = std::fma(w[i], keep, g[i] * (-alpha));
        }
    });
}
