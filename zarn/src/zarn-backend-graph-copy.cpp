// Graph copy onto another backend and side-by-side comparison of two backends (diagnostics).
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <cstdlib>
#include <cstring>

// Duplicates a computation graph onto a second backend and compares the results of two backends
// for its nodes. The copy runs in passes that share one hash set: the first duplicates every
// reachable tensor record, then one buffer is allocated for the duplicates that own memory, then
// the data is copied, and last the node list is rebuilt in the same order. A tensor's slot in the
// hash set indexes both the array of duplicates and the array of done flags. Node i of the copy
// therefore matches node i of the source.
static struct zarn_tensor * graph_copy_dup_tensor(struct zarn_hash_set hash_set, struct zarn_tensor ** node_copies,
                                                  struct zarn_context * ctx_allocated, struct zarn_context * ctx_unallocated,
                                                  struct zarn_tensor * src) {
    ZARN_ASSERT(src != NULL);
    ZARN_ASSERT(src->data && "graph must be allocated");

    size_t id = zarn_hash_insert(&hash_set, src);
    if (id == ZARN_HASHSET_ALREADY_EXISTS) {
        // A tensor reached again through another path yields the duplicate made the first time, so
        // shared sources stay shared in the copy.
        return node_copies[zarn_hash_find(&hash_set, src)];
    }

    // Views go to the context that gets no buffer: their address comes from the duplicate of the
    // tensor they look into, and memory of their own would detach them from it.
    struct zarn_tensor * dst = zarn_dup_tensor(src->data && !src->view_src ? ctx_allocated : ctx_unallocated, src);
    if (src->view_src != NULL) {
        dst->view_src  = graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    dst->flags = src->flags;
    zarn_set_name(dst, src->name);
    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        dst->nb[i] = src->nb[i];
    }

    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        struct zarn_tensor * s = src->src[i];
        if (s == NULL) {
            continue;
        }
        dst->src[i] = graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, s);
    }

    node_copies[id] = dst;
    return dst;
}

// Fills the duplicates with data once their buffer exists. The flag is set before the recursion,
// so a tensor shared by several nodes is copied once.
static void graph_copy_init_tensor(struct zarn_hash_set * hash_set, struct zarn_tensor ** node_copies, bool * node_init,
                                   struct zarn_tensor * src) {
    size_t id = zarn_hash_find(hash_set, src);
    if (node_init[id]) {
        return;
    }
    node_init[id] = true;

    struct zarn_tensor * dst = node_copies[id];
    if (dst->view_src != NULL) {
        // The viewed tensor must be set up before the view, since the view's address is that
        // tensor's address plus view_offs.
        graph_copy_init_tensor(hash_set, node_copies, node_init, src->view_src);
        enum zarn_status status = zarn_backend_view_init(dst);
        ZARN_ASSERT(status == ZARN_STATUS_SUCCESS);
    } else {
        zarn_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        struct zarn_tensor * s = src->src[i];
        if (s == NULL) {
            continue;
        }
        graph_copy_init_tensor(hash_set, node_copies, node_init, s);
    }
}

struct zarn_backend_graph_copy zarn_backend_graph_copy(zarn_backend_t backend, struct zarn_cgraph * graph) {
    ZARN_ASSERT(graph);
    struct zarn_hash_set hash_set = zarn_hash_set_new(graph->visited_hash_set.size);
    struct zarn_tensor ** node_copies = (struct zarn_tensor **) calloc(hash_set.size, sizeof(node_copies[0]));
    bool * node_init = (bool *) calloc(hash_set.size, sizeof(node_init[0]));

    struct zarn_init_params params = {
        /* .mem_size   = */ zarn_tensor_overhead()*hash_set.size + zarn_graph_overhead_custom(graph->size, false),
        /* .mem_buffer = */ NULL,
        /* .no_alloc   = */ true,
    };
    // Both contexts hold records only. Each is sized for a full hash set of tensors plus one
    // graph, so the split between owners and views need not be known in advance.
    struct zarn_context * ctx_allocated   = zarn_init(params);
    struct zarn_context * ctx_unallocated = zarn_init(params);

    if (ctx_allocated == NULL || ctx_unallocated == NULL || node_copies == NULL || node_init == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate context for graph copy\n", __func__);
        zarn_hash_set_free(&hash_set);
        free(node_copies);
        free(node_init);
        if (ctx_allocated != NULL) {
            zarn_free(ctx_allocated);
        }
        if (ctx_unallocated != NULL) {
            zarn_free(ctx_unallocated);
        }
        return { NULL, NULL, NULL, NULL };
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_dup_tensor(hash_set, node_copies, ctx_allocated, ctx_unallocated, graph->nodes[i]);
    }

    zarn_backend_buffer_t buffer = zarn_backend_alloc_ctx_tensors(ctx_allocated, backend);
    if (buffer == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate buffer for graph copy\n", __func__);
        zarn_hash_set_free(&hash_set);
        free(node_copies);
        free(node_init);
        zarn_free(ctx_allocated);
        zarn_free(ctx_unallocated);
        return { NULL, NULL, NULL, NULL };
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_init_tensor(&hash_set, node_copies, node_init, graph->nodes[i]);
    }

    struct zarn_cgraph * graph_copy = zarn_new_graph_custom(ctx_allocated, graph->size, false);
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        graph_copy->nodes[i] = node_copies[zarn_hash_find(&hash_set, node)];
    }
    graph_copy->n_nodes = graph->n_nodes;

    zarn_hash_set_free(&hash_set);
    free(node_copies);
    free(node_init);

    return { buffer, ctx_allocated, ctx_unallocated, graph_copy };
}

// The graph record lies in ctx_allocated and goes with it, so copy.graph must not be used after
// this call.
void zarn_backend_graph_copy_free(struct zarn_backend_graph_copy copy) {
    zarn_backend_buffer_free(copy.buffer);
    zarn_free(copy.ctx_allocated);
    zarn_free(copy.ctx_unallocated);
}

// Returns false when the graph cannot be copied to backend2. Differences reach the caller through
// the callback alone: a rejected result may end the run early, but the return value is still true.
bool zarn_backend_compare_graph_backend(zarn_backend_t backend1, zarn_backend_t backend2, struct zarn_cgraph * graph,
                                        zarn_backend_eval_callback callback, void * user_data,
                                        struct zarn_tensor ** test_nodes, size_t num_test_nodes) {
    struct zarn_backend_graph_copy copy = zarn_backend_graph_copy(backend2, graph);
    if (copy.buffer == NULL) {
        return false;
    }

    struct zarn_cgraph * g1 = graph;
    struct zarn_cgraph * g2 = copy.graph;

    if (num_test_nodes != 0) {
        ZARN_ASSERT(test_nodes);
        // With chosen nodes the whole graph runs in one call per backend, the comparison comes
        // afterwards, and the callback's answer is not looked at.
        zarn_backend_graph_compute(backend1, g1);
        zarn_backend_graph_compute(backend2, g2);

        bool verified = false;
        for (int i = 0; i < g1->n_nodes; i++) {
            for (size_t j = 0; j < num_test_nodes; ++j) {
                if (g1->nodes[i] == test_nodes[j]) {
                    callback(i, g1->nodes[i], g2->nodes[i], user_data);
                    verified = true;
                }
            }
        }
        // Fails when none of the requested nodes belongs to the graph.
        ZARN_ASSERT(verified);
    } else {
        for (int i = 0; i < g1->n_nodes; i++) {
            struct zarn_tensor * t1 = g1->nodes[i];
            struct zarn_tensor * t2 = g2->nodes[i];
            ZARN_ASSERT(t1->op == t2->op && zarn_are_same_layout(t1, t2));

            // One node runs on each side before the comparison, so later nodes cannot overwrite
            // reused memory first. Each side reads its own earlier results, so a deviation carries
            // on into later nodes.
            struct zarn_cgraph g1v = zarn_graph_view(g1, i, i + 1);
            struct zarn_cgraph g2v = zarn_graph_view(g2, i, i + 1);
            zarn_backend_graph_compute(backend1, &g1v);
            zarn_backend_graph_compute(backend2, &g2v);

            if (t1->op == ZARN_OP_RESHAPE || t1->op == ZARN_OP_VIEW || t1->op == ZARN_OP_PERMUTE || t1->op == ZARN_OP_TRANSPOSE) {
                // These operations only describe existing memory differently, so there is no new
                // data to compare.
                continue;
            }
            if (!callback(i, t1, t2, user_data)) {
                break;
            }
        }
    }

    zarn_backend_graph_copy_free(copy);
    return true;
}
