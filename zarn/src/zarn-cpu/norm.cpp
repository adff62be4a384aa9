// Row normalisations of f32 tensors: NORM, RMS_NORM (alone and fused with the MUL that follows it),
// RMS_NORM_BACK, GROUP_NORM and L2_NORM. Rows are interleaved over the workers within each plane.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "vdsp.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

using namespace zarn::cpu;

// f64 sum of squares, each square formed in f32: eight partial sums (element i in sum i mod 8, one
// chain of additions each, so a row does not wait on one addition per element), folded as
// ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), then the last n mod 8 squares in order.
// The sums are held as two halves of four: one vector of eight doubles went through the stack on
// every step under AVX2 (7 cycles an element).
static double sum_of_squares(int64_t n, const float * x) {
    typedef float  v4f __attribute__((vector_size(16)));
    typedef double v4d __attribute__((vector_size(32)));
    v4d lo = {}, hi = {};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v4f a, b;
        memcpy(&a, x + i, sizeof(a));
        memcpy(&b, x + i + 4, sizeof(b));
        a = a * a;
        b = b * b;
        lo = lo + __builtin_convertvector(a, v4d);
        hi = hi + __builtin_convertvector(b, v4d);
    }
    double sum = ((lo[0] + hi[0]) + (lo[2] + hi[2])) + ((lo[1] + hi[1]) + (lo[3] + hi[3]));
    for (; i < n; i++) {
        sum += (double) (x[i] * x[i]);
    }
    return sum;
}

static float rms_scale(int64_t n, const float * x, float eps) {
    const float mean = (float) (sum_of_squares(n, x) / (double) n);
    return 1.0f / sqrtf(eps + mean);
}

// Calls fn(i01, i02, i03) for the rows of a [ne1, ne2, ne3] tensor that worker ith takes: every nth
// row across the planes (interleaving within each plane alone gave a tensor of one row a plane, a
// prompt's tokens along dimension 2, all to worker 0).
template <typename F>
static void for_interleaved_rows(const struct zarn_compute_params * params, const struct zarn_tensor * t, F && fn) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2], nr = zarn_nrows(t);
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        fn(ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3);
    }
}

// The same for the rows split_rows gives worker ith, in order across the planes: a worker's rows lie
// together, so that a run of element-wise nodes taken block by block can hold the norm in a block.
template <typename F>
static void for_split_rows(const struct zarn_compute_params * params, const struct zarn_tensor * t, F && fn) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    const row_range rr = split_rows(zarn_nrows(t), params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        fn(ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3);
    }
}

static int64_t row_off(const struct zarn_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2] + i3 * (int64_t) t->nb[3];
}

void zarn_cpu_norm_row(int64_t n, float * y, const float * x, float eps) {
    const float m = -(zarn::vdsp::sve(n, x) / (float) n);
    zarn::vdsp::sadd(n, y, x, m);
    const float v = zarn::vdsp::measqv(n, y);
    zarn::vdsp::smul(n, y, y, 1.0f / sqrtf(eps + v));
}

void zarn_compute_forward_norm(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    const float eps = zarn_get_op_params_f32(dst, 0);
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t n   = src0->ne[0];
    const float   nf  = (float) n;
    const bool packed = src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    const int64_t s0  = (int64_t) src0->nb[0], d0 = (int64_t) dst->nb[0];

    for_split_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const char * x = at(src0->data, row_off(src0, i01, i02, i03));
        char       * y = at(dst->data, row_off(dst, i01, i02, i03));
        if (packed) {
            zarn_cpu_norm_row(n, (float *) y, (const float *) x, eps);
        } else {
            float sum = 0.0f;
            for (int64_t i = 0; i < n; i++) {
                sum += *(const float *) (x + i * s0);
            }
            const float mean = sum / nf;
            float v = 0.0f;
            for (int64_t i = 0; i < n; i++) {
                const float d = *(const float *) (x + i * s0) - mean;
                *(float *) (y + i * d0) = d;
                v = fmaf(d, d, v);
            }
            const float s = 1.0f / sqrtf(eps + v / nf);
            for (int64_t i = 0; i < n; i++) {
                *(float *) (y + i * d0) *= s;
            }
        }
    });
}

void zarn_compute_forward_rms_norm(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = zarn_get_op_params_f32(dst, 0);
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float * x = at<float>(src0->data, row_off(src0, i01, i02, i03));
        float       * y = at<float>(dst->data, row_off(dst, i01, i02, i03));
        zarn::vdsp::smul(n, y, x, rms_scale(n, x, eps));
    });
}

void zarn_compute_forward_rms_norm_mul_fused(const struct zarn_compute_params * params,
                                             struct zarn_tensor * dst_rms_norm, struct zarn_tensor * dst_mul) {
    ZARN_ASSERT(dst_mul != nullptr);
    ZARN_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);

    const struct zarn_tensor * src0 = dst_rms_norm->src[0];
    const struct zarn_tensor * w    = dst_mul->src[0] == dst_rms_norm ? dst_mul->src[1] : dst_mul->src[0];
    const struct zarn_tensor * dst  = dst_mul;
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = zarn_get_op_params_f32(dst_rms_norm, 0);
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float * x  = at<float>(src0->data, row_off(src0, i01, i02, i03));
        const float * wr = at<float>(w->data, row_off(w, i01 % w->ne[1], i02 % w->ne[2], i03 % w->ne[3]));
        float       * y  = at<float>(dst->data, row_off(dst, i01, i02, i03));
        const float s = rms_scale(n, x, eps);
        // eight lanes: vectors of sixteen went through the stack under AVX2
        typedef float v8 __attribute__((vector_size(32)));
        int64_t k = 0;
        for (; k + 8 <= n; k += 8) {
            v8 a, b;
            memcpy(&a, x + k, sizeof(a));
            memcpy(&b, wr + k, sizeof(b));
            a = (a * s) * b;
            memcpy(y + k, &a, sizeof(a));
        }
        for (; k < n; k++) {
            y[k] = (x[k] * s) * wr[k];
        }
    });
}

void zarn_compute_forward_rms_norm_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0]; // dz
    const struct zarn_tensor * src1 = dst->src[1]; // x
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst) && zarn_are_same_shape(src0, src1));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(src1->nb[0] == sizeof(float));
    const float eps = zarn_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0];
    const float   n    = (float) ne00;
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float * dz = at<float>(src0->data, row_off(src0, i01, i02, i03));
        const float * x  = at<float>(src1->data, row_off(src1, i01, i02, i03));
        float       * dx = at<float>(dst->data, row_off(dst, i01, i02, i03));
        double sxx = 0.0, sxdz = 0.0;
        for (int64_t k = 0; k < ne00; k++) {
            sxx  += (double) (x[k] * x[k]);
            sxdz += (double) (x[k] * dz[k]);
        }
        const float r = 1.0f / sqrtf(eps + (float) sxx / n);
        const float c = -(float) sxdz / fmaf(eps, n, (float) sxx);
        for (int64_t k = 0; k < ne00; k++) {
            dx[k] = r * fmaf(x[k], c, dz[k]);
        }
    });
}

void zarn_compute_forward_group_norm(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    const int32_t n_groups = zarn_get_op_params_i32(dst, 0);
    const float   eps      = zarn_get_op_params_f32(dst, 1);
    // the group size divides by it
    ZARN_ASSERT(n_groups > 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
    const int64_t C = src0->ne[2];
    const int64_t G = (C + n_groups - 1) / n_groups;

    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = g * G;
        const int64_t end   = start + G < C ? start + G : C;
        if (start >= end) {
            continue;
        }
        const double N = (double) (ne00 * ne01 * (end - start));
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = at<float>(src0->data, row_off(src0, i01, i02, i03));
                    double part = 0.0;
                    for (int64_t k = 0; k < ne00; k++) {
                        part += (double) x[k];
                    }
                    sum += part;
                }
            }
            const float mean = (float) (sum / N);
            double total = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = at<float>(src0->data, row_off(src0, i01, i02, i03));
                    float       * y = at<float>(dst->data, row_off(dst, i01, i02, i03));
                    double part = 0.0;
                    for (int64_t k = 0; k < ne00; k++) {
                        const float d = x[k] - mean;
                        y[k] = d;
                        part += (double) (d * d);
                    }
                    total += part;
                }
            }
            const float variance = (float) (total / N);
            const float s = 1.0f / sqrtf(eps + variance);
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    float * y = at<float>(dst->data, row_off(dst, i01, i02, i03));
                    zarn::vdsp::smul(ne00, y, y, s);
                }
            }
        }
    }
}

float zarn_cpu_l2_scale(int64_t n, const float * x, float eps) {
    // fmaxf: a NaN length gives eps
    return 1.0f / fmaxf(sqrtf((float) sum_of_squares(n, x)), eps);
}

void zarn_compute_forward_l2_norm(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    const float eps = zarn_get_op_params_f32(dst, 0);
    ZARN_ASSERT(eps >= 0.0f);

    const int64_t n  = src0->ne[0];
    const int64_t s0 = (int64_t) src0->nb[0], d0 = (int64_t) dst->nb[0];
    const bool packed = s0 == (int64_t) sizeof(float) && d0 == (int64_t) sizeof(float);
    for_split_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const char * x = at(src0->data, row_off(src0, i01, i02, i03));
        char       * y = at(dst->data, row_off(dst, i01, i02, i03));
        // packed rows take the eight-partial sum of the RMS norm (one serial chain of f64 additions
        // per element held the row up); strided ones keep the order of their elements
        if (packed) {
            zarn::vdsp::smul(n, (float *) y, (const float *) x, zarn_cpu_l2_scale(n, (const float *) x, eps));
            return;
        }
        double q = 0.0;
        for (int64_t i = 0; i < n; i++) {
            const float v = *(const float *) (x + i * s0);
            q += (double) (v * v);
        }
        // fmaxf: a NaN length gives eps
        const float s = 1.0f / fmaxf(sqrtf((float) q), eps);
        for (int64_t i = 0; i < n; i++) {
            *(float *) (y + i * d0) = s * *(const float *) (x + i * s0);
        }
    });
}
