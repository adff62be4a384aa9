// K-quant super-blocks of 256 values: Q2_K, Q3_K, Q4_K, Q5_K, Q6_K.
#define ZARN_FILE "zarn/src/zarn-quants"
#include "zarn-quants.h"

#include <cmath>
#include <cstring>

// Plain sum without a mean; callers scale it themselves, by 0.00390625 (1/256) for a super-block
// or 0.03125 (1/32) for a sub-block of 32.
static inline float sum_squares(const float * x, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        s += x[i] * x[i];
    }
    return s;
}

// Codes 0..3 / 0..7 of a super-block as two bits per value, four values 32 apart per byte.
static void pack_2bit(const uint8_t * L, uint8_t * qs) {
    // Byte 32 * h + l collects values 128 * h + l, + 32, + 64 and + 96, lowest bits first: codes
    // 1, 2, 3, 0 give 1 + 8 + 48 + 0 = 57. Nothing is masked here, so a code above 3 would spill
    // into its neighbour's bits; Q3_K has to strip its third bit before calling.
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * Lh = L + 128 * h;
            qs[32 * h + l] = (uint8_t) (Lh[l] | (Lh[l + 32] << 2) | (Lh[l + 64] << 4) | (Lh[l + 96] << 6));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Q2_K

// Codes against the stored factors; a sub-block whose scale code gives 0 keeps the codes of its search.
static void q2_K_final(const float * x, block_q2_K * y, uint8_t * L) {
    // The factors are read back from their 16-bit form, so the codes are chosen against the values
    // the decoder will multiply by, not against the more precise search results. d, dmin and
    // scales must therefore be complete before this runs.
    const float D = ZARN_FP16_TO_FP32(y->d);
    const float M = ZARN_FP16_TO_FP32(y->dmin);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float sd = D * (y->scales[j] & 0xF);
        // Guards the division below. The step is 0 for scale code 0 or when d itself is stored as
        // 0; the decoder then multiplies the codes by 0, but L is still packed, so the caller must
        // have filled it.
        if (sd == 0.0f) {
            continue;
        }
        const float sm = M * (y->scales[j] >> 4);
        for (int ii = 0; ii < 16; ++ii) {
            // Inverts the decoder's x = sd * l - sm. With sd 0.5, sm 1.0 and x 0.2 the quotient is
            // 2.4, so l is 2 and decodes to 0.0. Values outside the four levels are clamped to the
            // nearest end.
            int l = round_to_int((x[16 * j + ii] + sm) / sd);
            L[16 * j + ii] = (uint8_t) (l < 0 ? 0 : (l > 3 ? 3 : l));
        }
    }
    pack_2bit(L, y->qs);
}

// Unweighted form: every value counts by its own magnitude, and the 16 scales and minimums are
// scaled linearly to 4-bit codes by their maxima instead of being fitted.
static void quantize_block_q2_K_ref(const float * x, block_q2_K * y) {
    uint8_t L[QK_K];
    float   weights[QK_K];
    float   mins[QK_K / 16];
    float   scales[QK_K / 16];
    float max_scale = 0.0f;
    float max_min   = 0.0f;
    for (int l = 0; l < QK_K; ++l) {
        weights[l] = fabsf(x[l]);
    }
    zarn_make_qmin_quants_set(QK_K / 16, 16, 3, x, weights, L, scales, mins, -0.5f, 0.1f, 16, true);
    for (int j = 0; j < QK_K / 16; ++j) {
        // Both maxima start at 0, so they stay 0 when no scale or minimum is positive, and the
        // branches below then avoid dividing by them.
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    if (max_scale > 0.0f) {
        // The largest scale gets code 15. With max_scale 0.3, iscale is 50, a scale of 0.1 becomes
        // code 5, and d is 0.02, which gives back 0.1.
        const float iscale = 15.0f / max_scale;
        for (int j = 0; j < QK_K / 16; ++j) {
            // Plain assignment also clears the high nibble, which the minimum codes are ORed into
            // further down. The memset in the other branch serves the same purpose, so the scales
            // have to be written before the minimums.
            y->scales[j] = (uint8_t) round_to_int(iscale * scales[j]);
        }
        y->d = ZARN_FP32_TO_FP16(max_scale / 15.0f);
    } else {
        memset(y->scales, 0, sizeof(y->scales));
        y->d = ZARN_FP32_TO_FP16(0.0f);
    }
    if (max_min > 0.0f) {
        // Minimums are kept as positive amounts that the decoder subtracts, so an unsigned 4-bit
        // code is enough.
        const float iscale = 15.0f / max_min;
        for (int j = 0; j < QK_K / 16; ++j) {
            y->scales[j] |= (uint8_t) (round_to_int(iscale * mins[j]) << 4);
        }
        y->dmin = ZARN_FP32_TO_FP16(max_min / 15.0f);
    } else {
        // The high nibbles are already 0 at this point, so only the factor is left to set.
        y->dmin = ZARN_FP32_TO_FP16(0.0f);
    }
    q2_K_final(x, y, L);
}

// Works in whole super-blocks: k should be a multiple of QK_K, as a remainder is dropped by the
// division and gets no output. vy must have room for k / QK_K blocks.
void zarn_quantize_row_q2_K_ref(const float * x, void * vy, int64_t k) {
    block_q2_K * y = (block_q2_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q2_K_ref(x + QK_K * i, y + i);
    }
}

// Weighted form for one row. qw_row holds one importance per value and is indexed in step with x;
// the scales and minimums are fitted to their 4-bit codes instead of being scaled by their maxima.
static void quantize_row_q2_K_impl(const float * x, block_q2_K * y, int64_t n_per_row, const float * qw_row) {
    const int nb = (int) (n_per_row / QK_K);
    uint8_t L[QK_K];
    uint8_t Ls[QK_K / 16];
    uint8_t Lm[QK_K / 16];
    float   weight[QK_K];
    float   sw[QK_K / 16];
    float   mins[QK_K / 16];
    float   scales[QK_K / 16];
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + QK_K * i;
        const float * qw = qw_row + QK_K * i;
        if (zarn_quant_all_zero(qw, QK_K)) {
            // nothing to weigh: the unweighted search instead of a super-block of zeros
            quantize_block_q2_K_ref(xb, y + i);
            continue;
        }
        // 0.00390625 is 1/256, so ms is the mean square of the super-block.
        const float ms = sum_squares(xb, QK_K) * 0.00390625f;
        for (int j = 0; j < QK_K / 16; ++j) {
            float sumw = 0.0f;
            for (int l = 0; l < 16; ++l) {
                const float v = xb[16 * j + l];
                // Adding ms under the root keeps small values from losing their weight: with ms 9,
                // a value of 4 counts 5 times its importance and a value of 0 still counts 3
                // times.
                weight[16 * j + l] = qw[16 * j + l] * sqrtf(ms + v * v);
                sumw += weight[16 * j + l];
            }
            // The total weight of a sub-block becomes the weight of its scale and its minimum in
            // the two fits below, so important sub-blocks pull the shared factors towards
            // themselves.
            sw[j] = sumw;
        }
        zarn_make_qmin_quants_set(QK_K / 16, 16, 3, xb, weight, L, scales, mins, -0.9f, 0.05f, 37, false);
        // Each call returns the shared step and writes the codes, limited to 15, so that both fit
        // into one nibble of the packed byte.
        const float dm = zarn_make_qpos_quants(QK_K / 16, 15, scales, Ls, sw);
        const float mm = zarn_make_qpos_quants(QK_K / 16, 15, mins, Lm, sw);
        y[i].d    = ZARN_FP32_TO_FP16(dm);
        y[i].dmin = ZARN_FP32_TO_FP16(mm);
        for (int j = 0; j < QK_K / 16; ++j) {
            // Scale in the low nibble, minimum in the high one, the same layout as in the
            // unweighted form.
            y[i].scales[j] = (uint8_t) (Ls[j] | (Lm[j] << 4));
        }
        // Comes last because it reads d, dmin and scales back from the block and replaces the
        // search codes in L.
        q2_K_final(xb, y + i, L);
    }
}

// Reads each group of 32 bytes four times, two bits further up on each pass. One pass yields 32
// consecutive values, that is two sub-blocks of 16, each with its own scale byte. k is counted in
// values and should be a multiple of QK_K.
void zarn_dequantize_row_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float D = ZARN_FP16_TO_FP32(x[i].d);
        const float M = ZARN_FP16_TO_FP32(x[i].dmin);
        const uint8_t * q = x[i].qs;
        int is = 0;
        for (int h = 0; h < 2; ++h) {
            for (int k2 = 0; k2 < 4; ++k2) {
                const int shift = 2 * k2;
                uint8_t sc = x[i].scales[is++];
                float dl = D * (sc & 0xF);
                float ml = M * (sc >> 4);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * ((q[l] >> shift) & 3) - ml;
                }
                sc = x[i].scales[is++];
                dl = D * (sc & 0xF);
                ml = M * (sc >> 4);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * ((q[l + 16] >> shift) & 3) - ml;
                }
            }
            // Moves on after four passes, since these 32 bytes hold 128 values.
            q += 32;
        }
    }
}

// The block type, the type id and the two quantizers must all belong to the same format. The
// returned size is that of the shared row driver.
size_t zarn_quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q2_K>(ZARN_TYPE_Q2_K, zarn_quantize_row_q2_K_ref, quantize_row_q2_K_impl,
                                       src, dst, nrows, n_per_row, imatrix);
}

// ---------------------------------------------------------------------------------------------
// Q3_K

static inline int q3_K_scale(const uint8_t * scales, int j) {
    // Rebuilds a 6-bit code from 12 bytes: the low four bits sit in the nibbles of bytes 0..7, the
    // top two in bytes 8..11. For j = 13 the low part is the high nibble of byte 5 and the top
    // part is bits 6 and 7 of byte 9. The result is 0..63, with 32 standing for scale 0.
    const int lo = j < 8 ? (scales[j] & 0xF) : (scales[j - 8] >> 4);
    const int hi = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return lo | (hi << 4);
}

// Counterpart of q3_K_scale for a code l in 0..63. Bytes 8..11 are only ORed, so the array must be
// zeroed first, and j must run upwards: writing index 0..7 overwrites the whole byte, including
// the nibble that belongs to j + 8.
static inline void q3_K_put_scale(uint8_t * scales, int j, int l) {
    if (j < 8) {
        scales[j] = (uint8_t) (l & 0xF);
    } else {
        scales[j - 8] |= (uint8_t) ((l & 0xF) << 4);
    }
    scales[8 + j % 4] |= (uint8_t) ((l >> 4) << (2 * (j / 4)));
}

// Final codes against the stored factor, then the high-bit mask and the low two bits.
static void q3_K_final(const float * x, block_q3_K * y, int8_t * Ls) {
    // The codes are shifted to 0..7 from here on, so the signed buffer is reused as unsigned
    // bytes.
    uint8_t * L = (uint8_t *) Ls;
    const float D = ZARN_FP16_TO_FP32(y->d);
    for (int j = 0; j < QK_K / 16; ++j) {
        // Removes the offset of 32 from the stored code. The factor may be negative, which the
        // division below and the decoder treat alike.
        const float sd = D * (q3_K_scale(y->scales, j) - 32);
        // Code 32 or a stored factor of 0 gives no step to divide by; the codes already in Ls are
        // kept and decode to 0.
        if (sd == 0.0f) {
            continue;
        }
        for (int ii = 0; ii < 16; ++ii) {
            int l = round_to_int(x[16 * j + ii] / sd);
            // Three bits cover -4..3, and adding 4 moves them to 0..7.
            l = l < -4 ? -4 : (l > 3 ? 3 : l);
            L[16 * j + ii] = (uint8_t) (l + 4);
        }
    }
    // The mask is built with OR, so it has to start cleared.
    memset(y->hmask, 0, sizeof(y->hmask));
    for (int v = 0; v < QK_K; ++v) {
        // The third bit goes to byte v % 32, bit v / 32, and the rest stays in L. Value 70 with
        // code 6 sets bit 2 of hmask[6] and leaves 2. This must precede pack_2bit, which expects
        // codes of at most 3.
        if (L[v] > 3) {
            y->hmask[v % 32] |= (uint8_t) (1u << (v / 32));
            L[v] -= 4;
        }
    }
    pack_2bit(L, y->qs);
}

static void quantize_block_q3_K_ref(const float * x, block_q3_K * y) {
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    float max_scale = 0.0f;
    float amax      = 0.0f;
    for (int j = 0; j < QK_K / 16; ++j) {
        scales[j] = zarn_make_qsym_quants(16, 4, x + 16 * j, L + 16 * j);
        const float scale = fabsf(scales[j]);
        // Compares magnitudes but keeps the sign, because the sign of the largest scale decides
        // the sign of iscale.
        if (scale > amax) {
            amax      = scale;
            max_scale = scales[j];
        }
    }
    // Needed by q3_K_put_scale, which ORs into these bytes, and it also leaves defined bytes when
    // all scales are 0.
    memset(y->scales, 0, sizeof(y->scales));
    if (max_scale != 0.0f) {
        // Maps the largest scale to -32, the end of the signed range that reaches further. With
        // max_scale 0.64, iscale is -50 and d is -0.02, so 0.64 is stored as -32 and comes back
        // exactly up to float rounding, while -0.64 would give 32 and is clamped to 31, or -0.62.
        const float iscale = -32.0f / max_scale;
        for (int j = 0; j < QK_K / 16; ++j) {
            int l = (int8_t) round_to_int(iscale * scales[j]);
            l = l < -32 ? -32 : (l > 31 ? 31 : l);
            // The offset of 32 turns -32..31 into the unsigned 0..63 that the packing needs.
            q3_K_put_scale(y->scales, j, l + 32);
        }
        y->d = ZARN_FP32_TO_FP16(1.0f / iscale);
    } else {
        y->d = ZARN_FP32_TO_FP16(0.0f);
    }
    q3_K_final(x, y, L);
}

void zarn_quantize_row_q3_K_ref(const float * x, void * vy, int64_t k) {
    block_q3_K * y = (block_q3_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q3_K_ref(x + QK_K * i, y + i);
    }
}

// Weighted form for one row: every sub-block is searched for a signed scale, then the 16 scales go
// through the same kind of search to get their 6-bit codes and the shared factor.
static void quantize_row_q3_K_impl(const float * x, block_q3_K * y, int64_t n_per_row, const float * qw_row) {
    const int nb = (int) (n_per_row / QK_K);
    int8_t L[QK_K];
    int8_t Ls[QK_K / 16];
    float  scales[QK_K / 16];
    float  weight[16];
    float  sw[QK_K / 16];
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + QK_K * i;
        const float * qw = qw_row + QK_K * i;
        if (zarn_quant_all_zero(qw, QK_K)) {
            quantize_block_q3_K_ref(xb, y + i);
            continue;
        }
        // Twice the mean square of the super-block, so the floor under the weights is higher than
        // the single mean square used for Q2_K.
        const float sigma2 = 2.0f * sum_squares(xb, QK_K) * 0.00390625f;
        for (int j = 0; j < QK_K / 16; ++j) {
            const float * qwj = qw + 16 * j;
            float sumw = 0.0f;
            for (int l = 0; l < 16; ++l) {
                const float v = xb[16 * j + l];
                weight[l] = qwj[l] * sqrtf(sigma2 + v * v);
                sumw += weight[l];
            }
            // Stays 0 for a sub-block without importance. Its scale is still searched below, but
            // it enters the fit of the shared factor with weight 0.
            sw[j] = sumw;
            // a sub-block without importance would get scale 0: weigh it by x^2 like the unweighted search
            scales[j] = zarn_make_qx_quants(16, 4, xb + 16 * j, L + 16 * j,
                                       zarn_quant_all_zero(qwj, 16) ? nullptr : weight);
        }
        memset(y[i].scales, 0, sizeof(y[i].scales));
        // Treats the 16 scales as values to quantize to 6 bits, weighted by the sub-block totals.
        const float d_block = zarn_make_qx_quants(QK_K / 16, 32, scales, Ls, sw);
        for (int j = 0; j < QK_K / 16; ++j) {
            // Ls already carries the offset of 32, so nothing is added here, unlike in the
            // unweighted form.
            q3_K_put_scale(y[i].scales, j, Ls[j]);
        }
        y[i].d = ZARN_FP32_TO_FP16(d_block);
        q3_K_final(xb, y + i, L);
    }
}

// Walks the low two bits in the same order as the Q2_K decoder and adds the third bit from hmask:
// with the bit set the two low bits are the value itself, 0..3, and with it clear 4 is subtracted,
// giving -4..-1.
void zarn_dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float D = ZARN_FP16_TO_FP32(x[i].d);
        int s[QK_K / 16];
        for (int j = 0; j < QK_K / 16; ++j) {
            s[j] = q3_K_scale(x[i].scales, j);
        }
        const uint8_t * q  = x[i].qs;
        const uint8_t * hm = x[i].hmask;
        int is = 0;
        for (int h = 0; h < 2; ++h) {
            for (int k2 = 0; k2 < 4; ++k2) {
                const int shift = 2 * k2;
                // Group h, k2 starts at value 128 * h + 32 * k2, so its mask bit is 4 * h + k2,
                // matching v / 32 in the encoder.
                const uint8_t m = (uint8_t) (1u << (4 * h + k2));
                float dl = D * (s[is++] - 32);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * ((int) ((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
                }
                dl = D * (s[is++] - 32);
                for (int l = 0; l < 16; ++l) {
                    *y++ = dl * ((int) ((q[l + 16] >> shift) & 3) - ((hm[l + 16] & m) ? 0 : 4));
                }
            }
            // Only q advances. hm stays, because its 32 bytes hold one bit for each of the 256
            // values, and m selects the half.
            q += 32;
        }
    }
}

size_t zarn_quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q3_K>(ZARN_TYPE_Q3_K, zarn_quantize_row_q3_K_ref, quantize_row_q3_K_impl,
                                       src, dst, nrows, n_per_row, imatrix);
}

// ---------------------------------------------------------------------------------------------
// Q4_K and Q5_K: 6-bit scale packing

static void pack_scale_min_k4(uint8_t * scales, const uint8_t * ls, const uint8_t * lm) {
    // Packs eight scales and eight minimums of 6 bits into 12 bytes. Entries 0..3 fill the low six
    // bits of bytes 0..3 (scales) and 4..7 (minimums); entries 4..7 put their low nibbles into
    // bytes 8..11 and their top two bits into bits 6 and 7 of bytes 0..7. Codes must not exceed
    // 63, or they would run into those bits.
    for (int j = 0; j < 8; ++j) {
        if (j < 4) {
            // These assignments overwrite whole bytes, so the caller need not clear the array, but
            // they must come before the ORs for entries 4..7.
            scales[j]     = ls[j];
            scales[j + 4] = lm[j];
        } else {
            scales[j + 4]  = (uint8_t) ((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            // For j = 5 and scale code 45, byte 9 receives the low nibble 13 and the top bits of
            // byte 1 receive 2; 13 + 2 * 16 is 45 again.
            scales[j - 4] |= (uint8_t) ((ls[j] >> 4) << 6);
            scales[j]     |= (uint8_t) ((lm[j] >> 4) << 6);
        }
    }
}

static inline uint8_t code6(float v) {
    // v must not be negative: a result of -1 would wrap to 255 in the cast and come out as 63.
    const uint8_t l = (uint8_t) round_to_int(v);
    return l < 63 ? l : 63;
}

// Codes against the stored factors, for nmax 15 (Q4_K) or 31 (Q5_K).
static void k4_final_codes(const float * x, zarn_fp16_t d, zarn_fp16_t dmin, const uint8_t * scales,
                           uint8_t * L, int nmax) {
    // As in q2_K_final, the stored 16-bit factors and the packed 6-bit codes are read back, so the
    // codes make up for part of the rounding in both. pack_scale_min_k4 must have run on scales
    // before.
    const float D = ZARN_FP16_TO_FP32(d);
    const float M = ZARN_FP16_TO_FP32(dmin);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc;
        uint8_t m;
        unpack_scale_min_k4(j, scales, &sc, &m);
        const float dj = D * sc;
        // No step to divide by; the sub-block keeps the codes that the search left in L, and they
        // decode to minus its minimum.
        if (dj == 0.0f) {
            continue;
        }
        const float dmj = M * m;
        for (int ii = 0; ii < 32; ++ii) {
            // With dj 0.1, dmj 0.5 and x 0.27 the quotient is 7.7, so the code is 8 and decodes to
            // 0.3.
            int l = round_to_int((x[32 * j + ii] + dmj) / dj);
            L[32 * j + ii] = (uint8_t) (l < 0 ? 0 : (l > nmax ? nmax : l));
        }
    }
}

// Sub-block searches of the unweighted Q4_K / Q5_K quantizers and the resulting scale codes.
static void k4_ref_scales(const float * x, uint8_t * L, int nmax, float r_start, int trials,
                          uint8_t * scales_out, zarn_fp16_t * d, zarn_fp16_t * dmin) {
    float   weights[QK_K];
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];
    uint8_t ls[QK_K / 32];
    uint8_t lm[QK_K / 32];
    float max_scale = 0.0f;
    float max_min   = 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        // Root mean square of the 32 values. Added to each magnitude below, it gives zeros some
        // weight too, unless the whole sub-block is 0.
        const float av = sqrtf(sum_squares(x + 32 * j, 32) * 0.03125f);
        for (int l = 0; l < 32; ++l) {
            weights[32 * j + l] = av + fabsf(x[32 * j + l]);
        }
    }
    zarn_make_qmin_quants_set(QK_K / 32, 32, nmax, x, weights, L, scales, mins, r_start, 0.1f, trials, false);
    for (int j = 0; j < QK_K / 32; ++j) {
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    // An inverse of 0 for a maximum of 0 avoids the division and makes all codes 0, to go with a
    // factor of 0. Otherwise the maximum gets code 63: with max_scale 1.26 the inverse is 50, a
    // scale of 0.5 becomes code 25, and the factor is 0.02.
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min   = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        ls[j] = code6(inv_scale * scales[j]);
        lm[j] = code6(inv_min * mins[j]);
    }
    pack_scale_min_k4(scales_out, ls, lm);
    *d    = ZARN_FP32_TO_FP16(max_scale / 63.0f);
    *dmin = ZARN_FP32_TO_FP16(max_min / 63.0f);
}

// Sub-block searches of the weighted Q4_K / Q5_K quantizers and the 6-bit fits of their scales and minimums.
static void k4_weighted_scales(const float * x, const float * qw, uint8_t * L, int nmax,
                               uint8_t * scales_out, zarn_fp16_t * d, zarn_fp16_t * dmin) {
    float   weights[QK_K];
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];
    float   sw[QK_K / 32];
    uint8_t ls[QK_K / 32];
    uint8_t lm[QK_K / 32];
    const float sum_x2 = sum_squares(x, QK_K);
    // Twice the mean square over all 256 values, not over the sub-block as in k4_ref_scales.
    const float sigma2 = (sum_x2 + sum_x2) * 0.00390625f;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sumw = 0.0f;
        for (int l = 0; l < 32; ++l) {
            const float v = x[32 * j + l];
            weights[32 * j + l] = qw[32 * j + l] * sqrtf(sigma2 + v * v);
            sumw += weights[32 * j + l];
        }
        sw[j] = sumw;
    }
    zarn_make_qmin_quants_set(QK_K / 32, 32, nmax, x, weights, L, scales, mins, -0.9f, 0.05f, 37, false);
    // Scales and minimums get separate factors, but both fits use the same sub-block weights.
    const float d_block = zarn_make_qpos_quants(QK_K / 32, 63, scales, ls, sw);
    const float m_block = zarn_make_qpos_quants(QK_K / 32, 63, mins, lm, sw);
    for (int j = 0; j < QK_K / 32; ++j) {
        // Holds the codes to six bits before packing, where a larger one would corrupt the bits of
        // another entry.
        ls[j] = ls[j] < 63 ? ls[j] : 63;
        lm[j] = lm[j] < 63 ? lm[j] : 63;
    }
    pack_scale_min_k4(scales_out, ls, lm);
    *d    = ZARN_FP32_TO_FP16(d_block);
    *dmin = ZARN_FP32_TO_FP16(m_block);
}

// ---------------------------------------------------------------------------------------------
// Q4_K

static void q4_K_pack(const uint8_t * L, uint8_t * qs) {
    // Byte 32 * p + l pairs value 64 * p + l in the low nibble with the one 32 further on in the
    // high nibble, so each run of 32 bytes covers two sub-blocks. Codes must be 0..15, as nothing
    // is masked.
    for (int p = 0; p < 4; ++p) {
        for (int l = 0; l < 32; ++l) {
            qs[32 * p + l] = (uint8_t) (L[64 * p + l] | (L[64 * p + 32 + l] << 4));
        }
    }
}

static void quantize_block_q4_K_ref(const float * x, block_q4_K * y) {
    uint8_t L[QK_K];
    // L passes through all three steps: the search fills it, k4_final_codes replaces the codes
    // wherever the stored step is not 0, and the packing reads the result. The scales and factors
    // must be stored in the block before the second step.
    k4_ref_scales(x, L, 15, -1.0f, 21, y->scales, &y->d, &y->dmin);
    k4_final_codes(x, y->d, y->dmin, y->scales, L, 15);
    q4_K_pack(L, y->qs);
}

void zarn_quantize_row_q4_K_ref(const float * x, void * vy, int64_t k) {
    block_q4_K * y = (block_q4_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q4_K_ref(x + QK_K * i, y + i);
    }
}

// Chooses per super-block: one whose importances are all 0 goes through the unweighted quantizer,
// while the others in the same row are still weighted.
static void quantize_row_q4_K_impl(const float * x, block_q4_K * y, int64_t n_per_row, const float * qw_row) {
    const int nb = (int) (n_per_row / QK_K);
    uint8_t L[QK_K];
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + QK_K * i;
        const float * qw = qw_row + QK_K * i;
        if (zarn_quant_all_zero(qw, QK_K)) {
            quantize_block_q4_K_ref(xb, y + i);
            continue;
        }
        k4_weighted_scales(xb, qw, L, 15, y[i].scales, &y[i].d, &y[i].dmin);
        k4_final_codes(xb, y[i].d, y[i].dmin, y[i].scales, L, 15);
        q4_K_pack(L, y[i].qs);
    }
}

void zarn_dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float D = ZARN_FP16_TO_FP32(x[i].d);
        const float M = ZARN_FP16_TO_FP32(x[i].dmin);
        const uint8_t * q = x[i].qs;
        // Each pass decodes sub-blocks 2 * p and 2 * p + 1 from the same 32 bytes, all low nibbles
        // first and then all high ones, which restores the original order.
        for (int p = 0; p < 4; ++p) {
            uint8_t sc;
            uint8_t m;
            unpack_scale_min_k4(2 * p, x[i].scales, &sc, &m);
            const float d1 = D * sc;
            const float m1 = M * m;
            unpack_scale_min_k4(2 * p + 1, x[i].scales, &sc, &m);
            const float d2 = D * sc;
            const float m2 = M * m;
            for (int l = 0; l < 32; ++l) {
                *y++ = d1 * (q[l] & 0xF) - m1;
            }
            for (int l = 0; l < 32; ++l) {
                *y++ = d2 * (q[l] >> 4) - m2;
            }
            q += 32;
        }
    }
}

size_t zarn_quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q4_K>(ZARN_TYPE_Q4_K, zarn_quantize_row_q4_K_ref, quantize_row_q4_K_impl,
                                       src, dst, nrows, n_per_row, imatrix);
}

// ---------------------------------------------------------------------------------------------
// Q5_K

static void q5_K_pack(uint8_t * L, uint8_t * qh, uint8_t * qs) {
    // Cleared first because the fifth bits are ORed in. QK_K / 8 is 32 bytes, one bit per value.
    memset(qh, 0, QK_K / 8);
    for (int c = 0; c < 4; ++c) {
        for (int l = 0; l < 32; ++l) {
            int a = L[64 * c + l];
            int b = L[64 * c + 32 + l];
            // A code above 15 keeps its low four bits in qs and sets a bit in qh[l], 2 * c for the
            // first sub-block of the pair and 2 * c + 1 for the second. Value 99 with code 21 has
            // c 1 and l 3: bit 3 of qh[3] is set and 5 goes to the high nibble of qs[35].
            if (a > 15) {
                a -= 16;
                qh[l] |= (uint8_t) (1u << (2 * c));
            }
            if (b > 15) {
                b -= 16;
                qh[l] |= (uint8_t) (1u << (2 * c + 1));
            }
            qs[32 * c + l] = (uint8_t) (a | (b << 4));
        }
    }
}

static void quantize_block_q5_K_ref(const float * x, block_q5_K * y) {
    uint8_t L[QK_K];
    // Same path as Q4_K with codes up to 31. The limit must match the one given to k4_final_codes,
    // since sub-blocks with a step of 0 keep the codes of this search.
    k4_ref_scales(x, L, 31, -0.5f, 16, y->scales, &y->d, &y->dmin);
    k4_final_codes(x, y->d, y->dmin, y->scales, L, 31);
    q5_K_pack(L, y->qh, y->qs);
}

void zarn_quantize_row_q5_K_ref(const float * x, void * vy, int64_t k) {
    block_q5_K * y = (block_q5_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q5_K_ref(x + QK_K * i, y + i);
    }
}

static void quantize_row_q5_K_impl(const float * x, block_q5_K * y, int64_t n_per_row, const float * qw_row) {
    const int nb = (int) (n_per_row / QK_K);
    uint8_t L[QK_K];
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + QK_K * i;
        const float * qw = qw_row + QK_K * i;
        if (zarn_quant_all_zero(qw, QK_K)) {
            quantize_block_q5_K_ref(xb, y + i);
            continue;
        }
        k4_weighted_scales(xb, qw, L, 31, y[i].scales, &y[i].d, &y[i].dmin);
        k4_final_codes(xb, y[i].d, y[i].dmin, y[i].scales, L, 31);
        q5_K_pack(L, y[i].qh, y[i].qs);
    }
}

void zarn_dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float D = ZARN_FP16_TO_FP32(x[i].d);
        const float M = ZARN_FP16_TO_FP32(x[i].dmin);
        const uint8_t * ql = x[i].qs;
        const uint8_t * qh = x[i].qh;
        for (int c = 0; c < 4; ++c) {
            uint8_t sc;
            uint8_t m;
            unpack_scale_min_k4(2 * c, x[i].scales, &sc, &m);
            const float d1 = D * sc;
            const float m1 = M * m;
            unpack_scale_min_k4(2 * c + 1, x[i].scales, &sc, &m);
            const float d2 = D * sc;
            const float m2 = M * m;
            // The two masks pick the fifth bits of sub-blocks 2 * c and 2 * c + 1, the positions
            // that q5_K_pack sets.
            const uint8_t u1 = (uint8_t) (1u << (2 * c));
            const uint8_t u2 = (uint8_t) (1u << (2 * c + 1));
            for (int l = 0; l < 32; ++l) {
                *y++ = d1 * ((ql[l] & 0xF) + ((qh[l] & u1) ? 16 : 0)) - m1;
            }
            for (int l = 0; l < 32; ++l) {
                *y++ = d2 * ((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
            }
            // qh is not advanced: all four passes read the same 32 bytes through different masks.
            ql += 32;
        }
    }
}

size_t zarn_quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q5_K>(ZARN_TYPE_Q5_K, zarn_quantize_row_q5_K_ref, quantize_row_q5_K_impl,
                                       src, dst, nrows, n_per_row, imatrix);
}

// ---------------------------------------------------------------------------------------------
// Q6_K

// One super-block; qw null is the unweighted form. A sub-block without importance is searched unweighted.
static void quantize_block_q6_K(const float * x, block_q6_K * y, const float * qw) {
    int8_t L[QK_K];
    float  scales[QK_K / 16];
    float max_scale = 0.0f;
    float max_abs   = 0.0f;
    for (int s = 0; s < QK_K / 16; ++s) {
        const float * w = qw && !zarn_quant_all_zero(qw + 16 * s, 16) ? qw + 16 * s : nullptr;
        scales[s] = zarn_make_qx_quants(16, 32, x + 16 * s, L + 16 * s, w);
        const float abs_scale = fabsf(scales[s]);
        // The magnitude decides and the sign is kept for iscale, as in Q3_K.
        if (abs_scale > max_abs) {
            max_abs   = abs_scale;
            max_scale = scales[s];
        }
    }
    // Scales this small would make the division below blow up. A zeroed block has factor 0 and
    // scales 0, so it decodes to zeros although code 0 itself stands for -32.
    if (max_abs < all_zero_eps) {
        memset(y, 0, sizeof(*y));
        return;
    }
    // The largest scale maps to -128. With max_scale 0.64, iscale is -200 and the stored factor
    // about -0.005, so the product is 0.64 again.
    const float iscale = -128.0f / max_scale;
    y->d = ZARN_FP32_TO_FP16(1.0f / iscale);
    for (int s = 0; s < QK_K / 16; ++s) {
        const int v = round_to_int(iscale * scales[s]);
        // Only the upper end needs a clamp: no scale is larger in magnitude than max_scale, so v
        // does not go below -128, but a scale of equal size and opposite sign gives 128.
        y->scales[s] = (int8_t) (v < 127 ? v : 127);
    }
    // Read back after storing, so that the final codes fit the rounded factor.
    const float D = ZARN_FP16_TO_FP32(y->d);
    for (int s = 0; s < QK_K / 16; ++s) {
        const float ds = D * y->scales[s];
        // A sub-block with step 0 keeps the codes of its search and decodes to 0.
        if (ds == 0.0f) {
            continue;
        }
        for (int ii = 0; ii < 16; ++ii) {
            int l = round_to_int(x[16 * s + ii] / ds);
            // Clamps to the six-bit range -32..31 and stores it as 0..63, which the shifts below
            // rely on.
            l = l < -32 ? -32 : (l > 31 ? 31 : l);
            L[16 * s + ii] = (int8_t) (l + 32);
        }
    }
    for (int h = 0; h < 2; ++h) {
        // Each 6-bit code is split: four low bits into ql, two high bits into qh. Value 5 is code
        // 37, stored as nibble 5 and high bits 2. In ql the values 64 apart share a byte, whereas
        // a qh byte holds the high bits of four values 32 apart.
        const uint8_t * Lh = (const uint8_t *) L + 128 * h;
        for (int l = 0; l < 32; ++l) {
            const uint8_t q1 = Lh[l];
            const uint8_t q2 = Lh[l + 32];
            const uint8_t q3 = Lh[l + 64];
            const uint8_t q4 = Lh[l + 96];
            y->ql[64 * h + l]      = (uint8_t) ((q1 & 0xF) | ((q3 & 0xF) << 4));
            y->ql[64 * h + 32 + l] = (uint8_t) ((q2 & 0xF) | ((q4 & 0xF) << 4));
            y->qh[32 * h + l]      = (uint8_t) ((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
        }
    }
}

void zarn_quantize_row_q6_K_ref(const float * x, void * vy, int64_t k) {
    block_q6_K * y = (block_q6_K *) vy;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q6_K(x + QK_K * i, y + i, nullptr);
    }
}

static void quantize_row_q6_K_impl(const float * x, block_q6_K * y, int64_t n_per_row, const float * qw_row) {
    const int nb = (int) (n_per_row / QK_K);
    for (int i = 0; i < nb; ++i) {
        quantize_block_q6_K(x + QK_K * i, y + i, qw_row + QK_K * i);
    }
}

void zarn_dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float D = ZARN_FP16_TO_FP32(x[i].d);
        // Four groups of 32 are written side by side in one loop, so the output is indexed from
        // the start of the block instead of advancing y.
        float * yb = y + QK_K * i;
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            const int8_t  * sc = x[i].scales + 8 * h;
            for (int l = 0; l < 32; ++l) {
                // t is 0 or 1 for the first or second 16 values of a group, and the next groups
                // start two scales further on. For h = 1 and l = 20, q3 is value 212 and uses
                // scale 8 + 1 + 4 = 13, which is 212 / 16.
                const int t = l / 16;
                const int q1 = ((ql[l] & 0xF) | ((qh[l] & 3) << 4)) - 32;
                const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                yb[128 * h + l]      = D * sc[t] * q1;
                yb[128 * h + 32 + l] = D * sc[t + 2] * q2;
                yb[128 * h + 64 + l] = D * sc[t + 4] * q3;
                yb[128 * h + 96 + l] = D * sc[t + 6] * q4;
            }
        }
    }
}

size_t zarn_quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return zarn_quant_rows<block_q6_K>(ZARN_TYPE_Q6_K, zarn_quantize_row_q6_K_ref, quantize_row_q6_K_impl,
                                       src, dst, nrows, n_per_row, imatrix);
}
