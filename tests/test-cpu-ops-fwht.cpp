// The Hadamard hint of a matrix product: the transform against the product with H / sqrt(n) in f64,
// its examples and refusals, and the plain product when reference kernels are asked for.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

using op_bench::abort_case;
using op_bench::check_abort_cases;
using op_bench::context;
using op_bench::fill_uniform;
using op_bench::get_f32;
using op_bench::set_f32;

// A product node over rows x of length n whose left operand is marked as the Hadamard matrix; the
// operand holds h (its values only matter when the hint is not taken).
zarn_tensor * hinted(context & b, zarn_tensor * x, const std::function<float(int64_t, int64_t)> & h) {
    const int64_t n = x->ne[0];
    zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { n, n });
    std::vector<float> av((size_t) (n * n));
    for (int64_t j = 0; j < n; j++)
        for (int64_t k = 0; k < n; k++) av[(size_t) (j * n + k)] = h(j, k);
    set_f32(a, av);
    return zarn_mul_mat_set_hint(zarn_mul_mat(b, a, x), 1);
}

float hadamard(int64_t n, int64_t j, int64_t k) {
    return (std::popcount((uint64_t) (j & k)) % 2 ? -1.0f : 1.0f) / std::sqrt((float) n);
}

TEST(cpu_fwht, examples) {
    const float s = 1.0f / std::sqrt(2.0f);
    struct fwht_case { std::vector<float> x; std::vector<float> want; const char * why; };
    const fwht_case cases[] = {
        { { 3.5f },           { 3.5f },                            "n = 1 copies the row" },
        { { 0.7f, -1.3f },    { 0.7f * s + -1.3f * s, 0.7f * s - -1.3f * s }, "n = 2: scaled, then one butterfly" },
        { { 1, 0, 0, 0 },     { 0.5f, 0.5f, 0.5f, 0.5f },          "n = 4 unit vector" },
        { { 1, 1, 1, 1 },     { 2, 0, 0, 0 },                      "n = 4 constant row" },
    };
    for (const fwht_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        const int64_t n = (int64_t) c.x.size();
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n });
        set_f32(x, c.x);
        // the operand holds zeros: the hinted node must not read it
        EXPECT_EQ(b.compute_all(hinted(b, x, [](int64_t, int64_t) { return 0.0f; })), c.want);
    }
}

TEST(cpu_fwht, rows_against_the_f64_product) {
    for (int64_t n : { 8, 64, 256 }) {
        SCOPED_TRACE(n);
        context b(16u << 20);
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 5, 3, 2 });
        fill_uniform(x, -2, 2, (uint32_t) n);
        const std::vector<float> got = b.compute_all(hinted(b, x, [n](int64_t j, int64_t k) { return hadamard(n, j, k); }));
        const std::vector<float> xv = get_f32(x);
        const size_t rows = xv.size() / (size_t) n;
        for (size_t r = 0; r < rows; r++) {
            for (int64_t j = 0; j < n; j++) {
                double want = 0, mag = 0;
                for (int64_t k = 0; k < n; k++) {
                    const double t = (std::popcount((uint64_t) (j & k)) % 2 ? -1.0 : 1.0) * xv[r * n + k];
                    want += t;
                    mag += std::fabs(t);
                }
                want /= std::sqrt((double) n);
                // log2(n) stages of one rounding each, plus the scaling, over terms of size mag / sqrt(n)
                const double tol = (std::log2((double) n) + 2) * 6e-8 * mag / std::sqrt((double) n);
                ASSERT_NEAR(got[r * n + j], want, tol) << r << "," << j;
            }
        }
    }
}

TEST(cpu_fwht, twice_gives_the_input_back) {
    context b;
    const int64_t n = 128;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 4 });
    fill_uniform(x, -1, 1, 3);
    const auto zero = [](int64_t, int64_t) { return 0.0f; };
    const std::vector<float> got = b.compute_all(hinted(b, hinted(b, x, zero), zero));
    const std::vector<float> xv = get_f32(x);
    for (size_t i = 0; i < xv.size(); i++) {
        EXPECT_NEAR(got[i], xv[i], 2e-6) << i;
    }
}

TEST(cpu_fwht, reference_kernels_compute_the_plain_product) {
    context b;
    const int64_t n = 16;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { n, 3 });
    fill_uniform(x, -1, 1, 4);
    // the operand is 2 I, not a Hadamard matrix: only the product shows it
    zarn_tensor * out = hinted(b, x, [](int64_t j, int64_t k) { return j == k ? 2.0f : 0.0f; });
    const std::vector<float> plain = b.compute_all(out, true);
    const std::vector<float> xv = get_f32(x);
    for (size_t i = 0; i < xv.size(); i++) {
        EXPECT_EQ(plain[i], 2 * xv[i]) << i;
    }
    const std::vector<float> fast = b.compute_all(out, false);
    EXPECT_NE(fast, plain);
}

TEST(cpu_fwht, refusals_name_the_check) {
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 6, 2 });
              b.compute(hinted(b, x, [](int64_t, int64_t) { return 0.0f; }), 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT((n & (n - 1)) == 0) failed", "row length 6" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 2 });
              zarn_tensor * n = hinted(b, x, [](int64_t, int64_t) { return 0.0f; });
              n->src[1] = b.tensor(ZARN_TYPE_F16, { 4, 2 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error - fwht is F32 only", "f16 rows" },
    };
    check_abort_cases(cases);
}

} // namespace
