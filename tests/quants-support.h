/*
 * Produces reproducible float inputs, reduces result bytes to one number and lists, for each
 * quantized type, the functions that encode and decode it. quant_normal_values seeds a fresh
 * quant_rng on each call, so equal arguments give equal vectors. A loop over k_quant_formats can
 * run those values through quantize or ref, back through dequantize, and hash the bytes with
 * quant_digest. quant_log_capture is separate: it replaces the library's log callback for its own
 * lifetime and then puts the previous one back.
 */
#pragma once

// Shared pieces of the quantization tests: a portable seeded generator, a byte digest and the table of
// the quantized types with their converters.

#include "zarn.h"
#include "zarn-quants.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// splitmix64: the same sequence on every platform and compiler.
struct quant_rng {
    uint64_t state;
    explicit quant_rng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        // The state advances before it is mixed, so seed 0 works like any other; the step is odd,
        // so the state takes all 2^64 values before it repeats.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, 1) with 24 random bits, exact in single precision
    float uniform() { return (float) (next() >> 40) * (1.0f / 16777216.0f); }
    // Approximately N(0, 1): sum of 12 uniforms minus 6, only additions so every platform agrees.
    float normal() {
        // Each term is a multiple of 2^-24 and the sum stays below 12, so the double holds it
        // exactly and only the final cast rounds. Twelve draws of 0.5 give 0; the result lies in
        // [-6, 6).
        double s = 0.0;
        for (int i = 0; i < 12; ++i) {
            s += (double) (next() >> 40) * (1.0 / 16777216.0);
        }
        return (float) (s - 6.0);
    }
};

static inline std::vector<float> quant_normal_values(uint64_t seed, size_t n) {
    quant_rng rng(seed);
    std::vector<float> v(n);
    // Values are drawn in index order, so a shorter vector from the same seed is a prefix of a
    // longer one.
    for (float & x : v) {
        x = rng.normal();
    }
    return v;
}

// FNV-1a over bytes.
static inline uint64_t quant_digest(const void * data, size_t n) {
    const uint8_t * p = (const uint8_t *) data;
    // With n = 0 this starting value is the result and data is never read.
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) {
        // The xor comes before the multiplication; swapping the two gives a different hash and
        // changes every digest.
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

typedef size_t (*quant_rows_fn)(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

// The table rows below fill these fields by position, so a field that is added or moved must be
// matched in each row.
struct quant_format {
    enum zarn_type    type;
    quant_rows_fn     quantize;
    zarn_from_float_t ref;
    zarn_to_float_t   dequantize;
    bool              uses_imatrix; // the weighted search reads the importance values
};

// Every type with a quantizer, in type-id order.
static const quant_format k_quant_formats[] = {
    { ZARN_TYPE_Q4_0,   zarn_quantize_q4_0,   zarn_quantize_row_q4_0_ref,   zarn_dequantize_row_q4_0,   true  },
    { ZARN_TYPE_Q4_1,   zarn_quantize_q4_1,   zarn_quantize_row_q4_1_ref,   zarn_dequantize_row_q4_1,   true  },
    { ZARN_TYPE_Q5_0,   zarn_quantize_q5_0,   zarn_quantize_row_q5_0_ref,   zarn_dequantize_row_q5_0,   true  },
    { ZARN_TYPE_Q5_1,   zarn_quantize_q5_1,   zarn_quantize_row_q5_1_ref,   zarn_dequantize_row_q5_1,   true  },
    { ZARN_TYPE_Q8_0,   zarn_quantize_q8_0,   zarn_quantize_row_q8_0_ref,   zarn_dequantize_row_q8_0,   false },
    { ZARN_TYPE_Q2_K,   zarn_quantize_q2_K,   zarn_quantize_row_q2_K_ref,   zarn_dequantize_row_q2_K,   true  },
    { ZARN_TYPE_Q3_K,   zarn_quantize_q3_K,   zarn_quantize_row_q3_K_ref,   zarn_dequantize_row_q3_K,   true  },
    { ZARN_TYPE_Q4_K,   zarn_quantize_q4_K,   zarn_quantize_row_q4_K_ref,   zarn_dequantize_row_q4_K,   true  },
    { ZARN_TYPE_Q5_K,   zarn_quantize_q5_K,   zarn_quantize_row_q5_K_ref,   zarn_dequantize_row_q5_K,   true  },
    { ZARN_TYPE_Q6_K,   zarn_quantize_q6_K,   zarn_quantize_row_q6_K_ref,   zarn_dequantize_row_q6_K,   true  },
    { ZARN_TYPE_IQ4_NL, zarn_quantize_iq4_nl, zarn_quantize_row_iq4_nl_ref, zarn_dequantize_row_iq4_nl, true  },
    { ZARN_TYPE_IQ4_XS, zarn_quantize_iq4_xs, zarn_quantize_row_iq4_xs_ref, zarn_dequantize_row_iq4_xs, true  },
    { ZARN_TYPE_TQ1_0,  zarn_quantize_tq1_0,  zarn_quantize_row_tq1_0_ref,  zarn_dequantize_row_tq1_0,  false },
    { ZARN_TYPE_TQ2_0,  zarn_quantize_tq2_0,  zarn_quantize_row_tq2_0_ref,  zarn_dequantize_row_tq2_0,  false },
    { ZARN_TYPE_MXFP4,  zarn_quantize_mxfp4,  zarn_quantize_row_mxfp4_ref,  zarn_dequantize_row_mxfp4,  false },
    { ZARN_TYPE_NVFP4,  zarn_quantize_nvfp4,  zarn_quantize_row_nvfp4_ref,  zarn_dequantize_row_nvfp4,  false },
    { ZARN_TYPE_Q1_0,   zarn_quantize_q1_0,   zarn_quantize_row_q1_0_ref,   zarn_dequantize_row_q1_0,   false },
    { ZARN_TYPE_Q2_0,   zarn_quantize_q2_0,   zarn_quantize_row_q2_0_ref,   zarn_dequantize_row_q2_0,   false },
};

// Collects the lines logged while it lives.
struct quant_log_capture {
    // One entry per callback call, whether or not the text ends in a newline; all() joins the
    // entries without adding a separator.
    std::vector<std::string> lines;
    zarn_log_callback prev_cb = nullptr;
    void *            prev_ud = nullptr;
    quant_log_capture() {
        // The old callback and its user data must be read before zarn_log_set replaces them, as
        // the destructor needs both.
        zarn_log_get(&prev_cb, &prev_ud);
        // The object's own address is registered as user data, so it has to stay in place until
        // the destructor runs.
        zarn_log_set(
            [](enum zarn_log_level, const char * text, void * ud) {
                static_cast<quant_log_capture *>(ud)->lines.emplace_back(text);
            },
            this);
    }
    // Nested captures must end in reverse order of creation, as local variables do; otherwise an
    // ended capture would be registered again.
    ~quant_log_capture() { zarn_log_set(prev_cb, prev_ud); }
    std::string all() const {
        std::string s;
        for (const std::string & l : lines) {
            s += l;
        }
        return s;
    }
};
