#pragma once

// Packed f32 row routines the operators share: elementwise arithmetic, scalar forms and the row
// reductions. Every routine gives the plain IEEE f32 result of each element (no fused steps), so
// callers may hand rows to them wherever the element loops would give the same bits.
//
// Operand order is always out = a op b (first operand on the left), unlike vendor libraries whose
// subtraction and division take the subtrahend and divisor first.

#include <cstdint>
#include <limits>

#if defined(__AVX512F__) || defined(__AVX__)
#include <immintrin.h>
#endif

namespace zarn::vdsp {

// Elements in blocks of 16 through a local block, then the rest one by one: out may be a or b, and a
// block's loads and stores the compiler can then put in vector registers without checking for
// overlap (the plain loop stays scalar at -O2). Each element's result is the same either way.
template <typename F>
inline void blocks(int64_t n, float * out, const F & f) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        float t[16];
        for (int l = 0; l < 16; l++) t[l] = f(i + l);
        for (int l = 0; l < 16; l++) out[i + l] = t[l];
    }
    for (; i < n; i++) out[i] = f(i);
}

// Two rows element by element in whole vectors of the build's widest kind, then the rest by blocks:
// GCC keeps the local block of blocks() on the stack for these, a store and a load more per vector
// on rows that already stream from memory. Each element is the one IEEE operation either way.
template <typename V, typename F>
inline void binary_blocks(int64_t n, float * out, const float * a, const float * b, const V & vop, const F & f) {
    int64_t i = 0;
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(out + i, vop(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    }
#elif defined(__AVX__)
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, vop(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
#else
    (void) vop;
#endif
    const float * ai = a + i, * bi = b + i;
    blocks(n - i, out + i, [=](int64_t j) { return f(ai[j], bi[j]); });
}

#if defined(__AVX512F__)
#define ZARN_VDSP_VOP(name) [](__m512 x, __m512 y) { return _mm512_##name##_ps(x, y); }
#elif defined(__AVX__)
#define ZARN_VDSP_VOP(name) [](__m256 x, __m256 y) { return _mm256_##name##_ps(x, y); }
#else
#define ZARN_VDSP_VOP(name) 0
#endif

inline void add(int64_t n, float * out, const float * a, const float * b) {
    binary_blocks(n, out, a, b, ZARN_VDSP_VOP(add), [](float x, float y) { return x + y; });
}
inline void sub(int64_t n, float * out, const float * a, const float * b) {
    binary_blocks(n, out, a, b, ZARN_VDSP_VOP(sub), [](float x, float y) { return x - y; });
}
inline void mul(int64_t n, float * out, const float * a, const float * b) {
    binary_blocks(n, out, a, b, ZARN_VDSP_VOP(mul), [](float x, float y) { return x * y; });
}
inline void div(int64_t n, float * out, const float * a, const float * b) {
    binary_blocks(n, out, a, b, ZARN_VDSP_VOP(div), [](float x, float y) { return x / y; });
}

// A row with one or two scalars element by element, vectors first as binary_blocks.
template <typename V, typename F>
inline void scalar_blocks(int64_t n, float * out, const float * a, float s, float c, const V & vop, const F & f) {
    int64_t i = 0;
#if defined(__AVX512F__)
    const __m512 vs = _mm512_set1_ps(s), vc = _mm512_set1_ps(c);
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(out + i, vop(_mm512_loadu_ps(a + i), vs, vc));
    }
#elif defined(__AVX__)
    const __m256 vs = _mm256_set1_ps(s), vc = _mm256_set1_ps(c);
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, vop(_mm256_loadu_ps(a + i), vs, vc));
    }
#else
    (void) vop;
#endif
    const float * ai = a + i;
    blocks(n - i, out + i, [=](int64_t j) { return f(ai[j]); });
}

#if defined(__AVX512F__)
#define ZARN_VDSP_SOP(expr) [](__m512 x, __m512 s, __m512 c) { (void) c; return expr; }
#define ZARN_VDSP_MUL(x, y) _mm512_mul_ps(x, y)
#define ZARN_VDSP_ADD(x, y) _mm512_add_ps(x, y)
#elif defined(__AVX__)
#define ZARN_VDSP_SOP(expr) [](__m256 x, __m256 s, __m256 c) { (void) c; return expr; }
#define ZARN_VDSP_MUL(x, y) _mm256_mul_ps(x, y)
#define ZARN_VDSP_ADD(x, y) _mm256_add_ps(x, y)
#else
#define ZARN_VDSP_SOP(expr) 0
#endif

// out = a * s
inline void smul(int64_t n, float * out, const float * a, float s) {
    scalar_blocks(n, out, a, s, 0.0f, ZARN_VDSP_SOP(ZARN_VDSP_MUL(x, s)), [=](float x) { return x * s; });
}
// out = a + s
inline void sadd(int64_t n, float * out, const float * a, float s) {
    scalar_blocks(n, out, a, s, 0.0f, ZARN_VDSP_SOP(ZARN_VDSP_ADD(x, s)), [=](float x) { return x + s; });
}
// out = a * s + b, two roundings
inline void smsa(int64_t n, float * out, const float * a, float s, float b) {
    scalar_blocks(n, out, a, s, b, ZARN_VDSP_SOP(ZARN_VDSP_ADD(ZARN_VDSP_MUL(x, s), c)), [=](float x) { return x * s + b; });
}

#undef ZARN_VDSP_VOP
#undef ZARN_VDSP_SOP
#undef ZARN_VDSP_MUL
#undef ZARN_VDSP_ADD

// Sum in 16 interleaved f32 partials (lane i mod 16), combined pairwise: the order is fixed, so every
// build gives the same bits, and the lanes map onto vector registers.
inline float sve(int64_t n, const float * a) {
    float acc[16] = {};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; l++) acc[l] += a[i + l];
    }
    for (int l = 0; i < n; i++, l++) acc[l] += a[i];
    for (int w = 8; w > 0; w /= 2) {
        for (int l = 0; l < w; l++) acc[l] += acc[l + w];
    }
    return acc[0];
}

// Mean of the squares, with the summation order of sve.
inline float measqv(int64_t n, const float * a) {
    float acc[16] = {};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int l = 0; l < 16; l++) acc[l] += a[i + l] * a[i + l];
    }
    for (int l = 0; i < n; i++, l++) acc[l] += a[i] * a[i];
    for (int w = 8; w > 0; w /= 2) {
        for (int l = 0; l < w; l++) acc[l] += acc[l + w];
    }
    return acc[0] / (float) n;
}

// Largest element, starting from -infinity; NaN elements are passed over.
inline float maxv(int64_t n, const float * a) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; i++) m = a[i] > m ? a[i] : m;
    return m;
}

} // namespace zarn::vdsp
