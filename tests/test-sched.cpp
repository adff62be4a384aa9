// The scheduler over test-double backends: assignment, splits and their input copies, expert copies,
// allocation failures, repeated graphs, the evaluation callback and copy slots.
#include "fixtures/backend-double.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ctx_deleter {
    void operator()(zarn_context * ctx) const { zarn_free(ctx); }
};
using ctx_ptr = std::unique_ptr<zarn_context, ctx_deleter>;

struct sched_deleter {
    void operator()(zarn_backend_sched * s) const { zarn_backend_sched_free(s); }
};
using sched_ptr = std::unique_ptr<zarn_backend_sched, sched_deleter>;

struct backend_deleter {
    void operator()(zarn_backend * b) const { zarn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<zarn_backend, backend_deleter>;

ctx_ptr graph_ctx() {
    return ctx_ptr(zarn_init({ 128 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true }));
}

// A GPU-like double that cannot read host memory, and a CPU double whose compute memory is its own
// host-type buffer (so the test can count its allocations).
struct two_devices {
    backend_double gpu;
    backend_double cpu;
    backend_ptr    gpu_be;
    backend_ptr    cpu_be;

    explicit two_devices(std::function<bool(const zarn_tensor *)> gpu_supports = nullptr,
                         std::function<bool(const zarn_tensor *)> gpu_offloads = nullptr)
        : gpu({ .name = "GPU0", .type = ZARN_BACKEND_DEVICE_TYPE_GPU, .supports_op = std::move(gpu_supports),
                .offload_op = std::move(gpu_offloads) }),
          cpu({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .host_memory = true, .reads_host = true }) {
        gpu_be.reset(gpu.init());
        cpu_be.reset(cpu.init());
    }

    sched_ptr sched(bool parallel = false, bool op_offload = false) {
        zarn_backend_t backends[2] = { gpu_be.get(), cpu_be.get() };
        return sched_ptr(zarn_backend_sched_new(backends, nullptr, 2, 256, parallel, op_offload));
    }
};

// weights in a buffer of the given type, flagged as weights
struct weights {
    ctx_ptr               ctx = ctx_ptr(zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true }));
    zarn_backend_buffer_t buf = nullptr;
    ~weights() { zarn_backend_buffer_free(buf); }
    void place(zarn_backend_buffer_type_t buft) {
        buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft);
        ASSERT_NE(buf, nullptr);
        zarn_backend_buffer_set_usage(buf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
};

std::vector<float> iota(int n, float scale) {
    std::vector<float> v(n);
    for (int i = 0; i < n; i++) v[i] = scale * (float) (i + 1);
    return v;
}

bool not_sqrt(const zarn_tensor * op) { return op->op != ZARN_OP_SQRT; }

} // namespace

TEST(sched, single_backend_graph_is_one_split_without_inputs) {
    backend_double cpu({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    backend_ptr be(cpu.init());
    zarn_backend_t backends[1] = { be.get() };
    sched_ptr sched(zarn_backend_sched_new(backends, nullptr, 1, 64, false, false));

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
    zarn_set_input(x);
    zarn_tensor * y = zarn_sqr(ctx.get(), zarn_scale(ctx.get(), x, 3.0f));
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, y);

    ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
    EXPECT_EQ(zarn_backend_sched_get_n_splits(sched.get()), 1);
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), y), be.get());
    const std::vector<float> in = iota(8, 1.0f);
    zarn_backend_tensor_set(x, in.data(), 0, 32);
    ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
    std::vector<float> out(8);
    zarn_backend_tensor_get(y, out.data(), 0, 32);
    for (int i = 0; i < 8; i++) EXPECT_EQ(out[i], 9.0f * in[i] * in[i]);
    EXPECT_EQ(cpu.n_graph_computes, 1);
}

TEST(sched, unsupported_middle_node_cuts_three_splits_with_named_copies) {
    setenv("ZARN_SCHED_DEBUG", "1", 1);
    two_devices devs(not_sqrt);
    sched_ptr sched = devs.sched();
    unsetenv("ZARN_SCHED_DEBUG");

    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 16);
    zarn_set_name(wt, "w");
    w.place(devs.gpu.own_buft());
    const std::vector<float> wv = iota(16, 0.5f);
    zarn_backend_tensor_set(wt, wv.data(), 0, 64);

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    zarn_set_name(x, "x");
    zarn_set_input(x);
    zarn_tensor * n1 = zarn_set_name(zarn_mul(ctx.get(), wt, x), "n1");
    zarn_tensor * n2 = zarn_set_name(zarn_sqrt(ctx.get(), n1), "n2");
    zarn_tensor * n3 = zarn_set_name(zarn_mul(ctx.get(), n2, wt), "n3");
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, n3);

    log_capture cap;
    ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
    EXPECT_EQ(zarn_backend_sched_get_n_splits(sched.get()), 3);
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), n1), devs.gpu_be.get());
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), n2), devs.cpu_be.get());
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), n3), devs.gpu_be.get());

    // each split reads what another backend made through a copy named after the reading backend
    EXPECT_STREQ(n1->src[1]->name, "GPU0#x#0");
    EXPECT_STREQ(n2->src[0]->name, "HOST#n1#0");
    EXPECT_STREQ(n3->src[0]->name, "GPU0#n2#0");
    EXPECT_EQ(n3->src[1], wt); // weights are read in place
    EXPECT_NE(cap.text.find("## SPLIT #0: GPU0 # 1 inputs: [x (   0K)] \n"), std::string::npos) << cap.text;
    EXPECT_NE(cap.text.find("## SPLIT #1: HOST # 1 inputs: [n1 (   0K)] \n"), std::string::npos) << cap.text;
    EXPECT_NE(cap.text.find("## SPLIT #2: GPU0 # 1 inputs: [n2 (   0K)] \n"), std::string::npos) << cap.text;

    const std::vector<float> xv = iota(16, 2.0f);
    zarn_backend_tensor_set(x, xv.data(), 0, 64);
    ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
    std::vector<float> out(16);
    zarn_backend_tensor_get(n3, out.data(), 0, 64);
    for (int i = 0; i < 16; i++) {
        EXPECT_FLOAT_EQ(out[i], std::sqrt(wv[i] * xv[i]) * wv[i]);
    }
    EXPECT_EQ(devs.gpu.computed, (std::vector<std::string>{ "n1", "n3" }));
    EXPECT_EQ(devs.cpu.computed, (std::vector<std::string>{ "n2" }));
}

TEST(sched, expert_copy_takes_only_the_used_runs) {
    struct expert_case {
        std::vector<int32_t>              ids;
        std::vector<backend_double_write> expected;
        const char *                      why;
    };
    const expert_case cases[] = {
        { { 1, 2, 5 }, { { "GPU0#experts#0", 1000, 2512 }, { "GPU0#experts#0", 5000, 1512 } }, "runs padded by 512 bytes" },
        { { 7, 1, 2 }, { { "GPU0#experts#0", 1000, 2512 }, { "GPU0#experts#0", 7000, 1000 } }, "the final expert has no padding" },
    };
    for (const expert_case & c : cases) {
        SCOPED_TRACE(c.why);
        two_devices devs(nullptr, [](const zarn_tensor * op) { return op->op == ZARN_OP_MUL_MAT_ID; });
        sched_ptr sched = devs.sched(false, /*op_offload*/ true);

        // 8 experts of 250 f32 each: a stride of 1000 bytes, in host memory
        weights w;
        zarn_tensor * experts = zarn_new_tensor_3d(w.ctx.get(), ZARN_TYPE_F32, 250, 1, 8);
        zarn_set_name(experts, "experts");
        w.place(zarn_backend_cpu_buffer_type());
        ASSERT_EQ(experts->nb[2], 1000u);

        ctx_ptr ctx = graph_ctx();
        zarn_tensor * b = zarn_new_tensor_3d(ctx.get(), ZARN_TYPE_F32, 250, 3, 1);
        zarn_set_name(b, "b");
        zarn_set_input(b);
        zarn_tensor * ids = zarn_new_tensor_2d(ctx.get(), ZARN_TYPE_I32, 3, 1);
        zarn_set_name(ids, "ids");
        zarn_set_input(ids);
        zarn_tensor * y = zarn_mul_mat_id(ctx.get(), experts, b, ids);
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, y);

        ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
        ASSERT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), y), devs.gpu_be.get());
        zarn_backend_tensor_set(ids, c.ids.data(), 0, c.ids.size() * sizeof(int32_t));

        devs.gpu.writes.clear();
        ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
        std::vector<backend_double_write> expert_writes;
        for (const backend_double_write & wr : devs.gpu.writes) {
            if (wr.tensor == "GPU0#experts#0") expert_writes.push_back(wr);
        }
        ASSERT_EQ(expert_writes.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(expert_writes[i].offset, c.expected[i].offset) << i;
            EXPECT_EQ(expert_writes[i].size, c.expected[i].size) << i;
        }
    }
}

TEST(sched, repeated_graphs_reuse_the_first_allocation) {
    two_devices devs(not_sqrt);
    // an allocation the plan refuses while the graph keeps its size would end the process
    setenv("ZARN_SCHED_DEBUG_REALLOC", "1", 1);
    sched_ptr sched = devs.sched();
    unsetenv("ZARN_SCHED_DEBUG_REALLOC");
    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 64);
    w.place(devs.gpu.own_buft());

    auto build = [&](zarn_context * ctx, zarn_tensor ** x_out) {
        zarn_tensor * x = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 64);
        zarn_set_input(x);
        zarn_tensor * y = zarn_mul(ctx, zarn_sqrt(ctx, zarn_mul(ctx, wt, x)), wt);
        zarn_cgraph * gf = zarn_new_graph(ctx);
        zarn_build_forward_expand(gf, y);
        *x_out = x;
        return gf;
    };
    {
        ctx_ptr ctx = graph_ctx();
        zarn_tensor * x;
        ASSERT_TRUE(zarn_backend_sched_reserve(sched.get(), build(ctx.get(), &x)));
    }
    const int gpu_allocs = devs.gpu.n_buffers_allocated;
    const int cpu_allocs = devs.cpu.n_buffers_allocated;
    const size_t gpu_size = zarn_backend_sched_get_buffer_size(sched.get(), devs.gpu_be.get());
    EXPECT_GT(gpu_size, 0u);

    const std::vector<float> xv(64, 4.0f);
    for (int i = 0; i < 100; i++) {
        ctx_ptr ctx = graph_ctx();
        zarn_tensor * x;
        zarn_cgraph * gf = build(ctx.get(), &x);
        zarn_backend_sched_reset(sched.get());
        ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf)) << i;
        zarn_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(devs.gpu.n_buffers_allocated, gpu_allocs);
    EXPECT_EQ(devs.cpu.n_buffers_allocated, cpu_allocs);
    EXPECT_EQ(zarn_backend_sched_get_buffer_size(sched.get(), devs.gpu_be.get()), gpu_size);
    EXPECT_EQ(devs.cpu.n_graph_computes, 100);
}

TEST(sched, failed_reservation_returns_alloc_failed) {
    two_devices devs(not_sqrt);
    sched_ptr sched = devs.sched();
    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 16);
    w.place(devs.gpu.own_buft());

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    zarn_set_input(x);
    zarn_tensor * y = zarn_sqrt(ctx.get(), zarn_mul(ctx.get(), wt, x));
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, y);

    devs.gpu.fail_alloc = true;
    log_capture cap;
    EXPECT_FALSE(zarn_backend_sched_reserve(sched.get(), gf));
    zarn_backend_sched_reset(sched.get());
    EXPECT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_ALLOC_FAILED);
    EXPECT_NE(cap.text.find("zarn_backend_sched_alloc_splits: failed to allocate graph\n"), std::string::npos) << cap.text;
    EXPECT_EQ(devs.gpu.n_graph_computes, 0);
    EXPECT_EQ(devs.cpu.n_graph_computes, 0);
}

TEST(sched, allocating_twice_without_a_reset_aborts) {
    backend_double cpu({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    backend_ptr be(cpu.init());
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, zarn_sqr(ctx.get(), x));
    abort_result r = run_in_child([&] {
        zarn_backend_t backends[1] = { be.get() };
        zarn_backend_sched_t sched = zarn_backend_sched_new(backends, nullptr, 1, 64, false, false);
        if (!zarn_backend_sched_alloc_graph(sched, gf)) _exit(3);
        zarn_backend_sched_alloc_graph(sched, gf);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(!sched->is_alloc) failed");

    // the last backend must be a CPU device
    backend_double gpu({ .name = "GPU0" });
    backend_ptr gbe(gpu.init());
    r = run_in_child([&] {
        zarn_backend_t backends[1] = { gbe.get() };
        zarn_backend_sched_new(backends, nullptr, 1, 64, false, false);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.message.find("== ZARN_BACKEND_DEVICE_TYPE_CPU"), std::string::npos) << r.message;
}

TEST(sched, eval_callback_cuts_compute_calls_at_wanted_nodes) {
    struct cb_case { bool want_all; int computes; const char * why; };
    const cb_case cases[] = {
        { false, 1, "asks for no node: one call for the split" },
        { true,  3, "asks for every node: one call per node"   },
    };
    for (const cb_case & c : cases) {
        SCOPED_TRACE(c.why);
        backend_double cpu({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
        backend_ptr be(cpu.init());
        zarn_backend_t backends[1] = { be.get() };
        sched_ptr sched(zarn_backend_sched_new(backends, nullptr, 1, 64, false, false));

        ctx_ptr ctx = graph_ctx();
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
        zarn_set_input(x);
        zarn_tensor * y = zarn_sqrt(ctx.get(), zarn_sqr(ctx.get(), zarn_scale(ctx.get(), x, 2.0f)));
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, y);

        struct seen { bool want_all; int shown = 0; } s { c.want_all };
        zarn_backend_sched_set_eval_callback(sched.get(), [](zarn_tensor *, bool ask, void * ud) {
            seen * st = (seen *) ud;
            if (ask) return st->want_all;
            st->shown++;
            return true;
        }, &s);
        ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
        const int syncs = cpu.n_synchronizes;
        ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
        EXPECT_EQ(cpu.n_graph_computes, c.computes);
        EXPECT_EQ(s.shown, c.want_all ? 3 : 0);
        EXPECT_EQ(cpu.computed.size(), 3u); // every node ran either way
        EXPECT_GE(cpu.n_synchronizes - syncs, c.computes);
    }
}

TEST(sched, copy_slots_turn_over_at_each_allocation) {
    two_devices devs;
    sched_ptr sched = devs.sched(/*parallel*/ true);
    ASSERT_EQ(zarn_backend_sched_get_n_copies(sched.get()), 4);
    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 16);
    w.place(devs.gpu.own_buft());

    auto copy_name = [&]() {
        ctx_ptr ctx = graph_ctx();
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
        zarn_set_name(x, "x");
        zarn_set_input(x);
        zarn_tensor * y = zarn_mul(ctx.get(), wt, x);
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, y);
        zarn_backend_sched_reset(sched.get());
        EXPECT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
        return std::string(y->src[1]->name);
    };
    EXPECT_EQ(copy_name(), "GPU0#x#0");
    EXPECT_EQ(copy_name(), "GPU0#x#1");
    EXPECT_EQ(copy_name(), "GPU0#x#2");
    // synchronising an allocated scheduler leaves the turn-over alone
    zarn_backend_sched_synchronize(sched.get());
    EXPECT_EQ(copy_name(), "GPU0#x#3");
    // after a reset, a synchronisation starts again at slot 0
    zarn_backend_sched_reset(sched.get());
    zarn_backend_sched_synchronize(sched.get());
    EXPECT_EQ(copy_name(), "GPU0#x#0");
}

TEST(sched, split_with_thirty_inputs_is_cut_before_the_thirty_first) {
    two_devices devs;
    sched_ptr sched = devs.sched();
    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 4);
    w.place(devs.gpu.own_buft());

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * t = wt;
    zarn_tensor * first_x = nullptr;
    for (int i = 0; i <= ZARN_SCHED_MAX_SPLIT_INPUTS; i++) {
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 4);
        zarn_format_name(x, "x%d", i);
        zarn_set_input(x);
        first_x = first_x ? first_x : x;
        t = zarn_add(ctx.get(), t, x);
    }
    // reading the first input again needs no new copy: it does not count
    t = zarn_add(ctx.get(), t, first_x);
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, t);

    ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
    EXPECT_EQ(zarn_backend_sched_get_n_splits(sched.get()), 2);
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), t), devs.gpu_be.get());
    EXPECT_STREQ(t->src[1]->name, "GPU0#x0#0");
}

TEST(sched, node_moves_up_to_a_backend_of_the_same_buffer_type) {
    auto host_like = [](const char * name, enum zarn_backend_dev_type type) {
        return backend_double_config { .name = name, .type = type, .use_cpu_buft = true, .reads_host = true };
    };
    backend_double hi(host_like("HI", ZARN_BACKEND_DEVICE_TYPE_GPU));
    backend_double lo(host_like("LO", ZARN_BACKEND_DEVICE_TYPE_GPU));
    backend_double cpu(host_like("HOST", ZARN_BACKEND_DEVICE_TYPE_CPU));
    backend_ptr bhi(hi.init()), blo(lo.init()), bcpu(cpu.init());
    zarn_backend_t backends[3] = { bhi.get(), blo.get(), bcpu.get() };
    sched_ptr sched(zarn_backend_sched_new(backends, nullptr, 3, 64, false, false));

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 4);
    zarn_set_input(x);
    zarn_tensor * y = zarn_sqr(ctx.get(), x);
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, y);
    zarn_backend_sched_set_tensor_backend(sched.get(), y, blo.get());
    ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), y), bhi.get());
    EXPECT_EQ(zarn_backend_sched_get_n_splits(sched.get()), 1);
    // all three share one compute buffer, reported for the first
    EXPECT_GT(zarn_backend_sched_get_buffer_size(sched.get(), bhi.get()), 0u);
    EXPECT_EQ(zarn_backend_sched_get_buffer_size(sched.get(), bcpu.get()), 0u);
}

TEST(sched, registered_cpu_backend_runs_its_split_beside_another_device) {
    zarn_backend_dev_t cpu_dev = zarn_backend_dev_by_name("CPU");
    if (cpu_dev == nullptr) {
        GTEST_SKIP() << "this build registers no CPU backend";
    }
    backend_ptr cpu_be(zarn_backend_dev_init(cpu_dev, nullptr));
    ASSERT_NE(cpu_be, nullptr);
    // the other device only multiplies elementwise and cannot read host memory
    backend_double gpu({ .name = "GPU0", .supports_op = [](const zarn_tensor * op) { return op->op == ZARN_OP_MUL; } });
    backend_ptr gpu_be(gpu.init());
    zarn_backend_t backends[2] = { gpu_be.get(), cpu_be.get() };
    sched_ptr sched(zarn_backend_sched_new(backends, nullptr, 2, 64, false, false));

    weights host_w;
    zarn_tensor * m = zarn_new_tensor_2d(host_w.ctx.get(), ZARN_TYPE_F32, 4, 3);
    host_w.place(zarn_backend_dev_buffer_type(cpu_dev));
    weights dev_w;
    zarn_tensor * g = zarn_new_tensor_1d(dev_w.ctx.get(), ZARN_TYPE_F32, 3);
    dev_w.place(gpu.own_buft());
    const std::vector<float> mv = { 1, 2, 3, 4,  5, 6, 7, 8,  -1, 0, 1, 2 };
    const std::vector<float> gv = { 2, -1, 0.5f };
    zarn_backend_tensor_set(m, mv.data(), 0, sizeof(float) * mv.size());
    zarn_backend_tensor_set(g, gv.data(), 0, sizeof(float) * gv.size());

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 4);
    zarn_set_input(x);
    zarn_tensor * y = zarn_mul_mat(ctx.get(), m, x);
    zarn_tensor * z = zarn_mul(ctx.get(), y, g);
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, z);

    ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));
    EXPECT_EQ(zarn_backend_sched_get_n_splits(sched.get()), 2);
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), y), cpu_be.get());
    EXPECT_EQ(zarn_backend_sched_get_tensor_backend(sched.get(), z), gpu_be.get());

    const std::vector<float> xv = { 1, 0, -1, 2 };
    zarn_backend_tensor_set(x, xv.data(), 0, sizeof(float) * xv.size());
    ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
    std::vector<float> out(3);
    zarn_backend_tensor_get(z, out.data(), 0, sizeof(float) * out.size());
    for (int r = 0; r < 3; r++) {
        float dot = 0;
        for (int c = 0; c < 4; c++) dot += mv[r * 4 + c] * xv[c];
        EXPECT_FLOAT_EQ(out[r], dot * gv[r]) << r;
    }
}

TEST(sched, measuring_allocates_nothing) {
    two_devices devs(not_sqrt);
    sched_ptr sched = devs.sched();
    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 64);
    w.place(devs.gpu.own_buft());
    const int allocs = devs.gpu.n_buffers_allocated;

    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 64);
    zarn_set_input(x);
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, zarn_sqrt(ctx.get(), zarn_mul(ctx.get(), wt, x)));
    size_t sizes[2] = { 0, 0 };
    zarn_backend_sched_reserve_size(sched.get(), gf, sizes);
    // in place: the product overwrites the GPU copy of x; on the CPU, x is dead once copied, so the
    // product's copy and the root take its place
    EXPECT_EQ(sizes[0], 256u);
    EXPECT_EQ(sizes[1], 256u);
    EXPECT_EQ(devs.gpu.n_buffers_allocated, allocs);
    EXPECT_EQ(devs.cpu.n_buffers_allocated, 0);
}

TEST(sched, parallel_copies_are_ordered_by_events) {
    backend_double gpu({ .name = "GPU0", .supports_op = not_sqrt, .events = true });
    backend_double cpu({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    backend_ptr gpu_be(gpu.init()), cpu_be(cpu.init());
    zarn_backend_t backends[2] = { gpu_be.get(), cpu_be.get() };
    sched_ptr sched(zarn_backend_sched_new(backends, nullptr, 2, 64, /*parallel*/ true, false));
    EXPECT_EQ(gpu.n_events_alive, ZARN_SCHED_MAX_COPIES);

    weights w;
    zarn_tensor * wt = zarn_new_tensor_1d(w.ctx.get(), ZARN_TYPE_F32, 8);
    w.place(gpu.own_buft());
    const std::vector<float> wv = iota(8, 1.0f);
    zarn_backend_tensor_set(wt, wv.data(), 0, 32);

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ctx_ptr ctx = graph_ctx();
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
        zarn_set_input(x);
        zarn_tensor * z = zarn_sqrt(ctx.get(), zarn_mul(ctx.get(), wt, x));
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, z);
        zarn_backend_sched_reset(sched.get());
        ASSERT_TRUE(zarn_backend_sched_alloc_graph(sched.get(), gf));

        const std::vector<float> xv(8, (float) (round + 1));
        zarn_backend_tensor_set(x, xv.data(), 0, 32);
        ASSERT_EQ(zarn_backend_sched_graph_compute(sched.get(), gf), ZARN_STATUS_SUCCESS);
        std::vector<float> out(8);
        zarn_backend_tensor_get(z, out.data(), 0, 32);
        for (int i = 0; i < 8; i++) EXPECT_FLOAT_EQ(out[i], std::sqrt(wv[i] * xv[i]));
    }
    // the user input waits on the host for its slot; the GPU split records its slot after queueing
    EXPECT_EQ(gpu.n_event_syncs, 3);
    EXPECT_EQ(gpu.n_event_records, 3);
    sched.reset();
    EXPECT_EQ(gpu.n_events_alive, 0);
}
