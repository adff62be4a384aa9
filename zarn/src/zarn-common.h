#pragma once

// Block records of the quantized element types, exactly as they are stored in model files, with the
// small conversions that every reader of those bytes needs (half-precision scales, FP4 and E8M0/UE4M3
// scale bytes, the non-linear level tables). Internal to the tensor library and its backends.
//
// Every record is a packed little-endian byte layout; the static_asserts below pin the sizes and the
// field offsets, so a compiler that padded a record would fail the build rather than misread files.

#include "zarn.h"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>

#define ZARN_FP16_TO_FP32(x) zarn_fp16_to_fp32(x)
#define ZARN_FP32_TO_FP16(x) zarn_fp32_to_fp16(x)

// ---------------------------------------------------------------------------------------------
// Legacy 32-value blocks

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32

struct block_q4_0 {
    zarn_fp16_t d;             // block factor
    uint8_t     qs[QK4_0 / 2]; // codes 0..15: value j in the low nibble of qs[j], value j+16 in the high one
};
static_assert(sizeof(block_q4_0) == 18, "wrong q4_0 block size");

struct block_q4_1 {
    zarn_fp16_t d;             // block factor
    zarn_fp16_t m;             // block offset
    uint8_t     qs[QK4_1 / 2];
};
static_assert(sizeof(block_q4_1) == 20, "wrong q4_1 block size");

struct block_q5_0 {
    zarn_fp16_t d;
    uint8_t     qh[4];         // 32-bit little-endian word: bit j is bit 4 of the code of value j
    uint8_t     qs[QK5_0 / 2];
};
static_assert(sizeof(block_q5_0) == 22, "wrong q5_0 block size");

struct block_q5_1 {
    zarn_fp16_t d;
    zarn_fp16_t m;
    uint8_t     qh[4];
    uint8_t     qs[QK5_1 / 2];
};
static_assert(sizeof(block_q5_1) == 24, "wrong q5_1 block size");

struct block_q8_0 {
    zarn_fp16_t d;
    int8_t      qs[QK8_0];
};
static_assert(sizeof(block_q8_0) == 34, "wrong q8_0 block size");

struct block_q8_1 {
    zarn_fp16_t d;
    zarn_fp16_t s;             // d times the sum of the 32 codes
    int8_t      qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == 36, "wrong q8_1 block size");

// ---------------------------------------------------------------------------------------------
// Plain low-bit blocks

#define QK1_0 128
#define QK2_0 64

struct block_q1_0 {
    zarn_fp16_t d;
    uint8_t     qs[QK1_0 / 8]; // sign bits: value j is bit j%8 of qs[j/8], set = +d
};
static_assert(sizeof(block_q1_0) == 18, "wrong q1_0 block size");

struct block_q2_0 {
    zarn_fp16_t d;
    uint8_t     qs[QK2_0 / 4]; // value j in bits 2*(j%4), 2*(j%4)+1 of qs[j/4]; decodes to d*(q-1)
};
static_assert(sizeof(block_q2_0) == 18, "wrong q2_0 block size");

// ---------------------------------------------------------------------------------------------
// FP4 blocks

#define QK_MXFP4     32
#define QK_NVFP4     64
#define QK_NVFP4_SUB 16

struct block_mxfp4 {
    uint8_t e;                 // E8M0 scale: 2^(e-127)
    uint8_t qs[QK_MXFP4 / 2];  // value j (0..15) low nibble of qs[j], value j+16 high nibble
};
static_assert(sizeof(block_mxfp4) == 17, "wrong mxfp4 block size");

struct block_nvfp4 {
    uint8_t d[QK_NVFP4 / QK_NVFP4_SUB]; // UE4M3 scale of each 16-value sub-block
    uint8_t qs[QK_NVFP4 / 2];           // sub-block g: qs[8g+i] low = value 16g+i, high = value 16g+8+i
};
static_assert(sizeof(block_nvfp4) == 36, "wrong nvfp4 block size");

// ---------------------------------------------------------------------------------------------
// 256-value super-blocks

#define QK_K 256
#define K_SCALE_SIZE 12

struct block_tq1_0 {
    uint8_t     qs[(QK_K - 4 * QK_K / 64) / 5]; // 48 bytes of five base-3 digits
    uint8_t     qh[QK_K / 64];                  // 4 bytes of four base-3 digits
    zarn_fp16_t d;
};
static_assert(sizeof(block_tq1_0) == 54, "wrong tq1_0 block size");

struct block_tq2_0 {
    uint8_t     qs[QK_K / 4];  // 2-bit digits
    zarn_fp16_t d;
};
static_assert(sizeof(block_tq2_0) == 66, "wrong tq2_0 block size");

struct block_q2_K {
    uint8_t     scales[QK_K / 16]; // low nibble scale code, high nibble minimum code
    uint8_t     qs[QK_K / 4];
    zarn_fp16_t d;
    zarn_fp16_t dmin;
};
static_assert(sizeof(block_q2_K) == 84, "wrong q2_K block size");

struct block_q3_K {
    uint8_t     hmask[QK_K / 8];   // high bit of each code
    uint8_t     qs[QK_K / 4];      // low two bits of each code
    uint8_t     scales[12];        // sixteen 6-bit scale codes
    zarn_fp16_t d;
};
static_assert(sizeof(block_q3_K) == 110, "wrong q3_K block size");

struct block_q4_K {
    zarn_fp16_t d;
    zarn_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE]; // eight 6-bit scales and eight 6-bit minimums
    uint8_t     qs[QK_K / 2];
};
static_assert(sizeof(block_q4_K) == 144, "wrong q4_K block size");

struct block_q5_K {
    zarn_fp16_t d;
    zarn_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE];
    uint8_t     qh[QK_K / 8];      // fifth bit: bit j of qh[l] belongs to value 32j+l
    uint8_t     qs[QK_K / 2];
};
static_assert(sizeof(block_q5_K) == 176, "wrong q5_K block size");

struct block_q6_K {
    uint8_t     ql[QK_K / 2];      // lower four bits
    uint8_t     qh[QK_K / 4];      // upper two bits
    int8_t      scales[QK_K / 16]; // signed sub-block scales
    zarn_fp16_t d;
};
static_assert(sizeof(block_q6_K) == 210, "wrong q6_K block size");

struct block_q8_K {
    float   d;                     // single precision, may be negative
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];      // sums of the codes in groups of 16
};
static_assert(sizeof(block_q8_K) == 292, "wrong q8_K block size");

// ---------------------------------------------------------------------------------------------
// Non-linear 4-bit blocks

#define QK4_NL 32

struct block_iq4_nl {
    zarn_fp16_t d;
    uint8_t     qs[QK4_NL / 2];    // level indices: value j low nibble of qs[j], value j+16 high nibble
};
static_assert(sizeof(block_iq4_nl) == 18, "wrong iq4_nl block size");

struct block_iq4_xs {
    zarn_fp16_t d;
    uint16_t    scales_h;          // bits 4..5 of the 6-bit scale code of sub-block ib at bits 2ib, 2ib+1
    uint8_t     scales_l[QK_K / 64]; // bits 0..3: low nibble sub-block 2t, high nibble sub-block 2t+1
    uint8_t     qs[QK_K / 2];
};
static_assert(sizeof(block_iq4_xs) == 136, "wrong iq4_xs block size");

// Field offsets that the file format and the row validator rely on.
static_assert(offsetof(block_q2_K, d) == 80 && offsetof(block_q2_K, dmin) == 82, "q2_K layout");
static_assert(offsetof(block_q3_K, d) == 108, "q3_K layout");
static_assert(offsetof(block_q5_K, qh) == 16 && offsetof(block_q5_K, qs) == 48, "q5_K layout");
static_assert(offsetof(block_q6_K, scales) == 192 && offsetof(block_q6_K, d) == 208, "q6_K layout");
static_assert(offsetof(block_q8_K, bsums) == 260, "q8_K layout");
static_assert(offsetof(block_tq1_0, d) == 52, "tq1_0 layout");
static_assert(offsetof(block_tq2_0, d) == 64, "tq2_0 layout");
static_assert(offsetof(block_iq4_xs, qs) == 8, "iq4_xs layout");

// ---------------------------------------------------------------------------------------------
// Level and sign tables

// E2M1 levels doubled to integers; code bit 3 is the sign. The scale converters return half scales.
static constexpr int8_t kvalues_fp4[16] = {
    0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12,
};
#define kvalues_mxfp4 kvalues_fp4

// Levels of IQ4_NL and IQ4_XS: ascending, no zero, not symmetric.
static constexpr int8_t kvalues_iq4nl[16] = {
    -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113,
};

// Entry i is i with bit 7 added when i has an odd number of set bits (even parity for every entry).
struct zarn_ksigns_table {
    uint8_t v[128];
    constexpr zarn_ksigns_table() : v() {
        for (int i = 0; i < 128; ++i) {
            int bits = 0;
            for (int b = 0; b < 7; ++b) {
                bits += (i >> b) & 1;
            }
            v[i] = (uint8_t) (i | ((bits & 1) << 7));
        }
    }
};
static constexpr zarn_ksigns_table zarn_ksigns_iq2xs_table{};
#define ksigns_iq2xs (zarn_ksigns_iq2xs_table.v)

static constexpr uint8_t kmask_iq2xs[8] = { 1, 2, 4, 8, 16, 32, 64, 128 };

// ---------------------------------------------------------------------------------------------
// Small helpers

static inline float zarn_bits_to_fp32(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

static inline uint32_t zarn_fp32_to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// 2^(e-128), half of the E8M0 scale (the FP4 levels are doubled). 255 is not special here.
static inline float zarn_e8m0_to_fp32_half(uint8_t e) {
    const uint32_t bits = e < 2 ? (0x00200000u << e) : ((uint32_t) (e - 1) << 23);
    return zarn_bits_to_fp32(bits);
}

// Half of an unsigned E4M3 scale; 0x00 and 0x7F are zero, bit 7 is ignored.
static inline float zarn_ue4m3_to_fp32_half(uint8_t b) {
    if (b == 0x00 || b == 0x7F) {
        return 0.0f;
    }
    const int E = (b >> 3) & 15;
    const int M = b & 7;
    float v;
    if (E == 0) {
        v = (float) M * zarn_bits_to_fp32(0x3B000000u);               // M * 2^-9
    } else {
        v = (1.0f + (float) M / 8.0f) * zarn_bits_to_fp32((uint32_t) (E - 7 + 127) << 23);
    }
    return v * 0.5f;
}

// Nearest unsigned E4M3 byte (mantissa rounded half up), saturating at 448; never 0x7F.
static inline uint8_t zarn_fp32_to_ue4m3(float s) {
    if (!(s > 0.0f)) {
        return 0;
    }
    if (s > 448.0f) {
        s = 448.0f;
    }
    const uint32_t w = zarn_fp32_to_bits(s);
    int E = (int) ((w >> 23) & 255) - 120;
    if (E <= 0) {
        // subnormal result: the limit 7 applies even where 0x08 would be nearer
        int m = (int) std::fma(s, 512.0f, 0.5f);
        if (m > 7) {
            m = 7;
        }
        return m < 1 ? 0 : (uint8_t) m;
    }
    int M = (int) (((w >> 20) & 7) + ((w >> 19) & 1));
    if (M == 8) {
        M = 0;
        E += 1;
    }
    return (uint8_t) ((E << 3) | M);
}

// 32-bit little-endian word from four bytes (Q5 fifth bits and similar packed fields).
static inline uint32_t zarn_load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void zarn_store_u32(uint8_t * p, uint32_t v) {
    memcpy(p, &v, sizeof(v));
}
