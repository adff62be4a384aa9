// ROPE and ROPE_BACK: rotation of element pairs by position-dependent angles, with YaRN blending,
// frequency factors and the multi-section modes, over f32 or f16 rows.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cmath>

using namespace zarn::cpu;

namespace {

// Constants of one call, read by the cache builders. All are set before the row loop except
// sect_dims, which the multi-section modes set just before they fill the cache.
struct rope_params {
    int     n_dims;
    int     mode;
    float   freq_scale;
    float   ext_factor;
    float   attn_factor;
    // Takes the place of attn_factor as the magnitude whenever ext_factor is non-zero.
    float   mscale_yarn;
    // Ratio between the angles of neighbouring pairs.
    float   theta_scale;
    // 1 for the forward rotation, -1 for the backward one.
    float   sin_sign;
    // Pair indices where the YaRN ramp starts and ends.
    float   corr_dims[2];
    int32_t sections[4];
    // Sum of the sections, used as a modulus, so it must be above zero.
    int64_t sect_dims;
};

// One pair's angle into the cache: interpolation, the YaRN blend and the magnitude.
inline void cache_pair(const rope_params & rp, int64_t j, float theta_extrap, float * cache) {
    const float theta_interp = rp.freq_scale * theta_extrap;
    float theta = theta_interp;
    float m     = rp.attn_factor;
    if (rp.ext_factor != 0.0f) {
        // The floor of 0.001 avoids dividing by zero when both ramp bounds coincide.
        const float y    = ((float) j - rp.corr_dims[0]) / fmaxf(rp.corr_dims[1] - rp.corr_dims[0], 0.001f);
        const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, y));
        const float mix  = rp.ext_factor * ramp;
        // With bounds 10 and 20 and ext_factor 1, pairs up to 10 use the unscaled angle, pairs
        // from 20 on the scaled one, and pair 15 takes half of each.
        theta = fmaf(theta_interp, 1.0f - mix, theta_extrap * mix);
        m     = rp.mscale_yarn;
    }
    float s, c;
    sincosf(theta, &s, &c);
    // The magnitude is folded into the stored cosine and sine, so rotating a pair also scales it
    // at no extra cost.
    cache[2 * j]     = c * m;
    cache[2 * j + 1] = rp.sin_sign * (s * m);
}

void fill_cache(const rope_params & rp, float p, const float * ff, int64_t n_pairs, float * cache) {
    float theta_base = p;
    for (int64_t j = 0; j < n_pairs; j++) {
        cache_pair(rp, j, ff ? theta_base / ff[j] : theta_base, cache);
        theta_base *= rp.theta_scale;
    }
}

// Keeps four running angles, one per position component, and lets the pair's place within the
// sections choose which is used.
void fill_cache_multi(const rope_params & rp, const int32_t pos[4], const float * ff, int64_t n_pairs, float * cache) {
    const int64_t s0    = rp.sections[0];
    const int64_t sec_w = (int64_t) rp.sections[0] + rp.sections[1];
    const int64_t sec_e = sec_w + rp.sections[2];
    float theta_t = (float) pos[0], theta_h = (float) pos[1], theta_w = (float) pos[2], theta_e = (float) pos[3];
    for (int64_t j = 0; j < n_pairs; j++) {
        // The layout repeats every sect_dims pairs. Sections 2, 3, 3, 0 send sectors 0-1 to
        // theta_t, 2-4 to theta_h and 5-7 to theta_w.
        const int64_t sector = j % rp.sect_dims;
        if (rp.mode == ZARN_ROPE_TYPE_VISION) {
            // each stream restarts at its own first pair; an empty section puts two starts on one pair
            if (sector == 0) {
                // All streams shrink on every pair, used or not, so without these restarts a later
                // section would begin at an already reduced angle.
                theta_t = (float) pos[0];
            }
            if (sector == s0) {
                theta_h = (float) pos[1];
            }
            if (sector == sec_w) {
                theta_w = (float) pos[2];
            }
            if (sector == sec_e) {
                theta_e = (float) pos[3];
            }
        }
        float theta;
        if (rp.mode == ZARN_ROPE_TYPE_IMROPE) {
            // Here the streams alternate instead of forming runs: sections 3, 2, 2 give t, h, w,
            // t, h, w, t. Sectors that no test accepts fall to theta_e.
            if (sector % 3 == 0 && sector < 3 * (int64_t) rp.sections[0]) {
                theta = theta_t;
            } else if (sector % 3 == 1 && sector < 3 * (int64_t) rp.sections[1]) {
                theta = theta_h;
            } else if (sector % 3 == 2 && sector < 3 * (int64_t) rp.sections[2]) {
                theta = theta_w;
            } else {
                theta = theta_e;
            }
        } else if (sector < s0) {
            theta = theta_t;
        } else if (sector < sec_w) {
            theta = theta_h;
        } else if (sector < sec_e) {
            theta = theta_w;
        } else {
            theta = theta_e;
        }
        cache_pair(rp, j, ff ? theta / ff[j] : theta, cache);
        // Advancing all four keeps each at the power that belongs to pair j, whichever was chosen.
        theta_t *= rp.theta_scale;
        theta_h *= rp.theta_scale;
        theta_w *= rp.theta_scale;
        theta_e *= rp.theta_scale;
    }
}

// Turns (x0, x1) by the cached angle: c = 0 and s = 1 take (1, 0) to (0, 1). A negated s turns it
// the other way.
inline void rotate(float x0, float x1, float c, float s, float & out0, float & out1) {
    out0 = fmaf(x0, c, -(x1 * s));
    out1 = fmaf(x0, s, x1 * c);
}

template <typename T>
void rope_flt(const struct zarn_compute_params * params, struct zarn_tensor * dst, bool forward) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const struct zarn_tensor * src2 = dst->src[2];

    rope_params rp = {};
    rp.n_dims           = zarn_get_op_params_i32(dst, 1);
    rp.mode             = zarn_get_op_params_i32(dst, 2);
    const int n_ctx_orig = zarn_get_op_params_i32(dst, 4);
    const float freq_base = zarn_get_op_params_f32(dst, 5);
    rp.freq_scale       = zarn_get_op_params_f32(dst, 6);
    rp.ext_factor       = zarn_get_op_params_f32(dst, 7);
    rp.attn_factor      = zarn_get_op_params_f32(dst, 8);
    const float beta_fast = zarn_get_op_params_f32(dst, 9);
    const float beta_slow = zarn_get_op_params_f32(dst, 10);
    for (int k = 0; k < 4; k++) {
        rp.sections[k] = zarn_get_op_params_i32(dst, 11 + k);
    }
    const int n_dims = rp.n_dims;
    const int mode   = rp.mode;
    // The multi-section modes are recognised by this bit, and it decides which cache builder runs.
    const bool is_multi = (mode & 8) != 0;

    const size_t  nb0 = dst->nb[0], nb00 = src0->nb[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int32_t * sections = rp.sections;

    ZARN_ASSERT(src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16);
    ZARN_ASSERT(src1->type == ZARN_TYPE_I32);
    ZARN_ASSERT(nb0 == nb00);
    // Ties the element stride to T, as rows are indexed as plain arrays of T.
    ZARN_ASSERT(nb0 == sizeof(T));
    ZARN_ASSERT(n_dims <= ne0);
    ZARN_ASSERT(n_dims % 2 == 0);
    // a negative count would start the copied tail before the row
    ZARN_ASSERT(n_dims >= 0);
    if (is_multi) {
        ZARN_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
    }
    if (mode == ZARN_ROPE_TYPE_VISION) {
        ZARN_ASSERT(n_dims == ne0/2);
    }
    // pairs the cache holds: the vision mode rotates (j, j + n_dims) for every j below ne0/2
    const int64_t n_pairs = mode == ZARN_ROPE_TYPE_VISION ? ne0 / 2 : n_dims / 2;
    const float * ff = nullptr;
    if (src2 != nullptr) {
        ZARN_ASSERT(src2->type == ZARN_TYPE_F32);
        ZARN_ASSERT(src2->ne[0] >= n_dims / 2);
        // the vision mode reads one factor per pair, n_dims of them
        ZARN_ASSERT(src2->ne[0] >= n_pairs);
        ff = (const float *) src2->data;
    }

    // For freq_base 10000 and n_dims 4 this is 0.01, so the second pair turns a hundred times
    // slower than the first.
    rp.theta_scale = powf(freq_base, -2.0f / (float) n_dims);
    zarn_rope_yarn_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow, rp.corr_dims);
    rp.sin_sign    = forward ? 1.0f : -1.0f;
    // A freq_scale of 0.25 gives 1 + 0.1 * ln 4, about 1.139 times attn_factor.
    rp.mscale_yarn = rp.attn_factor * fmaf(logf(1.0f / rp.freq_scale), 0.1f, 1.0f);

    const row_range rr = split_rows(zarn_nrows(dst), params->ith, params->nth);
    // A worker without rows leaves before the scratch buffer is checked or touched.
    if (rr.ir0 >= rr.ir1) {
        return;
    }
    if (mode != ZARN_ROPE_TYPE_NORMAL && mode != ZARN_ROPE_TYPE_NEOX && mode != ZARN_ROPE_TYPE_MROPE &&
        mode != ZARN_ROPE_TYPE_VISION && mode != ZARN_ROPE_TYPE_IMROPE) {
        ZARN_ABORT("rope type not supported");
    }

    // Each worker owns a slot of ne0 + 16 floats, of which at most ne0 are used. With ne0 = 64,
    // worker 2 starts at float 160 and needs 896 bytes of wdata in total.
    const size_t cache_end = sizeof(float) * ((size_t) params->ith * (size_t) (ne0 + 16) + (size_t) ne0);
    ZARN_ASSERT(params->wdata != nullptr && cache_end <= params->wsize);
    float * cache = (float *) params->wdata + (size_t) params->ith * (size_t) (ne0 + 16);

    const int32_t * pos = (const int32_t *) src1->data;
    // No row has index -1 in dimension 2, so the first one always fills the cache.
    int64_t cached_i2 = -1;
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        // The angles depend on i2 alone, so the ne1 rows sharing it reuse one cache instead of
        // computing sines again.
        if (i2 != cached_i2) {
            if (is_multi) {
                int64_t sect_dims = 0;
                for (int k = 0; k < 4; k++) {
                    sect_dims += sections[k];
                }
                ZARN_ASSERT(sect_dims <= ne0);
                // negative sections can sum to zero or less: the pair's sector is taken modulo the sum
                ZARN_ASSERT(sect_dims > 0);
                rp.sect_dims = sect_dims;
                // Positions are stored as four runs of ne2 values: for ne2 = 5, index 1 reads
                // entries 1, 6, 11 and 16.
                const int32_t p4[4] = { pos[i2], pos[i2 + ne2], pos[i2 + 2 * ne2], pos[i2 + 3 * ne2] };
                fill_cache_multi(rp, p4, ff, n_pairs, cache);
            } else {
                fill_cache(rp, (float) pos[i2], ff, n_pairs, cache);
            }
            cached_i2 = i2;
        }

        const T * x = at<T>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        T       * y = at<T>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

        int64_t rotated = n_dims;
        // This mode pairs neighbours, (0, 1), (2, 3), so i0 also serves as the cache index of its
        // pair.
        if (mode == ZARN_ROPE_TYPE_NORMAL) {
            for (int64_t i0 = 0; i0 < n_dims; i0 += 2) {
                float o0, o1;
                rotate(to_f32(x[i0]), to_f32(x[i0 + 1]), cache[i0], cache[i0 + 1], o0, o1);
                y[i0]     = from_f32<T>(o0);
                y[i0 + 1] = from_f32<T>(o1);
            }
        } else {
            // The other modes pair across halves. With n_dims = 8 the partner is 4 away, (0, 4) to
            // (3, 7); in the vision mode with ne0 = 16 it is 8 away, (0, 8) to (7, 15).
            const int64_t off = mode == ZARN_ROPE_TYPE_VISION ? n_dims : n_dims / 2;
            for (int64_t j = 0; j < n_pairs; j++) {
                float o0, o1;
                rotate(to_f32(x[j]), to_f32(x[j + off]), cache[2 * j], cache[2 * j + 1], o0, o1);
                y[j]       = from_f32<T>(o0);
                y[j + off] = from_f32<T>(o1);
            }
            if (mode == ZARN_ROPE_TYPE_VISION) {
                // an odd row length leaves its last element outside every pair
                rotated = 2 * n_pairs;
            }
        }
        // Elements beyond the rotated ones pass through unchanged; when dst shares the source row
        // they are already in place.
        if (rotated < ne0 && x != y) {
            memcpy(y + rotated, x + rotated, sizeof(T) * (size_t) (ne0 - rotated));
        }
    }
}

// The source type picks the element type; f16 rows are widened to f32 for the rotation and
// narrowed again on storing.
void rope_dispatch(const struct zarn_compute_params * params, struct zarn_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case ZARN_TYPE_F32:
            return rope_flt<float>(params, dst, forward);
        case ZARN_TYPE_F16:
            return rope_flt<zarn_fp16_t>(params, dst, forward);
        default:
            ZARN_ABORT("fatal error");
    }
}

} // namespace

void zarn_compute_forward_rope(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    rope_dispatch(params, dst, true);
}

// Same path with the sines negated. The magnitude is multiplied in again, not divided out, so this
// is the transpose of the forward step and its inverse only where the magnitude is 1.
void zarn_compute_forward_rope_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    rope_dispatch(params, dst, false);
}
