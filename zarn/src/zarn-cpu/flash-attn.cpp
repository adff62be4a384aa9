// FLASH_ATTN_EXT: softmax(scale * Q K^T + slope * mask, soft-capped) V with an online softmax, by query
// row (row path), by key slice for one query per head (split-KV path) or in 64x64 tiles (tiled path).
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"

#include "traits.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

namespace {

struct fa_shape {
    int64_t DK, DV, N, n_head, n_seq, n_kv;
};

fa_shape fa_check(const zarn_tensor * dst) {
    const zarn_tensor * q = dst->src[0];
    const zarn_tensor * k = dst->src[1];
    const zarn_tensor * v = dst->src[2];
    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N  = q->ne[1];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t neq0 = q->ne[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    ZARN_ASSERT(ne0 == DV);
    ZARN_ASSERT(ne2 == N);
    ZARN_ASSERT(nbq0 == zarn_type_size(q->type));
    ZARN_ASSERT(nbk0 == zarn_type_size(k->type));
    ZARN_ASSERT(nbv0 == zarn_type_size(v->type));
    ZARN_ASSERT(neq0 == DK);
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);
    return { DK, DV, N, q->ne[2], q->ne[3], k->ne[1] };
}

void smul(int64_t n, float * x, float s) {
    for (int64_t i = 0; i < n; i++) x[i] *= s;
}

// The product scale (divided by the soft-cap when there is one), the ALiBi bias and the soft-cap.
struct fa_params {
    float scale, max_bias, softcap;
};

fa_params fa_read_params(const zarn_tensor * dst) {
    fa_params p = { zarn_get_op_params_f32(dst, 0), zarn_get_op_params_f32(dst, 1), zarn_get_op_params_f32(dst, 2) };
    if (p.softcap != 0.0f) {
        p.scale /= p.softcap;
    }
    return p;
}

// The sink logit g joins a head's online softmax (maximum M, sum S, accumulator acc of DV values).
void fa_add_sink(float g, float & M, float & S, float * acc, int64_t DV) {
    float ms = 1.0f;
    float vs = 1.0f;
    if (g > M) {
        ms = expf(M - g);
        smul(DV, acc, ms);
        M = g;
    } else {
        vs = expf(g - M);
    }
    S = std::fma(S, ms, vs);
}

} // namespace

float zarn_fa_alibi_slope(float max_bias, int64_t n_head, int64_t h);

// The ALiBi slope of head h; 1 without ALiBi. Shared with the tiled path.
float zarn_fa_alibi_slope(float max_bias, int64_t n_head, int64_t h) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const uint32_t n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
    const float m0 = powf(2.0f, -(max_bias) / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);
    return (uint32_t) h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
}

void zarn_compute_forward_flash_attn_ext_f16_one_chunk(const struct zarn_compute_params * params, struct zarn_tensor * dst,
                                                       int ir0, int ir1, int64_t ic_start, int64_t ic_end,
                                                       float * partials, int64_t partial_stride) {
    const zarn_tensor * q     = dst->src[0];
    const zarn_tensor * k     = dst->src[1];
    const zarn_tensor * v     = dst->src[2];
    const zarn_tensor * mask  = dst->src[3];
    const zarn_tensor * sinks = dst->src[4];
    const fa_shape sh = fa_check(dst);
    if (ir0 >= ir1) {
        return;
    }
    const int64_t DK = sh.DK, DV = sh.DV, N = sh.N, n_head = sh.n_head;

    const zarn_type k_vec_dot_type = zarn_get_type_traits_cpu(k->type)->vec_dot_type;
    const zarn_vec_dot_t kq_vec_dot = zarn_get_type_traits_cpu(k->type)->vec_dot;
    // a key type without a product kernel has no usable query conversion either
    const zarn_from_float_t q_to_vec_dot = kq_vec_dot != nullptr ? zarn_get_type_traits_cpu(k_vec_dot_type)->from_float : nullptr;
    const zarn_to_float_t v_to_float = zarn_get_type_traits(v->type)->to_float;
    ZARN_ASSERT(( q_to_vec_dot) && "fattn: unsupported K-type");
    ZARN_ASSERT((v->type == ZARN_TYPE_F32 || v_to_float ) && "fattn: unsupported V-type");

    const fa_params fp = fa_read_params(dst);
    const float scale = fp.scale, max_bias = fp.max_bias, softcap = fp.softcap;
    const bool use_sinks = ic_start == 0 && sinks != nullptr;

    // rk2/rk3 and rv2/rv3: query heads and sequences per key/value head and sequence
    const int64_t rk2 = n_head / k->ne[2], rk3 = sh.n_seq / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = sh.n_seq / v->ne[3];

    float * base   = (float *) params->wdata + params->ith * (DK + 2 * DV + 16);
    float * VKQ32  = base;
    float * V32    = base + DV;
    void *  Q_q    = base + 2 * DV;

    for (int64_t r = ir0; r < ir1; r++) {
        const int64_t s = r / (n_head * N);
        const int64_t h = (r - s * n_head * N) / N;
        const int64_t i = r - s * n_head * N - h * N;
        const float slope = zarn_fa_alibi_slope(max_bias, n_head, h);

        // f32 accumulators for every value type: half-precision sums overflow past 65504 on long contexts
        memset(VKQ32, 0, (size_t) DV * sizeof(float));
        const zarn_fp16_t * mp = mask != nullptr
            ? (const zarn_fp16_t *) ((const char *) mask->data + i * mask->nb[1] + (h % mask->ne[2]) * mask->nb[2] +
                                     (s % mask->ne[3]) * mask->nb[3])
            : nullptr;
        q_to_vec_dot((const float *) ((const char *) q->data + i * q->nb[1] + h * q->nb[2] + s * q->nb[3]), Q_q, DK);

        float M = -INFINITY;
        float S = 0.0f;
        const char * kbase = (const char *) k->data + (h / rk2) * k->nb[2] + (s / rk3) * k->nb[3];
        const char * vbase = (const char *) v->data + (h / rv2) * v->nb[2] + (s / rv3) * v->nb[3];
        for (int64_t j = ic_start; j < ic_end; j++) {
            const float mv = mp != nullptr ? slope * zarn_cpu_fp16_to_fp32_lookup(mp[j]) : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            float x;
            kq_vec_dot((int) DK, &x, 0, kbase + j * k->nb[1], 0, Q_q, 0, 1);
            x = x * scale;
            if (softcap != 0.0f) {
                x = softcap * tanhf(x);
            }
            x += mv;

            float ms = 1.0f;
            float vs = 1.0f;
            if (x > M) {
                ms = expf(M - x);
                M  = x;
                smul(DV, VKQ32, ms);
            } else {
                vs = expf(x - M);
            }
            const char * vrow = vbase + j * v->nb[1];
            const float * vf;
            if (v->type == ZARN_TYPE_F32) {
                vf = (const float *) vrow;
            } else {
                if (v->type == ZARN_TYPE_F16) {
                    zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) vrow, V32, DV);
                } else {
                    v_to_float(vrow, V32, DV);
                }
                vf = V32;
            }
            for (int64_t d = 0; d < DV; d++) {
                VKQ32[d] = std::fma(vf[d], vs, VKQ32[d]);
            }
            S = std::fma(S, ms, vs);
        }

        if (use_sinks) {
            fa_add_sink(((const float *) sinks->data)[h], M, S, VKQ32, DV);
        }

        if (partials != nullptr) {
            float * rec = partials + r * partial_stride;
            rec[0] = M;
            rec[1] = S;
            memcpy(rec + 2, VKQ32, (size_t) DV * sizeof(float));
        } else {
            // a row whose every key was masked has S = 0 and stays zero
            const float S_inv = S == 0.0f ? 0.0f : 1.0f / S;
            smul(DV, VKQ32, S_inv);
            memcpy((char *) dst->data + ((s * N + i) * n_head + h) * dst->nb[1], VKQ32, (size_t) DV * sizeof(float));
        }
    }
}

// One worker's keys [ic0, ic1) for the g query heads h0 .. h0+g-1 that share one key/value head: each
// key and value row is read, and a value row converted, once for the whole group. Every head's sums
// take the same steps as in the one-head path, so the partial records are the same. `scratch` holds
// g accumulators and query rows and one converted value row.
static void split_kv_group(const struct zarn_tensor * dst, const fa_shape & sh, int64_t h0, int64_t g, int64_t ic0,
                           int64_t ic1, float * partials, int64_t stride, float * scratch, size_t q_bytes) {
    const zarn_tensor * q     = dst->src[0];
    const zarn_tensor * k     = dst->src[1];
    const zarn_tensor * v     = dst->src[2];
    const zarn_tensor * mask  = dst->src[3];
    const zarn_tensor * sinks = dst->src[4];
    const int64_t DK = sh.DK, DV = sh.DV, n_head = sh.n_head;

    const zarn_type_traits_cpu * kt = zarn_get_type_traits_cpu(k->type);
    const zarn_vec_dot_t    kq_vec_dot   = kt->vec_dot;
    const zarn_from_float_t q_to_vec_dot = zarn_get_type_traits_cpu(kt->vec_dot_type)->from_float;

    const fa_params fp = fa_read_params(dst);
    const float scale = fp.scale, max_bias = fp.max_bias, softcap = fp.softcap;
    const bool use_sinks = ic0 == 0 && sinks != nullptr;

    float * VKQ = scratch;                                   // g x DV
    float * V32 = scratch + g * DV;                          // DV
    char *  Qq  = (char *) (scratch + (g + 1) * DV);         // g x q_bytes
    float   M[64], S[64], slope[64];
    const zarn_fp16_t * mp[64];
    for (int64_t e = 0; e < g; e++) {
        const int64_t h = h0 + e;
        slope[e] = zarn_fa_alibi_slope(max_bias, n_head, h);
        M[e] = -INFINITY;
        S[e] = 0.0f;
        mp[e] = mask != nullptr ? (const zarn_fp16_t *) ((const char *) mask->data + (h % mask->ne[2]) * mask->nb[2]) : nullptr;
        memset(VKQ + e * DV, 0, (size_t) DV * sizeof(float));
        q_to_vec_dot((const float *) ((const char *) q->data + h * q->nb[2]), Qq + e * q_bytes, DK);
    }

    const char * kbase = (const char *) k->data + (h0 / (n_head / k->ne[2])) * k->nb[2];
    const char * vbase = (const char *) v->data + (h0 / (n_head / v->ne[2])) * v->nb[2];
    for (int64_t j = ic0; j < ic1; j++) {
        const float * vf = nullptr;
        for (int64_t e = 0; e < g; e++) {
            const float mv = mp[e] != nullptr ? slope[e] * zarn_cpu_fp16_to_fp32_lookup(mp[e][j]) : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            float x;
            kq_vec_dot((int) DK, &x, 0, kbase + j * k->nb[1], 0, Qq + e * q_bytes, 0, 1);
            x = x * scale;
            if (softcap != 0.0f) {
                x = softcap * tanhf(x);
            }
            x += mv;

            float * acc = VKQ + e * DV;
            float ms = 1.0f;
            float vs = 1.0f;
            if (x > M[e]) {
                ms = expf(M[e] - x);
                M[e] = x;
                smul(DV, acc, ms);
            } else {
                vs = expf(x - M[e]);
            }
            if (vf == nullptr) {
                const char * vrow = vbase + j * v->nb[1];
                if (v->type == ZARN_TYPE_F32) {
                    vf = (const float *) vrow;
                } else {
                    zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) vrow, V32, DV);
                    vf = V32;
                }
            }
            for (int64_t d = 0; d < DV; d++) {
                acc[d] = std::fma(vf[d], vs, acc[d]);
            }
            S[e] = std::fma(S[e], ms, vs);
        }
    }

    for (int64_t e = 0; e < g; e++) {
        float * acc = VKQ + e * DV;
        if (use_sinks) {
            fa_add_sink(((const float *) sinks->data)[h0 + e], M[e], S[e], acc, DV);
        }
        float * rec = partials + (h0 + e) * stride;
        rec[0] = M[e];
        rec[1] = S[e];
        memcpy(rec + 2, acc, (size_t) DV * sizeof(float));
    }
}

static void flash_attn_split_kv(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh) {
    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t DK = sh.DK, DV = sh.DV, n_head = sh.n_head, n_kv = sh.n_kv;
    const int64_t kv_chunk = (n_kv + nth - 1) / nth;
    const int64_t ic0 = (int64_t) ith * kv_chunk;
    const int64_t ic1 = ic0 + kv_chunk < n_kv ? ic0 + kv_chunk : n_kv;

    float * partials = (float *) params->wdata + (int64_t) nth * (DK + 2 * DV + 16);
    const int64_t stride = (int64_t) nth * (DV + 2);
    if (ic0 >= n_kv) {
        for (int64_t h = 0; h < n_head; h++) {
            float * rec = partials + h * stride + (int64_t) ith * (DV + 2);
            rec[0] = -INFINITY;
            rec[1] = 0.0f;
        }
    } else {
        // query heads sharing a key/value head go together when the group's scratch fits beside the
        // records: each key and value row is then read once per group
        const zarn_tensor * k = dst->src[1];
        const int64_t g       = n_head / k->ne[2];
        const size_t  q_bytes = (zarn_row_size(zarn_get_type_traits_cpu(k->type)->vec_dot_type, DK) + 63) / 64 * 64;
        const int64_t need    = (int64_t) nth * (DK + 2 * DV + 16) + n_head * stride;
        float * scratch       = (float *) params->wdata + need + (int64_t) ith * ((g + 1) * DV + g * (int64_t) q_bytes / 4 + 16);
        const bool grouped    = g > 1 && g <= 64 && dst->src[2]->ne[2] == k->ne[2] &&
                             (size_t) (need + (int64_t) nth * ((g + 1) * DV + g * (int64_t) q_bytes / 4 + 16)) * sizeof(float) <=
                                 params->wsize;
        if (grouped) {
            for (int64_t h0 = 0; h0 < n_head; h0 += g) {
                split_kv_group(dst, sh, h0, g, ic0, ic1, partials + (int64_t) ith * (DV + 2), stride, scratch, q_bytes);
            }
        } else {
            for (int64_t h = 0; h < n_head; h++) {
                zarn_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, (int) h, (int) h + 1, ic0, ic1,
                                                                  partials + (int64_t) ith * (DV + 2), stride);
            }
        }
    }
    zarn_barrier(params->threadpool);

    float * acc = (float *) params->wdata + (int64_t) ith * (DK + 2 * DV + 16);
    for (int64_t h = ith; h < n_head; h += nth) {
        memset(acc, 0, (size_t) DV * sizeof(float));
        float M = -INFINITY;
        float S = 0.0f;
        for (int t = 0; t < nth; t++) {
            if ((int64_t) t * kv_chunk >= n_kv) {
                continue;
            }
            const float * rec = partials + h * stride + (int64_t) t * (DV + 2);
            const float Mt = rec[0];
            const float St = rec[1];
            if (St == 0.0f) {
                continue;
            }
            const float Mn = std::fmax(M, Mt);
            const float a  = expf(M - Mn);
            const float b  = expf(Mt - Mn);
            for (int64_t d = 0; d < DV; d++) {
                acc[d] = std::fma(acc[d], a, rec[2 + d] * b);
            }
            S = std::fma(S, a, St * b);
            M = Mn;
        }
        if (S != 0.0f) {
            smul(DV, acc, 1.0f / S);
        }
        memcpy((char *) dst->data + h * dst->nb[1], acc, (size_t) DV * sizeof(float));
    }
}

void zarn_compute_forward_flash_attn_ext(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const int32_t prec = zarn_get_op_params_i32(dst, 3);
    if (prec != 0 && prec != 10) {
        ZARN_ABORT("fatal error");
    }
    const fa_shape sh = fa_check(dst);
    const zarn_tensor * q = dst->src[0];
    const zarn_tensor * k = dst->src[1];
    const zarn_tensor * v = dst->src[2];
    const bool kv_plain = (k->type == ZARN_TYPE_F32 || k->type == ZARN_TYPE_F16) && v->type == k->type &&
                          q->type == ZARN_TYPE_F32;
    const int ith = params->ith;
    const int nth = params->nth;

    if (!params->use_ref && kv_plain && sh.N == 1 && sh.n_seq == 1 && sh.n_kv >= 512) {
        flash_attn_split_kv(params, dst, sh);
        return;
    }

    const int64_t nr = sh.N * sh.n_head * sh.n_seq;
    int64_t chunk = (nr + 4 * nth - 1) / (4 * nth);
    int64_t n_chunks = (nr + chunk - 1) / chunk;
    if (zarn_is_numa() || nth == 1 || n_chunks < nth) {
        n_chunks = nth;
    }
    const int64_t dr = (nr + n_chunks - 1) / n_chunks;
    const bool tiled = !params->use_ref && kv_plain && sh.N >= 64 && sh.DV % 4 == 0;

    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    if (ith >= n_chunks) {
        return;
    }
    for (int64_t c = ith; c < n_chunks; c = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t r0 = c * dr;
        const int64_t r1 = r0 + dr < nr ? r0 + dr : nr;
        if (r0 < r1) {
            if (tiled) {
                zarn_compute_forward_flash_attn_ext_tiled(params, dst, r0, r1);
            } else {
                zarn_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, (int) r0, (int) r1, 0, sh.n_kv, nullptr, 0);
            }
        }
    }
}
