// The CPU backend, its single device and its registry.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"
#include "zarn-quants.h"

#include "cpu-features.h"
#include "ops.h"
#include "repack.h"
#include "threadpool.h"
#include "traits.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Extra buffer types

zarn::cpu::tensor_traits::~tensor_traits() = default;
zarn::cpu::extra_buffer_type::~extra_buffer_type() = default;

// The list is a function-local static, so it is built on the first call and does not depend on the
// initialisation order of other globals. Callers get a reference to the one shared vector: a
// change made through it is seen by each later walk over the list.
std::vector<struct zarn_backend_buffer_type *> & zarn_backend_cpu_get_extra_buffer_types(void) {
    static std::vector<struct zarn_backend_buffer_type *> bufts = { zarn_backend_cpu_repack_buffer_type() };
    return bufts;
}

// Offers op to the extra buffer types in list order and stops at the first whose traits both exist
// and accept it. A compute_forward that returns false is a refusal, not an error, so the walk goes
// on. False from here means no extra type ran the op.
bool zarn_cpu_extra_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * op) {
    for (struct zarn_backend_buffer_type * buft : zarn_backend_cpu_get_extra_buffer_types()) {
        // An entry without a context has no extra_buffer_type object behind it, and the cast below
        // would give a null pointer to call through.
        if (buft == nullptr || buft->context == nullptr) {
            continue;
        }
        auto * extra = (zarn::cpu::extra_buffer_type *) buft->context;
        zarn::cpu::tensor_traits * traits = extra->get_tensor_traits(op);
        if (traits != nullptr && traits->compute_forward(params, op)) {
            return true;
        }
    }
    return false;
}

// The planning side of zarn_cpu_extra_compute_forward, with the same list order and the same
// skips. The traits write through size, so it must point to a valid value; true tells the caller
// that one of them answered for this op.
bool zarn_cpu_extra_work_size(int n_threads, const struct zarn_tensor * op, size_t * size) {
    for (struct zarn_backend_buffer_type * buft : zarn_backend_cpu_get_extra_buffer_types()) {
        if (buft == nullptr || buft->context == nullptr) {
            continue;
        }
        auto * extra = (zarn::cpu::extra_buffer_type *) buft->context;
        zarn::cpu::tensor_traits * traits = extra->get_tensor_traits(op);
        if (traits != nullptr && traits->work_size(n_threads, op, *size)) {
            return true;
        }
    }
    return false;
}

// Membership is by pointer identity. The null test on the list entry keeps a null buft from
// matching a null entry, so a null argument gives false.
static bool is_extra_buffer_type(zarn_backend_buffer_type_t buft) {
    for (struct zarn_backend_buffer_type * extra : zarn_backend_cpu_get_extra_buffer_types()) {
        if (extra != nullptr && extra == buft) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Backend object

static zarn_guid k_cpu_guid = { 0xAA, 0x67, 0xC7, 0x43, 0x96, 0xE6, 0xA3, 0x8A,
                                0xE3, 0xAF, 0xEA, 0x92, 0x36, 0xBC, 0xFC, 0x89 };

// The address returned is that of one static array, so it stays valid for the whole life of the
// process and can be stored in each backend.
static zarn_guid_t zarn_backend_cpu_guid(void) {
    return &k_cpu_guid;
}

// The settings here take effect only when a plan is made: graph_compute reads them on each call,
// while graph_plan_create copies them into the plan, which then keeps its own values.
struct zarn_backend_cpu_state {
    int                      n_threads;
    struct zarn_threadpool * threadpool; // the caller's; not owned

    uint8_t * work_data; // owned; grown, never shrunk
    size_t    work_size;

    // The callback and its data are a pair; they are set together and copied together into each
    // plan.
    zarn_abort_callback abort_callback;
    void *              abort_callback_data;

    bool use_ref;
};

// Owns cplan.work_data, which zarn_backend_cpu_graph_plan_free releases. The buffer belongs to
// this plan alone and is separate from the backend's own work_data.
struct zarn_backend_cpu_plan {
    struct zarn_compute_plan cplan;
    struct zarn_cgraph       cgraph; // shallow copy: shares the caller's arrays
};

static const char * zarn_backend_cpu_get_name(zarn_backend_t backend) {
    ZARN_UNUSED(backend);
    return "CPU";
}

// Releases the work buffer before the state that points to it, and the state before the backend.
// The threadpool is left alone because it belongs to the caller. A backend that never needed a
// work buffer has a null work_data, which delete[] accepts.
static void zarn_backend_cpu_free(zarn_backend_t backend) {
    auto * state = (zarn_backend_cpu_state *) backend->context;
    delete[] state->work_data;
    delete state;
    delete backend;
}

// Sizes the work for the thread count and pool set at this moment and takes a snapshot of the
// abort callback and use_ref. Later calls to the setters do not reach an existing plan; it has to
// be created again to pick them up. Returns null when either allocation fails, with nothing left
// allocated.
static zarn_backend_graph_plan_t zarn_backend_cpu_graph_plan_create(zarn_backend_t backend, const struct zarn_cgraph * cgraph) {
    auto * state = (zarn_backend_cpu_state *) backend->context;
    auto * plan  = new (std::nothrow) zarn_backend_cpu_plan();
    if (plan == nullptr) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_cpu_graph_plan_create: cannot allocate the plan\n");
        return nullptr;
    }
    plan->cplan  = zarn_graph_plan(cgraph, state->n_threads, state->threadpool);
    // Only the struct is copied. The arrays it points to remain the caller's, so they must outlive
    // the plan.
    plan->cgraph = *cgraph;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = new (std::nothrow) uint8_t[plan->cplan.work_size];
        if (plan->cplan.work_data == nullptr) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_cpu_graph_plan_create: cannot allocate %zu bytes of work buffer\n",
                              plan->cplan.work_size);
            delete plan;
            return nullptr;
        }
    }
    plan->cplan.abort_callback      = state->abort_callback;
    plan->cplan.abort_callback_data = state->abort_callback_data;
    plan->cplan.use_ref             = state->use_ref;
    return plan;
}

static void zarn_backend_cpu_graph_plan_free(zarn_backend_t backend, zarn_backend_graph_plan_t plan) {
    ZARN_UNUSED(backend);
    auto * p = (zarn_backend_cpu_plan *) plan;
    delete[] p->cplan.work_data;
    delete p;
}

// Runs the stored graph with the stored plan, so nothing is planned or allocated here and the
// backend argument is not needed.
static enum zarn_status zarn_backend_cpu_graph_plan_compute(zarn_backend_t backend, zarn_backend_graph_plan_t plan) {
    ZARN_UNUSED(backend);
    auto * p = (zarn_backend_cpu_plan *) plan;
    return zarn_graph_compute(&p->cgraph, &p->cplan);
}

// One-shot form: plans anew on each call but keeps the work buffer in the backend between calls.
// Because that buffer is shared by all graphs run this way, two calls on one backend must not
// overlap.
static enum zarn_status zarn_backend_cpu_graph_compute(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    auto * state = (zarn_backend_cpu_state *) backend->context;

    struct zarn_compute_plan cplan = zarn_graph_plan(cgraph, state->n_threads, state->threadpool);

    // The buffer grows only when the plan needs more. With needs of 100, 300 and then 200 bytes,
    // the first two calls allocate and the third runs in the 300-byte buffer.
    if (state->work_size < cplan.work_size) {
        // The old buffer goes first, so both are never held at once; its contents are scratch and
        // need no copying.
        delete[] state->work_data;
        // The size is cleared before the attempt so that a failed allocation leaves a null buffer
        // with size 0. The next call that needs work bytes then tries again instead of using a
        // null pointer with the old size.
        state->work_size = 0;
        state->work_data = new (std::nothrow) uint8_t[cplan.work_size];
        if (state->work_data == nullptr) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_cpu_graph_compute: cannot allocate %zu bytes of work buffer\n",
                              cplan.work_size);
            return ZARN_STATUS_ALLOC_FAILED;
        }
        state->work_size = cplan.work_size;
    }
    cplan.work_data           = state->work_data;
    cplan.abort_callback      = state->abort_callback;
    cplan.abort_callback_data = state->abort_callback_data;
    cplan.use_ref             = state->use_ref;

    return zarn_graph_compute(cgraph, &cplan);
}

// The entries are positional, so their order must follow the struct's declaration. The null
// asynchronous and event entries agree with the caps reported by
// zarn_backend_cpu_device_get_props, where async and events are false.
static const struct zarn_backend_i zarn_backend_cpu_i = {
    /* .get_name            = */ zarn_backend_cpu_get_name,
    /* .free                = */ zarn_backend_cpu_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ zarn_backend_cpu_graph_plan_create,
    /* .graph_plan_free     = */ zarn_backend_cpu_graph_plan_free,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ zarn_backend_cpu_graph_plan_compute,
    /* .graph_compute       = */ zarn_backend_cpu_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// Returns a backend the caller owns and releases through its free entry, or null when memory runs
// out. It starts with 4 threads, no threadpool and no work buffer; the buffer is first allocated
// by a graph_compute that needs one.
zarn_backend_t zarn_backend_cpu_init(void) {
    zarn_cpu_init();

    auto * state = new (std::nothrow) zarn_backend_cpu_state();
    if (state == nullptr) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_cpu_init: cannot allocate the backend state\n");
        return nullptr;
    }
    state->n_threads           = 4;
    state->threadpool          = nullptr;
    state->work_data           = nullptr;
    state->work_size           = 0;
    state->abort_callback      = nullptr;
    state->abort_callback_data = nullptr;
    state->use_ref             = false;

    auto * backend = new (std::nothrow) zarn_backend();
    if (backend == nullptr) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_cpu_init: cannot allocate the backend\n");
        // The state has no other owner yet, so it must be released here or it would leak.
        delete state;
        return nullptr;
    }
    backend->guid    = zarn_backend_cpu_guid();
    backend->iface   = zarn_backend_cpu_i;
    // Goes through the registry, so each CPU backend points to the same single static device.
    backend->device  = zarn_backend_reg_dev_get(zarn_backend_cpu_reg(), 0);
    backend->context = state;
    return backend;
}

// Accepts null and answers false for it. The setters below rely on this test before they cast
// context to zarn_backend_cpu_state, since another backend's context would have a different
// layout.
bool zarn_backend_is_cpu(zarn_backend_t backend) {
    return backend != nullptr && zarn_guid_matches(backend->guid, zarn_backend_cpu_guid());
}

void zarn_backend_cpu_set_n_threads(zarn_backend_t backend_cpu, int n_threads) {
    ZARN_ASSERT(zarn_backend_is_cpu(backend_cpu));
    ((zarn_backend_cpu_state *) backend_cpu->context)->n_threads = n_threads;
}

// Stores the caller's pool without taking ownership, so the pool must stay alive while this
// backend may compute with it. Null is allowed and detaches the current pool.
void zarn_backend_cpu_set_threadpool(zarn_backend_t backend_cpu, struct zarn_threadpool * threadpool) {
    ZARN_ASSERT(zarn_backend_is_cpu(backend_cpu));
    auto * state = (zarn_backend_cpu_state *) backend_cpu->context;
    // Setting the same pool again must not pause it, hence the second test.
    if (state->threadpool != nullptr && state->threadpool != threadpool) {
        // the old pool's workers go to sleep instead of spinning for graphs that will not come
        zarn_threadpool_pause(state->threadpool);
    }
    state->threadpool = threadpool;
}

// Replaces both values at once; a null callback clears it. Plans created earlier keep the pair
// they were made with.
void zarn_backend_cpu_set_abort_callback(zarn_backend_t backend_cpu, zarn_abort_callback abort_callback,
                                         void * abort_callback_data) {
    ZARN_ASSERT(zarn_backend_is_cpu(backend_cpu));
    auto * state = (zarn_backend_cpu_state *) backend_cpu->context;
    state->abort_callback      = abort_callback;
    state->abort_callback_data = abort_callback_data;
}

void zarn_backend_cpu_set_use_ref(zarn_backend_t backend_cpu, bool use_ref) {
    ZARN_ASSERT(zarn_backend_is_cpu(backend_cpu));
    ((zarn_backend_cpu_state *) backend_cpu->context)->use_ref = use_ref;
}

// ---------------------------------------------------------------------------------------------
// Device

struct zarn_backend_cpu_device_context {
    std::string description = "CPU";

    // Picks the description once, when the single static context is built. The processor's brand
    // string comes first, then the first "model name" line of /proc/cpuinfo; if neither is found,
    // the default "CPU" stays.
    zarn_backend_cpu_device_context() {
        const char * brand = zarn_cpu_brand();
        if (brand != nullptr && brand[0] != '\0') {
            description = brand;
            return;
        }
        // no brand from the processor itself: take the kernel's name for it
        FILE * f = fopen("/proc/cpuinfo", "r");
        if (f == nullptr) {
            return;
        }
        char line[512];
        while (fgets(line, sizeof(line), f) != nullptr) {
            // Compares the 10 characters of the key only, because the kernel puts a tab between
            // the key and the colon.
            if (strncmp(line, "model name", 10) == 0) {
                const char * colon = strchr(line, ':');
                if (colon != nullptr) {
                    // The text after the colon still has its leading space and the newline kept by
                    // fgets. For " Foo 9\n", first is 1 and last is 5, so substr(1, 5) gives "Foo
                    // 9".
                    std::string v = colon + 1;
                    const size_t first = v.find_first_not_of(" \t");
                    const size_t last  = v.find_last_not_of(" \t\r\n");
                    if (first != std::string::npos) {
                        description = v.substr(first, last - first + 1);
                    }
                }
                // The file repeats this line for each logical processor; the first one is enough.
                break;
            }
        }
        fclose(f);
    }
};

static const char * zarn_backend_cpu_device_get_name(zarn_backend_dev_t dev) {
    ZARN_UNUSED(dev);
    return "CPU";
}

// The pointer refers to the string inside the static device context, so the caller must not free
// it.
static const char * zarn_backend_cpu_device_get_description(zarn_backend_dev_t dev) {
    return ((zarn_backend_cpu_device_context *) dev->context)->description.c_str();
}

// MemAvailable of /proc/meminfo in bytes, or 0 when it cannot be read.
static size_t available_memory_bytes(void) {
    FILE * f = fopen("/proc/meminfo", "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        // The blank in the format matches any run of spaces, so the kernel's column padding does
        // not matter. A result of 1 means the number was read: "MemAvailable:   16384 kB" sets kib
        // to 16384, returned as 16777216 bytes.
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            found = true;
            break;
        }
    }
    fclose(f);
    return found ? (size_t) kib * 1024 : 0;
}

static void zarn_backend_cpu_device_get_memory(zarn_backend_dev_t dev, size_t * free, size_t * total) {
    ZARN_UNUSED(dev);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page  = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, so both values are checked before the casts, which would turn
    // -1 into a huge size. 4194304 pages of 4096 bytes give 17179869184 bytes.
    const size_t total_bytes = (pages > 0 && page > 0) ? (size_t) pages * (size_t) page : 0;
    size_t free_bytes = available_memory_bytes();
    // An unreadable available figure (0) is replaced by the total, and a figure above the total is
    // cut down to it, so free never exceeds total. If the total itself is unknown, both results
    // are 0.
    if (free_bytes == 0 || free_bytes > total_bytes) {
        free_bytes = total_bytes;
    }
    *free  = free_bytes;
    *total = total_bytes;
}

static enum zarn_backend_dev_type zarn_backend_cpu_device_get_type(zarn_backend_dev_t dev) {
    ZARN_UNUSED(dev);
    return ZARN_BACKEND_DEVICE_TYPE_CPU;
}

// The name and description are pointers to static storage, while the memory figures are read
// afresh on each call.
static void zarn_backend_cpu_device_get_props(zarn_backend_dev_t dev, struct zarn_backend_dev_props * props) {
    props->name        = zarn_backend_cpu_device_get_name(dev);
    props->description = zarn_backend_cpu_device_get_description(dev);
    zarn_backend_cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = zarn_backend_cpu_device_get_type(dev);
    // These flags have to agree with the interface tables: async, host_buffer and events are false
    // where the matching entries are null, and buffer_from_host_ptr is true because the device
    // table supplies that function.
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
}

// The parameter string is ignored; thread count, pool and callbacks are set afterwards through the
// setters.
static zarn_backend_t zarn_backend_cpu_device_init_backend(zarn_backend_dev_t dev, const char * params) {
    ZARN_UNUSED(dev);
    ZARN_UNUSED(params);
    return zarn_backend_cpu_init();
}

static zarn_backend_buffer_type_t zarn_backend_cpu_device_get_buffer_type(zarn_backend_dev_t dev) {
    ZARN_UNUSED(dev);
    return zarn_backend_cpu_buffer_type();
}

// Wraps the caller's memory by pointer and size; the largest tensor size plays no part here.
static zarn_backend_buffer_t zarn_backend_cpu_device_buffer_from_host_ptr(zarn_backend_dev_t dev, void * ptr, size_t size,
                                                                          size_t max_tensor_size) {
    ZARN_UNUSED(dev);
    ZARN_UNUSED(max_tensor_size);
    return zarn_backend_cpu_buffer_from_ptr(ptr, size);
}


// Weights of this type can meet activations of type act_type in the matrix driver.
static bool mul_mat_types_supported(enum zarn_type weight_type, enum zarn_type act_type) {
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(weight_type);
    // a type without a dot-product kernel would end the process in the driver
    if (traits->vec_dot == nullptr) {
        return false;
    }
    // Activations already in the type the kernel reads need no conversion.
    if (act_type == traits->vec_dot_type) {
        return true;
    }
    // Otherwise only F32 activations will do, and only if the kernel's type has a from_float
    // routine to convert them with.
    return act_type == ZARN_TYPE_F32 && zarn_get_type_traits_cpu(traits->vec_dot_type)->from_float != nullptr;
}

// Decides in three steps: shape and view operations are accepted at once, then a source in an
// extra buffer type hands the whole decision to that type, and what remains must pass both the
// type rules in the switch and the kernel test at the end.
static bool zarn_backend_cpu_device_supports_op(zarn_backend_dev_t dev, const struct zarn_tensor * op) {
    const struct zarn_tensor * src0 = op->src[0];
    const struct zarn_tensor * src1 = op->src[1];

    // These return before the buffer check, so a view of a tensor in an extra buffer type is
    // accepted too.
    if (op->op == ZARN_OP_NONE || op->op == ZARN_OP_RESHAPE || op->op == ZARN_OP_VIEW ||
        op->op == ZARN_OP_PERMUTE || op->op == ZARN_OP_TRANSPOSE) {
        return true;
    }

    // weights in an extra buffer type: that type alone decides
    for (int i = 0; i < 4; i++) {
        const struct zarn_tensor * src = op->src[i];
        // The first such source among the first four decides, and the return skips the type rules
        // below as well as zarn_cpu_op_has_kernel. Tensors without a buffer yet are passed over.
        if (src != nullptr && src->buffer != nullptr && is_extra_buffer_type(src->buffer->buft)) {
            auto * extra = (zarn::cpu::extra_buffer_type *) src->buffer->buft->context;
            return extra->supports_op(dev, op);
        }
    }

    bool ok = true;
    switch (op->op) {
        case ZARN_OP_MUL_MAT:
        case ZARN_OP_MUL_MAT_ID:
            ok = mul_mat_types_supported(src0->type, src1->type);
            break;
        case ZARN_OP_OUT_PROD:
            // An F32 src0 has no shape condition here. An F16 or quantized src0 is taken only when
            // its two outer dimensions equal those of src1, so for those types ne[2] of 1 against
            // 4 is refused.
            ok = src1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 &&
                 (src0->type == ZARN_TYPE_F32 ||
                  ((src0->type == ZARN_TYPE_F16 || zarn_is_quantized(src0->type)) &&
                   src0->ne[2] == src1->ne[2] && src0->ne[3] == src1->ne[3]));
            break;
        case ZARN_OP_CPY:
        case ZARN_OP_SET_ROWS:
            // The test is on the destination type, since these operations have to write it;
            // reading from a grid type is not ruled out here.
            ok = !zarn_quant_is_grid_type(op->type);
            break;
        case ZARN_OP_SOFT_MAX_BACK: {
            float max_bias = 0.0f;
            // The parameter slot holds the bits of a float, so they are copied rather than
            // converted. Any bias other than zero is refused.
            memcpy(&max_bias, &op->op_params[1], sizeof(float));
            ok = src0->type == ZARN_TYPE_F32 && src1->type == ZARN_TYPE_F32 && max_bias == 0.0f;
            break;
        }
        case ZARN_OP_IM2COL_BACK:
            ok = src0->type == ZARN_TYPE_F32 && (src1->type == ZARN_TYPE_F32 || src1->type == ZARN_TYPE_F16);
            break;
        case ZARN_OP_GET_ROWS_BACK:
            ok = src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16;
            break;
        case ZARN_OP_CONV_2D:
            ok = zarn_is_contiguous(src0);
            break;
        default:
            break;
    }
    // an operation this build has no routine for is left to other devices
    return ok && zarn_cpu_op_has_kernel(op);
}

// Host buffers are accepted whatever their type, and the extra types are listed besides because
// they need not count as host memory.
static bool zarn_backend_cpu_device_supports_buft(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft) {
    ZARN_UNUSED(dev);
    return zarn_backend_buft_is_host(buft) || is_extra_buffer_type(buft);
}

// Positional like the backend table. The null host buffer and event entries match the false flags
// in the device properties.
static const struct zarn_backend_device_i zarn_backend_cpu_device_i = {
    /* .get_name             = */ zarn_backend_cpu_device_get_name,
    /* .get_description      = */ zarn_backend_cpu_device_get_description,
    /* .get_memory           = */ zarn_backend_cpu_device_get_memory,
    /* .get_type             = */ zarn_backend_cpu_device_get_type,
    /* .get_props            = */ zarn_backend_cpu_device_get_props,
    /* .init_backend         = */ zarn_backend_cpu_device_init_backend,
    /* .get_buffer_type      = */ zarn_backend_cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ zarn_backend_cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ zarn_backend_cpu_device_supports_op,
    /* .supports_buft        = */ zarn_backend_cpu_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---------------------------------------------------------------------------------------------
// Registry

static const char * zarn_backend_cpu_reg_get_name(zarn_backend_reg_t reg) {
    ZARN_UNUSED(reg);
    return "CPU";
}

// Must stay in step with zarn_backend_cpu_reg_get_device, which accepts index 0 only.
static size_t zarn_backend_cpu_reg_get_device_count(zarn_backend_reg_t reg) {
    ZARN_UNUSED(reg);
    return 1;
}

static zarn_backend_dev_t zarn_backend_cpu_reg_get_device(zarn_backend_reg_t reg, size_t index) {
    ZARN_ASSERT(index == 0);
    // Both statics are built on the first call, which is when the description is looked up. The
    // device keeps the reg of that first call; later calls return the same device whatever reg
    // they pass.
    static zarn_backend_cpu_device_context ctx;
    static struct zarn_backend_device device = {
        /* .iface   = */ zarn_backend_cpu_device_i,
        /* .reg     = */ reg,
        /* .context = */ &ctx,
    };
    return &device;
}

static zarn_backend_buffer_type_t * zarn_backend_cpu_device_get_extra_buffers_type(zarn_backend_dev_t device) {
    ZARN_UNUSED(device);
    static std::vector<zarn_backend_buffer_type_t> list = [] {
        // Copies the shared list before adding the end marker; pushing the null into the original
        // would put it into the list the operator walks use. The copy is made once, so later
        // changes to the original do not show up here.
        std::vector<zarn_backend_buffer_type_t> l = zarn_backend_cpu_get_extra_buffer_types();
        l.push_back(nullptr);
        return l;
    }();
    return list.data();
}

// Builds the feature list once and returns a pointer to its first element. The list ends with an
// entry whose name is null, which is how a caller finds the end without a count.
static struct zarn_backend_feature * zarn_backend_cpu_get_features(zarn_backend_reg_t reg) {
    ZARN_UNUSED(reg);
    static std::vector<struct zarn_backend_feature> features = [] {
        // Runs before the zarn_cpu_has_ queries below, so that CPU set-up has been done even if
        // this is the first call into the backend.
        zarn_cpu_init();
        std::vector<struct zarn_backend_feature> f;
        // The features hold bare char pointers, so these two strings must outlive the lambda. Each
        // is assigned before its c_str() is taken and not changed afterwards.
        static std::string sve_cnt;
        static std::string rvv_vlen;
        const struct { const char * name; int (*has)(void); } flags[] = {
            { "SSE3", zarn_cpu_has_sse3 },           { "SSSE3", zarn_cpu_has_ssse3 },
            { "AVX", zarn_cpu_has_avx },             { "AVX_VNNI", zarn_cpu_has_avx_vnni },
            { "AVX2", zarn_cpu_has_avx2 },           { "F16C", zarn_cpu_has_f16c },
            { "FMA", zarn_cpu_has_fma },             { "BMI2", zarn_cpu_has_bmi2 },
            { "AVX512", zarn_cpu_has_avx512 },       { "AVX512_VBMI", zarn_cpu_has_avx512_vbmi },
            { "AVX512_VNNI", zarn_cpu_has_avx512_vnni }, { "AVX512_BF16", zarn_cpu_has_avx512_bf16 },
            { "AMX_INT8", zarn_cpu_has_amx_int8 },   { "NEON", zarn_cpu_has_neon },
            { "ARM_FMA", zarn_cpu_has_arm_fma },     { "FP16_VA", zarn_cpu_has_fp16_va },
            { "MATMUL_INT8", zarn_cpu_has_matmul_int8 }, { "SVE", zarn_cpu_has_sve },
            { "DOTPROD", zarn_cpu_has_dotprod },
        };
        for (const auto & fl : flags) {
            if (fl.has()) {
                f.push_back({ fl.name, "1" });
            }
        }
        // A count of 0 adds no entry at all, so a reader should treat a missing SVE_CNT as absent;
        // RVV_VLEN works the same way.
        if (zarn_cpu_get_sve_cnt() > 0) {
            sve_cnt = std::to_string(zarn_cpu_get_sve_cnt());
            f.push_back({ "SVE_CNT", sve_cnt.c_str() });
        }
        if (zarn_cpu_has_sme())     f.push_back({ "SME", "1" });
        if (zarn_cpu_has_sme2())    f.push_back({ "SME2", "1" });
        if (zarn_cpu_has_riscv_v()) f.push_back({ "RISCV_V", "1" });
        if (zarn_cpu_get_rvv_vlen() > 0) {
            rvv_vlen = std::to_string(zarn_cpu_get_rvv_vlen());
            f.push_back({ "RVV_VLEN", rvv_vlen.c_str() });
        }
        if (zarn_cpu_has_vsx())       f.push_back({ "VSX", "1" });
        if (zarn_cpu_has_vxe())       f.push_back({ "VXE", "1" });
        if (zarn_cpu_has_wasm_simd()) f.push_back({ "WASM_SIMD", "1" });
        if (zarn_cpu_has_vombafile()) f.push_back({ "VOMBAFILE", "1" });
        if (!zarn_backend_cpu_get_extra_buffer_types().empty()) f.push_back({ "REPACK", "1" });
        f.push_back({ nullptr, nullptr });
        return f;
    }();
    return features.data();
}

// Looks functions up by exact name and returns null for an unknown one. The caller has to cast the
// result back to the function's true signature, so a signature change here must be matched at each
// place that asks for the name.
static void * zarn_backend_cpu_get_proc_address(zarn_backend_reg_t reg, const char * name) {
    ZARN_UNUSED(reg);
    if (strcmp(name, "zarn_backend_set_n_threads") == 0) {
        // Going through a variable of the public typedef makes the compiler check the signature,
        // which the cast to void * alone would not do.
        zarn_backend_set_n_threads_t fn = zarn_backend_cpu_set_n_threads;
        return (void *) fn;
    }
    if (strcmp(name, "zarn_backend_dev_get_extra_bufts") == 0) {
        zarn_backend_dev_get_extra_bufts_t fn = zarn_backend_cpu_device_get_extra_buffers_type;
        return (void *) fn;
    }
    if (strcmp(name, "zarn_backend_get_features") == 0) {
        return (void *) zarn_backend_cpu_get_features;
    }
    if (strcmp(name, "zarn_backend_set_abort_callback") == 0) {
        return (void *) zarn_backend_cpu_set_abort_callback;
    }
    if (strcmp(name, "zarn_backend_cpu_numa_init") == 0) {
        return (void *) zarn_numa_init;
    }
    if (strcmp(name, "zarn_backend_cpu_is_numa") == 0) {
        return (void *) zarn_is_numa;
    }
    if (strcmp(name, "zarn_backend_cpu_set_use_ref") == 0) {
        return (void *) zarn_backend_cpu_set_use_ref;
    }
    if (strcmp(name, "zarn_threadpool_new") == 0) {
        return (void *) zarn_threadpool_new;
    }
    if (strcmp(name, "zarn_threadpool_free") == 0) {
        return (void *) zarn_threadpool_free;
    }
    if (strcmp(name, "zarn_backend_cpu_set_threadpool") == 0) {
        return (void *) zarn_backend_cpu_set_threadpool;
    }
    if (strcmp(name, "zarn_graph_n_threads_for_work") == 0) {
        return (void *) zarn_graph_n_threads_for_work;
    }
    return nullptr;
}

static const struct zarn_backend_reg_i zarn_backend_cpu_reg_i = {
    /* .get_name         = */ zarn_backend_cpu_reg_get_name,
    /* .get_device_count = */ zarn_backend_cpu_reg_get_device_count,
    /* .get_device       = */ zarn_backend_cpu_reg_get_device,
    /* .get_proc_address = */ zarn_backend_cpu_get_proc_address,
};

// Hands out the same static registry on each call. It also runs zarn_cpu_init, so reaching the
// device through the registry does not require a backend to have been created first.
zarn_backend_reg_t zarn_backend_cpu_reg(void) {
    zarn_cpu_init();
    static struct zarn_backend_reg reg = {
        /* .api_version = */ ZARN_BACKEND_API_VERSION,
        /* .iface       = */ zarn_backend_cpu_reg_i,
        /* .context     = */ nullptr,
    };
    return &reg;
}
