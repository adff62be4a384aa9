// REPEAT, REPEAT_BACK, CONCAT, FILL, TRI and DIAG: tiling, joining and generated matrices.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-shape.h"

#include "elem.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cstring>

using zarn::cpu::at;

namespace {

// Copies whole source rows of `unit`-byte elements into every tile of dst (worker 0 only).
void repeat_units(const zarn_tensor * src0, zarn_tensor * dst, size_t unit) {
    // The dimension names give the digits their meaning: ne0x and nb0x are the source's sizes and
    // byte strides, ne and nb without the 0 are the destination's.
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // Tiles per dimension. The divisions must come out exact, which the caller's zarn_can_repeat
    // assertion ensures before this runs. A 2 x 3 source in a 4 x 6 destination gives nr0 = 2 and
    // nr1 = 2.
    const int64_t nr0 = ne0 / ne00, nr1 = ne1 / ne01, nr2 = ne2 / ne02, nr3 = ne3 / ne03;
    const size_t  row = (size_t) ne00 * unit;
    // Each tile index sits outside the source index of the same dimension, so destination rows are
    // written in rising order while the source rows are read again for each tile.
    for (int64_t i3 = 0; i3 < nr3; i3++)
        for (int64_t k3 = 0; k3 < ne03; k3++)
            for (int64_t i2 = 0; i2 < nr2; i2++)
                for (int64_t k2 = 0; k2 < ne02; k2++)
                    for (int64_t i1 = 0; i1 < nr1; i1++)
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            // Rows are found through byte strides, so planes and rows may lie
                            // apart in memory; only the elements within a row must be packed.
                            const char * s = at(src0->data, k1 * nb01 + k2 * nb02 + k3 * nb03);
                            // The destination index is tile * source size + source index: with
                            // ne01 = 3, tile 1 and source row 2 land on destination row 5.
                            char * d = at(dst->data, (i1 * ne01 + k1) * nb1 + (i2 * ne02 + k2) * nb2 + (i3 * ne03 + k3) * nb3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                // The nr0 copies lie back to back, which is right only while the
                                // destination's element stride equals `unit`.
                                memcpy(d + i0 * row, s, row);
                            }
                        }
}

using tri_keep_t = bool (*)(int64_t i0, int64_t i01);

// Predicates take the column i0 first and the row i01 second. In row 1 this one keeps columns 1,
// 2, 3 and so on, while tri_upper drops the diagonal and starts at column 2.
bool tri_upper_diag(int64_t i0, int64_t i01) { return i0 >= i01; }
bool tri_upper(int64_t i0, int64_t i01) { return i0 > i01; }
bool tri_lower_diag(int64_t i0, int64_t i01) { return i0 <= i01; }
bool tri_lower(int64_t i0, int64_t i01) { return i0 < i01; }

// Indexed directly by the kind stored in the node's op params, so the order of the entries is part
// of the operator's encoding and must not be shuffled.
const tri_keep_t k_tri_keep[] = { tri_upper_diag, tri_upper, tri_lower_diag, tri_lower };

} // namespace

// Only the element width matters here, since values are copied as raw bytes and never converted.
// The type is checked before the worker test, so an unsupported type aborts on whichever worker
// gets there first.
void zarn_compute_forward_repeat(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    size_t unit = 0;
    switch (src0->type) {
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
        case ZARN_TYPE_I16:
            unit = 2;
            break;
        case ZARN_TYPE_F32:
        case ZARN_TYPE_I32:
            unit = 4;
            break;
        default:
            ZARN_ABORT("fatal error");
    }
    // One worker does the whole job; the others leave without touching dst.
    if (params->ith != 0) {
        return;
    }
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    // repeat_units divides the sizes without looking at remainders and relies on this check.
    ZARN_ASSERT(zarn_can_repeat(src0, dst));
    // Both element strides must equal the copied width, because a row moves in one memcpy of ne00
    // * unit bytes.
    if (unit == 2) {
        ZARN_ASSERT(nb0 == sizeof(zarn_fp16_t));
        ZARN_ASSERT(nb00 == sizeof(zarn_fp16_t));
    } else {
        ZARN_ASSERT(nb0 == sizeof(float));
        ZARN_ASSERT(nb00 == sizeof(float));
    }
    repeat_units(src0, dst, unit);
}

// The reverse of repeat: every tile of src0 is summed into the single tile that dst holds.
void zarn_compute_forward_repeat_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    // Different tiles add into the same destination elements, so dividing the tiles between
    // workers would make them race on those sums.
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // The arguments are swapped compared with repeat, as dst is the small tensor here and src0 the
    // tiled one.
    ZARN_ASSERT(zarn_can_repeat(dst, src0));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb00 == sizeof(float));

    // dst must be zero before the loops below, which only ever add. A contiguous tensor is cleared
    // in one call; otherwise each row is cleared alone, so that bytes between the rows of a view
    // keep their contents.
    if (zarn_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) (ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t i3 = 0; i3 < ne3; i3++)
            for (int64_t i2 = 0; i2 < ne2; i2++)
                for (int64_t i1 = 0; i1 < ne1; i1++) {
                    memset(at(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3), 0, (size_t) ne0 * sizeof(float));
                }
    }

    // Tiles of dst within src0. With ne00 = 6 and ne0 = 2 there are three, and d[0] becomes x0 +
    // x2 + x4 of the source row.
    const int64_t nr0 = ne00 / ne0, nr1 = ne01 / ne1, nr2 = ne02 / ne2, nr3 = ne03 / ne3;
    for (int64_t i3 = 0; i3 < nr3; i3++)
        for (int64_t k3 = 0; k3 < ne3; k3++)
            for (int64_t i2 = 0; i2 < nr2; i2++)
                for (int64_t k2 = 0; k2 < ne2; k2++)
                    for (int64_t i1 = 0; i1 < nr1; i1++)
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            // The address depends on k1, k2 and k3 alone, not on the tile indices,
                            // which is what makes the tiles accumulate.
                            float * d = at<float>(dst->data, k1 * nb1 + k2 * nb2 + k3 * nb3);
                            const char * s = at(src0->data, (i1 * ne1 + k1) * nb01 + (i2 * ne2 + k2) * nb02 + (i3 * ne3 + k3) * nb03);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                const float * x = at<float>(s, i0 * ne0 * (int64_t) sizeof(float));
                                for (int64_t j = 0; j < ne0; j++) {
                                    d[j] += x[j];
                                }
                            }
                        }
}

void zarn_compute_forward_concat(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const bool blocks = zarn_is_quantized(src0->type);
    // Quantized values can't be addressed one by one, so both rows have to be packed and end on a
    // block boundary before they are joined.
    if (blocks) {
        ZARN_ASSERT(zarn_is_contiguous_rows(src0));
        ZARN_ASSERT(zarn_is_contiguous_rows(src1));
        ZARN_ASSERT(src0->ne[0] % zarn_blck_size(src0->type) == 0);
        ZARN_ASSERT(src1->ne[0] % zarn_blck_size(src1->type) == 0);
    }

    // `unit` is the bytes moved as one indivisible piece and `bs` the number of values inside it,
    // 1 for the plain types.
    size_t  unit = 0;
    int64_t bs   = 1;
    switch (src0->type) {
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
        case ZARN_TYPE_I16: unit = 2; break;
        case ZARN_TYPE_F32:
        case ZARN_TYPE_I32: unit = 4; break;
        case ZARN_TYPE_I8:  unit = 1; break;
        default:
            // whole blocks (or i64 / f64 elements), dimension 0 counted in units
            unit = zarn_type_size(src0->type);
            bs   = zarn_blck_size(src0->type);
            break;
    }

    const int32_t dim = zarn_get_op_params_i32(dst, 0);
    ZARN_ASSERT(dim >= 0 && dim < 4);

    // Only dimension 0 is counted in units: a row of 64 values in blocks of 32 becomes 2. The
    // other dimensions count rows and planes as usual.
    const int64_t ne00 = src0->ne[0] / bs, ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0] / bs, ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    int64_t o[4] = { 0, 0, 0, 0 };
    // Where src1 begins inside dst along the joined dimension. For dim = 1 and a src0 of 3 rows,
    // destination row 5 reads row 2 of src1.
    o[dim] = dim == 0 ? ne00 : src0->ne[dim];

    const size_t * nb0 = src0->nb;
    const size_t * nb1 = src1->nb;
    const size_t * nb  = dst->nb;
    // units [i0, i0 + n) of a source row at s (unit stride ns) to d: one copy where they lie together
    auto copy_units = [unit](char * d, const char * s, size_t ns, int64_t n) {
        // short rows (a convolution window and its new column) unit by unit below, without a call
        if (ns == unit && (size_t) n * unit > 64) {
            // The limit is strict: 16 packed f32 values (64 bytes) still take the loop below, 17
            // (68 bytes) come here.
            memcpy(d, s, (size_t) n * unit);
            return;
        }
        // strided units (a transposed source) one by one, without a call per unit
        auto strided = [&](auto one) {
            using T = decltype(one);
            // Units are written back to back whatever the source stride is, so dst rows need
            // packed units even when the source is transposed.
            T * dt = (T *) d;
            for (int64_t i0 = 0; i0 < n; i0++) {
                // A memcpy of constant size compiles to a plain load and store, and it puts no
                // alignment demand on the source address.
                memcpy(&dt[i0], s + (size_t) i0 * ns, sizeof(T));
            }
        };
        switch (unit) {
            // The argument carries just a type into the lambda; its value is never read.
            case 4: strided(uint32_t{}); return;
            case 2: strided(uint16_t{}); return;
            default: break;
        }
        // Other widths, such as single bytes, 8-byte elements and quantized blocks, go through
        // this general loop.
        for (int64_t i0 = 0; i0 < n; i0++) {
            memcpy(d + (size_t) i0 * unit, s + (size_t) i0 * ns, unit);
        }
    };
    // the destination rows split over the workers (a decoded token has one plane, many rows)
    const zarn::cpu::row_range r = zarn::cpu::split_rows(ne1 * ne2 * ne3, params->ith, params->nth);
    // the row's indices stepped on, not divided out again for each of many short rows
    int64_t i3 = r.ir0 / (ne2 * ne1);
    // The first row is split into indices by division once per worker. With ne1 = 3, ne2 = 2 and
    // ir0 = 10 the result is i3 = 1, i2 = 1, i1 = 1.
    int64_t i2 = (r.ir0 - i3 * ne2 * ne1) / ne1;
    int64_t i1 = r.ir0 - i3 * ne2 * ne1 - i2 * ne1;
    for (int64_t ir = r.ir0; ir < r.ir1; ir++, i1++) {
        // The loop header has already advanced i1, so the carry into i2 and i3 must be settled
        // before any address is formed.
        if (i1 == ne1) {
            i1 = 0;
            if (++i2 == ne2) {
                i2 = 0;
                i3++;
            }
        }
        char * d = at(dst->data, i1 * nb[1] + i2 * nb[2] + i3 * nb[3]);
        // Joining along dimension 0 makes every destination row part src0 and part src1; otherwise
        // a row comes whole from one of them.
        if (dim == 0) {
            copy_units(d, at(src0->data, i1 * nb0[1] + i2 * nb0[2] + i3 * nb0[3]), nb0[0], ne00);
            copy_units(d + (size_t) ne00 * nb[0], at(src1->data, i1 * nb1[1] + i2 * nb1[2] + i3 * nb1[3]), nb1[0], ne0 - ne00);
        } else if (i1 < ne01 && i2 < ne02 && i3 < ne03) {
            // Only the index along dim can run past src0's size, so testing all three picks the
            // source without asking which dimension is joined.
            copy_units(d, at(src0->data, i1 * nb0[1] + i2 * nb0[2] + i3 * nb0[3]), nb0[0], ne0);
        } else {
            // Just o[dim] is non-zero, so the other indices pass through unchanged.
            copy_units(d, at(src1->data, (i1 - o[1]) * nb1[1] + (i2 - o[2]) * nb1[2] + (i3 - o[3]) * nb1[3]), nb1[0], ne0);
        }
    }
}

void zarn_compute_forward_fill(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const float c = zarn_get_op_params_f32(dst, 0);
    size_t unit = 0;
    // The constant is turned into its stored bit pattern once, before the rows, rather than per
    // element.
    uint32_t bits = 0;
    switch (src0->type) {
        case ZARN_TYPE_F32:
            memcpy(&bits, &c, sizeof(c));
            unit = 4;
            break;
        case ZARN_TYPE_F16:
            bits = zarn_fp32_to_fp16(c);
            unit = 2;
            break;
        default:
            ZARN_ABORT("unsupported type for zarn_compute_forward_fill: %s", zarn_type_name(src0->type));
    }
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(zarn_nrows(dst), params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        // Flat row number to plane indices; going through dst's strides leaves any padding between
        // rows alone.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        char * d = at(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        if (unit == 4) {
            float v;
            memcpy(&v, &bits, sizeof(v));
            std::fill((float *) d, (float *) d + ne0, v);
        } else {
            std::fill((uint16_t *) d, (uint16_t *) d + ne0, (uint16_t) bits);
        }
    }
}

void zarn_compute_forward_tri(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int32_t kind = zarn_get_op_params_i32(dst, 0);
    ZARN_ASSERT(zarn_is_contiguous(src0));
    // The range check must precede the table lookup, which has no bound of its own.
    if (kind < 0 || kind > 3) {
        ZARN_ABORT("invalid tri type");
    }
    const tri_keep_t keep = k_tri_keep[kind];

    // Row length comes from dst but the row count from src0, so the two need the same shape.
    const int64_t ne0 = dst->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        // Elements move as 32-bit integers, which keeps every bit of a kept value, NaN payloads
        // and signed zeros included.
        const uint32_t * x = at<uint32_t>(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
        uint32_t * y = at<uint32_t>(dst->data, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            // For kind 2, row 1 of a 3 x 3 matrix becomes x0, x1, 0. Each output depends on the
            // input at its own position alone.
            y[i0] = keep(i0, i01) ? x[i0] : 0u; // the bits of +0.0
        }
    }
}

void zarn_compute_forward_diag(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb0 = dst->nb[0];
    // A row of ne00 values per plane becomes an ne00 x ne00 matrix, hence both dst sizes are
    // compared with ne00 and src0 may have only one row.
    ZARN_ASSERT(ne00 == ne0);
    ZARN_ASSERT(ne00 == ne1);
    ZARN_ASSERT(ne01 == 1);
    ZARN_ASSERT(ne02 == ne2);
    ZARN_ASSERT(ne03 == ne3);
    ZARN_ASSERT(nb00 == sizeof(float));
    ZARN_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const uint32_t * x = at<uint32_t>(src0->data, i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                uint32_t * y = at<uint32_t>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                // Clearing has to come first, as the diagonal element is then stored into the
                // cleared row: a, b, c gives a 0 0, then 0 b 0, then 0 0 c.
                memset(y, 0, (size_t) ne0 * sizeof(float));
                y[i1] = x[i1];
            }
        }
    }
}
