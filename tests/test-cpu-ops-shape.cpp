// REPEAT, REPEAT_BACK, CONCAT, FILL, TRI and DIAG against naive element loops, bit for bit.
#include "fixtures/op-bench-abort.h"
#include "zarn-backend.h"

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

// Value of element (i0, i1, i2, i3) from the index-order list of a tensor of sizes ne.
float elem(const std::vector<float> & v, const int64_t * ne, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // Dimension 0 varies fastest. For sizes 3, 2, 1, 2 the element (1, 1, 0, 1) is at 1 + 3 * (1 +
    // 2 * (0 + 1 * 1)) = 10. Indices are not checked, so callers must reduce them to the tensor's
    // own range first.
    return v[(size_t) (i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3)))];
}

TEST(cpu_repeat, example_rows) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 2, 1 });
    set_f32(x, { 1, 2 });
    EXPECT_EQ(b.compute_all(zarn_repeat_4d(b, x, 4, 3, 1, 1)), (std::vector<float>{ 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2 }));
}

// Each dst size must be a whole multiple of the src size in the same dimension, as a repeat lays
// down whole tiles.
struct repeat_case { zarn_type type; int64_t src[4]; int64_t dst[4]; const char * why; };

const repeat_case k_repeat_cases[] = {
    { ZARN_TYPE_F32,  { 3, 2, 1, 2 }, { 6, 4, 3, 2 }, "f32 tiles in every dimension" },
    { ZARN_TYPE_F16,  { 5, 1, 2, 1 }, { 5, 3, 4, 2 }, "f16 copied as 2-byte units" },
    { ZARN_TYPE_BF16, { 1, 3, 1, 1 }, { 4, 3, 2, 1 }, "bf16 with a single-element row" },
    { ZARN_TYPE_I32,  { 2, 2, 2, 2 }, { 2, 2, 2, 2 }, "i32, no repetition" },
};

TEST(cpu_repeat, tiles_every_dimension) {
    for (const repeat_case & c : k_repeat_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(c.type, { c.src[0], c.src[1], c.src[2], c.src[3] });
        fill_uniform(x, -100, 100, 4);
        // The i32 case takes its random values back, rounds them and stores them again, so the
        // integer tensor is given whole numbers.
        if (c.type == ZARN_TYPE_I32) {
            std::vector<float> v = get_f32(x);
            for (float & e : v) e = std::round(e);
            set_f32(x, v);
        }
        const std::vector<float> got = b.compute_all(zarn_repeat_4d(b, x, c.dst[0], c.dst[1], c.dst[2], c.dst[3]));
        const std::vector<float> xv = get_f32(x);
        // Counts along with the innermost loop, so it is the flat index of (i0, i1, i2, i3) in the
        // result without being recomputed.
        size_t k = 0;
        for (int64_t i3 = 0; i3 < c.dst[3]; i3++)
            for (int64_t i2 = 0; i2 < c.dst[2]; i2++)
                for (int64_t i1 = 0; i1 < c.dst[1]; i1++)
                    for (int64_t i0 = 0; i0 < c.dst[0]; i0++, k++) {
                        // The remainder folds a result index back into the source tile. In the
                        // first case (4, 3, 2, 1) folds to (1, 1, 0, 1), which is source element
                        // 10.
                        ASSERT_EQ(got[k], elem(xv, c.src, i0 % c.src[0], i1 % c.src[1], i2 % c.src[2], i3 % c.src[3])) << k;
                    }
    }
}

TEST(cpu_repeat_back, tiles_summed_in_loop_order) {
    const int64_t src[4] = { 6, 4, 3, 2 };
    const int64_t dst[4] = { 2, 2, 1, 2 };
    context b;
    zarn_tensor * g = b.tensor(ZARN_TYPE_F32, { src[0], src[1], src[2], src[3] });
    fill_uniform(g, -1, 1, 5);
    // Only the shape of this tensor is of use here; its elements are left unset.
    zarn_tensor * like = b.tensor(ZARN_TYPE_F32, { dst[0], dst[1], dst[2], dst[3] });
    const std::vector<float> got = b.compute_all(zarn_repeat_back(b, g, like));
    const std::vector<float> gv = get_f32(g);
    // 2 * 2 * 1 * 2 = 8 elements, each receiving (6/2) * (4/2) * (3/1) * (2/2) = 18 terms from the
    // larger tensor.
    std::vector<float> want(8, 0.0f);
    // tiles arrive outermost first: i3, i2, i1, i0
    for (int64_t i3 = 0; i3 < src[3] / dst[3]; i3++)
        for (int64_t k3 = 0; k3 < dst[3]; k3++)
            for (int64_t i2 = 0; i2 < src[2] / dst[2]; i2++)
                for (int64_t k2 = 0; k2 < dst[2]; k2++)
                    for (int64_t i1 = 0; i1 < src[1] / dst[1]; i1++)
                        for (int64_t k1 = 0; k1 < dst[1]; k1++)
                            for (int64_t i0 = 0; i0 < src[0] / dst[0]; i0++)
                                for (int64_t k0 = 0; k0 < dst[0]; k0++) {
                                    // f32 sums depend on the order of their terms, and the results
                                    // are compared exactly, so the nesting of the i loops must
                                    // stay as it is. The k loops only choose the target element
                                    // and do not change the order of the terms it receives.
                                    want[(size_t) (k0 + dst[0] * (k1 + dst[1] * (k2 + dst[2] * k3)))] +=
                                        elem(gv, src, i0 * dst[0] + k0, i1 * dst[1] + k1, i2 * dst[2] + k2, i3 * dst[3] + k3);
                                }
    EXPECT_EQ(got, want);
}

// a and b are the sizes as the operator sees them, equal in each dimension except dim.
// transposed_b asks for a b whose elements are not contiguous in memory.
struct concat_case { zarn_type type; int64_t a[4]; int64_t b[4]; int dim; bool transposed_b; const char * why; };

const concat_case k_concat_cases[] = {
    { ZARN_TYPE_F32,  { 3, 2, 1, 1 }, { 3, 4, 1, 1 }, 1, false, "dim 1: rows of b follow" },
    { ZARN_TYPE_F32,  { 5, 3, 4, 2 }, { 2, 3, 4, 2 }, 0, false, "dim 0" },
    { ZARN_TYPE_F16,  { 4, 3, 2, 2 }, { 4, 3, 5, 2 }, 2, false, "dim 2, f16, interleaved over the workers" },
    { ZARN_TYPE_I32,  { 2, 3, 2, 1 }, { 2, 3, 2, 3 }, 3, false, "dim 3, i32" },
    { ZARN_TYPE_F32,  { 3, 4, 2, 1 }, { 3, 4, 3, 1 }, 2, true,  "b a transposed view: units read through its strides" },
    { ZARN_TYPE_F32,  { 6, 16, 1, 1 }, { 2, 16, 1, 1 }, 0, true, "dim 0 of one plane of many rows (a token's heads): "
                                                                  "rows shared out, a's copied whole, b's strided units one by one" },
    { ZARN_TYPE_F16,  { 5, 7, 3, 1 }, { 3, 7, 3, 1 }, 0, false, "dim 0, f16 rows of odd lengths copied whole" },
    { ZARN_TYPE_F32,  { 3, 37, 1, 1 }, { 1, 37, 1, 1 }, 0, true, "dim 0, b transposed: a window and its new column, rows split over the workers" },
    { ZARN_TYPE_F16,  { 2, 5, 3, 2 }, { 6, 5, 3, 2 }, 0, true,  "dim 0, f16, b wider than a and read through its strides" },
    { ZARN_TYPE_F32,  { 4, 1, 1, 1 }, { 4, 9, 1, 1 }, 1, false, "dim 1 from a single row of a: the rest of the rows from b" },
};

TEST(cpu_concat, joins_along_each_dimension) {
    for (const concat_case & c : k_concat_cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(c.type, { c.a[0], c.a[1], c.a[2], c.a[3] });
        fill_uniform(x, -9, 9, 6);
        zarn_tensor * y = nullptr;
        if (c.transposed_b) {
            // Created with the first two sizes swapped, so that the transposed view has exactly
            // the sizes in c.b while its memory runs along the other dimension.
            zarn_tensor * yt = b.tensor(c.type, { c.b[1], c.b[0], c.b[2], c.b[3] });
            fill_uniform(yt, -9, 9, 7);
            y = zarn_transpose(b, yt);
        } else {
            y = b.tensor(c.type, { c.b[0], c.b[1], c.b[2], c.b[3] });
            fill_uniform(y, -9, 9, 7);
        }
        const std::vector<float> got = b.compute_all(zarn_concat(b, x, y, c.dim));
        // Read through the view, so yv is in the index order of c.b whether or not y is
        // transposed, and elem can use it with those sizes.
        const std::vector<float> xv = get_f32(x), yv = get_f32(y);
        int64_t ne[4] = { c.a[0], c.a[1], c.a[2], c.a[3] };
        ne[c.dim] += c.b[c.dim];
        size_t k = 0;
        for (int64_t i3 = 0; i3 < ne[3]; i3++)
            for (int64_t i2 = 0; i2 < ne[2]; i2++)
                for (int64_t i1 = 0; i1 < ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < ne[0]; i0++, k++) {
                        int64_t i[4] = { i0, i1, i2, i3 };
                        const bool from_a = i[c.dim] < c.a[c.dim];
                        // Past the end of a, the index along dim is made relative to b. For 5 + 2
                        // columns, i0 = 6 is not below 5 and becomes column 1 of b.
                        if (!from_a) i[c.dim] -= c.a[c.dim];
                        const float want = from_a ? elem(xv, c.a, i[0], i[1], i[2], i[3]) : elem(yv, c.b, i[0], i[1], i[2], i[3]);
                        ASSERT_EQ(got[k], want) << k;
                    }
    }
}

TEST(cpu_concat, q8_0_blocks_along_dim_0) {
    context b;
    zarn_tensor * xf = b.tensor(ZARN_TYPE_F32, { 64, 2 });
    zarn_tensor * yf = b.tensor(ZARN_TYPE_F32, { 32, 2 });
    fill_uniform(xf, -1, 1, 8);
    fill_uniform(yf, -1, 1, 9);
    zarn_tensor * x = b.tensor(ZARN_TYPE_Q8_0, { 64, 2 });
    zarn_tensor * y = b.tensor(ZARN_TYPE_Q8_0, { 32, 2 });
    const std::vector<float> xv = get_f32(xf), yv = get_f32(yf);
    const zarn_from_float_t q = zarn_get_type_traits(ZARN_TYPE_Q8_0)->from_float_ref;
    // The counts cover both rows in one call: 64 * 2 = 128 floats for x and 32 * 2 = 64 for y. At
    // 32 values to a block, x gets two blocks per row and y one.
    q(xv.data(), x->data, 128);
    q(yv.data(), y->data, 64);
    zarn_tensor * out = zarn_concat(b, x, y, 0);
    b.compute_all(out);
    const size_t blk = zarn_type_size(ZARN_TYPE_Q8_0);
    for (int r = 0; r < 2; r++) {
        // each row: two blocks of x, then one block of y
        EXPECT_EQ(memcmp((char *) out->data + r * out->nb[1], (char *) x->data + r * x->nb[1], 2 * blk), 0) << r;
        // Bytes are compared, not dequantized values, so blocks that were decoded and quantized
        // again would fail even if they came out close. b's block must start right behind the two
        // of x, with each row found through its own stride.
        EXPECT_EQ(memcmp((char *) out->data + r * out->nb[1] + 2 * blk, (char *) y->data + r * y->nb[1], blk), 0) << r;
    }
}

TEST(cpu_fill, constant_in_every_element) {
    {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 7, 3, 2 });
        EXPECT_EQ(b.compute_all(zarn_fill(b, x, -2.5f)), std::vector<float>(42, -2.5f));
    }
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F16, { 5, 4 });
    // x supplies the shape and type only; its contents are never set in this test.
    zarn_tensor * out = zarn_fill(b, x, 1e6f);
    b.compute_all(out);
    EXPECT_EQ(op_bench::get_bits16(out), std::vector<uint16_t>(20, 0x7C00)); // past the half range: infinity
    // One third has no exact half value, so the expected bits come from the scalar conversion, and
    // each of the 5 * 4 = 20 elements must be rounded the same way.
    zarn_tensor * third = zarn_fill(b, x, 1.0f / 3.0f);
    b.compute_all(third);
    EXPECT_EQ(op_bench::get_bits16(third), std::vector<uint16_t>(20, zarn_fp32_to_fp16(1.0f / 3.0f)));
}

TEST(cpu_tri, each_kind_keeps_its_triangle) {
    // keep receives the column first and the row second; an element for which it returns false
    // must come out as zero.
    struct tri_case { zarn_tri_type kind; std::function<bool(int64_t, int64_t)> keep; const char * why; };
    const tri_case cases[] = {
        { ZARN_TRI_TYPE_UPPER_DIAG, [](int64_t c, int64_t r) { return c >= r; }, "upper with the diagonal" },
        { ZARN_TRI_TYPE_UPPER,      [](int64_t c, int64_t r) { return c > r; },  "upper" },
        { ZARN_TRI_TYPE_LOWER_DIAG, [](int64_t c, int64_t r) { return c <= r; }, "lower with the diagonal" },
        { ZARN_TRI_TYPE_LOWER,      [](int64_t c, int64_t r) { return c < r; },  "lower" },
    };
    {
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 3 });
        set_f32(x, std::vector<float>(9, 1.0f));
        // Strictly below the diagonal, row 0 keeps nothing, row 1 keeps one element and row 2
        // keeps two.
        EXPECT_EQ(b.compute_all(zarn_tri(b, x, ZARN_TRI_TYPE_LOWER)), (std::vector<float>{ 0, 0, 0, 1, 0, 0, 1, 1, 0 }));
    }
    for (const tri_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 6, 6, 3, 2 });
        fill_uniform(x, -1, 1, 10);
        const std::vector<float> got = b.compute_all(zarn_tri(b, x, c.kind));
        const std::vector<float> xv = get_f32(x);
        for (size_t k = 0; k < xv.size(); k++) {
            // The flat index wraps for each 6 x 6 plane: k = 40 is column 4 of row 0 in the second
            // plane, so the triangle starts again there.
            const int64_t col = (int64_t) k % 6, row = ((int64_t) k / 6) % 6;
            const float want = c.keep(col, row) ? xv[k] : 0.0f;
            ASSERT_EQ(got[k], want) << k;
            // -0.0 equals 0.0 in the comparison above, so zeros made by multiplying negative
            // inputs by 0 would pass it. Only the sign bit tells them apart.
            ASSERT_FALSE(std::signbit(got[k]) && got[k] == 0.0f) << "the zeros are +0.0";
        }
    }
}

TEST(cpu_diag, row_onto_the_diagonal) {
    context b;
    zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 1, 2 });
    // Two separate rows of three: the second lands in its own 3 x 3 plane, with 4, 5 and 6 at the
    // flat positions 9, 13 and 17.
    set_f32(x, { 1, 2, 3, 4, 5, 6 });
    EXPECT_EQ(b.compute_all(zarn_diag(b, x)),
              (std::vector<float>{ 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 0, 0, 0, 5, 0, 0, 0, 6 }));
}

// The CPU device offers exactly the operand types these routines take, so a graph with another type
// goes to another device instead of ending the process.
TEST(cpu_shape_ops, device_offers_the_routines_types) {
    // build only makes a node, which is handed to the device query and not computed, so the
    // operands need no values and an unsupported type cannot abort here.
    struct offer_case { std::function<zarn_tensor *(context &)> build; bool ok; const char * why; };
    const offer_case cases[] = {
        { [](context & b) { return zarn_sum(b, b.tensor(ZARN_TYPE_BF16, { 4 })); }, true, "sum of bf16" },
        { [](context & b) { return zarn_sum(b, b.tensor(ZARN_TYPE_I32, { 4 })); }, false, "sum of i32" },
        { [](context & b) { return zarn_argsort(b, b.tensor(ZARN_TYPE_F32, { 4 }), ZARN_SORT_ORDER_ASC); }, true, "argsort" },
        { [](context & b) { return zarn_argsort(b, b.tensor(ZARN_TYPE_F16, { 4 }), ZARN_SORT_ORDER_ASC); }, false, "argsort of f16" },
        { [](context & b) { return zarn_count_equal(b, b.tensor(ZARN_TYPE_I32, { 4 }), b.tensor(ZARN_TYPE_I32, { 4 })); }, true, "count_equal" },
        { [](context & b) { return zarn_repeat_4d(b, b.tensor(ZARN_TYPE_I16, { 4 }), 8, 1, 1, 1); }, true, "repeat of i16" },
        { [](context & b) { return zarn_repeat_4d(b, b.tensor(ZARN_TYPE_Q8_0, { 32 }), 64, 1, 1, 1); }, false, "repeat of q8_0" },
        { [](context & b) { return zarn_concat(b, b.tensor(ZARN_TYPE_Q8_0, { 32 }), b.tensor(ZARN_TYPE_Q8_0, { 32 }), 0); }, true, "concat of q8_0" },
        { [](context & b) { return zarn_fill(b, b.tensor(ZARN_TYPE_F16, { 4 }), 1); }, true, "fill of f16" },
        { [](context & b) { return zarn_pad(b, b.tensor(ZARN_TYPE_F16, { 4 }), 1, 0, 0, 0); }, false, "pad of f16" },
        { [](context & b) { return zarn_arange(b, 0, 4, 1); }, true, "arange" },
        { [](context & b) { return zarn_timestep_embedding(b, b.tensor(ZARN_TYPE_F32, { 4 }), 8, 100); }, true, "timestep embedding" },
    };
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_cpu_reg(), 0);
    for (const offer_case & c : cases) {
        SCOPED_TRACE(c.why);
        context b;
        // Several refused types have a counterpart that aborts when computed directly, such as the
        // sum of i32 in the reduce tests. When a routine gains a type, the device's answer and
        // this table have to follow.
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, c.build(b)), c.ok);
    }
}

TEST(cpu_shape_ops, refusals_name_the_check) {
    const abort_case cases[] = {
        { [](context & b) {
              zarn_tensor * n = zarn_concat(b, b.tensor(ZARN_TYPE_F32, { 2, 2 }), b.tensor(ZARN_TYPE_F32, { 2, 2 }), 1);
              // For concat this slot holds the dimension. It is changed after the node was built
              // with a valid 1, so the check that fires is the one in the compute routine.
              n->op_params[0] = 4;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(dim >= 0 && dim < 4) failed", "concat along dimension 4" },
        { [](context & b) {
              zarn_tensor * n = zarn_tri(b, b.tensor(ZARN_TYPE_F32, { 3, 3 }), ZARN_TRI_TYPE_LOWER);
              n->op_params[0] = 4;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: invalid tri type", "triangle kind 4" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 3, 3 });
              zarn_tensor * n = zarn_fill(b, x, 1);
              // Source and result are relabelled together, so they still agree with each other and
              // the type itself is what gets refused.
              x->type = ZARN_TYPE_BF16;
              n->type = ZARN_TYPE_BF16;
              b.compute(n, 1);
          },
          "zarn/src/zarn-cpu/ops:#: unsupported type for zarn_compute_forward_fill: bf16", "fill of bf16" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_I8, { 4, 1 });
              b.compute(zarn_repeat_4d(b, x, 8, 2, 1, 1), 1);
          },
          "zarn/src/zarn-cpu/ops:#: fatal error", "repeat of i8" },
        { [](context & b) {
              zarn_tensor * x = b.tensor(ZARN_TYPE_F32, { 4, 3 });
              // The view is 3 x 4, so 6 x 4 is a proper repeat of it; what fails is the stride of
              // 16 bytes between neighbours in a row, where 4 is required.
              b.compute(zarn_repeat_4d(b, zarn_transpose(b, x), 6, 4, 1, 1), 3);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(nb00 == sizeof(float)) failed", "repeat of a transposed view" },
        { [](context & b) {
              zarn_tensor * n = zarn_diag(b, b.tensor(ZARN_TYPE_F32, { 3, 1 }));
              // diag is built from a single row and its source is then exchanged for one with two
              // rows, making ne01 equal to 2.
              n->src[0] = b.tensor(ZARN_TYPE_F32, { 3, 2 });
              b.compute(n, 2);
          },
          "zarn/src/zarn-cpu/ops:#: ZARN_ASSERT(ne01 == 1) failed", "diag of a matrix" },
    };
    check_abort_cases(cases);
}

} // namespace
