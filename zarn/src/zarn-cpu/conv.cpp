// CONV_2D and CONV_3D: passes of input windows unfolded into the work buffer and multiplied by the
// kernel through the matrix driver; CONV_2D_DW: depthwise, by fused multiply-adds.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using zarn::cpu::at;

namespace {

// A descriptor of packed rows for the matrix driver: sizes [ne0, ne1, 1, 1].
zarn_tensor matrix_view(zarn_type type, int64_t ne0, int64_t ne1, void * data) {
    // Zeroing first leaves op and src empty; conv_passes fills them in on the result descriptor
    // only. The data pointer is borrowed, so the view owns nothing and must not outlive the
    // buffer.
    zarn_tensor t = {};
    t.type  = type;
    t.ne[0] = ne0;
    t.ne[1] = ne1;
    t.ne[2] = 1;
    t.ne[3] = 1;
    t.nb[0] = zarn_type_size(type);
    // A row is ne0 elements with no padding, for example 36 half values in 72 bytes. The outer
    // dimensions hold one entry each, so they reuse the row stride.
    t.nb[1] = t.nb[2] = t.nb[3] = (size_t) ne0 * zarn_type_size(type);
    t.data  = data;
    return t;
}

// The shape of one pass. Each thread works it out for itself, and all must arrive at the same
// numbers, because they step through the passes together and meet at the barriers.
struct conv_pass_geom {
    int64_t knl_n;      // values per patch row
    int64_t oc;         // output channels
    int64_t batch_size; // patches per pass
    size_t  ts;         // kernel element size
};

// Fits as many patches as possible into the work buffer, counting for each its unfolded row in the
// kernel's type and its oc float results. With 36 f32 values and 16 output channels a patch takes
// 144 + 64 = 208 bytes, so a buffer of 4400 bytes has room for 21.
conv_pass_geom plan_passes(const struct zarn_compute_params * params, const zarn_tensor * kernel, int64_t knl_n, int64_t oc) {
    conv_pass_geom g;
    g.knl_n = knl_n;
    g.oc    = oc;
    g.ts    = zarn_type_size(kernel->type);
    const size_t bytes_per_patch = (size_t) knl_n * g.ts + (size_t) oc * sizeof(float);
    const size_t patches_per_batch = bytes_per_patch > 0 ? params->wsize / bytes_per_patch : 0;
    // Above eight the count is rounded down to a multiple of eight, so 21 becomes 16; eight or
    // fewer are kept as they are.
    const int64_t batch_size = patches_per_batch <= 8 ? (int64_t) patches_per_batch : (int64_t) (patches_per_batch / 8 * 8);
    // A buffer too small for a single patch stops here, as does a patch of zero bytes, which the
    // line above turns into a count of 0 instead of dividing by it. A batch size of 0 would keep
    // the pass loop from advancing.
    ZARN_ASSERT(patches_per_batch > 0 && batch_size >= 1);
    g.batch_size = batch_size;
    return g;
}

// Runs every pass: unfold(p, row) writes patch p's row, scatter(p, products) places its OC outputs.
template <typename Unfold, typename Scatter>
void conv_passes(const struct zarn_compute_params * params, const zarn_tensor * kernel, const conv_pass_geom & g,
                 int64_t patch_total, Unfold && unfold, Scatter && scatter) {
    char * patches = (char *) params->wdata;
    // The results begin after room for a full batch of rows, even in a short last pass, so the two
    // regions keep their places from pass to pass.
    float * products = (float *) (patches + (size_t) (g.batch_size * g.knl_n) * g.ts);
    for (int64_t patch_start = 0; patch_start < patch_total; patch_start += g.batch_size) {
        const int64_t patch_n = std::min(g.batch_size, patch_total - patch_start);
        // The share is rounded up, so the last threads may get less or nothing. Five patches on
        // four threads give shares of 2, 2, 1 and 0: the last thread starts at 6, its end is cut
        // to 5, and its loops do not run.
        const int64_t per = (patch_n + params->nth - 1) / params->nth;
        const int64_t p0 = patch_start + per * params->ith;
        const int64_t p1 = std::min(p0 + per, patch_start + patch_n);

        for (int64_t p = p0; p < p1; p++) {
            unfold(p, patches + (size_t) ((p - patch_start) * g.knl_n) * g.ts);
        }
        // The product reads the rows of all threads, so none may start it before the last row is
        // unfolded. The same wait covers the scatter of the pass before, whose results this
        // product is about to overwrite.
        zarn_barrier(params->threadpool);

        // Each thread builds its own descriptors over the shared data. The kernel is seen as oc
        // rows of knl_n values and the patches as patch_n rows of the same length, so the product
        // holds oc sums for each patch, one patch after another.
        zarn_tensor a = matrix_view(kernel->type, g.knl_n, g.oc, kernel->data);
        zarn_tensor b = matrix_view(kernel->type, g.knl_n, patch_n, patches);
        zarn_tensor c = matrix_view(ZARN_TYPE_F32, g.oc, patch_n, products);
        c.op     = ZARN_OP_MUL_MAT;
        c.src[0] = &a;
        c.src[1] = &b;
        // the counter was used since the node began: the product resets it itself; the work buffer
        // holds the patches and products, so the product gets none of it
        zarn_compute_params pp = *params;
        pp.chunks_fresh = false;
        pp.wdata = nullptr;
        pp.wsize = 0;
        zarn_compute_forward_mul_mat(&pp, &c);
        // A thread scatters the patches it unfolded, but their products may have been computed by
        // another thread, so all must be done first. No barrier is needed after the scatter: the
        // next unfold writes only the patch region.
        zarn_barrier(params->threadpool);

        for (int64_t p = p0; p < p1; p++) {
            scatter(p, products + (p - patch_start) * g.oc);
        }
    }
}

// Stores one unfolded value in the kernel's type.
inline void put_value(char * row, int64_t i, float v, bool f16) {
    // The row is handed to the product under the kernel's type, so the width written here must
    // agree with the element size in conv_pass_geom.
    if (f16) {
        ((zarn_fp16_t *) row)[i] = zarn_fp32_to_fp16(v);
    } else {
        ((float *) row)[i] = v;
    }
}

// Sizes, strides, padding and dilation for the depthwise loops, where suffix 0 goes with the width
// and suffix 1 with the height.
struct dw_params {
    int64_t channels, batch;
    int64_t src_w, src_h, dst_w, dst_h, knl_w, knl_h;
    int64_t s0, s1, p0, p1, d0, d1;
};

// One depthwise output: kernel values k(kx, ky) and inputs x(sx, sy) of one channel.
template <typename K, typename X>
float dw_value(const dw_params & p, int64_t ox, int64_t oy, K && k, X && x) {
    // Positions outside the input are skipped, which equals padding with zeros; a window wholly
    // outside gives 0. With stride 1, padding 1 and dilation 1, output 0 of a three-wide kernel
    // looks at columns -1, 0 and 1 and sums the last two. The order of the additions, rows outside
    // and columns inside, is part of the result, since each fused step rounds.
    float sum = 0.0f;
    for (int64_t ky = 0; ky < p.knl_h; ky++) {
        const int64_t sy = oy * p.s1 + ky * p.d1 - p.p1;
        if (sy < 0 || sy >= p.src_h) continue;
        for (int64_t kx = 0; kx < p.knl_w; kx++) {
            const int64_t sx = ox * p.s0 + kx * p.d0 - p.p0;
            if (sx < 0 || sx >= p.src_w) continue;
            sum = std::fma(k(kx, ky), x(sx, sy), sum);
        }
    }
    return sum;
}

} // namespace

void zarn_compute_forward_conv_2d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * kernel = dst->src[0];
    const zarn_tensor * src    = dst->src[1];
    const zarn_type kernel_type = kernel->type;
    const int64_t c_in = src->ne[2];
    ZARN_ASSERT(zarn_is_contiguous(kernel));
    ZARN_ASSERT(kernel_type == ZARN_TYPE_F16 || kernel_type == ZARN_TYPE_F32);
    ZARN_ASSERT(kernel->type == kernel_type);
    // The kernel must be as deep as the input, because one row below holds the window of all input
    // channels at once.
    ZARN_ASSERT(c_in == kernel->ne[2]);

    const int64_t s0 = zarn_get_op_params_i32(dst, 0), s1 = zarn_get_op_params_i32(dst, 1);
    const int64_t p0 = zarn_get_op_params_i32(dst, 2), p1 = zarn_get_op_params_i32(dst, 3);
    const int64_t d0 = zarn_get_op_params_i32(dst, 4), d1 = zarn_get_op_params_i32(dst, 5);
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], OC = kernel->ne[3];
    const int64_t IW = src->ne[0], IH = src->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], N = dst->ne[3];
    const bool f16 = kernel_type == ZARN_TYPE_F16;

    // One patch is one output position of one image, so the pass count depends on OW * OH * N,
    // while the channels of both sides lie within the rows.
    const conv_pass_geom g = plan_passes(params, kernel, KW * KH * c_in, OC);
    conv_passes(params, kernel, g, OW * OH * N,
        [&](int64_t p, char * row) {
            if (KW < 1 || KH < 1) return;
            // Patches are numbered along the width, then the height, then the batch. With OW = 4
            // and OH = 3, patch 17 is x = 1, y = 1, n = 1. The scatter below must split p the same
            // way.
            const int64_t x = p % OW, y = (p / OW) % OH, n = p / (OW * OH);
            for (int64_t c = 0; c < c_in; c++) {
                for (int64_t ky = 0; ky < KH; ky++) {
                    const int64_t sy = y * s1 + ky * d1 - p1;
                    for (int64_t kx = 0; kx < KW; kx++) {
                        const int64_t sx = x * s0 + kx * d0 - p0;
                        // The zero stays for positions in the padding. It has to be written, since
                        // the row may still hold values of an earlier pass.
                        float v = 0.0f;
                        if (sy >= 0 && sy < IH && sx >= 0 && sx < IW) {
                            v = *at<float>(src->data, sx * (int64_t) src->nb[0] + sy * (int64_t) src->nb[1] +
                                                          c * (int64_t) src->nb[2] + n * (int64_t) src->nb[3]);
                        }
                        // The index follows the kernel's own memory order, width, height, then
                        // channel, so that value i of the row meets value i of each filter in the
                        // product.
                        put_value(row, (c * KH + ky) * KW + kx, v, f16);
                    }
                }
            }
        },
        [&](int64_t p, const float * out) {
            const int64_t x = p % OW, y = (p / OW) % OH, n = p / (OW * OH);
            // The product keeps a patch's channels side by side, while the output is addressed
            // through its strides, with channels in the third dimension.
            for (int64_t oc = 0; oc < OC; oc++) {
                *at<float>(dst->data, x * (int64_t) dst->nb[0] + y * (int64_t) dst->nb[1] + oc * (int64_t) dst->nb[2] +
                                          n * (int64_t) dst->nb[3]) = out[oc];
            }
        });
}

void zarn_compute_forward_conv_3d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * kernel = dst->src[0];
    const zarn_tensor * src    = dst->src[1];
    const zarn_type kernel_type = kernel->type;
    ZARN_ASSERT(zarn_is_contiguous(kernel));
    ZARN_ASSERT(kernel_type == ZARN_TYPE_F16 || kernel_type == ZARN_TYPE_F32);
    ZARN_ASSERT(kernel->type == kernel_type);

    const int64_t s0 = zarn_get_op_params_i32(dst, 0), s1 = zarn_get_op_params_i32(dst, 1), s2 = zarn_get_op_params_i32(dst, 2);
    const int64_t p0 = zarn_get_op_params_i32(dst, 3), p1 = zarn_get_op_params_i32(dst, 4), p2 = zarn_get_op_params_i32(dst, 5);
    const int64_t d0 = zarn_get_op_params_i32(dst, 6), d1 = zarn_get_op_params_i32(dst, 7), d2 = zarn_get_op_params_i32(dst, 8);
    // The channel and batch counts come from the parameters because the tensors cannot tell them
    // apart: the fourth dimension holds both, as n * IC + c in the input and n * OC + oc in the
    // output. With IC = 3, channel 1 of image 2 is entry 7.
    const int64_t IC = zarn_get_op_params_i32(dst, 9), N = zarn_get_op_params_i32(dst, 10), OC = zarn_get_op_params_i32(dst, 11);
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], KD = kernel->ne[2];
    const int64_t IW = src->ne[0], IH = src->ne[1], ID = src->ne[2];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OD = dst->ne[2];
    const bool f16 = kernel_type == ZARN_TYPE_F16;

    const conv_pass_geom g = plan_passes(params, kernel, KW * KH * KD * IC, OC);
    conv_passes(params, kernel, g, OW * OH * OD * N,
        [&](int64_t p, char * row) {
            if (KW < 1 || KH < 1 || KD < 1 || IC < 1) return;
            // As in two dimensions, with the depth between height and batch; the scatter repeats
            // this split.
            const int64_t x = p % OW, y = (p / OW) % OH, z = (p / (OW * OH)) % OD, n = p / (OW * OH * OD);
            for (int64_t c = 0; c < IC; c++) {
                for (int64_t kz = 0; kz < KD; kz++) {
                    const int64_t sz = z * s2 + kz * d2 - p2;
                    for (int64_t ky = 0; ky < KH; ky++) {
                        const int64_t sy = y * s1 + ky * d1 - p1;
                        // Depth and height do not change along a kernel row, so they are tested
                        // once here and only the width is tested per value.
                        const bool out = sz < 0 || sz >= ID || sy < 0 || sy >= IH;
                        for (int64_t kx = 0; kx < KW; kx++) {
                            const int64_t sx = x * s0 + kx * d0 - p0;
                            float v = 0.0f;
                            if (!out && sx >= 0 && sx < IW) {
                                v = *at<float>(src->data, sx * (int64_t) src->nb[0] + sy * (int64_t) src->nb[1] +
                                                              sz * (int64_t) src->nb[2] + (n * IC + c) * (int64_t) src->nb[3]);
                            }
                            // Width, height, depth, then channel: the order of the contiguous
                            // kernel, which the product relies on.
                            put_value(row, ((c * KD + kz) * KH + ky) * KW + kx, v, f16);
                        }
                    }
                }
            }
        },
        [&](int64_t p, const float * out) {
            const int64_t x = p % OW, y = (p / OW) % OH, z = (p / (OW * OH)) % OD, n = p / (OW * OH * OD);
            for (int64_t oc = 0; oc < OC; oc++) {
                *at<float>(dst->data, x * (int64_t) dst->nb[0] + y * (int64_t) dst->nb[1] + z * (int64_t) dst->nb[2] +
                                          (n * OC + oc) * (int64_t) dst->nb[3]) = out[oc];
            }
        });
}

void zarn_compute_forward_conv_2d_dw(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * kernel = dst->src[0];
    const zarn_tensor * src    = dst->src[1];
    dw_params p;
    p.channels = src->ne[2];
    p.batch    = src->ne[3];
    p.src_w = src->ne[0];  p.src_h = src->ne[1];
    p.dst_w = dst->ne[0];  p.dst_h = dst->ne[1];
    p.knl_w = kernel->ne[0]; p.knl_h = kernel->ne[1];
    p.s0 = zarn_get_op_params_i32(dst, 0); p.s1 = zarn_get_op_params_i32(dst, 1);
    p.p0 = zarn_get_op_params_i32(dst, 2); p.p1 = zarn_get_op_params_i32(dst, 3);
    p.d0 = zarn_get_op_params_i32(dst, 4); p.d1 = zarn_get_op_params_i32(dst, 5);

    ZARN_ASSERT(kernel->type == ZARN_TYPE_F32 || kernel->type == ZARN_TYPE_F16);
    ZARN_ASSERT(kernel->ne[3] == p.channels);
    ZARN_ASSERT(dst->ne[3] == p.batch);

    const bool f16 = kernel->type == ZARN_TYPE_F16;
    // Reads the kernel by flat element index and widens halves to float. The two layouts below
    // differ only in the index they pass.
    const auto kval = [&](int64_t i) {
        return f16 ? zarn::cpu::to_f32<zarn_fp16_t>(((const zarn_fp16_t *) kernel->data)[i]) : ((const float *) kernel->data)[i];
    };
    const float * x = (const float *) src->data;
    float * y = (float *) dst->data;
    const bool empty_kernel = p.knl_h < 1 || p.knl_w < 1;

    if (zarn_is_contiguous(src)) {
        // Whole planes are shared out, one for each channel of each image, so no two threads write
        // the same plane. With 3 channels, plane 4 is channel 1 of image 1, and it takes the
        // second filter.
        const zarn::cpu::row_range r = zarn::cpu::split_rows(p.channels * p.batch, params->ith, params->nth);
        for (int64_t i = r.ir0; i < r.ir1; i++) {
            const int64_t c = i % p.channels;
            const float * xp = x + i * p.src_w * p.src_h;
            float * yp = y + i * p.dst_w * p.dst_h;
            for (int64_t oy = 0; oy < p.dst_h; oy++) {
                for (int64_t ox = 0; ox < p.dst_w; ox++) {
                    yp[oy * p.dst_w + ox] = empty_kernel ? 0.0f :
                        dw_value(p, ox, oy, [&](int64_t kx, int64_t ky) { return kval((c * p.knl_h + ky) * p.knl_w + kx); },
                                 [&](int64_t sx, int64_t sy) { return xp[sy * p.src_w + sx]; });
                }
            }
        }
        return;
    }
    if (!zarn_is_contiguous_channels(src)) {
        ZARN_ABORT("non-contiguous memory layout not supported");
    }
    ZARN_ASSERT(kernel->nb[0] >= kernel->nb[2] && kernel->nb[1] >= kernel->nb[0]);
    // channels fastest: every channel keeps the order of the width-major path, so both agree bit for bit
    const int64_t C = p.channels;
    // Channels lie interleaved here, so the work is split by output rows of all images instead.
    // With dst_h = 5, row 7 is row 2 of image 1, and its thread writes all channels of that row.
    const zarn::cpu::row_range r = zarn::cpu::split_rows(p.batch * p.dst_h, params->ith, params->nth);
    for (int64_t i = r.ir0; i < r.ir1; i++) {
        const int64_t n = i / p.dst_h, oy = i % p.dst_h;
        for (int64_t ox = 0; ox < p.dst_w; ox++) {
            float * out = y + ((n * p.dst_h + oy) * p.dst_w + ox) * C;
            for (int64_t c = 0; c < C; c++) {
                out[c] = empty_kernel ? 0.0f :
                    dw_value(p, ox, oy, [&](int64_t kx, int64_t ky) { return kval((ky * p.knl_w + kx) * C + c); },
                             [&](int64_t sx, int64_t sy) { return x[((n * p.src_h + sy) * p.src_w + sx) * C + c]; });
            }
        }
    }
}
