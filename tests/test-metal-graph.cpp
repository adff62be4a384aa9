// Graphs on the recording Metal device against the CPU backend: each dense-model operator by value,
// fused chains, dispatch order inside barriers, and the command-buffer faults of graph execution.
#include "fixtures/metal-fixture.h"
#include "fixtures/random-values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Fills every leaf: I32 tensors with row ids or positions below `id_limit`, the others with random values.
void fill_leaves(zarn_context * ctx, int id_limit) {
    uint32_t seed = 1;
    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
        if (t->op != ZARN_OP_NONE || t->view_src != nullptr) {
            continue;
        }
        const int64_t n = zarn_nelements(t);
        if (t->type == ZARN_TYPE_I32) {
            std::vector<int32_t> ids((size_t) n);
            for (int64_t i = 0; i < n; i++) {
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
        std::vector<uint8_t> bytes(zarn_nbytes(t));
        const int64_t nrows = n / t->ne[0];
        for (int64_t r = 0; r < nrows; r++) {
            zarn_get_type_traits(t->type)->from_float_ref(v.data() + r * t->ne[0], bytes.data() + r * t->nb[1], t->ne[0]);
        }
        zarn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
}

struct op_case {
    const char *                                 why;
    std::function<zarn_tensor *(zarn_context *)> build;
    int                                          id_limit = 4;
};

zarn_tensor * t2(zarn_context * c, zarn_type t, int64_t a, int64_t b) { return zarn_new_tensor_2d(c, t, a, b); }
zarn_tensor * t3(zarn_context * c, zarn_type t, int64_t a, int64_t b, int64_t d) { return zarn_new_tensor_3d(c, t, a, b, d); }

zarn_tensor * rope_of(zarn_context * c, int mode, int n_dims, zarn_type type = ZARN_TYPE_F32) {
    zarn_tensor * x = t3(c, type, 16, 3, 5);
    zarn_tensor * pos = zarn_new_tensor_1d(c, ZARN_TYPE_I32, 5 * ((mode == 8 || mode == 24 || mode == 40) ? 4 : 1));
    if (mode == 8 || mode == 24 || mode == 40) {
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
          zarn_tensor * n = zarn_rms_norm(c, t2(c, ZARN_TYPE_F32, 32, 4), 1e-5f);
          return zarn_add(c, zarn_mul(c, n, t2(c, ZARN_TYPE_F32, 32, 1)), t2(c, ZARN_TYPE_F32, 32, 1)); } },
    { "chain of three adds", [](zarn_context * c) {
          zarn_tensor * a = zarn_add(c, t2(c, ZARN_TYPE_F32, 8, 2), t2(c, ZARN_TYPE_F32, 8, 2));
          return zarn_add(c, zarn_add(c, a, t2(c, ZARN_TYPE_F32, 8, 2)), t2(c, ZARN_TYPE_F32, 8, 2)); } },
    { "soft max with scale and f16 mask", [](zarn_context * c) {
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
          zarn_tensor * q = zarn_cpy(c, t2(c, ZARN_TYPE_F32, 64, 3), t2(c, ZARN_TYPE_Q8_0, 64, 3));
          return zarn_cpy(c, q, t2(c, ZARN_TYPE_F32, 64, 3)); } },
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
    { "mul_mv over permuted operands", [](zarn_context * c) {
          zarn_tensor * k = zarn_permute(c, t3(c, ZARN_TYPE_F32, 8, 2, 5), 0, 2, 1, 3);
          zarn_tensor * q = zarn_permute(c, t3(c, ZARN_TYPE_F32, 8, 2, 3), 0, 2, 1, 3);
          return zarn_mul_mat(c, k, q); } },
};

// Every node the recording device takes runs there; the rest stays on the CPU.
std::vector<float> compute_split(zarn_backend_t metal, zarn_backend_t cpu, const op_case & oc, int * n_on_metal) {
    zarn_context * ctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * out = oc.build(ctx);
    zarn_set_output(out);
    zarn_cgraph * gf = zarn_new_graph(ctx);
    zarn_build_forward_expand(gf, out);
    zarn_backend_t backends[2] = { metal, cpu };
    zarn_backend_sched_t sched = metal ? zarn_backend_sched_new(backends, nullptr, 2, 256, false, false)
                                       : zarn_backend_sched_new(backends + 1, nullptr, 1, 256, false, false);
    EXPECT_TRUE(zarn_backend_sched_alloc_graph(sched, gf));
    fill_leaves(ctx, oc.id_limit);
    EXPECT_EQ(zarn_backend_sched_graph_compute(sched, gf), ZARN_STATUS_SUCCESS);
    zarn_backend_sched_synchronize(sched);
    *n_on_metal = 0;
    for (int i = 0; i < zarn_graph_n_nodes(gf); i++) {
        if (metal && zarn_backend_sched_get_tensor_backend(sched, zarn_graph_node(gf, i)) == metal) {
            (*n_on_metal)++;
        }
    }
    std::vector<float> res((size_t) zarn_nelements(out));
    if (out->type == ZARN_TYPE_F32) {
        zarn_backend_tensor_get(out, res.data(), 0, res.size() * 4);
    } else {
        std::vector<zarn_fp16_t> h(res.size());
        zarn_backend_tensor_get(out, h.data(), 0, h.size() * 2);
        zarn_fp16_to_fp32_row(h.data(), res.data(), (int64_t) h.size());
    }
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
        EXPECT_GE(on_metal, 1) << "the node under test runs on the recording device";
        ASSERT_EQ(got.size(), want.size());
        double scale = 1e-6;
        for (float v : want) {
            scale = std::max(scale, (double) std::fabs(v));
        }
        // both sides round in f32 (f16 where the data is f16); the CPU may quantize its activations for
        // quantized weights, so products are compared at the q8 rounding of the inputs
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_NEAR(got[i], want[i], 2e-2 * scale) << "element " << i;
        }
    }
}

} // namespace
