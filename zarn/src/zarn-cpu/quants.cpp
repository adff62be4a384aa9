// Portable forms of the activation quantizers and dot-product kernels (they define every result), and
// the choice of form behind the plain names.
#define ZARN_FILE "zarn/src/zarn-cpu/quants"
#include "zarn-cpu/quants.h"

#include "zarn-common.h"
#include "zarn-quants.h"

#include <cmath>
#include <cstring>

// Half-precision block scales are widened here before any arithmetic, so scale products are taken
// in f32. The q8_K blocks' own d is used without it, and the FP4 weights have scale decoders of
// their own.
#define H2F(x) zarn_cpu_half_to_float(x)

// ---------------------------------------------------------------------------------------------
// Row quantizers

void zarn_quantize_row_q8_0_generic(const float * x, void * y, int64_t k) {
    // The void * output gives all row quantizers one signature, which ZARN_DEF_ROW_ENTRY relies on
    // when it forwards x, y and k.
    zarn_quantize_row_q8_0_ref(x, (block_q8_0 *) y, k);
}

void zarn_quantize_row_q8_1_generic(const float * x, void * y, int64_t k) {
    zarn_quantize_row_q8_1_ref(x, (block_q8_1 *) y, k);
}

void zarn_quantize_row_q8_K_generic(const float * x, void * y, int64_t k) {
    zarn_quantize_row_q8_K_ref(x, (block_q8_K *) y, k);
}

// The weight formats from here to iq4_xs carry the plain name at once and go straight to one form;
// only the three activation formats above get a choice of form at the end.
void zarn_quantize_row_q1_0  (const float * x, void * y, int64_t k) { zarn_quantize_row_q1_0_ref  (x, (block_q1_0   *) y, k); }
void zarn_quantize_row_q2_0  (const float * x, void * y, int64_t k) { zarn_quantize_row_q2_0_ref  (x, (block_q2_0   *) y, k); }
void zarn_quantize_row_q4_0  (const float * x, void * y, int64_t k) { zarn_quantize_row_q4_0_ref  (x, (block_q4_0   *) y, k); }
void zarn_quantize_row_q4_1  (const float * x, void * y, int64_t k) { zarn_quantize_row_q4_1_ref  (x, (block_q4_1   *) y, k); }
void zarn_quantize_row_q5_0  (const float * x, void * y, int64_t k) { zarn_quantize_row_q5_0_ref  (x, (block_q5_0   *) y, k); }
void zarn_quantize_row_q5_1  (const float * x, void * y, int64_t k) { zarn_quantize_row_q5_1_ref  (x, (block_q5_1   *) y, k); }
void zarn_quantize_row_mxfp4 (const float * x, void * y, int64_t k) { zarn_quantize_row_mxfp4_ref (x, (block_mxfp4  *) y, k); }
void zarn_quantize_row_nvfp4 (const float * x, void * y, int64_t k) { zarn_quantize_row_nvfp4_ref (x, (block_nvfp4  *) y, k); }
void zarn_quantize_row_q2_K  (const float * x, void * y, int64_t k) { zarn_quantize_row_q2_K_ref  (x, (block_q2_K   *) y, k); }
void zarn_quantize_row_q3_K  (const float * x, void * y, int64_t k) { zarn_quantize_row_q3_K_ref  (x, (block_q3_K   *) y, k); }
void zarn_quantize_row_q4_K  (const float * x, void * y, int64_t k) { zarn_quantize_row_q4_K_ref  (x, (block_q4_K   *) y, k); }
void zarn_quantize_row_q5_K  (const float * x, void * y, int64_t k) { zarn_quantize_row_q5_K_ref  (x, (block_q5_K   *) y, k); }
void zarn_quantize_row_q6_K  (const float * x, void * y, int64_t k) { zarn_quantize_row_q6_K_ref  (x, (block_q6_K   *) y, k); }
void zarn_quantize_row_tq1_0 (const float * x, void * y, int64_t k) { zarn_quantize_row_tq1_0_ref (x, (block_tq1_0  *) y, k); }
void zarn_quantize_row_tq2_0 (const float * x, void * y, int64_t k) { zarn_quantize_row_tq2_0_ref (x, (block_tq2_0  *) y, k); }
void zarn_quantize_row_iq4_nl(const float * x, void * y, int64_t k) { zarn_quantize_row_iq4_nl_ref(x, (block_iq4_nl *) y, k); }

void zarn_quantize_row_iq4_xs(const float * x, void * y, int64_t k) {
    zarn_quantize_iq4_xs(x, y, 1, k, nullptr);
}

// ---------------------------------------------------------------------------------------------
// 32-value blocks

void zarn_vec_dot_q4_0_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    // n counts values, not blocks. The division drops a remainder, so only whole blocks enter the
    // sum, and with n below one block the loop does not run and *s becomes 0. The unnamed stride
    // and row-count parameters are ignored: a call gives one product. The other dot kernels follow
    // the same rules.
    const int nb = n / QK8_0;
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // A byte holds value j in its low nibble and value j + QK4_0 / 2 in its high one, not
            // two neighbours. Subtracting 8 gives -8..7: byte 0x3A yields 10 - 8 = 2 and 3 - 8 =
            // -5.
            const int v0 = (x[i].qs[j] & 15) - 8;
            const int v1 = (x[i].qs[j] >> 4) - 8;
            sumi += v0 * y[i].qs[j] + v1 * y[i].qs[j + QK4_0 / 2];
        }
        // The integer sum is exact, so rounding comes only from the float steps. The two scales
        // are multiplied first and the sum after; another grouping can change the last bits of the
        // result.
        sumf += (float) sumi * (H2F(x[i].d) * H2F(y[i].d));
    }
    *s = sumf;
}

void zarn_vec_dot_q4_1_q8_1_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_1;
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int j = 0; j < QK4_1 / 2; ++j) {
            // Codes stay unsigned, 0..15; the block's minimum m takes the place of the fixed -8
            // and is accounted for after the loop.
            sumi += (x[i].qs[j] & 15) * y[i].qs[j] + (x[i].qs[j] >> 4) * y[i].qs[j + QK4_1 / 2];
        }
        // A weight is d * code + m, so the product splits: the codes' part needs the loop, while
        // the offset part is m times the scaled sum of y over the block, read ready-made from s.
        sumf += (float) sumi * (H2F(x[i].d) * H2F(y[i].d)) + H2F(x[i].m) * H2F(y[i].s);
    }
    *s = sumf;
}

void zarn_vec_dot_q5_0_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        // The fifth bits of the block's values sit together in this word: bit j belongs to value
        // j, bit j + 16 to the value in the high nibble of byte j.
        const uint32_t qh = zarn_load_u32(x[i].qh);
        int sumi = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // The fifth bit becomes 16 in the code, and subtracting 16 gives -16..15: nibble 5
            // yields 5 with its bit set and -11 with it clear. The cast comes before the
            // subtraction because qh makes the expression unsigned.
            const int v0 = (int) ((x[i].qs[j] & 15) | (((qh >> j) & 1) << 4)) - 16;
            const int v1 = (int) ((x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - 16;
            sumi += v0 * y[i].qs[j] + v1 * y[i].qs[j + QK5_0 / 2];
        }
        sumf += (float) sumi * (H2F(x[i].d) * H2F(y[i].d));
    }
    *s = sumf;
}

void zarn_vec_dot_q5_1_q8_1_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_1;
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const uint32_t qh = zarn_load_u32(x[i].qh);
        int sumi = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            // As in q5_0 but without the -16: codes are 0..31 and the offset enters through m * s
            // below.
            const int v0 = (int) ((x[i].qs[j] & 15) | (((qh >> j) & 1) << 4));
            const int v1 = (int) ((x[i].qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4));
            sumi += v0 * y[i].qs[j] + v1 * y[i].qs[j + QK5_1 / 2];
        }
        sumf += (float) sumi * (H2F(x[i].d) * H2F(y[i].d)) + H2F(x[i].m) * H2F(y[i].s);
    }
    *s = sumf;
}

void zarn_vec_dot_q8_0_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int j = 0; j < QK8_0; ++j) {
            // Both sides are signed bytes, so a product is at most 128 * 128 = 16384 and the sum
            // of a block stays far inside int.
            sumi += x[i].qs[j] * y[i].qs[j];
        }
        sumf += (float) sumi * (H2F(x[i].d) * H2F(y[i].d));
    }
    *s = sumf;
}

void zarn_vec_dot_q8_0_q8_0_short_rows_generic(int n, int64_t nr, float * s, const void * vx, size_t bx, const void * vy) {
    // Multiplies nr rows of x, bx bytes apart, by the same y. Row r goes to s[r] with exactly the
    // result of a single-row call; nr = 0 writes nothing.
    for (int64_t r = 0; r < nr; ++r) {
        zarn_vec_dot_q8_0_q8_0_generic(n, s + r, 0, (const char *) vx + r * bx, 0, vy, 0, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// K-quant super-blocks: codes of a block unpacked to bytes, integer sums kept in eight lanes by
// position mod 8, each lane scaled in f32 and the lanes added in order at the end.

namespace {

// Float addition is not associative, so the split into eight lanes is part of the defined result:
// a vector form has to keep the same lanes, and folding them into one running sum would change the
// low bits.
struct lanes8 {
    float sums[8] = {};
    void add(float d, const int32_t * aux32) {
        for (int l = 0; l < 8; ++l) {
            sums[l] += d * (float) aux32[l];
        }
    }
    // start, the minimums' part in q4_K and q5_K, goes in first and then lanes 0 to 7. Adding it
    // last could round differently.
    float total(float start) const {
        float r = start;
        for (int l = 0; l < 8; ++l) {
            r += sums[l];
        }
        return r;
    }
};

// The 6-bit scales b[0..7] and minimums m[0..7] of q4_K and q5_K.
inline void unpack_scales_k4(const uint8_t * S, uint8_t * b, uint8_t * m) {
    // Twelve bytes hold sixteen 6-bit numbers. Bytes 0..3 carry scales 0..3 and bytes 4..7
    // minimums 0..3 in their low six bits; the two bits left over in each are the top bits of the
    // scale or minimum four places on.
    for (int g = 0; g < 8; ++g) {
        if (g < 4) {
            b[g] = S[g] & 63;
            m[g] = S[g + 4] & 63;
        } else {
            // Bytes 8..11 give the low four bits, scale in the low nibble and minimum in the high
            // one. For g = 5 with S[9] = 0xA7, S[1] = 0xC0 and S[5] = 0x40, the scale is 7 + 48 =
            // 55 and the minimum 10 + 16 = 26.
            b[g] = (uint8_t) ((S[g + 4] & 15) | ((S[g - 4] >> 6) << 4));
            m[g] = (uint8_t) ((S[g + 4] >> 4) | ((S[g] >> 6) << 4));
        }
    }
}

// lane l += scale * sum over the positions p ≡ l (mod 8) of codes[p] * q[p], for a run of len positions.
inline void lane_dot(int32_t * aux32, int scale, const int8_t * codes, const int8_t * q, int len) {
    // p counts from the start of the run, so lanes match block positions only because callers
    // start runs at multiples of 8. It adds to aux32, which callers clear for each block.
    for (int p = 0; p < len; ++p) {
        aux32[p % 8] += scale * (codes[p] * q[p]);
    }
}

} // namespace

void zarn_vec_dot_q2_K_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int summs = 0;
        for (int k = 0; k < 16; ++k) {
            // The high nibble is the minimum of a run of 16 values. It is the same for the whole
            // run, so it only needs the run's sum of y codes, taken from bsums.
            summs += y[i].bsums[k] * (x[i].scales[k] >> 4);
        }
        int isum = 0;
        for (int p = 0; p < QK_K; ++p) {
            // Each half of 128 values takes 32 bytes, and a byte holds four values 32 apart. Value
            // 200 is in half 1 with t = 2: byte 32 + 8 = 40, shifted right by 4.
            const int t = (p % 128) / 32;
            const int c = (x[i].qs[32 * (p / 128) + p % 32] >> (2 * t)) & 3;
            isum += (x[i].scales[p / 16] & 15) * c * y[i].qs[p];
        }
        const float dall = y[i].d * H2F(x[i].d);
        const float dmin = -y[i].d * H2F(x[i].dmin);
        // dmin is negated because minimums are stored as amounts to subtract. The fma rounds once
        // for its product and sum, so a plain multiply and add can give a different last bit.
        sumf += std::fma(dall, (float) isum, dmin * (float) summs);
    }
    *s = sumf;
}

void zarn_vec_dot_q3_K_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    lanes8 acc;
    int8_t aux8[QK_K];
    for (int i = 0; i < nb; ++i) {
        for (int p = 0; p < QK_K; ++p) {
            const int t = (p % 128) / 32;
            const int f = (x[i].qs[32 * (p / 128) + p % 32] >> (2 * t)) & 3;
            // The low two bits are laid out as in q2_K; the third is bit p / 32 of hmask[p % 32].
            // When it is clear, 4 is subtracted, giving -4..3: low bits 2 mean 2 with the bit set
            // and -2 without.
            aux8[p] = (int8_t) (f - ((x[i].hmask[p % 32] >> (p / 32)) & 1 ? 0 : 4));
        }
        int32_t aux32[8] = {};
        for (int k = 0; k < 16; ++k) {
            // Sixteen 6-bit scales in twelve bytes: runs k and k + 8 share a byte for the low four
            // bits, and bytes 8..11 hold the top two. Run 13 reads scales[5] >> 4 and bits 6..7 of
            // scales[9]; with 9 and 2 the scale is 41 - 32 = 9. The range is -32..31.
            const int lo = k < 8 ? (x[i].scales[k] & 15) : (x[i].scales[k - 8] >> 4);
            const int hi = (x[i].scales[8 + k % 4] >> (2 * (k / 4))) & 3;
            lane_dot(aux32, (lo | (hi << 4)) - 32, aux8 + 16 * k, y[i].qs + 16 * k, 16);
        }
        acc.add(H2F(x[i].d) * y[i].d, aux32);
    }
    *s = acc.total(0.0f);
}

void zarn_vec_dot_q4_K_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    lanes8 acc;
    float sumf = 0.0f;
    int8_t aux8[QK_K];
    for (int i = 0; i < nb; ++i) {
        for (int p = 0; p < QK_K; ++p) {
            // Each 64 values take 32 bytes, the first 32 in the low nibbles and the next 32 in the
            // high ones. Value 100 is the high nibble of byte 32 + 4 = 36.
            const uint8_t b = x[i].qs[32 * (p / 64) + p % 32];
            aux8[p] = (int8_t) ((p / 32) % 2 == 0 ? (b & 15) : (b >> 4));
        }
        uint8_t sc[8], mn[8];
        unpack_scales_k4(x[i].scales, sc, mn);
        int32_t aux32[8] = {};
        for (int g = 0; g < 8; ++g) {
            lane_dot(aux32, sc[g], aux8 + 32 * g, y[i].qs + 32 * g, 32);
        }
        int sumi = 0;
        for (int g = 0; g < 8; ++g) {
            // A minimum covers 32 values but a bsums entry only 16, hence two entries for each
            // group.
            sumi += mn[g] * (y[i].bsums[2 * g] + y[i].bsums[2 * g + 1]);
        }
        acc.add(H2F(x[i].d) * y[i].d, aux32);
        // The minimums' part gathers in its own sum over all blocks and meets the lanes only in
        // total().
        sumf += (-y[i].d * H2F(x[i].dmin)) * (float) sumi;
    }
    *s = acc.total(sumf);
}

void zarn_vec_dot_q5_K_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    lanes8 acc;
    float sumf = 0.0f;
    int8_t aux8[QK_K];
    for (int i = 0; i < nb; ++i) {
        for (int p = 0; p < QK_K; ++p) {
            const int g = p / 32;
            const uint8_t b = x[i].qs[32 * (p / 64) + p % 32];
            const int nib = g % 2 == 0 ? (b & 15) : (b >> 4);
            // The nibbles are laid out as in q4_K. The fifth bit of a value in group g is bit g of
            // qh[p % 32], so value 100 looks at bit 3 of qh[4]. Codes are 0..31, still without the
            // minimum.
            aux8[p] = (int8_t) (nib + ((x[i].qh[p % 32] >> g) & 1 ? 16 : 0));
        }
        uint8_t sc[8], mn[8];
        unpack_scales_k4(x[i].scales, sc, mn);
        int32_t aux32[8] = {};
        for (int g = 0; g < 8; ++g) {
            lane_dot(aux32, sc[g], aux8 + 32 * g, y[i].qs + 32 * g, 32);
        }
        int sumi = 0;
        for (int g = 0; g < 8; ++g) {
            sumi += mn[g] * (y[i].bsums[2 * g] + y[i].bsums[2 * g + 1]);
        }
        acc.add(H2F(x[i].d) * y[i].d, aux32);
        sumf += (-y[i].d * H2F(x[i].dmin)) * (float) sumi;
    }
    *s = acc.total(sumf);
}

void zarn_vec_dot_q6_K_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    lanes8 acc;
    int8_t aux8[QK_K];
    for (int i = 0; i < nb; ++i) {
        for (int p = 0; p < QK_K; ++p) {
            // In each half, quarters 0 and 1 use the low nibbles of 64 bytes and quarters 2 and 3
            // the high nibbles of the same bytes. Value 200 has h = 1, t = 2, r = 8: the high
            // nibble of ql[72] and bits 4..5 of qh[40]. With 3 and 2 there, the code is 35 - 32 =
            // 3.
            const int h = p / 128, t = (p % 128) / 32, r = p % 32;
            const uint8_t l = x[i].ql[64 * h + 32 * (t % 2) + r];
            const int lo = t < 2 ? (l & 15) : (l >> 4);
            const int hi = (x[i].qh[32 * h + r] >> (2 * t)) & 3;
            aux8[p] = (int8_t) ((lo | (hi << 4)) - 32);
        }
        int32_t aux32[8] = {};
        for (int k = 0; k < 16; ++k) {
            // One whole-byte scale for each 16 values, used as stored. Codes are already centred
            // on zero, so there is no minimum and bsums is not needed.
            lane_dot(aux32, x[i].scales[k], aux8 + 16 * k, y[i].qs + 16 * k, 16);
        }
        acc.add(H2F(x[i].d) * y[i].d, aux32);
    }
    *s = acc.total(0.0f);
}

// ---------------------------------------------------------------------------------------------
// Non-linear 4-bit levels

void zarn_vec_dot_iq4_nl_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK4_NL;
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0   * y = (const block_q8_0   *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int j = 0; j < QK4_NL / 2; ++j) {
            // A nibble is an index into the level table, not a number, so no offset is subtracted.
            // The nibble order is that of q4_0.
            sumi += kvalues_iq4nl[x[i].qs[j] & 15] * y[i].qs[j] + kvalues_iq4nl[x[i].qs[j] >> 4] * y[i].qs[j + QK4_NL / 2];
        }
        // Unlike in q4_0, the block's sum is added with an fma, which rounds once; a form that
        // multiplies and adds separately can differ in the last bit.
        sumf = std::fma(H2F(x[i].d) * H2F(y[i].d), (float) sumi, sumf);
    }
    *s = sumf;
}

void zarn_vec_dot_iq4_xs_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K   * y = (const block_q8_K   *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float d4d8 = H2F(x[i].d) * y[i].d;
        for (int g = 0; g < QK_K / 32; ++g) {
            // Scales are 6 bits for each 32 values: two groups share a byte of scales_l, and
            // scales_h packs the top bits, two for each group. Group 5 reads scales_l[2] >> 4 and
            // bits 10..11 of scales_h; with 4 and 1 that is u = 20, a scale of -12 once 32 is
            // taken off.
            const int lo = g % 2 == 0 ? (x[i].scales_l[g / 2] & 15) : (x[i].scales_l[g / 2] >> 4);
            const int u  = lo | (((x[i].scales_h >> (2 * g)) & 3) << 4);
            const uint8_t * qs = x[i].qs + 16 * g;
            const int8_t  * q8 = y[i].qs + 32 * g;
            int sumi = 0;
            for (int j = 0; j < 16; ++j) {
                sumi += kvalues_iq4nl[qs[j] & 15] * q8[j] + kvalues_iq4nl[qs[j] >> 4] * q8[j + 16];
            }
            // Each group has its own fma into the running sum, in group order. Summing a block in
            // integers first would round differently.
            sumf = std::fma(d4d8 * (float) (u - 32), (float) sumi, sumf);
        }
    }
    *s = sumf;
}

// ---------------------------------------------------------------------------------------------
// FP4, ternary, 1- and 2-bit blocks

void zarn_vec_dot_mxfp4_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_MXFP4;
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const block_q8_0  * y = (const block_q8_0  *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            sumi += kvalues_fp4[x[i].qs[j] & 15] * y[i].qs[j] + kvalues_fp4[x[i].qs[j] >> 4] * y[i].qs[j + QK_MXFP4 / 2];
        }
        // The two scales are multiplied before the integer sum comes in, as in q4_0; the weight
        // side's scale is decoded from the single byte e.
        sumf += (H2F(y[i].d) * zarn_e8m0_to_fp32_half(x[i].e)) * (float) sumi;
    }
    *s = sumf;
}

void zarn_vec_dot_nvfp4_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_NVFP4;
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0  * y = (const block_q8_0  *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        for (int sb = 0; sb < 4; ++sb) {
            // A weight block spans two q8_0 blocks and has four sub-blocks of 16 values, each with
            // its own scale. Sub-block 3 reads bytes 24..31 of qs against values 16..31 of the
            // second y block.
            const block_q8_0 & p = y[2 * i + sb / 2];
            const int o = 16 * (sb % 2);
            int sumi = 0;
            for (int j = 0; j < 8; ++j) {
                const uint8_t b = x[i].qs[8 * sb + j];
                // Nibbles are split within the sub-block: low ones are its first 8 values, high
                // ones its last 8.
                sumi += kvalues_fp4[b & 15] * p.qs[o + j] + kvalues_fp4[b >> 4] * p.qs[o + 8 + j];
            }
            sumf += (zarn_ue4m3_to_fp32_half(x[i].d[sb]) * H2F(p.d)) * (float) sumi;
        }
    }
    *s = sumf;
}

void zarn_vec_dot_q1_0_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK1_0;
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        float sumb = 0.0f;
        for (int k = 0; k < 4; ++k) {
            // One weight block of 128 values faces four q8_0 blocks. Each of those has its own
            // scale, so their integer sums cannot be merged before scaling.
            const block_q8_0 & p = y[4 * i + k];
            int sumi = 0;
            for (int j = 0; j < 32; ++j) {
                // One bit for each value, lowest bit first: set means +1, clear means -1. Value 77
                // has k = 2 and j = 13, so it is bit 5 of byte 9.
                const int sign = (x[i].qs[4 * k + j / 8] >> (j % 8)) & 1 ? 1 : -1;
                sumi += sign * p.qs[j];
            }
            sumb += H2F(p.d) * (float) sumi;
        }
        // The weight scale is applied once, after the four scaled sums are added; applying it
        // inside the loop would change the rounding.
        sumf += H2F(x[i].d) * sumb;
    }
    *s = sumf;
}

void zarn_vec_dot_q2_0_q8_0_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK2_0;
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        float sumb = 0.0f;
        for (int h = 0; h < 2; ++h) {
            const block_q8_0 & p = y[2 * i + h];
            int sumi = 0;
            for (int j = 0; j < 32; ++j) {
                const int e = 32 * h + j;
                // Four neighbouring values share a byte, unlike the 32-apart layout of q2_K: value
                // 45 is in byte 11, shifted right by 2. The codes 0..3 stand for -1..2.
                const int c = (x[i].qs[e / 4] >> (2 * (e % 4))) & 3;
                sumi += (c - 1) * p.qs[j];
            }
            sumb += H2F(p.d) * (float) sumi;
        }
        sumf += H2F(x[i].d) * sumb;
    }
    *s = sumf;
}

void zarn_vec_dot_tq1_0_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    static const uint8_t pow3[5] = { 1, 3, 9, 27, 81 };
    const int nb = n / QK_K;
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K  * y = (const block_q8_K  *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const int8_t * q = y[i].qs;
        int sumi = 0;
        for (int m = 0; m < 48; ++m) {
            for (int t = 0; t < 5; ++t) {
                // A byte holds five base-3 digits as a fraction of 256. Multiplying by 3^t modulo
                // 256 drops the first t digits, and times 3 >> 8 reads the next. Byte 200 gives
                // 600 >> 8 = 2, then 88 * 3 >> 8 = 1, then 8 * 3 >> 8 = 0, so the weights are 1,
                // 0, -1. The uint8_t cast does the dropping; without it the digits would leave
                // 0..2.
                const int trit = (((uint8_t) (x[i].qs[m] * pow3[t])) * 3) >> 8;
                // The first 32 bytes cover values 0..159 in five strides of 32, the next 16 cover
                // 160..239 in five strides of 16. Byte 40 with t = 2 is value 160 + 32 + 8 = 200.
                const int pos = m < 32 ? 32 * t + m : 160 + 16 * t + (m - 32);
                sumi += (trit - 1) * q[pos];
            }
        }
        // The last 16 values take four bytes with four digits each, so t stops at 3 here; a fifth
        // digit would index past value 255.
        for (int m = 0; m < 4; ++m) {
            for (int t = 0; t < 4; ++t) {
                const int trit = (((uint8_t) (x[i].qh[m] * pow3[t])) * 3) >> 8;
                sumi += (trit - 1) * q[240 + 4 * t + m];
            }
        }
        sumf += (float) sumi * (y[i].d * H2F(x[i].d));
    }
    *s = sumf;
}

void zarn_vec_dot_tq2_0_q8_K_generic(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K  * y = (const block_q8_K  *) vy;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int sumi = 0;
        for (int e = 0; e < QK_K; ++e) {
            // The layout of q2_K, with codes shifted down by one and a single scale for the whole
            // block.
            const int c = (x[i].qs[32 * (e / 128) + e % 32] >> (2 * ((e % 128) / 32))) & 3;
            sumi += (c - 1) * y[i].qs[e];
        }
        sumf += (float) sumi * (y[i].d * H2F(x[i].d));
    }
    *s = sumf;
}

// ---------------------------------------------------------------------------------------------
// The entries

#define ZARN_DEF_DOT_ENTRY(name) \
    void name(ZARN_VEC_DOT_ARGS) { ZARN_CPU_ENTRY(name)(n, s, bs, vx, bx, vy, by, nrc); }
// Defines the plain name as a forwarder to the form that ZARN_CPU_ENTRY picks; that form must take
// the same arguments.
#define ZARN_DEF_ROW_ENTRY(name) \
    void name(const float * x, void * y, int64_t k) { ZARN_CPU_ENTRY(name)(x, y, k); }

#define ZARN_DEF_DOT_X(w, a) ZARN_DEF_DOT_ENTRY(zarn_vec_dot_##w##_##a)
// Defines one entry for each weight and activation pair in the list, pasting the two names
// together, so a pair added to the list needs a kernel of the matching name.
ZARN_CPU_DOT_KERNELS(ZARN_DEF_DOT_X)

void zarn_vec_dot_q8_0_q8_0_short_rows(int n, int64_t nr, float * s, const void * x, size_t bx, const void * y) {
    // Written out by hand because its arguments differ from those the dot entry macro forwards.
    ZARN_CPU_ENTRY(zarn_vec_dot_q8_0_q8_0_short_rows)(n, nr, s, x, bx, y);
}

// Only the activation quantizers belong here: the weight ones already have a body under their
// plain name, and an entry would define it twice.
ZARN_DEF_ROW_ENTRY(zarn_quantize_row_q8_0)
ZARN_DEF_ROW_ENTRY(zarn_quantize_row_q8_1)
ZARN_DEF_ROW_ENTRY(zarn_quantize_row_q8_K)
