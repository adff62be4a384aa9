// The backend scheduler: assigns every node of a graph to a backend, cuts the graph into splits, copies
// split inputs between backends and runs the splits in order.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// A run of consecutive graph nodes that one backend computes, plus the tensors it needs copied in
// first. The splits of a plan cover the node list without gaps: each i_end equals the i_start of
// the next split, and the last i_end is n_nodes.
struct zarn_backend_sched_split {
    int backend_id;
    // The range is half open: i_start 3 and i_end 5 mean nodes 3 and 4.
    int i_start;
    int i_end;
    // These are the original tensors, not their copies. The copy belonging to an entry is looked
    // up by the original's hash slot, the split's backend and the current copy slot.
    struct zarn_tensor * inputs[ZARN_SCHED_MAX_SPLIT_INPUTS];
    int n_inputs;
    // a view of the given graph's nodes i_start to i_end
    struct zarn_cgraph graph;
};

// All state of one scheduler. Planning fills the hash tables, the splits and the flat graph;
// allocation then places the flat graph's tensors and sets is_alloc; computing walks the splits. A
// reset clears the hash tables and is_alloc but keeps the arrays and the allocator for the next
// graph.
struct zarn_backend_sched {
    bool is_reset; // assignments cleared since the last planning
    bool is_alloc; // a graph is allocated and may be computed

    int n_backends;

    // The index is the priority: searches start at 0 and take the first match. The last entry is
    // the CPU, which the code addresses as n_backends - 1.
    zarn_backend_t             backends[ZARN_SCHED_MAX_BACKENDS];
    zarn_backend_buffer_type_t bufts[ZARN_SCHED_MAX_BACKENDS];
    zarn_gallocr_t             galloc;

    // per hash slot: the assigned backend and, per backend and copy slot, the copy
    struct zarn_hash_set  hash_set;
    // The value -1 means not assigned yet. Planning fills in entries that are still -1, so a value
    // set beforehand gets past the first pass.
    int *                 hv_tensor_backend_ids;
    struct zarn_tensor ** hv_tensor_copies;

    // per node and leaf of the flat graph, and their versions from the previous planning
    int * node_backend_ids;
    int * leaf_backend_ids;
    // Kept so that allocation can tell whether a tensor at the same position of the flat graph has
    // moved to another buffer type since the last plan.
    int * prev_node_backend_ids;
    int * prev_leaf_backend_ids;
    size_t backend_ids_size;

    // the flat graph the graph allocator places: splits with their input copies in front
    struct zarn_cgraph graph;

    // This array is reallocated when it fills up, so a pointer to an element must be fetched again
    // after it grows.
    struct zarn_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    // pipelining: inputs of consecutive graphs go to different copy slots
    int n_copies;
    // The slot used by the graph planned last; next_copy is the one the following graph will take.
    // With three copies, consecutive graphs use slots 0, 1, 2 and 0 again.
    int cur_copy;
    int next_copy;
    // Entries stay NULL unless pipelining is on, and the code then synchronizes the whole backend
    // instead of waiting for an event.
    zarn_backend_event_t events[ZARN_SCHED_MAX_BACKENDS][ZARN_SCHED_MAX_COPIES];
    struct zarn_tensor * graph_inputs[ZARN_SCHED_MAX_SPLIT_INPUTS];
    int n_graph_inputs;

    // Holds the tensor structs that planning creates: input copies and dependency views. It is set
    // up again in context_buffer for each plan, so those tensors last until the next planning.
    struct zarn_context * ctx;

    zarn_backend_sched_eval_callback callback_eval;
    void *                           callback_eval_user_data;

    char * context_buffer;
    size_t context_buffer_size;

    // Lets a node whose weights lie in host memory run on a higher-priority backend that asks for
    // such work, at the price of copying the weights there.
    bool op_offload;

    int debug;
    // At 1, abort when the allocator refuses a plan although neither the backends' buffer types
    // nor the graph size changed; at 2 or more, abort on any reallocation.
    int debug_realloc;
    int debug_graph_size;
    int debug_prev_graph_size;
};

// These macros need a local variable called sched. Even a plain lookup inserts an unknown tensor,
// so each tensor asked about takes up a slot in the hash set.
#define hash_id(tensor) zarn_hash_find_or_insert(&sched->hash_set, tensor)
#define tensor_backend_id(tensor) sched->hv_tensor_backend_ids[hash_id(tensor)]
// A three-dimensional table laid flat, with the copy slot running fastest. With 2 backends and 3
// copies, slot id 5, backend 1, copy 2 is at 5*2*3 + 1*3 + 2 = 35.
#define tensor_id_copy(id, backend_id, copy_id) sched->hv_tensor_copies[(id) * sched->n_backends * sched->n_copies + (backend_id) * sched->n_copies + (copy_id)]
#define tensor_copy(tensor, backend_id, copy_id) tensor_id_copy(hash_id(tensor), backend_id, copy_id)

// These ops only describe existing data in another way, so they need no computation. Most passes
// skip them, and they take the backend of the tensor they view.
static bool zarn_is_view_op(enum zarn_op op) {
    return op == ZARN_OP_VIEW || op == ZARN_OP_RESHAPE || op == ZARN_OP_PERMUTE || op == ZARN_OP_TRANSPOSE;
}

static int zarn_backend_sched_backend_id(zarn_backend_sched_t sched, zarn_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

// Returns the highest-priority backend that can both read the tensor's buffer and run op, or -1 if
// there is no buffer or no such backend. The op is passed separately because a weight's buffer may
// be tested against the node that reads it.
static int zarn_backend_sched_backend_from_buffer(zarn_backend_sched_t sched, const struct zarn_tensor * tensor,
                                                  const struct zarn_tensor * op) {
    // A view has its data in the tensor it views, so that tensor's buffer counts.
    zarn_backend_buffer_t buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (buffer == NULL) {
        return -1;
    }
    for (int i = 0; i < sched->n_backends; i++) {
        if (zarn_backend_supports_buft(sched->backends[i], buffer->buft) &&
            zarn_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

// Tells whether the backend could read t without a copy. A tensor with no buffer yet is judged by
// the buffer type of the backend it is assigned to, or that its view source is assigned to. With
// neither a buffer nor an assignment the answer is no.
static bool zarn_backend_sched_buffer_supported(zarn_backend_sched_t sched, struct zarn_tensor * t, int backend_id) {
    zarn_backend_buffer_t      buf  = t->view_src ? t->view_src->buffer : t->buffer;
    zarn_backend_buffer_type_t buft = NULL;
    if (buf) {
        buft = buf->buft;
    } else {
        int id = tensor_backend_id(t);
        if (id == -1 && t->view_src) {
            id = tensor_backend_id(t->view_src);
        }
        if (id != -1) {
            buft = sched->bufts[id];
        }
    }
    return buft != NULL && zarn_backend_supports_buft(sched->backends[backend_id], buft);
}

// Leaves the assignment as it was when the backend cannot run the node, so a later sweep or pass
// can still settle it.
static void zarn_backend_sched_set_if_supported(zarn_backend_sched_t sched, struct zarn_tensor * node, int cur_backend_id,
                                                int * node_backend_id) {
    if (zarn_backend_supports_op(sched->backends[cur_backend_id], node)) {
        *node_backend_id = cur_backend_id;
    }
}

// the first pass: tensors that already live in a buffer, user inputs and nodes reading weights
static int zarn_backend_sched_backend_id_from_cur(zarn_backend_sched_t sched, struct zarn_tensor * tensor) {
    int cur_backend_id = zarn_backend_sched_backend_from_buffer(sched, tensor, tensor);
    if (cur_backend_id != -1) {
        return cur_backend_id;
    }
    if (tensor->view_src != NULL) {
        cur_backend_id = zarn_backend_sched_backend_from_buffer(sched, tensor->view_src, tensor);
        if (cur_backend_id != -1) {
            return cur_backend_id;
        }
    }
    // The data already has a fixed place and no backend able to read it can run the op. Planning
    // cannot move the tensor, so it stops here.
    if (tensor->buffer || (tensor->view_src && tensor->view_src->buffer)) {
        zarn_backend_buffer_t buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
        ZARN_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)",
                   tensor->name, zarn_backend_buffer_name(buffer), zarn_op_name(tensor->op));
    }
    if (tensor->flags & ZARN_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1; // user inputs start on the CPU
    }
    // these read the KV cache: let their neighbours decide
    if (tensor->op == ZARN_OP_ROPE || tensor->op == ZARN_OP_FLASH_ATTN_EXT) {
        return -1;
    }
    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        const struct zarn_tensor * src = tensor->src[i];
        if (src == NULL) {
            continue;
        }
        // The first weight found among the sources settles the result, since running the node
        // where its weights lie avoids copying them.
        if (src->buffer != NULL && src->buffer->usage == ZARN_BACKEND_BUFFER_USAGE_WEIGHTS) {
            int src_backend_id = zarn_backend_sched_backend_from_buffer(sched, src, tensor);
            // Takes the weight's place on the CPU as a default that can be overruled. With
            // backends 0 and 1 and the weight in host memory of 1, backend 0 is asked; if it
            // supports the op and wants it, the node goes to 0 and pass 5 arranges a copy of the
            // weight if 0 cannot read it. Otherwise the node stays on 1.
            if (sched->op_offload && src_backend_id == sched->n_backends - 1 && zarn_backend_buffer_is_host(src->buffer)) {
                for (int b = 0; b < src_backend_id; b++) {
                    if (zarn_backend_supports_op(sched->backends[b], tensor) && zarn_backend_offload_op(sched->backends[b], tensor)) {
                        return b;
                    }
                }
            }
            return src_backend_id;
        }
    }
    return -1;
}

// Divides with rounding down, so 500 bytes print as 0K and one byte less than a mebibyte as 1023K.
// The result is the caller's buffer, overwritten by the next call that uses the same one.
static const char * fmt_size(size_t size, char * buf, size_t buf_size) {
    if (size >= 1024*1024) {
        snprintf(buf, buf_size, "%zuM", size/1024/1024);
    } else {
        snprintf(buf, buf_size, "%zuK", size/1024);
    }
    return buf;
}

static void zarn_backend_sched_print_assignments(zarn_backend_sched_t sched, struct zarn_cgraph * graph) {
    char size_buf[32];
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        // Works because splits are stored in node order, so one running index is enough to notice
        // where the next begins.
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].i_start) {
            zarn_backend_t split_backend = sched->backends[sched->splits[cur_split].backend_id];
            std::string line = "\n## SPLIT #" + std::to_string(cur_split) + ": " + zarn_backend_name(split_backend) +
                               " # " + std::to_string(sched->splits[cur_split].n_inputs) + " inputs";
            if (sched->splits[cur_split].n_inputs > 0) {
                line += ": ";
                for (int j = 0; j < sched->splits[cur_split].n_inputs; j++) {
                    const struct zarn_tensor * input = sched->splits[cur_split].inputs[j];
                    char piece[160];
                    snprintf(piece, sizeof(piece), "[%s (%5.5s)] ", input->name,
                             fmt_size(zarn_nbytes(input), size_buf, sizeof(size_buf)));
                    line += piece;
                }
            }
            ZARN_LOG_DEBUG("%s\n", line.c_str());
            cur_split++;
        }
        struct zarn_tensor * node = graph->nodes[i];
        // Level 1 prints the split headers alone; the nodes and their sources need a level of 2 or
        // more.
        if (zarn_is_view_op(node->op) || sched->debug <= 1) {
            continue;
        }
        int node_id = tensor_backend_id(node);
        // This looks in the graph's own hash set, not the scheduler's. The slot must also be
        // marked used, as a lookup may return a free slot for a tensor that is not there.
        size_t slot = zarn_hash_find(&graph->visited_hash_set, node);
        int use_count = slot != ZARN_HASHSET_FULL && zarn_bitset_get(graph->visited_hash_set.used, slot) ? graph->use_counts[slot] : 0;
        char head[256];
        snprintf(head, sizeof(head), "node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, zarn_op_desc(node),
                 node->name, fmt_size(zarn_nbytes(node), size_buf, sizeof(size_buf)),
                 node_id == -1 ? "NULL" : zarn_backend_name(sched->backends[node_id]), "",
                 use_count, (node->flags & ZARN_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        std::string line = head;
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int src_id = tensor_backend_id(src);
            char piece[160];
            snprintf(piece, sizeof(piece), " %20.20s (%5.5s) [%5.5s %8.8s]", src->name,
                     fmt_size(zarn_nbytes(src), size_buf, sizeof(size_buf)),
                     src_id == -1 ? "NULL" : zarn_backend_name(sched->backends[src_id]), "");
            line += piece;
        }
        ZARN_LOG_DEBUG("%s\n", line.c_str());
    }
}

// Takes over the strides as well as the shape, so byte offsets computed for the original also fit
// the copy. The partial copy of experts relies on this.
static struct zarn_tensor * dup_tensor_layout(struct zarn_context * ctx, const struct zarn_tensor * tensor) {
    struct zarn_tensor * dup = zarn_dup_tensor(ctx, tensor);
    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        dup->nb[i] = tensor->nb[i];
    }
    return dup;
}

// Grows all four arrays together, since one size field describes them and the current and previous
// arrays get swapped. It does not shrink them.
static void grow_backend_ids(zarn_backend_sched_t sched, size_t size) {
    if (size <= sched->backend_ids_size) {
        return;
    }
    int ** arrays[] = { &sched->node_backend_ids, &sched->leaf_backend_ids,
                        &sched->prev_node_backend_ids, &sched->prev_leaf_backend_ids };
    for (int ** a : arrays) {
        int * grown = (int *) realloc(*a, size * sizeof(int));
        ZARN_ASSERT(grown != NULL);
        // New entries start at -1, which compares as different from any real backend. The first
        // plan therefore goes through a full reservation.
        for (size_t i = sched->backend_ids_size; i < size; i++) {
            grown[i] = -1;
        }
        *a = grown;
    }
    sched->backend_ids_size = size;
}

// Builds the whole plan in one go: assigns backends in four passes, cuts the splits in a fifth,
// then writes the flat graph. Each pass touches mainly what the earlier ones left open, so their
// order decides which rule wins. Nothing is allocated or computed here.
static void zarn_backend_sched_split_graph(zarn_backend_sched_t sched, struct zarn_cgraph * graph) {
    sched->n_splits       = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset       = false;

    struct zarn_init_params params = {
        /* .mem_size   = */ sched->context_buffer_size,
        /* .mem_buffer = */ sched->context_buffer,
        /* .no_alloc   = */ true,
    };
    // Reinitializing the context in the same buffer drops the copies and dependency views of the
    // previous plan. Only tensor structs go in it, as no_alloc is set; the allocator finds room
    // for their data later.
    zarn_free(sched->ctx);
    sched->ctx = zarn_init(params);
    if (sched->ctx == NULL) {
        ZARN_ABORT("%s: failed to initialize context\n", __func__);
    }
    graph->uid = zarn_graph_next_uid();

    // pass 1: tensors in buffers, user inputs and nodes reading weights
    for (int i = 0; i < graph->n_leafs; i++) {
        struct zarn_tensor * leaf = graph->leafs[i];
        int * leaf_backend_id = &tensor_backend_id(leaf);
        // An entry that is already set, for instance through
        // zarn_backend_sched_set_tensor_backend, is kept.
        if (*leaf_backend_id == -1) {
            *leaf_backend_id = zarn_backend_sched_backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        int * node_backend_id = &tensor_backend_id(node);
        if (*node_backend_id == -1) {
            *node_backend_id = zarn_backend_sched_backend_id_from_cur(sched, node);
        }
    }

    // pass 2: spread assignments to neighbours, non-CPU backends first
    for (int sweep = 0; sweep < 4; sweep++) {
        const bool backward  = sweep % 2 == 1;
        const bool cpu_stops = sweep < 2;
        int cur_backend_id = -1;
        for (int k = 0; k < graph->n_nodes; k++) {
            int i = backward ? graph->n_nodes - 1 - k : k;
            struct zarn_tensor * node = graph->nodes[i];
            if (zarn_is_view_op(node->op)) {
                continue;
            }
            int * node_backend_id = &tensor_backend_id(node);
            if (*node_backend_id != -1) {
                if (cpu_stops && *node_backend_id == sched->n_backends - 1) {
                    cur_backend_id = -1; // the CPU does not spread in the first two sweeps
                } else {
                    cur_backend_id = *node_backend_id;
                }
            } else if (cur_backend_id != -1) {
                // If the node is not supported, cur_backend_id is kept, so the spreading goes on
                // past it to the next node.
                zarn_backend_sched_set_if_supported(sched, node, cur_backend_id, node_backend_id);
            }
        }
    }

    // pass 3: unassigned nodes go where most of their sources already are; assigned nodes move up to a
    // higher-priority backend of the same buffer type when it can read every source
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        if (zarn_is_view_op(node->op)) {
            continue;
        }
        int * node_backend_id = &tensor_backend_id(node);
        if (*node_backend_id == -1) {
            // Starting at -1 lets a backend that can run the node win even if it can read none of
            // the sources.
            int n_supported_best = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!zarn_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                int n_supported = 0;
                for (int j = 0; j < ZARN_MAX_SRC; j++) {
                    struct zarn_tensor * src = node->src[j];
                    if (src == NULL) {
                        continue;
                    }
                    // A source without an assignment says nothing about where its data will be, so
                    // it is not counted.
                    bool assigned = tensor_backend_id(src) != -1 ||
                                    (src->view_src != NULL && tensor_backend_id(src->view_src) != -1);
                    if (assigned && zarn_backend_sched_buffer_supported(sched, src, b)) {
                        n_supported++;
                    }
                }
                // The strict comparison gives a tie to the lower index, which is the higher
                // priority. With counts 1, 2, 2 for backends 0, 1, 2, backend 1 wins.
                if (n_supported > n_supported_best) {
                    n_supported_best = n_supported;
                    *node_backend_id = b;
                }
            }
        } else {
            // Only lower indexes are tried, so a node can move up in priority but not down. The
            // first one that fits ends the search. This also applies to assignments made by the
            // caller.
            for (int b = 0; b < *node_backend_id; b++) {
                if (sched->bufts[b] == sched->bufts[*node_backend_id] && zarn_backend_supports_op(sched->backends[b], node)) {
                    bool supported = true;
                    for (int j = 0; j < ZARN_MAX_SRC; j++) {
                        struct zarn_tensor * src = node->src[j];
                        if (src == NULL) {
                            continue;
                        }
                        if (!zarn_backend_sched_buffer_supported(sched, src, b)) {
                            supported = false;
                            break;
                        }
                    }
                    if (supported) {
                        *node_backend_id = b;
                        break;
                    }
                }
            }
        }
    }

    // pass 4: views follow their sources, sources their nodes, the rest the first capable backend
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        int * cur_backend_id = &tensor_backend_id(node);
        // Views were skipped in passes 2 and 3, so many get their backend here. Nodes come in
        // graph order, so a view source that is an earlier node has been settled by now.
        if (node->view_src != NULL && *cur_backend_id == -1) {
            *cur_backend_id = tensor_backend_id(node->view_src);
        }
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int * src_backend_id = &tensor_backend_id(src);
            // At this point cur_backend_id can itself still be -1, in which case the source stays
            // open until the second loop over the sources below.
            if (*src_backend_id == -1) {
                if (src->view_src != NULL) {
                    *src_backend_id = tensor_backend_id(src->view_src);
                } else {
                    *src_backend_id = *cur_backend_id;
                }
            }
        }
        if (*cur_backend_id == -1) {
            for (int b = 0; b < sched->n_backends; b++) {
                if (zarn_backend_supports_op(sched->backends[b], node)) {
                    *cur_backend_id = b;
                    break;
                }
            }
        }
        // Reached with -1 when no backend supports the op. The passes below index arrays with this
        // value, so planning must not go on.
        ZARN_ASSERT(*cur_backend_id != -1);
        // a source that had nothing to follow yet runs with its node rather than stopping the planning
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src != NULL && tensor_backend_id(src) == -1) {
                tensor_backend_id(src) = *cur_backend_id;
            }
        }
    }

    // pass 5: cut the node list into splits and make copies of inputs the split's backend cannot read
    {
        int i_split = 0;
        // The first split takes the backend of the first node that is not a view. It still starts
        // at node 0, so leading views belong to it.
        struct zarn_backend_sched_split * split = &sched->splits[0];
        split->backend_id = -1;
        int i = 0;
        for (; i < graph->n_nodes; i++) {
            struct zarn_tensor * node = graph->nodes[i];
            if (!zarn_is_view_op(node->op)) {
                split->backend_id = tensor_backend_id(node);
                break;
            }
        }
        if (split->backend_id == -1) {
            split->backend_id = sched->n_backends - 1; // views only: nothing to compute
        }
        split->i_start  = 0;
        split->n_inputs = 0;
        int cur_backend_id = split->backend_id;
        for (; i < graph->n_nodes; i++) {
            struct zarn_tensor * node = graph->nodes[i];
            if (zarn_is_view_op(node->op)) {
                // A view does not start a split; it falls into whichever one is open. With nodes
                // view, A and B on backend 0, C on 1 and D on 0, the splits are 0 to 3, 3 to 4 and
                // 4 to 5, ends excluded.
                continue;
            }
            const int node_backend_id = tensor_backend_id(node);
            ZARN_ASSERT(node_backend_id != -1);

            bool need_new_split = false;
            // A split without inputs gains nothing from being cut, so the two checks below are
            // made just when it has some.
            if (node_backend_id == cur_backend_id && split->n_inputs > 0) {
                for (int j = 0; j < ZARN_MAX_SRC; j++) {
                    struct zarn_tensor * src = node->src[j];
                    if (src == NULL) {
                        continue;
                    }
                    // a weight from an incompatible backend: a new split lets its copy's memory be reused
                    if (src->buffer != NULL && src->buffer->usage == ZARN_BACKEND_BUFFER_USAGE_WEIGHTS) {
                        int src_backend_id = tensor_backend_id(src);
                        if (src_backend_id != cur_backend_id && !zarn_backend_sched_buffer_supported(sched, src, cur_backend_id)) {
                            need_new_split = true;
                            break;
                        }
                    }
                    // The input table is full. A source that would need another entry forces a new
                    // split, while one that already has a copy on this backend does not.
                    if (split->n_inputs == ZARN_SCHED_MAX_SPLIT_INPUTS) {
                        const size_t id = hash_id(src);
                        int src_backend_id = sched->hv_tensor_backend_ids[id];
                        bool supported = zarn_backend_sched_buffer_supported(sched, src, cur_backend_id);
                        if (src_backend_id != cur_backend_id && tensor_id_copy(id, cur_backend_id, 0) == NULL && !supported) {
                            need_new_split = true;
                            break;
                        }
                    }
                }
            }

            if (node_backend_id != cur_backend_id || need_new_split) {
                split->i_end = i;
                i_split++;
                if (i_split >= sched->splits_capacity) {
                    sched->splits_capacity *= 2;
                    sched->splits = (zarn_backend_sched_split *) realloc(sched->splits,
                                        sched->splits_capacity * sizeof(struct zarn_backend_sched_split));
                    ZARN_ASSERT(sched->splits != NULL);
                }
                // Fetched after the possible realloc, which may have moved the array. The new
                // element is not zeroed, so the fields used from here on are set by hand.
                split = &sched->splits[i_split];
                split->backend_id = node_backend_id;
                split->i_start    = i;
                split->n_inputs   = 0;
                cur_backend_id    = node_backend_id;
            }

            for (int j = 0; j < ZARN_MAX_SRC; j++) {
                struct zarn_tensor * src = node->src[j];
                if (src == NULL) {
                    continue;
                }
                size_t src_id = hash_id(src);
                const int src_backend_id = sched->hv_tensor_backend_ids[src_id];
                ZARN_ASSERT(src_backend_id != -1);

                // With pipelining, a user input gets one tensor per copy slot on its own backend.
                // The original stands in the current slot and duplicates fill the rest: with
                // cur_copy 1 of 3, slots 0 and 2 are duplicates.
                if ((src->flags & ZARN_TENSOR_FLAG_INPUT) && sched->n_copies > 1) {
                    // All slots of a tensor and backend are filled together, so looking at slot 0
                    // answers for the whole set. It also keeps an input read by several nodes from
                    // being listed twice.
                    if (tensor_id_copy(src_id, src_backend_id, 0) == NULL) {
                        zarn_backend_t backend = sched->backends[src_backend_id];
                        for (int c = 0; c < sched->n_copies; c++) {
                            struct zarn_tensor * tensor_copy;
                            if (c == sched->cur_copy) {
                                tensor_copy = src;
                            } else {
                                tensor_copy = dup_tensor_layout(sched->ctx, src);
                                zarn_format_name(tensor_copy, "%s#%s#%d", zarn_backend_name(backend), src->name, c);
                            }
                            // input and output: the graph allocator never reuses its memory
                            zarn_set_input(tensor_copy);
                            zarn_set_output(tensor_copy);
                            tensor_id_copy(src_id, src_backend_id, c) = tensor_copy;
                        }
                        int n_graph_inputs = sched->n_graph_inputs++;
                        ZARN_ASSERT(n_graph_inputs < ZARN_SCHED_MAX_SPLIT_INPUTS);
                        sched->graph_inputs[n_graph_inputs] = src;
                    }
                }

                // Being on another backend is not enough for a copy: if this backend can read the
                // source's buffer type, the node uses the source directly.
                if (src_backend_id != cur_backend_id && !zarn_backend_sched_buffer_supported(sched, src, cur_backend_id)) {
                    // A copy made by an earlier split on the same backend is used again, and the
                    // tensor is then not an input of this split. This is why each copy is filled
                    // just once per run.
                    if (tensor_id_copy(src_id, cur_backend_id, 0) == NULL) {
                        zarn_backend_t backend = sched->backends[cur_backend_id];
                        for (int c = 0; c < sched->n_copies; c++) {
                            struct zarn_tensor * tensor_copy = dup_tensor_layout(sched->ctx, src);
                            zarn_format_name(tensor_copy, "%s#%s#%d", zarn_backend_name(backend), src->name, c);
                            // With several slots, a copy must survive while other graphs are in
                            // flight, so its memory may not be shared. With a single slot the
                            // allocator is free to reuse it after the last reader.
                            if (sched->n_copies > 1) {
                                zarn_set_input(tensor_copy);
                                zarn_set_output(tensor_copy);
                            }
                            tensor_id_copy(src_id, cur_backend_id, c) = tensor_copy;
                        }
                        int n_inputs = split->n_inputs++;
                        ZARN_ASSERT(n_inputs < ZARN_SCHED_MAX_SPLIT_INPUTS);
                        split->inputs[n_inputs] = src;
                    }
                    // Changes the caller's graph in place. The new pointer leads into ctx, so the
                    // graph's sources hold only until the next planning sets that context up
                    // again.
                    node->src[j] = tensor_id_copy(src_id, cur_backend_id, sched->cur_copy);
                }
            }
        }
        split->i_end = graph->n_nodes;
        sched->n_splits = i_split + 1;
    }

    if (sched->debug) {
        zarn_backend_sched_print_assignments(sched, graph);
    }

    // the flat graph: per split, its input dependencies and copies, then its nodes
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    // Swapping the pointers makes the last plan's ids the previous ones without copying. The
    // arrays now current hold an older plan and are overwritten from index 0 below.
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    // An upper bound for both lists. Each split input adds two nodes, a dependency view and a
    // copy. Among the leafs it adds n_copies entries, and the graph inputs add at most
    // ZARN_SCHED_MAX_SPLIT_INPUTS times n_copies more, which the factor 2 covers as there is at
    // least one split.
    int graph_size = std::max(graph->n_nodes, graph->n_leafs) + sched->n_splits*ZARN_SCHED_MAX_SPLIT_INPUTS*2*sched->n_copies;
    sched->debug_prev_graph_size = sched->debug_graph_size;
    sched->debug_graph_size      = graph_size;
    if (sched->graph.size < graph_size) {
        sched->graph.size  = graph_size;
        sched->graph.nodes = (struct zarn_tensor **) realloc(sched->graph.nodes, graph_size * sizeof(struct zarn_tensor *));
        sched->graph.leafs = (struct zarn_tensor **) realloc(sched->graph.leafs, graph_size * sizeof(struct zarn_tensor *));
        ZARN_ASSERT(sched->graph.nodes != NULL);
        ZARN_ASSERT(sched->graph.leafs != NULL);
    }
    grow_backend_ids(sched, (size_t) graph_size + graph->n_leafs);
    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;

    struct zarn_cgraph * graph_copy = &sched->graph;

    for (int i = 0; i < sched->n_splits; i++) {
        struct zarn_backend_sched_split * split = &sched->splits[i];
        split->graph = zarn_graph_view(graph, split->i_start, split->i_end);

        zarn_backend_t backend = sched->backends[split->backend_id];
        // Runs before the nodes are taken over below, so whatever order the backend sets through
        // the view is the one that gets allocated.
        if (backend->iface.graph_optimize != NULL) {
            backend->iface.graph_optimize(backend, &split->graph);
        }

        for (int j = 0; j < split->n_inputs; j++) {
            struct zarn_tensor * input     = split->inputs[j];
            const size_t         input_id  = hash_id(input);
            struct zarn_tensor * input_cpy = tensor_id_copy(input_id, split->backend_id, sched->cur_copy);

            // a dependency view keeps the input alive until it has been copied
            struct zarn_tensor * input_dep = zarn_view_tensor(sched->ctx, input);
            // Naming the input as a source makes the allocator count this view as a reader.
            // Without it, the input's memory could be given to the copy or to another tensor
            // before the copy has been made.
            input_dep->src[0] = input;
            sched->node_backend_ids[graph_copy->n_nodes] = sched->hv_tensor_backend_ids[input_id];
            graph_copy->nodes[graph_copy->n_nodes++] = input_dep;

            // the copy is placed before the split's own nodes
            sched->node_backend_ids[graph_copy->n_nodes] = split->backend_id;
            graph_copy->nodes[graph_copy->n_nodes++] = input_cpy;
        }

        for (int j = split->i_start; j < split->i_end; j++) {
            // The id is written at the same index as the node and before n_nodes is increased; the
            // allocator reads the two arrays side by side.
            sched->node_backend_ids[graph_copy->n_nodes] = tensor_backend_id(graph->nodes[j]);
            graph_copy->nodes[graph_copy->n_nodes++] = graph->nodes[j];
        }
    }

    // Just the current slot's copies are among the nodes, so the copies of all slots are listed as
    // leafs to give each a place. They are listed in slot order, so a slot keeps its position
    // whichever one is current.
    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            struct zarn_tensor * input = sched->graph_inputs[i];
            size_t id = hash_id(input);
            int backend_id = tensor_backend_id(input);
            for (int c = 0; c < sched->n_copies; c++) {
                struct zarn_tensor * input_cpy = tensor_id_copy(id, backend_id, c);
                sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
                graph_copy->leafs[graph_copy->n_leafs++] = input_cpy;
            }
        }
        for (int i = 0; i < sched->n_splits; i++) {
            struct zarn_backend_sched_split * split = &sched->splits[i];
            int backend_id = split->backend_id;
            for (int j = 0; j < split->n_inputs; j++) {
                struct zarn_tensor * input = split->inputs[j];
                size_t id = hash_id(input);
                for (int c = 0; c < sched->n_copies; c++) {
                    struct zarn_tensor * input_cpy = tensor_id_copy(id, backend_id, c);
                    sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
                    graph_copy->leafs[graph_copy->n_leafs++] = input_cpy;
                }
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        struct zarn_tensor * leaf = graph->leafs[i];
        // a leaf no node reads had nothing to follow: its memory goes with the CPU
        if (tensor_backend_id(leaf) == -1) {
            tensor_backend_id(leaf) = sched->n_backends - 1;
        }
        sched->leaf_backend_ids[graph_copy->n_leafs] = tensor_backend_id(leaf);
        graph_copy->leafs[graph_copy->n_leafs++] = leaf;
    }

    for (int i = 0; i < sched->n_splits; i++) {
        sched->splits[i].graph.uid = zarn_graph_next_uid();
    }
}

// Decides whether a move matters for memory. If backends 0 and 1 share a buffer type, going from 0
// to 1 counts as no change, while going from -1 to 0 counts as one.
static bool backend_ids_differ(zarn_backend_sched_t sched, int a, int b) {
    if (a == b) {
        return false;
    }
    if (a < 0 || b < 0) {
        return true;
    }
    // backends that share a buffer type share memory, so moving between them needs no new plan
    return sched->bufts[a] != sched->bufts[b];
}

// Tries the cheap way first: with unchanged buffer types, the existing reservation is reused. If a
// type changed or the allocator refuses, it reserves anew and tries once more. False means that
// this failed too, and the scheduler must not be marked as allocated.
static bool zarn_backend_sched_alloc_splits(zarn_backend_sched_t sched) {
    bool backend_ids_changed = false;
    for (int i = 0; i < sched->graph.n_nodes && !backend_ids_changed; i++) {
        backend_ids_changed = backend_ids_differ(sched, sched->node_backend_ids[i], sched->prev_node_backend_ids[i]);
    }
    for (int i = 0; i < sched->graph.n_leafs && !backend_ids_changed; i++) {
        backend_ids_changed = backend_ids_differ(sched, sched->leaf_backend_ids[i], sched->prev_leaf_backend_ids[i]);
    }

    // The order of the two conditions matters: the allocator is not asked when ids changed,
    // because its earlier reservation was made for other buffer types.
    if (!backend_ids_changed && zarn_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        return true;
    }

    const bool refused = !backend_ids_changed;
    if ((sched->debug_realloc >= 1 && refused && sched->debug_graph_size == sched->debug_prev_graph_size) ||
        sched->debug_realloc >= 2) {
        ZARN_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                   __func__, sched->debug_graph_size, sched->graph.n_nodes, sched->graph.n_leafs, sched->debug_realloc);
    }

    // Earlier graphs may still be running in the buffers that the reservation below can replace,
    // so all backends must finish first.
    for (int i = 0; i < sched->n_backends; i++) {
        zarn_backend_synchronize(sched->backends[i]);
    }
    // a failed reservation leaves no buffers to place tensors in: report it instead of going on
    if (!zarn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids) ||
        !zarn_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        ZARN_LOG_ERROR("%s: failed to allocate graph\n", __func__);
        return false;
    }
    return true;
}

// Runs the splits in order, first bringing each one's inputs over. It returns without waiting for
// the last work, and at the first failing split it returns that status while earlier splits may
// still be running. It expects a plan whose tensors have been allocated.
static enum zarn_status zarn_backend_sched_compute_splits(zarn_backend_sched_t sched) {
    struct zarn_backend_sched_split * splits = sched->splits;

    struct zarn_tensor *  prev_ids_tensor = NULL;
    std::vector<int32_t>  ids;
    std::vector<uint32_t> used_ids;

    for (int split_id = 0; split_id < sched->n_splits; split_id++) {
        struct zarn_backend_sched_split * split = &splits[split_id];
        int            split_backend_id = split->backend_id;
        zarn_backend_t split_backend    = sched->backends[split_backend_id];
        // Stands for the last use of this copy slot on this backend. It is NULL without
        // pipelining.
        zarn_backend_event_t event      = sched->events[split_backend_id][sched->cur_copy];

        for (int input_id = 0; input_id < split->n_inputs; input_id++) {
            struct zarn_tensor * input         = split->inputs[input_id];
            zarn_backend_t       input_backend = zarn_backend_sched_get_tensor_backend(sched, input);
            struct zarn_tensor * input_cpy     = tensor_copy(input, split_backend_id, sched->cur_copy);

            if (input->flags & ZARN_TENSOR_FLAG_INPUT) {
                // user inputs are written by the host: copy now, once the slot is free again
                if (event != NULL) {
                    zarn_backend_event_synchronize(event);
                } else {
                    zarn_backend_synchronize(split_backend);
                }
                zarn_backend_tensor_copy(input, input_cpy);
                continue;
            }

            if (event != NULL) {
                // Unlike the synchronize call for user inputs, this makes the backend's queue wait
                // and not the host, so the host can go on queueing work.
                zarn_backend_event_wait(split_backend, event);
            } else {
                zarn_backend_synchronize(split_backend);
            }

            // Only the first node is looked at. Pass 5 opens a new split at a node reading a
            // weight from an incompatible backend once the split has inputs, so an expert
            // multiplication can come first in its split.
            struct zarn_tensor * node = split->graph.n_nodes > 0 ? split->graph.nodes[0] : NULL;
            if (node != NULL && input->buffer != NULL &&
                zarn_backend_buffer_get_usage(input->buffer) == ZARN_BACKEND_BUFFER_USAGE_WEIGHTS &&
                zarn_backend_buffer_is_host(input->buffer) &&
                node->op == ZARN_OP_MUL_MAT_ID && node->src[0] == input_cpy) {
                // copy only the experts the ids select
                const int64_t n_expert    = input->ne[2];
                const size_t  expert_size = input->nb[2];

                // The expert data is read directly through input->data below, so the backend that
                // owns it must be done with it.
                zarn_backend_synchronize(input_backend);

                struct zarn_tensor * ids_tensor  = node->src[2];
                zarn_backend_t       ids_backend = split_backend;
                // the ids may be a later input of this split that has not been copied yet: read the original
                for (int i = input_id + 1; i < split->n_inputs; i++) {
                    if (ids_tensor == tensor_copy(split->inputs[i], split_backend_id, sched->cur_copy)) {
                        ids_tensor  = split->inputs[i];
                        ids_backend = zarn_backend_sched_get_tensor_backend(sched, split->inputs[i]);
                        break;
                    }
                }

                // Inputs that share the same ids tensor, also in later splits, reuse the ids and
                // the bit set, which saves a blocking read from the backend each time.
                if (ids_tensor != prev_ids_tensor) {
                    ids.resize(zarn_nbytes(ids_tensor) / sizeof(int32_t));
                    zarn_backend_tensor_get_async(ids_backend, ids_tensor, ids.data(), 0, zarn_nbytes(ids_tensor));
                    zarn_backend_synchronize(ids_backend);

                    used_ids.clear();
                    // One bit per expert, rounded up to whole words: 60 experts need 2. The clear
                    // before it makes resize set every word to zero, so no bits are left from the
                    // previous ids.
                    used_ids.resize((n_expert + 31) / 32);
                    for (int64_t i1 = 0; i1 < ids_tensor->ne[1]; i1++) {
                        for (int64_t i0 = 0; i0 < ids_tensor->ne[0]; i0++) {
                            // The strides are in bytes and are turned into int32 steps, so rows
                            // with gaps work. With nb 4 and 16, the entry i1 = 1, i0 = 1 is at 4 +
                            // 1 = 5.
                            int32_t id = ids[i1*ids_tensor->nb[1]/sizeof(int32_t) + i0*ids_tensor->nb[0]/sizeof(int32_t)];
                            ZARN_ASSERT(id >= 0 && id < n_expert);
                            // Id 37 sets bit 5 of word 1.
                            used_ids[id / 32] |= 1u << (id % 32);
                        }
                    }
                    prev_ids_tensor = ids_tensor;
                }

                auto is_used = [&](int64_t id) { return (used_ids[id / 32] >> (id % 32)) & 1u; };
                auto copy_experts = [&](int64_t first_id, int64_t last_id) {
                    // Source and destination use the same offset, so experts that are skipped
                    // leave gaps in the copy and the ids need no change. With experts of 1000
                    // bytes, ids 1 to 3 of 8 give offset 1000, size 3000 and 512 bytes of padding.
                    // The padding is capped at one expert, which keeps it inside the tensor, and
                    // is 0 after the last expert.
                    const size_t expert_offset = first_id * expert_size;
                    const size_t copy_size     = (last_id - first_id + 1) * expert_size;
                    // a little past the last expert: kernels may read ahead into the next one
                    const size_t padding_end   = last_id < n_expert - 1 ? std::min<size_t>(expert_size, 512) : 0;
                    zarn_backend_tensor_set_async(split_backend, input_cpy, (const uint8_t *) input->data + expert_offset,
                                                  expert_offset, copy_size + padding_end);
                };

                int64_t id = 0;
                while (id < n_expert && !is_used(id)) {
                    id++;
                }
                if (id == n_expert) {
                    continue; // no expert in use: nothing to copy
                }
                int64_t first_id = id;
                int64_t last_id  = id;
                // Joins neighbouring ids into one transfer. Used ids 1, 2, 3 and 6 give the runs 1
                // to 3 and 6 to 6; the first is sent on reaching 6, the second after the loop.
                for (++id; id < n_expert; ++id) {
                    if (!is_used(id)) {
                        continue;
                    }
                    if (id == last_id + 1) {
                        last_id = id;
                        continue;
                    }
                    copy_experts(first_id, last_id);
                    first_id = id;
                    last_id  = id;
                }
                copy_experts(first_id, last_id);
                continue;
            }

            // The backend may lack an asynchronous copy or decline this pair of backends by
            // returning false. The fallback is a blocking copy, so the source must be finished and
            // the slot free from the host's point of view; a wait in the queue would not be
            // enough.
            if (split_backend->iface.cpy_tensor_async == NULL ||
                !split_backend->iface.cpy_tensor_async(input_backend, split_backend, input, input_cpy)) {
                zarn_backend_synchronize(input_backend);
                if (event != NULL) {
                    zarn_backend_event_synchronize(event);
                } else {
                    zarn_backend_synchronize(split_backend);
                }
                zarn_backend_tensor_copy(input, input_cpy);
            }
        }

        if (sched->callback_eval == NULL) {
            enum zarn_status ec = zarn_backend_graph_compute_async(split_backend, &split->graph);
            if (ec != ZARN_STATUS_SUCCESS) {
                return ec;
            }
        } else {
            // compute up to each node the callback wants to see, then show it
            for (int j0 = 0; j0 < split->graph.n_nodes; j0++) {
                struct zarn_tensor * t = split->graph.nodes[j0];
                bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                int j1 = j0;
                // Asks about further nodes until one is wanted or the split ends. If node 2 of 5
                // is wanted, nodes 0 to 2 are computed together and node 2 is shown, then 3 and 4
                // run as a second part.
                while (!need && j1 < split->graph.n_nodes - 1) {
                    t = split->graph.nodes[++j1];
                    need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                }
                struct zarn_cgraph gv = zarn_graph_view(&split->graph, j0, j1 + 1);
                enum zarn_status ec = zarn_backend_graph_compute_async(split_backend, &gv);
                if (ec != ZARN_STATUS_SUCCESS) {
                    return ec;
                }
                // The callback may read the node's data, so the part must be complete before it is
                // shown.
                zarn_backend_synchronize(split_backend);
                // A false answer ends this split early, but the loop over the splits goes on with
                // the next one.
                if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
                    break;
                }
                j0 = j1;
            }
        }

        // Marks the point in the backend's queue after which this split is done with its copies.
        // The next graph that gets the same slot waits for it before overwriting them.
        if (split->n_inputs > 0 && event != NULL) {
            zarn_backend_event_record(event, split_backend);
        }
    }
    return ZARN_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Public interface

zarn_backend_sched_t zarn_backend_sched_new(zarn_backend_t * backends, zarn_backend_buffer_type_t * bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload) {
    ZARN_ASSERT(n_backends > 0);
    ZARN_ASSERT(n_backends <= ZARN_SCHED_MAX_BACKENDS);
    // The planning passes treat the last index as the CPU, for user inputs, for leafs nobody reads
    // and in the sweeps, so the order of the list matters.
    ZARN_ASSERT(zarn_backend_dev_type(zarn_backend_get_device(backends[n_backends - 1])) == ZARN_BACKEND_DEVICE_TYPE_CPU);

    // Zeroed memory is relied on: is_reset starts as false, the events, the context and the
    // growing arrays start as NULL, and their sizes as 0.
    auto * sched = (zarn_backend_sched *) calloc(1, sizeof(struct zarn_backend_sched));
    ZARN_ASSERT(sched != NULL);

    const char * debug_env = getenv("ZARN_SCHED_DEBUG");
    // An unset variable and one that does not start with a number both give 0, which turns the
    // output off.
    sched->debug = debug_env ? atoi(debug_env) : 0;
    const char * debug_realloc_env = getenv("ZARN_SCHED_DEBUG_REALLOC");
    sched->debug_realloc = debug_realloc_env ? atoi(debug_realloc_env) : 0;

    sched->n_backends = n_backends;
    sched->n_copies   = parallel ? ZARN_SCHED_MAX_COPIES : 1;

    // The size is fixed for the scheduler's lifetime. Later calls assert that a graph's nodes and
    // leafs together fit in it, so graph_size must allow for the largest graph.
    sched->hash_set              = zarn_hash_set_new(graph_size);
    // Sized by the hash set's own size rather than graph_size, because the slots index this array.
    // The contents are undefined until the reset at the end fills them with -1.
    sched->hv_tensor_backend_ids = (int *) malloc(sched->hash_set.size * sizeof(int));
    sched->hv_tensor_copies      = (struct zarn_tensor **) calloc(sched->hash_set.size * sched->n_backends * sched->n_copies,
                                                                  sizeof(struct zarn_tensor *));
    ZARN_ASSERT(sched->hv_tensor_backend_ids != NULL);
    ZARN_ASSERT(sched->hv_tensor_copies != NULL);

    // at most one split per node, each with its inputs twice in the flat graph
    const size_t max_splits = graph_size;
    const size_t nodes_size = graph_size + max_splits*ZARN_SCHED_MAX_SPLIT_INPUTS*2;
    grow_backend_ids(sched, nodes_size);

    sched->context_buffer_size = max_splits*ZARN_SCHED_MAX_SPLIT_INPUTS*2*sizeof(struct zarn_tensor) +
                                 zarn_graph_overhead_custom(graph_size, false);
    sched->context_buffer = (char *) malloc(sched->context_buffer_size);
    ZARN_ASSERT(sched->context_buffer != NULL);

    const int initial_splits_capacity = 16;
    sched->splits = (zarn_backend_sched_split *) calloc(initial_splits_capacity, sizeof(struct zarn_backend_sched_split));
    ZARN_ASSERT(sched->splits != NULL);
    sched->splits_capacity = initial_splits_capacity;

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        // Without a list from the caller, each backend uses its default buffer type. Either way a
        // backend must be able to read its own type, or its results would count as unreadable to
        // itself.
        sched->bufts[b]    = bufts ? bufts[b] : zarn_backend_get_default_buffer_type(backends[b]);
        ZARN_ASSERT(zarn_backend_supports_buft(backends[b], sched->bufts[b]));
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = zarn_backend_event_new(backends[b]->device);
            }
        }
    }

    sched->galloc     = zarn_gallocr_new_n(sched->bufts, n_backends);
    sched->op_offload = op_offload;

    // Since is_reset is still false here, this call really clears the tables and does not skip the
    // work.
    zarn_backend_sched_reset(sched);
    return sched;
}

// Accepts NULL. The backends belong to the caller and are not freed.
void zarn_backend_sched_free(zarn_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            zarn_backend_event_free(sched->events[b][c]);
        }
    }
    zarn_gallocr_free(sched->galloc);
    // Goes before context_buffer is freed, because the context was set up inside that memory.
    if (sched->ctx != NULL) {
        zarn_free(sched->ctx);
    }
    zarn_hash_set_free(&sched->hash_set);
    free(sched->splits);
    free(sched->hv_tensor_backend_ids);
    free(sched->hv_tensor_copies);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    free(sched->context_buffer);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    free(sched);
}

// Prepares for another graph by forgetting assignments and copies. Repeated calls are cheap, as
// is_reset skips the clearing, but is_alloc is dropped each time. It does not wait for running
// work.
void zarn_backend_sched_reset(zarn_backend_sched_t sched) {
    ZARN_ASSERT(sched);
    if (!sched->is_reset) {
        zarn_hash_set_reset(&sched->hash_set);
        // Filling every byte with 0xFF makes each int -1, which is the mark for not assigned.
        memset(sched->hv_tensor_backend_ids, -1, sched->hash_set.size * sizeof(sched->hv_tensor_backend_ids[0]));
        memset(sched->hv_tensor_copies, 0,
               sched->hash_set.size * sched->n_backends * sched->n_copies * sizeof(struct zarn_tensor *));
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

// Plans the graph and reports the buffer sizes it would need, one for each backend in sizes. The
// reset at the start drops backends set by hand, and the plan stays in the tables until the next
// reset.
void zarn_backend_sched_reserve_size(zarn_backend_sched_t sched, struct zarn_cgraph * measure_graph, size_t * sizes) {
    ZARN_ASSERT(sched);
    ZARN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    ZARN_ASSERT(sizes);

    zarn_backend_sched_reset(sched);
    zarn_backend_sched_synchronize(sched);
    zarn_backend_sched_split_graph(sched, measure_graph);
    zarn_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids, sizes);
}

// Plans the largest expected graph ahead of time so that later ones fit without a new reservation.
// There is no reset first, so backends set by hand take part in the plan.
bool zarn_backend_sched_reserve(zarn_backend_sched_t sched, struct zarn_cgraph * measure_graph) {
    ZARN_ASSERT(sched);
    ZARN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    zarn_backend_sched_synchronize(sched);
    zarn_backend_sched_split_graph(sched, measure_graph);
    if (!zarn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    // Clears the measured graph's assignments, including those set by hand; they must be set again
    // for the graph that will actually run.
    zarn_backend_sched_reset(sched);
    return true;
}

// Plans the graph and gives its tensors memory. Because planning rewrites node sources, a
// scheduler that already holds a graph must be reset before the next one, which the assert on
// is_alloc enforces.
bool zarn_backend_sched_alloc_graph(zarn_backend_sched_t sched, struct zarn_cgraph * graph) {
    ZARN_ASSERT(sched);
    ZARN_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    ZARN_ASSERT(!sched->is_alloc);

    // The slot is chosen before planning, because planning wires the nodes to the copies of
    // cur_copy. With one copy this stays at 0.
    sched->cur_copy  = sched->next_copy;
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;

    zarn_backend_sched_split_graph(sched, graph);
    if (!zarn_backend_sched_alloc_splits(sched)) {
        return false;
    }
    sched->is_alloc = true;
    return true;
}

// Waits for all backends even after an error, so no queued work is left running when it returns.
enum zarn_status zarn_backend_sched_graph_compute(zarn_backend_sched_t sched, struct zarn_cgraph * graph) {
    enum zarn_status err = zarn_backend_sched_graph_compute_async(sched, graph);
    zarn_backend_sched_synchronize(sched);
    return err;
}

// Runs a graph without waiting for the end. When one is already allocated, the graph argument is
// not looked at and the stored plan runs again, so switching to another graph needs a reset first.
enum zarn_status zarn_backend_sched_graph_compute_async(zarn_backend_sched_t sched, struct zarn_cgraph * graph) {
    ZARN_ASSERT(sched);
    // Clears what an earlier planning left behind. Backends set by hand also clear is_reset and
    // would be lost here, so after setting them the caller has to use
    // zarn_backend_sched_alloc_graph before computing.
    if (!sched->is_reset && !sched->is_alloc) {
        zarn_backend_sched_reset(sched);
    }
    if (!sched->is_alloc) {
        if (!zarn_backend_sched_alloc_graph(sched, graph)) {
            return ZARN_STATUS_ALLOC_FAILED;
        }
    }
    try {
        return zarn_backend_sched_compute_splits(sched);
    } catch (const std::bad_alloc &) {
        // the host arrays of the expert copy
        ZARN_LOG_ERROR("%s: out of host memory\n", __func__);
        return ZARN_STATUS_ALLOC_FAILED;
    }
}

// Blocks until every backend has finished its queued work. Results of an asynchronous run may be
// read after this.
void zarn_backend_sched_synchronize(zarn_backend_sched_t sched) {
    ZARN_ASSERT(sched);
    for (int i = 0; i < sched->n_backends; i++) {
        zarn_backend_synchronize(sched->backends[i]);
    }
    if (!sched->is_alloc) {
        // an unallocated scheduler starts again at slot 0, so repeated graphs keep the same copies
        sched->next_copy = 0;
    }
}

// With a callback set, splits are computed in parts and the host waits after each, which costs
// speed. NULL goes back to running whole splits. The user_data pointer is stored as it is and must
// stay valid while the callback is in use.
void zarn_backend_sched_set_eval_callback(zarn_backend_sched_t sched, zarn_backend_sched_eval_callback callback, void * user_data) {
    ZARN_ASSERT(sched);
    sched->callback_eval           = callback;
    sched->callback_eval_user_data = user_data;
}

zarn_backend_sched_eval_callback zarn_backend_sched_get_eval_callback(zarn_backend_sched_t sched, void ** user_data) {
    ZARN_ASSERT(sched);
    *user_data = sched->callback_eval_user_data;
    return sched->callback_eval;
}

// Describes the last planning, including one made only to reserve memory; a reset does not change
// it. It is 0 before the first.
int zarn_backend_sched_get_n_splits(zarn_backend_sched_t sched) {
    ZARN_ASSERT(sched);
    return sched->n_splits;
}

int zarn_backend_sched_get_n_copies(zarn_backend_sched_t sched) {
    ZARN_ASSERT(sched);
    return sched->n_copies;
}

int zarn_backend_sched_get_n_backends(zarn_backend_sched_t sched) {
    ZARN_ASSERT(sched);
    return sched->n_backends;
}

zarn_backend_t zarn_backend_sched_get_backend(zarn_backend_sched_t sched, int i) {
    ZARN_ASSERT(sched);
    ZARN_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

zarn_backend_buffer_type_t zarn_backend_sched_get_buffer_type(zarn_backend_sched_t sched, zarn_backend_t backend) {
    ZARN_ASSERT(sched);
    int backend_index = zarn_backend_sched_backend_id(sched, backend);
    ZARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->bufts[backend_index];
}

size_t zarn_backend_sched_get_buffer_size(zarn_backend_sched_t sched, zarn_backend_t backend) {
    ZARN_ASSERT(sched);
    int backend_index = zarn_backend_sched_backend_id(sched, backend);
    ZARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return zarn_gallocr_get_buffer_size(sched->galloc, backend_index);
}

// Pins a tensor to a backend ahead of planning. The order is reset, set, allocate, compute. The
// pin is not absolute: pass 3 may still move a node to a higher-priority backend with the same
// buffer type.
void zarn_backend_sched_set_tensor_backend(zarn_backend_sched_t sched, struct zarn_tensor * node, zarn_backend_t backend) {
    ZARN_ASSERT(sched);
    int backend_index = zarn_backend_sched_backend_id(sched, backend);
    ZARN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_backend_id(node) = backend_index;
    // Makes the next reset clear the tables; otherwise it would take them as already empty and the
    // pin would carry over to another graph.
    sched->is_reset = false;
}

// Gives NULL for a tensor without an assignment. Asking about an unknown tensor adds it to the
// hash set, so calls with tensors from outside the graph use up room.
zarn_backend_t zarn_backend_sched_get_tensor_backend(zarn_backend_sched_t sched, struct zarn_tensor * node) {
    ZARN_ASSERT(sched);
    int backend_index = tensor_backend_id(node);
    if (backend_index == -1) {
        return NULL;
    }
    return sched->backends[backend_index];
}
