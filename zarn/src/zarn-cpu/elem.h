#pragma once

// Element access of the plain float types for the operator templates: widening is exact, narrowing
// rounds to nearest even (f16 NaN to 0x7E00 with its sign, bf16 NaN keeps its high half with 0x40 set).

#include "traits.h"

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace zarn::cpu {

template <typename T> inline float to_f32(T x);
template <> inline float to_f32<float>(float x) { return x; }
template <> inline float to_f32<zarn_fp16_t>(zarn_fp16_t x) { return zarn_cpu_fp16_to_fp32_lookup(x); }
template <> inline float to_f32<zarn_bf16_t>(zarn_bf16_t x) { return zarn_bf16_to_fp32(x); }

template <typename T> inline T from_f32(float x);
template <> inline float       from_f32<float>(float x) { return x; }
template <> inline zarn_fp16_t from_f32<zarn_fp16_t>(float x) { return zarn_fp32_to_fp16(x); }
template <> inline zarn_bf16_t from_f32<zarn_bf16_t>(float x) { return zarn_fp32_to_bf16(x); }

#if defined(__AVX2__)
// The columns of eight rows of eight floats in registers: col[l] holds value l of each row, by pairs of
// rows interleaved, then pairs of pairs, then the 128-bit halves.
inline void transpose8x8(const __m256 * r, __m256 * col) {
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i]     = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i]     = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; i++) {
        col[i]     = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        col[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}
#endif

// dst[c * ldd + r] = src[r * lds + c] for one 16 x 16 block, in registers: four rounds each interleaving
// row j with row j + 8 (a round moves a bit of the column into the row index). Where vectors are 256 bits
// wide the sixteen-lane shuffles would each become one move per value, so there the block goes as four
// 8 x 8 transposes of whole registers.
inline void transpose16(float * dst, int64_t ldd, const float * src, int64_t lds) {
#if defined(__AVX2__) && !defined(__AVX512F__)
    for (int bi = 0; bi < 16; bi += 8) {
        for (int bj = 0; bj < 16; bj += 8) {
            const float * s = src + bi * lds + bj;
            __m256 r[8], col[8];
            for (int i = 0; i < 8; i++) {
                r[i] = _mm256_loadu_ps(s + i * lds);
            }
            transpose8x8(r, col);
            float * d = dst + bj * ldd + bi;
            for (int i = 0; i < 8; i++) {
                _mm256_storeu_ps(d + i * ldd, col[i]);
            }
        }
    }
#else
    typedef float v16 __attribute__((vector_size(64)));
    v16 v[16], w[16];
    for (int i = 0; i < 16; i++) {
        memcpy(&v[i], src + i * lds, sizeof(v16));
    }
    for (int round = 0; round < 4; round++) {
        for (int j = 0; j < 8; j++) {
            w[2 * j]     = __builtin_shufflevector(v[j], v[j + 8], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            w[2 * j + 1] = __builtin_shufflevector(v[j], v[j + 8], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        }
        for (int i = 0; i < 16; i++) {
            v[i] = w[i];
        }
    }
    for (int i = 0; i < 16; i++) {
        memcpy(dst + i * ldd, &v[i], sizeof(v16));
    }
#endif
}

// Worker ith's rows [ir0, ir1) of nr by the standard split (blocks of nr / nth rounded up).
struct row_range {
    int64_t ir0;
    int64_t ir1;
};
inline row_range split_rows(int64_t nr, int ith, int nth) {
    const int64_t dr  = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    return { ir0, ir1 < ir0 ? ir0 : ir1 };
}

template <typename T = char> inline T * at(void * data, int64_t off) {
    return (T *) ((char *) data + off);
}
template <typename T = char> inline const T * at(const void * data, int64_t off) {
    return (const T *) ((const char *) data + off);
}

} // namespace zarn::cpu
