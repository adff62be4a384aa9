#pragma once

// Shared measuring helper of the bench programs: the header every program prints, this machine's
// references measured in the same run (multi-threaded memory read bandwidth, OpenBLAS sgemm), timing
// with warm-up and median, and the one-line result format
//
//     matmul q4_0 4096x14336 rows=1 threads=8   41.2 GB/s  ref 48.9 GB/s  ratio 0.84  goal 0.80
//
// Bench programs exit 0 whatever the ratio; `--quick` shrinks every size for a CTest smoke run.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

struct bench_options {
    bool quick     = false; // --quick: small sizes, few repeats
    int  n_threads = 1;     // --threads N (-t N); default: the processors this process may use
};

// Reads --quick and --threads; unknown arguments end the program with a usage line, which lists the
// program's own options (own_usage, read before this call) first.
bench_options bench_parse_args(int argc, char ** argv, const char * own_usage = nullptr);

// Processor brand and features, threads, build type; a loud warning for unoptimised or sanitised builds.
void bench_print_header(const char * program, const bench_options & opt);

double bench_median(std::vector<double> values);

// Runs fn `warmup` times, then `repeats` times; the median wall time of one run in seconds.
template <typename F>
double bench_time_median(F && fn, int warmup, int repeats) {
    for (int i = 0; i < warmup; ++i) {
        fn();
    }
    std::vector<double> times;
    times.reserve((size_t) repeats);
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    return bench_median(std::move(times));
}

// Keeps a computed value alive so the work behind it is not optimised away.
void bench_keep(uint64_t value);
void bench_keep(const void * ptr);

// Size in bytes of the last-level cache, all instances together: sysfs (cpu0's highest cache level times
// the groups of processors that share one), else CPUID (AMD's L3 descriptor, then the deterministic
// cache leaf), else 512 MiB.
size_t bench_llc_bytes();

// Read bandwidth in GB/s (1e9 bytes) over a buffer of n_bytes split across n_threads: the best of a few
// read kernels (2, 4 or 8 independent streams per thread, 32-byte vector loads into several
// accumulators, with and without software prefetch), each the median of `repeats` full passes after
// one warm-up pass. `kernel` names the one that won. Pick n_bytes far above bench_llc_bytes() (a
// virtual machine may sit on more cache than it reports); on a shared machine measure beside each
// case, as the load changes.
struct bench_bandwidth {
    double       gbps;
    const char * kernel;
};
bench_bandwidth bench_read_bandwidth(int n_threads, size_t n_bytes, int repeats);
double bench_read_bandwidth_gbps(int n_threads, size_t n_bytes, int repeats);

// A buffer kept for repeated references beside each case: best() is the fastest of `passes` timed
// passes (after a warm-up one) of every read kernel on n_threads, the best a loaded machine reads at
// that moment.
class bench_read_buffer {
public:
    explicit bench_read_buffer(size_t n_bytes);
    ~bench_read_buffer();
    bench_read_buffer(const bench_read_buffer &) = delete;
    bench_read_buffer & operator=(const bench_read_buffer &) = delete;
    bench_bandwidth best(int n_threads, int passes) const;
    size_t size() const { return n; }

private:
    size_t    n;
    uint8_t * bytes;
};

// Processor time of the whole process so far (every thread, user and system), in seconds.
double bench_process_cpu_seconds();

// Ends OpenBLAS's worker threads, which after each threaded product yield in a loop for about a tenth
// of a second and would take the cores of whatever is timed next; its next threaded product starts them
// again. Does nothing where the library has no such entry.
void bench_blas_end_workers();

// OpenBLAS cblas_sgemm on n x n x n f32 matrices with n_threads threads; median GFLOP/s.
double bench_sgemm_gflops(int n_threads, int n, int repeats);

// Fused multiply-add peak in 1e9 single-precision multiply-adds per second on n_threads threads: ten
// independent chains per thread in the widest vectors this processor has (AVX-512, else AVX2), median of
// a few runs; 0 without FMA. --quick runs far fewer.
double bench_fma_peak_gmadds(int n_threads, bool quick);

// Byte dot-product peak in 1e9 multiply-adds per second on n_threads threads: ten independent chains
// of 512-bit vpdpbusd per thread, median of a few runs; 0 where the processor lacks AVX-512 VNNI.
double bench_vnni_peak_gmadds(int n_threads, bool quick);
// The same with ten chains of the 256-bit VEX vpdpbusd (the ceiling of the AVX2 and AVX-VNNI tiles);
// 0 where the processor lacks AVX-VNNI.
double bench_vnni256_peak_gmadds(int n_threads, bool quick);

// The same with ten chains of two 256-bit vpmaddubsw summed in 16 bits and one vpmaddwd (the ceiling of
// the AVX2 tiles on a processor without VNNI); 0 without AVX2.
double bench_maddubs_peak_gmadds(int n_threads, bool quick);
// The same with ten chains of vpsignb, vpmaddubsw and vpmaddwd (32 multiply-adds): the ceiling of
// products of signed byte codes (q8_0 by q8_0) without VNNI; 0 without AVX2.
double bench_sign_maddubs_peak_gmadds(int n_threads, bool quick);

// One result line: label, measured value and reference in the same unit, ratio and goal.
// `note`, when given, follows the line in parentheses (what the reference was, for instance).
void bench_print_line(const std::string & label, double value, double ref, const char * unit, double ratio, double goal,
                      const char * note = nullptr);

// A ZBNF grammar of JSON documents whose root is an object, shared by the grammar and sampler benches.
extern const char * const bench_json_grammar;
