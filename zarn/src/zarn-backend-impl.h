#pragma once

// The tables of operations that a backend implementation fills. Slot order is fixed; optional slots
// may be left null and the public wrappers in zarn-backend.h then apply their defaults.

#include "zarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_BACKEND_API_VERSION 2

// ---------------------------------------------------------------------------------------------
// Buffer types

struct zarn_backend_buffer_type_i {
    const char *          (*get_name)      (zarn_backend_buffer_type_t buft);
    // null when the memory cannot be obtained
    zarn_backend_buffer_t (*alloc_buffer)  (zarn_backend_buffer_type_t buft, size_t size);
    size_t                (*get_alignment) (zarn_backend_buffer_type_t buft);
    // optional: SIZE_MAX when null
    size_t                (*get_max_size)  (zarn_backend_buffer_type_t buft);
    // optional: zarn_nbytes when null
    size_t                (*get_alloc_size)(zarn_backend_buffer_type_t buft, const struct zarn_tensor * tensor);
    // optional: false when null
    bool                  (*is_host)       (zarn_backend_buffer_type_t buft);
};

struct zarn_backend_buffer_type {
    struct zarn_backend_buffer_type_i iface;
    zarn_backend_dev_t                device; // null for the host types
    void *                            context;
};

// ---------------------------------------------------------------------------------------------
// Buffers

struct zarn_backend_buffer_i {
    // optional: releases the implementation's memory and context (the record is deleted by the caller)
    void             (*free_buffer)  (zarn_backend_buffer_t buffer);
    // optional: base address
    void *           (*get_base)     (zarn_backend_buffer_t buffer);
    // optional: prepares a tensor just given an address in this buffer
    enum zarn_status (*init_tensor)  (zarn_backend_buffer_t buffer, struct zarn_tensor * tensor);
    // optional
    void             (*memset_tensor)(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, uint8_t value, size_t offset, size_t size);
    void             (*set_tensor)   (zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size);
    void             (*get_tensor)   (zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size);
    // optional: n_copies pieces, piece i from data + i*stride_data to offset + i*stride_tensor
    void             (*set_tensor_2d)(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
    void             (*get_tensor_2d)(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
    // optional: copies src into dst (which lies in this buffer); false when it cannot
    bool             (*cpy_tensor)   (zarn_backend_buffer_t buffer, const struct zarn_tensor * src, struct zarn_tensor * dst);
    void             (*clear)        (zarn_backend_buffer_t buffer, uint8_t value);
    // optional: drops per-tensor state before the memory is reused
    void             (*reset)        (zarn_backend_buffer_t buffer);
};

struct zarn_backend_buffer {
    struct zarn_backend_buffer_i   iface;
    zarn_backend_buffer_type_t     buft;
    void *                         context;
    size_t                         size;
    enum zarn_backend_buffer_usage usage;
};

// Creates the record with a copy of iface and usage any; called from alloc_buffer implementations.
zarn_backend_buffer_t zarn_backend_buffer_init(zarn_backend_buffer_type_t buft, struct zarn_backend_buffer_i iface,
                                               void * context, size_t size);

struct zarn_backend_multi_buffer_context {
    zarn_backend_buffer_t * buffers;
    size_t                  n_buffers;
};

// ---------------------------------------------------------------------------------------------
// Backends

struct zarn_backend_i {
    const char * (*get_name)(zarn_backend_t backend);
    // destroys the backend, record included
    void         (*free)    (zarn_backend_t backend);

    // optional: queued transfers
    void (*set_tensor_async)   (zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size);
    void (*get_tensor_async)   (zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size);
    void (*set_tensor_2d_async)(zarn_backend_t backend, struct zarn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d_async)(zarn_backend_t backend, const struct zarn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    // optional, in the destination backend's table: true when it took the copy
    bool (*cpy_tensor_async)   (zarn_backend_t backend_src, zarn_backend_t backend_dst, const struct zarn_tensor * src, struct zarn_tensor * dst);

    // optional: a backend without it is synchronous
    void (*synchronize)(zarn_backend_t backend);

    // optional: graph plans
    zarn_backend_graph_plan_t (*graph_plan_create)(zarn_backend_t backend, const struct zarn_cgraph * cgraph);
    void                      (*graph_plan_free)  (zarn_backend_t backend, zarn_backend_graph_plan_t plan);
    // kept empty so that the slots after it keep their places
    void                      (*reserved)         (zarn_backend_t backend);
    enum zarn_status          (*graph_plan_compute)(zarn_backend_t backend, zarn_backend_graph_plan_t plan);

    // computes the graph, possibly only enqueueing the work
    enum zarn_status (*graph_compute)(zarn_backend_t backend, struct zarn_cgraph * cgraph);

    // optional: events
    void (*event_record)(zarn_backend_t backend, zarn_backend_event_t event);
    void (*event_wait)  (zarn_backend_t backend, zarn_backend_event_t event);

    // optional: may reorder the nodes of a graph about to run on this backend
    void (*graph_optimize)(zarn_backend_t backend, struct zarn_cgraph * cgraph);
};

struct zarn_backend {
    zarn_guid_t           guid;
    struct zarn_backend_i iface;
    zarn_backend_dev_t    device;
    void *                context;
};

struct zarn_backend_event {
    struct zarn_backend_device * device;
    void *                       context;
};

// ---------------------------------------------------------------------------------------------
// Devices

struct zarn_backend_device_i {
    const char *               (*get_name)       (zarn_backend_dev_t dev); // unique among devices
    const char *               (*get_description)(zarn_backend_dev_t dev);
    void                       (*get_memory)     (zarn_backend_dev_t dev, size_t * free, size_t * total);
    enum zarn_backend_dev_type (*get_type)       (zarn_backend_dev_t dev);
    void                       (*get_props)      (zarn_backend_dev_t dev, struct zarn_backend_dev_props * props);

    // null when the backend cannot be created; params may be null
    zarn_backend_t             (*init_backend)   (zarn_backend_dev_t dev, const char * params);

    zarn_backend_buffer_type_t (*get_buffer_type)     (zarn_backend_dev_t dev);
    // optional: pinned host memory this device reads fast
    zarn_backend_buffer_type_t (*get_host_buffer_type)(zarn_backend_dev_t dev);
    // only asked of devices whose caps announce it
    zarn_backend_buffer_t      (*buffer_from_host_ptr)(zarn_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);

    bool (*supports_op)  (zarn_backend_dev_t dev, const struct zarn_tensor * op);
    bool (*supports_buft)(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft);
    // optional: worth copying host weights to run this node here
    bool (*offload_op)   (zarn_backend_dev_t dev, const struct zarn_tensor * op);

    // optional: events (event_free is required with event_new)
    zarn_backend_event_t (*event_new)        (zarn_backend_dev_t dev);
    void                 (*event_free)       (zarn_backend_dev_t dev, zarn_backend_event_t event);
    void                 (*event_synchronize)(zarn_backend_dev_t dev, zarn_backend_event_t event);
};

struct zarn_backend_device {
    struct zarn_backend_device_i iface;
    zarn_backend_reg_t           reg;
    void *                       context;
};

// ---------------------------------------------------------------------------------------------
// Registries (backend kinds)

struct zarn_backend_reg_i {
    const char *       (*get_name)        (zarn_backend_reg_t reg);
    size_t             (*get_device_count)(zarn_backend_reg_t reg);
    zarn_backend_dev_t (*get_device)      (zarn_backend_reg_t reg, size_t index);
    // optional: an extra entry point by name, or null
    void *             (*get_proc_address)(zarn_backend_reg_t reg, const char * name);
};

struct zarn_backend_reg {
    int                       api_version; // ZARN_BACKEND_API_VERSION
    struct zarn_backend_reg_i iface;
    void *                    context;
};

// Registries of the built-in backends (defined by their own folders when they are built).
zarn_backend_reg_t zarn_backend_cpu_reg(void);
zarn_backend_reg_t zarn_backend_blas_reg(void);

// Same type, sizes and strides.
static inline bool zarn_are_same_layout(const struct zarn_tensor * a, const struct zarn_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Scheduler

// The evaluation callback installed with zarn_backend_sched_set_eval_callback (null when none).
zarn_backend_sched_eval_callback zarn_backend_sched_get_eval_callback(zarn_backend_sched_t sched, void ** user_data);

#ifdef __cplusplus
}
#endif

// A loadable backend library exports its registry and, optionally, a score (0: cannot run here).
#ifdef __cplusplus
#define ZARN_BACKEND_DL_EXTERN extern "C"
#else
#define ZARN_BACKEND_DL_EXTERN
#endif
#define ZARN_BACKEND_DL_IMPL(reg_fn) \
    ZARN_BACKEND_DL_EXTERN __attribute__((visibility("default"))) zarn_backend_reg_t zarn_backend_init(void) { return reg_fn(); }
#define ZARN_BACKEND_DL_SCORE_IMPL(score_fn) \
    ZARN_BACKEND_DL_EXTERN __attribute__((visibility("default"))) int zarn_backend_score(void) { return score_fn(); }
