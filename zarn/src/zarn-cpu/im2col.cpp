// IM2COL, IM2COL_3D, IM2COL_BACK and COL2IM_1D: convolution windows unfolded into rows and folded back.
// Byte offsets are formed in 64 bits: a batch or channel stride past 2^31 bytes must not wrap.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

using zarn::cpu::at;

namespace {

// Moves data between signals or volumes and a matrix with one row per output position, each row
// holding what the kernel covers there. The 1D and 2D unfold fills an im2col_geom for im2col_rows;
// the 3D unfold and the gradient fold carry their own loops, and col2im_rows does the 1D
// overlap-add. Kernel tensors give only their shape. Workers meet at no barrier: each derives its
// channels, or in col2im_rows its output positions, from ith and nth, so no two write the same
// element.
struct im2col_geom {
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    int64_t batch_stride, chan_stride, row_stride; // bytes in src1
    int64_t s0, s1, p0, p1, d0, d1;
};

// Row (n, oh, ow) of dst gets IC * KH * KW values, channel outermost and kernel column innermost.
// A worker writes channels ith, ith + nth and so on, so workers share rows but not runs, and
// surplus workers write nothing. Padding is written too, so dst needs no clearing first.
template <typename S, typename D>
void im2col_rows(const im2col_geom & g, const char * src, D * dst, int ith, int nth) {
    const int64_t row_len = g.IC * g.KH * g.KW;
    for (int64_t n = 0; n < g.N; n++) {
        for (int64_t oh = 0; oh < g.OH; oh++) {
            for (int64_t ow = 0; ow < g.OW; ow++) {
                D * row = dst + ((n * g.OH + oh) * g.OW + ow) * row_len;
                for (int64_t c = ith; c < g.IC; c += nth) {
                    const char * plane = src + n * g.batch_stride + c * g.chan_stride;
                    for (int64_t kh = 0; kh < g.KH; kh++) {
                        D * run = row + c * g.KH * g.KW + kh * g.KW;
                        const int64_t ih = oh * g.s1 + kh * g.d1 - g.p1;
                        // The whole kernel row lies above or below the image: it becomes zeros,
                        // and no pointer is formed from an ih outside [0, IH).
                        if (ih < 0 || ih >= g.IH) {
                            for (int64_t kw = 0; kw < g.KW; kw++) run[kw] = zarn::cpu::from_f32<D>(0.0f);
                            continue;
                        }
                        const S * line = (const S *) (plane + ih * g.row_stride);
                        for (int64_t kw = 0; kw < g.KW; kw++) {
                            // With IW = 5, KW = 3, s0 = 2, p0 = 1 and d0 = 1, window 0 covers iw =
                            // -1, 0, 1 and window 2 covers 3, 4, 5; -1 and 5 fall outside and give
                            // zeros.
                            const int64_t iw = ow * g.s0 + kw * g.d0 - g.p0;
                            if (iw < 0 || iw >= g.IW) {
                                run[kw] = zarn::cpu::from_f32<D>(0.0f);
                            } else if constexpr (std::is_same_v<S, D>) {
                                run[kw] = line[iw]; // bit for bit
                            } else {
                                run[kw] = zarn::cpu::from_f32<D>(zarn::cpu::to_f32<S>(line[iw]));
                            }
                        }
                    }
                }
            }
        }
    }
}


// Each output position gathers the windows that cover it instead of windows scattering into it, so
// splitting T among workers needs no locks and no clearing. Both tensors are accessed as E, and C
// and s0 must be nonzero because both divide.
template <typename E>
void col2im_rows(const zarn_tensor * src0, zarn_tensor * dst, int64_t s0, int64_t C, int64_t p0, int ith, int nth) {
    const int64_t K = src0->ne[0] / C;
    const int64_t L = src0->ne[1];
    const int64_t T = dst->ne[0];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(T, ith, nth);
    const E * x = (const E *) src0->data;
    E * y = (E *) dst->data;
    for (int64_t c = 0; c < C; c++) {
        for (int64_t i = r.ir0; i < r.ir1; i++) {
            const int64_t ip = i + p0;
            // The first window still reaching ip is the ceiling of (ip - K + 1) / s0, at least 0.
            // With K = 4, s0 = 2, ip = 5 and L > 2, l runs from (5 - 4 + 2) / 2 = 1 to 5 / 2 = 2,
            // giving k = 3 and k = 1.
            const int64_t l_start = std::max<int64_t>(0, (ip - K + s0) / s0);
            const int64_t l_end   = std::min<int64_t>(ip / s0, L - 1);
            // Summed in f32 for every E, so the half types round once at the store and not after
            // each addend.
            float sum = 0.0f;
            for (int64_t l = l_start; l <= l_end; l++) {
                const int64_t k = ip - l * s0;
                if (k >= 0 && k < K) {
                    sum += zarn::cpu::to_f32<E>(x[l * (K * C) + c * K + k]);
                }
            }
            y[c * T + i] = zarn::cpu::from_f32<E>(sum);
        }
    }
}

} // namespace

// dst's type decides what input is accepted: f32 takes only f32, f16 takes f16 or f32. The nb10
// asserts matter because im2col_rows indexes an image row as a plain array; only rows, channels
// and batches may be spaced apart.
void zarn_compute_forward_im2col(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    if (dst->type == ZARN_TYPE_F32) {
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(nb10 == sizeof(float));
    } else if (dst->type == ZARN_TYPE_F16) {
        ZARN_ASSERT(src1->type == ZARN_TYPE_F16 || src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(nb10 == zarn_type_size(src1->type));
    } else {
        ZARN_ABORT("fatal error");
    }
    // A 1D input is (width, channels, batch), so channel and batch sizes and strides each come
    // from one dimension lower than in 2D, and the heights become 1.
    const bool is_2D = zarn_get_op_params_i32(dst, 6) == 1;

    im2col_geom g;
    g.s0 = zarn_get_op_params_i32(dst, 0);
    g.s1 = zarn_get_op_params_i32(dst, 1);
    g.p0 = zarn_get_op_params_i32(dst, 2);
    g.p1 = zarn_get_op_params_i32(dst, 3);
    g.d0 = zarn_get_op_params_i32(dst, 4);
    g.d1 = zarn_get_op_params_i32(dst, 5);
    g.N  = is_2D ? src1->ne[3] : src1->ne[2];
    g.IC = is_2D ? src1->ne[2] : src1->ne[1];
    g.IH = is_2D ? src1->ne[1] : 1;
    g.IW = src1->ne[0];
    g.KH = is_2D ? src0->ne[1] : 1;
    g.KW = src0->ne[0];
    g.OH = is_2D ? dst->ne[2] : 1;
    g.OW = dst->ne[1];
    g.batch_stride = (int64_t) (is_2D ? src1->nb[3] : src1->nb[2]);
    g.chan_stride  = (int64_t) (is_2D ? src1->nb[2] : src1->nb[1]);
    // image rows at src1's row stride (the packed IW elements of a plane when its rows are packed)
    g.row_stride   = is_2D ? (int64_t) src1->nb[1] : 0;

    const char * src = (const char *) src1->data;
    if (dst->type == ZARN_TYPE_F32) {
        im2col_rows<float, float>(g, src, (float *) dst->data, params->ith, params->nth);
    } else if (src1->type == ZARN_TYPE_F32) {
        im2col_rows<float, zarn_fp16_t>(g, src, (zarn_fp16_t *) dst->data, params->ith, params->nth);
    } else {
        im2col_rows<zarn_fp16_t, zarn_fp16_t>(g, src, (zarn_fp16_t *) dst->data, params->ith, params->nth);
    }
}

void zarn_compute_forward_im2col_3d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
    ZARN_ASSERT(nb10 == sizeof(float));
    if (dst->type != ZARN_TYPE_F32 && dst->type != ZARN_TYPE_F16) {
        ZARN_ABORT("fatal error");
    }
    // Parameters come in threes (width, height, depth), then the channel count, so the indices
    // differ from the 2D op: slot 2 is s2 here and p0 there.
    const int64_t s0 = zarn_get_op_params_i32(dst, 0), s1 = zarn_get_op_params_i32(dst, 1), s2 = zarn_get_op_params_i32(dst, 2);
    const int64_t p0 = zarn_get_op_params_i32(dst, 3), p1 = zarn_get_op_params_i32(dst, 4), p2 = zarn_get_op_params_i32(dst, 5);
    const int64_t d0 = zarn_get_op_params_i32(dst, 6), d1 = zarn_get_op_params_i32(dst, 7), d2 = zarn_get_op_params_i32(dst, 8);
    const int64_t IC = zarn_get_op_params_i32(dst, 9);

    const int64_t KW = src0->ne[0], KH = src0->ne[1], KD = src0->ne[2];
    const int64_t IW = src1->ne[0], IH = src1->ne[1], ID = src1->ne[2];
    // Batch and channels share src1->ne[3], and batch and output depth share dst->ne[3]. With IC =
    // 3, src1->ne[3] = 6 and dst->ne[3] = 8, N is 2 and OD is 4.
    const int64_t N  = IC > 0 ? src1->ne[3] / IC : 0;
    const int64_t OW = dst->ne[1], OH = dst->ne[2];
    const int64_t OD = N > 0 ? dst->ne[3] / N : 0;
    if (N <= 0 || OD <= 0 || OH <= 0 || OW <= 0 || KD <= 0 || KH <= 0 || KW <= 0 || params->ith >= IC) {
        return;
    }
    const int64_t row_len = IC * KD * KH * KW;
    const bool f16 = dst->type == ZARN_TYPE_F16;
    const size_t es = f16 ? 2 : 4;
    const auto put = [&](char * base, int64_t i, float v) {
        if (f16) {
            ((zarn_fp16_t *) base)[i] = zarn_fp32_to_fp16(v);
        } else {
            ((float *) base)[i] = v;
        }
    };
    for (int64_t n = 0; n < N; n++)
        for (int64_t od = 0; od < OD; od++)
            for (int64_t oh = 0; oh < OH; oh++)
                for (int64_t ow = 0; ow < OW; ow++) {
                    char * row = (char *) dst->data + (((n * OD + od) * OH + oh) * OW + ow) * row_len * (int64_t) es;
                    for (int64_t c = params->ith; c < IC; c += params->nth) {
                        const char * vol = (const char *) src1->data + (n * IC + c) * (int64_t) src1->nb[3];
                        for (int64_t kd = 0; kd < KD; kd++) {
                            const int64_t id = od * s2 + kd * d2 - p2;
                            for (int64_t kh = 0; kh < KH; kh++) {
                                const int64_t ih = oh * s1 + kh * d1 - p1;
                                // Channel, depth, height, then width. With KD = 2, KH = 3, KW = 3,
                                // c = 1, kd = 1 and kh = 2, the run starts at 18 + (3 + 2) * 3 =
                                // 33.
                                const int64_t col = c * KD * KH * KW + (kd * KH + kh) * KW;
                                // Depth and height are settled once per kernel row, but the kw
                                // loop still runs when out is set, since its zeros must be stored.
                                const bool out = id < 0 || id >= ID || ih < 0 || ih >= IH;
                                for (int64_t kw = 0; kw < KW; kw++) {
                                    const int64_t iw = ow * s0 + kw * d0 - p0;
                                    float v = 0.0f;
                                    if (!out && iw >= 0 && iw < IW) {
                                        v = *at<float>(vol, iw * 4 + ih * (int64_t) src1->nb[1] + id * (int64_t) src1->nb[2]);
                                    }
                                    put(row, col + kw, v);
                                }
                            }
                        }
                    }
                }
}

// The adjoint of the unfold: a pixel sums the matrix entries that im2col would have copied from
// it. Solving for the window from the pixel lets the worker owning the channel store each pixel
// once, with no prior zeroing of dst.
void zarn_compute_forward_im2col_back_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const size_t nb0 = dst->nb[0];
    ZARN_ASSERT(src0->type == ZARN_TYPE_F32);
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32 || src1->type == ZARN_TYPE_F16);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(nb0 == sizeof(float));

    const int64_t s0 = zarn_get_op_params_i32(dst, 0), s1 = zarn_get_op_params_i32(dst, 1);
    const int64_t p0 = zarn_get_op_params_i32(dst, 2), p1 = zarn_get_op_params_i32(dst, 3);
    const int64_t d0 = zarn_get_op_params_i32(dst, 4), d1 = zarn_get_op_params_i32(dst, 5);
    const bool is_2D = zarn_get_op_params_i32(dst, 6) == 1;

    const int64_t N  = is_2D ? dst->ne[3] : dst->ne[2];
    const int64_t IC = is_2D ? dst->ne[2] : dst->ne[1];
    const int64_t IH = is_2D ? dst->ne[1] : 1;
    const int64_t IW = dst->ne[0];
    const int64_t KH = is_2D ? src1->ne[1] : 1;
    const int64_t KW = src1->ne[0];
    const int64_t OH = is_2D ? src0->ne[2] : 1;
    const int64_t OW = src0->ne[1];
    const int64_t batch_stride = (int64_t) (is_2D ? dst->nb[3] : dst->nb[2]);
    const int64_t chan_stride  = (int64_t) (is_2D ? dst->nb[2] : dst->nb[1]);
    const int64_t row_len = IC * KH * KW;
    const float * g = (const float *) src0->data;

    for (int64_t n = 0; n < N; n++) {
        for (int64_t c = params->ith; c < IC; c += params->nth) {
            float * plane = at<float>(dst->data, n * batch_stride + c * chan_stride);
            // With no kernel or no output rows nothing reaches a pixel, so the plane is zeroed
            // rather than left with old contents.
            if (KH <= 0 || KW <= 0 || OH <= 0) {
                memset(plane, 0, (size_t) (IH * IW) * sizeof(float));
                continue;
            }
            for (int64_t ih = 0; ih < IH; ih++) {
                for (int64_t iw = 0; iw < IW; iw++) {
                    float sum = 0.0f;
                    for (int64_t kh = 0; kh < KH; kh++) {
                        int64_t oh = 0;
                        // In 1D oh stays 0 and the remainder by s1 is never taken, so s1 may even
                        // be 0.
                        if (is_2D) {
                            const int64_t th = ih + p1 - kh * d1;
                            if (th % s1 != 0) continue;
                            oh = th / s1;
                        }
                        for (int64_t kw = 0; kw < KW; kw++) {
                            // Inverts iw = ow * s0 + kw * d0 - p0. With s0 = 2, p0 = 1, d0 = 1, KW
                            // = 3 and iw = 1, tw is 2, 1, 0: kw = 0 belongs to window 1, kw = 1 to
                            // none, kw = 2 to window 0.
                            const int64_t tw = iw + p0 - kw * d0;
                            if (tw % s0 != 0) continue;
                            const int64_t ow = tw / s0;
                            // A negative tw that s0 divides passes the remainder test and gives a
                            // negative ow, so the lower bounds are needed too.
                            if (ow < 0 || ow >= OW || oh < 0 || oh >= OH) continue;
                            // Same element order as im2col_rows writes; the two must change
                            // together.
                            sum += g[((n * OH + oh) * OW + ow) * row_len + c * KH * KW + kh * KW + kw];
                        }
                    }
                    plane[ih * IW + iw] = sum;
                }
            }
        }
    }
}

// Checking the type first lets the second switch treat its default as bf16. Contiguity is required
// because col2im_rows uses flat element indices, and C <= 0 leaves early because C is a divisor
// there.
void zarn_compute_forward_col2im_1d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src = dst->src[0];
    switch (src->type) {
        case ZARN_TYPE_F32:
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
            break;
        default:
            ZARN_ABORT("col2im_1d: unsupported type %d", (int) src->type);
    }
    ZARN_ASSERT(zarn_is_contiguous(src));
    ZARN_ASSERT(zarn_is_contiguous(dst));
    const int64_t s0 = zarn_get_op_params_i32(dst, 0);
    const int64_t C  = zarn_get_op_params_i32(dst, 1);
    const int64_t p0 = zarn_get_op_params_i32(dst, 2);
    if (C <= 0) {
        return;
    }
    switch (src->type) {
        case ZARN_TYPE_F32: col2im_rows<float>(src, dst, s0, C, p0, params->ith, params->nth); break;
        case ZARN_TYPE_F16: col2im_rows<zarn_fp16_t>(src, dst, s0, C, p0, params->ith, params->nth); break;
        default:            col2im_rows<zarn_bf16_t>(src, dst, s0, C, p0, params->ith, params->nth); break;
    }
}
