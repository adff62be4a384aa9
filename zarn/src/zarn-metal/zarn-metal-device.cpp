// The Metal device and its capabilities, the kernel library with its pipeline cache, and buffers.
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-device"
#include "zarn-metal-impl.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Device -------------------------------------------------------------------------------------------

int zarn_metal_chip_id(const char * name) {
    // Ids start at 1 so that 0 can stand for an unknown chip. The table is compared with the part
    // of the name after "Apple ", so entries leave that prefix out.
    static const struct { const char * chip; int id; } k_chips[] = {
        { "M1", 1 },  { "M1 Pro", 2 },  { "M1 Max", 3 },  { "M1 Ultra", 4 },
        { "M2", 5 },  { "M2 Pro", 6 },  { "M2 Max", 7 },  { "M2 Ultra", 8 },
        { "M3", 9 },  { "M3 Pro", 10 }, { "M3 Max", 11 }, { "M3 Ultra", 12 },
        { "M4", 13 }, { "M4 Pro", 14 }, { "M4 Max", 15 }, { "M5", 16 },
        { "M5 Pro", 17 }, { "M5 Max", 18 }, { "M5 Ultra", 19 },
    };
    // The prefix is six characters including the space, which is why the comparison further down
    // starts at name + 6. A null name or one without the prefix gives 0.
    if (name == nullptr || strncmp(name, "Apple ", 6) != 0) {
        return 0;
    }
    // The match is on the whole remainder, so "Apple M3 Max" compares "M3 Max" and yields 11
    // rather than stopping at "M3" with 9. A name with no entry, such as "Apple M4 Ultra", falls
    // through to 0.
    for (const auto & c : k_chips) {
        if (strcmp(name + 6, c.chip) == 0) {
            return c.id;
        }
    }
    return 0;
}

// Fills in the device record in dependency order: raw device and queue, then the properties, then
// the kernel library that is built from those properties. It does not return null: without a Metal
// device the caller gets a record whose mtl_device is null and must test that field. A failed
// queue or library is only logged, which leaves the matching field null.
zarn_metal_device * zarn_metal_device_init(int index) {
    const char * fn = "zarn_metal_device_init";
    auto * dev = new zarn_metal_device;
    dev->mtl_device = zarn_mtl_create_system_default_device();
    if (dev->mtl_device == nullptr) {
        return dev;
    }
    zarn_mtl_device * d = dev->mtl_device;
    dev->queue = zarn_mtl_new_command_queue(d);
    if (dev->queue == nullptr) {
        ZARN_LOG_ERROR("%s: error: failed to create command queue\n", fn);
    }
    zarn_mtl_device_set_executor(d, zarn_metal_exec_dispatch);

    zarn_metal_device_props & p = dev->props;
    p.device = index;
    // These two family answers are reused for several properties below. Reduction is accepted with
    // either family, while matrix multiplication needs Apple7 itself, so a device reporting only
    // Metal3 gets the first and not the second.
    const bool apple7 = zarn_mtl_device_supports_family(d, ZARN_MTL_FAMILY_APPLE7);
    const bool metal3 = zarn_mtl_device_supports_family(d, ZARN_MTL_FAMILY_METAL3);
    p.has_simdgroup_reduction = apple7 || metal3;
    p.has_simdgroup_mm        = apple7;
    p.has_unified_memory      = zarn_mtl_device_has_unified_memory(d);
    p.has_bfloat = metal3 || zarn_mtl_device_supports_family(d, ZARN_MTL_FAMILY_APPLE6);
    // Only the presence of the variable counts, here and for the other switches in this function.
    // Setting it to "0" or to an empty string still turns bfloat off.
    if (getenv("ZARN_METAL_BF16_DISABLE") != nullptr) {
        p.has_bfloat = false;
    }
    p.has_tensor = zarn_mtl_device_supports_family(d, ZARN_MTL_FAMILY_METAL4);
    if (getenv("ZARN_METAL_TENSOR_DISABLE") != nullptr) {
        p.has_tensor = false;
    }
    const char * dname = zarn_mtl_device_name(d);
    // ZARN_METAL_TENSOR_ENABLE does no more than skip this name check. The device must still
    // report the Metal4 family, ZARN_METAL_TENSOR_DISABLE still wins, and the compile test below
    // must still succeed.
    if (p.has_tensor && getenv("ZARN_METAL_TENSOR_ENABLE") == nullptr &&
        !(strstr(dname, "M5") || strstr(dname, "M6") || strstr(dname, "A19") || strstr(dname, "A20"))) {
        ZARN_LOG_INFO("%s: tensor API disabled for pre-M5 and pre-A19 devices\n", fn);
        p.has_tensor = false;
    }
    if (p.has_tensor) {
        // the stand-in cannot build the tensor-operation test kernel: the feature is switched off
        ZARN_LOG_INFO("%s: testing tensor API for f16 support\n", fn);
        zarn_metal_library * lib = zarn_metal_library_init_from_source(dev, "kernel void dummy_kernel_needs_tensor_api", false);
        // A null library gives an empty info, so a source that fails to compile and a kernel that
        // fails to become a pipeline end in the same branch and clear has_tensor. The trial
        // library is freed either way, since the free function accepts null.
        zarn_metal_pipeline_info info = lib ? zarn_metal_library_compile_pipeline(lib, "dummy_kernel", "dummy_kernel", nullptr)
                                            : zarn_metal_pipeline_info{};
        if (info.pipeline == nullptr) {
            ZARN_LOG_WARN("%s: - the tensor API is not supported in this environment - disabling\n", fn);
            p.has_tensor = false;
        }
        zarn_metal_library_free(lib);
    }
    p.use_residency_sets = true;
    // The default comes from the hardware and the two variables then override it. The enabling one
    // is read last, so it wins when both are set.
    p.use_shared_buffers = p.has_unified_memory || zarn_mtl_device_location(d) == 2;
    if (getenv("ZARN_METAL_SHARED_BUFFERS_DISABLE") != nullptr) {
        p.use_shared_buffers = false;
    }
    if (getenv("ZARN_METAL_SHARED_BUFFERS_ENABLE") != nullptr) {
        p.use_shared_buffers = true;
    }
    p.supports_gpu_family_apple7 = apple7;
    p.chip_id = zarn_metal_chip_id(dname);
    const char * min_batch = getenv("ZARN_OP_OFFLOAD_MIN_BATCH");
    // atoi returns 0 for text that does not begin with a number, so a malformed value yields a
    // minimum batch of 0 and not the default of 32.
    p.op_offload_min_batch_size = min_batch ? atoi(min_batch) : 32;
    p.max_buffer_size             = zarn_mtl_device_max_buffer_length(d);
    p.max_threadgroup_memory_size = zarn_mtl_device_max_threadgroup_memory(d);
    p.max_working_set_size        = zarn_mtl_device_recommended_max_working_set(d);
    snprintf(p.name, sizeof(p.name), "%s%d", "MTL", index);
    snprintf(p.description, sizeof(p.description), "%s", dname);

    // This has to follow the property setup: the library turns has_bfloat and has_tensor into
    // macros when it compiles, so changing either property afterwards would leave the kernels out
    // of step with what the device claims to support.
    dev->library = zarn_metal_library_init(dev);
    if (dev->library == nullptr) {
        ZARN_LOG_ERROR("%s: error: failed to create library\n", fn);
    }

    ZARN_LOG_INFO("%s: GPU name:   %s (%s)\n", fn, p.name, p.description);
    // Each of these three loops runs from the highest family number down and stops at the first
    // hit, so one line per group is logged, naming the newest family. Here 1009 would be printed
    // as Apple9.
    for (int f = 1021; f >= 1001; f--) {
        if (zarn_mtl_device_supports_family(d, f)) {
            ZARN_LOG_INFO("%s: GPU family: MTLGPUFamilyApple%d  (%d)\n", fn, f - 1000, f);
            break;
        }
    }
    for (int f = 3006; f >= 3001; f--) {
        if (zarn_mtl_device_supports_family(d, f)) {
            ZARN_LOG_INFO("%s: GPU family: MTLGPUFamilyCommon%d (%d)\n", fn, f - 3000, f);
            break;
        }
    }
    // The Metal group is numbered from 5001 for Metal3, hence the offset of 4998 where the other
    // groups subtract a round number: 5001 - 4998 = 3 and 5002 - 4998 = 4.
    for (int f = 5006; f >= 5001; f--) {
        if (zarn_mtl_device_supports_family(d, f)) {
            ZARN_LOG_INFO("%s: GPU family: MTLGPUFamilyMetal%d  (%d)\n", fn, f - 4998, f);
            break;
        }
    }
    auto tf = [](bool b) { return b ? "true" : "false"; };
    ZARN_LOG_INFO("%s: simdgroup reduction   = %s\n", fn, tf(p.has_simdgroup_reduction));
    ZARN_LOG_INFO("%s: simdgroup matrix mul. = %s\n", fn, tf(p.has_simdgroup_mm));
    ZARN_LOG_INFO("%s: has unified memory    = %s\n", fn, tf(p.has_unified_memory));
    ZARN_LOG_INFO("%s: has bfloat            = %s\n", fn, tf(p.has_bfloat));
    ZARN_LOG_INFO("%s: has tensor            = %s\n", fn, tf(p.has_tensor));
    ZARN_LOG_INFO("%s: use residency sets    = %s\n", fn, tf(p.use_residency_sets));
    ZARN_LOG_INFO("%s: use shared buffers    = %s\n", fn, tf(p.use_shared_buffers));
    ZARN_LOG_INFO("%s: recommendedMaxWorkingSetSize  = %8.2f MB\n", fn, p.max_working_set_size / 1e6);
    return dev;
}

// The library goes first, together with its cached pipelines, then the queue, and the Metal device
// last because the others were created from it. Buffers and libraries keep a plain pointer to this
// record, so they must not be used after this call.
void zarn_metal_device_free(zarn_metal_device * dev) {
    if (dev == nullptr) {
        return;
    }
    zarn_metal_library_free(dev->library);
    zarn_mtl_release(dev->queue);
    zarn_mtl_release(dev->mtl_device);
    delete dev;
}

const zarn_metal_device_props * zarn_metal_device_get_props(const zarn_metal_device * dev) {
    return &dev->props;
}

// Reports against the recommended working set and not against physical memory, so total is a
// budget that allocations may exceed. Without a Metal device both results are 0.
void zarn_metal_device_get_memory(zarn_metal_device * dev, size_t * free, size_t * total) {
    if (dev->mtl_device == nullptr) {
        *free = *total = 0;
        return;
    }
    *total = zarn_mtl_device_recommended_max_working_set(dev->mtl_device);
    // Usage can be above the recommendation, and the subtraction is unsigned. With a total of 100
    // and 120 in use the result is 0, where a bare subtraction would wrap round to a huge value.
    const size_t used = zarn_mtl_device_current_allocated_size(dev->mtl_device);
    *free  = used < *total ? *total - used : 0;
}

// Pairs a Metal shared event with a counter. The counter holds the value most recently promised by
// a signal, and both kinds of waiting read it to learn what to wait for.
zarn_metal_event * zarn_metal_device_event_init(zarn_metal_device * dev) {
    auto * ev  = new zarn_metal_event;
    ev->event  = zarn_mtl_new_shared_event(dev->mtl_device);
    return ev;
}

void zarn_metal_device_event_free(zarn_metal_device * dev, zarn_metal_event * ev) {
    (void) dev;
    if (ev) {
        zarn_mtl_release(ev->event);
        delete ev;
    }
}

// Blocks the calling thread until the event reaches the counter's value at the time of the call.
// Signals encoded later are not waited for. A wait that reports failure aborts the program, so the
// command buffer carrying the last signal has to be committed before this is called.
void zarn_metal_device_event_synchronize(zarn_metal_device * dev, zarn_metal_event * ev) {
    (void) dev;
    if (!zarn_mtl_event_wait_until_signaled(ev->event, ev->value.load(), 60000)) {
        ZARN_ABORT("%s: failed to wait for event\n", "zarn_metal_device_event_synchronize");
    }
}

void zarn_metal_event_encode_signal(zarn_metal_event * ev, zarn_mtl_command_buffer * cb) {
    // fetch_add returns the old value, so the added 1 gives the new one: a counter at 4 becomes 5
    // and 5 is encoded. The atomic step gives two threads signalling at once different values.
    const uint32_t v = ev->value.fetch_add(1) + 1;
    zarn_mtl_cb_encode_signal(cb, ev->event, v);
}

// Waits for the latest value handed out so far and leaves the counter alone. The matching signal
// must therefore be encoded first, or this wait refers to an earlier signal.
void zarn_metal_event_encode_wait(zarn_metal_event * ev, zarn_mtl_command_buffer * cb) {
    zarn_mtl_cb_encode_wait(cb, ev->event, ev->value.load());
}

// Operator support -----------------------------------------------------------------------------------

namespace {

bool is_one_of(zarn_type t, std::initializer_list<zarn_type> list) {
    for (zarn_type x : list) {
        if (t == x) {
            return true;
        }
    }
    return false;
}

// Answers from the operator, types and shapes alone whether a kernel can take the tensor. The
// short names R, M and B stand for the three device capabilities that many cases depend on. Most
// cases read s0, and several read s1 or later sources, without a null test, so the node must
// already carry the sources its operator needs.
bool supports_op_table(const zarn_metal_device_props & p, const zarn_tensor * op) {
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const bool R = p.has_simdgroup_reduction;
    const bool M = p.has_simdgroup_mm;
    const bool B = p.has_bfloat;
    // Without bfloat support a BF16 result or a BF16 tensor among the first three sources is
    // refused here, before the switch. Cases further down can therefore list BF16 without asking
    // for the capability again.
    if (!B) {
        if (op->type == ZARN_TYPE_BF16) {
            return false;
        }
        for (int i = 0; i < 3; i++) {
            if (op->src[i] && op->src[i]->type == ZARN_TYPE_BF16) {
                return false;
            }
        }
    }
    // A missing source counts as unsuitable, so cases that use this helper turn down a null tensor
    // instead of dereferencing it.
    auto rows = [](const zarn_tensor * t) { return t && zarn_is_contiguous_rows(t); };
    switch (op->op) {
        case ZARN_OP_NONE: case ZARN_OP_RESHAPE: case ZARN_OP_VIEW: case ZARN_OP_PERMUTE: case ZARN_OP_TRANSPOSE:
        case ZARN_OP_ROPE: case ZARN_OP_ROPE_BACK:
            return true;
        // the operators below have kernels for these types and shapes only; anything else would fail at encoding
        case ZARN_OP_ARGSORT: case ZARN_OP_TOP_K:
            return s0->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_I32 && rows(s0);
        case ZARN_OP_CONV_TRANSPOSE_1D:
            return zarn_is_contiguous(s0) && zarn_is_contiguous(s1) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16) &&
                   s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32;
        case ZARN_OP_RWKV_WKV6: case ZARN_OP_RWKV_WKV7: {
            // The state sits at a different source index in the two operators, 6 for WKV7 and 5
            // for WKV6. The size test then ties the result's width to s0->ne[1]: with 32 there,
            // op->ne[0] must be 64 * 32 = 2048.
            const zarn_tensor * state = op->src[op->op == ZARN_OP_RWKV_WKV7 ? 6 : 5];
            // no kernel writes the final states into the store's rows (the in-place form)
            const bool into = op->op == ZARN_OP_RWKV_WKV7 && op->src[8] != nullptr;
            return !into && s0->type == ZARN_TYPE_F32 && state->type == ZARN_TYPE_F32 && s0->ne[1] > 0 && op->ne[0] == 64 * s0->ne[1];
        }
        case ZARN_OP_REPEAT:
            return is_one_of(op->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_I32, ZARN_TYPE_I16 }) || (B && op->type == ZARN_TYPE_BF16);
        case ZARN_OP_DIAG: case ZARN_OP_ROLL: case ZARN_OP_ARANGE:
            return op->type == ZARN_TYPE_F32;
        case ZARN_OP_DUP: case ZARN_OP_SET: case ZARN_OP_CPY: case ZARN_OP_CONT:
            // The allowed pairs are not symmetric. F32 can be written to the quantized types
            // listed, and those same quantized types can be read back to F32 or F16, except
            // IQ4_NL, which is accepted as a target but not as a source.
            switch (s0->type) {
                case ZARN_TYPE_F32:
                    return is_one_of(op->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0,
                                                 ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0, ZARN_TYPE_IQ4_NL, ZARN_TYPE_I32, ZARN_TYPE_Q1_0, ZARN_TYPE_Q2_0 });
                case ZARN_TYPE_F16: case ZARN_TYPE_Q4_0: case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_0: case ZARN_TYPE_Q5_1:
                case ZARN_TYPE_Q8_0: case ZARN_TYPE_Q1_0: case ZARN_TYPE_Q2_0:
                    return op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16;
                case ZARN_TYPE_I32:
                    return op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_I32;
                // Reached only on devices with bfloat, because the check ahead of the switch has
                // already refused BF16 elsewhere. The only targets are F32 and a plain BF16 copy;
                // BF16 to F16 is refused.
                case ZARN_TYPE_BF16:
                    return op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_BF16;
                default:
                    return false;
            }
        case ZARN_OP_ADD: case ZARN_OP_ADD_ID: case ZARN_OP_SUB: case ZARN_OP_MUL: case ZARN_OP_DIV:
            // Both operands must have the same type, so F16 plus F32 is refused even though each
            // type is accepted when paired with itself.
            return rows(s0) && rows(s1) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16) && s1->type == s0->type;
        case ZARN_OP_ACC:
            return rows(s0) && rows(s1) && s0->type == ZARN_TYPE_F32;
        case ZARN_OP_SQR: case ZARN_OP_SQRT: case ZARN_OP_LOG: case ZARN_OP_SIN: case ZARN_OP_COS:
        case ZARN_OP_SCALE: case ZARN_OP_CLAMP: case ZARN_OP_FILL:
            return rows(s0) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16);
        case ZARN_OP_UNARY:
            // The count test keeps out values that lie past the last unary operator. The GLU case
            // below does the same with its own count.
            return (int) zarn_get_unary_op(op) < ZARN_UNARY_OP_COUNT && rows(s0) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16);
        case ZARN_OP_GLU:
            return (int) zarn_get_glu_op(op) < ZARN_GLU_OP_COUNT && zarn_is_contiguous_1(s0) &&
                   (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16);
        case ZARN_OP_LEAKY_RELU:
            return s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16;
        case ZARN_OP_SUM:
            return R && zarn_is_contiguous(s0);
        case ZARN_OP_SUM_ROWS: case ZARN_OP_CUMSUM: case ZARN_OP_MEAN: case ZARN_OP_NORM: case ZARN_OP_RMS_NORM:
        case ZARN_OP_GROUP_NORM: case ZARN_OP_L2_NORM: case ZARN_OP_SOFT_MAX:
            return R && rows(s0);
        case ZARN_OP_TRI:
            return rows(s0);
        case ZARN_OP_ARGMAX:
            return R;
        case ZARN_OP_SSM_CONV:
            // no kernel keeps the next windows (the in-place form)
            return R && op->src[2] == nullptr && s0->type == ZARN_TYPE_F32 && s1->type == ZARN_TYPE_F32 && zarn_is_contiguous(s0) && zarn_is_contiguous(s1);
        case ZARN_OP_SSM_SCAN: case ZARN_OP_OPT_STEP_ADAMW: case ZARN_OP_OPT_STEP_SGD: case ZARN_OP_SOLVE_TRI:
            // nor for the scan's in-place form
            return R && s0->type == ZARN_TYPE_F32 && (op->op != ZARN_OP_SSM_SCAN || op->src[7] == nullptr);
        case ZARN_OP_COUNT_EQUAL:
            return R && s0->type == ZARN_TYPE_I32 && s1->type == ZARN_TYPE_I32 && op->type == ZARN_TYPE_I64;
        case ZARN_OP_CONCAT:
            return s0->type == s1->type && s0->type == op->type &&
                   (is_one_of(op->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_I8, ZARN_TYPE_I16, ZARN_TYPE_I32, ZARN_TYPE_I64 }) ||
                    (B && op->type == ZARN_TYPE_BF16));
        case ZARN_OP_SILU_BACK:
            return s0->type == ZARN_TYPE_F32 && s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 &&
                   zarn_is_contiguous(s0) && zarn_is_contiguous(s1) && zarn_are_same_shape(s0, s1);
        case ZARN_OP_MUL_MAT: case ZARN_OP_MUL_MAT_ID:
            // the per-slot expert kernels take f32 activations only
            if (op->op == ZARN_OP_MUL_MAT_ID && s1->type != ZARN_TYPE_F32) {
                return false;
            }
            // The list covers the type of the first source, the matrix that may be quantized. The
            // second source is left unrestricted for MUL_MAT, while MUL_MAT_ID has already been
            // narrowed to F32 above.
            return R && (is_one_of(s0->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_Q1_0, ZARN_TYPE_Q2_0, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1,
                                               ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0, ZARN_TYPE_MXFP4, ZARN_TYPE_Q2_K, ZARN_TYPE_Q3_K,
                                               ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K, ZARN_TYPE_Q6_K, ZARN_TYPE_IQ2_XXS, ZARN_TYPE_IQ2_XS,
                                               ZARN_TYPE_IQ3_XXS, ZARN_TYPE_IQ3_S, ZARN_TYPE_IQ2_S, ZARN_TYPE_IQ1_S, ZARN_TYPE_IQ1_M,
                                               ZARN_TYPE_IQ4_NL, ZARN_TYPE_IQ4_XS }) ||
                         (B && s0->type == ZARN_TYPE_BF16));
        case ZARN_OP_GET_ROWS:
            return s0->type != ZARN_TYPE_NVFP4;
        case ZARN_OP_SET_ROWS:
            // An F32 source may be converted while it is stored, into F16, BF16 or one of the
            // listed quantized types. An F16 source can only be stored unchanged.
            if (s0->type == ZARN_TYPE_F32) {
                return is_one_of(op->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0,
                                             ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0, ZARN_TYPE_IQ4_NL });
            }
            return s0->type == ZARN_TYPE_F16 && op->type == ZARN_TYPE_F16;
        case ZARN_OP_IM2COL:
            return zarn_is_contiguous(s1) && s1->type == ZARN_TYPE_F32 && (op->type == ZARN_TYPE_F32 || op->type == ZARN_TYPE_F16);
        case ZARN_OP_COL2IM_1D:
            return is_one_of(s0->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16 }) && op->type == s0->type &&
                   zarn_is_contiguous(s0) && zarn_is_contiguous(op);
        case ZARN_OP_CONV_2D: case ZARN_OP_CONV_2D_DW:
            // Only the plain 2D convolution demands a contiguous first source. The depthwise form
            // skips this test and shares the type rules below.
            if (op->op == ZARN_OP_CONV_2D && !zarn_is_contiguous(s0)) {
                return false;
            }
            return s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16);
        case ZARN_OP_CONV_3D:
            return zarn_is_contiguous(s0) && zarn_is_contiguous(s1) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16) &&
                   s1->type == ZARN_TYPE_F32;
        case ZARN_OP_CONV_TRANSPOSE_2D:
            return zarn_is_contiguous(s0) && zarn_is_contiguous(s1) && (s0->type == ZARN_TYPE_F32 || s0->type == ZARN_TYPE_F16) &&
                   s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32;
        case ZARN_OP_POOL_1D:
            return zarn_is_contiguous(s0) && s0->type == ZARN_TYPE_F32;
        case ZARN_OP_POOL_2D:
            return zarn_is_contiguous(s0) && s0->type == ZARN_TYPE_F32;
        case ZARN_OP_UPSCALE: case ZARN_OP_PAD_REFLECT_1D: case ZARN_OP_TIMESTEP_EMBEDDING:
            return s0->type == ZARN_TYPE_F32;
        case ZARN_OP_PAD:
            // A non-zero value in parameter 0, 2, 4, 6 or 8 is enough to refuse the operator. The
            // odd-numbered parameters are not examined, so they do not influence the answer.
            return zarn_get_op_params_i32(op, 0) == 0 && zarn_get_op_params_i32(op, 2) == 0 && zarn_get_op_params_i32(op, 4) == 0 &&
                   zarn_get_op_params_i32(op, 6) == 0 && zarn_get_op_params_i32(op, 8) == 0 && s0->type == ZARN_TYPE_F32;
        case ZARN_OP_FLASH_ATTN_EXT: {
            static const int k_heads[] = { 32, 40, 48, 64, 72, 80, 96, 112, 128, 192, 256, 320, 512, 576 };
            bool head_ok = false;
            for (int h : k_heads) {
                // The size is matched against a fixed set, not a range: 64 passes, while 60 is
                // refused even though it lies between two entries.
                head_ok = head_ok || s0->ne[0] == h;
            }
            const zarn_tensor * k = op->src[1];
            const zarn_tensor * v = op->src[2];
            if (!head_ok || k->type != v->type) {
                return false;
            }
            // kernels exist only for these key and value head sizes
            static const int k_pairs[][2] = { { 32, 32 }, { 40, 40 }, { 48, 48 }, { 64, 64 }, { 72, 72 }, { 80, 80 }, { 96, 96 }, { 112, 112 },
                                              { 128, 128 }, { 192, 192 }, { 192, 128 }, { 256, 256 }, { 320, 256 }, { 512, 512 }, { 576, 512 } };
            bool pair_ok = false;
            // Each entry is a key size followed by a value size, and the order matters. A key of
            // 192 with a value of 128 is accepted, the reverse is not, and a key of 320 goes only
            // with a value of 256.
            for (const auto & kv : k_pairs) {
                pair_ok = pair_ok || (k->ne[0] == kv[0] && v->ne[0] == kv[1]);
            }
            if (!pair_ok) {
                return false;
            }
            // Having passed the size tests, every remaining accepted type still needs matrix
            // multiplication support, and BF16 needs bfloat as well. Quantized types outside this
            // list are refused even when their sizes match.
            if (is_one_of(k->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0 })) {
                return M;
            }
            return k->type == ZARN_TYPE_BF16 && B && M;
        }
        case ZARN_OP_GATED_DELTA_NET: {
            // kernels for rows of 32, 64 and 128
            const int64_t sv = op->src[2]->ne[0];
            return R && (sv == 32 || sv == 64 || sv == 128) && s0->type == ZARN_TYPE_F32 && op->src[7] == nullptr;
        }
        case ZARN_OP_LIGHTNING_INDEXER: {
            // The first source must be exactly 128 by 64, and sources 0, 2 and 3 have fixed types.
            // Only the type of source 1 may vary, which is why it is tested separately once
            // everything else has passed.
            bool ok = s0->ne[0] == 128 && s0->ne[1] == 64 && M && s0->type == ZARN_TYPE_F32 && op->src[2]->type == ZARN_TYPE_F32 &&
                      op->type == ZARN_TYPE_F32 && op->src[3]->type == ZARN_TYPE_F16 && rows(s0) && rows(s1) && rows(op->src[2]) && rows(op->src[3]);
            if (!ok) {
                return false;
            }
            if (is_one_of(s1->type, { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_1, ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1, ZARN_TYPE_Q8_0 })) {
                return true;
            }
            return s1->type == ZARN_TYPE_BF16 && B;
        }
        case ZARN_OP_DSV4_HC_COMB:
            // The fixed row sizes are part of the condition: sources 0 and 2 need rows of exactly
            // 24 elements, whereas source 1 may have longer rows as long as they hold at least 3.
            return R && s0->type == ZARN_TYPE_F32 && s1->type == ZARN_TYPE_F32 && op->src[2]->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 &&
                   s0->ne[0] == 24 && s1->ne[0] >= 3 && op->src[2]->ne[0] == 24 && rows(s0) && rows(s1) && rows(op->src[2]);
        case ZARN_OP_DSV4_HC_PRE:
            return R && s0->type == ZARN_TYPE_F32 && s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 && s0->ne[1] == 4 &&
                   s1->ne[0] == 4 && rows(s0) && rows(s1);
        case ZARN_OP_DSV4_HC_POST:
            return R && op->type == ZARN_TYPE_F32 && s0->type == ZARN_TYPE_F32 && s1->type == ZARN_TYPE_F32 && op->src[2]->type == ZARN_TYPE_F32 &&
                   op->src[3]->type == ZARN_TYPE_F32 && s1->ne[1] == 4 && op->src[2]->ne[0] == 4 && op->src[3]->ne[0] == 4 &&
                   op->src[3]->ne[1] == 4 && rows(s0) && rows(s1) && rows(op->src[2]) && rows(op->src[3]);
        // An operator without a case is refused, so adding a kernel has no effect until a case
        // here admits it.
        default:
            return false;
    }
}

} // namespace

// Both tests must agree. The table checks types, shapes and capabilities and runs first, so the
// executor is asked only about tensors that have already passed it.
bool zarn_metal_device_supports_op(const zarn_metal_device * dev, const zarn_tensor * op) {
    if (!supports_op_table(dev->props, op)) {
        return false;
    }
    // the recording device computes only what its host executor knows; the rest stays on the CPU
    return zarn_metal_exec_supports(op);
}

// Library and pipelines -----------------------------------------------------------------------------------

zarn_metal_library * zarn_metal_library_init(zarn_metal_device * dev) {
    // Compiles the embedded source with macros taken from the device properties, so those must be
    // final by now. On failure it logs the compiler's message and returns null before a library
    // record is created, which leaves nothing to clean up.
    const char * fn = "zarn_metal_library_init";
    const int64_t t0 = zarn_time_us();
    ZARN_LOG_INFO("%s: using embedded metal library\n", fn);
    std::map<std::string, std::string> macros;
    if (dev->props.has_bfloat) {
        macros["ZARN_METAL_HAS_BF16"] = "1";
    }
    if (dev->props.has_tensor) {
        macros["ZARN_METAL_HAS_TENSOR"] = "1";
    }
    macros["ZARN_METAL_EMBED_LIBRARY"] = "1";
    std::string err;
    // The length comes from the distance between the two markers, so the embedded text need not
    // end with a zero byte.
    zarn_mtl_library * obj = zarn_mtl_new_library_with_source(dev->mtl_device, zarn_metallib_start,
                                                              (size_t) (zarn_metallib_end - zarn_metallib_start), macros, &err);
    if (obj == nullptr) {
        ZARN_LOG_ERROR("%s: error: %s\n", fn, err.c_str());
        return nullptr;
    }
    ZARN_LOG_INFO("%s: loaded in %.3f sec\n", fn, (zarn_time_us() - t0) / 1e6);
    auto * lib   = new zarn_metal_library;
    lib->obj     = obj;
    lib->device  = dev;
    return lib;
}

// Compiles text supplied at run time. It must be zero-terminated, because its length is taken with
// strlen, and it receives no macros, so it cannot see the capability flags that the embedded
// library gets. The verbose flag decides whether the compiler's message and the timing are logged;
// a failure is reported either way.
zarn_metal_library * zarn_metal_library_init_from_source(zarn_metal_device * dev, const char * source, bool verbose) {
    const char * fn = "zarn_metal_library_init_from_source";
    if (source == nullptr) {
        ZARN_LOG_ERROR("%s: source is NULL\n", fn);
        return nullptr;
    }
    const int64_t t0 = zarn_time_us();
    std::string err;
    zarn_mtl_library * obj = zarn_mtl_new_library_with_source(dev->mtl_device, source, strlen(source), {}, &err);
    if (obj == nullptr) {
        if (verbose) {
            ZARN_LOG_ERROR("%s: error compiling source: %s\n", fn, err.c_str());
        } else {
            ZARN_LOG_ERROR("%s: error compiling source\n", fn);
        }
        return nullptr;
    }
    if (verbose) {
        ZARN_LOG_INFO("%s: compiled in %.3f sec\n", fn, (zarn_time_us() - t0) / 1e6);
    }
    auto * lib   = new zarn_metal_library;
    lib->obj     = obj;
    lib->device  = dev;
    return lib;
}

// Owns the cached pipelines and releases them before the library. Pipeline infos handed out
// earlier point at these same records and become invalid here. The mutex is not taken, so no other
// thread may still be using the library.
void zarn_metal_library_free(zarn_metal_library * lib) {
    if (lib == nullptr) {
        return;
    }
    for (auto & kv : lib->pipelines) {
        zarn_mtl_release(kv.second->obj);
        delete kv.second;
    }
    zarn_mtl_release(lib->obj);
    delete lib;
}

// Only looks in the cache and never compiles. An info with a null pipeline means that the name has
// not been built yet, and the caller can then go to zarn_metal_library_compile_pipeline.
zarn_metal_pipeline_info zarn_metal_library_get_pipeline(zarn_metal_library * lib, const char * name) {
    zarn_metal_pipeline_info info{};
    std::lock_guard<std::mutex> lock(lib->mutex);
    auto it = lib->pipelines.find(name);
    info.pipeline = it != lib->pipelines.end() ? it->second : nullptr;
    return info;
}

// Builds the function called base and caches the result under name. The constant values in cv are
// not part of the key, so two variants of one function need different names, or the second caller
// receives the first one's pipeline. Every failure returns a null pipeline and caches nothing, so
// a later call tries again.
zarn_metal_pipeline_info zarn_metal_library_compile_pipeline(zarn_metal_library * lib, const char * base, const char * name, zarn_metal_cv * cv) {
    const char * fn = "zarn_metal_library_compile_pipeline";
    zarn_metal_pipeline_info info{};
    // held for the whole compilation so that a name is never compiled twice
    std::lock_guard<std::mutex> lock(lib->mutex);
    // The lookup is repeated here because another thread may have built the pipeline since the
    // caller last looked. It cannot go through zarn_metal_library_get_pipeline, which would lock
    // the same non-recursive mutex again.
    auto it = lib->pipelines.find(name);
    if (it != lib->pipelines.end()) {
        info.pipeline = it->second;
        return info;
    }
    ZARN_LOG_DEBUG("%s: compiling pipeline: base = '%s', name = '%s'\n", fn, base, name);
    std::string err;
    zarn_mtl_function * f = zarn_mtl_library_new_function(lib->obj, base, cv ? &cv->values : nullptr, &err);
    if (f == nullptr) {
        ZARN_LOG_ERROR("%s: failed to compile pipeline: base = '%s', name = '%s'\n", fn, base, name);
        if (!err.empty()) {
            ZARN_LOG_ERROR("%s: %s\n", fn, err.c_str());
        }
        return info;
    }
    zarn_mtl_pipeline_state * ps = zarn_mtl_new_pipeline_state(lib->device->mtl_device, f, &err);
    // The function object is needed only to create the pipeline state, so it is released before
    // the result is examined, which covers success and failure alike.
    zarn_mtl_release(f);
    if (ps == nullptr) {
        ZARN_LOG_ERROR("%s: failed to create pipeline state: base = '%s', name = '%s'\n", fn, base, name);
        if (!err.empty()) {
            ZARN_LOG_ERROR("%s: %s\n", fn, err.c_str());
        }
        return info;
    }
    const int th_max = zarn_mtl_pipeline_max_threads(ps);
    const int th_width = zarn_mtl_pipeline_execution_width(ps);
    ZARN_LOG_DEBUG("%s: loaded %-40s %16p | th_max = %4d | th_width = %4d\n", fn, name, (void *) ps, th_max, th_width);
    // A pipeline that reports zero threads or zero width cannot be dispatched, so it is released
    // and treated as a failure instead of entering the cache.
    if (th_max == 0 || th_width == 0) {
        zarn_mtl_release(ps);
        ZARN_LOG_ERROR("%s: incompatible pipeline %s\n", fn, name);
        return info;
    }
    auto * p = new zarn_metal_pipeline;
    p->obj = ps;
    lib->pipelines[name] = p;
    info.pipeline = p;
    return info;
}

// Dereferences the pipeline without a test, so the caller must have checked that info.pipeline is
// not null.
int zarn_metal_pipeline_max_theads_per_threadgroup(zarn_metal_pipeline_info info) {
    return zarn_mtl_pipeline_max_threads(info.pipeline->obj);
}

// Buffers ----------------------------------------------------------------------------------------------

size_t zarn_metal_page_size(void) {
    // sysconf returns -1 on failure, which becomes 0 here. Code that uses the result has to allow
    // for 0, as round_up does by leaving the size unchanged.
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? (size_t) p : 0;
}

namespace {

size_t round_up(size_t n, size_t p) {
    // With a page of 16384, a size of 20000 becomes (20000 + 16383) / 16384 = 2 pages, or 32768.
    // An exact multiple stays as it is, and 0 stays 0.
    return p == 0 ? n : (n + p - 1) / p * p;
}

void log_allocated(zarn_metal_device * dev, size_t len) {
    const char * fn = "zarn_metal_log_allocated_size";
    const double cur = zarn_mtl_device_current_allocated_size(dev->mtl_device) / 1024.0 / 1024.0;
    const double rec = zarn_mtl_device_recommended_max_working_set(dev->mtl_device) / 1024.0 / 1024.0;
    ZARN_LOG_DEBUG("%s: allocated buffer, size = %8.2f MiB, (%8.2f / %8.2f)\n", fn, len / 1024.0 / 1024.0, cur, rec);
    if (cur > rec) {
        ZARN_LOG_WARN("%s: warning: current allocated size is greater than the recommended max working set size\n", fn);
    }
}

} // namespace

// Allocates either zeroed host memory that Metal wraps, or a private Metal buffer that the CPU
// cannot reach. Asking for shared memory is only a request: with use_shared_buffers off the buffer
// is private, and is_shared records which kind was made. Returns null on failure.
zarn_metal_buffer * zarn_metal_buffer_init(zarn_metal_device * dev, size_t size, bool shared) {
    auto * buf = new zarn_metal_buffer;
    const size_t size_aligned = round_up(size, zarn_metal_page_size());
    buf->device = dev;
    if (shared && dev->props.use_shared_buffers) {
        // page-aligned like the virtual-memory allocation it stands for
        const size_t P = zarn_metal_page_size();
        // A request for zero bytes still allocates one, so that base is not null and an empty
        // buffer is not mistaken for a failed one.
        if (posix_memalign(&buf->host, P ? P : 64, size_aligned ? size_aligned : 1) != 0) {
            buf->host = nullptr;
            ZARN_LOG_ERROR("%s: error: vm_allocate failed\n", "zarn_metal_host_malloc");
        } else {
            memset(buf->host, 0, size_aligned);
        }
        buf->base = buf->host;
        buf->is_shared = true;
    } else {
        // A private buffer has no CPU address, so a range of numbers is reserved from a counter
        // and serves as its base. Tensor addresses are laid out from it and
        // zarn_metal_buffer_get_id subtracts it again to get an offset. It must never be
        // dereferenced. The atomic step keeps the ranges of buffers made in parallel from
        // overlapping.
        buf->base      = (void *) (uintptr_t) dev->next_private_address.fetch_add(size_aligned);
        buf->is_shared = false;
    }
    buf->owned              = true;
    buf->n_views            = 1;
    buf->size               = size_aligned;
    buf->use_residency_sets = dev->props.use_residency_sets;
    if (buf->base != nullptr) {
        // The view keeps the requested size while the Metal buffer has the rounded one. Lookups
        // are checked against the former, so a tensor that reaches into the padding is rejected.
        buf->views[0].size = size;
        buf->views[0].data = buf->base;
        if (size_aligned == 0) {
            return buf;
        }
        buf->views[0].metal = buf->is_shared ? zarn_mtl_new_buffer_no_copy(dev->mtl_device, buf->base, size_aligned)
                                             : zarn_mtl_new_buffer(dev->mtl_device, size_aligned, true);
        if (buf->views[0].metal != nullptr) {
            return buf;
        }
    }
    ZARN_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", "zarn_metal_buffer_init", size_aligned / 1024.0 / 1024.0);
    free(buf->host);
    delete buf;
    return nullptr;
}

// Wraps memory that the caller already owns, without copying it. The memory must outlive the
// buffer, and freeing the buffer leaves it alone. A range larger than one Metal buffer can hold is
// covered by several overlapping views, and max_tensor_size must be at least the size of the
// largest tensor in the range for the overlap to suffice.
zarn_metal_buffer * zarn_metal_buffer_map(zarn_metal_device * dev, void * ptr, size_t size, size_t max_tensor_size) {
    const char * fn = "zarn_metal_buffer_map";
    auto * buf = new zarn_metal_buffer;
    buf->device = dev;
    buf->base = ptr;
    buf->size = size;
    buf->is_shared = true;
    buf->owned = false;
    buf->use_residency_sets = dev->props.use_residency_sets;
    const size_t P = zarn_metal_page_size();
    // Wrapping memory without a copy needs a page-aligned start and length, so the start is moved
    // down to its page and the size grows by the same amount. With 16384-byte pages, a pointer 100
    // bytes into a page and a size of 5000 give 5100 bytes from the page start, rounded up to
    // 16384.
    const size_t offs = P ? (uintptr_t) ptr % P : 0;
    uint8_t * page = (uint8_t *) ptr - offs;
    const size_t size_offs = size + offs;
    const size_t size_aligned = round_up(size_offs, P);
    const size_t M = dev->props.max_buffer_size;
    // Releases the views made so far and deletes the record, but leaves the mapped memory to the
    // caller. The size passed in is used only for the message.
    auto fail = [&](size_t len) {
        ZARN_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, len / 1024.0 / 1024.0);
        for (int i = 0; i < buf->n_views; i++) {
            zarn_mtl_release(buf->views[i].metal);
        }
        delete buf;
        return (zarn_metal_buffer *) nullptr;
    };
    if (size_aligned <= M) {
        buf->views[0].data = page;
        buf->views[0].size = size_offs;
        if (size_aligned > 0) {
            buf->views[0].metal = zarn_mtl_new_buffer_no_copy(dev->mtl_device, page, size_aligned);
            if (buf->views[0].metal == nullptr) {
                return fail(size_aligned);
            }
        }
        buf->n_views = 1;
        log_allocated(dev, size_aligned);
        return buf;
    }
    // This is how far neighbouring views overlap: the largest tensor rounded up to whole pages,
    // plus one page. A maximum of 20000 bytes with 16384-byte pages gives 2 + 1 = 3 pages, or
    // 49152 bytes.
    const size_t reserve = P * ((max_tensor_size + P - 1) / (P ? P : 1) + 1);
    // Without this test the step would be zero, and the loop would never advance, or it would wrap
    // round to a huge unsigned value.
    if (M <= reserve) {
        return fail(size_aligned);
    }
    // A tensor that starts within the first step bytes of a view also ends inside that view,
    // because the reserve is larger than any tensor. With a limit of 10 pages, a reserve of 3 and
    // 20 pages to map, the step is 7 and the views cover pages 0 to 10, 7 to 17 and 14 to 20.
    const size_t step = M - reserve;
    for (size_t s = 0; s < size_offs; s += step) {
        // the record holds 64 views: a mapping needing more is refused
        if (buf->n_views == 64) {
            return fail(size_aligned);
        }
        // The last view is cut to the end of the rounded mapping instead of taking the full limit.
        // In the example with 20 pages, the view starting at 14 gets 6.
        const size_t len = s + M > size_offs ? size_aligned - s : M;
        zarn_metal_buffer_view & v = buf->views[buf->n_views++];
        v.data = page + s;
        v.size = len;
        v.metal = len > 0 ? zarn_mtl_new_buffer_no_copy(dev->mtl_device, page + s, len) : nullptr;
        if (len > 0 && v.metal == nullptr) {
            return fail(len);
        }
        log_allocated(dev, len);
        if (s + step < size_offs) {
            ZARN_LOG_INFO("\n");
        }
    }
    return buf;
}

// The Metal objects are released before the host memory they wrap. That memory is freed only when
// zarn_metal_buffer_init allocated it; a mapped range still belongs to the caller.
void zarn_metal_buffer_free(zarn_metal_buffer * buf) {
    if (buf == nullptr) {
        return;
    }
    for (int i = 0; i < buf->n_views; i++) {
        zarn_mtl_release(buf->views[i].metal);
    }
    if (buf->is_shared && buf->owned) {
        free(buf->host);
    }
    delete buf;
}

// Translates a tensor's address into a Metal buffer and an offset, using the first view that
// contains the whole tensor. With views over pages 0 to 10 and 7 to 17, a two-page tensor at page
// 9 runs past the first view and resolves to the second at an offset of 2 pages. If no view fits,
// the result has a null buffer, which callers must check.
zarn_metal_buffer_id zarn_metal_buffer_get_id(const zarn_metal_buffer * buf, const zarn_tensor * t) {
    const int64_t n = (int64_t) zarn_nbytes(t);
    for (int i = 0; i < buf->n_views; i++) {
        // The difference is kept signed so that a tensor lying below the view gives a negative
        // offset and is skipped. As an unsigned number it would look like a very large offset.
        const int64_t offs = (int64_t) ((const uint8_t *) t->data - (const uint8_t *) buf->views[i].data);
        if (offs >= 0 && offs + n <= (int64_t) buf->views[i].size) {
            return { buf->views[i].metal, (size_t) offs };
        }
    }
    ZARN_LOG_ERROR("%s: error: tensor '%s' buffer is nil\n", "zarn_metal_buffer_get_id", t->name);
    return { nullptr, 0 };
}

namespace {

// Runs one blit command buffer on the device queue and waits for it.
void blit_and_wait(zarn_metal_device * dev, const std::function<void(zarn_mtl_command_buffer *)> & encode) {
    // Waiting before returning is what lets callers pass lambdas that capture locals by reference
    // and wrap host memory that they release straight afterwards.
    zarn_mtl_command_buffer * cb = zarn_mtl_queue_command_buffer(dev->queue);
    encode(cb);
    zarn_mtl_cb_commit(cb);
    zarn_mtl_cb_wait_until_completed(cb);
    zarn_mtl_release(cb);
}

} // namespace

void zarn_metal_buffer_memset_tensor(zarn_metal_buffer * buf, zarn_tensor * t, uint8_t value, size_t offset, size_t size) {
    // In shared memory the CPU writes directly and waits for nothing, so the caller must make sure
    // that the GPU is not using the same range. The set and get functions below take the same
    // shortcut.
    if (buf->is_shared) {
        memset((uint8_t *) t->data + offset, value, size);
        return;
    }
    zarn_metal_buffer_id id = zarn_metal_buffer_get_id(buf, t);
    if (id.metal == nullptr) {
        return;
    }
    blit_and_wait(buf->device, [&](zarn_mtl_command_buffer * cb) { zarn_mtl_cb_blit_fill(cb, id.metal, id.offs + offset, size, value); });
}

void zarn_metal_buffer_set_tensor(zarn_metal_buffer * buf, zarn_tensor * t, const void * data, size_t offset, size_t size) {
    if (buf->is_shared) {
        memcpy((uint8_t *) t->data + offset, data, size);
        return;
    }
    zarn_metal_buffer_id id = zarn_metal_buffer_get_id(buf, t);
    if (id.metal == nullptr) {
        return;
    }
    // The caller's memory is wrapped, not copied, and the cast only removes const, as the wrapper
    // serves purely as the source of the copy. Because the blit is waited for, the caller may
    // reuse or free data once this returns.
    zarn_mtl_buffer * src = zarn_mtl_new_buffer_no_copy(buf->device->mtl_device, (void *) data, size);
    ZARN_ASSERT(src && "buf_src");
    blit_and_wait(buf->device, [&](zarn_mtl_command_buffer * cb) { zarn_mtl_cb_blit_copy(cb, src, 0, id.metal, id.offs + offset, size); });
    zarn_mtl_release(src);
}

void zarn_metal_buffer_get_tensor(zarn_metal_buffer * buf, const zarn_tensor * t, void * data, size_t offset, size_t size) {
    if (buf->is_shared) {
        memcpy(data, (const uint8_t *) t->data + offset, size);
        return;
    }
    zarn_metal_buffer_id id = zarn_metal_buffer_get_id(buf, t);
    if (id.metal == nullptr) {
        return;
    }
    // The destination is the caller's own memory in a temporary wrapper, so the GPU writes
    // straight into it, and the bytes are there once the wait is over.
    zarn_mtl_buffer * dst = zarn_mtl_new_buffer_no_copy(buf->device->mtl_device, data, size);
    ZARN_ASSERT(dst && "buf_dst");
    blit_and_wait(buf->device, [&](zarn_mtl_command_buffer * cb) { zarn_mtl_cb_blit_copy(cb, id.metal, id.offs + offset, dst, 0, size); });
    zarn_mtl_release(dst);
}

// Copies the whole of src into dst, which must have room for at least zarn_nbytes(src). Returns
// false, with nothing copied, when either tensor cannot be located in its buffer. The context of
// the source's buffer is cast unchecked, so the source must live in a buffer of this backend.
bool zarn_metal_buffer_cpy_tensor(zarn_metal_buffer * buf, const zarn_tensor * src, zarn_tensor * dst) {
    // For a view, the buffer is taken from the tensor it refers to, while the address and size
    // still come from the view itself.
    const zarn_tensor * s = src->view_src ? src->view_src : src;
    auto * src_buf = (zarn_metal_buffer *) s->buffer->context;
    // Both sides must be reachable by the CPU for a plain memcpy. If either one is private its
    // address is only a number, so the copy has to go through the GPU.
    if (buf->is_shared && src_buf->is_shared) {
        memcpy(dst->data, src->data, zarn_nbytes(src));
        return true;
    }
    zarn_metal_buffer_id is = zarn_metal_buffer_get_id(src_buf, src);
    zarn_metal_buffer_id id = zarn_metal_buffer_get_id(buf, dst);
    if (is.metal == nullptr || id.metal == nullptr) {
        return false;
    }
    blit_and_wait(buf->device, [&](zarn_mtl_command_buffer * cb) { zarn_mtl_cb_blit_copy(cb, is.metal, is.offs, id.metal, id.offs, zarn_nbytes(src)); });
    return true;
}

// In a shared buffer the fill covers the full recorded size, and for a mapped buffer that means
// overwriting the caller's own memory. A private buffer has just one view, as
// zarn_metal_buffer_init is what creates it, so filling view 0 over its requested size is enough.
void zarn_metal_buffer_clear(zarn_metal_buffer * buf, uint8_t value) {
    if (buf->is_shared) {
        if (buf->size > 0) {
            memset(buf->base, value, buf->size);
        }
        return;
    }
    if (buf->views[0].metal == nullptr) {
        return;
    }
    blit_and_wait(buf->device, [&](zarn_mtl_command_buffer * cb) { zarn_mtl_cb_blit_fill(cb, buf->views[0].metal, 0, buf->views[0].size, value); });
}
