// PAD, PAD_REFLECT_1D, ROLL, ARANGE and TIMESTEP_EMBEDDING: f32 rearrangements and generated values.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-shape.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

using zarn::cpu::at;

namespace {

// v mod n in 0 .. n-1 for any sign of v (n > 0).
inline int64_t wrap_mod(int64_t v, int64_t n) {
    // The remainder takes the sign of v: for n = 5, v = -7 gives -2, which becomes 3.
    const int64_t m = v % n;
    return m < 0 ? m + n : m;
}

// One step of wrap-around: the shift is below the size, so one correction suffices.
inline int64_t wrap_once(int64_t v, int64_t n) {
    // For n = 5, -2 becomes 3 and 6 becomes 1. A v below -n or at 2n and beyond would stay out of
    // range.
    return v < 0 ? v + n : (v >= n ? v - n : v);
}

} // namespace

// Each destination row is either wrapped from the source, zeroed whole, or built from a zero run,
// source values and another zero run. Workers take every nth row of each plane and share no
// output, so no barrier is needed. Destination rows are addressed from ne alone, which requires
// dst to be packed.
void zarn_compute_forward_pad(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    // The slots alternate per dimension: even ones hold the leading amount, odd ones the trailing
    // amount.
    const int64_t lp[4] = { zarn_get_op_params_i32(dst, 0), zarn_get_op_params_i32(dst, 2),
                            zarn_get_op_params_i32(dst, 4), zarn_get_op_params_i32(dst, 6) };
    const int64_t rp[4] = { zarn_get_op_params_i32(dst, 1), zarn_get_op_params_i32(dst, 3),
                            zarn_get_op_params_i32(dst, 5), zarn_get_op_params_i32(dst, 7) };
    const bool circular = zarn_get_op_params_i32(dst, 8) != 0;

    const int64_t * ne  = dst->ne;
    const int64_t * ns  = src0->ne;
    const size_t *  nbs = src0->nb;
    // Values move as raw 32-bit words, so no float operation can alter their bits.
    uint32_t * y = (uint32_t *) dst->data;

    for (int64_t i3 = 0; i3 < ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < ne[2]; i2++) {
            for (int64_t i1 = params->ith; i1 < ne[1]; i1 += params->nth) {
                uint32_t * row = y + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3));
                if (circular) {
                    // a true modulo also wraps leading amounts past the source size
                    const int64_t j1 = wrap_mod(i1 - lp[1], ns[1]);
                    const int64_t j2 = wrap_mod(i2 - lp[2], ns[2]);
                    const int64_t j3 = wrap_mod(i3 - lp[3], ns[3]);
                    const char * s = at(src0->data, j1 * nbs[1] + j2 * nbs[2] + j3 * nbs[3]);
                    for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                        // With 2 leading cells and a source row of 5, outputs 0, 1, 2 read source
                        // cells 3, 4, 0. The trailing amount is not consulted, since ne[0] already
                        // sets where the row ends.
                        memcpy(&row[i0], s + wrap_mod(i0 - lp[0], ns[0]) * nbs[0], 4);
                    }
                    continue;
                }
                // A row outside the source range in any of the three outer dimensions has no
                // source row behind it and is all zeros.
                const bool inside = i1 >= lp[1] && i1 < ne[1] - rp[1] && i2 >= lp[2] && i2 < ne[2] - rp[2] &&
                                    i3 >= lp[3] && i3 < ne[3] - rp[3];
                if (!inside) {
                    memset(row, 0, (size_t) ne[0] * 4);
                    continue;
                }
                const char * s = at(src0->data, (i1 - lp[1]) * nbs[1] + (i2 - lp[2]) * nbs[2] + (i3 - lp[3]) * nbs[3]);
                // The block copy needs packed source elements, no negative amounts, and a middle
                // part exactly as long as the source row. For a source of 5 with amounts 2 and 1,
                // the row of 8 is 2 zeros, 5 copied values and 1 zero.
                if (nbs[0] == 4 && lp[0] >= 0 && rp[0] >= 0 && ne[0] - lp[0] - rp[0] == ns[0]) {
                    // a contiguous source row: one copy between the two zero runs (a logits row is long)
                    memset(row, 0, (size_t) lp[0] * 4);
                    memcpy(row + lp[0], s, (size_t) (ne[0] - lp[0] - rp[0]) * 4);
                    memset(row + ne[0] - rp[0], 0, (size_t) rp[0] * 4);
                    continue;
                }
                // Strided sources and negative amounts take this path. A leading amount of -1
                // makes output 0 read source cell 1, so the row is cropped instead of extended.
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    if (i0 >= lp[0] && i0 < ne[0] - rp[0]) {
                        memcpy(&row[i0], s + (i0 - lp[0]) * nbs[0], 4);
                    } else {
                        row[i0] = 0;
                    }
                }
            }
        }
    }
}

// Mirrors each row about its end values without repeating them: a b c d with p0 = 2 and p1 = 1
// becomes c b a b c d c. Both amounts must be below ne00, or the mirror would read past the copied
// values.
void zarn_compute_forward_pad_reflect_1d(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    ZARN_ASSERT(src0->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    const int64_t p0 = zarn_get_op_params_i32(dst, 0);
    const int64_t p1 = zarn_get_op_params_i32(dst, 1);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
                const float * x = at<float>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float * y = at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                // The copy must come first, because both mirror loops read from the destination
                // row.
                memcpy(y + p0, x, (size_t) ne00 * sizeof(float));
                for (int64_t k = 1; k <= p0; k++) {
                    y[p0 - k] = y[p0 + k];
                }
                // This is the index of the last source value in the destination, the axis of the
                // right-hand mirror.
                const int64_t e = ne0 - 1 - p1;
                for (int64_t k = 1; k <= p1; k++) {
                    y[e + k] = y[e - k];
                }
            }
        }
    }
}

// The value at index i comes from index i - shift, so positive shifts move data towards higher
// indices. Each shift must be smaller in magnitude than its dimension, since wrap_once corrects by
// one length at most.
void zarn_compute_forward_roll(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t s0 = zarn_get_op_params_i32(dst, 0);
    const int64_t s1 = zarn_get_op_params_i32(dst, 1);
    const int64_t s2 = zarn_get_op_params_i32(dst, 2);
    const int64_t s3 = zarn_get_op_params_i32(dst, 3);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];

    const zarn::cpu::row_range r = zarn::cpu::split_rows(ne1 * ne2 * dst->ne[3], params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t j1 = wrap_once(i1 - s1, ne01);
        const int64_t j2 = wrap_once(i2 - s2, ne02);
        const int64_t j3 = wrap_once(i3 - s3, ne03);
        const float * x = at<float>(src0->data, j1 * src0->nb[1] + j2 * src0->nb[2] + j3 * src0->nb[3]);
        float * y = at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        // With s0 = 2, a b c d e becomes d e a b c: the last 2 values go first, then the leading
        // 3.
        if (s0 > 0) {
            memcpy(y, x + ne00 - s0, (size_t) s0 * sizeof(float));
            memcpy(y + s0, x, (size_t) (ne00 - s0) * sizeof(float));
        } else {
            // With s0 = -2 the row becomes c d e a b. A shift of 0 also lands here, where the
            // first copy takes the whole row and the second has zero length.
            memcpy(y, x - s0, (size_t) (ne00 + s0) * sizeof(float));
            memcpy(y + ne00 + s0, x, (size_t) (-s0) * sizeof(float));
        }
    }
}

void zarn_compute_forward_arange(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    if (dst->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(dst->nb[0] == sizeof(float));
    const float start = zarn_get_op_params_f32(dst, 0);
    const float stop  = zarn_get_op_params_f32(dst, 1);
    const float step  = zarn_get_op_params_f32(dst, 2);
    // The end is exclusive: start 0, stop 1 and step 0.3 give ceil(3.33) = 4 values. The
    // destination must have been sized to the same count.
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    ZARN_ASSERT(zarn_nelements(dst) == steps);
    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        // Each value is computed from its index and not from its neighbour, so rounding errors do
        // not build up and the worker count does not change the result.
        y[i] = std::fma(step, (float) i, start);
    }
}

// Row j holds the cosines of t[j] at half frequencies, followed by the sines at the same
// frequencies. Workers split the frequencies, not the rows, so each worker visits every row.
void zarn_compute_forward_timestep_embedding(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    const int32_t dim        = zarn_get_op_params_i32(dst, 0);
    const int32_t max_period = zarn_get_op_params_i32(dst, 1);
    const int32_t half       = dim / 2;
    const float   L          = logf((float) max_period);
    const int64_t T          = src0->ne[0];
    const float * t = (const float *) src0->data;
    for (int64_t j = 0; j < T; j++) {
        float * y = at<float>(dst->data, j * dst->nb[1]);
        for (int32_t k = params->ith; k < half; k += params->nth) {
            // Frequencies fall geometrically from 1. With dim = 4 and max_period = 10000, half is
            // 2 and the frequencies are 1 and 0.01.
            const float freq = expf((-L * (float) k) / (float) half);
            const float arg  = t[j] * freq;
            y[k]        = cosf(arg);
            y[half + k] = sinf(arg);
        }
        // An odd dim leaves one slot past the two halves; with dim = 5, slots 0 to 3 are filled in
        // pairs and slot 4 is set to zero, by one worker alone.
        if (dim % 2 != 0 && params->ith == 0) {
            y[dim - 1] = 0.0f;
        }
    }
}
