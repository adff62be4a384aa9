// Interleaved weight records: converters from the plain blocks and back, the four-row activation
// packers and the portable gemv/gemm kernels, which define every result.
#define ZARN_FILE "zarn/src/zarn-cpu/repack"
#include "repack.h"

#include "cpu-features.h"
#include "cpu-forms.h"

#include "zarn-impl.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

inline float h2f(zarn_fp16_t h) {
    return zarn_cpu_half_to_float(h);
}

// 2^(e - 128): half the E8M0 scale, paired with the doubled FP4 code book (subnormal for e < 2).
inline float e8m0_half(uint8_t e) {
    // For e >= 2 the exponent field is e - 1, which gives 2^(e - 1 - 127); e = 128 yields field
    // 127, that is 1.0, and e = 255 yields 2^127, still finite. Below that the result is subnormal
    // and the exponent field must stay zero, so a mantissa bit is set instead: e = 0 gives
    // 0x00200000, which is 2^21 * 2^-149 = 2^-128, and e = 1 shifts it once to 2^-127.
    const uint32_t bits = e >= 2 ? (uint32_t) (e - 1) << 23 : 0x00200000u << e;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// ---------------------------------------------------------------------------------------------
// 32-value blocks: what differs between q4_0, iq4_nl, mxfp4 and q8_0

struct fmt_q4_0 {
    using block = block_q4_0;
    // These traits are what the templates below need to know of a format: how many code bytes a
    // block has, whether a byte holds two codes, the mask applied to the codes in a record, and
    // how scale j is reached at the front of a record.
    static constexpr int  quant_bytes = 16;
    static constexpr bool four_bit    = true;
    static constexpr uint8_t flip     = 0x88; // nibble q (value q - 8) becomes the 4-bit two's complement of q - 8
    // The half-precision scale moves as raw bits, never through float, so put_scale restores the
    // plain block exactly. memcpy is used because rec is only a byte pointer.
    static void  copy_scale(const block & b, void * rec, int j) { memcpy((char *) rec + 2 * j, &b.d, 2); }
    static void  put_scale(block & b, const void * rec, int j) { memcpy(&b.d, (const char *) rec + 2 * j, 2); }
    static float scale(const void * rec, int j) { zarn_fp16_t d; memcpy(&d, (const char *) rec + 2 * j, 2); return h2f(d); }
    // Reads a nibble that has already been flipped, not one of a plain block. Plain nibble 3
    // stands for -5; 3 ^ 8 = 11 is what the record stores, and 11 - 16 = -5 comes back here.
    static int   value(uint8_t nib) { return nib >= 8 ? (int) nib - 16 : (int) nib; }
};

// The nibble is an index into kvalues_iq4nl, not a number, so there is no sign trick to apply:
// flip is 0 and the codes are stored in the record as they are in the block.
struct fmt_iq4_nl {
    using block = block_iq4_nl;
    static constexpr int  quant_bytes = 16;
    static constexpr bool four_bit    = true;
    static constexpr uint8_t flip     = 0;
    static void  copy_scale(const block & b, void * rec, int j) { memcpy((char *) rec + 2 * j, &b.d, 2); }
    static void  put_scale(block & b, const void * rec, int j) { memcpy(&b.d, (const char *) rec + 2 * j, 2); }
    static float scale(const void * rec, int j) { zarn_fp16_t d; memcpy(&d, (const char *) rec + 2 * j, 2); return h2f(d); }
    static int   value(uint8_t nib) { return kvalues_iq4nl[nib]; }
};

// The scale is a one-byte exponent, so a record starts with C bytes of scales where the other
// formats have 2 * C. value and scale belong together: the table entry is twice the FP4 value and
// e8m0_half is half the scale, so only their product is right.
struct fmt_mxfp4 {
    using block = block_mxfp4;
    static constexpr int  quant_bytes = 16;
    static constexpr bool four_bit    = true;
    static constexpr uint8_t flip     = 0;
    static void  copy_scale(const block & b, void * rec, int j) { ((uint8_t *) rec)[j] = b.e; }
    static void  put_scale(block & b, const void * rec, int j) { b.e = ((const uint8_t *) rec)[j]; }
    static float scale(const void * rec, int j) { return e8m0_half(((const uint8_t *) rec)[j]); }
    static int   value(uint8_t nib) { return kvalues_fp4[nib]; }
};

// One code per byte, 32 bytes a block. The records are handled as unsigned bytes, so value must
// reinterpret the sign: 0xFF becomes -1.
struct fmt_q8_0 {
    using block = block_q8_0;
    static constexpr int  quant_bytes = 32;
    static constexpr bool four_bit    = false;
    static constexpr uint8_t flip     = 0;
    static void  copy_scale(const block & b, void * rec, int j) { memcpy((char *) rec + 2 * j, &b.d, 2); }
    static void  put_scale(block & b, const void * rec, int j) { memcpy(&b.d, (const char *) rec + 2 * j, 2); }
    static float scale(const void * rec, int j) { zarn_fp16_t d; memcpy(&d, (const char *) rec + 2 * j, 2); return h2f(d); }
    static int   value(uint8_t q) { return (int8_t) q; }
};

// Offset of the codes inside a record: C one-byte exponents for mxfp4, C half floats otherwise.
// For C = 8 the codes start at byte 8 for mxfp4 and at byte 16 for the rest.
template <typename F, int C> constexpr size_t scale_bytes() {
    return std::is_same_v<F, fmt_mxfp4> ? C : 2 * C;
}
// A record takes exactly the room of the C plain blocks it replaces, so a tensor keeps its size
// when it is repacked. For q4_0 with C = 4 that is 4 * 2 bytes of scales and 4 * 16 bytes of
// codes, 72 in all.
template <typename F, int C> constexpr size_t record_bytes() {
    return C * sizeof(typename F::block);
}

// Record x of group g from block x of rows g*C .. g*C + C - 1.
template <typename F, int C, int W>
void build_records32(uint8_t * out, const uint8_t * data, int64_t nrow, int64_t nblocks) {
    using B = typename F::block;
    constexpr size_t rb = record_bytes<F, C>();
    // Reads rows r .. r + C - 1 together, so nrow has to be a multiple of C; otherwise the last
    // group would read past the data. convert_checked tests this before it calls.
    for (int64_t r = 0; r < nrow; r += C) {
        for (int64_t x = 0; x < nblocks; x++) {
            // Records of a group lie one after another along the row, then comes the next group.
            // With C = 4 and nblocks = 10, block 3 of rows 8..11 is record 2 * 10 + 3 = 23.
            uint8_t * rec = out + ((r / C) * nblocks + x) * rb;
            uint8_t * qs  = rec + scale_bytes<F, C>();
            for (int j = 0; j < C; j++) {
                const B & b = ((const B *) data)[(r + j) * nblocks + x];
                F::copy_scale(b, rec, j);
                // Chunk k of all C rows is laid down before chunk k + 1 of any row. With C = 4 and
                // W = 8, bytes 8..15 of row 2 (k = 1, j = 2) go to 32 + 16 = 48, up to 55.
                for (int k = 0; k < F::quant_bytes / W; k++) {
                    if constexpr (F::flip == 0) {
                        // whole chunks: the products of many activation rows rewrite slices of plain
                        // weights on the fly, so this copy runs at every such product
                        memcpy(qs + k * C * W + j * W, (const uint8_t *) b.qs + k * W, W);
                    } else {
                        // XOR with 0x88 flips the top bit of both nibbles in one operation, which
                        // turns the offset codes into two's complement ones without unpacking the
                        // byte.
                        for (int t = 0; t < W; t++) {
                            qs[k * C * W + j * W + t] = (uint8_t) (((const uint8_t *) b.qs)[k * W + t] ^ F::flip);
                        }
                    }
                }
            }
        }
    }
}

// Inverse of build_records32 for the same F, C and W. The XOR undoes itself, so the same flip mask
// serves both ways, and a mask of 0 leaves the bytes unchanged. As there, nrow must be a multiple
// of C; nothing here tests it.
template <typename F, int C, int W>
void unpack_records32(const void * image, void * plain, int64_t nrow, int64_t nblocks) {
    using B = typename F::block;
    constexpr size_t rb = record_bytes<F, C>();
    for (int64_t r = 0; r < nrow; r += C) {
        for (int64_t x = 0; x < nblocks; x++) {
            const uint8_t * rec = (const uint8_t *) image + ((r / C) * nblocks + x) * rb;
            const uint8_t * qs  = rec + scale_bytes<F, C>();
            for (int j = 0; j < C; j++) {
                B & b = ((B *) plain)[(r + j) * nblocks + x];
                F::put_scale(b, rec, j);
                for (int k = 0; k < F::quant_bytes / W; k++) {
                    for (int t = 0; t < W; t++) {
                        ((uint8_t *) b.qs)[k * W + t] = (uint8_t) (qs[k * C * W + j * W + t] ^ F::flip);
                    }
                }
            }
        }
    }
}

// Shared checks and walk of every converter: -1 when ne1 is not a multiple of C, 0 with nothing to do.
int convert_checked(struct zarn_tensor * t, int C, int64_t block_values,
                    void (*build)(uint8_t *, const uint8_t *, int64_t, int64_t), const void * data) {
    // The row test uses ne[1] and comes before the test for an empty tensor, so a tensor with no
    // whole block but a wrong row count still gives -1. In both early returns t->data has not been
    // written.
    const int64_t nrow    = zarn_nrows(t);
    const int64_t nblocks = t->ne[0] / block_values;
    if (t->ne[1] % C != 0) {
        return -1;
    }
    if (nrow < 1 || nblocks < 1) {
        return 0;
    }
    // t supplies the shape and the destination, data is the plain source. The two must not
    // overlap, since a record mixes bytes of C rows that the following writes would still need to
    // read.
    build((uint8_t *) t->data, (const uint8_t *) data, nrow, nblocks);
    return 0;
}

// The walk of every K-quant converter: -1 unless rows and row length are multiples of eight.
template <typename WALK> int convert_k_rows8(const struct zarn_tensor * t, int64_t nrow, int64_t nblocks, WALK walk) {
    // Takes a callable rather than a function pointer as convert_checked does, because the K-quant
    // walkers need the interleave width as a run-time argument, which the caller's lambda
    // captures. The walk itself steps eight rows at a time and relies on this test.
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    if (nrow > 0 && nblocks > 0) {
        walk();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Portable kernels for 32-value blocks

// Weight value i (0..31) of column j in a record.
template <typename F, int C, int W> inline int weight_value32(const uint8_t * qs, int j, int i) {
    // A four-bit block keeps value i and value i + 16 in the low and high nibble of the same byte
    // i. For C = 4, W = 8, column j = 1 and i = 26: ii = 10, the byte is 1 * 32 + 8 + 2 = 42, and
    // the high nibble is taken.
    if constexpr (F::four_bit) {
        const int ii = i % 16;
        const uint8_t byte = qs[(ii / W) * C * W + j * W + ii % W];
        return F::value(i < 16 ? (uint8_t) (byte & 0x0F) : (uint8_t) (byte >> 4));
    } else {
        return F::value(qs[(i / W) * C * W + j * W + i % W]);
    }
}

// Integer partial sum of step k of column j against activation codes a(i).
template <typename F, int C, int W, typename A> inline int step_sum32(const uint8_t * qs, int j, int k, A a) {
    int p = 0;
    // A step reads one W-byte chunk. With four-bit codes that is 2 * W products, from two places
    // in the activation block: for W = 8 and k = 1, values 8..15 from the low nibbles and 24..31
    // from the high ones.
    if constexpr (F::four_bit) {
        for (int t = 0; t < W; t++) {
            p += weight_value32<F, C, W>(qs, j, k * W + t) * a(k * W + t);
            p += weight_value32<F, C, W>(qs, j, k * W + t + 16) * a(k * W + t + 16);
        }
    } else {
        for (int t = 0; t < W; t++) {
            p += weight_value32<F, C, W>(qs, j, k * W + t) * a(k * W + t);
        }
    }
    return p;
}

// Number of chunks, and so of partial sums, in a block: with W = 8 there are 2 steps of sixteen
// products for four-bit codes and 4 steps of eight products for q8_0. Either way the steps cover
// all 32 values once.
template <typename F> constexpr int steps32(int W) {
    return F::four_bit ? 16 / W : 32 / W;
}

template <typename F, int C, int W>
void gemv32(int n, float * dst, const void * weights, const void * acts, int out_cols) {
    // Only whole blocks of 32 values count, and out_cols / C drops a partial group of columns. The
    // caller has to handle n < 32 beforehand; here it would simply leave the sums at zero.
    const int nb = n / 32;
    const int ngroups = out_cols / C;
    constexpr size_t rb = record_bytes<F, C>();
    for (int g = 0; g < ngroups; g++) {
        float acc[C] = {};
        for (int l = 0; l < nb; l++) {
            const uint8_t * rec = (const uint8_t *) weights + ((size_t) g * nb + l) * rb;
            const uint8_t * qs  = rec + scale_bytes<F, C>();
            const block_q8_0 & a = ((const block_q8_0 *) acts)[l];
            const float sa = h2f(a.d);
            for (int j = 0; j < C; j++) {
                const float sw = F::scale(rec, j);
                for (int k = 0; k < steps32<F>(W); k++) {
                    const int p = step_sum32<F, C, W>(qs, j, k, [&](int i) { return (int) a.qs[i]; });
                    // The rounding is part of the result: p * sw is rounded to float, then
                    // multiplied by sa and added in one fused step, once for each chunk. Adding up
                    // a whole block in integers first, or swapping the two scales, can change the
                    // last bits.
                    acc[j] = std::fma((float) p * sw, sa, acc[j]);
                }
            }
        }
        for (int j = 0; j < C; j++) {
            dst[g * C + j] = acc[j];
        }
    }
}

// Each activation row goes through the same sums in the same order as in gemv32, blocks first and
// chunks within them, so a row gets bit for bit the same outputs from either kernel if its codes
// and scales are the same. act_rows beyond a multiple of four are left out.
template <typename F, int C, int W>
void gemm32(int n, float * dst, size_t dst_stride, const void * weights, const void * acts, int act_rows, int out_cols) {
    const int nb = n / 32;
    const int ngroups = out_cols / C;
    constexpr size_t rb = record_bytes<F, C>();
    for (int y = 0; y < act_rows / 4; y++) {
        for (int g = 0; g < ngroups; g++) {
            float acc[4][C] = {};
            for (int l = 0; l < nb; l++) {
                const uint8_t * rec = (const uint8_t *) weights + ((size_t) g * nb + l) * rb;
                const uint8_t * qs  = rec + scale_bytes<F, C>();
                // Packed groups follow each other like weight records: group y holds nb blocks,
                // each with the codes and scales of four rows.
                const block_q8_0_rows4 & a = ((const block_q8_0_rows4 *) acts)[(size_t) y * nb + l];
                for (int m = 0; m < 4; m++) {
                    const float sa = h2f(a.d[m]);
                    for (int j = 0; j < C; j++) {
                        const float sw = F::scale(rec, j);
                        for (int k = 0; k < steps32<F>(W); k++) {
                            const int p = step_sum32<F, C, W>(qs, j, k, [&](int i) {
                                // Undoes the packer's interleaving, so W must be the width the
                                // activations were packed with. Code 13 of row m = 2 at W = 8 lies
                                // at 1 * 32 + 16 + 5 = 53.
                                return (int) a.qs[(i / W) * 4 * W + m * W + i % W];
                            });
                            acc[m][j] = std::fma((float) p * sw, sa, acc[m][j]);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < C; j++) {
                    // dst_stride is counted in floats, not bytes, and separates the outputs of
                    // neighbouring activation rows. Each group writes only its own C columns.
                    dst[(size_t) (4 * y + m) * dst_stride + g * C + j] = acc[m][j];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// K-quant 6-bit (scale, min) packing of eight slots in 12 bytes

inline void unpack_6bit(const uint8_t * q, int i, uint8_t & sc, uint8_t & mn) {
    // Slots 0-3 sit whole in the low six bits of bytes 0-3 (scales) and 4-7 (minimums). Slots 4-7
    // are split: the low four bits share bytes 8-11, scale below minimum, and the top two bits
    // fill the spare bits 6-7 of the first eight bytes.
    if (i < 4) {
        sc = q[i] & 63;
        mn = q[i + 4] & 63;
    } else {
        sc = (uint8_t) ((q[i + 4] & 15) | ((q[i - 4] >> 6) << 4));
        mn = (uint8_t) ((q[i + 4] >> 4) | ((q[i] >> 6) << 4));
    }
}

// Exact inverse of unpack_6bit for values below 64. A scale of 45 in slot 5 splits into 45 >> 4 =
// 2, put in bits 6-7 of byte 1, and 45 & 15 = 13 in the low half of byte 9; reading gives 13 | 2
// << 4 = 45.
inline void pack_6bit(uint8_t * q, const uint8_t * sc, const uint8_t * mn) {
    for (int i = 0; i < 4; i++) {
        q[i]     = (uint8_t) ((sc[i] & 63) | ((sc[i + 4] >> 4) << 6));
        q[i + 4] = (uint8_t) ((mn[i] & 63) | ((mn[i + 4] >> 4) << 6));
        q[i + 8] = (uint8_t) ((sc[i + 4] & 15) | ((mn[i + 4] & 15) << 4));
    }
}

// The scales and minimums of a q4_K / q5_K record (sc[s][r], mn[s][r]: sub-block s of row r, 6 bits
// each), laid out so that a few whole-register operations spread them out: byte i < 64 holds the low
// four bits of scale slot i and, above them, of minimum slot i; byte 64 + k holds the top two bits of
// scale slots k and k + 32 (bits 0-1 and 2-3) and of minimum slots k and k + 32 (bits 4-5 and 6-7).
// Scale slot 8s + r; minimum slot 16j + 2r + e for sub-block s = 2j + e, so that a row's minimums of
// two neighbouring sub-blocks sit side by side, as 16-bit pairs once widened.
inline int kq45_min_slot(int s, int r) {
    // Sub-blocks 4 and 5 of row 3 get slots 32 + 6 = 38 and 39, side by side. The map is one to
    // one onto 0..63.
    return 16 * (s / 2) + 2 * r + s % 2;
}

inline void kq45_put_scales(uint8_t * q, const uint8_t sc[8][8], const uint8_t mn[8][8]) {
    // The slots are filled first as whole bytes, since scales and minimums follow different orders
    // and the packing below combines slots by number, not by sub-block and row.
    uint8_t vs[64], vm[64];
    for (int s = 0; s < 8; s++) {
        for (int r = 0; r < 8; r++) {
            vs[8 * s + r] = sc[s][r];
            vm[kq45_min_slot(s, r)] = mn[s][r];
        }
    }
    for (int i = 0; i < 64; i++) {
        q[i] = (uint8_t) ((vs[i] & 15) | ((vm[i] & 15) << 4));
    }
    for (int k = 0; k < 32; k++) {
        // Each value must be below 64, as unpack_6bit delivers them: a larger one would have more
        // than two bits left after the shift and run into its neighbour's field. Minimum slot 39
        // is k + 32 for k = 7, so its top bits land in byte 71, bits 6-7. The whole comes to 64 +
        // 32 = 96 bytes, as much as eight plain rows of 12.
        q[64 + k] = (uint8_t) ((vs[k] >> 4) | ((vs[k + 32] >> 4) << 2) | ((vm[k] >> 4) << 4) | ((vm[k + 32] >> 4) << 6));
    }
}

inline void kq45_get_scales(const uint8_t * q, uint8_t sc[8][8], uint8_t mn[8][8]) {
    for (int s = 0; s < 8; s++) {
        for (int r = 0; r < 8; r++) {
            const int i = 8 * s + r, j = kq45_min_slot(s, r);
            // i % 32 finds the byte with the top bits and i / 32 the bit pair in it. Scale slot 43
            // reads its low part from byte 43 and its top two bits from byte 64 + 11 = 75, shifted
            // down by 2; the minimums do the same four bits higher.
            sc[s][r] = (uint8_t) ((q[i] & 15) | (((q[64 + i % 32] >> (2 * (i / 32))) & 3) << 4));
            mn[s][r] = (uint8_t) ((q[j] >> 4) | (((q[64 + j % 32] >> (4 + 2 * (j / 32))) & 3) << 4));
        }
    }
}

// Chunk-interleaves field bytes of eight rows: byte c of row r lands at (c / B) * 8B + r*B + c % B.
inline size_t chunk_pos(int c, int r, int B) {
    // Byte 13 of row 2 with B = 8 goes to 1 * 64 + 16 + 5 = 85. The formula holds for any field
    // whose length per row is a multiple of B; the caller adds the offset of the field itself.
    return (size_t) (c / B) * 8 * B + (size_t) r * B + c % B;
}

// Finds the eight-row record type that belongs to a plain block type. The general template has no
// definition, so walk_kq45 does not compile for any other block.
template <typename BK> struct kq_traits;
template <> struct kq_traits<block_q4_K> { using rec = block_q4_K_rows8; };
template <> struct kq_traits<block_q5_K> { using rec = block_q5_K_rows8; };

// q4_K / q5_K records; to_plain runs the same mapping the other way.
template <typename BK, bool to_plain>
void walk_kq45(uint8_t * image, uint8_t * plain, int B, int64_t nrow, int64_t nblocks) {
    using R = typename kq_traits<BK>::rec;
    // The fifth code bits exist in q5_K alone. Their copy has to stand under if constexpr, because
    // the q4_K types need not have a qh member at all, while the tests of to_plain compile in both
    // directions and can be ordinary ones.
    constexpr bool has_qh = std::is_same_v<BK, block_q5_K>;
    for (int64_t r0 = 0; r0 < nrow; r0 += 8) {
        for (int64_t x = 0; x < nblocks; x++) {
            // Only one of the two sides is written: image when to_plain is false, plain when it is
            // true. The callers rely on this when they cast const away from the side that is the
            // source.
            R & rec = ((R *) image)[(r0 / 8) * nblocks + x];
            BK * in[8];
            for (int r = 0; r < 8; r++) {
                // The eight blocks that share a record have the same position x in eight
                // consecutive rows, so they lie nblocks blocks apart in the plain data.
                in[r] = &((BK *) plain)[(r0 + r) * nblocks + x];
            }
            for (int r = 0; r < 8; r++) {
                if (to_plain) {
                    in[r]->d = rec.d[r];
                    in[r]->dmin = rec.dmin[r];
                } else {
                    rec.d[r] = in[r]->d;
                    rec.dmin[r] = in[r]->dmin;
                }
            }
            // Both arrays are indexed by sub-block first and row second, the order kq45_put_scales
            // and kq45_get_scales expect. The plain blocks hold the same numbers row by row, so
            // they have to be transposed on the way.
            uint8_t sc[8][8], mn[8][8];
            if (to_plain) {
                kq45_get_scales(rec.scales, sc, mn);
                for (int r = 0; r < 8; r++) {
                    // pack_6bit wants the eight values of one row in sequence, so column r of sc
                    // and mn is gathered before it is packed.
                    uint8_t psc[8], pmn[8];
                    for (int s = 0; s < 8; s++) {
                        psc[s] = sc[s][r];
                        pmn[s] = mn[s][r];
                    }
                    pack_6bit(in[r]->scales, psc, pmn);
                }
            } else {
                for (int r = 0; r < 8; r++) {
                    for (int s = 0; s < 8; s++) {
                        // Slot s of row r goes straight to its transposed place; after all eight
                        // rows every element of sc and mn has been set, which kq45_put_scales
                        // needs.
                        unpack_6bit(in[r]->scales, s, sc[s][r], mn[s][r]);
                    }
                }
                kq45_put_scales(rec.scales, sc, mn);
            }
            for (int r = 0; r < 8; r++) {
                for (int c = 0; c < 128; c++) {
                    // One reference serves both directions, so the position is computed in a
                    // single place and the two copies cannot drift apart.
                    uint8_t & w = rec.qs[chunk_pos(c, r, B)];
                    if (to_plain) in[r]->qs[c] = w; else w = in[r]->qs[c];
                }
                if constexpr (has_qh) {
                    for (int c = 0; c < 32; c++) {
                        uint8_t & w = rec.qh[chunk_pos(c, r, B)];
                        if (to_plain) in[r]->qh[c] = w; else w = in[r]->qh[c];
                    }
                }
            }
        }
    }
}

// Where code v (0..255) of a plain q6_K block lies: its low nibble in ql[l] at shift ls, its high bit
// pair in qh[h] at shift hs. Width 4 keeps these bytes, moved by chunk_pos.
struct q6_K_code_pos {
    int l, ls, h, hs;
};
// Each half of 128 values has 64 bytes of low nibbles, with values 0-63 in the lower nibble and
// 64-127 in the upper, and 32 bytes of bit pairs holding four values a byte. For v = 200: half =
// 1, w = 72, so l = 64 + 8 = 72 with shift 4, and h = 32 + 8 = 40 with shift 4.
q6_K_code_pos q6_K_pos(int v) {
    const int half = v / 128, w = v % 128;
    return { 64 * half + w % 64, 4 * (w / 64), 32 * half + w % 32, 2 * (w / 32) };
}
// Gives the unsigned code 0..63; the offset of 32 is still in it and is taken off only in
// q6_block. In these expressions the shifts bind tighter than the masks.
int q6_K_code(uint8_t L, uint8_t H, const q6_K_code_pos & p) {
    return (L >> p.ls & 0xF) | (H >> p.hs & 3) << 4;
}
// Changes only the bits of this one code, so codes sharing a byte may be written in any order. The
// code must be below 64, since its high part is not masked before it is shifted. Walking all 256
// values sets every bit, so the target need not be cleared first.
void q6_K_set_code(uint8_t & L, uint8_t & H, const q6_K_code_pos & p, int code) {
    L = (uint8_t) ((L & ~(0xF << p.ls)) | (code & 0xF) << p.ls);
    H = (uint8_t) ((H & ~(3 << p.hs)) | (code >> 4) << p.hs);
}

// Width 8: sub-block s has 96 bytes, three parts k of 32. Byte 4r + j of part k holds in its low six
// bits the code of row r, value 16s + 4k + j, and in its top two bits bits 2k, 2k + 1 of the code of
// value 16s + 12 + j. Each 32 bytes then hold four codes of one sub-block per row in 32-bit lane r,
// so a byte dot product sums within the sub-block and its scale applies once.
size_t q6_K_8x8_byte(int r, int v, int k) {
    // For row 3, value 37, part 1: sub-block 2 starts at 192, part 1 adds 32, the row 12 and v % 4
    // = 1 one more, which makes 237. With k = 3 the formula would run into the next sub-block, so
    // values 12..15 are reached only through parts 0..2.
    return (size_t) (96 * (v / 16) + 32 * k + 4 * r + v % 4);
}

// Scale byte of sub-block s, row r: width 8 pairs sub-blocks 2u, 2u + 1 by row, so 16 bytes widen to the
// 16-bit multipliers of pair u (and, a lane of two apart, to each sub-block's).
size_t q6_K_scale_pos(int s, int r, int B) {
    // Sub-block 5 of row 3 is at 32 + 6 + 1 = 39 for width 8 and at 40 + 3 = 43 for width 4. Both
    // orders fill the same 128 bytes, so a record read with the wrong width gives wrong numbers
    // and no error.
    return B == 8 ? (size_t) (16 * (s / 2) + 2 * r + s % 2) : (size_t) (8 * s + r);
}

int q6_K_image_code(const block_q6_K_rows8 & rec, int r, int v, int B) {
    if (B == 4) {
        const q6_K_code_pos p = q6_K_pos(v);
        // The low nibbles of eight rows take 8 * 128 = 1024 bytes, and the high bit pairs follow
        // in the same array with their own interleaving.
        return q6_K_code(rec.qs[chunk_pos(p.l, r, B)], rec.qs[1024 + chunk_pos(p.h, r, B)], p);
    }
    const int k = (v % 16) / 4;
    if (k < 3) {
        return rec.qs[q6_K_8x8_byte(r, v, k)] & 0x3F;
    }
    // Values 12..15 of a sub-block have no byte of their own; their six bits are spread over the
    // top bits of three others. Code 39 = 10 01 11 in binary leaves 3 in part 0, 1 in part 1 and 2
    // in part 2, and the loop joins them from the bottom up.
    int code = 0;
    for (int t = 0; t < 3; t++) {
        code |= (rec.qs[q6_K_8x8_byte(r, v, t)] >> 6) << (2 * t);
    }
    return code;
}
// Mirror of q6_K_image_code. Every write keeps the bits of the other code in the byte: the masks
// 0xC0 and 0x3F divide it between a whole low code and two bits of a spread one. The code must be
// below 64, or it would overwrite the upper field.
void q6_K_image_set(block_q6_K_rows8 & rec, int r, int v, int code, int B) {
    if (B == 4) {
        const q6_K_code_pos p = q6_K_pos(v);
        q6_K_set_code(rec.qs[chunk_pos(p.l, r, B)], rec.qs[1024 + chunk_pos(p.h, r, B)], p, code);
        return;
    }
    const int k = (v % 16) / 4;
    if (k < 3) {
        uint8_t & b = rec.qs[q6_K_8x8_byte(r, v, k)];
        b = (uint8_t) ((b & 0xC0) | code);
        return;
    }
    for (int t = 0; t < 3; t++) {
        uint8_t & b = rec.qs[q6_K_8x8_byte(r, v, t)];
        b = (uint8_t) ((b & 0x3F) | ((code >> (2 * t)) & 3) << 6);
    }
}

// Moves the codes one at a time through their 6-bit value, since the width 8 image regroups bits
// and not just bytes. Decoding on one side and encoding on the other lets a single loop serve both
// widths and both directions.
template <bool to_plain>
void walk_q6_K(uint8_t * image, uint8_t * plain, int B, int64_t nrow, int64_t nblocks) {
    for (int64_t r0 = 0; r0 < nrow; r0 += 8) {
        for (int64_t x = 0; x < nblocks; x++) {
            block_q6_K_rows8 & rec = ((block_q6_K_rows8 *) image)[(r0 / 8) * nblocks + x];
            for (int r = 0; r < 8; r++) {
                block_q6_K & b = ((block_q6_K *) plain)[(r0 + r) * nblocks + x];
                if (to_plain) b.d = rec.d[r]; else rec.d[r] = b.d;
                for (int s = 0; s < 16; s++) {
                    // The scales are signed bytes, one for each 16 values, and only change their
                    // place.
                    int8_t & w = rec.scales[q6_K_scale_pos(s, r, B)];
                    if (to_plain) b.scales[s] = w; else w = b.scales[s];
                }
                for (int v = 0; v < QK_K; v++) {
                    const q6_K_code_pos p = q6_K_pos(v);
                    if (to_plain) {
                        q6_K_set_code(b.ql[p.l], b.qh[p.h], p, q6_K_image_code(rec, r, v, B));
                    } else {
                        q6_K_image_set(rec, r, v, q6_K_code(b.ql[p.l], b.qh[p.h], p), B);
                    }
                }
            }
        }
    }
}

// Needs no width argument: the layout exists for chunks of eight bytes only. All fields move as
// whole bytes, so the reverse direction is the same loop with the assignments turned round.
template <bool to_plain>
void walk_q2_K(uint8_t * image, uint8_t * plain, int64_t nrow, int64_t nblocks) {
    for (int64_t r0 = 0; r0 < nrow; r0 += 8) {
        for (int64_t x = 0; x < nblocks; x++) {
            block_q2_K_rows8 & rec = ((block_q2_K_rows8 *) image)[(r0 / 8) * nblocks + x];
            for (int r = 0; r < 8; r++) {
                block_q2_K & b = ((block_q2_K *) plain)[(r0 + r) * nblocks + x];
                if (to_plain) { b.d = rec.d[r]; b.dmin = rec.dmin[r]; } else { rec.d[r] = b.d; rec.dmin[r] = b.dmin; }
                for (int c = 0; c < 16; c++) {
                    // A byte holds the scale in its low half and the minimum in its high half, and
                    // both travel together. Sub-blocks 2u and 2u + 1 of a row become neighbours: c
                    // = 5 of row 3 goes to 32 + 6 + 1 = 39.
                    uint8_t & w = rec.scales[(c / 2) * 16 + r * 2 + c % 2];
                    if (to_plain) b.scales[c] = w; else w = b.scales[c];
                }
                for (int c = 0; c < 64; c++) {
                    uint8_t & w = rec.qs[chunk_pos(c, r, 8)];
                    if (to_plain) b.qs[c] = w; else w = b.qs[c];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Portable K-quant kernels

// Activation code of value v: plain row (m ignored) or packed group of width B.
struct acts_plain_K {
    const block_q8_K * a;
    int   code(int v, int) const { return a->qs[v]; }
    float d(int) const { return a->d; }
    // bsums has one sum for every 16 values, while a sub-block of q4_K and q5_K spans 32, so two
    // are added: sub-block 3 takes sums 6 and 7.
    int   sub_sum(int s, int) const { return a->bsums[2 * s] + a->bsums[2 * s + 1]; }
};
// Offers the same calls as acts_plain_K, so the block kernels are written once for one row and for
// four. B must equal the width the group was packed with.
struct acts_packed_K {
    const block_q8_K_rows4 * a;
    int B;
    int   code(int v, int m) const { return a->qs[(v / B) * 4 * B + m * B + v % B]; }
    float d(int m) const { return a->d[m]; }
    int   sub_sum(int s, int m) const {
        // The packer keeps four consecutive sums of a row together. Sub-block 5 needs plain sums
        // 10 and 11; for row m = 1 they are at 32 + 4 + 2 = 38 and 39, which is what this formula
        // gives.
        const int i = 16 * (s / 2) + 4 * m + 2 * (s % 2);
        return a->bsums[i] + a->bsums[i + 1];
    }
};

// One record of q4_K / q5_K against M activation rows: sumf/summ updated in the portable order.
template <bool q5, int M, typename A>
void kq45_block(const uint8_t * rec_bytes, const A & act, int B, float sumf[][8], float summ[][8]) {
    // The two record types are different structs, so each field is picked through the type that q5
    // selects; the other pointer is never used to read.
    const auto * rec4 = (const block_q4_K_rows8 *) rec_bytes;
    const auto * rec5 = (const block_q5_K_rows8 *) rec_bytes;
    const uint8_t * scales = q5 ? rec5->scales : rec4->scales;
    const uint8_t * qs     = q5 ? rec5->qs : rec4->qs;
    const zarn_fp16_t * d    = q5 ? rec5->d : rec4->d;
    const zarn_fp16_t * dmin = q5 ? rec5->dmin : rec4->dmin;
    uint8_t sc[8][8], mn[8][8];
    kq45_get_scales(scales, sc, mn);
    // Accumulates after every chunk of B bytes, not once for a record, so B decides how the float
    // sums are grouped. The results of widths 4 and 8 may therefore differ in the last bits.
    for (int k = 0; k < 128 / B; k++) {
        for (int m = 0; m < M; m++) {
            for (int r = 0; r < 8; r++) {
                int sumi = 0;
                for (int i = 0; i < B; i++) {
                    const uint8_t byte = qs[k * 8 * B + r * B + i];
                    // c is the byte's place in the plain row, p its run of 32 bytes, and v the
                    // value in its low nibble; the high nibble belongs to v + 32. For c = 70: p =
                    // 2, v = 128 + 6 = 134 and the partner is 166, in sub-blocks 4 and 5.
                    const int c = k * B + i;
                    const int p = c / 32;
                    const int v = 64 * p + c % 32;
                    int lo = byte & 15, hi = byte >> 4;
                    if (q5) {
                        const int cc = c % 32;
                        // A qh byte serves four code bytes, 32 apart, with two bits each. Code
                        // byte 70 uses qh byte 6: bit 4 is the fifth bit of the low nibble and bit
                        // 5 that of the high one.
                        const uint8_t h = rec5->qh[(cc / B) * 8 * B + r * B + cc % B];
                        lo += ((h >> (2 * p)) & 1) << 4;
                        hi += ((h >> (2 * p + 1)) & 1) << 4;
                    }
                    // B divides 32, so a chunk stays within one pair of sub-blocks. For q5_K a
                    // product is at most 31 * 128 * 63 = 249984 in size, and sixteen of them stay
                    // below 4000000: far from int overflow and below 2^24, so the conversion to
                    // float is exact.
                    sumi += lo * act.code(v, m) * sc[2 * p][r] + hi * act.code(v + 32, m) * sc[2 * p + 1][r];
                }
                sumf[m][r] = std::fma((float) sumi * h2f(d[r]), act.d(m), sumf[m][r]);
            }
        }
    }
    // A weight is d * scale * code - dmin * minimum, so the minimums need only the sum of the
    // activations of each sub-block, not their codes. This part goes to summ and is subtracted by
    // the caller once all blocks are done.
    for (int s = 0; s < 8; s++) {
        for (int m = 0; m < M; m++) {
            for (int r = 0; r < 8; r++) {
                // At most 63 times a sum of 32 codes, 63 * 32 * 128 = 258048, so the product
                // becomes a float without rounding.
                const float t = (float) (mn[s][r] * act.sub_sum(s, m));
                summ[m][r] = std::fma(t * h2f(dmin[r]), act.d(m), summ[m][r]);
            }
        }
    }
}

// sumf and summ run over all blocks of the row and are subtracted once at the end. Subtracting
// block by block would round differently and no longer match the defined result.
template <bool q5>
void kq45_gemv(int n, float * dst, const void * weights, const void * acts, int out_cols, int B) {
    const int nb = n / QK_K;
    const size_t rb = q5 ? sizeof(block_q5_K_rows8) : sizeof(block_q4_K_rows8);
    for (int g = 0; g < out_cols / 8; g++) {
        float sumf[1][8] = {}, summ[1][8] = {};
        for (int x = 0; x < nb; x++) {
            const acts_plain_K a { &((const block_q8_K *) acts)[x] };
            kq45_block<q5, 1>((const uint8_t *) weights + ((size_t) g * nb + x) * rb, a, B, sumf, summ);
        }
        for (int r = 0; r < 8; r++) {
            dst[8 * g + r] = sumf[0][r] - summ[0][r];
        }
    }
}

// Calls the same block kernel as kq45_gemv with M = 4, so the order of operations for each row is
// unchanged. The outer loop walks packed groups of four activation rows, the inner one weight
// groups of eight.
template <bool q5>
void kq45_gemm(int n, float * dst, size_t dst_stride, const void * weights, const void * acts, int act_rows,
               int out_cols, int B) {
    const int nb = n / QK_K;
    const size_t rb = q5 ? sizeof(block_q5_K_rows8) : sizeof(block_q4_K_rows8);
    for (int h = 0; h < act_rows / 4; h++) {
        for (int g = 0; g < out_cols / 8; g++) {
            float sumf[4][8] = {}, summ[4][8] = {};
            for (int x = 0; x < nb; x++) {
                const acts_packed_K a { &((const block_q8_K_rows4 *) acts)[(size_t) h * nb + x], B };
                kq45_block<q5, 4>((const uint8_t *) weights + ((size_t) g * nb + x) * rb, a, B, sumf, summ);
            }
            for (int m = 0; m < 4; m++) {
                for (int r = 0; r < 8; r++) {
                    dst[(size_t) (4 * h + m) * dst_stride + 8 * g + r] = sumf[m][r] - summ[m][r];
                }
            }
        }
    }
}

// Each row's block as one exact integer sum, then one fused multiply-add per block.
template <int M, typename A>
void q6_block(const block_q6_K_rows8 & w, const A & act, int B, float sumf[][8]) {
    for (int m = 0; m < M; m++) {
        for (int r = 0; r < 8; r++) {
            int sumi = 0;
            for (int s = 0; s < 16; s++) {
                int t = 0;
                for (int e = 0; e < 16; e++) {
                    // Subtracting 32 turns the stored code 0..63 into the signed weight -32..31.
                    // This format has no minimums, so the activation sums are not used here.
                    t += (q6_K_image_code(w, r, 16 * s + e, B) - 32) * act.code(16 * s + e, m);
                }
                // The scale is applied once to the sum of a sub-block. The bound is 32 * 128 * 16
                // = 65536 for t, and times 128 and 16 sub-blocks 2^27 for sumi: it fits an int,
                // but may exceed 2^24 and be rounded on its way to float.
                sumi += w.scales[q6_K_scale_pos(s, r, B)] * t;
            }
            sumf[m][r] = std::fma(h2f(w.d[r]) * (float) sumi, act.d(m), sumf[m][r]);
        }
    }
}

template <int M, typename A>
void q2_block(const block_q2_K_rows8 & w, const A & act, float sumf[][8], float summ[][8]) {
    for (int k = 0; k < 8; k++) {
        // Chunk k holds eight bytes of a row, each with four 2-bit codes for values 32 apart. h is
        // the half of 128 values, base the first value of the chunk and e tells which 16-value
        // sub-block of a run of 32 it falls in. For k = 6: h = 1, base = 144, e = 1.
        const int h = k / 4, base = 128 * h + 8 * (k % 4), e = (k % 4) / 2;
        for (int m = 0; m < M; m++) {
            for (int r = 0; r < 8; r++) {
                int sumi = 0;
                for (int t = 0; t < 4; t++) {
                    // The index follows walk_q2_K for sub-block 8h + 2t + e. With k = 6 and t = 2
                    // the values are 144 + 64 = 208 up to 215, in sub-block 13, and its byte is at
                    // 64 + 32 + 2r + 1.
                    const int S = w.scales[64 * h + 16 * t + 2 * r + e] & 0xF;
                    int s = 0;
                    for (int i = 0; i < 8; i++) {
                        s += ((w.qs[64 * k + 8 * r + i] >> (2 * t)) & 3) * act.code(base + 32 * t + i, m);
                    }
                    sumi += S * s;
                }
                sumf[m][r] = std::fma(act.d(m), (float) sumi * h2f(w.d[r]), sumf[m][r]);
            }
        }
    }
    for (int p = 0; p < 8; p++) {
        for (int m = 0; m < M; m++) {
            for (int r = 0; r < 8; r++) {
                // The high nibbles are the minimums. Each belongs to 16 values, so it is
                // multiplied by a single activation sum, and the two neighbouring sub-blocks of a
                // pair are added as integers before the one float step.
                const int mins = (w.scales[16 * p + 2 * r] >> 4) * act.group_sum(2 * p, m) +
                                 (w.scales[16 * p + 2 * r + 1] >> 4) * act.group_sum(2 * p + 1, m);
                summ[m][r] = std::fma(act.d(m), (float) mins * h2f(w.dmin[r]), summ[m][r]);
            }
        }
    }
}

// q2_K has a minimum for every 16 values where q4_K and q5_K have one for every 32, so q2_block
// needs the single sums and not the pairs of sub_sum.
struct acts_plain_K16 : acts_plain_K {
    int group_sum(int b, int) const { return a->bsums[b]; }
};
struct acts_packed_K16 : acts_packed_K {
    // 16-value group b of row m: plain sum number b = 4q + t
    int group_sum(int b, int m) const { return a->bsums[16 * (b / 4) + 4 * m + b % 4]; }
};

// Writes only the given columns of each row; whatever lies between cols and dst_stride stays as it
// was.
void zero_outputs(float * dst, size_t dst_stride, int rows, int cols) {
    for (int m = 0; m < rows; m++) {
        for (int c = 0; c < cols; c++) {
            dst[(size_t) m * dst_stride + c] = 0.0f;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Converters

int repack_q4_0_to_q4_0_4_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size) {
    // The type, width and size of the source are asserted, since they are errors of the caller. A
    // row count that does not divide into groups is an ordinary outcome and comes back as -1 from
    // convert_checked.
    ZARN_ASSERT(t->type == ZARN_TYPE_Q4_0);
    ZARN_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK4_0;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    return convert_checked(t, 4, QK4_0,
                           interleave_block == 4 ? build_records32<fmt_q4_0, 4, 4> : build_records32<fmt_q4_0, 4, 8>, data);
}

// q8_0 has records of four rows only, for either width. Otherwise the conditions are those of the
// q4_0 converter above.
int repack_q8_0_to_q8_0_4_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q8_0);
    ZARN_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK8_0;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q8_0));
    return convert_checked(t, 4, QK8_0,
                           interleave_block == 4 ? build_records32<fmt_q8_0, 4, 4> : build_records32<fmt_q8_0, 4, 8>, data);
}

int repack_q4_K_to_q4_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q4_K);
    ZARN_ASSERT(interleave_block == 8 || interleave_block == 4);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK_K;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_K));
    return convert_k_rows8(t, nrow, nblocks, [&] {
        // The walker takes two writable pointers because it serves both directions. With to_plain
        // false it only reads data, so the cast does not lead to a write.
        walk_kq45<block_q4_K, false>((uint8_t *) t->data, (uint8_t *) data, interleave_block, nrow, nblocks);
    });
}

int repack_q5_K_to_q5_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q5_K);
    ZARN_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK_K;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q5_K));
    return convert_k_rows8(t, nrow, nblocks, [&] {
        walk_kq45<block_q5_K, false>((uint8_t *) t->data, (uint8_t *) data, interleave_block, nrow, nblocks);
    });
}

int repack_q6_K_to_q6_K_8_bl(struct zarn_tensor * t, int interleave_block, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q6_K);
    ZARN_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK_K;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q6_K));
    return convert_k_rows8(t, nrow, nblocks, [&] {
        walk_q6_K<false>((uint8_t *) t->data, (uint8_t *) data, interleave_block, nrow, nblocks);
    });
}

namespace {

// Takes no width, unlike the converters above, because walk_q2_K knows a single layout.
int repack_q2_K_8x8(struct zarn_tensor * t, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q2_K);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK_K;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q2_K));
    return convert_k_rows8(t, nrow, nblocks, [&] {
        walk_q2_K<false>((uint8_t *) t->data, (uint8_t *) data, nrow, nblocks);
    });
}

// Declared without a body, so a combination with no specialisation fails to link instead of
// picking a wrong layout.
template <typename F, int C, int W> int repack_32_own(struct zarn_tensor * t, const void * data, size_t data_size);

template <> int repack_32_own<fmt_q4_0, 8, 8>(struct zarn_tensor * t, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_Q4_0);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK4_0;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    return convert_checked(t, 8, QK4_0, build_records32<fmt_q4_0, 8, 8>, data);
}
// C goes to convert_checked as the row multiple and to build_records32 as the group size; the two
// must agree, or a group could reach past the last row.
template <int C, int W> int repack_iq4_nl(struct zarn_tensor * t, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_IQ4_NL);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK4_NL;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    return convert_checked(t, C, QK4_NL, build_records32<fmt_iq4_nl, C, W>, data);
}
template <int C, int W> int repack_mxfp4(struct zarn_tensor * t, const void * data, size_t data_size) {
    ZARN_ASSERT(t->type == ZARN_TYPE_MXFP4);
    const int64_t nrow = zarn_nrows(t), nblocks = t->ne[0] / QK_MXFP4;
    ZARN_ASSERT(data_size == nrow * nblocks * sizeof(block_mxfp4));
    return convert_checked(t, C, QK_MXFP4, build_records32<fmt_mxfp4, C, W>, data);
}

// The converters of the table, one signature.
int conv_q4_0_4x4(zarn_tensor * t, const void * d, size_t n) { return repack_q4_0_to_q4_0_4_bl(t, 4, d, n); }
// The names are put together by token pasting in the layout table, as conv_ and back_ followed by
// type, rows and width. A new entry in ZARN_REPACK_LAYOUTS does not compile until both functions
// exist under that name.
int conv_q4_0_4x8(zarn_tensor * t, const void * d, size_t n) { return repack_q4_0_to_q4_0_4_bl(t, 8, d, n); }
int conv_q4_0_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_32_own<fmt_q4_0, 8, 8>(t, d, n); }
int conv_q4_K_8x4(zarn_tensor * t, const void * d, size_t n) { return repack_q4_K_to_q4_K_8_bl(t, 4, d, n); }
int conv_q4_K_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_q4_K_to_q4_K_8_bl(t, 8, d, n); }
int conv_q5_K_8x4(zarn_tensor * t, const void * d, size_t n) { return repack_q5_K_to_q5_K_8_bl(t, 4, d, n); }
int conv_q5_K_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_q5_K_to_q5_K_8_bl(t, 8, d, n); }
int conv_q6_K_8x4(zarn_tensor * t, const void * d, size_t n) { return repack_q6_K_to_q6_K_8_bl(t, 4, d, n); }
int conv_q6_K_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_q6_K_to_q6_K_8_bl(t, 8, d, n); }
int conv_q2_K_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_q2_K_8x8(t, d, n); }
int conv_iq4_nl_4x4(zarn_tensor * t, const void * d, size_t n) { return repack_iq4_nl<4, 4>(t, d, n); }
int conv_iq4_nl_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_iq4_nl<8, 8>(t, d, n); }
int conv_mxfp4_4x4(zarn_tensor * t, const void * d, size_t n) { return repack_mxfp4<4, 4>(t, d, n); }
int conv_mxfp4_8x8(zarn_tensor * t, const void * d, size_t n) { return repack_mxfp4<8, 8>(t, d, n); }
int conv_q8_0_4x4(zarn_tensor * t, const void * d, size_t n) { return repack_q8_0_to_q8_0_4_bl(t, 4, d, n); }
int conv_q8_0_4x8(zarn_tensor * t, const void * d, size_t n) { return repack_q8_0_to_q8_0_4_bl(t, 8, d, n); }

// Back to the plain blocks.
void back_q4_0_4x4(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_q4_0, 4, 4>(i, p, r, b); }
// The arguments are the record image, the plain target, the number of rows and the blocks in a
// row. The row count must be a multiple of the group size in the name, which is not tested on the
// way back.
void back_q4_0_4x8(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_q4_0, 4, 8>(i, p, r, b); }
void back_q4_0_8x8(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_q4_0, 8, 8>(i, p, r, b); }
void back_iq4_nl_4x4(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_iq4_nl, 4, 4>(i, p, r, b); }
void back_iq4_nl_8x8(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_iq4_nl, 8, 8>(i, p, r, b); }
void back_mxfp4_4x4(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_mxfp4, 4, 4>(i, p, r, b); }
void back_mxfp4_8x8(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_mxfp4, 8, 8>(i, p, r, b); }
void back_q8_0_4x4(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_q8_0, 4, 4>(i, p, r, b); }
void back_q8_0_4x8(const void * i, void * p, int64_t r, int64_t b) { unpack_records32<fmt_q8_0, 4, 8>(i, p, r, b); }
// The casts remove const for the shared walker; with to_plain true the image is only read.
void back_q4_K_8x4(const void * i, void * p, int64_t r, int64_t b) { walk_kq45<block_q4_K, true>((uint8_t *) i, (uint8_t *) p, 4, r, b); }
void back_q4_K_8x8(const void * i, void * p, int64_t r, int64_t b) { walk_kq45<block_q4_K, true>((uint8_t *) i, (uint8_t *) p, 8, r, b); }
void back_q5_K_8x4(const void * i, void * p, int64_t r, int64_t b) { walk_kq45<block_q5_K, true>((uint8_t *) i, (uint8_t *) p, 4, r, b); }
void back_q5_K_8x8(const void * i, void * p, int64_t r, int64_t b) { walk_kq45<block_q5_K, true>((uint8_t *) i, (uint8_t *) p, 8, r, b); }
void back_q6_K_8x4(const void * i, void * p, int64_t r, int64_t b) { walk_q6_K<true>((uint8_t *) i, (uint8_t *) p, 4, r, b); }
void back_q6_K_8x8(const void * i, void * p, int64_t r, int64_t b) { walk_q6_K<true>((uint8_t *) i, (uint8_t *) p, 8, r, b); }
void back_q2_K_8x8(const void * i, void * p, int64_t r, int64_t b) { walk_q2_K<true>((uint8_t *) i, (uint8_t *) p, r, b); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Activation packers

namespace {

template <int W> void pack_q8_0(const float * src, void * dst, int64_t k) {
    // Holds one quantized block of each row before it is spread out, so no whole row has to be
    // quantized into a buffer of its own.
    block_q8_0 rows[4];
    for (int64_t b = 0; b < k / QK8_0; b++) {
        block_q8_0_rows4 & out = ((block_q8_0_rows4 *) dst)[b];
        for (int m = 0; m < 4; m++) {
            // src holds four rows of k floats without gaps. For k = 64, row 2 and block 1 the
            // block begins at float 2 * 64 + 32 = 160. Values beyond the last whole block are not
            // packed, though k still counts them as the distance between rows.
            zarn_quantize_row_q8_0(src + m * k + b * QK8_0, &rows[m], QK8_0);
            out.d[m] = rows[m].d;
            for (int i = 0; i < QK8_0; i += W) {
                // The mirror of the index in gemm32: the chunks of W codes go round the four rows
                // in turn. A kernel must read with the same W.
                memcpy(out.qs + (i / W) * 4 * W + m * W, rows[m].qs + i, W);
            }
        }
    }
}

template <int W> void pack_q8_K(const float * src, void * dst, int64_t k) {
    block_q8_K rows[4];
    for (int64_t b = 0; b < k / QK_K; b++) {
        block_q8_K_rows4 & out = ((block_q8_K_rows4 *) dst)[b];
        for (int m = 0; m < 4; m++) {
            zarn_quantize_row_q8_K(src + m * k + b * QK_K, &rows[m], QK_K);
        }
        for (int m = 0; m < 4; m++) {
            out.d[m] = rows[m].d;
            for (int i = 0; i < QK_K; i += W) {
                memcpy(out.qs + (i / W) * 4 * W + m * W, rows[m].qs + i, W);
            }
            for (int s = 0; s < 16; s++) {
                // The sums are grouped in fours by row, independent of W: sum 7 of row 2 goes to
                // 16 + 8 + 3 = 27. sub_sum and group_sum depend on this order.
                out.bsums[16 * (s / 4) + 4 * m + s % 4] = rows[m].bsums[s];
            }
        }
    }
}

// Same layout as pack_q8_0, from rows that are already quantized. The rows come as four separate
// pointers, so they need not be neighbours in memory. Scales and codes are copied unchanged and
// nothing is rounded again.
template <int W> void interleave_q8_0(const void * const rows[4], void * dst, int64_t k) {
    for (int64_t b = 0; b < k / QK8_0; b++) {
        block_q8_0_rows4 & out = ((block_q8_0_rows4 *) dst)[b];
        for (int m = 0; m < 4; m++) {
            const block_q8_0 & in = ((const block_q8_0 *) rows[m])[b];
            out.d[m] = in.d;
            for (int i = 0; i < QK8_0; i += W) {
                memcpy(out.qs + (i / W) * 4 * W + m * W, in.qs + i, W);
            }
        }
    }
}

// Besides the codes it must carry the scale and the sixteen sums over, since the kernels take the
// part of the minimums from bsums and do not add the codes up again.
template <int W> void interleave_q8_K(const void * const rows[4], void * dst, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        block_q8_K_rows4 & out = ((block_q8_K_rows4 *) dst)[b];
        for (int m = 0; m < 4; m++) {
            const block_q8_K & in = ((const block_q8_K *) rows[m])[b];
            out.d[m] = in.d;
            for (int i = 0; i < QK_K; i += W) {
                memcpy(out.qs + (i / W) * 4 * W + m * W, in.qs + i, W);
            }
            for (int s = 0; s < 16; s++) {
                out.bsums[16 * (s / 4) + 4 * m + s % 4] = in.bsums[s];
            }
        }
    }
}

} // namespace

namespace {
// benches comparing in one process (zarn_cpu_q8_0_packer_avx2_force_off): on, the portable packer
// runs where the AVX2 one would
std::atomic<bool> g_q8_0_packer_avx2_off { false };
} // namespace

// Relaxed order is enough, as the flag publishes no other data. The packers read it on each call,
// so a change takes effect from a later call, not in one that is already running.
void zarn_cpu_q8_0_packer_avx2_force_off(bool off) {
    g_q8_0_packer_avx2_off.store(off, std::memory_order_relaxed);
}

void zarn_interleave_rows4(enum zarn_type act_type, int width, const void * const rows[4], void * dst, int64_t k) {
    // a routed prompt product's activations: every expert's groups of four rows are put together here
#ifdef ZARN_CPU_BUILD_AVX512
    static const bool wide = zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512;
    // The form of the processor is looked up once, on the first call, and kept. Only width 8 has
    // wide versions here; width 4 goes on to the portable code at the end.
    if (wide && act_type == ZARN_TYPE_Q8_K && width == 8) {
        zarn_interleave_rows4_q8_K_8_avx512(rows, dst, k);
        return;
    }
    if (wide && act_type == ZARN_TYPE_Q8_0 && width == 8) {
        zarn_interleave_rows4_q8_0_8_avx512(rows, dst, k);
        return;
    }
#endif
#ifdef ZARN_CPU_BUILD_AVX2
    static const bool avx2 = zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2;
    // The test is for equality: AVX2 must be the best form, not just an available one, so a
    // processor with AVX-512 as its best form does not come in here. The switch is read last and
    // does not affect the AVX-512 branches above.
    if (avx2 && act_type == ZARN_TYPE_Q8_0 && width == 8 && !g_q8_0_packer_avx2_off.load(std::memory_order_relaxed)) {
        zarn_interleave_rows4_q8_0_8_avx2(rows, dst, k);
        return;
    }
#endif
    zarn_interleave_rows4_generic(act_type, width, rows, dst, k);
}

void zarn_interleave_rows4_generic(enum zarn_type act_type, int width, const void * const rows[4], void * dst, int64_t k) {
    // Two activation types exist for these kernels, and any other stops at the assert. Width 4
    // picks the narrow template and every other value the one for 8, so the caller has to pass 4
    // or 8.
    if (act_type == ZARN_TYPE_Q8_0) {
        (width == 4 ? interleave_q8_0<4> : interleave_q8_0<8>)(rows, dst, k);
    } else {
        ZARN_ASSERT(act_type == ZARN_TYPE_Q8_K);
        (width == 4 ? interleave_q8_K<4> : interleave_q8_K<8>)(rows, dst, k);
    }
}

void zarn_quantize_mat_q8_0_4x4(const float * src, void * dst, int64_t k) { pack_q8_0<4>(src, dst, k); }
// k counts the floats of one row and src holds four such rows. The wide and the portable packer
// must give the same block layout, since the kernel that reads the result is chosen separately.
void zarn_quantize_mat_q8_0_4x8(const float * src, void * dst, int64_t k) {
#ifdef ZARN_CPU_BUILD_AVX2
    static const bool avx2 = zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2;
    if (avx2 && !g_q8_0_packer_avx2_off.load(std::memory_order_relaxed)) {
        zarn_quantize_mat_q8_0_4x8_avx2(src, dst, k);
        return;
    }
#endif
    pack_q8_0<8>(src, dst, k);
}
void zarn_quantize_mat_q8_K_4x4(const float * src, void * dst, int64_t k) { pack_q8_K<4>(src, dst, k); }
void zarn_quantize_mat_q8_K_4x8(const float * src, void * dst, int64_t k) {
    // the prompt tiles' packer: where the 512-bit tiles run, it runs in their form as well
#ifdef ZARN_CPU_BUILD_AVX512
    static const bool wide = zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512;
    // Needs no test of the width: the function is the one for chunks of eight, and the 4x4 packer
    // above has no wide form.
    if (wide) {
        zarn_quantize_mat_q8_K_4x8_avx512(src, dst, k);
        return;
    }
#endif
    pack_q8_K<8>(src, dst, k);
}

// ---------------------------------------------------------------------------------------------
// Portable kernels: bounds first (whole groups only; no whole block writes zeros), then the sums

namespace {

template <int C, int BV>
bool kernel_bounds(int n, float * dst, size_t dst_stride, int act_rows, int out_cols, bool gemm) {
    // Rounds down to whole groups. For C = 8, out_cols = 19 and act_rows = 6 a gemm covers 16
    // columns and 4 rows; the other 3 columns and 2 rows are not written, neither with sums nor
    // with zeros. For a gemv act_rows is ignored and one row assumed.
    const int cols = out_cols / C * C;
    const int rows = gemm ? act_rows / 4 * 4 : 1;
    if (cols == 0 || rows == 0) {
        return false;
    }
    // With no whole block the sum is empty and the product is 0, so the outputs are still set. The
    // result false then means that nothing is left to compute, here as well as for an empty tile.
    if (n < BV) {
        zero_outputs(dst, gemm ? dst_stride : 0, rows, cols);
        return false;
    }
    return true;
}

} // namespace

// Builds the gemv and gemm of one layout with the common argument list, so that both can stand in
// the layout table; the gemv ignores dst_stride and act_rows. The bounds are tested first because
// the templates neither reject an empty tile nor state what a short row gives.
#define ZARN_REPACK_GENERIC_32(t, c, w, F)                                                                   \
    void zarn_gemv_##t##_##c##x##w##_q8_0_generic(ZARN_REPACK_KERNEL_ARGS) {                                 \
        if (kernel_bounds<c, 32>(n, dst, dst_stride, act_rows, out_cols, false)) {                           \
            gemv32<F, c, w>(n, dst, weights, acts, out_cols);                                                \
        }                                                                                                    \
    }                                                                                                        \
    void zarn_gemm_##t##_##c##x##w##_q8_0_generic(ZARN_REPACK_KERNEL_ARGS) {                                 \
        if (kernel_bounds<c, 32>(n, dst, dst_stride, act_rows, out_cols, true)) {                            \
            gemm32<F, c, w>(n, dst, dst_stride, weights, acts, act_rows, out_cols);                          \
        }                                                                                                    \
    }

// One line for each 32-value layout. The entries and the table name the _generic functions for
// every layout, including those with wide forms, so each must be defined here or in the blocks
// that follow.
ZARN_REPACK_GENERIC_32(q4_0, 4, 4, fmt_q4_0)
ZARN_REPACK_GENERIC_32(q4_0, 4, 8, fmt_q4_0)
ZARN_REPACK_GENERIC_32(q4_0, 8, 8, fmt_q4_0)
ZARN_REPACK_GENERIC_32(iq4_nl, 4, 4, fmt_iq4_nl)
ZARN_REPACK_GENERIC_32(iq4_nl, 8, 8, fmt_iq4_nl)
ZARN_REPACK_GENERIC_32(mxfp4, 4, 4, fmt_mxfp4)
ZARN_REPACK_GENERIC_32(mxfp4, 8, 8, fmt_mxfp4)
ZARN_REPACK_GENERIC_32(q8_0, 4, 4, fmt_q8_0)
ZARN_REPACK_GENERIC_32(q8_0, 4, 8, fmt_q8_0)

#define ZARN_REPACK_GENERIC_KQ45(t, w, q5)                                                                   \
    void zarn_gemv_##t##_8x##w##_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {                                     \
        if (kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, false)) {                         \
            kq45_gemv<q5>(n, dst, weights, acts, out_cols, w);                                               \
        }                                                                                                    \
    }                                                                                                        \
    void zarn_gemm_##t##_8x##w##_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {                                     \
        if (kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, true)) {                          \
            kq45_gemm<q5>(n, dst, dst_stride, weights, acts, act_rows, out_cols, w);                         \
        }                                                                                                    \
    }

ZARN_REPACK_GENERIC_KQ45(q4_K, 4, false)
ZARN_REPACK_GENERIC_KQ45(q4_K, 8, false)
ZARN_REPACK_GENERIC_KQ45(q5_K, 4, true)
ZARN_REPACK_GENERIC_KQ45(q5_K, 8, true)

#define ZARN_REPACK_GENERIC_Q6(w)                                                                            \
    void zarn_gemv_q6_K_8x##w##_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {                                      \
        if (!kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, false)) return;                  \
        const int nb = n / QK_K;                                                                             \
        for (int g = 0; g < out_cols / 8; g++) {                                                             \
            float sumf[1][8] = {};                                                                           \
            for (int x = 0; x < nb; x++) {                                                                   \
                const acts_plain_K a { &((const block_q8_K *) acts)[x] };                                    \
                q6_block<1>(((const block_q6_K_rows8 *) weights)[(size_t) g * nb + x], a, w, sumf);          \
            }                                                                                                \
            for (int r = 0; r < 8; r++) dst[8 * g + r] = sumf[0][r];                                         \
        }                                                                                                    \
    }                                                                                                        \
    void zarn_gemm_q6_K_8x##w##_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {                                      \
        if (!kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, true)) return;                   \
        const int nb = n / QK_K;                                                                             \
        for (int y = 0; y < act_rows / 4; y++) {                                                             \
            for (int g = 0; g < out_cols / 8; g++) {                                                         \
                float sumf[4][8] = {};                                                                       \
                for (int x = 0; x < nb; x++) {                                                               \
                    const acts_packed_K a { &((const block_q8_K_rows4 *) acts)[(size_t) y * nb + x], w };    \
                    q6_block<4>(((const block_q6_K_rows8 *) weights)[(size_t) g * nb + x], a, w, sumf);      \
                }                                                                                            \
                for (int m = 0; m < 4; m++)                                                                  \
                    for (int r = 0; r < 8; r++) dst[(size_t) (4 * y + m) * dst_stride + 8 * g + r] = sumf[m][r]; \
            }                                                                                                \
        }                                                                                                    \
    }

ZARN_REPACK_GENERIC_Q6(4)
ZARN_REPACK_GENERIC_Q6(8)

void zarn_gemv_q2_K_8x8_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {
    // Past this point n has at least one block and out_cols at least one group. A tail of n beyond
    // the last multiple of QK_K does not enter the sums.
    if (!kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, false)) {
        return;
    }
    const int nb = n / QK_K;
    for (int g = 0; g < out_cols / 8; g++) {
        float sumf[1][8] = {}, summ[1][8] = {};
        for (int x = 0; x < nb; x++) {
            acts_plain_K16 a;
            // The fields are set by name after construction, as the accessor inherits them from
            // its base. A fresh one is made for each block, and it only points into acts.
            a.a = &((const block_q8_K *) acts)[x];
            q2_block<1>(((const block_q2_K_rows8 *) weights)[(size_t) g * nb + x], a, sumf, summ);
        }
        for (int r = 0; r < 8; r++) {
            dst[8 * g + r] = sumf[0][r] - summ[0][r];
        }
    }
}

void zarn_gemm_q2_K_8x8_q8_K_generic(ZARN_REPACK_KERNEL_ARGS) {
    if (!kernel_bounds<8, QK_K>(n, dst, dst_stride, act_rows, out_cols, true)) {
        return;
    }
    const int nb = n / QK_K;
    for (int y = 0; y < act_rows / 4; y++) {
        for (int g = 0; g < out_cols / 8; g++) {
            float sumf[4][8] = {}, summ[4][8] = {};
            for (int x = 0; x < nb; x++) {
                acts_packed_K16 a;
                a.a = &((const block_q8_K_rows4 *) acts)[(size_t) y * nb + x];
                // Fixed at 8 because q2_K has the 8x8 layout only; the activations must come from
                // the packer for chunks of eight.
                a.B = 8;
                q2_block<4>(((const block_q2_K_rows8 *) weights)[(size_t) g * nb + x], a, sumf, summ);
            }
            for (int m = 0; m < 4; m++) {
                for (int r = 0; r < 8; r++) {
                    // Row m of group y belongs to output row 4 * y + m. As in the gemv, the
                    // minimums are subtracted once, after the last block.
                    dst[(size_t) (4 * y + m) * dst_stride + 8 * g + r] = sumf[m][r] - summ[m][r];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Entries: the wide form where one exists and this processor runs it, else the portable form

#define ZARN_REPACK_ENTRY_0(t, c, w, a)                                                                      \
    void zarn_gemv_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        zarn_gemv_##t##_##c##x##w##_##a##_generic(n, dst, dst_stride, weights, acts, act_rows, out_cols);    \
    }                                                                                                        \
    void zarn_gemm_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        zarn_gemm_##t##_##c##x##w##_##a##_generic(n, dst, dst_stride, weights, acts, act_rows, out_cols);    \
    }
// Digit 1: both products go through the usual choice of processor form. The argument list is
// passed on unchanged, so every form has to follow the same rules on bounds and zero outputs as
// the portable one.
#define ZARN_REPACK_ENTRY_1(t, c, w, a)                                                                      \
    void zarn_gemv_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        ZARN_CPU_ENTRY(zarn_gemv_##t##_##c##x##w##_##a)(n, dst, dst_stride, weights, acts, act_rows, out_cols); \
    }                                                                                                        \
    void zarn_gemm_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        ZARN_CPU_ENTRY(zarn_gemm_##t##_##c##x##w##_##a)(n, dst, dst_stride, weights, acts, act_rows, out_cols); \
    }
// Digit 2: like 1, but the gemm may also choose the AVX-VNNI form. The gemv keeps the plain
// choice, and the table likewise has an AVX-VNNI pointer for the gemm alone.
#define ZARN_REPACK_ENTRY_2(t, c, w, a)                                                                      \
    void zarn_gemv_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        ZARN_CPU_ENTRY(zarn_gemv_##t##_##c##x##w##_##a)(n, dst, dst_stride, weights, acts, act_rows, out_cols); \
    }                                                                                                        \
    void zarn_gemm_##t##_##c##x##w##_##a(ZARN_REPACK_KERNEL_ARGS) {                                          \
        ZARN_CPU_ENTRY_VNNI(zarn_gemm_##t##_##c##x##w##_##a)(n, dst, dst_stride, weights, acts, act_rows, out_cols); \
    }
// The digit is pasted into the macro name, so the list must give wide as a literal 0, 1 or 2. T
// and A are not needed for the entries; they are there because the table expands the same list.
#define ZARN_REPACK_ENTRY(t, c, w, a, wide, T, A) ZARN_REPACK_ENTRY_##wide(t, c, w, a)
// Functions and table come from one list, so a layout cannot have an entry without a description
// or the reverse.
ZARN_REPACK_LAYOUTS(ZARN_REPACK_ENTRY)

// ---------------------------------------------------------------------------------------------
// The layout table

namespace zarn::cpu::repack {

namespace {

// Rows of a whole tile of each layout's 512-bit prompt kernel where it walks its own panels over all
// the rows of a call: three sixteen-row panels of q8_0 (four-row records) or q4_0 (two eight-row
// records a panel), three eight-row groups of the K-quants; 0 for the kernels given slices.
constexpr int avx512_tile_rows(zarn_type t, int c, int w) {
    // A 4x8 layout of q4_0 falls through to 0 as well, since both later tests want eight-row
    // records for it. As a check of the numbers, 48 rows are twelve q8_0 records of four rows or
    // six q4_0 records of eight.
    if (w != 8) {
        return 0;
    }
    if ((t == ZARN_TYPE_Q8_0 && c == 4) || (t == ZARN_TYPE_Q4_0 && c == 8)) {
        return 48;
    }
    return c == 8 && (t == ZARN_TYPE_Q4_K || t == ZARN_TYPE_Q5_K || t == ZARN_TYPE_Q6_K) ? 24 : 0;
}

} // namespace

// Returns a table that lives as long as the process; the caller does not free it. n is written
// without a test, so it must point somewhere.
const layout_desc * layouts(size_t * n) {
// For digit 0 the name is dropped during preprocessing and never mentioned, which matters because
// no wide function of that name has to exist.
#define ZARN_REPACK_WIDE_0(form, name) nullptr
#define ZARN_REPACK_WIDE_1(form, name) ZARN_CPU_FORM_##form##_OF(name)
#define ZARN_REPACK_WIDE_2(form, name) ZARN_CPU_FORM_##form##_OF(name)
// Digits 0 and 1 both give a null pointer here: only layouts marked 2 have an AVX-VNNI gemm to
// refer to.
#define ZARN_REPACK_VNNI_0(name) nullptr
#define ZARN_REPACK_VNNI_1(name) nullptr
#define ZARN_REPACK_VNNI_2(name) ZARN_CPU_FORM_AVXVNNI_OF(name)
#define ZARN_REPACK_VNNI(wide, name) ZARN_REPACK_VNNI_##wide(name)
#define ZARN_REPACK_WIDE(wide, form, name) ZARN_REPACK_WIDE_##wide(form, name)
// The initialiser goes by position, so its order must follow the fields of layout_desc exactly; a
// field inserted there needs a value here. The last six are placeholders, and the code below fills
// them for the layouts that have such kernels.
#define ZARN_REPACK_DESC(t, c, w, a, wide, T, A)                                                             \
    { #t "_" #c "x" #w, ZARN_TYPE_##T, c, w, ZARN_TYPE_##A, conv_##t##_##c##x##w, back_##t##_##c##x##w,      \
      zarn_quantize_mat_##a##_4x##w, zarn_gemv_##t##_##c##x##w##_##a, zarn_gemm_##t##_##c##x##w##_##a,        \
      zarn_gemv_##t##_##c##x##w##_##a##_generic, zarn_gemm_##t##_##c##x##w##_##a##_generic, wide != 0,        \
      ZARN_REPACK_WIDE(wide, AVX2, zarn_gemv_##t##_##c##x##w##_##a),                                           \
      ZARN_REPACK_WIDE(wide, AVX2, zarn_gemm_##t##_##c##x##w##_##a),                                           \
      ZARN_REPACK_WIDE(wide, AVX512, zarn_gemv_##t##_##c##x##w##_##a),                                         \
      ZARN_REPACK_WIDE(wide, AVX512, zarn_gemm_##t##_##c##x##w##_##a),                                         \
      ZARN_REPACK_VNNI(wide, zarn_gemm_##t##_##c##x##w##_##a), avx512_tile_rows(ZARN_TYPE_##T, c, w),          \
      nullptr, nullptr, 0, nullptr, nullptr, nullptr },
    // Not const, because the special kernels are added after the initialisation. Callers only get
    // a pointer to const.
    static layout_desc k_layouts[] = { ZARN_REPACK_LAYOUTS(ZARN_REPACK_DESC) };
#undef ZARN_REPACK_DESC
    // The initialiser of a local static runs once, and other threads wait until it is finished. So
    // the table is complete before any caller sees it, and it must be declared before this line.
    static const bool slots_set = [] {
        for (layout_desc & d : k_layouts) {
            // Type alone does not identify a row of the table, since a type can appear with
            // several shapes; the kernel reads one record layout, so rows and width have to match
            // too.
            if (d.type == ZARN_TYPE_Q4_K && d.cols == 8 && d.width == 8) {
                d.gemv_slots_avx2 = ZARN_CPU_FORM_AVX2_OF(zarn_gemv_q4_K_8x8_q8_K_slots);
            } else if (d.type == ZARN_TYPE_Q5_K && d.cols == 8 && d.width == 8) {
                d.gemv_slots_avx2 = ZARN_CPU_FORM_AVX2_OF(zarn_gemv_q5_K_8x8_q8_K_slots);
            } else if (d.type == ZARN_TYPE_Q8_0 && d.cols == 4 && d.width == 8) {
                d.gemv_slots_avx2 = ZARN_CPU_FORM_AVX2_OF(zarn_gemv_q8_0_4x8_q8_0_slots);
            }
        }
        return true;
    }();
    (void) slots_set;
#ifdef ZARN_CPU_BUILD_AVX512
    // A second pass of the same kind, built only with AVX-512 because it refers to functions of
    // that form directly.
    static const bool sums_set = [] {
        for (layout_desc & d : k_layouts) {
            if (d.type == ZARN_TYPE_Q8_0 && d.cols == 4 && d.width == 8) {
                // Adapts the function to the common signature. The size of the first group sums
                // serves as the offset of sum number group, so group 3 is stored behind the room
                // for three, and a single group is computed at a time. The last int is not used
                // here.
                d.act_sums_avx512 = [](int n, const void * acts, int group, int, void * sums) {
                    zarn_q8_0_panel_sums_avx512(n, acts, 1, (char *) sums + zarn_q8_0_panel_sums_bytes(n, group));
                };
                d.gemm_avx512_sums = zarn_gemm_q8_0_4x8_q8_0_sums_avx512;
            } else if (d.type == ZARN_TYPE_Q4_0 && d.cols == 8 && d.width == 8) {
                d.act_sums_avx512 = [](int n, const void * acts, int group, int, void * sums) {
                    zarn_q4_0_panel_sums_avx512(n, acts, 1, (char *) sums + zarn_q8_0_panel_sums_bytes(n, group));
                };
                d.gemm_avx512_sums = zarn_gemm_q4_0_8x8_q8_0_sums_avx512;
            } else if (d.type == ZARN_TYPE_Q6_K && d.cols == 8 && d.width == 8) {
                // This function already has the common signature and takes the group number
                // itself, so no adapter is needed.
                d.act_sums_avx512 = zarn_q6_K_act_pairs_avx512;
                d.gemm_avx512_sums = zarn_gemm_q6_K_8x8_q8_K_sums_avx512;
            }
            // A separate chain, not a continuation of the one above: it handles q4_K and q5_K,
            // which have row and slot kernels but no precomputed activation sums.
            if (d.type == ZARN_TYPE_Q4_K && d.cols == 8 && d.width == 8) {
                d.gemm_rows_avx512 = zarn_gemm_q4_K_8x8_q8_K_rows_avx512;
                d.gemv_slots_avx512 = zarn_gemv_q4_K_8x8_q8_K_slots_avx512;
            } else if (d.type == ZARN_TYPE_Q5_K && d.cols == 8 && d.width == 8) {
                d.gemm_rows_avx512 = zarn_gemm_q5_K_8x8_q8_K_rows_avx512;
                d.gemv_slots_avx512 = zarn_gemv_q5_K_8x8_q8_K_slots_avx512;
            }
            // Has to come after the assignments above, since it asks whether this layout got a sum
            // function. The others keep the value from the initialiser.
            if (d.act_sums_avx512 != nullptr) {
                // Takes the size for one block and one group and divides it by the values in the
                // block, QK_K for q6_K and 32 for the q8_0 activations, which gives the bytes
                // needed for each activation value.
                d.act_sums_value_bytes = (int) (d.type == ZARN_TYPE_Q6_K ? zarn_q6_K_act_pairs_bytes(QK_K, 1) / QK_K
                                                                         : zarn_q8_0_panel_sums_bytes(32, 1) / 32);
            }
        }
        return true;
    }();
    (void) sums_set;
#endif
    *n = sizeof(k_layouts) / sizeof(k_layouts[0]);
    return k_layouts;
}

} // namespace zarn::cpu::repack
