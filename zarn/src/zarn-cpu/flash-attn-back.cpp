// FLASH_ATTN_BACK: gradients of softmax(Q K^T / sqrt(D), optionally causal) V with respect to Q, K and V,
// packed one after the other in dst; the workers split the key planes.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using zarn::cpu::at;

namespace {

// Rounds up to the next multiple of 16: 20 bytes give 32, and 32 stay 32.
int64_t round16(int64_t bytes) { return (bytes + 15) / 16 * 16; }

float dot_f32(int64_t n, const float * x, const float * y) {
    float s = 0.0f;
    zarn_vec_dot_f32((int) n, &s, 0, x, 0, y, 0, 1);
    return s;
}

} // namespace

// Each query row reruns its forward pass, then carries the incoming gradient d back through
// softmax and scores, adding to the three gradients. Splitting by key plane gives each plane of
// the k and v gradients a single writer, although several query planes add to it, so the sums need
// no locks.
void zarn_compute_forward_flash_attn_back(const struct zarn_compute_params * params, bool masked, struct zarn_tensor * dst) {
    const zarn_tensor * q = dst->src[0];
    const zarn_tensor * k = dst->src[1];
    const zarn_tensor * v = dst->src[2];
    const zarn_tensor * d = dst->src[3];
    if (q->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t neq0 = q->ne[0], neq1 = q->ne[1], neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], nek1 = k->ne[1], nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t nev0 = v->ne[0], nev1 = v->ne[1], nev2 = v->ne[2], nev3 = v->ne[3];
    const int64_t ned0 = d->ne[0], ned1 = d->ne[1], ned2 = d->ne[2], ned3 = d->ne[3];
    const size_t  nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int64_t D = neq0;
    const int64_t N = neq1;
    const int64_t M = nek1;
    // Keys that precede the first query. With M = 5 and N = 3, P is 2: under the mask query 0 sees
    // keys 0 to 2 and query 2 sees all five.
    const int64_t P = nek1 - N;

    ZARN_ASSERT(P >= 0);
    ZARN_ASSERT(nbq0 == sizeof(float));
    ZARN_ASSERT(nbk0 == sizeof(float));
    ZARN_ASSERT(nbv0 == sizeof(float));
    ZARN_ASSERT(nek0 == D);
    // v is stored transposed: dimension 0 runs over the keys and dimension 1 over the D
    // components.
    ZARN_ASSERT(nev1 == D);
    ZARN_ASSERT(ned0 == D);
    ZARN_ASSERT(ned1 == N);
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);

    // no constructor builds this node: the planes read and the three gradients written must fit
    const int64_t off_k = round16(zarn_nelements(q) * 4);
    const int64_t off_v = off_k + round16(zarn_nelements(k) * 4);
    // The v gradient keeps rows of nev0 floats, which may be longer than M; the columns past M
    // stay zero.
    const int64_t grad_bytes = off_v + nev0 * D * nek2 * nek3 * 4;
    ZARN_ASSERT(nek2 > 0 && neq2 % nek2 == 0 && neq3 == nek3 && nev0 >= M && nev2 == nek2 && nev3 == nek3 &&
                ned2 == neq2 && ned3 == neq3);
    ZARN_ASSERT((int64_t) zarn_nbytes(dst) >= grad_bytes);

    // The gradients are accumulated, so dst must be zero before any worker adds to it; the barrier
    // holds the others until worker 0 has cleared it.
    if (params->ith == 0) {
        memset(dst->data, 0, (size_t) zarn_nelements(dst) * sizeof(float));
    }
    zarn_barrier(params->threadpool);

    const zarn_type result_type = dst->type;
    ZARN_ASSERT(zarn_blck_size(result_type) == 1);

    const int32_t nr  = (int32_t) (nek2 * nek3);
    const int32_t dr  = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    const int32_t ir1 = std::min(ir0 + dr, nr);
    const int64_t rep = nek2 > 0 ? neq2 / nek2 : 0;
    // With 5 planes and 4 workers dr is 2, so the last worker starts at 6 and has nothing to do.
    // It leaves only after the barrier, which counts on every worker.
    if (ir0 >= ir1 || rep < 1 || N < 1) {
        return;
    }

    const float scale = 1.0f / sqrtf((float) D);
    const int64_t Mup  = (M + 3) / 4 * 4;
    const int64_t mxDM = std::max(D, Mup);
    // Each worker owns two adjacent buffers of mxDM + 16 floats in wdata, S and then SM, so wdata
    // must hold nth such pairs.
    float * S  = (float *) params->wdata + (int64_t) params->ith * 2 * (mxDM + 16);
    float * SM = S + mxDM + 16;

    float * grad_q = (float *) dst->data;
    float * grad_k = at<float>(dst->data, off_k);
    float * grad_v = at<float>(dst->data, off_v);

    const auto k_row = [&](int64_t ic, int64_t ik2, int64_t ik3) {
        return at<float>(k->data, ic * (int64_t) k->nb[1] + ik2 * (int64_t) k->nb[2] + ik3 * (int64_t) k->nb[3]);
    };
    const auto v_el = [&](int64_t ic, int64_t l, int64_t ik2, int64_t ik3) {
        return *at<float>(v->data, ic * 4 + l * (int64_t) v->nb[1] + ik2 * (int64_t) v->nb[2] + ik3 * (int64_t) v->nb[3]);
    };
    const auto d_el = [&](int64_t l, int64_t iq1, int64_t iq2, int64_t iq3) {
        return *at<float>(d->data, l * (int64_t) d->nb[0] + iq1 * (int64_t) d->nb[1] + iq2 * (int64_t) d->nb[2] +
                                       iq3 * (int64_t) d->nb[3]);
    };

    for (int32_t ir = ir0; ir < ir1; ir++) {
        const int64_t ik3 = ir / nek2;
        const int64_t ik2 = ir % nek2;
        for (int64_t irep = 0; irep < rep; irep++) {
            // One key plane serves rep query planes: with neq2 = 8 and nek2 = 2, key plane 1 goes
            // with query planes 1, 3, 5 and 7.
            const int64_t iq2 = ik2 + irep * nek2;
            for (int64_t iq1 = 0; iq1 < N; iq1++) {
                const float * qr = at<float>(q->data, iq1 * (int64_t) q->nb[1] + iq2 * (int64_t) q->nb[2] +
                                                          ik3 * (int64_t) q->nb[3]);
                // The softmax runs over Mup entries, M rounded up to a multiple of 4; minus
                // infinity gives the padding zero weight and adds nothing to the sum.
                for (int64_t i = M; i < Mup; i++) {
                    S[i] = -INFINITY;
                }
                // Always between 1 and M, as M = P + N and N is at least 1, so the maximum below
                // has at least one score to look at.
                const int64_t masked_begin = masked ? P + iq1 + 1 : M;
                for (int64_t ic = 0; ic < masked_begin; ic++) {
                    S[ic] = dot_f32(D, k_row(ic, ik2, ik3), qr);
                }
                zarn::vdsp::smul(masked_begin, S, S, scale);
                for (int64_t i = masked_begin; i < M; i++) {
                    S[i] = -INFINITY;
                }

                const float max = zarn::vdsp::maxv(masked_begin, S);
                const double sum = zarn_vec_soft_max_f32((int) Mup, SM, S, max);
                const float inv = (float) (1.0 / sum);
                zarn::vdsp::smul(masked_begin, SM, SM, inv);

                // gradient of the softmax output
                for (int64_t ic = 0; ic < masked_begin; ic++) {
                    // The scores are spent once SM holds the weights, so S is reused for gradients
                    // from here on; SM must stay intact for the v gradient.
                    S[ic] = 0.0f;
                }
                for (int64_t l = 0; l < D; l++) {
                    const float dl = d_el(l, iq1, iq2, ik3);
                    for (int64_t ic = 0; ic < masked_begin; ic++) {
                        S[ic] = std::fma(v_el(ic, l, ik2, ik3), dl, S[ic]);
                    }
                }
                // gradient of the scores
                const float dot = dot_f32(masked_begin, SM, S);
                for (int64_t ic = 0; ic < masked_begin; ic++) {
                    S[ic] = (S[ic] - dot) * SM[ic];
                }
                // The scores were scaled by 1 / sqrt(D), so the chain rule applies the same factor
                // again to reach the gradient of the raw dot products.
                zarn::vdsp::smul(masked_begin, S, S, scale);

                // Gradient rows are packed without gaps, whatever the byte strides of q.
                float * gq = grad_q + ((ik3 * neq2 + iq2) * N + iq1) * D;
                for (int64_t ic = 0; ic < masked_begin; ic++) {
                    const float * kr = k_row(ic, ik2, ik3);
                    for (int64_t i = 0; i < D; i++) {
                        gq[i] = std::fma(S[ic], kr[i], gq[i]);
                    }
                }
                for (int64_t ic = 0; ic < masked_begin; ic++) {
                    float * gk = grad_k + ((ik3 * nek2 + ik2) * M + ic) * D;
                    for (int64_t i = 0; i < D; i++) {
                        gk[i] = std::fma(S[ic], qr[i], gk[i]);
                    }
                }
                float * gv = grad_v + (ik3 * nek2 + ik2) * D * nev0;
                for (int64_t l = 0; l < D; l++) {
                    const float dl = d_el(l, iq1, iq2, ik3);
                    for (int64_t ic = 0; ic < masked_begin; ic++) {
                        // The output is the weighted sum of the values, so each value's gradient
                        // is its weight times dl, summed over the queries and repeats.
                        gv[l * nev0 + ic] = std::fma(SM[ic], dl, gv[l * nev0 + ic]);
                    }
                }
            }
        }
    }
}
