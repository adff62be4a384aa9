// Buffer types, buffers, multi-buffers, tensor data entry points, backends, devices, events and the
// host-memory buffer types.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-backend-impl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------------------------
// Buffer types

const char * zarn_backend_buft_name(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(buft);
    // The slot is called with no null check, so a buffer type has to provide get_name.
    // alloc_buffer and get_alignment are treated the same way, while get_max_size, get_alloc_size
    // and is_host may stay NULL and have defaults in their wrappers.
    return buft->iface.get_name(buft);
}

// Allocates through the type's own allocator and passes its result on unchanged. That can be NULL:
// the host allocator in this file returns NULL when memory runs out, so callers have to check the
// result.
zarn_backend_buffer_t zarn_backend_buft_alloc_buffer(zarn_backend_buffer_type_t buft, size_t size) {
    ZARN_ASSERT(buft);
    // The empty buffer carries an interface whose slots are all NULL. Code that later handles it
    // must therefore test the size or the slot before calling through it, as
    // zarn_backend_buffer_clear, zarn_backend_buffer_get_base and zarn_backend_buffer_free do.
    if (size == 0) {
        // an empty buffer owns nothing and never calls into the implementation
        return zarn_backend_buffer_init(buft, {}, NULL, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t zarn_backend_buft_get_alignment(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

// A type without a get_max_size slot reports SIZE_MAX, meaning no limit, so callers can compare
// sizes against the result without a special case.
size_t zarn_backend_buft_get_max_size(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(buft);
    if (buft->iface.get_max_size) {
        return buft->iface.get_max_size(buft);
    }
    return SIZE_MAX;
}

// Gives the bytes to reserve for a tensor, which a type may set apart from the tensor's data size
// through its slot. Without the slot the answer is exactly zarn_nbytes(tensor). Code that lays out
// tensors should ask here rather than assume zarn_nbytes.
size_t zarn_backend_buft_get_alloc_size(zarn_backend_buffer_type_t buft, const struct zarn_tensor * tensor) {
    ZARN_ASSERT(buft);
    ZARN_ASSERT(tensor);
    if (buft->iface.get_alloc_size) {
        return buft->iface.get_alloc_size(buft, tensor);
    }
    return zarn_nbytes(tensor);
}

// A type counts as non-host unless it says otherwise. This is the cautious default:
// zarn_backend_tensor_copy reads and writes tensor->data directly once this returns true.
bool zarn_backend_buft_is_host(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(buft);
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    return false;
}

// The result may be NULL. Both host-memory types defined at the end are created with no device.
zarn_backend_dev_t zarn_backend_buft_get_device(zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(buft);
    return buft->device;
}

// ---------------------------------------------------------------------------------------------
// Buffers

zarn_backend_buffer_t zarn_backend_buffer_init(zarn_backend_buffer_type_t buft, struct zarn_backend_buffer_i iface,
                                               void * context, size_t size) {
    // The interface table is copied into the buffer, so the caller's table need not outlive it.
    // The nothrow form of new turns a failed allocation into a NULL result instead of an
    // exception. Usage starts as ANY until zarn_backend_buffer_set_usage changes it.
    zarn_backend_buffer_t buffer = new (std::nothrow) zarn_backend_buffer {
        /* .iface   = */ iface,
        /* .buft    = */ buft,
        /* .context = */ context,
        /* .size    = */ size,
        /* .usage   = */ ZARN_BACKEND_BUFFER_USAGE_ANY,
    };
    return buffer;
}

const char * zarn_backend_buffer_name(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return zarn_backend_buft_name(zarn_backend_buffer_get_type(buffer));
}

// Accepts NULL. The hook runs before the delete because it still reads the buffer: the host
// version needs context and size to release the memory. A buffer whose free_buffer is NULL loses
// only its handle, and the memory behind it is left alone.
void zarn_backend_buffer_free(zarn_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    delete buffer;
}

size_t zarn_backend_buffer_get_size(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return buffer->size;
}

// Returns NULL for an empty buffer and for one without a get_base slot, such as a multi-buffer,
// which has no single start address. Once the slot exists and is called, a NULL answer is a broken
// implementation and trips the assertion.
void * zarn_backend_buffer_get_base(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    // a meta buffer has no size of its own but still answers through its slot
    if (buffer->size == 0 && !zarn_backend_buffer_is_meta(buffer)) {
        return NULL;
    }
    if (buffer->iface.get_base == NULL) {
        return NULL;
    }
    void * base = buffer->iface.get_base(buffer);
    ZARN_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

// Gives the buffer a chance to prepare a tensor placed in it. Having no hook means that no
// preparation is needed, which counts as success rather than as unsupported.
enum zarn_status zarn_backend_buffer_init_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor) {
    ZARN_ASSERT(buffer);
    if (buffer->iface.init_tensor) {
        return buffer->iface.init_tensor(buffer, tensor);
    }
    return ZARN_STATUS_SUCCESS;
}

void zarn_backend_buffer_clear(zarn_backend_buffer_t buffer, uint8_t value) {
    ZARN_ASSERT(buffer);
    // Needed for more than speed: an empty buffer made by zarn_backend_buft_alloc_buffer has a
    // NULL clear slot, and the call below does not test for it.
    if (buffer->size == 0) {
        return;
    }
    buffer->iface.clear(buffer, value);
}

size_t zarn_backend_buffer_get_alignment(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return zarn_backend_buft_get_alignment(zarn_backend_buffer_get_type(buffer));
}

size_t zarn_backend_buffer_get_max_size(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return zarn_backend_buft_get_max_size(zarn_backend_buffer_get_type(buffer));
}

size_t zarn_backend_buffer_get_alloc_size(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor) {
    ZARN_ASSERT(buffer);
    return zarn_backend_buft_get_alloc_size(zarn_backend_buffer_get_type(buffer), tensor);
}

bool zarn_backend_buffer_is_host(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return zarn_backend_buft_is_host(zarn_backend_buffer_get_type(buffer));
}

// Stores the usage on the buffer itself and, for a multi-buffer, hands it down to the children.
// The two functions call each other, so a multi-buffer nested inside another is reached as well.
void zarn_backend_buffer_set_usage(zarn_backend_buffer_t buffer, enum zarn_backend_buffer_usage usage) {
    ZARN_ASSERT(buffer);
    buffer->usage = usage;
    if (zarn_backend_buffer_is_multi_buffer(buffer)) {
        zarn_backend_multi_buffer_set_usage(buffer, usage);
    }
}

enum zarn_backend_buffer_usage zarn_backend_buffer_get_usage(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return buffer->usage;
}

zarn_backend_buffer_type_t zarn_backend_buffer_get_type(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return buffer->buft;
}

// The hook is optional, and without it the call does nothing. The host buffers leave it NULL, so
// resetting one keeps its contents.
void zarn_backend_buffer_reset(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

// Tries a direct copy by the destination's buffer. False means that nothing was copied, because
// the layouts differ, the buffer has no cpy_tensor or the implementation declined. The caller then
// has to move the data another way, as zarn_backend_tensor_copy does with a staging block.
bool zarn_backend_buffer_copy_tensor(const struct zarn_tensor * src, struct zarn_tensor * dst) {
    ZARN_ASSERT(src);
    ZARN_ASSERT(dst);
    // a buffer's cpy_tensor copies zarn_nbytes(src) into dst: a different layout would overflow it
    if (!zarn_are_same_layout(src, dst)) {
        ZARN_LOG_ERROR("%s: cannot copy tensor '%s' onto '%s' of a different layout\n",
                       __func__, src->name, dst->name);
        return false;
    }
    // A view has its data in the tensor it was made from, so that tensor's buffer decides how to
    // copy. Only one step is followed: view_src is expected to hold the buffer itself.
    zarn_backend_buffer_t dst_buf = dst->view_src ? dst->view_src->buffer : dst->buffer;
    ZARN_ASSERT(dst_buf && "buffer");
    if (dst_buf->iface.cpy_tensor) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Multi-buffers

static void zarn_backend_multi_buffer_free_buffer(zarn_backend_buffer_t buffer) {
    auto * ctx = (zarn_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        zarn_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

// Goes through zarn_backend_buffer_clear for each child, so children of size 0 are skipped there
// instead of having their slot called.
static void zarn_backend_multi_buffer_clear(zarn_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = (zarn_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        zarn_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// Entries are matched by position, so their order must follow the fields of zarn_backend_buffer_i.
// The data slots are NULL because a multi-buffer only groups others: tensors have to refer to one
// of the children, not to the wrapper, to be read or written.
static const struct zarn_backend_buffer_i zarn_backend_multi_buffer_i = {
    /* .free_buffer   = */ zarn_backend_multi_buffer_free_buffer,
    /* .get_base      = */ NULL,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ NULL,
    /* .get_tensor    = */ NULL,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ zarn_backend_multi_buffer_clear,
    /* .reset         = */ NULL,
};

// Groups existing buffers under one handle. The list is copied, so the caller may discard its
// array, but the children now belong to the wrapper and must not be freed separately. At least one
// is required because the type is taken from the first.
zarn_backend_buffer_t zarn_backend_multi_buffer_alloc_buffer(zarn_backend_buffer_t * buffers, size_t n_buffers) {
    ZARN_ASSERT(n_buffers >= 1);
    auto * ctx = (zarn_backend_multi_buffer_context *) malloc(sizeof(zarn_backend_multi_buffer_context));
    ZARN_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers   = (zarn_backend_buffer_t *) malloc(n_buffers * sizeof(zarn_backend_buffer_t));
    ZARN_ASSERT(ctx->buffers != NULL);

    // The wrapper's size is the sum of its children: 4096, 0 and 1024 give 5120. It is 0 only when
    // all of them are empty (barring overflow), in which case zarn_backend_buffer_clear returns
    // before visiting them, with nothing lost.
    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        zarn_backend_buffer_t buffer = buffers[i];
        ZARN_ASSERT(buffer);
        ctx->buffers[i] = buffer;
        total_size += zarn_backend_buffer_get_size(buffer);
    }
    // Name, alignment, maximum size and the host flag of the wrapper all come from the first
    // child's type. With children of mixed types, those answers say nothing about the others.
    return zarn_backend_buffer_init(buffers[0]->buft, zarn_backend_multi_buffer_i, ctx, total_size);
}

// The free hook serves as the type tag: no other table here uses that function. Changing the
// free_buffer entry of the multi-buffer table would make this test fail, and usage would no longer
// reach the children.
bool zarn_backend_buffer_is_multi_buffer(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    return buffer->iface.free_buffer == zarn_backend_multi_buffer_free_buffer;
}

void zarn_backend_multi_buffer_set_usage(zarn_backend_buffer_t buffer, enum zarn_backend_buffer_usage usage) {
    ZARN_ASSERT(buffer);
    // The cast of context below is valid only for a buffer built with the multi-buffer table, so
    // the kind is checked first.
    ZARN_ASSERT(zarn_backend_buffer_is_multi_buffer(buffer));
    auto * ctx = (zarn_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        zarn_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}

// zarn_backend_buffer_is_meta and zarn_backend_buft_is_meta live with the meta device.

// ---------------------------------------------------------------------------------------------
// Tensor data

static inline zarn_backend_buffer_t tensor_buffer(const struct zarn_tensor * tensor) {
    // A view is served by the buffer of its source, yet callers still pass the view itself on to
    // the slot, so offsets and bounds are relative to the view's own data and size.
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// Blocking write of size bytes from data into the tensor, starting offset bytes in. The checks
// here are the ones the implementation relies on: the host version copies without looking at
// bounds again.
void zarn_backend_tensor_set(struct zarn_tensor * tensor, const void * data, size_t offset, size_t size) {
    ZARN_ASSERT(tensor);
    zarn_backend_buffer_t buf = tensor_buffer(tensor);
    ZARN_ASSERT(buf != NULL && "tensor buffer not set");
    // Returning here also covers tensors in an empty buffer, whose data may be NULL and whose
    // set_tensor slot is NULL. The buffer itself must still be set, even for zero bytes.
    if (size == 0) {
        return;
    }
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    ZARN_ASSERT(offset + size <= zarn_nbytes(tensor) && "tensor write out of bounds");
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

// The reading counterpart of zarn_backend_tensor_set, with the same order of checks: buffer first,
// then the early return for zero bytes, then data and bounds.
void zarn_backend_tensor_get(const struct zarn_tensor * tensor, void * data, size_t offset, size_t size) {
    ZARN_ASSERT(tensor);
    zarn_backend_buffer_t buf = tensor_buffer(tensor);
    ZARN_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) {
        return;
    }
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    ZARN_ASSERT(offset + size <= zarn_nbytes(tensor) && "tensor read out of bounds");
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

// Writes n_copies pieces of size bytes each, moving stride_tensor bytes in the tensor and
// stride_data bytes in the source between pieces. A buffer with a set_tensor_2d slot gets the
// whole job in one call; otherwise each piece becomes a separate zarn_backend_tensor_set.
void zarn_backend_tensor_set_2d(struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ZARN_ASSERT(tensor);
    zarn_backend_buffer_t buf = tensor_buffer(tensor);
    ZARN_ASSERT(buf != NULL && "tensor buffer not set");
    // Asking for more than one copy also keeps (n_copies-1) below from wrapping around when
    // n_copies is 0. A single copy takes the plain path, where the strides do not matter.
    if (n_copies > 1 && buf->iface.set_tensor_2d) {
        if (size == 0) {
            return;
        }
        ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
        // The last piece ends at its own start plus size, not a full stride later. With offset 0,
        // 3 copies, a stride of 64 and size 16, the end is 0 + 2*64 + 16 = 144, so a tensor of 144
        // bytes is enough although three strides make 192.
        ZARN_ASSERT(offset + (n_copies-1)*stride_tensor + size <= zarn_nbytes(tensor) && "tensor write out of bounds");
        buf->iface.set_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    if (n_copies == 0 || size == 0) {
        return;
    }
    // Each piece is checked against the bounds on its own, so when a later one does not fit, the
    // earlier ones have already been written by the time the assertion fires.
    for (size_t i = 0; i < n_copies; i++) {
        zarn_backend_tensor_set(tensor, (const char *) data + i*stride_data, offset + i*stride_tensor, size);
    }
}

// Reads the same pattern that zarn_backend_tensor_set_2d writes. Pieces land stride_data bytes
// apart in data, so that block must hold (n_copies-1)*stride_data + size bytes, which is not
// checked here. Any gap between pieces in data is left untouched on the loop path.
void zarn_backend_tensor_get_2d(const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ZARN_ASSERT(tensor);
    zarn_backend_buffer_t buf = tensor_buffer(tensor);
    ZARN_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies > 1 && buf->iface.get_tensor_2d) {
        if (size == 0) {
            return;
        }
        ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
        ZARN_ASSERT(offset + (n_copies-1)*stride_tensor + size <= zarn_nbytes(tensor) && "tensor read out of bounds");
        buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    if (n_copies == 0 || size == 0) {
        return;
    }
    for (size_t i = 0; i < n_copies; i++) {
        zarn_backend_tensor_get(tensor, (char *) data + i*stride_data, offset + i*stride_tensor, size);
    }
}

void zarn_backend_tensor_memset(struct zarn_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    // zero bytes are accepted before any check, so a tensor without buffer can be "filled"
    if (size == 0) {
        return;
    }
    ZARN_ASSERT(tensor);
    zarn_backend_buffer_t buf = tensor_buffer(tensor);
    ZARN_ASSERT(buf != NULL && "tensor buffer not set");
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    ZARN_ASSERT(offset + size <= zarn_nbytes(tensor) && "tensor write out of bounds");
    // memset_tensor is an optional slot with no fallback, so filling a tensor in a buffer that
    // lacks it stops the program instead of leaving the old contents.
    ZARN_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

// Blocking copy that tries the cheapest way first: straight from a host source, straight into a
// host destination, directly between the buffers, and last through a temporary host block. Both
// tensors must have the same layout, and copying a tensor onto itself does nothing.
void zarn_backend_tensor_copy(struct zarn_tensor * src, struct zarn_tensor * dst) {
    ZARN_ASSERT(src);
    ZARN_ASSERT(dst);
    ZARN_ASSERT(zarn_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    zarn_backend_buffer_t buffer = src->buffer;
    ZARN_ASSERT(buffer);
    // Host memory can be read through its plain pointer, so src->data serves as the input of an
    // ordinary write. The destination's set_tensor does the work, whatever kind of buffer it has.
    if (zarn_backend_buffer_is_host(src->buffer)) {
        zarn_backend_tensor_set(dst, src->data, 0, zarn_nbytes(src));
        return;
    }
    buffer = dst->buffer;
    ZARN_ASSERT(buffer);
    if (zarn_backend_buffer_is_host(dst->buffer)) {
        zarn_backend_tensor_get(src, dst->data, 0, zarn_nbytes(src));
        return;
    }
    // Reached only when neither tensor's own buffer is host memory. A false result is not an error
    // here; it leads to the slower copy in two steps.
    if (zarn_backend_buffer_copy_tensor(src, dst)) {
        return;
    }
    const size_t nbytes = zarn_nbytes(src);
    void * staging = malloc(nbytes);
    if (staging == NULL) {
        // losing the copy silently would leave dst stale, and nothing lets the caller see a failure here
        ZARN_LOG_ERROR("%s: failed to allocate %zu bytes to stage the copy of '%s'\n", __func__, nbytes, src->name);
        ZARN_ABORT("zarn_backend_tensor_copy: out of host memory");
    }
    // Both calls block, so staging is completely filled before it is written out and no longer in
    // use when it is freed.
    zarn_backend_tensor_get(src, staging, 0, nbytes);
    zarn_backend_tensor_set(dst, staging, 0, nbytes);
    free(staging);
}

// ---------------------------------------------------------------------------------------------
// Backends

zarn_guid_t zarn_backend_guid(zarn_backend_t backend) {
    if (backend == NULL) {
        return NULL;
    }
    return backend->guid;
}

const char * zarn_backend_name(zarn_backend_t backend) {
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

// Accepts NULL. Unlike zarn_backend_buffer_free, nothing is deleted here: the implementation's
// free slot has to release the backend object as well as its context.
void zarn_backend_free(zarn_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    backend->iface.free(backend);
}

zarn_backend_dev_t zarn_backend_get_device(zarn_backend_t backend) {
    ZARN_ASSERT(backend);
    return backend->device;
}

// The type comes from the backend's device, so the backend must have one. Allocation, alignment
// and maximum size of a backend are all answered through this type.
zarn_backend_buffer_type_t zarn_backend_get_default_buffer_type(zarn_backend_t backend) {
    ZARN_ASSERT(backend);
    return zarn_backend_dev_buffer_type(backend->device);
}

zarn_backend_buffer_t zarn_backend_alloc_buffer(zarn_backend_t backend, size_t size) {
    return zarn_backend_buft_alloc_buffer(zarn_backend_get_default_buffer_type(backend), size);
}

size_t zarn_backend_get_alignment(zarn_backend_t backend) {
    return zarn_backend_buft_get_alignment(zarn_backend_get_default_buffer_type(backend));
}

size_t zarn_backend_get_max_size(zarn_backend_t backend) {
    return zarn_backend_buft_get_max_size(zarn_backend_get_default_buffer_type(backend));
}

// Queues a write if the backend can, and otherwise performs it at once. Unlike the blocking
// version, data and bounds are checked even for zero bytes, so the tensor must already be
// allocated. With a real async slot, keep data valid and unchanged until the backend is
// synchronized.
void zarn_backend_tensor_set_async(zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    ZARN_ASSERT(offset + size <= zarn_nbytes(tensor) && "tensor write out of bounds");
    if (backend->iface.set_tensor_async == NULL) {
        // Work queued earlier may still use this tensor. Waiting for it keeps the order of
        // operations the caller asked for, since the write below happens immediately.
        zarn_backend_synchronize(backend);
        zarn_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void zarn_backend_tensor_get_async(zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    ZARN_ASSERT(offset + size <= zarn_nbytes(tensor) && "tensor read out of bounds");
    if (backend->iface.get_tensor_async == NULL) {
        // Earlier queued work may be what produces this tensor, so it has to finish before the
        // blocking read, or the caller could get old contents.
        zarn_backend_synchronize(backend);
        zarn_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

void zarn_backend_tensor_set_2d_async(zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    // As in the blocking version, the test for more than one copy also protects the subtraction in
    // the bounds check. Zero copies fall through to the loop, which then does nothing.
    if (n_copies > 1 && backend->iface.set_tensor_2d_async) {
        if (size == 0) {
            return;
        }
        ZARN_ASSERT(offset + (n_copies-1)*stride_tensor + size <= zarn_nbytes(tensor) && "tensor write out of bounds");
        backend->iface.set_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // Every piece goes through the single async write. On a backend without that slot, each one
    // synchronizes and copies immediately, so the whole call turns into a blocking one.
    for (size_t i = 0; i < n_copies; i++) {
        zarn_backend_tensor_set_async(backend, tensor, (const char *) data + i*stride_data, offset + i*stride_tensor, size);
    }
}

void zarn_backend_tensor_get_2d_async(zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(tensor);
    ZARN_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies > 1 && backend->iface.get_tensor_2d_async) {
        if (size == 0) {
            return;
        }
        ZARN_ASSERT(offset + (n_copies-1)*stride_tensor + size <= zarn_nbytes(tensor) && "tensor read out of bounds");
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // Pieces are requested separately and may still be pending when the loop ends. Unless the
    // backend fell back to blocking reads, data is complete only after zarn_backend_synchronize.
    for (size_t i = 0; i < n_copies; i++) {
        zarn_backend_tensor_get_async(backend, tensor, (char *) data + i*stride_data, offset + i*stride_tensor, size);
    }
}

// Copies between two backends, leaving the work to the destination backend when it can do it. The
// source backend is handed to the hook unchecked, but it must be non-NULL for the fallback, where
// it is synchronized.
void zarn_backend_tensor_copy_async(zarn_backend_t backend_src, zarn_backend_t backend_dst,
                                    struct zarn_tensor * src, struct zarn_tensor * dst) {
    ZARN_ASSERT(zarn_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    ZARN_ASSERT(backend_dst);
    if (backend_dst->iface.cpy_tensor_async != NULL) {
        // The hook's return value matters: false means it did not take on the copy, and the
        // blocking path below has to do it.
        if (backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
            return;
        }
    }
    // an async copy is not possible: finish both queues, then copy at once
    zarn_backend_synchronize(backend_src);
    zarn_backend_synchronize(backend_dst);
    zarn_backend_tensor_copy(src, dst);
}

// Waits for work queued on the backend. A backend without this slot is taken to have nothing
// pending, so the call returns at once; one that queues work therefore has to provide it.
void zarn_backend_synchronize(zarn_backend_t backend) {
    ZARN_ASSERT(backend);
    if (backend->iface.synchronize == NULL) {
        return;
    }
    backend->iface.synchronize(backend);
}

// Plans are optional for a backend, and calling any of the three plan functions without the
// matching slot trips an assertion. A plan has to go back to the same backend for computing and
// freeing, since the implementation alone knows what it contains.
zarn_backend_graph_plan_t zarn_backend_graph_plan_create(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void zarn_backend_graph_plan_free(zarn_backend_t backend, zarn_backend_graph_plan_t plan) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum zarn_status zarn_backend_graph_plan_compute(zarn_backend_t backend, zarn_backend_graph_plan_t plan) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

// Runs a graph and waits for it. The wait happens even if submission reported an error, so work
// that was already queued is not left running. The returned status is the one from submission;
// synchronizing yields none.
enum zarn_status zarn_backend_graph_compute(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    enum zarn_status err = zarn_backend_graph_compute_async(backend, cgraph);
    zarn_backend_synchronize(backend);
    return err;
}

// May return before the graph has finished. Results should be read only after
// zarn_backend_synchronize, or with the async getters, which keep their place behind queued work.
// The graph_compute slot is required.
enum zarn_status zarn_backend_graph_compute_async(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    ZARN_ASSERT(backend);
    return backend->iface.graph_compute(backend, cgraph);
}

// What a backend supports is decided by its device, so this and the next two queries need a
// backend whose device is set.
bool zarn_backend_supports_op(zarn_backend_t backend, const struct zarn_tensor * op) {
    ZARN_ASSERT(backend);
    zarn_backend_dev_t device = backend->device;
    ZARN_ASSERT(device);
    return zarn_backend_dev_supports_op(device, op);
}

bool zarn_backend_supports_buft(zarn_backend_t backend, zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(backend);
    zarn_backend_dev_t device = backend->device;
    ZARN_ASSERT(device);
    return zarn_backend_dev_supports_buft(device, buft);
}

bool zarn_backend_offload_op(zarn_backend_t backend, const struct zarn_tensor * op) {
    ZARN_ASSERT(backend);
    zarn_backend_dev_t device = backend->device;
    ZARN_ASSERT(device);
    return zarn_backend_dev_offload_op(device, op);
}

// ---------------------------------------------------------------------------------------------
// Events

zarn_backend_event_t zarn_backend_event_new(zarn_backend_dev_t device) {
    if (device == NULL || device->iface.event_new == NULL) {
        return NULL;
    }
    return device->iface.event_new(device);
}

void zarn_backend_event_free(zarn_backend_event_t event) {
    if (event == NULL) {
        return;
    }
    // The event remembers the device that made it, and that device releases it, so events have to
    // be freed before their device goes away.
    event->device->iface.event_free(event->device, event);
}

// Recording and waiting go through the backend's slots, whereas zarn_backend_event_synchronize
// goes through the event's device and needs no backend. None of the three has a fallback: a
// missing slot trips an assertion.
void zarn_backend_event_record(zarn_backend_event_t event, zarn_backend_t backend) {
    ZARN_ASSERT(event);
    ZARN_ASSERT(backend);
    ZARN_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void zarn_backend_event_synchronize(zarn_backend_event_t event) {
    ZARN_ASSERT(event);
    ZARN_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void zarn_backend_event_wait(zarn_backend_t backend, zarn_backend_event_t event) {
    ZARN_ASSERT(backend);
    ZARN_ASSERT(event);
    ZARN_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---------------------------------------------------------------------------------------------
// Devices

const char * zarn_backend_dev_name(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    return device->iface.get_name(device);
}

const char * zarn_backend_dev_description(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    return device->iface.get_description(device);
}

void zarn_backend_dev_memory(zarn_backend_dev_t device, size_t * free, size_t * total) {
    ZARN_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum zarn_backend_dev_type zarn_backend_dev_type(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    return device->iface.get_type(device);
}

void zarn_backend_dev_get_props(zarn_backend_dev_t device, struct zarn_backend_dev_props * props) {
    ZARN_ASSERT(device);
    // Zeroing first gives a defined value to each field an implementation does not fill in, so
    // adding a field to the struct leaves older implementations reporting zero for it. props must
    // not be NULL.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

zarn_backend_reg_t zarn_backend_dev_backend_reg(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    return device->reg;
}

// params is passed on as it is, and its meaning is up to the device. The backend returned is
// released with zarn_backend_free.
zarn_backend_t zarn_backend_dev_init(zarn_backend_dev_t device, const char * params) {
    ZARN_ASSERT(device);
    return device->iface.init_backend(device, params);
}

zarn_backend_buffer_type_t zarn_backend_dev_buffer_type(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

// NULL means the device offers no special host buffer type; the caller then has to choose another
// one, such as zarn_backend_cpu_buffer_type.
zarn_backend_buffer_type_t zarn_backend_dev_host_buffer_type(zarn_backend_dev_t device) {
    ZARN_ASSERT(device);
    if (device->iface.get_host_buffer_type == NULL) {
        return NULL;
    }
    return device->iface.get_host_buffer_type(device);
}

// Requires a device that fills this slot, as it is called without a test, unlike the optional ones
// around it.
zarn_backend_buffer_t zarn_backend_dev_buffer_from_host_ptr(zarn_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size) {
    ZARN_ASSERT(device);
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool zarn_backend_dev_supports_op(zarn_backend_dev_t device, const struct zarn_tensor * op) {
    ZARN_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool zarn_backend_dev_supports_buft(zarn_backend_dev_t device, zarn_backend_buffer_type_t buft) {
    ZARN_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

// The slot is optional, and a device without it never asks for an operation to be offloaded. This
// is separate from zarn_backend_dev_supports_op, whose slot is required.
bool zarn_backend_dev_offload_op(zarn_backend_dev_t device, const struct zarn_tensor * op) {
    ZARN_ASSERT(device);
    if (device->iface.offload_op != NULL) {
        return device->iface.offload_op(device, op);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Registries

const char * zarn_backend_reg_name(zarn_backend_reg_t reg) {
    ZARN_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t zarn_backend_reg_dev_count(zarn_backend_reg_t reg) {
    ZARN_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

// The index is handed on without a range check here, so callers should keep it below
// zarn_backend_reg_dev_count.
zarn_backend_dev_t zarn_backend_reg_dev_get(zarn_backend_reg_t reg, size_t index) {
    ZARN_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

// Looks up an extra function by name. The result is an untyped pointer that the caller must test
// for NULL and cast to the right signature, since nothing here can verify it.
void * zarn_backend_reg_get_proc_address(zarn_backend_reg_t reg, const char * name) {
    ZARN_ASSERT(reg);
    if (!reg->iface.get_proc_address) {
        return NULL;
    }
    return reg->iface.get_proc_address(reg, name);
}

// ---------------------------------------------------------------------------------------------
// Host-memory buffer types

#define TENSOR_ALIGNMENT 32

static void * zarn_backend_cpu_buffer_get_base(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    uintptr_t data = (uintptr_t) buffer->context;
    // An address already on a 32-byte boundary is returned as it is, for example 4128, where 4128
    // % 32 is 0. For 4112 the remainder is 16, so it goes through ZARN_PAD. The context keeps the
    // original pointer, which the free hook needs.
    if (data % TENSOR_ALIGNMENT != 0) {
        data = ZARN_PAD(data, TENSOR_ALIGNMENT);
    }
    return (void *) data;
}

static void zarn_backend_cpu_buffer_free_buffer(zarn_backend_buffer_t buffer) {
    ZARN_ASSERT(buffer);
    // Takes the raw context, not the padded base, together with the size given at allocation. Both
    // must still match what zarn_aligned_malloc was called with and returned, so neither field may
    // be changed during the buffer's life.
    zarn_aligned_free(buffer->context, buffer->size);
}

static void zarn_backend_cpu_buffer_memset_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, uint8_t value,
                                                  size_t offset, size_t size) {
    ZARN_ASSERT(buffer);
    ZARN_ASSERT(tensor);
    // The address comes from tensor->data alone, and the buffer is not consulted. This makes views
    // work without extra arithmetic, and leaves the bounds to the check in
    // zarn_backend_tensor_memset.
    memset((char *) tensor->data + offset, value, size);
}

static void zarn_backend_cpu_buffer_set_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, const void * data,
                                               size_t offset, size_t size) {
    ZARN_ASSERT(buffer);
    ZARN_ASSERT(tensor);
    // memcpy requires that source and destination do not overlap, so data must not point into the
    // range being written.
    memcpy((char *) tensor->data + offset, data, size);
}

static void zarn_backend_cpu_buffer_get_tensor(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor, void * data,
                                               size_t offset, size_t size) {
    ZARN_ASSERT(buffer);
    ZARN_ASSERT(tensor);
    memcpy(data, (const char *) tensor->data + offset, size);
}

// Copies only when the source is host memory too; otherwise it returns false and leaves dst
// untouched. The length is taken from src alone, which is why zarn_backend_buffer_copy_tensor
// compares the layouts before coming here.
static bool zarn_backend_cpu_buffer_cpy_tensor(zarn_backend_buffer_t buffer, const struct zarn_tensor * src, struct zarn_tensor * dst) {
    ZARN_ASSERT(buffer);
    ZARN_ASSERT(src);
    ZARN_ASSERT(src->buffer && "buffer");
    if (zarn_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, zarn_nbytes(src));
        return true;
    }
    return false;
}

// Overwrites all size bytes of the block, including any gaps between tensors. For a buffer made
// from a caller's pointer, this writes into the caller's memory.
static void zarn_backend_cpu_buffer_clear(zarn_backend_buffer_t buffer, uint8_t value) {
    ZARN_ASSERT(buffer);
    memset(buffer->context, value, buffer->size);
}

// Table for memory that the buffer owns. Leaving both 2d slots NULL makes the 2d entry points copy
// piece by piece, and a NULL init_tensor makes tensor initialization succeed with no work.
static const struct zarn_backend_buffer_i zarn_backend_cpu_buffer_i = {
    /* .free_buffer   = */ zarn_backend_cpu_buffer_free_buffer,
    /* .get_base      = */ zarn_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ zarn_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ zarn_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ zarn_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ zarn_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ zarn_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
};

// Matches the owning table except for the free hook, so zarn_backend_buffer_free deletes only the
// handle. The caller must keep the memory alive as long as the buffer or any tensor in it is used.
static const struct zarn_backend_buffer_i zarn_backend_cpu_buffer_from_ptr_i = {
    /* .free_buffer   = */ NULL, // the memory belongs to the caller
    /* .get_base      = */ zarn_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ zarn_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ zarn_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ zarn_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ zarn_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ zarn_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
};

static const char * zarn_backend_cpu_buffer_type_get_name(zarn_backend_buffer_type_t buft) {
    ZARN_UNUSED(buft);
    return "CPU";
}

// Size 0 does not arrive here through zarn_backend_buft_alloc_buffer, which answers it by itself.
// A failed allocation is logged and reported as NULL instead of ending the program.
static zarn_backend_buffer_t zarn_backend_cpu_buffer_type_alloc_buffer(zarn_backend_buffer_type_t buft, size_t size) {
    void * data = zarn_aligned_malloc(size);
    if (data == NULL) {
        ZARN_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", __func__, size);
        return NULL;
    }
    return zarn_backend_buffer_init(buft, zarn_backend_cpu_buffer_i, data, size);
}

// The same constant is used by zarn_backend_cpu_buffer_get_base and by the pointer check in
// zarn_backend_cpu_buffer_from_ptr, so the promised alignment and the actual base stay in step.
static size_t zarn_backend_cpu_buffer_type_get_alignment(zarn_backend_buffer_type_t buft) {
    ZARN_UNUSED(buft);
    return TENSOR_ALIGNMENT;
}

static bool zarn_backend_cpu_buffer_type_is_host(zarn_backend_buffer_type_t buft) {
    ZARN_UNUSED(buft);
    return true;
}

zarn_backend_buffer_type_t zarn_backend_cpu_buffer_type(void) {
    // A function-local static, so every call returns the same address and types can be compared by
    // pointer. It lives until the program ends and must not be freed.
    static struct zarn_backend_buffer_type zarn_backend_cpu_buffer_type = {
        /* .iface   = */ {
            /* .get_name       = */ zarn_backend_cpu_buffer_type_get_name,
            /* .alloc_buffer   = */ zarn_backend_cpu_buffer_type_alloc_buffer,
            /* .get_alignment  = */ zarn_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size   = */ NULL,
            /* .get_alloc_size = */ NULL,
            /* .is_host        = */ zarn_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &zarn_backend_cpu_buffer_type;
}

static const char * zarn_backend_cpu_buffer_from_ptr_type_get_name(zarn_backend_buffer_type_t buft) {
    ZARN_UNUSED(buft);
    return "CPU_Mapped";
}

// A separate type object, so that wrapped memory can be told apart by name and by pointer. Its
// alloc_buffer slot is the ordinary host allocator: a new buffer requested from this type owns its
// memory and is freed normally, unlike one from zarn_backend_cpu_buffer_from_ptr.
static zarn_backend_buffer_type_t zarn_backend_cpu_buffer_from_ptr_type(void) {
    static struct zarn_backend_buffer_type zarn_backend_cpu_buffer_type = {
        /* .iface   = */ {
            /* .get_name       = */ zarn_backend_cpu_buffer_from_ptr_type_get_name,
            /* .alloc_buffer   = */ zarn_backend_cpu_buffer_type_alloc_buffer,
            /* .get_alignment  = */ zarn_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size   = */ NULL,
            /* .get_alloc_size = */ NULL,
            /* .is_host        = */ zarn_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &zarn_backend_cpu_buffer_type;
}

// Wraps memory the caller already has, without copying it. Since the pointer must be a multiple of
// 32, the base equals ptr and all size bytes are usable: 4096 is accepted, while 4100 leaves a
// remainder of 4 and trips the assertion.
zarn_backend_buffer_t zarn_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    ZARN_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return zarn_backend_buffer_init(zarn_backend_cpu_buffer_from_ptr_type(), zarn_backend_cpu_buffer_from_ptr_i, ptr, size);
}
