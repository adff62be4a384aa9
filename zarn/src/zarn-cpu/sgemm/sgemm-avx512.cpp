// AVX-512 form of the tiled matrix products: 4 x 6 float tiles in 32 registers (24 accumulators, six
// rows of B and one row of A at a time), and VNNI byte dot products, two blocks per register, in 4 x 3
// tiles for the quantized pairs.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/quants-x86.h"
#include "zarn-cpu/vec-avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>

using namespace zarn_x86;

#include "zarn-cpu/sgemm/sgemm-tiles.h"


namespace {

// The f16 x f32 product: weight rows widened over a part of k at a time, a block that stays in the
// second-level cache while every activation group passes it.
constexpr int64_t k_f16_gemm_block_rows = 256;

inline float hsum512(__m512 v) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    return hsum_f32_8(h);
}

struct vt512 {
    using V = __m512;
    static constexpr int KN = 16;
    static constexpr int RN_MAX = 6;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float * p) { return _mm512_loadu_ps(p); }
    static V load(const zarn_fp16_t * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) p)); }
    // masked loads read nothing past the row end
    static V load_part(const float * p, int n) { return _mm512_maskz_loadu_ps((__mmask16) ((1u << n) - 1), p); }
    static V load_part(const zarn_fp16_t * p, int n) {
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16((__mmask16) ((1u << n) - 1), p));
    }
    static void store(float * p, V v) { _mm512_store_ps(p, v); }
    static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static float hsum(V v) { return hsum512(v); }
};

template <typename TA> constexpr char code_offset();
template <> constexpr char code_offset<block_q8_0>() { return (char) 0x80; } // a + 128 as an unsigned byte
template <> constexpr char code_offset<block_q4_0>() { return 8; }           // the nibble itself

// Two k blocks per register: lanes 0..7 block l, lanes 8..15 block l + 1. A's bytes are made unsigned
// (q8_0 + 128, q4_0 nibbles) and B carries -offset * (its byte sums per lane) as the starting value,
// so one unsigned-by-signed dot product gives the exact signed block sums.
struct qt512 {
    using acc = __m512;
    struct aside { __m512i q; __m512 d; };
    struct bside { __m512i q; __m512i corr; __m512 d; };
    static constexpr int STEP = 2, RM_MAX = 4, RN_MAX = 3;

    static acc zero() { return _mm512_setzero_ps(); }

    static __m512 scales(uint16_t d0, uint16_t d1) {
        return _mm512_insertf32x8(_mm512_set1_ps(h2f(d0)), _mm256_set1_ps(h2f(d1)), 1);
    }
    template <typename TA>
    static bside finish_b(__m512i q, __m512 d) {
        const __m512i sums = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(code_offset<TA>()), q);
        return { q, _mm512_sub_epi32(_mm512_setzero_si512(), sums), d };
    }
    template <typename TA>
    static bside load_b(const block_q8_0 * b) {
        const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) b[0].qs)),
                                             _mm256_loadu_si256((const __m256i *) b[1].qs), 1);
        return finish_b<TA>(q, scales(b[0].d, b[1].d));
    }
    template <typename TA>
    static bside load_b1(const block_q8_0 * b) {
        const __m512i q = _mm512_zextsi256_si512(_mm256_loadu_si256((const __m256i *) b[0].qs));
        return finish_b<TA>(q, _mm512_zextps256_ps512(_mm256_set1_ps(h2f(b[0].d))));
    }

    static aside load_a(const block_q8_0 * a) {
        const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) a[0].qs)),
                                             _mm256_loadu_si256((const __m256i *) a[1].qs), 1);
        return { _mm512_xor_si512(q, _mm512_set1_epi8((char) 0x80)), scales(a[0].d, a[1].d) };
    }
    static aside load_a1(const block_q8_0 * a) {
        const __m512i q = _mm512_zextsi256_si512(_mm256_loadu_si256((const __m256i *) a[0].qs));
        return { _mm512_xor_si512(q, _mm512_set1_epi8((char) 0x80)), _mm512_set1_ps(h2f(a[0].d)) };
    }
    static aside load_a(const block_q4_0 * a) {
        const __m128i b0 = _mm_loadu_si128((const __m128i *) a[0].qs);
        const __m128i b1 = _mm_loadu_si128((const __m128i *) a[1].qs);
        __m512i q = _mm512_castsi128_si512(b0);
        q = _mm512_inserti32x4(q, _mm_srli_epi16(b0, 4), 1);
        q = _mm512_inserti32x4(q, b1, 2);
        q = _mm512_inserti32x4(q, _mm_srli_epi16(b1, 4), 3);
        return { _mm512_and_si512(q, _mm512_set1_epi8(15)), scales(a[0].d, a[1].d) };
    }
    static aside load_a1(const block_q4_0 * a) {
        return { _mm512_zextsi256_si512(nibbles_32(a[0].qs)), _mm512_set1_ps(h2f(a[0].d)) };
    }

    static acc madd(const aside & a, const bside & b, acc c) {
        const __m512i dot = _mm512_dpbusd_epi32(b.corr, a.q, b.q);
        return _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(a.d, b.d), c);
    }
    static float hsum(acc v) { return hsum512(v); }
};

// The lanes of one pair of steps of the block transpose: rows i and i + D trade their chunks of D lanes,
// the first taking both rows' even chunks, the second both rows' odd ones.
template <int D>
constexpr std::array<int32_t, 16> trade_index(bool odd) {
    std::array<int32_t, 16> idx{};
    for (int L = 0; L < 16; L++) {
        const int p = L % (2 * D), g = L - p;
        idx[(size_t) L] = odd ? (p < D ? g + D + p : 16 + g + p) : (p < D ? g + p : 16 + g + p - D);
    }
    return idx;
}

template <int D>
inline void trade_chunks(__m512 & x, __m512 & y) {
    alignas(64) static constexpr std::array<int32_t, 16> lo = trade_index<D>(false), hi = trade_index<D>(true);
    const __m512 a = _mm512_permutex2var_ps(x, _mm512_load_si512(lo.data()), y);
    y = _mm512_permutex2var_ps(x, _mm512_load_si512(hi.data()), y);
    x = a;
}

// Every loop over the sixteen rows of a transpose is unrolled, so the rows stay in registers (a rolled
// loop, or one that stops at a run-time count, keeps them on the stack: twice the time).
template <int D>
inline void trade_stage(__m512 * r) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        if ((i & D) == 0) {
            trade_chunks<D>(r[i], r[i + D]);
        }
    }
}

// Sixteen rows of sixteen lanes transposed in registers.
inline void transpose_16(__m512 * r) {
    trade_stage<8>(r);
    trade_stage<4>(r);
    trade_stage<2>(r);
    trade_stage<1>(r);
}

// Sixteen weights of a row as floats: half ones widened, f32 ones as they are.
inline __m512 weight_lanes(__mmask16 cols, const zarn_fp16_t * p) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(cols, p)); }
inline __m512 weight_lanes(__mmask16 cols, const float * p) { return _mm512_maskz_loadu_ps(cols, p); }

// Weight rows [0, rows) (rows <= 16 * NV) over columns [0, kl) as floats, laid out column by column,
// 16 * NV floats a column: rows past `rows` are zeros and columns past kl are not written.
// Each weight row asked for this far ahead while it is packed: sixteen rows 8 KB apart are more streams
// than the prefetcher follows (f32 experts' down product, 1 KB rows, 1.2 -> 1.5 of the plain tiles; 512
// and 1024 bytes no better).
constexpr int k_pack_ahead_bytes = 256;
template <int NV, typename TW>
void pack_weight_part(int64_t kl, const TW * W, int64_t ldw, int rows, float * pack) {
    for (int h = 0; h < 16 * NV; h += 16) {
        for (int64_t l0 = 0; l0 < kl; l0 += 16) {
            const int64_t nl = std::min<int64_t>(16, kl - l0);
            const __mmask16 cols = (__mmask16) (nl == 16 ? 0xffffu : (1u << nl) - 1);
            __m512 r[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; i++) {
                if (h + i < rows) {
                    _mm_prefetch((const char *) (W + (h + i) * ldw + l0) + k_pack_ahead_bytes, _MM_HINT_T0);
                }
                r[i] = h + i < rows ? weight_lanes(cols, W + (h + i) * ldw + l0) : _mm512_setzero_ps();
            }
            transpose_16(r);
#pragma GCC unroll 16
            for (int j = 0; j < 16; j++) {
                if (j < nl) {
                    _mm512_store_ps(pack + (l0 + j) * 16 * NV + h, r[j]);
                }
            }
        }
    }
}

// One tile: the first NU of the NR activation rows of a packed group (b: kl steps of NR values) against
// 32 packed weight rows (a: kl steps of 32 values), added to what C holds when `add` (the sums of the
// parts of k before), else written. Rows [r_lo, r_hi) of the group are stored (r_hi <= NU), the weight
// rows by the masks. The next tile's result rows (next_c, those not null) are asked for meanwhile.
template <int NU>
void f16_f32_tile(int64_t kl, const float * a, const float * b, float * const (&c)[ZARN_F16_F32_GEMM_NR],
                  int r_lo, int r_hi, __mmask16 m0, __mmask16 m1, bool add, const float * const (&next_c)[ZARN_F16_F32_GEMM_NR]) {
    constexpr int NR = ZARN_F16_F32_GEMM_NR;
    __m512 acc[NU][2];
#pragma GCC unroll 16
    for (int r = 0; r < NU; r++) {
        const bool load = add && r >= r_lo && r < r_hi;
        acc[r][0] = load ? _mm512_maskz_loadu_ps(m0, c[r]) : _mm512_setzero_ps();
        acc[r][1] = load ? _mm512_maskz_loadu_ps(m1, c[r] + 16) : _mm512_setzero_ps();
        if (next_c[r] != nullptr) {
            _mm_prefetch((const char *) next_c[r], _MM_HINT_T0);
            _mm_prefetch((const char *) (next_c[r] + 16), _MM_HINT_T0);
        }
    }
#pragma GCC unroll 2
    for (int64_t l = 0; l < kl; l++) {
        const __m512 a0 = _mm512_load_ps(a + 32 * l), a1 = _mm512_load_ps(a + 32 * l + 16);
#pragma GCC unroll 16
        for (int r = 0; r < NU; r++) {
            const __m512 x = _mm512_set1_ps(b[NR * l + r]);
            acc[r][0] = _mm512_fmadd_ps(a0, x, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a1, x, acc[r][1]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < NU; r++) {
        if (r >= r_lo && r < r_hi) {
            _mm512_mask_storeu_ps(c[r], m0, acc[r][0]);
            _mm512_mask_storeu_ps(c[r] + 16, m1, acc[r][1]);
        }
    }
}

// The tile for a group whose stored rows end at r_hi: a group filled up with zero rows (an expert's
// last, or the call's) multiplies only the rows up to its last stored one.
inline void f16_f32_tile_rows(int64_t kl, const float * a, const float * b, float * const (&c)[ZARN_F16_F32_GEMM_NR],
                              int r_lo, int r_hi, __mmask16 m0, __mmask16 m1, bool add,
                              const float * const (&next_c)[ZARN_F16_F32_GEMM_NR]) {
    static_assert(ZARN_F16_F32_GEMM_NR == 14, "one tile per row count below");
    switch (r_hi) {
        case 1:  f16_f32_tile<1>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 2:  f16_f32_tile<2>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 3:  f16_f32_tile<3>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 4:  f16_f32_tile<4>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 5:  f16_f32_tile<5>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 6:  f16_f32_tile<6>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 7:  f16_f32_tile<7>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 8:  f16_f32_tile<8>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 9:  f16_f32_tile<9>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 10: f16_f32_tile<10>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 11: f16_f32_tile<11>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 12: f16_f32_tile<12>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        case 13: f16_f32_tile<13>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
        default: f16_f32_tile<14>(kl, a, b, c, r_lo, r_hi, m0, m1, add, next_c); break;
    }
}

// The weight buffer of this thread: a block of rows widened over one part of k, kept for the thread's
// life (too large for a worker's stack).
float * f16_f32_weight_pack() {
    struct buffer {
        float * p = nullptr;
        ~buffer() { std::free(p); }
    };
    thread_local buffer buf;
    if (buf.p == nullptr) {
        buf.p = (float *) std::aligned_alloc(64, sizeof(float) * k_f16_gemm_block_rows * ZARN_F16_F32_GEMM_KC);
        if (buf.p == nullptr) {
            ZARN_ABORT("zarn_cpu_f16_f32_gemm: cannot allocate the weight panels");
        }
    }
    return buf.p;
}

} // namespace

bool zarn_sgemm_avx512(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                       const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                       enum zarn_type Atype, enum zarn_type Btype) {
    return sgemm_form<vt512, qt512>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}

void zarn_f16_f32_pack_group_avx512(int64_t kl, const float * X, int64_t ldx, float * dst) {
    constexpr int NR = ZARN_F16_F32_GEMM_NR;
    static_assert(NR <= 16, "a group is one transpose of sixteen rows");
    const __mmask16 lanes = (__mmask16) ((1u << NR) - 1);
    for (int64_t l0 = 0; l0 < kl; l0 += 16) {
        const int nl = (int) std::min<int64_t>(16, kl - l0);
        const __mmask16 cols = (__mmask16) (nl == 16 ? 0xffffu : (1u << nl) - 1);
        __m512 r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) {
            r[i] = i < NR ? _mm512_maskz_loadu_ps(cols, X + i * ldx + l0) : _mm512_setzero_ps();
        }
        transpose_16(r);
#pragma GCC unroll 16
        for (int j = 0; j < 16; j++) {
            if (j < nl) {
                _mm512_mask_storeu_ps(dst + (l0 + j) * NR, lanes, r[j]);
            }
        }
    }
}

namespace {

// The product body (weights of half or f32 rows); row_of(j) is where result row j (counted from j0) begins.
template <typename TW, typename RowOf>
void f16_f32_gemm_body(int64_t k, const TW * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                       int64_t j0, int64_t n, RowOf row_of) {
    constexpr int64_t KC = ZARN_F16_F32_GEMM_KC, MC = k_f16_gemm_block_rows;
    constexpr int NR = ZARN_F16_F32_GEMM_NR;
    if (n <= 0 || m <= 0) {
        return;
    }
    if (k <= 0) {
        for (int64_t j = 0; j < n; j++) {
            std::fill(row_of(j), row_of(j) + m, 0.0f);
        }
        return;
    }
    float * pack = f16_f32_weight_pack();
    const int64_t n_pad = (n_all + NR - 1) / NR * NR;
    const int64_t g_first = j0 / NR, g_end = (j0 + n + NR - 1) / NR;
    // parts of k outermost: a block of weights is widened once per part and meets every activation group
    // of the call from the second-level cache; each group's values stay in the first-level cache while
    // they pass the block's panels
    for (int64_t l0 = 0; l0 < k; l0 += KC) {
        const int64_t kl = std::min(KC, k - l0);
        const float * part = Xp + l0 * n_pad;
        for (int64_t i0 = 0; i0 < m; i0 += MC) {
            const int64_t rows = std::min(MC, m - i0);
            const int64_t n_panels = (rows + 31) / 32;
            for (int64_t p = 0; p < n_panels; p++) {
                const int pr = (int) std::min<int64_t>(32, rows - 32 * p);
                // rows past pr are zeros
                pack_weight_part<2>(kl, W + (i0 + 32 * p) * ldw + l0, ldw, pr, pack + p * 32 * KC);
            }
            for (int64_t g = g_first; g < g_end; g++) {
                for (int64_t p = 0; p < n_panels; p++) {
                    const float * b = part + g * KC * NR;
                    const int r_lo = (int) std::max<int64_t>(0, j0 - g * NR);
                    const int r_hi = (int) std::min<int64_t>(NR, j0 + n - g * NR);
                    const int pr = (int) std::min<int64_t>(32, rows - 32 * p);
                    const __mmask16 m0 = (__mmask16) (pr >= 16 ? 0xffffu : (1u << pr) - 1);
                    const __mmask16 m1 = (__mmask16) (pr >= 32 ? 0xffffu : pr > 16 ? (1u << (pr - 16)) - 1 : 0);
                    float * c[NR];
                    const float * next_c[NR];
                    // the next tile: the next panel of these rows, or the first panel of the next group
                    const bool last = p + 1 == n_panels;
                    const int64_t ng = last ? g + 1 : g;
                    const int64_t ni = last ? i0 : i0 + 32 * (p + 1);
                    for (int r = 0; r < NR; r++) {
                        const int64_t j = g * NR + r - j0;
                        c[r] = r >= r_lo && r < r_hi ? row_of(j) + i0 + 32 * p : nullptr;
                        const int64_t nj = ng * NR + r - j0;
                        next_c[r] = ng < g_end && ni < m && nj >= 0 && nj < n ? row_of(nj) + ni : nullptr;
                    }
                    f16_f32_tile_rows(kl, pack + p * 32 * KC, b, c, r_lo, r_hi, m0, m1, l0 > 0, next_c);
                }
            }
        }
    }
}

} // namespace

bool zarn_f16_f32_gemm_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                              int64_t j0, int64_t n, float * C, int64_t ldc) {
    f16_f32_gemm_body(k, W, ldw, m, Xp, n_all, j0, n, [C, ldc](int64_t j) { return C + j * ldc; });
    return true;
}

bool zarn_f32_f32_gemm_avx512(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all, int64_t j0,
                              int64_t n, float * C, int64_t ldc) {
    f16_f32_gemm_body(k, W, ldw, m, Xp, n_all, j0, n, [C, ldc](int64_t j) { return C + j * ldc; });
    return true;
}

void zarn_f16_f32_gemm_listed_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp,
                                     int64_t n_all, float * const * out, int64_t r0) {
    f16_f32_gemm_body(k, W, ldw, m, Xp, n_all, 0, n_all, [out, r0](int64_t j) { return out[j] + r0; });
}

void zarn_f32_f32_gemm_listed_avx512(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                                     float * const * out, int64_t r0) {
    f16_f32_gemm_body(k, W, ldw, m, Xp, n_all, 0, n_all, [out, r0](int64_t j) { return out[j] + r0; });
}

namespace {

// One group of a packed operand (NR rows over all of k, laid out as zarn_cpu_f16_f32_gemm_pack_rows lays out
// f32 rows) from n <= NR rows, load(i, l0, cols) giving row i's sixteen values at column l0; rows past n
// are zeros.
template <class L>
void pack_group_rows(int64_t k, int n, int64_t n_all, int64_t g, float * Xp, L && load) {
    constexpr int64_t KC = ZARN_F16_F32_GEMM_KC;
    constexpr int NR = ZARN_F16_F32_GEMM_NR;
    const int64_t n_pad = (n_all + NR - 1) / NR * NR;
    const __mmask16 lanes = (__mmask16) ((1u << NR) - 1);
    for (int64_t l0 = 0; l0 < k; l0 += 16) {
        const int nl = (int) std::min<int64_t>(16, k - l0);
        const __mmask16 cols = (__mmask16) (nl == 16 ? 0xffffu : (1u << nl) - 1);
        __m512 r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) {
            r[i] = i < n ? load(i, l0, cols) : _mm512_setzero_ps();
        }
        transpose_16(r);
        // the part of k these columns lie in, and the group's place in it
        const int64_t part = l0 / KC * KC;
        float * dst = Xp + part * n_pad + g * KC * NR + (l0 - part) * NR;
#pragma GCC unroll 16
        for (int j = 0; j < 16; j++) {
            if (j < nl) {
                _mm512_mask_storeu_ps(dst + j * NR, lanes, r[j]);
            }
        }
    }
}

} // namespace

void zarn_f16_f32_pack_half_group_avx512(int64_t k, const zarn_fp16_t * const * rows, int n, int64_t n_all, int64_t g,
                                         float * Xp) {
    pack_group_rows(k, n, n_all, g, Xp, [rows](int i, int64_t l0, __mmask16 cols) {
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(cols, rows[i] + l0));
    });
}

void zarn_f16_f32_pack_f32_group_avx512(int64_t k, const float * const * rows, int n, int64_t n_all, int64_t g, float * Xp) {
    pack_group_rows(k, n, n_all, g, Xp, [rows](int i, int64_t l0, __mmask16 cols) { return _mm512_maskz_loadu_ps(cols, rows[i] + l0); });
}

void zarn_f16_f32_pack_rounded_group_avx512(int64_t k, const float * const * rows, int n, int64_t n_all, int64_t g, float * Xp) {
    const __m512i sign = _mm512_set1_epi32((int) 0x80000000u);
    // the row converter's NaN: half 0x7E00 with the value's sign, widened
    const __m512i quiet = _mm512_set1_epi32(0x7FC00000);
    pack_group_rows(k, n, n_all, g, Xp, [rows, sign, quiet](int i, int64_t l0, __mmask16 cols) {
        const __m512 v = _mm512_maskz_loadu_ps(cols, rows[i] + l0);
        const __m512 h = _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        return _mm512_mask_mov_ps(h, nan, _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(v), sign), quiet)));
    });
}

int64_t zarn_sgemm_listed_avx512(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B,
                                 int64_t ldb, void * C, int64_t ldc, enum zarn_type Atype) {
    return sgemm_form_listed<vt512, qt512>(j, m, n, k, A, lda, B, ldb, C, ldc, Atype);
}
