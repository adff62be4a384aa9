// Buffer types, buffers, multi-buffers, tensor data entry points, host buffer types, backend, device
// and event wrappers.
#include "fixtures/backend-double.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ctx_deleter {
    void operator()(zarn_context * ctx) const { zarn_free(ctx); }
};
using ctx_ptr = std::unique_ptr<zarn_context, ctx_deleter>;

ctx_ptr no_alloc_ctx(int n_tensors = 16) {
    return ctx_ptr(zarn_init({ n_tensors * zarn_tensor_overhead(), nullptr, true }));
}

std::string assert_line(const char * cond) {
    return std::string("zarn/src/zarn:#: ZARN_ASSERT(") + cond + ") failed";
}

// A buffer type with only the three slots every type must fill.
int g_minimal_allocs = 0;

const char * minimal_name(zarn_backend_buffer_type_t) { return "MIN"; }
zarn_backend_buffer_t minimal_alloc(zarn_backend_buffer_type_t buft, size_t size) {
    g_minimal_allocs++;
    return zarn_backend_buffer_init(buft, {}, nullptr, size);
}
size_t minimal_alignment(zarn_backend_buffer_type_t) { return 8; }

zarn_backend_buffer_type g_minimal_buft = {
    { minimal_name, minimal_alloc, minimal_alignment, nullptr, nullptr, nullptr },
    nullptr,
    nullptr,
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Buffer types and buffers

TEST(backend_buffer, type_with_only_mandatory_slots_uses_defaults) {
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * t = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 10);

    EXPECT_STREQ(zarn_backend_buft_name(&g_minimal_buft), "MIN");
    EXPECT_EQ(zarn_backend_buft_get_alignment(&g_minimal_buft), 8u);
    EXPECT_EQ(zarn_backend_buft_get_max_size(&g_minimal_buft), SIZE_MAX);
    EXPECT_EQ(zarn_backend_buft_get_alloc_size(&g_minimal_buft, t), zarn_nbytes(t));
    EXPECT_FALSE(zarn_backend_buft_is_host(&g_minimal_buft));
    EXPECT_EQ(zarn_backend_buft_get_device(&g_minimal_buft), nullptr);
}

TEST(backend_buffer, empty_buffer_owns_nothing_and_never_calls_the_type) {
    backend_double dbl({});
    const int before = g_minimal_allocs;
    for (zarn_backend_buffer_type_t buft : { &g_minimal_buft, dbl.own_buft() }) {
        zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(buft, 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(zarn_backend_buffer_get_size(buf), 0u);
        EXPECT_EQ(zarn_backend_buffer_get_base(buf), nullptr);
        EXPECT_EQ(zarn_backend_buffer_get_usage(buf), ZARN_BACKEND_BUFFER_USAGE_ANY);
        EXPECT_EQ(zarn_backend_buffer_get_type(buf), buft);
        zarn_backend_buffer_clear(buf, 0xAB); // no clear slot: must not be called
        zarn_backend_buffer_free(buf);
    }
    EXPECT_EQ(g_minimal_allocs, before);
    EXPECT_EQ(dbl.n_buffers_allocated, 0);
    zarn_backend_buffer_free(nullptr);
}

TEST(backend_buffer, base_null_from_slot_aborts) {
    auto null_base = [](zarn_backend_buffer_t) -> void * { return nullptr; };
    zarn_backend_buffer_i iface{};
    iface.get_base = null_base;
    abort_result r = run_in_child([&] {
        zarn_backend_buffer_t buf = zarn_backend_buffer_init(&g_minimal_buft, iface, nullptr, 16);
        zarn_backend_buffer_get_base(buf);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("base != NULL && \"backend buffer base cannot be NULL\""));
}

TEST(backend_buffer, multi_buffer_sums_parts_and_propagates_usage) {
    backend_double dbl({ .name = "PARTS" });
    zarn_backend_buffer_t parts[2] = {
        zarn_backend_buft_alloc_buffer(dbl.own_buft(), 100),
        zarn_backend_buft_alloc_buffer(dbl.own_buft(), 60),
    };
    ASSERT_EQ(dbl.n_buffers_alive, 2);

    zarn_backend_buffer_t multi = zarn_backend_multi_buffer_alloc_buffer(parts, 2);
    EXPECT_TRUE(zarn_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(zarn_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(zarn_backend_buffer_get_size(multi), 160u);
    EXPECT_EQ(zarn_backend_buffer_get_type(multi), dbl.own_buft());
    EXPECT_STREQ(zarn_backend_buffer_name(multi), "PARTS");
    EXPECT_EQ(zarn_backend_buffer_get_base(multi), nullptr);

    zarn_backend_buffer_set_usage(multi, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(zarn_backend_buffer_get_usage(multi), ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(zarn_backend_buffer_get_usage(parts[0]), ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(zarn_backend_buffer_get_usage(parts[1]), ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);

    // the multi-buffer setter touches only the parts
    zarn_backend_multi_buffer_set_usage(multi, ZARN_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(zarn_backend_buffer_get_usage(multi), ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(zarn_backend_buffer_get_usage(parts[1]), ZARN_BACKEND_BUFFER_USAGE_COMPUTE);

    // clearing reaches every part
    zarn_backend_buffer_clear(multi, 0x5A);
    for (zarn_backend_buffer_t p : parts) {
        const uint8_t * bytes = (const uint8_t *) zarn_backend_buffer_get_base(p);
        for (size_t i = 0; i < zarn_backend_buffer_get_size(p); i++) {
            ASSERT_EQ(bytes[i], 0x5A);
        }
    }

    zarn_backend_buffer_free(multi);
    EXPECT_EQ(dbl.n_buffers_alive, 0);
}

TEST(backend_buffer, multi_buffer_setter_requires_a_multi_buffer) {
    backend_double dbl({});
    abort_result r = run_in_child([&] {
        zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(dbl.own_buft(), 16);
        zarn_backend_multi_buffer_set_usage(buf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("zarn_backend_buffer_is_multi_buffer(buffer)"));
}

// ---------------------------------------------------------------------------------------------
// Tensor data entry points

namespace {

struct placed {
    ctx_ptr               ctx;
    zarn_backend_buffer_t buf = nullptr;
    zarn_tensor *         t   = nullptr; // 16 f32 in buf
    zarn_tensor *         v   = nullptr; // view of t's second half
    ~placed() { zarn_backend_buffer_free(buf); }
};

std::unique_ptr<placed> place_16_floats(zarn_backend_buffer_type_t buft) {
    auto p = std::make_unique<placed>();
    p->ctx = no_alloc_ctx();
    p->t = zarn_new_tensor_1d(p->ctx.get(), ZARN_TYPE_F32, 16);
    zarn_set_name(p->t, "t");
    p->v = zarn_view_1d(p->ctx.get(), p->t, 8, 8 * sizeof(float));
    p->buf = zarn_backend_alloc_ctx_tensors_from_buft(p->ctx.get(), buft);
    return p;
}

} // namespace

TEST(backend_tensor_data, write_read_and_view_use_the_source_buffer) {
    backend_double dbl({});
    auto p = place_16_floats(dbl.own_buft());
    ASSERT_NE(p->buf, nullptr);
    EXPECT_EQ(p->v->buffer, p->buf);

    std::vector<float> in(16), out(16);
    for (int i = 0; i < 16; i++) in[i] = (float) i;
    zarn_backend_tensor_set(p->t, in.data(), 0, 64);
    zarn_backend_tensor_get(p->v, out.data(), 0, 32);
    for (int i = 0; i < 8; i++) EXPECT_EQ(out[i], (float) (8 + i));

    // a write that ends exactly at the end is fine
    zarn_backend_tensor_set(p->t, in.data(), 60, 4);

    zarn_backend_tensor_memset(p->t, 0, 0, 64);
    zarn_backend_tensor_get(p->t, out.data(), 0, 64);
    for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 0.0f);
}

TEST(backend_tensor_data, refused_accesses_abort_with_their_note) {
    backend_double dbl({});
    struct access_case {
        int          kind; // 0 set, 1 get, 2 memset, 3 set_2d, 4 get_2d, 5 set without buffer, 6 set on unallocated
        size_t       offset, size, n_copies, stride;
        const char * cond;
        const char * why;
    };
    const access_case cases[] = {
        { 0, 61, 4, 0, 0, "offset + size <= zarn_nbytes(tensor) && \"tensor write out of bounds\"", "one byte past the end" },
        { 1, 0, 65, 0, 0, "offset + size <= zarn_nbytes(tensor) && \"tensor read out of bounds\"", "read one byte too many" },
        { 2, 64, 1, 0, 0, "offset + size <= zarn_nbytes(tensor) && \"tensor write out of bounds\"", "memset after the end" },
        { 3, 0, 4, 2, 61, "offset + size <= zarn_nbytes(tensor) && \"tensor write out of bounds\"", "second piece of a 2-D write" },
        { 4, 0, 4, 3, 31, "offset + size <= zarn_nbytes(tensor) && \"tensor read out of bounds\"", "third piece of a 2-D read" },
        { 5, 0, 4, 0, 0, "buf != NULL && \"tensor buffer not set\"", "tensor without buffer" },
        { 6, 0, 4, 0, 0, "tensor->data != NULL && \"tensor not allocated\"", "buffer but no address" },
    };
    for (const access_case & c : cases) {
        SCOPED_TRACE(c.why);
        abort_result r = run_in_child([&] {
            auto p = place_16_floats(dbl.own_buft());
            std::vector<uint8_t> bytes(256);
            zarn_tensor * loose = zarn_new_tensor_1d(p->ctx.get(), ZARN_TYPE_F32, 16);
            switch (c.kind) {
                case 0: zarn_backend_tensor_set(p->t, bytes.data(), c.offset, c.size); break;
                case 1: zarn_backend_tensor_get(p->t, bytes.data(), c.offset, c.size); break;
                case 2: zarn_backend_tensor_memset(p->t, 0, c.offset, c.size); break;
                case 3: zarn_backend_tensor_set_2d(p->t, bytes.data(), c.offset, c.size, c.n_copies, c.stride, 4); break;
                case 4: zarn_backend_tensor_get_2d(p->t, bytes.data(), c.offset, c.size, c.n_copies, c.stride, 4); break;
                case 5: zarn_backend_tensor_set(loose, bytes.data(), c.offset, c.size); break;
                case 6: loose->buffer = p->buf; zarn_backend_tensor_set(loose, bytes.data(), c.offset, c.size); break;
            }
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), assert_line(c.cond));
    }
}

TEST(backend_tensor_data, zero_sizes_return_before_the_checks) {
    backend_double dbl({});
    abort_result r = run_in_child([&] {
        auto p = place_16_floats(dbl.own_buft());
        zarn_tensor * loose = zarn_new_tensor_1d(p->ctx.get(), ZARN_TYPE_F32, 16);
        zarn_backend_tensor_memset(loose, 0, 0, 0); // no buffer at all
        loose->buffer = p->buf;                     // a buffer but no address
        zarn_backend_tensor_set(loose, nullptr, 0, 0);
        zarn_backend_tensor_get(loose, nullptr, 0, 0);
        zarn_backend_tensor_set_2d(loose, nullptr, 0, 4, 0, 4, 4);
    });
    EXPECT_TRUE(r.exited) << r.message;
}

namespace {

// a buffer with 2-D slots that records how it was called
struct rec_buffer {
    std::vector<uint8_t> mem = std::vector<uint8_t>(256);
    int n_single = 0;
    int n_2d     = 0;
};

zarn_backend_buffer_i rec_iface() {
    zarn_backend_buffer_i i{};
    i.get_base = [](zarn_backend_buffer_t b) -> void * { return ((rec_buffer *) b->context)->mem.data(); };
    i.set_tensor = [](zarn_backend_buffer_t b, zarn_tensor * t, const void * d, size_t off, size_t size) {
        ((rec_buffer *) b->context)->n_single++;
        memcpy((char *) t->data + off, d, size);
    };
    i.get_tensor = [](zarn_backend_buffer_t, const zarn_tensor * t, void * d, size_t off, size_t size) {
        memcpy(d, (const char *) t->data + off, size);
    };
    i.set_tensor_2d = [](zarn_backend_buffer_t b, zarn_tensor * t, const void * d, size_t off, size_t size,
                         size_t n, size_t st, size_t sd) {
        ((rec_buffer *) b->context)->n_2d++;
        for (size_t k = 0; k < n; k++) memcpy((char *) t->data + off + k*st, (const char *) d + k*sd, size);
    };
    return i;
}

} // namespace

TEST(backend_tensor_data, two_d_write_with_one_copy_takes_the_single_path) {
    rec_buffer rec;
    zarn_backend_buffer_t buf = zarn_backend_buffer_init(&g_minimal_buft, rec_iface(), &rec, rec.mem.size());
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * t = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    ASSERT_EQ(zarn_backend_tensor_alloc(buf, t, zarn_backend_buffer_get_base(buf)), ZARN_STATUS_SUCCESS);

    const float src[4] = { 1, 2, 3, 4 };
    zarn_backend_tensor_set_2d(t, src, 0, 4, 1, 16, 4);
    EXPECT_EQ(rec.n_single, 1);
    EXPECT_EQ(rec.n_2d, 0);

    // pieces at tensor offsets 0, 16, 32 from source offsets 0, 4, 8
    zarn_backend_tensor_set_2d(t, src, 0, 4, 3, 16, 4);
    EXPECT_EQ(rec.n_2d, 1);
    float out[16];
    zarn_backend_tensor_get(t, out, 0, sizeof(out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[4], 2.0f);
    EXPECT_EQ(out[8], 3.0f);
    zarn_backend_buffer_free(buf);
}

TEST(backend_tensor_data, copy_between_non_host_buffers_goes_through_the_host) {
    backend_double a({ .name = "DEV_A" });
    backend_double b({ .name = "DEV_B" });
    auto pa = place_16_floats(a.own_buft());
    auto pb = place_16_floats(b.own_buft());
    std::vector<float> in(16), out(16);
    for (int i = 0; i < 16; i++) in[i] = 0.5f * (float) i;
    zarn_backend_tensor_set(pa->t, in.data(), 0, 64);

    b.writes.clear();
    zarn_backend_tensor_copy(pa->t, pb->t);
    zarn_backend_tensor_get(pb->t, out.data(), 0, 64);
    EXPECT_EQ(out, in);
    ASSERT_EQ(b.writes.size(), 1u); // one staged write of the whole tensor
    EXPECT_EQ(b.writes[0].size, 64u);

    // into host memory: read straight into the destination
    auto ph = place_16_floats(zarn_backend_cpu_buffer_type());
    zarn_backend_tensor_copy(pa->t, ph->t);
    EXPECT_EQ(memcmp(ph->t->data, in.data(), 64), 0);
}

TEST(backend_tensor_data, buffer_copy_tensor_refuses_different_layouts) {
    auto src = place_16_floats(zarn_backend_cpu_buffer_type());
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * big   = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    zarn_tensor * small = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 4);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), zarn_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    std::vector<float> ones(16, 1.0f);
    zarn_backend_tensor_set(src->t, ones.data(), 0, 64);

    {
        log_capture cap;
        // copying 64 bytes into a 16-byte tensor would run past it into its neighbour
        EXPECT_FALSE(zarn_backend_buffer_copy_tensor(src->t, small));
        EXPECT_NE(cap.text.find("zarn_backend_buffer_copy_tensor: cannot copy tensor 't'"), std::string::npos) << cap.text;
    }
    EXPECT_TRUE(zarn_backend_buffer_copy_tensor(src->t, big));
    EXPECT_EQ(memcmp(big->data, ones.data(), 64), 0);

    abort_result r = run_in_child([&] { zarn_backend_tensor_copy(src->t, small); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("zarn_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\""));
    zarn_backend_buffer_free(buf);
}

// ---------------------------------------------------------------------------------------------
// Host-memory buffer types

TEST(backend_host_buffer, both_types_give_page_aligned_host_memory) {
    zarn_backend_buffer_type_t cpu = zarn_backend_cpu_buffer_type();
    EXPECT_STREQ(zarn_backend_buft_name(cpu), "CPU");
    EXPECT_TRUE(zarn_backend_buft_is_host(cpu));
    EXPECT_EQ(zarn_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(zarn_backend_buft_get_max_size(cpu), SIZE_MAX);
    EXPECT_EQ(zarn_backend_buft_get_device(cpu), nullptr);

    zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(cpu, 1000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(zarn_backend_buffer_get_size(buf), 1000u);
    EXPECT_EQ((uintptr_t) zarn_backend_buffer_get_base(buf) % 4096, 0u);
    EXPECT_EQ(zarn_backend_buffer_get_base(buf), buf->context);
    zarn_backend_buffer_clear(buf, 7);
    EXPECT_EQ(((uint8_t *) zarn_backend_buffer_get_base(buf))[999], 7);
    zarn_backend_buffer_free(buf);
}

TEST(backend_host_buffer, wrapped_memory_stays_with_its_owner) {
    alignas(64) static uint8_t mem[256];
    memset(mem, 3, sizeof(mem));
    zarn_backend_buffer_t buf = zarn_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    EXPECT_STREQ(zarn_backend_buffer_name(buf), "CPU_Mapped");
    EXPECT_TRUE(zarn_backend_buffer_is_host(buf));
    EXPECT_EQ(zarn_backend_buft_get_device(zarn_backend_buffer_get_type(buf)), nullptr);
    EXPECT_EQ(zarn_backend_buffer_get_base(buf), (void *) mem);
    zarn_backend_buffer_free(buf);
    EXPECT_EQ(mem[255], 3); // still readable: the buffer never owned it

    abort_result r = run_in_child([] { zarn_backend_cpu_buffer_from_ptr(mem + 16, 64); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message),
              assert_line("(uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\""));
}

TEST(backend_host_buffer, failed_allocation_returns_null_after_one_line) {
    log_capture cap;
    zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(zarn_backend_cpu_buffer_type(), SIZE_MAX / 2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_NE(cap.text.find("zarn_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size " +
                            std::to_string(SIZE_MAX / 2) + "\n"), std::string::npos) << cap.text;
}

// ---------------------------------------------------------------------------------------------
// Backends, devices and events

TEST(backend_stream, null_handles_and_empty_slots_have_their_defaults) {
    EXPECT_STREQ(zarn_backend_name(nullptr), "NULL");
    EXPECT_EQ(zarn_backend_guid(nullptr), nullptr);
    zarn_backend_free(nullptr);
    zarn_backend_event_free(nullptr);
    EXPECT_EQ(zarn_backend_event_new(nullptr), nullptr);

    backend_double dbl({ .name = "STREAM" });
    EXPECT_EQ(zarn_backend_event_new(dbl.dev()), nullptr); // no event slots
    EXPECT_EQ(zarn_backend_dev_host_buffer_type(dbl.dev()), nullptr);

    zarn_backend_t be = dbl.init();
    EXPECT_STREQ(zarn_backend_name(be), "STREAM");
    EXPECT_EQ(zarn_backend_get_device(be), dbl.dev());
    EXPECT_EQ(zarn_backend_get_default_buffer_type(be), dbl.own_buft());
    EXPECT_EQ(zarn_backend_get_alignment(be), 32u);
    EXPECT_EQ(zarn_backend_get_max_size(be), SIZE_MAX);
    EXPECT_EQ(zarn_backend_dev_backend_reg(dbl.dev()), dbl.reg());

    zarn_backend_buffer_t empty = zarn_backend_alloc_buffer(be, 0);
    EXPECT_EQ(zarn_backend_buffer_get_size(empty), 0u);
    zarn_backend_buffer_free(empty);

    struct abort_case { int kind; const char * cond; };
    const abort_case cases[] = {
        { 0, "backend->iface.graph_plan_create != NULL" },
        { 1, "backend->iface.graph_plan_free != NULL" },
        { 2, "backend->iface.graph_plan_compute != NULL" },
        { 3, "backend" },
    };
    for (const abort_case & c : cases) {
        SCOPED_TRACE(c.cond);
        abort_result r = run_in_child([&] {
            switch (c.kind) {
                case 0: zarn_backend_graph_plan_create(be, nullptr); break;
                case 1: zarn_backend_graph_plan_free(be, nullptr); break;
                case 2: zarn_backend_graph_plan_compute(be, nullptr); break;
                case 3: zarn_backend_synchronize(nullptr); break;
            }
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), assert_line(c.cond));
    }
    zarn_backend_free(be);
}

TEST(backend_stream, offload_is_false_without_the_slot) {
    backend_double dbl({});
    zarn_backend_device dev = *dbl.dev();
    dev.iface.offload_op = nullptr;
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * t = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 4);
    EXPECT_FALSE(zarn_backend_dev_offload_op(&dev, t));

    backend_double offloading({ .offload_op = [](const zarn_tensor *) { return true; } });
    EXPECT_TRUE(zarn_backend_dev_offload_op(offloading.dev(), t));
}

TEST(backend_stream, props_record_is_zeroed_before_the_device_fills_it) {
    backend_double dbl({ .name = "PROPS" });
    zarn_backend_dev_props props;
    memset(&props, 0xCD, sizeof(props));
    zarn_backend_dev_get_props(dbl.dev(), &props);
    EXPECT_STREQ(props.name, "PROPS");
    EXPECT_EQ(props.id, nullptr);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_FALSE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
}

TEST(backend_stream, async_write_without_the_slot_synchronizes_then_writes) {
    backend_double dbl({});
    zarn_backend_t be = dbl.init();
    auto p = place_16_floats(dbl.own_buft());
    const float x[2] = { 4.0f, 5.0f };
    const int syncs = dbl.n_synchronizes;
    zarn_backend_tensor_set_async(be, p->t, x, 8, sizeof(x));
    EXPECT_EQ(dbl.n_synchronizes, syncs + 1);
    float y[2];
    zarn_backend_tensor_get_async(be, p->t, y, 8, sizeof(y));
    EXPECT_EQ(y[0], 4.0f);
    EXPECT_EQ(y[1], 5.0f);

    // pieces of a queued 2-D write are single queued writes
    dbl.writes.clear();
    zarn_backend_tensor_set_2d_async(be, p->t, x, 0, 4, 2, 32, 4);
    ASSERT_EQ(dbl.writes.size(), 2u);
    EXPECT_EQ(dbl.writes[1].offset, 32u);

    abort_result r = run_in_child([&] { zarn_backend_tensor_set_async(be, p->t, x, 60, 8); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("offset + size <= zarn_nbytes(tensor) && \"tensor write out of bounds\""));
    zarn_backend_free(be);
}
