// FLASH_ATTN_EXT through the real compute loop against softmax(scale * Q K^T + slope * mask) V in f64:
// row, split-KV and tiled paths; grouped heads, soft-cap, ALiBi, sinks, fully masked rows.

#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"

#include "zarn.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct fa_case {
    int64_t   D;         // key and value row length
    int64_t   N;         // queries
    int64_t   n_kv;
    int64_t   n_head;
    int64_t   n_head_kv;
    zarn_type kv_type;
    bool      mask;
    bool      sinks;
    float     softcap;
    float     max_bias;
    const char * why;
};

const fa_case k_cases[] = {
    {  64,   3,   40, 8, 8, ZARN_TYPE_F32, false, false, 0.0f,  0.0f, "row path, plain heads, no mask" },
    {  64,   5,   77, 8, 2, ZARN_TYPE_F16, true,  false, 0.0f,  0.0f, "grouped heads 4, causal mask" },
    { 128,   2,   33, 8, 1, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "grouped heads 8, sinks" },
    { 128,   4,   50, 8, 8, ZARN_TYPE_F32, true,  false, 30.0f, 0.0f, "soft-cap" },
    {  64,   4,   50, 6, 6, ZARN_TYPE_F16, true,  false, 0.0f,  8.0f, "ALiBi over 6 heads (not a power of two)" },
    { 128,   1,  511, 8, 2, ZARN_TYPE_F16, true,  false, 0.0f,  0.0f, "one query, 511 keys: still the row path" },
    { 128,   1,  600, 8, 2, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "one query, 600 keys: split-KV path with sinks" },
    {  64,   1,  700, 4, 4, ZARN_TYPE_F32, false, false, 20.0f, 0.0f, "split-KV path, f32, soft-cap" },
    {  64,   1,  520, 8, 2, ZARN_TYPE_F32, true,  false, 10.0f, 8.0f, "split-KV path, grouped heads 4, ALiBi and soft-cap" },
    {  64,  70,   90, 4, 2, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "tiled path: 70 queries, keys not a multiple of 64" },
    { 128,  64,  64, 2, 2, ZARN_TYPE_F32, true,  false, 10.0f, 4.0f, "tiled path, f32, soft-cap and ALiBi" },
    { 128, 130, 200, 4, 1, ZARN_TYPE_F16, true,  false, 0.0f,  0.0f, "tiled path, causal mask skips whole key tiles" },
};

// The ALiBi slope, in f64 from the same f32 steps as the operator.
double alibi_slope(float max_bias, int64_t n_head, int64_t h) {
    if (max_bias <= 0.0f) {
        return 1.0;
    }
    const int64_t n_head_log2 = 1ll << (int64_t) std::floor(std::log2((double) n_head));
    const float m0 = powf(2.0f, -max_bias / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);
    return h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
}

struct fa_graph {
    zarn_tensor * q;
    zarn_tensor * k;
    zarn_tensor * v;
    zarn_tensor * mask = nullptr;
    zarn_tensor * sinks = nullptr;
    zarn_tensor * out;
};

// Keys visible to query i: a causal window that ends n_kv - N + i, so every query sees a different
// number of keys; query 1 of every head sees none at all when the case has a mask.
bool visible(const fa_case & c, int64_t i, int64_t j) {
    if (!c.mask) {
        return true;
    }
    if (i == 1) {
        return false;
    }
    return j <= c.n_kv - c.N + i;
}

fa_graph build(op_bench::context & b, const fa_case & c, uint32_t seed) {
    fa_graph g;
    g.q = b.tensor(ZARN_TYPE_F32, { c.D, c.N, c.n_head, 1 });
    g.k = b.tensor(c.kv_type, { c.D, c.n_kv, c.n_head_kv, 1 });
    g.v = b.tensor(c.kv_type, { c.D, c.n_kv, c.n_head_kv, 1 });
    op_bench::fill_uniform(g.q, -1.0f, 1.0f, seed);
    if (c.kv_type == ZARN_TYPE_F32 || c.kv_type == ZARN_TYPE_F16) {
        op_bench::fill_uniform(g.k, -1.0f, 1.0f, seed + 1);
        op_bench::fill_uniform(g.v, -1.0f, 1.0f, seed + 2);
    } else {
        // block types through the reference quantizer
        std::mt19937 rng(seed + 1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (zarn_tensor * t : { g.k, g.v }) {
            std::vector<float> x((size_t) zarn_nelements(t));
            for (float & e : x) e = d(rng);
            zarn_get_type_traits(t->type)->from_float_ref(x.data(), t->data, (int64_t) x.size());
        }
    }
    if (c.mask) {
        g.mask = b.tensor(ZARN_TYPE_F16, { c.n_kv + 3, c.N + 2, 1, 1 });
        std::vector<float> m((size_t) zarn_nelements(g.mask));
        std::mt19937 rng(seed + 3);
        std::uniform_real_distribution<float> d(-1.0f, 0.0f);
        for (int64_t i = 0; i < c.N + 2; i++) {
            for (int64_t j = 0; j < c.n_kv + 3; j++) {
                // rows and columns past N and n_kv hold values that would show if they were read
                const bool inside = i < c.N && j < c.n_kv;
                m[(size_t) (i * (c.n_kv + 3) + j)] = !inside ? 1000.0f : visible(c, i, j) ? d(rng) : -INFINITY;
            }
        }
        op_bench::set_f32(g.mask, m);
    }
    const float scale = 1.0f / std::sqrt((float) c.D);
    g.out = zarn_flash_attn_ext(b, g.q, g.k, g.v, g.mask, scale, c.max_bias, c.softcap);
    if (c.sinks) {
        g.sinks = b.tensor(ZARN_TYPE_F32, { c.n_head });
        op_bench::fill_uniform(g.sinks, -2.0f, 2.0f, seed + 4);
        zarn_flash_attn_ext_add_sinks(g.out, g.sinks);
    }
    return g;
}

// The stored K and V values (after their own rounding) as f32 rows.
std::vector<float> values_of(const zarn_tensor * t) {
    return op_bench::get_f32(t);
}

std::vector<double> reference(const fa_case & c, const fa_graph & g) {
    const std::vector<float> q = values_of(g.q);
    const std::vector<float> k = values_of(g.k);
    const std::vector<float> v = values_of(g.v);
    const std::vector<float> m = c.mask ? values_of(g.mask) : std::vector<float>();
    const std::vector<float> sk = c.sinks ? values_of(g.sinks) : std::vector<float>();
    const double scale = 1.0 / std::sqrt((double) c.D);
    std::vector<double> out((size_t) (c.D * c.n_head * c.N), 0.0);
    for (int64_t h = 0; h < c.n_head; h++) {
        const int64_t hk = h / (c.n_head / c.n_head_kv);
        const double slope = alibi_slope(c.max_bias, c.n_head, h);
        for (int64_t i = 0; i < c.N; i++) {
            std::vector<double> s((size_t) c.n_kv, -INFINITY);
            double mx = -INFINITY;
            for (int64_t j = 0; j < c.n_kv; j++) {
                const double mv = c.mask ? slope * m[(size_t) (i * (c.n_kv + 3) + j)] : 0.0;
                if (mv == -INFINITY) {
                    continue;
                }
                double dot = 0.0;
                for (int64_t d = 0; d < c.D; d++) {
                    dot += (double) q[(size_t) ((h * c.N + i) * c.D + d)] * k[(size_t) ((hk * c.n_kv + j) * c.D + d)];
                }
                double x = scale * dot;
                if (c.softcap != 0.0f) {
                    x = c.softcap * std::tanh(x / c.softcap);
                }
                s[(size_t) j] = x + mv;
                mx = std::max(mx, s[(size_t) j]);
            }
            double * o = &out[(size_t) ((i * c.n_head + h) * c.D)];
            if (mx == -INFINITY && !c.sinks) {
                continue; // fully masked: zeros
            }
            if (c.sinks) {
                mx = std::max(mx, (double) sk[(size_t) h]);
            }
            double sum = c.sinks ? std::exp(sk[(size_t) h] - mx) : 0.0;
            for (int64_t j = 0; j < c.n_kv; j++) {
                if (s[(size_t) j] == -INFINITY) {
                    continue;
                }
                const double p = std::exp(s[(size_t) j] - mx);
                sum += p;
                for (int64_t d = 0; d < c.D; d++) {
                    o[d] += p * v[(size_t) ((hk * c.n_kv + j) * c.D + d)];
                }
            }
            for (int64_t d = 0; d < c.D; d++) {
                o[d] /= sum;
            }
        }
    }
    return out;
}

// Outputs are weighted means of values in [-1, 1]. f32 inputs leave rounding of about D * eps in the
// scores; f16 and q8_0 paths turn the query into the key's dot type (relative 2^-11 and 2^-8 per
// component), which moves the softmax weights by about that much times |score| <= sqrt(D).
double tolerance(zarn_type t, int64_t D) {
    const double rel = t == ZARN_TYPE_F32 ? 1e-6 : t == ZARN_TYPE_F16 ? 1e-3 : 1e-2;
    return 4.0 * rel * std::sqrt((double) D) + 1e-6;
}

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const double e = std::fabs((double) got[i] - want[i]);
        if (!(e <= worst)) {
            worst = e;
            at = i;
        }
    }
    EXPECT_LE(worst, tol) << what << ": element " << at << " is " << got[at] << ", want " << want[at];
}

bool split_kv(const fa_case & c) {
    return c.N == 1 && c.n_kv >= 512;
}

void run_case(const fa_case & c) {
    op_bench::context b(64u << 20);
    fa_graph g = build(b, c, 17);
    const std::vector<double> want = reference(c, g);
    const double tol = tolerance(c.kv_type, c.D);
    if (split_kv(c)) {
        // the merge order follows the key slices, so thread counts may differ in the last bits
        for (int n : op_bench::k_thread_counts) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            ASSERT_TRUE(b.compute(g.out, n));
            expect_near_all(op_bench::get_f32(g.out), want, tol, "split-KV");
        }
    } else {
        expect_near_all(b.compute_all(g.out), want, tol, "optimised paths");
    }
    // use_ref takes the row path for every case
    expect_near_all(b.compute_all(g.out, true), want, tol, "row path");
}

TEST(cpu_flash_attn, matches_f64_reference) {
    for (const fa_case & c : k_cases) {
        SCOPED_TRACE(testing::Message() << "D=" << c.D << " N=" << c.N << " n_kv=" << c.n_kv << " heads " << c.n_head
                                        << "/" << c.n_head_kv << " " << zarn_type_name(c.kv_type) << ": " << c.why);
        run_case(c);
    }
}

TEST(cpu_flash_attn, q8_0_keys_and_values) {
    // every build has the q8_0 kernels: a quantized KV cache depends on them
    ASSERT_NE(zarn_get_type_traits_cpu(ZARN_TYPE_Q8_0)->vec_dot, nullptr);
    ASSERT_NE(zarn_get_type_traits(ZARN_TYPE_Q8_0)->to_float, nullptr);
    ASSERT_NE(zarn_get_type_traits(ZARN_TYPE_Q8_0)->from_float_ref, nullptr);
    const fa_case cases[] = {
        {  64, 3,  70, 8, 2, ZARN_TYPE_Q8_0, true, false, 0.0f, 0.0f, "row path, grouped heads 4" },
        { 128, 1, 600, 8, 1, ZARN_TYPE_Q8_0, true, true,  0.0f, 0.0f, "one query, long context, sinks" },
        { 128, 64, 80, 2, 2, ZARN_TYPE_Q8_0, true, false, 20.0f, 4.0f, "many queries: row path for block types" },
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(c.why);
        run_case(c);
    }
}

// f16 values accumulated in half precision overflowed: 4000 keys of equal score and value 60000 sum to
// far more than 65504 before the division by the sum of weights.
TEST(cpu_flash_attn, f16_values_accumulate_in_f32_on_long_contexts) {
    for (int64_t N : { 1, 3, 64 }) {
        SCOPED_TRACE(testing::Message() << N << " queries");
        op_bench::context b(64u << 20);
        const int64_t n_kv = 4000;
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { 64, N, 1, 1 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { 64, n_kv, 1, 1 });
        zarn_tensor * v = b.tensor(ZARN_TYPE_F16, { 64, n_kv, 1, 1 });
        op_bench::set_f32(q, std::vector<float>((size_t) (64 * N), 0.0f));
        op_bench::set_f32(k, std::vector<float>((size_t) (64 * n_kv), 0.5f));
        op_bench::set_f32(v, std::vector<float>((size_t) (64 * n_kv), 60000.0f));
        zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        for (bool use_ref : { false, true }) {
            ASSERT_TRUE(b.compute(out, 4, use_ref));
            for (float x : op_bench::get_f32(out)) {
                ASSERT_NEAR(x, 60000.0f, 1.0f) << (use_ref ? "row path" : "optimised path");
            }
        }
    }
}

TEST(cpu_flash_attn, tiled_and_row_paths_agree) {
    const fa_case c = { 128, 96, 150, 4, 4, ZARN_TYPE_F16, true, true, 0.0f, 0.0f, "" };
    op_bench::context b(64u << 20);
    fa_graph g = build(b, c, 5);
    const std::vector<float> tiled = b.compute_all(g.out, false);
    const std::vector<float> row   = b.compute_all(g.out, true);
    ASSERT_EQ(tiled.size(), row.size());
    std::vector<double> row_d(row.begin(), row.end());
    expect_near_all(tiled, row_d, tolerance(ZARN_TYPE_F16, c.D), "tiled against row");
}

TEST(cpu_flash_attn, fully_masked_query_gives_zeros) {
    // query 1 sees no key in every case with a mask; sinks then supply the whole sum and leave it zero
    for (const fa_case & c : k_cases) {
        if (!c.mask || c.N < 2) {
            continue;
        }
        SCOPED_TRACE(c.why);
        op_bench::context b(64u << 20);
        fa_graph g = build(b, c, 9);
        for (bool use_ref : { false, true }) {
            ASSERT_TRUE(b.compute(g.out, 3, use_ref));
            const std::vector<float> out = op_bench::get_f32(g.out);
            for (int64_t h = 0; h < c.n_head; h++) {
                for (int64_t d = 0; d < c.D; d++) {
                    ASSERT_EQ(out[(size_t) ((1 * c.n_head + h) * c.D + d)], 0.0f) << "head " << h;
                }
            }
        }
    }
}

TEST(cpu_flash_attn, precision_request_single_gives_same_bits) {
    const fa_case c = k_cases[1];
    op_bench::context b(64u << 20);
    fa_graph g = build(b, c, 3);
    const std::vector<float> def = b.compute_all(g.out);
    zarn_flash_attn_ext_set_prec(g.out, ZARN_PREC_F32);
    const std::vector<float> f32 = b.compute_all(g.out);
    EXPECT_TRUE(def == f32);
}

TEST(cpu_flash_attn, unsupported_key_type_is_refused) {
    abort_result r = run_in_child([] {
        op_bench::context b;
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { 32, 1, 1, 1 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_I32, { 32, 4, 1, 1 });
        zarn_tensor * v = b.tensor(ZARN_TYPE_F32, { 32, 4, 1, 1 });
        zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
        b.compute(out, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message),
              "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(( q_to_vec_dot) && \"fattn: unsupported K-type\") failed");
}

} // namespace
