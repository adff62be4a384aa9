#include "bench-common.h"

#include <cblas.h>
#include <cpuid.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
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

// Read kernels: each sums the slice's words so the loads cannot be dropped.
static uint64_t read_four_sums(const uint64_t * p, size_t n) {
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

typedef uint64_t bench_v8u64 __attribute__((vector_size(64)));

// Eight streams per thread, one 64-byte line from each per step: the prefetchers follow eight pages.
static uint64_t read_eight_streams(const uint64_t * p, size_t n) {
    const size_t lines = n / 8 / 8; // 64-byte lines per stream
    bench_v8u64 acc[8] = {};
    for (size_t i = 0; i < lines; ++i) {
        for (int s = 0; s < 8; ++s) {
            bench_v8u64 v;
            memcpy(&v, p + ((size_t) s * lines + i) * 8, sizeof(v));
            acc[s] += v;
        }
    }
    uint64_t sum = 0;
    for (int s = 0; s < 8; ++s) {
        for (int j = 0; j < 8; ++j) {
            sum += acc[s][j];
        }
    }
    return sum + read_four_sums(p + lines * 64, n - lines * 64);
}

// One stream of whole lines, four lines per step.
static uint64_t read_wide_lines(const uint64_t * p, size_t n) {
    bench_v8u64 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        bench_v8u64 v0, v1, v2, v3;
        memcpy(&v0, p + i, 64);
        memcpy(&v1, p + i + 8, 64);
        memcpy(&v2, p + i + 16, 64);
        memcpy(&v3, p + i + 24, 64);
        a0 += v0; a1 += v1; a2 += v2; a3 += v3;
    }
    const bench_v8u64 t = a0 + a1 + a2 + a3;
    uint64_t sum = 0;
    for (int j = 0; j < 8; ++j) {
        sum += t[j];
    }
    return sum + read_four_sums(p + i, n - i);
}

bench_bandwidth bench_read_bandwidth(int n_threads, size_t n_bytes, int repeats) {
    const size_t n_words = n_bytes / sizeof(uint64_t);
    n_bytes = n_words * sizeof(uint64_t);
    void * mem = mmap(nullptr, n_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        fprintf(stderr, "bench_read_bandwidth: cannot map %zu bytes\n", n_bytes);
        return { 0.0, "none" };
    }
    uint64_t * words = (uint64_t *) mem;
    // real pages: the zero page would be read from cache
    for (size_t i = 0; i < n_words; ++i) {
        words[i] = i * 0x9E3779B97F4A7C15ull;
    }

    const struct {
        const char * name;
        uint64_t (*read)(const uint64_t *, size_t);
    } kernels[] = {
        { "four sums", read_four_sums },
        { "eight streams", read_eight_streams },
        { "wide lines", read_wide_lines },
    };
    bench_bandwidth best = { 0.0, "none" };
    std::vector<uint64_t> sums((size_t) n_threads * 8); // one cache line per thread
    for (const auto & k : kernels) {
        auto pass = [&]() {
            std::vector<std::thread> workers;
            workers.reserve((size_t) n_threads);
            for (int t = 0; t < n_threads; ++t) {
                workers.emplace_back([&, t]() {
                    // slices start on a 64-byte line
                    const size_t begin = (n_words / 8 * (size_t) t / (size_t) n_threads) * 8;
                    const size_t end   = t + 1 == n_threads ? n_words : (n_words / 8 * (size_t) (t + 1) / (size_t) n_threads) * 8;
                    sums[(size_t) t * 8] += k.read(words + begin, end - begin);
                });
            }
            for (auto & w : workers) {
                w.join();
            }
        };
        const double seconds = bench_time_median(pass, 1, repeats);
        const double gbps = seconds > 0 ? (double) n_bytes / seconds / 1e9 : 0.0;
        if (gbps > best.gbps) {
            best = { gbps, k.name };
        }
    }
    for (size_t t = 0; t < (size_t) n_threads; ++t) {
        bench_keep(sums[t * 8]);
    }
    munmap(mem, n_bytes);
    return best;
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
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000006u) {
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

const char * const bench_json_grammar =
    "root   ::= object\n"
    "value  ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
    "object ::= \"{\" ws ( string \":\" ws value (\",\" ws string \":\" ws value)* )? \"}\" ws\n"
    "array  ::= \"[\" ws ( value (\",\" ws value)* )? \"]\" ws\n"
    "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4}) )* \"\\\"\" ws\n"
    "number ::= (\"-\"? ([0-9] | [1-9] [0-9]{0,15})) (\".\" [0-9]+)? ([eE] [-+]? [0-9] [1-9]{0,15})? ws\n"
    "ws     ::= | \" \" | \"\\n\" [ \\t]{0,20}\n";
