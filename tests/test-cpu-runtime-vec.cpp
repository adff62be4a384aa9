// Row kernels, row conversions, lookup tables and scalar element access of the CPU backend.
#include "zarn-cpu.h"
#include "zarn.h"

#include "../zarn/src/zarn-cpu/traits.h"
#include "../zarn/src/zarn-cpu/vec.h"
#include "fixtures/cpu-forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

// Tests compare floats through their bit patterns because float equality takes +0 and -0 as equal
// and a NaN as unequal to itself. The patterns tell the two zeros apart and let two NaNs with the
// same payload match.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
// Builds values that need an exact pattern, such as the signalling NaN 0x7F800001 fed to the
// conversions below.
float    from_bits(uint32_t u) { return std::bit_cast<float>(u); }

// One instruction-set form of the kernels. The name is more than a label: the tests choose the
// function pointer by it, comparing with "avx2" (and with "generic" where that form is in the
// list) and taking the AVX-512 pointer for whatever is left. A form under a new name would
// therefore run the AVX-512 kernels until those choices are extended.
struct form_set {
    const char * name;
    bool         available;
};

// The wide forms this processor can run; the generic form is the reference for them.
std::vector<form_set> wide_forms() {
    std::vector<form_set> f;
    // Forms the processor lacks stay in the list with available false, so that a caller can report
    // them; a caller has to test the flag before it calls such a form's kernel.
    for (const cpu_form & w : cpu_wide_forms()) {
        f.push_back({ w.name, w.runs });
    }
    return f;
}

// The generic form and the wide forms this processor runs; each one it lacks is reported skipped.
std::vector<form_set> runnable_forms() {
    // The generic form comes first and is always marked available, so a test that walks this list
    // checks something on a processor with neither wide form.
    std::vector<form_set> f = { { "generic", true } };
    for (const form_set & w : wide_forms()) {
        if (w.available) {
            f.push_back(w);
        } else {
            std::cout << "[ skipped  ] " << w.name << ": this processor lacks it\n";
        }
    }
    return f;
}

// The same n, seed and scale give the same row within a build, so a failing length can be run
// again alone. How the standard library maps generator output to floats is its own choice, so
// expectations are computed from the row and not written down as constants. Values lie between
// -scale and scale, and n = 0 gives an empty row whose data() may be null.
std::vector<float> random_row(int n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// Lengths at, just below and just above 4, 8, 16, 32 and 64, where a kernel passes from whole
// vector steps to its tail: 31 leaves the longest rest of a 16-value step, 33 leaves one value
// after two steps. 0 checks the empty row, and the long ones let rounding differences build up
// over many steps.
const int k_lengths[] = { 0, 1, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 100, 255, 256, 1000, 4096 };

// Holds each wide kernel to the exact bits of the generic one, not to a tolerance. The generic
// form thus fixes the order of additions and the roundings, and a change to it has to be matched
// in the wide forms.
TEST(cpu_vec, wide_dot_products_give_the_generic_bits) {
    using dot_fn = void (*)(int, float *, size_t, const void *, size_t, const void *, size_t, int);
    // The row holds pointers to both wide kernels whatever the processor supports. Taking the
    // address runs nothing; the availability test in the loop below is what keeps an unsupported
    // kernel from being called.
    struct dot_forms { const char * name; dot_fn generic, avx2, avx512; zarn_type type; };
    const dot_forms dots[] = {
        { "f32",  zarn_vec_dot_f32_generic,  CPU_FORM_AVX2(zarn_vec_dot_f32),  CPU_FORM_AVX512(zarn_vec_dot_f32),  ZARN_TYPE_F32  },
        { "f16",  zarn_vec_dot_f16_generic,  CPU_FORM_AVX2(zarn_vec_dot_f16),  CPU_FORM_AVX512(zarn_vec_dot_f16),  ZARN_TYPE_F16  },
        { "bf16", zarn_vec_dot_bf16_generic, CPU_FORM_AVX2(zarn_vec_dot_bf16), CPU_FORM_AVX512(zarn_vec_dot_bf16), ZARN_TYPE_BF16 },
    };
    for (const form_set & form : wide_forms()) {
        if (!form.available) {
            std::cout << "[ skipped  ] " << form.name << ": this processor lacks it\n";
            continue;
        }
        for (const dot_forms & d : dots) {
            for (int n : k_lengths) {
                SCOPED_TRACE(testing::Message() << form.name << " " << d.name << " n=" << n);
                // x and y take different seeds. With one seed they would be the same row, each
                // product a square, and the sum would have no cancellation to bring out a
                // difference in the order of additions.
                const std::vector<float> x = random_row(n, 1 + n, 3.0f);
                const std::vector<float> y = random_row(n, 7 + n, 3.0f);
                std::vector<zarn_fp16_t> xh(n), yh(n);
                std::vector<zarn_bf16_t> xb(n), yb(n);
                zarn_cpu_fp32_to_fp16(x.data(), xh.data(), n);
                zarn_cpu_fp32_to_fp16(y.data(), yh.data(), n);
                zarn_cpu_fp32_to_bf16(x.data(), xb.data(), n);
                zarn_cpu_fp32_to_bf16(y.data(), yb.data(), n);
                // The kernels take untyped pointers, so the compiler cannot catch a row of the
                // wrong element type. The choice here has to follow d.type: f16 and bf16 rows are
                // both 16 bits wide and would be read without complaint as each other.
                const void * px = d.type == ZARN_TYPE_F16 ? (const void *) xh.data() : d.type == ZARN_TYPE_BF16 ? (const void *) xb.data() : (const void *) x.data();
                const void * py = d.type == ZARN_TYPE_F16 ? (const void *) yh.data() : d.type == ZARN_TYPE_BF16 ? (const void *) yb.data() : (const void *) y.data();
                // The two results start from different values. If both kernels returned without
                // writing, for example on n = 0, the comparison would see -1 against -2 and fail
                // instead of passing on an untouched result.
                float ref = -1.0f, got = -2.0f;
                d.generic(n, &ref, 0, px, 0, py, 0, 1);
                (std::strcmp(form.name, "avx2") == 0 ? d.avx2 : d.avx512)(n, &got, 0, px, 0, py, 0, 1);
                EXPECT_EQ(bits(ref), bits(got));
            }
        }
    }
}

// Three rows walked together: every form gives each row the generic one-row bits, at its own result
// slot, reading only its own row (rows apart by more than their length, results apart by bs).
TEST(cpu_vec, three_row_dot_products_give_each_row_the_generic_bits) {
    using dot_fn = void (*)(int, float *, size_t, const void *, size_t, const void *, size_t, int);
    using dot3_fn = void (*)(int, float *, size_t, const void *, size_t, const void *);
    // The reference is the one-row generic kernel in `one`. The generic three-row kernel is itself
    // under test, next to the entry point and the wide forms, so an error common to the three-row
    // kernels still shows.
    struct dot3_forms { const char * name; dot_fn one; dot3_fn generic, entry, avx2, avx512; zarn_type type; };
    const dot3_forms dots[] = {
        { "f32",  zarn_vec_dot_f32_generic,  zarn_vec_dot3_f32_generic,  zarn_vec_dot3_f32,  CPU_FORM_AVX2(zarn_vec_dot3_f32),
          CPU_FORM_AVX512(zarn_vec_dot3_f32),  ZARN_TYPE_F32 },
        { "f16",  zarn_vec_dot_f16_generic,  zarn_vec_dot3_f16_generic,  zarn_vec_dot3_f16,  CPU_FORM_AVX2(zarn_vec_dot3_f16),
          CPU_FORM_AVX512(zarn_vec_dot3_f16),  ZARN_TYPE_F16 },
        { "bf16", zarn_vec_dot_bf16_generic, zarn_vec_dot3_bf16_generic, zarn_vec_dot3_bf16, CPU_FORM_AVX2(zarn_vec_dot3_bf16),
          CPU_FORM_AVX512(zarn_vec_dot3_bf16), ZARN_TYPE_BF16 },
    };
    for (const dot3_forms & d : dots) {
        std::vector<std::pair<const char *, dot3_fn>> forms = { { "generic", d.generic }, { "entry", d.entry } };
        for (const form_set & form : wide_forms()) {
            if (form.available) {
                // Wide forms are added only when the processor runs them, without a skip message.
                // The generic and entry kernels are in the list from the start, so it is not
                // empty.
                forms.push_back({ form.name, std::strcmp(form.name, "avx2") == 0 ? d.avx2 : d.avx512 });
            }
        }
        const size_t ts = zarn_type_size(d.type);
        for (int n : k_lengths) {
            // three rows of n values, each followed by a gap of 9 values
            const int stride = n + 9;
            // The gaps are filled with random values of the same range as the rows. A kernel that
            // reads past its n values, or steps by n instead of the stride, picks them up and its
            // bits change; zeros there would hide it.
            const std::vector<float> x = random_row(3 * stride, 3 + n, 3.0f);
            const std::vector<float> y = random_row(n, 11 + n, 3.0f);
            // Byte buffers let one loop serve the three element types, with ts as the size of an
            // element: 4 bytes for f32, 2 for f16 and bf16.
            std::vector<uint8_t> xr(x.size() * ts), yr(y.size() * ts);
            // Converts both rows to the type under test, and copies f32 rows as they are. The
            // emptiness check before the copy matters for y at n = 0, whose data may be null,
            // which memcpy does not accept even for zero bytes; x is not empty since its gaps
            // alone hold 27 values.
            for (const auto & [v, out] : { std::pair{ &x, &xr }, std::pair{ &y, &yr } }) {
                if (d.type == ZARN_TYPE_F16) zarn_cpu_fp32_to_fp16(v->data(), (zarn_fp16_t *) out->data(), (int64_t) v->size());
                else if (d.type == ZARN_TYPE_BF16) zarn_cpu_fp32_to_bf16(v->data(), (zarn_bf16_t *) out->data(), (int64_t) v->size());
                else if (!out->empty()) std::memcpy(out->data(), v->data(), out->size());
            }
            for (const auto & [fname, f] : forms) {
                if (f == nullptr) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << fname << " " << d.name << " n=" << n);
                float got[15];
                std::fill(std::begin(got), std::end(got), -7.0f);
                // The two strides have different units: results are 5 floats apart, while rows are
                // stride * ts bytes apart. For f16 and n = 7 the rows start at bytes 0, 32 and 64,
                // and the results go to got[0], got[5] and got[10].
                f(n, got, 5, xr.data(), stride * ts, yr.data());
                for (int r = 0; r < 3; r++) {
                    float ref = -1.0f;
                    d.one(n, &ref, 0, xr.data() + r * stride * ts, 0, yr.data(), 0, 1);
                    EXPECT_EQ(bits(ref), bits(got[5 * r])) << "row " << r;
                }
                for (int i = 0; i < 15; i++) {
                    // Slots 1 to 4, 6 to 9 and 11 to 14 lie between the results and have to keep
                    // their fill. A kernel that stores a whole vector of sums at once would
                    // overwrite them.
                    if (i % 5 != 0) {
                        EXPECT_EQ(got[i], -7.0f) << "wrote slot " << i;
                    }
                }
            }
        }
    }
}

// Rows of a low-rank term added to a product's results: every form gives each row in[r] plus the
// one-row bits of its dot product (f16 rows: of the row widened to f32, against m in f32), writes only
// its nrows results, and may write over in; f32 rows without in give the dot products alone (a
// product's short rows).
TEST(cpu_vec, row_dots_added_to_results_give_each_row_the_one_row_bits) {
    using rows_fn = void (*)(int, int64_t, float *, const float *, const void *, size_t, const float *);
    // The forms to run for one element type. The order of the two entries below is relied on
    // further down, where the wide f32 kernels are appended to elems[0] and the f16 kernels to
    // elems[1].
    struct elem_forms { zarn_type type; std::vector<std::pair<const char *, rows_fn>> forms; };
    std::vector<elem_forms> elems = {
        { ZARN_TYPE_F32, { { "generic", zarn_vec_dot_rows_add_f32_generic }, { "entry", zarn_vec_dot_rows_add_f32 } } },
        { ZARN_TYPE_F16, { { "generic", zarn_vec_dot_rows_add_f16_generic }, { "entry", zarn_vec_dot_rows_add_f16 } } },
    };
    for (const form_set & form : wide_forms()) {
        if (form.available) {
            const bool avx2 = std::strcmp(form.name, "avx2") == 0;
            elems[0].forms.push_back({ form.name, avx2 ? CPU_FORM_AVX2(zarn_vec_dot_rows_add_f32) : CPU_FORM_AVX512(zarn_vec_dot_rows_add_f32) });
            elems[1].forms.push_back({ form.name, avx2 ? CPU_FORM_AVX2(zarn_vec_dot_rows_add_f16) : CPU_FORM_AVX512(zarn_vec_dot_rows_add_f16) });
        }
    }
    // The row counts and lengths are picked for the paths they take. 53 rows are three groups of
    // sixteen and five more, which makes one three-row step and two single rows; a length of 24 is
    // one 16-value step and a rest of 8. When the grouping in a kernel changes, these numbers need
    // another look or a path goes untested.
    const struct { int n; int64_t nrows; int gap; const char * why; } cases[] = {
        { 16, 16, 0, "one group of sixteen rows of rank 16, back to back" },
        { 16, 53, 0, "groups of sixteen, then three-row and one-row steps" },
        { 16, 203, 0, "groups from four places in turn, then the groups and rows after them" },
        { 16, 2, 5, "fewer rows than a group, rows apart" },
        { 32, 35, 7, "two 16-value steps a row, rows apart" },
        { 64, 48, 0, "four steps a row" },
        { 8, 20, 0, "rows shorter than a step take the one-row kernel" },
        { 24, 17, 3, "a length past a step: the fused tail of the one-row kernel" },
        { 72, 50, 0, "rows longer than the f16 widening buffer's" },
        { 16, 0, 0, "no rows: nothing written" },
        { 0, 5, 0, "empty rows: the results stay in" },
    };
    for (const elem_forms & e : elems) {
        for (const auto & c : cases) {
            const int stride = c.n + c.gap;
            std::vector<float> x = random_row((int) c.nrows * stride, 5 + c.n, 3.0f);
            std::vector<zarn_fp16_t> xh(x.size());
            if (e.type == ZARN_TYPE_F16) {
                // the reference reads the values f16 holds
                zarn_cpu_fp32_to_fp16(x.data(), xh.data(), (int64_t) x.size());
                // Widening f16 to f32 is exact, so x now holds precisely what the f16 kernel will
                // read from xh. Without this step the reference would use the f32 values before
                // rounding, and the last bits would differ through no error of the kernel.
                zarn_cpu_fp16_to_fp32(xh.data(), x.data(), (int64_t) x.size());
            }
            const std::vector<float> m = random_row(c.n, 9 + c.n, 3.0f);
            const std::vector<float> in = random_row((int) c.nrows, 13, 50.0f);
            std::vector<float> want(in.size()), dots(in.size());
            for (int64_t r = 0; r < c.nrows; r++) {
                float d = 0.0f;
                zarn_vec_dot_f32_generic(c.n, &d, 0, x.data() + r * stride, 0, m.data(), 0, 1);
                // The dot product is finished and rounded first, and then added to in[r] with one
                // more rounding. A kernel that starts its running sum from in[r] would round at
                // each step beside a value of up to 50 and give other bits.
                want[(size_t) r] = in[(size_t) r] + d;
                dots[(size_t) r] = d;
            }
            const void * rows = e.type == ZARN_TYPE_F16 ? (const void *) xh.data() : (const void *) x.data();
            // The row stride is in bytes. For rows of 16 values with a gap of 5 it is 21 * 4 = 84
            // bytes in f32 and 42 in f16.
            const size_t bx = (size_t) stride * zarn_type_size(e.type);
            for (const auto & [fname, f] : e.forms) {
                if (f == nullptr) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << zarn_type_name(e.type) << " " << fname << ": " << c.why);
                // The second pass hands the same buffer in as both input and output, as a caller
                // does that adds the term straight onto its results. A kernel has to read in[r]
                // before it stores result r, also when it handles sixteen rows at once.
                for (const bool over : { false, true }) {
                    // One element more than there are rows, filled with -7. With no rows at all it
                    // is the only element, so the check after the loop also covers the case where
                    // nothing may be written.
                    std::vector<float> out(in.size() + 1, -7.0f);
                    if (over) {
                        std::copy(in.begin(), in.end(), out.begin());
                    }
                    f(c.n, c.nrows, out.data(), over ? out.data() : in.data(), rows, bx, m.data());
                    for (int64_t r = 0; r < c.nrows; r++) {
                        EXPECT_EQ(bits(want[(size_t) r]), bits(out[(size_t) r])) << "row " << r << (over ? ", written over in" : "");
                    }
                    EXPECT_EQ(out.back(), -7.0f) << "wrote past the rows";
                }
                // Passing no input row is tried for f32 rows only; the f16 kernels are not called
                // that way here. The results are held to the dot products themselves, with nothing
                // added.
                if (e.type == ZARN_TYPE_F32) {
                    std::vector<float> out(in.size() + 1, -7.0f);
                    f(c.n, c.nrows, out.data(), nullptr, rows, bx, m.data());
                    for (int64_t r = 0; r < c.nrows; r++) {
                        EXPECT_EQ(bits(dots[(size_t) r]), bits(out[(size_t) r])) << "row " << r << ", no in";
                    }
                    EXPECT_EQ(out.back(), -7.0f) << "wrote past the rows, no in";
                }
            }
        }
    }
}

// A term whose second half is stored transposed: every form gives each result in[j] plus +0 followed
// by the fused multiply-adds of its k rows' values in ascending order (OUT_PROD's bits; f16 values
// widened exactly), writes only its n results, and may write over in.
TEST(cpu_vec, transposed_term_rows_give_each_result_the_outer_product_bits) {
    using mad_fn = void (*)(int, int64_t, float *, const float *, const void *, size_t, const float *);
    // Laid out like the table of the test above: entry 0 is f32 and entry 1 is f16, and the wide
    // kernels are appended by those positions.
    struct elem_forms { zarn_type type; std::vector<std::pair<const char *, mad_fn>> forms; };
    std::vector<elem_forms> elems = {
        { ZARN_TYPE_F32, { { "generic", zarn_vec_mad_rows_add_f32_generic }, { "entry", zarn_vec_mad_rows_add_f32 } } },
        { ZARN_TYPE_F16, { { "generic", zarn_vec_mad_rows_add_f16_generic }, { "entry", zarn_vec_mad_rows_add_f16 } } },
    };
    for (const form_set & form : wide_forms()) {
        if (form.available) {
            const bool avx2 = std::strcmp(form.name, "avx2") == 0;
            elems[0].forms.push_back({ form.name, avx2 ? CPU_FORM_AVX2(zarn_vec_mad_rows_add_f32) : CPU_FORM_AVX512(zarn_vec_mad_rows_add_f32) });
            elems[1].forms.push_back({ form.name, avx2 ? CPU_FORM_AVX2(zarn_vec_mad_rows_add_f16) : CPU_FORM_AVX512(zarn_vec_mad_rows_add_f16) });
        }
    }
    // Here k counts rows and n the results, so a kernel's vectors run along n. With the 8 floats
    // of an AVX2 vector, 203 results are six steps of four vectors (192), one single vector (8)
    // and three results one by one. k = 0 and n = 0 ask for opposite things: each result written,
    // and none.
    const struct { int k; int64_t n; int gap; const char * why; } cases[] = {
        { 16, 64, 0, "rank 16, one step of four vectors" },
        { 16, 203, 0, "steps of four vectors, of one, then a tail of single results" },
        { 16, 2048, 0, "many steps, lines asked for ahead" },
        { 16, 640, 0, "lines asked for ahead on the first steps only, the last ones within the look-ahead of the end" },
        { 16, 37, 11, "rows apart: a part of each row of a longer matrix" },
        { 4, 100, 0, "a small rank" },
        { 1, 80, 0, "one row" },
        { 16, 5, 0, "fewer results than a vector" },
        { 16, 0, 0, "no results: nothing written" },
        { 0, 20, 0, "no rows: each result is in + 0" },
    };
    for (const elem_forms & e : elems) {
        for (const auto & c : cases) {
            const int64_t stride = c.n + c.gap;
            // At least one value is made even when k or n is 0, so data() points at real storage.
            // Otherwise the kernel could be handed a null row in the very cases that check it does
            // no reading.
            std::vector<float> x = random_row((int) std::max<int64_t>(1, c.k * stride), 7 + c.k, 3.0f);
            std::vector<zarn_fp16_t> xh(x.size());
            if (e.type == ZARN_TYPE_F16) {
                // the reference reads the values f16 holds
                zarn_cpu_fp32_to_fp16(x.data(), xh.data(), (int64_t) x.size());
                zarn_cpu_fp16_to_fp32(xh.data(), x.data(), (int64_t) x.size());
            }
            const std::vector<float> m = random_row(std::max(1, c.k), 11 + c.k, 3.0f);
            const std::vector<float> in = random_row((int) std::max<int64_t>(1, c.n), 17, 50.0f);
            std::vector<float> want((size_t) c.n);
            for (int64_t j = 0; j < c.n; j++) {
                // Result j walks down column j of the k rows, starting from +0. For k = 2 that is
                // fma(x[stride + j], m[1], fma(x[j], m[0], 0)). Each fused step rounds once, so a
                // separate multiply and add, or the rows in another order, can end in other bits.
                float t = 0.0f;
                for (int r = 0; r < c.k; r++) {
                    t = std::fma(x[(size_t) (r * stride + j)], m[(size_t) r], t);
                }
                // The finished sum is added to in[j] last. With k = 0 this is in[j] + 0, an
                // addition that turns -0 into +0, so a kernel that only copied the input would not
                // match for that value.
                want[(size_t) j] = in[(size_t) j] + t;
            }
            const void * rows = e.type == ZARN_TYPE_F16 ? (const void *) xh.data() : (const void *) x.data();
            const size_t bx = (size_t) stride * zarn_type_size(e.type);
            for (const auto & [fname, f] : e.forms) {
                if (f == nullptr) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << zarn_type_name(e.type) << " " << fname << ": " << c.why);
                for (const bool over : { false, true }) {
                    std::vector<float> out((size_t) c.n + 1, -7.0f);
                    if (over) {
                        // Copies c.n values by count and not up to in.end(), because in holds one
                        // value even when c.n is 0, and that value would overwrite the guard
                        // element.
                        std::copy(in.begin(), in.begin() + c.n, out.begin());
                    }
                    f(c.k, c.n, out.data(), over ? out.data() : in.data(), rows, bx, m.data());
                    for (int64_t j = 0; j < c.n; j++) {
                        EXPECT_EQ(bits(want[(size_t) j]), bits(out[(size_t) j])) << "result " << j << (over ? ", written over in" : "");
                    }
                    EXPECT_EQ(out.back(), -7.0f) << "wrote past the results";
                }
            }
        }
    }
}

// Argmax and top-k read a vocabulary row through these: every form must find the generic answer.
TEST(cpu_vec, row_maximum_and_last_equal_agree_with_the_generic_form) {
    using max_fn  = float (*)(int, const float *, bool *);
    using last_fn = int64_t (*)(int64_t, const float *, float);
    // The two functions are paired because they are used in that order: the maximum is found
    // first, and its value is then looked up from the end of the row to get the index.
    std::vector<std::tuple<const char *, max_fn, last_fn>> forms = { { "entry", zarn_vec_max_f32, zarn_vec_last_equal_f32 } };
    for (const form_set & form : wide_forms()) {
        if (form.available) {
            const bool avx2 = std::strcmp(form.name, "avx2") == 0;
            forms.emplace_back(form.name, avx2 ? CPU_FORM_AVX2(zarn_vec_max_f32) : CPU_FORM_AVX512(zarn_vec_max_f32),
                               avx2 ? CPU_FORM_AVX2(zarn_vec_last_equal_f32) : CPU_FORM_AVX512(zarn_vec_last_equal_f32));
        }
    }
    for (const int n : k_lengths) {
        std::vector<float> v = random_row(n, 21 + n, 10.0f);
        if (n > 2) {
            // 11 lies above the random range of ±10, so no other element can tie with it. For n =
            // 100 it stands at indices 33 and 98 and the lookup has to return 98. For n = 3 both
            // expressions name index 1, which leaves a single maximum.
            v[(size_t) n / 3] = v[(size_t) n - 2] = 11.0f; // the maximum twice: the last one is the answer
        }
        // -1 stands for no NaN; the others put one at the first or the last element, the places a
        // vector start or a scalar tail could miss. At n = 0 the value n - 1 is -1 as well, and
        // the n > 0 check below keeps nan_at = 0 from writing into an empty row.
        for (const int nan_at : { -1, 0, n - 1 }) {
            std::vector<float> w = v;
            if (nan_at >= 0 && n > 0) {
                w[(size_t) nan_at] = NAN;
            }
            bool want_nan = false;
            const float want = zarn_vec_max_f32_generic(n, w.data(), &want_nan);
            const int64_t want_last = zarn_vec_last_equal_f32_generic(n, w.data(), want);
            for (const auto & [fname, fmax, flast] : forms) {
                if (fmax == nullptr || flast == nullptr) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << fname << ", n " << n << ", NaN at " << nan_at);
                bool got_nan = false;
                const float got = fmax(n, w.data(), &got_nan);
                EXPECT_EQ(got_nan, want_nan);
                // Once the row holds a NaN the forms need only agree on the flag. The maximum they
                // return beside it is not compared, so callers have to look at the flag before
                // they use the value.
                if (!want_nan) {
                    EXPECT_EQ(got, want);
                    EXPECT_EQ(flast(n, w.data(), want), want_last);
                }
            }
        }
    }
}

// For each kernel, a receives the generic row and b the wide one, and the same two buffers serve
// all kernels in turn. The comparison is of raw bytes, so the NaN planted in the input has to come
// out with the same payload too, except in the sigmoid check, which says why.
TEST(cpu_vec, wide_row_kernels_give_the_generic_bits) {
    for (const form_set & form : wide_forms()) {
        if (!form.available) {
            std::cout << "[ skipped  ] " << form.name << ": this processor lacks it\n";
            continue;
        }
        const bool avx2 = std::strcmp(form.name, "avx2") == 0;
        for (int n : k_lengths) {
            SCOPED_TRACE(testing::Message() << form.name << " n=" << n);
            // wide range so that some lanes leave the plain exponential path
            std::vector<float> x = random_row(n, 11 + n, 120.0f);
            if (n > 2) {
                // One NaN and one value far out. exp(200) is past the largest f32, whose logarithm
                // is about 88.7, so -200 sends silu and sigmoid through the overflow of exp(-x)
                // and sends exp through its underflow.
                x[1] = std::numeric_limits<float>::quiet_NaN();
                x[2] = -200.0f;
            }
            const std::vector<float> g = random_row(n, 13 + n, 2.0f);
            // One element more than n, so that both buffers have storage at n = 0; only the first
            // n floats are compared.
            std::vector<float> a(n + 1, 0.0f), b(n + 1, 0.0f);

            zarn_vec_silu_f32_generic(n, a.data(), x.data());
            (avx2 ? CPU_FORM_AVX2(zarn_vec_silu_f32) : CPU_FORM_AVX512(zarn_vec_silu_f32))(n, b.data(), x.data());
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "silu";

            zarn_vec_swiglu_f32_generic(n, a.data(), x.data(), g.data());
            (avx2 ? CPU_FORM_AVX2(zarn_vec_swiglu_f32) : CPU_FORM_AVX512(zarn_vec_swiglu_f32))(n, b.data(), x.data(), g.data());
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "swiglu";

            zarn_vec_sigmoid_f32_generic(n, a.data(), x.data());
            (avx2 ? CPU_FORM_AVX2(zarn_vec_sigmoid_f32) : CPU_FORM_AVX512(zarn_vec_sigmoid_f32))(n, b.data(), x.data());
            // a NaN input's result is NaN in every form; its sign is the compiler's (exp(-x) of a NaN x may
            // run as one fused negative multiply-add, which keeps x's sign)
            for (int i = 0; i < n; i++) {
                // Both sides have to be NaN before they are made equal. When only one form gives a
                // NaN the values stay as they are and the comparison below fails.
                if (std::isnan(a[i]) && std::isnan(b[i])) {
                    a[i] = b[i] = 0.0f;
                }
            }
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "sigmoid";

            zarn_vec_exp_f32_generic(n, a.data(), x.data());
            (avx2 ? CPU_FORM_AVX2(zarn_vec_exp_f32) : CPU_FORM_AVX512(zarn_vec_exp_f32))(n, b.data(), x.data());
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "exp";

            // A separate row without the NaN and the far values: the next two kernels return one
            // f64 for the whole row, and a single NaN in the row would swallow the contribution of
            // the other elements.
            const std::vector<float> xs = random_row(n, 17 + n, 5.0f);
            const double va = zarn_vec_cvar_f32_generic(n, a.data(), xs.data(), 0.25f);
            const double vb = (avx2 ? CPU_FORM_AVX2(zarn_vec_cvar_f32) : CPU_FORM_AVX512(zarn_vec_cvar_f32))(n, b.data(), xs.data(), 0.25f);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "cvar rows";
            EXPECT_EQ(std::bit_cast<uint64_t>(va), std::bit_cast<uint64_t>(vb)) << "cvar";

            // 5.0f is the bound of the range xs was drawn from, so it is no smaller than any of
            // its values and their differences from it are not positive. The returned f64 is
            // compared on its 64 bits, where the order in which lanes are added would show.
            const double sa = zarn_vec_soft_max_f32_generic(n, a.data(), xs.data(), 5.0f);
            const double sb = (avx2 ? CPU_FORM_AVX2(zarn_vec_soft_max_f32) : CPU_FORM_AVX512(zarn_vec_soft_max_f32))(n, b.data(), xs.data(), 5.0f);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "soft_max rows";
            EXPECT_EQ(std::bit_cast<uint64_t>(sa), std::bit_cast<uint64_t>(sb)) << "soft_max";

            // the scan row, once into another row and once in place (the state after the first token)
            const std::vector<float> s0 = random_row(n, 19 + n, 3.0f), B = random_row(n, 23 + n, 1.0f);
            const std::vector<float> C = random_row(n, 29 + n, 1.0f);
            auto scan = avx2 ? CPU_FORM_AVX2(zarn_vec_ssm_scan_row_f32) : CPU_FORM_AVX512(zarn_vec_ssm_scan_row_f32);
            const float ya = zarn_vec_ssm_scan_row_f32_generic(n, a.data(), s0.data(), 0.8125f, B.data(), 0.3f, C.data());
            const float yb = scan(n, b.data(), s0.data(), 0.8125f, B.data(), 0.3f, C.data());
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "scan states";
            EXPECT_EQ(std::bit_cast<uint32_t>(ya), std::bit_cast<uint32_t>(yb)) << "scan output";
            // The second call starts from the states the first one wrote, a from a and b from b.
            // It is therefore only telling when the first comparison passed; a difference there
            // carries over into this one.
            const float za = zarn_vec_ssm_scan_row_f32_generic(n, a.data(), a.data(), 0.5f, B.data(), -1.25f, C.data());
            const float zb = scan(n, b.data(), b.data(), 0.5f, B.data(), -1.25f, C.data());
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * n)) << "scan states in place";
            EXPECT_EQ(std::bit_cast<uint32_t>(za), std::bit_cast<uint32_t>(zb)) << "scan output in place";
        }
    }
}

// State rows through many tokens at once: the outputs and the last states are the bits of the row
// kernel called row by row and token by token, in every form and whether the state fits the
// registers or not.
TEST(cpu_vec, scan_rows_through_tokens_give_the_row_kernel_bits) {
    // n is the width of a state row, n_rows the count of state rows and n_t the count of tokens.
    // in_place passes one buffer as both the old and the new state.
    struct scan_case {
        int          n, n_rows, n_t;
        bool         in_place;
        const char * why;
    };
    // The widths fall on both sides of what the kernel can hold in registers: 128 is eight blocks
    // of 16, 144 is nine. Odd row counts such as 3 and 7 leave a lone row after the pairs.
    const scan_case cases[] = {
        { 128, 2, 37, false, "eight register blocks, the widest state held, one pair of rows" },
        { 64, 3, 5, true, "state read and written in place, a pair and a lone row" },
        { 16, 1, 1, false, "one block, one row, one token" },
        { 128, 7, 1, true, "a decode step in place: the widest rows, three pairs and a lone row" },
        { 144, 2, 9, false, "too wide for the registers: the row kernel token by token" },
        { 40, 3, 6, false, "not a multiple of 16: blocks and a tail" },
        { 3, 2, 4, true, "only the tail" },
        { 32, 2, 0, false, "no tokens: the states pass through" },
    };
    for (const form_set & form : runnable_forms()) {
        const bool generic = std::strcmp(form.name, "generic") == 0, avx2 = std::strcmp(form.name, "avx2") == 0;
        auto rows = generic ? zarn_vec_ssm_scan_rows_f32_generic
                    : avx2  ? CPU_FORM_AVX2(zarn_vec_ssm_scan_rows_f32)
                            : CPU_FORM_AVX512(zarn_vec_ssm_scan_rows_f32);
        for (const scan_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " n=" << c.n << " rows=" << c.n_rows << " tokens=" << c.n_t << ": "
                                            << c.why);
            // token rows further apart than their values, as in a batch of heads and groups; each state
            // row's x and y interleaved with the other rows'
            const size_t bs = (size_t) c.n + 5, cs = (size_t) c.n + 3, xs = 7, ys = 3, xy = 1;
            // The buffers are sized for at least one token, which keeps their pointers valid in
            // the case with no tokens.
            const int    nt = std::max(c.n_t, 1);
            const size_t ns = (size_t) c.n * c.n_rows;
            const std::vector<float> s0 = random_row((int) ns, 41 + c.n, 2.0f);
            const std::vector<float> B = random_row((int) bs * nt, 43, 1.0f), C = random_row((int) cs * nt, 47, 1.0f);
            const std::vector<float> x = random_row((int) xs * nt + c.n_rows, 53, 2.0f), dt = random_row(nt, 59, 0.5f);
            // Shifted below by 0.55, the decays lie between about 0.15 and 0.95, so a state
            // shrinks at each token and stays bounded through the 37 tokens of the longest case.
            std::vector<float> dA = random_row(nt, 61, 0.4f);
            for (float & d : dA) {
                d = 0.55f + d; // decays in (0, 1)
            }
            std::vector<float> want_s(s0), want_y(ys * nt + c.n_rows, 0.0f);
            // A row's state depends only on its own earlier values, so the reference may finish
            // one row through all tokens before the next. Within a row the tokens must run in
            // order, since each call reads the state the previous one left in sr.
            for (int r = 0; r < c.n_rows; r++) {
                for (int t = 0; t < c.n_t; t++) {
                    float * sr = want_s.data() + (size_t) r * c.n;
                    // The row kernel is given the product dt[t] * x already formed, while the
                    // kernel under test receives dt and x apart. It has to form this same rounded
                    // product before it uses B, or the state bits differ.
                    want_y[r * xy + t * ys] = zarn_vec_ssm_scan_row_f32_generic(c.n, sr, sr, dA[t], B.data() + t * bs,
                                                                                dt[t] * x[r * xy + t * xs], C.data() + t * cs);
                }
            }
            // Into another buffer the new state starts as NaN, so a state value the kernel forgets
            // to store cannot pass. That includes the case without tokens, where the old states
            // have to be copied over. In place, the buffer has to start as the old state.
            std::vector<float> got_s = c.in_place ? s0 : std::vector<float>(ns, NAN), got_y(want_y.size(), 0.0f);
            rows(c.n, c.n_rows, c.n_t, got_s.data(), c.in_place ? got_s.data() : s0.data(), dA.data(), dt.data(), x.data(), xs,
                 B.data(), bs, C.data(), cs, got_y.data(), ys, xy);
            EXPECT_EQ(0, std::memcmp(want_s.data(), got_s.data(), sizeof(float) * ns)) << "last states";
            // The whole output buffer is compared, with the slots that belong to no row. Both
            // sides start those at 0, so a stray store shows as well.
            EXPECT_EQ(0, std::memcmp(want_y.data(), got_y.data(), sizeof(float) * want_y.size())) << "outputs";
        }
    }
}

// A decode step of the four-tap convolution: every form gives the generic outputs and next windows,
// written to another row or over the window it reads, whatever the count of channels past its blocks.
TEST(cpu_vec, conv4_step_gives_the_generic_bits) {
    // Where the next windows go: nowhere (a null pointer), to a separate row, or over the windows
    // being read. In the last case a kernel has to load a channel's old values before it stores
    // the shifted ones.
    enum window_kind { k_no_window, k_other_row, k_over_prev };
    struct conv_case {
        int          n;
        window_kind  window;
        const char * why;
    };
    // 37 channels are two blocks of sixteen, or four of eight, and five left over; 7 is below the
    // smallest block, so only the tail runs.
    const conv_case cases[] = {
        { 4352, k_over_prev, "a model's channels, the next window over the one read" },
        { 64, k_other_row, "whole blocks of eight and sixteen, the window to another row" },
        { 37, k_over_prev, "blocks and a tail of five" },
        { 7, k_other_row, "only the tail" },
        { 24, k_no_window, "no next window asked for" },
        { 0, k_other_row, "no channels" },
    };
    for (const form_set & form : runnable_forms()) {
        const bool generic = std::strcmp(form.name, "generic") == 0, avx2 = std::strcmp(form.name, "avx2") == 0;
        auto step = generic ? zarn_vec_ssm_conv4_step_f32_generic
                    : avx2  ? CPU_FORM_AVX2(zarn_vec_ssm_conv4_step_f32)
                            : CPU_FORM_AVX512(zarn_vec_ssm_conv4_step_f32);
        for (const conv_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " n=" << c.n << ": " << c.why);
            // Data is interleaved by channel: prev has 3 past inputs per channel, oldest first,
            // and w has 4 weights per channel. Channel j thus starts at 3 * j in one and at 4 * j
            // in the other.
            const std::vector<float> prev = random_row(3 * c.n, 71 + c.n, 2.0f), w = random_row(4 * c.n, 73, 1.0f);
            const std::vector<float> x = random_row(c.n, 79, 2.0f);
            // the reference: each channel alone, its products summed from 0 in tap order
            std::vector<float> want_y((size_t) c.n), want_w((size_t) 3 * c.n);
            for (int j = 0; j < c.n; j++) {
                float sum = 0.0f;
                for (int k = 0; k < 4; k++) {
                    // Taps 0 to 2 meet the three stored inputs and tap 3 meets the new one.
                    sum += (k < 3 ? prev[(size_t) (3 * j + k)] : x[(size_t) j]) * w[(size_t) (4 * j + k)];
                }
                want_y[(size_t) j] = sum;
                // The window moves on by one input: (p0, p1, p2) with a new input x becomes (p1,
                // p2, x).
                want_w[(size_t) (3 * j)]     = prev[(size_t) (3 * j + 1)];
                want_w[(size_t) (3 * j + 1)] = prev[(size_t) (3 * j + 2)];
                want_w[(size_t) (3 * j + 2)] = x[(size_t) j];
            }
            // The kernel reads a copy of the windows, because in the in-place case it overwrites
            // what it reads; prev stays intact for the comparisons. The separate window and the
            // outputs start as NaN, so a value that is not written is noticed.
            std::vector<float> got_p(prev), got_w((size_t) 3 * c.n, NAN), got_y((size_t) c.n, NAN);
            float * window = c.window == k_no_window ? nullptr : c.window == k_over_prev ? got_p.data() : got_w.data();
            step(c.n, got_y.data(), window, got_p.data(), w.data(), x.data());
            // bit for bit (no channels: empty rows, whose data may be null)
            auto same = [](const float * a, const float * b, size_t n) { return n == 0 || std::memcmp(a, b, sizeof(float) * n) == 0; };
            EXPECT_TRUE(same(want_y.data(), got_y.data(), (size_t) c.n)) << "outputs";
            if (c.window != k_no_window) {
                EXPECT_TRUE(same(want_w.data(), window, (size_t) 3 * c.n)) << "next windows";
            } else {
                EXPECT_TRUE(same(prev.data(), got_p.data(), (size_t) 3 * c.n)) << "the window read is left as it was";
            }
        }
    }
}

// The small products of the chunked scan: every form gives the generic bits (one chain of fused
// multiply-adds per element from its own start value), whatever the tile edges and row strides.
TEST(cpu_vec, mm_acc_gives_the_generic_bits) {
    // The product adds an m by k matrix times a k by n matrix onto an m by n matrix of start
    // values.
    struct mm_case {
        int          m, k, n;
        const char * why;
    };
    // The sizes leave rests in each direction: 70 columns are four 16-float vectors and 6 more for
    // the masked tail, and 3 columns do not fill one vector.
    const mm_case cases[] = {
        { 64, 128, 64, "a chunk's outputs from the state: whole tiles of rows and four full vectors" },
        { 13, 7, 70, "row tiles and a short one, a wide block and a masked tail of columns" },
        { 5, 64, 3, "fewer columns than one vector" },
        { 1, 1, 1, "one element, one product" },
        { 4, 0, 17, "no products: every element keeps its start value" },
    };
    for (const form_set & form : runnable_forms()) {
        const bool generic = std::strcmp(form.name, "generic") == 0, avx2 = std::strcmp(form.name, "avx2") == 0;
        auto mm = generic ? zarn_vec_mm_acc_f32_generic : avx2 ? CPU_FORM_AVX2(zarn_vec_mm_acc_f32) : CPU_FORM_AVX512(zarn_vec_mm_acc_f32);
        for (const mm_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " m=" << c.m << " k=" << c.k << " n=" << c.n << ": " << c.why);
            // rows further apart than their values; the columns past n must stay as they are
            const size_t lda = (size_t) c.k + 3, ldb = (size_t) c.n + 5, ldo = (size_t) c.n + 2;
            const std::vector<float> A = random_row((int) (lda * c.m) + 1, 71 + c.m, 1.0f);
            const std::vector<float> Bm = random_row((int) (ldb * std::max(c.k, 1)), 73 + c.k, 1.0f);
            const std::vector<float> O0 = random_row((int) (ldo * c.m), 79 + c.n, 3.0f);
            // Both outputs begin as the same start values, since the kernel accumulates and does
            // not overwrite. The comparison runs over the whole buffers, so the two floats after
            // each row's n columns are covered too.
            std::vector<float> want = O0, got = O0;
            zarn_vec_mm_acc_f32_generic(c.m, c.k, c.n, A.data(), lda, Bm.data(), ldb, want.data(), ldo);
            mm(c.m, c.k, c.n, A.data(), lda, Bm.data(), ldb, got.data(), ldo);
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * want.size()));
            if (c.k == 0) {
                EXPECT_EQ(0, std::memcmp(O0.data(), got.data(), sizeof(float) * O0.size())) << "start values";
            } else if (generic) {
                // one element against its plain sum
                double sum = O0[0];
                // Element (0, 0) takes the first row of A and the first column of B, hence the
                // step of ldb. Only the generic form is checked against this f64 sum, as the wide
                // forms are tied to it by their bits. The bound grows with the number of products:
                // 1e-4 * 131 = 0.0131 for k = 128.
                for (int kk = 0; kk < c.k; kk++) {
                    sum += (double) A[(size_t) kk] * Bm[(size_t) kk * ldb];
                }
                EXPECT_NEAR(got[0], sum, 1e-4 * (c.k + 3));
            }
        }
    }
}

// Delta-rule state rows through one token: every form gives the generic bits, row blocks of sixteen
// and the rest, into another state or in place.
TEST(cpu_vec, delta_rows_give_the_generic_bits) {
    // ahead tells the kernel how many further rows follow its block in the same buffer. The buffer
    // ends right after them, so this count is also the limit on what may be read past the block.
    struct delta_case {
        int          n, n_rows;
        int          ahead; // rows past the block that follow it in the state, which the form may read ahead
        bool         in_place;
        const char * why;
    };
    const delta_case cases[] = {
        { 128, 32, 0, false, "two whole blocks of sixteen rows of a wide head" },
        { 128, 22, 0, true, "a block and six rows, in place as a token after the first" },
        { 128, 32, 128, true, "a head in place with the next head's rows after it, left as they were" },
        { 128, 16, 7, false, "fewer rows after the block than one read ahead covers" },
        { 16, 1, 0, false, "one row of one 16-lane block" },
        { 64, 17, 0, true, "a block and one row" },
        { 20, 5, 3, false, "rows of a block and a tail of four: the generic rows" },
        { 3, 2, 0, true, "only the tail" },
    };
    std::vector<form_set> forms;
    for (const form_set & f : wide_forms()) {
        forms.push_back(f);
    }
    for (const form_set & form : forms) {
        if (!form.available) {
            std::cout << "[ skipped  ] " << form.name << ": this processor lacks it\n";
            continue;
        }
        // The generic form is left out of this loop since it is the reference; a processor without
        // the wide forms only prints the skip lines here.
        auto rows = std::strcmp(form.name, "avx2") == 0 ? CPU_FORM_AVX2(zarn_vec_delta_rows_f32) : CPU_FORM_AVX512(zarn_vec_delta_rows_f32);
        for (const delta_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " n=" << c.n << " rows=" << c.n_rows << ": " << c.why);
            const size_t n_all = (size_t) c.n * (c.n_rows + c.ahead);
            const std::vector<float> s0 = random_row((int) n_all, 71 + c.n, 2.0f), k = random_row(c.n, 73, 0.5f);
            const std::vector<float> q = random_row(c.n, 79, 1.0f), v = random_row(c.n_rows, 83, 1.0f);
            std::vector<float> dec = random_row(c.n, 89, 0.4f);
            for (float & d : dec) {
                // Brings the decay of each column to between about 0.15 and 0.95.
                d = 0.55f + d;
            }
            // When the state goes to another buffer, want_s and got_s both start as NaN
            // throughout. Rows past the block then hold the same NaN bits on both sides and
            // compare equal by bytes, as long as neither kernel writes there. The scratch row is
            // shared by the two calls, and its contents are not compared.
            std::vector<float> scratch((size_t) c.n), want_s = c.in_place ? s0 : std::vector<float>(n_all, NAN), got_s = want_s;
            std::vector<float> want_y((size_t) c.n_rows + 1, 7.0f), got_y = want_y;
            // The reference is told of no rows ahead while the tested form gets the real count, so
            // the results may not depend on that number: it may only change what is read early.
            zarn_vec_delta_rows_f32_generic(c.n, c.n_rows, 0, c.in_place ? want_s.data() : s0.data(), want_s.data(), scratch.data(),
                                            dec.data(), k.data(), q.data(), v.data(), 0.75f, 0.125f, want_y.data());
            rows(c.n, c.n_rows, c.ahead, c.in_place ? got_s.data() : s0.data(), got_s.data(), scratch.data(), dec.data(), k.data(), q.data(),
                 v.data(), 0.75f, 0.125f, got_y.data());
            // the rows after the block, read ahead at most, stay as they were
            EXPECT_EQ(0, std::memcmp(want_s.data(), got_s.data(), sizeof(float) * n_all)) << "states";
            // the value past the rows stays as it was
            EXPECT_EQ(0, std::memcmp(want_y.data(), got_y.data(), sizeof(float) * want_y.size())) << "reads";
        }
    }
}

// Sums of outer products (the chunked delta rule's products over tokens): the generic form against f64
// sums, and every form gives its bits, in blocks of six rows and of four or one vectors and the last
// columns; the floats between C's rows stay untouched. A given by rows gives the same bits.
TEST(cpu_vec, outer_products_give_the_generic_bits) {
    // C is m by n and sums k terms. A keeps one row of m values per term and B one row of n values
    // per term, so C[i][j] is the sum over l of A[l * lda + i] * B[l * ldb + j].
    struct outer_case {
        int          m, n, k;
        const char * why;
    };
    const outer_case cases[] = {
        { 6, 64, 64, "one block of six rows and four vectors: a chunk's widest step" },
        { 13, 128, 64, "two blocks of six and a row, two wide steps" },
        { 5, 80, 17, "four vectors then one, one short block of rows" },
        { 3, 20, 5, "one vector and four columns left to the generic form" },
        { 1, 3, 4, "only the columns the generic form takes" },
        { 7, 16, 0, "no terms: zeros" },
    };
    for (const outer_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " n=" << c.n << " k=" << c.k << ": " << c.why);
        const int64_t lda = c.m + 3, ldb = c.n + 5, ldc = c.n + 2;
        const std::vector<float> A = random_row((int) (lda * std::max(c.k, 1)), 101 + c.m, 1.0f);
        const std::vector<float> B = random_row((int) (ldb * std::max(c.k, 1)), 103 + c.n, 1.0f);
        // The fill of 5 serves two checks. Results are set and not added to, so in the case k = 0
        // they have to become 0 and not stay at 5; and the two floats after each row have to keep
        // it.
        std::vector<float> want((size_t) (ldc * c.m), 5.0f);
        zarn_vec_outer_mm_f32_generic(c.m, c.n, c.k, A.data(), lda, B.data(), ldb, want.data(), ldc);
        for (int i = 0; i < c.m; i++) {
            for (int j = 0; j < c.n; j++) {
                // The error bound is scaled by the sum of magnitudes, since terms of both signs
                // can cancel to a sum near 0 while their rounding errors remain. For k = 64 and
                // mag = 16 it is 2 * 64 * 2^-23 * 16 = 2^-12, about 0.00024. With no terms just
                // 1e-30 is left, which in effect asks for zero.
                double sum = 0.0, mag = 0.0;
                for (int l = 0; l < c.k; l++) {
                    sum += (double) A[(size_t) (l * lda + i)] * B[(size_t) (l * ldb + j)];
                    mag += std::fabs((double) A[(size_t) (l * lda + i)] * B[(size_t) (l * ldb + j)]);
                }
                // k rounded sums of terms whose magnitudes add to mag
                ASSERT_NEAR(want[(size_t) (i * ldc + j)], sum, 2.0 * c.k * FLT_EPSILON * mag + 1e-30) << i << ", " << j;
            }
            for (int64_t j = c.n; j < ldc; j++) {
                ASSERT_EQ(want[(size_t) (i * ldc + j)], 5.0f) << "padding of row " << i;
            }
        }
        for (const form_set & form : wide_forms()) {
            if (!form.available) {
                std::cout << "[ skipped  ] " << form.name << ": this processor lacks it\n";
                continue;
            }
            auto mm = std::strcmp(form.name, "avx2") == 0 ? CPU_FORM_AVX2(zarn_vec_outer_mm_f32) : CPU_FORM_AVX512(zarn_vec_outer_mm_f32);
            std::vector<float> got((size_t) (ldc * c.m), 5.0f);
            mm(c.m, c.n, c.k, A.data(), lda, B.data(), ldb, got.data(), ldc);
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * got.size())) << form.name;
        }
        // A given by rows (activation rows as they lie): the same sums, so the same bits, in every form
        const int64_t ldr = c.k + 3;
        // Ar is the transpose of A with its own stride, and its gaps hold 7 where A's hold random
        // values. Reading a gap as a value would change the sums.
        std::vector<float> Ar((size_t) (ldr * c.m), 7.0f);
        for (int i = 0; i < c.m; i++) {
            for (int l = 0; l < c.k; l++) {
                Ar[(size_t) (i * ldr + l)] = A[(size_t) (l * lda + i)];
            }
        }
        std::vector<float> by_rows((size_t) (ldc * c.m), 5.0f);
        zarn_vec_outer_mm_rows_f32_generic(c.m, c.n, c.k, Ar.data(), ldr, B.data(), ldb, by_rows.data(), ldc);
        EXPECT_EQ(0, std::memcmp(want.data(), by_rows.data(), sizeof(float) * want.size())) << "generic, A by rows";
        for (const form_set & form : wide_forms()) {
            if (!form.available) {
                // No message is printed here, because the loop above has already reported the
                // missing form for this case.
                continue;
            }
            auto mm = std::strcmp(form.name, "avx2") == 0 ? CPU_FORM_AVX2(zarn_vec_outer_mm_rows_f32) : CPU_FORM_AVX512(zarn_vec_outer_mm_rows_f32);
            std::vector<float> got((size_t) (ldc * c.m), 5.0f);
            mm(c.m, c.n, c.k, Ar.data(), ldr, B.data(), ldb, got.data(), ldc);
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * got.size())) << form.name << ", A by rows";
        }
    }
}

// Checks one token's step of a square S by S state in two ways: the forms against the generic
// bits, and the values against the recurrence worked out in f64. The second check is needed
// because the first would pass if all forms shared one mistake.
TEST(cpu_vec, wkv7_head_rows_give_the_generic_bits) {
    struct wkv_case {
        int          S;
        bool         in_place;
        const char * why;
    };
    // Each head size here is a multiple of 16. 64 and 128 lie on either side of the point where
    // the token's vectors no longer stay in registers.
    const wkv_case cases[] = {
        { 64, false, "a head of 64: the token's vectors held in registers across the rows" },
        { 64, true, "the state read and written in place" },
        { 16, false, "one block per row" },
        { 128, true, "a head of 128: the token's vectors read from memory at each row" },
        { 48, false, "three blocks" },
    };
    for (const form_set & form : runnable_forms()) {
        const bool generic = std::strcmp(form.name, "generic") == 0, avx2 = std::strcmp(form.name, "avx2") == 0;
        auto rows = generic ? zarn_vec_wkv7_rows_f32_generic
                    : avx2  ? CPU_FORM_AVX2(zarn_vec_wkv7_rows_f32)
                            : CPU_FORM_AVX512(zarn_vec_wkv7_rows_f32);
        for (const wkv_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " S=" << c.S << ": " << c.why);
            const int S = c.S;
            const std::vector<float> s0 = random_row(S * S, 71 + S, 1.0f);
            const std::vector<float> r = random_row(S, 73, 1.0f), k = random_row(S, 79, 1.0f), v = random_row(S, 83, 1.0f);
            const std::vector<float> a = random_row(S, 89, 0.2f), b = random_row(S, 97, 0.2f);
            std::vector<float> w = random_row(S, 101, 0.2f);
            for (float & d : w) {
                d = 0.75f + d; // decays in (0, 1)
            }
            // The reference always runs in place on a copy of the start state, while the tested
            // form does so only when the case asks for it. Both ways have to give the same bits.
            std::vector<float> want_s(s0), want_y(S, NAN);
            zarn_vec_wkv7_rows_f32_generic(S, S, want_y.data(), want_s.data(), want_s.data(), r.data(), w.data(), k.data(),
                                           v.data(), a.data(), b.data());
            std::vector<float> got_s = c.in_place ? s0 : std::vector<float>((size_t) S * S, NAN), got_y(S, NAN);
            rows(S, S, got_y.data(), got_s.data(), c.in_place ? got_s.data() : s0.data(), r.data(), w.data(), k.data(), v.data(),
                 a.data(), b.data());
            EXPECT_EQ(0, std::memcmp(want_s.data(), got_s.data(), sizeof(float) * want_s.size())) << "new state";
            EXPECT_EQ(0, std::memcmp(want_y.data(), got_y.data(), sizeof(float) * want_y.size())) << "outputs";
            // the values themselves, against f64 of the recurrence
            for (int i = 0; i < S; i++) {
                // The recurrence for row i: sa is the sum of a[j] * s[i][j] over the old row, each
                // new value is s[i][j] * w[j] + k[j] * v[i] + b[j] * sa, and the output is the sum
                // of r[j] times the new values. sa needs the whole old row, so an in-place kernel
                // has to finish it before it stores any new value of that row.
                double sa = 0, y = 0, ya = 0;
                for (int j = 0; j < S; j++) {
                    sa += (double) a[j] * s0[(size_t) i * S + j];
                }
                for (int j = 0; j < S; j++) {
                    const double n = (double) s0[(size_t) i * S + j] * w[j] + (double) k[j] * v[i] + (double) b[j] * sa;
                    EXPECT_NEAR(n, got_s[(size_t) i * S + j], 1e-5 * (1 + std::fabs(n))) << "state " << i << "," << j;
                    y += (double) r[j] * n;
                    ya += std::fabs((double) r[j] * n);
                }
                // The bound uses ya, the sum of the magnitudes of the terms, and not |y|, which
                // can be close to 0 when the terms cancel.
                EXPECT_NEAR(y, got_y[i], 1e-5 * (1 + ya)) << "output " << i;
            }
        }
    }
}

// Runs several tokens in one call and expects the bits of the row kernel called once per token. It
// also gives the kernel only some rows of a head, as when workers divide it, and checks that the
// remaining rows are not written.
TEST(cpu_vec, wkv7_head_tokens_give_the_bits_of_token_by_token_rows) {
    struct tokens_case {
        int          S;
        int          n_t;
        bool         in_place;
        // With row0 = 16 and n_rows = 32 the kernel owns rows 16 to 47 of the head. A count of 0
        // stands for the full head.
        int          row0, n_rows; // the head's rows given to the kernel (n_rows 0: all)
        const char * why;
    };
    // The token counts 3 and 4 lie on the two sides of the shortest run that is held by columns,
    // and the sizes 128 and 144 on the two sides of the largest head. If either limit changes in
    // the kernels, these cases have to move with it.
    const tokens_case cases[] = {
        { 64, 1, false, 0, 0, "one token: the row kernel's path" },
        { 64, 3, true, 0, 0, "a run too short to hold the state by columns" },
        { 64, 4, false, 0, 0, "the shortest run held by columns" },
        { 64, 37, true, 0, 0, "a long run in place, as a prompt's sequence" },
        { 16, 9, false, 0, 0, "one block: one group of rows" },
        { 48, 6, true, 0, 0, "three groups of rows" },
        { 128, 5, false, 0, 0, "the largest head held by columns" },
        { 144, 4, true, 0, 0, "past the largest: row by row" },
        // a worker's share of a head's rows: the rest of the head untouched, the share with the whole head's bits
        { 64, 9, true, 16, 32, "the middle rows held by columns, in place" },
        { 64, 5, false, 48, 16, "the last block of rows alone" },
        { 128, 6, false, 32, 80, "five blocks of a head of 128" },
        { 64, 2, true, 16, 16, "a short run's rows by the row kernel" },
        { 144, 4, false, 64, 48, "past the largest head: its rows one by one" },
    };
    for (const form_set & form : runnable_forms()) {
        const bool generic = std::strcmp(form.name, "generic") == 0, avx2 = std::strcmp(form.name, "avx2") == 0;
        auto tokens = generic ? zarn_vec_wkv7_tokens_f32_generic
                      : avx2  ? CPU_FORM_AVX2(zarn_vec_wkv7_tokens_f32)
                              : CPU_FORM_AVX512(zarn_vec_wkv7_tokens_f32);
        for (const tokens_case & c : cases) {
            SCOPED_TRACE(testing::Message() << form.name << " S=" << c.S << " tokens=" << c.n_t << ": " << c.why);
            const int S = c.S;
            // two heads side by side: a token's vectors lie 2 S apart, and the other head's are never touched
            const size_t stride = 2 * (size_t) S, n = stride * (size_t) c.n_t;
            const std::vector<float> s0 = random_row(S * S, 71 + S, 1.0f);
            const std::vector<float> r = random_row((int) n, 73, 1.0f), k = random_row((int) n, 79, 1.0f);
            const std::vector<float> v = random_row((int) n, 83, 1.0f), a = random_row((int) n, 89, 0.2f);
            const std::vector<float> b = random_row((int) n, 97, 0.2f);
            std::vector<float> w = random_row((int) n, 101, 0.2f);
            for (float & d : w) {
                d = 0.75f + d; // decays in (0, 1)
            }
            const int i0 = c.row0, nr = c.n_rows > 0 ? c.n_rows : S;
            std::vector<float> want_s(s0), want_y(n, 7.0f);
            // The reference computes all rows even when the kernel gets a share. That is valid
            // because a row's new state and output use only that row's old state and its own v[i];
            // no row reads another one.
            for (int t = 0; t < c.n_t; t++) {
                const size_t o = (size_t) t * stride;
                zarn_vec_wkv7_rows_f32_generic(S, S, want_y.data() + o, want_s.data(), want_s.data(), r.data() + o, w.data() + o,
                                               k.data() + o, v.data() + o, a.data() + o, b.data() + o);
            }
            std::vector<float> got_s = c.in_place ? s0 : std::vector<float>((size_t) S * S, NAN), got_y(n, 7.0f);
            // The state pointer moves on by i0 whole rows of S values.
            const float * s_in = (c.in_place ? got_s.data() : s0.data()) + (size_t) i0 * S;
            // Only what is indexed by row is shifted: the state by i0 * S, the outputs and v by
            // i0. The vectors r, w, k, a and b are indexed by column and are passed from their
            // start whatever the share.
            tokens(S, nr, c.n_t, stride, got_y.data() + i0, got_s.data() + (size_t) i0 * S, s_in, r.data(), w.data(), k.data(),
                   v.data() + i0, a.data(), b.data());
            // the rows outside the share as they were: the start state in place, else untouched
            for (int i = 0; i < S; i++) {
                const bool mine = i >= i0 && i < i0 + nr;
                for (int j = 0; j < S; j++) {
                    // Three expectations: the reference inside the share, the start state outside
                    // it when the buffer is updated in place, and the NaN fill outside it
                    // otherwise. The comparison is by bytes since a NaN does not equal itself.
                    // ASSERT ends the test at the first wrong element, which avoids thousands of
                    // messages.
                    const float want = mine ? want_s[(size_t) i * S + j] : c.in_place ? s0[(size_t) i * S + j] : NAN;
                    const float got  = got_s[(size_t) i * S + j];
                    ASSERT_TRUE(std::memcmp(&want, &got, sizeof(float)) == 0) << "state row " << i << " col " << j;
                }
                for (int t = 0; t < c.n_t; t++) {
                    const size_t e = (size_t) t * stride + (size_t) i;
                    const float want = mine ? want_y[e] : 7.0f;
                    ASSERT_TRUE(std::memcmp(&want, &got_y[e], sizeof(float)) == 0) << "output of row " << i << " token " << t;
                }
            }
            // the other head's outputs, and the outputs' padding, never written
            for (int t = 0; t < c.n_t; t++) {
                // Positions S to 2 * S - 1 of each token belong to the neighbouring head and have
                // to keep the fill of 7.
                for (int e = S; e < (int) stride; e++) {
                    ASSERT_EQ(7.0f, got_y[(size_t) t * stride + (size_t) e]) << "token " << t;
                }
            }
        }
    }
}

// f64 reference of a dot product; tolerance about n * eps * sum |x*y|
void expect_dot_near(double ref, float got, double abs_sum, int n, const char * what) {
    // 6e-8 is about 2^-24, the relative error of one f32 rounding, counted n + 1 times against the
    // sum of magnitudes. For n = 255 and a magnitude sum of 256 the tolerance is about 0.0039. The
    // added 1e-30 keeps it above zero for empty rows.
    const double tol = (n + 1) * 6e-8 * abs_sum + 1e-30;
    EXPECT_NEAR(ref, got, tol) << what << " n=" << n;
}

// Calls the entry points and compares with f64 sums, which is independent of the bit comparisons
// above: those only show that the forms agree, not that the value they agree on is right.
TEST(cpu_vec, dot_products_match_f64_reference) {
    for (int n : k_lengths) {
        const std::vector<float> x = random_row(n, 3 + n, 2.0f);
        const std::vector<float> y = random_row(n, 5 + n, 2.0f);
        std::vector<zarn_fp16_t> xh(n), yh(n);
        std::vector<zarn_bf16_t> xb(n), yb(n);
        zarn_cpu_fp32_to_fp16(x.data(), xh.data(), n);
        zarn_cpu_fp32_to_fp16(y.data(), yh.data(), n);
        zarn_cpu_fp32_to_bf16(x.data(), xb.data(), n);
        zarn_cpu_fp32_to_bf16(y.data(), yb.data(), n);
        double r32 = 0, r16 = 0, rb = 0, a32 = 0, a16 = 0, ab = 0;
        for (int i = 0; i < n; i++) {
            r32 += (double) x[i] * y[i];
            a32 += std::fabs((double) x[i] * y[i]);
            // The half-precision references multiply the converted values read back, not the
            // original x and y. The error of the conversion is thus left out, and only the
            // kernel's own rounding has to fit the tolerance.
            const double h = (double) zarn_fp16_to_fp32(xh[i]) * zarn_fp16_to_fp32(yh[i]);
            r16 += h;
            a16 += std::fabs(h);
            const double b = (double) zarn_bf16_to_fp32(xb[i]) * zarn_bf16_to_fp32(yb[i]);
            rb += b;
            ab += std::fabs(b);
        }
        float s = 0;
        zarn_vec_dot_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        expect_dot_near(r32, s, a32, n, "f32");
        zarn_vec_dot_f16(n, &s, 0, xh.data(), 0, yh.data(), 0, 1);
        expect_dot_near(r16, s, a16, n, "f16");
        zarn_vec_dot_bf16(n, &s, 0, xb.data(), 0, yb.data(), 0, 1);
        expect_dot_near(rb, s, ab, n, "bf16");
    }
}

TEST(cpu_vec, dot_product_edge_cases) {
    // Starts at -1 so that the empty row has to store a result. The pointers are null, so a kernel
    // that loaded even one element at length 0 would fail here.
    float s = -1.0f;
    zarn_vec_dot_f32(0, &s, 0, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(bits(s), 0u) << "empty f32 row gives +0";

    // below 16 values the f32 form is one fused chain in order
    const float x[3] = { 1.0f, ldexpf(1.0f, -24), ldexpf(1.0f, -24) };
    const float y[3] = { 1.0f, 1.0f, 1.0f };
    zarn_vec_dot_f32(3, &s, 0, x, 0, y, 0, 1);
    EXPECT_EQ(s, 1.0f);

    // bf16 sums in f64
    const zarn_bf16_t xb[3] = { { 0x3F80 }, { 0x3380 }, { 0x3380 } };
    const zarn_bf16_t yb[3] = { { 0x3F80 }, { 0x3F80 }, { 0x3F80 } };
    zarn_vec_dot_bf16(3, &s, 0, xb, 0, yb, 0, 1);
    EXPECT_EQ(bits(s), 0x3F800001u);
}

// bf16 products are summed in f64 inside the vector steps too: 2^-24 terms beside ones, which any f32
// running sum would drop, reach the result in every form, with the generic bits.
TEST(cpu_vec, bf16_small_products_beside_large_ones_survive_in_every_form) {
    using dot_fn = void (*)(int, float *, size_t, const void *, size_t, const void *, size_t, int);
    std::vector<std::pair<const char *, dot_fn>> forms = { { "entry", zarn_vec_dot_bf16 } };
    for (const form_set & form : wide_forms()) {
        if (form.available) {
            forms.push_back({ form.name, std::strcmp(form.name, "avx2") == 0 ? CPU_FORM_AVX2(zarn_vec_dot_bf16)
                                                                              : CPU_FORM_AVX512(zarn_vec_dot_bf16) });
        }
    }
    // The expected bits include a final rounding to f32. Next to 16 the spacing is 2^-19, and 48 *
    // 2^-24 is 1.5 of those, a tie that goes to the even 2. Next to 1 the spacing is 2^-23, and 63
    // terms make 31.5, which goes to 32 = 0x20. Next to 32 the spacing is 2^-18, which 64 terms
    // fill exactly once.
    const struct { int n, first_small; uint32_t expect; const char * why; } cases[] = {
        { 64, 16, 0x41800002u, "ones in the first 16 values, one per lane of a step: 16 + 48 * 2^-24" },
        { 64, 1, 0x3F800020u, "a single one first, then 63 terms of 2^-24 in every lane" },
        { 96, 32, 0x42000001u, "ones in the first two 16-value steps: 32 + 64 * 2^-24" },
    };
    for (const auto & c : cases) {
        std::vector<zarn_bf16_t> x((size_t) c.n), y((size_t) c.n, zarn_bf16_t { 0x3F80 });
        for (int i = 0; i < c.n; i++) {
            // y is all ones, so each product equals x[i] and the position of the small terms
            // within a vector step is set by first_small alone.
            x[(size_t) i].bits = i < c.first_small ? 0x3F80 : 0x3380; // 1, else 2^-24
        }
        float ref = 0;
        zarn_vec_dot_bf16_generic(c.n, &ref, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(bits(ref), c.expect) << "generic: " << c.why;
        for (const auto & [name, f] : forms) {
            if (f == nullptr) continue;
            float got = 0;
            f(c.n, &got, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(bits(got), c.expect) << name << ": " << c.why;
        }
    }
}

// A half-precision accumulator overflows past 65504; the f32 accumulator must not.
TEST(cpu_vec, f16_dot_product_does_not_overflow_in_half_precision) {
    // Each product is 64 * 64 = 4096, so a half-precision sum would pass its limit after 16 of
    // them (65536). The totals are multiples of 4096, such as 127 * 4096 = 520192, and f32 holds
    // them and their partial sums exactly, which is why plain equality is right below.
    std::vector<zarn_fp16_t> v(256, zarn_fp32_to_fp16(64.0f));
    struct { int n; float expect; const char * why; } cases[] = {
        { 127, 520192.0f,  "96 values through the vector steps, 31 through the f64 rest" },
        { 128, 524288.0f,  "four accumulators whose half sum would reach 65536"          },
        { 256, 1048576.0f, "eight vector steps"                                           },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        float s = 0;
        zarn_vec_dot_f16(c.n, &s, 0, v.data(), 0, v.data(), 0, 1);
        EXPECT_EQ(s, c.expect);
        zarn_vec_dot_f16_generic(c.n, &s, 0, v.data(), 0, v.data(), 0, 1);
        EXPECT_EQ(s, c.expect);
    }
}

TEST(cpu_vec, vector_exponential_values) {
    // These bits pin the approximation itself and not the correctly rounded exponential: for 1.0
    // the nearest f32 to e is 0x402DF854 and the expected result is one unit above it. Replacing
    // the lane function by expf would therefore fail, even though it may be closer.
    struct { float a; uint32_t expect; const char * why; } cases[] = {
        { 0.0f,    0x3F800000u, "exactly one"                         },
        { 1.0f,    0x402DF855u, "one unit above the rounded e"        },
        { 10.0f,   0x46AC14F0u, "two units above the rounded exp(10)" },
        { 100.0f,  0x7F800000u, "overflow to infinity"                },
        { -104.0f, 0x00000000u, "underflow to +0"                     },
        { -100.0f, bits(3.7835059e-44f), "a subnormal"                },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(bits(zarn_vec_expf_lane(c.a)), c.expect);
    }
    // The NaN is checked apart from the table because its payload is left open.
    EXPECT_TRUE(std::isnan(zarn_vec_expf_lane(std::numeric_limits<float>::quiet_NaN())));
}

// silu takes the vector exponential for whole groups of four and expf for what is left over. The
// two can differ in the last bits, so an element's result depends on its place in the row and on
// the row's length, and splitting a row at another point may change bits.
TEST(cpu_vec, row_kernels_group_fours_and_use_expf_for_the_rest) {
    const float x[5] = { 1.0f, -2.0f, 3.0f, 0.5f, 10.0f };
    float y[5];
    zarn_vec_silu_f32(3, y, x);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(bits(y[i]), bits(x[i] / (1.0f + expf(-x[i])))) << "n=3 uses expf for element " << i;
    }
    // Five elements are one group and one leftover. The first three now go through the lane
    // function although the same inputs used expf in the call with n = 3.
    zarn_vec_silu_f32(5, y, x);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(bits(y[i]), bits(x[i] / (1.0f + zarn_vec_expf_lane(-x[i])))) << "group element " << i;
    }
    EXPECT_EQ(bits(y[4]), bits(x[4] / (1.0f + expf(-x[4])))) << "leftover";

    const float row[6] = { 0.5f, 3.0f, -1.0f, 2.0f, 3.0f, 1.0f };
    float sm[6];
    // The last argument is the row's maximum, which occurs twice. The exponential of a value minus
    // the maximum is at most 1, and the two entries equal to 3 contribute about 1 each, so the sum
    // returned cannot fall below 1.
    const double sum = zarn_vec_soft_max_f32(6, sm, row, 3.0f);
    EXPECT_GE(sum, 1.0);
    for (float v : sm) {
        EXPECT_GT(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }

    // An empty row gives minus infinity, the logarithm of an empty sum, and the cvar of an empty
    // row is NaN. Callers that can meet n = 0 have to expect these values.
    EXPECT_EQ(zarn_vec_log_soft_max_f32(0, sm, row, 0.0f), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(zarn_vec_cvar_f32(0, sm, row, 0.0f)));

    // in place: every element read before it is written
    float inplace[5];
    std::memcpy(inplace, x, sizeof(x));
    // Uses y from the five-element call above as its reference, so that call has to stay the last
    // one to write y.
    zarn_vec_silu_f32(5, inplace, inplace);
    EXPECT_EQ(0, std::memcmp(inplace, y, sizeof(y)));
}

TEST(cpu_vec, sigmoid_and_exp_rows_take_the_vector_exponential_of_every_element) {
    // five values: a leftover past a group of four takes the vector exponential too
    const float x[5] = { 1.0f, -2.0f, 30.0f, -0.5f, -60.0f };
    // Unlike silu, these two kernels do not switch to expf for the rest of a row, so an element's
    // bits do not depend on its position.
    float sg[5], ex[5];
    zarn_vec_sigmoid_f32(5, sg, x);
    zarn_vec_exp_f32(5, ex, x);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(testing::Message() << "x=" << x[i]);
        EXPECT_EQ(bits(sg[i]), bits(1.0f / (zarn_vec_expf_lane(-x[i]) + 1.0f)));
        EXPECT_EQ(bits(ex[i]), bits(zarn_vec_expf_lane(x[i])));
        // within a few units of the last place of the f64 values
        const double want_s = 1.0 / (std::exp(-(double) x[i]) + 1.0), want_e = std::exp((double) x[i]);
        // The tolerance is relative because the results span many orders of magnitude:
        // sigmoid(-60) is about 9e-27, and a fixed bound of 4e-7 would accept 0 for it. 4e-7 is a
        // little over three times the f32 epsilon.
        EXPECT_NEAR(sg[i], want_s, 4e-7 * want_s);
        EXPECT_NEAR(ex[i], want_e, 4e-7 * want_e);
    }
}

// ---------------------------------------------------------------------------------------------
// Row conversions and tables

TEST(cpu_convert, half_precision_rounding) {
    // 65520 lies midway between 65504 and 65536, the next step if there were one, and the tie goes
    // to infinity. 2^-25 is midway between 0 and the smallest subnormal 2^-24, and goes to the
    // even 0.
    struct { float in; uint16_t expect; const char * why; } cases[] = {
        { 65520.0f,             0x7C00, "rounds past the largest half to infinity" },
        { 65504.0f,             0x7BFF, "largest half"                             },
        { -std::numeric_limits<float>::quiet_NaN(), 0xFE00, "negative NaN keeps its sign" },
        { from_bits(0x7F800001u), 0x7E00, "signalling NaN becomes the quiet half NaN" },
        { ldexpf(1.0f, -25),    0x0000, "half the smallest subnormal ties to even" },
        { 1.0f,                 0x3C00, "one"                                      },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // the vector path takes groups of eight, the rest goes one by one: test both
        std::vector<float> in(9, c.in);
        // The outputs start at a pattern that none of the cases expects, so an element that is not
        // written is noticed.
        std::vector<zarn_fp16_t> out(9, 0x1234);
        zarn_cpu_fp32_to_fp16(in.data(), out.data(), 9);
        for (zarn_fp16_t h : out) {
            EXPECT_EQ(h, c.expect);
        }
    }
}

// Walks through all 65536 halves, NaN payloads among them, and holds the row conversion and the
// lookup table to the scalar conversion. ASSERT stops at the first wrong pattern.
TEST(cpu_convert, half_to_single_keeps_every_pattern) {
    std::vector<zarn_fp16_t> all(1 << 16);
    for (uint32_t i = 0; i < all.size(); i++) {
        all[i] = (zarn_fp16_t) i;
    }
    std::vector<float> out(all.size());
    zarn_cpu_fp16_to_fp32(all.data(), out.data(), (int64_t) all.size());
    // Has to come before the first read of zarn_table_f32_f16 below; the row conversion above is
    // called without it.
    zarn_cpu_init();
    for (uint32_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(bits(out[i]), bits(zarn_fp16_to_fp32((zarn_fp16_t) i))) << "pattern " << i;
        ASSERT_EQ(bits(zarn_table_f32_f16[i]), bits(out[i])) << "table entry " << i;
    }
}

// Groups of eight halves go through the vector conversion unless one of them is a NaN (whose payload the
// hardware would change); the last of a row's values go one by one.
TEST(cpu_convert, half_rows_with_infinities_and_nans_keep_every_pattern) {
    // Most rows have nine or ten values: a full group of eight and one or two that go singly. In
    // the third row there is a NaN on each path, 0x7C01 within the group and 0x7D55 as the ninth
    // value. The last row has exactly eight, so nothing is left over.
    struct { std::vector<uint16_t> row; const char * why; } cases[] = {
        { { 0x0000, 0xFC00, 0x3C00, 0xFC00, 0xFC00, 0xB800, 0x7C00, 0x0001, 0xFC00 }, "a mask row: infinities among finite values" },
        { { 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0xFC00, 0x3C00 }, "a wholly hidden group" },
        { { 0xFC00, 0x7C01, 0x3C00, 0x7C00, 0xFE00, 0x0400, 0x8000, 0x7BFF, 0x7D55 }, "a signalling NaN beside infinities keeps its payload" },
        { { 0x7BFF, 0xFBFF, 0x0400, 0x83FF, 0x7C00, 0xFC00, 0x7FFF, 0xFFFF }, "the largest finite halves beside infinities and all-ones NaNs" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<zarn_fp16_t> in(c.row.begin(), c.row.end());
        std::vector<float> out(in.size(), 123.0f);
        zarn_cpu_fp16_to_fp32(in.data(), out.data(), (int64_t) in.size());
        for (size_t i = 0; i < in.size(); i++) {
            EXPECT_EQ(bits(out[i]), bits(zarn_fp16_to_fp32(in[i]))) << "element " << i << " pattern " << std::hex << in[i];
        }
    }
}

TEST(cpu_convert, bfloat16_rounding) {
    // bf16 keeps 7 fraction bits, so neighbours near 1 are 2^-7 apart. 1.00390625 is 1 + 2^-8,
    // midway between 0x3F80 and 0x3F81, and goes down to the even one. 1.01171875 is 1 + 3 * 2^-8,
    // midway between 0x3F81 and 0x3F82, and goes up.
    struct { float in; uint16_t expect; const char * why; } cases[] = {
        { 1.00390625f,          0x3F80, "tie rounds to even (down)" },
        { 1.01171875f,          0x3F82, "tie rounds to even (up)"   },
        { from_bits(0x7F800001u), 0x7FC0, "signalling NaN becomes quiet" },
        { -2.0f,                0xC000, "exact"                     },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        // The same value forty times, so that its place in the row, in a vector step or after the
        // last one, must not change the rounding.
        std::vector<float> in(40, c.in);
        std::vector<zarn_bf16_t> out(40);
        zarn_cpu_fp32_to_bf16(in.data(), out.data(), 40);
        for (zarn_bf16_t b : out) {
            EXPECT_EQ(b.bits, c.expect);
        }
        std::vector<float> back(40);
        zarn_cpu_bf16_to_fp32(out.data(), back.data(), 40);
        for (float f : back) {
            // A bf16 is the upper half of an f32, so widening only shifts: 0x3F82 becomes
            // 0x3F820000. This is exact for NaN patterns as well.
            EXPECT_EQ(bits(f), (uint32_t) c.expect << 16);
        }
    }
}

TEST(cpu_convert, single_to_int32_truncates_and_saturates) {
    // A plain cast of 3e9 or of a NaN to int32 is undefined in C++, so the conversion has to
    // settle these itself: values out of range go to the nearest limit and NaN goes to 0. The
    // others drop their fraction towards zero, so -2.9 gives -2 and -0.5 gives 0.
    const float in[6]     = { -2.9f, 3e9f, -3e9f, std::numeric_limits<float>::quiet_NaN(), 7.99f, -0.5f };
    const int32_t want[6] = { -2, INT32_MAX, INT32_MIN, 0, 7, 0 };
    int32_t out[6];
    zarn_cpu_fp32_to_i32(in, out, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(out[i], want[i]) << "input " << in[i];
    }
}

TEST(cpu_convert, scale_tables) {
    zarn_cpu_init();
    // Entries 0x7F and 0xFF share their low seven bits but hold 0 and 240, so the first is an
    // exception that filling the table by one plain rule on those bits would lose.
    EXPECT_EQ(zarn_table_f32_ue4m3[0x7F], 0.0f);
    EXPECT_EQ(zarn_table_f32_ue4m3[0xFF], 240.0f);
    EXPECT_EQ(zarn_table_f32_ue4m3[0x7E], 224.0f);
    EXPECT_EQ(zarn_table_f32_ue4m3[0x38], 0.5f);
    // Entry e holds 2^(e - 128): 2^-128 for 0, 1 for 128 and 2^127 for 255. The first is below the
    // smallest normal f32, so it has to be stored as a subnormal and not flushed to 0.
    EXPECT_EQ(zarn_table_f32_e8m0_half[0], ldexpf(1.0f, -128));
    EXPECT_EQ(zarn_table_f32_e8m0_half[128], 1.0f);
    EXPECT_EQ(zarn_table_f32_e8m0_half[255], ldexpf(1.0f, 127));
    EXPECT_EQ(zarn_table_gelu_quick_f16[zarn_fp32_to_fp16(0.0f)], 0);
    // The gelu tables are indexed by the bit pattern of an f16 input and hold f16 patterns. For
    // 2.0 the leading factor 0.5 * x is the 1.0f written here, and the value is about 1.95. Both
    // sides are rounded to f16 before they are compared.
    EXPECT_EQ(zarn_fp16_to_fp32(zarn_table_gelu_f16[zarn_fp32_to_fp16(2.0f)]),
              zarn_fp16_to_fp32(zarn_fp32_to_fp16(1.0f * (1.0f + tanhf((0.7978846f * 2.0f) * std::fma(0.044715f * 2.0f, 2.0f, 1.0f))))));
}

TEST(cpu_traits, plain_type_rows) {
    // Types with a dot kernel are their own partner. The others name f32 as the type to work with
    // and have no kernel and an nrows of 0, so a caller has to look at vec_dot before calling it.
    struct { zarn_type type; zarn_type partner; bool kernel; } rows[] = {
        { ZARN_TYPE_F32,  ZARN_TYPE_F32,  true  },
        { ZARN_TYPE_F16,  ZARN_TYPE_F16,  true  },
        { ZARN_TYPE_BF16, ZARN_TYPE_BF16, true  },
        { ZARN_TYPE_I32,  ZARN_TYPE_F32,  false },
        { ZARN_TYPE_I8,   ZARN_TYPE_F32,  false },
        { ZARN_TYPE_F64,  ZARN_TYPE_F32,  false },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(zarn_type_name(r.type));
        const zarn_type_traits_cpu * t = zarn_get_type_traits_cpu(r.type);
        EXPECT_EQ(t->vec_dot_type, r.partner);
        EXPECT_EQ(t->vec_dot != nullptr, r.kernel);
        EXPECT_EQ(t->nrows, r.kernel ? 1 : 0);
    }
    // from_float may be missing even for a type that has a traits row: I8 has none while I32 has
    // one.
    EXPECT_EQ(zarn_get_type_traits_cpu(ZARN_TYPE_I8)->from_float, nullptr);
    EXPECT_NE(zarn_get_type_traits_cpu(ZARN_TYPE_I32)->from_float, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Scalar access

struct ctx_holder {
    zarn_context * ctx;
    // Each test gets a context of its own, 1 << 20 bytes (1 MiB) unless it asks for another size.
    // The tensors made in it are not freed one by one.
    explicit ctx_holder(size_t size = 1 << 20) { ctx = zarn_init({ size, nullptr, false }); }
    // Freeing in the destructor also covers a test that leaves early through a failed ASSERT.
    ~ctx_holder() { zarn_free(ctx); }
};

TEST(cpu_scalar, set_and_get_convert_per_type) {
    ctx_holder h;
    zarn_tensor * i8 = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_I8, 3, 2);
    // 300.7 is first cut to 300 = 0x12C, and of that the low byte 0x2C = 44 is stored. The value
    // wraps and does not stop at 127.
    zarn_set_f32(i8, 300.7f);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(zarn_get_i32_1d(i8, i), 44) << "300 keeps its low byte";
    }

    zarn_tensor * f16 = zarn_new_tensor_1d(h.ctx, ZARN_TYPE_F16, 4);
    zarn_set_i32(f16, 3);
    EXPECT_EQ(zarn_get_f32_1d(f16, 2), 3.0f);
    // -2.75 is exact in f16, so the -2 read back comes from the integer read alone, which drops
    // the fraction towards zero.
    zarn_set_f32_1d(f16, 1, -2.75f);
    EXPECT_EQ(zarn_get_i32_1d(f16, 1), -2);

    zarn_tensor * one = zarn_new_i32(h.ctx, 17);
    EXPECT_EQ(zarn_get_i32_nd(one, 0, 0, 0, 0), 17);
    zarn_tensor * onef = zarn_new_f32(h.ctx, 2.5f);
    EXPECT_EQ(zarn_get_f32_1d(onef, 0), 2.5f);
}

TEST(cpu_scalar, non_contiguous_view_is_unravelled) {
    ctx_holder h;
    zarn_tensor * m = zarn_new_tensor_2d(h.ctx, ZARN_TYPE_F32, 3, 2); // 3 columns, 2 rows
    for (int i = 0; i < 6; i++) {
        // Row 0 of m holds 0.9, 1.9, 2.9 and row 1 holds 3.9, 4.9, 5.9. The added 0.9 makes a read
        // that rounds differ from one that truncates.
        zarn_set_f32_1d(m, i, (float) i + 0.9f);
    }
    zarn_tensor * t = zarn_transpose(h.ctx, m); // 2 columns, 3 rows
    // If the view were contiguous, the reads below would not exercise the index unravelling, so
    // the test stops here instead of passing for the wrong reason.
    ASSERT_FALSE(zarn_is_contiguous(t));
    // element 1 of the transposed view is (i0 = 1, i1 = 0): m's row 1, column 0
    EXPECT_EQ(zarn_get_i32_1d(t, 1), 3);
    // Element 2 is (i0 = 0, i1 = 1), which is row 0, column 1 of m. Reading the memory in flat
    // order would give 2.9 here, and 1 instead of 3 in the check above.
    EXPECT_EQ(zarn_get_f32_1d(t, 2), 1.9f);
}

} // namespace
