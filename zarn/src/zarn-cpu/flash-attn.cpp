// FLASH_ATTN_EXT: softmax(scale * Q K^T + slope * mask, soft-capped) V with an online softmax, by query
// row (row path), by key slice for up to eight queries per head (split-KV path) or in 64x64 tiles (tiled path).
// Outside the reference mode the split-KV and row paths take the query heads of one key/value head
// through each block of keys together (the grouped kernel of flash-attn.h), wherever the heads share
// a mask row.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"

#include "cpu-features.h"
#include "cpu-forms.h"
#include "flash-attn.h"
#include "traits.h"
#include "vec.h"
#include "zarn-common.h"
#include "zarn-impl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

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
    zarn_fa_scale_row(x, n, s);
}

// acc[d] = fma(v[d], s, acc[d]) for d < n, in runs of 16 over apart rows as zarn_fa_scale_row.
void fa_add_scaled(float * __restrict acc, const float * __restrict v, int64_t n, float s) {
    int64_t d = 0;
    for (; d + 16 <= n; d += 16) {
        for (int l = 0; l < 16; l++) acc[d + l] = std::fma(v[d + l], s, acc[d + l]);
    }
    for (; d < n; d++) acc[d] = std::fma(v[d], s, acc[d]);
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

float fa_elem(const char * row, int64_t d, zarn_type type) {
    switch (type) {
        case ZARN_TYPE_F16:
            return zarn_fp16_to_fp32(((const zarn_fp16_t *) row)[d]);
        case ZARN_TYPE_BF16:
            return zarn_bf16_to_fp32(((const zarn_bf16_t *) row)[d]);
        case ZARN_TYPE_Q8_0: {
            const block_q8_0 * b = (const block_q8_0 *) row + d / QK8_0;
            return zarn_fp16_to_fp32(b->d) * (float) b->qs[d % QK8_0];
        }
        default:
            return ((const float *) row)[d];
    }
}

// The grouped kernel takes queries and K/V heads whose query heads share one mask row: f32 queries,
// keys and values of one type (f32, f16, bf16, or q8_0 with rows of whole blocks), rows of multiples
// of 8, one key head per value head.
constexpr int64_t k_fa_max_group = 256;

bool fa_grouped_type(zarn_type t, const fa_shape & sh) {
    switch (t) {
        case ZARN_TYPE_F32:
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
            return true;
        case ZARN_TYPE_Q8_0:
            return sh.DK % QK8_0 == 0 && sh.DV % QK8_0 == 0;
        default:
            return false;
    }
}

bool fa_can_group(const zarn_tensor * dst, const fa_shape & sh) {
    const zarn_tensor * q = dst->src[0];
    const zarn_tensor * k = dst->src[1];
    const zarn_tensor * v = dst->src[2];
    const zarn_tensor * mask = dst->src[3];
    return q->type == ZARN_TYPE_F32 && fa_grouped_type(k->type, sh) && v->type == k->type &&
           sh.DK % 8 == 0 && sh.DV % 8 == 0 && k->ne[2] == v->ne[2] && k->ne[3] == v->ne[3] &&
           sh.n_head / k->ne[2] <= k_fa_max_group && q->nb[2] % sizeof(float) == 0 && dst->nb[1] % sizeof(float) == 0 &&
           (mask == nullptr || mask->ne[2] == 1);
}

// Four keys the mask hides (-infinity is the one f16 value 0xfc00).
bool fa_hidden4(const zarn_fp16_t * mp) {
    uint64_t w;
    memcpy(&w, mp, sizeof(w));
    return w == 0xfc00fc00fc00fc00ull;
}

// Keys ic0 <= j < ic1 for n groups, in blocks of keys the mask row mp (null: no mask) leaves in. Each
// block goes through every group before the next one, so the rows of all K/V heads of one cache cell,
// which lie side by side, are read together. The groups' queries are laid out once for all the blocks
// where the chosen form of the kernel takes them so (gs[g].h.q_pairs).
void fa_heads_range(zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, const zarn_fp16_t * mp, int64_t ic0, int64_t ic1) {
    static thread_local std::vector<float> pairs;
    size_t need = 16;
    for (int64_t g = 0; g < n; g++) {
        need += (size_t) ((gs[g].h.n * gs[g].h.DK + 15) / 16 * 16);
    }
    if (pairs.size() < need) {
        pairs.resize(need);
    }
    float * p = (float *) (((uintptr_t) pairs.data() + 63) & ~(uintptr_t) 63);
    for (int64_t g = 0; g < n; g++) {
        if (zarn_fa_query_pairs(gs[g].h, p)) {
            gs[g].h.q_pairs = p;
            p += (gs[g].h.n * gs[g].h.DK + 15) / 16 * 16;
        }
    }
    float mv[ZARN_FA_BLOCK];
    int64_t j = ic0;
    while (j < ic1) {
        int64_t start = j;
        int     nk    = 0;
        if (mp == nullptr) {
            nk = (int) std::min<int64_t>(ZARN_FA_BLOCK, ic1 - j);
            j += nk;
        } else {
            start = zarn_fa_mask_block(mp, j, ic1, mv, &nk);
            j = start + nk;
        }
        if (nk == 0) {
            break;
        }
        // On one thread at 4096 keys the blocks leave part of the core's read bandwidth unused, yet asking
        // for the next product's weights before each block (1-16 KiB) ran 0.93-0.98 of without: the burst
        // holds up the block's own loads, and its key and value rows push the weights out of the
        // second-level cache. Paced from the value loops instead (one line every 1-2 keys, the next
        // products' weights in graph order, shared among the key slices): 0.93-1.03 at 1 and 15 threads,
        // dense and latent, as the products gained about what the attention lost to the added misses.
        zarn_fa_groups_block(gs, n, nbk1, nbv1, start, mp != nullptr ? mv : nullptr, nk);
    }
}

// A worker's region of the work buffer in the row and split-KV paths: DV accumulators, DV f32 slots for
// a value row, DK for the converted query, 16 of spacing.
int64_t fa_worker_floats(int64_t DK, int64_t DV) {
    return DK + 2 * DV + 16;
}

} // namespace

int64_t zarn_fa_mask_block(const zarn_fp16_t * mp, int64_t j, int64_t ic1, float * mv, int * n) {
    // the stretches of other sequences' cells in a cache view of several, sixteen and then four keys at a time
    for (;;) {
        while (j + 16 <= ic1 && fa_hidden4(mp + j) && fa_hidden4(mp + j + 4) && fa_hidden4(mp + j + 8) && fa_hidden4(mp + j + 12)) {
            j += 16;
        }
        while (j + 4 <= ic1 && fa_hidden4(mp + j)) {
            j += 4;
        }
        if (j >= ic1 || zarn_cpu_fp16_to_fp32_lookup(mp[j]) != -INFINITY) {
            break;
        }
        j++;
    }
    const int64_t start = j;
    int nk = 0;
    for (; j < ic1 && nk < ZARN_FA_BLOCK; j++) {
        const float m = zarn_cpu_fp16_to_fp32_lookup(mp[j]);
        if (m == -INFINITY) {
            break;
        }
        mv[nk++] = m;
    }
    *n = nk;
    return start;
}

void zarn_fa_heads_block_generic(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,
                                 const float * mv, int n_keys) {
    float sc[ZARN_FA_BLOCK];
    for (int64_t e = 0; e < h.n; e++) {
        const float * q = h.q + e * h.q_stride;
        float mb = -INFINITY;
        for (int j = 0; j < n_keys; j++) {
            const char * kr = k + (size_t) j * nbk1;
            float l[8] = {};
            for (int64_t d = 0; d < h.DK; d += 8) {
                for (int i = 0; i < 8; i++) {
                    l[i] = std::fma(q[d + i], fa_elem(kr, d + i, h.type), l[i]);
                }
            }
            float x = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
            x = x * h.scale;
            if (h.softcap != 0.0f) {
                x = h.softcap * tanhf(x);
            }
            if (mv != nullptr) {
                const float t = h.slope[e] * mv[j];
                x = x + t;
            }
            sc[j] = x;
            mb = x > mb ? x : mb;
        }
        const float Mn = mb > h.M[e] ? mb : h.M[e];
        if (Mn == -INFINITY) {
            continue;
        }
        const float a = zarn_vec_expf_lane(h.M[e] - Mn);
        float sum = 0.0f;
        for (int j = 0; j < n_keys; j++) {
            sc[j] = zarn_vec_expf_lane(sc[j] - Mn);
            sum = sum + sc[j];
        }
        h.S[e] = std::fma(h.S[e], a, sum);
        h.M[e] = Mn;
        float * acc = h.acc + e * h.acc_stride;
        for (int64_t d = 0; d < h.DV; d++) {
            acc[d] = acc[d] * a;
        }
        for (int j = 0; j < n_keys; j++) {
            const char * vr = v + (size_t) j * nbv1;
            for (int64_t d = 0; d < h.DV; d++) {
                acc[d] = std::fma(sc[j], fa_elem(vr, d, h.type), acc[d]);
            }
        }
    }
}

void zarn_fa_heads_block(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,
                         const float * mv, int n_keys) {
    using form = void (*)(const zarn_fa_heads &, const char *, size_t, const char *, size_t, const float *, int);
    static const form f = zarn_cpu_pick_form<form>(&zarn_fa_heads_block_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_heads_block),
                                                   ZARN_CPU_FORM_AVX512_OF(zarn_fa_heads_block));
    f(h, k, nbk1, v, nbv1, mv, n_keys);
}

bool zarn_fa_query_pairs_generic(const zarn_fa_heads &, float *) {
    return false;
}

bool zarn_fa_query_pairs(const zarn_fa_heads & h, float * out) {
    using form = bool (*)(const zarn_fa_heads &, float *);
    static const form f = zarn_cpu_pick_form<form>(&zarn_fa_query_pairs_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_query_pairs),
                                                   ZARN_CPU_FORM_AVX512_OF(zarn_fa_query_pairs));
    return f(h, out);
}

void zarn_fa_groups_block_generic(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv,
                                  int n_keys) {
    for (int64_t g = 0; g < n; g++) {
        zarn_fa_heads_block_generic(gs[g].h, gs[g].k + (size_t) j0 * nbk1, nbk1, gs[g].v + (size_t) j0 * nbv1, nbv1, mv, n_keys);
    }
}

void zarn_fa_groups_block(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv, int n_keys) {
    using form = void (*)(const zarn_fa_group *, int64_t, size_t, size_t, int64_t, const float *, int);
    static const form f = zarn_cpu_pick_form<form>(&zarn_fa_groups_block_generic, ZARN_CPU_FORM_AVX2_OF(zarn_fa_groups_block),
                                                   ZARN_CPU_FORM_AVX512_OF(zarn_fa_groups_block));
    f(gs, n, nbk1, nbv1, j0, mv, n_keys);
}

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

    float * base   = (float *) params->wdata + params->ith * fa_worker_floats(DK, DV);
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
            fa_add_scaled(VKQ32, vf, DV, vs);
            S = std::fma(S, ms, vs);
        }

        if (use_sinks) {
            fa_add_sink(((const float *) sinks->data)[h], M, S, VKQ32, DV);
        }

        if (partials != nullptr) {
            float * rec = partials + r * partial_stride;
            memcpy(rec, VKQ32, (size_t) DV * sizeof(float));
            rec[DV]     = M;
            rec[DV + 1] = S;
        } else {
            // a row whose every key was masked has S = 0 and stays zero
            const float S_inv = S == 0.0f ? 0.0f : 1.0f / S;
            smul(DV, VKQ32, S_inv);
            memcpy((char *) dst->data + ((s * N + i) * n_head + h) * dst->nb[1], VKQ32, (size_t) DV * sizeof(float));
        }
    }
}

// The nh query heads h0 .. h0+nh-1 (whole groups of the heads that share one key/value head) over keys
// [ic0, ic1) of one query row: accumulators in place at acc (head stride acc_stride), the running maxima
// and sums in M and S; `start` begins the rows (zero accumulators, no maximum), `last` ends them and adds
// the sinks when the rows' keys began at 0 (sinks_row). `q` is head h0's query row, the next heads' q_stride
// floats on (0: q's own head stride); kbase and vbase the rows of head h0's K/V head; the next K/V heads
// follow at their head strides.
static void fa_group_rows(const struct zarn_tensor * dst, const fa_shape & sh, int64_t h0, int64_t nh, const float * q,
                          const char * kbase, const char * vbase, const zarn_fp16_t * mp, int64_t ic0, int64_t ic1,
                          float * acc, int64_t acc_stride, float * M, float * S, bool start = true, bool last = true,
                          bool sinks_row = true, int64_t q_stride = 0) {
    const zarn_tensor * k     = dst->src[1];
    const zarn_tensor * v     = dst->src[2];
    const zarn_tensor * sinks = dst->src[4];
    const fa_params fp = fa_read_params(dst);
    const int64_t g = sh.n_head / k->ne[2];
    if (q_stride == 0) {
        q_stride = (int64_t) (dst->src[0]->nb[2] / sizeof(float));
    }
    float slope[k_fa_max_group];
    for (int64_t e = 0; e < nh; e++) {
        slope[e] = zarn_fa_alibi_slope(fp.max_bias, sh.n_head, h0 + e);
        if (start) {
            M[e] = -INFINITY;
            S[e] = 0.0f;
            memset(acc + e * acc_stride, 0, (size_t) sh.DV * sizeof(float));
        }
    }
    // nh is whole groups, or a part of one group's heads (a head part of the split-KV path)
    const int64_t gn = std::min(g, nh);
    zarn_fa_group gs[k_fa_max_group];
    const int64_t n_groups = nh / gn;
    for (int64_t c = 0; c < n_groups; c++) {
        const int64_t e0 = c * gn;
        gs[c].h = {
            .n = gn, .DK = sh.DK, .DV = sh.DV, .q = q + e0 * q_stride, .q_stride = q_stride,
            .acc = acc + e0 * acc_stride, .acc_stride = acc_stride, .M = M + e0, .S = S + e0, .slope = slope + e0,
            .scale = fp.scale, .softcap = fp.softcap, .type = k->type,
        };
        gs[c].k = kbase + c * k->nb[2];
        gs[c].v = vbase + c * v->nb[2];
        gs[c].j_end = ic1;
    }
    fa_heads_range(gs, n_groups, k->nb[1], v->nb[1], mp, ic0, ic1);
    if (last && sinks_row && sinks != nullptr) {
        for (int64_t e = 0; e < nh; e++) {
            fa_add_sink(((const float *) sinks->data)[h0 + e], M[e], S[e], acc + e * acc_stride, sh.DV);
        }
    }
}

// Row path items of the grouped kernel: item (s, kv head, i) is query i of sequence s for all the
// query heads of one key/value head, accumulated in its destination rows and normalised there.
static void fa_group_items(const struct zarn_tensor * dst, const fa_shape & sh, int64_t it0, int64_t it1) {
    const zarn_tensor * q    = dst->src[0];
    const zarn_tensor * k    = dst->src[1];
    const zarn_tensor * v    = dst->src[2];
    const zarn_tensor * mask = dst->src[3];
    const int64_t n_kv_head = k->ne[2];
    const int64_t g   = sh.n_head / n_kv_head;
    const int64_t rk3 = sh.n_seq / k->ne[3];
    float M[k_fa_max_group], S[k_fa_max_group];
    for (int64_t it = it0; it < it1; it++) {
        const int64_t s  = it / (n_kv_head * sh.N);
        const int64_t kh = (it - s * n_kv_head * sh.N) / sh.N;
        const int64_t i  = it - s * n_kv_head * sh.N - kh * sh.N;
        const int64_t h0 = kh * g;
        const float * qr = (const float *) ((const char *) q->data + i * q->nb[1] + h0 * q->nb[2] + s * q->nb[3]);
        const zarn_fp16_t * mp = mask != nullptr
            ? (const zarn_fp16_t *) ((const char *) mask->data + i * mask->nb[1] + (s % mask->ne[3]) * mask->nb[3])
            : nullptr;
        const char * kbase = (const char *) k->data + kh * k->nb[2] + (s / rk3) * k->nb[3];
        const char * vbase = (const char *) v->data + kh * v->nb[2] + (s / rk3) * v->nb[3];
        float * out = (float *) ((char *) dst->data + ((s * sh.N + i) * sh.n_head + h0) * dst->nb[1]);
        const int64_t out_stride = (int64_t) (dst->nb[1] / sizeof(float));
        fa_group_rows(dst, sh, h0, g, qr, kbase, vbase, mp, 0, sh.n_kv, out, out_stride, M, S);
        for (int64_t e = 0; e < g; e++) {
            // a row whose every key was masked has S = 0 and stays zero
            smul(sh.DV, out + e * out_stride, S[e] == 0.0f ? 0.0f : 1.0f / S[e]);
        }
    }
}

// The CONCAT of two f32 parts along the rows' first dimension that the query of FLASH_ATTN_EXT node views
// whole rows of, or null: such rows are read from the parts, which hold the values the concat would
// write, so the concat need not have run.
static const zarn_tensor * fa_query_concat(const zarn_tensor * node) {
    const zarn_tensor * q = node->src[0];
    const zarn_tensor * c = q->view_src;
    if (c == nullptr || c->op != ZARN_OP_CONCAT || zarn_get_op_params_i32(c, 0) != 0 || c->type != ZARN_TYPE_F32 ||
        !zarn_is_contiguous(c) || q->type != ZARN_TYPE_F32 || q->ne[0] != c->ne[0] || q->nb[0] != sizeof(float) ||
        q->view_offs % c->nb[1] != 0 || q->nb[1] % c->nb[1] != 0 || q->nb[2] % c->nb[1] != 0 || q->nb[3] % c->nb[1] != 0) {
        return nullptr;
    }
    for (const zarn_tensor * part : { c->src[0], c->src[1] }) {
        if (part == nullptr || part->type != ZARN_TYPE_F32 || part->nb[0] != sizeof(float) || part->ne[1] != c->ne[1] ||
            part->ne[2] != c->ne[2] || part->ne[3] != c->ne[3]) {
            return nullptr;
        }
    }
    return c;
}

// The query rows of nh heads, the first at byte `off` of the concat c and the next head_stride bytes on,
// gathered from c's parts into out (rows of c->ne[0] floats).
static void fa_gather_query(const zarn_tensor * c, size_t off, size_t head_stride, int64_t nh, float * out) {
    const zarn_tensor * a = c->src[0];
    const zarn_tensor * b = c->src[1];
    for (int64_t e = 0; e < nh; e++) {
        const int64_t r  = (int64_t) ((off + (size_t) e * head_stride) / c->nb[1]);
        const int64_t i1 = r % c->ne[1], i2 = r / c->ne[1] % c->ne[2], i3 = r / (c->ne[1] * c->ne[2]);
        float * o = out + e * c->ne[0];
        memcpy(o, (const char *) a->data + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3], (size_t) a->ne[0] * sizeof(float));
        memcpy(o + a->ne[0], (const char *) b->data + i1 * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3],
               (size_t) b->ne[0] * sizeof(float));
    }
}

// A worker's record of one head in the split-KV path (DV accumulators, M, S), in whole cache lines: the
// accumulators from the record's first line on, so no 64-byte access of them crosses two lines.
static int64_t fa_split_record_floats(int64_t DV) {
    return (DV + 2 + 15) / 16 * 16;
}

// The records of all slices (at most one a worker): after the workers' row buffers, from the next cache line on.
static float * fa_split_records(void * wdata, int nth, int64_t DK, int64_t DV) {
    const uintptr_t p = (uintptr_t) ((float *) wdata + (int64_t) nth * fa_worker_floats(DK, DV));
    return (float *) ((p + 63) & ~(uintptr_t) 63);
}

// A few queries per head on a long cache (one decoded token, a short draft, a few sequences of one
// token each) go through the split-KV path: the workers share the keys, not the rows.
static constexpr int64_t k_fa_split_max_queries = 8;
static constexpr int64_t k_fa_split_min_keys    = 512;
// keys of a worker's slice that several query rows take in turn while they stay in the core's cache
static constexpr int64_t k_fa_split_part_keys   = 256;

static bool fa_takes_split(int64_t N, int64_t n_seq, int64_t n_kv) {
    return N * n_seq <= k_fa_split_max_queries && n_kv >= k_fa_split_min_keys;
}

// A short cache goes to fewer workers than all, in slices of at least this many keys of the cache
// view: at 11 workers and 512 keys the 11 slices of 47 keys cost about 23 us each (the query, the
// records and the first rows' misses), and the workers the system held back left two rounds of them.
static constexpr int64_t k_fa_split_slice_keys = 128;

// From the cache view's length, not the mask's last key: the steps are built once for many tokens.
static int64_t fa_split_slice_count(int64_t n_kv, int nth) {
    return std::clamp<int64_t>(n_kv / k_fa_split_slice_keys, 1, nth);
}

namespace {
// benches and tests comparing splits in one process (zarn_cpu_fa_split_force); the generation tells a
// kept schedule that its task counts are stale
std::atomic<int> g_fa_force_slices { 0 }, g_fa_force_parts { 0 }, g_fa_split_gen { 0 };
std::atomic<bool> g_fa_merge_ahead_off { false };
} // namespace

void zarn_cpu_fa_merge_ahead_force_off(bool off) {
    g_fa_merge_ahead_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_fa_split_force(int tasks_per_worker, int head_parts) {
    g_fa_force_slices.store(tasks_per_worker, std::memory_order_relaxed);
    g_fa_force_parts.store(head_parts, std::memory_order_relaxed);
    g_fa_split_gen.fetch_add(1, std::memory_order_relaxed);
}

int zarn_cpu_fa_split_generation(void) {
    return g_fa_split_gen.load(std::memory_order_relaxed);
}

// The heads a head part of the grouped kernel holds whole: a key/value head's group, or with one group
// of many heads the eight heads the kernel takes as a set (the latent kernel takes multiples of eight).
static int64_t fa_split_head_unit(const zarn_tensor * node, const fa_shape & sh) {
    const int64_t g = sh.n_head / node->src[1]->ne[2];
    return node->src[1]->ne[2] > 1 || g % 8 != 0 ? g : 8;
}

// Fewer key slices than workers (a short cache): each slice is cut into head parts as well, so every
// worker gets work; a head's record over a slice does not depend on the heads beside it, so the bits
// are those of whole slices, and the records and the merge stay as they are. The count of parts that
// ends soonest with nth workers taking them in rounds, the fewest among equals. Parts of one group's
// heads read whole rows and cost no more together than the whole slice (a half of a latent slice of
// bench/ops, 16 heads, 16-20 us on 11 workers against 24-33 for a whole one). Parts of several
// key/value heads read only their heads' share of each cell (strided rows): alone a quarter of a
// slice took a quarter of its time, but beside ten other workers 1.37 times that (4.8 us against
// 13.9 / 4, 32 heads over 4, 86 keys), so such a cut must gain more than that.
static constexpr double k_fa_strided_part_cost = 1.4;

static int64_t fa_split_head_parts(const zarn_tensor * node, const fa_shape & sh, int64_t n_slices, int nth) {
    if (n_slices >= nth || !fa_can_group(node, sh)) {
        return 1;
    }
    const int64_t units = sh.n_head / fa_split_head_unit(node, sh);
    const bool rows_whole = node->src[1]->ne[2] == 1;
    // parts of at least four heads: smaller ones cost more in reading their strided rows than they share out
    const int64_t most = std::min(units, sh.n_head / 4);
    int64_t best = 1;
    double best_cost = 1.0;
    for (int64_t hp = 2; hp <= most; hp++) {
        // rounds of parts times the largest part's share of a slice
        const int64_t rounds = (n_slices * hp + nth - 1) / nth;
        const double cost = (double) rounds * (double) ((units + hp - 1) / hp) / (double) units * (rows_whole ? 1.0 : k_fa_strided_part_cost);
        if (cost < best_cost - 1e-9) {
            best = hp;
            best_cost = cost;
        }
    }
    return best;
}

// Heads [h0, h1) of head part p of hp.
static void fa_split_head_range(const zarn_tensor * node, const fa_shape & sh, int64_t p, int64_t hp, int64_t * h0, int64_t * h1) {
    const int64_t unit = fa_split_head_unit(node, sh);
    const int64_t units = sh.n_head / unit;
    *h0 = p * units / hp * unit;
    *h1 = (p + 1) * units / hp * unit;
}

// The split of the key half: key slices, each cut into head parts.
struct fa_split_shape {
    int64_t slices, head_parts;
};

// Keys [ic0, ic1) of slice t of n over n_keys: equal runs of keys (slices of whole blocks of keys
// measured no faster).
static void fa_split_bounds(int64_t n_keys, int64_t n, int64_t t, int64_t * ic0, int64_t * ic1) {
    const int64_t chunk = (n_keys + n - 1) / n;
    *ic0 = std::min(n_keys, t * chunk);
    *ic1 = std::min(n_keys, *ic0 + chunk);
}

// keys of the cache view a slice takes at least: a block of the grouped kernel
static constexpr int64_t k_fa_split_min_slice_keys = ZARN_FA_BLOCK;

// The default split: the slices of fa_split_slice_count (one a worker on a long cache, cut into
// head parts when fewer), and where every head reads the same rows (one key/value head: latent rows)
// each slice cut into its sets of eight heads even on a long cache. At 15 workers 2-8 of them come
// late to a latent key step, and with a slice a worker it lasted two slices' time; in half slices the
// busiest worker's tasks took 117-143 us a layer against 128-151 (the step's span 7-11 % less, worker
// time 4-9 % more: each part reads the whole rows). Not kept: several K/V heads' parts of a long slice
// (each reads its heads' share of every cell: worker time +15 % at two parts, +27 % at four at 4096
// keys, the span no less), more and shorter slices (+30 % worker time at two a worker, +70 % at four),
// slices of whole blocks of keys (no change).
// On this many workers or fewer every worker comes to a key step in time (the last within a
// microsecond of the step before's end) and the latent slices stay whole: cut into sets of eight heads,
// the attention steps of a deepseek2 token over 4096 cells spanned 1.12-1.18 times as long on 3
// workers, 1.13-1.16 on 2 (worker time 1.12-1.16 more), and 1.0-1.1 times at 512 (bench/generate
// --ab-attn-split, alternated in one process).
static constexpr int k_fa_whole_slice_workers = 3;

static fa_split_shape fa_split_plan(const zarn_tensor * node, const fa_shape & sh, int nth) {
    const int fs = g_fa_force_slices.load(std::memory_order_relaxed);
    const int fp = g_fa_force_parts.load(std::memory_order_relaxed);
    if (fs < 0 || nth == 1) {
        const int64_t n = fa_split_slice_count(sh.n_kv, nth);
        return { n, fa_split_head_parts(node, sh, n, nth) };
    }
    const int64_t units = fa_can_group(node, sh) ? sh.n_head / fa_split_head_unit(node, sh) : 1;
    if (fs > 0) {
        const int64_t hp = std::clamp<int64_t>(fp, 1, units);
        // the records hold a slice a worker (more measured slower: above)
        const int64_t most = std::min<int64_t>(std::max<int64_t>(1, sh.n_kv / k_fa_split_min_slice_keys), nth);
        return { std::clamp<int64_t>(((int64_t) fs * nth + hp - 1) / hp, 1, most), hp };
    }
    const int64_t n = fa_split_slice_count(sh.n_kv, nth);
    const bool cut_sets = units > 1 && node->src[1]->ne[2] == 1 && nth > k_fa_whole_slice_workers;
    const int64_t hp = fp > 0 ? std::min<int64_t>(fp, units) : cut_sets ? units : fa_split_head_parts(node, sh, n, nth);
    return { n, hp };
}

// The tasks of the key-slice half: slices times head parts.
static int64_t fa_split_part_count(const zarn_tensor * node, const fa_shape & sh, int nth) {
    const fa_split_shape sp = fa_split_plan(node, sh, nth);
    return sp.slices * sp.head_parts;
}

// A worker's region in the split-KV path: its row buffers and its records of n_rows rows, with room to
// align them to a line.
static int64_t fa_split_work_floats(int64_t DK, int64_t DV, int64_t n_rows) {
    return fa_worker_floats(DK, DV) + n_rows * fa_split_record_floats(DV) + 16;
}

int64_t zarn_fa_work_floats(const struct zarn_tensor * node) {
    const int64_t DK = node->src[1]->ne[0];
    const int64_t DV = node->src[2]->ne[0];
    const zarn_tensor * q = node->src[0];
    // the tiled path's blocks (Q, scores, mask, output, V and K tiles and spacing), or the row path's buffers
    int64_t n = 128 * DK + 128 * DV + 8208;
    if (fa_takes_split(q->ne[1], q->ne[3], node->src[1]->ne[1])) {
        n = std::max(n, fa_split_work_floats(DK, DV, q->ne[1] * q->ne[2] * q->ne[3]));
    }
    return n;
}

// Keys past the last one the mask leaves in for any query row (the cache view is padded to whole
// blocks of cells) are not split among the workers; at least one key stays, so worker 0 still adds
// the sinks.
static int64_t fa_split_keys(const zarn_tensor * mask, int64_t N, int64_t n_kv) {
    if (mask == nullptr) {
        return n_kv;
    }
    // walked back from the end over all rows at once while every row hides the key: row by row, over a
    // cache view of several streams' slots, each row was walked back over the later slots
    constexpr int64_t k_rows = 64;
    const zarn_fp16_t * rows[k_rows];
    int64_t n_rows = 0;
    int64_t n = 1;
    auto take = [&](int64_t m) {
        // four keys at a time, then one
        auto hidden4 = [&](int64_t j) {
            for (int64_t r = 0; r < n_rows; r++) {
                if (!fa_hidden4(rows[r] + j)) {
                    return false;
                }
            }
            return true;
        };
        auto hidden1 = [&](int64_t j) {
            for (int64_t r = 0; r < n_rows; r++) {
                if (zarn_cpu_fp16_to_fp32_lookup(rows[r][j]) != -INFINITY) {
                    return false;
                }
            }
            return true;
        };
        while (m - 4 >= n && hidden4(m - 4)) {
            m -= 4;
        }
        while (m > n && hidden1(m - 1)) {
            m--;
        }
        n = std::max(n, m);
        n_rows = 0;
    };
    for (int64_t i3 = 0; i3 < mask->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < mask->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < N; i1++) {
                rows[n_rows++] =
                    (const zarn_fp16_t *) ((const char *) mask->data + i1 * mask->nb[1] + i2 * mask->nb[2] + i3 * mask->nb[3]);
                if (n_rows == k_rows) {
                    take(n_kv);
                }
            }
        }
    }
    if (n_rows > 0) {
        take(n_kv);
    }
    return n;
}

// Rows r = (s * n_head + h) * N + i as in the row path; slice `slice` of n_slices writes the record of
// every row of the heads ha <= h < hb over its keys (with the row buffers of that slice), and after a
// barrier the records of a row are merged by one worker, in the order of the slices.
static void fa_split_slice(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh,
                           int slice, int n_slices, int64_t ha, int64_t hb) {
    const int64_t DK = sh.DK, DV = sh.DV, N = sh.N, n_head = sh.n_head;
    const int64_t n_rows = N * n_head * sh.n_seq;
    const int64_t n_keys = fa_split_keys(dst->src[3], N, sh.n_kv);
    int64_t ic0 = 0, ic1 = 0;
    fa_split_bounds(n_keys, n_slices, slice, &ic0, &ic1);

    // each slice's records (the DV accumulators, M and S of every row) lie together in whole cache
    // lines: records of different workers side by side shared lines that both kept storing to
    const int64_t rec_len = fa_split_record_floats(DV);
    float * const partials = fa_split_records(params->wdata, params->nth, DK, DV);
    float * const own = partials + (int64_t) slice * n_rows * rec_len;
    if (ic0 >= ic1) {
        for (int64_t r = 0; r < n_rows; r++) {
            const int64_t h = r / N % n_head;
            if (h < ha || h >= hb) {
                continue;
            }
            float * rec = own + r * rec_len;
            rec[DV]     = -INFINITY;
            rec[DV + 1] = 0.0f;
        }
    } else if (fa_can_group(dst, sh)) {
        // the query heads of one key/value head go together: each key and value row is read once per group,
        // and as many K/V heads as the head arrays hold go through each block of keys side by side
        const zarn_tensor * q = dst->src[0];
        const zarn_tensor * k = dst->src[1];
        const zarn_tensor * v = dst->src[2];
        const zarn_tensor * mask = dst->src[3];
        const int64_t g = n_head / k->ne[2];
        const int64_t rk3 = sh.n_seq / k->ne[3];
        const int64_t per_pass = std::max<int64_t>(1, k_fa_max_group / g) * g;
        // several query rows go through the slice in parts that stay in the core's cache, every row
        // through each part before the next one, their maxima and sums kept between the parts
        const int64_t n_items = sh.n_seq * N * ((n_head + per_pass - 1) / per_pass);
        const bool parts = n_items > 1 && n_head <= k_fa_max_group;
        const int64_t part = parts ? k_fa_split_part_keys : ic1 - ic0;
        float M[k_fa_split_max_queries][k_fa_max_group], S[k_fa_split_max_queries][k_fa_max_group];
        // a query concatenated from two parts is read from them: the concat's own step may be left out
        const zarn_tensor * cat = fa_query_concat(dst);
        static thread_local std::vector<float> gathered;
        if (cat != nullptr) {
            gathered.resize((size_t) (per_pass * DK));
        }
        for (int64_t c0 = ic0; c0 < ic1; c0 += part) {
            const int64_t c1 = std::min(c0 + part, ic1);
            for (int64_t s = 0; s < sh.n_seq; s++) {
                const char * kseq = (const char *) k->data + (s / rk3) * k->nb[3];
                const char * vseq = (const char *) v->data + (s / rk3) * v->nb[3];
                for (int64_t i = 0; i < N; i++) {
                    const zarn_fp16_t * mp = mask != nullptr
                        ? (const zarn_fp16_t *) ((const char *) mask->data + i * mask->nb[1] + (s % mask->ne[3]) * mask->nb[3])
                        : nullptr;
                    // a part the row's mask wholly hides (other sequences' cells) adds nothing to its heads; the
                    // first and last parts still begin and end their records
                    if (mp != nullptr && c0 != ic0 && c1 != ic1) {
                        float mv[ZARN_FA_BLOCK];
                        int n_in = 0;
                        zarn_fa_mask_block(mp, c0, c1, mv, &n_in);
                        if (n_in == 0) {
                            continue;
                        }
                    }
                    for (int64_t h0 = ha; h0 < hb; h0 += per_pass) {
                        const int64_t nh = std::min(per_pass, hb - h0);
                        const int64_t kh = h0 / g;
                        // the rows of consecutive heads lie N records apart
                        float * rec = own + ((s * n_head + h0) * N + i) * rec_len;
                        // in one part a row's maxima and sums are needed only during its call
                        float * Mi = parts ? M[s * N + i] + h0 : M[0];
                        float * Si = parts ? S[s * N + i] + h0 : S[0];
                        const size_t q_off = (size_t) (i * q->nb[1] + h0 * q->nb[2] + s * q->nb[3]);
                        const float * qr = (const float *) ((const char *) q->data + q_off);
                        if (cat != nullptr) {
                            fa_gather_query(cat, q->view_offs + q_off, q->nb[2], nh, gathered.data());
                            qr = gathered.data();
                        }
                        fa_group_rows(dst, sh, h0, nh, qr, kseq + kh * k->nb[2], vseq + kh * v->nb[2], mp, c0, c1, rec,
                                      N * rec_len, Mi, Si, c0 == ic0, c1 == ic1, ic0 == 0, cat != nullptr ? DK : 0);
                        if (c1 == ic1) {
                            for (int64_t e = 0; e < nh; e++) {
                                rec[e * N * rec_len + DV]     = Mi[e];
                                rec[e * N * rec_len + DV + 1] = Si[e];
                            }
                        }
                    }
                }
            }
        }
    } else {
        // the row buffers of the worker computing the slice (params->ith), whichever slice it is
        zarn_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, 0, (int) n_rows, ic0, ic1, own, rec_len);
    }
}

// acc = fma(acc, a, rec * b), element by element. A loop of unknown length stayed scalar at -O2 (the
// compiler's cheapest vectorizing takes no remainder or overlap test); runs of 16 over apart pointers
// are vector code: the merge step of 16 latent heads of 256 over 15 slices, 17-21 us scalar, 8-11.
static void fa_merge_record(float * __restrict acc, const float * __restrict rec, int64_t n, float a, float b) {
    int64_t d = 0;
    for (; d + 16 <= n; d += 16) {
        for (int i = 0; i < 16; i++) {
            acc[d + i] = std::fma(acc[d + i], a, rec[d + i] * b);
        }
    }
    for (; d < n; d++) {
        acc[d] = std::fma(acc[d], a, rec[d] * b);
    }
}

// The merge's pieces: each row's columns cut into as many parts as bring the pieces to about two a
// worker (in runs of 16), so that 16 latent rows on 15 workers do not leave one worker two whole rows.
// Columns merge apart from each other: any cut gives the same bits.
static int64_t fa_merge_cols(const fa_shape & sh, int nth) {
    const int64_t n_rows = sh.N * sh.n_head * sh.n_seq;
    const int64_t most = std::max<int64_t>(1, sh.DV / 32);
    return std::clamp<int64_t>((2 * nth + n_rows - 1) / n_rows, 1, most);
}

static int64_t fa_merge_piece_count(const fa_shape & sh, int nth) {
    return sh.N * sh.n_head * sh.n_seq * fa_merge_cols(sh, nth);
}

// Piece `piece` of the merge: the records of one row over the slices, in the order of the slices, for
// a run of its columns, accumulated in the destination row itself and normalised there.
static void fa_split_merge_piece(const struct zarn_tensor * dst, const fa_shape & sh, const float * partials, int64_t n_slices,
                                 int nth, int64_t piece) {
    const int64_t DV = sh.DV, N = sh.N, n_head = sh.n_head;
    const int64_t n_rows = N * n_head * sh.n_seq;
    const int64_t rec_len = fa_split_record_floats(DV);
    const int64_t n_cols = fa_merge_cols(sh, nth);
    const int64_t r = piece / n_cols;
    const int64_t span = (DV / n_cols + 15) / 16 * 16;
    const int64_t c0 = std::min(DV, piece % n_cols * span);
    const int64_t c1 = std::min(DV, c0 + span);
    if (r >= n_rows || c0 >= c1) {
        return;
    }
    const int64_t s = r / (n_head * N);
    const int64_t h = (r - s * n_head * N) / N;
    const int64_t i = r - s * n_head * N - h * N;
    float * acc = (float *) ((char *) dst->data + ((s * N + i) * n_head + h) * dst->nb[1]) + c0;
    memset(acc, 0, (size_t) (c1 - c0) * sizeof(float));
    // every slice's lines of the row asked for at once, the maxima and sums first (each slice's factors
    // wait on them), then the first four lines of its columns (the rest follow in a run as they are
    // read): the records were just written by the other workers, some on another core complex, and read
    // slice by slice each slice's misses waited on the ones before
    if (!g_fa_merge_ahead_off.load(std::memory_order_relaxed)) {
        for (int64_t t = 0; t < n_slices; t++) {
            __builtin_prefetch(partials + (t * n_rows + r) * rec_len + DV);
        }
        const int64_t c_ahead = std::min(c1, c0 + 64);
        for (int64_t t = 0; t < n_slices; t++) {
            const float * rec = partials + (t * n_rows + r) * rec_len;
            for (int64_t c = c0; c < c_ahead; c += 16) {
                __builtin_prefetch(rec + c);
            }
        }
    }
    float M = -INFINITY;
    float S = 0.0f;
    // a slice past the last key the mask leaves in wrote S = 0 for each of its rows, as a row whose
    // keys were all masked: the slices' bounds are not needed here (walking the mask back for them,
    // once a piece, took a twentieth of a 512-cell cache's attention on one thread)
    for (int64_t t = 0; t < n_slices; t++) {
        const float * rec = partials + (t * n_rows + r) * rec_len;
        const float Mt = rec[DV];
        const float St = rec[DV + 1];
        if (St == 0.0f) {
            continue;
        }
        const float Mn = std::fmax(M, Mt);
        const float a  = expf(M - Mn);
        const float b  = expf(Mt - Mn);
        fa_merge_record(acc, rec + c0, c1 - c0, a, b);
        S = std::fma(S, a, St * b);
        M = Mn;
    }
    if (S != 0.0f) {
        smul(c1 - c0, acc, 1.0f / S);
    }
}

// The merge pieces ith, ith + nth, ... on worker ith of nth.
static void fa_split_merge(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh) {
    const fa_split_shape sp = fa_split_plan(dst, sh, params->nth);
    const float * const partials = fa_split_records(params->wdata, params->nth, sh.DK, sh.DV);
    const int64_t n_pieces = fa_merge_piece_count(sh, params->nth);
    for (int64_t p = params->ith; p < n_pieces; p += params->nth) {
        fa_split_merge_piece(dst, sh, partials, sp.slices, params->nth, p);
    }
}

// The row path's items: query rows, or with grouped heads one item per key/value head and query.
static int64_t fa_row_items(const struct zarn_tensor * dst, const fa_shape & sh, bool grouped) {
    return grouped ? sh.N * dst->src[1]->ne[2] * sh.n_seq : sh.N * sh.n_head * sh.n_seq;
}

// The row path's chunks of nr items on nth workers: about four a worker, at least one a worker.
static int64_t fa_row_chunk_count(int64_t nr, int nth) {
    const int64_t chunk = std::max<int64_t>(1, (nr + 4 * nth - 1) / (4 * nth));
    const int64_t n_chunks = (nr + chunk - 1) / chunk;
    return zarn_is_numa() || nth == 1 || n_chunks < nth ? nth : n_chunks;
}

// Chunk c of the row path (dr items each): any worker may compute it, in its own slice of the work buffer.
static void fa_row_chunk(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh, bool grouped,
                         int64_t nr, int64_t dr, int64_t c) {
    const int64_t r0 = c * dr;
    const int64_t r1 = r0 + dr < nr ? r0 + dr : nr;
    if (r0 < r1) {
        if (grouped) {
            fa_group_items(dst, sh, r0, r1);
        } else {
            zarn_compute_forward_flash_attn_ext_f16_one_chunk(params, dst, (int) r0, (int) r1, 0, sh.n_kv, nullptr, 0);
        }
    }
}

// Part p of the key-slice half on nth workers: slice p / hp, head part p % hp of it, on worker
// params->ith (whose row buffers a slice the grouped kernel cannot take goes through).
static void fa_split_part(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh, int64_t p) {
    const fa_split_shape sp = fa_split_plan(dst, sh, params->nth);
    int64_t h0 = 0, h1 = sh.n_head;
    if (sp.head_parts > 1) {
        fa_split_head_range(dst, sh, p % sp.head_parts, sp.head_parts, &h0, &h1);
    }
    fa_split_slice(params, dst, sh, (int) (p / sp.head_parts), (int) sp.slices, h0, h1);
}

static void flash_attn_split_kv(const struct zarn_compute_params * params, struct zarn_tensor * dst, const fa_shape & sh) {
    const int64_t n_parts = fa_split_part_count(dst, sh, params->nth);
    for (int64_t p = params->ith; p < n_parts; p += params->nth) {
        fa_split_part(params, dst, sh, p);
    }
    zarn_barrier(params->threadpool);
    fa_split_merge(params, dst, sh);
}

bool zarn_fa_splits_keys(const struct zarn_tensor * node) {
    const int32_t prec = zarn_get_op_params_i32(node, 3);
    const struct zarn_tensor * q = node->src[0];
    return node->op == ZARN_OP_FLASH_ATTN_EXT && (prec == 0 || prec == 10) && q->ne[0] == node->src[1]->ne[0] &&
           fa_takes_split(q->ne[1], q->ne[3], node->src[1]->ne[1]);
}

const struct zarn_tensor * zarn_fa_split_query_concat(const struct zarn_tensor * node) {
    return zarn_fa_splits_keys(node) && fa_can_group(node, fa_check(node)) ? fa_query_concat(node) : nullptr;
}

int zarn_fa_split_slices(const struct zarn_tensor * node, int nth) {
    return (int) fa_split_part_count(node, fa_check(node), nth);
}

void zarn_fa_split_layout(const struct zarn_tensor * node, int nth, int * slices, int * head_parts) {
    const fa_split_shape sp = fa_split_plan(node, fa_check(node), nth);
    *slices = (int) sp.slices;
    *head_parts = (int) sp.head_parts;
}

void zarn_fa_split_keys_part(const struct zarn_compute_params * params, struct zarn_tensor * dst, int part) {
    fa_split_part(params, dst, fa_check(dst), part);
}

int zarn_fa_split_merge_pieces(const struct zarn_tensor * node, int nth) {
    return (int) fa_merge_piece_count(fa_check(node), nth);
}

void zarn_fa_split_merge_part(const struct zarn_compute_params * params, struct zarn_tensor * dst, int piece) {
    const fa_shape sh = fa_check(dst);
    const fa_split_shape sp = fa_split_plan(dst, sh, params->nth);
    fa_split_merge_piece(dst, sh, fa_split_records(params->wdata, params->nth, sh.DK, sh.DV), sp.slices, params->nth, piece);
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

    // a few queries on a long cache: key slices per worker, for every key type (types the grouped
    // kernel does not take go row by row)
    if (!params->use_ref && fa_takes_split(sh.N, sh.n_seq, sh.n_kv)) {
        flash_attn_split_kv(params, dst, sh);
        return;
    }

    const bool tiled = !params->use_ref && kv_plain && sh.N >= 64 && sh.DV % 4 == 0;
    // without the tiled path, the query heads of one key/value head go together (items, not rows)
    const bool grouped = !params->use_ref && !tiled && fa_can_group(dst, sh);
    const int64_t nr = fa_row_items(dst, sh, grouped);
    // The tiled path takes whole tiles of one head's queries, the latest first: a chunk of rows that cut
    // a tile costs a whole one (at 11 workers a 256-query prompt's chunks were 35 rows, and its attention
    // ran no faster than on 4), and under a causal mask the late queries meet the most keys, so taking
    // them first leaves the short ones to even out the end.
    const int64_t tiles_per_head = (sh.N + k_fa_tile_rows - 1) / k_fa_tile_rows;
    const int64_t n_chunks = tiled ? tiles_per_head * sh.n_head * sh.n_seq : fa_row_chunk_count(nr, nth);
    const int64_t dr = (nr + n_chunks - 1) / n_chunks;

    // Every worker takes its chunks from the counter, the first included: on a fresh counter (nth on
    // entry) no barrier is needed to set it, so a worker the system holds back at the start of the step
    // holds no one else, and the others take its share.
    if (!params->chunks_fresh) {
        if (ith == 0) {
            zarn_threadpool_chunk_set(params->threadpool, nth);
        }
        zarn_barrier(params->threadpool);
    }
    for (int64_t c = zarn_threadpool_chunk_add(params->threadpool, 1) - nth; c < n_chunks;
         c = zarn_threadpool_chunk_add(params->threadpool, 1) - nth) {
        if (tiled) {
            // chunk c: tile j of head-and-sequence row block b, the tiles of the last queries first
            const int64_t n_blocks = sh.n_head * sh.n_seq;
            const int64_t j = tiles_per_head - 1 - c / n_blocks;
            const int64_t b = c % n_blocks;
            const int64_t r0 = b * sh.N + j * k_fa_tile_rows;
            const int64_t r1 = std::min(r0 + k_fa_tile_rows, (b + 1) * sh.N);
            zarn_compute_forward_flash_attn_ext_tiled(params, dst, r0, r1);
            continue;
        }
        fa_row_chunk(params, dst, sh, grouped, nr, dr, c);
    }
}

int64_t zarn_fa_row_chunks(const struct zarn_tensor * node, int nth) {
    if (node->op != ZARN_OP_FLASH_ATTN_EXT) {
        return 0;
    }
    const int32_t prec = zarn_get_op_params_i32(node, 3);
    const struct zarn_tensor * q = node->src[0];
    const struct zarn_tensor * k = node->src[1];
    const struct zarn_tensor * v = node->src[2];
    if ((prec != 0 && prec != 10) || fa_takes_split(q->ne[1], q->ne[3], k->ne[1])) {
        return 0;
    }
    const fa_shape sh = fa_check(node);
    // the tiled path's test (a prompt's queries)
    const bool kv_plain = (k->type == ZARN_TYPE_F32 || k->type == ZARN_TYPE_F16) && v->type == k->type && q->type == ZARN_TYPE_F32;
    if (kv_plain && sh.N >= 64 && sh.DV % 4 == 0) {
        return 0;
    }
    // the chunks past the last item (fewer items than workers) hold nothing
    const int64_t nr = fa_row_items(node, sh, fa_can_group(node, sh));
    const int64_t dr = (nr + fa_row_chunk_count(nr, nth) - 1) / fa_row_chunk_count(nr, nth);
    return dr > 0 ? (nr + dr - 1) / dr : 0;
}

void zarn_fa_row_chunk(const struct zarn_compute_params * params, struct zarn_tensor * dst, int64_t c) {
    const fa_shape sh = fa_check(dst);
    const bool grouped = fa_can_group(dst, sh);
    const int64_t nr = fa_row_items(dst, sh, grouped);
    const int64_t n_chunks = fa_row_chunk_count(nr, params->nth);
    fa_row_chunk(params, dst, sh, grouped, nr, (nr + n_chunks - 1) / n_chunks, c);
}
