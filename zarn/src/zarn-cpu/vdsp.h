#pragma once

// Packed f32 row routines the operators share: elementwise arithmetic, scalar forms and the row
// reductions. Every routine gives the plain IEEE f32 result of each element (no fused steps), so
// callers may hand rows to them wherever the element loops would give the same bits.
//
// Operand order is always out = a op b (first operand on the left), unlike vendor libraries whose
// subtraction and division take the subtrahend and divisor first.

#include <cstdint>
#include <limits>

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

inline void add(int64_t n, float * out, const float * a, const float * b) {
    blocks(n, out, [=](int64_t i) { return a[i] + b[i]; });
}
inline void sub(int64_t n, float * out, const float * a, const float * b) {
    blocks(n, out, [=](int64_t i) { return a[i] - b[i]; });
}
inline void mul(int64_t n, float * out, const float * a, const float * b) {
    blocks(n, out, [=](int64_t i) { return a[i] * b[i]; });
}
inline void div(int64_t n, float * out, const float * a, const float * b) {
    blocks(n, out, [=](int64_t i) { return a[i] / b[i]; });
}

// out = a * s
inline void smul(int64_t n, float * out, const float * a, float s) {
    blocks(n, out, [=](int64_t i) { return a[i] * s; });
}
// out = a + s
inline void sadd(int64_t n, float * out, const float * a, float s) {
    blocks(n, out, [=](int64_t i) { return a[i] + s; });
}
// out = a * s + b, two roundings
inline void smsa(int64_t n, float * out, const float * a, float s, float b) {
    blocks(n, out, [=](int64_t i) { return a[i] * s + b; });
}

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
