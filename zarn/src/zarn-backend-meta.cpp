// The meta device, its buffer type and buffers, the inference of every tensor's split state, and the
// meta backend that runs a graph as one copy per member device with partial sums added up between parts.
#define ZARN_FILE "zarn/src/zarn-backend-meta"
#include "zarn-backend-meta.h"

#include "zarn-alloc.h"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using split_state = zarn_backend_meta_split_state;

namespace {

// Addresses that only give the graph allocator an address space; never dereferenced.
char * const k_meta_base        = (char *) ((uintptr_t) 1 << 60);
// Every tensor placed by zarn_backend_meta_alloc_ctx_tensors_from_buft gets this one address. It
// only marks the tensor as allocated; the real addresses are in the per-device tensors. Unlike
// k_meta_base it carries no offset.
char * const k_meta_static_data = (char *) ((uintptr_t) 1 << 61);

// Starts from zeroed shares with one segment that occurs once, so share_of and the divisions by
// nr[0] work before a caller fills in ne.
split_state empty_state(zarn_backend_meta_split_axis axis) {
    split_state s;
    memset(&s, 0, sizeof(s));
    s.axis       = axis;
    s.nr[0]      = 1;
    s.n_segments = 1;
    return s;
}

// Relies on the four dimension values being consecutive in the enum with the other states outside
// that range. A true result also means that the axis may index ne and nb.
bool is_dim(zarn_backend_meta_split_axis a) {
    return a >= ZARN_BACKEND_SPLIT_AXIS_0 && a <= ZARN_BACKEND_SPLIT_AXIS_3;
}

// ---------------------------------------------------------------------------------------------
// Device and buffer type

struct meta_device_context {
    // The position in this list is the device index j used for buffers, per-device tensors,
    // backends and reduction buffers, so the order must not change once the device exists.
    std::vector<zarn_backend_dev_t>      simple_devs;
    zarn_backend_meta_get_split_state_t get_split_state = nullptr;
    // Handed back to get_split_state on every call, so what it points to must outlive the use of
    // this device.
    void *                              get_split_state_ud = nullptr;
    std::string                         name;
    std::string                         description;
};

struct meta_buft_context {
    std::vector<zarn_backend_buffer_type_t> simple_bufts;
    std::string                             name;
};

meta_device_context * dev_ctx(zarn_backend_dev_t dev) {
    ZARN_ASSERT(zarn_backend_dev_is_meta(dev));
    return (meta_device_context *) dev->context;
}

meta_buft_context * buft_ctx(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(zarn_backend_buft_is_meta(buft));
    return (meta_buft_context *) buft->context;
}

const char * meta_dev_get_name(zarn_backend_dev_t dev) {
    return dev_ctx(dev)->name.c_str();
}

const char * meta_dev_get_description(zarn_backend_dev_t dev) {
    return dev_ctx(dev)->description.c_str();
}

void meta_dev_get_memory(zarn_backend_dev_t dev, size_t * free, size_t * total) {
    *free  = 0;
    *total = 0;
    for (zarn_backend_dev_t d : dev_ctx(dev)->simple_devs) {
        size_t f = 0;
        size_t t = 0;
        zarn_backend_dev_memory(d, &f, &t);
        *free  += f;
        *total += t;
    }
}

enum zarn_backend_dev_type meta_dev_get_type(zarn_backend_dev_t dev) {
    ZARN_ASSERT(zarn_backend_dev_is_meta(dev));
    return ZARN_BACKEND_DEVICE_TYPE_META;
}

void meta_dev_get_props(zarn_backend_dev_t dev, struct zarn_backend_dev_props * props) {
    meta_device_context * ctx = dev_ctx(dev);
    props->name        = ctx->name.c_str();
    props->description = ctx->description.c_str();
    meta_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = ZARN_BACKEND_DEVICE_TYPE_META;
    props->id   = nullptr;
    bool async = true;
    // One member without async support makes the whole device synchronous, since a graph runs on
    // all members in step.
    for (zarn_backend_dev_t d : ctx->simple_devs) {
        zarn_backend_dev_props p;
        zarn_backend_dev_get_props(d, &p);
        async = async && p.caps.async;
    }
    props->caps.async                = async;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events               = false;
}

zarn_backend_t meta_dev_init_backend(zarn_backend_dev_t dev, const char * params);
zarn_backend_buffer_type_t meta_dev_get_buffer_type(zarn_backend_dev_t dev);

// Returns a host buffer type only if every member names the same one. A member without such a
// type, two members with different types, or an empty member list gives null.
zarn_backend_buffer_type_t meta_dev_get_host_buffer_type(zarn_backend_dev_t dev) {
    zarn_backend_buffer_type_t common = nullptr;
    for (zarn_backend_dev_t d : dev_ctx(dev)->simple_devs) {
        zarn_backend_buffer_type_t h = zarn_backend_dev_host_buffer_type(d);
        if (h == nullptr || (common != nullptr && h != common)) {
            return nullptr;
        }
        common = h;
    }
    return common;
}

bool meta_dev_supports_op(zarn_backend_dev_t dev, const struct zarn_tensor * op) {
    for (zarn_backend_dev_t d : dev_ctx(dev)->simple_devs) {
        if (!zarn_backend_dev_supports_op(d, op)) {
            return false;
        }
    }
    return true;
}

// Accepts buffers of another meta device if it has the same members in the same order. Members {a,
// b} and {b, a} do not match, because index j would mean another device in each. The split
// callback is not compared.
bool meta_dev_supports_buft(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft) {
    meta_device_context * ctx = dev_ctx(dev);
    if (!zarn_backend_buft_is_meta(buft) || buft->device == nullptr || !zarn_backend_dev_is_meta(buft->device)) {
        return false;
    }
    return dev_ctx(buft->device)->simple_devs == ctx->simple_devs;
}

const zarn_backend_device_i k_meta_device_iface = {
    /* .get_name             = */ meta_dev_get_name,
    /* .get_description      = */ meta_dev_get_description,
    /* .get_memory           = */ meta_dev_get_memory,
    /* .get_type             = */ meta_dev_get_type,
    /* .get_props            = */ meta_dev_get_props,
    /* .init_backend         = */ meta_dev_init_backend,
    /* .get_buffer_type      = */ meta_dev_get_buffer_type,
    /* .get_host_buffer_type = */ meta_dev_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ nullptr,
    /* .supports_op          = */ meta_dev_supports_op,
    /* .supports_buft        = */ meta_dev_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

const char * meta_buft_get_name(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(zarn_backend_buft_is_meta(buft));
    return ((meta_buft_context *) buft->context)->name.c_str();
}

zarn_backend_buffer_t meta_buft_alloc_buffer(zarn_backend_buffer_type_t buft, size_t size);

// A tensor sits at the same offset in every member buffer of an allocated meta buffer, so the
// largest member alignment is used for all. Members asking for 32 and 64 bytes give 64, which also
// satisfies 32. An alignment of zero, or one that does not divide the largest seen so far, stops
// the program.
size_t meta_buft_get_alignment(zarn_backend_buffer_type_t buft) {
    size_t max_alignment = 1;
    for (zarn_backend_buffer_type_t b : buft_ctx(buft)->simple_bufts) {
        const size_t alignment = zarn_backend_buft_get_alignment(b);
        max_alignment = std::max(max_alignment, alignment);
        ZARN_ASSERT(alignment != 0 && max_alignment % alignment == 0);
    }
    return max_alignment;
}

// The smallest member limit counts, since each member must provide a buffer of the full requested
// size. Without members the result is SIZE_MAX.
size_t meta_buft_get_max_size(zarn_backend_buffer_type_t buft) {
    size_t max_size = SIZE_MAX;
    for (zarn_backend_buffer_type_t b : buft_ctx(buft)->simple_bufts) {
        max_size = std::min(max_size, zarn_backend_buft_get_max_size(b));
    }
    return max_size;
}

// Takes the largest need for the whole tensor, not for a slice, so that the shared offsets leave
// room on every member, including one that holds a mirrored copy.
size_t meta_buft_get_alloc_size(zarn_backend_buffer_type_t buft, const struct zarn_tensor * tensor) {
    size_t max_size = 0;
    for (zarn_backend_buffer_type_t b : buft_ctx(buft)->simple_bufts) {
        max_size = std::max(max_size, zarn_backend_buft_get_alloc_size(b, tensor));
    }
    return max_size;
}

bool meta_buft_is_host(zarn_backend_buffer_type_t buft) {
    for (zarn_backend_buffer_type_t b : buft_ctx(buft)->simple_bufts) {
        if (!zarn_backend_buft_is_host(b)) {
            return false;
        }
    }
    return true;
}

const zarn_backend_buffer_type_i k_meta_buft_iface = {
    /* .get_name       = */ meta_buft_get_name,
    /* .alloc_buffer   = */ meta_buft_alloc_buffer,
    /* .get_alignment  = */ meta_buft_get_alignment,
    /* .get_max_size   = */ meta_buft_get_max_size,
    /* .get_alloc_size = */ meta_buft_get_alloc_size,
    /* .is_host        = */ meta_buft_is_host,
};

// Creates the type on first request and then returns the same pointer, so buffer types can be
// compared by address. The static maps own the type and its context for the rest of the program.
// Moving the unique pointers into them leaves the objects where they are, so the raw pointers
// taken before stay valid.
zarn_backend_buffer_type_t meta_dev_get_buffer_type(zarn_backend_dev_t dev) {
    static std::map<zarn_backend_dev_t, std::unique_ptr<zarn_backend_buffer_type>> bufts;
    static std::map<zarn_backend_dev_t, std::unique_ptr<meta_buft_context>>         ctxs;
    meta_device_context * dctx = dev_ctx(dev);
    auto it = bufts.find(dev);
    if (it != bufts.end()) {
        return it->second.get();
    }
    auto bctx = std::make_unique<meta_buft_context>();
    bctx->name = "Meta(";
    for (size_t i = 0; i < dctx->simple_devs.size(); ++i) {
        bctx->simple_bufts.push_back(zarn_backend_dev_buffer_type(dctx->simple_devs[i]));
        bctx->name += (i ? "," : "") + std::string(zarn_backend_buft_name(bctx->simple_bufts.back()));
    }
    bctx->name += ")";
    auto buft = std::make_unique<zarn_backend_buffer_type>(zarn_backend_buffer_type{ k_meta_buft_iface, dev, bctx.get() });
    zarn_backend_buffer_type_t result = buft.get();
    ctxs[dev]  = std::move(bctx);
    bufts[dev] = std::move(buft);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Buffers and per-device tensors

struct simple_tensor_container {
    // ctxs[j] holds the records for device j. The contexts are created without tensor data, since
    // the records get their addresses from device buffers.
    std::vector<zarn_context *>                                     ctxs;
    std::map<const zarn_tensor *, std::vector<zarn_tensor *>>       simple_tensors;

    void init(size_t n_devs, size_t mem_size) {
        for (size_t j = 0; j < n_devs; ++j) {
            ctxs.push_back(zarn_init({ mem_size, nullptr, true }));
        }
    }
    // Contexts and map must be emptied together, otherwise the map would keep pointing at records
    // whose space is handed out again.
    void reset() {
        for (zarn_context * c : ctxs) {
            zarn_reset(c);
        }
        simple_tensors.clear();
    }
    ~simple_tensor_container() {
        for (zarn_context * c : ctxs) {
            zarn_free(c);
        }
    }
};

// The snapshot is a byte copy of the tensor record from the time the state was computed. Records
// can be reused at the same address, so the address alone does not tell whether a cached state
// still applies.
struct cached_state {
    split_state state;
    zarn_tensor snapshot;
};

// Keeps three groups of per-device tensors: static ones for tensors placed by
// zarn_backend_meta_alloc_ctx_tensors_from_buft, and two dynamic containers that take turns from
// graph to graph. The graph in use reads from dynamic_cur, while split_graph empties the other
// container and names it in dynamic_next; meta_buffer_init_tensor then makes the switch.
struct meta_buffer_context {
    simple_tensor_container              static_tensors;
    simple_tensor_container              dynamic_tensors[2];
    int                                  dynamic_cur  = 0;
    int                                  dynamic_next = 0;
    std::vector<zarn_backend_buffer_t>   bufs;
    // The second half of the key is assume_sync, because the same matrix product can be PARTIAL
    // before the reduction and MIRRORED after it.
    std::map<std::pair<const zarn_tensor *, bool>, cached_state> split_state_cache;
    int                                  debug = 0;

    meta_buffer_context() {
        const char * env = getenv("ZARN_META_DEBUG");
        debug = env ? atoi(env) : 0;
    }
    ~meta_buffer_context() {
        split_state_cache.clear();
        for (zarn_backend_buffer_t b : bufs) {
            zarn_backend_buffer_free(b);
        }
    }
};

meta_buffer_context * buf_ctx_of(zarn_backend_buffer_t buf) {
    ZARN_ASSERT(zarn_backend_buffer_is_meta(buf));
    return (meta_buffer_context *) buf->context;
}

void meta_buffer_free(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(zarn_backend_buffer_is_meta(buffer));
    delete (meta_buffer_context *) buffer->context;
}

void * meta_buffer_get_base(zarn_backend_buffer_t buffer) {
    ZARN_UNUSED(buffer);
    return k_meta_base;
}

// Adds up what device j holds along the split dimension. ne is laid out segment by segment with
// one entry per device, and nr counts how often a segment repeats. With two devices, one segment,
// ne = {3, 5} and nr = {2}, device 0 holds 6 and device 1 holds 10.
int64_t share_of(const split_state & s, size_t n_bufs, size_t j) {
    int64_t sum = 0;
    for (uint32_t seg = 0; seg < s.n_segments; ++seg) {
        sum += (int64_t) s.nr[seg] * s.ne[seg * n_bufs + j];
    }
    return sum;
}

// Builds one tensor per member for a logical tensor and registers them in cont. The split state
// decides the sizes, the logical record supplies operation, flags and parameters, and sources and
// viewed tensors are replaced by the member's own counterparts. Those in meta buffers must have
// been through this method before, because their counterparts are looked up here.
void init_tensor_impl(meta_buffer_context * bctx, simple_tensor_container & cont, zarn_tensor * tensor) {
    ZARN_ASSERT(zarn_backend_buffer_is_meta(tensor->buffer));
    const split_state ss = zarn_backend_meta_get_split_state(tensor, true);
    ZARN_ASSERT(zarn_nelements(tensor) == 0 || ss.axis != ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
    ZARN_ASSERT(ss.n_segments <= 16);

    const size_t n_bufs = bctx->bufs.size();
    std::vector<zarn_tensor *> simple(n_bufs, nullptr);
    for (size_t j = 0; j < n_bufs; ++j) {
        zarn_backend_buffer_t bj = bctx->bufs[j];
        if (bj && zarn_backend_buffer_is_multi_buffer(bj)) {
            ZARN_ABORT("multi buffers are not supported by the meta backend");
        }
        int64_t ne[4] = { tensor->ne[0], tensor->ne[1], tensor->ne[2], tensor->ne[3] };
        size_t  nb[4] = { tensor->nb[0], tensor->nb[1], tensor->nb[2], tensor->nb[3] };
        int64_t share = 0;
        if (is_dim(ss.axis)) {
            const int a = (int) ss.axis;
            share = share_of(ss, n_bufs, j);
            ne[a] = share;
            // Strides larger than that of the split dimension span it and shrink with the share;
            // the others stay. For 4-byte elements with ne = {8, 4} and nb = {4, 32}, split along
            // dimension 0 with a share of 3, nb[1] becomes 3 * 32 / 8 = 12. Comparing strides
            // rather than dimension numbers also covers permuted tensors.
            for (int d = 0; d < 4; ++d) {
                if (tensor->nb[d] > tensor->nb[a]) {
                    nb[d] = tensor->ne[a] == 0 ? 0 : (size_t) ((uint64_t) share * tensor->nb[d] / (uint64_t) tensor->ne[a]);
                }
            }
        }
        zarn_tensor * t = zarn_new_tensor(cont.ctxs[j], tensor->type, 4, ne);
        t->op = tensor->op;
        for (int d = 0; d < 4; ++d) {
            t->nb[d] = nb[d];
        }
        t->flags = tensor->flags;
        memcpy(t->op_params, tensor->op_params, sizeof(t->op_params));
        zarn_set_name(t, tensor->name);
        // During static allocation the member buffers do not exist yet, so this is null, and the
        // member's own allocator later fills in buffer and address.
        t->buffer    = bj;
        t->view_src  = tensor->view_src;
        t->view_offs = tensor->view_offs;
        if (tensor->view_src && tensor->view_src->buffer && zarn_backend_buffer_is_meta(tensor->view_src->buffer)) {
            t->view_src = zarn_backend_meta_buffer_simple_tensor(tensor->view_src, j);
            if (tensor->view_offs != 0 && is_dim(ss.axis)) {
                const int a = (int) ss.axis;
                ZARN_ASSERT(tensor->ne[a] != 0);
                const split_state vs = zarn_backend_meta_get_split_state(tensor->view_src, true);
                const int split_dim_view_src = (int) vs.axis;
                ZARN_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < ZARN_MAX_DIMS);
                // An offset that stays within one step of the split dimension means the same on
                // each device and is kept; one that reaches across the split dimension is scaled
                // by the share. With ne = {8, 4} and nb = {4, 32}, split along dimension 0, an
                // offset of 64 skips two rows; with a share of 3 it becomes 3 * 64 / 8 = 24, two
                // rows of 12 bytes.
                bool keep = tensor->view_offs <= tensor->view_src->nb[split_dim_view_src];
                for (int d = 0; d < 4 && !keep; ++d) {
                    const size_t span = (size_t) tensor->ne[d] * tensor->nb[d];
                    keep = tensor->view_offs <= span && span < tensor->nb[a];
                }
                if (!keep) {
                    t->view_offs = (size_t) ((uint64_t) share * tensor->view_offs / (uint64_t) tensor->ne[a]);
                }
            }
        }
        if (t->view_src) {
            t->data = t->view_src->data ? (char *) t->view_src->data + t->view_offs : nullptr;
        } else if (bj && tensor->data) {
            // The distance from the invented base address is applied to the member's real base, so
            // a tensor at offset 256 of the meta buffer lies at offset 256 on each member.
            t->data = (char *) zarn_backend_buffer_get_base(bj) +
                      ((char *) tensor->data - (char *) zarn_backend_buffer_get_base(tensor->buffer));
        }
        t->extra = tensor->extra;
        for (int s = 0; s < ZARN_MAX_SRC; ++s) {
            zarn_tensor * src = tensor->src[s];
            if (src == tensor) {
                // A tensor that lists itself as a source must point at its own per-device record,
                // which is not in the map yet, so a lookup would miss it.
                t->src[s] = t;
            } else if (src && src->buffer && zarn_backend_buffer_is_meta(src->buffer)) {
                t->src[s] = zarn_backend_meta_buffer_simple_tensor(src, j);
            } else {
                t->src[s] = src;
            }
        }
        simple[j] = t;
    }
    // a device that holds no part of a source has nothing to compute
    for (int s = 0; s < ZARN_MAX_SRC; ++s) {
        zarn_tensor * src = tensor->src[s];
        if (!src || src == tensor || !src->buffer || !zarn_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const split_state ssrc = zarn_backend_meta_get_split_state(src, true);
        if (!is_dim(ssrc.axis)) {
            continue;
        }
        for (size_t j = 0; j < n_bufs; ++j) {
            if (ssrc.n_segments == 0 || share_of(ssrc, n_bufs, j) == 0) {
                // all_reduce looks at this flag: a device without it gets its partial result set
                // to zero and so adds nothing to the sum.
                simple[j]->flags &= ~ZARN_TENSOR_FLAG_COMPUTE;
            }
        }
    }
    cont.simple_tensors[tensor] = simple;
}

// dynamic_next is taken over here rather than in split_graph, because the graph just split still
// finds its tensors through dynamic_cur. The first tensor initialised for the next graph makes the
// switch. A tensor already known as static is rebuilt in the static container, which takes no part
// in the switching.
enum zarn_status meta_buffer_init_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor) {
    meta_buffer_context * bctx = buf_ctx_of(buffer);
    bctx->dynamic_cur = bctx->dynamic_next;
    if (bctx->static_tensors.simple_tensors.count(tensor)) {
        init_tensor_impl(bctx, bctx->static_tensors, tensor);
    } else {
        init_tensor_impl(bctx, bctx->dynamic_tensors[bctx->dynamic_cur], tensor);
    }
    return ZARN_STATUS_SUCCESS;
}

// Each device's pieces along the split dimension: one segment, one occurrence.
void transfer(zarn_backend_buffer_t meta_buf, const struct zarn_tensor * tensor, char * host, size_t offset,
              size_t size, bool write) {
    // Moves a byte range of the logical tensor between host memory in the logical layout and the
    // member tensors. For split tensors the range must cover whole steps above the split
    // dimension, since each member holds a slice of every such step.
    ZARN_ASSERT(zarn_backend_buffer_is_meta(meta_buf));
    ZARN_ASSERT(zarn_backend_buffer_is_meta(tensor->buffer));
    meta_buffer_context * bctx = buf_ctx_of(tensor->buffer);
    const size_t n_bufs = bctx->bufs.size();
    // assume_sync is false so that an unsummed result shows up as PARTIAL and is not read as if
    // one device held it completely.
    const split_state ss = zarn_backend_meta_get_split_state(tensor, false);
    ZARN_ASSERT(zarn_is_contiguous(tensor) || ss.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
    if (ss.n_segments != 1 || ss.nr[0] != 1) {
        // several segments (fused weights) are laid out segment after segment, device after device
        ZARN_ASSERT(ss.axis == ZARN_BACKEND_SPLIT_AXIS_1 && "several segments are only moved along dimension 1");
        ZARN_ASSERT(ss.nr[0] != 0);
        ZARN_ASSERT(tensor->ne[3] == 1);
        const size_t row_stride = tensor->nb[2];
        ZARN_ASSERT(offset % row_stride == 0);
        ZARN_ASSERT(size % row_stride == 0);
        const size_t row_start = offset / row_stride;
        const size_t row_count = size / row_stride;
        ZARN_ASSERT(row_start + row_count <= (size_t) tensor->ne[2]);
        std::vector<size_t> pos(n_bufs, 0);
        size_t offset_data = 0;
        for (uint32_t s = 0; s < ss.n_segments; ++s) {
            for (uint32_t r = 0; r < ss.nr[s]; ++r) {
                for (size_t j = 0; j < n_bufs; ++j) {
                    zarn_tensor * tj = zarn_backend_meta_buffer_simple_tensor(tensor, j);
                    // pos[j] runs through device j's row, offset_data through the host row. With
                    // two devices, nb[1] = 16 and segments {2, 2} and {1, 1}, each occurring once,
                    // device 0 takes host bytes 0 to 31 and 64 to 79, device 1 takes 32 to 63 and
                    // 80 to 95. The 2d calls repeat each piece for all rows.
                    const size_t nbytes = (size_t) ss.ne[s * n_bufs + j] * tensor->nb[1];
                    if (nbytes > 0) {
                        if (write) {
                            zarn_backend_tensor_set_2d(tj, host + offset_data, pos[j] + tj->nb[2] * row_start, nbytes,
                                                       row_count, tj->nb[2], row_stride);
                        } else {
                            zarn_backend_tensor_get_2d(tj, host + offset_data, pos[j] + tj->nb[2] * row_start, nbytes,
                                                       row_count, tj->nb[2], row_stride);
                        }
                    }
                    pos[j]      += nbytes;
                    offset_data += nbytes;
                }
            }
        }
        ZARN_ASSERT(offset_data*row_count == size);
        return;
    }
    switch (ss.axis) {
        case ZARN_BACKEND_SPLIT_AXIS_0:
        case ZARN_BACKEND_SPLIT_AXIS_1:
        case ZARN_BACKEND_SPLIT_AXIS_2: {
            const int a = (int) ss.axis;
            // One complete run along the split dimension. This needs a stride above the split
            // dimension, so a split along dimension 3 ends in the default branch. With ne = {8, 4}
            // of 4-byte elements split 3 and 5 along dimension 0, the full chunk is 32 bytes, the
            // members' chunks are 12 and 20, and the whole tensor has 4 chunks.
            const size_t chunk_size_full = tensor->nb[a + 1];
            ZARN_ASSERT(offset % chunk_size_full == 0);
            ZARN_ASSERT(size % chunk_size_full == 0);
            const size_t n_chunks = size / chunk_size_full;
            const size_t first    = offset / chunk_size_full;
            size_t offset_j = 0;
            for (size_t j = 0; j < n_bufs; ++j) {
                zarn_tensor * tj = zarn_backend_meta_buffer_simple_tensor(tensor, j);
                const size_t chunk_j = tj->nb[a + 1];
                if (chunk_j == 0 || tj->ne[a] == 0) {
                    continue;
                }
                if (write) {
                    zarn_backend_tensor_set_2d(tj, host + offset_j, first * chunk_j, chunk_j, n_chunks, chunk_j, chunk_size_full);
                } else {
                    zarn_backend_tensor_get_2d(tj, host + offset_j, first * chunk_j, chunk_j, n_chunks, chunk_j, chunk_size_full);
                }
                offset_j += chunk_j;
            }
            ZARN_ASSERT(offset_j == chunk_size_full);
        } break;
        case ZARN_BACKEND_SPLIT_AXIS_MIRRORED:
            // Each member must get the data to keep the copies equal; for reading, member 0 speaks
            // for all.
            if (write) {
                for (size_t j = 0; j < n_bufs; ++j) {
                    zarn_backend_tensor_set(zarn_backend_meta_buffer_simple_tensor(tensor, j), host, offset, size);
                }
            } else if (n_bufs > 0) {
                zarn_backend_tensor_get(zarn_backend_meta_buffer_simple_tensor(tensor, 0), host, offset, size);
            }
            break;
        case ZARN_BACKEND_SPLIT_AXIS_PARTIAL: {
            // No single member holds the sum of a partial tensor, so it cannot be read back.
            if (!write) {
                ZARN_ABORT("fatal error");
            }
            ZARN_ASSERT(tensor->type == ZARN_TYPE_F32);
            // each device holds an equal addend: their sum gives back the written values
            std::vector<float> tmp(size / sizeof(float));
            const float * src = (const float *) host;
            for (size_t i = 0; i < tmp.size(); ++i) {
                // With 3 members a written 6 is stored as 2 on each.
                tmp[i] = src[i] / (float) n_bufs;
            }
            for (size_t j = 0; j < n_bufs; ++j) {
                zarn_backend_tensor_set(zarn_backend_meta_buffer_simple_tensor(tensor, j), tmp.data(), offset, size);
            }
        } break;
        default:
            ZARN_ABORT("fatal error");
    }
}

void meta_buffer_set_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size) {
    transfer(buffer, tensor, (char *) data, offset, size, true);
}

void meta_buffer_get_tensor(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size) {
    transfer(buffer, tensor, (char *) data, offset, size, false);
}

void meta_buffer_clear(zarn_backend_buffer_t buffer, uint8_t value) {
    for (zarn_backend_buffer_t b : buf_ctx_of(buffer)->bufs) {
        zarn_backend_buffer_clear(b, value);
    }
}

void meta_buffer_reset(zarn_backend_buffer_t buffer) {
    for (zarn_backend_buffer_t b : buf_ctx_of(buffer)->bufs) {
        zarn_backend_buffer_reset(b);
    }
}

const zarn_backend_buffer_i k_meta_buffer_iface = {
    /* .free_buffer   = */ meta_buffer_free,
    /* .get_base      = */ meta_buffer_get_base,
    /* .init_tensor   = */ meta_buffer_init_tensor,
    /* .memset_tensor = */ nullptr,
    /* .set_tensor    = */ meta_buffer_set_tensor,
    /* .get_tensor    = */ meta_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ nullptr,
    /* .clear         = */ meta_buffer_clear,
    /* .reset         = */ meta_buffer_reset,
};

// Gives every member a buffer of the full requested size, because offsets are shared and a
// mirrored tensor needs its whole size everywhere. The static container stays without contexts, so
// tensors placed in such a buffer go to a dynamic one. If a member fails, deleting ctx also
// releases the buffers obtained so far.
zarn_backend_buffer_t meta_buft_alloc_buffer(zarn_backend_buffer_type_t buft, size_t size) {
    meta_buft_context * bt = buft_ctx(buft);
    auto * ctx = new meta_buffer_context;
    const size_t n = bt->simple_bufts.size();
    for (int k = 0; k < 2; ++k) {
        ctx->dynamic_tensors[k].init(n, zarn_tensor_overhead() * 1048576);
    }
    size_t max_size = 0;
    for (size_t j = 0; j < n; ++j) {
        zarn_backend_buffer_t b = zarn_backend_buft_alloc_buffer(bt->simple_bufts[j], size);
        if (b == nullptr) {
            ZARN_LOG_ERROR("%s: member %zu (%s) cannot allocate %zu bytes\n", __func__, j,
                           zarn_backend_buft_name(bt->simple_bufts[j]), size);
            delete ctx;
            return nullptr;
        }
        ctx->bufs.push_back(b);
        max_size = std::max(max_size, zarn_backend_buffer_get_size(b));
    }
    return zarn_backend_buffer_init(buft, k_meta_buffer_iface, ctx, max_size);
}

// ---------------------------------------------------------------------------------------------
// Split-state inference

bool split_states_equal(const split_state & a, const split_state & b, size_t n_bufs) {
    if (a.axis != b.axis) {
        return false;
    }
    if (!is_dim(a.axis)) {
        return true;
    }
    for (size_t j = 0; j < n_bufs; ++j) {
        // Totals per device are compared, not segments: a segment of 3 occurring twice equals one
        // of 6 occurring once.
        if (share_of(a, n_bufs, j) != share_of(b, n_bufs, j)) {
            return false;
        }
    }
    return true;
}

// Result for operations without a rule of their own: all sources must have the same state, and the
// result takes it over. With f set, a split along a dimension is refused too, which leaves
// mirrored or partial sources. Disagreeing sources, or none at all, end in the assertion. A source
// that is the tensor itself is skipped.
split_state generic_rule(const zarn_tensor * t, const split_state * src_ss, bool f, size_t n_bufs) {
    split_state ret = empty_state(ZARN_BACKEND_SPLIT_AXIS_NONE);
    bool ok = true;
    for (int i = 0; i < ZARN_MAX_SRC; ++i) {
        if (!t->src[i] || t->src[i] == t) {
            continue;
        }
        if (ret.axis == ZARN_BACKEND_SPLIT_AXIS_NONE) {
            ret = src_ss[i];
        } else if (!split_states_equal(ret, src_ss[i], n_bufs)) {
            ok = false;
        }
    }
    if (!ok || ret.axis == ZARN_BACKEND_SPLIT_AXIS_NONE || (f && is_dim(ret.axis))) {
        ret = empty_state(ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    ZARN_ASSERT(ret.axis != ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
    return ret;
}

// Finds where a split dimension ends up when the same elements get other sizes, by comparing the
// number of elements up to and including the split dimension with the running product of the new
// sizes. The shares are filled in later by zarn_backend_meta_get_split_state.
split_state reshape_rule(const zarn_tensor * t, const split_state * src_ss) {
    const split_state & s = src_ss[0];
    const zarn_tensor * a = t->src[0];
    if (s.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED || s.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL) {
        return s;
    }
    if (!is_dim(s.axis)) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(src_ss[0].n_segments == 1);
    // A split along the outermost dimension stays on the outermost one: {512, 8} split along
    // dimension 1 and reshaped to {64, 8, 8} is split along dimension 2.
    if ((int) s.axis == zarn_n_dims(a) - 1 && s.nr[0] == 1) {
        return empty_state((zarn_backend_meta_split_axis) (zarn_n_dims(t) - 1));
    }
    int64_t p = 1;
    for (int d = 0; d <= (int) s.axis; ++d) {
        p *= a->ne[d];
    }
    // The number of elements in one round over all devices. A new dimension whose running product
    // m is a multiple of q contains whole rounds, and nr counts them. A {6, 10} tensor split along
    // dimension 0 has q = 6; reshaped to {60} it gives m = 60, so dimension 0 with 10 repeats.
    const int64_t q = p / s.nr[0];
    int64_t m = 1;
    for (int d = 0; d < 4; ++d) {
        m *= t->ne[d];
        if (m % q == 0) {
            split_state r = empty_state((zarn_backend_meta_split_axis) d);
            r.nr[0] = (uint32_t) (m / q);
            return r;
        }
        if (m > q) {
            ZARN_ASSERT(src_ss[0].n_segments == 1);
            ZARN_ASSERT(src_ss[0].nr[0] == 1);
            return empty_state((zarn_backend_meta_split_axis) d);
        }
    }
    ZARN_ABORT("shape mismatch for %s", zarn_op_name(t->op));
}

// What counts in the result is the axis, the repeat count and the segment count; the caller
// computes the shares from the sources. Combinations of source states that no rule covers stop the
// program. The sources' states come in as they are after a reduction, so a product over a split
// inner dimension looks mirrored to the operations reading it.
split_state infer(const zarn_tensor * t, const split_state * src_ss, bool assume_sync, size_t n_bufs) {
    const split_state & s0 = src_ss[0];
    const split_state & s1 = src_ss[1];
    const split_state & s2 = src_ss[2];
    switch (t->op) {
        case ZARN_OP_NONE:
            return empty_state(ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
        case ZARN_OP_DUP: case ZARN_OP_ADD1: case ZARN_OP_ACC: case ZARN_OP_SUM: case ZARN_OP_OUT_PROD:
        case ZARN_OP_SET: case ZARN_OP_GET_ROWS_BACK: case ZARN_OP_DIAG: case ZARN_OP_DIAG_MASK_INF:
        case ZARN_OP_DIAG_MASK_ZERO: case ZARN_OP_ROPE_BACK: case ZARN_OP_CONV_TRANSPOSE_1D: case ZARN_OP_IM2COL:
        case ZARN_OP_IM2COL_BACK: case ZARN_OP_IM2COL_3D: case ZARN_OP_CONV_2D: case ZARN_OP_CONV_3D:
        case ZARN_OP_CONV_2D_DW: case ZARN_OP_CONV_TRANSPOSE_2D: case ZARN_OP_POOL_1D: case ZARN_OP_POOL_2D:
        case ZARN_OP_POOL_2D_BACK: case ZARN_OP_UPSCALE: case ZARN_OP_PAD_REFLECT_1D: case ZARN_OP_ROLL:
        case ZARN_OP_ARANGE: case ZARN_OP_TIMESTEP_EMBEDDING: case ZARN_OP_TRI: case ZARN_OP_FLASH_ATTN_BACK:
        case ZARN_OP_SSM_SCAN: case ZARN_OP_WIN_PART: case ZARN_OP_WIN_UNPART: case ZARN_OP_GET_REL_POS:
        case ZARN_OP_ADD_REL_POS: case ZARN_OP_RWKV_WKV6: case ZARN_OP_GATED_LINEAR_ATTN: case ZARN_OP_RWKV_WKV7:
        case ZARN_OP_SOLVE_TRI: case ZARN_OP_DSV4_HC_COMB: case ZARN_OP_DSV4_HC_PRE: case ZARN_OP_DSV4_HC_POST:
        case ZARN_OP_MAP_CUSTOM1: case ZARN_OP_MAP_CUSTOM2: case ZARN_OP_MAP_CUSTOM3: case ZARN_OP_CUSTOM:
            return generic_rule(t, src_ss, true, n_bufs);
        case ZARN_OP_SQR: case ZARN_OP_SQRT: case ZARN_OP_LOG: case ZARN_OP_SIN: case ZARN_OP_COS:
        case ZARN_OP_REPEAT: case ZARN_OP_REPEAT_BACK: case ZARN_OP_SILU_BACK: case ZARN_OP_SCALE:
        case ZARN_OP_SOFT_MAX: case ZARN_OP_SOFT_MAX_BACK: case ZARN_OP_CLAMP: case ZARN_OP_LEAKY_RELU:
        case ZARN_OP_FILL: case ZARN_OP_UNARY: case ZARN_OP_OPT_STEP_ADAMW: case ZARN_OP_OPT_STEP_SGD:
        case ZARN_OP_GLU:
            return generic_rule(t, src_ss, false, n_bufs);
        case ZARN_OP_SUM_ROWS: case ZARN_OP_CUMSUM: case ZARN_OP_MEAN: case ZARN_OP_ARGMAX: case ZARN_OP_COUNT_EQUAL:
        case ZARN_OP_NORM: case ZARN_OP_RMS_NORM: case ZARN_OP_RMS_NORM_BACK: case ZARN_OP_GROUP_NORM:
        case ZARN_OP_L2_NORM: case ZARN_OP_ARGSORT: case ZARN_OP_TOP_K: case ZARN_OP_CROSS_ENTROPY_LOSS:
        case ZARN_OP_CROSS_ENTROPY_LOSS_BACK:
            ZARN_ASSERT(src_ss[0].axis != ZARN_BACKEND_SPLIT_AXIS_0);
            return s0;
        case ZARN_OP_ADD: case ZARN_OP_ADD_ID: case ZARN_OP_SUB: case ZARN_OP_MUL: case ZARN_OP_DIV: {
            if (is_dim(s0.axis) && t->src[1]->ne[s0.axis] == 1 && s1.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                return s0; // a mirrored operand broadcast along the split dimension
            }
            if (t->src[2] && s2.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                if (s0.axis == s1.axis ||
                    (s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED && s1.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL)) {
                    return s0;
                }
                return generic_rule(t, src_ss, false, n_bufs);
            }
            const zarn_tensor * tensor = t;
            ZARN_ASSERT(tensor->src[2] == nullptr || src_ss[2].axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
            return generic_rule(t, src_ss, false, n_bufs);
        }
        case ZARN_OP_MUL_MAT: case ZARN_OP_MUL_MAT_ID:
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_1) {
                if (s1.axis != ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                    ZARN_ABORT("fatal error");
                }
                // Each device multiplies its own part of src[0] with the full src[1] and so
                // produces its own part of dimension 0 of the result. Segments and repeats
                // collapse to one, since the result holds a device's part in one run.
                split_state r = s0;
                r.axis       = ZARN_BACKEND_SPLIT_AXIS_0;
                r.nr[0]      = 1;
                r.n_segments = 1;
                return r;
            }
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                if (s1.axis == ZARN_BACKEND_SPLIT_AXIS_1) {
                    // With a full src[0] everywhere, each device computes the result for its own
                    // entries along dimension 1 of src[1], so that split carries over.
                    return s1;
                }
                if (s1.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                    return empty_state(ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
                }
                ZARN_ABORT("fatal error");
            }
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_0 && s1.axis == ZARN_BACKEND_SPLIT_AXIS_0) {
                // Both operands must be cut at the same places, as a device multiplies its slice
                // of one with its slice of the other. For an inner dimension of 8 split into 3 and
                // 5, device 0 sums 3 products and device 1 the other 5. assume_sync asks for the
                // state after all_reduce has added the two.
                ZARN_ASSERT(split_states_equal(src_ss[0], src_ss[1], n_bufs));
                // every device sums over its slice of the inner dimension
                return empty_state(assume_sync ? ZARN_BACKEND_SPLIT_AXIS_MIRRORED : ZARN_BACKEND_SPLIT_AXIS_PARTIAL);
            }
            ZARN_ABORT("fatal error");
        case ZARN_OP_CPY:
            return is_dim(s0.axis) ? reshape_rule(t, src_ss) : generic_rule(t, src_ss, false, n_bufs);
        case ZARN_OP_CONT:
        case ZARN_OP_RESHAPE:
            return reshape_rule(t, src_ss);
        case ZARN_OP_VIEW: {
            const zarn_tensor * a = t->src[0];
            if (zarn_is_contiguous(t) && zarn_is_contiguous(a)) {
                return reshape_rule(t, src_ss);
            }
            bool same = true;
            for (int d = 0; d < 4; ++d) {
                same = same && ((t->ne[d] == 1 && a->ne[d] == 1) || t->nb[d] == a->nb[d]);
            }
            // Equal strides mean that the dimensions are in the same places as in the source, so
            // the split stays where it was.
            if (same) {
                return s0;
            }
            if (zarn_is_permuted(t) || zarn_is_permuted(a) || !(s0.axis <= ZARN_BACKEND_SPLIT_AXIS_2)) {
                if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED || s0.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL) {
                    return s0;
                }
                ZARN_ABORT("view of permuted tensor not implemented");
            }
            // The stride right above the split dimension is looked for among the view's strides,
            // and the view's dimension just below it is the split one. For a source with nb = {4,
            // 256, 2048} split along dimension 1, x is 2048, and a view with nb[2] = 2048 is split
            // along dimension 1 too.
            const size_t x = a->nb[s0.axis + 1];
            for (int d = 0; d < 3; ++d) {
                if (t->nb[d + 1] == x) {
                    return empty_state((zarn_backend_meta_split_axis) d);
                }
            }
            ZARN_ABORT("fatal error");
        }
        case ZARN_OP_PERMUTE: {
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED || s0.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL) {
                return s0;
            }
            if (!is_dim(s0.axis)) {
                ZARN_ABORT("fatal error");
            }
            ZARN_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
            // op_params[i] names the new place of source dimension i: with {0, 2, 1, 3} a split
            // along dimension 1 moves to dimension 2. The repeat count moves along.
            split_state r = empty_state((zarn_backend_meta_split_axis) t->op_params[s0.axis]);
            r.nr[0] = s0.nr[0];
            return r;
        }
        case ZARN_OP_TRANSPOSE: {
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_2 || s0.axis == ZARN_BACKEND_SPLIT_AXIS_3 ||
                s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED || s0.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL) {
                return s0;
            }
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_0 || s0.axis == ZARN_BACKEND_SPLIT_AXIS_1) {
                ZARN_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
                // Dimensions 0 and 1 trade places, while splits along 2 and 3 were passed through
                // above.
                split_state r = empty_state(s0.axis == ZARN_BACKEND_SPLIT_AXIS_0 ? ZARN_BACKEND_SPLIT_AXIS_1
                                                                                : ZARN_BACKEND_SPLIT_AXIS_0);
                r.nr[0] = s0.nr[0];
                return r;
            }
            ZARN_ABORT("fatal error");
        }
        case ZARN_OP_GET_ROWS:
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_0 && s1.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED) {
                return s0;
            }
            return generic_rule(t, src_ss, true, n_bufs);
        case ZARN_OP_ROPE:
            ZARN_ASSERT(src_ss[1].axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
            return s0;
        case ZARN_OP_CONCAT: {
            const int32_t concat_axis = t->op_params[0];
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(s1.axis)) {
                ZARN_ASSERT(concat_axis != src_ss[1].axis);
                return s1;
            }
            if (s1.axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(s0.axis)) {
                ZARN_ASSERT(concat_axis != src_ss[0].axis);
                return s0;
            }
            if (s0.axis == s1.axis && (int32_t) s0.axis != concat_axis) {
                // Equal axes suffice here; the shares are compared afterwards, when
                // zarn_backend_meta_get_split_state checks each further split source against the
                // first.
                return s0;
            }
            return generic_rule(t, src_ss, true, n_bufs);
        }
        case ZARN_OP_SET_ROWS:
            // The indices in src[1] refer to rows of the full tensor, so dimension 1 must not be
            // split and every device needs all indices.
            ZARN_ASSERT(src_ss[0].axis != ZARN_BACKEND_SPLIT_AXIS_1);
            ZARN_ASSERT(src_ss[1].axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
            ZARN_ASSERT(split_states_equal(src_ss[0], src_ss[2], n_bufs) && "split_states_equal(src_ss[0], src_ss[2])");
            return s0;
        case ZARN_OP_PAD: {
            const zarn_tensor * tensor = t;
            if (is_dim(s0.axis)) {
                // op_params holds two padding amounts per dimension, at 2*d and 2*d + 1. Along the
                // split dimension both must be zero, since each device would pad its own slice and
                // the padding would land in the middle of the result.
                ZARN_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
                ZARN_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
            }
            return s0;
        }
        case ZARN_OP_FLASH_ATTN_EXT: {
            const zarn_tensor * tensor = t;
            ZARN_ASSERT(src_ss[0].axis == ZARN_BACKEND_SPLIT_AXIS_2);
            ZARN_ASSERT(src_ss[1].axis == ZARN_BACKEND_SPLIT_AXIS_2);
            ZARN_ASSERT(src_ss[2].axis == ZARN_BACKEND_SPLIT_AXIS_2);
            ZARN_ASSERT(tensor->src[4] == nullptr || src_ss[3].axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED);
            ZARN_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == ZARN_BACKEND_SPLIT_AXIS_0);
            // the output holds the heads in its dimension 1
            return empty_state(ZARN_BACKEND_SPLIT_AXIS_1);
        }
        case ZARN_OP_SSM_CONV:
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_1 && s1.axis == ZARN_BACKEND_SPLIT_AXIS_1) {
                return empty_state(ZARN_BACKEND_SPLIT_AXIS_0);
            }
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_0 && s1.axis == ZARN_BACKEND_SPLIT_AXIS_0) {
                return empty_state(ZARN_BACKEND_SPLIT_AXIS_1);
            }
            return generic_rule(t, src_ss, false, n_bufs);
        case ZARN_OP_GATED_DELTA_NET: {
            if (s0.axis == ZARN_BACKEND_SPLIT_AXIS_1) {
                ZARN_ASSERT(src_ss[1].axis == ZARN_BACKEND_SPLIT_AXIS_1);
                ZARN_ASSERT(src_ss[2].axis == ZARN_BACKEND_SPLIT_AXIS_1);
                ZARN_ASSERT(src_ss[3].axis == ZARN_BACKEND_SPLIT_AXIS_1);
                ZARN_ASSERT(src_ss[4].axis == ZARN_BACKEND_SPLIT_AXIS_1);
                ZARN_ASSERT(src_ss[5].axis == ZARN_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == ZARN_BACKEND_SPLIT_AXIS_1 ||
                            src_ss[5].axis == ZARN_BACKEND_SPLIT_AXIS_0);
                return empty_state(ZARN_BACKEND_SPLIT_AXIS_0);
            }
            bool all_mirrored = true;
            for (int i = 0; i < 6; ++i) {
                all_mirrored = all_mirrored && src_ss[i].axis == ZARN_BACKEND_SPLIT_AXIS_MIRRORED;
            }
            if (all_mirrored) {
                return s0;
            }
            // Only reached when src[0] is not split along dimension 1 and not all six sources are
            // mirrored, so such a mix stops the program here.
            ZARN_ASSERT(src_ss[0].axis == ZARN_BACKEND_SPLIT_AXIS_1);
            return s0;
        }
        default:
            ZARN_ABORT("zarn op not implemented: %s", zarn_op_name(t->op));
    }
}

std::string device_list(const split_state & s, size_t n_bufs) {
    ZARN_ASSERT(s.n_segments == 1);
    std::string out;
    for (size_t j = 0; j < n_bufs; ++j) {
        out += (j ? ", " : "") + std::to_string(s.ne[j]) + "x" + std::to_string(s.nr[0]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Backend

struct meta_backend_context {
    std::string                 name;
    std::vector<zarn_backend_t> backends;
    size_t                      n_reduce_steps = 0; // ceil(log2(number of devices))

    // the split of the graph last seen, reused while the same graph (by its uid) comes back
    uint64_t                                uid = 0;
    zarn_context *                          split_ctx = nullptr;
    std::vector<std::vector<zarn_cgraph *>> subgraphs; // per device, per subgraph

    // per device, n_reduce_steps buffers that receive other devices' partial results
    std::vector<std::vector<zarn_backend_buffer_t>> reduce_bufs;
    // The size combine asks of a reduction buffer: the largest partial result of the graphs split
    // so far. It only grows, and when it does the buffers are freed and made anew on first use.
    size_t                                          max_tmp_size = 0;
    // the reduction's scratch records and one-node graphs, renewed at every graph
    zarn_context *                                  aux_ctx = nullptr;
    size_t                                          aux_size = 0;

    ~meta_backend_context() {
        for (auto & bufs : reduce_bufs) {
            for (zarn_backend_buffer_t b : bufs) {
                zarn_backend_buffer_free(b);
            }
        }
        if (split_ctx) {
            zarn_free(split_ctx);
        }
        if (aux_ctx) {
            zarn_free(aux_ctx);
        }
    }
};

meta_backend_context * backend_ctx(zarn_backend_t backend) {
    ZARN_ASSERT(zarn_backend_is_meta(backend));
    return (meta_backend_context *) backend->context;
}

const char * meta_backend_get_name(zarn_backend_t backend) {
    return backend_ctx(backend)->name.c_str();
}

void meta_backend_free(zarn_backend_t backend) {
    meta_backend_context * ctx = backend_ctx(backend);
    for (zarn_backend_t b : ctx->backends) {
        zarn_backend_free(b);
    }
    delete ctx;
    delete backend;
}

void meta_backend_synchronize(zarn_backend_t backend) {
    for (zarn_backend_t b : backend_ctx(backend)->backends) {
        zarn_backend_synchronize(b);
    }
}

// Queued whole-tensor transfers: each member's slices on its own stream.
void async_transfer(zarn_backend_t meta_backend, const struct zarn_tensor * tensor, char * host, size_t offset,
                    size_t size, bool write) {
    ZARN_ASSERT(zarn_backend_is_meta(meta_backend));
    // Less general than transfer: from the start of a contiguous tensor, with one segment and one
    // occurrence. Backend j handles per-device tensor j, which works because backends and buffers
    // both follow the order of the device list. The host memory must stay valid until the members
    // have been synchronized.
    ZARN_ASSERT(offset == 0);
    ZARN_ASSERT(zarn_is_contiguous(tensor));
    ZARN_ASSERT(zarn_backend_buffer_is_meta(tensor->buffer));
    const split_state ss = zarn_backend_meta_get_split_state(tensor, false);
    ZARN_ASSERT(ss.n_segments == 1);
    ZARN_ASSERT(ss.nr[0] == 1);
    meta_backend_context * ctx = (meta_backend_context *) meta_backend->context;
    const size_t n = ctx->backends.size();
    switch (ss.axis) {
        case ZARN_BACKEND_SPLIT_AXIS_0:
        case ZARN_BACKEND_SPLIT_AXIS_1:
        case ZARN_BACKEND_SPLIT_AXIS_2: {
            const int a = (int) ss.axis;
            const size_t chunk_size_full = tensor->nb[a + 1];
            ZARN_ASSERT(size % chunk_size_full == 0);
            const size_t n_chunks = size / chunk_size_full;
            size_t offset_j = 0;
            for (size_t j = 0; j < n; ++j) {
                zarn_tensor * tj = zarn_backend_meta_buffer_simple_tensor(tensor, j);
                const size_t chunk_j = tj->nb[a + 1];
                if (chunk_j == 0 || tj->ne[a] == 0) {
                    continue;
                }
                if (write) {
                    zarn_backend_tensor_set_2d_async(ctx->backends[j], tj, host + offset_j, 0, chunk_j, n_chunks, chunk_j,
                                                     chunk_size_full);
                } else {
                    zarn_backend_tensor_get_2d_async(ctx->backends[j], tj, host + offset_j, 0, chunk_j, n_chunks, chunk_j,
                                                     chunk_size_full);
                }
                offset_j += chunk_j;
            }
            ZARN_ASSERT(offset_j == chunk_size_full);
        } break;
        case ZARN_BACKEND_SPLIT_AXIS_MIRRORED:
            if (write) {
                for (size_t j = 0; j < n; ++j) {
                    zarn_backend_tensor_set_async(ctx->backends[j], zarn_backend_meta_buffer_simple_tensor(tensor, j), host, 0, size);
                }
            } else if (n > 0) {
                zarn_backend_tensor_get_async(ctx->backends[0], zarn_backend_meta_buffer_simple_tensor(tensor, 0), host, 0, size);
            }
            break;
        default:
            ZARN_ABORT("fatal error");
    }
}

void meta_backend_set_tensor_async(zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size) {
    async_transfer(backend, tensor, (char *) data, offset, size, true);
}

void meta_backend_get_tensor_async(zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size) {
    async_transfer(backend, tensor, (char *) data, offset, size, false);
}

// The node is a view of host memory that every device reads as it is.
bool is_host_view(const zarn_tensor * t) {
    // The viewed tensor must be plain data, not the result of an operation, and must not lie in a
    // meta buffer. split_graph then puts the one node into every device's subgraph instead of
    // looking up per-device tensors.
    return t->view_src && t->view_src->op == ZARN_OP_NONE && t->view_src->buffer &&
           zarn_backend_buffer_is_host(t->view_src->buffer) && !zarn_backend_buffer_is_meta(t->view_src->buffer);
}

uint32_t node_use_count(const zarn_cgraph * cgraph, const zarn_tensor * node) {
    const size_t slot = zarn_hash_find(&cgraph->visited_hash_set, node);
    // The lookup can also end at a free slot for an absent node, so the used bit decides whether
    // the count at that slot belongs to the node.
    if (slot == ZARN_HASHSET_FULL || !zarn_bitset_get(cgraph->visited_hash_set.used, slot)) {
        return 0;
    }
    return (uint32_t) cgraph->use_counts[slot];
}

zarn_cgraph * one_node_graph(zarn_context * ctx, zarn_tensor * node) {
    // The hash set entry with its zero count says that nothing in this graph reads the node. The
    // fresh uid marks a graph not seen before, so a backend that keeps work per uid does not
    // mistake it for an earlier one.
    zarn_cgraph * g = zarn_new_graph_custom(ctx, 1, false);
    g->nodes[g->n_nodes++] = node;
    const size_t slot = zarn_hash_insert(&g->visited_hash_set, node);
    if (slot != ZARN_HASHSET_FULL && slot != ZARN_HASHSET_ALREADY_EXISTS) {
        g->use_counts[slot] = 0;
    }
    g->uid = zarn_graph_next_uid();
    return g;
}

// The record of one device's part in an all-reduce: the sum so far in place of its partial result,
// and the one-node graph that adds what another device sent.
struct reduce_step {
    meta_backend_context *             ctx;
    const std::vector<zarn_tensor *> & last;
    // graphs[d] is the addition for device d, made by combine and started by add; the next combine
    // for d replaces it.
    std::vector<zarn_cgraph *>         graphs;

    // Copies device s's value into device d's reduction buffer number step and makes the graph that
    // adds it to d's value in place.
    void combine(size_t s, size_t d, size_t step) {
        zarn_tensor * src = last[s];
        zarn_tensor * dst = last[d];
        ZARN_ASSERT(zarn_is_contiguous(src) && "zarn_is_contiguous(node_src)");
        ZARN_ASSERT(zarn_is_contiguous(dst) && "zarn_is_contiguous(node_dst)");
        zarn_backend_buffer_t & buf = ctx->reduce_bufs[d][step];
        // The slot is filled on first use and replaced if smaller than the largest partial result.
        // buf is a reference into reduce_bufs, so the new buffer is kept for later reductions.
        if (buf == nullptr || zarn_backend_buffer_get_size(buf) < ctx->max_tmp_size) {
            if (buf) {
                zarn_backend_buffer_free(buf);
            }
            buf = zarn_backend_alloc_buffer(ctx->backends[d], ctx->max_tmp_size);
            ZARN_ASSERT(buf != nullptr);
        }
        zarn_tensor * recv = zarn_new_tensor(ctx->aux_ctx, dst->type, ZARN_MAX_DIMS, dst->ne);
        for (int k = 0; k < ZARN_MAX_DIMS; ++k) {
            recv->nb[k] = dst->nb[k];
        }
        recv->buffer = buf;
        recv->data   = zarn_backend_buffer_get_base(buf);
        zarn_backend_tensor_copy_async(ctx->backends[s], ctx->backends[d], src, recv);

        zarn_tensor * sum = zarn_new_tensor(ctx->aux_ctx, dst->type, ZARN_MAX_DIMS, dst->ne);
        for (int k = 0; k < ZARN_MAX_DIMS; ++k) {
            sum->nb[k] = dst->nb[k];
        }
        sum->op        = ZARN_OP_ADD;
        sum->src[0]    = dst;
        sum->src[1]    = recv;
        // The sum is written over dst, as a view of it, so the per-device tensor that later nodes
        // read holds the total without another copy. If dst is a view itself, the sum must name
        // the underlying tensor.
        sum->view_src  = dst->view_src ? dst->view_src : dst;
        sum->view_offs = dst->view_offs;
        sum->flags     = ZARN_TENSOR_FLAG_COMPUTE;
        ZARN_ASSERT(zarn_backend_view_init(sum) == ZARN_STATUS_SUCCESS);
        graphs[d] = one_node_graph(ctx->aux_ctx, sum);
    }

    enum zarn_status add(size_t d) {
        return zarn_backend_graph_compute_async(ctx->backends[d], graphs[d]);
    }
};

// Sums the devices' copies of a partial result so that each holds the total, exchanging pairwise
// between the devices: log2(P) steps for P the largest power of two not above the device count, the
// others folded in before and handed the total after. A device that computed nothing adds zeros.
enum zarn_status all_reduce(meta_backend_context * ctx, const std::vector<zarn_tensor *> & last) {
    const size_t n = last.size();
    for (size_t j = 0; j < n; ++j) {
        // init_tensor_impl cleared the flag for devices that hold none of a split source. They
        // still take part in the exchange, so their contribution must be zero.
        if (!(last[j]->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            // its memory holds whatever was there before: set, not scaled (zero times NaN is NaN)
            zarn_backend_synchronize(ctx->backends[j]);
            zarn_backend_tensor_memset(last[j], 0, 0, zarn_nbytes(last[j]));
        }
    }
    size_t p = 1;
    // p becomes the largest power of two not above n: 4 for n = 6, 2 for n = 3. The pairing below
    // needs it, as i ^ t must stay below p.
    while (p * 2 <= n) {
        p *= 2;
    }
    reduce_step rs{ ctx, last, std::vector<zarn_cgraph *>(n, nullptr) };
    size_t step = 0;
    if (p < n) {
        // Devices from p upward first add their value into device k - p. For n = 6, device 4 goes
        // into device 0 and device 5 into device 1, after which devices 0 to 3 together hold the
        // complete sum.
        rs.combine(p, 0, 0);
        enum zarn_status st = rs.add(0);
        for (size_t k = p + 1; k < n && st == ZARN_STATUS_SUCCESS; ++k) {
            rs.combine(k, k - p, 1);
            st = rs.add(k - p);
        }
        if (st != ZARN_STATUS_SUCCESS) {
            return st;
        }
        step = 1;
    }
    // Partners differ in the bit t, and each sends its value to the other. For p = 4 with values
    // 1, 2, 3, 4, the step t = 2 pairs 0 with 2 and 1 with 3, giving 4, 6, 4, 6; the step t = 1
    // pairs 0 with 1 and 2 with 3, giving 10 everywhere. The loop ends as 1 / 2 is 0.
    for (size_t t = p / 2; t >= 1; t /= 2) {
        std::fill(rs.graphs.begin(), rs.graphs.end(), nullptr);
        // every copy of a step is made before any of its additions changes a value it reads
        for (size_t i = 0; i < p; ++i) {
            rs.combine(i, i ^ t, step);
        }
        for (size_t i = 0; i < p; ++i) {
            if (rs.graphs[i]) {
                const enum zarn_status st = rs.add(i);
                if (st != ZARN_STATUS_SUCCESS) {
                    return st;
                }
            }
        }
        ++step;
    }
    for (size_t k = p; k < n; ++k) {
        // The devices left out of the pairing still hold their own value until the total
        // overwrites it here; for n = 6, devices 4 and 5 get it from 0 and 1.
        zarn_backend_tensor_copy_async(ctx->backends[k - p], ctx->backends[k], last[k - p], last[k]);
    }
    return ZARN_STATUS_SUCCESS;
}

// Cuts the graph after every node whose result is a partial sum and builds each device's subgraphs
// of its own tensors. Returns the largest partial result in bytes.
size_t split_graph(meta_backend_context * ctx, zarn_cgraph * cgraph) {
    const size_t n_devs = ctx->backends.size();
    const int    n      = cgraph->n_nodes;

    // fresh per-device tensors for the next graph go to the container this one does not use
    std::vector<meta_buffer_context *> bufs;
    auto collect = [&](zarn_tensor * t) {
        if (t->buffer && zarn_backend_buffer_is_meta(t->buffer)) {
            meta_buffer_context * b = buf_ctx_of(t->buffer);
            if (std::find(bufs.begin(), bufs.end(), b) == bufs.end()) {
                bufs.push_back(b);
            }
        }
    };
    for (int i = 0; i < cgraph->n_leafs; ++i) collect(cgraph->leafs[i]);
    for (int i = 0; i < n; ++i) collect(cgraph->nodes[i]);
    for (meta_buffer_context * b : bufs) {
        // dynamic_cur stays as it is, because the per-device tensors of this graph are looked up
        // there below. The spare container is emptied, which ends the life of its older records.
        b->dynamic_next = b->dynamic_cur ^ 1;
        b->dynamic_tensors[b->dynamic_next].reset();
    }

    std::vector<int> ends;
    size_t max_partial = 0;
    for (int i = 0; i < n; ++i) {
        zarn_tensor * node = cgraph->nodes[i];
        if (is_host_view(node)) {
            continue;
        }
        ZARN_ASSERT(zarn_backend_buffer_is_meta(node->buffer));
        const split_state ss = zarn_backend_meta_get_split_state(node, false);
        if (ss.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL) {
            max_partial = std::max(max_partial, zarn_nbytes(node));
        }
        // A subgraph ends at each partial node, so that the total is there before the next node
        // reads it. With 5 nodes of which node 2 is partial, ends is {2, 4} and the subgraphs hold
        // nodes 0 to 2 and 3 to 4.
        if (ss.axis == ZARN_BACKEND_SPLIT_AXIS_PARTIAL || i == n - 1) {
            ends.push_back(i);
        }
    }
    ZARN_ASSERT((ends.empty() ? 0 : ends.back() + 1) == n && "i_start == cgraph->n_nodes");

    if (ctx->split_ctx) {
        zarn_free(ctx->split_ctx);
    }
    const size_t graph_bytes = zarn_graph_overhead_custom((size_t) std::max(n, 1), false);
    // Sized as if each subgraph had all n nodes, an upper limit, since the subgraphs are parts of
    // the graph.
    ctx->split_ctx = zarn_init({ (n_devs * ends.size() + 1) * graph_bytes, nullptr, true });
    ctx->subgraphs.assign(n_devs, {});
    int i_start = 0;
    for (const int i_end : ends) {
        for (size_t j = 0; j < n_devs; ++j) {
            zarn_cgraph * g = zarn_new_graph_custom(ctx->split_ctx, (size_t) (i_end - i_start + 1), false);
            for (int i = i_start; i <= i_end; ++i) {
                zarn_tensor * node = cgraph->nodes[i];
                zarn_tensor * dn   = is_host_view(node) ? node : zarn_backend_meta_buffer_simple_tensor(node, j);
                ZARN_ASSERT(dn && "bcj.nodes[i]");
                g->nodes[g->n_nodes++] = dn;
                const size_t slot = zarn_hash_insert(&g->visited_hash_set, dn);
                if (slot != ZARN_HASHSET_FULL && slot != ZARN_HASHSET_ALREADY_EXISTS) {
                    // The count comes from the whole graph, so readers in later subgraphs are
                    // included. Counting within the subgraph would make a result that is read
                    // after the cut look unused.
                    g->use_counts[slot] = (int32_t) node_use_count(cgraph, node);
                }
            }
            g->uid = zarn_graph_next_uid();
            ctx->subgraphs[j].push_back(g);
        }
        i_start = i_end + 1;
    }
    ctx->uid = cgraph->uid;
    return max_partial;
}

enum zarn_status meta_backend_graph_compute(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    ZARN_ASSERT(cgraph->grads == nullptr);
    meta_backend_context * ctx = backend_ctx(backend);
    const size_t n_devs = ctx->backends.size();

    // the same graph again: its split and the devices' subgraphs stand
    if (cgraph->uid == 0 || cgraph->uid != ctx->uid || ctx->subgraphs.empty()) {
        // A uid of 0 identifies nothing, so such a graph is split at each run.
        const size_t max_partial = split_graph(ctx, cgraph);
        if (max_partial > ctx->max_tmp_size) {
            ctx->max_tmp_size = max_partial;
            // The old buffers are too small for this graph; combine creates new ones when it meets
            // a null slot.
            for (auto & bufs : ctx->reduce_bufs) {
                for (zarn_backend_buffer_t & b : bufs) {
                    zarn_backend_buffer_free(b);
                    b = nullptr;
                }
            }
        }
    }
    const size_t n_sub = ctx->subgraphs.empty() ? 0 : ctx->subgraphs[0].size();

    // two records and one graph per device and step, for every reduction of this graph
    const size_t aux_need = n_sub * n_devs * (ctx->n_reduce_steps + 1) *
                            (2 * zarn_tensor_overhead() + zarn_graph_overhead_custom(1, false)) + zarn_tensor_overhead();
    // The context is replaced by a larger one only if this graph needs more; otherwise the records
    // of the previous run are dropped and the space is used again.
    if (ctx->aux_ctx == nullptr || ctx->aux_size < aux_need) {
        if (ctx->aux_ctx) {
            zarn_free(ctx->aux_ctx);
        }
        ctx->aux_ctx  = zarn_init({ aux_need, nullptr, true });
        ctx->aux_size = aux_need;
    } else {
        zarn_reset(ctx->aux_ctx);
    }

    for (size_t m = 0; m < n_sub; ++m) {
        std::vector<zarn_tensor *> last(n_devs, nullptr);
        for (size_t j = 0; j < n_devs; ++j) {
            zarn_cgraph * g = ctx->subgraphs[j][m];
            // All members are given subgraph m before its reduction is queued, so they can work on
            // it at the same time. An error ends the run at once; work already queued on other
            // members is not taken back.
            const enum zarn_status status = zarn_backend_graph_compute_async(ctx->backends[j], g);
            if (status != ZARN_STATUS_SUCCESS) {
                return status;
            }
            last[j] = g->nodes[g->n_nodes - 1];
        }
        // A single device already holds the whole sum. After the last subgraph no later node reads
        // a total, so no reduction runs there.
        if (n_devs >= 2 && m + 1 < n_sub) {
            const enum zarn_status status = all_reduce(ctx, last);
            if (status != ZARN_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return ZARN_STATUS_SUCCESS;
}

zarn_guid_t meta_backend_guid() {
    static zarn_guid guid = { 0x6d, 0x65, 0x74, 0x61, 0x2d, 0x62, 0x61, 0x63, 0x6b, 0x65, 0x6e, 0x64, 0x2d, 0x7a, 0x72, 0x6e };
    return &guid;
}

const zarn_backend_i k_meta_backend_iface = {
    /* .get_name            = */ meta_backend_get_name,
    /* .free                = */ meta_backend_free,
    /* .set_tensor_async    = */ meta_backend_set_tensor_async,
    /* .get_tensor_async    = */ meta_backend_get_tensor_async,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ meta_backend_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ meta_backend_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// Starts one backend per member in list order, so that index j means the same device in backends,
// reduce_bufs and the per-device tensors. params goes unchanged to every member. If one fails to
// start, those already started are freed and null is returned.
zarn_backend_t meta_dev_init_backend(zarn_backend_dev_t dev, const char * params) {
    meta_device_context * dctx = dev_ctx(dev);
    auto * ctx = new meta_backend_context;
    ctx->name = dctx->name;
    const size_t n_devs = dctx->simple_devs.size();
    // 2 devices give 1 step, 3 or 4 give 2, and 5 to 8 give 3. For 6 devices all_reduce folds in
    // the extra two first and then takes two steps among the remaining 4.
    ctx->n_reduce_steps = n_devs > 1 ? (size_t) std::ceil(std::log2((double) n_devs)) : 0;
    ctx->reduce_bufs.assign(n_devs, std::vector<zarn_backend_buffer_t>(ctx->n_reduce_steps, nullptr));
    for (zarn_backend_dev_t d : dctx->simple_devs) {
        zarn_backend_t b = zarn_backend_dev_init(d, params);
        if (b == nullptr) {
            ZARN_LOG_ERROR("%s: cannot start a backend on %s\n", __func__, zarn_backend_dev_name(d));
            for (zarn_backend_t made : ctx->backends) {
                zarn_backend_free(made);
            }
            delete ctx;
            return nullptr;
        }
        ctx->backends.push_back(b);
    }
    return new zarn_backend{ meta_backend_guid(), k_meta_backend_iface, dev, ctx };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

zarn_backend_dev_t zarn_backend_meta_device(zarn_backend_dev_t * devs, size_t n_devs,
                                            zarn_backend_meta_get_split_state_t get_split_state, void * get_split_state_ud) {
    // Returns one device per combination of member list, callback and user pointer, so repeated
    // calls with the same arguments give the same address, and the buffer type keyed on it is
    // found again. The order of the list counts. The registry owns device and context until the
    // program ends.
    ZARN_ASSERT(n_devs <= ZARN_BACKEND_META_MAX_DEVICES);
    using key_t = std::tuple<std::vector<zarn_backend_dev_t>, uintptr_t, uintptr_t>;
    static std::map<key_t, std::pair<std::unique_ptr<meta_device_context>, std::unique_ptr<zarn_backend_device>>> registry;

    std::vector<zarn_backend_dev_t> list(devs, devs + n_devs);
    // The pointers are stored as integers because the map needs an ordering, which C++ does not
    // guarantee for function pointers.
    const key_t key{ list, (uintptr_t) get_split_state, (uintptr_t) get_split_state_ud };
    auto it = registry.find(key);
    if (it != registry.end()) {
        return it->second.second.get();
    }
    auto ctx = std::make_unique<meta_device_context>();
    ctx->simple_devs        = list;
    ctx->get_split_state    = get_split_state;
    ctx->get_split_state_ud = get_split_state_ud;
    ctx->name               = "Meta(";
    ctx->description        = "Meta(";
    for (size_t i = 0; i < n_devs; ++i) {
        ctx->name        += (i ? "," : "") + std::string(zarn_backend_dev_name(devs[i]));
        ctx->description += (i ? "," : "") + std::string(zarn_backend_dev_description(devs[i]));
    }
    ctx->name        += ")";
    ctx->description += ")";
    auto dev = std::make_unique<zarn_backend_device>(zarn_backend_device{ k_meta_device_iface, nullptr, ctx.get() });
    zarn_backend_dev_t result = dev.get();
    registry[key] = { std::move(ctx), std::move(dev) };
    return result;
}

// Recognises the device by its get_name function, which is local to this source and so marks this
// kind alone. Null gives false. The three checks below work the same way.
bool zarn_backend_dev_is_meta(zarn_backend_dev_t dev) {
    return dev != nullptr && dev->iface.get_name == meta_dev_get_name;
}

bool zarn_backend_buft_is_meta(zarn_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == meta_buft_get_name;
}

// The buffer table has no get_name slot, so free_buffer serves as the mark.
bool zarn_backend_buffer_is_meta(zarn_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.free_buffer == meta_buffer_free;
}

bool zarn_backend_is_meta(zarn_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == meta_backend_get_name;
}

const char * zarn_backend_meta_split_axis_name(enum zarn_backend_meta_split_axis axis) {
    switch (axis) {
        case ZARN_BACKEND_SPLIT_AXIS_0:        return "0";
        case ZARN_BACKEND_SPLIT_AXIS_1:        return "1";
        case ZARN_BACKEND_SPLIT_AXIS_2:        return "2";
        case ZARN_BACKEND_SPLIT_AXIS_3:        return "3";
        case ZARN_BACKEND_SPLIT_AXIS_MIRRORED: return "MIRRORED";
        case ZARN_BACKEND_SPLIT_AXIS_PARTIAL:  return "PARTIAL";
        case ZARN_BACKEND_SPLIT_AXIS_NONE:     return "NONE";
        case ZARN_BACKEND_SPLIT_AXIS_UNKNOWN:  return "UNKNOWN";
    }
    ZARN_ABORT("fatal error");
}

// Tells how a tensor is spread over the members. Stored data gets its state from the device's
// callback; tensors in compute buffers and views get it from their sources, recursively, through
// infer. assume_sync chooses between the state right after the node ran (false) and the one after
// the reduction (true), which differ for matrix products over a split inner dimension.
struct zarn_backend_meta_split_state zarn_backend_meta_get_split_state(const struct zarn_tensor * tensor, bool assume_sync) {
    zarn_backend_buffer_t meta_buf = tensor->buffer;
    ZARN_ASSERT(zarn_backend_buffer_is_meta(meta_buf));
    meta_buffer_context * bctx = buf_ctx_of(meta_buf);
    const size_t n_bufs = bctx->bufs.size();

    const auto key = std::make_pair(tensor, assume_sync);
    auto it = bctx->split_state_cache.find(key);
    if (it != bctx->split_state_cache.end()) {
        if (memcmp(&it->second.snapshot, tensor, sizeof(zarn_tensor)) == 0) {
            return it->second.state;
        }
        // the record now describes another tensor, or was changed: nothing cached can be trusted
        bctx->split_state_cache.clear();
    }

    split_state ret;
    split_state src_ss[ZARN_MAX_SRC];
    // A view in a non-compute buffer is inferred too, as it must follow the tensor it looks into
    // rather than get a split of its own.
    const bool inferred = zarn_nelements(tensor) != 0 &&
        (zarn_backend_buffer_get_usage(meta_buf) == ZARN_BACKEND_BUFFER_USAGE_COMPUTE || tensor->view_src != nullptr);
    if (zarn_nelements(tensor) == 0) {
        // An empty tensor has nothing to split; init_tensor_impl accepts UNKNOWN for this case.
        ret = empty_state(ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
    } else if (inferred) {
        for (int i = 0; i < ZARN_MAX_SRC; ++i) {
            src_ss[i] = empty_state(ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
            if (tensor->src[i] && tensor->src[i] != tensor) {
                // Sources are asked with assume_sync set, because split_graph cuts after every
                // partial node and the sum is complete when a reader runs. Each source has to lie
                // in a meta buffer itself, or the assertion at the start of this method fails.
                src_ss[i] = zarn_backend_meta_get_split_state(tensor->src[i], true);
                ZARN_ASSERT(src_ss[i].axis != ZARN_BACKEND_SPLIT_AXIS_UNKNOWN);
            }
        }
        ret = infer(tensor, src_ss, assume_sync, n_bufs);
        if (is_dim(ret.axis)) {
            const zarn_tensor * first_src_split_by_axis = nullptr;
            for (int i = 0; i < ZARN_MAX_SRC; ++i) {
                const zarn_tensor * src = tensor->src[i];
                if (!src || src == tensor || !is_dim(src_ss[i].axis)) {
                    continue;
                }
                const int64_t d_src = src->ne[src_ss[i].axis];
                if (!first_src_split_by_axis) {
                    first_src_split_by_axis = src;
                    for (size_t j = 0; j < n_bufs; ++j) {
                        for (uint32_t s = 0; s < src_ss[i].n_segments; ++s) {
                            // ret may have been copied from a source with several segments. Its
                            // old shares are wiped, and the device's total goes into the first
                            // segment.
                            ret.ne[s * n_bufs + j] = 0;
                        }
                        int64_t acc = share_of(src_ss[i], n_bufs, j) * tensor->ne[ret.axis];
                        if (acc != 0 || d_src != 0) {
                            // The share keeps its proportion: a source of size 8 split 3 and 5 and
                            // a result of size 512 give 3 * 512 / 8 = 192 and 320. With repeats it
                            // is the share per repeat: {6, 10} split 2 and 4 along dimension 0 and
                            // reshaped to {60} with nr = 10 gives device 0 a share of 2 * 60 / (6
                            // * 10) = 2. A fraction stops the program.
                            const int64_t div = d_src * ret.nr[0];
                            ZARN_ASSERT(acc % div == 0 && "split_state.ne[j] % div == 0");
                            ret.ne[j] = acc / div;
                        }
                    }
                    continue;
                }
                ZARN_ASSERT(ret.n_segments == 1);
                for (size_t j = 0; j < n_bufs; ++j) {
                    const int64_t sum = share_of(src_ss[i], n_bufs, j);
                    // Compares the proportions by cross multiplication, so a further source with
                    // another size along its split dimension can still match.
                    ZARN_ASSERT(ret.ne[j]*ret.nr[0] * d_src == sum * tensor->ne[ret.axis]);
                }
            }
            ZARN_ASSERT(first_src_split_by_axis);
        }
    } else {
        const meta_device_context * dctx = dev_ctx(meta_buf->buft->device);
        ret = dctx->get_split_state(tensor, dctx->get_split_state_ud);
        if (is_dim(ret.axis)) {
            // Dimension 0 of a block type can be cut only between blocks. With blocks of 32
            // elements, 96 elements may be split 32 and 64, but not 48 and 48.
            const int64_t granularity = ret.axis == ZARN_BACKEND_SPLIT_AXIS_0 ? zarn_blck_size(tensor->type) : 1;
            int64_t ne_sum = 0;
            for (uint32_t s = 0; s < ret.n_segments; ++s) {
                for (size_t j = 0; j < n_bufs; ++j) {
                    ZARN_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
                    ne_sum += (int64_t) ret.nr[s] * ret.ne[s * n_bufs + j];
                }
            }
            // Gaps or overlaps in the callback's answer would lose or repeat data, so the shares
            // must add up to the exact size.
            ZARN_ASSERT(ne_sum == tensor->ne[ret.axis]);
        }
    }
    ZARN_ASSERT(ret.axis != ZARN_BACKEND_SPLIT_AXIS_NONE);

    cached_state c;
    c.state = ret;
    memcpy(&c.snapshot, tensor, sizeof(zarn_tensor));
    // Stored before the debug output below, which asks for the state of every source: a tensor
    // that is its own source then finds its entry instead of recursing without end.
    bctx->split_state_cache[key] = c;

    if (bctx->debug >= 1) {
        std::string srcs;
        for (int i = 0; i < ZARN_MAX_SRC; ++i) {
            const zarn_tensor * src = tensor->src[i];
            if (!src) {
                continue;
            }
            const split_state s = zarn_backend_meta_get_split_state(src, true);
            srcs += (srcs.empty() ? "" : ", ") + std::string(src->name) + "[" + zarn_op_name(src->op) + ", " +
                    zarn_backend_meta_split_axis_name(s.axis) + ", {" + device_list(s, n_bufs) + "}]";
        }
        zarn_log_internal(ZARN_LOG_LEVEL_DEBUG, "SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name,
                          zarn_op_name(tensor->op), zarn_backend_meta_split_axis_name(ret.axis),
                          device_list(ret, n_bufs).c_str());
    }
    return ret;
}

// Looks in the static container first and then in the dynamic one in use; the spare container is
// not searched. Null means that the tensor has no per-device records there, so it was not
// initialised for the current graph.
struct zarn_tensor * zarn_backend_meta_buffer_simple_tensor(const struct zarn_tensor * tensor, size_t j) {
    ZARN_ASSERT(zarn_backend_buffer_is_meta(tensor->buffer));
    meta_buffer_context * bctx = buf_ctx_of(tensor->buffer);
    const size_t index = j;
    ZARN_ASSERT(index < bctx->bufs.size() && "index < buf_ctx->bufs.size()");
    auto it = bctx->static_tensors.simple_tensors.find(tensor);
    if (it == bctx->static_tensors.simple_tensors.end()) {
        auto & dyn = bctx->dynamic_tensors[bctx->dynamic_cur].simple_tensors;
        it = dyn.find(tensor);
        if (it == dyn.end()) {
            return nullptr;
        }
    }
    return it->second[j];
}

// Places all tensors of a context, split over the members as the device's callback says. Checks
// come first, then the per-device records are built without addresses, and last each member's
// context is allocated with that member's own buffer type, so a member needs memory for its shares
// only. Returns null if a split does not fit or a member has no room.
zarn_backend_buffer_t zarn_backend_meta_alloc_ctx_tensors_from_buft(struct zarn_context * ctx, zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(zarn_backend_buft_is_meta(buft));
    meta_buft_context *         bt   = buft_ctx(buft);
    const meta_device_context * dctx = dev_ctx(buft->device);
    const size_t n = bt->simple_bufts.size();

    // a split the members cannot hold is refused here, before anything is placed
    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
        if (zarn_nelements(t) == 0) {
            continue;
        }
        const split_state ss = dctx->get_split_state(t, dctx->get_split_state_ud);
        if (!is_dim(ss.axis)) {
            continue;
        }
        const int64_t granularity = ss.axis == ZARN_BACKEND_SPLIT_AXIS_0 ? zarn_blck_size(t->type) : 1;
        int64_t ne_sum = 0;
        bool fits = ss.n_segments >= 1 && ss.n_segments <= 16;
        for (uint32_t s = 0; fits && s < ss.n_segments; ++s) {
            for (size_t j = 0; j < n; ++j) {
                fits = fits && ss.ne[s * n + j] >= 0 && ss.ne[s * n + j] % granularity == 0;
                ne_sum += (int64_t) ss.nr[s] * ss.ne[s * n + j];
            }
        }
        // zarn_backend_meta_get_split_state asserts the same sum, but here a bad split is an
        // ordinary failure: a log line and null instead of the end of the program.
        if (!fits || ne_sum != t->ne[ss.axis]) {
            ZARN_LOG_ERROR("%s: tensor '%s' cannot be split along dimension %d: the shares add up to %" PRId64
                           " of %" PRId64 " in blocks of %" PRId64 "\n", __func__, t->name, (int) ss.axis, ne_sum,
                           t->ne[ss.axis], granularity);
            return nullptr;
        }
    }

    auto * bctx = new meta_buffer_context;
    const size_t mem = zarn_get_mem_size(ctx);
    // Each per-device context gets as much space as the logical one, because it holds one record
    // per logical tensor.
    bctx->static_tensors.init(n, mem);
    for (int k = 0; k < 2; ++k) {
        bctx->dynamic_tensors[k].init(n, 16 * mem);
    }
    // Null until the loop below fills it in. The number of entries already matters, since
    // init_tensor_impl and the split states take the number of devices from it.
    bctx->bufs.assign(n, nullptr);
    zarn_backend_buffer_t meta = zarn_backend_buffer_init(buft, k_meta_buffer_iface, bctx, 0);

    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
        // The buffer has to be set before init_tensor_impl, which finds the split state through
        // it. A viewed tensor has to come before its views in the context.
        t->buffer = meta;
        init_tensor_impl(bctx, bctx->static_tensors, t);
        t->data = k_meta_static_data;
    }
    size_t size = 0;
    for (size_t j = 0; j < n; ++j) {
        zarn_context * cj = bctx->static_tensors.ctxs[j];
        bool any = false;
        for (zarn_tensor * t = zarn_get_first_tensor(cj); t != nullptr; t = zarn_get_next_tensor(cj, t)) {
            any = any || zarn_nelements(t) > 0;
        }
        zarn_backend_buffer_t bj = nullptr;
        if (any) {
            // This call gives the per-device tensors their buffer and address, so offsets may
            // differ between members here, unlike in meta_buft_alloc_buffer.
            bj = zarn_backend_alloc_ctx_tensors_from_buft(cj, bt->simple_bufts[j]);
        } else {
            // A member with no elements at all still gets a buffer, requested with size 0, so that
            // bufs has an entry for each device and the empty tensors have a buffer.
            bj = zarn_backend_buft_alloc_buffer(bt->simple_bufts[j], 0);
            for (zarn_tensor * t = zarn_get_first_tensor(cj); t != nullptr && bj; t = zarn_get_next_tensor(cj, t)) {
                t->buffer = bj;
            }
        }
        if (bj == nullptr) {
            ZARN_LOG_ERROR("%s: member %zu (%s) cannot allocate its share\n", __func__, j,
                           zarn_backend_buft_name(bt->simple_bufts[j]));
            for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
                // The logical tensors must not keep pointing at the meta buffer freed below; that
                // call also frees the member buffers already entered in bufs.
                t->buffer = nullptr;
                t->data   = nullptr;
            }
            zarn_backend_buffer_free(meta);
            return nullptr;
        }
        bctx->bufs[j] = bj;
        size = std::max(size, zarn_backend_buffer_get_size(bj));
    }
    meta->size = size;
    return meta;
}

size_t zarn_backend_meta_n_backends(zarn_backend_t meta_backend) {
    return backend_ctx(meta_backend)->backends.size();
}

// The returned backend still belongs to the meta backend and must not be freed by the caller,
// since meta_backend_free does that.
zarn_backend_t zarn_backend_meta_simple_backend(zarn_backend_t meta_backend, size_t index) {
    meta_backend_context * ctx = backend_ctx(meta_backend);
    ZARN_ASSERT(index < ctx->backends.size());
    return ctx->backends[index];
}
