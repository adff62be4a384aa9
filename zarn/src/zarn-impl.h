#pragma once

// Internal records of the tensor library: pool objects, contexts, graphs, the pointer hash set, operation
// parameter helpers and the shape predicates the operation constructors share. Not a public interface.

#include "zarn.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Checks in this header report their own path, whichever library file includes it.
#define ZARN_IMPL_ASSERT(x) \
    do { if (!(x)) zarn_abort("zarn/src/./zarn-impl", __LINE__, "ZARN_ASSERT(%s) failed", #x); } while (0)

// ---------------------------------------------------------------------------------------------
// Pool objects and contexts

struct zarn_object {
    size_t offs; // data offset from the start of the pool
    size_t size; // data bytes, a multiple of ZARN_MEM_ALIGN

    struct zarn_object * next;

    enum zarn_object_type type;

    char padding[4];
};

static const size_t ZARN_OBJECT_SIZE = sizeof(struct zarn_object);

struct zarn_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int n_objects;

    struct zarn_object * objects_begin;
    struct zarn_object * objects_end;
};

// Reserves an object of `size` data bytes at the end of the pool; null (after a warning) when it does not fit.
struct zarn_object * zarn_new_object(struct zarn_context * ctx, enum zarn_object_type type, size_t size);

// The constructor behind every tensor, view and operation node. A view of a view records the first
// tensor's own source and the summed offset.
struct zarn_tensor * zarn_new_tensor_impl(struct zarn_context * ctx, enum zarn_type type, int n_dims,
                                          const int64_t * ne, struct zarn_tensor * view_src, size_t view_offs);

// ---------------------------------------------------------------------------------------------
// Operation parameters

static inline void zarn_set_op_params(struct zarn_tensor * tensor, const void * params, size_t params_size) {
    ZARN_IMPL_ASSERT(tensor != NULL);
    // a record longer than the slots would overwrite the descriptor's next fields
    ZARN_IMPL_ASSERT(params_size <= ZARN_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t zarn_get_op_params_i32(const struct zarn_tensor * tensor, uint32_t i) {
    return tensor->op_params[i];
}

static inline float zarn_get_op_params_f32(const struct zarn_tensor * tensor, uint32_t i) {
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void zarn_set_op_params_i32(struct zarn_tensor * tensor, uint32_t i, int32_t value) {
    tensor->op_params[i] = value;
}

static inline void zarn_set_op_params_f32(struct zarn_tensor * tensor, uint32_t i, float value) {
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---------------------------------------------------------------------------------------------
// Shape predicates of the operation constructors

// x is a multiple of y: y is not 0 and x mod y is 0, or both are 0.
static inline bool zarn_is_multiple_of(int64_t x, int64_t y) {
    return y != 0 ? x % y == 0 : x == 0;
}

static inline bool zarn_can_repeat_rows(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && zarn_can_repeat(t0, t1);
}

static inline bool zarn_can_mul_mat(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    return t0->ne[0] == t1->ne[0] &&
           zarn_is_multiple_of(t1->ne[2], t0->ne[2]) &&
           zarn_is_multiple_of(t1->ne[3], t0->ne[3]);
}

static inline bool zarn_can_out_prod(const struct zarn_tensor * t0, const struct zarn_tensor * t1) {
    return t0->ne[1] == t1->ne[1] &&
           zarn_is_multiple_of(t1->ne[2], t0->ne[2]) &&
           zarn_is_multiple_of(t1->ne[3], t0->ne[3]);
}

static inline bool zarn_is_padded_1d(const struct zarn_tensor * t) {
    return t->nb[0] == zarn_type_size(t->type) &&
           t->nb[2] == t->nb[1] * (size_t) t->ne[1] &&
           t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

// ---------------------------------------------------------------------------------------------
// Hash set of tensor pointers: prime-sized, linear probing, bitset of used slots

typedef uint32_t zarn_bitset_t;

static inline size_t zarn_bitset_size(size_t n) {
    return (n + 31) / 32;
}

static inline bool zarn_bitset_get(const zarn_bitset_t * bitset, size_t i) {
    return (bitset[i / 32] >> (i % 32)) & 1u;
}

static inline void zarn_bitset_set(zarn_bitset_t * bitset, size_t i) {
    bitset[i / 32] |= (1u << (i % 32));
}

static inline void zarn_bitset_clear(zarn_bitset_t * bitset, size_t i) {
    bitset[i / 32] &= ~(1u << (i % 32));
}

struct zarn_hash_set {
    size_t                size;
    zarn_bitset_t *       used; // one bit per slot
    struct zarn_tensor ** keys; // valid where the bit is set
};

#define ZARN_HASHSET_FULL           ((size_t) -1)
#define ZARN_HASHSET_ALREADY_EXISTS ((size_t) -2)

// The smallest table prime that is at least n (n OR 1 beyond the table).
size_t zarn_hash_size(size_t min_sz);

struct zarn_hash_set zarn_hash_set_new(size_t size);
void                 zarn_hash_set_free(struct zarn_hash_set * hash_set);
void                 zarn_hash_set_reset(struct zarn_hash_set * hash_set);

static inline size_t zarn_hash(const struct zarn_tensor * p) {
    // tensors are at least 16-byte aligned, so the low bits carry no information
    return (size_t) (uintptr_t) p >> 4;
}

// The key's slot, the first free slot of its probe run, or ZARN_HASHSET_FULL.
static inline size_t zarn_hash_find(const struct zarn_hash_set * hash_set, const struct zarn_tensor * key) {
    size_t h = zarn_hash(key) % hash_set->size;

    size_t i = h;
    while (zarn_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) {
            return ZARN_HASHSET_FULL;
        }
    }
    return i;
}

static inline bool zarn_hash_contains(const struct zarn_hash_set * hash_set, struct zarn_tensor * key) {
    size_t i = zarn_hash_find(hash_set, key);
    return i != ZARN_HASHSET_FULL && zarn_bitset_get(hash_set->used, i);
}

static inline size_t zarn_hash_insert(struct zarn_hash_set * hash_set, struct zarn_tensor * key) {
    size_t h = zarn_hash(key) % hash_set->size;

    size_t i = h;
    do {
        if (!zarn_bitset_get(hash_set->used, i)) {
            zarn_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) {
            return ZARN_HASHSET_ALREADY_EXISTS;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);

    zarn_abort("zarn/src/./zarn-impl", __LINE__, "fatal error");
}

static inline size_t zarn_hash_find_or_insert(struct zarn_hash_set * hash_set, struct zarn_tensor * key) {
    size_t h = zarn_hash(key) % hash_set->size;

    size_t i = h;
    do {
        if (!zarn_bitset_get(hash_set->used, i)) {
            zarn_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) {
            return i;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);

    zarn_abort("zarn/src/./zarn-impl", __LINE__, "fatal error");
}

// ---------------------------------------------------------------------------------------------
// Computation graphs

struct zarn_cgraph {
    int size;    // capacity of nodes and leafs; 0 for a graph view
    int n_nodes;
    int n_leafs;

    struct zarn_tensor ** nodes;     // evaluation order
    struct zarn_tensor ** grads;     // per hash slot, or null
    struct zarn_tensor ** grad_accs; // per hash slot, or null
    struct zarn_tensor ** leafs;
    int32_t *             use_counts; // per hash slot

    struct zarn_hash_set visited_hash_set;

    enum zarn_cgraph_eval_order order;

    uint64_t uid; // 0 until a scheduler assigns one
};

// Nodes i0 to i1 - 1 of a graph, sharing its arrays; must not outlive them.
struct zarn_cgraph zarn_graph_view(struct zarn_cgraph * cgraph, int i0, int i1);

// Whether the nodes at node_idxs (expected operations `ops`) can be computed as one fused step: every
// result that leaves the chain is listed in `outputs`, and no chain node views memory a fusion could clobber.
bool zarn_can_fuse_subgraph_ext(const struct zarn_cgraph * cgraph, const int * node_idxs, int count,
                                const enum zarn_op * ops, const int * outputs, int num_outputs);

#ifdef __cplusplus
}
#endif
