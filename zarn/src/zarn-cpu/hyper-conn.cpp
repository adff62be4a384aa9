// DSV4_HC_COMB, DSV4_HC_PRE and DSV4_HC_POST: mixing of the parallel residual streams of hyper-connections.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cmath>

using zarn::cpu::at;
using zarn::cpu::split_rows;

namespace {

// Element (i0, i1, i2) through the tensor's own strides.
inline float el(const zarn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0) {
    return *at<float>(t->data, i0 * (int64_t) t->nb[0] + i1 * (int64_t) t->nb[1] + i2 * (int64_t) t->nb[2]);
}

constexpr int k_hc = 4;

// Scales every column of P to sum about 1; eps keeps each denominator positive.
void normalise_columns(float P[k_hc][k_hc], float eps) {
    for (int b = 0; b < k_hc; b++) {
        const float c   = (((eps + P[0][b]) + P[1][b]) + P[2][b]) + P[3][b];
        const float inv = 1.0f / c;
        for (int a = 0; a < k_hc; a++) {
            P[a][b] = P[a][b] * inv;
        }
    }
}

} // namespace

void zarn_compute_forward_dsv4_hc_comb(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * mixes = dst->src[0];
    const zarn_tensor * scale = dst->src[1];
    const zarn_tensor * base  = dst->src[2];
    if (mixes->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t hc         = k_hc;
    const int64_t hc_mix_dim = (hc + 2) * hc;
    const int64_t n_tokens   = mixes->ne[1];
    const float   eps        = zarn_get_op_params_f32(dst, 0);
    const int32_t n_iter     = zarn_get_op_params_i32(dst, 1);
    ZARN_ASSERT(scale->type == ZARN_TYPE_F32);
    ZARN_ASSERT(base->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(mixes->ne[0] == hc_mix_dim);
    ZARN_ASSERT(dst->ne[0] == hc);
    ZARN_ASSERT(dst->ne[1] == hc);
    ZARN_ASSERT(dst->ne[2] == n_tokens);
    ZARN_ASSERT(scale->ne[0] >= 3);
    ZARN_ASSERT(base->ne[0] == hc_mix_dim);
    ZARN_ASSERT(n_iter > 0);

    const float s2 = el(scale, 2);
    const auto [t0, t1] = split_rows(n_tokens, params->ith, params->nth);
    for (int64_t t = t0; t < t1; t++) {
        float P[k_hc][k_hc];
        // the last 16 of the 24 mixing values are the logits of the matrix, row by row
        for (int a = 0; a < k_hc; a++) {
            float L[k_hc];
            float m = -INFINITY;
            for (int b = 0; b < k_hc; b++) {
                const int64_t idx = 8 + 4 * a + b;
                L[b] = std::fma(el(mixes, idx, t), s2, el(base, idx));
                m = b == 0 ? L[b] : std::fmax(m, L[b]);
            }
            float e[k_hc];
            for (int b = 0; b < k_hc; b++) {
                e[b] = expf(L[b] - m);
            }
            const float inv = 1.0f / (((e[0] + e[1]) + e[2]) + e[3]);
            for (int b = 0; b < k_hc; b++) {
                P[a][b] = std::fma(e[b], inv, eps);
            }
        }
        normalise_columns(P, eps);
        for (int32_t it = 1; it < n_iter; it++) {
            for (int a = 0; a < k_hc; a++) {
                const float r   = (((eps + P[a][0]) + P[a][1]) + P[a][2]) + P[a][3];
                const float inv = 1.0f / r;
                for (int b = 0; b < k_hc; b++) {
                    P[a][b] = P[a][b] * inv;
                }
            }
            normalise_columns(P, eps);
        }
        for (int a = 0; a < k_hc; a++) {
            for (int b = 0; b < k_hc; b++) {
                *at<float>(dst->data, b * (int64_t) dst->nb[0] + a * (int64_t) dst->nb[1] + t * (int64_t) dst->nb[2]) = P[a][b];
            }
        }
    }
}

void zarn_compute_forward_dsv4_hc_pre(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * x       = dst->src[0];
    const zarn_tensor * weights = dst->src[1];
    if (x->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    ZARN_ASSERT(weights->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->ne[0] == n_embd);
    ZARN_ASSERT(dst->ne[1] == n_tokens);
    ZARN_ASSERT(weights->ne[0] == hc);
    ZARN_ASSERT(weights->ne[1] == n_tokens);

    const auto [e0, e1] = split_rows(n_embd * n_tokens, params->ith, params->nth);
    for (int64_t e = e0; e < e1; e++) {
        const int64_t i0 = e % n_embd;
        const int64_t t  = e / n_embd;
        float sum = 0.0f;
        for (int64_t s = 0; s < hc; s++) {
            sum = std::fma(el(x, i0, s, t), el(weights, s, t), sum);
        }
        *at<float>(dst->data, i0 * (int64_t) dst->nb[0] + t * (int64_t) dst->nb[1]) = sum;
    }
}

void zarn_compute_forward_dsv4_hc_post(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * x        = dst->src[0];
    const zarn_tensor * residual = dst->src[1];
    const zarn_tensor * post     = dst->src[2];
    const zarn_tensor * comb     = dst->src[3];
    if (x->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t n_embd   = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    const int64_t hc       = residual->ne[1];
    ZARN_ASSERT(residual->type == ZARN_TYPE_F32);
    ZARN_ASSERT(post->type == ZARN_TYPE_F32);
    ZARN_ASSERT(comb->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(dst->ne[0] == n_embd);
    ZARN_ASSERT(dst->ne[1] == hc);
    ZARN_ASSERT(dst->ne[2] == n_tokens);
    ZARN_ASSERT(residual->ne[0] == n_embd);
    ZARN_ASSERT(residual->ne[2] == n_tokens);
    ZARN_ASSERT(post->ne[0] == hc);
    ZARN_ASSERT(post->ne[1] == n_tokens);
    ZARN_ASSERT(comb->ne[0] == hc);
    ZARN_ASSERT(comb->ne[1] == hc);
    ZARN_ASSERT(comb->ne[2] == n_tokens);

    const auto [e0, e1] = split_rows(n_embd * hc * n_tokens, params->ith, params->nth);
    for (int64_t e = e0; e < e1; e++) {
        const int64_t i0 = e % n_embd;
        const int64_t s  = (e / n_embd) % hc;
        const int64_t t  = e / (n_embd * hc);
        float sum = el(x, i0, t) * el(post, s, t);
        for (int64_t r = 0; r < hc; r++) {
            sum = std::fma(el(residual, i0, r, t), el(comb, s, r, t), sum);
        }
        *at<float>(dst->data, i0 * (int64_t) dst->nb[0] + s * (int64_t) dst->nb[1] + t * (int64_t) dst->nb[2]) = sum;
    }
}
