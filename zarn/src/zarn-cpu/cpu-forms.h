#pragma once

// The one choice of form for the CPU kernel families (row kernels, quantized dot products and
// activation quantizers, tiled products, row conversions).
//
// Baseline: the `_generic` forms are plain C++ with no intrinsics, built for the library's x86-64
// target (x86-64-v3 in a portable build, the build machine's processor with ZARN_NATIVE); they
// define every result. The `_avx2` forms need AVX2/FMA/F16C, the `_avx512` forms AVX-512
// F/BW/DQ/VL/VNNI, each file built with its own flags; ZARN_CPU_BUILD_AVX2 / ZARN_CPU_BUILD_AVX512
// (one CMake fragment) say which were built. The `_avxvnni` forms, only of some prompt tiles, are AVX2
// code with the VEX byte dot products of AVX-VNNI (ZARN_CPU_BUILD_AVXVNNI): they take the place of the
// `_avx2` forms where the processor has AVX-VNNI and the AVX-512 forms are not used.
//
// A family's plain entry calls ZARN_CPU_ENTRY(name): fixed at compile time when the build's own
// target has the widest built form, else a pointer chosen once on first use. The CPU type-traits rows
// hold ZARN_CPU_PICK(name) itself, so a call through a row goes straight to the form.

#include <type_traits>

enum zarn_cpu_form {
    ZARN_CPU_FORM_GENERIC = 0,
    ZARN_CPU_FORM_AVX2    = 1,
    ZARN_CPU_FORM_AVX512  = 2,
};

// The widest form built into this library that this processor and its OS can run (CPUID once).
enum zarn_cpu_form zarn_cpu_best_form(void);

// The processor can run the wide forms (and the build has them).
bool zarn_cpu_can_run_avx2(void);
bool zarn_cpu_can_run_avx512(void);

// The AVX2 forms run here and the processor has AVX-VNNI (and the build has its forms).
bool zarn_cpu_can_run_avxvnni(void);

// Name of the form the plain entries use on this processor: "avx512", "avx2" or "generic".
const char * zarn_cpu_kernel_form(void);
// Name of the form of the families with an AVX-VNNI form (the interleaved prompt tiles) here:
// "avx512", "avxvnni", "avx2" or "generic".
const char * zarn_cpu_prompt_form(void);

// The best of the given forms for this processor; a form this build leaves out is nullptr.
template <typename F>
F zarn_cpu_pick_form(F generic, std::type_identity_t<F> avx2, std::type_identity_t<F> avx512) {
    switch (zarn_cpu_best_form()) {
        case ZARN_CPU_FORM_AVX512:
            if (avx512) {
                return avx512;
            }
            [[fallthrough]];
        case ZARN_CPU_FORM_AVX2:
            if (avx2) {
                return avx2;
            }
            [[fallthrough]];
        default:
            return generic;
    }
}

#ifdef ZARN_CPU_BUILD_AVX2
#define ZARN_CPU_FORM_AVX2_OF(name) (&name##_avx2)
#else
#define ZARN_CPU_FORM_AVX2_OF(name) nullptr
#endif
#ifdef ZARN_CPU_BUILD_AVX512
#define ZARN_CPU_FORM_AVX512_OF(name) (&name##_avx512)
#else
#define ZARN_CPU_FORM_AVX512_OF(name) nullptr
#endif

#define ZARN_CPU_PICK(name) zarn_cpu_pick_form(&name##_generic, ZARN_CPU_FORM_AVX2_OF(name), ZARN_CPU_FORM_AVX512_OF(name))

// A family with an AVX-VNNI form as well: that form where the AVX2 forms are the widest used and the
// processor has AVX-VNNI.
template <typename F>
F zarn_cpu_pick_form_vnni(F generic, std::type_identity_t<F> avx2, std::type_identity_t<F> avxvnni,
                          std::type_identity_t<F> avx512) {
    if (zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2 && avxvnni && zarn_cpu_can_run_avxvnni()) {
        return avxvnni;
    }
    return zarn_cpu_pick_form(generic, avx2, avx512);
}

#ifdef ZARN_CPU_BUILD_AVXVNNI
#define ZARN_CPU_FORM_AVXVNNI_OF(name) (&name##_avxvnni)
#else
#define ZARN_CPU_FORM_AVXVNNI_OF(name) nullptr
#endif

#define ZARN_CPU_PICK_VNNI(name)                                                                              \
    zarn_cpu_pick_form_vnni(&name##_generic, ZARN_CPU_FORM_AVX2_OF(name), ZARN_CPU_FORM_AVXVNNI_OF(name), \
                            ZARN_CPU_FORM_AVX512_OF(name))

#if defined(ZARN_CPU_BUILD_AVX512) && defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && \
    defined(__AVX512VL__) && defined(__AVX512VNNI__)
#define ZARN_CPU_FIXED_FORM ZARN_CPU_FORM_AVX512
#define ZARN_CPU_FIXED_AVX512 1
#define ZARN_CPU_ENTRY(name) name##_avx512
#elif defined(ZARN_CPU_BUILD_AVX2) && !defined(ZARN_CPU_BUILD_AVX512) && defined(__AVX2__) && defined(__FMA__) && \
    defined(__F16C__)
#define ZARN_CPU_FIXED_FORM ZARN_CPU_FORM_AVX2
#define ZARN_CPU_FIXED_AVX2 1
#define ZARN_CPU_ENTRY(name) name##_avx2
#else
#define ZARN_CPU_ENTRY(name) ([] { static const auto f = ZARN_CPU_PICK(name); return f; }())
#endif

// The entry of a family with an AVX-VNNI form: fixed where the build's own target settles the choice.
#if defined(ZARN_CPU_FIXED_AVX512)
#define ZARN_CPU_ENTRY_VNNI(name) name##_avx512
#elif defined(ZARN_CPU_FIXED_AVX2) && !defined(ZARN_CPU_BUILD_AVXVNNI)
#define ZARN_CPU_ENTRY_VNNI(name) name##_avx2
#elif defined(ZARN_CPU_FIXED_AVX2) && defined(__AVXVNNI__)
#define ZARN_CPU_ENTRY_VNNI(name) name##_avxvnni
#else
#define ZARN_CPU_ENTRY_VNNI(name) ([] { static const auto f = ZARN_CPU_PICK_VNNI(name); return f; }())
#endif
