// The meta device over CPU members: identity and naming, buffers that scatter and gather slices,
// split-state inference, a small model computed across the members against the plain CPU backend,
// partial sums exchanged between any number of members, graph splits kept per graph id, and the
// refusal of splits the members cannot hold.

#include "fixtures/log-capture.h"
#include "fixtures/random-values.h"
#include "fixtures/zarn-abort.h"

#include "zarn-alloc.h"
#include "zarn-backend-meta.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

zarn_backend_dev_t cpu_dev() {
    return zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
}

// Builds a state with a single segment repeated once. Entry i of ne is member i's extent, so {4,
// 8} gives member 0 four and member 1 eight; with no list the extents stay zero, as for a mirrored
// tensor.
zarn_backend_meta_split_state state(zarn_backend_meta_split_axis axis, std::vector<int64_t> ne = {}) {
    zarn_backend_meta_split_state s;
    memset(&s, 0, sizeof(s));
    s.axis       = axis;
    s.nr[0]      = 1;
    s.n_segments = 1;
    for (size_t i = 0; i < ne.size(); ++i) {
        s.ne[i] = ne[i];
    }
    return s;
}

// Splits by tensor name: "rows:a,b,..." along dimension 1, "cols:a,b,..." along dimension 0 (one
// extent per member), else mirrored.
zarn_backend_meta_split_state split_by_name(const zarn_tensor * t, void *) {
    // The answer depends on nothing but the name, so renaming a tensor changes its split. The
    // extents are passed on unchecked: whether they add up to the dimension is left to the
    // allocation, which the refusal test relies on.
    const std::string name = t->name;
    auto extents = [&](size_t at) {
        std::vector<int64_t> ne;
        while (at < name.size()) {
            // For the last number find returns npos, which min turns into the end of the name.
            // "rows:1,3" is read as 1 from position 5, then 3 from position 7; at then becomes 9,
            // past the length of 8, and the loop ends.
            const size_t comma = std::min(name.find(',', at), name.size());
            ne.push_back(std::stoll(name.substr(at, comma - at)));
            at = comma + 1;
        }
        return ne;
    };
    if (name.rfind("rows:", 0) == 0) {
        // Both prefixes are five characters long, so the numbers start at position 5.
        return state(ZARN_BACKEND_SPLIT_AXIS_1, extents(5));
    }
    if (name.rfind("cols:", 0) == 0) {
        return state(ZARN_BACKEND_SPLIT_AXIS_0, extents(5));
    }
    return state(ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
}

// The same CPU device stands in for two members, so splits can be tested on any machine. Calls
// with the same userdata give the same meta device, since devices are shared per member list,
// callback and userdata.
zarn_backend_dev_t two_cpus(void * ud = nullptr) {
    zarn_backend_dev_t devs[2] = { cpu_dev(), cpu_dev() };
    return zarn_backend_meta_device(devs, 2, split_by_name, ud);
}

// Weights placed on a meta device, released together.
struct meta_weights {
    // Order of use: add the tensors, allocate them into buf, then write data. The destructor frees
    // the buffer before the context that holds the tensors' descriptors. In the refusal test
    // allocation fails and buf is still null at that point.
    zarn_context *        ctx = nullptr;
    zarn_backend_buffer_t buf = nullptr;
    explicit meta_weights(size_t n_tensors) { ctx = zarn_init({ n_tensors * zarn_tensor_overhead(), nullptr, true }); }
    ~meta_weights() {
        zarn_backend_buffer_free(buf);
        zarn_free(ctx);
    }
    // A copy would hold the same two pointers, and both destructors would free them.
    meta_weights(const meta_weights &) = delete;
    meta_weights & operator=(const meta_weights &) = delete;
    // The name is set here, before allocation, because split_by_name reads the split from it when
    // the buffer is laid out.
    zarn_tensor * add(zarn_type type, int64_t ne0, int64_t ne1, const char * name) {
        zarn_tensor * t = zarn_new_tensor_2d(ctx, type, ne0, ne1);
        zarn_set_name(t, name);
        return t;
    }
};

// For F32 tensors only: the vector has room for four bytes per element, which is what zarn_nbytes
// then asks for. Works on a meta tensor, where the read gathers the slices, and on a single
// member's share.
std::vector<float> get(const zarn_tensor * t) {
    std::vector<float> v((size_t) zarn_nelements(t));
    zarn_backend_tensor_get(t, v.data(), 0, zarn_nbytes(t));
    return v;
}

TEST(backend_meta, devices_are_shared_per_member_list_callback_and_userdata) {
    // The two integers hold the same value; what tells the devices apart is their addresses.
    int ud_a = 0;
    int ud_b = 0;
    zarn_backend_dev_t cpu = cpu_dev();
    zarn_backend_dev_t same[2] = { cpu, cpu };
    zarn_backend_dev_t m1 = zarn_backend_meta_device(same, 2, split_by_name, &ud_a);
    EXPECT_EQ(zarn_backend_meta_device(same, 2, split_by_name, &ud_a), m1);
    EXPECT_NE(zarn_backend_meta_device(same, 2, split_by_name, &ud_b), m1) << "another userdata, another device";
    EXPECT_NE(zarn_backend_meta_device(same, 1, split_by_name, &ud_a), m1);
    EXPECT_TRUE(zarn_backend_dev_is_meta(m1));
    EXPECT_FALSE(zarn_backend_dev_is_meta(cpu));
    EXPECT_FALSE(zarn_backend_dev_is_meta(nullptr));
    EXPECT_EQ(zarn_backend_dev_type(m1), ZARN_BACKEND_DEVICE_TYPE_META);
    EXPECT_EQ(zarn_backend_dev_backend_reg(m1), nullptr) << "no registry lists it";

    const std::string cpu_name = zarn_backend_dev_name(cpu);
    EXPECT_EQ(std::string(zarn_backend_dev_name(m1)), "Meta(" + cpu_name + "," + cpu_name + ")");
    // An empty member list is accepted and gives a device with an empty name list.
    EXPECT_STREQ(zarn_backend_dev_name(zarn_backend_meta_device(nullptr, 0, split_by_name, &ud_a)), "Meta()");

    zarn_backend_buffer_type_t buft = zarn_backend_dev_buffer_type(m1);
    EXPECT_EQ(zarn_backend_dev_buffer_type(m1), buft) << "one buffer type per device";
    EXPECT_TRUE(zarn_backend_buft_is_meta(buft));
    const std::string cpu_buft = zarn_backend_buft_name(zarn_backend_dev_buffer_type(cpu));
    EXPECT_EQ(std::string(zarn_backend_buft_name(buft)), "Meta(" + cpu_buft + "," + cpu_buft + ")");
    EXPECT_TRUE(zarn_backend_dev_supports_buft(m1, buft));
    EXPECT_FALSE(zarn_backend_dev_supports_buft(m1, zarn_backend_dev_buffer_type(cpu)));
    EXPECT_EQ(zarn_backend_buft_get_alignment(buft), zarn_backend_buft_get_alignment(zarn_backend_dev_buffer_type(cpu)));
    EXPECT_EQ(zarn_backend_buft_is_host(buft), true);

    size_t free_one = 0, total_one = 0, free_meta = 0, total_meta = 0;
    zarn_backend_dev_memory(cpu, &free_one, &total_one);
    zarn_backend_dev_memory(m1, &free_meta, &total_meta);
    // Both members are the same CPU, so its memory is counted twice. The free amounts are left out
    // of the comparison, as they can change between the two calls.
    EXPECT_EQ(total_meta, 2 * total_one);

    EXPECT_STREQ(zarn_backend_meta_split_axis_name(ZARN_BACKEND_SPLIT_AXIS_PARTIAL), "PARTIAL");
    EXPECT_STREQ(zarn_backend_meta_split_axis_name(ZARN_BACKEND_SPLIT_AXIS_1), "1");
    // 4 is cast to an axis that has no name, and the lookup ends in a fatal error, not in a
    // default string.
    const abort_result bad_axis = run_in_child([] { zarn_backend_meta_split_axis_name((zarn_backend_meta_split_axis) 4); });
    EXPECT_EQ(strip_line(bad_axis.message), "zarn/src/zarn-backend-meta:#: fatal error");
    const abort_result too_many = run_in_child([cpu] {
        // Seventeen members are one test of the upper bound: the assertion must fail, so the limit
        // is at most 16.
        std::vector<zarn_backend_dev_t> devs(17, cpu);
        zarn_backend_meta_device(devs.data(), devs.size(), split_by_name, nullptr);
    });
    EXPECT_EQ(strip_line(too_many.message),
              "zarn/src/zarn-backend-meta:#: ZARN_ASSERT(n_devs <= ZARN_BACKEND_META_MAX_DEVICES) failed");
}

TEST(backend_meta, buffers_scatter_and_gather_slices) {
    zarn_backend_buffer_type_t buft = zarn_backend_dev_buffer_type(two_cpus());
    meta_weights w(4);
    // Dimension 0 has 3 elements and dimension 1 has 4 rows. Shares 1 and 3 give member 0 the
    // first 3 floats and member 1 the other 9, both as one unbroken run.
    zarn_tensor * rows  = w.add(ZARN_TYPE_F32, 3, 4, "rows:1,3");
    // Here the cut goes through every row of 4 floats: 1 to member 0 and 3 to member 1. A write
    // has to be dealt out row by row, and a read has to weave the pieces together again.
    zarn_tensor * cols  = w.add(ZARN_TYPE_F32, 4, 2, "cols:1,3");
    zarn_tensor * whole = w.add(ZARN_TYPE_F32, 2, 2, "whole");
    w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, buft);
    ASSERT_NE(w.buf, nullptr);
    EXPECT_TRUE(zarn_backend_buffer_is_meta(w.buf));

    const std::vector<float> r = { 0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32 };
    zarn_backend_tensor_set(rows, r.data(), 0, zarn_nbytes(rows));
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(rows, 0)), (std::vector<float>{ 0, 1, 2 })) << "row 0";
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(rows, 1)), (std::vector<float>{ 10, 11, 12, 20, 21, 22, 30, 31, 32 }));
    EXPECT_EQ(get(rows), r) << "the gather puts the rows back in order";

    const std::vector<float> c = { 0, 1, 2, 3, 10, 11, 12, 13 };
    zarn_backend_tensor_set(cols, c.data(), 0, zarn_nbytes(cols));
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(cols, 0)), (std::vector<float>{ 0, 10 })) << "column 0 of each row";
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(cols, 1)), (std::vector<float>{ 1, 2, 3, 11, 12, 13 }));
    EXPECT_EQ(get(cols), c);
    // the second row alone: a piece of each device's row
    const std::vector<float> row1 = { 50, 51, 52, 53 };
    // The offset of 16 bytes is one full row. It lands at element 1 of member 0, which gets 50,
    // and at element 3 of member 1, which gets 51, 52 and 53; the first row must stay as it was.
    zarn_backend_tensor_set(cols, row1.data(), 4 * sizeof(float), 4 * sizeof(float));
    EXPECT_EQ(get(cols), (std::vector<float>{ 0, 1, 2, 3, 50, 51, 52, 53 }));

    const std::vector<float> m = { 1, 2, 3, 4 };
    zarn_backend_tensor_set(whole, m.data(), 0, zarn_nbytes(whole));
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(whole, 0)), m);
    EXPECT_EQ(get(zarn_backend_meta_buffer_simple_tensor(whole, 1)), m) << "a mirrored write reaches every member";

    zarn_context * other = zarn_init({ zarn_tensor_overhead(), nullptr, true });
    zarn_tensor * stray = zarn_new_tensor_1d(other, ZARN_TYPE_F32, 1);
    // The buffer pointer is set by hand, so the tensor claims a meta buffer that never placed it.
    // That lookup returns null, while a member index out of range, tested next, aborts.
    stray->buffer = w.buf;
    EXPECT_EQ(zarn_backend_meta_buffer_simple_tensor(stray, 0), nullptr) << "a tensor never placed has no share";
    zarn_free(other);
    const abort_result past = run_in_child([&] { zarn_backend_meta_buffer_simple_tensor(rows, 2); });
    EXPECT_EQ(strip_line(past.message),
              "zarn/src/zarn-backend-meta:#: ZARN_ASSERT(index < bctx->bufs.size() && \"index < buf_ctx->bufs.size()\") failed");
    // An offset of 8 bytes falls inside a 16-byte row. Transfers to a tensor cut along dimension 0
    // must start at a row boundary, or the bytes could not be dealt out in whole rows.
    const abort_result odd = run_in_child([&] { zarn_backend_tensor_set(cols, row1.data(), 2 * sizeof(float), 4 * sizeof(float)); });
    EXPECT_EQ(strip_line(odd.message), "zarn/src/zarn-backend-meta:#: ZARN_ASSERT(offset % chunk_size_full == 0) failed");
}

// A two-layer block: h = silu(W1 x) with W1 cut by rows, y = W2 h with W2 cut along its inner
// dimension (a partial sum on each member), then a mirrored bias, a norm and a softmax.
struct mlp {
    // Steps must run in this order: weights(), allocation of the weight context, graph(),
    // allocation of the graph, fill(). graph() builds on W1, W2 and b, and fill() writes to memory
    // that must exist by then. The plain and the meta runs share this code and differ in the names
    // and the buffer type.
    zarn_tensor * W1 = nullptr;
    zarn_tensor * W2 = nullptr;
    zarn_tensor * b  = nullptr;
    zarn_tensor * x  = nullptr;
    zarn_tensor * h  = nullptr;
    zarn_tensor * y  = nullptr;
    zarn_tensor * out = nullptr;
    zarn_cgraph * gf = nullptr;

    // The shares passed to weights() have to add up to n_hidden, 12.
    static constexpr int n_in = 16, n_hidden = 12, n_out = 8, n_tok = 5;

    // shares: the members' parts of the hidden units, as "a,b,..."; empty: not split
    void weights(zarn_context * wctx, bool split, const std::string & shares = "4,8") {
        W1 = zarn_new_tensor_2d(wctx, ZARN_TYPE_F32, n_in, n_hidden);
        W2 = zarn_new_tensor_2d(wctx, ZARN_TYPE_F32, n_hidden, n_out);
        b  = zarn_new_tensor_1d(wctx, ZARN_TYPE_F32, n_out);
        zarn_set_name(W1, split ? ("rows:" + shares).c_str() : "W1");
        zarn_set_name(W2, split ? ("cols:" + shares).c_str() : "W2");
        zarn_set_name(b, "bias");
    }
    // Replaces x, h, y, out and gf but keeps the weights, so it can be called again with a new
    // context. Without the softmax the graph ends at the norm, which gives a second graph with
    // other results.
    void graph(zarn_context * cctx, bool softmax = true) {
        x = zarn_new_tensor_2d(cctx, ZARN_TYPE_F32, n_in, n_tok);
        zarn_set_name(x, "x");
        zarn_set_input(x);
        h   = zarn_silu(cctx, zarn_mul_mat(cctx, W1, x));
        y   = zarn_add(cctx, zarn_mul_mat(cctx, W2, h), b);
        out = zarn_rms_norm(cctx, y, 1e-6f);
        if (softmax) {
            out = zarn_soft_max(cctx, out);
        }
        zarn_set_output(out);
        gf = zarn_new_graph(cctx);
        zarn_build_forward_expand(gf, out);
    }
    // Seeds 1 to 3 fix the weights and the bias; x_seed changes the input alone. A plain run and a
    // meta run with the same x_seed therefore start from the same numbers and can be compared.
    void fill(uint64_t x_seed = 4) {
        const std::vector<float> w1 = random_values(n_in * n_hidden, 1), w2 = random_values(n_hidden * n_out, 2);
        const std::vector<float> bv = random_values(n_out, 3), xv = random_values(n_in * n_tok, x_seed);
        zarn_backend_tensor_set(W1, w1.data(), 0, zarn_nbytes(W1));
        zarn_backend_tensor_set(W2, w2.data(), 0, zarn_nbytes(W2));
        zarn_backend_tensor_set(b, bv.data(), 0, zarn_nbytes(b));
        zarn_backend_tensor_set(x, xv.data(), 0, zarn_nbytes(x));
    }
};

// Computes the reference values on the plain CPU backend, with unsplit weights. The result is
// copied into a vector before the allocator and contexts are freed.
std::vector<float> run_plain(uint64_t x_seed = 4, bool softmax = true) {
    zarn_backend_t cpu = zarn_backend_cpu_init();
    zarn_context * wctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
    zarn_context * cctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    mlp m;
    m.weights(wctx, false);
    zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors(wctx, cpu);
    m.graph(cctx, softmax);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_get_default_buffer_type(cpu));
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a vector does not allow.
    EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc, m.gf));
    m.fill(x_seed);
    EXPECT_EQ(zarn_backend_graph_compute(cpu, m.gf), ZARN_STATUS_SUCCESS);
    const std::vector<float> out = get(m.out);
    zarn_gallocr_free(galloc);
    zarn_backend_buffer_free(wbuf);
    zarn_free(cctx);
    zarn_free(wctx);
    zarn_backend_free(cpu);
    return out;
}

TEST(backend_meta, split_states_follow_the_operations) {
    zarn_backend_dev_t dev = two_cpus();
    meta_weights w(8);
    zarn_context * cctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    mlp m;
    m.weights(w.ctx, true);
    w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, zarn_backend_dev_buffer_type(dev));
    ASSERT_NE(w.buf, nullptr);
    // Built after the weights have their buffer, so the split of each intermediate can be inferred
    // from weights that are already placed.
    m.graph(cctx);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_dev_buffer_type(dev));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, m.gf));

    struct state_case {
        const zarn_tensor *          t;
        bool                         assume_sync;
        zarn_backend_meta_split_axis axis;
        std::vector<int64_t>         ne;
        const char *                 why;
    };
    // The two products have no names or members of their own in mlp; they are reached as the first
    // sources of the silu and the add.
    const zarn_tensor * w1x = m.h->src[0];
    const zarn_tensor * w2h = m.y->src[0];
    const state_case cases[] = {
        { m.W1, false, ZARN_BACKEND_SPLIT_AXIS_1, { 4, 8 }, "the callback's answer for a weight" },
        { m.x,  false, ZARN_BACKEND_SPLIT_AXIS_MIRRORED, {}, "an input is whole on every member" },
        { w1x,  false, ZARN_BACKEND_SPLIT_AXIS_0, { 4, 8 }, "rows of the matrix become elements of the result" },
        { m.h,  false, ZARN_BACKEND_SPLIT_AXIS_0, { 4, 8 }, "an activation keeps its source's split" },
        { w2h,  false, ZARN_BACKEND_SPLIT_AXIS_PARTIAL, {}, "both operands cut along the inner dimension: partial sums" },
        { w2h,  true,  ZARN_BACKEND_SPLIT_AXIS_MIRRORED, {}, "the same once summed" },
        { m.y,  false, ZARN_BACKEND_SPLIT_AXIS_MIRRORED, {}, "a summed value plus a mirrored bias" },
    };
    // Cases with an empty ne list check the axis alone. The product of W2 and h appears twice: its
    // state is partial as computed and mirrored when the caller assumes the members' sums have
    // been exchanged.
    for (const state_case & c : cases) {
        SCOPED_TRACE(c.why);
        const zarn_backend_meta_split_state s = zarn_backend_meta_get_split_state(c.t, c.assume_sync);
        EXPECT_EQ(s.axis, c.axis);
        for (size_t j = 0; j < c.ne.size(); ++j) {
            EXPECT_EQ(s.ne[j], c.ne[j]) << "device " << j;
        }
    }
    const zarn_tensor * h0 = zarn_backend_meta_buffer_simple_tensor(m.h, 0);
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(h0->ne[0], 4) << "device 0 holds its share of the hidden units";

    // The new node gets its buffer from h without being allocated, which is enough to ask for its
    // state. A norm needs the whole row of 12 hidden units, while the members hold 4 and 8, so the
    // split is refused instead of normalising each piece by itself.
    const abort_result norm = run_in_child([&] {
        zarn_tensor * bad = zarn_rms_norm(cctx, m.h, 1e-6f);
        bad->buffer = m.h->buffer;
        zarn_backend_meta_get_split_state(bad, true);
    });
    EXPECT_EQ(strip_line(norm.message),
              "zarn/src/zarn-backend-meta:#: ZARN_ASSERT(src_ss[0].axis != ZARN_BACKEND_SPLIT_AXIS_0) failed")
        << "a row operation across a cut row";

    zarn_gallocr_free(galloc);
    zarn_free(cctx);
}

TEST(backend_meta, a_small_model_on_two_members_matches_the_plain_backend) {
    // Taken with the default seed 4, the same seed that fill() uses in both rounds below, so one
    // set of expected values serves both.
    const std::vector<float> want = run_plain();

    zarn_backend_dev_t dev = two_cpus();
    zarn_backend_t backend = zarn_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(zarn_backend_is_meta(backend));
    EXPECT_EQ(zarn_backend_meta_n_backends(backend), 2u);
    meta_weights w(8);
    zarn_context * cctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    mlp m;
    m.weights(w.ctx, true);
    w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, zarn_backend_dev_buffer_type(dev));
    ASSERT_NE(w.buf, nullptr);
    m.graph(cctx);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_dev_buffer_type(dev));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, m.gf));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "the same graph again, through queued transfers");
        m.fill(); // the input's memory is reused by intermediates: it is set before every run
        if (round == 1) {
            // the backend's queued transfers reach the same slices
            const std::vector<float> xv = random_values(mlp::n_in * mlp::n_tok, 4);
            zarn_backend_tensor_set_async(backend, m.x, xv.data(), 0, zarn_nbytes(m.x));
        }
        ASSERT_EQ(zarn_backend_graph_compute(backend, m.gf), ZARN_STATUS_SUCCESS);
        zarn_backend_synchronize(backend);
        std::vector<float> got = get(m.out);
        if (round == 1) {
            // Cleared first, so the values compared below can only come from the queued read.
            std::fill(got.begin(), got.end(), 0.0f);
            zarn_backend_tensor_get_async(backend, m.out, got.data(), 0, zarn_nbytes(m.out));
            // The queued read may still be running until this returns; got must not be looked at
            // earlier.
            zarn_backend_synchronize(backend);
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // the members add their halves of the inner sums in another order than one device does:
            // a few f32 roundings of values below 1 after the norm and softmax
            EXPECT_NEAR(got[i], want[i], 1e-5f) << "element " << i;
        }
    }
    zarn_gallocr_free(galloc);
    zarn_free(cctx);
    zarn_backend_free(backend);
}

TEST(backend_meta, refuses_splits_the_members_cannot_hold) {
    struct refusal {
        zarn_type   type;
        int64_t     ne0, ne1;
        const char * name;
        const char * line;
        const char * why;
    };
    // In the first case the shares 2 and 2 cover 4 of the 6 rows. In the second, 16 and 48 do add
    // up to 64, but Q8_0 stores 32 values per block and neither share is a multiple of 32.
    const refusal cases[] = {
        { ZARN_TYPE_F32, 4, 6, "rows:2,2",
          "zarn_backend_meta_alloc_ctx_tensors_from_buft: tensor 'rows:2,2' cannot be split along dimension 1: "
          "the shares add up to 4 of 6 in blocks of 1\n",
          "shares that do not add up to the rows" },
        { ZARN_TYPE_Q8_0, 64, 2, "cols:16,48",
          "zarn_backend_meta_alloc_ctx_tensors_from_buft: tensor 'cols:16,48' cannot be split along dimension 0: "
          "the shares add up to 64 of 64 in blocks of 32\n",
          "a cut through a quantization block" },
    };
    zarn_backend_buffer_type_t buft = zarn_backend_dev_buffer_type(two_cpus());
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.why);
        meta_weights w(1);
        w.add(c.type, c.ne0, c.ne1, c.name);
        // A new capture per case, so the expected line must come from this allocation.
        log_capture log;
        w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, buft);
        // A split that cannot be held is reported as an error line and a null buffer, without an
        // abort, so a caller can react to it.
        EXPECT_EQ(w.buf, nullptr);
        EXPECT_TRUE(log.has_line(ZARN_LOG_LEVEL_ERROR, c.line)) << log.text;
    }
}

}  // namespace

namespace {

// Counts how often the split rule is asked, which shows whether an answer came from the cache. It
// is global and keeps counting, so the test resets it or compares with an earlier value.
int g_split_calls = 0;

zarn_backend_meta_split_state counted_split(const zarn_tensor * t, void * ud) {
    ++g_split_calls;
    return split_by_name(t, ud);
}

TEST(backend_meta, states_are_cached_until_the_tensor_changes_and_logged_when_asked) {
    zarn_backend_dev_t devs[2] = { cpu_dev(), cpu_dev() };
    zarn_backend_dev_t dev = zarn_backend_meta_device(devs, 2, counted_split, nullptr);
    // The variable is set while the buffers are allocated and cleared afterwards, yet a log line
    // is still expected near the end of the test. The setting is thus taken up in between, not
    // read again when a state is requested.
    setenv("ZARN_META_DEBUG", "1", 1);
    meta_weights w(2);
    zarn_tensor * W = w.add(ZARN_TYPE_F32, 4, 4, "rows:2,2");
    w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, zarn_backend_dev_buffer_type(dev));
    ASSERT_NE(w.buf, nullptr);
    zarn_context * cctx = zarn_init({ 16 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
    zarn_tensor * x = zarn_new_tensor_2d(cctx, ZARN_TYPE_F32, 4, 3);
    zarn_set_name(x, "x");
    zarn_tensor * y = zarn_mul_mat(cctx, W, x);
    zarn_set_name(y, "y");
    // y is 4 by 3, cut 2 and 2 along dimension 0. The padding adds 2 rows along dimension 1 and
    // the concat below doubles the rows, so neither touches the cut.
    zarn_tensor * pad = zarn_pad(cctx, y, 0, 2, 0, 0);
    zarn_tensor * cat = zarn_concat(cctx, y, y, 1);
    zarn_cgraph * gf = zarn_new_graph(cctx);
    zarn_build_forward_expand(gf, pad);
    // Neither node leads to the other, so both are expanded into the graph to have them allocated.
    zarn_build_forward_expand(gf, cat);
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_dev_buffer_type(dev));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, gf));
    unsetenv("ZARN_META_DEBUG");

    g_split_calls = 0;
    zarn_backend_meta_split_state s = zarn_backend_meta_get_split_state(W, false);
    s = zarn_backend_meta_get_split_state(W, false);
    EXPECT_EQ(s.axis, ZARN_BACKEND_SPLIT_AXIS_1);
    // At most one call, not exactly one: allocation has already asked for W's state, so even the
    // first request here may be answered from the cache.
    EXPECT_LE(g_split_calls, 1) << "a second request is answered from the cache";
    const int before = g_split_calls;
    zarn_set_name(W, "rows:1,3");
    s = zarn_backend_meta_get_split_state(W, false);
    EXPECT_EQ(g_split_calls, before + 1) << "a changed descriptor is asked again";
    EXPECT_EQ(s.ne[0], 1);
    // Put back before y is looked at again: W's memory was laid out for 2 and 2, and the states
    // and log line below are expected with those extents.
    zarn_set_name(W, "rows:2,2");

    struct rule_case {
        const zarn_tensor *          t;
        zarn_backend_meta_split_axis axis;
        const char *                 why;
    };
    const rule_case rules[] = {
        { pad, ZARN_BACKEND_SPLIT_AXIS_0, "padding along another dimension keeps the split" },
        { cat, ZARN_BACKEND_SPLIT_AXIS_0, "two alike operands joined along another dimension keep it" },
    };
    for (const rule_case & c : rules) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_backend_meta_get_split_state(c.t, false).axis, c.axis);
    }

    {
        log_capture log;
        // The new name also marks the result in the log, which the filter below searches for as
        // "-> y2[". Two requests follow and one line is expected, since the second is answered
        // from the cache.
        zarn_set_name(y, "y2"); // computes again
        zarn_backend_meta_get_split_state(y, false);
        zarn_backend_meta_get_split_state(y, false);
        // (the weight's own line may come first: renaming it emptied its buffer's cache)
        std::vector<std::string> lines;
        for (const std::string & l : log.at(ZARN_LOG_LEVEL_DEBUG)) {
            if (l.rfind("SPLIT_STATE: ", 0) == 0 && l.find("-> y2[") != std::string::npos) {
                lines.push_back(l);
            }
        }
        ASSERT_EQ(lines.size(), 1u) << log.text;
        // Sources come first, in operand order, and the result after the arrow. The mirrored x
        // shows zero extents because a whole tensor has no shares.
        EXPECT_EQ(lines[0], "SPLIT_STATE: {rows:2,2[NONE, 1, {2x1, 2x1}], x[NONE, MIRRORED, {0x1, 0x1}]} -> y2[MUL_MAT, 0, {2x1, 2x1}]\n");
    }

    const abort_result along = run_in_child([&] {
        // With 2 and 2 elements per member, member 0 would hold elements 0, 1, 4 and 5 of the
        // joined row. That is no single run, so no split along dimension 0 describes it.
        zarn_tensor * bad = zarn_concat(cctx, y, y, 0);
        bad->buffer = y->buffer;
        zarn_backend_meta_get_split_state(bad, false);
    });
    EXPECT_EQ(strip_line(along.message), "zarn/src/zarn-backend-meta:#: ZARN_ASSERT(ret.axis != ZARN_BACKEND_SPLIT_AXIS_UNKNOWN) failed")
        << "joining along the split dimension would interleave the members' pieces";

    zarn_gallocr_free(galloc);
    zarn_free(cctx);
}

}  // namespace

namespace {

TEST(backend_meta, partial_sums_are_exchanged_between_any_number_of_members) {
    struct members_case {
        size_t       n_devs;
        const char * shares;
        const char * why;
    };
    // All share lists add up to the 12 hidden units. Member counts of 1, 2 and 4 exchange
    // directly, while 3 and 5 are one above a power of two and need the extra member folded in and
    // out. A share of 0 leaves a member without any rows of W1, but it must still end up with the
    // total.
    const members_case cases[] = {
        { 1, "12",      "one member: nothing to add" },
        { 2, "4,8",     "two members: one exchange" },
        { 3, "4,4,4",   "three: the third folded into the first, one exchange, the total handed back" },
        { 4, "3,3,3,3", "four: two exchange steps" },
        { 5, "2,2,2,3,3", "five: a fold-in and a fold-out around two exchange steps" },
        { 3, "0,6,6",   "a member without hidden units adds zeros" },
        { 4, "6,0,0,6", "two members without a share" },
    };
    const std::vector<float> want_a = run_plain(4);
    // Another input seed with the same weights, so a reused split that kept old input or results
    // would show as a mismatch.
    const std::vector<float> want_b = run_plain(5);
    for (const members_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<zarn_backend_dev_t> devs(c.n_devs, cpu_dev());
        zarn_backend_dev_t dev = zarn_backend_meta_device(devs.data(), devs.size(), split_by_name, nullptr);
        zarn_backend_t backend = zarn_backend_dev_init(dev, nullptr);
        ASSERT_NE(backend, nullptr);
        meta_weights w(8);
        zarn_context * cctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
        mlp m;
        m.weights(w.ctx, true, c.shares);
        w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, zarn_backend_dev_buffer_type(dev));
        ASSERT_NE(w.buf, nullptr);
        m.graph(cctx);
        zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_dev_buffer_type(dev));
        ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, m.gf));
        // a graph id, as a scheduler gives: the second run reuses the first run's split
        m.gf->uid = zarn_graph_next_uid();
        struct run { uint64_t x_seed; const std::vector<float> * want; const char * why; };
        const run runs[] = {
            { 4, &want_a, "first run: the graph is split" },
            { 5, &want_b, "the same graph with another input: its split is reused" },
            { 4, &want_a, "and again with the first input" },
        };
        for (const run & r : runs) {
            SCOPED_TRACE(r.why);
            m.fill(r.x_seed);
            ASSERT_EQ(zarn_backend_graph_compute(backend, m.gf), ZARN_STATUS_SUCCESS);
            zarn_backend_synchronize(backend);
            // the output is whole on every member: each one's copy, not only the one a read takes
            for (size_t j = 0; j < c.n_devs; ++j) {
                // Reads the member's own tensor directly. A member that missed the last exchange
                // or the hand-back would go unnoticed in a read of the meta tensor, which may take
                // just one copy.
                const std::vector<float> got = get(zarn_backend_meta_buffer_simple_tensor(m.out, j));
                ASSERT_EQ(got.size(), r.want->size());
                for (size_t i = 0; i < got.size(); ++i) {
                    // the members' sums in another order: a few f32 roundings of values below 1
                    EXPECT_NEAR(got[i], (*r.want)[i], 1e-5f) << "member " << j << " element " << i;
                }
            }
        }
        zarn_gallocr_free(galloc);
        zarn_free(cctx);
        zarn_backend_free(backend);
    }
}

TEST(backend_meta, a_graph_allocated_anew_is_split_anew) {
    // The two graphs use the same weights and input and differ in the final softmax, so running
    // the wrong split gives visibly other values.
    const std::vector<float> want_softmax = run_plain(4, true);
    const std::vector<float> want_norm    = run_plain(4, false);
    zarn_backend_dev_t dev = two_cpus();
    zarn_backend_t backend = zarn_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    meta_weights w(8);
    mlp m;
    m.weights(w.ctx, true);
    w.buf = zarn_backend_alloc_ctx_tensors_from_buft(w.ctx, zarn_backend_dev_buffer_type(dev));
    ASSERT_NE(w.buf, nullptr);
    // Weights, backend and allocator live through all rounds; the graph and its context do not.
    // State the backend keeps from one round is therefore put to the test in the next.
    zarn_gallocr_t galloc = zarn_gallocr_new(zarn_backend_dev_buffer_type(dev));
    struct round_case { bool softmax; bool with_uid; const char * why; };
    const round_case rounds[] = {
        { true,  true,  "a graph with an id" },
        { false, true,  "another graph of another id: not the first one's split" },
        { true,  false, "a graph without an id is split at every call" },
    };
    for (const round_case & r : rounds) {
        SCOPED_TRACE(r.why);
        // a new graph each round, its per-member tensors new too
        zarn_context * cctx = zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true });
        m.graph(cctx, r.softmax);
        ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc, m.gf));
        // The id is set after allocation, and 0 stands for no id. Rounds one and two get different
        // ids, so the second must not find the first one's split; round three has none to be found
        // by.
        m.gf->uid = r.with_uid ? zarn_graph_next_uid() : 0;
        const std::vector<float> & want = r.softmax ? want_softmax : want_norm;
        // Written again in every round, because the new graph has a new x whose memory holds
        // nothing useful yet.
        m.fill(4);
        ASSERT_EQ(zarn_backend_graph_compute(backend, m.gf), ZARN_STATUS_SUCCESS);
        zarn_backend_synchronize(backend);
        const std::vector<float> got = get(m.out);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-5f) << "element " << i;
        }
        // Frees the graph while the backend lives on. The next round's tensors may land at the
        // same addresses, so a split kept from this round must not be recognised by pointer.
        zarn_free(cctx);
    }
    zarn_gallocr_free(galloc);
    zarn_backend_free(backend);
}

}  // namespace
