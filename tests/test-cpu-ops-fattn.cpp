// FLASH_ATTN_EXT through the real compute loop against softmax(scale * Q K^T + slope * mask) V in f64:
// row, split-KV and tiled paths; grouped heads, soft-cap, ALiBi, sinks, fully masked rows.

#include "fixtures/cpu-forms.h"
#include "fixtures/op-bench.h"
#include "fixtures/zarn-abort.h"
#include "zarn-cpu/cpu-features.h"
#include "zarn-cpu/flash-attn.h"

#include "zarn.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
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
    // rows of 72: the accumulator scaling and updates run 16 elements at a time, then a remainder of 8
    {  72,   3,   45, 4, 2, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "row path, rows of 72, sinks" },
    {  72,   1,  530, 4, 1, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "split-KV path, rows of 72: the merge's remainder, sinks" },
    {  72,  66,  100, 2, 1, ZARN_TYPE_F16, true,  true,  0.0f,  0.0f, "tiled path, rows of 72, sinks" },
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

// a few queries on a long cache: the workers share the keys, so thread counts may differ in the last bits
bool split_kv(const fa_case & c) {
    return c.N <= 8 && c.n_kv >= 512;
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

TEST(cpu_flash_attn, q8_0_and_bf16_keys_and_values) {
    // every build has the q8_0 and bf16 kernels: a quantized or bf16 KV cache depends on them
    for (zarn_type t : { ZARN_TYPE_Q8_0, ZARN_TYPE_BF16 }) {
        ASSERT_NE(zarn_get_type_traits_cpu(t)->vec_dot, nullptr);
        ASSERT_NE(zarn_get_type_traits(t)->to_float, nullptr);
        ASSERT_NE(zarn_get_type_traits(t)->from_float_ref, nullptr);
    }
    const fa_case cases[] = {
        {  64, 3,  70, 8, 2, ZARN_TYPE_Q8_0, true,  false, 0.0f,  0.0f, "row path, grouped heads 4" },
        { 128, 1, 600, 8, 1, ZARN_TYPE_Q8_0, true,  true,  0.0f,  0.0f, "one query, long context: split-KV path, sinks" },
        {  64, 1, 530, 8, 2, ZARN_TYPE_Q8_0, true,  false, 10.0f, 8.0f, "split-KV path, grouped heads 4, ALiBi and soft-cap" },
        {  96, 1, 520, 6, 3, ZARN_TYPE_Q8_0, false, false, 0.0f,  0.0f, "split-KV path, three blocks per row, groups of 2, no mask" },
        { 128, 64, 80, 2, 2, ZARN_TYPE_Q8_0, true,  false, 20.0f, 4.0f, "many queries: row path for block types" },
        {  64, 3,  70, 8, 2, ZARN_TYPE_BF16, true,  false, 0.0f,  0.0f, "bf16, row path, grouped heads 4" },
        { 128, 1, 600, 8, 1, ZARN_TYPE_BF16, true,  true,  0.0f,  0.0f, "bf16, split-KV path, grouped heads 8, sinks" },
        {  72, 1, 515, 6, 3, ZARN_TYPE_BF16, false, false, 30.0f, 0.0f, "bf16, split-KV path, rows not a multiple of 16" },
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.kv_type) << ": " << c.why);
        run_case(c);
    }
}

// A short cache is cut into fewer key slices than workers (slices of at least 128 keys of the view).
// With an abort callback the steps end at barriers and the node runs whole, each worker computing its
// slices; the task steps hand the slices to whoever comes: both must write every slice's record and
// merge the same ones, a longer cache on fewer workers still takes a slice a worker, and a long one on
// more than three workers twice as many slices.
TEST(cpu_flash_attn, key_slices_on_barriers_and_on_tasks) {
    const fa_case cases[] = {
        { 64, 1, 1500, 8, 1, ZARN_TYPE_F16, true, false, 0.0f, 0.0f, "grouped heads 8, masked" },
        { 64, 1, 600, 4, 4, ZARN_TYPE_F32, false, true, 20.0f, 0.0f, "row form, sinks, soft-cap" },
        { 64, 1, 600, 32, 4, ZARN_TYPE_F16, true, true, 0.0f, 0.0f, "four groups of 8: fewer slices than workers, each cut by heads" },
        { 40, 1, 1500, 8, 1, ZARN_TYPE_F16, true, false, 0.0f, 0.0f, "rows of 40: the records merge in runs of 16, then one by one" },
        { 64, 1, 2300, 8, 1, ZARN_TYPE_F16, true, true, 0.0f, 0.0f, "long on 8 workers: twice the slices, long ones then short, sinks" },
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(c.why);
        op_bench::context b(64u << 20);
        fa_graph g = build(b, c, 23);
        const std::vector<double> want = reference(c, g);
        for (int n : { 2, 8, 13 }) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            ASSERT_TRUE(b.compute(g.out, n));
            const std::vector<float> tasks = op_bench::get_f32(g.out);
            expect_near_all(tasks, want, tolerance(c.kv_type, c.D), "task steps");

            zarn_cgraph * gr = zarn_new_graph(b);
            zarn_build_forward_expand(gr, g.out);
            zarn_compute_plan plan = zarn_graph_plan(gr, n, nullptr);
            // records a slice should have written show as large numbers
            std::vector<uint8_t> work(plan.work_size, 0x5a);
            plan.work_data = work.data();
            plan.abort_callback = [](void *) { return false; };
            std::memset(g.out->data, 0xff, zarn_nbytes(g.out));
            ASSERT_EQ(zarn_graph_compute(gr, &plan), ZARN_STATUS_SUCCESS);
            const std::vector<float> barriers = op_bench::get_f32(g.out);
            ASSERT_EQ(barriers.size(), tasks.size());
            EXPECT_EQ(std::memcmp(barriers.data(), tasks.data(), tasks.size() * sizeof(float)), 0)
                << "barrier steps differ from task steps";
        }
    }
}

// A cache of 512-639 keys takes four key slices on four workers or more; past four workers each slice
// is cut into parts of its heads as well. A head's record over a slice must not depend on the heads
// beside it in its part, so every count of workers gives the bits of four (a part that skipped or
// doubled a head, or wrote another part's records, shows as a difference).
struct head_part_case {
    int64_t      DK, DV;     // DV < DK: the values are the first DV components of the key rows (latent)
    int64_t      n_kv, n_head, n_head_kv;
    zarn_type    type;
    bool         sinks;
    float        softcap, max_bias;
    const char * why;
};

const head_part_case k_head_part_cases[] = {
    {  64,  64, 600, 32, 4, ZARN_TYPE_F16,  false,  0.0f, 0.0f, "four groups of 8 heads, parts of whole groups" },
    {  64,  64, 630, 24, 3, ZARN_TYPE_Q8_0, true,  20.0f, 8.0f, "three groups: parts of one and two groups, sinks, soft-cap, ALiBi" },
    {  32,  32, 520, 12, 12, ZARN_TYPE_F32, true,   0.0f, 0.0f, "one head a group: parts of several groups" },
    { 288, 256, 620, 16, 1, ZARN_TYPE_F16,  true,   0.0f, 0.0f, "latent rows, 16 heads over one key row: parts of eight heads" },
    {  64,  64, 560, 16, 1, ZARN_TYPE_BF16, false,  0.0f, 0.0f, "one group of 16 heads, bf16: parts of eight heads" },
};

// The attention of one query over c's cache, its last 30 keys hidden as the padding of a cache view
// and a hidden run across a key block.
zarn_tensor * head_part_attention(op_bench::context & b, const head_part_case & c) {
    zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { c.DK, 1, c.n_head, 1 });
    zarn_tensor * k = b.tensor(c.type, { c.DK, c.n_kv, c.n_head_kv, 1 });
    zarn_tensor * v = c.DV < c.DK ? zarn_view_4d(b, k, c.DV, c.n_kv, c.n_head_kv, 1, k->nb[1], k->nb[2], k->nb[3], 0)
                                  : b.tensor(c.type, { c.DV, c.n_kv, c.n_head_kv, 1 });
    op_bench::fill_uniform(q, -1.0f, 1.0f, 31);
    std::mt19937 rng((uint32_t) c.n_kv);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (zarn_tensor * t : { k, v }) {
        if (t == v && c.DV < c.DK) {
            continue;
        }
        std::vector<float> x((size_t) zarn_nelements(t));
        for (float & e : x) e = u(rng);
        if (c.type == ZARN_TYPE_Q8_0) {
            zarn_get_type_traits(c.type)->from_float_ref(x.data(), t->data, (int64_t) x.size());
        } else {
            op_bench::set_f32(t, x);
        }
    }
    // the last 30 keys hidden, as the padding of a cache view, and a hidden run across a key block
    zarn_tensor * mask = b.tensor(ZARN_TYPE_F16, { c.n_kv, 1, 1, 1 });
    std::vector<float> m((size_t) c.n_kv);
    for (int64_t j = 0; j < c.n_kv; j++) {
        m[(size_t) j] = j >= c.n_kv - 30 || (j >= 150 && j < 190) ? -INFINITY : 0.5f * u(rng);
    }
    op_bench::set_f32(mask, m);
    zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, mask, 1.0f / std::sqrt((float) c.DK), c.max_bias, c.softcap);
    if (c.sinks) {
        zarn_tensor * sk = b.tensor(ZARN_TYPE_F32, { c.n_head });
        op_bench::fill_uniform(sk, -2.0f, 2.0f, 5);
        zarn_flash_attn_ext_add_sinks(out, sk);
    }
    return out;
}

// got holds whole's bits element by element; a difference names its head (rows of dv values).
void expect_same_bits(const std::vector<float> & got, const std::vector<float> & whole, int64_t dv) {
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(whole[i]))
            << "element " << i << " (head " << (int64_t) i / dv << ") is " << got[i] << ", want " << whole[i];
    }
}

TEST(cpu_flash_attn, head_parts_of_short_caches_give_the_bits_of_whole_slices) {
    for (const head_part_case & c : k_head_part_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " DK=" << c.DK << " DV=" << c.DV << " n_kv=" << c.n_kv << " heads "
                                        << c.n_head << "/" << c.n_head_kv << ": " << c.why);
        op_bench::context b(64u << 20);
        zarn_tensor * out = head_part_attention(b, c);
        ASSERT_TRUE(b.compute(out, 4));
        const std::vector<float> whole = op_bench::get_f32(out);
        for (int n : { 5, 8, 11, 13 }) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            std::memset(out->data, 0xff, zarn_nbytes(out));
            ASSERT_TRUE(b.compute(out, n));
            const std::vector<float> got = op_bench::get_f32(out);
            ASSERT_NO_FATAL_FAILURE(expect_same_bits(got, whole, c.DV));
        }
        // and those bits near the row path's
        ASSERT_TRUE(b.compute(out, 1, true));
        const std::vector<float> row = op_bench::get_f32(out);
        expect_near_all(whole, std::vector<double>(row.begin(), row.end()), tolerance(c.type, c.DK), "split-KV against the row path");
    }
}

// On a long cache (a slice a worker) the slices of heads that all read one key row (latent rows, one
// key/value head) are cut into their sets of eight heads as well: each count of workers must give the
// bits of its whole slices (a part that skipped or doubled a head, or wrote another part's records,
// shows as a difference), and those bits must stay near the row path's.
TEST(cpu_flash_attn, head_parts_of_long_slices_give_the_bits_of_whole_slices) {
    const head_part_case cases[] = {
        { 288, 256, 2100, 16, 1, ZARN_TYPE_F16,  true,   0.0f, 0.0f, "latent rows, 16 heads: two sets of eight, sinks" },
        {  64,  64, 1800, 32, 1, ZARN_TYPE_BF16, false, 30.0f, 0.0f, "one key head of 32: four sets of eight, soft-cap" },
        {  64,  64, 1700, 24, 1, ZARN_TYPE_Q8_0, false,  0.0f, 8.0f, "one key head of 24: three sets of eight, ALiBi" },
    };
    struct reset_split {
        ~reset_split() { zarn_cpu_fa_split_force(0, 0); }
    } reset;
    for (const head_part_case & c : cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " DK=" << c.DK << " DV=" << c.DV << " n_kv=" << c.n_kv << " heads "
                                        << c.n_head << "/" << c.n_head_kv << ": " << c.why);
        op_bench::context b(64u << 20);
        zarn_tensor * out = head_part_attention(b, c);
        ASSERT_TRUE(b.compute(out, 1, true));
        const std::vector<float> row = op_bench::get_f32(out);
        for (int n : { 2, 5, 13 }) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            zarn_cpu_fa_split_force(0, 1);
            std::memset(out->data, 0xff, zarn_nbytes(out));
            ASSERT_TRUE(b.compute(out, n));
            const std::vector<float> whole = op_bench::get_f32(out);
            zarn_cpu_fa_split_force(0, 0);
            std::memset(out->data, 0xff, zarn_nbytes(out));
            ASSERT_TRUE(b.compute(out, n));
            const std::vector<float> got = op_bench::get_f32(out);
            ASSERT_NO_FATAL_FAILURE(expect_same_bits(got, whole, c.DV));
            expect_near_all(got, std::vector<double>(row.begin(), row.end()), tolerance(c.type, c.DK), "split-KV against the row path");
        }
    }
}

// Every key goes into exactly one key slice, whatever the split: with equal scores the output is the
// mean of the values, and a value that grows with the key's index moves that mean for a key counted
// twice or left out by far more than the rounding of random rows would (a long cache on four or more
// workers is cut into slices of three sizes; the mask leaves out the padded cells past n_keys).
TEST(cpu_flash_attn, key_slices_take_every_key_once) {
    for (const int64_t n_keys : { 1, 2300, 4100 }) {
        const int64_t n_kv = 4352, D = 64, n_head = 8;
        op_bench::context b(64u << 20);
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { D, 1, n_head, 1 });
        zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { D, n_kv, 1, 1 });
        zarn_tensor * v = b.tensor(ZARN_TYPE_F16, { D, n_kv, 1, 1 });
        zarn_tensor * mask = b.tensor(ZARN_TYPE_F16, { n_kv, 1, 1, 1 });
        op_bench::set_f32(q, std::vector<float>((size_t) (D * n_head), 0.0f));
        op_bench::fill_uniform(k, -1.0f, 1.0f, 5);
        std::vector<float> vals((size_t) (D * n_kv)), m((size_t) n_kv);
        for (int64_t j = 0; j < n_kv; j++) {
            for (int64_t c = 0; c < D; c++) {
                vals[(size_t) (j * D + c)] = (float) j;
            }
            m[(size_t) j] = j < n_keys ? 0.0f : -INFINITY;
        }
        op_bench::set_f32(v, vals);
        op_bench::set_f32(mask, m);
        zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, mask, 0.125f, 0.0f, 0.0f);
        for (int n : { 1, 3, 4, 8, 13 }) {
            SCOPED_TRACE(testing::Message() << n_keys << " keys, " << n << " threads");
            ASSERT_TRUE(b.compute(out, n));
            for (float x : op_bench::get_f32(out)) {
                ASSERT_NEAR(x, (double) (n_keys - 1) / 2.0, 1e-3 * (double) n_keys);
            }
        }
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

// The split-KV path leaves out the keys past the mask's last visible one: with a mask row per head,
// the last one is the latest over all heads, not head 0's (which hid the later keys of the others).
TEST(cpu_flash_attn, split_kv_keeps_keys_a_later_head_sees) {
    const int64_t D = 64, n_kv = 600, n_head = 4;
    op_bench::context b(16u << 20);
    zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { D, 1, n_head, 1 });
    zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { D, n_kv, n_head, 1 });
    zarn_tensor * v = b.tensor(ZARN_TYPE_F16, { D, n_kv, n_head, 1 });
    zarn_tensor * mask = b.tensor(ZARN_TYPE_F16, { n_kv, 1, n_head, 1 });
    op_bench::fill_uniform(q, -1.0f, 1.0f, 1);
    op_bench::fill_uniform(k, -1.0f, 1.0f, 2);
    op_bench::fill_uniform(v, -1.0f, 1.0f, 3);
    std::vector<float> m((size_t) (n_kv * n_head));
    for (int64_t h = 0; h < n_head; h++) {
        for (int64_t j = 0; j < n_kv; j++) {
            m[(size_t) (h * n_kv + j)] = j <= 100 + 150 * h ? 0.0f : -INFINITY; // head 0 sees 101 keys, head 3 551
        }
    }
    op_bench::set_f32(mask, m);
    zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, mask, 0.125f, 0.0f, 0.0f);
    ASSERT_TRUE(b.compute(out, 1, true));
    const std::vector<float> row = op_bench::get_f32(out);
    const std::vector<double> want(row.begin(), row.end());
    for (int n : op_bench::k_thread_counts) {
        SCOPED_TRACE(testing::Message() << n << " threads");
        ASSERT_TRUE(b.compute(out, n));
        expect_near_all(op_bench::get_f32(out), want, tolerance(ZARN_TYPE_F16, D), "split-KV against the row path");
    }
}

// The blocks of keys a mask row leaves in (the grouped path's online softmax steps once per block, so
// the blocks fix the bits): the scan that skips hidden stretches several keys at a time gives the
// blocks of a key-by-key walk, over the mask rows of a cache view that several sequences share.
struct mask_scan_case {
    int64_t      n_kv, ic0, ic1;
    const char * why;
    bool (*visible)(int64_t j);
};

const mask_scan_case k_mask_scan_cases[] = {
    { 200, 0, 200, "every key in", [](int64_t) { return true; } },
    { 200, 0, 200, "every key hidden", [](int64_t) { return false; } },
    { 203, 0, 203, "every eighth key in: eight sequences decoding side by side", [](int64_t j) { return j % 8 == 3; } },
    { 300, 0, 300, "one sequence's cells in a stretch that starts and ends off the 4- and 16-key steps",
      [](int64_t j) { return j >= 37 && j < 141; } },
    { 300, 5, 291, "runs of 32 and 33 keys between hidden stretches, slice bounds off the steps",
      [](int64_t j) { return (j >= 16 && j < 48) || (j >= 96 && j < 129) || j == 290; } },
    { 120, 0, 120, "only the last key in, after hidden stretches of every length", [](int64_t j) { return j == 119; } },
    { 120, 0, 77, "a slice that ends inside a run", [](int64_t j) { return j >= 60; } },
    { 130, 0, 130, "runs of one to seven keys", [](int64_t j) { return (j * 7 / 5) % 3 != 0 && j % 11 < 7; } },
};

TEST(cpu_flash_attn, mask_blocks_skip_hidden_keys_as_a_key_by_key_walk) {
    zarn_cpu_init(); // the f16 table the scan reads the mask through
    for (const mask_scan_case & c : k_mask_scan_cases) {
        SCOPED_TRACE(c.why);
        // values the mask may hold besides -infinity: the largest finite negative f16 is not hidden
        const float shown[] = { 0.0f, -0.0f, -3.5f, -65504.0f };
        std::vector<zarn_fp16_t> mp((size_t) c.n_kv);
        for (int64_t j = 0; j < c.n_kv; j++) {
            mp[(size_t) j] = zarn_fp32_to_fp16(c.visible(j) ? shown[j % 4] : -INFINITY);
        }
        // the walk: a block begins at the first key in and takes the keys in after it, up to ZARN_FA_BLOCK
        std::vector<std::pair<int64_t, std::vector<float>>> want;
        for (int64_t j = c.ic0; j < c.ic1;) {
            if (!c.visible(j)) {
                j++;
                continue;
            }
            std::vector<float> vals;
            const int64_t start = j;
            for (; j < c.ic1 && c.visible(j) && (int) vals.size() < ZARN_FA_BLOCK; j++) {
                vals.push_back(zarn_fp16_to_fp32(mp[(size_t) j]));
            }
            want.push_back({ start, vals });
        }
        std::vector<std::pair<int64_t, std::vector<float>>> got;
        for (int64_t j = c.ic0; j < c.ic1;) {
            float mv[ZARN_FA_BLOCK];
            int n = -1;
            const int64_t start = zarn_fa_mask_block(mp.data(), j, c.ic1, mv, &n);
            ASSERT_GE(start, j);
            if (n == 0) {
                break;
            }
            got.push_back({ start, std::vector<float>(mv, mv + n) });
            j = start + n;
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t b = 0; b < want.size(); b++) {
            EXPECT_EQ(got[b].first, want[b].first) << "start of block " << b;
            ASSERT_EQ(got[b].second.size(), want[b].second.size()) << "length of block " << b;
            for (size_t i = 0; i < want[b].second.size(); i++) {
                EXPECT_EQ(std::bit_cast<uint32_t>(got[b].second[i]), std::bit_cast<uint32_t>(want[b].second[i]))
                    << "mask value " << i << " of block " << b;
            }
        }
    }
}

// The split-KV path over several query rows: each worker's slice of keys for every row, merged by rows,
// against the row path (the reference mode) at every thread count.
struct split_case {
    int64_t      DK, DV;    // DV < DK: the values are the first DV components of the keys, as in latent attention
    int64_t      N;         // queries per sequence
    int64_t      n_seq;     // sequences, each with its own keys and values
    int64_t      n_kv;
    int64_t      n_head, n_head_kv;
    zarn_type    type;
    bool         holes;     // masked keys scattered through the cache and a run of them across a key block
    bool         sinks;
    float        softcap;
    const char * why;
    int64_t      slot = 0; // > 0: query i sees only the first 3/4 of its own slot, cells i * slot on, as streams do
};

const split_case k_split_cases[] = {
    {  64,  64, 1, 1, 4100, 32, 4, ZARN_TYPE_F16,  false, false,  0.0f, "one token, 32 heads over 4, a long cache" },
    {  64,  64, 1, 1,  520,  8, 2, ZARN_TYPE_F16,  true,  true,   0.0f, "one token, holes: 13 workers get 40 keys, some of them all masked" },
    {  64,  64, 4, 1,  700,  8, 2, ZARN_TYPE_F16,  true,  false,  0.0f, "a draft of 4 queries, causal and holes, query 1 sees no key" },
    {  64,  64, 8, 1,  600,  6, 2, ZARN_TYPE_F32,  true,  true,   0.0f, "8 queries (the most the path takes), groups of 3, sinks" },
    {  64,  64, 3, 1,  600,  4, 2, ZARN_TYPE_F16,  true,  false, 20.0f, "a draft of 3 queries, soft-cap" },
    {  64,  64, 1, 3,  650,  8, 1, ZARN_TYPE_F16,  true,  false,  0.0f, "three sequences of one token, groups of 8" },
    {  32,  32, 2, 2,  530,  4, 4, ZARN_TYPE_Q8_0, true,  false,  0.0f, "two sequences of two queries, q8_0, no grouping of heads" },
    {  40,  40, 1, 2,  512,  4, 2, ZARN_TYPE_BF16, false, false,  0.0f, "bf16, rows not a multiple of 16, exactly 512 keys" },
    { 288, 256, 1, 1, 1100, 16, 1, ZARN_TYPE_F16,  true,  false,  0.0f, "latent attention: 16 heads over one key row whose head is the value" },
    {  36,  36, 3, 1,  560,  4, 2, ZARN_TYPE_F16,  true,  true,   0.0f, "rows of 36 (not a multiple of 8): the rows go one by one, not grouped" },
    {  64,  64, 8, 1, 2400, 32, 4, ZARN_TYPE_F16,  false, false,  0.0f, "eight streams over one view of their slots: parts of keys a row never sees", 300 },
    {  64,  64, 3, 1, 1500,  8, 2, ZARN_TYPE_F16,  true,  true,   0.0f, "three streams' slots with holes and sinks", 500 },
};

TEST(cpu_flash_attn, split_kv_over_several_rows_matches_the_row_path) {
    for (const split_case & c : k_split_cases) {
        SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " DK=" << c.DK << " DV=" << c.DV << " N=" << c.N << " n_seq="
                                        << c.n_seq << " n_kv=" << c.n_kv << " heads " << c.n_head << "/" << c.n_head_kv << ": " << c.why);
        op_bench::context b(128u << 20);
        zarn_tensor * q = b.tensor(ZARN_TYPE_F32, { c.DK, c.N, c.n_head, c.n_seq });
        zarn_tensor * k = b.tensor(c.type, { c.DK, c.n_kv, c.n_head_kv, c.n_seq });
        std::mt19937 rng((uint32_t) (c.n_kv + 7 * c.N));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        op_bench::fill_uniform(q, -1.0f, 1.0f, 1);
        zarn_tensor * v = c.DV < c.DK ? zarn_view_4d(b, k, c.DV, c.n_kv, c.n_head_kv, c.n_seq, k->nb[1], k->nb[2], k->nb[3], 0)
                                      : b.tensor(c.type, { c.DV, c.n_kv, c.n_head_kv, c.n_seq });
        for (zarn_tensor * t : { k, v }) {
            if (t == v && c.DV < c.DK) {
                continue;
            }
            std::vector<float> x((size_t) zarn_nelements(t));
            for (float & e : x) e = 2.0f * u(rng);
            if (c.type == ZARN_TYPE_F32 || c.type == ZARN_TYPE_F16) {
                op_bench::set_f32(t, x);
            } else {
                zarn_get_type_traits(c.type)->from_float_ref(x.data(), t->data, (int64_t) x.size());
            }
        }
        // one mask plane per sequence: causal over the last N keys of the visible ones (or each query its slot), the last 37 keys
        // masked for every row (the padding of a cache view), and with holes a random fifth of the keys
        // and a run of 40 from key 100 on
        zarn_tensor * mask = b.tensor(ZARN_TYPE_F16, { c.n_kv, c.N, 1, c.n_seq });
        std::vector<float> m((size_t) zarn_nelements(mask));
        const int64_t last = c.n_kv - 37;
        for (int64_t s = 0; s < c.n_seq; s++) {
            for (int64_t i = 0; i < c.N; i++) {
                for (int64_t j = 0; j < c.n_kv; j++) {
                    bool in = c.slot > 0 ? j / c.slot == i && j % c.slot < c.slot * 3 / 4 : j < last - c.N + 1 + i;
                    if (c.holes && ((j >= 100 && j < 140) || u(rng) < -0.6f || (s == 0 && i == 1))) {
                        in = false;
                    }
                    m[(size_t) ((s * c.N + i) * c.n_kv + j)] = in ? 0.5f * u(rng) : -INFINITY;
                }
            }
        }
        op_bench::set_f32(mask, m);
        zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, mask, 1.0f / std::sqrt((float) c.DK), 0.0f, c.softcap);
        if (c.sinks) {
            zarn_tensor * sk = b.tensor(ZARN_TYPE_F32, { c.n_head });
            op_bench::fill_uniform(sk, -2.0f, 2.0f, 4);
            zarn_flash_attn_ext_add_sinks(out, sk);
        }
        ASSERT_TRUE(b.compute(out, 1, true));
        const std::vector<float> row = op_bench::get_f32(out);
        const std::vector<double> want(row.begin(), row.end());
        for (int n : op_bench::k_thread_counts) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            ASSERT_TRUE(b.compute(out, n));
            expect_near_all(op_bench::get_f32(out), want, tolerance(c.type, c.DK), "split-KV against the row path");
        }
        if (c.holes && c.N > 1) {
            // query 1 of sequence 0 sees no key: zeros, also with sinks
            const std::vector<float> got = op_bench::get_f32(out);
            for (int64_t h = 0; h < c.n_head; h++) {
                for (int64_t d = 0; d < c.DV; d++) {
                    ASSERT_EQ(got[(size_t) ((1 * c.n_head + h) * c.DV + d)], 0.0f) << "head " << h;
                }
            }
        }
    }
}

// Latent attention's query is a concatenation of the absorbed heads (a permuted product) and the rotated
// part. Key slices of the grouped path read its rows from the two parts, so the concatenation takes no
// step where attention is its only reader: its result is left as it was (here a NaN pattern), and
// attention still equals the row path over the concatenated query.
struct concat_case {
    int64_t      DA, DB;    // widths of the two parts; the keys are DA + DB wide, the values the first DA
    int64_t      N;         // queries
    int64_t      n_kv;
    int64_t      n_head;
    bool         shared;    // the concatenation has a second reader: it must run
    bool         unrun;     // expected left out on several workers
    const char * why;
};

const concat_case k_concat_cases[] = {
    { 256, 32, 1,  600, 16, false, true,  "one token of the latent graph: 16 heads over one key row" },
    { 256, 32, 3,  530,  8, false, true,  "a draft of 3 tokens: the query rows of one head lie apart" },
    { 256, 32, 1,  600, 16, true,  false, "the concatenation read elsewhere too runs" },
    {  28,  8, 1,  560,  4, false, false, "rows of 36 go one by one, not grouped: the concatenation runs" },
    { 256, 32, 1,  300, 16, false, false, "a short cache takes the row path: the concatenation runs" },
};

TEST(cpu_flash_attn, concatenated_query_is_read_from_its_parts) {
    for (const concat_case & c : k_concat_cases) {
        SCOPED_TRACE(testing::Message() << "parts " << c.DA << "+" << c.DB << " N=" << c.N << " n_kv=" << c.n_kv << " heads "
                                        << c.n_head << ": " << c.why);
        const int64_t DK = c.DA + c.DB;
        op_bench::context b(64u << 20);
        // the absorbed part as its product lays it out, by token then head, permuted to heads by token
        zarn_tensor * qa_rows = b.tensor(ZARN_TYPE_F32, { c.DA, c.N, c.n_head });
        zarn_tensor * qb = b.tensor(ZARN_TYPE_F32, { c.DB, c.n_head, c.N });
        op_bench::fill_uniform(qa_rows, -1.0f, 1.0f, 5);
        op_bench::fill_uniform(qb, -1.0f, 1.0f, 6);
        zarn_tensor * cat = zarn_concat(b, zarn_permute(b, qa_rows, 0, 2, 1, 3), qb, 0);
        zarn_tensor * q = zarn_permute(b, cat, 0, 2, 1, 3);
        zarn_tensor * k = b.tensor(ZARN_TYPE_F16, { DK, c.n_kv, 1, 1 });
        op_bench::fill_uniform(k, -2.0f, 2.0f, 7);
        zarn_tensor * v = zarn_view_4d(b, k, c.DA, c.n_kv, 1, 1, k->nb[1], k->nb[2], k->nb[3], 0);
        zarn_tensor * mask = b.tensor(ZARN_TYPE_F16, { c.n_kv, c.N });
        std::vector<float> m((size_t) zarn_nelements(mask));
        for (int64_t i = 0; i < c.N; i++) {
            for (int64_t j = 0; j < c.n_kv; j++) {
                m[(size_t) (i * c.n_kv + j)] = j < c.n_kv - 20 - c.N + 1 + i ? 0.0f : -INFINITY;
            }
        }
        op_bench::set_f32(mask, m);
        zarn_tensor * out = zarn_flash_attn_ext(b, q, k, v, mask, 1.0f / std::sqrt((float) DK), 0.0f, 0.0f);
        zarn_flash_attn_ext_set_prec(out, ZARN_PREC_F32);
        zarn_tensor * result = out;
        if (c.shared) {
            // a second reader of the concatenation: the sum of its elements beside the attention
            result = zarn_add1(b, zarn_sum(b, out), zarn_sum(b, cat));
        }
        ASSERT_TRUE(b.compute(result, 1, true));
        const std::vector<float> row = op_bench::get_f32(out);
        const std::vector<double> want(row.begin(), row.end());
        const std::vector<float> cat_want = op_bench::get_f32(cat);
        for (int n : op_bench::k_thread_counts) {
            SCOPED_TRACE(testing::Message() << n << " threads");
            op_bench::set_f32(cat, std::vector<float>(cat_want.size(), NAN));
            ASSERT_TRUE(b.compute(result, n));
            expect_near_all(op_bench::get_f32(out), want, tolerance(ZARN_TYPE_F16, DK), "attention against the row path");
            const std::vector<float> got_cat = op_bench::get_f32(cat);
            const bool left = std::all_of(got_cat.begin(), got_cat.end(), [](float x) { return std::isnan(x); });
            EXPECT_EQ(left, c.unrun && n > 1) << "the concatenation left out";
            if (!left) {
                EXPECT_EQ(got_cat, cat_want) << "the concatenation, where it ran";
            }
        }
    }
}

// The grouped decode kernel: every wide form gives the generic form's bits, block after block (the
// running maximum rises, then stays), over strided rows and accumulators.
struct heads_case {
    int64_t      n;       // query heads of the group
    int64_t      D;       // key and value row length
    zarn_type    type;
    bool         mask;    // mask values and per-head slopes
    float        softcap;
    const char * why;
    int64_t      DV = 0;  // with DV > 0, the values are the first DV elements of each key row
};

const heads_case k_heads_cases[] = {
    {  1,  64, ZARN_TYPE_F16,  false, 0.0f,  "one head: eight keys side by side" },
    {  2,  64, ZARN_TYPE_F16,  true,  0.0f,  "two heads" },
    {  3,   8, ZARN_TYPE_F32,  true,  0.0f,  "three heads in a set of four, shortest rows" },
    {  4, 128, ZARN_TYPE_F16,  true,  0.0f,  "four heads" },
    {  7,  64, ZARN_TYPE_F16,  true,  30.0f, "seven heads in a set of eight, soft-cap" },
    {  6,  64, ZARN_TYPE_F16,  true,  0.0f,  "six heads in a set of eight, masked: lanes past them repeat the last head" },
    {  8,  64, ZARN_TYPE_F16,  true,  0.0f,  "eight heads" },
    {  9,  72, ZARN_TYPE_F32,  false, 0.0f,  "a set of eight and a set of one, rows not a multiple of 16" },
    { 16, 128, ZARN_TYPE_F16,  true,  0.0f,  "two sets of eight" },
    {  1,  64, ZARN_TYPE_BF16, false, 0.0f,  "bf16, one head" },
    {  8,  72, ZARN_TYPE_BF16, true,  0.0f,  "bf16, eight heads, rows not a multiple of 16" },
    {  5,  32, ZARN_TYPE_Q8_0, true,  20.0f, "q8_0, one block per row, five heads, soft-cap" },
    {  8, 128, ZARN_TYPE_Q8_0, true,  0.0f,  "q8_0, four blocks per row, eight heads" },
    {  4,  64, ZARN_TYPE_Q8_0, false, 0.0f,  "q8_0, four heads, no mask" },
    {  8,  40, ZARN_TYPE_F16,  true,  0.0f,  "eight heads, rows of two 16-column blocks and eight more" },
    {  4,  48, ZARN_TYPE_BF16, true,  0.0f,  "bf16, four heads, rows of three 16-column blocks" },
    {  8,  64, ZARN_TYPE_F32,  false, 0.0f,  "f32, eight heads, no mask" },
    { 12,  64, ZARN_TYPE_F16,  true,  0.0f,  "twelve heads: a set of eight and a set of four" },
    { 16,  32, ZARN_TYPE_Q8_0, true,  0.0f,  "q8_0, sixteen heads, one block per row" },
    { 16,  48, ZARN_TYPE_BF16, false, 0.0f,  "bf16, sixteen heads, three 16-column blocks" },
    { 24,  64, ZARN_TYPE_F32,  true,  0.0f,  "three sets of eight" },
    { 16,  64, ZARN_TYPE_F16,  true,  30.0f, "sixteen heads with a soft-cap" },
    { 16,  40, ZARN_TYPE_F16,  true,  0.0f,  "sixteen heads, rows of two 16-column blocks and eight more" },
    { 16, 576, ZARN_TYPE_F16,  true,  0.0f,  "sixteen heads over latent-width rows" },
    { 16, 288, ZARN_TYPE_F16,  true,  0.0f,  "sixteen heads, values within the key rows", 256 },
    { 16, 288, ZARN_TYPE_Q8_0, false, 0.0f,  "q8_0, sixteen heads, values within the key rows", 256 },
    {  8, 576, ZARN_TYPE_F16,  true,  0.0f,  "eight heads, values within the key rows", 512 },
    { 16, 288, ZARN_TYPE_F16,  true,  30.0f, "soft-cap, values within the key rows", 256 },
    { 24, 288, ZARN_TYPE_F16,  true,  0.0f,  "twenty-four heads: sixteen, then eight, values within the key rows", 256 },
    { 16,  72, ZARN_TYPE_BF16, true,  0.0f,  "bf16, values within rows of 72: the last eight elements widened alone", 48 },
    { 12,  64, ZARN_TYPE_F32,  false, 0.0f,  "twelve heads, values of 40 within the key rows: sets of eight and four", 40 },
};

using heads_fn = decltype(&zarn_fa_heads_block_generic);

// The wide forms of the grouped kernel that this build has and this processor runs.
std::vector<std::pair<const char *, heads_fn>> grouped_wide_forms() {
    std::vector<std::pair<const char *, heads_fn>> f;
    for (const cpu_form & form : cpu_wide_forms()) {
        heads_fn fn = nullptr;
        if (std::string(form.name) == "avx2") {
            fn = CPU_FORM_AVX2(zarn_fa_heads_block);
        } else if (std::string(form.name) == "avx512") {
            fn = CPU_FORM_AVX512(zarn_fa_heads_block);
        }
        if (!form.runs || fn == nullptr) {
            std::cout << "[ skipped  ] " << form.name << ": " << (form.runs ? "the grouped kernel has no such form" : form.why_not) << "\n";
            continue;
        }
        f.push_back({ form.name, fn });
    }
    return f;
}

struct heads_state {
    std::vector<float> acc, M, S;
};

TEST(cpu_flash_attn, grouped_kernel_wide_forms_give_the_generic_bits) {
    const int blocks[] = { 1, 5, ZARN_FA_BLOCK, 17 }; // keys per call
    const float key_scale[] = { 0.5f, 2.0f, 1.0f, 0.25f };
    for (const auto & [name, wide] : grouped_wide_forms()) {
        for (const heads_case & c : k_heads_cases) {
            SCOPED_TRACE(testing::Message() << name << " " << zarn_type_name(c.type) << " heads=" << c.n << " D=" << c.D << ": " << c.why);
            std::mt19937 rng((uint32_t) (c.n * 131 + c.D));
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            const bool within = c.DV > 0;
            const int64_t DV = within ? c.DV : c.D;
            const int64_t q_stride = c.D + 8, acc_stride = DV + 3;
            std::vector<float> q((size_t) (c.n * q_stride)), slope((size_t) c.n);
            for (float & x : q) x = u(rng);
            for (int64_t e = 0; e < c.n; e++) slope[(size_t) e] = c.mask ? 1.0f / (float) (e + 1) : 1.0f;
            // rows with room between them, as in a cache with several heads (q8_0: one spare block)
            const size_t nb1 = c.type == ZARN_TYPE_Q8_0 ? zarn_row_size(c.type, c.D + 32)
                                                         : (size_t) (c.D + 16) * zarn_type_size(c.type);
            std::vector<uint8_t> k(nb1 * ZARN_FA_BLOCK), v(nb1 * ZARN_FA_BLOCK);
            std::vector<float> mv(ZARN_FA_BLOCK), kx((size_t) c.D), vx((size_t) c.D);
            heads_state ref{ std::vector<float>((size_t) (c.n * acc_stride), 0.0f), std::vector<float>((size_t) c.n, -INFINITY),
                             std::vector<float>((size_t) c.n, 0.0f) };
            heads_state got = ref, paired = ref;
            // also with the queries laid out once for all blocks where the form takes them so, as the
            // engine hands them to the kernel
            std::vector<float> pairs((size_t) (c.n * c.D + 16));
            float * pp = (float *) (((uintptr_t) pairs.data() + 63) & ~(uintptr_t) 63);
            const auto * tt = zarn_get_type_traits(c.type);
            for (size_t b = 0; b < std::size(blocks); b++) {
                for (int j = 0; j < ZARN_FA_BLOCK; j++) {
                    for (int64_t d = 0; d < c.D; d++) {
                        kx[(size_t) d] = key_scale[b] * 4.0f * u(rng);
                        vx[(size_t) d] = 3.0f * u(rng);
                    }
                    if (c.type == ZARN_TYPE_F32) {
                        memcpy(k.data() + j * nb1, kx.data(), kx.size() * sizeof(float));
                        memcpy(v.data() + j * nb1, vx.data(), vx.size() * sizeof(float));
                    } else {
                        tt->from_float_ref(kx.data(), k.data() + j * nb1, c.D);
                        tt->from_float_ref(vx.data(), v.data() + j * nb1, c.D);
                    }
                    mv[(size_t) j] = -2.0f * (u(rng) + 1.0f);
                }
                for (heads_state * st : { &ref, &got, &paired }) {
                    zarn_fa_heads h = { .n = c.n, .DK = c.D, .DV = DV, .q = q.data(), .q_stride = q_stride,
                                        .acc = st->acc.data(), .acc_stride = acc_stride, .M = st->M.data(),
                                        .S = st->S.data(), .slope = slope.data(), .scale = 0.125f / (c.softcap != 0.0f ? c.softcap : 1.0f),
                                        .softcap = c.softcap, .type = c.type };
                    if (st == &paired) {
                        h.q_pairs = zarn_fa_query_pairs(h, pp) ? pp : nullptr;
                    }
                    const char * vr = within ? (const char *) k.data() : (const char *) v.data();
                    (st == &ref ? zarn_fa_heads_block_generic : wide)(h, (const char *) k.data(), nb1, vr, nb1,
                                                                     c.mask ? mv.data() : nullptr, blocks[b]);
                }
                SCOPED_TRACE(testing::Message() << "after block " << b << " of " << blocks[b] << " keys");
                for (const heads_state * st : { &got, &paired }) {
                    SCOPED_TRACE(st == &paired ? "queries laid out once" : "queries as they are");
                    for (size_t i = 0; i < ref.acc.size(); i++) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.acc[i]), std::bit_cast<uint32_t>(st->acc[i])) << "accumulator " << i;
                    }
                    for (int64_t e = 0; e < c.n; e++) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.M[(size_t) e]), std::bit_cast<uint32_t>(st->M[(size_t) e])) << "maximum of head " << e;
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.S[(size_t) e]), std::bit_cast<uint32_t>(st->S[(size_t) e])) << "sum of head " << e;
                    }
                }
            }
        }
    }
}

// Keys whose every score is -infinity leave a head that has seen nothing yet as it was, in every form
// (the exponentials of -inf - -inf would make it NaN).
struct blind_case {
    int64_t      n;      // heads
    zarn_type    type;
    bool         within; // the values are the key rows themselves (latent rows)
    const char * why;
};

const blind_case k_blind_cases[] = {
    {  3, ZARN_TYPE_F32,  false, "a set of four heads" },
    { 12, ZARN_TYPE_F32,  false, "a set of eight beside one of four" },
    { 12, ZARN_TYPE_F16,  true,  "latent f16 rows: the block goes to the generic form as the rows widened" },
    { 16, ZARN_TYPE_BF16, true,  "latent bf16 rows, two sets of eight" },
};

TEST(cpu_flash_attn, grouped_kernel_leaves_a_head_without_a_finite_score_alone) {
    std::vector<std::pair<const char *, heads_fn>> forms = grouped_wide_forms();
    forms.insert(forms.begin(), { "generic", zarn_fa_heads_block_generic });
    for (const blind_case & c : k_blind_cases) {
        SCOPED_TRACE(testing::Message() << c.n << " heads, " << zarn_type_name(c.type) << ": " << c.why);
        const int64_t n = c.n, D = 16;
        std::vector<float> q((size_t) (n * D), 1.0f), kx((size_t) (4 * D), -INFINITY), vx((size_t) (4 * D), 1.0f);
        for (int64_t d = 0; d < D; d++) q[(size_t) d] = -1.0f; // head 0 scores +infinity: it takes the keys
        const size_t rb = zarn_row_size(c.type, D);
        std::vector<uint8_t> k(4 * rb), v(4 * rb);
        if (c.type == ZARN_TYPE_F32) {
            memcpy(k.data(), kx.data(), k.size());
            memcpy(v.data(), vx.data(), v.size());
        } else {
            zarn_get_type_traits(c.type)->from_float_ref(kx.data(), k.data(), 4 * D);
            zarn_get_type_traits(c.type)->from_float_ref(vx.data(), v.data(), 4 * D);
        }
        const char * vr = c.within ? (const char *) k.data() : (const char *) v.data();
        for (const auto & [name, fn] : forms) {
            SCOPED_TRACE(name);
            std::vector<float> acc((size_t) (n * D), 0.0f), M((size_t) n, -INFINITY), S((size_t) n, 0.0f), slope((size_t) n, 1.0f);
            const zarn_fa_heads h = { .n = n, .DK = D, .DV = D, .q = q.data(), .q_stride = D, .acc = acc.data(), .acc_stride = D,
                                      .M = M.data(), .S = S.data(), .slope = slope.data(), .scale = 1.0f, .softcap = 0.0f, .type = c.type };
            fn(h, (const char *) k.data(), rb, vr, rb, nullptr, 4);
            EXPECT_EQ(M[0], INFINITY);
            for (int64_t e = 1; e < n; e++) {
                EXPECT_EQ(M[(size_t) e], -INFINITY) << "head " << e;
                EXPECT_EQ(S[(size_t) e], 0.0f) << "head " << e;
                for (int64_t d = 0; d < D; d++) {
                    ASSERT_EQ(acc[(size_t) (e * D + d)], 0.0f) << "head " << e;
                }
            }
        }
    }
}

// Several groups through one block of keys (in the wide forms each group's values after the next
// group's scores): the bits of the generic form, which takes the groups one after the other, block after
// block, each group over its own key and value rows.
struct groups_case {
    int64_t      n_groups;
    int64_t      heads;   // per group
    int64_t      D;
    zarn_type    type;
    bool         mask;
    int64_t      blind;   // the group whose keys score -infinity in the first block (-1: none)
    const char * why;
    int64_t      DV = 0;  // with DV > 0, the values are the first DV elements of each key row
};

const groups_case k_groups_cases[] = {
    { 4,  8,  64, ZARN_TYPE_F16,  true,  -1, "four groups of eight, the decode shape" },
    { 3,  4,  48, ZARN_TYPE_BF16, false, -1, "sets of four, rows of three 16-column blocks" },
    { 2, 16,  64, ZARN_TYPE_F16,  true,  -1, "groups of more than eight heads go one after the other" },
    { 5,  1,  32, ZARN_TYPE_Q8_0, true,  -1, "single heads, q8_0" },
    { 1,  8,  64, ZARN_TYPE_F32,  false, -1, "one group" },
    { 3,  8,  16, ZARN_TYPE_F32,  false,  1, "the generic form takes the middle group's first block, between two others" },
    { 2,  6,  40, ZARN_TYPE_F16,  true,  -1, "six heads a group, rows of two 16-column blocks and eight more" },
    { 6,  4,  32, ZARN_TYPE_F16,  true,  -1, "six groups: a group's values after the next one's scores all along" },
    { 5,  8,  64, ZARN_TYPE_F16,  false,  4, "the generic form takes the first block of the last group, after the fourth group's scores" },
    { 1,  8, 288, ZARN_TYPE_F16,  true,  -1, "one group of eight over latent rows: a worker's head part", 256 },
    { 1,  8, 288, ZARN_TYPE_F16,  false,  0, "latent rows, the first block blind: the generic form takes it over the rows widened", 256 },
    { 1,  8, 288, ZARN_TYPE_Q8_0, false, -1, "q8_0 latent rows", 256 },
    { 1, 16, 288, ZARN_TYPE_BF16, true,  -1, "one group of sixteen over latent rows", 256 },
};

using groups_fn = decltype(&zarn_fa_groups_block_generic);

TEST(cpu_flash_attn, grouped_kernel_groups_give_the_generic_bits) {
    std::vector<std::pair<const char *, groups_fn>> forms;
    for (const cpu_form & form : cpu_wide_forms()) {
        groups_fn fn = nullptr;
        if (std::string(form.name) == "avx2") {
            fn = CPU_FORM_AVX2(zarn_fa_groups_block);
        } else if (std::string(form.name) == "avx512") {
            fn = CPU_FORM_AVX512(zarn_fa_groups_block);
        }
        if (form.runs && fn != nullptr) {
            forms.push_back({ form.name, fn });
        }
    }
    const int blocks[] = { ZARN_FA_BLOCK, 5, 17 }; // keys per call
    int n_keys_all = 0;
    for (int b : blocks) n_keys_all += b;
    for (const auto & [name, wide] : forms) {
        for (const groups_case & c : k_groups_cases) {
            SCOPED_TRACE(testing::Message() << name << " " << zarn_type_name(c.type) << " " << c.n_groups << " groups of " << c.heads
                                            << " D=" << c.D << ": " << c.why);
            std::mt19937 rng((uint32_t) (c.n_groups * 97 + c.heads * 13 + c.D));
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            const int64_t n = c.n_groups * c.heads;
            const bool within = c.DV > 0;
            const int64_t DV = within ? c.DV : c.D;
            const int64_t q_stride = c.D + 8, acc_stride = DV + 3;
            std::vector<float> q((size_t) (n * q_stride)), slope((size_t) n), mv((size_t) n_keys_all), row((size_t) c.D);
            for (float & x : q) x = u(rng);
            for (int64_t e = 0; e < n; e++) slope[(size_t) e] = c.mask ? 1.0f / (float) (e % c.heads + 1) : 1.0f;
            for (float & x : mv) x = -2.0f * (u(rng) + 1.0f);
            // a cache cell holds the rows of all groups side by side
            const size_t rb = zarn_row_size(c.type, c.D), nb1 = rb * (size_t) c.n_groups + 64;
            std::vector<uint8_t> k(nb1 * (size_t) n_keys_all), v(nb1 * (size_t) n_keys_all);
            const auto * tt = zarn_get_type_traits(c.type);
            for (int j = 0; j < n_keys_all; j++) {
                for (int64_t g = 0; g < c.n_groups; g++) {
                    for (std::vector<uint8_t> * t : { &k, &v }) {
                        const bool blind = t == &k && g == c.blind && j < blocks[0];
                        for (float & x : row) x = blind ? -INFINITY : 3.0f * u(rng);
                        uint8_t * dst = t->data() + (size_t) j * nb1 + (size_t) g * rb;
                        if (c.type == ZARN_TYPE_F32) {
                            memcpy(dst, row.data(), rb);
                        } else {
                            tt->from_float_ref(row.data(), dst, c.D);
                        }
                    }
                }
            }
            heads_state ref{ std::vector<float>((size_t) (n * acc_stride), 0.0f), std::vector<float>((size_t) n, -INFINITY),
                             std::vector<float>((size_t) n, 0.0f) };
            heads_state got = ref, paired = ref;
            // also with each group's queries laid out once where the form takes them so, as the engine does
            std::vector<float> pairs((size_t) (n * c.D + 16 * c.n_groups + 16));
            float * pp = (float *) (((uintptr_t) pairs.data() + 63) & ~(uintptr_t) 63);
            const int64_t pair_stride = (c.heads * c.D + 15) / 16 * 16;
            int j0 = 0;
            for (size_t b = 0; b < std::size(blocks); b++) {
                for (heads_state * st : { &ref, &got, &paired }) {
                    std::vector<zarn_fa_group> gs((size_t) c.n_groups);
                    for (int64_t g = 0; g < c.n_groups; g++) {
                        const int64_t e0 = g * c.heads;
                        gs[(size_t) g] = { .h = { .n = c.heads, .DK = c.D, .DV = DV, .q = q.data() + e0 * q_stride, .q_stride = q_stride,
                                                  .acc = st->acc.data() + e0 * acc_stride, .acc_stride = acc_stride,
                                                  .M = st->M.data() + e0, .S = st->S.data() + e0, .slope = slope.data() + e0,
                                                  .scale = 0.125f, .softcap = 0.0f, .type = c.type },
                                           .k = (const char *) k.data() + (size_t) g * rb,
                                           .v = (const char *) (within ? k : v).data() + (size_t) g * rb };
                        if (st == &paired && zarn_fa_query_pairs(gs[(size_t) g].h, pp + g * pair_stride)) {
                            gs[(size_t) g].h.q_pairs = pp + g * pair_stride;
                        }
                    }
                    (st == &ref ? zarn_fa_groups_block_generic : wide)(gs.data(), c.n_groups, nb1, nb1, j0,
                                                                      c.mask ? mv.data() + j0 : nullptr, blocks[b]);
                }
                j0 += blocks[b];
                SCOPED_TRACE(testing::Message() << "after block " << b << " of " << blocks[b] << " keys");
                for (const heads_state * st : { &got, &paired }) {
                    SCOPED_TRACE(st == &paired ? "queries laid out once" : "queries as they are");
                    for (size_t i = 0; i < ref.acc.size(); i++) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.acc[i]), std::bit_cast<uint32_t>(st->acc[i])) << "accumulator " << i;
                    }
                    for (int64_t e = 0; e < n; e++) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.M[(size_t) e]), std::bit_cast<uint32_t>(st->M[(size_t) e])) << "maximum of head " << e;
                        ASSERT_EQ(std::bit_cast<uint32_t>(ref.S[(size_t) e]), std::bit_cast<uint32_t>(st->S[(size_t) e])) << "sum of head " << e;
                    }
                }
            }
            if (c.blind >= 0) {
                // the blind group took the later blocks: its heads are no longer empty
                EXPECT_NE(got.M[(size_t) (c.blind * c.heads)], -INFINITY);
            }
        }
    }
}

// The tiled path's two products and its key layout: every wide form gives the generic bits, for row
// lengths with and without a remainder past the 16- and 64-column blocks of the wide forms, and whole
// and partial tiles of f16 and f32 keys (infinities, NaNs and subnormals among the f16 ones).
TEST(cpu_flash_attn, tile_products_wide_forms_give_the_generic_bits) {
    using scores_fn = decltype(&zarn_fa_tile_scores_generic);
    using values_fn = decltype(&zarn_fa_tile_values_generic);
    using keys_fn = decltype(&zarn_fa_tile_keys_generic);
    struct tile_case { int64_t D; const char * why; };
    const tile_case cases[] = {
        {   4, "one block of four columns" },
        {  20, "one whole 16-column register and a part of the next" },
        {  40, "two whole 16-column registers and half of a third" },
        {  64, "whole 16-column blocks" },
        {  72, "a remainder of 8 columns" },
        { 100, "a remainder of 4 columns, past one 64-column block" },
        { 128, "the usual head size" },
        { 144, "one whole register past two 64-column blocks" },
        { 176, "three whole registers past two 64-column blocks" },
        { 192, "keys of a low-rank latent head" },
    };
    for (const cpu_form & form : cpu_wide_forms()) {
        scores_fn scores = nullptr;
        values_fn values = nullptr;
        keys_fn keys = nullptr;
        if (std::string(form.name) == "avx2") {
            scores = CPU_FORM_AVX2(zarn_fa_tile_scores);
            values = CPU_FORM_AVX2(zarn_fa_tile_values);
            keys = CPU_FORM_AVX2(zarn_fa_tile_keys);
        } else if (std::string(form.name) == "avx512") {
            scores = CPU_FORM_AVX512(zarn_fa_tile_scores);
            values = CPU_FORM_AVX512(zarn_fa_tile_values);
            keys = CPU_FORM_AVX512(zarn_fa_tile_keys);
        }
        if (!form.runs || scores == nullptr) {
            std::cout << "[ skipped  ] " << form.name << ": " << (form.runs ? "the tile products have no such form" : form.why_not) << "\n";
            continue;
        }
        for (const tile_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " D=" << c.D << ": " << c.why);
            std::mt19937 rng((uint32_t) c.D);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            auto filled = [&](size_t n, bool probabilities) {
                std::vector<float> x(n);
                for (float & e : x) e = probabilities ? std::max(0.0f, u(rng)) : 4.0f * u(rng);
                return x;
            };
            const std::vector<float> Qt = filled((size_t) (64 * c.D), false), Kt = filled((size_t) (64 * c.D), false);
            std::vector<float> want(64 * 64), got(64 * 64);
            zarn_fa_tile_scores_generic(c.D, Qt.data(), Kt.data(), want.data());
            scores(c.D, Qt.data(), Kt.data(), got.data());
            for (size_t i = 0; i < want.size(); i++) {
                ASSERT_EQ(std::bit_cast<uint32_t>(want[i]), std::bit_cast<uint32_t>(got[i])) << "score " << i;
            }
            const std::vector<float> Pt = filled(64 * 64, true), Vt = filled((size_t) (64 * c.D), false);
            std::vector<float> Ow = filled((size_t) (64 * c.D), false);
            std::vector<float> Og = Ow;
            zarn_fa_tile_values_generic(c.D, Pt.data(), Vt.data(), Ow.data());
            values(c.D, Pt.data(), Vt.data(), Og.data());
            for (size_t i = 0; i < Ow.size(); i++) {
                ASSERT_EQ(std::bit_cast<uint32_t>(Ow[i]), std::bit_cast<uint32_t>(Og[i])) << "output " << i;
            }
            if (keys == nullptr) {
                continue;
            }
            // rows a little longer than DK, as a cache's rows are; a partial tile of keys leaves the rest
            const int64_t stride = c.D + 8;
            const std::vector<float> kf = filled((size_t) (64 * stride), false);
            std::vector<zarn_fp16_t> kh(kf.size());
            for (size_t i = 0; i < kf.size(); i++) kh[i] = zarn_fp32_to_fp16(kf[i]);
            const uint16_t specials[] = { 0x7c00, 0xfc00, 0x7e01, 0x0001, 0x83ff, 0x8000 };
            for (size_t i = 0; i < std::size(specials); i++) kh[(i * 131) % kh.size()] = specials[i];
            for (int64_t kn : { 64, 37, 16 }) {
                for (bool f16 : { true, false }) {
                    SCOPED_TRACE(testing::Message() << kn << " keys, " << (f16 ? "f16" : "f32"));
                    const char * k = f16 ? (const char *) kh.data() : (const char *) kf.data();
                    const size_t nb1 = (size_t) stride * (f16 ? sizeof(zarn_fp16_t) : sizeof(float));
                    std::vector<float> kw(64 * c.D, 5.0f), kg = kw;
                    zarn_fa_tile_keys_generic(c.D, kn, f16, k, nb1, kw.data());
                    keys(c.D, kn, f16, k, nb1, kg.data());
                    for (size_t i = 0; i < kw.size(); i++) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(kw[i]), std::bit_cast<uint32_t>(kg[i])) << "key entry " << i;
                    }
                }
            }
        }
    }
}

} // namespace
