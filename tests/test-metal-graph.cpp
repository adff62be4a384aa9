// Graphs on the recording Metal device against the CPU backend: each dense-model operator by value,
// fused chains, dispatch order inside barriers, and the command-buffer faults of graph execution.
#include "fixtures/metal-fixture.h"
#include "fixtures/log-capture.h"
#include "fixtures/random-values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Fills every leaf: I32 tensors with row ids or positions below `id_limit`, the others with random values.
void fill_leaves(zarn_context * ctx, int id_limit) {
    // The seed starts at 1 and grows by one per non-I32 leaf, in the order the context lists its
    // tensors. Two contexts built by the same function therefore get identical data, which is what
    // lets a Metal run be compared with a CPU run.
    uint32_t seed = 1;
    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
        // Results of operators are computed by the graph, and a view shares the memory of its
        // source, so filling either would overwrite data that belongs elsewhere.
        if (t->op != ZARN_OP_NONE || t->view_src != nullptr) {
            continue;
        }
        const int64_t n = zarn_nelements(t);
        if (t->type == ZARN_TYPE_I32) {
            std::vector<int32_t> ids((size_t) n);
            for (int64_t i = 0; i < n; i++) {
                // With a limit of 4 the ids run 3, 2, 1, 0, 3 and so on; with 6 they run 3, 4, 5,
                // 0, 1. They depend only on the index and the limit, never on the seed.
                ids[i] = (int32_t) ((i * 7 + 3) % id_limit);
            }
            zarn_backend_tensor_set(t, ids.data(), 0, ids.size() * 4);
            continue;
        }
        const std::vector<float> v = random_values(n, seed++);
        if (t->type == ZARN_TYPE_F32) {
            zarn_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            continue;
        }
        // F16 and quantized leaves start from the same kind of f32 data, converted on the host.
        // The conversion goes row by row: the source advances by ne[0] floats and the destination
        // by nb[1] bytes, because a packed row has a different size from its f32 form.
        std::vector<uint8_t> bytes(zarn_nbytes(t));
        const int64_t nrows = n / t->ne[0];
        for (int64_t r = 0; r < nrows; r++) {
            zarn_get_type_traits(t->type)->from_float_ref(v.data() + r * t->ne[0], bytes.data() + r * t->nb[1], t->ne[0]);
        }
        zarn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
}

// One operator test. The tensor returned by `build` is the one whose value is compared; everything
// it depends on is pulled into the graph from there.
struct op_case {
    const char *                                 why;
    // Called once per run, each time on a fresh context. It has to create the same leaves in the
    // same order on every call, or fill_leaves would give the two runs different data.
    std::function<zarn_tensor *(zarn_context *)> build;
    // Exclusive upper bound of the values in I32 leaves. It must not exceed the number of rows
    // they index: the default 4 fits the four bias rows of add_id, while the get-rows cases pass 6
    // for their six rows.
    int                                          id_limit = 4;
};

zarn_tensor * t2(zarn_context * c, zarn_type t, int64_t a, int64_t b) { return zarn_new_tensor_2d(c, t, a, b); }
zarn_tensor * t3(zarn_context * c, zarn_type t, int64_t a, int64_t b, int64_t d) { return zarn_new_tensor_3d(c, t, a, b, d); }
zarn_tensor * t1v(zarn_context * c, int64_t a) { return zarn_new_tensor_1d(c, ZARN_TYPE_F32, a); }

// Builds a rotary embedding over data of 16 x 3 x 5, so one set of positions has 5 entries. Modes
// 8, 24 and 40 go through the multi-section call and need four sets, 20 entries.
zarn_tensor * rope_of(zarn_context * c, int mode, int n_dims, zarn_type type = ZARN_TYPE_F32) {
    zarn_tensor * x = t3(c, type, 16, 3, 5);
    zarn_tensor * pos = zarn_new_tensor_1d(c, ZARN_TYPE_I32, 5 * ((mode == 8 || mode == 24 || mode == 40) ? 4 : 1));
    if (mode == 8 || mode == 24 || mode == 40) {
        // The section sizes add up to half of n_dims, one unit per rotated pair: 2+2+2+2 = 8 for
        // the caller with n_dims 16, and 3+1 = 4 for the vision callers with n_dims 8.
        int sections[4] = { 2, 2, 2, 2 };
        if (mode == 24) {
            // vision: two sections of unequal size, the first larger
            sections[0] = 3;
            sections[1] = 1;
            sections[2] = 0;
            sections[3] = 0;
        }
        return zarn_rope_multi(c, x, pos, nullptr, n_dims, sections, mode, 64, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    }
    return zarn_rope_ext(c, x, pos, nullptr, n_dims, mode, 64, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Leaves are made inside the lambdas and get random values later, so a case must tolerate such
// input. The div case, for example, divides by 0.1*x + 2, which keeps the divisor away from zero
// for small x.
const op_case k_op_cases[] = {
    { "add with row broadcast", [](zarn_context * c) { return zarn_add(c, t2(c, ZARN_TYPE_F32, 12, 5), t2(c, ZARN_TYPE_F32, 12, 1)); } },
    { "mul, rows of 6 against one column", [](zarn_context * c) { return zarn_mul(c, t2(c, ZARN_TYPE_F32, 6, 4), t2(c, ZARN_TYPE_F32, 1, 4)); } },
    { "sub over f16", [](zarn_context * c) { return zarn_sub(c, t2(c, ZARN_TYPE_F16, 8, 3), t2(c, ZARN_TYPE_F16, 8, 3)); } },
    { "div, 4-wide rows", [](zarn_context * c) { return zarn_div(c, t2(c, ZARN_TYPE_F32, 16, 3), zarn_scale_bias(c, t2(c, ZARN_TYPE_F32, 16, 3), 0.1f, 2.0f)); } },
    { "silu", [](zarn_context * c) { return zarn_silu(c, t2(c, ZARN_TYPE_F32, 10, 3)); } },
    { "gelu, 4-wide", [](zarn_context * c) { return zarn_gelu(c, t2(c, ZARN_TYPE_F32, 64, 3)); } },
    { "scale with bias", [](zarn_context * c) { return zarn_scale_bias(c, t2(c, ZARN_TYPE_F32, 7, 2), 3.0f, -1.0f); } },
    { "clamp", [](zarn_context * c) { return zarn_clamp(c, t2(c, ZARN_TYPE_F32, 9, 2), -0.25f, 0.5f); } },
    { "swiglu of one source split in halves", [](zarn_context * c) { return zarn_swiglu(c, t2(c, ZARN_TYPE_F32, 16, 3)); } },
    { "rms norm", [](zarn_context * c) { return zarn_rms_norm(c, t2(c, ZARN_TYPE_F32, 32, 4), 1e-5f); } },
    { "norm, odd row", [](zarn_context * c) { return zarn_norm(c, t2(c, ZARN_TYPE_F32, 13, 4), 1e-5f); } },
    { "rms norm fused with mul and add", [](zarn_context * c) {
          // The norm result has a single user, the product, and the product a single user, the
          // sum. That linear shape is what makes the three nodes a candidate for one fused kernel.
          zarn_tensor * n = zarn_rms_norm(c, t2(c, ZARN_TYPE_F32, 32, 4), 1e-5f);
          return zarn_add(c, zarn_mul(c, n, t2(c, ZARN_TYPE_F32, 32, 1)), t2(c, ZARN_TYPE_F32, 32, 1)); } },
    { "chain of three adds", [](zarn_context * c) {
          zarn_tensor * a = zarn_add(c, t2(c, ZARN_TYPE_F32, 8, 2), t2(c, ZARN_TYPE_F32, 8, 2));
          return zarn_add(c, zarn_add(c, a, t2(c, ZARN_TYPE_F32, 8, 2)), t2(c, ZARN_TYPE_F32, 8, 2)); } },
    { "soft max with scale and f16 mask", [](zarn_context * c) {
          // The 10 x 3 mask is broadcast over the two outer slices of the data. Being a leaf, it
          // holds random f16 values instead of zeros and minus infinity, so each mask entry
          // influences the result.
          return zarn_soft_max_ext(c, t3(c, ZARN_TYPE_F32, 10, 3, 2), t2(c, ZARN_TYPE_F16, 10, 3), 0.5f, 0.0f); } },
    { "soft max, 4-wide, no mask", [](zarn_context * c) { return zarn_soft_max(c, t2(c, ZARN_TYPE_F32, 40, 3)); } },
    { "rope, adjacent pairs", [](zarn_context * c) { return rope_of(c, 0, 16); } },
    { "rope, split halves over part of the row", [](zarn_context * c) { return rope_of(c, 2, 8); } },
    { "rope, f16 data", [](zarn_context * c) { return zarn_cpy(c, rope_of(c, 2, 16, ZARN_TYPE_F16), t3(c, ZARN_TYPE_F32, 16, 3, 5)); } },
    { "rope, multi-section", [](zarn_context * c) { return rope_of(c, 8, 16); } },
    { "rope, vision with unequal sections", [](zarn_context * c) { return rope_of(c, 24, 8); } },
    { "copy f32 to f16 and back", [](zarn_context * c) {
          zarn_tensor * h = zarn_cpy(c, t2(c, ZARN_TYPE_F32, 64, 5), t2(c, ZARN_TYPE_F16, 64, 5));
          return zarn_cpy(c, h, t2(c, ZARN_TYPE_F32, 64, 5)); } },
    { "copy reshapes [6,4] into [8,3]", [](zarn_context * c) { return zarn_cpy(c, t2(c, ZARN_TYPE_F32, 6, 4), t2(c, ZARN_TYPE_F32, 8, 3)); } },
    { "copy f32 to q8_0 and back", [](zarn_context * c) {
          // The quantized tensor is copied back to f32 because compute_split can read f32, i64 and
          // f16 outputs but not a block format. The round trip also covers both directions of the
          // copy.
          zarn_tensor * q = zarn_cpy(c, t2(c, ZARN_TYPE_F32, 64, 3), t2(c, ZARN_TYPE_Q8_0, 64, 3));
          return zarn_cpy(c, q, t2(c, ZARN_TYPE_F32, 64, 3)); } },
    { "set a view of a copy", [](zarn_context * c) { return zarn_set_1d(c, t2(c, ZARN_TYPE_F32, 16, 2), t1v(c, 4), 8); } },
    { "acc into a view", [](zarn_context * c) {
          zarn_tensor * a = t2(c, ZARN_TYPE_F32, 8, 4);
          // Strides and offset are in bytes. A row of `a` is 32 bytes and the offset of 8 skips
          // two floats, so the 4 x 2 source is added to columns 2 to 5 of rows 0 and 1.
          return zarn_acc(c, a, t2(c, ZARN_TYPE_F32, 4, 2), a->nb[1], a->nb[2], a->nb[3], 8); } },
    { "add_id: one bias row per chosen expert", [](zarn_context * c) {
          return zarn_add_id(c, t3(c, ZARN_TYPE_F32, 8, 2, 3), t2(c, ZARN_TYPE_F32, 8, 4), t2(c, ZARN_TYPE_I32, 2, 3)); } },
    { "silu_back", [](zarn_context * c) { return zarn_silu_back(c, t2(c, ZARN_TYPE_F32, 12, 3), t2(c, ZARN_TYPE_F32, 12, 3)); } },
    { "count_equal of ids", [](zarn_context * c) {
          return zarn_count_equal(c, t2(c, ZARN_TYPE_I32, 20, 3), zarn_new_tensor_2d(c, ZARN_TYPE_I32, 20, 3)); }, 3 },
    { "cont of a transpose", [](zarn_context * c) { return zarn_cont(c, zarn_transpose(c, t2(c, ZARN_TYPE_F32, 5, 7))); } },
    { "get rows of q4_0", [](zarn_context * c) { return zarn_get_rows(c, t2(c, ZARN_TYPE_Q4_0, 64, 6), zarn_new_tensor_1d(c, ZARN_TYPE_I32, 5)); }, 6 },
    { "get rows of f16", [](zarn_context * c) { return zarn_get_rows(c, t2(c, ZARN_TYPE_F16, 12, 6), zarn_new_tensor_1d(c, ZARN_TYPE_I32, 3)); }, 6 },
    { "mul_mv f32 weights, short rows", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_F32, 20, 7), t2(c, ZARN_TYPE_F32, 20, 1)); } },
    { "mul_mv f16 weights", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_F16, 100, 9), t2(c, ZARN_TYPE_F32, 100, 1)); } },
    { "mul_mv q8_0 weights", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_Q8_0, 64, 9), t2(c, ZARN_TYPE_F32, 64, 1)); } },
    { "mul_mv q4_0 weights", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_Q4_0, 96, 11), t2(c, ZARN_TYPE_F32, 96, 1)); } },
    { "mul_mv_ext, three columns", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_Q8_0, 128, 9), t2(c, ZARN_TYPE_F32, 128, 3)); } },
    { "mul_mm q4_0 weights, ten columns", [](zarn_context * c) { return zarn_mul_mat(c, t2(c, ZARN_TYPE_Q4_0, 64, 70), t2(c, ZARN_TYPE_F32, 64, 10)); } },
    { "mul_mm broadcast weights over heads", [](zarn_context * c) { return zarn_mul_mat(c, t3(c, ZARN_TYPE_F16, 64, 8, 1), t3(c, ZARN_TYPE_F32, 64, 12, 4)); } },
    { "snake chain fused into one kernel", [](zarn_context * c) {
          zarn_tensor * x = t2(c, ZARN_TYPE_F32, 40, 3);
          // Computes x + sin(a*x)^2 * b, with one a and one b per row of 40. The data `x` is used
          // twice, at the start of the chain and in the final sum, so a fused kernel has to read
          // the same tensor in both places.
          zarn_tensor * s = zarn_sqr(c, zarn_sin(c, zarn_mul(c, x, t2(c, ZARN_TYPE_F32, 1, 3))));
          return zarn_add(c, x, zarn_mul(c, s, t2(c, ZARN_TYPE_F32, 1, 3))); } },
    { "sgd step updates the parameters in place", [](zarn_context * c) {
          zarn_tensor * a = t2(c, ZARN_TYPE_F32, 10, 3);
          zarn_set_param(a);
          return zarn_opt_step_sgd(c, a, t2(c, ZARN_TYPE_F32, 10, 3), t1v(c, 2)); } },
    { "mul_mv over permuted operands", [](zarn_context * c) {
          // Swapping dimensions 1 and 2 turns 8x2x5 into 8x5x2, and the next line turns 8x2x3 into
          // 8x3x2, so the product is 5x3x2. Neighbouring rows are now 64 bytes apart although a
          // row is 32 bytes long, so a kernel must use the strides instead of assuming packed
          // rows.
          zarn_tensor * k = zarn_permute(c, t3(c, ZARN_TYPE_F32, 8, 2, 5), 0, 2, 1, 3);
          zarn_tensor * q = zarn_permute(c, t3(c, ZARN_TYPE_F32, 8, 2, 3), 0, 2, 1, 3);
          return zarn_mul_mat(c, k, q); } },
};

// Every node the recording device takes runs there; the rest stays on the CPU.
std::vector<float> compute_split(zarn_backend_t metal, zarn_backend_t cpu, const op_case & oc, int * n_on_metal) {
    // Room for 256 tensor headers and one graph. The final `true` leaves tensor data unallocated;
    // the scheduler provides that memory later.
    zarn_context * ctx = zarn_init({ 256 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * out = oc.build(ctx);
    // Marks the result as still needed after the computation, so that its memory is not handed to
    // another node before it is read below.
    zarn_set_output(out);
    zarn_cgraph * gf = zarn_new_graph(ctx);
    zarn_build_forward_expand(gf, out);
    zarn_backend_t backends[2] = { metal, cpu };
    // A null `metal` selects the reference run: `backends + 1` with a count of one passes the CPU
    // backend alone and skips the null first entry.
    zarn_backend_sched_t sched = metal ? zarn_backend_sched_new(backends, nullptr, 2, 256, false, false)
                                       : zarn_backend_sched_new(backends + 1, nullptr, 1, 256, false, false);
    // Allocation has to come before fill_leaves, since the leaves have no memory until the
    // scheduler has placed them.
    EXPECT_TRUE(zarn_backend_sched_alloc_graph(sched, gf));
    fill_leaves(ctx, oc.id_limit);
    EXPECT_EQ(zarn_backend_sched_graph_compute(sched, gf), ZARN_STATUS_SUCCESS);
    // The computation may still be running on the device when the call returns; the outputs may be
    // read only after this wait.
    zarn_backend_sched_synchronize(sched);
    *n_on_metal = 0;
    for (int i = 0; i < zarn_graph_n_nodes(gf); i++) {
        // Asks the scheduler where each node was placed. In the reference run `metal` is null, so
        // the count stays 0.
        if (metal && zarn_backend_sched_get_tensor_backend(sched, zarn_graph_node(gf, i)) == metal) {
            (*n_on_metal)++;
        }
    }
    // Whatever the output type, the values are returned as f32 so that callers need one
    // comparison.
    std::vector<float> res((size_t) zarn_nelements(out));
    if (out->type == ZARN_TYPE_F32) {
        zarn_backend_tensor_get(out, res.data(), 0, res.size() * 4);
    } else if (out->type == ZARN_TYPE_I64) {
        // Counts come back as 64-bit integers. Those in the table are at most 60 (20 x 3 ids),
        // which f32 represents exactly.
        std::vector<int64_t> v(res.size());
        zarn_backend_tensor_get(out, v.data(), 0, v.size() * 8);
        for (size_t i = 0; i < v.size(); i++) {
            res[i] = (float) v[i];
        }
    } else {
        // Any type other than F32 and I64 is read as f16, two bytes per element, as for the f16
        // subtraction. A case with another output type needs a branch of its own.
        std::vector<zarn_fp16_t> h(res.size());
        zarn_backend_tensor_get(out, h.data(), 0, h.size() * 2);
        zarn_fp16_to_fp32_row(h.data(), res.data(), (int64_t) h.size());
    }
    // The tensor memory belongs to the scheduler, so it is released only after the result has been
    // copied out.
    zarn_backend_sched_free(sched);
    zarn_free(ctx);
    return res;
}

TEST(metal_graph, each_dense_operator_matches_the_cpu) {
    metal_backend_ptr metal = metal_backend();
    ASSERT_NE(metal, nullptr);
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    for (const op_case & oc : k_op_cases) {
        SCOPED_TRACE(oc.why);
        int on_metal = 0, on_cpu_alone = 0;
        const std::vector<float> got  = compute_split(metal.get(), cpu.get(), oc, &on_metal);
        const std::vector<float> want = compute_split(nullptr, cpu.get(), oc, &on_cpu_alone);
        // Without this check a case the device does not take would fall back to the CPU and
        // compare the CPU with itself.
        EXPECT_GE(on_metal, 1) << "the node under test runs on the recording device";
        ASSERT_EQ(got.size(), want.size());
        // The tolerance is relative to the largest reference value, not to each element. If that
        // value is 3, each element may differ by 0.06. The floor of 1e-6 keeps the tolerance above
        // zero when the reference is all zeros.
        double scale = 1e-6;
        for (float v : want) {
            scale = std::max(scale, (double) std::fabs(v));
        }
        // both sides round in f32 (f16 where the data is f16); the CPU may quantize its activations for
        // quantized weights, so products are compared at the q8 rounding of the inputs
        for (size_t i = 0; i < want.size(); i++) {
            // A failed ASSERT leaves the whole test, so the cases after the first mismatch are not
            // run.
            ASSERT_NEAR(got[i], want[i], 2e-2 * scale) << "element " << i;
        }
    }
}

// A graph of dependent chains beside independent branches; with the scheduler's memory reuse it has
// read-after-write and write-after-read hazards that only barriers order.
zarn_tensor * hazard_graph(zarn_context * c) {
    // The shapes close the loop: 32x32 weights times a 32x4 `h` give 32x4 again, so each round
    // feeds the next. The twelve rounds make well over the 30 nodes that on_device demands.
    zarn_tensor * x = t2(c, ZARN_TYPE_F32, 32, 4);
    zarn_tensor * h = x;
    zarn_tensor * side = nullptr;
    for (int i = 0; i < 12; i++) {
        zarn_tensor * w = t2(c, ZARN_TYPE_F32, 32, 32);
        zarn_tensor * a = zarn_silu(c, zarn_mul_mat(c, w, h));
        // Reads only the leaf `x`, so it may overlap with the chain until the sum below joins
        // them. The factor changes per round (0.5, 1.5, 2.5 and so on), so using the `p` of a
        // wrong round alters the result.
        zarn_tensor * p = zarn_scale_bias(c, x, 0.5f + i, 0.25f); // independent of the chain
        h = zarn_add(c, zarn_rms_norm(c, a, 1e-5f), p);
        // Starts as cos(p) and is then multiplied by sin(p) each round. This second chain stays
        // live to the last node, so its buffers compete with the first chain for reused memory.
        side = side ? zarn_mul(c, side, zarn_sin(c, p)) : zarn_cos(c, p);
    }
    return zarn_add(c, h, side);
}

// Compares against the largest reference value times `rel`, with a floor for all-zero references.
// The ASSERTs return from this helper only; the calling test goes on after a mismatch.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1e-6;
    for (float v : want) {
        scale = std::max(scale, (double) std::fabs(v));
    }
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], rel * scale) << "element " << i;
    }
}

// AdamW with chosen hyper-parameters (alpha, beta1, beta2, eps, wd, beta1h, beta2h), parameters and
// moments, on the recording device and on the CPU.
struct adamw_case {
    const char * why;
    float        hp[7];
};

// The first case sets both correction factors to 1, which makes them neutral. The second uses a
// large eps so that its place shows: with a corrected second moment of 0.25, sqrt(0.25) + 0.5 is
// 1.0, while sqrt(0.25 + 0.5) is about 0.87.
const adamw_case k_adamw_cases[] = {
    { "no decay and no bias correction: x - alpha*m/(sqrt(v) + eps)", { 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f, 1.0f, 1.0f } },
    { "decay and bias correction by multiplication, eps after the root", { 0.1f, 0.8f, 0.99f, 0.5f, 0.5f, 5.0f, 2.0f } },
};

TEST(metal_graph, adamw_step_matches_the_cpu) {
    metal_backend_ptr metal = metal_backend();
    ASSERT_NE(metal, nullptr);
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    for (const adamw_case & ac : k_adamw_cases) {
        SCOPED_TRACE(ac.why);
        graph_run g;
        g.build = [](zarn_context * c) {
            zarn_tensor * a = t2(c, ZARN_TYPE_F32, 16, 3);
            zarn_set_param(a);
            return zarn_opt_step_adamw(c, a, t2(c, ZARN_TYPE_F32, 16, 3), t2(c, ZARN_TYPE_F32, 16, 3), t2(c, ZARN_TYPE_F32, 16, 3), t1v(c, 7));
        };
        // Fills the sources through the step node itself: 0 parameters, 1 gradient, 2 first
        // moment, 3 second moment, 4 hyper-parameters. The seeds are fixed, so both devices start
        // from the same 48 values (16 x 3) per tensor.
        g.fill = [&ac](zarn_context *, zarn_tensor * out) {
            const std::vector<float> x = random_values(48, 11), grad = random_values(48, 12), m = random_values(48, 13);
            std::vector<float> v = random_values(48, 14);
            for (float & e : v) {
                e = std::fabs(e); // a second moment is never negative
            }
            zarn_backend_tensor_set(out->src[0], x.data(), 0, 48 * 4);
            zarn_backend_tensor_set(out->src[1], grad.data(), 0, 48 * 4);
            zarn_backend_tensor_set(out->src[2], m.data(), 0, 48 * 4);
            zarn_backend_tensor_set(out->src[3], v.data(), 0, 48 * 4);
            zarn_backend_tensor_set(out->src[4], ac.hp, 0, 7 * 4);
        };
        expect_close(run_graph(metal.get(), g), run_graph(cpu.get(), g), 1e-5);
    }
}

// Runs a case on a device with altered behaviour. The description has to be installed before the
// backend is created, and it stays installed on return, so the calling test must restore the
// default.
std::vector<float> on_device(const zarn_mtl_device_desc & desc, const op_case & oc, zarn_backend_t cpu) {
    metal_install(&desc);
    metal_backend_ptr metal(zarn_backend_metal_init());
    int n = 0;
    std::vector<float> res = compute_split(metal.get(), cpu, oc, &n);
    // Nodes left to the CPU would not be subject to the reordering under test, so a mostly split
    // graph must not pass.
    EXPECT_GT(n, 30) << "the whole graph runs on the recording device";
    return res;
}

// A product with the normalised Hadamard matrix, marked as such, runs as a transform of the rows.
TEST(metal_graph, hadamard_hinted_product_matches_the_plain_product) {
    metal_backend_ptr metal = metal_backend();
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    for (int n : { 64, 128, 96 }) {
        SCOPED_TRACE(testing::Message() << "rows of " << n);
        // the CPU computes the plain product (it takes the hint only for powers of two)
        auto build = [n](zarn_context * c, bool hint) {
            zarn_tensor * h = zarn_new_tensor_2d(c, ZARN_TYPE_F32, n, n);
            zarn_set_name(h, "hadamard");
            zarn_tensor * p = zarn_mul_mat(c, h, t2(c, ZARN_TYPE_F32, n, 3));
            return hint ? zarn_mul_mat_set_hint(p, 1) : p;
        };
        // fill_leaves fills the matrix at random; replace it by the Sylvester matrix over sqrt(n)
        auto run = [&](zarn_backend_t m, std::vector<std::string> * kernels) {
            zarn_context * ctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
            zarn_tensor * out = build(ctx, kernels != nullptr);
            zarn_cgraph * gf = zarn_new_graph(ctx);
            zarn_build_forward_expand(gf, out);
            // All tensors go into one buffer of backend `m` and no scheduler is involved, so the
            // whole graph runs there. The buffer must exist before the fill.
            zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, m);
            fill_leaves(ctx, 4);
            std::vector<float> hv((size_t) n * n);
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++) {
                    // The sign is the parity of the bits shared by i and j: for i = 3, j = 1 one
                    // bit is shared and the entry is negative; for i = j = 3 two are shared and it
                    // is positive. With n = 64 the magnitude is 1/8. The matrix is symmetric, so
                    // row and column order do not matter.
                    hv[(size_t) i * n + j] = (__builtin_popcount(i & j) % 2 ? -1.0f : 1.0f) / std::sqrt((float) n);
                }
            }
            zarn_backend_tensor_set(zarn_get_tensor(ctx, "hadamard"), hv.data(), 0, hv.size() * 4);
            if (kernels) {
                // Empties the dispatch log, so that the names collected below come from this
                // computation and not from earlier work on the device.
                zarn_mtl_device_take_log(metal_device_of(m)->mtl_device);
            }
            EXPECT_EQ(zarn_backend_graph_compute(m, gf), ZARN_STATUS_SUCCESS);
            zarn_backend_synchronize(m);
            if (kernels) {
                for (const zarn_mtl_dispatch & d : zarn_mtl_device_take_log(metal_device_of(m)->mtl_device)) {
                    kernels->push_back(d.pipeline);
                }
            }
            std::vector<float> r((size_t) zarn_nelements(out));
            zarn_backend_tensor_get(out, r.data(), 0, r.size() * 4);
            zarn_backend_buffer_free(buf);
            zarn_free(ctx);
            return r;
        };
        std::vector<std::string> kernels;
        const std::vector<float> got = run(metal.get(), &kernels);
        const std::vector<float> want = run(cpu.get(), nullptr);
        // The product is the only operator in the graph and must take exactly one dispatch; the
        // ASSERT also guards the access to the first name.
        ASSERT_EQ(kernels.size(), 1u);
        EXPECT_EQ(kernels[0], n == 96 ? "kernel_mul_mv_f32_f32_4" : "kernel_fwht_f32_" + std::to_string(n))
            << "96 is no transform length: an ordinary product";
        expect_close(got, want, 1e-5);
    }
}

// Between two barriers a device may run dispatches in any order, so reversing each such run must
// not change the result. A dependence that lacks its barrier then reads data not yet written. The
// second half removes the barriers to prove that this graph would reveal it.
TEST(metal_graph, dispatches_reversed_between_barriers_give_the_same_result) {
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    const op_case oc = { "hazards", hazard_graph, 4 };
    int n = 0;
    const std::vector<float> want = compute_split(nullptr, cpu.get(), oc, &n);
    zarn_mtl_device_desc desc;
    desc.reverse_between_barriers = true;
    {
        SCOPED_TRACE("barriers kept, runs between them reversed");
        expect_close(on_device(desc, oc, cpu.get()), want, 1e-4);
    }
    // the same reversal without barriers breaks the result: the test sees a missing barrier
    desc.drop_barriers = true;
    const std::vector<float> broken = on_device(desc, oc, cpu.get());
    // The largest absolute difference, compared with a fixed bound: a single badly wrong element
    // is enough.
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        worst = std::max(worst, (double) std::fabs(broken[i] - want[i]));
    }
    EXPECT_GT(worst, 1e-2) << "without barriers the reversed order computes from stale data";
    // The altered description outlives the backends made in on_device; this puts the default
    // device back for the tests that follow.
    metal_install(nullptr);
}

TEST(metal_graph, vision_rotary_takes_the_second_position_only_past_the_first_section) {
    metal_backend_ptr metal = metal_backend();
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    // The ids from fill_leaves make the position sets distinguishable: the first five are 3, 2, 1,
    // 0, 3 and the next five 2, 1, 0, 3, 2. Taking a position from the wrong set therefore changes
    // the angles.
    const op_case oc = { "vision rope, sections 3 and 1", [](zarn_context * c) { return rope_of(c, 24, 8); }, 4 };
    int n = 0, m = 0;
    const std::vector<float> got  = compute_split(metal.get(), cpu.get(), oc, &n);
    const std::vector<float> want = compute_split(nullptr, cpu.get(), oc, &m);
    EXPECT_EQ(n, 1);
    expect_close(got, want, 1e-5);
}

// A graph of n nodes, all on the recording device, each node one unary step of a chain.
zarn_tensor * chain_graph(zarn_context * c, int n) {
    zarn_tensor * h = t2(c, ZARN_TYPE_F32, 8, 2);
    for (int i = 0; i < n; i++) {
        h = (i % 2) ? zarn_sin(c, h) : zarn_scale_bias(c, h, 0.9f, 0.01f);
    }
    return h;
}

// A chain graph bound to one backend without a scheduler, so node counts and slices are exactly
// those of the chain. It owns its context and buffer. The tests declare it after the backend, so
// it is destroyed first, while the backend still exists.
struct direct_graph {
    zarn_context *        ctx = nullptr;
    zarn_cgraph *         gf  = nullptr;
    zarn_tensor *         out = nullptr;
    zarn_backend_buffer_t buf = nullptr;
    direct_graph(zarn_backend_t backend, int n_nodes) {
        // The 16 spare entries leave room for the input leaf beside the n_nodes results, both in
        // the context and in the graph.
        ctx = zarn_init({ (size_t) (n_nodes + 16) * zarn_tensor_overhead() + zarn_graph_overhead_custom(n_nodes + 16, false), nullptr, true });
        out = chain_graph(ctx, n_nodes);
        gf  = zarn_new_graph_custom(ctx, n_nodes + 16, false);
        zarn_build_forward_expand(gf, out);
        buf = zarn_backend_alloc_ctx_tensors(ctx, backend);
        fill_leaves(ctx, 4);
    }
    ~direct_graph() {
        zarn_backend_buffer_free(buf);
        zarn_free(ctx);
    }
    // Reads the output as f32. After a Metal computation the caller has to synchronise the backend
    // first.
    std::vector<float> result() const {
        std::vector<float> r((size_t) zarn_nelements(out));
        zarn_backend_tensor_get(out, r.data(), 0, r.size() * 4);
        return r;
    }
};

struct split_case {
    int n_nodes;
    int n_cb;
    int n_main, n_rest, n_per_cb;
    const char * why;
};

// The expected numbers follow from a main slice of max(64, n/10) nodes, capped at n. For 100 nodes
// that is 64, leaving 36; for 1000 it is 100, leaving 900, or 300 for each of three buffers; for
// 40 the cap applies and nothing is left.
const split_case k_split_cases[] = {
    { 100,  1, 64,  36,  36,  "a main slice of at least 64 nodes" },
    { 1000, 1, 100, 900, 900, "a tenth of a large graph" },
    { 40,   1, 40,  0,   0,   "everything in the main slice, an empty extra buffer" },
    { 1000, 3, 100, 900, 300, "three extra buffers share the rest" },
};

TEST(metal_graph, graph_is_cut_into_command_buffer_slices) {
    metal_backend_ptr metal = metal_backend();
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    for (const split_case & c : k_split_cases) {
        SCOPED_TRACE(testing::Message() << c.n_nodes << " nodes, n_cb " << c.n_cb << ": " << c.why);
        auto * ctx = (zarn_metal_context *) metal->context;
        // The number of extra buffers has to be set before the computation, because the split read
        // back below is the one that computation used.
        zarn_metal_set_n_cb(ctx, c.n_cb);
        direct_graph g(metal.get(), c.n_nodes);
        direct_graph ref(cpu.get(), c.n_nodes);
        ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
        zarn_backend_synchronize(metal.get());
        ASSERT_EQ(zarn_backend_graph_compute(cpu.get(), ref.gf), ZARN_STATUS_SUCCESS);
        int n_main = 0, n_rest = 0, n_per_cb = 0, n_cb = 0;
        zarn_metal_get_split(ctx, &n_main, &n_rest, &n_per_cb, &n_cb);
        EXPECT_EQ(n_main, c.n_main);
        EXPECT_EQ(n_rest, c.n_rest);
        EXPECT_EQ(n_per_cb, c.n_per_cb);
        EXPECT_EQ(n_cb, c.n_cb);
        expect_close(g.result(), ref.result(), 1e-5);
        zarn_metal_set_n_cb(ctx, 1);
    }
}

// Counts its calls through `data`, so a test can tell a callback that was never asked from one
// that answered false.
bool abort_never(void * data) {
    ++*(int *) data;
    return false;
}

bool abort_always(void * data) {
    ++*(int *) data;
    return true;
}

// With 400 nodes and 4 extra buffers, the rule in k_split_cases gives a main slice of 64 and 84
// nodes per extra buffer, so all five carry work. A missing one would leave part of the chain
// uncomputed and spoil the comparison.
TEST(metal_graph, abort_callback_with_many_command_buffers_still_commits_every_buffer) {
    metal_backend_ptr metal = metal_backend();
    metal_backend_ptr cpu(zarn_backend_cpu_init());
    int calls = 0;
    zarn_backend_metal_set_abort_callback(metal.get(), abort_never, &calls);
    zarn_metal_set_n_cb((zarn_metal_context *) metal->context, 4);
    direct_graph g(metal.get(), 400);
    direct_graph ref(cpu.get(), 400);
    ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
    ASSERT_EQ(zarn_backend_graph_compute(cpu.get(), ref.gf), ZARN_STATUS_SUCCESS);
    expect_close(g.result(), ref.result(), 1e-5);
    EXPECT_EQ(calls, 0) << "outside a capture nothing waits for the callback";
    // a second computation works: no buffer was left behind uncommitted
    ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
}

TEST(metal_graph, captured_computation_asks_the_abort_callback_between_buffers) {
    metal_backend_ptr metal = metal_backend();
    int calls = 0;
    zarn_backend_metal_set_abort_callback(metal.get(), abort_always, &calls);
    zarn_metal_set_n_cb((zarn_metal_context *) metal->context, 4);
    direct_graph g(metal.get(), 400);
    // Arms the capture for the next computation only. The callback says stop the first time it is
    // asked, which gives the aborted status and a count of exactly one.
    zarn_backend_metal_capture_next_compute(metal.get());
    EXPECT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_ABORTED);
    EXPECT_EQ(calls, 1);
    // The abort path must end the capture too, not just the normal path.
    EXPECT_FALSE(zarn_mtl_capture_is_running());
}

TEST(metal_graph, debug_groups_are_pushed_only_during_a_capture) {
    metal_backend_ptr metal = metal_backend();
    zarn_mtl_device * dev = metal_device_of(metal.get())->mtl_device;
    direct_graph g(metal.get(), 30);
    // The counter belongs to the device and only its growth matters, so it is compared with this
    // starting value. The three computations run without, with and again without a capture.
    const int before = zarn_mtl_device_n_debug_groups(dev);
    ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
    EXPECT_EQ(zarn_mtl_device_n_debug_groups(dev), before) << "no capture, no debug groups";
    zarn_backend_metal_capture_next_compute(metal.get());
    ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
    EXPECT_EQ(zarn_mtl_device_n_debug_groups(dev), before + 30) << "one group per work node while captured";
    ASSERT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
    EXPECT_EQ(zarn_mtl_device_n_debug_groups(dev), before + 30) << "the capture covered one computation";
}

TEST(metal_graph, failed_command_buffer_puts_the_backend_in_error_state) {
    metal_backend_ptr metal = metal_backend();
    zarn_mtl_device * dev = metal_device_of(metal.get())->mtl_device;
    direct_graph g(metal.get(), 10);
    // Armed after the graph has been allocated and filled, so that the failure is left for the
    // computation below.
    zarn_mtl_device_fail_next(dev, 1);
    log_capture cap;
    // the failure surfaces only at the synchronisation
    EXPECT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_SUCCESS);
    zarn_backend_synchronize(metal.get());
    EXPECT_NE(cap.text.find("zarn_metal_synchronize: error: command buffer 1 failed with status 5\n"), std::string::npos) << cap.text;
    // The error found by the synchronisation is remembered: the next computation is refused at
    // once, without a further wait, although no new failure was requested.
    EXPECT_EQ(zarn_backend_graph_compute(metal.get(), g.gf), ZARN_STATUS_FAILED);
    EXPECT_NE(cap.text.find("backend is in error state from a previous command buffer failure"), std::string::npos);
}

} // namespace
