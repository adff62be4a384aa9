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

using namespace zarn_x86;

#include "zarn-cpu/sgemm/sgemm-tiles.h"


namespace {

// The f16 x f32 product: panels of 32 weight rows taken together, and activation rows at a time.
constexpr int     k_f16_gemm_panels = 2;
constexpr int64_t k_f16_gemm_rows   = 240;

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

// One pair of steps of the block transpose: rows i and i + D trade their chunks of D lanes, the first
// taking both rows' even chunks, the second both rows' odd ones.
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

template <int D>
inline void trade_stage(__m512 * r) {
    for (int i = 0; i < 16; i++) {
        if ((i & D) == 0) {
            trade_chunks<D>(r[i], r[i + D]);
        }
    }
}

// Rows [0, rows) of W over columns [0, k) widened and laid out column by column: pack[l * rows + i] =
// W[i][l], sixteen rows by sixteen columns at a time through a transpose in registers.
void pack_f16_columns(int64_t k, const zarn_fp16_t * W, int64_t ldw, int rows, float * pack) {
    for (int h = 0; h < rows; h += 16) {
        for (int64_t l0 = 0; l0 < k; l0 += 16) {
            __m512 r[16];
            for (int i = 0; i < 16; i++) {
                r[i] = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) (W + (h + i) * ldw + l0)));
            }
            trade_stage<8>(r);
            trade_stage<4>(r);
            trade_stage<2>(r);
            trade_stage<1>(r);
            for (int j = 0; j < 16; j++) {
                _mm512_storeu_ps(pack + (l0 + j) * rows + h, r[j]);
            }
        }
    }
}

// NJ activation rows against NV vectors of 16 weight rows, over all of k.
template <int NV, int NJ>
void f16_panel_block(int64_t k, const float * pack, const float * X, int64_t ldx, float * const * out, int64_t r0) {
    __m512 acc[NJ][NV];
#pragma GCC unroll 16
    for (int j = 0; j < NJ; j++) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; v++) {
            acc[j][v] = _mm512_setzero_ps();
        }
    }
    zarn_avx512_fma_rows<NJ, NV, false>(acc, k, X, ldx, pack, 16 * NV, 0);
#pragma GCC unroll 16
    for (int j = 0; j < NJ; j++) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; v++) {
            _mm512_storeu_ps(out[j] + r0 + 16 * v, acc[j][v]);
        }
    }
}

// Asks for rows [i0, i1) of the next panel's weights in the second-level cache.
void fetch_rows(const zarn_fp16_t * next, int64_t ldw, int64_t k, int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; i++) {
        const char * row = (const char *) (next + i * ldw);
        for (int64_t b = 0; b < k * (int64_t) sizeof(zarn_fp16_t); b += 64) {
            _mm_prefetch(row + b, _MM_HINT_T1);
        }
    }
}

template <int NV>
void f16_panel_rows(int64_t k, const float * pack, const float * X, int64_t ldx, int64_t n, float * const * out, int64_t r0,
                    const zarn_fp16_t * next, int64_t ldw, int next_rows) {
    constexpr int NJ = 12;
    // the next panel's rows fetched a share before each set of rows, so they come while these multiply
    const int64_t n_sets = (n + NJ - 1) / NJ;
    int64_t fetched = 0;
    auto fetch_share = [&](int64_t set) {
        if (next != nullptr) {
            const int64_t to = next_rows * (set + 1) / n_sets;
            fetch_rows(next, ldw, k, fetched, to);
            fetched = to;
        }
    };
    int64_t j = 0;
    for (; j + NJ <= n; j += NJ) {
        fetch_share(j / NJ);
        f16_panel_block<NV, NJ>(k, pack, X + j * ldx, ldx, out + j, r0);
    }
    if (j < n) {
        fetch_share(j / NJ);
    }
    const float * x = X + j * ldx;
    float * const * o = out + j;
    switch (n - j) {
        case 11: f16_panel_block<NV, 11>(k, pack, x, ldx, o, r0); break;
        case 10: f16_panel_block<NV, 10>(k, pack, x, ldx, o, r0); break;
        case 9:  f16_panel_block<NV, 9>(k, pack, x, ldx, o, r0); break;
        case 8:  f16_panel_block<NV, 8>(k, pack, x, ldx, o, r0); break;
        case 7:  f16_panel_block<NV, 7>(k, pack, x, ldx, o, r0); break;
        case 6:  f16_panel_block<NV, 6>(k, pack, x, ldx, o, r0); break;
        case 5:  f16_panel_block<NV, 5>(k, pack, x, ldx, o, r0); break;
        case 4:  f16_panel_block<NV, 4>(k, pack, x, ldx, o, r0); break;
        case 3:  f16_panel_block<NV, 3>(k, pack, x, ldx, o, r0); break;
        case 2:  f16_panel_block<NV, 2>(k, pack, x, ldx, o, r0); break;
        case 1:  f16_panel_block<NV, 1>(k, pack, x, ldx, o, r0); break;
        default: break;
    }
}


// Weight rows [0, rows) (rows <= 16 * NV) over columns [0, kl) widened and laid out column by column,
// 16 * NV floats a column: rows past `rows` are zeros and columns past kl are not written.
template <int NV>
void pack_f16_part(int64_t kl, const zarn_fp16_t * W, int64_t ldw, int rows, float * pack) {
    for (int h = 0; h < 16 * NV; h += 16) {
        for (int64_t l0 = 0; l0 < kl; l0 += 16) {
            const int64_t nl = std::min<int64_t>(16, kl - l0);
            const __mmask16 cols = (__mmask16) (nl == 16 ? 0xffffu : (1u << nl) - 1);
            __m512 r[16];
            for (int i = 0; i < 16; i++) {
                r[i] = h + i < rows ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(cols, W + (h + i) * ldw + l0))
                                    : _mm512_setzero_ps();
            }
            trade_stage<8>(r);
            trade_stage<4>(r);
            trade_stage<2>(r);
            trade_stage<1>(r);
            for (int j = 0; j < nl; j++) {
                _mm512_store_ps(pack + (l0 + j) * 16 * NV + h, r[j]);
            }
        }
    }
}

// NJ activation rows (X, from their column l0 on) against NV vectors of packed weight rows over kl
// columns, added to what C holds when `add` (the sums of the columns before l0), else written; only
// the first `valid` weight rows' results are stored.
template <int NV, int NJ>
void f16_gemm_block(int64_t kl, const float * pack, const float * X, float * C, int valid, bool add) {
    // the activation rows and the sums at fixed distances, so every operand is a base and a displacement
    constexpr int64_t ldx = ZARN_F16_F32_GEMM_KC, ldc = 32 * k_f16_gemm_panels;
    __mmask16 mask[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; v++) {
        const int nv = std::clamp(valid - 16 * v, 0, 16);
        mask[v] = (__mmask16) (nv == 16 ? 0xffffu : (1u << nv) - 1);
    }
    __m512 acc[NJ][NV];
#pragma GCC unroll 16
    for (int j = 0; j < NJ; j++) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; v++) {
            acc[j][v] = add ? _mm512_maskz_loadu_ps(mask[v], C + j * ldc + 16 * v) : _mm512_setzero_ps();
        }
    }
    zarn_avx512_fma_rows<NJ, NV, false>(acc, kl, X, ldx, pack, 16 * NV, 0);
#pragma GCC unroll 16
    for (int j = 0; j < NJ; j++) {
#pragma GCC unroll 2
        for (int v = 0; v < NV; v++) {
            _mm512_mask_storeu_ps(C + j * ldc + 16 * v, mask[v], acc[j][v]);
        }
    }
}

template <int NJ>
void f16_gemm_panels_block(int64_t kl, const float * packs, int n_panels, int last_rows, const float * x, float * sums,
                           bool add) {
    for (int p = 0; p < n_panels; p++) {
        const float * pk = packs + p * ZARN_F16_F32_GEMM_KC * 32;
        float * c = sums + 32 * p;
        if (p + 1 < n_panels || last_rows > 16) {
            f16_gemm_block<2, NJ>(kl, pk, x, c, p + 1 < n_panels ? 32 : last_rows, add);
        } else {
            f16_gemm_block<1, NJ>(kl, pk, x, c, last_rows, add);
        }
    }
}

// n activation rows (KC apart) against n_panels packed panels, every panel of 32 rows but the last
// (last_rows), each block of activation rows through every panel while it is in the first-level cache.
void f16_gemm_panels(int64_t kl, const float * packs, int n_panels, int last_rows, const float * X, int64_t n, float * sums,
                     bool add, const zarn_fp16_t * next, int64_t ldw, int next_rows, int64_t next_kl) {
    constexpr int64_t ldx = ZARN_F16_F32_GEMM_KC, lds = 32 * k_f16_gemm_panels;
    constexpr int NJ = 12;
    // the weights the next pack reads, asked for in the second-level cache a share before each block:
    // rows of a whole row of values apart defeat the hardware's own prefetch
    const int64_t lines_per_row = (next_kl * (int64_t) sizeof(zarn_fp16_t) + 63) / 64;
    const int64_t n_lines = next != nullptr ? next_rows * lines_per_row : 0;
    const int64_t n_blocks = (n + NJ - 1) / NJ;
    int64_t fetched = 0;
    auto fetch = [&](int64_t block) {
        const int64_t to = n_lines * (block + 1) / n_blocks;
        for (; fetched < to; fetched++) {
            const int64_t r = fetched / lines_per_row, c = fetched % lines_per_row;
            _mm_prefetch((const char *) (next + r * ldw) + 64 * c, _MM_HINT_T1);
        }
    };
    int64_t j = 0;
    for (; j + NJ <= n; j += NJ) {
        fetch(j / NJ);
        f16_gemm_panels_block<NJ>(kl, packs, n_panels, last_rows, X + j * ldx, sums + j * lds, add);
    }
    if (j < n) {
        fetch(j / NJ);
    }
    const float * x = X + j * ldx;
    float * c = sums + j * lds;
    switch (n - j) {
        case 11: f16_gemm_panels_block<11>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 10: f16_gemm_panels_block<10>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 9:  f16_gemm_panels_block<9>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 8:  f16_gemm_panels_block<8>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 7:  f16_gemm_panels_block<7>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 6:  f16_gemm_panels_block<6>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 5:  f16_gemm_panels_block<5>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 4:  f16_gemm_panels_block<4>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 3:  f16_gemm_panels_block<3>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 2:  f16_gemm_panels_block<2>(kl, packs, n_panels, last_rows, x, c, add); break;
        case 1:  f16_gemm_panels_block<1>(kl, packs, n_panels, last_rows, x, c, add); break;
        default: break;
    }
}

} // namespace

void zarn_f16_panel_rows_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int rows, const float * X, int64_t ldx,
                                int64_t n, float * const * out, int64_t r0, float * pack, const zarn_fp16_t * next,
                                int next_rows) {
    ZARN_ASSERT(k % 16 == 0 && (rows == 16 || rows == 32));
    pack_f16_columns(k, W, ldw, rows, pack);
    if (rows == 32) {
        f16_panel_rows<2>(k, pack, X, ldx, n, out, r0, next, ldw, next_rows);
    } else {
        f16_panel_rows<1>(k, pack, X, ldx, n, out, r0, next, ldw, next_rows);
    }
}

bool zarn_sgemm_avx512(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                       const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                       enum zarn_type Atype, enum zarn_type Btype) {
    return sgemm_form<vt512, qt512>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}

bool zarn_f16_f32_gemm_avx512(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                              int64_t j0, int64_t n, float * C, int64_t ldc) {
    constexpr int64_t KC = ZARN_F16_F32_GEMM_KC;
    // G panels of 32 weight rows meet each block of activation rows while it is in the first-level
    // cache (the activations are read from memory once per G panels); NG activation rows at a time,
    // whose sums stay in a buffer of contiguous rows between the parts of k (rows of C a whole row of
    // results apart meet in the same cache sets)
    constexpr int G = k_f16_gemm_panels;
    constexpr int64_t NG = k_f16_gemm_rows;
    alignas(64) float pack[G * KC * 32];
    alignas(64) float sums[NG * 32 * G];
    if (k <= 0) {
        for (int64_t j = 0; j < n; j++) {
            std::fill(C + j * ldc, C + j * ldc + m, 0.0f);
        }
        return true;
    }
    for (int64_t i0 = 0; i0 < m; i0 += 32 * G) {
        const int64_t grows = std::min<int64_t>(32 * G, m - i0);
        const int n_panels = (int) ((grows + 31) / 32);
        const int last_rows = (int) (grows - 32 * (n_panels - 1));
        const zarn_fp16_t * w = W + i0 * ldw;
        for (int64_t g0 = 0; g0 < n; g0 += NG) {
            const int64_t ng = std::min(NG, n - g0);
            for (int64_t l0 = 0; l0 < k; l0 += KC) {
                const int64_t kl = std::min(KC, k - l0);
                for (int p = 0; p < n_panels; p++) {
                    const int rows = p + 1 < n_panels ? 32 : last_rows;
                    if (rows > 16) {
                        pack_f16_part<2>(kl, w + p * 32 * ldw + l0, ldw, rows, pack + p * KC * 32);
                    } else {
                        pack_f16_part<1>(kl, w + p * 32 * ldw + l0, ldw, rows, pack + p * KC * 32);
                    }
                }
                // this part of k of every activation row, the rows KC apart
                // the next part of these rows, or the first part of the next group's rows
                const bool more = l0 + KC < k;
                const zarn_fp16_t * next = more ? w + l0 + KC : i0 + 32 * G < m ? W + (i0 + 32 * G) * ldw : nullptr;
                const int next_rows = more ? (int) grows : (int) std::min<int64_t>(32 * G, m - i0 - 32 * G);
                const int64_t next_kl = more ? std::min(KC, k - l0 - KC) : std::min(KC, k);
                f16_gemm_panels(kl, pack, n_panels, last_rows, Xp + l0 * n_all + (j0 + g0) * KC, ng, sums, l0 > 0, next, ldw,
                                next_rows, next_kl);
            }
            for (int64_t j = 0; j < ng; j++) {
                float * c = C + (g0 + j) * ldc + i0;
                const float * sr = sums + j * 32 * G;
                int64_t i = 0;
                for (; i + 16 <= grows; i += 16) {
                    _mm512_storeu_ps(c + i, _mm512_load_ps(sr + i));
                }
                if (i < grows) {
                    _mm512_mask_storeu_ps(c + i, (__mmask16) ((1u << (grows - i)) - 1), _mm512_load_ps(sr + i));
                }
            }
        }
    }
    return true;
}
