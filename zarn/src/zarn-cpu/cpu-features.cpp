// Processor features and brand, asked of the running processor once.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "cpu-features.h"
#include "cpu-forms.h"

#include <atomic>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Guards the CPUID code in the constructor. On other targets the constructor does nothing and each
// feature keeps its default.
#define ZARN_CPU_X86 1
#endif

namespace {

// What the processor offers, filled in once by the constructor and only read afterwards. A field
// whose CPUID leaf is out of reach stays false, zero or empty, so unknown counts as absent.
struct cpu_features {
    bool sse3 = false, ssse3 = false, avx = false, avx_vnni = false, avx2 = false, bmi2 = false;
    bool f16c = false, fma = false, avx512 = false, avx512_vbmi = false, avx512_vnni = false;
    bool avx512_bf16 = false, amx_int8 = false;
    bool amd = false;
    unsigned family = 0; // base family plus extended family (CPUID leaf 1)
    std::string brand;

    cpu_features() {
#ifdef ZARN_CPU_X86
        unsigned a = 0, b = 0, c = 0, d = 0;
        // The highest basic leaf, or 0 without CPUID; a leaf must not be read above it.
        const unsigned max_leaf = __get_cpuid_max(0, nullptr);
        if (max_leaf >= 1) {
            __cpuid(0, a, b, c, d);
            char vendor[13] = {};
            // The vendor text comes in the register order b, d, c. The thirteenth byte stays zero
            // and ends the string for strcmp.
            memcpy(vendor + 0, &b, 4);
            memcpy(vendor + 4, &d, 4);
            memcpy(vendor + 8, &c, 4);
            amd = strcmp(vendor, "AuthenticAMD") == 0;
            __cpuid_count(1, 0, a, b, c, d);
            family = (a >> 8) & 0xf;
            // The extended family counts only when the base field is full: 0xf + 0xb gives 0x1a,
            // the value zarn_cpu_row_walk_streams compares with.
            if (family == 0xf) {
                family += (a >> 20) & 0xff;
            }
            sse3  = c & (1u << 0);
            ssse3 = c & (1u << 9);
            fma   = c & (1u << 12);
            f16c  = c & (1u << 29);
            const bool osxsave = c & (1u << 27);
            const bool avx_hw  = c & (1u << 28);
            // the operating system must save the wide registers too
            bool ymm_ok = false, zmm_ok = false, tile_ok = false;
            // xgetbv is an invalid instruction unless the system has enabled XSAVE, so without
            // that bit the three flags stay false.
            if (osxsave) {
                unsigned lo = 0, hi = 0;
                __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
                // All bits of a mask must be set, hence the comparison with the mask itself. The
                // second mask contains the first, so zmm_ok implies ymm_ok.
                ymm_ok  = (lo & 0x6) == 0x6;
                zmm_ok  = (lo & 0xE6) == 0xE6;
                tile_ok = (lo & 0x60000) == 0x60000;
            }
            // A processor bit alone is not enough: using these instructions under a system that
            // does not enable the register state would fault.
            avx  = avx_hw && ymm_ok;
            fma  = fma && ymm_ok;
            f16c = f16c && ymm_ok;
            if (max_leaf >= 7) {
                __cpuid_count(7, 0, a, b, c, d);
                avx2 = (b & (1u << 5)) && ymm_ok;
                bmi2 = b & (1u << 8);
                const bool f  = b & (1u << 16);
                const bool dq = b & (1u << 17);
                const bool bw = b & (1u << 30);
                const bool vl = b & (1u << 31);
                // One flag for four subsets together, so a processor with only some of them counts
                // as having no AVX-512. The finer flags below build on it.
                avx512      = f && dq && bw && vl && zmm_ok;
                avx512_vbmi = (c & (1u << 1)) && avx512;
                avx512_vnni = (c & (1u << 11)) && avx512;
                amx_int8    = (d & (1u << 25)) && tile_ok;
                // Overwrites a to d, so everything wanted from subleaf 0 has to be read before
                // this call.
                __cpuid_count(7, 1, a, b, c, d);
                avx_vnni    = (a & (1u << 4)) && ymm_ok;
                avx512_bf16 = (a & (1u << 5)) && avx512;
            }
        }
        // Extended leaves have a limit of their own. The brand needs three of them, 16 bytes each,
        // and text has one byte more for the terminator.
        const unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
        if (max_ext >= 0x80000004u) {
            char text[49] = {};
            for (unsigned leaf = 0; leaf < 3; leaf++) {
                __cpuid(0x80000002u + leaf, a, b, c, d);
                memcpy(text + 16 * leaf + 0,  &a, 4);
                memcpy(text + 16 * leaf + 4,  &b, 4);
                memcpy(text + 16 * leaf + 8,  &c, 4);
                memcpy(text + 16 * leaf + 12, &d, 4);
            }
            brand = text;
            // Strips the blanks around the brand. Text of blanks alone finds no first character
            // and gives an empty string.
            const size_t first = brand.find_first_not_of(' ');
            const size_t last  = brand.find_last_not_of(' ');
            brand = first == std::string::npos ? std::string() : brand.substr(first, last - first + 1);
        }
#endif
    }
};

// The local static is built on the first call, and the language makes concurrent first callers
// wait for it.
const cpu_features & features() {
    static const cpu_features f;
    return f;
}

} // namespace

bool zarn_cpu_can_run_avx2(void) {
#ifdef ZARN_CPU_BUILD_AVX2
    // FMA and F16C are asked for as well, because the files of this form are built to use all
    // three.
    return features().avx2 && features().fma && features().f16c;
#else
    return false;
#endif
}

bool zarn_cpu_can_run_avx512(void) {
#ifdef ZARN_CPU_BUILD_AVX512
    // avx512_vnni already includes the four subsets and the system's support for the wide
    // registers, so no further test is needed.
    return zarn_cpu_can_run_avx2() && features().avx512_vnni;
#else
    return false;
#endif
}

bool zarn_cpu_can_run_avxvnni(void) {
#ifdef ZARN_CPU_BUILD_AVXVNNI
    return zarn_cpu_can_run_avx2() && features().avx_vnni;
#else
    return false;
#endif
}

enum zarn_cpu_form zarn_cpu_best_form(void) {
#ifdef ZARN_CPU_FIXED_FORM
    return ZARN_CPU_FIXED_FORM;
#else
    // Widest first, so a processor that can run both wide forms takes AVX-512. The choice is kept
    // for the life of the process.
    static const zarn_cpu_form best = zarn_cpu_can_run_avx512() ? ZARN_CPU_FORM_AVX512
                                    : zarn_cpu_can_run_avx2()   ? ZARN_CPU_FORM_AVX2
                                                                : ZARN_CPU_FORM_GENERIC;
    return best;
#endif
}

const char * zarn_cpu_kernel_form(void) {
    switch (zarn_cpu_best_form()) {
        case ZARN_CPU_FORM_AVX512: return "avx512";
        case ZARN_CPU_FORM_AVX2:   return "avx2";
        default:                   return "generic";
    }
}

const char * zarn_cpu_prompt_form(void) {
    // Mirrors the choice in zarn_cpu_pick_form_vnni and has to change with it: where AVX-512 is
    // the best form, AVX-VNNI is not reported even if present.
    if (zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2 && zarn_cpu_can_run_avxvnni()) {
        return "avxvnni";
    }
    return zarn_cpu_kernel_form();
}

namespace {
// In both counters 0 means not forced. Relaxed access is enough, as each value stands alone and no
// other data is published through it.
std::atomic<int> g_row_walk_forced { 0 };
std::atomic<int> g_short_walk_forced { 0 };
std::atomic<bool> g_stream_heads_off { false };
} // namespace

bool zarn_cpu_stream_heads_off(void) {
    return g_stream_heads_off.load(std::memory_order_relaxed);
}

void zarn_cpu_stream_heads_force_off(bool off) {
    g_stream_heads_off.store(off, std::memory_order_relaxed);
}

int zarn_cpu_row_walk_streams(void) {
    // AMD family 1Ah (Zen 5 class), one thread: two far streams read 1.2-1.4 times the rate of eight
    // near ones (the Ice Lake server core's best), alternated in one process
    static const int streams = features().amd && features().family >= 0x1a ? 2 : 8;
    // Read on every call, unlike the static above, so a bench can change it while running; a
    // forced value wins over the processor's own.
    const int forced = g_row_walk_forced.load(std::memory_order_relaxed);
    return forced != 0 ? forced : streams;
}

void zarn_cpu_row_walk_force_streams(int streams) {
    // Other counts are stored as 0 rather than refused: a request for 4 restores the default.
    g_row_walk_forced.store(streams == 2 || streams == 8 ? streams : 0, std::memory_order_relaxed);
}

int zarn_cpu_short_walk_streams(void) {
    // a Zen 5 core, alternated in one process: two streams read 1.3-1.6 times the rate of four over
    // 32 groups at one thread, 1.06-1.22 times over a token's chunks at 15
    const int forced = g_short_walk_forced.load(std::memory_order_relaxed);
    // Follows the row walk, forced or not: forcing that to 2 makes this 2 and forcing it to 8
    // makes this 4, unless this walk has a forced value of its own.
    return forced != 0 ? forced : zarn_cpu_row_walk_streams() == 2 ? 2 : 4;
}

void zarn_cpu_short_walk_force_streams(int streams) {
    g_short_walk_forced.store(streams == 1 || streams == 2 || streams == 4 ? streams : 0, std::memory_order_relaxed);
}

const char * zarn_cpu_brand(void) {
    // The pointer belongs to the static feature record, so callers must not free it.
    return features().brand.c_str();
}

int zarn_cpu_has_sse3(void)        { return features().sse3; }
int zarn_cpu_has_ssse3(void)       { return features().ssse3; }
int zarn_cpu_has_avx(void)         { return features().avx; }
int zarn_cpu_has_avx_vnni(void)    { return features().avx_vnni; }
int zarn_cpu_has_avx2(void)        { return features().avx2; }
int zarn_cpu_has_bmi2(void)        { return features().bmi2; }
int zarn_cpu_has_f16c(void)        { return features().f16c; }
int zarn_cpu_has_fma(void)         { return features().fma; }
int zarn_cpu_has_avx512(void)      { return features().avx512; }
int zarn_cpu_has_avx512_vbmi(void) { return features().avx512_vbmi; }
int zarn_cpu_has_avx512_vnni(void) { return features().avx512_vnni; }
int zarn_cpu_has_avx512_bf16(void) { return features().avx512_bf16; }
int zarn_cpu_has_amx_int8(void)    { return features().amx_int8; }

// Instruction sets of other processor families: never present here.
int zarn_cpu_has_neon(void)        { return 0; }
int zarn_cpu_has_arm_fma(void)     { return 0; }
int zarn_cpu_has_fp16_va(void)     { return 0; }
int zarn_cpu_has_dotprod(void)     { return 0; }
int zarn_cpu_has_matmul_int8(void) { return 0; }
int zarn_cpu_has_sve(void)         { return 0; }
int zarn_cpu_get_sve_cnt(void)     { return 0; }
int zarn_cpu_has_sme(void)         { return 0; }
int zarn_cpu_has_sme2(void)        { return 0; }
int zarn_cpu_has_riscv_v(void)     { return 0; }
int zarn_cpu_get_rvv_vlen(void)    { return 0; }
int zarn_cpu_has_vsx(void)         { return 0; }
int zarn_cpu_has_vxe(void)         { return 0; }
int zarn_cpu_has_wasm_simd(void)   { return 0; }

// The tiled matrix kernels are part of every build.
int zarn_cpu_has_vombafile(void)   { return 1; }
