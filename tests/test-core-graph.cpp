// Computation graphs: building, use counts, visiting order, hash sets, copies, reset, print, dot dump
// and the fusion check.

#include "fixtures/zarn-abort.h"
#include "zarn-backend.h"
#include "zarn-impl.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks how the library builds computation graphs and what a caller can then do with them. Tests
// take tensors from a context that this guard owns, link them with operations, expand a graph from
// the last tensor and read back node lists, use counts, flags or dumped text. The hash set of
// visited tensors ties much of this together: a tensor's slot there is also its index into the use
// counts and gradient arrays, so expansion has to come before such a lookup. Calls that end in an
// abort run in a child process, and the parent compares the message.
struct graph_ctx {
    zarn_context * ctx;
    explicit graph_ctx(size_t size = 4 << 20, bool no_alloc = false) : ctx(zarn_init({ size, nullptr, no_alloc })) {}
    ~graph_ctx() { zarn_free(ctx); }
    graph_ctx(const graph_ctx &) = delete;
    graph_ctx & operator=(const graph_ctx &) = delete;

    // The tensor has no operation, so expansion files it under leafs unless it was marked as a
    // parameter first. Without a name here, expansion gives it one from its position, such as
    // leaf_1.
    zarn_tensor * leaf(const char * name = nullptr, int64_t n = 4) {
        zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, n);
        if (name) zarn_set_name(t, name);
        return t;
    }
};

// Gives -1 for a tensor that the graph has not visited, which keeps it apart from a visited tensor
// that nothing reads, whose count is 0.
int use_count(const zarn_cgraph * g, const zarn_tensor * t) {
    const size_t pos = zarn_hash_find(&g->visited_hash_set, t);
    // A find can end on a slot that is still free, so a position alone does not prove membership.
    // The used bit has to be set as well before the slot's count means anything.
    if (pos == ZARN_HASHSET_FULL || !zarn_bitset_get(g->visited_hash_set.used, pos)) return -1;
    return g->use_counts[pos];
}

// The flag sits on the tensor and not in a graph, so two graphs over the same tensor see the same
// value.
bool computed(const zarn_tensor * t) { return (t->flags & ZARN_TENSOR_FLAG_COMPUTE) != 0; }

TEST(core_graph, expand_orders_nodes_counts_uses_and_names) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a");
    zarn_tensor * b = g.leaf();
    zarn_tensor * c = zarn_add(g.ctx, a, b);
    // The result is (a + b) * a, so a is read by both operations while b and c are read once each.
    // That gives the counts 2, 1, 1 and 0 checked below, with 0 for d as the end of the graph.
    zarn_tensor * d = zarn_mul(g.ctx, c, a);
    zarn_cgraph * gf = zarn_new_graph(g.ctx);
    EXPECT_EQ(zarn_graph_size(gf), ZARN_DEFAULT_GRAPH_SIZE);
    EXPECT_EQ(gf->uid, 0u);
    EXPECT_EQ(gf->order, ZARN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);

    zarn_build_forward_expand(gf, d);
    ASSERT_EQ(zarn_graph_n_nodes(gf), 2);
    ASSERT_EQ(gf->n_leafs, 2);
    EXPECT_EQ(zarn_graph_nodes(gf)[0], c);
    EXPECT_EQ(zarn_graph_node(gf, 1), d);
    // A negative index counts back from the end by adding the node count: with two nodes, -1
    // becomes 1 and -2 becomes 0.
    EXPECT_EQ(zarn_graph_node(gf, -1), d);
    EXPECT_EQ(zarn_graph_node(gf, -2), c);
    EXPECT_EQ(gf->leafs[0], a);
    EXPECT_EQ(gf->leafs[1], b);
    EXPECT_STREQ(a->name, "a") << "named tensors keep their names";
    // The number is the tensor's position in its own list. The first leaf, a, has a name already
    // but still takes position 0, so b becomes leaf_1 and not leaf_0.
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    EXPECT_STREQ(d->name, "node_1");
    EXPECT_EQ(use_count(gf, a), 2);
    EXPECT_EQ(use_count(gf, b), 1);
    EXPECT_EQ(use_count(gf, c), 1);
    EXPECT_EQ(use_count(gf, d), 0);
    EXPECT_TRUE(computed(c));
    EXPECT_TRUE(computed(d));
    EXPECT_FALSE(computed(a)) << "leafs are never computed";

    // expanding with something already in the graph adds nothing and fails nothing
    zarn_build_forward_expand(gf, d);
    zarn_build_forward_expand(gf, c);
    EXPECT_EQ(zarn_graph_n_nodes(gf), 2);
    EXPECT_EQ(gf->n_leafs, 2);
    EXPECT_EQ(use_count(gf, a), 2);
}

TEST(core_graph, leafs_params_and_double_sources) {
    graph_ctx g;
    zarn_cgraph * gf = zarn_new_graph(g.ctx);

    zarn_tensor * data = g.leaf();
    zarn_build_forward_expand(gf, data);
    EXPECT_EQ(gf->n_leafs, 1);
    EXPECT_EQ(gf->n_nodes, 0);
    EXPECT_STREQ(data->name, "leaf_0");

    zarn_tensor * w = g.leaf();
    // The flag has to be set before expansion, because it decides whether a tensor without an
    // operation joins the nodes or the leafs.
    zarn_set_param(w);
    zarn_build_forward_expand(gf, w);
    EXPECT_EQ(gf->n_nodes, 1) << "a parameter without an operation is a node";
    EXPECT_STREQ(w->name, "node_0");
    EXPECT_FALSE(computed(w));

    zarn_tensor * a = g.leaf("a");
    // Use counts go up per source slot and not per reading node, so this single addition adds two
    // to the count of a.
    zarn_tensor * c = zarn_add(g.ctx, a, a);
    zarn_build_forward_expand(gf, c);
    EXPECT_EQ(use_count(gf, a), 2) << "one tensor in two slots counts twice";
}

TEST(core_graph, visiting_order_left_to_right_and_right_to_left) {
    struct order_case { enum zarn_cgraph_eval_order order; const char * nodes; const char * leafs; };
    const order_case cases[] = {
        { ZARN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, "x y z", "a b" },
        { ZARN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT, "y x z", "b a" },
    };
    for (const order_case & c : cases) {
        SCOPED_TRACE(c.order);
        graph_ctx g;
        zarn_tensor * a = g.leaf("a");
        zarn_tensor * b = g.leaf("b");
        zarn_tensor * x = zarn_set_name(zarn_dup(g.ctx, a), "x");
        zarn_tensor * y = zarn_set_name(zarn_dup(g.ctx, b), "y");
        zarn_tensor * z = zarn_set_name(zarn_add(g.ctx, x, y), "z");
        zarn_cgraph * gf = zarn_new_graph(g.ctx);
        // The order is read while the graph is expanded, so it must be set before that call. Right
        // to left visits source 1 of z first, which puts b and y ahead of a and x, while z still
        // comes after both of its sources.
        gf->order = c.order;
        zarn_build_forward_expand(gf, z);
        std::string nodes, leafs;
        for (int i = 0; i < gf->n_nodes; ++i) nodes += std::string(i ? " " : "") + gf->nodes[i]->name;
        for (int i = 0; i < gf->n_leafs; ++i) leafs += std::string(i ? " " : "") + gf->leafs[i]->name;
        EXPECT_EQ(nodes, c.nodes);
        EXPECT_EQ(leafs, c.leafs);
    }
}

TEST(core_graph, select_marks_only_the_chosen_branch) {
    std::string shape_of[2];
    for (int idx = 0; idx < 2; ++idx) {
        SCOPED_TRACE(idx);
        // Each round needs its own tensors, since the computed flags set by the choice in round 0
        // would otherwise still be there in round 1.
        graph_ctx g;
        zarn_tensor * a = g.leaf("a");
        zarn_tensor * shared = zarn_set_name(zarn_dup(g.ctx, a), "shared");
        zarn_tensor * alt[2] = {
            zarn_set_name(zarn_dup(g.ctx, shared), "alt0"),
            zarn_set_name(zarn_add(g.ctx, shared, a), "alt1"),
        };
        zarn_cgraph * gf = zarn_new_graph(g.ctx);
        // Both alternatives are expanded into the graph, but only the one at idx and its ancestors
        // get the compute flag. The call hands back the chosen tensor.
        EXPECT_EQ(zarn_build_forward_select(gf, alt, 2, idx), alt[idx]);
        EXPECT_TRUE(computed(shared)) << "the shared ancestor of the chosen branch";
        EXPECT_TRUE(computed(alt[idx]));
        EXPECT_FALSE(computed(alt[1 - idx]));
        // Names are joined in node order with a space after each one, hence the trailing space in
        // the expected text.
        for (int i = 0; i < gf->n_nodes; ++i) shape_of[idx] += std::string(gf->nodes[i]->name) + " ";
    }
    EXPECT_EQ(shape_of[0], shape_of[1]) << "the node list does not depend on the choice";
    EXPECT_EQ(shape_of[0], "shared alt0 alt1 ");
}

// Each case breaks one precondition of a graph or tensor call and names the assertion that must
// stop it. The lambda gets a fresh context, so a case can change settings such as no_alloc without
// touching the others.
TEST(core_graph, node_index_and_capacity_checks) {
    struct check_case { std::function<void(graph_ctx &)> run; const char * text; };
    const check_case cases[] = {
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph(g.ctx);
              zarn_build_forward_expand(gf, zarn_dup(g.ctx, g.leaf()));
              // The graph has one node, so -2 becomes 1 - 2 = -1, just below the first valid
              // index.
              zarn_graph_node(gf, -2);
          }, "zarn/src/zarn:#: ZARN_ASSERT(cgraph->n_nodes + i >= 0) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph(g.ctx);
              zarn_build_forward_expand(gf, zarn_dup(g.ctx, g.leaf()));
              zarn_graph_node(gf, 1);
          }, "zarn/src/zarn:#: ZARN_ASSERT(i < cgraph->n_nodes) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 2, false);
              // Three chained operations need three node places. The first two fill the graph, and
              // adding the third finds 2 < 2 false.
              zarn_build_forward_expand(gf, zarn_dup(g.ctx, zarn_dup(g.ctx, zarn_dup(g.ctx, g.leaf()))));
          }, "zarn/src/zarn:#: ZARN_ASSERT(cgraph->n_nodes < cgraph->size) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 2, false);
              // Two operations would fit the node list, but the three leafs do not. The inner
              // addition brings in two of them, so the third one meets the limit before the outer
              // addition is added.
              zarn_build_forward_expand(gf, zarn_add(g.ctx, zarn_add(g.ctx, g.leaf(), g.leaf()), g.leaf()));
          }, "zarn/src/zarn:#: ZARN_ASSERT(cgraph->n_leafs < cgraph->size) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 1, false);
              zarn_graph_add_node(gf, g.leaf());
              zarn_graph_add_node(gf, g.leaf());
          }, "zarn/src/zarn:#: ZARN_ASSERT(cgraph->size > cgraph->n_nodes) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph(g.ctx);
              zarn_tensor * alt[2] = { g.leaf(), g.leaf() };
              zarn_build_forward_select(gf, alt, 2, 2);
          }, "zarn/src/zarn:#: ZARN_ASSERT(idx >= 0 && idx < n_tensors) failed" },
        { [](graph_ctx & g) {
              zarn_tensor * t = zarn_dup(g.ctx, g.leaf());
              zarn_set_param(t);
          }, "zarn/src/zarn:#: ZARN_ASSERT(tensor->op == ZARN_OP_NONE) failed" },
        { [](graph_ctx & g) { zarn_set_loss(g.leaf()); }, "zarn/src/zarn:#: ZARN_ASSERT(zarn_is_scalar(tensor)) failed" },
        { [](graph_ctx & g) {
              // One element passes the scalar check that stopped the case above, so here it is the
              // type check that fails.
              zarn_set_loss(zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F16, 1));
          }, "zarn/src/zarn:#: ZARN_ASSERT(tensor->type == ZARN_TYPE_F32) failed" },
        { [](graph_ctx & g) {
              zarn_set_no_alloc(g.ctx, true);
              zarn_set_zero(g.leaf());
          }, "zarn/src/zarn:#: ZARN_ASSERT(tensor->data) failed" },
        { [](graph_ctx & g) { zarn_graph_reset(zarn_new_graph(g.ctx)); }, "zarn/src/zarn:#: ZARN_ASSERT(cgraph->grads != NULL) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph(g.ctx);
              zarn_build_forward_expand(gf, zarn_dup(g.ctx, zarn_dup(g.ctx, g.leaf())));
              // The source has two nodes and the target has room for one.
              zarn_graph_cpy(gf, zarn_new_graph_custom(g.ctx, 1, false));
          }, "zarn/src/zarn:#: ZARN_ASSERT(dst->size >= src->n_nodes) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 64, false);
              // Copying between graphs of equal size must pass, so an abort can only come from the
              // next call. Both graphs there are empty, which lets the node count check pass and
              // leaves the hash set size as the failing condition.
              zarn_graph_cpy(gf, zarn_new_graph_custom(g.ctx, 64, false));
              zarn_graph_cpy(zarn_new_graph_custom(g.ctx, 100, false), gf); // 257 slots into 131
          }, "zarn/src/zarn:#: ZARN_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size) failed" },
        { [](graph_ctx & g) {
              zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 8, true);
              zarn_build_forward_expand(gf, zarn_dup(g.ctx, g.leaf()));
              // Room for nodes and hash slots is equal on both sides. Only the gradient arrays
              // differ: the source has them and the target does not.
              zarn_graph_cpy(gf, zarn_new_graph_custom(g.ctx, 8, false));
          }, "zarn/src/zarn:#: ZARN_ASSERT(dst->grads != NULL) failed" },
    };
    for (const check_case & c : cases) {
        // An abort ends the whole process, so the call has to run in a child for the loop to go
        // on. The context is also made there, and nothing in the parent needs undoing.
        abort_result r = run_in_child([&] { graph_ctx g; c.run(g); });
        EXPECT_TRUE(r.aborted) << c.text;
        EXPECT_EQ(strip_line(r.message), c.text);
    }
}

TEST(core_graph, graph_memory_and_overhead) {
    // Asking for gradients adds two pointer arrays, one for gradients and one for accumulators,
    // with an entry per hash slot. With 8-byte pointers that is 2 * 8 * 4099 = 65584 bytes,
    // already a multiple of 16, so alignment adds nothing to the difference.
    EXPECT_EQ(zarn_graph_overhead_custom(2048, true) - zarn_graph_overhead(), 2 * sizeof(void *) * 4099);
    EXPECT_EQ(zarn_graph_overhead() % ZARN_MEM_ALIGN, 0u);

    graph_ctx g(8 << 20, true);
    const size_t before = zarn_used_mem(g.ctx);
    zarn_cgraph * gf = zarn_new_graph(g.ctx);
    // The overhead figure has to cover everything the graph takes from the pool, since callers can
    // size a context by it.
    EXPECT_EQ(zarn_used_mem(g.ctx) - before, zarn_graph_overhead());
    EXPECT_EQ(gf->visited_hash_set.size, 4099u);
    EXPECT_EQ(gf->grads, nullptr);

    zarn_cgraph * gg = zarn_new_graph_custom(g.ctx, 100, true);
    // The hash set is sized for nodes and leafs together: 100 places give 200 possible keys, and
    // the next table size is 257.
    EXPECT_EQ(gg->visited_hash_set.size, 257u);
    for (size_t i = 0; i < gg->visited_hash_set.size; ++i) {
        ASSERT_EQ(gg->grads[i], nullptr);
        ASSERT_EQ(gg->grad_accs[i], nullptr);
        ASSERT_FALSE(zarn_bitset_get(gg->visited_hash_set.used, i));
    }
    // the keys start on an 8-byte boundary, the arrays do not overlap the next object
    EXPECT_EQ((uintptr_t) gg->visited_hash_set.keys % 8, 0u);
    // The next object in the pool shows where the graph's memory ends. The used bits must stop at
    // or before it, or writing a tensor would damage them.
    zarn_tensor * after = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 1);
    EXPECT_GE((char *) after, (char *) (gg->visited_hash_set.used + zarn_bitset_size(gg->visited_hash_set.size)));
}

TEST(core_graph, graph_that_does_not_fit_logs_then_aborts) {
    abort_result r = run_in_child([] {
        // A default graph has 4099 hash slots, and their keys alone take far more than 1024 bytes.
        // The pool therefore cannot hold it even though no_alloc leaves out tensor data.
        zarn_context * ctx = zarn_init({ 1024, nullptr, true });
        zarn_new_graph(ctx);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(obj) failed");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The byte counts that follow are left open.
    EXPECT_EQ(r.err.rfind("zarn_new_object: not enough space in the context's memory pool (needed ", 0), 0u) << r.err;
}

TEST(core_graph, iteration_skips_graphs) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a");
    // The graph is an object in the same pool and lies between a and b. Walking to the next
    // tensor, or searching by name, has to step over it.
    zarn_new_graph_custom(g.ctx, 16, false);
    zarn_tensor * b = g.leaf("b");
    EXPECT_EQ(zarn_get_next_tensor(g.ctx, a), b);
    EXPECT_EQ(zarn_get_tensor(g.ctx, "b"), b);
}

// A request gets the first table size that is not smaller, so 4099 stays as it is and 4100 jumps
// to 8209. The last two cases lie beyond the table and get the number made odd: 3000000000 becomes
// 3000000001.
TEST(core_hash_set, sizes_from_the_prime_table) {
    struct size_case { size_t n; size_t size; };
    const size_case cases[] = {
        { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 5 }, { 12, 17 }, { 4096, 4099 }, { 4099, 4099 },
        { 4100, 8209 }, { 2147483659ull, 2147483659ull }, { 2147483660ull, 2147483661ull }, { 3000000000ull, 3000000001ull },
    };
    for (const size_case & c : cases) {
        EXPECT_EQ(zarn_hash_size(c.n), c.size) << c.n;
    }
}

TEST(core_hash_set, insert_find_and_full) {
    zarn_hash_set set = zarn_hash_set_new(3);
    ASSERT_EQ(set.size, 3u);
    // Only the addresses matter, because the set stores pointers and never looks inside the
    // tensors here.
    alignas(16) static zarn_tensor keys[4];
    EXPECT_FALSE(zarn_hash_contains(&set, &keys[0]));
    const size_t p0 = zarn_hash_insert(&set, &keys[0]);
    EXPECT_LT(p0, 3u);
    // A plain insert reports a repeated key with a special value, while find_or_insert returns the
    // slot that the key already has. Code that needs the slot in both cases has to use the latter.
    EXPECT_EQ(zarn_hash_insert(&set, &keys[0]), ZARN_HASHSET_ALREADY_EXISTS);
    EXPECT_EQ(zarn_hash_find_or_insert(&set, &keys[0]), p0);
    EXPECT_TRUE(zarn_hash_contains(&set, &keys[0]));
    EXPECT_EQ(zarn_hash_find(&set, &keys[0]), p0);
    const size_t p1 = zarn_hash_find_or_insert(&set, &keys[1]);
    const size_t p2 = zarn_hash_insert(&set, &keys[2]);
    // Which slot a key gets depends on its address, so the test asks for three different slots and
    // not for fixed ones. With a size of 3, they fill the set.
    EXPECT_NE(p1, p0);
    EXPECT_NE(p2, p0);
    EXPECT_NE(p2, p1);
    EXPECT_EQ(zarn_hash_find(&set, &keys[3]), ZARN_HASHSET_FULL) << "every slot probed";
    EXPECT_FALSE(zarn_hash_contains(&set, &keys[3]));

    // A full set makes a search return a marker, but an insert has no slot to give and ends the
    // process. Both insert functions are tried in a child, so the parent's set stays as it was.
    abort_result r = run_in_child([&] { zarn_hash_insert(&set, &keys[3]); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/./zarn-impl:#: fatal error");
    r = run_in_child([&] { zarn_hash_find_or_insert(&set, &keys[3]); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/./zarn-impl:#: fatal error");

    zarn_hash_set_reset(&set);
    EXPECT_FALSE(zarn_hash_contains(&set, &keys[0]));
    zarn_hash_set_free(&set);
}

TEST(core_hash_set, probing_wraps_past_the_last_slot) {
    zarn_hash_set set = zarn_hash_set_new(5);
    // two keys whose home is the last slot
    alignas(16) static zarn_tensor pool[64];
    std::vector<zarn_tensor *> last;
    for (auto & t : pool) {
        // The home slot is the hash modulo the set size. Addresses can change between runs, so
        // suitable keys are searched for among 64 candidates, and the assertion below stops the
        // test if fewer than two are found.
        if (zarn_hash(&t) % set.size == set.size - 1) last.push_back(&t);
    }
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(zarn_hash_insert(&set, last[0]), set.size - 1);
    // Slot 4 is taken by the first key, so probing goes on at slot 0 and not past the end. The
    // find below must follow the same path.
    EXPECT_EQ(zarn_hash_insert(&set, last[1]), 0u);
    EXPECT_EQ(zarn_hash_find(&set, last[1]), 0u);
    zarn_hash_set_free(&set);
}

TEST(core_graph, copy_dup_view_and_clear) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a");
    zarn_tensor * b = g.leaf("b");
    zarn_tensor * c = zarn_add(g.ctx, a, b);
    zarn_tensor * d = zarn_mul(g.ctx, c, a);
    zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 16, false);
    gf->order = ZARN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    gf->uid = zarn_graph_next_uid();
    zarn_build_forward_expand(gf, d);

    zarn_cgraph * big = zarn_new_graph_custom(g.ctx, 64, false);
    // The first argument is the source and the second the target. The two hash sets differ in
    // size, so a key can land in another slot, and its use count has to move with it. That is why
    // counts are compared through a lookup and not by index.
    zarn_graph_cpy(gf, big);
    EXPECT_EQ(big->n_nodes, gf->n_nodes);
    EXPECT_EQ(big->n_leafs, gf->n_leafs);
    EXPECT_EQ(big->order, ZARN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(big->uid, 0u) << "copying does not carry the uid";
    for (int i = 0; i < gf->n_nodes; ++i) EXPECT_EQ(big->nodes[i], gf->nodes[i]);
    for (int i = 0; i < gf->n_leafs; ++i) EXPECT_EQ(big->leafs[i], gf->leafs[i]);
    for (zarn_tensor * t : { a, b, c, d }) {
        EXPECT_EQ(use_count(big, t), use_count(gf, t)) << t->name;
        EXPECT_TRUE(zarn_hash_contains(&big->visited_hash_set, t));
    }
    // a key already present keeps its slot and gets the count there
    zarn_graph_cpy(gf, big);
    EXPECT_EQ(use_count(big, a), 2);

    // The duplicate keeps the size of 16 and gains gradient arrays that its source lacks. Both
    // graphs answer null for a missing gradient, whether the arrays are empty or not there at all.
    zarn_cgraph * dup = zarn_graph_dup(g.ctx, gf, true);
    EXPECT_EQ(dup->size, 16);
    ASSERT_NE(dup->grads, nullptr);
    EXPECT_EQ(zarn_graph_get_grad(dup, d), nullptr);
    EXPECT_EQ(zarn_graph_get_grad(gf, d), nullptr) << "no gradient arrays";
    EXPECT_EQ(zarn_graph_n_nodes(dup), 2);
    EXPECT_EQ(zarn_graph_get_tensor(dup, "a"), a);

    // The range is half open, so 1 to 2 holds just node 1. The view borrows the arrays of gf, its
    // size of 0 leaves no room to add nodes, and its counts still describe the whole graph: a has
    // 2 although one of its readers is outside the range.
    zarn_cgraph view = zarn_graph_view(gf, 1, 2);
    EXPECT_EQ(view.size, 0);
    EXPECT_EQ(view.n_nodes, 1);
    EXPECT_EQ(view.n_leafs, 0);
    EXPECT_EQ(view.nodes[0], d);
    EXPECT_EQ(view.use_counts, gf->use_counts);
    EXPECT_EQ(view.order, gf->order);
    EXPECT_EQ(use_count(&view, a), 2);

    zarn_graph_clear(gf);
    EXPECT_EQ(gf->n_nodes, 0);
    EXPECT_EQ(gf->n_leafs, 0);
    EXPECT_FALSE(zarn_hash_contains(&gf->visited_hash_set, a));
    // Only c is expanded this time, so a has a single reader. A count left from before the clear
    // would show as 3.
    zarn_build_forward_expand(gf, c);
    EXPECT_EQ(use_count(gf, a), 1) << "a new visit counts afresh";
    EXPECT_EQ(gf->n_nodes, 1);
}

TEST(core_graph, copy_carries_node_gradients) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a");
    zarn_tensor * c = zarn_dup(g.ctx, a);
    zarn_tensor * d = zarn_dup(g.ctx, c);
    zarn_cgraph * gb = zarn_new_graph_custom(g.ctx, 16, true);
    zarn_build_forward_expand(gb, d);
    zarn_tensor * gc = g.leaf("grad c");
    zarn_tensor * gd = g.leaf("grad d");
    zarn_tensor * acc = g.leaf("acc d");
    zarn_tensor * ga = g.leaf("grad a");
    // The gradient arrays are indexed by hash slot and not by node number, so the tensor must
    // already have been visited. The gradient tensors themselves were made after expansion and are
    // not part of the graph.
    gb->grads[zarn_hash_find(&gb->visited_hash_set, c)] = gc;
    gb->grads[zarn_hash_find(&gb->visited_hash_set, d)] = gd;
    gb->grad_accs[zarn_hash_find(&gb->visited_hash_set, d)] = acc;
    gb->grads[zarn_hash_find(&gb->visited_hash_set, a)] = ga;

    zarn_cgraph * copy = zarn_new_graph_custom(g.ctx, 32, true);
    zarn_graph_cpy(gb, copy);
    EXPECT_EQ(zarn_graph_get_grad(copy, c), gc);
    EXPECT_EQ(zarn_graph_get_grad(copy, d), gd);
    EXPECT_EQ(zarn_graph_get_grad_acc(copy, d), acc);
    EXPECT_EQ(zarn_graph_get_grad_acc(copy, c), nullptr);
    // The copy walks the nodes for gradients, so the entry set for leaf a stays behind.
    EXPECT_EQ(zarn_graph_get_grad(copy, a), nullptr) << "leaf gradients are not copied";
    EXPECT_EQ(zarn_graph_get_grad(copy, gc), nullptr) << "not in the graph";
}

TEST(core_graph, reset_sets_loss_gradient_and_clears_the_rest) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a", 1);
    zarn_tensor * m = g.leaf("m");
    zarn_tensor * v = g.leaf("v");
    zarn_tensor * loss = zarn_dup(g.ctx, a);
    // A loss must be a single F32 value, which is why a was made with one element.
    zarn_set_loss(loss);
    zarn_tensor * other = zarn_dup(g.ctx, loss);
    // an optimizer step node, wired by hand: moments in sources 2 and 3
    zarn_tensor * step = zarn_dup(g.ctx, other);
    step->op = ZARN_OP_OPT_STEP_ADAMW;
    // The moments are linked before expansion so that they are reachable from the step node when
    // the graph is built.
    step->src[2] = m;
    step->src[3] = v;

    zarn_cgraph * gb = zarn_new_graph_custom(g.ctx, 16, true);
    zarn_build_forward_expand(gb, step);

    zarn_tensor * acc_loss  = g.leaf("acc loss", 1);
    // Its three elements differ from the single element of the node it belongs to. Reset has to
    // clear the accumulator by its own size.
    zarn_tensor * acc_other = g.leaf("acc other", 3);
    zarn_tensor * empty     = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 0);
    gb->grad_accs[zarn_hash_find(&gb->visited_hash_set, loss)]  = acc_loss;
    gb->grad_accs[zarn_hash_find(&gb->visited_hash_set, other)] = acc_other;
    gb->grad_accs[zarn_hash_find(&gb->visited_hash_set, step)]  = empty;

    // Filling with 7 makes sure that the zeros and the one seen later were written by the reset.
    // The empty accumulator has no data and is left out here, but reset must still get past it.
    for (zarn_tensor * t : { m, v, acc_loss, acc_other }) {
        float * f = zarn_get_data_f32(t);
        for (int64_t i = 0; i < zarn_nelements(t); ++i) f[i] = 7.0f;
    }
    zarn_graph_reset(gb);
    zarn_graph_reset(nullptr);
    // The gradient of the loss with respect to itself is 1, which is where a backward pass starts.
    // The other accumulators and both moments go to 0.
    EXPECT_EQ(zarn_get_data_f32(acc_loss)[0], 1.0f);
    for (zarn_tensor * t : { m, v, acc_other }) {
        for (int64_t i = 0; i < zarn_nelements(t); ++i) EXPECT_EQ(zarn_get_data_f32(t)[i], 0.0f) << t->name;
    }
}

TEST(core_graph, set_zero_reaches_backend_buffers) {
    graph_ctx g(1 << 16, true);
    zarn_tensor * t = g.leaf("t", 6);
    alignas(64) static float host[6] = { 1, 2, 3, 4, 5, 6 };
    zarn_backend_buffer_t buf = zarn_backend_cpu_buffer_from_ptr(host, sizeof(host));
    ASSERT_NE(buf, nullptr);
    // The context allocates no data, so the buffer and data pointer are set by hand. Both are
    // needed: one says who owns the memory, the other where the tensor lies in it.
    t->buffer = buf;
    t->data = host;
    zarn_set_zero(t);
    for (float f : host) EXPECT_EQ(f, 0.0f);

    zarn_tensor * acc = g.leaf("acc", 1);
    acc->buffer = buf;
    // The accumulator points at the third float of the host array, so the 1 written by the reset
    // has to appear in host[2].
    acc->data = host + 2;
    zarn_tensor * loss = zarn_dup(g.ctx, g.leaf("x", 1));
    zarn_set_loss(loss);
    zarn_cgraph * gb = zarn_new_graph_custom(g.ctx, 8, true);
    zarn_build_forward_expand(gb, loss);
    gb->grad_accs[zarn_hash_find(&gb->visited_hash_set, loss)] = acc;
    zarn_graph_reset(gb);
    EXPECT_EQ(host[2], 1.0f);
    zarn_backend_buffer_free(buf);
}

TEST(core_graph, flags_and_lookup) {
    graph_ctx g;
    zarn_tensor * a = g.leaf("a");
    zarn_tensor * v = zarn_view_tensor(g.ctx, a);
    // A view of a view links straight to the tensor that owns the data. Marking vv therefore
    // reaches a in one step and passes v by.
    zarn_tensor * vv = zarn_view_tensor(g.ctx, v);
    zarn_set_output(vv);
    EXPECT_TRUE(vv->flags & ZARN_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(a->flags & ZARN_TENSOR_FLAG_OUTPUT) << "the view source is marked too";
    EXPECT_FALSE(v->flags & ZARN_TENSOR_FLAG_OUTPUT) << "views record the base, not the middle view";
    zarn_set_input(a);
    EXPECT_EQ(a->flags, ZARN_TENSOR_FLAG_INPUT | ZARN_TENSOR_FLAG_OUTPUT);

    zarn_tensor * n = zarn_set_name(zarn_dup(g.ctx, a), "a");
    zarn_cgraph * gf = zarn_new_graph(g.ctx);
    zarn_build_forward_expand(gf, n);
    // Node n carries the same name, so the result shows which list is searched first. Code that
    // looks up a node by name must not share that name with a leaf.
    EXPECT_EQ(zarn_graph_get_tensor(gf, "a"), a) << "leafs are searched first";
    EXPECT_EQ(zarn_graph_get_tensor(gf, "nothing"), nullptr);

    zarn_set_zero(zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, 0)); // empty: left alone

    const uint64_t u1 = zarn_graph_next_uid();
    const uint64_t u2 = zarn_graph_next_uid();
    // Numbers start at 1 or above, so they never equal the 0 that a new graph holds.
    EXPECT_GE(u1, 1u);
    EXPECT_EQ(u2, u1 + 1);
}

TEST(core_graph, print_lists_nodes_and_leafs) {
    graph_ctx g;
    zarn_tensor * a = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 4, 3);
    zarn_set_name(a, "weights");
    zarn_set_param(a);
    zarn_tensor * x = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 4, 3);
    zarn_tensor * s = zarn_add(g.ctx, a, x);
    zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 8, true);
    zarn_build_forward_expand(gf, s);
    // The mark column shows x for a parameter and g for a node with a gradient. Nodes print three
    // dimensions and leafs two, as the expected text shows.
    gf->grads[zarn_hash_find(&gf->visited_hash_set, s)] = x; // any tensor marks a gradient

    log_capture cap;
    zarn_graph_print(gf);
    EXPECT_EQ(cap.text,
              "=== GRAPH ===\n"
              "n_nodes = 2\n"
              " -   0: [     4,     3,     1]             NONE x\n"
              " -   1: [     4,     3,     1]              ADD g\n"
              "n_leafs = 1\n"
              " -   0: [     4,     3]     NONE           leaf_0\n"
              "========================================\n");
}

// A file that cannot be opened gives an empty string, so a dump that was never written shows up as
// a text mismatch.
std::string read_file(const std::string & path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The dump identifies nodes by address, so the expected text must use the same printf form as the
// library.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

TEST(core_graph, dump_dot_writes_graphviz_text) {
    graph_ctx g;
    zarn_tensor * w = zarn_set_name(zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 4, 3), "w");
    zarn_set_param(w);
    zarn_tensor * x = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F16, 2);
    zarn_tensor * y = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, 4, 3, 2);
    zarn_tensor * s = zarn_add(g.ctx, y, w);
    zarn_tensor * d = zarn_dup(g.ctx, x);
    zarn_tensor * gs = zarn_dup(g.ctx, s); // stands for the gradient of s
    zarn_cgraph * gb = zarn_new_graph_custom(g.ctx, 16, true);
    zarn_build_forward_expand(gb, s);
    zarn_build_forward_expand(gb, d);
    zarn_build_forward_expand(gb, gs);
    // Expansion named this tensor after its position, so the name can only be emptied afterwards.
    zarn_set_name(gs, "");
    gb->grads[zarn_hash_find(&gb->visited_hash_set, s)] = gs;

    char path[] = "/tmp/zarn-dot-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The call above creates the file and leaves it open. The dump opens it by path, so this
    // descriptor is no longer needed.
    close(fd);
    log_capture cap;
    zarn_graph_dump_dot(gb, nullptr, path);
    const std::string text = read_file(path);
    unlink(path);

    const std::string P = "  \"";
    std::string expect =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = TB;\n" +
        // nodes: w is a parameter, s has a gradient, d has none; gs is a gradient and gets no record
        P + ptr(w) + "\" [ style = filled; fillcolor = yellow; shape = record; label=\"w (f32)|0 [4, 3] | <x>none\"; ]\n" +
        P + ptr(s) + "\" [ style = filled; fillcolor = green; shape = record; label=\"node_1 (f32)|1 [4, 3, 2] | <x>x+y | <g>x\"; ]\n" +
        P + ptr(d) + "\" [ style = filled; fillcolor = white; shape = record; label=\"node_2 (f32)|2 [2, 1] | <x>x\"; ]\n" +
        // leafs: small ones with data show one mark per element
        P + ptr(y) + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>leaf_0 (f32)|CONST 0 [4, 3]\"; ]\n" +
        P + ptr(x) + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>leaf_1 (f16)|CONST 1 [2, 1] | (#, #)\"; ]\n" +
        // edges; the gradient's edge ends at the node it belongs to
        P + ptr(y) + "\" -> \"" + ptr(s) + "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n" +
        P + ptr(w) + "\" -> \"" + ptr(s) + "\" [ arrowhead = vee; style = solid; label = \"src 1\"; ]\n" +
        P + ptr(x) + "\" -> \"" + ptr(d) + "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n" +
        P + ptr(s) + "\" -> \"" + ptr(s) + "\" [ arrowhead = empty; style = dashed; label = \"src 0\"; ]\n" +
        "}\n";
    // d's type is f16 like x: fix the expectation's type name
    const std::string wrong = "node_2 (f32)";
    // Only the first match is replaced, which is enough because node_2 has one record.
    expect.replace(expect.find(wrong), wrong.size(), "node_2 (f16)");
    EXPECT_EQ(text, expect);
    EXPECT_EQ(cap.text, std::string("zarn_graph_dump_dot: dot -Tpng ") + path + " -o " + path + ".png && open " + path + ".png\n");

    // with a forward graph, a node with a gradient outside it is light blue
    zarn_cgraph * gf = zarn_new_graph_custom(g.ctx, 16, false);
    zarn_build_forward_expand(gf, d);
    // The earlier call replaced the X characters with the real name, and a new one needs the
    // template back. Both strings have the same length, so the array is large enough.
    strcpy(path, "/tmp/zarn-dot-XXXXXX");
    const int fd2 = mkstemp(path);
    ASSERT_GE(fd2, 0);
    close(fd2);
    zarn_graph_dump_dot(gb, gf, path);
    const std::string text2 = read_file(path);
    unlink(path);
    // s has a gradient in gb but is not in gf, which holds only d and its source.
    EXPECT_NE(text2.find(ptr(s) + "\" [ style = filled; fillcolor = lightblue;"), std::string::npos) << text2;
}

// A chain x -> y -> z of unary nodes built by hand, with a consumer outside the chain on demand.
struct fuse_fixture {
    graph_ctx g;
    zarn_tensor * a;
    zarn_tensor * x;
    zarn_tensor * y;
    zarn_tensor * z;
    zarn_cgraph * gf;

    // make_x runs once g and a exist, but before y, z and gf are set, so it may use only those
    // two. The optional reader is added after the chain, which leaves x, y and z at nodes 0, 1 and
    // 2.
    explicit fuse_fixture(bool outside_reader, zarn_tensor * (*make_x)(fuse_fixture &) = nullptr) {
        a = g.leaf("a");
        x = make_x ? make_x(*this) : zarn_dup(g.ctx, a);
        y = zarn_dup(g.ctx, x);
        z = zarn_dup(g.ctx, y);
        gf = zarn_new_graph(g.ctx);
        zarn_build_forward_expand(gf, z);
        if (outside_reader) {
            zarn_build_forward_expand(gf, zarn_add(g.ctx, x, z));
        }
    }

    bool can_fuse(const std::vector<int> & outputs) {
        const int idxs[3] = { 0, 1, 2 };
        // The first operation is taken from x itself, so a chain that starts with a view passes
        // the operation check and gets as far as the view rules.
        const enum zarn_op ops[3] = { x->op, ZARN_OP_DUP, ZARN_OP_DUP };
        return zarn_can_fuse_subgraph_ext(gf, idxs, 3, ops, outputs.data(), (int) outputs.size());
    }
};

TEST(core_fuse, chain_with_outside_reader_needs_it_as_output) {
    {
        fuse_fixture f(false);
        EXPECT_TRUE(f.can_fuse({ 2 }));
    }
    {
        fuse_fixture f(true);
        EXPECT_FALSE(f.can_fuse({ 2 })) << "x is read outside the chain";
        EXPECT_TRUE(f.can_fuse({ 0, 2 })) << "listed among the outputs";
        // Index 99 ends the search before 0 and 2 are reached, so x counts as not listed and its
        // outside reader blocks the fusion.
        EXPECT_FALSE(f.can_fuse({ 99, 0, 2 })) << "the output search stops at an index past the nodes";
    }
    {
        fuse_fixture f(false);
        zarn_set_output(f.y);
        EXPECT_FALSE(f.can_fuse({ 2 })) << "an output node inside the chain";
    }
    {
        fuse_fixture f(false);
        const int idxs[3] = { 0, 1, 2 };
        const enum zarn_op wrong[3] = { ZARN_OP_DUP, ZARN_OP_ADD, ZARN_OP_DUP };
        const int out = 2;
        EXPECT_FALSE(zarn_can_fuse_subgraph_ext(f.gf, idxs, 3, wrong, &out, 1)) << "operation mismatch";
        const int past[3] = { 0, 1, 7 };
        const enum zarn_op ops[3] = { ZARN_OP_DUP, ZARN_OP_DUP, ZARN_OP_DUP };
        EXPECT_FALSE(zarn_can_fuse_subgraph_ext(f.gf, past, 3, ops, &out, 1)) << "index past the nodes";
        EXPECT_TRUE(zarn_can_fuse_subgraph_ext(f.gf, idxs, 0, ops, &out, 1)) << "an empty chain";
        // This changes the fixture for good, so it comes after the checks that expect the node to
        // be computed.
        f.y->flags &= ~ZARN_TENSOR_FLAG_COMPUTE;
        EXPECT_FALSE(zarn_can_fuse_subgraph_ext(f.gf, idxs, 3, ops, &out, 1)) << "a node not computed";
    }
    abort_result r = run_in_child([] {
        fuse_fixture f(false);
        const int idxs[1] = { 0 };
        const enum zarn_op ops[1] = { ZARN_OP_DUP };
        zarn_can_fuse_subgraph_ext(f.gf, idxs, 1, ops, nullptr, 0);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(outputs && num_outputs > 0) failed");
}

TEST(core_fuse, views_must_see_the_chain_or_weights) {
    {
        // x views a plain data tensor outside the chain
        fuse_fixture f(false, [](fuse_fixture & s) { return zarn_view_1d(s.g.ctx, s.a, 2, 4); });
        EXPECT_FALSE(f.can_fuse({ 2 }));
    }
    {
        // the same view of a tensor in a weights buffer is fine
        alignas(64) static float host[16];
        // The fixture takes a plain function pointer, so this lambda cannot capture anything. It
        // can use the host array because that is static.
        fuse_fixture f(false, [](fuse_fixture & s) {
            zarn_backend_buffer_t buf = zarn_backend_cpu_buffer_from_ptr(host, sizeof(host));
            zarn_backend_buffer_set_usage(buf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
            s.a->buffer = buf;
            return zarn_view_1d(s.g.ctx, s.a, 2, 4);
        });
        EXPECT_TRUE(f.can_fuse({ 2 }));
        // a trainable weight may change under the fused step
        f.a->flags |= ZARN_TENSOR_FLAG_PARAM;
        EXPECT_FALSE(f.can_fuse({ 2 }));
        // The handle was local to the lambda, and a is the only place that still holds it. The
        // host array is not freed by this test.
        zarn_backend_buffer_free(f.a->buffer);
    }
}

} // namespace
