// GET_ROWS, SET_ROWS and GET_ROWS_BACK: whole rows moved by integer indices.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-copy.h"

#include "elem.h"
#include "traits.h"
#include "zarn-impl.h"

#include <cstring>

using zarn::cpu::row_range;
using zarn::cpu::split_rows;

void zarn_compute_forward_get_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    const zarn_type type = src0->type;

    zarn_to_float_t to_float = nullptr;
    switch (type) {
        case ZARN_TYPE_F32:
        case ZARN_TYPE_I32:
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
            break;
        default:
            to_float = zarn_is_quantized(type) && type != ZARN_TYPE_Q8_K ? zarn_get_type_traits(type)->to_float : nullptr;
            if (to_float == nullptr) {
                ZARN_ABORT("fatal error");
            }
            break;
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const row_range r = split_rows(zarn_nelements(src1), params->ith, params->nth);
    for (int64_t i = r.ir0; i < r.ir1; i++) {
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;
        int32_t idx;
        memcpy(&idx, (const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2], sizeof(idx));
        const int64_t i01 = idx;
        ZARN_ASSERT(i01 >= 0 && i01 < ne01);

        const char * s = (const char *) src0->data + i01 * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3];
        char * d = (char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3];
        switch (type) {
            case ZARN_TYPE_F32:
            case ZARN_TYPE_I32:  memcpy(d, s, (size_t) ne00 * 4); break;
            case ZARN_TYPE_F16:  zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) s, (float *) d, ne00); break;
            case ZARN_TYPE_BF16: zarn_cpu_bf16_to_fp32((const zarn_bf16_t *) s, (float *) d, ne00); break;
            default:             to_float(s, (float *) d, ne00); break;
        }
    }
}

void zarn_compute_forward_set_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F32 && src0->type != ZARN_TYPE_F16) {
        ZARN_ABORT("src0->type = %d (%s) not supported", (int) src0->type, zarn_type_name(src0->type));
    }
    if (src1->type != ZARN_TYPE_I32 && src1->type != ZARN_TYPE_I64) {
        ZARN_ABORT("src1->type = %d (%s) not supported", (int) src1->type, zarn_type_name(src1->type));
    }
    const bool f16_same = src0->type == ZARN_TYPE_F16 && dst->type == ZARN_TYPE_F16;
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(dst->type)->from_float;
    if (!f16_same && from_float == nullptr) {
        // no converter into this type (integer or grid types): nothing sensible to write
        ZARN_ABORT("fatal error");
    }

    const int64_t nc   = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne1  = dst->ne[1];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];

    float * tmp = nullptr;
    if (src0->type == ZARN_TYPE_F16 && !f16_same) {
        const size_t end = ((size_t) (nc + 16) * (size_t) params->ith + (size_t) nc) * sizeof(float);
        ZARN_ASSERT(params->wdata != nullptr && end <= params->wsize);
        tmp = (float *) params->wdata + (nc + 16) * params->ith;
    }

    const row_range r = split_rows(ne01, params->ith, params->nth);
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i = r.ir0; i < r.ir1; i++) {
                const char * ip = (const char *) src1->data + i * src1->nb[0] + (i02 % ne11) * src1->nb[1] + (i03 % ne12) * src1->nb[2];
                int64_t i1;
                if (src1->type == ZARN_TYPE_I64) {
                    memcpy(&i1, ip, sizeof(i1));
                } else {
                    int32_t v;
                    memcpy(&v, ip, sizeof(v));
                    i1 = v;
                }
                ZARN_ASSERT(i1 >= 0 && i1 < ne1);
                const char * s = (const char *) src0->data + i * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                char * d = (char *) dst->data + i1 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                if (src0->type == ZARN_TYPE_F32) {
                    from_float((const float *) s, d, nc);
                } else if (f16_same) {
                    memcpy(d, s, (size_t) nc * 2);
                } else {
                    zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) s, tmp, nc);
                    from_float(tmp, d, nc);
                }
            }
        }
    }
}

void zarn_compute_forward_get_rows_back(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_F32 && src0->type != ZARN_TYPE_F16) {
        ZARN_ABORT("fatal error");
    }
    // one worker keeps the order of additions into a shared row fixed
    if (params->ith != 0) {
        return;
    }
    ZARN_ASSERT(zarn_is_contiguous(dst));
    memset(dst->data, 0, zarn_nbytes(dst));

    const int64_t nc = src0->ne[0];
    const int64_t nr = zarn_nelements(src1);
    const int64_t ne1 = dst->ne[1];
    ZARN_ASSERT(dst->ne[0] == nc);
    if (src0->type == ZARN_TYPE_F32) {
        ZARN_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        ZARN_ASSERT(src0->nb[0] == sizeof(zarn_fp16_t));
    }
    // the gradient has as many rows as indices: more indices than rows would read past src0
    ZARN_ASSERT(nr <= src0->ne[1]);
    for (int64_t i = 0; i < nr; i++) {
        const int64_t i1 = ((const int32_t *) src1->data)[i];
        // an index from the graph that names no destination row would write outside it
        ZARN_ASSERT(i1 >= 0 && i1 < ne1);
        float * d = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const char * s = (const char *) src0->data + i * src0->nb[1];
        if (src0->type == ZARN_TYPE_F32) {
            const float * sf = (const float *) s;
            for (int64_t j = 0; j < nc; j++) d[j] += sf[j];
        } else {
            const zarn_fp16_t * sh = (const zarn_fp16_t *) s;
            for (int64_t j = 0; j < nc; j++) d[j] += zarn_cpu_fp16_to_fp32_lookup(sh[j]);
        }
    }
}
