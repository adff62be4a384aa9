// Window partition and its inverse, relative-position tables and terms, and the outer product.
#include "fixtures/op-bench-abort.h"

#include <gtest/gtest.h>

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

// A 15x9 map cut into windows of 7 is padded to 21x14, which gives 3x2 windows. The expected
// values are worked out backwards, from each output element to the map coordinate it came from, so
// a value in the wrong window and a missing zero both show up.
TEST(cpu_win_part, pads_the_edges_and_unpart_restores_the_map) {
    const int64_t C = 3, W = 15, H = 9, w = 7;
    context b;
    zarn_tensor * map = b.tensor(ZARN_TYPE_F32, { C, W, H, 1 });
    fill_uniform(map, 1, 2, 1); // no zeros in the map
    zarn_tensor * parts = zarn_win_part(b, map, (int) w);
    // The loops below index the result by six windows, so a different count has to stop the test
    // here.
    ASSERT_EQ(parts->ne[3], 6); // 3 across, 2 down
    const std::vector<float> got = b.compute_all(parts);
    const std::vector<float> mv = get_f32(map);
    for (int64_t win = 0; win < 6; win++)
        for (int64_t i2 = 0; i2 < w; i2++)
            for (int64_t i1 = 0; i1 < w; i1++)
                for (int64_t c = 0; c < C; c++) {
                    // Windows are numbered row by row. In window 5, i1 = 0 and i2 = 1 give x = 14,
                    // y = 8, the last real cell; i1 = 1 gives x = 15, which is past the map and
                    // must be zero.
                    const int64_t x = (win % 3) * w + i1, y = (win / 3) * w + i2;
                    const float want = (x < W && y < H) ? mv[(size_t) ((y * W + x) * C + c)] : 0.0f;
                    ASSERT_EQ(got[(size_t) (((win * w + i2) * w + i1) * C + c)], want) << win << "," << i2 << "," << i1;
                }
    // The original width and height have to be passed in because the windows alone don't determine
    // them: any width from 15 to 21 also makes three windows across.
    EXPECT_EQ(b.compute_all(zarn_win_unpart(b, parts, (int) W, (int) H, (int) w)), mv);
}

TEST(cpu_get_rel_pos, rows_by_query_minus_key) {
    for (zarn_type t : { ZARN_TYPE_F16, ZARN_TYPE_BF16 }) {
        SCOPED_TRACE(zarn_type_name(t));
        context b;
        const int64_t C = 4, k = 3;
        // One row for each difference of query and key: k = 3 gives differences -2 to 2, so 5
        // rows.
        zarn_tensor * table = b.tensor(t, { C, 2 * k - 1 });
        fill_uniform(table, -1, 1, 2);
        zarn_tensor * out = zarn_get_rel_pos(b, table, (int) k, (int) k);
        b.compute_all(out); // rows moved bit for bit, whatever the 16-bit type
        // Comparing raw 16-bit patterns keeps a conversion to f32 from hiding a changed bit.
        const std::vector<uint16_t> tv = op_bench::get_bits16(table), ov = op_bench::get_bits16(out);
        for (int64_t q = 0; q < k; q++)
            for (int64_t key = 0; key < k; key++)
                for (int64_t c = 0; c < C; c++) {
                    // Adding k - 1 makes the smallest difference row 0. With k = 3, q = 0 and key
                    // = 2 read row 0, equal positions read row 2, and q = 2 with key = 0 reads row
                    // 4.
                    ASSERT_EQ(ov[(size_t) ((q * k + key) * C + c)], tv[(size_t) ((k - 1 + q - key) * C + c)]) << q << "," << key;
                }
    }
    context b;
    zarn_tensor * table = b.tensor(ZARN_TYPE_F16, { 5, 1 });
    fill_uniform(table, -1, 1, 3);
    zarn_tensor * one = zarn_get_rel_pos(b, table, 1, 1);
    b.compute_all(one);
    EXPECT_EQ(op_bench::get_bits16(one), op_bench::get_bits16(table)); // k = 1 copies row 0
}

TEST(cpu_add_rel_pos, height_and_width_terms) {
    const int64_t n = 4, ne11 = 3, ne12 = 2, ne13 = 3;
    for (bool inplace : { false, true }) {
        SCOPED_TRACE(inplace ? "in place" : "copy");
        context b;
        zarn_tensor * a = b.tensor(ZARN_TYPE_F32, { n * n, ne11 * ne12, ne13 });
        zarn_tensor * pw = b.tensor(ZARN_TYPE_F32, { n, ne11, ne12, ne13 });
        zarn_tensor * ph = b.tensor(ZARN_TYPE_F32, { n, ne11, ne12, ne13 });
        fill_uniform(a, -1, 1, 4);
        fill_uniform(pw, -1, 1, 5);
        fill_uniform(ph, -1, 1, 6);
        // The inputs are copied before the run because the in-place form overwrites a, and the
        // expected sums need its old values.
        const std::vector<float> av = get_f32(a), wv = get_f32(pw), hv = get_f32(ph);
        zarn_tensor * out = inplace ? zarn_add_rel_pos_inplace(b, a, pw, ph) : zarn_add_rel_pos(b, a, pw, ph);
        const std::vector<float> got = b.compute_all(out); // the bench restores a before each run
        // r runs over the three outer dimensions as one, 3 * 2 * 3 = 18 blocks of n * n values; pw
        // and ph have one row of n values for each block.
        for (int64_t r = 0; r < ne11 * ne12 * ne13; r++)
            for (int64_t x = 0; x < n; x++)
                for (int64_t y = 0; y < n; y++) {
                    const size_t i = (size_t) (r * n * n + x * n + y);
                    // the height term comes first where x <= y, the width term first below the diagonal
                    const float h = hv[(size_t) (r * n + x)], w = wv[(size_t) (r * n + y)];
                    // Float addition is not associative, so exact equality holds only if the terms
                    // are added in the same order. At x = 1, y = 1 the height term goes first; at
                    // x = 2, y = 1 the width term does.
                    ASSERT_EQ(got[i], x <= y ? (av[i] + h) + w : (av[i] + w) + h) << i;
                }
        if (inplace) {
            EXPECT_EQ(get_f32(a), got);
        } else {
            EXPECT_EQ(get_f32(a), av);
        }
    }
}

// Each element is +0 followed by fma(src0[i0, k], src1[i1, k], d) for k ascending.
std::vector<float> out_prod_ref(const std::vector<float> & a, const int64_t * na, const std::vector<float> & b, const int64_t * nb) {
    // K is taken from src0 alone, so src1 must have the same second dimension. With K = 0 the
    // inner loop never runs and the output stays zero.
    const int64_t ne0 = na[0], ne1 = nb[0], ne2 = nb[2], ne3 = nb[3], K = na[1];
    std::vector<float> out((size_t) (ne0 * ne1 * ne2 * ne3), 0.0f);
    for (int64_t i3 = 0; i3 < ne3; i3++)
        for (int64_t i2 = 0; i2 < ne2; i2++)
            for (int64_t i1 = 0; i1 < ne1; i1++)
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    // Maps a destination slice to the src0 slice repeated for it. With 4
                    // destination slices and 2 in src0 the factor is 2, so i2 = 3 reads slice 1.
                    // The destination count must be a multiple of src0's, since a smaller one
                    // would divide by zero.
                    const int64_t j2 = i2 / (ne2 / na[2]), j3 = i3 / (ne3 / na[3]);
                    float d = 0.0f;
                    for (int64_t k = 0; k < K; k++) {
                        // A fused step rounds once where a separate multiply and add round twice,
                        // and the order of k also affects the last bits. Both matter because the
                        // caller compares for exact equality.
                        d = std::fma(a[(size_t) (((j3 * na[2] + j2) * K + k) * ne0 + i0)],
                                     b[(size_t) (((i3 * nb[2] + i2) * nb[1] + k) * ne1 + i1)], d);
                    }
                    out[(size_t) (((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0)] = d;
                }
    return out;
}

// Both arrays are tensor dimensions, innermost first. a[1] and b[1] are the summed length and must
// agree; a[0] and b[0] become the first two dimensions of the result.
struct out_prod_case { zarn_type type; int64_t a[4]; int64_t b[4]; const char * why; };

const out_prod_case k_out_prod_cases[] = {
    { ZARN_TYPE_F32,  { 37, 33, 1, 1 }, { 5, 33, 1, 1 }, "one full block of 32 rows and one more" },
    { ZARN_TYPE_F32,  { 20, 31, 1, 1 }, { 17, 31, 1, 1 }, "no full block: every row on its own" },
    { ZARN_TYPE_F32,  { 8, 0, 1, 1 },   { 3, 0, 1, 1 },   "no rows: all zeros" },
    { ZARN_TYPE_F32,  { 6, 5, 1, 1 },   { 4, 5, 3, 1 },   "one src0 slice for three destination slices" },
    { ZARN_TYPE_F32,  { 6, 5, 2, 1 },   { 4, 5, 4, 2 },   "slices 0, 1 use src0 slice 0 and 2, 3 use slice 1" },
    { ZARN_TYPE_F16,  { 40, 9, 2, 1 },  { 7, 9, 2, 1 },   "f16 rows widened per use" },
    { ZARN_TYPE_Q8_0, { 64, 6, 1, 1 },  { 5, 6, 1, 1 },   "q8_0 rows through the dequantizer" },
};

TEST(cpu_out_prod, ascending_fused_sums) {
    for (const out_prod_case & c : k_out_prod_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * a = b.tensor(c.type, { c.a[0], c.a[1], c.a[2], c.a[3] });
        std::vector<float> av;
        if (c.type == ZARN_TYPE_Q8_0) {
            zarn_tensor * af = b.tensor(ZARN_TYPE_F32, { c.a[0], c.a[1], c.a[2], c.a[3] });
            fill_uniform(af, -1, 1, 7);
            const std::vector<float> fv = get_f32(af);
            // The whole tensor is converted as one run of values. This matches row by row
            // conversion because each row of 64 values fills whole q8_0 blocks of 32.
            zarn_get_type_traits(ZARN_TYPE_Q8_0)->from_float_ref(fv.data(), a->data, (int64_t) fv.size());
        } else {
            fill_uniform(a, -1, 1, 7);
        }
        // Read back after the fill, so the reference works from the values the narrow type really
        // holds and its rounding error does not enter the comparison.
        av = get_f32(a);
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { c.b[0], c.b[1], c.b[2], c.b[3] });
        fill_uniform(x, -1, 1, 8);
        const std::vector<float> got = b.compute_all(zarn_out_prod(b, a, x));
        EXPECT_EQ(got, out_prod_ref(av, c.a, get_f32(x), c.b));
    }
}

TEST(cpu_win_ops, refusals_name_the_check) {
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * n = zarn_out_prod(b, b.tensor(ZARN_TYPE_F16, { 4, 3, 2 }), b.tensor(ZARN_TYPE_F32, { 5, 3, 2 }));
              // The node is built with matching shapes and altered afterwards, so the check that
              // fires is the one made at compute time. Four slices over two would be a valid
              // repeat for f32 rows, as in the product cases above.
              n->src[1] = b.tensor(ZARN_TYPE_F32, { 5, 3, 4 });
              // The destination follows the new src1, which leaves the src0 slice count as the
              // only mismatch.
              n->ne[2] = 4;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(ne02 == ne12) failed", "f16 rows do not broadcast" },
        { [](context & b) {
              zarn_tensor * n = zarn_out_prod(b, b.tensor(ZARN_TYPE_F32, { 4, 3 }), b.tensor(ZARN_TYPE_F32, { 5, 3 }));
              // Only the type changes; the shape stays valid, so the refusal comes from the type.
              n->src[0] = b.tensor(ZARN_TYPE_BF16, { 4, 3 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "bf16 rows" },
        { [](context & b) {
              zarn_tensor * n = zarn_win_part(b, b.tensor(ZARN_TYPE_F32, { 2, 4, 4 }), 2);
              n->src[0] = b.tensor(ZARN_TYPE_F16, { 2, 4, 4 });
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "window partition of f16" },
    };
    check_abort_cases(cases);
}

} // namespace
