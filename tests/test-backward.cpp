// Backward expansion: every operator with a gradient rule against central finite differences, the
// accumulators, and the refusals of gradients the library cannot produce.

#include "fixtures/random-values.h"
#include "fixtures/zarn-abort.h"

#include "zarn-cpu.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Handed to the planner for every evaluation, so the forward passes and the backward passes of all
// tests run with the same thread count.
constexpr int k_threads = 2;

// Owns a context whose tensors hold their data in the pool.
struct grad_ctx {
    zarn_context * ctx = nullptr;
    // 64u << 20 is 67108864 bytes. One case puts its parameters, constants, forward graph and
    // backward graph in this pool, and the tests open a new context per case, so the size has to
    // cover one case rather than the whole table.
    grad_ctx() { ctx = zarn_init({ 64u << 20, nullptr, false }); }
    ~grad_ctx() { zarn_free(ctx); }
    // The destructor frees ctx, so a copy would free the same context twice. Copying is deleted
    // and the helpers take the context by reference.
    grad_ctx(const grad_ctx &) = delete;
    grad_ctx & operator=(const grad_ctx &) = delete;

    // The shape always has four entries, with 1 for unused dimensions. The data is not set here:
    // whoever needs particular values calls fill or writes them, while tensors used only as a
    // shape or a destination are left as they are.
    zarn_tensor * f32(std::array<int64_t, 4> ne, const char * name) {
        zarn_tensor * t = zarn_new_tensor(ctx, ZARN_TYPE_F32, 4, ne.data());
        zarn_set_name(t, name);
        return t;
    }
    // The values are copied at once, so a caller may pass a temporary list such as { 3, 0, 3, 1 }.
    zarn_tensor * i32(const std::vector<int32_t> & v) {
        zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, (int64_t) v.size());
        memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
        return t;
    }
};

// Writes n consecutive floats from the start of the data, so t must be an F32 tensor without gaps.
// The random draw is replaced entirely when spaced is set, which makes lo and hi irrelevant then;
// the shift away from zero is applied last, to whichever values were chosen.
void fill(zarn_tensor * t, uint32_t seed, float lo, float hi, bool away_from_zero, bool spaced = false) {
    const int64_t n = zarn_nelements(t);
    std::vector<float> v = random_values(n, seed, lo, hi);
    if (spaced) {
        std::vector<int64_t> order((size_t) n);
        // For the 16 elements of the max-pooling case this gives 3, 10, 1, 8, 15, ... with each of
        // 0..15 once. If n were a multiple of 7 the values would repeat, and equal neighbours
        // would make the position of a maximum ambiguous.
        for (int64_t i = 0; i < n; ++i) order[(size_t) i] = (i * 7 + 3) % n; // a permutation for n prime to 7
        // Centres the values around zero: with n = 16, order 3 becomes 0.3 - 0.8 = -0.5 and order
        // 10 becomes 0.2, so the range is -0.8 to 0.7.
        for (int64_t i = 0; i < n; ++i) v[(size_t) i] = 0.1f * (float) order[(size_t) i] - 0.05f * (float) n;
    }
    if (away_from_zero) {
        // kinks (abs, relu, max) must lie further from every value than the difference step
        for (float & x : v) {
            // Every magnitude ends up at least 0.2, twenty times the step of 0.01 used by the
            // gradient test. For example -0.05 becomes -0.25, and exactly 0 takes the positive
            // branch and becomes 0.2.
            x = x < 0 ? x - 0.2f : x + 0.2f;
        }
    }
    memcpy(t->data, v.data(), (size_t) n * sizeof(float));
}

// The plan says how much scratch memory the graph needs, but the caller supplies it; work has to
// live until zarn_graph_compute returns. The function returns void because ASSERT_EQ can only be
// used in such functions, and a failure leaves this function, not the calling test.
void compute(zarn_cgraph * g) {
    zarn_compute_plan plan = zarn_graph_plan(g, k_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(zarn_graph_compute(g, &plan), ZARN_STATUS_SUCCESS);
}

// Shape and value distribution of one parameter. The defaults suit operators that are smooth
// around zero; the helper functions below choose the other distributions.
struct param_spec {
    std::array<int64_t, 4> ne;
    // Bounds for the random draw, before any shift away from zero, so with that shift the
    // magnitudes can exceed them by 0.2. They have no effect when spaced is set.
    float lo = -1.0f;
    float hi = 1.0f;
    bool  away_from_zero = false;
    bool  spaced = false; // distinct values 0.1 apart, so a maximum never changes within the step
};

using build_fn = std::function<zarn_tensor *(grad_ctx &, const std::vector<zarn_tensor *> &)>;

// One operator under test. build receives the parameters in the order of params, so p[1] has the
// shape of params[1], and returns the raw output, from which the loss is made elsewhere. Tensors
// it creates itself are not marked as parameters and so are not differentiated.
struct grad_case {
    const char *            why;
    std::vector<param_spec> params;
    build_fn                build;
};

param_spec P(std::array<int64_t, 4> ne) { return { ne }; }
// The lower bound keeps log, sqrt and a denominator well inside their domain even after a step:
// the smallest value tried is about 0.49. It also keeps the higher derivatives small enough for
// the difference quotient.
param_spec positive(std::array<int64_t, 4> ne) { return { ne, 0.5f, 2.0f, false }; }
// The draw from -1 to 1 is pushed outwards, giving magnitudes from 0.2 to 1.2 with both signs, so
// both sides of a kink are covered without crossing it.
param_spec off_zero(std::array<int64_t, 4> ne) { return { ne, -1.0f, 1.0f, true }; }
param_spec spaced(std::array<int64_t, 4> ne) { return { ne, -1.0f, 1.0f, false, true }; }

// a tensor of the given shape that is a leaf (no gradient), random values
zarn_tensor * constant(grad_ctx & c, std::array<int64_t, 4> ne, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // Never passed to zarn_set_param, which is what keeps it out of the gradient checks.
    zarn_tensor * t = c.f32(ne, "const");
    fill(t, seed, lo, hi, false);
    return t;
}

// Each element of each parameter costs two forward evaluations, so shapes are kept to a few dozen
// elements at most. A new entry must be smooth within 0.01 of its values, or use off_zero or
// spaced; otherwise the difference quotient straddles a kink and disagrees with a correct rule.
const grad_case k_grad_cases[] = {
    { "dup copies the gradient", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_dup(c.ctx, p[0]); } },
    { "add of equal shapes", { P({ 4, 3, 1, 1 }), P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_add(c.ctx, p[0], p[1]); } },
    { "add broadcasting a row over rows: the row's gradient sums them", { P({ 4, 3, 1, 1 }), P({ 4, 1, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_add(c.ctx, p[0], p[1]); } },
    { "add broadcasting over dimensions 2 and 3", { P({ 3, 2, 2, 2 }), P({ 3, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_add(c.ctx, p[0], p[1]); } },
    { "add1 of one value", { P({ 4, 3, 1, 1 }), P({ 1, 1, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_add1(c.ctx, p[0], p[1]); } },
    { "acc of a block at an offset", { P({ 5, 4, 1, 1 }), P({ 2, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          // The strides are those of p[0], so the 2x3 block lands in columns 2 and 3 of rows 0 to
          // 2 of the 5x4 tensor. The offset is in bytes.
          return zarn_acc(c.ctx, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], 2 * sizeof(float));
      } },
    { "sub of equal shapes", { P({ 4, 3, 1, 1 }), P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_sub(c.ctx, p[0], p[1]); } },
    { "mul of equal shapes", { P({ 4, 3, 1, 1 }), P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul(c.ctx, p[0], p[1]); } },
    { "mul broadcasting a column", { P({ 4, 3, 2, 1 }), P({ 1, 3, 2, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul(c.ctx, p[0], p[1]); } },
    { "parameter used twice receives both contributions", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul(c.ctx, p[0], p[0]); } },
    { "div with a denominator away from zero", { P({ 4, 3, 1, 1 }), positive({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_div(c.ctx, p[0], p[1]); } },
    { "sqr", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_sqr(c.ctx, p[0]); } },
    { "sqrt of positive values", { positive({ 5, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_sqrt(c.ctx, p[0]); } },
    { "log of positive values", { positive({ 5, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_log(c.ctx, p[0]); } },
    { "sin", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_sin(c.ctx, p[0]); } },
    { "cos", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_cos(c.ctx, p[0]); } },
    { "sum to one value", { P({ 4, 3, 2, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_sum(c.ctx, p[0]); } },
    { "sum_rows", { P({ 4, 3, 2, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_sum_rows(c.ctx, p[0]); } },
    { "mean of rows", { P({ 4, 3, 2, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_mean(c.ctx, p[0]); } },
    { "repeat tiles a block", { P({ 2, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_repeat_4d(c.ctx, p[0], 4, 6, 2, 1); } },
    { "repeat_back sums tiles", { P({ 4, 6, 2, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_repeat_back(c.ctx, p[0], c.f32({ 2, 3, 1, 1 }, "shape")); } },
    { "rms_norm over rows", { P({ 6, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_rms_norm(c.ctx, p[0], 1e-5f); } },
    { "mul_mat of two parameters", { P({ 5, 3, 1, 1 }), P({ 5, 4, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul_mat(c.ctx, p[0], p[1]); } },
    { "mul_mat broadcasting the matrix over batches of dimension 2", { P({ 4, 3, 1, 1 }), P({ 4, 2, 3, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul_mat(c.ctx, p[0], p[1]); } },
    { "scale with a bias", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_scale_bias(c.ctx, p[0], 1.5f, 0.25f); } },
    { "set: the overwritten block takes no gradient back to a", { P({ 5, 4, 1, 1 }), P({ 2, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          // One row plus one element: the 2x2 block replaces columns 1 and 2 of rows 1 and 2.
          // Those four elements of p[0] no longer influence the output, so their differences are
          // zero and the gradient must be zero too.
          return zarn_set(c.ctx, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], p[0]->nb[1] + sizeof(float));
      } },
    { "cpy into a tensor of another shape", { P({ 6, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_cpy(c.ctx, p[0], c.f32({ 4, 3, 1, 1 }, "dst")); } },
    { "cont of a transpose", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_cont(c.ctx, zarn_transpose(c.ctx, p[0])); } },
    { "cont to new sizes", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_cont_2d(c.ctx, p[0], 6, 2); } },
    { "reshape", { P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_reshape_3d(c.ctx, p[0], 2, 3, 2); } },
    { "view of an inner block", { P({ 5, 4, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_view_2d(c.ctx, p[0], 3, 2, p[0]->nb[1], p[0]->nb[1] + sizeof(float)); } },
    { "two views of one parameter add up", { P({ 6, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          // The views cover elements 0..3 and 2..5, so output i is p[i] * p[i + 2]. Element 2
          // appears in outputs 0 and 2, and its gradient is w0 * p[0] + w2 * p[4]; a rule that
          // overwrote instead of adding would lose one term. Elements 6..11 are in neither view
          // and must get zero.
          zarn_tensor * a = zarn_view_1d(c.ctx, p[0], 4, 0);
          zarn_tensor * b = zarn_view_1d(c.ctx, p[0], 4, 2 * sizeof(float));
          return zarn_mul(c.ctx, a, b);
      } },
    { "permute with the inverse axes", { P({ 2, 3, 4, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_permute(c.ctx, p[0], 1, 2, 0, 3); } },
    { "transpose", { P({ 4, 3, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_transpose(c.ctx, p[0]); } },
    { "get_rows with a repeated row", { P({ 4, 5, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_get_rows(c.ctx, p[0], c.i32({ 3, 0, 3, 1 })); } },
    { "diag_mask_zero", { P({ 4, 4, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_diag_mask_zero(c.ctx, p[0], 1); } },
    { "diag_mask_inf under soft_max", { P({ 4, 4, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_soft_max(c.ctx, zarn_diag_mask_inf(c.ctx, p[0], 0)); } },
    { "soft_max with a scale", { P({ 5, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_soft_max_ext(c.ctx, p[0], nullptr, 0.7f, 0.0f); } },
    { "rope, normal mode", { P({ 4, 2, 3, 1 }) },
      [](grad_ctx & c, auto & p) {
          // One position for each of the 3 entries of dimension 2. They are uneven, and the first
          // is 0, where the rotation is the identity.
          return zarn_rope_ext(c.ctx, p[0], c.i32({ 0, 3, 7 }), nullptr, 4, ZARN_ROPE_TYPE_NORMAL, 0, 10000.0f, 1.0f,
                               0.0f, 1.0f, 0.0f, 0.0f);
      } },
    { "rope, neox mode rotating half of each row", { P({ 8, 2, 3, 1 }) },
      [](grad_ctx & c, auto & p) {
          return zarn_rope_ext(c.ctx, p[0], c.i32({ 1, 2, 5 }), nullptr, 4, ZARN_ROPE_TYPE_NEOX, 0, 100.0f, 1.0f,
                               0.0f, 1.0f, 0.0f, 0.0f);
      } },
    { "rope over several position sections: the multi-section backward form", { P({ 8, 2, 3, 1 }) },
      [](grad_ctx & c, auto & p) {
          // The sections add up to 4, the number of rotated pairs in a row of 8. The 12 positions
          // below are 4 sections times the 3 entries of dimension 2.
          int sections[ZARN_MROPE_SECTIONS] = { 2, 1, 1, 0 };
          return zarn_rope_multi(c.ctx, p[0], c.i32({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }), nullptr, 8, sections,
                                 ZARN_ROPE_TYPE_MROPE, 0, 100.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
      } },
    { "im2col of the input, the kernel only gives sizes", { P({ 7, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          // With stride 2 and padding 1 the width-3 windows start at -1, 1, 3 and 5 over an input
          // of width 7. Elements 1, 3 and 5 fall into two windows each, so their gradient has to
          // sum two contributions, and the padded places must contribute nothing.
          zarn_tensor * kernel = constant(c, { 3, 2, 1, 1 }, 5);
          return zarn_im2col(c.ctx, kernel, p[0], 2, 0, 1, 0, 1, 0, false, ZARN_TYPE_F32);
      } },
    { "pool_2d average", { P({ 4, 4, 2, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_pool_2d(c.ctx, p[0], ZARN_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); } },
    { "pool_2d max", { spaced({ 4, 4, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_pool_2d(c.ctx, p[0], ZARN_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); } },
    { "cross_entropy_loss of logits against a distribution", { P({ 5, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          zarn_tensor * labels = constant(c, { 5, 3, 1, 1 }, 9, 0.0f, 1.0f);
          float * l = (float *) labels->data;
          // Each row is divided by its sum to make it a distribution. The gradient of -sum(l *
          // log(softmax(x))) is softmax(x) * sum(l) - l, which shortens to softmax(x) - l only
          // when the labels of a row sum to 1.
          for (int r = 0; r < 3; ++r) {
              float s = 0;
              for (int i = 0; i < 5; ++i) s += l[r * 5 + i];
              for (int i = 0; i < 5; ++i) l[r * 5 + i] /= s;
          }
          return zarn_cross_entropy_loss(c.ctx, p[0], labels);
      } },
    { "abs away from zero", { off_zero({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_abs(c.ctx, p[0]); } },
    { "neg", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_neg(c.ctx, p[0]); } },
    { "relu away from zero", { off_zero({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_relu(c.ctx, p[0]); } },
    { "silu", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_silu(c.ctx, p[0]); } },
    { "exp", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_exp(c.ctx, p[0]); } },
    { "expm1", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_expm1(c.ctx, p[0]); } },
    { "softplus", { P({ 5, 2, 1, 1 }) }, [](grad_ctx & c, auto & p) { return zarn_softplus(c.ctx, p[0]); } },
    { "sgn and step pass no gradient; the product with them does", { off_zero({ 5, 2, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_mul(c.ctx, p[0], zarn_add(c.ctx, zarn_sgn(c.ctx, p[0]), zarn_step(c.ctx, p[0]))); } },
    { "swiglu with a separate gate", { P({ 4, 3, 1, 1 }), P({ 4, 3, 1, 1 }) },
      [](grad_ctx & c, auto & p) { return zarn_swiglu_split(c.ctx, p[0], p[1]); } },
    { "a chain: linear layer, norm, activation, softmax", { P({ 6, 4, 1, 1 }), P({ 6, 3, 1, 1 }), P({ 4, 1, 1, 1 }) },
      [](grad_ctx & c, auto & p) {
          // The product of 6x4 and 6x3 is 4x3, and the 4x1 bias is broadcast over its 3 rows. The
          // gradient therefore has to pass through every later operator and then split three ways,
          // with a reduction for the bias.
          zarn_tensor * h = zarn_add(c.ctx, zarn_mul_mat(c.ctx, p[0], p[1]), p[2]);
          return zarn_soft_max(c.ctx, zarn_silu(c.ctx, zarn_rms_norm(c.ctx, h, 1e-6f)));
      } },
};

// Both graphs refer to the same parameter and loss tensors, so evaluating either one rewrites
// loss. All pointers belong to the grad_ctx given to build and are invalid once it is gone.
struct built_graph {
    std::vector<zarn_tensor *> params;
    zarn_tensor *              loss = nullptr;
    zarn_cgraph *              gf   = nullptr;
    zarn_cgraph *              gb   = nullptr;
};

// loss = sum(out * w) with random w, so every output element weighs differently
built_graph build(grad_ctx & c, const grad_case & gc, uint32_t seed) {
    built_graph g;
    for (size_t i = 0; i < gc.params.size(); ++i) {
        const param_spec & ps = gc.params[i];
        zarn_tensor * p = c.f32(ps.ne, ("p" + std::to_string(i)).c_str());
        // Seeds are spread so that tensors differ: with seed 11 the parameters use 11, 12, 13 and
        // the weights 111. Equal seeds would give two parameters the same values and could hide
        // swapped operands.
        fill(p, seed + (uint32_t) i, ps.lo, ps.hi, ps.away_from_zero, ps.spaced);
        zarn_set_param(p);
        g.params.push_back(p);
    }
    zarn_tensor * out = gc.build(c, g.params);
    // A transposed or permuted output is copied into plain layout before it is weighted. For those
    // cases the gradient therefore also passes back through cont.
    if (!zarn_is_contiguous(out)) {
        out = zarn_cont(c.ctx, out);
    }
    // Without weights some mistakes would be invisible: each soft_max row sums to 1 whatever its
    // input, so the gradient of the plain sum is zero everywhere.
    zarn_tensor * w = constant(c, { out->ne[0], out->ne[1], out->ne[2], out->ne[3] }, seed + 100);
    g.loss = zarn_sum(c.ctx, zarn_mul(c.ctx, out, w));
    zarn_set_loss(g.loss);
    g.gf = zarn_new_graph_custom(c.ctx, 1024, true);
    zarn_build_forward_expand(g.gf, g.loss);
    // The backward nodes are added to the copy only, so gf stays a pure forward graph and the many
    // evaluations for the differences do not pay for gradients. The copy has to be made after the
    // forward expansion, as it takes over the nodes present at that moment.
    g.gb = zarn_graph_dup(c.ctx, g.gf, true);
    zarn_build_backward_expand(c.ctx, g.gb, nullptr);
    return g;
}

// element values in logical order: a gradient may be a strided view (a transpose of another gradient)
std::vector<float> values(const zarn_tensor * t) {
    std::vector<float> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    // Strides are in bytes. If a 4x3 gradient is the transpose of a plain 3x4
                    // tensor, nb[0] is 12 and nb[1] is 4, so element (1, 2) lies at 12 + 8 = 20
                    // bytes, the sixth float, while plain indexing would read the tenth. Dimension
                    // 0 runs fastest, so entry k of the result belongs to x[k] of the parameter.
                    const char * e = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    v.push_back(*(const float *) e);
                }
    return v;
}

// Evaluates the forward graph with whatever the parameters hold now. The next call overwrites the
// loss tensor, so the value is returned as a copy, widened to double for the subtraction.
double loss_at(const built_graph & g) {
    compute(g.gf);
    return (double) ((const float *) g.loss->data)[0];
}

TEST(backward, gradients_match_central_differences) {
    // The forward graph is evaluated in f32; the differences and their comparison are in f64.
    // Step h = 1e-2: the truncation error h^2 |f'''| / 6 stays near 1e-5 for these smooth functions,
    // and f32 rounding of the loss (about 1e-7 of its few-unit magnitude) divided by 2h stays near 1e-5;
    // the bound below leaves a wide margin over both while a wrong rule is off by O(1).
    const double h = 1e-2;
    for (const grad_case & gc : k_grad_cases) {
        SCOPED_TRACE(gc.why);
        grad_ctx c;
        built_graph g = build(c, gc, 11);
        // Puts the gradient accumulators into their starting state; it must come before the
        // evaluation, which adds to what they hold.
        zarn_graph_reset(g.gb);
        compute(g.gb);

        std::vector<std::vector<float>> analytic;
        for (zarn_tensor * p : g.params) {
            zarn_tensor * grad = zarn_graph_get_grad(g.gb, p);
            // A missing or misshapen gradient makes the later indexing meaningless, so these
            // checks end the whole test, remaining cases included. The value comparison below uses
            // EXPECT_NEAR instead and reports every wrong element.
            ASSERT_NE(grad, nullptr) << p->name << " got no gradient";
            ASSERT_TRUE(zarn_are_same_shape(grad, p));
            analytic.push_back(values(grad));
        }
        for (size_t ip = 0; ip < g.params.size(); ++ip) {
            float * x = (float *) g.params[ip]->data;
            for (int64_t k = 0; k < zarn_nelements(g.params[ip]); ++k) {
                // The original value is kept and put back exactly; adding and subtracting h in f32
                // could leave a rounding error that shifts the point for the following elements.
                // As an example, for x0 = 0.5, sqr and weight 1, the losses are 0.2601 and 0.2401,
                // and 0.02 / 0.02 gives 1, which is 2 * x0.
                const float x0 = x[k];
                x[k] = (float) (x0 + h);
                const double lp = loss_at(g);
                x[k] = (float) (x0 - h);
                const double lm = loss_at(g);
                x[k] = x0;
                const double numeric = (lp - lm) / (2 * h);
                const double got     = analytic[ip][(size_t) k];
                // The absolute part is needed where the true gradient is zero or tiny; the
                // relative part grows with it. A numeric value of 0 allows 0.002, a value of 1
                // allows 0.012.
                EXPECT_NEAR(got, numeric, 2e-3 + 1e-2 * std::fabs(numeric))
                    << "parameter " << ip << " element " << k;
            }
        }
    }
}

TEST(backward, loss_without_parameters_on_its_path_gets_only_its_own_gradient) {
    grad_ctx c;
    zarn_tensor * p = c.f32({ 3, 1, 1, 1 }, "p");
    fill(p, 1, -1, 1, false);
    zarn_set_param(p);
    // side depends on the parameter but does not feed the loss, and the loss is built from a
    // constant alone. The graph still contains a parameter, so expansion is not refused for lack
    // of one.
    zarn_tensor * side = zarn_sqr(c.ctx, p);
    zarn_tensor * data = constant(c, { 3, 1, 1, 1 }, 2);
    zarn_tensor * loss = zarn_sum(c.ctx, zarn_sqr(c.ctx, data));
    zarn_set_loss(loss);
    zarn_cgraph * gf = zarn_new_graph_custom(c.ctx, 64, true);
    // side cannot be reached from the loss, so it has to be expanded on its own to be part of the
    // graph.
    zarn_build_forward_expand(gf, side);
    zarn_build_forward_expand(gf, loss);
    zarn_cgraph * gb = zarn_graph_dup(c.ctx, gf, true);
    // Counted after the copy and before the backward expansion, so that the comparison shows
    // exactly what the expansion added.
    const int n_forward = zarn_graph_n_nodes(gb);
    zarn_build_backward_expand(c.ctx, gb, nullptr);
    EXPECT_EQ(zarn_graph_n_nodes(gb), n_forward) << "no gradient nodes are needed";
    ASSERT_NE(zarn_graph_get_grad_acc(gb, loss), nullptr);
    // Nothing contributes to the gradient of the loss through a node, so the gradient is the
    // accumulator tensor itself.
    EXPECT_EQ(zarn_graph_get_grad(gb, loss), zarn_graph_get_grad_acc(gb, loss));
    EXPECT_EQ(zarn_graph_get_grad(gb, p), nullptr);
    EXPECT_EQ(zarn_graph_get_grad(gb, side), nullptr);
}

TEST(backward, caller_accumulators_add_up_over_evaluations_until_reset) {
    grad_ctx c;
    zarn_tensor * p = c.f32({ 4, 1, 1, 1 }, "p");
    const float pv[4] = { 0.5f, -1.0f, 2.0f, 0.25f };
    memcpy(p->data, pv, sizeof(pv));
    zarn_set_param(p);
    zarn_tensor * loss = zarn_sum(c.ctx, zarn_sqr(c.ctx, p)); // gradient 2p
    zarn_set_loss(loss);
    zarn_cgraph * gf = zarn_new_graph_custom(c.ctx, 64, true);
    zarn_build_forward_expand(gf, loss);
    zarn_cgraph * gb = zarn_graph_dup(c.ctx, gf, true);

    // One slot per node of the forward graph, found by node index; a null slot means that the
    // caller provides no accumulator for that node. The array is built from gf but used with gb,
    // which works because the copy keeps the node order.
    std::vector<zarn_tensor *> accs((size_t) zarn_graph_n_nodes(gf), nullptr);
    zarn_tensor * acc = c.f32({ 4, 1, 1, 1 }, "acc");
    for (int i = 0; i < zarn_graph_n_nodes(gf); ++i) {
        // The parameter has no operator but is still listed among the nodes, which is how its slot
        // is found.
        if (zarn_graph_node(gf, i) == p) {
            accs[i] = acc;
        }
    }
    zarn_build_backward_expand(c.ctx, gb, accs.data());
    EXPECT_EQ(zarn_graph_get_grad_acc(gb, p), acc);

    // The memory of acc was never filled, so it has to be cleared before the first evaluation; the
    // sums checked below start from zero.
    zarn_graph_reset(gb);
    for (int round = 1; round <= 3; ++round) {
        compute(gb);
        for (int k = 0; k < 4; ++k) {
            // No reset happens between rounds, so each evaluation adds 2p = { 1, -2, 4, 0.5 } once
            // more. After the third round acc holds { 3, -6, 12, 1.5 }.
            EXPECT_FLOAT_EQ(((float *) acc->data)[k], round * 2.0f * pv[k]) << "round " << round << " element " << k;
        }
    }
    zarn_graph_reset(gb);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(((float *) acc->data)[k], 0.0f);
    }
}

// build fills an empty graph with a forward computation that must itself succeed; the abort is
// expected from the backward expansion that the test runs afterwards.
struct refusal_case {
    std::function<void(grad_ctx &, zarn_cgraph *)> build;
    const char * message; // the abort line with its line number replaced by '#'
    const char * why;
};

// The values are left unset, since the refusal cases only build graphs and never evaluate them.
zarn_tensor * param(grad_ctx & c, std::array<int64_t, 4> ne) {
    zarn_tensor * p = c.f32(ne, "p");
    zarn_set_param(p);
    return p;
}

// Gives the graph a marked scalar loss, so that a case using it gets past the check for a loss and
// is refused for its operator. The case without a loss expands its graph directly instead.
void with_loss(grad_ctx & c, zarn_cgraph * g, zarn_tensor * out) {
    zarn_tensor * loss = zarn_sum(c.ctx, out);
    zarn_set_loss(loss);
    zarn_build_forward_expand(g, loss);
}

// The first failed check ends the child process, so each entry should break one rule only.
// Messages are compared in full: rewording an assertion or renaming the function that reports it
// means updating the text here.
const refusal_case k_refusals[] = {
    { [](grad_ctx & c, zarn_cgraph * g) { with_loss(c, g, zarn_tanh(c.ctx, param(c, { 4, 1, 1, 1 }))); },
      "zarn/src/zarn:#: zarn_compute_backward: unsupported unary op for backward pass: TANH",
      "a unary operator without a rule names itself" },
    { [](grad_ctx & c, zarn_cgraph * g) { with_loss(c, g, zarn_geglu_split(c.ctx, param(c, { 4, 2, 1, 1 }), c.f32({ 4, 2, 1, 1 }, "b"))); },
      "zarn/src/zarn:#: zarn_compute_backward: unsupported glu op for backward pass: GEGLU",
      "a gated unit other than swiglu names itself" },
    { [](grad_ctx & c, zarn_cgraph * g) {
          // Only the query is a parameter; one input that needs a gradient is enough for the
          // operator to be refused.
          zarn_tensor * q = param(c, { 8, 4, 2, 1 });
          zarn_tensor * k = c.f32({ 8, 4, 2, 1 }, "k");
          zarn_tensor * v = c.f32({ 8, 4, 2, 1 }, "v");
          with_loss(c, g, zarn_flash_attn_ext(c.ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f));
      },
      "zarn/src/zarn:#: zarn_compute_backward: unsupported zarn op for backward pass: FLASH_ATTN_EXT",
      "an operator without a rule names itself rather than giving a zero gradient" },
    { [](grad_ctx & c, zarn_cgraph * g) {
          // The parameter has to be the second operand: the 4x1 row is broadcast over 3 rows, so
          // the gradient arriving is 4x3 and does not match it. The assertion is skipped when that
          // operand needs no gradient.
          with_loss(c, g, zarn_sub(c.ctx, c.f32({ 4, 3, 1, 1 }, "a"), param(c, { 4, 1, 1, 1 })));
      },
      "zarn/src/zarn:#: ZARN_ASSERT(!src1_needs_grads || zarn_are_same_shape(src1, cgraph->grads[isrc1])) failed",
      "sub does not reduce a broadcast second operand" },
    { [](grad_ctx & c, zarn_cgraph * g) { zarn_build_forward_expand(g, zarn_sum(c.ctx, param(c, { 4, 1, 1, 1 }))); },
      "zarn/src/zarn:#: ZARN_ASSERT(any_loss && \"no training loss found, did you forget to call zarn_set_loss?\") failed",
      "no loss" },
    { [](grad_ctx & c, zarn_cgraph * g) {
          zarn_tensor * loss = zarn_sum(c.ctx, zarn_sqr(c.ctx, c.f32({ 4, 1, 1, 1 }, "a")));
          zarn_set_loss(loss);
          zarn_build_forward_expand(g, loss);
      },
      "zarn/src/zarn:#: ZARN_ASSERT(any_params && \"no trainable parameters found, did you forget to call zarn_set_param?\") failed",
      "no parameter" },
    { [](grad_ctx & c, zarn_cgraph * g) {
          // The in-place result shares the memory of its source, so view_src is set while the
          // operator is not one of the permitted view operators. The gradient of sqr is 2x, and x
          // would already have been replaced by its square when the backward pass needs it.
          with_loss(c, g, zarn_sqr_inplace(c.ctx, zarn_sqr(c.ctx, param(c, { 4, 1, 1, 1 }))));
      },
      "zarn/src/zarn:#: ZARN_ASSERT(!node->view_src || node->op == ZARN_OP_CPY || node->op == ZARN_OP_VIEW || "
      "node->op == ZARN_OP_RESHAPE || node->op == ZARN_OP_PERMUTE || node->op == ZARN_OP_TRANSPOSE) failed",
      "an in-place result on the gradient path" },
};

TEST(backward, refuses_gradients_it_cannot_produce) {
    for (const refusal_case & rc : k_refusals) {
        SCOPED_TRACE(rc.why);
        // An abort would take the whole test program down, so each case runs in a child process.
        // The context is created inside the child as well, and nothing has to be released in the
        // parent.
        const abort_result r = run_in_child([&] {
            grad_ctx c;
            zarn_cgraph * g = zarn_new_graph_custom(c.ctx, 64, true);
            rc.build(c, g);
            zarn_build_backward_expand(c.ctx, g, nullptr);
        });
        EXPECT_TRUE(r.aborted);
        // Checked in addition to aborted, since a crash for some other reason, or a different
        // assertion, must not count as the expected refusal.
        EXPECT_EQ(strip_line(r.message), rc.message);
    }
}

}  // namespace
