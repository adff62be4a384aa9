// AVX2/FMA/F16C form of the tiled matrix products: 4 x 3 float tiles in 16 registers (12 accumulators,
// three rows of B, one row of A at a time) and 3 x 2 tiles of byte dot products for the quantized pairs.
#define ZARN_FILE "zarn/src/zarn-cpu/vombafile/sgemm"
#include "zarn-cpu/vombafile/sgemm.h"
#include "zarn-cpu/quants-x86.h"

#include <immintrin.h>

#include <type_traits>

using namespace zarn_x86;

#include "zarn-cpu/vombafile/sgemm-tiles.h"

namespace {

struct vt256 {
    using V = __m256;
    static constexpr int KN = 8;
    static constexpr int RN_MAX = 3;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float * p) { return _mm256_loadu_ps(p); }
    static V load(const zarn_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }
    // rows are a multiple of 4 floats (8 halves) long, so a part is always the low 4 lanes
    static V load_part(const float * p, int) { return _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(p), 0); }
    static V load_part(const zarn_fp16_t * p, int) { return load(p); }
    static void store(float * p, V v) { _mm256_store_ps(p, v); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static float hsum(V v) { return hsum_f32_8(v); }
};

// One k block per register. q8_0 A: the sign of A moves onto B's bytes (exact while B's codes avoid
// -128, as the activation quantizer guarantees); q4_0 A: unsigned nibbles, B carries -8 * its sums.
struct qt256 {
    using acc = __m256;
    struct aside_q8 { __m256i q, ax; float d; };
    struct aside_q4 { __m256i q; float d; };
    struct bside { __m256i q, corr; float d; };
    static constexpr int STEP = 1, RM_MAX = 3, RN_MAX = 2;

    static acc zero() { return _mm256_setzero_ps(); }

    template <typename TA>
    static bside load_b(const block_q8_0 * b) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) b->qs);
        __m256i corr = _mm256_setzero_si256();
        if constexpr (std::is_same_v<TA, block_q4_0>) {
            corr = _mm256_sub_epi32(corr, _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(8), q), _mm256_set1_epi16(1)));
        }
        return { q, corr, h2f(b->d) };
    }
    template <typename TA>
    static bside load_b1(const block_q8_0 * b) { return load_b<TA>(b); }

    static aside_q8 load_a(const block_q8_0 * a) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) a->qs);
        return { q, _mm256_sign_epi8(q, q), h2f(a->d) };
    }
    static aside_q8 load_a1(const block_q8_0 * a) { return load_a(a); }
    static aside_q4 load_a(const block_q4_0 * a) { return { nibbles_32(a->qs), h2f(a->d) }; }
    static aside_q4 load_a1(const block_q4_0 * a) { return load_a(a); }

    static acc madd(const aside_q8 & a, const bside & b, acc c) {
        const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(a.ax, _mm256_sign_epi8(b.q, a.q)), _mm256_set1_epi16(1));
        return _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(a.d * b.d), c);
    }
    static acc madd(const aside_q4 & a, const bside & b, acc c) {
        const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(a.q, b.q), _mm256_set1_epi16(1)), b.corr);
        return _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(a.d * b.d), c);
    }
    static float hsum(acc v) { return hsum_f32_8(v); }
};

} // namespace

bool vombafile_sgemm_avx2(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                          const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                          enum zarn_type Atype, enum zarn_type Btype) {
    return sgemm_form<vt256, qt256>(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}
