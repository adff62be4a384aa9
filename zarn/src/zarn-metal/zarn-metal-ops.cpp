// The encoding context of one command buffer: work nodes, barriers by memory overlap, fusion, and the
// host-side encoder of each operator (kernel, constants, argument record, bindings, grid).
#define ZARN_FILE "zarn/src/zarn-metal/zarn-metal-ops"
#include "zarn-metal-impl.h"
#include "zarn-metal-kargs.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

// Bindings ------------------------------------------------------------------------------------------------

zarn_metal_buffer_id zarn_metal_get_buffer_id(const zarn_tensor * t) {
    // A missing tensor gives an empty binding instead of an error, so optional operands can be
    // passed straight through set_tensor.
    if (t == nullptr) {
        return { nullptr, 0 };
    }
    // A view has no buffer to rely on here; the buffer comes from the tensor it looks into. The
    // lookup below still receives t itself, because the offset has to be that of the view and not
    // of its base.
    const zarn_tensor * base = t->view_src ? t->view_src : t;
    if (base->buffer == nullptr) {
        return { nullptr, 0 };
    }
    return zarn_metal_buffer_get_id((const zarn_metal_buffer *) base->buffer->context, t);
}

namespace {

// Kernel names and keys are cut at 255 characters, as their 256-byte buffers allow.
__attribute__((format(printf, 2, 3))) void fmt(char * buf, const char * f, ...) {
    // The size passed to vsnprintf is a fixed 256, not the caller's real array size, so buf has to
    // be at least 256 bytes long. A shorter array would be overrun by a long kernel name.
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, 256, f, ap);
    va_end(ap);
}

// Pipelines -----------------------------------------------------------------------------------------------

struct cv_entry {
    // Position in the constant table of zarn_metal_cv, which is the number under which the kernel
    // reads the constant.
    int     index;
    int64_t value;
};

// Looks a pipeline up by key and compiles the function named base on a miss. On a hit the
// constants are not looked at, so the key has to spell out every value that is passed in them; two
// variants that share a key would silently share whichever was compiled first.
zarn_metal_pipeline_info get_pipeline(zarn_metal_library * lib, const char * base, const char * key,
                                      std::initializer_list<cv_entry> constants = {}) {
    zarn_metal_pipeline_info info = zarn_metal_library_get_pipeline(lib, key);
    if (info.pipeline == nullptr) {
        zarn_metal_cv cv;
        for (const cv_entry & c : constants) {
            cv.values[c.index] = c.value;
        }
        // A kernel without constants is compiled with a null table, which keeps it apart from one
        // whose constants happen to be zero.
        info = zarn_metal_library_compile_pipeline(lib, base, key, constants.size() > 0 ? &cv : nullptr);
    }
    // an encoder never dispatches without a pipeline
    if (info.pipeline == nullptr) {
        ZARN_ABORT("missing kernel '%s' (pipeline '%s')", base, key);
    }
    return info;
}

void set_pipeline(zarn_metal_op * ctx, const zarn_metal_pipeline_info & p) {
    zarn_mtl_encoder_set_pipeline(ctx->enc, p.pipeline->obj);
}

// Sends a record by its raw bytes at index 0, which is why the encoders that use it number their
// tensors from 1. T must be a plain struct laid out as the kernel expects.
template <typename T> void set_bytes(zarn_metal_op * ctx, const T & args) {
    zarn_mtl_encoder_set_bytes(ctx->enc, &args, sizeof(args), 0);
}

void set_tensor(zarn_metal_op * ctx, const zarn_tensor * t, int index, size_t extra_offs = 0) {
    zarn_metal_buffer_id id = zarn_metal_get_buffer_id(t);
    // The extra offset is added only to a real buffer. It lets a kernel address scratch space that
    // lies behind a tensor's data, as the sort, cumulative sum, attention and expert encoders do.
    zarn_mtl_encoder_set_buffer(ctx->enc, id.metal, id.metal ? id.offs + extra_offs : 0, index);
}

// g0 to g2 count threadgroups and t0 to t2 count threads in one group, so the work items launched
// are their product. Group counts are narrowed to 32 bits, and a caller that computes them from
// 64-bit extents has to stay below that.
void dispatch(zarn_metal_op * ctx, int64_t g0, int64_t g1, int64_t g2, int t0, int t1, int t2) {
    const uint32_t tg[3]  = { (uint32_t) g0, (uint32_t) g1, (uint32_t) g2 };
    const uint32_t tpg[3] = { (uint32_t) t0, (uint32_t) t1, (uint32_t) t2 };
    zarn_mtl_encoder_dispatch(ctx->enc, tg, tpg);
}

// The two calls belong together. After the barrier, earlier writes are visible to later
// dispatches, so the recorded ranges no longer conflict with anything; clearing them without the
// barrier would hide real overlaps, and a barrier without clearing would cause needless further
// ones.
void concurrency_reset(zarn_metal_op * ctx) {
    zarn_mtl_encoder_memory_barrier(ctx->enc);
    zarn_mem_ranges_reset(ctx->mem_ranges);
}

// The limit belongs to the compiled pipeline and not to the device, so it can be asked for only
// after get_pipeline has returned.
int max_threads(const zarn_metal_pipeline_info & p) {
    return zarn_metal_pipeline_max_theads_per_threadgroup(p);
}

const char * tname(zarn_type t) {
    return zarn_type_name(t);
}

// Data movement -------------------------------------------------------------------------------------------

zarn_metal_pipeline_info pipeline_cpy(zarn_metal_library * lib, zarn_type tsrc, zarn_type tdst) {
    // The name holds both types, and the copy, set and whole-source paths go through here, so they
    // share the cached pipelines.
    char name[256];
    fmt(name, "kernel_cpy_%s_%s", tname(tsrc), tname(tdst));
    return get_pipeline(lib, name, name);
}

// Copy launch geometry shared by CPY and SET.
void cpy_geometry(const zarn_tensor * src, zarn_type tdst, int64_t * nk0_out, int64_t grid[3], int tpg[3]) {
    const int64_t ne00 = src->ne[0], ne01 = src->ne[1];
    const int64_t bs_src = zarn_blck_size(src->type), bs_dst = zarn_blck_size(tdst);
    // nk0 is the count of items that threads step over in a row. A quantized source is unpacked 16
    // values per item, so a row of 4096 gives 256; a quantized destination is written one block
    // per item. The source is tested first, so it decides when both sides are quantized.
    int64_t nk0 = ne00;
    if (zarn_is_quantized(src->type)) {
        nk0 = ne00 / 16;
    } else if (zarn_is_quantized(tdst)) {
        nk0 = ne00 / bs_dst;
    }
    // The target is 256 threads per group, or fewer when the first two dimensions together do not
    // hold that many items.
    int64_t nth = std::min<int64_t>(nk0 * ne01, 256);
    int64_t nrptg = 1;
    // Short rows of unblocked types are packed several to a group. With rows of 100 and ten rows,
    // nth starts at 256, ceil(256 / 100) = 3 rows would need 300 threads, so it drops to 2 rows
    // with nth = 100, and the ten rows take 5 groups.
    if (bs_src == 1 && bs_dst == 1 && nk0 < nth) {
        nrptg = (nth + nk0 - 1) / nk0;
        if (nrptg * nk0 > 256) {
            nrptg--;
        }
        nth = nk0;
    }
    nth = std::min(nth, nk0);
    // A long row goes the other way and is split over nw0 groups: 1000 items with nth = 256 need
    // 4. Packing and splitting exclude each other, so nw0 is 1 as soon as a group holds more than
    // one row.
    const int64_t nw0 = nrptg == 1 ? (nk0 + nth - 1) / nth : 1;
    *nk0_out = nk0;
    grid[0] = nw0 * ((ne01 + nrptg - 1) / nrptg);
    grid[1] = src->ne[2];
    grid[2] = src->ne[3];
    tpg[0] = (int) nth;
    tpg[1] = (int) nrptg;
    tpg[2] = 1;
}

int op_cpy(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const int64_t ne00 = s0->ne[0];
    // A row that ends inside a quantization block could not be addressed, so whole blocks are
    // required up front.
    ZARN_ASSERT(ne00 % zarn_blck_size(op->src[0]->type) == 0);
    zarn_metal_pipeline_info p = pipeline_cpy(ctx->lib, s0->type, op->type);
    int64_t nk0, grid[3];
    int tpg[3];
    cpy_geometry(s0, op->type, &nk0, grid, tpg);
    zarn_metal_kargs_cpy args = {
        nk0, s0->ne[0], s0->ne[1], s0->ne[2], s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        op->ne[0], op->ne[1], op->ne[2], op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, grid[0], grid[1], grid[2], tpg[0], tpg[1], tpg[2]);
    // Encoders return how many graph nodes they consumed, which is 1 unless a chain was fused.
    return 1;
}

int op_get_rows(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    char name[256];
    fmt(name, "kernel_get_rows_%s", tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // A quantized row is unpacked 16 values per thread, so its thread count comes from ne[0] / 16.
    // The record carries both lengths.
    const int32_t ne00t = zarn_is_quantized(s0->type) ? (int32_t) (s0->ne[0] / 16) : (int32_t) s0->ne[0];
    zarn_metal_kargs_get_rows args = {
        ne00t, (int32_t) s0->ne[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) s1->ne[0], s1->nb[0], s1->nb[1], s1->nb[2], op->nb[1], op->nb[2], op->nb[3],
    };
    // Threads are limited by the row, so no thread starts past its end.
    const int nth = std::min(max_threads(p), ne00t);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    // The x axis covers every chosen row and every slice of it. With a row of 3000 floats and a
    // limit of 1024 threads, one row needs 3 groups, so ten indexes launch 30.
    dispatch(ctx, (int64_t) ((ne00t + nth - 1) / nth) * s1->ne[0], s1->ne[1], s1->ne[2], nth, 1, 1);
    return 1;
}

int op_set_rows(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    char name[256];
    fmt(name, "kernel_set_rows_%s_%s_%s", tname(s0->type), tname(s1->type), tname(op->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // The count is in blocks of the destination type, since a quantized row has to be written
    // block by block.
    const int nk0 = (int) (op->ne[0] / zarn_blck_size(op->type));
    const int mt = max_threads(p);
    int nth = 32;
    // Doubling stops at the first power of two that reaches the row length or the pipeline's
    // limit, so nth can end above nk0; the step below or the final minimum corrects that.
    while (nth < nk0 && nth < mt) {
        nth *= 2;
    }
    int nrptg = 1;
    // Rows shorter than nth share a group. For nk0 = 10, nth is 32 and ceil(32 / 10) = 4 rows take
    // 40 threads, each row with 10. If 40 exceeded the pipeline's limit, one row would be dropped
    // from the group.
    if (nk0 < nth) {
        nrptg = (nth + nk0 - 1) / nk0;
        if (mt < nrptg * nk0) {
            nrptg--;
        }
        nth = nk0;
    }
    zarn_metal_kargs_set_rows args = {
        nk0, (int32_t) s0->ne[1], s0->nb[1], s0->nb[2], s0->nb[3], (int32_t) s1->ne[1], (int32_t) s1->ne[2],
        s1->nb[0], s1->nb[1], s1->nb[2], op->nb[1], op->nb[2], op->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    // The minimum matters when nth came out of the doubling larger than the row, and it is a no-op
    // after packing.
    dispatch(ctx, (s0->ne[1] + nrptg - 1) / nrptg, s0->ne[2], s0->ne[3], std::min(nth, nk0), nrptg, 1);
    return 1;
}

// Shared by the repeat and the diagonal encoders, whose kernels read the same layout. Extents are
// narrowed to 32 bits, strides are not.
zarn_metal_kargs_repeat repeat_args(const zarn_tensor * s0, const zarn_tensor * op) {
    return {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
}

int op_repeat(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    char name[256];
    fmt(name, "kernel_repeat_%s", tname(op->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_repeat args = repeat_args(op->src[0], op);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, op->src[0], 1);
    set_tensor(ctx, op, 2);
    // One group for each destination row, with no more threads than the row has elements.
    dispatch(ctx, op->ne[1], op->ne[2], op->ne[3], (int) std::min<int64_t>(max_threads(p), op->ne[0]), 1, 1);
    return 1;
}

int op_concat(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    char name[256];
    fmt(name, "kernel_concat_%s", tname(op->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_concat args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) s1->ne[0], (int32_t) s1->ne[1], (int32_t) s1->ne[2], (int32_t) s1->ne[3], s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        zarn_get_op_params_i32(op, 0),
    };
    const int64_t ne0 = op->ne[0], ne1 = op->ne[1];
    // Aims at 256 threads per group, first from one row and then from several.
    int64_t nth = std::min<int64_t>(ne0, 256);
    int64_t nrptg = 1;
    if (ne0 < 256) {
        // Short rows are grouped, but never more rows than exist. For ne0 = 100 the rounded-up
        // count is 3, whose 300 threads exceed 256, so the division below settles on 2.
        nrptg = std::min((256 + nth - 1) / nth, ne1);
        if (nth * nrptg > 256) {
            nrptg = 256 / nth;
        }
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, (ne1 + nrptg - 1) / nrptg, op->ne[2], op->ne[3], (int) nth, (int) nrptg, 1);
    return 1;
}

// Elementwise ---------------------------------------------------------------------------------------------

int unary_code(const zarn_tensor * op) {
    // Maps an operator to the number that selects its formula inside the shared unary kernel. The
    // numbers go into constant 1200 and have to match the kernel's own, so they cannot be
    // renumbered on this side alone. The general unary operator looks its code up by kind.
    switch (op->op) {
        case ZARN_OP_SCALE:      return 10;
        case ZARN_OP_FILL:       return 11;
        case ZARN_OP_CLAMP:      return 12;
        case ZARN_OP_SQR:        return 13;
        case ZARN_OP_SQRT:       return 14;
        case ZARN_OP_SIN:        return 15;
        case ZARN_OP_COS:        return 16;
        case ZARN_OP_LOG:        return 17;
        case ZARN_OP_LEAKY_RELU: return 18;
        case ZARN_OP_UNARY: {
            // code by unary kind 0..21
            static const int k_codes[ZARN_UNARY_OP_COUNT] = {
                109, 110, 108, 111, 100, 107, 101, 102, 103, 105, 106, 112, 113, 114, 116, 115, 104, 121, 117, 118, 119, 120,
            };
            const int kind = (int) zarn_get_unary_op(op);
            // The kind indexes the table directly, so a value outside it stops the program before
            // the read.
            if (kind < 0 || kind >= ZARN_UNARY_OP_COUNT) {
                ZARN_ABORT("fatal error");
            }
            return k_codes[kind];
        }
        default:
            ZARN_ABORT("fatal error");
    }
}

int op_unary(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    // The kernel steps through a row by index, so elements within a row must be adjacent; rows
    // themselves may be strided.
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    zarn_metal_kargs_unary args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    };
    // Parameters that the operator does not use remain zero, as set above. The XIELU kind reads
    // its four values from slots 1 to 4, one further on than the plain operators, which start at
    // slot 0.
    switch (op->op) {
        case ZARN_OP_SCALE:      args.scale = zarn_get_op_params_f32(op, 0); args.bias = zarn_get_op_params_f32(op, 1); break;
        case ZARN_OP_LEAKY_RELU: args.slope = zarn_get_op_params_f32(op, 0); break;
        case ZARN_OP_CLAMP:      args.min = zarn_get_op_params_f32(op, 0); args.max = zarn_get_op_params_f32(op, 1); break;
        case ZARN_OP_FILL:       args.val = zarn_get_op_params_f32(op, 0); break;
        case ZARN_OP_UNARY:
            if (zarn_get_unary_op(op) == ZARN_UNARY_OP_XIELU) {
                args.slope = zarn_get_op_params_f32(op, 1);
                args.scale = zarn_get_op_params_f32(op, 2);
                args.bias  = zarn_get_op_params_f32(op, 3);
                args.val   = zarn_get_op_params_f32(op, 4);
            }
            break;
        default:
            break;
    }
    const int code = unary_code(op);
    // Rows whose length divides by 4 use the four-wide kernel variant, which handles a vector per
    // thread.
    const bool c4  = s0->ne[0] % 4 == 0;
    // Small contiguous tensors are treated as one flat array. The limit is on the element count
    // before the division by 4.
    const bool cnt = zarn_is_contiguous(s0) && zarn_nelements(op) < 32768;
    char base[256], key[256];
    fmt(base, "kernel_unary_%s_%s%s", tname(s0->type), tname(op->type), c4 ? "_4" : "");
    // The operator code and the flat flag are compile-time constants, so both are part of the key,
    // while the vector form is already in the base name.
    fmt(key, "%s_op=%d_cnt=%d", base, code, cnt ? 1 : 0);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1200, code }, { 1201, cnt ? 1 : 0 } });
    p.c4  = c4;
    p.cnt = cnt;
    // Row lengths become vector counts; the strides stay in bytes. This has to come before
    // set_bytes and before the thread count below, which reads args.ne00.
    if (p.c4) {
        args.ne00 /= 4;
        args.ne0 /= 4;
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    // Flat form: one thread per group and one group per item. A contiguous tensor of 4096 floats
    // launches 1024 groups when the vector kernel is used.
    if (p.cnt) {
        const int64_t n = zarn_nelements(op) / (p.c4 ? 4 : 1);
        dispatch(ctx, n, 1, 1, 1, 1, 1);
    } else {
        int nth = std::min(256, max_threads(p));
        nth = std::min(nth, args.ne00);
        // Row form: rows longer than nth are cut into several groups, all counted along x. A row
        // of 1000 items with 256 threads takes 4 groups.
        dispatch(ctx, (int64_t) ((args.ne00 + nth - 1) / nth) * args.ne01, args.ne02, args.ne03, nth, 1, 1);
    }
    return 1;
}

int bin_code(zarn_op op) {
    // Values of constant 1300 in the binary kernel. op_acc passes the code for addition as a
    // literal 0, so the two places have to agree.
    switch (op) {
        case ZARN_OP_ADD: return 0;
        case ZARN_OP_SUB: return 1;
        case ZARN_OP_MUL: return 2;
        case ZARN_OP_DIV: return 3;
        default: ZARN_ABORT("fatal error");
    }
}

// x + sin(a*x)^2 * b over [T, C] with per-channel a and b, one kernel for the chain MUL, SIN, SQR, MUL, ADD.
int op_snake_fused(zarn_metal_op * ctx, int idx, const zarn_tensor * x, const zarn_tensor * a, const zarn_tensor * b) {
    // The caller has checked the chain's first node only. The later nodes bring in further
    // operands and the real destination, so they are checked before anything is encoded. One
    // barrier covers the whole chain, and the loop therefore ends at the first conflict.
    for (int j = 1; j < 5; j++) {
        if (!zarn_mem_ranges_check(ctx->mem_ranges, ctx->node(idx + j))) {
            concurrency_reset(ctx);
            break;
        }
    }
    // The intermediate results are never stored; only the last node's tensor is written.
    const zarn_tensor * out = ctx->node(idx + 4);
    char name[256];
    fmt(name, "kernel_snake_%s", tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_snake args = { (int32_t) x->ne[0], (int32_t) x->ne[1] };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, x, 1);
    set_tensor(ctx, a, 2);
    set_tensor(ctx, b, 3);
    set_tensor(ctx, out, 4);
    // The data is handled as one flat array in groups of 256 threads, rounded up: 1000 by 3
    // elements are 3000 items in 12 groups, the last one partly idle.
    dispatch(ctx, ((int64_t) args.T * args.C + 255) / 256, 1, 1, 256, 1, 1);
    return 5;
}

// The snake chain starting at idx, when its tensors have the shapes and types the fused kernel takes.
bool snake_operands(const zarn_metal_op * ctx, int idx, const zarn_tensor ** x_out, const zarn_tensor ** a_out, const zarn_tensor ** b_out) {
    static const zarn_op k_snake_ops[5] = { ZARN_OP_MUL, ZARN_OP_SIN, ZARN_OP_SQR, ZARN_OP_MUL, ZARN_OP_ADD };
    // Matching the operators is not enough: can_fuse also makes sure that no intermediate result
    // is needed elsewhere and that all five nodes have one shape.
    if (!ctx->can_fuse(idx, k_snake_ops, 5)) {
        return false;
    }
    const zarn_tensor * mul1 = ctx->node(idx);
    const zarn_tensor * sqr  = ctx->node(idx + 2);
    const zarn_tensor * mul2 = ctx->node(idx + 3);
    const zarn_tensor * add  = ctx->node(idx + 4);
    // Multiplication commutes, so the operand with the result's shape is taken as x and the other
    // as a. If both have that shape the first one is x, and the test on a's row length below then
    // decides.
    const bool first = zarn_are_same_shape(mul1->src[0], mul1);
    const zarn_tensor * x = first ? mul1->src[0] : mul1->src[1];
    const zarn_tensor * a = first ? mul1->src[1] : mul1->src[0];
    const zarn_tensor * b = mul2->src[0] == sqr ? mul2->src[1] : mul2->src[0];
    // The chain has to add back the very tensor it began with. Comparing pointers means that an
    // equal but separate tensor does not qualify.
    const zarn_tensor * x2 = add->src[0] == mul2 ? add->src[1] : add->src[0];
    if (x2 != x || a == nullptr || b == nullptr) {
        return false;
    }
    const zarn_type t = x->type;
    if (t != ZARN_TYPE_F32 && t != ZARN_TYPE_F16 && t != ZARN_TYPE_BF16) {
        return false;
    }
    // All five results must have x's type, because the fused kernel is chosen by that single type.
    for (int j = 0; j < 5; j++) {
        if (ctx->node(idx + j)->type != t) {
            return false;
        }
    }
    // a and b hold one factor per channel, so their shape is [1, C]. They stay F32 even when x is
    // a half-precision type.
    if (a->type != ZARN_TYPE_F32 || b->type != ZARN_TYPE_F32 || !zarn_are_same_shape(a, b) || a->ne[0] != 1 || a->ne[1] != x->ne[1]) {
        return false;
    }
    // The kernel gets only two sizes and no strides, so each tensor has to be contiguous and at
    // most two-dimensional.
    for (const zarn_tensor * u : { x, add, a, b }) {
        if (u->ne[2] != 1 || u->ne[3] != 1 || !zarn_is_contiguous(u)) {
            return false;
        }
    }
    *x_out = x;
    *a_out = a;
    *b_out = b;
    return true;
}

int op_bin(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    // The five-node chain is tried before anything else, as its first node is an ordinary
    // multiplication. Its operands are checked by snake_operands, so the assertions below do not
    // apply to it.
    if (ctx->use_fusion && op->op == ZARN_OP_MUL) {
        const zarn_tensor * x = nullptr, * a = nullptr, * b = nullptr;
        if (snake_operands(ctx, idx, &x, &a, &b)) {
            return op_snake_fused(ctx, idx, x, a, b);
        }
    }
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[1]));
    zarn_metal_kargs_bin args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) s1->ne[0], (int32_t) s1->ne[1], (int32_t) s1->ne[2], (int32_t) s1->ne[3], s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        0, { 0, 0, 0, 0, 0, 0, 0, 0 },
    };
    const zarn_metal_buffer_id id1 = zarn_metal_get_buffer_id(s1);
    // The second operand's offset travels in the record and its buffer is bound at offset 0. That
    // is what allows several second operands in one buffer to share a single binding.
    args.o1[0] = id1.offs;

    int n_fuse = 1;
    if (ctx->use_fusion) {
        const zarn_op add2[2] = { ZARN_OP_ADD, ZARN_OP_ADD };
        // Each round tries to append one addition to the chain. Seven rounds after the first node
        // give at most eight, the capacity of o1.
        for (int j = 0; j < 7; j++) {
            if (op->op != ZARN_OP_ADD || !ctx->can_fuse(idx + j, add2, 2)) {
                break;
            }
            const zarn_tensor * a = ctx->node(idx + j);
            const zarn_tensor * b = ctx->node(idx + j + 1);
            const zarn_tensor * sa = a->src[1];
            const zarn_tensor * sb = b->src[1];
            // The running sum must be the first operand of the next addition, and all addends must
            // share type and layout, because the record has room for one set of extents and
            // strides.
            if (b->src[0] != a || sb->type != sa->type || !zarn_are_same_layout(sa, sb)) {
                break;
            }
            const zarn_metal_buffer_id idb = zarn_metal_get_buffer_id(sb);
            // A single buffer is bound for all addends, so an addend in another buffer ends the
            // chain.
            if (idb.metal != id1.metal) {
                break;
            }
            args.o1[j + 1] = idb.offs;
            // Entry j + 1 was filled just before, so the chain now covers nodes idx to idx + j +
            // 1, which is j + 2 nodes.
            n_fuse = j + 2;
        }
        if (n_fuse > 1 && ctx->debug_fusion > 1) {
            ZARN_LOG_DEBUG("%s: fuse: ADD x %d\n", "zarn_metal_op_bin", n_fuse);
        }
    }

    const int code = bin_code(op->op);
    const bool c4 = s0->ne[0] % 4 == 0 && s1->ne[0] % 4 == 0;
    // Marks a small operation whose second operand is one contiguous row applied to every row.
    // Such a case is launched flat, without row bookkeeping.
    const bool rb = zarn_is_contiguous(s0) && zarn_is_contiguous(s1) && zarn_nrows(s1) == 1 && zarn_nelements(op) < 65536;
    // Set when the row lengths differ, so that the kernel handles the broadcast within a row; the
    // value is a compile-time constant and part of the key.
    const bool cb = s0->ne[0] != s1->ne[0];
    char base[256], key[256];
    fmt(base, "kernel_bin_fuse_%s_%s_%s%s", tname(s0->type), tname(s1->type), tname(op->type), c4 ? "_4" : "");
    fmt(key, "%s_op=%d_nf=%d_rb=%d_cb=%d", base, code, n_fuse, rb ? 1 : 0, cb ? 1 : 0);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1300, code }, { 1301, n_fuse }, { 1302, rb ? 1 : 0 }, { 1303, cb ? 1 : 0 } });
    p.c4  = c4;
    p.cnt = rb;

    zarn_tensor * dst = op;
    if (n_fuse > 1) {
        // The fused result belongs in the last addition's tensor; the tensors in between are left
        // unwritten.
        dst = ctx->node(idx + n_fuse - 1);
        // The first node was checked by encode_impl. The others add their own addends and
        // destination, and a barrier after the dispatch would come too late for them.
        for (int j = 1; j < n_fuse; j++) {
            if (!zarn_mem_ranges_check(ctx->mem_ranges, ctx->node(idx + j))) {
                concurrency_reset(ctx);
                break;
            }
        }
    }
    // Converts the three row lengths to vectors of four. Strides and the offsets in o1 remain in
    // bytes.
    if (p.c4) {
        args.ne00 /= 4;
        args.ne10 /= 4;
        args.ne0 /= 4;
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    // Bound at offset 0 instead of through set_tensor, because o1 already contains the full
    // offset. Using both would add it twice.
    zarn_mtl_encoder_set_buffer(ctx->enc, id1.metal, 0, 2);
    set_tensor(ctx, dst, 3);
    if (p.cnt) {
        dispatch(ctx, args.ne0, zarn_nrows(op), 1, 1, 1, 1);
    } else {
        const int nth_max = std::min(256, max_threads(p));
        int nth = 1;
        // Gives the largest power of two below the row length, capped by nth_max: a row of 100
        // gets 64 threads, a row of 64 gets 32 and a row of 1 gets 1. It never exceeds the row
        // length.
        while (2 * nth < args.ne0 && nth < nth_max) {
            nth *= 2;
        }
        dispatch(ctx, args.ne01, args.ne02, args.ne03, nth, 1, 1);
    }
    // Tells the caller how many nodes are done, so that it neither encodes them again nor leaves
    // their memory ranges unrecorded.
    return n_fuse;
}

int op_glu(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    static const char * k_names[] = { "reglu", "geglu", "swiglu", "swiglu_oai", "geglu_erf", "geglu_quick" };
    ZARN_ASSERT(zarn_is_contiguous_1(op->src[0]));
    const int kind = (int) zarn_get_glu_op(op);
    // The kind indexes k_names, so values outside its six names stop here.
    if (op->op != ZARN_OP_GLU || kind < 0 || kind > 5) {
        ZARN_ABORT("fatal error");
    }
    if (s1) {
        ZARN_ASSERT(zarn_are_same_shape(op->src[0], op->src[1]));
    }
    char name[256];
    fmt(name, "kernel_%s_%s", k_names[kind], tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int32_t swapped = zarn_get_op_params_i32(op, 1);
    // Without a second source both inputs are halves of the first one, which is then bound twice
    // and told apart by starting element.
    const zarn_tensor * t1 = s1 ? s1 : s0;
    zarn_metal_kargs_glu args = {
        (int32_t) s0->ne[0], s0->nb[1], (int32_t) t1->ne[0], t1->nb[1], (int32_t) op->ne[0], op->nb[1],
        (!s1 && swapped) ? (int32_t) op->ne[0] : 0, (swapped || s1) ? 0 : (int32_t) op->ne[0],
        zarn_get_op_params_f32(op, 2), zarn_get_op_params_f32(op, 3),
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, t1, 2);
    set_tensor(ctx, op, 3);
    // Half the source row is the result's length in the one-tensor form. The lower limit of 1 in
    // the dispatch covers a source row with a single element.
    const int nth = (int) std::min<int64_t>(s0->ne[0] / 2, max_threads(p));
    dispatch(ctx, zarn_nrows(s0), 1, 1, std::max(nth, 1), 1, 1);
    return 1;
}

// Normalisation ---------------------------------------------------------------------------------------------

int op_norm(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const int32_t ne00 = (int32_t) s0->ne[0];
    zarn_metal_kargs_norm args{};
    args.ne00   = ne00;
    // Counted in vectors when the four-wide kernel is going to be used. The thread count below is
    // derived from it.
    args.ne00_t = ne00 % 4 == 0 ? ne00 / 4 : ne00;
    args.nb1 = op->nb[1]; args.nb2 = op->nb[2]; args.nb3 = op->nb[3];
    args.eps = zarn_get_op_params_f32(op, 0);
    // Slot 0 describes the source itself; slots 1 and 2 are filled only when a multiplication and
    // an addition are fused.
    args.nef1[0] = (int32_t) s0->ne[1]; args.nef2[0] = (int32_t) s0->ne[2]; args.nef3[0] = (int32_t) s0->ne[3];
    args.nbf1[0] = s0->nb[1]; args.nbf2[0] = s0->nb[2]; args.nbf3[0] = s0->nb[3];
    const zarn_tensor * b1 = s0;
    const zarn_tensor * b2 = s0;
    const zarn_tensor * b3 = s0;
    zarn_tensor * out = op;
    int n_fuse = 1;
    if (ctx->use_fusion) {
        // The first pair starts with whichever normalisation this node is, so one piece of code
        // fuses both kinds.
        const zarn_op ops2[2] = { op->op, ZARN_OP_MUL };
        const zarn_op ops3[2] = { ZARN_OP_MUL, ZARN_OP_ADD };
        if (ctx->can_fuse(idx, ops2, 2)) {
            zarn_tensor * mul = ctx->node(idx + 1);
            const zarn_tensor * w = mul->src[1];
            // The weight has to be the multiplication's second operand and as long as a row. It
            // may have fewer rows than the source, since its own extents go into the record, but
            // it cannot be broadcast within a row.
            if (mul->src[0] == op && w->ne[0] == ne00 && zarn_is_contiguous_rows(w) && mul->type == ZARN_TYPE_F32) {
                n_fuse = 2;
                b2 = w;
                out = mul;
                args.nef1[1] = (int32_t) w->ne[1]; args.nef2[1] = (int32_t) w->ne[2]; args.nef3[1] = (int32_t) w->ne[3];
                args.nbf1[1] = w->nb[1]; args.nbf2[1] = w->nb[2]; args.nbf3[1] = w->nb[3];
                // The addition is considered only after the multiplication was accepted; the
                // kernels exist as plain, multiply, and multiply then add, so there is no addition
                // alone.
                if (ctx->can_fuse(idx + 1, ops3, 2)) {
                    zarn_tensor * add = ctx->node(idx + 2);
                    const zarn_tensor * bb = add->src[1];
                    if (add->src[0] == mul && bb->ne[0] == ne00 && zarn_is_contiguous_rows(bb) && add->type == ZARN_TYPE_F32) {
                        // Each accepted step moves out to the newest node, so the result lands
                        // where the rest of the graph reads it.
                        n_fuse = 3;
                        b3 = bb;
                        out = add;
                        args.nef1[2] = (int32_t) bb->ne[1]; args.nef2[2] = (int32_t) bb->ne[2]; args.nef3[2] = (int32_t) bb->ne[3];
                        args.nbf1[2] = bb->nb[1]; args.nbf2[2] = bb->nb[2]; args.nbf3[2] = bb->nb[3];
                    }
                }
            }
        }
        if (n_fuse > 1 && ctx->debug_fusion > 1) {
            ZARN_LOG_DEBUG(n_fuse == 2 ? "%s: fuse: %s + MUL\n" : "%s: fuse: %s + MUL + ADD\n", "zarn_metal_op_norm", zarn_op_name(op->op));
        }
        // Runs after the chain length is final, because the weight, the bias and the fused
        // destination may overlap writes that are still pending.
        for (int j = 1; j < n_fuse; j++) {
            if (!zarn_mem_ranges_check(ctx->mem_ranges, ctx->node(idx + j))) {
                concurrency_reset(ctx);
                break;
            }
        }
    }
    const bool c4 = op->ne[0] % 4 == 0;
    static const char * k_suffix[] = { "", "_mul", "_mul_add" };
    char name[256];
    // The suffix table is indexed by chain length minus one, so a chain of 3 selects the multiply
    // and add kernel.
    fmt(name, "kernel_%s%s_f32%s", op->op == ZARN_OP_NORM ? "norm" : "rms_norm", k_suffix[n_fuse - 1], c4 ? "_4" : "");
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    p.smem = 128;
    int nth = 32;
    while (nth < args.ne00_t && nth < max_threads(p)) {
        nth *= 2;
    }
    // Both limits are needed because the loop starts at 32: a row of 16 floats has 4 vectors, so
    // nth falls from 32 to 4.
    nth = std::min(nth, max_threads(p));
    nth = std::min(nth, args.ne00_t);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    // Without fusion b2 and b3 still point to the source, so these two slots are filled whichever
    // kernel runs.
    set_tensor(ctx, b2, 2);
    set_tensor(ctx, b3, 3);
    set_tensor(ctx, out, 4);
    (void) b1;
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return n_fuse;
}

// Soft max and rotary ----------------------------------------------------------------------------------------

int op_soft_max(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * mask = op->src[1];
    const zarn_tensor * sinks = op->src[2];
    // Only half and single precision masks have kernels. A missing mask selects the f32 kernel.
    ZARN_ASSERT(!op->src[1] || op->src[1]->type == ZARN_TYPE_F16 || op->src[1]->type == ZARN_TYPE_F32);
    const bool c4 = s0->ne[0] % 4 == 0;
    char name[256];
    fmt(name, "kernel_soft_max_%s%s", mask ? tname(mask->type) : "f32", c4 ? "_4" : "");
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    p.smem = 128;
    const float scale    = zarn_get_op_params_f32(op, 0);
    const float max_bias = zarn_get_op_params_f32(op, 1);
    const uint32_t n_head = (uint32_t) s0->ne[2];
    // Despite its name this is a power of two and not an exponent: the largest one that does not
    // exceed the head count. For 12 heads log2 is about 3.58, its floor is 3 and the value is 8.
    const int32_t n_head_log2 = 1u << (uint32_t) floorf(log2f((float) n_head));
    zarn_metal_kargs_soft_max args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], s0->nb[1], s0->nb[2], s0->nb[3],
        mask ? (int32_t) mask->ne[1] : 0, mask ? (int32_t) mask->ne[2] : 0, mask ? (int32_t) mask->ne[3] : 0,
        mask ? mask->nb[1] : 0, mask ? mask->nb[2] : 0, mask ? mask->nb[3] : 0,
        op->nb[1], op->nb[2], op->nb[3],
        scale, max_bias, powf(2.0f, -max_bias / n_head_log2), powf(2.0f, -max_bias / 2.0f / n_head_log2), n_head_log2,
    };
    const int64_t nrows = s0->ne[1] * s0->ne[2] * s0->ne[3];
    int nth = 32;
    // Thread counts grow only while all rows together use fewer than 256 threads, so one long row
    // gets many threads and many rows get 32 each. For a single row of 4096 in the vector form,
    // nth goes 32, 64, 128, 256 and stops.
    if (!c4) {
        if (s0->ne[0] > 32) {
            while (nth < s0->ne[0] && nth * nrows < 256) {
                nth *= 2;
            }
        }
    } else if (s0->ne[0] >= 132) {
        while (nth < s0->ne[0] / 4 && nth * nrows < 256) {
            nth *= 2;
        }
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    // A missing mask or sinks tensor is replaced by the source so that the binding is filled. The
    // zero mask extents in the record go with the missing mask.
    set_tensor(ctx, mask ? mask : s0, 2);
    set_tensor(ctx, sinks ? sinks : s0, 3);
    set_tensor(ctx, op, 4);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return 1;
}

int op_rope(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const zarn_tensor * s2 = op->src[2];
    const int64_t ne10 = s1->ne[0];
    const int64_t ne02 = s0->ne[2];
    // Positions come in whole sets per entry of the source's third dimension, so their count must
    // be a multiple of it.
    ZARN_ASSERT(ne10 % ne02 == 0);
    ZARN_ASSERT(ne10 >= ne02);
    const int mode = zarn_get_op_params_i32(op, 2);
    // The order of the tests matters. Mode 24 has bit 8 set as well, so it has to be compared
    // exactly before the bit test, or it would be taken for the multi kind; bit 2 wins over both.
    const char * kind = (mode & 2) ? "neox" : mode == 24 ? "vision" : ((mode & 8) || mode == 40) ? "multi" : "norm";
    if (strcmp(kind, "multi") == 0 || strcmp(kind, "vision") == 0) {
        // The multi and vision kinds read several position components per entry, and the assertion
        // sets the least length of the position tensor.
        ZARN_ASSERT(op->src[1]->ne[0]*4 >= op->src[0]->ne[2]);
    }
    // Mode 40 uses the multi kernel with a constant of its own, so the kernel name is the same and
    // only the key differs.
    const bool imrope  = mode == 40;
    const bool is_back = op->op == ZARN_OP_ROPE_BACK;
    char base[256], key[256];
    fmt(base, "kernel_rope_%s_%s", kind, tname(s0->type));
    fmt(key, "%s_imrope=%d_is_back=%d", base, imrope ? 1 : 0, is_back ? 1 : 0);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 800, imrope ? 1 : 0 }, { 801, is_back ? 1 : 0 } });
    zarn_metal_kargs_rope args{};
    args.ne00 = (int32_t) s0->ne[0]; args.ne01 = (int32_t) s0->ne[1]; args.ne02 = (int32_t) s0->ne[2]; args.ne03 = (int32_t) s0->ne[3];
    args.nb00 = s0->nb[0]; args.nb01 = s0->nb[1]; args.nb02 = s0->nb[2]; args.nb03 = s0->nb[3];
    args.ne0 = (int32_t) op->ne[0]; args.ne1 = (int32_t) op->ne[1]; args.ne2 = (int32_t) op->ne[2]; args.ne3 = (int32_t) op->ne[3];
    args.nb0 = op->nb[0]; args.nb1 = op->nb[1]; args.nb2 = op->nb[2]; args.nb3 = op->nb[3];
    // Parameter slots are fixed by the operator's builder. Slot 2 is the mode read above, slot 3
    // is not used here, and slots 11 to 14 hold the four section sizes.
    args.n_past      = zarn_get_op_params_i32(op, 0);
    args.n_dims      = zarn_get_op_params_i32(op, 1);
    args.n_ctx_orig  = zarn_get_op_params_i32(op, 4);
    args.freq_base   = zarn_get_op_params_f32(op, 5);
    args.freq_scale  = zarn_get_op_params_f32(op, 6);
    args.ext_factor  = zarn_get_op_params_f32(op, 7);
    args.attn_factor = zarn_get_op_params_f32(op, 8);
    args.beta_fast   = zarn_get_op_params_f32(op, 9);
    args.beta_slow   = zarn_get_op_params_f32(op, 10);
    args.sect_0 = zarn_get_op_params_i32(op, 11);
    args.sect_1 = zarn_get_op_params_i32(op, 12);
    args.sect_2 = zarn_get_op_params_i32(op, 13);
    args.sect_3 = zarn_get_op_params_i32(op, 14);
    // The kernel needs this flag, since slot 3 is bound to the source when there is no third
    // tensor.
    args.src2 = s2 != nullptr;
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, s2 ? s2 : s0, 3);
    set_tensor(ctx, op, 4);
    // One group per row with as many threads as elements, up to 1024.
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], (int) std::min<int64_t>(s0->ne[0], 1024), 1, 1);
    return 1;
}

// Per-expert bias rows and the Walsh-Hadamard shortcut ----------------------------------------------------------

zarn_metal_pipeline_info pipeline_base(zarn_metal_library * lib, zarn_op op) {
    // Has a kernel for this single operator; asking for another one is a programming error and
    // stops the program.
    if (op != ZARN_OP_ADD_ID) {
        ZARN_ABORT("fatal error");
    }
    return get_pipeline(lib, "kernel_add_id", "kernel_add_id");
}

int op_add_id(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const zarn_tensor * s2 = op->src[2];
    // There is one kernel for one combination of types, so the types are asserted and not built
    // into a name.
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[2]->type == ZARN_TYPE_I32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    zarn_metal_pipeline_info p = pipeline_base(ctx->lib, ZARN_OP_ADD_ID);
    zarn_metal_kargs_add_id args = { op->ne[0], op->ne[1], s0->nb[1], s0->nb[2], s1->nb[1], s2->nb[1] };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, s2, 3);
    set_tensor(ctx, op, 4);
    // The grid covers rows and planes only; the outermost dimension is fixed at one group.
    dispatch(ctx, s0->ne[1], s0->ne[2], 1, (int) std::min<int64_t>(s0->ne[0], max_threads(p)), 1, 1);
    return 1;
}

// Decides whether a matrix product marked with parameter 1 can be replaced by a Walsh-Hadamard
// transform of the second operand. The tensors must be contiguous floats of equal shape, and the
// row length one of the four for which this test allows a kernel. Otherwise op_mul_mat goes on
// with a real product.
bool is_hadamard_product(const zarn_tensor * op) {
    const zarn_tensor * s1 = op->src[1];
    const int64_t n = s1->ne[0];
    return zarn_get_op_params_i32(op, 1) == 1 && s1->type == ZARN_TYPE_F32 && op->type == ZARN_TYPE_F32 && zarn_is_contiguous(s1) &&
           zarn_is_contiguous(op) && zarn_are_same_shape(s1, op) && (n == 64 || n == 128 || n == 256 || n == 512);
}

int op_fwht(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s1 = op->src[1];
    char name[256];
    // The transform length is part of the function name, so each of the four lengths has its own
    // kernel.
    fmt(name, "kernel_fwht_f32_%d", (int) s1->ne[0]);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_fwht args = { (int32_t) zarn_nrows(s1) };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    // The first operand, the matrix, is not bound: the transform gives the product without reading
    // it.
    set_tensor(ctx, s1, 1);
    set_tensor(ctx, op, 2);
    // one simdgroup per row, two rows per threadgroup unless the pipeline takes fewer than 64 threads
    if (max_threads(p) >= 64) {
        // Five rows are launched as 3 groups, the last of which has only one row to do. The
        // record's row count lets the kernel see where the rows end.
        dispatch(ctx, (args.nrows + 1) / 2, 1, 1, 64, 1, 1);
    } else {
        dispatch(ctx, args.nrows, 1, 1, 32, 1, 1);
    }
    return 1;
}

int op_count_equal(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    ZARN_ASSERT(op->src[0]->type == op->src[1]->type);
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_I32);
    ZARN_ASSERT(op->type == ZARN_TYPE_I64);
    // Keeps the number of matches within a signed 32-bit count.
    ZARN_ASSERT(zarn_nelements(op->src[0]) < (1LL << 31));
    const int64_t ne00 = s0->ne[0];
    // Rounds the row length up to a power of two times 32 threads, at most 32 simdgroups: a row of
    // 100 uses 4, a row of 1000 uses 32. Longer rows stay at 32.
    const int nsg = ne00 <= 32 ? 1 : ne00 <= 64 ? 2 : ne00 <= 128 ? 4 : ne00 <= 256 ? 8 : ne00 <= 512 ? 16 : 32;
    char base[256], key[256];
    fmt(base, "kernel_count_equal_%s", tname(s0->type));
    fmt(key, "%s_nsg=%d", base, nsg);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1100, nsg } });
    p.smem = 128;
    p.nsg = nsg;
    // the counter starts from zero: fill, then a barrier before the rows add to it
    ZARN_ASSERT(op->type == ZARN_TYPE_I64);
    zarn_metal_pipeline_info pm = get_pipeline(ctx->lib, "kernel_memset_i64", "kernel_memset_i64");
    zarn_metal_kargs_memset zero = { 0 };
    set_pipeline(ctx, pm);
    set_bytes(ctx, zero);
    set_tensor(ctx, op, 1);
    dispatch(ctx, 1, 1, 1, 1, 1, 1);
    // This barrier lies inside a single graph node, so the range check in encode_impl cannot
    // provide it. Without it the counting pass could run before the zero is stored.
    concurrency_reset(ctx);
    const int nth = nsg * 32;
    // The simdgroup count is compiled into the kernel, so the threads cannot be cut down to the
    // limit here; a pipeline that takes too few is an error.
    ZARN_ASSERT(nth <= zarn_metal_pipeline_max_theads_per_threadgroup(p));
    zarn_metal_kargs_count_equal args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return 1;
}

int op_silu_back(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    char name[256];
    fmt(name, "kernel_silu_back_%s", tname(op->src[0]->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_silu_back args = { zarn_nelements(op) };
    // Treats the tensors as flat arrays. The lower limit of 1 keeps the division in the dispatch
    // valid.
    const int64_t nth = std::max<int64_t>(1, std::min<int64_t>(args.ne, max_threads(p)));
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, op->src[0], 1);
    set_tensor(ctx, op->src[1], 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, (args.ne + nth - 1) / nth, 1, 1, (int) nth, 1, 1);
    return 1;
}

// Matrix products --------------------------------------------------------------------------------------------

struct mv_hints {
    // Ending of the kernel's name, empty for the general variant.
    const char * suffix;
    // Simdgroups per threadgroup, also compiled into the kernel.
    int          nsg;
    // Matrix rows handled together; whether that is per simdgroup or per threadgroup depends on
    // per_sg.
    int          nr0;
    // Threadgroup memory in bytes; zero means that the kernel uses none.
    int          smem;
    bool         per_sg; // threadgroups along x = ceil(ne01 / (nr0 * nsg))
};

// Gives the launch parameters for one matrix-vector kernel by weight type. The values describe how
// the kernels are written, so they cannot be tuned here without changing the kernel as well.
mv_hints mul_mv_hints(zarn_type t, int64_t ne00) {
    switch (t) {
        case ZARN_TYPE_F32: case ZARN_TYPE_F16: case ZARN_TYPE_BF16:
            // For rows below 32 there is too little work to share among simdgroups, so one
            // simdgroup takes 32 matrix rows instead.
            if (ne00 < 32) {
                return { "_short", 1, 32, 0, false };
            }
            // Long plain rows are shared by up to four simdgroups, one per started 128 elements:
            // 300 elements use 3. The rows per group stay at 2 whatever the simdgroup count, hence
            // the false at the end.
            return { ne00 % 4 == 0 ? "_4" : "", (int) std::min<int64_t>(4, (ne00 + 127) / 128), 2, 256, false };
        case ZARN_TYPE_Q8_0:
            return { "", 4, 2, 256, false };
        case ZARN_TYPE_Q4_0: case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_0: case ZARN_TYPE_Q5_1: case ZARN_TYPE_Q2_K:
        case ZARN_TYPE_IQ1_S: case ZARN_TYPE_IQ2_S: case ZARN_TYPE_IQ1_M:
            return { "", 2, 4, 0, true };
        case ZARN_TYPE_Q3_K: case ZARN_TYPE_Q4_K: case ZARN_TYPE_Q6_K:
            return { "", 2, 2, 0, true };
        case ZARN_TYPE_Q5_K:
            return { "", 2, 1, 0, true };
        // These types need differing amounts of threadgroup memory, while the other launch values
        // are the same for the four of them.
        case ZARN_TYPE_IQ2_XXS: return { "", 2, 4, 2176, true };
        case ZARN_TYPE_IQ2_XS:  return { "", 2, 4, 4224, true };
        case ZARN_TYPE_IQ3_XXS: return { "", 2, 4, 1152, true };
        case ZARN_TYPE_IQ3_S:   return { "", 2, 4, 2048, true };
        case ZARN_TYPE_IQ4_NL: case ZARN_TYPE_IQ4_XS: case ZARN_TYPE_MXFP4:
            return { "", 2, 2, 128, true };
        case ZARN_TYPE_Q1_0: case ZARN_TYPE_Q2_0:
            return { "", 2, 8, 0, true };
        default:
            ZARN_LOG_ERROR("Asserting on type %d\n", (int) t);
            ZARN_ABORT("not implemented");
    }
}

// Tells whether the small-batch kernel handles this weight type with ne11 columns. One column
// always goes to the plain vector path, and the K types join only from four columns on.
bool ext_weight_type(zarn_type t, int64_t ne11) {
    switch (t) {
        case ZARN_TYPE_F32: case ZARN_TYPE_F16: case ZARN_TYPE_BF16: case ZARN_TYPE_Q1_0: case ZARN_TYPE_Q2_0: case ZARN_TYPE_Q4_0:
        case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_0: case ZARN_TYPE_Q5_1: case ZARN_TYPE_Q8_0: case ZARN_TYPE_MXFP4: case ZARN_TYPE_IQ4_NL:
            return ne11 >= 2 && ne11 <= 8;
        case ZARN_TYPE_Q2_K: case ZARN_TYPE_Q3_K: case ZARN_TYPE_Q4_K: case ZARN_TYPE_Q5_K: case ZARN_TYPE_Q6_K:
            return ne11 >= 4 && ne11 <= 8;
        default:
            return false;
    }
}

int op_mul_mat(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const int64_t ne00 = s0->ne[0], ne01 = s0->ne[1], ne02 = s0->ne[2], ne03 = s0->ne[3];
    const int64_t ne10 = s1->ne[0], ne11 = s1->ne[1], ne12 = s1->ne[2], ne13 = s1->ne[3];
    // Tested before the shape assertions, because this route does not use the first operand and
    // takes its shape from the second.
    if (is_hadamard_product(op)) {
        return op_fwht(ctx, idx);
    }
    ZARN_ASSERT(ne00 == ne10);
    // The second operand may have more batches than the first, which is then reused. Eight batches
    // against two give r2 = 4, and a remainder would leave a batch without a partner.
    ZARN_ASSERT(ne12 % ne02 == 0);
    ZARN_ASSERT(ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const zarn_metal_device_props & props = ctx->device->props;

    // First of three routes: 2 to 8 columns with a row length that is a multiple of 128. The next
    // takes more than 8 columns with simdgroup matrix support, and the last takes whatever
    // remains.
    if (s1->type == ZARN_TYPE_F32 && ne00 % 128 == 0 && ext_weight_type(s0->type, ne11)) {
        const int nsg = 2;
        // Splits the 32 lanes of a simdgroup between walking along the row and covering matrix
        // rows. With 16 along the row, 2 rows remain per simdgroup and 4 per group; with 8 there
        // are 4 and 8.
        const int nxpsg = (ne00 % 256 == 0 && ne11 < 3) ? 16 : 8;
        const int nypsg = 32 / nxpsg;
        const int r0ptg = nypsg * nsg;
        // Columns per threadgroup, indexed by the column count. Six columns become two groups of 3
        // and seven become groups of 4 and 3. Entries 0 and 1 are not reached, because
        // ext_weight_type accepts no fewer than 2 columns.
        static const int k_r1ptg[9] = { 0, 0, 2, 3, 4, 5, 3, 4, 4 };
        const int r1ptg = k_r1ptg[ne11];
        // The factors are stored as 16-bit values in the record, so larger ones would be cut off
        // without notice.
        if (ne12 > INT16_MAX || r2 > INT16_MAX || r3 > INT16_MAX) {
            ZARN_ABORT("ZARN_ASSERT(%s) failed", "ne12 <= INT16_MAX && r2 <= INT16_MAX && r3 <= INT16_MAX");
        }
        char base[256], key[256];
        fmt(base, "kernel_mul_mv_ext_%s_%s_r1_%d", tname(s0->type), tname(s1->type), r1ptg);
        fmt(key, "%s_nsg=%d_nxpsg=%d_ne12=%d_r2=%d_r3=%d", base, nsg, nxpsg, (int) ne12, (int) r2, (int) r3);
        // The batch layout is compiled into the pipeline, so a new batch size means a new
        // compilation and needs its place in the key.
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 600, nsg }, { 601, nxpsg }, { 602, ne12 }, { 603, r2 }, { 604, r3 } });
        zarn_metal_kargs_mul_mv_ext args = {
            (int32_t) ne00, (int32_t) ne01, (int32_t) ne02, s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
            (int32_t) ne10, (int32_t) ne11, (int32_t) ne12, s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
            (int32_t) op->ne[0], (int32_t) op->ne[1], (int16_t) r2, (int16_t) r3,
        };
        set_pipeline(ctx, p);
        set_bytes(ctx, args);
        set_tensor(ctx, s0, 1);
        set_tensor(ctx, s1, 2);
        set_tensor(ctx, op, 3);
        // x covers matrix rows, y covers columns and z covers batches, each rounded up to whole
        // groups.
        dispatch(ctx, (ne01 + r0ptg - 1) / r0ptg, (ne11 + r1ptg - 1) / r1ptg, ne12 * ne13, 32, nsg, 1);
        return 1;
    }

    // The matrix kernel needs weights and inputs in their natural dimension order, rows of at
    // least 64 and more than 8 columns, where the tiles start to pay off.
    if (!zarn_is_transposed(s0) && !zarn_is_transposed(s1) && props.has_simdgroup_mm && ne00 >= 64 && ne11 > 8) {
        const int nr1 = props.has_tensor ? 128 : 32;
        // Bounds checks are compiled in only when they are needed: for the input when a row does
        // not fill steps of 32, and for the output when the last tile is partial.
        const bool bc_inp = ne00 % 32 != 0;
        const bool bc_out = op->ne[0] % 64 != 0 || op->ne[1] % nr1 != 0;
        if (ne12 > INT16_MAX || ne13 > INT16_MAX) {
            ZARN_ABORT("ZARN_ASSERT(%s) failed", "op->src[1]->ne[2] <= INT16_MAX && op->src[1]->ne[3] <= INT16_MAX");
        }
        char base[256], key[256];
        fmt(base, "kernel_mul_mm_%s_%s", tname(s0->type), tname(s1->type));
        fmt(key, "%s_bci=%d_bco=%d_ne12=%d_ne13=%d_r2=%d_r3=%d", base, bc_inp ? 1 : 0, bc_out ? 1 : 0,
                 (int) ne12, (int) ne13, (int) r2, (int) r3);
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key,
                                                  { { 700, bc_inp ? 1 : 0 }, { 701, bc_out ? 1 : 0 }, { 702, ne12 }, { 703, ne13 }, { 704, r2 }, { 705, r3 } });
        p.nsg  = 4;
        p.nr0  = 64;
        p.nr1  = nr1;
        // The memory grows from 6144 to 8192 bytes when output bounds are checked; the tensor
        // variant uses 4096 in either case.
        p.smem = props.has_tensor ? 4096 : (bc_out ? 8192 : 6144);
        zarn_metal_kargs_mul_mm args = {
            (int32_t) ne00, (int32_t) ne02, s0->nb[1], s0->nb[2], s0->nb[3], (int32_t) ne12,
            s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3], (int32_t) op->ne[0], (int32_t) op->ne[1], (int16_t) r2, (int16_t) r3,
        };
        set_pipeline(ctx, p);
        set_bytes(ctx, args);
        set_tensor(ctx, s0, 1);
        set_tensor(ctx, s1, 2);
        set_tensor(ctx, op, 3);
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
        // Tiles of 64 rows by nr1 columns. For 4096 rows and 100 columns with nr1 = 32 this gives
        // 4 by 64 groups per batch, each with 4 simdgroups.
        dispatch(ctx, (ne11 + p.nr1 - 1) / p.nr1, (ne01 + p.nr0 - 1) / p.nr0, ne12 * ne13, 32, p.nsg, 1);
        return 1;
    }

    const mv_hints h = mul_mv_hints(s0->type, ne00);
    if (ne12 > INT16_MAX || ne13 > INT16_MAX) {
        ZARN_ABORT("ZARN_ASSERT(%s) failed", "ne12 <= INT16_MAX && ne13 <= INT16_MAX");
    }
    char base[256], key[256];
    fmt(base, "kernel_mul_mv_%s_%s%s", tname(s0->type), tname(s1->type), h.suffix);
    fmt(key, "%s_nsg=%d_ne12=%d_r2=%d_r3=%d", base, h.nsg, (int) ne12, (int) r2, (int) r3);
    // The constant numbers are shared with the small-batch kernel above; 601 belongs to that
    // kernel alone and is left out here.
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 600, h.nsg }, { 602, ne12 }, { 603, r2 }, { 604, r3 } });
    p.nsg  = h.nsg;
    p.nr0  = h.nr0;
    p.nr1  = 1;
    p.smem = (uint64_t) h.smem;
    zarn_metal_kargs_mul_mv args = {
        (int32_t) ne00, (int32_t) ne01, (int32_t) ne02, s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) ne10, (int32_t) ne11, (int32_t) ne12, s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], p.nr0, (int16_t) r2, (int16_t) r3,
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    // Setting threadgroup memory is skipped for kernels that declare none.
    if (p.smem > 0) {
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    }
    // When simdgroups work on rows of their own, a group covers nr0 * nsg rows, otherwise they
    // share the same nr0 rows. With 100 rows, Q4_0 takes 8 per group and needs 13 groups, while
    // long F32 rows take 2 per group and need 50.
    const int64_t per_tg = h.per_sg ? (int64_t) p.nr0 * p.nsg : p.nr0;
    dispatch(ctx, (ne01 + per_tg - 1) / per_tg, (ne11 + p.nr1 - 1) / p.nr1, ne12 * ne13, 32, p.nsg, 1);
    return 1;
}

// Reductions and shape operators ------------------------------------------------------------------------------

template <typename T> T pad_like(const zarn_tensor * s0, const zarn_tensor * op) {
    // Fills the sixteen extents and strides that several records have in common. Fields that a
    // record adds, such as padding or shift amounts, start at zero and are set by the caller
    // afterwards.
    T a{};
    a.ne00 = s0->ne[0]; a.ne01 = s0->ne[1]; a.ne02 = s0->ne[2]; a.ne03 = s0->ne[3];
    a.nb00 = s0->nb[0]; a.nb01 = s0->nb[1]; a.nb02 = s0->nb[2]; a.nb03 = s0->nb[3];
    a.ne0 = op->ne[0]; a.ne1 = op->ne[1]; a.ne2 = op->ne[2]; a.ne3 = op->ne[3];
    a.nb0 = op->nb[0]; a.nb1 = op->nb[1]; a.nb2 = op->nb[2]; a.nb3 = op->nb[3];
    return a;
}

// threads: 32, doubled while below n and below the pipeline's maximum
int doubling_from_32(int64_t n, int max) {
    // The result is at least 32 even if n or max is smaller, so a caller that needs those limits
    // has to apply them itself.
    int nth = 32;
    while (nth < n && nth < max) {
        nth *= 2;
    }
    return nth;
}

int op_sum(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    char name[256];
    fmt(name, "kernel_op_sum_%s", tname(op->src[0]->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_sum args = { (uint64_t) zarn_nelements(op->src[0]) };
    const int mt = max_threads(p);
    int64_t nth = doubling_from_32((int64_t) args.np, mt);
    // Applies both limits, as the doubling may have gone past either one. For 5 elements nth
    // becomes 5.
    nth = std::min<int64_t>(std::min<int64_t>(mt, nth), (int64_t) args.np);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, op->src[0], 1);
    set_tensor(ctx, op, 2);
    // One 4-byte partial sum for each started set of 32 threads: 256 threads need 32 bytes.
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, (size_t) ((nth + 31) / 32) * 4, 0);
    // A single group reduces the whole tensor, so the kernel's threads have to step through all np
    // elements themselves.
    dispatch(ctx, 1, 1, 1, (int) std::max<int64_t>(nth, 1), 1, 1);
    return 1;
}

int op_sum_rows(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    // Sum and mean share one kernel and differ only in a constant, so anything else arriving here
    // would be computed as a mean.
    if (op->op != ZARN_OP_SUM_ROWS && op->op != ZARN_OP_MEAN) {
        ZARN_ABORT("fatal error");
    }
    const bool c4 = s0->ne[0] % 4 == 0;
    char base[256], key[256];
    fmt(base, "kernel_sum_rows_%s_%s%s", tname(s0->type), tname(op->type), c4 ? "_4" : "");
    const int code = op->op == ZARN_OP_SUM_ROWS ? 10 : 11;
    fmt(key, "%s_op=%d", base, code);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1400, code } });
    // The vector kernel keeps four floats where the scalar one keeps one, so it needs four times
    // the memory.
    p.smem = c4 ? 512 : 128;
    p.c4 = c4;
    zarn_metal_kargs_sum_rows args = pad_like<zarn_metal_kargs_sum_rows>(s0, op);
    if (c4) {
        args.ne00 /= 4;
        args.ne0 /= 4;
    }
    const int mt = max_threads(p);
    int64_t nth = doubling_from_32(args.ne00, mt);
    // Uses the row length after the division by 4, so the limit is the number of vectors in the
    // row.
    nth = std::min<int64_t>(std::min<int64_t>(mt, nth), args.ne00);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], (int) nth, 1, 1);
    return 1;
}

int op_cumsum(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    char name[256];
    fmt(name, "kernel_cumsum_blk_%s", tname(s0->type));
    zarn_metal_pipeline_info blk = get_pipeline(ctx->lib, name, name);
    fmt(name, "kernel_cumsum_add_%s", tname(s0->type));
    zarn_metal_pipeline_info add = get_pipeline(ctx->lib, name, name);
    const int64_t ne00 = s0->ne[0];
    int nth = 1;
    // Picks the block length: the smallest power of two that holds the row, or the largest that
    // the pipeline allows.
    while (nth < ne00 && 2 * nth <= max_threads(blk)) {
        nth *= 2;
    }
    // The second pass has to sum all block totals within one block. A row has ceil(ne00 / nth)
    // totals, and this number is at most nth exactly when the row is no longer than nth squared.
    ZARN_ASSERT(ne00 <= (int64_t) nth*nth);
    zarn_metal_kargs_cumsum_blk a{};
    a.ne00 = ne00; a.ne01 = s0->ne[1]; a.ne02 = s0->ne[2]; a.ne03 = s0->ne[3];
    a.nb00 = s0->nb[0]; a.nb01 = s0->nb[1]; a.nb02 = s0->nb[2]; a.nb03 = s0->nb[3];
    // With ne00 = 1000 and nth = 256 a row has 4 blocks. Their totals are packed as 4-byte values,
    // so nbt1 is 16 bytes, and the outer strides follow from the row and plane counts.
    a.net0 = (ne00 + nth - 1) / nth; a.net1 = s0->ne[1]; a.net2 = s0->ne[2]; a.net3 = s0->ne[3];
    a.nbt0 = 4; a.nbt1 = (uint64_t) a.net0 * 4; a.nbt2 = a.nbt1 * s0->ne[1]; a.nbt3 = a.nbt2 * s0->ne[2];
    a.outb = nth < ne00;
    // the block totals live right behind the destination's data, in its own allocation
    const size_t scratch = zarn_nbytes(op);
    // First pass: a prefix sum inside each block, written to the destination, with the block
    // totals going to scratch when outb is set.
    set_pipeline(ctx, blk);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2, scratch);
    set_tensor(ctx, op, 3);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, 128, 0);
    dispatch(ctx, a.net0 * s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    // A row that fits in one block is finished after the first pass, and the scratch area is not
    // used.
    if (!a.outb) {
        return 1;
    }
    // The three passes belong to one node and feed each other, so the barriers between them have
    // to be placed by hand.
    concurrency_reset(ctx);
    // Second pass: the same kernel runs over the totals, in place in scratch. Its source extents
    // and strides are replaced by those of the table, and outb is cleared because the totals fit
    // in one block.
    zarn_metal_kargs_cumsum_blk b = a;
    b.ne00 = a.net0;
    b.nb00 = a.nbt0; b.nb01 = a.nbt1; b.nb02 = a.nbt2; b.nb03 = a.nbt3;
    b.outb = false;
    set_pipeline(ctx, blk);
    set_bytes(ctx, b);
    // Scratch is bound to three slots, though the pass is told not to emit totals again.
    set_tensor(ctx, op, 1, scratch);
    set_tensor(ctx, op, 2, scratch);
    set_tensor(ctx, op, 3, scratch);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, 128, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    concurrency_reset(ctx);
    zarn_metal_kargs_cumsum_add c{};
    c.ne00 = a.ne00; c.ne01 = a.ne01; c.ne02 = a.ne02; c.ne03 = a.ne03;
    c.nb00 = a.nb00; c.nb01 = a.nb01; c.nb02 = a.nb02; c.nb03 = a.nb03;
    c.net0 = a.net0; c.net1 = a.net1; c.net2 = a.net2; c.net3 = a.net3;
    c.nbt0 = a.nbt0; c.nbt1 = a.nbt1; c.nbt2 = a.nbt2; c.nbt3 = a.nbt3;
    // Third pass: adds the accumulated totals to the blocks in the destination. It keeps the first
    // pass's grid, so each group works on the same block as before.
    set_pipeline(ctx, add);
    set_bytes(ctx, c);
    set_tensor(ctx, op, 1, scratch);
    set_tensor(ctx, op, 2);
    dispatch(ctx, a.net0 * s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return 1;
}

int op_argmax(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(zarn_is_contiguous_1(op->src[0]));
    // The kernel is given only the row stride, so the elements of a row have to be adjacent.
    ZARN_ASSERT(op->src[0]->nb[0] == zarn_type_size(op->src[0]->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, "kernel_argmax_f32", "kernel_argmax_f32");
    p.smem = 256;
    zarn_metal_kargs_argmax args = { s0->ne[0], s0->nb[1] };
    const int64_t nrows = zarn_nrows(s0);
    int nth = 32;
    // More threads are used only while all rows together stay below 256: a single row of 1000 gets
    // 256 threads, and eight or more rows keep 32 each.
    while (nth < s0->ne[0] && nth * nrows < 256) {
        nth *= 2;
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, nrows, 1, 1, nth, 1, 1);
    return 1;
}

int op_tri(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(op->op == ZARN_OP_TRI);
    ZARN_ASSERT(op->src[0]->nb[0] == zarn_type_size(op->src[0]->type));
    char name[256];
    // The operator's parameter 0 is part of the function name, so each variant is a separate
    // kernel and not a constant.
    fmt(name, "kernel_%s_%s_%d", "tri", tname(s0->type), zarn_get_op_params_i32(op, 0));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_tri args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    const int mt = max_threads(p);
    // The doubling may overshoot either limit, so both are applied again. A row of 10 gets 10
    // threads.
    const int nth = (int) std::min<int64_t>(std::min(mt, doubling_from_32(s0->ne[0], mt)), s0->ne[0]);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return 1;
}

int op_l2_norm(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    const bool c4 = s0->ne[0] % 4 == 0;
    char name[256];
    fmt(name, "kernel_l2_norm_%s_%s%s", tname(s0->type), tname(op->type), c4 ? "_4" : "");
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    p.smem = 128;
    p.c4 = c4;
    zarn_metal_kargs_l2_norm args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        zarn_get_op_params_f32(op, 0),
    };
    // Must come after the record is filled and before it is sent. The source tensor is not
    // touched, so the thread count below still sees elements.
    if (c4) {
        args.ne00 /= 4;
        args.ne0 /= 4;
    }
    const int mt = max_threads(p);
    // counted in elements before the division, and not limited by the row length
    const int nth = std::min(mt, doubling_from_32(s0->ne[0], mt));
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], nth, 1, 1);
    return 1;
}

int op_group_norm(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, "kernel_group_norm_f32", "kernel_group_norm_f32");
    p.smem = 128;
    zarn_metal_kargs_group_norm args = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], s0->nb[0], s0->nb[1], s0->nb[2],
        zarn_get_op_params_i32(op, 0), zarn_get_op_params_f32(op, 1),
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    // One threadgroup of 32 threads for each group of channels; the group works out its own range
    // from the record.
    dispatch(ctx, args.ngrp, 1, 1, 32, 1, 1);
    return 1;
}

int op_diag(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    char base[256], key[256];
    fmt(base, "kernel_diag_%s", tname(s0->type));
    // The length is part of the key without being a constant, so each length gets a cache entry of
    // its own for the same function.
    fmt(key, "%s_n=%d", base, (int) s0->ne[0]);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key);
    p.nsg = 1;
    p.smem = 0;
    zarn_metal_kargs_repeat args = repeat_args(s0, op);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    // One group per destination row, at a fixed 32 threads whatever the row length.
    dispatch(ctx, op->ne[1], op->ne[2], op->ne[3], 32, 1, 1);
    return 1;
}

int op_pad(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    char name[256];
    fmt(name, "kernel_pad_%s%s", tname(s0->type), "");
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_pad args = pad_like<zarn_metal_kargs_pad>(s0, op);
    // Limited to 64 threads, the pipeline's maximum and the row length, whichever is least.
    const int nth = (int) std::min<int64_t>(op->ne[0], std::min(64, max_threads(p)));
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    // A long row is cut into stretches of 1024 elements, each with a group of its own: 2500
    // elements take 3 groups per row. The extra groups are counted along x together with the rows.
    dispatch(ctx, op->ne[1] * ((op->ne[0] + 1023) / 1024), op->ne[2], op->ne[3], nth, 1, 1);
    return 1;
}

int op_pad_reflect_1d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    char name[256];
    fmt(name, "kernel_pad_reflect_1d_%s", tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_pad_reflect_1d args = pad_like<zarn_metal_kargs_pad_reflect_1d>(s0, op);
    // The shared helper left these at zero, so they have to be set before the record is sent.
    args.p0 = zarn_get_op_params_i32(op, 0);
    args.p1 = zarn_get_op_params_i32(op, 1);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, op->ne[1], op->ne[2], op->ne[3], (int) std::min<int64_t>(op->ne[0], 1024), 1, 1);
    return 1;
}

int op_roll(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    char name[256];
    fmt(name, "kernel_roll_%s", tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_roll args = pad_like<zarn_metal_kargs_roll>(s0, op);
    // One shift for each dimension, in the same order as the extents.
    args.s0 = zarn_get_op_params_i32(op, 0);
    args.s1 = zarn_get_op_params_i32(op, 1);
    args.s2 = zarn_get_op_params_i32(op, 2);
    args.s3 = zarn_get_op_params_i32(op, 3);
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, op->ne[1], op->ne[2], op->ne[3], (int) std::min<int64_t>(op->ne[0], 1024), 1, 1);
    return 1;
}

int op_arange(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    char name[256];
    fmt(name, "kernel_arange_%s", tname(op->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // Slot 1 is not read; the number of values comes from the tensor's length, so start and step
    // are sufficient.
    zarn_metal_kargs_arange args = { op->ne[0], zarn_get_op_params_f32(op, 0), zarn_get_op_params_f32(op, 2) };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, op, 1);
    // A single group produces the whole sequence, with up to 1024 threads.
    dispatch(ctx, 1, 1, 1, (int) std::min<int64_t>(op->ne[0], 1024), 1, 1);
    return 1;
}

// SET and ACC: params nb1, nb2, nb3, byte offset, in place.
void copy_whole_source(zarn_metal_op * ctx, zarn_tensor * op) {
    // Copies the first source into the destination so that an out-of-place SET or ACC can then
    // update a region of it.
    const zarn_tensor * s0 = op->src[0];
    zarn_metal_pipeline_info p = pipeline_cpy(ctx->lib, s0->type, op->type);
    zarn_metal_kargs_cpy args = {
        s0->ne[0], s0->ne[0], s0->ne[1], s0->ne[2], s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        op->ne[0], op->ne[1], op->ne[2], op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, s0->ne[1], s0->ne[2], s0->ne[3], (int) std::min<int64_t>(s0->ne[0], max_threads(p)), 1, 1);
    // The caller writes over part of the same destination next. Without a barrier the copy might
    // land after that write and undo it.
    concurrency_reset(ctx);
}

int op_set(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s1 = op->src[1];
    // These strides lay out the written region inside the destination and need not match the
    // destination's own strides.
    const size_t nb1 = (size_t) zarn_get_op_params_i32(op, 0);
    const size_t nb2 = (size_t) zarn_get_op_params_i32(op, 1);
    const size_t nb3 = (size_t) zarn_get_op_params_i32(op, 2);
    const size_t offs = (size_t) zarn_get_op_params_i32(op, 3);
    // Parameter 4 marks the in-place form, in which the destination already has the first source's
    // data and the copy is left out.
    if (!zarn_get_op_params_i32(op, 4)) {
        copy_whole_source(ctx, op);
    }
    ZARN_ASSERT(s1->ne[0] % zarn_blck_size(op->src[1]->type) == 0);
    zarn_metal_pipeline_info p = pipeline_cpy(ctx->lib, s1->type, op->type);
    int64_t nk0, grid[3];
    int tpg[3];
    cpy_geometry(s1, op->type, &nk0, grid, tpg);
    // The destination extents are those of the second source, because only that region is written.
    // The strides come from the parameters, apart from the element size.
    zarn_metal_kargs_cpy args = {
        nk0, s1->ne[0], s1->ne[1], s1->ne[2], s1->ne[3], s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        s1->ne[0], s1->ne[1], s1->ne[2], s1->ne[3], zarn_type_size(op->type), nb1, nb2, nb3,
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s1, 1);
    // The region's start goes into the binding here, whereas op_acc passes it inside the record.
    set_tensor(ctx, op, 2, offs);
    dispatch(ctx, grid[0], grid[1], grid[2], tpg[0], tpg[1], tpg[2]);
    return 1;
}

int op_acc(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[1]));
    const uint64_t nb1 = (uint64_t) zarn_get_op_params_i32(op, 0);
    const uint64_t nb2 = (uint64_t) zarn_get_op_params_i32(op, 1);
    const uint64_t nb3 = (uint64_t) zarn_get_op_params_i32(op, 2);
    const uint64_t offs = (uint64_t) zarn_get_op_params_i32(op, 3);
    if (!zarn_get_op_params_i32(op, 4)) {
        copy_whole_source(ctx, op);
    }
    // the accumulate form of the binary pipeline: no fusion, no broadcast of either kind
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, "kernel_bin_fuse_f32_f32_f32", "kernel_bin_fuse_f32_f32_f32_op=0_nf=1",
                                              { { 1300, 0 }, { 1301, 1 }, { 1302, 0 }, { 1303, 0 } });
    const int32_t e0 = (int32_t) s1->ne[0], e1 = (int32_t) s1->ne[1], e2 = (int32_t) s1->ne[2], e3 = (int32_t) s1->ne[3];
    // First source and destination are both walked with the parameter strides and the extents of
    // the second source, so only the region is read, added to and written.
    zarn_metal_kargs_bin args = {
        e0, e1, e2, e3, s0->nb[0], nb1, nb2, nb3,
        e0, e1, e2, e3, s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        e0, e1, e2, e3, op->nb[0], nb1, nb2, nb3,
        offs, { 0, 0, 0, 0, 0, 0, 0, 0 },
    };
    const int cap = std::min(256, max_threads(p));
    int t = 1;
    // Same thread rule as in op_bin: the largest power of two below the row length, capped at 256.
    // The scalar kernel is used, so the length is not divided by 4.
    while (2 * t < s1->ne[0] && t < cap) {
        t *= 2;
    }
    set_pipeline(ctx, p);
    set_bytes(ctx, args);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, s1->ne[1], s1->ne[2], s1->ne[3], t, 1, 1);
    return 1;
}

// Expert-routed products -------------------------------------------------------------------------------------

// Routing kernels exist for these counts of chosen experts only; other counts take the per-slot path.
bool has_routing_kernel(int64_t ne20) {
    // The expert count is part of the kernel's name, so a value not listed here would end in the
    // abort of get_pipeline.
    static const int k_n[] = { 1, 2, 4, 5, 6, 8, 10, 16, 22 };
    for (int n : k_n) {
        if (ne20 == n) {
            return true;
        }
    }
    return false;
}

size_t mul_mat_id_extra_tpe(const zarn_tensor * op) {
    // One 4-byte counter per expert: how many tokens were routed to it.
    return (size_t) op->src[0]->ne[2] * 4;
}

size_t mul_mat_id_extra_ids(const zarn_tensor * op) {
    // One list of token entries per expert, each sized for the worst case that every token picks
    // it. With 8 experts and 512 tokens that is 16384 bytes, after 32 bytes of counters.
    return (size_t) op->src[0]->ne[2] * (size_t) op->src[2]->ne[1] * 4;
}

int op_mul_mat_id(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const zarn_tensor * s2 = op->src[2];
    ZARN_ASSERT(op->src[2]->type == ZARN_TYPE_I32);
    ZARN_ASSERT(!zarn_is_transposed(op->src[0]));
    ZARN_ASSERT(!zarn_is_transposed(op->src[1]));
    const int64_t ne00 = s0->ne[0], ne01 = s0->ne[1], ne02 = s0->ne[2], ne03 = s0->ne[3];
    const int64_t ne10 = s1->ne[0], ne11 = s1->ne[1], ne12 = s1->ne[2], ne13 = s1->ne[3];
    const int64_t ne20 = s2->ne[0], ne21 = s2->ne[1];
    // Neither weights nor inputs have a fourth dimension here, because the third one already
    // stands for experts and slots.
    ZARN_ASSERT(ne03 == 1);
    ZARN_ASSERT(ne13 == 1);
    const zarn_metal_device_props & props = ctx->device->props;
    // The counters begin right behind the result and the lists right behind the counters.
    // zarn_metal_op_extra_bytes adds up the same two sizes, so the layout and that sum have to
    // change together.
    const size_t off_tpe = zarn_nbytes(op);
    const size_t off_ids = off_tpe + mul_mat_id_extra_tpe(op);

    // Routing is worth a pass of its own from 32 tokens on. The other conditions are those of the
    // matrix kernel plus a routing kernel for this many choices.
    if (props.has_simdgroup_mm && ne00 >= 64 && ne21 >= 32 && has_routing_kernel(ne20)) {
        char base[256], key[256];
        fmt(base, "kernel_mul_mm_id_map0_ne20_%d", (int) ne20);
        fmt(key, "%s_ne02=%d", base, (int) ne02);
        zarn_metal_pipeline_info pipeline = get_pipeline(ctx->lib, base, key);
        // Two bytes for each pair of expert and slot: 8 experts and 2 slots need 32 bytes.
        pipeline.smem = (uint64_t) (ne02 * ne20 * 2);
        const uint64_t smem = pipeline.smem;
        const zarn_metal_device_props * props_dev = &props;
        // The routing pass runs in one group with one thread per expert, so the pipeline must
        // accept that many threads.
        ZARN_ASSERT(ne02 <= zarn_metal_pipeline_max_theads_per_threadgroup(pipeline));
        if (smem > props_dev->max_threadgroup_memory_size) {
            ZARN_ABORT("ZARN_ASSERT(%s) failed", "smem <= props_dev->max_theadgroup_memory_size");
        }
        const zarn_metal_pipeline_info & p0 = pipeline;
        zarn_metal_kargs_mul_mm_id_map0 a0 = {
            (int32_t) ne02, (int32_t) ne10, (int32_t) ne11, s1->nb[1], s1->nb[2], (int32_t) ne21, (int32_t) ne20, s2->nb[1],
        };
        set_pipeline(ctx, p0);
        set_bytes(ctx, a0);
        set_tensor(ctx, s2, 1);
        // Both outputs of the pass lie in the space behind the destination's data, which is why
        // the same tensor is bound twice with different offsets.
        set_tensor(ctx, op, 2, off_tpe);
        set_tensor(ctx, op, 3, off_ids);
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p0.smem, 0);
        dispatch(ctx, 1, 1, 1, (int) ne02, 1, 1);
        // the product reads the token lists the routing pass wrote
        concurrency_reset(ctx);

        const bool bc_inp = ne00 % 32 != 0;
        fmt(base, "kernel_mul_mm_id_%s_%s", tname(s0->type), tname(s1->type));
        fmt(key, "%s_bci=%d", base, bc_inp ? 1 : 0);
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 700, bc_inp ? 1 : 0 } });
        p.smem = 8192;
        zarn_metal_kargs_mul_mm_id a = {
            (int32_t) ne00, (int32_t) ne02, s0->nb[1], s0->nb[2], s0->nb[3], (int32_t) ne11,
            s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3], (int32_t) ne20, (int32_t) ne21, (int32_t) op->ne[0], (int32_t) op->ne[1], 1, 1,
        };
        set_pipeline(ctx, p);
        set_bytes(ctx, a);
        set_tensor(ctx, s0, 1);
        set_tensor(ctx, s1, 2);
        set_tensor(ctx, op, 3, off_tpe);
        set_tensor(ctx, op, 4, off_ids);
        set_tensor(ctx, op, 5);
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
        // One layer per expert, in tiles of 32 tokens by 64 rows. The number of tokens an expert
        // received is known only on the GPU, so the grid is laid out for all ne21 tokens.
        dispatch(ctx, (ne21 + 31) / 32, (ne01 + 63) / 64, ne02, 128, 1, 1);
        return 1;
    }

    // per-slot matrix-vector path: plain weights never take the short kernel
    const zarn_type t0 = s0->type;
    const bool plain = t0 == ZARN_TYPE_F32 || t0 == ZARN_TYPE_F16 || t0 == ZARN_TYPE_BF16;
    // Repeats the long-row branch of mul_mv_hints on purpose: calling it with rows below 32 would
    // return the short variant.
    mv_hints h = plain ? mv_hints{ ne00 % 4 == 0 ? "_4" : "", (int) std::min<int64_t>(4, (ne00 + 127) / 128), 2, 256, false }
                       : mul_mv_hints(t0, ne00);
    char base[256], key[256];
    fmt(base, "kernel_mul_mv_id_%s_%s%s", tname(t0), tname(s1->type), h.suffix);
    fmt(key, "%s_nsg=%d", base, h.nsg);
    // The batch constants are fixed at 1, since each launched layer multiplies a single vector by
    // a single expert's matrix.
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 600, h.nsg }, { 602, 1 }, { 603, 1 }, { 604, 1 } });
    p.nsg  = h.nsg;
    p.nr0  = h.nr0;
    p.nr1  = 1;
    p.smem = (uint64_t) h.smem;
    const int nsg = p.nsg, nr0 = p.nr0;
    if (zarn_is_quantized(t0)) {
        // A quantized row has to be at least as long as the number of rows in a group.
        ZARN_ASSERT(ne00 >= nsg*nr0);
    }
    zarn_metal_kargs_mul_mv_id a = {
        (int32_t) ne20, (int32_t) ne21, s2->nb[1], (int32_t) ne00, (int32_t) ne01, (int32_t) ne02, s0->nb[0], s0->nb[1], s0->nb[2],
        (int32_t) ne10, (int32_t) ne11, (int32_t) ne12, 1, s1->nb[0], s1->nb[1], s1->nb[2], (int32_t) op->ne[0], (int32_t) op->ne[1],
        op->nb[1], p.nr0,
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    set_tensor(ctx, s2, 4);
    if (p.smem > 0) {
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    }
    // Same choice as per_sg in op_mul_mat: plain and Q8_0 kernels share nr0 rows among the
    // simdgroups, the others give each simdgroup its own.
    const int64_t m = (plain || t0 == ZARN_TYPE_Q8_0) ? p.nr0 : (int64_t) p.nr0 * p.nsg;
    // z has one layer for every slot of every token. With 2 slots and 10 tokens there are 20
    // independent products.
    dispatch(ctx, (ne01 + m - 1) / m, 1, ne20 * ne21, 32, p.nsg, 1);
    return 1;
}

// Flash attention ----------------------------------------------------------------------------------------------

bool fa_use_vec(const zarn_tensor * op) {
    // Chooses the vector kernel for fewer than 20 queries whose row length is a multiple of 32.
    // The encoder and the size computation both call this, so they cannot disagree about the path.
    const zarn_tensor * q = op->src[0];
    return q->ne[1] < 20 && q->ne[0] % 32 == 0;
}

int64_t pad_to(int64_t x, int64_t n) {
    // Rounds up to a multiple of n: pad_to(100, 64) is 128, and a value that is already a multiple
    // stays as it is.
    return (x + n - 1) / n * n;
}

size_t fa_extra_pad(const zarn_tensor * op) {
    const zarn_tensor * k = op->src[1];
    const zarn_tensor * v = op->src[2];
    const zarn_tensor * mask = op->src[3];
    // Room for 64 rows of keys and values per batch, enough for the last incomplete block of
    // either path. The vector path pads to 32 and uses at most half of it.
    size_t res = k->nb[1] * k->ne[2] * k->ne[3] + v->nb[1] * v->ne[2] * v->ne[3];
    if (mask) {
        // Mask values are 2 bytes wide, and up to 64 columns are kept for each mask row.
        res += 2 * (size_t) (mask->ne[1] * mask->ne[2] * mask->ne[3]);
    }
    return 64 * res;
}

size_t fa_extra_blk(const zarn_tensor * op) {
    const zarn_tensor * q = op->src[0];
    const zarn_tensor * mask = op->src[3];
    if (mask == nullptr) {
        return 0;
    }
    const bool vec = fa_use_vec(op);
    // Block size in queries and in mask columns. The tiled values have to match the 8 and 64 with
    // which the encoder launches the block pass.
    const int64_t nq = vec ? 1 : 8, nc = vec ? 32 : 64;
    // One byte per block. For 100 queries and a mask 1000 wide that is 13 * 16 = 208 for each mask
    // batch, which a single batch rounds up to 224.
    const int64_t n = (q->ne[1] + nq - 1) / nq * ((mask->ne[0] + nc - 1) / nc) * mask->ne[2] * mask->ne[3];
    return (size_t) pad_to(n, 32);
}

size_t fa_extra_tmp(const zarn_tensor * op) {
    const zarn_tensor * q = op->src[0];
    const zarn_tensor * v = op->src[2];
    // Each of the 32 workgroups stores one float row of ne[0] + 2 values for a query. One query
    // with 8 heads and values of length 64 takes 4 * 8 * 32 * 66 = 67584 bytes. The cap of 32
    // queries is above the limit of the vector path.
    return 4 * (size_t) std::min<int64_t>(q->ne[1], 32) * q->ne[2] * q->ne[3] * 32 * (v->ne[0] + 2);
}

int op_flash_attn_ext(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * q = op->src[0];
    const zarn_tensor * k = op->src[1];
    const zarn_tensor * v = op->src[2];
    const zarn_tensor * mask = op->src[3];
    const zarn_tensor * sinks = op->src[4];
    const int64_t ne00 = q->ne[0], ne01 = q->ne[1], ne02 = q->ne[2], ne03 = q->ne[3];
    const int64_t ne10 = k->ne[0], ne11 = k->ne[1], ne12 = k->ne[2], ne13 = k->ne[3];
    const int64_t ne20 = v->ne[0], ne21 = v->ne[1], ne22 = v->ne[2];
    const int64_t ne1 = op->ne[1], ne2 = op->ne[2], ne3 = op->ne[3];
    ZARN_ASSERT(ne00 % 4 == 0);
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == op->src[2]->type);
    // Keys and values are walked in step, so their counts must agree in length and in the next
    // dimension.
    ZARN_ASSERT(ne11 == ne21);
    ZARN_ASSERT(ne12 == ne22);
    ZARN_ASSERT(!op->src[3] || op->src[3]->type == ZARN_TYPE_F16);
    if (op->src[3] && op->src[3]->ne[1] < op->src[0]->ne[1]) {
        ZARN_ABORT("ZARN_ASSERT(%s) failed", "!op->src[3] || op->src[3]->ne[1] >= op->src[0]->ne[1] && "
                   "\"the Flash-Attention Metal kernel requires the mask to be at least n_queries big\"");
    }
    ZARN_ASSERT(ne01 < 65536);
    const zarn_metal_device_props * props_dev = &ctx->device->props;

    float scale = zarn_get_op_params_f32(op, 0);
    const float max_bias = zarn_get_op_params_f32(op, 1);
    const float softcap = zarn_get_op_params_f32(op, 2);
    if (softcap != 0.0f) {
        // The scores are divided by the cap before the kernel bounds them, and folding this into
        // scale saves a step per score. Zero means no cap, which the test also protects from a
        // division by zero.
        scale /= softcap;
    }
    const uint32_t n_head = (uint32_t) ne02;
    // As in the soft max encoder, a power of two and not an exponent: 12 heads give 8.
    const int32_t n_head_log2 = 1 << (int) floorf(log2f((float) n_head));
    const float m0 = powf(2.0f, -(max_bias) / n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / n_head_log2);

    const bool has_mask = mask != nullptr, has_sinks = sinks != nullptr;
    const bool has_bias = max_bias != 0.0f, has_scap = softcap != 0.0f;
    const int64_t ne30 = has_mask ? mask->ne[0] : 0, ne31 = has_mask ? mask->ne[1] : 0;
    const int64_t ne32 = has_mask ? mask->ne[2] : 0, ne33 = has_mask ? mask->ne[3] : 0;
    const uint64_t nb31 = has_mask ? mask->nb[1] : 0, nb32 = has_mask ? mask->nb[2] : 0, nb33 = has_mask ? mask->nb[3] : 0;

    // Three scratch areas follow the result: padded tail, mask block flags and partial results.
    // Each offset is built from the size function of the area before it, and
    // zarn_metal_op_extra_bytes sums the same functions, so the order must stay as it is.
    const size_t off_pad = zarn_nbytes(op);
    const size_t off_blk = off_pad + fa_extra_pad(op);
    const size_t off_tmp = off_blk + fa_extra_blk(op);

    // a missing mask or sinks tensor is bound as q
    const zarn_tensor * mask_b = has_mask ? mask : q;
    const zarn_tensor * sinks_b = has_sinks ? sinks : q;

    // Copies the incomplete last block of keys, values and mask into the padding area. Both paths
    // use it with their own block size, and the caller places the barrier.
    auto pad_pass = [&](int ncpsg) {
        char base[256], key[256];
        fmt(base, "%s", "kernel_flash_attn_ext_pad");
        fmt(key, "%s_mask=%d_ncpsg=%d", base, has_mask ? 1 : 0, ncpsg);
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 100, has_mask ? 1 : 0 }, { 125, ncpsg } });
        zarn_metal_kargs_flash_attn_ext_pad a = {
            (int32_t) ne11, (int32_t) ne12, (int32_t) ne13, k->nb[1], k->nb[2], k->nb[3], v->nb[1], v->nb[2], v->nb[3],
            (int32_t) ne31, (int32_t) ne32, (int32_t) ne33, nb31, nb32, nb33,
        };
        set_pipeline(ctx, p);
        set_bytes(ctx, a);
        set_tensor(ctx, k, 1);
        set_tensor(ctx, v, 2);
        set_tensor(ctx, mask_b, 3);
        set_tensor(ctx, op, 4, off_pad);
        // One group per padded position. The larger of the key and mask batch extents is used, so
        // that both get covered even when one is broadcast.
        dispatch(ctx, ncpsg, std::max(ne12, ne32), std::max(ne13, ne33), 32, 1, 1);
    };

    zarn_metal_kargs_flash_attn_ext args = {
        (int32_t) ne01, (int32_t) ne02, (int32_t) ne03, q->nb[1], q->nb[2], q->nb[3],
        (int32_t) ne11, (int32_t) ne12, (int32_t) ne13, (int32_t) (k->nb[1] / k->nb[0]), k->nb[1], k->nb[2], k->nb[3],
        (int32_t) (v->nb[1] / v->nb[0]), v->nb[1], v->nb[2], v->nb[3],
        (int32_t) ne31, (int32_t) ne32, (int32_t) ne33, nb31, nb32, nb33,
        (int32_t) ne1, (int32_t) ne2, (int32_t) ne3, scale, max_bias, m0, m1, n_head_log2, softcap,
    };
    const int ns10 = args.ns10, ns20 = args.ns20;

    if (!fa_use_vec(op)) {
        // The tiled kernel reads keys in blocks of 64, so a length of 1000 leaves a tail of 40
        // that has to be padded, while 1024 leaves none.
        const bool has_kvpad = ne11 % 64 != 0;
        if (has_kvpad) {
            pad_pass(64);
        }
        // Writes a flag per block of 8 queries by 64 mask columns, from which the main kernel can
        // tell how to treat the block.
        if (has_mask) {
            char base[256], key[256];
            fmt(base, "%s", "kernel_flash_attn_ext_blk");
            fmt(key, "%s_nqptg=%d_ncpsg=%d", base, 8, 64);
            zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 224, 8 }, { 225, 64 } });
            zarn_metal_kargs_flash_attn_ext_blk a = { (int32_t) ne01, (int32_t) ne30, (int32_t) ne31, (int32_t) ne32, (int32_t) ne33, nb31, nb32, nb33 };
            set_pipeline(ctx, p);
            set_bytes(ctx, a);
            set_tensor(ctx, mask, 1);
            set_tensor(ctx, op, 2, off_blk);
            dispatch(ctx, (ne30 + 63) / 64, (ne01 + 7) / 8, ne32 * ne33, 32, 1, 1);
        }
        // The two preparing passes write separate areas and need no barrier between them. One is
        // enough afterwards, and none if neither pass ran.
        if (has_kvpad || has_mask) {
            concurrency_reset(ctx);
        }
        const int nsg = ne00 >= 512 ? 8 : 4;
        // Set when the mask's row count is not a multiple of the 8 queries in a tile, so that the
        // kernel checks the mask bounds.
        const bool bcm = has_mask && ne31 % 8 != 0;
        char base[256], key[256];
        fmt(base, "kernel_%s_%s_dk%d_dv%d", "flash_attn_ext", tname(k->type), (int) ne10, (int) ne20);
        // Every constant in the list below has its counterpart in this key. A new constant has to
        // be added in both places.
        fmt(key, "%s_mask=%d_sinks=%d_bias=%d_scap=%d_kvpad=%d_bcm=%d_ns10=%d_ns20=%d_nsg=%d", base, has_mask ? 1 : 0, has_sinks ? 1 : 0,
            has_bias ? 1 : 0, has_scap ? 1 : 0, has_kvpad ? 1 : 0, bcm ? 1 : 0, ns10, ns20, nsg);
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key,
                                                  { { 300, has_mask }, { 301, has_sinks }, { 302, has_bias }, { 303, has_scap }, { 304, has_kvpad },
                                                    { 310, bcm }, { 320, ns10 }, { 321, ns20 }, { 322, nsg } });
        // The sum counts 2-byte values. With rows of 64 for queries and values it is 8 * (64 +
        // 128) + 2048 = 3584, hence 7168 bytes. Quantized keys add 512 values for each simdgroup.
        const size_t smem = 2 * (size_t) (8 * (ne00 + 2 * pad_to(ne20, 64)) + 2048 + (zarn_is_quantized(k->type) ? 512 * nsg : 0));
        set_pipeline(ctx, p);
        set_bytes(ctx, args);
        set_tensor(ctx, q, 1);
        set_tensor(ctx, k, 2);
        set_tensor(ctx, v, 3);
        set_tensor(ctx, mask_b, 4);
        set_tensor(ctx, sinks_b, 5);
        set_tensor(ctx, op, 6, off_pad);
        // Without a mask this area has size zero, and the binding is still made so that the slot
        // numbers stay fixed.
        set_tensor(ctx, op, 7, off_blk);
        set_tensor(ctx, op, 8);
        zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, smem, 0);
        // One group for every 8 queries, per head and batch.
        dispatch(ctx, (ne01 + 7) / 8, ne02, ne03, 32, nsg, 1);
        return 1;
    }

    // The vector kernel reads keys in blocks of 32, so it pads less often than the tiled one. It
    // has no block flag pass.
    const bool has_kvpad = ne11 % 32 != 0;
    if (has_kvpad) {
        pad_pass(32);
        concurrency_reset(ctx);
    }
    ZARN_ASSERT(ne10 >= ne20);
    // More simdgroups share the keys as their number grows: 1 up to 2048, 2 up to 4096 and 4
    // beyond.
    const int nsg = ne11 <= 2048 ? 1 : ne11 <= 4096 ? 2 : 4;
    // Each query is spread over this many workgroups, whose partial results are combined
    // afterwards. fa_extra_tmp has the same 32 built in.
    const int nwg = 32;
    char base[256], key[256];
    fmt(base, "kernel_%s_%s_dk%d_dv%d", "flash_attn_ext_vec", tname(k->type), (int) ne10, (int) ne20);
    fmt(key, "%s_mask=%d_sink=%d_bias=%d_scap=%d_kvpad=%d_ns10=%d_ns20=%d_nsg=%d_nwg=%d", base, has_mask ? 1 : 0, has_sinks ? 1 : 0,
        has_bias ? 1 : 0, has_scap ? 1 : 0, has_kvpad ? 1 : 0, ns10, ns20, nsg, nwg);
    zarn_metal_pipeline_info pipeline = get_pipeline(ctx->lib, base, key,
                                                     { { 400, has_mask }, { 401, has_sinks }, { 402, has_bias }, { 403, has_scap },
                                                       { 404, has_kvpad }, { 420, ns10 }, { 421, ns20 }, { 422, nsg }, { 423, nwg } });
    ZARN_ASSERT(nsg*32 <= zarn_metal_pipeline_max_theads_per_threadgroup(pipeline));
    // 2-byte values for each simdgroup. Rows of 64 with one simdgroup need 2 * (128 + 256 + 128) =
    // 1024 bytes.
    const uint64_t smem = 2 * (uint64_t) nsg * (uint64_t) (pad_to(ne00, 128) + 2 * pad_to(ne20, 128) + 128);
    if (smem > props_dev->max_threadgroup_memory_size) {
        ZARN_ABORT("ZARN_ASSERT(%s) failed", "smem <= props_dev->max_theadgroup_memory_size");
    }
    ZARN_ASSERT(ne01*ne02*ne03 == ne1*ne2*ne3);
    ZARN_ASSERT((uint64_t)ne1*ne2*ne3 <= (1u << 31));
    set_pipeline(ctx, pipeline);
    set_bytes(ctx, args);
    set_tensor(ctx, q, 1);
    set_tensor(ctx, k, 2);
    set_tensor(ctx, v, 3);
    set_tensor(ctx, mask_b, 4);
    set_tensor(ctx, sinks_b, 5);
    set_tensor(ctx, op, 6, off_pad);
    // This pass writes to the scratch area and not to the result, which only the reduction fills.
    set_tensor(ctx, op, 7, off_tmp);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, smem, 0);
    // The third axis is multiplied by the workgroup count, so each query, head and batch gets 32
    // groups.
    dispatch(ctx, ne01, ne02, ne03 * nwg, 32, nsg, 1);
    // the reduction reads every workgroup's partial results
    concurrency_reset(ctx);

    fmt(base, "%s", "kernel_flash_attn_ext_vec_reduce");
    fmt(key, "%s_dv=%d_nwg=%d", base, (int) ne20, nwg);
    zarn_metal_pipeline_info pr = get_pipeline(ctx->lib, base, key, { { 500, ne20 }, { 501, nwg } });
    // Queries of all heads and batches are treated as one list of rows.
    zarn_metal_kargs_flash_attn_ext_vec_reduce ar = { (int32_t) (ne01 * ne02 * ne03) };
    set_pipeline(ctx, pr);
    set_bytes(ctx, ar);
    set_tensor(ctx, op, 1, off_tmp);
    set_tensor(ctx, op, 2);
    // One group per row with 32 threads for each workgroup that contributed, 1024 in total.
    dispatch(ctx, ar.nrows, 1, 1, 32 * nwg, 1, 1);
    return 1;
}

// Sorting and selection ------------------------------------------------------------------------------------------

// Block sort of each row, then merge passes that alternate between the destination and the scratch area
// behind it (4 bytes per source element further on), so that the last pass writes the destination.
int sort_passes(zarn_metal_op * ctx, zarn_tensor * op, const char * order, bool is_top_k) {
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous_rows(op->src[0]));
    char name[256];
    fmt(name, "kernel_argsort_%s_%s_%s", tname(s0->type), tname(op->type), order);
    zarn_metal_pipeline_info pb = get_pipeline(ctx->lib, name, name);
    fmt(name, "kernel_argsort_merge_%s_%s_%s", tname(s0->type), tname(op->type), order);
    zarn_metal_pipeline_info pm = get_pipeline(ctx->lib, name, name);

    const int64_t ne00 = s0->ne[0];
    int64_t nth = 1;
    // Finds the block length for the first sort, a power of two within the pipeline's limit and no
    // larger than needed for the row.
    while (nth < ne00 && 2 * nth <= max_threads(pb)) {
        nth *= 2;
    }
    const int64_t npr = (ne00 + nth - 1) / nth;
    const int64_t k = op->ne[0];
    // In a top-k only the best k entries of a block can matter, so the rest is dropped right after
    // the block sort.
    const int64_t top_k = is_top_k ? std::min(nth, k) : nth;
    // candidate row width: the whole row for ARGSORT, the blocks' best entries for TOP_K
    int64_t width = ne00;
    if (is_top_k) {
        // The full blocks keep top_k entries each and the last one keeps what it has, at most
        // top_k. For ne00 = 1000, nth = 256 and k = 40 there are 4 blocks, the last with 232
        // entries, so width = 160.
        width = npr == 1 ? k : std::min(top_k, ne00 - nth * (npr - 1)) + top_k * (npr - 1);
    }
    int n_passes = 0;
    // Counts the merge passes ahead of time, because the starting area depends on whether the
    // number is odd. Runs of 40 in a width of 160 go 40, 80 and are done: 2 passes.
    for (int64_t len = top_k; len < width; len *= 2) {
        n_passes++;
    }
    const size_t scratch = (size_t) zarn_nelements(s0) * 4;
    // Each pass swaps the areas. With an even number the block sort starts in the destination,
    // with an odd number in scratch; either way the last merge ends in the destination. With no
    // pass at all the sort writes the destination directly.
    size_t cur = n_passes % 2 == 1 ? scratch : 0;
    size_t other = n_passes % 2 == 1 ? 0 : scratch;

    zarn_metal_kargs_argsort a = {
        (int32_t) s0->ne[0], (int32_t) s0->ne[1], (int32_t) s0->ne[2], (int32_t) s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        (int32_t) (is_top_k ? width : op->ne[0]), (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3], (int32_t) top_k,
    };
    set_pipeline(ctx, pb);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2, cur);
    // Room for one 4-byte index per thread, rounded up to 16 bytes.
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, (size_t) pad_to(nth * 4, 16), 0);
    dispatch(ctx, npr * s0->ne[1], s0->ne[2], s0->ne[3], (int) nth, 1, 1);

    for (int64_t len = top_k; len < width; len *= 2) {
        // A merge reads what the previous pass wrote, and this also holds for the first merge
        // after the block sort. It is all one graph node, so the barrier has to be set here.
        concurrency_reset(ctx);
        // Pairs of runs per row, rounded up. In the width of 160, runs of 40 make 2 pairs and runs
        // of 80 make 1.
        const int64_t n_pairs = (width + 2 * len - 1) / (2 * len);
        zarn_metal_kargs_argsort_merge m = {
            s0->ne[0], s0->ne[1], s0->ne[2], s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
            (int32_t) (is_top_k ? width : op->ne[0]), (int32_t) op->ne[1], (int32_t) op->ne[2], (int32_t) op->ne[3],
            (int32_t) (is_top_k ? (n_pairs == 1 ? k : width) : ne00), (int32_t) len,
        };
        int64_t nt = std::min<int64_t>(max_threads(pm), 512);
        if (is_top_k) {
            // A top-k run may be very short, so the threads are limited to its length.
            nt = std::min(nt, len);
        }
        set_pipeline(ctx, pm);
        set_bytes(ctx, m);
        set_tensor(ctx, s0, 1);
        set_tensor(ctx, op, 2, cur);
        set_tensor(ctx, op, 3, other);
        dispatch(ctx, n_pairs * s0->ne[1], s0->ne[2], s0->ne[3], (int) nt, 1, 1);
        // What was just written becomes the source of the next pass.
        std::swap(cur, other);
    }
    return 1;
}

int op_argsort(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const int order = zarn_get_op_params_i32(op, 0);
    // Only two orders have kernels: 0 ascending and 1 descending.
    if (order != 0 && order != 1) {
        ZARN_ABORT("fatal error");
    }
    return sort_passes(ctx, op, order == 0 ? "asc" : "desc", false);
}

int op_top_k(zarn_metal_op * ctx, int idx) {
    // The largest values are wanted, so the order is always descending.
    return sort_passes(ctx, ctx->node(idx), "desc", true);
}

// Convolution, pooling and resampling ----------------------------------------------------------------------------

int op_im2col(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    ZARN_ASSERT(zarn_is_contiguous(op->src[1]));
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F16 || op->type == ZARN_TYPE_F32);
    const int32_t s0p = zarn_get_op_params_i32(op, 0), s1p = zarn_get_op_params_i32(op, 1);
    const int32_t p0 = zarn_get_op_params_i32(op, 2), p1 = zarn_get_op_params_i32(op, 3);
    const int32_t d0 = zarn_get_op_params_i32(op, 4), d1 = zarn_get_op_params_i32(op, 5);
    const bool is_2d = zarn_get_op_params_i32(op, 6) == 1;
    // A one-dimensional input lacks the height axis, so channels and batches sit one dimension
    // lower, and the heights are set to 1. The rest of the code can then treat both forms alike.
    const int32_t IC = (int32_t) s1->ne[is_2d ? 2 : 1];
    const int32_t IH = is_2d ? (int32_t) s1->ne[1] : 1;
    const int32_t IW = (int32_t) s1->ne[0];
    const int32_t KH = is_2d ? (int32_t) s0->ne[1] : 1;
    const int32_t KW = (int32_t) s0->ne[0];
    const int32_t OH = is_2d ? (int32_t) op->ne[2] : 1;
    const int32_t OW = (int32_t) op->ne[1];
    const int32_t N = (int32_t) s1->ne[is_2d ? 3 : 2];
    // The source is F32, as asserted above, so dividing the byte strides by 4 gives strides in
    // elements.
    const uint64_t ofs0 = s1->nb[is_2d ? 3 : 2] / 4;
    const uint64_t ofs1 = s1->nb[is_2d ? 2 : 1] / 4;
    const int32_t KHW = KH * KW;
    // the plain kernel launches one thread per tap: kernel and launch change together
    char name[256];
    // The destination type selects the kernel, and above 1024 taps the plain one is ruled out
    // before it is compiled.
    fmt(name, KHW > 1024 ? "kernel_im2col_ext_%s" : "kernel_im2col_%s", tname(op->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    bool ext = KHW > 1024;
    // The thread limit is known only once the pipeline exists, so a kernel with fewer taps may
    // still have to switch. Name, pipeline and flag change together, and max_threads is read again
    // further down for the pipeline finally chosen.
    if (!ext && max_threads(p) < KHW) {
        ext = true;
        fmt(name, "kernel_im2col_ext_%s", tname(op->type));
        p = get_pipeline(ctx->lib, name, name);
    }
    zarn_metal_kargs_im2col a = { ofs0, ofs1, IW, IH, IC * KHW, s0p, s1p, p0, p1, d0, d1, N, KH, KW, KHW };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s1, 1);
    set_tensor(ctx, op, 2);
    const int mt = max_threads(p);
    if (!ext) {
        // The threads left over after one per tap are used for several batches at once. With 9
        // taps, a limit of 1024 and 4 batches, t is 4 and a group has 4 * 9 = 36 threads.
        const int t = std::max(1, std::min(mt / KHW, N));
        dispatch(ctx, IC, OH, OW, t, KH, KW);
    } else {
        const int t = std::max(1, std::min(mt, N));
        // Here the taps move from the threads to the x axis of the grid, so channels, taps and
        // batch slices are multiplied together.
        dispatch(ctx, (int64_t) IC * KHW * ((N + t - 1) / t), OH, OW, t, 1, 1);
    }
    return 1;
}

int op_conv_2d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * w = op->src[0];
    const zarn_tensor * x = op->src[1];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_F32);
    char name[256];
    fmt(name, "kernel_conv_2d_%s_%s", tname(w->type), tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // Filled by position: strides of weight, input and output first, then the extents, then six
    // parameters from slots 0 to 5.
    zarn_metal_kargs_conv_2d a = {
        w->nb[0], w->nb[1], w->nb[2], w->nb[3], x->nb[0], x->nb[1], x->nb[2], x->nb[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        (int32_t) x->ne[0], (int32_t) x->ne[1], (int32_t) w->ne[0], (int32_t) w->ne[1], (int32_t) x->ne[2], (int32_t) op->ne[2],
        (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[3],
        zarn_get_op_params_i32(op, 0), zarn_get_op_params_i32(op, 1), zarn_get_op_params_i32(op, 2), zarn_get_op_params_i32(op, 3),
        zarn_get_op_params_i32(op, 4), zarn_get_op_params_i32(op, 5),
    };
    const int64_t nth = std::max(1, std::min(max_threads(p), 256));
    // Output elements are spread flat over the groups, with the group count kept within a positive
    // int.
    const int64_t groups = std::min<int64_t>((zarn_nelements(op) + nth - 1) / nth, INT_MAX);
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, w, 1);
    set_tensor(ctx, x, 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, groups, 1, 1, (int) nth, 1, 1);
    return 1;
}

int op_conv_2d_dw(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * w = op->src[0];
    const zarn_tensor * x = op->src[1];
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_F32);
    // channels innermost
    const bool tiled = x->nb[2] < x->nb[0];
    char name[256];
    fmt(name, "kernel_conv_2d_dw%s_%s_%s", tiled ? "_tiled" : "", tname(w->type), tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int32_t C = (int32_t) x->ne[2], OW = (int32_t) op->ne[0], OH = (int32_t) op->ne[1], N = (int32_t) op->ne[3];
    // The third weight stride is nb[3]; nb[2] is skipped. The record has just three weight
    // strides, so a mistake here would shift the meaning of one and still compile.
    zarn_metal_kargs_conv_2d_dw a = {
        w->nb[0], w->nb[1], w->nb[3], x->nb[0], x->nb[1], x->nb[2], x->nb[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        (int32_t) x->ne[0], (int32_t) x->ne[1], (int32_t) w->ne[0], (int32_t) w->ne[1], C, OW, OH, N,
        zarn_get_op_params_i32(op, 0), zarn_get_op_params_i32(op, 1), zarn_get_op_params_i32(op, 2), zarn_get_op_params_i32(op, 3),
        zarn_get_op_params_i32(op, 4), zarn_get_op_params_i32(op, 5),
    };
    const int64_t nth = std::max(1, std::min(max_threads(p), 256));
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, w, 1);
    set_tensor(ctx, x, 2);
    set_tensor(ctx, op, 3);
    // The threads of a group run along the dimension that is contiguous in memory, channels in the
    // tiled layout and columns otherwise. The remaining dimension is folded into z with the
    // batches.
    if (tiled) {
        dispatch(ctx, (C + nth - 1) / nth, OH, (int64_t) OW * N, (int) nth, 1, 1);
    } else {
        dispatch(ctx, (OW + nth - 1) / nth, OH, (int64_t) C * N, (int) nth, 1, 1);
    }
    return 1;
}

int op_conv_3d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * w = op->src[0];
    const zarn_tensor * x = op->src[1];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_F32);
    char name[256];
    fmt(name, "kernel_conv_3d_%s_%s", tname(w->type), tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    auto prm = [&](int i) { return zarn_get_op_params_i32(op, i); };
    zarn_metal_kargs_conv_3d a = {
        (int32_t) x->ne[0], (int32_t) x->ne[1], (int32_t) x->ne[2], (int32_t) op->ne[0], (int32_t) op->ne[1], (int32_t) op->ne[2],
        (int32_t) w->ne[0], (int32_t) w->ne[1], (int32_t) w->ne[2], prm(0), prm(1), prm(2), prm(3), prm(4), prm(5), prm(6), prm(7), prm(8),
        prm(9), prm(10), prm(11),
        w->nb[0], w->nb[1], w->nb[2], w->nb[3], x->nb[0], x->nb[1], x->nb[2], x->nb[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    // Output positions of one channel and one batch. They are handed out 32 to a group, while
    // channels and batches use the other two grid axes.
    const int64_t n_out = op->ne[0] * op->ne[1] * op->ne[2];
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, w, 1);
    set_tensor(ctx, x, 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, (n_out + 31) / 32, a.OC, a.N, 32, 1, 1);
    return 1;
}

int op_conv_transpose_1d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * w = op->src[0];
    const zarn_tensor * x = op->src[1];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(zarn_is_contiguous(op->src[1]));
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    char name[256];
    fmt(name, "kernel_conv_transpose_1d_%s_%s", tname(w->type), tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    zarn_metal_kargs_conv_transpose_1d a = { (int32_t) x->ne[1], (int32_t) x->ne[0], (int32_t) w->ne[0], zarn_get_op_params_i32(op, 0),
                                             op->nb[0], op->nb[1] };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, w, 1);
    set_tensor(ctx, x, 2);
    set_tensor(ctx, op, 3);
    // One thread per group and one group for each output element; the kernel sums all
    // contributions to its element.
    dispatch(ctx, op->ne[0], op->ne[1], 1, 1, 1, 1);
    return 1;
}

int op_col2im_1d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32 || op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_BF16);
    char name[256];
    fmt(name, "kernel_col2im_1d_%s", tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int32_t OC = zarn_get_op_params_i32(op, 1);
    // A source row holds OC channels of K values, so K comes from the division: a row of 12 with
    // OC = 3 gives K = 4.
    zarn_metal_kargs_col2im_1d a = { (int32_t) s0->ne[1], (int32_t) op->ne[0], OC, (int32_t) (s0->ne[0] / OC), (int32_t) s0->ne[0],
                                     zarn_get_op_params_i32(op, 0), zarn_get_op_params_i32(op, 2) };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    // Output elements of all channels are counted flat, in groups of 256: 1000 outputs in 3
    // channels need 12 groups.
    dispatch(ctx, ((int64_t) OC * a.T_out + 255) / 256, 1, 1, 256, 1, 1);
    return 1;
}

int op_conv_transpose_2d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * w = op->src[0];
    const zarn_tensor * x = op->src[1];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(zarn_is_contiguous(op->src[1]));
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F16 || op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    char name[256];
    fmt(name, "kernel_conv_transpose_2d_%s_%s", tname(w->type), tname(x->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int32_t KW = (int32_t) w->ne[0], KH = (int32_t) w->ne[1];
    zarn_metal_kargs_conv_transpose_2d a = { (int32_t) x->ne[2], (int32_t) x->ne[1], (int32_t) x->ne[0], KH, KW, (int32_t) op->ne[2],
                                             zarn_get_op_params_i32(op, 0), op->nb[0], op->nb[1], op->nb[2] };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, w, 1);
    set_tensor(ctx, x, 2);
    set_tensor(ctx, op, 3);
    // One float for each kernel tap, rounded up to 16 bytes: a 3 by 3 kernel needs 36 and gets 48.
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, (size_t) pad_to((int64_t) KW * KH * 4, 16), 0);
    // A group computes one output element with one thread for each tap, so the group's shape is
    // the shape of the kernel.
    dispatch(ctx, op->ne[0], op->ne[1], a.OC, KW, KH, 1);
    return 1;
}

const char * pool_kind(int32_t kind) {
    // Turns the pooling kind into part of the kernel's name. Other kinds stop the program.
    if (kind == 0) {
        return "max";
    }
    if (kind == 1) {
        return "avg";
    }
    ZARN_ABORT("ZARN_ASSERT(%s) failed", "false && \"not implemented\"");
}

int op_pool_1d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32 && op->src[0]->type == op->type);
    char name[256];
    fmt(name, "kernel_pool_1d_%s_%s", pool_kind(zarn_get_op_params_i32(op, 0)), tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // Slot 0 was used for the kind, so the window parameters start at slot 1.
    zarn_metal_kargs_pool_1d a = { zarn_get_op_params_i32(op, 1), zarn_get_op_params_i32(op, 2), zarn_get_op_params_i32(op, 3),
                                   s0->ne[0], op->ne[0], zarn_nelements(op) };
    // The output is treated as a flat list; the limit by np avoids idle threads for tiny outputs.
    const int64_t nth = std::max<int64_t>(1, std::min<int64_t>(max_threads(p), a.np));
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, (a.np + nth - 1) / nth, 1, 1, (int) nth, 1, 1);
    return 1;
}

int op_pool_2d(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32 && op->src[0]->type == op->type);
    char name[256];
    fmt(name, "kernel_pool_2d_%s_%s", pool_kind(zarn_get_op_params_i32(op, 0)), tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    auto prm = [&](int i) { return zarn_get_op_params_i32(op, i); };
    // Note the order of the extents: height comes before width, for the source and for the result.
    zarn_metal_kargs_pool_2d a = { prm(1), prm(2), prm(3), prm(4), prm(5), prm(6), s0->ne[1], s0->ne[0], op->ne[1], op->ne[0], zarn_nelements(op) };
    const int64_t nth = std::max<int64_t>(1, std::min<int64_t>(max_threads(p), a.np));
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, (a.np + nth - 1) / nth, 1, 1, (int) nth, 1, 1);
    return 1;
}

int op_upscale(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const int32_t mode_flags = zarn_get_op_params_i32(op, 0);
    // The low byte holds the interpolation mode and the flags lie above it, so both have to be
    // masked before use. Modes other than 1 and 2 fall back to nearest.
    const int mode = mode_flags & 0xFF;
    const bool align = (mode_flags & ZARN_SCALE_FLAG_ALIGN_CORNERS) != 0;
    const bool aa = (mode_flags & ZARN_SCALE_FLAG_ANTIALIAS) != 0;
    const char * kind = mode == 1 ? "bilinear" : mode == 2 ? "bicubic" : "nearest";
    char base[256], key[256];
    fmt(base, "kernel_upscale_%s_%s", kind, tname(s0->type));
    fmt(key, "%s_aa=%d", base, aa ? 1 : 0);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1500, aa ? 1 : 0 } });
    auto ratio = [&](int d) {
        // With aligned corners the end points coincide, so the ratio uses the gaps between pixels:
        // 4 to 8 gives 7 / 3 and not 2. It applies to the first two dimensions, and a length of 1
        // is excluded because it would divide by zero.
        if (align && d < 2 && op->ne[d] > 1 && s0->ne[d] > 1) {
            return (float) (op->ne[d] - 1) / (float) (s0->ne[d] - 1);
        }
        return (float) op->ne[d] / (float) s0->ne[d];
    };
    zarn_metal_kargs_upscale a = {
        s0->ne[0], s0->ne[1], s0->ne[2], s0->ne[3], s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        op->ne[0], op->ne[1], op->ne[2], op->ne[3], op->nb[0], op->nb[1], op->nb[2], op->nb[3],
        ratio(0), ratio(1), ratio(2), ratio(3), align ? 0.0f : 0.5f,
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    dispatch(ctx, op->ne[1], op->ne[2], op->ne[3], (int) std::min<int64_t>(max_threads(p), op->ne[0]), 1, 1);
    return 1;
}

int op_timestep_embedding(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    char name[256];
    fmt(name, "kernel_timestep_embedding_%s", tname(s0->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int32_t dim = zarn_get_op_params_i32(op, 0);
    zarn_metal_kargs_timestep_embedding a = { op->nb[1], dim, zarn_get_op_params_i32(op, 1) };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, op, 2);
    // dim / 2 threads, at least 1, and never more than 1024, for each time step.
    dispatch(ctx, s0->ne[0], 1, 1, dim >= 2048 ? 1024 : std::max(1, dim / 2), 1, 1);
    return 1;
}

// Recurrent and sequence-mixing operators --------------------------------------------------------------------------

int op_ssm_conv(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    ZARN_ASSERT(op->src[0]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->src[1]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(zarn_is_contiguous(op->src[0]));
    ZARN_ASSERT(zarn_is_contiguous(op->src[1]));
    zarn_metal_kargs_ssm_conv a = {
        s0->ne[0], s0->ne[1], s0->ne[2], s0->nb[0], s0->nb[1], s0->nb[2], s1->ne[0], s1->ne[1], s1->nb[0], s1->nb[1],
        op->ne[0], op->ne[1], op->ne[2], op->nb[0], op->nb[1], op->nb[2],
    };
    // Chosen by the length of the convolution window, which is the row length of the second
    // source.
    const char * suffix = s1->ne[0] % 4 == 0 ? "_4" : "";
    const int64_t n_t = op->ne[1];
    char base[256], key[256];
    // For one token the unbatched kernel is launched with single-threaded groups.
    if (n_t < 2) {
        fmt(base, "kernel_ssm_conv_%s_%s%s", tname(s0->type), tname(s1->type), suffix);
        zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, base);
        set_pipeline(ctx, p);
        set_bytes(ctx, a);
        set_tensor(ctx, s0, 1);
        set_tensor(ctx, s1, 2);
        set_tensor(ctx, op, 3);
        dispatch(ctx, op->ne[0], n_t, op->ne[2], 1, 1, 1);
        return 1;
    }
    // tokens per threadgroup by prompt length (there is no batch of 4)
    const int bs = n_t <= 4 ? 2 : n_t <= 8 ? 8 : n_t <= 16 ? 16 : n_t <= 32 ? 32 : n_t <= 64 ? 64 : n_t <= 128 ? 128 : 256;
    fmt(base, "kernel_ssm_conv_%s_%s_batched%s", tname(s0->type), tname(s1->type), suffix);
    fmt(key, "%s_ssm_conv_bs=%d", base, bs);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 900, bs } });
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    dispatch(ctx, op->ne[0], (n_t + bs - 1) / bs, op->ne[2], bs, 1, 1);
    return 1;
}

int op_ssm_scan(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s = op->src[0];
    const zarn_tensor * x = op->src[1];
    const zarn_tensor * dt = op->src[2];
    const zarn_tensor * src3 = op->src[3];
    const zarn_tensor * src4 = op->src[4];
    const zarn_tensor * src5 = op->src[5];
    const zarn_tensor * src6 = op->src[6];
    ZARN_ASSERT(src3);
    ZARN_ASSERT(src4);
    ZARN_ASSERT(src5);
    ZARN_ASSERT(src6);
    const int64_t d_state = s->ne[0];
    // One simdgroup for each started 32 state values: 16 states need 1, 100 need 4.
    const int nsg = (int) ((d_state + 31) / 32);
    char base[256], key[256];
    fmt(base, "kernel_ssm_scan_%s", tname(s->type));
    // The count is in the key but not passed as a constant, so it only separates cache entries.
    fmt(key, "%s_nsg=%d", base, nsg);
    zarn_metal_pipeline_info pipeline = get_pipeline(ctx->lib, base, key);
    pipeline.smem = 136 * (uint64_t) nsg;
    // Each state value has a thread of its own, and the kernel depends on that, so the number
    // cannot be lowered.
    ZARN_ASSERT(d_state <= zarn_metal_pipeline_max_theads_per_threadgroup(pipeline));
    const zarn_tensor * B = src4;
    const zarn_tensor * C = src5;
    zarn_metal_kargs_ssm_scan a = {
        d_state, s->ne[1], s->ne[2], B->ne[1], x->ne[2], x->ne[3], 4 * (uint64_t) zarn_nelements(x),
        s->nb[0], s->nb[1], s->nb[2], s->nb[3],
        x->nb[0], x->nb[1], x->nb[2], (int64_t) (x->nb[2] / x->nb[0]), x->nb[3],
        dt->nb[0], dt->nb[1], (int64_t) (dt->nb[1] / dt->nb[0]), dt->nb[2],
        src3->ne[0], src3->nb[1],
        B->nb[1], B->nb[2], (int64_t) (B->nb[2] / B->nb[0]), B->nb[3],
        C->nb[1], C->nb[2], (int64_t) (C->nb[2] / C->nb[0]), C->nb[3],
        op->nb[0],
    };
    set_pipeline(ctx, pipeline);
    set_bytes(ctx, a);
    // The seven sources take slots 1 to 7 in their graph order and the result takes slot 8.
    for (int i = 0; i < 7; i++) {
        set_tensor(ctx, op->src[i], i + 1);
    }
    set_tensor(ctx, op, 8);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, pipeline.smem, 0);
    dispatch(ctx, s->ne[1], s->ne[2], x->ne[3], (int) d_state, 1, 1);
    return 1;
}

// The four sizes follow the tensors as 8-byte values of which the kernel reads the low 4.
void set_u32(zarn_metal_op * ctx, uint32_t v, int index) {
    const uint64_t w = v;
    zarn_mtl_encoder_set_bytes(ctx->enc, &w, sizeof(w), index);
}

int op_rwkv(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const bool v7 = op->op == ZARN_OP_RWKV_WKV7;
    if (op->op != ZARN_OP_RWKV_WKV6 && !v7) {
        ZARN_ABORT("fatal error");
    }
    const int n_src = v7 ? 7 : 6;
    // The state is the last source in both versions, which is the reason for counting the sources
    // first.
    const zarn_tensor * state = op->src[n_src - 1];
    if (v7) {
        ZARN_ASSERT(op->src[6]->type == ZARN_TYPE_F32);
    } else {
        ZARN_ASSERT(op->src[5]->type == ZARN_TYPE_F32);
    }
    const int64_t C = op->ne[0];
    const int64_t H = op->src[0]->ne[1];
    ZARN_ASSERT(C % H == 0);
    // The head size is fixed at 64, the number of threads in a group.
    ZARN_ASSERT(C / H == 64);
    char name[256];
    fmt(name, v7 ? "kernel_rwkv_wkv7_%s" : "kernel_rwkv_wkv6_%s", tname(op->src[0]->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int64_t B = state->ne[1], T = op->src[0]->ne[2];
    // No argument record is sent, so the tensors are numbered from 0. The result follows the
    // sources, and the four sizes come after it, so every index depends on n_src.
    set_pipeline(ctx, p);
    for (int i = 0; i < n_src; i++) {
        set_tensor(ctx, op->src[i], i);
    }
    set_tensor(ctx, op, n_src);
    set_u32(ctx, (uint32_t) B, n_src + 1);
    set_u32(ctx, (uint32_t) T, n_src + 2);
    set_u32(ctx, (uint32_t) C, n_src + 3);
    set_u32(ctx, (uint32_t) H, n_src + 4);
    // One group for each head of each sequence. The steps in time are not part of the grid, so the
    // kernel runs through them itself.
    dispatch(ctx, B * H, 1, 1, (int) (C / H), 1, 1);
    return 1;
}

int op_gated_delta_net(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * q = op->src[0];
    const zarn_tensor * k = op->src[1];
    const zarn_tensor * v = op->src[2];
    const zarn_tensor * g = op->src[3];
    const int64_t ne20 = v->ne[0], ne21 = v->ne[1];
    ZARN_ASSERT(op->src[5]->type == ZARN_TYPE_F32);
    ZARN_ASSERT(op->ne[0] == ne20 * ne21);
    // Value rows are split among whole simdgroups, so their length has to be a multiple of 32.
    ZARN_ASSERT(ne20 % 32 == 0);
    const int S_v = (int) ne20, G = (int) g->ne[0], K = zarn_get_op_params_i32(op, 0);
    char base[256], key[256];
    // The simdgroup count is part of the function name here, while the exact sizes are constants.
    fmt(base, "kernel_gated_delta_net_%s_%d", tname(q->type), S_v / 32);
    fmt(key, "%s_ne20=%d_ne30=%d_K=%d", base, S_v, G, K);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1600, S_v }, { 1601, G }, { 1602, K } });
    p.nsg = S_v / 32;
    auto ne = [](const zarn_tensor * t, int i) { return (int32_t) t->ne[i]; };
    zarn_metal_kargs_gated_delta_net a = {
        ne(q, 0), ne(q, 1), ne(q, 2), ne(q, 3), q->nb[0], q->nb[1], q->nb[2], q->nb[3],
        ne(k, 0), ne(k, 1), ne(k, 2), ne(k, 3), k->nb[0], k->nb[1], k->nb[2], k->nb[3],
        ne(v, 0), ne(v, 1), ne(v, 2), ne(v, 3), v->nb[0], v->nb[1], v->nb[2], v->nb[3],
        (int32_t) (q->nb[2] / 4), (int32_t) (k->nb[2] / 4), (int32_t) (v->nb[2] / 4),
        ne(op, 0), ne(op, 1), ne(op, 2), ne(op, 3), op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    for (int i = 0; i < 6; i++) {
        set_tensor(ctx, op->src[i], i + 1);
    }
    set_tensor(ctx, op, 7);
    // Since nsg is S_v / 32, the x axis always has 32 groups: with S_v = 128 there are 4
    // simdgroups and 128 / 4 = 32.
    dispatch(ctx, S_v / p.nsg, v->ne[1], v->ne[3], 32, p.nsg, 1);
    return 1;
}

int op_solve_tri(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * s0 = op->src[0];
    const zarn_tensor * s1 = op->src[1];
    const int nsg = 8;
    // n is the size of the system and k the number of right-hand columns; both are compiled in.
    const int n = (int) s1->ne[1], k = (int) s1->ne[0];
    char base[256], key[256];
    fmt(base, "kernel_solve_tri_%s", tname(s0->type));
    fmt(key, "%s_nsg=%d_n=%d_k=%d", base, nsg, n, k);
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, base, key, { { 1000, nsg }, { 1001, n }, { 1002, k } });
    p.nsg  = nsg;
    // Each of the 8 simdgroups keeps one float column, padded to a multiple of 32. For n = 100
    // that is 4 * 8 * 128 = 4096 bytes.
    p.smem = 4 * (uint64_t) nsg * (uint64_t) pad_to(n, 32);
    auto ne = [](const zarn_tensor * t, int i) { return (int32_t) t->ne[i]; };
    zarn_metal_kargs_solve_tri a = {
        ne(s0, 0), ne(s0, 1), ne(s0, 2), ne(s0, 3), s0->nb[0], s0->nb[1], s0->nb[2], s0->nb[3],
        ne(s1, 0), ne(s1, 1), ne(s1, 2), ne(s1, 3), s1->nb[0], s1->nb[1], s1->nb[2], s1->nb[3],
        ne(op, 0), ne(op, 1), ne(op, 2), ne(op, 3), op->nb[0], op->nb[1], op->nb[2], op->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, s0, 1);
    set_tensor(ctx, s1, 2);
    set_tensor(ctx, op, 3);
    zarn_mtl_encoder_set_threadgroup_memory(ctx->enc, p.smem, 0);
    // Columns are solved independently, one for each simdgroup, so 20 columns take 3 groups.
    dispatch(ctx, (k + nsg - 1) / nsg, s0->ne[2], s0->ne[3], 32, nsg, 1);
    return 1;
}

int op_lightning_indexer(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const zarn_tensor * q = op->src[0];
    const zarn_tensor * k = op->src[1];
    const zarn_tensor * w = op->src[2];
    const zarn_tensor * m = op->src[3];
    ZARN_ASSERT(op->op == ZARN_OP_LIGHTNING_INDEXER);
    ZARN_ASSERT(q->type == ZARN_TYPE_F32);
    ZARN_ASSERT(w->type == ZARN_TYPE_F32);
    ZARN_ASSERT(m->type == ZARN_TYPE_F16);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    // The kernel works with fixed sizes of 128 by 64 for the query, so other shapes are refused
    // here.
    if (q->ne[0] != 128) {
        ZARN_ABORT("ZARN_ASSERT(%s) failed", "q->ne[0] == OP_LIGHTNING_INDEXER_DK");
    }
    if (q->ne[1] != 64) {
        ZARN_ABORT("ZARN_ASSERT(%s) failed", "q->ne[1] == OP_LIGHTNING_INDEXER_NH");
    }
    char name[256];
    fmt(name, "kernel_lightning_indexer_%s", tname(k->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int64_t n_kv = k->ne[2], n_batch = q->ne[2];
    zarn_metal_kargs_lightning_indexer a = {
        (int32_t) n_kv, (int32_t) n_batch, (int32_t) m->ne[3], op->nb[1], op->nb[3], q->nb[1], q->nb[2], q->nb[3], k->nb[2], k->nb[3],
        w->nb[1], w->nb[3], m->nb[1], m->nb[3],
    };
    set_pipeline(ctx, p);
    set_bytes(ctx, a);
    set_tensor(ctx, q, 1);
    set_tensor(ctx, k, 2);
    set_tensor(ctx, w, 3);
    set_tensor(ctx, m, 4);
    set_tensor(ctx, op, 5);
    // Tiles of 64 keys by 8 batch entries, each with 8 simdgroups.
    dispatch(ctx, (n_kv + 63) / 64, (n_batch + 7) / 8, q->ne[3], 32, 8, 1);
    return 1;
}

int op_dsv4_hc(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    // Three related operators share this encoder, and each has one kernel for floats.
    const char * name = op->op == ZARN_OP_DSV4_HC_COMB ? "kernel_dsv4_hc_comb_f32"
                      : op->op == ZARN_OP_DSV4_HC_PRE  ? "kernel_dsv4_hc_pre_f32"
                      : op->op == ZARN_OP_DSV4_HC_POST ? "kernel_dsv4_hc_post_f32" : nullptr;
    if (name == nullptr) {
        ZARN_ABORT("fatal error");
    }
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    // The pipeline can be set before the branches because each of them encodes exactly one
    // dispatch.
    set_pipeline(ctx, p);
    ZARN_ASSERT(op->type == ZARN_TYPE_F32);
    if (op->op == ZARN_OP_DSV4_HC_COMB) {
        const zarn_tensor * mixes = op->src[0];
        const zarn_tensor * scale = op->src[1];
        const zarn_tensor * base = op->src[2];
        ZARN_ASSERT(mixes->type == ZARN_TYPE_F32);
        ZARN_ASSERT(scale->type == ZARN_TYPE_F32);
        ZARN_ASSERT(base->type == ZARN_TYPE_F32);
        // Each token's row holds 24 values and yields a 4 by 4 matrix; the kernel relies on both
        // sizes.
        ZARN_ASSERT(mixes->ne[0] == 24);
        ZARN_ASSERT(op->ne[0] == 4 && op->ne[1] == 4);
        const int64_t n_tokens = mixes->ne[1];
        zarn_metal_kargs_dsv4_hc_comb a = {
            (int32_t) n_tokens, zarn_get_op_params_i32(op, 1), mixes->nb[0], mixes->nb[1], scale->nb[0], base->nb[0],
            op->nb[0], op->nb[1], op->nb[2], zarn_get_op_params_f32(op, 0),
        };
        // Up to four tokens share a group, one for each simdgroup: 10 tokens need 3 groups.
        const int64_t nsg = std::min<int64_t>(n_tokens, 4);
        set_bytes(ctx, a);
        set_tensor(ctx, mixes, 1);
        set_tensor(ctx, scale, 2);
        set_tensor(ctx, base, 3);
        set_tensor(ctx, op, 4);
        dispatch(ctx, (n_tokens + nsg - 1) / nsg, 1, 1, 32, (int) nsg, 1);
        return 1;
    }
    const zarn_tensor * x = op->src[0];
    ZARN_ASSERT(x->type == ZARN_TYPE_F32);
    const int64_t n_embd = x->ne[0];
    // The embedding is divided into pieces of 32 values, one for each simdgroup. For n_embd = 100
    // there are 4 pieces, so nsg is 4 and a single group covers a token.
    const int64_t d = (n_embd + 31) / 32;
    const int64_t nsg = std::min<int64_t>(d, 4);
    if (op->op == ZARN_OP_DSV4_HC_PRE) {
        const zarn_tensor * weights = op->src[1];
        ZARN_ASSERT(weights->type == ZARN_TYPE_F32);
        ZARN_ASSERT(x->ne[1] == 4);
        const int64_t n_tokens = x->ne[2];
        zarn_metal_kargs_dsv4_hc_pre a = {
            (int32_t) n_embd, (int32_t) n_tokens, x->nb[0], x->nb[1], x->nb[2], weights->nb[0], weights->nb[1], op->nb[0], op->nb[1],
        };
        set_bytes(ctx, a);
        set_tensor(ctx, x, 1);
        set_tensor(ctx, weights, 2);
        set_tensor(ctx, op, 3);
        dispatch(ctx, (d + nsg - 1) / nsg, n_tokens, 1, 32, (int) nsg, 1);
        return 1;
    }
    // What remains is the POST operator, since other values were turned away when the name was
    // chosen.
    const zarn_tensor * residual = op->src[1];
    const zarn_tensor * post = op->src[2];
    const zarn_tensor * comb = op->src[3];
    ZARN_ASSERT(residual->type == ZARN_TYPE_F32);
    ZARN_ASSERT(post->type == ZARN_TYPE_F32);
    ZARN_ASSERT(comb->type == ZARN_TYPE_F32);
    ZARN_ASSERT(residual->ne[1] == 4);
    const int64_t n_tokens = x->ne[1];
    zarn_metal_kargs_dsv4_hc_post a = {
        (int32_t) n_embd, (int32_t) n_tokens, x->nb[0], x->nb[1], residual->nb[0], residual->nb[1], residual->nb[2], post->nb[0], post->nb[1],
        comb->nb[0], comb->nb[1], comb->nb[2], op->nb[0], op->nb[1], op->nb[2],
    };
    set_bytes(ctx, a);
    set_tensor(ctx, x, 1);
    set_tensor(ctx, residual, 2);
    set_tensor(ctx, post, 3);
    set_tensor(ctx, comb, 4);
    set_tensor(ctx, op, 5);
    dispatch(ctx, (d + nsg - 1) / nsg, n_tokens, 1, 32, (int) nsg, 1);
    return 1;
}

// Optimizer steps: the parameters (and moments) are written in place, the node's own result is not bound.
int op_opt_step(zarn_metal_op * ctx, int idx) {
    zarn_tensor * op = ctx->node(idx);
    const bool adamw = op->op == ZARN_OP_OPT_STEP_ADAMW;
    char name[256];
    fmt(name, adamw ? "kernel_opt_step_adamw_%s" : "kernel_opt_step_sgd_%s", tname(op->src[0]->type));
    zarn_metal_pipeline_info p = get_pipeline(ctx->lib, name, name);
    const int64_t np = zarn_nelements(op->src[0]);
    set_pipeline(ctx, p);
    if (adamw) {
        // The two records have the same content but separate types, so each kernel's layout can
        // change on its own.
        set_bytes(ctx, zarn_metal_kargs_opt_step_adamw{ np });
    } else {
        set_bytes(ctx, zarn_metal_kargs_opt_step_sgd{ np });
    }
    // The sources go to slots 1 to 5 for AdamW and 1 to 3 for SGD.
    const int n_src = adamw ? 5 : 3;
    for (int i = 0; i < n_src; i++) {
        set_tensor(ctx, op->src[i], i + 1);
    }
    // The thread count is limited by the row length, while the grid covers all np parameters as a
    // flat list.
    const int64_t nth = std::max<int64_t>(1, std::min<int64_t>(max_threads(p), op->ne[0]));
    dispatch(ctx, (np + nth - 1) / nth, 1, 1, (int) nth, 1, 1);
    return 1;
}

// Dispatcher ---------------------------------------------------------------------------------------------------

bool is_noop(zarn_op op) {
    // These operators only describe existing data. The constructor function leaves them out of the
    // node list with this test.
    return op == ZARN_OP_NONE || op == ZARN_OP_RESHAPE || op == ZARN_OP_VIEW || op == ZARN_OP_PERMUTE || op == ZARN_OP_TRANSPOSE;
}

int use_count(const zarn_cgraph * gf, const zarn_tensor * t) {
    const size_t h = zarn_hash_find(&gf->visited_hash_set, t);
    // A tensor that is not in the table counts as 0 uses. can_fuse asks for exactly 1, so an
    // unknown tensor is never fused away.
    if (gf->use_counts == nullptr || h == ZARN_HASHSET_FULL || !zarn_bitset_get(gf->visited_hash_set.used, h)) {
        return 0;
    }
    return gf->use_counts[h];
}

void log_tensor(const char * fn, const char * label, const zarn_tensor * t, int contiguous) {
    // The casts to long long make the 64-bit extents and strides match the format on every
    // platform.
    ZARN_LOG_DEBUG("%s: %s - %4s [%5lld, %5lld, %5lld, %5lld] [%5lld, %5lld, %5lld, %5lld], %d, %s\n", fn, label, tname(t->type),
                   (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2], (long long) t->ne[3], (long long) t->nb[0],
                   (long long) t->nb[1], (long long) t->nb[2], (long long) t->nb[3], contiguous, t->name);
}

int encode_impl(zarn_metal_op * ctx, int idx) {
    const char * fn = "zarn_metal_op_encode_impl";
    zarn_tensor * node = ctx->node(idx);
    // An empty tensor has nothing to compute, and its zero extents would reach divisions in the
    // encoders.
    if (zarn_is_empty(node)) {
        return 1;
    }
    if (is_noop(node->op)) {
        if (ctx->debug_graph > 0) {
            ZARN_LOG_DEBUG("%s: node[%5d] - %-12s %s\n", fn, idx, zarn_op_name(node->op), "(noop)");
        }
        return 1;
    }
    // Checked before anything is encoded, because the encoders rely on the types and shapes that
    // the device claims to support.
    if (!zarn_metal_device_supports_op(ctx->device, node)) {
        ZARN_LOG_ERROR("%s: error: unsupported op '%s'\n", fn, zarn_op_desc(node));
        ZARN_ABORT("unsupported op");
    }
    // A node that is not marked for computing is counted as done without a dispatch.
    if (!(node->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
        return 1;
    }
    // Asks whether the node's memory is free of conflicts with what has been encoded since the
    // last barrier. If not, a barrier is placed first; otherwise the node may run alongside the
    // earlier ones.
    const bool concurrent = zarn_mem_ranges_check(ctx->mem_ranges, node);
    if (!concurrent) {
        concurrency_reset(ctx);
    }
    if (ctx->debug_graph > 0) {
        ZARN_LOG_DEBUG("%s: node[%5d] - %-12s %-12s %s\n", fn, idx, zarn_op_name(node->op), node->name, concurrent ? "(concurrent)" : "");
    }
    if (ctx->debug_graph > 1) {
        static const char * k_labels[] = { "src0", "src1", "src2", "src3" };
        for (int i = 0; i < 4; i++) {
            if (node->src[i]) {
                log_tensor(fn, k_labels[i], node->src[i], zarn_is_contiguous(node->src[i]) ? 1 : 0);
            }
        }
        log_tensor(fn, "node ", node, 1);
    }

    // Stays 1 for most operators. The binary and norm encoders can return more after fusing a
    // chain, and that number moves the caller forward.
    int n = 1;
    switch (node->op) {
        case ZARN_OP_DUP: case ZARN_OP_CPY: case ZARN_OP_CONT:
            n = op_cpy(ctx, idx);
            break;
        case ZARN_OP_ADD: case ZARN_OP_SUB: case ZARN_OP_MUL: case ZARN_OP_DIV:
            n = op_bin(ctx, idx);
            break;
        case ZARN_OP_SQR: case ZARN_OP_SQRT: case ZARN_OP_LOG: case ZARN_OP_SIN: case ZARN_OP_COS: case ZARN_OP_SCALE:
        case ZARN_OP_CLAMP: case ZARN_OP_LEAKY_RELU: case ZARN_OP_FILL: case ZARN_OP_UNARY:
            op_unary(ctx, idx);
            break;
        case ZARN_OP_REPEAT:
            op_repeat(ctx, idx);
            break;
        case ZARN_OP_CONCAT:
            op_concat(ctx, idx);
            break;
        case ZARN_OP_NORM: case ZARN_OP_RMS_NORM:
            n = op_norm(ctx, idx);
            break;
        case ZARN_OP_MUL_MAT:
            op_mul_mat(ctx, idx);
            break;
        case ZARN_OP_GET_ROWS:
            op_get_rows(ctx, idx);
            break;
        case ZARN_OP_SET_ROWS:
            op_set_rows(ctx, idx);
            break;
        case ZARN_OP_SOFT_MAX:
            op_soft_max(ctx, idx);
            break;
        case ZARN_OP_ROPE: case ZARN_OP_ROPE_BACK:
            op_rope(ctx, idx);
            break;
        case ZARN_OP_GLU:
            op_glu(ctx, idx);
            break;
        case ZARN_OP_SUM:
            op_sum(ctx, idx);
            break;
        case ZARN_OP_ADD_ID:
            op_add_id(ctx, idx);
            break;
        case ZARN_OP_COUNT_EQUAL:
            op_count_equal(ctx, idx);
            break;
        case ZARN_OP_SILU_BACK:
            op_silu_back(ctx, idx);
            break;
        case ZARN_OP_SUM_ROWS: case ZARN_OP_MEAN:
            op_sum_rows(ctx, idx);
            break;
        case ZARN_OP_CUMSUM:
            op_cumsum(ctx, idx);
            break;
        case ZARN_OP_ARGMAX:
            op_argmax(ctx, idx);
            break;
        case ZARN_OP_TRI:
            op_tri(ctx, idx);
            break;
        case ZARN_OP_L2_NORM:
            op_l2_norm(ctx, idx);
            break;
        case ZARN_OP_GROUP_NORM:
            op_group_norm(ctx, idx);
            break;
        case ZARN_OP_DIAG:
            op_diag(ctx, idx);
            break;
        case ZARN_OP_PAD:
            op_pad(ctx, idx);
            break;
        case ZARN_OP_PAD_REFLECT_1D:
            op_pad_reflect_1d(ctx, idx);
            break;
        case ZARN_OP_ROLL:
            op_roll(ctx, idx);
            break;
        case ZARN_OP_ARANGE:
            op_arange(ctx, idx);
            break;
        case ZARN_OP_SET:
            op_set(ctx, idx);
            break;
        case ZARN_OP_ACC:
            op_acc(ctx, idx);
            break;
        case ZARN_OP_MUL_MAT_ID:
            op_mul_mat_id(ctx, idx);
            break;
        case ZARN_OP_FLASH_ATTN_EXT:
            op_flash_attn_ext(ctx, idx);
            break;
        case ZARN_OP_ARGSORT:
            op_argsort(ctx, idx);
            break;
        case ZARN_OP_TOP_K:
            op_top_k(ctx, idx);
            break;
        case ZARN_OP_IM2COL:
            op_im2col(ctx, idx);
            break;
        case ZARN_OP_CONV_2D:
            op_conv_2d(ctx, idx);
            break;
        case ZARN_OP_CONV_2D_DW:
            op_conv_2d_dw(ctx, idx);
            break;
        case ZARN_OP_CONV_3D:
            op_conv_3d(ctx, idx);
            break;
        case ZARN_OP_CONV_TRANSPOSE_1D:
            op_conv_transpose_1d(ctx, idx);
            break;
        case ZARN_OP_COL2IM_1D:
            op_col2im_1d(ctx, idx);
            break;
        case ZARN_OP_CONV_TRANSPOSE_2D:
            op_conv_transpose_2d(ctx, idx);
            break;
        case ZARN_OP_POOL_1D:
            op_pool_1d(ctx, idx);
            break;
        case ZARN_OP_POOL_2D:
            op_pool_2d(ctx, idx);
            break;
        case ZARN_OP_UPSCALE:
            op_upscale(ctx, idx);
            break;
        case ZARN_OP_TIMESTEP_EMBEDDING:
            op_timestep_embedding(ctx, idx);
            break;
        case ZARN_OP_SSM_CONV:
            op_ssm_conv(ctx, idx);
            break;
        case ZARN_OP_SSM_SCAN:
            op_ssm_scan(ctx, idx);
            break;
        case ZARN_OP_RWKV_WKV6: case ZARN_OP_RWKV_WKV7:
            op_rwkv(ctx, idx);
            break;
        case ZARN_OP_GATED_DELTA_NET:
            op_gated_delta_net(ctx, idx);
            break;
        case ZARN_OP_SOLVE_TRI:
            op_solve_tri(ctx, idx);
            break;
        case ZARN_OP_LIGHTNING_INDEXER:
            op_lightning_indexer(ctx, idx);
            break;
        case ZARN_OP_DSV4_HC_COMB: case ZARN_OP_DSV4_HC_PRE: case ZARN_OP_DSV4_HC_POST:
            op_dsv4_hc(ctx, idx);
            break;
        case ZARN_OP_OPT_STEP_ADAMW: case ZARN_OP_OPT_STEP_SGD:
            op_opt_step(ctx, idx);
            break;
        default:
            ZARN_LOG_ERROR("%s: error: node %3d, op = %8s not implemented\n", fn, idx, zarn_op_name(node->op));
            ZARN_ABORT("fatal error");
    }
    if (ctx->debug_graph > 0 && n > 1) {
        ZARN_LOG_DEBUG("%s:               fuse %d ops\n", fn, n);
    }
    if (n >= 1) {
        // Records the memory of all consumed nodes, so that later nodes are checked against the
        // real destination of a fused chain. This has to come after encoding, because a barrier
        // inside an encoder clears the records.
        for (int i = idx; i < idx + n && i < zarn_metal_op_n_nodes(ctx); i++) {
            // If a range cannot be added beside the recorded ones, the barrier separates what has
            // been encoded so far from what follows.
            if (!zarn_mem_ranges_add(ctx->mem_ranges, ctx->node(i))) {
                concurrency_reset(ctx);
            }
        }
    }
    return n;
}

} // namespace

// Tests whether the n_ops nodes from position i0 form a chain that one kernel can replace. It
// checks only the structure; the encoders add their own conditions on types, layouts and operand
// order.
bool zarn_metal_op::can_fuse(int i0, const zarn_op * ops, int n_ops) const {
    const int n_nodes = (int) idxs.size();
    // i0 counts within this context's list, so a chain cannot reach into nodes that belong to
    // another command buffer.
    if (i0 + n_ops > n_nodes) {
        return false;
    }
    for (int k = 0; k < n_ops; k++) {
        const zarn_tensor * t = node(i0 + k);
        if (idxs[i0 + k] >= gf->n_nodes || t->op != ops[k]) {
            return false;
        }
        if (!(t->flags & ZARN_TENSOR_FLAG_COMPUTE)) {
            return false;
        }
        // The results in between are never written when a chain is fused. They must therefore have
        // one reader only, must not be views into other memory and must not be outputs of the
        // graph. The last node is exempt, as its result is stored.
        if (k < n_ops - 1 && (use_count(gf, t) != 1 || t->view_src || (t->flags & ZARN_TENSOR_FLAG_OUTPUT))) {
            return false;
        }
        if (k > 0) {
            const zarn_tensor * prev = node(i0 + k - 1);
            // Each node has to read its predecessor directly, as first or second operand, and have
            // its shape. Broadcasting that enlarges the result ends a chain here.
            if ((t->src[0] != prev && t->src[1] != prev) || !zarn_are_same_shape(t, prev)) {
                return false;
            }
        }
    }
    return true;
}

// Opens an encoder on the command buffer and collects the nodes to encode from the range idx_start
// up to but not including idx_end. The caller owns the context and ends it with
// zarn_metal_op_free.
zarn_metal_op * zarn_metal_op_init(zarn_metal_device * dev, zarn_mtl_command_buffer * cb, zarn_cgraph * gf, int idx_start, int idx_end,
                                   bool use_fusion, bool use_concurrency, bool use_capture, int debug_graph, int debug_fusion) {
    auto * ctx = new zarn_metal_op;
    ctx->device          = dev;
    ctx->lib             = dev->library;
    ctx->enc             = zarn_mtl_cb_compute_encoder(cb, use_concurrency);
    ctx->mem_ranges      = zarn_mem_ranges_init(debug_graph);
    ctx->use_fusion      = use_fusion;
    ctx->use_concurrency = use_concurrency;
    ctx->use_capture     = use_capture;
    ctx->debug_graph     = debug_graph;
    ctx->debug_fusion    = debug_fusion;
    ctx->gf              = gf;
    ctx->idx_start       = idx_start;
    ctx->idx_end         = idx_end;
    // Reserves for the entire graph, an upper limit for any part of it.
    ctx->idxs.reserve(gf->n_nodes);
    for (int i = idx_start; i < idx_end; i++) {
        const zarn_tensor * t = gf->nodes[i];
        // Dropping empty and descriptive nodes puts real operators next to each other, so a view
        // between two of them does not hinder fusion. Positions passed to the other methods refer
        // to this list and not to the graph.
        if (!is_noop(t->op) && !zarn_is_empty(t)) {
            ctx->idxs.push_back(i);
        }
    }
    return ctx;
}

void zarn_metal_op_free(zarn_metal_op * ctx) {
    if (ctx == nullptr) {
        return;
    }
    // Encoding has to be ended before the encoder is released; after that no more dispatches can
    // be added.
    zarn_mtl_encoder_end(ctx->enc);
    zarn_mtl_release(ctx->enc);
    zarn_mem_ranges_free(ctx->mem_ranges);
    delete ctx;
}

int zarn_metal_op_n_nodes(const zarn_metal_op * ctx) {
    // Counts the filtered list, so it can be smaller than the range given at creation.
    return (int) ctx->idxs.size();
}

int zarn_metal_op_encode(zarn_metal_op * ctx, int idx) {
    if (ctx->use_capture) {
        zarn_mtl_encoder_push_debug_group(ctx->enc, zarn_op_desc(ctx->node(idx)));
    }
    // The result says how many list entries were consumed; the caller continues at idx + r, or it
    // would encode fused nodes twice.
    const int r = encode_impl(ctx, idx);
    // can_fuse already stops at the end of the list, so reaching this abort means that an encoder
    // reported more nodes than it was given.
    if (idx + r > zarn_metal_op_n_nodes(ctx)) {
        ZARN_ABORT("fusion error: nodes spanning multiple encoders have been fused. this indicates a bug in the fusion logic %s",
                   "(the chain ran past the end of its command buffer's range)");
    }
    // Closes the group opened above under the same condition, so that pushes and pops stay
    // balanced.
    if (ctx->use_capture) {
        zarn_mtl_encoder_pop_debug_group(ctx->enc);
    }
    return r;
}

size_t zarn_metal_op_extra_bytes(const zarn_tensor * op) {
    // Bytes of scratch space needed behind a tensor's own data. The sums use the same helpers as
    // the offsets in op_mul_mat_id and op_flash_attn_ext, so a change to one of the helpers
    // reaches both sides.
    switch (op->op) {
        case ZARN_OP_MUL_MAT_ID:
            return mul_mat_id_extra_tpe(op) + mul_mat_id_extra_ids(op);
        case ZARN_OP_FLASH_ATTN_EXT:
            return fa_extra_pad(op) + fa_extra_blk(op) + fa_extra_tmp(op);
        default:
            return 0;
    }
}
