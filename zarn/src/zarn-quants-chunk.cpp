// Chunk quantization entry points and validation of raw row data.
#define ZARN_FILE "zarn/src/zarn"
#include "zarn-quants.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Chunk quantization

static const char * const k_grid_missing = "cannot be quantized: the point tables of the IQ grid formats are not built in";

// Only logs: the void return cannot tell the caller that a grid type is unusable.
// zarn_quantize_chunk therefore makes its own grid check before calling this, so from there the
// call does nothing.
void zarn_quantize_init(enum zarn_type type) {
    // the grid formats would build their lookup state here; none of them is built in
    if (zarn_quant_is_grid_type(type)) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: type %s %s\n", __func__, zarn_type_name(type), k_grid_missing);
    }
}

void zarn_quantize_free(void) {
    // no lookup state exists to release
}

// The error line does not change the answer. The three types named in the return still give true
// even though zarn_quantize_chunk refuses them, and a grid type outside those three gives false
// after logging.
bool zarn_quantize_requires_imatrix(enum zarn_type type) {
    if (zarn_quant_is_grid_type(type)) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: type %s %s\n", __func__, zarn_type_name(type), k_grid_missing);
    }
    return type == ZARN_TYPE_IQ2_XXS || type == ZARN_TYPE_IQ2_XS || type == ZARN_TYPE_IQ1_S;
}

namespace {
// Lets the assertion below read as the condition on the traits table it checks.
struct traits_view {
    // The pointer is dereferenced without a null or range check, so the type id has to be
    // validated before it is used as an index.
    const zarn_type_traits & operator[](enum zarn_type t) const { return *zarn_get_type_traits(t); }
};
} // namespace

// src and dst are the bases of the whole data, and start is an offset counted in values, not rows
// or bytes. The return value is the number of bytes written for this chunk, and 0 stands for
// refused input, so a call with nrows = 0 cannot be told from a refusal by the result alone.
size_t zarn_quantize_chunk(enum zarn_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    // The cast to unsigned turns a negative id into a large number, so one comparison covers both
    // ends of the range. It has to come before any lookup by type.
    if ((unsigned) type >= ZARN_TYPE_COUNT) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: invalid type %d\n", __func__, (int) type);
        return 0;
    }
    if (zarn_quant_is_grid_type(type)) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: type %s %s\n", __func__, zarn_type_name(type), k_grid_missing);
        return 0;
    }
    const traits_view type_traits;
    const int64_t blck_size = type_traits[type].blck_size;
    // Guards the modulo operations below, which would otherwise divide by zero.
    ZARN_ASSERT(blck_size > 0); // retired ids have no rows at all
    // Zero rows are accepted and lead to an empty result, but a zero row length is not, because
    // start is divided by n_per_row further down.
    if (nrows < 0 || n_per_row <= 0) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: invalid shape of %" PRId64 " rows of %" PRId64 " values\n",
                          __func__, nrows, n_per_row);
        return 0;
    }
    // For example, with blocks of 32 a row of 100 values has only 3 whole blocks covering 96
    // values, so it is refused; a row of 96 or 128 passes.
    if (n_per_row % blck_size != 0) {
        // the values after the last whole block would be lost while the result counted them
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR,
                          "%s: n_per_row = %" PRId64 " is not a multiple of the block size %" PRId64 " of %s\n",
                          __func__, n_per_row, blck_size, zarn_type_name(type));
        return 0;
    }
    ZARN_ASSERT(start % type_traits[type].blck_size == 0);
    // A chunk must begin on a row boundary. With start = 300 and n_per_row = 256 the integer
    // division below would give row 1, while src + start would already be 44 values into that row,
    // so input and output would no longer match.
    ZARN_ASSERT(start % n_per_row == 0);

    zarn_quantize_init(type);

    // With n_per_row = 256 and start = 512, start_row is 2: reading begins at src + 512 and block
    // output at dst + 2 * row_size. Chunks that cover different rows of the same data thus land in
    // separate byte ranges of dst.
    const int64_t start_row = start / n_per_row;
    const size_t  row_size  = zarn_row_size(type, n_per_row);

    // The scan runs before anything is written, so a refused chunk leaves dst untouched. Types not
    // marked as quantized skip it, and their nonfinite values go on to the copy or conversion.
    if (type_traits[type].is_quantized) {
        int64_t row = 0;
        int64_t col = 0;
        if (zarn_quant_find_nonfinite(src + start, nrows, n_per_row, &row, &col)) {
            // row and col are relative to the chunk, so start is added to reach the value and
            // start_row is added in the message to name the row within the whole data. Since the
            // value is known to be nonfinite, anything that is not nan must be inf.
            const float v = src[start + row * n_per_row + col];
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: row %" PRId64 " is invalid: %s value at column %" PRId64 "\n",
                              __func__, start_row + row, std::isnan(v) ? "nan" : "inf", col);
            return 0;
        }
    }

    const float * x = src + start;
    // Block formats need a byte offset, because one block holds many values. The plain float cases
    // below hold one element per value and index dst by start directly instead.
    void * y = (char *) dst + start_row * row_size;
    size_t result = 0;
    switch (type) {
        case ZARN_TYPE_F32:
            memcpy((float *) dst + start, x, (size_t) (nrows * n_per_row) * sizeof(float));
            result = (size_t) (nrows * n_per_row) * sizeof(float);
            break;
        case ZARN_TYPE_F16:
            // The rows are contiguous on both sides, so all of them are converted as a single run
            // of nrows * n_per_row values.
            zarn_fp32_to_fp16_row(x, (zarn_fp16_t *) dst + start, nrows * n_per_row);
            result = (size_t) (nrows * n_per_row) * sizeof(zarn_fp16_t);
            break;
        case ZARN_TYPE_BF16:
            zarn_fp32_to_bf16_row_ref(x, (zarn_bf16_t *) dst + start, nrows * n_per_row);
            result = (size_t) (nrows * n_per_row) * sizeof(zarn_bf16_t);
            break;
        // x and y already point at the first row of the chunk, but imatrix is passed without an
        // offset. The IQ4 quantizers read n_per_row weights from it and use the same ones for each
        // row, so the position of the chunk does not matter to them.
        case ZARN_TYPE_Q4_0:   result = zarn_quantize_q4_0  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q4_1:   result = zarn_quantize_q4_1  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q5_0:   result = zarn_quantize_q5_0  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q5_1:   result = zarn_quantize_q5_1  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q8_0:   result = zarn_quantize_q8_0  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q1_0:   result = zarn_quantize_q1_0  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q2_0:   result = zarn_quantize_q2_0  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_MXFP4:  result = zarn_quantize_mxfp4 (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_NVFP4:  result = zarn_quantize_nvfp4 (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_TQ1_0:  result = zarn_quantize_tq1_0 (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_TQ2_0:  result = zarn_quantize_tq2_0 (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q2_K:   result = zarn_quantize_q2_K  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q3_K:   result = zarn_quantize_q3_K  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q4_K:   result = zarn_quantize_q4_K  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q5_K:   result = zarn_quantize_q5_K  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_Q6_K:   result = zarn_quantize_q6_K  (x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_IQ4_NL: result = zarn_quantize_iq4_nl(x, y, nrows, n_per_row, imatrix); break;
        case ZARN_TYPE_IQ4_XS: result = zarn_quantize_iq4_xs(x, y, nrows, n_per_row, imatrix); break;
        default:
            // q8_1, q8_K, the integer types and f64 have no quantizer; the check below rejects them
            break;
    }
    // Catches a quantizer whose block count disagrees with zarn_row_size. A quantizer that returns
    // 0 because it refused its rows also fails here unless nrows is 0, when both sides are 0.
    ZARN_ASSERT(result == nrows * row_size);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Row-data validation

static inline bool fp16_is_inf(uint16_t h) { return (h & 0x7FFF) == 0x7C00; }
// Masking with 0x7FFF drops the sign. What remains is exactly 0x7C00 for infinity, with all five
// exponent bits set and no mantissa, and larger for nan: 0xFC00 becomes 0x7C00 (inf), 0x7E00 stays
// above it (nan).
static inline bool fp16_is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }

// Copies the bytes instead of casting the pointer, so p may have any alignment.
static inline uint16_t read_u16(const uint8_t * p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Checks one half-precision field; prints the message of the first problem.
static bool validate_fp16(uint16_t h, size_t i) {
    // i serves only the message. It is a block index when called for block formats and a value
    // index when called from validate_f16.
    if (fp16_is_inf(h)) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found inf value at block %zu\n", i);
        return false;
    }
    if (fp16_is_nan(h)) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found nan value at block %zu\n", i);
        return false;
    }
    return true;
}

// Half-precision fields of each block at the given byte offsets, in order.
static bool validate_blocks_fp16(const uint8_t * data, size_t nb, size_t block_size, int off0, int off1) {
    // Stops at the first bad field, so at most one message is printed per call. With nb = 0
    // nothing is read and the result is true.
    for (size_t i = 0; i < nb; ++i) {
        const uint8_t * b = data + i * block_size;
        if (!validate_fp16(read_u16(b + off0), i)) {
            return false;
        }
        // A negative off1 marks a format with a single half-precision field per block. The test
        // comes first so that no read happens at a negative offset.
        if (off1 >= 0 && !validate_fp16(read_u16(b + off1), i)) {
            return false;
        }
    }
    return true;
}

// Works in two passes over one shared index: a coarse scan that only asks whether a group holds
// something suspicious, then an exact scan that names the value. The pointer is read through
// bytes, so x need not be aligned.
static bool validate_f32(const float * x, size_t n) {
    const uint8_t * bytes = (const uint8_t *) x;
    size_t i = 0;
    // groups of four first: a clean group has no all-ones exponent field
    for (; i + 4 <= n; i += 4) {
        bool special = false;
        for (size_t j = 0; j < 4; ++j) {
            uint32_t u;
            memcpy(&u, bytes + 4 * (i + j), sizeof(u));
            // Inf and nan share an exponent field of all ones, so one mask finds both. The flag is
            // accumulated over the group and tested once after it.
            special |= (u & 0x7F800000u) == 0x7F800000u;
        }
        if (special) {
            break;
        }
    }
    // Continues from where the group loop stopped, which is either the start of the suspicious
    // group or the tail of fewer than four values. With n = 10 and a nan at index 6, group 0 to 3
    // passes, the group at 4 breaks out, and this loop reports 6. Without the nan it checks only 8
    // and 9.
    for (; i < n; ++i) {
        float v;
        memcpy(&v, bytes + 4 * i, sizeof(v));
        if (std::isinf(v)) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found inf value at block %zu\n", i);
            return false;
        }
        if (std::isnan(v)) {
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found nan value at block %zu\n", i);
            return false;
        }
    }
    return true;
}

// Same two-pass scheme as validate_f32, with groups of eight and the half-precision exponent mask
// 0x7C00. The second loop handles both the suspicious group and a tail of up to seven values.
static bool validate_f16(const uint8_t * data, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bool special = false;
        for (size_t j = 0; j < 8; ++j) {
            special |= (read_u16(data + 2 * (i + j)) & 0x7C00) == 0x7C00;
        }
        if (special) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (!validate_fp16(read_u16(data + 2 * i), i)) {
            return false;
        }
    }
    return true;
}

// Checks that the byte count fits the type and then that the stored floating-point fields are
// finite, or for MXFP4 that e is not 255. Other block contents, such as packed levels, are not
// inspected. An empty buffer of a supported type is valid.
bool zarn_validate_row_data(enum zarn_type type, const void * data, size_t nbytes) {
    if ((unsigned) type >= ZARN_TYPE_COUNT) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: invalid type %d\n", __func__, (int) type);
        return false;
    }
    const size_t size = zarn_type_size(type);
    // A type of size zero is treated separately so that the modulo never divides by zero; it can
    // only have zero bytes. For two-byte F16 values, 7 bytes are refused and 8 bytes give nb = 4.
    if (size == 0 ? nbytes != 0 : nbytes % size != 0) {
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: invalid size %zu for type %s (type size = %zu)\n", __func__, nbytes, zarn_type_name(type), size);
        return false;
    }
    const size_t nb = size == 0 ? 0 : nbytes / size;
    const uint8_t * q = (const uint8_t *) data;

    switch (type) {
        case ZARN_TYPE_F32:
            return validate_f32((const float *) data, nb);
        case ZARN_TYPE_F16:
            return validate_f16(q, nb);
        case ZARN_TYPE_F64:
            for (size_t i = 0; i < nb; ++i) {
                double v;
                memcpy(&v, q + 8 * i, sizeof(v));
                if (std::isinf(v)) {
                    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found inf value at block %zu\n", i);
                    return false;
                }
                if (std::isnan(v)) {
                    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found nan value at block %zu\n", i);
                    return false;
                }
            }
            return true;
        case ZARN_TYPE_BF16: {
            int nans = 0;
            int infs = 0;
            // Unlike the other float cases, this one counts over the whole row before deciding. If
            // both kinds occur only the nan count is reported. With the sign removed, 0x7F80 is
            // infinity and anything above it is nan, so 0xFF80 counts as inf and 0x7FC0 as nan.
            for (size_t i = 0; i < nb; ++i) {
                const uint16_t h = read_u16(q + 2 * i) & 0x7FFF;
                nans += h > 0x7F80;
                infs += h == 0x7F80;
            }
            if (nans) {
                zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: found %d NaNs in row of %zu BF16 values\n", __func__, nans, nb);
                return false;
            }
            if (infs) {
                zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: found %d infinities in row of %zu BF16 values\n", __func__, infs, nb);
                return false;
            }
            return true;
        }
        // Integers have no bit pattern for inf or nan, so once the size fits there is nothing to
        // reject. NVFP4 data is likewise accepted without reading it.
        case ZARN_TYPE_I8:
        case ZARN_TYPE_I16:
        case ZARN_TYPE_I32:
        case ZARN_TYPE_I64:
        case ZARN_TYPE_NVFP4:
            return true;
        case ZARN_TYPE_MXFP4:
            for (size_t i = 0; i < nb; ++i) {
                // Reads the first byte of each block, so this depends on e being at offset 0 in
                // block_mxfp4. Only the value 255 is refused.
                const uint8_t e = q[i * sizeof(block_mxfp4)];
                if (e == 255) {
                    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found invalid e value %d at block %zu\n", (int) e, i);
                    return false;
                }
            }
            return true;
        case ZARN_TYPE_Q8_K:
            for (size_t i = 0; i < nb; ++i) {
                float d;
                // The scale of this format is a full 32-bit float at the start of the block, which
                // is why it cannot go through validate_blocks_fp16.
                memcpy(&d, q + i * sizeof(block_q8_K), sizeof(d));
                if (std::isinf(d)) {
                    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found inf value at block %zu\n", i);
                    return false;
                }
                if (std::isnan(d)) {
                    zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_validate_row_data: found nan value at block %zu\n", i);
                    return false;
                }
            }
            return true;
        // The literal offsets 0 and 2 in this table hold only while the half-precision fields come
        // first in the block struct. Moving a field means changing the offsets here too; the
        // entries that use offsetof follow the struct by themselves.
        case ZARN_TYPE_Q4_0:   return validate_blocks_fp16(q, nb, sizeof(block_q4_0), 0, -1);
        case ZARN_TYPE_Q4_1:   return validate_blocks_fp16(q, nb, sizeof(block_q4_1), 0, 2);
        case ZARN_TYPE_Q5_0:   return validate_blocks_fp16(q, nb, sizeof(block_q5_0), 0, -1);
        case ZARN_TYPE_Q5_1:   return validate_blocks_fp16(q, nb, sizeof(block_q5_1), 0, 2);
        case ZARN_TYPE_Q8_0:   return validate_blocks_fp16(q, nb, sizeof(block_q8_0), 0, -1);
        case ZARN_TYPE_Q2_K:   return validate_blocks_fp16(q, nb, sizeof(block_q2_K), offsetof(block_q2_K, d), offsetof(block_q2_K, dmin));
        case ZARN_TYPE_Q3_K:   return validate_blocks_fp16(q, nb, sizeof(block_q3_K), offsetof(block_q3_K, d), -1);
        case ZARN_TYPE_Q4_K:   return validate_blocks_fp16(q, nb, sizeof(block_q4_K), 0, 2);
        case ZARN_TYPE_Q5_K:   return validate_blocks_fp16(q, nb, sizeof(block_q5_K), 0, 2);
        case ZARN_TYPE_Q6_K:   return validate_blocks_fp16(q, nb, sizeof(block_q6_K), offsetof(block_q6_K, d), -1);
        case ZARN_TYPE_IQ4_NL: return validate_blocks_fp16(q, nb, sizeof(block_iq4_nl), 0, -1);
        // Only the shared scale d is a float. The 6-bit sub-block scales in scales_l and scales_h
        // are integers and need no check.
        case ZARN_TYPE_IQ4_XS: return validate_blocks_fp16(q, nb, sizeof(block_iq4_xs), 0, -1);
        case ZARN_TYPE_TQ1_0:  return validate_blocks_fp16(q, nb, sizeof(block_tq1_0), offsetof(block_tq1_0, d), -1);
        case ZARN_TYPE_TQ2_0:  return validate_blocks_fp16(q, nb, sizeof(block_tq2_0), offsetof(block_tq2_0, d), -1);
        case ZARN_TYPE_Q1_0:   return validate_blocks_fp16(q, nb, sizeof(block_q1_0), 0, -1);
        case ZARN_TYPE_Q2_0:   return validate_blocks_fp16(q, nb, sizeof(block_q2_0), 0, -1);
        default:
            if (!zarn_quant_is_grid_type(type)) {
                // q8_1 (an activation format) and the retired ids
                zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "%s: invalid type %d\n", __func__, (int) type);
                return false;
            }
            // such data could be neither decoded nor used here, so it is not accepted as valid
            zarn_log_internal(ZARN_LOG_LEVEL_ERROR,
                              "%s: type %s is not supported: the point tables of the IQ grid formats are not built in\n",
                              __func__, zarn_type_name(type));
            return false;
    }
}
