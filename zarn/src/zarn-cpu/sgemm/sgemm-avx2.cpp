// AVX2/FMA/F16C form of the tiled matrix products: 4 x 3 float tiles in 16 registers (12 accumulators,
// three rows of B, one row of A at a time) and 4 x 3 tiles of byte dot products for the quantized pairs.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/quants-x86.h"

#include <immintrin.h>

#include <type_traits>
#include <vector>

using namespace zarn_x86;

#include "zarn-cpu/sgemm/sgemm-tiles.h"

namespace {

struct vt256 {
    using V = __m256;
    static constexpr int KN = 8;
    static constexpr int RN_MAX = 3;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float * p) { return _mm256_loadu_ps(p); }
    static V load(const zarn_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }
    // the first n lanes, the rest zero: a masked load reads nothing past the row end
    static V load_part(const float * p, int n) {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_maskload_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes));
    }
    // half rows are a multiple of 8 long: a part never occurs
    static V load_part(const zarn_fp16_t * p, int) { return load(p); }
    static void store(float * p, V v) { _mm256_store_ps(p, v); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static float hsum(V v) { return hsum_f32_8(v); }
};

// One k block per register. q8_0 A: the sign of A moves onto B's bytes (exact while B's codes avoid
// -128, as the activation quantizer guarantees); q4_0 A: unsigned nibbles, B carries -8 * its sums.
struct qt256 {
    static constexpr int RM_MAX = 4, RN_MAX = 3;

    // One pair's block term, added to acc: written out so that B's bytes, the scale product and the
    // constants stay memory operands; compiled from intrinsics, the loads of B are hoisted into
    // registers and the accumulators spill. q8_0: |a| times B's bytes signed by a (both of A's forms
    // in registers).
    static void pair_q8(__m256 & acc, __m256i ax, __m256i aq, const __m256i * bq, const float * s, const __m256i * ones) {
        __m256i t;
        __m256 u;
        __asm__("vmovdqu %[b], %[t]\n\t"
                "vpsignb %[a], %[t], %[t]\n\t"
                "vpmaddubsw %[t], %[ax], %[t]\n\t"
                "vpmaddwd %[ones], %[t], %[t]\n\t"
                "vcvtdq2ps %[t], %[t]\n\t"
                "vbroadcastss %[s], %[u]\n\t"
                "vfmadd231ps %[u], %[t], %[acc]"
                : [acc] "+x"(acc), [t] "=&x"(t), [u] "=&x"(u)
                : [ax] "x"(ax), [a] "x"(aq), [b] "m"(*bq), [s] "m"(*s),
                  [ones] "m"(*ones));
    }
    // q4_0: the unsigned nibbles times B's bytes, plus B's correction.
    static void pair_q4(__m256 & acc, __m256i au, const __m256i * bq, const __m256i * corr, const float * s, const __m256i * ones) {
        __m256i t;
        __m256 u;
        __asm__("vpmaddubsw %[b], %[au], %[t]\n\t"
                "vpmaddwd %[ones], %[t], %[t]\n\t"
                "vpaddd %[corr], %[t], %[t]\n\t"
                "vcvtdq2ps %[t], %[t]\n\t"
                "vbroadcastss %[s], %[u]\n\t"
                "vfmadd231ps %[u], %[t], %[acc]"
                : [acc] "+x"(acc), [t] "=&x"(t), [u] "=&x"(u)
                : [au] "x"(au), [b] "m"(*bq), [corr] "m"(*corr), [s] "m"(*s), [ones] "m"(*ones));
    }

    // The RM x RN tile for 16 registers: RM * RN accumulators, one row of A at a time. The scales come
    // widened (da: 4 per block, rows of the tile; db: k per column), for q4_0 also A's nibbles unpacked
    // (au: RM per block) and -8 * the byte sum of each block of B (cb: k per column). Per block the
    // scale products (da * db rounded to f32 once, then one fused multiply-add per lane), B's bytes
    // (copied to aligned memory: blocks of 34 bytes put half of the direct loads across two cache
    // lines, and each is read RM times) and B's corrections (in lane 0; the block's integer sum is
    // unchanged) are made once into memory. Kept out of line: inlined into the loop over tiles, the
    // accumulators are left in memory.
    template <int RM, int RN, typename TA>
    __attribute__((noinline)) static void tile(const TA * A, const block_q8_0 * B, float * C, int64_t k, int64_t lda, int64_t ldb, int64_t ldc,
                     int64_t ii, int64_t jj, const float * da, const float * db, const __m256i * au,
                     const int32_t * cb) {
        constexpr bool q4 = std::is_same_v<TA, block_q4_0>;
        __m256 acc[RM][RN];
        ZARN_UNROLL
        for (int i = 0; i < RM; ++i) {
            ZARN_UNROLL
            for (int c = 0; c < RN; ++c) {
                acc[i][c] = _mm256_setzero_ps();
            }
        }
        alignas(32) static const __m256i ones = _mm256_set1_epi16(1);
        alignas(32) __m256i bq[RN];
        alignas(32) __m256i corr[RN];
        alignas(16) float sc[RN][4];
        const TA * a0 = A + ii * lda;
        const block_q8_0 * b0 = B + jj * ldb;
        for (int64_t l = 0; l < k; ++l) {
            const __m128 dav = _mm_load_ps(da + 4 * l);
            ZARN_UNROLL
            for (int c = 0; c < RN; ++c) {
                _mm_store_ps(sc[c], _mm_mul_ps(dav, _mm_broadcast_ss(db + c * k + l)));
                const __m256i q = _mm256_loadu_si256((const __m256i *) b0[c * ldb + l].qs);
                _mm256_store_si256(&bq[c], q);
                if constexpr (q4) {
                    // all 8 lanes are added: the upper ones must be written as zero (a 128-bit value
                    // cast up leaves them undefined, and clang then stores only the low half)
                    _mm256_store_si256(&corr[c], _mm256_setr_epi32(cb[c * k + l], 0, 0, 0, 0, 0, 0, 0));
                }
            }
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                if constexpr (q4) {
                    const __m256i u = _mm256_load_si256(au + l * RM + i);
                    ZARN_UNROLL
                    for (int c = 0; c < RN; ++c) {
                        pair_q4(acc[i][c], u, &bq[c], &corr[c], &sc[c][i], &ones);
                    }
                } else {
                    const __m256i q = _mm256_loadu_si256((const __m256i *) a0[i * lda + l].qs);
                    const __m256i ax = _mm256_sign_epi8(q, q);
                    ZARN_UNROLL
                    for (int c = 0; c < RN; ++c) {
                        pair_q8(acc[i][c], ax, q, &bq[c], &sc[c][i], &ones);
                    }
                }
            }
        }
        ZARN_UNROLL
        for (int c = 0; c < RN; ++c) {
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                sgemm_c_at(C, ldc, jj + c, ii + i) = hsum_f32_8(acc[i][c]);
            }
        }
    }

    // The worker's share of RM x RN tiles, split as the generic loop splits them. Every tile would
    // widen its rows' and columns' scales again for each block; here B's scales are widened once per
    // call and A's once per row of tiles (q4_0: B's corrections and A's nibbles as well).
    template <int RM, int RN, typename TA>
    static void gemm(const TA * A, const block_q8_0 * B, float * C, int64_t k, int64_t lda, int64_t ldb, int64_t ldc,
                     int64_t m0, int64_t m1, int64_t n0, int64_t n1, int ith, int nth) {
        const tile_share share  = share_tiles(m0, m1, n0, n1, RM, RN, ith, nth);
        const int64_t    xtiles = share.xtiles;
        const int64_t    start  = share.start;
        const int64_t    end    = share.end;
        if (start >= end) {
            return;
        }
        // the columns of the worker's tiles: a part of one row of tiles, or all of them
        const bool    one_row = start / xtiles == (end - 1) / xtiles;
        const int64_t x0 = one_row ? start % xtiles : 0;
        const int64_t x1 = one_row ? (end - 1) % xtiles + 1 : xtiles;
        constexpr bool q4 = std::is_same_v<TA, block_q4_0>;
        std::vector<float> db((size_t) ((x1 - x0) * RN * k));
        std::vector<int32_t> cb(q4 ? db.size() : 0);
        std::vector<uint8_t> aub(q4 ? (size_t) (32 * RM * k + 32) : 0);
        __m256i * au = (__m256i *) (((uintptr_t) aub.data() + 31) & ~(uintptr_t) 31);
        for (int64_t j = 0; j < (x1 - x0) * RN; ++j) {
            const block_q8_0 * b = B + (n0 + x0 * RN + j) * ldb;
            for (int64_t l = 0; l < k; ++l) {
                db[(size_t) (j * k + l)] = h2f(b[l].d);
                if constexpr (q4) {
                    const __m256i q = _mm256_loadu_si256((const __m256i *) b[l].qs);
                    const __m256i s = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), q), _mm256_set1_epi16(1));
                    cb[(size_t) (j * k + l)] = -8 * hsum_i32_8(s);
                }
            }
        }
        std::vector<float> da((size_t) (4 * k) + 4, 0.0f);
        float * dal = (float *) (((uintptr_t) da.data() + 15) & ~(uintptr_t) 15);
        int64_t row = -1;
        for (int64_t t = start; t < end; ++t) {
            const int64_t ii = m0 + (t / xtiles) * RM;
            if (ii != row) {
                row = ii;
                for (int i = 0; i < RM; ++i) {
                    for (int64_t l = 0; l < k; ++l) {
                        dal[4 * l + i] = h2f(A[(ii + i) * lda + l].d);
                        if constexpr (q4) {
                            au[(size_t) (l * RM + i)] = nibbles_32(A[(ii + i) * lda + l].qs);
                        }
                    }
                }
            }
            const int64_t x = t % xtiles;
            tile<RM, RN>(A, B, C, k, lda, ldb, ldc, ii, n0 + x * RN, dal, db.data() + (x - x0) * RN * k, au,
                         cb.data() + (q4 ? (x - x0) * RN * k : 0));
        }
    }
};

} // namespace

bool zarn_sgemm_avx2(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                     const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                     enum zarn_type Atype, enum zarn_type Btype) {
    return sgemm_form<vt256, qt256>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}

int64_t zarn_sgemm_listed_avx2(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                               int64_t ldb, void * C, int64_t ldc, enum zarn_type Atype) {
    return sgemm_form_listed<vt256, qt256>(j, m, n, k, A, lda, B, ldb, C, ldc, Atype);
}
