// Quantize and dequantize rates of every quantized type, one thread, in million values per second.
// Reference: the single-thread rate of reading f32 values from memory, measured in the same run.
// No speed goal is set for these routines; the ratio shows how far each is from streaming its input.

#include "bench-common.h"

#include "zarn.h"
#include "zarn-cpu.h"
#include "zarn-quants.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Shared signature of the quantizers: source values, packed output, number of rows, values per
// row, then importance weights, which may be null. The dequantizers take one total value count
// instead of rows and row length.
typedef size_t (*rows_fn)(const float *, void *, int64_t, int64_t, const float *);

struct bench_type {
    zarn_type       type;
    rows_fn         quantize;
    zarn_to_float_t dequantize;
    bool            weighted; // has a search that reads importance values
};

// Each entry drives one pass of the loop in main. The type sizes the packed buffer that both
// functions of the entry work on, so the three must belong together.
const bench_type k_types[] = {
    { ZARN_TYPE_Q4_0,   zarn_quantize_q4_0,   zarn_dequantize_row_q4_0,   true  },
    { ZARN_TYPE_Q4_1,   zarn_quantize_q4_1,   zarn_dequantize_row_q4_1,   true  },
    { ZARN_TYPE_Q5_0,   zarn_quantize_q5_0,   zarn_dequantize_row_q5_0,   true  },
    { ZARN_TYPE_Q5_1,   zarn_quantize_q5_1,   zarn_dequantize_row_q5_1,   true  },
    { ZARN_TYPE_Q8_0,   zarn_quantize_q8_0,   zarn_dequantize_row_q8_0,   false },
    { ZARN_TYPE_Q2_K,   zarn_quantize_q2_K,   zarn_dequantize_row_q2_K,   true  },
    { ZARN_TYPE_Q3_K,   zarn_quantize_q3_K,   zarn_dequantize_row_q3_K,   true  },
    { ZARN_TYPE_Q4_K,   zarn_quantize_q4_K,   zarn_dequantize_row_q4_K,   true  },
    { ZARN_TYPE_Q5_K,   zarn_quantize_q5_K,   zarn_dequantize_row_q5_K,   true  },
    { ZARN_TYPE_Q6_K,   zarn_quantize_q6_K,   zarn_dequantize_row_q6_K,   true  },
    { ZARN_TYPE_IQ4_NL, zarn_quantize_iq4_nl, zarn_dequantize_row_iq4_nl, true  },
    { ZARN_TYPE_IQ4_XS, zarn_quantize_iq4_xs, zarn_dequantize_row_iq4_xs, true  },
    { ZARN_TYPE_TQ1_0,  zarn_quantize_tq1_0,  zarn_dequantize_row_tq1_0,  false },
    { ZARN_TYPE_TQ2_0,  zarn_quantize_tq2_0,  zarn_dequantize_row_tq2_0,  false },
    { ZARN_TYPE_MXFP4,  zarn_quantize_mxfp4,  zarn_dequantize_row_mxfp4,  false },
    { ZARN_TYPE_NVFP4,  zarn_quantize_nvfp4,  zarn_dequantize_row_nvfp4,  false },
    { ZARN_TYPE_Q1_0,   zarn_quantize_q1_0,   zarn_dequantize_row_q1_0,   false },
    { ZARN_TYPE_Q2_0,   zarn_quantize_q2_0,   zarn_dequantize_row_q2_0,   false },
};

// Deterministic values of roughly unit scale; the rates do not depend on their distribution.
void fill_values(std::vector<float> & x) {
    // The seed must not be zero: the shifts and xors below would then yield zero forever.
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (float & v : x) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits, 0 to 2^24-1, are centred and scaled to the range [-2, 2): 0 gives -2.0,
        // 2^23 gives 0.0 and 2^24-1 gives just under 2.0. 24 bits fit a float's significand, so
        // the conversion is exact.
        v = (float) ((int64_t) (s >> 40) - (1ll << 23)) * (1.0f / (1 << 22));
    }
}

void print_rate(const std::string & label, double mvals, double ref_mvals) {
    printf("%s   %.4g Mval/s  ref %.4g Mval/s  ratio %.3g  goal -\n", label.c_str(), mvals, ref_mvals, mvals / ref_mvals);
    // Flushed per line so that results show up during a long run even when stdout is a pipe or a
    // file.
    fflush(stdout);
}

} // namespace

int main(int argc, char ** argv) {
    bench_options opt = bench_parse_args(argc, argv);
    opt.n_threads = 1; // the converters are single-threaded routines; the rates are per thread
    bench_print_header("quant", opt);

    const size_t bw_bytes = opt.quick ? (size_t) 64 << 20 : (size_t) 512 << 20;
    const double read_gbps = bench_read_bandwidth_gbps(1, bw_bytes, opt.quick ? 3 : 7);
    // Bytes per second to millions of 4-byte floats per second: 20 GB/s becomes 5000 Mval/s.
    const double ref_mvals = read_gbps * 1e9 / sizeof(float) / 1e6;
    printf("reference: f32 read, 1 thread   %.4g GB/s = %.4g Mval/s\n", read_gbps, ref_mvals);

    const int64_t n_per_row = 4096;
    const int64_t nrows     = opt.quick ? 16 : 1024; // 64 K or 4 M values
    const int     repeats   = opt.quick ? 3 : 7;
    std::vector<float> x((size_t) (n_per_row * nrows));
    fill_values(x);
    // One weight per column, n_per_row in total rather than one per value of x. They cycle from
    // 0.5 (i = 0) to 1.5 (i = 16) and start again at i = 17.
    std::vector<float> imatrix((size_t) n_per_row);
    for (size_t i = 0; i < imatrix.size(); ++i) {
        imatrix[i] = 0.5f + (float) (i % 17) / 16.0f;
    }
    std::vector<float> y(x.size());
    // Divided by a time in seconds this gives the printed rate: 4194304 values in 0.01 s are about
    // 419 Mval/s.
    const double n_mvals = (double) x.size() / 1e6;

    for (const bench_type & t : k_types) {
        const std::string name = zarn_type_name(t.type);
        // Shared by the steps below, whose order matters: quantizing fills the buffer before
        // dequantizing reads it. For weighted types, the dequantizer therefore reads the output of
        // the weighted run.
        std::vector<uint8_t> q(zarn_row_size(t.type, n_per_row) * nrows);

        const double tq = bench_time_median([&]() {
            bench_keep((uint64_t) t.quantize(x.data(), q.data(), nrows, n_per_row, nullptr));
        }, 1, repeats);
        print_rate("quantize   " + name + " n=" + std::to_string(x.size()) + " threads=1", n_mvals / tq, ref_mvals);

        if (t.weighted) {
            const double tw = bench_time_median([&]() {
                bench_keep((uint64_t) t.quantize(x.data(), q.data(), nrows, n_per_row, imatrix.data()));
            }, 1, repeats);
            print_rate("quantize-w " + name + " n=" + std::to_string(x.size()) + " threads=1", n_mvals / tw, ref_mvals);
        }

        const double td = bench_time_median([&]() {
            // The packed rows lie back to back, so one call with the total count covers them all.
            t.dequantize(q.data(), y.data(), (int64_t) x.size());
            bench_keep(y.data());
        }, 1, repeats);
        print_rate("dequantize " + name + " n=" + std::to_string(x.size()) + " threads=1", n_mvals / td, ref_mvals);
    }
    // the activation rows a quantized product's inputs become, through the CPU backend's own form
    for (zarn_type type : { ZARN_TYPE_Q8_0, ZARN_TYPE_Q8_K }) {
        // Q8_0 is timed here again because this conversion comes from the CPU backend's traits
        // table, not from the quantizer listed in k_types.
        const zarn_from_float_t from_float = zarn_get_type_traits_cpu(type)->from_float;
        std::vector<uint8_t> q(zarn_row_size(type, n_per_row) * nrows);
        const double ta = bench_time_median([&]() {
            from_float(x.data(), q.data(), (int64_t) x.size());
            bench_keep(q.data());
        }, 1, repeats);
        print_rate(std::string("activation ") + zarn_type_name(type) + " n=" + std::to_string(x.size()) + " threads=1", n_mvals / ta,
                   ref_mvals);
    }
    return 0;
}
