#pragma once

// Element access of the plain float types for the operator templates: widening is exact, narrowing
// rounds to nearest even (f16 NaN to 0x7E00 with its sign, bf16 NaN keeps its high half with 0x40 set).

#include "traits.h"

#include <cstdint>
#include <cstring>

namespace zarn::cpu {

template <typename T> inline float to_f32(T x);
template <> inline float to_f32<float>(float x) { return x; }
template <> inline float to_f32<zarn_fp16_t>(zarn_fp16_t x) { return zarn_cpu_fp16_to_fp32_lookup(x); }
template <> inline float to_f32<zarn_bf16_t>(zarn_bf16_t x) { return zarn_bf16_to_fp32(x); }

template <typename T> inline T from_f32(float x);
template <> inline float       from_f32<float>(float x) { return x; }
template <> inline zarn_fp16_t from_f32<zarn_fp16_t>(float x) { return zarn_fp32_to_fp16(x); }
template <> inline zarn_bf16_t from_f32<zarn_bf16_t>(float x) { return zarn_fp32_to_bf16(x); }

// dst[c * ldd + r] = src[r * lds + c] for one 16 x 16 block, in registers, as four 8 x 8 blocks of
// 8-lane vectors: each by the three rounds of pairs, quads and halves (every shuffle one in-lane
// unpack or shuffle, or one swap of 128-bit halves, where the processor has 256-bit vectors; 16-lane
// shuffles of a whole row went through memory value by value there).
inline void transpose16(float * dst, int64_t ldd, const float * src, int64_t lds) {
    typedef float v8 __attribute__((vector_size(32)));
    for (int bi = 0; bi < 16; bi += 8) {
        for (int bj = 0; bj < 16; bj += 8) {
            v8 r[8], t[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++) {
                memcpy(&r[i], src + (bi + i) * lds + bj, sizeof(v8));
            }
#pragma GCC unroll 8
            for (int i = 0; i < 8; i += 2) {
                t[i]     = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
                t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
            }
#pragma GCC unroll 8
            for (int i = 0; i < 8; i += 4) {
                r[i]     = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
                r[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
                r[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
                r[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
            }
#pragma GCC unroll 8
            for (int i = 0; i < 4; i++) {
                t[i]     = __builtin_shufflevector(r[i], r[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
                t[i + 4] = __builtin_shufflevector(r[i], r[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
            }
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++) {
                memcpy(dst + (bj + i) * ldd + bi, &t[i], sizeof(v8));
            }
        }
    }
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
