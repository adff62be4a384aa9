// The graph allocator: plans where a graph's intermediates live in compute buffers, with reuse.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-alloc-impl.h"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Rounds offset up to the next multiple of alignment, which must not be zero. With alignment 32,
// 100 becomes 131 / 32 * 32 = 128, while 96 gives 127 / 32 * 32 and stays 96. Division rather than
// a bit mask lets it work for alignments that are not powers of two.
static size_t aligned_offset(size_t offset, size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// Sums the max_size of the planned chunks, the same sizes zarn_vbuffer_alloc asks the backend for.
// It reads only the plan, so it gives an answer even when no buffer was made.
static size_t dyn_total_size(const zarn_dyn_tallocr * alloc) {
    size_t total = 0;
    for (int c = 0; c < alloc->n_chunks; c++) {
        total += alloc->chunks[c]->max_size;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Virtual buffers: one backend buffer per chunk

struct zarn_vbuffer {
    // Filled from index 0 without gaps and null after the last chunk; zarn_vbuffer_size and the
    // reset loop in zarn_gallocr_alloc_graph stop at the first null.
    zarn_backend_buffer_t chunks[ZARN_DYN_MAX_CHUNKS];
};

static void zarn_vbuffer_free(zarn_vbuffer * buf) {
    if (buf == NULL) {
        return;
    }
    // Walks the whole array rather than a stored count, so it also handles a buffer whose
    // allocation stopped halfway. Unused slots are passed on as null.
    for (int i = 0; i < ZARN_DYN_MAX_CHUNKS; i++) {
        zarn_backend_buffer_free(buf->chunks[i]);
    }
    delete buf;
}

// A chunk that does not exist counts as size 0, so a plan that needs more chunks than the buffer
// has shows up as too small.
static size_t zarn_vbuffer_chunk_size(const zarn_vbuffer * buf, int chunk) {
    return buf->chunks[chunk] ? zarn_backend_buffer_get_size(buf->chunks[chunk]) : 0;
}

static size_t zarn_vbuffer_size(const zarn_vbuffer * buf) {
    size_t size = 0;
    for (int i = 0; i < ZARN_DYN_MAX_CHUNKS && buf->chunks[i]; i++) {
        size += zarn_backend_buffer_get_size(buf->chunks[i]);
    }
    return size;
}

static zarn_vbuffer * zarn_vbuffer_alloc(zarn_backend_buffer_type_t buft, const zarn_dyn_tallocr * talloc) {
    // The parentheses value-initialize the struct, so the chunk pointers start as null. Without
    // that, the cleanup after a failed chunk would free garbage pointers.
    auto * buf = new (std::nothrow) zarn_vbuffer();
    if (buf == NULL) {
        return NULL;
    }
    for (int n = 0; n < talloc->n_chunks; n++) {
        // Chunk n of the buffer mirrors chunk n of the plan, so a planned address (chunk, offset)
        // can be used directly as an index and a byte offset.
        buf->chunks[n] = zarn_backend_buft_alloc_buffer(buft, talloc->chunks[n]->max_size);
        if (buf->chunks[n] == NULL) {
            // All or nothing: chunks made so far are released, and the caller sees either a
            // complete buffer or NULL.
            zarn_vbuffer_free(buf);
            return NULL;
        }
        zarn_backend_buffer_set_usage(buf->chunks[n], ZARN_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Graph allocator

struct hash_node {
    // Source slots still to be released that name this tensor. A node using it in two slots counts
    // twice.
    int                 n_children;
    // View nodes of the graph whose view_src is this tensor and which have not been given up yet.
    // Memory is freed only when this and n_children are both zero.
    int                 n_views;
    int                 buffer_id;
    zarn_buffer_address addr;
    // True while this tensor owns its planned memory. It turns false when the memory is freed or
    // taken over by an in-place node, which is what prevents a second free.
    bool                allocated;
};

// The recorded place of one tensor. A buffer_id of -1 means the plan gave it none, because it was
// a view, had data already or was an empty source slot.
struct tensor_alloc {
    int                 buffer_id;
    zarn_buffer_address addr;
    // Bytes the tensor needed when the plan was made; a later tensor in the same position may need
    // at most this much without a new plan.
    size_t              size_max;
};

struct leaf_alloc {
    tensor_alloc leaf;
};

// Sources are recorded beside the result because a source need not be in the graph's node or leaf
// list and still has to be placed on replay.
struct node_alloc {
    tensor_alloc dst;
    tensor_alloc src[ZARN_MAX_SRC];
};

// Holds the plan and the buffers it refers to. bufts, buffers and buf_tallocs are parallel arrays
// of n_buffers entries, and entries of the same buffer type point to the same allocator and the
// same buffer, so code that frees must first look for a lower index with the same pointer.
struct zarn_gallocr {
    zarn_backend_buffer_type_t * bufts;
    zarn_vbuffer **              buffers;
    zarn_dyn_tallocr **          buf_tallocs;
    int                          n_buffers;

    zarn_hash_set hash_set;
    hash_node *   hash_values;

    node_alloc * node_allocs;
    // Also tells whether the plan can be replayed: it is set to 0 after a failure, so a graph that
    // has nodes no longer matches and gets planned again.
    int          n_nodes;
    leaf_alloc * leaf_allocs;
    int          n_leafs;

    // set while planning when a place could not be found or freed memory could not be recorded
    bool plan_failed;
};

zarn_gallocr_t zarn_gallocr_new_n(zarn_backend_buffer_type_t * bufts, int n_bufs) {
    // Zeroed memory matters here: the hash set starts with size 0 and null keys, which makes the
    // first reservation create it, and the null record pointers can be passed to free.
    auto * galloc = (zarn_gallocr *) calloc(1, sizeof(zarn_gallocr));
    ZARN_ASSERT(galloc != NULL);

    galloc->bufts = (zarn_backend_buffer_type_t *) calloc(n_bufs, sizeof(zarn_backend_buffer_type_t));
    ZARN_ASSERT(galloc->bufts != NULL);
    galloc->buffers = (zarn_vbuffer **) calloc(n_bufs, sizeof(zarn_vbuffer *));
    ZARN_ASSERT(galloc->buffers != NULL);
    galloc->buf_tallocs = (zarn_dyn_tallocr **) calloc(n_bufs, sizeof(zarn_dyn_tallocr *));
    ZARN_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        // The types are copied, so the caller's array need not outlive this call; zarn_gallocr_new
        // relies on that when it passes the address of its parameter.
        galloc->bufts[i] = bufts[i];
        galloc->buffers[i] = NULL;
        // indices of the same buffer type share one allocator
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        // Still null only if no lower index has this type. For types A, B, A, indices 0 and 1 get
        // new allocators and index 2 reuses the one of index 0.
        if (galloc->buf_tallocs[i] == NULL) {
            size_t alignment = zarn_backend_buft_get_alignment(bufts[i]);
            size_t max_size  = zarn_backend_buft_get_max_size(bufts[i]);
            galloc->buf_tallocs[i] = zarn_dyn_tallocr_new(alignment, max_size);
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

zarn_gallocr_t zarn_gallocr_new(zarn_backend_buffer_type_t buft) {
    return zarn_gallocr_new_n(&buft, 1);
}

void zarn_gallocr_free(zarn_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers != NULL) {
            bool shared = false;
            // The entry is released at the lowest index that holds the pointer; higher indices
            // find it there and skip it.
            for (int j = 0; j < i; j++) {
                if (galloc->buffers[j] == galloc->buffers[i]) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                zarn_vbuffer_free(galloc->buffers[i]);
            }
        }
        if (galloc->buf_tallocs != NULL) {
            bool shared = false;
            for (int j = 0; j < i; j++) {
                if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                zarn_dyn_tallocr_free(galloc->buf_tallocs[i]);
            }
        }
    }
    if (galloc->hash_set.keys != NULL) {
        zarn_hash_set_free(&galloc->hash_set);
    }
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

// Looks up the tensor's state and inserts the tensor if it is new. A new entry reads as zero only
// because zarn_gallocr_alloc_graph_impl cleared hash_values beforehand. The array is not
// reallocated during planning, so the returned pointers can be held across further lookups.
static hash_node * zarn_gallocr_hash_get(zarn_gallocr_t galloc, struct zarn_tensor * t) {
    size_t i = zarn_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

// Narrower than zarn_gallocr_is_allocated: a tensor with data or a buffer from elsewhere is
// allocated but not owned. Views are never owned either, since zarn_gallocr_allocate_node returns
// before marking them.
static bool zarn_gallocr_is_own(zarn_gallocr_t galloc, struct zarn_tensor * t) {
    return zarn_gallocr_hash_get(galloc, t)->allocated;
}

static bool zarn_gallocr_is_allocated(zarn_gallocr_t galloc, struct zarn_tensor * t) {
    return t->data != NULL || t->buffer != NULL || zarn_gallocr_hash_get(galloc, t)->allocated;
}

// Returns the unused end of a parent's memory after an in-place node took it over. Both tensors
// must already have their buffer_id, and the parent's addr must still be intact. The sizes can
// differ despite equal layouts because they come from the buffer type's own size function.
static void zarn_gallocr_free_extra_space(zarn_gallocr_t galloc, struct zarn_tensor * node, struct zarn_tensor * parent) {
    hash_node * hn   = zarn_gallocr_hash_get(galloc, node);
    hash_node * p_hn = zarn_gallocr_hash_get(galloc, parent);

    size_t node_size   = zarn_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    size_t parent_size = zarn_backend_buft_get_alloc_size(galloc->bufts[p_hn->buffer_id], parent);
    ZARN_ASSERT(parent_size >= node_size);

    zarn_dyn_tallocr * p_alloc = galloc->buf_tallocs[p_hn->buffer_id];
    // Both sizes are rounded so that the tail begins on an aligned offset. With alignment 32, a
    // node of 400 bytes in a parent of 1024 keeps 416, and 608 bytes starting at offset + 416 are
    // freed.
    node_size   = aligned_offset(node_size,   p_alloc->alignment);
    parent_size = aligned_offset(parent_size, p_alloc->alignment);
    if (node_size < parent_size) {
        zarn_buffer_address tail = { p_hn->addr.chunk, p_hn->addr.offset + node_size };
        if (!zarn_dyn_tallocr_free_bytes(p_alloc, tail, parent_size - node_size)) {
            galloc->plan_failed = true;
        }
    }
}

// Gives the node a place in the plan, first by taking over a source's memory and otherwise from
// the allocator of buffer_id. Calling it again for a placed tensor does nothing, so the planning
// loops may call it for sources without checking. Failure is reported through plan_failed, not a
// return value.
static void zarn_gallocr_allocate_node(zarn_gallocr_t galloc, struct zarn_tensor * node, int buffer_id) {
    ZARN_ASSERT(buffer_id >= 0);
    hash_node * hn = zarn_gallocr_hash_get(galloc, node);

    // A view gets no place of its own; its address is derived from view_src when the plan is
    // applied.
    if (zarn_gallocr_is_allocated(galloc, node) || zarn_is_view(node)) {
        return;
    }
    hn->allocated = true;

    if (zarn_op_can_inplace(node->op)) {
        for (int i = 0; i < ZARN_MAX_SRC; i++) {
            struct zarn_tensor * parent = node->src[i];
            if (parent == NULL) {
                continue;
            }
            // only memory of this allocator may be overwritten; outputs must survive the graph
            if (!zarn_gallocr_is_own(galloc, parent)) {
                continue;
            }
            if ((parent->flags & ZARN_TENSOR_FLAG_OUTPUT) ||
                (parent->view_src != NULL && (parent->view_src->flags & ZARN_TENSOR_FLAG_OUTPUT))) {
                continue;
            }
            // The node will use the parent's bytes as its own, so type, shape and strides have to
            // agree before the memory can be shared.
            if (!zarn_are_same_layout(node, parent)) {
                continue;
            }
            // an element-wise arithmetic node with its parent as both sources (the square of a row as its
            // product with itself) still reads it alone, each element at its own index before writing it
            const bool both = (node->op == ZARN_OP_ADD || node->op == ZARN_OP_SUB || node->op == ZARN_OP_MUL ||
                               node->op == ZARN_OP_DIV) && node->src[0] == parent && node->src[1] == parent;
            hash_node * p_hn = zarn_gallocr_hash_get(galloc, parent);
            // The node's own reads are still counted, because sources are released only after the
            // node is placed. So 1 means this node is the sole remaining reader, and 2 means the
            // same when it fills both slots. A higher count or a live view means someone else
            // still needs the old contents.
            if (p_hn->n_children == (both ? 2 : 1) && p_hn->n_views == 0) {
                // The parent's buffer_id wins over the requested one, since the memory stays where
                // it is.
                hn->buffer_id = p_hn->buffer_id;
                hn->addr      = p_hn->addr;
                p_hn->allocated = false; // the node now owns the parent's memory
                zarn_gallocr_free_extra_space(galloc, node, parent);
                return;
            }
        }
    }

    size_t size = zarn_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn->buffer_id = buffer_id;
    if (!zarn_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size, node, &hn->addr)) {
        galloc->plan_failed = true;
        // Without this, zarn_gallocr_free_node would later give back an address that was never
        // obtained.
        hn->allocated = false;
    }
}

// Gives a tensor's memory back to the allocator it came from so later nodes can reuse it. Only the
// output flag exempts a tensor; leafs and inputs placed by the plan are given back after their
// last reader too.
static void zarn_gallocr_free_node(zarn_gallocr_t galloc, struct zarn_tensor * node) {
    // outputs keep their memory to the end of the graph
    if (node->flags & ZARN_TENSOR_FLAG_OUTPUT) {
        return;
    }
    hash_node * hn = zarn_gallocr_hash_get(galloc, node);
    // Covers memory from outside the plan as well as a parent whose memory an in-place node took
    // over: that memory now belongs to the node and is freed with it.
    if (!hn->allocated) {
        return;
    }
    size_t size = zarn_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    if (!zarn_dyn_tallocr_free_bytes(galloc->buf_tallocs[hn->buffer_id], hn->addr, size)) {
        galloc->plan_failed = true;
    }
    hn->allocated = false;
}

// Without an id array everything goes to buffer 0, which is how the single-buffer entry points
// pass NULL.
static int get_node_buffer_id(const int * node_buffer_ids, int i) {
    return node_buffer_ids ? node_buffer_ids[i] : 0;
}

// A node's sources are given up once it has no reader left: a view's root with its last view.
static void zarn_gallocr_release_sources(zarn_gallocr_t galloc, struct zarn_tensor * node) {
    for (int j = 0; j < ZARN_MAX_SRC; j++) {
        struct zarn_tensor * parent = node->src[j];
        if (parent == NULL) {
            continue;
        }
        hash_node * p_hn = zarn_gallocr_hash_get(galloc, parent);
        // Lowered once per slot, matching how the counts were built. For a product of x with
        // itself the first slot takes 2 to 1 and the second 1 to 0, so x is freed once.
        p_hn->n_children -= 1;
        if (p_hn->n_children == 0 && p_hn->n_views == 0) {
            if (zarn_is_view(parent)) {
                struct zarn_tensor * view_src = parent->view_src;
                hash_node * view_src_hn = zarn_gallocr_hash_get(galloc, view_src);
                // Reached when the view's last reader is done. The root goes only if no other view
                // and no direct reader remains. A view that no node reads never gets here, so its
                // root keeps its memory to the end of the graph.
                view_src_hn->n_views -= 1;
                if (view_src_hn->n_views == 0 && view_src_hn->n_children == 0) {
                    zarn_gallocr_free_node(galloc, view_src);
                }
            } else {
                zarn_gallocr_free_node(galloc, parent);
            }
        }
    }
}

// A routed block's weighted slots and their sum: the routing weights' MUL at node i (each slot's expert
// rows times one weight per slot and token, [1, n_used, n_tok]), then views of it and the ADDs that sum
// them in slot order, n_used - 1 of them, nothing else between. The index of the last ADD, or -1.
static int routed_sum_end(const struct zarn_cgraph * graph, int i) {
    const struct zarn_tensor * mul = graph->nodes[i];
    if (mul->op != ZARN_OP_MUL || mul->type != ZARN_TYPE_F32 || mul->ne[3] != 1) {
        return -1;
    }
    const struct zarn_tensor * w = mul->src[1];
    const int64_t n_used = mul->ne[1];
    // A single slot has no ADD to wait for, and the weights must have exactly one value per slot
    // and token.
    if (n_used < 2 || w->type != ZARN_TYPE_F32 || w->ne[0] != 1 || w->ne[1] != n_used || w->ne[2] != mul->ne[2] || w->ne[3] != 1) {
        return -1;
    }
    // Accepts any view taken of this MUL; the view's offset is not compared with its place in the
    // sum.
    auto slot = [mul](const struct zarn_tensor * t) { return t != NULL && t->op == ZARN_OP_VIEW && t->view_src == mul; };
    const struct zarn_tensor * acc = NULL;
    int64_t added = 0;
    for (int j = i + 1; j < graph->n_nodes; j++) {
        const struct zarn_tensor * t = graph->nodes[j];
        if (slot(t)) {
            continue;
        }
        // The first ADD must start from a view and each later one from the sum before it, always
        // on the left. Any other node breaks the pattern and leaves the MUL with the normal
        // release order.
        if (t->op != ZARN_OP_ADD || !(added == 0 ? slot(t->src[0]) : t->src[0] == acc) || !slot(t->src[1])) {
            return -1;
        }
        acc = t;
        if (++added == n_used - 1) {
            return j;
        }
    }
    return -1;
}

// Simulates running the graph in node order, placing each result and releasing each source after
// its last use, without touching real memory. The caller must have reset the allocators and made
// the hash table large enough. Results stay in hash_values, where buffer_id and addr remain
// readable even after a tensor's memory was released.
static void zarn_gallocr_alloc_graph_impl(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                                          const int * node_buffer_ids, const int * leaf_buffer_ids) {
    // The set and its values are cleared together, as a stale count or allocated flag in a reused
    // slot would corrupt the plan.
    zarn_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(hash_node) * galloc->hash_set.size);

    // Leafs come before all nodes, when nothing has been released yet, so no leaf is placed on
    // memory that an earlier node used.
    for (int i = 0; i < graph->n_leafs; i++) {
        zarn_gallocr_allocate_node(galloc, graph->leafs[i], get_node_buffer_id(leaf_buffer_ids, i));
    }

    // count children and views; inputs are placed first so they never share memory with the nodes
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        if (zarn_is_view(node) && node->op != ZARN_OP_NONE) {
            zarn_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }
        if (node->flags & ZARN_TENSOR_FLAG_INPUT) {
            zarn_gallocr_allocate_node(galloc, node, get_node_buffer_id(node_buffer_ids, i));
        }
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            // All counts must be complete before the main loop places the first node, because the
            // in-place check trusts them to include later readers.
            zarn_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & ZARN_TENSOR_FLAG_INPUT) {
                // An input seen as a source takes the buffer of the node that reads it first,
                // unless it was already placed as a leaf or a node.
                zarn_gallocr_allocate_node(galloc, src, get_node_buffer_id(node_buffer_ids, i));
            }
        }
    }

    // A backend may sum a routed block's weighted slots in one pass that reads the routing weights (and
    // for one token the down product's activations and expert ids, as its chunks write the sum) while it
    // writes the sum: what the MUL and that product read stays until the last ADD is placed.
    std::vector<int> release_at((size_t) graph->n_nodes);
    // Nodes that have run but whose sources are still being kept.
    std::vector<int> held;
    for (int i = 0; i < graph->n_nodes; i++) {
        release_at[(size_t) i] = i;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        const int end = routed_sum_end(graph, i);
        if (end < 0) {
            continue;
        }
        release_at[(size_t) i] = end;
        const struct zarn_tensor * prod = graph->nodes[i]->src[0];
        // The product must be the node directly before the MUL, and ne[2] == 1 is the one-token
        // case.
        if (i > 0 && graph->nodes[i - 1] == prod && prod->op == ZARN_OP_MUL_MAT_ID && graph->nodes[i]->ne[2] == 1) {
            release_at[(size_t) i - 1] = end;
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        int buffer_id = get_node_buffer_id(node_buffer_ids, i);

        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            // Places a source that is in neither list; for sources already placed, for views and
            // for tensors with data it returns at once.
            zarn_gallocr_allocate_node(galloc, parent, buffer_id);
        }
        // Placed before its sources are released, so the result cannot land on memory it still
        // reads unless the in-place path chose that on purpose.
        zarn_gallocr_allocate_node(galloc, node, buffer_id);

        if (release_at[(size_t) i] == i) {
            zarn_gallocr_release_sources(galloc, node);
        } else {
            // Keeping the counts up also blocks in-place reuse: until the release, these sources
            // still show a reader, so no node between can take them over.
            held.push_back(i);
        }
        // Runs after node i was placed, so the last ADD itself cannot be given the held memory. k
        // stays put after an erase because the next entry moves into its position.
        for (size_t k = 0; k < held.size();) {
            if (release_at[(size_t) held[k]] == i) {
                zarn_gallocr_release_sources(galloc, graph->nodes[held[k]]);
                held.erase(held.begin() + (std::ptrdiff_t) k);
            } else {
                k++;
            }
        }
    }
}

// Copies a tensor's place out of the hash table into the lasting record, with impossible values
// for a tensor that needs no place, so the replay can tell the two apart.
static void fill_tensor_alloc(zarn_gallocr_t galloc, struct zarn_tensor * t, tensor_alloc * ta) {
    if (t == NULL || t->view_src != NULL || t->data != NULL) {
        ta->buffer_id   = -1;
        ta->addr.chunk  = -1;
        ta->addr.offset = SIZE_MAX;
        ta->size_max    = 0;
        return;
    }
    hash_node * hn = zarn_gallocr_hash_get(galloc, t);
    ta->buffer_id = hn->buffer_id;
    ta->addr      = hn->addr;
    ta->size_max  = zarn_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t);
}

// Plans the graph, records the plan and then makes sure the buffers are big enough. With no_alloc,
// buffers that are too small are dropped and left NULL instead of remade. After a false return the
// stored counts are 0.
static bool zarn_gallocr_reserve_n_impl(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                                        const int * node_buffer_ids, const int * leaf_buffer_ids, bool no_alloc) {
    size_t min_hash_size = graph->n_nodes + graph->n_leafs;
    // A quarter of spare room over the listed tensors: 80 nodes and 20 leafs ask for 125 slots.
    min_hash_size += min_hash_size / 4;

    if (galloc->hash_set.size < min_hash_size) {
        if (galloc->hash_set.keys != NULL) {
            zarn_hash_set_free(&galloc->hash_set);
        }
        galloc->hash_set = zarn_hash_set_new(min_hash_size);
        ZARN_ASSERT(galloc->hash_set.keys != NULL);

        free(galloc->hash_values);
        // Sized by the set's actual size, since the slot indices run over that. The memory is left
        // unset here because each plan clears it first.
        galloc->hash_values = (hash_node *) malloc(sizeof(hash_node) * galloc->hash_set.size);
        ZARN_ASSERT(galloc->hash_values != NULL);
    }

    // All allocators are emptied before planning begins; a shared one is merely reset more than
    // once.
    for (int i = 0; i < galloc->n_buffers; i++) {
        zarn_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }
    galloc->plan_failed = false;

    zarn_gallocr_alloc_graph_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    if (galloc->plan_failed) {
        ZARN_LOG_ERROR("%s: the graph does not fit the allocator (%d nodes, %d leafs)\n", __func__, graph->n_nodes, graph->n_leafs);
        // an unfinished plan must not be replayed
        galloc->n_nodes = 0;
        galloc->n_leafs = 0;
        return false;
    }

    // Old records need not be kept when growing, as each entry up to the new count is rewritten
    // below.
    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (node_alloc *) calloc(graph->n_nodes, sizeof(node_alloc));
        ZARN_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        node_alloc * na = &galloc->node_allocs[i];
        fill_tensor_alloc(galloc, node, &na->dst);
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            fill_tensor_alloc(galloc, node->src[j], &na->src[j]);
        }
    }
    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (leaf_alloc *) calloc(graph->n_leafs, sizeof(leaf_alloc));
        ZARN_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        fill_tensor_alloc(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        // Takes over the result for a shared type from the lower index, which may just have
        // replaced the buffer; the pointer still stored here could be the freed one.
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                galloc->buffers[i] = galloc->buffers[j];
                break;
            }
        }
        // remade only when too small: buffers never shrink
        bool realloc = galloc->buffers[i] == NULL;
        const zarn_dyn_tallocr * talloc = galloc->buf_tallocs[i];
        for (int c = 0; c < talloc->n_chunks; c++) {
            size_t cur_chunk_size = galloc->buffers[i] ? zarn_vbuffer_chunk_size(galloc->buffers[i], c) : 0;
            // Compared chunk by chunk, not by total, because planned offsets are relative to a
            // chunk. Chunks of 64 and 16 bytes do not fit a plan of 32 and 32, although their sum
            // is larger.
            if (talloc->chunks[c]->max_size > cur_chunk_size) {
                realloc = true;
            }
        }
        if (realloc) {
            // a buffer shared with a lower index was handled there
            bool shared = false;
            for (int j = 0; j < i; j++) {
                if (galloc->buffers[j] == galloc->buffers[i]) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                // The old buffer goes before the new one is requested, so both never take up
                // memory at once. Tensors still pointing into it from an earlier graph lose their
                // memory here.
                zarn_vbuffer_free(galloc->buffers[i]);
            }
            galloc->buffers[i] = NULL;
            if (!no_alloc) {
                galloc->buffers[i] = zarn_vbuffer_alloc(galloc->bufts[i], talloc);
                if (galloc->buffers[i] == NULL) {
                    ZARN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", __func__,
                                   zarn_backend_buft_name(galloc->bufts[i]), dyn_total_size(talloc));
                    // higher indices sharing this buffer must not keep the freed one
                    for (int k = i + 1; k < galloc->n_buffers; k++) {
                        if (galloc->buf_tallocs[k] == talloc) {
                            galloc->buffers[k] = NULL;
                        }
                    }
                    // a plan without its buffers must not be replayed: the next allocation plans again
                    galloc->n_nodes = 0;
                    galloc->n_leafs = 0;
                    return false;
                }
            }
        }
    }
    return true;
}

bool zarn_gallocr_reserve_n(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids) {
    return zarn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

// Measures a graph without allocating. sizes needs room for n_buffers entries, and indices that
// share an allocator each report the same full total, unlike zarn_gallocr_get_buffer_size.
void zarn_gallocr_reserve_n_size(zarn_gallocr_t galloc, struct zarn_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes) {
    ZARN_ASSERT(zarn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        sizes[i] = dyn_total_size(galloc->buf_tallocs[i]);
    }
}

bool zarn_gallocr_reserve(zarn_gallocr_t galloc, struct zarn_cgraph * graph) {
    return zarn_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

// Applies one record to a tensor, turning chunk and offset into a real address. It may be called
// repeatedly: a tensor that got data through an earlier node is left alone.
static bool zarn_gallocr_init_tensor(zarn_gallocr_t galloc, struct zarn_tensor * tensor, const tensor_alloc * ta) {
    if (tensor->view_src != NULL) {
        // A view can be set up only once its root has a buffer, which is why leafs and sources are
        // handled before the node that uses them.
        if (tensor->buffer == NULL && tensor->view_src->buffer != NULL) {
            zarn_backend_view_init(tensor);
        }
        return true;
    }
    if (tensor->data != NULL) {
        return true;
    }
    // The buffer_id test comes first because the other two index with values that are -1 when
    // there is no place. A NULL buffer is possible after zarn_gallocr_reserve_n_size, which leaves
    // a plan without memory.
    if (ta->buffer_id < 0 || galloc->buffers[ta->buffer_id] == NULL ||
        galloc->buffers[ta->buffer_id]->chunks[ta->addr.chunk] == NULL) {
        ZARN_LOG_ERROR("%s: tensor '%s' has no place in the reserved plan\n", "zarn_gallocr_alloc_graph", tensor->name);
        return false;
    }
    zarn_backend_buffer_t buffer = galloc->buffers[ta->buffer_id]->chunks[ta->addr.chunk];
    void * base = zarn_backend_buffer_get_base(buffer);
    void * addr = (char *) base + ta->addr.offset;
    zarn_backend_tensor_alloc(buffer, tensor, addr);
    return true;
}

// Tells whether a record no longer serves this tensor. A smaller tensor still fits: with size_max
// 4096, one needing 2048 passes and one needing 4097 forces a new plan.
static bool zarn_gallocr_node_needs_realloc(zarn_gallocr_t galloc, struct zarn_tensor * node, const tensor_alloc * ta) {
    if (node->data != NULL || node->view_src != NULL) {
        return false;
    }
    if (ta->buffer_id < 0) {
        return true;
    }
    return ta->size_max < zarn_backend_buft_get_alloc_size(galloc->bufts[ta->buffer_id], node);
}

// Compares the graph with the stored plan by position, looking at the counts, the presence of data
// and the sizes. The counts must be checked first, as they keep the loops inside the record
// arrays.
static bool zarn_gallocr_needs_realloc(zarn_gallocr_t galloc, struct zarn_cgraph * graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        node_alloc * na = &galloc->node_allocs[i];
        if (zarn_gallocr_node_needs_realloc(galloc, node, &na->dst)) {
            return true;
        }
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src != NULL && zarn_gallocr_node_needs_realloc(galloc, src, &na->src[j])) {
                return true;
            }
        }
    }
    // a leaf that had data at reservation and lost it has no place in the plan
    for (int i = 0; i < graph->n_leafs; i++) {
        if (zarn_gallocr_node_needs_realloc(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf)) {
            return true;
        }
    }
    return false;
}

bool zarn_gallocr_alloc_graph(zarn_gallocr_t galloc, struct zarn_cgraph * graph) {
    if (zarn_gallocr_needs_realloc(galloc, graph)) {
        // The id arrays given to reserve are not stored. With one buffer that is no loss, since
        // NULL ids mean buffer 0 for everything; with several, only the caller knows the
        // assignment.
        if (galloc->n_buffers == 1) {
            ZARN_LOG_DEBUG("%s: reallocating buffers automatically\n", __func__);
            if (!zarn_gallocr_reserve_n_impl(galloc, graph, NULL, NULL, false)) {
                return false;
            }
        } else {
            ZARN_LOG_DEBUG("%s: cannot reallocate multi buffer graph automatically, call reserve\n", __func__);
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL) {
            for (int c = 0; c < ZARN_DYN_MAX_CHUNKS && galloc->buffers[i]->chunks[c]; c++) {
                // Done before any tensor is attached below, and repeated for a buffer that several
                // indices share.
                zarn_backend_buffer_reset(galloc->buffers[i]->chunks[c]);
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        if (!zarn_gallocr_init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf)) {
            return false;
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct zarn_tensor * node = graph->nodes[i];
        node_alloc * na = &galloc->node_allocs[i];
        // Sources come before the node itself, so that a view node finds its root already placed.
        for (int j = 0; j < ZARN_MAX_SRC; j++) {
            struct zarn_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            if (!zarn_gallocr_init_tensor(galloc, src, &na->src[j])) {
                return false;
            }
        }
        if (!zarn_gallocr_init_tensor(galloc, node, &na->dst)) {
            return false;
        }
    }
    return true;
}

// Gives the real size of the buffer at this index, or 0 if there is none. Since shared buffers
// report their size once, adding up all indices gives the true total.
size_t zarn_gallocr_get_buffer_size(zarn_gallocr_t galloc, int buffer_id) {
    ZARN_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == NULL) {
        return 0;
    }
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) {
            return 0; // counted with the lower index
        }
    }
    return zarn_vbuffer_size(galloc->buffers[buffer_id]);
}

// Lists the operations whose result may be written over a source. zarn_gallocr_allocate_node still
// checks ownership, layout and remaining readers, so an entry here permits reuse but does not
// force it. An operation that reads a source element after writing over it must not be added.
bool zarn_op_can_inplace(enum zarn_op op) {
    switch (op) {
        case ZARN_OP_ADD:
        case ZARN_OP_ADD_ID:
        case ZARN_OP_ADD1:
        case ZARN_OP_SUB:
        case ZARN_OP_MUL:
        case ZARN_OP_DIV:
        case ZARN_OP_SQR:
        case ZARN_OP_SQRT:
        case ZARN_OP_LOG:
        case ZARN_OP_SILU_BACK:
        case ZARN_OP_RMS_NORM:
        case ZARN_OP_RMS_NORM_BACK:
        case ZARN_OP_SCALE:
        case ZARN_OP_DIAG_MASK_INF:
        case ZARN_OP_DIAG_MASK_ZERO:
        case ZARN_OP_SOFT_MAX:
        case ZARN_OP_SOFT_MAX_BACK:
        case ZARN_OP_ROPE:
        case ZARN_OP_ROPE_BACK:
        case ZARN_OP_FILL:
        case ZARN_OP_UNARY:
        // element by element at its own index; only the two-source form has its source's layout. A token's
        // gate and up products that compute their GLU in their own chunks then write it where the gate's
        // result would be, apart from the activation row they still read
        case ZARN_OP_GLU:
            return true;
        default:
            return false;
    }
}
