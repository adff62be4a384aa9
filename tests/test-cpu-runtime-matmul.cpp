// MUL_MAT and MUL_MAT_ID on the CPU against a plain f64 product of the same (rounded) operands.
#include "zarn-cpu.h"
#include "zarn.h"

#include "fixtures/zarn-abort.h"
#include "fixtures/random-values.h"
#include "zarn-cpu/cpu-features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct ctx_holder {
    zarn_context * ctx;
    explicit ctx_holder(size_t size = 256u << 20) { ctx = zarn_init({ size, nullptr, false }); }
    ~ctx_holder() { zarn_free(ctx); }
};

// A tensor of the type holding the values (converted row by row with the CPU converter).
zarn_tensor * make_tensor(zarn_context * ctx, zarn_type type, const int64_t ne[4], const std::vector<float> & v) {
    zarn_tensor * t = zarn_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(type)->from_float;
    const int64_t rows = ne[1] * ne[2] * ne[3];
    for (int64_t r = 0; r < rows; r++) {
        from_float(v.data() + r * ne[0], (char *) t->data + r * t->nb[1], ne[0]);
    }
    return t;
}

// Values of one row of any type this test uses, as f64.
std::vector<double> row_values(zarn_type type, const void * row, int64_t n) {
    std::vector<double> out((size_t) n);
    const uint8_t * p = (const uint8_t *) row;
    if (type == ZARN_TYPE_F32) {
        for (int64_t i = 0; i < n; i++) out[i] = ((const float *) row)[i];
    } else if (type == ZARN_TYPE_Q8_1) {
        for (int64_t b = 0; b < n / 32; b++, p += 36) {
            uint16_t d; std::memcpy(&d, p, 2);
            for (int j = 0; j < 32; j++) out[b * 32 + j] = (double) zarn_fp16_to_fp32(d) * (int8_t) p[4 + j];
        }
    } else if (type == ZARN_TYPE_Q8_K) {
        for (int64_t b = 0; b < n / 256; b++, p += 292) {
            float d; std::memcpy(&d, p, 4);
            for (int j = 0; j < 256; j++) out[b * 256 + j] = (double) d * (int8_t) p[4 + j];
        }
    } else {
        std::vector<float> f((size_t) n);
        zarn_get_type_traits(type)->to_float(row, f.data(), n);
        for (int64_t i = 0; i < n; i++) out[i] = f[i];
    }
    return out;
}

// q4_1 and q5_1 meet their block minimum with the q8_1 sum field (d times the code sum, rounded to f16
// once), not with the sum of the rounded decoded values: the reference takes the same term.
double q8_1_sum_field_term(zarn_type vdt, const void * wrow, zarn_type type, const uint8_t * act, int64_t k) {
    if (vdt != ZARN_TYPE_Q8_1) {
        return 0.0;
    }
    double r = 0;
    for (int64_t b = 0; b < k / 32; b++) {
        const uint8_t * ab = act + 36 * b;
        uint16_t d, sf, mh;
        std::memcpy(&d, ab, 2);
        std::memcpy(&sf, ab + 2, 2);
        std::memcpy(&mh, (const uint8_t *) wrow + zarn_type_size(type) * b + 2, 2);
        double codes = 0;
        for (int j = 0; j < 32; j++) codes += (int8_t) ab[4 + j];
        r += (double) zarn_fp16_to_fp32(mh) * ((double) zarn_fp16_to_fp32(sf) - (double) zarn_fp16_to_fp32(d) * codes);
    }
    return r;
}

struct shape {
    int64_t k, m, ne02, ne03, n, ne12, ne13;
    const char * why;
};

const shape k_shapes[] = {
    { 256,  16,  1, 1, 1,  1, 1, "one activation row"                          },
    { 256,  100, 1, 1, 3,  1, 1, "fewer chunks than four per worker"           },
    { 256,  33,  2, 1, 5,  4, 1, "weights broadcast over dimension 2"          },
    { 256,  8,   2, 3, 7,  2, 6, "weights broadcast over dimension 3"          },
    { 512,  48,  1, 1, 20, 1, 1, "many chunks of 16 x 16"                      },
    { 4096, 64,  1, 1, 1,  1, 1, "a long single row: chunks of 64"             },
    { 32,   37,  1, 1, 1,  1, 1, "rows of one block: not a multiple of four"   },
    { 64,   23,  2, 1, 1,  4, 1, "rows of a block pair, one row per head"      },
    { 96,   70,  1, 1, 1,  1, 1, "rows of three blocks"                        },
    { 256,  60,  1, 1, 33, 1, 1, "many activation rows: q8_0 weights in slices of rows (several on eight "
                                 "threads), the last a lone group of four, one activation row left over" },
    { 32,   8,   1, 1, 32, 1, 1, "one block per row, the fewest activation rows that take q8_0 slices" },
    { 64,   12,  1, 1, 31, 1, 1, "one activation row short of the q8_0 slices: the plain integer tiles" },
    { 128,  40,  1, 1, 35, 1, 1, "q8_0 slices whose last activation group is three rows and a padding row" },
    { 600,  62,  1, 1, 45, 1, 1, "f32 weights over many activation rows: panels over two parts of k, a short last "
                                 "panel of weight rows, a partial last group of activation rows" },
    { 64,   200, 1, 1, 32, 1, 1, "the fewest activation rows the f32 panels take, weight rows in several slices" },
    { 100,  300, 1, 1, 40, 1, 1, "a short k over many weight rows: sums of outer products, a partial block of "
                                 "activation rows and a partial slice of weight rows" },
    { 77,   45,  1, 1, 2,  1, 1, "two activation rows of an odd width: f16 weight rows read once for both" },
    { 1000, 130, 1, 1, 8,  1, 1, "eight activation rows, a width past a multiple of 32" },
    { 300,  19,  1, 1, 6,  1, 1, "six activation rows, fewer weight rows than a block per worker" },
};

// Narrow f16 weights (at most 128 values on a side) over at least 32 activation rows meet the
// activations unrounded where the f32 tiles run: the weights are widened instead.
bool f16_weights_widened(zarn_type type, const shape & s) {
    return type == ZARN_TYPE_F16 && std::min(s.k, s.m) <= 128 && s.n >= 32 && s.ne02 * s.ne03 == 1 && s.ne12 * s.ne13 == 1 &&
           zarn_cpu_has_avx2();
}

struct run_result {
    std::vector<float> out;
    std::vector<double> ref;
    std::vector<double> tol;
};

// Computes src0 x src1 for the shape and type with n_threads; also the f64 reference and tolerance.
// The reference uses the activations as the kernel sees them: rounded to the weights' partner type
// (f32 for widened f16 weights).
run_result run_mul_mat(zarn_type type, const shape & s, int n_threads, bool permuted_src1) {
    ctx_holder h;
    const int64_t ne0[4] = { s.k, s.m, s.ne02, s.ne03 };
    const std::vector<float> wv = random_values(s.k * s.m * s.ne02 * s.ne03, 11);
    zarn_tensor * w = make_tensor(h.ctx, type, ne0, wv);

    const std::vector<float> av = random_values(s.k * s.n * s.ne12 * s.ne13, 23);
    zarn_tensor * a = nullptr;
    if (permuted_src1) {
        // stored with dimensions 1 and 2 swapped, then viewed back: rows are no longer packed in order
        zarn_tensor * stored = zarn_new_tensor_4d(h.ctx, ZARN_TYPE_F32, s.k, s.ne12, s.n, s.ne13);
        float * p = (float *) stored->data;
        for (int64_t i3 = 0; i3 < s.ne13; i3++)
            for (int64_t i1 = 0; i1 < s.n; i1++)
                for (int64_t i2 = 0; i2 < s.ne12; i2++)
                    std::memcpy(p + ((i3 * s.n + i1) * s.ne12 + i2) * s.k, av.data() + ((i3 * s.ne12 + i2) * s.n + i1) * s.k, 4 * s.k);
        a = zarn_permute(h.ctx, stored, 0, 2, 1, 3);
    } else {
        const int64_t ne1[4] = { s.k, s.n, s.ne12, s.ne13 };
        a = make_tensor(h.ctx, ZARN_TYPE_F32, ne1, av);
    }

    zarn_tensor * y = zarn_mul_mat(h.ctx, w, a);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y);
    EXPECT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);

    run_result r;
    r.out.assign((const float *) y->data, (const float *) y->data + zarn_nelements(y));

    const zarn_type vdt = f16_weights_widened(type, s) ? ZARN_TYPE_F32 : zarn_get_type_traits_cpu(type)->vec_dot_type;
    const zarn_from_float_t to_vdt = zarn_get_type_traits_cpu(vdt)->from_float;
    std::vector<uint8_t> act_row(zarn_row_size(vdt, s.k));
    const int64_t r2 = s.ne12 / s.ne02, r3 = s.ne13 / s.ne03;
    for (int64_t i13 = 0; i13 < s.ne13; i13++) {
        for (int64_t i12 = 0; i12 < s.ne12; i12++) {
            for (int64_t i11 = 0; i11 < s.n; i11++) {
                const float * arow = av.data() + ((i13 * s.ne12 + i12) * s.n + i11) * s.k;
                to_vdt(arow, act_row.data(), s.k);
                const std::vector<double> x = row_values(vdt, act_row.data(), s.k);
                for (int64_t i01 = 0; i01 < s.m; i01++) {
                    const char * wrow = (const char *) w->data + i01 * w->nb[1] + (i12 / r2) * w->nb[2] + (i13 / r3) * w->nb[3];
                    const std::vector<double> wd = row_values(type, wrow, s.k);
                    double dot = 0, mag = 0;
                    for (int64_t i = 0; i < s.k; i++) {
                        dot += wd[i] * x[i];
                        mag += std::fabs(wd[i] * x[i]);
                    }
                    dot += q8_1_sum_field_term(vdt, wrow, type, act_row.data(), s.k);
                    r.ref.push_back(dot);
                    // f32 sums of k terms: about k * eps * sum |w x|
                    r.tol.push_back(2.0 * s.k * 1.2e-7 * mag + 1e-6);
                }
            }
        }
    }
    return r;
}

std::vector<zarn_type> tested_types() {
    std::vector<zarn_type> types = { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16 };
    // every quantized type with a kernel in this build
    for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
        const zarn_type type = (zarn_type) t;
        const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
        if (zarn_is_quantized(type) && tr->vec_dot != nullptr && tr->from_float != nullptr &&
            zarn_get_type_traits(type)->to_float != nullptr) {
            types.push_back(type);
        }
    }
    return types;
}

TEST(cpu_mul_mat, matches_f64_reference) {
    for (zarn_type type : tested_types()) {
        for (const shape & s : k_shapes) {
            if (s.k % zarn_blck_size(type) != 0) {
                continue;
            }
            for (int n_threads : { 1, 8 }) {
                for (bool permuted : { false, true }) {
                    SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " k=" << s.k << " m=" << s.m << " n=" << s.n
                                                    << " threads=" << n_threads << (permuted ? " permuted" : "") << ": " << s.why);
                    const run_result r = run_mul_mat(type, s, n_threads, permuted);
                    ASSERT_EQ(r.out.size(), r.ref.size());
                    int bad = 0;
                    for (size_t i = 0; i < r.out.size() && bad < 5; i++) {
                        if (!(std::fabs(r.out[i] - r.ref[i]) <= r.tol[i])) {
                            ADD_FAILURE() << "element " << i << ": " << r.out[i] << " vs " << r.ref[i] << " (tol " << r.tol[i] << ")";
                            bad++;
                        }
                    }
                }
            }
        }
    }
}

// f32 weights over many activation rows go by slices of weight rows and blocks of activation rows, as
// many as the workers want: each output's sum over k must not depend on them, or a prompt's results
// would change with the thread count; and it stays within the sums' bound of the f64 reference.
TEST(cpu_mul_mat, f32_weights_over_many_rows_give_the_same_bits_on_any_worker_count) {
    struct bits_case { int64_t k, m, n; const char * why; };
    const bits_case cases[] = {
        { 2048, 64,   512, "a low-rank path's first product: few weight rows, blocks of activation rows" },
        { 64,   2048, 300, "its second: a short k, many slices of weight rows" },
        { 700,  45,   61,  "ragged everywhere: two parts of k, a short panel, a partial group" },
        { 130,  100,  33,  "k just past the short one, a last slice of four weight rows, a partial block" },
    };
    for (const bits_case & c : cases) {
        SCOPED_TRACE(c.why);
        const shape s = { c.k, c.m, 1, 1, c.n, 1, 1, c.why };
        const run_result one = run_mul_mat(ZARN_TYPE_F32, s, 1, false);
        int bad = 0;
        for (size_t i = 0; i < one.out.size() && bad < 5; i++) {
            if (!(std::fabs(one.out[i] - one.ref[i]) <= one.tol[i])) {
                ADD_FAILURE() << "element " << i << ": " << one.out[i] << " vs " << one.ref[i] << " (tol " << one.tol[i] << ")";
                bad++;
            }
        }
        for (int n_threads : { 3, 8, 15 }) {
            SCOPED_TRACE(testing::Message() << "threads=" << n_threads);
            const run_result r = run_mul_mat(ZARN_TYPE_F32, s, n_threads, false);
            ASSERT_EQ(r.out.size(), one.out.size());
            ASSERT_EQ(std::memcmp(r.out.data(), one.out.data(), r.out.size() * sizeof(float)), 0);
        }
    }
}

// Narrow f16 weights over many activation rows are widened once and go through the f32 tiles: the
// activations are not rounded to half (against the f64 reference of the unrounded ones, which the
// half-rounded activations miss by far more than the f32 sums' bound), and the outputs do not depend
// on the worker count.
TEST(cpu_mul_mat, narrow_f16_weights_meet_unrounded_activations_on_any_worker_count) {
    struct narrow_case { int64_t k, m, n; const char * why; };
    const narrow_case cases[] = {
        { 2048, 64,  512, "a low-rank path's first product: 64 weight rows" },
        { 64,   700, 100, "its second: a k of 64, many weight rows as sums of outer products" },
        { 130,  128, 32,  "128 weight rows, the fewest activation rows, k past a vector multiple" },
    };
    if (!zarn_cpu_has_avx2()) {
        GTEST_SKIP() << "no wide f32 tiles on this processor: the weights are not widened";
    }
    for (const narrow_case & c : cases) {
        SCOPED_TRACE(c.why);
        const shape s = { c.k, c.m, 1, 1, c.n, 1, 1, c.why };
        ASSERT_TRUE(f16_weights_widened(ZARN_TYPE_F16, s));
        const run_result one = run_mul_mat(ZARN_TYPE_F16, s, 1, false);
        int bad = 0;
        for (size_t i = 0; i < one.out.size() && bad < 5; i++) {
            if (!(std::fabs(one.out[i] - one.ref[i]) <= one.tol[i])) {
                ADD_FAILURE() << "element " << i << ": " << one.out[i] << " vs " << one.ref[i] << " (tol " << one.tol[i] << ")";
                bad++;
            }
        }
        for (int n_threads : { 3, 15 }) {
            SCOPED_TRACE(testing::Message() << "threads=" << n_threads);
            const run_result r = run_mul_mat(ZARN_TYPE_F16, s, n_threads, false);
            ASSERT_EQ(r.out.size(), one.out.size());
            ASSERT_EQ(std::memcmp(r.out.data(), one.out.data(), r.out.size() * sizeof(float)), 0);
        }
    }
}

// One activation row: the driver takes the weight rows from several parts of a chunk in turn; each
// output must still be the very bits of its row's own dot product, for row counts that are and are
// not multiples of the split, on one thread (one chunk) and on eight (many); also for rows of one to
// three small blocks, which are taken many at a time.
TEST(cpu_mul_mat, one_activation_row_gives_each_row_its_own_dot_product) {
    for (zarn_type type : tested_types()) {
        std::vector<int64_t> lengths = { std::max<int64_t>(256, zarn_blck_size(type)) };
        for (int64_t k : { 32, 64, 96 }) {
            if (k % zarn_blck_size(type) == 0) lengths.push_back(k);
        }
        for (int64_t k : lengths)
        for (int64_t m : { 1, 2, 5, 97, 300 }) {
            for (int n_threads : { 1, 8 }) {
                SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " k=" << k << " m=" << m << " threads=" << n_threads);
                ctx_holder h;
                const int64_t wne[4] = { k, m, 1, 1 }, ane[4] = { k, 1, 1, 1 };
                const std::vector<float> av = random_values(k, 5);
                zarn_tensor * w = make_tensor(h.ctx, type, wne, random_values(k * m, 4));
                zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ane, av);
                zarn_tensor * y = zarn_mul_mat(h.ctx, w, a);
                zarn_cgraph * g = zarn_new_graph(h.ctx);
                zarn_build_forward_expand(g, y);
                ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);

                const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
                std::vector<uint8_t> act(zarn_row_size(tr->vec_dot_type, k));
                if (tr->vec_dot_type == ZARN_TYPE_F32) {
                    std::memcpy(act.data(), av.data(), act.size());
                } else {
                    zarn_get_type_traits_cpu(tr->vec_dot_type)->from_float(av.data(), act.data(), k);
                }
                for (int64_t r = 0; r < m; r++) {
                    float want = 0;
                    tr->vec_dot((int) k, &want, 0, (const char *) w->data + r * w->nb[1], 0, act.data(), 0, 1);
                    const float got = ((const float *) y->data)[r];
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << "row " << r << ": " << got << " vs " << want;
                }
            }
        }
    }
}

// Two to eight activation rows over f16 weights (a decode step of several sequences): each output is the
// very bits of its row's own one-row dot product, so a sequence's result does not change with the
// other sequences in the batch nor with the thread count; odd widths take the tail of the one-row form.
TEST(cpu_mul_mat, few_activation_rows_over_f16_give_each_row_its_own_dot_product) {
    struct few_case { int64_t k, m; const char * why; };
    const few_case cases[] = {
        { 33,  7,   "a width of one step and one value, fewer weight rows than workers" },
        { 256, 97,  "whole steps of 32, rows not a multiple of the blocks of rows" },
        { 771, 300, "a tail of three values after whole steps, many chunks" },
    };
    for (const few_case & c : cases) {
        for (int64_t n = 2; n <= 8; n++) {
            for (int n_threads : { 1, 3, 8 }) {
                SCOPED_TRACE(testing::Message() << "k=" << c.k << " m=" << c.m << " n=" << n << " threads=" << n_threads << ": " << c.why);
                ctx_holder h;
                const int64_t wne[4] = { c.k, c.m, 1, 1 }, ane[4] = { c.k, n, 1, 1 };
                const std::vector<float> av = random_values(c.k * n, 31);
                zarn_tensor * w = make_tensor(h.ctx, ZARN_TYPE_F16, wne, random_values(c.k * c.m, 30));
                zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ane, av);
                zarn_tensor * y = zarn_mul_mat(h.ctx, w, a);
                zarn_cgraph * g = zarn_new_graph(h.ctx);
                zarn_build_forward_expand(g, y);
                ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);

                const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(ZARN_TYPE_F16);
                std::vector<uint8_t> act(zarn_row_size(tr->vec_dot_type, c.k));
                for (int64_t j = 0; j < n; j++) {
                    zarn_get_type_traits_cpu(tr->vec_dot_type)->from_float(av.data() + j * c.k, act.data(), c.k);
                    for (int64_t r = 0; r < c.m; r++) {
                        float want = 0;
                        tr->vec_dot((int) c.k, &want, 0, (const char *) w->data + r * w->nb[1], 0, act.data(), 0, 1);
                        const float got = ((const float *) ((const char *) y->data + j * y->nb[1]))[r];
                        ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << "row " << j << " weight row " << r << ": " << got << " vs " << want;
                    }
                }
            }
        }
    }
}

// One activation row per weight plane (a token's per-head products, its rows a permuted view as the
// heads' queries are): each output is the bits of its row's own dot product on one thread and on
// eight, so a decoded token does not change with the thread count.
TEST(cpu_mul_mat, one_row_per_plane_gives_each_row_its_own_dot_product) {
    struct plane_case { int64_t k, m, planes, rows_per_plane; const char * why; };
    const plane_case cases[] = {
        { 32,  256, 16, 1, "rows of one block, many per head: the short-row kernel" },
        { 256, 64,  16, 1, "rows of eight blocks, three streams per head" },
        { 64,  5,   3,  1, "fewer rows than a block of rows" },
        { 32,  40,  2,  4, "weights broadcast: four heads read each plane" },
    };
    for (zarn_type type : { ZARN_TYPE_Q8_0, ZARN_TYPE_F16, ZARN_TYPE_F32 }) {
        for (const plane_case & c : cases) {
            for (int n_threads : { 1, 8 }) {
                SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " threads=" << n_threads << ": " << c.why);
                ctx_holder h;
                const int64_t heads = c.planes * c.rows_per_plane;
                const int64_t wne[4] = { c.k, c.m, c.planes, 1 };
                zarn_tensor * w = make_tensor(h.ctx, type, wne, random_values(c.k * c.m * c.planes, 8));
                // stored as {k, heads, 1} and permuted to {k, 1, heads}
                const std::vector<float> av = random_values(c.k * heads, 9);
                const int64_t sne[4] = { c.k, heads, 1, 1 };
                zarn_tensor * a = zarn_permute(h.ctx, make_tensor(h.ctx, ZARN_TYPE_F32, sne, av), 0, 2, 1, 3);
                zarn_tensor * y = zarn_mul_mat(h.ctx, w, a);
                zarn_cgraph * g = zarn_new_graph(h.ctx);
                zarn_build_forward_expand(g, y);
                ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);

                const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
                std::vector<uint8_t> act(zarn_row_size(tr->vec_dot_type, c.k));
                for (int64_t hd = 0; hd < heads; hd++) {
                    if (tr->vec_dot_type == ZARN_TYPE_F32) {
                        std::memcpy(act.data(), av.data() + hd * c.k, act.size());
                    } else {
                        zarn_get_type_traits_cpu(tr->vec_dot_type)->from_float(av.data() + hd * c.k, act.data(), c.k);
                    }
                    const char * plane = (const char *) w->data + (hd / c.rows_per_plane) * w->nb[2];
                    for (int64_t r = 0; r < c.m; r++) {
                        float want = 0;
                        tr->vec_dot((int) c.k, &want, 0, plane + r * w->nb[1], 0, act.data(), 0, 1);
                        const float got = *(const float *) ((const char *) y->data + r * y->nb[0] + hd * y->nb[2]);
                        ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << "head " << hd << " row " << r << ": " << got << " vs " << want;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// MUL_MAT_ID

struct id_case {
    int64_t n_used;      // expert slots per token
    int64_t act_rows;    // rows of src1 per token (1: one row shared by every slot)
    std::vector<int32_t> ids; // n_used x n_tok
    const char * why;
    int64_t m = 24;      // weight rows of each expert
};

// A routing table in which expert e takes counts[e] slots, in a fixed shuffled order.
std::vector<int32_t> routed(const std::vector<int> & counts) {
    std::vector<int32_t> ids;
    for (size_t e = 0; e < counts.size(); e++) {
        ids.insert(ids.end(), (size_t) counts[e], (int32_t) e);
    }
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
}

TEST(cpu_mul_mat_id, matches_per_expert_products) {
    const int64_t k = 256, n_as = 4;
    const id_case cases[] = {
        { 2, 2, { 0, 3,  3, 0,  1, 1,  3, 3,  0, 1 }, "expert 2 unused, a token sent twice to one expert" },
        { 2, 1, { 1, 2,  2, 1,  0, 3 },               "one activation row shared by both slots"           },
        { 1, 1, { 3, 3, 3, 3, 3, 3, 3, 3, 3 },         "every token to the last expert"                    },
        { 2, 2, { 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 3, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2 },
          "about 13 rows for each of three experts in one tiled product each, one row for the fourth" },
        { 2, 2, routed({ 4, 0, 3, 33 }),
          "q8_0 experts at the row count that takes interleaved slices (one whole group of four), one row "
          "below it (plain tiles), one with a lone row past its groups of four, and one with no rows" },
        { 2, 2, routed({ 5, 7, 0, 12 }),
          "q8_0 experts of a few rows each in interleaved slices: one, three and no rows past their groups" },
        { 1, 1, routed({ 40, 37, 0, 3 }),
          "two experts sharing the workers' slices of 28 weight rows, which end in a lone group of four",
          28 },
        { 4, 1, routed({ 35, 34, 33, 34 }),
          "every expert in slices of 60 rows, with one, two and three rows past the groups of four", 60 },
        { 2, 2, routed({ 8, 13, 5, 26 }),
          "f16 experts in the half-precision tiles, 48 weight rows (a panel of 32 and one of 16): the fewest "
          "rows taken, a part-filled group of fourteen, one whole and one part-filled, one expert on the row walk", 48 },
        { 1, 1, routed({ 12, 0, 9, 24 }), "f16 experts of one panel of 32 rows in part-filled groups of fourteen rows", 32 },
        { 2, 2, routed({ 60, 33, 30, 5 }),
          "f32 experts in the wide tiles (32 rows an expert on average): whole and part-filled groups of fourteen, "
          "one expert on the row walk", 48 },
        { 2, 2, routed({ 14, 28, 7, 15 }),
          "f16 experts of whole groups of fourteen rows and one row past them; 80 weight rows, shared by "
          "workers in a slice of 64 and one of 16", 80 },
        { 4, 1, { 3, 0, 2, 0 },                        "one token: the chosen experts' rows shared out, expert 0 in two slots" },
        { 3, 3, { 1, 3, 2 },                           "one token with its own row per slot, as the down product has" },
        { 2, 1, { 2, 0 }, "one token over experts of 25 rows: a lone row past each expert's two halves", 25 },
    };
    for (zarn_type type : tested_types()) {
        for (const id_case & c : cases) {
            for (int n_threads : { 1, 8 }) {
                SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " threads=" << n_threads << ": " << c.why);
                ctx_holder h;
                const int64_t n_tok = (int64_t) c.ids.size() / c.n_used, m = c.m;
                const int64_t ne0[4] = { k, m, n_as, 1 };
                const std::vector<float> wv = random_values(k * m * n_as, 5);
                zarn_tensor * w = make_tensor(h.ctx, type, ne0, wv);
                const int64_t ne1[4] = { k, c.act_rows, n_tok, 1 };
                const std::vector<float> av = random_values(k * c.act_rows * n_tok, 6);
                zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ne1, av);
                zarn_tensor * ids = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I32, c.n_used, n_tok);
                std::memcpy(ids->data, c.ids.data(), c.ids.size() * 4);
                zarn_tensor * y = zarn_mul_mat_id(h.ctx, w, a, ids);
                zarn_cgraph * g = zarn_new_graph(h.ctx);
                zarn_build_forward_expand(g, y);
                ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);

                const zarn_type vdt = zarn_get_type_traits_cpu(type)->vec_dot_type;
                std::vector<uint8_t> act_row(zarn_row_size(vdt, k));
                for (int64_t t = 0; t < n_tok; t++) {
                    for (int64_t s = 0; s < c.n_used; s++) {
                        const int32_t e = c.ids[t * c.n_used + s];
                        const float * arow = av.data() + (t * c.act_rows + s % c.act_rows) * k;
                        zarn_get_type_traits_cpu(vdt)->from_float(arow, act_row.data(), k);
                        const std::vector<double> x = row_values(vdt, act_row.data(), k);
                        const float * out = (const float *) ((const char *) y->data + s * y->nb[1] + t * y->nb[2]);
                        for (int64_t i = 0; i < m; i++) {
                            const char * wrow = (const char *) w->data + e * w->nb[2] + i * w->nb[1];
                            const std::vector<double> wd = row_values(type, wrow, k);
                            double dot = 0, mag = 0;
                            for (int64_t j = 0; j < k; j++) {
                                dot += wd[j] * x[j];
                                mag += std::fabs(wd[j] * x[j]);
                            }
                            dot += q8_1_sum_field_term(vdt, wrow, type, act_row.data(), k);
                            ASSERT_NEAR(out[i], dot, 2.0 * k * 1.2e-7 * mag + 1e-6) << "token " << t << " slot " << s << " row " << i;
                        }
                    }
                }
            }
        }
    }
}

// Several workers of a routed prompt product take the packing of the gathered rows and then the
// slices of weight rows from one counter, a slice waiting only for the packing (or, forced, pack, meet
// at a barrier and take the slices): either way every output keeps the bits of one worker's product.
TEST(cpu_mul_mat_id, prompt_steps_give_the_bits_of_one_worker) {
    struct step_case {
        zarn_type type;
        int64_t m;
        int64_t act_rows;
        std::vector<int> counts; // rows per expert
        int threads;
        const char * why;
    };
    const step_case cases[] = {
        { ZARN_TYPE_Q8_0, 64, 1, { 5, 7, 0, 12 }, 8, "interleaved experts with one and three rows past their groups, one without rows" },
        { ZARN_TYPE_Q8_0, 96, 2, { 40, 37, 4, 31 }, 3, "more groups than workers: packing items and slices interleave in the counter" },
        { ZARN_TYPE_Q8_0, 32, 1, { 4, 0, 3, 9 }, 8, "an expert of three rows left to sgemm: the steps keep their barriers" },
        { ZARN_TYPE_Q8_0, 48, 1, { 4, 4, 4, 4 }, 8, "one group an expert, fewer items than workers: the rest wait for them" },
        { ZARN_TYPE_F16, 80, 2, { 14, 28, 7, 15 }, 8, "laid-out groups of half-precision rows, an expert on the row walk" },
        { ZARN_TYPE_F16, 48, 1, { 60, 33, 30, 5 }, 5, "groups of several experts' regions dealt from the counter" },
        { ZARN_TYPE_F32, 48, 2, { 8, 13, 26, 9 }, 8, "f32 experts: their rows laid out as they are, in groups taken from the counter" },
    };
    const int64_t k = 256, n_as = 4;
    for (const step_case & c : cases) {
        std::vector<int32_t> ids = routed(c.counts);
        const int64_t n_used = 2, n_tok = (int64_t) ids.size() / n_used;
        ASSERT_EQ((int64_t) ids.size(), n_used * n_tok) << "an even row count";
        const std::vector<float> wv = random_values(k * c.m * n_as, 61);
        const std::vector<float> av = random_values(k * c.act_rows * n_tok, 62);
        auto run = [&](int threads) {
            ctx_holder h;
            const int64_t ne0[4] = { k, c.m, n_as, 1 };
            zarn_tensor * w = make_tensor(h.ctx, c.type, ne0, wv);
            const int64_t ne1[4] = { k, c.act_rows, n_tok, 1 };
            zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ne1, av);
            zarn_tensor * t = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I32, n_used, n_tok);
            std::memcpy(t->data, ids.data(), ids.size() * 4);
            zarn_tensor * y = zarn_mul_mat_id(h.ctx, w, a, t);
            zarn_cgraph * g = zarn_new_graph(h.ctx);
            zarn_build_forward_expand(g, y);
            EXPECT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, threads), ZARN_STATUS_SUCCESS);
            return std::vector<float>((const float *) y->data, (const float *) y->data + zarn_nelements(y));
        };
        const std::vector<float> one = run(1);
        for (bool barrier : { false, true }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(c.type) << " threads=" << c.threads
                                            << (barrier ? " with the barriers" : " one counter") << ": " << c.why);
            zarn_cpu_prompt_step_force_barrier(barrier);
            const std::vector<float> many = run(c.threads);
            zarn_cpu_prompt_step_force_barrier(false);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << "the bits at one worker";
        }
    }
}

// One token: each slot's rows are the very bits of their one-row dot products with the slot's
// activation row, whether one worker walks the chosen experts together (eight streams, or each expert's
// halves two streams at a time: both walks forced, so either runs on any processor) or the workers share
// them out; a bad id's rows are zero and the others are still computed.
TEST(cpu_mul_mat_id, one_token_gives_each_row_its_own_dot_product) {
    struct token_case {
        int64_t k, m, act_rows;
        std::vector<int32_t> ids; // one per slot, 8 experts
        const char * why;
    };
    const token_case cases[] = {
        { 224, 37, 8, { 5, 0, 7, 2, 2, 6, 1, 3 }, "eight slots with rows of their own, out of expert order, one expert twice; "
                                                  "rows of a four-block step, a two-block step and a last block" },
        { 224, 37, 1, { 5, 0, 7, 2, 2, 6, 1, 3 }, "the same slots sharing one row" },
        { 256, 16, 1, { 4, 1 }, "two slots sharing the row" },
        { 96, 9, 1, { 0, 7, 3, 3, 6, 2 }, "six slots over rows of three blocks" },
        { 256, 20, 1, { 0, 1, 2, 3, 4, 5, 6, 7, 0 }, "nine slots, more than are walked together" },
        { 256, 20, 10, { 7, 6, 5, 4, 3, 2, 1, 0, 4, 2 }, "ten slots with rows of their own: walks of eight and two" },
        { 224, 11, 4, { 3, -1, 6, 9 }, "ids outside the experts between good ones" },
        { 224, 11, 1, { 3, -1, 6, 9 }, "the same ids over one shared row" },
        { 224, 1, 1, { 2, 5, 0 }, "experts of one row: no halves, the lone row alone" },
        { 1024, 160, 1, { 6, 1, 4, 1 }, "experts of 160 rows of 1088 bytes: each half's stream longer than the lines "
                                        "asked ahead, the next expert's first lines asked for beside it" },
        { 96, 2, 3, { -1, 4, 7 }, "a bad id first, experts of two rows: halves of one row each" },
    };
    const int64_t n_as = 8;
    for (zarn_type type : tested_types()) {
        for (const token_case & c : cases) {
            if (c.k % zarn_blck_size(type) != 0) continue;
            for (const auto & [n_threads, walk] : { std::pair{ 1, 2 }, std::pair{ 1, 8 }, std::pair{ 4, 0 } }) {
                SCOPED_TRACE(testing::Message() << zarn_type_name(type) << " threads=" << n_threads << " walk=" << walk << ": " << c.why);
                zarn_cpu_row_walk_force_streams(walk);
                const struct walk_reset { ~walk_reset() { zarn_cpu_row_walk_force_streams(0); } } reset;
                ctx_holder h;
                const int64_t n_used = (int64_t) c.ids.size();
                const int64_t wne[4] = { c.k, c.m, n_as, 1 }, ane[4] = { c.k, c.act_rows, 1, 1 };
                zarn_tensor * w = make_tensor(h.ctx, type, wne, random_values(c.k * c.m * n_as, 8));
                const std::vector<float> av = random_values(c.k * c.act_rows, 9);
                zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ane, av);
                zarn_tensor * ids = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I32, n_used, 1);
                std::memcpy(ids->data, c.ids.data(), c.ids.size() * sizeof(int32_t));
                zarn_tensor * y = zarn_mul_mat_id(h.ctx, w, a, ids);
                zarn_cgraph * g = zarn_new_graph(h.ctx);
                zarn_build_forward_expand(g, y);
                std::memset(y->data, 0x7F, zarn_nbytes(y));
                {
                    log_capture logs; // the bad ids' lines
                    ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, n_threads), ZARN_STATUS_SUCCESS);
                }

                const zarn_type_traits_cpu * tr = zarn_get_type_traits_cpu(type);
                std::vector<uint8_t> act(zarn_row_size(tr->vec_dot_type, c.k));
                for (int64_t s = 0; s < n_used; s++) {
                    const float * arow = av.data() + (s % c.act_rows) * c.k;
                    if (tr->vec_dot_type == ZARN_TYPE_F32) {
                        std::memcpy(act.data(), arow, act.size());
                    } else {
                        zarn_get_type_traits_cpu(tr->vec_dot_type)->from_float(arow, act.data(), c.k);
                    }
                    const int32_t e = c.ids[(size_t) s];
                    const float * out = (const float *) ((const char *) y->data + s * y->nb[1]);
                    for (int64_t r = 0; r < c.m; r++) {
                        float want = 0;
                        if (e >= 0 && e < n_as) {
                            tr->vec_dot((int) c.k, &want, 0, (const char *) w->data + e * w->nb[2] + r * w->nb[1], 0, act.data(), 0, 1);
                        }
                        ASSERT_EQ(std::memcmp(&out[r], &want, sizeof(float)), 0)
                            << "slot " << s << " row " << r << ": " << out[r] << " vs " << want;
                    }
                }
            }
        }
    }
}

// A routing table with an id outside the experts must not read outside the weights.
TEST(cpu_mul_mat_id, out_of_range_expert_ids_are_refused) {
    struct bad_case {
        int64_t n_used, n_tok;
        std::vector<int32_t> ids;       // n_used x n_tok
        std::vector<std::string> logs;  // the lines that name the bad ids
        const char * why;
        zarn_type type = ZARN_TYPE_F32;
    };
    // q8_0 experts with enough rows for the interleaved slices, which write their rows in place beside
    // the zeroed rows of the bad ids: 37 rows for expert 0 (one past its groups of four), none for
    // expert 1, 41 for expert 2, and ids 3 at token 3 slot 1 and -2 at token 20 slot 0
    std::vector<int32_t> sliced = routed({ 37, 0, 41 });
    sliced.insert(sliced.begin() + 7, 3);
    sliced.insert(sliced.begin() + 40, -2);
    const bad_case cases[] = {
        { 1, 4, { 0, 3, -1, 2 }, { "zarn_compute_forward_mul_mat_id: expert id 3 at slot 0 of token 1 outside 0..2",
                                   "zarn_compute_forward_mul_mat_id: expert id -1 at slot 0 of token 2 outside 0..2" },
          "several tokens" },
        { 3, 1, { 2, 5, 0 }, { "zarn_compute_forward_mul_mat_id: expert id 5 at slot 1 of token 0 outside 0..2" },
          "one token, whose slots the workers share without a routing table" },
        { 2, 40, sliced, { "zarn_compute_forward_mul_mat_id: expert id 3 at slot 1 of token 3 outside 0..2",
                           "zarn_compute_forward_mul_mat_id: expert id -2 at slot 0 of token 20 outside 0..2" },
          "several tokens in interleaved slices written in place", ZARN_TYPE_Q8_0 },
    };
    const int64_t k = 64, m = 40, n_as = 3;
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_holder h;
        const int64_t ne0[4] = { k, m, n_as, 1 };
        zarn_tensor * w = make_tensor(h.ctx, c.type, ne0, random_values(k * m * n_as, 1));
        const zarn_type vdt = zarn_get_type_traits_cpu(c.type)->vec_dot_type;
        std::vector<uint8_t> act_row(zarn_row_size(vdt, k));
        const int64_t ne1[4] = { k, 1, c.n_tok, 1 };
        const std::vector<float> av = random_values(k * c.n_tok, 2);
        zarn_tensor * a = make_tensor(h.ctx, ZARN_TYPE_F32, ne1, av);
        zarn_tensor * ids = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I32, c.n_used, c.n_tok);
        std::memcpy(ids->data, c.ids.data(), c.ids.size() * sizeof(int32_t));
        zarn_tensor * y = zarn_mul_mat_id(h.ctx, w, a, ids);
        zarn_cgraph * g = zarn_new_graph(h.ctx);
        zarn_build_forward_expand(g, y);
        std::memset(y->data, 0x7F, zarn_nbytes(y));
        log_capture logs;
        ASSERT_EQ(zarn_graph_compute_with_ctx(h.ctx, g, 4), ZARN_STATUS_SUCCESS);
        for (const std::string & line : c.logs) {
            EXPECT_NE(logs.text.find(line + "\n"), std::string::npos) << logs.text;
        }
        for (int64_t t = 0; t < c.n_tok; t++) {
            for (int64_t s = 0; s < c.n_used; s++) {
                const int32_t e = c.ids[t * c.n_used + s];
                const float * row = (const float *) ((const char *) y->data + s * y->nb[1] + t * y->nb[2]);
                for (int64_t i = 0; i < m; i++) {
                    if (e < 0 || e >= n_as) {
                        ASSERT_EQ(row[i], 0.0f) << "token " << t << " slot " << s << " row " << i;
                        continue;
                    }
                    // the rows with valid ids are computed, on the activations in the weights' row type
                    zarn_get_type_traits_cpu(vdt)->from_float(av.data() + t * k, act_row.data(), k);
                    const std::vector<double> x = row_values(vdt, act_row.data(), k);
                    const std::vector<double> wr = row_values(c.type, (const char *) w->data + e * w->nb[2] + i * w->nb[1], k);
                    double dot = 0;
                    for (int64_t j = 0; j < k; j++) {
                        dot += wr[j] * x[j];
                    }
                    ASSERT_NEAR(row[i], dot, 1e-4) << "token " << t << " slot " << s << " row " << i;
                }
            }
        }
    }
}

TEST(cpu_mul_mat_id, planner_reserves_the_row_lists) {
    ctx_holder h;
    // 20 weight rows: not whole panels of 16, for which an AVX-512 processor would gather the rows
    // widened and add room for its panels
    zarn_tensor * w = zarn_new_tensor_3d(h.ctx, ZARN_TYPE_F16, 128, 20, 8);
    zarn_tensor * a = zarn_new_tensor_3d(h.ctx, ZARN_TYPE_F32, 128, 2, 5);
    zarn_tensor * ids = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I32, 2, 5);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, zarn_mul_mat_id(h.ctx, w, a, ids));
    const zarn_compute_plan plan = zarn_graph_plan(g, 4, nullptr);
    // f16 activations + 8, counts, counters, lists of (slot, token), row offsets, the rows gathered by
    // expert and their places in the result with a line of alignment (several tokens), slack; then a
    // line per thread
    const size_t want = 128 * 2 * 5 * 2 + 8 + 8 * 8 + 64 * 8 + 8 * 8 * 2 * 5 + 8 * 8 + 2 * 5 * 128 * 2 + 2 * 5 * 8 + 64 +
                        80 + 64 + 64 * 4;
    EXPECT_EQ(plan.work_size, want);
}

TEST(cpu_mul_mat, failed_shape_checks_stop_with_their_condition) {
    ctx_holder h;
    zarn_tensor * w = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 32, 4);
    zarn_tensor * a = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 32, 3);
    zarn_tensor * y = zarn_mul_mat(h.ctx, w, a);
    zarn_cgraph * g = zarn_new_graph(h.ctx);
    zarn_build_forward_expand(g, y);
    y->ne[0] = 5; // a result that no longer fits the weights
    // one worker: with two, both reach the check and their two messages interleave
    abort_result r = run_in_child([&] { zarn_graph_compute_with_ctx(h.ctx, g, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-cpu/zarn-cpu:#: ZARN_ASSERT(ne0 == ne01) failed");
}

} // namespace

// The fixtures draw their values through uniform_float: each value must be the standard distribution's,
// bit for bit, or every test's inputs (and the tiny models' weights) would move.
TEST(fixture_values, uniform_float_draws_the_standard_distributions_values) {
    struct row {
        float        lo;
        float        hi;
        uint32_t     seed;
        const char * why;
    };
    const row rows[] = {
        { -0.5f, 0.5f, 42, "the tiny models' weights" },
        { -1.0f, 1.0f, 7, "the product tests' default range" },
        { 0.1f, 3.7f, 12345, "a range not symmetric about zero" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        const uniform_float mine{ r.lo, r.hi };
        std::uniform_real_distribution<float> std_dist(r.lo, r.hi);
        std::mt19937 a32(r.seed), b32(r.seed);
        std::mt19937_64 a64(r.seed), b64(r.seed);
        int bad = 0;
        for (int i = 0; i < 100000 && bad < 5; ++i) {
            const float want32 = std_dist(a32), got32 = mine(b32);
            const float want64 = std_dist(a64), got64 = mine(b64);
            if (std::memcmp(&want32, &got32, sizeof(float)) != 0 || std::memcmp(&want64, &got64, sizeof(float)) != 0) {
                ADD_FAILURE() << "draw " << i << ": " << want32 << " vs " << got32 << ", " << want64 << " vs " << got64;
                bad++;
            }
        }
    }
}
