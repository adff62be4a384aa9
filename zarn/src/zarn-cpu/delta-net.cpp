// GATED_DELTA_NET: the gated delta rule over one S_v x S_v state per (head, sequence), with snapshots of
// the last K states; SOLVE_TRI: forward substitution for lower-triangular systems.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using zarn::cpu::at;
using zarn::cpu::split_rows;

void zarn_compute_forward_gated_delta_net(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src_q     = dst->src[0];
    const zarn_tensor * src_k     = dst->src[1];
    const zarn_tensor * src_v     = dst->src[2];
    const zarn_tensor * src_g     = dst->src[3];
    const zarn_tensor * src_beta  = dst->src[4];
    const zarn_tensor * src_state = dst->src[5];
    if (src_q->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t S_v = src_v->ne[0];
    const int64_t H   = src_v->ne[1];
    const int64_t T   = src_v->ne[2];
    const int64_t NS  = src_v->ne[3];
    const int64_t Hq  = src_q->ne[1], NSq = src_q->ne[3];
    const int64_t Hk  = src_k->ne[1], NSk = src_k->ne[3];
    const int32_t K   = zarn_get_op_params_i32(dst, 0);
    // the in-place form: sequence s starts from slot ids[s] and its state goes to the store's row s,
    // through dst's state part only when a sequence starts from a row another one writes
    const zarn_tensor * src_ids = dst->src[6];
    const zarn_tensor * out     = dst->src[7];
    const bool          cross   = out != nullptr && zarn_cpu_state_rows_cross(src_state, src_ids, out);
    ZARN_ASSERT(out == nullptr || K == 1);
    // value head h reads q and k head h / (H / H_qk), else h mod H_qk
    const bool grouped = zarn_get_op_params_i32(dst, 1) != 0;
    ZARN_ASSERT(!grouped || (H % Hq == 0 && H % Hk == 0));
    const int64_t gq = grouped ? H / Hq : 1, gk = grouped ? H / Hk : 1;

    // a state's rows are independent: each (head, sequence) splits into blocks of rows, enough of them
    // for about eight per worker (at least 16 rows a block), so that a few heads still share all workers
    const int64_t n_hs   = H * NS;
    const int64_t n_blk0 = n_hs > 0 ? std::clamp<int64_t>((8 * (int64_t) nth + n_hs - 1) / n_hs, 1, std::max<int64_t>(1, S_v / 16)) : 1;
    // blocks of whole 16-row groups, which the row kernel takes at once
    const int64_t blk    = std::min(S_v, ((S_v + n_blk0 - 1) / n_blk0 + 15) / 16 * 16);
    const int64_t n_blk  = blk > 0 ? (S_v + blk - 1) / blk : 1;
    // about four chunks per worker, so that workers that finish early take more blocks
    const int64_t nr = n_hs * n_blk;
    int64_t nchunks = nth;
    if (nr > 0) {
        const int64_t c0 = (nr - 1 + 4 * (int64_t) nth) / (4 * (int64_t) nth);
        nchunks = (c0 + nr - 1) / c0;
        if (zarn_is_numa() || nth == 1 || nchunks < nth) {
            nchunks = nth;
        }
    }
    const int64_t dr = (nr + nchunks - 1) / nchunks;
    // chunks by worker in turn, with no counter or barrier, so that the node's parts may run as tasks;
    // crossing rows go through dst's state area, all on worker 0, which then copies them out
    const int first = cross ? (ith == 0 ? 0 : (int) nchunks) : ith;
    const int every = cross ? 1 : nth;
    if (first >= nchunks) {
        return;
    }

    const bool   snapshots = K > 1;
    // per worker: the decay factors and a row of the token, and with snapshots the running state
    float *      dec   = at<float>(params->wdata, 64 + 4 * (int64_t) ith * (2 * S_v + (snapshots ? S_v * S_v : 0)));
    float *      row   = dec + S_v;
    float *      copy  = row + S_v;
    float *      y     = (float *) dst->data;
    const size_t mat   = (size_t) (S_v * S_v);
    float *      snap0 = out != nullptr && !cross ? (float *) out->data : y + S_v * H * T * NS;
    const float  f     = 1.0f / sqrtf((float) S_v);

    for (int64_t chunk = first; chunk < nchunks; chunk += every) {
        ZARN_ASSERT(zarn_is_contiguous_rows(src_q));
        ZARN_ASSERT(zarn_is_contiguous_rows(src_k));
        ZARN_ASSERT(zarn_is_contiguous_rows(src_v));
        ZARN_ASSERT(zarn_is_contiguous(src_g));
        ZARN_ASSERT(zarn_is_contiguous(src_beta));
        ZARN_ASSERT(zarn_is_contiguous(src_state));
        ZARN_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
        ZARN_ASSERT(src_beta->ne[0] == 1);
        ZARN_ASSERT(K >= 1);
        // sizes the constructor leaves open; each keeps the rows read below inside their tensors
        ZARN_ASSERT(src_q->ne[0] >= S_v && src_k->ne[0] >= S_v && src_q->ne[2] == T && src_k->ne[2] == T);
        ZARN_ASSERT(Hq > 0 && Hk > 0 && NSq > 0 && NSk > 0 && NS % NSq == 0 && NS % NSk == 0);
        ZARN_ASSERT(src_g->ne[1] == H && src_g->ne[2] == T && src_g->ne[3] == NS);
        ZARN_ASSERT(src_beta->ne[1] == H && src_beta->ne[2] == T && src_beta->ne[3] == NS);

        const int64_t l0 = chunk * dr;
        const int64_t l1 = std::min(l0 + dr, nr);
        // the stored state of block l: its first row and its row count
        auto block_in = [&](int64_t l, int64_t & rows) {
            const int64_t h = (l / n_blk) % H, s = (l / n_blk) / H;
            const int64_t m0 = (l % n_blk) * blk;
            rows = std::max<int64_t>(0, std::min(S_v, m0 + blk) - m0);
            const int64_t slot = src_ids != nullptr ? ((const int32_t *) src_ids->data)[s] : s;
            return at<float>(src_state->data, slot * (int64_t) src_state->nb[3] + h * (int64_t) mat * 4) + m0 * S_v;
        };
        for (int64_t l = l0; l < l1; l++) {
            const int64_t h  = (l / n_blk) % H;
            const int64_t s  = (l / n_blk) / H;
            const int64_t m0 = (l % n_blk) * blk, m1 = std::min(S_v, m0 + blk);
            if (m0 >= m1) {
                continue;
            }
            const int64_t slot = src_ids != nullptr ? ((const int32_t *) src_ids->data)[s] : s;
            const float * s_in = at<float>(src_state->data, slot * (int64_t) src_state->nb[3] + h * (int64_t) mat * 4);
            // the first token's read may run on into the next block this worker takes where its stored
            // rows follow these (the next head's state, one token at one worker)
            int64_t ahead = 0;
            if (l + 1 < l1 && block_in(l + 1, ahead) != s_in + m1 * S_v) {
                ahead = 0;
            }
            const int64_t sq = s / (NS / NSq);
            const int64_t sk = s / (NS / NSk);
            // each token reads the state the last one wrote, first the stored one; without snapshots
            // every token writes the one result state, with them its snapshot or the scratch copy
            const float * S_prev = s_in;
            for (int64_t t = 0; t < T; t++) {
                const int64_t j = T - 1 - t;
                float * S = !snapshots ? snap0 + (s * H + h) * (int64_t) mat
                            : j < K    ? snap0 + j * (int64_t) mat * H * NS + (s * H + h) * (int64_t) mat
                                       : copy;
                const float beta = *at<float>(src_beta->data, h * (int64_t) src_beta->nb[1] + t * (int64_t) src_beta->nb[2] +
                                                                 s * (int64_t) src_beta->nb[3]);
                const float * g = at<float>(src_g->data, h * (int64_t) src_g->nb[1] + t * (int64_t) src_g->nb[2] +
                                                             s * (int64_t) src_g->nb[3]);
                if (src_g->ne[0] == S_v) {
                    for (int64_t i = 0; i < S_v; i++) {
                        dec[i] = expf(g[i]);
                    }
                } else {
                    std::fill(dec, dec + S_v, expf(g[0]));
                }
                const float * kr = at<float>(src_k->data, (grouped ? h / gk : h % Hk) * (int64_t) src_k->nb[1] + t * (int64_t) src_k->nb[2] +
                                                              sk * (int64_t) src_k->nb[3]);
                const float * vr = at<float>(src_v->data, h * (int64_t) src_v->nb[1] + t * (int64_t) src_v->nb[2] +
                                                              s * (int64_t) src_v->nb[3]);
                const float * qr = at<float>(src_q->data, (grouped ? h / gq : h % Hq) * (int64_t) src_q->nb[1] + t * (int64_t) src_q->nb[2] +
                                                              sq * (int64_t) src_q->nb[3]);
                float * yr = y + ((s * T + t) * H + h) * S_v;
                zarn_vec_delta_rows_f32((int) S_v, (int) (m1 - m0), t == 0 ? (int) ahead : 0, S_prev + m0 * S_v, S + m0 * S_v, row,
                                        dec, kr, qr, vr + m0, beta, f, yr + m0);
                S_prev = S;
            }
            if (T == 0 && !snapshots) {
                // no tokens: the one result state is the stored one
                memmove(snap0 + (s * H + h) * (int64_t) mat + m0 * S_v, s_in + m0 * S_v, (size_t) ((m1 - m0) * S_v) * sizeof(float));
            }
        }
    }
    if (cross) {
        memcpy(out->data, y + S_v * H * T * NS, zarn_nbytes(out));
    }
}

void zarn_compute_forward_solve_tri(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0]; // A
    const zarn_tensor * src1 = dst->src[1]; // B
    if (src0->type != ZARN_TYPE_F32 || src1->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(ne00 == ne01);
    ZARN_ASSERT(ne0 == ne10);
    ZARN_ASSERT(ne1 == ne11);
    ZARN_ASSERT(ne02 == ne12 && ne12 == ne2);
    ZARN_ASSERT(ne03 == ne13 && ne13 == ne3);

    const int64_t n = ne01;
    const int64_t k = ne10;
    const auto [p0, p1] = split_rows(k * ne2 * ne3, params->ith, params->nth);
    if (n <= 0) {
        return;
    }
    for (int64_t q = p0; q < p1; q++) {
        const int64_t c  = q % k;
        const int64_t i2 = (q % (k * ne2)) / k;
        const int64_t i3 = q / (k * ne2);
        const float * A = at<float>(src0->data, i2 * (int64_t) src0->nb[2] + i3 * (int64_t) src0->nb[3]);
        const float * B = at<float>(src1->data, i2 * (int64_t) src1->nb[2] + i3 * (int64_t) src1->nb[3]);
        float *       X = at<float>(dst->data, i2 * (int64_t) dst->nb[2] + i3 * (int64_t) dst->nb[3]);
        // each row needs every row above it, so a column is never split
        for (int64_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int64_t m = 0; m < j; m++) {
                sum += A[j * n + m] * X[m * k + c];
            }
            X[j * k + c] = (B[j * k + c] - sum) / A[j * n + j];
        }
    }
}
