// CPU activation quantizers and dot-product kernels: every wide form against the portable form, the
// portable form against an f64 dot product of the dequantized rows, and the edge blocks that matter.

#include "zarn-common.h"
#include "zarn-cpu.h"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/traits.h"
#include "zarn-cpu/vec.h"
#include "zarn-quants.h"
#include "fixtures/cpu-forms.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Forms

using form = cpu_form;

// Every wide form comes back with its name, a runs flag and a why_not text. Whoever walks this
// list must check runs before calling the form's function, because the list also names forms that
// cannot run on this processor.
std::vector<form> wide_forms() { return cpu_wide_forms(); }

// One row per weight type. The partner is the activation format the type's kernels read, and
// entry, generic, avx2 and avx512 compute the same dot product, so any two of them can be compared
// on the same bytes.
struct kernel {
    zarn_type      type;
    const char *   name;
    zarn_type      partner;
    int            qk;      // values per weight block
    size_t         wsize;   // bytes per weight block
    zarn_to_float_t dequant;
    // entry is the plainly named function and generic the portable one; both are called
    // unconditionally. The wide pointers are called after the matching form reports that it runs.
    zarn_vec_dot_t entry, generic, avx2, avx512;
};

#define FORM_AVX2(f)   CPU_FORM_AVX2(f)
#define FORM_AVX512(f) CPU_FORM_AVX512(f)
// The lower-case weight name w and partner name a are pasted into the block struct and all four
// function names, so one table line cannot pair a kernel with another type's block size. The
// pasting is done before FORM_AVX2 and FORM_AVX512 are expanded, so these receive the finished
// function name.
#define KERNEL(T, w, a, QK, deq)                                                              \
    kernel { ZARN_TYPE_##T, #w, ZARN_TYPE_##a, QK, sizeof(block_##w), deq,                    \
             zarn_vec_dot_##w##_##a, zarn_vec_dot_##w##_##a##_generic,                        \
             FORM_AVX2(zarn_vec_dot_##w##_##a), FORM_AVX512(zarn_vec_dot_##w##_##a) }

// KERNEL pastes its lower-case partner into ZARN_TYPE_##a, which gives ZARN_TYPE_q8_0 and the
// like. These aliases map that spelling to the enum names while the function names keep the
// lower-case one.
#define ZARN_TYPE_q8_0 ZARN_TYPE_Q8_0
#define ZARN_TYPE_q8_1 ZARN_TYPE_Q8_1
#define ZARN_TYPE_q8_K ZARN_TYPE_Q8_K

// The block size must be a multiple of the partner's (32 for q8_0 and q8_1, 256 for q8_K), because
// the helpers get the partner block count by plain division. One q1_0 block of 128 values, for
// example, meets 128 / 32 = 4 q8_0 blocks.
const kernel k_kernels[] = {
    KERNEL(Q4_0,   q4_0,   q8_0, 32,  zarn_dequantize_row_q4_0),
    KERNEL(Q4_1,   q4_1,   q8_1, 32,  zarn_dequantize_row_q4_1),
    KERNEL(Q5_0,   q5_0,   q8_0, 32,  zarn_dequantize_row_q5_0),
    KERNEL(Q5_1,   q5_1,   q8_1, 32,  zarn_dequantize_row_q5_1),
    KERNEL(Q8_0,   q8_0,   q8_0, 32,  zarn_dequantize_row_q8_0),
    KERNEL(Q2_K,   q2_K,   q8_K, 256, zarn_dequantize_row_q2_K),
    KERNEL(Q3_K,   q3_K,   q8_K, 256, zarn_dequantize_row_q3_K),
    KERNEL(Q4_K,   q4_K,   q8_K, 256, zarn_dequantize_row_q4_K),
    KERNEL(Q5_K,   q5_K,   q8_K, 256, zarn_dequantize_row_q5_K),
    KERNEL(Q6_K,   q6_K,   q8_K, 256, zarn_dequantize_row_q6_K),
    KERNEL(IQ4_NL, iq4_nl, q8_0, 32,  zarn_dequantize_row_iq4_nl),
    KERNEL(IQ4_XS, iq4_xs, q8_K, 256, zarn_dequantize_row_iq4_xs),
    KERNEL(MXFP4,  mxfp4,  q8_0, 32,  zarn_dequantize_row_mxfp4),
    KERNEL(NVFP4,  nvfp4,  q8_0, 64,  zarn_dequantize_row_nvfp4),
    KERNEL(Q1_0,   q1_0,   q8_0, 128, zarn_dequantize_row_q1_0),
    KERNEL(Q2_0,   q2_0,   q8_0, 64,  zarn_dequantize_row_q2_0),
    KERNEL(TQ1_0,  tq1_0,  q8_K, 256, zarn_dequantize_row_tq1_0),
    KERNEL(TQ2_0,  tq2_0,  q8_K, 256, zarn_dequantize_row_tq2_0),
};

// Linear search by type. Every type used in the case tables below needs a row in k_kernels.
const kernel & kernel_of(zarn_type t) {
    for (const kernel & k : k_kernels) {
        if (k.type == t) {
            return k;
        }
    }
    // A reference has to be returned, so a type without a row ends the whole test program instead
    // of failing one case.
    abort();
}

// Any name other than the two wide ones selects generic. A new wide form needs a branch here, or
// it would be compared with generic under its own name.
zarn_vec_dot_t form_of(const kernel & k, const std::string & f) {
    return f == "avx2" ? k.avx2 : f == "avx512" ? k.avx512 : k.generic;
}

// ---------------------------------------------------------------------------------------------
// Rows

size_t partner_size(zarn_type t) {
    // Whatever is not q8_0 or q8_1 counts as q8_K here and in quantize_partner; the kernel table
    // uses just these three partners.
    return t == ZARN_TYPE_Q8_0 ? sizeof(block_q8_0) : t == ZARN_TYPE_Q8_1 ? sizeof(block_q8_1) : sizeof(block_q8_K);
}
int partner_qk(zarn_type t) {
    // q8_0 and q8_1 share the 32-value block; q8_K blocks span QK_K values.
    return t == ZARN_TYPE_Q8_K ? QK_K : 32;
}

// This calls the plain quantizer entries. The reference is later decoded from the bytes they
// produce, so activation quantization error does not count against a kernel.
void quantize_partner(zarn_type t, const float * x, void * y, int64_t k) {
    if (t == ZARN_TYPE_Q8_0) zarn_quantize_row_q8_0(x, y, k);
    else if (t == ZARN_TYPE_Q8_1) zarn_quantize_row_q8_1(x, y, k);
    else zarn_quantize_row_q8_K(x, y, k);
}

// Decoded activation values: d * code (q8_0 / q8_1 with the f16 scale, q8_K with its f32 scale).
std::vector<double> partner_values(zarn_type t, const uint8_t * y, int n) {
    // n should be a whole number of partner blocks: values after the last whole block are not
    // decoded and stay 0.
    std::vector<double> v(n);
    const int qk = partner_qk(t);
    for (int i = 0; i < n / qk; ++i) {
        for (int j = 0; j < qk; ++j) {
            double d; int8_t c;
            if (t == ZARN_TYPE_Q8_0) {
                const block_q8_0 * b = (const block_q8_0 *) y + i;
                d = zarn_fp16_to_fp32(b->d); c = b->qs[j];
            } else if (t == ZARN_TYPE_Q8_1) {
                const block_q8_1 * b = (const block_q8_1 *) y + i;
                d = zarn_fp16_to_fp32(b->d); c = b->qs[j];
            } else {
                const block_q8_K * b = (const block_q8_K *) y + i;
                // The q8_K scale is already an f32, so it is taken without the half conversion.
                d = b->d; c = b->qs[j];
            }
            // An f32 scale has 24 significant bits and a code at most 8, so the product is exact
            // in a double and the decoding adds no rounding to the reference.
            v[(size_t) qk * i + j] = d * c;
        }
    }
    return v;
}

// Draws an f32 from the range and converts it to the 16-bit form that the scale fields hold.
uint16_t random_half(std::mt19937 & rng, float lo, float hi) {
    return zarn_fp32_to_fp16(std::uniform_real_distribution<float>(lo, hi)(rng));
}

// Random code bits everywhere, then finite scale fields of moderate size.
void fill_random(const kernel & k, uint8_t * w, int nblocks, std::mt19937 & rng) {
    // This pass also covers the scale fields, where random bits could form a NaN or an infinity.
    // The second loop must therefore come after it and overwrite them.
    for (size_t i = 0; i < k.wsize * nblocks; ++i) {
        w[i] = (uint8_t) rng();
    }
    for (int i = 0; i < nblocks; ++i) {
        uint8_t * b = w + k.wsize * i;
        // Writes one half at a byte offset of the current block. Copying the bytes keeps the write
        // valid at any alignment.
        auto half = [&](size_t off, float lo, float hi) {
            const uint16_t h = random_half(rng, lo, hi);
            memcpy(b + off, &h, 2);
        };
        switch (k.type) {
            // The scale sits at byte 0 and the minimum at byte 2. The minimum is drawn with both
            // signs, since it is added to the values rather than multiplied into them.
            case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_1: half(0, 0.001f, 0.05f); half(2, -0.5f, 0.5f); break;
            // The two halves follow 16 scale bytes and 64 code bytes, hence offsets 80 and 82. The
            // scale and minimum bytes before them stay random.
            case ZARN_TYPE_Q2_K: half(80, 0.001f, 0.05f); half(82, 0.0f, 0.05f); break;
            // 32 mask bytes, 64 code bytes and 12 scale bytes come first: 32 + 64 + 12 = 108.
            case ZARN_TYPE_Q3_K: half(108, 0.001f, 0.05f); break;
            case ZARN_TYPE_Q4_K: case ZARN_TYPE_Q5_K: half(0, 0.001f, 0.05f); half(2, 0.0f, 0.05f); break;
            // 192 code bytes and 16 signed scale bytes come before the single half at 208.
            case ZARN_TYPE_Q6_K: half(208, 0.001f, 0.05f); break;
            case ZARN_TYPE_TQ1_0: half(52, 0.001f, 0.05f); break;
            case ZARN_TYPE_TQ2_0: half(64, 0.001f, 0.05f); break;
            // The scale is one exponent byte, drawn from 118 to 129. That stays close to 128, the
            // byte the unit-scale rows below use, so the products keep moderate sizes.
            case ZARN_TYPE_MXFP4: b[0] = (uint8_t) (118 + rng() % 12); break;
            case ZARN_TYPE_NVFP4: break; // every scale byte is finite
            // The remaining types have one half scale at byte 0. Both signs are drawn, so a form
            // that drops the scale's sign shows up.
            default: half(0, -0.05f, 0.05f); break;
        }
    }
}

// The generator is passed by reference and advances with each value. The rows of a test thus
// depend on the order of all draws before them.
std::vector<float> random_floats(int n, std::mt19937 & rng) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

// The raw bytes of one weight row and one activation row with the numbers to judge them by. Both
// sums cover whole weight blocks of the first n values, while the rows may hold more.
struct prepared {
    std::vector<uint8_t> w, y;
    double ref = 0.0;     // f64 dot of the dequantized rows
    double sum_abs = 0.0; // sum of |w_i * y_i|
};

// The rows of one case and the f64 reference over the first n values.
prepared prepare(const kernel & k, int nblocks_w, int n, const std::function<void(uint8_t *, int)> & fill,
                 std::mt19937 & rng) {
    prepared p;
    // The rows are built for all weight blocks, even where n is smaller, so a kernel that wrongly
    // includes a cut block meets real data there and gives a different sum.
    const int nvals = nblocks_w * k.qk;
    p.w.assign(k.wsize * nblocks_w + 64, 0);
    // The fill callback runs before the activations are drawn. With callbacks that draw from the
    // same generator, swapping the two would change every row.
    fill(p.w.data(), nblocks_w);
    const std::vector<float> act = random_floats(nvals, rng);
    // The partner block count follows from the values, not from the weight blocks: three q1_0
    // blocks are 384 values and so 12 q8_0 blocks. The 64 bytes after them are slack filled with
    // zeros.
    p.y.assign(partner_size(k.partner) * (nvals / partner_qk(k.partner)) + 64, 0);
    quantize_partner(k.partner, act.data(), p.y.data(), nvals);

    // Kernels ignore a block that n cuts, so the reference rounds n down to whole weight blocks.
    // For q4_0 n = 48 gives 32, for nvfp4 n = 96 gives 64, and for q4_K n = 384 gives 256.
    const int nref = (n / k.qk) * k.qk;
    std::vector<float> wv(nvals);
    k.dequant(p.w.data(), wv.data(), nvals);
    const std::vector<double> yv = partner_values(k.partner, p.y.data(), nvals);
    for (int i = 0; i < nref; ++i) {
        p.ref += (double) wv[i] * yv[i];
        // Products of opposite sign can cancel and leave ref near 0 while the rounding errors of
        // the f32 steps do not cancel with them. The tolerance is therefore scaled by the sum of
        // magnitudes.
        p.sum_abs += std::fabs((double) wv[i] * yv[i]);
    }
    if (k.partner == ZARN_TYPE_Q8_1) {
        // the minimum meets the block's stored sum field, not the sum of its rounded decoded codes
        for (int i = 0; i < nref / 32; ++i) {
            const block_q8_1 * yb = (const block_q8_1 *) p.y.data() + i;
            // Index 1 of the block read as 16-bit words is bytes 2 and 3, where both q4_1 and q5_1
            // keep the minimum.
            const uint16_t mh = ((const uint16_t *) (p.w.data() + k.wsize * i))[1];
            const double m = zarn_fp16_to_fp32(mh);
            double codes = 0;
            for (int j = 0; j < 32; ++j) {
                codes += yb->qs[j];
            }
            // The loop above already added m * d * codes as part of the dequantized values; this
            // takes it out and puts m * s in. With m = 0.5, d * codes = 1.0 and a stored s of
            // 1.004, ref moves by 0.502 - 0.5 = 0.002.
            p.ref += m * zarn_fp16_to_fp32(yb->s) - m * zarn_fp16_to_fp32(yb->d) * codes;
        }
    }
    return p;
}

// f32 accumulation of n products: a rounding per step bounds the error by about n * eps * sum|a_i b_i|.
double tolerance(int n, double sum_abs) {
    // FLT_EPSILON is 2^-23, so n = 4096 allows 2^-11, about 0.00049, of the magnitude sum. Counts
    // under 32 are treated as 32, and the tiny constant keeps the bound above 0 when every product
    // is 0.
    return (double) std::max(n, 32) * FLT_EPSILON * sum_abs + 1e-30;
}

float run_form(zarn_vec_dot_t f, int n, const std::vector<uint8_t> & w, const std::vector<uint8_t> & y) {
    // Starting from NaN makes a kernel that stores nothing fail, because a NaN satisfies neither a
    // near nor an equal comparison.
    float r = NAN;
    // The zeros are strides, which one row does not need, and the last argument is the row count.
    f(n, &r, 0, w.data(), 0, y.data(), 0, 1);
    return r;
}

float run(zarn_vec_dot_t f, int n, const prepared & p) {
    return run_form(f, n, p.w, p.y);
}

// ---------------------------------------------------------------------------------------------
// Cases

struct dot_case {
    // Must have a row in k_kernels, as kernel_of aborts on any other type.
    zarn_type type;
    int nblocks; // weight blocks in the rows
    int n;       // value count handed to the kernel (may cut a block)
    const char * why;
};

// Keep n at or below nblocks times the type's block size: prepare builds that many values, and its
// reference loop indexes them up to n rounded down to a whole block. Block counts with a remainder
// after steps of four or two make the tail code run too.
const dot_case k_dot_cases[] = {
    { ZARN_TYPE_Q4_0, 1, 32, "one block" },
    { ZARN_TYPE_Q4_0, 3, 96, "odd block count: the tail goes through the portable steps" },
    { ZARN_TYPE_Q4_0, 128, 4096, "many vector steps" },
    { ZARN_TYPE_Q4_0, 2, 48, "a partial block at the end is ignored" },
    { ZARN_TYPE_Q4_1, 5, 160, "q8_1 partner, odd count" },
    { ZARN_TYPE_Q4_1, 128, 4096, "many vector steps" },
    { ZARN_TYPE_Q5_0, 7, 224, "high bits from the 32-bit word" },
    { ZARN_TYPE_Q5_1, 7, 224, "high bits and minimum" },
    { ZARN_TYPE_Q8_0, 1, 32, "one block" },
    { ZARN_TYPE_Q8_0, 3, 96, "odd block count" },
    { ZARN_TYPE_Q8_0, 2, 64, "one block pair: a short attention head" },
    { ZARN_TYPE_Q8_0, 5, 160, "a four-block step and one block" },
    { ZARN_TYPE_Q8_0, 6, 192, "a four-block step and a pair" },
    { ZARN_TYPE_Q8_0, 7, 224, "a four-block step, a pair and one block" },
    { ZARN_TYPE_Q8_0, 128, 4096, "many vector steps" },
    { ZARN_TYPE_Q2_K, 3, 768, "three super-blocks" },
    { ZARN_TYPE_Q3_K, 3, 768, "three super-blocks" },
    { ZARN_TYPE_Q3_K, 16, 4096, "many four-block steps" },
    { ZARN_TYPE_Q3_K, 7, 1792, "a four-block step and a tail of three" },
    { ZARN_TYPE_Q4_K, 2, 384, "n = 384: the last 128 values are ignored" },
    { ZARN_TYPE_Q4_K, 16, 4096, "many super-blocks" },
    { ZARN_TYPE_Q5_K, 16, 4096, "many super-blocks" },
    { ZARN_TYPE_Q6_K, 16, 4096, "many super-blocks" },
    { ZARN_TYPE_IQ4_NL, 5, 160, "odd block count" },
    { ZARN_TYPE_IQ4_NL, 2, 48, "n = 48: one block contributes" },
    { ZARN_TYPE_IQ4_XS, 3, 768, "three super-blocks" },
    { ZARN_TYPE_MXFP4, 5, 160, "odd block count" },
    { ZARN_TYPE_MXFP4, 128, 4096, "many four-block steps" },
    { ZARN_TYPE_IQ4_NL, 128, 4096, "many four-block steps" },
    { ZARN_TYPE_NVFP4, 3, 192, "four sub-block scales per block" },
    { ZARN_TYPE_NVFP4, 2, 96, "n = 96: only the first 64 values contribute" },
    { ZARN_TYPE_Q1_0, 3, 384, "four partner blocks per weight block" },
    { ZARN_TYPE_Q2_0, 3, 192, "two partner blocks per weight block" },
    { ZARN_TYPE_TQ1_0, 3, 768, "five- and four-trit bytes" },
    { ZARN_TYPE_TQ2_0, 3, 768, "2-bit ternary codes" },
};

// Checks in two stages: generic against the f64 reference, then each other form against generic.
// If one wide form is wrong, its line alone fails; if generic is wrong, the first line fails too,
// which tells the two situations apart.
void check_case(const kernel & k, const prepared & p, int n) {
    const float g = run(k.generic, n, p);
    // One tolerance serves both stages, so a wide form may lie up to two tolerances from the f64
    // value.
    const double tol = tolerance(n, p.sum_abs);
    EXPECT_NEAR(g, p.ref, tol) << "generic against the f64 dot of the dequantized rows";
    EXPECT_NEAR(run(k.entry, n, p), g, tol) << "plain entry";
    for (const form & f : wide_forms()) {
        // Calling a form whose instructions the processor lacks would end the program, so it is
        // passed over.
        if (!f.runs) {
            continue;
        }
        EXPECT_NEAR(run(form_of(k, f.name), n, p), g, tol) << f.name << " form against generic";
    }
}

TEST(cpu_vec_dot, generic_matches_f64_and_wide_forms_match_generic) {
    // A fixed seed makes failures repeatable. The one generator runs through the whole table, so
    // inserting a case changes the random rows of all cases after it.
    std::mt19937 rng(1234);
    for (const dot_case & c : k_dot_cases) {
        const kernel & k = kernel_of(c.type);
        SCOPED_TRACE(testing::Message() << k.name << " n=" << c.n << ": " << c.why);
        // Each repetition draws new weights, scales and activations, because the generator carries
        // on from the previous one.
        for (int rep = 0; rep < 4; ++rep) {
            const prepared p = prepare(k, c.nblocks, c.n, [&](uint8_t * w, int nb) { fill_random(k, w, nb, rng); }, rng);
            check_case(k, p, c.n);
        }
    }
}

TEST(cpu_vec_dot, every_type_every_form_on_random_rows) {
    std::mt19937 rng(99);
    for (const kernel & k : k_kernels) {
        SCOPED_TRACE(k.name);
        // A single block, a pair, one four-block step with a tail, and two full four-block steps.
        // Running the whole kernel table covers types for which k_dot_cases has just one length.
        for (int nb : { 1, 2, 5, 8 }) {
            const int n = nb * k.qk;
            const prepared p = prepare(k, nb, n, [&](uint8_t * w, int m) { fill_random(k, w, m, rng); }, rng);
            check_case(k, p, n);
        }
    }
}

// The three-row (and two-, four- and eight-row) kernels walk far-apart rows together: each row must get the bits of the
// one-row form of the same instruction set, with four-block steps and every tail length, and only its
// own result slot.
TEST(cpu_vec_dot, three_row_kernels_give_each_row_the_one_row_bits) {
    using dot3_fn = void (*)(int, float *, size_t, const void *, size_t, const void *);
    // rows defaults to 3 so that the entries made by the macro can leave it out. The entries
    // written by hand give 2, 4 or 8, and all of them share one signature.
    struct dot3 { zarn_type type; const char * form; zarn_vec_dot_t one; dot3_fn three; int rows = 3; };
    // The kernel lists carry a type as source text, so its enum value is found by comparing names.
    // A type without a name is passed over before strcmp, and ZARN_TYPE_COUNT comes back if
    // nothing matches.
    auto type_named = [](const char * name) {
        for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
            const char * tn = zarn_type_name((zarn_type) t);
            if (tn != nullptr && std::strcmp(tn, name) == 0) return (zarn_type) t;
        }
        return ZARN_TYPE_COUNT;
    };
    std::vector<dot3> kernels;
#ifdef ZARN_CPU_BUILD_AVX2
    // Two conditions are needed: the preprocessor one because the functions exist only in builds
    // with this form, and the run-time one because the processor may still lack the instructions.
    if (zarn_cpu_can_run_avx2()) {
// one and three must come from the same instruction set. Different forms may add in a different
// order and differ in the last bits, and this test compares bits.
#define DOT3_ROW(w, a) kernels.push_back({ type_named(#w), "avx2", zarn_vec_dot_##w##_##a##_avx2, zarn_vec_dot3_##w##_##a##_avx2 });
        ZARN_CPU_DOT3_AVX2_KERNELS(DOT3_ROW)
#undef DOT3_ROW
    }
#endif
#ifdef ZARN_CPU_BUILD_AVX512
    if (zarn_cpu_can_run_avx512()) {
#define DOT3_ROW(w, a) kernels.push_back({ type_named(#w), "avx512", zarn_vec_dot_##w##_##a##_avx512, zarn_vec_dot3_##w##_##a##_avx512 });
        ZARN_CPU_DOT3_AVX512_KERNELS(DOT3_ROW)
#undef DOT3_ROW
        // f32 and f16 rows in 16- and 32-value steps: lengths around the steps and their tails
        // the two-row walks ask far ahead: each row still only its own bits and slot
        kernels.push_back({ ZARN_TYPE_F32, "avx512", zarn_vec_dot_f32_avx512, zarn_vec_dot2_f32_avx512, 2 });
        kernels.push_back({ ZARN_TYPE_F16, "avx512", zarn_vec_dot_f16_avx512, zarn_vec_dot2_f16_avx512, 2 });
        kernels.push_back({ ZARN_TYPE_Q8_0, "avx512", zarn_vec_dot_q8_0_q8_0_avx512, zarn_vec_dot2_q8_0_q8_0_avx512, 2 });
        // The four- and eight-row kernels are held to the same one-row functions as the two-row
        // ones, so every row count has to agree with one result.
        kernels.push_back({ ZARN_TYPE_F32, "avx512", zarn_vec_dot_f32_avx512, zarn_vec_dot4_f32_avx512, 4 });
        kernels.push_back({ ZARN_TYPE_F32, "avx512", zarn_vec_dot_f32_avx512, zarn_vec_dot8_f32_avx512, 8 });
        kernels.push_back({ ZARN_TYPE_F16, "avx512", zarn_vec_dot_f16_avx512, zarn_vec_dot4_f16_avx512, 4 });
        kernels.push_back({ ZARN_TYPE_F16, "avx512", zarn_vec_dot_f16_avx512, zarn_vec_dot8_f16_avx512, 8 });
        kernels.push_back({ ZARN_TYPE_Q8_0, "avx512", zarn_vec_dot_q8_0_q8_0_avx512, zarn_vec_dot4_q8_0_q8_0_avx512, 4 });
        kernels.push_back({ ZARN_TYPE_Q8_0, "avx512", zarn_vec_dot_q8_0_q8_0_avx512, zarn_vec_dot8_q8_0_q8_0_avx512, 8 });
    }
#endif
    // Reported as skipped, since passing with nothing compared would look like coverage.
    if (kernels.empty()) {
        GTEST_SKIP() << "this build or processor has no wide three-row kernels";
    }
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    for (const dot3 & k : kernels) {
        // A block of one value marks the unquantized types. For them the counts below are numbers
        // of values, chosen around 32, 64, 96 and 128; for the others they are blocks that leave
        // each remainder of a division by four.
        const bool plain = zarn_blck_size(k.type) == 1;
        for (int nb : plain ? std::vector<int>{ 1, 31, 32, 33, 64, 95, 130 } : std::vector<int>{ 1, 3, 4, 5, 6, 7, 9 }) {
            SCOPED_TRACE(testing::Message() << k.form << " " << zarn_type_name(k.type) << " rows=" << k.rows << " blocks=" << nb);
            const int n = nb * (int) zarn_blck_size(k.type);
            const zarn_type partner = zarn_get_type_traits_cpu(k.type)->vec_dot_type;
            // The 40-byte gap makes the stride differ from the row length. A kernel that advances
            // by the length instead of the given stride reads gap bytes and gets other bits.
            const size_t rs = zarn_row_size(k.type, n) + 40; // rows apart by more than their length
            // Eight rows are made whatever the kernel takes, which is enough for the largest one.
            std::vector<uint8_t> w(8 * rs), y(zarn_row_size(partner, n));
            std::vector<float> v((size_t) n);
            for (int r = 0; r < 8; r++) {
                for (float & f : v) f = ud(rng);
                zarn_get_type_traits_cpu(k.type)->from_float(v.data(), w.data() + r * rs, n);
            }
            for (float & f : v) f = ud(rng);
            zarn_get_type_traits_cpu(partner)->from_float(v.data(), y.data(), n);
            // Eight results four slots apart end at index 28. The remaining slots, between and
            // after them, hold a marker that shows stray writes.
            float got[33];
            std::fill(std::begin(got), std::end(got), -7.0f);
            // The 4 is the distance between results in floats, so row r must land in got[4 * r].
            k.three(n, got, 4, w.data(), rs, y.data());
            for (int r = 0; r < k.rows; r++) {
                float want = 0;
                k.one(n, &want, 0, w.data() + r * rs, 0, y.data(), 0, 1);
                // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
                EXPECT_EQ(std::memcmp(&want, &got[4 * r], sizeof(float)), 0) << "row " << r << ": " << got[4 * r] << " vs " << want;
            }
            for (int i = 0; i < 33; i++) {
                // With three rows this leaves out slots 0, 4 and 8 and checks all others. Slot 12
                // is a multiple of four too, but 12 / 4 = 3 is past the last row, so it must still
                // hold the marker.
                if (i % 4 != 0 || i / 4 >= k.rows) {
                    EXPECT_EQ(got[i], -7.0f) << "wrote slot " << i;
                }
            }
        }
    }
}

// The range walk takes a whole range of rows as two streams with the activation row's terms made once:
// every row of both streams must get the chosen one-row entry's bits, and nothing past the range written.
TEST(cpu_vec_dot, range_walk_gives_each_row_the_one_row_bits) {
    struct walk_case {
        // For types with one value a block this is the number of values in a row.
        int nb;      // blocks a row
        // The walk handles twice this many rows, as it takes two streams.
        int64_t len; // rows of each stream
        const char * why;
    };
    const walk_case cases[] = {
        { 1, 3, "rows shorter than one four-block step: all tail" },
        { 4, 1, "one step, one row a stream" },
        { 5, 2, "a step and one block" },
        { 6, 3, "a step and a pair" },
        { 7, 4, "a step, a pair and one block" },
        { 64, 5, "a 2048-wide row: many steps, no tail" },
        { 70, 2, "many steps and a pair: the activation terms of long rows" },
        { 9, 33, "more rows than the lines asked ahead of a stream reach" },
    };
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    // Counts the types that have a walk, so that a run in which none does is reported as skipped.
    int checked = 0;
    for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
        const zarn_type type = (zarn_type) t;
        // A null pointer means the type has no range walk here and there is nothing to compare.
        const zarn_vec_walk2_t walk = zarn_cpu_vec_walk2(type);
        if (walk == nullptr) {
            continue;
        }
        checked++;
        const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
        const zarn_type partner = tr->vec_dot_type;
        for (const walk_case & c : cases) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " blocks=" << c.nb << " len=" << c.len << ": " << c.why);
            const int n = c.nb * (int) zarn_blck_size(type);
            // rows apart by more than their length, so no row is read with its neighbour's bytes
            const size_t bx = zarn_row_size(type, n) + 40;
            // A len of 33 gives 66 rows. They lie one stride apart in w, and their results lie
            // side by side in got.
            const int64_t rows = 2 * c.len;
            std::vector<uint8_t> w(bx * (size_t) rows), y(zarn_row_size(partner, n));
            std::vector<float> v((size_t) n);
            for (int64_t r = 0; r < rows; r++) {
                for (float & f : v) f = ud(rng);
                tr->from_float(v.data(), w.data() + r * bx, n);
            }
            for (float & f : v) f = ud(rng);
            zarn_get_type_traits_cpu(partner)->from_float(v.data(), y.data(), n);
            // The four extra slots keep the marker and reveal writes past the end. There are no
            // gaps between the results here, so a result in the wrong place shows as a mismatch of
            // bits.
            std::vector<float> got((size_t) rows + 4, -7.0f);
            walk(n, c.len, got.data(), w.data(), bx, y.data());
            for (int64_t r = 0; r < rows; r++) {
                float want = 0;
                // The yardstick is the one-row entry from the traits, not the portable kernel,
                // because a walk has to agree with whichever form was chosen for this processor.
                tr->vec_dot(n, &want, 0, w.data() + r * bx, 0, y.data(), 0, 1);
                EXPECT_EQ(std::memcmp(&want, &got[(size_t) r], sizeof(float)), 0) << "row " << r << ": " << got[(size_t) r] << " vs " << want;
            }
            for (size_t i = (size_t) rows; i < got.size(); i++) {
                EXPECT_EQ(got[i], -7.0f) << "wrote slot " << i;
            }
        }
    }
    // An ordinary outcome where the chosen forms have no walk, hence a skip and not a failure.
    if (checked == 0) {
        GTEST_SKIP() << "the chosen forms here have no range walk";
    }
}

// The routed slots' walk takes runs of rows, each run with an activation row of its own (the chosen
// experts of a token, each against its slot's row): every row must get the chosen one-row entry's bits
// with its own run's activation row, for every count of runs, one row or several a run (the activation
// terms are kept across them, and rows longer than the kept steps take turns), four-block steps and
// every tail, at rows lying anywhere, and write only its own result. The far form (one or two runs,
// asked far ahead) is held to the same.
TEST(cpu_vec_dot, slot_pairs_walk_gives_each_row_the_one_row_bits_with_its_own_activation) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    int checked = 0;
    // Both getters return functions of one signature, so the same body tests both. max_runs is the
    // highest count of runs handed to that form; the far one is not called with more than two.
    const struct { zarn_vec_dot_pairs_t (*get)(zarn_type); int max_runs; const char * why; } forms[] = {
        { &zarn_cpu_vec_dot_pairs, 8, "up to eight slots' streams, asked near" },
        { &zarn_cpu_vec_dot_pairs_far, 2, "one or two streams asked far ahead (a two-stream core's walk)" },
    };
    for (const auto & form : forms) {
        for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
            const zarn_type type = (zarn_type) t;
            const zarn_vec_dot_pairs_t pairs = form.get(type);
            if (pairs == nullptr) {
                continue;
            }
            SCOPED_TRACE(form.why);
            // Counted for each form and type, so the skip at the end happens when neither getter
            // returned anything.
            checked++;
            const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
            const zarn_type partner = tr->vec_dot_type;
            const bool plain = zarn_blck_size(type) == 1;
            // 68 and 70 blocks: past the steps whose activation terms are kept at once; 36: past them
            // only where many runs share the kept terms (fewer steps a turn)
            for (int nb : plain ? std::vector<int>{ 1, 31, 32, 33, 64, 95, 130 }
                                : std::vector<int>{ 1, 2, 3, 4, 5, 6, 7, 9, 16, 36, 68, 70 }) {
                const int n = nb * (int) zarn_blck_size(type);
                const size_t rs = zarn_row_size(type, n), ys = zarn_row_size(partner, n);
                // a row's stride in its run: an uneven gap after each row
                const size_t bx = rs + 48;
                // Must stay below 4, the spacing of the runs in got, so that at least one slot
                // after each run is left to show stray writes.
                constexpr int k_rows = 3;
                // eight runs of weight rows at uneven offsets, eight activation rows
                std::vector<std::vector<uint8_t>> w(8), y(8);
                std::vector<float> v((size_t) n);
                for (int r = 0; r < 8; r++) {
                    // Run r starts 64 * r bytes into its own buffer, so the size includes that
                    // offset as well as three strides. Run 7, for example, begins at byte 448.
                    w[(size_t) r].resize(bx * k_rows + 64 * (size_t) r);
                    for (int j = 0; j < k_rows; j++) {
                        for (float & f : v) f = ud(rng);
                        tr->from_float(v.data(), w[(size_t) r].data() + 64 * r + j * bx, n);
                    }
                    y[(size_t) r].resize(ys);
                    for (float & f : v) f = ud(rng);
                    zarn_get_type_traits_cpu(partner)->from_float(v.data(), y[(size_t) r].data(), n);
                }
                // With one row a run, slots 1 to 3 of each group must stay untouched; with three
                // rows, slot 3 must.
                for (int rows : { 1, k_rows }) {
                    for (int nr = 1; nr <= form.max_runs; nr++) {
                        SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " blocks=" << nb << " runs=" << nr << " rows=" << rows);
                        // Eight entries cover the largest max_runs. The first nr are filled and nr
                        // is passed along, so the rest are left unset.
                        const void * xp[8];
                        const void * yp[8];
                        for (int r = 0; r < nr; r++) {
                            // the runs in an order of their own, so no row is read with its neighbour's activation
                            xp[r] = w[(size_t) (7 - r)].data() + 64 * (7 - r);
                            // 3 and 8 have no common factor, so r = 0 to 7 gives 0, 3, 6, 1, 4, 7,
                            // 2, 5: every run has an activation row of its own, in a different
                            // order from the weight rows.
                            yp[r] = y[(size_t) ((r * 3) % 8)].data();
                        }
                        // run r's results at got[r * 4 ..], a slot between runs left alone
                        float got[33];
                        std::fill(std::begin(got), std::end(got), -7.0f);
                        // The walk gets one result pointer for each run, so the runs need not be
                        // evenly spaced. Here they are, to make the slot check below simple.
                        float * sp[8];
                        for (int r = 0; r < nr; r++) {
                            sp[r] = got + 4 * r;
                        }
                        // bx is the distance between rows inside a run. Rows of different runs are
                        // related through the pointers in xp alone.
                        pairs(n, nr, rows, sp, xp, bx, yp);
                        for (int r = 0; r < nr; r++) {
                            for (int j = 0; j < rows; j++) {
                                float want = 0;
                                // The expected value pairs row j of the run with that run's own
                                // activation pointer, so a walk that mixes up activation rows
                                // fails here.
                                tr->vec_dot(n, &want, 0, (const char *) xp[r] + j * bx, 0, yp[r], 0, 1);
                                EXPECT_EQ(std::memcmp(&want, &got[4 * r + j], sizeof(float)), 0)
                                    << "run " << r << " row " << j << ": " << got[4 * r + j] << " vs " << want;
                            }
                        }
                        for (int i = 0; i < 33; i++) {
                            // Slot 32 gives 32 / 4 = 8, which is never below nr, so it is checked
                            // at every run count.
                            if (i % 4 >= rows || i / 4 >= nr) {
                                EXPECT_EQ(got[i], -7.0f) << "wrote slot " << i;
                            }
                        }
                    }
                }
            }
        }
    }
    if (checked == 0) {
        GTEST_SKIP() << "the chosen forms here have no walk of slot pairs";
    }
}

// Short q8_0 rows in bulk: every form gives each row the generic one-row bits (which the one-row forms
// also give at these lengths), at its own slot only, for row counts around the four-row step.
TEST(cpu_vec_dot, short_q8_0_rows_in_bulk_give_the_generic_bits) {
    using rows_fn = void (*)(int, int64_t, float *, const void *, size_t, const void *);
    // The portable function and the plain entry are tested everywhere; wide forms join the list if
    // they run on this processor.
    std::vector<std::pair<const char *, rows_fn>> forms = { { "generic", zarn_vec_dot_q8_0_q8_0_short_rows_generic },
                                                            { "entry", zarn_vec_dot_q8_0_q8_0_short_rows } };
    for (const form & f : wide_forms()) {
        if (f.runs) {
            forms.push_back({ f.name, std::strcmp(f.name, "avx2") == 0 ? FORM_AVX2(zarn_vec_dot_q8_0_q8_0_short_rows)
                                                                        : FORM_AVX512(zarn_vec_dot_q8_0_q8_0_short_rows) });
        }
    }
    const kernel & k = kernel_of(ZARN_TYPE_Q8_0);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    // Covers every whole-block length up to the limit for short rows, with that limit included.
    for (int nb = 1; nb * QK8_0 <= ZARN_Q8_0_SHORT_ROW_VALUES; nb++) {
        const int n = nb * QK8_0;
        // Six bytes of gap make the stride differ from the row length, so that a function stepping
        // by the length would read the wrong bytes.
        const size_t rs = nb * sizeof(block_q8_0) + 6; // rows apart by more than their length
        // One more than the largest row count below, 23, so every count leaves rows and result
        // slots that must not be used.
        const int max_rows = 24;
        std::vector<uint8_t> w(max_rows * rs), y(nb * sizeof(block_q8_0));
        std::vector<float> v((size_t) n);
        for (int r = 0; r < max_rows; r++) {
            for (float & x : v) x = ud(rng);
            // The portable quantizer is named directly, so the input bytes do not depend on which
            // form the plain entry picks.
            zarn_quantize_row_q8_0_generic(v.data(), w.data() + r * rs, n);
        }
        // codes at both ends of the byte range, which a file may hold: the wide forms' signed-byte
        // products must stay exact for -128 and 127 alike
        for (int b = 0; b < nb; b++) {
            // Setting all bytes to 0x80 makes every code -128, and 0x7f in the next line makes
            // them 127. Row 2 falls in the first four-row step or, with three rows, in the tail;
            // row 21 is reached with 23 rows, where rows 20 to 22 are the tail.
            std::memset(((block_q8_0 *) (w.data() + 2 * rs))[b].qs, 0x80, QK8_0);
            std::memset(((block_q8_0 *) (w.data() + 21 * rs))[b].qs, 0x7f, QK8_0);
        }
        for (float & x : v) x = ud(rng);
        zarn_quantize_row_q8_0_generic(v.data(), y.data(), n);
        for (const auto & [name, fn] : forms) {
            // A build may lack this function for a listed form; there is nothing to call then.
            if (fn == nullptr) continue;
            // Counts below one four-row step, exact multiples of it, one row over, and 23, which
            // is five steps and a tail of three.
            for (int nr : { 1, 3, 4, 5, 8, 9, 23 }) {
                SCOPED_TRACE(testing::Message() << name << " blocks=" << nb << " rows=" << nr);
                std::vector<float> got(max_rows + 1, -7.0f);
                fn(n, nr, got.data(), w.data(), rs, y.data());
                for (int r = 0; r < nr; r++) {
                    float want = 0;
                    // Unlike the tests of the longer rows, this one demands the portable kernel's
                    // bits, so all forms must agree with each other as well.
                    k.generic(n, &want, 0, w.data() + r * rs, 0, y.data(), 0, 1);
                    EXPECT_EQ(std::memcmp(&want, &got[r], sizeof(float)), 0) << "row " << r << ": " << got[r] << " vs " << want;
                }
                // got has max_rows + 1 slots, so the loop includes index max_rows.
                for (int i = nr; i <= max_rows; i++) {
                    EXPECT_EQ(got[i], -7.0f) << "wrote slot " << i;
                }
            }
        }
    }
}

// The traits' three-row entry is chosen with the row's one-row entry: where it exists it must give
// each row that entry's bits (a pairing with another form would differ in the last bits), and the
// wide three-row kernels must be found where their forms are the ones chosen.
TEST(cpu_vec_dot, traits_three_row_entry_gives_the_one_row_entry_bits) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    int checked = 0;
    for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
        const zarn_type type = (zarn_type) t;
        const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
        const zarn_vec_dot3_t three = zarn_cpu_vec_dot3(type);
        // The two-, four- and eight-row entries share the three-row function type; the number of
        // rows is not an argument but belongs to the function.
        const zarn_vec_dot3_t two   = zarn_cpu_vec_dot2(type);
        const zarn_vec_dot3_t four  = zarn_cpu_vec_dot4(type);
        const zarn_vec_dot3_t eight = zarn_cpu_vec_dot8(type);
        // A type without a three-row or a one-row entry must have no other multi-row entry either.
        // If three exists while vec_dot is null, the first expectation fails, since no single-row
        // result would define the right bits.
        if (three == nullptr || tr->vec_dot == nullptr) {
            EXPECT_EQ(three, nullptr) << zarn_type_name(type) << ": a three-row entry without a one-row one";
            EXPECT_EQ(two, nullptr) << zarn_type_name(type) << ": a two-row entry without a three-row one";
            EXPECT_EQ(four, nullptr) << zarn_type_name(type) << ": a four-row entry without a three-row one";
            EXPECT_EQ(eight, nullptr) << zarn_type_name(type) << ": an eight-row entry without a three-row one";
            continue;
        }
        checked++;
        const int qk = (int) zarn_blck_size(type);
        // One block, exactly one four-block step, a step with a tail of three, and eight steps
        // with a tail of one.
        for (int nb : { 1, 4, 7, 33 }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " blocks=" << nb);
            const int n = nb * qk;
            const zarn_type partner = tr->vec_dot_type;
            const size_t rs = zarn_row_size(type, n) + 64; // rows apart by more than their length
            std::vector<uint8_t> w(8 * rs), y(zarn_row_size(partner, n));
            std::vector<float> v((size_t) n);
            for (int r = 0; r < 8; r++) {
                for (float & f : v) f = ud(rng);
                tr->from_float(v.data(), w.data() + r * rs, n);
            }
            for (float & f : v) f = ud(rng);
            zarn_get_type_traits_cpu(partner)->from_float(v.data(), y.data(), n);
            // Each entry is paired with the number of rows it takes. The two-, four- and eight-row
            // ones may be absent even where the three-row one exists, so null is tested for each.
            for (const auto & walk : { std::pair<zarn_vec_dot3_t, int>{ three, 3 }, { two, 2 }, { four, 4 }, { eight, 8 } }) {
                if (walk.first == nullptr) {
                    continue;
                }
                float got[33];
                std::fill(std::begin(got), std::end(got), -7.0f);
                walk.first(n, got, 4, w.data(), rs, y.data());
                for (int r = 0; r < walk.second; r++) {
                    float want = 0;
                    tr->vec_dot(n, &want, 0, w.data() + r * rs, 0, y.data(), 0, 1);
                    EXPECT_EQ(std::memcmp(&want, &got[4 * r], sizeof(float)), 0)
                        << walk.second << "-row walk, row " << r << ": " << got[4 * r] << " vs " << want;
                }
            }
        }
    }
    // f32, f16 and bf16 have a three-row walk in every form
    EXPECT_GE(checked, 3);
// Turns each weight name of a kernel list into a string literal with a comma after it, which makes
// the list usable as an array initializer.
#define DOT3_NAME(w, a) #w,
    const char * const avx2_names[] = { ZARN_CPU_DOT3_AVX2_KERNELS(DOT3_NAME) };
    const char * const avx512_names[] = { ZARN_CPU_DOT3_AVX512_KERNELS(DOT3_NAME) };
#undef DOT3_NAME
    std::vector<const char *> names;
    // The names to look for are those of the form actually chosen. With the generic form the
    // vector stays empty and the loop below checks nothing.
    if (zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2) names.assign(std::begin(avx2_names), std::end(avx2_names));
    if (zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512) names.assign(std::begin(avx512_names), std::end(avx512_names));
    {
        for (const char * name : names) {
            for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
                const char * tn = zarn_type_name((zarn_type) t);
                if (tn != nullptr && std::strcmp(tn, name) == 0) {
                    // Without this a kernel that is built but no longer registered would go
                    // unnoticed, as the bit comparison above passes over types without an entry.
                    EXPECT_NE(zarn_cpu_vec_dot3((zarn_type) t), nullptr) << name << " lost the three-row kernel of its form";
                }
            }
        }
    }
}

TEST(cpu_vec_dot, below_one_block_stores_zero_and_reads_nothing) {
    for (const kernel & k : k_kernels) {
        SCOPED_TRACE(k.name);
        // Zero values, and the largest count that still holds no whole block, such as 127 for
        // q1_0.
        for (int n : { 0, k.qk - 1 }) {
            std::vector<zarn_vec_dot_t> fs = { k.entry, k.generic };
            for (const form & f : wide_forms()) {
                if (f.runs) fs.push_back(form_of(k, f.name));
            }
            for (zarn_vec_dot_t f : fs) {
                float r = NAN;
                // Both row pointers are null, so a kernel that touches either row would fault.
                // Starting r at NaN shows that 0 is really stored and not just left over.
                f(n, &r, 0, nullptr, 0, nullptr, 0, 1);
                EXPECT_EQ(r, 0.0f) << "n=" << n;
            }
        }
    }
}

TEST(cpu_vec_dot, two_rows_per_call_still_writes_one_result) {
    std::mt19937 rng(5);
    for (const kernel & k : k_kernels) {
        SCOPED_TRACE(k.name);
        const prepared p = prepare(k, 2, 2 * k.qk, [&](uint8_t * w, int m) { fill_random(k, w, m, rng); }, rng);
        // The second slot has a recognisable value and must keep it; the first starts as NaN and
        // must be replaced.
        float r[2] = { NAN, 12345.0f };
        // Asks for two rows with a result stride of one float, so a kernel that honoured the row
        // count would write r[1].
        k.entry(2 * k.qk, r, sizeof(float), p.w.data(), k.wsize, p.y.data(), 0, 2);
        EXPECT_EQ(r[1], 12345.0f);
        EXPECT_FALSE(std::isnan(r[0]));
    }
}

// Unit scales and small activation codes keep every f32 step on integers below 2^24, so all forms must
// give the same bits as the exact integer sum: a slip in any block sum shows as a difference.
void fill_unit_scales(const kernel & k, uint8_t * w, int nblocks, std::mt19937 & rng) {
    // Random bytes first, scale fields after: in the other order the scales would be overwritten.
    for (size_t i = 0; i < k.wsize * nblocks; ++i) {
        w[i] = (uint8_t) rng();
    }
    // The bit pattern of 1.0 as an IEEE half.
    const uint16_t one = 0x3C00;
    for (int i = 0; i < nblocks; ++i) {
        uint8_t * b = w + k.wsize * i;
        switch (k.type) {
            case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_1: case ZARN_TYPE_Q4_K: case ZARN_TYPE_Q5_K:
                // The scale and the minimum are both 1 here, so the minimum's share of the sum is
                // tested as well.
                memcpy(b, &one, 2); memcpy(b + 2, &one, 2); break;
            case ZARN_TYPE_Q2_K: memcpy(b + 80, &one, 2); memcpy(b + 82, &one, 2); break;
            case ZARN_TYPE_Q3_K: memcpy(b + 108, &one, 2); break;
            case ZARN_TYPE_Q6_K: memcpy(b + 208, &one, 2); break;
            case ZARN_TYPE_TQ1_0: memcpy(b + 52, &one, 2); break;
            case ZARN_TYPE_TQ2_0: memcpy(b + 64, &one, 2); break;
            // With this byte the weights are the integer levels themselves, as k_extreme_cases
            // also assumes.
            case ZARN_TYPE_MXFP4: b[0] = 128; break;
            // The bytes alternate 0x38, 0x40, 0x38, 0x40, so neighbouring sub-blocks differ and a
            // scale applied to the wrong sub-block changes the sum.
            case ZARN_TYPE_NVFP4: for (int j = 0; j < 4; ++j) b[j] = (uint8_t) (0x38 + 8 * (j % 2)); break; // 1 and 2
            default: memcpy(b, &one, 2); break;
        }
    }
}

void fill_unit_partner(zarn_type t, uint8_t * y, int n, std::mt19937 & rng) {
    const int qk = partner_qk(t);
    for (int i = 0; i < n / qk; ++i) {
        // Sized for the largest partner block; q8_0 and q8_1 use the first 32 entries.
        int8_t codes[QK_K];
        int sum = 0;
        for (int j = 0; j < qk; ++j) {
            // The remainder is 0 to 16, giving codes from -8 to 8. The cast to int comes before
            // the subtraction, which would wrap around in unsigned arithmetic.
            codes[j] = (int8_t) ((int) (rng() % 17) - 8);
            sum += codes[j];
        }
        if (t == ZARN_TYPE_Q8_0) {
            block_q8_0 * b = (block_q8_0 *) y + i;
            b->d = 0x3C00; memcpy(b->qs, codes, 32);
        } else if (t == ZARN_TYPE_Q8_1) {
            block_q8_1 * b = (block_q8_1 *) y + i;
            // The sum of 32 such codes is at most 256 in magnitude, and a half holds every integer
            // up to 2048 exactly, so nothing is lost in the field.
            b->d = 0x3C00; b->s = zarn_fp32_to_fp16((float) sum); memcpy(b->qs, codes, 32);
        } else {
            block_q8_K * b = (block_q8_K *) y + i;
            b->d = 1.0f; memcpy(b->qs, codes, QK_K);
            for (int g = 0; g < 16; ++g) {
                int bs = 0;
                for (int j = 0; j < 16; ++j) bs += codes[16 * g + j];
                // The field must agree with the codes, as a kernel may take a group's sum from
                // here instead of adding the codes. Sixteen codes of at most 8 give at most 128.
                b->bsums[g] = (int16_t) bs;
            }
        }
    }
}

TEST(cpu_vec_dot, integer_block_sums_are_exact_in_every_form) {
    std::mt19937 rng(31);
    for (const kernel & k : k_kernels) {
        SCOPED_TRACE(k.name);
        // up to seven small blocks or five super-blocks: the wide forms take steps of up to four blocks
        // and leave a tail (rows of one block or one pair are all tail), and block terms are also
        // added across blocks
        const std::vector<int> counts = k.qk >= 256 ? std::vector<int>{ 1, 5 } : std::vector<int>{ 1, 2, 3, 7 };
        for (int nb : counts) {
            for (int rep = 0; rep < 8; ++rep) {
                SCOPED_TRACE(testing::Message() << nb << " blocks");
                const int n = nb * k.qk;
                std::vector<uint8_t> w(k.wsize * nb + 64), y(partner_size(k.partner) * (n / partner_qk(k.partner)) + 64);
                fill_unit_scales(k, w.data(), nb, rng);
                fill_unit_partner(k.partner, y.data(), n, rng);
                std::vector<float> wv(n);
                k.dequant(w.data(), wv.data(), n);
                const std::vector<double> yv = partner_values(k.partner, y.data(), n);
                double exact = 0;
                // The weights are integers and so are the codes, so this double sum has no
                // rounding and can be compared with ==.
                for (int i = 0; i < n; ++i) exact += (double) wv[i] * yv[i];
                if (k.partner == ZARN_TYPE_Q8_1) {
                    // the minimum meets the sum field, here the exact code sum
                    for (int i = 0; i < nb; ++i) {
                        const block_q8_1 * yb = (const block_q8_1 *) y.data() + i;
                        double codes = 0;
                        for (int j = 0; j < 32; ++j) codes += yb->qs[j];
                        // With every scale and minimum at 1 the correction is s minus the code
                        // sum, the same exchange as in prepare. It is 0 as long as the sum field
                        // is exact.
                        exact += zarn_fp16_to_fp32(yb->s) - codes;
                    }
                }
                float g = NAN;
                k.generic(n, &g, 0, w.data(), 0, y.data(), 0, 1);
                // Equality, not a tolerance: a sum that is off by a single unit fails.
                EXPECT_EQ((double) g, exact) << "generic";
                for (const form & f : wide_forms()) {
                    if (!f.runs) continue;
                    float r = NAN;
                    form_of(k, f.name)(n, &r, 0, w.data(), 0, y.data(), 0, 1);
                    EXPECT_EQ(r, g) << f.name;
                }
            }
        }
    }
}

// Edge blocks: weight fields chosen so that a decoding slip shows, compared like the random rows and,
// where the answer is known in closed form, against it.
struct edge_case {
    zarn_type type;
    const char * why;
    std::function<void(uint8_t * b, int i)> set; // fills block i
    // Without a closed form the case still gets the f64 reference and the comparison between
    // forms. For tq1_0 a null here also selects the five-block default.
    std::function<double(const prepared & p)> expect; // closed form, or null
    int nblocks = 0; // blocks in the rows; 0: three (five for the tq1_0 byte sweep)
};

// Converts v to a half and stores it at a byte offset. In a q4_1 block, offset 0 sets the scale
// and offset 2 the minimum.
void put_half(uint8_t * b, size_t off, float v) {
    const uint16_t h = zarn_fp32_to_fp16(v);
    memcpy(b + off, &h, 2);
}

// Sum over the activation blocks covering values [lo, hi) of d * sum(codes).
double activation_sum(zarn_type partner, const prepared & p, int lo, int hi) {
    // hi must be a whole number of partner blocks, since partner_values leaves cut blocks at 0.
    // The calls below pass 96, 384 and 768.
    const std::vector<double> v = partner_values(partner, p.y.data(), hi);
    double s = 0;
    for (int i = lo; i < hi; ++i) s += v[i];
    return s;
}

// Closed forms that sum activations assume the default of three blocks: 3 * 32 = 96, 3 * 128 = 384
// and 3 * 256 = 768 values. Giving such a case another block count means changing its range as
// well; those whose answer is 0 hold for any count.
const edge_case k_edge_cases[] = {
    { ZARN_TYPE_Q4_1, "all nibbles 0: only the minimum meets the sum field",
      [](uint8_t * b, int) { memset(b, 0, 20); put_half(b, 0, 0.25f); put_half(b, 2, 0.5f); },
      [](const prepared & p) {
          double s = 0;
          // Every weight equals the minimum, 0.5, so each of the three blocks contributes 0.5
          // times its stored sum.
          for (int i = 0; i < 3; ++i) s += 0.5 * zarn_fp16_to_fp32(((const block_q8_1 *) p.y.data())[i].s);
          return s;
      } },
    { ZARN_TYPE_Q5_0, "high-bit word all ones and nibbles 15: every value is 15",
      [](uint8_t * b, int) { put_half(b, 0, 1.0f); memset(b + 2, 0xFF, 20); },
      [](const prepared & p) { return 15.0 * activation_sum(ZARN_TYPE_Q8_0, p, 0, 96); } },
    { ZARN_TYPE_Q3_K, "qs and hmask all 0: every code is -4",
      [](uint8_t * b, int) { memset(b, 0, 108); memset(b + 96, 0x11, 8); memset(b + 104, 0, 4); put_half(b, 108, 0.5f); },
      nullptr, 5 },
    { ZARN_TYPE_Q3_K, "hmask all ones and qs 0: every code is 0",
      [](uint8_t * b, int) { memset(b, 0, 108); memset(b, 0xFF, 32); memset(b + 96, 0x37, 12); put_half(b, 108, 0.5f); },
      [](const prepared &) { return 0.0; }, 5 },
    { ZARN_TYPE_Q2_K, "every scale byte 0: the block contributes 0",
      [](uint8_t * b, int) { memset(b, 0, 16); memset(b + 16, 0xE4, 64); put_half(b, 80, 1.0f); put_half(b, 82, 1.0f); },
      [](const prepared &) { return 0.0; } },
    { ZARN_TYPE_Q4_K, "scale bytes 0..7 0xC0, 8..11 0: groups 4..7 use 48 for scale and minimum",
      [](uint8_t * b, int i) { put_half(b, 0, 0.01f); put_half(b, 2, 0.02f); memset(b + 4, 0xC0, 8); memset(b + 12, 0, 4);
                               // 7 is odd, so the 128 code bytes of a block all differ modulo 256,
                               // and adding i shifts the pattern from block to block.
                               for (int j = 0; j < 128; ++j) b[16 + j] = (uint8_t) (j * 7 + i); },
      nullptr },
    { ZARN_TYPE_Q6_K, "all code bits 0 (codes -32) and scale bytes 0x80 (-128)",
      [](uint8_t * b, int) { memset(b, 0, 192); memset(b + 192, 0x80, 16); put_half(b, 208, 0.001f); },
      nullptr },
    { ZARN_TYPE_IQ4_XS, "scales_l and scales_h 0: every group scale is -32",
      [](uint8_t * b, int i) { put_half(b, 0, 0.01f); memset(b + 2, 0, 6); for (int j = 0; j < 128; ++j) b[8 + j] = (uint8_t) (j * 13 + i); },
      nullptr },
    { ZARN_TYPE_IQ4_NL, "all nibbles 8 (level 1): the sum of the activation codes",
      [](uint8_t * b, int) { put_half(b, 0, 1.0f); memset(b + 2, 0x88, 16); },
      [](const prepared & p) { return activation_sum(ZARN_TYPE_Q8_0, p, 0, 96); } },
    { ZARN_TYPE_MXFP4, "exponent bytes 0, 1, 127 (and 255 with zero codes)",
      [](uint8_t * b, int i) { static const uint8_t e[3] = { 0, 1, 127 }; b[0] = e[i % 3];
                               // In block 0 the bytes are 0x00, 0x11 up to 0xFF, so every 4-bit
                               // code occurs in both halves of a byte. Later blocks shift this by
                               // i.
                               for (int j = 0; j < 16; ++j) b[1 + j] = (uint8_t) (j * 17 + i); },
      nullptr, 5 },
    { ZARN_TYPE_NVFP4, "scale bytes 0x00 and 0x7F contribute nothing, 0x38 is 1.0, 0x7E is 448",
      [](uint8_t * b, int i) { b[0] = 0x00; b[1] = 0x7F; b[2] = 0x38; b[3] = 0x7E;
                               // The code bytes vary within each sub-block, so codes matched with
                               // the wrong one of the four scales change the result.
                               for (int j = 0; j < 32; ++j) b[4 + j] = (uint8_t) (j * 29 + i); },
      nullptr },
    { ZARN_TYPE_Q1_0, "all sign bits set: the sum of the activations",
      [](uint8_t * b, int) { put_half(b, 0, 1.0f); memset(b + 2, 0xFF, 16); },
      [](const prepared & p) { return activation_sum(ZARN_TYPE_Q8_0, p, 0, 384); } },
    { ZARN_TYPE_Q1_0, "all sign bits clear: the negated sum",
      [](uint8_t * b, int) { put_half(b, 0, 1.0f); memset(b + 2, 0x00, 16); },
      [](const prepared & p) { return -activation_sum(ZARN_TYPE_Q8_0, p, 0, 384); } },
    { ZARN_TYPE_Q2_0, "every code byte 0x55 (codes 1): the result is 0",
      [](uint8_t * b, int) { put_half(b, 0, 1.0f); memset(b + 2, 0x55, 16); },
      [](const prepared &) { return 0.0; } },
    { ZARN_TYPE_Q2_0, "byte values spread over the codes",
      [](uint8_t * b, int i) { put_half(b, 0, 0.5f); for (int j = 0; j < 16; ++j) b[2 + j] = (uint8_t) (85 * i + 16 * j + j / 4); },
      nullptr },
    { ZARN_TYPE_TQ1_0, "packed bytes 128 decode to trits 1 (values 0)",
      [](uint8_t * b, int) { memset(b, 128, 52); put_half(b, 52, 1.0f); },
      [](const prepared &) { return 0.0; } },
    { ZARN_TYPE_TQ1_0, "packed bytes 255: every value +1",
      [](uint8_t * b, int) { memset(b, 255, 52); put_half(b, 52, 1.0f); },
      [](const prepared & p) { return activation_sum(ZARN_TYPE_Q8_K, p, 0, 768); } },
    { ZARN_TYPE_TQ1_0, "packed bytes 0: every value -1",
      [](uint8_t * b, int) { memset(b, 0, 52); put_half(b, 52, 1.0f); },
      [](const prepared & p) { return -activation_sum(ZARN_TYPE_Q8_K, p, 0, 768); } },
    { ZARN_TYPE_TQ1_0, "every byte value in some packed byte",
      [](uint8_t * b, int i) { for (int j = 0; j < 52; ++j) b[j] = (uint8_t) (52 * i + j); put_half(b, 52, 0.5f); },
      nullptr },
    { ZARN_TYPE_TQ2_0, "code bytes 0xAA (codes 2): the sum of the activations",
      [](uint8_t * b, int) { memset(b, 0xAA, 64); put_half(b, 64, 1.0f); },
      [](const prepared & p) { return activation_sum(ZARN_TYPE_Q8_K, p, 0, 768); } },
};

TEST(cpu_vec_dot, edge_blocks) {
    std::mt19937 rng(77);
    for (const edge_case & c : k_edge_cases) {
        const kernel & k = kernel_of(c.type);
        SCOPED_TRACE(testing::Message() << k.name << ": " << c.why);
        // an odd block count, so the wide forms' tails run too; the open byte sweep takes five blocks
        // to reach every byte value, and five blocks take a four-block step and a tail
        const int nblocks = c.nblocks > 0 ? c.nblocks : c.type == ZARN_TYPE_TQ1_0 && !c.expect ? 5 : 3;
        const int nn = nblocks * k.qk;
        // The setter gets the block index as well, which lets a case vary its bytes or exponent
        // from block to block. The generator is then used for the activations alone.
        const prepared p = prepare(k, nblocks, nn, [&](uint8_t * w, int m) {
            for (int i = 0; i < m; ++i) c.set(w + k.wsize * i, i);
        }, rng);
        check_case(k, p, nn);
        if (c.expect) {
            // Testing generic is enough, as check_case has already tied the other forms to it. The
            // relative term leaves room for rounding that sum_abs does not cover.
            EXPECT_NEAR(run(k.generic, nn, p), c.expect(p), tolerance(nn, p.sum_abs) + 1e-6 * std::fabs(c.expect(p)));
        }
    }
}


// The wide forms of the 32-value types add four blocks' 16-bit pair sums before widening them; blocks of
// the largest codes against activation codes of 127 show any overflow there. Unit scales keep the sums
// exact integers.
struct extreme_case {
    // Types listed here must have 32-value blocks: the test below makes one partner block for each
    // weight block and counts 32 values in it.
    zarn_type type;
    // The exact result is computed from this number, so it must match what the bytes written by
    // set decode to.
    int value;                              // every weight value
    std::function<void(uint8_t * b)> set;   // one weight block
};

// The q5_1 row comes close to the 16-bit limit: 31 * 127 = 3937 for a product, 7874 for a pair and
// 31496 for four blocks' pairs, against a maximum of 32767.
const extreme_case k_extreme_cases[] = {
    { ZARN_TYPE_Q4_0, -8, [](uint8_t * b) { put_half(b, 0, 1.0f); memset(b + 2, 0x00, 16); } },
    { ZARN_TYPE_Q4_1, 15, [](uint8_t * b) { put_half(b, 0, 1.0f); put_half(b, 2, 0.0f); memset(b + 4, 0xFF, 16); } },
    { ZARN_TYPE_Q5_0, -16, [](uint8_t * b) { put_half(b, 0, 1.0f); memset(b + 2, 0x00, 20); } },
    { ZARN_TYPE_Q5_1, 31, [](uint8_t * b) { put_half(b, 0, 1.0f); put_half(b, 2, 0.0f); memset(b + 4, 0xFF, 20); } },
    { ZARN_TYPE_IQ4_NL, -127, [](uint8_t * b) { put_half(b, 0, 1.0f); memset(b + 2, 0x00, 16); } },
    { ZARN_TYPE_Q8_0, -127, [](uint8_t * b) { put_half(b, 0, 1.0f); memset(b + 2, 0x81, 32); } },
    { ZARN_TYPE_MXFP4, 12, [](uint8_t * b) { b[0] = 128; memset(b + 1, 0x77, 16); } }, // level 12 at half scale 1
};

TEST(cpu_vec_dot, folded_pair_sums_hold_the_largest_codes) {
    for (const extreme_case & c : k_extreme_cases) {
        const kernel & k = kernel_of(c.type);
        SCOPED_TRACE(k.name);
        const int nb = 9; // two four-block steps and a tail
        const int n = nb * k.qk;
        std::vector<uint8_t> w(k.wsize * nb), y(partner_size(k.partner) * nb);
        for (int i = 0; i < nb; ++i) {
            c.set(w.data() + k.wsize * i);
            uint8_t * b = y.data() + partner_size(k.partner) * i;
            put_half(b, 0, 1.0f);
            if (k.partner == ZARN_TYPE_Q8_1) {
                // The sum field matches 32 codes of 127, which is 4064 and exact as a half. The
                // q4_1 and q5_1 rows set their minimum to 0, so it adds nothing to the result.
                put_half(b, 2, 32.0f * 127.0f);
            }
            // The codes start after the scale in q8_0 and after the scale and the sum field in
            // q8_1.
            memset(b + (k.partner == ZARN_TYPE_Q8_1 ? 4 : 2), 127, 32);
        }
        // For q4_0 this is 9 * 32 * -8 * 127 = -292608. The largest magnitude in the table, 9 * 32
        // * 127 * 127 = 4645152, is still below 2^24, so an f32 holds every total exactly.
        const double exact = (double) nb * 32 * c.value * 127;
        EXPECT_EQ(run_form(k.generic, n, w, y), exact) << "generic";
        for (const form & f : wide_forms()) {
            if (f.runs) {
                EXPECT_EQ(run_form(form_of(k, f.name), n, w, y), exact) << f.name;
            }
        }
    }
}
// Super-block types whose wide forms gather byte products in 16-bit pair sums before the scales: the
// largest codes and scales against activation codes of -128 (which q8_K rows can hold) and 127 show
// any overflow there. Unit factors and no minimum keep every sum an exact integer.
struct extreme_k_case {
    zarn_type type;
    // Code and scale are already multiplied together: the q3_K row has codes of -4 and scales of
    // -32, so each weight counts as 128.
    int weight;                           // every weight value times its sub-block scale
    std::function<void(uint8_t * b)> set; // one weight block
    const char * why;
};

// Each setter fills all the scale bytes as well as the codes, so every sub-block of a block is at
// the extreme together. Types with a minimum get 0 for it, which leaves the code products alone in
// the sum.
const extreme_k_case k_extreme_k_cases[] = {
    { ZARN_TYPE_Q4_K, 15 * 63, [](uint8_t * b) { put_half(b, 0, 1.0f); put_half(b, 2, 0.0f); memset(b + 4, 0xFF, 12 + 128); },
      "codes 15, scales 63" },
    { ZARN_TYPE_Q5_K, 31 * 63, [](uint8_t * b) { put_half(b, 0, 1.0f); put_half(b, 2, 0.0f); memset(b + 4, 0xFF, 12 + 32 + 128); },
      "codes 31 with every high bit, scales 63" },
    { ZARN_TYPE_Q6_K, -32 * 127, [](uint8_t * b) { memset(b, 0x00, 192); memset(b + 192, 127, 16); put_half(b, 208, 1.0f); },
      "codes -32, scales 127" },
    { ZARN_TYPE_Q2_K, 3 * 15, [](uint8_t * b) { memset(b, 0x0F, 16); memset(b + 16, 0xFF, 64); put_half(b, 80, 1.0f); put_half(b, 82, 0.0f); },
      "codes 3, scales 15, no minimum" },
    { ZARN_TYPE_Q3_K, -4 * -32, [](uint8_t * b) { memset(b, 0x00, 108); put_half(b, 108, 1.0f); },
      "codes -4 (no high bit), scales -32" },
};

TEST(cpu_vec_dot, super_block_pair_sums_hold_the_largest_codes) {
    for (const extreme_k_case & c : k_extreme_k_cases) {
        const kernel & k = kernel_of(c.type);
        // Both ends of the code range are needed: -128 has the larger magnitude, and 127 gives the
        // products the opposite sign.
        for (int a : { -128, 127 }) {
            SCOPED_TRACE(testing::Message() << k.name << ": " << c.why << ", activation codes " << a);
            const int nb = 5;
            const int n = nb * QK_K;
            std::vector<uint8_t> w(k.wsize * nb);
            // Built as typed blocks so the fields can be set by name, then copied to bytes because
            // run_form takes byte vectors.
            std::vector<block_q8_K> y(nb);
            for (int i = 0; i < nb; ++i) {
                c.set(w.data() + k.wsize * i);
                y[i].d = 1.0f;
                memset(y[i].qs, a, sizeof(y[i].qs));
                // Each group sum covers 16 equal codes, so it is -2048 or 2032 and fits 16 bits.
                // It has to match the codes for kernels that read it.
                for (int16_t & bsum : y[i].bsums) bsum = (int16_t) (16 * a);
            }
            std::vector<uint8_t> yb(sizeof(block_q8_K) * nb);
            memcpy(yb.data(), y.data(), yb.size());
            // For q6_K against -128 this is 1280 * -4064 * -128 = 665845760. That is above 2^24
            // but equals 635 * 2^20, so an f32 still holds it exactly and equality is a fair test.
            const double exact = (double) n * c.weight * a;
            EXPECT_EQ(run_form(k.generic, n, w, yb), exact) << "generic";
            for (const form & f : wide_forms()) {
                if (f.runs) {
                    EXPECT_EQ(run_form(form_of(k, f.name), n, w, yb), exact) << f.name;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Activation quantizers: every form writes the reference's bytes exactly.

struct quant_case {
    const char * why;
    // Must return a multiple of 256 values, so that the row is whole blocks in all three
    // activation formats.
    std::function<std::vector<float>(std::mt19937 &)> make;
};

const quant_case k_quant_cases[] = {
    { "random values", [](std::mt19937 & r) { return random_floats(1024, r); } },
    { "all zeros: scale 0, codes 0", [](std::mt19937 &) { return std::vector<float>(512, 0.0f); } },
    { "negative zeros", [](std::mt19937 &) { return std::vector<float>(512, -0.0f); } },
    { "halfway cases: largest magnitude 127 with values x.5",
      [](std::mt19937 &) {
          std::vector<float> x(512);
          // Each run of 32 starts with 127, which makes the q8_0 and q8_1 scale exactly 1. The
          // other values go from -29.5 to 30.5 and are therefore exact ties, where the rounding
          // rule decides the code.
          for (size_t i = 0; i < x.size(); ++i) x[i] = i % 32 == 0 ? 127.0f : (float) ((int) (i % 61) - 30) + 0.5f;
          return x;
      } },
    { "scale beyond the f16 range", [](std::mt19937 & r) { auto x = random_floats(512, r); for (float & v : x) v *= 3e6f; return x; } },
    { "tiny magnitudes", [](std::mt19937 & r) { auto x = random_floats(512, r); for (float & v : x) v *= 1e-30f; return x; } },
    { "largest magnitude first positive then negative",
      [](std::mt19937 & r) { auto x = random_floats(512, r); x[0] = 2.54f; x[1] = -2.54f; x[300] = -9.0f; x[301] = 9.0f; return x; } },
};

// out_bytes is the output size for 256 input values, which is eight blocks of q8_0 or q8_1 and one
// of q8_K. F lets the reference be any callable that takes the same three arguments.
template <typename F>
void check_quantizer(const char * name, size_t out_bytes, F ref, std::vector<std::pair<std::string, zarn_from_float_row_t>> forms) {
    std::mt19937 rng(4321);
    for (const quant_case & c : k_quant_cases) {
        SCOPED_TRACE(testing::Message() << name << ": " << c.why);
        const std::vector<float> x = c.make(rng);
        const int64_t k = (int64_t) x.size();
        // Sixteen bytes beyond the row are allocated and everything starts as 0xCD. The comparison
        // covers them, so a form that writes past the end where the reference does not is caught.
        std::vector<uint8_t> want(out_bytes * k / 256 + 16, 0xCD);
        ref(x.data(), want.data(), k);
        for (const auto & f : forms) {
            // Starts from the same filler as want, so bytes that neither side writes compare
            // equal.
            std::vector<uint8_t> got(want.size(), 0xCD);
            f.second(x.data(), got.data(), k);
            EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size())) << f.first << " form differs from the reference";
        }
    }
}

std::vector<std::pair<std::string, zarn_from_float_row_t>> quant_forms(zarn_from_float_row_t entry, zarn_from_float_row_t generic,
                                                                       zarn_from_float_row_t avx2, zarn_from_float_row_t avx512) {
    std::vector<std::pair<std::string, zarn_from_float_row_t>> f = { { "entry", entry }, { "generic", generic } };
    for (const form & w : wide_forms()) {
        // Both wide pointers are passed in, but one is listed only if its form runs here. Any wide
        // name other than avx2 takes the avx512 function.
        if (w.runs) f.push_back({ w.name, std::string(w.name) == "avx2" ? avx2 : avx512 });
    }
    return f;
}

TEST(cpu_quantize, q8_0_forms_give_the_reference_bytes) {
    check_quantizer("q8_0", 8 * sizeof(block_q8_0), zarn_quantize_row_q8_0_ref,
                    quant_forms(zarn_quantize_row_q8_0, zarn_quantize_row_q8_0_generic, FORM_AVX2(zarn_quantize_row_q8_0), FORM_AVX512(zarn_quantize_row_q8_0)));
}

TEST(cpu_quantize, q8_1_forms_give_the_reference_bytes) {
    check_quantizer("q8_1", 8 * sizeof(block_q8_1), zarn_quantize_row_q8_1_ref,
                    quant_forms(zarn_quantize_row_q8_1, zarn_quantize_row_q8_1_generic, FORM_AVX2(zarn_quantize_row_q8_1), FORM_AVX512(zarn_quantize_row_q8_1)));
}

TEST(cpu_quantize, q8_K_forms_give_the_reference_bytes) {
    check_quantizer("q8_K", sizeof(block_q8_K), zarn_quantize_row_q8_K_ref,
                    quant_forms(zarn_quantize_row_q8_K, zarn_quantize_row_q8_K_generic, FORM_AVX2(zarn_quantize_row_q8_K), FORM_AVX512(zarn_quantize_row_q8_K)));
}

// The vector forms hand blocks with a NaN or an infinity to the scalar steps, whose rounding gives
// such values their own codes.
TEST(cpu_quantize, q8_K_blocks_with_nan_or_infinity_give_the_reference_bytes) {
    std::mt19937 rng(99);
    std::vector<float> x = random_floats(4 * QK_K, rng);
    // One special value in each of the first three blocks and none in the fourth, so an ordinary
    // block after the special ones is checked as well.
    x[17]           = NAN;
    x[QK_K + 3]     = INFINITY;
    x[2 * QK_K + 9] = -INFINITY;
    std::vector<uint8_t> want(4 * sizeof(block_q8_K), 0xCD);
    zarn_quantize_row_q8_K_ref(x.data(), want.data(), (int64_t) x.size());
    for (const auto & f : quant_forms(zarn_quantize_row_q8_K, zarn_quantize_row_q8_K_generic, FORM_AVX2(zarn_quantize_row_q8_K),
                                      FORM_AVX512(zarn_quantize_row_q8_K))) {
        std::vector<uint8_t> got(want.size(), 0xCD);
        f.second(x.data(), got.data(), (int64_t) x.size());
        EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size())) << f.first << " form differs from the reference";
    }
}

TEST(cpu_quantize, q8_0_halfway_rounds_away_from_zero_like_the_reference) {
    std::vector<float> x(32, 0.0f);
    // The largest magnitude is 127, so the scale is 1 and 2.5 and -2.5 reach the rounding step as
    // exact ties. Rounding ties to even would give 2 and -2 instead of 3 and -3.
    x[0] = 127.0f; x[1] = 2.5f; x[2] = -2.5f;
    block_q8_0 b;
    zarn_quantize_row_q8_0(x.data(), &b, 32);
    EXPECT_EQ(zarn_fp16_to_fp32(b.d), 1.0f);
    EXPECT_EQ(b.qs[0], 127);
    EXPECT_EQ(b.qs[1], 3);
    EXPECT_EQ(b.qs[2], -3);
}

// The plain entries use the widest form this build has and this processor runs, and say so.
TEST(cpu_quantize, wide_forms_reported) {
    std::string widest = "generic";
    for (const form & f : wide_forms()) { // listed narrow to wide
        if (f.runs) {
            // The list runs from narrow to wide, so the last form that runs is the widest and
            // overwrites the earlier names.
            widest = f.name;
        } else {
            EXPECT_NE(std::string(f.why_not), "") << f.name << " does not run and gives no reason";
        }
    }
    EXPECT_EQ(std::string(zarn_cpu_kernel_form()), widest);
    // The expected enum value is derived from the same name, so the reported text and the reported
    // enum must both agree with the list.
    const zarn_cpu_form want = widest == "avx512" ? ZARN_CPU_FORM_AVX512
                             : widest == "avx2"   ? ZARN_CPU_FORM_AVX2
                                                  : ZARN_CPU_FORM_GENERIC;
    EXPECT_EQ(zarn_cpu_best_form(), want);
}

} // namespace
