// The BLAS backend: registry and device answers, which products it takes and which it leaves to the
// CPU's integer tiles, its results against the CPU backend (directly, through the backend comparison,
// and in a scheduler split beside the CPU).
#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-blas.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include "zarn-cpu/cpu-forms.h"
#include "zarn-cpu/threadpool.h"

#include "fixtures/zarn-abort.h"
#include "fixtures/random-values.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets a unique_ptr own a backend, so it is freed on every way out of a test, including the early
// return that a failed ASSERT makes.
struct backend_deleter {
    void operator()(zarn_backend * b) const { zarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<zarn_backend, backend_deleter>;

// The small shapes below stand for the backend's large products: its narrow-weight rule (f32 and f16 weights
// of at most 128 values on a side go to the CPU) is set aside for them and tested on its own.
class narrow_products_here : public testing::Environment {
  public:
    // The switch takes no backend argument, so it holds for every BLAS backend in the process.
    // Googletest runs SetUp once before the first test, and the tests below count on this value
    // unless they change it themselves.
    void SetUp() override { zarn_backend_blas_narrow_products(ZARN_BLAS_NARROW_BLAS); }
    void TearDown() override { zarn_backend_blas_narrow_products(ZARN_BLAS_NARROW_DEFAULT); }
};
// The variable exists so that its initializer runs before main and registers the environment.
// Googletest takes ownership of the object and deletes it, so nothing here frees it.
testing::Environment * const g_narrow_products_here = testing::AddGlobalTestEnvironment(new narrow_products_here);

// Fills a tensor of any type with converted random values.
void fill(zarn_tensor * t, uint32_t seed) {
    // Counts the elements of all planes, and the same count of floats is drawn whatever the
    // tensor's type, so types differ only in how the values are stored.
    const int64_t n = zarn_nelements(t);
    const std::vector<float> v = random_values(n, seed);
    // f32 needs no conversion: the values are written as they are, and the row loop below is
    // skipped.
    if (t->type == ZARN_TYPE_F32) {
        zarn_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        return;
    }
    // Quantized types pack several values into a block, so the byte count comes from zarn_nbytes
    // and not from a size per element.
    std::vector<uint8_t> bytes(zarn_nbytes(t));
    // Rows of all planes are counted together: an f16 tensor of 64 x 130 x 3 has 24960 values and
    // so 390 rows. Stepping by nb[1] across plane borders needs planes that lie end to end, as in
    // the newly created tensors passed in here; a transposed view would not do.
    const int64_t nrows = n / t->ne[0];
    for (int64_t r = 0; r < nrows; r++) {
        // Converts one row at a time, because a row is the unit the type's converter takes. The
        // source moves on by ne[0] floats, the target by nb[1] bytes.
        zarn_get_type_traits_cpu(t->type)->from_float(v.data() + r * t->ne[0], bytes.data() + r * t->nb[1], t->ne[0]);
    }
    zarn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

TEST(blas_backend, registry_and_device) {
    zarn_backend_reg_t reg = zarn_backend_blas_reg();
    ASSERT_NE(reg, nullptr) << "the build has OpenBLAS";
    EXPECT_STREQ(zarn_backend_reg_name(reg), "BLAS");
    EXPECT_EQ(zarn_backend_reg_dev_count(reg), 1u);
    EXPECT_NE(zarn_backend_reg_by_name("BLAS"), nullptr) << "registered beside the CPU";
    // The entry points come back as untyped pointers, so the known function is cast to compare the
    // addresses. The next check asks for a name this backend does not offer and expects null, not
    // an abort.
    EXPECT_EQ(zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_n_threads"), (void *) zarn_backend_blas_set_n_threads);
    EXPECT_EQ(zarn_backend_reg_get_proc_address(reg, "zarn_backend_set_abort_callback"), nullptr);

    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(reg, 0);
    EXPECT_STREQ(zarn_backend_dev_name(dev), "BLAS");
    EXPECT_EQ(zarn_backend_dev_type(dev), ZARN_BACKEND_DEVICE_TYPE_ACCEL);
    // The device has no memory of its own: it works in the CPU's buffers, which is why the tests
    // below can allocate on the CPU backend and compute the same graph on either one.
    EXPECT_EQ(zarn_backend_dev_buffer_type(dev), zarn_backend_cpu_buffer_type());
    EXPECT_TRUE(zarn_backend_dev_supports_buft(dev, zarn_backend_cpu_buffer_type()));
    // Both start at 1, so the zeros checked below prove that the call wrote them.
    size_t free = 1, total = 1;
    zarn_backend_dev_memory(dev, &free, &total);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(total, 0u);

    backend_ptr blas(zarn_backend_blas_init());
    backend_ptr cpu(zarn_backend_cpu_init());
    EXPECT_TRUE(zarn_backend_is_blas(blas.get()));
    EXPECT_FALSE(zarn_backend_is_blas(cpu.get()));
    // The type check must also answer for a null backend, with false and without reading through
    // it.
    EXPECT_FALSE(zarn_backend_is_blas(nullptr));
    EXPECT_STREQ(zarn_backend_name(blas.get()), "BLAS");

    // The assertion ends the process it fires in, so the call runs in a child and the parent
    // inspects the message. The expected text has # in place of the source line number, so moving
    // the assertion does not break the test.
    abort_result r = run_in_child([&] { zarn_backend_blas_set_n_threads(cpu.get(), 2); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-blas/zarn-blas:#: ZARN_ASSERT(zarn_backend_is_blas(backend_blas)) failed");
    // The registry has one device, so index 1 is the first one out of range.
    r = run_in_child([&] { zarn_backend_reg_dev_get(reg, 1); });
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn-blas/zarn-blas:#: ZARN_ASSERT(index == 0) failed");
}

TEST(blas_backend, takes_large_products_only) {
    // Room for tensor headers only. The device answers from types, shapes and hints, so no tensor
    // in this test is given data. The loops and the last three tensors use 42 of the 96 headers;
    // new cases draw on the rest.
    zarn_context * ctx = zarn_init({ 96 * zarn_tensor_overhead(), nullptr, true });
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_blas_reg(), 0);
    // k is the row length that weight and activations share, rows the number of outputs, cols the
    // number of activation rows. The f32 cases step over one limit at a time: 64, 64, 32 is taken,
    // while 31 in any one of the three places is refused.
    struct op_case { zarn_type wtype, xtype; int64_t k, rows, cols; bool hint; bool want; const char * why; };
    const op_case cases[] = {
        { ZARN_TYPE_F32, ZARN_TYPE_F32, 64, 64, 32, false, true, "f32, every size at 32" },
        { ZARN_TYPE_Q4_K, ZARN_TYPE_F32, 256, 64, 64, false, true, "weights converted first" },
        { ZARN_TYPE_F32, ZARN_TYPE_F32, 64, 64, 31, false, false, "fewer than 32 activation rows" },
        { ZARN_TYPE_F32, ZARN_TYPE_F32, 31, 64, 64, false, false, "rows shorter than 32" },
        { ZARN_TYPE_F32, ZARN_TYPE_F32, 64, 31, 64, false, false, "fewer than 32 outputs" },
        { ZARN_TYPE_F32, ZARN_TYPE_F16, 64, 64, 64, false, false, "f16 activations" },
        { ZARN_TYPE_F32, ZARN_TYPE_F32, 64, 64, 64, true, false, "the Hadamard hint" },
    };
    for (const op_case & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_tensor * w = zarn_new_tensor_2d(ctx, c.wtype, c.k, c.rows);
        zarn_tensor * x = zarn_new_tensor_2d(ctx, c.xtype, c.k, c.cols);
        zarn_tensor * y = zarn_mul_mat(ctx, w, x);
        // The hint sits on the product node and not on an operand, so it is set after the node is
        // made and before the device is asked.
        if (c.hint) {
            zarn_mul_mat_set_hint(y, 1);
        }
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, y), c.want);
    }
    // outer products: rows x cols results over k
    const struct { int64_t rows, cols, k; bool transposed, want; const char * why; } outer[] = {
        { 48, 40, 36, false, true,  "large enough for the hand-over" },
        { 48, 40, 36, true,  true,  "the second operand a transposed view" },
        { 16, 12, 8,  false, false, "small: the CPU's" },
        { 96, 1,  16, true,  false, "one column of rank 16, an adapter's one-token term: the CPU's" },
        { 96, 64, 16, true,  false, "a batch's term of rank 16: too short an inner length" },
    };
    // Here the shared length is the second dimension: w is rows x k and x is cols x k. With 48, 40
    // and 36 the product is taken; 96 x 64 is a larger result but is refused for its k of 16.
    for (const auto & c : outer) {
        SCOPED_TRACE(c.why);
        zarn_tensor * w = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.rows, c.k);
        zarn_tensor * x = c.transposed ? zarn_transpose(ctx, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, c.cols))
                                       : zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.cols, c.k);
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, zarn_out_prod(ctx, w, x)), c.want);
    }
    zarn_tensor * a = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 16, 8);
    // An addition is not this backend's work. A reshape computes nothing, so the device accepts
    // it, and 16 x 8 and 8 x 16 both hold 128 values.
    EXPECT_FALSE(zarn_backend_dev_supports_op(dev, zarn_add(ctx, a, a)));
    EXPECT_TRUE(zarn_backend_dev_supports_op(dev, zarn_reshape_2d(ctx, a, 8, 16)));
    zarn_free(ctx);
}

// A weight of at most 128 values on a side is a recurrent layer's low-rank path: f32 and f16 ones stay
// with the CPU by default (its products take them and the graph stays in one piece), others come
// here; the switch sends all of them to either side.
TEST(blas_backend, narrow_f32_and_f16_weights_stay_with_the_cpu) {
    // Nine cases at three headers each take 27 of the 32; a longer table needs a larger context.
    zarn_context * ctx = zarn_init({ 32 * zarn_tensor_overhead(), nullptr, true });
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_blas_reg(), 0);
    struct narrow_case { zarn_blas_narrow where; zarn_type wtype; int64_t k, rows; bool want; const char * why; };
    // The limit is tested from both sides: 128 x 4096 is narrow because one side is enough, 129 x
    // 129 is not because neither side is at most 128.
    const narrow_case cases[] = {
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F32, 2048, 64,  false, "f32, 64 outputs: a low-rank path's first product" },
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F32, 64,  2048, false, "f32, k of 64: its second" },
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F32, 128, 4096, false, "128 values on a side is still narrow" },
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F32, 129, 129,  true,  "wider on both sides: a product for this backend" },
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F16, 2048, 64,  false, "a narrow f16 weight goes to the CPU too" },
        { ZARN_BLAS_NARROW_DEFAULT, ZARN_TYPE_F16, 256,  256, true,  "a wide f16 one comes here" },
        { ZARN_BLAS_NARROW_CPU,     ZARN_TYPE_F16, 2048, 64,  false, "the switch sends every narrow weight to the CPU" },
        { ZARN_BLAS_NARROW_CPU,     ZARN_TYPE_F32, 256,  256, true,  "but no wide one" },
        { ZARN_BLAS_NARROW_BLAS,    ZARN_TYPE_F32, 2048, 64,  true,  "or every narrow weight here" },
    };
    for (const narrow_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Set anew for each case, before the question is asked, because the answer depends on the
        // switch at the moment of the call.
        zarn_backend_blas_narrow_products(c.where);
        zarn_tensor * w = zarn_new_tensor_2d(ctx, c.wtype, c.k, c.rows);
        // 512 activation rows are far above the limit of 32, so only the weight's type, its width
        // and the switch can decide the answer.
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, 512);
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, zarn_mul_mat(ctx, w, x)), c.want);
    }
    // Puts back the value the global environment chose; the small products in later tests would
    // otherwise go to the CPU. The checks in the loop are EXPECTs, which do not leave the test, so
    // a failed one still reaches this line.
    zarn_backend_blas_narrow_products(ZARN_BLAS_NARROW_BLAS);
    zarn_free(ctx);
}

// Quantized weights the CPU multiplies in integer tiles on this processor (plain q8_0 and q4_0 where a
// wide form of the tiles runs, any interleaved layout) stay on the CPU: converting them for an sgemm is
// slower. Other types, f16 and f32 keep going to BLAS from 32 activation rows on; BLAS never reads a
// weight held in the CPU_REPACK buffer, whose bytes are not in the type's own layout.
TEST(blas_backend, leaves_products_the_cpu_runs_in_integer_tiles_to_the_cpu) {
    // Whether plain q8_0 and q4_0 have integer tiles depends on the processor, so the expected
    // answers are worked out at run time and the test holds on machines with and without a wide
    // form.
    const bool wide = zarn_cpu_best_form() != ZARN_CPU_FORM_GENERIC;
    zarn_backend_dev_t dev = zarn_backend_reg_dev_get(zarn_backend_blas_reg(), 0);
    // Carries no expected answer: the two checks in the loop derive it from the type, the buffer
    // and the row count.
    struct route_case { zarn_type type; bool repack_buffer; int64_t k, rows, cols; const char * why; };
    const route_case cases[] = {
        { ZARN_TYPE_Q8_0, false, 64, 64, 64, "plain q8_0" },
        { ZARN_TYPE_Q8_0, false, 64, 64, 32, "plain q8_0 at 32 activation rows, the fewest BLAS takes" },
        { ZARN_TYPE_Q8_0, false, 64, 64, 31, "plain q8_0 at 31 activation rows" },
        { ZARN_TYPE_Q8_0, false, 64, 36, 40, "plain q8_0 with a row count no interleaved group divides" },
        { ZARN_TYPE_Q4_0, false, 64, 64, 33, "plain q4_0" },
        { ZARN_TYPE_Q4_K, false, 256, 64, 32, "plain q4_K: no integer tiles read the plain layout" },
        { ZARN_TYPE_Q4_K, false, 256, 64, 31, "plain q4_K at 31 activation rows" },
        { ZARN_TYPE_Q6_K, false, 256, 64, 64, "plain q6_K" },
        { ZARN_TYPE_Q5_0, false, 64, 64, 64, "plain q5_0" },
        { ZARN_TYPE_F16, false, 64, 64, 64, "f16" },
        { ZARN_TYPE_BF16, false, 64, 64, 64, "bf16" },
        { ZARN_TYPE_F32, false, 64, 64, 32, "f32" },
        { ZARN_TYPE_Q4_K, true, 256, 64, 64, "q4_K in the CPU_REPACK buffer" },
        { ZARN_TYPE_Q8_0, true, 64, 64, 64, "q8_0 in the CPU_REPACK buffer, interleaved or kept plain" },
        { ZARN_TYPE_Q5_0, true, 64, 64, 64, "q5_0 in the CPU_REPACK buffer: no layout, kept plain" },
    };
    for (const route_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The weight has a context of its own because allocation covers a whole context: only the
        // weight may land in the buffer type under test. The activations and the product stay
        // without data, since nothing is computed.
        zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        zarn_context * ctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * w = zarn_new_tensor_2d(wctx, c.type, c.k, c.rows);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(
            wctx, c.repack_buffer ? zarn_backend_cpu_repack_buffer_type() : zarn_backend_cpu_buffer_type());
        ASSERT_NE(wbuf, nullptr);
        zarn_tensor * y = zarn_mul_mat(ctx, w, zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, c.cols));
        const bool plain_tiles = wide && (c.type == ZARN_TYPE_Q8_0 || c.type == ZARN_TYPE_Q4_0);
        // Being in the CPU_REPACK buffer is not enough: a set extra field marks a weight that was
        // given an interleaved layout. A q5_0 weight has none there, so no integer tiles are
        // expected for it, yet BLAS must still refuse it.
        const bool interleaved = c.repack_buffer && w->extra != nullptr;
        // The CPU's own answer is checked beside the BLAS device's, so the two rules cannot drift
        // apart unnoticed and leave a product that both sides consider the other's.
        EXPECT_EQ(zarn_cpu_mul_mat_runs_int_tiles(y), plain_tiles || interleaved);
        // BLAS takes a product when three things hold together. Plain q4_K at 32 rows passes all
        // of them, at 31 rows it fails on the count, and plain q8_0 at 64 rows fails on the tiles
        // where a wide form runs.
        EXPECT_EQ(zarn_backend_dev_supports_op(dev, y), !c.repack_buffer && c.cols >= 32 && !plain_tiles);
        zarn_backend_buffer_free(wbuf);
        zarn_free(ctx);
        zarn_free(wctx);
    }
}

// The same graph on the CPU backend and on the BLAS backend, node by node.
struct compare_state {
    // The largest difference seen over all compared nodes, relative to the peak value of its node.
    double worst = 0;
    // Counts the nodes really compared, so that a run in which every node was skipped cannot pass
    // with a worst of 0.
    int    nodes = 0;
};

// Callback for the graph comparison: t1 and t2 are the same node as computed by the first and the
// second backend. Differences are gathered in the state and judged by the caller, so it returns
// true in all cases.
bool compare_nodes(int, zarn_tensor * t1, zarn_tensor * t2, void * user_data) {
    auto * st = (compare_state *) user_data;
    // Leaves and view operations calculate no values of their own; they are passed over and not
    // counted.
    if (t1->op == ZARN_OP_NONE || t1->op == ZARN_OP_RESHAPE || t1->op == ZARN_OP_VIEW || t1->op == ZARN_OP_PERMUTE ||
        t1->op == ZARN_OP_TRANSPOSE) {
        return true;
    }
    // Reads the outputs as f32 without converting, so a graph compared this way must produce f32
    // nodes.
    std::vector<float> a((size_t) zarn_nelements(t1)), b(a.size());
    zarn_backend_tensor_get(t1, a.data(), 0, a.size() * sizeof(float));
    zarn_backend_tensor_get(t2, b.data(), 0, b.size() * sizeof(float));
    // The differences are divided by the node's peak, not by each element, so a sum that nearly
    // cancels does not blow up the ratio. With a peak of 20, a difference of 1e-4 counts as 5e-6.
    // The starting value keeps the divisor above zero for a node of zeros.
    double scale = 1e-6;
    for (float v : a) {
        scale = std::max(scale, (double) std::fabs(v));
    }
    for (size_t i = 0; i < a.size(); i++) {
        st->worst = std::max(st->worst, std::fabs((double) a[i] - b[i]) / scale);
    }
    st->nodes++;
    return true;
}

// dst of MUL_MAT or OUT_PROD from the operands' f32 values, in f64.
std::vector<double> reference(const zarn_tensor * out) {
    // The operands are read through their data pointers, so they must lie in host memory, as they
    // do after allocation on the CPU backend.
    const zarn_tensor * a = out->src[0];
    const zarn_tensor * b = out->src[1];
    // Addresses an element by the tensor's byte strides, so an f32 transposed view is read
    // correctly although its neighbours in a row are not adjacent in memory.
    auto value = [](const zarn_tensor * t, int64_t i0, int64_t i1, int64_t i2) {
        const char * row = (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2];
        if (t->type == ZARN_TYPE_F32) {
            return (double) *(const float *) (row + i0 * t->nb[0]);
        }
        // A packed value cannot be read alone, so the whole row is decoded for each single
        // element. This is slow but independent of the code under test, and bearable at these
        // shapes.
        std::vector<float> f((size_t) t->ne[0]);
        zarn_get_type_traits(t->type)->to_float(row, f.data(), t->ne[0]);
        return (double) f[(size_t) i0];
    };
    std::vector<double> r((size_t) zarn_nelements(out), 0.0);
    for (int64_t i2 = 0; i2 < out->ne[2]; i2++) {
        for (int64_t i1 = 0; i1 < out->ne[1]; i1++) {
            for (int64_t i0 = 0; i0 < out->ne[0]; i0++) {
                double s = 0;
                if (out->op == ZARN_OP_MUL_MAT) {
                    // Several activation planes can share a weight plane. With 6 planes against 2
                    // the divisor is 3, so planes 0 to 2 use weight plane 0 and planes 3 to 5 use
                    // plane 1. The weight's plane count must divide the activations'.
                    const int64_t a2 = i2 / (b->ne[2] / a->ne[2]);
                    for (int64_t k = 0; k < a->ne[0]; k++) {
                        s += value(a, k, i0, a2) * value(b, k, i1, i2);
                    }
                } else {
                    // The outer product sums over the second dimension, which both operands share,
                    // and reads plane 0 only; the outer products built here are two-dimensional.
                    for (int64_t j = 0; j < a->ne[1]; j++) {
                        s += value(a, i0, j, 0) * value(b, i1, j, 0);
                    }
                }
                // Flat position in a contiguous output with i0 running fastest, the order in which
                // the tests read the result back. In a 64 x 48 output, i1 = 2 and i0 = 5 give 133.
                r[(size_t) ((i2 * out->ne[1] + i1) * out->ne[0] + i0)] = s;
            }
        }
    }
    return r;
}

TEST(blas_backend, products_match_the_reference_and_the_cpu) {
    // k is the length summed over in both kinds of product. For outer products type, w_planes and
    // x_planes do not shape the operands, which are two-dimensional f32.
    struct mm_case { zarn_type type; int64_t k, rows, cols, w_planes, x_planes; bool out_prod, transposed; const char * why; };
    const mm_case cases[] = {
        { ZARN_TYPE_F32, 96, 64, 48, 1, 1, false, false, "f32 weights in place" },
        { ZARN_TYPE_F16, 64, 40, 33, 1, 1, false, false, "f16 converted" },
        { ZARN_TYPE_Q5_0, 128, 64, 64, 1, 1, false, false, "q5_0 converted by several threads" },
        { ZARN_TYPE_Q4_K, 256, 32, 40, 1, 1, false, false, "q4_K converted" },
        { ZARN_TYPE_F32, 64, 32, 32, 2, 6, false, false, "three activation planes per weight plane" },
        { ZARN_TYPE_F32, 48, 40, 36, 1, 1, true, false, "outer product" },
        { ZARN_TYPE_F32, 48, 40, 36, 1, 1, true, true, "outer product of a transposed view" },
    };
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    zarn_backend_blas_set_n_threads(blas.get(), 4);
    for (const mm_case & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_context * ctx = zarn_init({ 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
        zarn_tensor * out;
        zarn_tensor * w;
        zarn_tensor * x;
        if (c.out_prod) {
            // dst[i0, i1] = sum over j of a[i0, j] * b[i1, j]
            w = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.rows, c.k);
            // x stays the base tensor even in the transposed case, so fill writes plain rows and
            // the view passed to the product sees the same memory with its dimensions swapped.
            x = c.transposed ? zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, c.cols) : zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.cols, c.k);
            out = zarn_out_prod(ctx, w, c.transposed ? zarn_transpose(ctx, x) : x);
        } else {
            w = zarn_new_tensor_3d(ctx, c.type, c.k, c.rows, c.w_planes);
            x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, c.k, c.cols, c.x_planes);
            out = zarn_mul_mat(ctx, w, x);
        }
        zarn_cgraph * gf = zarn_new_graph(ctx);
        zarn_build_forward_expand(gf, out);
        // Allocation covers the tensors the context holds at this moment, so operands, view and
        // output must all exist by now. The CPU backend's memory serves both backends.
        zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, cpu.get());
        ASSERT_NE(buf, nullptr);
        fill(w, 1);
        fill(x, 2);
        // Asked before computing, so a case the backend would refuse is reported as such and not
        // as a failed computation.
        ASSERT_TRUE(zarn_backend_supports_op(blas.get(), out));
        ASSERT_EQ(zarn_backend_graph_compute(blas.get(), gf), ZARN_STATUS_SUCCESS);
        const std::vector<double> want = reference(out);
        std::vector<float> got(want.size());
        zarn_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
        // The allowed error grows with the square of k: about 2.2e-3 for k = 96 and about 1.6e-2
        // for k = 256. The factor 2.4e-7 is roughly twice the f32 machine epsilon.
        for (size_t i = 0; i < want.size(); i++) {
            // f32 sums of k products of values below 1: about k roundings of a sum below k
            ASSERT_NEAR(got[i], want[i], 2.4e-7 * c.k * c.k) << "element " << i;
        }
        // Weights of other types are held to the reference only. For quantized ones the CPU also
        // rounds the activations, so the two backends would not agree within the tight limit used
        // here.
        if (c.type == ZARN_TYPE_F32) {
            // the CPU meets f32 weights with f32 activations too: the two backends agree closely
            compare_state st;
            EXPECT_TRUE(zarn_backend_compare_graph_backend(cpu.get(), blas.get(), gf, compare_nodes, &st, nullptr, 0));
            // Without this, a comparison that visited no computed node would leave worst at 0 and
            // pass.
            EXPECT_GE(st.nodes, 1);
            EXPECT_LT(st.worst, 1e-5);
        }
        zarn_backend_buffer_free(buf);
        zarn_free(ctx);
    }
}

TEST(blas_backend, scheduler_split_beside_the_cpu_matches_the_cpu_alone) {
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    // The weights live outside the lambda below, so both runs multiply by the same values and only
    // the scheduler differs.
    zarn_context * wctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
    // w1 turns rows of 64 into 96 values and w2 turns them back. With 40 activation rows, all
    // sizes stay at 32 or more; the weights are narrow ones, though, so both products reach BLAS
    // only under the switch set by the global environment.
    zarn_tensor * w1 = zarn_new_tensor_2d(wctx, ZARN_TYPE_F32, 64, 96);
    zarn_tensor * w2 = zarn_new_tensor_2d(wctx, ZARN_TYPE_F32, 96, 64);
    zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, zarn_backend_cpu_buffer_type());
    // Marks the buffer as holding weights, so this has to come before a scheduler is given a graph
    // that uses them.
    zarn_backend_buffer_set_usage(wbuf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    fill(w1, 3);
    fill(w2, 4);

    // Builds the graph, runs it under a scheduler with or without BLAS, and returns the output.
    // Each call makes its own context and scheduler, so no placement carries over from one run to
    // the other.
    auto run = [&](bool with_blas, int * blas_nodes) {
        zarn_context * ctx = zarn_init({ 32 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
        zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 64, 40);
        zarn_set_input(x);
        zarn_tensor * h = zarn_relu(ctx, zarn_mul_mat(ctx, w1, x)); // the product to BLAS, the ReLU to the CPU
        zarn_tensor * y = zarn_mul_mat(ctx, w2, h);
        zarn_set_output(y);
        zarn_cgraph * gf = zarn_new_graph(ctx);
        zarn_build_forward_expand(gf, y);
        // BLAS stands before the CPU. Passing backends + 1 with a count of 1 leaves the CPU alone,
        // so both schedulers are made from one array.
        zarn_backend_t backends[2] = { blas.get(), cpu.get() };
        zarn_backend_sched_t sched = with_blas ? zarn_backend_sched_new(backends, nullptr, 2, 64, false, false)
                                               : zarn_backend_sched_new(backends + 1, nullptr, 1, 64, false, false);
        // The activations have no memory until the scheduler has allocated the graph, so they can
        // be written only after this call.
        EXPECT_TRUE(zarn_backend_sched_alloc_graph(sched, gf));
        // The seed is the same in both runs; the comparison at the end rests on equal activations.
        const std::vector<float> xv = random_values(64 * 40, 5);
        zarn_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        EXPECT_EQ(zarn_backend_sched_graph_compute(sched, gf), ZARN_STATUS_SUCCESS);
        *blas_nodes = 0;
        // Placement must be read while the scheduler still exists. Counting nodes shows that BLAS
        // really took part; equal results alone would not tell.
        for (int i = 0; i < zarn_graph_n_nodes(gf); i++) {
            if (zarn_backend_sched_get_tensor_backend(sched, zarn_graph_node(gf, i)) == blas.get()) {
                (*blas_nodes)++;
            }
        }
        // The values are copied out before the scheduler and the context are freed, since the
        // output tensor does not outlive them.
        std::vector<float> out((size_t) zarn_nelements(y));
        zarn_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        zarn_backend_sched_free(sched);
        zarn_free(ctx);
        return out;
    };
    int n_blas = 0, n_none = 0;
    const std::vector<float> split = run(true, &n_blas);
    const std::vector<float> alone = run(false, &n_none);
    // The graph has three computed nodes, and the ReLU between the products must not be counted
    // here.
    EXPECT_EQ(n_blas, 2) << "both products go to BLAS";
    EXPECT_EQ(n_none, 0);
    // The tolerance follows the largest output: a peak of 50 allows a difference of 5e-3 in any
    // element.
    double scale = 1e-6;
    for (float v : alone) {
        scale = std::max(scale, (double) std::fabs(v));
    }
    for (size_t i = 0; i < alone.size(); i++) {
        ASSERT_NEAR(split[i], alone[i], 1e-4 * scale) << "element " << i;
    }
    zarn_backend_buffer_free(wbuf);
    zarn_free(wctx);
}

// A scheduler over BLAS and the CPU gives each weight product the backend that multiplies it faster,
// and the results are those of the CPU alone (to the rounding of the activations on the CPU's road).
TEST(blas_backend, scheduler_gives_quantized_products_the_faster_backend) {
    // Decides the expected backend for q8_0 and q4_0, as in the routing test above, here through a
    // whole scheduler.
    const bool wide = zarn_cpu_best_form() != ZARN_CPU_FORM_GENERIC;
    // tol is a share of the largest output. Quantized types get 2e-2 because the CPU rounds the
    // activations while BLAS multiplies them unrounded; f32 has no such step and is held to 1e-4.
    struct sched_case { zarn_type type; int64_t k, cols; bool to_blas; double tol; const char * why; };
    const sched_case cases[] = {
        { ZARN_TYPE_Q8_0, 64, 32, !wide, 2e-2, "q8_0 prompt rows: integer tiles where a wide form runs" },
        { ZARN_TYPE_Q8_0, 64, 31, false, 2e-2, "q8_0 below 32 activation rows" },
        { ZARN_TYPE_Q4_0, 64, 48, !wide, 2e-2, "q4_0 prompt rows" },
        { ZARN_TYPE_Q4_K, 256, 32, true, 2e-2, "q4_K in its plain layout: converted for an sgemm" },
        { ZARN_TYPE_F32, 64, 32, true, 1e-4, "f32 at 32 activation rows" },
        { ZARN_TYPE_F32, 64, 31, false, 1e-4, "f32 below 32 activation rows" },
    };
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    for (const sched_case & c : cases) {
        SCOPED_TRACE(c.why);
        zarn_context * wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        // All weights have 64 rows, so at the chosen k the output count never rules BLAS out; type
        // and activation rows decide.
        zarn_tensor * w = zarn_new_tensor_2d(wctx, c.type, c.k, 64);
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, zarn_backend_cpu_buffer_type());
        ASSERT_NE(wbuf, nullptr);
        zarn_backend_buffer_set_usage(wbuf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
        fill(w, 7);
        auto run = [&](bool with_blas, bool * on_blas) {
            zarn_context * ctx = zarn_init({ 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
            zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.k, c.cols);
            zarn_set_input(x);
            zarn_tensor * p = zarn_mul_mat(ctx, w, x);
            zarn_tensor * y = zarn_relu(ctx, p);
            zarn_set_output(y);
            zarn_cgraph * gf = zarn_new_graph(ctx);
            zarn_build_forward_expand(gf, y);
            zarn_backend_t backends[2] = { blas.get(), cpu.get() };
            zarn_backend_sched_t sched = with_blas ? zarn_backend_sched_new(backends, nullptr, 2, 64, false, false)
                                                   : zarn_backend_sched_new(backends + 1, nullptr, 1, 64, false, false);
            EXPECT_TRUE(zarn_backend_sched_alloc_graph(sched, gf));
            const std::vector<float> xv = random_values(c.k * c.cols, 8);
            zarn_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
            EXPECT_EQ(zarn_backend_sched_graph_compute(sched, gf), ZARN_STATUS_SUCCESS);
            *on_blas = zarn_backend_sched_get_tensor_backend(sched, p) == blas.get();
            std::vector<float> out((size_t) zarn_nelements(p));
            zarn_backend_tensor_get(p, out.data(), 0, out.size() * sizeof(float));
            zarn_backend_sched_free(sched);
            zarn_free(ctx);
            return out;
        };
        // The two runs report their placement apart: the first is compared with the table, and the
        // second, whose scheduler was given no BLAS backend, must never name it.
        bool split_on_blas = false, alone_on_blas = false;
        const std::vector<float> split = run(true, &split_on_blas);
        const std::vector<float> alone = run(false, &alone_on_blas);
        EXPECT_EQ(split_on_blas, c.to_blas);
        EXPECT_FALSE(alone_on_blas);
        double scale = 1e-6;
        for (float v : alone) {
            scale = std::max(scale, (double) std::fabs(v));
        }
        // Fatal, because the loop below indexes both vectors by the length of one.
        ASSERT_EQ(split.size(), alone.size());
        for (size_t i = 0; i < alone.size(); i++) {
            ASSERT_NEAR(split[i], alone[i], c.tol * scale) << "element " << i;
        }
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// One product (MUL_MAT of w[k x rows x w_planes] by x[k x cols x x_planes], or OUT_PROD of w[rows x k]
// by x[cols x k]) on the BLAS backend at n_threads; the output's values and their f64 reference.
struct product_case {
    // Used for MUL_MAT weights only: with out_prod set, both operands are two-dimensional f32
    // tensors and the plane counts are ignored as well.
    zarn_type   type;
    int64_t     k, rows, cols, w_planes, x_planes;
    bool        out_prod;
    const char * why;
};

// An empty got means that the product did not run: allocation failed, the backend refused it or
// the computation failed. want is also empty when no reference was asked for. Callers must check
// before comparing.
struct product_values {
    std::vector<float>  got;
    std::vector<double> want;
};

product_values blas_product(zarn_backend_t blas, zarn_backend_t cpu, const product_case & c, int n_threads,
                            bool with_reference = true) {
    zarn_context * ctx = zarn_init({ 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * w = c.out_prod ? zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.rows, c.k)
                                 : zarn_new_tensor_3d(ctx, c.type, c.k, c.rows, c.w_planes);
    zarn_tensor * x = c.out_prod ? zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, c.cols, c.k)
                                 : zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, c.k, c.cols, c.x_planes);
    zarn_tensor * out = c.out_prod ? zarn_out_prod(ctx, w, x) : zarn_mul_mat(ctx, w, x);
    zarn_cgraph * gf = zarn_new_graph(ctx);
    zarn_build_forward_expand(gf, out);
    // The memory comes from the CPU backend, as reference reads the operands directly and the BLAS
    // backend works in CPU buffers.
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, cpu);
    product_values v;
    if (buf != nullptr) {
        fill(w, 11);
        fill(x, 12);
        // The thread count is a setting of the backend and stays in force after this function
        // returns, so each call sets it again.
        zarn_backend_blas_set_n_threads(blas, n_threads);
        if (zarn_backend_supports_op(blas, out) && zarn_backend_graph_compute(blas, gf) == ZARN_STATUS_SUCCESS) {
            v.got.resize((size_t) zarn_nelements(out));
            zarn_backend_tensor_get(out, v.got.data(), 0, v.got.size() * sizeof(float));
            // The reference visits every element of every sum on one thread: 256 x 512 x 256 would
            // be about 33.5 million steps, so callers that only need the product to run can leave
            // it out.
            if (with_reference) {
                v.want = reference(out);
            }
        }
        zarn_backend_buffer_free(buf);
    }
    zarn_free(ctx);
    return v;
}

TEST(blas_backend, products_in_slices_match_the_reference_at_every_thread_count) {
    // The sizes are chosen to leave remainders. With slices of 64, 200 outputs give three full
    // slices and one of 8; with panels of 32 rows, 70 rows give two full panels and one of 6. Keep
    // such uneven sizes when changing the table.
    const product_case cases[] = {
        { ZARN_TYPE_F32, 96, 200, 40, 1, 1, false, "f32: slices of 64 columns and a shorter last one" },
        { ZARN_TYPE_F32, 64, 1000, 33, 1, 1, false, "many slices, odd activation rows" },
        { ZARN_TYPE_F32, 64, 96, 32, 2, 6, false, "activation planes sharing weight planes" },
        { ZARN_TYPE_Q5_0, 64, 300, 32, 1, 1, false, "q5_0 rows converted in several tasks" },
        { ZARN_TYPE_F16, 64, 130, 32, 3, 3, false, "f16 planes converted, then multiplied" },
        { ZARN_TYPE_F32, 64, 96, 300, 1, 1, false, "a narrow weight over many rows: its slices times blocks of rows" },
        { ZARN_TYPE_F16, 64, 96, 300, 1, 1, false, "an f16 weight converted once for the blocks of rows that share it" },
        { ZARN_TYPE_F16, 300, 70, 45, 1, 1, false, "f16 of ragged rows and k in parts of uneven length: panels of 32 and 6 rows" },
        { ZARN_TYPE_F16, 136, 200, 61, 2, 4, false, "f16 planes shared by activation planes, slices in whole panels" },
        { ZARN_TYPE_F32, 64, 80, 200, 2, 2, false, "blocks of rows in every plane" },
        { ZARN_TYPE_F16, 64, 520, 256, 1, 1, false, "f16 in even slices of 16-column units times blocks of rows, each task widening its own rows" },
        { ZARN_TYPE_F32, 64, 520, 200, 1, 1, false, "f32 in even slices times blocks of rows" },
        { ZARN_TYPE_Q5_0, 64, 520, 201, 1, 1, false, "q5_0 in even slices, a ragged last block of rows" },
        { ZARN_TYPE_F32, 48, 300, 36, 1, 1, true, "outer product in column slices" },
        { ZARN_TYPE_F32, 48, 40, 36, 1, 1, true, "outer product narrower than a slice" },
    };
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    for (const product_case & c : cases) {
        SCOPED_TRACE(c.why);
        // 3 divides few of these sizes evenly, and 8 can exceed the number of slices. 0 is passed
        // too and must give the same values as the positive counts. All counts run on one backend,
        // so changing the count between products is tested as well.
        for (int n_threads : { 1, 2, 3, 8, 0 }) {
            SCOPED_TRACE(testing::Message() << "threads=" << n_threads);
            const product_values v = blas_product(blas.get(), cpu.get(), c, n_threads);
            // When the product does not run, got and want are both empty; the size check would
            // then pass and the loop would compare nothing.
            ASSERT_FALSE(v.got.empty());
            ASSERT_EQ(v.got.size(), v.want.size());
            // The bound depends on k alone and not on the thread count: about 5.5e-4 for k = 48
            // and 2.2e-2 for k = 300.
            for (size_t i = 0; i < v.want.size(); i++) {
                // f32 sums of k products of values below 1: about k roundings of a sum below k
                ASSERT_NEAR(v.got[i], v.want[i], 2.4e-7 * c.k * c.k) << "element " << i;
            }
        }
    }
}

// Processor time (clock ticks) every thread of this process but the calling one has used so far.
long other_threads_ticks() {
    long total = 0;
    // The entries of /proc/self/task are named by kernel thread id, so the caller's own entry is
    // found by comparing names. Its time is left out because the test's own work must not count as
    // spinning.
    const std::string self = std::to_string((long) gettid());
    DIR * dir = opendir("/proc/self/task");
    // -1 cannot be mistaken for a sum of ticks, so the caller can tell a system without this
    // directory from idle threads.
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent * e = readdir(dir)) {
        if (e->d_name[0] == '.' || self == e->d_name) {
            continue;
        }
        FILE * f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (f == nullptr) {
            continue; // the thread has just ended
        }
        char buf[1024];
        // Reads at most 1023 bytes, which leaves room for the terminator that the string functions
        // below need.
        const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = 0;
        // the fields after the parenthesised name: state is the 3rd, utime and stime the 14th and 15th
        const char * p = strrchr(buf, ')');
        // The thread name may itself hold spaces or parentheses, so the search runs from the end
        // to the last closing one. Two characters further on lies the state field.
        unsigned long utime = 0, stime = 0;
        // The starred conversions skip the state and the ten fields after it, 4 to 13, and do not
        // count in the return value, so 2 means that both times were read. A line that does not
        // parse adds nothing.
        if (p != nullptr && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
            total += (long) (utime + stime);
        }
    }
    closedir(dir);
    return total;
}

TEST(blas_backend, threads_sleep_between_products) {
    // the library's workers, started with the process, spin for a bounded span after their start
    // and after each product they take part in; a backend whose threads all sleep between products,
    // and that ends the library's own, leaves the processor to the CPU backend's pool from the start
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    const product_case c = { ZARN_TYPE_F32, 256, 512, 256, 1, 1, false, "a product on four threads" };
    // Wakes the threads with one real product. The reference is left out, so the first sample
    // follows directly on the product and would catch threads that still spin after it.
    ASSERT_FALSE(blas_product(blas.get(), cpu.get(), c, 4, false).got.empty());
    const long before = other_threads_ticks();
    ASSERT_GE(before, 0) << "no /proc/self/task";
    // The calling thread sleeps and is not counted either way, so ticks gained in this span belong
    // to other threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = other_threads_ticks();
    // a thread spinning through the pause would use about 30 ticks of 10 ms; a few are slack for
    // workers that wake late and go back to sleep
    EXPECT_LE(after - before, 5) << "threads used processor time while no product ran";
}

// A product here pauses the CPU pool it was given (left polling, its workers would spin beside this
// backend's threads through every product of a prompt); the pool's next graph wakes them and computes
// as before. Without a pool nothing is paused.
TEST(blas_backend, pauses_the_cpu_pool_it_is_given_while_it_multiplies) {
    backend_ptr cpu(zarn_backend_cpu_init());
    backend_ptr blas(zarn_backend_blas_init());
    zarn_threadpool_params tpp = zarn_threadpool_params_default(4);
    // Polling is switched on so that the workers would stay busy between graphs; that is the state
    // the pause has to end.
    tpp.poll = 1;
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);
    ASSERT_NE(tp, nullptr);
    // The same pool goes to the CPU backend here and to the BLAS backend further down. The thread
    // count matches the pool's 4 workers.
    zarn_backend_cpu_set_threadpool(cpu.get(), tp);
    zarn_backend_cpu_set_n_threads(cpu.get(), 4);

    zarn_context * ctx = zarn_init({ 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * w = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 64, 96);
    zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 64, 40);
    zarn_tensor * out = zarn_mul_mat(ctx, w, x);
    zarn_cgraph * gf = zarn_new_graph(ctx);
    zarn_build_forward_expand(gf, out);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, cpu.get());
    ASSERT_NE(buf, nullptr);
    fill(w, 3);
    fill(x, 4);
    // Copies the output, because every later computation of the graph writes into the same tensor.
    auto result = [&] {
        std::vector<float> v((size_t) zarn_nelements(out));
        zarn_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
        return v;
    };

    // The first CPU run gives the values to compare with later and brings the pool into its
    // running state, so the pause seen after the BLAS product can only come from that product.
    ASSERT_EQ(zarn_backend_graph_compute(cpu.get(), gf), ZARN_STATUS_SUCCESS);
    const std::vector<float> on_cpu = result();
    EXPECT_FALSE(tp->pause.load()) << "a graph leaves its pool running";

    zarn_backend_blas_set_threadpool(blas.get(), tp);
    ASSERT_TRUE(zarn_backend_supports_op(blas.get(), out));
    ASSERT_EQ(zarn_backend_graph_compute(blas.get(), gf), ZARN_STATUS_SUCCESS);
    EXPECT_TRUE(tp->pause.load()) << "the pool's workers kept polling through the product";

    // Clears the output that BLAS left behind; otherwise a CPU run that wrote nothing could still
    // show plausible values.
    const std::vector<float> zeros(on_cpu.size(), 0.0f);
    zarn_backend_tensor_set(out, zeros.data(), 0, zeros.size() * sizeof(float));
    ASSERT_EQ(zarn_backend_graph_compute(cpu.get(), gf), ZARN_STATUS_SUCCESS);
    EXPECT_FALSE(tp->pause.load()) << "the next graph did not wake the pool";
    // Exact equality is meant: the same backend computes the same graph with the same pool, so no
    // rounding difference is allowed for.
    EXPECT_EQ(result(), on_cpu);

    // The CPU run above left the pool running. With the pool taken away, a further BLAS product
    // must leave it so, which shows that the backend does not hold on to the earlier pointer.
    zarn_backend_blas_set_threadpool(blas.get(), nullptr);
    ASSERT_EQ(zarn_backend_graph_compute(blas.get(), gf), ZARN_STATUS_SUCCESS);
    EXPECT_FALSE(tp->pause.load()) << "a backend without a pool paused the last one";

    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
    // Both backends are freed only when the test returns, after the pool is gone, so the CPU
    // backend must let go of it first. The BLAS backend already did so above.
    zarn_backend_cpu_set_threadpool(cpu.get(), nullptr);
    zarn_threadpool_free(tp);
}

} // namespace

