// Memory ranges touched since the last barrier, and the reordering that lets more nodes run between barriers.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-common"
#include "zarn-metal-impl.h"

// The caller owns the result and gives it back through zarn_mem_ranges_free.
zarn_mem_ranges * zarn_mem_ranges_init(int debug) {
    auto * m = new zarn_mem_ranges;
    m->ranges.reserve(256);
    m->debug = debug;
    return m;
}

void zarn_mem_ranges_free(zarn_mem_ranges * mrs) {
    delete mrs;
}

// Call this once a barrier is in place, since ranges recorded before it can no longer conflict
// with later nodes.
void zarn_mem_ranges_reset(zarn_mem_ranges * mrs) {
    mrs->ranges.clear();
}

namespace {

// pt is 0 for a read and 1 for a write. A view is widened to its whole source tensor, so two views
// of one tensor conflict even where their bytes do not meet.
zarn_mem_range range_of(const zarn_tensor * tensor, int pt) {
    const zarn_tensor * t = tensor->view_src ? tensor->view_src : tensor;
    // Views of views are flattened when tensors are built, so one step must reach the tensor that
    // holds the memory.
    ZARN_ASSERT(!t->view_src);
    zarn_mem_range r;
    r.pt = pt;
    if (t->buffer) {
        r.pb = (uint64_t) (uintptr_t) t->buffer;
        r.p0 = (uint64_t) (uintptr_t) t->data;
        r.p1 = r.p0 + zarn_backend_buft_get_alloc_size(t->buffer->buft, t);
    } else {
        // Without a buffer there are no addresses to compare. The tensor's own pointer then serves
        // as the buffer key with a nominal span, so only uses of the same tensor or of its views
        // can meet.
        r.pb = (uint64_t) (uintptr_t) t;
        r.p0 = 0;
        r.p1 = 1024;
    }
    return r;
}

void add_range(zarn_mem_ranges * mrs, const zarn_mem_range & r) {
    if (mrs->debug > 2) {
        ZARN_LOG_DEBUG("%s: add %s range buf=%lld, [%lld, %lld)\n", r.pt == 0 ? "zarn_mem_ranges_add_src" : "zarn_mem_ranges_add_dst",
                       r.pt == 0 ? "src" : "dst", (long long) r.pb, (long long) r.p0, (long long) r.p1);
    }
    mrs->ranges.push_back(r);
}

// a read conflicts with stored writes, a write with anything stored
bool check_range(const zarn_mem_ranges * mrs, const zarn_mem_range & r) {
    for (const zarn_mem_range & o : mrs->ranges) {
        if (r.pt == 0 && o.pt == 0) {
            continue;
        }
        if (o.pb != r.pb) {
            continue;
        }
        if (r.p0 < o.p1 && r.p1 >= o.p0) {
            if (mrs->debug > 2) {
                ZARN_LOG_DEBUG("%s: the %s range buf=%lld, [%lld, %lld) overlaps with a previous %s range buf=%lld, [%lld, %lld)\n",
                               "zarn_mem_ranges_check", r.pt == 0 ? "src" : "dst", (long long) r.pb, (long long) r.p0, (long long) r.p1,
                               o.pt == 0 ? "src" : "dst", (long long) o.pb, (long long) o.p0, (long long) o.p1);
            }
            return false;
        }
    }
    return true;
}

} // namespace

// Records the node without testing it, so zarn_mem_ranges_check has to come first. Sources go in
// as reads and the result as a write; a repeated range is stored again, which lengthens the scan
// but changes no answer.
bool zarn_mem_ranges_add(zarn_mem_ranges * mrs, const zarn_tensor * node) {
    ZARN_ASSERT(node && "tensor");
    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        if (node->src[i]) {
            add_range(mrs, range_of(node->src[i], 0));
        }
    }
    add_range(mrs, range_of(node, 1));
    return true;
}

// True means the node can join the recorded set without a barrier. Nothing is stored. The result
// is tested as a write, so it also conflicts with an earlier read of the same memory.
bool zarn_mem_ranges_check(const zarn_mem_ranges * mrs, const zarn_tensor * node) {
    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        if (node->src[i] && !check_range(mrs, range_of(node->src[i], 0))) {
            return false;
        }
    }
    return check_range(mrs, range_of(node, 1));
}

// Graph reordering --------------------------------------------------------------------------------------

namespace {

// The unit of reordering: a node and the nodes fused behind it, which stay adjacent and in order.
// dst() is the last of them, the only result the group is treated as writing.
struct node_info {
    zarn_tensor *              node;
    std::vector<zarn_tensor *> fused;
    zarn_tensor * dst() const { return fused.empty() ? node : fused.back(); }
};

bool is_empty_op(zarn_op op) {
    return op == ZARN_OP_NONE || op == ZARN_OP_RESHAPE || op == ZARN_OP_VIEW || op == ZARN_OP_PERMUTE || op == ZARN_OP_TRANSPOSE;
}

// Operations the look-ahead may pull forward or step over. An operation missing from this list
// ends the search, so nothing behind it is moved past it in that search.
bool is_reorderable(zarn_op op) {
    switch (op) {
        case ZARN_OP_NONE: case ZARN_OP_ADD: case ZARN_OP_SUB: case ZARN_OP_MUL: case ZARN_OP_DIV: case ZARN_OP_SUM_ROWS:
        case ZARN_OP_REPEAT: case ZARN_OP_NORM: case ZARN_OP_RMS_NORM: case ZARN_OP_GROUP_NORM: case ZARN_OP_L2_NORM:
        case ZARN_OP_MUL_MAT: case ZARN_OP_MUL_MAT_ID: case ZARN_OP_SCALE: case ZARN_OP_SET: case ZARN_OP_CPY: case ZARN_OP_CONT:
        case ZARN_OP_RESHAPE: case ZARN_OP_VIEW: case ZARN_OP_PERMUTE: case ZARN_OP_TRANSPOSE: case ZARN_OP_GET_ROWS:
        case ZARN_OP_SET_ROWS: case ZARN_OP_DIAG: case ZARN_OP_ROPE: case ZARN_OP_CLAMP: case ZARN_OP_TRI: case ZARN_OP_SSM_CONV:
        case ZARN_OP_SSM_SCAN: case ZARN_OP_UNARY: case ZARN_OP_GLU:
            return true;
        default:
            return false;
    }
}

int use_count(const zarn_cgraph * gf, const zarn_tensor * t) {
    const size_t h = zarn_hash_find(&gf->visited_hash_set, t);
    // A failed lookup can return a free slot, so the bit must be tested before the slot's count is
    // read. A tensor outside the graph gives 0, which can_fuse_run refuses because it wants
    // exactly 1.
    if (h == ZARN_HASHSET_FULL || !zarn_bitset_get(gf->visited_hash_set.used, h)) {
        return 0;
    }
    return gf->use_counts[h];
}

// the dispatcher's fusion test over a run of graph nodes
bool can_fuse_run(const zarn_cgraph * gf, int i0, int n) {
    for (int k = 0; k < n; k++) {
        const zarn_tensor * t = gf->nodes[i0 + k];
        if (!(t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            return false;
        }
        // Results inside the run are not kept in memory, so each may have just one consumer, the
        // next node, and may be neither a view nor a graph output. The last node is exempt because
        // its result is written.
        if (k < n - 1 && (use_count(gf, t) != 1 || t->view_src || (t->flags & ZARN_TENSOR_FLAG_OUTPUT))) {
            return false;
        }
        if (k > 0) {
            const zarn_tensor * prev = gf->nodes[i0 + k - 1];
            if ((t->src[0] != prev && t->src[1] != prev) || !zarn_are_same_shape(t, prev)) {
                return false;
            }
        }
    }
    return true;
}

// Tests the sources of every member but only the final result, matching what group_add records.
// The two must change together, or conflicts would be missed.
bool group_check(const zarn_mem_ranges * mrs, const node_info & g) {
    auto srcs_ok = [&](const zarn_tensor * t) {
        for (int i = 0; i < ZARN_MAX_SRC; i++) {
            if (t->src[i] && !check_range(mrs, range_of(t->src[i], 0))) {
                return false;
            }
        }
        return true;
    };
    if (!srcs_ok(g.node)) {
        return false;
    }
    for (const zarn_tensor * f : g.fused) {
        if (!srcs_ok(f)) {
            return false;
        }
    }
    return check_range(mrs, range_of(g.dst(), 1));
}

void group_add(zarn_mem_ranges * mrs, const node_info & g) {
    auto add_srcs = [&](const zarn_tensor * t) {
        for (int i = 0; i < ZARN_MAX_SRC; i++) {
            if (t->src[i]) {
                add_range(mrs, range_of(t->src[i], 0));
            }
        }
    };
    add_srcs(g.node);
    for (const zarn_tensor * f : g.fused) {
        add_srcs(f);
    }
    add_range(mrs, range_of(g.dst(), 1));
}

} // namespace

// Rewrites gf->nodes in place. Groups that fit the current barrier-free set are moved ahead of one
// that does not. If A writes x, B reads x and D touches neither A's nor B's memory, the order A,
// B, D becomes A, D, B, and D runs alongside A before the barrier that B needs.
void zarn_graph_optimize(zarn_cgraph * gf) {
    const int n = gf->n_nodes;
    std::vector<node_info> groups;
    for (int i = 0; i < n; i++) {
        node_info g{ gf->nodes[i], {} };
        const zarn_op op = g.node->op;
        if (op == ZARN_OP_ADD || op == ZARN_OP_NORM || op == ZARN_OP_RMS_NORM) {
            int c = 1;
            while (c < 16 && i + c < n) {
                const zarn_op o = gf->nodes[i + c]->op;
                if (o != ZARN_OP_ADD && o != ZARN_OP_MUL && o != ZARN_OP_NORM && o != ZARN_OP_RMS_NORM) {
                    break;
                }
                c++;
            }
            // Longest run first, so a short fusion does not hide a longer one. For ADD, MUL, ADD,
            // SCALE the scan stops with c = 3; runs of 3 and then 2 are tried.
            for (int k = c; k >= 2; k--) {
                if (can_fuse_run(gf, i, k)) {
                    for (int j = 1; j < k; j++) {
                        g.fused.push_back(gf->nodes[i + j]);
                    }
                    break;
                }
            }
        }
        // Skips the fused nodes, and must read the size before the move empties g.
        i += (int) g.fused.size();
        groups.push_back(std::move(g));
    }

    const int m = (int) groups.size();
    // C holds the ranges of the set running now, U those of the groups that a candidate would
    // overtake.
    zarn_mem_ranges C, U;
    std::vector<bool> used(m, false);
    std::vector<int>  order;
    order.reserve(m);
    const int k_forward = 64;
    for (int i0 = 0; i0 < m; i0++) {
        if (used[i0]) {
            continue;
        }
        const node_info & g0 = groups[i0];
        if (!is_empty_op(g0.node->op) && !group_check(&C, g0)) {
            zarn_mem_ranges_reset(&U);
            group_add(&U, g0);
            for (int i1 = i0 + 1; i1 < i0 + k_forward && i1 < m; i1++) {
                if (used[i1]) {
                    continue;
                }
                const node_info & g1 = groups[i1];
                if (!is_reorderable(g1.node->op)) {
                    break;
                }
                // A candidate must fit the running set and also be independent of every group it
                // would jump over. Empty operations skip the first test but not the second, so
                // they cannot overtake the node that produces their source.
                if ((is_empty_op(g1.node->op) || group_check(&C, g1)) && group_check(&U, g1)) {
                    group_add(&C, g1);
                    order.push_back(i1);
                    used[i1] = true;
                } else {
                    // A group left behind joins U, so later candidates that depend on it stay
                    // behind it too.
                    group_add(&U, g1);
                }
            }
            // g0 needs a barrier, so a new set starts with it.
            zarn_mem_ranges_reset(&C);
        }
        group_add(&C, g0);
        order.push_back(i0);
        used[i0] = true;
    }

    // The pointers come from groups, so overwriting gf->nodes loses nothing. Each group was
    // emitted once, hence k ends at n.
    int k = 0;
    for (int gi : order) {
        gf->nodes[k++] = groups[gi].node;
        for (zarn_tensor * f : groups[gi].fused) {
            gf->nodes[k++] = f;
        }
    }
    ZARN_ASSERT(k == n);
}
