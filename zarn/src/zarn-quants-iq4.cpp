// Non-linear 4-bit formats IQ4_NL (32-value blocks) and IQ4_XS (256-value super-blocks).
#define ZARN_FILE "zarn/src/zarn-quants"
#include "zarn-quants.h"

#include <cmath>
#include <cstring>

// Shared search of both formats over one block of S = 32 (IQ4_NL) or 256 (IQ4_XS) values.
// scales_h and scales_l are written only for S = 256; ntry <= 0 makes only the first guess.
static void quantize_row_iq4_nl_impl(const int S, const float * x, zarn_fp16_t * dh, uint8_t * q4,
                                     uint16_t * scales_h, uint8_t * scales_l, float * scales, float * weight,
                                     uint8_t * L, const float * quant_weights, const int ntry) {
    const int8_t * values = kvalues_iq4nl;
    float sigma2 = 0.0f;
    for (int j = 0; j < S; ++j) {
        sigma2 += x[j] * x[j];
    }
    // Twice the mean square of the whole block, not of one sub-block. It is used only when
    // importance weights are given.
    sigma2 *= 2.0f / S;
    memset(q4, 0, S / 2);
    float max_scale  = 0.0f;
    float amax_scale = 0.0f;
    for (int ib = 0; ib < S / 32; ++ib) {
        const float * xb = x + 32 * ib;
        uint8_t     * Lb = L + 32 * ib;
        const float * qw = quant_weights ? quant_weights + 32 * ib : nullptr;
        if (qw && zarn_quant_all_zero(qw, 32)) {
            // nothing to weigh: the unweighted search instead of a zero scale
            qw = nullptr;
        }
        // The sigma2 term keeps small values from losing their weight entirely: a value of 0 still
        // counts with qw * sqrt(sigma2). Without importance weights the square of the value is
        // used, so large values dominate the fit.
        if (qw) {
            for (int j = 0; j < 32; ++j) {
                weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
            }
        } else {
            for (int j = 0; j < 32; ++j) {
                weight[j] = xb[j] * xb[j];
            }
        }
        float amax = 0.0f;
        float max  = 0.0f;
        for (int j = 0; j < 32; ++j) {
            const float ax = fabsf(xb[j]);
            // Keeps the signed value of the largest magnitude, since its sign decides the
            // direction of the scale.
            if (ax > amax) {
                amax = ax;
                max  = xb[j];
            }
        }
        // Skipping here also avoids dividing by a max of zero below.
        if (amax < all_zero_eps) {
            scales[ib] = 0.0f;
            memset(Lb, 8, 32); // the level nearest to zero; with a zero scale any index decodes to 0
            continue;
        }
        // With a search, the first guess maps max onto -values[0], and the loop below covers the
        // opposite sign around values[0]. Without one, the first guess maps max directly onto
        // values[0].
        float d  = ntry > 0 ? -max / values[0] : max / values[0];
        float id = 1.0f / d;
        float sumqx = 0.0f;
        float sumq2 = 0.0f;
        for (int j = 0; j < 32; ++j) {
            const float al = id * xb[j];
            const int   l  = zarn_iq4_nearest_value_index(al);
            Lb[j] = (uint8_t) l;
            const float q = values[l];
            const float w = weight[j];
            sumqx += w * q * xb[j];
            sumq2 += w * q * q;
        }
        // The least-squares scale for the chosen levels. best is then sumqx * sumqx / sumq2, the
        // part of the weighted energy that this fit explains, so larger is better.
        d = sumq2 > 0.0f ? sumqx / sumq2 : 0.0f;
        float best = d * sumqx;
        for (int itry = -ntry; itry <= ntry; ++itry) {
            // Each try maps max onto values[0] + itry, so ntry = 7 tests 15 scales. A negative
            // ntry makes the loop run zero times.
            id = (itry + values[0]) / max;
            sumqx = sumq2 = 0.0f;
            for (int j = 0; j < 32; ++j) {
                const float al = id * xb[j];
                const int   l  = zarn_iq4_nearest_value_index(al);
                const float q  = values[l];
                const float w  = weight[j];
                sumqx += w * q * xb[j];
                sumq2 += w * q * q;
            }
            // Compares sumqx * sumqx / sumq2 with best, multiplied out to avoid a division. Only d
            // is kept, not the levels in Lb, so they have to be chosen again later.
            if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                d    = sumqx / sumq2;
                best = d * sumqx;
            }
        }
        scales[ib] = d;
        const float abs_d = fabsf(d);
        if (abs_d > amax_scale) {
            amax_scale = abs_d;
            max_scale  = d;
        }
    }
    if (S / 32 > 1) {
        *scales_h = 0;
        // The largest scale maps onto -32, the end of the 6-bit range with one extra step. With
        // max_scale = 0.64, d is -0.02 and l is -32, which decodes to 0.64; a scale of -0.64 gives
        // 32 and is clipped to 31.
        const float d  = -max_scale / 32.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        *dh = ZARN_FP32_TO_FP16(d);
        for (int ib = 0; ib < S / 32; ++ib) {
            int l = round_to_int(id * scales[ib]);
            l = l < -32 ? -32 : (l > 31 ? 31 : l);
            const float dl  = d * l;
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            const float * xb = x + 32 * ib;
            uint8_t     * Lb = L + 32 * ib;
            for (int j = 0; j < 32; ++j) {
                // The levels are picked again for the rounded scale dl, replacing those of the
                // search. A zero dl gives idl = 0, and the block decodes to zeros whatever the
                // levels are.
                Lb[j] = (uint8_t) zarn_iq4_nearest_value_index(idl * xb[j]);
            }
            // Shifts -32..31 to 0..63 and splits it into 4 low and 2 high bits. For ib = 3 and l =
            // 5 the sum is 37: low bits 5 go to the upper half of scales_l[1], high bits 2 to bits
            // 6 and 7 of scales_h.
            l += 32;
            const uint8_t l_l = (uint8_t) (l & 0xF);
            const uint8_t l_h = (uint8_t) (l >> 4);
            if (ib % 2 == 0) {
                // The even sub-block assigns and so clears old contents of dst; the odd one ORs
                // into the same byte, so the order matters.
                scales_l[ib / 2] = l_l;
            } else {
                scales_l[ib / 2] |= (uint8_t) (l_l << 4);
            }
            *scales_h |= (uint16_t) (l_h << (2 * ib));
        }
    } else {
        *dh = ZARN_FP32_TO_FP16(scales[0]);
        // After a search, L still holds the levels of the first guess, which may not suit the
        // final scale. Without a search they are kept as they are.
        if (ntry > 0) {
            const float id = scales[0] != 0.0f ? 1.0f / scales[0] : 0.0f;
            for (int j = 0; j < 32; ++j) {
                L[j] = (uint8_t) zarn_iq4_nearest_value_index(id * x[j]);
            }
        }
    }
    for (int i = 0; i < S / 32; ++i) {
        for (int j = 0; j < 16; ++j) {
            // Byte j holds value j in the low nibble and value j + 16 in the high one. The
            // dequantizers rely on this layout.
            q4[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
        }
    }
}

size_t zarn_quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    ZARN_ASSERT(n_per_row%QK4_NL == 0);
    if (!zarn_quant_rows_ok(ZARN_TYPE_IQ4_NL, src, nrows, n_per_row)) {
        return 0;
    }
    const int64_t nblock = n_per_row / QK4_NL;
    char * qrow = (char *) dst;
    uint8_t  L[QK4_NL];
    float    weight[QK4_NL];
    // These two only fill the parameter list, as the scales are not written for a 32-value block.
    uint16_t unused_h;
    uint8_t  unused_l[4];
    float    scale;
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_nl * iq4 = (block_iq4_nl *) qrow;
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            // The weights are indexed by block within the row and not advanced per row, so one row
            // of weights serves all rows.
            const float * qw = quant_weights ? quant_weights + QK4_NL * ibl : nullptr;
            quantize_row_iq4_nl_impl(QK4_NL, src + QK4_NL * ibl, &iq4[ibl].d, iq4[ibl].qs, &unused_h, unused_l,
                                     &scale, weight, L, qw, 7);
        }
        src  += n_per_row;
        qrow += nblock * sizeof(block_iq4_nl);
    }
    return nrows * nblock * sizeof(block_iq4_nl);
}

void zarn_quantize_row_iq4_nl_ref(const float * x, void * vy, int64_t k) {
    ZARN_ASSERT(k%QK4_NL == 0);
    block_iq4_nl * y = (block_iq4_nl *) vy;
    const int64_t nblock = k / QK4_NL;
    uint8_t  L[QK4_NL];
    float    weight[QK4_NL];
    uint16_t unused_h;
    uint8_t  unused_l[4];
    float    scale;
    for (int64_t ibl = 0; ibl < nblock; ++ibl) {
        // ntry = -1 skips the search, and the null weights select the squared values, so this is
        // cheaper and less exact than zarn_quantize_iq4_nl.
        quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * ibl, &y[ibl].d, y[ibl].qs, &unused_h, unused_l,
                                 &scale, weight, L, nullptr, -1);
    }
}

size_t zarn_quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    ZARN_ASSERT(n_per_row%QK_K == 0);
    if (!zarn_quant_rows_ok(ZARN_TYPE_IQ4_XS, src, nrows, n_per_row)) {
        return 0;
    }
    const int64_t nblock = n_per_row / QK_K;
    char * qrow = (char *) dst;
    // The levels of all eight sub-blocks are kept until the shared scale is known, whereas weight
    // is reused for each sub-block and needs only 32 entries.
    uint8_t L[QK_K];
    float   weight[32];
    float   scales[QK_K / 32];
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_xs * iq4 = (block_iq4_xs *) qrow;
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            const float * qw = quant_weights ? quant_weights + QK_K * ibl : nullptr;
            quantize_row_iq4_nl_impl(QK_K, src + QK_K * ibl, &iq4[ibl].d, iq4[ibl].qs, &iq4[ibl].scales_h,
                                     iq4[ibl].scales_l, scales, weight, L, qw, 7);
        }
        src  += n_per_row;
        qrow += nblock * sizeof(block_iq4_xs);
    }
    return nrows * nblock * sizeof(block_iq4_xs);
}

void zarn_quantize_row_iq4_xs_ref(const float * x, void * y, int64_t k) {
    const int64_t n_per_row = k; // the same precondition, and message, as the row quantizer
    ZARN_ASSERT(n_per_row%QK_K == 0);
    // the traits converter has no way to report a failure, so it skips the checks of zarn_quantize_iq4_xs
    const int64_t nblock = k / QK_K;
    block_iq4_xs * iq4 = (block_iq4_xs *) y;
    uint8_t L[QK_K];
    float   weight[32];
    float   scales[QK_K / 32];
    for (int64_t ibl = 0; ibl < nblock; ++ibl) {
        // Unlike the IQ4_NL reference, this one runs the full search with ntry = 7, only without
        // importance weights.
        quantize_row_iq4_nl_impl(QK_K, x + QK_K * ibl, &iq4[ibl].d, iq4[ibl].qs, &iq4[ibl].scales_h,
                                 iq4[ibl].scales_l, scales, weight, L, nullptr, 7);
    }
}

void zarn_dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    // Only whole blocks are decoded; with k = 40, 32 values are written.
    const int64_t nb = k / QK4_NL;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; ++j) {
            y[j]              = d * kvalues_iq4nl[x[i].qs[j] & 0xF];
            y[j + QK4_NL / 2] = d * kvalues_iq4nl[x[i].qs[j] >> 4];
        }
        y += QK4_NL;
    }
}

void zarn_dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; ++i) {
        const float d = ZARN_FP16_TO_FP32(x[i].d);
        const uint8_t * qs = x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Reassembles the 6-bit scale from its two parts. For ib = 3, 5 from scales_l[1] and 2
            // from scales_h give 5 | 32 = 37, and subtracting 32 below restores 5.
            const int ls = ((x[i].scales_l[ib / 2] >> 4 * (ib % 2)) & 0xF) | (((x[i].scales_h >> 2 * ib) & 3) << 4);
            const float dl = d * (ls - 32);
            for (int j = 0; j < 16; ++j) {
                y[j]      = dl * kvalues_iq4nl[qs[j] & 0xF];
                y[j + 16] = dl * kvalues_iq4nl[qs[j] >> 4];
            }
            y  += 32;
            qs += 16;
        }
    }
}
