// Tensor placement, the linear allocator, context placement and the planning allocator.
#include "fixtures/backend-double.h"
#include "fixtures/zarn-abort.h"
#include "zarn-alloc-impl.h"
#include "zarn-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks where tensors end up in memory by comparing addresses, sizes, return values and log text
// with figures worked out by hand. Contexts here hold only tensor metadata, so data pointers stay
// null until a placement call or a graph allocator sets them. A backend_double supplies a buffer
// type with a chosen alignment, maximum size or failing allocation and counts its buffers, and
// calls expected to abort run in a child process so that the suite goes on. Graph tests follow a
// fixed order: build the graph, reserve or allocate, then write inputs and compute, because there
// is nothing to write to before the allocation.
struct ctx_deleter {
    void operator()(zarn_context * ctx) const { zarn_free(ctx); }
};
using ctx_ptr = std::unique_ptr<zarn_context, ctx_deleter>;

// The size pays for n_tensors tensor headers and nothing else, so a test that makes more tensors,
// or a graph, needs a larger context. The last argument turns data allocation off, which leaves
// placement to the code under test.
ctx_ptr no_alloc_ctx(int n_tensors = 32) {
    return ctx_ptr(zarn_init({ n_tensors * zarn_tensor_overhead(), nullptr, true }));
}

// Has to match what strip_line leaves of an abort message, including the # between the colons. The
// condition is compared as text, so it must be spelled exactly as in the library's assert.
std::string assert_line(const std::string & cond) {
    return "zarn/src/zarn:#: ZARN_ASSERT(" + cond + ") failed";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Context placement

TEST(alloc_ctx_tensors, ranges_are_cut_between_tensors_at_the_maximum_size) {
    backend_double dbl({ .name = "SMALL", .alignment = 2, .max_size = 100 });
    ctx_ptr ctx = no_alloc_ctx();
    // With a maximum of 100, 60 + 30 = 90 fits one buffer, and adding 40 would make 130, so a
    // second buffer starts there. 40 + 120 is again too much, and 120 exceeds the maximum even
    // alone, yet still gets a buffer. The total is 90 + 40 + 120 = 250.
    const int64_t sizes[] = { 60, 30, 40, 120 };
    std::vector<zarn_tensor *> ts;
    for (int64_t n : sizes) {
        ts.push_back(zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, n));
    }

    EXPECT_EQ(zarn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), dbl.own_buft()), 250u);
    EXPECT_EQ(dbl.n_buffers_allocated, 0); // measuring allocates nothing
    EXPECT_EQ(ts[0]->data, nullptr);

    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), dbl.own_buft());
    ASSERT_NE(buf, nullptr);
    // Several parts come back behind one wrapping buffer whose size is their sum. The tensors
    // point at the parts, not at the wrapper, which is why the checks below compare ts[i]->buffer
    // with each other and not with buf.
    EXPECT_TRUE(zarn_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(zarn_backend_buffer_get_size(buf), 250u);
    EXPECT_EQ(dbl.n_buffers_allocated, 3);
    // 60 and 30 share the first part, 40 and 120 get one each
    EXPECT_EQ(ts[1]->buffer, ts[0]->buffer);
    EXPECT_EQ((char *) ts[1]->data - (char *) ts[0]->data, 60);
    EXPECT_NE(ts[2]->buffer, ts[1]->buffer);
    EXPECT_NE(ts[3]->buffer, ts[2]->buffer);
    EXPECT_EQ(zarn_backend_buffer_get_size(ts[2]->buffer), 40u);
    EXPECT_EQ(zarn_backend_buffer_get_size(ts[3]->buffer), 120u);
    zarn_backend_buffer_free(buf);
    // Freeing the wrapper must release its three parts as well; the caller holds no other handle
    // to them.
    EXPECT_EQ(dbl.n_buffers_alive, 0);
}

// With an alignment of 32, the 33 bytes of a take 64 and the single byte of b takes 32. So b
// starts at 64 and the buffer needs 64 + 32 = 96 bytes.
TEST(alloc_ctx_tensors, shares_are_padded_to_the_alignment) {
    backend_double dbl({ .alignment = 32 });
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * a = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, 33);
    zarn_tensor * b = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, 1);
    EXPECT_EQ(zarn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), dbl.own_buft()), 96u);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), dbl.own_buft());
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ((char *) b->data - (char *) a->data, 64);
    EXPECT_EQ(zarn_backend_buffer_get_size(buf), 96u); // the last tensor is padded too
    zarn_backend_buffer_free(buf);
}

TEST(alloc_ctx_tensors, views_follow_their_source_and_placed_tensors_are_left_alone) {
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * src  = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    // Four floats starting at element 8 of src, which is byte 32. The view needs no memory of its
    // own, only the source's buffer and that offset, so its address depends on src having been
    // placed.
    zarn_tensor * view = zarn_view_1d(ctx.get(), src, 4, 8 * sizeof(float));
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), zarn_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(zarn_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(view->buffer, buf);
    EXPECT_EQ((char *) view->data, (char *) src->data + 32);

    // everything has memory now: nothing to place, nothing measured
    EXPECT_EQ(zarn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), zarn_backend_cpu_buffer_type()), 0u);
    // A null result means here that there was nothing to place, not that an allocation failed. A
    // caller can tell the two apart by the measured size, which is 0 in this case.
    EXPECT_EQ(zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), zarn_backend_cpu_buffer_type()), nullptr);
    zarn_backend_buffer_free(buf);
}

// Sixteen floats are 64 bytes, exactly the maximum, so the two tensors cannot share a buffer. The
// logged size is therefore that of one part, 64, and not the 128 bytes of the whole placement.
TEST(alloc_ctx_tensors, failed_allocation_frees_every_buffer_of_the_placement) {
    backend_double dbl({ .name = "FLAKY", .alignment = 4, .max_size = 64 });
    ctx_ptr ctx = no_alloc_ctx();
    zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    dbl.fail_alloc = true;
    log_capture cap;
    EXPECT_EQ(zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), dbl.own_buft()), nullptr);
    EXPECT_EQ(cap.text, "alloc_tensor_range: failed to allocate FLAKY buffer of size 64\n");
    EXPECT_EQ(dbl.n_buffers_alive, 0);
}

// ---------------------------------------------------------------------------------------------
// Tensor placement and the linear allocator

TEST(alloc_tensor, address_must_lie_inside_the_buffer) {
    backend_double dbl({});
    struct addr_case { long delta; bool ok; const char * why; };
    // The tensor is 64 bytes and the buffer 100, so the last valid start is 100 - 64 = 36. At 37
    // the tensor would end at 101, and at -1 it would start below the base.
    const addr_case cases[] = {
        { 0,  true,  "at the base"                     },
        { 36, true,  "ending exactly at base + size"   },
        { -1, false, "one byte below the base"         },
        { 37, false, "ending one byte past the buffer" },
    };
    for (const addr_case & c : cases) {
        SCOPED_TRACE(c.why);
        // A failed gtest check inside the child would not reach the parent, so the child reports
        // through its exit code: 3 for a bad status, 4 for a tensor that did not receive the given
        // buffer and address. The buffer is left to the end of the child process.
        abort_result r = run_in_child([&] {
            zarn_backend_buffer_t buf = zarn_backend_buft_alloc_buffer(dbl.own_buft(), 100);
            ctx_ptr ctx = no_alloc_ctx();
            zarn_tensor * t = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
            char * base = (char *) zarn_backend_buffer_get_base(buf);
            if (zarn_backend_tensor_alloc(buf, t, base + c.delta) != ZARN_STATUS_SUCCESS) _exit(3);
            if (t->buffer != buf || t->data != base + c.delta) _exit(4);
        });
        EXPECT_EQ(r.exited, c.ok) << r.message;
        if (!c.ok) {
            EXPECT_TRUE(r.aborted);
            // Each bound has its own assert, and the fragment shows which one fired. Checking only
            // for an abort would let a low address pass the test by tripping the upper bound.
            EXPECT_NE(r.message.find(c.delta < 0 ? "addr >= zarn_backend_buffer_get_base(buffer)"
                                                 : "zarn_backend_buffer_is_meta(buffer) || (char *) addr"), std::string::npos)
                << r.message;
        }
    }
}

TEST(alloc_tallocr, aligns_the_first_tensor_and_stops_when_full) {
    // The allocator's starting offset depends on the address of the memory. Aligning the array to
    // 64 makes its base a multiple of 32 too, so the offset starts at 0 and the figures below hold
    // in each run.
    alignas(64) static uint8_t mem[256];
    // an aligned base: the first tensor starts at the base
    zarn_backend_buffer_t buf = zarn_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    zarn_tallocr talloc = zarn_tallocr_new(buf);
    EXPECT_EQ(talloc.offset, 0u);
    EXPECT_EQ(talloc.alignment, 32u);

    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * a = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, 40);
    zarn_tensor * b = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, 8);
    ASSERT_EQ(zarn_tallocr_alloc(&talloc, a), ZARN_STATUS_SUCCESS);
    ASSERT_EQ(zarn_tallocr_alloc(&talloc, b), ZARN_STATUS_SUCCESS);
    // The 40 bytes of a round up to 64, which is where b starts. The 8 bytes of b round up to 32,
    // so the offset moves on to 64 + 32 = 96.
    EXPECT_EQ((char *) b->data - (char *) a->data, 64);
    EXPECT_EQ(talloc.offset, 96u);

    abort_result r = run_in_child([&] {
        // 200 bytes round up to 224, while 256 - 96 = 160 remain. The message reports the padded
        // size, not the size asked for, and names the tensor, hence the zarn_set_name call.
        zarn_tensor * big = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_I8, 200);
        zarn_set_name(big, "big");
        zarn_tallocr_alloc(&talloc, big);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: not enough space in the buffer");
    EXPECT_NE(r.err.find("zarn_tallocr_alloc: not enough space in the buffer to allocate big (needed 224, available 160)"),
              std::string::npos) << r.err;
    zarn_backend_buffer_free(buf);
}

TEST(alloc_view_init, view_gets_source_buffer_and_offset) {
    ctx_ptr ctx = no_alloc_ctx();
    zarn_tensor * src = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 16);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.get(), zarn_backend_cpu_buffer_type());
    // The view is made after the context was placed, so that placement did not give it a buffer
    // and zarn_backend_view_init has to. The offset of 12 bytes is the third float past the start
    // of src.
    zarn_tensor * view = zarn_view_1d(ctx.get(), src, 2, 12);
    ASSERT_EQ(zarn_backend_view_init(view), ZARN_STATUS_SUCCESS);
    EXPECT_EQ(view->buffer, buf);
    EXPECT_EQ((char *) view->data, (char *) src->data + 12);

    // A view may be initialised once only: the first call set its buffer, and the assert demands
    // that none is set yet.
    abort_result r = run_in_child([&] { zarn_backend_view_init(view); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("tensor->buffer == NULL"));
    zarn_backend_buffer_free(buf);
}

// ---------------------------------------------------------------------------------------------
// The planning allocator

namespace {

struct dyn_deleter {
    void operator()(zarn_dyn_tallocr * a) const { zarn_dyn_tallocr_free(a); }
};
using dyn_ptr = std::unique_ptr<zarn_dyn_tallocr, dyn_deleter>;

// The address starts out with values no allocation returns, so a call that leaves it unset shows
// up in the later offset checks. EXPECT is used because gtest's ASSERT macros return without a
// value and cannot stand in a function that returns one.
zarn_buffer_address take(zarn_dyn_tallocr * a, size_t size) {
    zarn_buffer_address addr = { -1, SIZE_MAX };
    EXPECT_TRUE(zarn_dyn_tallocr_alloc(a, size, nullptr, &addr));
    return addr;
}

} // namespace

TEST(alloc_dyn, freed_blocks_coalesce_into_one) {
    dyn_ptr a(zarn_dyn_tallocr_new(32, 4096));
    zarn_buffer_address b0 = take(a.get(), 64);
    zarn_buffer_address b1 = take(a.get(), 64);
    zarn_buffer_address b2 = take(a.get(), 64);
    EXPECT_EQ(b0.offset, 0u);
    EXPECT_EQ(b1.offset, 64u);
    EXPECT_EQ(b2.offset, 128u);
    zarn_tallocr_chunk * chunk = a->chunks[0];
    ASSERT_EQ(chunk->n_free_blocks, 1);
    // The three blocks cover 0 to 192, and one free block holds the rest of the chunk.
    EXPECT_EQ(chunk->free_blocks[0].offset, 192u);

    ASSERT_TRUE(zarn_dyn_tallocr_free_bytes(a.get(), b0, 64));
    // The end of b2 at 192 touches the free tail, so the two merge, while b0 stays apart because
    // b1 still lies between them. The count is thus 2 and not 3.
    ASSERT_TRUE(zarn_dyn_tallocr_free_bytes(a.get(), b2, 64));
    EXPECT_EQ(chunk->n_free_blocks, 2); // [0, 64) and [128, end)
    // b1 touches free memory on both sides, so this one call has to join three ranges into one.
    // Merging with only one neighbour would leave two blocks.
    ASSERT_TRUE(zarn_dyn_tallocr_free_bytes(a.get(), b1, 64));
    ASSERT_EQ(chunk->n_free_blocks, 1);
    EXPECT_EQ(chunk->free_blocks[0].offset, 0u);
    EXPECT_EQ(chunk->free_blocks[0].size, 4096u);
    // The high-water mark does not fall when blocks are freed: 3 * 64 = 192 bytes were in use at
    // once, and that is the size a real buffer would need.
    EXPECT_EQ(chunk->max_size, 192u);
}

TEST(alloc_dyn, requests_are_rounded_and_the_best_fit_is_taken) {
    dyn_ptr a(zarn_dyn_tallocr_new(32, 4096));
    // After padding to 32 the layout is x at 0, y at 64, big at 96, sep at 224, small at 256 and
    // one more block at 288.
    zarn_buffer_address x = take(a.get(), 33); // 64 bytes
    zarn_buffer_address y = take(a.get(), 1);
    EXPECT_EQ(y.offset, 64u);
    zarn_buffer_address big   = take(a.get(), 128);
    // Stays allocated to keep the holes left by big and small from merging into one.
    zarn_buffer_address sep   = take(a.get(), 32);
    zarn_buffer_address small = take(a.get(), 32);
    // Stays allocated between small and the free tail. Without it the hole left by small would
    // join the tail, and there would be no 32-byte hole to prefer.
    take(a.get(), 32);
    ASSERT_TRUE(zarn_dyn_tallocr_free_bytes(a.get(), big, 128));
    ASSERT_TRUE(zarn_dyn_tallocr_free_bytes(a.get(), small, 32));
    ZARN_UNUSED(x);
    ZARN_UNUSED(sep);
    // a 32-byte request fits both holes; the smaller one is taken
    EXPECT_EQ(take(a.get(), 32).offset, small.offset);
    // Only the 128-byte hole left by big is large enough among the holes. The free tail would fit
    // too, so this also shows that a hole is used before the chunk grows.
    EXPECT_EQ(take(a.get(), 96).offset, big.offset);
}

TEST(alloc_dyn, chunks_open_past_the_maximum_size_and_the_last_never_fills) {
    dyn_ptr a(zarn_dyn_tallocr_new(1, 1000));
    zarn_buffer_address p = take(a.get(), 600);
    // The first chunk has 1000 - 600 = 400 bytes left, too few for this request, so a second chunk
    // opens.
    zarn_buffer_address q = take(a.get(), 600);
    EXPECT_EQ(a->n_chunks, 2);
    EXPECT_EQ(p.chunk, 0);
    EXPECT_EQ(q.chunk, 1);
    EXPECT_EQ(a->chunks[1]->max_size, 600u);

    // a request larger than the maximum gets a chunk of its own size
    zarn_buffer_address r = take(a.get(), 5000);
    EXPECT_EQ(r.chunk, 2);
    // Chunks 0 and 1 have 400 bytes left each and chunk 2 was sized for its one request, so each
    // 1000-byte request opens another chunk until the limit is reached.
    for (int i = 3; i < ZARN_DYN_MAX_CHUNKS; i++) {
        take(a.get(), 1000);
    }
    EXPECT_EQ(a->n_chunks, ZARN_DYN_MAX_CHUNKS);
    // the sixteenth chunk takes everything that follows
    zarn_buffer_address s = take(a.get(), 100000);
    EXPECT_EQ(s.chunk, ZARN_DYN_MAX_CHUNKS - 1);
    EXPECT_EQ(a->n_chunks, ZARN_DYN_MAX_CHUNKS);
}

TEST(alloc_dyn, running_out_of_free_blocks_is_a_returned_failure) {
    // With no effective maximum size everything lands in one chunk, so the limit that gives way is
    // the number of free blocks and not the number of chunks.
    dyn_ptr a(zarn_dyn_tallocr_new(1, SIZE_MAX));
    std::vector<zarn_buffer_address> addrs;
    // Freeing the even entries makes ZARN_DYN_MAX_FREE_BLOCKS + 1 holes, more than the list holds
    // even without the free tail. The last entry has an odd index and stays allocated, so the
    // final hole cannot merge with the tail.
    for (int i = 0; i < 2 * ZARN_DYN_MAX_FREE_BLOCKS + 2; i++) {
        addrs.push_back(take(a.get(), 1));
    }
    // every other byte freed: each becomes a block of its own
    log_capture cap;
    bool ok = true;
    // Stops at the first failure, which is an ordinary false return with a log line and not an
    // abort.
    for (size_t i = 0; i < addrs.size() && ok; i += 2) {
        ok = zarn_dyn_tallocr_free_bytes(a.get(), addrs[i], 1);
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(cap.text.find("zarn_dyn_tallocr_free_bytes: out of free blocks"), std::string::npos) << cap.text;
}

// ---------------------------------------------------------------------------------------------
// The graph allocator

namespace {

struct galloc_deleter {
    void operator()(zarn_gallocr * g) const { zarn_gallocr_free(g); }
};
using galloc_ptr = std::unique_ptr<zarn_gallocr, galloc_deleter>;

ctx_ptr graph_ctx() {
    return ctx_ptr(zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true }));
}

// Builds x, 2x, (2x)^2 and its square root: one leaf and three nodes, each read only by the next.
// Expanding from c pulls in a and b through their sources. The caller's array must have room for
// four pointers, and with the default n each tensor is 16 * 4 = 64 bytes.
zarn_cgraph * chain_graph(zarn_context * ctx, zarn_tensor ** out, int64_t n = 16) {
    zarn_tensor * x = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, n);
    zarn_set_name(x, "x");
    zarn_tensor * a = zarn_scale(ctx, x, 2.0f);
    zarn_tensor * b = zarn_sqr(ctx, a);
    zarn_tensor * c = zarn_sqrt(ctx, b);
    zarn_cgraph * gf = zarn_new_graph(ctx);
    zarn_build_forward_expand(gf, c);
    out[0] = x; out[1] = a; out[2] = b; out[3] = c;
    return gf;
}

} // namespace

TEST(alloc_graph, elementwise_chain_runs_in_one_block) {
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * t[4];
    zarn_cgraph * gf = chain_graph(ctx.get(), t);
    galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(zarn_gallocr_reserve(galloc.get(), gf));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
    // Each tensor has a single reader, so each node can write over its source. Four tensors of 64
    // bytes then need only 64 bytes in all.
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(t[i]->data, t[0]->data) << t[i]->name;
    }
    EXPECT_EQ(zarn_gallocr_get_buffer_size(galloc.get(), 0), 64u);
    EXPECT_EQ(zarn_backend_buffer_get_usage(t[0]->buffer), ZARN_BACKEND_BUFFER_USAGE_COMPUTE);
}

// A GLU of two sources works element by element at each element's own index: it takes over the memory
// of a source read by it alone (the first that is), and gives its values in place; the one-source form,
// half as wide as its source, gets memory of its own.
TEST(alloc_graph, glu_of_two_sources_takes_over_a_source_read_by_it_alone) {
    // In takes, 0 stands for the memory of a, 1 for that of b, and -1 for neither.
    const struct { bool split; bool first_read_again; int takes; const char * why; } cases[] = {
        { true,  false, 0,  "gate and up read by the GLU alone: the gate's memory" },
        { true,  true,  1,  "the gate read again: the up source's memory" },
        { false, false, -1, "one source of both halves: memory of its own" },
    };
    zarn_backend_t be = zarn_backend_cpu_init();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_ptr ctx = graph_ctx();
        const int64_t n = 16;
        // The one-source form splits its row into two halves, so x needs 2n elements there for y
        // to have n, as in the other form.
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, c.split ? n : 2 * n);
        zarn_tensor * a = zarn_scale(ctx.get(), x, 0.5f);
        // In the one-source case y does not depend on b, so b never enters the graph and gets no
        // memory, and the comparison with its address below is simply false.
        zarn_tensor * b = zarn_scale(ctx.get(), x, 2.0f);
        zarn_tensor * y = c.split ? zarn_swiglu_split(ctx.get(), a, b) : zarn_swiglu(ctx.get(), a);
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, y);
        zarn_tensor * again = nullptr;
        if (c.split && c.first_read_again) {
            again = zarn_scale(ctx.get(), a, 3.0f);
            // Expanded after y, so a still has a reader waiting when y runs. Writing y over a
            // would destroy what this node reads, which leaves b as the source to take over.
            zarn_build_forward_expand(gf, again);
        }
        galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
        ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
        EXPECT_EQ(y->data == a->data, c.takes == 0);
        EXPECT_EQ(y->data == b->data, c.takes == 1);

        std::vector<float> xv((size_t) zarn_nelements(x));
        // The values run from -1.5 upward in steps of 0.25, so the gate is exercised on both sides
        // of zero.
        for (size_t i = 0; i < xv.size(); i++) xv[i] = 0.25f * (float) i - 1.5f;
        zarn_backend_tensor_set(x, xv.data(), 0, zarn_nbytes(x));
        ASSERT_EQ(zarn_backend_graph_compute(be, gf), ZARN_STATUS_SUCCESS);
        std::vector<float> yv((size_t) n);
        zarn_backend_tensor_get(y, yv.data(), 0, zarn_nbytes(y));
        for (int64_t i = 0; i < n; i++) {
            // the gate is a's element (the first half of a's row in the one-source form), the up b's
            const float g = 0.5f * xv[(size_t) i], u = c.split ? 2.0f * xv[(size_t) i] : 0.5f * xv[(size_t) (n + i)];
            // The expected value is the up element times g / (1 + exp(-g)). For element 10 of the
            // two-source form, x = 1, g = 0.5 and u = 2, which gives 1 / (1 + exp(-0.5)), about
            // 0.6225. The tolerance allows for a different rounding of the exponential.
            EXPECT_NEAR(yv[(size_t) i], u * g / (1.0f + std::exp(-g)), 1e-5f) << "element " << i;
        }
    }
    zarn_backend_free(be);
}

// An element-wise node with one tensor as both its sources (a row squared as its product with itself)
// reads it alone when nothing else does: it takes over that memory, as a node of one source would, and
// gives its values in place; another reader keeps the memory apart.
TEST(alloc_graph, node_reading_one_tensor_twice_takes_over_its_memory) {
    const struct { zarn_op op; bool read_again; const char * why; } cases[] = {
        { ZARN_OP_MUL, false, "a square read by it alone: the source's memory" },
        { ZARN_OP_ADD, false, "a doubling likewise" },
        { ZARN_OP_MUL, true,  "the source read again after the square: memory of its own" },
    };
    zarn_backend_t be = zarn_backend_cpu_init();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        ctx_ptr ctx = graph_ctx();
        const int64_t n = 16;
        zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, n);
        zarn_set_input(x);
        zarn_tensor * a = zarn_scale(ctx.get(), x, 0.5f);
        zarn_tensor * y = c.op == ZARN_OP_MUL ? zarn_mul(ctx.get(), a, a) : zarn_add(ctx.get(), a, a);
        zarn_cgraph * gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, y);
        zarn_tensor * again = nullptr;
        if (c.read_again) {
            again = zarn_scale(ctx.get(), a, 3.0f);
            zarn_build_forward_expand(gf, again);
        }
        galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
        ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
        // The source appears twice in the node but is one tensor, so counting its uses as two
        // separate readers would wrongly deny the reuse. Only the extra scale node, which runs
        // later, is a real second reader.
        EXPECT_EQ(y->data == a->data, !c.read_again);

        std::vector<float> xv((size_t) n);
        for (size_t i = 0; i < xv.size(); i++) xv[i] = 0.25f * (float) i - 1.5f;
        zarn_backend_tensor_set(x, xv.data(), 0, zarn_nbytes(x));
        ASSERT_EQ(zarn_backend_graph_compute(be, gf), ZARN_STATUS_SUCCESS);
        std::vector<float> yv((size_t) n), av((size_t) n);
        zarn_backend_tensor_get(y, yv.data(), 0, zarn_nbytes(y));
        for (int64_t i = 0; i < n; i++) {
            const float h = 0.5f * xv[(size_t) i];
            // Exact equality is justified because the inputs are multiples of 0.25 and the results
            // fit a float without rounding. For element 0, h = -0.75, so the square is 0.5625 and
            // the doubling -1.5.
            EXPECT_EQ(yv[(size_t) i], c.op == ZARN_OP_MUL ? h * h : h + h) << "element " << i;
        }
        // Shows that a was still intact after y had been computed. For element 0 the result must
        // be 3 * -0.75 = -2.25; had the square overwritten a, it would be 3 * 0.5625.
        if (again != nullptr) {
            zarn_backend_tensor_get(again, av.data(), 0, zarn_nbytes(again));
            for (int64_t i = 0; i < n; i++) {
                EXPECT_EQ(av[(size_t) i], 3.0f * (0.5f * xv[(size_t) i])) << "element " << i;
            }
        }
    }
    zarn_backend_free(be);
}

TEST(alloc_graph, outputs_are_never_reused_or_released) {
    backend_double host({ .name = "HOST", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    zarn_backend_t be = host.init();
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * t[4];
    zarn_cgraph * gf = chain_graph(ctx.get(), t);
    // The flag must be set before the allocation, since the plan decides there which memory may be
    // reused.
    zarn_set_output(t[2]); // the SQR result must survive the graph
    galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf)); // one buffer type: reserves by itself
    // an output may take over its input's memory, but nothing takes over the output's
    EXPECT_EQ(t[2]->data, t[0]->data);
    EXPECT_NE(t[3]->data, t[2]->data);

    std::vector<float> x(16);
    for (int i = 0; i < 16; i++) x[i] = (float) i;
    zarn_backend_tensor_set(t[0], x.data(), 0, 64);
    ASSERT_EQ(zarn_backend_graph_compute(be, gf), ZARN_STATUS_SUCCESS);
    std::vector<float> sq(16), rt(16);
    zarn_backend_tensor_get(t[2], sq.data(), 0, 64);
    zarn_backend_tensor_get(t[3], rt.data(), 0, 64);
    for (int i = 0; i < 16; i++) {
        // Both results are read after the whole graph has run, so a square root written over its
        // source would show here. For i = 3 the square is 36 and the root 6; such small whole
        // numbers are exact in a float.
        EXPECT_EQ(sq[i], 4.0f * i * i);
        EXPECT_EQ(rt[i], 2.0f * i);
    }
    zarn_backend_free(be);
}

TEST(alloc_graph, tensors_alive_together_open_chunks_up_to_the_maximum) {
    backend_double dbl({ .name = "CHUNKY", .alignment = 8, .max_size = 1000 });
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * x = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 150); // 600 bytes
    // x is read again by the addition, so the copy cannot take over its memory. Both are alive at
    // once, and 600 + 600 exceeds the maximum of 1000, hence two chunks and 1200 bytes.
    zarn_tensor * y = zarn_dup(ctx.get(), x);
    zarn_tensor * z = zarn_add(ctx.get(), x, y); // x is free to be overwritten by now
    zarn_cgraph * gf = zarn_new_graph(ctx.get());
    zarn_build_forward_expand(gf, z);
    galloc_ptr galloc(zarn_gallocr_new(dbl.own_buft()));
    ASSERT_TRUE(zarn_gallocr_reserve(galloc.get(), gf));
    EXPECT_EQ(dbl.n_buffers_allocated, 2);
    EXPECT_EQ(zarn_gallocr_get_buffer_size(galloc.get(), 0), 1200u);
    ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
    EXPECT_NE(x->buffer, y->buffer);
    // The addition is the last reader of x, so z reuses its memory and no third chunk opens.
    EXPECT_EQ(z->data, x->data);
}

TEST(alloc_graph, indices_of_one_buffer_type_share_their_buffer) {
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * t[4];
    zarn_cgraph * gf = chain_graph(ctx.get(), t);
    zarn_backend_buffer_type_t bufts[2] = { zarn_backend_cpu_buffer_type(), zarn_backend_cpu_buffer_type() };
    galloc_ptr galloc(zarn_gallocr_new_n(bufts, 2));
    // The first node goes to index 0, and the other two nodes and the leaf go to index 1. As both
    // indices name the same buffer type, the chain is still planned as one block.
    const int node_ids[3] = { 0, 1, 1 };
    const int leaf_ids[1] = { 1 };
    ASSERT_TRUE(zarn_gallocr_reserve_n(galloc.get(), gf, node_ids, leaf_ids));
    EXPECT_EQ(zarn_gallocr_get_buffer_size(galloc.get(), 0), 64u);
    // The shared buffer is counted at its first index and as 0 at the second, so adding up the
    // sizes over the indices gives the true total.
    EXPECT_EQ(zarn_gallocr_get_buffer_size(galloc.get(), 1), 0u);
    size_t sizes[2] = { 0, 0 };
    zarn_gallocr_reserve_n_size(galloc.get(), gf, node_ids, leaf_ids, sizes);
    EXPECT_EQ(sizes[0], 64u);
    // Unlike the getter, this query reports the shared plan at both indices, so adding these two
    // numbers would count the same 64 bytes twice.
    EXPECT_EQ(sizes[1], 64u);

    abort_result r = run_in_child([&] { zarn_gallocr_get_buffer_size(galloc.get(), 2); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), assert_line("buffer_id >= 0 && buffer_id < galloc->n_buffers"));
}

TEST(alloc_graph, a_larger_graph_needs_a_new_plan) {
    zarn_backend_buffer_type_t cpu = zarn_backend_cpu_buffer_type();
    zarn_backend_buffer_type_t bufts[2] = { cpu, cpu };
    for (int n_bufs : { 1, 2 }) {
        SCOPED_TRACE(n_bufs);
        ctx_ptr ctx = graph_ctx();
        zarn_tensor * t[4];
        zarn_cgraph * gf = chain_graph(ctx.get(), t);
        galloc_ptr galloc(zarn_gallocr_new_n(bufts, n_bufs));
        ASSERT_TRUE(zarn_gallocr_reserve(galloc.get(), gf));

        ctx_ptr ctx2 = graph_ctx();
        zarn_tensor * u[4];
        zarn_cgraph * gf2 = chain_graph(ctx2.get(), u, 64);
        // The second graph has tensors of 256 bytes instead of 64 and one node more, so the plan
        // made for the first cannot serve it.
        zarn_build_forward_expand(gf2, zarn_sqr(ctx2.get(), u[3]));
        // only a single buffer type can be re-planned without the caller's ids
        EXPECT_EQ(zarn_gallocr_alloc_graph(galloc.get(), gf2), n_bufs == 1);
    }
}

TEST(alloc_graph, failed_reservation_is_reported_and_leaves_nothing_half_placed) {
    backend_double dbl({ .name = "FLAKY" });
    ctx_ptr ctx = graph_ctx();
    zarn_tensor * t[4];
    zarn_cgraph * gf = chain_graph(ctx.get(), t);
    galloc_ptr galloc(zarn_gallocr_new(dbl.own_buft()));
    dbl.fail_alloc = true;
    {
        log_capture cap;
        // The allocation fails inside the reservation, after the plan was computed: the message
        // already carries the planned 64 bytes.
        EXPECT_FALSE(zarn_gallocr_reserve(galloc.get(), gf));
        EXPECT_EQ(cap.text, "zarn_gallocr_reserve_n_impl: failed to allocate FLAKY buffer of size 64\n");
    }
    // With no usable plan this call tries to reserve again and fails the same way. It must do so
    // before setting any tensor, which the null data pointer and the size of 0 confirm.
    EXPECT_FALSE(zarn_gallocr_alloc_graph(galloc.get(), gf));
    EXPECT_EQ(t[0]->data, nullptr);
    EXPECT_EQ(zarn_gallocr_get_buffer_size(galloc.get(), 0), 0u);

    dbl.fail_alloc = false;
    // The earlier failure does not stick: the same allocator makes its reservation within this
    // call once memory can be had.
    EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
    EXPECT_NE(t[3]->data, nullptr);
}

TEST(alloc_graph, running_out_of_free_blocks_fails_the_reservation) {
    // 300 pairs of inputs side by side; the first of each pair dies early while its neighbour lives
    // on, leaving 300 separate holes that no later (larger) tensor fills
    const int n_pairs = 300;
    // Each pair needs four tensors: its two inputs and two concatenations. The graph capacity is
    // given explicitly, and the same 2048 must be used for the overhead and for the graph itself.
    ctx_ptr ctx(zarn_init({ (4 * n_pairs + 8) * zarn_tensor_overhead() + zarn_graph_overhead_custom(2048, false), nullptr, true }));
    std::vector<zarn_tensor *> second(n_pairs);
    zarn_cgraph * gf = zarn_new_graph_custom(ctx.get(), 2048, false);
    for (int k = 0; k < n_pairs; k++) {
        zarn_tensor * a = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
        zarn_tensor * b = zarn_new_tensor_1d(ctx.get(), ZARN_TYPE_F32, 8);
        zarn_set_input(a);
        zarn_set_input(b);
        // This is the only reader of a, so its 32 bytes are released here. The result takes 64
        // bytes and cannot fit into that hole.
        zarn_build_forward_expand(gf, zarn_concat(ctx.get(), a, b, 0));
        second[k] = b;
    }
    for (int k = 0; k < n_pairs; k++) {
        // A second loop, and not a line in the first, so that each b is still needed while the
        // first loop's nodes run and release their a. Otherwise neighbouring holes would merge and
        // the free list would not overflow.
        zarn_build_forward_expand(gf, zarn_concat(ctx.get(), second[k], second[k], 0));
    }
    galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
    log_capture cap;
    EXPECT_FALSE(zarn_gallocr_reserve(galloc.get(), gf));
    EXPECT_NE(cap.text.find("zarn_dyn_tallocr_free_bytes: out of free blocks"), std::string::npos) << cap.text;
    EXPECT_NE(cap.text.find("zarn_gallocr_reserve_n_impl: the graph does not fit the allocator"), std::string::npos) << cap.text;
    // Allocating plans the graph again and meets the same limit, so it has to return false as
    // well.
    EXPECT_FALSE(zarn_gallocr_alloc_graph(galloc.get(), gf));
}

// A routed block as a model builds it (router, top-k, normalized routing weights, the experts' gate and
// up products and their GLU, the down product, the weights' MUL, the sum over the slots' views and the
// residual): a backend may sum the weighted slots in one pass that reads the weights (and for one token
// the down product's activations and expert ids, as the product's chunks write the sum) while it writes
// the sum, so the plan never lays the sum over them, though the MUL and the product read them last.
TEST(alloc_graph, routed_sum_lies_over_nothing_its_one_pass_reads) {
    // sizes at which a plan that gave up the MUL's and the product's sources at those nodes laid the sum over them
    const struct { int64_t n_tok, n_used, n_embd, n_ff; const char * why; } cases[] = {
        { 1, 8, 256, 128, "one token: the weights, the activations and the expert ids" },
        { 1, 2, 64, 32, "one token, two slots (one ADD): the expert ids" },
        { 7, 16, 256, 32, "a batch of sixteen slots: the weights" },
        { 32, 8, 256, 128, "a prompt's batch: the weights" },
    };
    const int64_t n_expert = 64;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const int64_t n_embd = c.n_embd, n_ff = c.n_ff;
        ctx_ptr ctx(zarn_init({ 256 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true }));
        zarn_context * x = ctx.get();
        zarn_tensor * cur     = zarn_new_tensor_2d(x, ZARN_TYPE_F32, n_embd, c.n_tok);
        zarn_tensor * router  = zarn_new_tensor_2d(x, ZARN_TYPE_F32, n_embd, n_expert);
        zarn_tensor * up_e    = zarn_new_tensor_3d(x, ZARN_TYPE_F32, n_embd, n_ff, n_expert);
        zarn_tensor * gate_e  = zarn_new_tensor_3d(x, ZARN_TYPE_F32, n_embd, n_ff, n_expert);
        zarn_tensor * down_e  = zarn_new_tensor_3d(x, ZARN_TYPE_F32, n_ff, n_embd, n_expert);
        zarn_set_input(cur);
        zarn_cgraph * gf = zarn_new_graph(x);
        zarn_tensor * probs = zarn_soft_max(x, zarn_mul_mat(x, router, cur));
        zarn_tensor * sel   = zarn_argsort_top_k(x, probs, (int) c.n_used);
        // Viewing the probabilities as rows of one element lets get_rows pick a single probability
        // per chosen expert. The result is laid out with one row of n_used values per token, so
        // that sum_rows adds up the slots of one token.
        zarn_tensor * w     = zarn_reshape_2d(x, zarn_get_rows(x, zarn_reshape_3d(x, probs, 1, n_expert, c.n_tok), sel), c.n_used, c.n_tok);
        // Dividing by the row sum makes each token's weights add up to 1; chosen probabilities of
        // 0.3 and 0.1 become 0.75 and 0.25. The leading dimension of 1 lets the multiplication
        // below spread one weight over a whole slot of n_embd values.
        w = zarn_reshape_3d(x, zarn_div(x, w, zarn_sum_rows(x, w)), 1, c.n_used, c.n_tok);
        // The order of the expand calls sets the order of the nodes, and with it how long each
        // tensor lives in the plan. Here the weights are finished before the expert products
        // begin.
        zarn_build_forward_expand(gf, w);
        zarn_tensor * in    = zarn_reshape_3d(x, cur, n_embd, 1, c.n_tok);
        zarn_tensor * act   = zarn_swiglu_split(x, zarn_mul_mat_id(x, gate_e, in, sel), zarn_mul_mat_id(x, up_e, in, sel));
        zarn_tensor * ew    = zarn_mul(x, zarn_mul_mat_id(x, down_e, act, sel), w);
        zarn_build_forward_expand(gf, ew);
        zarn_tensor * sum = nullptr;
        for (int64_t s = 0; s < c.n_used; s++) {
            // Cuts slot s out of all tokens: rows of n_embd values, nb[2] bytes from token to
            // token, starting s * nb[1] bytes in. With n_embd = 256 and 8 slots, a slot is 1024
            // bytes and a token 8192, so slot 3 starts at byte 3072.
            zarn_tensor * v = zarn_view_2d(x, ew, n_embd, c.n_tok, ew->nb[2], (size_t) s * ew->nb[1]);
            zarn_build_forward_expand(gf, v);
            // The first view serves as the starting sum, so n_used slots give n_used - 1
            // additions. After the loop, sum is the last of them, and its address is the one
            // checked.
            sum = sum == nullptr ? v : zarn_add(x, sum, v);
            zarn_build_forward_expand(gf, sum);
        }
        zarn_build_forward_expand(gf, zarn_add(x, sum, cur));
        galloc_ptr galloc(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
        ASSERT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
        // Tests whether two half-open byte ranges overlap. Tensors that merely touch do not count:
        // with sum at 0 to 1024 and t starting at 1024, the second comparison is false. Only
        // planned addresses matter here, so the graph is never computed.
        auto over = [&](const zarn_tensor * t) {
            const char * a = (const char *) sum->data, * b = (const char *) t->data;
            return a < b + zarn_nbytes(t) && b < a + zarn_nbytes(sum);
        };
        EXPECT_FALSE(over(w)) << "the sum lies over the routing weights";
        // With several tokens the plan may reuse the activations and the expert ids, so their
        // ranges are checked for a single token only.
        if (c.n_tok == 1) {
            EXPECT_FALSE(over(act)) << "the sum lies over the activations";
            EXPECT_FALSE(over(sel)) << "the sum lies over the expert ids";
        }
    }
}
