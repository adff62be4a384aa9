// Copying an allocated graph onto another backend and comparing two backends node by node.
#include "fixtures/backend-double.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release contexts through zarn_free, so a test that stops early at a failed
// ASSERT still gives them back.
struct ctx_deleter {
    void operator()(zarn_context * ctx) const { zarn_free(ctx); }
};
using ctx_ptr = std::unique_ptr<zarn_context, ctx_deleter>;

struct galloc_deleter {
    void operator()(zarn_gallocr * g) const { zarn_gallocr_free(g); }
};

// a weight read through a view, then a chain of elementwise nodes, allocated in host memory
struct allocated_graph {
    // Both contexts are sized for tensor descriptors; the data sits in wbuf and in galloc's
    // buffer. The destructor body frees wbuf first, then the members go in reverse order: galloc,
    // ctx and finally wctx, so a buffer is gone before the context describing its tensors.
    ctx_ptr               wctx = ctx_ptr(zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true }));
    ctx_ptr               ctx  = ctx_ptr(zarn_init({ 64 * zarn_tensor_overhead() + zarn_graph_overhead(), nullptr, true }));
    zarn_backend_buffer_t wbuf = nullptr;
    std::unique_ptr<zarn_gallocr, galloc_deleter> galloc;
    zarn_tensor * w    = nullptr;
    zarn_tensor * view = nullptr;
    zarn_cgraph * gf   = nullptr;

    // The weight is allocated and filled before the view is made from it. With allocate false the
    // chain nodes never get memory, which is the state the abort test needs.
    explicit allocated_graph(int chain, bool allocate = true) {
        w = zarn_new_tensor_1d(wctx.get(), ZARN_TYPE_F32, 16);
        zarn_set_name(w, "w");
        wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx.get(), zarn_backend_cpu_buffer_type());
        zarn_backend_buffer_set_usage(wbuf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> wv(16);
        for (int i = 0; i < 16; i++) wv[i] = (float) i;
        zarn_backend_tensor_set(w, wv.data(), 0, sizeof(float) * wv.size());

        // The offset is in bytes: 32 bytes skip 8 floats, so the view reads the weight's values 8
        // to 15.
        view = zarn_view_1d(ctx.get(), w, 8, 8 * sizeof(float));
        zarn_tensor * t = view;
        for (int i = 0; i < chain; i++) {
            // Even steps scale, odd steps square. With chain 2 the view's first value goes 8, then
            // 12, then 144.
            t = i % 2 == 0 ? zarn_scale(ctx.get(), t, 1.5f) : zarn_sqr(ctx.get(), t);
        }
        gf = zarn_new_graph(ctx.get());
        zarn_build_forward_expand(gf, t);
        if (allocate) {
            galloc.reset(zarn_gallocr_new(zarn_backend_cpu_buffer_type()));
            EXPECT_TRUE(zarn_gallocr_alloc_graph(galloc.get(), gf));
        }
    }
    ~allocated_graph() { zarn_backend_buffer_free(wbuf); }
};

int count_tensors(zarn_context * ctx) {
    int n = 0;
    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) n++;
    return n;
}

} // namespace

TEST(backend_graph_copy, weight_and_view_are_copied_once) {
    allocated_graph g(2);
    backend_double other({ .name = "OTHER" });
    zarn_backend_t be = other.init();

    struct zarn_backend_graph_copy copy = zarn_backend_graph_copy(be, g.gf);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_EQ(copy.graph->n_nodes, g.gf->n_nodes);

    // the view is the only tensor without data of its own
    ASSERT_EQ(count_tensors(copy.ctx_unallocated), 1);
    zarn_tensor * vcopy = zarn_get_first_tensor(copy.ctx_unallocated);
    ASSERT_NE(vcopy->view_src, nullptr);
    EXPECT_STREQ(vcopy->view_src->name, "w");
    EXPECT_EQ(vcopy->buffer, copy.buffer);
    // The offset is taken from the copied weight, so the copied view must point into the new
    // buffer and not back into the source graph.
    EXPECT_EQ((char *) vcopy->data, (char *) vcopy->view_src->data + 8 * sizeof(float));
    // the weight and the two chain nodes, each once
    EXPECT_EQ(count_tensors(copy.ctx_allocated), 3);

    std::vector<float> got(8);
    // Values 8 to 15 come back only if the weight's data was copied and the view kept its 32-byte
    // offset.
    zarn_backend_tensor_get(vcopy, got.data(), 0, sizeof(float) * got.size());
    for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], (float) (8 + i));

    // The copy is released before the backend that holds its buffer, and the count of live buffers
    // is taken in between.
    zarn_backend_graph_copy_free(copy);
    EXPECT_EQ(other.n_buffers_alive, 0);
    zarn_backend_free(be);
}

TEST(backend_graph_copy, unallocated_graph_aborts) {
    allocated_graph g(2, /*allocate*/ false);
    backend_double other({ .name = "OTHER" });
    zarn_backend_t be = other.init();
    // The abort happens in the child, so the test goes on here and can still free the backend.
    abort_result r = run_in_child([&] { zarn_backend_graph_copy(be, g.gf); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(src->data && \"graph must be allocated\") failed");
    zarn_backend_free(be);
}

TEST(backend_graph_copy, comparison_stops_where_the_callback_says) {
    // Six chain nodes plus the view make seven graph nodes, numbered 0 to 6, so a stop at node 3
    // leaves three unvisited.
    allocated_graph g(6);
    backend_double a({ .name = "A", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    backend_double b({ .name = "B" });
    zarn_backend_t ba = a.init();
    zarn_backend_t bb = b.init();

    struct seen { std::vector<int> nodes; bool equal = true; } s;
    auto cb = [](int i, zarn_tensor * t1, zarn_tensor * t2, void * ud) {
        seen * st = (seen *) ud;
        st->nodes.push_back(i);
        std::vector<float> x(8), y(8);
        zarn_backend_tensor_get(t1, x.data(), 0, 32);
        zarn_backend_tensor_get(t2, y.data(), 0, 32);
        // Once one node differs, equal stays false for the nodes after it.
        st->equal = st->equal && x == y;
        // Returns true for nodes 1 and 2 and false for 3, which is still recorded because the push
        // comes first.
        return i < 3;
    };
    ASSERT_TRUE(zarn_backend_compare_graph_backend(ba, bb, g.gf, cb, &s, nullptr, 0));
    // node 0 is the view: computed but not shown
    EXPECT_EQ(s.nodes, (std::vector<int>{ 1, 2, 3 }));
    EXPECT_TRUE(s.equal);
    // One compute per node on either backend: nodes 0 to 3 make four, and nothing runs after the
    // callback's false.
    EXPECT_EQ(a.n_graph_computes, 4);
    EXPECT_EQ(b.n_graph_computes, 4);

    abort_result r = run_in_child([&] {
        // The weight is a source of node 0 but no node itself, so a search of the graph's nodes
        // for it finds nothing and the comparison aborts.
        zarn_tensor * stranger = g.w;
        zarn_backend_compare_graph_backend(ba, bb, g.gf, cb, &s, &stranger, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(verified) failed");
    zarn_backend_free(ba);
    zarn_backend_free(bb);
}
