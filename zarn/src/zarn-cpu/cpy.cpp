// DUP, CPY, CONT and SET: copies in flat row-major order with element conversion.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"

#include "elem.h"
#include "traits.h"
#include "zarn-impl.h"

#include <cmath>
#include <cstring>

namespace {

using zarn::cpu::row_range;
using zarn::cpu::split_rows;

// Decodes one element at p to float, the common form that every element-by-element conversion
// passes through. The memcpy into a local lets p have any alignment and avoids reading bytes
// through a pointer of another type. A type outside the four aborts.
float load_f32(zarn_type t, const char * p) {
    switch (t) {
        case ZARN_TYPE_F32:  { float v; memcpy(&v, p, 4); return v; }
        case ZARN_TYPE_F16:  { zarn_fp16_t v; memcpy(&v, p, 2); return zarn_cpu_fp16_to_fp32_lookup(v); }
        case ZARN_TYPE_BF16: { zarn_bf16_t v; memcpy(&v, p, 2); return zarn_bf16_to_fp32(v); }
        // Rounds once the magnitude passes 2^24, because a float holds 24 significant bits:
        // 16777217 becomes 16777216.
        case ZARN_TYPE_I32:  { int32_t v; memcpy(&v, p, 4); return (float) v; }
        default: ZARN_ABORT("fatal error");
    }
}

// Saturating float to int32 conversion. The tests must come before the cast, since casting a NaN
// or an out-of-range float to an integer is undefined in C++.
int32_t f32_to_i32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    // INT32_MAX has no exact float, so the bound is 2^31 itself; the largest float below it,
    // 2147483520, still fits and goes on to the cast.
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) x; // truncates toward zero
}

// Counterpart of load_f32: encodes x as type t at p, again through memcpy so that p may be
// unaligned. The caller has to leave room for one element of t.
void store_f32(zarn_type t, char * p, float x) {
    switch (t) {
        case ZARN_TYPE_F32:  memcpy(p, &x, 4); break;
        case ZARN_TYPE_F16:  { const zarn_fp16_t v = zarn_fp32_to_fp16(x); memcpy(p, &v, 2); break; }
        case ZARN_TYPE_BF16: { const zarn_bf16_t v = zarn_fp32_to_bf16(x); memcpy(p, &v, 2); break; }
        // Goes through f32_to_i32 so that NaN stores 0 and large values stop at the int32 limits.
        case ZARN_TYPE_I32:  { const int32_t v = f32_to_i32(x); memcpy(p, &v, 4); break; }
        default: ZARN_ABORT("fatal error");
    }
}

// Tells whether dup_convert handles s to d one element at a time. Equal types are not listed
// because the dispatcher takes them earlier. The table is not symmetric in reach: I32 pairs with
// F32 alone, so I32 to F16 is false and ends in the dispatcher's abort.
bool is_elem_pair(zarn_type s, zarn_type d) {
    switch (s) {
        case ZARN_TYPE_F32:  return d == ZARN_TYPE_F16 || d == ZARN_TYPE_BF16 || d == ZARN_TYPE_I32;
        case ZARN_TYPE_F16:  return d == ZARN_TYPE_F32 || d == ZARN_TYPE_BF16;
        case ZARN_TYPE_BF16: return d == ZARN_TYPE_F32 || d == ZARN_TYPE_F16;
        case ZARN_TYPE_I32:  return d == ZARN_TYPE_F32;
        default:             return false;
    }
}

// Destination counters of the walk: advancing by k units carries through the four sizes.
struct dst_walk {
    // Sizes of the destination; ne[0] counts units (elements or blocks) and must be positive, or
    // the loop in advance() would not end.
    int64_t ne[4];
    int64_t i[4] = { 0, 0, 0, 0 };

    // Moves the position k units on in row-major order. With ne[0] = 4 and ne[1] = 3, advancing 10
    // from i[0] = 1 gives 11, then 7 in row 1, then 3 in row 2, which is flat position 11.
    void advance(int64_t k) {
        i[0] += k;
        while (i[0] >= ne[0]) {
            i[0] -= ne[0];
            if (++i[1] == ne[1]) {
                i[1] = 0;
                if (++i[2] == ne[2]) {
                    i[2] = 0;
                    if (++i[3] == ne[3]) {
                        // Past the last unit the outermost counter returns to 0, so the final skip
                        // of a walk ends on a valid position.
                        i[3] = 0;
                    }
                }
            }
        }
    }
};

// Copies this worker's rows unit by unit into a non-contiguous destination. src_units and dst_units
// count units per row; unit() moves one unit.
template <typename F>
void walk_rows(const zarn_tensor * src0, const zarn_tensor * dst, row_range rows, int64_t src_units, int64_t dst_units,
               F && unit) {
    // Only the destination needs counters: its shape may differ from the source's, so one source
    // row can end in the middle of a destination row.
    dst_walk w = { { dst_units, dst->ne[1], dst->ne[2], dst->ne[3] } };
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            // Skips the units of the rows that lower-numbered workers copy. With 4 rows of 5 units
            // and rows [1, 3), the walk skips 5, copies 10 and skips 5 below, so each source plane
            // advances it by exactly 20.
            w.advance(src_units * rows.ir0);
            for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                const char * s = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                for (int64_t i00 = 0; i00 < src_units; i00++) {
                    char * d = (char *) dst->data + w.i[0] * dst->nb[0] + w.i[1] * dst->nb[1] + w.i[2] * dst->nb[2] +
                               w.i[3] * dst->nb[3];
                    unit(d, s + i00 * src0->nb[0]);
                    w.advance(1);
                }
            }
            // Without this second skip the next plane would start too early and overwrite
            // positions that belong to other rows.
            w.advance(src_units * (src0->ne[1] - rows.ir1));
        }
    }
}

// Copies without conversion, trying the cheapest layout first: one flat run, then whole rows, then
// a packed destination, and last the general walk. Sizes are counted in blocks of the type, so
// block-quantized data moves as opaque bytes.
void dup_same_type(const zarn_compute_params * params, zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    ZARN_ASSERT(zarn_nelements(dst) == zarn_nelements(src0));
    const zarn_type type = src0->type;
    const size_t    ts   = zarn_type_size(type);
    const int64_t   bs   = zarn_blck_size(type);

    if (zarn_is_contiguous(src0) && zarn_is_contiguous(dst)) {
        // The split is over blocks, not elements, so no block is shared by two workers: 1024
        // elements in blocks of 32 make 32 units. Shapes do not matter here, as both sides are one
        // packed run in the same order.
        const row_range r = split_rows(zarn_nelements(dst) / bs, params->ith, params->nth);
        // An empty range must not reach the memcpy, where a negative difference would turn into a
        // huge size_t.
        if (r.ir1 > r.ir0) {
            memcpy((char *) dst->data + r.ir0 * ts, (const char *) src0->data + r.ir0 * ts, (size_t) (r.ir1 - r.ir0) * ts);
        }
        return;
    }

    const row_range rows = split_rows(src0->ne[1], params->ith, params->nth);
    if (rows.ir1 <= rows.ir0) {
        return;
    }
    const size_t row_bytes = zarn_row_size(type, src0->ne[0]);
    // With equal shapes and packed rows, each row is one memcpy; only the strides between rows may
    // differ on either side.
    if (zarn_are_same_shape(src0, dst) && src0->nb[0] == ts && dst->nb[0] == ts) {
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
                for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                    memcpy((char *) dst->data + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3],
                           (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3],
                           row_bytes);
                }
            }
        }
        return;
    }
    const int64_t src_blocks = src0->ne[0] / bs;
    if (zarn_is_contiguous(dst)) {
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
                for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                    const char * s = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                    // The offset comes from the source row's flat number, which holds for any
                    // destination shape with as many elements. In a source with ne[1] = 4, row 1
                    // of plane 1 is flat row 5 and starts at 5 * row_bytes.
                    char * d = (char *) dst->data + ((i03 * src0->ne[2] + i02) * src0->ne[1] + i01) * (int64_t) row_bytes;
                    if (src0->nb[0] == ts) {
                        memcpy(d, s, row_bytes);
                    } else {
                        // Source blocks lie apart, as in a permuted view, so they are gathered one
                        // at a time into the packed row.
                        for (int64_t k = 0; k < src_blocks; k++) {
                            memcpy(d + k * ts, s + k * src0->nb[0], ts);
                        }
                    }
                }
            }
        }
        return;
    }
    // A row without blocks would give the walk nothing to copy and could give it a zero row
    // length, on which advance() would loop forever.
    if (src_blocks < 1) {
        return;
    }
    walk_rows(src0, dst, rows, src_blocks, dst->ne[0] / bs, [ts](char * d, const char * s) { memcpy(d, s, ts); });
}

// Converts between the pairs of is_elem_pair. Workers split the source's rows; a packed
// destination is addressed by flat row number, any other through walk_rows.
void dup_convert(const zarn_compute_params * params, zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    ZARN_ASSERT(zarn_nelements(dst) == zarn_nelements(src0));
    const zarn_type st = src0->type;
    const zarn_type dt = dst->type;
    const size_t    ss = zarn_type_size(st);
    const size_t    ds = zarn_type_size(dt);

    const row_range rows = split_rows(src0->ne[1], params->ith, params->nth);
    if (rows.ir1 <= rows.ir0) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    if (zarn_is_contiguous(dst)) {
        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
                for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                    const char * s = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                    char * d = (char *) dst->data + ((i03 * src0->ne[2] + i02) * src0->ne[1] + i01) * ne00 * (int64_t) ds;
                    // The bulk converters read consecutive floats, hence the stride test; strided
                    // sources and the other type pairs go through load_f32 and store_f32.
                    if (st == ZARN_TYPE_F32 && dt == ZARN_TYPE_F16 && src0->nb[0] == ss) {
                        zarn_cpu_fp32_to_fp16((const float *) s, (zarn_fp16_t *) d, ne00);
                    } else if (st == ZARN_TYPE_F32 && dt == ZARN_TYPE_BF16 && src0->nb[0] == ss) {
                        zarn_cpu_fp32_to_bf16((const float *) s, (zarn_bf16_t *) d, ne00);
                    } else {
                        for (int64_t i00 = 0; i00 < ne00; i00++) {
                            store_f32(dt, d + i00 * (int64_t) ds, load_f32(st, s + i00 * src0->nb[0]));
                        }
                    }
                }
            }
        }
        return;
    }
    walk_rows(src0, dst, rows, ne00, dst->ne[0], [st, dt](char * d, const char * s) { store_f32(dt, d, load_f32(st, s)); });
}

// Converts float rows with the destination type's from_float: each source row is first brought to
// F32 in this worker's scratch, then encoded straight into its place in dst.
void dup_from_float(const zarn_compute_params * params, zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    ZARN_ASSERT(zarn_nelements(dst) == zarn_nelements(src0));
    const zarn_type st = src0->type;
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(dst->type)->from_float;
    // The encoder reads a packed row and writes a packed run, and a type without an encoder cannot
    // be a destination.
    if (!zarn_is_contiguous(dst) || src0->nb[0] != (size_t) zarn_type_size(st) || from_float == nullptr) {
        ZARN_ABORT("not implemented");
    }
    const int64_t ne00 = src0->ne[0];
    const int64_t qk   = zarn_blck_size(dst->type);
    // the converter writes whole blocks only: a partial block at each row end would be lost
    ZARN_ASSERT(ne00 % qk == 0);
    // one scratch row per worker, 16 floats apart; the planner reserves it
    const size_t end = ((size_t) (ne00 + 16) * (size_t) params->ith + (size_t) ne00) * sizeof(float);
    // Checks the end of this worker's own row: with ne00 = 1024 and ith = 2 that is (1040 * 2 +
    // 1024) * 4 = 12416 bytes.
    ZARN_ASSERT(params->wdata != nullptr && end <= params->wsize);
    float * tmp = (float *) params->wdata + (ne00 + 16) * params->ith;

    const row_range rows = split_rows(src0->ne[1], params->ith, params->nth);
    // Bytes of one encoded source row; nb[0] is the size of a block, not of an element. Using the
    // source's row length lets dst have another shape.
    const int64_t rs = (ne00 / qk) * (int64_t) dst->nb[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                const char * s = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                switch (st) {
                    case ZARN_TYPE_F32:  memcpy(tmp, s, (size_t) ne00 * sizeof(float)); break;
                    case ZARN_TYPE_F16:  zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) s, tmp, ne00); break;
                    // Only BF16 can arrive here, since the dispatcher sends no other types than
                    // F32, F16 and BF16.
                    default:             zarn_cpu_bf16_to_fp32((const zarn_bf16_t *) s, tmp, ne00); break;
                }
                from_float(tmp, (char *) dst->data + ((i03 * src0->ne[2] + i02) * src0->ne[1] + i01) * rs, ne00);
            }
        }
    }
}

// Decodes quantized blocks to F32. Workers split the flat sequence of blocks, and each block's
// position is worked out separately in the source's and the destination's shape, so the two may
// differ.
void dup_dequantize(const zarn_compute_params * params, zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    // a cast has no second source: the destination carries its own sizes
    const zarn_tensor * src1 = dst->src[1] != nullptr ? dst->src[1] : dst;
    const zarn_to_float_t to_float = zarn_get_type_traits(src0->type)->to_float;
    if (to_float == nullptr) {
        ZARN_ABORT("fatal error");
    }
    const int64_t qk   = zarn_blck_size(src0->type);
    const int64_t ne10 = src1->ne[0];
    const size_t  nb10 = src1->nb[0];
    ZARN_ASSERT(nb10 == zarn_type_size(dst->type));
    // A block decodes to qk consecutive floats. With rows of 48 and blocks of 32, the second block
    // covers 32 to 63 and runs 16 floats into the next row, which is right only if rows follow
    // each other without gaps.
    ZARN_ASSERT((ne10 % qk) == 0 || zarn_is_contiguous(dst));

    const row_range r = split_rows(zarn_nelements(src1) / qk, params->ith, params->nth);
    const int64_t * ne0 = src0->ne;
    const int64_t * ne1 = src1->ne;
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        // 64-bit flat index: a 32-bit one wraps past 2^32 elements
        const int64_t i = ir * qk;
        // Unflattens i, outermost index first. For rows of 64, 4 rows a plane and qk = 32, block 5
        // starts at element 160: row 2, i00 = 32.
        const int64_t i03 = i / (ne0[2] * ne0[1] * ne0[0]);
        const int64_t i02 = (i - i03 * ne0[2] * ne0[1] * ne0[0]) / (ne0[1] * ne0[0]);
        const int64_t i01 = (i - i03 * ne0[2] * ne0[1] * ne0[0] - i02 * ne0[1] * ne0[0]) / ne0[0];
        const int64_t i00 = i - i03 * ne0[2] * ne0[1] * ne0[0] - i02 * ne0[1] * ne0[0] - i01 * ne0[0];
        const int64_t i13 = i / (ne1[2] * ne1[1] * ne1[0]);
        const int64_t i12 = (i - i13 * ne1[2] * ne1[1] * ne1[0]) / (ne1[1] * ne1[0]);
        const int64_t i11 = (i - i13 * ne1[2] * ne1[1] * ne1[0] - i12 * ne1[1] * ne1[0]) / ne1[0];
        const int64_t i10 = i - i13 * ne1[2] * ne1[1] * ne1[0] - i12 * ne1[1] * ne1[0] - i11 * ne1[0];
        // nb[0] steps over whole blocks, so i00 is divided by qk before it is scaled.
        const char * s = (const char *) src0->data + (i00 / qk) * src0->nb[0] + i01 * src0->nb[1] + i02 * src0->nb[2] +
                         i03 * src0->nb[3];
        char * d = (char *) dst->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
        to_float(s, (float *) d, qk);
    }
}

} // namespace

// Picks the copy routine from the type pair. The order matters: F32 to F16 also meets the
// float-source test, so is_elem_pair has to be asked first.
void zarn_compute_forward_dup(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_type st = dst->src[0]->type;
    const zarn_type dt = dst->type;
    if (st == dt) {
        dup_same_type(params, dst);
    } else if (is_elem_pair(st, dt)) {
        dup_convert(params, dst);
    } else if (st == ZARN_TYPE_F32 || st == ZARN_TYPE_F16 || st == ZARN_TYPE_BF16) {
        dup_from_float(params, dst);
    } else if (st == ZARN_TYPE_I32) {
        // Reached for I32 to anything other than I32 or F32.
        ZARN_ABORT("not implemented");
    } else if (zarn_is_quantized(st) && dt == ZARN_TYPE_F32) {
        dup_dequantize(params, dst);
    } else {
        ZARN_ABORT("fatal error");
    }
}

// A second source, where the node has one, is read only when dequantizing, for its sizes and
// strides.
void zarn_compute_forward_cpy(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    zarn_compute_forward_dup(params, dst);
}

void zarn_compute_forward_cont(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    zarn_compute_forward_dup(params, dst);
}

// Writes src1 into a window of dst, the rest of which holds src0's values. The window is given by
// a byte offset and three byte strides in the node's parameters, not by dst's own strides.
void zarn_compute_forward_set(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F32 && src0->type != ZARN_TYPE_I32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(zarn_are_same_shape(src0, dst));
    ZARN_ASSERT(zarn_is_contiguous(dst) && zarn_is_contiguous(src0));

    const int64_t nb1     = zarn_get_op_params_i32(dst, 0);
    const int64_t nb2     = zarn_get_op_params_i32(dst, 1);
    const int64_t nb3     = zarn_get_op_params_i32(dst, 2);
    const int64_t offset  = zarn_get_op_params_i32(dst, 3);
    const bool    inplace = zarn_get_op_params_i32(dst, 4) != 0;

    // In place, nothing is copied and dst keeps what it already holds outside the window.
    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, zarn_nbytes(dst));
        }
        // All workers wait for worker 0's copy; otherwise it could overwrite window rows that
        // another worker had already written.
        zarn_barrier(params->threadpool);
    }

    // the window comes from the node's parameters: checked in signed 64 bits so that a negative
    // stride or offset cannot reach before the tensor and a large one cannot wrap past its end
    const int64_t es  = (int64_t) zarn_element_size(src0);
    // Last index in each dimension, kept at 0 for an empty one so that the extent below never
    // shrinks.
    const int64_t im0 = src1->ne[0] > 0 ? src1->ne[0] - 1 : 0;
    const int64_t im1 = src1->ne[1] > 0 ? src1->ne[1] - 1 : 0;
    const int64_t im2 = src1->ne[2] > 0 ? src1->ne[2] - 1 : 0;
    const int64_t im3 = src1->ne[3] > 0 ? src1->ne[3] - 1 : 0;
    ZARN_ASSERT(offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0);
    // End of the window's last element, the furthest byte since no stride is negative. For 3 x 2
    // elements of 4 bytes, offset 8 and nb1 = 40: 8 + 8 + 40 + 4 = 60.
    ZARN_ASSERT(offset + im0 * es + im1 * nb1 + im2 * nb2 + im3 * nb3 + es <= (int64_t) zarn_nbytes(dst));
    const size_t nb10 = src1->nb[0];
    // Rows are copied whole as ne10 * 4 bytes, so src1's elements must be adjacent and 4 bytes
    // apart.
    if (src0->type == ZARN_TYPE_F32) {
        ZARN_ASSERT(nb10 == sizeof(float));
    } else {
        ZARN_ASSERT(nb10 == sizeof(int32_t));
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const row_range r = split_rows(zarn_nrows(src1), params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        // Splits the flat row number into indices: with ne11 = 3 and ne12 = 2, row 7 gives i3 = 1,
        // i2 = 0, i1 = 1.
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        memcpy((char *) dst->data + offset + i1 * nb1 + i2 * nb2 + i3 * nb3,
               (const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3],
               (size_t) ne10 * 4);
    }
}
