#pragma once

// The grouped kernel of decode attention: the query heads that share one key/value head go through a
// block of keys together, so each key and value row is read and converted once for all of them.
//
// One call is one step of the online softmax over n_keys keys (1..ZARN_FA_BLOCK), none of them masked,
// for each head e < n:
//   score_j = dot(q_e, k_j) * scale, soft-capped (softcap * tanhf) when softcap != 0, plus slope_e * mv_j;
//   the dot product sums component d in lane d mod 8 with one fused multiply-add each, d ascending, and
//   adds the lanes as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7));
//   Mn = max(M_e, max_j score_j); a = exp(M_e - Mn), p_j = exp(score_j - Mn) (the vector exponential of
//   vec.h); S_e = fma(S_e, a, p_0 + p_1 + ... in order); acc_e = acc_e * a, then acc_e += p_j * v_j by
//   one fused multiply-add per key, j ascending; M_e = Mn.
// A head whose block maximum stays -infinity is left as it was. The _generic form defines the bits; the
// _avx2 and _avx512 forms give the same ones. DK and DV are multiples of 8; keys and values are of one
// type, f32, f16, bf16 or q8_0 (rows of whole blocks, DK and DV multiples of 32), each element widened exactly to
// f32 before its product (a q8_0 element is its block scale times its code, which f32 holds exactly).

#include "zarn.h"

#include <cstddef>
#include <cstdint>

constexpr int ZARN_FA_BLOCK = 32;

// The next block of keys from j on, before ic1, that the mask row mp leaves in: the longest run of at
// most ZARN_FA_BLOCK keys whose mask value is not -infinity, from the first such key on. Returns its
// first key; its length into n (0: no key left), the keys' mask values into mv.
int64_t zarn_fa_mask_block(const zarn_fp16_t * mp, int64_t j, int64_t ic1, float * mv, int * n);

struct zarn_fa_heads {
    int64_t       n;          // query heads
    int64_t       DK, DV;     // multiples of 8
    const float * q;          // f32 query row of head e at q + e * q_stride
    int64_t       q_stride;
    float *       acc;        // DV f32 accumulators of head e at acc + e * acc_stride
    int64_t       acc_stride;
    float *       M;          // n running maxima
    float *       S;          // n running sums
    const float * slope;      // n ALiBi slopes (1 without ALiBi)
    float         scale;      // the product scale, divided by the soft-cap when there is one
    float         softcap;
    zarn_type     type;       // of keys and values: f32, f16, bf16 or q8_0
    const float * q_pairs = nullptr; // the queries as zarn_fa_query_pairs lays them out, or null
};

#define ZARN_FA_DECL_HEADS(name)                                                                                    \
    void name##_generic(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,          \
                        const float * mv, int n_keys);                                                              \
    void name##_avx2(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,             \
                     const float * mv, int n_keys);                                                                 \
    void name##_avx512(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,           \
                       const float * mv, int n_keys);

// k and v: the first key and value rows, nbk1 and nbv1 their row strides; mv: the keys' mask values
// (before the slope), or null without a mask.
ZARN_FA_DECL_HEADS(zarn_fa_heads_block)

// The best form for this processor, chosen once.
void zarn_fa_heads_block(const zarn_fa_heads & h, const char * k, size_t nbk1, const char * v, size_t nbv1,
                         const float * mv, int n_keys);

// The queries of h laid out once for every block of keys, where the chosen form of the kernel takes
// them so (sets of eight heads; into out, 64-byte aligned, n * DK floats); false and nothing written
// where it reads them as they are.
#define ZARN_FA_DECL_PAIRS(name)                                 \
    bool name##_generic(const zarn_fa_heads & h, float * out);  \
    bool name##_avx2(const zarn_fa_heads & h, float * out);     \
    bool name##_avx512(const zarn_fa_heads & h, float * out);   \
    bool name(const zarn_fa_heads & h, float * out);

ZARN_FA_DECL_PAIRS(zarn_fa_query_pairs)

// One group of query heads and its key/value head's rows (the block's keys from j0 on at k + j0 nbk1
// and v + j0 nbv1). j_end: the end of the keys the caller goes through, so a form may bring in rows
// ahead of the block up to it (0: none).
struct zarn_fa_group {
    zarn_fa_heads h;
    const char *  k;
    const char *  v;
    int64_t       j_end = 0;
};

// zarn_fa_heads_block of the keys j0 .. j0 + n_keys - 1 for each of n groups (all of one type), the same
// bits as one call per group in turn; the groups' heads and accumulators are apart.
#define ZARN_FA_DECL_GROUPS(name)                                                                                  \
    void name##_generic(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv, \
                        int n_keys);                                                                               \
    void name##_avx2(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv,    \
                     int n_keys);                                                                                  \
    void name##_avx512(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv,  \
                       int n_keys);                                                                                \
    void name(const zarn_fa_group * gs, int64_t n, size_t nbk1, size_t nbv1, int64_t j0, const float * mv, int n_keys);

ZARN_FA_DECL_GROUPS(zarn_fa_groups_block)

// x[i] *= s for i < n. A loop of unknown length stays scalar at -O2 (the compiler's cheapest
// vectorizing takes no remainder): runs of 16 are vector code, the rest element by element.
inline void zarn_fa_scale_row(float * x, int64_t n, float s) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; l++) x[i + l] *= s;
    }
    for (; i < n; i++) x[i] *= s;
}

// The two products of the tiled path (64 queries against 64 keys, all f32), each element accumulated
// from 0 with one fused multiply-add per term in ascending order; the _avx2 and _avx512 forms give the
// same bits.
// scores: St[t][c] = sum over d < DK of Qt[t][d] * Kt[d][c] (Qt 64 x DK by rows, Kt DK x 64 by
// components). values: Ot[t][d] += sum over c < 64 of Pt[t][c] * Vt[c][d] (Pt 64 x 64, Vt and Ot 64 x DV
// by rows), the sum formed first and then added; DV a multiple of 4.
#define ZARN_FA_DECL_TILE(ret, name, ...)  \
    ret name##_generic(__VA_ARGS__);        \
    ret name##_avx2(__VA_ARGS__);           \
    ret name##_avx512(__VA_ARGS__);         \
    ret name(__VA_ARGS__);

ZARN_FA_DECL_TILE(void, zarn_fa_tile_scores, int64_t DK, const float * Qt, const float * Kt, float * St)
ZARN_FA_DECL_TILE(void, zarn_fa_tile_values, int64_t DV, const float * Pt, const float * Vt, float * Ot)

// The kn <= 64 key rows k + c nb1 (DK elements each, f16 when f16, else f32) widened exactly to f32 and
// laid out by components: Kt[d * 64 + c]; the other keys' entries are left as they are.
ZARN_FA_DECL_TILE(void, zarn_fa_tile_keys, int64_t DK, int64_t kn, bool f16, const char * k, size_t nb1, float * Kt)
