// CONV_TRANSPOSE_1D and CONV_TRANSPOSE_2D: every input position scattered through the kernel into a
// larger output, as dot products of channel vectors rearranged into the work buffer by worker 0.
// Offsets into the buffer and the tensors are 64-bit: large channel counts must not wrap.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstring>

using zarn::cpu::at;

namespace {

using dot_fn = void (*)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

// Input value as the kernel's element type stores it (rounded to half precision for an f16 kernel).
inline void put_input(void * buf, int64_t i, float v, bool f16) {
    // The index counts elements, not bytes, so the cast picks the step. Input and weights must
    // share one type because a single dot function reads both.
    if (f16) {
        ((zarn_fp16_t *) buf)[i] = zarn_fp32_to_fp16(v);
    } else {
        ((float *) buf)[i] = v;
    }
}

} // namespace

// Worker 0 packs weights and input so that the Cin values of one position lie side by side, then
// all workers add dot products into their own output channels. Each worker must enter with the
// same params buffer, since all of them derive wk and ws from it.
void zarn_compute_forward_conv_transpose_1d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F16 && src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const bool f16 = src0->type == ZARN_TYPE_F16;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    if (f16) {
        ZARN_ASSERT(nb00 == sizeof(zarn_fp16_t));
    } else {
        ZARN_ASSERT(nb00 == sizeof(float));
    }
    ZARN_ASSERT(nb10 == sizeof(float));

    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L = src1->ne[0];
    const int64_t s = zarn_get_op_params_i32(dst, 0);
    const size_t  es = f16 ? 2 : 4;
    char * wk = (char *) params->wdata;
    // The packed input starts right after the K * Cout * Cin weights, so the work buffer must hold
    // (K * Cout + L) * Cin elements of es bytes.
    char * ws = wk + (size_t) (K * Cout * Cin) * es;

    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t ci = 0; ci < Cin; ci++)
            for (int64_t co = 0; co < Cout; co++) {
                const char * row = at(src0->data, co * (int64_t) src0->nb[1] + ci * (int64_t) src0->nb[2]);
                for (int64_t k = 0; k < K; k++) {
                    // Channels become the innermost index. With K = 3 and Cin = 4, the weight co =
                    // 1, k = 2, ci = 3 lands at (1 * 3 + 2) * 4 + 3 = 23, inside the run that
                    // starts at 20. The raw copy keeps f16 weights unconverted.
                    memcpy(wk + (size_t) ((co * K + k) * Cin + ci) * es, row + k * (int64_t) es, es);
                }
            }
        for (int64_t ci = 0; ci < Cin; ci++) {
            const float * row = at<float>(src1->data, ci * (int64_t) src1->nb[1]);
            for (int64_t l = 0; l < L; l++) {
                put_input(ws, l * Cin + ci, row[l], f16);
            }
        }
        // The output has to start at zero because the loop below adds to it.
        memset(dst->data, 0, zarn_nbytes(dst));
    }
    // Holds the other workers until packing and zeroing are finished; without it they could read
    // unfilled data or have their sums wiped.
    zarn_barrier(params->threadpool);

    const dot_fn dot = f16 ? zarn_vec_dot_f16 : zarn_vec_dot_f32;
    // The split is by output channel, so a row of dst is summed by one worker and the additions
    // need no lock.
    const zarn::cpu::row_range r = zarn::cpu::split_rows(Cout, params->ith, params->nth);
    for (int64_t co = r.ir0; co < r.ir1; co++) {
        float * y = at<float>(dst->data, co * (int64_t) dst->nb[1]);
        for (int64_t l = 0; l < L; l++) {
            for (int64_t k = 0; k < K; k++) {
                float v = 0.0f;
                dot((int) Cin, &v, 0, ws + (size_t) (l * Cin) * es, 0, wk + (size_t) ((co * K + k) * Cin) * es, 0, 1);
                // Neighbouring inputs overlap when K > s, hence the sum. With L = 3, K = 4, s = 2
                // the inputs write 0..3, 2..5 and 4..7, so elements 2 to 5 get two terms. A row of
                // dst needs at least (L - 1) * s + K elements.
                y[l * s + k] = v + y[l * s + k];
            }
        }
    }
}

// Weights are packed once and reused for all batches, while the input area is refilled per batch.
// Workers therefore go through the batch loop in step, meeting at two barriers in each pass.
void zarn_compute_forward_conv_transpose_2d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F16 && src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const bool f16 = src0->type == ZARN_TYPE_F16;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(nb00 == zarn_type_size(src0->type));
    ZARN_ASSERT(nb10 == sizeof(float));

    const int64_t Kw = src0->ne[0], Kh = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t W = src1->ne[0], H = src1->ne[1];
    const int64_t Tw = dst->ne[0];
    const int64_t s = zarn_get_op_params_i32(dst, 0);
    // every batch of the input is convolved in turn; the buffer holds one batch of input
    const int64_t n_batch = std::min<int64_t>(src1->ne[3], dst->ne[3]);
    const size_t  es = f16 ? 2 : 4;
    char * wk = (char *) params->wdata;
    char * ws = wk + (size_t) (Kw * Kh * Cout * Cin) * es;

    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t ci = 0; ci < Cin; ci++)
            for (int64_t co = 0; co < Cout; co++)
                for (int64_t kh = 0; kh < Kh; kh++) {
                    const char * row = at(src0->data, co * (int64_t) src0->nb[2] + ci * (int64_t) src0->nb[3] + kh * Kw * (int64_t) es);
                    for (int64_t kw = 0; kw < Kw; kw++) {
                        // The Cin weights of one kernel cell become contiguous: with Kh = 2, Kw =
                        // 3, Cin = 8, the cell co = 1, kh = 1, kw = 2 starts at ((1 * 2 + 1) * 3 +
                        // 2) * 8 = 88.
                        memcpy(wk + (size_t) (((co * Kh + kh) * Kw + kw) * Cin + ci) * es, row + kw * (int64_t) es, es);
                    }
                }
        memset(dst->data, 0, zarn_nbytes(dst));
    }

    const dot_fn dot = f16 ? zarn_vec_dot_f16 : zarn_vec_dot_f32;
    const zarn::cpu::row_range r = zarn::cpu::split_rows(Cout, params->ith, params->nth);
    for (int64_t n = 0; n < n_batch; n++) {
        // The refill overwrites all W * H * Cin elements, so nothing of the previous batch remains
        // and no clearing is needed.
        if (params->ith == 0) {
            for (int64_t ci = 0; ci < Cin; ci++)
                for (int64_t h = 0; h < H; h++) {
                    const float * row = at<float>(src1->data, h * (int64_t) src1->nb[1] + ci * (int64_t) src1->nb[2] +
                                                                  n * (int64_t) src1->nb[3]);
                    for (int64_t w = 0; w < W; w++) {
                        put_input(ws, (h * W + w) * Cin + ci, row[w], f16);
                    }
                }
        }
        // In the first pass this also covers the weight packing and the zeroing of dst, which have
        // no barrier of their own.
        zarn_barrier(params->threadpool);
        // With an empty kernel or input plane the sums are skipped and dst stays zero; the
        // barriers sit outside this test.
        if (Kw >= 1 && Kh >= 1 && W >= 1 && H >= 1) {
            for (int64_t co = r.ir0; co < r.ir1; co++) {
                float * plane = at<float>(dst->data, co * (int64_t) dst->nb[2] + n * (int64_t) dst->nb[3]);
                for (int64_t h = 0; h < H; h++)
                    for (int64_t w = 0; w < W; w++)
                        for (int64_t kh = 0; kh < Kh; kh++)
                            for (int64_t kw = 0; kw < Kw; kw++) {
                                float v = 0.0f;
                                dot((int) Cin, &v, 0, ws + (size_t) ((h * W + w) * Cin) * es, 0,
                                    wk + (size_t) (((co * Kh + kh) * Kw + kw) * Cin) * es, 0, 1);
                                // Row h * s + kh, column w * s + kw. With Tw = 6, s = 2, h = 1, kh
                                // = 1, w = 2, kw = 1 that is row 3, column 5, element 23.
                                float & o = plane[(h * s + kh) * Tw + w * s + kw];
                                o = v + o;
                            }
            }
        }
        // the next batch's input replaces this one only after every worker is done with it
        zarn_barrier(params->threadpool);
    }
}
