// The Metal backend's face to the backend framework: registry, devices, buffer types, buffers,
// backends and events, each forwarding to the device, buffer or context layer.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal"
#include "zarn-metal-impl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Identity of this backend: device_init_backend stores its address in each backend it makes, and
// zarn_backend_is_metal compares against it before a context is cast.
zarn_guid k_metal_guid = { 0x81, 0xa1, 0x8b, 0x1e, 0x71, 0xec, 0x79, 0xed, 0x2b, 0x85, 0xdc, 0x8a, 0x61, 0x98, 0x30, 0xe6 };

// Holds raw pointers that this code never deletes. A reset moves them to a retired list, so a
// device handed out earlier stays valid memory.
struct metal_reg_context {
    std::vector<zarn_backend_device *> devices;
};

// Context of one buffer type. The name is kept as a string here because buft_name hands out its
// c_str(), which must stay valid as long as the type does.
struct buft_context {
    int         device;
    std::string name;
};

// Covers building and resetting the registry. Where both are held, it is taken before a buft_list
// mutex.
std::mutex        g_reg_mutex;
// never destroyed: the device list must outlive every static destructor that may still use a backend
metal_reg_context & g_reg_ctx = *new metal_reg_context; // guarded by g_reg_mutex during set-up
// Read and written under g_reg_mutex. A reset clears it, so the next zarn_backend_metal_reg call
// builds the device list again.
bool              g_reg_built = false;
// One static object, so its address stays the same across resets and can be stored in devices
// before its fields are filled in.
zarn_backend_reg  g_reg;

// Unchecked cast: the caller must pass a device whose context is a zarn_metal_device, as those
// built in zarn_backend_metal_reg are.
zarn_metal_device * dev_ctx(zarn_backend_dev_t dev) {
    return (zarn_metal_device *) dev->context;
}

// Also unchecked. The public entry points below assert zarn_backend_is_metal before they come
// here.
zarn_metal_context * backend_ctx(zarn_backend_t backend) {
    return (zarn_metal_context *) backend->context;
}

// Buffers -------------------------------------------------------------------------------------------

zarn_metal_buffer * buf_ctx(zarn_backend_buffer_t buffer) {
    return (zarn_metal_buffer *) buffer->context;
}

// The shared_* and private_* functions do the same work on the buffer layer and differ in the
// assert, which catches a buffer paired with the wrong function table. The address of shared_free
// also serves as a type mark in is_metal_buffer.
void shared_free(zarn_backend_buffer_t b)                 { ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b))); zarn_metal_buffer_free(buf_ctx(b)); }
void * shared_base(zarn_backend_buffer_t b)               { ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b))); return buf_ctx(b)->base; }
void shared_memset(zarn_backend_buffer_t b, zarn_tensor * t, uint8_t v, size_t o, size_t s) {
    ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_memset_tensor(buf_ctx(b), t, v, o, s);
}
void shared_set(zarn_backend_buffer_t b, zarn_tensor * t, const void * d, size_t o, size_t s) {
    ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_set_tensor(buf_ctx(b), t, d, o, s);
}
void shared_get(zarn_backend_buffer_t b, const zarn_tensor * t, void * d, size_t o, size_t s) {
    ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_get_tensor(buf_ctx(b), t, d, o, s);
}
// Declared ahead because the body goes through buffer_cpy and is_metal_buffer, which are defined
// after the tables that need this name.
bool shared_cpy(zarn_backend_buffer_t b, const zarn_tensor * src, zarn_tensor * dst);
void shared_clear(zarn_backend_buffer_t b, uint8_t v)     { ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b))); zarn_metal_buffer_clear(buf_ctx(b), v); }

// The second address that is_metal_buffer recognises. A further buffer table with its own free
// function would have to be added to that test too.
void private_free(zarn_backend_buffer_t b)                { ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b))); zarn_metal_buffer_free(buf_ctx(b)); }
void * private_base(zarn_backend_buffer_t b)              { ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b))); return buf_ctx(b)->base; }
void private_memset(zarn_backend_buffer_t b, zarn_tensor * t, uint8_t v, size_t o, size_t s) {
    ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_memset_tensor(buf_ctx(b), t, v, o, s);
}
void private_set(zarn_backend_buffer_t b, zarn_tensor * t, const void * d, size_t o, size_t s) {
    ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_set_tensor(buf_ctx(b), t, d, o, s);
}
void private_get(zarn_backend_buffer_t b, const zarn_tensor * t, void * d, size_t o, size_t s) {
    ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b)));
    zarn_metal_buffer_get_tensor(buf_ctx(b), t, d, o, s);
}
bool private_cpy(zarn_backend_buffer_t b, const zarn_tensor * src, zarn_tensor * dst);
void private_clear(zarn_backend_buffer_t b, uint8_t v)    { ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b))); zarn_metal_buffer_clear(buf_ctx(b), v); }

// Slots follow the member order of zarn_backend_buffer_i, since the initialisation is positional
// and the names are just comments. Null marks a call this backend does not offer, here tensor
// init, the 2D transfers and reset.
const zarn_backend_buffer_i k_shared_buffer_i = {
    /* .free_buffer   = */ shared_free,
    /* .get_base      = */ shared_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ shared_memset,
    /* .set_tensor    = */ shared_set,
    /* .get_tensor    = */ shared_get,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ shared_cpy,
    /* .clear         = */ shared_clear,
    /* .reset         = */ nullptr,
};

// Must keep the same slot order as the shared table. buft_alloc chooses between the two by the
// buffer's is_shared flag.
const zarn_backend_buffer_i k_private_buffer_i = {
    /* .free_buffer   = */ private_free,
    /* .get_base      = */ private_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ private_memset,
    /* .set_tensor    = */ private_set,
    /* .get_tensor    = */ private_get,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ private_cpy,
    /* .clear         = */ private_clear,
    /* .reset         = */ nullptr,
};

// Recognises a Metal buffer by its free function, so no context has to be read from a buffer that
// may belong to another backend. A null buffer, as on a tensor not yet allocated, gives false.
bool is_metal_buffer(zarn_backend_buffer_t b) {
    return b && (b->iface.free_buffer == shared_free || b->iface.free_buffer == private_free);
}

// Common body of both copy entries. False means nothing was copied and the caller has to move the
// data another way.
bool buffer_cpy(zarn_backend_buffer_t b, const zarn_tensor * src, zarn_tensor * dst) {
    // For a view the buffer is looked up on the tensor it was made from, which is the owner of the
    // storage.
    const zarn_tensor * s = src->view_src ? src->view_src : src;
    // only copies between Metal buffers go through the device; the framework copies the rest
    if (!is_metal_buffer(s->buffer)) {
        return false;
    }
    // The tensors are passed on as given, not the resolved owner, so a view's own shape and
    // position still reach the buffer layer.
    return zarn_metal_buffer_cpy_tensor(buf_ctx(b), src, dst);
}

bool shared_cpy(zarn_backend_buffer_t b, const zarn_tensor * src, zarn_tensor * dst) {
    ZARN_ASSERT(zarn_metal_buffer_is_shared(buf_ctx(b)));
    return buffer_cpy(b, src, dst);
}

bool private_cpy(zarn_backend_buffer_t b, const zarn_tensor * src, zarn_tensor * dst) {
    ZARN_ASSERT(!zarn_metal_buffer_is_shared(buf_ctx(b)));
    return buffer_cpy(b, src, dst);
}

// Buffer types ----------------------------------------------------------------------------------------

enum buft_kind { BUFT_SHARED, BUFT_PRIVATE, BUFT_MAPPED, BUFT_N };

// Besides giving the name, this function's address marks a buffer type as Metal in
// device_supports_buft, so the three tables in k_buft_i must share it.
const char * buft_name(zarn_backend_buffer_type_t buft) {
    return ((buft_context *) buft->context)->name.c_str();
}

// Allocates through the device layer and wraps the result. A failed allocation comes back as null
// and no framework buffer is made.
zarn_backend_buffer_t buft_alloc(zarn_backend_buffer_type_t buft, size_t size, bool shared) {
    zarn_metal_device * dev = dev_ctx(buft->device);
    zarn_metal_buffer * b = zarn_metal_buffer_init(dev, size, shared);
    if (b == nullptr) {
        return nullptr;
    }
    // The table follows what the buffer reports, not what was asked for through the shared
    // argument. Were the two to differ, a table chosen by the argument would trip its first
    // assert.
    return zarn_backend_buffer_init(buft, b->is_shared ? k_shared_buffer_i : k_private_buffer_i, b, size);
}

zarn_backend_buffer_t buft_shared_alloc(zarn_backend_buffer_type_t buft, size_t size)  { return buft_alloc(buft, size, true); }
zarn_backend_buffer_t buft_private_alloc(zarn_backend_buffer_type_t buft, size_t size) { return buft_alloc(buft, size, false); }
// A plain allocation from the mapped type owns new shared storage. Wrapping memory the caller
// already has goes through device_buffer_mapped instead.
zarn_backend_buffer_t buft_mapped_alloc(zarn_backend_buffer_type_t buft, size_t size)  { return buft_alloc(buft, size, true); }

// Alignment in bytes, the same for the three kinds and for any device.
size_t buft_alignment(zarn_backend_buffer_type_t buft) {
    (void) buft;
    return 32;
}

// The limit is per device, taken from the properties, so two devices may report different values.
size_t buft_max_size(zarn_backend_buffer_type_t buft) {
    return dev_ctx(buft->device)->props.max_buffer_size;
}

// Bytes to reserve for a tensor, which can exceed its data size because some operations need
// working space behind their result. An allocator that used zarn_nbytes alone would leave that
// space out.
size_t buft_alloc_size(zarn_backend_buffer_type_t buft, const zarn_tensor * t) {
    (void) buft;
    size_t res = zarn_nbytes(t);
    switch (t->op) {
        // Twice the result: a cumsum over 1000 F32 values has 4000 bytes of data and reserves
        // 8000.
        case ZARN_OP_CUMSUM: case ZARN_OP_ARGSORT:
            res *= 2;
            break;
        // Sized from the input, not from the small result. With an input of 1000 x 2 and k = 10
        // the I32 result has 80 bytes, while 2000 * 8 = 16000 are reserved.
        case ZARN_OP_TOP_K:
            res = (size_t) zarn_nelements(t->src[0]) * 8;
            break;
        // For other operations the Metal operation layer says how much to add to the data size.
        default:
            res += zarn_metal_op_extra_bytes(t);
            break;
    }
    return res;
}

// False for the shared and mapped kinds as well, so callers are told to use the set and get
// functions rather than the base pointer.
bool buft_is_host(zarn_backend_buffer_type_t buft) {
    (void) buft;
    return false;
}

// Indexed by buft_kind, so the rows must stay in the order shared, private, mapped. They differ in
// the allocation function alone.
const zarn_backend_buffer_type_i k_buft_i[BUFT_N] = {
    { buft_name, buft_shared_alloc, buft_alignment, buft_max_size, buft_alloc_size, buft_is_host },
    { buft_name, buft_private_alloc, buft_alignment, buft_max_size, buft_alloc_size, buft_is_host },
    { buft_name, buft_mapped_alloc, buft_alignment, buft_max_size, buft_alloc_size, buft_is_host },
};

// The buffer types of one kind, one entry per registered device, created together on the first
// request.
struct buft_list {
    std::mutex                              mutex;
    bool                                    built = false;
    std::vector<zarn_backend_buffer_type *> types; // guarded by mutex until built
};

buft_list * const g_bufts = new buft_list[BUFT_N]; // never destroyed, as the device list

// Returns the type of the given kind for a device, building the whole list for that kind on first
// use. Later calls return the same pointers until a reset.
zarn_backend_buffer_type_t get_buft(buft_kind kind, int device) {
    // Same order as buft_kind. Device 1 gets the names MTL1, MTL1_Private and MTL1_Mapped.
    static const char * k_suffix[BUFT_N] = { "", "_Private", "_Mapped" };
    buft_list & l = g_bufts[kind];
    // Called before the list is locked. It takes g_reg_mutex, and the reset takes g_reg_mutex
    // first and the list mutex second, so calling it under the list lock could deadlock.
    zarn_backend_reg_t reg = zarn_backend_metal_reg();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.built) {
        const size_t n = zarn_backend_reg_dev_count(reg);
        l.types.reserve(n);
        for (size_t i = 0; i < n; i++) {
            // Position i in this list stands for registry device i, which is what makes the final
            // lookup by index work.
            auto * ctx = new buft_context{ (int) i, std::string("MTL") + std::to_string(i) + k_suffix[kind] };
            l.types.push_back(new zarn_backend_buffer_type{ k_buft_i[kind], zarn_backend_reg_dev_get(reg, i), ctx });
        }
        // Set after the loop, still under the lock, so no other thread can see a half-filled list.
        l.built = true;
    }
    // Also fails for any index when the registry has no devices, since the list is then built
    // empty.
    ZARN_ASSERT(device >= 0 && (size_t) device < l.types.size());
    return l.types[device];
}

// Backend ------------------------------------------------------------------------------------------------

const char * backend_name(zarn_backend_t b) { return zarn_metal_get_name(backend_ctx(b)); }

// Takes apart what device_init_backend put together, and b must not be used afterwards.
void backend_free(zarn_backend_t b) {
    // Has to come first, so that submitted work is finished before its context goes away.
    zarn_metal_synchronize(backend_ctx(b));
    zarn_metal_free(backend_ctx(b));
    // Matches the malloc in device_init_backend; delete would be the wrong partner here.
    free(b);
}

void backend_set_async(zarn_backend_t b, zarn_tensor * t, const void * d, size_t o, size_t s) {
    zarn_metal_set_tensor_async(backend_ctx(b), t, d, o, s);
}

void backend_get_async(zarn_backend_t b, const zarn_tensor * t, void * d, size_t o, size_t s) {
    zarn_metal_get_tensor_async(backend_ctx(b), t, d, o, s);
}

// Copies between two Metal backends without leaving the device layer. Both backends and both
// storages are checked before any context is cast, and false tells the caller to copy by other
// means.
bool backend_cpy_async(zarn_backend_t b_src, zarn_backend_t b_dst, const zarn_tensor * src, zarn_tensor * dst) {
    if (!zarn_backend_is_metal(b_src) || !zarn_backend_is_metal(b_dst)) {
        return false;
    }
    // As in buffer_cpy, a view is judged by the buffer of its owner, here on both sides.
    const zarn_tensor * s = src->view_src ? src->view_src : src;
    const zarn_tensor * d = dst->view_src ? dst->view_src : dst;
    if (!is_metal_buffer(s->buffer) || !is_metal_buffer(d->buffer)) {
        return false;
    }
    return zarn_metal_cpy_tensor_async(backend_ctx(b_src), backend_ctx(b_dst), src, dst);
}

void backend_synchronize(zarn_backend_t b) { zarn_metal_synchronize(backend_ctx(b)); }

zarn_status backend_graph_compute(zarn_backend_t b, zarn_cgraph * gf) {
    return zarn_metal_graph_compute(backend_ctx(b), gf);
}

// The event's context is the zarn_metal_event made by device_event_new, so events from another
// backend must not be passed in.
void backend_event_record(zarn_backend_t b, zarn_backend_event_t ev) {
    zarn_metal_event_record(backend_ctx(b), (zarn_metal_event *) ev->context);
}

void backend_event_wait(zarn_backend_t b, zarn_backend_event_t ev) {
    zarn_metal_event_wait(backend_ctx(b), (zarn_metal_event *) ev->context);
}

void backend_graph_optimize(zarn_backend_t b, zarn_cgraph * gf) {
    zarn_metal_graph_optimize(backend_ctx(b), gf);
}

// Positional, so the slot order must match zarn_backend_i. Graph plans and 2D transfers are null,
// and graphs run through graph_compute directly.
const zarn_backend_i k_backend_i = {
    /* .get_name            = */ backend_name,
    /* .free                = */ backend_free,
    /* .set_tensor_async    = */ backend_set_async,
    /* .get_tensor_async    = */ backend_get_async,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ backend_cpy_async,
    /* .synchronize         = */ backend_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ backend_graph_compute,
    /* .event_record        = */ backend_event_record,
    /* .event_wait          = */ backend_event_wait,
    /* .graph_optimize      = */ backend_graph_optimize,
};

// Device ------------------------------------------------------------------------------------------------

const char * device_name(zarn_backend_dev_t dev)        { return dev_ctx(dev)->props.name; }
const char * device_description(zarn_backend_dev_t dev) { return dev_ctx(dev)->props.description; }

// The parameter named free hides the C function within this body.
void device_memory(zarn_backend_dev_t dev, size_t * free, size_t * total) {
    zarn_metal_device_get_memory(dev_ctx(dev), free, total);
}

enum zarn_backend_dev_type device_type(zarn_backend_dev_t dev) {
    (void) dev;
    return ZARN_BACKEND_DEVICE_TYPE_GPU;
}

// Fills the whole record through the functions above, so a name or memory size cannot differ
// between this call and the single queries.
void device_props(zarn_backend_dev_t dev, zarn_backend_dev_props * props) {
    props->name        = device_name(dev);
    props->description = device_description(dev);
    device_memory(dev, &props->memory_free, &props->memory_total);
    props->type = ZARN_BACKEND_DEVICE_TYPE_GPU;
    // These flags must agree with k_device_i: no host buffer type there, but a
    // buffer_from_host_ptr entry and the three event functions.
    props->caps = { /* .async = */ true, /* .host_buffer = */ false, /* .buffer_from_host_ptr = */ true, /* .events = */ true };
}

// Creates a context on the device and wraps it in a backend owned by the caller, who releases it
// through the free entry of k_backend_i. Null means the context could not be made; params has no
// effect.
zarn_backend_t device_init_backend(zarn_backend_dev_t dev, const char * params) {
    (void) params;
    zarn_metal_context * ctx = zarn_metal_init(dev_ctx(dev));
    if (ctx == nullptr) {
        ZARN_LOG_ERROR("%s: error: failed to allocate context\n", "zarn_backend_metal_device_init_backend");
        return nullptr;
    }
    // Raw memory, so all four fields are assigned by hand below. A member added to zarn_backend
    // would hold garbage until it is set here too.
    auto * backend = (zarn_backend *) malloc(sizeof(zarn_backend));
    backend->guid    = &k_metal_guid;
    backend->iface   = k_backend_i;
    backend->device  = dev;
    backend->context = ctx;
    ZARN_ASSERT(zarn_backend_is_metal(backend));
    zarn_metal_set_n_cb(ctx, 1);
    return backend;
}

// The default type: shared or private storage, as the device's properties say. The mapped kind is
// never the default.
zarn_backend_buffer_type_t device_buffer_type(zarn_backend_dev_t dev) {
    const zarn_metal_device_props & p = dev_ctx(dev)->props;
    return get_buft(p.use_shared_buffers ? BUFT_SHARED : BUFT_PRIVATE, p.device);
}

// Wraps memory at ptr that the caller supplies, with no allocation through buft_alloc. Null is
// returned when the mapping fails.
zarn_backend_buffer_t device_buffer_mapped(zarn_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size) {
    zarn_metal_device * d = dev_ctx(dev);
    zarn_metal_buffer * b = zarn_metal_buffer_map(d, ptr, size, max_tensor_size);
    if (b == nullptr) {
        return nullptr;
    }
    // Uses the shared table, whose asserts require the mapped buffer to report is_shared.
    return zarn_backend_buffer_init(get_buft(BUFT_MAPPED, d->props.device), k_shared_buffer_i, b, size);
}

bool device_supports_op(zarn_backend_dev_t dev, const zarn_tensor * op) {
    return zarn_metal_device_supports_op(dev_ctx(dev), op);
}

// Accepts the shared, private and mapped types of this very device. A type from a second Metal
// device is refused by the pointer comparison.
bool device_supports_buft(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft) {
    if (buft->device != dev) {
        return false;
    }
    // The device matches here; the shared name function then confirms that the type is one of the
    // three built in this backend.
    return buft->iface.get_name == buft_name;
}

// Tells whether a matrix product is large enough to be worth moving here. The batch is ne[1] for
// MUL_MAT and ne[2] for MUL_MAT_ID; with a minimum of 32, a MUL_MAT result with 32 rows qualifies
// and one with 31 does not. Other operations give false.
bool device_offload_op(zarn_backend_dev_t dev, const zarn_tensor * op) {
    const int min_batch = dev_ctx(dev)->props.op_offload_min_batch_size;
    return (op->op == ZARN_OP_MUL_MAT && op->ne[1] >= min_batch) || (op->op == ZARN_OP_MUL_MAT_ID && op->ne[2] >= min_batch);
}

// Never returns null: a failed event stops at the assert. The wrapper is allocated with new and
// must go back through device_event_free.
zarn_backend_event_t device_event_new(zarn_backend_dev_t dev) {
    zarn_metal_event * ev = zarn_metal_device_event_init(dev_ctx(dev));
    ZARN_ASSERT(ev && "event");
    return new zarn_backend_event{ dev, ev };
}

// Frees the inner Metal event first, because its pointer is read from the wrapper that is deleted
// next.
void device_event_free(zarn_backend_dev_t dev, zarn_backend_event_t ev) {
    zarn_metal_device_event_free(dev_ctx(dev), (zarn_metal_event *) ev->context);
    delete ev;
}

void device_event_synchronize(zarn_backend_dev_t dev, zarn_backend_event_t ev) {
    zarn_metal_device_event_synchronize(dev_ctx(dev), (zarn_metal_event *) ev->context);
}

// Copied into each device when the registry is built. Slots are positional and must follow
// zarn_backend_device_i.
const zarn_backend_device_i k_device_i = {
    /* .get_name             = */ device_name,
    /* .get_description      = */ device_description,
    /* .get_memory           = */ device_memory,
    /* .get_type             = */ device_type,
    /* .get_props            = */ device_props,
    /* .init_backend         = */ device_init_backend,
    /* .get_buffer_type      = */ device_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ device_buffer_mapped,
    /* .supports_op          = */ device_supports_op,
    /* .supports_buft        = */ device_supports_buft,
    /* .offload_op           = */ device_offload_op,
    /* .event_new            = */ device_event_new,
    /* .event_free           = */ device_event_free,
    /* .event_synchronize    = */ device_event_synchronize,
};

// Registry ----------------------------------------------------------------------------------------------

const char * reg_name(zarn_backend_reg_t reg) {
    (void) reg;
    return "MTL";
}

// Reads the live list without a lock. After a reset it gives 0 until zarn_backend_metal_reg builds
// the list again.
size_t reg_device_count(zarn_backend_reg_t reg) {
    return ((metal_reg_context *) reg->context)->devices.size();
}

// The index is a position in the list of devices that started, and an index past the end stops at
// the assert.
zarn_backend_dev_t reg_device_get(zarn_backend_reg_t reg, size_t index) {
    metal_reg_context * ctx = (metal_reg_context *) reg->context;
    ZARN_ASSERT(index < ctx->devices.size());
    return ctx->devices[index];
}

// the type the framework calls it through (zarn_backend_get_features_t)
struct zarn_backend_feature * get_features(zarn_backend_reg_t reg) {
    (void) reg;
    // Static, so the returned pointer stays valid. The entry with a null name ends the list and
    // must remain last.
    static struct zarn_backend_feature k_features[] = { { "EMBED_LIBRARY", "1" }, { nullptr, nullptr } };
    return k_features;
}

// Looks up optional functions by exact name. An unknown name gives null, so callers must test the
// result before calling it.
void * reg_proc_address(zarn_backend_reg_t reg, const char * name) {
    (void) reg;
    if (strcmp(name, "zarn_backend_get_features") == 0) {
        return (void *) get_features;
    }
    return nullptr;
}

const zarn_backend_reg_i k_reg_i = {
    /* .get_name         = */ reg_name,
    /* .get_device_count = */ reg_device_count,
    /* .get_device       = */ reg_device_get,
    /* .get_proc_address = */ reg_proc_address,
};

} // namespace

// Opens the device context to code outside the anonymous namespace. The device must be one of this
// backend's.
zarn_metal_device * zarn_backend_metal_dev_ctx(zarn_backend_dev_t dev) {
    return dev_ctx(dev);
}

// Returns the registry, building it on the first call and after a reset. The lock is held
// throughout, so threads that arrive together get one finished registry.
zarn_backend_reg_t zarn_backend_metal_reg(void) {
    std::lock_guard<std::mutex> lock(g_reg_mutex);
    const char * env = getenv("ZARN_METAL_DEVICES");
    // Unset means one device. Text without a leading number makes atoi return 0, and with 0 or
    // less the loop below adds no device.
    const int n_devices = env ? atoi(env) : 1;
    if (!g_reg_built) {
        // Done before the device loop. The last argument, 1, replaces any value already in the
        // environment.
        setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 1);
        if (!zarn_mtl_fake_enabled()) {
            // without a device the CPU road stays as it is; the recording device is opt-in
            ZARN_LOG_INFO("%s: no Metal device on this machine (ZARN_METAL_FAKE=1 gives a recording device)\n", "zarn_backend_metal_reg");
        } else {
            for (int i = 0; i < n_devices; i++) {
                zarn_metal_device * d = zarn_metal_device_init(i);
                // A device without a Metal handle is released and skipped, so the registry may
                // hold fewer devices than were asked for.
                if (d->mtl_device == nullptr) {
                    zarn_metal_device_free(d);
                    continue;
                }
                // Stores the address of g_reg before its fields are assigned below. That works
                // because the address is fixed and the lock keeps the registry from being returned
                // early.
                g_reg_ctx.devices.push_back(new zarn_backend_device{ k_device_i, &g_reg, d });
            }
        }
        // Runs even when no device was found, so callers get a valid registry with a count of 0.
        g_reg = { ZARN_BACKEND_API_VERSION, k_reg_i, &g_reg_ctx };
        g_reg_built = true;
    }
    return &g_reg;
}

// Answers without building the registry. True does not promise a device, as the count may be 0 or
// the start may fail.
bool zarn_backend_metal_is_available(void) {
    return zarn_mtl_fake_enabled();
}

// Shortcut to a backend on the first registered device. Null means there is no device or its
// context could not be created.
zarn_backend_t zarn_backend_metal_init(void) {
    zarn_backend_reg_t reg = zarn_backend_metal_reg();
    if (zarn_backend_reg_dev_count(reg) == 0) {
        return nullptr;
    }
    return device_init_backend(zarn_backend_reg_dev_get(reg, 0), nullptr);
}

// Accepts null and then answers false, so it can guard a cast without a separate null check.
bool zarn_backend_is_metal(zarn_backend_t backend) {
    return backend != nullptr && zarn_guid_matches(backend->guid, &k_metal_guid);
}

// user_data goes to the context along with the callback. The assert must precede the cast, as
// another backend's context has a different type.
void zarn_backend_metal_set_abort_callback(zarn_backend_t backend, zarn_metal_abort_callback callback, void * user_data) {
    ZARN_ASSERT(zarn_backend_is_metal(backend));
    zarn_metal_set_abort_callback(backend_ctx(backend), callback, user_data);
}

bool zarn_backend_metal_supports_family(zarn_backend_t backend, int family) {
    ZARN_ASSERT(zarn_backend_is_metal(backend));
    return zarn_metal_supports_family(backend_ctx(backend), family);
}

void zarn_backend_metal_capture_next_compute(zarn_backend_t backend) {
    ZARN_ASSERT(zarn_backend_is_metal(backend));
    zarn_metal_capture_next_compute(backend_ctx(backend));
}

// The flag that the asserts in shared_* and private_* test, and by which buft_alloc picks a
// function table.
bool zarn_metal_buffer_is_shared(const zarn_metal_buffer * buf) {
    return buf->is_shared;
}

// Empties the registry and the buffer type lists so that the next use builds them anew, reading
// ZARN_METAL_DEVICES again. Objects handed out before are kept, but they differ from the new ones:
// device_supports_buft compares pointers, so an old device does not accept a new type. Fetch both
// again after a reset.
void zarn_backend_metal_reg_reset(void) {
    // forgotten objects stay reachable for the rest of the process, as registry objects always do
    static std::vector<zarn_backend_device *> &      retired_devices = *new std::vector<zarn_backend_device *>;
    static std::vector<zarn_backend_buffer_type *> & retired_types   = *new std::vector<zarn_backend_buffer_type *>;
    // Held to the end, so no thread can rebuild the registry while the type lists are still being
    // emptied.
    std::lock_guard<std::mutex> lock(g_reg_mutex);
    retired_devices.insert(retired_devices.end(), g_reg_ctx.devices.begin(), g_reg_ctx.devices.end());
    g_reg_ctx.devices.clear();
    g_reg_built = false;
    // The type lists must go along with the devices, because their entries point at the retired
    // ones.
    for (int k = 0; k < BUFT_N; k++) {
        buft_list & l = g_bufts[k];
        std::lock_guard<std::mutex> lock_l(l.mutex);
        retired_types.insert(retired_types.end(), l.types.begin(), l.types.end());
        l.types.clear();
        l.built = false;
    }
}
