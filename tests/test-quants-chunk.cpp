// Chunk quantization entry points and row-data validation.

#include "fixtures/quants-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks where zarn_quantize_chunk writes, how many bytes it returns and what it refuses, and then
// which buffers zarn_validate_row_data accepts and what it prints for the others. Refusals come in
// two kinds: unusable data, row lengths or types give a return of 0 and a log line, while broken
// calling rules abort through ZARN_ASSERT. Output buffers are often prefilled with a marker such
// as 0x5A, so that bytes written in the wrong place, or before a refusal, show up. Log text is
// read through a log_capture that lives for one scope, and validator output through captured
// stderr, so expected messages belong to a single call.
const zarn_type k_grid_types[] = {
    ZARN_TYPE_IQ2_XXS, ZARN_TYPE_IQ2_XS, ZARN_TYPE_IQ2_S, ZARN_TYPE_IQ3_XXS, ZARN_TYPE_IQ3_S,
    ZARN_TYPE_IQ1_S,   ZARN_TYPE_IQ1_M,
};

} // namespace

// The start argument counts elements from the beginning of the tensor and applies to source and
// destination alike, so callers pass both base pointers unshifted.
TEST(quantize_chunk, plain_types_land_at_their_element_positions) {
    const std::vector<float> src = quant_normal_values(1, 1024);
    std::vector<float> dst(1024, -7.0f);
    // Start 512 with 2 rows of 256 covers elements 512 to 1023, which is 512 floats or 2048 bytes.
    EXPECT_EQ(zarn_quantize_chunk(ZARN_TYPE_F32, src.data(), dst.data(), 512, 2, 256, nullptr), 2048u);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(dst[i], -7.0f) << i;
    for (int i = 512; i < 1024; ++i) ASSERT_EQ(dst[i], src[i]) << i;

    std::vector<zarn_fp16_t> h(1024, 0x1234);
    EXPECT_EQ(zarn_quantize_chunk(ZARN_TYPE_F16, src.data(), h.data(), 256, 1, 256, nullptr), 512u);
    // Elements 255 and 512 are the neighbours just outside the written range 256 to 511, so an
    // offset or length wrong by one overwrites a marker. The 256 half values make up the 512 bytes
    // returned.
    EXPECT_EQ(h[255], 0x1234);
    EXPECT_EQ(h[256], zarn_fp32_to_fp16(src[256]));
    EXPECT_EQ(h[512], 0x1234);
}

// Takes the row quantizer's output for the whole tensor as the reference and rebuilds it from
// chunks in mixed order. This holds only if a row's bytes do not depend on its neighbours or on
// the order of the calls, which is what lets chunks be handled separately.
TEST(quantize_chunk, rows_go_to_their_place_and_match_the_row_quantizer) {
    const int64_t n_per_row = 1024;
    const int64_t nrows_total = 4;
    const std::vector<float> src = quant_normal_values(2, (size_t) (n_per_row * nrows_total));
    std::vector<float> imatrix(n_per_row);
    // The weights cycle through 0.5, 1.5, 2.5, 3.5 and 4.5, so they differ by column, and the same
    // 1024 weights serve all four rows.
    for (size_t i = 0; i < imatrix.size(); ++i) imatrix[i] = 0.5f + (float) (i % 5);
    for (const quant_format & f : k_quant_formats) {
        // The casts give both list elements one type; without them the braced list could not be
        // deduced from nullptr and a float pointer.
        for (const float * qw : { (const float *) nullptr, (const float *) imatrix.data() }) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(f.type) << (qw ? " weighted" : ""));
            const size_t row_size = zarn_row_size(f.type, n_per_row);
            std::vector<uint8_t> whole(row_size * nrows_total);
            ASSERT_EQ(f.quantize(src.data(), whole.data(), nrows_total, n_per_row, qw), whole.size());
            std::vector<uint8_t> chunked(whole.size(), 0x5A);
            // rows 1 and 2, then row 3, then row 0: each lands at its own offset
            EXPECT_EQ(zarn_quantize_chunk(f.type, src.data(), chunked.data(), 1 * n_per_row, 2, n_per_row, qw), 2 * row_size);
            // Rows 1 and 2 are written by now, but byte 0 belongs to row 0 and must still hold the
            // marker.
            EXPECT_EQ(chunked[0], 0x5A);
            EXPECT_EQ(zarn_quantize_chunk(f.type, src.data(), chunked.data(), 3 * n_per_row, 1, n_per_row, qw), row_size);
            EXPECT_EQ(zarn_quantize_chunk(f.type, src.data(), chunked.data(), 0, 1, n_per_row, qw), row_size);
            // The three calls together cover the four rows, so a marker byte left over or a row
            // put in the wrong place breaks the equality.
            EXPECT_EQ(chunked, whole);
        }
    }
    // the example of a q4_0 tensor: 3 rows of 4096 values are 6912 bytes
    const std::vector<float> big = quant_normal_values(3, 4 * 4096);
    // A row of 4096 values is 128 blocks of 32 at 18 bytes each, or 2304 bytes. The call below
    // starts at row 1 and fills the last three rows.
    std::vector<uint8_t> dst(4 * 2304);
    EXPECT_EQ(zarn_quantize_chunk(ZARN_TYPE_Q4_0, big.data(), dst.data(), 4096, 3, 4096, nullptr), 6912u);
}

TEST(quantize_chunk, n_per_row_not_multiple_of_block_fails_instead_of_dropping_tail) {
    // 300 values per row of q4_0 used to quantize 9 blocks, drop 12 values and report 9 * 18 bytes per row
    struct { zarn_type type; int64_t n_per_row; const char * want; } cases[] = {
        { ZARN_TYPE_Q4_0, 300, "zarn_quantize_chunk: n_per_row = 300 is not a multiple of the block size 32 of q4_0\n" },
        { ZARN_TYPE_Q4_K, 512 + 32, "zarn_quantize_chunk: n_per_row = 544 is not a multiple of the block size 256 of q4_K\n" },
        { ZARN_TYPE_TQ1_0, 100, "zarn_quantize_chunk: n_per_row = 100 is not a multiple of the block size 256 of tq1_0\n" },
        { ZARN_TYPE_NVFP4, 96, "zarn_quantize_chunk: n_per_row = 96 is not a multiple of the block size 64 of nvfp4\n" },
    };
    // 2048 values are enough for the widest case, two rows of 544.
    const std::vector<float> src = quant_normal_values(4, 2048);
    for (const auto & c : cases) {
        SCOPED_TRACE(zarn_type_name(c.type));
        std::vector<uint8_t> dst(4096, 0x5A);
        // Created anew for each case, so the count of lines below covers this one call.
        log_capture log;
        EXPECT_EQ(zarn_quantize_chunk(c.type, src.data(), dst.data(), 0, 2, c.n_per_row, nullptr), 0u);
        // Fatal, because lines[0] is read next. One line is expected although two rows are
        // requested, so the length is reported per call and not per row.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.want);
        EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0x5A)) << "nothing written";
    }
    // the row quantizers themselves refuse as well
    const quant_format & q5 = k_quant_formats[2];
    // The index depends on the order of k_quant_formats. If the table is reordered the test stops
    // here, before it compares a message that names q5_0.
    ASSERT_EQ(q5.type, ZARN_TYPE_Q5_0);
    std::vector<uint8_t> dst(4096);
    log_capture log;
    // 40 values are one block of 32 and 8 left over. The message starts with the row quantizer's
    // own name, not with zarn_quantize_chunk.
    EXPECT_EQ(q5.quantize(src.data(), dst.data(), 1, 40, nullptr), 0u);
    EXPECT_EQ(log.text, "quantize_q5_0: n_per_row = 40 is not a multiple of the block size 32 of q5_0\n");
}

// The bad values sit in the middle, at the last column and at the first column of a row, so a scan
// that misses either end of a row is caught. Both signs of infinity are reported as "inf".
TEST(quantize_chunk, non_finite_row_reported_invalid_instead_of_nan_scales) {
    const int64_t n_per_row = 256;
    struct { float bad; int64_t row, col; const char * word; } cases[] = {
        { NAN, 2, 17, "nan" },
        { INFINITY, 1, 255, "inf" },
        { -INFINITY, 3, 0, "inf" },
    };
    for (const quant_format & f : k_quant_formats) {
        for (const auto & c : cases) {
            SCOPED_TRACE(testing::Message() << zarn_type_name(f.type) << " " << c.word);
            std::vector<float> src = quant_normal_values(5, 4 * n_per_row);
            // For the nan case this is element 2 * 256 + 17 = 529.
            src[c.row * n_per_row + c.col] = c.bad;
            const size_t row_size = zarn_row_size(f.type, n_per_row);
            std::vector<uint8_t> dst(4 * row_size, 0x5A);
            {
                log_capture log;
                // rows 1..3 of the tensor: the message names the tensor's row
                const int64_t start_row = c.row == 0 ? 0 : 1;
                EXPECT_EQ(zarn_quantize_chunk(f.type, src.data(), dst.data(), start_row * n_per_row, 4 - start_row,
                                              n_per_row, nullptr), 0u);
                // The row is counted from the start of the tensor: the nan sits in the second row
                // of this chunk but must be reported as row 2.
                const std::string want = "zarn_quantize_chunk: row " + std::to_string(c.row) + " is invalid: " +
                                         c.word + " value at column " + std::to_string(c.col) + "\n";
                EXPECT_EQ(log.text, want);
                // In the nan case row 1 is finite and comes before the bad row, yet it has to keep
                // its marker bytes too. The rows must therefore be checked before the first one is
                // written.
                EXPECT_EQ(dst, std::vector<uint8_t>(4 * row_size, 0x5A)) << "nothing written";
            }
            {
                log_capture log;
                EXPECT_EQ(f.quantize(src.data(), dst.data(), 4, n_per_row, nullptr), 0u);
                // Matches just the common middle part of the message, since the text before it is
                // not fixed here. The return value of 0 is still required.
                EXPECT_NE(log.text.find(" is invalid: "), std::string::npos) << log.text;
            }
        }
    }
}

TEST(quantize_chunk, grid_formats_are_refused_by_name) {
    const std::vector<float> src = quant_normal_values(6, 512);
    // Weights are supplied so that a type that requires importance is refused for its tables and
    // not for a missing vector.
    const std::vector<float> imatrix(256, 1.0f);
    std::vector<uint8_t> dst(1024, 0x5A);
    for (zarn_type t : k_grid_types) {
        SCOPED_TRACE(zarn_type_name(t));
        const std::string name = zarn_type_name(t);
        // The three entry points share this ending and differ in the function name in front, so a
        // change of wording has to be made for all of them.
        const std::string tail = " cannot be quantized: the point tables of the IQ grid formats are not built in\n";
        {
            log_capture log;
            EXPECT_EQ(zarn_quantize_chunk(t, src.data(), dst.data(), 0, 2, 256, imatrix.data()), 0u);
            EXPECT_EQ(log.text, "zarn_quantize_chunk: type " + name + tail);
        }
        {
            log_capture log;
            const bool needs = zarn_quantize_requires_imatrix(t);
            // The query still gives a usable answer besides logging: true for iq2_xxs, iq2_xs and
            // iq1_s, and false for the other four grid types.
            EXPECT_EQ(needs, t == ZARN_TYPE_IQ2_XXS || t == ZARN_TYPE_IQ2_XS || t == ZARN_TYPE_IQ1_S);
            EXPECT_EQ(log.text, "zarn_quantize_requires_imatrix: type " + name + tail);
        }
        {
            log_capture log;
            zarn_quantize_init(t);
            EXPECT_EQ(log.text, "zarn_quantize_init: type " + name + tail);
        }
        // Both converters are null for these types, so code that calls through the traits has to
        // test the pointer first.
        EXPECT_EQ(zarn_get_type_traits(t)->from_float_ref, nullptr);
        EXPECT_EQ(zarn_get_type_traits(t)->to_float, nullptr);
    }
    // One buffer is reused for the seven types, so a stray write by one of them shows up here.
    EXPECT_EQ(dst, std::vector<uint8_t>(1024, 0x5A));
    for (const quant_format & f : k_quant_formats) {
        // The formats that can be quantized must accept a null importance pointer, which the other
        // tests here rely on.
        EXPECT_FALSE(zarn_quantize_requires_imatrix(f.type)) << zarn_type_name(f.type);
    }
    zarn_quantize_free(); // nothing to release; must not fail
}

TEST(quantize_chunk, traits_rows_name_the_converters) {
    for (const quant_format & f : k_quant_formats) {
        SCOPED_TRACE(zarn_type_name(f.type));
        // Compares function addresses, so the traits have to point to the very functions listed in
        // k_quant_formats and not to equivalent ones.
        EXPECT_EQ(zarn_get_type_traits(f.type)->from_float_ref, f.ref);
        EXPECT_EQ(zarn_get_type_traits(f.type)->to_float, f.dequantize);
    }
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_1)->from_float_ref, zarn_quantize_row_q8_1_ref);
    // q8_1 can be produced from floats but has no way back, while q8_K below has neither converter
    // in its traits.
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_1)->to_float, nullptr);
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_K)->from_float_ref, nullptr);
    EXPECT_EQ(zarn_get_type_traits(ZARN_TYPE_Q8_K)->to_float, nullptr);
}

// EXPECT_DEATH runs its statement in a child process and matches the text printed there, so the
// parent survives each abort. The patterns accept any line number, but they contain the asserted
// expressions, so rewording an assertion means changing them as well.
TEST(quantize_chunk_death, programming_errors_abort) {
    // The threadsafe style starts the test binary again for each death check instead of continuing
    // from a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> src = quant_normal_values(7, 1024);
    std::vector<uint8_t> dst(4096);
    // 32 is a block boundary of q4_0, so the block check lets it through, but it is not the start
    // of a 256-value row.
    EXPECT_DEATH(zarn_quantize_chunk(ZARN_TYPE_Q4_0, src.data(), dst.data(), 32, 1, 256, nullptr),
                 "zarn/src/zarn:[0-9]+: ZARN_ASSERT\\(start % n_per_row == 0\\) failed");
    // 16 breaks both the block and the row rule. The expected text is that of the block check, so
    // that check has to run first.
    EXPECT_DEATH(zarn_quantize_chunk(ZARN_TYPE_Q4_0, src.data(), dst.data(), 16, 1, 256, nullptr),
                 "ZARN_ASSERT\\(start % type_traits\\[type\\].blck_size == 0\\) failed");
    // A start of 0 passes the alignment checks, so this call gets as far as the comparison of the
    // bytes produced with the bytes expected.
    EXPECT_DEATH(zarn_quantize_chunk(ZARN_TYPE_Q8_K, src.data(), dst.data(), 0, 1, 256, nullptr),
                 "ZARN_ASSERT\\(result == nrows \\* row_size\\) failed");
    // This quantizer aborts on a row length that does not fit, whereas quantize_q5_0 above logs a
    // message and returns 0.
    EXPECT_DEATH(zarn_quantize_iq4_nl(src.data(), dst.data(), 1, 48, nullptr),
                 "zarn/src/zarn-quants:[0-9]+: ZARN_ASSERT\\(n_per_row%QK4_NL == 0\\) failed");
    EXPECT_DEATH(zarn_quantize_row_iq4_xs_ref(src.data(), dst.data(), 512 + 32),
                 "ZARN_ASSERT\\(n_per_row%QK_K == 0\\) failed");
}

// ---------------------------------------------------------------------------------------------
// Validation

namespace {

// Returns what the validator printed and stores its verdict in *ok, so ok must not be null.
// GoogleTest allows one stderr capture at a time, so this must not be called while another one is
// open.
std::string validate_output(zarn_type type, const void * data, size_t nbytes, bool * ok) {
    testing::internal::CaptureStderr();
    *ok = zarn_validate_row_data(type, data, nbytes);
    return testing::internal::GetCapturedStderr();
}

// Copies the values in the machine's own byte order, as the validator will read them. An
// initializer_list is contiguous, so a single memcpy from begin() is enough.
std::vector<uint8_t> f32_bytes(std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.begin(), b.size());
    return b;
}

std::vector<uint8_t> u16_bytes(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Builds n_blocks zeroed blocks and overwrites two bytes in one of them, so a complaint can come
// from that pattern alone. bad_block counts from 0 and offset from the start of the block: 2 and 2
// place the pattern two bytes into the third block. offset + 2 must not exceed the block size.
std::vector<uint8_t> blocks_with_half(zarn_type type, size_t n_blocks, size_t bad_block, size_t offset, uint16_t bits) {
    const size_t size = zarn_type_size(type);
    std::vector<uint8_t> b(n_blocks * size, 0);
    std::memcpy(b.data() + bad_block * size + offset, &bits, 2);
    return b;
}

} // namespace

// The expected strings also fix the order of the checks. Type 5 with 18 bytes is reported for its
// size, so the size is tested before that type is rejected, and a type size of 0 must be handled
// there. An empty buffer does not excuse a bad type: q8_1 and type 4 are invalid even with 0
// bytes.
TEST(validate_row_data, messages) {
    struct vcase {
        zarn_type            type;
        std::vector<uint8_t> data;
        size_t               nbytes; // SIZE_MAX: the size of data
        const char *         want;   // "" when valid
    };
    std::vector<float> f32(16, 1.0f);
    // An infinity follows at index 7, but one message about block 3 is expected, so the scan stops
    // at the first bad value. For f32 a block is one value, so the block number is the element
    // index.
    f32[3] = NAN;
    f32[7] = INFINITY;
    std::vector<uint8_t> f32_nan_inf(f32.size() * 4);
    std::memcpy(f32_nan_inf.data(), f32.data(), f32_nan_inf.size());

    std::vector<uint16_t> bf(100, 0x3F80);
    // In bf16 an exponent of all ones is an infinity when the mantissa is zero and a NaN
    // otherwise, so this row holds two NaNs and, at index 30, one infinity. The expected message
    // counts the NaNs over the whole row and leaves the infinity out.
    bf[10] = 0x7FC0;
    bf[20] = 0xFF81;
    bf[30] = 0x7F80;
    std::vector<uint8_t> bf_bytes(200);
    std::memcpy(bf_bytes.data(), bf.data(), 200);
    std::vector<uint16_t> bfi(40, 0x3F80);
    // The bad value is the last of the 40, so a scan that drops the tail misses it. No NaN is
    // present, which lets the infinity count be reported.
    bfi[39] = 0xFF80;
    std::vector<uint8_t> bf_inf(80);
    std::memcpy(bf_inf.data(), bfi.data(), 80);

    std::vector<uint8_t> mx(5 * 17, 0);
    // Blocks are 17 bytes with the e value in the first one, so byte 51 is the e value of block 3.
    // 255 is rejected there, while the next buffer shows that 254 passes.
    mx[3 * 17] = 255;
    std::vector<uint8_t> mx_ok(5 * 17, 254);
    // Three blocks of 36 bytes with every bit set must pass.
    std::vector<uint8_t> nv(3 * 36, 0xFF);
    // Finite as a double but far beyond the float range of about 3.4e38. A check that narrowed to
    // float first would see an infinity and reject a valid buffer.
    const double big = 1e300;
    std::vector<uint8_t> f64(16);
    std::memcpy(f64.data(), &big, 8);
    const double nbig = -1e300;
    std::memcpy(f64.data() + 8, &nbig, 8);
    std::vector<uint8_t> f64_inf(16);
    const double inf = INFINITY;
    std::memcpy(f64_inf.data() + 8, &inf, 8);
    std::vector<uint8_t> q8k(2 * 292, 0);
    const float fnan = NAN;
    // The q8_K block is 292 bytes and starts with a float, so this spoils the second block and
    // leaves the first one zero.
    std::memcpy(q8k.data() + 292, &fnan, 4);

    // For half values, 0x7C00 and 0xFC00 are the infinities, the same exponent with a nonzero
    // mantissa (0x7C01, 0x7E00, 0xFE00) is a NaN, and 0x7BFF is the largest finite value. In block
    // formats the pattern counts only where a scale is stored: in q6_K 0x7C00 is an error at
    // offset 208 but plain data at offset 0.
    const vcase cases[] = {
        { (zarn_type) 43, {}, 0, "zarn_validate_row_data: invalid type 43\n" },
        { ZARN_TYPE_Q4_0, std::vector<uint8_t>(35), SIZE_MAX, "zarn_validate_row_data: invalid size 35 for type q4_0 (type size = 18)\n" },
        { ZARN_TYPE_F32, f32_nan_inf, SIZE_MAX, "zarn_validate_row_data: found nan value at block 3\n" },
        { ZARN_TYPE_F32, f32_bytes({ 1, 2, 3, 4, 5, INFINITY }), SIZE_MAX, "zarn_validate_row_data: found inf value at block 5\n" },
        { ZARN_TYPE_F16, u16_bytes({ 0, 0, 0x7C00 }), SIZE_MAX, "zarn_validate_row_data: found inf value at block 2\n" },
        { ZARN_TYPE_F16, u16_bytes({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC00 }), SIZE_MAX, "zarn_validate_row_data: found inf value at block 9\n" },
        { ZARN_TYPE_F16, u16_bytes({ 0x7C01 }), SIZE_MAX, "zarn_validate_row_data: found nan value at block 0\n" },
        { ZARN_TYPE_F16, u16_bytes({ 0x3C00, 0xFE00 }), SIZE_MAX, "zarn_validate_row_data: found nan value at block 1\n" },
        { ZARN_TYPE_F16, u16_bytes({ 0x7BFF, 0xFBFF, 0x0001 }), SIZE_MAX, "" },
        { ZARN_TYPE_BF16, bf_bytes, SIZE_MAX, "zarn_validate_row_data: found 2 NaNs in row of 100 BF16 values\n" },
        { ZARN_TYPE_BF16, bf_inf, SIZE_MAX, "zarn_validate_row_data: found 1 infinities in row of 40 BF16 values\n" },
        { ZARN_TYPE_Q4_1, blocks_with_half(ZARN_TYPE_Q4_1, 4, 2, 2, 0x7E00), SIZE_MAX, "zarn_validate_row_data: found nan value at block 2\n" },
        { ZARN_TYPE_Q4_1, blocks_with_half(ZARN_TYPE_Q4_1, 4, 1, 0, 0x7C00), SIZE_MAX, "zarn_validate_row_data: found inf value at block 1\n" },
        { ZARN_TYPE_Q2_K, blocks_with_half(ZARN_TYPE_Q2_K, 2, 1, 82, 0xFC00), SIZE_MAX, "zarn_validate_row_data: found inf value at block 1\n" },
        { ZARN_TYPE_Q3_K, blocks_with_half(ZARN_TYPE_Q3_K, 2, 0, 108, 0x7D00), SIZE_MAX, "zarn_validate_row_data: found nan value at block 0\n" },
        { ZARN_TYPE_Q6_K, blocks_with_half(ZARN_TYPE_Q6_K, 3, 2, 208, 0x7C00), SIZE_MAX, "zarn_validate_row_data: found inf value at block 2\n" },
        { ZARN_TYPE_Q6_K, blocks_with_half(ZARN_TYPE_Q6_K, 3, 2, 0, 0x7C00), SIZE_MAX, "" },
        { ZARN_TYPE_Q5_K, blocks_with_half(ZARN_TYPE_Q5_K, 3, 1, 2, 0x7C00), SIZE_MAX, "zarn_validate_row_data: found inf value at block 1\n" },
        { ZARN_TYPE_TQ1_0, blocks_with_half(ZARN_TYPE_TQ1_0, 2, 1, 52, 0x7C00), SIZE_MAX, "zarn_validate_row_data: found inf value at block 1\n" },
        { ZARN_TYPE_TQ2_0, blocks_with_half(ZARN_TYPE_TQ2_0, 2, 0, 64, 0x7E00), SIZE_MAX, "zarn_validate_row_data: found nan value at block 0\n" },
        { ZARN_TYPE_IQ4_XS, blocks_with_half(ZARN_TYPE_IQ4_XS, 2, 1, 0, 0x7E00), SIZE_MAX, "zarn_validate_row_data: found nan value at block 1\n" },
        { ZARN_TYPE_Q1_0, blocks_with_half(ZARN_TYPE_Q1_0, 2, 1, 0, 0x7E00), SIZE_MAX, "zarn_validate_row_data: found nan value at block 1\n" },
        { ZARN_TYPE_MXFP4, mx, SIZE_MAX, "zarn_validate_row_data: found invalid e value 255 at block 3\n" },
        { ZARN_TYPE_MXFP4, mx_ok, SIZE_MAX, "" },
        { ZARN_TYPE_NVFP4, nv, SIZE_MAX, "" },
        { ZARN_TYPE_F64, f64, SIZE_MAX, "" },
        { ZARN_TYPE_F64, f64_inf, SIZE_MAX, "zarn_validate_row_data: found inf value at block 1\n" },
        { ZARN_TYPE_Q8_K, q8k, SIZE_MAX, "zarn_validate_row_data: found nan value at block 1\n" },
        { ZARN_TYPE_Q8_1, std::vector<uint8_t>(36), SIZE_MAX, "zarn_validate_row_data: invalid type 9\n" },
        { ZARN_TYPE_Q8_1, {}, 0, "zarn_validate_row_data: invalid type 9\n" },
        { (zarn_type) 4, {}, 0, "zarn_validate_row_data: invalid type 4\n" },
        { (zarn_type) 5, std::vector<uint8_t>(18), SIZE_MAX, "zarn_validate_row_data: invalid size 18 for type DEPRECATED (type size = 0)\n" },
        { ZARN_TYPE_I32, std::vector<uint8_t>(6), SIZE_MAX, "zarn_validate_row_data: invalid size 6 for type i32 (type size = 4)\n" },
        { ZARN_TYPE_I8, std::vector<uint8_t>(3, 0xFF), SIZE_MAX, "" },
        { ZARN_TYPE_IQ2_XXS, std::vector<uint8_t>(66), SIZE_MAX,
          "zarn_validate_row_data: type iq2_xxs is not supported: the point tables of the IQ grid formats are not built in\n" },
        { ZARN_TYPE_IQ1_M, {}, 0,
          "zarn_validate_row_data: type iq1_m is not supported: the point tables of the IQ grid formats are not built in\n" },
    };
    for (const vcase & c : cases) {
        const size_t nbytes = c.nbytes == SIZE_MAX ? c.data.size() : c.nbytes;
        SCOPED_TRACE(testing::Message() << "type " << (int) c.type << " nbytes " << nbytes << ": " << c.want);
        bool ok = false;
        const std::string out = validate_output(c.type, c.data.data(), nbytes, &ok);
        EXPECT_EQ(out, c.want);
        // The verdict must agree with the text: silence means valid and a message means invalid,
        // so printing a complaint and still returning true fails here.
        EXPECT_EQ(ok, c.want[0] == '\0');
    }
}

TEST(validate_row_data, empty_and_quantized_output_is_valid) {
    for (int t = 0; t < ZARN_TYPE_COUNT; ++t) {
        const zarn_type type = (zarn_type) t;
        // These types are rejected even for empty input, as the cases above show for q8_1 and
        // iq1_m, and a type size of 0 marks an id with no data layout.
        if (zarn_type_size(type) == 0 || type == ZARN_TYPE_Q8_1 || zarn_quant_is_grid_type(type)) {
            continue;
        }
        bool ok = false;
        // With 0 bytes the null pointer must not be read, and the result is valid with nothing
        // printed.
        EXPECT_EQ(validate_output(type, nullptr, 0, &ok), "") << zarn_type_name(type);
        EXPECT_TRUE(ok);
    }
    const std::vector<float> src = quant_normal_values(8, 4096);
    for (const quant_format & f : k_quant_formats) {
        std::vector<uint8_t> q(zarn_row_size(f.type, 4096));
        ASSERT_EQ(f.quantize(src.data(), q.data(), 1, 4096, nullptr), q.size());
        bool ok = false;
        // Ties the two halves together: what a quantizer writes for finite input has to be
        // accepted by the validator without a message.
        EXPECT_EQ(validate_output(f.type, q.data(), q.size(), &ok), "") << zarn_type_name(f.type);
        EXPECT_TRUE(ok);
    }
}
