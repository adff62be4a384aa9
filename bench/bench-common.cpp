#include "bench-common.h"

#include "zarn-cpu.h"
#include "zarn.h"
#include "zarn-cpu/cpu-forms.h"

#include <cblas.h>
#include <cpuid.h>
#include <dlfcn.h>
#include <immintrin.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>

// OpenBLAS's own thread control; its cblas.h is not always the one on the include path.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" char * openblas_get_corename(void);
extern "C" char * openblas_get_config(void);

#ifndef BENCH_BUILD_TYPE
#define BENCH_BUILD_TYPE "unknown"
#endif

namespace {

volatile uint64_t g_sink = 0;

int default_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 1;
}

std::string cpu_brand() {
    unsigned regs[12] = {};
    unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
    if (max_ext < 0x80000004u) {
        return "unknown processor";
    }
    for (unsigned i = 0; i < 3; ++i) {
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    }
    char brand[49] = {};
    memcpy(brand, regs, 48);
    std::string s = brand;
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? "unknown processor" : s.substr(b, e - b + 1);
}

std::string cpu_features() {
    unsigned a, b, c, d;
    std::string out;
    auto add = [&](bool has, const char * name) {
        if (has) {
            out += out.empty() ? "" : " ";
            out += name;
        }
    };
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        add(c & bit_SSE4_2, "sse4.2");
        add(c & bit_AVX, "avx");
        add(c & bit_FMA, "fma");
        add(c & bit_F16C, "f16c");
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        add(b & bit_AVX2, "avx2");
        add(b & bit_AVX512F, "avx512f");
        add(b & bit_AVX512BW, "avx512bw");
        add(b & bit_AVX512VL, "avx512vl");
        add(c & bit_AVX512VNNI, "avx512vnni");
    }
    if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) {
        add(a & bit_AVXVNNI, "avxvnni");
        add(a & bit_AVX512BF16, "avx512bf16");
    }
    return out.empty() ? "none detected" : out;
}

// Ten independent chains of 512-bit byte dot products (64 multiply-adds each): what the quantized
// tiles' integer work can reach per thread. Written in assembly: from the intrinsic, the compiler copied
// every chain to another register and back each step (18 moves per 10 dot products, about a third off
// the rate on a core without vector move elimination).
__attribute__((target("avx512f,avx512vnni"))) int32_t vnni_chains(uint64_t iters) {
    const __m512i u = _mm512_set1_epi8(1), s = _mm512_set1_epi8(1);
    __m512i a0 = _mm512_set1_epi32(0), a1 = _mm512_set1_epi32(1), a2 = _mm512_set1_epi32(2), a3 = _mm512_set1_epi32(3);
    __m512i a4 = _mm512_set1_epi32(4), a5 = _mm512_set1_epi32(5), a6 = _mm512_set1_epi32(6), a7 = _mm512_set1_epi32(7);
    __m512i a8 = _mm512_set1_epi32(8), a9 = _mm512_set1_epi32(9);
    for (uint64_t i = 0; i < iters; ++i) {
        __asm__("vpdpbusd %[s], %[u], %[a0]\n\t"
                "vpdpbusd %[s], %[u], %[a1]\n\t"
                "vpdpbusd %[s], %[u], %[a2]\n\t"
                "vpdpbusd %[s], %[u], %[a3]\n\t"
                "vpdpbusd %[s], %[u], %[a4]\n\t"
                "vpdpbusd %[s], %[u], %[a5]\n\t"
                "vpdpbusd %[s], %[u], %[a6]\n\t"
                "vpdpbusd %[s], %[u], %[a7]\n\t"
                "vpdpbusd %[s], %[u], %[a8]\n\t"
                "vpdpbusd %[s], %[u], %[a9]"
                : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [a4] "+v"(a4), [a5] "+v"(a5),
                  [a6] "+v"(a6), [a7] "+v"(a7), [a8] "+v"(a8), [a9] "+v"(a9)
                : [u] "v"(u), [s] "v"(s));
    }
    __m512i sum = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                                   _mm512_add_epi32(_mm512_add_epi32(a4, a5), _mm512_add_epi32(a6, a7)));
    sum = _mm512_add_epi32(sum, _mm512_add_epi32(a8, a9));
    alignas(64) int32_t out[16];
    _mm512_store_si512(out, sum);
    return out[0] + out[15];
}

// The ten 256-bit chains' sums folded into one value the compiler cannot drop.
__attribute__((target("avx2"))) int32_t fold_chains256(const __m256i (&a)[10]) {
    __m256i sum = a[0];
    for (int k = 1; k < 10; ++k) {
        sum = _mm256_add_epi32(sum, a[k]);
    }
    alignas(32) int32_t out[8];
    _mm256_store_si256((__m256i *) out, sum);
    return out[0] + out[7];
}

// The 256-bit VEX form of vnni_chains (32 multiply-adds each).
__attribute__((target("avx2,avxvnni"))) int32_t vnni256_chains(uint64_t iters) {
    const __m256i u = _mm256_set1_epi8(1), s = _mm256_set1_epi8(1);
    __m256i a0 = _mm256_set1_epi32(0), a1 = _mm256_set1_epi32(1), a2 = _mm256_set1_epi32(2), a3 = _mm256_set1_epi32(3);
    __m256i a4 = _mm256_set1_epi32(4), a5 = _mm256_set1_epi32(5), a6 = _mm256_set1_epi32(6), a7 = _mm256_set1_epi32(7);
    __m256i a8 = _mm256_set1_epi32(8), a9 = _mm256_set1_epi32(9);
    for (uint64_t i = 0; i < iters; ++i) {
        __asm__("%{vex%} vpdpbusd %[s], %[u], %[a0]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a1]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a2]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a3]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a4]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a5]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a6]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a7]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a8]\n\t"
                "%{vex%} vpdpbusd %[s], %[u], %[a9]"
                : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5),
                  [a6] "+x"(a6), [a7] "+x"(a7), [a8] "+x"(a8), [a9] "+x"(a9)
                : [u] "x"(u), [s] "x"(s));
    }
    return fold_chains256({ a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 });
}

// Where there is no VNNI: ten independent chains of the AVX2 tiles' best byte step, two 256-bit
// vpmaddubsw summed in 16 bits and widened by one vpmaddwd (64 multiply-adds, three multiply operations),
// added to a 32-bit sum. In assembly for the reason above; the two products' registers are reused by
// every chain (renaming keeps the chains apart).
__attribute__((target("avx2"))) int32_t maddubs_chains(uint64_t iters) {
    const __m256i u = _mm256_set1_epi8(1), s = _mm256_set1_epi8(1), one = _mm256_set1_epi16(1);
    __m256i a0 = _mm256_set1_epi32(0), a1 = _mm256_set1_epi32(1), a2 = _mm256_set1_epi32(2), a3 = _mm256_set1_epi32(3);
    __m256i a4 = _mm256_set1_epi32(4), a5 = _mm256_set1_epi32(5), a6 = _mm256_set1_epi32(6), a7 = _mm256_set1_epi32(7);
    __m256i a8 = _mm256_set1_epi32(8), a9 = _mm256_set1_epi32(9);
    __m256i t0, t1;
#define BENCH_MADDUBS_STEP(acc)                                                                            \
    "vpmaddubsw %[s], %[u], %[t0]\n\t"                                                                     \
    "vpmaddubsw %[s], %[u], %[t1]\n\t"                                                                     \
    "vpaddw %[t1], %[t0], %[t0]\n\t"                                                                       \
    "vpmaddwd %[one], %[t0], %[t0]\n\t"                                                                    \
    "vpaddd %[t0], %[" #acc "], %[" #acc "]\n\t"
    for (uint64_t i = 0; i < iters; ++i) {
        __asm__(BENCH_MADDUBS_STEP(a0) BENCH_MADDUBS_STEP(a1) BENCH_MADDUBS_STEP(a2) BENCH_MADDUBS_STEP(a3)
                BENCH_MADDUBS_STEP(a4) BENCH_MADDUBS_STEP(a5) BENCH_MADDUBS_STEP(a6) BENCH_MADDUBS_STEP(a7)
                BENCH_MADDUBS_STEP(a8) BENCH_MADDUBS_STEP(a9)
                : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5),
                  [a6] "+x"(a6), [a7] "+x"(a7), [a8] "+x"(a8), [a9] "+x"(a9), [t0] "=&x"(t0), [t1] "=&x"(t1)
                : [u] "x"(u), [s] "x"(s), [one] "x"(one));
    }
#undef BENCH_MADDUBS_STEP
    return fold_chains256({ a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 });
}

// Ten chains of the AVX2 q8_0 tile's step over signed codes: vpsignb, vpmaddubsw and vpmaddwd (32
// multiply-adds, each widened at once: two signed byte products already reach 2^15) added to a 32-bit sum.
__attribute__((target("avx2"))) int32_t sign_maddubs_chains(uint64_t iters) {
    const __m256i u = _mm256_set1_epi8(1), w = _mm256_set1_epi8(1), b = _mm256_set1_epi8(1), one = _mm256_set1_epi16(1);
    __m256i a0 = _mm256_set1_epi32(0), a1 = _mm256_set1_epi32(1), a2 = _mm256_set1_epi32(2), a3 = _mm256_set1_epi32(3);
    __m256i a4 = _mm256_set1_epi32(4), a5 = _mm256_set1_epi32(5), a6 = _mm256_set1_epi32(6), a7 = _mm256_set1_epi32(7);
    __m256i a8 = _mm256_set1_epi32(8), a9 = _mm256_set1_epi32(9);
    __m256i t0;
#define BENCH_SIGN_STEP(acc)                                                                               \
    "vpsignb %[w], %[b], %[t0]\n\t"                                                                         \
    "vpmaddubsw %[t0], %[u], %[t0]\n\t"                                                                     \
    "vpmaddwd %[one], %[t0], %[t0]\n\t"                                                                     \
    "vpaddd %[t0], %[" #acc "], %[" #acc "]\n\t"
    for (uint64_t i = 0; i < iters; ++i) {
        __asm__(BENCH_SIGN_STEP(a0) BENCH_SIGN_STEP(a1) BENCH_SIGN_STEP(a2) BENCH_SIGN_STEP(a3) BENCH_SIGN_STEP(a4)
                BENCH_SIGN_STEP(a5) BENCH_SIGN_STEP(a6) BENCH_SIGN_STEP(a7) BENCH_SIGN_STEP(a8) BENCH_SIGN_STEP(a9)
                : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5),
                  [a6] "+x"(a6), [a7] "+x"(a7), [a8] "+x"(a8), [a9] "+x"(a9), [t0] "=&x"(t0)
                : [u] "x"(u), [w] "x"(w), [b] "x"(b), [one] "x"(one));
    }
#undef BENCH_SIGN_STEP
    return fold_chains256({ a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 });
}

} // namespace

bench_options bench_parse_args(int argc, char ** argv, const char * own_usage) {
    bench_options opt;
    opt.n_threads = default_threads();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            opt.quick = true;
        } else if ((arg == "--threads" || arg == "-t") && i + 1 < argc) {
            const int n = atoi(argv[++i]);
            if (n < 1) {
                fprintf(stderr, "%s: --threads needs a positive count, got '%s'\n", argv[0], argv[i]);
                exit(2);
            }
            opt.n_threads = n;
        } else {
            fprintf(stderr, "usage: %s%s%s [--quick] [--threads N]\n", argv[0], own_usage ? " " : "", own_usage ? own_usage : "");
            exit(2);
        }
    }
    return opt;
}

void bench_print_header(const char * program, const bench_options & opt) {
    printf("%s\n", program);
    printf("  processor: %s\n", cpu_brand().c_str());
    printf("  features:  %s\n", cpu_features().c_str());
    // the forms the CPU kernels run in here, and the library the BLAS backend and the sgemm reference use
    printf("  kernels:   %s forms; OpenBLAS %s kernels (%s)\n", zarn_cpu_kernel_form(), openblas_get_corename(),
           openblas_get_config());
#ifdef ZARN_CPU_BUILD_AVXVNNI
    const char * vnni_tiles = "avxvnni";
#else
    const char * vnni_tiles = "avx2 (no avxvnni forms in this build)";
#endif
    // what a processor with AVX2 and no AVX-512 would run of the same build
    printf("  prompt tiles: %s here; an AVX2 processor without AVX-512 runs %s with AVX-VNNI, avx2 without "
           "(single-row kernels avx2 on both)\n", zarn_cpu_prompt_form(), vnni_tiles);
    printf("  threads:   %d%s\n", opt.n_threads, opt.quick ? "  (quick sizes)" : "");
#ifdef NDEBUG
    const char * c_assert = "off";
#else
    const char * c_assert = "on";
#endif
    printf("  build:     %s, C assert %s\n", BENCH_BUILD_TYPE, c_assert);

    bool loud = false;
#ifndef __OPTIMIZE__
    printf("  ******** WARNING: built without optimisation: figures are not representative ********\n");
    loud = true;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    printf("  ******** WARNING: built with a sanitizer: figures are not representative ********\n");
    loud = true;
#endif
    if (strcmp(BENCH_BUILD_TYPE, "Debug") == 0 && !loud) {
        printf("  ******** WARNING: Debug build: figures are not representative ********\n");
    }
    fflush(stdout);
}

double bench_median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void bench_keep(uint64_t value) {
    g_sink = g_sink + value;
}

void bench_keep(const void * ptr) {
    g_sink = g_sink + (uint64_t) (uintptr_t) ptr;
}

// Read kernels: each sums its slice in vector registers so the loads cannot be dropped. One core
// reaches memory speed only with many lines in flight, which the hardware prefetchers give for a few
// independent streams and a software prefetch a little ahead gives beyond them; which mix wins
// depends on the processor, so the reference takes the best.
// unsigned: the sums of arbitrary bytes wrap, which signed lanes may not
typedef unsigned long long bench_v4u64 __attribute__((vector_size(32)));

// `streams` equal parts of the slice read side by side, one 64-byte line of each per step, two
// 32-byte loads into two accumulators per stream; prefetch > 0 asks for the line that many bytes on.
template <int streams, int prefetch>
static uint64_t read_streams(const uint8_t * p, size_t n_bytes) {
    const size_t lines = n_bytes / 64 / streams; // per stream
    bench_v4u64 acc[streams][2] = {};
    for (size_t i = 0; i < lines; ++i) {
        for (int s = 0; s < streams; ++s) {
            const uint8_t * line = p + ((size_t) s * lines + i) * 64;
            if constexpr (prefetch > 0) {
                __builtin_prefetch(line + prefetch, 0, 3);
            }
            bench_v4u64 v0, v1;
            memcpy(&v0, line, 32);
            memcpy(&v1, line + 32, 32);
            acc[s][0] += v0;
            acc[s][1] += v1;
        }
    }
    bench_v4u64 t = {};
    for (int s = 0; s < streams; ++s) {
        t += acc[s][0] + acc[s][1];
    }
    uint64_t sum = (uint64_t) (t[0] + t[1] + t[2] + t[3]);
    for (size_t i = lines * streams * 64; i + 8 <= n_bytes; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        sum += w;
    }
    return sum;
}

// Every read kernel over the n_bytes at `bytes` on n_threads, a warm-up pass and `repeats` timed ones
// each: the best kernel by the median of its passes, or with `best_pass` by its fastest pass.
static bench_bandwidth read_bandwidth(const uint8_t * bytes, size_t n_bytes, int n_threads, int repeats, bool best_pass) {
    n_threads = std::max(1, n_threads);
    repeats   = std::max(1, repeats);
    static const struct {
        const char * name;
        uint64_t (*read)(const uint8_t *, size_t);
    } kernels[] = {
        { "2 streams",             read_streams<2, 0> },
        { "3 streams",             read_streams<3, 0> },
        { "4 streams",             read_streams<4, 0> },
        { "8 streams",             read_streams<8, 0> },
        { "2 streams, prefetch",   read_streams<2, 1024> },
        { "3 streams, prefetch",   read_streams<3, 1024> },
        { "4 streams, prefetch",   read_streams<4, 1024> },
        { "8 streams, prefetch",   read_streams<8, 1024> },
    };
    const int n_kernels = (int) (sizeof(kernels) / sizeof(kernels[0]));
    const int n_passes  = 1 + repeats; // a warm-up pass, then the timed ones

    // The workers live through all passes and start each one together, so thread start-up is not
    // timed; the calling thread is worker 0 and times the pass between the two barriers.
    std::barrier sync(n_threads);
    std::vector<uint64_t> sums((size_t) n_threads * 8); // one cache line per worker
    std::vector<double> seconds((size_t) n_kernels * n_passes);
    auto work = [&](int t) {
        const size_t lines = n_bytes / 64;
        for (int k = 0; k < n_kernels; ++k) {
            for (int r = 0; r < n_passes; ++r) {
                // a worker takes another slice each pass: a slice it read last time may still sit in
                // the cache nearest its core, which can be larger than the one the system reports
                const size_t slice = (size_t) (t + k * n_passes + r) % (size_t) n_threads;
                const size_t begin = lines * slice / (size_t) n_threads * 64;
                const size_t end   = lines * (slice + 1) / (size_t) n_threads * 64;
                sync.arrive_and_wait();
                const auto t0 = std::chrono::steady_clock::now();
                sums[(size_t) t * 8] += kernels[k].read(bytes + begin, end - begin);
                sync.arrive_and_wait();
                if (t == 0) {
                    seconds[(size_t) k * n_passes + r] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                }
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve((size_t) n_threads - 1);
    for (int t = 1; t < n_threads; ++t) {
        workers.emplace_back(work, t);
    }
    work(0);
    for (auto & w : workers) {
        w.join();
    }

    bench_bandwidth best = { 0.0, "none" };
    for (int k = 0; k < n_kernels; ++k) {
        const std::vector<double> timed(seconds.begin() + (ptrdiff_t) k * n_passes + 1, seconds.begin() + (ptrdiff_t) (k + 1) * n_passes);
        const double s = best_pass ? *std::min_element(timed.begin(), timed.end()) : bench_median(timed);
        const double gbps = s > 0 ? (double) n_bytes / s / 1e9 : 0.0;
        if (gbps > best.gbps) {
            best = { gbps, kernels[k].name };
        }
    }
    for (size_t t = 0; t < (size_t) n_threads; ++t) {
        bench_keep(sums[t * 8]);
    }
    return best;
}

// The tensor library's own allocation: the pages its weights and caches are read from, written with
// real values (the zero page would be read from cache).
static uint8_t * read_buffer_new(size_t n_bytes) {
    uint8_t * bytes = (uint8_t *) zarn_aligned_malloc(n_bytes);
    if (bytes == nullptr) {
        fprintf(stderr, "bench_read_bandwidth: cannot map %zu bytes\n", n_bytes);
        return nullptr;
    }
    for (size_t i = 0; i + 8 <= n_bytes; i += 8) {
        const uint64_t w = i * 0x9E3779B97F4A7C15ull;
        memcpy(bytes + i, &w, 8);
    }
    return bytes;
}

bench_bandwidth bench_read_bandwidth(int n_threads, size_t n_bytes, int repeats) {
    n_bytes = n_bytes / 64 * 64;
    uint8_t * bytes = read_buffer_new(n_bytes);
    if (bytes == nullptr) {
        return { 0.0, "none" };
    }
    const bench_bandwidth bw = read_bandwidth(bytes, n_bytes, n_threads, repeats, false);
    zarn_aligned_free(bytes, n_bytes);
    return bw;
}

bench_read_buffer::bench_read_buffer(size_t n_bytes) : n(n_bytes / 64 * 64), bytes(read_buffer_new(n)) {}

bench_read_buffer::~bench_read_buffer() {
    if (bytes != nullptr) {
        zarn_aligned_free(bytes, n);
    }
}

bench_bandwidth bench_read_buffer::best(int n_threads, int passes) const {
    return bytes != nullptr ? read_bandwidth(bytes, n, n_threads, passes, true) : bench_bandwidth{ 0.0, "none" };
}

double bench_read_bandwidth_gbps(int n_threads, size_t n_bytes, int repeats) {
    return bench_read_bandwidth(n_threads, n_bytes, repeats).gbps;
}

static size_t parse_cache_size(const std::string & text) {
    char * end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return 0;
    }
    const char unit = *end;
    return (size_t) v * (unit == 'K' ? 1024ull : unit == 'M' ? 1024ull * 1024 : unit == 'G' ? 1024ull * 1024 * 1024 : 1ull);
}

static std::string read_line(const std::string & path) {
    FILE * f = fopen(path.c_str(), "r");
    if (!f) {
        return "";
    }
    char buf[256] = {};
    const char * got = fgets(buf, sizeof(buf), f);
    fclose(f);
    std::string s = got ? buf : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// Processors named by a list such as "0-3,8-11".
static size_t count_cpu_list(const std::string & list) {
    size_t n = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t comma = list.find(',', pos);
        const std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t dash = part.find('-');
        if (dash == std::string::npos) {
            n += part.empty() ? 0 : 1;
        } else {
            n += (size_t) (atol(part.c_str() + dash + 1) - atol(part.c_str()) + 1);
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return n;
}

size_t bench_llc_bytes() {
    const long n_cpus = sysconf(_SC_NPROCESSORS_CONF);
    // sysfs: the highest level cache of cpu0, times the number of processor groups sharing one
    int best_level = 0;
    size_t best = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        const std::string level = read_line(dir + "level");
        if (level.empty()) {
            break;
        }
        const size_t size = parse_cache_size(read_line(dir + "size"));
        const size_t sharing = count_cpu_list(read_line(dir + "shared_cpu_list"));
        const size_t groups = sharing > 0 && n_cpus > 0 ? ((size_t) n_cpus + sharing - 1) / sharing : 1;
        if (atoi(level.c_str()) >= best_level && size > 0) {
            best_level = atoi(level.c_str());
            best = size * groups;
        }
    }
    if (best > 0) {
        return best;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    // AMD: L3 size in 512 KiB units
    if ((unsigned) __get_cpuid_max(0x80000000u, nullptr) >= 0x80000006u) {
        __cpuid(0x80000006u, a, b, c, d);
        if ((d >> 18) != 0) {
            return (size_t) (d >> 18) * 512 * 1024;
        }
    }
    // deterministic cache parameters: the last level listed
    if (__get_cpuid_max(0, nullptr) >= 4) {
        for (unsigned i = 0; i < 16; ++i) {
            __cpuid_count(4, i, a, b, c, d);
            if ((a & 31) == 0) {
                break;
            }
            const size_t size = (size_t) ((b >> 22) + 1) * (((b >> 12) & 0x3FF) + 1) * ((b & 0xFFF) + 1) * (c + 1);
            const size_t sharing = ((a >> 14) & 0xFFF) + 1;
            const size_t groups = n_cpus > 0 ? ((size_t) n_cpus + sharing - 1) / sharing : 1;
            best = size * groups;
        }
        if (best > 0) {
            return best;
        }
    }
    return (size_t) 512 << 20;
}

double bench_process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double) ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double) ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

void bench_blas_end_workers() {
    static auto shutdown = (int (*)(void)) dlsym(RTLD_DEFAULT, "blas_thread_shutdown_");
    if (shutdown != nullptr) {
        shutdown();
    }
}

double bench_sgemm_gflops(int n_threads, int n, int repeats) {
    openblas_set_num_threads(n_threads);
    std::vector<float> a((size_t) n * n), b((size_t) n * n), c((size_t) n * n);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = (float) ((i * 7) % 13) / 13.0f - 0.5f;
        b[i] = (float) ((i * 5) % 11) / 11.0f - 0.5f;
    }
    auto run = [&]() {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    };
    const double seconds = bench_time_median(run, 1, repeats);
    uint64_t bits;
    memcpy(&bits, &c[(size_t) n * n / 2], sizeof(float));
    bench_keep(bits);
    return seconds > 0 ? 2.0 * n * (double) n * n / seconds / 1e9 : 0.0;
}

namespace {

// Chains of fused multiply-adds, ten independent ones so that the latency of each is hidden behind
// the others on every FMA port; the sum of the chains comes back so that none is optimised away. The
// chain loop is unrolled so the chains stay in registers: kept in the array, each step went through
// memory and the store-to-load latency, not the FMA ports, set the rate (a quarter of the peak).
__attribute__((target("avx2,fma"))) float fma_chains_avx2(uint64_t iters) {
    const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(1e-4f);
    __m256 a[10];
    for (int k = 0; k < 10; ++k) {
        a[k] = _mm256_set1_ps(0.5f + 0.01f * (float) k);
    }
    for (uint64_t i = 0; i < iters; ++i) {
#pragma GCC unroll 10
        for (int k = 0; k < 10; ++k) {
            a[k] = _mm256_fmadd_ps(a[k], m, c);
        }
    }
    __m256 sum = a[0];
    for (int k = 1; k < 10; ++k) {
        sum = _mm256_add_ps(sum, a[k]);
    }
    float out[8];
    _mm256_storeu_ps(out, sum);
    return out[0] + out[7];
}

__attribute__((target("avx512f"))) float fma_chains_avx512(uint64_t iters) {
    const __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(1e-4f);
    __m512 a[10];
    for (int k = 0; k < 10; ++k) {
        a[k] = _mm512_set1_ps(0.5f + 0.01f * (float) k);
    }
    for (uint64_t i = 0; i < iters; ++i) {
#pragma GCC unroll 10
        for (int k = 0; k < 10; ++k) {
            a[k] = _mm512_fmadd_ps(a[k], m, c);
        }
    }
    __m512 sum = a[0];
    for (int k = 1; k < 10; ++k) {
        sum = _mm512_add_ps(sum, a[k]);
    }
    float out[16];
    _mm512_storeu_ps(out, sum);
    return out[0] + out[15];
}

} // namespace

double bench_fma_peak_gmadds(int n_threads, bool quick) {
    const bool has_avx512 = __builtin_cpu_supports("avx512f");
    if (!__builtin_cpu_supports("fma") && !has_avx512) {
        return 0.0;
    }
    const int lanes = has_avx512 ? 16 : 8;
    const uint64_t iters = quick ? (1u << 18) : (1u << 23);
    n_threads = std::max(1, n_threads);
    auto run = [&] {
        std::vector<std::thread> threads;
        std::vector<float> sums((size_t) n_threads);
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&, t] { sums[(size_t) t] = has_avx512 ? fma_chains_avx512(iters) : fma_chains_avx2(iters); });
        }
        for (auto & th : threads) {
            th.join();
        }
        uint32_t bits;
        memcpy(&bits, &sums[0], sizeof(bits));
        bench_keep((uint64_t) bits);
    };
    const double seconds = bench_time_median(run, 1, quick ? 3 : 5);
    return seconds > 0 ? (double) iters * 10.0 * lanes * n_threads / seconds / 1e9 : 0.0;
}

namespace {

// Multiply-adds a second of `chains` (ten chains of `lanes` byte products an iteration) on n_threads threads.
template <typename Chains>
double byte_dot_peak_gmadds(int n_threads, bool quick, int lanes, Chains chains) {
    const uint64_t iters = quick ? (1u << 16) : (1u << 22);
    n_threads = std::max(1, n_threads);
    const double seconds = bench_time_median([&] {
        std::vector<std::thread> threads;
        std::vector<int32_t> sums((size_t) n_threads);
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&, t] { sums[(size_t) t] = chains(iters); });
        }
        for (auto & th : threads) {
            th.join();
        }
        bench_keep((uint64_t) (uint32_t) sums[0]);
    }, 1, quick ? 3 : 5);
    return seconds > 0 ? (double) iters * 10.0 * lanes * n_threads / seconds / 1e9 : 0.0;
}

} // namespace

double bench_vnni_peak_gmadds(int n_threads, bool quick) {
    return zarn_cpu_has_avx512_vnni() ? byte_dot_peak_gmadds(n_threads, quick, 64, vnni_chains) : 0.0;
}

double bench_vnni256_peak_gmadds(int n_threads, bool quick) {
    return zarn_cpu_has_avx_vnni() ? byte_dot_peak_gmadds(n_threads, quick, 32, vnni256_chains) : 0.0;
}

double bench_maddubs_peak_gmadds(int n_threads, bool quick) {
    return __builtin_cpu_supports("avx2") ? byte_dot_peak_gmadds(n_threads, quick, 64, maddubs_chains) : 0.0;
}

double bench_sign_maddubs_peak_gmadds(int n_threads, bool quick) {
    return __builtin_cpu_supports("avx2") ? byte_dot_peak_gmadds(n_threads, quick, 32, sign_maddubs_chains) : 0.0;
}

void bench_print_line(const std::string & label, double value, double ref, const char * unit, double ratio, double goal,
                      const char * note) {
    printf("%s   %.4g %s  ref %.4g %s  ratio %.3g  goal %.2f%s%s%s\n", label.c_str(), value, unit, ref, unit, ratio, goal,
           note ? "  (" : "", note ? note : "", note ? ")" : "");
    fflush(stdout);
}

const char * const bench_json_grammar =
    "root   ::= object\n"
    "value  ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
    "object ::= \"{\" ws ( string \":\" ws value (\",\" ws string \":\" ws value)* )? \"}\" ws\n"
    "array  ::= \"[\" ws ( value (\",\" ws value)* )? \"]\" ws\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4}) )* \"\\\"\" ws\n"
    "number ::= (\"-\"? ([0-9] | [1-9] [0-9]{0,15})) (\".\" [0-9]+)? ([eE] [-+]? [0-9] [1-9]{0,15})? ws\n"
    "ws     ::= | \" \" | \"\\n\" [ \\t]{0,20}\n";
