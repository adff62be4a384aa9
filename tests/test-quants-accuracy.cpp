// Round-trip error of every format on normal data, weighted against unweighted quantization, the
// fallback for blocks without importance, and pinned digests of every quantizer's bytes.

#include "fixtures/quants-support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Runs the quantizers listed in k_quant_formats on seeded data and judges them in two ways: by the
// error left after dequantizing, and by a hash of the bytes they write. The expectations sit in
// k_error_limits and k_digests, which are searched by type, so a format added to k_quant_formats
// needs a row in both. A missing limit reads as 0.0 and fails the comparison, and a missing digest
// ends the digest test. Changing a seed, or the order in which random values are drawn, changes
// the input and with it the digests or the measured errors.
constexpr int64_t k_rows    = 1024;
constexpr int64_t k_per_row = 1024; // a multiple of every block size; 1M values in all

// The local static is filled on the first call and then shared by reference, so the 1,048,576
// values are generated once and both passes over a format see the same input.
const std::vector<float> & normal_data() {
    static const std::vector<float> data = quant_normal_values(42, (size_t) (k_rows * k_per_row));
    return data;
}

// Quantizes nrows rows, decodes them as one flat run and returns the root mean square difference.
// x must hold exactly nrows * n_per_row values, because y and the mean are sized from x. imatrix
// is null or holds n_per_row weights, which serve all rows.
double rmse_after_round_trip(const quant_format & f, const std::vector<float> & x, int64_t nrows, int64_t n_per_row,
                             const float * imatrix) {
    std::vector<uint8_t> q(zarn_row_size(f.type, n_per_row) * nrows);
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns double.
    EXPECT_EQ(f.quantize(x.data(), q.data(), nrows, n_per_row, imatrix), q.size());
    std::vector<float> y(x.size());
    f.dequantize(q.data(), y.data(), nrows * n_per_row);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        // The cast makes the subtraction run in double, so float rounding does not add to the
        // measured error.
        const double e = (double) x[i] - y[i];
        sum += e * e;
    }
    return std::sqrt(sum / (double) x.size());
}

struct error_limit {
    zarn_type type;
    double    max_rmse; // on N(0, 1) values, a little above what the format reaches
};

// Measured values (unweighted) in the comments; the limits leave about 5 % of room.
const error_limit k_error_limits[] = {
    { ZARN_TYPE_Q4_0,   0.089 }, // 0.0847
    { ZARN_TYPE_Q4_1,   0.082 }, // 0.0775
    { ZARN_TYPE_Q5_0,   0.045 }, // 0.0421
    { ZARN_TYPE_Q5_1,   0.040 }, // 0.0375
    { ZARN_TYPE_Q8_0,   0.006 }, // 0.0053
    { ZARN_TYPE_Q2_K,   0.309 }, // 0.2937
    { ZARN_TYPE_Q3_K,   0.157 }, // 0.1493
    { ZARN_TYPE_Q4_K,   0.075 }, // 0.0706
    { ZARN_TYPE_Q5_K,   0.038 }, // 0.0357
    { ZARN_TYPE_Q6_K,   0.019 }, // 0.0175
    { ZARN_TYPE_IQ4_NL, 0.080 }, // 0.0755
    { ZARN_TYPE_IQ4_XS, 0.080 }, // 0.0760
    { ZARN_TYPE_TQ1_0,  0.838 }, // 0.7980
    { ZARN_TYPE_TQ2_0,  0.838 }, // 0.7980
    { ZARN_TYPE_MXFP4,  0.121 }, // 0.1148
    { ZARN_TYPE_NVFP4,  0.101 }, // 0.0955
    { ZARN_TYPE_Q1_0,   0.626 }, // 0.5959
    { ZARN_TYPE_Q2_0,   0.748 }, // 0.7119
};

// A type without a row gets 0.0. A root mean square is not negative, so the strict EXPECT_LT then
// fails and the gap is noticed.
double limit_of(zarn_type t) {
    for (const error_limit & l : k_error_limits) {
        if (l.type == t) return l.max_rmse;
    }
    return 0.0;
}

} // namespace

TEST(quant_accuracy, round_trip_error_below_format_limit_and_weighted_no_worse) {
    const std::vector<float> & x = normal_data();
    // With equal weights no column is favoured, so the weighted result can be compared with the
    // plain one by the same unweighted error.
    const std::vector<float> uniform(k_per_row, 1.0f);
    for (const quant_format & f : k_quant_formats) {
        SCOPED_TRACE(zarn_type_name(f.type));
        const double e_plain    = rmse_after_round_trip(f, x, k_rows, k_per_row, nullptr);
        const double e_weighted = rmse_after_round_trip(f, x, k_rows, k_per_row, uniform.data());
        EXPECT_LT(e_plain, limit_of(f.type));
        // Equality has to pass: q8_0, for example, has the same pinned digest with and without
        // importance.
        EXPECT_LE(e_weighted, e_plain) << "unweighted rmse " << e_plain;
    }
}

TEST(quant_weighted, all_zero_importance_falls_back_to_unweighted) {
    // A block whose importance values are all zero has nothing to fit; it used to come out as zeros.
    const int64_t n_per_row = 512;
    // Two rows of 512 values. In a format with 256-value blocks a row is two blocks, so one can
    // have zero importance while the other keeps its weights.
    const std::vector<float> x = quant_normal_values(7, 2 * n_per_row);
    for (const quant_format & f : k_quant_formats) {
        if (!f.uses_imatrix) {
            continue;
        }
        SCOPED_TRACE(zarn_type_name(f.type));
        const size_t row_size = zarn_row_size(f.type, n_per_row);
        {
            SCOPED_TRACE("importance zero everywhere: the bytes of the unweighted quantizer");
            const std::vector<float> zero(n_per_row, 0.0f);
            std::vector<uint8_t> a(2 * row_size), b(2 * row_size);
            ASSERT_EQ(f.quantize(x.data(), a.data(), 2, n_per_row, zero.data()), a.size());
            ASSERT_EQ(f.quantize(x.data(), b.data(), 2, n_per_row, nullptr), b.size());
            // Comparing bytes is stricter than comparing decoded values: scales and codes must
            // both match the unweighted result.
            EXPECT_EQ(a, b);
        }
        {
            SCOPED_TRACE("importance zero over the first block only: that block still follows its input");
            const int64_t blck = zarn_blck_size(f.type);
            std::vector<float> imatrix(n_per_row, 1.0f);
            // The weights are per column, so this clears the first block of both rows; the error
            // below is taken from row 0.
            for (int64_t j = 0; j < blck; ++j) imatrix[j] = 0.0f;
            std::vector<uint8_t> q(2 * row_size);
            ASSERT_EQ(f.quantize(x.data(), q.data(), 2, n_per_row, imatrix.data()), q.size());
            std::vector<float> y(2 * n_per_row);
            f.dequantize(q.data(), y.data(), 2 * n_per_row);
            double err = 0.0, rms = 0.0;
            for (int64_t j = 0; j < blck; ++j) {
                err += (x[j] - y[j]) * (x[j] - y[j]);
                rms += x[j] * x[j];
            }
            // Both sums run over the same blck values, so the count cancels and the root is a
            // relative error. A block decoded to zeros gives err == rms and a ratio of 1, far
            // above 0.4.
            EXPECT_LT(std::sqrt(err / rms), 0.4);
        }
    }
}

namespace {

struct digest_case {
    zarn_type type;
    uint64_t  plain;    // quantize_<type> without importance
    // Equal to plain where importance does not change the bytes, as for q8_0 and mxfp4.
    uint64_t  weighted; // with the seeded importance vector
};

// Pinned bytes of every quantizer on the seeded input below: a faster form of any routine must
// reproduce them exactly.
const digest_case k_digests[] = {
    { ZARN_TYPE_Q4_0,   0x87E1277778F88706ull, 0x91A67EE8774898D2ull },
    { ZARN_TYPE_Q4_1,   0x048C9EC4F2653E09ull, 0x958A3F784DCAC2B7ull },
    { ZARN_TYPE_Q5_0,   0xB16973253A2B2D90ull, 0x09D5522F799A8F9Dull },
    { ZARN_TYPE_Q5_1,   0x6CE4B0203D8F6782ull, 0xB71186C395DBF404ull },
    { ZARN_TYPE_Q8_0,   0x922440944C007BE4ull, 0x922440944C007BE4ull },
    { ZARN_TYPE_Q2_K,   0x2ED20FF498409F57ull, 0x5ADFF89666424E77ull },
    { ZARN_TYPE_Q3_K,   0x6649A554CBC7EB13ull, 0xA0E0B2FEFA602D8Bull },
    { ZARN_TYPE_Q4_K,   0xA527530410A45B34ull, 0x33620C056B3AA3A8ull },
    { ZARN_TYPE_Q5_K,   0xE17339CFAAF3412Bull, 0xF6548BBF605EFAA3ull },
    { ZARN_TYPE_Q6_K,   0x418830698F71A9EBull, 0x6C7F637979512A63ull },
    { ZARN_TYPE_IQ4_NL, 0x8EF081430F6DA2F4ull, 0xE5B7F186C3513E97ull },
    { ZARN_TYPE_IQ4_XS, 0x49779041B8207FC5ull, 0xE45F1BFB74FC58A1ull },
    { ZARN_TYPE_TQ1_0,  0xB055232A7F2C304Aull, 0xB055232A7F2C304Aull },
    { ZARN_TYPE_TQ2_0,  0xC7F86F16A9D2CBD9ull, 0xC7F86F16A9D2CBD9ull },
    { ZARN_TYPE_MXFP4,  0x556F2881D8D0F4B2ull, 0x556F2881D8D0F4B2ull },
    { ZARN_TYPE_NVFP4,  0x2DF6B75F02679269ull, 0x2DF6B75F02679269ull },
    { ZARN_TYPE_Q1_0,   0x28383D73E86742F2ull, 0x28383D73E86742F2ull },
    { ZARN_TYPE_Q2_0,   0x824982FB05F99C5Dull, 0x824982FB05F99C5Dull },
};

} // namespace

TEST(quant_digest, quantizer_bytes_are_pinned) {
    const int64_t nrows = 8;
    const int64_t n_per_row = 1024;
    // One generator feeds x first and imatrix second, so an added, removed or reordered draw
    // shifts the values after it and changes the digests.
    quant_rng rng(20240611);
    std::vector<float> x((size_t) (nrows * n_per_row));
    for (size_t i = 0; i < x.size(); ++i) {
        // normal values with a few outliers and exact zeros, so the edge paths are in the digest too
        const float v = rng.normal();
        // Drawn for each element, even when the normal value is then discarded, so the generator
        // advances alike in all three cases. With v = 0.5, r = 0 stores 0, r = 1 stores 4 and
        // other remainders store 0.5.
        const uint64_t r = rng.next() % 64;
        x[i] = r == 0 ? 0.0f : (r == 1 ? 8.0f * v : v);
    }
    std::vector<float> imatrix(n_per_row);
    // A draw of 0 still gives a weight of 0.05, which keeps this input away from the
    // zero-importance fallback.
    for (float & w : imatrix) w = 0.05f + 2.0f * rng.uniform();
    for (const quant_format & f : k_quant_formats) {
        SCOPED_TRACE(zarn_type_name(f.type));
        const size_t row_size = zarn_row_size(f.type, n_per_row);
        std::vector<uint8_t> a(nrows * row_size), b(nrows * row_size);
        ASSERT_EQ(f.quantize(x.data(), a.data(), nrows, n_per_row, nullptr), a.size());
        ASSERT_EQ(f.quantize(x.data(), b.data(), nrows, n_per_row, imatrix.data()), b.size());
        const uint64_t da = quant_digest(a.data(), a.size());
        const uint64_t db = quant_digest(b.data(), b.size());
        const digest_case * pinned = nullptr;
        for (const digest_case & c : k_digests) if (c.type == f.type) pinned = &c;
        // Must stay ahead of the first use of pinned, which is null when the type has no row.
        ASSERT_NE(pinned, nullptr);
        if (da != pinned->plain || db != pinned->weighted) {
            // Shows both digests in the table's hex form when either differs. The zero padding
            // matters for values such as the plain q4_1 digest, which starts with a 0 digit.
            printf("    now { ZARN_TYPE_%s, 0x%016" PRIX64 "ull, 0x%016" PRIX64 "ull },\n", zarn_type_name(f.type), da, db);
        }
        // Non-fatal, so one run reports the mismatches of both digests and goes on to the
        // remaining formats.
        EXPECT_EQ(da, pinned->plain);
        EXPECT_EQ(db, pinned->weighted);
    }
}
