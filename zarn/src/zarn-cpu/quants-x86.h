#pragma once

// Small x86 vector helpers shared by the wide kernel files. Internal linkage on purpose: each file
// compiles them with its own instruction-set flags, and no copy may leak into another file.

#include <immintrin.h>

#include <stddef.h>
#include <stdint.h>

namespace zarn_x86 {

// Single-row products read each weight byte once, with enough work per cache line that the hardware
// prefetcher keeps too close ahead: ask for the `bytes` bytes 4 KiB on (2 KiB fell short of the latency
// of a loaded memory system). Only a hint; it never faults, also past the end of the weights.
template <size_t bytes>
static inline void prefetch_ahead(const void * p) {
    for (size_t k = 0; k < bytes; k += 64) {
        _mm_prefetch((const char *) p + 4096 + k, _MM_HINT_T0);
    }
}

// As prefetch_ahead, 1 KiB on: eight streams have lines enough in flight of their own, and a line
// asked for far ahead waits in the first level's fill buffers in front of the loads of this step.
template <size_t bytes>
static inline void prefetch_near(const void * p) {
    for (size_t k = 0; k < bytes; k += 64) {
        _mm_prefetch((const char *) p + 1024 + k, _MM_HINT_T0);
    }
}

static inline float h2f(uint16_t h) {
    return _cvtsh_ss(h); // exact widening
}

static inline float hsum_f32_8(__m256 x) {
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

static inline int hsum_i32_4(__m128i a) {
    const __m128i hi64 = _mm_unpackhi_epi64(a, a);
    const __m128i s64  = _mm_add_epi32(hi64, a);
    const __m128i hi32 = _mm_shuffle_epi32(s64, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_cvtsi128_si32(_mm_add_epi32(s64, hi32));
}

static inline int hsum_i32_8(__m256i a) {
    return hsum_i32_4(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

// 16 code bytes to 32 bytes 0..15: low nibbles (values 0..15), then high nibbles (values 16..31).
static inline __m256i nibbles_32(const uint8_t * qs) {
    const __m128i b = _mm_loadu_si128((const __m128i *) qs);
    const __m256i v = _mm256_set_m128i(_mm_srli_epi16(b, 4), b);
    return _mm256_and_si256(v, _mm256_set1_epi8(15));
}

// Byte j is 0xFF when bit j of w is set, else 0.
static inline __m256i bits_to_bytes(uint32_t w) {
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int) w), shuf);
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    return _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
}

// Signed bytes times signed bytes, four neighbours summed into each of 8 i32 lanes. Exact while the
// second operand avoids -128 (activation codes are -127..127).
static inline __m256i mul_sum_i8(__m256i x, __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sy), _mm256_set1_epi16(1));
}

// Unsigned bytes (at most 127) times signed bytes into 8 i32 lanes.
static inline __m256i mul_sum_u8_i8(__m256i ux, __m256i y) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(ux, y), _mm256_set1_epi16(1));
}

// The 6-bit scales and minimums of q4_K / q5_K, four at a time from the three scale words.
static inline void k4_scales(const uint8_t * S, uint8_t * sc, uint8_t * mn) {
    uint32_t w0, w1, w2;
    __builtin_memcpy(&w0, S, 4);
    __builtin_memcpy(&w1, S + 4, 4);
    __builtin_memcpy(&w2, S + 8, 4);
    const uint32_t b03 = w0 & 0x3F3F3F3Fu;
    const uint32_t b47 = (w2 & 0x0F0F0F0Fu) | ((w0 >> 2) & 0x30303030u);
    const uint32_t m03 = w1 & 0x3F3F3F3Fu;
    const uint32_t m47 = ((w2 >> 4) & 0x0F0F0F0Fu) | ((w1 >> 2) & 0x30303030u);
    __builtin_memcpy(sc, &b03, 4);
    __builtin_memcpy(sc + 4, &b47, 4);
    __builtin_memcpy(mn, &m03, 4);
    __builtin_memcpy(mn + 4, &m47, 4);
}

} // namespace zarn_x86
