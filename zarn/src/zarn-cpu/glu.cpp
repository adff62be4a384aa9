// GLU: y = act(x) * g, with x and g from two tensors or from the two halves of one row.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-arith.h"

#include "elem.h"
#include "traits.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>

using namespace zarn::cpu;

namespace {


template <typename T>
void glu_row(zarn_glu_op op, int nc, T * y, const T * x, const T * g, float alpha, float limit) {
    for (int k = 0; k < nc; k++) {
        const float xv = to_f32(x[k]);
        float r;
        switch (op) {
            case ZARN_GLU_OP_REGLU:
                // a NaN or non-positive x gives +0 without reading the gate
                r = xv > 0.0f ? xv * to_f32(g[k]) : 0.0f;
                break;
            case ZARN_GLU_OP_GEGLU:
                if constexpr (std::is_same_v<T, float>) {
                    if (xv <= -10.0f) {
                        r = 0.0f;
                    } else if (xv >= 10.0f) {
                        r = to_f32(g[k]) * xv;
                    } else {
                        r = to_f32(zarn_table_gelu_f16[zarn_fp32_to_fp16(xv)]) * to_f32(g[k]);
                    }
                } else {
                    r = to_f32(g[k]) * to_f32(zarn_table_gelu_f16[x[k]]);
                }
                break;
            case ZARN_GLU_OP_SWIGLU:
                r = (xv / (expf(-xv) + 1.0f)) * to_f32(g[k]);
                break;
            case ZARN_GLU_OP_SWIGLU_OAI: {
                const float xc = xv > limit ? limit : xv;
                float gc = to_f32(g[k]);
                gc = gc > limit ? limit : gc;
                // the lower bound last: it wins when limit is negative
                gc = gc < -limit ? -limit : gc;
                r = (xc / (expf(-alpha * xc) + 1.0f)) * (gc + 1.0f);
                break;
            }
            case ZARN_GLU_OP_GEGLU_ERF:
                r = ((0.5f * xv) * (erff(xv * 0.70710677f) + 1.0f)) * to_f32(g[k]);
                break;
            case ZARN_GLU_OP_GEGLU_QUICK:
            default:
                if constexpr (std::is_same_v<T, float>) {
                    r = to_f32(zarn_table_gelu_quick_f16[zarn_fp32_to_fp16(xv)]) * to_f32(g[k]);
                } else {
                    r = to_f32(g[k]) * to_f32(zarn_table_gelu_quick_f16[x[k]]);
                }
                break;
        }
        y[k] = from_f32<T>(r);
    }
}

template <typename T>
void glu(const struct zarn_compute_params * params, struct zarn_tensor * dst, zarn_glu_op op) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];

    ZARN_ASSERT(zarn_is_contiguous_1(src0));
    ZARN_ASSERT(zarn_is_contiguous_1(dst));
    if (src1 != nullptr) {
        ZARN_ASSERT(zarn_is_contiguous_1(src1));
        ZARN_ASSERT(src0->type == src1->type);
    }
    const int64_t nc = src1 != nullptr ? src0->ne[0] : src0->ne[0] / 2;
    const int64_t nr = zarn_nrows(src0);
    ZARN_ASSERT(dst->ne[0] == nc);
    ZARN_ASSERT(zarn_nrows(dst) == nr);
    if (src1 != nullptr) {
        // the gate rows are read as long as x's, and as many
        ZARN_ASSERT(src1->ne[0] >= nc && zarn_nrows(src1) >= nr);
    }

    const bool  swapped = zarn_get_op_params_i32(dst, 1) != 0;
    const float alpha   = zarn_get_op_params_f32(dst, 2);
    const float limit   = zarn_get_op_params_f32(dst, 3);
    const int64_t half  = nc * (int64_t) sizeof(T);

    row_range rr = split_rows(nr, params->ith, params->nth);
    // One row (a generated token's feed-forward) is split by columns instead, in blocks of 64: every
    // part but the last is whole vectors, and the last ends where the row does, so each value is
    // computed by the same code as on one worker.
    int64_t c0 = 0, c1 = nc;
    if (nr == 1 && params->nth > 1) {
        const int64_t nb = (nc + 63) / 64;
        c0 = std::min(nc, nb * params->ith / params->nth * 64);
        c1 = std::min(nc, nb * (params->ith + 1) / params->nth * 64);
        rr = { 0, c1 > c0 ? 1 : 0 };
    }
    if (nc < 1) {
        return;
    }
    for (int64_t r = rr.ir0; r < rr.ir1; r++) {
        T * y = at<T>(dst->data, r * (int64_t) dst->nb[1]);
        const char * row0 = at(src0->data, r * (int64_t) src0->nb[1]);
        const T * x;
        const T * g;
        if (src1 != nullptr) {
            x = (const T *) row0;
            g = at<T>(src1->data, r * (int64_t) src1->nb[1]);
        } else {
            x = (const T *) (row0 + (swapped ? half : 0));
            g = (const T *) (row0 + (swapped ? 0 : half));
        }
        y += c0;
        x += c0;
        g += c0;
        if constexpr (std::is_same_v<T, float>) {
            if (op == ZARN_GLU_OP_SWIGLU) {
                zarn_vec_swiglu_f32((int) (c1 - c0), y, x, g);
                continue;
            }
        }
        glu_row<T>(op, (int) (c1 - c0), y, x, g, alpha, limit);
    }
}

} // namespace

void zarn_compute_forward_glu(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const uint32_t id = (uint32_t) zarn_get_op_params_i32(dst, 0);
    if (id > ZARN_GLU_OP_GEGLU_QUICK) {
        ZARN_ABORT("fatal error");
    }
    const zarn_glu_op op = zarn_get_glu_op(dst);
    const zarn_type type = dst->src[0]->type;
    if (type == ZARN_TYPE_F32) {
        glu<float>(params, dst, op);
    } else if (type == ZARN_TYPE_F16 && op != ZARN_GLU_OP_SWIGLU_OAI) {
        glu<zarn_fp16_t>(params, dst, op);
    } else {
        ZARN_ABORT("fatal error");
    }
}
