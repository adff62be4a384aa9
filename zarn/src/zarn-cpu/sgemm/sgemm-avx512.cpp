// AVX-512 form of the tiled matrix products: 4 x 6 float tiles in 32 registers (24 accumulators, six
// rows of B and one row of A at a time), and VNNI byte dot products, two blocks per register, in 4 x 3
// tiles for the quantized pairs.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/quants-x86.h"

#include <immintrin.h>

using namespace zarn_x86;

#include "zarn-cpu/sgemm/sgemm-tiles.h"

namespace {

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

} // namespace

bool zarn_sgemm_avx512(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                       const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                       enum zarn_type Atype, enum zarn_type Btype) {
    return sgemm_form<vt512, qt512>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}
