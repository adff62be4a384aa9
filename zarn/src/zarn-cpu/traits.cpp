// Sets up the CPU side's process-wide state and answers per-type questions from it. zarn_cpu_init
// fills the lookup tables, reads the fusion switch and forces the type-traits table into being,
// once, under a critical section with an atomic flag as the fast way out. The traits table maps a
// tensor type to its row converter, dot product and multi-row kernels, chosen when the table is
// built and constant from then on; the getters below only index it. The row conversions serve both
// that table and the scalar accessors, which read, write and fill single elements of tensors with
// plain (non-block) types.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "quants.h"
#include "traits.h"

#include "vec.h"
#include "zarn-impl.h"

#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>

// ---------------------------------------------------------------------------------------------
// Lookup tables and the fusion switch

float       zarn_table_f32_f16[1 << 16];
// Both GELU tables are indexed by the raw 16 bits of a half-precision input and hold the result as
// half-precision bits, so a lookup needs no arithmetic.
zarn_fp16_t zarn_table_gelu_f16[1 << 16];
zarn_fp16_t zarn_table_gelu_quick_f16[1 << 16];
// Indexed by the raw exponent byte; entries are already halved, so a user of the table must not
// halve them again. The same holds for the table below.
float       zarn_table_f32_e8m0_half[256];
float       zarn_table_f32_ue4m3[256];

// Written only inside the critical section of zarn_cpu_init, before the done flag is stored; read
// without a lock afterwards.
static bool g_fusion_disabled = false;
// Guards the tables and the fusion switch: the release store at the end of the set-up pairs with
// the acquire load on entry, so a thread that sees true also sees the finished tables.
static std::atomic<bool> g_cpu_init_done{false};

// Gives false until zarn_cpu_init has run, whatever the environment says.
bool zarn_cpu_fusion_disabled(void) {
    return g_fusion_disabled;
}

void zarn_cpu_init(void) {
    // every graph plan and compute comes here: once the tables stand, return before the tensor core's
    // context below, whose buffer is mapped and unmapped (each unmapping interrupts every worker's core)
    if (g_cpu_init_done.load(std::memory_order_acquire)) {
        // The fast way out takes no lock.
        return;
    }
    // lets the tensor core build its own tables first
    struct zarn_init_params ip = { 0, nullptr, false };
    // Only the side effect of creating the context is wanted, so it is freed at once. This happens
    // before the critical section is entered, and several threads arriving together may each do
    // it.
    zarn_free(zarn_init(ip));

    zarn_critical_section_start();
    // Second look at the flag, now with the section held: a thread that waited here while another
    // did the work must not fill the tables again. Relaxed order is enough because the critical
    // section already orders the two threads.
    if (!g_cpu_init_done.load(std::memory_order_relaxed)) {
        for (uint32_t i = 0; i < (1u << 16); i++) {
            // The loop counter is the bit pattern itself, not a value, so the 65536 passes cover
            // every half-precision input, infinities and NaNs included.
            const zarn_fp16_t h = (zarn_fp16_t) i;
            const float x = zarn_fp16_to_fp32(h);
            zarn_table_f32_f16[i] = x;
            // The tanh approximation of GELU. For x = 1 the tanh argument is 0.7979 * 1.0447 =
            // 0.8336, its tanh is 0.6824, and the result is 0.5 * 1.6824 = 0.8412.
            const float gelu = (0.5f * x) * (1.0f + tanhf((0.7978846f * x) * std::fma(0.044715f * x, x, 1.0f)));
            zarn_table_gelu_f16[i] = zarn_fp32_to_fp16(gelu);
            // The cheaper form, x times a sigmoid of 1.702 * x: for x = 1 it is 1 / (1 + 0.1823) =
            // 0.8458, close to but not equal to the entry above, so the two tables are not
            // interchangeable.
            zarn_table_gelu_quick_f16[i] = zarn_fp32_to_fp16(x * (1.0f / (1.0f + expf(-1.702f * x))));
        }
        for (int e = 0; e < 256; e++) {
            // Entry e is 2^(e - 128). From e = 2 up, the float's exponent field is simply e - 1: e
            // = 128 gives field 127, which is 1.0. Entries 0 and 1 are 2^-128 and 2^-127, below
            // the smallest normal float, so no exponent field can express them and ldexpf builds
            // them as subnormals.
            zarn_table_f32_e8m0_half[e] = e < 2 ? ldexpf(1.0f, e - 128) : std::bit_cast<float>((uint32_t) (e - 1) << 23);
        }
        for (int u = 0; u < 256; u++) {
            const int v = u & 0x7F;
            // Code 0x7F is stored as 0 rather than decoded as an ordinary number, which would have
            // given 0.5 * 1.875 * 2^8 = 240.
            if (u == 0 || u == 0x7F) {
                zarn_table_f32_ue4m3[u] = 0.0f;
                continue;
            }
            // Four exponent bits above three mantissa bits, with the top bit masked off
            // beforehand.
            const int E = (v >> 3) & 0xF;
            const int M = v & 0x7;
            // Exponent 0 has no implicit leading 1: code 3 is 3 * 2^-9 before halving. Otherwise
            // the bias is 7: code 0x3C has E = 7 and M = 4, which is 1.5 * 2^0, stored as 0.75.
            const float val = E == 0 ? ldexpf((float) M, -9) : ldexpf(1.0f + (float) M / 8.0f, E - 7);
            zarn_table_f32_ue4m3[u] = 0.5f * val;
        }
        const char * env = getenv("ZARN_CPU_DISABLE_FUSION");
        // Only a value that atoi reads as 1 turns fusion off; an unset variable, 0, 2 or a word
        // leaves it on. The environment is read once, so later changes to it have no effect.
        g_fusion_disabled = env != nullptr && atoi(env) == 1;
        (void) zarn_get_type_traits_cpu(ZARN_TYPE_F32);
        // Must stay the last step: once the flag is visible, other threads return early and use
        // the tables without taking the lock.
        g_cpu_init_done.store(true, std::memory_order_release);
    }
    zarn_critical_section_end();
}

// ---------------------------------------------------------------------------------------------
// Row conversions

void zarn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n) {
    // A count of 0 does nothing, and a negative one would turn into a huge size in the cast below.
    if (n > 0) {
        memcpy(y, x, (size_t) n * sizeof(float));
    }
}

void zarn_cpu_fp32_to_fp16_generic(const float * x, zarn_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = zarn_fp32_to_fp16(x[i]);
    }
}

void zarn_cpu_fp16_to_fp32_generic(const zarn_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = zarn_fp16_to_fp32(x[i]);
    }
}

// Rounds to the nearest 16-bit value, ties to even, by integer arithmetic on the bits. The same
// function serves the row loop and the scalar setters, so both give the same bits.
static inline zarn_bf16_t fp32_to_bf16_one(float f) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    zarn_bf16_t r;
    // With the sign masked off, anything above the bit pattern of infinity is a NaN. Cutting off
    // the low half could leave a zero mantissa, so a mantissa bit is set: 0x7F800001 becomes
    // 0x7FC0 and not 0x7F80, which is infinity.
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
        r.bits = (uint16_t) ((u >> 16) | 64);
    } else {
        // Adds just under half a unit, or exactly half when the kept part is odd. The tie
        // 0x3F808000 has an even upper half and stays at 0x3F80; the tie 0x3F818000 has an odd one
        // and carries up to 0x3F82. A carry out of the mantissa moves into the exponent, which is
        // the correct next value.
        r.bits = (uint16_t) ((u + (0x7FFFu + ((u >> 16) & 1))) >> 16);
    }
    return r;
}

void zarn_cpu_fp32_to_bf16_generic(const float * x, zarn_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = fp32_to_bf16_one(x[i]);
    }
}

void zarn_cpu_bf16_to_fp32_generic(const zarn_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // Widening is exact: the 16 bits are the upper half of the float and the lower half is 0.
        y[i] = std::bit_cast<float>((uint32_t) x[i].bits << 16);
    }
}

// These four public names hold no conversion code; each passes its arguments on to the form that
// ZARN_CPU_ENTRY yields for it.
void zarn_cpu_fp32_to_fp16(const float * x, zarn_fp16_t * y, int64_t n) { ZARN_CPU_ENTRY(zarn_cpu_fp32_to_fp16)(x, y, n); }
void zarn_cpu_fp16_to_fp32(const zarn_fp16_t * x, float * y, int64_t n) { ZARN_CPU_ENTRY(zarn_cpu_fp16_to_fp32)(x, y, n); }
void zarn_cpu_fp32_to_bf16(const float * x, zarn_bf16_t * y, int64_t n) { ZARN_CPU_ENTRY(zarn_cpu_fp32_to_bf16)(x, y, n); }
void zarn_cpu_bf16_to_fp32(const zarn_bf16_t * x, float * y, int64_t n) { ZARN_CPU_ENTRY(zarn_cpu_bf16_to_fp32)(x, y, n); }

// toward zero, saturating at the int32 limits, NaN to 0
static inline int32_t fp32_to_i32_one(float f) {
    // The tests come before the cast because converting a NaN or an out-of-range float to an
    // integer is undefined in C++.
    if (std::isnan(f)) {
        return 0;
    }
    // INT32_MAX has no exact float, so the bound is 2^31 itself with >=; the largest float below
    // it, 2147483520, still fits.
    if (f >= 2147483648.0f) {
        return INT32_MAX;
    }
    // Strictly below, since -2^31 is exact as a float and fits in an int32.
    if (f < -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) f;
}

void zarn_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = fp32_to_i32_one(x[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// The CPU type-traits table

static void from_float_f32 (const float * x, void * y, int64_t n) { zarn_cpu_fp32_to_fp32(x, (float *) y, n); }
// Adapters with an untyped destination, so converters for different element types share one
// function pointer type in the table.
static void from_float_f16 (const float * x, void * y, int64_t n) { zarn_cpu_fp32_to_fp16(x, (zarn_fp16_t *) y, n); }
static void from_float_bf16(const float * x, void * y, int64_t n) { zarn_cpu_fp32_to_bf16(x, (zarn_bf16_t *) y, n); }
static void from_float_i32 (const float * x, void * y, int64_t n) { zarn_cpu_fp32_to_i32(x, (int32_t *) y, n); }

namespace {

// A one-row dot product with its three-row kernel, picked as one: the three-row kernel gives the bits
// of its own one-row form only, so it comes from the form the one-row choice lands on, or is null.
struct dot_forms {
    // Null stands for a form that is not part of this build; the macros below then give a pair of
    // nulls, which tests as false.
    zarn_vec_dot_t  one;
    // May be null while the one-row form is present, in which case the caller has only the one-row
    // form to use.
    zarn_vec_dot3_t three;
    explicit operator bool() const { return one != nullptr; }
};

#ifdef ZARN_CPU_BUILD_AVX2
// The suffixed function is named only when its build flag is set; otherwise the name never reaches
// the compiler or linker, so a build without that form needs no stub for it.
#define ZARN_DOT_FORMS_AVX2(one, three) (dot_forms { &one##_avx2, three })
#else
#define ZARN_DOT_FORMS_AVX2(one, three) (dot_forms { nullptr, nullptr })
#endif
#ifdef ZARN_CPU_BUILD_AVX512
#define ZARN_DOT_FORMS_AVX512(one, three) (dot_forms { &one##_avx512, three })
#else
#define ZARN_DOT_FORMS_AVX512(one, three) (dot_forms { nullptr, nullptr })
#endif

// every form has a three-row walk of its own
#define ZARN_PICK_DOTS_ALL(w)                                                                     \
    zarn_cpu_pick_form<dot_forms>({ &zarn_vec_dot_##w##_generic, &zarn_vec_dot3_##w##_generic }, \
                                  ZARN_DOT_FORMS_AVX2(zarn_vec_dot_##w, ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot3_##w)), \
                                  ZARN_DOT_FORMS_AVX512(zarn_vec_dot_##w, ZARN_CPU_FORM_AVX512_OF(zarn_vec_dot3_##w)))
// only the AVX2 form has one
#define ZARN_PICK_DOTS_AVX2(w, a)                                                                  \
    zarn_cpu_pick_form<dot_forms>({ &zarn_vec_dot_##w##_##a##_generic, nullptr },                 \
                                  ZARN_DOT_FORMS_AVX2(zarn_vec_dot_##w##_##a, ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot3_##w##_##a)), \
                                  ZARN_DOT_FORMS_AVX512(zarn_vec_dot_##w##_##a, nullptr))

// the AVX2 and AVX-512 forms have one
#define ZARN_PICK_DOTS_BOTH(w, a)                                                                  \
    zarn_cpu_pick_form<dot_forms>({ &zarn_vec_dot_##w##_##a##_generic, nullptr },                 \
                                  ZARN_DOT_FORMS_AVX2(zarn_vec_dot_##w##_##a, ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot3_##w##_##a)), \
                                  ZARN_DOT_FORMS_AVX512(zarn_vec_dot_##w##_##a, ZARN_CPU_FORM_AVX512_OF(zarn_vec_dot3_##w##_##a)))

// Parallel arrays indexed by tensor type. They start out null, so a null kernel pointer means the
// type has no such kernel in the chosen form. Nothing changes after the constructor.
struct type_traits_table {
    zarn_type_traits_cpu rows[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot3_t      dot3[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot3_t      dot2[ZARN_TYPE_COUNT] = {};
    zarn_vec_walk2_t     walk2[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot3_t      dot4[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot3_t      dot8[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot_pairs_t pairs[ZARN_TYPE_COUNT] = {};
    zarn_vec_dot_pairs_t pairs_far[ZARN_TYPE_COUNT] = {};

    // Replaces the one-row kernel that the row already holds together with the three-row one, so
    // the two cannot come from different forms. The row must be assigned first, since a later
    // whole-row assignment would overwrite the choice.
    void set_dots(enum zarn_type type, dot_forms f) {
        rows[type].vec_dot = f.one;
        dot3[type]         = f.three;
    }

    // The order matters: default rows, then full rows per type, then the paired dot choices, and
    // last the wider kernels, whose conditions compare against the final vec_dot.
    type_traits_table() {
        // Types not listed further down keep this row: no converter, no dot product, F32 as
        // partner type.
        for (auto & r : rows) {
            r = { nullptr, nullptr, ZARN_TYPE_F32, 0 };
        }
        rows[ZARN_TYPE_F32]  = { from_float_f32,  ZARN_CPU_PICK(zarn_vec_dot_f32),  ZARN_TYPE_F32,  1 };
        rows[ZARN_TYPE_F16]  = { from_float_f16,  ZARN_CPU_PICK(zarn_vec_dot_f16),  ZARN_TYPE_F16,  1 };
        rows[ZARN_TYPE_BF16] = { from_float_bf16, ZARN_CPU_PICK(zarn_vec_dot_bf16), ZARN_TYPE_BF16, 1 };
        // I32 can be converted to but has no dot product, so its null vec_dot must not be called.
        rows[ZARN_TYPE_I32]  = { from_float_i32,  nullptr,           ZARN_TYPE_F32,  0 };

        // quantized types: the row converter and the dot product with the activation partner type
        rows[ZARN_TYPE_Q4_0]   = { zarn_quantize_row_q4_0,   ZARN_CPU_PICK(zarn_vec_dot_q4_0_q8_0),   ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_Q4_1]   = { zarn_quantize_row_q4_1,   ZARN_CPU_PICK(zarn_vec_dot_q4_1_q8_1),   ZARN_TYPE_Q8_1, 1 };
        rows[ZARN_TYPE_Q5_0]   = { zarn_quantize_row_q5_0,   ZARN_CPU_PICK(zarn_vec_dot_q5_0_q8_0),   ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_Q5_1]   = { zarn_quantize_row_q5_1,   ZARN_CPU_PICK(zarn_vec_dot_q5_1_q8_1),   ZARN_TYPE_Q8_1, 1 };
        // Q8_0 is its own partner, so the same row serves it both as the stored type and as the
        // converted activation side.
        rows[ZARN_TYPE_Q8_0]   = { ZARN_CPU_PICK(zarn_quantize_row_q8_0),   ZARN_CPU_PICK(zarn_vec_dot_q8_0_q8_0),   ZARN_TYPE_Q8_0, 1 };
        // Q8_1 and Q8_K appear as the partner of other types, such as Q4_1 and Q4_K. They
        // therefore need a converter but have no dot product of their own.
        rows[ZARN_TYPE_Q8_1]   = { ZARN_CPU_PICK(zarn_quantize_row_q8_1),   nullptr,                  ZARN_TYPE_Q8_1, 1 };
        rows[ZARN_TYPE_Q8_K]   = { ZARN_CPU_PICK(zarn_quantize_row_q8_K),   nullptr,                  ZARN_TYPE_F32,  0 };
        rows[ZARN_TYPE_Q2_K]   = { zarn_quantize_row_q2_K,   ZARN_CPU_PICK(zarn_vec_dot_q2_K_q8_K),   ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_Q3_K]   = { zarn_quantize_row_q3_K,   ZARN_CPU_PICK(zarn_vec_dot_q3_K_q8_K),   ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_Q4_K]   = { zarn_quantize_row_q4_K,   ZARN_CPU_PICK(zarn_vec_dot_q4_K_q8_K),   ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_Q5_K]   = { zarn_quantize_row_q5_K,   ZARN_CPU_PICK(zarn_vec_dot_q5_K_q8_K),   ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_Q6_K]   = { zarn_quantize_row_q6_K,   ZARN_CPU_PICK(zarn_vec_dot_q6_K_q8_K),   ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_IQ4_NL] = { zarn_quantize_row_iq4_nl, ZARN_CPU_PICK(zarn_vec_dot_iq4_nl_q8_0), ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_IQ4_XS] = { zarn_quantize_row_iq4_xs, ZARN_CPU_PICK(zarn_vec_dot_iq4_xs_q8_K), ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_TQ1_0]  = { zarn_quantize_row_tq1_0,  ZARN_CPU_PICK(zarn_vec_dot_tq1_0_q8_K),  ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_TQ2_0]  = { zarn_quantize_row_tq2_0,  ZARN_CPU_PICK(zarn_vec_dot_tq2_0_q8_K),  ZARN_TYPE_Q8_K, 1 };
        rows[ZARN_TYPE_MXFP4]  = { zarn_quantize_row_mxfp4,  ZARN_CPU_PICK(zarn_vec_dot_mxfp4_q8_0),  ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_NVFP4]  = { zarn_quantize_row_nvfp4,  ZARN_CPU_PICK(zarn_vec_dot_nvfp4_q8_0),  ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_Q1_0]   = { zarn_quantize_row_q1_0,   ZARN_CPU_PICK(zarn_vec_dot_q1_0_q8_0),   ZARN_TYPE_Q8_0, 1 };
        rows[ZARN_TYPE_Q2_0]   = { zarn_quantize_row_q2_0,   ZARN_CPU_PICK(zarn_vec_dot_q2_0_q8_0),   ZARN_TYPE_Q8_0, 1 };

        // the types with three-row kernels: both forms from one choice
        set_dots(ZARN_TYPE_F32,    ZARN_PICK_DOTS_ALL(f32));
        set_dots(ZARN_TYPE_F16,    ZARN_PICK_DOTS_ALL(f16));
        set_dots(ZARN_TYPE_BF16,   ZARN_PICK_DOTS_ALL(bf16));
        set_dots(ZARN_TYPE_Q4_0,   ZARN_PICK_DOTS_AVX2(q4_0, q8_0));
        set_dots(ZARN_TYPE_Q4_1,   ZARN_PICK_DOTS_BOTH(q4_1, q8_1));
        set_dots(ZARN_TYPE_Q5_0,   ZARN_PICK_DOTS_BOTH(q5_0, q8_0));
        set_dots(ZARN_TYPE_Q5_1,   ZARN_PICK_DOTS_BOTH(q5_1, q8_1));
        set_dots(ZARN_TYPE_Q8_0,   ZARN_PICK_DOTS_BOTH(q8_0, q8_0));
        set_dots(ZARN_TYPE_IQ4_NL, ZARN_PICK_DOTS_BOTH(iq4_nl, q8_0));
        set_dots(ZARN_TYPE_MXFP4,  ZARN_PICK_DOTS_BOTH(mxfp4, q8_0));
        set_dots(ZARN_TYPE_Q4_K,   ZARN_PICK_DOTS_BOTH(q4_K, q8_K));
        set_dots(ZARN_TYPE_Q5_K,   ZARN_PICK_DOTS_BOTH(q5_K, q8_K));
        set_dots(ZARN_TYPE_Q6_K,   ZARN_PICK_DOTS_BOTH(q6_K, q8_K));

#ifdef ZARN_CPU_BUILD_AVX512
        // the two-, four- and eight-row walks where the AVX-512 one-row form is the chosen one
        if (rows[ZARN_TYPE_F32].vec_dot == &zarn_vec_dot_f32_avx512) {
            dot2[ZARN_TYPE_F32] = &zarn_vec_dot2_f32_avx512;
            dot4[ZARN_TYPE_F32] = &zarn_vec_dot4_f32_avx512;
            dot8[ZARN_TYPE_F32] = &zarn_vec_dot8_f32_avx512;
        }
        // Comparing function pointers asks which form was really picked, not merely which was
        // built. If another form won, the wider kernels stay null and results are not mixed
        // between forms.
        if (rows[ZARN_TYPE_F16].vec_dot == &zarn_vec_dot_f16_avx512) {
            dot2[ZARN_TYPE_F16] = &zarn_vec_dot2_f16_avx512;
            dot4[ZARN_TYPE_F16] = &zarn_vec_dot4_f16_avx512;
            dot8[ZARN_TYPE_F16] = &zarn_vec_dot8_f16_avx512;
            // F16 and Q8_0 have a pairs kernel; F32 gets none, so a lookup for it gives null even
            // where its other wide kernels are set.
            pairs[ZARN_TYPE_F16] = &zarn_vec_dot_pairs_f16_avx512;
        }
        // Q8_0 is the only type here with a walk2 and a far-pairs kernel.
        if (rows[ZARN_TYPE_Q8_0].vec_dot == &zarn_vec_dot_q8_0_q8_0_avx512) {
            dot2[ZARN_TYPE_Q8_0] = &zarn_vec_dot2_q8_0_q8_0_avx512;
            walk2[ZARN_TYPE_Q8_0] = &zarn_vec_walk2_q8_0_q8_0_avx512;
            dot4[ZARN_TYPE_Q8_0] = &zarn_vec_dot4_q8_0_q8_0_avx512;
            dot8[ZARN_TYPE_Q8_0] = &zarn_vec_dot8_q8_0_q8_0_avx512;
            pairs[ZARN_TYPE_Q8_0] = &zarn_vec_dot_pairs_q8_0_q8_0_avx512;
            pairs_far[ZARN_TYPE_Q8_0] = &zarn_vec_dot_pairs_far_q8_0_q8_0_avx512;
        }
#endif
    }
};

// Rows hold the chosen forms themselves: built once (zarn_cpu_init asks first), then a call through a
// row pays neither a guard nor a second indirection.
const type_traits_table & traits_table() {
    // C++ runs a function-local static's constructor exactly once even when threads race here, so
    // a getter called before zarn_cpu_init still gets a complete table.
    static const type_traits_table table;
    return table;
}

} // namespace

// The pointer refers into the static table: it stays valid for the life of the program and must
// not be freed. The type is used directly as an index and has to be below ZARN_TYPE_COUNT.
const struct zarn_type_traits_cpu * zarn_get_type_traits_cpu(enum zarn_type type) {
    return &traits_table().rows[type];
}

// Null for a type without such a kernel in the chosen form, as with the other kernel getters
// below; test the result before calling through it.
zarn_vec_dot3_t zarn_cpu_vec_dot3(enum zarn_type type) {
    return traits_table().dot3[type];
}

// Shares the three-row kernel's pointer type although it walks two rows; the four- and eight-row
// getters do so too. The type alone cannot catch a mix-up between them.
zarn_vec_dot3_t zarn_cpu_vec_dot2(enum zarn_type type) {
    return traits_table().dot2[type];
}

zarn_vec_walk2_t zarn_cpu_vec_walk2(enum zarn_type type) {
    return traits_table().walk2[type];
}

zarn_vec_dot3_t zarn_cpu_vec_dot4(enum zarn_type type) {
    return traits_table().dot4[type];
}

zarn_vec_dot3_t zarn_cpu_vec_dot8(enum zarn_type type) {
    return traits_table().dot8[type];
}

zarn_vec_dot_pairs_t zarn_cpu_vec_dot_pairs(enum zarn_type type) {
    return traits_table().pairs[type];
}

zarn_vec_dot_pairs_t zarn_cpu_vec_dot_pairs_far(enum zarn_type type) {
    return traits_table().pairs_far[type];
}

// ---------------------------------------------------------------------------------------------
// Scalar access

struct zarn_tensor * zarn_new_i32(struct zarn_context * ctx, int32_t value) {
    // The value is stored right away, so the context has to give the new tensor real memory.
    ZARN_ASSERT(!zarn_get_no_alloc(ctx));
    struct zarn_tensor * result = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, 1);
    zarn_set_i32(result, value);
    return result;
}

struct zarn_tensor * zarn_new_f32(struct zarn_context * ctx, float value) {
    ZARN_ASSERT(!zarn_get_no_alloc(ctx));
    struct zarn_tensor * result = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 1);
    zarn_set_f32(result, value);
    return result;
}

// Gives the scalar setters and getters the same saturation and NaN handling as the row conversion.
static inline int32_t to_i32(float f) { return fp32_to_i32_one(f); }

// Float types are cut toward zero, so 2.9 reads as 2 and -2.9 as -2, and a NaN reads as 0.
// Block-quantized types have no single addressable element and abort.
static inline int32_t get_i32_at(const struct zarn_tensor * t, const char * p) {
    switch (t->type) {
        case ZARN_TYPE_I8:   return *(const int8_t *) p;
        case ZARN_TYPE_I16:  return *(const int16_t *) p;
        case ZARN_TYPE_I32:  return *(const int32_t *) p;
        case ZARN_TYPE_F16:  return to_i32(zarn_fp16_to_fp32(*(const zarn_fp16_t *) p));
        case ZARN_TYPE_BF16: return to_i32(zarn_bf16_to_fp32(*(const zarn_bf16_t *) p));
        case ZARN_TYPE_F32:  return to_i32(*(const float *) p);
        default: ZARN_ABORT("fatal error");
    }
}

// Integers above 2^24 may be rounded on the way out: an I32 of 16777217 reads as 16777216. Use the
// i32 getter where the exact value matters.
static inline float get_f32_at(const struct zarn_tensor * t, const char * p) {
    switch (t->type) {
        case ZARN_TYPE_I8:   return (float) *(const int8_t *) p;
        case ZARN_TYPE_I16:  return (float) *(const int16_t *) p;
        case ZARN_TYPE_I32:  return (float) *(const int32_t *) p;
        case ZARN_TYPE_F16:  return zarn_fp16_to_fp32(*(const zarn_fp16_t *) p);
        case ZARN_TYPE_BF16: return zarn_bf16_to_fp32(*(const zarn_bf16_t *) p);
        case ZARN_TYPE_F32:  return *(const float *) p;
        default: ZARN_ABORT("fatal error");
    }
}

// Narrow integer types keep only the low bits, with no saturation: 300 stored as I8 becomes 44.
static inline void set_i32_at(const struct zarn_tensor * t, char * p, int32_t v) {
    switch (t->type) {
        case ZARN_TYPE_I8:   *(int8_t *) p  = (int8_t) v; break;
        case ZARN_TYPE_I16:  *(int16_t *) p = (int16_t) v; break;
        case ZARN_TYPE_I32:  *(int32_t *) p = v; break;
        case ZARN_TYPE_F16:  *(zarn_fp16_t *) p = zarn_fp32_to_fp16((float) v); break;
        case ZARN_TYPE_BF16: *(zarn_bf16_t *) p = fp32_to_bf16_one((float) v); break;
        case ZARN_TYPE_F32:  *(float *) p = (float) v; break;
        default: ZARN_ABORT("fatal error");
    }
}

// Saturation happens at the int32 limits only; the narrower types then keep the low bits of that
// result, so 300.7 stored as I8 goes through 300 to 44.
static inline void set_f32_at(const struct zarn_tensor * t, char * p, float v) {
    switch (t->type) {
        case ZARN_TYPE_I8:   *(int8_t *) p  = (int8_t) to_i32(v); break;
        case ZARN_TYPE_I16:  *(int16_t *) p = (int16_t) to_i32(v); break;
        case ZARN_TYPE_I32:  *(int32_t *) p = to_i32(v); break;
        case ZARN_TYPE_F16:  *(zarn_fp16_t *) p = zarn_fp32_to_fp16(v); break;
        case ZARN_TYPE_BF16: *(zarn_bf16_t *) p = fp32_to_bf16_one(v); break;
        case ZARN_TYPE_F32:  *(float *) p = v; break;
        default: ZARN_ABORT("fatal error");
    }
}

// Takes the same types as the accessors above, so an unsupported type aborts here, before a fill
// loop has written anything.
static size_t scalar_type_size(const struct zarn_tensor * t) {
    switch (t->type) {
        case ZARN_TYPE_I8:   return 1;
        case ZARN_TYPE_I16:  return 2;
        case ZARN_TYPE_I32:  return 4;
        case ZARN_TYPE_F16:  return 2;
        case ZARN_TYPE_BF16: return 2;
        case ZARN_TYPE_F32:  return 4;
        default: ZARN_ABORT("fatal error");
    }
}

// Fills the whole tensor with one value and returns the same tensor for chaining. Elements are
// taken as packed within a row, and rows as nb[1] bytes apart throughout, across the higher
// dimensions too.
struct zarn_tensor * zarn_set_i32(struct zarn_tensor * tensor, int32_t value) {
    const size_t  es = scalar_type_size(tensor);
    const int64_t nr = zarn_nrows(tensor);
    for (int64_t r = 0; r < nr; r++) {
        char * row = (char *) tensor->data + r * tensor->nb[1];
        for (int64_t i = 0; i < tensor->ne[0]; i++) {
            set_i32_at(tensor, row + i * es, value);
        }
    }
    return tensor;
}

// Walks memory just as zarn_set_i32 does, but stores through the float setter, so an integer
// tensor receives the value cut toward zero.
struct zarn_tensor * zarn_set_f32(struct zarn_tensor * tensor, float value) {
    const size_t  es = scalar_type_size(tensor);
    const int64_t nr = zarn_nrows(tensor);
    for (int64_t r = 0; r < nr; r++) {
        char * row = (char *) tensor->data + r * tensor->nb[1];
        for (int64_t i = 0; i < tensor->ne[0]; i++) {
            set_f32_at(tensor, row + i * es, value);
        }
    }
    return tensor;
}

// Uses the byte strides, so it also works for views and permuted tensors. With nb[0] = 4 and nb[1]
// = 16, element (2, 1, 0, 0) lies at 8 + 16 = 24 bytes. The indices are not checked against the
// shape.
static char * element_nd(const struct zarn_tensor * t, int i0, int i1, int i2, int i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// the contiguous i32 paths require packed elements
static void assert_packed(const struct zarn_tensor * t) {
    switch (t->type) {
        case ZARN_TYPE_I8:   ZARN_ASSERT(t->nb[0] == sizeof(int8_t)); break;
        case ZARN_TYPE_I16:  ZARN_ASSERT(t->nb[0] == sizeof(int16_t)); break;
        case ZARN_TYPE_I32:  ZARN_ASSERT(t->nb[0] == sizeof(int32_t)); break;
        case ZARN_TYPE_F16:  ZARN_ASSERT(t->nb[0] == sizeof(zarn_fp16_t)); break;
        case ZARN_TYPE_BF16: ZARN_ASSERT(t->nb[0] == sizeof(zarn_bf16_t)); break;
        case ZARN_TYPE_F32:  ZARN_ASSERT(t->nb[0] == sizeof(float)); break;
        default: ZARN_ABORT("fatal error");
    }
}

int32_t zarn_get_i32_1d(const struct zarn_tensor * tensor, int i) {
    // A flat index equals a memory position only in a contiguous tensor; otherwise it is first
    // split into four indices and then resolved through the strides.
    if (!zarn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        zarn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return zarn_get_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    assert_packed(tensor);
    return get_i32_at(tensor, (const char *) tensor->data + (size_t) i * scalar_type_size(tensor));
}

// const covers the tensor's description only; the element that its data pointer refers to is
// overwritten.
void zarn_set_i32_1d(const struct zarn_tensor * tensor, int i, int32_t value) {
    if (!zarn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        zarn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        zarn_set_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    assert_packed(tensor);
    set_i32_at(tensor, (char *) tensor->data + (size_t) i * scalar_type_size(tensor), value);
}

// Needs no packing check, unlike the flat form, because the address comes from the strides.
int32_t zarn_get_i32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3) {
    return get_i32_at(tensor, element_nd(tensor, i0, i1, i2, i3));
}

void zarn_set_i32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    set_i32_at(tensor, element_nd(tensor, i0, i1, i2, i3), value);
}

// Same two paths as the i32 getter but without the packing assertion; an unsupported type still
// aborts, in scalar_type_size or in the element reader.
float zarn_get_f32_1d(const struct zarn_tensor * tensor, int i) {
    if (!zarn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        zarn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return zarn_get_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    return get_f32_at(tensor, (const char *) tensor->data + (size_t) i * scalar_type_size(tensor));
}

void zarn_set_f32_1d(const struct zarn_tensor * tensor, int i, float value) {
    if (!zarn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        zarn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        zarn_set_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    // The value is converted to the tensor's own type here, so reading it back from an F16, BF16
    // or integer tensor may give a different number.
    set_f32_at(tensor, (char *) tensor->data + (size_t) i * scalar_type_size(tensor), value);
}

float zarn_get_f32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3) {
    return get_f32_at(tensor, element_nd(tensor, i0, i1, i2, i3));
}

// Like the flat setters, it writes through a const tensor, and the caller must keep the indices
// inside the shape.
void zarn_set_f32_nd(const struct zarn_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    set_f32_at(tensor, element_nd(tensor, i0, i1, i2, i3), value);
}
