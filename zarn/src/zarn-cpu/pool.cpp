// POOL_1D, POOL_2D and POOL_2D_BACK (worker 0 alone, so the accumulation order is fixed) and UPSCALE.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

using zarn::cpu::at;

namespace {

// Element i of a pooling source row: f32, or any other type read as f16.
inline float pool_src(const char * row, int64_t i, bool f32) {
    return f32 ? ((const float *) row)[i] : zarn::cpu::to_f32<zarn_fp16_t>(((const zarn_fp16_t *) row)[i]);
}

// The window of a 2-D pooling node and its gradient, as their parameter slots hold it.
struct pool_2d_window {
    // The member order matters: pool_2d_window_of fills the members by position and both 2-D
    // kernels unpack them by position, so a reordering would silently swap values.
    int32_t kind;
    int64_t k0, k1; // kernel width and height
    int64_t s0, s1; // strides
    int64_t p0, p1; // padding
};

// The 32-bit slots are widened here, so the window positions computed from them use 64-bit
// arithmetic. The forward and gradient kernels both read their window through this function and so
// agree on the slot layout.
inline pool_2d_window pool_2d_window_of(const zarn_tensor * dst) {
    return { zarn_get_op_params_i32(dst, 0),
             zarn_get_op_params_i32(dst, 1), zarn_get_op_params_i32(dst, 2),
             zarn_get_op_params_i32(dst, 3), zarn_get_op_params_i32(dst, 4),
             zarn_get_op_params_i32(dst, 5), zarn_get_op_params_i32(dst, 6) };
}

// The argument order makes a NaN come out as lo, because both comparisons with it are false.
inline float clampf(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }
inline int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

// Resampling taps along one dimension: output cell i sits at ((i + po) / sf - po) in a source of n cells.

// The two source cells around the position (clamped to the source) and the clamped distance from the first.
struct linear_taps {
    int64_t a, b;
    float   d;
};

inline linear_taps linear_taps_of(int64_t i, float sf, float po, int64_t n) {
    // Adding and removing po maps cell centres onto cell centres when it is 0.5. At twice the
    // size, output 1 sits at 1.5 / 2 - 0.5 = 0.25, which gives cells 0 and 1 with d = 0.25.
    const float x = ((float) i + po) / sf - po;
    const int64_t x0 = (int64_t) std::floor(x);
    const int64_t a = clampi(x0, 0, n - 1), b = clampi(x0 + 1, 0, n - 1);
    // The distance is taken from the clamped cell. Left of the first centre, as at x = -0.25, it
    // would be negative and becomes 0, giving cell 0 alone. Past the last centre both taps are the
    // same cell, so the weight does not matter.
    return { a, b, clampf(x - (float) a, 0.0f, 1.0f) };
}

// The four source cells around the position (clamped to the source) and their cubic convolution
// weights, a = -0.75.
struct cubic_taps {
    // c[k] goes with w[k], in order of rising position before clamping. At an edge the same cell
    // can appear several times, each time with its own weight.
    int64_t c[4];
    float   w[4];
};

inline cubic_taps cubic_taps_of(int64_t i, float sf, float po, int64_t n) {
    // w1 covers distances 0 to 1 and w2 distances 1 to 2. At dx = 0 the four weights are 0, 1, 0,
    // 0, so a position on a source cell returns that cell. At dx = 0.5 they are -0.09375, 0.59375,
    // 0.59375, -0.09375, which sum to 1.
    const auto w1 = [](float t) { return std::fma(t * std::fma(t, 1.25f, -2.25f), t, 1.0f); };
    const auto w2 = [](float t) { return std::fma(std::fma(std::fma(t, -0.75f, 3.75f), t, -6.0f), t, 3.0f); };
    const float x = ((float) i + po) / sf - po;
    const float xf = std::floor(x);
    const int64_t x0 = (int64_t) xf;
    // The fraction comes from the unclamped floor, so it stays in range at the edges; only the
    // cell indices are clamped.
    const float dx = x - xf;
    return { { clampi(x0 - 1, 0, n - 1), clampi(x0, 0, n - 1), clampi(x0 + 1, 0, n - 1), clampi(x0 + 2, 0, n - 1) },
             { w2(dx + 1), w1(dx), w1(1 - dx), w2(2 - dx) } };
}

} // namespace

// Each source row is pooled on its own, with rows found by nb[1] alone, so the outer dimensions
// must follow one another at that stride. A kind other than maximum or average writes zeros,
// except the count value, which aborts.
void zarn_compute_forward_pool_1d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src = dst->src[0];
    if (params->ith != 0) {
        return;
    }
    const int32_t kind = zarn_get_op_params_i32(dst, 0);
    const int32_t k0 = zarn_get_op_params_i32(dst, 1), s0 = zarn_get_op_params_i32(dst, 2), p0 = zarn_get_op_params_i32(dst, 3);
    const int64_t nr = zarn_nrows(src);
    const int64_t IW = src->ne[0], OW = dst->ne[0];
    if (nr < 1 || OW < 1) {
        return;
    }
    if (kind == ZARN_OP_POOL_COUNT) {
        ZARN_ABORT("fatal error");
    }
    const bool f32 = src->type == ZARN_TYPE_F32;
    for (int64_t r = 0; r < nr; r++) {
        const char * x = at(src->data, r * (int64_t) src->nb[1]);
        float * y = at<float>(dst->data, r * (int64_t) dst->nb[1]);
        // An empty window gives the start value of the maximum, or 0 for the other kinds.
        if (k0 < 1) {
            std::fill(y, y + OW, kind == ZARN_OP_POOL_MAX ? -FLT_MAX : 0.0f);
            continue;
        }
        for (int64_t ow = 0; ow < OW; ow++) {
            // With k0 = 3, s0 = 2 and p0 = 1, the first window covers cells -1, 0, 1 and the
            // second 1, 2, 3. Cell -1 is skipped below and is not counted.
            const int32_t start = (int32_t) ow * s0 - p0;
            float m = -FLT_MAX, sum = 0.0f;
            int32_t count = 0;
            for (int32_t ix = start; ix < start + k0; ix++) {
                if (ix < 0 || ix >= IW) continue;
                const float v = pool_src(x, ix, f32);
                // The negated test also accepts a NaN, since comparing with it is false; for the
                // same reason the value after a NaN replaces it. Writing this as v > m would
                // change both cases.
                if (!(v < m)) m = v;
                sum += v;
                count++;
            }
            switch (kind) {
                case ZARN_OP_POOL_MAX: y[ow] = m; break;
                // The divisor is the number of real cells, so the window at -1, 0, 1 divides by 2,
                // not 3. A window entirely in the padding gives 0.
                case ZARN_OP_POOL_AVG: y[ow] = count > 0 ? sum / (float) count : 0.0f; break;
                default:               y[ow] = 0.0f; break;
            }
        }
    }
}

// Planes are found by stepping nb[2] bytes through the source, which covers dimensions 2 and 3 in
// one loop. The output pointer just moves on by one float per window, so dst must be packed and in
// the same plane order.
void zarn_compute_forward_pool_2d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src = dst->src[0];
    if (params->ith != 0) {
        return;
    }
    const auto [kind, k0, k1, s0, s1, p0, p1] = pool_2d_window_of(dst);
    const int64_t IW = src->ne[0], IH = src->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const size_t  total = zarn_nbytes(src);
    if (total == 0 || OH < 1 || OW < 1) {
        return;
    }
    if (kind == ZARN_OP_POOL_COUNT) {
        ZARN_ABORT("fatal error");
    }
    const bool f32 = src->type == ZARN_TYPE_F32;
    float * y = (float *) dst->data;
    for (size_t off = 0; off < total; off += src->nb[2]) {
        const char * plane = (const char *) src->data + off;
        for (int64_t oy = 0; oy < OH; oy++) {
            for (int64_t ox = 0; ox < OW; ox++, y++) {
                // The maximum starts at the lowest finite float, and a window with no real cell
                // returns that value.
                float acc = kind == ZARN_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                for (int64_t ky = 0; ky < k1; ky++) {
                    // Window rows in the padding are skipped before a row address is formed, so no
                    // pointer is computed from an index outside the plane.
                    const int64_t iy = oy * s1 - p1 + ky;
                    if (iy < 0 || iy >= IH) continue;
                    const char * row = plane + iy * (int64_t) src->nb[1];
                    for (int64_t kx = 0; kx < k0; kx++) {
                        const int64_t ix = ox * s0 - p0 + kx;
                        if (ix < 0 || ix >= IW) continue;
                        const float v = pool_src(row, ix, f32);
                        if (kind == ZARN_OP_POOL_MAX) {
                            if (!(v < acc)) acc = v;
                        } else {
                            acc += v;
                        }
                    }
                }
                // padded cells count in the 2-D average
                *y = kind == ZARN_OP_POOL_AVG ? acc / (float) (k0 * k1) : acc;
            }
        }
        // A zero plane stride would leave off unchanged and the loop would not end, so it stops
        // after one plane.
        if (src->nb[2] == 0) {
            break;
        }
    }
}

// Spreads each pooled gradient back over the window it came from: the maximum sends it to the
// winning cell, the average shares it out. The forward input is read with dst's offsets and row
// stride, so it must be f32 with the same layout as dst.
void zarn_compute_forward_pool_2d_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src  = dst->src[0]; // pooled gradient
    const zarn_tensor * srcf = dst->src[1]; // forward input
    if (params->ith != 0) {
        return;
    }
    ZARN_ASSERT(params->ith == 0);
    const auto [kind, k0, k1, s0, s1, p0, p1] = pool_2d_window_of(dst);
    const int64_t OW = src->ne[0], OH = src->ne[1];
    const int64_t IW = dst->ne[0], IH = dst->ne[1];
    const size_t  total = zarn_nbytes(dst);
    // Cells are added to below, and overlapping windows can hit the same cell more than once, so
    // everything must start at zero. An empty pooled gradient returns after this and leaves a zero
    // result.
    memset(dst->data, 0, total);
    if (total == 0 || OH < 1 || OW < 1) {
        return;
    }
    if (kind != ZARN_OP_POOL_MAX && kind != ZARN_OP_POOL_AVG) {
        ZARN_ASSERT(false);
    }
    const float * g = (const float *) src->data;
    for (size_t off = 0; off < total; off += dst->nb[2]) {
        char * plane = (char *) dst->data + off;
        const char * fplane = (const char *) srcf->data + off;
        for (int64_t oy = 0; oy < OH; oy++) {
            // The gradient pointer advances once per window in the order pool_2d writes its
            // outputs, which pairs each value with its window.
            for (int64_t ox = 0; ox < OW; ox++, g++) {
                if (kind == ZARN_OP_POOL_MAX) {
                    float best = -FLT_MAX;
                    float * cell = nullptr;
                    for (int64_t ky = 0; ky < k1; ky++) {
                        const int64_t iy = oy * s1 - p1 + ky;
                        if (iy < 0 || iy >= IH) continue;
                        for (int64_t kx = 0; kx < k0; kx++) {
                            const int64_t ix = ox * s0 - p0 + kx;
                            if (ix < 0 || ix >= IW) continue;
                            const float v = *at<float>(fplane, iy * (int64_t) dst->nb[1] + ix * 4);
                            // The strict comparison gives the gradient to the first of several
                            // equal maxima in row order, and a NaN is not chosen.
                            if (v > best) {
                                best = v;
                                cell = at<float>(plane, iy * (int64_t) dst->nb[1] + ix * 4);
                            }
                        }
                    }
                    // The pointer stays null when the window has no real cell or none above
                    // -FLT_MAX; that gradient value is then dropped.
                    if (cell != nullptr) {
                        *cell = *g + *cell;
                    }
                } else {
                    // The divisor is the full kernel area, matching the forward average. With a 2
                    // by 2 kernel and a gradient of 8, each real cell gets 2; the shares of padded
                    // cells are lost, so a corner window with one real cell passes on 2 in total.
                    const float v = *g / (float) (k0 * k1);
                    for (int64_t ky = 0; ky < k1; ky++) {
                        const int64_t iy = oy * s1 - p1 + ky;
                        if (iy < 0 || iy >= IH) continue;
                        for (int64_t kx = 0; kx < k0; kx++) {
                            const int64_t ix = ox * s0 - p0 + kx;
                            if (ix < 0 || ix >= IW) continue;
                            float * cell = at<float>(plane, iy * (int64_t) dst->nb[1] + ix * 4);
                            *cell = v + *cell;
                        }
                    }
                }
            }
        }
        if (dst->nb[2] == 0) {
            break;
        }
    }
}

// Resamples within each plane by the chosen mode, while dimensions 2 and 3 use the nearest lower
// source index in every mode. Workers split the planes of dimension 2 and write separate outputs.
void zarn_compute_forward_upscale(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const uint32_t mode_flags = (uint32_t) zarn_get_op_params_i32(dst, 0);
    // The low 8 bits select the mode and the bits above carry flags, so the mask must come before
    // the range check.
    const uint32_t mode = mode_flags & 0xFF;
    if (mode >= ZARN_SCALE_MODE_COUNT) {
        ZARN_ABORT("unsupported upscale mode");
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t * nbs = src0->nb;
    const size_t * nbd = dst->nb;

    // Factors are destination size over source size, so dividing an output index by one gives a
    // source position.
    float sf0 = (float) ne0 / (float) ne00, sf1 = (float) ne1 / (float) ne01;
    const float sf2 = (float) ne2 / (float) ne02, sf3 = (float) ne3 / (float) ne03;
    float po = 0.5f;
    if (mode_flags & 0x100) {
        // align corners
        if (ne0 >= 2 && ne00 >= 2) sf0 = (float) (ne0 - 1) / (float) (ne00 - 1);
        // A size of 1 on either side would make the factor zero or divide by zero, so that
        // dimension keeps the plain ratio. For 3 cells to 5 the factor is 4 / 2 = 2, and output 4
        // lands exactly on source cell 2.
        if (ne1 >= 2 && ne01 >= 2) sf1 = (float) (ne1 - 1) / (float) (ne01 - 1);
        po = 0.0f;
    }
    const bool antialias = (mode_flags & ZARN_SCALE_FLAG_ANTIALIAS) != 0;

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        // The cast truncates: going from 2 slices to 4, outputs 0, 1, 2, 3 read slices 0, 0, 1, 1.
        const int64_t j3 = (int64_t) ((float) i3 / sf3);
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t j2 = (int64_t) ((float) i2 / sf2);
            const char * plane = (const char *) src0->data + j2 * (int64_t) nbs[2] + j3 * (int64_t) nbs[3];
            const auto src = [&](int64_t x, int64_t y) {
                return *at<float>(plane, x * (int64_t) nbs[0] + y * (int64_t) nbs[1]);
            };
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * out_row = at<float>(dst->data, i1 * (int64_t) nbd[1] + i2 * (int64_t) nbd[2] + i3 * (int64_t) nbd[3]);
                const auto out = [&](int64_t i0) -> float & { return *at<float>(out_row, i0 * (int64_t) nbd[0]); };
                if (mode == ZARN_SCALE_MODE_NEAREST) {
                    const int64_t y = (int64_t) ((float) i1 / sf1);
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        out(i0) = src((int64_t) ((float) i0 / sf0), y);
                    }
                } else if (mode == ZARN_SCALE_MODE_BILINEAR && !antialias) {
                    const auto [ya, yb, dy] = linear_taps_of(i1, sf1, po, ne01);
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        const auto [xa, xb, dx] = linear_taps_of(i0, sf0, po, ne00);
                        const float paa = src(xa, ya), pba = src(xb, ya), pab = src(xa, yb), pbb = src(xb, yb);
                        // The four corner weights are products of dx or 1 - dx with dy or 1 - dy.
                        // The nesting fixes the rounding order, so regrouping the terms can change
                        // the low bits.
                        out(i0) = std::fma(pbb * dx, dy,
                                  std::fma(pab * (1 - dx), dy,
                                  std::fma(paa * (1 - dx), 1 - dy, (1 - dy) * (pba * dx))));
                    }
                } else if (mode == ZARN_SCALE_MODE_BILINEAR) {
                    // When shrinking, the triangle filter widens to cover the source cells behind
                    // one output; when enlarging, it stays one cell wide on each side. From 8
                    // cells to 4, the factor is 0.5, the support 2 and the inverse 0.5.
                    const float support_y = std::max(1.0f / sf1, 1.0f), inv_y = 1.0f / support_y;
                    const float support_x = std::max(1.0f / sf0, 1.0f), inv_x = 1.0f / support_x;
                    const float cy = ((float) i1 + po) / sf1;
                    // In that example output 0 has cy = 1, so the range is cells 0 up to but not
                    // including 3. Clamping to the source keeps the reads in bounds.
                    const int64_t y_min = std::max<int64_t>(0, (int64_t) (cy - support_y + po));
                    const int64_t y_max = std::min<int64_t>(ne01, (int64_t) (cy + support_y + po));
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        if (y_min >= y_max) {
                            out(i0) = 0.0f;
                            continue;
                        }
                        const float cx = ((float) i0 + po) / sf0;
                        const int64_t x_min = std::max<int64_t>(0, (int64_t) (cx - support_x + po));
                        const int64_t x_max = std::min<int64_t>(ne00, (int64_t) (cx + support_x + po));
                        float acc = 0.0f, wsum = 0.0f;
                        for (int64_t y = y_min; y < y_max; y++) {
                            // The weight falls linearly with the distance between cell centre and
                            // output centre. For the same output, cells 0, 1 and 2 get 0.75, 0.75
                            // and 0.25.
                            const float wy = std::max(0.0f, 1.0f - std::fabs(inv_y * (((float) y - cy) + po)));
                            for (int64_t x = x_min; x < x_max; x++) {
                                const float w = wy * std::max(0.0f, 1.0f - std::fabs(inv_x * (((float) x - cx) + po)));
                                if (w > 0.0f) {
                                    acc = std::fma(src(x, y), w, acc);
                                    wsum += w;
                                }
                            }
                        }
                        // Dividing by the collected weight keeps a constant image constant, even
                        // where the filter is cut off at an edge. When no weight was collected,
                        // the zero accumulator is stored.
                        out(i0) = wsum > 0.0f ? acc / wsum : acc / 1.0f;
                    }
                } else {
                    // The modes left over use the cubic filter, and the antialias flag has no
                    // effect on them.
                    const auto [r, wy] = cubic_taps_of(i1, sf1, po, ne01);
                    for (int64_t i0 = 0; i0 < ne0; i0++) {
                        const auto [c, wx] = cubic_taps_of(i0, sf0, po, ne00);
                        float h[4];
                        // Four source rows are each filtered horizontally, then the four results
                        // are combined vertically. The outer weights can be negative, so a result
                        // may lie outside the range of its source values; it is not clamped.
                        for (int j = 0; j < 4; j++) {
                            h[j] = std::fma(src(c[3], r[j]), wx[3], std::fma(src(c[2], r[j]), wx[2],
                                   std::fma(src(c[0], r[j]), wx[0], src(c[1], r[j]) * wx[1])));
                        }
                        out(i0) = std::fma(h[3], wy[3], std::fma(h[2], wy[2], std::fma(h[0], wy[0], wy[1] * h[1])));
                    }
                }
            }
        }
    }
}
