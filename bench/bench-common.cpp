#include "bench-common.h"

#include <cblas.h>
#include <cpuid.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <thread>

// OpenBLAS's own thread control; its cblas.h is not always the one on the include path.
extern "C" void openblas_set_num_threads(int num_threads);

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

} // namespace

bench_options bench_parse_args(int argc, char ** argv) {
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
            fprintf(stderr, "usage: %s [--quick] [--threads N]\n", argv[0]);
            exit(2);
        }
    }
    return opt;
}

void bench_print_header(const char * program, const bench_options & opt) {
    printf("%s\n", program);
    printf("  processor: %s\n", cpu_brand().c_str());
    printf("  features:  %s\n", cpu_features().c_str());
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

static uint64_t read_slice(const uint64_t * p, size_t n) {
    // four independent sums keep several loads in flight; the adds vectorise
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
    }
    for (; i < n; ++i) {
        s0 += p[i];
    }
    return s0 + s1 + s2 + s3;
}

double bench_read_bandwidth_gbps(int n_threads, size_t n_bytes, int repeats) {
    const size_t n_words = n_bytes / sizeof(uint64_t);
    n_bytes = n_words * sizeof(uint64_t);
    void * mem = mmap(nullptr, n_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        fprintf(stderr, "bench_read_bandwidth_gbps: cannot map %zu bytes\n", n_bytes);
        return 0.0;
    }
    uint64_t * words = (uint64_t *) mem;
    // real pages: the zero page would be read from cache
    for (size_t i = 0; i < n_words; ++i) {
        words[i] = i * 0x9E3779B97F4A7C15ull;
    }

    std::vector<uint64_t> sums((size_t) n_threads * 8); // one cache line per thread
    auto pass = [&]() {
        std::vector<std::thread> workers;
        workers.reserve((size_t) n_threads);
        for (int t = 0; t < n_threads; ++t) {
            workers.emplace_back([&, t]() {
                const size_t begin = n_words * (size_t) t / (size_t) n_threads;
                const size_t end   = n_words * (size_t) (t + 1) / (size_t) n_threads;
                sums[(size_t) t * 8] += read_slice(words + begin, end - begin);
            });
        }
        for (auto & w : workers) {
            w.join();
        }
    };
    const double seconds = bench_time_median(pass, 1, repeats);
    for (size_t t = 0; t < (size_t) n_threads; ++t) {
        bench_keep(sums[t * 8]);
    }
    munmap(mem, n_bytes);
    return seconds > 0 ? (double) n_bytes / seconds / 1e9 : 0.0;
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

void bench_print_line(const std::string & label, double value, double ref, const char * unit, double ratio, double goal) {
    printf("%s   %.4g %s  ref %.4g %s  ratio %.3g  goal %.2f\n", label.c_str(), value, unit, ref, unit, ratio, goal);
    fflush(stdout);
}
