// OUT_PROD: dst[i0, i1] = sum over k of src0[i0, k] * src1[i1, k] for every slice, each element +0
// followed by the fused multiply-adds of k = 0, 1, ... in ascending order (any worker count, same bits).
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

using zarn::cpu::at;

namespace {

// d[i] = fma(x[i], s, d[i]) over n elements.
inline void fma_row(int64_t n, float * d, const float * x, float s) {
    for (int64_t i = 0; i < n; i++) {
        // The fused form rounds once per step, where a separate multiply and add would round twice
        // and could change the low bits.
        d[i] = std::fma(x[i], s, d[i]);
    }
}

} // namespace

// Workers split the destination rows, and each row is built whole by one worker, so no two workers
// add into the same element. Source type picks the path: f32 rows are used in place, while F16 and
// block-quantized rows are widened to f32 first.
void zarn_compute_forward_out_prod(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const zarn_type type = src0->type;

    zarn_to_float_t to_float = nullptr;
    const bool is_f32 = type == ZARN_TYPE_F32;
    if (type == ZARN_TYPE_F16) {
        to_float = [](const void * x, float * y, int64_t n) { zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) x, y, n); };
    } else if (!is_f32) {
        // Q8_1, Q8_K and the remaining non-quantized types leave to_float null and end in the
        // abort below, as does a type whose traits hold no converter.
        const bool block = zarn_is_quantized(type) && type != ZARN_TYPE_Q8_1 && type != ZARN_TYPE_Q8_K;
        to_float = block ? zarn_get_type_traits(type)->to_float : nullptr;
        if (to_float == nullptr) {
            ZARN_ABORT("fatal error");
        }
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb0 = dst->nb[0];
    if (is_f32) {
        ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(ne0 == ne00);
        ZARN_ASSERT(ne1 == ne10);
        ZARN_ASSERT(ne2 == ne12);
        ZARN_ASSERT(ne3 == ne13);
        // Only the f32 path lets src0 have fewer slices than dst; the counts must divide evenly,
        // so that each src0 slice serves a run of equal length.
        ZARN_ASSERT(ne2 % ne02 == 0);
        ZARN_ASSERT(ne3 % ne03 == 0);
        ZARN_ASSERT(nb00 == sizeof(float));
        ZARN_ASSERT(nb0 == sizeof(float));
    } else if (type == ZARN_TYPE_F16) {
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
        ZARN_ASSERT(ne02 == ne12);
        ZARN_ASSERT(ne03 == ne13);
        ZARN_ASSERT(ne2 == ne12);
        ZARN_ASSERT(ne3 == ne13);
        ZARN_ASSERT(nb00 == sizeof(zarn_fp16_t));
        ZARN_ASSERT(nb0 == sizeof(float));
        ZARN_ASSERT(ne0 == ne00);
        ZARN_ASSERT(ne1 == ne10);
    } else {
        ZARN_ASSERT(ne02 == ne12);
        ZARN_ASSERT(ne03 == ne13);
        ZARN_ASSERT(ne2 == ne12);
        ZARN_ASSERT(ne3 == ne13);
        ZARN_ASSERT(nb00 == zarn_type_size(type));
        ZARN_ASSERT(nb0 == sizeof(float));
        ZARN_ASSERT(ne0 == ne00);
        ZARN_ASSERT(ne1 == ne10);
    }

    // The rows are accumulated into, so they must start at zero. One worker clears the whole
    // tensor as a single packed run of floats.
    if (params->ith == 0) {
        memset(dst->data, 0, (size_t) (ne0 * ne1 * ne2 * ne3) * sizeof(float));
    }
    // Without this wait, a late clear could wipe sums another worker has already added. The early
    // return for an empty share comes after it, so every worker reaches the barrier.
    zarn_barrier(params->threadpool);

    const zarn::cpu::row_range r = zarn::cpu::split_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    if (r.ir0 >= r.ir1 || ne01 < 1) {
        return;
    }
    // f32: each destination slice run shares one src0 slice (division, not modulo)
    const int64_t dps2 = is_f32 ? ne2 / ne02 : 1;
    // With ne3 = 6 and ne03 = 2 this is 3: destination slices 0 to 2 read src0 slice 0, and slices
    // 3 to 5 read slice 1.
    const int64_t dps3 = is_f32 ? ne3 / ne03 : 1;
    // no work buffer when no row needs converting: no step from a null base (undefined)
    float * scratch = params->wdata ? (float *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16) : nullptr;

    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        // The flat row number is split back into indices. With ne1 = 4 and ne2 = 3, row 17 gives
        // i3 = 1, i2 = (17 - 12) / 4 = 1 and i1 = 1.
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t i2 = (ir - i3 * ne1 * ne2) / ne1;
        const int64_t i1 = ir - i3 * ne1 * ne2 - i2 * ne1;
        const int64_t i02 = i2 / dps2, i03 = i3 / dps3;
        float * d = at<float>(dst->data, i1 * (int64_t) dst->nb[1] + i2 * (int64_t) dst->nb[2] + i3 * (int64_t) dst->nb[3]);
        const char * a = at(src0->data, i02 * (int64_t) src0->nb[2] + i03 * (int64_t) src0->nb[3]);
        // This points at element i1 of src1's first row; stepping by nb[1] below then walks down
        // that column, one scalar per k.
        const char * b = at(src1->data, i1 * (int64_t) src1->nb[0] + i2 * (int64_t) src1->nb[2] + i3 * (int64_t) src1->nb[3]);
        for (int64_t k = 0; k < ne01; k++) {
            const char * row = a + k * (int64_t) src0->nb[1];
            const float s = *at<float>(b, k * (int64_t) src1->nb[1]);
            if (is_f32) {
                fma_row(ne0, d, (const float *) row, s);
            } else {
                // The worker's own scratch row is overwritten for each k, so it must be consumed
                // by fma_row before the next conversion.
                to_float(row, scratch, ne00);
                fma_row(ne0, d, scratch, s);
            }
        }
    }
}
