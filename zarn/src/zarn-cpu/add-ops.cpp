// ADD (entry, and its path for block-quantized src0), ADD_ID, ADD1 and ACC.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "vdsp.h"
#include "zarn-impl.h"
#include "zarn-quants.h"

using namespace zarn::cpu;


// Block types whose rows the quantized paths of ADD (add1 false) and ADD1 (add1 true) re-quantize.
static bool is_requantizable(zarn_type type, bool add1) {
    switch (type) {
        case ZARN_TYPE_Q4_0: case ZARN_TYPE_Q4_1: case ZARN_TYPE_Q5_0: case ZARN_TYPE_Q5_1: case ZARN_TYPE_Q8_0:
        case ZARN_TYPE_Q2_K: case ZARN_TYPE_Q3_K: case ZARN_TYPE_Q4_K: case ZARN_TYPE_Q5_K: case ZARN_TYPE_Q6_K:
        case ZARN_TYPE_IQ4_NL: case ZARN_TYPE_IQ4_XS: case ZARN_TYPE_TQ1_0: case ZARN_TYPE_TQ2_0:
        case ZARN_TYPE_MXFP4: case ZARN_TYPE_NVFP4: case ZARN_TYPE_Q1_0: case ZARN_TYPE_Q2_0:
            return true;
        default:
            // Grid types count as acceptable for ADD only so far that they reach row_converters,
            // which aborts with the type's name. For ADD1 the answer is false, because its
            // dispatcher reports grid types itself beforehand.
            return !add1 && zarn_quant_is_grid_type(type);
    }
}

// Worker ith's scratch row of n floats; refuses a work buffer the planner did not size for it.
static float * scratch_row(const struct zarn_compute_params * params, int64_t n) {
    // Each worker's row starts n + 16 floats after the previous one, leaving a gap of 64 bytes
    // between neighbours. For n = 64, worker 2 starts at float 2 * 80 = 160 and ends at 224, so
    // wsize must be at least 896 bytes. No gap is demanded after the last row.
    const size_t end = sizeof(float) * ((size_t) params->ith * (size_t) (n + 16) + (size_t) n);
    ZARN_ASSERT(params->wdata != nullptr && end <= params->wsize);
    return (float *) params->wdata + (size_t) params->ith * (size_t) (n + 16);
}

// Both converters of a quantized path, or an abort naming the type that has none (the grid types among them).
static void row_converters(const char * fn, zarn_type from, zarn_type to, zarn_to_float_t * to_float,
                           zarn_from_float_t * from_float) {
    *to_float   = zarn_get_type_traits(from)->to_float;
    *from_float = zarn_get_type_traits_cpu(to)->from_float;
    // The source is tested before the target, so it is the one named if both are unsupported. Grid
    // types are refused even where a converter is registered, so a caller that gets past this
    // function can use both pointers without a null test.
    if (zarn_quant_is_grid_type(from) || *to_float == nullptr) {
        ZARN_ABORT("unsupported type for %s: %s", fn, zarn_type_name(from));
    }
    if (zarn_quant_is_grid_type(to) || *from_float == nullptr) {
        ZARN_ABORT("unsupported type for %s: %s", fn, zarn_type_name(to));
    }
}

// Adds f32 values to a quantized tensor row by row: src0's row is expanded into the worker's
// scratch, src1's row is added there, and the sum is quantized into dst. The target converter
// follows dst's type, which may differ from that of src0.
static void add_q_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const zarn_type type = src0->type;
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // Nothing is repeated on this path, unlike in the plain float one: src1 must match src0 in
    // each dimension.
    ZARN_ASSERT(zarn_are_same_shape(src0, src1) && zarn_are_same_shape(src0, dst));
    // For a block type nb[0] is the size of one block, so this demands that the blocks of a row
    // follow each other without gaps, as the row converter reads them in one run.
    ZARN_ASSERT(nb00 == zarn_type_size(type));
    ZARN_ASSERT(nb10 == sizeof(float));
    // Strides that do not decrease rule out a dst with swapped dimensions, whose rows could not be
    // written as one run of blocks.
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);
    ZARN_ASSERT(zarn_is_quantized(src0->type));
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);

    zarn_to_float_t   to_float;
    zarn_from_float_t from_float;
    // Done before the test for an empty share, so an unsupported type aborts even on a worker that
    // has no rows.
    row_converters("zarn_compute_forward_add", type, dst->type, &to_float, &from_float);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    // A worker without rows leaves before scratch_row, whose size check could otherwise fail for
    // it. With 3 rows and 8 workers, for instance, the buffer only has to cover those workers that
    // received a row.
    if (rr.ir0 >= rr.ir1) {
        return;
    }
    float * wdata = scratch_row(params, ne00);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        to_float(at(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]), wdata, ne00);
        const float * b = at<float>(src1->data, i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]);
        // The sum overwrites the scratch row. As src0's row has been read in full by now, writing
        // dst below cannot disturb it, even when dst uses the same memory with the same layout.
        zarn::vdsp::add(ne00, wdata, wdata, b);
        from_float(wdata, at(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3), ne00);
    }
}

void zarn_compute_forward_add(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_type type = dst->src[0]->type;
    // Only src0's type is examined here. The float path checks the types of src1 and dst itself
    // and allows src1 to repeat, while the quantized path insists on an f32 src1 of equal shape.
    if (type == ZARN_TYPE_F32 || type == ZARN_TYPE_F16 || type == ZARN_TYPE_BF16) {
        zarn_compute_forward_add_non_quantized(params, dst);
    } else if (is_requantizable(type, false)) {
        add_q_f32(params, dst);
    } else {
        ZARN_ABORT("fatal error");
    }
}

// Adds to each row of src0 one row of src1, selected by an id from src2. With ids 2 and 0, row 0
// receives src1's row 2 and row 1 receives src1's row 0.
void zarn_compute_forward_add_id(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const struct zarn_tensor * src2 = dst->src[2];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("unsupported type for zarn_compute_forward_add_id: %s", zarn_type_name(src0->type));
    }
    const size_t nb0 = dst->nb[0], nb10 = src1->nb[0];
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
    ZARN_ASSERT(src2->type == ZARN_TYPE_I32);
    // Packed f32 elements are required in all three float tensors, since the rows are handed to
    // the vector add as plain arrays.
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(src1->nb[0] == sizeof(float));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb10 == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne11 = src1->ne[1];
    // the ids are read at (i1, i2); a smaller id tensor would be read past its end
    ZARN_ASSERT(src2->ne[0] >= ne1 && src2->ne[1] >= ne2);

    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        // The lookup leaves out i3, so the same ids serve each index of the outermost dimension.
        const int64_t i11 = *at<int32_t>(src2->data, i1 * src2->nb[0] + i2 * src2->nb[1]);
        // An id is data, known only at run time, so it is checked for each row before it is turned
        // into an address. The valid range is 0 to ne11 - 1.
        ZARN_ASSERT(i11 >= 0 && i11 < ne11);
        // src1 is addressed by i11 and nb[1] alone, which means it is used as a plain matrix of
        // rows.
        zarn::vdsp::add(ne0, at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]),
                        at<float>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]),
                        at<float>(src1->data, i11 * src1->nb[1]));
    }
}

// Adds one f32 value to a whole f32 tensor. The scalar is read once before the loop, and src0 and
// dst each apply their own strides to the shared row indices.
static void add1_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_is_scalar(src1));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb00 == sizeof(float));

    const float v = *(const float *) src1->data;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        zarn::vdsp::sadd(ne0, at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]),
                         at<float>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]), v);
    }
}

// T is the element type of both src0 and dst, S that of the scalar. The checks treat T as either
// half or bfloat: whatever is not zarn_fp16_t must be BF16.
template <typename T, typename S>
static void add1_typed(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_is_scalar(src1));
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // The tensors' run-time types are matched against the template arguments because the four
    // wrappers below can be called directly, without the dispatcher that picks them by type.
    if constexpr (std::is_same_v<T, zarn_fp16_t>) {
        ZARN_ASSERT(src0->type == ZARN_TYPE_F16);
        if constexpr (std::is_same_v<S, float>) {
            ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        } else {
            ZARN_ASSERT(src1->type == ZARN_TYPE_F16);
        }
        ZARN_ASSERT(dst->type == ZARN_TYPE_F16);
        ZARN_ASSERT(nb0 == sizeof(zarn_fp16_t));
        ZARN_ASSERT(nb00 == sizeof(zarn_fp16_t));
    } else {
        ZARN_ASSERT(src0->type == ZARN_TYPE_BF16);
        if constexpr (std::is_same_v<S, float>) {
            ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        } else {
            ZARN_ASSERT(src1->type == ZARN_TYPE_BF16);
        }
        ZARN_ASSERT(dst->type == ZARN_TYPE_BF16);
        ZARN_ASSERT(nb0 == sizeof(zarn_bf16_t));
        ZARN_ASSERT(nb00 == sizeof(zarn_bf16_t));
    }

    // The scalar is widened once and stays in f32, so an f32 scalar is not rounded to T before the
    // addition.
    const float v = to_f32(*(const S *) src1->data);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        T       * y = at<T>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const T * x = at<T>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        for (int64_t i = 0; i < ne0; i++) {
            // The sum is formed in f32 and rounded once on storing. Small addends can vanish: in
            // half precision the step above 1.0 is about 0.00098, so 1.0 + 0.0001 is stored as 1.0
            // again.
            y[i] = from_f32<T>(to_f32(x[i]) + v);
        }
    }
}

// In these four names the first type is that of src0 and dst, the second that of the scalar.
void zarn_compute_forward_add1_f16_f16(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    add1_typed<zarn_fp16_t, zarn_fp16_t>(params, dst);
}
void zarn_compute_forward_add1_f16_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    add1_typed<zarn_fp16_t, float>(params, dst);
}
void zarn_compute_forward_add1_bf16_bf16(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    add1_typed<zarn_bf16_t, zarn_bf16_t>(params, dst);
}
void zarn_compute_forward_add1_bf16_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    add1_typed<zarn_bf16_t, float>(params, dst);
}

// Follows the same steps as add_q_f32, with a single value added to the scratch row in place of a
// second tensor's row.
static void add1_q_f32(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const zarn_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_is_scalar(src1));
    ZARN_ASSERT(nb00 == zarn_type_size(type));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);
    ZARN_ASSERT(zarn_is_quantized(src0->type));
    // Stricter than in add_q_f32, where dst may have another type: here the one type is passed to
    // row_converters as both source and target.
    ZARN_ASSERT(dst->type == src0->type);
    ZARN_ASSERT(src1->type == ZARN_TYPE_F32);

    zarn_to_float_t   to_float;
    zarn_from_float_t from_float;
    row_converters("zarn_compute_forward_add1", type, type, &to_float, &from_float);

    const float v = *(const float *) src1->data;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const row_range rr = split_rows(zarn_nrows(src0), params->ith, params->nth);
    // As in add_q_f32, an empty share must leave before the scratch buffer is checked.
    if (rr.ir0 >= rr.ir1) {
        return;
    }
    float * wdata = scratch_row(params, ne0);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        to_float(at(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]), wdata, ne0);
        // Works in place on the expanded row, which is then quantized as a whole into dst.
        zarn::vdsp::sadd(ne0, wdata, wdata, v);
        from_float(wdata, at(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3), ne0);
    }
}

// Chooses by src0's type first and by the scalar's type second. The scalar may be f32 or, for the
// two 16-bit types, the same type as src0.
void zarn_compute_forward_add1(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_type t0 = dst->src[0]->type;
    const zarn_type t1 = dst->src[1]->type;
    switch (t0) {
        case ZARN_TYPE_F32:
            // another scalar type would be read as four bytes of f32 past its end
            if (t1 != ZARN_TYPE_F32) {
                ZARN_ABORT("fatal error");
            }
            return add1_f32(params, dst);
        case ZARN_TYPE_F16:
            if (t1 == ZARN_TYPE_F16) return zarn_compute_forward_add1_f16_f16(params, dst);
            if (t1 == ZARN_TYPE_F32) return zarn_compute_forward_add1_f16_f32(params, dst);
            ZARN_ABORT("fatal error");
        case ZARN_TYPE_BF16:
            if (t1 == ZARN_TYPE_BF16) return zarn_compute_forward_add1_bf16_bf16(params, dst);
            if (t1 == ZARN_TYPE_F32) return zarn_compute_forward_add1_bf16_f32(params, dst);
            ZARN_ABORT("fatal error");
        default:
            // Must come before the next test, which returns false for grid types and would lead to
            // the abort without a type name.
            if (zarn_quant_is_grid_type(t0)) {
                ZARN_ABORT("unsupported type for zarn_compute_forward_add1: %s", zarn_type_name(t0));
            }
            if (is_requantizable(t0, true)) {
                return add1_q_f32(params, dst);
            }
            ZARN_ABORT("fatal error");
    }
}

// Adds src1 to a window of src0 and stores the result in dst, whose remaining elements keep src0's
// values. The window is described by byte strides and a byte offset in the op parameters, not by
// dst's own strides.
void zarn_compute_forward_acc(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_is_contiguous(dst) && zarn_is_contiguous(src0));

    // window strides and offset: 32-bit slots widened to 64 bits
    const int64_t nb1    = zarn_get_op_params_i32(dst, 0);
    const int64_t nb2    = zarn_get_op_params_i32(dst, 1);
    const int64_t nb3    = zarn_get_op_params_i32(dst, 2);
    const int64_t offset = zarn_get_op_params_i32(dst, 3);
    // When set, the copy is skipped and dst is taken to hold src0's values already.
    const bool inplace   = zarn_get_op_params_i32(dst, 4) != 0;

    if (!inplace) {
        // A single worker copies the whole tensor, which the contiguity check above makes possible
        // with one memcpy.
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, zarn_nbytes(dst));
        }
        // The other workers wait here until the copy is complete. Without the barrier one of them
        // could add its rows first and have them overwritten by the copied values.
        zarn_barrier(params->threadpool);
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t nb0 = (int64_t) zarn_element_size(src0);
    // The window has the same strides in src0 as in dst, so both are later addressed with one
    // offset.
    const int64_t nb00 = nb0, nb01 = nb1, nb02 = nb2, nb03 = nb3;
    const int64_t nb10 = (int64_t) src1->nb[0];
    // byte counts as signed values, so the window ends below compare without a sign change
    auto zarn_nbytes = [](const struct zarn_tensor * t) { return (int64_t) ::zarn_nbytes(t); };
    // Finds where the window's last element starts; a size of 0 counts as 0 steps rather than -1.
    // For a dst of 4 x 3 floats, a 2 x 2 window with nb1 = 16 and offset 20 gives 20 + 4 + 16 =
    // 40, which is below 48.
    ZARN_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < zarn_nbytes(dst));
    ZARN_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < zarn_nbytes(src0));
    // the window's first element and every element of its last row must lie inside dst as well:
    // negative slots or an offset off the element grid would reach past either end
    if (zarn_nelements(src1) > 0) {
        // Repeats the sum without the zero cases, as src1 has elements here, and then checks where
        // the last element ends. In a dst of 48 bytes a single element at offset 46 starts inside,
        // but 46 + 4 = 50 is past the end and is refused.
        const int64_t window_last = offset + (ne10 - 1) * nb0 + (ne11 - 1) * nb1 + (ne12 - 1) * nb2 + (ne13 - 1) * nb3;
        ZARN_ASSERT(offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0 && window_last + nb0 <= zarn_nbytes(dst));
    }
    ZARN_ASSERT(nb10 == sizeof(float));

    // The rows shared out are those of src1, since nothing outside the window changes in this
    // step.
    const row_range rr = split_rows(ne11 * ne12 * ne13, params->ith, params->nth);
    for (int64_t ir = rr.ir0; ir < rr.ir1; ir++) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        const int64_t p  = offset + i1 * nb1 + i2 * nb2 + i3 * nb3;
        // The addend is read from src0 rather than dst, at the same offset p, so outcome and
        // layout stay tied to src0 in both modes.
        zarn::vdsp::add(ne10, at<float>(dst->data, p), at<float>(src0->data, p),
                        at<float>(src1->data, i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]));
    }
}
